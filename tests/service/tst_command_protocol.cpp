// The command protocol without sockets: line framing and editing, every command of the
// interpreter and the bridge commands against a recording bridge, received text in the log,
// the refusal of system changes to peers without the right, and what counts as HTTP.
#include "fake_command_context.h"
#include "service/http_guard.h"
#include "service/line_reader.h"

#include <QtTest>

using ByteList = QList<QByteArray>;

namespace {
// The whole help reply, byte for byte. The blank after each l2ovl3 name and the CRLF after the
// last line belong to it, because the reply is compared exactly.
const QByteArray Help = "Commands are:\r\n  exit\r\n  who\r\n  time\r\n  version\r\n  system\r\n"
                        "  l2ovl3_start \r\n  l2ovl3_stop \r\n  l2ovl3_getmacs \r\n  route [add, delete]\r\n";
// Used in two roles: converted to Latin-1 it is the line a client sends, and as a QString it is
// what the route command must receive unchanged.
const QString ValidAdd = QStringLiteral("route add 10.1.0.0 mask 255.255.0.0 10.0.1.2");
} // namespace

// Qt Test runs each test once per row of the function with the same name and the suffix _data, and
// QFETCH picks up the columns by name and type. Each run builds its own reader or fake context, so
// rows share no state and may be reordered. Command lines go straight into MsgServerProcessData,
// and the fake context then shows what the command did besides its reply.
class TestCommandProtocol : public QObject
{
    Q_OBJECT
private slots:
    void framesAndEditsLines_data();
    void framesAndEditsLines();
    void answersEveryCommand_data();
    void answersEveryCommand();
    void runsBridgeCommands_data();
    void runsBridgeCommands();
    void logsReceivedTextOnOneLine_data();
    void logsReceivedTextOnOneLine();
    void refusesChangesToPeersWithoutTheRight_data();
    void refusesChangesToPeersWithoutTheRight();
    void recognisesHttp_data();
    void recognisesHttp();
};

