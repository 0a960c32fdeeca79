// The USB-over-IP manager against the real pieces on loopback: the lab's USB/IP server, a
// running orvaneserv whose vhci_hcd is a directory that behaves like it, and the manager's own
// connection to that service. The list rules, start and stop with their log lines, a device held
// by another computer, a server that is down, and the change notification.
#include "../service/service_harness.h"
#include "usbip_fixtures.h"

#include "client/usb/usb_over_ip.h"

#include <QtTest>

class TestUsbOverIp : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void findListsTheSharedDevices();
    void startAndStopWithTheirLogLines();
    void heldByAnotherComputerAndServerDown();
    void aChangeIsNoticed();
    void withoutVhciTheStartLogsIt();

private:
    std::unique_ptr<TForm_USBoverIP> manager(const QString &root = QString());

    LoopbackUsbIpServer m_server;
    std::unique_ptr<VhciDouble> m_vhci;
    std::unique_ptr<ServiceUnderTest> m_service;
    std::unique_ptr<TcpUsbServiceChannel> m_channel;
    std::unique_ptr<UsbIpLibrary> m_lib;
    QStringList m_log, m_messages;
};

void TestUsbOverIp::initTestCase()
{
    QVERIFY(m_server.start());
}

void TestUsbOverIp::cleanupTestCase() {}

void TestUsbOverIp::init()
{
    m_vhci = std::make_unique<VhciDouble>();
    QVERIFY(m_vhci->start());
    m_service = std::make_unique<ServiceUnderTest>();
    QVERIFY(m_service->prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath(),
                               {QStringLiteral("UsbSysfsRoot=") + m_vhci->root()}));
    m_service->start(0, {QStringLiteral("--usb-loopback-servers")}); // the USB/IP server is on loopback
    QVERIFY(m_service->waitUntilListening());
    m_channel = std::make_unique<TcpUsbServiceChannel>(m_service->port());
    m_lib = std::make_unique<UsbIpLibrary>(m_channel.get());
    m_lib->serverPort = m_server.port();
    m_log.clear();
    m_messages.clear();
    QVERIFY(m_server.setSwitches({}, false));
}

void TestUsbOverIp::cleanup()
{
    m_lib.reset();
    if (m_service)
        m_service->stop();
    m_service.reset();
    m_vhci.reset();
    QTRY_VERIFY(m_server.imported().isEmpty()); // the service's sockets are gone with it
}

std::unique_ptr<TForm_USBoverIP> TestUsbOverIp::manager(const QString &)
{
    auto m = std::make_unique<TForm_USBoverIP>(*m_lib);
    m->log = [this](const QString &t) { m_log << t; };
    m->errorMessage = [this](const QString &t) { m_messages << t; };
    m->FormCreate();
    return m;
}

void TestUsbOverIp::findListsTheSharedDevices()
{
    auto m = manager();
    QVERIFY(!m->VUSBoverIPNotRunning);
    QVERIFY(m_messages.isEmpty());
    QVERIFY(!m->Find(QString()));
    QVERIFY(m->Find(QStringLiteral("127.0.0.1")));
    QVERIFY(m->GetServerFound());
    const QList<tUsbDeviceRow> expected{{QStringLiteral("USB 0403:6001 (vendor specific)"),
                                         QStringLiteral("127.0.0.1"),
                                         QStringLiteral("1-1"),
                                         {},
                                         0},
                                        {QStringLiteral("USB 0781:5567 (mass storage)"),
                                         QStringLiteral("127.0.0.1"),
                                         QStringLiteral("1-2"),
                                         {},
                                         0},
                                        {QStringLiteral("USB 152d:0578 (mass storage)"),
                                         QStringLiteral("127.0.0.1"),
                                         QStringLiteral("2-1"),
                                         {},
                                         0}};
    QCOMPARE(m->rows, expected);
    QCOMPARE(m->FindPortFromList(QStringLiteral("1-2")), 1);
    QCOMPARE(m->FindPortFromList(QStringLiteral("3240")), -1);
    m->LV_DevicesClick(0);
    QVERIFY(m->connectEnabled && !m->disconnectEnabled);
    m->LV_DevicesClick(-1);
    QVERIFY(!m->connectEnabled && !m->disconnectEnabled);
    // Nothing listens on that address: the list empties.
    QVERIFY(!m->Find(QStringLiteral("127.0.0.2")));
    QVERIFY(m->rows.isEmpty());
    QVERIFY(!m->GetServerFound());
}

