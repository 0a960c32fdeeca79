// The serial server's driver parameters and the reply values of its UDP dialogue, read from the
// reply texts: pure parsing, no sockets.
#pragma once

#include <QString>
#include <QtGlobal>

#include <array>

// The driver parameters of one serial interface of the device.
struct tTreiberparam {
    qint32 Number = 0;
    QString Name;
    QString ID;
    QString Gruppe;
    QString Version;
    // Group 0 from the line "A: ", group 1 from the line "B: "; in each group value 1 to 4, then
    // the five timing values (index 4 is timing value 1, which drives the send timer).
    std::array<std::array<qint32, 9>, 2> Site{};
};

namespace DriverParams {
// Index of timing value 1 inside a group of tTreiberparam::Site.
constexpr int TimingValue1 = 4;

// Parses the reply to the driver parameter request into driver. An empty text changes nothing and
// gives false. A value that is empty or not a decimal 32-bit integer takes its default (value 1:
// 7, values 2 and 3: 0, value 4 and every timing value: 1). Number is not touched.
bool parse(const QString &text, tTreiberparam &driver);

// The reply to the request asking whether the TCP side is in use: a decimal number, anything
// else counts as 0; the low 8 bits are kept.
quint8 parseTCPActive(const QString &text);

// Decodes a reply datagram: the whole datagram is the value, as 7-bit ASCII.
QString decodeReply(const QByteArray &datagram);
} // namespace DriverParams
