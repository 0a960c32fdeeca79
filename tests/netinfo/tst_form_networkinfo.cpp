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

#include <net/if.h>

namespace {
// The rows whose cells start with the given ones.
QList<QStringList> rowsStartingWith(const NetinfoTableModel &model, const QStringList &start)
{
    QList<QStringList> found;
    for (const NetinfoRow &row : model.rows())
        if (row.cells.mid(0, start.size()) == start)
            found.append(row.cells);
    return found;
}
} // namespace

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
};

void FormNetworkinfoTest::initTestCase()
{
    const QString skip = NetinfoNamespace::enter();
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    QVERIFY(NetinfoNamespace::buildKnownSet());
    m_vm0 = QString::number(if_nametoindex("vm0"));
}

void FormNetworkinfoTest::opensOnTheRouteViewWithBothFamilies()
{
    TForm_Networkinfo form;
    form.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    QCOMPARE(form.statType(), stRoute);
    QVERIFY(!form.model()->hasColumns());
    QSignalSpy status(&form, &TForm_Networkinfo::statusChanged);
    QString error;
    QVERIFY2(form.refresh(&error), qPrintable(error));
    QCOMPARE(status.count(), 2);
    QCOMPARE(status[0], (QVariantList{"Updating...", "Route Table"}));
    QCOMPARE(status[1], (QVariantList{"Ready", "Route Table"}));
    QCOMPARE(form.model()->columnCount(), 6);
    const NetinfoTableModel &model = *form.model();
    QCOMPARE(rowsStartingWith(model, {"IPv6", "2001:db8::/32"}),
             (QList<QStringList>{{"IPv6", "2001:db8::/32", "", "2001:db8:19::1", m_vm0, "9"}}));
    QCOMPARE(rowsStartingWith(model, {"IPv4", "198.51.100.0"}),
             (QList<QStringList>{{"IPv4", "198.51.100.0", "255.255.255.0", "192.0.2.1", "192.0.2.10", "7"}}));
    QCOMPARE(rowsStartingWith(model, {"IPv4", "192.0.2.0", "255.255.255.0", "On-link"}).size(), 1);
    QCOMPARE(rowsStartingWith(model, {"IPv4", "203.0.113.0", "255.255.255.0"}).size(), 2);

    // A route added and one deleted: the rows before keep their place, the new one comes last.
    const QList<NetinfoRow> before = model.rows();
    QVERIFY(NetinfoNamespace::run("ip -6 route add 2001:db8:77::/48 dev vm0 metric 3"));
    QVERIFY(NetinfoNamespace::run("ip route del 198.51.100.0/24"));
    QVERIFY(form.refresh());
    QCOMPARE(model.rows().last().cells, (QStringList{"IPv6", "2001:db8:77::/48", "", "On-link", m_vm0, "3"}));
    QCOMPARE(model.rows().size(), before.size());
    QList<QByteArray> keptKeys, expectedKeys;
    for (const NetinfoRow &row : before)
        if (row.cells.value(1) != QLatin1String("198.51.100.0"))
            expectedKeys.append(row.key);
    for (int i = 0; i + 1 < model.rows().size(); ++i)
        keptKeys.append(model.rows()[i].key);
    QCOMPARE(keptKeys, expectedKeys);
    QVERIFY(NetinfoNamespace::run("ip -6 route del 2001:db8:77::/48 dev vm0"));
    QVERIFY(NetinfoNamespace::run("ip route add 198.51.100.0/24 via 192.0.2.1 dev vm0 metric 7"));
}

void FormNetworkinfoTest::neighbourAndAddressViews()
{
    TForm_Networkinfo form;
    QVERIFY(form.showView(stArp));
    QCOMPARE(rowsStartingWith(*form.model(), {"IPv4", "192.0.2.1"}),
             (QList<QStringList>{{"IPv4", "192.0.2.1", "02-00-00-00-19-aa", "Permanent", m_vm0}}));
    QCOMPARE(rowsStartingWith(*form.model(), {"IPv6", "2001:db8:19::1"}),
             (QList<QStringList>{{"IPv6", "2001:db8:19::1", "02-00-00-00-19-bb", "Stale", m_vm0}}));
    // A state change is rewritten in place.
    const int at = form.model()->rowOfKey(form.model()->rows()[0].key);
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
    QCOMPARE(rowsStartingWith(*form.model(), {"IPv4", "127.0.0.1", "255.0.0.0"}).size(), 1);
    // The link-local address of vm0 carries its scope.
    bool scoped = false;
    for (const NetinfoRow &row : form.model()->rows())
        if (row.cells.value(1).startsWith("fe80::") && row.cells.value(3) == m_vm0)
            scoped = row.cells.value(1).endsWith("%" + m_vm0);
    QVERIFY(scoped);

    QVERIFY(form.showView(stNic));
    QCOMPARE(rowsStartingWith(*form.model(), {"vm0"}),
             (QList<QStringList>{{"vm0", "02-00-00-00-19-01", QLocale().toString(10000000000ll), m_vm0}}));
    QCOMPARE(rowsStartingWith(*form.model(), {"lo"}).value(0).value(2), QString()); // no speed known
}

