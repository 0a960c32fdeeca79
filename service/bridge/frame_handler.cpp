/*
 * Decides, frame by frame, what crosses a layer-2 tunnel and in which direction. A captured frame
 * is first decoded, then either matched against the broadcast translation rules or put to the
 * partner-MAC rule, and what passes becomes a datagram carrying the whole Ethernet frame. In the
 * other direction a datagram is checked for sender and size, its source MAC is learned, and its
 * bytes are handed back as a frame to write. The partner list links the two: addresses learned
 * from the tunnel decide which captured frames go out. Capture and receive threads run through
 * here at the same time, so the list has a mutex and the counters are atomic. The text helpers
 * build log lines, except MacText, whose strings are also the keys of the partner list.
 */
#include "service/bridge/frame_handler.h"

#include <QMutexLocker>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace lanseek {

namespace {

constexpr std::uint16_t EtherTypeIpv4 = 0x0800;
constexpr std::uint8_t ProtoIcmp = 1;
constexpr std::uint8_t ProtoTcp = 6;
constexpr std::uint8_t ProtoUdp = 17;

std::uint16_t be16(const std::uint8_t *p)
{
    return std::uint16_t((p[0] << 8) | p[1]);
}
std::uint32_t be32(const std::uint8_t *p)
{
    // Each byte is widened before its shift: as a plain int, a first byte of 128 or more shifted
    // by 24 would reach the sign bit. The bytes C0 A8 00 01 give 0xC0A80001, which is 192.168.0.1.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// One frame taken apart, as far as its captured bytes go.
struct Decoded {
    std::uint16_t etherType = 0;
    bool ipv4 = false; // a whole IPv4 header is present
    std::uint32_t srcIp = 0;
    std::uint32_t dstIp = 0;
    std::uint8_t protocol = 0;
    bool hasPorts = false; // UDP or TCP with its ports present
    std::uint16_t srcPort = 0;
    std::uint16_t dstPort = 0;
    bool tcpFlagsPresent = false;
    std::uint8_t tcpFlags = 0;
    bool icmpTypePresent = false;
    std::uint8_t icmpType = 0;
    // Points into the captured frame, not to a copy, so a Decoded is valid only as long as the
    // frame's bytes are.
    const std::uint8_t *payload = nullptr; // captured payload bytes
    std::size_t payloadCaptured = 0;
    // May be smaller than payloadCaptured, when a short frame carries Ethernet padding, or larger,
    // when the capture cut the frame off.
    std::size_t payloadLength = 0; // as the headers give it
};

// Needs at least EthernetHeaderSize captured bytes, which fromAdapter checks first: the type is
// read from bytes 12 and 13, and the header size is subtracted from unsigned lengths. Each deeper
// layer is read only after its bytes are known to be captured, so a cut frame leaves the later
// fields at their defaults.
Decoded Decode(const CapturedFrame &frame)
{
    Decoded d;
    const std::uint8_t *b = frame.bytes;
    const std::size_t cap = frame.capturedLength;
    d.etherType = be16(b + 12);
    // The larger of the two lengths, so that a wire length reported as too small cannot make the
    // subtraction below wrap around.
    const std::size_t wire = std::max(frame.wireLength, cap);
    d.payload = b + EthernetHeaderSize;
    d.payloadCaptured = cap - EthernetHeaderSize;
    d.payloadLength = wire - EthernetHeaderSize;
    // On this return and the next one the payload stays as set above: everything behind the
    // Ethernet header.
    if (d.etherType != EtherTypeIpv4 || cap < EthernetHeaderSize + 20)
        return d;
    const std::uint8_t *ip = b + EthernetHeaderSize;
    // The low four bits count 32-bit words: 5 means 20 bytes, the minimum, and 15 means 60, so
    // options are skipped correctly. Smaller values are refused below.
    const std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
    if ((ip[0] >> 4) != 4 || ihl < 20 || cap < EthernetHeaderSize + ihl)
        return d;
    d.ipv4 = true;
    d.protocol = ip[9];
    d.srcIp = be32(ip + 12);
    d.dstIp = be32(ip + 16);
    // A total length below the header length, 0 for example, is raised to it, so l4Length becomes
    // 0 instead of wrapping to a huge number.
    const std::size_t ipTotal = std::max<std::size_t>(be16(ip + 2), ihl);
    const std::uint8_t *l4 = ip + ihl;
    const std::size_t l4Captured = cap - EthernetHeaderSize - ihl;
    const std::size_t l4Length = ipTotal - ihl;
    std::size_t header = 0;
    if (d.protocol == ProtoUdp && l4Captured >= 8) {
        d.hasPorts = true;
        header = 8;
    } else if (d.protocol == ProtoTcp && l4Captured >= 20) {
        d.hasPorts = true;
        d.tcpFlagsPresent = true;
        d.tcpFlags = l4[13];
        // The TCP data offset is also in 32-bit words: 8 gives a 32-byte header. Values under 5
        // are treated as the 20-byte minimum.
        header = std::max<std::size_t>(20, std::size_t(l4[12] >> 4) * 4);
    } else if (d.protocol == ProtoIcmp && l4Captured >= 8) {
        d.icmpTypePresent = true;
        d.icmpType = l4[0];
        header = 8;
    }
    if (d.hasPorts) {
        d.srcPort = be16(l4);
        d.dstPort = be16(l4 + 2);
    }
    // A UDP, TCP or ICMP packet whose own header was not fully captured also ends up here, with
    // hasPorts and icmpTypePresent still false.
    if (header == 0) { // other IP protocols: everything after the IP header
        d.payload = l4;
        d.payloadCaptured = l4Captured;
        d.payloadLength = l4Length;
        return d;
    }
    // A TCP header with options may be longer than what was captured, so the pointer stops at the
    // end of the captured bytes. A bare ACK in a 60-byte frame shows the difference between the
    // lengths: 60 - 14 - 20 - 20 leaves 6 captured bytes, all padding, while the IP total length
    // of 40 gives a payload length of 0.
    d.payload = l4 + std::min(header, l4Captured);
    d.payloadCaptured = l4Captured - std::min(header, l4Captured);
    d.payloadLength = l4Length > header ? l4Length - header : 0;
    return d;
}

QString TcpFlagsText(std::uint8_t flags)
{
    // The index is the bit number in the TCP flags byte, so the order must not change. Flags 0x12
    // have bits 1 and 4 set and give "SYN ACK".
    static const char *const names[8] = {"FIN", "SYN", "RST", "PSH", "ACK", "URG", "ECH", "CWR"};
    QStringList set;
    for (int bit = 0; bit < 8; ++bit)
        if (flags & (1u << bit))
            set << QLatin1String(names[bit]);
    return set.join(QLatin1Char(' '));
}

// A TCP segment without payload shows its flags instead, so that handshakes and bare ACKs do not
// appear as empty brackets.
QString DataText(const Decoded &d)
{
    QString text;
    if (d.ipv4 && d.protocol == ProtoTcp && d.tcpFlagsPresent && d.payloadLength == 0) {
        text = TcpFlagsText(d.tcpFlags);
    } else {
        // Both limits are needed: the headers may promise more than was captured, and the captured
        // bytes may include padding the headers do not count.
        const std::size_t n = std::min(d.payloadCaptured, d.payloadLength);
        text.resize(qsizetype(n));
        QChar *out = text.data();
        // Bytes below 32 become spaces, so a CR or LF in the payload cannot break the log line.
        // Other bytes become the character of the same number.
        for (std::size_t i = 0; i < n; ++i)
            out[i] = d.payload[i] < 32 ? QChar(u' ') : QChar(char16_t(d.payload[i]));
    }
    return QLatin1Char('[') + text + QLatin1Char(']');
}

QString DataLine(const CapturedFrame &frame, const Decoded &d, const QString &srcMac, const QString &dstMac)
{
    QString protocol, source, destination, service;
    if (d.etherType == EtherTypeIpv4 && d.ipv4) {
        protocol = IpProtocolName(d.protocol);
        // For protocols without decoded ports the port is still printed, as ":0".
        source = Ipv4Text(d.srcIp) + QLatin1Char(':') + QString::number(d.srcPort);
        destination = Ipv4Text(d.dstIp) + QLatin1Char(':') + QString::number(d.dstPort);
        if (d.protocol == ProtoIcmp)
            service = d.icmpTypePresent ? IcmpTypeName(d.icmpType).toLower() : QString();
        else if (d.hasPorts)
            service = ServiceName(d.dstPort).isEmpty() ? ServiceName(d.srcPort) : ServiceName(d.dstPort);
    } else {
        protocol = EtherTypeName(d.etherType);
        source = srcMac;
        destination = dstMac;
    }
    const QString time = frame.captureTime.toLocalTime().toString(QStringLiteral("HH:mm:ss:zzz"));
    // "%-12s %-4s %4d  %-20s > %-20s %-12s %4d %s"
    return time.leftJustified(12) + QLatin1Char(' ') + protocol.leftJustified(4) + QLatin1Char(' ') +
           QString::number(qulonglong(frame.wireLength)).rightJustified(4) + QLatin1String("  ") +
           source.leftJustified(20) + QLatin1String(" > ") + destination.leftJustified(20) +
           QLatin1Char(' ') + service.leftJustified(12) + QLatin1Char(' ') +
           QString::number(qulonglong(d.payloadLength)).rightJustified(4) + QLatin1Char(' ') + DataText(d);
}

} // namespace

QString Ipv4Text(std::uint32_t a)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(a >> 24)
        .arg((a >> 16) & 0xFF)
        .arg((a >> 8) & 0xFF)
        .arg(a & 0xFF);
}

