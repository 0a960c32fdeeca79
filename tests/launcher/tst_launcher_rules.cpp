// The launcher's rules without processes: the wire format, the command line split and
// allow-list, the configuration scan.
#include "launcher/caller_paths.h"
#include "launcher/command_line_check.h"
#include "launcher/launcher_protocol.h"

#include <QtTest>

using namespace LauncherProtocol;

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
    void configScan_data();
    void configScan();
    void dataDirectoryFollowsTheInstalledMode_data();
    void dataDirectoryFollowsTheInstalledMode();
};

void TestLauncherRules::startMessageIsUtf16WithThreeNuls()
{
    const QByteArray bytes =
        encodeStartMessage(QStringLiteral("/d"), QStringLiteral("--x ä"), QStringLiteral("pw\n"));
    // "/d" NUL "--x ä" NUL "pw" LF NUL, two bytes each, little-endian.
    const QByteArray expected("/\0d\0\0\0-\0-\0x\0 \0\xe4\0\0\0p\0w\0\n\0\0\0", 26);
    QCOMPARE(bytes, expected);
    const auto decoded = decodeStartMessage(bytes);
    QVERIFY(decoded);
    QCOMPARE(decoded->workingDirectory, QStringLiteral("/d"));
    QCOMPARE(decoded->commandLine, QStringLiteral("--x ä"));
    QCOMPARE(decoded->stdinText, QStringLiteral("pw\n"));
}

void TestLauncherRules::decodeRefusesMalformedMessages_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray good =
        encodeStartMessage(QStringLiteral("/d"), QStringLiteral("c"), QStringLiteral("p"));
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("odd length") << good + 'x';
    QTest::newRow("no final NUL") << good.left(good.size() - 2);
    QTest::newRow("two fields") << QByteArray("/\0d\0\0\0c\0\0\0", 10);
    QTest::newRow("four fields") << good + QByteArray("x\0\0\0", 4);
    QTest::newRow("unpaired surrogate") << QByteArray("/\0\x00\xd8\0\0c\0\0\0p\0\0\0", 14);
    QTest::newRow("too large") << encodeStartMessage(QString(MaxMessageBytes, QLatin1Char('a')), QString(),
                                                     QString());
}

void TestLauncherRules::decodeRefusesMalformedMessages()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(!decodeStartMessage(bytes));
}

void TestLauncherRules::stopMessage_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("stdinText");
    QTest::addColumn<qint64>("pid"); // 0: not a stop
    QTest::newRow("stop") << QString() << QStringLiteral("stop 4711") << QString() << qint64(4711);
    QTest::newRow("a start") << QStringLiteral("/d") << QStringLiteral("stop 4711") << QString() << qint64(0);
    QTest::newRow("with stdin text") << QString() << QStringLiteral("stop 4711") << QStringLiteral("x")
                                     << qint64(0);
    QTest::newRow("negative") << QString() << QStringLiteral("stop -1") << QString() << qint64(0);
    QTest::newRow("signed") << QString() << QStringLiteral("stop +12") << QString() << qint64(0);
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
    const auto message = decodeStartMessage(encodeStartMessage(directory, command, stdinText));
    QVERIFY(message);
    QCOMPARE(stopMessagePid(*message).value_or(0), pid);
    if (pid)
        QCOMPARE(encodeStopMessage(pid), encodeStartMessage(directory, command, stdinText));
}

void TestLauncherRules::repliesReadAsTheClientReadsThem_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<qint64>("errorNumber");
    QTest::addColumn<qint64>("pid");
    QTest::addColumn<QString>("errorMessage");
    QTest::addColumn<int>("lineCount");
    QTest::newRow("success") << encodeSuccessReply(0x1f2e, QStringLiteral("Process ID")) << qint64(0)
                             << qint64(0x1f2e) << QString() << 3;
    QTest::newRow("error") << encodeErrorReply(13, QStringLiteral("CheckConfig (a)"), QStringLiteral("m"))
                           << qint64(13) << qint64(0) << QStringLiteral("CheckConfig (a)") << 3;
    QTest::newRow("a zero error number still fails")
        << encodeErrorReply(0, QStringLiteral("s"), QStringLiteral("m")) << qint64(1) << qint64(0)
        << QStringLiteral("s") << 3;
    QTest::newRow("line ends inside fields stay inside")
        << encodeErrorReply(1, QStringLiteral("a\nb"), QStringLiteral("c\nd")) << qint64(1) << qint64(0)
        << QStringLiteral("a b") << 3;
    QTest::newRow("decimal pid") << QByteArray("0\0\n\0001\0002\0", 8) << qint64(0) << qint64(12) << QString()
                                 << 2;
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
    QVERIFY(reply.size() <= MaxReplyBytes);
    const Reply parsed = parseReply(reply);
    QCOMPARE(parsed.errorNumber, errorNumber);
    QCOMPARE(parsed.pid, pid);
    QCOMPARE(parsed.errorMessage, errorMessage);
    QCOMPARE(parsed.lines.size(), lineCount);
}

