// The controller around the remote serial ports, as the main window's part of them: the local
// ports created at start and after the port settings change, the bridging started and stopped
// from the portal's information and (through the main window's delayed timers) from the page's
// commands, the close sequence, and the status bar's inputs. It answers the main controller's and
// the information exchange's calls for the serial ports.
#pragma once

#include "client/core/main_controller.h"
#include "client/vcom/vcom_form.h"
#include "client/vpn/orvane_exchange.h"

class VcomController : public QObject, public ControllerPeers, public OrvaneDeviceServices
{
    Q_OBJECT
public:
    VcomController(TForm_Main &main, TForm_VCOM &vcom, QObject *parent = nullptr);

    // The pauses of OpenVCOM_Port (after removing the ports, after creating them).
    int cleanUpPauseMs = 2000;
    int createPauseMs = 1000;

    // (Re)creates the local ports from the settings.
    void OpenVCOM_Port() override;
    // Copies the per-port settings into the device record.
    void VCOMLanSettings() override;
    bool StartVCOMLAN(const QString &_lan_ip, const QString &_rscom);
    bool StopVCOMLAN();
    void TimerConnectVCOMLanTimer();
    void TimerDisConnectVCOMLanTimer();

    // The close sequence: the bridging ends, then both local ports go.
    void CleanUpVCOMPorts() override;
    // Ends the bridging and clears VCOMLanConnected (the close sequence, the page's logout, the
    // information exchange).
    void StopVCOMLan() override;
    void StartVCOMLan(const QString &lanIp, const QString &setting) override { StartVCOMLAN(lanIp, setting); }
    // The status bar: yellow while the TCP connection is up, else the use box's colour.
    bool SerialPortConnected(int port) override;
    PanelColor SerialPortIndicator(int port) override;

    TForm_VCOM &vcom() { return m_vcom; }

private:
    TForm_Main &m_main;
    TForm_VCOM &m_vcom;
};
