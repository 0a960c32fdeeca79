// The real client connects in the lab: a private lab instance, orvaneserv and the OpenVPN
// launcher in its "pc" namespace, the client offscreen beside them with a generation-"1" entry.
// A technician logs in on the local start page; the controller's tick runs the port test, the
// OpenVPN dialogue through the launcher, the announcement to the portal through the tunnel and
// the login in the tunnel up to the device list; attached to the device, the information
// exchange routes the machine network, and the logout takes routes and tunnel away. The
// command line's automatic connect gets as far on a private X display, where its progress
// window shows the steps and goes once the device list is there; a portal load that fails
// during the login is tried again; a wrong password ends with its message and no tunnel. A
// first start from an empty home tests the server it starts with, or says that none is set up.
#include "connection_lab.h"

#include "client/core/main_controller.h"

#include <QElapsedTimer>
#include <QImage>
#include <QRegularExpression>
#include <QtTest>

class TestConnectionLabE2E : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void pageLoginReachesTheMachineNetworkAndLogoutTearsDown();
    void version1ConnectReachesTheDeviceList();
    void failedPortalLoadDuringTheLoginIsRetried();
    void wrongPasswordEndsWithoutTunnel();
    void firstStartFromAnEmptyHome_data();
    void firstStartFromAnEmptyHome();

private:
    QProcess *startFromCommandLine(const QString &password)
    {
        return m_lab.startClient({"u:tech@acme", "p:" + password, "l:lab", "c"});
    }
    ConnectionLab m_lab{QStringLiteral("tc")};
    // The case's last client: a failed case leaves it, its tunnel or a fault switch behind, and
    // cleanup() ends them for the next case.
    QProcess *m_client = nullptr;
};

void TestConnectionLabE2E::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the lab needs root");
    QVERIFY(QFile::exists(ClientHome::program()));
    QString why;
    QVERIFY2(m_lab.up(&why), qPrintable(why));
    QVERIFY(m_lab.newHome({}));
    QVERIFY2(m_lab.startDisplay(), "no private X display");
}

void TestConnectionLabE2E::cleanupTestCase()
{
    QVERIFY(m_lab.down());
}

void TestConnectionLabE2E::cleanup()
{
    if (m_client)
        m_lab.endClient(m_client);
    m_client = nullptr;
    if (QTest::currentTestFailed())
        m_lab.lab({"fault", "clear"});
}

