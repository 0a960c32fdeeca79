// The real client with a generation-"2" entry in a private lab instance, driven as a technician
// drives it: the portal's own page logs in, asks for the VPN, attaches the device and logs out,
// while orvaneserv and the OpenVPN launcher run beside the client in the lab's "pc" namespace.
// The portal's self-signed certificate is judged by the engine itself under a private X display,
// where the client's "Connect to Server" question is answered with real key presses.
#include "../portal/client_home.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {
const QString PortalPage = QStringLiteral("https://portal.velmora.lab/portal/index.php");
const QString DialogTitle = QStringLiteral("^Connect to Server$");
constexpr int DebugPort = 9222;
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
    QString run() const { return QStringLiteral("/run/velmora-lab/") + m_prefix; }
    QStringList inPc() const { return {"ip", "netns", "exec", m_prefix + "-pc"}; }
    QByteArray pcCommand(const QStringList &command) const
    {
        QProcess p;
        p.start(QStringLiteral("ip"), QStringList{"-n", m_prefix + "-pc"} + command);
        p.waitForFinished(10000);
        return p.readAllStandardOutput();
    }
    bool pcPing(const QString &host) const
    {
        QProcess p;
        p.start(QStringLiteral("ip"),
                {"netns", "exec", m_prefix + "-pc", "ping", "-c", "1", "-W", "2", host});
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    QList<int> openvpnInPc() const;
    QString requestLog() const
    {
        QFile f(run() + QStringLiteral("/logs/portal-requests.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // The "lab" entry as the settings file holds it now, read with the client's key.
    static tServer storedEntry(const ClientHome &home);
    // An entry for portal.velmora.lab on port 443 without credentials: whatever the client
    // logs in with comes from the page.
    bool writeEntry(ClientHome &home, const QString &serverfile = QString());
    // The client of `home` under the private X display, the engine judging certificates itself.
    QProcess *startOnDisplay(ClientHome &home);
    // xdotool against the private display; the exit code, -1 when it did not end in time.
    int xdotool(const QStringList &arguments, QByteArray *output = nullptr, int timeoutMs = 10000) const;
    // Waits until the dialog is shown and answers it with the keys, focus first.
    bool answerDialog(const QStringList &keys, QByteArray *why);
    // Each case's client home; cleanup() shows its log and the client's output when the case
    // failed (QTest would cut them short in a message), then removes it with its clients.
    ClientHome &newHome()
    {
        m_home = std::make_unique<ClientHome>();
        return *m_home;
    }
    // SIGTERM asks the main window to close; a client that does not end is killed.
    static void endClient(QProcess *client);
    bool startDisplay();

    QString m_prefix;
    QByteArray m_spki;
    QSslCertificate m_portalCertificate;
    bool m_up = false;
    std::unique_ptr<QProcess> m_xvfb;
    QString m_display;
    std::vector<std::unique_ptr<QProcess>> m_services;
    std::unique_ptr<ClientHome> m_home;
    QProcess *m_client = nullptr;
};

void TestPortalV2LabE2E::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the lab needs root");
    QVERIFY(QFile::exists(ClientHome::program()));
    m_prefix = QStringLiteral("tg%1").arg(QCoreApplication::applicationPid() % 1000000);
    qputenv("VELMORA_LAB_PREFIX", m_prefix.toLatin1());
    QByteArray output;
    m_up = RunLabCtl({"up"}, &output);
    QVERIFY2(m_up, output.constData());
    const QList<QSslCertificate> portal =
        QSslCertificate::fromPath(run() + QStringLiteral("/pki/portal-self.crt"));
    QCOMPARE(portal.size(), 1);
    m_portalCertificate = portal.first();
    QVERIFY(m_portalCertificate.isSelfSigned());
    m_spki = QCryptographicHash::hash(m_portalCertificate.publicKey().toDer(), QCryptographicHash::Sha256)
                 .toBase64();
    QVERIFY2(startDisplay(), "no private X display");
}

void TestPortalV2LabE2E::cleanupTestCase()
{
    for (const auto &p : m_services) {
        p->terminate();
        if (!p->waitForFinished(5000))
            p->kill();
        p->waitForFinished(2000);
    }
    m_services.clear();
    if (m_xvfb) {
        m_xvfb->terminate();
        if (!m_xvfb->waitForFinished(5000))
            m_xvfb->kill();
        m_xvfb->waitForFinished(2000);
    }
    if (m_up)
        QVERIFY(RunLabCtl({"down"}));
}

void TestPortalV2LabE2E::cleanup()
{
    if (QTest::currentTestFailed() && m_home)
        qInfo().noquote() << "client log:\n"
                          << m_home->log() << "\nclient output:\n"
                          << (m_client ? m_client->readAll() : QByteArray());
    m_client = nullptr;
    m_home.reset();
    // A failed case may leave its OpenVPN behind; the next case needs the management port free.
    for (int pid : openvpnInPc())
        ::kill(pid, SIGTERM);
}

bool TestPortalV2LabE2E::startDisplay()
{
    // The first display number with neither a lock nor a socket; another test may take the same
    // one at the same moment, so a server that ends at once makes us try the next.
    for (int n = 90 + int(QCoreApplication::applicationPid() % 50); n < 300; ++n) {
        if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) ||
            QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
            continue;
        auto x = std::make_unique<QProcess>();
        x->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        x->start(QStringLiteral("Xvfb"),
                 {QStringLiteral(":%1").arg(n), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
        if (!x->waitForStarted(5000))
            return false;
        QElapsedTimer t;
        t.start();
        while (x->state() == QProcess::Running && t.elapsed() < 10000 &&
               !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
            QTest::qWait(50);
        if (x->state() == QProcess::Running && QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) {
            m_xvfb = std::move(x);
            m_display = QStringLiteral(":%1").arg(n);
            return true;
        }
        x->kill();
        x->waitForFinished(2000);
    }
    return false;
}

QList<int> TestPortalV2LabE2E::openvpnInPc() const
{
    QList<int> found;
    QProcess pids;
    pids.start(QStringLiteral("ip"), {"netns", "pids", m_prefix + "-pc"});
    pids.waitForFinished(5000);
    for (const QByteArray &line : pids.readAllStandardOutput().split('\n')) {
        const QByteArray pid = line.trimmed();
        QFile comm("/proc/" + QString::fromLatin1(pid) + "/comm");
        if (!pid.isEmpty() && comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "openvpn")
            found << pid.toInt();
    }
    return found;
}

bool TestPortalV2LabE2E::writeEntry(ClientHome &home, const QString &serverfile)
{
    ClientServerEntry entry{QStringLiteral("portal.velmora.lab"), 2, QString(), QString()};
    entry.serverfile = serverfile;
    return home.writeSettings(entry, false);
}

tServer TestPortalV2LabE2E::storedEntry(const ClientHome &home)
{
    tGlobal g;
    tServerList servers;
    IniFile inc(qEnvironmentVariable("VELMORA_BIN_DIR") + "/application.inc");
    const QString key = inc.readString("SYSTEM", "ScrambleKey", QString());
    ReadParameters(home.path() + "/data/Brakstad/Velmora/velmora.INI", g, servers, {},
                   key.isEmpty() ? BuiltInScrambleKey : key);
    return servers[0];
}

QProcess *TestPortalV2LabE2E::startOnDisplay(ClientHome &home)
{
    home.setStartEnvironment(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"));
    home.setStartEnvironment(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    home.setStartEnvironment(QStringLiteral("DISPLAY"), m_display);
    return home.start(QByteArray(), {}, inPc());
}

int TestPortalV2LabE2E::xdotool(const QStringList &arguments, QByteArray *output, int timeoutMs) const
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_display);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), arguments);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        return -1;
    }
    if (output)
        *output = p.readAllStandardOutput().trimmed();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool TestPortalV2LabE2E::answerDialog(const QStringList &keys, QByteArray *why)
{
    QByteArray window;
    if (xdotool({"search", "--sync", "--onlyvisible", "--name", DialogTitle}, &window, 60000) != 0 ||
        window.isEmpty()) {
        *why = "no \"Connect to Server\" window";
        return false;
    }
    window = window.split('\n').first();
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
    ClientHome &home = newHome();
    QVERIFY(home.ok());
    const QString h = home.path();
    const QString data = h + "/data/Brakstad/Velmora";
    QVERIFY(QDir().mkpath(data + "/ovpn/config"));
    QVERIFY(QDir().mkpath(data + "/ovpn/log"));
    QVERIFY(QDir().mkpath(h + "/logs"));
    QVERIFY(QFile::copy(run() + "/client/velmora-lab.ovpn", data + "/ovpn/config/velmora-lab.ovpn"));
    QVERIFY(writeEntry(home, QStringLiteral("velmora-lab.ovpn")));

    // orvaneserv and the launcher of this home, in the namespace the client runs in.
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
        QVERIFY(p->waitForStarted(5000));
        m_services.push_back(std::move(p));
    }
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(h + "/run/launcher.sock"), 10000);

    home.setStartEnvironment(QStringLiteral("VELMORA_LAUNCHER_SOCKET"), h + "/run/launcher.sock");
    QProcess *client = home.start(m_spki, {QStringLiteral("d:%1").arg(DebugPort)}, inPc());
    QVERIFY(client->waitForStarted(5000));
    const PageDriver page(DebugPort, inPc());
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
    QVERIFY(pcCommand({"-4", "-br", "addr"}).contains(" 10.0.1."));
    QVERIFY2(page.wait("velmoraEnvironment.vpn_state === '3'", 30, &error) == "true", context());
    // Not yet attached: no route to the device's networks.
    QVERIFY(!pcCommand({"-4", "route"}).contains("192.168.100.0/24"));

    // Attaching press1 on the page brings the routes; the machine host answers the PC.
    QVERIFY2(!page.eval("document.querySelector('#connect-press1 [type=submit]').click(), true", 10, &error)
                  .isEmpty(),
             context());
    // The device's address, its network and its further LAN, each through the portal.
    const auto routesToDevice = [this] {
        const QByteArray routes = pcCommand({"-4", "route"});
        for (const char *route :
             {"10.0.1.2 via 10.0.1.1 ", "192.168.100.0/24 via 10.0.1.1 ", "192.168.101.0/24 via 10.0.1.1 "})
            if (!routes.contains(route))
                return false;
        return true;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(routesToDevice(), pcCommand({"-4", "route"}).constData(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(pcPing(QStringLiteral("192.168.100.10")), 20000);
    QVERIFY(pcPing(QStringLiteral("192.168.101.10")));
    QVERIFY2(page.wait("velmoraEnvironment.vpn_state === '4'", 30, &error) == "true", context());
    QVERIFY2(page.eval("document.getElementById('device-press1').dataset.attached") == "\"1\"", context());
    QByteArray lab;
    RunLabCtl({"status"}, &lab);
    QVERIFY2(lab.contains("press1"), lab.constData());

    // The page's logout: routes, tunnel and OpenVPN go, the login page comes back.
    QVERIFY2(!page.eval("document.forms.logout.querySelector('[type=submit]').click(), true", 10, &error)
                  .isEmpty(),
             context());
    QTRY_VERIFY2_WITH_TIMEOUT(home.log().contains("DISCONNECT V2: [LoadStartpage], Account = tech@acme"),
                              context(), 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(!pcCommand({"-4", "route"}).contains("via 10.0.1.1"),
                              pcCommand({"-4", "route"}).constData(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!pcCommand({"-4", "-br", "addr"}).contains(" 10.0.1."), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(openvpnInPc().isEmpty(), 30000);
    QVERIFY(!pcPing(QStringLiteral("192.168.100.10")));
    QVERIFY2(page.wait("!!document.forms.login && velmoraEnvironment.vpn_state === '0'", 30, &error) ==
                 "true",
             context());
    endClient(client);
    QCOMPARE(client->exitStatus(), QProcess::NormalExit);
}

void TestPortalV2LabE2E::refusedCertificateGivesTheErrorPageAndStoresNothing()
{
    ClientHome &home = newHome();
    QVERIFY(home.ok());
    QVERIFY(writeEntry(home));
    const qsizetype requestsBefore = requestLog().count(QLatin1String(" GET /portal/index.php"));
    QProcess *client = startOnDisplay(home);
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
    const QString lastLoad = log.mid(log.lastIndexOf("BROWSER: [LoadStart], URL = "));
    QVERIFY2(lastLoad.section(QLatin1Char('\n'), 0, 0).contains("/localsites/error_cert_v2.html"), context());
    QVERIFY(!log.contains(", accepted"));
    QCOMPARE(xdotool({"search", "--onlyvisible", "--name", DialogTitle}), 1);

    // Nothing is stored for the entry, and the engine never sent the page request.
    const tServer stored = storedEntry(home);
    QCOMPARE(stored.name, QStringLiteral("lab"));
    QVERIFY(stored.certificate.isEmpty());
    QVERIFY(stored.ca_cert.isEmpty());
    QCOMPARE(requestLog().count(QLatin1String(" GET /portal/index.php")), requestsBefore);
    // The certificate was there to view while the question was open.
    const QList<QSslCertificate> shown =
        QSslCertificate::fromPath(home.path() + "/data/Brakstad/Velmora/server.crt");
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.first(), m_portalCertificate);
    endClient(client);
}

void TestPortalV2LabE2E::acceptedCertificateIsPinnedAndTrustedAtTheNextStart()
{
    ClientHome &home = newHome();
    QVERIFY(home.ok());
    QVERIFY(writeEntry(home));
    const QString settings = home.path() + "/data/Brakstad/Velmora/velmora.INI";
    QProcess *client = startOnDisplay(home);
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
    const tServer stored = storedEntry(home);
    const QList<QSslCertificate> pinned = QSslCertificate::fromData(stored.certificate.toLatin1());
    QCOMPARE(pinned.size(), 1);
    QCOMPARE(pinned.first(), m_portalCertificate);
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
    QFile::remove(home.path() + "/data/Brakstad/Velmora/velmora.log");
    const qsizetype requestsBefore = requestLog().count(QLatin1String(" GET /portal/index.php"));
    client = startOnDisplay(home);
    m_client = client;
    QVERIFY(client->waitForStarted(5000));
    QTRY_VERIFY2_WITH_TIMEOUT(home.log().contains("BROWSER: [LoadEnd], Status = 200, URL = " + PortalPage),
                              context(), 30000);
    // Nor does the question come later: a search that waits for the window is still waiting
    // when its bound ends.
    QCOMPARE(xdotool({"search", "--sync", "--onlyvisible", "--name", DialogTitle}, nullptr, 5000), -1);
    QVERIFY2(
        home.log().contains("BROWSER: [CertificateError], Error = -202, URL = " + PortalPage + ", accepted"),
        context());
    QVERIFY(!home.log().contains(", refused"));
    QTRY_VERIFY_WITH_TIMEOUT(requestLog().count(QLatin1String(" GET /portal/index.php")) > requestsBefore,
                             10000);
    endClient(client);
}

QTEST_GUILESS_MAIN(TestPortalV2LabE2E)
#include "tst_portal_v2_lab_e2e.moc"
