// The dialog's rules without sockets: file names and box entries, the firmware value and its
// families, and the adapter chosen for ConfigBindIP.
#include "client/devconfig/config_rules.h"

#include <QTest>

// Qt Test runs a slot once for each row that the slot of the same name ending in _data has put in
// its table. The rules get all their input as arguments and the class holds no members, so rows
// and slots don't depend on each other's order.
class TestConfigRules : public QObject
{
    Q_OBJECT
private slots:
    void fileEntries_data();
    void fileEntries();
    void firmware_data();
    void firmware();
    void bindAdapter_data();
    void bindAdapter();
    void broadcast();
};

// A file name is type, serial, name and extension joined by dots; its box entry is the first three
// joined by bars. Both directions are checked from the same row.
void TestConfigRules::fileEntries_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("name");
    QTest::newRow("zelq") << "VR-200.1122.cfg.zelq"
                          << "VR-200|1122|cfg"
                          << "VR-200"
                          << "1122"
                          << "cfg";
    QTest::newRow("zel") << "T.123.cfg.zel"
                         << "T|123|cfg"
                         << "T"
                         << "123"
                         << "cfg";
    // Two dots in a row keep an empty middle field, so the entry still has its three parts and
    // "cfg" doesn't slip into the serial's place.
    QTest::newRow("empty serial") << "T..cfg.zelq"
                                  << "T||cfg"
                                  << "T"
                                  << ""
                                  << "cfg";
    // Only the first two dots and the last one separate: "T.123.my.cfg.zelq" gives T, 123 and
    // my.cfg.
    QTest::newRow("dots stay in the name") << "T.123.my.cfg.zelq"
                                           << "T|123|my.cfg"
                                           << "T"
                                           << "123"
                                           << "my.cfg";
    QTest::newRow("blank in the name") << "KVR7.9.Hall 2.zelq"
                                       << "KVR7|9|Hall 2"
                                       << "KVR7"
                                       << "9"
                                       << "Hall 2";
}

void TestConfigRules::fileEntries()
{
    QFETCH(QString, file);
    QFETCH(QString, entry);
    QCOMPARE(ConfigFileEntry(file), entry);
    // The entry is split at this point only if it equals what ConfigFileEntry returned, since a
    // failed QCOMPARE leaves the function.
    const ConfigEntryParts p = SplitConfigEntry(entry);
    QTEST(p.devicetype, "type");
    QTEST(p.serial, "serial");
    QTEST(p.name, "name");
    // And back: the path the transfer looks for is the file listed.
    const QString ext = file.mid(file.lastIndexOf('.'));
    // The extension still carries its dot, because mid() starts at the last dot itself.
    QCOMPARE(ConfigFilePath(QStringLiteral("/data"), p.devicetype, p.serial, p.name, ext), "/data/" + file);
    // A type that is not a plain name gives no path at all (never one outside the directory).
    for (const char *type : {"../x", "/etc/passwd", "..", "a/b"})
        QCOMPARE(ConfigFilePath(QStringLiteral("/data"), QString::fromLatin1(type), p.serial, p.name, ext),
                 QString());
}

// The value is major * 100 + minor * 10 + patch, and family 0 means refused. Neighbouring rows
// stand on both sides of a limit: 321 and 320 for VR-200, 111 and 110 for KVR7-LTE.
void TestConfigRules::firmware_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("family");
    QTest::newRow("3.2.1 family 1") << "Version 3.2.1 -- 2026"
                                    << "VR-200" << 321 << 1;
    QTest::newRow("3.2.0 refused") << "Version 3.2.0 -- 2026"
                                   << "VR-200" << 320 << 0;
    QTest::newRow("1.1.1 KVR7") << "Version 1.1.1 --"
                                << "KVR7-LTE" << 111 << 2;
    QTest::newRow("1.1.0 KVR7 refused") << "Version 1.1.0 --"
                                        << "KVR7-LTE" << 110 << 0;
    QTest::newRow("1.0.7 418-332") << "x Version 1.0.7 -- y"
                                   << "418-332-EU" << 107 << 3;
    QTest::newRow("1.0.6 418-333 refused") << "Version 1.0.6 --"
                                           << "418-333" << 106 << 0;
    QTest::newRow("KVR52 family 3") << "Version 1.0.7 --"
                                    << "KVR52" << 107 << 3;
    // The parts are weighted, not written side by side: 2 * 100 + 15 * 10 + 3 is 353.
    QTest::newRow("2.15.3 gives 353") << "Version 2.15.3 --"
                                      << "VR-200" << 353 << 1;
    // Both names occur in this type, and 107 already gets KVR52 its family 3, so KVR7 must win at
    // 111.
    QTest::newRow("KVR7 and KVR52: family 2") << "Version 1.1.1 --"
                                              << "KVR7/KVR52" << 111 << 2;
    // The same 111 gives KVR7-LTE family 2, so only the lower case causes the refusal.
    QTest::newRow("case matters") << "Version 1.1.1 --"
                                  << "kvr7" << 111 << 0;
    QTest::newRow("no reply") << ""
                              << "VR-200" << 0 << 0;
    // The dashes after the number are part of the pattern; without them even a readable 3.2.1
    // counts as 0.
    QTest::newRow("no dashes") << "Version 3.2.1"
                               << "VR-200" << 0 << 0;
    QTest::newRow("not numbers") << "Version a.b.c --"
                                 << "VR-200" << 0 << 0;
}

