// The ten views of the network information window: their columns, report layout, and the rows
// each one makes from the kernel's records (pure functions, no kernel access).
#pragma once

#include "client/netinfo/proc_counters.h"
#include "client/netinfo/route_tables.h"
#include "client/netinfo/socket_table.h"

#include <QByteArray>
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <functional>

enum TStatType { stNic, stArp, stIpAddr, stRoute, stConnections, stIf, stIp, stIcmp, stTcp, stUdp };
constexpr int StatTypeCount = 10;

struct NetinfoColumn {
    QString caption;
    int width = 0; // in the list, pixels
    bool rightAligned = false;
    int reportWidth = 0; // in the report, characters
};

struct NetinfoViewSpec {
    QString name;          // "Route Table": the status bar's second panel and the report title
    QString actionCaption; // "R&oute Table"
    QList<NetinfoColumn> columns;
    QList<int> updatedColumns;    // the cells an in-place refresh rewrites
    int reportRuleLength() const; // the number of "=" under the report header
};

// One row of a view: its identity for refreshes and its cells in column order.
struct NetinfoRow {
    QByteArray key;
    QStringList cells;
};

struct ConnectionOptions {
    bool allEndpoints = true;
    // "By Name": ports as service names, local and unspecified hosts as hostName, remote hosts as
    // remoteName gives them (empty: the numeric host stays).
    bool byName = false;
    QString hostName;
    std::function<QString(const QHostAddress &)> remoteName;
};

namespace NetinfoViews {
const NetinfoViewSpec &spec(TStatType view);
// The view after view in the "Statistics" cycle (after the UDP statistics comes the NIC table).
TStatType next(TStatType view);

// The report header, its "=" rule and one line per row, each ending in CR LF.
QString reportBody(TStatType view, const QList<NetinfoRow> &rows);

QList<NetinfoRow> nicRows(const QList<LinkRecord> &links, const QList<std::optional<quint64>> &speeds,
                          const QLocale &locale = QLocale());
QList<NetinfoRow> arpRows(const QList<NeighbourRecord> &neighbours);
QList<NetinfoRow> ipAddrRows(const QList<AddressRecord> &addresses);
// ipv4Addresses: the table the IPv4 routes take their interface address from.
QList<NetinfoRow> routeRows(const QList<RouteRecord> &routes, const QList<AddressRecord> &ipv4Addresses,
                            const QLocale &locale = QLocale());
// owners: socket inode -> process; TCP before UDP, IPv4 before IPv6 as the sockets come.
QList<NetinfoRow> connectionRows(const QList<SocketRecord> &sockets,
                                 const QHash<quint32, ProcessRecord> &owners,
                                 const ConnectionOptions &options);
// ifIndex -1 sums every interface; links map the index to the counters' interface name.
QList<NetinfoRow> interfaceStatisticsRows(const QList<DeviceCounters> &devices,
                                          const QList<LinkRecord> &links, int ifIndex,
                                          const QLocale &locale = QLocale());
QList<NetinfoRow> ipStatisticsRows(const CounterMap &snmp, const CounterMap &snmp6,
                                   const QLocale &locale = QLocale());
QList<NetinfoRow> icmpStatisticsRows(const CounterMap &snmp, const CounterMap &snmp6,
                                     const QLocale &locale = QLocale());
QList<NetinfoRow> tcpStatisticsRows(const CounterMap &snmp, const CounterMap &snmp6,
                                    const QLocale &locale = QLocale());
QList<NetinfoRow> udpStatisticsRows(const CounterMap &snmp, const CounterMap &snmp6,
                                    const QLocale &locale = QLocale());

// The connection texts: "a.b.c.d:port", "[v6]:port"; the process as "name:pid" ("?" for no name).
QString endpointText(const QHostAddress &address, quint16 port);
// The connection's address text under the options; local is the socket's own end.
QString endpointText(const QHostAddress &address, quint16 port, bool local, bool udp,
                     const ConnectionOptions &options);
// host:port with the host replaced (everything before the final ":").
QString withHost(const QString &endpoint, const QString &host);
QString processText(const ProcessRecord &process);
} // namespace NetinfoViews
