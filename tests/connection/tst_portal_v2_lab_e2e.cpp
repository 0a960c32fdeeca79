// The real client with a generation-"2" entry in a private lab instance, driven as a technician
// drives it: the portal's own page logs in, asks for the VPN, attaches the device and logs out,
// while orvaneserv and the OpenVPN launcher run beside the client in the lab's "pc" namespace.
// The portal's self-signed certificate is judged by the engine itself under a private X display,
// where the client's "Connect to Server" question is answered with real key presses.
#include "connection_lab.h"

#include <QRegularExpression>
#include <QtTest>

namespace {
const QString PortalPage = QStringLiteral("https://portal.velmora.lab/portal/index.php");
const QString DialogTitle = QStringLiteral("^Connect to Server$");
// Port table entry 2 is the portal on 443, the start page's own port; no credentials are
// stored, so whatever the client logs in with comes from the page.
const LabEntry PageEntry = {.generation = QStringLiteral("2"), .password = {}, .polling = false, .port = 2};
} // namespace

class TestPortalV2LabE2E : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void pageDrivesConnectAttachAndLogout();
    void refusedCertificateGivesTheErrorPageAndStoresNothing();
    void acceptedCertificateIsPinnedAndTrustedAtTheNextStart();

private:
    // A fresh home whose client never connects: it only loads the portal under the display.
    bool newDisplayHome()
    {
        LabEntry entry = PageEntry;
        entry.serverfile.clear();
        return m_lab.newHome(entry);
    }
    // xdotool against the private display; the exit code, -1 when it did not end in time.
    int xdotool(const QStringList &arguments, QByteArray *output = nullptr, int timeoutMs = 10000,
                QByteArray *errors = nullptr) const;
    // The shown dialog's window id, looked for until it appears or timeoutMs ends (empty then).
    // One search at a time: a search that meets a window being destroyed (the splash, a page's
    // popup) fails with an X error, so a waiting search (--sync) could end early.
    QByteArray findDialog(int timeoutMs, QByteArray *errors = nullptr) const;
    // Waits until the dialog is shown and answers it with the keys, focus first.
    bool answerDialog(const QStringList &keys, QByteArray *why);
    // SIGTERM asks the main window to close; a client that does not end is killed.
    static void endClient(QProcess *client);

    ConnectionLab m_lab{QStringLiteral("tg")};
    // The case's last client: cleanup() shows its output with the client log when the case
    // failed (QTest would cut them short in a message).
    QProcess *m_client = nullptr;
};

void TestPortalV2LabE2E::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the lab needs root");
    QVERIFY(QFile::exists(ClientHome::program()));
    QString why;
    QVERIFY2(m_lab.up(&why), qPrintable(why));
    QVERIFY(m_lab.portalCertificate().isSelfSigned());
    QVERIFY2(m_lab.startDisplay(), "no private X display");
}

void TestPortalV2LabE2E::cleanupTestCase()
{
    QVERIFY(m_lab.down());
}

void TestPortalV2LabE2E::cleanup()
{
    if (QTest::currentTestFailed() && m_client)
        qInfo().noquote() << "client log:\n"
                          << m_lab.home().log() << "\nclient output:\n"
                          << m_client->readAll();
    // A failed case may leave its client and its OpenVPN behind; the next case needs the
    // display without the client's windows and no old OpenVPN on the management socket.
    if (m_client)
        m_lab.endClient(m_client);
    m_client = nullptr;
}

int TestPortalV2LabE2E::xdotool(const QStringList &arguments, QByteArray *output, int timeoutMs,
                                QByteArray *errors) const
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_lab.display());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), arguments);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        return -1;
    }
    if (output)
        *output = p.readAllStandardOutput().trimmed();
    if (errors)
        *errors = p.readAllStandardError().trimmed();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

QByteArray TestPortalV2LabE2E::findDialog(int timeoutMs, QByteArray *errors) const
{
    QElapsedTimer t;
    t.start();
    for (int round = 0; round < 1000; ++round) {
        QByteArray window;
        if (xdotool({"search", "--onlyvisible", "--name", DialogTitle}, &window, 10000, errors) == 0 &&
            !window.isEmpty())
            return window.split('\n').first();
        if (t.elapsed() >= timeoutMs)
            break;
        QTest::qWait(250);
    }
    return QByteArray();
}

