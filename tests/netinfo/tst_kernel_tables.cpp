// The readers of the kernel's tables against the real kernel: the test process moves into a
// network namespace of its own (and a mount namespace with that namespace's sysfs), builds a
// known set of links, addresses, routes, neighbours and sockets there, and finds each in the records.
#include "client/netinfo/proc_counters.h"
#include "client/netinfo/route_tables.h"
#include "client/netinfo/socket_table.h"
#include "netinfo_namespace.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// An empty array gives an empty text, so a record without a MAC cannot pass for the all-zero one.
QString macText(const QByteArray &mac)
{
    return QString::fromLatin1(mac.toHex(':'));
}
} // namespace

// Qt Test runs the private slots in the order declared here, initTestCase first; if that one skips
// or fails, the others do not run. They share the namespace it enters and the interface indexes it
// stores. The order matters: the slots that only look at the set come before those that open
// sockets and send traffic, because traffic changes neighbour states and counters.
class KernelTables : public QObject
{
    Q_OBJECT
    int m_vm0 = 0;
    // Interface indexes start at 1, so 0 stands for "not resolved".
    int m_vm1 = 0;

private slots:
    void initTestCase();
    void linksHaveNameMacAndSpeed();
    void addressesOfBothFamilies();
    void routesOfBothFamiliesWithGatewayAndMetric();
    void neighboursWithStateAndMac();
    void ownTcpSocketsListeningAndConnectedWithOwner();
    void ownUdpSocketsOfBothFamilies();
    void countersFollowTheNamespaceTraffic();
    void refusedDumpGivesTheSystemsText();
};

// Entering comes before building and before looking up indexes: links and their indexes belong to
// the network namespace the process is in at that moment.
void KernelTables::initTestCase()
{
    const QString skip = NetinfoNamespace::enter();
    // QSKIP leaves the function, and a skip here skips the whole class, so a machine that does not
    // permit the namespace reports a skip with its reason instead of a row of failures.
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    QVERIFY(NetinfoNamespace::buildKnownSet());
    // if_nametoindex answers 0 for a name it does not find. The check below therefore stops the
    // run before a later slot compares records with an index that matches no link.
    m_vm0 = int(if_nametoindex("vm0"));
    m_vm1 = int(if_nametoindex("vm1"));
    QVERIFY(m_vm0 > 0 && m_vm1 > 0);
}

// Looks the links up by name, because the order in which the kernel lists them is not part of what
// is tested.
void KernelTables::linksHaveNameMacAndSpeed()
{
    QList<LinkRecord> links;
    QString error;
    QVERIFY2(RouteTables::readLinks(links, &error), qPrintable(error));
    // The exact count also shows that the process really left the first namespace: a link from
    // outside would make it more than three.
    QCOMPARE(links.size(), 3); // lo, vm0, vm1
    const auto vm0 =
        std::find_if(links.cbegin(), links.cend(), [](const auto &l) { return l.name == "vm0"; });
    // A failed QVERIFY returns from the slot, so the iterator is not dereferenced when the link is
    // missing.
    QVERIFY(vm0 != links.cend());
    QCOMPARE(vm0->index, m_vm0);
    QCOMPARE(macText(vm0->mac), QStringLiteral("02:00:00:00:19:01"));
    QVERIFY(vm0->flags & IFF_UP);
    const auto lo = std::find_if(links.cbegin(), links.cend(), [](const auto &l) { return l.name == "lo"; });
    QVERIFY(lo != links.cend());
    // Loopback has a hardware address of six zero bytes, which is different from having none: an
    // empty array would give an empty text here.
    QCOMPARE(macText(lo->mac), QStringLiteral("00:00:00:00:00:00"));
    // A veth link tells 10 Gbit/s; loopback tells nothing, which must not become a figure.
    QCOMPARE(ProcCounters::readLinkSpeed(QStringLiteral("vm0")), std::optional<quint64>(10000000000ull));
    // "No figure" has to stay apart from a speed of 0, hence the empty optional.
    QCOMPARE(ProcCounters::readLinkSpeed(QStringLiteral("lo")), std::nullopt);
    // A name with a path step in it must yield nothing, although its last part names a link that
    // does have a speed.
    QCOMPARE(ProcCounters::readLinkSpeed(QStringLiteral("../vm0")), std::nullopt);
}