// A row lists the chunks in order of arrival, the lines they must yield, whether the length limit
// was hit, and how many bytes the reader still holds after the last chunk. The pending count tells
// a line that is still waiting for its end from one that was dropped.
void TestCommandProtocol::framesAndEditsLines_data()
{
    QTest::addColumn<ByteList>("chunks");
    QTest::addColumn<ByteList>("lines");
    QTest::addColumn<bool>("overflow");
    QTest::addColumn<qsizetype>("pending");

    const QByteArray max(2048, 'a');
    QTest::newRow("one line") << ByteList{"help\r\n"} << ByteList{"help"} << false << qsizetype(0);
    QTest::newRow("split in the word")
        << ByteList{"he", "lp\r\n"} << ByteList{"help"} << false << qsizetype(0);
    // CR and LF may arrive apart, so a CR at the end of a chunk has to be kept until the next
    // chunk shows whether an LF follows.
    QTest::newRow("split in the line end")
        << ByteList{"help\r", "\n"} << ByteList{"help"} << false << qsizetype(0);
    QTest::newRow("two lines, one chunk")
        << ByteList{"a\r\nb\r\nc"} << ByteList{"a", "b"} << false << qsizetype(1);
    QTest::newRow("empty line") << ByteList{"\r\n"} << ByteList{""} << false << qsizetype(0);
    QTest::newRow("bare LF is no line end") << ByteList{"help\n"} << ByteList{} << false << qsizetype(5);
    // Here the LF sits between other characters, so it stays in the line. Only CR and LF at the
    // end of a framed line are stripped, as the next row shows.
    QTest::newRow("bare LF stays inside")
        << ByteList{"help\nexit\r\n"} << ByteList{"help\nexit"} << false << qsizetype(0);
    // The first CRLF ends "help\r", which is stripped to "help". What follows is "\n" and another
    // CRLF, so the second line is a lone LF that strips to an empty line. That empty line is still
    // delivered.
    QTest::newRow("every trailing CR and LF stripped")
        << ByteList{"help\r\r\n\n\r\n"} << ByteList{"help", ""} << false << qsizetype(0);
    QTest::newRow("backspace") << ByteList{"verx\bsion\r\n"} << ByteList{"version"} << false << qsizetype(0);
    QTest::newRow("backspace at start") << ByteList{"\b\bx\r\n"} << ByteList{"x"} << false << qsizetype(0);
    // Two backspaces remove b and a, and the third finds nothing and is ignored, leaving just the
    // c.
    QTest::newRow("backspaces beyond start")
        << ByteList{"ab\b\b\bc\r\n"} << ByteList{"c"} << false << qsizetype(0);
    // The b came with the earlier chunk, so a backspace has to edit the text already held and not
    // merely the chunk it arrives in.
    QTest::newRow("backspace across chunks")
        << ByteList{"ab", "\bc\r\n"} << ByteList{"ac"} << false << qsizetype(0);
    QTest::newRow("tab at start") << ByteList{"\tx\r\n"} << ByteList{"        x"} << false << qsizetype(0);
    // A tab fills up to the next multiple of eight: after three characters it becomes 8 - 3 = 5
    // blanks.
    QTest::newRow("tab after three") << ByteList{"abc\tx\r\n"} << ByteList{"abc     x"} << false
                                     << qsizetype(0);
    // At column 8 the tab does not vanish but moves on to column 16, which gives eight blanks.
    QTest::newRow("tab at a multiple of eight")
        << ByteList{"12345678\tx\r\n"} << ByteList{"12345678        x"} << false << qsizetype(0);
    // The tab after one character becomes seven blanks, and the backspace takes one of them, so
    // six remain. Once expanded, a tab is ordinary blanks and is not removed as a unit.
    QTest::newRow("backspace eats a tab's blank")
        << ByteList{"a\t\bx\r\n"} << ByteList{"a      x"} << false << qsizetype(0);
    QTest::newRow("2048 bytes is a line") << ByteList{max + "\r\n"} << ByteList{max} << false << qsizetype(0);
    // The limit of 2048 counts the text without its line end. A CR right after the last allowed
    // byte may be the first half of that end, so 2049 bytes are held here without an overflow.
    QTest::newRow("2048 bytes and CR wait for LF")
        << ByteList{max + "\r"} << ByteList{} << false << qsizetype(2049);
    QTest::newRow("2048 bytes, CR, then LF")
        << ByteList{max, "\r", "\n"} << ByteList{max} << false << qsizetype(0);
    // One byte more that is not a CR settles it: no end can bring this line within the limit. The
    // pending count of 0 shows that the held bytes are dropped on overflow.
    QTest::newRow("2049 bytes without end") << ByteList{max + "a"} << ByteList{} << true << qsizetype(0);
    // 1500 + 549 = 2049, so the limit applies to the sum over chunks and not to a single chunk.
    QTest::newRow("2049 bytes in pieces")
        << ByteList{QByteArray(1500, 'a'), QByteArray(549, 'b')} << ByteList{} << true << qsizetype(0);
    // The line is too long although its end has already arrived, and the valid "help" behind it is
    // not delivered either: reading stops at the overflow.
    QTest::newRow("2049 bytes with their end in one chunk")
        << ByteList{max + "a\r\nhelp\r\n"} << ByteList{} << true << qsizetype(0);
    // Lines completed before the overflow are still handed out, so a caller has to look at the
    // lines as well as at the status.
    QTest::newRow("lines before an overlong one still count")
        << ByteList{"version\r\n" + QByteArray(3000, 'x')} << ByteList{"version"} << true << qsizetype(0);
}

void TestCommandProtocol::framesAndEditsLines()
{
    QFETCH(ByteList, chunks);
    QFETCH(ByteList, lines);
    QFETCH(bool, overflow);
    QFETCH(qsizetype, pending);

    // One reader and one result list serve all chunks of a row, as on a single connection.
    LineReader reader;
    ByteList got;
    bool overflowed = false;
    for (const QByteArray &chunk : chunks) {
        // Guards the rows themselves: an overflow may come only with a row's last chunk. A row
        // that feeds more afterwards fails here, since the reader's behaviour after an overflow is
        // not part of what is tested.
        QVERIFY2(!overflowed, "data after an overflow is not for this connection");
        overflowed = reader.feed(chunk, got) == LineReader::Status::LimitExceeded;
    }
    QCOMPARE(got, lines);
    QCOMPARE(overflowed, overflow);
    QCOMPARE(reader.pendingBytes(), pending);
}

