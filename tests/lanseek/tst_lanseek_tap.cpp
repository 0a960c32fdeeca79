// The bridge in a real orvaneserv, on a real TAP device in a network namespace of its own. The
// test holds the TAP device's other end (its file descriptor): what it reads there is what the
// PC sends into the tunnel, what it writes there arrives at the PC from the tunnel. The partner
// 10.8.0.10 and the router 192.168.0.1 (behind the partner) are reached through the TAP device.
#include "lanseek_frames.h"
#include "service_harness.h"

#include <QElapsedTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>

using namespace lanseek_test;

namespace {

// The bridge is asked for "tap" in l2ovl3_start, and this full name is what its log reports when
// the device goes.
const char *const Tap = "lsk0";
const char *const PcMac = "02-00-0A-08-00-06";      // the TAP device
const char *const PartnerMac = "02-00-0A-08-00-0A"; // 10.8.0.10 as the PC sees it
// The bridge learns this MAC in the forwarding case, and the case after it still expects it in the
// l2ovl3_getmacs answer.
const char *const FarMac = "00-1B-1B-11-22-33";     // a machine behind the device

// The one's complement of the sum of the big-endian 16-bit words, as IPv4 uses it. The checksum
// field has to be zero on entry, or its old value would be summed too. An odd last byte is left
// out, which does not matter for a 20-byte header.
std::uint16_t Checksum(const QByteArray &header)
{
    std::uint32_t sum = 0;
    for (qsizetype i = 0; i + 1 < header.size(); i += 2)
        sum += (std::uint8_t(header[i]) << 8) | std::uint8_t(header[i + 1]);
    // One fold can carry again, so this loops: 0x2FFFE folds to 0xFFFE + 2 = 0x10000, and that
    // folds to 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(~sum);
}

// An Ethernet/IPv4/UDP frame as a host behind the TAP device sends it (header checksum set).
QByteArray UdpToPc(const char *srcMac, const char *srcIp, std::uint16_t sport, const char *dstIp,
                   std::uint16_t dport, const QByteArray &data)
{
    // 17 is the IP protocol number of UDP.
    QByteArray ip = Ipv4(srcIp, dstIp, 17, Udp(sport, dport, data));
    // The PC's kernel drops an IPv4 packet whose header checksum is wrong, so without this the
    // datagram would not get to the bridge's socket. The 20 bytes are a header without options.
    const std::uint16_t sum = Checksum(ip.left(20));
    ip[10] = char(sum >> 8);
    ip[11] = char(sum & 0xFF);
    return Mac(PcMac) + Mac(srcMac) + Be16(0x0800) + ip;
}

// The parts of a datagram the cases compare. Ports are in host byte order, and the payload is
// without any header.
struct Udp4 {
    QByteArray srcIp, dstIp; // dotted
    std::uint16_t sport = 0, dport = 0;
    QByteArray payload;
};

// Gives nullopt for a frame that is not IPv4 with UDP, so matchers can pass whatever the kernel
// sends on the device through it. Checksums are not verified.
std::optional<Udp4> ParseUdp(const QByteArray &f)
{
    // 14 bytes of Ethernet header, 20 of IPv4 and 8 of UDP make 42 the least size; below that the
    // fixed offsets read here and further down could lie past the end.
    if (f.size() < 14 + 28 || f.mid(12, 2) != Be16(0x0800) || std::uint8_t(f[14 + 9]) != 17)
        return std::nullopt;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    const int ihl = (f[14] & 0x0F) * 4;
    const auto dotted = [&](int at) {
        return QByteArray::number(std::uint8_t(f[at])) + '.' + QByteArray::number(std::uint8_t(f[at + 1])) +
               '.' + QByteArray::number(std::uint8_t(f[at + 2])) + '.' +
               QByteArray::number(std::uint8_t(f[at + 3]));
    };
    const auto be = [&](int at) {
        return std::uint16_t((std::uint8_t(f[at]) << 8) | std::uint8_t(f[at + 1]));
    };
    Udp4 u;
    u.srcIp = dotted(14 + 12);
    u.dstIp = dotted(14 + 16);
    const int l4 = 14 + ihl;
    u.sport = be(l4);
    u.dport = be(l4 + 2);
    // The UDP length field counts its own 8-byte header, so a length of 32 means 24 bytes of
    // payload. Using it rather than the rest of the frame leaves out Ethernet padding.
    u.payload = f.mid(l4 + 8, be(l4 + 4) - 8);
    return u;
}

} // namespace