std::optional<std::uint32_t> ParseIpv4(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    // Empty parts are kept by the split, so "1.2.3.4." has five parts and fails here, while
    // "1..2.3" has four and fails on the empty one below.
    if (parts.size() != 4)
        return std::nullopt;
    std::uint32_t value = 0;
    for (const QString &part : parts) {
        // At most three digits keeps the number under 1000, so toUInt cannot overflow. Leading
        // zeros are accepted and read as decimal: "010" is 10.
        if (part.isEmpty() || part.size() > 3)
            return std::nullopt;
        for (QChar c : part)
            if (c < u'0' || c > u'9')
                return std::nullopt;
        const uint n = part.toUInt();
        if (n > 255)
            return std::nullopt;
        value = (value << 8) | n;
    }
    return value;
}

// Reads six bytes. The upper-case, hyphenated form matters beyond the logs, because IsSpecialMac
// and PartnerMacs compare these strings exactly.
QString MacText(const std::uint8_t *mac)
{
    static const char hex[] = "0123456789ABCDEF";
    // Starts as 17 hyphens; each byte overwrites two of them, at i * 3 and i * 3 + 1, which leaves
    // positions 2, 5, 8, 11 and 14 as separators.
    QString text(17, QLatin1Char('-'));
    QChar *out = text.data();
    for (int i = 0; i < 6; ++i) {
        out[i * 3] = QLatin1Char(hex[mac[i] >> 4]);
        out[i * 3 + 1] = QLatin1Char(hex[mac[i] & 0x0F]);
    }
    return text;
}

