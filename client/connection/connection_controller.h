// ConnectionController: the controller's connection part. It brings the tunnel in line with
// what the portal asks for (the version-1 loop and the version-2 connect/disconnect), reports
// every failure with its fixed message, and once a second turns the OpenVPN state into the
// status texts, the tray icon, the panels and the state the page is told. It is the program's
// ControllerPeers: TForm_Main calls it from its ticks and its start and close sequences.
#pragma once

#include "client/connection/connection_link.h"
#include "client/core/main_controller.h"

#include <QObject>

class ConnectionController : public QObject, public ControllerPeers
{
    Q_OBJECT
public:
    explicit ConnectionController(ConnectionLink *link, QObject *parent = nullptr);
    // The controller is created after its peers; call once before its timers run.
    void attach(TForm_Main *form) { m_form = form; }

    // ---- The connection state machine ----------------------------------------------------
    bool ConnectStateMashine();
    bool Connect2VPN_V2(bool _connect);
    QString GetAssignedIP() const;
    void RefreshPanelInformation();
    // The progress window's Cancel (and Esc): the running connect ends at its next step.
    void BtnCancelClick();
    // OpenVPN's state or the device routes have changed: the state the page is told and the tray
    // icon follow at once, as the status tick would set them, instead of at its next run.
    void StateChanged();

    // The fixed pauses after a disconnect (2000 ms); tests shorten them.
    void setDisconnectPauseMs(int ms) { m_pauseMs = ms; }

    // What the last status tick showed, as the views got it.
    QString statusText;     // the tray status window's third line
    QString progressText;   // "Connecting, " + the OpenVPN response
    QString connectionLine; // Lbl_Connectstatus
    QString elapsedText;    // "Time: hh.mm.ss" or empty
    QString userText;       // "User: " + user name
    QString deviceText;     // device address / network once the routes are added
    bool serverListEnabled = true;
    bool trayStatusVisible = false;

    // ---- ControllerPeers --------------------------------------------------------------
    bool TestServerConnection(int &portIndex) override;
    void ConnectServiceInterface() override;
    void DisconnectServiceInterface() override;
    void StopOpenVPNService() override;
    void ResetInfoOrvane() override { m_link->ResetInfoOrvane(); }
    void DeleteRoutes() override { m_link->DeleteRoutes2Device(); }
    void DisconnectOpenVPN() override { m_link->DisConnectOVPN(); }
    void CancelConnectionAttempt() override { m_link->SetCancelConnection(true); }
    void StatusTick() override;
    void ConnectionRequests() override;
    void InformationExchange() override { m_link->CommunicateOrvane(); }
    bool LanseekEnabled() override { return m_link->LanseekEnabled(); }
    void StopLanseek() override { m_link->StopLanseek(); }
    void Connect2VPN_V2() override { Connect2VPN_V2(true); }
    void DisConnect2VPN_V2() override { Connect2VPN_V2(false); }
    // Remote USB answers through `usb` once the program has its USB-over-IP manager.
    void setUsbPeers(ControllerPeers *usb) { m_usb = usb; }
    bool USBoverIPServiceRunning() override { return m_usb ? m_usb->USBoverIPServiceRunning() : true; }
    bool USBDeviceConnected() override { return m_usb && m_usb->USBDeviceConnected(); }
    void StopUSBoverIP() override
    {
        if (m_usb)
            m_usb->StopUSBoverIP();
    }
    void SetUSB_State2Web() override
    {
        if (m_usb)
            m_usb->SetUSB_State2Web();
    }
    bool TakeUSBStateChange() override { return m_usb && m_usb->TakeUSBStateChange(); }

    // The remote serial ports answer the controller's serial-port calls once they are set.
    void setSerialPorts(ControllerPeers *serial) { m_serial = serial; }
    void VCOMLanSettings() override
    {
        if (m_serial)
            m_serial->VCOMLanSettings();
    }
    void OpenVCOM_Port() override
    {
        if (m_serial)
            m_serial->OpenVCOM_Port();
    }
    void StopVCOMLan() override
    {
        if (m_serial)
            m_serial->StopVCOMLan();
    }
    void CleanUpVCOMPorts() override
    {
        if (m_serial)
            m_serial->CleanUpVCOMPorts();
    }
    bool SerialPortConnected(int port) override { return m_serial && m_serial->SerialPortConnected(port); }
    PanelColor SerialPortIndicator(int port) override
    {
        return m_serial ? m_serial->SerialPortIndicator(port) : PanelColor::ButtonFace;
    }

signals:
    void showProgressWindow();
    void trayStatusWindowVisible(bool visible);
    void trayStatusTexts(const QString &elapsed, const QString &user, const QString &status);
    void serverListEnabledChanged(bool enabled);
    void connectionLineChanged(const QString &text);

private:
    ControllerPeers *m_serial = nullptr;
    // The connect steps both versions share (port test to tunnel up); false when they failed.
    bool connectTunnel(const QString &logPrefix, bool version2);
    int announce();
    void handleConnectFailure(int result, const QString &logPrefix);
    void clearDeviceState();
    // The state for the page and the tray icon from OpenVPN's state (the status tick's state step).
    void stateStep(Tovpn_status state);
    // Tells the tray icon and the page a state that differs from the one they have.
    void tellState();
    QString displayName() const;
    QString portText() const;
    void pause(int ms);

    ConnectionLink *m_link;
    TForm_Main *m_form = nullptr;
    int m_pauseMs = 2000;
    ControllerPeers *m_usb = nullptr;
};
