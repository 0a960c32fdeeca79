// The command interface of a real orvaneserv process over real TCP connections on loopback:
// what needs the process and its sockets (lines split across packets, the banner, the line
// limit and "exit" closing the connection, HTTP refused, who, several connections, the connection
// limits and the idle time-out, a client that never reads, the start sequence with and without
// the registry key and its start report, the logs and their size, and the command line). The
// reply of each command line is proven without sockets in tst_command_protocol.
#include "service_harness.h"

#include "common/log_file.h"
#include "common/os_info.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QtTest>

#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using ByteList = QList<QByteArray>;

namespace {
// Compared whole with what a new connection receives first, so the CR LF is part of the expected
// bytes.
const QByteArray Banner = "Welcome to Orvane server\r\n";
// The reply is compared byte for byte, so the blank before the line end in the three l2ovl3 lines
// has to stay.
const QByteArray Help = "Commands are:\r\n  exit\r\n  who\r\n  time\r\n  version\r\n  system\r\n"
                        "  l2ovl3_start \r\n  l2ovl3_stop \r\n  l2ovl3_getmacs \r\n  route [add, delete]\r\n";
const QString ServiceLog = QStringLiteral("vpnservicelog.txt");
const QString DataLog = QStringLiteral("l2ovl3data.txt");
const QString LinkLog = QStringLiteral("l2ovl3_l2.txt");
// One log entry that states the settings in force. It fits only a service started without settings
// of its own; the tests that pass extra settings to prepare do not compare it.
const QString DefaultSettings = QStringLiteral(
    "[GetServiceRegistryPath], command group velmora, connections 16 per uid, 256 in all, idle "
    "time-out 600 s, service log up to 10240 KB");

// The ports of the listening TCP sockets that process `pid` holds, from /proc.
QList<quint16> listeningPorts(qint64 pid)
{
    // The net tables under /proc list the sockets of the whole network namespace, not just those
    // of the process. The inodes gathered here from its descriptors pick out its own.
    QSet<QByteArray> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    // Descriptors of sockets are neither regular files nor directories; without QDir::System the
    // listing would leave them out.
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        // readlink writes no terminating zero and returns -1 for a descriptor closed since the
        // listing. The length is therefore taken from n, and a failure gives an empty name that
        // matches nothing.
        const ssize_t n =
            ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), target, sizeof target - 1);
        const QByteArray link(target, n > 0 ? int(n) : 0);
        // "socket:[48213]" loses its first eight characters and the closing bracket, which leaves
        // "48213", the same text as in the inode column.
        if (link.startsWith("socket:[") && link.endsWith(']'))
            inodes.insert(link.mid(8).chopped(1));
    }
    QList<quint16> ports;
    // A socket of the IPv6 family stands only in tcp6, even when it takes IPv4 connections too, so
    // both tables are read.
    for (const char *table : {"tcp", "tcp6"}) {
        QFile f(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(QLatin1String(table)));
        // A table that cannot be opened counts as empty; tcp6 is absent on a kernel without IPv6.
        if (!f.open(QIODevice::ReadOnly))
            continue;
        f.readLine(); // heading
        for (const QByteArray &line : f.readAll().split('\n')) {
            // The columns are padded with blanks, and simplified() reduces each run to one so that
            // the indexes hold. State 0A is LISTEN. A local address of 0100007F:1E78 gives the
            // hexadecimal port 1E78, which is 7800. The size check drops the empty piece after the
            // last line end.
            const QList<QByteArray> fields = line.simplified().split(' ');
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            if (fields.size() > 9 && fields.at(3) == "0A" && inodes.contains(fields.at(9)))
                ports << quint16(fields.at(1).split(':').last().toUShort(nullptr, 16));
        }
    }
    return ports;
}
} // namespace

// Tests that need only a running service with default settings share m_shared. Those that count
// log entries from the start, change settings, or watch a start or stop run a service of their
// own. Qt Test calls the slots in the order of their declaration and runs a test once for each row
// of the slot with the same name and the ending _data.
class TestServiceProcess : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void framesLinesAcrossPackets_data();
    void framesLinesAcrossPackets();
    void answersFromThisMachineAndBuild();
    void closesTheConnection_data();
    void closesTheConnection();
    void listsConnectionsNewestFirst();
    void servesManyConnectionsAtOnce();
    void boundsConnectionsPerUidAndInAll();
    void closesIdleConnectionsOfOtherUsers();
    void stopsReadingFromAClientThatNeverReads();
    void logsAReceivedLineAsOneLine();
    void rotatesTheServiceLog();

    void logsEveryStepAndAppendsOnRestart();
    void opensTheInterfaceOnlyWhenTheKeyExists_data();
    void opensTheInterfaceOnlyWhenTheKeyExists();
    void repliesUnchangedWhenLogsCannotBeWritten_data();
    void repliesUnchangedWhenLogsCannotBeWritten();
    void failsToStartWhenThePortIsTaken();
    void handlesItsCommandLine_data();
    void handlesItsCommandLine();
    void confirmsStartAndStopToSystemd();

private:
    // It lives from initTestCase to cleanupTestCase, so log entries and dying connections of one
    // test can still be there in the next. Tests on it have to allow for that.
    ServiceUnderTest m_shared;
};

// When a check fails here, Qt Test skips the test functions, so a service that does not come up
// shows as one failure with its start report as the message.
void TestServiceProcess::initTestCase()
{
    QVERIFY(m_shared.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath()));
    m_shared.start();
    QVERIFY2(m_shared.waitUntilListening(), m_shared.startReport().constData());
}

// A failed stop counts as a failure of its own, after all that the tests have put the shared
// service through.
void TestServiceProcess::cleanupTestCase()
{
    QVERIFY(m_shared.stop());
}

