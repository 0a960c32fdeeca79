/*
 * Turns raw numbers, addresses and kernel state codes into display text, and pads or frames that
 * text for the plain-text report. The functions keep no state and depend only on their arguments,
 * with the locale passed in for grouping and dates. Values outside the expected range still give a
 * result: prefix lengths are clamped and an unknown TCP state becomes an empty string.
 */
#include "client/netinfo/netinfo_text.h"

#include <linux/neighbour.h>
#include <netinet/tcp.h>

namespace {
// Expects digits without a sign, since a minus would be counted as a digit.
QString grouped(const QString &digits, const QLocale &locale)
{
    const QString separator = locale.groupSeparator();
    QString out;
    out.reserve(digits.size() + digits.size() / 3 * separator.size());
    for (int i = 0; i < digits.size(); ++i) {
        // The digits still to come decide the place: in 1234567 separators go before index 1 (six
        // left) and index 4 (three left). The test for i > 0 keeps 123456 from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += separator;
        out += digits[i];
    }
    return out;
}
} // namespace

QString NetinfoText::unsignedNumber(quint64 value, const QLocale &locale)
{
    return grouped(QString::number(value), locale);
}

// Negation is done in unsigned arithmetic, which wraps: for -5 the cast gives 2^64 - 5, and zero
// minus that is 5.
QString NetinfoText::number(qint64 value, const QLocale &locale)
{
    if (value >= 0)
        return unsignedNumber(quint64(value), locale);
    // The magnitude of the smallest value does not fit a signed 64-bit number.
    return QStringLiteral("-") + unsignedNumber(quint64(0) - quint64(value), locale);
}

QString NetinfoText::maskFromPrefix(int prefixLength)
{
    const int bits = qBound(0, prefixLength, 32);
    // Zero bits is a case of its own because shifting a 32-bit value by 32 is undefined. Prefix 20
    // shifts by 12 and gives 255.255.240.0.
    const quint32 mask = bits == 0 ? 0u : ~quint32(0) << (32 - bits);
    return QHostAddress(mask).toString();
}

QString NetinfoText::mac(const QByteArray &address)
{
    return QString::fromLatin1(address.toHex('-'));
}

QString NetinfoText::address(const QHostAddress &address, bool withScope)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol && !withScope) {
        // The scope is cleared on a copy, as the argument is const: fe80::1%2 becomes fe80::1.
        QHostAddress plain = address;
        plain.setScopeId(QString());
        return plain.toString();
    }
    return address.toString();
}

QString NetinfoText::tcpState(unsigned kernelState)
{
    switch (kernelState) {
    case TCP_CLOSE:
        return QStringLiteral("CLOSED");
    case TCP_LISTEN:
        return QStringLiteral("LISTENING");
    case TCP_SYN_SENT:
        return QStringLiteral("SYN_SENT");
    case TCP_SYN_RECV:
    // Written as a number because the enumeration in netinet/tcp.h ends at TCP_CLOSING, 11.
    case 12: // TCP_NEW_SYN_RECV: a request socket waiting for the final ACK
        return QStringLiteral("SYN_RECEIVED");
    case TCP_ESTABLISHED:
        return QStringLiteral("ESTABLISHED");
    case TCP_FIN_WAIT1:
        return QStringLiteral("FIN_WAIT_1");
    case TCP_FIN_WAIT2:
        return QStringLiteral("FIN_WAIT_2");
    case TCP_CLOSE_WAIT:
        return QStringLiteral("CLOSE_WAIT");
    case TCP_CLOSING:
        return QStringLiteral("CLOSING");
    case TCP_LAST_ACK:
        return QStringLiteral("LAST_ACK");
    case TCP_TIME_WAIT:
        return QStringLiteral("TIME_WAIT");
    default:
        return QString();
    }
}

// The state is a bit mask, so the order of the tests is the precedence: stale and probe together
// give "Stale".
QString NetinfoText::neighbourState(unsigned kernelState)
{
    // The strongest bit wins: a permanent entry is never also "Reachable".
    if (kernelState & (NUD_PERMANENT | NUD_NOARP))
        return QStringLiteral("Permanent");
    if (kernelState & NUD_REACHABLE)
        return QStringLiteral("Reachable");
    if (kernelState & NUD_STALE)
        return QStringLiteral("Stale");
    if (kernelState & NUD_DELAY)
        return QStringLiteral("Delay");
    if (kernelState & NUD_PROBE)
        return QStringLiteral("Probe");
    if (kernelState & NUD_INCOMPLETE)
        return QStringLiteral("Incomplete");
    return QStringLiteral("Unreachable"); // NUD_FAILED and NUD_NONE
}

QString NetinfoText::field(const QString &value, int width, bool left)
{
    // Truncation is off by default in both calls, so an overlong value pushes the rest of its line
    // to the right instead of losing characters.
    return left ? value.leftJustified(width) : value.rightJustified(width);
}

QString NetinfoText::reportTitle(const QString &viewName, const QDateTime &when, const QLocale &locale)
{
    const QString stamp = locale.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                          locale.toString(when.time(), QLocale::LongFormat);
    // Both texts go into one arg call, so a percent sequence inside the view name is not taken for
    // a placeholder.
    return QStringLiteral("\r\n*** %1 (%2) ***\r\n\r\n").arg(viewName, stamp);
}
