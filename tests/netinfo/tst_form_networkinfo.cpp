// TForm_Networkinfo against the real kernel in a private network namespace: the views show the
// namespace's known routes, neighbours, addresses and the test's own sockets with the right texts,
// refresh in place, rebuild on a change of view, and give a report of what is on show.
#include "client/netinfo/form_networkinfo.h"
#include "netinfo_namespace.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <QTemporaryDir>

#include <linux/capability.h>
#include <net/if.h>
#include <sys/mount.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>

namespace {
// The rows whose cells start with the given ones.
QList<QStringList> rowsStartingWith(const NetinfoTableModel &model, const QStringList &start)
{
    // A row with fewer cells than start doesn't match, since mid() then gives a shorter list. The
    // full cells of the matches come back in model order, so comparing the result with a one-row
    // list also checks that no second row matches.
    QList<QStringList> found;
    for (const NetinfoRow &row : model.rows())
        if (row.cells.mid(0, start.size()) == start)
            found.append(row.cells);
    return found;
}
// Takes CAP_NET_ADMIN out of (or back into) the calling thread's effective set; it stays permitted.
bool setNetAdmin(bool on)
{
    // Pid 0 means the calling thread. Version 3 of the interface spreads the 64 capability bits
    // over two 32-bit blocks, hence the array of two; CAP_NET_ADMIN is below 32 and so sits in
    // data[0].
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    // The sets just read are changed by one bit and written back whole. The permitted set isn't
    // touched, which is what lets a later call with true raise the bit again.
    if (on)
        data[0].effective |= 1u << CAP_NET_ADMIN;
    else
        data[0].effective &= ~(1u << CAP_NET_ADMIN);
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Gives the index of the first match, or -1 when there is none; tests also compare against -1 to
// check that a row is gone.
int rowStartingWith(const NetinfoTableModel &model, const QStringList &start)
{
    for (int i = 0; i < model.rows().size(); ++i)
        if (model.rows()[i].cells.mid(0, start.size()) == start)
            return i;
    return -1;
}
} // namespace

// Qt Test runs the private slots in the order they are declared, initTestCase first, all in one
// process. They share the namespace built there, so a route, address or socket that one test
// leaves behind is visible to the next ones. The forms are local to their tests and start fresh.
class FormNetworkinfoTest : public QObject
{
    Q_OBJECT
    QString m_vm0;

private slots:
    void initTestCase();
    void opensOnTheRouteViewWithBothFamilies();
    void neighbourAndAddressViews();
    void connectionsViewShowsOwnSocketsAndRefreshesInPlace();
    void allEndpointsOffDropsListeningAndUdpRows();
    void changingTheViewRebuildsAndResetsTheInterfaceChoice();
    void statisticsViewsCarryTheKernelsCounters();
    void reportOfTheViewOnShow();
    void closeConnectionResetsItOrShowsTheRefusal();
    void byNameResolvesEachRemoteAddressOnce();
    void saveReplacesOrAppendsTitledBlocks();
    void autoRefreshRefreshesAndSaves();
};

void FormNetworkinfoTest::initTestCase()
{
    // The namespaces must be entered before anything is built, or the mounts and links would land
    // in the host's own. A skip here in initTestCase skips all the test functions.
    const QString skip = NetinfoNamespace::enter();
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    QVERIFY(NetinfoNamespace::buildKnownSet());
    // The index is looked up after the build, as it exists only once vm0 does, and in this
    // namespace only. It is kept as text because the views show it in their cells.
    m_vm0 = QString::number(if_nametoindex("vm0"));
}

void FormNetworkinfoTest::opensOnTheRouteViewWithBothFamilies()
{
    TForm_Networkinfo form;
    form.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    QCOMPARE(form.statType(), stRoute);
    // A new form has its view chosen but no columns yet; the first refresh fills them in.
    QVERIFY(!form.model()->hasColumns());
    // The spy has to exist before the refresh to catch the "Updating..." signal as well as
    // "Ready". Two signals for one refresh is also what autoRefreshRefreshesAndSaves counts on.
    QSignalSpy status(&form, &TForm_Networkinfo::statusChanged);
    QString error;
    QVERIFY2(form.refresh(&error), qPrintable(error));
    QCOMPARE(status.count(), 2);
    QCOMPARE(status[0], (QVariantList{"Updating...", "Route Table"}));
    QCOMPARE(status[1], (QVariantList{"Ready", "Route Table"}));
    QCOMPARE(form.model()->columnCount(), 6);
    const NetinfoTableModel &model = *form.model();
    // The families fill the cells differently: IPv6 keeps the prefix length in the destination,
    // leaves the mask empty and names the interface by index, while IPv4 has a dotted mask and
    // names the interface by its local address.
    QCOMPARE(rowsStartingWith(model, {"IPv6", "2001:db8::/32"}),
             (QList<QStringList>{{"IPv6", "2001:db8::/32", "", "2001:db8:19::1", m_vm0, "9"}}));
    QCOMPARE(rowsStartingWith(model, {"IPv4", "198.51.100.0"}),
             (QList<QStringList>{{"IPv4", "198.51.100.0", "255.255.255.0", "192.0.2.1", "192.0.2.10", "7"}}));
    QCOMPARE(rowsStartingWith(model, {"IPv4", "192.0.2.0", "255.255.255.0", "On-link"}).size(), 1);
    // The route over two next hops shows as one row for each hop.
    QCOMPARE(rowsStartingWith(model, {"IPv4", "203.0.113.0", "255.255.255.0"}).size(), 2);

    // A route added and one deleted: the rows before keep their place, the new one comes last.
    const QList<NetinfoRow> before = model.rows();
    // One route comes and one goes, so the row count stays equal and only the keys can tell
    // whether rows moved. The list in before is a copy; model is a reference and follows the
    // refresh.
    QVERIFY(NetinfoNamespace::run("ip -6 route add 2001:db8:77::/48 dev vm0 metric 3"));
    QVERIFY(NetinfoNamespace::run("ip route del 198.51.100.0/24"));
    QVERIFY(form.refresh());
    QCOMPARE(model.rows().last().cells, (QStringList{"IPv6", "2001:db8:77::/48", "", "On-link", m_vm0, "3"}));
    QCOMPARE(model.rows().size(), before.size());
    QList<QByteArray> keptKeys, expectedKeys;
    // Expected are the old keys in their old order without the deleted route. The loop after it
    // stops one short of the end, leaving out the new last row, so the comparison covers order as
    // well as content.
    for (const NetinfoRow &row : before)
        if (row.cells.value(1) != QLatin1String("198.51.100.0"))
            expectedKeys.append(row.key);
    for (int i = 0; i + 1 < model.rows().size(); ++i)
        keptKeys.append(model.rows()[i].key);
    QCOMPARE(keptKeys, expectedKeys);
    // Puts the known set back for the tests that follow.
    QVERIFY(NetinfoNamespace::run("ip -6 route del 2001:db8:77::/48 dev vm0"));
    QVERIFY(NetinfoNamespace::run("ip route add 198.51.100.0/24 via 192.0.2.1 dev vm0 metric 7"));
}

void FormNetworkinfoTest::neighbourAndAddressViews()
{
    TForm_Networkinfo form;
    QVERIFY(form.showView(stArp));
    // Link addresses are shown with dashes and the neighbour states as words; nud permanent
    // becomes "Permanent" and nud stale "Stale".
    QCOMPARE(rowsStartingWith(*form.model(), {"IPv4", "192.0.2.1"}),
             (QList<QStringList>{{"IPv4", "192.0.2.1", "02-00-00-00-19-aa", "Permanent", m_vm0}}));
    QCOMPARE(rowsStartingWith(*form.model(), {"IPv6", "2001:db8:19::1"}),
             (QList<QStringList>{{"IPv6", "2001:db8:19::1", "02-00-00-00-19-bb", "Stale", m_vm0}}));
    // A state change is rewritten in place.
    const int at = form.model()->rowOfKey(form.model()->rows()[0].key);
    // Only the state changes, not the address or the device, so the same neighbour must be found
    // with a new fourth cell.
    QVERIFY(NetinfoNamespace::run(
        "ip -6 neigh change 2001:db8:19::1 lladdr 02:00:00:00:19:bb dev vm0 nud permanent"));
    QVERIFY(form.refresh());
    QCOMPARE(rowsStartingWith(*form.model(), {"IPv6", "2001:db8:19::1"}).value(0).value(3),
             QStringLiteral("Permanent"));
    QCOMPARE(form.model()->rowOfKey(form.model()->rows()[0].key), at);

    QVERIFY(form.showView(stIpAddr));
    QCOMPARE(form.model()->columnCount(), 4);
    QCOMPARE(rowsStartingWith(*form.model(), {"IPv4", "192.0.2.10"}),
             (QList<QStringList>{{"IPv4", "192.0.2.10", "255.255.255.0", m_vm0}}));
    QCOMPARE(rowsStartingWith(*form.model(), {"IPv6", "2001:db8:19::10"}),
             (QList<QStringList>{{"IPv6", "2001:db8:19::10", "", m_vm0}}));
    // The loopback address comes from bringing lo up; no command adds it.
    QCOMPARE(rowsStartingWith(*form.model(), {"IPv4", "127.0.0.1", "255.0.0.0"}).size(), 1);
    // The link-local address of vm0 carries its scope.
    bool scoped = false;
    // The kernel gives vm0 its fe80:: address when the link comes up, so the exact text isn't
    // known beforehand. The check looks for the ending "%" plus the interface index, and scoped
    // stays false if no such address is listed at all.
    for (const NetinfoRow &row : form.model()->rows())
        if (row.cells.value(1).startsWith("fe80::") && row.cells.value(3) == m_vm0)
            scoped = row.cells.value(1).endsWith("%" + m_vm0);
    QVERIFY(scoped);

    QVERIFY(form.showView(stNic));
    // A veth link reports a speed of 10 Gbit/s, shown here in bits per second. No locale is set on
    // this form, so the expected digits are grouped by the default one.
    QCOMPARE(rowsStartingWith(*form.model(), {"vm0"}),
             (QList<QStringList>{{"vm0", "02-00-00-00-19-01", QLocale().toString(10000000000ll), m_vm0}}));
    QCOMPARE(rowsStartingWith(*form.model(), {"lo"}).value(0).value(2), QString()); // no speed known
}

void FormNetworkinfoTest::connectionsViewShowsOwnSocketsAndRefreshesInPlace()
{
    // The owner cell reads as the program's path, a colon and the process id. All the sockets
    // below belong to this process, so one text serves for each of them.
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget() + ":" +
                         QString::number(QCoreApplication::applicationPid());
    QTcpServer server;
    // With no port given the system picks a free one, so the expected text can be put together
    // only after listen() has succeeded.
    QVERIFY(server.listen(QHostAddress(QStringLiteral("192.0.2.10"))));
    const QString listenText = "192.0.2.10:" + QString::number(server.serverPort());
    QTcpServer server6;
    QVERIFY(server6.listen(QHostAddress(QStringLiteral("2001:db8:19::10"))));
    QUdpSocket udp;
    QVERIFY(udp.bind(QHostAddress(QStringLiteral("2001:db8:19::10")), 0));

    TForm_Networkinfo form;
    QVERIFY(form.showView(stConnections));
    const NetinfoTableModel &model = *form.model();
    QCOMPARE(rowsStartingWith(model, {"TCPv4", listenText}),
             (QList<QStringList>{{"TCPv4", listenText, "0.0.0.0:0", "LISTENING", self}}));
    QCOMPARE(rowsStartingWith(model, {"TCPv6", "[2001:db8:19::10]:" + QString::number(server6.serverPort())}),
             (QList<QStringList>{{"TCPv6", "[2001:db8:19::10]:" + QString::number(server6.serverPort()),
                                  "[::]:0", "LISTENING", self}}));
    // UDP has no connection: the remote cell is "*:*" and the state is empty.
    QCOMPARE(rowsStartingWith(model, {"UDPv6", "[2001:db8:19::10]:" + QString::number(udp.localPort())}),
             (QList<QStringList>{
                 {"UDPv6", "[2001:db8:19::10]:" + QString::number(udp.localPort()), "*:*", "", self}}));
    // Taken before the client connects. Both ends of the connection live in this namespace, so it
    // adds two rows, at rowsBefore and rowsBefore + 1.
    const int rowsBefore = int(model.rows().size());

    QTcpSocket client;
    client.connectToHost(QHostAddress(QStringLiteral("192.0.2.10")), server.serverPort());
    QVERIFY(client.waitForConnected(5000));
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket *accepted = server.nextPendingConnection();
    const QString clientText = "192.0.2.10:" + QString::number(client.localPort());
    QVERIFY(form.refresh());
    QCOMPARE(model.rows().size(), rowsBefore + 2);
    // Both ends of the new connection come after the rows there were.
    const QList<NetinfoRow> tail = model.rows().mid(rowsBefore);
    // A set, because either end may be listed first.
    QSet<QStringList> ends;
    for (const NetinfoRow &row : tail)
        ends.insert(row.cells);
    QCOMPARE(ends, (QSet<QStringList>{{"TCPv4", clientText, listenText, "ESTABLISHED", self},
                                      {"TCPv4", listenText, clientText, "ESTABLISHED", self}}));

    // The server closes: its side moves on to FIN_WAIT, the client's to CLOSE_WAIT, in place.
    accepted->close();
    const QList<NetinfoRow> beforeClose = model.rows();
    // The comma expression refreshes on every poll; without that the model would keep showing the
    // old state however long the wait. The kernel needs a moment to carry the close to the
    // client's side.
    QTRY_VERIFY_WITH_TIMEOUT(
        (form.refresh(), rowsStartingWith(model, {"TCPv4", clientText}).value(0).value(3) == "CLOSE_WAIT"),
        5000);
    // The rows are still found by their old keys, so a key can't depend on the state or owner,
    // both of which have just changed.
    for (const NetinfoRow &row : beforeClose)
        QVERIFY2(model.rowOfKey(row.key) >= 0, qPrintable(row.cells.join(' ')));
    QCOMPARE(model.rowOfKey(tail[0].key), rowsBefore);
    QCOMPARE(model.rowOfKey(tail[1].key), rowsBefore + 1);
    // The closed server side has no owner any more; its row says so in place.
    QCOMPARE(rowsStartingWith(model, {"TCPv4", listenText, clientText}).value(0).value(4),
             QStringLiteral("?:0"));
}

void FormNetworkinfoTest::allEndpointsOffDropsListeningAndUdpRows()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    // The kernel completes the handshake from the listen queue, so the connection is established
    // without the server accepting it.
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(5000));
    QUdpSocket udp;
    QVERIFY(udp.bind(QHostAddress::LocalHost, 0));

    TForm_Networkinfo form;
    QVERIFY(form.showView(stConnections));
    // Only this test's endpoints: earlier tests leave TIME_WAIT rows behind.
    const QString port = ":" + QString::number(server.serverPort()),
                  udpPort = ":" + QString::number(udp.localPort());
    // Collects "protocol/state" for rows that touch one of the two ports, the server's on either
    // side or the UDP socket's local one. UDP has an empty state, which gives "UDPv4/".
    auto states = [&] {
        QSet<QString> seen;
        for (const NetinfoRow &row : form.model()->rows())
            if (row.cells[1].endsWith(port) || row.cells[2].endsWith(port) || row.cells[1].endsWith(udpPort))
                seen.insert(row.cells[0] + "/" + row.cells[3]);
        return seen;
    };
    QVERIFY(states().contains("TCPv4/LISTENING"));
    QVERIFY(states().contains("UDPv4/"));
    // There is no refresh() here: the switch itself must bring the model up to date. Both ends of
    // the connection are still listed, but they have the same state and fall together into one
    // entry of the set.
    form.setAllEndpoints(false);
    QCOMPARE(states(), (QSet<QString>{"TCPv4/ESTABLISHED"}));
    form.setAllEndpoints(true);
    QVERIFY(states().contains("TCPv4/LISTENING"));
    QVERIFY(states().contains("UDPv4/"));
}

