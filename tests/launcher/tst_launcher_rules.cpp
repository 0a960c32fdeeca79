// The launcher's rules without processes: the wire format, the command line split and
// allow-list, the configuration reader and its allow-list, the fields of a message and the log.
#include "launcher/caller_paths.h"
#include "launcher/command_line_check.h"
#include "launcher/launcher_protocol.h"
#include "launcher/message_text.h"
#include "launcher/openvpn_config_check.h"
#include "profile_corpus.h"

#include <QtTest>

using namespace LauncherProtocol;

// Feeds the launcher's pure functions literal input and compares what they return with literal
// results, so the rules can be tested without a socket or an openvpn process. Qt Test calls the
// private slots in declaration order. Where a slot has a twin ending in _data, the twin fills a
// table and the slot runs once per row, fetching the columns by name. Several tables match a
// refusal by its text, so rewording a message in the checks breaks rows here even when the verdict
// stays the same. The socket path and data directory tests steer the code through environment
// variables, which the whole process shares.
class TestLauncherRules : public QObject
{
    Q_OBJECT
private slots:
    void startMessageIsUtf16WithThreeNuls();
    void decodeRefusesMalformedMessages_data();
    void decodeRefusesMalformedMessages();
    void stopMessage_data();
    void stopMessage();
    void repliesReadAsTheClientReadsThem_data();
    void repliesReadAsTheClientReadsThem();
    void socketPathFollowsTheInstance();
    void splitFollowsTheClientsQuoting_data();
    void splitFollowsTheClientsQuoting();
    void clientCommandLinesAreAccepted_data();
    void clientCommandLinesAreAccepted();
    void everythingElseIsRefused_data();
    void everythingElseIsRefused();
    void configReadAsOpenVpnReadsIt_data();
    void configReadAsOpenVpnReadsIt();
    void configScan_data();
    void configScan();
    void configNamesItsFiles();
    void importedProfilesAsGeneratorsWriteThem_data();
    void importedProfilesAsGeneratorsWriteThem();
    void messageFieldsHoldNoControlCharacters_data();
    void messageFieldsHoldNoControlCharacters();
    void logTextCannotStartALine();
    void dataDirectoryFollowsTheInstalledMode_data();
    void dataDirectoryFollowsTheInstalledMode();
};

// Pins the exact bytes and not just a round trip: an encoder and a decoder that were both wrong in
// the same way would still agree with each other.
void TestLauncherRules::startMessageIsUtf16WithThreeNuls()
{
    // The ä shows that a character above 0x7f becomes one UTF-16 unit (e4 00) and not two UTF-8
    // bytes. The line feed belongs to the third field and has to survive.
    const QByteArray bytes =
        encodeStartMessage(QStringLiteral("/d"), QStringLiteral("--x ä"), QStringLiteral("pw\n"));
    // "/d" NUL "--x ä" NUL "pw" LF NUL, two bytes each, little-endian.
    const QByteArray expected("/\0d\0\0\0-\0-\0x\0 \0\xe4\0\0\0p\0w\0\n\0\0\0", 26);
    // The length 26 is given because the literal is full of NUL bytes, and a constructor without
    // it would stop at the first. It is 13 units of two bytes: 2 + 1 for the directory, 5 + 1 for
    // the command line, 3 + 1 for the stdin text.
    QCOMPARE(bytes, expected);
    const auto decoded = decodeStartMessage(bytes);
    QVERIFY(decoded);
    QCOMPARE(decoded->workingDirectory, QStringLiteral("/d"));
    QCOMPARE(decoded->commandLine, QStringLiteral("--x ä"));
    QCOMPARE(decoded->stdinText, QStringLiteral("pw\n"));
}

// Most rows bend one well-formed message in a single place, so a row that decodes points at the
// one rule that was lost.
void TestLauncherRules::decodeRefusesMalformedMessages_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The base message has 7 units, 14 bytes: "/d", "c" and "p", each with its NUL.
    const QByteArray good =
        encodeStartMessage(QStringLiteral("/d"), QStringLiteral("c"), QStringLiteral("p"));
    QTest::newRow("empty") << QByteArray();
    // 15 bytes cannot be split into two-byte units.
    QTest::newRow("odd length") << good + 'x';
    // Cutting two bytes removes one whole unit, the last NUL, so the length stays even and the
    // missing terminator is the sole defect.
    QTest::newRow("no final NUL") << good.left(good.size() - 2);
    // Both neighbours of three fields are tried. Two fields lack the stdin text, and a fourth one,
    // itself properly terminated, must not be silently ignored.
    QTest::newRow("two fields") << QByteArray("/\0d\0\0\0c\0\0\0", 10);
    QTest::newRow("four fields") << good + QByteArray("x\0\0\0", 4);
    // 00 d8 is the unit 0xD800, a high surrogate. A NUL follows it where a low surrogate would
    // have to stand, so the field is not valid UTF-16 although the length and the three NULs are
    // right.
    QTest::newRow("unpaired surrogate") << QByteArray("/\0\x00\xd8\0\0c\0\0\0p\0\0\0", 14);
    // The limit counts bytes. MaxMessageBytes characters take twice that many bytes, plus 6 for
    // the three NULs, so the message is well formed and fails on its size alone.
    QTest::newRow("too large") << encodeStartMessage(QString(MaxMessageBytes, QLatin1Char('a')), QString(),
                                                     QString());
}

void TestLauncherRules::decodeRefusesMalformedMessages()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(!decodeStartMessage(bytes));
}

// A stop travels in the same three fields as a start. The empty directory marks it, and the
// command must be "stop " followed by a plain decimal process number with nothing after it.
void TestLauncherRules::stopMessage_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("stdinText");
    QTest::addColumn<qint64>("pid"); // 0: not a stop
    QTest::newRow("stop") << QString() << QStringLiteral("stop 4711") << QString() << qint64(4711);
    // With a directory the same words are an ordinary start, so the command text alone never makes
    // a stop.
    QTest::newRow("a start") << QStringLiteral("/d") << QStringLiteral("stop 4711") << QString() << qint64(0);
    QTest::newRow("with stdin text") << QString() << QStringLiteral("stop 4711") << QStringLiteral("x")
                                     << qint64(0);
    QTest::newRow("negative") << QString() << QStringLiteral("stop -1") << QString() << qint64(0);
    // Number parsers commonly accept a leading plus sign or a trailing blank. These rows demand
    // bare digits, so that one process number has one spelling.
    QTest::newRow("signed") << QString() << QStringLiteral("stop +12") << QString() << qint64(0);
    // Process 1 is init, so 1 is refused although it is a well-formed number.
    QTest::newRow("init") << QString() << QStringLiteral("stop 1") << QString() << qint64(0);
    QTest::newRow("blank after") << QString() << QStringLiteral("stop 12 ") << QString() << qint64(0);
    QTest::newRow("no pid") << QString() << QStringLiteral("stop ") << QString() << qint64(0);
}

