// Route commands for real: an orvaneserv runs inside a network namespace this test creates
// (a veth pair with 10.0.1.1/24, so 10.0.1.2 is a reachable gateway), and the test checks the
// namespace's routing table with ip(8) after each line. Nothing touches this machine's routes.
// Also who may change them: an HTTP request (curl, as root) changes nothing, a member of the
// command group may, another user may not (test users and group are made and removed here).
#include "service_harness.h"

#include <QtTest>

#include <algorithm>
#include <unistd.h>

namespace {
// Both lines are sent as they stand, with CR LF appended where they are used. The same
// destination, mask and gateway appear in each, so Delete undoes exactly what Add did.
const QString Add = QStringLiteral("route add 10.1.0.0 mask 255.255.0.0 10.0.1.2");
const QString Delete = QStringLiteral("route delete 10.1.0.0 mask 255.255.0.0 10.0.1.2");
const QString Route = QStringLiteral("10.1.0.0/16 via 10.0.1.2");
} // namespace

// All test functions share one namespace and one service, and Qt Test runs them in the order
// declared here. Each therefore has to leave the routing table as it found it, or the
// before-and-after comparisons and exact replies of later ones no longer hold.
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
    void httpRequestChangesNothing();
    void onlyRootAndTheGroupChangeRoutes_data();
    void onlyRootAndTheGroupChangeRoutes();
    void memberTakenOutOfTheGroupLosesTheRightAtOnce();

private:
    QString routes() const;
    QString m_ns;
    // Set only once the namespace exists. Qt Test calls cleanupTestCase even after initTestCase
    // skipped or failed, so the cleanup needs to know what there is to remove.
    bool m_created = false;
    QString m_group, m_member, m_other; // made by this test, removed at its end
    // Holds a name only after its useradd succeeded, so a setup that breaks off between the two
    // users removes just the first.
    QStringList m_madeUsers;
    bool m_madeGroup = false;
    ServiceUnderTest m_service;
    LineClient m_client;
};

namespace {
// Runs a program to its end (bounded); true on exit code 0.
bool run(const QStringList &command, QByteArray *output = nullptr, int *exitCode = nullptr)
{
    QProcess p;
    // Error text ends up in the same output as normal text, which lets the curl check below see
    // both.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(command.first(), command.mid(1));
    const bool finished = p.waitForFinished(20000);
    // A program still running after 20 s is killed and then waited for, so that no running process
    // is left when p is destroyed.
    if (!finished)
        p.kill(), p.waitForFinished(3000);
    if (output)
        *output = p.readAll();
    // -1 stands for a program that did not finish in time or could not be started; a real exit
    // code is passed on only after a regular end of waiting.
    if (exitCode)
        *exitCode = finished ? p.exitCode() : -1;
    // The exit status is checked as well because the exit code means nothing after a crash.
    return finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Asks id(1) for the number and drops the line end before converting. An unknown user gives
// uid_t(-1), which callers must check before they connect with it.
uid_t uidOf(const QString &user)
{
    QByteArray out;
    return run({QStringLiteral("id"), QStringLiteral("-u"), user}, &out) ? uid_t(out.trimmed().toUInt())
                                                                         : uid_t(-1);
}
} // namespace

QString TestRouteNetns::routes() const
{
    // Asking for every table, not just the main one, makes a comparison of two listings also
    // notice a route put elsewhere.
    return NamespaceRoutes(m_ns, {QStringLiteral("table"), QStringLiteral("all")});
}

void TestRouteNetns::initTestCase()
{
    m_ns = QStringLiteral("vtest-%1").arg(::getpid());
    QString error;
    // Without the rights to create a namespace the whole test is skipped rather than failed;
    // errors after this point are real failures.
    if (!AddNetworkNamespace(m_ns, &error))
        QSKIP(qPrintable(QStringLiteral("network namespaces cannot be created here (needs root): ") +
                         error.trimmed()));
    // Set before the link is configured, so the namespace is deleted even if that next step fails.
    m_created = true;
    error = SetUpGatewayLink(m_ns);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // A group and two users of its own: one in the group, one not.
    m_group = QStringLiteral("vtg%1").arg(::getpid());
    // The process id in the names keeps two runs at the same time from colliding over users, group
    // or namespace.
    m_member = QStringLiteral("vtm%1").arg(::getpid());
    m_other = QStringLiteral("vto%1").arg(::getpid());
    QVERIFY2(run({QStringLiteral("groupadd"), m_group}), "groupadd failed");
    m_madeGroup = true;
    // Each entry is the tail of a useradd command with the user name last, which is what
    // m_madeUsers records. Only the first gets -G, making it a member of the command group.
    for (const QStringList &user : {QStringList{"-G", m_group, m_member}, QStringList{m_other}}) {
        // -M creates no home directory and -N no group named after the user, so userdel and
        // groupdel have nothing further to clear up.
        QVERIFY2(run(QStringList{QStringLiteral("useradd"), QStringLiteral("-M"), QStringLiteral("-N"),
                                 QStringLiteral("-s"), QStringLiteral("/usr/sbin/nologin")} +
                     user),
                 "useradd failed");
        m_madeUsers << user.last();
    }

    QVERIFY(m_service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath(),
                              {QStringLiteral("CommandGroup=") + m_group}));
    // The service is started through "ip netns exec", so the ip commands it runs change the
    // namespace's table and not the machine's.
    m_service.start(7800, {}, {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_ns});
    QVERIFY2(m_service.waitUntilListening(), "the service in the namespace does not listen");
    m_client = LineClient(ConnectInNamespace(m_ns));
    QVERIFY(m_client.connectTo(7800));
    QCOMPARE(m_client.banner(), QByteArray("Welcome to Orvane server\r\n"));
}

