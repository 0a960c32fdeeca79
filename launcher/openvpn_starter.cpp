// The fork, identity change, checks and exec of an openvpn start.
#include "launcher/openvpn_starter.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

QString systemMessage(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

LaunchFailure systemFailure(const QString &step)
{
    // errno is copied before strerror and the string conversion run, since either may change it;
    // number and text then describe the same error.
    const int error = errno;
    return LaunchFailure{error, step, systemMessage(error)};
}

// The child's failure travels to the launcher as "<errno>\n<step>\n<message>".
[[noreturn]] void childFails(int statusFd, const LaunchFailure &failure)
{
    // ParseStartReport splits at the first two newlines, so the step must not hold one while the
    // message may. A refused setsid gives "1\nsetsid\nOperation not permitted".
    const QByteArray report =
        QByteArray::number(failure.error) + '\n' + failure.step.toUtf8() + '\n' + failure.message.toUtf8();
    [[maybe_unused]] const ssize_t n = ::write(statusFd, report.constData(), size_t(report.size()));
    ::_exit(127);
}

[[noreturn]] void childFailsWithErrno(int statusFd, const char *step)
{
    childFails(statusFd, systemFailure(QString::fromLatin1(step)));
}

int capset(cap_user_header_t header, cap_user_data_t data)
{
    return int(::syscall(SYS_capset, header, data));
}

// Everything but CAP_NET_ADMIN leaves the bounding set while the child is still root: after
// that, not even a root caller's openvpn can gain another capability at exec.
bool reduceBoundingSet()
{
    for (int cap = 0; cap <= 63; ++cap) {
        if (cap == CAP_NET_ADMIN)
            continue;
        if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0)
            break; // past the last capability this kernel knows
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            return false;
    }
    return true;
}

// Runs after the change of user, which leaves the permitted set (PR_SET_KEEPCAPS) but empties the
// effective one; capset fills it again. The inheritable bit is needed too, because the kernel
// raises an ambient capability only if it is both permitted and inheritable.
bool keepOnlyNetAdmin()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 takes two 32-bit halves. CAP_NET_ADMIN is 12, so its bit is 0x1000 in data[0]; the
    // zeroed data[1] drops capabilities 32 and up.
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = data[0].inheritable = 1u << CAP_NET_ADMIN;
    if (capset(&header, data) != 0)
        return false;
    // Ambient: the capability survives exec of a program without file capabilities.
    return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0 &&
           ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) == 0;
}

