// Implementation of usb_glue.h.
#include "client/usb/usb_glue.h"

#include "client/core/main_controller.h"
#include "common/log_file.h"

// Carries the main window's timers, buttons and page reports over to the USB manager. A timer
// handler stops its timer, runs the start or stop operation and then sends the row states to the
// page through SetUSB_State2Web. The button methods do the same for the selected row and return a
// message on failure. The form and the manager are held by reference, so both must outlive this
// object.
UsbOverIpGlue::UsbOverIpGlue(TForm_Main &form, TForm_USBoverIP &usb, QObject *parent)
    : QObject(parent)
    , m_form(form)
    , m_usb(usb)
{
    connect(&form.TimerConnectUoIP, &QTimer::timeout, this, &UsbOverIpGlue::TimerConnectUoIPTimer);
    connect(&form.TimerDisConnectUoIP, &QTimer::timeout, this, &UsbOverIpGlue::TimerDisConnectUoIPTimer);
    connect(&form.TimerDisConnectAllUoIP, &QTimer::timeout, this,
            &UsbOverIpGlue::TimerDisConnectAllUoIPTimer);
}

void UsbOverIpGlue::TimerConnectUoIPTimer()
{
    m_form.TimerConnectUoIP.stop();
    // The flag stays set until the new states have been reported, so both calls below run with it
    // on. Address and port are read now, when the timer fires, not when it was started.
    m_form.FlagConnectUoIP = true;
    StartUSBoverIP(m_form.VUSBoverIP_TMP_IP, m_form.VUSBoverIP_TMP_PORT);
    SetUSB_State2Web();
    m_form.FlagConnectUoIP = false;
}

void UsbOverIpGlue::TimerDisConnectUoIPTimer()
{
    m_form.TimerDisConnectUoIP.stop();
    StopSingleUSBoverIP(m_form.VUSBoverIP_TMP_PORT);
    SetUSB_State2Web();
}

void UsbOverIpGlue::TimerDisConnectAllUoIPTimer()
{
    m_form.TimerDisConnectAllUoIP.stop();
    StopUSBoverIP();
    SetUSB_State2Web();
}

void UsbOverIpGlue::SetUSB_State2Web()
{
    // While the window closes, neither the list is refreshed nor the page called.
    if (m_form.Closeinprogress)
        return;
    m_usb.RefreshList();
    QString collected;
    for (const tUsbDeviceRow &row : std::as_const(m_usb.rows)) {
        // An attached device with port "1-2" is reported as "usb_state:1-2" with the value "2".
        m_form.SetEnvironment(QStringLiteral("usb_state:") + row.port, QString::number(row.image));
        collected += QStringLiteral("usb_state:") + row.port + u',' + QString::number(row.image) +
                     QStringLiteral(" | ");
    }
    LogAdd(QStringLiteral("BROWSER: [SetEnvironment], ") + collected);
}

bool UsbOverIpGlue::TakeUSBStateChange()
{
    // A change seen while nothing is connected is not consumed: the flag stays set and is reported
    // by the first call after a connect.
    if (!m_usb.VUSBoverIPConnected || !m_usb.VUSBStateChanged)
        return false;
    m_usb.VUSBStateChanged = false;
    return true;
}

QString UsbOverIpGlue::ConnectSelected()
{
    if (!m_form.RouteAdded)
        return QStringLiteral(
            "Unable to connect, there is no active connection to the device. Connect first to the "
            "device!");
    QString message;
    if (m_usb.selectedRow >= 0) {
        const QString port = m_usb.rows[m_usb.selectedRow].port;
        // No new enumeration: the held one is used.
        if (!StartUSBoverIP(QString(), port))
            message = QStringLiteral("Failed to connect to Port ") + port;
        // Needed although SetUSB_State2Web refreshes too, because that one returns early during
        // closing.
        m_usb.RefreshList();
        SetUSB_State2Web();
    }
    return message;
}

// Unlike ConnectSelected this does not ask for RouteAdded: the detach is a command to the service,
// not an exchange with the device's server.
QString UsbOverIpGlue::DisconnectSelected()
{
    QString message;
    if (m_usb.selectedRow >= 0) {
        const QString port = m_usb.rows[m_usb.selectedRow].port;
        if (!StopSingleUSBoverIP(port))
            message = QStringLiteral("Failed to disconnect to Port ") + port;
        m_usb.RefreshList();
        SetUSB_State2Web();
    }
    return message;
}
