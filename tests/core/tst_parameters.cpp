// The settings file: defaults, slots, migration, virtual port names, rewrite rules, bad input.
#include "client/core/parameters.h"
#include "common/ini_file.h"
#include "common/text_helpers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// The scramble key shared by the reads, writes and direct DecodePassword calls below. What one
// call stored can be decoded by the next only while they all pass the same key.
const QString Key = QStringLiteral("TestKey0123456789");

// Writes the bytes exactly as given, without text translation, so the CRLF line ends in the
// fixtures reach the parser unchanged. The QFile closes when the function returns, which puts the
// content on disk before ReadParameters opens the path. Failure ends the program through qFatal,
// because QVERIFY leaves its function with a plain return and cannot be used in one that returns a
// value. The path is valid only as long as the caller's QTemporaryDir lives.
QString writeFile(const QTemporaryDir &dir, const QByteArray &content)
{
    const QString path = dir.filePath(QStringLiteral("velmora.INI"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write fixture");
    f.write(content);
    return path;
}

// Gives the raw file for checks that IniFile would hide, such as line ends, comments and leftover
// text. A file that can't be opened reads as empty.
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

// Qt Test runs the private slots as tests in the order declared, and a slot ending in _data fills
// the table for its namesake instead of running as a test. Tests use their own temporary folder
// and their own tGlobal and tServerList, so they don't build on each other. The exception is
// locateConfiguration, which changes environment variables and the process-wide GlobalSettings.
class TestParameters : public QObject
{
    Q_OBJECT

private slots:
    void withoutFileOneDefaultServer();
    void serverSlotsWithGaps();
    void writeDeletesEmptySlotKeys();
    void plainPasswordsAreMigrated();
    void emptyPasswordStoredAsEmptyCrypt();
    void undecodableScrambleGivesEmpty();
    void useProxyAutoReadsAsNone();
    void virtualPortNames_data();
    void virtualPortNames();
    void writeKeepsReadOnlyAndUnknownKeys();
    void writeOrderOfANewFile();
    void badInputTakesDefaults_data();
    void badInputTakesDefaults();
    void fileIsPrivate();
    void portOutsideTableTakesFirst();
    void roundTripOfAFullList();
    void secretsOutsideTheNarrowFormSurvive_data();
    void secretsOutsideTheNarrowFormSurvive();
    void locateConfiguration_data();
    void locateConfiguration();
    void deploymentServer_data();
    void deploymentServer();
    void settingsFileIsCheckedBeforeUse_data();
    void settingsFileIsCheckedBeforeUse();
    void modeFollowsTheFolder_data();
    void modeFollowsTheFolder();
    void saveKeepsWhatOthersSavedMeanwhile_data();
    void saveKeepsWhatOthersSavedMeanwhile();
};

void TestParameters::withoutFileOneDefaultServer()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("missing.INI"));
    tGlobal g;
    tServerList s;
    // The fourth argument is the list of port names already present, used to pick the virtual port
    // names. It is empty in the tests that don't look at those names, so the result doesn't depend
    // on the machine.
    ReadParameters(path, g, s, {}, Key);
    QCOMPARE(s[0].name, QStringLiteral("Orvane"));
    QCOMPARE(s[0].servername, DefaultVpnServerDNSIP);
    QCOMPARE(s[0].webport, QStringLiteral("10443"));
    QCOMPARE(s[0].version, QStringLiteral("1"));
    QCOMPARE(s[0].tls_cipher, QStringLiteral("DEFAULT:@SECLEVEL=0"));
    // Only slot 0 gets the default entry. An empty name is what marks a slot as unused, here and
    // in the later tests.
    for (int i = 1; i < ServerSlotCount; ++i)
        QVERIFY(s[size_t(i)].name.isEmpty());
    QCOMPARE(g.use_proxy, QStringLiteral("none"));
    QCOMPARE(g.proxy_port, QStringLiteral("8080"));
    QCOMPARE(g.ErrorCountConnOrvane, 3);
    QCOMPARE(g.ConnectButtonName, QStringLiteral("Orvane"));
    QCOMPARE(g.portalurl, QStringLiteral("/portal"));
    QCOMPARE(g.TreiberMulti, 0.1);
    QVERIFY(g.DisablePolling);
    QVERIFY(!QFile::exists(path)); // the first write creates it, not the read
}

void TestParameters::serverSlotsWithGaps()
{
    QTemporaryDir dir;
    // The slot comes from the number in the section name, not from the position in the file:
    // SERVER5 is the second section but must land in s[5]. It leaves out webport and gives
    // tls_cipher without a value, to cover both ways a setting can be lacking.
    const QString path = writeFile(dir, "[SERVER0]\r\nname=First\r\nservername=a.example\r\n"
                                        "[SERVER5]\r\nname=Fifth\r\nservername=b.example\r\nversion=2\r\n"
                                        "tls_cipher=\r\n");
    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, {}, Key);
    QCOMPARE(s[0].name, QStringLiteral("First"));
    QCOMPARE(s[5].name, QStringLiteral("Fifth"));
    QCOMPARE(s[5].version, QStringLiteral("2"));
    // A key that is present but empty counts like a missing one here, so slot 5 gets the default
    // cipher rather than an empty string.
    QCOMPARE(s[5].tls_cipher, QStringLiteral("DEFAULT:@SECLEVEL=0"));
    QCOMPARE(s[5].webport, QStringLiteral("10443"));
    for (int i : {1, 2, 3, 4, 6, 63})
        QVERIFY(s[size_t(i)].name.isEmpty());
}

