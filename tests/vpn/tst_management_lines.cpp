// The pure pieces of the OpenVPN connection: the management line table, line framing, the
// command line, the quoting and masking of credentials, the launcher reply and the TAP lookup.
#include "client/core/parameters.h"
#include "client/vpn/line_framer.h"
#include "client/vpn/management_lines.h"
#include "client/vpn/ovpn_command_line.h"
#include "client/vpn/pipe_reply.h"
#include "client/vpn/server_reachability.h"
#include "client/vpn/tap_adapter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Checks the side-effect-free parts of the OpenVPN connection by handing them text or bytes and
// comparing what comes back; no OpenVPN process or socket is started. Most tests come in pairs: a
// function ending in _data fills a table, and the function of the same name runs once per row and
// fetches the columns by name. The line framer keeps unfinished input between calls, so its tests
// feed one object several times. The TAP lookup reads a directory tree, which its test builds in a
// temporary folder.
Q_DECLARE_METATYPE(Tovpn_status)
Q_DECLARE_METATYPE(Tovpn_error)

class TestManagementLines : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test finds a table by its name, so a test and its _data function have to be renamed
    // together.
    void classification_data();
    void classification();
    void commandAnswers_data();
    void commandAnswers();
    void framing_data();
    void framing();
    void promptWithoutLineEndIsALineAtOnce();
    void commandLine_data();
    void commandLine();
    void quotingAndMasking_data();
    void quotingAndMasking();
    void pipeReply_data();
    void pipeReply();
    void tapAdapterFromSysfs();
    void probeAndReply();
};

