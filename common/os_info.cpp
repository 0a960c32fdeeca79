// The Windows classification rules over a version record, and the Linux system description.
#include "common/os_info.h"

#include <QFile>

#include <sys/utsname.h>

namespace {

// The kernel's answer, or an empty record when uname fails (it does not on Linux).
struct utsname kernelName()
{
    struct utsname name {};
    if (::uname(&name) != 0)
        name = utsname{};
    return name;
}

// One os-release value: unquoted, backslash escapes resolved as the shell would inside quotes.
QString osReleaseValue(QStringView raw)
{
    raw = raw.trimmed();
    QChar quote;
    if (raw.size() >= 2 && (raw.front() == QLatin1Char('"') || raw.front() == QLatin1Char('\'')) &&
        raw.back() == raw.front()) {
        quote = raw.front();
        raw = raw.mid(1, raw.size() - 2);
    }
    if (quote == QLatin1Char('\''))
        return raw.toString();
    QString value;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] == QLatin1Char('\\') && i + 1 < raw.size())
            ++i;
        value += raw[i];
    }
    return value;
}

} // namespace

bool TOSInfo::IsWin9x(const tOSVersionRecord &v)
{
    return v.win9x;
}

bool TOSInfo::IsWinNT(const tOSVersionRecord &v)
{
    return v.winNT;
}

TOSProduct TOSInfo::Product(const tOSVersionRecord &v, bool serviceCopy)
{
    if (v.win9x) {
        if (v.major != 4)
            return osUnknown;
        switch (v.minor) {
        case 0: return osWin95;
        case 10: return osWin98;
        case 90: return osWinMe;
        default: return osUnknown;
        }
    }
    if (!v.winNT)
        return osUnknown;
    if (v.major == 4 && v.minor == 0)
        return osWinNT4;
    if (v.major == 5) {
        switch (v.minor) {
        case 0: return osWin2000;
        case 1: return osWinXP;
        case 2: return osWinServer2003;
        default: return osUnknown;
        }
    }
    if (v.major == 6) {
        switch (v.minor) {
        case 0: return osWinVista;
        case 1: return osWin7;
        case 2:
        case 3:
            // The service's older copy knows nothing after Windows 7.
            if (serviceCopy)
                return osUnknown;
            return Windows10FromRegistry(v) ? osWin10 : osWin8;
        default: return osUnknown;
        }
    }
    return osUnknown;
}

bool TOSInfo::Windows10FromRegistry(const tOSVersionRecord &v)
{
    QString text = v.registryCurrentVersion;
    if (text == QLatin1String("6.3") && !v.registryCurrentBuildNumber.isEmpty())
        text = v.registryCurrentBuildNumber;
    bool ok = false;
    const qint64 number = text.toLongLong(&ok);
    return ok && number > 10239;
}

TOSProductType TOSInfo::ProductType(const tOSVersionRecord &v)
{
    if (!v.winNT)
        return ptNA;
    if (!v.extendedAvailable) {
        const QString &type = v.registryProductType;
        if (type.compare(QLatin1String("WINNT"), Qt::CaseInsensitive) == 0)
            return ptNTWorkstation;
        if (type.compare(QLatin1String("LANMANNT"), Qt::CaseInsensitive) == 0)
            return ptNTServer;
        if (type.compare(QLatin1String("SERVERNT"), Qt::CaseInsensitive) == 0)
            return ptNTAdvancedServer;
        return ptUnknown;
    }
    switch (v.productTypeByte) {
    case 1: return ptNTWorkstation;
    case 2: return ptNTDomainController;
    case 3: return ptNTServer;
    default: return ptUnknown;
    }
}

bool TOSInfo::IsServer(const tOSVersionRecord &v)
{
    const TOSProductType type = ProductType(v);
    return type == ptNTServer || type == ptNTDomainController || type == ptNTAdvancedServer;
}

bool TOSInfo::IsMediaCenter(const tOSVersionRecord &v)
{
    return v.mediaCenter;
}

bool TOSInfo::IsTablet(const tOSVersionRecord &v)
{
    return v.tablet;
}

bool TOSInfo::IsWOW64(const tOSVersionRecord &v)
{
    return v.wow64;
}

