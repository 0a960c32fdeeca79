// The real client with the real engine, offscreen, in a network namespace of its own: a
// generation-"2" server entry loads a portal start page over HTTPS, the login form is filled
// and submitted exactly once, a portal that is down gives the local error page, and a second
// client refuses to start. The portal is a small HTTPS server of this test on 127.0.0.1.
#include "client/core/parameters.h"
#include "client_home.h"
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
    QProcess *startClient(bool autoConnect, const QStringList &arguments = {})
    {
        if (!m_home->writeSettings({QStringLiteral("127.0.0.1"), 0, User, Password}, autoConnect))
            return nullptr;
        return m_home->start(m_spkiHash, arguments);
    }
    QString clientLog() const { return m_home->log(); }

    QTemporaryDir m_certs;
    QSslConfiguration m_tls;
    QByteArray m_spkiHash;
    std::unique_ptr<ClientHome> m_home;
};

void TestPortalBrowserE2E::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("needs root for a network namespace of its own");
    // Everything this test sends stays in this namespace: the client, its engine and the portal.
    QVERIFY(::unshare(CLONE_NEWNET) == 0);
    QVERIFY(RunTool(QStringLiteral("ip"), {"link", "set", "lo", "up"}));
    QVERIFY(QFile::exists(ClientHome::program()));
    QVERIFY(MakePortalCertificates(m_certs.path(), m_tls, m_spkiHash));
}

void TestPortalBrowserE2E::init()
{
    m_home = std::make_unique<ClientHome>();
    QVERIFY(m_home->ok());
}

void TestPortalBrowserE2E::cleanup()
{
    m_home.reset();
}

void TestPortalBrowserE2E::startPageOverHttpsIsFilledAndSubmittedOnce()
{
    HttpsPortal portal;
    QVERIFY(portal.listen(m_tls));
    QProcess *client = startClient(true);
    QVERIFY(client && client->waitForStarted(5000));
    QTRY_VERIFY2_WITH_TIMEOUT(portal.posts() >= 1, qPrintable(clientLog() + client->readAll()), 40000);

    // A second client refuses to start while this one runs.
    QProcess *second = startClient(true);
    QVERIFY(second);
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
    QProcess *client = startClient(false);
    QVERIFY(client && client->waitForStarted(5000));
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
    QProcess *client = startClient(false, {QStringLiteral("d:9333")});
    QVERIFY(client && client->waitForStarted(5000));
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