void FormNetworkinfoTest::changingTheViewRebuildsAndResetsTheInterfaceChoice()
{
    TForm_Networkinfo form;
    form.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    QVERIFY(form.showView(stIf));
    QCOMPARE(form.model()->columnCount(), 3);
    // A choice of interface belongs to the view on show: it has to survive a refresh but not a
    // change of view.
    form.setIfIndex(if_nametoindex("vm1"));
    QCOMPARE(form.ifIndex(), int(if_nametoindex("vm1")));
    // Counts full rebuilds. A refresh of the same view must update rows without a model reset; a
    // new view must cause one.
    QSignalSpy reset(form.model(), &QAbstractItemModel::modelReset);
    QVERIFY(form.refresh()); // in place: the choice stays
    QCOMPARE(reset.count(), 0);
    QCOMPARE(form.ifIndex(), int(if_nametoindex("vm1")));
    QVERIFY(form.showNextView()); // the IP statistics
    QCOMPARE(form.statType(), stIp);
    QVERIFY(reset.count() > 0);
    // -1 stands for no interface chosen.
    QCOMPARE(form.ifIndex(), -1);
    QCOMPARE(form.model()->columnCount(), 3);
    // Both views have three columns, so the column count can't tell them apart; the header text
    // can.
    QCOMPARE(form.model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("IP Description"));
}