QString TOSInfo::Edition(const tOSVersionRecord &v)
{
    if (!v.winNT)
        return QString();
    const TOSProductType type = ProductType(v);
    if (!v.extendedAvailable) {
        QString edition;
        if (type == ptNTWorkstation)
            edition = QStringLiteral("WorkStation");
        else if (type == ptNTServer)
            edition = QStringLiteral("Server");
        else if (type == ptNTAdvancedServer)
            edition = QStringLiteral("Advanced Server");
        // The version follows even when the registry named no known product type.
        return edition + QStringLiteral(" %1.%2").arg(v.major).arg(v.minor);
    }
    const TOSProduct product = Product(v);
    constexpr unsigned Enterprise = 2, DataCenter = 128, Personal = 512, Blade = 1024;
    if (IsServer(v)) {
        switch (product) {
        case osWinNT4:
            return (v.suiteMask & Enterprise) ? QStringLiteral("Server 4.0, Enterprise Edition")
                                              : QStringLiteral("Server 4.0");
        case osWin2000:
            if (v.suiteMask & DataCenter)
                return QStringLiteral("Datacenter Server");
            if (v.suiteMask & Enterprise)
                return QStringLiteral("Advanced Server");
            return QStringLiteral("Standard Edition");
        case osWinServer2003:
            if (v.suiteMask & DataCenter)
                return QStringLiteral("DataCenter Edition");
            if (v.suiteMask & Enterprise)
                return QStringLiteral("Enterprise Edition");
            if (v.suiteMask & Blade)
                return QStringLiteral("Web Edition");
            return QStringLiteral("Standard Edition");
        default:
            return QString();
        }
    }
    if (type != ptNTWorkstation)
        return QString();
    switch (product) {
    case osWinNT4:
        return QStringLiteral("Workstation 4.0");
    case osWin2000:
        return QStringLiteral("Professional");
    case osWinXP:
        if (v.mediaCenter)
            return QStringLiteral("Media Center Edition");
        if (v.tablet)
            return QStringLiteral("Tablet PC Edition");
        if (v.suiteMask & Personal)
            return QStringLiteral("Home Edition");
        return QStringLiteral("Professional");
    default:
        return QString();
    }
}

QString TOSInfo::ServicePack(const tOSVersionRecord &v)
{
    const QString &text = v.servicePackText;
    if (v.win9x) {
        if (text.isEmpty())
            return QString();
        const TOSProduct product = Product(v);
        const QChar first = text.front().toUpper();
        if (product == osWin95 && (first == QLatin1Char('B') || first == QLatin1Char('C')))
            return QStringLiteral("OSR2");
        if (product == osWin98 && first == QLatin1Char('A'))
            return QStringLiteral("SE");
        return QString();
    }
    if (!v.winNT)
        return QString();
    if (Product(v) == osWinNT4 && text.compare(QLatin1String("Service Pack 6"), Qt::CaseInsensitive) == 0 &&
        v.registryHotfixQ246009)
        return QStringLiteral("Service Pack 6a");
    return text;
}

QString TOSInfo::ProductName(TOSProduct product)
{
    static const char *const names[] = {"osUnknown", "Win95", "Win98",   "WinMe",    "WinNT4", "Win2000",
                                        "WinXP",     "WinServer2003",    "WinVista", "Win7",   "Win8",
                                        "Win10"};
    if (product < osUnknown || product > osWin10)
        return QString();
    return QString::fromLatin1(names[product]);
}

QString TOSInfo::Description(const tOSVersionRecord &v, bool serviceCopy)
{
    return ProductName(Product(v, serviceCopy)) + QLatin1Char(' ') + Edition(v) + QLatin1Char(' ') +
           ServicePack(v);
}

tOSVersionRecord TOSInfo::RunningSystemRecord()
{
    // Linux is neither of the Windows platforms: every rule answers "unknown" or "not applicable".
    return tOSVersionRecord{};
}

QString TOSInfo::ParseOsRelease(const QByteArray &content)
{
    QString pretty, name, version;
    for (const QByteArray &rawLine : content.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        const QStringView key = QStringView(line).left(eq);
        const QString value = osReleaseValue(QStringView(line).mid(eq + 1));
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
        if (file.open(QIODevice::ReadOnly))
            return ParseOsRelease(file.read(64 * 1024));
    }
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
    return LinuxDistribution() + QStringLiteral(" Linux ") + LinuxKernel() + QLatin1Char(' ') + LinuxMachine();
}
