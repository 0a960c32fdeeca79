// The linkdns commands without sockets or bus: the argument checks (device name, server literals,
// domain names, counts), who may run them, what the interpreter asks of a recording DNS control
// and what it logs, and the single log line where systemd-resolved does not run.
#include "fake_command_context.h"
#include "service/link_dns_command.h"

#include <QtTest>

#include <arpa/inet.h>

namespace {
// Stands in for the DNS control so that no test touches the machine. Both overrides append one
// text line to calls and return the preset result and detail. A test sets result before it
// dispatches a line and reads calls afterwards; an empty list then proves that the interpreter
// stopped before it reached the control.
class RecordingLinkDns : public LinkDnsControl
{
public:
    QStringList calls;
    // Returned by set() and revert() alike: 0 leads to the reply OK, a negative code is passed on
    // to the client as in FAIL,-4.
    int result = 0;
    // Handed out on success too. The OK rows expect log lines without this text, so they also show
    // that the reason is logged only for a failure.
    QString detail = QStringLiteral("why not");
    // Writes the parsed request as device, servers and domains, so that a row can state in one
    // string what the interpreter understood. The peer is not recorded.
    int set(const tCommandPeer &, const tLinkDnsRequest &r, QString *why) override
    {
        QStringList servers;
        for (const tLinkDnsServer &s : r.servers)
            servers << QStringLiteral("%1:%2")
                           .arg(s.family == AF_INET ? 4 : 6)
                           .arg(QString::fromLatin1(s.address.toHex()));
        // The three texts are filled in by one arg() call, so a percent sign inside one of them is
        // not taken for a placeholder. Without domains the last part is empty and the blank before
        // it stays, as in "set tap0 4:0a000101 ".
        calls << QStringLiteral("set %1 %2 %3").arg(r.device, servers.join(u','), r.domains.join(u','));
        *why = detail;
        return result;
    }
    int revert(const QString &device, QString *why) override
    {
        calls << QStringLiteral("revert ") + device;
        *why = detail;
        return result;
    }
};

// Adds the recording control to the shared fake context. The control is a member, so the pointer
// from linkDns() is valid as long as the context and is not the caller's to delete.
class DnsContext : public FakeCommandContext
{
public:
    RecordingLinkDns dns;
    // False makes linkDns() return null, which stands for a service that has no DNS control at
    // all.
    bool withDns = true;
    LinkDnsControl *linkDns() override { return withDns ? &dns : nullptr; }
};
} // namespace

// Qt Test pairs a slot with the _data slot of the same name and runs it once per row. The slots
// build their own contexts, so no log line or recorded call carries over from one row to the next.
class TestLinkDnsTable : public QObject
{
    Q_OBJECT
private slots:
    void checksArguments_data();
    void checksArguments();
    void answersAndLogs_data();
    void answersAndLogs();
    void refusesPeersWithoutTheRight_data();
    void refusesPeersWithoutTheRight();
    void logsOneLineWithoutResolved();
};

