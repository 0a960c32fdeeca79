// One exchange pass against a scripted portal on loopback and a recording service peer: which
// route lines go to the service in which order, which device services start and stop, the -3
// tear-down, the failure counting and reports, and the two timers.
#include "../portal/fake_browser.h"
#include "../portal/recorders.h"
#include "../vpn/fake_line_peer.h"
#include "client/core/main_controller.h"
#include "client/core/parameters.h"
#include "client/vpn/orvane_exchange.h"
#include "client/vpn/orvane_info.h"
#include "client/vpn/ovpn_connector.h"
#include "scripted_portal.h"

#include <QtTest>

class RecordingServices : public OrvaneDeviceServices
{
public:
    QStringList calls;
    bool usbConnected = false;
    void StartVCOMLan(const QString &lanIp, const QString &setting) override
    {
        calls << QStringLiteral("StartVCOMLan:") + lanIp + QLatin1Char(',') + setting;
    }
    void StopVCOMLan() override { calls << QStringLiteral("StopVCOMLan"); }
    bool USBoverIPConnected() const override { return usbConnected; }
    void SearchUSBoverIP(const QString &ip) override { calls << QStringLiteral("SearchUSBoverIP:") + ip; }
    void SetUSB_State2Web() override { calls << QStringLiteral("SetUSB_State2Web"); }
};

namespace {
const QByteArray ActiveReply =
    "1:10.0.1.150,10.0.1.2,192.168.100.0,255.255.255.0,192.168.100.0,10.0.1.1,1,7801,0,,3\n";
const QByteArray DeviceReply =
    "1:192.168.100.1,255.255.255.0,1122334455,Press-Line-1,1.0,VR-200,10.0.1.2,1,1,dev-press1,2,1\n";
// Three LAN routes announced, one usable item listed.
const QByteArray LanReply = "1:192.168.101.0|255.255.255.0|10.0.1.1,bad|item\n";
const QString NetAdd = QStringLiteral("route add 192.168.100.0 mask 255.255.255.0 10.0.1.1");
const QString HostAdd = QStringLiteral("route add 10.0.1.2 mask 255.255.255.255 10.0.1.1");
const QString LanDel = QStringLiteral("route delete 192.168.101.0 mask 255.255.255.0 10.0.1.1");
const QString LanAdd = QStringLiteral("route add 192.168.101.0 mask 255.255.255.0 10.0.1.1");
} // namespace

class TestOrvaneExchange : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void passAddsRoutesAndStartsServicesOnce();
    void minusThreeStopsEverythingOnTheDeviceSide();
    void failureReports_data();
    void failureReports();
    void refusedRoutesAreReported();
    void nothingWithoutAnActiveConnection();
    void timersRunPassesAndReArm();
    void aPassInsideAPassDoesNothing();
    void askedInformationGoesOutAtOnceWhenReady();
    void sessionNotReadyLeavesThePassToTheDeadline_data();
    void sessionNotReadyLeavesThePassToTheDeadline();
    void askedDuringTheConnectGoesOutOnceEstablished();

private:
    int activeRequests() const
    {
        return int(m_portal->paths().count(QStringLiteral("getinfo.php?user=tech@acme&extrainfo=1")));
    }
    QStringList serviceLines() const
    {
        return m_service->received.filter(QRegularExpression(QStringLiteral("^(route|l2ovl3)")));
    }

    FakeBrowser *m_browser = nullptr;
    PeersRecorder *m_peers = nullptr;
    MessageRecorder *m_messages = nullptr;
    TForm_Main *m_form = nullptr;
    TForm_ovpn_connector *m_connector = nullptr;
    RecordingServices *m_services = nullptr;
    OrvaneExchange *m_exchange = nullptr;
    ScriptedPortal *m_portal = nullptr;
    FakeLinePeer *m_service = nullptr;
};