// A sealed in-memory file with bytes that survives exec; -1 with errno on failure.
int sealedCopy(const QByteArray &bytes, const char *name)
{
    // Without MFD_CLOEXEC the descriptor stays open across exec. It must therefore be created
    // after runChild has marked the open descriptors close-on-exec.
    const int fd = ::memfd_create(name, MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += n;
    }
    // Once sealed, the content and size can no longer change, and F_SEAL_SEAL fixes the set of
    // seals itself. Writing left the offset at the end, so it is rewound for whoever reads the
    // descriptor.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0 ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs in the forked child and does not return: execve replaces it, or a failure is written to
// statusFd. The order matters: steps that need root come first, then the identity change, then the
// paths, which are thus checked with the caller's rights.
[[noreturn]] void runChild(const OpenVpnStart &start, const std::vector<gid_t> &groups, int slave,
                           int devNull, int statusFd, pid_t launcherPid)
{
    // Nothing of the launcher but the status pipe (close-on-exec itself) reaches openvpn.
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        // Used where the kernel lacks close_range or its flag. Descriptors are marked rather than
        // closed because slave, devNull and statusFd are still needed below.
        const long limit = qMin(::sysconf(_SC_OPEN_MAX), 65536L);
        for (int fd = 3; fd < limit; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Ignored signals and the signal mask survive exec, so both are reset or openvpn would inherit
    // the launcher's. The calls for SIGKILL and SIGSTOP fail without effect.
    for (int sig = 1; sig < NSIG; ++sig)
        ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Only a session leader without a controlling terminal can take one with TIOCSCTTY, so setsid
    // has to come first. Opening /dev/tty then reaches the terminal whose master end the launcher
    // holds.
    if (::setsid() < 0)
        childFailsWithErrno(statusFd, "setsid");
    if (::ioctl(slave, TIOCSCTTY, 0) != 0)
        childFailsWithErrno(statusFd, "TIOCSCTTY");
    // The copies made by dup2 do not inherit close-on-exec, so 0, 1 and 2 stay open in openvpn.
    if (::dup2(slave, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(devNull, 2) < 0)
        childFailsWithErrno(statusFd, "dup2");

    if (!reduceBoundingSet())
        childFailsWithErrno(statusFd, "PR_CAPBSET_DROP");
    // Groups, then gid, then uid: after setresuid the process no longer has the effective
    // capability to change its groups. Real, effective and saved ids are all set, so none is left
    // to switch back to.
    if (::setgroups(groups.size(), groups.data()) != 0)
        childFailsWithErrno(statusFd, "setgroups");
    if (::setresgid(start.gid, start.gid, start.gid) != 0)
        childFailsWithErrno(statusFd, "setresgid");
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        childFailsWithErrno(statusFd, "PR_SET_KEEPCAPS");
    if (::setresuid(start.uid, start.uid, start.uid) != 0)
        childFailsWithErrno(statusFd, "setresuid");
    if (!keepOnlyNetAdmin())
        childFailsWithErrno(statusFd, "capset");
    // From here exec grants nothing through set-user-ID bits or file capabilities, and this cannot
    // be undone; the ambient CAP_NET_ADMIN is kept.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        childFailsWithErrno(statusFd, "PR_SET_NO_NEW_PRIVS");
    // Set after the identity change, which clears it: openvpn does not outlive a launcher that
    // dies without ending it. A launcher gone already is seen as a new parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        childFailsWithErrno(statusFd, "PR_SET_PDEATHSIG");
    // Checked after prctl, because a parent that died before that call causes no signal.
    if (::getppid() != launcherPid)
        ::_exit(127);

    // From here on every path is resolved and opened as the caller.
    const QString configDirectory = CallerConfigDirectory(start.dataDirectory);
    QString workingDirectory;
    if (const auto failure =
            CheckWorkingDirectory(start.workingDirectory, configDirectory, &workingDirectory))
        childFails(statusFd, *failure);
    const PreparedConfig config =
        PrepareConfig(start.commandLine.configPath, workingDirectory, configDirectory, start.uid);
    if (config.failure)
        childFails(statusFd, *config.failure);
    QStringList arguments{QString::fromLatin1(OpenVpnProgram), QStringLiteral("--config"),
                          QStringLiteral("/proc/self/fd/%1").arg(config.fd)};
    const QStringList &rest = start.commandLine.otherArguments;
    // Options are copied in order, but the path after --log-append and the socket after
    // --management are replaced by their checked forms. "--management S unix stdin" uses four
    // words: i moves on by 3 here and by 1 in the loop.
    for (qsizetype i = 0; i < rest.size(); ++i) {
        arguments << rest.at(i);
        if (rest.at(i) == QLatin1String("--log-append") && i + 1 < rest.size()) {
            QString logFile;
            if (const auto failure =
                    CheckLogPath(rest.at(i + 1), workingDirectory, start.dataDirectory, start.uid, &logFile))
                childFails(statusFd, *failure);
            arguments << logFile;
            ++i;
        } else if (rest.at(i) == QLatin1String("--management") && i + 3 < rest.size()) {
            QString socket;
            if (const auto failure = CheckManagementSocket(rest.at(i + 1), start.uid, &socket))
                childFails(statusFd, *failure);
            arguments << socket << rest.at(i + 2);
            // The password is handed over as a file, so it does not show in the argument list.
            // Without one, "stdin" is passed on unchanged.
            if (rest.at(i + 3) == QLatin1String("stdin") && !start.managementPassword.isEmpty()) {
                const int password = sealedCopy(start.managementPassword, "openvpn-management-password");
                if (password < 0)
                    childFailsWithErrno(statusFd, "memfd_create");
                arguments << QStringLiteral("/proc/self/fd/%1").arg(password);
            } else {
                arguments << rest.at(i + 3);
            }
            i += 3;
        }
    }
    if (::chdir(QFile::encodeName(workingDirectory).constData()) != 0)
        childFailsWithErrno(statusFd, "chdir");

    // argv will point into these arrays, so the vector is filled completely before the first
    // pointer is taken: growing it later could move them. The loop below goes by reference for the
    // same reason, and envp is built alike.
    std::vector<QByteArray> argumentBytes;
    for (const QString &argument : arguments)
        argumentBytes.push_back(argument.toUtf8());
    std::vector<char *> argv;
    for (QByteArray &bytes : argumentBytes)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);
    // A fresh environment: nothing of the launcher's own reaches the caller's process.
    std::vector<QByteArray> environmentBytes{
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + QFile::encodeName(start.home),
        "USER=" + start.userName.toUtf8(), "LOGNAME=" + start.userName.toUtf8(), "LANG=C.UTF-8"};
    std::vector<char *> envp;
    for (QByteArray &bytes : environmentBytes)
        envp.push_back(bytes.data());
    envp.push_back(nullptr);
    ::execve(OpenVpnProgram, argv.data(), envp.data());
    childFailsWithErrno(statusFd, "execve (/usr/sbin/openvpn)");
}

// Returns the user's supplementary groups, or the primary group alone when the name is empty or
// four attempts fail.
std::vector<gid_t> groupsOf(const OpenVpnStart &start)
{
    std::vector<gid_t> groups(64);
    int count = int(groups.size());
    const QByteArray name = start.userName.toUtf8();
    if (name.isEmpty())
        return {start.gid};
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::getgrouplist(name.constData(), start.gid, groups.data(), &count) >= 0) {
            groups.resize(size_t(count));
            return groups;
        }
        // When the array is too small, getgrouplist puts the needed number in count. With 100
        // groups the first call fails, the array grows to 164, and the second call succeeds and
        // trims it to 100.
        groups.resize(size_t(count) + 64);
        count = int(groups.size());
    }
    return {start.gid};
}

} // namespace

