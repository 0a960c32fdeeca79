// Route lines: the integer and address syntax, the six-element check with every log line it
// writes, the prefix length Linux needs, and running the route program (capture, exit codes,
// time limit) through StartRouteCMD with stand-in programs that record their arguments.
#include "service/route_command.h"
#include "service/route_validation.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <optional>
#include <signal.h>

// Qt's meta-type system has to know the type before addColumn() and QFETCH can carry it in a test
// table. The macro must stand at namespace scope, ahead of the code that uses it.
Q_DECLARE_METATYPE(std::optional<int>)

class TestRouteCommand : public QObject
{
    Q_OBJECT
private slots:
    void readsIntegersLikeTheClient_data();
    void readsIntegersLikeTheClient();
    void checksAddressSyntaxOnly_data();
    void checksAddressSyntaxOnly();
    void turnsMasksIntoPrefixes_data();
    void turnsMasksIntoPrefixes();
    void validatesEveryElementAndLogsEachFailure_data();
    void validatesEveryElementAndLogsEachFailure();
    void runsTheRouteProgramWithoutAShell_data();
    void runsTheRouteProgramWithoutAShell();
    void killsARouteProgramThatHangs();
    void failsWhenTheRouteProgramCannotStart();

private:
    QString script(const QString &name, const QString &body);
    QTemporaryDir m_dir;
};

// Writes a shell script with the given body and returns its path, or an empty string if the file
// cannot be opened. An existing script of the same name is overwritten.
QString TestRouteCommand::script(const QString &name, const QString &body)
{
    const QString path = m_dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    // The script is started directly as a program, so it needs the interpreter line to tell the
    // kernel what runs it.
    f.write("#!/bin/sh\n" + body.toUtf8() + "\n");
    // Closing flushes the text and gives up the write handle. Linux refuses to execute a file that
    // is still open for writing.
    f.close();
    // A new file has no execute permission, and without it the program could not be started.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// An empty optional means the text is not an integer, which keeps a failure apart from the valid
// values 0 and -1.
void TestRouteCommand::readsIntegersLikeTheClient_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<int>>("value");
    const std::optional<int> none;
    QTest::newRow("0") << "0" << std::optional<int>(0);
    QTest::newRow("255") << "255" << std::optional<int>(255);
    // A leading zero does not mean octal: 010 is ten, not eight.
    QTest::newRow("leading zeros decimal") << "010" << std::optional<int>(10);
    QTest::newRow("plus") << "+7" << std::optional<int>(7);
    QTest::newRow("minus one") << "-1" << std::optional<int>(-1);
    QTest::newRow("minus zero") << "-0" << std::optional<int>(0);
    QTest::newRow("$ hex") << "$FF" << std::optional<int>(255);
    QTest::newRow("0x hex") << "0x1f" << std::optional<int>(31);
    QTest::newRow("X hex") << "X10" << std::optional<int>(16);
    // The sign stands before the hex prefix and applies to the converted value: $10 is 16, so the
    // result is -16.
    QTest::newRow("negative hex") << "-$10" << std::optional<int>(-16);
    // Hex digits fill the 32-bit pattern, which is then read as signed: all bits set gives -1.
    // Decimal text does not wrap, as the "int max + 1" row shows.
    QTest::newRow("$FFFFFFFF wraps to -1") << "$FFFFFFFF" << std::optional<int>(-1);
    QTest::newRow("$80000000 wraps") << "$80000000" << std::optional<int>(INT_MIN);
    // Nine digits need 33 bits, so the number is refused rather than cut down to 0.
    QTest::newRow("hex over 32 bits") << "$100000000" << none;
    QTest::newRow("int max") << "2147483647" << std::optional<int>(INT_MAX);
    QTest::newRow("int max + 1") << "2147483648" << none;
    QTest::newRow("int min") << "-2147483648" << std::optional<int>(INT_MIN);
    QTest::newRow("int min - 1") << "-2147483649" << none;
    // Blanks are skipped in front but not behind: "  5" is 5, while "5 " in the next row is no
    // number.
    QTest::newRow("leading blanks") << "  5" << std::optional<int>(5);
    QTest::newRow("trailing blank") << "5 " << none;
    QTest::newRow("empty") << "" << none;
    QTest::newRow("sign alone") << "-" << none;
    QTest::newRow("$ alone") << "$" << none;
    QTest::newRow("0x alone") << "0x" << none;
    QTest::newRow("trailing letter") << "1a" << none;
    QTest::newRow("exponent") << "1e3" << none;
    QTest::newRow("two signs") << "--1" << none;
    // This is the Arabic-Indic digit three. Unicode calls it a digit, but only ASCII digits count
    // here.
    QTest::newRow("non-ASCII digit") << QStringLiteral("\u0663") << none;
    QTest::newRow("ampersand") << "2&calc" << none;
}