void FormNetworkinfoTest::statisticsViewsCarryTheKernelsCounters()
{
    TForm_Networkinfo form;
    form.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    QVERIFY(form.showView(stUdp));
    // Reads one counter back from its text. The US locale set above groups digits with commas, so
    // "1,234" is stripped to 1234. Anything but exactly one matching row gives -1, which the
    // checks for >= 0 catch.
    auto value = [&](const QString &protocol, const QString &description) {
        const QList<QStringList> rows = rowsStartingWith(*form.model(), {protocol, description});
        return rows.size() == 1 ? rows[0].value(2).remove(',').toLongLong() : -1;
    };
    const qint64 sent = value("UDPv6", "Datagrams Sent");
    QVERIFY(sent >= 0);
    QUdpSocket udp;
    // The counters belong to the network namespace, where nothing else sends UDP over IPv6, so the
    // count can be expected to grow by exactly three. The target is a neighbour with a known link
    // address and needs no lookup.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(udp.writeDatagram("x", QHostAddress(QStringLiteral("2001:db8:19::1")), 9), qint64(1));
    QVERIFY(form.refresh());
    QCOMPARE(value("UDPv6", "Datagrams Sent"), sent + 3);
    QCOMPARE(form.model()->rows().size(), 8);

    QVERIFY(form.showView(stIcmp));
    QCOMPARE(form.model()->rows().size(), 15 + 17);
    QVERIFY(form.showView(stTcp));
    QCOMPARE(form.model()->rows().size(), 8);
    QVERIFY(value("TCPv4", "Active Opens") >= 0);
}