// Qt Test runs the slots in the order they are declared, and they build on each other. The first
// case creates and configures the TAP device; the second leaves the bridge running with one
// learned MAC, which the third checks; the fourth restarts and stops it. The port case starts and
// stops its own bridge, and the last one removes the device. Moving a slot, or running a later one
// alone, breaks these preconditions.
class TestLanseekTap : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void refusesWithoutATapDeviceOrAddress();
    void forwardsTheIdentifyAndWritesTheAnswer();
    void translatesTheEtherNetIpBroadcast();
    void dropsDatagramsOfOthersAndShortOnes();
    void secondStartReplacesAndStopEndsTheThreads();
    void portIsTheBridgesAlone();
    void stopsWhenTheTapDeviceGoes();

private:
    bool createTap();
    void writeTap(const QByteArray &frame);
    // The next frame read from the TAP device that `match` takes, within `ms`.
    std::optional<QByteArray> readTap(const std::function<bool(const QByteArray &)> &match, int ms = 2000);
    QByteArray command(const QByteArray &line);
    int threads();
    QString lastStartResult() const;
    QStringList bridgeLogLines(const QString &name) const; // the bridge logs have no time stamps
    std::optional<QByteArray> datagramToPartner(int ms = 2000);

    QString m_ns;
    // Set once the namespace exists, so that cleanup does not try to delete one that could not be
    // made.
    bool m_created = false;
    // The device is not persistent: it lives as long as this descriptor is open, and closing it
    // removes the device. -1 means not open.
    int m_tap = -1;
    ServiceUnderTest m_service;
    LineClient m_client;
};

bool TestLanseekTap::createTap()
{
    bool ok = false;
    // A TAP device belongs to the network namespace in which /dev/net/tun was opened. The
    // descriptor can be used from outside afterwards.
    InNetworkNamespace(m_ns, [&] {
        m_tap = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ifreq ifr{};
        // IFF_TAP gives whole Ethernet frames. IFF_NO_PI leaves out the 4-byte prefix, so each
        // read starts at the destination MAC, as the offsets in ParseUdp() need.
        ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
        // ifr is zeroed, and copying at most IFNAMSIZ - 1 characters keeps the name terminated.
        std::strncpy(ifr.ifr_name, Tap, IFNAMSIZ - 1);
        ok = m_tap >= 0 && ::ioctl(m_tap, TUNSETIFF, &ifr) == 0;
    });
    // The operands run from left to right, so each ok is the result of the step before it. The MAC
    // is fixed because the kernel would otherwise pick a random one and not take frames sent to
    // PcMac as its own.
    return ok && RunIp({"-n", m_ns, "link", "set", Tap, "address", "02:00:0a:08:00:06"}, &ok).isEmpty() &&
           ok && RunIp({"-n", m_ns, "link", "set", Tap, "up"}, &ok).isEmpty() && ok;
}

void TestLanseekTap::writeTap(const QByteArray &frame)
{
    // One write is one frame, which the PC's kernel receives as if it came from the tunnel.
    QCOMPARE(::write(m_tap, frame.constData(), size_t(frame.size())), ssize_t(frame.size()));
}

// Frames that do not match are read and thrown away, so expected frames have to be asked for in
// the order in which they are sent. The kernel's own traffic on the device is skipped in the same
// way.
std::optional<QByteArray> TestLanseekTap::readTap(const std::function<bool(const QByteArray &)> &match,
                                                  int ms)
{
    QElapsedTimer t;
    t.start();
    char buffer[9000];
    while (t.elapsed() < ms) {
        pollfd p{m_tap, POLLIN, 0};
        // The time can run out between the loop's test and this line. poll() waits forever on a
        // negative timeout, so at least 1 ms is passed.
        if (::poll(&p, 1, int(std::max<qint64>(1, ms - t.elapsed()))) <= 0)
            continue;
        const ssize_t n = ::read(m_tap, buffer, sizeof buffer);
        if (n > 0 && match(QByteArray(buffer, n)))
            return QByteArray(buffer, n);
    }
    return std::nullopt;
}

