// The proxy settings: what the browser is told for each server generation and proxy mode, and
// switching automatic proxy detection off in the current user's hive, real files underneath.
#include "client/portal/web_proxy.h"
#include "controller_fixture.h"
#include "platform/registry/registry.h"

#include <QtTest>

// Tests the proxy settings from the plain functions up to the form that uses them.
// WebProxyFromSettings is checked on a local tGlobal and then through a server selection in
// ControllerFixture's form; the two connection records are checked first as byte arrays and then
// as values in a hive file. The hive tests depend on the VELMORA_HKCU variable, which the fixture
// sets, so the fixture has to exist before a hive is opened or the variable is pointed elsewhere.
class TestWebProxy : public QObject
{
    Q_OBJECT

private slots:
    void browserProxy_data();
    void browserProxy();
    void selectingAServerSetsTheBrowserProxy();
    void connectionRecords_data();
    void connectionRecords();
    void internetSettingsInTheHive_data();
    void internetSettingsInTheHive();
    void unusableHiveGivesTheMessages_data();
    void unusableHiveGivesTheMessages();
};

void TestWebProxy::browserProxy_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("useProxy");
    QTest::addColumn<bool>("overrideSystemProxy");
    // "direct" means that the settings name no proxy of their own. It is therefore true together
    // with followSystem in the "v2 none" row.
    QTest::addColumn<bool>("direct");
    QTest::addColumn<bool>("followSystem");
    QTest::newRow("v2 static") << "2"
                               << "static" << false << false << false;
    QTest::newRow("v2 static, override ticked") << "2"
                                                << "static" << true << false << false;
    QTest::newRow("v2 none follows the system") << "2"
                                                << "none" << false << true << true;
    QTest::newRow("v2 none, override ticked: direct") << "2"
                                                      << "none" << true << true << false;
    QTest::newRow("v1 static stays direct") << "1"
                                            << "static" << false << true << false;
    QTest::newRow("v1 none stays direct") << "1"
                                          << "none" << false << true << false;
    QTest::newRow("other version static") << "3"
                                          << "static" << false << true << false;
}

void TestWebProxy::browserProxy()
{
    QFETCH(QString, version);
    QFETCH(QString, useProxy);
    QFETCH(bool, overrideSystemProxy);
    QFETCH(bool, direct);
    QFETCH(bool, followSystem);
    tGlobal g;
    g.version = version;
    g.use_proxy = useProxy;
    g.OverrideIEProxy = overrideSystemProxy;
    // Address and credentials are filled in for every row, so the direct rows also show that they
    // are not carried into the result.
    g.proxy_name = QStringLiteral("proxy.test");
    g.proxy_port = QStringLiteral("3128");
    g.proxy_username = QStringLiteral("pu");
    g.proxy_password = QStringLiteral("pp");
    const BrowserProxy p = WebProxyFromSettings(g);
    QCOMPARE(p.direct, direct);
    QCOMPARE(p.followSystem, followSystem);
    if (direct) {
        // A default BrowserProxy with just followSystem set must match in full, so a leftover
        // server, port, user name or password fails the row.
        BrowserProxy expected;
        expected.followSystem = followSystem;
        QCOMPARE(p, expected);
    } else {
        QCOMPARE(p.server, QStringLiteral("proxy.test"));
        QCOMPARE(p.port, 3128);
        QCOMPARE(p.username, QStringLiteral("pu"));
        QCOMPARE(p.password, QStringLiteral("pp"));
    }
}