void TestOrvaneExchange::init()
{
    GlobalSettings = tGlobal();
    GlobalSettings.version = QStringLiteral("1");
    GlobalSettings.ManufacturerSupport = QStringLiteral("support@example.test");
    GlobalSettings.ErrorCountConnOrvane = 3;
    GlobalSettings.L2ovl3_enable = true;
    GlobalSettings.L2ovl3_Log_enable = false;
    ResetInfoOrvane(ActiveConnection);

    m_portal = new ScriptedPortal;
    QVERIFY(m_portal->listen());
    m_portal->text(QStringLiteral("getinfo.php?user=tech@acme&extrainfo=1"), ActiveReply);
    m_portal->text(QStringLiteral("getinfo.php?user=tech@acme&info=device"), DeviceReply);
    m_portal->text(QStringLiteral("getinfo.php?user=tech@acme&info=device_lanroutes"), LanReply);
    m_portal->text(QStringLiteral("getinfo.php?user=tech@acme&info=device_usb"), "1:3240\n");

    m_service = new FakeLinePeer;
    QVERIFY(m_service->listen(0));
    m_service->setGreeting("Welcome to Orvane server\r\n");
    // The first reply line is the verdict; the output lines that follow do not matter here.
    m_service->addRule(QStringLiteral("route"), "OK, \r\n");
    m_service->addRule(QStringLiteral("l2ovl3_start"), "OK\r\n");
    m_service->addRule(QStringLiteral("l2ovl3_stop"), "OK\r\n");

    m_browser = new FakeBrowser;
    m_peers = new PeersRecorder;
    m_messages = new MessageRecorder;
    m_form = new TForm_Main(m_browser, m_peers, QString());
    m_form->setMessageView(m_messages);
    m_form->working_username = QStringLiteral("tech@acme");
    // Started USB timers stay visible to the checks (nothing here handles their expiry).
    m_form->TimerConnectUoIP.setInterval(60000);
    m_form->TimerDisConnectAllUoIP.setInterval(60000);
    m_connector = new TForm_ovpn_connector;
    m_connector->setOrvaneBaseUrl(m_portal->baseUrl());
    m_connector->setOrvaneServPort(m_service->port());
    QVERIFY(m_connector->ConnectToOrvaneServ());
    m_services = new RecordingServices;
    m_exchange = new OrvaneExchange(*m_form, *m_connector, m_services);
}

void TestOrvaneExchange::cleanup()
{
    delete m_exchange;
    delete m_services;
    m_connector->DisconnectFromOrvaneServ(); // spares the second the connector waits after a close
    delete m_connector;
    delete m_form;
    delete m_messages;
    delete m_peers;
    delete m_browser;
    delete m_service;
    delete m_portal;
}

void TestOrvaneExchange::passAddsRoutesAndStartsServicesOnce()
{
    QCOMPARE(m_exchange->CommunicateOrvane(), 0);
    // The LAN routes stop at the end of the usable items although three were announced.
    QCOMPARE(serviceLines(),
             (QStringList{NetAdd, HostAdd, LanDel, LanAdd,
                          QStringLiteral("l2ovl3_start tap,10.0.1.2,7801,192.168.100.1,0,,0")}));
    QCOMPARE(m_portal->paths(),
             (QStringList{"getinfo.php?user=tech@acme&extrainfo=1", "getinfo.php?user=tech@acme&info=device",
                          "getinfo.php?user=tech@acme&info=device_usb",
                          "getinfo.php?user=tech@acme&info=device_lanroutes"}));
    QCOMPARE(m_services->calls, (QStringList{"StartVCOMLan:192.168.100.1,1", "SetUSB_State2Web"}));
    QVERIFY(m_form->RouteAdded && m_form->VPNNetworkRouteAdded && m_form->VCOMLanConnected);
    QVERIFY(m_form->VUSBoverIPPresent);
    QCOMPARE(m_form->VUSBoverIP_TMP_IP, QStringLiteral("10.0.1.2"));
    QCOMPARE(m_form->VUSBoverIP_TMP_PORT, QStringLiteral("3240\r"));
    QVERIFY(m_form->TimerConnectUoIP.isActive());
    QCOMPARE(m_form->VRS_COM_TMP_LAN_IP, QStringLiteral("192.168.100.1"));
    QCOMPARE(m_form->VRS_COM_TMP_ACTIVE, QStringLiteral("1"));
    QCOMPARE(m_form->VSERVICES_CONNECT, 1);
    QVERIFY(m_form->VLanseekactive);
    QCOMPARE(m_form->VLanseekState, 1);
    QVERIFY(m_messages->messages.isEmpty());

    // The next pass adds nothing again and starts nothing twice.
    m_form->TimerConnectUoIP.stop();
    QCOMPARE(m_exchange->CommunicateOrvane(), 0);
    QCOMPARE(serviceLines().size(), 5);
    QCOMPARE(m_services->calls.count(QStringLiteral("StartVCOMLan:192.168.100.1,1")), 1);

    // The device switches its services off: the serial ports stop, USB is taken down.
    m_services->usbConnected = true;
    m_portal->text(QStringLiteral("getinfo.php?user=tech@acme&info=device"),
                   "1:192.168.100.1,255.255.255.0,1,N,1.0,VR-200,10.0.1.2,1,1,dev,2,0\n");
    QCOMPARE(m_exchange->CommunicateOrvane(), 0);
    QVERIFY(!m_form->VCOMLanConnected);
    QCOMPARE(m_services->calls.last(), QStringLiteral("StopVCOMLan"));
    QVERIFY(m_form->TimerDisConnectAllUoIP.isActive());

    m_exchange->DeleteRoutes2Device();
    QCOMPARE(serviceLines().mid(5),
             (QStringList{QStringLiteral("route delete 192.168.100.0 mask 255.255.255.0 10.0.1.1"),
                          QStringLiteral("route delete 10.0.1.2 mask 255.255.255.255 10.0.1.1"), LanDel}));
    QVERIFY(!m_form->RouteAdded && !m_form->VPNNetworkRouteAdded);
    m_exchange->DeleteRoutes2Device(); // nothing left to delete
    QCOMPARE(serviceLines().size(), 8);
}