// The lines are already framed, without CRLF, while the expected replies carry theirs. The
// routeLines column separates a line that reached the route command and failed there from one that
// was never taken for a route command.
void TestCommandProtocol::answersEveryCommand_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("close");
    QTest::addColumn<QStringList>("routeLines"); // what reached the route command

    const QStringList none;
    // The spellings of help, exit, time and version in these rows show that those words match in
    // any case, unlike route and the bridge commands.
    QTest::newRow("help") << QByteArray("help") << Help << false << none;
    QTest::newRow("HELP") << QByteArray("HELP") << Help << false << none;
    QTest::newRow("hElP") << QByteArray("hElP") << Help << false << none;
    QTest::newRow("exit") << QByteArray("exit") << QByteArray() << true << none;
    QTest::newRow("Exit") << QByteArray("Exit") << QByteArray() << true << none;
    QTest::newRow("time") << QByteArray("TIME") << QByteArray("14.12.2026 12:34:56\r\n") << false << none;
    QTest::newRow("version") << QByteArray("version") << QByteArray("2.1.0\r\n") << false << none;
    QTest::newRow("Version") << QByteArray("Version") << QByteArray("2.1.0\r\n") << false << none;
    QTest::newRow("system") << QByteArray("system")
                            << QByteArray("Debian GNU/Linux 12 (bookworm) Linux 6.1.0 x86_64\r\n") << false
                            << none;
    QTest::newRow("who lists as given, newest first")
        << QByteArray("who")
        << QByteArray("There are 2 connected users:\r\n127.0.0.1:50002 14.12.2026 12:00:02\r\n"
                      "127.0.0.1:50001 14.12.2026 12:00:01\r\n")
        << false << none;
    QTest::newRow("route add") << ValidAdd.toLatin1() << QByteArray("OK, \r\nip said\r\nsecond line\r\n")
                               << false << QStringList{ValidAdd};
    // A line that starts with "route" goes to the route command even without a blank after it, so
    // the answer is FAIL and not "Unknown command". Compare "versions" below, where the longer
    // word is unknown.
    QTest::newRow("routes goes to the route check")
        << QByteArray("routes") << QByteArray("FAIL\r\n") << false << QStringList{QStringLiteral("routes")};
    QTest::newRow("route print") << QByteArray("route print") << QByteArray("FAIL\r\n") << false
                                 << QStringList{QStringLiteral("route print")};
    // The prefix is matched in lower case only. The line is echoed as unknown and routeLines stays
    // empty.
    QTest::newRow("Route is unknown")
        << QByteArray("Route add 10.1.0.0 mask 255.255.0.0 10.0.1.2")
        << QByteArray("Unknown command: 'Route add 10.1.0.0 mask 255.255.0.0 10.0.1.2'\r\n") << false << none;
    QTest::newRow("empty line") << QByteArray("") << QByteArray("Unknown command: ''\r\n") << false << none;
    QTest::newRow("blank before help")
        << QByteArray(" help") << QByteArray("Unknown command: ' help'\r\n") << false << none;
    QTest::newRow("blank after help")
        << QByteArray("help ") << QByteArray("Unknown command: 'help '\r\n") << false << none;
    QTest::newRow("longer word") << QByteArray("versions") << QByteArray("Unknown command: 'versions'\r\n")
                                 << false << none;
    // The length of 5 is given explicitly because a QByteArray built from a plain literal would
    // end at the NUL, and the row would then test "who". The reply must carry the NUL and the x as
    // well.
    QTest::newRow("NUL inside") << QByteArray("who\0x", 5)
                                << "Unknown command: '" + QByteArray("who\0x", 5) + "'\r\n"
                                << false << none;
    // These bytes are not valid UTF-8. Decoding the line to text and encoding it again could
    // change them, so this row holds the echo to the received bytes.
    QTest::newRow("8-bit bytes echoed as received")
        << QByteArray("\xff\xfe\x80") << QByteArray("Unknown command: '\xff\xfe\x80'\r\n") << false << none;
}

