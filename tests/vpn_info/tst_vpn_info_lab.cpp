// The information exchange against a private lab with the real programs: openvpn through the
// launcher into the lab's VPN server, the lab portal answering getinfo inside the tunnel, and a
// real orvaneserv in the lab's pc namespace changing the pc's routing table. The session is
// attached to the device as the page's button would; then the machine network behind the
// device must be reachable, and tear-down and route deletion must take the routes away again.
#include "../portal/fake_browser.h"
#include "../portal/recorders.h"
#include "client/core/main_controller.h"
#include "client/core/parameters.h"
#include "client/vpn/orvane_exchange.h"
#include "client/vpn/orvane_info.h"
#include "client/vpn/ovpn_connector.h"
#include "lab_fixture.h"
#include "service_harness.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>
#include <QtTest>

using namespace LabFixture;

// Keeps the device service calls it receives as strings in call order and starts nothing. The
// tests compare the whole list, so an extra, missing or reordered call fails them.
class LabServices : public OrvaneDeviceServices
{
public:
    QStringList calls;
    void StartVCOMLan(const QString &lanIp, const QString &setting) override
    {
        calls << QStringLiteral("StartVCOMLan:") + lanIp + QLatin1Char(',') + setting;
    }
    void StopVCOMLan() override { calls << QStringLiteral("StopVCOMLan"); }
    void SetUSB_State2Web() override { calls << QStringLiteral("SetUSB_State2Web"); }
};

static QStringList pcRoutes()
{
    QProcess p;
    p.start(QStringLiteral("ip"), {QStringLiteral("-n"), Prefix() + QStringLiteral("-pc"),
                                   QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("show")});
    p.waitForFinished(5000);
    QStringList lines;
    for (const QString &l :
         QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines << l.section(QStringLiteral(" dev "), 0, 0).trimmed();
    return lines;
}

// The machine host's TCP echo: true when the text comes back.
static bool echoes(const QString &host)
{
    QTcpSocket s;
    s.connectToHost(host, 7);
    if (!s.waitForConnected(3000))
        return false;
    s.write("velmora\n");
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    // The reply may arrive in pieces, so reading goes on until a newline is in. It also ends after
    // about 3 seconds in total, or as soon as 500 ms pass without new data.
    while (!got.contains('\n') && clock.elapsed() < 3000 && s.waitForReadyRead(500))
        got += s.readAll();
    return got == "velmora\n";
}

static const QStringList DeviceRoutes{QStringLiteral("10.0.1.2 via 10.0.1.1"),
                                      QStringLiteral("192.168.100.0/24 via 10.0.1.1"),
                                      QStringLiteral("192.168.101.0/24 via 10.0.1.1")};

// One match is enough, so !hasAny() means that all three routes are gone. To prove that all are
// present, a test has to check each entry itself.
static bool hasAny(const QStringList &routes)
{
    for (const QString &r : DeviceRoutes)
        if (routes.contains(r))
            return true;
    return false;
}

// Qt Test runs the private slots in the order they are declared, and all of them share one form,
// connector, exchange and service. Flags and routes therefore carry over from one test to the
// next: the detach test needs those made by the first test.
class TestVpnInfoLab : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void passRoutesTheDeviceNetworksAndReachesTheMachine();
    void detachedDeviceStopsEverythingAndDeletesTheRoutes();
    void deleteRoutes2DeviceRemovesTheRoutes();
    void fiveFailedRequestsGiveOneReport();

private:
    // m_memo is never cleared, so the count covers the whole run. Only the difference between two
    // readings says something about a single step.
    int routeCommands() const { return int(m_memo.filter(QStringLiteral("SND-OrvaneServ: route ")).size()); }

    ClientWorld m_world;
    ServiceUnderTest m_service;
    FakeBrowser m_browser;
    PeersRecorder m_peers;
    MessageRecorder m_messages;
    TForm_Main *m_form = nullptr;
    TForm_ovpn_connector *m_connector = nullptr;
    LabServices m_services;
    OrvaneExchange *m_exchange = nullptr;
    QStringList m_memo;
};