void TestRouteCommand::readsIntegersLikeTheClient()
{
    QFETCH(QString, text);
    QFETCH(std::optional<int>, value);
    QCOMPARE(DelphiStrToInt(text), value);
}

// The check wants four parts separated by dots, each an integer other than -1. It sets no range,
// so a true result does not mean that the address exists.
void TestRouteCommand::checksAddressSyntaxOnly_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "10.0.1.2" << true;
    QTest::newRow("no range check") << "300.1.1.1" << true;
    // Negative parts pass in general; -1 is the one value that is refused, as the rows below show.
    QTest::newRow("negative part other than -1") << "-2.0.0.0" << true;
    QTest::newRow("hex part") << "$A.0.0.1" << true;
    QTest::newRow("three parts") << "1.2.3" << false;
    QTest::newRow("five parts") << "1.2.3.4.5" << false;
    QTest::newRow("-1 part") << "1.2.3.-1" << false;
    // The part is refused for its value and not its spelling: $FFFFFFFF converts to -1.
    QTest::newRow("part wrapping to -1") << "1.2.3.$FFFFFFFF" << false;
    QTest::newRow("empty part") << "1..2.3" << false;
    // Three dots give four empty parts, so the count is right and the conversion of the empty text
    // fails.
    QTest::newRow("dots only") << "..." << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("command appended") << "10.0.1.2&calc" << false;
    QTest::newRow("semicolon appended") << "10.0.1.2;reboot" << false;
    // The blank belongs to the last part, "4 ", which is not an integer because of it.
    QTest::newRow("trailing blank") << "1.2.3.4 " << false;
}

void TestRouteCommand::checksAddressSyntaxOnly()
{
    QFETCH(QString, ip);
    QFETCH(bool, valid);
    QCOMPARE(CheckIPValid(ip), valid);
}

// The prefix length is the number of leading one bits, and no one bit may follow the first zero.
// Unlike CheckIPValid, this function also requires each part to lie between 0 and 255.
void TestRouteCommand::turnsMasksIntoPrefixes_data()
{
    QTest::addColumn<QString>("mask");
    QTest::addColumn<std::optional<int>>("prefix");
    const std::optional<int> none;
    QTest::newRow("/16") << "255.255.0.0" << std::optional<int>(16);
    // A mask without any one bit is valid and gives 0, which must not be confused with the empty
    // result for a bad mask.
    QTest::newRow("/0") << "0.0.0.0" << std::optional<int>(0);
    QTest::newRow("/32") << "255.255.255.255" << std::optional<int>(32);
    QTest::newRow("/1") << "128.0.0.0" << std::optional<int>(1);
    QTest::newRow("/25") << "255.255.255.128" << std::optional<int>(25);
    QTest::newRow("/31") << "255.255.255.254" << std::optional<int>(31);
    // $FF is 255 and $F0 is binary 11110000, so the prefix is 8 + 8 + 4 = 20.
    QTest::newRow("hex parts") << "$FF.$FF.$F0.0" << std::optional<int>(20);
    QTest::newRow("hole") << "255.0.255.0" << none;
    QTest::newRow("one stray bit") << "255.255.0.1" << none;
    // All 31 one bits are adjacent, but the top bit is zero, so no prefix describes this mask.
    QTest::newRow("not starting at the top") << "127.255.255.255" << none;
    QTest::newRow("part over 255") << "256.0.0.0" << none;
    QTest::newRow("negative part") << "-2.0.0.0" << none;
    QTest::newRow("three parts") << "255.255.0" << none;
}

