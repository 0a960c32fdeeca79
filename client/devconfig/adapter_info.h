// The PC's network adapters with their first IPv4 address, from the kernel's address table.
#pragma once

#include <QList>
#include <QString>

struct tNetworkInterface {
    QString Adaptername; // interface name, and its driver where the kernel names one
    QString AddrIP;
    QString SubnetMask;
    QString Gateway;
    QString Broadcast; // (address AND mask) OR (NOT mask)
};
using tNetworkInterfaceList = QList<tNetworkInterface>;

// Every interface that has an IPv4 address, in the kernel's order; false when the table
// cannot be read.
bool GetNetworkInterfaces(tNetworkInterfaceList &list);
QString StripNulChars(const QString &text);
// (address AND mask) OR (NOT mask) in dotted decimal; empty for an invalid address.
QString DirectedBroadcast(const QString &address, const QString &mask);