void TestManagementLines::classification_data()
{
    QTest::addColumn<QString>("line");
    // before, inConnect, established and proxyAsked are what the classifier is told about the
    // connection; the columns from after onwards are what it must answer. QFETCH needs exactly
    // these names and types.
    QTest::addColumn<Tovpn_status>("before");
    QTest::addColumn<bool>("inConnect");
    QTest::addColumn<bool>("established");
    QTest::addColumn<bool>("proxyAsked");
    QTest::addColumn<Tovpn_status>("after");
    // An int and not a Tovpn_error, so that -1 can stand outside the enumeration.
    QTest::addColumn<int>("error"); // -1: lasterror untouched
    QTest::addColumn<bool>("interrupt");
    QTest::addColumn<bool>("proxyAskedAfter");
    QTest::addColumn<int>("kind"); // 0 other, 1 State_LastResp, 2 CMD_Response

    // The typed parameters turn the text into a QString and the error into an int before they are
    // streamed. Qt Test insists that each value has exactly its column's type, in the order of the
    // addColumn calls.
    auto row = [](const char *name, const char *line, Tovpn_status before, bool inConnect, bool established,
                  bool proxyAsked, Tovpn_status after, int error, bool interrupt, bool proxyAfter, int kind) {
        QTest::newRow(name) << QString::fromUtf8(line) << before << inConnect << established << proxyAsked
                            << after << error << interrupt << proxyAfter << kind;
    };
    row("hold waiting", ">HOLD:Waiting for hold release:0", top_NIL, false, false, false, top_HOLD_RELEASE,
        -1, false, false, 0);
    // Only the waiting text moves the state; another >HOLD: line leaves it as it was.
    row("hold other", ">HOLD:something else", top_CONNECTING, false, false, false, top_CONNECTING, -1, false,
        false, 0);
    // The kind is 0 although the line starts with ERROR:, while commandAnswers_data() has an
    // ERROR: line that counts as an answer. The two functions judge different things.
    row("proxy error text", "ERROR: the HTTP proxy refused", top_CONNECTING, true, false, true,
        top_HTTP_AUTH_FAILED, teop_HTTP_AUTH_FAILURE, false, true, 0);
    row("state connected", ">STATE:1700000000,CONNECTED,SUCCESS,10.0.1.150,198.18.0.1,443,,", top_CONNECTING,
        true, false, false, top_CONNECTED, -1, false, false, 1);
    // The third field decides: the same CONNECTED line with ERROR in place of SUCCESS ends in
    // top_CONNECTERROR and sets an error.
    row("state connected error", ">STATE:1700000000,CONNECTED,ERROR,10.0.1.150,198.18.0.1,443,,",
        top_CONNECTING, true, false, false, top_CONNECTERROR, teop_CONNECTERROR, false, false, 1);
    // These rows start from top_HOLD_RELEASE, so the change to top_CONNECTING is visible. Started
    // from top_CONNECTING, a phase that was ignored would pass too.
    for (const char *phase :
         {"WAIT", "RESOLVE", "AUTH", "GET_CONFIG", "ASSIGN_IP", "ADD_ROUTES", "TCP_CONNECT"}) {
        const QByteArray line = QByteArray(">STATE:1700000000,") + phase + ",,,,,,";
        // Streams its values without row(), so a new column has to be added here as well as in the
        // lambda, in the same place.
        QTest::newRow(QByteArray("phase ") + phase)
            << QString::fromLatin1(line) << top_HOLD_RELEASE << true << false << false << top_CONNECTING << -1
            << false << false << 1;
    }
    row("auth failure exiting", ">STATE:1700000000,EXITING,auth-failure,,,,,", top_CONNECTING, true, false,
        false, top_AUTH_FAILED, teop_AUTH_FAILURE, false, false, 1);
    // Same outcome as with EXITING: the reason auth-failure counts, whichever of the two states
    // carries it.
    row("auth failure reconnecting", ">STATE:1700000000,RECONNECTING,auth-failure,,,,,", top_CONNECTING, true,
        false, false, top_AUTH_FAILED, teop_AUTH_FAILURE, false, false, 1);
    row("tls error", ">STATE:1700000000,RECONNECTING,tls-error,,,,,", top_CONNECTING, true, false, false,
        top_TLS_FAILED, teop_TLS_FAILURE, false, false, 1);
    // init_instance says nothing about the proxy by itself. It is taken as a proxy login failure
    // because the proxy had asked for credentials; the next row has the same line without that
    // request, and nothing changes.
    row("init_instance while proxy asked", ">STATE:1700000000,EXITING,init_instance,,,,,", top_HTTP_AUTH_REQ,
        true, false, true, top_HTTP_AUTH_FAILED, teop_HTTP_AUTH_FAILURE, false, true, 1);
    row("init_instance otherwise", ">STATE:1700000000,EXITING,init_instance,,,,,", top_CONNECTING, true,
        false, false, top_CONNECTING, -1, false, false, 1);
    // Losing an established tunnel leaves the state at top_CONNECTED. The loss is reported through
    // the error and the interrupt flag alone, so a caller that watched only the state would miss
    // it.
    row("reset of established tunnel", ">STATE:1700000000,RECONNECTING,connection-reset,,,,,", top_CONNECTED,
        false, true, false, top_CONNECTED, teop_CONN_RESET, true, false, 1);
    // While the proxy login is pending a reset is no failure: the state becomes
    // top_HTTPPROXY_RECONNECTING, with no error and no interrupt. The request flag has to survive
    // this, as the next row shows a further reset arriving in that state.
    row("reset with proxy pending", ">STATE:1700000000,RECONNECTING,connection-reset,,,,,", top_HTTP_AUTH_REQ,
        true, false, true, top_HTTPPROXY_RECONNECTING, -1, false, true, 1);
    row("reset already reconnecting", ">STATE:1700000000,RECONNECTING,connection-reset,,,,,",
        top_HTTPPROXY_RECONNECTING, true, false, true, top_HTTPPROXY_RECONNECTING, -1, false, true, 1);
    // Neither an established tunnel nor a proxy request, so the reset changes nothing and the
    // attempt goes on.
    row("reset without proxy", ">STATE:1700000000,RECONNECTING,connection-reset,,,,,", top_CONNECTING, true,
        false, false, top_CONNECTING, -1, false, false, 1);
    // ping-restart, and SIGUSR1 below, count as a loss just like connection-reset, but only for an
    // established tunnel; during a connect the same reason is passed over.
    row("ping-restart of established tunnel", ">STATE:1700000000,RECONNECTING,ping-restart,,,,,",
        top_CONNECTED, false, true, false, top_CONNECTED, teop_CONN_RESET, true, false, 1);
    row("sigusr1 of established tunnel", ">STATE:1700000000,RECONNECTING,SIGUSR1,,,,,", top_CONNECTED, false,
        true, false, top_CONNECTED, teop_CONN_RESET, true, false, 1);
    row("ping-restart during connect", ">STATE:1700000000,RECONNECTING,ping-restart,,,,,", top_CONNECTING,
        true, false, false, top_CONNECTING, -1, false, false, 1);
    // A TLS error outranks the rule for established tunnels: the state does change, to
    // top_TLS_FAILED, and no interrupt is raised.
    row("tls error of established tunnel", ">STATE:1700000000,RECONNECTING,tls-error,,,,,", top_CONNECTED,
        false, true, false, top_TLS_FAILED, teop_TLS_FAILURE, false, false, 1);
    // The same line has two meanings. During a user's connect it is a wrong login; on an
    // established tunnel, in the row below, it is treated as a lost connection and the state stays
    // top_CONNECTED.
    row("verification failed in connect", ">PASSWORD:Verification Failed: 'Auth'", top_CONNECTING, true,
        false, false, top_AUTH_FAILED, teop_AUTH_FAILURE, false, false, 0);
    row("verification failed outside connect", ">PASSWORD:Verification Failed: 'Auth'", top_CONNECTED, false,
        true, false, top_CONNECTED, teop_CONN_RESET, true, false, 0);
    row("auth request", ">PASSWORD:Need 'Auth' username/password", top_HOLD_RELEASE, true, false, false,
        top_AUTH_REQ, -1, false, false, 0);
    // The one row in which the proxy flag goes from false to true. The resets and init_instance
    // above depend on it being carried into the next context.
    row("proxy request", ">PASSWORD:Need 'HTTP Proxy' username/password", top_CONNECTING, true, false, false,
        top_HTTP_AUTH_REQ, -1, false, true, 0);
    // After a failed login a proxy request is ignored completely: neither the state nor the flag
    // moves, so the failure is not overwritten by a new prompt.
    row("proxy request after auth failure", ">PASSWORD:Need 'HTTP Proxy' username/password", top_AUTH_FAILED,
        true, false, false, top_AUTH_FAILED, -1, false, false, 0);
    // Without the >STATE: prefix this is the reply to a state command. It is kind 2 and not 1, yet
    // it moves the state just as the real-time message does.
    row("answer to state", "1700000000,CONNECTED,SUCCESS,10.0.1.150,198.18.0.1,443,,", top_CONNECTING, true,
        false, false, top_CONNECTED, -1, false, false, 2);
    row("plain success", "SUCCESS: hold release succeeded", top_HOLD_RELEASE, true, false, false,
        top_HOLD_RELEASE, -1, false, false, 2);
    row("unknown line", ">INFO:OpenVPN Management Interface Version 5", top_HOLD_RELEASE, true, false, false,
        top_HOLD_RELEASE, -1, false, false, 0);
    row("prompt", "ENTER PASSWORD:", top_NIL, false, false, false, top_NIL, -1, false, false, 0);
    // The prefix is in lower case, so the line is not even recognised as a state message.
    row("case matters", ">state:1,connected,success", top_CONNECTING, true, false, false, top_CONNECTING, -1,
        false, false, 0);
}

