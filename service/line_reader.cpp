// Implementation of line_reader.h.
#include "service/line_reader.h"

// Edits into a second buffer, so backspace and tab act on the text as edited so far: "ab",
// backspace, "c" gives "ac".
QByteArray EditLine(const QByteArray &raw)
{
    QByteArray out;
    out.reserve(raw.size());
    for (const char c : raw) {
        if (c == '\b') {
            if (!out.isEmpty())
                out.chop(1);
        } else if (c == '\t') {
            // After three bytes this adds 5 blanks; at a multiple of eight it adds a full 8.
            out.append(8 - out.size() % 8, ' ');
        } else {
            out.append(c);
        }
    }
    return out;
}

LineReader::Status LineReader::feed(const QByteArray &data, QList<QByteArray> &lines)
{
    m_pending.append(data);
    qsizetype from = 0;
    for (;;) {
        const qsizetype end = m_pending.indexOf("\r\n", from);
        if (end < 0)
            break;
        // The limit counts the bytes as received, before EditLine can shorten or lengthen them.
        if (end - from > LineLimit) {
            m_pending.clear();
            return Status::LimitExceeded;
        }
        QByteArray line = EditLine(m_pending.mid(from, end - from));
        // "abc" CR CR LF is cut at the second CR, which leaves one CR to remove here.
        while (!line.isEmpty() && (line.endsWith('\r') || line.endsWith('\n')))
            line.chop(1);
        lines.append(line);
        from = end + 2;
    }
    // Removed once after the loop, so that `from` stays a valid offset while lines are taken.
    m_pending.remove(0, from);
    // A CR at the very end may be the first half of the line end that is still on its way.
    const qsizetype partial = m_pending.size() - (m_pending.endsWith('\r') ? 1 : 0);
    // Bounds what is kept for a line whose end never comes; 2048 bytes and a CR still pass.
    if (partial > LineLimit) {
        m_pending.clear();
        return Status::LimitExceeded;
    }
    return Status::Ok;
}
