// The client's side of the launcher socket: the exact start message it sends, and the start codes
// for a launcher that stays silent or refuses, or when the management socket has no safe place. A scripted
// launcher records the message; the real launcher's answers are covered by the lab test.
#include "client/core/parameters.h"
#include "client/vpn/ovpn_command_line.h"
#include "client/vpn/ovpn_connector.h"
#include "launcher/launcher_protocol.h"

#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// Listens on a SOCK_SEQPACKET socket like the launcher, keeps the first message of each
// connection and answers it with `reply` (nothing when empty).
class ScriptedLauncher : public QObject
{
public:
    QByteArray reply;
    QList<QByteArray> messages;

    bool listen(const QString &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        qstrncpy(addr.sun_path, p.constData(), sizeof addr.sun_path);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(m_fd, 4) != 0)
            return false;
        m_accept = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_accept, &QSocketNotifier::activated, this, [this] {
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            m_clients.append(client);
            auto *n = new QSocketNotifier(client, QSocketNotifier::Read, this);
            connect(n, &QSocketNotifier::activated, this, [this, client, n] {
                const QByteArray m =
                    LauncherProtocol::receiveMessage(client, LauncherProtocol::MaxMessageBytes);
                n->setEnabled(false);
                if (m.isEmpty())
                    return;
                messages.append(m);
                if (!reply.isEmpty())
                    LauncherProtocol::sendMessage(client, reply);
            });
        });
        return true;
    }
    ~ScriptedLauncher() override
    {
        for (int c : std::as_const(m_clients))
            ::close(c);
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    int m_fd = -1;
    QSocketNotifier *m_accept = nullptr;
    QList<int> m_clients;
};

// A launcher on a thread of its own, for a client that blocks while it waits for the stop reply:
// each connection's first message is kept and answered with a success for `pid`.
class ThreadedLauncher
{
public:
    explicit ThreadedLauncher(qint64 pid)
        : m_pid(pid)
    {
    }
    bool listen(const QString &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        qstrncpy(addr.sun_path, QFile::encodeName(path).constData(), sizeof addr.sun_path);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(m_fd, 4) != 0)
            return false;
        m_thread = std::thread([this] {
            // Bounded: two connections (start, stop) or 20 s.
            for (int served = 0; served < 2 && !m_stop; ++served) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 20000) <= 0)
                    return;
                const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    return;
                const QByteArray m =
                    LauncherProtocol::receiveMessage(client, LauncherProtocol::MaxMessageBytes);
                {
                    std::lock_guard lock(m_mutex);
                    m_messages.append(m);
                }
                LauncherProtocol::sendMessage(client,
                                              LauncherProtocol::encodeSuccessReply(m_pid, "Process ID"));
                m_clients.append(client);
            }
        });
        return true;
    }
    QList<QByteArray> messages()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    ~ThreadedLauncher()
    {
        m_stop = true;
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        for (int c : std::as_const(m_clients))
            ::close(c);
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    qint64 m_pid;
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    QList<QByteArray> m_messages;
    QList<int> m_clients;
};

class TestOvpnStart : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void silentLauncherEndsWithMinus3AfterTheMessage();
    void refusalEndsWithMinus5AndItsMessage_data();
    void refusalEndsWithMinus5AndItsMessage();
    void extendedLoggingMakesTheFolderItNames();
    void noLauncherEndsWithMinus1();
    void unsafeRuntimeDirectoryStartsNothing();
    void processThatNeverHoldsEndsWithMinus4AndIsStopped();

private:
    QTemporaryDir m_dir;
};

