// orvaneserv under load: a real service inside a network namespace this test creates serves
// 1000 concurrent connections of 100 commands each (read-only commands, refused and malformed
// route lines, routes added and deleted for real, lines of exactly 2048 bytes, "who" over all
// of them), next to slow senders that dribble one line at a byte a second and connections
// that send a line over the limit. Every reply is checked, every connection must finish, no
// route may be left, and the service's memory must not grow from one round to the next.
#include "load_driver.h"
#include "service_harness.h"

#include <QtTest>

#include <unistd.h>

namespace {
constexpr int Connections = 1000;
constexpr int Commands = 100;
constexpr int WarmUpCommands = 10;
// The service's limits for the test: room for every connection of the load and a few more.
constexpr int ServiceLimit = 1100;
// A connection that waited this long for one reply was starved.
constexpr qint64 LongestFairWaitMs = 20000;
} // namespace

class TestServiceLoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void thousandConnectionsAreServedAndMemoryStaysFlat();
    void acceptingResumesWhenDescriptorsRunOut();

private:
    tLoadResult runRound(const QString &name, const tLoadOptions &options, tMemory *afterwards);
    QString routes() const;
    QString m_ns;
    bool m_created = false;
    ServiceUnderTest m_service;
    LineClient m_client;
    tLoadOptions m_options;
};

QString TestServiceLoad::routes() const
{
    return NamespaceRoutes(m_ns);
}

void TestServiceLoad::initTestCase()
{
    // The test holds every connection's socket and the service (which inherits the limit) the
    // other end of each.
    const qint64 files = RaiseOpenFileLimit(4096);
    if (files < ServiceLimit + 64)
        QSKIP(qPrintable(QStringLiteral("only %1 open files allowed").arg(files)));

    m_ns = QStringLiteral("vload-%1").arg(::getpid());
    QString error;
    if (!AddNetworkNamespace(m_ns, &error))
        QSKIP(qPrintable(QStringLiteral("network namespaces cannot be created here (needs root): ") +
                         error.trimmed()));
    m_created = true;
    error = SetUpGatewayLink(m_ns);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QVERIFY(m_service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath(),
                              {QStringLiteral("MaxConnectionsPerUser=%1").arg(ServiceLimit),
                               QStringLiteral("MaxConnections=%1").arg(ServiceLimit)}));
    m_service.start(7800, {}, {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_ns});
    QVERIFY2(m_service.waitUntilListening(), "the service in the namespace does not listen");
    QVERIFY(m_service.waitForLogEntry(
        QStringLiteral(
            "[GetServiceRegistryPath], command group velmora, connections %1 per uid, %1 in all, idle "
            "time-out 600 s, service log up to 10240 KB")
            .arg(ServiceLimit),
        3000));

    // The replies without load, to compare those under load with.
    m_client = LineClient(ConnectInNamespace(m_ns));
    QVERIFY(m_client.connectTo(7800));
    QCOMPARE(m_client.banner(), LoadExpectedBanner());
    m_options.port = 7800;
    m_options.ns = m_ns;
    m_options.connections = Connections;
    m_options.commands = Commands;
    bool got = false;
    m_options.helpReply = m_client.exchange("help\r\n", &got);
    QVERIFY(got);
    QVERIFY2(m_options.helpReply.startsWith("Commands are:\r\n"), m_options.helpReply.constData());
    m_options.systemReply = m_client.exchange("system\r\n", &got);
    QVERIFY(got);
    QVERIFY(m_options.systemReply.endsWith("\r\n"));
}

void TestServiceLoad::cleanupTestCase()
{
    m_client.close();
    if (m_service.process().state() != QProcess::NotRunning)
        QVERIFY(m_service.stop(10000));
    if (m_created) {
        bool ok = false;
        RunIp({QStringLiteral("netns"), QStringLiteral("del"), m_ns}, &ok);
        QVERIFY2(ok, "the test namespace could not be deleted");
    }
}

