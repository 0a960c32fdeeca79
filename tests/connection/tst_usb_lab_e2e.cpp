// Remote USB with the real client in a private lab: the portal's page logs in, asks for the VPN
// and attaches press1, whose information says USB mode 2 with the ports (bus ids) 1-1 and 1-2.
// The device's USB/IP server shares them through the tunnel; orvaneserv imports them and hands
// the sockets to a directory that behaves like vhci_hcd (this kernel has none), which records
// every attach and detach line. The page's USB buttons connect and disconnect single ports and
// hear the states back; a device held by another computer and a server that is down fail
// without an attach; the logout detaches everything.
#include "../usb/usbip_fixtures.h"
#include "connection_lab.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

namespace {
const LabEntry PageEntry = {.generation = QStringLiteral("2"), .password = {}, .polling = false, .port = 2};
} // namespace

class TestUsbLabE2E : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void pageConnectsAndDisconnectsUsbDevices();

private:
    // The page's state of a port ("0", "2"), or "null" while it has none.
    QByteArray usbState(const QString &port) const
    {
        return m_lab.page().eval(QStringLiteral("String(velmoraEnvironment['usb_state:%1'])").arg(port));
    }
    bool click(const QString &id) const
    {
        QString error;
        return m_lab.page().eval(QStringLiteral("document.getElementById('%1').click(), true").arg(id), 10,
                                 &error) == "true";
    }
    QJsonObject serverState() const
    {
        return QJsonDocument::fromJson(ReadAll(m_lab.run() + QStringLiteral("/usbip/state.json"))).object();
    }
    QStringList imported() const { return serverState().value(QStringLiteral("imported")).toObject().keys(); }

    ConnectionLab m_lab{QStringLiteral("tu")};
    VhciDouble m_vhci;
    QProcess *m_client = nullptr;
};

void TestUsbLabE2E::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the lab needs root");
    QVERIFY(QFile::exists(ClientHome::program()));
    QVERIFY(m_vhci.start());
    QString why;
    QVERIFY2(m_lab.up(&why), qPrintable(why));
    m_lab.serviceArguments = {QStringLiteral("--usb-sysfs-root"), m_vhci.root()};
    QVERIFY(m_lab.newHome(PageEntry));
}

void TestUsbLabE2E::cleanupTestCase()
{
    QVERIFY(m_lab.down());
}

void TestUsbLabE2E::cleanup()
{
    if (QTest::currentTestFailed()) {
        qWarning().noquote() << m_lab.home().log().right(6000);
        qWarning().noquote() << m_lab.serviceLog().right(3000);
    }
    if (m_client)
        m_lab.endClient(m_client);
    m_client = nullptr;
}