void TestServiceProcess::framesLinesAcrossPackets_data()
{
    // Both lists need the same length: the test reads replies.at(i) for each chunk i.
    QTest::addColumn<ByteList>("chunks");
    QTest::addColumn<ByteList>("replies"); // what each chunk completes

    // Each chunk but the last ends with a whole line: its reply shows that the service has read
    // the chunk, so the next one arrives in a read of its own.
    const QByteArray version = "2.1.0\r\n";
    // The first chunk completes one "version" and leaves "ver"; the second completes that and
    // leaves "version" with a bare CR; the last brings just the LF. So the service has to keep a
    // partial word, and a CR without its LF, from one read to the next.
    QTest::newRow("word and line end split over reads")
        << ByteList{"version\r\nver", "sion\r\nversion\r", "\n"} << ByteList{version, version, version};
    // The second line must be answered from the same read, since no further packet comes to prompt
    // the service.
    QTest::newRow("two lines in one read")
        << ByteList{"version\r\nversion\r\n"} << ByteList{version + version};
    // 1000 + 1048 = 2048 bytes is the longest line that is still answered; the line end does not
    // count. One byte more closes the connection, as a row of closesTheConnection_data shows.
    const QByteArray head(1000, 'a'), tail(1048, 'b');
    QTest::newRow("2048 bytes over two reads are one line")
        << ByteList{"version\r\n" + head, tail + "\r\n"}
        << ByteList{version, "Unknown command: '" + head + tail + "'\r\n"};
}

void TestServiceProcess::framesLinesAcrossPackets()
{
    QFETCH(ByteList, chunks);
    QFETCH(ByteList, replies);

    LineClient client;
    QVERIFY(client.connectTo(m_shared.port()));
    QCOMPARE(client.banner(), Banner);
    // The next chunk goes out only after the reply to the one before has been compared. Sending
    // them all at once could merge them into one read and leave the splitting untested.
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        bool ok = false;
        QCOMPARE(client.send(chunks.at(i), replies.at(i).size(), &ok), replies.at(i));
        QVERIFY(ok);
    }
    // Each send above asks for a known number of bytes, so surplus output could go unseen. An
    // exchange of nothing brings it to light.
    bool ok = false;
    QCOMPARE(client.exchange(QByteArray(), &ok), QByteArray()); // nothing more came
    QVERIFY(ok);
}

// The replies that come from this machine and from the modules the service is built with.
void TestServiceProcess::answersFromThisMachineAndBuild()
{
    LineClient client;
    QVERIFY(client.connectTo(m_shared.port()));
    const QDateTime before = QDateTime::currentDateTime();
    const QByteArray time = client.exchange("time\r\n");
    const QDateTime after = QDateTime::currentDateTime();
    // The service reads its clock somewhere between `before` and `after`, so each second in
    // between is allowed. The margin of one second keeps the steps from missing the last one: from
    // 10:00:00.9 to 10:00:01.1, steps without it would give second 00 and then pass the end, and a
    // reply with second 01 would be refused.
    QStringList allowed;
    for (QDateTime t = before.addSecs(-1); t <= after.addSecs(1); t = t.addSecs(1))
        allowed << LogStamp(t) + QStringLiteral("\r\n");
    QVERIFY2(allowed.contains(QString::fromLocal8Bit(time)), time.constData());

    // With an empty description the comparison below would accept a bare line end as the answer.
    QVERIFY(!TOSInfo::OSDescription().isEmpty());
    // The upper case also shows that the command word is matched without regard to case.
    QCOMPARE(client.exchange("SYSTEM\r\n"), TOSInfo::OSDescription().toLocal8Bit() + "\r\n");
    // On a machine without a TAP device the bridge refuses a start: for want of a capture
    // monitor in its first second (-155), then for want of the device (-252); there are no MACs
    // to list. (The bridge on a real TAP device is tested in its own namespace.)
    bool tapHere = false;
    // The kernel gives the tun_flags attribute to TUN devices as well as TAP ones. A machine with
    // just a TUN device therefore also counts as having one, and the failure codes are not checked
    // there.
    for (const QString &dev :
         QDir(QStringLiteral("/sys/class/net")).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System))
        tapHere = tapHere || QFile::exists(QStringLiteral("/sys/class/net/%1/tun_flags").arg(dev));
    const QByteArray reply =
        client.exchange("l2ovl3_start tap,10.0.1.1,7801,10.0.1.2,0,,1\r\nl2ovl3_getmacs\r\n");
    // With a device present the outcome depends on the machine, so the reply is not compared. The
    // stop undoes a start that may have succeeded, and the shared service goes on to the next test
    // without a running bridge.
    if (!tapHere)
        QVERIFY2(reply == "FAIL,-155\r\nFAIL\r\n" || reply == "FAIL,-252\r\nFAIL\r\n", reply.constData());
    else
        client.exchange("l2ovl3_stop\r\n");
}