// A row gives the text after "linkdns_set " and either the expected call or the expected reason,
// the other one staying empty. The limits are tested from both sides: 8 and 9 servers, 16 and 17
// domains, labels of 63 and 64 characters.
void TestLinkDnsTable::checksArguments_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("call"); // empty: refused
    QTest::addColumn<QString>("why");  // the refusal's reason, when refused

    const QString eight =
        QStringLiteral("10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5,10.0.0.6,10.0.0.7,10.0.0.8");
    QStringList sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen << QStringLiteral("d%1.example").arg(i);
    // 63 characters is the longest label DNS allows; a refusal row below adds one more "a" to get
    // 64.
    const QString label63(63, u'a');

    QTest::newRow("one server") << "tap0 10.0.1.1"
                                << "set tap0 4:0a000101 "
                                << "";
    // The order of both lists must survive, and fd00::53 must arrive expanded to its full 16
    // bytes.
    QTest::newRow("servers and domains")
        << "tap0 10.0.1.1,fd00::53 corp.example,lan"
        << "set tap0 4:0a000101,6:fd000000000000000000000000000053 corp.example,lan"
        << "";
    // A mapped address stays IPv6 with 16 bytes, ending in ffff0a000001; it is not folded into the
    // IPv4 address 10.0.0.1.
    QTest::newRow("v4-mapped v6") << "tap0 ::ffff:10.0.0.1"
                                  << "set tap0 6:00000000000000000000ffff0a000001 "
                                  << "";
    QTest::newRow("eight servers") << "tap0 " + eight
                                   << "set tap0 " + QStringLiteral("4:0a000001,4:0a000002,"
                                                                   "4:0a000003,4:0a000004,"
                                                                   "4:0a000005,4:0a000006,"
                                                                   "4:0a000007,4:0a000008 ")
                                   << "";
    QTest::newRow("sixteen domains") << "tap0 10.0.1.1 " + sixteen.join(u',')
                                     << "set tap0 4:0a000101 " + sixteen.join(u',') << "";
    QTest::newRow("63-character label") << "tap0 10.0.1.1 " + label63 + ".example"
                                        << "set tap0 4:0a000101 " + label63 + ".example"
                                        << "";
    QTest::newRow("device with dot, dash, underscore") << "v_tap-1.2 10.0.1.1"
                                                       << "set v_tap-1.2 4:0a000101 "
                                                       << "";

    // The text is split at blanks, and splitting an empty text still gives one empty element,
    // hence a count of 1 and not 0.
    QTest::newRow("nothing") << ""
                             << ""
                             << "1 elements, not 2 or 3";
    QTest::newRow("no servers") << "tap0"
                                << ""
                                << "1 elements, not 2 or 3";
    QTest::newRow("four elements") << "tap0 10.0.1.1 a.example b"
                                   << ""
                                   << "4 elements, not 2 or 3";
    QTest::newRow("two blanks") << "tap0  10.0.1.1"
                                << ""
                                << "no server address ()";
    // The blank at the end makes an empty third element. It counts as a domain list with one empty
    // name, not as a missing list.
    QTest::newRow("trailing blank") << "tap0 10.0.1.1 "
                                    << ""
                                    << "no domain name ()";
    QTest::newRow("nine servers") << "tap0 " + eight + ",10.0.0.9"
                                  << ""
                                  << "9 servers, at most 8";
    QTest::newRow("seventeen domains") << "tap0 10.0.1.1 " + sixteen.join(u',') + ",x"
                                       << ""
                                       << "17 domains, at most 16";
    // The name has 16 characters; a Linux interface name holds at most 15, because its 16-byte
    // field includes the terminating zero.
    QTest::newRow("device too long") << "abcdefghijklmnop 10.0.1.1"
                                     << ""
                                     << "no device name (abcdefghijklmnop)";
    QTest::newRow("device path") << "../lo 10.0.1.1"
                                 << ""
                                 << "no device name (../lo)";
    // A dot is fine inside a name such as v_tap-1.2, but a name that is just ".." is refused.
    QTest::newRow("device dot-dot") << ".. 10.0.1.1"
                                    << ""
                                    << "no device name (..)";
    // The newline is logged as the four characters \x0a, so text from the client cannot break one
    // log entry into two lines.
    QTest::newRow("device with newline") << "tap\n0 10.0.1.1"
                                         << ""
                                         << "no device name (tap\\x0a0)";
    QTest::newRow("host name as server") << "tap0 dns.example"
                                         << ""
                                         << "no server address (dns.example)";
    QTest::newRow("empty server") << "tap0 10.0.1.1,"
                                  << ""
                                  << "no server address ()";
    QTest::newRow("server with port") << "tap0 10.0.1.1:53"
                                      << ""
                                      << "no server address (10.0.1.1:53)";
    QTest::newRow("three-part v4") << "tap0 10.0.1"
                                   << ""
                                   << "no server address (10.0.1)";
    QTest::newRow("v4 part over 255") << "tap0 10.0.1.256"
                                      << ""
                                      << "no server address (10.0.1.256)";
    // Some parsers take a leading zero as octal, so such a part is refused rather than read one
    // way or the other.
    QTest::newRow("v4 leading zero") << "tap0 10.0.1.01"
                                     << ""
                                     << "no server address (10.0.1.01)";
    // The zone is refused even though it names the same device as the first element.
    QTest::newRow("v6 zone index") << "tap0 fe80::1%tap0"
                                   << ""
                                   << "no server address (fe80::1%tap0)";
    // Well formed, but the unspecified address names no host, so correct syntax alone is not
    // enough for a server.
    QTest::newRow("unspecified v4") << "tap0 0.0.0.0"
                                    << ""
                                    << "no server address (0.0.0.0)";
    QTest::newRow("unspecified v6") << "tap0 ::"
                                    << ""
                                    << "no server address (::)";
    // To systemd-resolved a leading ~ marks a domain that is used for routing queries only. The
    // command takes plain search names, so the mark is refused and not stripped.
    QTest::newRow("routing domain") << "tap0 10.0.1.1 ~corp.example"
                                    << ""
                                    << "no domain name (~corp.example)";
    QTest::newRow("root domain") << "tap0 10.0.1.1 ."
                                 << ""
                                 << "no domain name (.)";
    QTest::newRow("trailing dot") << "tap0 10.0.1.1 corp.example."
                                  << ""
                                  << "no domain name (corp.example.)";
    QTest::newRow("leading dash") << "tap0 10.0.1.1 -corp.example"
                                  << ""
                                  << "no domain name (-corp.example)";
    // Device names may contain an underscore, domain names may not; the two checks use different
    // character sets.
    QTest::newRow("underscore") << "tap0 10.0.1.1 _sip.example"
                                << ""
                                << "no domain name (_sip.example)";
    QTest::newRow("64-character label") << "tap0 10.0.1.1 " + label63 + "a.example"
                                        << ""
                                        << "no domain name (" + label63 + "a.example)";
    // The dot ends the hex escape in the literal, so the name holds the single byte 01. It comes
    // back in the log escaped, as the newline in the device name does.
    QTest::newRow("control character") << "tap0 10.0.1.1 corp\x01.example"
                                       << ""
                                       << "no domain name (corp\\x01.example)";
    QTest::newRow("empty domain") << "tap0 10.0.1.1 a,,b"
                                  << ""
                                  << "no domain name ()";
}