void TestLauncherRules::stopMessage()
{
    QFETCH(QString, directory);
    QFETCH(QString, command);
    QFETCH(QString, stdinText);
    QFETCH(qint64, pid);
    // The row goes through the encoder and decoder first, so stopMessagePid sees a message as it
    // would come off the wire. All rows have to decode: a refused stop is still a valid message.
    const auto message = decodeStartMessage(encodeStartMessage(directory, command, stdinText));
    QVERIFY(message);
    // value_or(0) folds "not a stop" into the 0 of the table. That is unambiguous because 0 is not
    // expected as a real process number in any row.
    QCOMPARE(stopMessagePid(*message).value_or(0), pid);
    // Only real stops are compared in the other direction: encodeStopMessage has to build byte for
    // byte the message written by hand in the row.
    if (pid)
        QCOMPARE(encodeStopMessage(pid), encodeStartMessage(directory, command, stdinText));
}

// A reply is UTF-16 text in lines. The first line holds the error number, and 0 means success;
// what follows is the process number after a 0, or the message after an error.
void TestLauncherRules::repliesReadAsTheClientReadsThem_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<qint64>("errorNumber");
    QTest::addColumn<qint64>("pid");
    QTest::addColumn<QString>("errorMessage");
    QTest::addColumn<int>("lineCount");
    // 0x1f2e is 7982. It must come back as the same number whatever notation the encoder writes,
    // and the error message stays empty.
    QTest::newRow("success") << encodeSuccessReply(0x1f2e, QStringLiteral("Process ID")) << qint64(0)
                             << qint64(0x1f2e) << QString() << 3;
    QTest::newRow("error") << encodeErrorReply(13, QStringLiteral("CheckConfig (a)"), QStringLiteral("m"))
                           << qint64(13) << qint64(0) << QStringLiteral("CheckConfig (a)") << 3;
    // The client takes a first line of 0 for success. An error reported with number 0 is therefore
    // sent as 1, or the failure would be read as a started process.
    QTest::newRow("a zero error number still fails")
        << encodeErrorReply(0, QStringLiteral("s"), QStringLiteral("m")) << qint64(1) << qint64(0)
        << QStringLiteral("s") << 3;
    // A line feed inside a field would add a line and push the later fields down. It becomes a
    // blank, so "a\nb" arrives as "a b" and the count stays at 3.
    QTest::newRow("line ends inside fields stay inside")
        << encodeErrorReply(1, QStringLiteral("a\nb"), QStringLiteral("c\nd")) << qint64(1) << qint64(0)
        << QStringLiteral("a b") << 3;
    // Written by hand to test the parser on a plain decimal number. \000 is spelled with three
    // octal digits because \01 would swallow the digit 1 that follows; the 8 bytes are the units
    // 0, line feed, 1, 2.
    QTest::newRow("decimal pid") << QByteArray("0\0\n\0001\0002\0", 8) << qint64(0) << qint64(12) << QString()
                                 << 2;
    // "x" is no number, which gives -1, distinct from 0, so a garbled reply is not taken for
    // success. The second line is still kept as the message.
    QTest::newRow("unreadable first line")
        << QByteArray("x\0\n\0m\0", 6) << qint64(-1) << qint64(0) << QStringLiteral("m") << 2;
}

void TestLauncherRules::repliesReadAsTheClientReadsThem()
{
    QFETCH(QByteArray, reply);
    QFETCH(qint64, errorNumber);
    QFETCH(qint64, pid);
    QFETCH(QString, errorMessage);
    QFETCH(int, lineCount);
    // The encoders must stay within the size the reading side allows for, also in the rows with
    // longer text.
    QVERIFY(reply.size() <= MaxReplyBytes);
    const Reply parsed = parseReply(reply);
    QCOMPARE(parsed.errorNumber, errorNumber);
    QCOMPARE(parsed.pid, pid);
    QCOMPARE(parsed.errorMessage, errorMessage);
    QCOMPARE(parsed.lines.size(), lineCount);
}

// Works through the environment in steps: first the run directory alone, then an explicit socket
// path on top of it. The order of the calls matters because each socketPath call sees the
// variables as they are at that moment.
void TestLauncherRules::socketPathFollowsTheInstance()
{
    // A value inherited from the shell that runs the tests would override the run directory, as
    // the last comparison shows, and the earlier ones would then fail.
    qunsetenv("VELMORA_LAUNCHER_SOCKET");
    qputenv("VELMORA_SERVICE_RUN_DIR", "/run/x");
    QCOMPARE(socketPath(QStringLiteral("Orvane")), QStringLiteral("/run/x/ovpn-launcher-Orvane.sock"));
    // A separator in the instance name never leaves the run directory.
    QCOMPARE(socketPath(QStringLiteral("../a/b")),
             QStringLiteral("/run/x/ovpn-launcher-\\x2e.\\x2fa\\x2fb.sock"));
    // An empty path is the answer when no usable one exists. It is given for an empty instance
    // name and for a name of 200 characters, since a Unix socket address on Linux holds at most
    // 107 bytes and a shortened path could name another instance's socket.
    QCOMPARE(socketPath(QString()), QString());
    QCOMPARE(socketPath(QString(200, QLatin1Char('a'))), QString());
    // An explicit socket path wins over the run directory and is returned as it stands, without
    // the instance name.
    qputenv("VELMORA_LAUNCHER_SOCKET", "/tmp/t.sock");
    QCOMPARE(socketPath(QStringLiteral("Orvane")), QStringLiteral("/tmp/t.sock"));
    qunsetenv("VELMORA_LAUNCHER_SOCKET");
    qunsetenv("VELMORA_SERVICE_RUN_DIR");
}

