// The real client connects in the lab: a private lab instance, orvaneserv and the OpenVPN
// launcher in its "pc" namespace, the client offscreen beside them with a generation-"1" entry.
// A technician logs in on the local start page; the controller's tick runs the port test, the
// OpenVPN dialogue through the launcher, the announcement to the portal through the tunnel and
// the login in the tunnel up to the device list; attached to the device, the information
// exchange routes the machine network, and the logout takes routes and tunnel away. The
// command line's automatic connect gets as far, and a wrong password ends with its message and
// no tunnel.
#include "connection_lab.h"

#include <QtTest>

class TestConnectionLabE2E : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void pageLoginReachesTheMachineNetworkAndLogoutTearsDown();
    void version1ConnectReachesTheDeviceList();
    void wrongPasswordEndsWithoutTunnel();

private:
    QProcess *startFromCommandLine(const QString &password)
    {
        return m_lab.startClient({"u:tech@acme", "p:" + password, "l:lab", "c"});
    }
    ConnectionLab m_lab{QStringLiteral("tc")};
};

void TestConnectionLabE2E::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the lab needs root");
    QVERIFY(QFile::exists(ClientHome::program()));
    QString why;
    QVERIFY2(m_lab.up(&why), qPrintable(why));
    QVERIFY(m_lab.newHome({}));
}

void TestConnectionLabE2E::cleanupTestCase()
{
    QVERIFY(m_lab.down());
}

void TestConnectionLabE2E::pageLoginReachesTheMachineNetworkAndLogoutTearsDown()
{
    ClientHome &home = m_lab.home();
    // No stored credentials: what the technician types is what connects.
    QVERIFY(m_lab.writeEntry({}));
    QProcess *client = m_lab.startClient({});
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
    ClientHome &home = m_lab.home();
    QVERIFY(m_lab.writeEntry({.password = QStringLiteral("Lab-Pass-1")}));
    QProcess *client = startFromCommandLine(QStringLiteral("Lab-Pass-1"));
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
    QVERIFY(m_lab.tunnelUp());
    QVERIFY(m_lab.portalRequests("setinfo.php") > 0);
    QVERIFY(m_lab.endClient(client));
}

void TestConnectionLabE2E::wrongPasswordEndsWithoutTunnel()
{
    ClientHome &home = m_lab.home();
    QVERIFY(m_lab.writeEntry({.password = QStringLiteral("wrong")}));
    QProcess *client = startFromCommandLine(QStringLiteral("wrong"));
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

QTEST_GUILESS_MAIN(TestConnectionLabE2E)
#include "tst_connection_lab_e2e.moc"