void TestParameters::writeDeletesEmptySlotKeys()
{
    QTemporaryDir dir;
    // Slot 7 mixes keys the client manages with one it doesn't know, custom. Clearing the slot
    // must remove the former and leave the latter, so the section itself survives the save.
    const QString path = writeFile(dir, "[SERVER0]\r\nname=First\r\nservername=a.example\r\n"
                                        "[SERVER7]\r\nname=Seven\r\nservername=c.example\r\npassword=abc\r\n"
                                        "custom=kept\r\n");
    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, {}, Key);
    s[7] = tServer{}; // the user removed the entry
    QVERIFY(WriteParameters(path, g, s, Key));
    // A new IniFile reads the saved file from disk, so the checks below see what was stored and
    // not what the structs hold in memory.
    IniFile ini(path);
    QVERIFY(!ini.valueExists(QStringLiteral("SERVER7"), QStringLiteral("name")));
    QVERIFY(!ini.valueExists(QStringLiteral("SERVER7"), QStringLiteral("servername")));
    QVERIFY(!ini.valueExists(QStringLiteral("SERVER7"), QStringLiteral("password")));
    QCOMPARE(ini.readString(QStringLiteral("SERVER7"), QStringLiteral("custom"), QString()),
             QStringLiteral("kept"));
    QCOMPARE(ini.readString(QStringLiteral("SERVER0"), QStringLiteral("name"), QString()),
             QStringLiteral("First"));
}

// Covers a file that still has its passwords in plain text. Reading it is enough to convert it: no
// WriteParameters call appears here, yet the plain keys are gone from the disk afterwards and the
// _crypt keys hold the scrambled text.
void TestParameters::plainPasswordsAreMigrated()
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, "[GENERAL]\r\nlogin_password=s3cret\r\nproxy_password=px\r\n");
    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, {}, Key);
    QCOMPARE(g.login_password, QStringLiteral("s3cret"));
    QCOMPARE(g.proxy_password, QStringLiteral("px"));
    IniFile ini(path);
    QVERIFY(!ini.valueExists(QStringLiteral("GENERAL"), QStringLiteral("login_password")));
    QVERIFY(!ini.valueExists(QStringLiteral("GENERAL"), QStringLiteral("proxy_password")));
    QCOMPARE(DecodePassword(
                 ini.readString(QStringLiteral("GENERAL"), QStringLiteral("login_password_crypt"), {}), Key),
             QStringLiteral("s3cret"));
    // The search over the raw bytes also finds the password outside the two keys checked above,
    // for instance in a line left behind by the rewrite.
    QVERIFY(!readBytes(path).contains("s3cret"));
    // Read again: the scrambled key is used now.
    tGlobal g2;
    // g2 starts fresh and the plain key no longer exists, so this value can only come from
    // login_password_crypt.
    ReadParameters(path, g2, s, {}, Key);
    QCOMPARE(g2.login_password, QStringLiteral("s3cret"));
}

void TestParameters::emptyPasswordStoredAsEmptyCrypt()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("new.INI"));
    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, {}, Key);
    QVERIFY(WriteParameters(path, g, s, Key));
    IniFile ini(path);
    QVERIFY(ini.valueExists(QStringLiteral("GENERAL"), QStringLiteral("login_password_crypt")));
    // The default "x" separates the two cases: a missing key would return "x", a key stored
    // without a value returns an empty string, which compares equal to QString().
    QCOMPARE(ini.readString(QStringLiteral("GENERAL"), QStringLiteral("login_password_crypt"),
                            QStringLiteral("x")),
             QString());
    QVERIFY(readBytes(path).contains("login_password_crypt=\r\n"));
}

// A damaged scramble must read as an empty secret, not as garbage or a failed read. The stored
// form uses groups of three digits, and the samples break it in different ways: 12ab56 has the
// length of two groups but contains letters, 1234 leaves one digit over after the first group, and
// xyz has the length of one group without any digit.
void TestParameters::undecodableScrambleGivesEmpty()
{
    QTemporaryDir dir;
    const QString path =
        writeFile(dir, "[GENERAL]\r\nlogin_password_crypt=12ab56\r\n"
                       "[SERVER0]\r\nname=A\r\nservername=a\r\npassword=1234\r\nCert=xyz\r\n");
    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, {}, Key);
    QCOMPARE(g.login_password, QString());
    QCOMPARE(s[0].password, QString());
    QCOMPARE(s[0].certificate, QString());
}

// The value auto is not kept: it reads as none, the same result as for a file without the key.
void TestParameters::useProxyAutoReadsAsNone()
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, "[GENERAL]\r\nuse_proxy=auto\r\n");
    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, {}, Key);
    QCOMPARE(g.use_proxy, QStringLiteral("none"));
}