// The splitter has to cut a line exactly where the client's quoting meant it to. If it cut
// elsewhere, the values checked later would not be the ones the client wrote.
void TestLauncherRules::splitFollowsTheClientsQuoting_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("arguments"); // {"<refused>"} when refused
    const QStringList refused{QStringLiteral("<refused>")};
    QTest::newRow("blanks") << QStringLiteral("  a  b\tc ") << QStringList{"a", "b", "c"};
    QTest::newRow("quoted blank") << QStringLiteral("--x \"a b\"") << QStringList{"--x", "a b"};
    // Quotes do not end a word. In a"b c"d they only protect the blank, and the three pieces form
    // the single word ab cd.
    QTest::newRow("quotes join") << QStringLiteral("a\"b c\"d") << QStringList{"ab cd"};
    // Empty quotes make an empty argument. Dropping it would shift the words after it by one
    // place.
    QTest::newRow("empty quotes") << QStringLiteral("a \"\" b") << QStringList{"a", "", "b"};
    // Inside quotes a backslash is removed before a backslash or a quote and kept before anything
    // else: \\log becomes \log, \"x\" becomes "x", and \n stays two characters.
    QTest::newRow("escapes in quotes")
        << QStringLiteral("\"..\\\\log \\\"x\\\" \\n\"") << QStringList{"..\\log \"x\" \\n"};
    // Outside quotes a backslash has no meaning, so both of them remain.
    QTest::newRow("backslash outside quotes") << QStringLiteral("a\\\\b") << QStringList{"a\\\\b"};
    QTest::newRow("open quote") << QStringLiteral("--x \"a") << refused;
    // A line feed is refused and not treated as a blank. Otherwise the line would split into four
    // words, with a second option brought in by the line end.
    QTest::newRow("line end") << QStringLiteral("--x a\n--up b") << refused;
    // A NUL would cut the argument short once it is handed on as a C string, so the checked text
    // and the text used would differ. It is appended as a QChar to become part of the QString.
    QTest::newRow("NUL") << QStringLiteral("--x a") + QChar(u'\0') << refused;
    // An empty line splits into no arguments, which differs from a refusal.
    QTest::newRow("empty") << QString() << QStringList{};
}

void TestLauncherRules::splitFollowsTheClientsQuoting()
{
    QFETCH(QString, line);
    QFETCH(QStringList, arguments);
    const auto split = SplitClientCommandLine(line);
    // The marker stands in for a refusal, which lets one comparison cover both outcomes. A refused
    // line that returns an empty list would fail here.
    QCOMPARE(split.value_or(QStringList{QStringLiteral("<refused>")}), arguments);
}

// The check takes --config out of the arguments and returns its path separately. The log path is
// both returned separately and left among the others, in its original place.
void TestLauncherRules::clientCommandLinesAreAccepted_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("log");
    QTest::addColumn<QStringList>("others");
    // In this row the quotes are gone from the results, because the arguments are already split
    // words and need no quoting when a process is started with them.
    QTest::newRow("everything the client builds")
        << QStringLiteral(
               "--config lab.ovpn --remote vpn.velmora.lab --rport 443 --proto tcp-client --http-proxy "
               "proxy.lab 8080 auto --log-append \"../log/openvpn.log\" --tls-cipher "
               "\"DEFAULT:@SECLEVEL=0\" --management \"/run/user/1000/velmora/ovpn-management.sock\" unix "
               "stdin")
        << QStringLiteral("lab.ovpn") << QStringLiteral("../log/openvpn.log")
        << QStringList{"--remote",     "vpn.velmora.lab",
                       "--rport",      "443",
                       "--proto",      "tcp-client",
                       "--http-proxy", "proxy.lab",
                       "8080",         "auto",
                       "--log-append", "../log/openvpn.log",
                       "--tls-cipher", "DEFAULT:@SECLEVEL=0",
                       "--management", "/run/user/1000/velmora/ovpn-management.sock",
                       "unix",         "stdin"};
    // The management path contains a blank, which the quotes protect, and --port appears here
    // where the first row has --rport.
    QTest::newRow("no proxy, no log, udp, address")
        << QStringLiteral(
               "--config sub/a.conf --remote 198.18.0.1 --port 1194 --proto udp --tls-cipher "
               "\"TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384\" --management \"/home/u b/.run/m.sock\" unix stdin")
        << QStringLiteral("sub/a.conf") << QString()
        << QStringList{"--remote",     "198.18.0.1",
                       "--port",       "1194",
                       "--proto",      "udp",
                       "--tls-cipher", "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384",
                       "--management", "/home/u b/.run/m.sock",
                       "unix",         "stdin"};
    // --config is the sole option that has to be there in these rows; with nothing else the list
    // of other arguments is empty and not an error.
    QTest::newRow("config only") << QStringLiteral("--config a") << QStringLiteral("a") << QString()
                                 << QStringList{};
    QTest::newRow("up and down reports") << QStringLiteral("--config a --management-up-down")
                                         << QStringLiteral("a") << QString()
                                         << QStringList{"--management-up-down"};
    // One slash and 106 letters make 107 bytes, the longest path that fits a Linux socket address
    // of 108 bytes with its closing NUL. The refusal table holds the neighbour of 108.
    const QString longest = QLatin1Char('/') + QString(106, QLatin1Char('s'));
    QTest::newRow("management path of 107 bytes")
        << QStringLiteral("--config a --management %1 unix stdin").arg(longest) << QStringLiteral("a")
        << QString() << QStringList{"--management", longest, "unix", "stdin"};
}

void TestLauncherRules::clientCommandLinesAreAccepted()
{
    QFETCH(QString, line);
    QFETCH(QString, config);
    QFETCH(QString, log);
    QFETCH(QStringList, others);
    const CommandLineCheck check = CheckClientCommandLine(line);
    // Passes the refusal as the failure text, so a wrongly refused line says why. The dereferences
    // below depend on this check, since a failed QVERIFY2 leaves the function.
    QVERIFY2(check.result, qPrintable(check.refusal));
    QCOMPARE(check.result->configPath, config);
    QCOMPARE(check.result->logAppendPath, log);
    QCOMPARE(check.result->otherArguments, others);
}