void TestRouteCommand::turnsMasksIntoPrefixes()
{
    QFETCH(QString, mask);
    QFETCH(std::optional<int>, prefix);
    QCOMPARE(MaskPrefixLength(mask), prefix);
}

// The six elements are the command word, the action, the network, the word "mask", the mask and
// the gateway. Failures are logged in that order, followed by the element count if it is wrong and
// finally by the whole line.
void TestRouteCommand::validatesEveryElementAndLogsEachFailure_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("log"); // without the "[StartRouteCMD], " prefix
    QTest::addColumn<QStringList>("ipArguments");

    const QStringList none;
    QTest::newRow("add") << "route add 10.1.0.0 mask 255.255.0.0 10.0.1.2" << QStringList{}
                         << QStringList{"route", "add", "10.1.0.0/16", "via", "10.0.1.2"};
    // The client's "delete" becomes "del" for the ip program; the other arguments are built as for
    // "add".
    QTest::newRow("delete") << "route delete 10.1.0.0 mask 255.255.0.0 10.0.1.2" << QStringList{}
                            << QStringList{"route", "del", "10.1.0.0/16", "via", "10.0.1.2"};
    // Only the mask is converted, here to /24. The network and gateway keep the client's spelling,
    // even a part over 255 or in hex, and it is left to ip to judge them.
    QTest::newRow("elements go to ip unchanged")
        << "route add 300.1.1.1 mask 255.255.255.0 $A.0.1.2" << QStringList{}
        << QStringList{"route", "add", "300.1.1.1/24", "via", "$A.0.1.2"};
    // Elements that are absent get no lines of their own; the count of 2 covers them.
    QTest::newRow("route print") << "route print"
                                 << QStringList{"invalid route action cmd (print)",
                                                "invalid route cmd elements (2)", "invalid cmd (route print)"}
                                 << none;
    QTest::newRow("routes") << "routes"
                            << QStringList{"invalid route cmd (routes)", "invalid route cmd elements (1)",
                                           "invalid cmd (routes)"}
                            << none;
    QTest::newRow("two blanks after route")
        << "route  add 10.1.0.0 mask 255.255.0.0 10.0.1.2"
        << QStringList{"invalid route action cmd ()",
                       "invalid IP (add)",
                       "invalid mask cmd (10.1.0.0)",
                       "invalid IP (mask)",
                       "invalid route cmd elements (7)",
                       "invalid cmd (route  add 10.1.0.0 mask 255.255.0.0 10.0.1.2)"}
        << none;
    QTest::newRow("leading blank")
        << " route add 10.1.0.0 mask 255.255.0.0 10.0.1.2"
        << QStringList{"invalid route cmd ()",
                       "invalid route action cmd (route)",
                       "invalid IP (add)",
                       "invalid mask cmd (10.1.0.0)",
                       "invalid IP (mask)",
                       "invalid route cmd elements (7)",
                       "invalid cmd ( route add 10.1.0.0 mask 255.255.0.0 10.0.1.2)"}
        << none;
    // The six elements are good, but the blank at the end makes an empty seventh, and the count
    // alone refuses the line.
    QTest::newRow("trailing blank")
        << "route add 10.1.0.0 mask 255.255.0.0 10.0.1.2 "
        << QStringList{"invalid route cmd elements (7)",
                       "invalid cmd (route add 10.1.0.0 mask 255.255.0.0 10.0.1.2 )"}
        << none;
    QTest::newRow("extra element")
        << "route add 10.1.0.0 mask 255.255.0.0 10.0.1.2 metric"
        << QStringList{"invalid route cmd elements (7)",
                       "invalid cmd (route add 10.1.0.0 mask 255.255.0.0 10.0.1.2 metric)"}
        << none;
    QTest::newRow("program appended to the gateway")
        << "route add 10.1.0.0 mask 255.255.0.0 10.0.1.2&calc"
        << QStringList{"invalid IP (10.0.1.2&calc)",
                       "invalid cmd (route add 10.1.0.0 mask 255.255.0.0 10.0.1.2&calc)"}
        << none;
    QTest::newRow("ROUTE") << "ROUTE add 10.1.0.0 mask 255.255.0.0 10.0.1.2"
                           << QStringList{"invalid route cmd (ROUTE)",
                                          "invalid cmd (ROUTE add 10.1.0.0 mask 255.255.0.0 10.0.1.2)"}
                           << none;
    QTest::newRow("ADD") << "route ADD 10.1.0.0 mask 255.255.0.0 10.0.1.2"
                         << QStringList{"invalid route action cmd (ADD)",
                                        "invalid cmd (route ADD 10.1.0.0 mask 255.255.0.0 10.0.1.2)"}
                         << none;
    QTest::newRow("MASK") << "route add 10.1.0.0 MASK 255.255.0.0 10.0.1.2"
                          << QStringList{"invalid mask cmd (MASK)",
                                         "invalid cmd (route add 10.1.0.0 MASK 255.255.0.0 10.0.1.2)"}
                          << none;
    // All six elements fail and each gets its line. There is no count line, because six is the
    // right number.
    QTest::newRow("every element wrong")
        << "r a b c d e" << QStringList{"invalid route cmd (r)",    "invalid route action cmd (a)",
                                        "invalid IP (b)",           "invalid mask cmd (c)",
                                        "invalid IP (d)",           "invalid IP (e)",
                                        "invalid cmd (r a b c d e)"}
        << none;
    // Checking goes on after the first failure but stops at the sixth element: "x" and "y" show up
    // only in the count of 8.
    QTest::newRow("elements after the sixth not examined")
        << "route add 1.2.3 mask 255.255.0.0 10.0.1.2 x y"
        << QStringList{"invalid IP (1.2.3)", "invalid route cmd elements (8)",
                       "invalid cmd (route add 1.2.3 mask 255.255.0.0 10.0.1.2 x y)"}
        << none;
    QTest::newRow("-1 gateway part")
        << "route delete 10.1.0.0 mask 255.255.0.0 10.0.1.-1"
        << QStringList{"invalid IP (10.0.1.-1)",
                       "invalid cmd (route delete 10.1.0.0 mask 255.255.0.0 10.0.1.-1)"}
        << none;
    QTest::newRow("mask with a hole")
        << "route add 10.1.0.0 mask 255.0.255.0 10.0.1.2"
        << QStringList{"invalid mask (255.0.255.0), a Linux route needs a contiguous prefix mask",
                       "invalid cmd (route add 10.1.0.0 mask 255.0.255.0 10.0.1.2)"}
        << none;
    QTest::newRow("mask part over 255")
        << "route add 10.1.0.0 mask 256.0.0.0 10.0.1.2"
        << QStringList{"invalid mask (256.0.0.0), a Linux route needs a contiguous prefix mask",
                       "invalid cmd (route add 10.1.0.0 mask 256.0.0.0 10.0.1.2)"}
        << none;
    // Splitting an empty line gives one empty element, so the count is 1 and the first check
    // reports an empty command word.
    QTest::newRow("empty line") << ""
                                << QStringList{"invalid route cmd ()", "invalid route cmd elements (1)",
                                               "invalid cmd ()"}
                                << none;
}

