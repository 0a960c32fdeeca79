// libFuzzer target over what the device's serial server sends: the TCP stream cut into frames (in
// blocks chosen by the input; re-encoding the frames must give back the stream), and the UDP
// replies with the driver parameters and the TCP state (decoded, parsed, and a parsed record
// written out and parsed again unchanged).
#include "client/vcom/driver_params.h"
#include "client/vcom/vcom_frame.h"

#include <cstddef>
#include <cstdint>

namespace {
void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void checkFrames(const QByteArray &stream, qsizetype block)
{
    VcomFrameWalker walker;
    QByteArray reencoded;
    qsizetype fed = 0;
    bool broken = false;
    for (qsizetype at = 0; at < stream.size(); at += block) {
        const QByteArray piece = stream.mid(at, block);
        const VcomFrameWalker::Result r = walker.feed(piece);
        fed += piece.size();
        for (const VcomReceivedFrame &f : r.frames) {
            check(f.payload.size() <= VcomFrame::MaxPayload);
            const QByteArray frame = VcomFrame::encode(f.payload, f.lineState);
            check(frame.size() == VcomFrame::HeaderSize + f.payload.size());
            reencoded += frame;
        }
        if (r.oversized) {
            check(r.oversizedLength > VcomFrame::MaxPayload && r.oversizedLength <= 0xFFFF);
            check(walker.broken() && walker.pending() == 0);
            // The broken header sits right after the last whole frame.
            const qsizetype header = reencoded.size();
            check(header + 2 <= stream.size());
            check(((uchar(stream.at(header)) << 8) | uchar(stream.at(header + 1))) == r.oversizedLength);
            broken = true;
            break;
        }
        check(!walker.broken());
        check(walker.pending() < VcomFrame::HeaderSize + VcomFrame::MaxPayload);
        // Every byte is either in a whole frame or kept for the next block.
        check(reencoded.size() + walker.pending() == fed);
        check(stream.startsWith(reencoded));
    }
    if (broken) {
        const VcomFrameWalker::Result after = walker.feed(stream.left(3));
        check(after.oversized && after.frames.isEmpty());
        walker.reset();
        check(!walker.broken() && walker.pending() == 0);
    }
}

QString formatGroup(const std::array<qint32, 9> &g)
{
    QString s = QStringLiteral("%1 - %2 - %3").arg(g[0]).arg(g[1]).arg(g[2]);
    for (int i = 3; i < 9; ++i)
        s += u',' + QString::number(g[i]);
    return s + u'\n';
}

void checkDriverParams(const QByteArray &datagram)
{
    const QString text = DriverParams::decodeReply(datagram);
    check(text.size() == datagram.size());
    for (const QChar c : text)
        check(c.unicode() <= 0x7F);

    tTreiberparam driver;
    driver.Number = 3;
    check(DriverParams::parse(text, driver) == !text.isEmpty());
    check(driver.Number == 3);
    const qint32 active = DriverParams::parseTCPActive(text);
    check(active >= 0 && active <= 0xFF);

    // A record whose texts hold no separator is written as the device writes it and read back.
    const auto clean = [](const QString &s, bool commaAllowed) {
        return !s.contains(u'\n') && (commaAllowed || !s.contains(u','));
    };
    if (text.isEmpty() || !clean(driver.Name, false) || !clean(driver.ID, false) ||
        !clean(driver.Gruppe, false) || !clean(driver.Version, true))
        return;
    const QString written = QStringLiteral("Name: ") + driver.Name + u',' + driver.ID + u',' + driver.Gruppe +
                            u',' + driver.Version + QStringLiteral("\nA: ") + formatGroup(driver.Site[0]) +
                            QStringLiteral("B: ") + formatGroup(driver.Site[1]);
    tTreiberparam reread;
    reread.Number = 3;
    check(DriverParams::parse(written, reread));
    check(reread.Name == driver.Name && reread.ID == driver.ID && reread.Gruppe == driver.Gruppe &&
          reread.Version == driver.Version && reread.Site == driver.Site);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
    checkFrames(rest, qsizetype(data[0]) * 61 + 1);
    checkDriverParams(rest);
    return 0;
}