QString EtherTypeName(std::uint16_t etherType)
{
    switch (etherType) {
    case 0x0800:
        return QStringLiteral("IP");
    case 0x0806:
        return QStringLiteral("ARP");
    case 0x8035:
        return QStringLiteral("RARP");
    case 0x86DD:
        return QStringLiteral("IPV6");
    default:
        // Unnamed types appear as four hex digits with leading zeros, so 0x000A gives "000A".
        return QStringLiteral("%1").arg(etherType, 4, 16, QLatin1Char('0')).toUpper();
    }
}

QString IpProtocolName(std::uint8_t protocol)
{
    switch (protocol) {
    case 0:
        return QStringLiteral("IP");
    case 1:
        return QStringLiteral("ICMP");
    case 2:
        return QStringLiteral("IGMP");
    case 6:
        return QStringLiteral("TCP");
    case 17:
        return QStringLiteral("UDP");
    case 80:
        return QStringLiteral("ISO-IP");
    default:
        return QString::number(protocol);
    }
}

QString IcmpTypeName(std::uint8_t type)
{
    switch (type) {
    case 0:
        return QStringLiteral("ECHO_REPLY");
    case 3:
        return QStringLiteral("DEST-UNREA");
    case 4:
        return QStringLiteral("SRC_Q");
    case 5:
        return QStringLiteral("REDIR");
    case 8:
        return QStringLiteral("ECHO");
    case 11:
        return QStringLiteral("TTLX");
    case 12:
        return QStringLiteral("BADPAR");
    case 13:
        return QStringLiteral("TIME");
    case 14:
        return QStringLiteral("TIME_REPLY");
    case 15:
        return QStringLiteral("INFO");
    case 16:
        return QStringLiteral("INFO_REPLY");
    default:
        return QStringLiteral("UNKNOWN");
    }
}

