// Test users, child processes as those users, and /proc looks for the launcher tests.
#include "launcher_test_support.h"

#include "client/core/settings_types.h"
#include "client/vpn/ovpn_command_line.h"
#include "launcher/launcher_protocol.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

using namespace LauncherProtocol;

// Sets up system accounts and groups for the launcher tests, runs work in children under those
// accounts, and reads process state from /proc. A child's result travels over a pipe: StartChild
// forks and writes it, Finish reads to end of file, then kills and reaps. An exchange with the
// launcher is flattened into lines, base64 for a reply and a <...> marker for a failure, which
// repliesIn turns back into a list. Creating accounts and changing identity need root, and a
// TestUser is usable only after CreateTestUser has filled it in.
QByteArray HoldingConfig()
{
    QStringList zeros;
    // A SHA-256 fingerprint is 32 bytes, written as 32 hex pairs with 31 colons between them.
    for (int i = 0; i < 32; ++i)
        zeros << QStringLiteral("00");
    return "client\ndev tap\ndev-type tap\nnobind\nremote 127.0.0.1 1\nmanagement-hold\n"
           "management-query-passwords\nauth-user-pass\nverb 3\npeer-fingerprint " +
           zeros.join(QLatin1Char(':')).toLatin1() + "\n";
}

bool RunProgram(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    // A program that cannot be started fails here too. The exit status is checked first, as the
    // exit code means nothing after a crash.
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

bool WriteOwnedFile(const QString &path, const QByteArray &content, uid_t uid, gid_t gid, mode_t mode)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    // QFile buffers, so the content reaches the file by this close, before the owner and mode
    // change.
    file.close();
    const QByteArray native = QFile::encodeName(path);
    // An explicit chmod keeps the umask out of the result; it follows chown because chown can
    // clear set-id bits.
    return ::chown(native.constData(), uid, gid) == 0 && ::chmod(native.constData(), mode) == 0;
}

bool MakeOwnedDirectory(const QString &path, uid_t uid, gid_t gid)
{
    const QByteArray native = QFile::encodeName(path);
    // mkpath makes missing parents as well, but only the last directory gets the owner and mode.
    // An existing directory passes and is given both again.
    return QDir().mkpath(path) && ::chown(native.constData(), uid, gid) == 0 &&
           ::chmod(native.constData(), 0755) == 0;
}

bool CreateTestUser(const QString &name, const QString &base, TestUser *user)
{
    user->name = name;
    user->home = base + QLatin1Char('/') + name;
    RunProgram(QStringLiteral("userdel"), {name}); // a leftover of an interrupted run
    // useradd only records the home path; the directories are made below, with their owners.
    if (!RunProgram(QStringLiteral("useradd"),
                    {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                     QStringLiteral("--home-dir"), user->home, QStringLiteral("--shell"),
                     QStringLiteral("/usr/sbin/nologin"), name}))
        return false;
    const passwd *entry = ::getpwnam(name.toUtf8().constData());
    if (!entry)
        return false;
    user->uid = entry->pw_uid;
    user->gid = entry->pw_gid;
    user->data = user->home + QStringLiteral("/.local/share/Brakstad/Velmora");
    user->config = user->data + QStringLiteral("/ovpn/config");
    user->outside = user->home + QStringLiteral("/outside");
    user->runtime = user->home + QStringLiteral("/run");
    user->state = user->home + QStringLiteral("/.local/state");
    // Parents come before children: a level left out would be made by mkpath and stay root's. The
    // user must own .local to make the state folder in it later.
    for (const QString &dir :
         {user->home, user->home + QStringLiteral("/.local"), user->home + QStringLiteral("/.local/share"),
          user->home + QStringLiteral("/.local/share/Brakstad"), user->data,
          user->data + QStringLiteral("/ovpn"), user->config,
          user->outside, user->runtime})
        if (!MakeOwnedDirectory(dir, user->uid, user->gid))
            return false;
    // MakeOwnedDirectory leaves 0755, which would let other users in.
    if (::chmod(QFile::encodeName(user->runtime).constData(), 0700) != 0)
        return false;
    return WriteOwnedFile(user->config + QStringLiteral("/good.ovpn"), HoldingConfig(), user->uid, user->gid,
                          0644) &&
           WriteOwnedFile(user->outside + QStringLiteral("/good.ovpn"), HoldingConfig(), user->uid, user->gid,
                          0644);
}

