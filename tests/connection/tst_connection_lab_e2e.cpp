// The real client connects in the lab: a private lab instance, orvaneserv and the OpenVPN
// launcher in its "pc" namespace, the client offscreen beside them with a generation-"1" entry
// and the command line's automatic connect. The controller's tick runs the port test, the
// OpenVPN dialogue through the launcher, the announcement to the portal through the tunnel and
// the login in the tunnel up to the device list; a wrong password ends with its message and no
// tunnel.
#include "../portal/client_home.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QSslCertificate>
#include <QSslKey>
#include <QtTest>

#include <csignal>
#include <unistd.h>

class TestConnectionLabE2E : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void version1ConnectReachesTheDeviceList();
    void wrongPasswordEndsWithoutTunnel();

private:
    static QString labctl() { return LabCtl(); }
    static bool lab(const QStringList &arguments, QByteArray *output = nullptr) { return RunLabCtl(arguments, output); }
    QString run() const { return QStringLiteral("/run/velmora-lab/") + m_prefix; }
    QStringList inPc() const { return {"ip", "netns", "exec", m_prefix + "-pc"}; }
    QByteArray pcCommand(const QStringList &command)
    {
        QProcess p;
        p.start(QStringLiteral("ip"), QStringList{"-n", m_prefix + "-pc"} + command);
        p.waitForFinished(10000);
        return p.readAllStandardOutput();
    }
    // Settings with one generation-"1" entry, the OpenVPN configuration in the client's config
    // directory, and the two services started for this home.
    bool prepare(ClientHome &home, const QString &password);
    QProcess *startClient(ClientHome &home, const QString &password);
    // Ends the client and the OpenVPN its connect started, so that the next case finds the
    // management port free.
    void endClient(QProcess *client);

    QString m_prefix;
    QByteArray m_spki;
    bool m_up = false;
    std::vector<std::unique_ptr<QProcess>> m_services;
    std::unique_ptr<ClientHome> m_home;
};

void TestConnectionLabE2E::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the lab needs root");
    QVERIFY(QFile::exists(ClientHome::program()));
    m_prefix = QStringLiteral("tc%1").arg(QCoreApplication::applicationPid() % 1000000);
    qputenv("VELMORA_LAB_PREFIX", m_prefix.toLatin1());
    QByteArray output;
    m_up = lab({"up"}, &output);
    QVERIFY2(m_up, output.constData());
    const QList<QSslCertificate> portal =
        QSslCertificate::fromPath(run() + QStringLiteral("/pki/portal-self.crt"));
    QCOMPARE(portal.size(), 1);
    m_spki =
        QCryptographicHash::hash(portal.first().publicKey().toDer(), QCryptographicHash::Sha256).toBase64();
    m_home = std::make_unique<ClientHome>();
    QVERIFY(m_home->ok());
    QVERIFY(prepare(*m_home, QString()));
}

void TestConnectionLabE2E::cleanupTestCase()
{
    for (const auto &p : m_services) {
        p->terminate();
        if (!p->waitForFinished(5000))
            p->kill();
    }
    m_home.reset();
    if (m_up)
        QVERIFY(lab({"down"}));
}

static bool writeEntry(ClientHome &home, const QString &password)
{
    tGlobal g;
    tServerList servers;
    const QString file = home.path() + "/data/Brakstad/Velmora/velmora.INI";
    ReadParameters(file, g, servers, {}, BuiltInScrambleKey);
    g.extended_logging = true;
    g.lastSelectedServer = QStringLiteral("lab");
    servers = tServerList();
    servers[0].name = QStringLiteral("lab");
    servers[0].servername = QStringLiteral("portal.velmora.lab");
    servers[0].version = QStringLiteral("1");
    servers[0].username = QStringLiteral("tech@acme");
    servers[0].password = password;
    servers[0].serverfile = QStringLiteral("velmora-lab.ovpn");
    servers[0].webport = QStringLiteral("10443");
    servers[0].tls_cipher = DefaultTlsCipher;
    IniFile inc(qEnvironmentVariable("VELMORA_BIN_DIR") + "/application.inc");
    const QString key = inc.readString("SYSTEM", "ScrambleKey", QString());
    return WriteParameters(file, g, servers, key.isEmpty() ? BuiltInScrambleKey : key);
}