void TestServiceProcess::closesTheConnection_data()
{
    // The chunks are handed to sendUntilClosed together; only what the service sends before the
    // close is compared.
    QTest::addColumn<ByteList>("chunks");
    QTest::addColumn<QByteArray>("before"); // what arrives before the close

    QTest::newRow("exit") << ByteList{"exit\r\n"} << QByteArray();
    // Just one version reply is expected although two version lines were sent: the one behind
    // "exit" must not run.
    QTest::newRow("replies before exit are sent, lines after it dropped")
        << ByteList{"version\r\nexit\r\nversion\r\n"} << QByteArray("2.1.0\r\n");
    // One byte above the limit of 2048. The service has to close on the length alone, since no
    // line end ever arrives.
    QTest::newRow("2049 bytes without a line end") << ByteList{QByteArray(2049, 'a')} << QByteArray();
    QTest::newRow("line before an overlong one answered")
        << ByteList{"version\r\n" + QByteArray(3000, 'x')} << QByteArray("2.1.0\r\n");
    // HTTP: no line of the connection runs, not even one in the same packet before the request.
    QTest::newRow("HTTP POST with its body in one packet")
        << ByteList{"POST / HTTP/1.1\r\nHost: 127.0.0.1:7800\r\nContent-Length: 9\r\n\r\nversion\r\n"}
        << QByteArray();
    // The request line by itself has to end the connection. If the service waited for the rest of
    // the request, the later "version" would be read as a command.
    QTest::newRow("HTTP request line, body in a later packet")
        << ByteList{"GET / HTTP/1.1\r\n", "version\r\n"} << QByteArray();
    // The command comes first and is complete, yet gets no answer. The service therefore has to
    // look for a request line in all it has read before it runs the first line.
    QTest::newRow("command before the request line in the same packet")
        << ByteList{"version\r\nPOST / HTTP/1.0\r\n"} << QByteArray();
}

void TestServiceProcess::closesTheConnection()
{
    QFETCH(ByteList, chunks);
    QFETCH(QByteArray, before);

    LineClient client;
    QVERIFY(client.connectTo(m_shared.port()));
    // Both results are checked: right bytes on a connection that stays open would pass the
    // comparison and fail the check of `closed`.
    bool closed = false;
    QCOMPARE(client.sendUntilClosed(chunks, &closed), before);
    QVERIFY2(closed, "the service kept the connection open");

    LineClient next; // the service goes on serving
    QVERIFY(next.connectTo(m_shared.port()));
    QCOMPARE(next.exchange("version\r\n"), QByteArray("2.1.0\r\n"));
}

void TestServiceProcess::listsConnectionsNewestFirst()
{
    LineClient older, newer;
    const QDateTime before = QDateTime::currentDateTime();
    QVERIFY(older.connectTo(m_shared.port()));
    QVERIFY(newer.connectTo(m_shared.port()));
    const QDateTime after = QDateTime::currentDateTime();

    // Connections of earlier tests may take a moment to be noticed as gone.
    QByteArray who;
    // Up to 100 tries with 20 ms between them. The blank after the 2 keeps "There are 20" from
    // matching. When the count is never reached, the loop just ends and the comparisons below fail
    // on the last reply.
    for (int i = 0; i < 100; ++i) {
        who = newer.exchange("who\r\n");
        if (who.startsWith("There are 2 "))
            break;
        QTest::qWait(20);
    }
    // The split takes away the LF but leaves the CR, so each expected line below ends in one.
    const QList<QByteArray> lines = who.split('\n');
    QCOMPARE(lines.size(), 4); // three lines and the empty rest after the last LF
    QCOMPARE(lines.at(0), QByteArray("There are 2 connected users:\r"));
    // The newest connection comes first. The local port of a client is the port the service sees
    // as its peer, which tells the two entries apart.
    const QList<quint16> ports{newer.socket()->localPort(), older.socket()->localPort()};
    for (int i = 0; i < 2; ++i) {
        // The blank ends the port number: without it, port 5000 would also match an entry for
        // 50001.
        const QByteArray prefix = "127.0.0.1:" + QByteArray::number(ports.at(i)) + ' ';
        const QByteArray line = lines.at(i + 1);
        QVERIFY2(line.startsWith(prefix) && line.endsWith('\r'), line.constData());
        // What is left between the prefix and the CR is the time of the connection. It must lie
        // between the two clock readings, widened by a second at each end as in the test of
        // "time".
        const QString stamp = QString::fromLocal8Bit(line.mid(prefix.size()).chopped(1));
        bool inWindow = false;
        for (QDateTime t = before.addSecs(-1); t <= after.addSecs(1); t = t.addSecs(1))
            inWindow = inWindow || LogStamp(t) == stamp;
        QVERIFY2(inWindow, qPrintable(stamp));
    }

    older.close();
    // The service learns of the close only when it handles the event on its socket, which can come
    // after the next "who", so the question is repeated here too.
    for (int i = 0; i < 100; ++i) {
        who = newer.exchange("who\r\n");
        if (who.startsWith("There are 1 "))
            break;
        QTest::qWait(20);
    }
    // The port shows that the right entry went away: the one that stays belongs to the connection
    // that asks.
    QVERIFY2(who.startsWith("There are 1 connected users:\r\n127.0.0.1:" +
                            QByteArray::number(newer.socket()->localPort()) + ' '),
             who.constData());
}

void TestServiceProcess::servesManyConnectionsAtOnce()
{
    // The 40 connections come from one user and exceed the default of 16 per uid, so this test
    // counts on that limit not holding for the user it runs as. They stay well below the 256 in
    // all.
    constexpr int count = 40;
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<LineClient>());
        QVERIFY(clients.back()->connectTo(m_shared.port()));
    }
    // Every connection has a line on its way before any reply is read.
    for (auto &c : clients)
        c->socket()->write("version\r\n");
    // The exchange sends no command of its own; it collects the reply to the line written in the
    // loop above. A reply sent to the wrong connection would show up as one missing and one too
    // many.
    for (auto &c : clients)
        QCOMPARE(c->exchange(QByteArray()), QByteArray("2.1.0\r\n"));
}

