// The connector's local connections: the service command client against a real orvaneserv
// (routes changed for real in the test's own network namespace), replies that come late or
// interleaved from scripted peers, and the management login with OpenVPN's prompt on a
// Unix-domain socket.
#include "client/vpn/event_wait.h"
#include "client/vpn/ovpn_connector.h"
#include "fake_line_peer.h"
#include "private_netns.h"
#include "service_harness.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Written once by main() before any test runs and read by initTestCase(). Any text here is the
// reason why there is no private network namespace and makes the whole run skip.
static QString g_namespaceProblem;

// A bound socket file nobody listens on, as a process that was killed leaves it.
static bool leaveStaleSocket(const QString &path)
{
    // Zero-filled, so the bytes after the copied path are already null when the whole structure is
    // passed to bind().
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    // qstrncpy() cuts a path that does not fit sun_path and still terminates it. A cut path would
    // create the file under another name, which the exists() check at the end turns into a false
    // result.
    qstrncpy(address.sun_path, native.constData(), sizeof address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    // Closing a bound Unix-domain socket does not remove its file. That is the state wanted here:
    // the path exists, but a connect to it is refused.
    if (fd >= 0)
        ::close(fd);
    return bound && QFileInfo(path).exists();
}

// Reads the routing table by running "ip route show" as a child process. The child inherits this
// process's network namespace, so it shows the table the tests change and not the host's.
static QString ipRoutes()
{
    QProcess p;
    p.start(QStringLiteral("ip"), {QStringLiteral("route"), QStringLiteral("show")});
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Test functions run in the order of their declaration. Those working with the real service share
// m_connector and its open connection; the others build their own connector and scripted peers, so
// a port or timer changed there does not reach the next test.
class TestServiceClient : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    // Runs before each test function and again before each data row, so a row never meets the
    // socket file of the row before it.
    void init();
    void commandsWithoutConnectionSendNothing();
    void routeResults_data();
    void routeResults();
    void bridgeCommandsReportTheServiceAnswer();
    void bridgeStartOnAFreshConnectionReadsTheReplyNotTheBanner();
    void bridgeStartReadsOnlyATimelyFail_data();
    void bridgeStartReadsOnlyATimelyFail();
    void managementLineEndsTheServiceWaitButNotTheRouteVerdict();
    void replyFollowedByEmptyOutputEndsTheWait();
    void managementLoginAnswersThePromptAndMasksSecrets();
    void managementConnectWaitsForTheSocket_data();
    void managementConnectWaitsForTheSocket();
    void verificationFailureOutsideConnectStopsOpenVpn();
    void dialogueWaitsForEachAnswerNotForTime();

private:
    // The one path used by the client, the scripted management peers and leaveStaleSocket(). It
    // lies in a temporary directory that is deleted together with this object.
    QString managementPath() const { return m_socketDir.filePath(QStringLiteral("ovpn-management.sock")); }
    QTemporaryDir m_socketDir;
    ServiceUnderTest m_service;
    TForm_ovpn_connector m_connector;
    // Diagnostic lines of m_connector only, added up over the whole run. A test clears it before
    // it sends, or it would also match lines of earlier commands.
    QStringList m_memo;
};

void TestServiceClient::initTestCase()
{
    // A skip in initTestCase() skips all test functions, also those that talk only to scripted
    // peers. It has to come before the ip commands below, which would otherwise change the
    // machine's own interfaces and routes.
    if (!g_namespaceProblem.isEmpty())
        QSKIP(qPrintable(QStringLiteral("needs a network namespace of its own: ") + g_namespaceProblem));
    // A link with an address, so that a route via 10.9.0.1 can really be added.
    QCOMPARE(QProcess::execute(QStringLiteral("ip"),
                               QStringLiteral("link add vd0 type veth peer name vd1").split(' ')),
             0);
    QCOMPARE(
        QProcess::execute(QStringLiteral("ip"), QStringLiteral("addr add 10.9.0.2/24 dev vd0").split(' ')),
        0);
    // The link must be up before the route tests start, since the kernel refuses a route through
    // an interface that is down.
    QCOMPARE(QProcess::execute(QStringLiteral("ip"), QStringLiteral("link set vd0 up").split(' ')), 0);
    QVERIFY(m_service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath()));
    // m_connector is not given a port anywhere in this class, so the service has to listen where
    // the client looks by itself. Tests with a scripted service call setOrvaneServPort() instead.
    m_service.start(7800); // in this test's own network namespace, where the client looks
    QVERIFY2(m_service.waitUntilListening(), "orvaneserv does not listen");
    // Connected once for the whole run; connecting again in a test would put each line into m_memo
    // twice.
    connect(&m_connector, &TForm_ovpn_connector::diagnosticLine, this,
            [this](const QString &t) { m_memo.append(t); });
}

