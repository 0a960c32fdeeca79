// The kernel's links, addresses, neighbours and routes of both families, read over rtnetlink into
// plain records (no tool spawned).
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

struct LinkRecord {
    int index = 0;
    QString name;
    QByteArray mac;     // empty when the link has no hardware address
    unsigned type = 0;  // ARPHRD_*
    unsigned flags = 0; // IFF_*
    int mtu = 0;
};

struct AddressRecord {
    QHostAddress address; // IPv6 link-local addresses carry the interface as scope id
    int prefixLength = 0;
    int ifIndex = 0;
    unsigned scope = 0; // RT_SCOPE_*
};

struct NeighbourRecord {
    QHostAddress address; // without scope
    QByteArray mac;       // empty while the entry has no link-layer address
    int ifIndex = 0;
    unsigned state = 0; // NUD_*
    unsigned flags = 0; // NTF_*
};

struct RouteRecord {
    QHostAddress destination; // the unspecified address of the family for a default route
    int prefixLength = 0;
    QHostAddress gateway; // null for an on-link route
    int ifIndex = 0;
    quint32 metric = 0;
    unsigned table = 0;    // RT_TABLE_*
    unsigned type = 0;     // RTN_*
    unsigned protocol = 0; // RTPROT_*
};

namespace RouteTables {
// Each gives false with the system's text in error when the kernel refuses the dump.
bool readLinks(QList<LinkRecord> &links, QString *error = nullptr);
// family: AF_INET, AF_INET6 or AF_UNSPEC for both.
bool readAddresses(int family, QList<AddressRecord> &addresses, QString *error = nullptr);
bool readNeighbours(int family, QList<NeighbourRecord> &neighbours, QString *error = nullptr);
// Every table; a multipath route gives one record per next hop.
bool readRoutes(int family, QList<RouteRecord> &routes, QString *error = nullptr);
} // namespace RouteTables