void TestRouteCommand::validatesEveryElementAndLogsEachFailure()
{
    QFETCH(QString, line);
    QFETCH(QStringList, log);
    QFETCH(QStringList, ipArguments);

    const tRouteValidation v = ValidateRouteLine(line);
    QStringList expected;
    for (const QString &l : log)
        expected << QStringLiteral("[StartRouteCMD], ") + l;
    QCOMPARE(v.logLines, expected);
    // A line is valid exactly when nothing was logged for it; the two results must not drift
    // apart.
    QCOMPARE(v.ok, log.isEmpty());
    // For a refused line the argument list must be empty, so there is nothing that could be run by
    // mistake.
    QCOMPARE(IpRouteArguments(v), ipArguments);
}

void TestRouteCommand::runsTheRouteProgramWithoutAShell_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("body"); // of the stand-in route program
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("arguments"); // what the program received, one per line; empty: not run
    QTest::addColumn<QStringList>("log");   // without the prefix

    // The quoted "$@" keeps the arguments apart, and printf writes one per line, so an argument
    // split by a shell would show. The path is derived from $0, so the file lands beside the
    // script whatever the working directory is.
    const QString record = QStringLiteral("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n");
    const QString add = QStringLiteral("route add 10.1.0.0 mask 255.255.0.0 10.0.1.2");
    QTest::newRow("silent success") << add << record << true << QString()
                                    << "route\nadd\n10.1.0.0/16\nvia\n10.0.1.2\n"
                                    << QStringList{add, "Result:\r\n",
                                                   "Program :%1 route add 10.1.0.0/16 via 10.0.1.2",
                                                   "Exit code :0"};
    // ok means that the program ran to its end, not that the route was changed. An exit code of 2
    // still gives true; the error text goes to the caller and the code to the log.
    QTest::newRow("error text and exit code come back as OK")
        << "route delete 10.1.0.0 mask 255.255.0.0 10.0.1.2"
        << record + "echo 'RTNETLINK answers: No such process' >&2\nexit 2" << true
        << "RTNETLINK answers: No such process\r\n"
        << "route\ndel\n10.1.0.0/16\nvia\n10.0.1.2\n"
        << QStringList{"route delete 10.1.0.0 mask 255.255.0.0 10.0.1.2",
                       "Result:\r\nRTNETLINK answers: No such process\r\n",
                       "Program :%1 route del 10.1.0.0/16 via 10.0.1.2", "Exit code :2"};
    // Standard output comes first and standard error after it. A bare LF becomes CR LF, while the
    // CR LF after "two" is kept and not doubled.
    QTest::newRow("stdout then stderr, CR LF lines")
        << add << record + "printf 'one\\ntwo\\r\\n'\nprintf 'three\\n' >&2" << true
        << "one\r\ntwo\r\nthree\r\n"
        << "route\nadd\n10.1.0.0/16\nvia\n10.0.1.2\n"
        << QStringList{add, "Result:\r\none\r\ntwo\r\nthree\r\n",
                       "Program :%1 route add 10.1.0.0/16 via 10.0.1.2", "Exit code :0"};
    // Split at the dots, the gateway has four parts, but "$(reboot)" is no integer. The line is
    // refused before any program starts.
    QTest::newRow("shell characters stay inside one argument")
        << "route add 10.1.0.0 mask 255.255.0.0 $(reboot).0.0.1" << record << false << QString() << QString()
        << QStringList{"invalid IP ($(reboot).0.0.1)",
                       "invalid cmd (route add 10.1.0.0 mask 255.255.0.0 $(reboot).0.0.1)"};
    QTest::newRow("invalid line runs nothing")
        << "route print" << record << false << QString() << QString()
        << QStringList{"invalid route action cmd (print)", "invalid route cmd elements (2)",
                       "invalid cmd (route print)"};
}

