// The launcher in the lab: an unprivileged caller's openvpn, started through the launcher in the
// lab's PC namespace, connects to the lab's VPN server with CAP_NET_ADMIN as its only right —
// TAP device, address from the server, management dialogue on a Unix socket in the caller's
// private directory — and ends through the launcher. Profiles as common generators write them,
// with the lab's key material in place of theirs, reach the lab's server the same way; those that
// would have openvpn run a program are refused with the file, the line and the directive.
#include "launcher_test_support.h"
#include "profile_corpus.h"

#include "launcher/launcher_protocol.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace LauncherProtocol;

namespace {

const QString Password = QStringLiteral("Qw7Er8Ty9Ui0");

QString labctl()
{
    return qEnvironmentVariable("VELMORA_SOURCE_DIR") + QStringLiteral("/lab/labctl");
}

// The management dialogue of a connect through openvpn's Unix socket, as the caller (the socket's
// directory is the caller's alone): password, hold release, the account's credentials, until the
// connected state, a fatal error or 40 s.
QByteArray connectThroughManagement(const TestUser &user)
{
    return RunAs(user, [&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(ManagementSocket(user));
        if (path.size() >= qsizetype(sizeof address.sun_path))
            return QByteArray("<socket path too long>");
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        int fd = -1;
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                ::close(fd);
                fd = -1;
                ::usleep(50000);
            }
        }
        if (fd < 0)
            return QByteArray("<management not reachable>");
        QByteArray transcript;
        const auto send = [fd](const QByteArray &line) {
            return ::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL) == line.size();
        };
        bool passwordSent = false;
        bool released = false;
        bool credentialsSent = false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 40000) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) > 0) {
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                transcript.append(buffer, n);
            }
            if (!passwordSent && transcript.contains("ENTER PASSWORD:"))
                passwordSent = send(Password.toLatin1() + '\n');
            if (passwordSent && !released && transcript.contains(">HOLD:"))
                released = send("log on all\nstate on\nhold release\n");
            if (released && !credentialsSent && transcript.contains(">PASSWORD:Need 'Auth'"))
                credentialsSent = send("username \"Auth\" \"tech@acme\"\npassword \"Auth\" \"Lab-Pass-1\"\n");
            if (transcript.contains(",CONNECTED,SUCCESS,") || transcript.contains(">FATAL:"))
                break;
        }
        ::close(fd);
        return transcript;
    });
}

// The lab's key material and server in place of a profile's placeholders: the lab's authority for
// the server's, a certificate and key the test made for the technician's (the lab's server asks
// for none), the lab server's name where the profile checks the server's name; the profile's
// remotes (those of <connection> blocks too) become the lab's server, which speaks TCP and TAP
// only, and the static keys of tls-auth and tls-crypt go, as the lab's server uses none. The lab
// authenticates the account: auth-user-pass with the hold and the password prompts over the
// management interface, as the client needs them. Every other line stays as written. files gets
// the content of each key file the profile names.
QByteArray LabProfile(const QByteArray &profile, const QMap<QByteArray, QByteArray> &material,
                      QMap<QByteArray, QByteArray> *files)
{
    QList<QByteArray> out;
    QByteArray skipUntil; // the end tag of an inline block replaced or left out
    for (const QByteArray &line : profile.split('\n')) {
        const QByteArray text = line.simplified();
        if (!skipUntil.isEmpty()) {
            if (text.startsWith(skipUntil))
                skipUntil.clear();
            continue;
        }
        const QList<QByteArray> words = text.split(' ');
        QByteArray name = words.value(0);
        if (name.startsWith("--"))
            name.remove(0, 2);
        const QByteArray tag = name.startsWith('<') && name.endsWith('>') ? name.mid(1, name.size() - 2) : QByteArray();
        if (material.contains(tag)) {
            out << name << material.value(tag).trimmed() << "</" + tag + ">";
            skipUntil = "</" + tag + ">";
        } else if (tag == "tls-auth" || tag == "tls-crypt" || tag == "tls-crypt-v2") {
            skipUntil = "</" + tag + ">";
        } else if (material.contains(name) && words.size() >= 2) {
            files->insert(words.at(1), material.value(name));
            out << line;
        } else if (name == "remote") {
            out << "remote vpn.velmora.lab 443 tcp-client";
        } else if (name == "proto") {
            out << "proto tcp-client";
        } else if (name == "dev" || name == "dev-type") {
            out << name + " tap";
        } else if (name == "verify-x509-name") {
            out << "verify-x509-name vpn.velmora.lab name";
        } else if (!QList<QByteArray>{"tls-auth", "tls-crypt", "tls-crypt-v2", "key-direction", "auth-user-pass",
                                      "management-hold", "management-query-passwords"}
                        .contains(name)) {
            out << line;
        }
    }
    out << "auth-user-pass"
        << "management-hold"
        << "management-query-passwords";
    return out.join('\n') + '\n';
}