void TestRouteNetns::cleanupTestCase()
{
    for (const QString &user : std::as_const(m_madeUsers))
        QVERIFY2(run({QStringLiteral("userdel"), user}), qPrintable(QStringLiteral("userdel ") + user));
    if (m_madeGroup)
        QVERIFY2(run({QStringLiteral("groupdel"), m_group}), "groupdel failed");
    m_client.close();
    // The service may never have been started if the setup ended early; stopping is only attempted
    // while its process runs.
    if (m_service.process().state() != QProcess::NotRunning)
        QVERIFY(m_service.stop());
    // Comes after the service has stopped, because a network namespace lives on as long as a
    // process is inside it, even when its name is deleted.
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

    // The reply is "OK, " and CR LF, then ip's output, then CR LF. A successful ip prints nothing,
    // which leaves the two line ends side by side.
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
    // The log shows the translated command: "delete" becomes ip's "del" and the mask becomes a
    // prefix length. Whole entries are compared, and two are accepted because ip may be in
    // /usr/sbin or /sbin.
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
    // Command words are case-sensitive. An unknown first word is echoed with the whole line, while
    // a known "route" with a wrong action, as in the next row, gives a plain FAIL.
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
    // With /16 only 10.2 belongs to the network; the remaining 3.4 are host bits, which ip does
    // not accept in a route's destination.
    QTest::newRow("host bits set, refused by ip")
        << "route add 10.2.3.4 mask 255.255.0.0 10.0.1.2"
        << QByteArray("OK, \r\nError: Invalid prefix for given prefix length.\r\n\r\n");
}

void TestRouteNetns::invalidLinesChangeNothing()
{
    QFETCH(QString, line);
    QFETCH(QByteArray, reply);

    const QString before = routes();
    // Proves that the listing really shows the link's own route; two empty listings would
    // otherwise compare as equal.
    QVERIFY(before.contains(QLatin1String("10.0.1.0/24")));
    bool ok = false;
    QCOMPARE(m_client.exchange(line.toLatin1() + "\r\n", &ok, 15000), reply);
    QVERIFY(ok);
    QCOMPARE(routes(), before);
}

void TestRouteNetns::httpRequestChangesNothing()
{
    // A default route the request's body tries to replace.
    bool ok = false;
    QString error;
    // Gives the delete line in the body a real route to hit, so a request that got through would
    // show in the table.
    RunIp({"-n", m_ns, "route", "replace", "default", "via", "10.0.1.2"}, &ok, &error);
    QVERIFY2(ok, qPrintable(error));
    const QString before = routes();
    QVERIFY(before.contains(QLatin1String("default via 10.0.1.2")));

    // What a web page or another local user can have a program send: an HTTP POST whose body
    // holds route lines, each ended by CR LF. curl runs as root, who may change routes.
    const QByteArray body =
        "x\r\nroute delete 0.0.0.0 mask 0.0.0.0 10.0.1.2\r\n"
        "route add 0.0.0.0 mask 128.0.0.0 10.0.1.3\r\nroute add 10.4.0.0 mask 255.255.0.0 10.0.1.2\r\n";
    QByteArray output;
    int exitCode = 0;
    run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_ns, QStringLiteral("curl"),
         QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("10"),
         QStringLiteral("--data-binary"), QString::fromLatin1(body),
         QStringLiteral("http://127.0.0.1:7800/")},
        &output, &exitCode);
    // 28 is curl's code for reaching --max-time, which would mean the connection was left hanging
    // instead of being closed.
    QVERIFY2(exitCode != 0 && exitCode != 28, output.constData()); // an error, not a time-out
    QVERIFY2(!output.contains("OK"), output.constData());
    QCOMPARE(routes(), before);

    const QStringList log = m_service.logEntries(QStringLiteral("vpnservicelog.txt"));
    // The client's port differs from run to run, so only the text before and after it is matched.
    const auto refusal = std::find_if(log.begin(), log.end(), [](const QString &e) {
        return e.startsWith(QLatin1String("[telnet], HTTP from 127.0.0.1:")) &&
               e.endsWith(QLatin1String(" (uid 0) refused, connection closed: POST / HTTP/1.1"));
    });
    QVERIFY2(refusal != log.end(), qPrintable(log.join(u'\n')));
    // Searched from the refusal onwards only, since earlier tests have left route entries of their
    // own in the log.
    QVERIFY2(!log.mid(std::distance(log.begin(), refusal)).join(u'\n').contains(QLatin1String("route")),
             "a line of the request reached the route command");
    // Takes the default route away again so that the following tests start from the link's routes
    // alone.
    RunIp({"-n", m_ns, "route", "del", "default"}, &ok);
    QVERIFY(ok);
}

