// The Layer-2 bridge's decisions without capture or sockets: which frames from the TAP device
// are translated or forwarded and where they go, partner-MAC learning and the no-loop rule,
// which datagrams from the tunnel are written, and the data and link log lines with logging on
// and off.
#include "lanseek_frames.h"
#include "service/bridge/frame_handler.h"

#include <QtTest>

using namespace lanseek;
using namespace lanseek_test;

namespace {

// Stores what the handler logs without looking at `on` itself. A handler that skipped the
// enabled() check would leave entries here even with logging off, and
// loggingOffWritesNothingAndForwardsTheSame() depends on that.
class RecordingLog : public FrameLog
{
public:
    // Returned by enabled(). It starts as true so that tests can compare log text without setup;
    // set it before the frames run.
    bool on = true;
    // One entry per data() call, line breaks included, so tests can check how the text is split
    // into calls as well as the text itself.
    QStringList dataBlocks;
    QStringList linkLines;
    bool enabled() const override { return on; }
    void data(const QString &block) override { dataBlocks << block; }
    void link(const QString &line) override { linkLines << line; }
};

// The PC's TAP device is 10.8.0.6/24 (directed broadcast 10.8.0.255); the partner, the
// device's tunnel address, is 10.8.0.10:7801; the router, the device's LAN address, 192.168.0.1.
BridgeSettings Settings()
{
    BridgeSettings s;
    s.adapterIp = *ParseIpv4(QStringLiteral("10.8.0.6"));
    s.adapterMask = *ParseIpv4(QStringLiteral("255.255.255.0"));
    s.directBroadcast = *ParseIpv4(QStringLiteral("10.8.0.255"));
    s.limitBroadcast = *ParseIpv4(QStringLiteral("255.255.255.255"));
    s.partnerIp = *ParseIpv4(QStringLiteral("10.8.0.10"));
    s.partnerPort = 7801;
    s.routerIp = *ParseIpv4(QStringLiteral("192.168.0.1"));
    return s;
}

// The last four bytes are the TAP address in hex: 0A-08-00-06 is 10.8.0.6. The MAC constants use
// the upper-case, dashed form that the log lines and the partner list are compared against.
const char *const PcMac = "02-00-0A-08-00-06";
const char *const FarMac = "00-1B-1B-11-22-33";   // a machine behind the device
const char *const OtherMac = "02-AA-BB-CC-DD-EE"; // nobody the bridge knows

// Wraps a test frame as the capture would deliver it. The result points into the frame's bytes and
// does not copy them, so the QByteArray must outlive its use; a temporary passed inside one
// fromAdapter() call lives long enough. A wire length of 0 stands for "same as captured", so a
// real zero cannot be expressed here.
CapturedFrame Captured(const QByteArray &frame, std::size_t wire = 0)
{
    CapturedFrame c;
    c.bytes = reinterpret_cast<const std::uint8_t *>(frame.constData());
    c.capturedLength = std::size_t(frame.size());
    c.wireLength = wire ? wire : std::size_t(frame.size());
    // A fixed time makes the log text predictable: it appears as 12:34:56:789 in
    // writesTheDataLogLines().
    c.captureTime = QDateTime(QDate(2026, 12, 14), QTime(12, 34, 56, 789));
    return c;
}

QString Destination(const std::optional<TunnelSend> &send)
{
    return send ? Ipv4Text(send->ip) + QLatin1Char(':') + QString::number(send->port) : QString();
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. Tests that need a handler build their own list, log and handler, so learned MACs and
// counters do not leak between tests or rows.
class TestLanseekFrames : public QObject
{
    Q_OBJECT
private slots:
    void decidesFramesFromTheAdapter_data();
    void decidesFramesFromTheAdapter();
    void sendsTheWholeCapturedFrame();
    void writesTheDataLogLines();
    void checksDatagramsFromTheTunnel_data();
    void checksDatagramsFromTheTunnel();
    void learnsPartnersAndNeverLoops();
    void partnerListIsBounded();
    void loggingOffWritesNothingAndForwardsTheSame();
    void namesAddressesAndTypes();
};

// The values of each row must follow the order and types of the columns. A plain "" lands in a
// QString column because Qt Test converts string literals to QString.
void TestLanseekFrames::decidesFramesFromTheAdapter_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QStringList>("partners"); // known before the frame
    QTest::addColumn<QString>("destination");  // ip:port, empty: not sent
    QTest::addColumn<QString>("linkLine");     // empty: none
    QTest::addColumn<QString>("dataText");     // a text the data log must hold, empty: no data log
    QTest::addColumn<QStringList>("partnersAfter");

    const QByteArray hello("hello");
    const QStringList none;
    const QStringList far{QString::fromLatin1(FarMac)};

    // The destination port of the broadcast selects the rule, but the datagram goes to the
    // partner's configured port 7801, not to 27127. Len counts the UDP payload, so "hello" gives 5
    // although the frame is padded to 60 bytes.
    QTest::newRow("27127 limited broadcast to the partner")
        << UdpFrame(PcMac, "FF-FF-FF-FF-FF-FF", "10.8.0.6", "255.255.255.255", 5000, 27127, hello) << none
        << "10.8.0.10:7801"
        << "L3 < BCT-SchneiderLB: 10.8.0.6 > 255.255.255.255 Proto = IP Len =5"
        << "[hello]" << none;
    // Unlike the row above, this goes to the router and keeps the destination port 44818.
    QTest::newRow("44818 limited broadcast to the router")
        << UdpFrame(PcMac, "FF-FF-FF-FF-FF-FF", "10.8.0.6", "255.255.255.255", 5001, 44818, hello) << none
        << "192.168.0.1:44818"
        << "L3 < BCT-Rockwell: 10.8.0.6 > 255.255.255.255 Proto = IP Len =5"
        << "[hello]" << none;
    // Here the target port is the sender's source port 5002, not 48899. The source ports differ
    // between these rows so that a mix-up of the two ports shows in the expected destination.
    QTest::newRow("48899 directed broadcast to the router at the source port")
        << UdpFrame(PcMac, "FF-FF-FF-FF-FF-FF", "10.8.0.6", "10.8.0.255", 5002, 48899, hello) << none
        << "192.168.0.1:5002"
        << "L3 < BCT: 10.8.0.6 > 10.8.0.255 Proto = IP Len =5"
        << "[hello]" << none;
    QTest::newRow("40000 multicast to the router at the source port")
        << UdpFrame(PcMac, "01-00-5E-00-17-3D", "10.8.0.6", "224.0.23.61", 5003, 40000, hello) << none
        << "192.168.0.1:5003"
        << "L3 < BCT: 10.8.0.6 > 224.0.23.61 Proto = IP Len =5"
        << "[hello]" << none;
    // The port alone is not enough: 44818 is translated for the limited broadcast and 48899 for
    // the directed one. This row and the next swap the two addresses and expect neither a send nor
    // a log entry.
    QTest::newRow("44818 to the directed broadcast is not translated")
        << UdpFrame(PcMac, "FF-FF-FF-FF-FF-FF", "10.8.0.6", "10.8.0.255", 5001, 44818, hello) << none << ""
        << ""
        << "" << none;
    QTest::newRow("48899 to the limited broadcast is not translated")
        << UdpFrame(PcMac, "FF-FF-FF-FF-FF-FF", "10.8.0.6", "255.255.255.255", 5001, 48899, hello) << none
        << ""
        << ""
        << "" << none;
    // Source MAC and source IP both differ from the PC's, so this row does not show which of the
    // two decides.
    QTest::newRow("27127 from another sender is not translated")
        << UdpFrame(OtherMac, "FF-FF-FF-FF-FF-FF", "10.8.0.7", "255.255.255.255", 5000, 27127, hello) << none
        << ""
        << ""
        << "" << none;
    // TCP has its ports at the same offsets as UDP, so the bytes read as 5000 and 44818 here too.
    // Only the protocol number 6 in the IP header tells this frame from the translated one.
    QTest::newRow("TCP to 44818 is not translated")
        << Ether("FF-FF-FF-FF-FF-FF", PcMac, 0x0800,
                 Ipv4("10.8.0.6", "255.255.255.255", 6, Be16(5000) + Be16(44818) + QByteArray(16, '\0')))
        << none << ""
        << ""
        << "" << none;
    QTest::newRow("unicast UDP to the partner itself is not translated")
        << UdpFrame(PcMac, "02-00-0A-08-00-0A", "10.8.0.6", "10.8.0.10", 40001, 7801, hello) << none << ""
        << ""
        << "" << none;
    // A search has to get out before any machine has answered, so the multicast destination passes
    // with an empty partner list and is not learned itself. Len is the frame without its Ethernet
    // header: 60 - 14 = 46.
    QTest::newRow("DCP identify with no partner known")
        << DcpIdentify(PcMac) << none << "10.8.0.10:7801"
        << "L3 < L2: 02-00-0A-08-00-06 > 01-0E-CF-00-00-00 Proto = 8892 Len =46"
        << "8892" << none;
    QTest::newRow("LLDP from the PC") << Lldp(PcMac) << none << "10.8.0.10:7801"
                                      << "L3 < L2: 02-00-0A-08-00-06 > 01-80-C2-00-00-0E Proto = 88CC Len =46"
                                      << "88CC" << none;
    // The multicast destination would pass, but the source is a learned partner, and that wins.
    // The refusal leaves a data-log text and no link line.
    QTest::newRow("LLDP from a partner is not sent back")
        << Lldp(FarMac) << far << ""
        << ""
        << "Is not for UDP Partner, Scr:00-1B-1B-11-22-33 and Dest:01-80-C2-00-00-0E" << far;
    QTest::newRow("DCP unicast to a partner")
        << Ether(FarMac, PcMac, 0x8892, QByteArray::fromHex("fefd040100000001")) << far << "10.8.0.10:7801"
        << "L3 < L2: 02-00-0A-08-00-06 > 00-1B-1B-11-22-33 Proto = 8892 Len =46"
        << "8892" << far;
    // Same payload as the row above, but the destination is neither special nor in the list, so
    // knowing some other partner does not help.
    QTest::newRow("DCP unicast to an unknown MAC")
        << Ether(OtherMac, PcMac, 0x8892, QByteArray::fromHex("fefd040100000001")) << far << ""
        << ""
        << "Is not for UDP Partner, Scr:02-00-0A-08-00-06 and Dest:02-AA-BB-CC-DD-EE" << far;
    // The payload is a VLAN tag whose inner type is 0x0800. The frame still goes out, so the
    // decision rests on the outer type 8100 and not on the IPv4 type behind the tag.
    QTest::newRow("VLAN-tagged broadcast")
        << Ether("FF-FF-FF-FF-FF-FF", PcMac, 0x8100, QByteArray::fromHex("00640800")) << none
        << "10.8.0.10:7801"
        << "L3 < L2: 02-00-0A-08-00-06 > FF-FF-FF-FF-FF-FF Proto = 8100 Len =46"
        << "8100" << none;
    QTest::newRow("EtherType 000A broadcast")
        << Ether("FF-FF-FF-FF-FF-FF", PcMac, 0x000A, QByteArray("x")) << none << "10.8.0.10:7801"
        << "L3 < L2: 02-00-0A-08-00-06 > FF-FF-FF-FF-FF-FF Proto = 000A Len =46"
        << "000A" << none;
    QTest::newRow("IPv4 to the broadcast MAC is never forwarded at layer 2")
        << Ether("FF-FF-FF-FF-FF-FF", PcMac, 0x0800, Ipv4("10.8.0.6", "10.8.0.255", 1, QByteArray(8, '\0')))
        << none << ""
        << ""
        << "" << none;
    // The destination is a known partner, which would be enough for type 8892. IPv4 is left out
    // before that check counts, and without the "Is not for UDP Partner" text.
    QTest::newRow("IPv4 to a partner MAC is never forwarded at layer 2")
        << UdpFrame(PcMac, FarMac, "10.8.0.6", "192.168.0.5", 5000, 5000, hello) << far << ""
        << ""
        << "" << far;
    QTest::newRow("ARP broadcast is not forwarded")
        << Ether("FF-FF-FF-FF-FF-FF", PcMac, 0x0806, QByteArray(28, '\0')) << none << ""
        << ""
        << "" << none;
    QTest::newRow("IPv6 multicast is not forwarded")
        << Ether("33-33-00-00-00-01", PcMac, 0x86DD, QByteArray(40, '\0')) << none << ""
        << ""
        << "" << none;
    // 6 + 6 + 1 bytes, one short of the 14-byte Ethernet header: the type field is only half there
    // and must not be read.
    QTest::newRow("13 captured bytes")
        << Mac("01-0E-CF-00-00-00") + Mac(PcMac) + QByteArray(1, '\x88') << none << ""
        << ""
        << "" << none;
    // Built by hand because Ether() would pad the frame to 60 bytes and hide the cut. Only 4 of
    // the 20 IPv4 header bytes follow, so the protocol and both addresses are missing.
    QTest::newRow("IPv4 header cut short")
        << (Mac("FF-FF-FF-FF-FF-FF") + Mac(PcMac) + Be16(0x0800) + QByteArray::fromHex("4500001c")) << none
        << ""
        << ""
        << "" << none;
    // The IP header is whole, but only 3 bytes of UDP follow: the source port and 0xAF, the high
    // byte of 44818 (0xAF12). A handler that read the port without a length check would run past
    // the captured bytes.
    QTest::newRow("UDP header cut short")
        << (Mac("FF-FF-FF-FF-FF-FF") + Mac(PcMac) + Be16(0x0800) +
            Ipv4("10.8.0.6", "255.255.255.255", 17, QByteArray()).append(Be16(5000)).append(char(0xAF)))
        << none << ""
        << ""
        << "" << none;
}

// Seeds the partner list, passes one frame through fromAdapter() and checks all its effects:
// destination, datagram, both logs and the list afterwards.
void TestLanseekFrames::decidesFramesFromTheAdapter()
{
    QFETCH(QByteArray, frame);
    QFETCH(QStringList, partners);
    QFETCH(QString, destination);
    QFETCH(QString, linkLine);
    QFETCH(QString, dataText);
    QFETCH(QStringList, partnersAfter);

    // List and log are declared before the handler, which works on these very objects: the test
    // reads learned MACs and log text from them afterwards, and they are destroyed after it.
    PartnerMacs macs;
    for (const QString &m : partners)
        macs.add(m);
    RecordingLog log;
    FrameHandler handler(Settings(), macs, log);
    const std::optional<TunnelSend> send = handler.fromAdapter(Captured(frame));

    QCOMPARE(Destination(send), destination);
    if (send)
        QCOMPARE(send->datagram, frame);
    QCOMPARE(log.linkLines, linkLine.isEmpty() ? QStringList() : QStringList{linkLine});
    if (dataText.isEmpty()) {
        // An empty dataText means no data-log call at all, not just a missing text; on failure the
        // unexpected blocks are printed.
        QVERIFY2(log.dataBlocks.isEmpty(), qPrintable(log.dataBlocks.join(u'|')));
    } else {
        const QString all = log.dataBlocks.join(QString());
        QVERIFY2(all.contains(dataText), qPrintable(all));
        QVERIFY(all.startsWith(FrameHandler::Separator() + QLatin1String("\r\n")));
        // The frame's block ends with the separator; the log adds the empty line after it.
        QVERIFY(log.dataBlocks.last().endsWith(FrameHandler::Separator() + QLatin1String("\r\n")));
    }
    // Also catches a handler that learns from the adapter side: the rows expect the list to be the
    // same after the frame as before it.
    QCOMPARE(macs.list(), partnersAfter);
}

void TestLanseekFrames::sendsTheWholeCapturedFrame()
{
    // The capture reports a wire length; the datagram carries every byte of the frame, never
    // more than was captured, never past the wire length.
    const QByteArray frame = DcpIdentify(PcMac) + QByteArray(4, '\x55'); // 64 bytes
    PartnerMacs macs;
    RecordingLog log;
    FrameHandler handler(Settings(), macs, log);
    auto send = handler.fromAdapter(Captured(frame, 64));
    QVERIFY(send);
    QCOMPARE(send->datagram, frame);
    // 64 bytes captured and 60 on the wire: the smaller number wins, and the four 0x55 bytes at
    // the end are left out.
    send = handler.fromAdapter(Captured(frame, 60));
    QVERIFY(send);
    QCOMPARE(send->datagram, frame.left(60));
    CapturedFrame cut = Captured(frame, 1500); // snapshot shorter than the frame
    // Only the length is lowered; the buffer still holds 64 bytes. A handler that went by the wire
    // length of 1500 would send too much, and the comparison with the first 40 bytes shows it.
    cut.capturedLength = 40;
    send = handler.fromAdapter(cut);
    QVERIFY(send);
    QCOMPARE(send->datagram, frame.left(40));
}

void TestLanseekFrames::writesTheDataLogLines()
{
    PartnerMacs macs;
    RecordingLog log;
    FrameHandler handler(Settings(), macs, log);
    const QString sep(71, QLatin1Char('*'));

    // The literal is split because "\x1fb" would be read as one hex escape. The payload is four
    // bytes, a, 0x01, 0x1f, b, and each control byte is expected as a space: "[a  b]" with length
    // 4.
    const QByteArray bcast = UdpFrame(PcMac, "FF-FF-FF-FF-FF-FF", "10.8.0.6", "255.255.255.255", 5000, 44818,
                                      QByteArray("a\x01\x1f"
                                                 "b"));
    QVERIFY(handler.fromAdapter(Captured(bcast)));
    // A translated broadcast produces two data() calls: separator and line without a closing line
    // break, then the separator alone. The 60 is the padded frame length, and 44818 is shown with
    // its service name.
    QCOMPARE(log.dataBlocks, (QStringList{sep + "\r\n" +
                                              "12:34:56:789 UDP    60  10.8.0.6:5000        > "
                                              "255.255.255.255:44818 ethernet-ip     4 [a  b]",
                                          sep + "\r\n"}));

    log.dataBlocks.clear();
    // The explicit size 4 fixes the payload length. Ether() adds 42 zero bytes to reach 60, and
    // these are logged as the 42 spaces before the closing bracket, so the data length is 46 and
    // not 4.
    QVERIFY(!handler.fromAdapter(Captured(Ether(OtherMac, PcMac, 0x88CC, QByteArray("\x02\x07zz", 4)))));
    QCOMPARE(log.dataBlocks,
             QStringList{sep + "\r\n" + "12:34:56:789 88CC   60  02-00-0A-08-00-06    > 02-AA-BB-CC-DD-EE" +
                         // destination padded to 20, the empty service padded to 12, length in 4
                         QString(3 + 1 + 12 + 1 + 2, QLatin1Char(' ')) + "46 [  zz" +
                         QString(42, QLatin1Char(' ')) + "]\r\n" +
                         "Is not for UDP Partner, Scr:02-00-0A-08-00-06 and Dest:02-AA-BB-CC-DD-EE\r\n" +
                         sep + "\r\n"});

    QVERIFY(FrameHandler::DataLogHeader().startsWith(
        QLatin1String("\r\nTime         Prot Plen  Source IP:Port")));
    QVERIFY(FrameHandler::DataLogHeader().endsWith(QLatin1String("Dlen Packet Data\r\n")));
}

void TestLanseekFrames::checksDatagramsFromTheTunnel_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<int>("length"); // the datagram's real length; -1: its size
    QTest::addColumn<bool>("written");
    QTest::addColumn<QStringList>("partnersAfter");
    QTest::addColumn<QString>("logText");