void TestRouteCommand::runsTheRouteProgramWithoutAShell()
{
    QFETCH(QString, line);
    QFETCH(QString, body);
    QFETCH(bool, ok);
    QFETCH(QString, output);
    QFETCH(QString, arguments);
    QFETCH(QStringList, log);

    QVERIFY(m_dir.isValid());
    const QString argsFile = m_dir.filePath(QStringLiteral("args.txt"));
    // The directory outlives the row, so a file from an earlier row would look as if the program
    // had run for a line that was refused.
    QFile::remove(argsFile);
    const QString program = script(QStringLiteral("fake-ip"), body);
    QVERIFY(!program.isEmpty());

    QStringList logged;
    // The last argument names the program to run and the time limit in milliseconds. Five seconds
    // leaves a slow machine ample time for these short scripts.
    const tRouteResult r = StartRouteCMD(line, [&](const QString &t) { logged << t; }, {program, 5000});
    QCOMPARE(r.ok, ok);
    QCOMPARE(r.output, output);
    QStringList expected;
    // arg() is applied only where %1 occurs, because Qt prints a warning when a text has no
    // placeholder to fill.
    for (const QString &l : log)
        expected << QStringLiteral("[StartRouteCMD], ") +
                        (l.contains(QLatin1String("%1")) ? l.arg(program) : l);
    QCOMPARE(logged, expected);

    QFile args(argsFile);
    // No expected arguments means that the program must not have run, which shows in its file not
    // existing.
    if (arguments.isEmpty()) {
        QVERIFY2(!args.exists(), "the route program ran for a line that failed the check");
    } else {
        QVERIFY(args.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(args.readAll()), arguments);
    }
}

