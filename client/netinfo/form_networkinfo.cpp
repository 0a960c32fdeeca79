#include "client/netinfo/form_networkinfo.h"

#include "client/netinfo/netinfo_text.h"
#include "client/netinfo/proc_counters.h"
#include "client/netinfo/route_tables.h"
#include "client/netinfo/socket_table.h"

#include <netinet/in.h>
#include <sys/socket.h>

TForm_Networkinfo::TForm_Networkinfo(QObject *parent)
    : QObject(parent)
{
}

QList<NetinfoRow> TForm_Networkinfo::readRows(TStatType view, QString *error)
{
    switch (view) {
    case stNic: {
        QList<LinkRecord> links;
        if (!RouteTables::readLinks(links, error))
            return {};
        QList<std::optional<quint64>> speeds;
        for (const LinkRecord &link : links)
            speeds.append(ProcCounters::readLinkSpeed(link.name));
        return NetinfoViews::nicRows(links, speeds, m_locale);
    }
    case stArp: {
        QList<NeighbourRecord> neighbours;
        if (!RouteTables::readNeighbours(AF_UNSPEC, neighbours, error))
            return {};
        return NetinfoViews::arpRows(neighbours);
    }
    case stIpAddr: {
        QList<AddressRecord> addresses;
        if (!RouteTables::readAddresses(AF_UNSPEC, addresses, error))
            return {};
        return NetinfoViews::ipAddrRows(addresses);
    }
    case stRoute: {
        QList<RouteRecord> routes;
        QList<AddressRecord> addresses;
        if (!RouteTables::readRoutes(AF_UNSPEC, routes, error) ||
            !RouteTables::readAddresses(AF_INET, addresses, error))
            return {};
        return NetinfoViews::routeRows(routes, addresses, m_locale);
    }
    case stConnections: {
        QList<SocketRecord> sockets;
        for (int protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
            if (protocol == IPPROTO_UDP && !m_connectionOptions.allEndpoints)
                break;
            for (int family : {AF_INET, AF_INET6})
                if (!SocketTable::read(protocol, family, sockets, error))
                    return {};
        }
        return NetinfoViews::connectionRows(sockets, SocketTable::readOwners(), m_connectionOptions);
    }
    case stIf: {
        QList<LinkRecord> links;
        if (FIfIndex >= 0 && !RouteTables::readLinks(links, error))
            return {};
        return NetinfoViews::interfaceStatisticsRows(ProcCounters::readDev(), links, FIfIndex, m_locale);
    }
    case stIp:
        return NetinfoViews::ipStatisticsRows(ProcCounters::readSnmp(), ProcCounters::readSnmp6(), m_locale);
    case stIcmp:
        return NetinfoViews::icmpStatisticsRows(ProcCounters::readSnmp(), ProcCounters::readSnmp6(),
                                                m_locale);
    case stTcp:
        return NetinfoViews::tcpStatisticsRows(ProcCounters::readSnmp(), ProcCounters::readSnmp6(), m_locale);
    case stUdp:
        return NetinfoViews::udpStatisticsRows(ProcCounters::readSnmp(), ProcCounters::readSnmp6(), m_locale);
    }
    return {};
}

bool TForm_Networkinfo::showView(TStatType view, QString *error)
{
    if (!FDone)
        return false;
    FDone = false;
    const QString name = NetinfoViews::spec(view).name;
    emit statusChanged(QStringLiteral("Updating..."), name);
    const bool fresh = view != FStatType || !m_model.hasColumns();
    if (fresh) {
        FIfIndex = -1;
        m_model.clear();
    }
    QString why;
    const QList<NetinfoRow> rows = readRows(view, &why);
    const bool ok = why.isEmpty();
    if (ok) {
        if (fresh)
            m_model.rebuild(view, rows);
        else
            m_model.refresh(rows);
    } else if (error) {
        *error = why;
    }
    FStatType = view;
    FViewChanged = false;
    FDone = true;
    emit statusChanged(QStringLiteral("Ready"), name);
    return ok;
}

void TForm_Networkinfo::setIfIndex(int ifIndex)
{
    FIfIndex = ifIndex;
    if (FStatType == stIf && m_model.hasColumns())
        refresh();
}

void TForm_Networkinfo::setAllEndpoints(bool on)
{
    m_connectionOptions.allEndpoints = on;
    if (FStatType == stConnections && m_model.hasColumns())
        refresh();
}

QString TForm_Networkinfo::report(const QDateTime &when) const
{
    const TStatType view = m_model.view();
    return NetinfoText::reportTitle(NetinfoViews::spec(view).name, when, m_locale) +
           NetinfoViews::reportBody(view, m_model.rows());
}
