// The main window's side of remote USB: TForm_Main's StartUSBoverIP, StopSingleUSBoverIP,
// StopUSBoverIP, the three one-shot timers' handlers, the device states told to the page, and
// what the connection parts ask of remote USB (the information exchange's device services, the
// status tick's and the page bridge's questions).
#pragma once

#include "client/core/main_controller.h"
#include "client/usb/usb_over_ip.h"
#include "client/vpn/orvane_exchange.h"

#include <QObject>

class TForm_Main;

class UsbOverIpGlue : public QObject, public OrvaneDeviceServices
{
    Q_OBJECT
public:
    // Attaches the handlers of the form's TimerConnectUoIP, TimerDisConnectUoIP and
    // TimerDisConnectAllUoIP.
    UsbOverIpGlue(TForm_Main &form, TForm_USBoverIP &usb, QObject *parent = nullptr);

    bool StartUSBoverIP(const QString &_ip, const QString &_ports)
    {
        return m_usb.StartUSBoverIP(_ip, _ports);
    }
    bool StopSingleUSBoverIP(const QString &_port) { return m_usb.StopSingleUSBoverIP(_port); }
    bool StopUSBoverIP() { return m_usb.StopUSBoverIP(); }

    void TimerConnectUoIPTimer();
    void TimerDisConnectUoIPTimer();
    void TimerDisConnectAllUoIPTimer();

    // Refreshes the list and runs SetEnvironment('usb_state:<port>','<state>') per row.
    void SetUSB_State2Web() override;
    bool USBoverIPConnected() const override { return m_usb.VUSBoverIPConnected; }
    void SearchUSBoverIP(const QString &deviceIp) override { m_usb.Find(deviceIp); }

    bool USBoverIPServiceRunning() const { return !m_usb.VUSBoverIPNotRunning; }
    // The status tick's question: true once after the device list changed while a device is
    // connected (VUSBStateChanged is cleared), so the page hears of it.
    bool TakeUSBStateChange();

    // The window's buttons; the message to show, empty when none.
    QString ConnectSelected();
    QString DisconnectSelected();

    TForm_USBoverIP &usb() { return m_usb; }

private:
    TForm_Main &m_form;
    TForm_USBoverIP &m_usb;
};

// What the controller asks of remote USB, answered by the glue.
class UsbControllerPeers : public ControllerPeers
{
public:
    explicit UsbControllerPeers(UsbOverIpGlue &glue)
        : m_glue(glue)
    {
    }
    bool USBoverIPServiceRunning() override { return m_glue.USBoverIPServiceRunning(); }
    bool USBDeviceConnected() override { return m_glue.USBoverIPConnected(); }
    void StopUSBoverIP() override { m_glue.StopUSBoverIP(); }
    void SetUSB_State2Web() override { m_glue.SetUSB_State2Web(); }
    bool TakeUSBStateChange() override { return m_glue.TakeUSBStateChange(); }

private:
    UsbOverIpGlue &m_glue;
};
