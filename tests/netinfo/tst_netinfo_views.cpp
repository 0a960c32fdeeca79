// The cell texts and report lines of the network information views, and the list's in-place
// refresh, over fixed records: no kernel involved.
#include "client/netinfo/netinfo_table_model.h"
#include "client/netinfo/netinfo_text.h"
#include "client/netinfo/netinfo_views.h"

#include <QSignalSpy>
#include <QTest>

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {
// Sets the one option the connection rows are tested with and leaves the others at their defaults.
ConnectionOptions endpoints(bool all)
{
    ConnectionOptions options;
    options.allEndpoints = all;
    return options;
}
} // namespace

// For a slot with a partner ending in _data, Qt Test first calls the partner to fill a table and
// then runs the slot once for each row. The slots share no fields, so each can be run alone and in
// any order.
class NetinfoViewsTest : public QObject
{
    Q_OBJECT
private slots:
    void numbersGroupWithTheLocalesSeparator_data();
    void numbersGroupWithTheLocalesSeparator();
    void masksFromPrefixLengths_data();
    void masksFromPrefixLengths();
    void tcpStateTexts_data();
    void tcpStateTexts();
    void neighbourStateTexts_data();
    void neighbourStateTexts();
    void reportRuleLengthsAndLineWidths_data();
    void reportRuleLengthsAndLineWidths();
    void reportTitleBlockAndLongValues();
    void routeRowsOfBothFamilies();
    void connectionRowsWithAndWithoutAllEndpoints();
    void endpointTextsByName_data();
    void endpointTextsByName();
    void statisticsRowsLeaveMissingCountersEmpty();
    void statisticsCycleWrapsAround();
    void refreshKeepsRowsInPlaceAppendsNewRemovesGone();
};

// The rows sit at the edges of grouping: 999 and 1000 on either side of the first separator,
// negative numbers of three and four digits, a value beyond 32 bits and the smallest 64-bit
// number.
void NetinfoViewsTest::numbersGroupWithTheLocalesSeparator_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("text");
    // Same number, different separators: a comma for the United States, a point for Germany.
    const QLocale en(QLocale::English, QLocale::UnitedStates), de(QLocale::German, QLocale::Germany);
    // Indian English groups by two above the thousands; the report still groups by three.
    const QLocale in(QLocale::English, QLocale::India);
    QTest::newRow("1234567 en") << Q_INT64_C(1234567) << en << QStringLiteral("1,234,567");
    QTest::newRow("1234567 de") << Q_INT64_C(1234567) << de << QStringLiteral("1.234.567");
    // The locale's own grouping would give 12,34,567.
    QTest::newRow("1234567 in") << Q_INT64_C(1234567) << in << QStringLiteral("1,234,567");
    QTest::newRow("0") << Q_INT64_C(0) << en << QStringLiteral("0");
    QTest::newRow("999") << Q_INT64_C(999) << en << QStringLiteral("999");
    QTest::newRow("1000") << Q_INT64_C(1000) << en << QStringLiteral("1,000");
    QTest::newRow("-1234") << Q_INT64_C(-1234) << en << QStringLiteral("-1,234");
    // The minus sign must not be counted as a digit; with four characters taken for four digits
    // the result would be "-,123".
    QTest::newRow("-123") << Q_INT64_C(-123) << en << QStringLiteral("-123");
    QTest::newRow("64-bit") << Q_INT64_C(10000000000) << en << QStringLiteral("10,000,000,000");
    // The smallest value has no positive counterpart in qint64, so code that negates first and
    // then writes the digits would overflow here.
    QTest::newRow("min") << std::numeric_limits<qint64>::min() << en
                         << QStringLiteral("-9,223,372,036,854,775,808");
}

// QFETCH finds a column by the variable's name and type, so both must match the addColumn call.
void NetinfoViewsTest::numbersGroupWithTheLocalesSeparator()
{
    QFETCH(qint64, value);
    QFETCH(QLocale, locale);
    QFETCH(QString, text);
    QCOMPARE(NetinfoText::number(value, locale), text);
}

