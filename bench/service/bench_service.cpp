// orvaneserv's own cost, in one run against two baselines on this machine:
//  1. "version" commands per second over one loopback connection, against a minimal line-echo
//     server (this program started with --echo-server) driven by the same client loop;
//  2. "route add" + "route delete" round trips through the service running inside a network
//     namespace the benchmark creates, against running `ip -n <ns> route add/del` directly.
// Usage: bench_service [commands=6000] [route pairs=40] [rounds=10]. Every loop is bounded in
// count and time.
#include "service_harness.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {
// Measures the service against two baselines and prints the ratios. The version half sends the
// same line through the same client loop to the service and to a second process of this program
// acting as an echo server. The route half adds and deletes one route in a temporary network
// namespace, first through the service and then with `ip`. Both halves send a command only after
// the previous one has been answered, so the figures are round-trip costs, not pipelined
// throughput. This cap bounds each timed loop separately, not the whole run.
constexpr qint64 TimeCapMs = 60000;

// Echoes complete CRLF lines and runs until the parent kills it. Port 0 lets the system choose a
// free port, which the printed line reports.
int runEchoServer(quint16 port)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, port))
        return 1;
    std::printf("ready %u\n", unsigned(server.serverPort()));
    // Stdout is a pipe here and therefore block-buffered; without the flush the parent would wait
    // in vain for the ready line.
    std::fflush(stdout);
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
        while (QTcpSocket *s = server.nextPendingConnection()) {
            // Holds bytes of an unfinished line between reads, one buffer per connection, freed in
            // the disconnected handler.
            auto *pending = new QByteArray;
            QObject::connect(s, &QTcpSocket::readyRead, s, [s, pending] {
                pending->append(s->readAll());
                qsizetype end;
                // One read may bring several lines or part of one. With "version\r\nver" pending,
                // end is 7, nine bytes are echoed and "ver" waits for the rest.
                while ((end = pending->indexOf("\r\n")) >= 0) {
                    s->write(pending->left(end + 2));
                    pending->remove(0, end + 2);
                }
            });
            QObject::connect(s, &QTcpSocket::disconnected, s, [s, pending] {
                delete pending;
                s->deleteLater();
            });
        }
    });
    return QCoreApplication::exec();
}

// Sends `line` `count` times, each time waiting for one reply line; commands per second.
double linesPerSecond(QTcpSocket &socket, const QByteArray &line, int count)
{
    // Lives across iterations, so bytes that arrive after one reply's line end are kept for the
    // next.
    QByteArray buffer;
    QElapsedTimer clock;
    clock.start();
    int done = 0;
    for (; done < count && clock.elapsed() < TimeCapMs; ++done) {
        socket.write(line);
        // A reply missing for 5 s makes the whole call return 0, which callers can tell from a
        // slow but working run.
        if (!WaitForBytes(
                socket, buffer, [&] { return buffer.contains("\r\n"); }, 5000))
            return 0;
        buffer.remove(0, buffer.indexOf("\r\n") + 2);
    }
    // Uses the commands really completed, which may be fewer than count when the time cap ends the
    // loop: 600 in 150 ms gives 4000 per second. The lower bound of 1 ms avoids dividing by zero.
    return done * 1000.0 / double(qMax<qint64>(1, clock.elapsed()));
}

// Both servers run side by side and are driven in alternating rounds, so a busy moment of the
// machine (other builds, other tests) falls on both; each side's best round is compared, and
// the median round ratio is printed too.
void benchVersion(int count, int rounds)
{
    ServiceUnderTest service;
    if (!service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath())) {
        std::puts("version: cannot prepare the service (VELMORA_BIN_DIR?)");
        return;
    }
    service.start();
    LineClient client;
    if (!service.waitUntilListening() || !client.connectTo(service.port())) {
        std::puts("version: the service does not listen");
        return;
    }

    QProcess echo;
    // The echo server takes a free port and reports it ("ready <port>").
    echo.start(QCoreApplication::applicationFilePath(),
               {QStringLiteral("--echo-server"), QStringLiteral("0")});
    QTcpSocket socket;
    // Only a whole line is parsed, and mid(6) skips "ready " to reach the port. If any step here
    // fails, the socket stays unconnected and the state check below catches it.
    if (echo.waitForReadyRead(5000) && echo.canReadLine()) {
        const QByteArray ready = echo.readLine().trimmed();
        if (ready.startsWith("ready ")) {
            socket.connectToHost(QHostAddress::LocalHost, quint16(ready.mid(6).toUInt()));
            socket.waitForConnected(3000);
        }
    }
    if (socket.state() != QAbstractSocket::ConnectedState) {
        std::puts("version: the echo server did not start");
        service.stop();
        return;
    }

    // The total is shared among the rounds: 6000 commands in 10 rounds make 600 each. With fewer
    // commands than rounds, each round still sends one.
    const int perRound = qMax(1, count / rounds);
    double bestService = 0, bestEcho = 0;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        const double s = linesPerSecond(*client.socket(), "version\r\n", perRound);
        const double e = linesPerSecond(socket, "version\r\n", perRound);
        bestService = qMax(bestService, s);
        bestEcho = qMax(bestEcho, e);
        // A failed echo round returns 0 and has no usable ratio, so it is left out of the median.
        if (e > 0)
            ratios.push_back(s / e);
    }
    std::sort(ratios.begin(), ratios.end());
    // With an even number of ratios this is the upper middle one, index 5 of 10. It can differ
    // from the ratio of the best rounds, as those two may come from different rounds.
    const double median = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];

    client.close();
    service.stop();
    socket.abort();
    echo.kill();
    echo.waitForFinished(3000);

    std::printf("version over one connection (%d rounds of %d commands, best round each): service %.0f/s, "
                "line-echo baseline %.0f/s, ratio service/baseline %.2f (median of round ratios %.2f)\n",
                rounds, perRound, bestService, bestEcho, bestEcho > 0 ? bestService / bestEcho : 0.0, median);
}

