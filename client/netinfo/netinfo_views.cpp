/*
 * Turns records already read from the kernel into rows of display text, and lays such rows out as
 * a plain text report. The column specs are built once and shared through spec(), which the report
 * also uses. Each row builder makes a key with keyOf from the fields that identify an entry and
 * fills the cells in that view's column order, so a spec and its builder must change together. The
 * statistics builders pair captions with counter names by array position. The service name cache
 * behind the connection texts is the one state that changes between calls.
 */
#include "client/netinfo/netinfo_views.h"

#include "client/netinfo/netinfo_text.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <numeric>

namespace {
// A report width below zero means the field is left-aligned in the report.
NetinfoColumn col(const char *caption, int width, bool right, int reportWidth)
{
    return NetinfoColumn{QString::fromLatin1(caption), width, right, reportWidth};
}

// Entries are stored by enumerator, so their order here does not matter, but each TStatType value
// needs its own assignment: a skipped one would stay a spec without name or columns. The last list
// in an entry holds zero-based column numbers.
std::array<NetinfoViewSpec, StatTypeCount> makeSpecs()
{
    std::array<NetinfoViewSpec, StatTypeCount> s;
    // The empty last list means that an in-place refresh rewrites no cell of a NIC row.
    s[stNic] = {QStringLiteral("NIC Table"),
                QStringLiteral("&NIC Table"),
                {col("Name", 380, false, -80), col("MAC Address", 120, false, -17),
                 col("Speed", 130, true, 25), col("Number", 100, true, 9)},
                {}};
    // Column 3 is the state, which can change while the address and interface in the row's key
    // stay the same.
    s[stArp] = {QStringLiteral("ARP Table"),
                QStringLiteral("&ARP Table"),
                {col("Protocol", 70, false, -8), col("IP Address", 170, false, -40),
                 col("MAC Address", 120, false, -17), col("State", 100, false, -11),
                 col("Interface", 100, true, 9)},
                {3}};
    s[stIpAddr] = {QStringLiteral("IP Address Table"),
                   QStringLiteral("IP A&ddress Table"),
                   {col("Protocol", 70, false, -8), col("IP Address", 170, false, -50),
                    col("Netmask", 170, false, -15), col("Interface", 100, true, 9)},
                   {2}};
    // Columns 3 and 5 are the gateway and the metric. Inserting a column before them means
    // renumbering this list as well as the cells in routeRows.
    s[stRoute] = {QStringLiteral("Route Table"),
                  QStringLiteral("R&oute Table"),
                  {col("Protocol", 70, false, -8), col("Network Destination", 170, false, -44),
                   col("Netmask", 170, false, -15), col("Gateway", 170, false, -15),
                   col("Interface", 170, false, -15), col("Metric", 60, true, 9)},
                  {3, 5}};
    // Columns 3 and 4 are the state and the process, the two cells that can change during the life
    // of one TCP connection whose key stays fixed.
    s[stConnections] = {QStringLiteral("Connections Table"),
                        QStringLiteral("Conn&ections Table"),
                        {col("Protocol", 70, false, -8), col("Local Address", 200, false, -58),
                         col("Remote Address", 200, false, -80), col("State", 100, false, -12),
                         col("Process", 300, false, -80)},
                        {3, 4}};
    // The captions in column 0 are fixed and serve as row keys, so a refresh has just the two
    // figures to rewrite.
    s[stIf] = {QStringLiteral("Interface Statistics"),
               QStringLiteral("Inter&face Statistics"),
               {col("Interface Description", 210, false, -21), col("Received", 130, true, 25),
                col("Sent", 130, true, 25)},
               {1, 2}};
    s[stIp] = {
        QStringLiteral("IP Statistics"),
        QStringLiteral("&IP Statistics"),
        {col("Protocol", 70, false, -8), col("IP Description", 210, false, -33), col("Value", 130, true, 25)},
        {2}};
    s[stIcmp] = {QStringLiteral("ICMP Statistics"),
                 QStringLiteral("I&CMP Statistics"),
                 {col("Protocol", 70, false, -8), col("ICMP Description", 210, false, -23),
                  col("Received", 130, true, 25), col("Sent", 130, true, 25)},
                 {2, 3}};
    s[stTcp] = {QStringLiteral("TCP Statistics"),
                QStringLiteral("TC&P Statistics"),
                {col("Protocol", 70, false, -8), col("TCP Description", 210, false, -26),
                 col("Value", 130, true, 25)},
                {2}};
    s[stUdp] = {QStringLiteral("UDP Statistics"),
                QStringLiteral("&UDP Statistics"),
                {col("Protocol", 70, false, -8), col("UDP Description", 210, false, -18),
                 col("Value", 130, true, 25)},
                {2}};
    return s;
}

// The separator is added after each part, the last one included, so that neighbouring parts cannot
// run together: "1","23" and "12","3" give different keys. An empty part still leaves its
// separator, which keeps the later parts in their places.
QByteArray keyOf(std::initializer_list<QByteArray> parts)
{
    QByteArray key;
    for (const QByteArray &part : parts) {
        key += part;
        key += '\x1f';
    }
    return key;
}

QByteArray bytes(int value)
{
    return QByteArray::number(value);
}

// Gives an address in a form meant for keys, not for display: IPv4 as the decimal text of its
// 32-bit value, IPv6 as its 16 raw bytes. The IPv6 scope is not part of those bytes, so callers
// add the interface index to tell equal link-local addresses apart.
QByteArray rawAddress(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return QByteArray::number(address.toIPv4Address());
    const Q_IPV6ADDR raw = address.toIPv6Address();
    return QByteArray(reinterpret_cast<const char *>(raw.c), 16);
}

bool isIPv4(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv4Protocol;
}

// A counter the kernel keeps, or an empty cell where it keeps none.
QString counter(const CounterMap &map, const QString &name, const QLocale &locale)
{
    // A single lookup tells an absent counter from one that is present and zero: the first gives
    // an empty cell, the second shows its number.
    const auto found = map.constFind(name);
    return found == map.cend() ? QString() : NetinfoText::number(*found, locale);
}

// ICMP types are listed only once they have been seen: a missing type is a count of zero.
QString icmpCount(const CounterMap &map, const QString &name, const QLocale &locale)
{
    return NetinfoText::number(map.value(name, 0), locale);
}

// The key leaves the values out, so a row keeps its identity while its figures move. Descriptions
// must therefore be unique within one protocol. The values follow the two text cells, one for a
// single figure or two for received and sent.
NetinfoRow statRow(const QString &protocol, const QString &description, QStringList values)
{
    NetinfoRow row;
    row.key = keyOf({protocol.toUtf8(), description.toUtf8()});
    row.cells = QStringList{protocol, description} + values;
    return row;
}

// The order is shared with the v4 and v6 name arrays in ipStatisticsRows, which are read with the
// same index up to 17. Adding or moving a caption means changing both arrays and the loop bounds
// too.
const char *const ipTexts[] = {"Packets Received",
                               "Received Header Errors",
                               "Received Address Errors",
                               "Datagrams Forwarded",
                               "Unknown Protocols Received",
                               "Received Packets Discarded",
                               "Received Packets Delivered",
                               "Output Requests",
                               "Routing Discards",
                               "Discarded Output Packets",
                               "Output Packet No Route",
                               "Reassembly Required",
                               "Reassembly Successful",
                               "Reassembly Failures",
                               "Datagrams Successfully Fragmented",
                               "Datagrams Failing Fragmentation",
                               "Fragments Created"};
} // namespace

