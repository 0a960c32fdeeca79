// TForm_settings: the rules of the settings dialog. It holds the dialog's working copy of the
// server list and the state of every control, so the whole dialog can be driven without a
// display; the window in client/ui mirrors this state and forwards the user's actions.
#pragma once

#include "client/core/settings_types.h"

#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>

// The entry fields of the "Serverlist" group.
struct ServerFields {
    QString name;
    QString servername;
    QString checkip;
    QString username;
    QString password;
    QString passwordRepeat;
    QString serverfile; // the selected "Serverfile" entry, empty for none
    QString webport;    // the hidden "WEB port" field
    QString version;    // "Server Authentification Method": "1", "2" or empty for no selection
};

// One row of the server list view. The password stays in the working copy: a view's data
// (and whatever reads it: accessibility, a debugger, a screenshot of a resized column) never
// holds it.
struct ServerRow {
    QString name;
    QString servername;
    QString checkip;
    QString username;
    QString serverfile;
    QString version;
};

// One entry of a virtual port list: the port's name and, on Linux, the path the port will have.
struct VirtualPortEntry {
    QString name; // "COM3"
    QString path; // empty when no path is known
    QString text() const;
};

// The controls of one virtual serial port.
struct VirtualPortControls {
    QString networkPort;
    bool inactive = true;
    bool visible = true;
    QList<VirtualPortEntry> entries;
    int selected = -1;
    QString selectedName() const;
};

// The settings that decide the local virtual serial ports: when any of them changes, the ports
// are made anew.
struct SerialPortSettings {
    QString port1, name1, port2, name2;
    bool inactive1 = true, inactive2 = true;
    bool operator==(const SerialPortSettings &) const = default;
};
SerialPortSettings SerialPortSettingsOf(const tGlobal &global);

// The path a local virtual serial port of this name will have.
QString VirtualPortDevicePath(const QString &comName);

class TForm_settings : public QObject
{
    Q_OBJECT
public:
    static constexpr int PortCount = 3; // "TCP 1194", "TCP 80", "TCP 443"
    static QStringList PortListTexts();
    static QStringList AuthenticationMethods() { return {QStringLiteral("1"), QStringLiteral("2")}; }

    // portPath gives the path shown beside each virtual port name; without one only names show.
    explicit TForm_settings(std::function<QString(const QString &)> portPath = VirtualPortDevicePath,
                            QObject *parent = nullptr);

    // Fills the controls and the working copy from the configuration; serialPorts are the
    // serial ports present on the system.
    void FormShow(const tGlobal &global, const tServerList &servers, const QStringList &serialPorts);
    void LadeLV();
    void LV_ServersClick(int row);
    bool CheckFields();
    void Btn_AddClick();
    void Btn_EditClick();
    void Btn_DeleteClick();
    // chosenFile is what the file dialog returned: empty when it was cancelled.
    void Btn_ImportClick(const QString &chosenFile);
    void Rbtn_PortlistClick();
    void Rbtn_port_autoClick();
    // Copies the dialog's values into the configuration; the caller saves and closes.
    void BtnOKClick(tGlobal &global, tServerList &servers) const;

    // The names of the entries of path that are not folders, in the order the file system gives
    // them; a folder that cannot be read leaves fileList unchanged.
    static void ListFileDir(const QString &path, QStringList &fileList);
    // "COM1" to "COM255", leaving out the ports present on the system except the configured one.
    static QList<VirtualPortEntry> VirtualPortList(const QString &configuredName, const QStringList &present,
                                                   const std::function<QString(const QString &)> &portPath);

    // The working copy and the state of the controls.
    tServerList lkServerList;
    ServerFields fields;
    QList<ServerRow> rows; // the list view
    int selectedRow = -1;
    bool saveEnabled = false;
    bool deleteEnabled = false;
    QStringList serverFiles; // the "Serverfile" drop-down
    QString configPath;
    QString defaultCheckIP; // vpnServerCheckIP

    // "Options".
    bool dont_show_connectpanel = false, extended_logging = false, dont_dnscheck = false,
         dont_portcheck = false, connect_after_programstart = false, OverrideIEProxy = false,
         L2ovl3_enable = true, L2ovl3_Log_enable = false;
    // "Port/Proxy settings".
    int port = 0;            // selection of the port list
    bool portDetect = false; // "Detect automatically"
    bool portListEnabled = true;
    bool proxyStatic = false; // "use this Proxy settings"
    QString proxy_name, proxy_port, proxy_username, proxy_password;
    // "virtual COM port settings".
    VirtualPortControls vcom[2];
    bool VCOM_overwrite_connection = false;

signals:
    void errorMessage(const QString &text);
    void warningMessage(const QString &text);

private:
    int entryIndexByName(const QString &name) const;
    void storeFields(tServer &entry) const;
    void afterChange();

    std::function<QString(const QString &)> m_portPath;
};