// Runs even when initTestCase() skipped or failed early, hence the check that the service was
// prepared at all. The client lets go of its connection before the service is stopped.
void TestServiceClient::cleanupTestCase()
{
    m_connector.DisconnectFromOrvaneServ();
    if (m_service.isPrepared())
        m_service.stop();
}

void TestServiceClient::init()
{
    QVERIFY(m_socketDir.isValid());
    // Binding to a path that already exists fails, so a file left behind would stop both
    // listenLocal() and leaveStaleSocket(). The rows that expect no socket also depend on this.
    QFile::remove(managementPath());
}

void TestServiceClient::commandsWithoutConnectionSendNothing()
{
    // A connector of its own that is never connected; m_connector may have an open connection.
    TForm_ovpn_connector c;
    QStringList memo;
    connect(&c, &TForm_ovpn_connector::diagnosticLine, this, [&memo](const QString &t) { memo.append(t); });
    QVERIFY(!c.SendCommandOrvaneServ(QStringLiteral("version")));
    QCOMPARE(c.RouteExecute(QStringLiteral("route add 192.168.77.0 mask 255.255.255.0 10.9.0.1")),
             int(TForm_ovpn_connector::RouteNotSent));
    // The result 1 does not show that nothing was sent: the same value comes back for an "OK" and
    // for a missing answer. The check for "SND-" lines in the memo settles it.
    QCOMPARE(c.L2ovL3_Start(QStringLiteral("10.0.1.2"), QStringLiteral("7801"), QStringLiteral("10.0.1.1"),
                            QStringLiteral("0"), QString(), QStringLiteral("0")),
             1);
    QVERIFY(memo.filter(QStringLiteral("SND-")).isEmpty());
    QVERIFY(!ipRoutes().contains(QLatin1String("192.168.77.0")));
}

void TestServiceClient::routeResults_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("routePresentAfter");
    const QString add = QStringLiteral("route add 192.168.77.0 mask 255.255.255.0 10.9.0.1");
    QTest::newRow("add") << add << 33 << true;
    // ip ran and said "File exists": the service still answers "OK, ".
    QTest::newRow("add again") << add << 33 << true;
    QTest::newRow("mask with a hole") << "route add 192.168.78.0 mask 255.0.255.0 10.9.0.1" << 2 << true;
    QTest::newRow("malformed") << "route add 192.168.78.0" << 2 << true;
    QTest::newRow("delete") << "route delete 192.168.77.0 mask 255.255.255.0 10.9.0.1" << 33 << false;
}

void TestServiceClient::routeResults()
{
    QFETCH(QString, line);
    QFETCH(int, result);
    QFETCH(bool, routePresentAfter);
    // The first row opens the connection and later rows reuse it, so several commands in a row are
    // tried on one connection.
    if (!m_connector.orvaneServConnected)
        QVERIFY(m_connector.ConnectToOrvaneServ());
    m_memo.clear();
    // RouteExecute() returns only when it has its verdict, so the routing table can be read right
    // after it without a further wait.
    QCOMPARE(m_connector.RouteExecute(line), result);
    QCOMPARE(ipRoutes().contains(QLatin1String("192.168.77.0/24 via 10.9.0.1")), routePresentAfter);
    QVERIFY(m_memo.contains(QStringLiteral("SND-OrvaneServ: ") + line));
    QVERIFY(!m_memo.filter(QStringLiteral("RCV-OrvaneServ: ")).isEmpty());
}