void TestOvpnStart::init()
{
    QVERIFY(m_dir.isValid());
    qputenv("VELMORA_LAUNCHER_SOCKET", m_dir.filePath(QStringLiteral("launcher.sock")).toUtf8());
    QFile::remove(m_dir.filePath(QStringLiteral("launcher.sock")));
    // The user's runtime directory; the client makes its own private directory below it.
    QDir().mkpath(m_dir.filePath(QStringLiteral("xdg")));
    qputenv("XDG_RUNTIME_DIR", m_dir.filePath(QStringLiteral("xdg")).toUtf8());
    // The user's own state folder: named, not made (the client makes what it needs there).
    qputenv("XDG_STATE_HOME", m_dir.filePath(QStringLiteral("state")).toUtf8());
    GlobalSettings = tGlobal();
    GlobalSettings.ApplicationName = QStringLiteral("Test");
    GlobalSettings.ApplicationDataPath = m_dir.path();
    GlobalSettings.serverfile = QStringLiteral("lab.ovpn");
    GlobalSettings.vpnServerDNSIP = QStringLiteral("198.18.0.1");
    GlobalSettings.port = 1;
}

void TestOvpnStart::silentLauncherEndsWithMinus3AfterTheMessage()
{
    ScriptedLauncher launcher;
    QVERIFY(launcher.listen(m_dir.filePath(QStringLiteral("launcher.sock"))));
    TForm_ovpn_connector c;
    QCOMPARE(c.StartOVPNService(), -3);
    QCOMPARE(launcher.messages.size(), 1);
    const auto m = LauncherProtocol::decodeStartMessage(launcher.messages.first());
    QVERIFY(m.has_value());
    QCOMPARE(m->workingDirectory, m_dir.path() + QStringLiteral("/ovpn/config"));
    const QString runtime = m_dir.filePath(QStringLiteral("xdg/velmora"));
    QVERIFY(m->commandLine.endsWith(QStringLiteral(" --management \"") + runtime +
                                    QStringLiteral("/ovpn-management.sock\" unix stdin")));
    QCOMPARE(m->commandLine,
             BuildOvpnCommandLine(GlobalSettings, runtime + QStringLiteral("/ovpn-management.sock")));
    QVERIFY(m->commandLine.contains(QLatin1String(" --rport 80 --proto tcp-client")));
    QCOMPARE(QFileInfo(runtime).permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                   QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    // A fresh management password of 12 letters and digits, then LF.
    QVERIFY2(QRegularExpression(QStringLiteral("^[A-Za-z0-9]{12}\\n$")).match(m->stdinText).hasMatch(),
             qPrintable(m->stdinText));
    QCOMPARE(c.ovpnPipeHandle, 0);
    QCOMPARE(TForm_ovpn_connector::StartOVPNServiceMessage(-3, QStringLiteral("Test"), QString()),
             QStringLiteral(
                 "Failed to read the Status from OpenVPN for Test.\r\nPlease restart the service OpenVPN "
                 "Interactive Service (Test) or reboot your computer!"));
}

void TestOvpnStart::refusalEndsWithMinus5AndItsMessage_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("errorNumber");
    QTest::addColumn<QString>("errorMessage");
    // A refused profile: the step names the file, the reason the line and the directive.
    QTest::newRow("refused profile")
        << LauncherProtocol::encodeErrorReply(1, QStringLiteral("CheckConfig (company.ovpn)"),
                                              QStringLiteral("line 7: directive up is not allowed"))
        << "1"
        << "CheckConfig (company.ovpn): line 7: directive up is not allowed";
    QTest::newRow("system error") << LauncherProtocol::encodeErrorReply(13, QStringLiteral("CheckConfig"),
                                                                        QStringLiteral("Permission denied"))
                                  << "13" // sent as "0x0000000d"
                                  << "CheckConfig: Permission denied";
    QTest::newRow("no third line") << QByteArray("0\0x\0\n\0S\0t\0e\0p\0", 14) << "-1"
                                   << "Step";
}

void TestOvpnStart::refusalEndsWithMinus5AndItsMessage()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, errorNumber);
    QFETCH(QString, errorMessage);
    ScriptedLauncher launcher;
    launcher.reply = reply;
    QVERIFY(launcher.listen(m_dir.filePath(QStringLiteral("launcher.sock"))));
    TForm_ovpn_connector c;
    QStringList memo;
    connect(&c, &TForm_ovpn_connector::diagnosticLine, this, [&memo](const QString &t) { memo.append(t); });
    QCOMPARE(c.StartOVPNService(), -5);
    QCOMPARE(c.ovpnERRNumstr, errorNumber);
    QCOMPARE(c.ovpnERRMsgstr, errorMessage);
    QVERIFY(c.ovpnPIDstr.isEmpty());
    QVERIFY(memo.contains(QStringLiteral("ReadOvpnPipe: errMsg = ") + errorMessage));
    QCOMPARE(TForm_ovpn_connector::StartOVPNServiceMessage(-5, QStringLiteral("Test"), c.ovpnERRMsgstr),
             QStringLiteral("Failed to retrieve the PID from OpenVPN for Test.\r\nOpenVPN Error Message: ") +
                 errorMessage);
}