QString addressesIn(const QString &namespaceName)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), {QStringLiteral("-n"), namespaceName, QStringLiteral("-o"),
                                    QStringLiteral("-4"), QStringLiteral("addr")});
    ip.waitForFinished(10000);
    return QString::fromLocal8Bit(ip.readAllStandardOutput());
}

} // namespace

class TestLauncherLab : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void unprivilegedCallerConnectsWithNetAdminOnly();
    void importedProfilesReachTheLabServer_data();
    void importedProfilesReachTheLabServer();

private:
    QTemporaryDir m_dir;
    QString m_prefix;
    bool m_labUp = false;
    QString m_pcNamespace;
    QString m_socket;
    QProcess m_launcher;
    TestUser m_user;
    QString m_logFile; // the client's extended log, in the user's own state folder
    QString m_group;
    QMap<QByteArray, QByteArray> m_material; // ca, cert, key: the lab's and the test's
};

void TestLauncherLab::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the lab and the launcher need root");
    if (!QFile::exists(QStringLiteral("/usr/sbin/openvpn")))
        QSKIP("/usr/sbin/openvpn is not installed");
    const QString probe = QStringLiteral("vltlp%1").arg(::getpid() % 100000);
    if (!RunProgram(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("add"), probe}))
        QSKIP("network namespaces cannot be created here");
    RunProgram(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("delete"), probe});
    QVERIFY(m_dir.isValid());
    QVERIFY(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755) == 0);
    if (!CreateTestUser(QStringLiteral("vltll%1").arg(::getpid() % 100000), m_dir.path(), &m_user))
        QSKIP("test users cannot be created here (useradd failed)");
    // The launcher starts openvpn only for members of its group.
    m_group = QStringLiteral("vltlm%1").arg(::getpid() % 100000);
    QVERIFY2(CreateTestGroup(m_group, {m_user}), "groupadd or usermod failed");

    m_prefix = QStringLiteral("f1l%1").arg(::getpid() % 10000);
    qputenv("VELMORA_LAB_PREFIX", m_prefix.toLatin1());
    // labctl sweep takes the lab down should this test be killed before its own down.
    qputenv("VELMORA_LAB_OWNER_PID", QByteArray::number(QCoreApplication::applicationPid()));
    m_labUp = true;
    QVERIFY2(RunProgram(labctl(), {QStringLiteral("up")}), "labctl up failed");
    QProcess env;
    env.start(labctl(), {QStringLiteral("env")});
    QVERIFY(env.waitForFinished(30000));
    QMap<QString, QString> lab;
    for (const QString &line : QString::fromLocal8Bit(env.readAllStandardOutput()).split(QLatin1Char('\n')))
        lab.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1));
    m_pcNamespace = lab.value(QStringLiteral("VELMORA_LAB_NS_PC"));
    QVERIFY(!m_pcNamespace.isEmpty());
    QFile config(lab.value(QStringLiteral("VELMORA_LAB_CLIENT_CONFIG")));
    QVERIFY(config.open(QIODevice::ReadOnly));
    QVERIFY(WriteOwnedFile(m_user.config + QStringLiteral("/lab.ovpn"), config.readAll(), m_user.uid,
                           m_user.gid, 0644));
    // The client's log file for the command lines below, its folder made by the client's own code.
    m_logFile = MakeClientLogFile(m_user);
    QVERIFY(!m_logFile.isEmpty());
    // The key material of the imported profiles: the lab's authority, and a technician's
    // certificate and key of the test's own (the lab's server does not ask for one).
    QFile labCa(lab.value(QStringLiteral("VELMORA_LAB_CA")));
    QVERIFY(labCa.open(QIODevice::ReadOnly));
    m_material.insert("ca", labCa.readAll());
    const QString certificate = m_dir.filePath(QStringLiteral("technician.crt"));
    const QString key = m_dir.filePath(QStringLiteral("technician.key"));
    QVERIFY(RunProgram(QStringLiteral("openssl"),
                       {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                        QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                        QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                        QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                        QStringLiteral("/CN=technician"), QStringLiteral("-keyout"), key,
                        QStringLiteral("-out"), certificate}));
    for (const auto &[name, path] : {std::pair{"cert", certificate}, std::pair{"key", key}}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        m_material.insert(name, file.readAll());
    }
    QVERIFY(WriteOwnedFile(m_dir.filePath(QStringLiteral("hklm.ini")),
                           "[\\SOFTWARE\\Brakstad\\Velmora]\ninstalled_mode=user\n", 0, 0, 0644));

    // A PC has a default route, and a full-tunnel profile keeps the way to its server through
    // that route's gateway; the lab's PC has none, so the portal's address (on the PC's link)
    // stands in for its router. Nothing leaves the lab through it.
    QVERIFY(RunProgram(QStringLiteral("ip"), {QStringLiteral("-n"), m_pcNamespace, QStringLiteral("route"),
                                              QStringLiteral("replace"), QStringLiteral("default"),
                                              QStringLiteral("via"), lab.value(QStringLiteral("VELMORA_LAB_SERVER"))}));
    // The launcher runs in the PC's namespace, so the openvpn it starts does too.
    m_socket = m_dir.filePath(QStringLiteral("run/launcher.sock"));
    const QString launcher =
        qEnvironmentVariable("VELMORA_BIN_DIR") + QStringLiteral("/velmora-ovpn-launcher");
    QStringList command{QStringLiteral("ip"),
                        QStringLiteral("netns"),
                        QStringLiteral("exec"),
                        m_pcNamespace,
                        launcher,
                        QStringLiteral("--foreground"),
                        QStringLiteral("--instance"),
                        QStringLiteral("LabTest"),
                        QStringLiteral("--socket"),
                        m_socket,
                        QStringLiteral("--group"),
                        m_group};
    // Without udev /dev/net/tun is root's alone (udev makes it 0666 on a desktop); then the
    // launcher runs in a mount namespace of its own with an open node in that place.
    struct stat tun {
    };
    if (::stat("/dev/net/tun", &tun) == 0 && (tun.st_mode & 0006) != 0006) {
        const QString node = m_dir.filePath(QStringLiteral("tun"));
        QVERIFY(QDir().mkpath(node));
        command =
            QStringList{
                QStringLiteral("unshare"), QStringLiteral("-m"), QStringLiteral("--propagation"),
                QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                // A tmpfs of its own: the temporary directory may be on a nodev mount.
                QStringLiteral("mount -t tmpfs -o mode=0755 none \"$0\" && mknod -m 666 \"$0/tun\" c 10 "
                               "200 && mount --bind \"$0/tun\" /dev/net/tun && exec \"$@\""),
                node} +
            command;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELMORA_HKLM"), m_dir.filePath(QStringLiteral("hklm.ini")));
    environment.insert(QStringLiteral("VELMORA_SERVICE_RUN_DIR"), m_dir.filePath(QStringLiteral("run")));
    m_launcher.setProcessEnvironment(environment);
    m_launcher.setProcessChannelMode(QProcess::ForwardedChannels);
    m_launcher.start(command.takeFirst(), command);
    QVERIFY(m_launcher.waitForStarted(5000));
    QVERIFY(WaitUntil([&] { return QFileInfo::exists(m_socket); }, 10000));
}