    // 60 bytes after padding, with the PC as destination and the remote machine as source: the
    // source is what fromTunnel() should learn.
    const QByteArray answer = Ether(PcMac, FarMac, 0x8892, QByteArray::fromHex("feff050100001234"));
    const QStringList far{QString::fromLatin1(FarMac)};
    QTest::newRow("DCP answer from the partner")
        << "10.8.0.10" << answer << -1 << true << far
        << "L3 > L2: 02-00-0A-08-00-06 < 00-1B-1B-11-22-33 Proto = 8892 Len =44";
    QTest::newRow("frame from the router address")
        << "192.168.0.1" << answer << -1 << true << far
        << "L3 > L2: 02-00-0A-08-00-06 < 00-1B-1B-11-22-33 Proto = 8892 Len =44";
    // The sender check comes with no side effects: the MAC in a refused datagram is not learned.
    QTest::newRow("another sender is refused")
        << "10.8.0.99" << answer << -1 << false << QStringList()
        << "Datagram from 10.8.0.99:7801 dropped: not the partner 10.8.0.10 nor the router 192.168.0.1";
    // Learning and writing are separate decisions: the special source keeps the address out of the
    // list but does not stop the frame.
    QTest::newRow("LLDP with a broadcast source is written, the special source not learned")
        << "10.8.0.10" << Ether(PcMac, "FF-FF-FF-FF-FF-FF", 0x88CC, QByteArray()) << -1 << true
        << QStringList() << "L3 > L2: 02-00-0A-08-00-06 < FF-FF-FF-FF-FF-FF Proto = 88CC Len =44";
    // The smallest length accepted, and its source is already learned. In this direction the
    // expected Len is the size minus 16: 60 gives 44, 4096 gives 4080, and 14 gives -2.
    QTest::newRow("exactly an Ethernet header")
        << "10.8.0.10" << answer.left(14) << -1 << true << far
        << "L3 > L2: 02-00-0A-08-00-06 < 00-1B-1B-11-22-33 Proto = 8892 Len =-2";
    QTest::newRow("13 bytes are dropped")
        << "10.8.0.10" << answer.left(13) << -1 << false << QStringList()
        << "Datagram from 10.8.0.10:7801 dropped: 13 bytes, no Ethernet header";
    QTest::newRow("empty datagram is dropped")
        << "10.8.0.10" << QByteArray() << -1 << false << QStringList()
        << "Datagram from 10.8.0.10:7801 dropped: 0 bytes, no Ethernet header";
    QTest::newRow("4096 bytes are written")
        << "10.8.0.10" << answer + QByteArray(4096 - answer.size(), 'x') << -1 << true << far
        << "L3 > L2: 02-00-0A-08-00-06 < 00-1B-1B-11-22-33 Proto = 8892 Len =4080";
    // Only 4096 bytes exist while the length says 4097, as when a datagram did not fit the receive
    // buffer. The handler has to refuse by length before it touches the data, and it learns
    // nothing.
    QTest::newRow("4097 bytes are dropped")
        << "10.8.0.10" << answer + QByteArray(4096 - answer.size(), 'x') << 4097 << false << QStringList()
        << "Datagram from 10.8.0.10:7801 dropped: 4097 bytes, more than 4096";
}

