#include "client/vpn/line_framer.h"

QByteArray LineFramer::edit(const QByteArray &raw)
{
    QByteArray out;
    out.reserve(raw.size());
    for (char c : raw) {
        if (c == '\b') {
            if (!out.isEmpty())
                out.chop(1);
        } else if (c == '\t') {
            do
                out.append(' ');
            while (out.size() % 8 != 0);
        } else {
            out.append(c);
        }
    }
    return out;
}

static QString decodeLine(const QByteArray &raw)
{
    // Every trailing CR and LF goes, as the line handlers expect; after the editing, since a
    // backspace at the end would otherwise uncover one.
    QByteArray line = LineFramer::edit(raw);
    while (!line.isEmpty() && (line.endsWith('\r') || line.endsWith('\n')))
        line.chop(1);
    return QString::fromUtf8(line);
}

QList<QString> LineFramer::feed(const QByteArray &bytes)
{
    QList<QString> lines;
    m_buffer.append(bytes);
    for (;;) {
        const qsizetype end = m_buffer.indexOf("\r\n");
        if (end >= 0 && end <= LineLimit) {
            lines.append(decodeLine(m_buffer.left(end)));
            m_buffer.remove(0, end + 2);
            continue;
        }
        if (m_buffer.size() > LineLimit) {
            lines.append(decodeLine(m_buffer.left(LineLimit)));
            m_buffer.remove(0, LineLimit);
            continue;
        }
        break;
    }
    for (const QByteArray &prompt : m_prompts) {
        if (!m_buffer.isEmpty() && m_buffer == prompt) {
            lines.append(decodeLine(m_buffer));
            m_buffer.clear();
        }
    }
    return lines;
}
