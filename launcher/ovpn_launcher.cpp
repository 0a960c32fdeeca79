// Connections, requests and the processes the launcher started.
#include "launcher/ovpn_launcher.h"

#include "common/group_membership.h"
#include "platform/services/process_probe.h"

#include "launcher/launcher_protocol.h"
#include "launcher/message_text.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace LauncherProtocol;

struct OvpnLauncher::Connection {
    int fd = -1;
    quint64 id = 0; // descriptors are reused; the id names this connection alone
    ucred peer{};
    // The connecting process, held by a pidfd (-1 where none could be had): whether it still
    // runs is seen without any right and without /proc, where another user's processes may be
    // hidden from the launcher.
    int peerPidfd = -1;
    std::optional<quint64> peerStart; // its start time at accept, where /proc shows it
    bool answered = false;            // a first message has come
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> firstMessageTimer;
};

struct OvpnLauncher::Process {
    pid_t pid = -1;
    uid_t uid = 0;
    ucred requester{};
    int requesterPidfd = -1;                            // the requesting process (its own copy), or -1
    std::optional<quint64> requesterStart;              // with requester.pid, names that very process
    std::unique_ptr<QSocketNotifier> requesterNotifier; // the pidfd turned readable: it ended
    int terminal = -1;
    // Until the child has reached exec: its status pipe, what it reported, the deadline and the
    // connection that waits for the reply.
    bool started = false;
    bool failed = false; // the start failed; the child is gone or being reaped
    bool reaped = false; // waited for already: the pid may belong to someone else now
    int status = -1;
    QByteArray report;
    QByteArray failureReply; // sent once the failed child has been reaped
    int connectionFd = -1;
    quint64 connectionId = 0;
    std::unique_ptr<QSocketNotifier> statusNotifier;
    std::unique_ptr<QTimer> deadline;
    std::unique_ptr<QSocketNotifier> notifier;
    bool stopRequested = false; // SIGTERM sent; SIGKILL follows if it has not ended in time
};

namespace {

// One line of the journal: no caller's text (paths, command lines, names) can end it early and
// make the rest look like a line of the launcher's own.
void logLine(const QString &text)
{
    std::fprintf(stderr, "velmora-ovpn-launcher: %s\n", EscapeControlCharacters(text).toUtf8().constData());
}

void wipe(QByteArray &bytes)
{
    bytes.fill('\0');
    bytes.clear();
}

void wipe(QString &text)
{
    text.fill(QChar(u'\0'));
    text.clear();
}

} // namespace

OvpnLauncher::OvpnLauncher(QObject *parent)
    : QObject(parent)
{
    m_callerWatch.setInterval(CallerCheckIntervalMs);
    connect(&m_callerWatch, &QTimer::timeout, this, &OvpnLauncher::endOrphanedOpenVpns);
}

OvpnLauncher::~OvpnLauncher()
{
    for (const auto &connection : std::as_const(m_connections)) {
        ::close(connection->fd);
        if (connection->peerPidfd >= 0)
            ::close(connection->peerPidfd);
    }
    for (const auto &process : std::as_const(m_processes)) {
        ::close(process->terminal);
        if (process->requesterPidfd >= 0)
            ::close(process->requesterPidfd);
        if (process->status >= 0)
            ::close(process->status);
    }
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        ::unlink(QFile::encodeName(m_path).constData());
    }
}

