/*
 * Asks the kernel for its network configuration and flattens the binary answers into records. Each
 * reader clears the caller's list, fills the fixed header for its request and passes a handler to
 * the shared dump helper, which runs it for each answer message. A handler checks the message
 * type, copies the fixed fields, then walks the attributes that follow them. Records are appended
 * as messages arrive, so a dump that fails midway can leave a partly filled list, and the returned
 * bool has to be checked before the list is used.
 */
#include "client/netinfo/route_tables.h"

#include "client/netinfo/netlink_dump.h"

#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <net/if.h>
#include <sys/socket.h>

namespace {
// Gives a null address when the family is neither IPv4 nor IPv6 or the attribute is too short for
// it, which is how callers can tell that no usable address came.
QHostAddress addressFrom(int family, const void *data, int size, int scopeId = 0)
{
    QHostAddress address;
    if (family == AF_INET && size >= 4) {
        const auto *b = static_cast<const quint8 *>(data);
        address.setAddress(quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | b[3]);
    } else if (family == AF_INET6 && size >= 16) {
        address.setAddress(static_cast<const quint8 *>(data));
        if (scopeId != 0)
            address.setScopeId(QString::number(scopeId));
    }
    return address;
}

QHostAddress unspecified(int family)
{
    return family == AF_INET6 ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(QHostAddress::AnyIPv4);
}

bool isLinkLocal6(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv6Protocol && address.isLinkLocal();
}

// The payload is taken by reference so that sizeof gives the size of the request struct itself.
// The struct and everything the handler captures live in the calling reader, which stays on the
// stack until the run returns.
template<typename Payload, typename Handler>
bool dump(quint16 type, const Payload &payload, Handler handler, QString *error)
{
    return NetlinkDump::run(NETLINK_ROUTE, type, &payload, int(sizeof payload), handler, error);
}
} // namespace

bool RouteTables::readLinks(QList<LinkRecord> &links, QString *error)
{
    links.clear();
    ifinfomsg request{};
    request.ifi_family = AF_UNSPEC;
    return dump(
        RTM_GETLINK, request,
        [&](const nlmsghdr &msg) {
            if (msg.nlmsg_type != RTM_NEWLINK)
                return;
            const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(&msg));
            LinkRecord link;
            link.index = info->ifi_index;
            link.type = info->ifi_type;
            link.flags = info->ifi_flags;
            // Counts the attribute bytes still unread. RTA_NEXT lowers it as it advances and
            // RTA_OK stops the walk when the rest can't hold a whole attribute.
            int left = int(IFLA_PAYLOAD(&msg));
            for (auto *rta = IFLA_RTA(info); RTA_OK(rta, left); rta = RTA_NEXT(rta, left)) {
                const int size = int(RTA_PAYLOAD(rta));
                switch (rta->rta_type) {
                case IFLA_IFNAME:
                    // The search for the terminator is bounded by the attribute's size, so a name
                    // without one is not read past its end.
                    link.name =
                        QString::fromUtf8(static_cast<const char *>(RTA_DATA(rta)),
                                          int(qstrnlen(static_cast<const char *>(RTA_DATA(rta)), size)));
                    break;
                case IFLA_ADDRESS:
                    // Hardware addresses are raw bytes that may contain zeros, so the length comes
                    // from the attribute and not from a terminator.
                    link.mac = QByteArray(static_cast<const char *>(RTA_DATA(rta)), size);
                    break;
                case IFLA_MTU:
                    if (size >= 4)
                        link.mtu = *static_cast<const int *>(RTA_DATA(rta));
                    break;
                default:
                    break;
                }
            }
            links.append(link);
        },
        error);
}

bool RouteTables::readAddresses(int family, QList<AddressRecord> &addresses, QString *error)
{
    addresses.clear();
    ifaddrmsg request{};
    request.ifa_family = quint8(family);
    return dump(
        RTM_GETADDR, request,
        [&](const nlmsghdr &msg) {
            if (msg.nlmsg_type != RTM_NEWADDR)
                return;
            const auto *info = static_cast<const ifaddrmsg *>(NLMSG_DATA(&msg));
            // Checked again on each answer, so the list holds just the requested family whatever
            // the dump delivers.
            if (family != AF_UNSPEC && info->ifa_family != family)
                return;
            AddressRecord record;
            record.prefixLength = info->ifa_prefixlen;
            record.ifIndex = int(info->ifa_index);
            record.scope = info->ifa_scope;
            const void *local = nullptr, *address = nullptr;
            int localSize = 0, addressSize = 0;
            int left = int(IFA_PAYLOAD(&msg));
            for (auto *rta = IFA_RTA(info); RTA_OK(rta, left); rta = RTA_NEXT(rta, left)) {
                if (rta->rta_type == IFA_LOCAL) {
                    local = RTA_DATA(rta);
                    localSize = int(RTA_PAYLOAD(rta));
                } else if (rta->rta_type == IFA_ADDRESS) {
                    address = RTA_DATA(rta);
                    addressSize = int(RTA_PAYLOAD(rta));
                }
            }
            // On a point-to-point link IFA_ADDRESS is the peer; the own address is IFA_LOCAL.
            if (local) {
                address = local;
                addressSize = localSize;
            }
            if (!address)
                return;
            record.address = addressFrom(info->ifa_family, address, addressSize);
            // The same link-local address can exist on several links, so the interface is made
            // part of it: fe80::1 on interface 3 becomes fe80::1%3.
            if (isLinkLocal6(record.address))
                record.address.setScopeId(QString::number(record.ifIndex));
            addresses.append(record);
        },
        error);
}