void TestOvpnStart::extendedLoggingMakesTheFolderItNames()
{
    // A home with its configuration folder and nothing else: the command line names the log file
    // absolute, in the user's own state folder (never the data folder, which an installation for
    // all users shares), and the client makes that folder, private to the user, before it asks.
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("ovpn/config"))));
    GlobalSettings.extended_logging = true;
    const QString folder = m_dir.filePath(QStringLiteral("state/velmora/ovpn/log"));
    const QString file = folder + QStringLiteral("/openvpn.log");
    ScriptedLauncher launcher;
    QVERIFY(launcher.listen(m_dir.filePath(QStringLiteral("launcher.sock"))));
    TForm_ovpn_connector c;
    QCOMPARE(c.StartOVPNService(), -3); // the scripted launcher stays silent
    QCOMPARE(launcher.messages.size(), 1);
    const auto m = LauncherProtocol::decodeStartMessage(launcher.messages.first());
    QVERIFY(m.has_value());
    QVERIFY2(m->commandLine.contains(QStringLiteral(" --log-append \"") + file + QStringLiteral("\" ")),
             qPrintable(m->commandLine));
    QCOMPARE(m->commandLine,
             BuildOvpnCommandLine(GlobalSettings,
                                  m_dir.filePath(QStringLiteral("xdg/velmora/ovpn-management.sock")), file));
    for (const QString &made : {m_dir.filePath(QStringLiteral("state/velmora")), folder}) {
        QVERIFY(QFileInfo(made).isDir());
        QCOMPARE(QFileInfo(made).permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                    QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    }
    QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("ovpn/log"))));
    QString logFile;
    QCOMPARE(PrepareOvpnLogDirectory(GlobalSettings, &logFile), QString());
    QCOMPARE(logFile, file);

    // A folder that others may enter is closed to them again.
    QVERIFY(QFile::setPermissions(folder, QFile::Permissions(0x7750)));
    QCOMPARE(PrepareOvpnLogDirectory(GlobalSettings, &logFile), QString());
    QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ExeGroup), QFile::Permissions());

    // A link in its place (to a folder others may share) stops the start with a reason, and the
    // launcher is not asked.
    QVERIFY(QDir(folder).removeRecursively());
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("shared"))));
    QVERIFY(QFile::link(m_dir.filePath(QStringLiteral("shared")), folder));
    ScriptedLauncher second;
    QFile::remove(m_dir.filePath(QStringLiteral("launcher.sock")));
    QVERIFY(second.listen(m_dir.filePath(QStringLiteral("launcher.sock"))));
    TForm_ovpn_connector d;
    QCOMPARE(d.StartOVPNService(), -5);
    QCoreApplication::processEvents();
    QVERIFY(second.messages.isEmpty());
    QVERIFY2(d.ovpnERRMsgstr.startsWith(
                 QStringLiteral("OpenVPN was not started: there is no private folder for OpenVPN's log")),
             qPrintable(d.ovpnERRMsgstr));
    QVERIFY(QDir(m_dir.filePath(QStringLiteral("shared"))).isEmpty());
    QFile::remove(folder);

    // A state folder whose path the launcher's command line cannot carry.
    qputenv("XDG_STATE_HOME", m_dir.filePath(QStringLiteral("sta\"te")).toUtf8());
    logFile = QStringLiteral("stale");
    QVERIFY(PrepareOvpnLogDirectory(GlobalSettings, &logFile).contains(QLatin1String("cannot carry")));
    QVERIFY(logFile.isEmpty());
    qputenv("XDG_STATE_HOME", m_dir.filePath(QStringLiteral("state")).toUtf8());

    // Without extended logging nothing is made and no --log-append written.
    GlobalSettings.extended_logging = false;
    QCOMPARE(PrepareOvpnLogDirectory(GlobalSettings, &logFile), QString());
    QVERIFY(logFile.isEmpty());
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY(!BuildOvpnCommandLine(GlobalSettings, QStringLiteral("/run/m.sock"), file)
                 .contains(QLatin1String("--log-append")));
}

