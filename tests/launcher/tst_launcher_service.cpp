// The real launcher starting the real openvpn for test users the test creates (and removes): two
// members of the launcher's group and one who is not; identity and capabilities of the started
// process, its management password in a sealed file and its Unix management socket,
// stopping (also of an openvpn that ignores SIGTERM), the limits on connections, processes and
// time, and every refusal answered with the error reply, logged on one line, and nothing
// started. The rules themselves (command line, configuration, message fields) have their tables
// in tst_launcher_rules; here one case each shows the launcher applies them.
#include "launcher_test_support.h"

#include "common/service_manager.h"
#include "launcher/launcher_protocol.h"
#include "launcher/ovpn_launcher.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace LauncherProtocol;

namespace {

// A file system that never answers, mounted on directory: whoever looks up a name inside it
// sleeps (killably) until it is unmounted, as on a hung network file system.
class UnansweredFileSystem
{
public:
    explicit UnansweredFileSystem(const QString &directory)
        : m_directory(QFile::encodeName(directory))
    {
        m_device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (m_device < 0)
            return;
        // allow_other: the caller's child, not root, is the one that must hang there.
        const QByteArray options =
            "fd=" + QByteArray::number(m_device) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        m_mounted = ::mount("velmora-unanswered", m_directory.constData(), "fuse", MS_NOSUID | MS_NODEV,
                            options.constData()) == 0;
    }
    ~UnansweredFileSystem()
    {
        if (m_mounted)
            ::umount2(m_directory.constData(), MNT_DETACH);
        if (m_device >= 0)
            ::close(m_device); // aborts the connection: whoever still waits there gets an error
    }
    bool mounted() const { return m_mounted; }

private:
    QByteArray m_directory;
    int m_device = -1;
    bool m_mounted = false;
};

// The children of pid that run as uid.
QList<pid_t> ChildrenAs(qint64 pid, uid_t uid)
{
    QList<pid_t> children;
    QFile file(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return children;
    for (const QByteArray &word : file.readAll().simplified().split(' ')) {
        const pid_t child = pid_t(word.toInt());
        if (child > 0 &&
            ProcessStatus(child).value(QStringLiteral("Uid")).section(QLatin1Char('\t'), 0, 0).toUInt() ==
                uid)
            children << child;
    }
    return children;
}

// A connection of this process's own (root's), with replies waited for at most 10 s.
int ConnectWithTimeout(const QString &socket)
{
    const int fd = connectToLauncher(socket);
    if (fd >= 0) {
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    return fd;
}

// "<reply>" answered, "<closed>" closed by the launcher, "<no reply>" neither within the time-out.
QByteArray Ask(int fd, const QByteArray &message)
{
    if (!sendMessage(fd, message))
        return errno == EPIPE || errno == ECONNRESET ? "<closed>" : "<send failed>";
    const QByteArray reply = receiveMessage(fd);
    if (!reply.isEmpty())
        return reply;
    return errno == 0 || errno == ECONNRESET ? "<closed>" : "<no reply>";
}

// Whether the launcher closes fd without a word, within 10 s.
bool ClosedSilently(int fd)
{
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

} // namespace

class TestLauncherService : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void goodStartRunsAsCallerWithNetAdminOnly();
    void callerEndsOnlyItsOwnProcess();
    void openVpnEndsWithItsCaller();
    void refusedCommandLineStartsNothing();
    void refusedPaths_data();
    void refusedPaths();
    void logFileInTheCallersOwnPlaces_data();
    void logFileInTheCallersOwnPlaces();
    void malformedMessagesAreAnsweredWithErrors();
    void fieldsWithControlCharactersAreRefused_data();
    void fieldsWithControlCharactersAreRefused();
    void onlyGroupMembersAndRootMayStart();
    void stopEndsAnOpenVpnThatIgnoresSigterm();
    void configWithItsOwnFilesIsAccepted();
    void allUsersModeUsesTheCommonDirectory();
    void connectionsPerUserAreLimited();
    void silentConnectionIsClosedAfterTheFirstMessageTimeout();
    void startsBeyondEightRunningPerUserAreRefused();
    void startThatHangsBeforeExecIsKilledAtTheDeadline();
    // Last: the launcher is gone afterwards.
    void shutdownEndsEvenAStuckOpenVpn();

private:
    QString clientLine(const QString &config, const QString &log = QString(),
                       const QString &socketDirectory = QString()) const;
    QString launcherLog();
    QByteArray start(const TestUser &user, const QString &directory, const QString &line, const QString &pw);
    void writeInstalledMode(const QString &mode);
    QProcessEnvironment launcherEnvironment() const;

    QTemporaryDir m_dir;
    QString m_socket;
    QProcess m_launcher;
    QList<TestUser> m_created;
    TestUser m_a;
    TestUser m_b;
    TestUser m_outsider; // not a member of the launcher's group
    QString m_aLog;      // m_a's extended log as the client names it, in his own state folder
    QString m_group;
    QByteArray m_log; // the launcher's stderr so far
};

QString TestLauncherService::launcherLog()
{
    m_log += m_launcher.readAllStandardError();
    return QString::fromUtf8(m_log);
}

void TestLauncherService::writeInstalledMode(const QString &mode)
{
    QVERIFY(WriteOwnedFile(m_dir.filePath(QStringLiteral("hklm.ini")),
                           "[\\SOFTWARE\\Brakstad\\Velmora]\ninstalled_mode=" + mode.toUtf8() + "\n", 0, 0,
                           0644));
}

QProcessEnvironment TestLauncherService::launcherEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELMORA_HKLM"), m_dir.filePath(QStringLiteral("hklm.ini")));
    environment.insert(QStringLiteral("VELMORA_SERVICE_RUN_DIR"), m_dir.filePath(QStringLiteral("run")));
    environment.insert(QStringLiteral("VELMORA_COMMON_APPDATA"), m_dir.filePath(QStringLiteral("common")));
    return environment;
}

void TestLauncherService::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the launcher test creates users and runs the launcher as root");
    if (!QFile::exists(QStringLiteral("/usr/sbin/openvpn")))
        QSKIP("/usr/sbin/openvpn is not installed");
    QVERIFY(m_dir.isValid());
    QVERIFY(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755) == 0);
    const QString suffix = QString::number(::getpid() % 100000);
    const bool created = CreateTestUser(QStringLiteral("vltla") + suffix, m_dir.path(), &m_a) &&
                         CreateTestUser(QStringLiteral("vltlb") + suffix, m_dir.path(), &m_b) &&
                         CreateTestUser(QStringLiteral("vltlc") + suffix, m_dir.path(), &m_outsider);
    m_created = {m_a, m_b, m_outsider};
    if (!created)
        QSKIP("test users cannot be created here (useradd failed)");
    m_group = QStringLiteral("vltlg") + suffix;
    QVERIFY2(CreateTestGroup(m_group, {m_a, m_b}), "groupadd or usermod failed");
    writeInstalledMode(QStringLiteral("user"));
    // The file the log tests write to, its folder made as the client makes it for extended logging.
    m_aLog = MakeClientLogFile(m_a);
    QVERIFY(!m_aLog.isEmpty());
    // Older clients named ../log/openvpn.log, in the data directory, and made that folder themselves.
    QVERIFY(MakeOwnedDirectory(m_a.data + QStringLiteral("/ovpn/log"), m_a.uid, m_a.gid));

    m_socket = m_dir.filePath(QStringLiteral("run/launcher.sock"));
    const QProcessEnvironment environment = launcherEnvironment();
    m_launcher.setProcessEnvironment(environment);
    m_launcher.start(qEnvironmentVariable("VELMORA_BIN_DIR") + QStringLiteral("/velmora-ovpn-launcher"),
                     {QStringLiteral("--foreground"), QStringLiteral("--instance"), QStringLiteral("Test"),
                      QStringLiteral("--socket"), m_socket, QStringLiteral("--group"), m_group});
    QVERIFY(m_launcher.waitForStarted(5000));
    QVERIFY(WaitUntil([&] { return QFileInfo(m_socket).exists(); }, 5000));
    QCOMPARE(QFileInfo(m_socket).permissions() & QFileDevice::WriteOther, QFileDevice::WriteOther);

    // A second launcher on the same socket leaves the first alone.
    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(m_launcher.program(), m_launcher.arguments());
    QVERIFY(second.waitForFinished(5000));
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(second.readAllStandardError().contains("another launcher listens there"));

    // The client's service control sees the launcher under the interactive service's name.
    qputenv("VELMORA_SERVICE_BACKEND", "pidfile");
    qputenv("VELMORA_SERVICE_RUN_DIR", QFile::encodeName(m_dir.filePath(QStringLiteral("run"))));
    QVERIFY(WaitUntil(
        [] { return WinServiceRunning(QString(), QStringLiteral("OpenVPNServiceInteractive$Test")); }, 5000));
}

