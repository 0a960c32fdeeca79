// The launcher's start reply as the client reads it: UTF-16 text in LF-separated lines, a zero
// error number then the process ID in hexadecimal, or a non-zero error number then its message.
#pragma once

#include <QByteArray>
#include <QString>

struct OvpnPipeReply {
    QString errorNumber;  // decimal, empty when line 1 read as zero
    QString errorMessage; // line 2 when errorNumber is set
    QString pid;          // decimal, empty when line 2 did not read as a number other than zero
    QString lines[3];     // the first three lines as received, for the diagnostic window
    QString text;         // the whole text
};

// "0x" marks hexadecimal; unreadable text counts as -1.
qint64 ReadPipeNumber(const QString &text);
OvpnPipeReply ParseOvpnPipeReply(const QByteArray &utf16);
