// The settings dialog's rules: validation, the working copy of the server list, the import of
// OpenVPN configuration files and the virtual port lists.
#include "client/settings/settings_form.h"

#include "common/text_helpers.h"
#include "platform/folders/folders.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace {

const QString CRLF = QStringLiteral("\r\n");

// The number of a port name ("COM7" -> 7), 0 when it has none.
int PortNumber(const QString &name)
{
    // toInt fails on an empty string and on a number too large for int; both give 0, which matches
    // no port because the port list starts at 1.
    bool ok = false;
    const int number = DigitsOnly(name).toInt(&ok);
    return ok ? number : 0;
}

// A file name made from the "Name" field: blanks become "_". Separators become "_" as well, so
// a name can never place the file outside the configuration folder.
QString AlternativeFileName(const QString &name)
{
    // "My Office" becomes "My_Office.ovpn". An empty name gives just ".ovpn", so the import tests
    // the name before it uses this result.
    QString base = name;
    base.replace(QLatin1Char(' '), QLatin1Char('_'));
    base.replace(QLatin1Char('/'), QLatin1Char('_'));
    base.replace(QLatin1Char('\\'), QLatin1Char('_'));
    return base + QStringLiteral(".ovpn");
}

} // namespace

QString VirtualPortEntry::text() const
{
    // With a path the entry reads like "COM7  (path)", without one just "COM7". The text is for
    // display; selectedName returns the bare name.
    return path.isEmpty() ? name : name + QStringLiteral("  (") + path + QLatin1Char(')');
}

QString VirtualPortControls::selectedName() const
{
    // A selection of -1 or past the end gives an empty name, which BtnOKClick then stores as the
    // port's name.
    return selected >= 0 && selected < entries.size() ? entries.at(selected).name : QString();
}

SerialPortSettings SerialPortSettingsOf(const tGlobal &global)
{
    SerialPortSettings s;
    s.port1 = global.VCOM1.port;
    s.name1 = global.VCOM1.com;
    s.inactive1 = global.VCOM1.inactive;
    s.port2 = global.VCOM2.port;
    s.name2 = global.VCOM2.com;
    s.inactive2 = global.VCOM2.inactive;
    return s;
}

QString VirtualPortDevicePath(const QString &comName)
{
    // Without a runtime directory the result is empty rather than a path starting at "/velmora".
    const QString runtime = RuntimeDirectory();
    if (runtime.isEmpty())
        return QString();
    return runtime + QStringLiteral("/velmora/") + comName;
}

QStringList TForm_settings::PortListTexts()
{
    return {QStringLiteral("TCP 1194"), QStringLiteral("TCP 80"), QStringLiteral("TCP 443")};
}

TForm_settings::TForm_settings(std::function<QString(const QString &)> portPath, QObject *parent)
    : QObject(parent)
    , m_portPath(std::move(portPath))
{
}

