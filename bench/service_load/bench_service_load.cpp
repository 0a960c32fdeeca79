// orvaneserv with many clients at once, in one run against its own single-connection figure:
//  1. "version" over one connection, one command at a time (the figure bench_service reports);
//  2. "version" over N concurrent connections (default 1000), each one command at a time;
//  3. the load test's mix over N connections (read-only commands, refused route lines, a route
//     added and deleted by every fourth connection, lines of 2048 bytes, "who"), with slow and
//     overlong senders beside them.
// Rounds alternate between the three so that a busy moment of the machine falls on all; each
// side's best round is reported, and the service's memory (VmRSS before and after, VmHWM peak).
// The service runs in a network namespace the benchmark creates (root needed).
// Usage: bench_service_load [connections=1000] [commands=100] [rounds=3]. Every loop is bounded in
// count and time.
#include "load_driver.h"
#include "service_harness.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <unistd.h>

namespace {
double perSecond(const tLoadResult &r)
{
    return r.errorCount == 0 ? r.commandsAnswered * 1000.0 / double(qMax<qint64>(1, r.elapsedMs)) : 0.0;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (qEnvironmentVariableIsEmpty("VELMORA_BIN_DIR"))
        qputenv("VELMORA_BIN_DIR", QCoreApplication::applicationDirPath().toUtf8() + "/../../bin");
    const int connections = args.size() > 1 ? qBound(1, args.at(1).toInt(), 4000) : 1000;
    const int commands = args.size() > 2 ? qBound(2, args.at(2).toInt(), 10000) : 100;
    const int rounds = args.size() > 3 ? qBound(1, args.at(3).toInt(), 20) : 3;

    if (RaiseOpenFileLimit(2 * connections + 200) < connections + 100) {
        std::puts("skipped: too few open files allowed");
        return 1;
    }
    const QString ns = QStringLiteral("vbload-%1").arg(::getpid());
    bool ok = false;
    QString error;
    RunIp({QStringLiteral("netns"), QStringLiteral("add"), ns}, &ok, &error);
    if (!ok) {
        std::printf("skipped, no network namespace (needs root): %s\n", qPrintable(error.trimmed()));
        return 1;
    }
    int status = 1;
    {
        ServiceUnderTest service;
        const QString limit = QString::number(connections + 100);
        LineClient client(ConnectInNamespace(ns));
        tLoadOptions mixed;
        const bool prepared =
            SetUpGatewayLink(ns).isEmpty() &&
            service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath(),
                            {QStringLiteral("MaxConnectionsPerUser=") + limit,
                             QStringLiteral("MaxConnections=") + limit});
        if (prepared)
            service.start(7800, {},
                          {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), ns});
        if (!prepared) {
            std::puts("cannot prepare the service (VELMORA_BIN_DIR?)");
        } else if (!service.waitUntilListening() || !client.connectTo(7800)) {
            std::puts("the service does not listen");
        } else {
            mixed.ns = ns;
            mixed.connections = connections;
            mixed.commands = commands;
            mixed.helpReply = client.exchange("help\r\n");
            mixed.systemReply = client.exchange("system\r\n");
            mixed.timeLimitMs = 120000;
            tLoadOptions single = mixed;
            single.connections = 1;
            single.commands = qMin(connections * commands, 20000);
            single.versionOnly = true;
            single.slowSenders = single.overlongSenders = 0;
            tLoadOptions many = mixed;
            many.versionOnly = true;
            many.slowSenders = many.overlongSenders = 0;

            const qint64 pid = service.process().processId();
            const tMemory before = ProcessMemory(pid);
            double best[3] = {0, 0, 0};
            qint64 spread[3] = {0, 0, 0}; // median and max completion, longest wait of the best mixed round
            status = 0;
            for (int round = 0; round < rounds; ++round) {
                const tLoadOptions *options[3] = {&single, &many, &mixed};
                for (int k = 0; k < 3; ++k) {
                    const tLoadResult r = RunLoad(*options[k]);
                    if (r.errorCount != 0) {
                        std::printf("round %d, load %d: %d failures, the first: %s\n", round, k, r.errorCount,
                                    qPrintable(r.errors.value(0)));
                        status = 1;
                    }
                    if (k == 2 && perSecond(r) > best[2]) {
                        spread[0] = r.percentileMs(50);
                        spread[1] = r.percentileMs(100);
                        spread[2] = r.longestWaitMs;
                    }
                    best[k] = qMax(best[k], perSecond(r));
                    // The service lets go of the connections before the next load starts.
                    for (int wait = 0; wait < 100; ++wait) {
                        if (client.exchange("who\r\n").startsWith("There are 1 connected users:"))
                            break;
                        QThread::msleep(100);
                    }
                }
            }
            QThread::msleep(300);
            const tMemory after = ProcessMemory(pid);
            std::printf(
                "commands per second (best of %d rounds): one connection %.0f/s; %d connections, version "
                "%.0f/s (ratio to one connection %.2f); %d connections, mixed with routes %.0f/s (ratio "
                "%.2f; median completion %lld ms, last %lld ms, longest wait for a reply %lld ms)\n",
                rounds, best[0], connections, best[1], best[0] > 0 ? best[1] / best[0] : 0.0, connections,
                best[2], best[0] > 0 ? best[2] / best[0] : 0.0, spread[0], spread[1], spread[2]);
            std::printf("service memory: VmRSS %lld KiB before, %lld KiB after; peak VmHWM %lld KiB\n",
                        before.rssKiB, after.rssKiB, after.hwmKiB);
        }
        client.close();
        service.stop(10000);
    }
    RunIp({QStringLiteral("netns"), QStringLiteral("del"), ns}, &ok);
    return status;
}