void FormNetworkinfoTest::reportOfTheViewOnShow()
{
    TForm_Networkinfo form;
    QVERIFY(form.showView(stRoute));
    // A fixed time passed in, so the report doesn't depend on the clock.
    const QDateTime when(QDate(2026, 12, 15), QTime(0, 40, 5));
    const QStringList lines = form.report(when).split("\r\n");
    QVERIFY(lines[0].isEmpty());
    QVERIFY(lines[1].startsWith("*** Route Table ("));
    QVERIFY(lines[2].isEmpty());
    QVERIFY(lines[3].startsWith("Protocol Network Destination"));
    // The rule is as wide as the columns with the spaces between them: 8 + 44 + 15 + 15 + 15 + 9
    // makes 106, and five spaces bring it to 111.
    QCOMPARE(lines[4], QString(111, '='));
    // Five lines come before the rows (empty, title, empty, header, rule). The last line ends in a
    // line break too, so split() adds one empty piece at the end.
    QCOMPARE(lines.size(), 5 + form.model()->rowCount() + 1);
    // Text columns are filled up on the right and the metric on the left. The 15 blanks are the
    // mask column, which is empty for IPv6.
    const QString six = "IPv6     " + QStringLiteral("2001:db8::/32").leftJustified(44) + ' ' +
                        QString(15, ' ') + ' ' + QStringLiteral("2001:db8:19::1").leftJustified(15) + ' ' +
                        m_vm0.leftJustified(15) + ' ' + QStringLiteral("9").rightJustified(9);
    QVERIFY2(lines.contains(six), qPrintable(lines.join('\n')));
}

