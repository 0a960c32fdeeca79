// Implementation of usb_over_ip.h.
#include "client/usb/usb_over_ip.h"

#include "client/usb/device_list_rules.h"
#include "common/log_file.h"

// Keeps the devices of one server as rows and connects or detaches them by port through the
// library. Find opens an enumeration and fills the rows; row i stands for device i of
// HandleClient, so rows must not be sorted or filtered on their own. Connecting and disconnecting
// end in RefreshList, which rereads the states and lets LV_DevicesClick set the selection and
// buttons and emit listChanged. Change notices arrive between FormCreate and FormDestroy. The
// library is held by reference and must outlive this object.
TForm_USBoverIP::TForm_USBoverIP(UsbIpLibrary &library, QObject *parent)
    : QObject(parent)
    , m_lib(library)
{
}

void TForm_USBoverIP::logLine(const QString &text)
{
    if (log)
        log(text);
    else
        LogAdd(text);
}

void TForm_USBoverIP::FormCreate()
{
    VUSBoverIPConnected = false;
    VUSBoverIPNotRunning = false;
    // Without vhci_hcd the start goes on: the message is logged here and shown when the window
    // opens (and the status panel turns red), so a PC without remote USB is not stopped by a
    // modal message at every start.
    if (!m_lib.CheckUsbService()) {
        VUSBoverIPNotRunning = true;
        logLine(QStringLiteral("USBoverIP: [FormCreate], ") + UsbServiceNotRunningMessage);
    }
    // Registered even when the check above failed. The callback captures this object, so
    // FormDestroy has to run before the object goes away while the library lives on.
    m_lib.SetCallBackOnChangeDevList([this] { DevListChanged(); });
}

void TForm_USBoverIP::FormDestroy()
{
    m_lib.SetCallBackOnChangeDevList({});
}

void TForm_USBoverIP::DevListChanged()
{
    // Stays set until TakeUSBStateChange of the glue collects it; the refresh below does not clear
    // it.
    VUSBStateChanged = true;
    RefreshList();
}

bool TForm_USBoverIP::Find(const QString &strIP)
{
    // An empty address leaves the held enumeration and rows untouched, which lets StartUSBoverIP
    // go on with them.
    if (strIP.isEmpty())
        return false;
    // The old enumeration is released before the new one is asked for, so a failed listing leaves
    // no server found and no rows.
    if (HandleClient != 0) {
        m_lib.ClientRemoveEnumOfRemoteDev(HandleClient);
        HandleClient = 0;
    }
    if (m_lib.ClientEnumAvailRemoteDevOnServer(strIP, HandleClient)) {
        FillDeviceList();
        return true;
    }
    HandleClient = 0;
    rows.clear();
    LV_DevicesClick(-1);
    return false;
}

bool TForm_USBoverIP::GetRemoteDevInfo(int index, tUsbDeviceRow &row)
{
    QString name;
    // The missing name is the end mark that FillDeviceList relies on.
    if (!m_lib.ClientGetRemoteDevName(HandleClient, index, name))
        return false;
    QString setting;
    m_lib.ClientGetRemoteDevNetSettings(HandleClient, index, setting);
    row = tUsbDeviceRow{};
    row.caption = UsbRowCaption(name, setting);
    const tUsbNetSetting split = SplitUsbNetSetting(setting);
    row.ip = split.ip;
    row.port = split.port;
    qint32 state = 0;
    QString text;
    // This fails for a device that is neither attached nor added here; the row then keeps state 0
    // and an empty text.
    if (m_lib.ClientGetStateRemoteDev(HandleClient, index, state, text)) {
        row.image = state;
        // Without a ":" in the setting the hidden column stays empty.
        if (split.hasColon)
            row.stateText = text;
    }
    return true;
}

// Asks for index 0, 1, 2 and so on until one has no device: with three devices the call for index
// 3 ends the loop. The selection is dropped because the old row number may now mean another
// device.
void TForm_USBoverIP::FillDeviceList()
{
    rows.clear();
    for (int i = 0;; ++i) {
        tUsbDeviceRow row;
        if (!GetRemoteDevInfo(i, row))
            break;
        rows.append(row);
    }
    LV_DevicesClick(-1);
}

int TForm_USBoverIP::FindPortFromList(const QString &strport) const
{
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i].port == strport)
            return i;
    return -1;
}

// Rereads states only; the set of rows stays as Find left it, so a device newly shared by the
// server appears after the next Find.
void TForm_USBoverIP::RefreshList()
{
    for (int i = 0; i < rows.size(); ++i) {
        qint32 state = 0;
        QString text;
        if (m_lib.ClientGetStateRemoteDev(HandleClient, i, state, text)) {
            rows[i].image = state;
            rows[i].stateText = text;
        } else {
            rows[i].image = 0;
            rows[i].stateText.clear();
        }
    }
    // The selection is passed through again because its state may have changed, and with it the
    // button that applies.
    LV_DevicesClick(selectedRow < rows.size() ? selectedRow : -1);
}