// The name COM0 asks for a free choice and is replaced by the lowest number that is neither in the
// ports list nor taken by the other name. With COM1 and COM2 present, two free choices give COM3
// and then COM4. Other names are kept as they are.
void TestParameters::virtualPortNames_data()
{
    QTest::addColumn<QString>("vcom1");
    QTest::addColumn<QString>("vcom2");
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QString>("expected1");
    QTest::addColumn<QString>("expected2");
    const QStringList two = {QStringLiteral("COM1"), QStringLiteral("COM2")};
    QTest::newRow("both free choice") << "COM0"
                                      << "COM0" << two << "COM3"
                                      << "COM4";
    QTest::newRow("no ports") << "COM0"
                              << "COM0" << QStringList() << "COM1"
                              << "COM2";
    // The fixed second name counts as taken although it is not in the port list. COM1 and COM2
    // exist and COM3 is reserved, so the first free choice skips to COM4.
    QTest::newRow("second fixed") << "COM0"
                                  << "COM3" << two << "COM4"
                                  << "COM3";
    QTest::newRow("first fixed") << "COM5"
                                 << "COM0" << two << "COM5"
                                 << "COM3";
    // The comparison with COM0 respects case, so com0 is kept as an ordinary name.
    QTest::newRow("lower case is not the choice") << "com0"
                                                  << "COM7" << two << "com0"
                                                  << "COM7";
    // Fills COM1 to COM255, which exhausts the search. Both names then stay COM0; a search that
    // went one number further would give COM256 and fail the row.
    QStringList all;
    for (int i = 1; i <= 255; ++i)
        all << QStringLiteral("COM%1").arg(i);
    QTest::newRow("no free number") << "COM0"
                                    << "COM0" << all << "COM0"
                                    << "COM0";
}

void TestParameters::virtualPortNames()
{
    QFETCH(QString, vcom1);
    QFETCH(QString, vcom2);
    QFETCH(QStringList, ports);
    QTemporaryDir dir;
    // The two-argument form of arg() replaces both places in one pass, so text from the first name
    // is not searched again for a place marker.
    const QString path = writeFile(
        dir, QStringLiteral("[GENERAL]\r\nVCOM1_name=%1\r\nVCOM2_name=%2\r\n").arg(vcom1, vcom2).toLatin1());
    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, ports, Key);
    // QTEST compares with the named column of the current row, so the expected value needs no
    // QFETCH of its own.
    QTEST(g.VCOM1.com, "expected1");
    QTEST(g.VCOM2.com, "expected2");
}

void TestParameters::writeKeepsReadOnlyAndUnknownKeys()
{
    QTemporaryDir dir;
    // The section is spelled [General] while the client and the checks below ask for GENERAL, so
    // section names have to match without regard to case. If they didn't, ApplicationName would
    // not be found and the save would add a second section.
    const QString path = writeFile(dir, "; a comment\r\n[General]\r\nApplicationName=Acme\r\nCustomKey=42\r\n"
                                        "ApplDebug=1\r\n[Other]\r\nx=y\r\n");
    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, {}, Key);
    QCOMPARE(g.ApplicationName, QStringLiteral("Acme"));
    // The file has no server entry, so slot 0 gets the default one, and its name comes from
    // ApplicationName: Acme here, Orvane when that key is absent.
    QCOMPARE(s[0].name, QStringLiteral("Acme"));
    g.extended_logging = true;
    QVERIFY(WriteParameters(path, g, s, Key));
    IniFile ini(path);
    QCOMPARE(ini.readString(QStringLiteral("GENERAL"), QStringLiteral("ApplicationName"), {}),
             QStringLiteral("Acme"));
    QCOMPARE(ini.readString(QStringLiteral("GENERAL"), QStringLiteral("CustomKey"), {}),
             QStringLiteral("42"));
    QCOMPARE(ini.readString(QStringLiteral("Other"), QStringLiteral("x"), {}), QStringLiteral("y"));
    QVERIFY(ini.readBool(QStringLiteral("GENERAL"), QStringLiteral("extended_logging"), false));
    QVERIFY(readBytes(path).contains("; a comment"));
}

// Pins the order in which a save lays out a file that didn't exist before. A setting added to the
// write, or moved within it, has to be entered at the same place in this list. Keys that are only
// read, such as ApplicationName, must not appear.
void TestParameters::writeOrderOfANewFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("order.INI"));
    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, {}, Key);
    QVERIFY(WriteParameters(path, g, s, Key));
    IniFile ini(path);
    const QStringList expected = {"OverrideIEProxy",
                                  "proxy_name",
                                  "use_proxy",
                                  "proxy_port",
                                  "proxy_username",
                                  "proxy_password_crypt",
                                  "login_username",
                                  "login_password_crypt",
                                  "remember_me",
                                  "dont_show_connectpanel",
                                  "extended_logging",
                                  "dont_dnscheck",
                                  "dont_portcheck",
                                  "connect_after_programstart",
                                  "port",
                                  "port_choice",
                                  "ErrorCountConnOrvane",
                                  "vpnServerDNSIP",
                                  "VCOM_overwrite_connection",
                                  "VCOM1_name",
                                  "VCOM1_port",
                                  "VCOM1_inactive",
                                  "VCOM1_present",
                                  "VCOM2_name",
                                  "VCOM2_port",
                                  "VCOM2_inactive",
                                  "VCOM2_present",
                                  "ConfigBindIP",
                                  "L2ovl3_enable",
                                  "L2ovl3_Log_enable",
                                  "lastSelectedServer"};
    QCOMPARE(ini.keys(QStringLiteral("GENERAL")), expected);
    // Just the one filled slot gets a section; the empty ones leave no trace in a new file.
    QCOMPARE(ini.sections(), QStringList({"GENERAL", "SERVER0"}));
    QCOMPARE(ini.keys(QStringLiteral("SERVER0")),
             QStringList({"name", "servername", "username", "password", "serverfile", "checkip", "webport",
                          "version", "Cert", "CA", "tls_cipher"}));
    // Checks the stored spelling of a true value, which is the digit 1 and not a word.
    QVERIFY(readBytes(path).contains("VCOM1_inactive=1\r\n"));
}