void TestLauncherLab::cleanupTestCase()
{
    if (m_launcher.state() != QProcess::NotRunning) {
        m_launcher.terminate();
        if (!m_launcher.waitForFinished(5000))
            m_launcher.kill();
    }
    RemoveTestUser(m_user);
    if (!m_group.isEmpty())
        RemoveTestGroup(m_group);
    if (m_labUp)
        QVERIFY(RunProgram(labctl(), {QStringLiteral("down")}));
}

void TestLauncherLab::unprivilegedCallerConnectsWithNetAdminOnly()
{
    const QString line =
        QStringLiteral("--config lab.ovpn --remote vpn.velmora.lab --rport 443 --proto tcp-client "
                       "--log-append \"%1\" --tls-cipher \"DEFAULT:@SECLEVEL=0\" "
                       "--management \"%2\" unix stdin")
            .arg(m_logFile, ManagementSocket(m_user));
    const Reply started =
        parseReply(AskLauncherAs(m_user, m_socket,
                                 {encodeStartMessage(m_user.config, line, Password + QLatin1Char('\n'))})
                       .value(0));
    QVERIFY2(started.errorNumber == 0, qPrintable(started.lines.join(QLatin1Char('|'))));
    const pid_t pid = pid_t(started.pid);

    const QByteArray transcript = connectThroughManagement(m_user);
    QVERIFY2(transcript.contains(",CONNECTED,SUCCESS,10.0.1."), transcript.right(1500).constData());
    const auto status = ProcessStatus(pid);
    QCOMPARE(status.value(QStringLiteral("Uid")).section(QLatin1Char('\t'), 0, 0),
             QString::number(m_user.uid));
    QCOMPARE(status.value(QStringLiteral("CapEff")), QStringLiteral("0000000000001000"));
    // The TAP device it made carries the address the server gave.
    const QRegularExpression tapAddress(QStringLiteral("^\\d+: (\\S+)\\s+inet 10\\.0\\.1\\.\\d+/24"),
                                        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = tapAddress.match(addressesIn(m_pcNamespace));
    QVERIFY2(match.hasMatch(), qPrintable(addressesIn(m_pcNamespace)));
    QProcess link;
    link.start(QStringLiteral("ip"), {QStringLiteral("-n"), m_pcNamespace, QStringLiteral("-d"),
                                      QStringLiteral("link"), QStringLiteral("show"), match.captured(1)});
    QVERIFY(link.waitForFinished(10000));
    QVERIFY(link.readAllStandardOutput().contains("tun type tap"));

    const Reply stopped = parseReply(AskLauncherAs(m_user, m_socket, {encodeStopMessage(pid)}).value(0));
    QCOMPARE(stopped.errorNumber, 0);
    QVERIFY(WaitUntil([&] { return ProcessesOf(m_user.uid).isEmpty(); }, 10000));
    QVERIFY(
        WaitUntil([&] { return !addressesIn(m_pcNamespace).contains(QLatin1String("inet 10.0.1.")); }, 5000));
}

void TestLauncherLab::importedProfilesReachTheLabServer_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("refusal");
    for (const CorpusProfile &profile : CorpusProfiles)
        QTest::newRow(profile.file) << QString::fromLatin1(profile.file) << QString::fromLatin1(profile.refusal);
}