// One round of the load; afterwards waits until the service has let go of every connection of
// it (its "who" lists only the test's own connection) and reads its memory.
tLoadResult TestServiceLoad::runRound(const QString &name, const tLoadOptions &options, tMemory *afterwards)
{
    const tLoadResult r = RunLoad(options);
    const auto spread = [&](double p) { return r.percentileMs(p); };
    qInfo("%s: %d of %d connections finished in %lld ms, %lld commands answered (%.0f/s); completion "
          "times min %lld, median %lld, 90%% %lld, max %lld ms; longest wait for one reply %lld ms; slow "
          "senders %d of %d (%lld bytes dribbled meanwhile), overlong senders closed %d of %d",
          qPrintable(name), r.finished, options.connections, r.elapsedMs, r.commandsAnswered,
          r.commandsAnswered * 1000.0 / double(qMax<qint64>(1, r.elapsedMs)), spread(0), spread(50),
          spread(90), spread(100), r.longestWaitMs, r.slowFinished, options.slowSenders, r.slowBytesSent,
          r.overlongClosed, options.overlongSenders);
    for (const QString &e : r.errors)
        qWarning("%s", qPrintable(e));

    const QByteArray alone = "There are 1 connected users:\r\n";
    QDeadlineTimer deadline(15000);
    QByteArray who;
    while (!deadline.hasExpired()) {
        bool ok = false;
        who = m_client.exchange("who\r\n", &ok);
        if (ok && who.startsWith(alone))
            break;
        QThread::msleep(100);
    }
    if (!who.startsWith(alone))
        qWarning("the service still holds connections of the load: %s", who.left(200).constData());
    // The service gives freed memory back a second after connections ended.
    QThread::msleep(1500);
    *afterwards = ProcessMemory(m_service.process().processId());
    return r;
}

void TestServiceLoad::thousandConnectionsAreServedAndMemoryStaysFlat()
{
    const qint64 pid = m_service.process().processId();
    const tMemory before = ProcessMemory(pid);
    QVERIFY(before.rssKiB > 0);

    // A short round with as many connections first brings the allocator's arenas to their
    // working size; what the full round then leaves behind shows as growth from its end.
    tLoadOptions warmUp = m_options;
    warmUp.commands = WarmUpCommands;
    warmUp.slowSenders = 0;
    warmUp.timeLimitMs = 30000;
    tMemory afterWarmUp, afterLoad;
    const tLoadResult first = runRound(QStringLiteral("warm-up"), warmUp, &afterWarmUp);
    const tLoadResult second = runRound(QStringLiteral("load"), m_options, &afterLoad);
    qInfo("service memory: VmRSS %lld KiB before, %lld KiB after the warm-up, %lld KiB after the load; peak "
          "VmHWM %lld KiB",
          before.rssKiB, afterWarmUp.rssKiB, afterLoad.rssKiB, afterLoad.hwmKiB);

    for (const auto &[r, options] : {std::pair{&first, &warmUp}, std::pair{&second, &m_options}}) {
        QVERIFY2(r->errorCount == 0,
                 qPrintable(QStringLiteral("%1 failures, the first: ").arg(r->errorCount) +
                            r->errors.join(QStringLiteral("; "))));
        // Every connection got its last reply: none starved.
        QCOMPARE(r->finished, Connections);
        QCOMPARE(r->commandsAnswered, qint64(Connections) * options->commands);
        QVERIFY2(r->longestWaitMs < LongestFairWaitMs, qPrintable(QString::number(r->longestWaitMs)));
        // The slow senders were mid-line all the while and were served after the others.
        QCOMPARE(r->slowFinished, options->slowSenders);
        QVERIFY2(r->slowBytesSent >= options->slowSenders, qPrintable(QString::number(r->slowBytesSent)));
        QCOMPARE(r->overlongClosed, options->overlongSenders);
    }
    // Each connection deleted the route it added; nothing else was added.
    const QString table = routes();
    QVERIFY2(!table.contains(QLatin1String("10.20")) && !table.contains(QLatin1String("10.9.")),
             qPrintable(table));
    QVERIFY(table.contains(QLatin1String("10.0.1.0/24")));

    // Memory: 100 000 commands leave nothing behind, and the service does not keep its peak.
    QVERIFY(afterWarmUp.rssKiB > 0 && afterLoad.rssKiB > 0);
    QVERIFY2(afterLoad.rssKiB <= afterWarmUp.rssKiB + 2048,
             qPrintable(QStringLiteral("%1 KiB after the warm-up, %2 KiB after the load")
                            .arg(afterWarmUp.rssKiB)
                            .arg(afterLoad.rssKiB)));
    QVERIFY2(afterLoad.rssKiB <= before.rssKiB + (afterLoad.hwmKiB - before.rssKiB) / 2,
             qPrintable(QStringLiteral("%1 KiB before, %2 KiB after, peak %3 KiB")
                            .arg(before.rssKiB)
                            .arg(afterLoad.rssKiB)
                            .arg(afterLoad.hwmKiB)));
}