namespace {
// The uids the limit tests connect as; none needs a user-database entry.
constexpr uid_t Nobody = 65534;

// The service's resident memory in KiB, from /proc.
qint64 residentKiB(qint64 pid)
{
    // Returns -1 when the file cannot be opened, as for a process that has ended, or when it has
    // no such line.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // "VmRSS:     10240 kB" becomes "10240 kB" after the cut and the trim, and its first word
    // gives 10240.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Waits until the service log has an entry matching `pattern` (bounded by ms).
bool waitForLogMatch(const ServiceUnderTest &s, const QString &pattern, int ms)
{
    // The anchors make the pattern cover a whole entry. Callers have to escape brackets and dots,
    // and an alternative at the top level of the pattern would need a group, or each anchor would
    // hold for one side of it only.
    const QRegularExpression re(QStringLiteral("^") + pattern + QStringLiteral("$"));
    QElapsedTimer clock;
    clock.start();
    // The log is looked at at least once, even with ms = 0, and read anew on each pass. An entry
    // written before the call matches too, so the pattern has to be specific enough for the event
    // awaited.
    do {
        for (const QString &entry : s.logEntries(ServiceLog))
            if (re.match(entry).hasMatch())
                return true;
        QTest::qWait(20);
    } while (clock.elapsed() < ms);
    return false;
}

// True once the connection has been closed by the service (bounded by ms).
bool closedByService(LineClient &client, int ms)
{
    // Bytes that arrive during the wait end up here and are lost to the caller, so this suits a
    // connection from which no reply is due.
    QByteArray ignored;
    WaitForBytes(
        *client.socket(), ignored,
        [&] { return client.socket()->state() != QAbstractSocket::ConnectedState; }, ms);
    // The state is asked again because the wait can end either by the close or by the time running
    // out.
    return client.socket()->state() != QAbstractSocket::ConnectedState;
}
} // namespace

void TestServiceProcess::boundsConnectionsPerUidAndInAll()
{
    ServiceUnderTest s;
    // The limits are low enough to reach with few clients: three connections of Nobody and one
    // each of two other uids make five, and each limit can be exceeded by a single further client.
    QVERIFY(s.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath(),
                      {"MaxConnectionsPerUser=3", "MaxConnections=5", "CommandGroup=velmora-test-none"}));
    s.start();
    QVERIFY(s.waitUntilListening());

    // One uid gets three connections; its fourth is closed at once, without the banner.
    std::vector<std::unique_ptr<LineClient>> open;
    // The clients are kept in the order of their connection and stay open until the test ends.
    // Later steps rely on both: front() is the oldest connection, and the service remains full.
    for (int i = 0; i < 3; ++i) {
        open.push_back(std::make_unique<LineClient>(ConnectAs(Nobody)));
        QVERIFY(open.back()->connectTo(s.port()));
    }
    LineClient fourth(ConnectAs(Nobody));
    QVERIFY2(!fourth.connectTo(s.port(), 2000), "a fourth connection of one uid was served");
    // The client can notice the close before the entry is in the file, so the log is polled. The
    // port is matched by \d+ because the system picks it.
    QVERIFY(waitForLogMatch(
        s,
        QStringLiteral("\\[telnet\\], connection from 127\\.0\\.0\\.1:\\d+ \\(uid %1\\) refused: 3 "
                       "connections of this uid are open already")
            .arg(Nobody),
        3000));

    // Other uids fill the service up to five; the sixth is refused.
    for (const uid_t uid : {uid_t(65533), uid_t(65532)}) {
        // Each of these uids holds one connection, far from its own limit of three, so only the
        // total can be what fills up: 3 + 1 + 1 = 5.
        open.push_back(std::make_unique<LineClient>(ConnectAs(uid)));
        QVERIFY(open.back()->connectTo(s.port()));
    }
    // This uid has no connection yet, so the refusal can come only from the total. The log text
    // tells the two limits apart: here it says nothing of "this uid".
    LineClient sixth(ConnectAs(65531));
    QVERIFY2(!sixth.connectTo(s.port(), 2000), "a sixth connection was served");
    QVERIFY(waitForLogMatch(
        s,
        QStringLiteral("\\[telnet\\], connection from 127\\.0\\.0\\.1:\\d+ \\(uid 65531\\) refused: 5 "
                       "connections are open already"),
        3000));

    // Root, who may change the system, still gets in: the oldest other connection makes room.
    LineClient root;
    QVERIFY2(root.connectTo(s.port()), "root was locked out of a full service");
    QCOMPARE(root.exchange("version\r\n"), QByteArray("2.1.0\r\n"));
    // The oldest is the first connection of Nobody, the one whose uid the log entry below names.
    QVERIFY2(closedByService(*open.front(), 3000), "the oldest connection was not closed for root");
    QVERIFY(waitForLogMatch(
        s,
        QStringLiteral("\\[telnet\\], connection from 127\\.0\\.0\\.1:\\d+ \\(uid %1\\) closed to make "
                       "room for 127\\.0\\.0\\.1:\\d+ \\(uid 0\\) \\(5 connections open\\)")
            .arg(Nobody),
        3000));
    // The loop starts at 1 because open[0] was closed for root. The other four have to work still:
    // exactly one connection gives way.
    for (size_t i = 1; i < open.size(); ++i)
        QCOMPARE(open[i]->exchange("version\r\n"), QByteArray("2.1.0\r\n"));
    QVERIFY(s.stop());
}