void TestManagementLines::classification()
{
    QFETCH(QString, line);
    QFETCH(Tovpn_status, before);
    QFETCH(bool, inConnect);
    QFETCH(bool, established);
    QFETCH(bool, proxyAsked);
    QFETCH(Tovpn_status, after);
    QFETCH(int, error);
    QFETCH(bool, interrupt);
    QFETCH(bool, proxyAskedAfter);
    QFETCH(int, kind);
    // The classifier sees nothing but the line and this context, so every row stands alone and
    // their order does not matter.
    MgmLineContext c;
    c.state = before;
    c.userConnectInProgress = inConnect;
    c.orvaneConnected = established;
    c.httpAuthRequestNeeded = proxyAsked;
    const MgmLineEffect e = ClassifyMgmLine(line, c);
    // Compared by name, so that a failing row prints readable states.
    QCOMPARE(OvpnStatusName(e.state), OvpnStatusName(after));
    // Whether an error is set is checked apart from which one. Error number 0 would count as a
    // real error, and e.error is looked at only when one is expected.
    QCOMPARE(e.setsError, error >= 0);
    if (error >= 0)
        QCOMPARE(OvpnErrorName(e.error), OvpnErrorName(Tovpn_error(error)));
    QCOMPARE(e.interrupt, interrupt);
    QCOMPARE(e.httpAuthRequestNeeded, proxyAskedAfter);
    // Kind 0 requires both flags to be false, and kinds 1 and 2 each require the other flag to be
    // false, so no row lets a line be both.
    QCOMPARE(e.isStateMessage, kind == 1);
    QCOMPARE(e.isCommandResponse, kind == 2);
}