void benchRoutes(int pairs)
{
    // The process id in the name keeps simultaneous runs from colliding.
    const QString ns = QStringLiteral("vbench-%1").arg(::getpid());
    bool ok = false;
    QString error;
    RunIp({QStringLiteral("netns"), QStringLiteral("add"), ns}, &ok, &error);
    if (!ok) {
        std::printf("route: skipped, no network namespace (needs root): %s\n", qPrintable(error.trimmed()));
        return;
    }
    // An empty string from the setup call counts as success. On failure both measurements are
    // skipped, but the namespace is still deleted below.
    const bool ready = SetUpGatewayLink(ns).isEmpty();

    double serviceMs = 0, directMs = 0;
    int servicePairs = 0, directPairs = 0;
    if (ready) {
        ServiceUnderTest service;
        if (service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath())) {
            // The service is launched through `ip netns exec`, so its routes land in the namespace
            // and the host's table is untouched. The client has to connect from inside it as well.
            service.start(7800, {},
                          {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), ns});
            LineClient client(ConnectInNamespace(ns));
            if (service.waitUntilListening() && client.connectTo(7800)) {
                QTcpSocket &socket = *client.socket();
                // Each successful command is answered by exactly these 8 bytes. The loop waits for
                // that many, compares them and removes them, so the next command starts with its
                // own reply.
                const QByteArray expected = "OK, \r\n\r\n";
                QByteArray buffer;
                QElapsedTimer clock;
                clock.start();
                for (; servicePairs < pairs && clock.elapsed() < TimeCapMs; ++servicePairs) {
                    bool good = true;
                    // The add must come before the delete: the pair leaves the table as it was, so
                    // every iteration does the same work.
                    for (const char *line : {"route add 10.1.0.0 mask 255.255.0.0 10.0.1.2\r\n",
                                             "route delete 10.1.0.0 mask 255.255.0.0 10.0.1.2\r\n"}) {
                        socket.write(line);
                        // Once the add has failed, && skips the wait for the delete's reply; the
                        // loop then ends without counting that pair.
                        good = good &&
                               WaitForBytes(
                                   socket, buffer, [&] { return buffer.size() >= expected.size(); }, 15000) &&
                               buffer.left(expected.size()) == expected;
                        buffer.remove(0, expected.size());
                    }
                    if (!good) {
                        std::puts("route: unexpected reply from the service");
                        break;
                    }
                }
                serviceMs = double(clock.elapsed()) / qMax(1, servicePairs);
            }
            service.stop();
        }
        QElapsedTimer clock;
        clock.start();
        for (; directPairs < pairs && clock.elapsed() < TimeCapMs; ++directPairs) {
            bool a = false, d = false;
            RunIp({"-n", ns, "route", "add", "10.1.0.0/16", "via", "10.0.1.2"}, &a);
            RunIp({"-n", ns, "route", "del", "10.1.0.0/16", "via", "10.0.1.2"}, &d);
            if (!a || !d) {
                std::puts("route: ip failed in the namespace");
                break;
            }
        }
        directMs = double(clock.elapsed()) / qMax(1, directPairs);
    }
    // Comes after the block that owns the service, so the service has been stopped before its
    // namespace is removed.
    RunIp({QStringLiteral("netns"), QStringLiteral("del"), ns}, &ok);
    std::printf("route add+delete (%d pairs): service %.2f ms/pair, ip directly %.2f ms/pair, "
                "ratio service/direct %.2f\n",
                servicePairs, serviceMs, directMs, directMs > 0 ? serviceMs / directMs : 0.0);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Checked before the numeric arguments, because benchVersion() starts this same program with
    // these two arguments.
    if (args.size() == 3 && args.at(1) == QLatin1String("--echo-server"))
        return runEchoServer(quint16(args.at(2).toUInt()));
    if (qEnvironmentVariableIsEmpty("VELMORA_BIN_DIR"))
        qputenv("VELMORA_BIN_DIR", QCoreApplication::applicationDirPath().toUtf8() + "/../../bin");
    // Text that is not a number converts to 0 and is raised to 1; the default applies only when
    // the argument is absent.
    const int commands = args.size() > 1 ? qBound(1, args.at(1).toInt(), 1000000) : 6000;
    const int pairs = args.size() > 2 ? qBound(1, args.at(2).toInt(), 10000) : 40;
    const int rounds = args.size() > 3 ? qBound(1, args.at(3).toInt(), 100) : 10;
    benchVersion(commands, rounds);
    benchRoutes(pairs);
    return 0;
}