void TestServiceProcess::closesIdleConnectionsOfOtherUsers()
{
    ServiceUnderTest s;
    // One second keeps the test short, yet leaves room for about ten lines of the busy connection
    // within each time-out.
    QVERIFY(s.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath(),
                      {"IdleTimeoutSeconds=1", "CommandGroup=velmora-test-none"}));
    s.start();
    QVERIFY(s.waitUntilListening());
    LineClient root, idle(ConnectAs(Nobody)), busy(ConnectAs(Nobody));
    QVERIFY(root.connectTo(s.port()));
    QVERIFY(idle.connectTo(s.port()));
    QVERIFY(busy.connectTo(s.port()));

    // Until the idle connection is closed (at most about 10 s): one connection of the same user
    // sends a line every 100 ms, the others send nothing.
    bool idleClosed = false;
    // closedByService waits up to 100 ms on the idle connection, which also sets the pace of the
    // busy one. The loop ends as soon as the close is seen.
    for (int i = 0; i < 100 && !idleClosed; ++i) {
        // The text of the time changes from call to call, so just its line end is compared. That
        // is enough to show that the busy connection is still answered.
        QCOMPARE(busy.exchange("time\r\n").right(2), QByteArray("\r\n"));
        idleClosed = closedByService(idle, 100);
    }
    QVERIFY2(idleClosed, "an idle connection of another user stayed open");
    QVERIFY(waitForLogMatch(
        s,
        QStringLiteral("\\[telnet\\], connection from 127\\.0\\.0\\.1:\\d+ \\(uid %1\\) closed after 1 "
                       "s without a line")
            .arg(Nobody),
        2000));
    // The client's connection (root here) is held through a session without a line.
    QCOMPARE(root.exchange("version\r\n"), QByteArray("2.1.0\r\n"));
    // The busy connection has the same uid as the closed one and outlived it, so the time-out runs
    // for each connection and starts again with a line received.
    QCOMPARE(busy.exchange("version\r\n"), QByteArray("2.1.0\r\n"));
    QVERIFY(s.stop());
}

void TestServiceProcess::stopsReadingFromAClientThatNeverReads()
{
    ServiceUnderTest s;
    QVERIFY(s.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath()));
    s.start();
    QVERIFY(s.waitUntilListening());
    // Connected before the load starts, so that the check at the end shows an existing connection
    // still being answered.
    LineClient probe;
    QVERIFY(probe.connectTo(s.port()));
    const qint64 pid = s.process().processId();
    // Taken after the service has started and accepted a connection, so that the cost of starting
    // up does not count as growth.
    const qint64 before = residentKiB(pid);
    QVERIFY(before > 0);

    // "help" answers 33 times the bytes it takes: a client that writes 24 MB of it and reads
    // nothing would have the service hold 800 MB of replies.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A plain descriptor is used because a QTcpSocket would read incoming replies on its own
    // whenever the event loop runs. Being non-blocking, it makes send return at once when the
    // buffers are full, so the loop below can notice the standstill.
    QVERIFY(fd >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(s.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address); // in progress
    // 6 bytes times 10000 are 60000 bytes for each call. After a partial send the next one begins
    // at the start of the chunk again, so a line can be cut at the seam; only the amount matters
    // here.
    const QByteArray chunk = QByteArray("help\r\n").repeated(10000);
    qint64 sent = 0;
    QElapsedTimer clock, stalled;
    clock.start();
    stalled.start();
    // The expected end is the third condition: the service stops reading, the kernel buffers fill
    // up, and nothing more can be sent for two seconds. Reaching 24 MB is the failure tested
    // below, and the 30 s bound a slow trickle.
    while (sent < 24 * 1024 * 1024 && clock.elapsed() < 30000 && stalled.elapsed() < 2000) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would
        // end the whole test program.
        const ssize_t n = ::send(fd, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            stalled.restart();
        } else {
            // Reached when the buffers are full, and also in the first rounds if the connection is
            // not yet established.
            QTest::qWait(20);
        }
    }
    // Measured while the connection is still open, so that replies the service holds for this
    // client are counted.
    const qint64 after = residentKiB(pid);
    qInfo("sent %lld bytes in %lld ms; service resident %lld KiB before, %lld KiB after", sent,
          clock.elapsed(), before, after);
    // Both values are in KiB, so the bound is 16 MB. It is far below what holding the replies to
    // all the input would take.
    QVERIFY2(after - before < 16 * 1024, "the service's memory grew with what a non-reading client sent");
    QVERIFY2(sent < 24 * 1024 * 1024, "the service read everything a client that never reads sent");
    // Meanwhile other connections are served.
    QCOMPARE(probe.exchange("version\r\n"), QByteArray("2.1.0\r\n"));
    ::close(fd);
    QVERIFY(s.stop());
    // The log holds only the lines that were answered, a bounded number.
    QVERIFY(QFileInfo(QDir(s.logDir()).filePath(ServiceLog)).size() < 24 * 1024 * 1024);
}

void TestServiceProcess::logsAReceivedLineAsOneLine()
{
    LineClient client;
    QVERIFY(client.connectTo(m_shared.port()));
    // Built like a log entry, with time stamp, colon and text, so that it would read as a genuine
    // one if it ever came to stand at the start of a line in the log.
    const QByteArray forged = LogStamp(QDateTime::currentDateTime()).toUtf8() + ": service stopped";
    // Only CR LF together ends a line. The bare LF and the bare CR therefore stay inside their
    // lines, which makes both unknown commands, and the reply returns the bytes unchanged.
    QCOMPARE(client.exchange("version\n" + forged + "\r\nhelp\r" + forged + "\r\n"),
             "Unknown command: 'version\n" + forged + "'\r\nUnknown command: 'help\r" + forged + "'\r\n");
    const QString escaped = QString::fromUtf8(forged);
    // The log, unlike the reply, shows the control character as four visible characters:
    // backslash, x, 0, a.
    QVERIFY(m_shared.waitForLogEntry(QStringLiteral("[telnet], version\\x0a") + escaped, 3000));
    QVERIFY(m_shared.waitForLogEntry(QStringLiteral("[telnet], help\\x0d") + escaped, 3000));
    // The shared service is still running, so an entry with this text could come only from the
    // forged line.
    QVERIFY(!m_shared.logEntries(ServiceLog).contains(QStringLiteral("service stopped")));
    QFile log(QDir(m_shared.logDir()).filePath(ServiceLog));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray bytes = log.readAll();
    QCOMPARE(bytes.count('\n'), bytes.count("\r\n")); // every LF ends a CR LF line end
    // A CR outside a line end would make this count higher than the number of CR LF pairs.
    QCOMPARE(bytes.count('\r'), bytes.count("\r\n"));
}