// Adds the column widths without their alignment sign, plus one for each space that reportBody
// puts between fields. The UDP view has widths -8, -18 and 25, so the result is 8 + 18 + 25 + 2 =
// 53.
int NetinfoViewSpec::reportRuleLength() const
{
    int length = 0;
    for (const NetinfoColumn &column : columns)
        length += std::abs(column.reportWidth);
    return length + int(columns.size()) - 1;
}

const NetinfoViewSpec &NetinfoViews::spec(TStatType view)
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // returned reference.
    static const std::array<NetinfoViewSpec, StatTypeCount> specs = makeSpecs();
    // An out-of-range view is clamped to the nearest end instead of reading past the array: -1
    // gives the NIC table and 12 gives the UDP statistics.
    return specs[qBound(0, int(view), StatTypeCount - 1)];
}

// Relies on the enumerators running from 0 to StatTypeCount - 1 without gaps: for the last view,
// (9 + 1) % 10 is 0.
TStatType NetinfoViews::next(TStatType view)
{
    return TStatType((int(view) + 1) % StatTypeCount);
}

QString NetinfoViews::reportBody(TStatType view, const QList<NetinfoRow> &rows)
{
    const NetinfoViewSpec &s = spec(view);
    // Header and rows go through the same lambda, so captions line up with the cells below them.
    // The sign of a width picks the alignment and its magnitude the field size: -17 asks for a
    // left-aligned field of 17 characters.
    auto line = [&](const QStringList &cells) {
        QStringList fields;
        for (int i = 0; i < s.columns.size(); ++i) {
            const int width = s.columns[i].reportWidth;
            // value(i) yields an empty string for a missing cell, so a row with fewer cells than
            // columns still produces all its fields. Cells beyond the last column are not printed.
            fields += NetinfoText::field(cells.value(i), std::abs(width), width < 0);
        }
        return fields.join(QLatin1Char(' ')) + QStringLiteral("\r\n");
    };
    QStringList captions;
    for (const NetinfoColumn &column : s.columns)
        captions += column.caption;
    QString body = line(captions) + QString(s.reportRuleLength(), QLatin1Char('=')) + QStringLiteral("\r\n");
    for (const NetinfoRow &row : rows)
        body += line(row.cells);
    return body;
}