// Covers both ends, whole octets and prefixes that end inside an octet. For 20, two octets are
// full and four bits remain: 11110000 is 240, which gives 255.255.240.0.
void NetinfoViewsTest::masksFromPrefixLengths_data()
{
    QTest::addColumn<int>("prefix");
    QTest::addColumn<QString>("mask");
    // An edge case for code that shifts: moving a 32-bit value by 32 places is undefined in C++,
    // so the length 0 cannot simply go through the same shift as the others.
    QTest::newRow("0") << 0 << QStringLiteral("0.0.0.0");
    QTest::newRow("1") << 1 << QStringLiteral("128.0.0.0");
    QTest::newRow("8") << 8 << QStringLiteral("255.0.0.0");
    QTest::newRow("20") << 20 << QStringLiteral("255.255.240.0");
    QTest::newRow("24") << 24 << QStringLiteral("255.255.255.0");
    QTest::newRow("31") << 31 << QStringLiteral("255.255.255.254");
    QTest::newRow("32") << 32 << QStringLiteral("255.255.255.255");
}

void NetinfoViewsTest::masksFromPrefixLengths()
{
    QFETCH(int, prefix);
    QFETCH(QString, mask);
    QCOMPARE(NetinfoText::maskFromPrefix(prefix), mask);
}

// Goes through the state numbers the kernel reports, using the constants of netinet/tcp.h where a
// row has one.
void NetinfoViewsTest::tcpStateTexts_data()
{
    QTest::addColumn<unsigned>("state");
    QTest::addColumn<QString>("text");
    QTest::newRow("close") << unsigned(TCP_CLOSE) << QStringLiteral("CLOSED");
    QTest::newRow("listen") << unsigned(TCP_LISTEN) << QStringLiteral("LISTENING");
    QTest::newRow("syn sent") << unsigned(TCP_SYN_SENT) << QStringLiteral("SYN_SENT");
    QTest::newRow("syn recv") << unsigned(TCP_SYN_RECV) << QStringLiteral("SYN_RECEIVED");
    // Given as a bare number; it must share its text with TCP_SYN_RECV, so two state numbers lead
    // to one text.
    QTest::newRow("new syn recv") << 12u << QStringLiteral("SYN_RECEIVED");
    QTest::newRow("established") << unsigned(TCP_ESTABLISHED) << QStringLiteral("ESTABLISHED");
    QTest::newRow("fin wait 1") << unsigned(TCP_FIN_WAIT1) << QStringLiteral("FIN_WAIT_1");
    QTest::newRow("fin wait 2") << unsigned(TCP_FIN_WAIT2) << QStringLiteral("FIN_WAIT_2");
    QTest::newRow("close wait") << unsigned(TCP_CLOSE_WAIT) << QStringLiteral("CLOSE_WAIT");
    QTest::newRow("closing") << unsigned(TCP_CLOSING) << QStringLiteral("CLOSING");
    QTest::newRow("last ack") << unsigned(TCP_LAST_ACK) << QStringLiteral("LAST_ACK");
    QTest::newRow("time wait") << unsigned(TCP_TIME_WAIT) << QStringLiteral("TIME_WAIT");
    // A number outside the known states gives an empty text, not a guess and not the number
    // itself.
    QTest::newRow("unknown") << 99u << QString();
}

void NetinfoViewsTest::tcpStateTexts()
{
    QFETCH(unsigned, state);
    QFETCH(QString, text);
    QCOMPARE(NetinfoText::tcpState(state), text);
}

// The states are bits, and each is tested alone. Two pairs share a text: no state at all reads
// like a failed lookup, and an entry that needs no ARP reads like a permanent one.
void NetinfoViewsTest::neighbourStateTexts_data()
{
    QTest::addColumn<unsigned>("state");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << 0u << QStringLiteral("Unreachable");
    QTest::newRow("failed") << unsigned(NUD_FAILED) << QStringLiteral("Unreachable");
    QTest::newRow("incomplete") << unsigned(NUD_INCOMPLETE) << QStringLiteral("Incomplete");
    QTest::newRow("probe") << unsigned(NUD_PROBE) << QStringLiteral("Probe");
    QTest::newRow("delay") << unsigned(NUD_DELAY) << QStringLiteral("Delay");
    QTest::newRow("stale") << unsigned(NUD_STALE) << QStringLiteral("Stale");
    QTest::newRow("reachable") << unsigned(NUD_REACHABLE) << QStringLiteral("Reachable");
    QTest::newRow("permanent") << unsigned(NUD_PERMANENT) << QStringLiteral("Permanent");
    QTest::newRow("noarp") << unsigned(NUD_NOARP) << QStringLiteral("Permanent");
}

