#include "client/vpn/line_framer.h"

#include <utility>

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
        // A prompt read together with the answer to what was typed at it (OpenVPN's
        // "ENTER PASSWORD:" and then "SUCCESS: password is correct") is a line of its own: the
        // answer is what a command's wait looks for.
        bool promptCut = false;
        for (const QByteArray &prompt : std::as_const(m_prompts)) {
            if (m_buffer.startsWith(prompt) && (m_buffer.mid(prompt.size()).startsWith("SUCCESS:") ||
                                                m_buffer.mid(prompt.size()).startsWith("ERROR:"))) {
                lines.append(decodeLine(prompt));
                m_buffer.remove(0, prompt.size());
                promptCut = true;
            }
        }
        if (promptCut)
            continue;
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
