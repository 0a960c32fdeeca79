// Cuts the byte stream of a local line-mode connection (the OpenVPN management interface, the
// service's command interface) into lines: CR LF ends a line, a bare LF stays in it, backspace
// and tab are edited as the service edits its input, and a line is handed over at 2048 bytes
// even without its end so that a peer cannot grow the buffer without bound.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class LineFramer
{
public:
    static constexpr int LineLimit = 2048;

    // Prompts that the peer writes without a line end and then waits on; such a rest is
    // handed over as a line at once instead of waiting for an end that never comes, and so is
    // a prompt that arrives together with the answer ("SUCCESS: …", "ERROR: …") that follows it.
    void setPrompts(const QList<QByteArray> &prompts) { m_prompts = prompts; }

    // Appends received bytes and returns every line they complete, without CR LF.
    QList<QString> feed(const QByteArray &bytes);
    void clear() { m_buffer.clear(); }
    QByteArray pending() const { return m_buffer; }

    // Backspace removes the byte before it, tab becomes blanks to the next multiple of eight.
    static QByteArray edit(const QByteArray &raw);

private:
    QByteArray m_buffer;
    QList<QByteArray> m_prompts;
};
