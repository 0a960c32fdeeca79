// Service control without systemd: the service's pid file says whether it runs, its start
// description how to start it, and signals stop it.
#include "common/service_manager.h"
#include "platform/services/process_probe.h"
#include "platform/services/service_backends.h"
#include "platform/services/service_pid_file.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <csignal>

namespace {

constexpr int PollMs = 50;
constexpr int KillWaitMs = 2000;
// A service may fork into the background: the started process ends at once and the daemon
// writes the pid file a moment later.
constexpr int GraceAfterExitMs = 1000;

// The live process is the one that wrote the record, not a later one that got the same pid.
bool isRecordedProcess(const ServicePidRecord &record, const QString &service)
{
    if (!ProcessAlive(record.pid))
        return false;
    const auto probe = ProbeProcess(record.pid);
    if (!probe)
        return true; // /proc hides the process (hidepid); kill() says it lives
    if (record.startTime >= 0)
        return probe->startTime == record.startTime;
    const QStringList command = ServicePidFile::readStartDescription(service);
    if (command.isEmpty())
        return true;
    const QByteArray program = QFileInfo(command.first()).fileName().toLocal8Bit().left(15);
    return probe->command.toLocal8Bit() == program;
}

bool waitUntilGone(const ServicePidRecord &record, const QString &service, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (isRecordedProcess(record, service)) {
        if (elapsed.elapsed() >= timeoutMs)
            return false;
        ServiceWaitStep(PollMs);
    }
    return true;
}

} // namespace

int PidFileServices::status(const QString &service)
{
    const auto record = ServicePidFile::read(service);
    if (record && isRecordedProcess(*record, service))
        return SERVICE_RUNNING;
    const QString pidFile = ServicePidFile::path(service);
    const QString startFile = ServicePidFile::startDescriptionPath(service);
    if (record || (!pidFile.isEmpty() && QFileInfo::exists(pidFile)) ||
        (!startFile.isEmpty() && QFileInfo::exists(startFile)))
        return SERVICE_STOPPED;
    return SERVICE_UNKNOWN;
}

bool PidFileServices::start(const QString &service, int timeoutMs)
{
    if (status(service) == SERVICE_RUNNING)
        return true;
    const QStringList command = ServicePidFile::readStartDescription(service);
    if (command.isEmpty())
        return false;

    QProcess process;
    process.setProgram(command.first());
    process.setArguments(command.mid(1));
    process.setWorkingDirectory(QStringLiteral("/"));
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 startedPid = 0;
    if (!process.startDetached(&startedPid))
        return false;

    QElapsedTimer elapsed;
    elapsed.start();
    qint64 endedAt = -1;
    while (status(service) != SERVICE_RUNNING) {
        if (elapsed.elapsed() >= timeoutMs)
            return false;
        if (endedAt < 0 && !ProcessAlive(startedPid))
            endedAt = elapsed.elapsed();
        if (endedAt >= 0 && elapsed.elapsed() - endedAt >= GraceAfterExitMs)
            return false;
        ServiceWaitStep(PollMs);
    }
    return true;
}

bool PidFileServices::stop(const QString &service, int termTimeoutMs)
{
    const auto record = ServicePidFile::read(service);
    if (!record || !isRecordedProcess(*record, service))
        return false;
    if (::kill(pid_t(record->pid), SIGTERM) != 0)
        return false;
    if (!waitUntilGone(*record, service, termTimeoutMs)) {
        // The identity was checked again just now: the signal reaches the service, not a stranger.
        if (isRecordedProcess(*record, service))
            ::kill(pid_t(record->pid), SIGKILL);
        if (!waitUntilGone(*record, service, KillWaitMs))
            return false;
    }
    // A killed service cannot remove its own pid file; leave none that names a dead process.
    const auto left = ServicePidFile::read(service);
    if (left && left->pid == record->pid && left->startTime == record->startTime)
        QFile::remove(ServicePidFile::path(service));
    return true;
}
