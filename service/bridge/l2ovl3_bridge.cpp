#include "service/bridge/l2ovl3_bridge.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace lanseek;

namespace lanseek {

QList<TapDevice> ListTapDevices()
{
    QList<TapDevice> taps;
    const QDir net(QStringLiteral("/sys/class/net"));
    const QStringList names = net.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString &name : names) {
        QFile flags(net.filePath(name + QStringLiteral("/tun_flags")));
        if (!flags.open(QIODevice::ReadOnly))
            continue;
        bool ok = false;
        const uint value = QString::fromLatin1(flags.readAll().trimmed()).toUInt(&ok, 0);
        constexpr uint IffTap = 0x0002;
        if (ok && (value & IffTap))
            taps.append(TapDevice{name, std::nullopt, 0});
    }
    ifaddrs *list = nullptr;
    if (taps.isEmpty() || getifaddrs(&list) != 0)
        return taps;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name)
            continue;
        for (TapDevice &tap : taps) {
            if (tap.address || tap.name != QLatin1String(a->ifa_name))
                continue;
            tap.address = ntohl(reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr);
            if (a->ifa_netmask)
                tap.mask = ntohl(reinterpret_cast<sockaddr_in *>(a->ifa_netmask)->sin_addr.s_addr);
        }
    }
    freeifaddrs(list);
    return taps;
}

std::optional<TapDevice> ChooseTapDevice(const QList<TapDevice> &taps, std::uint32_t partnerIp)
{
    for (const TapDevice &tap : taps)
        if (tap.address && tap.mask && (*tap.address & tap.mask) == (partnerIp & tap.mask))
            return tap;
    for (const TapDevice &tap : taps)
        if (tap.address)
            return tap;
    if (!taps.isEmpty())
        return taps.first();
    return std::nullopt;
}

} // namespace lanseek

// The bridge's logs for FrameHandler: the data log and link log, each written under its own
// lock (LogFile), only while the logging switch is on.
class TForm_L2ovL3::Logs final : public FrameLog
{
public:
    explicit Logs(ServiceLogs &logs)
        : m_logs(logs)
    {
    }
    bool enabled() const override { return m_logs.LoggingOn.load(); }
    void data(const QString &block) override { m_logs.LogData.add(block); }
    void link(const QString &line) override { m_logs.LogL2.add(line); }

private:
    ServiceLogs &m_logs;
};

// One running capture: the handles, the socket, the threads and the frame handler.
struct TForm_L2ovL3::Worker {
    pcap_t *capture = nullptr; // frames of the TAP device
    pcap_t *inject = nullptr;  // writes frames onto it; captures nothing
    int udp = -1;              // <TAP address>:7801
    unsigned ifIndex = 0;
    std::unique_ptr<FrameHandler> handler;
    std::atomic<bool> stopping{false};
    std::atomic<bool> deviceGone{false};
    std::thread captureThread;
    std::thread receiveThread;

    ~Worker()
    {
        if (capture)
            pcap_close(capture);
        if (inject)
            pcap_close(inject);
        if (udp >= 0)
            ::close(udp);
    }

