// The main window's information exchange with the portal (one pass asks for the active
// connection, adds the routes to the device's networks through the service and starts or stops
// the device's services), deleting those routes again, and the two timers that run passes.
// It works on TForm_Main's run-time fields and the connector; the device services are reached
// through OrvaneDeviceServices, which the serial-port and USB parts fill.
#pragma once

#include <QObject>
#include <QProperty>
#include <QString>

class TForm_Main;
class TForm_ovpn_connector;

// The device-side modules a pass starts and stops. The defaults do nothing (no such module yet).
class OrvaneDeviceServices
{
public:
    virtual ~OrvaneDeviceServices() = default;
    // The virtual serial ports bridged to the device's serial server.
    virtual void StartVCOMLan(const QString &lanIp, const QString &setting)
    {
        Q_UNUSED(lanIp)
        Q_UNUSED(setting)
    }
    virtual void StopVCOMLan() {}
    // Remote USB: whether devices are attached, and the search on the device's address.
    virtual bool USBoverIPConnected() const { return false; }
    virtual void SearchUSBoverIP(const QString &deviceIp) { Q_UNUSED(deviceIp) }
    // The USB states told to the page.
    virtual void SetUSB_State2Web() {}
};

// The serial ports' calls to the serial-port module, the USB calls to the USB module.
class CombinedDeviceServices : public OrvaneDeviceServices
{
public:
    CombinedDeviceServices(OrvaneDeviceServices &serial, OrvaneDeviceServices &usb)
        : m_serial(serial)
        , m_usb(usb)
    {
    }
    void StartVCOMLan(const QString &lanIp, const QString &setting) override
    {
        m_serial.StartVCOMLan(lanIp, setting);
    }
    void StopVCOMLan() override { m_serial.StopVCOMLan(); }
    bool USBoverIPConnected() const override { return m_usb.USBoverIPConnected(); }
    void SearchUSBoverIP(const QString &deviceIp) override { m_usb.SearchUSBoverIP(deviceIp); }
    void SetUSB_State2Web() override { m_usb.SetUSB_State2Web(); }

private:
    OrvaneDeviceServices &m_serial;
    OrvaneDeviceServices &m_usb;
};

class OrvaneExchange : public QObject
{
    Q_OBJECT
public:
    // Attaches the handlers of the form's TimerOrvane and TimerGetSetOrvaneInfo.
    OrvaneExchange(TForm_Main &form, TForm_ovpn_connector &connector, OrvaneDeviceServices *services,
                   QObject *parent = nullptr);

    // One pass; 0 to go on, otherwise the code that was reported. A pass started while another
    // one waits for an answer (a timer expiring inside its wait) does nothing and returns 0.
    int CommunicateOrvane();
    void DeleteRoutes2Device();
    void ResetInfoOrvane();
    // Stops the Layer-2 bridge through the service and clears the session's l2overl3_enabled;
    // the caller clears VLanseekactive and VLanseekState.
    void StopLanseek();

    void TimerOrvaneTimer();
    void TimerGetSetOrvaneInfoTimer();
    // The connect has established the connection (version 2: the client is announced). A request
    // for the session information that came while the connect still ran goes now.
    void ConnectionEstablished();

signals:
    // RouteAdded has changed; the connection state the page is told follows it.
    void routesChanged();

private:
    int communicate();
    // The pass after the active-connection request has answered with `code` and `data`.
    int applyActiveConnection(int code, const QString &data);
    void setRouteAdded(bool added);
    void informationTimerArmed();
    void earlyInformationRequest();
    void routeError(const QString &verb, int result);
    void reportFailure(int code);

    TForm_Main &m_form;
    TForm_ovpn_connector &m_connector;
    OrvaneDeviceServices m_noServices;
    OrvaneDeviceServices *m_services;
    bool m_passRunning = false;

    // TimerGetSetOrvaneInfo is the deadline of the pass the page asked for: the first request
    // goes out as soon as the timer is armed, and when the session is ready its pass is made at
    // once; otherwise the pass at the deadline runs as before. One early request per deadline.
    QPropertyNotifier m_infoTimerWatch;
    bool m_rearmingInfoTimer = false;    // the handler re-arms the timer itself (failed passes)
    bool m_earlyDone = false;            // this deadline's early request is made or scheduled
    bool m_earlyWaitsForConnect = false; // it waits for the running connect to end
    bool m_earlyRunning = false;         // it waits for the portal's answer
    bool m_deadlineDuringEarly = false;  // the deadline came meanwhile: its pass follows
};