void FormNetworkinfoTest::closeConnectionResetsItOrShowsTheRefusal()
{
    QTcpServer server, server6;
    QVERIFY(server.listen(QHostAddress(QStringLiteral("192.0.2.10"))));
    QVERIFY(server6.listen(QHostAddress(QStringLiteral("2001:db8:19::10"))));
    QTcpSocket client, client6;
    client.connectToHost(server.serverAddress(), server.serverPort());
    client6.connectToHost(server6.serverAddress(), server6.serverPort());
    QVERIFY(client.waitForConnected(5000) && client6.waitForConnected(5000));
    QVERIFY(server.waitForNewConnection(5000));
    const QString clientText = "192.0.2.10:" + QString::number(client.localPort());
    const QString listenText = "192.0.2.10:" + QString::number(server.serverPort());

    TForm_Networkinfo form;
    QVERIFY(form.showView(stConnections));
    const NetinfoTableModel &model = *form.model();
    // Looks for the client's end: its own address comes first. The server's end has the same two
    // addresses the other way round.
    const int row = rowStartingWith(model, {"TCPv4", clientText, listenText, "ESTABLISHED"});
    QVERIFY(row >= 0);
    QVERIFY(form.canCloseConnection(row));
    // Only an established IPv4 connection is offered for closing here: the listener, the IPv6
    // connection and row numbers outside the model, on either side, are turned down.
    QVERIFY(
        !form.canCloseConnection(rowStartingWith(model, {"TCPv4", listenText, "0.0.0.0:0", "LISTENING"})));
    const int row6 =
        rowStartingWith(model, {"TCPv6", "[2001:db8:19::10]:" + QString::number(client6.localPort())});
    QVERIFY(row6 >= 0);
    QVERIFY(!form.canCloseConnection(row6));
    QVERIFY(!form.canCloseConnection(-1));
    QVERIFY(!form.canCloseConnection(model.rowCount()));

    // Without CAP_NET_ADMIN the kernel refuses: the system's text, and the row stays.
    QVERIFY(setNetAdmin(false));
    QString error;
    // The result is kept rather than checked at once, because a failing QVERIFY returns from the
    // test. This way the capability is back before any check on the outcome can end the function.
    const bool closedWithoutRight = form.closeConnection(row, &error);
    QVERIFY(setNetAdmin(true));
    QVERIFY(!closedWithoutRight);
    QCOMPARE(error, QString::fromLocal8Bit(::strerror(EPERM)));
    QCOMPARE(model.rows()[row].cells.value(1), clientText);
    // The refusal must leave the connection itself alone, not just its row.
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);

    error.clear();
    QVERIFY2(form.closeConnection(row, &error), qPrintable(error));
    // Checked before the next refresh, so closeConnection() must take the row out itself.
    QCOMPARE(rowStartingWith(model, {"TCPv4", clientText}), -1);
    // The socket learns of the reset through the event loop, hence the wait.
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 5000);
    QVERIFY(form.refresh());
    // The state is part of the search: what matters is that no established connection comes back
    // once the kernel is asked again.
    QCOMPARE(rowStartingWith(model, {"TCPv4", clientText, listenText, "ESTABLISHED"}), -1);
}