void TestLanseekFrames::checksDatagramsFromTheTunnel()
{
    QFETCH(QString, sender);
    QFETCH(QByteArray, datagram);
    QFETCH(int, length);
    QFETCH(bool, written);
    QFETCH(QStringList, partnersAfter);
    QFETCH(QString, logText);

    PartnerMacs macs;
    RecordingLog log;
    FrameHandler handler(Settings(), macs, log);
    const std::size_t n = length < 0 ? std::size_t(datagram.size()) : std::size_t(length);
    const auto frame = handler.fromTunnel(reinterpret_cast<const std::uint8_t *>(datagram.constData()), n,
                                          *ParseIpv4(sender), 7801);
    QCOMPARE(bool(frame), written);
    if (frame)
        QCOMPARE(*frame, datagram);
    QCOMPARE(macs.list(), partnersAfter);
    // Both lists are joined, so a row need not say which log holds the text, yet exactly one entry
    // in total is allowed.
    QCOMPARE((log.linkLines + log.dataBlocks), QStringList{logText});
    const FrameCounters c = handler.counters();
    // The outcomes exclude each other: one datagram raises exactly one of these four counters by
    // one.
    QCOMPARE(c.written + c.refusedSender + c.tooShort + c.tooLong, std::uint64_t(1));
}