bool TestConnectionLabE2E::prepare(ClientHome &home, const QString &password)
{
    const QString h = home.path();
    const QString data = h + "/data/Brakstad/Velmora";
    QDir().mkpath(data + "/ovpn/config");
    QDir().mkpath(data + "/ovpn/log");
    QDir().mkpath(h + "/logs");
    if (!QFile::copy(run() + "/client/velmora-lab.ovpn", data + "/ovpn/config/velmora-lab.ovpn"))
        return false;
    QFile::setPermissions(data + "/ovpn/config/velmora-lab.ovpn", QFile::ReadOwner | QFile::WriteOwner);
    if (!writeEntry(home, password))
        return false;

    // The services of this home; the launcher serves the client's data directory of this home.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELMORA_LAUNCHER_DATA_HOME", h + "/data");
    env.insert("VELMORA_LAUNCHER_SOCKET", h + "/run/launcher.sock");
    env.insert("VELMORA_SERVICE_BACKEND", "pidfile");
    env.insert("VELMORA_SERVICE_RUN_DIR", h + "/run-services");
    env.insert("VELMORA_HKLM", h + "/hklm.ini");
    env.insert("VELMORA_HKCU", h + "/hkcu.ini");
    const QString bin = qEnvironmentVariable("VELMORA_BIN_DIR");
    for (const QStringList &program :
         {QStringList{bin + "/orvaneserv", "--foreground", "--log-dir", h + "/logs"},
          QStringList{bin + "/velmora-ovpn-launcher", "--instance", "Orvane", "--foreground"}}) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedChannels);
        p->start(inPc().first(), inPc().mid(1) + program);
        if (!p->waitForStarted(5000))
            return false;
        m_services.push_back(std::move(p));
    }
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(h + "/run/launcher.sock") && t.elapsed() < 10000)
        QTest::qWait(50);
    return QFile::exists(h + "/run/launcher.sock");
}

QProcess *TestConnectionLabE2E::startClient(ClientHome &home, const QString &password)
{
    qputenv("VELMORA_LAUNCHER_SOCKET", (home.path() + "/run/launcher.sock").toLocal8Bit());
    return home.start(m_spki, {"u:tech@acme", "p:" + password, "l:lab", "c"}, inPc());
}

void TestConnectionLabE2E::endClient(QProcess *client)
{
    client->kill();
    client->waitForFinished(5000);
    // The OpenVPN the launcher started for this client lives in the lab's pc namespace.
    QProcess pids;
    pids.start(QStringLiteral("ip"), {"netns", "pids", m_prefix + "-pc"});
    pids.waitForFinished(5000);
    for (const QByteArray &pid : pids.readAllStandardOutput().split('\n')) {
        QFile comm("/proc/" + QString::fromLatin1(pid.trimmed()) + "/comm");
        if (!pid.trimmed().isEmpty() && comm.open(QIODevice::ReadOnly) &&
            comm.readAll().trimmed() == "openvpn")
            ::kill(pid.trimmed().toInt(), SIGTERM);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!pcCommand({"-4", "-br", "addr"}).contains(" 10.0.1."), 10000);
}

void TestConnectionLabE2E::version1ConnectReachesTheDeviceList()
{
    ClientHome &home = *m_home;
    QVERIFY(writeEntry(home, QStringLiteral("Lab-Pass-1")));
    QProcess *client = startClient(home, QStringLiteral("Lab-Pass-1"));
    QVERIFY(client->waitForStarted(5000));
    QTRY_VERIFY2_WITH_TIMEOUT(home.log().contains("CONNECT: [Login2]"),
                              qPrintable(home.log() + client->readAll()), 60000);
    const QString log = home.log();
    QVERIFY(log.contains("CONNECT: [Start], Account = tech@acme"));
    QVERIFY(log.contains("CONNECT: [CheckPorts], Port success = "));
    QVERIFY(log.contains("CONNECT: [ConnectedVPN], Connection established"));
    QVERIFY2(log.contains("CONNECT: [SetInfoPortal], Result = 1"), qPrintable(log));
    QVERIFY2(log.contains(
                 "CONNECT: [Login2], Result = 0, Url = http://10.0.1.1/portal/index.php?option=com_kelvorn"
                 "&view=devices"),
             qPrintable(log));
    // The tunnel's TAP device holds an address of the lab's pool.
    QVERIFY(pcCommand({"-4", "-br", "addr"}).contains(" 10.0.1."));
    QFile requests(run() + "/logs/portal-requests.log");
    QVERIFY(requests.open(QIODevice::ReadOnly));
    QVERIFY(requests.readAll().contains("setinfo.php"));
    endClient(client);
}

void TestConnectionLabE2E::wrongPasswordEndsWithoutTunnel()
{
    ClientHome &home = *m_home;
    QFile::remove(home.path() + "/data/Brakstad/Velmora/velmora.log");
    QVERIFY(writeEntry(home, QStringLiteral("wrong")));
    QProcess *client = startClient(home, QStringLiteral("wrong"));
    QVERIFY(client->waitForStarted(5000));
    QByteArray output;
    QTRY_VERIFY2_WITH_TIMEOUT((output += client->readAll()).contains("The Authentification failed."),
                              qPrintable(home.log() + output), 60000);
    const QString log = home.log();
    QVERIFY(log.contains("CONNECT: [StartVPN], Before Connect"));
    QVERIFY(!log.contains("CONNECT: [ConnectedVPN]"));
    QVERIFY(!log.contains("[SetInfoPortal]"));
    QTRY_VERIFY_WITH_TIMEOUT(!pcCommand({"-4", "-br", "addr"}).contains(" 10.0.1."), 10000);
    endClient(client);
}

QTEST_GUILESS_MAIN(TestConnectionLabE2E)
#include "tst_connection_lab_e2e.moc"
