/*
 * Turns the kernel's text counters into maps and records. The readers at the end only pick a path
 * and pass the file's bytes to the matching parser, so the parsers run on plain text without
 * touching the system. A file that can't be opened reaches them as empty bytes and comes out as an
 * empty result. Lines that don't have the expected shape are skipped rather than reported. Nothing
 * is kept between calls.
 */
#include "client/netinfo/proc_counters.h"

#include <QFile>

namespace {
QByteArray readFile(const QString &path)
{
    // /proc and sysfs files report size 0: read until the end instead of trusting the size.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Collapsing whitespace first makes runs of padding spaces and tabs count as one separator. An
// empty line still gives one empty word, so callers check the count before they index.
QList<QByteArray> words(const QByteArray &line)
{
    return line.simplified().split(' ');
}
} // namespace

CounterMap ProcCounters::parseSnmp(const QByteArray &text)
{
    // Each group is a pair of lines: "Group: Name1 Name2 ..." then "Group: value1 value2 ...".
    CounterMap counters;
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QList<QByteArray> names = words(lines[i]);
        const QList<QByteArray> values = words(lines[i + 1]);
        // A line that doesn't pair with its successor moves the scan on by one line only, so a
        // stray line can't shift the pairing of the groups after it.
        if (names.size() < 2 || values.size() != names.size() || names[0] != values[0] ||
            !names[0].endsWith(':'))
            continue;
        bool numeric = false;
        values[1].toLongLong(&numeric);
        if (!numeric)
            continue;
        // Cuts the colon off the label: "Tcp:" with the name ActiveOpens becomes the key
        // "Tcp.ActiveOpens".
        const QString group = QString::fromLatin1(names[0].chopped(1));
        for (int k = 1; k < names.size(); ++k)
            counters.insert(group + QLatin1Char('.') + QString::fromLatin1(names[k]), values[k].toLongLong());
        ++i;
    }
    return counters;
}

CounterMap ProcCounters::parseSnmp6(const QByteArray &text)
{
    CounterMap counters;
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> pair = words(line);
        bool numeric = false;
        const qint64 value = pair.size() == 2 ? pair[1].toLongLong(&numeric) : 0;
        if (numeric)
            counters.insert(QString::fromLatin1(pair[0]), value);
    }
    return counters;
}

QList<DeviceCounters> ProcCounters::parseDev(const QByteArray &text)
{
    // "  eth0: rx bytes packets errs drop fifo frame compressed multicast tx bytes packets errs drop ..."
    QList<DeviceCounters> devices;
    for (const QByteArray &line : text.split('\n')) {
        // The two heading lines hold '|' column separators and are dropped here.
        const int colon = line.indexOf(':');
        if (colon <= 0 || line.contains('|'))
            continue;
        const QList<QByteArray> fields = words(line.mid(colon + 1));
        if (fields.size() < 16)
            continue;
        // Fields 0 to 7 are received and 8 to 15 sent, so 7 is receive multicast and 8 is sent
        // bytes. The size check above keeps each index used below in range.
        auto at = [&](int i) { return fields[i].toULongLong(); };
        DeviceCounters device;
        device.name = QString::fromLatin1(line.left(colon).trimmed());
        device.rxBytes = at(0);
        device.rxPackets = at(1);
        device.rxErrors = at(2);
        device.rxDrops = at(3);
        device.rxMulticast = at(7);
        device.txBytes = at(8);
        device.txPackets = at(9);
        device.txErrors = at(10);
        device.txDrops = at(11);
        devices.append(device);
    }
    return devices;
}

CounterMap ProcCounters::readSnmp()
{
    return parseSnmp(readFile(QStringLiteral("/proc/net/snmp")));
}

CounterMap ProcCounters::readSnmp6()
{
    return parseSnmp6(readFile(QStringLiteral("/proc/net/snmp6")));
}

QList<DeviceCounters> ProcCounters::readDev()
{
    return parseDev(readFile(QStringLiteral("/proc/net/dev")));
}

std::optional<quint64> ProcCounters::readLinkSpeed(const QString &interfaceName)
{
    // The name becomes one component of the sysfs path, so a slash would point the read at a
    // different file.
    if (interfaceName.isEmpty() || interfaceName.contains(QLatin1Char('/')))
        return std::nullopt;
    // Reading fails (EINVAL) for a link that is down or a driver without the notion; -1 means unknown.
    bool ok = false;
    const qint64 megabits =
        readFile(QStringLiteral("/sys/class/net/%1/speed").arg(interfaceName)).trimmed().toLongLong(&ok);
    if (!ok || megabits <= 0)
        return std::nullopt;
    // Widened before multiplying so that fast links don't overflow 32 bits: 10000 megabits give
    // 10000000000.
    return quint64(megabits) * 1000000u;
}
