// The protocol and interface counters the kernel publishes in /proc/net (snmp, snmp6, dev) and the
// link speed from sysfs: pure parsers over the file texts plus the readers of the real files.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

// Counters by the kernel's own names, prefixed with their group: "Ip.InReceives", "Tcp.ActiveOpens",
// "IcmpMsg.InType8" from snmp; "Ip6InReceives", "Icmp6InType128" as snmp6 writes them.
using CounterMap = QHash<QString, qint64>;

struct DeviceCounters {
    QString name;
    quint64 rxBytes = 0, rxPackets = 0, rxErrors = 0, rxDrops = 0, rxMulticast = 0;
    quint64 txBytes = 0, txPackets = 0, txErrors = 0, txDrops = 0;
};

namespace ProcCounters {
CounterMap parseSnmp(const QByteArray &text);
CounterMap parseSnmp6(const QByteArray &text);
QList<DeviceCounters> parseDev(const QByteArray &text);

// The files of the calling process's network namespace; an unreadable file gives an empty result.
CounterMap readSnmp();
CounterMap readSnmp6();
QList<DeviceCounters> readDev();
// Bits per second from /sys/class/net/<name>/speed; nothing when the driver does not know it.
std::optional<quint64> readLinkSpeed(const QString &interfaceName);
} // namespace ProcCounters
