// The serial server's reply texts: driver parameters with their defaults, the TCP-in-use number,
// the decoding of a datagram.
#include "client/vcom/driver_params.h"

#include <QTest>

using Group = std::array<qint32, 9>;
Q_DECLARE_METATYPE(Group)

namespace {
const Group Defaults{7, 0, 0, 1, 1, 1, 1, 1, 1};
}

class TestDriverParams : public QObject
{
    Q_OBJECT
private slots:
    void parsesNamesAndBothGroups_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("names"); // Name, ID, Gruppe, Version
        QTest::addColumn<Group>("a");
        QTest::addColumn<Group>("b");

        QTest::newRow("well-formed three lines")
            << "Name: DRV,ID1,G1,1.0\nA: 7 - 0 - 0,1,100,1,1,1,1\nB: 7 - 0 - 0,1,100,1,1,1,1\n"
            << QStringList{"DRV", "ID1", "G1", "1.0"} << Group{7, 0, 0, 1, 100, 1, 1, 1, 1}
            << Group{7, 0, 0, 1, 100, 1, 1, 1, 1};
        QTest::newRow("every value in its own place")
            << "Name: MPI,GT-MPI-NET,G7,2.3\nA: 3 - 4 - 5,6,20,21,22,23,24\nB: 9 - 8 - 17,16,50,51,52,53,54\n"
            << QStringList{"MPI", "GT-MPI-NET", "G7", "2.3"} << Group{3, 4, 5, 6, 20, 21, 22, 23, 24}
            << Group{9, 8, 17, 16, 50, 51, 52, 53, 54};
        QTest::newRow("text before the name line is skipped")
            << "hello\r\nName: N,I,G,V\nx\nA: 1 - 2 - 3,4,5,6,7,8,9\nB: 1 - 2 - 3,4,5,6,7,8,9"
            << QStringList{"N", "I", "G", "V"} << Group{1, 2, 3, 4, 5, 6, 7, 8, 9}
            << Group{1, 2, 3, 4, 5, 6, 7, 8, 9};
        QTest::newRow("ends with the line feed of the A line: group 1 defaults")
            << "Name: N,I,G,V\nA: 3 - 4 - 5,6,20,21,22,23,24\n"
            << QStringList{"N", "I", "G", "V"} << Group{3, 4, 5, 6, 20, 21, 22, 23, 24} << Defaults;
        QTest::newRow("empty and non-numeric values take their defaults")
            << "Name: N,I,G,V\nA: x -  - ,abc,,1.5,+22,-3,2 4\nB: 5 - 0x1 - 99999999999,7,8,9,10,11,\n"
            << QStringList{"N", "I", "G", "V"} << Group{7, 0, 0, 1, 1, 1, 22, -3, 1}
            << Group{5, 0, 0, 7, 8, 9, 10, 11, 1};
        QTest::newRow("name line without line feed")
            << "Name: a,b,c,d" << QStringList{"a", "b", "c", "d"} << Defaults << Defaults;
        QTest::newRow("no name line at all: nothing can be read")
            << "A: 3 - 4 - 5,6,20,21,22,23,24\n"
            << QStringList{"", "", "", ""} << Defaults << Defaults;
    }
    void parsesNamesAndBothGroups()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, names);
        QFETCH(Group, a);
        QFETCH(Group, b);

        tTreiberparam driver;
        driver.Number = 42;
        driver.Site[0].fill(-5);
        driver.Site[1].fill(-5);
        QVERIFY(DriverParams::parse(text, driver));
        QCOMPARE(QStringList({driver.Name, driver.ID, driver.Gruppe, driver.Version}), names);
        QCOMPARE(driver.Site[0], a);
        QCOMPARE(driver.Site[1], b);
        QCOMPARE(driver.Number, 42); // the parser never fills it
    }

    void emptyTextChangesNothing()
    {
        tTreiberparam driver;
        QVERIFY(
            DriverParams::parse(QStringLiteral("Name: N,I,G,V\nA: 3 - 4 - 5,6,20,21,22,23,24\n"), driver));
        const tTreiberparam before = driver;
        QVERIFY(!DriverParams::parse(QString(), driver));
        QCOMPARE(driver.Name, before.Name);
        QCOMPARE(driver.ID, before.ID);
        QCOMPARE(driver.Version, before.Version);
        QCOMPARE(driver.Site, before.Site);
    }

    void tcpActive_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<int>("value");
        QTest::newRow("one") << "1" << 1;
        QTest::newRow("zero") << "0" << 0;
        QTest::newRow("non-numeric") << "abc" << 0;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("257 keeps the low 8 bits") << "257" << 1;
        QTest::newRow("255") << "255" << 255;
        QTest::newRow("minus one") << "-1" << 255;
        QTest::newRow("number then text") << "2x" << 0;
    }
    void tcpActive()
    {
        QFETCH(QString, reply);
        QFETCH(int, value);
        QCOMPARE(int(DriverParams::parseTCPActive(reply)), value);
    }

    void repliesDecodeAsSevenBitAscii()
    {
        QCOMPARE(DriverParams::decodeReply(QByteArray("10.0.0.7")), QStringLiteral("10.0.0.7"));
        QCOMPARE(DriverParams::decodeReply(QByteArray("\xc4v\x00x", 4)), QString::fromLatin1("?v\0x", 4));
    }
};

QTEST_GUILESS_MAIN(TestDriverParams)
#include "tst_driver_params.moc"
