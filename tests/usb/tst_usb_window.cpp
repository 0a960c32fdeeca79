// The main window's side of remote USB and the window "USB-over-IP", on the real pieces on
// loopback (the lab's USB/IP server, a running orvaneserv, the vhci_hcd stand-in) and a
// controller on a scripted browser: the connect timer and its guard, the states told to the
// page, the window's rows, buttons, messages and debug page. VELMORA_USB_SCREENSHOT=<file.png>
// saves what the window shows.
#include "../portal/controller_fixture.h"
#include "../service/service_harness.h"
#include "usbip_fixtures.h"

#include "client/ui/usb_window.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QtTest>

class TestUsbWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void timersReportTheStatesToThePage();
    void windowShowsTheDevicesAndConnects();

private:
    LoopbackUsbIpServer m_server;
    VhciDouble m_vhci;
    ServiceUnderTest m_service;
};

void TestUsbWindow::initTestCase()
{
    QVERIFY(m_server.start());
    QVERIFY(m_vhci.start());
    QVERIFY(m_service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath(),
                              {QStringLiteral("UsbSysfsRoot=") + m_vhci.root()}));
    m_service.start(0, {QStringLiteral("--usb-loopback-servers")}); // the USB/IP server is on loopback
    QVERIFY(m_service.waitUntilListening());
}

void TestUsbWindow::cleanupTestCase()
{
    QVERIFY(m_service.stop());
}

void TestUsbWindow::timersReportTheStatesToThePage()
{
    ControllerFixture f;
    TcpUsbServiceChannel channel(m_service.port());
    UsbIpLibrary lib(&channel);
    lib.serverPort = m_server.port();
    TForm_USBoverIP usb(lib);
    UsbOverIpGlue glue(*f.form, usb);
    usb.FormCreate();
    QVERIFY(glue.USBoverIPServiceRunning());

    f.form->VUSBoverIP_TMP_IP = QStringLiteral("127.0.0.1");
    f.form->VUSBoverIP_TMP_PORT = QStringLiteral("1-1,2-1");
    f.form->TimerConnectUoIP.setInterval(10);
    f.form->TimerConnectUoIP.start();
    QTRY_VERIFY(usb.VUSBoverIPConnected);
    QVERIFY(!f.form->TimerConnectUoIP.isActive());
    QVERIFY(!f.form->FlagConnectUoIP);
    const QStringList usbScripts = f.browser.scripts.filter(QStringLiteral("usb_state:"));
    QCOMPARE(usbScripts.size(), 3); // one per row of the list
    QVERIFY2(usbScripts[0].contains(QLatin1String("usb_state:1-1")) &&
                 usbScripts[0].contains(QLatin1String("\"2\"")),
             qPrintable(usbScripts.join(u'\n')));
    QVERIFY(usbScripts[1].contains(QLatin1String("usb_state:1-2")) &&
            usbScripts[1].contains(QLatin1String("\"0\"")));
    QVERIFY(usbScripts[2].contains(QLatin1String("usb_state:2-1")) &&
            usbScripts[2].contains(QLatin1String("\"2\"")));
    QCOMPARE(m_vhci.attachLines().size(), 2);

    // A change noticed while connected is told to the page once.
    usb.VUSBStateChanged = true;
    QVERIFY(glue.TakeUSBStateChange());
    QVERIFY(!glue.TakeUSBStateChange());

    // Disconnect one, then all.
    f.browser.scripts.clear();
    f.form->VUSBoverIP_TMP_PORT = QStringLiteral("1-1");
    f.form->TimerDisConnectUoIP.setInterval(10);
    f.form->TimerDisConnectUoIP.start();
    QTRY_COMPARE(usb.GetConnectionsCount(), 1);
    QVERIFY(usb.VUSBoverIPConnected);
    QVERIFY(
        f.browser.scripts.filter(QStringLiteral("usb_state:1-1")).value(0).contains(QLatin1String("\"0\"")));
    f.form->TimerDisConnectAllUoIP.setInterval(10);
    f.form->TimerDisConnectAllUoIP.start();
    QTRY_VERIFY(!usb.VUSBoverIPConnected);
    QTRY_VERIFY(m_server.imported().isEmpty());
    // Nothing is told while the program closes.
    f.browser.scripts.clear();
    f.form->Closeinprogress = true;
    glue.SetUSB_State2Web();
    QVERIFY(f.browser.scripts.isEmpty());
    usb.FormDestroy();
}

