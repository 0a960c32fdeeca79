// orvaneserv's remote USB commands: the strict argument checks and who may run them (table,
// with a recording device control), then the real import and hand-over against the lab's
// USB/IP server on loopback and a directory that behaves like vhci_hcd, and the setting that
// points the running service at that directory.
#include "../usb/usbip_fixtures.h"
#include "client_standin.h"
#include "fake_command_context.h"
#include "service_harness.h"
#include "usb_session.h"

#include "client/usb/usbip_wire.h"
#include "service/usbip_attacher.h"

#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
// Stands in for the device control: a call is noted as one line of text and answered with the
// preset result, so a test can compare exactly what got through the argument checks. No socket or
// sysfs file is touched.
class RecordingUsbIp : public UsbIpControl
{
public:
    QStringList calls;
    // Return code for attach and detach, to be set before the line is dispatched.
    // attachedDevices() looks at it for one value, UsbIpCode::NoVhci.
    int result = 0;
    int attach(const tUsbIpTarget &t, tUsbIpAttached *a) override
    {
        // The arguments are joined with single spaces again, so the noted text equals the command
        // line without its usbip_ prefix when the parser passed them on unchanged.
        calls << QStringLiteral("attach %1 %2 %3").arg(t.ip).arg(t.port).arg(t.busId);
        *a = tUsbIpAttached{t, 3, 17, 0x10002, 3};
        // An error code is returned with *a filled in all the same, so the caller has to go by the
        // return value: for -4 the expected reply is FAIL,-4 without any of the numbers from *a.
        return result;
    }
    int detach(const tUsbIpTarget &t) override
    {
        calls << QStringLiteral("detach %1 %2 %3").arg(t.ip).arg(t.port).arg(t.busId);
        return result;
    }
    std::optional<QList<tUsbIpAttached>> attachedDevices() override
    {
        // Noted before the check for NoVhci, so the row "status without vhci" sees the call too,
        // although it gets no list.
        calls << QStringLiteral("status");
        if (result == UsbIpCode::NoVhci)
            return std::nullopt;
        // The values after the target are vhci port, socket, devid and speed. The speed is 2 here
        // and 3 in attach(), which keeps the two replies distinguishable.
        return QList<tUsbIpAttached>{
            {{QStringLiteral("10.0.1.2"), 3240, QStringLiteral("1-1")}, 3, 17, 0x10002, 2}};
    }
};

// Command context whose device control is the recorder. The context owns it, so the pointer from
// usbIp() is valid as long as the context lives.
class UsbContext : public FakeCommandContext
{
public:
    RecordingUsbIp usb;
    UsbIpControl *usbIp() override { return &usb; }
};

tUsbIpTarget loopback(quint16 port, const char *busId)
{
    return {QStringLiteral("127.0.0.1"), port, QString::fromLatin1(busId)};
}
} // namespace

// Qt Test runs the slots in the order of their declaration; commandLines_data() is not a test but
// supplies the rows of commandLines(). There are no data members: a test builds the servers, vhci
// directory and service it needs as locals, so nothing carries over from one test to the next.
class TestUsbIpService : public QObject
{
    Q_OBJECT
private slots:
    void commandLines_data();
    void commandLines();
    void onlyRootAndTheGroupAttach();
    void importAndHandOver();
    void refusalsAndFaults();
    void runningServiceTakesTheSysfsSetting();
    void devicesOfAKilledClientAreDetached();
    void attachOnlyFromTheCallersSessionDevice();
    void importDoesNotStopOtherConnections();
    void failedDetachKeepsTheDeviceItsOwners();

private:
    // A service in the session's PC namespace on port 7800, vhci_hcd standing in from `vhci`.
    bool startInSession(ServiceUnderTest &s, const UsbSession &session, const VhciDouble &vhci);
};