void TestOrvaneExchange::minusThreeStopsEverythingOnTheDeviceSide()
{
    QCOMPARE(m_exchange->CommunicateOrvane(), 0);
    m_services->usbConnected = true;
    m_services->calls.clear();
    m_form->OrvaneConnectErrorCount = 2;
    m_portal->text(QStringLiteral("getinfo.php?user=tech@acme&extrainfo=1"), "-3:\n");
    QCOMPARE(m_exchange->CommunicateOrvane(), 0);
    QCOMPARE(serviceLines().mid(5),
             (QStringList{QStringLiteral("l2ovl3_stop"),
                          QStringLiteral("route delete 192.168.100.0 mask 255.255.255.0 10.0.1.1"),
                          QStringLiteral("route delete 10.0.1.2 mask 255.255.255.255 10.0.1.1"), LanDel}));
    QCOMPARE(m_services->calls, (QStringList{"StopVCOMLan", "SetUSB_State2Web"}));
    QVERIFY(m_form->TimerDisConnectAllUoIP.isActive());
    QVERIFY(!m_form->VLanseekactive && !m_form->VCOMLanConnected && !m_form->VUSBoverIPPresent);
    QVERIFY(!m_form->RouteAdded && !m_form->VPNNetworkRouteAdded);
    QCOMPARE(m_form->VLanseekState, 0);
    QCOMPARE(m_form->OrvaneConnectErrorCount, 0);
    QVERIFY(ActiveConnection.vpn_device_ip.isEmpty() &&
            ActiveConnection.extendedroutes_list_cmddel.isEmpty());
    QVERIFY(m_messages->messages.isEmpty());
}

void TestOrvaneExchange::failureReports_data()
{
    QTest::addColumn<QByteArray>("reply"); // empty: the portal answers 500
    QTest::addColumn<QList<int>>("results");
    QTest::addColumn<QString>("reason");
    const QString unreachable = OrvaneFailureReason(-255);
    QTest::newRow("-255 five times: one report, on the fifth")
        << QByteArray("-255:\n") << QList<int>{0, 0, 0, 0, -255, 0} << unreachable;
    QTest::newRow("failed request counts as -255")
        << QByteArray() << QList<int>{0, 0, 0, 0, -255} << unreachable;
    QTest::newRow("-1 at once")
        << QByteArray("-1:\n") << QList<int>{-1}
        << "The IP-address of your vpn connection is not equal to the stored VPN-IP-addres in your account.";
    QTest::newRow("-2 at once") << QByteArray("-2:\n") << QList<int>{-2}
                                << "Your username is not found in that account.";
    QTest::newRow("0 without a reason") << QByteArray("0:\n") << QList<int>{0} << "";
    QTest::newRow("unknown code: nothing") << QByteArray("-7:\n") << QList<int>{0, 0} << "";
}