void TestWebProxy::selectingAServerSetsTheBrowserProxy()
{
    ControllerFixture f({MakeServer("v1", "a.test", "1"), MakeServer("v2", "b.test", "2")});
    // The static proxy stays set for both selections, so the server's version alone makes the
    // difference: the first is a "1" and stays direct, the second a "2" and gets the proxy.
    GlobalSettings.use_proxy = QStringLiteral("static");
    GlobalSettings.proxy_name = QStringLiteral("proxy.test");
    GlobalSettings.proxy_port = QStringLiteral("8080");
    f.form->Initialise({});
    f.form->Cbx_ServerlistChange(0);
    // Looks at the newest entry only, so it does not matter how many Initialise has already
    // caused.
    QVERIFY(f.browser.proxies.last().direct);
    f.form->Cbx_ServerlistChange(1);
    QVERIFY(!f.browser.proxies.last().direct);
    QCOMPARE(f.browser.proxies.last().port, 8080);
}

void TestWebProxy::connectionRecords_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("defaultAfter");
    QTest::addColumn<QByteArray>("legacyAfter");
    // Counting from 0, byte 8 loses bit 0x08: 09 becomes 01. Byte 4 differs between the two
    // records: the default one gains bit 0x01 (00 to 01), the legacy one gains 0x04 (00 to 04).
    const QByteArray nine = QByteArray::fromHex("460000000000000009");
    QTest::newRow("detection on") << nine << QByteArray::fromHex("460000000100000001")
                                  << QByteArray::fromHex("460000000400000001");
    // Here byte 4 is 05: the default record already has its bit and keeps 05, while the legacy one
    // drops 0x01 and becomes 04. Byte 8 goes from ff to f7, and the two bytes after it stay.
    QTest::newRow("counter bits set")
        << QByteArray::fromHex("4600000005000000ff0000") << QByteArray::fromHex("4600000005000000f70000")
        << QByteArray::fromHex("4600000004000000f70000");
    // Byte 8 does not exist in a value of eight bytes, so nothing is changed, byte 4 included.
    QTest::newRow("eight bytes left alone")
        << QByteArray::fromHex("4600000000000000") << QByteArray::fromHex("4600000000000000")
        << QByteArray::fromHex("4600000000000000");
    QTest::newRow("empty left alone") << QByteArray() << QByteArray() << QByteArray();
}

void TestWebProxy::connectionRecords()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, defaultAfter);
    QFETCH(QByteArray, legacyAfter);
    QCOMPARE(DefaultConnectionSettingsProxyOff(value).toHex(), defaultAfter.toHex());
    QCOMPARE(SavedLegacySettingsProxyOff(value).toHex(), legacyAfter.toHex());
}

void TestWebProxy::internetSettingsInTheHive_data()
{
    QTest::addColumn<QByteArray>("defaultValue"); // absent when null
    QTest::addColumn<QByteArray>("legacyValue");
    QTest::addColumn<QByteArray>("defaultAfter");
    QTest::addColumn<QByteArray>("legacyAfter");
    // Byte 4 is 02, which becomes 03 in the default record and 06 in the legacy one; byte 8 goes
    // from 0b to 03.
    const QByteArray on = QByteArray::fromHex("46000000020000000b");
    QTest::newRow("both values") << on << on << QByteArray::fromHex("460000000300000003")
                                 << QByteArray::fromHex("460000000600000003");
    // A null array stands for a missing value before and after: the call must not create the one
    // that was not there.
    QTest::newRow("only the default value")
        << on << QByteArray() << QByteArray::fromHex("460000000300000003") << QByteArray();
    QTest::newRow("neither value") << QByteArray() << QByteArray() << QByteArray() << QByteArray();
    // Two and five bytes are both below nine. The second value does have a byte 4, and its ff must
    // still come back as it was.
    QTest::newRow("short values untouched")
        << QByteArray::fromHex("4600") << QByteArray::fromHex("46000000ff") << QByteArray::fromHex("4600")
        << QByteArray::fromHex("46000000ff");
}