QList<NetinfoRow> NetinfoViews::nicRows(const QList<LinkRecord> &links,
                                        const QList<std::optional<quint64>> &speeds, const QLocale &locale)
{
    // Sorts positions rather than the links themselves, because speeds is matched to links by
    // position. With interface indexes 3 and 1, order becomes 1, 0 and the first row takes
    // links[1] together with speeds[1].
    QList<int> order(links.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return links[a].index < links[b].index; });
    QList<NetinfoRow> rows;
    for (int i : order) {
        const LinkRecord &link = links[i];
        // If speeds is shorter than links, value(i) returns an empty optional, which leaves the
        // speed cell blank just as an unknown speed does.
        const std::optional<quint64> speed = speeds.value(i);
        rows.append(
            {keyOf({bytes(link.index)}),
             {link.name, NetinfoText::mac(link.mac),
              speed ? NetinfoText::unsignedNumber(*speed, locale) : QString(), QString::number(link.index)}});
    }
    return rows;
}

QList<NetinfoRow> NetinfoViews::arpRows(const QList<NeighbourRecord> &neighbours)
{
    QList<NetinfoRow> rows;
    for (const NeighbourRecord &n : neighbours) {
        // The same address can be a neighbour on two interfaces, so the interface index belongs to
        // the key. The state stays out of it, which lets a neighbour change state without becoming
        // another row.
        rows.append({keyOf({rawAddress(n.address), bytes(n.ifIndex)}),
                     {isIPv4(n.address) ? QStringLiteral("IPv4") : QStringLiteral("IPv6"),
                      NetinfoText::address(n.address, false), NetinfoText::mac(n.mac),
                      NetinfoText::neighbourState(n.state), QString::number(n.ifIndex)}});
    }
    return rows;
}

QList<NetinfoRow> NetinfoViews::ipAddrRows(const QList<AddressRecord> &addresses)
{
    QList<NetinfoRow> rows;
    for (const AddressRecord &a : addresses) {
        const bool v4 = isIPv4(a.address);
        // The prefix length is not in the key, so an address whose mask changes keeps its row and
        // gets a new netmask cell. IPv6 rows leave that cell empty, as no dotted mask exists for
        // them.
        rows.append(
            {keyOf({rawAddress(a.address), bytes(a.ifIndex)}),
             {v4 ? QStringLiteral("IPv4") : QStringLiteral("IPv6"), NetinfoText::address(a.address),
              v4 ? NetinfoText::maskFromPrefix(a.prefixLength) : QString(), QString::number(a.ifIndex)}});
    }
    return rows;
}

