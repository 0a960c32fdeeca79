// Reading and writing the client's settings file.
#include "client/core/parameters.h"

#include "client/core/parameters_file.h"
#include "common/ini_file.h"
#include "common/text_helpers.h"
#include "platform/folders/folders.h"
#include "platform/registry/registry.h"
#include "platform/serialports/serial_ports.h"

#include <QFile>
#include <QHash>
#include <QMutex>

#include <sys/stat.h>
#include <unistd.h>

// Names both the settings file (SettingsFilePath adds ".INI") and the log (ClientLogPath adds
// ".log"), so changing it makes the client look for its settings under another file name.
QString ProgramName = QStringLiteral("velmora");
// Filled in two steps: LocateConfiguration sets the installation and data paths, then
// ReadParameters reads the settings from the file those paths lead to.
tGlobal GlobalSettings;
// A fixed array of ServerSlotCount slots. A slot's index is also the number in its section name,
// and an entry with an empty name marks a free slot.
tServerList ServerList;
// The ports as ReadSerialPorts last found them; SerialPortExists and the choice of virtual ports
// work on this list, not on the live system.
QStringList SerialPortList;

namespace {

const QString General = QStringLiteral("GENERAL");

// Slot 0 is section SERVER0, slot 1 is SERVER1 and so on, so moving an entry within the list also
// moves it to another section.
QString serverSection(int slot)
{
    return QStringLiteral("SERVER") + QString::number(slot);
}

// Writers must not overlap: each one re-reads and rewrites the whole file.
QMutex &writeMutex()
{
    // Also guards the snapshots and the problem text. A QMutex is not recursive: code that holds
    // it must not call WriteParameters or LastSettingsFileProblem, or the thread waits for itself.
    static QMutex mutex;
    return mutex;
}

// "COM12" gives 12. A name without digits, or with a number too large for an int, gives 0, which
// chooseFreeCom never offers because its search starts at 1.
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
    // If the other port is still "COM0" this is 0 and excludes nothing; the other port then makes
    // its own choice afterwards.
    const int other = comNumber(otherName);
    // With COM1 present and both virtual ports set to "COM0", the first call returns COM2 and the
    // second, given COM2 as the other name, returns COM3.
    for (int i = 1; i <= 255; ++i) {
        const QString candidate = QStringLiteral("COM") + QString::number(i);
        if (i != other && !serialPorts.contains(candidate))
            return candidate;
    }
    // All 255 numbers are in use: the name stays "COM0", so the next read searches again.
    return name;
}

// The scrambling writes one group of at least three digits per character, so a character whose
// code XOR the key character reaches 1000 (the euro sign, Cyrillic, Greek, ...) gives a group that
// cannot be read back and the password would be lost on the next start. Such a text is stored in a
// wide form instead: "~" and five digits per character. A reader that knows only the three-digit
// form gets an empty password from it, just as it would from the four-digit groups.
const QChar WideMark = QLatin1Char('~');

// Picks the form by trial: the narrow text is kept if it decodes back to the original, otherwise
// the wide form is written. loadSecret tells the two apart by the leading mark.
QString storeSecret(const QString &plain, const QString &key)
{
    const QString narrow = EncodePassword(plain, key);
    // The test for an empty key also protects the loop below, where the key's length is the
    // divisor of the remainder.
    if (plain.isEmpty() || key.isEmpty() || DecodePassword(narrow, key) == plain)
        return narrow;
    QString wide(WideMark);
    for (qsizetype i = 0; i < plain.size(); ++i) {
        // Works on UTF-16 units, whose XOR is at most 65535, so five digits are enough. The euro
        // sign (8364) with the key character "A" (65) gives 8429, stored as "08429". The key
        // repeats when the text is longer.
        const ushort code = plain.at(i).unicode() ^ key.at(i % key.size()).unicode();
        wide += QStringLiteral("%1").arg(code, 5, 10, QLatin1Char('0'));
    }
    return wide;
}

