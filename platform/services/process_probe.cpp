// Process probes over /proc/<pid>/stat and kill(pid, 0), and pidfds.
#include "platform/services/process_probe.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

std::optional<ProcessProbe> ProbeProcess(qint64 pid)
{
    if (pid <= 0)
        return std::nullopt;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = stat.read(4096);
    // The command name may hold blanks and parentheses; the fields follow the last ')'.
    const qsizetype open = text.indexOf('(');
    const qsizetype close = text.lastIndexOf(')');
    if (open < 0 || close < open)
        return std::nullopt;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // Field 3 (state) is the first after ')', so field 22 (start time) is the 20th.
    if (fields.size() < 20 || fields.at(0).isEmpty())
        return std::nullopt;
    ProcessProbe probe;
    probe.state = fields.at(0).at(0);
    bool ok = false;
    probe.startTime = fields.at(19).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    probe.command = QString::fromLocal8Bit(text.mid(open + 1, close - open - 1));
    return probe;
}

bool ProcessAlive(qint64 pid)
{
    if (pid <= 1)
        return false;
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return false;
    // A process that has ended but was not yet reaped by its parent is gone for every purpose here.
    const auto probe = ProbeProcess(pid);
    return !probe || (probe->state != 'Z' && probe->state != 'X');
}

std::optional<quint64> ProcessStartTime(qint64 pid)
{
    const auto probe = ProbeProcess(pid);
    if (!probe || probe->state == 'Z' || probe->state == 'X' || probe->startTime < 0)
        return std::nullopt;
    return quint64(probe->startTime);
}

int OpenPidfd(qint64 pid)
{
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
#ifdef SYS_pidfd_open
    // A pidfd is close-on-exec from the start.
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

int PeerPidfd(int socket)
{
    int pidfd = -1;
    socklen_t length = sizeof(pidfd);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0 || length != sizeof(pidfd))
        return -1;
    return pidfd;
}

bool PidfdEnded(int pidfd)
{
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n != 0;
}