void TestServiceProcess::rotatesTheServiceLog()
{
    ServiceUnderTest s;
    // 16 KB is small enough for one exchange to fill the log several times.
    QVERIFY(s.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath(),
                      {"ServiceLogMaxKB=16"}));
    s.start();
    QVERIFY(s.waitUntilListening());
    LineClient client;
    QVERIFY(client.connectTo(s.port()));
    // About 60 KB of log: the file is renamed three times.
    const QByteArray filler(90, 'x');
    QByteArray lines;
    for (int i = 0; i < 500; ++i)
        lines += "line " + QByteArray::number(i) + ' ' + filler + "\r\n";
    // Counting the replies makes sure that all 500 lines were handled before the service is
    // stopped and its logs are examined.
    QCOMPARE(client.exchange(lines).count("Unknown command"), 500);
    QVERIFY(s.stop());

    const QDir dir(s.logDir());
    // One earlier generation is kept: each renaming replaces the ".1" file, so no ".2" may appear
    // and the first of the 500 lines are gone by the end.
    const QFileInfo current(dir.filePath(ServiceLog)), previous(dir.filePath(ServiceLog + ".1"));
    QVERIFY2(previous.exists(), "no earlier generation");
    QVERIFY(!QFileInfo::exists(dir.filePath(ServiceLog + ".2")));
    // The file is renamed after it has reached the limit, so it can exceed it by less than one
    // entry. With 200 bytes as the bound for an entry, the earlier generation has from 16384 to
    // 16583 bytes.
    const qint64 limit = 16 * 1024, longest = 200;
    QVERIFY2(previous.size() >= limit && previous.size() < limit + longest,
             qPrintable(QString::number(previous.size())));
    QVERIFY(current.size() > 0 && current.size() < limit + longest);
    // Nothing lost at the seam: the earlier generation ends with the line before the current's first.
    const QStringList older = s.logEntries(ServiceLog + ".1"), newer = s.logEntries(ServiceLog);
    const qsizetype lastOld = older.last().indexOf(QLatin1String("line ")),
                    firstNew = newer.first().indexOf(QLatin1String("line "));
    // If the seam fell among the entries of the start or the stop, there would be no number to
    // compare. This check reports that case on its own.
    QVERIFY2(lastOld >= 0 && firstNew >= 0, "the last renaming was not among the received lines");
    QCOMPARE(newer.first().mid(firstNew).section(u' ', 1, 1).toInt(),
             older.last().mid(lastOld).section(u' ', 1, 1).toInt() + 1);
    QCOMPARE(newer.last(), QStringLiteral("Beendet"));
}

void TestServiceProcess::logsEveryStepAndAppendsOnRestart()
{
    ServiceUnderTest s;
    QVERIFY(s.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath()));
    const QString pidFile = QDir(s.runDir()).filePath(QStringLiteral("orvaneserv.pid"));
    // The list grows over both runs and is never cleared: the log of the second run has to hold
    // the entries of the first in front of its own.
    QStringList expected;
    for (int run = 0; run < 2; ++run) {
        s.start();
        QVERIFY(s.waitUntilListening()); // reported once the pid file is written
        LineClient client;
        QVERIFY(client.connectTo(s.port()));
        // Two commands in one exchange: one that succeeds, and one that leaves a trail of three
        // entries in the log because "print" is neither add nor delete.
        QCOMPARE(client.exchange("help\r\nroute print\r\n"), Help + "FAIL\r\n");
        QVERIFY2(QFile::exists(pidFile), "no pid file for the service control without systemd");
        QFile pid(pidFile);
        QVERIFY(pid.open(QIODevice::ReadOnly));
        // The service control finds the process through this number, so it has to be that of the
        // process just started and not one left from the run before.
        QCOMPARE(pid.readLine().trimmed().toLongLong(), s.process().processId());
        pid.close();
        QVERIFY(s.stop());
        QVERIFY2(!QFile::exists(pidFile), "the pid file outlived the service");

        // The sentinel entry comes from the exchange helper. It is number 1 in both runs because
        // each run makes a new client.
        expected << "Geöffnet"
                 << "[GetServiceProgrammPath], " + s.programDir()
                 << "[GetServiceRegistryPath], application.ini exists"
                 << "[GetServiceRegistryPath], Read from application.ini: \\Software\\Brakstad\\Velmora"
                 << DefaultSettings << "open commando interface"
                 << "goto listen mode"
                 << "service started (" + s.programDir() + ")"
                 << "[telnet], help"
                 << "[telnet], route print"
                 << "[StartRouteCMD], invalid route action cmd (print)"
                 << "[StartRouteCMD], invalid route cmd elements (2)"
                 << "[StartRouteCMD], invalid cmd (route print)"
                 << "[telnet], sentinel-1"
                 << "service stopping"
                 << "service stopped"
                 << "Beendet";
        QCOMPARE(s.logEntries(ServiceLog), expected);
        // The bridge logs get nothing but their open and close lines while the bridge is off.
        QStringList bridge;
        // One pair of entries for each run so far: one pair after the first, two after the second.
        for (int i = 0; i <= run; ++i)
            bridge << "Geöffnet"
                   << "Beendet";
        QCOMPARE(s.logEntries(DataLog), bridge);
        QCOMPARE(s.logEntries(LinkLog), bridge);
    }
    // Root and the log directory's group read the logs, nobody else: the data log holds packet
    // payloads.
    for (const QString &name : {ServiceLog, DataLog, LinkLog}) {
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(QDir(s.logDir()).filePath(name)).constData(), &st), 0);
        // The mask removes the file type and keeps the permission and special bits, so the
        // comparison is exact: neither a wider mode nor a set-uid bit would pass.
        QCOMPARE(st.st_mode & 07777, mode_t(0640));
    }
    QVERIFY2(!QFile::exists(QDir(s.programDir()).filePath(ServiceLog)), "--log-dir was not used");
}

