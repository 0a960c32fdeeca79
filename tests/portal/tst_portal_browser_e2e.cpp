// The real client with the real engine, offscreen, in a network namespace of its own: a
// generation-"2" server entry loads a portal start page over HTTPS, the login form is filled
// and submitted exactly once, a portal that is down gives the local error page, and a second
// client refuses to start. The portal is a small HTTPS server of this test on 127.0.0.1.
#include "client/core/parameters.h"
#include "common/ini_file.h"
#include "common/text_helpers.h"
#include "https_portal.h"
#include "platform/registry/registry.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <sched.h>
#include <unistd.h>

namespace {

const QString User = QStringLiteral("tech@lab");
// A password that breaks a script which puts it in raw.
const QString Password = QStringLiteral("pa'ss\"w\\<rd");

} // namespace

class TestPortalBrowserE2E : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void startPageOverHttpsIsFilledAndSubmittedOnce();
    void portalDownGivesTheErrorPage();
    void sessionEndClosesTheClientAndDebugPortAnswers();

private:
    QString clientProgram() const
    {
        return qEnvironmentVariable("VELMORA_BIN_DIR") + QStringLiteral("/velmora");
    }
    void writeSettings(bool autoConnect);
    QProcess *startClient(const QStringList &arguments = {});
    QString clientLog() const;

    QTemporaryDir m_certs;
    QSslConfiguration m_tls;
    QByteArray m_spkiHash;
    std::unique_ptr<QTemporaryDir> m_home;
    QList<QProcess *> m_clients;
};

void TestPortalBrowserE2E::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("needs root for a network namespace of its own");
    // Everything this test sends stays in this namespace: the client, its engine and the portal.
    QVERIFY(::unshare(CLONE_NEWNET) == 0);
    QVERIFY(RunTool(QStringLiteral("ip"), {"link", "set", "lo", "up"}));
    QVERIFY(QFile::exists(clientProgram()));

    // Until the client pins certificates itself, the engine is told to accept this authority's key.
    QVERIFY(MakePortalCertificates(m_certs.path(), m_tls, m_spkiHash));
}

void TestPortalBrowserE2E::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    const QString h = m_home->path();
    QDir().mkpath(h + "/data/Brakstad/Velmora");
    QDir().mkpath(h + "/run");
    qputenv("VELMORA_HKLM", (h + "/hklm.ini").toLocal8Bit());
    qputenv("VELMORA_HKCU", (h + "/hkcu.ini").toLocal8Bit());
    Registry hklm(RegistryHive::LocalMachine);
    QVERIFY(hklm.writeString("SOFTWARE\\Brakstad\\Velmora", "installed_mode", "user"));
    // The two services count as running: their pid files name this live test process.
    QFile stat(QStringLiteral("/proc/self/stat"));
    QVERIFY(stat.open(QIODevice::ReadOnly));
    const QByteArray statText = stat.readAll();
    const QList<QByteArray> fields = statText.mid(statText.lastIndexOf(')') + 2).split(' ');
    const QByteArray pidFile =
        QByteArray::number(QCoreApplication::applicationPid()) + '\n' + fields.value(19) + '\n';
    for (const QString name : {"orvaneserv", "velmora-ovpn-launcher@Orvane"}) {
        QFile f(h + "/run/" + name + ".pid");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pidFile);
    }
}

void TestPortalBrowserE2E::cleanup()
{
    for (QProcess *p : m_clients) {
        p->kill();
        p->waitForFinished(5000);
        delete p;
    }
    m_clients.clear();
}

void TestPortalBrowserE2E::writeSettings(bool autoConnect)
{
    tGlobal g;
    tServerList servers;
    const QString file = m_home->path() + "/data/Brakstad/Velmora/velmora.INI";
    ReadParameters(file, g, servers, {}, BuiltInScrambleKey);
    g.extended_logging = true;
    g.connect_after_programstart = autoConnect;
    g.dont_portcheck = true;
    g.port = 0;
    g.lastSelectedServer = QStringLiteral("lab");
    servers = tServerList();
    servers[0].name = QStringLiteral("lab");
    servers[0].servername = QStringLiteral("127.0.0.1");
    servers[0].version = QStringLiteral("2");
    servers[0].username = User;
    servers[0].password = Password;
    servers[0].webport = QStringLiteral("10443");
    servers[0].tls_cipher = DefaultTlsCipher;
    // The client reads with the key of the application.inc beside it, as this test writes.
    IniFile inc(qEnvironmentVariable("VELMORA_BIN_DIR") + "/application.inc");
    const QString key = inc.readString("SYSTEM", "ScrambleKey", QString());
    QVERIFY(WriteParameters(file, g, servers, key.isEmpty() ? BuiltInScrambleKey : key));
}

QProcess *TestPortalBrowserE2E::startClient(const QStringList &arguments)
{
    const QString h = m_home->path();
    auto *p = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", h);
    env.insert("XDG_DATA_HOME", h + "/data");
    env.insert("XDG_CONFIG_HOME", h + "/config");
    env.insert("XDG_CACHE_HOME", h + "/cache");
    env.insert("XDG_RUNTIME_DIR", h + "/run");
    env.insert("VELMORA_SERVICE_BACKEND", "pidfile");
    env.insert("VELMORA_SERVICE_RUN_DIR", h + "/run");
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS",
               "--ignore-certificate-errors-spki-list=" + QString::fromLatin1(m_spkiHash));
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->start(clientProgram(), arguments);
    m_clients << p;
    return p;
}

