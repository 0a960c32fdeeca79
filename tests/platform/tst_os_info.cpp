// The Windows classification rules over version records, and the Linux system description.
#include "common/os_info.h"

#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QTest>

Q_DECLARE_METATYPE(tOSVersionRecord)
Q_DECLARE_METATYPE(TOSProduct)
Q_DECLARE_METATYPE(TOSProductType)

namespace {

// NT with the extended version information: product type byte 1 workstation, 2 domain
// controller, 3 server.
tOSVersionRecord nt(int major, int minor, int typeByte = 1, unsigned suite = 0, const QString &sp = QString())
{
    tOSVersionRecord v;
    v.winNT = true;
    v.major = major;
    v.minor = minor;
    v.extendedAvailable = true;
    v.productTypeByte = typeByte;
    v.suiteMask = suite;
    v.servicePackText = sp;
    return v;
}

tOSVersionRecord ntWithoutExtended(int major, int minor, const QString &registryType)
{
    tOSVersionRecord v = nt(major, minor);
    v.extendedAvailable = false;
    v.productTypeByte = 0;
    v.registryProductType = registryType;
    return v;
}

// Windows 6.2 / 6.3 with what the registry says under CurrentVersion.
tOSVersionRecord ntSix(int minor, const QString &currentVersion, const QString &build)
{
    tOSVersionRecord v = nt(6, minor);
    v.registryCurrentVersion = currentVersion;
    v.registryCurrentBuildNumber = build;
    return v;
}

tOSVersionRecord win9x(int minor, const QString &sp)
{
    tOSVersionRecord v;
    v.win9x = true;
    v.major = 4;
    v.minor = minor;
    v.servicePackText = sp;
    return v;
}

tOSVersionRecord with(tOSVersionRecord v, bool mediaCenter, bool tablet, bool hotfix = false)
{
    v.mediaCenter = mediaCenter;
    v.tablet = tablet;
    v.registryHotfixQ246009 = hotfix;
    return v;
}

} // namespace