void TestManagementLines::commandAnswers_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("answer");
    QTest::newRow("success") << "SUCCESS: hold release succeeded" << true;
    QTest::newRow("error") << "ERROR: unknown command, enter 'help' for more options" << true;
    // A reply of several lines is finished by END, and it has to be the whole line: ENDING further
    // down is no answer.
    QTest::newRow("end of a longer reply") << "END" << true;
    // Belongs to a reply but does not finish it, so whoever waits for the answer must go on
    // reading until END.
    QTest::newRow("line of a longer reply") << "1700000000,CONNECTED,SUCCESS,10.0.1.150,198.18.0.1" << false;
    QTest::newRow("real-time state") << ">STATE:1700000000,CONNECTED,SUCCESS,10.0.1.150" << false;
    QTest::newRow("credentials request") << ">PASSWORD:Need 'Auth' username/password" << false;
    QTest::newRow("hold") << ">HOLD:Waiting for hold release:0" << false;
    QTest::newRow("password prompt") << "ENTER PASSWORD:" << false;
    QTest::newRow("end inside a line") << "ENDING" << false;
    // SUCCESS: counts only at the start of a line; here it is part of a logged message.
    QTest::newRow("success not at the start") << ">LOG:1,I,SUCCESS: x" << false;
}

void TestManagementLines::commandAnswers()
{
    QFETCH(QString, line);
    // QTEST fetches the expected value from the column named here and compares it with the result.
    QTEST(IsMgmCommandAnswer(line), "answer");
}

void TestManagementLines::framing_data()
{
    // Each chunk is one feed() call, which lets a row cut the input at any byte. The rest column
    // is what must still be waiting in the framer afterwards.
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArray>("rest");
    QTest::newRow("two lines one chunk")
        << QList<QByteArray>{"a\r\nb\r\n"} << QStringList{"a", "b"} << QByteArray();
    // CR and LF arrive in different chunks. The framer has to remember the CR, or the line would
    // be lost or joined with def.
    QTest::newRow("split line end") << QList<QByteArray>{"abc\r", "\ndef"} << QStringList{"abc"}
                                    << QByteArray("def");
    // Only CR LF ends a line; a lone LF inside it is kept as text.
    QTest::newRow("bare LF stays") << QList<QByteArray>{"a\nb\r\n"} << QStringList{"a\nb"} << QByteArray();
    // The backspace removes the b, which leaves "ac". The tab then fills up with six blanks to
    // column 8, where the d follows.
    QTest::newRow("backspace and tab")
        << QList<QByteArray>{"ab\bc\td\r\n"} << QStringList{"ac      d"} << QByteArray();
    // The two bytes c3 a4 become one character, so decoding must work on the line and not on
    // single bytes.
    QTest::newRow("utf8") << QList<QByteArray>{"Ger\xc3\xa4t\r\n"} << QStringList{QString::fromUtf8("Gerät")}
                          << QByteArray();
    // Input without a line end cannot grow without bound: of 2058 bytes the first 2048 are handed
    // out as a line and 10 stay pending.
    QTest::newRow("limit") << QList<QByteArray>{QByteArray(2048 + 10, 'x')} << QStringList{QString(2048, 'x')}
                           << QByteArray(10, 'x');
    // The line ends go after the editing: a backspace never leaves a line ending in LF or CR.
    QTest::newRow("backspace before the end")
        << QList<QByteArray>{"x\n\n\b\r\n", "y\r\r\b\r\n"} << QStringList{"x", "y"} << QByteArray();
}

void TestManagementLines::framing()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QStringList, lines);
    QFETCH(QByteArray, rest);
    // One framer for all chunks of a row, since the unfinished part lives inside it.
    LineFramer f;
    QStringList got;
    for (const QByteArray &c : chunks)
        got += f.feed(c);
    QCOMPARE(got, lines);
    QCOMPARE(f.pending(), rest);
}