void TestLauncherLab::importedProfilesReachTheLabServer()
{
    QFETCH(QString, file);
    QFETCH(QString, refusal);
    const QByteArray original = ReadCorpusProfile(file.toLatin1().constData());
    QVERIFY(!original.isEmpty());
    // As the client starts it: the remote, port and protocol of its settings, the management
    // socket in the caller's private directory.
    const QString line =
        QStringLiteral("--config %1 --remote vpn.velmora.lab --rport 443 --proto tcp-client --log-append "
                       "\"%3\" --tls-cipher \"DEFAULT:@SECLEVEL=0\" --management \"%2\" unix stdin")
            .arg(file, ManagementSocket(m_user), m_logFile);
    const auto startAs = [&] {
        return parseReply(AskLauncherAs(m_user, m_socket,
                                        {encodeStartMessage(m_user.config, line, Password + QLatin1Char('\n'))})
                              .value(0));
    };
    QFile::remove(m_logFile);
    if (!refusal.isEmpty()) {
        // Refused as the technician imported it, with the file, the line and the directive.
        QVERIFY(WriteOwnedFile(m_user.config + QLatin1Char('/') + file, original, m_user.uid, m_user.gid, 0600));
        const Reply refused = startAs();
        QCOMPARE(refused.errorNumber, 1); // EPERM
        QCOMPARE(refused.lines.value(1), QStringLiteral("CheckConfig (%1)").arg(file));
        QCOMPARE(refused.lines.value(2), refusal);
        QVERIFY(ProcessesOf(m_user.uid).isEmpty());
        return;
    }
    QMap<QByteArray, QByteArray> files;
    const QByteArray profile = LabProfile(original, m_material, &files);
    QVERIFY(WriteOwnedFile(m_user.config + QLatin1Char('/') + file, profile, m_user.uid, m_user.gid, 0600));
    for (auto named = files.cbegin(); named != files.cend(); ++named)
        QVERIFY(WriteOwnedFile(m_user.config + QLatin1Char('/') + QString::fromLatin1(named.key()), named.value(),
                               m_user.uid, m_user.gid, 0600));
    const Reply started = startAs();
    QVERIFY2(started.errorNumber == 0, qPrintable(started.lines.join(QLatin1Char('|'))));
    const pid_t pid = pid_t(started.pid);
    const QByteArray transcript = connectThroughManagement(m_user);
    const bool connected = transcript.contains(",CONNECTED,SUCCESS,10.0.1.");
    // Through the tunnel: the server's own address on the TAP segment answers.
    bool answered = false;
    for (int attempt = 0; connected && attempt < 3 && !answered; ++attempt)
        answered = RunProgram(QStringLiteral("ip"),
                              {QStringLiteral("netns"), QStringLiteral("exec"), m_pcNamespace,
                               QStringLiteral("ping"), QStringLiteral("-c"), QStringLiteral("1"),
                               QStringLiteral("-W"), QStringLiteral("2"), QStringLiteral("10.0.1.1")});
    const Reply stopped = parseReply(AskLauncherAs(m_user, m_socket, {encodeStopMessage(pid)}).value(0));
    QVERIFY(WaitUntil([&] { return ProcessesOf(m_user.uid).isEmpty(); }, 10000));
    QVERIFY(
        WaitUntil([&] { return !addressesIn(m_pcNamespace).contains(QLatin1String("inet 10.0.1.")); }, 5000));
    QFile log(m_logFile);
    const QByteArray logged = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    QVERIFY2(connected, (transcript.right(1500) + "\n" + logged.right(3000)).constData());
    QVERIFY2(answered, "10.0.1.1 did not answer through the tunnel");
    QCOMPARE(stopped.errorNumber, 0);
}

QTEST_GUILESS_MAIN(TestLauncherLab)
#include "tst_launcher_lab.moc"