void NetinfoViewsTest::neighbourStateTexts()
{
    QFETCH(unsigned, state);
    QFETCH(QString, text);
    QCOMPARE(NetinfoText::neighbourState(state), text);
}

// The rule is as long as the column widths plus one space between neighbouring columns. For the
// NIC table that is 80 + 17 + 25 + 9 = 131, and three spaces make 134. A changed width or an added
// column therefore has to be followed here. The view is stored as int and cast back in the test.
void NetinfoViewsTest::reportRuleLengthsAndLineWidths_data()
{
    QTest::addColumn<int>("view");
    QTest::addColumn<int>("rule");
    QTest::addColumn<QString>("name");
    QTest::newRow("nic") << int(stNic) << 134 << QStringLiteral("NIC Table");
    QTest::newRow("arp") << int(stArp) << 89 << QStringLiteral("ARP Table");
    QTest::newRow("ip address") << int(stIpAddr) << 85 << QStringLiteral("IP Address Table");
    QTest::newRow("route") << int(stRoute) << 111 << QStringLiteral("Route Table");
    QTest::newRow("connections") << int(stConnections) << 242 << QStringLiteral("Connections Table");
    QTest::newRow("if") << int(stIf) << 73 << QStringLiteral("Interface Statistics");
    QTest::newRow("ip") << int(stIp) << 68 << QStringLiteral("IP Statistics");
    QTest::newRow("icmp") << int(stIcmp) << 84 << QStringLiteral("ICMP Statistics");
    QTest::newRow("tcp") << int(stTcp) << 61 << QStringLiteral("TCP Statistics");
    QTest::newRow("udp") << int(stUdp) << 53 << QStringLiteral("UDP Statistics");
}

// Builds a report body with a single row for each view and measures its lines.
void NetinfoViewsTest::reportRuleLengthsAndLineWidths()
{
    QFETCH(int, view);
    QFETCH(int, rule);
    QFETCH(QString, name);
    const NetinfoViewSpec &spec = NetinfoViews::spec(TStatType(view));
    QCOMPARE(spec.name, name);
    // Short values pad every line to exactly the rule's length.
    NetinfoRow row;
    // One cell per column, each shorter than its field, so that padding alone decides the length
    // of the line.
    for (int i = 0; i < spec.columns.size(); ++i)
        row.cells += QStringLiteral("x");
    const QStringList lines = NetinfoViews::reportBody(TStatType(view), {row}).split(QStringLiteral("\r\n"));
    // Three lines that each end in CR LF split into four parts, the last one empty.
    QCOMPARE(lines.size(), 4); // header, rule, row, and nothing after the last line end
    QCOMPARE(lines[1], QString(rule, QLatin1Char('=')));
    // The padding after a left-aligned last column has to stay: trimmed at the end, the header and
    // the row would be shorter than the rule.
    QCOMPARE(lines[0].size(), rule);
    QCOMPARE(lines[2].size(), rule);
    QVERIFY(lines[3].isEmpty());
    // Holds only if the first column is left-aligned in each view, since right alignment would put
    // spaces before the caption.
    QVERIFY(lines[0].startsWith(spec.columns[0].caption));
}

