// The OS information: the Windows classification rules as pure functions over a version
// record (kept so the client's data stays comparable with Windows installations), and the
// description of the running Linux system that the client and the service send and show.
#pragma once

#include <QString>

enum TOSProduct { osUnknown, osWin95, osWin98, osWinMe, osWinNT4, osWin2000, osWinXP,
                  osWinServer2003, osWinVista, osWin7, osWin8, osWin10 };
enum TOSProductType { ptNA, ptUnknown, ptNTWorkstation, ptNTServer, ptNTDomainController,
                      ptNTAdvancedServer };

// What Windows would report; injected in tests, built from the running system otherwise.
struct tOSVersionRecord {
    bool win9x = false;
    bool winNT = false;
    int major = 0;
    int minor = 0;
    int build = 0;
    QString servicePackText;          // the system's service-pack text
    bool extendedAvailable = false;   // extended version information
    int servicePackMajor = 0;
    int servicePackMinor = 0;
    unsigned suiteMask = 0;
    int productTypeByte = 0;
    QString registryProductType;      // ProductOptions\ProductType, empty = no key
    QString registryCurrentVersion;   // CurrentVersion, empty = none
    QString registryCurrentBuildNumber; // CurrentBuildNumber, empty = none
    bool registryHotfixQ246009 = false;
    bool mediaCenter = false;
    bool tablet = false;
    bool wow64 = false;
};

class TOSInfo
{
public:
    // The Windows rules over a record (the service's older copy stops at Win7 when serviceCopy is set).
    static TOSProduct Product(const tOSVersionRecord &v, bool serviceCopy = false);
    static TOSProductType ProductType(const tOSVersionRecord &v);
    static QString Edition(const tOSVersionRecord &v);
    static QString ServicePack(const tOSVersionRecord &v);
    static bool Windows10FromRegistry(const tOSVersionRecord &v);
    static bool IsServer(const tOSVersionRecord &v);
    static bool IsWin9x(const tOSVersionRecord &v);
    static bool IsWinNT(const tOSVersionRecord &v);
    static bool IsMediaCenter(const tOSVersionRecord &v);
    static bool IsTablet(const tOSVersionRecord &v);
    static bool IsWOW64(const tOSVersionRecord &v);
    static QString ProductName(TOSProduct product);
    // Product name + " " + Edition + " " + ServicePack of a record.
    static QString Description(const tOSVersionRecord &v, bool serviceCopy = false);

    // The record of the running system. Linux is no Windows platform, so every rule over it
    // answers osUnknown / ptNA with empty edition and service pack.
    static tOSVersionRecord RunningSystemRecord();

    // The distribution named by an os-release text: PRETTY_NAME, else NAME + " " + VERSION,
    // else NAME, else "Linux".
    static QString ParseOsRelease(const QByteArray &content);
    // The running Linux system: distribution (/etc/os-release, else /usr/lib/os-release), kernel
    // release and machine as uname reports them.
    static QString LinuxDistribution();
    static QString LinuxKernel();
    static QString LinuxMachine();
    // The OS description other parts send and show: distribution + " " + "Linux " + kernel
    // + " " + machine, e.g. "Debian GNU/Linux 12 (bookworm) Linux 6.1.0-18-amd64 x86_64".
    static QString OSDescription();
};