namespace {
// Reads from each socket until its banner has come or `ms` have passed; how many have it.
int collectBanners(std::vector<std::unique_ptr<QTcpSocket>> &sockets, std::vector<QByteArray> &received,
                   int ms)
{
    const QByteArray banner = LoadExpectedBanner();
    QDeadlineTimer deadline(ms);
    int count = 0;
    do {
        count = 0;
        for (size_t n = 0; n < sockets.size(); ++n) {
            if (!sockets[n])
                continue;
            if (received[n].size() < banner.size())
                sockets[n]->waitForReadyRead(5);
            received[n] += sockets[n]->readAll();
            count += received[n] == banner ? 1 : 0;
        }
    } while (count < int(std::count_if(
                         sockets.begin(), sockets.end(), [](const auto &s) { return bool(s); })) &&
             !deadline.hasExpired());
    return count;
}
} // namespace

// With no descriptor left, accept(2) fails. The service must take up the waiting connections
// once others have ended, not stop accepting for good.
void TestServiceLoad::acceptingResumesWhenDescriptorsRunOut()
{
    constexpr int Files = 48;
    constexpr int Sockets = 60;
    ServiceUnderTest service;
    QVERIFY(
        service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath(),
                        {QStringLiteral("MaxConnectionsPerUser=200"), QStringLiteral("MaxConnections=200")}));
    service.start(
        0, {},
        {QStringLiteral("prlimit"), QStringLiteral("--nofile=%1:%1").arg(Files), QStringLiteral("--")});
    QVERIFY2(service.waitUntilListening(), "the service with few descriptors does not listen");
    QVERIFY(service.waitForLogEntry(
        QStringLiteral(
            "[ServiceStart], at most %1 open files: fewer than the 200 connections allowed can be served "
            "at once")
            .arg(Files),
        3000));

    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int n = 0; n < Sockets; ++n) {
        sockets.push_back(ConnectHere(service.port()));
        QVERIFY2(sockets.back(), "connect failed");
    }
    std::vector<QByteArray> received(sockets.size());
    const int served = collectBanners(sockets, received, 3000);
    QVERIFY2(served > 0 && served < Sockets, qPrintable(QString::number(served)));
    // The served ones leave; every waiting one is taken up now.
    for (size_t n = 0; n < sockets.size(); ++n) {
        if (received[n] == LoadExpectedBanner()) {
            sockets[n]->abort();
            sockets[n].reset();
        }
    }
    const int later = collectBanners(sockets, received, 5000);
    QCOMPARE(later, Sockets - served);
    sockets.clear();
    QVERIFY(service.stop(10000));
}

QTEST_GUILESS_MAIN(TestServiceLoad)
#include "tst_service_load.moc"