// Reads the same table three times, once for both families and once for each, and then checks
// single addresses in the combined list.
void KernelTables::addressesOfBothFamilies()
{
    QList<AddressRecord> all, v4, v6;
    QVERIFY(RouteTables::readAddresses(AF_UNSPEC, all));
    QVERIFY(RouteTables::readAddresses(AF_INET, v4));
    QVERIFY(RouteTables::readAddresses(AF_INET6, v6));
    // Together the two families must give exactly the combined dump: a row lost, doubled or filed
    // under the wrong family breaks the sum.
    QCOMPARE(all.size(), v4.size() + v6.size());
    // Compares parsed addresses, not texts, so the spelling of an IPv6 address does not matter.
    // The pointer returned points into the list and holds only while the list is left unchanged.
    auto find = [&](const QString &text) -> const AddressRecord * {
        for (const AddressRecord &a : all)
            if (a.address == QHostAddress(text))
                return &a;
        return nullptr;
    };
    const AddressRecord *own4 = find(QStringLiteral("192.0.2.10"));
    QVERIFY(own4);
    QCOMPARE(own4->prefixLength, 24);
    QCOMPARE(own4->ifIndex, m_vm0);
    const AddressRecord *own6 = find(QStringLiteral("2001:db8:19::10"));
    QVERIFY(own6);
    QCOMPARE(own6->prefixLength, 64);
    QCOMPARE(own6->ifIndex, m_vm0);
    // A global address is unique without its interface, so it must not carry a scope; the
    // link-local one below needs it.
    QVERIFY(own6->address.scopeId().isEmpty());
    const AddressRecord *loop = find(QStringLiteral("127.0.0.1"));
    QVERIFY(loop);
    QCOMPARE(loop->prefixLength, 8);
    QVERIFY(find(QStringLiteral("::1")));
    // The link-local address of vm0 carries its interface as scope.
    bool linkLocal = false;
    // The flag is needed because the comparison sits inside a condition: with no link-local
    // address in the list the loop would pass without having checked anything.
    for (const AddressRecord &a : v6)
        if (a.address.isLinkLocal() && a.ifIndex == m_vm0) {
            // The scope is the interface index in decimal, not the name: with index 3 the text is
            // "3", not "vm0".
            QCOMPARE(a.address.scopeId(), QString::number(m_vm0));
            linkLocal = true;
        }
    QVERIFY(linkLocal);
}

// One dump of both families serves the single lookups; a second one, for IPv6 alone, checks the
// family filter.
void KernelTables::routesOfBothFamiliesWithGatewayAndMetric()
{
    QList<RouteRecord> routes;
    QString error;
    QVERIFY2(RouteTables::readRoutes(AF_UNSPEC, routes, &error), qPrintable(error));
    auto find = [&](const QString &destination, int prefix, const QString &gateway = QString()) {
        for (const RouteRecord &r : routes)
            if (r.destination == QHostAddress(destination) && r.prefixLength == prefix &&
                r.table == RT_TABLE_MAIN && (gateway.isEmpty() || r.gateway == QHostAddress(gateway)))
                return &r;
        // Both return statements must have the same type for the lambda's type to be deduced; a
        // bare nullptr would not compile.
        return static_cast<const RouteRecord *>(nullptr);
    };
    const RouteRecord *via = find(QStringLiteral("198.51.100.0"), 24);
    QVERIFY(via);
    QCOMPARE(via->gateway, QHostAddress(QStringLiteral("192.0.2.1")));
    QCOMPARE(via->metric, 7u);
    QCOMPARE(via->ifIndex, m_vm0);
    const RouteRecord *onLink = find(QStringLiteral("192.0.2.0"), 24);
    QVERIFY(onLink);
    // A route to a directly attached network has no next hop, and the record shows that as a null
    // address, not as 0.0.0.0.
    QVERIFY(onLink->gateway.isNull());
    QCOMPARE(onLink->ifIndex, m_vm0);
    const RouteRecord *six = find(QStringLiteral("2001:db8::"), 32);
    QVERIFY(six);
    QCOMPARE(six->gateway, QHostAddress(QStringLiteral("2001:db8:19::1")));
    QCOMPARE(six->metric, 9u);
    QCOMPARE(six->ifIndex, m_vm0);
    // Each next hop of a multipath route is a row of its own.
    QVERIFY(find(QStringLiteral("203.0.113.0"), 24, QStringLiteral("192.0.2.2")));
    QVERIFY(find(QStringLiteral("203.0.113.0"), 24, QStringLiteral("192.0.2.3")));
    // The local table is read too (it holds the routes to the PC's own addresses).
    QVERIFY(std::any_of(routes.cbegin(), routes.cend(), [](const RouteRecord &r) {
        return r.table == RT_TABLE_LOCAL && r.destination == QHostAddress(QStringLiteral("192.0.2.10"));
    }));
    QList<RouteRecord> v6;
    QVERIFY(RouteTables::readRoutes(AF_INET6, v6));
    // A null destination fails here as well, because its protocol is neither IPv4 nor IPv6. An
    // empty list would pass, but the lookup of 2001:db8::/32 above has already shown that IPv6
    // routes exist.
    QVERIFY(std::all_of(v6.cbegin(), v6.cend(), [](const RouteRecord &r) {
        return r.destination.protocol() == QAbstractSocket::IPv6Protocol;
    }));
}