void TestServiceClient::bridgeCommandsReportTheServiceAnswer()
{
    if (!m_connector.orvaneServConnected)
        QVERIFY(m_connector.ConnectToOrvaneServ());
    m_memo.clear();
    // No TAP device and no capture here: the service refuses with a code of its own.
    const int code = m_connector.L2ovL3_Start(QStringLiteral("10.0.1.2"), QStringLiteral("7801"),
                                              QStringLiteral("10.0.1.1"), QStringLiteral("0"), QString(),
                                              QStringLiteral("0"));
    // The arguments follow "tap" in call order, separated by commas. The empty fifth argument
    // keeps its place, which gives the two commas before the last 0.
    QVERIFY(m_memo.contains(QStringLiteral("SND-OrvaneServ: l2ovl3_start tap,10.0.1.2,7801,10.0.1.1,0,,0")));
    // Filtered before L2ovL3_GetMACs() is called, whose own failure would add a line and spoil the
    // count of one.
    const QStringList replies = m_memo.filter(QStringLiteral("RCV-OrvaneServ: FAIL,"));
    QCOMPARE(replies.size(), 1);
    // L2ovL3_Start() returns the number after "FAIL,", so "FAIL,-155" would give -155. The exact
    // code is left open here and only compared with the line received.
    QVERIFY2(code < 0, qPrintable(QString::number(code)));
    QVERIFY(replies.first().contains(QStringLiteral("FAIL,") + QString::number(code)));
    QCOMPARE(m_connector.L2ovL3_GetMACs(), QStringLiteral("FAIL"));
    QCOMPARE(m_connector.L2ovL3_Stop(), 1);
}

void TestServiceClient::bridgeStartOnAFreshConnectionReadsTheReplyNotTheBanner()
{
    // The first command on a new connection: the service's greeting arrives after the command
    // was sent (the service accepts and greets on its own time), and is no answer to it.
    FakeLinePeer service;
    // Port 0 lets the system choose a free port. The client must be told that port before it
    // connects.
    QVERIFY(service.listen(0));
    service.setGreeting("Welcome to Orvane server\r\n");
    // The 50 ms keep the reply apart from the greeting, so the client has the greeting alone in
    // hand first and must go on waiting.
    service.addRule(QStringLiteral("l2ovl3_start"), QByteArray("FAIL,-155\r\n"), 50);
    service.addRule(QStringLiteral("l2ovl3_getmacs"), QByteArray("OK,00-11-22-33-44-55\r\n"), 50);
    TForm_ovpn_connector c;
    c.setOrvaneServPort(service.port());
    QVERIFY(c.ConnectToOrvaneServ());
    QCOMPARE(c.L2ovL3_Start(QStringLiteral("10.0.1.2"), QStringLiteral("7801"), QStringLiteral("10.0.1.1"),
                            QStringLiteral("0"), QString(), QStringLiteral("0")),
             -155);
    // A new connection brings the greeting again, which puts L2ovL3_GetMACs() to the same test.
    // Unlike the start command it returns the whole reply line, with its "OK," in front.
    QVERIFY(c.ConnectToOrvaneServ());
    QCOMPARE(c.L2ovL3_GetMACs(), QStringLiteral("OK,00-11-22-33-44-55"));
}

// The result 1 means that no FAIL came in time, not that the service confirmed the start. A FAIL
// whose code is not a number still counts as a failure and gives -255.
void TestServiceClient::bridgeStartReadsOnlyATimelyFail_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<int>("result");
    QTest::newRow("fail code") << QByteArray("FAIL,-252\r\n") << 0 << -252;
    QTest::newRow("ok") << QByteArray("OK\r\n") << 0 << 1;
    QTest::newRow("fail without number") << QByteArray("FAIL,abc\r\n") << 0 << -255;
    // The same answer as in the first row, but sent after 2600 ms, when the client's wait is
    // already over: -252 becomes 1.
    QTest::newRow("fail too late") << QByteArray("FAIL,-252\r\n") << 2600 << 1;
}

void TestServiceClient::bridgeStartReadsOnlyATimelyFail()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, delayMs);
    QFETCH(int, result);
    FakeLinePeer service;
    QVERIFY(service.listen(0));
    service.addRule(QStringLiteral("l2ovl3_start"), answer, delayMs);
    TForm_ovpn_connector c;
    c.setOrvaneServPort(service.port());
    QVERIFY(c.ConnectToOrvaneServ());
    QCOMPARE(c.L2ovL3_Start(QStringLiteral("10.0.1.2"), QStringLiteral("7801"), QStringLiteral("10.0.1.1"),
                            QStringLiteral("0"), QString(), QStringLiteral("1")),
             result);
    // Compares the complete list, so a repeated or additional command would fail the test too. The
    // last field is 1 here because the last argument is.
    QCOMPARE(service.received, QStringList{QStringLiteral("l2ovl3_start tap,10.0.1.2,7801,10.0.1.1,0,,1")});
}

