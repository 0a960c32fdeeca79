/*
 * Turns the stored settings into a BrowserProxy and makes it this process's proxy; separately,
 * edits two binary records in the user's Internet settings. The proxy path has two steps: one
 * function picks static, system or direct from the settings, the other hands that choice to Qt.
 * The record path checks access, makes sure the key exists, then reads, changes and writes back
 * each record. The two paths share no state, so either can run without the other.
 */
#include "client/portal/web_proxy.h"

#include "platform/registry/registry.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>

BrowserProxy WebProxyFromSettings(const tGlobal &global)
{
    BrowserProxy proxy; // direct
    // Any value but exactly "2", an empty one included, gets the direct default.
    if (global.version != QLatin1String("2"))
        return proxy;
    if (global.use_proxy == QLatin1String("static")) {
        proxy.direct = false;
        proxy.server = global.proxy_name;
        // Blanks around the number are dropped, so " 8080 " gives 8080; text that is no number
        // gives 0.
        proxy.port = global.proxy_port.trimmed().toInt();
        proxy.username = global.proxy_username;
        proxy.password = global.proxy_password;
    } else {
        // direct stays true here, so ApplyApplicationProxy must test direct before followSystem.
        proxy.followSystem = !global.OverrideIEProxy;
    }
    return proxy;
}

void ApplyApplicationProxy(const BrowserProxy &proxy)
{
    if (!proxy.direct) {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, proxy.server,
                                                         quint16(proxy.port), proxy.username, proxy.password));
    } else if (proxy.followSystem) {
        // The browser engine then reads the system's configuration itself; Qt's own sockets
        // without a proxy of their own read it through the system proxy factory.
        QNetworkProxyFactory::setUseSystemConfiguration(true);
    } else {
        // Also ends the use of the system's configuration.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }
}

namespace {
// The highest byte changed below has index 8, so a record needs nine bytes.
constexpr int MinimumRecordLength = 9;
}

QByteArray DefaultConnectionSettingsProxyOff(QByteArray value)
{
    if (value.size() < MinimumRecordLength)
        return value;
    // Only single bits change and the rest of the record is kept: 0x09 in byte 8 becomes 0x01.
    value[4] = char(uchar(value[4]) | 0x01);
    value[8] = char(uchar(value[8]) & ~0x08);
    return value;
}

QByteArray SavedLegacySettingsProxyOff(QByteArray value)
{
    if (value.size() < MinimumRecordLength)
        return value;
    // Byte 4 differs from the other record: bit 0 is cleared and bit 2 set, so 0x03 becomes 0x06.
    // The two functions are not interchangeable.
    value[4] = char((uchar(value[4]) & ~0x01) | 0x04);
    value[8] = char(uchar(value[8]) & ~0x08);
    return value;
}

InternetProxyResult SetInternetProxyOffOn(Registry &currentUser, bool onoff)
{
    Q_UNUSED(onoff)
    if (!currentUser.accessible())
        return {false,
                QStringLiteral(
                    "Could not access the Registry.\r\nYou need Administrator rights for this program!")};
    if (!currentUser.keyExists(InternetSettingsConnectionsKey) &&
        !currentUser.createKey(InternetSettingsConnectionsKey))
        return {false, QStringLiteral("Could not open the Registry (6).\r\nYou need Administrator rights for "
                                      "this program or this may be an error with 32/64Bit OS.")};

    const struct {
        const char *name;
        QByteArray (*change)(QByteArray);
    } records[] = {{"DefaultConnectionSettings", DefaultConnectionSettingsProxyOff},
                   {"SavedLegacySettings", SavedLegacySettingsProxyOff}};
    for (const auto &record : records) {
        const QString name = QString::fromLatin1(record.name);
        const std::optional<QByteArray> value = currentUser.readBinary(InternetSettingsConnectionsKey, name);
        // A missing record is skipped, not created, and the result still counts as success.
        if (!value)
            continue;
        const QByteArray changed = record.change(*value);
        // Both changes give the same bytes when repeated, so a second run writes nothing.
        if (changed != *value)
            currentUser.writeBinary(InternetSettingsConnectionsKey, name, changed);
    }
    return {true, QString()};
}