// Checks one entry of each family, with a different state for each, so that a state taken from the
// wrong row shows.
void KernelTables::neighboursWithStateAndMac()
{
    QList<NeighbourRecord> neighbours;
    QVERIFY(RouteTables::readNeighbours(AF_UNSPEC, neighbours));
    auto find = [&](const QString &text) {
        for (const NeighbourRecord &n : neighbours)
            if (n.address == QHostAddress(text))
                return &n;
        return static_cast<const NeighbourRecord *>(nullptr);
    };
    const NeighbourRecord *v4 = find(QStringLiteral("192.0.2.1"));
    QVERIFY(v4);
    // The NUD states are single bits; comparing for equality also rejects an entry that has
    // further bits set.
    QCOMPARE(v4->state, unsigned(NUD_PERMANENT));
    QCOMPARE(macText(v4->mac), QStringLiteral("02:00:00:00:19:aa"));
    QCOMPARE(v4->ifIndex, m_vm0);
    const NeighbourRecord *v6 = find(QStringLiteral("2001:db8:19::1"));
    QVERIFY(v6);
    // Holds only while nothing has been sent to this neighbour: the first packet to a stale entry
    // moves it on to the delay state. countersFollowTheNamespaceTraffic sends to this address and
    // so has to run later.
    QCOMPARE(v6->state, unsigned(NUD_STALE));
    QCOMPARE(macText(v6->mac), QStringLiteral("02:00:00:00:19:bb"));
    QList<NeighbourRecord> only6;
    QVERIFY(RouteTables::readNeighbours(AF_INET6, only6));
    QVERIFY(std::none_of(only6.cbegin(), only6.cend(), [](const NeighbourRecord &n) {
        return n.address.protocol() == QAbstractSocket::IPv4Protocol;
    }));
}