bool OvpnLauncher::listen(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (native.isEmpty() || native.size() >= qsizetype(sizeof(address.sun_path))) {
        m_listenError = QStringLiteral("the socket path is empty or too long");
        return false;
    }
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Only a stale socket is replaced: never another kind of file, never a live launcher's.
    struct stat st {
    };
    if (::lstat(native.constData(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        const int probe = connectToLauncher(path);
        if (probe >= 0) {
            ::close(probe);
            m_listenError = QStringLiteral("another launcher listens there");
            return false;
        }
        ::unlink(native.constData());
    }
    m_listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0) {
        m_listenError = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // Any local user may connect; what each may do is decided per request.
    const mode_t old = ::umask(0);
    const int bound = ::bind(m_listenFd, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    const int bindError = errno;
    ::umask(old);
    if (bound != 0 || ::listen(m_listenFd, 64) != 0) {
        m_listenError = QString::fromLocal8Bit(std::strerror(bound != 0 ? bindError : errno));
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    ::chmod(native.constData(), 0666);
    m_path = path;
    m_listenNotifier = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    connect(m_listenNotifier, &QSocketNotifier::activated, this, &OvpnLauncher::acceptConnections);
    logLine(QStringLiteral("listening on %1").arg(path));
    return true;
}

void OvpnLauncher::acceptConnections()
{
    for (int round = 0; round < 64; ++round) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        ucred peer{};
        socklen_t length = sizeof(peer);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            m_connections.size() >= MaxConnections || connectionsOf(peer.uid) >= MaxConnectionsPerCaller) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connection->id = m_nextConnectionId++;
        connection->peer = peer;
        // The kernel's record of the connecting process where it keeps one, else the process
        // that has its pid now: found at once after the connect, so that same process unless it
        // ended and its pid was given again in between.
        connection->peerPidfd = PeerPidfd(fd);
        if (connection->peerPidfd < 0)
            connection->peerPidfd = OpenPidfd(peer.pid);
        connection->peerStart = ProcessStartTime(peer.pid);
        connection->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(connection->notifier.get(), &QSocketNotifier::activated, this,
                [this, fd] { readMessage(fd); });
        // A caller that connects and says nothing does not hold a place for ever.
        connection->firstMessageTimer = std::make_unique<QTimer>();
        connection->firstMessageTimer->setSingleShot(true);
        connect(connection->firstMessageTimer.get(), &QTimer::timeout, this, [this, fd] {
            const auto found = m_connections.constFind(fd);
            if (found != m_connections.constEnd() && !(*found)->answered)
                closeConnection(fd);
        });
        connection->firstMessageTimer->start(m_firstMessageTimeoutMs);
        m_connections.insert(fd, connection);
    }
}

void OvpnLauncher::closeConnection(int fd)
{
    const auto connection = m_connections.take(fd);
    if (!connection)
        return;
    // Both may be the very objects whose signal runs now: they go once it has returned.
    connection->notifier->setEnabled(false);
    connection->notifier.release()->deleteLater();
    connection->firstMessageTimer->stop();
    connection->firstMessageTimer.release()->deleteLater();
    ::close(fd);
    if (connection->peerPidfd >= 0)
        ::close(connection->peerPidfd);
    endOrphanedOpenVpns();
}

void OvpnLauncher::endOrphanedOpenVpns()
{
    // Each pidfd tells of its process's end by itself; only a caller known by its start time
    // alone (no pidfd could be had) is looked at again and again.
    bool polling = false;
    for (const auto &process : std::as_const(m_processes)) {
        if (!process->started || process->reaped || process->stopRequested)
            continue;
        const auto connection = m_connections.value(process->connectionFd);
        const bool connected = connection && connection->id == process->connectionId;
        // A pidfd is readable once its process has ended, whatever became of the pid since.
        const bool callerLives = process->requesterPidfd >= 0
                                     ? !PidfdEnded(process->requesterPidfd)
                                     : process->requesterStart && ProcessStartTime(process->requester.pid) ==
                                                                      process->requesterStart;
        if (connected || callerLives) {
            polling = polling || process->requesterPidfd < 0;
            continue;
        }
        // Not reaped yet, so the pid is still this child's.
        logLine(QStringLiteral("uid %1 (pid %2): the caller is gone, its openvpn pid %3 asked to end")
                    .arg(process->requester.uid)
                    .arg(process->requester.pid)
                    .arg(process->pid));
        ::kill(process->pid, SIGTERM);
        killLater(process);
    }
    if (polling && !m_callerWatch.isActive())
        m_callerWatch.start();
    else if (!polling)
        m_callerWatch.stop();
}

void OvpnLauncher::readMessage(int fd)
{
    const auto connection = m_connections.value(fd);
    if (!connection)
        return;
    // MSG_TRUNC gives a message's true length, so an oversized one is recognised and refused.
    QByteArray buffer(MaxMessageBytes, Qt::Uninitialized);
    ssize_t length;
    do {
        length = ::recv(fd, buffer.data(), size_t(buffer.size()), MSG_TRUNC);
    } while (length < 0 && errno == EINTR);
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (length <= 0) {
        closeConnection(fd);
        return;
    }
    connection->answered = true;
    std::optional<QByteArray> reply;
    if (length > MaxMessageBytes) {
        reply = encodeErrorReply(EMSGSIZE, QStringLiteral("ReadMessage"),
                                 QStringLiteral("the message is larger than %1 bytes").arg(MaxMessageBytes));
    } else {
        buffer.truncate(length);
        reply = handleMessage(*connection, buffer);
    }
    wipe(buffer);
    if (!reply) {
        // Replies keep the order of the messages: the next one is read after this reply.
        connection->notifier->setEnabled(false);
        return;
    }
    sendMessage(fd, *reply);
    if (length > MaxMessageBytes)
        closeConnection(fd);
}

std::optional<QByteArray> OvpnLauncher::handleMessage(const Connection &connection, const QByteArray &bytes)
{
    auto message = decodeStartMessage(bytes);
    if (!message)
        return encodeErrorReply(
            EINVAL, QStringLiteral("ReadMessage"),
            QStringLiteral("not a start message (UTF-16: directory, command line, stdin text, "
                           "each ending in NUL)"));
    std::optional<QByteArray> reply;
    if (const auto refusal = StartFieldRefusal(*message)) {
        logLine(QStringLiteral("uid %1 (pid %2): message refused: %3 (working directory \"%4\", command "
                               "line \"%5\")")
                    .arg(connection.peer.uid)
                    .arg(connection.peer.pid)
                    .arg(*refusal, message->workingDirectory, message->commandLine));
        reply = encodeErrorReply(EINVAL, QStringLiteral("ReadMessage"), *refusal);
    } else if (message->workingDirectory.isEmpty()) {
        const auto pid = stopMessagePid(*message);
        reply = pid ? handleStop(connection, *pid)
                    : encodeErrorReply(EINVAL, QStringLiteral("ReadMessage"),
                                       QStringLiteral("a stop message reads \"stop <pid>\""));
    } else {
        reply = handleStart(connection, message->workingDirectory, message->commandLine, message->stdinText);
    }
    wipe(message->stdinText);
    return reply;
}

std::optional<QByteArray> OvpnLauncher::handleStart(const Connection &connection,
                                                    const QString &workingDirectory,
                                                    const QString &commandLine, const QString &stdinText)
{
    const uid_t uid = connection.peer.uid;
    const auto refuse = [&](int error, const QString &step, const QString &message) {
        logLine(QStringLiteral("uid %1 (pid %2): start refused: %3: %4")
                    .arg(uid)
                    .arg(connection.peer.pid)
                    .arg(step, message));
        return encodeErrorReply(quint32(error), step, message);
    };
    logLine(QStringLiteral("uid %1 (pid %2): start in \"%3\" with \"%4\"")
                .arg(uid)
                .arg(connection.peer.pid)
                .arg(workingDirectory, commandLine));
    QString notMember;
    if (!MayStartOpenVpn(uid, m_callerGroup, &notMember))
        return refuse(EPERM, QStringLiteral("CheckCaller"), notMember);
    const CommandLineCheck check = CheckClientCommandLine(commandLine);
    if (!check.result)
        return refuse(EPERM, QStringLiteral("CheckCommandLine"), check.refusal);
    if (stdinText.size() > MaxStdinText)
        return refuse(EINVAL, QStringLiteral("ReadMessage"), QStringLiteral("the stdin text is too long"));
    if (processesOf(uid) >= MaxProcessesPerCaller)
        return refuse(
            EAGAIN, QStringLiteral("StartProcess"),
            QStringLiteral("%1 processes of this user are running already").arg(MaxProcessesPerCaller));

    passwd entry{};
    passwd *found = nullptr;
    QByteArray storage(16384, Qt::Uninitialized);
    if (::getpwuid_r(uid, &entry, storage.data(), size_t(storage.size()), &found) != 0 || !found)
        return refuse(ENOENT, QStringLiteral("getpwuid"), QStringLiteral("the calling user is unknown"));

    OpenVpnStart start;
    start.uid = uid;
    start.gid = entry.pw_gid;
    start.userName = QString::fromUtf8(entry.pw_name);
    start.home = QFile::decodeName(entry.pw_dir);
    start.workingDirectory = workingDirectory;
    start.dataDirectory = CallerDataDirectory(start.home);
    start.commandLine = *check.result;
    if (check.result->managementStdin)
        start.managementPassword = stdinText.toUtf8();
    const OpenVpnProcess started = StartOpenVpn(start);
    wipe(start.managementPassword);
    if (started.pid < 0)
        return refuse(started.failure.error, started.failure.step, started.failure.message);

    auto process = std::make_shared<Process>();
    process->pid = started.pid;
    process->uid = uid;
    process->requester = connection.peer;
    if (connection.peerPidfd >= 0)
        process->requesterPidfd = ::fcntl(connection.peerPidfd, F_DUPFD_CLOEXEC, 0);
    process->requesterStart = connection.peerStart;
    process->terminal = started.terminal;
    process->status = started.status;
    process->connectionFd = connection.fd;
    process->connectionId = connection.id;
    const pid_t pid = started.pid;
    process->statusNotifier = std::make_unique<QSocketNotifier>(started.status, QSocketNotifier::Read);
    connect(process->statusNotifier.get(), &QSocketNotifier::activated, this,
            [this, pid] { statusReadable(pid); });
    process->deadline = std::make_unique<QTimer>();
    process->deadline->setSingleShot(true);
    connect(process->deadline.get(), &QTimer::timeout, this, [this, pid] {
        finishStart(
            pid,
            LaunchFailure{
                ETIMEDOUT, QStringLiteral("StartProcess"),
                QStringLiteral("the new process did not reach openvpn within %1 s").arg(ExecWaitMs / 1000)});
    });
    process->deadline->start(ExecWaitMs);
    m_processes.insert(pid, process);
    return std::nullopt;
}

void OvpnLauncher::statusReadable(pid_t pid)
{
    const auto process = m_processes.value(pid);
    if (!process || process->started || process->failed)
        return;
    char buffer[1024];
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = ::read(process->status, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0)
            break; // end of file: exec reached, or the child's report is complete
        if (process->report.size() < 8192)
            process->report.append(buffer, n);
        if (round == 15)
            return;
    }
    finishStart(pid, ParseStartReport(process->report));
}

void OvpnLauncher::finishStart(pid_t pid, const std::optional<LaunchFailure> &failure)
{
    const auto process = m_processes.value(pid);
    if (!process || process->started || process->failed)
        return;
    // Both may be the very objects whose signal runs now: they go once it has returned.
    process->statusNotifier->setEnabled(false);
    process->statusNotifier.release()->deleteLater();
    process->deadline->stop();
    process->deadline.release()->deleteLater();
    ::close(process->status);
    process->status = -1;

    const ucred &peer = process->requester;
    QByteArray reply;
    if (failure) {
        logLine(QStringLiteral("uid %1 (pid %2): start refused: %3: %4")
                    .arg(peer.uid)
                    .arg(peer.pid)
                    .arg(failure->step, failure->message));
        reply = encodeErrorReply(quint32(failure->error), failure->step, failure->message);
        // The child failed or hangs before exec: it never runs openvpn. The caller hears of it
        // once the child is gone; not yet waited for, its pid is still its own to kill.
        process->failed = true;
        if (!process->reaped) {
            process->failureReply = reply;
            ::kill(pid, SIGKILL);
            return;
        }
        forgetProcess(pid);
    } else {
        process->started = true;
        logLine(
            QStringLiteral("uid %1 (pid %2): openvpn started, pid %3").arg(peer.uid).arg(peer.pid).arg(pid));
        reply = encodeSuccessReply(pid, QStringLiteral("Process ID"));
        if (process->requesterPidfd < 0 && !m_callerWatch.isActive())
            m_callerWatch.start();
        if (process->reaped) {
            forgetProcess(pid);
        } else {
            process->notifier = std::make_unique<QSocketNotifier>(process->terminal, QSocketNotifier::Read);
            connect(process->notifier.get(), &QSocketNotifier::activated, this,
                    [this, pid] { terminalReadable(pid); });
            if (process->requesterPidfd >= 0) {
                // Readable for good once the caller has ended: one look, then it rests.
                process->requesterNotifier =
                    std::make_unique<QSocketNotifier>(process->requesterPidfd, QSocketNotifier::Read);
                connect(process->requesterNotifier.get(), &QSocketNotifier::activated, this, [this, pid] {
                    if (const auto found = m_processes.value(pid); found && found->requesterNotifier)
                        found->requesterNotifier->setEnabled(false);
                    endOrphanedOpenVpns();
                });
            }
        }
    }
    deliverReply(*process, reply);
}

void OvpnLauncher::deliverReply(const Process &process, const QByteArray &reply)
{
    const auto connection = m_connections.value(process.connectionFd);
    if (connection && connection->id == process.connectionId) {
        sendMessage(connection->fd, reply);
        connection->notifier->setEnabled(true);
    }
}

QByteArray OvpnLauncher::handleStop(const Connection &connection, qint64 pid)
{
    const auto process = m_processes.value(pid_t(pid));
    // Only a process this launcher started for the same user: a pid the caller merely knows
    // (another user's, or one the launcher never started) is not ended.
    if (!process || !process->started || process->reaped || process->uid != connection.peer.uid) {
        logLine(QStringLiteral("uid %1: stop of pid %2 refused").arg(connection.peer.uid).arg(pid));
        return encodeErrorReply(EPERM, QStringLiteral("StopProcess"),
                                QStringLiteral("process %1 was not started for this user").arg(pid));
    }
    // Not reaped yet, so the pid is still this child's and no one else's.
    if (::kill(pid_t(pid), SIGTERM) != 0)
        return encodeErrorReply(quint32(errno), QStringLiteral("StopProcess"),
                                QString::fromLocal8Bit(std::strerror(errno)));
    logLine(QStringLiteral("uid %1: openvpn pid %2 asked to end").arg(connection.peer.uid).arg(pid));
    killLater(process);
    return encodeSuccessReply(pid, QStringLiteral("Process ended"));
}

void OvpnLauncher::terminalReadable(pid_t pid)
{
    const auto process = m_processes.value(pid);
    if (!process)
        return;
    char buffer[4096];
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = ::read(process->terminal, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0) {
            // The terminal's other side is closed (openvpn ended): reaping forgets the process.
            process->notifier->setEnabled(false);
            break;
        }
        // What openvpn writes there (nothing but a prompt) is drained and dropped.
    }
}