void TestCommandProtocol::answersEveryCommand()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, reply);
    QFETCH(bool, close);
    QFETCH(QStringList, routeLines);

    FakeCommandContext ctx;
    // The newer connection is put first, and the "who" row expects this same order, so the command
    // must neither sort nor reverse the list.
    ctx.connections = {{QStringLiteral("127.0.0.1"), 50002, QDateTime(QDate(2026, 12, 14), QTime(12, 0, 2))},
                       {QStringLiteral("127.0.0.1"), 50001, QDateTime(QDate(2026, 12, 14), QTime(12, 0, 1))}};
    const tDispatchResult r = MsgServerProcessData(line, ctx, TrustedPeer);
    QCOMPARE(r.reply, reply);
    QCOMPARE(r.closeConnection, close);
    QCOMPARE(ctx.routeLines, routeLines);
    // A failed QVERIFY leaves the function, so first() below is not called on an empty list.
    QVERIFY(!ctx.logLines.isEmpty());
    // A NUL is logged as its escape (logsReceivedTextOnOneLine covers the escapes).
    QCOMPARE(ctx.logLines.first(), QStringLiteral("[telnet], ") + QString::fromLocal8Bit(line).replace(
                                                                      QChar(0), QLatin1String("\\x00")));
    // None of the rows here is a bridge command, so the bridge must see no call at all.
    QCOMPARE(ctx.l2.calls, QStringList());
}

