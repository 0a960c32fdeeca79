// Faults while the real client is connected to the lab's device: the privileged service
// stopping, the portal failing the session request again and again, the portal ending the
// device attachment, closing the program while connected to a device and after, and the
// program killed while connected to a device.
// Each case connects from the command line (generation "1", information exchange every 2 s),
// attaches the portal session to press1 and waits for the routes before the fault.
#include "connection_lab.h"

#include <QtTest>

namespace {
const QByteArray StillConnectedWarning = "You are still connected to a device. Please disconnect from the "
                                         "device before you can close the program.";
const QByteArray MachineReport = "An error occured while connecting to the machine.\r\n"
                                 "The vpn connection to the server is not established. Please check your "
                                 "firewall settings on your computer and your internet connection.";
const QByteArray RouteDeleteFailure = "The networkroute to the machine network could not be deleted.\r\n"
                                      "Please send the following errorcode to ";
} // namespace

class TestConnectionFaultsLabE2E : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void serviceStoppedWhileAttachedLeavesRoutesToTheTunnelEnd();
    void repeatedFailedSessionRequestsGiveOneReport();
    void detachStopsTheDeviceSideKeepsTheTunnelAndAllowsTheClose();
    void killedClientLeavesNoRouteBridgeOrOpenVpn();

private:
    // Connected, attached and routed, the page told vpn_state 4.
    void connectAndAttach();
    QByteArray output()
    {
        m_output += m_client->readAll();
        return m_output;
    }
    QByteArray page(const QString &expression, int seconds = 30)
    {
        QString error;
        const QByteArray value = m_lab.page().wait(expression, seconds, &error);
        if (value.isEmpty())
            qWarning("%s", qPrintable(error));
        return value;
    }
    // The service log's lines about what a gone client left.
    QString cleanupLines() const
    {
        QStringList lines;
        for (const QString &line : m_lab.serviceLog().split(QStringLiteral("\r\n")))
            if (line.contains(QLatin1String("[cleanup]")) || line.contains(QLatin1String("route ")) ||
                line.contains(QLatin1String("l2ovl3")))
                lines << line;
        return lines.join(u'\n');
    }
    bool askToClose() { return ::kill(pid_t(m_client->processId()), SIGTERM) == 0; }

    ConnectionLab m_lab{QStringLiteral("tf")};
    QProcess *m_client = nullptr;
    QByteArray m_output;
};

void TestConnectionFaultsLabE2E::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the lab needs root");
    QVERIFY(QFile::exists(ClientHome::program()));
    QString why;
    QVERIFY2(m_lab.up(&why), qPrintable(why));
    QVERIFY(m_lab.newHome({.password = QStringLiteral("Lab-Pass-1")}));
}

void TestConnectionFaultsLabE2E::cleanupTestCase()
{
    QVERIFY(m_lab.down());
}

void TestConnectionFaultsLabE2E::cleanup()
{
    m_lab.lab({"fault", "clear"});
    m_lab.lab({"portal", "detach", "tech@acme"});
    if (m_client)
        QVERIFY(m_lab.endClient(m_client));
    m_client = nullptr;
    m_output.clear();
    if (!m_lab.service() || m_lab.service()->state() != QProcess::Running)
        QVERIFY(m_lab.startService());
}

void TestConnectionFaultsLabE2E::connectAndAttach()
{
    ClientHome &home = m_lab.home();
    m_client = m_lab.startClient({"u:tech@acme", "p:Lab-Pass-1", "l:lab", "c"});
    QVERIFY(m_client->waitForStarted(5000));
    QTRY_VERIFY2_WITH_TIMEOUT(home.log().contains("CONNECT: [Login2], Result = 0"),
                              qPrintable(home.log() + output()), 60000);
    QVERIFY(m_lab.lab({"portal", "attach", "tech@acme", "press1"}));
    QTRY_VERIFY2_WITH_TIMEOUT(m_lab.hasDeviceRoutes(), qPrintable(m_lab.routes() + home.log()), 60000);
    QCOMPARE(page("velmoraEnvironment.vpn_state === '4'"), QByteArray("true"));
}