// Checks the heading of a report and then one NIC row in which the first value is wider than its
// field.
void NetinfoViewsTest::reportTitleBlockAndLongValues()
{
    const QLocale en(QLocale::English, QLocale::UnitedStates);
    // A fixed time keeps the title the same on each run.
    const QDateTime when(QDate(2026, 12, 15), QTime(1, 2, 3));
    const QString title = NetinfoText::reportTitle(QStringLiteral("Route Table"), when, en);
    // Short date, long time. The expected text asks the same locale for both parts, so it does not
    // depend on how a Qt release writes them.
    QCOMPARE(title, QStringLiteral("\r\n*** Route Table (%1 %2) ***\r\n\r\n")
                        .arg(en.toString(when.date(), QLocale::ShortFormat),
                             en.toString(when.time(), QLocale::LongFormat)));
    // Left and right alignment as the line formats give them; a value longer than its field whole.
    const QString longName(90, QLatin1Char('n'));
    const QStringList lines =
        NetinfoViews::reportBody(stNic, {{"k", {longName, "02-00-00-00-19-01", "10,000,000,000", "3"}}})
            .split(QStringLiteral("\r\n"));
    // The long name is neither cut nor padded and pushes the rest of the line to the right by ten
    // places. The later fields keep their widths: the speed has 14 characters in a field of 25, so
    // 11 spaces come before it, and the number has one in a field of 9, so 8 do.
    QCOMPARE(lines[2], longName + QLatin1Char(' ') + QStringLiteral("02-00-00-00-19-01") + QLatin1Char(' ') +
                           QString(11, QLatin1Char(' ')) + QStringLiteral("10,000,000,000") +
                           QLatin1Char(' ') + QString(8, QLatin1Char(' ')) + QStringLiteral("3"));
    // The header is padded like the values, left for the first two columns and right for the two
    // numbers, and does not move along with the long name below it.
    QCOMPARE(lines[0], QStringLiteral("Name").leftJustified(80) + QLatin1Char(' ') +
                           QStringLiteral("MAC Address").leftJustified(17) + QLatin1Char(' ') +
                           QStringLiteral("Speed").rightJustified(25) + QLatin1Char(' ') +
                           QStringLiteral("Number").rightJustified(9));
}

// Three routes cover the cases of the row builder: IPv6, IPv4 through a gateway, and IPv4 without
// a gateway on an interface that has no address.
void NetinfoViewsTest::routeRowsOfBothFamilies()
{
    const QLocale en(QLocale::English, QLocale::UnitedStates);
    RouteRecord v6;
    v6.destination = QHostAddress(QStringLiteral("2001:db8::"));
    v6.prefixLength = 32;
    v6.gateway = QHostAddress(QStringLiteral("2001:db8:19::1"));
    v6.ifIndex = 4;
    v6.metric = 1024;
    RouteRecord v4;
    v4.destination = QHostAddress(QStringLiteral("198.51.100.0"));
    v4.prefixLength = 24;
    v4.gateway = QHostAddress(QStringLiteral("192.0.2.1"));
    v4.ifIndex = 4;
    v4.metric = 7;
    RouteRecord onLink;
    onLink.destination = QHostAddress(QStringLiteral("0.0.0.0"));
    onLink.prefixLength = 0;
    onLink.ifIndex = 9; // no IPv4 address on this interface
    // The only address given; it belongs to interface 4, so only routes through that interface can
    // show it.
    AddressRecord address;
    address.address = QHostAddress(QStringLiteral("192.0.2.10"));
    address.prefixLength = 24;
    address.ifIndex = 4;
    const QList<NetinfoRow> rows = NetinfoViews::routeRows({v6, v4, onLink}, {address}, en);
    QCOMPARE(rows.size(), 3);
    // IPv6 keeps the prefix length in the destination and leaves the mask empty. The interface
    // appears as its index, although interface 4 has an IPv4 address in the list.
    QCOMPARE(rows[0].cells, (QStringList{"IPv6", "2001:db8::/32", "", "2001:db8:19::1", "4", "1,024"}));
    QCOMPARE(rows[1].cells,
             (QStringList{"IPv4", "198.51.100.0", "255.255.255.0", "192.0.2.1", "192.0.2.10", "7"}));
    QCOMPARE(rows[2].cells, (QStringList{"IPv4", "0.0.0.0", "0.0.0.0", "On-link", "0.0.0.0", "0"}));
    // Keys identify rows across a refresh; equal keys would make two routes look like one.
    QVERIFY(rows[0].key != rows[1].key && rows[1].key != rows[2].key);
}

