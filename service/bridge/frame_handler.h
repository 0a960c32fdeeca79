// What the Layer-2 bridge does with one frame, without any capture or socket: which frames
// captured on the TAP device go through the tunnel and where (broadcast translation and
// layer-2 forwarding), which datagrams from the tunnel are written onto the TAP device, the
// partner-MAC list that keeps frames from looping, and the lines of the data and link logs.
// The capture thread, the UDP receive thread and the command thread share one FrameHandler.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lanseek {

// The largest datagram the bridge writes onto the TAP device (its frame buffer).
inline constexpr std::size_t FrameBufferSize = 4096;
// An Ethernet header: a datagram must be longer than this to be a frame.
inline constexpr std::size_t EthernetHeaderSize = 14;
inline constexpr std::uint16_t DefaultPartnerPort = 7801;

// IPv4 addresses are host-order numbers here; 0 means "none".
QString Ipv4Text(std::uint32_t address);
std::optional<std::uint32_t> ParseIpv4(const QString &text); // dotted decimal only
QString MacText(const std::uint8_t *mac);                    // "00-1B-1B-AA-BB-CC"
QString EtherTypeName(std::uint16_t etherType);
QString IpProtocolName(std::uint8_t protocol);
QString IcmpTypeName(std::uint8_t type); // upper case, as the bridge names ICMP types
QString ServiceName(std::uint16_t port); // lower case; empty when the port has no name here

// MAC addresses never taken as partner MACs.
bool IsSpecialMac(const QString &mac);

// The MAC addresses known to be on the far side of the tunnel, in learning order, at most
// MaxPartnerMacs of them: a partner that sends frames from ever new source addresses fills the
// list once, then nothing more is learned (the frames are still written), so neither the
// service's memory nor the time a frame takes nor the "l2ovl3_getmacs" answer grows without
// bound (1024 addresses: some 18 KB).
class PartnerMacs
{
public:
    static constexpr qsizetype MaxPartnerMacs = 1024;

    // Adds `mac` unless it is there already, is a special address or the list is full; true
    // when added.
    bool add(const QString &mac);
    bool full() const;
    bool contains(const QString &mac) const;
    void clear();
    QStringList list() const;
    QString commaText() const; // "a,b,c"
    // The layer-2 rule under one lock: the frame goes to the partner when its destination is a
    // partner or special address and its source is not a partner; the destination is learned.
    bool forwardAndLearn(const QString &destination, const QString &source);

private:
    bool learn(const QString &mac); // m_mutex held
    mutable QMutex m_mutex;
    QStringList m_macs;  // learning order
    QSet<QString> m_set; // the same, for the look-up of every frame
};

// Where the handler's log lines go. `enabled` is the bridge's logging switch: without it no
// line is even formatted. Each call is one whole block (it may hold several CR LF lines) and
// is written without interleaving with other blocks of the same log.
class FrameLog
{
public:
    virtual ~FrameLog() = default;
    virtual bool enabled() const = 0;
    virtual void data(const QString &block) = 0;
    virtual void link(const QString &line) = 0;
};

// The settings of one running bridge, fixed from its start to its stop.
struct BridgeSettings {
    std::uint32_t adapterIp = 0;
    std::uint32_t adapterMask = 0;
    std::uint32_t directBroadcast = 0;    // (address AND mask) OR NOT mask
    std::uint32_t limitBroadcast = 0;     // the broadcast address the adapter reports
    std::uint32_t multicast = 0xE000173D; // 224.0.23.61
    std::uint32_t partnerIp = 0;
    std::uint16_t partnerPort = DefaultPartnerPort;
    std::uint32_t routerIp = 0;
};

// A datagram to send into the tunnel.
struct TunnelSend {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    QByteArray datagram;
};

struct CapturedFrame {
    const std::uint8_t *bytes = nullptr;
    std::size_t capturedLength = 0; // bytes present
    std::size_t wireLength = 0;     // length on the wire
    QDateTime captureTime;
};

// Counters for diagnosis and the benchmarks; each is only ever incremented.
struct FrameCounters {
    std::uint64_t translated = 0;
    std::uint64_t forwarded = 0;
    std::uint64_t notForPartner = 0;
    std::uint64_t written = 0;
    std::uint64_t refusedSender = 0;
    std::uint64_t tooShort = 0;
    std::uint64_t tooLong = 0;
    std::uint64_t macsNotLearned = 0; // new source addresses while the partner list was full
};

class FrameHandler
{
public:
    FrameHandler(const BridgeSettings &settings, PartnerMacs &partners, FrameLog &log);
    ~FrameHandler();
    FrameHandler(const FrameHandler &) = delete;
    FrameHandler &operator=(const FrameHandler &) = delete;

    // A frame captured on the TAP device: the datagram to send, or none.
    std::optional<TunnelSend> fromAdapter(const CapturedFrame &frame);
    // A datagram that arrived on the bridge's UDP port from senderIp:senderPort, of
    // `length` bytes (the real length, even when only part of it fitted into a buffer): the
    // frame to write onto the TAP device, or none. `bytes` holds min(length, FrameBufferSize).
    std::optional<QByteArray> fromTunnel(const std::uint8_t *bytes, std::size_t length,
                                         std::uint32_t senderIp, std::uint16_t senderPort);

    const BridgeSettings &settings() const { return m_settings; }
    FrameCounters counters() const;

    // The data log's header line written when a capture starts.
    static QString DataLogHeader();
    static QString Separator(); // 71 asterisks

private:
    BridgeSettings m_settings;
    PartnerMacs &m_partners;
    FrameLog &m_log;
    struct AtomicCounters;
    AtomicCounters *m_counters; // owned
};

} // namespace lanseek
