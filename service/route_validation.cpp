// Implementation of route_validation.h.
#include "service/route_validation.h"

#include "common/log_text.h"

namespace {
// Checks a route line of six space-separated elements, "route add|delete NET mask MASK GATEWAY",
// and turns it into arguments for ip. ValidateRouteLine collects log lines instead of writing them
// and fills in the prefix length; IpRouteArguments then works from that result and gives an empty
// list unless it is ok. Address parts go through fourParts and DelphiStrToInt, so hexadecimal
// notation is understood as well as decimal.
const QString Tag = QStringLiteral("[StartRouteCMD], ");

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}
} // namespace

// Skips leading spaces, then takes an optional sign, an optional hex prefix ($, x or 0x) and
// digits up to the end. Empty text, a lone sign or prefix, and trailing characters, spaces
// included, give nullopt. "$1F" gives 31.
std::optional<qint32> DelphiStrToInt(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    bool hex = false;
    if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }
    if (i >= n)
        return std::nullopt;
    quint64 value = 0;
    // The magnitude a negative decimal may reach is one more than a positive one's.
    const quint64 limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    for (; i < n; ++i) {
        int digit;
        if (hex) {
            digit = hexDigit(text[i]);
        } else {
            const char16_t u = text[i].unicode();
            digit = (u >= '0' && u <= '9') ? int(u - '0') : -1;
        }
        if (digit < 0)
            return std::nullopt;
        value = value * (hex ? 16 : 10) + quint64(digit);
        // Checked after each digit, so the value is at most 32 bits wide before the next
        // multiplication and cannot overflow quint64, however long the text is.
        if (value > limit)
            return std::nullopt;
    }
    const quint32 bits = quint32(value);
    // Negating in unsigned arithmetic avoids signed overflow for the lowest value: "-2147483648"
    // has the bits 0x80000000, which negate to themselves and convert to that minimum.
    const quint32 result = negative ? quint32(0u - bits) : bits;
    return qint32(result);
}

namespace {
// The four parts of CheckIPValid: split at the first three dots, the fourth is the rest.
std::optional<QList<QStringView>> fourParts(QStringView ip)
{
    // The parts are views into the caller's text, which must outlive them. With more than three
    // dots the fourth part keeps the rest: "10.0.0.1.5" ends in "1.5", which then fails as a
    // number.
    QList<QStringView> parts;
    qsizetype from = 0;
    for (int k = 0; k < 3; ++k) {
        const qsizetype dot = ip.indexOf(u'.', from);
        if (dot < 0)
            return std::nullopt;
        parts.append(ip.mid(from, dot - from));
        from = dot + 1;
    }
    parts.append(ip.mid(from));
    return parts;
}
} // namespace

bool CheckIPValid(const QString &ip)
{
    const auto parts = fourParts(ip);
    if (!parts)
        return false;
    for (const QStringView part : *parts) {
        const auto value = DelphiStrToInt(part);
        if (!value || *value == -1)
            return false;
    }
    return true;
}

std::optional<int> MaskPrefixLength(const QString &mask)
{
    const auto parts = fourParts(mask);
    if (!parts)
        return std::nullopt;
    quint32 bits = 0;
    for (const QStringView part : *parts) {
        const auto value = DelphiStrToInt(part);
        if (!value || *value < 0 || *value > 255)
            return std::nullopt;
        bits = (bits << 8) | quint32(*value);
    }
    // Contiguous: the inverted mask plus one is a power of two (or zero for 255.255.255.255).
    const quint32 inverted = ~bits;
    if ((inverted & (inverted + 1u)) != 0)
        return std::nullopt;
    int prefix = 0;
    for (quint32 b = bits; b & 0x80000000u; b <<= 1)
        ++prefix;
    return prefix;
}

tRouteValidation ValidateRouteLine(const QString &line)
{
    tRouteValidation v;
    // Empty parts are kept, so a doubled space adds an element and the line fails the count of
    // six.
    v.elements = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    bool failed = false;
    // Elements past the sixth are not looked at one by one; the count check below refuses the
    // line. The loop goes on after a failure, so one run logs each bad element.
    const qsizetype checked = qMin<qsizetype>(v.elements.size(), 6);
    for (qsizetype i = 0; i < checked; ++i) {
        const QString &e = v.elements.at(i);
        switch (i) {
        case 0:
            if (e != QLatin1String("route")) {
                v.logLines << Tag + QStringLiteral("invalid route cmd (") + LogEscaped(e) + u')';
                failed = true;
            }
            break;
        case 1:
            if (e != QLatin1String("add") && e != QLatin1String("delete")) {
                v.logLines << Tag + QStringLiteral("invalid route action cmd (") + LogEscaped(e) + u')';
                failed = true;
            }
            break;
        case 3:
            if (e != QLatin1String("mask")) {
                v.logLines << Tag + QStringLiteral("invalid mask cmd (") + LogEscaped(e) + u')';
                failed = true;
            }
            break;
        default: // 2, 4, 5: network, mask, gateway
            if (!CheckIPValid(e)) {
                v.logLines << Tag + QStringLiteral("invalid IP (") + LogEscaped(e) + u')';
                failed = true;
            }
            break;
        }
    }
    if (v.elements.size() != 6) {
        v.logLines << Tag + QStringLiteral("invalid route cmd elements (") +
                          QString::number(v.elements.size()) + u')';
        failed = true;
    }
    if (!failed) {
        // Element 4 exists here, because a line without exactly six elements has already failed.
        const auto prefix = MaskPrefixLength(v.elements.at(4));
        if (prefix) {
            v.prefixLength = *prefix;
        } else {
            v.logLines << Tag + QStringLiteral("invalid mask (") + LogEscaped(v.elements.at(4)) +
                              QStringLiteral("), a Linux route needs a contiguous prefix mask");
            failed = true;
        }
    }
    if (failed)
        v.logLines << Tag + QStringLiteral("invalid cmd (") + LogEscaped(line) + u')';
    v.ok = !failed;
    return v;
}

QStringList IpRouteArguments(const tRouteValidation &valid)
{
    if (!valid.ok)
        return {};
    const QString action =
        valid.elements.at(1) == QLatin1String("add") ? QStringLiteral("add") : QStringLiteral("del");
    return {QStringLiteral("route"), action,
            valid.elements.at(2) + u'/' + QString::number(valid.prefixLength), QStringLiteral("via"),
            valid.elements.at(5)};
}