// Sends one linkdns_set line as a peer that has the right, so that only the arguments decide the
// outcome.
void TestLinkDnsTable::checksArguments()
{
    QFETCH(QString, args);
    QFETCH(QString, call);
    QFETCH(QString, why);
    DnsContext ctx;
    const QByteArray line = "linkdns_set " + args.toLocal8Bit();
    const tDispatchResult r = MsgServerProcessData(line, ctx, TrustedPeer);
    // An empty call marks a refusal row. The control must not have been asked, and the log must
    // hold two lines: the echo of the command, then the reason.
    if (call.isEmpty()) {
        QCOMPARE(r.reply, QByteArray("FAIL,-1\r\n"));
        QVERIFY(ctx.dns.calls.isEmpty());
        QCOMPARE(ctx.logLines.size(), 2);
        QCOMPARE(ctx.logLines.at(1), QStringLiteral("[linkdns], linkdns_set refused: ") + why);
    } else {
        QCOMPARE(r.reply, QByteArray("OK\r\n"));
        // Comparing the whole list also proves that the control was called exactly once.
        QCOMPARE(ctx.dns.calls, QStringList{call});
    }
}

// Here result is what the control returns and reply is what the client gets. They differ where the
// interpreter refuses the line itself: result stays 0 while the reply is FAIL,-1.
void TestLinkDnsTable::answersAndLogs_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("logLine"); // after the [telnet] line; empty: none

    QTest::newRow("set") << QByteArray("linkdns_set tap0 10.0.1.1 corp.example") << 0 << QByteArray("OK\r\n")
                         << QStringList{"set tap0 4:0a000101 corp.example"}
                         << "[linkdns], set DNS 10.0.1.1 domains corp.example on tap0: OK";
    // The log writes "(none)" for missing domains, while the request itself carries an empty list.
    QTest::newRow("set, no domains") << QByteArray("linkdns_set tap0 fd00::1") << 0 << QByteArray("OK\r\n")
                                     << QStringList{"set tap0 6:fd000000000000000000000000000001 "}
                                     << "[linkdns], set DNS fd00::1 domains (none) on tap0: OK";
    // The argument check looks at the form of the name only, so eth0 reaches the control. It is
    // the control's -4 that goes into the reply and the log.
    QTest::newRow("set on no TAP device")
        << QByteArray("linkdns_set eth0 10.0.1.1") << -4 << QByteArray("FAIL,-4\r\n")
        << QStringList{"set eth0 4:0a000101 "}
        << "[linkdns], set DNS 10.0.1.1 domains (none) on eth0: FAIL,-4 why not";
    QTest::newRow("resolved refuses")
        << QByteArray("linkdns_set tap0 10.0.1.1") << -3 << QByteArray("FAIL,-3\r\n")
        << QStringList{"set tap0 4:0a000101 "}
        << "[linkdns], set DNS 10.0.1.1 domains (none) on tap0: FAIL,-3 why not";
    QTest::newRow("revert") << QByteArray("linkdns_revert tap0") << 0 << QByteArray("OK\r\n")
                            << QStringList{"revert tap0"} << "[linkdns], revert DNS of tap0: OK";
    QTest::newRow("revert, bad device")
        << QByteArray("linkdns_revert ../x") << 0 << QByteArray("FAIL,-1\r\n") << QStringList{}
        << "[linkdns], linkdns_revert refused: no device name (../x)";
    // A missing argument is treated as an empty device name; revert has no element count of its
    // own.
    QTest::newRow("revert, nothing") << QByteArray("linkdns_revert") << 0 << QByteArray("FAIL,-1\r\n")
                                     << QStringList{}
                                     << "[linkdns], linkdns_revert refused: no device name ()";
    // Everything after the command word is taken as one device name, and "tap0 tap1" fails because
    // of the blank in it.
    QTest::newRow("revert, two devices")
        << QByteArray("linkdns_revert tap0 tap1") << 0 << QByteArray("FAIL,-1\r\n") << QStringList{}
        << "[linkdns], linkdns_revert refused: no device name (tap0 tap1)";
    QTest::newRow("set without arguments")
        << QByteArray("linkdns_set") << 0 << QByteArray("FAIL,-1\r\n") << QStringList{}
        << "[linkdns], linkdns_set refused: 1 elements, not 2 or 3";
    // Only the two words are linkdns commands; the rest is unknown as any other line.
    QTest::newRow("other word") << QByteArray("linkdns_setx tap0 10.0.1.1") << 0
                                << QByteArray("Unknown command: 'linkdns_setx tap0 10.0.1.1'\r\n")
                                << QStringList{} << "";
    QTest::newRow("case-sensitive") << QByteArray("LINKDNS_SET tap0 10.0.1.1") << 0
                                    << QByteArray("Unknown command: 'LINKDNS_SET tap0 10.0.1.1'\r\n")
                                    << QStringList{} << "";
}