// For each family, opens a listener and one connection to it inside this process, so that both
// ends appear in the kernel's table and both belong to the test's own pid.
void KernelTables::ownTcpSocketsListeningAndConnectedWithOwner()
{
    struct Case {
        QHostAddress loopback;
        int family;
    };
    for (const Case &c :
         {Case{QHostAddress::LocalHost, AF_INET}, Case{QHostAddress::LocalHostIPv6, AF_INET6}}) {
        QTcpServer server;
        // Without a port argument the system picks a free one, so the test does not depend on a
        // fixed port.
        QVERIFY(server.listen(c.loopback));
        QTcpSocket client;
        client.connectToHost(c.loopback, server.serverPort());
        QVERIFY(client.waitForConnected(5000));
        QVERIFY(server.waitForNewConnection(5000));
        // The accepted socket is a child of the server, which deletes it; it must not be deleted
        // here.
        QTcpSocket *accepted = server.nextPendingConnection();
        QVERIFY(accepted);

        QList<SocketRecord> sockets;
        QString error;
        QVERIFY2(SocketTable::read(IPPROTO_TCP, c.family, sockets, &error), qPrintable(error));
        // The reader must return only what was asked for. The state is left open, since the dump
        // holds listeners and connections side by side.
        QVERIFY(std::all_of(sockets.cbegin(), sockets.cend(), [&](const SocketRecord &s) {
            return s.family == c.family && s.protocol == IPPROTO_TCP;
        }));
        // Read while all three sockets are still open: the owner is found through the inode, and a
        // closed socket no longer has one in any process.
        const QHash<quint32, ProcessRecord> owners = SocketTable::readOwners();
        const QString ownPath = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
        // A failed check returns only from the lambda, not from the slot. The failure is still
        // recorded, and the loop goes on to the next socket.
        auto expectOwn = [&](const SocketRecord &s) {
            QVERIFY(s.inode != 0);
            QVERIFY(owners.contains(s.inode));
            QCOMPARE(owners[s.inode].pid, int(::getpid()));
            QCOMPARE(owners[s.inode].name, ownPath);
        };
        // One connection fills two rows because both ends are local. With the server on port 41000
        // and the client on 52000, the row 52000 to 41000 is outgoing and 41000 to 52000 incoming;
        // the listener is the third row.
        int listening = 0, outgoing = 0, incoming = 0;
        for (const SocketRecord &s : sockets) {
            // The port alone is not enough: the accepted socket has the same local port as the
            // listener, and only the state separates them.
            if (s.state == TCP_LISTEN && s.localPort == server.serverPort()) {
                QCOMPARE(s.localAddress, c.loopback);
                QCOMPARE(s.remotePort, quint16(0));
                expectOwn(s);
                ++listening;
            } else if (s.state == TCP_ESTABLISHED && s.remotePort == server.serverPort() &&
                       s.localPort == client.localPort()) {
                QCOMPARE(s.localAddress, c.loopback);
                QCOMPARE(s.remoteAddress, c.loopback);
                expectOwn(s);
                ++outgoing;
            } else if (s.state == TCP_ESTABLISHED && s.localPort == server.serverPort() &&
                       s.remotePort == client.localPort()) {
                expectOwn(s);
                ++incoming;
            }
        }
        // Exact counts, so a row that is missing or listed twice fails.
        QCOMPARE(listening, 1);
        QCOMPARE(outgoing, 1);
        QCOMPARE(incoming, 1);

        // After the client closes first, its side waits in a state no process owns any more.
        client.abort();
        accepted->close();
        // Emptied so that rows of the first dump cannot take part in the check below.
        sockets.clear();
        QVERIFY(SocketTable::read(IPPROTO_TCP, c.family, sockets, &error));
        // The listener is still open and still has this port; the test on the state keeps it from
        // counting.
        QVERIFY(std::none_of(sockets.cbegin(), sockets.cend(), [&](const SocketRecord &s) {
            return s.state == TCP_ESTABLISHED && s.localPort == server.serverPort();
        }));
    }
}

// Binds one socket per family to an address of vm0 and finds each by its port in that family's
// dump.
void KernelTables::ownUdpSocketsOfBothFamilies()
{
    QUdpSocket v4, v6;
    QVERIFY(v4.bind(QHostAddress(QStringLiteral("192.0.2.10")), 0));
    QVERIFY(v6.bind(QHostAddress(QStringLiteral("2001:db8:19::10")), 0));
    // Has to come after both binds, because this one map serves both turns of the loop.
    const QHash<quint32, ProcessRecord> owners = SocketTable::readOwners();
    for (const auto &[socket, family] : {std::pair{&v4, AF_INET}, std::pair{&v6, AF_INET6}}) {
        QList<SocketRecord> sockets;
        QVERIFY(SocketTable::read(IPPROTO_UDP, family, sockets));
        // The port is enough to find the row because each dump holds one family: the two sockets
        // may have been given the same number.
        const auto found = std::find_if(sockets.cbegin(), sockets.cend(), [&](const SocketRecord &s) {
            return s.localPort == socket->localPort();
        });
        QVERIFY(found != sockets.cend());
        QCOMPARE(found->protocol, IPPROTO_UDP);
        QCOMPARE(found->localAddress, socket->localAddress());
        // UDP has no connection states of its own; Linux reports an unconnected UDP socket with
        // the value of TCP_CLOSE.
        QCOMPARE(found->state, unsigned(TCP_CLOSE));
        // Without a peer the remote side is the unspecified address of the socket's own family.
        QVERIFY(found->remoteAddress.isEqual(family == AF_INET ? QHostAddress(QHostAddress::AnyIPv4)
                                                               : QHostAddress(QHostAddress::AnyIPv6)));
        QCOMPARE(owners.value(found->inode).pid, int(::getpid()));
    }
}

