// The PC's serial ports from a sysfs tree: which entries are real ports and their COM names.
#include "platform/serialports/serial_ports.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Builds small imitations of /sys/class/tty in temporary directories and checks which entries
// ListSerialPorts accepts and what it calls them. portNumbers pins the mapping from a tty name to
// a COM number on its own, where 0 means not a port; realPortsOnly then combines that mapping with
// the device, driver and type conditions and with the sort order. The tests share no state, as
// each one that needs a tree creates its own.
class TestSerialPorts : public QObject
{
    Q_OBJECT

private:
    // One /sys/class/tty entry: "device" makes it device-backed, "driver" binds a driver,
    // type is the UART type file's content (empty: no file).
    static void addEntry(const QString &root, const QString &name, bool device, bool driver,
                         const QByteArray &type = QByteArray())
    {
        const QString entry = root + QLatin1Char('/') + name;
        QVERIFY(QDir().mkpath(entry));
        // mkpath creates missing parents, so the driver path brings the device directory along.
        // Without device the driver flag has no effect.
        if (device)
            QVERIFY(QDir().mkpath(entry + (driver ? QStringLiteral("/device/driver") : QStringLiteral("/device"))));
        if (!type.isEmpty()) {
            QFile f(entry + QStringLiteral("/type"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(type + '\n');
        }
    }

private slots:
    void portNumbers_data()
    {
        // Each family has its own base: ttyS starts at 1, ttyUSB at 101, ttyACM at 151 and ttyAMA
        // at 201, so ttyACM2 gives 151 + 2 = 153. The index is bounded, to 49 for the first three
        // and to 19 for ttyAMA, which keeps the ranges apart.
        QTest::addColumn<QString>("tty");
        QTest::addColumn<int>("number");
        QTest::newRow("first on-board") << "ttyS0" << 1;
        QTest::newRow("last on-board") << "ttyS49" << 50;
        QTest::newRow("on-board out of range") << "ttyS50" << 0;
        QTest::newRow("usb") << "ttyUSB0" << 101;
        QTest::newRow("last usb") << "ttyUSB49" << 150;
        QTest::newRow("acm") << "ttyACM2" << 153;
        QTest::newRow("last acm") << "ttyACM49" << 200;
        QTest::newRow("arm uart") << "ttyAMA0" << 201;
        QTest::newRow("last arm uart") << "ttyAMA19" << 220;
        QTest::newRow("arm uart out of range") << "ttyAMA20" << 0;
        // Another spelling of an index gives 0 instead of being read as 1, so ttyS01 cannot claim
        // the COM2 of ttyS1.
        QTest::newRow("leading zero") << "ttyS01" << 0;
        QTest::newRow("sign") << "ttyS+1" << 0;
        QTest::newRow("no number") << "ttyS" << 0;
        QTest::newRow("other family") << "ttySAC0" << 0;
        QTest::newRow("console") << "tty0" << 0;
        QTest::newRow("pty") << "ptmx" << 0;
    }
    void portNumbers()
    {
        QFETCH(QString, tty);
        QTEST(SerialPortNumber(tty), "number");
    }

    void realPortsOnly()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("class/tty"));
        addEntry(root, QStringLiteral("ttyS0"), true, true, "4");
        addEntry(root, QStringLiteral("ttyS1"), true, true, "0");    // phantom 8250 port
        addEntry(root, QStringLiteral("ttyS2"), true, false, "4");   // no driver bound
        addEntry(root, QStringLiteral("ttyS3"), true, true);         // no type file
        addEntry(root, QStringLiteral("ttyS10"), true, true, "16");
        addEntry(root, QStringLiteral("ttyS01"), true, true, "4");   // not a kernel name
        // Neither a driver nor a type file exists here, yet the port is expected: a missing driver
        // rules out ttyS2 but not a USB port.
        addEntry(root, QStringLiteral("ttyUSB0"), true, false);
        addEntry(root, QStringLiteral("ttyUSB1"), false, false);     // unplugged
        addEntry(root, QStringLiteral("ttyACM2"), true, false);
        addEntry(root, QStringLiteral("tty0"), false, false);
        addEntry(root, QStringLiteral("console"), false, false);
        addEntry(root, QStringLiteral("ttySAC0"), true, true, "4");
        // The real sysfs lists symbolic links to the device directories.
        addEntry(dir.filePath(QStringLiteral("devices/uart")), QStringLiteral("ttyAMA0"), true, false);
        // root must exist before the link is made, which the entries above ensure. A listing that
        // skipped links would lose COM201.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("devices/uart/ttyAMA0")), root + QStringLiteral("/ttyAMA0")));

        const QList<SerialPortName> ports = ListSerialPorts(root);
        QStringList seen;
        for (const SerialPortName &port : ports)
            seen << port.comName + QLatin1Char('=') + port.device;
        // Sorted by number, not by text (COM11 after COM4).
        QCOMPARE(seen, QStringList({QStringLiteral("COM1=/dev/ttyS0"), QStringLiteral("COM4=/dev/ttyS3"),
                                    QStringLiteral("COM11=/dev/ttyS10"), QStringLiteral("COM101=/dev/ttyUSB0"),
                                    QStringLiteral("COM153=/dev/ttyACM2"), QStringLiteral("COM201=/dev/ttyAMA0")}));
        QCOMPARE(SerialPortNames(root), QStringList({QStringLiteral("COM1"), QStringLiteral("COM4"),
                                                     QStringLiteral("COM11"), QStringLiteral("COM101"),
                                                     QStringLiteral("COM153"), QStringLiteral("COM201")}));
    }

    void missingSysfs()
    {
        QTemporaryDir dir;
        QVERIFY(ListSerialPorts(dir.filePath(QStringLiteral("absent"))).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSerialPorts)
#include "tst_serial_ports.moc"