void TestLauncherService::cleanup()
{
    for (const TestUser &user : std::as_const(m_created)) {
        KillProcessesOf(user.uid);
        QVERIFY(ProcessesOf(user.uid).isEmpty());
    }
}

void TestLauncherService::cleanupTestCase()
{
    if (m_launcher.state() != QProcess::NotRunning) {
        m_launcher.terminate();
        QVERIFY(m_launcher.waitForFinished(5000));
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("run/velmora-ovpn-launcher@Test.pid"))));
    }
    for (const TestUser &user : std::as_const(m_created))
        RemoveTestUser(user);
    if (!m_group.isEmpty())
        RemoveTestGroup(m_group);
    std::fprintf(stderr, "--- launcher log ---\n%s", qPrintable(launcherLog()));
}

QString TestLauncherService::clientLine(const QString &config, const QString &log,
                                        const QString &socketDirectory) const
{
    QString line = QStringLiteral("--config ") + config +
                   QStringLiteral(" --remote vpn.velmora.lab --port 443 --proto tcp-client");
    if (!log.isEmpty())
        line += QStringLiteral(" --log-append \"") + log + QLatin1Char('"');
    // As the client writes it: the socket in its private runtime directory, quoted.
    const QString directory = socketDirectory.isEmpty() ? m_a.runtime : socketDirectory;
    return line + QStringLiteral(" --tls-cipher \"DEFAULT:@SECLEVEL=0\" --management "
                                 "\"%1/ovpn-management.sock\" unix stdin")
                      .arg(directory);
}

QByteArray TestLauncherService::start(const TestUser &user, const QString &directory, const QString &line,
                                      const QString &pw)
{
    return AskLauncherAs(user, m_socket, {encodeStartMessage(directory, line, pw + QLatin1Char('\n'))})
        .value(0);
}

void TestLauncherService::goodStartRunsAsCallerWithNetAdminOnly()
{
    const QString password = QStringLiteral("Ab3dEf6hIj9k");
    const Reply reply =
        parseReply(start(m_a, m_a.config, clientLine(QStringLiteral("good.ovpn"), m_aLog), password));
    QVERIFY2(reply.errorNumber == 0, qPrintable(reply.lines.join(QLatin1Char('|'))));
    QVERIFY(reply.pid > 1);
    QVERIFY(reply.lines.value(1).startsWith(QLatin1String("0x")));

    const auto status = ProcessStatus(pid_t(reply.pid));
    QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(reply.pid)).symLinkTarget(),
             QStringLiteral("/usr/sbin/openvpn"));
    const QString uid = QString::number(m_a.uid);
    QCOMPARE(status.value(QStringLiteral("Uid")), QStringList({uid, uid, uid, uid}).join(QLatin1Char('\t')));
    const QString gid = QString::number(m_a.gid);
    QCOMPARE(status.value(QStringLiteral("Gid")), QStringList({gid, gid, gid, gid}).join(QLatin1Char('\t')));
    // CAP_NET_ADMIN is bit 12: nothing else in any set, and no way to gain more.
    for (const char *set : {"CapEff", "CapPrm", "CapAmb", "CapInh", "CapBnd"})
        QCOMPARE(status.value(QString::fromLatin1(set)), QStringLiteral("0000000000001000"));
    QCOMPARE(status.value(QStringLiteral("NoNewPrivs")), QStringLiteral("1"));
    QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/cwd").arg(reply.pid)).symLinkTarget(), m_a.config);
    // Its stdin is a terminal; its output goes nowhere but the log.
    const QString fd = QStringLiteral("/proc/%1/fd/").arg(reply.pid);
    QVERIFY(QFileInfo(fd + QLatin1Char('0')).symLinkTarget().startsWith(QLatin1String("/dev/pts/")));
    QCOMPARE(QFileInfo(fd + QLatin1Char('1')).symLinkTarget(), QStringLiteral("/dev/null"));
    QCOMPARE(QFileInfo(fd + QLatin1Char('2')).symLinkTarget(), QStringLiteral("/dev/null"));
    // Nothing the launcher holds (its sockets, the terminal's master side) reaches openvpn.
    const auto heldFiles = [](qint64 pid) {
        QSet<QString> held;
        const QString dir = QStringLiteral("/proc/%1/fd/").arg(pid);
        for (const QString &entry : QDir(dir).entryList(QDir::System | QDir::NoDotAndDotDot)) {
            const QString target = QFile::symLinkTarget(dir + entry).section(QLatin1Char('/'), -1);
            if (target.startsWith(QLatin1String("socket:")) || target == QLatin1String("ptmx"))
                held.insert(target);
        }
        return held;
    };
    const QSet<QString> launcherFiles = heldFiles(m_launcher.processId());
    QVERIFY(launcherFiles.contains(QStringLiteral("ptmx")));
    QVERIFY(!launcherFiles.intersects(heldFiles(reply.pid)));

    // The password went in as a sealed in-memory file, never on the command line: the management
    // interface, a Unix socket in the caller's runtime directory, accepts it and holds.
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(reply.pid));
    QVERIFY(commandLine.open(QIODevice::ReadOnly));
    const QList<QByteArray> argv = commandLine.readAll().split('\0');
    const qsizetype option = argv.indexOf("--management");
    QVERIFY(option > 0);
    QCOMPARE(argv.value(option + 1), QFile::encodeName(ManagementSocket(m_a)));
    QCOMPARE(argv.value(option + 2), QByteArray("unix"));
    QVERIFY2(argv.value(option + 3).startsWith("/proc/self/fd/"), argv.value(option + 3).constData());
    QVERIFY(!argv.join(' ').contains(password.toLatin1()));
    QLocalSocket management;
    const bool connected = WaitUntil(
        [&] {
            management.abort();
            management.connectToServer(ManagementSocket(m_a));
            return management.waitForConnected(500);
        },
        10000);
    QFile log(m_aLog);
    QVERIFY2(connected,
             log.open(QIODevice::ReadOnly) ? log.readAll().right(2000).constData() : "no openvpn log");
    QByteArray received;
    QVERIFY(WaitUntil(
        [&] {
            management.waitForReadyRead(50);
            received += management.readAll();
            return received.contains("ENTER PASSWORD:");
        },
        5000));
    management.write(password.toLatin1() + '\n');
    QVERIFY(WaitUntil(
        [&] {
            management.waitForReadyRead(50);
            received += management.readAll();
            return received.contains(">HOLD:");
        },
        5000));
    QVERIFY(received.contains("SUCCESS: password is correct"));
    QCOMPARE(QFileInfo(ManagementSocket(m_a)).ownerId(), m_a.uid);
    // The log went where the client asked, into the caller's own state folder.
    QCOMPARE(argv.value(argv.indexOf("--log-append") + 1), QFile::encodeName(m_aLog));
    QVERIFY(WaitUntil([&] { return QFileInfo(m_aLog).size() > 0; }, 5000));
    QCOMPARE(QFileInfo(m_aLog).ownerId(), m_a.uid);
    // The start is logged, its stdin text (the password) never.
    QVERIFY(WaitUntil(
        [&] { return launcherLog().contains(QStringLiteral("openvpn started, pid %1").arg(reply.pid)); },
        5000));
    QVERIFY(!launcherLog().contains(password));
}