void TestRouteNetns::onlyRootAndTheGroupChangeRoutes_data()
{
    QTest::addColumn<QString>("user"); // "root", "member", "other", or a uid without a user
    QTest::addColumn<bool>("allowed");
    QTest::newRow("root") << "root" << true;
    QTest::newRow("member of the command group") << "member" << true;
    QTest::newRow("another user") << "other" << false;
    QTest::newRow("uid without a user") << "4000123" << false;
}

void TestRouteNetns::onlyRootAndTheGroupChangeRoutes()
{
    QFETCH(QString, user);
    QFETCH(bool, allowed);

    // The three names are resolved here because the test users' uids are known only at run time;
    // other text is read as a number, so "4000123" becomes uid 4000123.
    const uid_t uid = user == QLatin1String("root")     ? 0
                      : user == QLatin1String("member") ? uidOf(m_member)
                      : user == QLatin1String("other")  ? uidOf(m_other)
                                                        : uid_t(user.toUInt());
    QVERIFY(uid != uid_t(-1));
    LineClient client(ConnectAs(uid, m_ns));
    QVERIFY(client.connectTo(7800));
    const QString before = routes();
    bool ok = false;
    const QByteArray reply = client.exchange(Add.toLatin1() + "\r\n", &ok, 15000);
    QVERIFY(ok);
    // An allowed user adds and deletes the route, which returns the table to its earlier state; a
    // leftover would make the next allowed row's add answer "File exists".
    if (allowed) {
        QCOMPARE(reply, QByteArray("OK, \r\n\r\n"));
        QVERIFY(routes().contains(Route));
        QCOMPARE(client.exchange(Delete.toLatin1() + "\r\n", &ok, 15000), QByteArray("OK, \r\n\r\n"));
        QCOMPARE(routes(), before);
        return;
    }
    QCOMPARE(reply, QByteArray("FAIL\r\n"));
    QCOMPARE(routes(), before);
    // Three commands in one write: the two that change the system are refused, each in its own
    // reply format, and version is still answered. A refusal thus neither closes the connection
    // nor drops the lines behind it.
    QCOMPARE(client.exchange("l2ovl3_start tap,10.0.1.1,7801,10.0.1.2\r\nl2ovl3_stop\r\nversion\r\n", &ok),
             QByteArray("FAIL,-100\r\nFAIL\r\n2.1.0\r\n"));
    QVERIFY(m_service.waitForLogEntry(
        QStringLiteral("[telnet], refused: uid %1 is neither root nor a member of group %2")
            .arg(uid)
            .arg(m_group),
        3000));
}

void TestRouteNetns::memberTakenOutOfTheGroupLosesTheRightAtOnce()
{
    // The member's connection stays open while he is taken out of the group: his next command
    // that changes the system is refused, his reading commands still answer.
    const uid_t uid = uidOf(m_member);
    QVERIFY(uid != uid_t(-1));
    LineClient client(ConnectAs(uid, m_ns));
    QVERIFY(client.connectTo(7800));
    bool ok = false;
    QCOMPARE(client.exchange(Add.toLatin1() + "\r\n", &ok, 15000), QByteArray("OK, \r\n\r\n"));
    QVERIFY(routes().contains(Route));
    // Changes the group while the connection stays open, so the FAIL that follows shows that
    // membership is looked up for each command and not remembered from the connect.
    QVERIFY2(run({QStringLiteral("gpasswd"), QStringLiteral("-d"), m_member, m_group}), "gpasswd -d failed");
    QCOMPARE(client.exchange(Delete.toLatin1() + "\r\n", &ok, 15000), QByteArray("FAIL\r\n"));
    // The refused delete must have left the route in place; it stays there until the member is
    // back in the group and removes it at the end.
    QVERIFY(routes().contains(Route));
    QCOMPARE(client.exchange("usbip_detach 10.0.1.2 3240 1-1\r\nversion\r\n", &ok),
             QByteArray("FAIL,-100\r\n2.1.0\r\n"));
    // The member was allowed in all earlier tests, so an entry with his uid can only come from the
    // refusals just above.
    QVERIFY(m_service.waitForLogEntry(
        QStringLiteral("[telnet], refused: uid %1 is neither root nor a member of group %2")
            .arg(uid)
            .arg(m_group),
        3000));
    // Back in the group, the same connection may again.
    QVERIFY2(run({QStringLiteral("gpasswd"), QStringLiteral("-a"), m_member, m_group}), "gpasswd -a failed");
    QCOMPARE(client.exchange(Delete.toLatin1() + "\r\n", &ok, 15000), QByteArray("OK, \r\n\r\n"));
    QVERIFY(!routes().contains(Route));
}

QTEST_GUILESS_MAIN(TestRouteNetns)
#include "tst_route_netns.moc"