void TestServiceClient::managementLineEndsTheServiceWaitButNotTheRouteVerdict()
{
    FakeLinePeer service, management;
    QVERIFY(service.listen(0));
    QVERIFY(management.listenLocal(managementPath()));
    // The answer comes at 600 ms, well after the management line at 100 ms. A verdict taken at the
    // first wake-up would find no service answer yet.
    service.addRule(QStringLiteral("route"), QByteArray("OK, \r\n\r\n"), 600);
    TForm_ovpn_connector c;
    c.setOrvaneServPort(service.port());
    QVERIFY(c.ConnectToOrvaneServ());
    QVERIFY(c.ConnectToMgmConOvpn(managementPath(), QStringLiteral("pw")));
    // The management line arrives first and ends the shared wait; the verdict waits for the
    // service's own answer.
    QTimer::singleShot(100, &management, [&] { management.sendNow(">INFO:interleaved\r\n"); });
    // The timer above can fire only while this call runs the event loop, so the management line is
    // sure to arrive in the middle of the wait.
    QCOMPARE(c.RouteExecute(QStringLiteral("route add 192.168.90.0 mask 255.255.255.0 10.9.0.1")),
             int(TForm_ovpn_connector::RouteDone));
    FakeLinePeer refusing;
    QVERIFY(refusing.listen(0));
    refusing.addRule(QStringLiteral("route"), QByteArray("FAIL\r\n"));
    // The new port counts from the next ConnectToOrvaneServ() on, which moves the client to the
    // refusing service. The management connection stays open meanwhile.
    c.setOrvaneServPort(refusing.port());
    QVERIFY(c.ConnectToOrvaneServ());
    QCOMPARE(c.RouteExecute(QStringLiteral("route add 192.168.90.0 mask 255.255.255.0 10.9.0.1")),
             int(TForm_ovpn_connector::RouteRefused));
    // This peer has no rule and so sends nothing. The command did go out, which is why the result
    // is RouteNoAnswer and not RouteNotSent.
    FakeLinePeer silent;
    QVERIFY(silent.listen(0));
    c.setOrvaneServPort(silent.port());
    QVERIFY(c.ConnectToOrvaneServ());
    QCOMPARE(c.RouteExecute(QStringLiteral("route add 192.168.90.0 mask 255.255.255.0 10.9.0.1")),
             int(TForm_ovpn_connector::RouteNoAnswer));
}

void TestServiceClient::replyFollowedByEmptyOutputEndsTheWait()
{
    // "OK, " and the route program's empty output arrive together; the wait ends on the reply,
    // not on the reply timer, even though the last line received is empty.
    FakeLinePeer service;
    QVERIFY(service.listen(0));
    service.addRule(QStringLiteral("route"), QByteArray("OK, \r\n\r\n"));
    TForm_ovpn_connector c;
    c.setOrvaneServPort(service.port());
    QVERIFY(c.ConnectToOrvaneServ());
    // A true result means only that the command was sent. Whether the wait ended by a reply or by
    // the timer is told by the flag checked next.
    QVERIFY(c.SendCommandOrvaneServ(QStringLiteral("route add 192.168.91.0 mask 255.255.255.0 10.9.0.1")));
    QVERIFY(!c.bTimeOutExpiredSNDCMDOrvaneServ);
    // Once more through RouteExecute(), which must find its verdict in the "OK, " line although an
    // empty line came after it.
    QCOMPARE(c.RouteExecute(QStringLiteral("route add 192.168.91.0 mask 255.255.255.0 10.9.0.1")),
             int(TForm_ovpn_connector::RouteDone));
    QVERIFY(!c.bTimeOutExpiredSNDCMDOrvaneServ);
}