bool RouteTables::readNeighbours(int family, QList<NeighbourRecord> &neighbours, QString *error)
{
    neighbours.clear();
    ndmsg request{};
    request.ndm_family = quint8(family);
    return dump(
        RTM_GETNEIGH, request,
        [&](const nlmsghdr &msg) {
            if (msg.nlmsg_type != RTM_NEWNEIGH)
                return;
            const auto *info = static_cast<const ndmsg *>(NLMSG_DATA(&msg));
            // A request for AF_UNSPEC can bring entries of other families, whose addresses
            // addressFrom can't decode.
            if (info->ndm_family != AF_INET && info->ndm_family != AF_INET6)
                return;
            if (family != AF_UNSPEC && info->ndm_family != family)
                return;
            NeighbourRecord record;
            record.ifIndex = info->ndm_ifindex;
            record.state = info->ndm_state;
            record.flags = info->ndm_flags;
            // Does by hand what IFLA_PAYLOAD and IFLA_RTA do for links. The netlink header takes
            // 16 bytes and ndmsg 12, so a message of 76 bytes leaves 48 for attributes.
            int left = int(msg.nlmsg_len) - int(NLMSG_LENGTH(sizeof(ndmsg)));
            auto *rta = reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(info) +
                                                         NLMSG_ALIGN(sizeof(ndmsg)));
            for (; RTA_OK(rta, left); rta = RTA_NEXT(rta, left)) {
                if (rta->rta_type == NDA_DST)
                    record.address = addressFrom(info->ndm_family, RTA_DATA(rta), int(RTA_PAYLOAD(rta)));
                else if (rta->rta_type == NDA_LLADDR)
                    record.mac = QByteArray(static_cast<const char *>(RTA_DATA(rta)), int(RTA_PAYLOAD(rta)));
            }
            // An entry without a usable destination address is dropped, while one without a
            // link-layer address is kept with an empty mac.
            if (!record.address.isNull())
                neighbours.append(record);
        },
        error);
}

bool RouteTables::readRoutes(int family, QList<RouteRecord> &routes, QString *error)
{
    routes.clear();
    rtmsg request{};
    request.rtm_family = quint8(family);
    return dump(
        RTM_GETROUTE, request,
        [&](const nlmsghdr &msg) {
            if (msg.nlmsg_type != RTM_NEWROUTE)
                return;
            const auto *info = static_cast<const rtmsg *>(NLMSG_DATA(&msg));
            if (info->rtm_family != AF_INET && info->rtm_family != AF_INET6)
                return;
            if (family != AF_UNSPEC && info->rtm_family != family)
                return;
            // The kernel's cached clones are not routes anyone configured.
            if (info->rtm_flags & RTM_F_CLONED)
                return;
            RouteRecord record;
            record.prefixLength = info->rtm_dst_len;
            record.table = info->rtm_table;
            record.type = info->rtm_type;
            record.protocol = info->rtm_protocol;
            record.destination = unspecified(info->rtm_family);
            const rtattr *multipath = nullptr;
            int left = int(RTM_PAYLOAD(&msg));
            for (auto *rta = RTM_RTA(info); RTA_OK(rta, left); rta = RTA_NEXT(rta, left)) {
                const int size = int(RTA_PAYLOAD(rta));
                switch (rta->rta_type) {
                case RTA_DST:
                    record.destination = addressFrom(info->rtm_family, RTA_DATA(rta), size);
                    break;
                case RTA_GATEWAY:
                    record.gateway = addressFrom(info->rtm_family, RTA_DATA(rta), size);
                    break;
                case RTA_OIF:
                    if (size >= 4)
                        record.ifIndex = *static_cast<const int *>(RTA_DATA(rta));
                    break;
                case RTA_PRIORITY:
                    if (size >= 4)
                        record.metric = *static_cast<const quint32 *>(RTA_DATA(rta));
                    break;
                // The table field in the header is only 8 bits wide. A larger number such as 1000
                // fits only in this attribute, which therefore overrides the header's value.
                case RTA_TABLE:
                    if (size >= 4)
                        record.table = *static_cast<const quint32 *>(RTA_DATA(rta));
                    break;
                case RTA_MULTIPATH:
                    // Only remembered here, because attributes that come later, such as the metric
                    // or the table, must be in the record before it is copied for each hop.
                    multipath = rta;
                    break;
                default:
                    break;
                }
            }
            if (!multipath) {
                routes.append(record);
                return;
            }
            int hopsLeft = int(RTA_PAYLOAD(multipath));
            auto *hop = static_cast<const rtnexthop *>(RTA_DATA(multipath));
            while (RTNH_OK(hop, hopsLeft)) {
                // Each hop starts from the shared destination, metric and table, then gets its own
                // interface and gateway. Clearing the gateway makes a hop without RTA_GATEWAY
                // count as on-link.
                RouteRecord one = record;
                one.ifIndex = hop->rtnh_ifindex;
                one.gateway = QHostAddress();
                // A hop's length includes its own 8-byte header. A length of 16 leaves 8 bytes,
                // just enough for one IPv4 gateway attribute: 4 bytes of header and 4 of address.
                int attrLeft = int(hop->rtnh_len) - int(RTNH_LENGTH(0));
                for (auto *rta = RTNH_DATA(hop); RTA_OK(rta, attrLeft); rta = RTA_NEXT(rta, attrLeft)) {
                    if (rta->rta_type == RTA_GATEWAY)
                        one.gateway = addressFrom(info->rtm_family, RTA_DATA(rta), int(RTA_PAYLOAD(rta)));
                }
                routes.append(one);
                // RTNH_NEXT doesn't lower the remaining count as RTA_NEXT does. The subtraction
                // has to come before the step, since it needs the length of the hop just handled.
                hopsLeft -= int(RTNH_ALIGN(hop->rtnh_len));
                hop = RTNH_NEXT(hop);
            }
        },
        error);
}