void TestLauncherService::callerEndsOnlyItsOwnProcess()
{
    const Reply started =
        parseReply(start(m_a, m_a.config, clientLine(QStringLiteral("good.ovpn")), QStringLiteral("pw")));
    QCOMPARE(started.errorNumber, 0);
    const pid_t pid = pid_t(started.pid);

    // Another user can end it neither through the launcher nor by itself.
    const Reply foreign = parseReply(AskLauncherAs(m_b, m_socket, {encodeStopMessage(pid)}).value(0));
    QCOMPARE(foreign.errorNumber, EPERM);
    QVERIFY(foreign.errorMessage.startsWith(QLatin1String("StopProcess")));
    QCOMPARE(RunAs(m_b, [pid] { return QByteArray::number(::kill(pid, SIGTERM) == 0 ? 0 : errno); }),
             QByteArray::number(EPERM));
    // The launcher logs a stop before its reply: refused, and no signal sent.
    QVERIFY(WaitUntil(
        [&] {
            return launcherLog().contains(
                QStringLiteral("uid %1: stop of pid %2 refused").arg(m_b.uid).arg(pid));
        },
        5000));
    QVERIFY(!launcherLog().contains(QStringLiteral("openvpn pid %1 asked to end").arg(pid)));
    QVERIFY(ProcessesOf(m_a.uid).contains(pid));
    // Nor can anyone end through it a process the launcher never started.
    const Reply stranger = parseReply(AskLauncherAs(m_a, m_socket, {encodeStopMessage(::getpid())}).value(0));
    QCOMPARE(stranger.errorNumber, EPERM);

    // Its own caller can, through the launcher (from a new connection) ...
    const Reply stopped = parseReply(AskLauncherAs(m_a, m_socket, {encodeStopMessage(pid)}).value(0));
    QCOMPARE(stopped.errorNumber, 0);
    QCOMPARE(stopped.pid, qint64(pid));
    QVERIFY(WaitUntil([&] { return ProcessesOf(m_a.uid).isEmpty(); }, 5000));

    // ... and directly: the process runs under the caller's own uid, so the client's kill by pid
    // works without the launcher.
    const Reply again =
        parseReply(start(m_a, m_a.config, clientLine(QStringLiteral("good.ovpn")), QStringLiteral("pw")));
    QCOMPARE(again.errorNumber, 0);
    const pid_t second = pid_t(again.pid);
    QCOMPARE(RunAs(m_a, [second] { return QByteArray::number(::kill(second, SIGTERM) == 0 ? 0 : errno); }),
             QByteArray("0"));
    QVERIFY(WaitUntil([&] { return ProcessesOf(m_a.uid).isEmpty(); }, 5000));
    // A process that has ended is forgotten: stopping it again is refused.
    QVERIFY(WaitUntil(
        [&] {
            return parseReply(AskLauncherAs(m_a, m_socket, {encodeStopMessage(second)}).value(0))
                       .errorNumber == EPERM;
        },
        5000));
}

void TestLauncherService::openVpnEndsWithItsCaller()
{
    pid_t caller = -1;
    const Reply started =
        parseReply(AskLauncherAsHeld(m_a, m_socket,
                                     {encodeStartMessage(m_a.config, clientLine(QStringLiteral("good.ovpn")),
                                                         QStringLiteral("pw\n"))},
                                     &caller)
                       .value(0));
    QCOMPARE(started.errorNumber, 0);
    const pid_t pid = pid_t(started.pid);
    // The caller closed its connection but lives: its openvpn runs on.
    QTest::qWait(3 * OvpnLauncher::CallerCheckIntervalMs);
    QVERIFY(ProcessesOf(m_a.uid).contains(pid));

    // The caller is killed as a crashing client would be: its openvpn ends within seconds.
    QVERIFY(caller > 0);
    QCOMPARE(::kill(caller, SIGKILL), 0);
    QCOMPARE(::waitpid(caller, nullptr, 0), caller);
    QVERIFY2(WaitUntil([&] { return ProcessesOf(m_a.uid).isEmpty(); }, 6000), "openvpn outlived its caller");
    QVERIFY(WaitUntil(
        [&] {
            return launcherLog().contains(
                QStringLiteral("uid %1 (pid %2): the caller is gone, its openvpn pid %3 "
                               "asked to end")
                    .arg(m_a.uid)
                    .arg(caller)
                    .arg(pid));
        },
        2000));
}

void TestLauncherService::refusedCommandLineStartsNothing()
{
    // Which options are refused is the allow-list's table; here the launcher answers with it.
    const Reply reply = parseReply(
        start(m_a, m_a.config, clientLine(QStringLiteral("good.ovpn")) + QStringLiteral(" --up /bin/sh"),
              QStringLiteral("pw")));
    QCOMPARE(reply.errorNumber, EPERM);
    QCOMPARE(reply.errorMessage, QStringLiteral("CheckCommandLine"));
    QVERIFY2(reply.lines.value(2).contains(QLatin1String("--up")), qPrintable(reply.lines.join(u'|')));
    QVERIFY(ProcessesOf(m_a.uid).isEmpty());
}