void TestRouteCommand::killsARouteProgramThatHangs()
{
    // The program notes its pid, so that the test can see it gone once the call returns.
    const QString pidFile = m_dir.filePath(QStringLiteral("hanging-ip.pid"));
    // exec replaces the shell with sleep under the same pid, so the number written to the file is
    // that of the process that hangs. Without it, sleep would be a child with another pid and
    // could outlive the killed shell.
    const QString program =
        script(QStringLiteral("hanging-ip"),
               QStringLiteral("echo $$ > '%1'\necho started\nexec sleep 30").arg(pidFile));
    QStringList logged;
    // The limit of 300 ms is far below the 30 seconds of sleep, yet has to be long enough for the
    // script to write its pid and "started".
    const tRouteResult r = StartRouteCMD(QStringLiteral("route add 10.1.0.0 mask 255.255.0.0 10.0.1.2"),
                                         [&](const QString &t) { logged << t; }, {program, 300});
    QFile pid(pidFile);
    QVERIFY(pid.open(QIODevice::ReadOnly));
    const pid_t hanging = pid_t(pid.readAll().trimmed().toInt());
    // An unreadable pid converts to 0, and kill() with pid 0 addresses the test's own process
    // group. The check below would then examine the wrong processes.
    QVERIFY(hanging > 0);
    // Signal 0 delivers nothing and just checks that the process exists. ESRCH is not reported for
    // a zombie, so the call must have both killed the program and collected its exit status.
    QVERIFY2(::kill(hanging, 0) != 0 && errno == ESRCH, "the route program still runs after the call");
    QVERIFY(!r.ok);
    // What the program wrote before it was killed goes to the log, not to the caller: r.output
    // stays empty although "started" is logged.
    QCOMPARE(r.output, QString());
    QCOMPARE(logged.last(),
             QStringLiteral("[StartRouteCMD], failure :the route program did not end within 300 ms "
                            "and was killed"));
    QCOMPARE(logged.at(1), QStringLiteral("[StartRouteCMD], Result:\r\nstarted\r\n"));
}

void TestRouteCommand::failsWhenTheRouteProgramCannotStart()
{
    QStringList logged;
    const QString missing = m_dir.filePath(QStringLiteral("no-such-ip"));
    const tRouteResult r = StartRouteCMD(QStringLiteral("route add 10.1.0.0 mask 255.255.0.0 10.0.1.2"),
                                         [&](const QString &t) { logged << t; }, {missing, 2000});
    QVERIFY(!r.ok);
    // The three lines are the route line itself, the failure and the program with its arguments.
    // No result or exit code is logged, since nothing ran.
    QCOMPARE(logged.size(), 3);
    QVERIFY2(logged.at(1).startsWith(QStringLiteral("[StartRouteCMD], failure :")), qPrintable(logged.at(1)));
    // The text after the prefix gives the cause of the failure. Its wording is left open, and the
    // test only requires that there is some.
    QVERIFY(logged.at(1).size() > QStringLiteral("[StartRouteCMD], failure :").size());
    QCOMPARE(logged.at(2),
             QStringLiteral("[StartRouteCMD], Program :") + missing + " route add 10.1.0.0/16 via 10.0.1.2");
    // The lookup has to return some path; which one depends on the machine and is not tested.
    QVERIFY(!FindIpProgram().isEmpty());
}

// Runs the tests under QCoreApplication, so they need no display.
QTEST_GUILESS_MAIN(TestRouteCommand)
#include "tst_route_command.moc"