bool TestPortalV2LabE2E::answerDialog(const QStringList &keys, QByteArray *why)
{
    QByteArray errors;
    const QByteArray window = findDialog(60000, &errors);
    if (window.isEmpty()) {
        // What xdotool said last tells a missing window from searches that failed.
        *why = "no \"Connect to Server\" window: " + errors;
        return false;
    }
    // No window manager runs on the private display: the focus is given directly.
    if (xdotool({"windowfocus", "--sync", QString::fromLatin1(window)}) != 0) {
        *why = "the dialog did not take the focus";
        return false;
    }
    if (xdotool(QStringList{"key", "--delay", "150"} + keys) != 0) {
        *why = "xdotool key failed";
        return false;
    }
    return true;
}

void TestPortalV2LabE2E::endClient(QProcess *client)
{
    if (client->state() == QProcess::NotRunning)
        return;
    client->terminate();
    if (!client->waitForFinished(20000)) {
        client->kill();
        client->waitForFinished(5000);
    }
}

void TestPortalV2LabE2E::pageDrivesConnectAttachAndLogout()
{
    // orvaneserv and the launcher of this home run in the namespace the client runs in.
    QVERIFY(m_lab.newHome(PageEntry));
    ClientHome &home = m_lab.home();
    QProcess *client = m_lab.startClient({});
    QVERIFY(client->waitForStarted(5000));
    const PageDriver page = m_lab.page();
    QString error;
    m_client = client;
    // The driver's last complaint; the client's log follows in cleanup().
    QByteArray complaint;
    const auto context = [&] {
        complaint = error.toUtf8();
        return complaint.constData();
    };

    // The start page is the portal's login; the client has told the page about itself (that
    // happens after it filled the form, so our typing is not overwritten).
    QVERIFY2(page.wait("!!document.forms.login && velmoraEnvironment.vpn_state === '0' && location.href", 60,
                       &error) == '"' + PortalPage.toLatin1() + '"',
             context());
    const QByteArray name = page.eval("velmoraEnvironment.name", 10, &error);
    QVERIFY2(name.size() > 2 && name != "null", context());
    QVERIFY2(QRegularExpression("^\"\\d+(\\.\\d+)+\"$")
                 .match(QString::fromLatin1(page.eval("velmoraEnvironment.version")))
                 .hasMatch(),
             context());

    // The technician logs in on the page.
    QVERIFY2(!page.eval("(() => { const f = document.forms.login; f.username.value = 'tech@acme';"
                        " f.passwd.value = 'Lab-Pass-1'; f.querySelector('[type=submit]').click();"
                        " return true; })()",
                        10, &error)
                  .isEmpty(),
             context());
    QVERIFY2(page.wait("!!document.getElementById('vpn-connect')", 30, &error) == "true", context());
    QCOMPARE(page.eval("document.getElementById('user').textContent"), QByteArray("\"tech@acme\""));

    // "Connect VPN": the client connects with what the login form carried.
    QCOMPARE(page.eval("document.getElementById('vpn-connect').click(),"
                       " document.getElementById('last-command').textContent"),
             QByteArray("\"CMD:ORVANE_CONNECT\""));
    QTRY_VERIFY2_WITH_TIMEOUT(home.log().contains("CONNECT V2: [SetInfoPortal], Result = "), context(),
                              60000);
    QString log = home.log();
    QVERIFY2(log.contains("CONNECT V2: [Start], Account = tech@acme"), context());
    QVERIFY2(log.contains("CONNECT V2: [ConnectedVPN], Connection established"), context());
    QVERIFY2(log.contains("CONNECT V2: [SetInfoPortal], Result = 1, Retries = 0"), context());
    QVERIFY(m_lab.tunnelUp());
    QVERIFY2(page.wait("velmoraEnvironment.vpn_state === '3'", 30, &error) == "true", context());
    // Not yet attached: no route to the device's networks.
    QVERIFY(!m_lab.routes().contains("192.168.100.0/24"));

    // Attaching press1 on the page brings the routes; the machine host answers the PC. The
    // click waits, like a person, until the new network has settled (see tunnelSettled()).
    QTRY_VERIFY_WITH_TIMEOUT(m_lab.tunnelSettled(), 10000);
    QTest::qWait(1000);
    const QString activeRequest = QStringLiteral(" GET /portal/getinfo.php?user=tech@acme&extrainfo=1 ");
    int asked = m_lab.portalRequests(activeRequest);
    QVERIFY2(!page.eval("document.querySelector('#connect-press1 [type=submit]').click(), true", 10, &error)
                  .isEmpty(),
             context());
    // The device's address, its network and its further LAN, each through the portal.
    QTRY_VERIFY2_WITH_TIMEOUT(m_lab.hasDeviceRoutes(), m_lab.routes().constData(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(m_lab.machineAnswers(), 20000);
    QVERIFY(m_lab.answers(QStringLiteral("192.168.101.10")));
    QVERIFY2(page.wait("velmoraEnvironment.vpn_state === '4'", 30, &error) == "true", context());
    QVERIFY2(page.eval("document.getElementById('device-press1').dataset.attached") == "\"1\"", context());
    // The session was ready: its information was asked for once, at once after the page load.
    QCOMPARE(m_lab.portalRequests(activeRequest) - asked, 1);

    // Detached and attached again while the portal needs 1.5 s to set the session up: the
    // first request finds it not ready, the one at the information timer's end routes it, and
    // the portal is asked no more than that.
    QVERIFY2(
        !page.eval("document.querySelector('#disconnect-press1 [type=submit]').click(), true", 10, &error)
             .isEmpty(),
        context());
    QTRY_VERIFY2_WITH_TIMEOUT(!m_lab.hasAnyDeviceRoute(), m_lab.routes().constData(), 30000);
    QVERIFY2(page.wait("velmoraEnvironment.vpn_state === '3'", 30, &error) == "true", context());
    QVERIFY(m_lab.lab({"fault", "session-delay", "1.5"}));
    asked = m_lab.portalRequests(activeRequest);
    QVERIFY2(page.wait("!!document.querySelector('#connect-press1 [type=submit]')", 30, &error) == "true",
             context());
    QVERIFY2(!page.eval("document.querySelector('#connect-press1 [type=submit]').click(), true", 10, &error)
                  .isEmpty(),
             context());
    QTRY_VERIFY2_WITH_TIMEOUT(m_lab.hasDeviceRoutes(), m_lab.routes().constData(), 60000);
    QVERIFY2(page.wait("velmoraEnvironment.vpn_state === '4'", 30, &error) == "true", context());
    QCOMPARE(m_lab.portalRequests(activeRequest) - asked, 2);
    QVERIFY(m_lab.lab({"fault", "session-delay", "0"}));
    QByteArray lab;
    RunLabCtl({"status"}, &lab);
    QVERIFY2(lab.contains("press1"), lab.constData());

    // The page's logout: routes, tunnel and OpenVPN go, the login page comes back.
    QVERIFY2(!page.eval("document.forms.logout.querySelector('[type=submit]').click(), true", 10, &error)
                  .isEmpty(),
             context());
    QTRY_VERIFY2_WITH_TIMEOUT(home.log().contains("DISCONNECT V2: [LoadStartpage], Account = tech@acme"),
                              context(), 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(!m_lab.routes().contains("via 10.0.1.1"), m_lab.routes().constData(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_lab.tunnelUp(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(m_lab.openvpnPids().isEmpty(), 30000);
    QVERIFY(!m_lab.machineAnswers());
    QVERIFY2(page.wait("!!document.forms.login && velmoraEnvironment.vpn_state === '0'", 30, &error) ==
                 "true",
             context());
    endClient(client);
    QCOMPARE(client->exitStatus(), QProcess::NormalExit);
}

void TestPortalV2LabE2E::refusedCertificateGivesTheErrorPageAndStoresNothing()
{
    QVERIFY(newDisplayHome());
    ClientHome &home = m_lab.home();
    const qsizetype requestsBefore = m_lab.portalRequests(QStringLiteral(" GET /portal/index.php"));
    QProcess *client = m_lab.startClientOnDisplay();
    QVERIFY(client->waitForStarted(5000));
    m_client = client;
    const auto context = [] { return "see the client log below"; };

    // Return answers with the default button, which must be the refusal.
    QByteArray why;
    QVERIFY2(answerDialog({"Return"}, &why), (why + context()).constData());
    QTRY_VERIFY2_WITH_TIMEOUT(
        home.log().contains(QRegularExpression("BROWSER: \\[LoadEnd\\], Status = 200, URL = "
                                               "file://[^\\r\\n]*/localsites/error_cert_v2.html")),
        context(), 30000);
    const QString log = home.log();
    QVERIFY2(log.contains("BROWSER: [CertificateError], Error = -202, URL = " + PortalPage + ", refused"),
             context());
    // The load error also asks for the general error page; the certificate's page must be the
    // one that stays.
    const PageDriver page = m_lab.page();
    QString error;
    const QString onCertPage = QStringLiteral("location.href.endsWith('/localsites/error_cert_v2.html')");
    QVERIFY2(page.wait(onCertPage, 30, &error) == "true", qPrintable(error));
    QTest::qWait(2000);
    QVERIFY2(page.eval(onCertPage, 10, &error) == "true", qPrintable(error + page.eval("location.href")));
    QVERIFY(!log.contains(", accepted"));
    QVERIFY(findDialog(0).isEmpty());

    // Nothing is stored for the entry, and the engine never sent the page request.
    const tServer stored = m_lab.storedEntry();
    QCOMPARE(stored.name, QStringLiteral("lab"));
    QVERIFY(stored.certificate.isEmpty());
    QVERIFY(stored.ca_cert.isEmpty());
    QCOMPARE(m_lab.portalRequests(QStringLiteral(" GET /portal/index.php")), requestsBefore);
    // The certificate was there to view while the question was open.
    const QList<QSslCertificate> shown =
        QSslCertificate::fromPath(home.path() + "/cache/velmora/server.crt");
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.first(), m_lab.portalCertificate());
    endClient(client);
}

void TestPortalV2LabE2E::acceptedCertificateIsPinnedAndTrustedAtTheNextStart()
{
    QVERIFY(newDisplayHome());
    ClientHome &home = m_lab.home();
    const QString settings = home.path() + "/data/Brakstad/Velmora/velmora.INI";
    QProcess *client = m_lab.startClientOnDisplay();
    QVERIFY(client->waitForStarted(5000));
    m_client = client;
    const auto context = [] { return "see the client log below"; };

    // The focus starts on the default "Do Not Connect"; the next button is "Connect Insecurely".
    QByteArray why;
    QVERIFY2(answerDialog({"Tab", "space"}, &why), (why + context()).constData());
    QTRY_VERIFY2_WITH_TIMEOUT(home.log().contains("BROWSER: [LoadEnd], Status = 200, URL = " + PortalPage),
                              context(), 30000);
    QVERIFY2(
        home.log().contains("BROWSER: [CertificateError], Error = -202, URL = " + PortalPage + ", accepted"),
        context());
    QVERIFY(!home.log().contains("error_cert_v2.html"));

    // Pinned to the entry: exactly the portal's certificate, and a self-signed one has no issuers.
    const tServer stored = m_lab.storedEntry();
    const QList<QSslCertificate> pinned = QSslCertificate::fromData(stored.certificate.toLatin1());
    QCOMPARE(pinned.size(), 1);
    QCOMPARE(pinned.first(), m_lab.portalCertificate());
    QVERIFY(stored.ca_cert.isEmpty());
    // Stored scrambled, not as readable PEM.
    QFile raw(settings);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QVERIFY(!raw.readAll().contains("BEGIN CERTIFICATE"));
    endClient(client);
    QCOMPARE(client->exitStatus(), QProcess::NormalExit);

    // The next start loads the portal without asking: the engine's complaint meets the pinned
    // certificate. The question would hold the page back, so a loaded page with no such window
    // shows it was never asked.
    const qsizetype requestsBefore = m_lab.portalRequests(QStringLiteral(" GET /portal/index.php"));
    client = m_lab.startClientOnDisplay();
    m_client = client;
    QVERIFY(client->waitForStarted(5000));
    QTRY_VERIFY2_WITH_TIMEOUT(home.log().contains("BROWSER: [LoadEnd], Status = 200, URL = " + PortalPage),
                              context(), 30000);
    // Nor does the question come later.
    QVERIFY(findDialog(5000).isEmpty());
    QVERIFY2(
        home.log().contains("BROWSER: [CertificateError], Error = -202, URL = " + PortalPage + ", accepted"),
        context());
    QVERIFY(!home.log().contains(", refused"));
    QTRY_VERIFY_WITH_TIMEOUT(m_lab.portalRequests(QStringLiteral(" GET /portal/index.php")) > requestsBefore,
                             10000);
    endClient(client);
}

QTEST_GUILESS_MAIN(TestPortalV2LabE2E)
#include "tst_portal_v2_lab_e2e.moc"