void FormNetworkinfoTest::byNameResolvesEachRemoteAddressOnce()
{
    // Names from a private hosts file; a name server on this namespace's loopback, where none
    // listens, so that a lookup with no entry fails at once and nothing leaves the namespace.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile hosts(dir.filePath("hosts")), resolv(dir.filePath("resolv.conf"));
    QVERIFY(hosts.open(QIODevice::WriteOnly) && resolv.open(QIODevice::WriteOnly));
    hosts.write("127.0.0.1 localhost\n192.0.2.1 gw.example.test\n2001:db8:19::1 gw6.example.test\n");
    resolv.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    hosts.close();
    resolv.close();
    // The bind mounts cover the two files only in this process's mount namespace; the host's files
    // stay as they are. They are taken off again at the end of the test.
    QVERIFY(::mount(qPrintable(hosts.fileName()), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0);
    QVERIFY(::mount(qPrintable(resolv.fileName()), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0);
    QVERIFY(NetinfoNamespace::run("ip addr add 192.0.2.1/32 dev vm1 && ip addr add 192.0.2.77/32 dev vm1 && "
                                  "ip -6 addr add 2001:db8:19::1/128 dev vm1 nodad"));

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::Any, 443)); // dual-stack: IPv4 peers arrive mapped
    QList<QTcpSocket *> clients;
    // One peer for each case: IPv4 with a name, IPv4 without one, and IPv6 with a name. The checks
    // below use the clients by their index in this order.
    for (const char *target : {"192.0.2.1", "192.0.2.77", "2001:db8:19::1"}) {
        auto *client = new QTcpSocket(this);
        client->connectToHost(QHostAddress(QString::fromLatin1(target)), 443);
        QVERIFY(client->waitForConnected(5000));
        clients.append(client);
    }

    TForm_Networkinfo form;
    form.setHostName(QStringLiteral("technician-pc"));
    QVERIFY(form.showView(stConnections));
    // As long as names are off, showing connections starts no lookup.
    QCOMPARE(form.resolverStarts(), 0);
    form.setByName(true);
    const NetinfoTableModel &model = *form.model();
    const QString local4 = "technician-pc:" + QString::number(clients[0]->localPort());
    const QString local6 = "technician-pc:" + QString::number(clients[2]->localPort());
    // Redrawn in place: local hosts at once, remote hosts once their resolver answers.
    QVERIFY(rowStartingWith(model, {"TCPv4", local4}) >= 0);
    QVERIFY(form.resolverStarts() > 0);
    QTRY_VERIFY_WITH_TIMEOUT(!form.resolving(), 10000);
    QCOMPARE(rowStartingWith(model, {"TCPv4", local4, "gw.example.test:https", "ESTABLISHED"}) >= 0, true);
    QCOMPARE(rowStartingWith(model, {"TCPv6", local6, "gw6.example.test:https", "ESTABLISHED"}) >= 0, true);
    // When the lookup fails the numeric address stays, while the port still turns into its service
    // name.
    QVERIFY(rowStartingWith(model, {"TCPv4", "technician-pc:" + QString::number(clients[1]->localPort()),
                                    "192.0.2.77:https", "ESTABLISHED"}) >= 0);
    // The listener on the unspecified address shows the host name.
    QVERIFY(rowStartingWith(model, {"TCPv6", "technician-pc:https", "technician-pc:0", "LISTENING"}) >= 0);

    // Further refreshes start no resolver again, for the names found nor for the one that failed.
    const int starts = form.resolverStarts();
    QVERIFY(form.refresh());
    QVERIFY(form.refresh());
    QCOMPARE(form.resolverStarts(), starts);
    QVERIFY(!form.resolving());

    // Off again: numeric texts redrawn in place.
    form.setByName(false);
    // The kernel chooses the source address of a connection to a local address, so either of the
    // two is accepted.
    QVERIFY(rowStartingWith(model, {"TCPv4", "192.0.2.10:" + QString::number(clients[0]->localPort()),
                                    "192.0.2.1:443", "ESTABLISHED"}) >= 0 ||
            rowStartingWith(model, {"TCPv4", "192.0.2.1:" + QString::number(clients[0]->localPort()),
                                    "192.0.2.1:443", "ESTABLISHED"}) >= 0);
    QVERIFY(rowStartingWith(model, {"TCPv6", "[2001:db8:19::1]:" + QString::number(clients[2]->localPort()),
                                    "[2001:db8:19::1]:443"}) >= 0);
    // The test object is the parent of these sockets and would keep them until the end of the run.
    // Clearing the list keeps the deleted pointers from being deleted a second time below.
    qDeleteAll(clients);
    clients.clear();

    // Many peers at once: a few resolvers run, the others wait, and every address is asked once.
    QStringList peers;
    for (int i = 100; i < 130; ++i) {
        peers += QStringLiteral("192.0.2.%1").arg(i);
        QVERIFY(NetinfoNamespace::run("ip addr add " + peers.last() + "/32 dev vm1"));
        auto *client = new QTcpSocket(this);
        client->connectToHost(QHostAddress(peers.last()), 443);
        QVERIFY(client->waitForConnected(5000));
        clients.append(client);
    }
    // A second form, so that its count of resolver starts isn't mixed with the lookups made above.
    TForm_Networkinfo busy;
    QVERIFY(busy.showView(stConnections));
    busy.setByName(true);
    QVERIFY(busy.runningResolvers() > 0);
    QVERIFY(busy.runningResolvers() <= 8);
    int most = 0;
    // Each poll notes the highest number of running resolvers so far, then asks whether all are
    // finished; the limit of 8 is thus checked along the way and not only at the start.
    QTRY_VERIFY_WITH_TIMEOUT((most = std::max(most, busy.runningResolvers()), !busy.resolving()), 20000);
    QVERIFY(most <= 8);
    QSet<QString> remotes;
    // Gathers the distinct remote hosts, without listeners, which have no peer. Cutting at the
    // last colon removes just the port, also for "[2001:db8:19::1]:https". One start for each of
    // these hosts means that no address was asked twice.
    for (const NetinfoRow &row : busy.model()->rows())
        if (row.cells[0].startsWith("TCP") && !row.cells[3].startsWith("LISTEN"))
            remotes.insert(row.cells[2].left(row.cells[2].lastIndexOf(':')));
    QVERIFY(remotes.size() >= 30);
    QCOMPARE(busy.resolverStarts(), int(remotes.size()));
    qDeleteAll(clients);
    ::umount("/etc/hosts");
    ::umount("/etc/resolv.conf");
}