void TestLauncherRules::socketPathFollowsTheInstance()
{
    qunsetenv("VELMORA_LAUNCHER_SOCKET");
    qputenv("VELMORA_SERVICE_RUN_DIR", "/run/x");
    QCOMPARE(socketPath(QStringLiteral("Orvane")), QStringLiteral("/run/x/ovpn-launcher-Orvane.sock"));
    // A separator in the instance name never leaves the run directory.
    QCOMPARE(socketPath(QStringLiteral("../a/b")),
             QStringLiteral("/run/x/ovpn-launcher-\\x2e.\\x2fa\\x2fb.sock"));
    QCOMPARE(socketPath(QString()), QString());
    QCOMPARE(socketPath(QString(200, QLatin1Char('a'))), QString());
    qputenv("VELMORA_LAUNCHER_SOCKET", "/tmp/t.sock");
    QCOMPARE(socketPath(QStringLiteral("Orvane")), QStringLiteral("/tmp/t.sock"));
    qunsetenv("VELMORA_LAUNCHER_SOCKET");
    qunsetenv("VELMORA_SERVICE_RUN_DIR");
}

void TestLauncherRules::splitFollowsTheClientsQuoting_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("arguments"); // {"<refused>"} when refused
    const QStringList refused{QStringLiteral("<refused>")};
    QTest::newRow("blanks") << QStringLiteral("  a  b\tc ") << QStringList{"a", "b", "c"};
    QTest::newRow("quoted blank") << QStringLiteral("--x \"a b\"") << QStringList{"--x", "a b"};
    QTest::newRow("quotes join") << QStringLiteral("a\"b c\"d") << QStringList{"ab cd"};
    QTest::newRow("empty quotes") << QStringLiteral("a \"\" b") << QStringList{"a", "", "b"};
    QTest::newRow("escapes in quotes")
        << QStringLiteral("\"..\\\\log \\\"x\\\" \\n\"") << QStringList{"..\\log \"x\" \\n"};
    QTest::newRow("backslash outside quotes") << QStringLiteral("a\\\\b") << QStringList{"a\\\\b"};
    QTest::newRow("open quote") << QStringLiteral("--x \"a") << refused;
    QTest::newRow("line end") << QStringLiteral("--x a\n--up b") << refused;
    QTest::newRow("NUL") << QStringLiteral("--x a") + QChar(u'\0') << refused;
    QTest::newRow("empty") << QString() << QStringList{};
}

void TestLauncherRules::splitFollowsTheClientsQuoting()
{
    QFETCH(QString, line);
    QFETCH(QStringList, arguments);
    const auto split = SplitClientCommandLine(line);
    QCOMPARE(split.value_or(QStringList{QStringLiteral("<refused>")}), arguments);
}

void TestLauncherRules::clientCommandLinesAreAccepted_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("log");
    QTest::addColumn<QStringList>("others");
    QTest::newRow("everything the client builds")
        << QStringLiteral(
               "--config lab.ovpn --remote vpn.velmora.lab --port 443 --proto tcp-client --http-proxy "
               "proxy.lab 8080 auto --log-append \"../log/openvpn.log\" --tls-cipher "
               "\"DEFAULT:@SECLEVEL=0\" --management 127.0.0.1 3334 stdin")
        << QStringLiteral("lab.ovpn") << QStringLiteral("../log/openvpn.log")
        << QStringList{"--remote",     "vpn.velmora.lab",
                       "--port",       "443",
                       "--proto",      "tcp-client",
                       "--http-proxy", "proxy.lab",
                       "8080",         "auto",
                       "--log-append", "../log/openvpn.log",
                       "--tls-cipher", "DEFAULT:@SECLEVEL=0",
                       "--management", "127.0.0.1",
                       "3334",         "stdin"};
    QTest::newRow("no proxy, no log, udp, address")
        << QStringLiteral("--config sub/a.conf --remote 198.18.0.1 --port 1194 --proto udp --tls-cipher "
                          "\"TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384\" --management 127.0.0.1 3334 stdin")
        << QStringLiteral("sub/a.conf") << QString()
        << QStringList{"--remote",     "198.18.0.1", "--port",       "1194",
                       "--proto",      "udp",        "--tls-cipher", "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384",
                       "--management", "127.0.0.1",  "3334",         "stdin"};
    QTest::newRow("config only") << QStringLiteral("--config a") << QStringLiteral("a") << QString()
                                 << QStringList{};
}

