// libFuzzer target over the bridge's frame handling, both ways: the first byte picks the
// direction, the logging switch, the sender and how many bytes were captured; the rest is the
// frame or datagram. Several inputs run through one handler, so learned partner MACs carry over.
// Invariants that a decision must hold trap when broken.
#include "service/bridge/frame_handler.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace lanseek;

namespace {
void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

class CountingLog : public FrameLog
{
public:
    bool on = false;
    bool enabled() const override { return on; }
    void data(const QString &block) override { check(on && !block.isEmpty()); }
    void link(const QString &line) override { check(on && !line.contains(QLatin1Char('\n'))); }
};

BridgeSettings Settings()
{
    BridgeSettings s;
    s.adapterIp = 0x0A080006; // 10.8.0.6/24
    s.adapterMask = 0xFFFFFF00;
    s.directBroadcast = 0x0A0800FF;
    s.limitBroadcast = 0xFFFFFFFF;
    s.partnerIp = 0x0A08000A;
    s.routerIp = 0xC0A80001;
    return s;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static PartnerMacs macs;
    static CountingLog log;
    static FrameHandler handler(Settings(), macs, log);
    if (size < 1)
        return 0;
    const std::uint8_t control = data[0];
    const std::uint8_t *bytes = data + 1;
    const std::size_t n = size - 1;
    log.on = control & 0x02;
    if (control & 0x01) {
        CapturedFrame frame;
        frame.bytes = bytes;
        frame.capturedLength = n;
        // Sometimes the wire length differs from what was captured, either way.
        frame.wireLength =
            (control & 0x04) ? n + (control >> 3) : (n > (control >> 3) ? n - (control >> 3) : 0);
        frame.captureTime = QDateTime::fromMSecsSinceEpoch(1765000000000);
        const auto send = handler.fromAdapter(frame);
        if (send) {
            check(n >= EthernetHeaderSize);
            check(std::size_t(send->datagram.size()) <= n);
            check(std::memcmp(send->datagram.constData(), bytes, std::size_t(send->datagram.size())) == 0);
            const std::uint16_t type = std::uint16_t((bytes[12] << 8) | bytes[13]);
            check(type == 0x0800 || type == 0x88CC || type == 0x8892 || type == 0x8100 || type == 0x000A);
            if (type != 0x0800)
                check(send->ip == 0x0A08000A && send->port == 7801);
            else
                check(send->ip == 0x0A08000A || send->ip == 0xC0A80001);
        }
    } else {
        const std::uint32_t senders[4] = {0x0A08000A, 0xC0A80001, 0x0A080063, 0};
        const std::uint32_t sender = senders[(control >> 2) & 3];
        const auto frame = handler.fromTunnel(bytes, n, sender, 7801);
        if (frame) {
            check(sender == 0x0A08000A || sender == 0xC0A80001);
            check(n >= EthernetHeaderSize && n <= FrameBufferSize);
            check(std::size_t(frame->size()) == n && std::memcmp(frame->constData(), bytes, n) == 0);
        }
        // A datagram longer than the buffer (only its first bytes at hand) is never written.
        if (control & 0x10)
            check(!handler.fromTunnel(bytes, n + FrameBufferSize + 1, sender, 7801));
    }
    for (const QString &mac : macs.list())
        check(!IsSpecialMac(mac) && mac.size() == 17);
    return 0;
}