    void send(const TunnelSend &s) const
    {
        if (s.ip == 0 || s.port == 0)
            return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(s.ip);
        to.sin_port = htons(s.port);
        // A full socket buffer or an unreachable partner loses this frame only.
        (void)::sendto(udp, s.datagram.constData(), size_t(s.datagram.size()), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
};

namespace {

// How long a worker thread may take to notice a stop: the capture's read time-out and the
// receive thread's poll interval.
constexpr int ReadTimeoutMs = 100;
constexpr int SnapshotLength = 2000;

pcap_t *OpenCapture(const QString &device, int snaplen, char *error)
{
    pcap_t *p = pcap_create(device.toLocal8Bit().constData(), error);
    if (!p)
        return nullptr;
    pcap_set_snaplen(p, snaplen);
    pcap_set_promisc(p, 1);
    pcap_set_timeout(p, ReadTimeoutMs);
    // Each frame as soon as it arrives: a device search waits for its answers.
    pcap_set_immediate_mode(p, 1);
    const int rc = pcap_activate(p);
    if (rc < 0) {
        std::snprintf(error, PCAP_ERRBUF_SIZE, "%s", pcap_geterr(p));
        pcap_close(p);
        return nullptr;
    }
    return p;
}

} // namespace

TForm_L2ovL3::TForm_L2ovL3(ServiceLogs &logs, QObject *parent)
    : QObject(parent)
    , m_logs(logs)
    , m_frameLog(std::make_unique<Logs>(logs))
{
}

// At process exit the capture ends without a log line: the logs are closed by then.
TForm_L2ovL3::~TForm_L2ovL3()
{
    stopWorker();
}

bool TForm_L2ovL3::Init()
{
    // libpcap is linked in, so the capture library is always there once initialised.
    m_logs.LoggingOn = false;
    m_vPartnerIp = QStringLiteral("0.0.0.0");
    m_vPartnerPort = QStringLiteral("7801");
    m_vRouterIp = QStringLiteral("0.0.0.0");
    m_monLive = false;
    m_partners.clear();
    m_initialised = true;
    return true;
}

QString TForm_L2ovL3::GetPCAPVersion() const
{
    return QString::fromLatin1(pcap_lib_version());
}

QString TForm_L2ovL3::GetAdapterList() const
{
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t *devices = nullptr;
    if (pcap_findalldevs(&devices, error) != 0)
        return {};
    QStringList names;
    for (pcap_if_t *d = devices; d; d = d->next)
        names << QString::fromLocal8Bit(d->name);
    pcap_freealldevs(devices);
    return names.join(QLatin1Char(','));
}

FrameCounters TForm_L2ovL3::counters() const
{
    return m_worker && m_worker->handler ? m_worker->handler->counters() : FrameCounters{};
}

void TForm_L2ovL3::dataLog(const QString &text)
{
    m_logs.LogData.add(text);
}

int TForm_L2ovL3::StartTAPAdapter(const QString &partnerIp, const QString &partnerPort, bool logging,
                                  const QString &filterTxt, int filterTyp, const QString &routerIp)
{
    m_logs.LoggingOn = logging;
    if (m_monLive) {
        dataLog(QStringLiteral("Could not StartTAPAdapter, Monitor is still running"));
        return -254;
    }
    const auto tap = ChooseTapDevice(ListTapDevices(), ParseIpv4(partnerIp).value_or(0));
    if (!tap) {
        dataLog(QStringLiteral("Could not find TAP Adapter. Here is what we have: ") + GetAdapterList());
        return -252;
    }
    m_adapter = tap->name;
    m_vPartnerIp = partnerIp;
    m_vPartnerPort = partnerPort;
    m_vRouterIp = routerIp;
    m_vFilterTyp = std::uint32_t(filterTyp);
    m_vFilterTxt = filterTxt;
    return Start() + 100;
}

int TForm_L2ovL3::Start()
{
    // The chosen device's first IPv4 address, read again now.
    std::optional<TapDevice> tap;
    for (const TapDevice &t : ListTapDevices())
        if (t.name == m_adapter)
            tap = t;
    if (!tap || !tap->address) {
        dataLog(QStringLiteral("Could not set IP/Mask for Adapter"));
        return -254;
    }
    if (m_monLive)
        return -253;

    BridgeSettings s;
    s.adapterIp = *tap->address;
    s.adapterMask = tap->mask;
    s.directBroadcast = (s.adapterIp & s.adapterMask) | ~s.adapterMask;
    // Linux reports the directed broadcast for an address; the limited broadcast is the one
    // device-search tools send to.
    s.limitBroadcast = 0xFFFFFFFF;
    s.partnerIp = ParseIpv4(m_vPartnerIp).value_or(0);
    bool portOk = false;
    const uint port = m_vPartnerPort.trimmed().toUInt(&portOk);
    s.partnerPort = portOk && port > 0 && port < 65536 ? std::uint16_t(port) : DefaultPartnerPort;
    s.routerIp = ParseIpv4(m_vRouterIp).value_or(0);

    m_partners.clear();
    auto worker = std::make_unique<Worker>();
    char error[PCAP_ERRBUF_SIZE] = {};
    worker->capture = OpenCapture(m_adapter, SnapshotLength, error);
    if (worker->capture)
        worker->inject = OpenCapture(m_adapter, 64, error);
    if (worker->inject) {
        // The injecting handle keeps nothing of what passes: a filter that takes no frame.
        bpf_insn dropAll = BPF_STMT(BPF_RET | BPF_K, 0);
        bpf_program program{1, &dropAll};
        pcap_setfilter(worker->inject, &program);
    }
    if (!worker->capture || !worker->inject) {
        dataLog(QStringLiteral("PCAP: ") + QString::fromLocal8Bit(error));
        m_logs.service.add(QStringLiteral("[StartL2ovL3], PCAP: ") + QString::fromLocal8Bit(error));
        return -252;
    }
    worker->ifIndex = if_nametoindex(m_adapter.toLocal8Bit().constData());

    // The port is the bridge's alone (no SO_REUSEADDR): no other program, of any user, can bind
    // it beside the bridge and take the partner's datagrams, and one that holds it already makes
    // the start fail plainly instead of sharing it.
    worker->udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(s.adapterIp);
    local.sin_port = htons(DefaultPartnerPort);
    if (worker->udp < 0 || ::setsockopt(worker->udp, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::bind(worker->udp, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        dataLog(QStringLiteral("Failed to Start Monitor - ") + why);
        m_logs.service.add(QStringLiteral("[StartL2ovL3], cannot bind %1:%2: %3%4")
                               .arg(Ipv4Text(s.adapterIp))
                               .arg(DefaultPartnerPort)
                               .arg(why, errno == EADDRINUSE
                                             ? QStringLiteral(" (another program holds the port)")
                                             : QString()));
        return -251;
    }

    worker->handler = std::make_unique<FrameHandler>(s, m_partners, *m_frameLog);
    m_worker = std::move(worker);
    m_worker->captureThread = std::thread([this] { captureLoop(); });
    m_worker->receiveThread = std::thread([this] { receiveLoop(); });
    dataLog(QStringLiteral("Capture Started - ") + m_adapter + QStringLiteral(" on ") +
            Ipv4Text(s.adapterIp) + QStringLiteral(" Direct-Broadcast = ") + Ipv4Text(s.directBroadcast) +
            QStringLiteral(" Limited-Broadcast = ") + Ipv4Text(s.limitBroadcast) +
            QStringLiteral(", Multicast = ") + Ipv4Text(s.multicast));
    m_monLive = true;
    dataLog(FrameHandler::DataLogHeader());
    return 1;
}

void TForm_L2ovL3::stopWorker()
{
    if (m_worker) {
        m_worker->stopping = true;
        pcap_breakloop(m_worker->capture);
        if (m_worker->captureThread.joinable())
            m_worker->captureThread.join();
        if (m_worker->receiveThread.joinable())
            m_worker->receiveThread.join();
        m_worker.reset();
    }
}

bool TForm_L2ovL3::Stop()
{
    stopWorker();
    const bool wasLive = m_monLive;
    m_monLive = false;
    if (wasLive)
        dataLog(QStringLiteral("Capture Stopped"));
    return true;
}

void TForm_L2ovL3::onDeviceGone()
{
    if (!m_worker || !m_worker->deviceGone)
        return;
    const QString text =
        QStringLiteral("TAP device ") + m_adapter + QStringLiteral(" is gone: the bridge stops");
    dataLog(text);
    m_logs.service.add(QStringLiteral("[L2ovL3], ") + text);
    Stop();
}

void TForm_L2ovL3::captureLoop()
{
    Worker &w = *m_worker;
    const auto handle = [](u_char *user, const pcap_pkthdr *header, const u_char *bytes) {
        auto *self = reinterpret_cast<TForm_L2ovL3 *>(user);
        CapturedFrame frame;
        frame.bytes = bytes;
        frame.capturedLength = header->caplen;
        frame.wireLength = header->len;
        frame.captureTime =
            self->m_logs.LoggingOn.load()
                ? QDateTime::fromMSecsSinceEpoch(qint64(header->ts.tv_sec) * 1000 + header->ts.tv_usec / 1000)
                : QDateTime();
        if (const auto send = self->m_worker->handler->fromAdapter(frame))
            self->m_worker->send(*send);
    };
    int sinceCheck = 0;
    while (!w.stopping) {
        const int rc = pcap_dispatch(w.capture, -1, handle, reinterpret_cast<u_char *>(this));
        if (rc == PCAP_ERROR_BREAK)
            break;
        bool gone = rc < 0;
        // Every second or so: is the device still the one the capture was opened on?
        if (!gone && ++sinceCheck >= 10) {
            sinceCheck = 0;
            gone = if_nametoindex(m_adapter.toLocal8Bit().constData()) != w.ifIndex;
        }
        if (gone) {
            w.deviceGone = true;
            w.stopping = true; // the receive thread ends too
            QMetaObject::invokeMethod(
                this, [this] { onDeviceGone(); }, Qt::QueuedConnection);
            break;
        }
    }
}

void TForm_L2ovL3::receiveLoop()
{
    Worker &w = *m_worker;
    std::uint8_t buffer[FrameBufferSize];
    while (!w.stopping) {
        pollfd p{w.udp, POLLIN, 0};
        const int ready = ::poll(&p, 1, ReadTimeoutMs);
        if (ready <= 0)
            continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // MSG_TRUNC: the datagram's real length, even when it does not fit into the buffer.
        const ssize_t n = ::recvfrom(w.udp, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n < 0)
            continue;
        const auto frame =
            w.handler->fromTunnel(buffer, std::size_t(n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
        if (frame)
            pcap_inject(w.inject, frame->constData(), size_t(frame->size()));
    }
}