void TestLauncherService::refusedPaths_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("log");
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("socketDirectory"); // empty: the caller's runtime directory
    // The fixtures are made in refusedPaths from the row name.
    const QString wd = QStringLiteral("CheckWorkingDirectory");
    const QString cc = QStringLiteral("CheckConfig");
    const QString cl = QStringLiteral("CheckLogFile");
    const QString ms = QStringLiteral("CheckManagementSocket");
    QTest::newRow("working directory outside") << "<data>"
                                               << "ovpn/config/good.ovpn"
                                               << "" << wd << "not inside"
                                               << "";
    QTest::newRow("working directory with ..") << "<config>/../config"
                                               << "good.ovpn"
                                               << "" << wd << "\"..\""
                                               << "";
    QTest::newRow("working directory relative") << "ovpn/config"
                                                << "good.ovpn"
                                                << "" << wd << "absolute"
                                                << "";
    QTest::newRow("working directory symlink escape") << "<config>/escape"
                                                      << "good.ovpn"
                                                      << "" << wd << "not inside"
                                                      << "";
    QTest::newRow("another user's directory") << "<b-config>"
                                              << "good.ovpn"
                                              << "" << wd << "not inside"
                                              << "";
    QTest::newRow("config symlink escape") << "<config>"
                                           << "link.ovpn"
                                           << "" << cc << "not inside"
                                           << "";
    QTest::newRow("config absolute outside") << "<config>"
                                             << "<outside>/good.ovpn"
                                             << "" << cc << "not inside"
                                             << "";
    QTest::newRow("config in another user's directory") << "<config>"
                                                        << "<b-config>/good.ovpn"
                                                        << "" << cc << "not inside"
                                                        << "";
    QTest::newRow("config of another user") << "<config>"
                                            << "foreign.ovpn"
                                            << "" << cc << "another user"
                                            << "";
    QTest::newRow("config writable by others") << "<config>"
                                               << "open.ovpn"
                                               << "" << cc << "writable"
                                               << "";
    QTest::newRow("config missing") << "<config>"
                                    << "missing.ovpn"
                                    << "" << cc << "No such file"
                                    << "";
    QTest::newRow("config is a directory") << "<config>"
                                           << "subdir"
                                           << "" << cc << "regular file"
                                           << "";
    QTest::newRow("log outside") << "<config>"
                                 << "good.ovpn"
                                 << "<outside>/x.log" << cl << "not inside"
                                 << "";
    QTest::newRow("log above the data directory") << "<config>"
                                                  << "good.ovpn"
                                                  << "../../../../x.log" << cl << "not inside"
                                                  << "";
    QTest::newRow("log symlink") << "<config>"
                                 << "good.ovpn"
                                 << "../log/link.log" << cl << "regular file"
                                 << "";
    // Outside the data directory only a folder of the caller's own that no one else may enter.
    QTest::newRow("log in another user's folder") << "<config>"
                                                  << "good.ovpn"
                                                  << "<a-home>/foreign-log/x.log" << cl << "mode 0700"
                                                  << "";
    QTest::newRow("log in a folder open to the group") << "<config>"
                                                       << "good.ovpn"
                                                       << "<a-home>/group-log/x.log" << cl << "mode 0700"
                                                       << "";
    QTest::newRow("log symlink in the private folder") << "<config>"
                                                       << "good.ovpn"
                                                       << "<state-log>/link.log" << cl << "regular file"
                                                       << "";
    QTest::newRow("config naming a file outside") << "<config>"
                                                  << "names-outside.ovpn"
                                                  << "" << cc << "line 11: the file of ca"
                                                  << "";
    QTest::newRow("config naming a missing file") << "<config>"
                                                  << "names-missing.ovpn"
                                                  << "" << cc << "No such file"
                                                  << "";
    // A key, a certificate or the authority to trust: the configuration's own owner rule.
    QTest::newRow("config naming another user's file")
        << "<config>"
        << "names-foreign.ovpn"
        << "" << cc << "line 11: the file of ca (foreign-ca.pem) belongs to another user"
        << "";
    QTest::newRow("config naming a file others may change")
        << "<config>"
        << "names-open.ovpn"
        << "" << cc << "line 12: the file of key (keys/open.key) is writable by other users"
        << "";
    // The launcher makes no folder: the client makes the log folder it names.
    QTest::newRow("log folder missing") << "<config>"
                                        << "good.ovpn"
                                        << "../nolog/openvpn.log" << cl << "No such file"
                                        << "";
    // The configuration's allow-list is a table of its own; this row shows the launcher applies it
    // to the file, with the line numbers of the whole file.
    QTest::newRow("config with a quoted plugin") << "<config>"
                                                 << "quoted-plugin.ovpn"
                                                 << "" << cc << "line 11: directive plugin"
                                                 << "";
    QTest::newRow("management directory open to others") << "<config>"
                                                         << "good.ovpn"
                                                         << "" << ms << "mode 0700"
                                                         << "<data>";
    QTest::newRow("management directory of another user") << "<config>"
                                                          << "good.ovpn"
                                                          << "" << ms << "mode 0700"
                                                          << "<b-run>";
    QTest::newRow("management directory missing") << "<config>"
                                                  << "good.ovpn"
                                                  << "" << ms << "No such file"
                                                  << "<data>/none";
}