void OvpnLauncher::reapChildren()
{
    bool ownEnded = false;
    for (int round = 0; round < 1024; ++round) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            break;
        const auto process = m_processes.value(pid);
        if (!process) {
            logLine(QStringLiteral("adopted process %1 ended").arg(pid));
            continue;
        }
        ownEnded = true;
        process->reaped = true;
        if (process->started)
            logLine(QStringLiteral("openvpn pid %1 ended (%2 %3)")
                        .arg(pid)
                        .arg(WIFEXITED(status) ? QStringLiteral("exit code") : QStringLiteral("signal"))
                        .arg(WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)));
        // A start still under way is finished by its status pipe, which ends with the child.
        if (process->failed)
            deliverReply(*process, process->failureReply);
        if (process->started || process->failed)
            forgetProcess(pid);
    }
    // What an ended child left behind (a password agent openvpn ran, say) was adopted by the
    // launcher as the subreaper when that child exited: it ends too. Not reaped yet, its pid is
    // still its own.
    if (ownEnded)
        for (const pid_t orphan : adoptedChildren()) {
            logLine(QStringLiteral("ending process %1 left behind by an ended child").arg(orphan));
            ::kill(orphan, SIGKILL);
        }
}

void OvpnLauncher::forgetProcess(pid_t pid)
{
    const auto process = m_processes.take(pid);
    if (!process)
        return;
    if (process->notifier) {
        process->notifier->setEnabled(false);
        process->notifier.release()->deleteLater();
    }
    if (process->statusNotifier) {
        process->statusNotifier->setEnabled(false);
        process->statusNotifier.release()->deleteLater();
        process->deadline->stop();
        process->deadline.release()->deleteLater();
    }
    if (process->requesterNotifier) {
        process->requesterNotifier->setEnabled(false);
        process->requesterNotifier.release()->deleteLater();
    }
    if (process->requesterPidfd >= 0)
        ::close(process->requesterPidfd);
    if (process->status >= 0)
        ::close(process->status);
    ::close(process->terminal);
}

