// Nothing left behind: an orvaneserv runs inside a network namespace this test creates, client
// processes (the stand-in program, started inside the namespace) add routes through it, and the
// test kills them with SIGKILL and reads the namespace's routing table with ip(8). A killed
// client's routes go within seconds, another client's stay, and a client that loses its
// connection and reconnects keeps its own.
#include "client_standin.h"
#include "service_harness.h"

#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {
QString addLine(int second)
{
    return QStringLiteral("route add 10.%1.0.0 mask 255.255.0.0 10.0.1.2").arg(second);
}
QString deleteLine(int second)
{
    return QStringLiteral("route delete 10.%1.0.0 mask 255.255.0.0 10.0.1.2").arg(second);
}
QString routeText(int second)
{
    return QStringLiteral("10.%1.0.0/16 via 10.0.1.2").arg(second);
}

} // namespace

class TestClientCleanup : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void killedClientLosesItsRoutesOnly();
    void reconnectingClientKeepsItsRoutes();

private:
    QString routes() const;
    bool hasRoute(int second) const { return routes().contains(routeText(second)); }
    QStringList cleanupEntries() const;
    // The routing table and the service log's last entries, for a failure's message.
    QString diagnosis() const
    {
        return routes() + QStringLiteral("\n") +
               m_service.logEntries(QStringLiteral("vpnservicelog.txt")).join(u'\n').right(3000);
    }
    QString m_ns;
    bool m_created = false;
    ServiceUnderTest m_service;
};

QString TestClientCleanup::routes() const
{
    return NamespaceRoutes(m_ns);
}

QStringList TestClientCleanup::cleanupEntries() const
{
    return m_service.logEntries(QStringLiteral("vpnservicelog.txt"))
        .filter(QRegularExpression(QStringLiteral("^\\[cleanup\\], client process \\d+ .* is gone")));
}

void TestClientCleanup::initTestCase()
{
    m_ns = QStringLiteral("vcln-%1").arg(::getpid());
    QString error;
    if (!AddNetworkNamespace(m_ns, &error))
        QSKIP(qPrintable(QStringLiteral("network namespaces cannot be created here (needs root): ") +
                         error.trimmed()));
    m_created = true;
    error = SetUpGatewayLink(m_ns);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(m_service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath()));
    m_service.start(7800, {}, {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_ns});
    QVERIFY2(m_service.waitUntilListening(), "the service in the namespace does not listen");
}

void TestClientCleanup::cleanupTestCase()
{
    if (m_service.process().state() != QProcess::NotRunning)
        QVERIFY(m_service.stop());
    if (m_created) {
        bool ok = false;
        RunIp({QStringLiteral("netns"), QStringLiteral("del"), m_ns}, &ok);
        QVERIFY2(ok, "the test namespace could not be deleted");
    }
}

void TestClientCleanup::killedClientLosesItsRoutesOnly()
{
    ClientStandIn a(m_ns), b(m_ns);
    QCOMPARE(a.ask("connect 7800"), QByteArray("connected"));
    QCOMPARE(b.ask("connect 7800"), QByteArray("connected"));
    const QByteArray added("reply OK, ||");
    QCOMPARE(a.send(addLine(1)), added);
    QCOMPARE(a.send(addLine(2)), added);
    QCOMPARE(b.send(addLine(3)), added);
    // b asks for a route a added: it is there already, and b uses it from now on as well.
    QCOMPARE(b.send(addLine(1)), QByteArray("reply OK, |RTNETLINK answers: File exists||"));
    // A route a deleted itself is not a's any more, even when someone adds it again later.
    QCOMPARE(a.send(addLine(4)), added);
    QCOMPARE(a.send(deleteLine(4)), added);
    bool ok = false;
    RunIp({"-n", m_ns, "route", "add", "10.4.0.0/16", "via", "10.0.1.2"}, &ok);
    QVERIFY(ok);
    for (int second : {1, 2, 3, 4})
        QVERIFY2(hasRoute(second), qPrintable(routes()));
    QVERIFY(cleanupEntries().isEmpty());

    const qint64 pidA = a.pid(), pidB = b.pid();
    a.killHard();
    QTRY_VERIFY2_WITH_TIMEOUT(!hasRoute(2), qPrintable(diagnosis()), 5000);
    QVERIFY2(hasRoute(1) && hasRoute(3) && hasRoute(4), qPrintable(routes()));
    const QString goneA = QStringLiteral("[cleanup], client process %1 (uid 0) is gone: ").arg(pidA);
    QTRY_COMPARE_WITH_TIMEOUT(
        cleanupEntries(),
        QStringList({goneA + QStringLiteral("route 10.1.0.0/16 via 10.0.1.2 kept, client "
                                            "process %1 (uid 0) uses it")
                                 .arg(pidB),
                     goneA + QStringLiteral("route 10.2.0.0/16 via 10.0.1.2 deleted")}),
        2000);

    b.killHard();
    QTRY_VERIFY2_WITH_TIMEOUT(!hasRoute(1) && !hasRoute(3), qPrintable(diagnosis()), 5000);
    QVERIFY2(hasRoute(4), qPrintable(routes()));
    const QString goneB = QStringLiteral("[cleanup], client process %1 (uid 0) is gone: ").arg(pidB);
    QTRY_VERIFY_WITH_TIMEOUT(cleanupEntries().size() == 4, 2000);
    QCOMPARE(cleanupEntries().mid(2),
             QStringList({goneB + QStringLiteral("route 10.3.0.0/16 via 10.0.1.2 deleted"),
                          goneB + QStringLiteral("route 10.1.0.0/16 via 10.0.1.2 deleted")}));
    RunIp({"-n", m_ns, "route", "del", "10.4.0.0/16"}, &ok);
    QVERIFY(ok);
}

void TestClientCleanup::reconnectingClientKeepsItsRoutes()
{
    const qsizetype before = cleanupEntries().size();
    ClientStandIn a(m_ns);
    QCOMPARE(a.ask("connect 7800"), QByteArray("connected"));
    QCOMPARE(a.send(addLine(5)), QByteArray("reply OK, ||"));
    // The connection is reset, as when the client's link to the service broke; the client
    // itself lives on and reconnects a while later.
    QCOMPARE(a.ask("reset"), QByteArray("reset"));
    QTest::qWait(2500);
    QVERIFY2(hasRoute(5), qPrintable(routes()));
    QCOMPARE(a.ask("connect 7800"), QByteArray("connected"));
    QCOMPARE(a.send(QStringLiteral("who")).left(16), QByteArray("reply There are "));
    QCOMPARE(a.ask("reset"), QByteArray("reset"));
    QCOMPARE(a.ask("connect 7800"), QByteArray("connected"));
    QTest::qWait(1500);
    QVERIFY2(hasRoute(5), qPrintable(routes()));
    QCOMPARE(cleanupEntries().size(), before);

    // Gone for good: what it added before the resets goes with it.
    const qint64 pid = a.pid();
    a.killHard();
    QTRY_VERIFY2_WITH_TIMEOUT(!hasRoute(5), qPrintable(diagnosis()), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(
        cleanupEntries().mid(before),
        QStringList(QStringLiteral("[cleanup], client process %1 (uid 0) is gone: route "
                                   "10.5.0.0/16 via 10.0.1.2 deleted")
                        .arg(pid)),
        2000);
}

QTEST_GUILESS_MAIN(TestClientCleanup)
#include "tst_client_cleanup.moc"