class TestOSInfo : public QObject
{
    Q_OBJECT

private slots:
    void classification_data()
    {
        QTest::addColumn<tOSVersionRecord>("record");
        QTest::addColumn<TOSProduct>("product");
        QTest::addColumn<TOSProduct>("serviceProduct"); // the service's older copy
        QTest::addColumn<TOSProductType>("type");
        QTest::addColumn<QString>("description");

        // Versions 6.2 / 6.3 ask the registry whether this is really Windows 10.
        QTest::newRow("10.0 is unknown") << nt(10, 0) << osUnknown << osUnknown << ptNTWorkstation << "osUnknown  ";
        QTest::newRow("6.3 build 10240") << ntSix(3, "6.3", "10240") << osWin10 << osUnknown << ptNTWorkstation
                                         << "Win10  ";
        QTest::newRow("8.1 build 9600") << ntSix(3, "6.3", "9600") << osWin8 << osUnknown << ptNTWorkstation
                                        << "Win8  ";
        QTest::newRow("build 10239") << ntSix(3, "6.3", "10239") << osWin8 << osUnknown << ptNTWorkstation << "Win8  ";
        QTest::newRow("6.3 without build") << ntSix(3, "6.3", "") << osWin8 << osUnknown << ptNTWorkstation
                                           << "Win8  ";
        QTest::newRow("build not a number") << ntSix(3, "6.3", "x10240") << osWin8 << osUnknown << ptNTWorkstation
                                            << "Win8  ";
        QTest::newRow("6.2 reading version only") << ntSix(2, "10240", "99999") << osWin10 << osUnknown
                                                  << ptNTWorkstation << "Win10  ";
        QTest::newRow("6.2 plain") << ntSix(2, "6.2", "9200") << osWin8 << osUnknown << ptNTWorkstation << "Win8  ";
        QTest::newRow("no registry") << ntSix(2, "", "") << osWin8 << osUnknown << ptNTWorkstation << "Win8  ";
        QTest::newRow("6.4") << nt(6, 4) << osUnknown << osUnknown << ptNTWorkstation << "osUnknown  ";
        QTest::newRow("Win7 SP1") << nt(6, 1, 1, 0, "Service Pack 1") << osWin7 << osWin7 << ptNTWorkstation
                                  << "Win7  Service Pack 1";
        QTest::newRow("Server 2008 R2") << nt(6, 1, 3) << osWin7 << osWin7 << ptNTServer << "Win7  ";
        QTest::newRow("Vista") << nt(6, 0) << osWinVista << osWinVista << ptNTWorkstation << "WinVista  ";

        // XP workstation editions.
        QTest::newRow("XP professional") << nt(5, 1, 1, 0, "Service Pack 3") << osWinXP << osWinXP << ptNTWorkstation
                                         << "WinXP Professional Service Pack 3";
        QTest::newRow("XP home") << nt(5, 1, 1, 512) << osWinXP << osWinXP << ptNTWorkstation << "WinXP Home Edition ";
        QTest::newRow("XP media center first") << with(nt(5, 1, 1, 512), true, true) << osWinXP << osWinXP
                                               << ptNTWorkstation << "WinXP Media Center Edition ";
        QTest::newRow("XP tablet") << with(nt(5, 1, 1, 512), false, true) << osWinXP << osWinXP << ptNTWorkstation
                                   << "WinXP Tablet PC Edition ";
        QTest::newRow("2000 professional") << nt(5, 0) << osWin2000 << osWin2000 << ptNTWorkstation
                                           << "Win2000 Professional ";
        QTest::newRow("NT4 workstation") << nt(4, 0) << osWinNT4 << osWinNT4 << ptNTWorkstation
                                         << "WinNT4 Workstation 4.0 ";
        QTest::newRow("unknown type byte") << nt(5, 1, 0) << osWinXP << osWinXP << ptUnknown << "WinXP  ";

        // Server editions by suite mask: 2 enterprise, 128 data center, 1024 blade.
        QTest::newRow("NT4 server") << nt(4, 0, 3) << osWinNT4 << osWinNT4 << ptNTServer << "WinNT4 Server 4.0 ";
        QTest::newRow("NT4 enterprise") << nt(4, 0, 3, 2) << osWinNT4 << osWinNT4 << ptNTServer
                                        << "WinNT4 Server 4.0, Enterprise Edition ";
        QTest::newRow("2000 datacenter") << nt(5, 0, 2, 128 | 2) << osWin2000 << osWin2000 << ptNTDomainController
                                         << "Win2000 Datacenter Server ";
        QTest::newRow("2000 advanced") << nt(5, 0, 3, 2) << osWin2000 << osWin2000 << ptNTServer
                                       << "Win2000 Advanced Server ";
        QTest::newRow("2000 standard") << nt(5, 0, 3) << osWin2000 << osWin2000 << ptNTServer
                                       << "Win2000 Standard Edition ";
        QTest::newRow("2003 datacenter") << nt(5, 2, 3, 128 | 1024) << osWinServer2003 << osWinServer2003
                                         << ptNTServer << "WinServer2003 DataCenter Edition ";
        QTest::newRow("2003 enterprise") << nt(5, 2, 3, 2 | 1024) << osWinServer2003 << osWinServer2003 << ptNTServer
                                         << "WinServer2003 Enterprise Edition ";
        QTest::newRow("2003 web") << nt(5, 2, 3, 1024) << osWinServer2003 << osWinServer2003 << ptNTServer
                                  << "WinServer2003 Web Edition ";
        QTest::newRow("2003 standard") << nt(5, 2, 2) << osWinServer2003 << osWinServer2003 << ptNTDomainController
                                       << "WinServer2003 Standard Edition ";
        QTest::newRow("5.3") << nt(5, 3) << osUnknown << osUnknown << ptNTWorkstation << "osUnknown  ";

        // Without the extended information the registry names the product type.
        QTest::newRow("registry WinNT") << ntWithoutExtended(4, 0, "WinNT") << osWinNT4 << osWinNT4 << ptNTWorkstation
                                        << "WinNT4 WorkStation 4.0 ";
        QTest::newRow("registry LANMANNT") << ntWithoutExtended(4, 0, "lanmannt") << osWinNT4 << osWinNT4
                                           << ptNTServer << "WinNT4 Server 4.0 ";
        QTest::newRow("registry ServerNT") << ntWithoutExtended(5, 0, "ServerNT") << osWin2000 << osWin2000
                                           << ptNTAdvancedServer << "Win2000 Advanced Server 5.0 ";
        QTest::newRow("registry unknown") << ntWithoutExtended(4, 0, "Other") << osWinNT4 << osWinNT4 << ptUnknown
                                          << "WinNT4  4.0 ";
        QTest::newRow("registry absent") << ntWithoutExtended(4, 0, "") << osWinNT4 << osWinNT4 << ptUnknown
                                         << "WinNT4  4.0 ";

        // NT4 service pack 6a is told apart by its hotfix key.
        QTest::newRow("NT4 SP6a") << with(nt(4, 0, 1, 0, "Service Pack 6"), false, false, true) << osWinNT4
                                  << osWinNT4 << ptNTWorkstation << "WinNT4 Workstation 4.0 Service Pack 6a";
        QTest::newRow("NT4 SP6a any case") << with(nt(4, 0, 1, 0, "SERVICE PACK 6"), false, false, true) << osWinNT4
                                           << osWinNT4 << ptNTWorkstation << "WinNT4 Workstation 4.0 Service Pack 6a";
        QTest::newRow("NT4 SP6 without hotfix") << nt(4, 0, 1, 0, "Service Pack 6") << osWinNT4 << osWinNT4
                                                << ptNTWorkstation << "WinNT4 Workstation 4.0 Service Pack 6";
        QTest::newRow("2000 with the hotfix key") << with(nt(5, 0, 1, 0, "Service Pack 6"), false, false, true)
                                                  << osWin2000 << osWin2000 << ptNTWorkstation
                                                  << "Win2000 Professional Service Pack 6";

        // Windows 9x: no edition, service pack letters.
        QTest::newRow("95") << win9x(0, "") << osWin95 << osWin95 << ptNA << "Win95  ";
        QTest::newRow("95 OSR2 B") << win9x(0, "B") << osWin95 << osWin95 << ptNA << "Win95  OSR2";
        QTest::newRow("95 OSR2 c") << win9x(0, "c") << osWin95 << osWin95 << ptNA << "Win95  OSR2";
        QTest::newRow("95 A") << win9x(0, "A") << osWin95 << osWin95 << ptNA << "Win95  ";
        QTest::newRow("98 SE") << win9x(10, "a") << osWin98 << osWin98 << ptNA << "Win98  SE";
        QTest::newRow("98 B") << win9x(10, "B") << osWin98 << osWin98 << ptNA << "Win98  ";
        QTest::newRow("Me") << win9x(90, "A") << osWinMe << osWinMe << ptNA << "WinMe  ";
        QTest::newRow("9x other minor") << win9x(20, "") << osUnknown << osUnknown << ptNA << "osUnknown  ";

        // Linux is neither platform.
        QTest::newRow("running system") << TOSInfo::RunningSystemRecord() << osUnknown << osUnknown << ptNA
                                        << "osUnknown  ";
    }
    void classification()
    {
        QFETCH(tOSVersionRecord, record);
        QFETCH(TOSProduct, product);
        QFETCH(TOSProductType, type);
        QCOMPARE(TOSInfo::Product(record), product);
        QTEST(TOSInfo::Product(record, true), "serviceProduct");
        QCOMPARE(TOSInfo::ProductType(record), type);
        QCOMPARE(TOSInfo::IsServer(record),
                 type == ptNTServer || type == ptNTDomainController || type == ptNTAdvancedServer);
        QTEST(TOSInfo::Description(record), "description");
        QFETCH(TOSProduct, serviceProduct);
        const QString serviceDescription = TOSInfo::Description(record, true);
        QCOMPARE(serviceDescription.section(QLatin1Char(' '), 0, 0), TOSInfo::ProductName(serviceProduct));
    }

