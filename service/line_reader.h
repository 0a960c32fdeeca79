// Framing of the command interface's input: CR LF lines with the service's line editing
// (backspace, tab) and its 2048-byte line limit. Pure, no sockets.
#pragma once

#include <QByteArray>
#include <QList>

// Backspace (8) removes the byte before it (none at the start of a line); tab (9) becomes
// blanks up to the next multiple of eight characters.
QByteArray EditLine(const QByteArray &raw);

class LineReader
{
public:
    // A line may hold this many bytes before its CR LF; one more closes the connection.
    static constexpr qsizetype LineLimit = 2048;

    enum class Status { Ok, LimitExceeded };

    // Appends received bytes and moves every complete line, edited and with every trailing CR
    // and LF removed, to `lines`. On LimitExceeded the buffered data is discarded; the lines
    // before the overlong one are still delivered.
    Status feed(const QByteArray &data, QList<QByteArray> &lines);

    qsizetype pendingBytes() const { return m_pending.size(); }
    void clear() { m_pending.clear(); }

private:
    QByteArray m_pending;
};