void TestConnectionLabE2E::pageLoginReachesTheMachineNetworkAndLogoutTearsDown()
{
    ClientHome &home = m_lab.home();
    // No stored credentials: what the technician types is what connects.
    QVERIFY(m_lab.writeEntry({}));
    QProcess *client = m_client = m_lab.startClient({});
    QVERIFY(client->waitForStarted(5000));
    const PageDriver page = m_lab.page();
    QString error;
    QVERIFY2(page.wait("location.href.includes('/localsites/index.html') && !!document.forms.login", 60,
                       &error) == "true",
             qPrintable(error + client->readAll()));
    QCOMPARE(page.eval("(() => { const f = document.forms.login; f.username.value = 'tech@acme';"
                       " f.passwd.value = 'Lab-Pass-1'; f.querySelector('[type=submit]').click();"
                       " return true; })()",
                       10, &error),
             QByteArray("true"));

    QTRY_VERIFY2_WITH_TIMEOUT(home.log().contains("CONNECT: [Login2]"),
                              qPrintable(home.log() + client->readAll()), 60000);
    QString log = home.log();
    QVERIFY(log.contains("CONNECT: [Start], Account = tech@acme"));
    QVERIFY(log.contains("CONNECT: [ConnectedVPN], Connection established"));
    QVERIFY2(log.contains("CONNECT: [SetInfoPortal], Result = 1"), qPrintable(log));
    QVERIFY2(log.contains(
                 "CONNECT: [Login2], Result = 0, Url = http://10.0.1.1/portal/index.php?option=com_kelvorn"
                 "&view=devices"),
             qPrintable(log));
    QVERIFY(m_lab.tunnelUp());
    QCOMPARE(m_lab.portalRequests("setinfo.php?user=tech@acme"), 1);
    // The device list in the tunnel, told that the tunnel is up but no device routed yet.
    QCOMPARE(page.wait("location.href.includes('view=devices') && typeof velmoraEnvironment !== 'undefined'"
                       " && velmoraEnvironment.vpn_state === '3'",
                       30, &error),
             QByteArray("true"));
    QVERIFY(!m_lab.hasAnyDeviceRoute());

    QVERIFY(m_lab.lab({"portal", "attach", "tech@acme", "press1"}));
    QTRY_VERIFY2_WITH_TIMEOUT(m_lab.hasDeviceRoutes(), qPrintable(m_lab.routes() + home.log()), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(m_lab.machineAnswers(), 30000);
    QCOMPARE(page.wait("velmoraEnvironment.vpn_state === '4'", 30, &error), QByteArray("true"));
    QVERIFY(home.log().contains(
        "CommunicateOrvane: ExtendedRoutes Info=192.168.101.0 mask 255.255.255.0 10.0.1.1"));

    // Connected to a device the program refuses to close and goes on.
    QByteArray output = client->readAll();
    QVERIFY(::kill(pid_t(client->processId()), SIGTERM) == 0);
    QTRY_VERIFY_WITH_TIMEOUT((output += client->readAll())
                                 .contains("You are still connected to a device. Please disconnect from the "
                                           "device before you can close the program."),
                             30000);
    QCOMPARE(client->state(), QProcess::Running);
    QCOMPARE(page.eval("velmoraEnvironment.vpn_state", 10, &error), QByteArray("\"4\""));
    QVERIFY(m_lab.hasDeviceRoutes());

    // The device page's logout: routes, tunnel and OpenVPN go, the program stays with the start page.
    QCOMPARE(
        page.eval("(() => { document.forms.logout.querySelector('[type=submit]').click(); return true; })()",
                  10, &error),
        QByteArray("true"));
    QTRY_VERIFY2_WITH_TIMEOUT(!m_lab.tunnelUp() && m_lab.openvpnPids().isEmpty(),
                              qPrintable(m_lab.ipPc({"-4", "-br", "addr"}) + home.log()), 60000);
    QVERIFY2(!m_lab.hasAnyDeviceRoute(), m_lab.routes().constData());
    QVERIFY(!m_lab.machineAnswers());
    QCOMPARE(
        page.wait("location.href.includes('/localsites/index.html') && typeof environment !== 'undefined'"
                  " && environment.vpn_state === '0'",
                  30, &error),
        QByteArray("true"));
    QCOMPARE(client->state(), QProcess::Running);
    // The route deletes reached the service and it carried them out.
    output += client->readAll();
    QVERIFY2(!output.contains("could not be deleted"), output.constData());
    QVERIFY(m_lab.endClient(client));
}

void TestConnectionLabE2E::version1ConnectReachesTheDeviceList()
{
    // The progress window: a dialog of 460 x 199 over the main window, its text on a white
    // label right of the picture and above the Cancel button.
    constexpr int ProgressWidth = 460, ProgressHeight = 199;
    const auto darkTextPixels = [](const QImage &window) {
        int dark = 0;
        for (int y = 10; y < window.height() - 50; ++y)
            for (int x = window.width() / 2 - 30; x < window.width() - 10; ++x)
                dark += qGray(window.pixel(x, y)) < 110 ? 1 : 0;
        return dark;
    };
    QVERIFY(m_lab.newHome({.password = QStringLiteral("Lab-Pass-1")}));
    ClientHome &home = m_lab.home();
    QProcess *client = m_client = m_lab.startClientOnDisplay({"u:tech@acme", "p:Lab-Pass-1", "l:lab", "c"});
    QVERIFY(client->waitForStarted(5000));
    // While the connect runs the window is up with its text; both are looked at every few
    // hundred milliseconds until the login has reached its end.
    bool seen = false;
    int mostText = 0;
    QStringList windowsSeen; // every visible window's name and size, for a failure's message
    for (QElapsedTimer t; !t.isValid() || t.elapsed() < 90000;) {
        if (!t.isValid())
            t.start();
        for (const ConnectionLab::DisplayWindow &w : m_lab.visibleWindows()) {
            const QString entry = QString::fromUtf8(w.name + ' ' + w.size);
            if (!windowsSeen.contains(entry))
                windowsSeen << entry;
            if (w.size != QByteArray::number(ProgressWidth) + 'x' + QByteArray::number(ProgressHeight))
                continue;
            seen = true;
            const QImage shot = QImage::fromData(m_lab.grabWindow(w.id), "PNG");
            if (!shot.isNull())
                mostText = qMax(mostText, darkTextPixels(shot));
        }
        if (home.log().contains("CONNECT: [Login2]") || client->state() != QProcess::Running)
            break;
        QTest::qWait(300);
    }
    const QString log = home.log();
    QVERIFY2(log.contains("CONNECT: [Login2]"), qPrintable(log + client->readAll()));
    QVERIFY(log.contains("CONNECT: [Start], Account = tech@acme"));
    QVERIFY(log.contains("CONNECT: [CheckPorts], Port success = "));
    QVERIFY(log.contains("CONNECT: [ConnectedVPN], Connection established"));
    QVERIFY2(log.contains("CONNECT: [SetInfoPortal], Result = 1"), qPrintable(log));
    QVERIFY2(log.contains(
                 "CONNECT: [Login2], Result = 0, Url = http://10.0.1.1/portal/index.php?option=com_kelvorn"
                 "&view=devices"),
             qPrintable(log));
    // The tunnel's TAP device holds an address of the lab's pool.
    QVERIFY(m_lab.tunnelUp());
    QVERIFY(m_lab.portalRequests("setinfo.php") > 0);
    QVERIFY2(seen, qPrintable("the progress window never showed; windows: " + windowsSeen.join(", ")));
    QVERIFY2(mostText > 40,
             qPrintable(QStringLiteral("the progress window showed no text (%1 dark pixels)").arg(mostText)));
    // The device list's load end takes the window away, for good.
    QTRY_VERIFY_WITH_TIMEOUT(m_lab.visibleWindows(ProgressWidth, ProgressHeight).isEmpty(), 15000);
    QTest::qWait(2000);
    QVERIFY(m_lab.visibleWindows(ProgressWidth, ProgressHeight).isEmpty());
    QVERIFY2(home.log().contains("BROWSER: [LoadEnd], Status = 200, URL = http://10.0.1.1/portal/index.php"
                                 "?option=com_kelvorn&view=devices"),
             qPrintable(home.log()));
    QVERIFY(m_lab.endClient(client));
}

void TestConnectionLabE2E::failedPortalLoadDuringTheLoginIsRetried()
{
    QVERIFY(m_lab.newHome({.password = QStringLiteral("Lab-Pass-1")}));
    ClientHome &home = m_lab.home();
    // The first login request in the tunnel meets a reset connection, the next ones the portal.
    const int loginsBefore = m_lab.portalRequests("view=autologin");
    QVERIFY(m_lab.lab({"fault", "page-fail", "view=autologin", "reset", "1"}));
    QProcess *client = m_client = startFromCommandLine(QStringLiteral("Lab-Pass-1"));
    QVERIFY(client->waitForStarted(5000));
    QTRY_VERIFY2_WITH_TIMEOUT(home.log().contains("CONNECT: [Login2]"),
                              qPrintable(home.log() + client->readAll()), 90000);
    const QString log = home.log();
    QVERIFY2(log.contains(
                 QRegularExpression("BROWSER: \\[LoadError\\], Error = [^\\n]*#-101, URL = "
                                    "http://10.0.1.1/portal/index.php\\?option=com_kelvorn&view=autologin")),
             qPrintable(log));
    QVERIFY2(log.contains("CONNECT: [LoginRetry], Url = data:text/html,chromewebdata"), qPrintable(log));
    QVERIFY2(log.contains(
                 "CONNECT: [Login2], Result = 0, Url = http://10.0.1.1/portal/index.php?option=com_kelvorn"
                 "&view=devices"),
             qPrintable(log));
    QCOMPARE(m_lab.portalRequests("view=autologin") - loginsBefore, 2);
    const QByteArray output = client->readAll();
    QVERIFY2(!output.contains("could not be loaded in the expected time"), output.constData());
    QVERIFY(m_lab.lab({"fault", "clear"}));
    QVERIFY(m_lab.endClient(client));
}

void TestConnectionLabE2E::wrongPasswordEndsWithoutTunnel()
{
    ClientHome &home = m_lab.home();
    QVERIFY(m_lab.writeEntry({.password = QStringLiteral("wrong")}));
    QProcess *client = m_client = startFromCommandLine(QStringLiteral("wrong"));
    QVERIFY(client->waitForStarted(5000));
    QByteArray output;
    QTRY_VERIFY2_WITH_TIMEOUT((output += client->readAll()).contains("The Authentification failed."),
                              qPrintable(home.log() + output), 60000);
    const QString log = home.log();
    QVERIFY(log.contains("CONNECT: [StartVPN], Before Connect"));
    QVERIFY(!log.contains("CONNECT: [ConnectedVPN]"));
    QVERIFY(!log.contains("[SetInfoPortal]"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_lab.tunnelUp(), 10000);
    QVERIFY(m_lab.endClient(client));
}

// A new user's first start: a home with only the settings file the lab's settings tool writes
// (its selected entry names the lab portal; the file's own last server is left at the default),
// and a home without any settings at all. Neither start blames DNS: the first tests the
// selected server, the second has none to test and says so.
void TestConnectionLabE2E::firstStartFromAnEmptyHome_data()
{
    QTest::addColumn<bool>("settingsTool");
    QTest::newRow("settings tool's file") << true;
    QTest::newRow("no settings") << false;
}

void TestConnectionLabE2E::firstStartFromAnEmptyHome()
{
    QFETCH(bool, settingsTool);
    QVERIFY(m_lab.newHome({}));
    const QString settings = m_lab.settingsFile();
    QVERIFY(QFile::remove(settings));
    if (settingsTool) {
        QProcess tool;
        tool.setProcessChannelMode(QProcess::ForwardedChannels);
        tool.start(qEnvironmentVariable("VELMORA_LAB_SETTINGS"),
                   {"--file", settings, "--client-dir", qEnvironmentVariable("VELMORA_BIN_DIR")});
        QVERIFY(tool.waitForFinished(15000));
        QCOMPARE(tool.exitCode(), 0);
    }
    QProcess *client = m_client = m_lab.startClient({});
    QVERIFY(client->waitForStarted(5000));
    QByteArray output;
    const QByteArray noServer = NoServerSetUpMessage(QStringLiteral("Orvane")).toUtf8();
    if (settingsTool) {
        // The portal of the selected entry loads once the start-up test is behind.
        // (on the port the start-up test found)
        QTRY_VERIFY2_WITH_TIMEOUT(m_lab.home().log().contains("BROWSER: [LoadStartPage], host = https://"
                                                              "portal.velmora.lab:"),
                                  qPrintable(m_lab.home().log() + (output += client->readAll())), 60000);
        QTest::qWait(1000);
    } else {
        QTRY_VERIFY2_WITH_TIMEOUT((output += client->readAll()).contains(noServer), output.constData(),
                                  60000);
    }
    output += client->readAll();
    QVERIFY2(!output.contains("could not be resolved"), output.constData());
    QCOMPARE(output.contains(noServer), !settingsTool);
    // The services run: the client stays.
    QCOMPARE(client->state(), QProcess::Running);
    QVERIFY(m_lab.endClient(client));
}

QTEST_GUILESS_MAIN(TestConnectionLabE2E)
#include "tst_connection_lab_e2e.moc"
