/*
 * Asks the portal for the user's session and turns the answer into routes, device services and a
 * Layer-2 bridge, or takes them down again. TimerOrvane repeats passes, while
 * TimerGetSetOrvaneInfo sets the latest moment for a pass that an early request may bring forward;
 * both ways end in applyActiveConnection. Flags on the form record what has been started, so a
 * repeated pass starts only what is still absent. The global ActiveConnection keeps the route
 * texts that a later deletion needs. Portal requests run events while they wait, and m_passRunning
 * keeps a second pass from starting inside that wait.
 */
#include "client/vpn/orvane_exchange.h"

#include "client/core/main_controller.h"
#include "client/core/parameters.h"
#include "client/vpn/connect_trace.h"
#include "client/vpn/orvane_info.h"
#include "client/vpn/ovpn_connector.h"
#include "common/log_file.h"

namespace {
// A RouteExecute result of 33 or more counts as success, 32 or less as failure.
constexpr int RouteSuccessAbove = 32;

QString onOff(bool on)
{
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

// A version-2 portal is asked only once its connect has announced the client.
bool IsVersion2WithoutConnection(const TForm_Main &f)
{
    return GlobalSettings.version == QLatin1String("2") && !f.Connected2VPN_V2;
}
} // namespace

// A null `services` selects m_noServices, so the passes can call m_services without testing it.
// The form, the connector and a given services object are not owned and must outlive this object.
OrvaneExchange::OrvaneExchange(TForm_Main &form, TForm_ovpn_connector &connector,
                               OrvaneDeviceServices *services, QObject *parent)
    : QObject(parent)
    , m_form(form)
    , m_connector(connector)
    , m_services(services ? services : &m_noServices)
{
    connect(&m_form.TimerOrvane, &QTimer::timeout, this, &OrvaneExchange::TimerOrvaneTimer);
    connect(&m_form.TimerGetSetOrvaneInfo, &QTimer::timeout, this,
            &OrvaneExchange::TimerGetSetOrvaneInfoTimer);
    // Whoever arms the timer (the page's update command, the load end after an attachment)
    // asks for the session information now; the timer's interval stays the latest moment.
    m_infoTimerWatch =
        m_form.TimerGetSetOrvaneInfo.bindableActive().addNotifier([this] { informationTimerArmed(); });
}

void OrvaneExchange::setRouteAdded(bool added)
{
    if (m_form.RouteAdded == added)
        return;
    // The flag changes before the signal goes out, so a slot that reads RouteAdded sees the new
    // value.
    m_form.RouteAdded = added;
    emit routesChanged();
}

void OrvaneExchange::routeError(const QString &verb, int result)
{
    m_form.ErrorMessages(QStringLiteral("The networkroute to the machine network could not be ") + verb +
                         QStringLiteral(".\r\nPlease send the following errorcode to ") +
                         GlobalSettings.ManufacturerSupport + QStringLiteral(". Error=") +
                         QString::number(result));
}

void OrvaneExchange::reportFailure(int code)
{
    m_form.ErrorMessages(QStringLiteral("An error occured while connecting to the machine.\r\n") +
                         OrvaneFailureReason(code));
    m_form.OrvaneConnectErrorCount = 0;
}

// A skipped pass returns 0, the same as "go on", so TimerOrvaneTimer re-arms its timer after it.
int OrvaneExchange::CommunicateOrvane()
{
    // Each request waits while events run, so the other timer or the page's update command can
    // start a pass inside this one; two interleaved passes would add routes from a record the
    // other has just cleared, or start the device services twice.
    if (m_passRunning)
        return 0;
    // Raised and lowered around the single call, so the early returns in communicate and
    // applyActiveConnection cannot leave it set.
    m_passRunning = true;
    const int result = communicate();
    m_passRunning = false;
    return result;
}

int OrvaneExchange::communicate()
{
    // No request goes out and OrvaneConnectErrorCount stays as it is, so waiting for the connect
    // does not count as a failure.
    if (IsVersion2WithoutConnection(m_form))
        return 0;
    QString data;
    ConnectTrace(QStringLiteral("CommunicateOrvane: pass"));
    const int c = m_connector.GetInfoOrvane(m_form.working_username, data);
    return applyActiveConnection(c, data);
}

// Acts on the reply code: 1 builds up, 0, -1 and -2 are reported, -255 is tolerated for a number
// of passes, and -3 tears down. Any other code changes nothing and returns 0.
int OrvaneExchange::applyActiveConnection(int c, const QString &data)
{
    TForm_Main &f = m_form;
    tActiveConnection &ac = ActiveConnection;
    const QString user = f.working_username;
    int result = 0;

    if (c == 1) {
        if (!ExtractGetinfoOrvane(data, ac))
            return 0; // fewer than six fields: nothing to route, nothing to start this pass
        LogAdd(QStringLiteral("CommunicateOrvane: Establish active connection. "));

        // RouteAdded turns true once the first route is in, even if the second then fails, because
        // DeleteRoutes2Device removes the first only when the flag is set. If the first fails, the
        // flag stays false and the next pass tries again.
        if (!f.RouteAdded) {
            int r = m_connector.RouteExecute(QStringLiteral("route add ") + ac.main_routenet_cmd);
            if (r > RouteSuccessAbove) {
                r = m_connector.RouteExecute(QStringLiteral("route add ") + ac.main_routekelvorn_cmd);
                setRouteAdded(true);
            }
            if (r <= RouteSuccessAbove)
                routeError(QStringLiteral("added"), r);
        }

        QString lanIp;
        QString deviceData;
        // The device data is optional: without it the services stay as they are, and lanIp stays
        // empty for the Layer-2 start further down.
        if (m_connector.GetDeviceInfoOrvane(user, deviceData) == 1) {
            QString devicetype, rsCom, usbMode, serviceConnect;
            if (GetDeviceInfos(deviceData, lanIp, devicetype, rsCom, usbMode, serviceConnect)) {
                f.VRS_COM_TMP_ACTIVE = rsCom;
                f.VRS_COM_TMP_LAN_IP = lanIp;
                bool ok = false;
                f.VSERVICES_CONNECT = serviceConnect.toInt(&ok);
                // GetDeviceInfos supplies "1" for an absent field, and text that is not a number
                // becomes 1 here, so only an explicit 0 switches services off.
                if (!ok)
                    f.VSERVICES_CONNECT = 1;
                LogAdd(QStringLiteral("CommunicateOrvane: Service-Connect=") +
                       QString::number(f.VSERVICES_CONNECT) + QStringLiteral(", VCOM=") + rsCom +
                       QStringLiteral(" LAN-IP=") + lanIp);

                // VCOMLanConnected makes this act on changes only: repeated passes with 1 start
                // the ports once. A value such as 2 matches neither branch and leaves them as they
                // are.
                if (!f.VCOMLanConnected && f.VSERVICES_CONNECT == 1) {
                    m_services->StartVCOMLan(lanIp, rsCom);
                    f.VCOMLanConnected = true;
                } else if (f.VCOMLanConnected && f.VSERVICES_CONNECT == 0) {
                    m_services->StopVCOMLan();
                    f.VCOMLanConnected = false;
                }

                f.VUSBoverIPPresent = usbMode == QLatin1String("2");
                const bool usbConnected = m_services->USBoverIPConnected();
                LogAdd(QStringLiteral("CommunicateOrvane: USB Mode=") + usbMode +
                       QStringLiteral(", VUSBoverIPConnected = ") + onOff(usbConnected));
                // While no USB device is attached, each pass that finds mode "2" asks for the
                // ports again; a failed request falls back to the search on the device's address.
                if (!usbConnected && f.VUSBoverIPPresent) {
                    QString ports;
                    if (m_connector.GetDeviceUSBInfoOrvane(user, ports) == 1) {
                        f.VUSBoverIP_TMP_IP = ac.vpn_device_ip;
                        f.VUSBoverIP_TMP_PORT = ports;
                        if (f.VSERVICES_CONNECT == 1)
                            f.TimerConnectUoIP.start();
                    } else {
                        m_services->SearchUSBoverIP(ac.vpn_device_ip);
                    }
                    m_services->SetUSB_State2Web();
                } else if (usbConnected && f.VSERVICES_CONNECT == 0) {
                    f.TimerDisConnectAllUoIP.start();
                }
            } else {
                lanIp.clear();
            }
        }

        // The number comes with every active-connection answer, but the lists are filled only
        // here. If the request fails or holds no usable route, VPNNetworkRouteAdded stays false
        // and the next pass asks again.
        if (ac.extendedroutes_num > 0 && !f.VPNNetworkRouteAdded) {
            QString routes;
            if (m_connector.GetLANRoutesInfoOrvane(user, routes) > 0 &&
                ExtractGetLANRoutesinfoOrvane(ac.extendedroutes_num, routes, ac)) {
                // The portal may announce more LAN routes than it lists: stop at the lists' end.
                const int count =
                    int(qMin<qsizetype>(ac.extendedroutes_num, ac.extendedroutes_list_cmdadd.size()));
                // With 5 routes announced and 3 listed, count is 3; with 2 announced and 3 listed,
                // it is 2.
                for (int i = 0; i < count; ++i) {
                    // Deleting first clears a route left from an earlier session. The add runs
                    // only when the delete reports success.
                    int r = m_connector.RouteExecute(QStringLiteral("route delete ") +
                                                     ac.extendedroutes_list_cmddel[i]);
                    if (r > RouteSuccessAbove)
                        r = m_connector.RouteExecute(QStringLiteral("route add ") +
                                                     ac.extendedroutes_list_cmdadd[i]);
                    if (r <= RouteSuccessAbove) {
                        routeError(QStringLiteral("added"), r);
                        break;
                    }
                    LogAdd(QStringLiteral("CommunicateOrvane: ExtendedRoutes Info=") +
                           ac.extendedroutes_list_cmdadd[i]);
                }
                // Set even when the loop broke off: the routes added before the failure are in
                // place, and DeleteRoutes2Device removes them only while this flag is true.
                f.VPNNetworkRouteAdded = true;
            }
        }

        // An answer with code 1 ends a run of -255 replies, so only consecutive failures add up to
        // a report.
        f.OrvaneConnectErrorCount = 0;

        // Both the local setting and the portal must enable the bridge. VLanseekactive is set
        // whatever L2ovL3_Start returns, so later passes do not start it again; the returned value
        // is kept in VLanseekState.
        if (GlobalSettings.L2ovl3_enable && ac.l2overl3_enabled && !f.VLanseekactive) {
            const QString port = QString::number(ac.l2overl3_partnerport);
            const QString filter = QString::number(ac.l2overl3_filtertyp);
            const QString logging = onOff(GlobalSettings.L2ovl3_Log_enable);
            f.VLanseekState = m_connector.L2ovL3_Start(ac.vpn_device_ip, port, lanIp, filter,
                                                       ac.l2overl3_filtertxt, logging);
            f.VLanseekactive = true;
            LogAdd(QStringLiteral("CommunicateOrvane: Lanseek Info=") + ac.vpn_device_ip + QLatin1Char(',') +
                   port + QLatin1Char(',') + filter + QStringLiteral(", Log = ") + logging);
        }
    } else if (c == 0 || c == -1 || c == -2) {
        f.OrvaneConnectErrorCount = 0;
        reportFailure(c);
        // For -1 and -2 this is nonzero, and TimerOrvaneTimer then leaves its timer stopped.
        result = c;
    } else if (c == -255) {
        // With a limit of 3, starting from 0, four -255 replies pass silently and raise the count
        // to 4; the fifth finds 4 > 3 and is reported.
        if (f.OrvaneConnectErrorCount > GlobalSettings.ErrorCountConnOrvane) {
            reportFailure(c);
            result = c;
        }
        // Also runs after a report, which has just set the count to 0. It becomes 1, and a count
        // above 0 is what makes TimerGetSetOrvaneInfoTimer try again.
        ++f.OrvaneConnectErrorCount;
    } else if (c == -3) {
        if (f.VLanseekactive) {
            StopLanseek();
            f.VLanseekState = 0;
            f.VLanseekactive = false;
        }
        if (f.VCOMLanConnected) {
            m_services->StopVCOMLan();
            f.VCOMLanConnected = false;
        }
        // This only starts the timer; the disconnecting itself is left to that timer's handler,
        // after this pass has moved on.
        if (m_services->USBoverIPConnected())
            f.TimerDisConnectAllUoIP.start();
        m_services->SetUSB_State2Web();
        f.VUSBoverIPPresent = false;
        // Must come before ResetInfoOrvane: the deletion reads its route texts and the number of
        // LAN routes from the record that the reset empties.
        DeleteRoutes2Device();
        ResetInfoOrvane();
        f.OrvaneConnectErrorCount = 0;
    }
    return result;
}

void OrvaneExchange::DeleteRoutes2Device()
{
    TForm_Main &f = m_form;
    const tActiveConnection &ac = ActiveConnection;
    if (f.RouteAdded) {
        int r = m_connector.RouteExecute(QStringLiteral("route delete ") + ac.main_routenet_cmd);
        // The second route is deleted only after the first delete succeeded, the same order as
        // when they were added.
        if (r > RouteSuccessAbove)
            r = m_connector.RouteExecute(QStringLiteral("route delete ") + ac.main_routekelvorn_cmd);
        if (r <= RouteSuccessAbove)
            routeError(QStringLiteral("deleted"), r);
        // Cleared after a failed delete too, so the delete is not repeated and the next pass with
        // code 1 adds the routes anew.
        setRouteAdded(false);
    }
    if (ac.extendedroutes_num > 0 && f.VPNNetworkRouteAdded) {
        // The same bound as when adding, since the portal's number can exceed the length of the
        // list.
        const int count = int(qMin<qsizetype>(ac.extendedroutes_num, ac.extendedroutes_list_cmddel.size()));
        for (int i = 0; i < count; ++i) {
            const int r =
                m_connector.RouteExecute(QStringLiteral("route delete ") + ac.extendedroutes_list_cmddel[i]);
            if (r <= RouteSuccessAbove) {
                routeError(QStringLiteral("deleted"), r);
                break;
            }
        }
        f.VPNNetworkRouteAdded = false;
    }
}

void OrvaneExchange::StopLanseek()
{
    m_connector.L2ovL3_Stop();
    ActiveConnection.l2overl3_enabled = false;
}

// The leading :: reaches the free function; the method's own name would hide it, and the call with
// an argument would not compile.
void OrvaneExchange::ResetInfoOrvane()
{
    ::ResetInfoOrvane(ActiveConnection);
}

void OrvaneExchange::TimerOrvaneTimer()
{
    // Stopped during the pass, so the interval counts from the pass's end. Closeinprogress is read
    // only afterwards, because it may change while the pass runs events.
    m_form.TimerOrvane.stop();
    if (CommunicateOrvane() == 0 && !m_form.Closeinprogress)
        m_form.TimerOrvane.start();
}

void OrvaneExchange::TimerGetSetOrvaneInfoTimer()
{
    // Makes the timer fire once per arming. The change also runs informationTimerArmed, which
    // returns because the timer is no longer active.
    m_form.TimerGetSetOrvaneInfo.stop();
    if (m_earlyRunning) {
        // The early request still waits for its answer: the deadline's pass follows it.
        m_deadlineDuringEarly = true;
        return;
    }
    // This deadline is used up, so the next arming from outside may send an early request again.
    m_earlyDone = m_earlyWaitsForConnect = false;
    CommunicateOrvane();
    if (m_form.OrvaneConnectErrorCount > 0) {
        // The notifier runs inside start(), so the flag has to be up just across that call.
        // Without it, each failed pass would trigger an early request at once instead of waiting
        // out the interval.
        m_rearmingInfoTimer = true;
        m_form.TimerGetSetOrvaneInfo.start();
        m_rearmingInfoTimer = false;
    }
}

// Runs on every change of the timer's active state, stops included, hence the first test.
void OrvaneExchange::informationTimerArmed()
{
    if (!m_form.TimerGetSetOrvaneInfo.isActive() || m_rearmingInfoTimer || m_earlyDone)
        return;
    // Set when the request is scheduled, not when it is sent, so a restart of the timer in between
    // does not schedule a second one.
    m_earlyDone = true;
    m_earlyWaitsForConnect = false;
    ConnectTrace(QStringLiteral("CommunicateOrvane: session information asked for"));
    // Not inside whatever armed the timer (a page event): on the next turn of the event loop.
    QTimer::singleShot(0, this, &OrvaneExchange::earlyInformationRequest);
}

void OrvaneExchange::ConnectionEstablished()
{
    if (!m_earlyWaitsForConnect)
        return;
    m_earlyWaitsForConnect = false;
    // If the timer has stopped meanwhile, there is no deadline left to bring forward. The zero
    // delay lets the caller return before the request begins to run events.
    if (m_form.TimerGetSetOrvaneInfo.isActive())
        QTimer::singleShot(0, this, &OrvaneExchange::earlyInformationRequest);
}

void OrvaneExchange::earlyInformationRequest()
{
    TForm_Main &f = m_form;
    // The deadline's pass has run already, or another pass is running: nothing to add.
    if (!f.TimerGetSetOrvaneInfo.isActive() || m_passRunning)
        return;
    if (IsVersion2WithoutConnection(f)) {
        // The page asked while its connect still announces the client: the request goes once
        // the connection is established (ConnectionEstablished), or the deadline's pass decides.
        m_earlyWaitsForConnect = f.Connecting2VPN_V2;
        return;
    }
    // Two flags for two effects: m_passRunning holds off other passes, and m_earlyRunning makes
    // the deadline's handler leave a note. Without the second, its CommunicateOrvane would return
    // 0 at once and that pass would be lost.
    m_passRunning = m_earlyRunning = true;
    QString data;
    ConnectTrace(QStringLiteral("CommunicateOrvane: early request"));
    const int c = m_connector.GetInfoOrvane(f.working_username, data);
    m_earlyRunning = false;
    // A trial parse into a local record leaves ActiveConnection alone until the session is known
    // to be ready; applyActiveConnection then parses the same data into the global one.
    tActiveConnection check;
    // Only a session that is ready makes the pass now; any other answer leaves it to the
    // deadline, where it runs exactly as it always has (reports, counts, tear-down).
    const bool ready = c == 1 && ExtractGetinfoOrvane(data, check) && !IsVersion2WithoutConnection(f);
    // Copied and cleared at once, so the note cannot carry over to a later deadline. When the
    // session is ready, the pass below also serves the deadline that has passed.
    const bool deadlinePassed = m_deadlineDuringEarly;
    m_deadlineDuringEarly = false;
    if (!ready) {
        // Must be cleared before TimerGetSetOrvaneInfoTimer is called below, or the pass in it
        // would be skipped as nested.
        m_passRunning = false;
        ConnectTrace(QStringLiteral("CommunicateOrvane: session not ready, code ") + QString::number(c));
        if (deadlinePassed)
            TimerGetSetOrvaneInfoTimer();
        return;
    }
    // Stopped before the pass, because its own requests run events too and the deadline could
    // otherwise expire inside it.
    f.TimerGetSetOrvaneInfo.stop();
    m_earlyDone = false;
    applyActiveConnection(c, data);
    m_passRunning = false;
    ConnectTrace(QStringLiteral("CommunicateOrvane: pass done"));
    if (f.OrvaneConnectErrorCount > 0) {
        m_rearmingInfoTimer = true;
        f.TimerGetSetOrvaneInfo.start();
        m_rearmingInfoTimer = false;
    }
}
