// TForm_USBoverIP: the USB-over-IP manager. It checks at start that remote USB can work, lists
// the devices a server shares, connects and disconnects them by their port (on USB/IP the
// device's bus id), keeps the list for the window, notices changes, and offers the start and
// stop operations the connection and the portal page trigger. The list is kept here as rows;
// the window shows them.
#pragma once

#include "client/usb/usbip_library.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

struct tUsbDeviceRow {
    QString caption;   // "Name"
    QString ip;        // "IP"
    QString port;      // "Port"
    QString stateText; // hidden column: the holder, empty when free
    int image = 0;     // the state number: 0 not connected, 2 connected
    bool operator==(const tUsbDeviceRow &) const = default;
};

inline const QString UsbServiceNotRunningMessage =
    QStringLiteral("The USB-over-IP Service is not running or not installed. Please load the kernel module "
                   "vhci-hcd (modprobe vhci-hcd), Reboot your computer or Install this Program again!");

class TForm_USBoverIP : public QObject
{
    Q_OBJECT
public:
    explicit TForm_USBoverIP(UsbIpLibrary &library, QObject *parent = nullptr);

    quintptr HandleClient = 0;
    quintptr HandleServer = 0; // reserved
    QStringList VUSBoverIP_Ports;
    bool VUSBoverIPConnected = false;
    bool VUSBStateChanged = false;
    bool VUSBoverIPNotRunning = false;

    // LV_Devices: the rows, the selected row (-1: none) and the buttons' state.
    QList<tUsbDeviceRow> rows;
    int selectedRow = -1;
    bool connectEnabled = false;
    bool disconnectEnabled = false;

    // ErrorMessages of the main window, and its client log (LogAdd by default).
    std::function<void(const QString &)> errorMessage;
    std::function<void(const QString &)> log;

    void FormCreate();
    void FormDestroy();

    bool Find(const QString &strIP);
    int FindPortFromList(const QString &strport) const;
    bool Connect2Port(const QString &strPort);
    bool DisConnect2Port(const QString &strPort);
    bool DisConnectAll();
    QString GetHostFromPort(const QString &strPort);
    void RefreshList();
    int GetConnectionsCount() const;
    bool GetServerFound() const { return HandleClient != 0; }

    bool StartUSBoverIP(const QString &_ip, const QString &_ports);
    bool StopSingleUSBoverIP(const QString &_port);
    bool StopUSBoverIP();

    // A click in the list: the row (-1 for none) and the buttons that fit its state.
    void LV_DevicesClick(int row);
    // The library's change procedure.
    void DevListChanged();

signals:
    void listChanged();

private:
    void FillDeviceList();
    bool GetRemoteDevInfo(int index, tUsbDeviceRow &row);
    void logLine(const QString &text);

    UsbIpLibrary &m_lib;
};