// Six sockets cover listening, connected and waiting TCP, both families of UDP, and the ways an
// owner can be incomplete. The same list is turned into rows twice, with and without all
// endpoints.
void NetinfoViewsTest::connectionRowsWithAndWithoutAllEndpoints()
{
    // Fills the parsed addresses and the raw ones from the same text, so that the two forms in a
    // record agree.
    auto socket = [](int protocol, int family, const char *local, quint16 lport, const char *remote,
                     quint16 rport, unsigned state, quint32 inode) {
        SocketRecord s;
        s.protocol = protocol;
        s.family = family;
        s.localAddress = QHostAddress(QString::fromLatin1(local));
        s.localPort = lport;
        s.remoteAddress = QHostAddress(QString::fromLatin1(remote));
        s.remotePort = rport;
        s.state = state;
        s.inode = inode;
        if (family == AF_INET) {
            // Raw addresses are in network byte order. toIPv4Address gives the host's order, so
            // htonl turns it round; an IPv4 address uses only the first word.
            s.localRaw[0] = htonl(s.localAddress.toIPv4Address());
            s.remoteRaw[0] = htonl(s.remoteAddress.toIPv4Address());
        } else {
            // An IPv6 address comes as 16 bytes already in network order and is copied as it is.
            memcpy(s.localRaw, s.localAddress.toIPv6Address().c, 16);
            memcpy(s.remoteRaw, s.remoteAddress.toIPv6Address().c, 16);
        }
        return s;
    };
    const QList<SocketRecord> sockets = {
        socket(IPPROTO_TCP, AF_INET, "0.0.0.0", 22, "0.0.0.0", 0, TCP_LISTEN, 10),
        socket(IPPROTO_TCP, AF_INET, "192.0.2.10", 40000, "198.51.100.7", 443, TCP_ESTABLISHED, 11),
        socket(IPPROTO_TCP, AF_INET, "192.0.2.10", 40001, "198.51.100.7", 443, TCP_TIME_WAIT, 0),
        socket(IPPROTO_TCP, AF_INET6, "2001:db8:19::10", 50000, "2001:db8::7", 443, TCP_ESTABLISHED, 12),
        socket(IPPROTO_UDP, AF_INET, "0.0.0.0", 53, "0.0.0.0", 0, TCP_CLOSE, 13),
        socket(IPPROTO_UDP, AF_INET6, "::", 5353, "::", 0, TCP_CLOSE, 99),
    };
    // Inode 13 has a process without a name. Inode 99 of the last socket is left out, and 0
    // belongs to the waiting connection, which has no owner.
    const QHash<quint32, ProcessRecord> owners = {
        {10, {100, "/usr/sbin/sshd"}}, {11, {200, "/usr/bin/curl"}}, {12, {201, "curl"}}, {13, {300, ""}}};
    const QList<NetinfoRow> all = NetinfoViews::connectionRows(sockets, owners, endpoints(true));
    QCOMPARE(all.size(), 6);
    QCOMPARE(all[0].cells,
             (QStringList{"TCPv4", "0.0.0.0:22", "0.0.0.0:0", "LISTENING", "/usr/sbin/sshd:100"}));
    QCOMPARE(all[1].cells, (QStringList{"TCPv4", "192.0.2.10:40000", "198.51.100.7:443", "ESTABLISHED",
                                        "/usr/bin/curl:200"}));
    // Without an owner the process cell still has its usual form, with "?" for the name and 0 for
    // the pid.
    QCOMPARE(all[2].cells,
             (QStringList{"TCPv4", "192.0.2.10:40001", "198.51.100.7:443", "TIME_WAIT", "?:0"}));
    QCOMPARE(all[3].cells, (QStringList{"TCPv6", "[2001:db8:19::10]:50000", "[2001:db8::7]:443",
                                        "ESTABLISHED", "curl:201"}));
    // The name is missing but the pid is known and stays. UDP has no peer and no state to show,
    // hence "*:*" and an empty cell.
    QCOMPARE(all[4].cells, (QStringList{"UDPv4", "0.0.0.0:53", "*:*", "", "?:300"}));
    // The brackets separate the colons of the IPv6 address from the one before the port.
    QCOMPARE(all[5].cells, (QStringList{"UDPv6", "[::]:5353", "*:*", "", "?:0"}));
    const QList<NetinfoRow> connected = NetinfoViews::connectionRows(sockets, owners, endpoints(false));
    // Of the six, the listener and the two UDP sockets drop out. The connection in TIME_WAIT
    // stays, although no process owns it.
    QCOMPARE(connected.size(), 3);
    // The key of a socket does not depend on the option, so a row can be recognised when the
    // option is switched.
    QCOMPARE(connected[0].key, all[1].key);
    QCOMPARE(connected[1].key, all[2].key);
    QCOMPARE(connected[2].key, all[3].key);
}