// Takes the counters before and after a known amount of traffic and compares the differences, so
// that what earlier slots sent does not matter.
void KernelTables::countersFollowTheNamespaceTraffic()
{
    // The counters of the private namespace start near zero and follow only this test's traffic.
    const CounterMap before = ProcCounters::readSnmp();
    // Presence is checked first: a difference between two counters that are not in the map would
    // prove nothing.
    QVERIFY(before.contains(QStringLiteral("Tcp.ActiveOpens")));
    QVERIFY(before.contains(QStringLiteral("Udp.OutDatagrams")));
    const CounterMap before6 = ProcCounters::readSnmp6();
    QVERIFY(before6.contains(QStringLiteral("Udp6OutDatagrams")));
    const auto devBefore = ProcCounters::readDev();
    // Gives -1 for a missing device, which no real count can be; the check below relies on that.
    auto vm0Tx = [](const QList<DeviceCounters> &devices) {
        for (const DeviceCounters &d : devices)
            if (d.name == QLatin1String("vm0"))
                return qint64(d.txPackets);
        return qint64(-1);
    };
    QVERIFY(vm0Tx(devBefore) >= 0);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // Nothing accepts these connections: the kernel completes the handshake for a listening socket
    // by itself. Both ends lie in this namespace, so three connections raise the active and the
    // passive opens by three each.
    for (int i = 0; i < 3; ++i) {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(client.waitForConnected(5000));
    }
    // Datagrams out through vm0 to its peer vm1 inside this namespace (the neighbour is permanent).
    QUdpSocket udp4, udp6;
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(udp4.writeDatagram("x", QHostAddress(QStringLiteral("192.0.2.1")), 9), qint64(1));
        QCOMPARE(udp6.writeDatagram("x", QHostAddress(QStringLiteral("2001:db8:19::1")), 9), qint64(1));
    }
    const CounterMap after = ProcCounters::readSnmp();
    const CounterMap after6 = ProcCounters::readSnmp6();
    QCOMPARE(after[QStringLiteral("Tcp.ActiveOpens")] - before[QStringLiteral("Tcp.ActiveOpens")], 3);
    QCOMPARE(after[QStringLiteral("Tcp.PassiveOpens")] - before[QStringLiteral("Tcp.PassiveOpens")], 3);
    // The families are counted apart: of the ten datagrams five appear here and five in the IPv6
    // table.
    QCOMPARE(after[QStringLiteral("Udp.OutDatagrams")] - before[QStringLiteral("Udp.OutDatagrams")], 5);
    QCOMPARE(after6[QStringLiteral("Udp6OutDatagrams")] - before6[QStringLiteral("Udp6OutDatagrams")], 5);
    // At least ten, not exactly ten: besides the five datagrams of each family the kernel may send
    // packets of its own through vm0, such as neighbour solicitations.
    QVERIFY(vm0Tx(ProcCounters::readDev()) - vm0Tx(devBefore) >= 10);
}

// Checks the failure path: a false result, the system's message and no records.
void KernelTables::refusedDumpGivesTheSystemsText()
{
    // No address family 255 exists: the kernel answers the dump with EINVAL.
    QList<SocketRecord> sockets;
    QString error;
    QVERIFY(!SocketTable::read(IPPROTO_TCP, 255, sockets, &error));
    // The expected text comes from the same system call table as the reader's, so the comparison
    // does not depend on the language set.
    QCOMPARE(error, QString::fromLocal8Bit(::strerror(EINVAL)));
    QVERIFY(sockets.isEmpty());
}

// Creates a QCoreApplication, which the sockets need, but no GUI application, so the test runs
// without a display.
QTEST_GUILESS_MAIN(KernelTables)
#include "tst_kernel_tables.moc"