// In these rows the settings checked by the test are either missing or malformed, so one set of
// expected defaults fits them all. Intact values beside the damage, such as proxy_port in the
// truncated row, are not compared.
void TestParameters::badInputTakesDefaults_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("binary") << QByteArray("\x00\x01\xff\xfe[GEN\x00RAL]\x00port=zz", 24);
    // The file stops right after the equals sign, without value or line end, as after an
    // interrupted write. The counter must then take its default of 3 and not 0.
    QTest::newRow("truncated") << QByteArray("[GENERAL]\r\nproxy_port=3128\r\nErrorCountConnOrvane=");
    QTest::newRow("no equals") << QByteArray("[GENERAL]\r\njust text\r\nport\r\n");
    // Numbers are accepted whole or not at all: x1 and 3.5 are not cut down to 1 and 3 but
    // replaced by the defaults. For port that is 0, so reading x1 as 1 would show. The twenty
    // nines exceed even a 64-bit integer, and RetryPortCheck must come out as 3 and not as a
    // wrapped number.
    QTest::newRow("invalid numbers") << QByteArray("[GENERAL]\r\nport=x1\r\nErrorCountConnOrvane=3.5\r\n"
                                                   "VCOM1_inactive=yes\r\nTreiberMulti=abc\r\n"
                                                   "RetryPortCheck=99999999999999999999\r\n");
    QTest::newRow("duplicate sections")
        << QByteArray("[GENERAL]\r\n[GENERAL]\r\nport=q\r\n[SERVER0]\r\n[SERVER0]\r\n");
    // 2 << 20 is 2097152, so this is one line of about two megabytes. The test doesn't demand a
    // certain proxy_name from it, only that the value read first survives a save and a second
    // read.
    QTest::newRow("huge value") << (QByteArray("[GENERAL]\r\nproxy_name=") + QByteArray(2 << 20, 'a') +
                                    "\r\n");
}

void TestParameters::badInputTakesDefaults()
{
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString path = writeFile(dir, content);
    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, {}, Key);
    QCOMPARE(g.port, 0);
    QCOMPARE(g.ErrorCountConnOrvane, 3);
    QCOMPARE(g.RetryPortCheck, 3);
    QVERIFY(g.VCOM1.inactive);
    QCOMPARE(g.TreiberMulti, 0.1);
    QCOMPARE(s[0].name, QStringLiteral("Orvane"));
    // A later write gives a file that reads back the same values.
    QVERIFY(WriteParameters(path, g, s, Key));
    // Fresh structs, so that nothing left over from the first read can make the second one look
    // right.
    tGlobal g2;
    tServerList s2;
    ReadParameters(path, g2, s2, {}, Key);
    QCOMPARE(g2.port, 0);
    QCOMPARE(g2.proxy_name, g.proxy_name);
    QCOMPARE(s2[0].name, QStringLiteral("Orvane"));
}

void TestParameters::fileIsPrivate()
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, "[GENERAL]\r\n");
    // Starts with a file that others may read, mode 0604, in the private folder that QTemporaryDir
    // creates. Those rights have to be gone after the read and the save.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, {}, Key);
    QVERIFY(WriteParameters(path, g, s, Key));
    const QFileDevice::Permissions p = QFile::permissions(path);
    QVERIFY(p.testFlag(QFileDevice::ReadOwner) && p.testFlag(QFileDevice::WriteOwner));
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteOther | QFileDevice::ExeOther;
    // QFile::permissions also reports what the calling user may do, in separate flags. The group
    // and other bits are therefore masked out and compared with none, instead of comparing the
    // whole set.
    QCOMPARE(p & others, QFileDevice::Permissions());
}

void TestParameters::portOutsideTableTakesFirst()
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, "[GENERAL]\r\nport=7\r\nport_choice=5\r\n");
    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, {}, Key);
    // The value 7 is a valid number but outside the range accepted for port, so it becomes 0. Only
    // port is corrected in this way; port_choice keeps its 5.
    QCOMPARE(g.port, 0);
    QCOMPARE(g.port_choice, 5); // the server test refuses it later, with its own message
}