void TestManagementLines::promptWithoutLineEndIsALineAtOnce()
{
    LineFramer f;
    // OpenVPN sends this prompt with no line end and then waits for the password. A framer that
    // waited for CR LF would never hand it out, and both sides would wait for each other.
    f.setPrompts({"ENTER PASSWORD:"});
    QCOMPARE(f.feed("ENTER PASS"), QList<QString>());
    // The prompt is recognised across two chunks, at the moment its last character arrives.
    QCOMPARE(f.feed("WORD:"), QList<QString>{QStringLiteral("ENTER PASSWORD:")});
    // Handing out the prompt must also empty the buffer, or this answer would come out with the
    // prompt in front.
    QCOMPARE(f.feed("SUCCESS: password is correct\r\n"),
             QList<QString>{QStringLiteral("SUCCESS: password is correct")});
    // Read together with the answer that follows it, the prompt is still a line of its own.
    QCOMPARE(f.feed("ENTER PASSWORD:SUCCESS: password is correct\r\n>INFO:x\r\n"),
             (QList<QString>{QStringLiteral("ENTER PASSWORD:"),
                             QStringLiteral("SUCCESS: password is correct"), QStringLiteral(">INFO:x")}));
    // A refusal is split from the prompt in the same way as a success.
    QCOMPARE(f.feed("ENTER PASSWORD:ERROR: bad password\r\n"),
             (QList<QString>{QStringLiteral("ENTER PASSWORD:"), QStringLiteral("ERROR: bad password")}));
    // A line that only begins like the prompt waits for its end.
    QCOMPARE(f.feed("ENTER PASSWORD: more"), QList<QString>());
}

void TestManagementLines::commandLine_data()
{
    // An index into a table of ports and not a port number: the rows expect 2 to give 443 and 0 to
    // give 1194.
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("useProxy");
    QTest::addColumn<bool>("logging");
    QTest::addColumn<QString>("cipher");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("socket");
    QTest::addColumn<QString>("expected");
    const QString socket = QStringLiteral("/run/user/1000/velmora/ovpn-management.sock");
    // The end shared by the first three rows. The word stdin after unix makes OpenVPN read the
    // management password from its standard input, so the password never shows up in the command
    // line.
    const QString tail =
        QStringLiteral(" --management-up-down --management \"/run/user/1000/velmora/ovpn-management.sock\" "
                       "unix stdin");
    // An empty cipher is replaced by DEFAULT:@SECLEVEL=0, and with the proxy setting "none" no
    // --http-proxy appears.
    QTest::newRow("port 443, default cipher")
        << 2 << "none" << false << ""
        << "vpn.velmora.lab" << socket
        << "--config lab.ovpn --remote vpn.velmora.lab --rport 443 --proto tcp-client --tls-cipher "
           "\"DEFAULT:@SECLEVEL=0\"" +
               tail;
    QTest::newRow("proxy and logging")
        << 0 << "static" << true << "HIGH"
        << "vpn.velmora.lab" << socket
        << "--config lab.ovpn --remote vpn.velmora.lab --rport 1194 --proto "
           "tcp-client --http-proxy proxy.lab 8080 "
           "auto --log-append \"/home/tech one/.local/state/velmora/ovpn/log/openvpn.log\" "
           "--tls-cipher \"HIGH\"" +
               tail;
    // Two fallbacks at once: an empty server name gives DefaultVpnServerDNSIP, and index 7, which
    // the table lacks, gives port 1194.
    QTest::newRow("no server name, port out of table")
        << 7 << "none" << false << ""
        << "" << socket
        << "--config lab.ovpn --remote " + DefaultVpnServerDNSIP +
               " --rport 1194 --proto tcp-client --tls-cipher \"DEFAULT:@SECLEVEL=0\"" + tail;
    // The path is one quoted argument even with blanks in it.
    QTest::newRow("socket path with a blank")
        << 2 << "none" << false << ""
        << "vpn.velmora.lab"
        << "/tmp/velmora-1000/my run/velmora/ovpn-management.sock"
        << "--config lab.ovpn --remote vpn.velmora.lab --rport 443 --proto tcp-client --tls-cipher "
           "\"DEFAULT:@SECLEVEL=0\" --management-up-down --management \"/tmp/velmora-1000/my "
           "run/velmora/ovpn-management.sock\" "
           "unix stdin";
}