void TestLinkDnsTable::answersAndLogs()
{
    QFETCH(QByteArray, line);
    QFETCH(int, result);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, calls);
    QFETCH(QString, logLine);
    DnsContext ctx;
    // Must be set before the line is dispatched, since the control returns it during that call.
    ctx.dns.result = result;
    const tDispatchResult r = MsgServerProcessData(line, ctx, TrustedPeer);
    QCOMPARE(r.reply, reply);
    // A refused or unknown line costs the client its answer but not its connection.
    QVERIFY(!r.closeConnection);
    QCOMPARE(ctx.dns.calls, calls);
    // The log is compared as a whole, so a row fails on an extra line as well as on a missing one.
    QStringList expected{QStringLiteral("[telnet], ") + QString::fromLatin1(line)};
    if (!logLine.isEmpty())
        expected << logLine;
    QCOMPARE(ctx.logLines, expected);
}

void TestLinkDnsTable::refusesPeersWithoutTheRight_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("set") << QByteArray("linkdns_set tap0 10.0.1.1 corp.example");
    QTest::newRow("revert") << QByteArray("linkdns_revert tap0");
    // The arguments are bad too, yet the expected answer is -100 and not -1: the right is checked
    // first, and such a peer learns nothing about its arguments.
    QTest::newRow("bad arguments") << QByteArray("linkdns_set ../x y");
}