// A row holds the line sent, the code the recorder returns, the calls it must have noted and the
// exact reply. An empty call list means that the line was turned down before it reached the device
// control.
void TestUsbIpService::commandLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QByteArray>("reply");

    // Reply to malformed arguments. The rows that expect it have the result 0, so the -1 cannot
    // come from the recorder. Even usbip_attachx is answered this way; a line with a leading space
    // is not recognised as a USB command at all and gets the "Unknown command" reply.
    const QByteArray fail1 = "FAIL,-1\r\n";
    QTest::newRow("attach") << QByteArray("usbip_attach 10.0.1.2 3240 1-1") << 0
                            << QStringList{"attach 10.0.1.2 3240 1-1"} << QByteArray("OK,3,17,65538,3\r\n");
    // Lowest valid port number, and a bus id with a path of several hub ports: the dots behind the
    // dash have to be accepted.
    QTest::newRow("attach hub port") << QByteArray("usbip_attach 192.168.100.1 1 2-1.4.3") << 0
                                     << QStringList{"attach 192.168.100.1 1 2-1.4.3"}
                                     << QByteArray("OK,3,17,65538,3\r\n");
    // A well-formed line reaches the control, and the control's code appears unchanged in the
    // reply.
    QTest::newRow("attach refused by the server")
        << QByteArray("usbip_attach 10.0.1.2 3240 1-2") << -4 << QStringList{"attach 10.0.1.2 3240 1-2"}
        << QByteArray("FAIL,-4\r\n");
    QTest::newRow("detach") << QByteArray("usbip_detach 10.0.1.2 3240 1-1") << 0
                            << QStringList{"detach 10.0.1.2 3240 1-1"} << QByteArray("OK\r\n");
    QTest::newRow("detach unknown") << QByteArray("usbip_detach 10.0.1.2 3240 1-1") << -9
                                    << QStringList{"detach 10.0.1.2 3240 1-1"} << QByteArray("FAIL,-9\r\n");
    // The first line of the reply counts the devices; a line per device follows with address,
    // port, bus id, vhci port, devid and speed. The devid is printed in decimal: 0x10002 is 1 *
    // 65536 + 2 = 65538. The socket number 17 is left out.
    QTest::newRow("status") << QByteArray("usbip_status") << 0 << QStringList{"status"}
                            << QByteArray("OK,1\r\n10.0.1.2 3240 1-1 3 65538 2\r\n");
    // A missing vhci_hcd must differ from an empty list: attachedDevices() gives no list for -2,
    // and the reply is a failure instead of OK with a count of 0.
    QTest::newRow("status without vhci")
        << QByteArray("usbip_status") << -2 << QStringList{"status"} << QByteArray("FAIL,-2\r\n");
    QTest::newRow("status with arguments") << QByteArray("usbip_status x") << 0 << QStringList{} << fail1;
    // Nothing but an address, a port and a bus id reaches the device control.
    for (const char *bad : {"usbip_attach",
                            "usbip_attach ",
                            "usbip_attach 10.0.1.2 3240",
                            "usbip_attach 10.0.1.2 3240 1-1 x",
                            "usbip_attach 10.0.1.2  3240 1-1",
                            "usbip_attach 10.0.1.2 3240 1-1 ",
                            " usbip_attach 10.0.1.2 3240 1-1",
                            "usbip_attach 10.0.1.256 3240 1-1",
                            "usbip_attach 10.0.1 3240 1-1",
                            "usbip_attach 10.0.1.02 3240 1-1",
                            "usbip_attach 0x0a.0.1.2 3240 1-1",
                            "usbip_attach $A.0.1.2 3240 1-1",
                            "usbip_attach -1.0.1.2 3240 1-1",
                            "usbip_attach host.lab 3240 1-1",
                            "usbip_attach 10.0.1.2 0 1-1",
                            "usbip_attach 10.0.1.2 65536 1-1",
                            "usbip_attach 10.0.1.2 03240 1-1",
                            "usbip_attach 10.0.1.2 +3240 1-1",
                            "usbip_attach 10.0.1.2 3240 ../1-1",
                            "usbip_attach 10.0.1.2 3240 1-1;reboot",
                            "usbip_attach 10.0.1.2 3240 usb1",
                            "usbip_attach 10.0.1.2 3240 1-1\t",
                            "usbip_detach 10.0.1.2 3240 1-",
                            "usbip_detach 10.0.1.2:3240 1-1",
                            "usbip_attachx 10.0.1.2 3240 1-1"})
        QTest::newRow(bad) << QByteArray(bad) << 0 << QStringList{}
                           << (QByteArray(bad).startsWith(" ")
                                   ? "Unknown command: '" + QByteArray(bad) + "'\r\n"
                                   : fail1);
}