// The flags say which side the endpoint is on and which protocol's service names apply. Qt Test
// stores the plain string literals as QString, which is what the columns are declared as.
void NetinfoViewsTest::endpointTextsByName_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("local");
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QString>("text");
    QTest::newRow("local v4") << "192.0.2.10" << 22 << true << false << "pc:ssh";
    // An unspecified address means this machine, even on the remote side, so the own host name is
    // shown. Port 0 has no service and stays a number.
    QTest::newRow("unspecified remote") << "0.0.0.0" << 0 << false << false << "pc:0";
    QTest::newRow("unspecified v6") << "::" << 443 << true << false << "pc:https";
    QTest::newRow("remote v4 named") << "198.51.100.7" << 443 << false << false << "web.example.test:https";
    QTest::newRow("remote v6 named, no brackets")
        << "2001:db8::7" << 443 << false << false << "web6.example.test:https";
    // While the lookup has no name yet, the address is shown instead, and then it needs its
    // brackets again.
    QTest::newRow("remote v6 not yet named")
        << "2001:db8::8" << 443 << false << false << "[2001:db8::8]:https";
    // Host and port are replaced independently; here neither has a name.
    QTest::newRow("port without a service")
        << "198.51.100.8" << 40000 << false << false << "198.51.100.8:40000";
    QTest::newRow("udp service") << "192.0.2.10" << 53 << true << true << "pc:domain";
}

// Calls the same endpoint with names and without, and records which hosts the text asks for.
void NetinfoViewsTest::endpointTextsByName()
{
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(bool, local);
    QFETCH(bool, udp);
    QFETCH(QString, text);
    ConnectionOptions options;
    options.byName = true;
    options.hostName = "pc";
    QStringList asked;
    // Stands in for the name lookup. An empty result means that no name is known, and the list of
    // questions lets the test see whether a lookup was made at all.
    options.remoteName = [&](const QHostAddress &a) {
        asked += a.toString();
        if (a == QHostAddress("198.51.100.7"))
            return QStringLiteral("web.example.test");
        if (a == QHostAddress("2001:db8::7"))
            return QStringLiteral("web6.example.test");
        return QString();
    };
    QCOMPARE(NetinfoViews::endpointText(QHostAddress(address), quint16(port), local, udp, options), text);
    // Only remote, specified hosts are looked up.
    QCOMPARE(asked.isEmpty(), local || QHostAddress(address).isEqual(QHostAddress::AnyIPv4) ||
                                  QHostAddress(address).isEqual(QHostAddress::AnyIPv6));
    // With names switched off, the own host name must not appear on any endpoint, including those
    // where it was shown above.
    options.byName = false;
    QVERIFY(!NetinfoViews::endpointText(QHostAddress(address), quint16(port), local, udp, options)
                 .startsWith("pc"));
    // The host is replaced together with its brackets and the port is kept, so the split has to be
    // at the last colon, not the first.
    QCOMPARE(NetinfoViews::withHost("[2001:db8::7]:443", "name"), QStringLiteral("name:443"));
}

