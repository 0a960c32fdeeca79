// The controller around the remote serial ports: which ports a start connects, the delayed start
// and stop on the main window's timers, and the local ports' life apart from the bridging.
#include "../portal/fake_browser.h"
#include "client/core/parameters.h"
#include "client/vcom/vcom_controller.h"
#include "fake_serial_server.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {
const QHostAddress Device(QStringLiteral("127.0.13.1"));
}

class TestVcomController : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_runtime;

    struct Fixture {
        FakeBrowser browser;
        ControllerPeers peers;
        TForm_Main main;
        TForm_VCOM vcom;
        VcomController controller;
        FakeSerialServer server;
        QStringList messages;
        explicit Fixture(const QString &dir)
            : main(&browser, &peers, dir)
            , controller(main, vcom)
            , server(Device)
        {
            vcom.udpTimeoutMs = 300;
            controller.cleanUpPauseMs = controller.createPauseMs = 0;
            vcom.errorMessage = [this](const QString &t) { messages << t; };
            GlobalSettings.VCOM1.port = QString::number(server.tcpPort(1));
            GlobalSettings.VCOM2.port = QString::number(server.tcpPort(2));
            GlobalSettings.VCOM1.com = QStringLiteral("COM51");
            GlobalSettings.VCOM2.com = QStringLiteral("COM52");
        }
    };

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        QUdpSocket probe;
        if (!probe.bind(Device, 0))
            QSKIP("no 127.0.13.1 on this machine's loopback");
    }
    void init() { GlobalSettings = tGlobal(); }

    void startConnectsThePortsInUse_data()
    {
        QTest::addColumn<QString>("rscom");
        QTest::addColumn<bool>("inactive1");
        QTest::addColumn<bool>("inactive2");
        QTest::addColumn<bool>("present2");
        QTest::addColumn<int>("connections1");
        QTest::addColumn<int>("connections2");
        QTest::newRow("both") << "1" << false << false << true << 1 << 1;
        QTest::newRow("serial value 0") << "0" << false << false << true << 0 << 0;
        QTest::newRow("serial value empty") << "" << false << false << true << 0 << 0;
        QTest::newRow("serial value not a number") << "x1" << false << false << true << 0 << 0;
        QTest::newRow("port 1 inactive") << "2" << true << false << true << 0 << 1;
        QTest::newRow("port 2 not present") << "1" << false << false << false << 1 << 0;
    }
    void startConnectsThePortsInUse()
    {
        QFETCH(QString, rscom);
        QFETCH(bool, inactive1);
        QFETCH(bool, inactive2);
        QFETCH(bool, present2);
        QFETCH(int, connections1);
        QFETCH(int, connections2);
        QTemporaryDir dir;
        Fixture f(dir.path());
        QVERIFY(f.server.ok());
        GlobalSettings.VCOM1.inactive = inactive1;
        GlobalSettings.VCOM2.inactive = inactive2;
        GlobalSettings.VCOM2.present = present2;
        QVERIFY(f.controller.StartVCOMLAN(Device.toString(), rscom));
        QCOMPARE(f.vcom.VClient.IP, Device.toString());
        QCOMPARE(f.vcom.VClient.COM[1].TCPPort, GlobalSettings.VCOM1.port);
        QTRY_COMPARE(f.server.connections[0], connections1);
        QTRY_COMPARE(f.server.connections[1], connections2);
        QTest::qWait(100);
        QCOMPARE(f.server.connections[0], connections1);
        QCOMPARE(f.server.connections[1], connections2);
        QVERIFY(f.messages.isEmpty());
    }

    // The page's commands go through the main window's timers: one start per connection, the
    // stop ends the bridging (one release per port) and keeps the local ports.
    void delayedStartAndStop()
    {
        QTemporaryDir dir;
        Fixture f(dir.path());
        QVERIFY(f.server.ok());
        GlobalSettings.VCOM1.inactive = false;
        GlobalSettings.VCOM2.inactive = false;
        f.controller.OpenVCOM_Port();
        QCOMPARE(f.controller.SerialPortIndicator(1), PanelColor::Green);
        QVERIFY(QFileInfo(VSPort::LinkPath(51)).isSymLink());
        QVERIFY(QFileInfo(VSPort::LinkPath(52)).isSymLink());

        f.main.VRS_COM_TMP_LAN_IP = Device.toString();
        f.main.VRS_COM_TMP_ACTIVE = QStringLiteral("1");
        f.main.TimerConnectVCOMLan.setInterval(10);
        f.main.TimerConnectVCOMLan.start();
        QTRY_VERIFY(f.main.VCOMLanConnected);
        QVERIFY(!f.main.FlagConnectVCOMLan);
        QTRY_VERIFY(f.controller.SerialPortConnected(1) && f.controller.SerialPortConnected(2));
        const int requests = f.server.requests.size();
        f.main.TimerConnectVCOMLan.start(); // a second request of the same connection is ignored
        QTest::qWait(100);
        QCOMPARE(f.server.requests.size(), requests);
        QCOMPARE(f.server.connections[0], 1);

        f.main.TimerDisConnectVCOMLan.setInterval(10);
        f.main.TimerDisConnectVCOMLan.start();
        QTRY_VERIFY(!f.main.VCOMLanConnected);
        QTRY_COMPARE(f.server.count(QByteArray("C\0", 2)), 2);
        QVERIFY(!f.controller.SerialPortConnected(1) && !f.controller.SerialPortConnected(2));
        QVERIFY(f.vcom.localPort(1).created() && f.vcom.localPort(2).created());

        // The close sequence's clean-up removes both local ports.
        f.controller.CleanUpVCOMPorts();
        QVERIFY(!QFileInfo(VSPort::LinkPath(51)).isSymLink());
        QCOMPARE(f.controller.SerialPortIndicator(1), PanelColor::ButtonFace);
    }

    void openCreatesOnlyActivePorts()
    {
        QTemporaryDir dir;
        Fixture f(dir.path());
        GlobalSettings.VCOM1.inactive = false;
        GlobalSettings.VCOM2.inactive = true;
        f.controller.OpenVCOM_Port();
        QVERIFY(f.vcom.localPort(1).created());
        QVERIFY(!f.vcom.localPort(2).created());
        // New settings: the ports are made again under the new names.
        GlobalSettings.VCOM1.com = QStringLiteral("COM53");
        GlobalSettings.VCOM2.inactive = false;
        f.controller.VCOMLanSettings();
        f.controller.OpenVCOM_Port();
        QCOMPARE(f.vcom.localPort(1).portName(), QStringLiteral("COM53"));
        QVERIFY(!QFileInfo(VSPort::LinkPath(51)).isSymLink());
        QVERIFY(f.vcom.localPort(2).created());
        QCOMPARE(f.vcom.VClient.COM[1].VCOMName, QStringLiteral("COM53"));
    }
};

QTEST_GUILESS_MAIN(TestVcomController)
#include "tst_vcom_controller.moc"
