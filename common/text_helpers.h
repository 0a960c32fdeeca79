// Small text helpers shared by every part of the client and the service.
#pragma once

#include <QString>
#include <QStringList>

// The tunnel port list, indexed by the `port` setting: "1194", "80", "443".
const QStringList &PortTable();

// Dotted quad: four decimal fields 0..255, nothing after the fourth.
bool IsValidIPv4(const QString &text);

// Percent-encoding of a complete URL and its reverse; empty in, empty out.
QString URLEncodeText(const QString &text);
QString URLDecodeText(const QString &text);

// Character classes of RandomString, combinable as bits.
enum RandomClass : unsigned { rcUpper = 1, rcLower = 2, rcDigits = 4, rcSpecial = 8 };
// A text of `length` characters drawn from a cryptographically secure source.
QString RandomString(int length, unsigned classes);

// Keeps '0'..'9', '+', '-', '.'.
QString DigitsOnly(const QString &text);

// The scrambling of stored passwords and certificates with a 17-character key.
QString EncodePassword(const QString &text, const QString &key);
QString DecodePassword(const QString &text, const QString &key);

// Waits `milliseconds` while the event loop keeps running (timers, sockets), without burning a core.
void Delay(quint16 milliseconds);