// Rows follow the order of routes. IPv4 and IPv6 routes fill the same six columns differently:
// IPv4 shows a netmask and an interface address, while IPv6 carries the prefix length in the
// destination cell and shows the interface index.
QList<NetinfoRow> NetinfoViews::routeRows(const QList<RouteRecord> &routes,
                                          const QList<AddressRecord> &ipv4Addresses, const QLocale &locale)
{
    QList<NetinfoRow> rows;
    for (const RouteRecord &r : routes) {
        const bool v4 = isIPv4(r.destination);
        NetinfoRow row;
        // Linux tells routes to one prefix apart by table, metric and next hop as well: several can
        // lead out of one interface (a multipath route, a backup with a higher metric).
        row.key =
            keyOf({bytes(r.ifIndex), rawAddress(r.destination), bytes(r.prefixLength), bytes(int(r.table)),
                   QByteArray::number(r.metric), r.gateway.isNull() ? QByteArray() : rawAddress(r.gateway)});
        // A route without a next hop may carry either no gateway at all or the all-zero address of
        // its family. Both forms mean that the destination is reached directly on the link.
        const QString gateway = r.gateway.isNull() ||
                                        r.gateway.isEqual(QHostAddress(QHostAddress::AnyIPv4)) ||
                                        r.gateway.isEqual(QHostAddress(QHostAddress::AnyIPv6))
                                    ? QStringLiteral("On-link")
                                    : NetinfoText::address(r.gateway);
        QString interfaceText;
        if (v4) {
            // The first IPv4 address listed for the route's interface wins, so the order of
            // ipv4Addresses decides which one a multi-address interface shows. The all-zero text
            // remains when the interface has none.
            interfaceText = QStringLiteral("0.0.0.0");
            for (const AddressRecord &a : ipv4Addresses)
                if (a.ifIndex == r.ifIndex && isIPv4(a.address)) {
                    interfaceText = NetinfoText::address(a.address);
                    break;
                }
        } else {
            interfaceText = QString::number(r.ifIndex);
        }
        // Linux keeps no metric per interface: the route's own metric is the whole figure.
        row.cells = {
            v4 ? QStringLiteral("IPv4") : QStringLiteral("IPv6"),
            v4 ? NetinfoText::address(r.destination)
               : QStringLiteral("%1/%2").arg(NetinfoText::address(r.destination)).arg(r.prefixLength),
            v4 ? NetinfoText::maskFromPrefix(r.prefixLength) : QString(),
            gateway,
            interfaceText,
            NetinfoText::unsignedNumber(r.metric, locale)};
        rows.append(row);
    }
    return rows;
}

// The brackets keep the colons inside an IPv6 address apart from the one before the port. withHost
// counts on the last colon being the port separator.
QString NetinfoViews::endpointText(const QHostAddress &address, quint16 port)
{
    const QString host = NetinfoText::address(address);
    if (isIPv4(address))
        return QStringLiteral("%1:%2").arg(host).arg(port);
    return QStringLiteral("[%1]:%2").arg(host).arg(port);
}