// Passes tables with only a few counters, so that most rows show what a missing one looks like.
// The two maps name their counters differently: group, point and name for IPv4, one joined word
// for IPv6.
void NetinfoViewsTest::statisticsRowsLeaveMissingCountersEmpty()
{
    const QLocale en(QLocale::English, QLocale::UnitedStates);
    const CounterMap snmp = {
        {"Ip.InReceives", 1234567}, {"Icmp.InMsgs", 3}, {"IcmpMsg.InType8", 2}, {"Udp.InDatagrams", 5}};
    const CounterMap snmp6 = {{"Ip6InReceives", 9}, {"Ip6InNoRoutes", 1}, {"Icmp6OutType135", 4}};
    const QList<NetinfoRow> ip = NetinfoViews::ipStatisticsRows(snmp, snmp6, en);
    // 17 rows for each family. The IPv6 rows follow in the same order, so the partner of row n is
    // row n + 17: row 8 and row 25 below are both the routing discards.
    QCOMPARE(ip.size(), 34);
    QCOMPARE(ip[0].cells, (QStringList{"IPv4", "Packets Received", "1,234,567"}));
    QCOMPARE(ip[8].cells, (QStringList{"IPv4", "Routing Discards", ""})); // Linux keeps none for IPv4
    QCOMPARE(ip[1].cells.value(2), QString()); // not in the table given: empty, not 0
    QCOMPARE(ip[17].cells, (QStringList{"IPv6", "Packets Received", "9"}));
    QCOMPARE(ip[25].cells, (QStringList{"IPv6", "Routing Discards", "1"}));
    // Without IPv6 counters the IPv6 rows are left out.
    QCOMPARE(NetinfoViews::ipStatisticsRows(snmp, {}, en).size(), 17);
    const QList<NetinfoRow> icmp = NetinfoViews::icmpStatisticsRows(snmp, snmp6, en);
    // The two protocols have different message types, so the counts differ and the IPv6 rows start
    // at 15.
    QCOMPARE(icmp.size(), 15 + 17);
    // The total of sent messages is not in the table and stays empty, while a single message type
    // that is missing counts as 0 in the row checked next.
    QCOMPARE(icmp[0].cells, (QStringList{"ICMPv4", "Messages", "3", ""}));
    QCOMPARE(icmp[7].cells, (QStringList{"ICMPv4", "Echos", "2", "0"})); // unseen type: 0
    QCOMPARE(icmp[14].cells.value(1), QStringLiteral("Router Advertisements"));
    // Row 13 of the IPv6 part. Only the outgoing count of type 135 is in the table, so the
    // received side shows 0 and the sent side 4.
    QCOMPARE(icmp[15 + 13].cells, (QStringList{"ICMPv6", "Neighbor Solicitations", "0", "4"}));
    QCOMPARE(icmp.last().cells.value(1), QStringLiteral("Router Renumberings"));
    const QList<NetinfoRow> udp = NetinfoViews::udpStatisticsRows(snmp, snmp6, en);
    QCOMPARE(udp.size(), 8);
    QCOMPARE(udp[0].cells, (QStringList{"UDPv4", "Datagrams Received", "5"}));
    QCOMPARE(udp[4].cells.value(0), QStringLiteral("UDPv6"));
    // Neither map holds a TCP counter; the rows are there all the same.
    QCOMPARE(NetinfoViews::tcpStatisticsRows(snmp, snmp6, en).size(), 8);

    DeviceCounters lo{"lo", 100, 10, 1, 2, 0, 100, 10, 0, 0};
    // The values after the name are bytes, packets, errors, discards and multicast packets
    // received, then bytes, packets, errors and discards sent. The byte count is larger than 32
    // bits can hold.
    DeviceCounters eth{"eth0", 5000000000ull, 50, 3, 4, 20, 7000, 60, 5, 6};
    LinkRecord ethLink;
    ethLink.index = 2;
    ethLink.name = "eth0";
    // An interface index of -1 adds up all devices; the link list may then be empty, since no
    // device has to be picked.
    const QList<NetinfoRow> all = NetinfoViews::interfaceStatisticsRows({lo, eth}, {}, -1, en);
    QCOMPARE(all.size(), 6);
    // 100 + 5,000,000,000 received and 100 + 7,000 sent.
    QCOMPARE(all[0].cells, (QStringList{"Bytes", "5,000,000,100", "7,100"}));
    // Received packets less the multicast ones: 10 + 50 - 20 = 40. Multicast is counted only on
    // the receiving side, so the sent cells of this row and the next stay empty.
    QCOMPARE(all[1].cells, (QStringList{"Unicast Packets", "40", ""}));
    QCOMPARE(all[2].cells, (QStringList{"Non-unicast Packets", "20", ""}));
    // Received 2 + 4, sent 0 + 6.
    QCOMPARE(all[3].cells, (QStringList{"Discards", "6", "6"}));
    // Received 1 + 3, sent 0 + 5.
    QCOMPARE(all[4].cells, (QStringList{"Errors", "4", "5"}));
    QCOMPARE(all[5].cells, (QStringList{"Unknown Protocols", "", ""}));
    // Device counters carry a name but no index, so the link list is needed to get from index 2 to
    // "eth0"; loopback is then left out of the sums.
    const QList<NetinfoRow> one = NetinfoViews::interfaceStatisticsRows({lo, eth}, {ethLink}, 2, en);
    QCOMPARE(one[0].cells, (QStringList{"Bytes", "5,000,000,000", "7,000"}));
}

