#include "client/vpn/pipe_reply.h"

#include <QStringList>
#include <QtEndian>

qint64 ReadPipeNumber(const QString &text)
{
    const QString t = text.trimmed();
    bool ok = false;
    qint64 value = -1;
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = t.mid(2).toLongLong(&ok, 16);
    else
        value = t.toLongLong(&ok, 10);
    return ok ? value : -1;
}

OvpnPipeReply ParseOvpnPipeReply(const QByteArray &utf16)
{
    OvpnPipeReply r;
    // Code unit by code unit, little-endian as the launcher writes it: a leading U+FEFF or U+FFFE
    // is text like any other, not a byte-order mark that drops it or swaps the rest.
    r.text = QString(utf16.size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < r.text.size(); ++i)
        r.text[i] = QChar(qFromLittleEndian<quint16>(utf16.constData() + 2 * i));
    const QStringList lines = r.text.split(QLatin1Char('\n'));
    for (int i = 0; i < 3 && i < lines.size(); ++i)
        r.lines[i] = lines.at(i);
    const qint64 error = ReadPipeNumber(r.lines[0]);
    if (error != 0)
        r.errorNumber = QString::number(error);
    if (!r.errorNumber.isEmpty()) {
        r.errorMessage = r.lines[1];
    } else {
        const qint64 pid = ReadPipeNumber(r.lines[1]);
        // A process ID is positive; anything else leaves it unknown, so the start ends with -5
        // instead of a later stop signalling a process group or every process.
        if (pid > 0)
            r.pid = QString::number(pid);
    }
    return r;
}