// Each tail follows an acceptable "--config a.ovpn ", so the refusal comes from the tail. The
// second column then shows which rule spoke, which keeps a row from passing for an unrelated
// reason.
void TestLauncherRules::everythingElseIsRefused_data()
{
    QTest::addColumn<QString>("tail"); // after "--config a.ovpn "
    QTest::addColumn<QString>("refusal");
    const QString na = QStringLiteral("is not allowed");
    // openvpn's own means to run programs, load code, read other files or leave the launcher.
    for (const char *option : {"--up /bin/sh",       "--down x",
                               "--route-up x",       "--ipchange x",
                               "--tls-verify x",     "--auth-user-pass-verify x via-file",
                               "--plugin /tmp/p.so", "--script-security 2",
                               "--iproute /tmp/ip",  "--cd /",
                               "--chroot /",         "--daemon",
                               "--log /tmp/x",       "--writepid /tmp/p",
                               "--user root",        "--ip-win32 adaptive",
                               "--dev tun0",         "--route 0.0.0.0 0.0.0.0",
                               "--status /tmp/s",    "--setenv A B"})
        QTest::newRow(option) << QString::fromLatin1(option) << na;
    // The prefix has already given one --config, so a second would leave open which file was
    // checked and which one is used.
    QTest::newRow("a second config") << QStringLiteral("--config b.ovpn") << QStringLiteral("twice");
    // A word that begins with two dashes does not count as a value, because openvpn would read it
    // as the next option. --remote is therefore left with no value.
    QTest::newRow("an option as a value")
        << QStringLiteral("--remote --up") << QStringLiteral("needs 1 value");
    // Quotes vanish at the split, so openvpn receives the same --up as without them. The value
    // rule has to look at the finished word.
    QTest::newRow("quoted option as a value")
        << QStringLiteral("--tls-cipher \"--up\"") << QStringLiteral("needs 1 value");
    QTest::newRow("missing value") << QStringLiteral("--port") << QStringLiteral("needs 1 value");
    // --port takes one value, so "up" is left over where an option must begin. openvpn's usual
    // tolerance for extra words is not relied on.
    QTest::newRow("a bare word") << QStringLiteral("--port 1 up") << QStringLiteral("is not an option");
    QTest::newRow("single dash") << QStringLiteral("-up x") << QStringLiteral("is not an option");
    // The two ends of the range: 65536 is one more than a 16-bit port can hold, and 0 is one less
    // than the lowest port accepted.
    QTest::newRow("port out of range") << QStringLiteral("--port 65536") << QStringLiteral("--port");
    QTest::newRow("rport out of range") << QStringLiteral("--rport 0") << QStringLiteral("--rport");
    QTest::newRow("proto udp6") << QStringLiteral("--proto udp6") << QStringLiteral("--proto");
    // One dash gets past the rule for option words, so the host check itself has to refuse it.
    QTest::newRow("remote with a dash") << QStringLiteral("--remote -x") << QStringLiteral("--remote");
    QTest::newRow("remote with a blank") << QStringLiteral("--remote \"a b\"") << QStringLiteral("--remote");
    // The management interface is a Unix socket: a loopback TCP port can be taken first by
    // another local user.
    const QString m = QStringLiteral("--management");
    QTest::newRow("management on loopback TCP") << QStringLiteral("--management 127.0.0.1 3334 stdin") << m;
    QTest::newRow("management on all addresses") << QStringLiteral("--management 0.0.0.0 3334 stdin") << m;
    // The word after "unix" names where the password comes from. Only stdin is accepted there,
    // since a path would have openvpn read a file of the caller's choice.
    QTest::newRow("management password file")
        << QStringLiteral("--management /run/m.sock unix /etc/shadow") << m;
    QTest::newRow("management relative path") << QStringLiteral("--management run/m.sock unix stdin") << m;
    // The path is absolute, but its .. step leads from one user's directory to another's. A check
    // on the beginning of the path alone would let it through.
    QTest::newRow("management path with ..")
        << QStringLiteral("--management /run/user/1/../2/m.sock unix stdin") << m;
    // The tab is inside quotes, where it is no separator, so it reaches the path check as part of
    // the path.
    QTest::newRow("management path with a tab")
        << QStringLiteral("--management \"/run/a\tb\" unix stdin") << m;
    // A slash and 107 letters, 108 bytes: one more than the longest accepted path, leaving no room
    // for the closing NUL.
    QTest::newRow("management path of 108 bytes")
        << QStringLiteral("--management /%1 unix stdin").arg(QString(107, QLatin1Char('a'))) << m;
    QTest::newRow("proxy without auto")
        << QStringLiteral("--http-proxy p 8080 basic") << QStringLiteral("--http-proxy");
    QTest::newRow("cipher with a blank")
        << QStringLiteral("--tls-cipher \"A B\"") << QStringLiteral("--tls-cipher");
    // After the split the path is ..\log\openvpn.log. On Linux the backslashes are ordinary
    // characters of a file name, so this is not the ../log/openvpn.log the accepted row has.
    QTest::newRow("Windows log path")
        << QStringLiteral("--log-append \"..\\\\log\\\\openvpn.log\"") << QStringLiteral("--log-append");
    // Shows that a failure of the splitter also comes back as a refusal text.
    QTest::newRow("open quote") << QStringLiteral("--tls-cipher \"x") << QStringLiteral("open quote");
}

void TestLauncherRules::everythingElseIsRefused()
{
    QFETCH(QString, tail);
    QFETCH(QString, refusal);
    const CommandLineCheck check = CheckClientCommandLine(QStringLiteral("--config a.ovpn ") + tail);
    QVERIFY(!check.result);
    QVERIFY2(check.refusal.contains(refusal), qPrintable(check.refusal));
}