void TestConfigRules::firmware()
{
    QFETCH(QString, reply);
    QFETCH(QString, type);
    QFETCH(int, value);
    // Starting at -1 shows whether the decoder sets the parts on failure too: left alone they
    // would add up to -111, not to the expected 0.
    int a = -1, b = -1, c = -1;
    QCOMPARE(decodeFirmwareVersion(reply, a, b, c), value);
    QCOMPARE(a * 100 + b * 10 + c, value);
    QTEST(getvalidFirmwareVersion(value, type), "family");
}

namespace {
// Builds one adapter per address, in the given order, so an expected index is simply a position in
// the row's list.
tNetworkInterfaceList Adapters(const QStringList &addresses)
{
    tNetworkInterfaceList out;
    for (const QString &a : addresses)
        out.append({QStringLiteral("if-") + a, a, QStringLiteral("255.255.255.0"), QString(), QString()});
    return out;
}
} // namespace

// An empty "store" means that the setting is left as it is, and index -1 that there is nothing to
// choose.
void TestConfigRules::bindAdapter_data()
{
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("store");
    QTest::addColumn<bool>("notFound");
    QTest::addColumn<bool>("firstUse");
    const QStringList three = {"127.0.0.1", "192.168.0.10", "192.168.0.1"};
    QTest::newRow("first use") << three << "0.0.0.0" << 1 << "192.168.0.10" << false << true;
    QTest::newRow("stored found") << three << "192.168.0.1" << 2 << "" << false << false;
    QTest::newRow("prefix is no match")
        << QStringList{"127.0.0.1", "192.168.0.10"} << "192.168.0.1" << 1 << "192.168.0.10" << true << false;
    QTest::newRow("stored gone") << three << "10.9.9.9" << 1 << "192.168.0.10" << true << false;
    // Loopback is passed over only when an adapter has to be picked; a stored one is kept without
    // a warning.
    QTest::newRow("loopback stored") << three << "127.0.0.1" << 0 << "" << false << false;
    // With nothing else there, loopback is chosen but not stored, so the setting stays at 0.0.0.0.
    QTest::newRow("only loopback") << QStringList{"127.0.0.1"} << "0.0.0.0" << 0 << "" << false << true;
    QTest::newRow("none") << QStringList{} << "0.0.0.0" << -1 << "" << false << false;
}

void TestConfigRules::bindAdapter()
{
    QFETCH(QStringList, addresses);
    QFETCH(QString, stored);
    const BindChoice c = ChooseBindAdapter(Adapters(addresses), stored);
    QTEST(c.index, "index");
    QTEST(c.storeAddress, "store");
    QTEST(c.notFoundWarning, "notFound");
    QTEST(c.firstUseWarning, "firstUse");
    // Unconfigured adapters are never offered.
    QCOMPARE(OfferedAdapters(Adapters({"0.0.0.0", "10.0.0.1"})).size(), 1);
}

void TestConfigRules::broadcast()
{
    QCOMPARE(DirectedBroadcast("192.168.200.1", "255.255.255.0"), QStringLiteral("192.168.200.255"));
    QCOMPARE(DirectedBroadcast("10.20.30.40", "255.255.0.0"), QStringLiteral("10.20.255.255"));
    QCOMPARE(DirectedBroadcast("x", "255.0.0.0"), QString());
    // The text goes on after the NUL character; it is taken out, not used as the end of the
    // string.
    QCOMPARE(StripNulChars(QStringLiteral("ab") + QChar(0) + QStringLiteral("c")), QStringLiteral("abc"));
}

QTEST_APPLESS_MAIN(TestConfigRules)
#include "tst_config_rules.moc"
