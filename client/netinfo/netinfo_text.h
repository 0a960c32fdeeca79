// The texts of the network information window's cells and report: numbers with the locale's
// thousands separator, masks, addresses, the state tables and the fixed-column report lines.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QLocale>
#include <QString>
#include <QStringList>

namespace NetinfoText {
// Decimal digits with the locale's group separator every three digits from the right, after a
// leading minus sign.
QString number(qint64 value, const QLocale &locale = QLocale());
QString unsignedNumber(quint64 value, const QLocale &locale = QLocale());
// The dotted IPv4 mask with prefixLength leading one-bits (0 gives 0.0.0.0, above 32 counts as 32).
QString maskFromPrefix(int prefixLength);
// "%2.2x-%2.2x-…" lower-case; empty for an empty address.
QString mac(const QByteArray &address);
// IPv4 dotted; IPv6 in standard form with "%" and the scope number when it has one; withScope
// false drops the scope.
QString address(const QHostAddress &address, bool withScope = true);

// The kernel's TCP_* state as the window's TCP state text ("LISTENING", "ESTABLISHED", …).
QString tcpState(unsigned kernelState);
// The kernel's NUD_* state as the window's neighbour state text ("Reachable", "Permanent", …).
QString neighbourState(unsigned kernelState);

// One report field: padded with blanks to width (right-aligned unless left), a longer value whole.
QString field(const QString &value, int width, bool left);
// The three lines before a report block: empty, "*** name (date time) ***", empty.
QString reportTitle(const QString &viewName, const QDateTime &when, const QLocale &locale = QLocale());
} // namespace NetinfoText
