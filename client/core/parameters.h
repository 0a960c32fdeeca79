// The configuration store: where the settings live, reading and writing the settings file,
// and the constants of the settings unit.
#pragma once

#include "client/core/settings_types.h"

#include <QString>
#include <QStringList>

// Constants.
extern QString ProgramName; // the executable's name without extension, set at start
inline const QString ServiceNameDefault = QStringLiteral("orvaneserv");
inline const QString OpenVPNServicePrefix = QStringLiteral("OpenVPNServiceInteractive$");
inline const QString TunnelProtocol = QStringLiteral("TCP");
inline const QString DefaultInstalledPath = QStringLiteral("\\Brakstad\\Velmora");
inline const QString DefaultTlsCipher = QStringLiteral("DEFAULT:@SECLEVEL=0");
// The built-in scrambling key; application.inc's [SYSTEM] ScrambleKey replaces it (ScrambleKey()).
inline const QString BuiltInScrambleKey = QStringLiteral("Vq3#Lm8!Tz0pK4$wR");

// The maker's defaults: reserved names and a documentation address, so that an unconfigured
// client never talks to a host nobody chose. The VPN server and its check address are a
// deployment's to set (application.inc, DeploymentVpnServer()); until one does, the server is
// this placeholder, which never resolves.
inline const QString DefaultVpnServerDNSIP = QStringLiteral("vpn.brakstad.example");
inline const QString DefaultVpnServerCheckIP = QStringLiteral("192.0.2.10");
inline const QString DefaultManufacturerWEB = QStringLiteral("https://www.brakstad.example");
inline const QString DefaultManufacturerSupport = QStringLiteral("support@brakstad.example");

// The singletons.
extern tGlobal GlobalSettings;
extern tServerList ServerList;
extern QStringList SerialPortList; // the PC's serial port names, refreshed by ReadSerialPorts

// The key used by every EncodePassword/DecodePassword of the settings.
QString ScrambleKey();

// The default VPN server of a client without settings: [SYSTEM] VpnServer and VpnServerCheckIP
// of the application.inc in programDirectory (the program's own by default) replace the maker's
// placeholders.
QString DeploymentVpnServer(const QString &programDirectory = QString());
QString DeploymentVpnServerCheckIP(const QString &programDirectory = QString());
// The update service's base address and the extra authority (a PEM file) trusted for it: [SYSTEM]
// UpdateServiceURL and UpdateServiceCAFile of application.inc, taken only while that file (and
// the authority's) can be changed by root or this program's own user alone; empty otherwise or
// when not set: the service is not set up.
QString DeploymentUpdateServiceURL(const QString &programDirectory = QString());
QString DeploymentUpdateServiceCAFile(const QString &programDirectory = QString());
// Whether server is still the maker's placeholder: no server has been set up.
bool IsPlaceholderServer(const QString &server);

// Locating the configuration.
QString GetInstalledPath();      // [SYSTEM] Path of application.inc, default "\Brakstad\Velmora"
QString GetApplicationDataDir(); // from GlobalSettings.InstalledMode and InstalledPath
QString GetImagesDir();          // program directory + "/images"
QString SettingsFilePath();      // data directory + "/" + ProgramName + ".INI"
// What is one technician's own stays in his own folders, never in the data directory that an
// installation for all users shares: the client log (state folder) and the downloaded installers
// (cache folder). Empty when the folder cannot be had.
QString ClientLogPath();         // PrivateUserDirectory(State) + "/" + ProgramName + ".log"
QString UpdatesFolder();         // PrivateUserDirectory(Cache, "updates")

struct InstalledModeResult {
    QString mode;  // "all", another value, or empty
    QString error; // the message to show, empty when the registry could be read
};
InstalledModeResult ReadInstalledMode(const QString &regPath);

// Fills InstalledPath, RegPath, InstalledMode, ApplicationDataPath of GlobalSettings; returns the
// registry error message (empty when none) for the caller to show.
QString LocateConfiguration();

// The serial port list.
void ReadSerialPorts();
bool SerialPortExists(int number);

// Reading and writing the settings file. The plain forms work on the singletons and the file of
// SettingsFilePath(); the explicit forms are what they call. The file is read and written with
// the checks of parameters_file.h. A save reads the file again and writes only what this program
// changed since it read it, so entries another technician saved meanwhile stay (an entry both
// added to the same slot moves to a free one); `merged` receives the server list as saved.
void ReadParameters();
bool WriteParameters();
void ReadParameters(const QString &file, tGlobal &global, tServerList &servers,
                    const QStringList &serialPorts, const QString &key);
bool WriteParameters(const QString &file, const tGlobal &global, const tServerList &servers,
                     const QString &key, tServerList *merged = nullptr);
// Why the settings file was last refused or not saved; empty when it was fine.
QString LastSettingsFileProblem();