void TestUsbLabE2E::pageConnectsAndDisconnectsUsbDevices()
{
    ClientHome &home = m_lab.home();
    QProcess *client = m_client = m_lab.startClient({});
    QVERIFY(client->waitForStarted(5000));
    const PageDriver page = m_lab.page();
    QString error;
    QVERIFY2(page.wait("!!document.forms.login && velmoraEnvironment.vpn_state === '0'", 60, &error) ==
                 "true",
             qPrintable(error));
    QVERIFY(!page.eval("(() => { const f = document.forms.login; f.username.value = 'tech@acme';"
                       " f.passwd.value = 'Lab-Pass-1'; f.querySelector('[type=submit]').click();"
                       " return true; })()",
                       10, &error)
                 .isEmpty());
    QVERIFY2(page.wait("!!document.getElementById('vpn-connect')", 30, &error) == "true", qPrintable(error));
    QVERIFY(click(QStringLiteral("vpn-connect")));
    QVERIFY2(page.wait("velmoraEnvironment.vpn_state === '3'", 60, &error) == "true", qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(m_lab.tunnelSettled(), 10000);
    QTest::qWait(1000);
    QVERIFY(!page.eval("document.querySelector('#connect-press1 [type=submit]').click(), true", 10, &error)
                 .isEmpty());

    // The portal says USB mode 2 with two ports and service-connect 1: both are connected in one
    // start, each with one attach line (the imported socket's number, the device's id and speed).
    QVERIFY2(page.wait("velmoraEnvironment.vpn_state === '4' && velmoraEnvironment['usb_state:1-1'] === '2'"
                       " && velmoraEnvironment['usb_state:1-2'] === '2'",
                       90, &error) == "true",
             qPrintable(error + home.log().right(3000)));
    QString log = home.log();
    QVERIFY2(log.contains("CommunicateOrvane: USB Mode=2, VUSBoverIPConnected = "),
             qPrintable(log.right(3000)));
    QVERIFY(log.contains("USBoverIP: [StartUSBoverIP], IP = 10.0.1.2, Ports=1-1,1-2"));
    QVERIFY(log.contains("USBoverIP: [StartUSBoverIP] >> OK"));
    QList<QByteArray> attach = m_vhci.attachLines();
    QCOMPARE(attach.size(), 2);
    // Full speed (2) and high speed (3) both go to the high-speed ports 0 and 1; devids 1:2 and 1:3.
    QVERIFY2(QRegularExpression("^0 \\d+ 65538 2$").match(QString::fromLatin1(attach[0])).hasMatch(),
             attach[0]);
    QVERIFY2(QRegularExpression("^1 \\d+ 65539 3$").match(QString::fromLatin1(attach[1])).hasMatch(),
             attach[1]);
    QVERIFY(m_lab.serviceLog().contains("[usbip], usbip_attach 10.0.1.2 3240 1-1: vhci port 0, socket " +
                                        attach[0].split(' ')[1] + ", devid 65538, speed 2"));
    QCOMPARE(imported(), QStringList({"1-1", "1-2"}));
    QVERIFY(m_vhci.refusedLines().isEmpty());

    // The page disconnects 1-1: one detach line, the server sees the import end, the page hears 0.
    QVERIFY(click(QStringLiteral("usb-disconnect-press1-1-1")));
    QVERIFY2(page.wait("velmoraEnvironment['usb_state:1-1'] === '0'", 30, &error) == "true",
             qPrintable(error));
    QCOMPARE(m_vhci.detachLines(), QList<QByteArray>{"0"});
    QTRY_COMPARE(imported(), QStringList{"1-2"});
    QCOMPARE(usbState(QStringLiteral("1-2")), QByteArray("\"2\""));

    // The page connects it again: exactly one new attach line. Timed for the report: the click
    // until the client logs the console command, until the start's OK, until the page has state 2.
    const qsizetype before = home.log().size();
    QElapsedTimer clock;
    clock.start();
    QVERIFY(click(QStringLiteral("usb-connect-press1-1-1")));
    const qint64 clicked = clock.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(home.log().mid(before).contains("USB_CONNECT, 10.0.1.2:1-1"), 10000);
    const qint64 heard = clock.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(home.log().mid(before).contains("USBoverIP: [StartUSBoverIP] >> OK"), 10000);
    const qint64 started = clock.elapsed();
    QVERIFY2(page.wait("velmoraEnvironment['usb_state:1-1'] === '2'", 30, &error) == "true",
             qPrintable(error));
    qInfo("CMD:USB_CONNECT: click returned %lld ms, console line logged %lld ms, start OK %lld ms, page "
          "state 2 "
          "seen %lld ms",
          clicked, heard, started, clock.elapsed());
    attach = m_vhci.attachLines();
    QCOMPARE(attach.size(), 3);
    QVERIFY2(QRegularExpression("^0 \\d+ 65538 2$").match(QString::fromLatin1(attach[2])).hasMatch(),
             attach[2]);

    // Another computer holds 1-2: after 1-2 is disconnected, connecting it fails, no attach.
    QVERIFY(click(QStringLiteral("usb-disconnect-press1-1-2")));
    QVERIFY2(page.wait("velmoraEnvironment['usb_state:1-2'] === '0'", 30, &error) == "true",
             qPrintable(error));
    QVERIFY(m_lab.lab({"usb", "held", "1-2"}));
    const int logSize = int(home.log().size());
    QVERIFY(click(QStringLiteral("usb-connect-press1-1-2")));
    QTRY_VERIFY_WITH_TIMEOUT(home.log().mid(logSize).contains("USBoverIP: [StartUSBoverIP] >> FAILED"),
                             30000);
    QCOMPARE(m_vhci.attachLines().size(), 3);
    QCOMPARE(usbState(QStringLiteral("1-2")), QByteArray("\"0\""));
    QVERIFY(m_lab.lab({"usb", "free", "1-2"}));

    // The server is down: nothing to enumerate, nothing attached.
    QVERIFY(m_lab.lab({"usb", "down"}));
    const int logSize2 = int(home.log().size());
    QVERIFY(click(QStringLiteral("usb-connect-press1-1-2")));
    QTRY_VERIFY_WITH_TIMEOUT(home.log().mid(logSize2).contains("USBoverIP: [StartUSBoverIP] >> FAILED"),
                             30000);
    QCOMPARE(m_vhci.attachLines().size(), 3);
    QVERIFY(m_lab.lab({"usb", "up"}));
    // Back up, the page connects 1-2 again; 1-1 is still attached.
    QVERIFY(click(QStringLiteral("usb-connect-press1-1-2")));
    QVERIFY2(page.wait(
                 "velmoraEnvironment['usb_state:1-2'] === '2' && velmoraEnvironment['usb_state:1-1'] === '2'",
                 30, &error) == "true",
             qPrintable(error));
    QCOMPARE(m_vhci.attachLines().size(), 4);

    // The logout detaches every device.
    const int detached = int(m_vhci.detachLines().size());
    QVERIFY(!page.eval("document.forms.logout.querySelector('[type=submit]').click(), true", 10, &error)
                 .isEmpty());
    QTRY_VERIFY2_WITH_TIMEOUT(home.log().contains("USBoverIP: [StopUSBoverIP] >> OK"),
                              qPrintable(home.log().right(3000)), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(int(m_vhci.detachLines().size()), detached + 2, 10000);
    QTRY_VERIFY(imported().isEmpty());
    QVERIFY(m_vhci.refusedLines().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!m_lab.tunnelUp(), 30000);
}

QTEST_MAIN(TestUsbLabE2E)
#include "tst_usb_lab_e2e.moc"