// The reverse of storeSecret. A damaged wide text gives an empty string as a whole, never a partly
// decoded password.
QString loadSecret(const QString &stored, const QString &key)
{
    if (!stored.startsWith(WideMark))
        return DecodePassword(stored, key);
    const QStringView digits = QStringView(stored).mid(1);
    // Each character takes exactly five digits, so any other length means a cut or altered text.
    if (digits.isEmpty() || digits.size() % 5 != 0 || key.isEmpty())
        return QString();
    QString plain;
    for (qsizetype i = 0; i < digits.size(); i += 5) {
        bool ok = false;
        const QStringView group = digits.mid(i, 5);
        // isDigit also accepts the digits of other scripts; the comparison with "9" leaves only
        // ASCII 0 to 9. Signs and blanks are refused here as well, before the number conversion
        // could accept them.
        for (QChar c : group)
            if (!c.isDigit() || c.unicode() > '9')
                return QString();
        const uint code = group.toUInt(&ok);
        // Five digits can reach 99999, but a UTF-16 unit ends at 65535; without this check the
        // cast below would cut the value to a different character.
        if (!ok || code > 0xFFFF)
            return QString();
        // i counts digits, so i / 5 is the character's index and selects the same key character
        // that storeSecret used. For "08429" and "A", 8429 XOR 65 gives 8364 again.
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
    // Once a scrambled value exists, the plain key is not consulted, even when the scrambled value
    // cannot be decoded and the result is empty.
    if (!crypt.isEmpty())
        return loadSecret(crypt, key);
    // Tests for the key itself and not for its text, so a plain key with an empty value is
    // migrated too. The changes are made in ini only; the caller has to get them into the file,
    // which is what migrated tells it.
    if (ini.valueExists(General, plainKey)) {
        ini.writeString(General, cryptKey, storeSecret(plain, key));
        ini.deleteKey(General, plainKey);
        migrated = true;
    }
    return plain;
}

// The common base for the three-way comparison in WriteParameters: what this client saw, what it
// has now, and what the file holds now. Without it, a change made here could not be told from one
// made by another user.
struct Snapshot {
    // While false there is nothing to compare with, and WriteParameters writes all general values
    // and all server slots. A file this process has not read yet has such an entry by default.
    bool valid = false;
    QList<QPair<QString, QString>> general; // key, stored text
    tServerList servers;
};

// Per settings file, what this process last read or wrote there (under writeMutex).
QHash<QString, Snapshot> &snapshots()
{
    static QHash<QString, Snapshot> all;
    return all;
}

// One text for the whole process, guarded by writeMutex. Each read replaces it, clearing it unless
// the file was refused; a write replaces it only when it fails.
QString &settingsProblem()
{
    static QString problem;
    return problem;
}

// The fixed text matters beyond the file: WriteParameters finds changed values by comparing these
// strings.
QString boolText(bool b)
{
    return b ? QStringLiteral("1") : QStringLiteral("0");
}

// The general keys the program writes, in the order it writes them, with their stored text.
QList<QPair<QString, QString>> generalValues(const tGlobal &g, const QString &key)
{
    // A setting that the program should save must be listed here as well as read in
    // ReadParameters. Keys that are only read, such as ApplDebug or CheckForUpdates, are left out
    // so that a save leaves them as they stand in the file.
    return {
        {QStringLiteral("OverrideIEProxy"), boolText(g.OverrideIEProxy)},
        {QStringLiteral("proxy_name"), g.proxy_name},
        {QStringLiteral("use_proxy"), g.use_proxy},
        {QStringLiteral("proxy_port"), g.proxy_port},
        {QStringLiteral("proxy_username"), g.proxy_username},
        {QStringLiteral("proxy_password_crypt"), storeSecret(g.proxy_password, key)},
        {QStringLiteral("login_username"), g.login_username},
        {QStringLiteral("login_password_crypt"), storeSecret(g.login_password, key)},
        {QStringLiteral("remember_me"), boolText(g.remember_me)},
        {QStringLiteral("dont_show_connectpanel"), boolText(g.dont_show_connectpanel)},
        {QStringLiteral("extended_logging"), boolText(g.extended_logging)},
        {QStringLiteral("dont_dnscheck"), boolText(g.dont_dnscheck)},
        {QStringLiteral("dont_portcheck"), boolText(g.dont_portcheck)},
        {QStringLiteral("connect_after_programstart"), boolText(g.connect_after_programstart)},
        {QStringLiteral("port"), QString::number(g.port)},
        {QStringLiteral("port_choice"), QString::number(g.port_choice)},
        {QStringLiteral("ErrorCountConnOrvane"), QString::number(g.ErrorCountConnOrvane)},
        {QStringLiteral("vpnServerDNSIP"), g.vpnServerDNSIP},
        {QStringLiteral("VCOM_overwrite_connection"), boolText(g.VCOM_overwrite_connection)},
        {QStringLiteral("VCOM1_name"), g.VCOM1.com},
        {QStringLiteral("VCOM1_port"), g.VCOM1.port},
        {QStringLiteral("VCOM1_inactive"), boolText(g.VCOM1.inactive)},
        {QStringLiteral("VCOM1_present"), boolText(g.VCOM1.present)},
        {QStringLiteral("VCOM2_name"), g.VCOM2.com},
        {QStringLiteral("VCOM2_port"), g.VCOM2.port},
        {QStringLiteral("VCOM2_inactive"), boolText(g.VCOM2.inactive)},
        {QStringLiteral("VCOM2_present"), boolText(g.VCOM2.present)},
        {QStringLiteral("ConfigBindIP"), g.ConfigBindIP},
        {QStringLiteral("L2ovl3_enable"), boolText(g.L2ovl3_enable)},
        {QStringLiteral("L2ovl3_Log_enable"), boolText(g.L2ovl3_Log_enable)},
        {QStringLiteral("lastSelectedServer"), g.lastSelectedServer},
    };
}

tServer readSlot(const IniFile &ini, int slot, const QString &key)
{
    const QString section = serverSection(slot);
    tServer s;
    // The name decides whether the slot is in use: without one the other keys are ignored and a
    // default entry is returned, which sameServer treats as empty.
    s.name = ini.readString(section, QStringLiteral("name"), QString());
    if (s.name.isEmpty())
        return tServer{};
    s.servername = ini.readString(section, QStringLiteral("servername"), QString());
    s.username = ini.readString(section, QStringLiteral("username"), QString());
    s.password = loadSecret(ini.readString(section, QStringLiteral("password"), QString()), key);
    s.serverfile = ini.readString(section, QStringLiteral("serverfile"), QString());
    s.checkip = ini.readString(section, QStringLiteral("checkip"), QString());
    s.webport = ini.readString(section, QStringLiteral("webport"), QStringLiteral("10443"));
    s.version = ini.readString(section, QStringLiteral("version"), QStringLiteral("1"));
    // Certificate and authority are stored scrambled like the password, so they too depend on the
    // key staying the same.
    s.certificate = loadSecret(ini.readString(section, QStringLiteral("Cert"), QString()), key);
    s.ca_cert = loadSecret(ini.readString(section, QStringLiteral("CA"), QString()), key);
    // Never read from or written to the file: each entry starts a run with false, and
    // WriteParameters takes care to carry over a value set during the run.
    s.unsecure = false;
    s.tls_cipher = ini.readString(section, QStringLiteral("tls_cipher"), QString());
    // Catches a key that is present but empty, which a default passed to readString might not
    // replace.
    if (s.tls_cipher.isEmpty())
        s.tls_cipher = DefaultTlsCipher;
    return s;
}

void writeSlot(IniFile &ini, int slot, const tServer &s, const QString &key)
{
    // Must name the same keys as the writes below; a key missing here would stay behind in the
    // section when its slot is emptied.
    static const QStringList slotKeys = {
        QStringLiteral("name"),     QStringLiteral("servername"), QStringLiteral("username"),
        QStringLiteral("password"), QStringLiteral("serverfile"), QStringLiteral("checkip"),
        QStringLiteral("webport"),  QStringLiteral("version"),    QStringLiteral("Cert"),
        QStringLiteral("CA"),       QStringLiteral("tls_cipher")};
    const QString section = serverSection(slot);
    // An entry without a name is how a deletion reaches the file: the slot's keys are removed, so
    // that readSlot sees a free slot.
    if (s.name.isEmpty()) {
        for (const QString &k : slotKeys)
            ini.deleteKey(section, k);
        return;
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

// The stored fields of two entries are the same (an empty slot equals an empty slot).
bool sameServer(const tServer &a, const tServer &b)
{
    if (a.name.isEmpty() || b.name.isEmpty())
        return a.name.isEmpty() && b.name.isEmpty();
    // Compares the decoded values, not the stored text. unsecure is left out because it is not
    // stored: changing only that does not count as an edit to save.
    return a.name == b.name && a.servername == b.servername && a.username == b.username &&
           a.password == b.password && a.serverfile == b.serverfile && a.checkip == b.checkip &&
           a.webport == b.webport && a.version == b.version && a.certificate == b.certificate &&
           a.ca_cert == b.ca_cert && a.tls_cipher == b.tls_cipher;
}

int readInt(const IniFile &ini, const QString &key, int def)
{
    // Read as 64 bits first, so that a number too large for an int takes the default instead of
    // being cut: 4294967297 would otherwise become 1.
    const qint64 v = ini.readInteger(General, key, def);
    return (v < INT_MIN || v > INT_MAX) ? def : int(v);
}

} // namespace

// Passwords, certificates and authorities are stored with this key. If the ScrambleKey entry
// changes, secrets already in a settings file no longer decode to the original text.
QString ScrambleKey()
{
    IniFile inc(ProgramDirectory() + QStringLiteral("/application.inc"));
    const QString key = inc.readString(QStringLiteral("SYSTEM"), QStringLiteral("ScrambleKey"), QString());
    return key.isEmpty() ? BuiltInScrambleKey : key;
}

namespace {
QString DeploymentValue(const QString &programDirectory, const QString &key, const QString &builtIn)
{
    // An empty programDirectory means the running program's own directory; a caller can pass
    // another one to read a different application.inc.
    IniFile inc((programDirectory.isEmpty() ? ProgramDirectory() : programDirectory) +
                QStringLiteral("/application.inc"));
    const QString value = inc.readString(QStringLiteral("SYSTEM"), key, QString()).trimmed();
    // A value of blanks only was trimmed to nothing above and counts as not set, so the built-in
    // one is used.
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

namespace {
// A file only root (or, for a build run by its developer, this user) can change: a regular file
// of root or this user that neither the group nor others may write.
bool onlyOwnerWrites(int fd)
{
    struct stat st {};
    // Looks at the open descriptor, not the path, so the answer is about the very file being read
    // even if the name is pointed elsewhere meanwhile. Mode 0644 passes; 0664 fails because the
    // group may write.
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Unlike DeploymentValue this has no built-in fallback: a file that is absent, unreadable or
// writable by others gives the same empty result as a key that is not set.
QString TrustedDeploymentValue(const QString &programDirectory, const QString &key)
{
    const QString path = (programDirectory.isEmpty() ? ProgramDirectory() : programDirectory) +
                         QStringLiteral("/application.inc");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !onlyOwnerWrites(file.handle()))
        return QString();
    IniFile inc{QString()};
    // Parses the bytes from the descriptor that was just checked; opening the path a second time
    // could reach another file. At most 1 MiB is read, so a key beyond that is not seen.
    inc.setContent(file.read(1024 * 1024));
    return inc.readString(QStringLiteral("SYSTEM"), key, QString()).trimmed();
}
} // namespace

QString DeploymentUpdateServiceURL(const QString &programDirectory)
{
    return TrustedDeploymentValue(programDirectory, QStringLiteral("UpdateServiceURL"));
}

QString DeploymentUpdateServiceCAFile(const QString &programDirectory)
{
    const QString path = TrustedDeploymentValue(programDirectory, QStringLiteral("UpdateServiceCAFile"));
    if (path.isEmpty())
        return QString();
    // The authority must be as safe from the technicians as the file that names it.
    QFile ca(path);
    // A named authority file that cannot be opened or that others may write gives an empty path,
    // just as if none were named.
    return ca.open(QIODevice::ReadOnly) && onlyOwnerWrites(ca.handle()) ? path : QString();
}

// Empty when there is no private state directory; callers must check for that before they open the
// log.
QString ClientLogPath()
{
    const QString dir = PrivateUserDirectory(UserFolder::State);
    return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + ProgramName + QStringLiteral(".log");
}

QString UpdatesFolder()
{
    return PrivateUserDirectory(UserFolder::Cache, QStringLiteral("updates"));
}

// True for a blank name and for the built-in default name, ignoring case and surrounding blanks:
// neither counts as a server someone has set up.
bool IsPlaceholderServer(const QString &server)
{
    return server.trimmed().isEmpty() ||
           server.trimmed().compare(DefaultVpnServerDNSIP, Qt::CaseInsensitive) == 0;
}

// LocateConfiguration appends this directly to "\SOFTWARE" to form the registry path, so the value
// has to bring its own leading backslash.
QString GetInstalledPath()
{
    IniFile inc(ProgramDirectory() + QStringLiteral("/application.inc"));
    const QString path = inc.readString(QStringLiteral("SYSTEM"), QStringLiteral("Path"), QString());
    return path.isEmpty() ? DefaultInstalledPath : path;
}

// The result has three outcomes: error set when the registry or the key cannot be reached; mode
// taken from the value; or, when the key exists without that value, neither touched.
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
    // A missing value and an empty one differ: missing leaves the mode at its default, empty means
    // "all".
    if (value)
        result.mode = value->isEmpty() ? QStringLiteral("all") : *value;
    return result;
}

// Needs InstalledMode and InstalledPath in GlobalSettings. Only the exact text "all" selects the
// folder shared by all users; any other mode, also an empty one, selects the user's own.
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

// Valid only after LocateConfiguration has set ApplicationDataPath.
QString SettingsFilePath()
{
    return GlobalSettings.ApplicationDataPath + QLatin1Char('/') + ProgramName + QStringLiteral(".INI");
}

// Each step uses the one before: the installed path forms the registry path, that gives the mode,
// and mode and path together give the data directory. A registry error does not stop it; the data
// path is still set and the error text is returned, empty on success.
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
    // Has to come first: the list is passed on below, and a port missing from it could be given
    // out as a free virtual port.
    ReadSerialPorts();
    ReadParameters(SettingsFilePath(), GlobalSettings, ServerList, SerialPortList, ScrambleKey());
}

bool WriteParameters()
{
    // The list in memory takes in what other technicians saved meanwhile.
    return WriteParameters(SettingsFilePath(), GlobalSettings, ServerList, ScrambleKey(), &ServerList);
}

QString LastSettingsFileProblem()
{
    QMutexLocker lock(&writeMutex());
    return settingsProblem();
}

void ReadParameters(const QString &file, tGlobal &g, tServerList &servers, const QStringList &serialPorts,
                    const QString &key)
{
    // Read before the lock is taken; the lock below covers only the shared problem text.
    const SettingsFileRead stored = ReadSettingsFile(file);
    {
        QMutexLocker lock(&writeMutex());
        settingsProblem() = stored.state == SettingsFileRead::Refused
                                ? QStringLiteral("The settings file ") + file + QStringLiteral(" was not read: it ") +
                                      stored.why
                                : QString();
    }
    IniFile ini{QString()};
    ini.setContent(stored.bytes);
    bool migrated = false;

    g.OverrideIEProxy = ini.readBool(General, QStringLiteral("OverrideIEProxy"), false);
    g.proxy_name = ini.readString(General, QStringLiteral("proxy_name"), QString());
    g.use_proxy = ini.readString(General, QStringLiteral("use_proxy"), QStringLiteral("none"));
    // The old setting "auto" is treated as no proxy. Only the value in memory changes here.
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
    // Three levels: the settings file wins, then application.inc, then the built-in default inside
    // DeploymentVpnServer.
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
    // Runs when both names are known, so a fixed VCOM2 name is avoided here. VCOM2 is chosen after
    // it, against the final VCOM1 name, so that two automatic ports differ.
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
    // Where code is installed from is the deployment's to say, never the settings file's: every
    // member of the group can write that file.
    g.UpdateServiceURL = DeploymentUpdateServiceURL();
    g.UpdateServiceCAFile = DeploymentUpdateServiceCAFile();

    g.serverfile.clear();
    // Built from ApplicationDataPath, which this function does not set: the caller's g must
    // already contain it.
    g.config_path = g.ApplicationDataPath + QStringLiteral("/ovpn/config");
    g.portalurl = QStringLiteral("/portal");
    g.ConnectButtonName = g.UnitName.isEmpty() ? g.ApplicationName : g.UnitName;

    for (int i = 0; i < ServerSlotCount; ++i)
        servers[size_t(i)] = readSlot(ini, i, key);

    // What this client read, before the defaults of a first start: a later save writes only what
    // changed since, so that entries other technicians saved meanwhile are kept.
    {
        QMutexLocker lock(&writeMutex());
        Snapshot &snap = snapshots()[file];
        snap.valid = stored.state != SettingsFileRead::Refused;
        // Taken from g after its corrections, not from the file's text. If the file says "COM0"
        // and COM2 was chosen, the snapshot holds COM2, a later save sees no change, and "COM0"
        // stays in the file to be resolved anew on the next start.
        snap.general = generalValues(g, key);
        snap.servers = servers;
    }

    tServer &first = servers[0];
    // Tests the server name, not the entry's name: a first slot with a name but no server is
    // replaced as well. As the snapshot is already taken, the filled entry counts as a change and
    // the next save stores it.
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

    // The migration above changed only the copy in memory. It is repeated on the file's content at
    // the moment of writing, so that other changes made since the read are kept; if the plain keys
    // are already gone, readPassword alters nothing.
    if (migrated) {
        QMutexLocker lock(&writeMutex());
        UpdateSettingsFile(file, [&key](const QByteArray &current) {
            IniFile now{QString()};
            now.setContent(current);
            bool changed = false;
            for (const QString &plainKey : {QStringLiteral("proxy_password"), QStringLiteral("login_password")})
                readPassword(now, plainKey, key, changed);
            return now.content();
        });
    }
}

bool WriteParameters(const QString &file, const tGlobal &g, const tServerList &servers, const QString &key,
                     tServerList *merged)
{
    QMutexLocker lock(&writeMutex());
    // A copy, empty and not valid if this file was never read. The lock is held to the end, so no
    // other thread can change the base between comparison and update.
    const Snapshot base = snapshots().value(file);
    const QList<QPair<QString, QString>> ours = generalValues(g, key);
    tServerList result;
    QString why;
    const bool ok = UpdateSettingsFile(
        file,
        [&](const QByteArray &current) {
            IniFile ini{QString()}; // the current file, so keys this program only reads keep their values
            ini.setContent(current);
            // A value this client did not change since it read the file keeps what another
            // technician may have saved meanwhile; a missing key gets ours.
            QHash<QString, QString> before;
            for (const auto &kv : base.general)
                before.insert(kv.first, kv.second);
            for (const auto &kv : ours) {
                // Written if there is no base, if we changed it, or if the key is missing. Port
                // read as 0 and now 2: 2 is written. Port still 0 here while the file meanwhile
                // says 1: the file keeps 1.
                if (!base.valid || before.value(kv.first) != kv.second || !ini.valueExists(General, kv.first))
                    ini.writeString(General, kv.first, kv.second);
            }
            // Server entries: ours where we changed them and the file still has what we read; an
            // entry both added in the same slot moves to a free one; an entry we did not change
            // keeps the file's.
            QList<tServer> moved;
            // Marks the slots written in this save, including those just emptied by a deletion, so
            // that a moved entry is not put into one of them.
            std::array<bool, ServerSlotCount> taken{};
            for (int i = 0; i < ServerSlotCount; ++i) {
                const tServer &mine = servers[size_t(i)];
                const tServer theirs = readSlot(ini, i, key);
                if (!base.valid) {
                    writeSlot(ini, i, mine, key);
                    continue;
                }
                const tServer &was = base.servers[size_t(i)];
                // Nothing to write: either we did not touch the entry, or the file already holds
                // the same as ours.
                if (sameServer(mine, was) || sameServer(mine, theirs))
                    continue;
                // Ours is written if the file's entry is as we read it, or if the slot was in use
                // when we read it: when two people edit the same entry, the later save wins. What
                // remains is a slot that was free and got a different entry from each side.
                if (sameServer(theirs, was) || !was.name.isEmpty() || mine.name.isEmpty()) {
                    writeSlot(ini, i, mine, key);
                    taken[size_t(i)] = true;
                } else {
                    moved << mine;
                }
            }
            // A second pass, because only after all slots are handled is it known which remain
            // free. Slot 3 was empty when read, another user saved B there and we added A: B stays
            // in slot 3 and A goes to the first free slot.
            for (const tServer &entry : std::as_const(moved)) {
                for (int j = 0; j < ServerSlotCount; ++j) {
                    if (!taken[size_t(j)] && readSlot(ini, j, key).name.isEmpty()) {
                        writeSlot(ini, j, entry, key);
                        taken[size_t(j)] = true;
                        break;
                    }
                }
            }
            // An entry as the caller has it keeps what is never stored (the trust of this run).
            for (int i = 0; i < ServerSlotCount; ++i) {
                // Read back from the merged content, so the result shows the list as it will stand
                // in the file, with moved entries in their new slots and other users' entries
                // included.
                const tServer saved = readSlot(ini, i, key);
                result[size_t(i)] = sameServer(saved, servers[size_t(i)]) ? servers[size_t(i)] : saved;
            }
            return ini.content();
        },
        &why);
    // On failure the snapshot and the caller's list stay as they were, so our changes still count
    // as changes at the next attempt.
    if (!ok) {
        settingsProblem() = QStringLiteral("The settings file ") + file + QStringLiteral(" was not saved: it ") + why;
        return false;
    }
    Snapshot &snap = snapshots()[file];
    snap.valid = true;
    // Deliberately our values, even where the file kept another's. With port 0 here and 1 in the
    // file, a snapshot of 1 would make our 0 look like an edit at the next save and overwrite the
    // 1.
    snap.general = ours;
    // For servers the snapshot holds the merged list. A caller that saves again must continue with
    // that list: an entry it lacks would look like one the user deleted.
    snap.servers = result;
    // merged may be the same object as servers, as in the call without arguments, so it is
    // assigned only after the last use of servers.
    if (merged)
        *merged = result;
    return true;
}