// The reader has to find the same directives as openvpn does. Any difference lets a line hide from
// the allow-list while openvpn still obeys it, which is why odd spellings get as much attention as
// ordinary ones.
void TestLauncherRules::configReadAsOpenVpnReadsIt_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("directives"); // "line:word|word…", {"<error>"} when unreadable
    QTest::addColumn<bool>("plainNames");
    const QStringList error{QStringLiteral("<error>")};
    QTest::newRow("blanks and line ends") << QByteArray(" client \r\n\tdev\ttap\x0b\n\nverb  3")
                                          << QStringList{"1:client", "2:dev|tap", "4:verb|3"} << true;
    // # and ; begin a comment only where a word would begin: " #c" is dropped while a#b is one
    // word. In \#x the word has not begun yet, so the backslash does not help and the rest is a
    // comment all the same.
    QTest::newRow("comments where a word begins")
        << QByteArray("# a\n ; b\nremote h #c\nremote a#b ;c\nremote \\#x\n")
        << QStringList{"3:remote|h", "4:remote|a#b", "5:remote"} << true;
    QTest::newRow("double quotes and escapes") << QByteArray("verify-x509-name \"C=DE, \\\"x\\\\\" name\n")
                                               << QStringList{"1:verify-x509-name|C=DE, \"x\\|name"} << true;
    QTest::newRow("single quotes keep backslashes")
        << QByteArray("a 'b\\c d'\n") << QStringList{"1:a|b\\c d"} << true;
    QTest::newRow("escaped blank outside quotes")
        << QByteArray("ca my\\ ca.pem\n") << QStringList{"1:ca|my ca.pem"} << true;
    // The word is read as plugin, exactly as openvpn reads it, while plainName turns false to
    // record that it was spelled with quotes or a backslash. The allow-list check refuses on that
    // flag.
    QTest::newRow("quoted directive")
        << QByteArray("\"plugin\" /x.so\n") << QStringList{"1:plugin|/x.so"} << false;
    QTest::newRow("single-quoted directive")
        << QByteArray("'script-security' 2\n") << QStringList{"1:script-security|2"} << false;
    QTest::newRow("escaped directive") << QByteArray("\\\"plugin\n") << QStringList{"1:\"plugin"} << false;
    // Two leading dashes are removed when something follows them: --client becomes client and ---x
    // becomes -x, but -- alone remains.
    QTest::newRow("dashes") << QByteArray("--client\n--\n---x\n") << QStringList{"1:client", "2:--", "3:-x"}
                            << true;
    // The literals are split after \xBF because the c of client and the d of dev are hexadecimal
    // digits and would be drawn into the escape. On the second line the three bytes stay part of
    // the directive's name.
    QTest::newRow("byte-order mark on the first line only")
        << QByteArray("\xEF\xBB\xBF"
                      "client\n\xEF\xBB\xBF"
                      "dev tap\n")
        << QStringList{"1:client", QString::fromLatin1("2:\xEF\xBB\xBF"
                                                       "dev|tap")}
        << true;
    QTest::newRow("inline block ends on a line that begins with its end tag")
        << QByteArray("<ca>\nA\n  </ca>x\nplugin y\n") << QStringList{"1:ca|A\n", "4:plugin|y"} << true;
    // As openvpn reads it: "</ca>" alone opens a block named "/ca" that never ends.
    QTest::newRow("a stray end tag") << QByteArray("<ca>\nA\n</ca>x\n</ca>\n") << error << true;
    // The body is kept byte for byte, carriage return included. The dashes before the tag are
    // removed as they are before a plain directive.
    QTest::newRow("inline block with dashes")
        << QByteArray("--<key>\nK\r\n</key>\n") << QStringList{"1:key|K\r\n"} << true;
    // A tag opens a block only if it is the single word of its line. Here the angle brackets stay
    // in the name and no end tag is looked for.
    QTest::newRow("a tag with words is no block")
        << QByteArray("<ca> x\n") << QStringList{"1:<ca>|x"} << true;
    // The name counts as one of the 16 words, so 15 values remain and 16 and 17 are dropped
    // without an error.
    QTest::newRow("at most 16 words") << QByteArray("a 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n")
                                      << QStringList{"1:a|1|2|3|4|5|6|7|8|9|10|11|12|13|14|15"} << true;
    // Outside quotes a backslash may stand before a blank, a quote or another backslash. Before a
    // letter it is an error, as with a Windows path written plainly.
    QTest::newRow("backslash before a letter") << QByteArray("ca c:\\ca.pem\n") << error << true;
    QTest::newRow("open double quote") << QByteArray("remote \"h\n") << error << true;
    QTest::newRow("open single quote") << QByteArray("remote 'h\n") << error << true;
    QTest::newRow("backslash at the end") << QByteArray("remote h\\") << error << true;
    QTest::newRow("block without end") << QByteArray("<ca>\nA\n</cb>\n") << error << true;
    // Code that handles the line as a C string would stop after client and never see the rest. The
    // explicit length of 16 keeps the NUL and the bytes after it in the test data.
    QTest::newRow("NUL byte") << QByteArray("client\0plugin x\n", 16) << error << true;
    QTest::newRow("NUL byte in a block") << QByteArray("<ca>\nA\0\n</ca>\n", 14) << error << true;
    // openvpn reads 256 bytes at a time: a longer line is an error or two lines.
    QTest::newRow("line of 254 bytes") << "verb " + QByteArray(249, '3') + "\n"
                                       << QStringList{"1:verb|" + QString(249, QLatin1Char('3'))} << true;
    // One digit more and the line feed no longer fits, so openvpn would see it as a piece of its
    // own.
    QTest::newRow("line of 255 bytes") << "verb " + QByteArray(250, '3') + "\n" << error << true;
    // 250 letters and the five bytes of the end tag reach 255 without the line feed, so the limit
    // holds inside a block as well. The error keeps plugin from being taken for either content or
    // a directive on a guess.
    QTest::newRow("long line in a block") << "<ca>\n" + QByteArray(250, 'A') + "</ca>\nplugin x\n</ca>\n"
                                          << error << true;
}

void TestLauncherRules::configReadAsOpenVpnReadsIt()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, directives);
    QFETCH(bool, plainNames);
    QString error;
    const auto read = ReadOpenVpnConfig(content, &error);
    // Both outcomes are turned into a list of strings, so one comparison at the end covers success
    // and failure.
    QStringList seen;
    bool plain = true;
    if (!read) {
        // The reader has to name the line in its error, because CheckOpenVpnConfig's refusals in
        // the next table quote the line too.
        QVERIFY2(error.startsWith(QLatin1String("line ")), qPrintable(error));
        seen << QStringLiteral("<error>");
    } else {
        for (const OpenVpnDirective &directive : *read) {
            QStringList words;
            // Latin-1 maps each byte to one character, so bytes outside ASCII can be compared
            // without being decoded or lost.
            for (const QByteArray &word : directive.words)
                words << QString::fromLatin1(word);
            seen << QStringLiteral("%1:%2").arg(directive.line).arg(words.join(QLatin1Char('|')));
            // Collects one flag for the whole file: a single directive that is not plain makes it
            // false. After a read error it stays true, which is why the error rows expect true.
            plain = plain && directive.plainName;
        }
    }
    QCOMPARE(seen, directives);
    QCOMPARE(plain, plainNames);
}