void TestUsbIpService::commandLines()
{
    QFETCH(QByteArray, line);
    QFETCH(int, result);
    QFETCH(QStringList, calls);
    QFETCH(QByteArray, reply);
    UsbContext ctx;
    // Has to come before the dispatch, which calls the recorder at once.
    ctx.usb.result = result;
    const tDispatchResult r = MsgServerProcessData(line, ctx, TrustedPeer);
    QCOMPARE(r.reply, reply);
    QCOMPARE(ctx.usb.calls, calls);
    // Holds for the malformed lines as well: a client that sends one keeps its connection.
    QVERIFY(!r.closeConnection);
}

// The peer is neither root nor in the command group, so attach and detach end with -100 although
// their arguments are valid. The status query is still answered.
void TestUsbIpService::onlyRootAndTheGroupAttach()
{
    UsbContext ctx;
    // Uid, membership of the command group, and the name of that group, as the expected log line
    // shows them.
    const tCommandPeer stranger{1000, false, QStringLiteral("velmora")};
    QCOMPARE(MsgServerProcessData("usbip_attach 10.0.1.2 3240 1-1", ctx, stranger).reply,
             QByteArray("FAIL,-100\r\n"));
    QCOMPARE(MsgServerProcessData("usbip_detach 10.0.1.2 3240 1-1", ctx, stranger).reply,
             QByteArray("FAIL,-100\r\n"));
    // Checked before the status query below, because that one does reach the recorder and would
    // leave an entry.
    QVERIFY(ctx.usb.calls.isEmpty());
    QVERIFY(ctx.logLines.contains(
        QStringLiteral("[telnet], refused: uid 1000 is neither root nor a member of group velmora")));
    // Reading the state changes nothing, so every peer may.
    QCOMPARE(MsgServerProcessData("usbip_status", ctx, stranger).reply.left(6), QByteArray("OK,1\r\n"));
}

