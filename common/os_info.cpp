// The description of the running Linux system.
#include "common/os_info.h"

#include <QFile>

#include <sys/utsname.h>

namespace {

// The kernel's answer, or an empty record when uname fails (it does not on Linux).
struct utsname kernelName()
{
    struct utsname name {
    };
    if (::uname(&name) != 0)
        name = utsname{};
    return name;
}

// One os-release value: unquoted, backslash escapes resolved as the shell would inside quotes.
QString osReleaseValue(QStringView raw)
{
    raw = raw.trimmed();
    QChar quote;
    // The size check keeps a lone quote from counting as both ends of a pair, and keeps front()
    // and back() off an empty view.
    if (raw.size() >= 2 && (raw.front() == QLatin1Char('"') || raw.front() == QLatin1Char('\'')) &&
        raw.back() == raw.front()) {
        quote = raw.front();
        raw = raw.mid(1, raw.size() - 2);
    }
    // Inside single quotes the shell takes a backslash literally, so nothing is resolved here.
    if (quote == QLatin1Char('\''))
        return raw.toString();
    QString value;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        // Skips the backslash and keeps what follows, so a\"b gives a"b. A backslash at the very
        // end has nothing to escape and stays.
        if (raw[i] == QLatin1Char('\\') && i + 1 < raw.size())
            ++i;
        value += raw[i];
    }
    return value;
}

} // namespace

QString TOSInfo::ParseOsRelease(const QByteArray &content)
{
    QString pretty, name, version;
    for (const QByteArray &rawLine : content.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // The first '=' splits the line, so a value may hold more of them. A line without one, or
        // with nothing before it, is skipped.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        const QStringView key = QStringView(line).left(eq);
        const QString value = osReleaseValue(QStringView(line).mid(eq + 1));
        // A key that appears twice takes its last value, as in a sourced shell file.
        if (key == QLatin1String("PRETTY_NAME"))
            pretty = value;
        else if (key == QLatin1String("NAME"))
            name = value;
        else if (key == QLatin1String("VERSION"))
            version = value;
    }
    if (!pretty.isEmpty())
        return pretty;
    if (!name.isEmpty())
        return version.isEmpty() ? name : name + QLatin1Char(' ') + version;
    return QStringLiteral("Linux");
}

QString TOSInfo::LinuxDistribution()
{
    for (const char *path : {"/etc/os-release", "/usr/lib/os-release"}) {
        QFile file(QString::fromLatin1(path));
        // The first file that opens decides, even if it names no distribution; the second is tried
        // only when the first cannot be opened. The read is capped at 64 KiB.
        if (file.open(QIODevice::ReadOnly))
            return ParseOsRelease(file.read(64 * 1024));
    }
    // Parsing empty content yields the parser's own default name, "Linux".
    return ParseOsRelease(QByteArray());
}

QString TOSInfo::LinuxKernel()
{
    return QString::fromLocal8Bit(kernelName().release);
}

QString TOSInfo::LinuxMachine()
{
    return QString::fromLocal8Bit(kernelName().machine);
}

QString TOSInfo::OSDescription()
{
    // The word " Linux " is added whatever the distribution is called, so the default name gives
    // "Linux Linux" before the kernel release.
    return LinuxDistribution() + QStringLiteral(" Linux ") + LinuxKernel() + QLatin1Char(' ') +
           LinuxMachine();
}
