// The proxy settings: what the embedded browser is told, and the one change made to the
// user's Internet settings (automatic proxy detection switched off).
#pragma once

#include "client/core/settings_types.h"
#include "client/portal/browser.h"

#include <QByteArray>
#include <QString>

class Registry;

// A version-"2" server with use_proxy "static" goes through proxy_name:proxy_port with the proxy
// credentials; everything else connects directly.
BrowserProxy WebProxyFromSettings(const tGlobal &global);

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
