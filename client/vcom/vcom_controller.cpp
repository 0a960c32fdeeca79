/*
 * Drives the two serial ports of TForm_VCOM from the global settings and the main window's timers.
 * The local ports are removed and created again in OpenVCOM_Port, while StartVCOMLAN and
 * StopVCOMLAN handle just the TCP side. VCOMLanConnected in the main window records that bridging
 * was started; the two timer handlers test it so that a repeated command does nothing.
 */
#include "client/vcom/vcom_controller.h"

#include "client/core/parameters.h"
#include "client/vpn/event_wait.h"

VcomController::VcomController(TForm_Main &main, TForm_VCOM &vcom, QObject *parent)
    : QObject(parent)
    , m_main(main)
    , m_vcom(vcom)
{
    connect(&m_main.TimerConnectVCOMLan, &QTimer::timeout, this, &VcomController::TimerConnectVCOMLanTimer);
    connect(&m_main.TimerDisConnectVCOMLan, &QTimer::timeout, this,
            &VcomController::TimerDisConnectVCOMLanTimer);
}

void VcomController::OpenVCOM_Port()
{
    m_vcom.VP_Clean_up1();
    m_vcom.VP_Clean_up2();
    // The removed ports get time to disappear before ports with possibly the same names are
    // created.
    FixedDelay(cleanUpPauseMs);
    tClient &c = m_vcom.VClient;
    c.COM[1].VCOMName = GlobalSettings.VCOM1.com;
    c.COM[2].VCOMName = GlobalSettings.VCOM2.com;
    c.COM[1].inactive = GlobalSettings.VCOM1.inactive;
    c.COM[2].inactive = GlobalSettings.VCOM2.inactive;
    if (!c.COM[1].inactive)
        m_vcom.VP_OpenPort1(GlobalSettings.VCOM1.com);
    if (!c.COM[2].inactive)
        m_vcom.VP_OpenPort2(GlobalSettings.VCOM2.com);
    FixedDelay(createPauseMs);
}

void VcomController::VCOMLanSettings()
{
    tClient &c = m_vcom.VClient;
    c.IP_DNS = false;
    c.COM[1].TCPPort = GlobalSettings.VCOM1.port;
    c.COM[1].VCOMName = GlobalSettings.VCOM1.com;
    c.COM[2].TCPPort = GlobalSettings.VCOM2.port;
    c.COM[2].VCOMName = GlobalSettings.VCOM2.com;
}

bool VcomController::StartVCOMLAN(const QString &_lan_ip, const QString &_rscom)
{
    VCOMLanSettings();
    tClient &c = m_vcom.VClient;
    c.IP = _lan_ip;
    bool ok = false;
    int a = _rscom.trimmed().toInt(&ok);
    if (!ok)
        a = 0;
    // The setting is a number in text form: "0", an empty text or anything that is not a number
    // switches both ports off for this start, whatever the settings say.
    c.COM[1].inactive = GlobalSettings.VCOM1.inactive || a == 0;
    c.COM[2].inactive = GlobalSettings.VCOM2.inactive || a == 0;
    m_vcom.AddDebug(1,
                    QStringLiteral("DAVA-ZOD: Start, IP = ") + _lan_ip + QStringLiteral(", COM = ") + _rscom);
    // A port that is already connected is left alone, so calling this again does not interrupt its
    // traffic.
    if (!c.COM[1].inactive && !m_vcom.TCP_ConnectionOK1())
        m_vcom.TCP_Connect1();
    if (!c.COM[2].inactive && GlobalSettings.VCOM2.present && !m_vcom.TCP_ConnectionOK2())
        m_vcom.TCP_Connect2();
    return true;
}

bool VcomController::StopVCOMLAN()
{
    if (m_vcom.TCP_ConnectionOK1())
        m_vcom.TCP_DisConnect1();
    if (m_vcom.TCP_ConnectionOK2())
        m_vcom.TCP_DisConnect2();
    return true;
}

void VcomController::TimerConnectVCOMLanTimer()
{
    m_main.TimerConnectVCOMLan.stop();
    // Connecting runs the event loop while it waits for the device, so other handlers can see this
    // flag set during the call.
    m_main.FlagConnectVCOMLan = true;
    if (!m_main.VCOMLanConnected) {
        StartVCOMLAN(m_main.VRS_COM_TMP_LAN_IP, m_main.VRS_COM_TMP_ACTIVE);
        // Set after the attempt whatever its outcome: it means "started", and SerialPortConnected
        // tells whether a connection is up.
        m_main.VCOMLanConnected = true;
    }
    m_main.FlagConnectVCOMLan = false;
}

void VcomController::TimerDisConnectVCOMLanTimer()
{
    m_main.TimerDisConnectVCOMLan.stop();
    if (m_main.VCOMLanConnected) {
        StopVCOMLAN();
        m_main.VCOMLanConnected = false;
    }
}

void VcomController::StopVCOMLan()
{
    StopVCOMLAN();
    m_main.VCOMLanConnected = false;
}

void VcomController::CleanUpVCOMPorts()
{
    m_vcom.VP_Clean_up1();
    m_vcom.VP_Clean_up2();
}

bool VcomController::SerialPortConnected(int port)
{
    return m_vcom.TCP_ConnectionOK(port);
}

PanelColor VcomController::SerialPortIndicator(int port)
{
    switch (m_vcom.portBoxColor(port)) {
    case PortBoxColor::Green:
        return PanelColor::Green;
    case PortBoxColor::Red:
        return PanelColor::Red;
    case PortBoxColor::Neutral:
        break;
    }
    return PanelColor::ButtonFace;
}