void TestVpnInfoLab::initTestCase()
{
    QString why;
    QVERIFY2(m_world.setUp(&why), qPrintable(why));
    QVERIFY(m_service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath()));
    m_service.start(7800);
    // Connects once as a client to prove that the service accepts connections on port 7800,
    // waiting up to 5 seconds for it.
    LineClient probe;
    QVERIFY2(probe.connectWhenListening(7800, 5000), "orvaneserv does not listen");
    probe.close();

    m_form = new TForm_Main(&m_browser, &m_peers, QString(), this);
    m_form->setMessageView(&m_messages);
    m_form->working_username = QStringLiteral("tech@acme");
    // Ten minutes, so that this timer does not fire between the exchanges the tests start
    // themselves.
    m_form->TimerConnectUoIP.setInterval(600000);
    m_connector = new TForm_ovpn_connector(this);
    // Connected before the tunnel and the service connection are opened, so their diagnostic lines
    // are in m_memo too.
    connect(m_connector, &TForm_ovpn_connector::diagnosticLine, this,
            [this](const QString &t) { m_memo << t; });
    m_exchange = new OrvaneExchange(*m_form, *m_connector, &m_services, this);

    QCOMPARE(m_connector->ConnectOVPN(QStringLiteral("tech@acme"), QStringLiteral("Lab-Pass-1"), QString(),
                                      QString()),
             1);
    QVERIFY(m_connector->ConnectToOrvaneServ());
}

void TestVpnInfoLab::cleanupTestCase()
{
    // Routes go first, while the tunnel and the service connection are still up, because route
    // commands are sent through that service. The null checks are needed because a failed check in
    // initTestCase() returns early and Qt Test still calls this function.
    if (m_exchange)
        m_exchange->DeleteRoutes2Device();
    if (m_connector) {
        m_connector->DisConnectOVPN();
        m_connector->DisconnectFromOrvaneServ();
    }
    if (m_service.isPrepared())
        m_service.stop();
    m_world.tearDown();
}

void TestVpnInfoLab::init()
{
    m_world.resetSettings();
    GlobalSettings.version = QStringLiteral("1");
    GlobalSettings.ManufacturerSupport = QStringLiteral("support@example.test");
    m_messages.messages.clear();
    m_services.calls.clear();
    // Clearing here rather than at the end of a test removes a fault even when the test that set
    // it stopped early.
    Labctl({QStringLiteral("fault"), QStringLiteral("clear")});
}

void TestVpnInfoLab::passRoutesTheDeviceNetworksAndReachesTheMachine()
{
    // Shows that the routes and the machine are absent beforehand, so that their later presence is
    // due to the exchange.
    QVERIFY(!hasAny(pcRoutes()));
    QVERIFY(!echoes(QStringLiteral("192.168.100.10")));
    QCOMPARE(Labctl({QStringLiteral("portal"), QStringLiteral("attach"), QStringLiteral("tech@acme"),
                     QStringLiteral("press1")}),
             0);
    QCOMPARE(m_exchange->CommunicateOrvane(), 0);
    // value(0) gives a default message for an empty list, so the failure text can be built even
    // when there is no message.
    QVERIFY2(m_messages.messages.isEmpty(), qPrintable(m_messages.messages.value(0).text));
    const QStringList routes = pcRoutes();
    for (const QString &r : DeviceRoutes)
        QVERIFY2(routes.contains(r), qPrintable(routes.join(QLatin1Char('\n'))));
    QVERIFY(m_form->RouteAdded && m_form->VPNNetworkRouteAdded);
    QVERIFY(echoes(QStringLiteral("192.168.100.10")));
    QVERIFY(echoes(QStringLiteral("192.168.101.10")));

    // The device's services as the lab's device describes them.
    QCOMPARE(m_services.calls, (QStringList{"StartVCOMLan:192.168.100.1,1", "SetUSB_State2Web"}));
    QCOMPARE(m_form->VUSBoverIP_TMP_IP, QStringLiteral("10.0.1.2"));
    // The comparison is exact: the port text keeps its trailing carriage return.
    QCOMPARE(m_form->VUSBoverIP_TMP_PORT, QStringLiteral("3240\r"));
    QVERIFY(m_form->VLanseekactive);
    QVERIFY(
        m_memo.contains(QStringLiteral("SND-OrvaneServ: l2ovl3_start tap,10.0.1.2,7801,192.168.100.1,0,,0")));

    // A second pass changes no route.
    const int sent = routeCommands();
    // The device is still attached and its routes are set, so this pass must send no further route
    // command. StartVCOMLan must also stay at one call over both passes, as init() empties the
    // list only between tests.
    QCOMPARE(m_exchange->CommunicateOrvane(), 0);
    QCOMPARE(routeCommands(), sent);
    QCOMPARE(m_services.calls.count(QStringLiteral("StartVCOMLan:192.168.100.1,1")), 1);
}