// The first four columns set up the recording bridge, the rest is the line sent and what must come
// of it. The calls are compared in order, which is how a Stop before a Start is checked.
void TestCommandProtocol::runsBridgeCommands_data()
{
    QTest::addColumn<bool>("monitor");
    QTest::addColumn<bool>("live");
    QTest::addColumn<int>("startResult");
    QTest::addColumn<bool>("stuck"); // Stop leaves the bridge running
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("log"); // after the "[telnet]" line

    const QByteArray full = "l2ovl3_start tap,10.0.1.1,7801,10.0.1.2,0,,1";
    const QString params = QStringLiteral("[StartL2ovL3], with params : 10.0.1.1,7801,10.0.1.2,0,,1, PCAP:");
    // The recorded call does not follow the order of the line. For "tap,1,2,3,abc,f,1" further
    // down it reads 1|2|1|f|0|3: the second and third field, then the seventh, sixth, fifth and
    // fourth.
    const QString startCall = QStringLiteral("Start:10.0.1.1|7801|1||0|10.0.1.2");
    const QString fewer = QStringLiteral("[StartL2ovL3], failure : not enough parameters");

    // Without a monitor the start fails before the bridge is called, so the call list is empty.
    // The parameter line is logged all the same, ending in "not loaded!!" in place of the library
    // version.
    QTest::newRow("start without monitor: -155")
        << false << false << 101 << false << full << QByteArray("FAIL,-155\r\n") << QStringList{}
        << QStringList{params + "not loaded!!",
                       "[StartL2ovL3], Result: Startroutine: no capture monitor (bridge not initialised or "
                       "capture library missing)"};
    QTest::newRow("start ok") << true << false << 101 << false << full << QByteArray("OK\r\n")
                              << QStringList{startCall}
                              << QStringList{params + "libpcap 1.10.3", "[StartL2ovL3], Result: OK"};
    QTest::newRow("running bridge stopped before the start")
        << true << true << 101 << false << full << QByteArray("OK\r\n") << QStringList{"Stop", startCall}
        << QStringList{params + "libpcap 1.10.3", "[StartL2ovL3], Result: OK"};
    // The result 101 alone does not make a start succeed: the bridge must also be running
    // afterwards. The log still says OK because its text follows the result code, while the reply
    // gives FAIL with that code.
    QTest::newRow("101 but not running is a failure")
        << true << false << 101 << true << full << QByteArray("FAIL,101\r\n") << QStringList{startCall}
        << QStringList{params + "libpcap 1.10.3", "[StartL2ovL3], Result: OK"};
    QTest::newRow("no TAP adapter") << true << false << -252 << false << full << QByteArray("FAIL,-252\r\n")
                                    << QStringList{startCall}
                                    << QStringList{
                                           params + "libpcap 1.10.3",
                                           "[StartL2ovL3], Result: Could not find TAP Adapter. Here is "
                                           "what we have: eth0,lo"};
    QTest::newRow("-154") << true << false << -154 << false << full << QByteArray("FAIL,-154\r\n")
                          << QStringList{startCall}
                          << QStringList{
                                 params + "libpcap 1.10.3",
                                 "[StartL2ovL3], Result: Startroutine: Could not set IP/Mask for Adapter"};
    QTest::newRow("-151") << true << false << -151 << false << full << QByteArray("FAIL,-151\r\n")
                          << QStringList{startCall}
                          << QStringList{params + "libpcap 1.10.3",
                                         "[StartL2ovL3], Result: Startroutine: Exception to Start"};
    // Naming the type without its parameters gives -255, the same as no parameters at all in the
    // next row. The parameter line is not logged, because the check comes before it.
    QTest::newRow("single field tap") << true << false << 101 << false << QByteArray("l2ovl3_start tap")
                                      << QByteArray("FAIL,-255\r\n") << QStringList{} << QStringList{fewer};
    QTest::newRow("command alone") << true << false << 101 << false << QByteArray("l2ovl3_start")
                                   << QByteArray("FAIL,-255\r\n") << QStringList{} << QStringList{fewer};
    // This line has as many fields as the tap row below that succeeds, so it is the type that is
    // turned down. It shares the code -255 but leaves no failure line in the log.
    QTest::newRow("tun logs nothing")
        << true << false << 101 << false << QByteArray("l2ovl3_start tun,10.0.1.1,7801,10.0.1.2")
        << QByteArray("FAIL,-255\r\n") << QStringList{} << QStringList{};
    // Four fields are enough. The missing ones read as filter type 0, an empty filter and 0 for
    // the last field.
    QTest::newRow("four fields, defaults for the rest")
        << true << false << 101 << false << QByteArray("l2ovl3_start tap,10.0.1.1,7801,10.0.1.2")
        << QByteArray("OK\r\n") << QStringList{"Start:10.0.1.1|7801|0||0|10.0.1.2"}
        << QStringList{"[StartL2ovL3], with params : 10.0.1.1,7801,10.0.1.2,0,,0, PCAP:libpcap 1.10.3",
                       "[StartL2ovL3], Result: OK"};
    // Blanks and an empty field are passed on as they came, with no trimming or checking. "$10" is
    // read as hexadecimal and becomes 16, a last field of 2 counts as 0, and the eighth field is
    // ignored.
    QTest::newRow("fields unchanged, filter type read as an integer")
        << true << false << 101 << false << QByteArray("l2ovl3_start tap, 10.0.1.1,,10.0.1.2,$10,a b,2,x")
        << QByteArray("OK\r\n") << QStringList{"Start: 10.0.1.1||0|a b|16|10.0.1.2"}
        << QStringList{"[StartL2ovL3], with params :  10.0.1.1,,10.0.1.2,16,a b,0, PCAP:libpcap 1.10.3",
                       "[StartL2ovL3], Result: OK"};
    // An unreadable number does not stop the start: "abc" becomes 0 in both the call and the log.
    QTest::newRow("filter type not a number reads 0")
        << true << false << 101 << false << QByteArray("l2ovl3_start tap,1,2,3,abc,f,1")
        << QByteArray("OK\r\n") << QStringList{"Start:1|2|1|f|0|3"}
        << QStringList{"[StartL2ovL3], with params : 1,2,3,0,f,1, PCAP:libpcap 1.10.3",
                       "[StartL2ovL3], Result: OK"};
    // Stop is passed on even when nothing runs, and the reply depends on the state afterwards: not
    // running means OK. Without a monitor, in the next row, the call is left out and the answer is
    // still OK.
    QTest::newRow("stop while stopped") << true << false << 101 << false << QByteArray("l2ovl3_stop")
                                        << QByteArray("OK\r\n") << QStringList{"Stop"} << QStringList{};
    QTest::newRow("stop without monitor") << false << false << 101 << false << QByteArray("l2ovl3_stop")
                                          << QByteArray("OK\r\n") << QStringList{} << QStringList{};
    QTest::newRow("stop while running") << true << true << 101 << false << QByteArray("l2ovl3_stop")
                                        << QByteArray("OK\r\n") << QStringList{"Stop"} << QStringList{};
    // The bridge is called but still runs afterwards, so the reply is FAIL. This is the
    // counterpart of the start that returns 101 without running.
    QTest::newRow("stop that does not stop")
        << true << true << 101 << true << QByteArray("l2ovl3_stop") << QByteArray("FAIL\r\n")
        << QStringList{"Stop"} << QStringList{};
    QTest::newRow("getmacs while stopped") << true << false << 101 << false << QByteArray("l2ovl3_getmacs")
                                           << QByteArray("FAIL\r\n") << QStringList{} << QStringList{};
    QTest::newRow("getmacs while running")
        << true << true << 101 << false << QByteArray("l2ovl3_getmacs")
        << QByteArray("OK,00-11-22-33-44-55,66-77-88-99-AA-BB\r\n") << QStringList{} << QStringList{};
    QTest::newRow("upper case is unknown")
        << true << true << 101 << false << QByteArray("L2OVL3_STOP")
        << QByteArray("Unknown command: 'L2OVL3_STOP'\r\n") << QStringList{} << QStringList{};
}