void TForm_USBoverIP::LV_DevicesClick(int row)
{
    selectedRow = row >= 0 && row < rows.size() ? row : -1;
    // State 0 enables connecting and a state above 0 disconnecting, so at most one button is on;
    // without a selection both are off.
    connectEnabled = selectedRow >= 0 && rows[selectedRow].image == 0;
    disconnectEnabled = selectedRow >= 0 && rows[selectedRow].image > 0;
    emit listChanged();
}

bool TForm_USBoverIP::Connect2Port(const QString &strPort)
{
    bool result = false;
    const int i = FindPortFromList(strPort);
    if (i >= 0) {
        qint32 state = 0;
        QString text;
        const bool known = m_lib.ClientGetStateRemoteDev(HandleClient, i, state, text);
        // A readable state means the device is already in this computer's list, so adding is
        // skipped. After a failed start it stays added, which keeps the "held by another computer"
        // text visible in its row.
        if (known || m_lib.ClientAddRemoteDev(HandleClient, i))
            result = m_lib.ClientStartRemoteDev(HandleClient, i);
    }
    RefreshList();
    return result;
}

bool TForm_USBoverIP::DisConnect2Port(const QString &strPort)
{
    bool result = false;
    const int i = FindPortFromList(strPort);
    if (i >= 0) {
        result = m_lib.ClientStopRemoteDev(HandleClient, i);
        // Runs whether or not the stop succeeded; from then on the row's state depends on the
        // service's list alone.
        m_lib.ClientRemoveRemoteDev(HandleClient, i);
    }
    RefreshList();
    return result;
}

bool TForm_USBoverIP::DisConnectAll()
{
    bool result = false;
    for (int i = 0; i < rows.size(); ++i) {
        if (rows[i].image > 0 && m_lib.ClientStopRemoteDev(HandleClient, i))
            result = true;
        m_lib.ClientRemoveRemoteDev(HandleClient, i);
    }
    // Catches devices started earlier that the current rows no longer name. Those detached in the
    // loop above have already left the library's started set and are not asked for twice.
    if (m_lib.DetachAllStarted())
        result = true;
    RefreshList();
    return result;
}

QString TForm_USBoverIP::GetHostFromPort(const QString &strPort)
{
    // The holder text is reread first so that the caller does not decide on an old state. An
    // unknown port gives the same empty text as a free device.
    RefreshList();
    const int i = FindPortFromList(strPort);
    return i >= 0 ? rows[i].stateText : QString();
}

// Counts by the states last read, so a refresh has to come first; both stop operations get it from
// the disconnect call before.
int TForm_USBoverIP::GetConnectionsCount() const
{
    int n = 0;
    for (const tUsbDeviceRow &r : rows)
        n += r.image == 2 ? 1 : 0;
    return n;
}

bool TForm_USBoverIP::StartUSBoverIP(const QString &_ip, const QString &_ports)
{
    logLine(QStringLiteral("USBoverIP: [StartUSBoverIP], IP = ") + _ip + QStringLiteral(", Ports=") + _ports);
    bool result = false;
    // With an address this lists the server anew. With an empty one Find returns false and the
    // held enumeration decides; after a failed listing the handle is 0 and nothing is tried.
    if (Find(_ip) || GetServerFound()) {
        VUSBoverIP_Ports = SplitCommaText(_ports);
        for (const QString &p : std::as_const(VUSBoverIP_Ports)) {
            // A holder text means the port is attached here or was refused as held elsewhere.
            // Stopping and removing it first makes the connect below start afresh.
            if (!GetHostFromPort(p).isEmpty())
                DisConnect2Port(p);
            if (Connect2Port(p)) {
                VUSBoverIPConnected = true;
                // One success is enough: for "1-1,1-2" the result is true even if only 1-2
                // connects. An empty port text gives no entries and so a failure.
                result = true;
            }
        }
        VUSBoverIP_Ports.clear();
    }
    logLine(result ? QStringLiteral("USBoverIP: [StartUSBoverIP] >> OK")
                   : QStringLiteral("USBoverIP: [StartUSBoverIP] >> FAILED"));
    return result;
}

bool TForm_USBoverIP::StopSingleUSBoverIP(const QString &_port)
{
    logLine(QStringLiteral("USBoverIP: [StopSingleUSBoverIP], Port=") + _port);
    const bool result = DisConnect2Port(_port);
    // Stays true while another listed device is still connected.
    if (GetConnectionsCount() == 0)
        VUSBoverIPConnected = false;
    logLine(result ? QStringLiteral("USBoverIP: [StopSingleUSBoverIP] >> OK")
                   : QStringLiteral("USBoverIP: [StopSingleUSBoverIP] >> FAILED"));
    return result;
}

bool TForm_USBoverIP::StopUSBoverIP()
{
    logLine(QStringLiteral("USBoverIP: [StopUSBoverIP], Entry"));
    DisConnectAll();
    if (GetConnectionsCount() == 0)
        VUSBoverIPConnected = false;
    logLine(QStringLiteral("USBoverIP: [StopUSBoverIP] >> OK"));
    return true;
}