void RemoveTestUser(const TestUser &user)
{
    // Uid 0 is the default of a TestUser that was never filled in, so there is no account to
    // remove.
    if (user.uid == 0)
        return;
    // userdel refuses an account that still has running processes.
    KillProcessesOf(user.uid);
    RunProgram(QStringLiteral("userdel"), {user.name});
}

QString ManagementSocket(const TestUser &user)
{
    return user.runtime + QStringLiteral("/ovpn-management.sock");
}

bool CreateTestGroup(const QString &name, const QList<TestUser> &members)
{
    RemoveTestGroup(name);
    if (!RunProgram(QStringLiteral("groupadd"), {QStringLiteral("--system"), name}))
        return false;
    // Without -a, -G would replace the user's other supplementary groups. The membership is in the
    // group database only: StartChildAs drops supplementary groups from its children.
    for (const TestUser &user : members)
        if (!RunProgram(QStringLiteral("usermod"),
                        {QStringLiteral("-a"), QStringLiteral("-G"), name, user.name}))
            return false;
    return true;
}

void RemoveTestGroup(const QString &name)
{
    RunProgram(QStringLiteral("groupdel"), {name});
}

QMap<QString, QString> ProcessStatus(pid_t pid)
{
    QMap<QString, QString> fields;
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    // A process that has ended gives an empty map, so callers must check that a field is there.
    if (!file.open(QIODevice::ReadOnly))
        return fields;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // Splits at the first colon and skips the empty piece after the last newline. The tabs
        // inside a value stay: the Uid line yields four numbers, real, effective, saved and
        // filesystem.
        if (colon > 0)
            fields.insert(QString::fromLatin1(line.left(colon)),
                          QString::fromLatin1(line.mid(colon + 1).trimmed()));
    }
    return fields;
}

QList<pid_t> ProcessesOf(uid_t uid)
{
    QList<pid_t> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        // Names such as "self" or "net" are no numbers and drop out.
        const pid_t pid = entry.toInt(&ok);
        if (!ok)
            continue;
        const auto status = ProcessStatus(pid);
        // A process may end between the listing and this read; its missing Uid would convert to 0
        // and pass for root's. The first number is the real uid. Zombies are left out, as a killed
        // process stays listed until its parent reaps it.
        if (status.contains(QStringLiteral("Uid")) &&
            status.value(QStringLiteral("Uid")).section(QLatin1Char('\t'), 0, 0).toUInt() == uid &&
            !status.value(QStringLiteral("State")).startsWith(QLatin1Char('Z')))
            found << pid;
    }
    return found;
}

void KillProcessesOf(uid_t uid)
{
    // With uid 0 the loop would kill root's processes, the test program among them.
    if (uid == 0)
        return;
    for (const pid_t pid : ProcessesOf(uid))
        ::kill(pid, SIGKILL);
    // SIGKILL takes effect after kill returns, so wait for the processes to go, but go on after 5
    // s in any case.
    WaitUntil([uid] { return ProcessesOf(uid).isEmpty(); }, 5000);
}

bool WaitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is checked before the clock, so it is tried at least once even with a timeout
    // of 0.
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QTest::qWait(20);
    }
    return true;
}

bool WaitsForInput(pid_t pid)
{
    // "<syscall number> <first argument> …" while the process sleeps in a system call.
    QFile file(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> fields = file.readAll().simplified().split(' ');
    bool numberRead = false;
    bool fdRead = false;
    const long number = fields.value(0).toLong(&numberRead);
    // The number is decimal and the argument hexadecimal with 0x, hence base 0. A process that is
    // not asleep shows "running", which fails the first conversion.
    const qlonglong fd = fields.value(1).toLongLong(&fdRead, 0);
    if (!numberRead || !fdRead || number != SYS_read)
        return false;
    char target[256] = {};
    const QByteArray link = QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd).toLatin1();
    // readlink adds no terminating zero; the zeroed array and the byte held back supply it.
    if (::readlink(link.constData(), target, sizeof target - 1) <= 0)
        return false;
    const QByteArray read(target);
    return read.startsWith("/dev/pts/") || read.startsWith("/dev/tty") || read.startsWith("pipe:");
}