// Loads the whole dialog state from the settings. Both sources are const and the edits go to the
// members, so the caller's settings stay as they are until BtnOKClick writes them back.
void TForm_settings::FormShow(const tGlobal &global, const tServerList &servers,
                              const QStringList &serialPorts)
{
    saveEnabled = deleteEnabled = false;
    selectedRow = -1;
    configPath = global.config_path;
    // Kept for CheckFields, which puts it into an entry whose check address was left empty.
    defaultCheckIP = global.vpnServerCheckIP;

    proxy_name = global.proxy_name;
    // "auto" is no longer offered: it shows as "no Proxy".
    proxyStatic = global.use_proxy == QStringLiteral("static");
    proxy_username = global.proxy_username;
    proxy_password = global.proxy_password;
    proxy_port = global.proxy_port;

    fields = ServerFields();
    fields.webport = QStringLiteral("10443");
    // An unknown method shows as empty instead of as a value the choice does not offer.
    fields.version = AuthenticationMethods().contains(global.version) ? global.version : QString();

    OverrideIEProxy = global.OverrideIEProxy;
    dont_show_connectpanel = global.dont_show_connectpanel;
    extended_logging = global.extended_logging;
    dont_dnscheck = global.dont_dnscheck;
    dont_portcheck = global.dont_portcheck;
    connect_after_programstart = global.connect_after_programstart;

    // -1 means no valid choice; BtnOKClick then leaves the stored port alone.
    port = global.port >= 0 && global.port < PortCount ? global.port : -1;
    portDetect = global.port_choice == 1;
    portListEnabled = global.port_choice == 0;

    // The file list must be current before a row is clicked, because LV_ServersClick shows only a
    // configuration file found in it.
    ListFileDir(configPath, serverFiles);
    lkServerList = servers;
    VCOM_overwrite_connection = global.VCOM_overwrite_connection;

    const tVCOMSet *sets[2] = {&global.VCOM1, &global.VCOM2};
    for (int i = 0; i < 2; ++i) {
        VirtualPortControls &c = vcom[i];
        c.networkPort = sets[i]->port;
        c.inactive = sets[i]->inactive;
        c.visible = sets[i]->present;
        c.entries = VirtualPortList(sets[i]->com, serialPorts, m_portPath);
        // The first entry is the fallback when the configured name is not in the list. With COM1
        // and COM3 present and "COM7" configured, the entries start COM2, COM4, COM5, COM6, COM7,
        // and the loop selects index 4.
        c.selected = c.entries.isEmpty() ? -1 : 0;
        for (int e = 0; e < c.entries.size(); ++e) {
            if (c.entries.at(e).name == sets[i]->com) {
                c.selected = e;
                break;
            }
        }
    }

    L2ovl3_enable = global.L2ovl3_enable;
    L2ovl3_Log_enable = global.L2ovl3_Log_enable;
    // Comes after lkServerList is filled, since the rows are built from it.
    LadeLV();
}

// Rebuilds the visible rows from the slots. Unused slots are skipped, so a row number is not a
// slot number: with slots 0 and 2 in use, row 1 is slot 2. Row numbers can shift with each
// rebuild, so the selection is dropped as well.
void TForm_settings::LadeLV()
{
    rows.clear();
    selectedRow = -1;
    for (const tServer &s : lkServerList) {
        if (s.name.isEmpty())
            continue;
        rows.append({s.name, s.servername, s.checkip, s.username, s.serverfile, s.version});
    }
}

// Leads from a row back to its slot by name, the link between the two lists. It returns the first
// match, or -1; an empty name finds nothing, as it marks a free slot.
int TForm_settings::entryIndexByName(const QString &name) const
{
    for (int i = 0; i < ServerSlotCount; ++i) {
        if (!lkServerList[i].name.isEmpty() && lkServerList[i].name == name)
            return i;
    }
    return -1;
}

void TForm_settings::LV_ServersClick(int row)
{
    if (row < 0 || row >= rows.size())
        return;
    selectedRow = row;
    const ServerRow &r = rows.at(row);
    fields.name = r.name;
    fields.servername = r.servername;
    fields.checkip = r.checkip;
    fields.username = r.username;
    fields.version = AuthenticationMethods().contains(r.version) ? r.version : QString();
    // The row carries no password or web port, so both come from the slot.
    const int index = entryIndexByName(r.name);
    const QString password = index >= 0 ? lkServerList[index].password : QString();
    // Filling both fields lets CheckFields pass when the password is not retyped.
    fields.password = fields.passwordRepeat = password;
    // The hidden web port follows the entry, so "Save" keeps the entry's own.
    if (index >= 0 && !lkServerList[index].webport.isEmpty())
        fields.webport = lkServerList[index].webport;
    fields.serverfile = serverFiles.contains(r.serverfile) ? r.serverfile : QString();
    saveEnabled = deleteEnabled = true;
}

// Stops at the first failed check, so one message appears at a time. It also changes the fields: a
// mismatch clears the repeated password, and success fills in an empty check address. Callers must
// therefore run it before storeFields.
bool TForm_settings::CheckFields()
{
    if (fields.password != fields.passwordRepeat) {
        emit errorMessage(QStringLiteral("The repeated password is not identical to the first password.") +
                          CRLF + QStringLiteral("Please try again!"));
        fields.passwordRepeat.clear();
        return false;
    }
    if (fields.servername.isEmpty()) {
        emit errorMessage(QStringLiteral("You must specifiy a server name."));
        return false;
    }
    if (fields.name.isEmpty()) {
        emit errorMessage(QStringLiteral("You must specifiy a name for the list entry."));
        return false;
    }
    if (fields.checkip.isEmpty())
        fields.checkip = defaultCheckIP;
    return true;
}