void TestOrvaneExchange::failureReports()
{
    QFETCH(QByteArray, reply);
    QFETCH(QList<int>, results);
    QFETCH(QString, reason);
    if (reply.isEmpty())
        m_portal->answer(QStringLiteral("getinfo.php?user=tech@acme&extrainfo=1"),
                         {500, "text/plain", "", {}, false});
    else
        m_portal->text(QStringLiteral("getinfo.php?user=tech@acme&extrainfo=1"), reply);
    QList<int> got;
    for (int i = 0; i < results.size(); ++i)
        got << m_exchange->CommunicateOrvane();
    QCOMPARE(got, results);
    const int reports = int(results.size() - results.count(0)) + (reply == "0:\n" ? 1 : 0);
    QCOMPARE(m_messages->messages.size(), reports);
    if (reports > 0) {
        QCOMPARE(m_messages->messages.first().text,
                 QStringLiteral("An error occured while connecting to the machine.\r\n") + reason);
        QCOMPARE(m_messages->messages.first().type, 0);
    }
    QVERIFY(serviceLines().isEmpty());
}

void TestOrvaneExchange::refusedRoutesAreReported()
{
    FakeLinePeer refusing;
    QVERIFY(refusing.listen(0));
    refusing.addRule(QStringLiteral("route add 192.168.100.0"), "FAIL\r\n");
    refusing.addRule(QStringLiteral("route delete"), "OK, \r\n");
    refusing.addRule(QStringLiteral("route add 192.168.101.0"), "FAIL\r\n");
    refusing.addRule(QStringLiteral("l2ovl3_start"), "FAIL,-155\r\n");
    m_connector->setOrvaneServPort(refusing.port());
    QVERIFY(m_connector->ConnectToOrvaneServ());
    m_portal->text(QStringLiteral("getinfo.php?user=tech@acme&info=device_lanroutes"),
                   "1:192.168.101.0|255.255.255.0|10.0.1.1,192.168.102.0|255.255.255.0|10.0.1.1\n");
    QCOMPARE(m_exchange->CommunicateOrvane(), 0);
    const QString added = QStringLiteral("The networkroute to the machine network could not be "
                                         "added.\r\nPlease send the following errorcode to "
                                         "support@example.test. Error=%1")
                              .arg(int(TForm_ovpn_connector::RouteRefused));
    QCOMPARE(m_messages->messages.size(), 2);
    QCOMPARE(m_messages->messages.at(0).text, added);
    QCOMPARE(m_messages->messages.at(1).text, added);
    // The host route is not tried after the network route failed; the LAN loop stops at its
    // first failure, and the LAN routes are not asked for again.
    QCOMPARE(refusing.received.filter(QStringLiteral("route")), (QStringList{NetAdd, LanDel, LanAdd}));
    QVERIFY(!m_form->RouteAdded);
    QVERIFY(m_form->VPNNetworkRouteAdded);
    QCOMPARE(m_form->VLanseekState, -155);
    QVERIFY(m_form->VLanseekactive);
}

void TestOrvaneExchange::nothingWithoutAnActiveConnection()
{
    GlobalSettings.version = QStringLiteral("2");
    m_form->Connected2VPN_V2 = false;
    QCOMPARE(m_exchange->CommunicateOrvane(), 0);
    QVERIFY(m_portal->requests.isEmpty());

    // Fewer than six fields: no routes, no device request, no report.
    GlobalSettings.version = QStringLiteral("1");
    m_portal->text(QStringLiteral("getinfo.php?user=tech@acme&extrainfo=1"), "1:a,b,c,d,e\n");
    QCOMPARE(m_exchange->CommunicateOrvane(), 0);
    QCOMPARE(m_portal->requests.size(), 1);
    QVERIFY(serviceLines().isEmpty());
    QVERIFY(m_messages->messages.isEmpty());
}

