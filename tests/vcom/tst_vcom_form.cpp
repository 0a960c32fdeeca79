// The remote serial ports against a small serial server on loopback: the UDP dialogue (who may
// answer, where answers go), the connect sequence with its take-over question and messages, and
// the data path between a real pty and a real TCP connection.
#include "client/core/parameters.h"
#include "client/vcom/vcom_form.h"
#include "fake_serial_server.h"
#include "pty_application.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QHostAddress Device(QStringLiteral("127.0.13.1"));

QByteArray Frame(const QByteArray &payload, quint8 lines)
{
    return VcomFrame::encode(payload, lines);
}

} // namespace

class TestVcomForm : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_runtime;
    QStringList m_messages;
    QStringList m_questions;
    bool m_answer = false;

    void prepare(TForm_VCOM &form, int tcpPort1 = 7001, int tcpPort2 = 7002)
    {
        form.udpTimeoutMs = 400;
        form.takeOverPauseMs = 50;
        form.resetBusPauseMs = 10;
        form.errorMessage = [this](const QString &text) { m_messages << text; };
        form.askYesNo = [this](const QString &text) {
            m_questions << text;
            return m_answer;
        };
        form.VClient.IP = Device.toString();
        form.VClient.IP_DNS = false;
        form.VClient.COM[1].TCPPort = QString::number(tcpPort1);
        form.VClient.COM[2].TCPPort = QString::number(tcpPort2);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        QUdpSocket probe;
        if (!probe.bind(Device, 0))
            QSKIP("no 127.0.13.1 on this machine's loopback");
    }

    void init()
    {
        GlobalSettings = tGlobal();
        GlobalSettings.ApplDebug = true;
        m_messages.clear();
        m_questions.clear();
        m_answer = false;
    }

    // Only the device, from the port the request went to, completes a request; a stray datagram
    // is logged and dropped, and the stores keep their contents.
    void repliesOnlyFromTheDevice_data()
    {
        QTest::addColumn<QString>("fromAddress");
        QTest::addColumn<int>("fromPort");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("device, request's port") << QString() << 0 << true;
        QTest::newRow("another host") << QStringLiteral("127.0.13.2") << 25400 << false;
        QTest::newRow("device, other serial port") << Device.toString() << 25401 << false;
        QTest::newRow("device, any other port") << Device.toString() << 25999 << false;
    }
    void repliesOnlyFromTheDevice()
    {
        QFETCH(QString, fromAddress);
        QFETCH(int, fromPort);
        QFETCH(bool, accepted);
        FakeSerialServer server(Device);
        QVERIFY(server.ok());
        QUdpSocket stray;
        server.answerFromOtherPort = fromPort == 25401;
        if (!fromAddress.isEmpty() && !server.answerFromOtherPort) {
            QVERIFY(stray.bind(QHostAddress(fromAddress), quint16(fromPort)));
            server.answerFrom = &stray;
        }
        TForm_VCOM form;
        prepare(form);
        server.tcpActive = "1";
        form.VClientTCPActive = {0, 7, 7};
        QCOMPARE(form.UDP_Req_TCPActive(Device.toString(), 25400), accepted);
        QCOMPARE(form.UDPCMD, tUCMDIdle);
        QCOMPARE(form.VClientTCPActive[1], quint8(accepted ? 1 : 7));
        QCOMPARE(form.VClientTCPActive[2], quint8(7));
        const auto &lines = form.debugLines(1);
        QVERIFY(std::any_of(lines.begin(), lines.end(), [](const TForm_VCOM::DebugLine &l) {
            return l.text.startsWith(QLatin1StringView("UDP: Received Data Length: "));
        }));
    }

    void replyValuesAndSlots_data()
    {
        QTest::addColumn<int>("udpPort");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("value");
        QTest::newRow("1") << 25400 << QByteArray("1") << 1;
        QTest::newRow("0") << 25400 << QByteArray("0") << 0;
        QTest::newRow("abc") << 25400 << QByteArray("abc") << 0;
        QTest::newRow("257 keeps the low 8 bits") << 25400 << QByteArray("257") << 1;
        QTest::newRow("port 2 fills slot 2") << 25401 << QByteArray("1") << 1;
    }
    void replyValuesAndSlots()
    {
        QFETCH(int, udpPort);
        QFETCH(QByteArray, reply);
        QFETCH(int, value);
        FakeSerialServer server(Device);
        QVERIFY(server.ok());
        server.tcpActive = reply;
        TForm_VCOM form;
        prepare(form);
        form.VClientTCPActive = {0, 9, 9};
        QVERIFY(form.UDP_Req_TCPActive(Device.toString(), quint16(udpPort)));
        const int slot = udpPort == 25401 ? 2 : 1;
        QCOMPARE(int(form.VClientTCPActive[slot]), value);
        QCOMPARE(int(form.VClientTCPActive[3 - slot]), 9);
        // The other per-port stores follow the same port.
        QVERIFY(form.UDP_Get_Driverparams(Device.toString(), quint16(udpPort)));
        QCOMPARE(form.VClientDriverParams[slot], QString::fromLatin1(server.driverParams));
        QVERIFY(form.VClientDriverParams[3 - slot].isEmpty());
        QVERIFY(form.GetDriverData(slot));
        QCOMPARE(form.VClient.COM[slot].Driver.ID, QStringLiteral("ID1"));
        QVERIFY(form.UDP_Get_ClientParams(Device.toString(), quint16(udpPort)));
        QCOMPARE(form.VClientConnectedIP[slot], QStringLiteral("10.1.2.3"));
        QCOMPARE(form.VClientIP, QStringLiteral("127.0.0.1"));
        QVERIFY(form.UDP_Req_Version(Device.toString(), quint16(udpPort)));
        QCOMPARE(form.VClientVersion, QStringLiteral("1.0"));
        QVERIFY(form.UDP_Req_TCPPort(Device.toString(), quint16(udpPort)));
        QCOMPARE(form.VClientTCPPort[slot], QString::number(server.tcpPort(slot)));
    }

    void bindingFollowsTheSettings()
    {
        TForm_VCOM form;
        prepare(form);
        GlobalSettings.BindAll = false;
        GlobalSettings.LocalIP = QStringLiteral("127.0.13.7");
        form.SetUDPBindingIP();
        QCOMPARE(form.udpLocalAddress(), QHostAddress(QStringLiteral("127.0.13.7")));
        const quint16 first = form.udpLocalPort();
        form.SetUDPBindingIP(); // unchanged: the endpoint stays
        QCOMPARE(form.udpLocalPort(), first);
        GlobalSettings.BindAll = true;
        form.SetUDPBindingIP();
        QCOMPARE(form.udpLocalAddress(), QHostAddress(QHostAddress::AnyIPv4));
    }

    void silentServerGivesTheUdpMessage()
    {
        FakeSerialServer server(Device);
        QVERIFY(server.ok());
        server.silent = true;
        TForm_VCOM form;
        prepare(form, server.tcpPort(1));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!form.TCP_Connect(1));
        QVERIFY(timer.elapsed() >= form.udpTimeoutMs - 20);
        QCOMPARE(m_messages,
                 QStringList{QStringLiteral(
                     "Connection to the serial COM/UDP service on 127.0.13.1 could not be established. "
                     "Please check the serial COM settings on your device.")});
        QCOMPARE(server.requests.size(), 1);
        QCOMPARE(server.connections[0], 0);
    }

    void refusedTcpReleasesOnce()
    {
        FakeSerialServer server(Device);
        QVERIFY(server.ok());
        TForm_VCOM form;
        prepare(form, 1); // nothing listens on port 1
        QVERIFY(form.TCP_Connect(1));
        QTRY_COMPARE(server.count(QByteArray("C\0", 2)), 1);
        QTest::qWait(200);
        QCOMPARE(server.count(QByteArray("C\0", 2)), 1);
        QVERIFY(!form.TCP_ConnectionOK(1));
    }

    // A held serial interface: the question, its answer, or the setting that takes over.
    void takeOver_data()
    {
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("connects");
        QTest::newRow("declined") << false << false << false;
        QTest::newRow("accepted") << false << true << true;
        QTest::newRow("VCOM_overwrite_connection") << true << false << true;
    }
    void takeOver()
    {
        QFETCH(bool, overwrite);
        QFETCH(bool, answer);
        QFETCH(bool, connects);
        FakeSerialServer server(Device);
        QVERIFY(server.ok());
        server.tcpActive = "1";
        server.connectedIp = "10.20.30.40";
        GlobalSettings.VCOM_overwrite_connection = overwrite;
        m_answer = answer;
        TForm_VCOM form;
        prepare(form, server.tcpPort(1));
        QCOMPARE(form.TCP_Connect(1), connects);
        QCOMPARE(m_questions.size(), overwrite ? 0 : 1);
        if (!overwrite)
            QCOMPARE(m_questions.first(),
                     QStringLiteral("This device is already in use by another computer with IP "
                                    "= 10.20.30.40\r\nWould you like to overwrite this connection?"));
        QCOMPARE(form.VClient.COM[1].ConnectedIP, QStringLiteral("10.20.30.40"));
        QList<QByteArray> sent;
        for (const auto &r : server.requests)
            sent << r.bytes;
        QList<QByteArray> expected{"B", QByteArray("D\x01", 2), QByteArray("D\xF0", 2)};
        if (connects)
            expected << QByteArray("C\0", 2) << QByteArray("T\x01", 2) << QByteArray("C\x01", 2);
        QCOMPARE(sent, expected);
        QVERIFY(m_messages.isEmpty());
        if (connects)
            QTRY_VERIFY(form.TCP_ConnectionOK(1));
    }

    void dataPathBothWays()
    {
        FakeSerialServer server(Device);
        QVERIFY(server.ok());
        GlobalSettings.TreiberMulti = 0.1; // timing value 100 -> 10 ms
        TForm_VCOM form;
        prepare(form, server.tcpPort(1));
        QVERIFY(form.VP_OpenPort(1, QStringLiteral("COM41")));
        QCOMPARE(form.portBoxColor(1), PortBoxColor::Green);
        QVERIFY(QFileInfo(m_runtime.path() + QStringLiteral("/velmora/COM41")).isSymLink());
        QVERIFY(form.TCP_Connect(1));
        QCOMPARE(form.sendInterval(1), 10);
        QTRY_VERIFY(form.TCP_ConnectionOK(1));
        // The connected event sends the line state: nobody has the port open yet.
        QTRY_COMPARE(server.received[0], QByteArray("\0\0\0", 3));
        server.received[0].clear();

        const int fd = OpenApp(form.localPort(1).portPath());
        QVERIFY(fd >= 0);
        QTRY_COMPARE(server.received[0], QByteArray("\0\0\x02\0\0\x03", 6)); // DTR, then RTS
        server.received[0].clear();
        QCOMPARE(::write(fd, "hello", 5), 5);
        QTRY_COMPARE(server.received[0], Frame("hello", 0x03));
        QCOMPARE(form.SendBytes(1), 5);

        // From the device: two frames in one segment, one split inside its header and one inside
        // its payload, a line-state-only frame.
        QTcpSocket *device = server.connection(1);
        QVERIFY(device);
        device->write(Frame("ab", 0) + Frame("cde", 0x01));
        const QByteArray split = Frame(QByteArray(300, 'x'), 0x02) + Frame("tail", 0x07);
        device->write(split.left(1));
        device->flush();
        QTest::qWait(30);
        device->write(split.mid(1, 100));
        device->flush();
        QTest::qWait(30);
        device->write(split.mid(101));
        device->write(Frame(QByteArray(), 0x05));
        const QByteArray expected = "abcde" + QByteArray(300, 'x') + "tail";
        QCOMPARE(AppRead(fd, expected.size()), expected);
        QTRY_COMPARE(form.deviceLines(1), (VcomFrame::DeviceLines{true, false, true}));
        QVERIFY(form.localPort(1).CTS() && form.localPort(1).DCD() && !form.localPort(1).DSR());
        QCOMPARE(form.RecBytes(1), qint32(expected.size()));

        // The application closes: DTR and RTS drop on the wire.
        server.received[0].clear();
        ::close(fd);
        QTRY_COMPARE(server.received[0], QByteArray("\0\0\x01\0\0\0", 6));

        // Closing from the client releases the interface exactly once.
        const int releases = server.count(QByteArray("C\0", 2));
        QVERIFY(form.TCP_DisConnect(1));
        QTRY_COMPARE(server.count(QByteArray("C\0", 2)), releases + 1);
        QTest::qWait(200);
        QCOMPARE(server.count(QByteArray("C\0", 2)), releases + 1);
        QVERIFY(!form.TCP_ConnectionOK(1));
        // Without a connection bytes are dropped at the flush, and still counted.
        const int fd2 = OpenApp(form.localPort(1).portPath());
        QTRY_VERIFY(form.localPort(1).IsOpened());
        QCOMPARE(::write(fd2, "lost", 4), 4);
        QTRY_COMPARE(form.SendBytes(1), 9);
        const auto &lines = form.debugLines(1);
        QVERIFY(std::any_of(lines.begin(), lines.end(), [](const TForm_VCOM::DebugLine &l) {
            return l.text == QLatin1StringView("NOT READY4");
        }));
        ::close(fd2);
    }

    // Send rules that depend on the driver: an interval that computes to 0 sends each read at
    // once instead of waiting for 8 KB; port 2 with a GT-MPI-NET driver does the same.
    void sendsAtOnce_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<QByteArray>("driver");
        QTest::addColumn<double>("multi");
        QTest::addColumn<int>("interval");
        QTest::newRow("interval 0") << 1 << QByteArray("Name: D,ID1,G,1\nA: 7 - 0 - 0,1,1,1,1,1,1\nB: \n")
                                    << 0.1 << 0;
        QTest::newRow("port 2 GT-MPI-NET")
            << 2 << QByteArray("Name: D,X-GT-MPI-NET,G,1\nA: 7 - 0 - 0,1,10000,1,1,1,1\nB: \n") << 0.1
            << 1000;
    }
    void sendsAtOnce()
    {
        QFETCH(int, n);
        QFETCH(QByteArray, driver);
        QFETCH(double, multi);
        QFETCH(int, interval);
        FakeSerialServer server(Device);
        QVERIFY(server.ok());
        server.driverParams = driver;
        GlobalSettings.TreiberMulti = multi;
        TForm_VCOM form;
        prepare(form, server.tcpPort(1), server.tcpPort(2));
        QVERIFY(form.VP_OpenPort(n, QStringLiteral("COM4") + QString::number(4 + n)));
        QVERIFY(form.TCP_Connect(n));
        QCOMPARE(form.sendInterval(n), interval);
        QTRY_VERIFY(form.TCP_ConnectionOK(n));
        const int fd = OpenApp(form.localPort(n).portPath());
        QVERIFY(fd >= 0);
        QTRY_COMPARE(server.received[n - 1].size(), 9);
        server.received[n - 1].clear();
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(::write(fd, "ping", 4), 4);
        QTRY_COMPARE(server.received[n - 1], Frame("ping", 0x03));
        QVERIFY2(timer.elapsed() < 300, qPrintable(QString::number(timer.elapsed())));
        ::close(fd);
    }

    void oversizedFrameClosesTheConnection()
    {
        FakeSerialServer server(Device);
        QVERIFY(server.ok());
        TForm_VCOM form;
        prepare(form, server.tcpPort(1));
        QVERIFY(form.VP_OpenPort(1, QStringLiteral("COM44")));
        QVERIFY(form.TCP_Connect(1));
        QTRY_VERIFY(form.TCP_ConnectionOK(1));
        const int releases = server.count(QByteArray("C\0", 2));
        server.connection(1)->write(Frame("ok", 0) + QByteArray("\x20\x01\x00", 3) + QByteArray(100, 'z'));
        QTRY_VERIFY(!form.TCP_ConnectionOK(1));
        QCOMPARE(m_messages, QStringList{QStringLiteral("Connection to 127.0.13.1 is closed.")});
        QTRY_COMPARE(server.count(QByteArray("C\0", 2)), releases + 1);
        QCOMPARE(form.RecBytes(1), 2);
        const auto &lines = form.debugLines(1);
        QVERIFY(std::any_of(lines.begin(), lines.end(), [](const TForm_VCOM::DebugLine &l) {
            return l.text == QLatin1StringView("TCP1: FramLen corrupted, Exit :F8193");
        }));
    }

    void portNamesInUse()
    {
        TForm_VCOM form;
        prepare(form);
        VSPort other; // another client's live port
        QVERIFY(other.CreatePortEx(QStringLiteral("COM46")));
        QVERIFY(!form.VP_OpenPort(1, QStringLiteral("COM46")));
        QCOMPARE(form.portBoxColor(1), PortBoxColor::Red);
        QCOMPARE(m_messages, QStringList{QStringLiteral("The virtual COM port is already in use: COM46")});
        // Port 2 of the same client cannot take port 1's name either.
        QVERIFY(form.VP_OpenPort(1, QStringLiteral("COM47")));
        QVERIFY(!form.VP_OpenPort(2, QStringLiteral("COM47")));
        QVERIFY(form.VP_Clean_up(1));
        QCOMPARE(form.portBoxColor(1), PortBoxColor::Neutral);
        QVERIFY(!form.VP_Clean_up(1));
        // "COM" without a number is COM8, unless the PC has a COM8 of its own.
        ReadSerialPorts();
        if (!SerialPortExists(8)) {
            QVERIFY(form.VP_OpenPort(2, QStringLiteral("COM")));
            QCOMPARE(form.localPort(2).portName(), QStringLiteral("COM8"));
        }
    }

    void debugListKeepsTheNewest()
    {
        TForm_VCOM form;
        GlobalSettings.ApplDebugMaxLines = 3;
        for (int i = 1; i <= 5; ++i)
            form.AddDebug(0, QString::number(i));
        form.AddDebug(2, QStringLiteral("second list"));
        QCOMPARE(form.debugLines(1).size(), size_t(3));
        QCOMPARE(form.debugLines(1).front().text, QStringLiteral("5"));
        QCOMPARE(form.debugLines(1).back().text, QStringLiteral("3"));
        QCOMPARE(form.debugLines(2).size(), size_t(1));
        QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d,\\d\\d\\d$"))
                    .match(form.debugLines(1).front().time)
                    .hasMatch());
        GlobalSettings.ApplDebug = false;
        form.AddDebug(1, QStringLiteral("not written"));
        QCOMPARE(form.debugLines(1).front().text, QStringLiteral("5"));
    }
};

QTEST_GUILESS_MAIN(TestVcomForm)
#include "tst_vcom_form.moc"