// Without byName this is the plain numeric form. With it, the port becomes a service name, and the
// host is taken from hostName, from remoteName, or from the numeric address when those give
// nothing.
QString NetinfoViews::endpointText(const QHostAddress &address, quint16 port, bool local, bool udp,
                                   const ConnectionOptions &options)
{
    if (!options.byName)
        return endpointText(address, port);
    // Service names come from the services database once per port and protocol.
    static QHash<quint32, QString> services;
    // Bit 16 marks UDP, above the 16 bits of the port, because one port number can have different
    // names per protocol: port 53 is stored as 0x35 for TCP and 0x10035 for UDP.
    const quint32 serviceKey = quint32(port) | (udp ? 0x10000u : 0u);
    auto service = services.constFind(serviceKey);
    if (service == services.cend()) {
        // getservbyport expects the port in network byte order. A port without an entry is cached
        // as its number, so failed lookups are not repeated either, and later changes to the
        // services database do not show until a restart.
        const servent *entry = ::getservbyport(htons(port), udp ? "udp" : "tcp");
        service =
            services.insert(serviceKey, entry ? QString::fromLatin1(entry->s_name) : QString::number(port));
    }
    const bool unspecified = address.isEqual(QHostAddress(QHostAddress::AnyIPv4)) ||
                             address.isEqual(QHostAddress(QHostAddress::AnyIPv6));
    QString host;
    // An unspecified remote address stands for no particular peer, so it is never passed to
    // remoteName and shows hostName like a local end. The test on remoteName matters because
    // calling an empty std::function throws.
    if (local || unspecified)
        host = options.hostName;
    else if (options.remoteName)
        host = options.remoteName(address);
    // With an empty host, withHost keeps the text up to and including the last colon, and the
    // service name takes the place of the port. "[v6]:443" becomes "[v6]:" and then "[v6]:https"
    // if the database names that port so.
    if (host.isEmpty())
        return withHost(endpointText(address, port), QString()) + *service;
    return host + QLatin1Char(':') + *service;
}

// An empty host is a special case: it drops the port and keeps the old host with its colon, ready
// for a new port text. Otherwise the colon and port survive behind the new host. The endpoint must
// contain a colon.
QString NetinfoViews::withHost(const QString &endpoint, const QString &host)
{
    const qsizetype colon = endpoint.lastIndexOf(QLatin1Char(':'));
    if (host.isEmpty())
        return endpoint.left(colon + 1);
    return host + endpoint.mid(colon);
}

QString NetinfoViews::processText(const ProcessRecord &process)
{
    return QStringLiteral("%1:%2")
        .arg(process.name.isEmpty() ? QStringLiteral("?") : process.name)
        .arg(process.pid);
}

// One pass over the sockets that keeps their order. Without allEndpoints, just TCP sockets that
// are neither listening nor closed remain, so UDP sockets are dropped whatever their state.
QList<NetinfoRow> NetinfoViews::connectionRows(const QList<SocketRecord> &sockets,
                                               const QHash<quint32, ProcessRecord> &owners,
                                               const ConnectionOptions &options)
{
    QList<NetinfoRow> rows;
    rows.reserve(sockets.size());
    for (const SocketRecord &s : sockets) {
        const bool tcp = s.protocol == IPPROTO_TCP;
        const bool v4 = s.family == AF_INET;
        if (!options.allEndpoints && (!tcp || s.state == TCP_LISTEN || s.state == TCP_CLOSE))
            continue;
        // Inode 0 means that the socket has no inode to look up. Such a socket, like one whose
        // inode is not in owners, gets a default record, and processText shows "?" for its missing
        // name.
        const ProcessRecord owner = s.inode ? owners.value(s.inode) : ProcessRecord{};
        // The key uses the raw address bytes, so it does not depend on how addresses are formatted
        // or on the by-name options. IPv4 takes the first 4 bytes of the field, IPv6 all 16.
        const QByteArray local(reinterpret_cast<const char *>(s.localRaw), v4 ? 4 : 16);
        const QByteArray remote(reinterpret_cast<const char *>(s.remoteRaw), v4 ? 4 : 16);
        NetinfoRow row;
        if (tcp) {
            // A connection is its address pair: the kernel's own socket changes under it (a closing
            // socket loses its owner and becomes a time-wait socket with a new cookie), and so can the
            // process. Endpoints without a peer (listening, closed) share a port often enough
            // (SO_REUSEPORT): the socket's inode tells them apart.
            const bool unconnected = s.state == TCP_LISTEN || s.state == TCP_CLOSE;
            row.key = keyOf({v4 ? "T4" : "T6", local, bytes(s.localPort), remote, bytes(s.remotePort),
                             unconnected ? QByteArray::number(s.inode) : QByteArray()});
            row.cells = {v4 ? QStringLiteral("TCPv4") : QStringLiteral("TCPv6"),
                         endpointText(s.localAddress, s.localPort, true, false, options),
                         endpointText(s.remoteAddress, s.remotePort, false, false, options),
                         NetinfoText::tcpState(s.state), processText(owner)};
        } else {
            // Several UDP sockets can be bound to the same address and port, so the inode is
            // always part of the key here. The remote end counts towards the key although its cell
            // shows "*:*".
            row.key = keyOf({v4 ? "U4" : "U6", local, bytes(s.localPort), remote, bytes(s.remotePort),
                             QByteArray::number(s.inode)});
            row.cells = {v4 ? QStringLiteral("UDPv4") : QStringLiteral("UDPv6"),
                         endpointText(s.localAddress, s.localPort, true, true, options),
                         QStringLiteral("*:*"), QString(), processText(owner)};
        }
        rows.append(row);
    }
    return rows;
}