// The names serve the log only; fromAdapter tests the port numbers itself. An empty result makes
// DataLine try the other port.
QString ServiceName(std::uint16_t port)
{
    switch (port) {
    case 20:
        return QStringLiteral("ftp-data");
    case 21:
        return QStringLiteral("ftp");
    case 22:
        return QStringLiteral("ssh");
    case 23:
        return QStringLiteral("telnet");
    case 53:
        return QStringLiteral("domain");
    case 67:
        return QStringLiteral("bootps");
    case 68:
        return QStringLiteral("bootpc");
    case 69:
        return QStringLiteral("tftp");
    case 80:
        return QStringLiteral("http");
    case 102:
        return QStringLiteral("iso-tsap");
    case 123:
        return QStringLiteral("ntp");
    case 137:
        return QStringLiteral("netbios-ns");
    case 138:
        return QStringLiteral("netbios-dgm");
    case 161:
        return QStringLiteral("snmp");
    case 162:
        return QStringLiteral("snmp-trap");
    case 443:
        return QStringLiteral("https");
    case 502:
        return QStringLiteral("modbus");
    case 1900:
        return QStringLiteral("ssdp");
    case 2222:
        return QStringLiteral("enip-io");
    case 5353:
        return QStringLiteral("mdns");
    case 7801:
        return QStringLiteral("lanseek");
    case 27127:
        return QStringLiteral("schneider-lb");
    case 34964:
        return QStringLiteral("profinet-cm");
    case 40000:
        return QStringLiteral("bct-40000");
    case 44818:
        return QStringLiteral("ethernet-ip");
    case 48899:
        return QStringLiteral("bct-48899");
    default:
        return {};
    }
}

// Expects the form MacText produces; lower-case digits or colons would not match. A special
// destination is forwarded without having been learned, and a special source is never added to the
// list.
bool IsSpecialMac(const QString &mac)
{
    return mac == QLatin1String("01-80-C2-00-00-0E") || mac == QLatin1String("FF-FF-FF-FF-FF-FF") ||
           mac == QLatin1String("01-0E-CF-00-00-00");
}

// Changes the list and the set together, so they hold the same addresses. It must not lock: its
// callers already hold m_mutex, which is not recursive.
bool PartnerMacs::learn(const QString &mac)
{
    if (m_set.contains(mac) || m_macs.size() >= MaxPartnerMacs)
        return false;
    m_macs.append(mac);
    m_set.insert(mac);
    return true;
}