// Runs the attacher inside the test process, without the service. That is why the descriptor it
// reports can be looked up under /proc/self/fd.
void TestUsbIpService::importAndHandOver()
{
    LoopbackUsbIpServer server;
    VhciDouble vhci;
    QVERIFY(server.start());
    // Two high-speed ports and two super-speed ports, numbered through: 0 and 1, then 2 and 3.
    QVERIFY(vhci.start(2, 2));
    UsbIpAttacher attacher(vhci.root());
    QVERIFY(attacher.present());

    tUsbIpAttached a;
    QCOMPARE(attacher.attach(loopback(server.port(), "1-2"), &a), 0);
    // One attach line: a free high-speed port, the socket the import ran on, bus 1 device 3, high speed.
    QCOMPARE(vhci.attachLines(),
             QList<QByteArray>{usbip::AttachLine(0, a.sockfd, 0x10003, usbip::SpeedHigh).trimmed()});
    // 1-2 is a high-speed device and no port is in use yet, so it gets the first one.
    QCOMPARE(a.vhciPort, 0);
    QCOMPARE(a.devid, 0x10003u);
    // The descriptor is the connected import socket, still open, to the server's port.
    const QString link = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(a.sockfd));
    // The link of a socket is not a real path. Both forms are accepted: the target made absolute
    // below /proc/, or the bare text with socket: in it.
    QVERIFY2(link.startsWith(QLatin1String("/proc/")) || link.contains(QLatin1String("socket:")),
             qPrintable(link));
    QVERIFY(QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(a.sockfd)).exists());
    QTRY_VERIFY(server.imported().contains(QStringLiteral("1-2")));
    QVERIFY(vhci.refusedLines().isEmpty());

    // The super-speed device goes to the super-speed hub (ports 2 and 3 here).
    tUsbIpAttached ss;
    QCOMPARE(attacher.attach(loopback(server.port(), "2-1"), &ss), 0);
    QCOMPARE(ss.vhciPort, 2);
    QCOMPARE(ss.speed, quint32(usbip::SpeedSuper));

    auto held = attacher.attachedDevices();
    QVERIFY(held);
    QCOMPARE(held->size(), 2);
    // The list keeps the order of the attaches, so 1-2 is in front of 2-1.
    QCOMPARE(held->at(0).target, loopback(server.port(), "1-2"));

    // The same device again is not imported a second time.
    tUsbIpAttached again;
    QCOMPARE(attacher.attach(loopback(server.port(), "1-2"), &again), UsbIpCode::AlreadyAttached);
    QCOMPARE(vhci.attachLines().size(), 2);

    // Detaching takes two steps that are checked one after the other: the port number is written
    // to the detach file, and the import socket is closed, which makes the server release the
    // device.
    QCOMPARE(attacher.detach(loopback(server.port(), "1-2")), 0);
    QCOMPARE(vhci.detachLines(), QList<QByteArray>{"0"});
    QTRY_VERIFY(!server.imported().contains(QStringLiteral("1-2"))); // the socket was closed
    QCOMPARE(attacher.detach(loopback(server.port(), "1-2")), UsbIpCode::NotAttached);
    held = attacher.attachedDevices();
    QCOMPARE(held->size(), 1);

    // A port that vhci_hcd freed by itself (the server went away) is dropped from the list.
    QCOMPARE(held->at(0).vhciPort, 2);
    // Written straight to the directory, past the attacher, so the attacher can learn of the freed
    // port only from the status.
    QFile detach(vhci.root() + QStringLiteral("/detach"));
    QVERIFY(detach.open(QIODevice::Append));
    detach.write("2\n");
    detach.close();
    // The list may be asked for only after the status has stopped showing port 2 as attached;
    // before that the entry would still count as valid.
    QTRY_VERIFY(!vhci.status().contains("ss  0002 006"));
    QCOMPARE(attacher.attachedDevices()->size(), 0);
    // Dropping the entry must close its socket too, or the server would go on holding 2-1 for this
    // PC.
    QTRY_VERIFY(!server.imported().contains(QStringLiteral("2-1")));
}