QString TestPortalBrowserE2E::clientLog() const
{
    QFile f(m_home->path() + "/data/Brakstad/Velmora/velmora.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void TestPortalBrowserE2E::startPageOverHttpsIsFilledAndSubmittedOnce()
{
    HttpsPortal portal;
    QVERIFY(portal.listen(m_tls));
    writeSettings(true);
    QProcess *client = startClient();
    QVERIFY(client->waitForStarted(5000));
    QTRY_VERIFY2_WITH_TIMEOUT(portal.posts() >= 1, qPrintable(clientLog() + client->readAll()), 40000);

    // A second client refuses to start while this one runs.
    QProcess *second = startClient();
    QVERIFY(second->waitForFinished(20000));
    QCOMPARE(second->exitCode(), 1);
    QVERIFY(
        second->readAll().contains("Velmora is currently running. Check your Taskbar for the Velmora icon"));

    // The submit happens once, even though the answer to it is another load of index.php.
    QTest::qWait(3000);
    QCOMPARE(portal.posts(), 1);
    const Request get = portal.requests.first();
    QCOMPARE(get.method, QByteArray("GET"));
    QCOMPARE(get.path, QByteArray("/portal/index.php"));
    QCOMPARE(get.userAgent, QByteArray("Velmora/3.9.5"));
    const Request post = *std::find_if(portal.requests.begin(), portal.requests.end(),
                                       [](const Request &r) { return r.method == "POST"; });
    const QByteArray expectedBody = "task=login&username=" + QUrl::toPercentEncoding(User) +
                                    "&passwd=" + QUrl::toPercentEncoding(Password) +
                                    "&w2gDevice=0&option=com_user&env_version=3.9.5&env_name=velmora";
    QCOMPARE(post.body, expectedBody);

    const QString log = clientLog();
    QVERIFY2(log.contains(": BROWSER: [LoadStartPage], host = https://127.0.0.1:1194/portal/index.php\r\n"),
             qPrintable(log));
    QVERIFY(log.contains(
        ": BROWSER: [LoadEnd], Status = 200, URL = https://127.0.0.1:1194/portal/index.php\r\n"));
    QVERIFY(!log.contains(Password.left(3) + "ss")); // the password never reaches the log
}

void TestPortalBrowserE2E::portalDownGivesTheErrorPage()
{
    writeSettings(false);
    QProcess *client = startClient();
    QVERIFY(client->waitForStarted(5000));
    QTRY_VERIFY2_WITH_TIMEOUT(
        clientLog().contains(QRegularExpression(
            "BROWSER: \\[LoadEnd\\], Status = 200, URL = file://.*/localsites/error_v2.html")),
        qPrintable(clientLog() + client->readAll()), 40000);
    const QString log = clientLog();
    QVERIFY(log.contains(QRegularExpression("BROWSER: \\[LoadError\\], Error = [^\\r\\n]*, #-102, URL = "
                                            "https://127.0.0.1:1194/portal/index.php")));
    QVERIFY(log.contains("BROWSER: [LoadV2Errorpage], \\localsites\\error_v2.html"));
}

void TestPortalBrowserE2E::sessionEndClosesTheClientAndDebugPortAnswers()
{
    HttpsPortal portal;
    QVERIFY(portal.listen(m_tls));
    writeSettings(false);
    QProcess *client = startClient({QStringLiteral("d:9333")});
    QVERIFY(client->waitForStarted(5000));
    const QString loadEnd = "BROWSER: [LoadEnd], Status = 200, URL = https://127.0.0.1:1194/portal/index.php";
    QTRY_VERIFY2_WITH_TIMEOUT(clientLog().contains(loadEnd), qPrintable(clientLog() + client->readAll()),
                              40000);

    // The engine's debugging port from the "d:" argument answers on loopback.
    QTcpSocket debug;
    debug.connectToHost(QHostAddress::LocalHost, 9333);
    QVERIFY(debug.waitForConnected(5000));
    debug.write("GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (debug.waitForReadyRead(5000))
        answer += debug.readAll();
    QVERIFY2(answer.startsWith("HTTP/1.1 200") && answer.contains("webSocketDebuggerUrl"),
             answer.constData());

    // The end of the session closes the window through the close sequence: the log is closed
    // and the program ends by itself.
    client->terminate();
    QVERIFY(client->waitForFinished(15000));
    QCOMPARE(client->exitStatus(), QProcess::NormalExit);
    QCOMPARE(client->exitCode(), 0);
    const QStringList lines = clientLog().split("\r\n", Qt::SkipEmptyParts);
    QVERIFY2(lines.last().endsWith(QString::fromUtf8(": Beendet")), qPrintable(lines.last()));
}

QTEST_GUILESS_MAIN(TestPortalBrowserE2E)
#include "tst_portal_browser_e2e.moc"
