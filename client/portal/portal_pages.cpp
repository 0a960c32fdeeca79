#include "client/portal/portal_pages.h"

#include "common/text_helpers.h"

#include <QDir>

QString PortalBaseAddress(const tGlobal &global)
{
    const QStringList &ports = PortTable();
    // The settings reader keeps `port` inside the table; a value outside it takes the first port
    // rather than an empty one that would make an invalid address.
    const QString port =
        (global.port >= 0 && global.port < ports.size()) ? ports.at(global.port) : ports.value(0);
    return QStringLiteral("https://") + global.vpnServerDNSIP + QLatin1Char(':') + port + global.portalurl;
}

QString PortalStartPageAddress(const tGlobal &global)
{
    return PortalBaseAddress(global) + QStringLiteral("/index.php");
}

QString PortalLogoutPageAddress(const tGlobal &global)
{
    return PortalBaseAddress(global) + QStringLiteral("/index.php?option=com_user&task=logout");
}

QUrl LocalSiteUrl(const QString &programDirectory, const QString &fileName)
{
    return QUrl::fromLocalFile(QDir(programDirectory).filePath(QStringLiteral("localsites/") + fileName));
}

QString TunnelPortalAddress(const QString &portalurl, const QString &user, const QString &password)
{
    // The user name and password are encoded as query values: encoded with the rest of the
    // address, an "&" or "#" in a password would end it there and turn the rest into parameters.
    return URLEncodeText(QStringLiteral("http://10.0.1.1") + portalurl +
                         QStringLiteral("/index.php?option=com_kelvorn&view=autologin")) +
           QStringLiteral("&user=") + URLEncodeComponent(user) + QStringLiteral("&password=") +
           URLEncodeComponent(password);
}

bool IsTunnelDeviceListAddress(const QString &url)
{
    return url == QLatin1String("http://10.0.1.1/index.php?option=com_kelvorn&view=devices") ||
           url == QLatin1String("http://10.0.1.1/portal/index.php?option=com_kelvorn&view=devices");
}