void TestParameters::roundTripOfAFullList()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("full.INI"));
    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, {}, Key);
    // Fills every slot, so the last one is tested as well. The slot number is part of most values
    // and the version alternates between 1 and 2, so entries that were swapped or shifted by one
    // fail the comparison.
    for (int i = 0; i < ServerSlotCount; ++i) {
        tServer &e = s[size_t(i)];
        e.name = QStringLiteral("Server %1").arg(i);
        e.servername = QStringLiteral("host%1.example").arg(i);
        e.username = QStringLiteral("user%1").arg(i);
        // Quotes, semicolon, equals sign and brackets have a meaning in an INI file, and the
        // umlauts are not ASCII. They have to come back unchanged because the password is stored
        // scrambled, not as written.
        e.password = QStringLiteral("pässwörd \"%1\" ;=[]").arg(i);
        e.webport = QStringLiteral("443");
        e.version = (i % 2) ? QStringLiteral("2") : QStringLiteral("1");
        // The text contains line breaks, which would split an entry if it were stored as it is. It
        // must go onto one line in the file and come back with its breaks.
        e.certificate =
            QStringLiteral("-----BEGIN CERTIFICATE-----\nMIIB%1\n-----END CERTIFICATE-----\n").arg(i);
        e.tls_cipher = QStringLiteral("HIGH");
    }
    // The euro sign lies outside Latin-1, so this password takes the wide storage form while the
    // server passwords above take the narrow one. Both forms occur in the same file.
    g.login_password = QStringLiteral("€uro");
    g.proxy_port = QStringLiteral("3128");
    QVERIFY(WriteParameters(path, g, s, Key));
    tGlobal g2;
    tServerList s2;
    ReadParameters(path, g2, s2, {}, Key);
    QCOMPARE(g2.login_password, g.login_password);
    QCOMPARE(g2.proxy_port, g.proxy_port);
    for (int i = 0; i < ServerSlotCount; ++i) {
        QCOMPARE(s2[size_t(i)].name, s[size_t(i)].name);
        QCOMPARE(s2[size_t(i)].password, s[size_t(i)].password);
        QCOMPARE(s2[size_t(i)].certificate, s[size_t(i)].certificate);
        QCOMPARE(s2[size_t(i)].version, s[size_t(i)].version);
    }
}

// Three digits per character are enough for codes up to 255. The paragraph sign and the umlauts
// are within Latin-1 and fit; the euro sign (U+20AC, 8364) and the Cyrillic letters don't, and a
// password with even one such character is stored in the wide form.
void TestParameters::secretsOutsideTheNarrowFormSurvive_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("narrow"); // stored in the three-digit form that every reader knows
    QTest::newRow("ascii") << QStringLiteral("abc DEF 123 !\"§") << true;
    QTest::newRow("latin-1") << QStringLiteral("Grüße ß") << true;
    QTest::newRow("euro") << QStringLiteral("€uro") << false;
    QTest::newRow("cyrillic") << QStringLiteral("пароль") << false;
}

void TestParameters::secretsOutsideTheNarrowFormSurvive()
{
    QFETCH(QString, password);
    QFETCH(bool, narrow);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("wide.INI"));
    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, {}, Key);
    g.login_password = password;
    s[0].password = password;
    QVERIFY(WriteParameters(path, g, s, Key));
    IniFile ini(path);
    const QString stored =
        ini.readString(QStringLiteral("GENERAL"), QStringLiteral("login_password_crypt"), {});
    // Narrow passwords must be stored exactly as EncodePassword gives them. For a wide one the
    // stored text is compared with itself, so this line says nothing about it and the next two
    // checks apply instead.
    QCOMPARE(stored, narrow ? EncodePassword(password, Key) : stored);
    // A leading tilde marks the wide form. It is not a digit, so it can't be mistaken for the
    // start of a narrow value.
    QCOMPARE(stored.startsWith(QLatin1Char('~')), !narrow);
    if (!narrow)
        QCOMPARE(DecodePassword(stored, Key), QString()); // an older reader gets nothing, never garbage
    tGlobal g2;
    tServerList s2;
    ReadParameters(path, g2, s2, {}, Key);
    // ReadParameters has to tell both forms apart by itself, for the general password as well as
    // for that of a server entry.
    QCOMPARE(g2.login_password, password);
    QCOMPARE(s2[0].password, password);
}

// The hive column is the content of the file named by VELMORA_HKLM, from which the installation
// mode is read. Three cases are easily confused: installed_mode present but empty counts as all;
// the value absent from an existing key gives an empty mode and the user's folder without an
// error; a missing key gives the same result but with an error message.
void TestParameters::locateConfiguration_data()
{
    QTest::addColumn<QByteArray>("hive");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("commonData");
    QTest::addColumn<bool>("error");
    QTest::newRow("empty mode counts as all")
        << QByteArray("[SOFTWARE\\Brakstad\\Velmora]\r\ninstalled_mode=\r\n") << "all" << true << false;
    // Spelled Software instead of SOFTWARE, because the key path has to be found without regard to
    // case.
    QTest::newRow("all") << QByteArray("[Software\\Brakstad\\Velmora]\r\ninstalled_mode=all\r\n") << "all"
                         << true << false;
    QTest::newRow("user") << QByteArray("[SOFTWARE\\Brakstad\\Velmora]\r\ninstalled_mode=user\r\n") << "user"
                          << false << false;
    QTest::newRow("absent value") << QByteArray("[SOFTWARE\\Brakstad\\Velmora]\r\nother=1\r\n") << "" << false
                                  << false;
    QTest::newRow("absent key") << QByteArray("[SOFTWARE\\Elsewhere]\r\n") << "" << false << true;
}