void TestLauncherRules::clientCommandLinesAreAccepted()
{
    QFETCH(QString, line);
    QFETCH(QString, config);
    QFETCH(QString, log);
    QFETCH(QStringList, others);
    const CommandLineCheck check = CheckClientCommandLine(line);
    QVERIFY2(check.result, qPrintable(check.refusal));
    QCOMPARE(check.result->configPath, config);
    QCOMPARE(check.result->logAppendPath, log);
    QCOMPARE(check.result->otherArguments, others);
}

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
    QTest::newRow("a second config") << QStringLiteral("--config b.ovpn") << QStringLiteral("twice");
    QTest::newRow("an option as a value")
        << QStringLiteral("--remote --up") << QStringLiteral("needs 1 value");
    QTest::newRow("quoted option as a value")
        << QStringLiteral("--tls-cipher \"--up\"") << QStringLiteral("needs 1 value");
    QTest::newRow("missing value") << QStringLiteral("--port") << QStringLiteral("needs 1 value");
    QTest::newRow("a bare word") << QStringLiteral("--port 1 up") << QStringLiteral("is not an option");
    QTest::newRow("single dash") << QStringLiteral("-up x") << QStringLiteral("is not an option");
    QTest::newRow("port out of range") << QStringLiteral("--port 65536") << QStringLiteral("--port");
    QTest::newRow("proto udp6") << QStringLiteral("--proto udp6") << QStringLiteral("--proto");
    QTest::newRow("remote with a dash") << QStringLiteral("--remote -x") << QStringLiteral("--remote");
    QTest::newRow("remote with a blank") << QStringLiteral("--remote \"a b\"") << QStringLiteral("--remote");
    QTest::newRow("management on all addresses")
        << QStringLiteral("--management 0.0.0.0 3334 stdin") << QStringLiteral("--management");
    QTest::newRow("management password file")
        << QStringLiteral("--management 127.0.0.1 3334 /etc/shadow") << QStringLiteral("--management");
    QTest::newRow("proxy without auto")
        << QStringLiteral("--http-proxy p 8080 basic") << QStringLiteral("--http-proxy");
    QTest::newRow("cipher with a blank")
        << QStringLiteral("--tls-cipher \"A B\"") << QStringLiteral("--tls-cipher");
    QTest::newRow("Windows log path")
        << QStringLiteral("--log-append \"..\\\\log\\\\openvpn.log\"") << QStringLiteral("--log-append");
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

void TestLauncherRules::configScan_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("lab client") << QByteArray(
                                       "client\ndev tap\nmanagement-hold\nauth-user-pass\n<ca>\n-----BEGIN "
                                       "CERTIFICATE-----\nplugin x\n-----END CERTIFICATE-----\n</ca>\n")
                                << true;
    QTest::newRow("script-security 1") << QByteArray("script-security 1\n") << true;
    QTest::newRow("comments") << QByteArray("# plugin x\n; script-security 3\n") << true;
    QTest::newRow("script-security 2") << QByteArray("client\n  script-security 2\nup ./x.sh\n") << false;
    QTest::newRow("script-security without level") << QByteArray("script-security\n") << false;
    QTest::newRow("plugin") << QByteArray("plugin /tmp/x.so\n") << false;
    QTest::newRow("plugin with dashes") << QByteArray("--plugin /tmp/x.so\n") << false;
    QTest::newRow("plugin after tab") << QByteArray("\tplugin\t/tmp/x.so\r\n") << false;
    QTest::newRow("iproute") << QByteArray("iproute /tmp/ip\n") << false;
    QTest::newRow("nested config") << QByteArray("config /tmp/other.conf\n") << false;
    QTest::newRow("daemon") << QByteArray("daemon\n") << false;
    QTest::newRow("cd") << QByteArray("cd /\n") << false;
    QTest::newRow("chroot") << QByteArray("chroot /\n") << false;
    QTest::newRow("after an inline block") << QByteArray("<ca>\nx\n</ca>\nplugin y\n") << false;
}

void TestLauncherRules::configScan()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, accepted);
    QCOMPARE(!ScanConfigText(content).has_value(), accepted);
}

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
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("hklm.ini")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(hive);
    file.close();
    qputenv("VELMORA_HKLM", QFile::encodeName(file.fileName()));
    qputenv("VELMORA_COMMON_APPDATA", "/common");
    qputenv("VELMORA_LAUNCHER_DATA_HOME", dataHome.toUtf8());
    const QString data = CallerDataDirectory(QStringLiteral("/home/u"));
    qunsetenv("VELMORA_LAUNCHER_DATA_HOME");
    QCOMPARE(data, expected);
    QCOMPARE(CallerConfigDirectory(data), expected + QStringLiteral("/ovpn/config"));
}

QTEST_GUILESS_MAIN(TestLauncherRules)
#include "tst_launcher_rules.moc"