// Overwrites only what the dialog edits; whatever else the slot holds keeps its value.
void TForm_settings::storeFields(tServer &entry) const
{
    entry.name = fields.name;
    entry.servername = fields.servername;
    entry.checkip = fields.checkip;
    entry.username = fields.username;
    entry.password = fields.password;
    entry.serverfile = fields.serverfile;
    entry.webport = fields.webport;
    entry.version = fields.version;
}

void TForm_settings::Btn_AddClick()
{
    if (!CheckFields())
        return;
    // The name is the key for finding a slot again, so a second entry with the same name could not
    // be reached.
    if (entryIndexByName(fields.name) >= 0) {
        emit errorMessage(QStringLiteral("The name of the list entry must be unique!"));
        return;
    }
    // Takes the first free slot, so an entry added after a deletion may appear in the middle of
    // the list.
    for (tServer &entry : lkServerList) {
        if (entry.name.isEmpty()) {
            storeFields(entry);
            LadeLV();
            return;
        }
    }
    emit errorMessage(QStringLiteral("The server list is full: all ") + QString::number(ServerSlotCount) +
                      QStringLiteral(" entries are in use. Delete an entry before you add a new one."));
}

// Called after a save or delete. LadeLV has dropped the selection, so both buttons are disabled
// until a row is clicked again.
void TForm_settings::afterChange()
{
    LadeLV();
    saveEnabled = deleteEnabled = false;
}

void TForm_settings::Btn_EditClick()
{
    if (!CheckFields())
        return;
    // saveEnabled alone does not prove a selection: Btn_AddClick resets selectedRow through LadeLV
    // but leaves the flag as it was.
    if (selectedRow < 0) {
        emit errorMessage(QStringLiteral("You must first select a server from the list!"));
        return;
    }
    // Searches by the row's name, not by fields.name, which may just have been edited. Renaming
    // "Office" to "Lab" must still find the slot called "Office".
    const int index = entryIndexByName(rows.at(selectedRow).name);
    if (index >= 0)
        storeFields(lkServerList[index]);
    afterChange();
}

void TForm_settings::Btn_DeleteClick()
{
    if (selectedRow < 0) {
        emit errorMessage(QStringLiteral("You must first select a server from the list!"));
        return;
    }
    const int index = entryIndexByName(rows.at(selectedRow).name);
    if (index >= 0) {
        // The certificate fields stay: a later "Add" into this slot finds them in place.
        tServer &entry = lkServerList[index];
        // Clearing the name is what frees the slot: LadeLV then skips it and Btn_AddClick can
        // reuse it.
        entry.name.clear();
        entry.servername.clear();
        entry.checkip.clear();
        entry.username.clear();
        entry.password.clear();
        entry.serverfile.clear();
        entry.webport.clear();
        entry.version.clear();
    }
    afterChange();
}

// Copies the chosen file into the configuration folder without overwriting a file there. If its
// name is taken, the name from the "Name" field is tried; if that is empty or taken too, nothing
// is copied and a warning tells the user what to change.
void TForm_settings::Btn_ImportClick(const QString &chosenFile)
{
    if (chosenFile.isEmpty() || !QFileInfo(chosenFile).isFile())
        return;
    // In an installation for all users the folder is the group's (set-group-id, sticky).
    MakeDataFolder(configPath);
    QString target = configPath + QLatin1Char('/') + QFileInfo(chosenFile).fileName();
    const QString alternative = AlternativeFileName(fields.name);
    if (!QFileInfo::exists(target)) {
        // A failed copy is not reported: the list below simply lacks the file.
        QFile::copy(chosenFile, target);
    } else if (!fields.name.isEmpty() && !QFileInfo::exists(configPath + QLatin1Char('/') + alternative)) {
        // target has to follow the new name, because the selection at the end is made from it.
        target = configPath + QLatin1Char('/') + alternative;
        QFile::copy(chosenFile, target);
        emit warningMessage(
            QStringLiteral(
                "The file already exists. The new filename was renamed to the servername you edited.") +
            CRLF + QStringLiteral("The new filename is : ") + alternative);
    } else if (!fields.name.isEmpty()) {
        emit warningMessage(QStringLiteral(
            "The file already exists! The system tried to rename the file to the servername, but this file "
            "also "
            "exists. Please edit the field [Name] before import or rename the importfile to unique name."));
    } else {
        emit warningMessage(QStringLiteral("The file already exists! The system will rename the file to the "
                                           "servername. Please edit the field "
                                           "[Name] before import or rename the importfile to unique name."));
    }
    // Read again after the copy, so the check below sees what is really in the folder. If the file
    // did not arrive, the field keeps its earlier value.
    ListFileDir(configPath, serverFiles);
    const QString targetName = QFileInfo(target).fileName();
    if (serverFiles.contains(targetName))
        fields.serverfile = targetName;
}