void FormNetworkinfoTest::saveReplacesOrAppendsTitledBlocks()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("report.txt");
    TForm_Networkinfo form;
    QVERIFY(form.showView(stUdp));
    // Filled beforehand to show that save() empties it: false with an empty error means there is
    // no file name yet, as opposed to a failed write.
    QString error = "untouched";
    QVERIFY(!form.save(&error)); // no file yet: the window asks for one
    QVERIFY(error.isEmpty());
    QSignalSpy named(&form, &TForm_Networkinfo::fileNameChanged);
    QVERIFY(form.saveAs(file, &error));
    QCOMPARE(named.count(), 1);
    QCOMPARE(form.fileName(), file);
    // Gives the number of UDP blocks in the file, -1 if it can't be opened, and -2 if the text
    // doesn't end in CRLF or holds a line feed without a carriage return.
    auto blocks = [&] {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray text = in.readAll();
        if (!text.endsWith("\r\n") || text.count('\n') != text.count("\r\n"))
            return -2;
        return int(text.count("*** UDP Statistics ("));
    };
    QCOMPARE(blocks(), 1);
    QFile in(file);
    QVERIFY(in.open(QIODevice::ReadOnly));
    // Splitting at the line feed leaves the carriage return on each line, which is why the
    // expected lines end in one.
    const QList<QByteArray> lines = in.readAll().split('\n');
    in.close();
    QCOMPARE(lines.value(3), QByteArray("Protocol UDP Description").leftJustified(27) + ' ' +
                                 QByteArray("Value").rightJustified(25) + '\r');
    // 27 for the description, one space and 25 for the value make 53.
    QCOMPARE(lines.value(4), QByteArray(53, '=') + '\r');
    QCOMPARE(lines.size(), 5 + 8 + 1);

    form.setAppendStatistics(true);
    // Two appended blocks on top of the one from saveAs() make three; the next save with appending
    // off leaves just its own.
    QVERIFY(form.save(&error));
    QVERIFY(form.save(&error));
    QCOMPARE(blocks(), 3);
    form.setAppendStatistics(false);
    QVERIFY(form.save(&error));
    QCOMPARE(blocks(), 1);
    // Appending to a file that is not there yet simply writes it.
    QFile::remove(file);
    form.setAppendStatistics(true);
    QVERIFY(form.save(&error));
    QCOMPARE(blocks(), 1);

    // The folder doesn't exist, so the write fails. The form must then keep its earlier file name,
    // or later saves would go to a place that can't be written.
    QVERIFY(!form.saveAs(dir.filePath("missing/report.txt"), &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(form.fileName(), file);
}

void FormNetworkinfoTest::autoRefreshRefreshesAndSaves()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TForm_Networkinfo form;
    QVERIFY(form.showView(stTcp));
    // Automatic saving needs a name set beforehand, since there is no window here to ask for one.
    form.setFileName(dir.filePath("auto.txt"));
    form.setAutoSave(true);
    form.setAppendStatistics(true);
    form.setInterval(50);
    QSignalSpy status(&form, &TForm_Networkinfo::statusChanged);
    QVERIFY(!form.autoRefresh());
    form.setAutoRefresh(true);
    QVERIFY(form.autoRefresh());
    // Each refresh sends "Updating..." and "Ready", so six signals stand for three ticks.
    // Appending is on, so each save adds a block and the file shows how many there were.
    QTRY_VERIFY_WITH_TIMEOUT(status.count() >= 6, 5000); // three ticks
    form.setAutoRefresh(false);
    QVERIFY(!form.autoRefresh());
    QFile in(dir.filePath("auto.txt"));
    QVERIFY(in.open(QIODevice::ReadOnly));
    QVERIFY(in.readAll().count("*** TCP Statistics (") >= 3);
    const int after = int(status.count());
    // Four times the interval: a timer still running would raise the count in that time.
    QTest::qWait(200);
    QCOMPARE(int(status.count()), after);
}

// Runs on a QCoreApplication, so no display is needed, while timers and sockets still get their
// event loop.
QTEST_GUILESS_MAIN(FormNetworkinfoTest)
#include "tst_form_networkinfo.moc"
