// Service control through systemctl: run with an argument list (no shell), never asking for a
// password, each call bounded; start and stop queue the job and poll the unit's state.
#include "common/service_manager.h"
#include "platform/services/service_backends.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {

// Bounds one systemctl call, not the service's own start or stop; that wait has the caller's
// timeoutMs.
constexpr int CallTimeoutMs = 5000;
constexpr int PollMs = 200;

// `ok` means that systemctl ran and exited with 0; a missing program, a timeout and a crash all
// leave it false.
struct CallResult {
    bool ok = false;
    QString output;
};

// Blocks the calling thread until systemctl ends. At worst that is about 6 s: the 5 s limit and
// one more second after the kill.
CallResult systemctl(const QStringList &arguments)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("systemctl"));
    if (program.isEmpty())
        return {};
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // With no input to read, systemctl cannot sit waiting for an answer on the caller's terminal.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    // Also false when the program could not be started at all; kill then has nothing to do.
    if (!process.waitForFinished(CallTimeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return {};
    }
    CallResult result;
    // The exit code means something only after a normal exit, so the exit status is tested as
    // well.
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    result.output = QString::fromLocal8Bit(process.readAllStandardOutput());
    return result;
}

// Reads the state before looking at the clock, so even a timeout of 0 gets one check. With quick
// calls and timeoutMs 500, the reads fall near 0, 200, 400 and 600 ms, and the last one gives up.
// A slow systemctl call can stretch the wait further, since the time is compared only between
// calls.
bool waitForState(const QString &unit, int wanted, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        const int state = SystemdServices::status(unit);
        if (state == wanted)
            return true;
        // A unit that failed or vanished will not get there by waiting.
        if (state == SERVICE_UNKNOWN || elapsed.elapsed() >= timeoutMs)
            return false;
        ServiceWaitStep(PollMs);
    }
}

} // namespace

bool SystemdServices::available()
{
    if (qEnvironmentVariable("VELMORA_SERVICE_BACKEND") == QLatin1String("pidfile"))
        return false;
    return QFileInfo(QStringLiteral("/run/systemd/system")).isDir();
}

// Takes the properties in whichever order they come and passes over other lines. The numbers given
// to mid() are the lengths of the prefixes, 10 for "LoadState=" and 12 for "ActiveState=".
int SystemdServices::stateFromShow(const QString &output)
{
    QString load, active;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1String("LoadState=")))
            load = trimmed.mid(10);
        else if (trimmed.startsWith(QLatin1String("ActiveState=")))
            active = trimmed.mid(12);
    }
    // The load state must be judged first: systemd reports a unit it cannot find as inactive,
    // which would otherwise read as an existing but stopped service.
    if (load.isEmpty() || load == QLatin1String("not-found") || load == QLatin1String("bad-setting") ||
        load == QLatin1String("error") || load == QLatin1String("masked"))
        return SERVICE_UNKNOWN;
    // A unit reloading its configuration is still serving, so it counts as running.
    if (active == QLatin1String("active") || active == QLatin1String("reloading"))
        return SERVICE_RUNNING;
    if (active == QLatin1String("activating"))
        return SERVICE_START_PENDING;
    if (active == QLatin1String("deactivating"))
        return SERVICE_STOP_PENDING;
    if (active == QLatin1String("inactive") || active == QLatin1String("failed"))
        return SERVICE_STOPPED;
    return SERVICE_UNKNOWN;
}

int SystemdServices::status(const QString &unit)
{
    // "--" ends the options, so a unit name that begins with a dash is not taken for one.
    // systemctl show can succeed for a unit that does not exist, hence the parsing of LoadState
    // rather than trust in the exit code.
    const CallResult result = systemctl({QStringLiteral("show"), QStringLiteral("--no-pager"),
                                         QStringLiteral("--property=LoadState,ActiveState,SubState"),
                                         QStringLiteral("--"), unit});
    return result.ok ? stateFromShow(result.output) : SERVICE_UNKNOWN;
}

bool SystemdServices::start(const QString &unit, int timeoutMs)
{
    if (status(unit) == SERVICE_UNKNOWN)
        return false;
    // --no-block returns once the job is queued; without it a slow service would run into
    // CallTimeoutMs. A unit already running passes at the first read of waitForState.
    const CallResult result = systemctl({QStringLiteral("start"), QStringLiteral("--no-block"),
                                         QStringLiteral("--no-ask-password"), QStringLiteral("--"), unit});
    // The request may fail although the unit runs already, for instance when the caller lacks the
    // right to start it, so the state has the last word.
    if (!result.ok)
        return status(unit) == SERVICE_RUNNING;
    return waitForState(unit, SERVICE_RUNNING, timeoutMs);
}

bool SystemdServices::stop(const QString &unit, int timeoutMs)
{
    // A stop of a unit that is not running is refused, as the client expects of a stopped service.
    if (status(unit) != SERVICE_RUNNING)
        return false;
    const CallResult result = systemctl({QStringLiteral("stop"), QStringLiteral("--no-block"),
                                         QStringLiteral("--no-ask-password"), QStringLiteral("--"), unit});
    // As in start, a failed request still counts as success when the unit has stopped by itself in
    // the meantime.
    if (!result.ok)
        return status(unit) == SERVICE_STOPPED;
    return waitForState(unit, SERVICE_STOPPED, timeoutMs);
}