void TestParameters::locateConfiguration()
{
    QFETCH(QByteArray, hive);
    QTemporaryDir dir;
    const QString hklm = dir.filePath(QStringLiteral("hklm.ini"));
    QFile f(hklm);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(hive);
    f.close();
    // The three variables must be set before LocateConfiguration runs, as it takes its file and
    // both base folders from them. They stay set after the test, and the next row replaces them
    // with paths in its own temporary folder.
    qputenv("VELMORA_HKLM", hklm.toLocal8Bit());
    qputenv("VELMORA_COMMON_APPDATA", dir.filePath(QStringLiteral("common")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("user")).toLocal8Bit());
    // The outcome goes into the process-wide GlobalSettings, while the return value is only the
    // error text, empty on success. As the rows share that object, a call must also overwrite what
    // the previous row left, for instance a mode of user when the value is now absent.
    const QString message = LocateConfiguration();
    QTEST(GlobalSettings.InstalledMode, "mode");
    QCOMPARE(GlobalSettings.InstalledPath, QStringLiteral("\\Brakstad\\Velmora"));
    QCOMPARE(GlobalSettings.RegPath, QStringLiteral("\\SOFTWARE\\Brakstad\\Velmora"));
    QFETCH(bool, commonData);
    // Only mode all leads to the common folder. An empty mode ends in the user's own, even when
    // the error is reported.
    const QString base = dir.filePath(commonData ? QStringLiteral("common") : QStringLiteral("user"));
    QCOMPARE(GlobalSettings.ApplicationDataPath, base + QStringLiteral("/Brakstad/Velmora"));
    QFETCH(bool, error);
    QCOMPARE(!message.isEmpty(), error);
    if (error)
        QVERIFY(message.startsWith(QStringLiteral("Could not open the Registry (6).")));
    // The settings path is built from ApplicationDataPath, so it is right only once
    // LocateConfiguration has run.
    QCOMPARE(SettingsFilePath(),
             GlobalSettings.ApplicationDataPath + QStringLiteral("/") + ProgramName + ".INI");
}

// The default server is the deployment's (application.inc beside the program); without one it
// is the maker's placeholder, which the start-up reports as "no server set up".
void TestParameters::deploymentServer_data()
{
    QTest::addColumn<QByteArray>("inc"); // empty: no application.inc
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("checkIp");
    QTest::addColumn<bool>("placeholder");
    QTest::newRow("no file") << QByteArray() << DefaultVpnServerDNSIP << DefaultVpnServerCheckIP << true;
    QTest::newRow("only the path") << QByteArray("[SYSTEM]\r\nPath=\\Brakstad\\Velmora\r\n")
                                   << DefaultVpnServerDNSIP << DefaultVpnServerCheckIP << true;
    QTest::newRow("server and check address")
        << QByteArray("[SYSTEM]\r\nVpnServer=vpn.customer.test\r\nVpnServerCheckIP=198.51.100.7\r\n")
        << "vpn.customer.test"
        << "198.51.100.7" << false;
    // A value made of blanks counts as not set, so the default server stays and is still
    // recognised as the placeholder.
    QTest::newRow("blank value") << QByteArray("[SYSTEM]\r\nVpnServer=  \r\n") << DefaultVpnServerDNSIP
                                 << DefaultVpnServerCheckIP << true;
}