// False has three causes: a special address, one already known, or a full list. fromTunnel uses
// contains to tell the last two apart.
bool PartnerMacs::add(const QString &mac)
{
    if (IsSpecialMac(mac))
        return false;
    QMutexLocker lock(&m_mutex);
    return learn(mac);
}

// The answer may be out of date once the lock is released; add checks the limit again under its
// own lock.
bool PartnerMacs::full() const
{
    QMutexLocker lock(&m_mutex);
    return m_macs.size() >= MaxPartnerMacs;
}

bool PartnerMacs::contains(const QString &mac) const
{
    QMutexLocker lock(&m_mutex);
    return m_set.contains(mac);
}

void PartnerMacs::clear()
{
    QMutexLocker lock(&m_mutex);
    m_macs.clear();
    m_set.clear();
}

QStringList PartnerMacs::list() const
{
    QMutexLocker lock(&m_mutex);
    return m_macs;
}

QString PartnerMacs::commaText() const
{
    // list takes the lock and returns a copy, so locking here as well would deadlock. The joining
    // runs on the copy, without holding up the frame threads.
    return list().join(QLatin1Char(','));
}

bool PartnerMacs::forwardAndLearn(const QString &destination, const QString &source)
{
    // Held for both look-ups, so the receive thread cannot add an address between them.
    QMutexLocker lock(&m_mutex);
    const bool special = IsSpecialMac(destination);
    // A known source means the frame came out of the tunnel and was captured again on the TAP
    // device; sending it back would make it circle. With partner A known, a frame from local B to
    // A passes, one from A to broadcast does not, and one from B to an unknown C does not.
    if ((!special && !m_set.contains(destination)) || m_set.contains(source))
        return false;
    if (!special)
        learn(destination);
    return true;
}

// The capture thread raises the first three through fromAdapter and the receive thread the others
// through fromTunnel, while another thread may read them.
struct FrameHandler::AtomicCounters {
    std::atomic<std::uint64_t> translated{0}, forwarded{0}, notForPartner{0}, written{0}, refusedSender{0},
        tooShort{0}, tooLong{0}, macsNotLearned{0};
};

// The settings are copied, but the partner list and the log are kept as references and must
// outlive the handler.
FrameHandler::FrameHandler(const BridgeSettings &settings, PartnerMacs &partners, FrameLog &log)
    : m_settings(settings)
    , m_partners(partners)
    , m_log(log)
    , m_counters(new AtomicCounters)
{
}

FrameHandler::~FrameHandler()
{
    // The capture and receive threads must have ended by now, as they still count through this
    // pointer; stopWorker joins both before it destroys the handler.
    delete m_counters;
}

// Each counter is read on its own, so while frames are passing the values may belong to slightly
// different moments.
FrameCounters FrameHandler::counters() const
{
    FrameCounters c;
    c.translated = m_counters->translated.load();
    c.forwarded = m_counters->forwarded.load();
    c.notForPartner = m_counters->notForPartner.load();
    c.written = m_counters->written.load();
    c.refusedSender = m_counters->refusedSender.load();
    c.tooShort = m_counters->tooShort.load();
    c.tooLong = m_counters->tooLong.load();
    c.macsNotLearned = m_counters->macsNotLearned.load();
    return c;
}

QString FrameHandler::Separator()
{
    return QString(71, QLatin1Char('*'));
}

QString FrameHandler::DataLogHeader()
{
    // The spacing follows the column widths in DataLine and must be changed with them: "Source
    // IP:Port" is padded to 23 characters, 20 for the address and 3 for " > ".
    return QStringLiteral(
        "\r\nTime         Prot Plen  Source IP:Port         Dest IP:Port         Service      "
        "Dlen Packet Data\r\n");
}

