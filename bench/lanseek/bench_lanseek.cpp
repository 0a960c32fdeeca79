// Frames per second the Layer-2 bridge carries from the PC's TAP device to its partner, for
// 64-byte and 1500-byte frames, with the bridge's logging off and on, against a baseline in the
// same run that does nothing but capture on the same device with libpcap and send each frame by
// UDP to the same partner. The link is a real TAP device in a network namespace of its own with a
// real orvaneserv on it; this program holds the device's other end: it writes DCP identify
// frames into it (frames the PC sees on its TAP device) and counts the datagrams that come out
// towards the partner 10.8.0.10:7801. Also: frames lost when the bridge is fed at the
// baseline's rate, and frames from the partner that the bridge sends back (looped). Each rate is
// the best of three runs that write as fast as the TAP device takes frames.
#include "service_harness.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const char *const Tap = "lskb0";
constexpr int FramesPerRun = 20000;

QByteArray Frame(int size, std::uint32_t seq)
{
    QByteArray f = QByteArray::fromHex("010ecf000000"
                                       "02000a080006"
                                       "8892"
                                       "fefe0500");
    f.append(char(seq >> 24)).append(char(seq >> 16)).append(char(seq >> 8)).append(char(seq));
    f.append(QByteArray::fromHex("00010004ffff0000"));
    f.append(QByteArray(size - f.size(), '\0'));
    return f;
}

