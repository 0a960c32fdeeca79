// Service control for the client and the service: the name mapping, the choice between systemd
// and the pid-file fallback (platform/services), and the restart built from stop and start.
#include "common/service_manager.h"

#include "platform/services/service_backends.h"

namespace {

const QString LauncherPrefix = QStringLiteral("OpenVPNServiceInteractive$");
const QString LauncherTemplate = QStringLiteral("velmora-ovpn-launcher@");
const QString UnitSuffix = QStringLiteral(".service");
constexpr int MaxUnitName = 255;

// Unit names allow ASCII letters, digits and ":-_." (and "\" for escapes); every other byte of
// the UTF-8 text becomes "\xNN" as systemd-escape writes it. "@" is kept only where the caller
// names a template instance itself.
QString escapeUnitPart(const QString &text, bool keepAt)
{
    QString escaped;
    const QByteArray bytes = text.toUtf8();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == ':' || c == '-' || c == '_' || (c == '.' && i > 0) || (c == '@' && keepAt);
        if (plain)
            escaped += QLatin1Char(c);
        else
            escaped += QStringLiteral("\\x%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0'));
    }
    return escaped;
}

bool isThisMachine(const QString &machine)
{
    return machine.isEmpty();
}

constexpr int StartTimeoutMs = 10000;
constexpr int StopTimeoutMs = 10000;
constexpr int RestartPauseMs = 1000;

} // namespace

QString ServiceUnitName(const QString &service)
{
    if (service.isEmpty())
        return QString();
    QString unit;
    if (service.startsWith(LauncherPrefix, Qt::CaseInsensitive)) {
        const QString instance = service.mid(LauncherPrefix.size());
        if (instance.isEmpty())
            return QString();
        unit = LauncherTemplate + escapeUnitPart(instance, false);
    } else {
        unit = escapeUnitPart(service, true);
        if (!unit.endsWith(UnitSuffix))
            unit += UnitSuffix;
    }
    return unit.size() <= MaxUnitName ? unit : QString();
}

int WinServiceGetStatus(const QString &machine, const QString &service)
{
    const QString unit = ServiceUnitName(service);
    if (!isThisMachine(machine) || unit.isEmpty())
        return SERVICE_UNKNOWN;
    if (SystemdServices::available())
        return SystemdServices::status(unit);
    return PidFileServices::status(service);
}

bool WinServiceRunning(const QString &machine, const QString &service)
{
    return WinServiceGetStatus(machine, service) == SERVICE_RUNNING;
}

bool WinServiceStart(const QString &machine, const QString &service)
{
    const QString unit = ServiceUnitName(service);
    if (!isThisMachine(machine) || unit.isEmpty())
        return false;
    if (SystemdServices::available())
        return SystemdServices::start(unit, StartTimeoutMs);
    return PidFileServices::start(service, StartTimeoutMs);
}

bool WinServiceStop(const QString &machine, const QString &service)
{
    const QString unit = ServiceUnitName(service);
    if (!isThisMachine(machine) || unit.isEmpty())
        return false;
    if (SystemdServices::available())
        return SystemdServices::stop(unit, StopTimeoutMs);
    return PidFileServices::stop(service, StopTimeoutMs);
}

bool WinServiceRestart(const QString &machine, const QString &service)
{
    // A service that could not be stopped (usually: it was not running) is left as it is.
    if (!WinServiceStop(machine, service))
        return true;
    ServiceWaitStep(RestartPauseMs);
    return WinServiceStart(machine, service);
}
