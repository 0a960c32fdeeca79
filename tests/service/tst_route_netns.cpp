// Route commands for real: an orvaneserv runs inside a network namespace this test creates
// (a veth pair with 10.0.1.1/24, so 10.0.1.2 is a reachable gateway), and the test checks the
// namespace's routing table with ip(8) after each line. Nothing touches this machine's routes.
#include "service_harness.h"

#include <QtTest>

#include <unistd.h>

namespace {
const QString Add = QStringLiteral("route add 10.1.0.0 mask 255.255.0.0 10.0.1.2");
const QString Delete = QStringLiteral("route delete 10.1.0.0 mask 255.255.0.0 10.0.1.2");
const QString Route = QStringLiteral("10.1.0.0/16 via 10.0.1.2");
} // namespace

class TestRouteNetns : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void addsAndDeletesRoutes_data();
    void addsAndDeletesRoutes();
    void invalidLinesChangeNothing_data();
    void invalidLinesChangeNothing();

private:
    QString routes() const;
    QString m_ns;
    bool m_created = false;
    ServiceUnderTest m_service;
    LineClient m_client;
};

QString TestRouteNetns::routes() const
{
    bool ok = false;
    const QString out = RunIp({QStringLiteral("-n"), m_ns, QStringLiteral("-4"), QStringLiteral("route"),
                               QStringLiteral("show"), QStringLiteral("table"), QStringLiteral("all")},
                              &ok);
    return ok ? out : QStringLiteral("<ip failed>");
}

void TestRouteNetns::initTestCase()
{
    m_ns = QStringLiteral("vtest-%1").arg(::getpid());
    QString error;
    bool ok = false;
    RunIp({QStringLiteral("netns"), QStringLiteral("add"), m_ns}, &ok, &error);
    if (!ok)
        QSKIP(qPrintable(QStringLiteral("network namespaces cannot be created here (needs root): ") +
                         error.trimmed()));
    m_created = true;
    const QList<QStringList> setup = {
        {"-n", m_ns, "link", "set", "lo", "up"},
        {"-n", m_ns, "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {"-n", m_ns, "link", "set", "v0", "up"},
        {"-n", m_ns, "link", "set", "v1", "up"},
        {"-n", m_ns, "addr", "add", "10.0.1.1/24", "dev", "v0"},
    };
    for (const QStringList &step : setup) {
        RunIp(step, &ok, &error);
        QVERIFY2(ok, qPrintable(step.join(u' ') + QStringLiteral(": ") + error));
    }

    QVERIFY(m_service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath()));
    m_service.start(7800, {}, {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_ns});
    m_client = LineClient(ConnectInNamespace(m_ns));
    QVERIFY2(m_client.connectWhenListening(7800, 5000), "the service in the namespace does not listen");
    QCOMPARE(m_client.banner(), QByteArray("Welcome to Orvane server\r\n"));
}

void TestRouteNetns::cleanupTestCase()
{
    m_client.close();
    if (m_service.process().state() != QProcess::NotRunning)
        QVERIFY(m_service.stop());
    if (m_created) {
        bool ok = false;
        RunIp({QStringLiteral("netns"), QStringLiteral("del"), m_ns}, &ok);
        QVERIFY2(ok, "the test namespace could not be deleted");
    }
}

void TestRouteNetns::addsAndDeletesRoutes_data()
{
    // The rows run in order and build on each other.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("present");

    QTest::newRow("add") << Add << QByteArray("OK, \r\n\r\n") << true;
    QTest::newRow("add again: ip's error inside OK")
        << Add << QByteArray("OK, \r\nRTNETLINK answers: File exists\r\n\r\n") << true;
    QTest::newRow("delete") << Delete << QByteArray("OK, \r\n\r\n") << false;
    QTest::newRow("delete a missing route: ip's error inside OK")
        << Delete << QByteArray("OK, \r\nRTNETLINK answers: No such process\r\n\r\n") << false;
}

void TestRouteNetns::addsAndDeletesRoutes()
{
    QFETCH(QString, line);
    QFETCH(QByteArray, reply);
    QFETCH(bool, present);

    bool ok = false;
    QCOMPARE(m_client.exchange(line.toLatin1() + "\r\n", &ok, 15000), reply);
    QVERIFY(ok);
    const QString table = routes();
    QVERIFY2(table.contains(Route) == present, qPrintable(table));
    const QStringList log = m_service.logEntries(QStringLiteral("vpnservicelog.txt"));
    const QString action =
        line.contains(QLatin1String("delete")) ? QStringLiteral("del") : QStringLiteral("add");
    QVERIFY2(log.contains(
                 QStringLiteral("[StartRouteCMD], Program :/usr/sbin/ip route %1 10.1.0.0/16 via 10.0.1.2")
                     .arg(action)) ||
                 log.contains(QStringLiteral("[StartRouteCMD], Program :/sbin/ip route %1 10.1.0.0/16 via "
                                             "10.0.1.2")
                                  .arg(action)),
             qPrintable(log.join(u'\n')));
}

void TestRouteNetns::invalidLinesChangeNothing_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("mask with a hole")
        << "route add 10.2.0.0 mask 255.0.255.0 10.0.1.2" << QByteArray("FAIL\r\n");
    QTest::newRow("command after the gateway")
        << "route add 10.2.0.0 mask 255.255.0.0 10.0.1.2;ip route flush all" << QByteArray("FAIL\r\n");
    QTest::newRow("program appended")
        << "route add 10.2.0.0 mask 255.255.0.0 10.0.1.2&calc" << QByteArray("FAIL\r\n");
    QTest::newRow("ROUTE") << "ROUTE add 10.2.0.0 mask 255.255.0.0 10.0.1.2"
                           << QByteArray(
                                  "Unknown command: 'ROUTE add 10.2.0.0 mask 255.255.0.0 10.0.1.2'\r\n");
    QTest::newRow("ADD") << "route ADD 10.2.0.0 mask 255.255.0.0 10.0.1.2" << QByteArray("FAIL\r\n");
    QTest::newRow("two blanks") << "route  add 10.2.0.0 mask 255.255.0.0 10.0.1.2" << QByteArray("FAIL\r\n");
    QTest::newRow("other action") << "route flush 10.2.0.0 mask 255.255.0.0 10.0.1.2"
                                  << QByteArray("FAIL\r\n");
    QTest::newRow("extra element") << "route add 10.2.0.0 mask 255.255.0.0 10.0.1.2 dev"
                                   << QByteArray("FAIL\r\n");
    QTest::newRow("out of range, refused by ip")
        << "route add 300.1.1.1 mask 255.255.0.0 10.0.1.2"
        << QByteArray("OK, \r\nError: any valid prefix is expected rather than \"300.1.1.1/16\".\r\n\r\n");
    QTest::newRow("host bits set, refused by ip")
        << "route add 10.2.3.4 mask 255.255.0.0 10.0.1.2"
        << QByteArray("OK, \r\nError: Invalid prefix for given prefix length.\r\n\r\n");
}

void TestRouteNetns::invalidLinesChangeNothing()
{
    QFETCH(QString, line);
    QFETCH(QByteArray, reply);

    const QString before = routes();
    QVERIFY(before.contains(QLatin1String("10.0.1.0/24")));
    bool ok = false;
    QCOMPARE(m_client.exchange(line.toLatin1() + "\r\n", &ok, 15000), reply);
    QVERIFY(ok);
    QCOMPARE(routes(), before);
}

QTEST_GUILESS_MAIN(TestRouteNetns)
#include "tst_route_netns.moc"