void TestWebProxy::internetSettingsInTheHive()
{
    QFETCH(QByteArray, defaultValue);
    QFETCH(QByteArray, legacyValue);
    QFETCH(QByteArray, defaultAfter);
    QFETCH(QByteArray, legacyAfter);
    ControllerFixture f; // points VELMORA_HKCU at its temporary directory
    {
        // The block ends this Registry object before the form works on the same hive.
        Registry hive(RegistryHive::CurrentUser);
        // An unrelated value, read back at the end, shows that the rest of the hive survives the
        // change.
        QVERIFY(hive.writeString(QStringLiteral("Software\\Other"), QStringLiteral("keep"),
                                 QStringLiteral("me")));
        // The test is for null, not for empty, as only null marks a value that is to be left out.
        if (!defaultValue.isNull())
            QVERIFY(hive.writeBinary(InternetSettingsConnectionsKey,
                                     QStringLiteral("DefaultConnectionSettings"), defaultValue));
        if (!legacyValue.isNull())
            QVERIFY(hive.writeBinary(InternetSettingsConnectionsKey, QStringLiteral("SavedLegacySettings"),
                                     legacyValue));
    }
    QVERIFY(f.form->SetInternetProxyOffOn(false));
    QVERIFY(f.messages.messages.isEmpty());
    // A new object is opened for the checks, after the form has done its work.
    Registry hive(RegistryHive::CurrentUser);
    // Holds for the "neither value" row too: the connections key exists after the call even if
    // nothing was written under it before.
    QVERIFY(hive.keyExists(InternetSettingsConnectionsKey));
    QCOMPARE(hive.readString(QStringLiteral("Software\\Other"), QStringLiteral("keep")).value_or(QString()),
             QStringLiteral("me"));
    const auto d =
        hive.readBinary(InternetSettingsConnectionsKey, QStringLiteral("DefaultConnectionSettings"));
    const auto l = hive.readBinary(InternetSettingsConnectionsKey, QStringLiteral("SavedLegacySettings"));
    // Presence is compared first, so a value that was wrongly created or lost fails here; the
    // contents are compared only where there is one.
    QCOMPARE(d.has_value(), !defaultAfter.isNull());
    QCOMPARE(l.has_value(), !legacyAfter.isNull());
    if (d)
        QCOMPARE(d->toHex(), defaultAfter.toHex());
    if (l)
        QCOMPARE(l->toHex(), legacyAfter.toHex());
}

void TestWebProxy::unusableHiveGivesTheMessages_data()
{
    QTest::addColumn<QString>("hive"); // relative to the temporary directory
    QTest::addColumn<QString>("message");
    QTest::newRow("hive is a directory")
        << "adir"
        << "Could not access the Registry.\r\nYou need Administrator rights for this program!";
    // "afile" is an ordinary file, so no hive file can be created beneath it. This gives another
    // message than a hive path that is itself a directory.
    QTest::newRow("key cannot be created") << "afile/hkcu.ini"
                                           << "Could not open the Registry (6).\r\nYou need Administrator "
                                              "rights for this program or this may be an error "
                                              "with 32/64Bit OS.";
}

void TestWebProxy::unusableHiveGivesTheMessages()
{
    QFETCH(QString, hive);
    QFETCH(QString, message);
    // The fixture comes first because it sets VELMORA_HKCU itself; made later, it would undo the
    // path set below.
    ControllerFixture f;
    QVERIFY(QDir(f.dir.path()).mkdir(QStringLiteral("adir")));
    // Opening for writing is enough to create the empty file.
    QFile file(f.dir.filePath(QStringLiteral("afile")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    qputenv("VELMORA_HKCU", f.dir.filePath(hive).toLocal8Bit());
    QVERIFY(!f.form->SetInternetProxyOffOn(false));
    // The failure must be reported once: a false result with no message, or with a second one,
    // fails the test.
    QCOMPARE(f.messages.messages.size(), 1);
    QCOMPARE(f.messages.messages[0].text, message);
    QCOMPARE(f.messages.messages[0].type, 0);
}

QTEST_GUILESS_MAIN(TestWebProxy)
#include "tst_web_proxy.moc"