// A frame from the partner: a UDP datagram 10.8.0.10:7801 → 10.8.0.6:7801 carrying `inner`.
QByteArray FromPartner(const QByteArray &inner)
{
    QByteArray ip = QByteArray::fromHex("45000000"
                                        "00004000"
                                        "40110000"
                                        "0a08000a"
                                        "0a080006");
    const int total = 20 + 8 + int(inner.size());
    ip[2] = char(total >> 8);
    ip[3] = char(total & 0xFF);
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += (std::uint8_t(ip[i]) << 8) | std::uint8_t(ip[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = char(~sum >> 8);
    ip[11] = char(~sum & 0xFF);
    QByteArray udp = QByteArray::fromHex("1e791e79");
    udp.append(char((8 + inner.size()) >> 8)).append(char((8 + inner.size()) & 0xFF)).append(2, '\0');
    return QByteArray::fromHex("02000a080006"
                               "02000a08000a"
                               "0800") +
           ip + udp + inner;
}

// Whether a frame read from the TAP device is a datagram to the partner; its payload's
// sequence number (-1 when it carries something else).
std::int64_t ToPartner(const char *f, ssize_t n)
{
    if (n < 14 + 28 + 22 || std::uint8_t(f[12]) != 0x08 || f[13] != 0 || f[14 + 9] != 17)
        return -2;
    const char *udp = f + 14 + 20;
    const char *inner = udp + 8;
    if (std::memcmp(f + 14 + 16, "\x0a\x08\x00\x0a", 4) != 0 || std::uint8_t(udp[2]) != 0x1e ||
        std::uint8_t(udp[3]) != 0x79)
        return -2;
    if (std::memcmp(inner + 12, "\x88\x92", 2) != 0)
        return -1;
    return (std::int64_t(std::uint8_t(inner[18])) << 24) | (std::uint8_t(inner[19]) << 16) |
           (std::uint8_t(inner[20]) << 8) | std::uint8_t(inner[21]);
}

struct Result {
    double framesPerSecond = 0;
    int received = 0;
    int sent = 0;
};

// Writes `count` frames of `size` bytes into the TAP device (paced to `rate` frames/s, 0: as
// fast as the device takes them) and counts the datagrams to the partner until 500 ms pass
// without one.
Result Run(int tap, int size, int count, double rate)
{
    std::atomic<int> received{0};
    std::atomic<bool> writing{true};
    QElapsedTimer clock;
    std::atomic<qint64> lastNs{0};
    clock.start();
    std::thread reader([&] {
        char buffer[4096];
        QElapsedTimer idle;
        idle.start();
        while (writing || idle.elapsed() < 500) {
            pollfd p{tap, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(tap, buffer, sizeof buffer);
            if (n > 0 && ToPartner(buffer, n) >= 0) {
                ++received;
                lastNs = clock.nsecsElapsed();
                idle.restart();
            }
        }
    });
    int sent = 0;
    for (int i = 0; i < count; ++i) {
        if (rate > 0)
            while (clock.nsecsElapsed() < qint64(i * 1e9 / rate))
                std::this_thread::yield();
        const QByteArray f = Frame(size, std::uint32_t(i));
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (::write(tap, f.constData(), size_t(f.size())) == f.size()) {
                ++sent;
                break;
            }
            pollfd p{tap, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
    writing = false;
    reader.join();
    Result r;
    r.sent = sent;
    r.received = received;
    r.framesPerSecond = lastNs > 0 ? received * 1e9 / double(lastNs.load()) : 0;
    return r;
}

// The machine is shared: the best of three runs stands for what the path can carry.
Result Best(int tap, int size)
{
    Result best;
    for (int i = 0; i < 3; ++i) {
        const Result r = Run(tap, size, FramesPerRun, 0);
        if (r.framesPerSecond > best.framesPerSecond)
            best = r;
    }
    return best;
}

// The baseline: libpcap capture on the TAP device, each frame sent by UDP to the partner.
class Baseline
{
public:
    bool start(const QString &ns)
    {
        char error[PCAP_ERRBUF_SIZE] = {};
        bool ready = false;
        // The capture's socket and the UDP socket belong to the namespace they are made in.
        const bool ok = InNetworkNamespace(ns, [&] {
            m_pcap = pcap_create(Tap, error);
            m_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (!m_pcap || m_udp < 0)
                return;
            pcap_set_snaplen(m_pcap, 2000);
            pcap_set_promisc(m_pcap, 1);
            pcap_set_timeout(m_pcap, 100);
            pcap_set_immediate_mode(m_pcap, 1);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(7801);
            local.sin_addr.s_addr = htonl(0x0A080006);
            ready = pcap_activate(m_pcap) >= 0 &&
                    ::bind(m_udp, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
        });
        if (!ok || !ready)
            return false;
        m_thread = std::thread([this] {
            while (!m_stop)
                pcap_dispatch(m_pcap, -1, &Baseline::handle, reinterpret_cast<u_char *>(this));
        });
        return true;
    }
    ~Baseline()
    {
        m_stop = true;
        if (m_pcap)
            pcap_breakloop(m_pcap);
        if (m_thread.joinable())
            m_thread.join();
        if (m_pcap)
            pcap_close(m_pcap);
        if (m_udp >= 0)
            ::close(m_udp);
    }

private:
    static void handle(u_char *user, const pcap_pkthdr *h, const u_char *bytes)
    {
        auto *self = reinterpret_cast<Baseline *>(user);
        // The frames the test writes (EtherType 0x8892), as the bridge would pick them.
        if (h->caplen < 14 || bytes[12] != 0x88 || bytes[13] != 0x92)
            return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(7801);
        to.sin_addr.s_addr = htonl(0x0A08000A);
        ::sendto(self->m_udp, bytes, h->caplen, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    pcap_t *m_pcap = nullptr;
    int m_udp = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("VELMORA_BIN_DIR"))
        qputenv("VELMORA_BIN_DIR", QCoreApplication::applicationDirPath().toUtf8() + "/../../bin");
    if (::geteuid() != 0) {
        std::puts("lanseek: needs root (network namespace, TAP device)");
        return 2;
    }
    const QString ns = QStringLiteral("vlskb-%1").arg(::getpid());
    bool ok = false;
    RunIp({"netns", "add", ns}, &ok);
    if (!ok) {
        std::puts("lanseek: cannot create a network namespace");
        return 2;
    }
    int tap = -1;
    InNetworkNamespace(ns, [&] {
        tap = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ifreq ifr{};
        ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, Tap, IFNAMSIZ - 1);
        if (tap >= 0 && ::ioctl(tap, TUNSETIFF, &ifr) != 0)
            tap = -1;
    });
    int rc = 1;
    ServiceUnderTest service;
    do {
        if (tap < 0)
            break;
        for (const QStringList &a : {QStringList{"-n", ns, "link", "set", "lo", "up"},
                                     QStringList{"-n", ns, "link", "set", Tap, "address", "02:00:0a:08:00:06",
                                                 "txqueuelen", "10000"},
                                     QStringList{"-n", ns, "link", "set", Tap, "up"},
                                     QStringList{"-n", ns, "addr", "add", "10.8.0.6/24", "dev", Tap},
                                     QStringList{"-n", ns, "neigh", "replace", "10.8.0.10", "lladdr",
                                                 "02:00:0a:08:00:0a", "dev", Tap, "nud", "permanent"}})
            RunIp(a, &ok);
        if (!service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath()))
            break;
        service.start(0, {}, {"ip", "netns", "exec", ns});
        if (!service.waitUntilListening())
            break;
        LineClient client(ConnectInNamespace(ns));
        if (!client.connectTo(service.port()))
            break;
        QThread::msleep(1200); // the bridge is initialised one second after the start
        const auto command = [&](const QByteArray &line) {
            return client.exchange(line + "\r\n", &ok, 8000);
        };

        std::printf("lanseek: %d DCP identify frames per run, PC TAP device -> partner 10.8.0.10:7801\n",
                    FramesPerRun);
        std::printf("%-6s %-22s %12s %10s %8s\n", "size", "what", "frames/s", "received", "ratio");
        rc = 0;
        for (const int size : {64, 1500}) {
            Result base;
            {
                Baseline b;
                if (!b.start(ns)) {
                    std::puts("lanseek: baseline could not start");
                    rc = 1;
                    break;
                }
                QThread::msleep(200);
                base = Best(tap, size);
            }
            std::printf("%-6d %-22s %12.0f %10d %8s\n", size, "baseline pcap->udp", base.framesPerSecond,
                        base.received, "1.00");
            for (const char *logging : {"0", "1"}) {
                const QByteArray reply =
                    command(QByteArray("l2ovl3_start tap,10.8.0.10,7801,192.168.0.1,0,,") + logging);
                if (reply != "OK\r\n") {
                    std::printf("lanseek: bridge start answered %s", reply.constData());
                    rc = 1;
                    break;
                }
                QThread::msleep(200);
                const Result r = Best(tap, size);
                std::printf("%-6d %-22s %12.0f %10d %8.2f\n", size,
                            logging[0] == '1' ? "bridge, logging on" : "bridge, logging off",
                            r.framesPerSecond, r.received,
                            base.framesPerSecond > 0 ? r.framesPerSecond / base.framesPerSecond : 0.0);
                if (logging[0] == '0') {
                    // Fed at the baseline's rate: how many frames does the bridge lose?
                    const Result paced = Run(tap, size, FramesPerRun, base.framesPerSecond);
                    std::printf("%-6d %-22s %12.0f %10d   lost %d\n", size, "bridge at base rate",
                                paced.framesPerSecond, paced.received, paced.sent - paced.received);
                }
                command("l2ovl3_stop");
            }
        }
        // Frames from the partner written onto the TAP device are captured there again; none may
        // go back to the partner.
        command("l2ovl3_start tap,10.8.0.10,7801,192.168.0.1,0,,0");
        QThread::msleep(200);
        int looped = 0;
        for (int i = 0; i < 200; ++i) {
            const QByteArray inner =
                QByteArray::fromHex("0180c200000e001b1b11223388cc") + QByteArray(46, '\x01');
            const QByteArray f = FromPartner(inner);
            if (::write(tap, f.constData(), size_t(f.size())) != f.size())
                QThread::msleep(1);
        }
        QElapsedTimer t;
        t.start();
        char buffer[4096];
        while (t.elapsed() < 1000) {
            pollfd p{tap, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                const ssize_t n = ::read(tap, buffer, sizeof buffer);
                if (n > 0 && ToPartner(buffer, n) == -1)
                    ++looped;
            }
        }
        std::printf("looped back to the partner: %d of 200 frames from it\n", looped);
        command("l2ovl3_stop");
    } while (false);
    if (rc != 0)
        std::puts("lanseek: set-up failed");
    service.stop();
    if (tap >= 0)
        ::close(tap);
    RunIp({"netns", "del", ns}, &ok);
    return rc;
}