void TestLanseekFrames::learnsPartnersAndNeverLoops()
{
    // The machine's answer arrives from the tunnel and is written onto the TAP device; the
    // capture sees it there again with its remote source and must not send it back. A frame
    // from the PC to the machine then goes out, and its destination stays learned once.
    PartnerMacs macs;
    RecordingLog log;
    FrameHandler handler(Settings(), macs, log);
    const QByteArray answer = Ether(PcMac, FarMac, 0x8892, QByteArray::fromHex("feff050100001234"));
    const auto written =
        handler.fromTunnel(reinterpret_cast<const std::uint8_t *>(answer.constData()),
                           std::size_t(answer.size()), *ParseIpv4(QStringLiteral("10.8.0.10")), 7801);
    QVERIFY(written);
    // The frame just written comes back through the capture. Its source was learned from the
    // tunnel a moment before, and that is what stops it; the next two show that multicast
    // destinations do not get around this.
    QVERIFY(!handler.fromAdapter(Captured(*written)));
    QVERIFY(!handler.fromAdapter(Captured(Lldp(FarMac))));
    QVERIFY(!handler.fromAdapter(Captured(DcpIdentify(FarMac))));

    const QByteArray toFar = Ether(FarMac, PcMac, 0x8892, QByteArray::fromHex("fefd040100000001"));
    QVERIFY(handler.fromAdapter(Captured(toFar)));
    // The same frame is sent twice to show that repeated use adds no second entry to the list.
    QVERIFY(handler.fromAdapter(Captured(toFar)));
    QCOMPARE(macs.list(), QStringList{QString::fromLatin1(FarMac)});
    QCOMPARE(macs.commaText(), QString::fromLatin1(FarMac));

    // Every special address is refused as a partner; a second MAC joins the comma text.
    QVERIFY(!macs.add(QStringLiteral("01-80-C2-00-00-0E")));
    QVERIFY(!macs.add(QStringLiteral("FF-FF-FF-FF-FF-FF")));
    QVERIFY(!macs.add(QStringLiteral("01-0E-CF-00-00-00")));
    // The all-zero address is not among the special ones, so add() accepts it. The next line shows
    // the other reason for false: an address already in the list.
    QVERIFY(macs.add(QStringLiteral("00-00-00-00-00-00")));
    QVERIFY(!macs.add(QString::fromLatin1(FarMac)));
    QCOMPARE(macs.commaText(), QString::fromLatin1(FarMac) + ",00-00-00-00-00-00");
    const FrameCounters c = handler.counters();
    // Two sends to the machine, three frames stopped because of their partner source, and one
    // frame written from the tunnel. The direct add() calls leave these counters alone.
    QCOMPARE(c.forwarded, std::uint64_t(2));
    QCOMPARE(c.notForPartner, std::uint64_t(3));
    QCOMPARE(c.written, std::uint64_t(1));
}

