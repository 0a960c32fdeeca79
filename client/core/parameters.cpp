// Reading and writing the client's settings file.
#include "client/core/parameters.h"

#include "common/ini_file.h"
#include "common/text_helpers.h"
#include "platform/folders/folders.h"
#include "platform/registry/registry.h"
#include "platform/serialports/serial_ports.h"

#include <QFile>
#include <QMutex>

QString ProgramName = QStringLiteral("velmora");
tGlobal GlobalSettings;
tServerList ServerList;
QStringList SerialPortList;

namespace {

const QString General = QStringLiteral("GENERAL");

QString serverSection(int slot)
{
    return QStringLiteral("SERVER") + QString::number(slot);
}

// Writers must not overlap: each one re-reads and rewrites the whole file.
QMutex &writeMutex()
{
    static QMutex mutex;
    return mutex;
}

int comNumber(const QString &name)
{
    bool ok = false;
    const int n = DigitsOnly(name).toInt(&ok);
    return ok ? n : 0;
}

// "COM0" asks for the first free COM number that the other virtual port does not use.
QString chooseFreeCom(const QString &name, const QString &otherName, const QStringList &serialPorts)
{
    if (name != QLatin1String("COM0"))
        return name;
    const int other = comNumber(otherName);
    for (int i = 1; i <= 255; ++i) {
        const QString candidate = QStringLiteral("COM") + QString::number(i);
        if (i != other && !serialPorts.contains(candidate))
            return candidate;
    }
    return name;
}

// The scrambling writes one group of at least three digits per character, so a character whose
// code XOR the key character reaches 1000 (the euro sign, Cyrillic, Greek, ...) gives a group that
// cannot be read back and the password would be lost on the next start. Such a text is stored in a
// wide form instead: "~" and five digits per character. A reader that knows only the three-digit
// form gets an empty password from it, just as it would from the four-digit groups.
const QChar WideMark = QLatin1Char('~');

QString storeSecret(const QString &plain, const QString &key)
{
    const QString narrow = EncodePassword(plain, key);
    if (plain.isEmpty() || key.isEmpty() || DecodePassword(narrow, key) == plain)
        return narrow;
    QString wide(WideMark);
    for (qsizetype i = 0; i < plain.size(); ++i) {
        const ushort code = plain.at(i).unicode() ^ key.at(i % key.size()).unicode();
        wide += QStringLiteral("%1").arg(code, 5, 10, QLatin1Char('0'));
    }
    return wide;
}

QString loadSecret(const QString &stored, const QString &key)
{
    if (!stored.startsWith(WideMark))
        return DecodePassword(stored, key);
    const QStringView digits = QStringView(stored).mid(1);
    if (digits.isEmpty() || digits.size() % 5 != 0 || key.isEmpty())
        return QString();
    QString plain;
    for (qsizetype i = 0; i < digits.size(); i += 5) {
        bool ok = false;
        const QStringView group = digits.mid(i, 5);
        for (QChar c : group)
            if (!c.isDigit() || c.unicode() > '9')
                return QString();
        const uint code = group.toUInt(&ok);
        if (!ok || code > 0xFFFF)
            return QString();
        plain += QChar(ushort(code) ^ key.at((i / 5) % key.size()).unicode());
    }
    return plain;
}

// A password key pair: the scrambled key wins; a plain key of an older file is migrated.
QString readPassword(IniFile &ini, const QString &plainKey, const QString &key, bool &migrated)
{
    const QString cryptKey = plainKey + QStringLiteral("_crypt");
    const QString plain = ini.readString(General, plainKey, QString());
    const QString crypt = ini.readString(General, cryptKey, QString());
    if (!crypt.isEmpty())
        return loadSecret(crypt, key);
    if (ini.valueExists(General, plainKey)) {
        ini.writeString(General, cryptKey, storeSecret(plain, key));
        ini.deleteKey(General, plainKey);
        migrated = true;
    }
    return plain;
}

int readInt(const IniFile &ini, const QString &key, int def)
{
    const qint64 v = ini.readInteger(General, key, def);
    return (v < INT_MIN || v > INT_MAX) ? def : int(v);
}

void makePrivate(const QString &file)
{
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

QString ScrambleKey()
{
    IniFile inc(ProgramDirectory() + QStringLiteral("/application.inc"));
    const QString key = inc.readString(QStringLiteral("SYSTEM"), QStringLiteral("ScrambleKey"), QString());
    return key.isEmpty() ? BuiltInScrambleKey : key;
}

namespace {
QString DeploymentValue(const QString &programDirectory, const QString &key, const QString &builtIn)
{
    IniFile inc((programDirectory.isEmpty() ? ProgramDirectory() : programDirectory) +
                QStringLiteral("/application.inc"));
    const QString value = inc.readString(QStringLiteral("SYSTEM"), key, QString()).trimmed();
    return value.isEmpty() ? builtIn : value;
}
} // namespace

QString DeploymentVpnServer(const QString &programDirectory)
{
    return DeploymentValue(programDirectory, QStringLiteral("VpnServer"), DefaultVpnServerDNSIP);
}

QString DeploymentVpnServerCheckIP(const QString &programDirectory)
{
    return DeploymentValue(programDirectory, QStringLiteral("VpnServerCheckIP"), DefaultVpnServerCheckIP);
}

bool IsPlaceholderServer(const QString &server)
{
    return server.trimmed().isEmpty() ||
           server.trimmed().compare(DefaultVpnServerDNSIP, Qt::CaseInsensitive) == 0;
}

QString GetInstalledPath()
{
    IniFile inc(ProgramDirectory() + QStringLiteral("/application.inc"));
    const QString path = inc.readString(QStringLiteral("SYSTEM"), QStringLiteral("Path"), QString());
    return path.isEmpty() ? DefaultInstalledPath : path;
}

InstalledModeResult ReadInstalledMode(const QString &regPath)
{
    InstalledModeResult result;
    Registry hklm(RegistryHive::LocalMachine);
    if (!hklm.accessible()) {
        result.error = QStringLiteral(
            "Could not access the Registry.\r\nYou need Administrator rights for this program!");
        return result;
    }
    if (!hklm.keyExists(regPath)) {
        result.error =
            QStringLiteral("Could not open the Registry (6).\r\nYou need Administrator rights for this "
                           "program or this may be an error with 32/64Bit OS.");
        return result;
    }
    const auto value = hklm.readString(regPath, QStringLiteral("installed_mode"));
    if (value)
        result.mode = value->isEmpty() ? QStringLiteral("all") : *value;
    return result;
}

QString GetApplicationDataDir()
{
    const SpecialFolder folder = GlobalSettings.InstalledMode == QLatin1String("all")
                                     ? SpecialFolder::CommonAppData
                                     : SpecialFolder::AppData;
    return GetSpecialFolder(folder) + QLatin1Char('/') + WindowsPathToRelative(GlobalSettings.InstalledPath);
}

QString GetImagesDir()
{
    return ProgramDirectory() + QStringLiteral("/images");
}

QString SettingsFilePath()
{
    return GlobalSettings.ApplicationDataPath + QLatin1Char('/') + ProgramName + QStringLiteral(".INI");
}

QString LocateConfiguration()
{
    GlobalSettings.InstalledPath = GetInstalledPath();
    GlobalSettings.RegPath = QStringLiteral("\\SOFTWARE") + GlobalSettings.InstalledPath;
    const InstalledModeResult mode = ReadInstalledMode(GlobalSettings.RegPath);
    GlobalSettings.InstalledMode = mode.mode;
    GlobalSettings.ApplicationDataPath = GetApplicationDataDir();
    return mode.error;
}

void ReadSerialPorts()
{
    SerialPortList = SerialPortNames();
}

bool SerialPortExists(int number)
{
    return SerialPortList.contains(QStringLiteral("COM") + QString::number(number));
}

void ReadParameters()
{
    ReadSerialPorts();
    ReadParameters(SettingsFilePath(), GlobalSettings, ServerList, SerialPortList, ScrambleKey());
}

bool WriteParameters()
{
    return WriteParameters(SettingsFilePath(), GlobalSettings, ServerList, ScrambleKey());
}

void ReadParameters(const QString &file, tGlobal &g, tServerList &servers, const QStringList &serialPorts,
                    const QString &key)
{
    IniFile ini(file);
    bool migrated = false;

    g.OverrideIEProxy = ini.readBool(General, QStringLiteral("OverrideIEProxy"), false);
    g.proxy_name = ini.readString(General, QStringLiteral("proxy_name"), QString());
    g.use_proxy = ini.readString(General, QStringLiteral("use_proxy"), QStringLiteral("none"));
    if (g.use_proxy == QLatin1String("auto"))
        g.use_proxy = QStringLiteral("none");
    g.proxy_port = ini.readString(General, QStringLiteral("proxy_port"), QStringLiteral("8080"));
    g.proxy_username = ini.readString(General, QStringLiteral("proxy_username"), QString());
    g.proxy_password = readPassword(ini, QStringLiteral("proxy_password"), key, migrated);
    g.login_username = ini.readString(General, QStringLiteral("login_username"), QString());
    g.login_password = readPassword(ini, QStringLiteral("login_password"), key, migrated);
    g.remember_me = ini.readBool(General, QStringLiteral("remember_me"), false);
    g.ApplDebug = ini.readBool(General, QStringLiteral("ApplDebug"), false);
    g.ApplDebugMaxLines = readInt(ini, QStringLiteral("ApplDebugMaxLines"), 10000);
    g.dont_show_connectpanel = ini.readBool(General, QStringLiteral("dont_show_connectpanel"), false);
    g.extended_logging = ini.readBool(General, QStringLiteral("extended_logging"), false);
    g.dont_dnscheck = ini.readBool(General, QStringLiteral("dont_dnscheck"), false);
    g.dont_portcheck = ini.readBool(General, QStringLiteral("dont_portcheck"), false);
    g.connect_after_programstart = ini.readBool(General, QStringLiteral("connect_after_programstart"), false);
    g.port = readInt(ini, QStringLiteral("port"), 0);
    // Only the three entries of the port table are valid; anything else takes the first.
    if (g.port < 0 || g.port >= PortTable().size())
        g.port = 0;
    g.port_choice = readInt(ini, QStringLiteral("port_choice"), 0);
    g.ErrorCountConnOrvane = readInt(ini, QStringLiteral("ErrorCountConnOrvane"), 3);
    g.ApplicationName = ini.readString(General, QStringLiteral("ApplicationName"), QStringLiteral("Orvane"));
    g.ServiceName = ini.readString(General, QStringLiteral("ServiceName"), ServiceNameDefault);
    g.ApplicationColor = readInt(ini, QStringLiteral("ApplicationColor"), 255);
    g.Manufacturer = ini.readString(General, QStringLiteral("CR"), QStringLiteral("Brakstad"));
    g.vpnServerDNSIP = ini.readString(General, QStringLiteral("vpnServerDNSIP"), DeploymentVpnServer());
    g.vpnServerCheckIP =
        ini.readString(General, QStringLiteral("vpnServerCheckIP"), DeploymentVpnServerCheckIP());
    g.ManufacturerWEB = ini.readString(General, QStringLiteral("ManufacturerWEB"), DefaultManufacturerWEB);
    g.ManufacturerSupport =
        ini.readString(General, QStringLiteral("ManufacturerSupport"), DefaultManufacturerSupport);
    g.ManufacturerCheckTool =
        ini.readString(General, QStringLiteral("ManufacturerCheckTool"), QStringLiteral("Tarnell"));
    g.UseOwnBrowser = ini.readBool(General, QStringLiteral("UseOwnBrowser"), false);
    g.RetryPortCheck = readInt(ini, QStringLiteral("RetryPortCheck"), 3);
    g.UnitName = ini.readString(General, QStringLiteral("Unitname"), QString());
    g.VCOM_overwrite_connection = ini.readBool(General, QStringLiteral("VCOM_overwrite_connection"), false);

    g.VCOM1.com = ini.readString(General, QStringLiteral("VCOM1_name"), QStringLiteral("COM0"));
    g.VCOM2.com = ini.readString(General, QStringLiteral("VCOM2_name"), QStringLiteral("COM0"));
    g.VCOM1.com = chooseFreeCom(g.VCOM1.com, g.VCOM2.com, serialPorts);
    g.VCOM1.port = ini.readString(General, QStringLiteral("VCOM1_port"), QStringLiteral("7001"));
    g.VCOM1.inactive = ini.readBool(General, QStringLiteral("VCOM1_inactive"), true);
    g.VCOM1.present = ini.readBool(General, QStringLiteral("VCOM1_present"), true);
    g.VCOM2.com = chooseFreeCom(g.VCOM2.com, g.VCOM1.com, serialPorts);
    g.VCOM2.port = ini.readString(General, QStringLiteral("VCOM2_port"), QStringLiteral("7002"));
    g.VCOM2.inactive = ini.readBool(General, QStringLiteral("VCOM2_inactive"), true);
    g.VCOM2.present = ini.readBool(General, QStringLiteral("VCOM2_present"), true);

    g.TCPNODELAY1 = ini.readBool(General, QStringLiteral("TCPNODELAY1"), false);
    g.TCPNODELAY2 = ini.readBool(General, QStringLiteral("TCPNODELAY2"), false);
    g.VCOM1_WIRING = ini.readBool(General, QStringLiteral("VCOM1_WIRING"), false);
    g.VCOM2_WIRING = ini.readBool(General, QStringLiteral("VCOM2_WIRING"), false);
    g.VCOM1_WIRE_DTR = readInt(ini, QStringLiteral("VCOM1_WIRE_DTR"), 128);
    g.VCOM2_WIRE_DTR = readInt(ini, QStringLiteral("VCOM2_WIRE_DTR"), 128);
    g.VCOM1_WIRE_RTS = readInt(ini, QStringLiteral("VCOM1_WIRE_RTS"), 16);
    g.VCOM2_WIRE_RTS = readInt(ini, QStringLiteral("VCOM2_WIRE_RTS"), 16);
    g.VCOM1_WIRE_OUT1 = readInt(ini, QStringLiteral("VCOM1_WIRE_OUT1"), 64);
    g.VCOM2_WIRE_OUT1 = readInt(ini, QStringLiteral("VCOM2_WIRE_OUT1"), 64);
    g.VCOM1_WIRE_OUT2 = readInt(ini, QStringLiteral("VCOM1_WIRE_OUT2"), 64);
    g.VCOM2_WIRE_OUT2 = readInt(ini, QStringLiteral("VCOM2_WIRE_OUT2"), 64);
    g.LocalIP = ini.readString(General, QStringLiteral("LocalIP"), QStringLiteral("0.0.0.0"));
    g.BindAll = ini.readBool(General, QStringLiteral("BindAll"), true);
    g.TreiberMulti = ini.readFloat(General, QStringLiteral("TreiberMulti"), 0.1);
    g.DisablePolling = ini.readBool(General, QStringLiteral("DisablePolling"), true);
    g.lastSelectedServer = ini.readString(General, QStringLiteral("lastSelectedServer"), QString());
    g.L2ovl3_enable = ini.readBool(General, QStringLiteral("L2ovl3_enable"), true);
    g.L2ovl3_Log_enable = ini.readBool(General, QStringLiteral("L2ovl3_Log_enable"), false);
    g.ConfigBindIP = ini.readString(General, QStringLiteral("ConfigBindIP"), QStringLiteral("0.0.0.0"));
    g.CheckForUpdates = ini.readBool(General, QStringLiteral("CheckForUpdates"), true);
    g.ShowChangelogLink = ini.readBool(General, QStringLiteral("ShowChangelogLink"), true);
    g.UpdateServiceURL = ini.readString(General, QStringLiteral("UpdateServiceURL"), QString());
    g.UpdateServiceCAFile = ini.readString(General, QStringLiteral("UpdateServiceCAFile"), QString());

    g.serverfile.clear();
    g.config_path = g.ApplicationDataPath + QStringLiteral("/ovpn/config");
    g.portalurl = QStringLiteral("/portal");
    g.ConnectButtonName = g.UnitName.isEmpty() ? g.ApplicationName : g.UnitName;

    for (int i = 0; i < ServerSlotCount; ++i) {
        const QString section = serverSection(i);
        tServer &s = servers[size_t(i)];
        s = tServer{};
        s.name = ini.readString(section, QStringLiteral("name"), QString());
        if (s.name.isEmpty())
            continue;
        s.servername = ini.readString(section, QStringLiteral("servername"), QString());
        s.username = ini.readString(section, QStringLiteral("username"), QString());
        s.password = loadSecret(ini.readString(section, QStringLiteral("password"), QString()), key);
        s.serverfile = ini.readString(section, QStringLiteral("serverfile"), QString());
        s.checkip = ini.readString(section, QStringLiteral("checkip"), QString());
        s.webport = ini.readString(section, QStringLiteral("webport"), QStringLiteral("10443"));
        s.version = ini.readString(section, QStringLiteral("version"), QStringLiteral("1"));
        s.certificate = loadSecret(ini.readString(section, QStringLiteral("Cert"), QString()), key);
        s.ca_cert = loadSecret(ini.readString(section, QStringLiteral("CA"), QString()), key);
        s.unsecure = false;
        s.tls_cipher = ini.readString(section, QStringLiteral("tls_cipher"), QString());
        if (s.tls_cipher.isEmpty())
            s.tls_cipher = DefaultTlsCipher;
    }

    tServer &first = servers[0];
    if (first.servername.isEmpty()) {
        first = tServer{};
        first.name = g.ApplicationName;
        first.servername = g.vpnServerDNSIP;
        first.checkip = g.vpnServerCheckIP;
        first.username = g.login_username;
        first.password = g.login_password;
        first.webport = QStringLiteral("10443");
        first.version = QStringLiteral("1");
        first.tls_cipher = DefaultTlsCipher;
    }

    if (migrated) {
        QMutexLocker lock(&writeMutex());
        if (ini.save(true))
            makePrivate(file);
    }
}

bool WriteParameters(const QString &file, const tGlobal &g, const tServerList &servers, const QString &key)
{
    QMutexLocker lock(&writeMutex());
    IniFile ini(file); // the current file, so keys this program only reads keep their values

    ini.writeBool(General, QStringLiteral("OverrideIEProxy"), g.OverrideIEProxy);
    ini.writeString(General, QStringLiteral("proxy_name"), g.proxy_name);
    ini.writeString(General, QStringLiteral("use_proxy"), g.use_proxy);
    ini.writeString(General, QStringLiteral("proxy_port"), g.proxy_port);
    ini.writeString(General, QStringLiteral("proxy_username"), g.proxy_username);
    ini.writeString(General, QStringLiteral("proxy_password_crypt"), storeSecret(g.proxy_password, key));
    ini.writeString(General, QStringLiteral("login_username"), g.login_username);
    ini.writeString(General, QStringLiteral("login_password_crypt"), storeSecret(g.login_password, key));
    ini.writeBool(General, QStringLiteral("remember_me"), g.remember_me);
    ini.writeBool(General, QStringLiteral("dont_show_connectpanel"), g.dont_show_connectpanel);
    ini.writeBool(General, QStringLiteral("extended_logging"), g.extended_logging);
    ini.writeBool(General, QStringLiteral("dont_dnscheck"), g.dont_dnscheck);
    ini.writeBool(General, QStringLiteral("dont_portcheck"), g.dont_portcheck);
    ini.writeBool(General, QStringLiteral("connect_after_programstart"), g.connect_after_programstart);
    ini.writeInteger(General, QStringLiteral("port"), g.port);
    ini.writeInteger(General, QStringLiteral("port_choice"), g.port_choice);
    ini.writeInteger(General, QStringLiteral("ErrorCountConnOrvane"), g.ErrorCountConnOrvane);
    ini.writeString(General, QStringLiteral("vpnServerDNSIP"), g.vpnServerDNSIP);
    ini.writeBool(General, QStringLiteral("VCOM_overwrite_connection"), g.VCOM_overwrite_connection);
    ini.writeString(General, QStringLiteral("VCOM1_name"), g.VCOM1.com);
    ini.writeString(General, QStringLiteral("VCOM1_port"), g.VCOM1.port);
    ini.writeBool(General, QStringLiteral("VCOM1_inactive"), g.VCOM1.inactive);
    ini.writeBool(General, QStringLiteral("VCOM1_present"), g.VCOM1.present);
    ini.writeString(General, QStringLiteral("VCOM2_name"), g.VCOM2.com);
    ini.writeString(General, QStringLiteral("VCOM2_port"), g.VCOM2.port);
    ini.writeBool(General, QStringLiteral("VCOM2_inactive"), g.VCOM2.inactive);
    ini.writeBool(General, QStringLiteral("VCOM2_present"), g.VCOM2.present);
    ini.writeString(General, QStringLiteral("ConfigBindIP"), g.ConfigBindIP);
    ini.writeBool(General, QStringLiteral("L2ovl3_enable"), g.L2ovl3_enable);
    ini.writeBool(General, QStringLiteral("L2ovl3_Log_enable"), g.L2ovl3_Log_enable);
    ini.writeString(General, QStringLiteral("lastSelectedServer"), g.lastSelectedServer);

    static const QStringList slotKeys = {
        QStringLiteral("name"),     QStringLiteral("servername"), QStringLiteral("username"),
        QStringLiteral("password"), QStringLiteral("serverfile"), QStringLiteral("checkip"),
        QStringLiteral("webport"),  QStringLiteral("version"),    QStringLiteral("Cert"),
        QStringLiteral("CA"),       QStringLiteral("tls_cipher")};
    for (int i = 0; i < ServerSlotCount; ++i) {
        const QString section = serverSection(i);
        const tServer &s = servers[size_t(i)];
        if (s.name.isEmpty()) {
            for (const QString &k : slotKeys)
                ini.deleteKey(section, k);
            continue;
        }
        ini.writeString(section, QStringLiteral("name"), s.name);
        ini.writeString(section, QStringLiteral("servername"), s.servername);
        ini.writeString(section, QStringLiteral("username"), s.username);
        ini.writeString(section, QStringLiteral("password"), storeSecret(s.password, key));
        ini.writeString(section, QStringLiteral("serverfile"), s.serverfile);
        ini.writeString(section, QStringLiteral("checkip"), s.checkip);
        ini.writeString(section, QStringLiteral("webport"), s.webport);
        ini.writeString(section, QStringLiteral("version"), s.version);
        ini.writeString(section, QStringLiteral("Cert"), storeSecret(s.certificate, key));
        ini.writeString(section, QStringLiteral("CA"), storeSecret(s.ca_cert, key));
        ini.writeString(section, QStringLiteral("tls_cipher"), s.tls_cipher);
    }

    if (!ini.save(true))
        return false;
    makePrivate(file); // it holds the scrambled passwords
    return true;
}