void TestServiceClient::managementLoginAnswersThePromptAndMasksSecrets()
{
    FakeLinePeer management;
    QVERIFY(management.listenLocal(managementPath()));
    // Sent without a line end, as OpenVPN does it. A client that waits for a complete line would
    // never send its password.
    management.setGreeting("ENTER PASSWORD:");
    // Three lines in one write: the client must split them and act on the last one, as it is the
    // hold line that brings the state to top_HOLD_RELEASE.
    management.addRule(QStringLiteral("Secret12"),
                       "SUCCESS: password is correct\r\n>INFO:OpenVPN Management Interface Version 5\r\n"
                       ">HOLD:Waiting for hold release:0\r\n");
    management.addRule(QStringLiteral("username"),
                       "SUCCESS: 'Auth' username entered, but not yet verified\r\n");
    management.addRule(QStringLiteral("password"),
                       "SUCCESS: 'Auth' password entered, but not yet verified\r\n");
    TForm_ovpn_connector c;
    QStringList memo;
    connect(&c, &TForm_ovpn_connector::diagnosticLine, this, [&memo](const QString &t) { memo.append(t); });
    QVERIFY(c.ConnectToMgmConOvpn(managementPath(), QStringLiteral("Secret12")));
    // Polled, because the hold line may be handled only after ConnectToMgmConOvpn() has returned.
    // OMan_Auth() below is called once the login is complete.
    QTRY_COMPARE_WITH_TIMEOUT(int(c.ovpn_status.state), int(top_HOLD_RELEASE), 3000);
    // The prompt without a line end is a line of its own, not the start of the next one.
    QVERIFY2(memo.contains(QStringLiteral("RCV-MgmCon: ENTER PASSWORD:\r")),
             qPrintable(memo.join(QLatin1Char('|'))));
    QVERIFY(memo.contains(QStringLiteral("SND-MgmCon: ********")));
    QVERIFY(memo.contains(QStringLiteral("RCV-MgmCon: SUCCESS: password is correct\r")));

    c.OMan_Auth(QStringLiteral("blank@acme"), QStringLiteral("two \"quoted\" words"));
    QCOMPARE(management.received.mid(1),
             (QStringList{QStringLiteral("username \"Auth\" \"blank@acme\""),
                          QStringLiteral("password \"Auth\" \"two\\ \\\"quoted\\\"\\ words\"")}));
    QVERIFY(c.PasswordSent);
    const QString all = memo.join(QLatin1Char('\n'));
    QVERIFY2(!all.contains(QLatin1String("Secret12")), qPrintable(all));
    // Looks for a word from inside the password because that word reads the same with and without
    // escaping. Searching for the whole password would miss its escaped form.
    QVERIFY2(!all.contains(QLatin1String("quoted")), qPrintable(all));
    QVERIFY(memo.contains(QStringLiteral("SND-MgmCon: password \"Auth\" ********")));
}

// listenAfterMs is the delay until the real socket listens, and -1 means that it never does.
// staleSocket decides which error the first connect attempt meets.
void TestServiceClient::managementConnectWaitsForTheSocket_data()
{
    QTest::addColumn<bool>("staleSocket");
    QTest::addColumn<int>("listenAfterMs");
    QTest::addColumn<bool>("connects");
    // OpenVPN binds its socket a moment after it was started; a socket file left by an OpenVPN
    // that did not end refuses connects until the new one has replaced it.
    QTest::newRow("socket appears late") << false << 300 << true;
    QTest::newRow("stale socket, then the new one") << true << 300 << true;
    QTest::newRow("no socket within the wait") << false << -1 << false;
    QTest::newRow("only a stale socket") << true << -1 << false;
}

void TestServiceClient::managementConnectWaitsForTheSocket()
{
    QFETCH(bool, staleSocket);
    QFETCH(int, listenAfterMs);
    QFETCH(bool, connects);
    // Must be in place before the connect, so that the first attempt finds the file and is
    // refused.
    if (staleSocket)
        QVERIFY(leaveStaleSocket(managementPath()));
    FakeLinePeer management;
    management.addRule(QStringLiteral("pw"),
                       "SUCCESS: password is correct\r\n>HOLD:Waiting for hold release:0\r\n");
    // The timer fires inside ConnectToMgmConOvpn(), which keeps the event loop running while it
    // retries.
    if (listenAfterMs >= 0)
        QTimer::singleShot(listenAfterMs, &management, [&] {
            // The stale file has to go first, since a bind to an existing path fails. Without such
            // a file this does nothing.
            QLocalServer::removeServer(managementPath());
            QVERIFY(management.listenLocal(managementPath()));
        });
    TForm_ovpn_connector c;
    // Long enough for the socket that appears after 300 ms, and short enough to keep the two rows
    // without a listener quick.
    c.TimerTimeoutConMgmCon.setInterval(1500);
    QStringList memo;
    connect(&c, &TForm_ovpn_connector::diagnosticLine, this, [&memo](const QString &t) { memo.append(t); });
    QCOMPARE(c.ConnectToMgmConOvpn(managementPath(), QStringLiteral("pw")), connects);
    QCOMPARE(c.MgmConOvpnConnected, connects);
    // The first attempt fails in all four rows, and the line carries Qt's error number: 0 for a
    // refused connect to the stale file, 2 when there is no file.
    QVERIFY(memo.contains(QStringLiteral(" could not connect to OpenVPN Management Console (") +
                          QString::number(int(staleSocket ? QLocalSocket::ConnectionRefusedError
                                                          : QLocalSocket::ServerNotFoundError)) +
                          QStringLiteral("), try reconnect")));
    if (connects) {
        // The retries must end in a single connection, over which the password is sent only once.
        QCOMPARE(management.connections, 1);
        QTRY_COMPARE_WITH_TIMEOUT(int(c.ovpn_status.state), int(top_HOLD_RELEASE), 3000);
        QCOMPARE(management.received, QStringList{QStringLiteral("pw")});
        QVERIFY(memo.contains(QStringLiteral("Connected to OpenVPN Management Console (0)")));
    } else {
        // The wait is bounded by its timer and nothing is sent anywhere.
        QVERIFY(c.bTimeOutExpiredConMgmCon);
        // After the failed connect a command must report that it was not sent.
        QVERIFY(!c.SendCommandMgmConOvpn(QStringLiteral("state")));
        QCOMPARE(management.connections, 0);
    }
}