void TestUsbIpService::refusalsAndFaults()
{
    LoopbackUsbIpServer server;
    VhciDouble vhci;
    QVERIFY(server.start());
    QVERIFY(vhci.start(1, 0)); // one high-speed port, no super-speed hub
    UsbIpAttacher attacher(vhci.root(), 1500);
    tUsbIpAttached a;

    QCOMPARE(attacher.attach(loopback(server.port(), "3-9"), &a), UsbIpCode::Refused); // not shared
    // The first argument lists the devices the server treats as held by someone else; the second,
    // when true, makes it stop listening. A call replaces both settings, so the empty list further
    // down frees 1-1 again.
    QVERIFY(server.setSwitches({QStringLiteral("1-1")}, false));
    QCOMPARE(attacher.attach(loopback(server.port(), "1-1"), &a), UsbIpCode::Refused); // held elsewhere
    // The high-speed port is still free, but 2-1 is a super-speed device and there is no hub for
    // it. It must not fall back to a port of the other speed.
    QCOMPARE(attacher.attach(loopback(server.port(), "2-1"), &a), UsbIpCode::NoFreePort);
    QCOMPARE(attacher.attach(loopback(server.port(), "1-2"), &a), 0);
    // With 1-1 released, the server no longer has a reason to refuse it, so the next failure can
    // only come from the occupied port.
    QVERIFY(server.setSwitches({}, false));
    QCOMPARE(attacher.attach(loopback(server.port(), "1-1"), &a),
             UsbIpCode::NoFreePort); // the one port is taken
    QCOMPARE(vhci.attachLines().size(), 1);
    // Nothing imported stays behind on the server for the refused attaches.
    QTRY_COMPARE(server.imported().keys(), QStringList{QStringLiteral("1-2")});

    // The server stops listening: no connection.
    QVERIFY(server.setSwitches({}, true));
    // The single port is still in use, yet the answer is ConnectFailed and not NoFreePort: the
    // connection is tried before a port is chosen.
    QCOMPARE(attacher.attach(loopback(server.port(), "1-1"), &a), UsbIpCode::ConnectFailed);

    // Something that is not a USB/IP server: it answers the import with text, from its own thread
    // (the attacher blocks this one).
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then writes
    // the number into sa for the attach below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len) == 0);
    std::thread foreign([listener] {
        pollfd p{listener, POLLIN, 0};
        // The wait is limited so that the thread ends, and join() returns, even if the attacher
        // never connects.
        if (::poll(&p, 1, 5000) != 1)
            return;
        const int c = ::accept(listener, nullptr, nullptr);
        const char answer[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        // MSG_NOSIGNAL keeps a connection closed by the attacher from ending the test with
        // SIGPIPE. The length leaves out the terminating zero of the text.
        [[maybe_unused]] const auto n = ::send(c, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
        // The request is read before the close. Closing a TCP socket with unread data sends a
        // reset, and the attacher could then lose the answer it is meant to judge.
        char buf[64];
        ::recv(c, buf, sizeof(buf), 0);
        ::close(c);
    });
    // Kept in a variable and compared after the join: a failing QCOMPARE returns at once, and
    // destroying a std::thread that is not joined ends the whole process.
    const int code = attacher.attach(loopback(ntohs(sa.sin_port), "1-1"), &a);
    foreign.join();
    ::close(listener);
    QCOMPARE(code, UsbIpCode::BadReply);

    // No vhci_hcd at all.
    UsbIpAttacher none(vhci.root() + QStringLiteral("/nothing"));
    QVERIFY(!none.present());
    QCOMPARE(none.attach(loopback(server.port(), "1-1"), &a), UsbIpCode::NoVhci);
    // No value at all, as opposed to an empty list, which would mean that vhci_hcd is there with
    // nothing attached.
    QVERIFY(!none.attachedDevices());
}

// Follows one device through the running service over TCP: attach, status, detach. The attach line
// in the directory shows that UsbSysfsRoot took effect.
void TestUsbIpService::runningServiceTakesTheSysfsSetting()
{
    LoopbackUsbIpServer server;
    VhciDouble vhci;
    QVERIFY(server.start());
    QVERIFY(vhci.start());
    ServiceUnderTest s;
    QVERIFY(s.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath(),
                      {QStringLiteral("UsbSysfsRoot=") + vhci.root()}));
    s.start(0, {QStringLiteral("--usb-loopback-servers")});
    QVERIFY(s.waitUntilListening());
    LineClient client;
    QVERIFY(client.connectTo(s.port()));
    bool ok = false;
    const QByteArray reply = client.exchange(
        "usbip_attach 127.0.0.1 " + QByteArray::number(server.port()) + " 1-1\r\n", &ok, 8000);
    QVERIFY(ok);
    QVERIFY2(reply.startsWith("OK,0,"), reply.constData());
    // OK,<vhci port>,<socket>,<devid>,<speed>: the socket number is the one in the attach line.
    const QList<QByteArray> f = reply.trimmed().split(',');
    // Checked first, because f[2] is read in the next line.
    QCOMPARE(f.size(), 5);
    // Port, socket, devid and speed, separated by spaces. 65538 is 0x10002, bus 1 device 2.
    QCOMPARE(vhci.attachLines(), QList<QByteArray>{"0 " + f[2] + " 65538 2"});
    QCOMPARE(client.exchange("usbip_status\r\n", &ok),
             "OK,1\r\n127.0.0.1 " + QByteArray::number(server.port()) + " 1-1 0 65538 2\r\n");
    QCOMPARE(client.exchange("usbip_detach 127.0.0.1 " + QByteArray::number(server.port()) + " 1-1\r\n", &ok),
             QByteArray("OK\r\n"));
    QCOMPARE(vhci.detachLines(), QList<QByteArray>{"0"});
    QTRY_VERIFY(server.imported().isEmpty());
    QVERIFY(s.waitForLogEntry(QStringLiteral("[usbip], vhci_hcd at %1 (present)").arg(vhci.root()), 1000));
    QVERIFY(s.stop());
}

void TestUsbIpService::devicesOfAKilledClientAreDetached()
{
    LoopbackUsbIpServer server;
    VhciDouble vhci;
    QVERIFY(server.start());
    QVERIFY(vhci.start());
    ServiceUnderTest s;
    QVERIFY(s.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath(),
                      {QStringLiteral("UsbSysfsRoot=") + vhci.root()}));
    s.start(0, {QStringLiteral("--usb-loopback-servers")});
    QVERIFY(s.waitUntilListening());
    ClientStandIn client;
    QCOMPARE(client.ask("connect " + QByteArray::number(s.port())), QByteArray("connected"));
    // The same text serves as the command's arguments and as the device's name in the log entry.
    const QString target = QStringLiteral("127.0.0.1 %1 1-1").arg(server.port());
    QVERIFY(client.send(QStringLiteral("usbip_attach ") + target).startsWith("reply OK,0,"));
    // The import must be seen on the server before the kill; otherwise the empty list expected
    // afterwards would prove nothing.
    QTRY_VERIFY(server.imported().contains(QStringLiteral("1-1")));
    QVERIFY(vhci.detachLines().isEmpty());

    // The client dies without a word: its device is handed back to the server.
    const qint64 pid = client.pid();
    client.killHard();
    QTRY_COMPARE_WITH_TIMEOUT(vhci.detachLines(), QList<QByteArray>{"0"}, 5000);
    QTRY_VERIFY(server.imported().isEmpty());
    QVERIFY(s.waitForLogEntry(
        QStringLiteral("[cleanup], client process %1 (uid 0) is gone: USB device %2 detached")
            .arg(pid)
            .arg(target),
        2000));
    QVERIFY(s.stop());
}