void TestManagementLines::commandLine()
{
    QFETCH(int, port);
    QFETCH(QString, useProxy);
    QFETCH(bool, logging);
    QFETCH(QString, cipher);
    QFETCH(QString, server);
    QFETCH(QString, socket);
    QFETCH(QString, expected);
    tGlobal g;
    g.serverfile = QStringLiteral("lab.ovpn");
    g.vpnServerDNSIP = server;
    g.port = port;
    g.use_proxy = useProxy;
    // The proxy name and port are set in every row, so the rows with "none" prove that use_proxy
    // alone decides whether they are used.
    g.proxy_name = QStringLiteral("proxy.lab");
    g.proxy_port = QStringLiteral("8080");
    g.extended_logging = logging;
    g.used_tls_cipher = cipher;
    // The log file as PrepareOvpnLogDirectory names it: absolute, in the user's own state folder,
    // one quoted argument; written only with extended logging on.
    const QString cmd = BuildOvpnCommandLine(
        g, socket, QStringLiteral("/home/tech one/.local/state/velmora/ovpn/log/openvpn.log"));
    // The whole string is compared, so the order of the options and the blanks between them are
    // fixed too.
    QCOMPARE(cmd, expected);
    // ip-win32 is an option for Windows only. This check and the next hold even if someone edits
    // the expected texts.
    QVERIFY(!cmd.contains(QLatin1String("ip-win32")));
    QVERIFY(!cmd.contains(QLatin1String("127.0.0.1")) && !cmd.contains(QLatin1String("3334")));
    g.ApplicationDataPath = QStringLiteral("/var/lib/Brakstad/Velmora");
    // --config carries a bare file name, which is resolved against the process's working
    // directory, so this path has to be the folder of the .ovpn files.
    QCOMPARE(OvpnWorkingDirectory(g), QStringLiteral("/var/lib/Brakstad/Velmora/ovpn/config"));
}

void TestManagementLines::quotingAndMasking_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("plain") << "Lab-Pass-1"
                           << "\"Lab-Pass-1\"";
    // A blank is escaped even though the whole value stands in quotes.
    QTest::newRow("blank") << "two words"
                           << "\"two\\ words\"";
    // The quote and the backslash each get a backslash in front: five characters become seven,
    // nine with the outer quotes.
    QTest::newRow("quote and backslash") << "a\"b\\c"
                                         << "\"a\\\"b\\\\c\"";
    // An empty value still gives a pair of quotes, so the command keeps its argument.
    QTest::newRow("empty") << ""
                           << "\"\"";
}

void TestManagementLines::quotingAndMasking()
{
    QFETCH(QString, value);
    QFETCH(QString, quoted);
    QCOMPARE(QuoteMgmArgument(value), quoted);
    // The masking has to find where the type ends: at a closing quote, even with a blank inside as
    // in "HTTP Proxy", or at the first blank when the type is unquoted.
    for (const QString &type :
         {QStringLiteral("\"Auth\""), QStringLiteral("\"HTTP Proxy\""), QStringLiteral("Auth")}) {
        const QString line = QStringLiteral("password ") + type + QLatin1Char(' ') + QuoteMgmArgument(value);
        const QString shown = MaskMgmCommand(line);
        // Everything after the type is replaced, including what follows an escaped blank or quote
        // in the value. The mask has a fixed width, so it does not give away the length, not even
        // that of an empty password.
        QCOMPARE(shown, QStringLiteral("password ") + type + QStringLiteral(" ********"));
    }
    // Only password commands are masked; a user name stays readable.
    QCOMPARE(MaskMgmCommand(QStringLiteral("username \"Auth\" ") + quoted),
             QStringLiteral("username \"Auth\" ") + quoted);
}