// Sums the counters of the chosen devices into one set of six rows. The counters know interfaces
// by name and the caller by index, so links translates between them.
QList<NetinfoRow> NetinfoViews::interfaceStatisticsRows(const QList<DeviceCounters> &devices,
                                                        const QList<LinkRecord> &links, int ifIndex,
                                                        const QLocale &locale)
{
    // If no link has the wanted index, this stays empty, no named device matches, and the sums
    // come out as zero rather than falling back to all interfaces.
    QString only;
    if (ifIndex >= 0)
        for (const LinkRecord &link : links)
            if (link.index == ifIndex)
                only = link.name;
    quint64 rx[5] = {}, tx[3] = {};
    for (const DeviceCounters &d : devices) {
        if (ifIndex >= 0 && d.name != only)
            continue;
        rx[0] += d.rxBytes;
        // Unicast is what remains after taking multicast from the total. The minimum guards the
        // unsigned subtraction: with 5 packets and 7 multicast the result is 0 instead of a number
        // near 2^64.
        rx[1] += d.rxPackets - std::min(d.rxMulticast, d.rxPackets);
        rx[2] += d.rxMulticast;
        rx[3] += d.rxDrops;
        rx[4] += d.rxErrors;
        tx[0] += d.txBytes;
        tx[1] += d.txDrops;
        tx[2] += d.txErrors;
    }
    auto n = [&](quint64 v) { return NetinfoText::unsignedNumber(v, locale); };
    // Linux counts neither unknown protocols nor sent packets by unicast and non-unicast: those
    // cells stay empty.
    const QStringList captions = {
        QStringLiteral("Bytes"),    QStringLiteral("Unicast Packets"), QStringLiteral("Non-unicast Packets"),
        QStringLiteral("Discards"), QStringLiteral("Errors"),          QStringLiteral("Unknown Protocols")};
    // The entries match captions by position. rx and tx are numbered differently because tx has no
    // packet split: discards are rx[3] and tx[1], errors rx[4] and tx[2].
    const QList<QStringList> values = {{n(rx[0]), n(tx[0])}, {n(rx[1]), QString()}, {n(rx[2]), QString()},
                                       {n(rx[3]), n(tx[1])}, {n(rx[4]), n(tx[2])},  {QString(), QString()}};
    QList<NetinfoRow> rows;
    for (int i = 0; i < captions.size(); ++i)
        rows.append({keyOf({captions[i].toUtf8()}), QStringList{captions[i]} + values[i]});
    return rows;
}