void TestLanseekFrames::partnerListIsBounded()
{
    // The partner sends 80 000 frames, each from a new source address: the list stops at its
    // bound, the frames are still written, and the list (the l2ovl3_getmacs answer) stays small.
    PartnerMacs macs;
    RecordingLog log;
    FrameHandler handler(Settings(), macs, log);
    const std::uint32_t partner = *ParseIpv4(QStringLiteral("10.8.0.10"));
    QByteArray frame = Ether(PcMac, FarMac, 0x8892, QByteArray::fromHex("feff050100001234"));
    for (int i = 0; i < 80000; ++i) {
        // Bytes 6 to 11 of the frame are the source MAC; this rewrites its last four. Three bytes
        // are needed for the counter because 80 000 is 0x13880, more than 16 bits hold. i = 0
        // gives 00-1B-00-00-00-33, and i = 1023, the last one learned, gives 00-1B-00-03-FF-33.
        frame[8] = char(i >> 16);
        frame[9] = char(i >> 8);
        frame[10] = char(i);
        frame[11] = char(0x33);
        QVERIFY(handler.fromTunnel(reinterpret_cast<const std::uint8_t *>(frame.constData()),
                                   std::size_t(frame.size()), partner, 7801));
    }
    QCOMPARE(macs.list().size(), PartnerMacs::MaxPartnerMacs);
    QVERIFY(macs.full());
    QCOMPARE(macs.list().first(), QStringLiteral("00-1B-00-00-00-33"));
    // A MAC text has 17 characters plus a comma between entries: 1024 addresses make 17 * 1024 +
    // 1023 = 18431, just under the limit of 18432.
    QVERIFY(macs.commaText().size() <= 18 * PartnerMacs::MaxPartnerMacs);
    QCOMPARE(handler.counters().written, std::uint64_t(80000));
    // Each frame past the bound is counted even though the log mentions it once: 80 000 - 1024 =
    // 78 976.
    QCOMPARE(handler.counters().macsNotLearned, std::uint64_t(80000 - PartnerMacs::MaxPartnerMacs));
    // One data-log line says so, not one per frame.
    QCOMPARE(log.dataBlocks.filter(QStringLiteral("Partner MAC list full (1024 addresses): ")).size(), 1);
    // A learned address still forwards; an address that was not learned does not, nor is a
    // special address ever refused for want of room.
    QVERIFY(handler.fromAdapter(Captured(Ether("00-1B-00-00-00-33", PcMac, 0x8892, QByteArray(8, '\1')))));
    // This source did arrive, at i = 65535, but long after the list was full.
    QVERIFY(!handler.fromAdapter(Captured(Ether("00-1B-00-FF-FF-33", PcMac, 0x8892, QByteArray(8, '\1')))));
    QVERIFY(handler.fromAdapter(Captured(DcpIdentify(PcMac))));
    // Refused for want of room and not for the address itself: after clear() the same address is
    // accepted.
    QVERIFY(!macs.add(QStringLiteral("02-00-00-00-00-01")));
    macs.clear();
    QVERIFY(macs.add(QStringLiteral("02-00-00-00-00-01")));
}