// Starts the service through ip netns exec, so it sees the routes and interfaces of the session's
// PC. The fixed port cannot clash with one in use outside, as a network namespace has its own
// ports. Returns false if the settings cannot be prepared or the service does not listen.
bool TestUsbIpService::startInSession(ServiceUnderTest &s, const UsbSession &session, const VhciDouble &vhci)
{
    if (!s.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath(),
                   {QStringLiteral("UsbSysfsRoot=") + vhci.root()}))
        return false;
    s.start(7800, {}, {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), session.pc()});
    return s.waitUntilListening();
}

namespace {
const QString HostRoute = QStringLiteral("route add 10.8.0.10 mask 255.255.255.255 10.8.0.1");
}

// An attach needs a host route that the same client added, leading through the tunnel to a remote
// address. The steps break one of these conditions at a time and expect FAIL,-10, with the
// matching reason in the log.
void TestUsbIpService::attachOnlyFromTheCallersSessionDevice()
{
    // The process id in the name keeps test runs at the same time from using the same namespaces.
    UsbSession session(QStringLiteral("vus%1").arg(::getpid()));
    bool skip = false;
    const QString error = session.up(&skip);
    // Has to be looked at before the error: the error text is set in this case too, and the check
    // below would report a failure where the test merely cannot run.
    if (skip)
        QSKIP(qPrintable(QStringLiteral("network namespaces cannot be made here: ") + error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    VhciDouble vhci;
    QVERIFY(vhci.start());
    LoopbackUsbIpServer loopbackServer; // a server of this PC itself
    QVERIFY(loopbackServer.start());
    ServiceUnderTest s;
    QVERIFY(startInSession(s, session, vhci));

    // The client of the session: the device address is routed to the tunnel as a host route.
    ClientStandIn client(session.pc()), stranger(session.pc());
    QCOMPARE(client.ask("connect 7800"), QByteArray("connected"));
    // A second process of its own. The route that the first client adds is in the same routing
    // table, but it does not count for this one.
    QCOMPARE(stranger.ask("connect 7800"), QByteArray("connected"));
    QCOMPARE(client.send(QStringLiteral("usbip_attach 10.8.0.10 3240 1-1")), QByteArray("reply FAIL,-10|"));
    QVERIFY(
        s.waitForLogEntry(QStringLiteral("[usbip], usbip_attach 10.8.0.10 3240 1-1 refused: 10.8.0.10 is not "
                                         "the device of the caller's session: the caller added no host "
                                         "route to it"),
                          1000));
    QCOMPARE(client.send(HostRoute), QByteArray("reply OK, ||"));
    QVERIFY2(client.send(QStringLiteral("usbip_attach 10.8.0.10 3240 1-1")).startsWith("reply OK,0,"),
             qPrintable(s.logEntries(QStringLiteral("vpnservicelog.txt")).join(u'\n').right(2000)));
    QCOMPARE(vhci.attachLines().size(), 1);

    // Another client of this PC has no session with that device.
    QCOMPARE(stranger.send(QStringLiteral("usbip_attach 10.8.0.10 3240 1-2")), QByteArray("reply FAIL,-10|"));
    // Loopback and the LAN are never a session's device, whatever routes the caller added.
    QCOMPARE(stranger.send(QStringLiteral("route add 192.168.77.5 mask 255.255.255.255 10.0.1.2")),
             QByteArray("reply OK, ||"));
    // The stranger did add the host route this time, so what decides is the interface it leads
    // through: v0 is not a tunnel.
    QCOMPARE(stranger.send(QStringLiteral("usbip_attach 192.168.77.5 3240 1-2")),
             QByteArray("reply FAIL,-10|"));
    QVERIFY(s.waitForLogEntry(
        QStringLiteral("[usbip], usbip_attach 192.168.77.5 3240 1-2 refused: 192.168.77.5 is "
                       "not the device of the caller's session: it is reached through v0, "
                       "not through the tunnel (a TUN/TAP device)"),
        1000));
    const QByteArray local = "127.0.0.1 " + QByteArray::number(loopbackServer.port()) + " 1-2";
    QCOMPARE(stranger.send(QStringLiteral("usbip_attach ") + QString::fromLatin1(local)),
             QByteArray("reply FAIL,-10|"));
    QCOMPARE(stranger.send(QStringLiteral("route add 10.8.0.6 mask 255.255.255.255 10.8.0.1")),
             QByteArray("reply OK, ||"));
    QCOMPARE(stranger.send(QStringLiteral("usbip_attach 10.8.0.6 3240 1-2")), QByteArray("reply FAIL,-10|"));
    QVERIFY(s.waitForLogEntry(
        QStringLiteral("[usbip], usbip_attach 10.8.0.6 3240 1-2 refused: 10.8.0.6 is not the "
                       "device of the caller's session: it is a local address of this "
                       "computer's tables, not a remote device"),
        1000));
    // Still the one line of the permitted attach: no refusal got as far as vhci_hcd. The loopback
    // server has no import either.
    QCOMPARE(vhci.attachLines().size(), 1);
    QVERIFY(loopbackServer.imported().isEmpty());
    QVERIFY(s.stop());
}

// While one connection waits for a USB/IP server that does not answer, another must be served, and
// the lines queued on the waiting connection must keep their order.
void TestUsbIpService::importDoesNotStopOtherConnections()
{
    UsbSession session(QStringLiteral("vui%1").arg(::getpid()));
    bool skip = false;
    const QString error = session.up(&skip);
    if (skip)
        QSKIP(qPrintable(QStringLiteral("network namespaces cannot be made here: ") + error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    VhciDouble vhci;
    QVERIFY(vhci.start());
    ServiceUnderTest s;
    QVERIFY(startInSession(s, session, vhci));
    // A server on the device that takes the connection and never answers the import.
    int silent = -1;
    // A socket belongs to the network namespace it was created in, so the creation alone has to
    // run inside the device's namespace. Bind and listen can follow from outside.
    InNetworkNamespace(session.dev(), [&] { silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The session's own USB/IP server is on 3240, so this one takes the next port.
    sa.sin_port = htons(3241);
    ::inet_pton(AF_INET, "10.8.0.10", &sa.sin_addr);
    // No accept() follows. The kernel completes the connection from the listen queue, so the
    // attach connects and then waits for a reply to its import.
    QVERIFY(::bind(silent, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && ::listen(silent, 4) == 0);

    LineClient importing(ConnectInNamespace(session.pc())), other(ConnectInNamespace(session.pc()));
    QVERIFY(importing.connectTo(7800));
    QVERIFY(other.connectTo(7800));
    bool ok = false;
    QCOMPARE(importing.exchange(HostRoute.toLatin1() + "\r\n", &ok, 8000), QByteArray("OK, \r\n\r\n"));
    // The attach and a line behind it on the same connection; meanwhile the other connection is
    // answered, and only then comes the attach's answer, followed by the next line's.
    importing.socket()->write("usbip_attach 10.8.0.10 3241 1-1\r\nversion\r\n");
    // Gives the service time to read both lines and get into the import before the other
    // connection asks.
    QTest::qWait(300);
    // Cut to 26 characters, the length of the text compared, so the rest of the reply does not
    // matter.
    QCOMPARE(other.exchange("who\r\n", &ok, 2000).left(26), QByteArray("There are 2 connected user"));
    QVERIFY(ok);
    // Nothing may have arrived yet, not even the answer to version, which needs no waiting: sent
    // early, it would be taken for the attach's answer.
    QCOMPARE(importing.socket()->bytesAvailable(), qint64(0));
    QByteArray replies;
    QVERIFY(WaitForBytes(
        *importing.socket(), replies, [&] { return replies.endsWith("2.1.0\r\n"); }, 10000));
    // The attach fails once the service gives up on the silent server, and the version follows
    // behind it.
    QCOMPARE(replies, QByteArray("FAIL,-5\r\n2.1.0\r\n"));
    ::close(silent);
    QVERIFY(s.stop());
}

// A detach that fails must not remove the device from its client's records, or nobody would detach
// it when the client dies.
void TestUsbIpService::failedDetachKeepsTheDeviceItsOwners()
{
    UsbSession session(QStringLiteral("vuf%1").arg(::getpid()));
    bool skip = false;
    const QString error = session.up(&skip);
    if (skip)
        QSKIP(qPrintable(QStringLiteral("network namespaces cannot be made here: ") + error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    VhciDouble vhci;
    QVERIFY(vhci.start());
    ServiceUnderTest s;
    QVERIFY(startInSession(s, session, vhci));
    ClientStandIn client(session.pc());
    QCOMPARE(client.ask("connect 7800"), QByteArray("connected"));
    QCOMPARE(client.send(HostRoute), QByteArray("reply OK, ||"));
    QVERIFY(client.send(QStringLiteral("usbip_attach 10.8.0.10 3240 1-1")).startsWith("reply OK,0,"));
    // vhci_hcd refuses the detach (its sysfs file is read-only): the device stays attached, and
    // stays its client's.
    vhci.setReadOnly(true);
    QCOMPARE(client.send(QStringLiteral("usbip_detach 10.8.0.10 3240 1-1")), QByteArray("reply FAIL,-7|"));
    // Port 0 still counts as attached in the status, matching the failure that the client was
    // told.
    QVERIFY(vhci.status().contains("hs  0000 006"));
    // Must be undone before the kill, since the cleanup writes to the same detach file.
    vhci.setReadOnly(false);
    // When the client dies, its device is detached after all.
    const qint64 pid = client.pid();
    client.killHard();
    // Exactly one entry: the refused attempt left no line, and the cleanup detaches the port once.
    QTRY_COMPARE_WITH_TIMEOUT(vhci.detachLines(), QList<QByteArray>{"0"}, 5000);
    QVERIFY(s.waitForLogEntry(
        QStringLiteral("[cleanup], client process %1 (uid 0) is gone: USB device 10.8.0.10 3240 1-1 detached")
            .arg(pid),
        2000));
    QVERIFY(s.stop());
}

// Provides main() with a QCoreApplication, so no display is needed. The include behind it brings
// in the moc code, which a class with Q_OBJECT in a .cpp file requires.
QTEST_GUILESS_MAIN(TestUsbIpService)
#include "tst_usbip_service.moc"