std::optional<QByteArray> TestLanseekTap::datagramToPartner(int ms)
{
    const auto f = readTap(
        [](const QByteArray &f) {
            const auto u = ParseUdp(f);
            return u && u->dstIp == "10.8.0.10" && u->dport == 7801 && u->srcIp == "10.8.0.6" &&
                   u->sport == 7801;
        },
        ms);
    return f ? std::optional<QByteArray>(ParseUdp(*f)->payload) : std::nullopt;
}

QByteArray TestLanseekTap::command(const QByteArray &line)
{
    bool ok = false;
    const QByteArray reply = m_client.exchange(line + "\r\n", &ok, 8000);
    // A marker instead of an empty array, so that a failed QCOMPARE shows that the service did not
    // answer.
    return ok ? reply : QByteArray("<no reply>");
}

QString TestLanseekTap::lastStartResult() const
{
    const QStringList entries = m_service.logEntries(QStringLiteral("vpnservicelog.txt"));
    // Searched from the end, because the starts of earlier cases have left their results in the
    // same log.
    for (auto it = entries.crbegin(); it != entries.crend(); ++it)
        if (it->startsWith(QLatin1String("[StartL2ovL3], Result:")))
            return *it;
    return {};
}

QStringList TestLanseekTap::bridgeLogLines(const QString &name) const
{
    QFile f(QDir(m_service.logDir()).filePath(name));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"))
                                       : QStringList();
}