void TestLanseekFrames::loggingOffWritesNothingAndForwardsTheSame()
{
    // One frame per outcome: a multicast search, a frame from a learned partner, a translated
    // broadcast and an unknown destination.
    const QList<QByteArray> frames{
        DcpIdentify(PcMac),
        Lldp(FarMac),
        UdpFrame(PcMac, "FF-FF-FF-FF-FF-FF", "10.8.0.6", "255.255.255.255", 5001, 44818, "x"),
        Ether(OtherMac, PcMac, 0x8892, QByteArray("y")),
    };
    const QByteArray answer = Ether(PcMac, FarMac, 0x8892, QByteArray("z"));
    QStringList results[2];
    RecordingLog logs[2];
    // Runs the same traffic twice, index 0 with logging off and 1 with it on. The answer goes
    // first in each round because it teaches the handler FarMac, without which the LLDP frame from
    // that address would be forwarded.
    for (int on = 0; on < 2; ++on) {
        PartnerMacs macs;
        logs[on].on = on == 1;
        FrameHandler handler(Settings(), macs, logs[on]);
        QVERIFY(handler.fromTunnel(reinterpret_cast<const std::uint8_t *>(answer.constData()),
                                   std::size_t(answer.size()), *ParseIpv4(QStringLiteral("10.8.0.10")),
                                   7801));
        // A length of 5 cuts the answer below an Ethernet header, so the drop path runs in both
        // rounds as well.
        QVERIFY(!handler.fromTunnel(reinterpret_cast<const std::uint8_t *>(answer.constData()), 5,
                                    *ParseIpv4(QStringLiteral("10.8.0.10")), 7801));
        for (const QByteArray &f : frames) {
            const auto send = handler.fromAdapter(Captured(f));
            // Destination and full datagram go into one text, so the comparison covers the bytes
            // sent and not just whether something was sent.
            results[on] << Destination(send) +
                               (send ? QString::fromLatin1(send->datagram.toHex()) : QString());
        }
        results[on] << macs.commaText();
    }
    QCOMPARE(results[0], results[1]);
    // Guards against two rounds that agree only because neither sent anything: the identify must
    // really have gone to the partner.
    QCOMPARE(results[1].at(0).left(14), QStringLiteral("10.8.0.10:7801"));
    QVERIFY(logs[0].dataBlocks.isEmpty());
    QVERIFY(logs[0].linkLines.isEmpty());
    QCOMPARE(logs[1].linkLines.size(), 3); // the answer, the identify, the 44818 broadcast
    QVERIFY(logs[1].dataBlocks.size() >= 4);
}