void TestParameters::deploymentServer()
{
    QFETCH(QByteArray, inc);
    QFETCH(QString, server);
    QFETCH(QString, checkIp);
    QFETCH(bool, placeholder);
    // A new folder for each row, so an application.inc from the row before can't be picked up.
    QTemporaryDir program;
    if (!inc.isEmpty()) {
        QFile f(program.filePath(QStringLiteral("application.inc")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file object goes out of scope at the end of this block, which flushes and closes it
        // before the two functions below read it.
        f.write(inc);
    }
    QCOMPARE(DeploymentVpnServer(program.path()), server);
    QCOMPARE(DeploymentVpnServerCheckIP(program.path()), checkIp);
    QCOMPARE(IsPlaceholderServer(server), placeholder);
    // A setting the user stored is never the placeholder; the placeholder in any case is.
    QVERIFY(!IsPlaceholderServer(QStringLiteral("portal.velmora.lab")));
    QVERIFY(IsPlaceholderServer(DefaultVpnServerDNSIP.toUpper()));
}

void TestParameters::settingsFileIsCheckedBeforeUse_data()
{
    // What lies at the settings file's name. Nothing but a regular file of this user (or root,
    // or the shared folder's group) with one name is read or written; a link is never followed.
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("used");
    QTest::newRow("own file") << "file" << true;
    QTest::newRow("symbolic link to another file") << "link" << false;
    QTest::newRow("FIFO") << "fifo" << false;
    QTest::newRow("writable by everyone") << "world-writable" << false;
    QTest::newRow("second name of another file") << "hardlink" << false;
    QTest::newRow("another user's file") << "stranger" << false;
}

void TestParameters::settingsFileIsCheckedBeforeUse()
{
    QFETCH(QString, what);
    QFETCH(bool, used);
    // Only root may give a file away, so without root the row is skipped instead of failing in
    // chown.
    if (what == QLatin1String("stranger") && ::geteuid() != 0)
        QSKIP("needs root to give a file to another user");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("velmora.INI"));
    const QString victim = dir.filePath(QStringLiteral("victim.txt"));
    // The content is a valid settings file with a name that no default uses. If a refused file
    // were read after all, Planted would turn up in slot 0 and give it away.
    const QByteArray content = "[SERVER0]\r\nname=Planted\r\nservername=p.example\r\n";
    {
        // The inner block closes the file before it is copied or linked, so its content is
        // complete on disk by then.
        QFile f(victim);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    const QByteArray native = QFile::encodeName(path);
    if (what == QLatin1String("file") || what == QLatin1String("world-writable") ||
        what == QLatin1String("stranger")) {
        QVERIFY(QFile::copy(victim, path));
        // Sets the mode explicitly, since that of a copy depends on its source and on the umask.
        // Only the world-writable row gets 0666; the other two get 0600, so nothing but the owner
        // sets them apart.
        QVERIFY(::chmod(native.constData(), what == QLatin1String("world-writable") ? 0666 : 0600) == 0);
        if (what == QLatin1String("stranger"))
            QVERIFY(::chown(native.constData(), 65534, 65534) == 0);
    } else if (what == QLatin1String("link")) {
        // QFile::link makes a symbolic link on Unix, unlike ::link in the last branch, which gives
        // the same file a second name and so raises its link count to 2.
        QVERIFY(QFile::link(victim, path));
    } else if (what == QLatin1String("fifo")) {
        // Opening a FIFO for reading normally waits until somebody opens it for writing. Nobody
        // does so here, so a reader that opened it in the plain way would hang the test.
        QVERIFY(::mkfifo(native.constData(), 0600) == 0);
    } else if (what == QLatin1String("hardlink")) {
        QVERIFY(::link(QFile::encodeName(victim).constData(), native.constData()) == 0);
    }
    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, {}, Key); // never blocks, never takes a refused file's entries
    // A refused file is treated like a missing one: slot 0 then holds the default entry, not the
    // planted one.
    QCOMPARE(s[0].name == QLatin1String("Planted"), used);
    QCOMPARE(LastSettingsFileProblem().isEmpty(), used);
    s[3].name = QStringLiteral("Added");
    s[3].servername = QStringLiteral("a.example");
    // The save applies the same check as the read and reports a refusal by returning false. The
    // added entry then stays in memory only.
    QCOMPARE(WriteParameters(path, g, s, Key), used);
    // The file behind a link or a second name is never written.
    QCOMPARE(readBytes(victim), content);
    if (used)
        QVERIFY(readBytes(path).contains("name=Added"));
}

void TestParameters::modeFollowsTheFolder_data()
{
    // In a folder shared with its group (set-group-id, group-writable: an installation for all
    // users) the file is the group's to read and write; elsewhere it is its user's alone. An
    // existing file of this user gets the folder's mode when it is read.
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<int>("oldMode"); // 0: no file yet
    QTest::addColumn<int>("mode");
    QTest::newRow("private folder, new file") << 0700 << 0 << 0600;
    QTest::newRow("private folder, old file readable by others") << 0755 << 0644 << 0600;
    // 03770 is the set-group-id bit (02000) and the sticky bit (01000) on top of 0770. That marks
    // a shared folder, so a new file becomes 0660.
    QTest::newRow("shared folder, new file") << 03770 << 0 << 0660;
    QTest::newRow("shared folder, file made private before") << 03770 << 0600 << 0660;
}

void TestParameters::modeFollowsTheFolder()
{
    QFETCH(int, folderMode);
    QFETCH(int, oldMode);
    QFETCH(int, mode);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("data"));
    QVERIFY(QDir().mkpath(folder));
    // The folder gets its mode by chmod because mkpath creates it under the umask and without the
    // special bits.
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)) == 0);
    const QString path = folder + QStringLiteral("/velmora.INI");
    if (oldMode) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[GENERAL]\r\n");
        f.close();
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(oldMode)) == 0);
    }
    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, {}, Key);
    struct stat st {};
    // Checked between the read and the save, to show that reading alone already corrects the mode
    // of an existing file. Without an old file there is nothing to look at yet, as a read doesn't
    // create one.
    if (oldMode) {
        QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
        QCOMPARE(int(st.st_mode & 07777), mode);
    }
    // A common umask of 022 takes the group's write right from newly created files: 0660 would
    // become 0640. With it in force, the shared rows pass only if the save sets the mode itself
    // rather than relying on creation.
    const mode_t before = ::umask(022);
    QVERIFY(WriteParameters(path, g, s, Key));
    ::umask(before);
    QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
    // The mask 07777 drops the file type bits from st_mode and keeps the permissions along with
    // the set-id and sticky bits, so a stray special bit would fail as well.
    QCOMPARE(int(st.st_mode & 07777), mode);
}