void TestUsbWindow::windowShowsTheDevicesAndConnects()
{
    ControllerFixture f;
    TcpUsbServiceChannel channel(m_service.port());
    UsbIpLibrary lib(&channel);
    lib.serverPort = m_server.port();
    TForm_USBoverIP usb(lib);
    UsbOverIpGlue glue(*f.form, usb);
    usb.FormCreate();
    UsbOverIpWindow window(glue);
    QStringList messages;
    window.message = [&messages](const QString &t) { messages << t; };
    window.showCentredOn(nullptr);
    QCOMPARE(window.windowTitle(), QStringLiteral("USB-over-IP"));
    QVERIFY(messages.isEmpty());          // vhci_hcd is there
    QCOMPARE(window.pages()->count(), 1); // the debug page is hidden
    QCOMPARE(window.pages()->tabText(0), QStringLiteral("Display"));
    QVERIFY(window.deviceList()->isColumnHidden(3));
    QCOMPARE(window.deviceList()->topLevelItemCount(), 0);
    QVERIFY(!window.connectButton()->isEnabled() && !window.disconnectButton()->isEnabled());

    // Ctrl+Shift+Alt+D shows the debug page; "Find" lists the server's devices.
    QTest::keyClick(&window, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    QCOMPARE(window.pages()->count(), 2);
    QCOMPARE(window.pages()->tabText(1), QStringLiteral("Debug"));
    window.addressEdit()->setText(QStringLiteral("127.0.0.1"));
    window.Btn_FindClick();
    QCOMPARE(window.deviceList()->topLevelItemCount(), 3);
    QCOMPARE(window.deviceList()->topLevelItem(1)->text(0), QStringLiteral("USB 0781:5567 (mass storage)"));
    QCOMPARE(window.deviceList()->topLevelItem(1)->text(1), QStringLiteral("127.0.0.1"));
    QCOMPARE(window.deviceList()->topLevelItem(1)->text(2), QStringLiteral("1-2"));

    // Connect without a connection to the device: the message, nothing attached.
    const int attached = int(m_vhci.attachLines().size());
    window.deviceList()->setCurrentItem(window.deviceList()->topLevelItem(1));
    QVERIFY(window.connectButton()->isEnabled() && !window.disconnectButton()->isEnabled());
    f.form->RouteAdded = false;
    window.connectButton()->click();
    QCOMPARE(messages,
             QStringList{"Unable to connect, there is no active connection to the device. Connect first to "
                         "the device!"});
    QCOMPARE(int(m_vhci.attachLines().size()), attached);

    f.form->RouteAdded = true;
    window.connectButton()->click();
    QCOMPARE(int(m_vhci.attachLines().size()), attached + 1);
    QCOMPARE(messages.size(), 1);
    QCOMPARE(window.deviceList()->topLevelItem(1)->text(3), UsbIpLibrary::HolderThisComputer);
    QVERIFY(!window.connectButton()->isEnabled() && window.disconnectButton()->isEnabled());

    // A device another computer holds: the message names the port.
    QVERIFY(m_server.setSwitches({QStringLiteral("2-1")}, false));
    window.deviceList()->setCurrentItem(window.deviceList()->topLevelItem(2));
    window.connectButton()->click();
    QCOMPARE(messages.last(), QStringLiteral("Failed to connect to Port 2-1"));
    QCOMPARE(window.deviceList()->topLevelItem(2)->text(3), UsbIpLibrary::HolderOtherComputer);
    QVERIFY(m_server.setSwitches({}, false));

    // Showing the window again hides the debug page and selects "Display".
    window.hide();
    window.showCentredOn(nullptr);
    QCOMPARE(window.pages()->count(), 1);
    QCOMPARE(window.pages()->currentIndex(), 0);
    window.deviceList()->setCurrentItem(window.deviceList()->topLevelItem(1));
    const QString shot = qEnvironmentVariable("VELMORA_USB_SCREENSHOT");
    if (!shot.isEmpty()) {
        QTest::qWait(300);
        QVERIFY(window.grab().save(shot));
    }
    window.disconnectButton()->click();
    QVERIFY(messages.size() == 2);
    QCOMPARE(window.deviceList()->topLevelItem(1)->text(3), QString());
    QTRY_VERIFY(m_server.imported().isEmpty());
    window.BitBtn1Click();
    QVERIFY(!window.isVisible());
    usb.FormDestroy();

    // Without vhci_hcd the window says so when it opens.
    usb.VUSBoverIPNotRunning = true;
    window.showCentredOn(nullptr);
    QCOMPARE(messages.last(), UsbServiceNotRunningMessage);
}

QTEST_MAIN(TestUsbWindow)
#include "tst_usb_window.moc"