void TestServiceProcess::opensTheInterfaceOnlyWhenTheKeyExists_data()
{
    QTest::addColumn<QString>("iniRegPath"); // null: no application.ini
    QTest::addColumn<QString>("hiveKey");
    QTest::addColumn<bool>("listens");
    QTest::addColumn<QStringList>("settingsLog"); // after the program directory line

    const QString def = ServiceUnderTest::DefaultRegPath();
    const QString fail =
        QStringLiteral("FAIL: [GetRegistryInfo], Could not open the Registry HKEY_LOCAL_MACHINE");
    // A null hiveKey stands for a hive without the key.
    QTest::newRow("key missing") << def << QString() << false
                                 << QStringList{"[GetServiceRegistryPath], application.ini exists",
                                                "[GetServiceRegistryPath], Read from application.ini: " + def,
                                                DefaultSettings, fail};
    // The default key exists here but is not the one that application.ini names. The service must
    // not fall back to it.
    QTest::newRow("key of another path only")
        << QStringLiteral("\\Software\\Other\\Place") << def << false
        << QStringList{"[GetServiceRegistryPath], application.ini exists",
                       "[GetServiceRegistryPath], Read from application.ini: "
                       "\\Software\\Other\\Place",
                       DefaultSettings, fail};
    // The path in application.ini begins with a backslash and the key in the hive does not; both
    // have to lead to the same key.
    QTest::newRow("RegPath from application.ini")
        << QStringLiteral("\\Software\\Other\\Place") << QStringLiteral("Software\\Other\\Place") << true
        << QStringList{"[GetServiceRegistryPath], application.ini exists",
                       "[GetServiceRegistryPath], Read from application.ini: "
                       "\\Software\\Other\\Place",
                       DefaultSettings, "open commando interface", "goto listen mode"};
    // The second entry keeps the wording "Read from application.ini" although the path is the
    // default one; the test expects the text just as the service writes it.
    QTest::newRow("no application.ini: default path")
        << QString() << def << true
        << QStringList{"[GetServiceRegistryPath], application.ini does "
                       "not exists",
                       "[GetServiceRegistryPath], Read from "
                       "application.ini: " +
                           def,
                       DefaultSettings, "open commando interface", "goto listen mode"};
}

void TestServiceProcess::opensTheInterfaceOnlyWhenTheKeyExists()
{
    QFETCH(QString, iniRegPath);
    QFETCH(QString, hiveKey);
    QFETCH(bool, listens);
    QFETCH(QStringList, settingsLog);

    ServiceUnderTest s;
    QVERIFY(s.prepare(iniRegPath, hiveKey));
    s.start();
    // For the rows without a listener this has to return false, which the start report and the
    // list of ports below then confirm.
    QCOMPARE(s.waitUntilListening(), listens);
    if (listens) {
        // The whole list is compared, so a further listening socket would fail the test as well.
        QCOMPARE(listeningPorts(s.process().processId()), QList<quint16>{s.port()});
        LineClient client;
        QVERIFY(client.connectTo(s.port()));
        QCOMPARE(client.exchange("version\r\n"), QByteArray("2.1.0\r\n"));
    } else {
        // The start sequence is done and said so; the service runs on without a listener.
        QCOMPARE(s.startReport(), QByteArray("orvaneserv: not listening (see the service log)"));
        QCOMPARE(s.process().state(), QProcess::Running);
        QCOMPARE(listeningPorts(s.process().processId()), QList<quint16>{});
    }
    QVERIFY(s.stop());
    const QStringList log = s.logEntries(ServiceLog);
    // Makes sure that the slice below is complete: two entries come before the settings, and the
    // entries of the stop after them.
    QVERIFY(log.size() > settingsLog.size() + 2);
    QCOMPARE(log.mid(2, settingsLog.size()), settingsLog);
    // The stop is logged in the same way whether or not the interface was opened.
    QCOMPARE(log.mid(log.size() - 3), (QStringList{"service stopping", "service stopped", "Beendet"}));
}

void TestServiceProcess::repliesUnchangedWhenLogsCannotBeWritten_data()
{
    QTest::addColumn<QString>("obstacle");
    // Root may write read-only files, so the logs are made unwritable in ways that hold for root too.
    QTest::newRow("log file is a directory") << QStringLiteral("directory");
    QTest::newRow("log directory missing") << QStringLiteral("missing");
    QTest::newRow("log file read-only") << QStringLiteral("read-only");
}

void TestServiceProcess::repliesUnchangedWhenLogsCannotBeWritten()
{
    QFETCH(QString, obstacle);
    ServiceUnderTest s;
    QVERIFY(s.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath()));
    QStringList extra;
    if (obstacle == QLatin1String("directory")) {
        // A directory under the name of the log cannot be opened for writing, not even by root.
        for (const QString &name : {ServiceLog, DataLog, LinkLog})
            QVERIFY(QDir(s.logDir()).mkdir(name));
    } else if (obstacle == QLatin1String("missing")) {
        // Only the last directory of the path would not be enough to show the case: here its
        // parents are missing too.
        extra << QStringLiteral("--log-dir") << s.path(QStringLiteral("no/such/dir"));
    } else {
        QFile f(QDir(s.logDir()).filePath(ServiceLog));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    }
    s.start(0, extra);
    QVERIFY(s.waitUntilListening());
    LineClient client;
    QVERIFY(client.connectTo(s.port()));
    // The four commands also cover those that write to the log while they run, such as "route
    // print". Stopping a bridge that was never started answers OK.
    QCOMPARE(client.exchange("help\r\nversion\r\nroute print\r\nl2ovl3_stop\r\n"),
             Help + "2.1.0\r\nFAIL\r\nOK\r\n");
    QVERIFY(s.stop());
}