// Goes through reading and allow-list together. Accepted rows have an empty refusal; the others
// name the directive, often with its line, to prove the check saw the same directive as openvpn.
void TestLauncherRules::configScan_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("refusal"); // empty: accepted; else a part of the refusal
    const QByteArray pem = "<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n";
    // Configurations in use: the lab's as the portal hands it out, the tests' holding one, and a
    // common client with its keys in files and inline.
    QTest::newRow("lab client")
        << "# Velmora lab: the client configuration as the portal hands it out.\n"
           "# The client adds --remote, --port, --proto, --tls-cipher and --management itself.\n"
           "client\ndev tap\ndev-type tap\nnobind\nremote-cert-tls server\nverify-x509-name "
           "vpn.velmora.lab name\nmanagement-hold\nmanagement-query-passwords\nauth-user-pass\n"
           "auth-retry none\nverb 3\n" +
               pem
        << QString();
    QTest::newRow("holding config") << QByteArray("client\ndev tap\ndev-type tap\nnobind\nremote 127.0.0.1 "
                                                  "1\nmanagement-hold\nmanagement-query-passwords\nauth-user-"
                                                  "pass\nverb 3\npeer-fingerprint 00:11:22\n")
                                    << QString();
    // Puts many tolerated spellings in one file: byte-order mark, carriage returns, a quoted file
    // name, a directive with dashes and credentials given inline. script-security 1 passes here
    // while level 2 is refused below.
    QTest::newRow("common client, Windows line ends")
        << QByteArray("\xEF\xBB\xBF"
                      "client\r\ndev tun\r\nproto udp\r\nremote vpn.example.lab 1194 udp\r\n"
                      "resolv-retry infinite\r\nnobind\r\npersist-key\r\npersist-tun\r\nca ca.crt\r\n"
                      "cert \"my client.crt\"\r\nkey client.key\r\ntls-auth ta.key 1\r\n"
                      "data-ciphers AES-256-GCM:AES-128-GCM\r\ncipher AES-256-CBC\r\nauth SHA256\r\n"
                      "tls-version-min 1.2 or-highest\r\ncomp-lzo no\r\nmute 20\r\nauth-nocache\r\n"
                      "connect-retry 2 30\r\nscript-security 1\r\nping 10\r\nkeepalive 10 60\r\n"
                      "route-nopull\r\npull-filter ignore redirect-gateway\r\n--verb 4\r\n<tls-crypt>\r\n"
                      "K\r\n</tls-crypt>\r\n<auth-user-pass>\r\nu\r\np\r\n</auth-user-pass>\r\n")
        << QString();
    // Found in review: each of these passed the old check and openvpn then loaded a library.
    QTest::newRow("quoted plugin") << QByteArray("client\n\"plugin\" /tmp/x.so\n")
                                   << QStringLiteral(
                                          "line 2: directive plugin must be written without quotes");
    // The refusal must say plugin and not a name with three extra bytes in front, which shows that
    // the mark was removed before the name was looked up.
    QTest::newRow("byte-order mark before plugin")
        << QByteArray("\xEF\xBB\xBF"
                      "plugin /tmp/x.so\n")
        << QStringLiteral("line 1: directive plugin is not allowed");
    QTest::newRow("plugin after a block ended by a line that begins with its end tag")
        << QByteArray("client\n<ca>\nA\n</ca> trailing\nplugin /tmp/x.so\nverb 3\n")
        << QStringLiteral("line 5: directive plugin is not allowed");
    QTest::newRow("providers") << QByteArray("providers /tmp/x.so\n")
                               << QStringLiteral("line 1: directive providers is not allowed");
    QTest::newRow("quoted daemon") << QByteArray("client\n\"daemon\"\n")
                                   << QStringLiteral("line 2: directive daemon must be written");
    QTest::newRow("engine") << QByteArray("engine dynamic\n") << QStringLiteral("directive engine is not");
    QTest::newRow("pkcs11-providers") << QByteArray("pkcs11-providers /tmp/p11.so\n")
                                      << QStringLiteral("directive pkcs11-providers is not");
    QTest::newRow("single-quoted script-security with up")
        << QByteArray("'script-security' 2\nup /tmp/x.sh\n")
        << QStringLiteral("line 1: directive script-security must be written");
    QTest::newRow("script-security 2")
        << QByteArray("script-security 2\n")
        << QStringLiteral("line 1: directive script-security is not allowed with");
    // A missing level is refused too, and no default is assumed for it.
    QTest::newRow("script-security without level")
        << QByteArray("script-security\n") << QStringLiteral("script-security");
    QTest::newRow("escaped plugin") << QByteArray("\\plugin x\n") << QStringLiteral("line 1: a backslash");
    QTest::newRow("plugin after a comment-looking word")
        << QByteArray("verify-x509-name a#b\nplugin x\n") << QStringLiteral("line 2: directive plugin");
    // A carriage return alone is a blank and ends no line. client therefore gets plugin and the
    // path as values, and it is refused because it takes none.
    QTest::newRow("carriage return alone") << QByteArray("client\rplugin /tmp/x.so\n")
                                           << QStringLiteral("line 1: directive client is not allowed with");
    QTest::newRow("plugin as an inline block")
        << QByteArray("<plugin>\nx\n</plugin>\n") << QStringLiteral("directive plugin is not allowed");
    // Bytes outside ASCII are written as \xc3\xbc in the refusal, so the text stays printable
    // whatever encoding the file has.
    QTest::newRow("non-ASCII directive")
        << QByteArray("pl\xC3\xBCgin x\n") << QStringLiteral("directive pl\\xc3\\xbcgin is not allowed");
    // "dev tap" is accepted, leaving the number to the system. tap0 names one particular device.
    QTest::newRow("another user's tap device") << QByteArray("dev tap0\n") << QStringLiteral("directive dev");
    // The bare directive and the inline block are both accepted above. The form with a path is
    // refused, as it has openvpn read credentials from a file.
    QTest::newRow("credentials file")
        << QByteArray("auth-user-pass /home/u/pw.txt\n") << QStringLiteral("directive auth-user-pass");
    // ca takes one file; a second word does not pass merely because the first is acceptable.
    QTest::newRow("key with a second file") << QByteArray("ca a b\n") << QStringLiteral("directive ca");
    // What only shapes the tunnel, its routes, its buffers or its connection list, and options
    // of other platforms: a server the caller chooses could push the same.
    for (const char *line :
         {"route 0.0.0.0 0.0.0.0", "route 10.1.0.0 255.255.0.0 vpn_gateway default",
          "route remote_host 255.255.255.255 net_gateway", "route-ipv6 fd00:1::/48 fd00::1 10",
          "route-gateway dhcp", "route-metric 5", "route-delay 2 30", "redirect-gateway def1 bypass-dhcp",
          "redirect-gateway ipv6 !ipv4", "redirect-private local", "ifconfig 10.8.0.2 10.8.0.1",
          "ifconfig-ipv6 fd00::2/64 fd00::1", "dhcp-option DNS 10.0.0.53", "dhcp-option DISABLE-NBT",
          "block-ipv6", "block-outside-dns", "register-dns", "ip-win32 dynamic 0 3600", "route-method exe",
          "tap-sleep 2", "windows-driver wintun", "persist-remote-ip", "persist-local-ip", "lport 0",
          "local 192.168.1.10", "bind ipv6only", "sndbuf 0", "rcvbuf 393216", "txqueuelen 1000",
          "link-mtu 1500", "mtu-disc yes", "socket-flags TCP_NODELAY", "replay-window 128 30",
          "http-proxy proxy.example 8080", "http-proxy proxy.example 8080 auto ntlm",
          "socks-proxy 127.0.0.1 1080", "setenv opt block-outside-dns", "setenv FORWARD_COMPATIBLE 1",
          "setenv PUSH_PEER_INFO", "setenv UV_IPV6 yes", "setenv opt route 10.0.0.0 255.0.0.0",
          "ignore-unknown-option block-outside-dns register-dns", "ignore-unknown-option plugin"})
        QTest::newRow(line) << QByteArray(line) + "\n" << QString();
    // The body of a connection block is a list of directives, so it is read by the same rules,
    // with dashes and indentation, and each line goes through the allow-list.
    QTest::newRow("connection blocks")
        << QByteArray("client\n<connection>\nremote a 1194 udp\n</connection>\n<connection>\n--remote b "
                      "443 tcp-client\n  http-proxy p 8080\nconnect-timeout 10\n</connection>\n")
        << QString();
    // The new ways in are checked like the old ones.
    QTest::newRow("setenv opt with a plugin")
        << QByteArray("client\nsetenv opt plugin /tmp/x.so\n") << QStringLiteral("line 2: directive plugin is not");
    // The inner directive has to be written plainly as well; the quotes around up are objected to
    // before anything is said about up itself.
    QTest::newRow("setenv opt with a quoted directive")
        << QByteArray("setenv opt \"up\" /tmp/x.sh\n")
        << QStringLiteral("line 1: directive up must be written without quotes");
    QTest::newRow("setenv opt with an escaped directive")
        << QByteArray("setenv opt u\\p /tmp/x.sh\n") << QStringLiteral("line 1: a backslash");
    // The prefix is unwrapped once. A second setenv opt is then an ordinary setenv with values
    // that are not allowed, so nesting cannot carry a directive past the check.
    QTest::newRow("setenv opt twice") << QByteArray("setenv opt setenv opt up /tmp/x.sh\n")
                                      << QStringLiteral("line 1: directive setenv is not allowed with");
    QTest::newRow("--setenv opt with a script") << QByteArray("--setenv opt down /tmp/x.sh\n")
                                                << QStringLiteral("line 1: directive down is not allowed");
    QTest::newRow("setenv of the dynamic loader") << QByteArray("setenv LD_PRELOAD /tmp/x.so\n")
                                                  << QStringLiteral("line 1: directive setenv is not allowed with");
    QTest::newRow("setenv of the program path")
        << QByteArray("setenv PATH /tmp\n") << QStringLiteral("line 1: directive setenv is not allowed with");
    QTest::newRow("plugin in a connection block")
        << QByteArray("client\n<connection>\nremote a\nplugin /tmp/x.so\n</connection>\n")
        << QStringLiteral("line 4: directive plugin is not allowed");
    // The first end tag ends the outer block; the second opens a block of its own.
    QTest::newRow("a block inside a connection block")
        << QByteArray("<connection>\nremote a\n<connection>\nremote b\n</connection>\n</connection>\n")
        << QStringLiteral("line 6: the block </connection> has no end");
    // The outer block is complete, so the trouble shows only when its body is read as directives.
    // The refusal still gives the line within the whole file.
    QTest::newRow("a block without its end inside a connection block")
        << QByteArray("<connection>\nremote a\n<ca>\nx\n</connection>\n")
        << QStringLiteral("line 3: the block <ca> has no end");
    // The inline block of this name is accepted, but its value has to be the block's body and
    // never a path.
    QTest::newRow("connection not inline") << QByteArray("connection /tmp/c.conf\n")
                                           << QStringLiteral("directive connection is not allowed with");
    QTest::newRow("proxy credentials from a file") << QByteArray("socks-proxy s 1080 /tmp/auth\n")
                                                   << QStringLiteral("directive socks-proxy");
    // Programs, code, other configurations, files written, identity, the launcher's watch.
    for (const char *line : {"up /bin/sh",
                             "down /bin/sh",
                             "route-up x",
                             "route-pre-down x",
                             "ipchange x",
                             "tls-verify x",
                             "auth-user-pass-verify x via-file",
                             "learn-address x",
                             "client-connect x",
                             "iproute /tmp/ip",
                             "plugin /tmp/x.so",
                             "--plugin /tmp/x.so",
                             "\tplugin\t/tmp/x.so",
                             "config /tmp/o.conf",
                             "cd /",
                             "chroot /",
                             "daemon",
                             "management 127.0.0.1 3334",
                             "management-client-user x",
                             "log /tmp/l",
                             "log-append /tmp/l",
                             "status /tmp/s",
                             "writepid /tmp/p",
                             "tmp-dir /tmp",
                             "user nobody",
                             "group nogroup",
                             "setenv-safe A B",
                             "askpass /tmp/p",
                             "dev-node /dev/x",
                             "http-proxy p 8080 /tmp/auth",
                             "replay-persist /tmp/r",
                             "tls-export-cert /tmp",
                             "mark 1"})
        QTest::newRow(line) << QByteArray(line) + "\n" << QStringLiteral("is not allowed");
}