std::optional<TunnelSend> FrameHandler::fromAdapter(const CapturedFrame &frame)
{
    // Decode relies on this check.
    if (frame.bytes == nullptr || frame.capturedLength < EthernetHeaderSize)
        return std::nullopt;
    const Decoded d = Decode(frame);
    // Read once, so that switching the logging midway cannot leave a frame with half of its log
    // lines.
    const bool logging = m_log.enabled();
    // The frame as it goes into the tunnel: every byte that was captured, up to its wire length.
    const std::size_t sendLength =
        std::min(frame.capturedLength, std::max(frame.wireLength, EthernetHeaderSize));
    // Makes a copy, because the capture library's buffer is not valid beyond its callback, and is
    // called only for frames that are sent. With a wire length of 0 the 14 header bytes still go
    // out.
    const auto wholeFrame = [&] {
        return QByteArray(reinterpret_cast<const char *>(frame.bytes), qsizetype(sendLength));
    };

    // Broadcast translation applies to UDP sent from the adapter's own address. Such a frame is
    // either translated by one of the rules below or dropped; it never reaches the partner-MAC
    // rule.
    if (d.ipv4 && d.protocol == ProtoUdp && d.hasPorts && d.srcIp == m_settings.adapterIp) {
        TunnelSend send;
        QString tag;
        if (d.dstIp == m_settings.limitBroadcast && d.dstPort == 27127) {
            send = {m_settings.partnerIp, m_settings.partnerPort, {}};
            tag = QStringLiteral("L3 < BCT-SchneiderLB: ");
        } else if (d.dstIp == m_settings.limitBroadcast && d.dstPort == 44818) {
            send = {m_settings.routerIp, 44818, {}};
            tag = QStringLiteral("L3 < BCT-Rockwell: ");
        } else if ((d.dstIp == m_settings.directBroadcast && d.dstPort == 48899) ||
                   (d.dstIp == m_settings.multicast && d.dstPort == 40000)) {
            // Goes to the router on the frame's own source port, not on 48899 or 40000: a search
            // sent from port 50123 is delivered to routerIp:50123.
            send = {m_settings.routerIp, d.srcPort, {}};
            tag = QStringLiteral("L3 < BCT: ");
        } else {
            return std::nullopt;
        }
        send.datagram = wholeFrame();
        // Counts the decision, not the delivery: Worker::send discards the datagram when the
        // target address is 0, meaning none is set.
        ++m_counters->translated;
        if (logging) {
            const QString sep = Separator();
            m_log.data(sep + QLatin1String("\r\n") +
                       DataLine(frame, d, MacText(frame.bytes + 6), MacText(frame.bytes)));
            m_log.link(tag + Ipv4Text(d.srcIp) + QLatin1String(" > ") + Ipv4Text(d.dstIp) +
                       QLatin1String(" Proto = ") + EtherTypeName(d.etherType) + QLatin1String(" Len =") +
                       QString::number(qulonglong(d.payloadLength)));
            m_log.data(sep + QLatin1String("\r\n"));
        }
        return send;
    }

    // Other types, including ARP and the IPv4 not handled above, end here without being counted or
    // logged.
    switch (d.etherType) {
    case 0x88CC:
    case 0x8892:
    case 0x8100:
    case 0x000A:
        break;
    default:
        return std::nullopt;
    }
    const QString dstMac = MacText(frame.bytes);
    const QString srcMac = MacText(frame.bytes + 6);
    // Runs whether or not logging is on, as it decides about the frame. An Ethernet header starts
    // with the destination, then the source at offset 6.
    const bool forward = m_partners.forwardAndLearn(dstMac, srcMac);
    // Collects the frame's data log text so that it is written in one call and blocks from the
    // receive thread cannot land inside it.
    QString block;
    if (logging)
        block =
            Separator() + QLatin1String("\r\n") + DataLine(frame, d, srcMac, dstMac) + QLatin1String("\r\n");
    std::optional<TunnelSend> send;
    if (forward) {
        send = TunnelSend{m_settings.partnerIp, m_settings.partnerPort, wholeFrame()};
        ++m_counters->forwarded;
        if (logging)
            m_log.link(QStringLiteral("L3 < L2: ") + srcMac + QLatin1String(" > ") + dstMac +
                       QLatin1String(" Proto = ") + EtherTypeName(d.etherType) + QLatin1String(" Len =") +
                       QString::number(qulonglong(d.payloadLength)));
    } else {
        ++m_counters->notForPartner;
        if (logging)
            block += QStringLiteral("Is not for UDP Partner, Scr:") + srcMac + QLatin1String(" and Dest:") +
                     dstMac + QLatin1String("\r\n");
    }
    if (logging)
        m_log.data(block + Separator() + QLatin1String("\r\n"));
    return send;
}