void TestLinkDnsTable::refusesPeersWithoutTheRight()
{
    QFETCH(QByteArray, line);
    DnsContext ctx;
    const tCommandPeer user{1000, false, QStringLiteral("velmora")};
    const tDispatchResult r = MsgServerProcessData(line, ctx, user);
    QCOMPARE(r.reply, QByteArray("FAIL,-100\r\n"));
    QVERIFY(ctx.dns.calls.isEmpty());
    QCOMPARE(ctx.logLines,
             QStringList({QStringLiteral("[telnet], ") + QString::fromLatin1(line),
                          QStringLiteral("[telnet], refused: uid 1000 is neither root nor a member of group "
                                         "velmora")}));
    // A uid of -1 is logged as "unknown" and an empty group name as "(none)"; the peer is refused
    // like one with a known uid.
    const tCommandPeer unknown{-1, false, QString()};
    DnsContext other;
    QCOMPARE(MsgServerProcessData(line, other, unknown).reply, QByteArray("FAIL,-100\r\n"));
    QCOMPARE(other.logLines.last(),
             QStringLiteral("[telnet], refused: uid unknown is neither root nor a member of group (none)"));
}

void TestLinkDnsTable::logsOneLineWithoutResolved()
{
    // The control says resolved does not run, or the service has no control at all: one log line,
    // FAIL,-2, and nothing else is tried.
    DnsContext ctx;
    ctx.dns.result = LinkDnsCode::NoResolved;
    ctx.dns.detail = QStringLiteral("no system bus: Connection refused");
    QCOMPARE(MsgServerProcessData("linkdns_set tap0 10.0.1.1 corp.example", ctx, TrustedPeer).reply,
             QByteArray("FAIL,-2\r\n"));
    // mid(1) skips the echo of the command. Comparing all that remains proves there is a single
    // further line, which names both the control's reason and the request that was not applied.
    QCOMPARE(
        ctx.logLines.mid(1),
        QStringList(QStringLiteral("[linkdns], systemd-resolved does not run (no system bus: Connection "
                                   "refused): set DNS 10.0.1.1 domains corp.example on tap0 not applied")));
    // Without a control there is no detail to quote, so the log carries a fixed reason, while the
    // reply is the same -2.
    DnsContext none;
    none.withDns = false;
    QCOMPARE(MsgServerProcessData("linkdns_revert tap0", none, TrustedPeer).reply, QByteArray("FAIL,-2\r\n"));
    QCOMPARE(none.logLines.mid(1),
             QStringList(QStringLiteral("[linkdns], systemd-resolved does not run (no D-Bus "
                                        "in this service): revert DNS of tap0 not applied")));
}

QTEST_GUILESS_MAIN(TestLinkDnsTable)
#include "tst_link_dns_table.moc"