void TestLauncherService::refusedPaths()
{
    QFETCH(QString, directory);
    QFETCH(QString, config);
    QFETCH(QString, log);
    QFETCH(QString, step);
    QFETCH(QString, message);
    QFETCH(QString, socketDirectory);
    const auto expand = [&](QString text) {
        return text.replace(QLatin1String("<data>"), m_a.data)
            .replace(QLatin1String("<b-run>"), m_b.runtime)
            .replace(QLatin1String("<config>"), m_a.config)
            .replace(QLatin1String("<b-config>"), m_b.config)
            .replace(QLatin1String("<outside>"), m_a.outside)
            .replace(QLatin1String("<a-home>"), m_a.home)
            .replace(QLatin1String("<state-log>"), QFileInfo(m_aLog).absolutePath());
    };
    const auto link = [](const QString &target, const QString &name) {
        QFile::remove(name);
        return QFile::link(target, name);
    };
    // Fixtures, owned by the caller unless the row is about ownership.
    QVERIFY(link(m_a.outside, m_a.config + QStringLiteral("/escape")));
    QVERIFY(link(m_a.outside + QStringLiteral("/good.ovpn"), m_a.config + QStringLiteral("/link.ovpn")));
    QVERIFY(link(m_a.outside + QStringLiteral("/x.log"), m_a.data + QStringLiteral("/ovpn/log/link.log")));
    QVERIFY(link(m_a.outside + QStringLiteral("/x.log"),
                 QFileInfo(m_aLog).absolutePath() + QStringLiteral("/link.log")));
    // Another user's private folder (its mode passes, its owner does not) and one of the caller's
    // own open to his group.
    const QString foreignLog = m_a.home + QStringLiteral("/foreign-log");
    QVERIFY(MakeOwnedDirectory(foreignLog, m_b.uid, m_b.gid));
    QVERIFY(::chmod(QFile::encodeName(foreignLog).constData(), 0700) == 0);
    const QString groupLog = m_a.home + QStringLiteral("/group-log");
    QVERIFY(MakeOwnedDirectory(groupLog, m_a.uid, m_a.gid));
    QVERIFY(::chmod(QFile::encodeName(groupLog).constData(), 0770) == 0);
    QVERIFY(WriteOwnedFile(m_a.config + QStringLiteral("/foreign.ovpn"), HoldingConfig(), m_b.uid, m_b.gid,
                           0644));
    QVERIFY(
        WriteOwnedFile(m_a.config + QStringLiteral("/open.ovpn"), HoldingConfig(), m_a.uid, m_a.gid, 0666));
    QVERIFY(MakeOwnedDirectory(m_a.config + QStringLiteral("/subdir"), m_a.uid, m_a.gid));
    const QByteArray pem = "-----BEGIN CERTIFICATE-----\n";
    QVERIFY(WriteOwnedFile(m_a.config + QStringLiteral("/foreign-ca.pem"), pem, m_b.uid, m_b.gid, 0644));
    QVERIFY(WriteOwnedFile(m_a.config + QStringLiteral("/ca.pem"), pem, 0, 0, 0644)); // root's: accepted
    QVERIFY(MakeOwnedDirectory(m_a.config + QStringLiteral("/keys"), m_a.uid, m_a.gid));
    QVERIFY(WriteOwnedFile(m_a.config + QStringLiteral("/keys/open.key"), pem, m_a.uid, m_a.gid, 0664));
    const QList<QPair<QString, QByteArray>> configs{
        {QStringLiteral("names-outside.ovpn"), "ca " + QFile::encodeName(m_a.outside) + "/good.ovpn\n"},
        {QStringLiteral("names-missing.ovpn"), "ca missing.pem\n"},
        {QStringLiteral("names-foreign.ovpn"), "ca foreign-ca.pem\n"},
        {QStringLiteral("names-open.ovpn"), "ca ca.pem\nkey keys/open.key\n"},
        {QStringLiteral("quoted-plugin.ovpn"), "\"plugin\" /tmp/x.so\n"}};
    for (const auto &[name, tail] : configs)
        QVERIFY(WriteOwnedFile(m_a.config + QLatin1Char('/') + name, HoldingConfig() + tail, m_a.uid, m_a.gid,
                               0644));
    QVERIFY(
        WriteOwnedFile(m_b.config + QStringLiteral("/good.ovpn"), HoldingConfig(), m_b.uid, m_b.gid, 0644));

    const Reply reply = parseReply(start(m_a, expand(directory),
                                         clientLine(expand(config), expand(log), expand(socketDirectory)),
                                         QStringLiteral("pw")));
    QVERIFY(reply.errorNumber != 0);
    QVERIFY2(reply.errorMessage.startsWith(step), qPrintable(reply.lines.join(QLatin1Char('|'))));
    QVERIFY2(reply.lines.value(2).contains(message), qPrintable(reply.lines.join(QLatin1Char('|'))));
    QVERIFY(ProcessesOf(m_a.uid).isEmpty());
    QVERIFY(!QFile::exists(m_a.outside + QStringLiteral("/x.log")));
    QVERIFY(!QFile::exists(foreignLog + QStringLiteral("/x.log")));
    QVERIFY(!QFile::exists(groupLog + QStringLiteral("/x.log")));
}

void TestLauncherService::logFileInTheCallersOwnPlaces_data()
{
    QTest::addColumn<QString>("log");      // as the command line names it
    QTest::addColumn<QString>("resolved"); // what openvpn gets and writes to
    QTest::newRow("the client's state folder") << "<state-log>/openvpn.log"
                                               << "<state-log>/openvpn.log";
    QTest::newRow("an older client's data folder") << "../log/openvpn.log"
                                                   << "<data>/ovpn/log/openvpn.log";
    QTest::newRow("a private folder of the caller elsewhere") << "<a-home>/private-log/openvpn.log"
                                                              << "<a-home>/private-log/openvpn.log";
}

void TestLauncherService::logFileInTheCallersOwnPlaces()
{
    QFETCH(QString, log);
    QFETCH(QString, resolved);
    const auto expand = [&](QString text) {
        return text.replace(QLatin1String("<data>"), m_a.data)
            .replace(QLatin1String("<a-home>"), m_a.home)
            .replace(QLatin1String("<state-log>"), QFileInfo(m_aLog).absolutePath());
    };
    // A folder of the caller's own with no rights for others, as he may make one himself.
    const QString privateLog = m_a.home + QStringLiteral("/private-log");
    QVERIFY(MakeOwnedDirectory(privateLog, m_a.uid, m_a.gid));
    QVERIFY(::chmod(QFile::encodeName(privateLog).constData(), 0700) == 0);
    QFile::remove(expand(resolved));

    const Reply reply = parseReply(
        start(m_a, m_a.config, clientLine(QStringLiteral("good.ovpn"), expand(log)), QStringLiteral("pw")));
    QVERIFY2(reply.errorNumber == 0, qPrintable(reply.lines.join(QLatin1Char('|'))));
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(reply.pid));
    QVERIFY(commandLine.open(QIODevice::ReadOnly));
    const QList<QByteArray> argv = commandLine.readAll().split('\0');
    QCOMPARE(argv.value(argv.indexOf("--log-append") + 1), QFile::encodeName(expand(resolved)));
    // openvpn, running as the caller, made and writes the file there.
    QVERIFY(WaitUntil([&] { return QFileInfo(expand(resolved)).size() > 0; }, 5000));
    QCOMPARE(QFileInfo(expand(resolved)).ownerId(), m_a.uid);
}

void TestLauncherService::malformedMessagesAreAnsweredWithErrors()
{
    const QByteArray good =
        encodeStartMessage(m_a.config, clientLine(QStringLiteral("good.ovpn")), QStringLiteral("pw\n"));
    const QList<QByteArray> replies =
        AskLauncherAs(m_a, m_socket,
                      {good.left(good.size() - 1), good.left(good.size() - 2), encodeStopMessage(0),
                       QByteArray(MaxMessageBytes + 2, 'a'), good});
    QCOMPARE(replies.size(), 5);
    for (int i = 0; i < 4; ++i) {
        const Reply reply = parseReply(replies.at(i));
        QVERIFY(reply.errorNumber != 0);
        QCOMPARE(reply.errorMessage, QStringLiteral("ReadMessage"));
    }
    QCOMPARE(parseReply(replies.at(3)).errorNumber, EMSGSIZE);
    // After an oversized message the launcher has closed the connection.
    QVERIFY(replies.at(4) == "<closed>" || replies.at(4) == "<no reply>");
    QVERIFY(ProcessesOf(m_a.uid).isEmpty());
}

