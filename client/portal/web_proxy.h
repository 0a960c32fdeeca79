// The proxy settings: what the embedded browser is told, and the one change made to the
// user's Internet settings (automatic proxy detection switched off).
#pragma once

#include "client/core/settings_types.h"
#include "client/portal/browser.h"

#include <QByteArray>
#include <QString>

class Registry;

// A version-"2" server with use_proxy "static" goes through proxy_name:proxy_port with the proxy
// credentials. Without a static proxy a version-"2" portal follows the system's proxy
// configuration (the environment's http_proxy, https_proxy, no_proxy) unless OverrideIEProxy is
// set, which connects directly. A version-"1" server always connects directly: its pages are
// local files and the portal inside the tunnel, which no proxy on the way out can reach.
BrowserProxy WebProxyFromSettings(const tGlobal &global);

// Makes proxy the application-wide proxy of this process, which the browser engine follows for
// every new request. Every socket of the client that is aimed at the device, the local network,
// the service or the VPN server's probe sets its own proxy (none), so only the browser's and
// Qt's default-configured requests take this one.
void ApplyApplicationProxy(const BrowserProxy &proxy);

inline const QString InternetSettingsConnectionsKey =
    QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections");

// The two connection-settings records with automatic detection (bit 3 of byte 8) cleared.
// Records shorter than 9 bytes are not connection settings and come back unchanged.
QByteArray DefaultConnectionSettingsProxyOff(QByteArray value);
QByteArray SavedLegacySettingsProxyOff(QByteArray value);

struct InternetProxyResult {
    bool ok = false;
    QString error; // the message to show when !ok
};
// Works on the given current-user hive; the argument is kept for callers and changes nothing.
InternetProxyResult SetInternetProxyOffOn(Registry &currentUser, bool onoff);