void TestVpnInfoLab::detachedDeviceStopsEverythingAndDeletesTheRoutes()
{
    // Without routes in place, the checks below that they are gone would prove nothing.
    if (!m_form->RouteAdded)
        QSKIP("needs the routes of the previous test");
    // The page's detach: the portal now answers -3.
    QCOMPARE(Labctl({QStringLiteral("portal"), QStringLiteral("detach"), QStringLiteral("tech@acme")}), 0);
    // A detached device is a normal outcome: the result is 0 and no message is shown.
    QCOMPARE(m_exchange->CommunicateOrvane(), 0);
    QVERIFY(m_memo.contains(QStringLiteral("SND-OrvaneServ: l2ovl3_stop")));
    QCOMPARE(m_services.calls, (QStringList{"StopVCOMLan", "SetUSB_State2Web"}));
    QVERIFY(!m_form->VLanseekactive && !m_form->VCOMLanConnected && !m_form->VUSBoverIPPresent);
    QVERIFY(!m_form->RouteAdded && !m_form->VPNNetworkRouteAdded);
    QVERIFY(ActiveConnection.vpn_device_ip.isEmpty());
    const QStringList routes = pcRoutes();
    QVERIFY2(!hasAny(routes), qPrintable(routes.join(QLatin1Char('\n'))));
    QVERIFY(!echoes(QStringLiteral("192.168.100.10")));
    QVERIFY(m_messages.messages.isEmpty());
}

void TestVpnInfoLab::deleteRoutes2DeviceRemovesTheRoutes()
{
    // The previous test left the device detached, so it is attached again to get the routes back.
    QCOMPARE(Labctl({QStringLiteral("portal"), QStringLiteral("attach"), QStringLiteral("tech@acme"),
                     QStringLiteral("press1")}),
             0);
    QCOMPARE(m_exchange->CommunicateOrvane(), 0);
    QVERIFY(pcRoutes().contains(DeviceRoutes.at(1)));
    QVERIFY(echoes(QStringLiteral("192.168.100.10")));
    // Called directly while the portal still reports the device as attached, so the removal does
    // not depend on a detach answer.
    m_exchange->DeleteRoutes2Device();
    QVERIFY(!m_form->RouteAdded && !m_form->VPNNetworkRouteAdded);
    const QStringList routes = pcRoutes();
    QVERIFY2(!hasAny(routes), qPrintable(routes.join(QLatin1Char('\n'))));
    QVERIFY(m_messages.messages.isEmpty());
}

void TestVpnInfoLab::fiveFailedRequestsGiveOneReport()
{
    QCOMPARE(Labctl({QStringLiteral("fault"), QStringLiteral("getinfo-code"), QStringLiteral("-255")}), 0);
    // Earlier exchanges may have changed the count; from zero, the five calls below are failures
    // one to five.
    m_form->OrvaneConnectErrorCount = 0;
    QList<int> results;
    for (int i = 0; i < 5; ++i)
        results << m_exchange->CommunicateOrvane();
    // The first four failures return 0 and stay silent; the fifth returns the portal's code and
    // shows the single message.
    QCOMPARE(results, (QList<int>{0, 0, 0, 0, -255}));
    QCOMPARE(m_messages.messages.size(), 1);
    QCOMPARE(m_messages.messages.first().text,
             QStringLiteral("An error occured while connecting to the machine.\r\n") +
                 OrvaneFailureReason(-255));
}

int main(int argc, char **argv)
{
    // A result of zero or more is the exit code of a finished run and is passed on. A negative one
    // means that this process has to run the tests itself.
    const int outer = RunInLab(argc, argv, "ti");
    if (outer >= 0)
        return outer;
    QCoreApplication app(argc, argv);
    TestVpnInfoLab test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_vpn_info_lab.moc"
