/*
 * Turns the portal's text replies into values and route texts. OrvaneReplyCode first separates the
 * code from the data, then the parser for that kind of data splits it with SplitCommaText.
 * ExtractGetLANRoutesinfoOrvane takes the number of routes that ExtractGetinfoOrvane has stored in
 * the record, so the active connection has to be read first. ExtractGetinfoOrvane and
 * GetDeviceInfos check the number of fields before they write, so a short reply leaves their
 * outputs untouched.
 */
#include "client/vpn/orvane_info.h"

tActiveConnection ActiveConnection;

namespace {
bool isSpace(QChar c)
{
    // CR, LF and tab fall in this range, so a line end left on the data does not become part of an
    // unquoted last item.
    return c.unicode() >= 1 && c.unicode() <= 32;
}

int readInt(const QString &text, int fallback)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // Empty text and numbers outside the range of int give the fallback as well.
    return ok ? value : fallback;
}
} // namespace

QStringList SplitCommaText(const QString &text, QChar delimiter)
{
    // A NUL ends the text, as it ends the string the portal's reply was read into.
    const qsizetype nul = text.indexOf(QChar(0));
    const QString s = nul >= 0 ? text.left(nul) : text;
    const QChar quote = QLatin1Char('"');
    QStringList items;
    qsizetype p = 0;
    const qsizetype n = s.size();
    while (p < n && isSpace(s[p]))
        ++p;
    while (p < n) {
        QString item;
        if (s[p] == quote) {
            ++p;
            while (p < n) {
                if (s[p] == quote) {
                    // Inside quotes, two quotes stand for one and the item goes on; a single one
                    // closes it. A missing closing quote lets the item run to the end of the text.
                    if (p + 1 < n && s[p + 1] == quote) {
                        item += quote;
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                item += s[p++];
            }
        } else {
            const qsizetype from = p;
            // At a delimiter this takes no characters, which is how "a,,b" gets its empty middle
            // item.
            while (p < n && !isSpace(s[p]) && s[p] != delimiter)
                ++p;
            item = s.mid(from, p - from);
        }
        items.append(item);
        // A delimiter is not required between items: "a b" gives a and b, since the outer loop
        // simply starts the next item.
        while (p < n && isSpace(s[p]))
            ++p;
        if (p < n && s[p] == delimiter) {
            // Only a delimiter that is the very last character adds an empty item: "a," gives two
            // items, but "a, " with a blank after it gives one.
            if (p + 1 == n)
                items.append(QString());
            do
                ++p;
            while (p < n && isSpace(s[p]));
        }
    }
    return items;
}

int OrvaneReplyCode(const QString &reply, QString &data)
{
    if (reply.size() < 2) {
        data = reply;
        return -255;
    }
    // Drops the final LF and keeps the CR: "1:a,b" with CR LF gives code 1 and the data "a,b" plus
    // CR. Without a colon the code is empty, so the result is -255.
    const QString text = reply.left(reply.size() - 1);
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    const QString code = colon >= 0 ? text.left(colon) : QString();
    const QString rest = colon >= 0 ? text.mid(colon + 1) : text;
    data = rest.isEmpty() ? reply : rest;
    return readInt(code, -255);
}

bool ExtractGetinfoOrvane(const QString &data, tActiveConnection &c)
{
    // Quoting every field makes commas the only separators, so a field keeps its blanks.
    QString quoted = data;
    // The text a b,c becomes "a b","c" once the outer quotes are added. Unquoted, the blank would
    // split the first field and shift all later ones.
    quoted.replace(QLatin1Char(','), QStringLiteral("\",\""));
    QStringList f = SplitCommaText(QLatin1Char('"') + quoted + QLatin1Char('"'));
    // The CR from the reply envelope sits inside the last field's quotes, where it is not skipped
    // as a blank, and would spoil that field's number or text.
    if (!f.isEmpty())
        f.last().remove(QLatin1Char('\r'));
    if (f.size() < 6)
        return false;
    c.vpn_client_ip = f[0];
    c.vpn_device_ip = f[1];
    c.vpn_device_network = f[2];
    c.vpn_device_netmask = f[3];
    c.vpn_device_address = f[4];
    c.vpn_server_ip = f[5];
    c.l2overl3_enabled = f.size() > 6 && readInt(f[6], 0) == 1;
    // An absent field gives 0, while a field that is present but unreadable gives 7801.
    c.l2overl3_partnerport = f.size() > 7 ? readInt(f[7], 7801) : 0;
    c.l2overl3_filtertyp = f.size() > 8 ? readInt(f[8], 0) : 0;
    c.l2overl3_filtertxt = f.size() > 9 ? f[9] : QString();
    c.extendedroutes_num = f.size() > 10 ? readInt(f[10], 0) : 0;
    // Written without "route add" or "route delete", so the same text serves both commands. The
    // server's address is the gateway.
    c.main_routenet_cmd = c.vpn_device_address + QStringLiteral(" mask ") + c.vpn_device_netmask +
                          QLatin1Char(' ') + c.vpn_server_ip;
    // The all-ones mask limits this route to the device's single address.
    c.main_routekelvorn_cmd = c.vpn_device_ip + QStringLiteral(" mask 255.255.255.255 ") + c.vpn_server_ip;
    return true;
}

bool GetDeviceInfos(const QString &data, QString &_lan_ip, QString &_devicetype, QString &_rs_com,
                    QString &_usbmode, QString &_service_connect)
{
    const QStringList items = SplitCommaText(data);
    // Items 10 and 11 are optional: with exactly 10 items the USB mode is empty and the service
    // setting "1", which lets a pass start the services.
    if (items.size() < 10)
        return false;
    _lan_ip = items[0];
    _devicetype = items[5];
    _rs_com = items[8];
    _usbmode = items.size() > 10 ? items[10] : QString();
    _service_connect = items.size() > 11 ? items[11] : QStringLiteral("1");
    return true;
}

bool ExtractGetLANRoutesinfoOrvane(int _nums, const QString &data, tActiveConnection &c)
{
    if (data.isEmpty() || _nums < 1)
        return false;
    // The three lists are emptied and filled together, so one index means the same route in each.
    c.extendedroutes_list.clear();
    c.extendedroutes_list_cmdadd.clear();
    c.extendedroutes_list_cmddel.clear();
    bool used = false;
    for (const QString &item : SplitCommaText(data)) {
        const QStringList parts = SplitCommaText(item, QLatin1Char('|'));
        // A malformed item is skipped, which can leave the lists shorter than _nums; loops over
        // them must therefore respect the lists' own size.
        if (parts.size() != 3)
            continue;
        const QString &net = parts[0], &mask = parts[1], &gateway = parts[2];
        c.extendedroutes_list.append(net + QLatin1Char(',') + mask + QLatin1Char(',') + gateway);
        c.extendedroutes_list_cmdadd.append(net + QStringLiteral(" mask ") + mask + QLatin1Char(' ') +
                                            gateway);
        // The service runs only complete route lines (network, mask and gateway); a delete
        // without the gateway would be refused, and the LAN route would then never be added.
        c.extendedroutes_list_cmddel.append(net + QStringLiteral(" mask ") + mask + QLatin1Char(' ') +
                                            gateway);
        used = true;
    }
    return used;
}

void ResetInfoOrvane(tActiveConnection &c)
{
    // Also sets extendedroutes_num to 0 and empties the route texts, after which the routes can no
    // longer be deleted from this record.
    c = tActiveConnection();
}

QString OrvaneFailureReason(int code)
{
    switch (code) {
    case -255:
        return QStringLiteral(
            "The vpn connection to the server is not established. Please check your firewall "
            "settings on your computer and your internet connection.");
    case -2:
        return QStringLiteral("Your username is not found in that account.");
    case -1:
        return QStringLiteral("The IP-address of your vpn connection is not equal to the stored "
                              "VPN-IP-addres in your account.");
    default:
        return QString();
    }
}