// Returns once the child is forked, not once openvpn runs: a later failure arrives through the
// status pipe. On success the caller takes over the pid and both descriptors; on failure those
// opened here are closed again.
OpenVpnProcess StartOpenVpn(const OpenVpnStart &start)
{
    OpenVpnProcess process;
    const std::vector<gid_t> groups = groupsOf(start);
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        process.failure = systemFailure(QStringLiteral("openpty"));
        return process;
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int status[2] = {-1, -1};
    if (devNull < 0 || ::pipe2(status, O_CLOEXEC) != 0) {
        // Built before the closes, which could change errno.
        process.failure = systemFailure(QStringLiteral("pipe2"));
        ::close(master);
        ::close(slave);
        if (devNull >= 0)
            ::close(devNull);
        return process;
    }
    // Taken before the fork: a child asking for its parent later could already see another
    // process.
    const pid_t launcherPid = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(status[0]);
        runChild(start, groups, slave, devNull, status[1], launcherPid);
    }
    // Saved before the closes can change it. The launcher must close its copy of the write end, or
    // reading the status pipe would not reach its end after exec.
    const int forkError = errno;
    ::close(status[1]);
    ::close(slave);
    ::close(devNull);
    if (pid < 0) {
        ::close(status[0]);
        ::close(master);
        process.failure = LaunchFailure{forkError, QStringLiteral("fork"), systemMessage(forkError)};
        return process;
    }
    ::fcntl(status[0], F_SETFL, ::fcntl(status[0], F_GETFL) | O_NONBLOCK);
    process.pid = pid;
    process.terminal = master;
    process.status = status[0];
    return process;
}

std::optional<LaunchFailure> ParseStartReport(const QByteArray &report)
{
    // A successful execve closes the pipe's write end with nothing written, so an empty report
    // means that no failure was reported.
    if (report.isEmpty())
        return std::nullopt;
    const QList<QByteArray> parts = report.split('\n');
    LaunchFailure failure;
    failure.error = parts.value(0).toInt();
    // toInt yields 0 for text that is no number; EIO keeps a reported failure from looking like
    // error 0.
    if (failure.error == 0)
        failure.error = EIO;
    failure.step = QString::fromUtf8(parts.value(1));
    // The message is all that follows the second newline, further newlines included. For
    // "1\nsetsid\n…" it starts at 1 + 6 + 2 = 9; a report cut short gives an empty message.
    failure.message = QString::fromUtf8(report.mid(parts.value(0).size() + parts.value(1).size() + 2));
    return failure;
}