void TestOvpnStart::noLauncherEndsWithMinus1()
{
    TForm_ovpn_connector c;
    QCOMPARE(c.ConnectOVPN(QStringLiteral("u"), QStringLiteral("p"), QString(), QString()), -1);
    QCOMPARE(c.ovpnPipeHandle, 0);
}

void TestOvpnStart::unsafeRuntimeDirectoryStartsNothing()
{
    // Another user could enter the directory: OpenVPN is not started, the launcher not asked.
    const QString runtime = m_dir.filePath(QStringLiteral("xdg/velmora"));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::Permissions(0x7755)));
    ScriptedLauncher launcher;
    QVERIFY(launcher.listen(m_dir.filePath(QStringLiteral("launcher.sock"))));
    TForm_ovpn_connector c;
    QStringList memo;
    connect(&c, &TForm_ovpn_connector::diagnosticLine, this, [&memo](const QString &t) { memo.append(t); });
    QCOMPARE(c.StartOVPNService(), -5);
    QCoreApplication::processEvents();
    QVERIFY(launcher.messages.isEmpty());
    QCOMPARE(c.ovpnPipeHandle, 0);
    const QString expected = QStringLiteral("OpenVPN was not started: ") + runtime +
                             QStringLiteral(" is open to other users (mode 0755, must be 0700)");
    QCOMPARE(c.ovpnERRMsgstr, expected);
    QVERIFY(memo.contains(QStringLiteral("Start OpenVPN Command: ") + expected));
    QCOMPARE(TForm_ovpn_connector::StartOVPNServiceMessage(-5, QStringLiteral("Test"), c.ovpnERRMsgstr),
             QStringLiteral("Failed to retrieve the PID from OpenVPN for Test.\r\nOpenVPN Error Message: ") +
                 expected);
    QVERIFY(QFile::setPermissions(runtime, QFile::Permissions(0x7700)));
}

void TestOvpnStart::processThatNeverHoldsEndsWithMinus4AndIsStopped()
{
    // The launcher names a process, but no OpenVPN ever opens its management socket: after the
    // start step's 5 s the client gives up with -4 and has the launcher stop that process.
    ThreadedLauncher launcher(4242);
    QVERIFY(launcher.listen(m_dir.filePath(QStringLiteral("launcher.sock"))));
    TForm_ovpn_connector c;
    c.TimerTimeoutConMgmCon.setInterval(500); // the socket wait is not what this test is about
    QCOMPARE(c.StartOVPNService(), -4);
    const QList<QByteArray> messages = launcher.messages();
    QCOMPARE(messages.size(), 2);
    QVERIFY(LauncherProtocol::decodeStartMessage(messages.at(0)).has_value());
    const auto stop = LauncherProtocol::decodeStartMessage(messages.at(1));
    QVERIFY(stop.has_value());
    QCOMPARE(LauncherProtocol::stopMessagePid(*stop), std::optional<qint64>(4242));
    QVERIFY(c.ovpnPIDstr.isEmpty());
    QCOMPARE(c.ovpnPipeHandle, 0);
    QCOMPARE(int(c.ovpn_status.state), int(top_NIL));
    QCOMPARE(TForm_ovpn_connector::StartOVPNServiceMessage(-4, QStringLiteral("Test"), QString()),
             QStringLiteral("Failed to connect to the Management Console from OpenVPN for Test.\r\nPlease "
                            "restart the service OpenVPN "
                            "Interactive Service (Test) or reboot your computer!"));
}

QTEST_GUILESS_MAIN(TestOvpnStart)
#include "tst_ovpn_start.moc"
