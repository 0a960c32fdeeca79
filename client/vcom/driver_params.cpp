#include "client/vcom/driver_params.h"

#include <QByteArray>

#include <limits>

namespace {

// The working copy of a reply text: values are cut off its front one separator at a time.
class Cutter
{
public:
    explicit Cutter(const QString &text)
        : m_rest(text)
    {
    }

    // The text before the first separator; the copy loses everything up to and including it. Without
    // the separator the whole rest is the value and the copy ends.
    QString cut(QLatin1StringView separator)
    {
        const qsizetype at = m_rest.indexOf(separator);
        if (at < 0) {
            QString value = m_rest;
            m_rest.clear();
            return value;
        }
        QString value = m_rest.left(at);
        m_rest.remove(0, at + separator.size());
        return value;
    }

    // Drops everything up to and including the first marker; without the marker nothing after it
    // can be read, so the copy ends.
    void skipPast(QLatin1StringView marker)
    {
        const qsizetype at = m_rest.indexOf(marker);
        if (at < 0)
            m_rest.clear();
        else
            m_rest.remove(0, at + marker.size());
    }

private:
    QString m_rest;
};

// A decimal integer: an optional sign and digits only, within 32 bits.
bool toDecimal(const QString &text, qint32 &value)
{
    if (text.isEmpty())
        return false;
    qsizetype i = (text.front() == u'-' || text.front() == u'+') ? 1 : 0;
    if (i == text.size())
        return false;
    for (qsizetype k = i; k < text.size(); ++k) {
        if (text.at(k) < u'0' || text.at(k) > u'9')
            return false;
    }
    bool ok = false;
    const qint64 wide = text.toLongLong(&ok, 10);
    if (!ok || wide < std::numeric_limits<qint32>::min() || wide > std::numeric_limits<qint32>::max())
        return false;
    value = qint32(wide);
    return true;
}

qint32 valueOr(const QString &text, qint32 fallback)
{
    qint32 value = 0;
    return toDecimal(text, value) ? value : fallback;
}

void parseGroup(Cutter &copy, std::array<qint32, 9> &group)
{
    const QLatin1StringView dash(" - "), comma(","), lineFeed("\n");
    group[0] = valueOr(copy.cut(dash), 7);
    group[1] = valueOr(copy.cut(dash), 0);
    group[2] = valueOr(copy.cut(comma), 0);
    group[3] = valueOr(copy.cut(comma), 1);
    for (int timing = 4; timing < 8; ++timing)
        group[timing] = valueOr(copy.cut(comma), 1);
    group[8] = valueOr(copy.cut(lineFeed), 1);
}

} // namespace

bool DriverParams::parse(const QString &text, tTreiberparam &driver)
{
    if (text.isEmpty())
        return false;
    Cutter copy(text);
    copy.skipPast(QLatin1StringView("Name: "));
    const QLatin1StringView comma(",");
    driver.Name = copy.cut(comma);
    driver.ID = copy.cut(comma);
    driver.Gruppe = copy.cut(comma);
    // The version line's end: the search for "A: " starts right after the line feed, so a reply
    // whose next line begins at once with "A: " keeps its first group.
    driver.Version = copy.cut(QLatin1StringView("\n"));
    copy.skipPast(QLatin1StringView("A: "));
    parseGroup(copy, driver.Site[0]);
    copy.skipPast(QLatin1StringView("B: "));
    parseGroup(copy, driver.Site[1]);
    return true;
}

quint8 DriverParams::parseTCPActive(const QString &text)
{
    qint32 value = 0;
    if (!toDecimal(text, value))
        return 0;
    return quint8(quint32(value) & 0xFFu);
}

QString DriverParams::decodeReply(const QByteArray &datagram)
{
    // A byte outside 7-bit ASCII cannot be decoded and becomes "?".
    QByteArray ascii = datagram;
    for (char &c : ascii) {
        if (uchar(c) > 0x7Fu)
            c = '?';
    }
    return QString::fromLatin1(ascii);
}