int TestLanseekTap::threads()
{
    // Linux has one directory per thread under /proc/<pid>/task.
    return int(QDir(QStringLiteral("/proc/%1/task").arg(m_service.process().processId()))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

void TestLanseekTap::initTestCase()
{
    // The process id keeps test runs at the same time from using one another's namespace.
    m_ns = QStringLiteral("vlsk-%1").arg(::getpid());
    QString error;
    bool ok = false;
    RunIp({QStringLiteral("netns"), QStringLiteral("add"), m_ns}, &ok, &error);
    if (!ok)
        QSKIP(qPrintable(QStringLiteral("network namespaces cannot be created here (needs root): ") +
                         error.trimmed()));
    m_created = true;
    // The loopback interface of a new namespace is down.
    RunIp({"-n", m_ns, "link", "set", "lo", "up"}, &ok);
    QVERIFY(ok);
    QVERIFY(m_service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath()));
    m_service.start(0, {}, {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_ns});
    QVERIFY2(m_service.waitUntilListening(), "the service in the namespace does not listen");
    // The service listens inside the namespace, so the client's socket has to be made there too.
    m_client = LineClient(ConnectInNamespace(m_ns));
    QVERIFY(m_client.connectTo(m_service.port()));
    // The bridge is initialised one second after the start.
    QTest::qWait(1300);
}

void TestLanseekTap::cleanupTestCase()
{
    m_client.close();
    if (m_service.process().state() != QProcess::NotRunning)
        QVERIFY(m_service.stop());
    // Already -1 when the last case has closed the device itself.
    if (m_tap >= 0)
        ::close(m_tap);
    if (m_created) {
        bool ok = false;
        RunIp({QStringLiteral("netns"), QStringLiteral("del"), m_ns}, &ok);
        QVERIFY2(ok, "the test namespace could not be deleted");
    }
}

void TestLanseekTap::refusesWithoutATapDeviceOrAddress()
{
    // Sent twice: first with no TAP device (-252), then with one that has no address (-154). What
    // follows sets up the addresses and routes the later cases use.
    const QByteArray start = "l2ovl3_start tap,10.8.0.10,7801,192.168.0.1,0,,1";
    QCOMPARE(command(start), QByteArray("FAIL,-252\r\n"));
    const QString refusal = lastStartResult();
    QVERIFY2(refusal.startsWith(
                 QStringLiteral("[StartL2ovL3], Result: Could not find TAP Adapter. Here is what we have: ")),
             qPrintable(refusal));

    QVERIFY(createTap());
    QCOMPARE(command(start), QByteArray("FAIL,-154\r\n"));
    QCOMPARE(lastStartResult(),
             QStringLiteral("[StartL2ovL3], Result: Startroutine: Could not set IP/Mask for Adapter"));
    QCOMPARE(command("l2ovl3_getmacs"), QByteArray("FAIL\r\n"));

    bool ok = false;
    RunIp({"-n", m_ns, "addr", "add", "10.8.0.6/24", "dev", Tap}, &ok);
    QVERIFY(ok);
    // Nobody answers ARP at the device's other end. Without permanent entries the kernel would
    // hold back datagrams to these hosts and send ARP requests instead.
    for (const char *ip : {"10.8.0.10", "10.8.0.99"}) {
        RunIp({"-n", m_ns, "neigh", "replace", ip, "lladdr", "02:00:0a:08:00:0a", "dev", Tap, "nud",
               "permanent"},
              &ok);
        QVERIFY(ok);
    }
    // Makes datagrams to the router leave through the TAP device, where readTap() can see them.
    RunIp({"-n", m_ns, "route", "add", "192.168.0.0/24", "via", "10.8.0.10"}, &ok);
    QVERIFY(ok);
}

void TestLanseekTap::forwardsTheIdentifyAndWritesTheAnswer()
{
    const int idle = threads();
    QCOMPARE(command("l2ovl3_start tap,10.8.0.10,7801,192.168.0.1,0,,1"), QByteArray("OK\r\n"));
    // A running bridge adds two threads to the service; the later cases count on the same number.
    QCOMPARE(threads(), idle + 2);
    QCOMPARE(command("l2ovl3_getmacs"), QByteArray("OK,\r\n"));

    // The identify multicast goes to the partner whole.
    const QByteArray identify = DcpIdentify(PcMac, 0x0BAD0001);
    writeTap(identify);
    const auto sent = datagramToPartner();
    QVERIFY(sent);
    QCOMPARE(*sent, identify);

    // The machine's answer comes back from the partner and is written onto the TAP device as
    // it came; its source becomes a partner MAC, so the capture of it is not sent back.
    const QByteArray answer =
        Ether(PcMac, FarMac, 0x8892, QByteArray::fromHex("feff05010bad0001") + "machine-1");
    // The outer datagram is for the PC's kernel, which hands its payload to the bridge's socket;
    // the bridge then writes the inner frame onto the device, where it is read back below.
    writeTap(UdpToPc(PartnerMac, "10.8.0.10", 7801, "10.8.0.6", 7801, answer));
    const auto written = readTap([&](const QByteArray &f) { return f == answer; });
    QVERIFY(written);
    QCOMPARE(command("l2ovl3_getmacs"), QByteArray("OK,00-1B-1B-11-22-33\r\n"));
    writeTap(Lldp(FarMac));
    QVERIFY(!datagramToPartner(600));

    const QStringList link = bridgeLogLines(QStringLiteral("l2ovl3_l2.txt"));
    QVERIFY2(
        link.contains(QStringLiteral("L3 < L2: 02-00-0A-08-00-06 > 01-0E-CF-00-00-00 Proto = 8892 Len =46")),
        qPrintable(link.join(u'\n')));
    // The logged length is the frame's size less 16, so a 60-byte frame would be logged as 44.
    QVERIFY(
        link.contains(QStringLiteral("L3 > L2: 02-00-0A-08-00-06 < 00-1B-1B-11-22-33 Proto = 8892 Len =%1")
                          .arg(answer.size() - 16)));
}

void TestLanseekTap::translatesTheEtherNetIpBroadcast()
{
    // A search tool on the PC broadcasts to 255.255.255.255:44818 on the TAP device; the router
    // receives the whole frame as a datagram to its port 44818.
    int fd = -1;
    QVERIFY(InNetworkNamespace(m_ns, [&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
    QVERIFY(fd >= 0);
    const int on = 1;
    // Without SO_BROADCAST the kernel refuses the sendto() with EACCES.
    QCOMPARE(::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    QCOMPARE(::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, Tap, socklen_t(std::strlen(Tap))), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(44818);
    to.sin_addr.s_addr = htonl(0xFFFFFFFF);
    const QByteArray listIdentity =
        QByteArray::fromHex("6300000000000000000000000000000000000000000000000000");
    QCOMPARE(::sendto(fd, listIdentity.constData(), size_t(listIdentity.size()), 0,
                      reinterpret_cast<const sockaddr *>(&to), sizeof to),
             ssize_t(listIdentity.size()));
    ::close(fd);

    // The PC's own broadcast is read first and kept, since the bridge's copy of it follows on the
    // same device.
    const auto broadcast = readTap([&](const QByteArray &f) {
        const auto u = ParseUdp(f);
        return u && u->dstIp == "255.255.255.255" && u->dport == 44818 && u->payload == listIdentity;
    });
    QVERIFY(broadcast);
    const auto carried = readTap([&](const QByteArray &f) {
        const auto u = ParseUdp(f);
        return u && u->dstIp == "192.168.0.1" && u->dport == 44818 && u->sport == 7801;
    });
    QVERIFY(carried);
    // The router gets the frame with its headers, 14 + 20 + 8 = 42 bytes more than the tool's
    // data.
    QCOMPARE(ParseUdp(*carried)->payload, *broadcast);
}

void TestLanseekTap::dropsDatagramsOfOthersAndShortOnes()
{
    const QByteArray stray = Ether(PcMac, "02-66-66-66-66-66", 0x8892, QByteArray("stray"));
    writeTap(UdpToPc(PartnerMac, "10.8.0.99", 7801, "10.8.0.6", 7801, stray));
    // The right sender, but 13 bytes are one short of an Ethernet header.
    writeTap(UdpToPc(PartnerMac, "10.8.0.10", 7801, "10.8.0.6", 7801, stray.left(13)));
    QVERIFY(!readTap([&](const QByteArray &f) { return f == stray || f == stray.left(13); }, 800));
    // The bridge still runs from the case before: its learned MAC is there and the stray frame's
    // source is not.
    QCOMPARE(command("l2ovl3_getmacs"), QByteArray("OK,00-1B-1B-11-22-33\r\n"));
    const QStringList data = bridgeLogLines(QStringLiteral("l2ovl3data.txt"));
    const QString all = data.join(u'\n');
    QVERIFY2(
        all.contains(QStringLiteral(
            "Datagram from 10.8.0.99:7801 dropped: not the partner 10.8.0.10 nor the router 192.168.0.1")),
        qPrintable(all.right(2000)));
    QVERIFY(
        all.contains(QStringLiteral("Datagram from 10.8.0.10:7801 dropped: 13 bytes, no Ethernet header")));
}

void TestLanseekTap::secondStartReplacesAndStopEndsTheThreads()
{
    // Includes the two threads of the bridge that is still running.
    const int running = threads();
    // A second start replaces the settings (partner port 7802, logging off) and clears the
    // partner list; the thread count stays.
    QCOMPARE(command("l2ovl3_start tap,10.8.0.10,7802,192.168.0.1,0,,0"), QByteArray("OK\r\n"));
    QCOMPARE(threads(), running);
    QCOMPARE(command("l2ovl3_getmacs"), QByteArray("OK,\r\n"));
    // A new number in the identify, so that it cannot be taken for the one sent earlier.
    const QByteArray identify = DcpIdentify(PcMac, 0x0BAD0002);
    writeTap(identify);
    const auto sent = readTap([&](const QByteArray &f) {
        const auto u = ParseUdp(f);
        return u && u->dstIp == "10.8.0.10" && u->dport == 7802 && u->payload == identify;
    });
    QVERIFY(sent);

    QElapsedTimer t;
    t.start();
    QCOMPARE(command("l2ovl3_stop"), QByteArray("OK\r\n"));
    QVERIFY2(t.elapsed() < 1500, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(threads(), running - 2);
    QCOMPARE(command("l2ovl3_getmacs"), QByteArray("FAIL\r\n"));
    writeTap(DcpIdentify(PcMac, 0x0BAD0003));
    QVERIFY(!datagramToPartner(500));
}

namespace {
// A UDP socket of another user (nobody) in the namespace, bound to address:port with
// SO_REUSEADDR as a program that wants to share the port would ask; -1 when the bind fails.
int BindAsNobody(const QString &ns, const char *address, quint16 port)
{
    int fd = -1;
    InNetworkNamespace(ns, [&] {
        // A socket takes its owner from the filesystem user id of the thread that creates it, so
        // the change and its undoing stay around this one call. setfsuid() returns the previous
        // id.
        const int previous = ::setfsuid(65534);
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setfsuid(uid_t(previous));
    });
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    // The caller owns the descriptor and has to close it.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}
} // namespace

void TestLanseekTap::portIsTheBridgesAlone()
{
    // Another program holds <TAP address>:7801 before the start: the start fails plainly.
    const int first = BindAsNobody(m_ns, "10.8.0.6", 7801);
    // If this bind had failed, the refused start below would prove nothing.
    QVERIFY(first >= 0);
    QCOMPARE(command("l2ovl3_start tap,10.8.0.10,7801,192.168.0.1,0,,0"), QByteArray("FAIL,-151\r\n"));
    QVERIFY(m_service.logEntries(QStringLiteral("vpnservicelog.txt"))
                .contains(QStringLiteral("[StartL2ovL3], cannot bind 10.8.0.6:7801: Address already in use "
                                         "(another program holds the port)")));
    QCOMPARE(lastStartResult(), QStringLiteral("[StartL2ovL3], Result: Startroutine: Exception to Start"));
    ::close(first);

    // A running bridge's port cannot be bound beside it, on its address or on any.
    QCOMPARE(command("l2ovl3_start tap,10.8.0.10,7801,192.168.0.1,0,,0"), QByteArray("OK\r\n"));
    // Linux lets two UDP sockets share a port when both set SO_REUSEADDR, so a refusal here
    // depends on the bridge's socket not allowing it. The wildcard address overlaps the bridge's
    // own and has to be refused as well.
    for (const char *address : {"10.8.0.6", "0.0.0.0"}) {
        const int late = BindAsNobody(m_ns, address, 7801);
        QVERIFY2(late < 0, address);
    }
    QCOMPARE(command("l2ovl3_stop"), QByteArray("OK\r\n"));
}

void TestLanseekTap::stopsWhenTheTapDeviceGoes()
{
    QCOMPARE(command("l2ovl3_start tap,10.8.0.10,7801,192.168.0.1,0,,1"), QByteArray("OK\r\n"));
    const int running = threads();
    ::close(m_tap); // the tunnel goes down: the TAP device is removed
    // Keeps cleanupTestCase() from closing the same number again.
    m_tap = -1;
    QElapsedTimer t;
    t.start();
    QByteArray macs;
    // The bridge notices the loss by itself, so its state is polled until it answers FAIL or five
    // seconds have passed.
    while (t.elapsed() < 5000 && (macs = command("l2ovl3_getmacs")) != "FAIL\r\n")
        QTest::qWait(100);
    QCOMPARE(macs, QByteArray("FAIL\r\n"));
    QCOMPARE(threads(), running - 2);
    QVERIFY(m_service.logEntries(QStringLiteral("vpnservicelog.txt"))
                .contains(QStringLiteral("[L2ovL3], TAP device lsk0 is gone: the bridge stops")));
    // Stopping a bridge that has already ended by itself is still answered with OK.
    QCOMPARE(command("l2ovl3_stop"), QByteArray("OK\r\n"));
}

QTEST_GUILESS_MAIN(TestLanseekTap)
#include "tst_lanseek_tap.moc"
