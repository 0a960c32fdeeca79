// Processes held by a pidfd (process_probe.h): a pidfd turns readable when its process ends, a
// zombie counting as ended; a pid no process has gives none; the pidfd of a Unix socket's peer
// is that of the process that connected.
#include "platform/services/process_probe.h"

#include <QtTest>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Whether pidfd turns readable within timeoutMs.
bool EndsWithin(int pidfd, int timeoutMs)
{
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

// A child that does nothing until it is killed (at most 20 s).
pid_t StartSleeper()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        for (;;)
            ::pause();
    }
    return pid;
}
} // namespace

class TestProcessPidfd : public QObject
{
    Q_OBJECT
private slots:
    void pidfdTellsWhenItsProcessEnds();
    void peerPidfdNamesTheConnectingProcess();
};

void TestProcessPidfd::pidfdTellsWhenItsProcessEnds()
{
    const pid_t child = StartSleeper();
    QVERIFY(child > 0);
    const int pidfd = OpenPidfd(child);
    QVERIFY2(pidfd >= 0, std::strerror(errno));
    QVERIFY(!PidfdEnded(pidfd));
    QVERIFY(!EndsWithin(pidfd, 200));
    // Killed but not yet waited for: a zombie, which counts as ended.
    QCOMPARE(::kill(child, SIGKILL), 0);
    QVERIFY(EndsWithin(pidfd, 5000));
    QVERIFY(PidfdEnded(pidfd));
    QCOMPARE(::waitpid(child, nullptr, 0), child);
    QVERIFY(PidfdEnded(pidfd));
    ::close(pidfd);
    // Reaped: no process has the pid now (nor a non-positive one).
    for (const qint64 pid : {qint64(child), qint64(0), qint64(-1)}) {
        errno = 0;
        QCOMPARE(OpenPidfd(pid), -1);
        QCOMPARE(errno, ESRCH);
    }
}

void TestProcessPidfd::peerPidfdNamesTheConnectingProcess()
{
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    QVERIFY(listener >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX; // an abstract name of its own
    const QByteArray name = "velmora-pidfd-test-" + QByteArray::number(::getpid());
    std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0);
    QCOMPARE(::listen(listener, 1), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(20);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), length) != 0)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    QVERIFY(child > 0);
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    QVERIFY(connection >= 0);
    const int pidfd = PeerPidfd(connection);
    if (pidfd < 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        QSKIP("this kernel gives no pidfd of a socket's peer (SO_PEERPIDFD, Linux 6.5)");
    }
    QVERIFY(!PidfdEnded(pidfd));
    // The pidfd is the child's: it ends with the child, not with this process.
    QCOMPARE(::kill(child, SIGKILL), 0);
    QVERIFY(EndsWithin(pidfd, 5000));
    QCOMPARE(::waitpid(child, nullptr, 0), child);
    ::close(pidfd);
    ::close(connection);
    ::close(listener);
}

QTEST_GUILESS_MAIN(TestProcessPidfd)
#include "tst_process_pidfd.moc"