void TestOrvaneExchange::timersRunPassesAndReArm()
{
    // TimerOrvane runs a pass on its own expiry and goes on while passes return 0.
    m_form->TimerOrvane.setInterval(20);
    m_form->TimerOrvane.start();
    QTRY_VERIFY_WITH_TIMEOUT(m_form->RouteAdded, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(m_portal->requests.filter(QStringLiteral("extrainfo")).size() >= 2, 5000);
    // Between passes that returned 0 it is armed again.
    QVERIFY(m_form->TimerOrvane.isActive());
    // A reported failure stops it.
    m_portal->text(QStringLiteral("getinfo.php?user=tech@acme&extrainfo=1"), "-2:\n");
    QTRY_VERIFY_WITH_TIMEOUT(m_messages->messages.size() == 1, 5000);
    QTest::qWait(100);
    QVERIFY(!m_form->TimerOrvane.isActive());
    QCOMPARE(m_messages->messages.size(), 1);
    // While the program closes it stops after the pass.
    m_portal->text(QStringLiteral("getinfo.php?user=tech@acme&extrainfo=1"), ActiveReply);
    m_form->Closeinprogress = true;
    m_exchange->TimerOrvaneTimer();
    QVERIFY(!m_form->TimerOrvane.isActive());
    m_form->Closeinprogress = false;

    // TimerGetSetOrvaneInfo goes on only while passes fail.
    m_portal->text(QStringLiteral("getinfo.php?user=tech@acme&extrainfo=1"), "-255:\n");
    m_form->TimerGetSetOrvaneInfo.setInterval(20);
    m_form->TimerGetSetOrvaneInfo.start();
    QTRY_VERIFY_WITH_TIMEOUT(m_form->OrvaneConnectErrorCount >= 2, 5000);
    QVERIFY(m_form->TimerGetSetOrvaneInfo.isActive());
    m_portal->text(QStringLiteral("getinfo.php?user=tech@acme&extrainfo=1"), ActiveReply);
    QTRY_VERIFY_WITH_TIMEOUT(m_form->OrvaneConnectErrorCount == 0, 5000);
    QTest::qWait(100);
    QVERIFY(!m_form->TimerGetSetOrvaneInfo.isActive());
}

void TestOrvaneExchange::aPassInsideAPassDoesNothing()
{
    ScriptedPortal::Answer slow{200, "text/plain", ActiveReply, {}, false, 300};
    m_portal->answer(QStringLiteral("getinfo.php?user=tech@acme&extrainfo=1"), slow);
    int inner = -1;
    QTimer::singleShot(100, this, [&] {
        // The portal answers -3 to the inner request, were it sent.
        m_portal->text(QStringLiteral("getinfo.php?user=tech@acme&extrainfo=1"), "-3:\n");
        inner = m_exchange->CommunicateOrvane();
    });
    QCOMPARE(m_exchange->CommunicateOrvane(), 0);
    QCOMPARE(inner, 0);
    QCOMPARE(m_portal->requests.filter(QStringLiteral("extrainfo")).size(), 1);
    QVERIFY(m_form->RouteAdded);
    QCOMPARE(serviceLines().filter(QStringLiteral("route delete 192.168.100.0")).size(), 0);
    QCOMPARE(m_services->calls.count(QStringLiteral("StartVCOMLan:192.168.100.1,1")), 1);
}

void TestOrvaneExchange::askedInformationGoesOutAtOnceWhenReady()
{
    // The page's update command arms TimerGetSetOrvaneInfo. Its interval is far away here: a
    // pass before it can only be the request that goes out at once.
    QSignalSpy routes(m_exchange, &OrvaneExchange::routesChanged);
    m_form->TimerGetSetOrvaneInfo.setInterval(60000);
    m_form->TimerGetSetOrvaneInfo.start();
    QVERIFY(m_portal->requests.isEmpty()); // not inside whatever armed the timer
    QTRY_VERIFY_WITH_TIMEOUT(m_form->RouteAdded, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(serviceLines().size() == 5, 10000);
    // The whole pass ran as the deadline's would have, and is the deadline's: no second one.
    QCOMPARE(serviceLines(),
             (QStringList{NetAdd, HostAdd, LanDel, LanAdd,
                          QStringLiteral("l2ovl3_start tap,10.0.1.2,7801,192.168.100.1,0,,0")}));
    QVERIFY(!m_form->TimerGetSetOrvaneInfo.isActive());
    QCOMPARE(activeRequests(), 1);
    QCOMPARE(routes.count(), 1);
    // Deleting the routes tells it too.
    m_exchange->DeleteRoutes2Device();
    QVERIFY(!m_form->RouteAdded);
    QCOMPARE(routes.count(), 2);
}

void TestOrvaneExchange::sessionNotReadyLeavesThePassToTheDeadline_data()
{
    QTest::addColumn<QByteArray>("first");    // the portal's answer to the early request
    QTest::addColumn<QByteArray>("deadline"); // its answer when the deadline's pass asks
    QTest::addColumn<bool>("routed");
    QTest::addColumn<int>("errorCount"); // OrvaneConnectErrorCount after the deadline's pass
    QTest::newRow("ready by the deadline") << QByteArray("-3:\n") << ActiveReply << true << 0;
    QTest::newRow("never ready: the tear-down, once")
        << QByteArray("-3:\n") << QByteArray("-3:\n") << false << 0;
    QTest::newRow("portal failing: counted as before")
        << QByteArray("-255:\n") << QByteArray("-255:\n") << false << 1;
    QTest::newRow("too few fields") << QByteArray("1:10.0.1.150,10.0.1.2\n") << ActiveReply << true << 0;
}

void TestOrvaneExchange::sessionNotReadyLeavesThePassToTheDeadline()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, deadline);
    QFETCH(bool, routed);
    QFETCH(int, errorCount);
    const QString active = QStringLiteral("getinfo.php?user=tech@acme&extrainfo=1");
    m_portal->text(active, first);
    m_form->TimerGetSetOrvaneInfo.setInterval(3000);
    m_form->TimerGetSetOrvaneInfo.start();
    QTRY_COMPARE_WITH_TIMEOUT(activeRequests(), 1, 2500);
    QTest::qWait(100);
    // Nothing was done on that answer, and the page's second update makes no second early request.
    QVERIFY(m_form->TimerGetSetOrvaneInfo.isActive());
    QVERIFY(serviceLines().isEmpty());
    QVERIFY(m_services->calls.isEmpty());
    QCOMPARE(m_form->OrvaneConnectErrorCount, 0);
    m_portal->text(active, deadline);
    m_form->TimerGetSetOrvaneInfo.start();
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->TimerGetSetOrvaneInfo.isActive() || m_form->OrvaneConnectErrorCount > 0,
                             10000);
    QTRY_COMPARE_WITH_TIMEOUT(activeRequests(), 2, 5000);
    QCOMPARE(m_form->RouteAdded, routed);
    QCOMPARE(m_form->OrvaneConnectErrorCount, errorCount);
    // The page heard of the USB devices once, from the deadline's pass (the routed pass or the
    // -3 tear-down), as it always has; a failed request tells it nothing.
    QCOMPARE(m_services->calls.count(QStringLiteral("SetUSB_State2Web")), errorCount > 0 ? 0 : 1);
    // A failing portal is asked again at the timer's interval, as before, with no early request.
    QCOMPARE(m_form->TimerGetSetOrvaneInfo.isActive(), errorCount > 0);
    m_form->TimerGetSetOrvaneInfo.stop();
    QCOMPARE(activeRequests(), 2);
}

void TestOrvaneExchange::askedDuringTheConnectGoesOutOnceEstablished()
{
    // Version 2: the page asks while its connect still announces the client. Nothing may go to
    // the portal before the connection is established; then the request goes at once.
    GlobalSettings.version = QStringLiteral("2");
    m_form->Connecting2VPN_V2 = true;
    m_form->TimerGetSetOrvaneInfo.setInterval(60000);
    m_form->TimerGetSetOrvaneInfo.start();
    QTest::qWait(300);
    QVERIFY(m_portal->requests.isEmpty());
    m_form->Connected2VPN_V2 = true;
    m_form->Connecting2VPN_V2 = false;
    m_exchange->ConnectionEstablished();
    QTRY_VERIFY_WITH_TIMEOUT(m_form->RouteAdded, 10000);
    QCOMPARE(activeRequests(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->TimerGetSetOrvaneInfo.isActive(), 10000);
}

QTEST_GUILESS_MAIN(TestOrvaneExchange)
#include "tst_orvane_exchange.moc"