void TestUsbOverIp::startAndStopWithTheirLogLines()
{
    auto m = manager();
    QVERIFY(m->StartUSBoverIP(QStringLiteral("127.0.0.1"), QStringLiteral("1-1, 1-2")));
    QCOMPARE(m_log, QStringList({"USBoverIP: [StartUSBoverIP], IP = 127.0.0.1, Ports=1-1, 1-2",
                                 "USBoverIP: [StartUSBoverIP] >> OK"}));
    QVERIFY(m->VUSBoverIPConnected);
    QVERIFY(m->VUSBoverIP_Ports.isEmpty());
    QCOMPARE(m->GetConnectionsCount(), 2);
    QCOMPARE(m->rows[0].image, 2);
    QCOMPARE(m->rows[1].image, 2);
    QCOMPARE(m->rows[2].image, 0);
    QCOMPARE(m->GetHostFromPort(QStringLiteral("1-1")), UsbIpLibrary::HolderThisComputer);
    QCOMPARE(m->GetHostFromPort(QStringLiteral("2-1")), QString());
    QCOMPARE(m_vhci->attachLines().size(), 2);
    QCOMPARE(m_server.imported().keys(), QStringList({"1-1", "1-2"}));
    m->LV_DevicesClick(1);
    QVERIFY(!m->connectEnabled && m->disconnectEnabled);

    // Starting a port that is held by this computer disconnects it first, then connects again.
    m_log.clear();
    QVERIFY(m->StartUSBoverIP(QStringLiteral("127.0.0.1"), QStringLiteral("1-1")));
    QCOMPARE(m_vhci->detachLines().size(), 1);
    QCOMPARE(m_vhci->attachLines().size(), 3);

    m_log.clear();
    QVERIFY(m->StopSingleUSBoverIP(QStringLiteral("1-1")));
    QCOMPARE(m_log, QStringList({"USBoverIP: [StopSingleUSBoverIP], Port=1-1",
                                 "USBoverIP: [StopSingleUSBoverIP] >> OK"}));
    QVERIFY(m->VUSBoverIPConnected); // 1-2 still is
    QVERIFY(!m->StopSingleUSBoverIP(QStringLiteral("1-1")));
    QCOMPARE(m_log.last(), QStringLiteral("USBoverIP: [StopSingleUSBoverIP] >> FAILED"));

    m_log.clear();
    QVERIFY(m->StopUSBoverIP());
    QCOMPARE(m_log, QStringList({"USBoverIP: [StopUSBoverIP], Entry", "USBoverIP: [StopUSBoverIP] >> OK"}));
    QVERIFY(!m->VUSBoverIPConnected);
    QCOMPARE(m->GetConnectionsCount(), 0);
    QTRY_VERIFY(m_server.imported().isEmpty());
    QCOMPARE(m_vhci->detachLines().size(), 3);
}

void TestUsbOverIp::heldByAnotherComputerAndServerDown()
{
    auto m = manager();
    QVERIFY(m_server.setSwitches({QStringLiteral("1-2")}, false));
    QVERIFY(!m->StartUSBoverIP(QStringLiteral("127.0.0.1"), QStringLiteral("1-2")));
    QCOMPARE(m_log.last(), QStringLiteral("USBoverIP: [StartUSBoverIP] >> FAILED"));
    QVERIFY(!m->VUSBoverIPConnected);
    const int i = m->FindPortFromList(QStringLiteral("1-2"));
    QCOMPARE(m->rows[i].image, 0);
    QCOMPARE(m->rows[i].stateText, UsbIpLibrary::HolderOtherComputer);
    QVERIFY(m_vhci->attachLines().isEmpty());

    // One port held, one free: the start succeeds for the free one.
    QVERIFY(m->StartUSBoverIP(QStringLiteral("127.0.0.1"), QStringLiteral("1-2,1-1")));
    QCOMPARE(m->GetConnectionsCount(), 1);
    QVERIFY(m_server.setSwitches({}, true));
    // The server is down: no enumeration, nothing connected.
    QVERIFY(!m->StartUSBoverIP(QStringLiteral("127.0.0.1"), QStringLiteral("2-1")));
    QVERIFY(m->rows.isEmpty());
    // 1-1 is still attached though no list names it: the stop detaches it all the same.
    QCOMPARE(m_vhci->detachLines().size(), 0);
    QVERIFY(m->StopUSBoverIP());
    QCOMPARE(m_vhci->detachLines().size(), 1);
    QVERIFY(!m->VUSBoverIPConnected);
    QVERIFY(m_server.setSwitches({}, false));
}

void TestUsbOverIp::aChangeIsNoticed()
{
    auto m = manager();
    m_lib->SetCallBackOnChangeDevList([&m] { m->DevListChanged(); }, 50);
    QVERIFY(m->StartUSBoverIP(QStringLiteral("127.0.0.1"), QStringLiteral("2-1")));
    QTest::qWait(200);
    m->VUSBStateChanged = false;
    // vhci_hcd lets the device go by itself (as when the device's connection breaks).
    QFile detach(m_vhci->root() + QStringLiteral("/detach"));
    QVERIFY(detach.open(QIODevice::Append));
    detach.write(QByteArray::number(m_vhci->attachLines().last().split(' ').first().toInt()) + "\n");
    detach.close();
    QTRY_VERIFY(m->VUSBStateChanged);
    QCOMPARE(m->rows[m->FindPortFromList(QStringLiteral("2-1"))].image, 0);
    m->FormDestroy();
}

void TestUsbOverIp::withoutVhciTheStartLogsIt()
{
    // A service whose vhci_hcd root is missing, and a service that does not answer at all.
    ServiceUnderTest s;
    QVERIFY(s.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath(),
                      {QStringLiteral("UsbSysfsRoot=") + m_vhci->root() + QStringLiteral("/absent")}));
    s.start();
    QVERIFY(s.waitUntilListening());
    for (quint16 port : {s.port(), quint16(1)}) {
        TcpUsbServiceChannel channel(port);
        UsbIpLibrary lib(&channel);
        TForm_USBoverIP m(lib);
        QStringList messages, log;
        m.errorMessage = [&messages](const QString &t) { messages << t; };
        m.log = [&log](const QString &t) { log << t; };
        m.FormCreate();
        QVERIFY(m.VUSBoverIPNotRunning);
        // Logged at the start; the window shows it when it opens.
        QVERIFY(messages.isEmpty());
        QCOMPARE(log, QStringList{QStringLiteral("USBoverIP: [FormCreate], ") + UsbServiceNotRunningMessage});
        QVERIFY(UsbServiceNotRunningMessage.contains(QLatin1String("vhci-hcd")));
        m.FormDestroy();
    }
    QVERIFY(s.stop());
}

QTEST_GUILESS_MAIN(TestUsbOverIp)
#include "tst_usb_over_ip.moc"