QList<NetinfoRow> NetinfoViews::ipStatisticsRows(const CounterMap &snmp, const CounterMap &snmp6,
                                                 const QLocale &locale)
{
    // Linux keeps no IPv4 routing-discard counter; IPv6 counts them as Ip6InNoRoutes.
    static const char *const v4[] = {"Ip.InReceives",    "Ip.InHdrErrors",     "Ip.InAddrErrors",
                                     "Ip.ForwDatagrams", "Ip.InUnknownProtos", "Ip.InDiscards",
                                     "Ip.InDelivers",    "Ip.OutRequests",     nullptr,
                                     "Ip.OutDiscards",   "Ip.OutNoRoutes",     "Ip.ReasmReqds",
                                     "Ip.ReasmOKs",      "Ip.ReasmFails",      "Ip.FragOKs",
                                     "Ip.FragFails",     "Ip.FragCreates"};
    // IPv6 names have no dot between group and counter, unlike the "Ip." names above. A misspelt
    // name raises no error, it just leaves the cell empty.
    static const char *const v6[] = {
        "Ip6InReceives",  "Ip6InHdrErrors", "Ip6InAddrErrors", "Ip6OutForwDatagrams", "Ip6InUnknownProtos",
        "Ip6InDiscards",  "Ip6InDelivers",  "Ip6OutRequests",  "Ip6InNoRoutes",       "Ip6OutDiscards",
        "Ip6OutNoRoutes", "Ip6ReasmReqds",  "Ip6ReasmOKs",     "Ip6ReasmFails",       "Ip6FragOKs",
        "Ip6FragFails",   "Ip6FragCreates"};
    QList<NetinfoRow> rows;
    // A null name keeps its row with an empty value, so both protocols list the same 17
    // descriptions. The IPv6 half is added only when snmp6 holds counters.
    for (int i = 0; i < 17; ++i)
        rows.append(statRow(QStringLiteral("IPv4"), QString::fromLatin1(ipTexts[i]),
                            {v4[i] ? counter(snmp, QString::fromLatin1(v4[i]), locale) : QString()}));
    if (!snmp6.isEmpty())
        for (int i = 0; i < 17; ++i)
            rows.append(statRow(QStringLiteral("IPv6"), QString::fromLatin1(ipTexts[i]),
                                {counter(snmp6, QString::fromLatin1(v6[i]), locale)}));
    return rows;
}

QList<NetinfoRow> NetinfoViews::icmpStatisticsRows(const CounterMap &snmp, const CounterMap &snmp6,
                                                   const QLocale &locale)
{
    static const char *const v4Texts[] = {"Destination Unreachable",
                                          "Time Exceeded",
                                          "Parameter Problems",
                                          "Source Quenchs",
                                          "Redirects",
                                          "Echos",
                                          "Echo Replies",
                                          "Timestamps",
                                          "Timestamp Replies",
                                          "Address Masks",
                                          "Address Mask Replies",
                                          "Router Solicitations",
                                          "Router Advertisements"};
    // ICMP type numbers in the order of v4Texts, which is not numeric: "Echos" is type 8 and "Echo
    // Replies" type 0. The sixth caption therefore reads IcmpMsg.InType8 and IcmpMsg.OutType8.
    static const int v4Types[] = {3, 11, 12, 4, 5, 8, 0, 13, 14, 17, 18, 10, 9};
    static const char *const v6Texts[] = {"Destination Unreachable",
                                          "Packet Too Big",
                                          "Time Exceeded",
                                          "Parameter Problems",
                                          "Echos",
                                          "Echo Replies",
                                          "MLD Queries",
                                          "MLD Reports",
                                          "MLD Dones",
                                          "Router Solicitations",
                                          "Router Advertisements",
                                          "Neighbor Solicitations",
                                          "Neighbor Advertisements",
                                          "Redirects",
                                          "Router Renumberings"};
    // Matches v6Texts by position in the same way. ICMPv6 numbers its messages differently from
    // ICMPv4, so the two lists cannot share one table: "Time Exceeded" is 3 here and 11 there.
    static const int v6Types[] = {1, 2, 3, 4, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138};
    const QString p4 = QStringLiteral("ICMPv4"), p6 = QStringLiteral("ICMPv6");
    QList<NetinfoRow> rows;
    // Totals go through counter, so a missing one leaves a blank cell, while the per-type rows
    // below go through icmpCount and show zero.
    rows.append(statRow(p4, QStringLiteral("Messages"),
                        {counter(snmp, "Icmp.InMsgs", locale), counter(snmp, "Icmp.OutMsgs", locale)}));
    rows.append(statRow(p4, QStringLiteral("Errors"),
                        {counter(snmp, "Icmp.InErrors", locale), counter(snmp, "Icmp.OutErrors", locale)}));
    for (int i = 0; i < 13; ++i)
        rows.append(statRow(p4, QString::fromLatin1(v4Texts[i]),
                            {icmpCount(snmp, QStringLiteral("IcmpMsg.InType%1").arg(v4Types[i]), locale),
                             icmpCount(snmp, QStringLiteral("IcmpMsg.OutType%1").arg(v4Types[i]), locale)}));
    // Without IPv6 counters the result ends after the 15 ICMPv4 rows. Going on would list the IPv6
    // message types as zeros, since icmpCount cannot tell an absent table from an unseen type.
    if (snmp6.isEmpty())
        return rows;
    rows.append(statRow(p6, QStringLiteral("Messages"),
                        {counter(snmp6, "Icmp6InMsgs", locale), counter(snmp6, "Icmp6OutMsgs", locale)}));
    rows.append(statRow(p6, QStringLiteral("Errors"),
                        {counter(snmp6, "Icmp6InErrors", locale), counter(snmp6, "Icmp6OutErrors", locale)}));
    for (int i = 0; i < 15; ++i)
        rows.append(statRow(p6, QString::fromLatin1(v6Texts[i]),
                            {icmpCount(snmp6, QStringLiteral("Icmp6InType%1").arg(v6Types[i]), locale),
                             icmpCount(snmp6, QStringLiteral("Icmp6OutType%1").arg(v6Types[i]), locale)}));
    return rows;
}

