// ParseUsbIpTarget of usbip_control.h.
#include "client/usb/usbip_wire.h"
#include "service/usbip_control.h"

#include <QStringList>

namespace {
// Decimal digits only, no leading zero (except "0" itself), value up to `max`.
std::optional<quint32> strictDecimal(const QString &text, quint32 max)
{
    // Five digits suffice for 65535 and keep v at 99999 or less, so the sum cannot overflow. "0"
    // passes, "080" does not.
    if (text.isEmpty() || text.size() > 5 || (text.size() > 1 && text[0] == QLatin1Char('0')))
        return std::nullopt;
    quint32 v = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        v = v * 10 + quint32(c.unicode() - '0');
    }
    if (v > max)
        return std::nullopt;
    return v;
}

bool strictIPv4(const QString &text)
{
    // Empty parts are kept: "1..2.3" gives four parts and then fails on the empty one.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &p : parts)
        if (p.size() > 3 || !strictDecimal(p, 255))
            return false;
    return true;
}
} // namespace

// why must point to a string: each refusal writes its reason there, success leaves it untouched.
// The checks run left to right and stop at the first bad element.
std::optional<tUsbIpTarget> ParseUsbIpTarget(const QString &args, QString *why)
{
    // Empty parts count here too, so a doubled or trailing space is refused.
    const QStringList e = args.split(QLatin1Char(' '));
    if (e.size() != 3) {
        *why = QStringLiteral("%1 elements, not address, port and bus id").arg(e.size());
        return std::nullopt;
    }
    if (!strictIPv4(e[0])) {
        *why = QStringLiteral("not an IPv4 address");
        return std::nullopt;
    }
    const auto port = strictDecimal(e[1], 65535);
    if (!port || *port == 0) {
        *why = QStringLiteral("not a TCP port");
        return std::nullopt;
    }
    if (!usbip::IsValidBusId(e[2])) {
        *why = QStringLiteral("not a bus id");
        return std::nullopt;
    }
    return tUsbIpTarget{e[0], quint16(*port), e[2]};
}