void OvpnLauncher::killLater(const std::shared_ptr<Process> &process)
{
    if (process->stopRequested)
        return;
    process->stopRequested = true;
    // An openvpn that waits for its management password ignores SIGTERM. The weak reference
    // lets the timer see whether this very process is still there: once reaped and forgotten,
    // its pid may be another process's.
    const std::weak_ptr<Process> watched = process;
    QTimer::singleShot(StopKillDelayMs, this, [this, watched] {
        const auto process = watched.lock();
        if (!process || process->reaped || m_processes.value(process->pid) != process)
            return;
        logLine(QStringLiteral("openvpn pid %1 did not end within %2 s of SIGTERM: SIGKILL")
                    .arg(process->pid)
                    .arg(StopKillDelayMs / 1000));
        ::kill(process->pid, SIGKILL);
    });
}

void OvpnLauncher::terminateAll()
{
    for (const auto &process : std::as_const(m_processes))
        if (!process->reaped)
            ::kill(process->pid, process->started ? SIGTERM : SIGKILL);
}

bool OvpnLauncher::shutDown()
{
    terminateAll();
    QElapsedTimer clock;
    clock.start();
    bool killed = false;
    // Bounded: the grace time, then SIGKILL and at most as long again for the kernel to end them.
    while (clock.elapsed() < 2 * StopKillDelayMs) {
        reapChildren();
        bool waiting = false;
        for (const auto &process : std::as_const(m_processes))
            waiting = waiting || !process->reaped;
        if (!waiting)
            break;
        if (!killed && clock.elapsed() >= StopKillDelayMs) {
            for (const auto &process : std::as_const(m_processes))
                if (!process->reaped) {
                    logLine(QStringLiteral("openvpn pid %1 did not end within %2 s: SIGKILL")
                                .arg(process->pid)
                                .arg(StopKillDelayMs / 1000));
                    ::kill(process->pid, SIGKILL);
                }
            killed = true;
        }
        ::usleep(20000);
    }
    // Processes adopted as the subreaper (a child's own child left behind) end too: they are
    // this launcher's children now, so their pids are theirs until reaped.
    for (const pid_t pid : adoptedChildren()) {
        logLine(QStringLiteral("ending adopted process %1").arg(pid));
        ::kill(pid, SIGKILL);
    }
    ::usleep(20000);
    reapChildren();
    for (const auto &process : std::as_const(m_processes))
        if (!process->reaped)
            return false;
    return true;
}