QList<NetinfoRow> NetinfoViews::tcpStatisticsRows(const CounterMap &snmp, const CounterMap &,
                                                  const QLocale &locale)
{
    // Linux counts TCP once for both families: the TCPv4 rows carry the kernel's figures and
    // TCPv6 rows are left out, as where a system has no IPv6 statistics at all.
    static const char *const texts[] = {
        "Active Opens",      "Passive Opens",         "Failed Connection Attempts",
        "Reset Connections", "Current Connections",   "Segments Received",
        "Segments Sent",     "Segments Retransmitted"};
    // Matches texts by position. The loop bound of 8 has to follow when an entry is added to both
    // arrays.
    static const char *const names[] = {"Tcp.ActiveOpens", "Tcp.PassiveOpens", "Tcp.AttemptFails",
                                        "Tcp.EstabResets", "Tcp.CurrEstab",    "Tcp.InSegs",
                                        "Tcp.OutSegs",     "Tcp.RetransSegs"};
    QList<NetinfoRow> rows;
    for (int i = 0; i < 8; ++i)
        rows.append(statRow(QStringLiteral("TCPv4"), QString::fromLatin1(texts[i]),
                            {counter(snmp, QString::fromLatin1(names[i]), locale)}));
    return rows;
}

QList<NetinfoRow> NetinfoViews::udpStatisticsRows(const CounterMap &snmp, const CounterMap &snmp6,
                                                  const QLocale &locale)
{
    // The captions serve both families, so v4 and v6 must keep this order. The protocol cell keeps
    // the keys of the two halves distinct.
    static const char *const texts[] = {"Datagrams Received", "No Ports", "Receive Errors", "Datagrams Sent"};
    static const char *const v4[] = {"Udp.InDatagrams", "Udp.NoPorts", "Udp.InErrors", "Udp.OutDatagrams"};
    static const char *const v6[] = {"Udp6InDatagrams", "Udp6NoPorts", "Udp6InErrors", "Udp6OutDatagrams"};
    QList<NetinfoRow> rows;
    for (int i = 0; i < 4; ++i)
        rows.append(statRow(QStringLiteral("UDPv4"), QString::fromLatin1(texts[i]),
                            {counter(snmp, QString::fromLatin1(v4[i]), locale)}));
    if (!snmp6.isEmpty())
        for (int i = 0; i < 4; ++i)
            rows.append(statRow(QStringLiteral("UDPv6"), QString::fromLatin1(texts[i]),
                                {counter(snmp6, QString::fromLatin1(v6[i]), locale)}));
    return rows;
}