void TestParameters::saveKeepsWhatOthersSavedMeanwhile_data()
{
    // This client reads the file; another technician saves (`theirs`) before this one saves
    // (`ours`). Each side: "add SLOT NAME", "edit SLOT NAME" (renames), "del SLOT", "key NAME
    // VALUE" (a general key); `entries` is the file's entries afterwards, "SLOT=NAME" in slot order.
    QTest::addColumn<QStringList>("theirs");
    QTest::addColumn<QStringList>("ours");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("port"); // the general key "port" afterwards
    QTest::newRow("they added, we changed a setting")
        << QStringList{"add 2 Theirs"} << QStringList{"key port 2"} << QStringList{"0=First", "2=Theirs"} << "2";
    QTest::newRow("they changed a setting we left") << QStringList{"key port 1"} << QStringList{"add 3 Ours"}
                                                    << QStringList{"0=First", "3=Ours"} << "1";
    // Here "ours wins" would destroy an entry the other technician already saved. Theirs therefore
    // keeps slot 1, and ours goes to the lowest free slot: 0 holds First, 1 holds Theirs, so it
    // becomes 2.
    QTest::newRow("both added to the same slot: ours moves to a free one")
        << QStringList{"add 1 Theirs"} << QStringList{"add 1 Ours"} << QStringList{"0=First", "1=Theirs", "2=Ours"}
        << "0";
    // This client still has First in slot 0 but never changed it. Writing its whole list back
    // would revive the removed entry; only its own changes may go into the file.
    QTest::newRow("they removed an entry we left") << QStringList{"del 0"} << QStringList{"add 1 Ours"}
                                                   << QStringList{"1=Ours"} << "0";
    QTest::newRow("both edited the same entry: ours wins")
        << QStringList{"edit 0 Theirs"} << QStringList{"edit 0 Ours"} << QStringList{"0=Ours"} << "0";
    QTest::newRow("both changed the same setting: ours wins")
        << QStringList{"key port 1"} << QStringList{"key port 2"} << QStringList{"0=First"} << "2";
}

void TestParameters::saveKeepsWhatOthersSavedMeanwhile()
{
    QFETCH(QStringList, theirs);
    QFETCH(QStringList, ours);
    QFETCH(QStringList, entries);
    QFETCH(QString, port);
    QTemporaryDir dir;
    const QString path = writeFile(dir, "[GENERAL]\r\nport=0\r\n[SERVER0]\r\nname=First\r\nservername=f.example\r\n");
    tGlobal g;
    tServerList s;
    // This read must come before the other side's save. It gives the common starting point against
    // which both sides' changes are judged.
    ReadParameters(path, g, s, {}, Key);

    // The other technician's client (a process of its own in reality): the file changes behind
    // this client's back.
    {
        IniFile other(path);
        for (const QString &step : theirs) {
            const QStringList w = step.split(' ');
            // Only the slot steps use this name. For a key step w[1] is the name of a setting, and
            // the section built from it is ignored.
            const QString section = QStringLiteral("SERVER") + w.value(1);
            if (w[0] == QLatin1String("add") || w[0] == QLatin1String("edit")) {
                other.writeString(section, QStringLiteral("name"), w[2]);
                other.writeString(section, QStringLiteral("servername"), w[2] + QStringLiteral(".example"));
            } else if (w[0] == QLatin1String("del")) {
                other.eraseSection(section);
            } else {
                other.writeString(QStringLiteral("GENERAL"), w[1], w[2]);
            }
        }
        QVERIFY(other.save(true));
    }

    // Replays this client's steps on its structs in memory, not on the file. Adding and editing
    // are the same assignment; whether it is one or the other depends on what the slot held when
    // the file was read. A key step sets port whatever name it gives, which suffices for the rows
    // above.
    for (const QString &step : ours) {
        const QStringList w = step.split(' ');
        if (w[0] == QLatin1String("add") || w[0] == QLatin1String("edit")) {
            tServer &e = s[size_t(w[1].toInt())];
            e.name = w[2];
            e.servername = w[2] + QStringLiteral(".example");
        } else if (w[0] == QLatin1String("key")) {
            g.port = w[2].toInt();
        }
    }
    // Receives the list as it stands after merging, which can differ from s. When both sides added
    // to slot 1, s[1] is still Ours, while merged[1] is Theirs and merged[2] is Ours.
    tServerList merged;
    QVERIFY(WriteParameters(path, g, s, Key, &merged));
    IniFile after(path);
    QStringList found;
    // Goes through all the slots in ascending order, which gives found the order of the expected
    // list. Empty slots are compared too, so an entry removed by the other side must be missing
    // from merged as well as from the file.
    for (int i = 0; i < ServerSlotCount; ++i) {
        const QString name = after.readString(QStringLiteral("SERVER") + QString::number(i), QStringLiteral("name"), {});
        if (!name.isEmpty())
            found << QString::number(i) + QLatin1Char('=') + name;
        QCOMPARE(merged[size_t(i)].name, name); // the caller learns the list as saved
    }
    QCOMPARE(found, entries);
    QCOMPARE(after.readString(QStringLiteral("GENERAL"), QStringLiteral("port"), {}), port);
}

// Provides a main() with a QCoreApplication only, so the tests run without a display.
QTEST_GUILESS_MAIN(TestParameters)
#include "tst_parameters.moc"