void TestConnectionFaultsLabE2E::serviceStoppedWhileAttachedLeavesRoutesToTheTunnelEnd()
{
    connectAndAttach();
    if (QTest::currentTestFailed())
        return;
    ClientHome &home = m_lab.home();

    m_lab.service()->terminate();
    QVERIFY(m_lab.service()->waitForFinished(10000));
    // The service keeps nothing the client could lose: the routes it added are the system's, so
    // the machine stays reachable and the client still counts itself connected to the device.
    QVERIFY(m_lab.hasDeviceRoutes());
    QTRY_VERIFY_WITH_TIMEOUT(m_lab.machineAnswers(), 20000);
    QVERIFY(askToClose());
    QTRY_VERIFY_WITH_TIMEOUT(output().contains(StillConnectedWarning), 30000);
    QCOMPARE(m_client->state(), QProcess::Running);
    QCOMPARE(page("velmoraEnvironment.vpn_state", 10), QByteArray("\"4\""));

    // The logout cannot have the routes deleted and says so instead of passing it over; the
    // tunnel still ends, and the routes through it end with its device.
    QString error;
    QCOMPARE(m_lab.page().eval(
                 "(() => { document.forms.logout.querySelector('[type=submit]').click(); return true; })()",
                 10, &error),
             QByteArray("true"));
    QTRY_VERIFY2_WITH_TIMEOUT(output().contains(RouteDeleteFailure), qPrintable(home.log() + output()),
                              30000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_lab.tunnelUp() && m_lab.openvpnPids().isEmpty(), 30000);
    QVERIFY2(!m_lab.hasAnyDeviceRoute(), m_lab.routes().constData());
    QCOMPARE(page("location.href.includes('/localsites/index.html') && typeof environment !== 'undefined'"
                  " && environment.vpn_state === '0'"),
             QByteArray("true"));
    QCOMPARE(m_client->state(), QProcess::Running);
}

void TestConnectionFaultsLabE2E::repeatedFailedSessionRequestsGiveOneReport()
{
    connectAndAttach();
    if (QTest::currentTestFailed())
        return;
    const QString failed = QStringLiteral("getinfo.php?user=tech@acme&extrainfo=1 200 -255");
    QCOMPARE(m_lab.portalRequests(failed), 0);
    QVERIFY(m_lab.lab({"fault", "getinfo-code", "-255"}));

    QTRY_VERIFY2_WITH_TIMEOUT(output().contains(MachineReport), qPrintable(m_lab.home().log() + output()),
                              60000);
    // The report came with the fifth failed request (three tolerated, the fourth counted), not
    // before, and the exchange stopped there: three more periods bring neither a request nor a
    // report. (Once in CI the log held six at the moment the report was read; what counts is
    // that none follow it.)
    const qsizetype atReport = m_lab.portalRequests(failed);
    QVERIFY2(atReport >= 5 && atReport <= 6, qPrintable(QString::number(atReport)));
    QTest::qWait(6000);
    QCOMPARE(m_lab.portalRequests(failed), atReport);
    QCOMPARE(output().count(MachineReport), 1);
    // A failed request touches nothing on the device side.
    QVERIFY(m_lab.hasDeviceRoutes());
    QCOMPARE(page("velmoraEnvironment.vpn_state", 10), QByteArray("\"4\""));
}