void TForm_settings::Rbtn_PortlistClick()
{
    // The two handlers keep detection and the list opposite to each other. The chosen port is
    // untouched, so switching to detection and back does not lose it.
    portDetect = false;
    portListEnabled = true;
}

void TForm_settings::Rbtn_port_autoClick()
{
    portDetect = true;
    portListEnabled = false;
}

// Writes the dialog state back, the counterpart of FormShow. Of the entry fields only the version
// is taken over; other text typed there is lost unless "Add" or "Save" has put it into
// lkServerList first.
void TForm_settings::BtnOKClick(tGlobal &global, tServerList &servers) const
{
    global.proxy_name = proxy_name;
    // Only these two values are written, so a stored "auto" becomes "none" once the dialog is
    // confirmed.
    global.use_proxy = proxyStatic ? QStringLiteral("static") : QStringLiteral("none");
    global.OverrideIEProxy = OverrideIEProxy;
    global.proxy_username = proxy_username;
    global.proxy_password = proxy_password;
    global.proxy_port = proxy_port;
    global.dont_show_connectpanel = dont_show_connectpanel;
    global.extended_logging = extended_logging;
    global.dont_dnscheck = dont_dnscheck;
    global.dont_portcheck = dont_portcheck;
    global.connect_after_programstart = connect_after_programstart;
    global.version = fields.version;
    if (port >= 0)
        global.port = port;
    global.port_choice = portDetect ? 1 : 0;
    servers = lkServerList;
    global.VCOM_overwrite_connection = VCOM_overwrite_connection;
    global.VCOM1.com = vcom[0].selectedName();
    global.VCOM2.com = vcom[1].selectedName();
    global.VCOM1.inactive = vcom[0].inactive;
    global.VCOM2.inactive = vcom[1].inactive;
    global.VCOM1.port = vcom[0].networkPort;
    global.VCOM2.port = vcom[1].networkPort;
    global.L2ovl3_enable = L2ovl3_enable;
    global.L2ovl3_Log_enable = L2ovl3_Log_enable;
}

// Replaces fileList with the names of the entries in path that are not directories. An empty,
// missing or unreadable path returns before the clear and leaves the list as it was. The order is
// whatever the iterator delivers; nothing is sorted here.
void TForm_settings::ListFileDir(const QString &path, QStringList &fileList)
{
    QDir dir(path);
    if (path.isEmpty() || !dir.exists() || !dir.isReadable())
        return;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    fileList.clear();
    while (it.hasNext()) {
        it.next();
        // isDir follows symbolic links, so a link to a directory is left out too.
        if (!it.fileInfo().isDir())
            fileList.append(it.fileName());
    }
}

// Offers COM1 to COM255 without the names already present on the system. The configured port stays
// in even when present, since otherwise the dialog could not show the current choice.
QList<VirtualPortEntry>
TForm_settings::VirtualPortList(const QString &configuredName, const QStringList &present,
                                const std::function<QString(const QString &)> &portPath)
{
    const int own = PortNumber(configuredName);
    QList<VirtualPortEntry> entries;
    for (int n = 1; n <= 255; ++n) {
        const QString name = QStringLiteral("COM") + QString::number(n);
        if (present.contains(name) && n != own)
            continue;
        // Without a callback the path is empty and the entry shows only its name.
        entries.append({name, portPath ? portPath(name) : QString()});
    }
    return entries;
}