void TestServiceClient::verificationFailureOutsideConnectStopsOpenVpn()
{
    FakeLinePeer management;
    QVERIFY(management.listenLocal(managementPath()));
    management.addRule(QStringLiteral("pw"),
                       "SUCCESS: password is correct\r\n>HOLD:Waiting for hold release:0\r\n");
    management.addRule(QStringLiteral("signal SIGTERM"), "SUCCESS: signal SIGTERM thrown\r\n");
    TForm_ovpn_connector c;
    QVERIFY(c.ConnectToMgmConOvpn(managementPath(), QStringLiteral("pw")));
    // Sets by hand what a finished connect leaves behind, so that the failure below arrives during
    // an established connection and not in the middle of a login.
    c.OrvaneConnected = true;
    c.ovpn_status.state = top_CONNECTED;
    management.sendNow(">PASSWORD:Verification Failed: 'Auth'\r\n");
    // The error is polled for because the line must first travel through the event loop; the state
    // and OrvaneConnected are expected to be reset by then.
    QTRY_COMPARE_WITH_TIMEOUT(int(c.ovpn_status.lasterror), int(teop_CONN_RESET), 5000);
    QCOMPARE(int(c.ovpn_status.state), int(top_NIL));
    QVERIFY(!c.OrvaneConnected);
    // Polled separately, since the peer may read the signal command later than the client changes
    // its own state.
    QTRY_VERIFY_WITH_TIMEOUT(management.received.contains(QStringLiteral("signal SIGTERM")), 3000);
}