void TestManagementLines::pipeReply_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("pid");
    // The reply has three lines: error number, process ID, text. The ID comes as hex and is
    // returned in decimal: 0x1a2b is 4096 + 2560 + 32 + 11 = 6699.
    QTest::newRow("success hex pid") << "0x00000000\n0x00001a2b\nProcess ID"
                                     << ""
                                     << ""
                                     << "6699";
    // With an error the second line is the message and not a process ID. The third line is kept
    // only in the full text.
    QTest::newRow("error") << "0x00000005\nCreateProcess\nAccess denied"
                           << "5"
                           << "CreateProcess"
                           << "";
    // A first line that is no number gives -1, so a damaged reply is never taken for success.
    QTest::newRow("unreadable first line") << "garbage\nx\ny"
                                           << "-1"
                                           << "x"
                                           << "";
    // Zero is no usable process ID. The result is no error and an empty pid, so a caller has to
    // check both.
    QTest::newRow("zero pid") << "0\n0x0\nnothing"
                              << ""
                              << ""
                              << "";
    QTest::newRow("negative pid") << "0\n-1\nnothing"
                                  << ""
                                  << ""
                                  << "";
    // The reply is read code unit by code unit: a leading U+FEFF or U+FFFE is no byte-order mark
    // that would drop it or swap the bytes of the rest.
    QTest::newRow("leading FFFE") << QStringLiteral("\uFFFE\u3131") << "-1"
                                  << ""
                                  << "";
    // The mark stays in front of the 0, which makes the first line unreadable. 0x10 therefore
    // becomes the message and not process ID 16.
    QTest::newRow("leading FEFF") << QStringLiteral("\uFEFF0\n0x10\nx") << "-1"
                                  << "0x10"
                                  << "";
    // U+0A00 is not taken for a line feed, so the whole text is a single line and there is no
    // message.
    QTest::newRow("swapped reply") << QStringLiteral("\uFFFE\u3000\u7800\u0a00\u3100") << "-1"
                                   << ""
                                   << "";
}

void TestManagementLines::pipeReply()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    QFETCH(QString, message);
    QFETCH(QString, pid);
    // The raw UTF-16 units in the machine's byte order, two bytes each, without a terminating
    // zero.
    const QByteArray bytes(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    const OvpnPipeReply r = ParseOvpnPipeReply(bytes);
    QCOMPARE(r.errorNumber, error);
    QCOMPARE(r.errorMessage, message);
    QCOMPARE(r.pid, pid);
    // The text must come back unchanged, whatever the parser made of it.
    QCOMPARE(r.text, text);
}

void TestManagementLines::tapAdapterFromSysfs()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Makes one network device as a directory. Empty flags mean no tun_flags file, as with a
    // device that is neither TUN nor TAP.
    auto device = [&](const QString &name, const QByteArray &flags) {
        QVERIFY(QDir(root.path()).mkpath(name));
        if (flags.isEmpty())
            return;
        // The file is closed when the lambda ends, so the flags are on disk before the next
        // lookup.
        QFile f(root.filePath(name + QStringLiteral("/tun_flags")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(flags);
    };
    QCOMPARE(GetTapAdapter(root.path()), QString());
    device(QStringLiteral("eth0"), QByteArray());
    device(QStringLiteral("tun0"), "0x1001\n");
    // Neither device may match: eth0 has no flags file, and 0x1001 carries the TUN bit (0x0001)
    // and not the TAP bit (0x0002).
    QCOMPARE(GetTapAdapter(root.path()), QString());
    // tap1 is made before tap0, yet tap0 is expected, so the result must not depend on the order
    // of creation.
    device(QStringLiteral("tap1"), "0x1002\n");
    device(QStringLiteral("tap0"), "0x1002\n");
    QCOMPARE(GetTapAdapter(root.path()), QStringLiteral("tap0"));
}

void TestManagementLines::probeAndReply()
{
    // The probe's bytes are proven against the lab's real OpenVPN servers (tst_vpn_lab's
    // reachability rows); here only how a reply is judged.
    QVERIFY(IsOpenVpnReply(QByteArray::fromHex("001a40")));
    // The accepted reply without its third byte: two bytes are not enough to judge by.
    QVERIFY(!IsOpenVpnReply(QByteArray::fromHex("001a")));
    // Another kind of server may answer on the same port; an HTTP reply must not count as OpenVPN.
    QVERIFY(!IsOpenVpnReply(QByteArray("HTTP/1.0 400 Bad Request\r\n")));
}

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestManagementLines)
#include "tst_management_lines.moc"