// Unknown values fall back by kind: EtherTypes to four upper-case hex digits, IP protocols to the
// decimal number, ICMP types to UNKNOWN.
void TestLanseekFrames::namesAddressesAndTypes()
{
    QCOMPARE(EtherTypeName(0x0800), QStringLiteral("IP"));
    QCOMPARE(EtherTypeName(0x0806), QStringLiteral("ARP"));
    QCOMPARE(EtherTypeName(0x86DD), QStringLiteral("IPV6"));
    QCOMPARE(EtherTypeName(0x000A), QStringLiteral("000A"));
    QCOMPARE(EtherTypeName(0x88cc), QStringLiteral("88CC"));
    QCOMPARE(IpProtocolName(0), QStringLiteral("IP"));
    QCOMPARE(IpProtocolName(80), QStringLiteral("ISO-IP"));
    QCOMPARE(IpProtocolName(89), QStringLiteral("89"));
    QCOMPARE(IcmpTypeName(3), QStringLiteral("DEST-UNREA"));
    QCOMPARE(IcmpTypeName(200), QStringLiteral("UNKNOWN"));
    const std::uint8_t mac[6] = {0x00, 0x1b, 0x0a, 0xff, 0x10, 0x01};
    QCOMPARE(MacText(mac), QStringLiteral("00-1B-0A-FF-10-01"));
    QCOMPARE(ParseIpv4(QStringLiteral("192.168.0.1")), std::optional<std::uint32_t>(0xC0A80001));
    // Each text breaks one rule: empty, too few or too many parts, an octet above 255, a letter,
    // an empty part, a leading space.
    for (const char *bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.x", "1..2.3", " 1.2.3.4"})
        QVERIFY2(!ParseIpv4(QString::fromLatin1(bad)), bad);
    QCOMPARE(Ipv4Text(0xE000173D), QStringLiteral("224.0.23.61"));
}

// Starts the tests with a QCoreApplication, so no display is needed. The .moc include has to
// follow because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestLanseekFrames)
#include "tst_lanseek_frames.moc"