void TestCommandProtocol::runsBridgeCommands()
{
    QFETCH(bool, monitor);
    QFETCH(bool, live);
    QFETCH(int, startResult);
    QFETCH(bool, stuck);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, log);

    FakeCommandContext ctx;
    ctx.l2.monitor = monitor;
    ctx.l2.live = live;
    ctx.l2.startResult = startResult;
    ctx.l2.stopLeavesRunning = stuck;
    // The one column sets both switches: a stuck bridge neither comes up on a start nor goes down
    // on a stop. Each row sends a single command, so just one of the two matters in it.
    ctx.l2.startMakesLive = !stuck;
    const tDispatchResult r = MsgServerProcessData(line, ctx, TrustedPeer);
    QCOMPARE(r.reply, reply);
    QVERIFY(!r.closeConnection);
    QCOMPARE(ctx.l2.calls, calls);
    // Drops the "[telnet]" line with the received text, which the log column of these rows leaves
    // out.
    QCOMPARE(ctx.logLines.mid(1), log);
}

// Received text must not be able to start a new log line or pass for something else in it. The
// rows hold the complete log, so an extra line fails the test as well.
void TestCommandProtocol::logsReceivedTextOnOneLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QStringList>("log"); // every log line the command writes

    const QString stamp = QStringLiteral("14.12.2026 12:34:56: ");
    // Written raw, the LF would put the rest on a line of its own, with a time stamp like a
    // genuine entry. Escaped, it stays part of the "[telnet]" line.
    QTest::newRow("LF with a forged stamped line")
        << "version\n" + stamp.toLatin1() + "service stopped"
        << QStringList{"[telnet], version\\x0a" + stamp + "service stopped"};
    QTest::newRow("CR inside") << QByteArray("help\rforged") << QStringList{"[telnet], help\\x0dforged"};
    // The client sends a real backslash followed by x0a, not an LF. With the backslash doubled the
    // log shows \\x0a, which a reader can tell from the \x0a written for an LF.
    QTest::newRow("backslash doubled, so no text passes for an escape")
        << QByteArray("a\\x0ab") << QStringList{"[telnet], a\\\\x0ab"};
    // The last two bytes are the UTF-8 form of the single character U+0085 and are logged as one
    // \x85. Escaping therefore works on decoded characters, not on bytes. The printable "[2K"
    // after the ESC is left alone.
    QTest::newRow("DEL, ESC and a C1 control")
        << QByteArray("a\x7f\x1b[2K\xc2\x85") << QStringList{"[telnet], a\\x7f\\x1b[2K\\x85"};
    QTest::newRow("Unicode line separator")
        << QByteArray("x\xe2\x80\xa8y") << QStringList{"[telnet], x\\u2028y"};
    QTest::newRow("plain text unchanged")
        << QByteArray("route print äö")
        << QStringList{"[telnet], route print äö", "[StartRouteCMD], invalid route action cmd (print)",
                       "[StartRouteCMD], invalid IP (äö)", "[StartRouteCMD], invalid route cmd elements (3)",
                       "[StartRouteCMD], invalid cmd (route print äö)"};
    QTest::newRow("route element with LF")
        << QByteArray("route add 10.1.0.0\nforged mask 255.255.0.0 10.0.1.2")
        << QStringList{
               "[telnet], route add 10.1.0.0\\x0aforged mask 255.255.0.0 10.0.1.2",
               "[StartRouteCMD], invalid IP (10.1.0.0\\x0aforged)",
               "[StartRouteCMD], invalid cmd (route add 10.1.0.0\\x0aforged mask 255.255.0.0 10.0.1.2)"};
    // The test leaves the fake bridge's monitor unset, so the start ends without one, after the
    // parameter line with the escaped filter has been written.
    QTest::newRow("bridge fields with LF")
        << QByteArray("l2ovl3_start tap,1,2,3,0,a\nb,1")
        << QStringList{"[telnet], l2ovl3_start tap,1,2,3,0,a\\x0ab,1",
                       "[StartL2ovL3], with params : 1,2,3,0,a\\x0ab,1, PCAP:not loaded!!",
                       "[StartL2ovL3], Result: Startroutine: no capture monitor (bridge not initialised or "
                       "capture library missing)"};
}

