// Frames for the Lanseek tests: Ethernet, IPv4/UDP and the device-search frames (PROFINET DCP
// identify, LLDP), built field by field so that a table row says what the frame is.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace lanseek_test {

inline QByteArray Mac(const char *text) // "01-0E-CF-00-00-00"
{
    return QByteArray::fromHex(QByteArray(text).replace('-', ""));
}

inline QByteArray Be16(std::uint16_t v)
{
    QByteArray b(2, '\0');
    b[0] = char(v >> 8);
    b[1] = char(v & 0xFF);
    return b;
}

inline QByteArray Ip(const char *dotted)
{
    QByteArray b;
    for (const QByteArray &part : QByteArray(dotted).split('.'))
        b.append(char(part.toInt()));
    return b;
}

inline QByteArray Ether(const char *dst, const char *src, std::uint16_t type, const QByteArray &payload)
{
    QByteArray frame = Mac(dst) + Mac(src) + Be16(type) + payload;
    if (frame.size() < 60)
        frame.append(QByteArray(60 - frame.size(), '\0'));
    return frame;
}

// An IPv4 packet (header without options, checksum left 0) of `protocol` carrying `l4`.
inline QByteArray Ipv4(const char *src, const char *dst, std::uint8_t protocol, const QByteArray &l4)
{
    QByteArray h;
    h.append(char(0x45)).append(char(0)).append(Be16(std::uint16_t(20 + l4.size())));
    h.append(Be16(0x1234)).append(Be16(0x4000));
    h.append(char(64)).append(char(protocol)).append(Be16(0));
    h.append(Ip(src)).append(Ip(dst));
    return h + l4;
}

inline QByteArray Udp(std::uint16_t sport, std::uint16_t dport, const QByteArray &data)
{
    return Be16(sport) + Be16(dport) + Be16(std::uint16_t(8 + data.size())) + Be16(0) + data;
}

inline QByteArray UdpFrame(const char *srcMac, const char *dstMac, const char *srcIp, const char *dstIp,
                           std::uint16_t sport, std::uint16_t dport, const QByteArray &data)
{
    return Ether(dstMac, srcMac, 0x0800, Ipv4(srcIp, dstIp, 17, Udp(sport, dport, data)));
}

// PROFINET DCP identify-all request, as a device-search tool multicasts it.
inline QByteArray DcpIdentify(const char *srcMac, std::uint32_t xid = 0x00001234)
{
    QByteArray pdu = QByteArray::fromHex("fefe0500");
    pdu.append(Be16(std::uint16_t(xid >> 16))).append(Be16(std::uint16_t(xid & 0xFFFF)));
    pdu.append(Be16(0x0001)).append(Be16(0x0004)).append(QByteArray::fromHex("ffff0000"));
    return Ether("01-0E-CF-00-00-00", srcMac, 0x8892, pdu);
}

// An LLDP frame: chassis ID (MAC), port ID, TTL, end.
inline QByteArray Lldp(const char *srcMac)
{
    QByteArray tlvs = QByteArray::fromHex("0207") + QByteArray(1, '\x04') + Mac(srcMac);
    tlvs += QByteArray::fromHex("0405") + QByteArray(1, '\x07') + QByteArray("p01");
    tlvs += QByteArray::fromHex("06020078") + QByteArray::fromHex("0000");
    return Ether("01-80-C2-00-00-0E", srcMac, 0x88CC, tlvs);
}

} // namespace lanseek_test