void TestLauncherService::fieldsWithControlCharactersAreRefused_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("stdinText");
    QTest::addColumn<QString>("message");
    const QString forged = QStringLiteral("velmora-ovpn-launcher: uid 0 (pid 1): openvpn started, pid 1");
    QTest::newRow("line feed in the working directory")
        << QStringLiteral("<config>\n") + forged << QStringLiteral("pw\n")
        << QStringLiteral("working directory");
    QTest::newRow("second line in the stdin text")
        << QStringLiteral("<config>") << QStringLiteral("pw\nsecret-Zq9\n") << QStringLiteral("stdin text");
}

void TestLauncherService::fieldsWithControlCharactersAreRefused()
{
    QFETCH(QString, directory);
    QFETCH(QString, stdinText);
    QFETCH(QString, message);
    directory.replace(QLatin1String("<config>"), m_a.config);
    const Reply reply = parseReply(
        AskLauncherAs(m_a, m_socket,
                      {encodeStartMessage(directory, clientLine(QStringLiteral("good.ovpn")), stdinText)})
            .value(0));
    QCOMPARE(reply.errorNumber, EINVAL);
    QCOMPARE(reply.errorMessage, QStringLiteral("ReadMessage"));
    QVERIFY2(reply.lines.value(2).contains(message), qPrintable(reply.lines.join(QLatin1Char('|'))));
    QVERIFY(ProcessesOf(m_a.uid).isEmpty());
    // The refusal is logged on one line with the field escaped: nothing the caller wrote starts a
    // line of its own.
    QVERIFY(WaitUntil([&] { return launcherLog().contains(QLatin1String("message refused")); }, 5000));
    for (const QString &line : launcherLog().split(QLatin1Char('\n')))
        QVERIFY2(!line.startsWith(QLatin1String("velmora-ovpn-launcher: uid 0 (pid 1)")), qPrintable(line));
    if (directory.contains(u'\n'))
        QVERIFY(launcherLog().contains(QLatin1String("\\x0avelmora-ovpn-launcher: uid 0 (pid 1)")));
    // The stdin text (the password) is never logged.
    QVERIFY(!launcherLog().contains(QLatin1String("secret-Zq9")));
    m_log.clear();
}

void TestLauncherService::onlyGroupMembersAndRootMayStart()
{
    // m_a is a member through the group's member list; the outsider is not.
    WriteOwnedFile(m_outsider.config + QStringLiteral("/good.ovpn"), HoldingConfig(), m_outsider.uid,
                   m_outsider.gid, 0644);
    const Reply outsider = parseReply(
        start(m_outsider, m_outsider.config,
              clientLine(QStringLiteral("good.ovpn"), QString(), m_outsider.runtime), QStringLiteral("pw")));
    QCOMPARE(outsider.errorNumber, EPERM);
    QCOMPARE(outsider.errorMessage, QStringLiteral("CheckCaller"));
    QVERIFY2(outsider.lines.value(2).contains(m_group), qPrintable(outsider.lines.join(QLatin1Char('|'))));
    QVERIFY(ProcessesOf(m_outsider.uid).isEmpty());
    QVERIFY(WaitUntil(
        [&] {
            return launcherLog().contains(QStringLiteral("uid %1 (pid").arg(m_outsider.uid)) &&
                   launcherLog().contains(QStringLiteral("start refused: CheckCaller: user %1 (uid %2)")
                                              .arg(m_outsider.name)
                                              .arg(m_outsider.uid));
        },
        5000));

    const Reply member =
        parseReply(start(m_a, m_a.config, clientLine(QStringLiteral("good.ovpn")), QStringLiteral("pw")));
    QCOMPARE(member.errorNumber, 0);
    QCOMPARE(ProcessStatus(pid_t(member.pid)).value(QStringLiteral("Uid")).section(QLatin1Char('\t'), 0, 0),
             QString::number(m_a.uid));

    // The user database decides at each start: out of the group, the member is refused too.
    QVERIFY(RunProgram(QStringLiteral("gpasswd"), {QStringLiteral("-d"), m_b.name, m_group}));
    const Reply removed =
        parseReply(start(m_b, m_b.config, clientLine(QStringLiteral("good.ovpn"), QString(), m_b.runtime),
                         QStringLiteral("pw")));
    QVERIFY(RunProgram(QStringLiteral("usermod"),
                       {QStringLiteral("-a"), QStringLiteral("-G"), m_group, m_b.name}));
    QCOMPARE(removed.errorNumber, EPERM);
    QCOMPARE(removed.errorMessage, QStringLiteral("CheckCaller"));
}

void TestLauncherService::stopEndsAnOpenVpnThatIgnoresSigterm()
{
    // Without stdin text openvpn waits at its management password prompt, where it ignores
    // SIGTERM.
    const Reply started = parseReply(
        AskLauncherAs(m_a, m_socket,
                      {encodeStartMessage(m_a.config, clientLine(QStringLiteral("good.ovpn")), QString())})
            .value(0));
    QCOMPARE(started.errorNumber, 0);
    const pid_t pid = pid_t(started.pid);
    QVERIFY2(WaitUntil([&] { return WaitsForInput(pid); }, 10000), "openvpn never reached its prompt");

    // Timed from before the request: a slow machine only makes the wait look longer.
    QElapsedTimer clock;
    clock.start();
    const Reply stopped = parseReply(AskLauncherAs(m_a, m_socket, {encodeStopMessage(pid)}).value(0));
    QCOMPARE(stopped.errorNumber, 0);
    const QString ended = QStringLiteral("openvpn pid %1 ended (").arg(pid);
    QVERIFY(WaitUntil([&] { return launcherLog().contains(ended); }, 10000));
    // SIGTERM alone did not end it; SIGKILL did, after the bound (QTimer may fire up to 5 % early).
    QVERIFY2(launcherLog().contains(ended + QStringLiteral("signal 9)")),
             "openvpn ended on SIGTERM: the test shows nothing");
    QVERIFY(launcherLog().contains(
        QStringLiteral("openvpn pid %1 did not end within 3 s of SIGTERM: SIGKILL").arg(pid)));
    QVERIFY2(clock.elapsed() >= OvpnLauncher::StopKillDelayMs * 95 / 100,
             qPrintable(QString::number(clock.elapsed())));
    // Nothing it started (on a machine booted with systemd, its password agent) is left.
    QVERIFY(WaitUntil([&] { return ProcessesOf(m_a.uid).isEmpty(); }, 2000));
}