void TestCommandProtocol::logsReceivedTextOnOneLine()
{
    QFETCH(QByteArray, line);
    QFETCH(QStringList, log);

    FakeCommandContext ctx;
    MsgServerProcessData(line, ctx, TrustedPeer);
    // The service's route command logs the route check's lines next.
    if (line.startsWith("route"))
        ctx.logLines += ValidateRouteLine(QString::fromLocal8Bit(line)).logLines;
    QCOMPARE(ctx.logLines, log);
}

// A refusal keeps the reply format of its command: plain FAIL for route and stop, FAIL with a code
// for start. Commands that merely read answer as usual and log no refusal.
void TestCommandProtocol::refusesChangesToPeersWithoutTheRight_data()
{
    QTest::addColumn<qint64>("uid");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("refused"); // a refusal line naming the uid is logged

    const QByteArray add = ValidAdd.toLatin1();
    QTest::newRow("route add") << qint64(1000) << add << QByteArray("FAIL\r\n") << true;
    QTest::newRow("route delete") << qint64(1000)
                                  << QByteArray("route delete 10.1.0.0 mask 255.255.0.0 10.0.1.2")
                                  << QByteArray("FAIL\r\n") << true;
    // The right is checked before the syntax. Even a line that the route check would reject is
    // logged as a refusal and does not get that far.
    QTest::newRow("invalid route line")
        << qint64(1000) << QByteArray("route print") << QByteArray("FAIL\r\n") << true;
    // A peer whose uid could not be found out is passed as -1 and is refused like any other
    // without the right. The log then says "unknown" in place of a number.
    QTest::newRow("uid unknown") << qint64(-1) << add << QByteArray("FAIL\r\n") << true;
    QTest::newRow("bridge start") << qint64(1000) << QByteArray("l2ovl3_start tap,10.0.1.1,7801,10.0.1.2")
                                  << QByteArray("FAIL,-100\r\n") << true;
    QTest::newRow("bridge stop") << qint64(1000) << QByteArray("l2ovl3_stop") << QByteArray("FAIL\r\n")
                                 << true;
    QTest::newRow("bridge MACs stay open")
        << qint64(1000) << QByteArray("l2ovl3_getmacs")
        << QByteArray("OK,00-11-22-33-44-55,66-77-88-99-AA-BB\r\n") << false;
    QTest::newRow("version stays open")
        << qint64(1000) << QByteArray("version") << QByteArray("2.1.0\r\n") << false;
    QTest::newRow("who stays open") << qint64(1000) << QByteArray("WHO")
                                    << QByteArray("There are 0 connected users:\r\n") << false;
    // What is not recognised as a route command needs no right, so the line is answered as unknown
    // and no refusal is logged.
    QTest::newRow("Route is not a route command")
        << qint64(1000) << QByteArray("Route add") << QByteArray("Unknown command: 'Route add'\r\n") << false;
}