std::optional<QByteArray> FrameHandler::fromTunnel(const std::uint8_t *bytes, std::size_t length,
                                                   std::uint32_t senderIp, std::uint16_t senderPort)
{
    const bool logging = m_log.enabled();
    const auto sender = [&] { return Ipv4Text(senderIp) + QLatin1Char(':') + QString::number(senderPort); };
    // An address of 0 is refused first, because an unset partner or router is also 0 and would
    // otherwise match. The sender's port is not compared, only logged.
    if (senderIp == 0 || (senderIp != m_settings.partnerIp && senderIp != m_settings.routerIp)) {
        ++m_counters->refusedSender;
        if (logging)
            m_log.data(QStringLiteral("Datagram from ") + sender() +
                       QLatin1String(" dropped: not the partner ") + Ipv4Text(m_settings.partnerIp) +
                       QLatin1String(" nor the router ") + Ipv4Text(m_settings.routerIp));
        return std::nullopt;
    }
    // Must come before the copy at the end: for a 5000-byte datagram the caller's buffer holds
    // just the first 4096 bytes, and copying by length would read past them.
    if (length > FrameBufferSize) {
        ++m_counters->tooLong;
        if (logging)
            m_log.data(QStringLiteral("Datagram from ") + sender() + QLatin1String(" dropped: ") +
                       QString::number(qulonglong(length)) + QLatin1String(" bytes, more than ") +
                       QString::number(qulonglong(FrameBufferSize)));
        return std::nullopt;
    }
    // Exactly 14 bytes pass, a header without payload. The MAC addresses and the type read below
    // all lie within those bytes.
    if (length < EthernetHeaderSize || bytes == nullptr) {
        ++m_counters->tooShort;
        if (logging)
            m_log.data(QStringLiteral("Datagram from ") + sender() + QLatin1String(" dropped: ") +
                       QString::number(qulonglong(length)) + QLatin1String(" bytes, no Ethernet header"));
        return std::nullopt;
    }
    const QString dstMac = MacText(bytes);
    const QString srcMac = MacText(bytes + 6);
    // Learning happens before the frame is returned for writing, so the capture thread already
    // knows the source if it sees the frame again. For a known address add fails but contains
    // succeeds, and nothing is reported. With the list full both fail, and the counter rises for
    // each such frame, even with logging off, because the increment is evaluated first.
    if (!IsSpecialMac(srcMac) && !m_partners.add(srcMac) && !m_partners.contains(srcMac)) {
        // The list is full. Said once per start in the data log; the frame is written all the same.
        if (m_counters->macsNotLearned++ == 0 && logging)
            m_log.data(QStringLiteral("Partner MAC list full (%1 addresses): %2 and later new addresses "
                                      "are not learned")
                           .arg(PartnerMacs::MaxPartnerMacs)
                           .arg(srcMac));
    }
    ++m_counters->written;
    if (logging)
        m_log.link(QStringLiteral("L3 > L2: ") + dstMac + QLatin1String(" < ") + srcMac +
                   QLatin1String(" Proto = ") + EtherTypeName(be16(bytes + 12)) + QLatin1String(" Len =") +
                   QString::number(qlonglong(length) - 16));
    // A copy, so receiveLoop may reuse its buffer for the next datagram.
    return QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(length));
}

} // namespace lanseek
