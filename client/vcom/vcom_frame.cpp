/*
 * Builds and cuts the length-prefixed frames that carry serial data and line states over a TCP
 * stream. The encoder writes one frame per call, while the walker collects received blocks in
 * m_pending and takes whole frames off its front. A length above the limit sets m_brokenLength,
 * after which feed() refuses every block until reset() clears it.
 */
#include "client/vcom/vcom_frame.h"

quint8 VcomFrame::localLineState(bool dtr, bool rts)
{
    return quint8((dtr ? 2 : 0) | (rts ? 1 : 0));
}

VcomFrame::DeviceLines VcomFrame::deviceLines(quint8 lineState)
{
    return {(lineState & 0x01) != 0, (lineState & 0x02) != 0, (lineState & 0x04) != 0};
}

QByteArray VcomFrame::encode(const QByteArray &payload, quint8 lineState)
{
    if (payload.size() > MaxPayload)
        return {};
    QByteArray frame;
    frame.reserve(HeaderSize + payload.size());
    frame.append(char((payload.size() >> 8) & 0xFF));
    frame.append(char(payload.size() & 0xFF));
    frame.append(char(lineState));
    frame.append(payload);
    return frame;
}

VcomFrameWalker::Result VcomFrameWalker::feed(const QByteArray &block)
{
    Result result;
    if (broken()) {
        result.oversized = true;
        result.oversizedLength = m_brokenLength;
        return result;
    }
    m_pending.append(block);
    qsizetype offset = 0;
    // Every round takes at least one header or stops, so the walk ends with the data.
    while (m_pending.size() - offset >= 2) {
        // The uchar casts keep bytes of 0x80 and above from turning negative; 0x01 0x02 gives 258.
        const int length = (uchar(m_pending.at(offset)) << 8) | uchar(m_pending.at(offset + 1));
        if (length > VcomFrame::MaxPayload) {
            m_brokenLength = length;
            m_pending.clear();
            result.oversized = true;
            result.oversizedLength = length;
            return result;
        }
        if (m_pending.size() - offset < VcomFrame::HeaderSize + length)
            break;
        VcomReceivedFrame frame;
        frame.lineState = quint8(m_pending.at(offset + 2));
        frame.payload = m_pending.mid(offset + VcomFrame::HeaderSize, length);
        result.frames.append(frame);
        offset += VcomFrame::HeaderSize + length;
    }
    // Taken frames are removed in one go after the loop, which keeps offset valid during the walk
    // and leaves only the partial frame.
    m_pending.remove(0, offset);
    return result;
}

void VcomFrameWalker::reset()
{
    m_pending.clear();
    m_brokenLength = -1;
}