void TestLauncherRules::configScan()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, refusal);
    const ConfigCheck check = CheckOpenVpnConfig(content);
    // An empty expectation needs its own branch: contains() is true for an empty string, so
    // without it the accepted rows would pass on any refusal.
    if (refusal.isEmpty())
        QVERIFY2(check.refusal.isEmpty(), qPrintable(check.refusal));
    else
        QVERIFY2(check.refusal.contains(refusal), qPrintable(check.refusal));
}

void TestLauncherRules::configNamesItsFiles()
{
    const ConfigCheck check = CheckOpenVpnConfig(
        "ca ca.crt\n<cert>\nC\n</cert>\nkey \"/a b/k.key\"\ntls-auth ta.key 1\ncrl-verify crl.pem\n");
    QVERIFY2(check.refusal.isEmpty(), qPrintable(check.refusal));
    QStringList files;
    // Quotes are gone from the path, and the direction 1 after ta.key is not part of it. Directive
    // and path are filled in by one arg() call, so a percent sign in the first could not be taken
    // for the place of the second.
    for (const ConfigFileReference &file : check.files)
        files << QStringLiteral("%1 %2 %3")
                     .arg(file.line)
                     .arg(QString::fromLatin1(file.directive), QString::fromLatin1(file.path));
    QCOMPARE(files,
             (QStringList{"1 ca ca.crt", "5 key /a b/k.key", "6 tls-auth ta.key", "7 crl-verify crl.pem"}));
}

// One row per profile in the corpus, each with the refusal it has to give. A new entry in
// CorpusProfiles is tested without a change here.
void TestLauncherRules::importedProfilesAsGeneratorsWriteThem_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("refusal");
    for (const CorpusProfile &profile : CorpusProfiles)
        QTest::newRow(profile.file) << ReadCorpusProfile(profile.file) << QString::fromLatin1(profile.refusal);
}

void TestLauncherRules::importedProfilesAsGeneratorsWriteThem()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, refusal);
    // An empty file would say nothing about the profile it stands for, so such a row has to fail
    // before the check is asked.
    QVERIFY(!content.isEmpty());
    const ConfigCheck check = CheckOpenVpnConfig(content);
    // Compares the whole text and not a fragment, so line number and wording are both fixed for
    // each profile, and an accepted one has to leave the refusal empty.
    QCOMPARE(check.refusal, refusal);
}

