// The addresses of the pages the client shows: the portal's start and logout pages, the local
// start and error pages next to the program, and the portal inside the tunnel.
#pragma once

#include "client/core/settings_types.h"

#include <QString>
#include <QUrl>

// "https://" + host + ":" + port + portalurl, host and port of the selected server.
QString PortalBaseAddress(const tGlobal &global);
QString PortalStartPageAddress(const tGlobal &global);  // … + "/index.php"
QString PortalLogoutPageAddress(const tGlobal &global); // … + "/index.php?option=com_user&task=logout"

// A page of the localsites directory below programDirectory, as a file URL.
QUrl LocalSiteUrl(const QString &programDirectory, const QString &fileName);
inline const QString LocalStartPageName = QStringLiteral("index.html");
inline const QString LocalErrorPageName = QStringLiteral("error_v2.html");
inline const QString LocalProxyErrorPageName = QStringLiteral("error_proxy_v2.html");
inline const QString LocalCertErrorPageName = QStringLiteral("error_cert_v2.html");

// The automatic login of the portal inside the tunnel, the credentials encoded as query values.
QString TunnelPortalAddress(const QString &portalurl, const QString &user, const QString &password);
// The two device-list addresses whose load ends the connection progress.
bool IsTunnelDeviceListAddress(const QString &url);