Child StartChild(const std::function<QByteArray()> &work)
{
    Child child;
    int out[2];
    // Close-on-exec keeps the write end out of programs the test starts meanwhile; a copy there
    // would hold back the end of file that Finish waits for.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return child;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::alarm(20);
        // The result is written only once work has returned, so a child ended by the alarm
        // delivers nothing.
        const QByteArray result = work();
        // The _exit after this skips the exit handlers and static destructors copied from the test
        // program.
        [[maybe_unused]] const ssize_t n = ::write(out[1], result.constData(), size_t(result.size()));
        ::_exit(0);
    }
    ::close(out[1]);
    // The pid stays -1, which Finish reports as a failed fork; a failed pipe looks the same.
    if (pid < 0) {
        ::close(out[0]);
        return child;
    }
    child.pid = pid;
    child.output = out[0];
    return child;
}

Child StartChildAs(const TestUser &user, const std::function<QByteArray()> &work)
{
    return StartChild([&] {
        // Groups and gid go first, since the right to change them is lost with the root uid.
        // Setting real, effective and saved ids leaves no way back to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
            ::setresuid(user.uid, user.uid, user.uid) != 0)
            return QByteArray("identity change failed");
        return work();
    });
}

QByteArray Finish(Child child)
{
    if (child.pid < 0)
        return "fork failed";
    QByteArray result;
    QElapsedTimer clock;
    clock.start();
    // Longer than the child's 20 s alarm, so a stuck child normally ends by itself first and
    // closes the pipe.
    while (clock.elapsed() < 25000) {
        pollfd p{child.output, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(child.output, buffer, sizeof buffer);
        // 0 is the end of file, -1 an error. The kill below may meet a child that has already
        // ended, but its pid cannot be reused before waitpid reaps it.
        if (n <= 0)
            break;
        result.append(buffer, n);
    }
    ::close(child.output);
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    return result;
}

QByteArray RunInChild(const std::function<QByteArray()> &work)
{
    return Finish(StartChild(work));
}

QByteArray RunAs(const TestUser &user, const std::function<QByteArray()> &work)
{
    return Finish(StartChildAs(user, work));
}

QString MakeClientLogFile(const TestUser &user)
{
    // The prefix tells a path from the text of a problem, as both come back as plain bytes.
    const QByteArray made = RunAs(user, [&] {
        // The child's environment is the test's: the user's state folder is named as his session would.
        qputenv("XDG_STATE_HOME", QFile::encodeName(user.state));
        tGlobal global;
        global.ApplicationDataPath = user.data;
        global.extended_logging = true;
        QString logFile;
        const QString problem = PrepareOvpnLogDirectory(global, &logFile);
        return problem.isEmpty() ? QByteArray("made:") + logFile.toUtf8() : problem.toUtf8();
    });
    if (!made.startsWith("made:"))
        return QString();
    const QString logFile = QString::fromUtf8(made.mid(5));
    // A log folder anywhere but in the user's own state folder counts as a failure.
    return QFileInfo(logFile).absolutePath() == user.state + QStringLiteral("/velmora/ovpn/log") ? logFile
                                                                                                 : QString();
}

namespace {
// The messages sent on one connection, each reply in base64 on a line of its own.
QByteArray exchangeWithLauncher(const QString &socket, const QList<QByteArray> &messages)
{
    const int fd = connectToLauncher(socket);
    if (fd < 0)
        return QByteArray("<connect failed>");
    timeval timeout{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    QByteArray all;
    for (const QByteArray &message : messages) {
        // After a failed send the remaining messages are dropped, so there can be fewer replies
        // than messages.
        if (!sendMessage(fd, message)) {
            all += "<closed>";
            break;
        }
        const QByteArray reply = receiveMessage(fd, MaxReplyBytes);
        // Base64 contains neither a newline nor '<', so a reply always fits one line and cannot be
        // taken for a marker. An empty reply is told apart by errno.
        all += reply.isEmpty() ? QByteArray(errno == 0 ? "<closed>" : "<no reply>") : reply.toBase64();
        all += '\n';
    }
    ::close(fd);
    return all;
}

QList<QByteArray> repliesIn(const QByteArray &output)
{
    QList<QByteArray> replies;
    for (const QByteArray &line : output.split('\n')) {
        if (line.isEmpty())
            continue;
        // "<closed>" stays as it is, while "T0s=" becomes "OK".
        replies << (line.startsWith('<') ? line : QByteArray::fromBase64(line));
    }
    return replies;
}
} // namespace

Child AskLauncherAsLater(const TestUser &user, const QString &socket, const QList<QByteArray> &messages)
{
    // StartChild's 20 s alarm covers the whole exchange, not each message.
    return StartChildAs(user, [&] { return exchangeWithLauncher(socket, messages); });
}

// Forks by itself instead of through StartChild, because the child must outlive this call: it is
// neither killed nor reaped here.
QList<QByteArray> AskLauncherAsHeld(const TestUser &user, const QString &socket,
                                    const QList<QByteArray> &messages, pid_t *caller, bool staysUser)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {"<pipe failed>"};
    const pid_t pid = ::fork();
    // The two ranges spare only the pipe's write end: if that is 7, they are 3 to 6 and 8 upwards.
    // Where close_range fails, the loop closes descriptors one by one up to 4096.
    if (pid == 0) {
        // It lives on: no descriptor of the test program's (a connection the test closes, a
        // pipe it waits on) may stay open in it.
        for (const auto &[low, high] : {std::pair<unsigned, unsigned>{3, unsigned(out[1]) - 1},
                                        std::pair<unsigned, unsigned>{unsigned(out[1]) + 1, ~0u}})
            if (low <= high && ::syscall(SYS_close_range, low, high, 0) != 0)
                for (unsigned fd = low; fd <= std::min(high, 4096u); ++fd)
                    ::close(int(fd));
        // Nor the test runner's output pipes, which it waits on.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd < 3 && null >= 0; ++fd)
            ::dup2(null, fd);
        // Noted early, to be compared once the death signal is set.
        const pid_t parent = ::getppid();
        ::alarm(900);
        // The user's identity for the connection (the launcher takes it from the socket), root
        // kept as the saved uid to return to afterwards.
        QByteArray result;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, 0) != 0 ||
            ::setresuid(user.uid, user.uid, 0) != 0)
            result = "<identity change failed>";
        else
            result = exchangeWithLauncher(socket, messages);
        if (staysUser) {
            // An unprivileged process may set its ids to ones it already holds; this gives up the
            // saved root ids for good.
            if (::setresgid(user.gid, user.gid, user.gid) != 0 ||
                ::setresuid(user.uid, user.uid, user.uid) != 0)
                ::_exit(1);
        } else {
            // The saved ids of 0 permit the return. With the real uid root's again, ProcessesOf no
            // longer counts this process as the user's.
            [[maybe_unused]] const int uidBack = ::setresuid(0, 0, 0);
            [[maybe_unused]] const int gidBack = ::setresgid(0, 0, 0);
        }
        // It ends with the test program (set only now: a change of identity clears it).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal reports only a death after prctl; a changed parent pid shows that the
        // test program had already gone.
        if (::getppid() != parent)
            ::_exit(0);
        // Written last, so the child has its final identity by the time the caller gets the
        // replies. Closing the pipe then marks the end of file while the process lives on.
        [[maybe_unused]] const ssize_t n = ::write(out[1], result.constData(), size_t(result.size()));
        ::close(out[1]);
        for (;;)
            ::pause();
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return {"<fork failed>"};
    }
    // Set before the replies are read, so the test has the pid even if the exchange failed.
    if (caller)
        *caller = pid;
    QByteArray output;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 25000) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, n);
    }
    ::close(out[0]);
    return repliesIn(output);
}

QList<QByteArray> RepliesOf(Child asking)
{
    // Finish ends the asking process, so here the launcher's caller is gone once the replies are
    // in.
    const QList<QByteArray> replies = repliesIn(Finish(asking));
    return replies;
}

QList<QByteArray> AskLauncherAs(const TestUser &user, const QString &socket,
                                const QList<QByteArray> &messages)
{
    return AskLauncherAsHeld(user, socket, messages, nullptr);
}