// Each refused row spoils one field of the message that the first row shows to be acceptable, and
// the refusal has to name that field.
void TestLauncherRules::messageFieldsHoldNoControlCharacters_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QString>("stdinText");
    QTest::addColumn<QString>("refusal"); // empty: accepted
    const QString d = QStringLiteral("/home/u/.local/share/Brakstad/Velmora/ovpn/config");
    // The tab is deliberate: it is a control character but also a separator in the command line,
    // so this field has to allow it.
    const QString c = QStringLiteral("--config a.ovpn\t--verb 3");
    // One line feed at the very end of the stdin text is allowed, as it ends the line openvpn
    // reads. Quotes and blanks in a password are no concern of this check.
    QTest::newRow("client's message") << d << c << QStringLiteral("Ab3d\"Ef 6h\n") << QString();
    QTest::newRow("no stdin text") << d << c << QString() << QString();
    QTest::newRow("non-ASCII password") << d << c << QStringLiteral("päss\n") << QString();
    QTest::newRow("line feed in the directory") << d + QStringLiteral("\nvelmora-ovpn-launcher: forged") << c
                                                << QString() << QStringLiteral("working directory");
    QTest::newRow("carriage return in the directory")
        << d + QStringLiteral("\r") << c << QString() << QStringLiteral("working directory");
    // 0x85 is the next-line control and 0x2028 the line separator. Some viewers break a line at
    // either, so looking for values below 0x20 would not be enough.
    QTest::newRow("C1 control in the directory")
        << d + QChar(0x85) << c << QString() << QStringLiteral("working directory");
    QTest::newRow("line separator in the directory")
        << d + QChar(0x2028) << c << QString() << QStringLiteral("working directory");
    QTest::newRow("line feed in the command line")
        << d << c + QStringLiteral("\n--up x") << QString() << QStringLiteral("command line");
    QTest::newRow("escape in the command line")
        << d << c + QStringLiteral("\x1b[2J") << QString() << QStringLiteral("command line");
    // The permitted line feed is the last character only. An earlier one would give openvpn a
    // second line of input, and "pw\n\n" fails for the same reason.
    QTest::newRow("second line in the stdin text")
        << d << c << QStringLiteral("pw\nmore\n") << QStringLiteral("stdin text");
    QTest::newRow("carriage return line end")
        << d << c << QStringLiteral("pw\r\n") << QStringLiteral("stdin text");
    QTest::newRow("two line ends") << d << c << QStringLiteral("pw\n\n") << QStringLiteral("stdin text");
    QTest::newRow("terminal control in the stdin text")
        << d << c << QStringLiteral("p\x03w\n") << QStringLiteral("stdin text");
}

void TestLauncherRules::messageFieldsHoldNoControlCharacters()
{
    QFETCH(QString, directory);
    QFETCH(QString, commandLine);
    QFETCH(QString, stdinText);
    QFETCH(QString, refusal);
    // An empty optional means that all three fields are acceptable; otherwise it holds the text of
    // the refusal.
    const auto refused = StartFieldRefusal(StartMessage{directory, commandLine, stdinText});
    if (refusal.isEmpty())
        QVERIFY2(!refused, qPrintable(refused.value_or(QString())));
    else
        QVERIFY2(refused && refused->contains(refusal),
                 qPrintable(refused.value_or(QStringLiteral("accepted"))));
}

// A log entry is one line, and text that came from a caller must not begin another. Escaping keeps
// the content readable, where dropping the characters would hide that they were there.
void TestLauncherRules::logTextCannotStartALine()
{
    const QString text = QStringLiteral("dir /a\nvelmora-ovpn-launcher: forged\r\t") + QChar(0x9b) +
                         QChar(0x2028) + QStringLiteral("ä\\x");
    const QString escaped = EscapeControlCharacters(text);
    QCOMPARE(escaped, QStringLiteral("dir /a\\x0avelmora-ovpn-launcher: forged\\x0d\\x09\\x9b\\u2028ä\\x"));
    // Uses the launcher's own test for control characters, so an escaper that covers fewer
    // characters than that test knows of fails here.
    for (const QChar c : escaped)
        QVERIFY(!IsControlCharacter(c));
}

// The mode decides between the data directory of one user and the common one. A missing key or
// value means one user, while a value that is present but empty means all users, so the two must
// not be treated alike.
void TestLauncherRules::dataDirectoryFollowsTheInstalledMode_data()
{
    QTest::addColumn<QByteArray>("hive");
    QTest::addColumn<QString>("dataHome");
    QTest::addColumn<QString>("expected");
    const QByteArray key = "[\\SOFTWARE\\Brakstad\\Velmora]\n";
    QTest::newRow("one user") << key + "installed_mode=user\n"
                              << QString() << QStringLiteral("/home/u/.local/share/Brakstad/Velmora");
    QTest::newRow("all users") << key + "installed_mode=all\n"
                               << QString() << QStringLiteral("/common/Brakstad/Velmora");
    QTest::newRow("empty value is all users") << key + "installed_mode=\n"
                                              << QString() << QStringLiteral("/common/Brakstad/Velmora");
    QTest::newRow("no value") << key << QString() << QStringLiteral("/home/u/.local/share/Brakstad/Velmora");
    QTest::newRow("no key") << QByteArray() << QString()
                            << QStringLiteral("/home/u/.local/share/Brakstad/Velmora");
    // An absolute data home replaces the .local/share part of the user's home directory. A
    // relative one is ignored, because its meaning would depend on the directory the process
    // happens to run in.
    QTest::newRow("service's data home")
        << key + "installed_mode=user\n"
        << QStringLiteral("/lab/data") << QStringLiteral("/lab/data/Brakstad/Velmora");
    QTest::newRow("relative data home ignored")
        << key + "installed_mode=user\n"
        << QStringLiteral("lab") << QStringLiteral("/home/u/.local/share/Brakstad/Velmora");
}

void TestLauncherRules::dataDirectoryFollowsTheInstalledMode()
{
    QFETCH(QByteArray, hive);
    QFETCH(QString, dataHome);
    QFETCH(QString, expected);
    // Each row gets a fresh directory, removed with everything in it when the function returns, so
    // no row can read the hive of another.
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("hklm.ini")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(hive);
    // Closing flushes the buffered bytes. If the file were still open, CallerDataDirectory could
    // find it empty and take the path for a missing key.
    file.close();
    qputenv("VELMORA_HKLM", QFile::encodeName(file.fileName()));
    qputenv("VELMORA_COMMON_APPDATA", "/common");
    // The rows without a data home set the variable to an empty string, which has to count as no
    // data home.
    qputenv("VELMORA_LAUNCHER_DATA_HOME", dataHome.toUtf8());
    const QString data = CallerDataDirectory(QStringLiteral("/home/u"));
    // Cleared before the comparisons, because a failed QCOMPARE leaves the function at once and
    // would otherwise leave the variable set.
    qunsetenv("VELMORA_LAUNCHER_DATA_HOME");
    QCOMPARE(data, expected);
    // The configuration directory is derived from the data directory alone, so it follows the mode
    // without reading the hive again.
    QCOMPARE(CallerConfigDirectory(data), expected + QStringLiteral("/ovpn/config"));
}

// Sets up a QCoreApplication, so the tests run without a display. The moc output is included below
// because a class with Q_OBJECT in a .cpp file has to be visible to it, and that makes its place
// after the class necessary.
QTEST_GUILESS_MAIN(TestLauncherRules)
#include "tst_launcher_rules.moc"