void TestCommandProtocol::refusesChangesToPeersWithoutTheRight()
{
    QFETCH(qint64, uid);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, reply);
    QFETCH(bool, refused);

    FakeCommandContext ctx;
    // The bridge is set running so that a stop slipping through would show twice, as a recorded
    // call and as a changed state. It also gives the MACs row something to answer.
    ctx.l2.monitor = true;
    ctx.l2.live = true;
    // The false is what denies the right. The group name serves the refusal text, which has to
    // name the group the peer would need.
    const tCommandPeer peer{uid, false, QStringLiteral("techs")};
    const tDispatchResult r = MsgServerProcessData(line, ctx, peer);
    QCOMPARE(r.reply, reply);
    QVERIFY(!r.closeConnection);
    QCOMPARE(ctx.routeLines, QStringList()); // nothing reached the route program
    QCOMPARE(ctx.l2.calls, QStringList());   // nor the bridge
    QCOMPARE(ctx.l2.live, true);
    QStringList log{QStringLiteral("[telnet], ") + QString::fromLatin1(line)};
    if (refused)
        log << QStringLiteral("[telnet], refused: uid %1 is neither root nor a member of group techs")
                   .arg(uid < 0 ? QStringLiteral("unknown") : QString::number(uid));
    QCOMPARE(ctx.logLines, log);
}

// Two shapes count as HTTP: a request line of three words ending in a version, and a known header
// name followed by a colon. Both match in any case, and the method may be any word, as PROPFIND
// and the route line show.
void TestCommandProtocol::recognisesHttp_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("http");

    const QList<QByteArray> http = {"GET / HTTP/1.1",
                                    "POST http://127.0.0.1:7800/ HTTP/1.1",
                                    "OPTIONS * HTTP/1.1",
                                    "PRI * HTTP/2.0",
                                    "PROPFIND /x HTTP/1.1 ",
                                    "get /x http/1.0",
                                    "PUT /a HTTP/2",
                                    "Host: 127.0.0.1:7800",
                                    "HOST:x",
                                    "host : x",
                                    "User-Agent: curl/7.88.1",
                                    "Content-Length: 5",
                                    "content-type: application/x-www-form-urlencoded",
                                    "Accept: */*",
                                    "Accept-Encoding: gzip",
                                    "Origin: null",
                                    "Referer: http://example.test/",
                                    "Sec-Fetch-Mode: no-cors",
                                    "Access-Control-Request-Method: POST",
                                    "Connection: keep-alive",
                                    "route add HTTP/1.1"}; // three words ending in a version
    // Near misses that must stay commands: a second blank between the words, a version without its
    // digits, a fourth word, a longer name than "host", a header name without its colon or in
    // mid-line, and a method with a character HTTP does not allow. The six-word route line stays a
    // command although it ends in a version.
    const QList<QByteArray> commands = {"help",
                                        "route add 10.1.0.0 mask 255.255.0.0 10.0.1.2",
                                        "route add 10.1.0.0 mask 255.255.0.0 HTTP/1.1",
                                        "GET  / HTTP/1.1",
                                        "GET / HTTP/",
                                        "GET / HTTP/1.",
                                        "GET /",
                                        "GET / HTTP/1.1 x",
                                        "hostname: x",
                                        "Host",
                                        "l2ovl3_start tap,1,2,3,0,Host: x,1",
                                        "",
                                        "G(T / HTTP/1.1"};
    for (const QByteArray &line : http)
        QTest::newRow(line.constData()) << line << true;
    // The prefix marks the expected outcome in the test output and gives the row for the empty
    // line a name.
    for (const QByteArray &line : commands)
        QTest::newRow(("not: " + line).constData()) << line << false;
}

// The second check puts the line at index 2, between two commands and a real header. If it is HTTP
// the search must stop there, otherwise it must go on to "Host: x" at index 3.
void TestCommandProtocol::recognisesHttp()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, http);
    QCOMPARE(LooksLikeHttp(line), http);
    // Among other lines, the first HTTP line is found.
    QCOMPARE(FirstHttpLine({"version", "help", line, "Host: x"}), http ? 2 : 3);
}

// Provides main() with a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestCommandProtocol)
#include "tst_command_protocol.moc"