void FormNetworkinfoTest::connectionsViewShowsOwnSocketsAndRefreshesInPlace()
{
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget() + ":" +
                         QString::number(QCoreApplication::applicationPid());
    QTcpServer server;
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
    QCOMPARE(rowsStartingWith(model, {"UDPv6", "[2001:db8:19::10]:" + QString::number(udp.localPort())}),
             (QList<QStringList>{
                 {"UDPv6", "[2001:db8:19::10]:" + QString::number(udp.localPort()), "*:*", "", self}}));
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
    QSet<QStringList> ends;
    for (const NetinfoRow &row : tail)
        ends.insert(row.cells);
    QCOMPARE(ends, (QSet<QStringList>{{"TCPv4", clientText, listenText, "ESTABLISHED", self},
                                      {"TCPv4", listenText, clientText, "ESTABLISHED", self}}));

    // The server closes: its side moves on to FIN_WAIT, the client's to CLOSE_WAIT, in place.
    accepted->close();
    const QList<NetinfoRow> beforeClose = model.rows();
    QTRY_VERIFY_WITH_TIMEOUT(
        (form.refresh(), rowsStartingWith(model, {"TCPv4", clientText}).value(0).value(3) == "CLOSE_WAIT"),
        5000);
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
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(5000));
    QUdpSocket udp;
    QVERIFY(udp.bind(QHostAddress::LocalHost, 0));

    TForm_Networkinfo form;
    QVERIFY(form.showView(stConnections));
    // Only this test's endpoints: earlier tests leave TIME_WAIT rows behind.
    const QString port = ":" + QString::number(server.serverPort()),
                  udpPort = ":" + QString::number(udp.localPort());
    auto states = [&] {
        QSet<QString> seen;
        for (const NetinfoRow &row : form.model()->rows())
            if (row.cells[1].endsWith(port) || row.cells[2].endsWith(port) || row.cells[1].endsWith(udpPort))
                seen.insert(row.cells[0] + "/" + row.cells[3]);
        return seen;
    };
    QVERIFY(states().contains("TCPv4/LISTENING"));
    QVERIFY(states().contains("UDPv4/"));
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
    form.setIfIndex(if_nametoindex("vm1"));
    QCOMPARE(form.ifIndex(), int(if_nametoindex("vm1")));
    QSignalSpy reset(form.model(), &QAbstractItemModel::modelReset);
    QVERIFY(form.refresh()); // in place: the choice stays
    QCOMPARE(reset.count(), 0);
    QCOMPARE(form.ifIndex(), int(if_nametoindex("vm1")));
    QVERIFY(form.showNextView()); // the IP statistics
    QCOMPARE(form.statType(), stIp);
    QVERIFY(reset.count() > 0);
    QCOMPARE(form.ifIndex(), -1);
    QCOMPARE(form.model()->columnCount(), 3);
    QCOMPARE(form.model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("IP Description"));
}

void FormNetworkinfoTest::statisticsViewsCarryTheKernelsCounters()
{
    TForm_Networkinfo form;
    form.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    QVERIFY(form.showView(stUdp));
    auto value = [&](const QString &protocol, const QString &description) {
        const QList<QStringList> rows = rowsStartingWith(*form.model(), {protocol, description});
        return rows.size() == 1 ? rows[0].value(2).remove(',').toLongLong() : -1;
    };
    const qint64 sent = value("UDPv6", "Datagrams Sent");
    QVERIFY(sent >= 0);
    QUdpSocket udp;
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
    const QDateTime when(QDate(2026, 12, 15), QTime(0, 40, 5));
    const QStringList lines = form.report(when).split("\r\n");
    QVERIFY(lines[0].isEmpty());
    QVERIFY(lines[1].startsWith("*** Route Table ("));
    QVERIFY(lines[2].isEmpty());
    QVERIFY(lines[3].startsWith("Protocol Network Destination"));
    QCOMPARE(lines[4], QString(111, '='));
    QCOMPARE(lines.size(), 5 + form.model()->rowCount() + 1);
    const QString six = "IPv6     " + QStringLiteral("2001:db8::/32").leftJustified(44) + ' ' +
                        QString(15, ' ') + ' ' + QStringLiteral("2001:db8:19::1").leftJustified(15) + ' ' +
                        m_vm0.leftJustified(15) + ' ' + QStringLiteral("9").rightJustified(9);
    QVERIFY2(lines.contains(six), qPrintable(lines.join('\n')));
}

QTEST_GUILESS_MAIN(FormNetworkinfoTest)
#include "tst_form_networkinfo.moc"