void TestServiceProcess::failsToStartWhenThePortIsTaken()
{
    QTcpServer holder;
    // Port 0 lets the system choose a free port. The holder keeps listening until the test ends,
    // so the service cannot get it.
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    ServiceUnderTest s;
    QVERIFY(s.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath()));
    s.start(holder.serverPort());
    QVERIFY2(s.process().waitForFinished(5000), "the service went on without its command interface");
    QCOMPARE(s.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(s.process().exitCode(), 1);
    // Read after the process has ended, so the log is complete.
    const QStringList log = s.logEntries(ServiceLog);
    QVERIFY(log.size() >= 3);
    QCOMPARE(log.at(log.size() - 3), QStringLiteral("goto listen mode"));
    // Only the start of the entry is compared, since the reason behind the colon is not fixed by
    // this test.
    QVERIFY2(log.at(log.size() - 2)
                 .startsWith(QStringLiteral("FAIL: [ServiceStart], could not listen on 127.0.0.1 "
                                            "port %1: ")
                                 .arg(holder.serverPort())),
             qPrintable(log.at(log.size() - 2)));
    QCOMPARE(log.last(), QStringLiteral("Beendet"));
    QVERIFY(!QFile::exists(QDir(s.runDir()).filePath(QStringLiteral("orvaneserv.pid"))));
    // The process is gone already, so there is nothing to wait for and the time allowed is zero.
    QVERIFY(!s.waitUntilListening(0));
    QCOMPARE(s.startReport(), QByteArray()); // no start report for a start that failed
}

void TestServiceProcess::handlesItsCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("output"); // each must appear in stdout + stderr

    // Only the start of the version is given, so a new release number below 1 does not break the
    // row.
    QTest::newRow("--version") << QStringList{"--version"} << 0 << QStringList{"orvaneserv 0."};
    QTest::newRow("--help") << QStringList{"--help"} << 0
                            << QStringList{"--foreground", "--log-dir <dir>", "--port <port>", "2.1.0"};
    // Exit code 2 goes with arguments that are known but unusable, or with none at all; the
    // unknown option further down ends with 1.
    QTest::newRow("neither systemd nor --foreground") << QStringList{} << 2 << QStringList{"--foreground"};
    // 65535 is the highest port. The value is one above it and would become 0 if it were cut to 16
    // bits.
    QTest::newRow("port above the range")
        << QStringList{"--foreground", "--port", "65536"} << 2 << QStringList{"--port"};
    QTest::newRow("port not a number")
        << QStringList{"--foreground", "--port", "x"} << 2 << QStringList{"--port"};
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 1 << QStringList{"bogus"};
}

void TestServiceProcess::handlesItsCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, output);

    QProcess p;
    QProcessEnvironment env = m_shared.environment();
    p.setProcessEnvironment(env);
    // The test does not care which of the two streams a message goes to, so both are read as one.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(m_shared.binary(), arguments);
    QVERIFY(p.waitForFinished(5000));
    const QString text = QString::fromLocal8Bit(p.readAll());
    QCOMPARE(p.exitCode(), exitCode);
    for (const QString &o : output)
        QVERIFY2(text.contains(o), qPrintable(text));
}

void TestServiceProcess::confirmsStartAndStopToSystemd()
{
    ServiceUnderTest s;
    QVERIFY(s.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath()));
    const QString path = s.path(QStringLiteral("notify"));
    // The test takes the place of systemd at the notification socket. As a datagram socket it
    // keeps messages apart: one recv returns one message.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    // Strictly less, so that at least one zero byte of the cleared structure is left behind the
    // path to end it.
    QVERIFY(size_t(encoded.size()) < sizeof address.sun_path);
    memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    // The socket has to exist before the service starts, or its first message would have nowhere
    // to go.
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    // Gives up after five seconds and returns an empty array, so a missing message fails the
    // comparison and does not hang the test.
    const auto receive = [fd]() -> QByteArray {
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? QByteArray(buffer, int(n)) : QByteArray();
    };

    s.environment().insert(QStringLiteral("NOTIFY_SOCKET"), path);
    s.start(0, {}, {}, /*foreground=*/false);
    QCOMPARE(receive(), QByteArray("READY=1"));
    // Looked up straight after READY=1 and before any further wait, so the port has to be open by
    // the time the message is sent.
    const QList<quint16> ports = listeningPorts(s.process().processId());
    QVERIFY2(ports.size() == 1, "not listening when it said it was ready");
    QVERIFY(s.waitUntilListening());
    QCOMPARE(ports.first(), s.port());
    LineClient client;
    QVERIFY(client.connectTo(s.port()));
    // The pid file serves the control without systemd and must not appear in this mode.
    QVERIFY(!QFile::exists(QDir(s.runDir()).filePath(QStringLiteral("orvaneserv.pid"))));
    // Sends SIGTERM, the signal systemd uses to stop a service by default. The message is awaited
    // before stop() is called, so it comes from the service's own reaction to the signal.
    s.process().terminate();
    QCOMPARE(receive(), QByteArray("STOPPING=1"));
    QVERIFY(s.stop());
    ::close(fd);
}

// Runs the tests with a QCoreApplication: the sockets and processes get their event loop, and no
// display is needed.
QTEST_GUILESS_MAIN(TestServiceProcess)
#include "tst_service_process.moc"
