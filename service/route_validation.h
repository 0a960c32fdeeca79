// The checks a route line passes before anything runs: the integer and address syntax the
// client's route lines are read with, the six-element grammar, and the mask that Linux needs
// as a prefix length. Pure functions, no I/O.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Reads a 32-bit integer the way the original service reads one: leading blanks, an optional
// sign, then decimal digits, or hexadecimal digits after "$", "x", "X", "0x" or "0X".
// Hexadecimal values run to FFFFFFFF and wrap into the signed range ("$FFFFFFFF" is -1);
// decimal values outside the signed range, trailing characters and empty texts are no integer.
std::optional<qint32> DelphiStrToInt(QStringView text);

// Syntax only: four parts split at the first three dots (the fourth is the rest), each an
// integer other than -1. There is no range check, so "300.1.1.1" passes and "1.2.3" fails.
bool CheckIPValid(const QString &ip);

// The prefix length of a contiguous network mask ("255.255.0.0" -> 16), each part 0..255 as
// DelphiStrToInt reads it; nullopt for any other mask.
std::optional<int> MaskPrefixLength(const QString &mask);

struct tRouteValidation {
    bool ok = false;
    QStringList logLines;  // the service-log lines of the checks, in order, without a stamp
    QStringList elements;  // the line split at every single blank
    int prefixLength = -1; // from the mask element, when ok
};

// The six elements "route" "add"|"delete" NET "mask" MASK GW, split at every single blank and
// compared case-sensitively. Every element is checked and every failing check logged; a line
// that passes them but whose mask is not a contiguous prefix fails as well, because Linux
// routes carry a prefix length, not a mask.
tRouteValidation ValidateRouteLine(const QString &line);

// The argument list for ip(8) of a validated line: {"route", "add"|"del", NET "/" PREFIX, "via", GW}.
// The elements go in unchanged: ip is the authority on what an address is, and its error text
// goes back to the client as the route program's output.
QStringList IpRouteArguments(const tRouteValidation &valid);