void TestConnectionFaultsLabE2E::detachStopsTheDeviceSideKeepsTheTunnelAndAllowsTheClose()
{
    connectAndAttach();
    if (QTest::currentTestFailed())
        return;
    ClientHome &home = m_lab.home();
    QVERIFY(askToClose());
    QTRY_VERIFY_WITH_TIMEOUT(output().contains(StillConnectedWarning), 30000);
    QCOMPARE(m_client->state(), QProcess::Running);
    // The device offers Lanseek, so the exchange had the service start the bridge.
    QVERIFY2(m_lab.serviceLog().contains("l2ovl3_start tap,10.0.1.2,7801,192.168.100.1,0,,0"),
             qPrintable(m_lab.serviceLog()));

    QVERIFY(m_lab.lab({"portal", "detach", "tech@acme"}));
    QTRY_VERIFY2_WITH_TIMEOUT(!m_lab.hasAnyDeviceRoute(), m_lab.routes().constData(), 30000);
    // Only the device side ends: the tunnel, its OpenVPN and the portal page stay.
    QCOMPARE(page("velmoraEnvironment.vpn_state === '3'"), QByteArray("true"));
    QVERIFY(m_lab.tunnelUp());
    QCOMPARE(m_lab.openvpnPids().size(), 1);
    QVERIFY(!m_lab.machineAnswers());
    const QString service = m_lab.serviceLog();
    QVERIFY(service.contains("route delete 192.168.100.0 mask 255.255.255.0 10.0.1.1"));
    QVERIFY(service.contains("route delete 10.0.1.2 mask 255.255.255.255 10.0.1.1"));
    QVERIFY(service.contains("route delete 192.168.101.0 mask 255.255.255.0"));
    QVERIFY2(service.contains("l2ovl3_stop"), qPrintable(service));
    QVERIFY2(!output().contains("The networkroute to the machine network could not be"),
             output().constData());

    // The session was forgotten, not only unrouted: attached again, it is routed again.
    QVERIFY(m_lab.lab({"portal", "attach", "tech@acme", "press1"}));
    QTRY_VERIFY2_WITH_TIMEOUT(m_lab.hasDeviceRoutes(), qPrintable(m_lab.routes() + home.log()), 60000);
    QCOMPARE(page("velmoraEnvironment.vpn_state === '4'"), QByteArray("true"));
    QVERIFY(m_lab.lab({"portal", "detach", "tech@acme"}));
    QCOMPARE(page("velmoraEnvironment.vpn_state === '3'"), QByteArray("true"));

    // No longer connected to a device, the close goes through and takes the tunnel along.
    QVERIFY(askToClose());
    QVERIFY2(m_client->waitForFinished(60000), qPrintable(home.log() + output()));
    QCOMPARE(m_client->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_client->exitCode(), 0);
    QCOMPARE(output().count(StillConnectedWarning), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!m_lab.tunnelUp() && m_lab.openvpnPids().isEmpty(), 30000);
    QVERIFY(!m_lab.hasAnyDeviceRoute());
}

void TestConnectionFaultsLabE2E::killedClientLeavesNoRouteBridgeOrOpenVpn()
{
    connectAndAttach();
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(m_lab.serviceLog().contains("l2ovl3_start tap,10.0.1.2,7801,192.168.100.1,0,,0"),
             qPrintable(m_lab.serviceLog()));
    QCOMPARE(m_lab.openvpnPids().size(), 1);

    // Killed as a crash or an ended session kills it: the program itself cleans up nothing.
    const qint64 pid = m_client->processId();
    QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    QVERIFY(m_client->waitForFinished(10000));
    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY2_WITH_TIMEOUT(!m_lab.hasAnyDeviceRoute() && m_lab.openvpnPids().isEmpty() &&
                                  !m_lab.tunnelUp(),
                              qPrintable(m_lab.routes() + m_lab.serviceLog().right(2000)), 10000);
    qInfo("routes, tunnel and openvpn gone %lld ms after the kill", qint64(clock.elapsed()));
    const QString gone = QStringLiteral("[cleanup], client process %1 (uid 0) is gone: ").arg(pid);
    // The service names what the gone program had: its bridge and each route it added, stopped
    // and deleted now or gone with the tunnel already (the launcher ends the program's openvpn
    // as well).
    QTRY_VERIFY2_WITH_TIMEOUT(m_lab.serviceLog().contains(gone + QStringLiteral("bridge ")),
                              qPrintable(cleanupLines()), 5000);
    QVERIFY2(!m_lab.serviceLog().contains(gone + QStringLiteral("bridge could not be stopped")),
             qPrintable(cleanupLines()));
    for (const char *route : {"route 192.168.100.0/24 via 10.0.1.1 ", "route 192.168.101.0/24 via 10.0.1.1 ",
                              "route 10.0.1.2/32 via 10.0.1.1 "})
        QVERIFY2(m_lab.serviceLog().contains(gone + QString::fromLatin1(route)), qPrintable(cleanupLines()));
}

QTEST_GUILESS_MAIN(TestConnectionFaultsLabE2E)
#include "tst_connection_faults_lab_e2e.moc"
