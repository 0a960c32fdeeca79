// Small text helpers shared by every part of the client and the service.
#pragma once

#include <QString>
#include <QStringList>

// The tunnel port list, indexed by the `port` setting: "1194", "80", "443".
const QStringList &PortTable();

// Dotted quad: four decimal fields 0..255, nothing after the fourth.
bool IsValidIPv4(const QString &text);

// Percent-encoding of a complete URL and its reverse; empty in, empty out.
// The encoder takes plain text: it keeps letters, digits, "-._~" and the characters that give a
// URL its structure (":/?#[]@!$&'()*,;="), and writes every other byte of the UTF-8 form as
// %XX, "%" and "+" included. The decoder turns %XX back into bytes (read as UTF-8, or as
// Latin-1 when they are not valid UTF-8) and "+" into a blank, as form bodies write it; a "%"
// without two hexadecimal digits stays. URLDecodeText(URLEncodeText(t)) == t for every t.
QString URLEncodeText(const QString &text);
QString URLDecodeText(const QString &text);
// Encodes one query value or path segment: only letters, digits and "-._~" stay, so a value
// holding "&", "=" or "#" cannot change the address it is put into.
QString URLEncodeComponent(const QString &text);

// Character classes of RandomString, combinable as bits.
enum RandomClass : unsigned { rcUpper = 1, rcLower = 2, rcDigits = 4, rcSpecial = 8 };
// A text of `length` characters drawn from a cryptographically secure source; empty for a
// length below 1 or when no class is chosen.
QString RandomString(int length, unsigned classes);

// Keeps '0'..'9', '+', '-', '.'.
QString DigitsOnly(const QString &text);

// The scrambling of stored passwords and certificates with a 17-character key: each 16-bit
// code XOR the key character, in decimal with at least three digits. Decoding gives an empty
// text for anything but whole groups of three decimal digits (and for an empty key), never a
// partly decoded one. A character whose code XOR the key is 1000 or more encodes to a longer
// group and cannot be decoded back.
QString EncodePassword(const QString &text, const QString &key);
QString DecodePassword(const QString &text, const QString &key);

// Waits `milliseconds` while the event loop keeps running (timers, sockets), without burning a core.
// Without a QCoreApplication it just sleeps. It returns early when the application quits.
void Delay(quint16 milliseconds);