void TestServiceClient::dialogueWaitsForEachAnswerNotForTime()
{
    // Every answer comes late, after a real-time message that is no answer; the credentials
    // request comes only after the hold release has been answered. Each line must wait for the
    // answer to the one before it, and the credentials for the request.
    FakeLinePeer management;
    QVERIFY(management.listenLocal(managementPath()));
    management.setGreeting("ENTER PASSWORD:");
    management.addRule(QStringLiteral("pw"),
                       "SUCCESS: password is correct\r\n>HOLD:Waiting for hold release:0\r\n");
    const struct {
        const char *command;
        QByteArray answer;
    } script[] = {
        {"state on", "SUCCESS: real-time state notification set to ON\r\n"},
        {"state off", ""}, // OpenVPN stuck: no answer at all
        {"state", "1700000000,CONNECTING,,,,,,\r\nEND\r\n"},
        {"hold off", "SUCCESS: hold flag set to OFF\r\n"},
        {"hold release", "SUCCESS: hold release succeeded\r\n"},
        {"username", "SUCCESS: 'Auth' username entered, but not yet verified\r\n"},
        {"password", "SUCCESS: 'Auth' password entered, but not yet verified\r\n"},
    };
    for (const auto &step : script) {
        // The log line goes out at once and the real answer 250 ms later. A client that took any
        // line for the answer would send its next command too early, and the order checked below
        // would break.
        management.addRule(QLatin1String(step.command), ">LOG:1700000000,D,busy\r\n");
        if (!step.answer.isEmpty())
            management.addFollowUp(QLatin1String(step.command), step.answer, 250);
    }
    // Twice the delay of the answer, so the request comes after it. OMan_Auth() is called in
    // between and has to hold back the user name.
    management.addFollowUp(QStringLiteral("hold release"), ">PASSWORD:Need 'Auth' username/password\r\n",
                           500);

    TForm_ovpn_connector c;
    // Must exceed the longest scripted delay of 500 ms, or the waits would end at the timer
    // instead of at the answers.
    c.TimerTimeoutSNDCMDMgm.setInterval(1500);
    QStringList memo;
    connect(&c, &TForm_ovpn_connector::diagnosticLine, this, [&memo](const QString &t) { memo.append(t); });
    QVERIFY(c.ConnectToMgmConOvpn(managementPath(), QStringLiteral("pw")));
    QTRY_COMPARE_WITH_TIMEOUT(int(c.ovpn_status.state), int(top_HOLD_RELEASE), 3000);
    // A running total of fixed pauses. The same value after the dialogue proves that the waits
    // ended on events and not on sleeps.
    const long long pausedBefore = FixedSleepTotalMs();
    memo.clear();
    c.OMan_State_On();
    QVERIFY(!c.bTimeOutExpiredSNDCMDMgmCon);
    // The answer to "state" has several lines and is complete only at END; the list of states
    // before it must not end the wait.
    c.OMan_State();
    QVERIFY(!c.bTimeOutExpiredSNDCMDMgmCon);
    c.OMan_Hold_Off();
    c.OMan_HoldRelease();
    // Called directly after the hold release, without any wait in the test: keeping to OpenVPN's
    // order is the connector's task.
    c.OMan_Auth(QStringLiteral("tech@acme"), QStringLiteral("Lab-Pass-1"));
    QVERIFY(!c.bTimeOutExpiredSNDCMDMgmCon);
    // No pause of a fixed length anywhere in the dialogue.
    QCOMPARE(FixedSleepTotalMs(), pausedBefore);

    // What the diagnostic window shows: each command, then its answer, then the next command;
    // the credentials only after OpenVPN asked for them.
    QStringList order;
    // Reduces the memo to the steps of the dialogue. Log lines and the state list are left out, as
    // they are neither a command nor the end of an answer.
    for (const QString &line : std::as_const(memo)) {
        if (line.startsWith(QLatin1String("SND-MgmCon: ")))
            order << line.mid(12).section(QLatin1Char(' '), 0, 1);
        else if (line.startsWith(QLatin1String("RCV-MgmCon: SUCCESS")) ||
                 line == QLatin1String("RCV-MgmCon: END\r"))
            order << QStringLiteral("answer");
        else if (line.startsWith(QLatin1String("RCV-MgmCon: >PASSWORD")))
            order << QStringLiteral("request");
    }
    QCOMPARE(order, (QStringList{"state on", "answer", "state", "answer", "hold off", "answer",
                                 "hold release", "answer", "request", "username \"Auth\"", "answer",
                                 "password \"Auth\"", "answer"}));
    QVERIFY(memo.contains(QStringLiteral("RCV-MgmCon: 1700000000,CONNECTING,,,,,,\r")));
    // Set by the request for credentials; sending them does not by itself move the state on.
    QCOMPARE(int(c.ovpn_status.state), int(top_AUTH_REQ));

    // A command OpenVPN never answers still ends, at the reply timer.
    c.TimerTimeoutSNDCMDMgm.setInterval(300);
    // The log line still arrives at once for this command. The expired timer therefore also shows
    // that a real-time message does not count as an answer.
    c.OMan_State_Off();
    QVERIFY(c.bTimeOutExpiredSNDCMDMgmCon);
    // The lines as the peer got them, without the login in front: each command exactly once, and
    // the credentials unmasked, because masking applies to the diagnostic lines only.
    QCOMPARE(management.received.mid(1),
             (QStringList{"state on", "state", "hold off", "hold release", "username \"Auth\" \"tech@acme\"",
                          "password \"Auth\" \"Lab-Pass-1\"", "state off"}));
}

// Written out instead of using Qt's test macro because the namespace must be entered first.
// Sockets opened and processes started afterwards, such as ip and orvaneserv, then belong to it.
int main(int argc, char **argv)
{
    g_namespaceProblem = EnterPrivateNetworkNamespace();
    // Provides the event loop support that the sockets, the timers and QProcess need, so it must
    // exist before the test object with its connector is built.
    QCoreApplication app(argc, argv);
    TestServiceClient test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_service_client.moc"