// Checks the step from the last view back to the first and two steps in between.
void NetinfoViewsTest::statisticsCycleWrapsAround()
{
    QCOMPARE(NetinfoViews::next(stUdp), stNic);
    QCOMPARE(NetinfoViews::next(stNic), stArp);
    QCOMPARE(NetinfoViews::next(stRoute), stConnections);
}

// Follows one model through a rebuild, a refresh with all kinds of change, single cell updates and
// a refresh that changes nothing, counting the signals that a view would receive.
void NetinfoViewsTest::refreshKeepsRowsInPlaceAppendsNewRemovesGone()
{
    NetinfoTableModel model;
    model.rebuild(stArp, {{"a", {"IPv4", "192.0.2.1", "m", "Reachable", "2"}},
                          {"b", {"IPv4", "192.0.2.2", "m", "Stale", "2"}},
                          {"c", {"IPv4", "192.0.2.3", "m", "Stale", "2"}},
                          {"d", {"IPv4", "192.0.2.4", "m", "Stale", "2"}}});
    QCOMPARE(model.columnCount(), 5);
    QCOMPARE(model.headerData(3, Qt::Horizontal).toString(), QStringLiteral("State"));
    // The spies are created after the rebuild, so its signals are not in the counts below.
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // "e" is new and comes first in the table, "b" and "c" are gone, "d" changed state, and only
    // the state is a cell the view updates (the MAC change of "a" is not taken).
    model.refresh({{"e", {"IPv4", "192.0.2.5", "m", "Incomplete", "2"}},
                   {"d", {"IPv4", "192.0.2.4", "m", "Reachable", "2"}},
                   {"a", {"IPv4", "192.0.2.1", "other", "Reachable", "2"}}});
    // A reset would make an attached view drop its selection and scroll position, which a refresh
    // in place is there to avoid.
    QCOMPARE(reset.count(), 0);
    QCOMPARE(model.rowCount(), 3);
    // The remaining rows keep their old order, "a" before "d", although the new table lists them
    // the other way round; "e" goes to the end although it came first.
    QCOMPARE(model.rows()[0].key, QByteArray("a"));
    QCOMPARE(model.rows()[1].key, QByteArray("d"));
    QCOMPARE(model.rows()[2].key, QByteArray("e"));
    // Still the old MAC, not "other".
    QCOMPARE(model.data(model.index(0, 2)).toString(), QStringLiteral("m"));
    QCOMPARE(model.data(model.index(1, 3)).toString(), QStringLiteral("Reachable"));
    QCOMPARE(model.data(model.index(2, 3)).toString(), QStringLiteral("Incomplete"));
    // "b" and "c" were rows 1 and 2, next to each other, and are removed as one range with one
    // signal.
    QCOMPARE(removed.count(), 1); // b and c in one run
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(changed.count(), 1); // only d's state
    // The index follows the moved rows: a key found after removals points at its new place.
    QCOMPARE(model.rowOfKey("d"), 1);
    QCOMPARE(model.rowOfKey("e"), 2);
    // A key that is gone gives -1, so the result has to be checked before it is used as a row.
    QCOMPARE(model.rowOfKey("b"), -1);
    // Returns whether the key was found. This change sends the second dataChanged signal; the call
    // for the removed row below changes nothing and sends none.
    QVERIFY(model.setCell("e", 3, QStringLiteral("Reachable")));
    QVERIFY(!model.setCell("b", 3, QStringLiteral("Reachable")));
    // A second refresh with the same table changes nothing.
    model.refresh({{"a", {"IPv4", "192.0.2.1", "m", "Reachable", "2"}},
                   {"d", {"IPv4", "192.0.2.4", "m", "Reachable", "2"}},
                   {"e", {"IPv4", "192.0.2.5", "m", "Reachable", "2"}}});
    QCOMPARE(removed.count(), 1);
    QCOMPARE(inserted.count(), 1);
    // One signal from the state of "d" and one from setCell; the second refresh adds none, because
    // its cells equal those already shown.
    QCOMPARE(changed.count(), 2);
}

// The model and its spies work without widgets, so a QCoreApplication is enough and no display is
// needed.
QTEST_GUILESS_MAIN(NetinfoViewsTest)
#include "tst_netinfo_views.moc"
