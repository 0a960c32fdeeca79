// libFuzzer target over the portal's replies to the information exchange: the reply envelope, then
// its data read as the active connection, the device and the LAN routes, as the exchange reads
// them. Comma text that does not split back to the same items after quoting, route lists that
// disagree with each other, or an envelope whose data was lost traps.
#include "client/vpn/orvane_info.h"

#include <cstddef>
#include <cstdint>

namespace {
void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Items written back as the portal would quote them.
QString joinQuoted(const QStringList &items, QChar delimiter)
{
    QStringList quoted;
    for (QString item : items)
        quoted << u'"' + item.replace(u'"', QStringLiteral("\"\"")) + u'"';
    return quoted.join(delimiter);
}

void checkSplit(const QString &text, QChar delimiter)
{
    const QStringList items = SplitCommaText(text, delimiter);
    check(items.size() <= text.size() + 1);
    for (const QString &item : items)
        check(!item.contains(QChar(0)));
    check(SplitCommaText(joinQuoted(items, delimiter), delimiter) == items);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString reply = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));

    QString payload;
    const int code = OrvaneReplyCode(reply, payload);
    if (reply.size() >= 2)
        check(!payload.isEmpty() && reply.contains(payload));
    else
        check(code == -255 && payload == reply);
    check(code == -255 || reply.contains(u':'));

    checkSplit(payload, u',');
    checkSplit(payload, u'|');

    tActiveConnection connection;
    if (ExtractGetinfoOrvane(payload, connection)) {
        check(
            connection.main_routenet_cmd.startsWith(connection.vpn_device_address + QLatin1String(" mask ")));
        check(connection.extendedroutes_list.isEmpty());
    } else {
        check(connection.vpn_client_ip.isEmpty() && connection.main_routenet_cmd.isEmpty());
    }

    QString lanIp, deviceType, rsCom, usbMode, serviceConnect;
    const bool device = GetDeviceInfos(payload, lanIp, deviceType, rsCom, usbMode, serviceConnect);
    check(device == (SplitCommaText(payload).size() >= 10));

    tActiveConnection routes;
    const bool used = ExtractGetLANRoutesinfoOrvane(int(code & 7), payload, routes);
    check(routes.extendedroutes_list.size() == routes.extendedroutes_list_cmdadd.size());
    check(routes.extendedroutes_list_cmdadd == routes.extendedroutes_list_cmddel);
    check(used == !routes.extendedroutes_list.isEmpty());
    if (used)
        check((code & 7) >= 1);
    ResetInfoOrvane(routes);
    check(routes.extendedroutes_list.isEmpty() && routes.extendedroutes_num == 0);
    return 0;
}