QList<pid_t> OvpnLauncher::adoptedChildren() const
{
    QList<pid_t> children;
    QFile file(QStringLiteral("/proc/self/task/%1/children").arg(::getpid()));
    if (!file.open(QIODevice::ReadOnly))
        return children;
    for (const QByteArray &word : file.readAll().simplified().split(' ')) {
        const pid_t pid = pid_t(word.toInt());
        if (pid > 1 && !m_processes.contains(pid))
            children << pid;
    }
    return children;
}

bool MayStartOpenVpn(uid_t uid, const QString &group, QString *why)
{
    if (uid == 0)
        return true;
    QString name;
    switch (UserGroupMembership(uid, group, &name)) {
    case GroupMembership::Member:
        return true;
    case GroupMembership::NoSuchUser:
        *why = QStringLiteral("uid %1 is not in the user database").arg(uid);
        return false;
    case GroupMembership::NoSuchGroup:
        *why = QStringLiteral("the group %1 does not exist: only root may start openvpn").arg(group);
        return false;
    case GroupMembership::NotMember:
        break;
    }
    *why = QStringLiteral("user %1 (uid %2) is not a member of the group %3").arg(name).arg(uid).arg(group);
    return false;
}

int OvpnLauncher::processesOf(uid_t uid) const
{
    int count = 0;
    for (const auto &process : m_processes)
        count += process->uid == uid ? 1 : 0;
    return count;
}

int OvpnLauncher::connectionsOf(uid_t uid) const
{
    int count = 0;
    for (const auto &connection : m_connections)
        count += connection->peer.uid == uid ? 1 : 0;
    return count;
}