    void productNames()
    {
        const QStringList expected{"osUnknown", "Win95", "Win98",    "WinMe", "WinNT4", "Win2000",
                                   "WinXP",     "WinServer2003",    "WinVista", "Win7", "Win8", "Win10"};
        for (int p = osUnknown; p <= osWin10; ++p)
            QCOMPARE(TOSInfo::ProductName(TOSProduct(p)), expected.at(p));
    }

    void osRelease_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("distribution");
        QTest::newRow("debian") << QByteArray("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                                              "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n")
                                << "Debian GNU/Linux 12 (bookworm)";
        QTest::newRow("unquoted") << QByteArray("PRETTY_NAME=Arch\n") << "Arch";
        QTest::newRow("single quotes") << QByteArray("PRETTY_NAME='A \\ B'\n") << "A \\ B";
        QTest::newRow("escapes") << QByteArray("PRETTY_NAME=\"A \\\"B\\\" \\\\ \\$C\"\n") << "A \"B\" \\ $C";
        QTest::newRow("crlf and comments") << QByteArray("# PRETTY_NAME=\"no\"\r\n\r\nPRETTY_NAME=\"Yes\"\r\n")
                                           << "Yes";
        QTest::newRow("similar key") << QByteArray("PRETTY_NAME_X=\"no\"\nNAME=Foo\n") << "Foo";
        QTest::newRow("name and version") << QByteArray("NAME=\"Foo\"\nVERSION=\"1 (x)\"\n") << "Foo 1 (x)";
        QTest::newRow("empty pretty name") << QByteArray("PRETTY_NAME=\"\"\nNAME=Foo\n") << "Foo";
        QTest::newRow("nothing") << QByteArray() << "Linux";
        QTest::newRow("not os-release") << QByteArray("\x01\x02garbage") << "Linux";
    }
    void osRelease()
    {
        QFETCH(QByteArray, content);
        QTEST(TOSInfo::ParseOsRelease(content), "distribution");
    }

    void runningLinux()
    {
        QFile osRelease(QStringLiteral("/etc/os-release"));
        if (!osRelease.open(QIODevice::ReadOnly))
            osRelease.setFileName(QStringLiteral("/usr/lib/os-release"));
        const QByteArray content = osRelease.isOpen() || osRelease.open(QIODevice::ReadOnly) ? osRelease.readAll()
                                                                                              : QByteArray();
        QCOMPARE(TOSInfo::LinuxDistribution(), TOSInfo::ParseOsRelease(content));
        QCOMPARE(TOSInfo::LinuxKernel(), QSysInfo::kernelVersion());
        QProcess uname;
        uname.start(QStringLiteral("uname"), {QStringLiteral("-m")});
        QVERIFY(uname.waitForFinished(5000));
        const QString machine = QString::fromLocal8Bit(uname.readAllStandardOutput()).trimmed();
        QVERIFY(!machine.isEmpty());
        QCOMPARE(TOSInfo::LinuxMachine(), machine);
        QCOMPARE(TOSInfo::OSDescription(),
                 TOSInfo::LinuxDistribution() + " Linux " + QSysInfo::kernelVersion() + ' ' + machine);
    }
};

QTEST_GUILESS_MAIN(TestOSInfo)
#include "tst_os_info.moc"