void TestLauncherService::configWithItsOwnFilesIsAccepted()
{
    QVERIFY(MakeOwnedDirectory(m_a.config + QStringLiteral("/keys"), m_a.uid, m_a.gid));
    QVERIFY(WriteOwnedFile(m_a.config + QStringLiteral("/keys/ca.pem"), "-----BEGIN CERTIFICATE-----\n",
                           m_a.uid, m_a.gid, 0644));
    QVERIFY(WriteOwnedFile(m_a.config + QStringLiteral("/files.ovpn"),
                           HoldingConfig() + "ca keys/ca.pem\nkey \"" + QFile::encodeName(m_a.config) +
                               "/keys/ca.pem\"\n<tls-crypt>\nK\n</tls-crypt>\n",
                           m_a.uid, m_a.gid, 0644));
    const Reply reply =
        parseReply(start(m_a, m_a.config, clientLine(QStringLiteral("files.ovpn")), QStringLiteral("pw")));
    QVERIFY2(reply.errorNumber == 0, qPrintable(reply.lines.join(QLatin1Char('|'))));
}

void TestLauncherService::allUsersModeUsesTheCommonDirectory()
{
    const QString common = m_dir.filePath(QStringLiteral("common/Brakstad/Velmora/ovpn/config"));
    QVERIFY(MakeOwnedDirectory(common, 0, 0));
    QVERIFY(WriteOwnedFile(common + QStringLiteral("/good.ovpn"), HoldingConfig(), 0, 0, 0644));
    writeInstalledMode(QString());
    const Reply shared =
        parseReply(start(m_a, common, clientLine(QStringLiteral("good.ovpn")), QStringLiteral("pw")));
    // The user's own directory is not the data directory in this mode.
    const Reply own =
        parseReply(start(m_a, m_a.config, clientLine(QStringLiteral("good.ovpn")), QStringLiteral("pw")));
    // A root caller gets no more than anyone else.
    TestUser root;
    root.name = QStringLiteral("root");
    const QString rootRuntime = m_dir.filePath(QStringLiteral("root-run"));
    QVERIFY(QDir().mkpath(rootRuntime));
    QVERIFY(::chmod(QFile::encodeName(rootRuntime).constData(), 0700) == 0);
    const Reply byRoot = parseReply(start(
        root, common, clientLine(QStringLiteral("good.ovpn"), QString(), rootRuntime), QStringLiteral("pw")));
    writeInstalledMode(QStringLiteral("user"));
    QCOMPARE(shared.errorNumber, 0);
    QCOMPARE(ProcessStatus(pid_t(shared.pid)).value(QStringLiteral("Uid")).section(QLatin1Char('\t'), 0, 0),
             QString::number(m_a.uid));
    QCOMPARE(own.errorNumber, EPERM);
    QCOMPARE(byRoot.errorNumber, 0);
    const auto status = ProcessStatus(pid_t(byRoot.pid));
    QCOMPARE(status.value(QStringLiteral("Uid")), QStringLiteral("0\t0\t0\t0"));
    for (const char *set : {"CapEff", "CapPrm", "CapBnd"})
        QCOMPARE(status.value(QString::fromLatin1(set)), QStringLiteral("0000000000001000"));
    ::kill(pid_t(byRoot.pid), SIGTERM);
    QVERIFY(WaitUntil([&] { return ProcessStatus(pid_t(byRoot.pid)).isEmpty(); }, 5000));
}

void TestLauncherService::connectionsPerUserAreLimited()
{
    // Connections closed just before (the second launcher's probe, root's requests) count until
    // the launcher has seen them closed.
    QVERIFY(WaitUntil(
        [&] {
            int sockets = 0;
            const QString fds = QStringLiteral("/proc/%1/fd/").arg(m_launcher.processId());
            for (const QString &entry : QDir(fds).entryList(QDir::System | QDir::NoDotAndDotDot))
                sockets += QFile::symLinkTarget(fds + entry).contains(QLatin1String("socket:")) ? 1 : 0;
            return sockets <= 3; // the listening socket and the signal pair
        },
        5000));
    // Each of root's connections has spoken, so no time-out closes it: only the limit decides.
    QList<int> held;
    const auto closeHeld = qScopeGuard([&] {
        for (const int fd : std::as_const(held))
            ::close(fd);
    });
    for (int i = 0; i < OvpnLauncher::MaxConnectionsPerCaller; ++i) {
        held << ConnectWithTimeout(m_socket);
        QVERIFY(held.last() >= 0);
        QCOMPARE(parseReply(Ask(held.last(), encodeStopMessage(0))).errorNumber, EINVAL);
    }
    // One more is closed at once, unanswered ...
    const int over = ConnectWithTimeout(m_socket);
    QVERIFY(over >= 0);
    QCOMPARE(Ask(over, encodeStopMessage(0)), QByteArray("<closed>"));
    ::close(over);
    // ... while another user is served ...
    const Reply other = parseReply(AskLauncherAs(m_a, m_socket, {encodeStopMessage(0)}).value(0));
    QCOMPARE(other.errorNumber, EINVAL);
    // ... and a place that is given up is free again (once the launcher has seen the close).
    ::close(held.takeLast());
    QVERIFY(WaitUntil(
        [&] {
            const int fd = ConnectWithTimeout(m_socket);
            const QByteArray reply = Ask(fd, encodeStopMessage(0));
            ::close(fd);
            return parseReply(reply).errorNumber == EINVAL;
        },
        5000));
}

void TestLauncherService::silentConnectionIsClosedAfterTheFirstMessageTimeout()
{
    const QString program = m_launcher.program();
    // The bound must be a positive number of milliseconds.
    for (const char *value : {"0", "soon"}) {
        QProcess refused;
        refused.setProcessEnvironment(launcherEnvironment());
        refused.start(program, {QStringLiteral("--foreground"), QStringLiteral("--instance"),
                                QStringLiteral("Refused"), QStringLiteral("--first-message-timeout"),
                                QString::fromLatin1(value)});
        QVERIFY(refused.waitForFinished(10000));
        QCOMPARE(refused.exitCode(), 2);
        QVERIFY(refused.readAllStandardError().contains("--first-message-timeout"));
    }

    // A launcher of its own with a short bound.
    const QString socket = m_dir.filePath(QStringLiteral("run/quick.sock"));
    QProcess quick;
    quick.setProcessEnvironment(launcherEnvironment());
    quick.start(program,
                {QStringLiteral("--foreground"), QStringLiteral("--instance"), QStringLiteral("Quick"),
                 QStringLiteral("--socket"), socket, QStringLiteral("--group"), m_group,
                 QStringLiteral("--first-message-timeout"), QStringLiteral("300")});
    QVERIFY(quick.waitForStarted(5000));
    const auto stop = qScopeGuard([&] {
        quick.terminate();
        quick.waitForFinished(10000);
    });
    QVERIFY(WaitUntil([&] { return QFileInfo::exists(socket); }, 10000));

    // A connection that has spoken stays open past the bound.
    const int spoken = ConnectWithTimeout(socket);
    QVERIFY(spoken >= 0);
    const auto closeSpoken = qScopeGuard([&] { ::close(spoken); });
    QCOMPARE(parseReply(Ask(spoken, encodeStopMessage(0))).errorNumber, EINVAL);
    // Silent ones are closed without a word. The second is accepted only after the first was
    // closed, a whole bound after the spoken one was accepted: by the time it is closed too,
    // the spoken one's bound has passed as well, whatever the timers' slack.
    for (int i = 0; i < 2; ++i) {
        const int silent = ConnectWithTimeout(socket);
        QVERIFY(silent >= 0);
        const bool closed = ClosedSilently(silent);
        ::close(silent);
        QVERIFY2(closed, "a silent connection was not closed");
    }
    const Reply again = parseReply(Ask(spoken, encodeStopMessage(0)));
    QCOMPARE(again.errorNumber, EINVAL);
    QCOMPARE(again.errorMessage, QStringLiteral("ReadMessage"));
}

