// The frames on the TCP stream between a remote serial port and the device's serial server, the
// same in both directions: payload length (two bytes, big-endian), the line state byte, the
// payload. A frame of length 0 carries only the line state.
#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

namespace VcomFrame {
// The longest payload either side may send; a longer frame can never be taken whole.
constexpr int MaxPayload = 8192;
constexpr int HeaderSize = 3;

// Line state byte from the client: bit 0 RTS, bit 1 DTR.
quint8 localLineState(bool dtr, bool rts);

// Line state byte from the device: bit 0 CTS, bit 1 DSR, bit 2 DCD; other bits are ignored.
struct DeviceLines {
    bool cts = false;
    bool dsr = false;
    bool dcd = false;
    bool operator==(const DeviceLines &) const = default;
};
DeviceLines deviceLines(quint8 lineState);

// One frame; payloads longer than MaxPayload are refused (empty result).
QByteArray encode(const QByteArray &payload, quint8 lineState);
} // namespace VcomFrame

struct VcomReceivedFrame {
    quint8 lineState = 0;
    QByteArray payload;
    bool operator==(const VcomReceivedFrame &) const = default;
};

// Cuts the byte blocks read from the serial server's connection into frames. A block may end
// anywhere, even inside the header: the partial frame is kept and completed by the next block, so
// no byte is lost. A header announcing more than MaxPayload bytes is an error at once (the
// connection cannot carry on and must be closed), without waiting for the payload.
class VcomFrameWalker
{
public:
    struct Result {
        QList<VcomReceivedFrame> frames; // complete frames, in stream order
        bool oversized = false;          // the stream is broken; frames before the fault still count
        int oversizedLength = 0;         // the length the broken header announced
    };

    // Appends a block and returns every frame it completes. After an oversized header every
    // further block is refused with the same error.
    Result feed(const QByteArray &block);

    // Bytes of an incomplete frame kept for the next block.
    qsizetype pending() const { return m_pending.size(); }
    bool broken() const { return m_brokenLength >= 0; }
    void reset();

private:
    QByteArray m_pending;
    int m_brokenLength = -1;
};