void TestLauncherService::startsBeyondEightRunningPerUserAreRefused()
{
    const auto lineWithSocket = [](const TestUser &user, int n) {
        return QStringLiteral("--config good.ovpn --management \"%1/m%2.sock\" unix stdin")
            .arg(user.runtime)
            .arg(n);
    };
    QSet<pid_t> running;
    for (int i = 0; i < OvpnLauncher::MaxProcessesPerCaller; ++i) {
        const Reply reply = parseReply(start(m_a, m_a.config, lineWithSocket(m_a, i), QStringLiteral("pw")));
        QVERIFY2(reply.errorNumber == 0, qPrintable(reply.lines.join(u'|')));
        running.insert(pid_t(reply.pid));
    }
    QCOMPARE(running.size(), OvpnLauncher::MaxProcessesPerCaller);
    const QList<pid_t> afterStarts = ProcessesOf(m_a.uid);
    QCOMPARE(QSet<pid_t>(afterStarts.cbegin(), afterStarts.cend()), running);

    const QString ninth = lineWithSocket(m_a, OvpnLauncher::MaxProcessesPerCaller);
    const Reply refused = parseReply(start(m_a, m_a.config, ninth, QStringLiteral("pw")));
    QCOMPARE(refused.errorNumber, EAGAIN);
    QCOMPARE(refused.errorMessage, QStringLiteral("StartProcess"));
    QVERIFY2(refused.lines.value(2).contains(QLatin1String("8 processes")),
             qPrintable(refused.lines.join(u'|')));
    const QList<pid_t> afterRefusal = ProcessesOf(m_a.uid);
    QCOMPARE(QSet<pid_t>(afterRefusal.cbegin(), afterRefusal.cend()), running);

    // The limit is each user's own.
    const Reply other = parseReply(start(m_b, m_b.config, lineWithSocket(m_b, 0), QStringLiteral("pw")));
    QVERIFY2(other.errorNumber == 0, qPrintable(other.lines.join(u'|')));

    // It counts running processes: once one has ended and the launcher has reaped it (its pid
    // is gone from /proc), there is room again.
    const pid_t ended = *running.cbegin();
    QVERIFY(::kill(ended, SIGKILL) == 0);
    QVERIFY(WaitUntil([&] { return ProcessStatus(ended).isEmpty(); }, 5000));
    const Reply now = parseReply(start(m_a, m_a.config, ninth, QStringLiteral("pw")));
    QVERIFY2(now.errorNumber == 0, qPrintable(now.lines.join(u'|')));
}

void TestLauncherService::startThatHangsBeforeExecIsKilledAtTheDeadline()
{
    // The working directory lies on a file system that never answers: the child that checks it
    // as the caller hangs before exec.
    const QString hung = m_a.config + QStringLiteral("/hung");
    QVERIFY(MakeOwnedDirectory(hung, m_a.uid, m_a.gid));
    UnansweredFileSystem unanswered(hung);
    if (!unanswered.mounted())
        QSKIP("no FUSE mount here (/dev/fuse)");

    const QString directory = hung + QStringLiteral("/vpn");
    // Timed from before the request: a slow machine only makes the wait look longer.
    QElapsedTimer clock;
    clock.start();
    const Child asking = AskLauncherAsLater(
        m_a, m_socket,
        {encodeStartMessage(directory, clientLine(QStringLiteral("good.ovpn")), QStringLiteral("pw\n"))});
    // The launcher logs a start before it forks the child for it.
    QVERIFY(WaitUntil(
        [&] { return launcherLog().contains(QStringLiteral("start in \"%1\"").arg(directory)); }, 10000));
    // Its child leaves root's identity at once, then hangs as the caller.
    QList<pid_t> hanging;
    QVERIFY(WaitUntil(
        [&] {
            hanging = ChildrenAs(m_launcher.processId(), m_a.uid);
            return !hanging.isEmpty();
        },
        10000));
    QCOMPARE(hanging.size(), 1);

    // Meanwhile the launcher serves others, the same user on another connection too.
    const Reply good =
        parseReply(start(m_a, m_a.config, clientLine(QStringLiteral("good.ovpn")), QStringLiteral("pw")));
    QVERIFY2(good.errorNumber == 0, qPrintable(good.lines.join(u'|')));
    QVERIFY2(!ProcessStatus(hanging.first()).isEmpty(),
             "the hanging start ended before the other was served");

    const Reply timedOut = parseReply(RepliesOf(asking).value(0));
    QCOMPARE(timedOut.errorNumber, ETIMEDOUT);
    QCOMPARE(timedOut.errorMessage, QStringLiteral("StartProcess"));
    QVERIFY2(timedOut.lines.value(2).contains(QLatin1String("within 5 s")),
             qPrintable(timedOut.lines.join(u'|')));
    QVERIFY2(clock.elapsed() >= ExecWaitMs * 95 / 100, qPrintable(QString::number(clock.elapsed())));
    // The answer comes once the child is gone; the other start's openvpn runs on.
    QVERIFY(ProcessStatus(hanging.first()).isEmpty());
    QCOMPARE(ProcessesOf(m_a.uid), QList<pid_t>{pid_t(good.pid)});
}

void TestLauncherService::shutdownEndsEvenAStuckOpenVpn()
{
    const Reply stuck = parseReply(
        AskLauncherAs(m_a, m_socket,
                      {encodeStartMessage(m_a.config, clientLine(QStringLiteral("good.ovpn")), QString())})
            .value(0));
    QCOMPARE(stuck.errorNumber, 0);
    // At its password prompt, where SIGTERM is ignored.
    QVERIFY2(WaitUntil([&] { return WaitsForInput(pid_t(stuck.pid)); }, 10000),
             "openvpn never reached its prompt");
    m_launcher.terminate();
    QVERIFY(m_launcher.waitForFinished(15000));
    QCOMPARE(m_launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_launcher.exitCode(), 0);
    QVERIFY(ProcessStatus(pid_t(stuck.pid)).isEmpty());
    QVERIFY(!launcherLog().contains(QLatin1String("could not be ended")));
    QVERIFY(launcherLog().contains(
        QStringLiteral("openvpn pid %1 did not end within 3 s: SIGKILL").arg(stuck.pid)));
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("run/velmora-ovpn-launcher@Test.pid"))));
}

QTEST_GUILESS_MAIN(TestLauncherService)
#include "tst_launcher_service.moc"
