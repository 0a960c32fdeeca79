/*
 * Carries out the diagnostic window's buttons: run() sends each action to the connector, to a
 * portal request or to the service control functions. The connector's lines and the portal results
 * come back as diagnosticLine, while the answer to a status query goes out as message. Starting,
 * stopping or restarting a service emits nothing from here. The service names are built from the
 * global settings at each call, so no copy of them can go stale.
 */
#include "client/connection/connector_console.h"

#include "client/core/parameters.h"
#include "client/vpn/ovpn_connector.h"
#include "common/service_manager.h"

// Each entry pairs the caption with the value run() switches on, so a caption or the order can
// change without touching the dispatch.
QList<ConnectorConsole::Button> ConnectorConsole::Buttons()
{
    return {
        {ConnectService, QStringLiteral("Connect")},
        {DisconnectService, QStringLiteral("Disconnect")},
        {HoldRelease, QStringLiteral("Hold Release")},
        {State, QStringLiteral("State")},
        {Restart, QStringLiteral("Restart")},
        {StateOn, QStringLiteral("State on")},
        {StateOff, QStringLiteral("State off")},
        {FreeCommand, QStringLiteral("Free cmd")},
        {OrvaneHttpGet, QStringLiteral("Orvane HTTP get")},
        {OrvaneHttpSet, QStringLiteral("Orvane HTTP set")},
        {StatusService, QStringLiteral("Status Service")},
        {StartService, QStringLiteral("Start Service")},
        {StopService, QStringLiteral("Stop Service")},
        {StartOpenVPNService, QStringLiteral("Start OpenVPN Service")},
        {StopOpenVPNService, QStringLiteral("Stop OpenVPN Service")},
        {RestartOpenVPNService, QStringLiteral("Restart OpenVPN Service")},
    };
}

ConnectorConsole::ConnectorConsole(TForm_ovpn_connector &connector, QObject *parent)
    : QObject(parent)
    , m_connector(connector)
{
    // Signal to signal: the connector's lines pass through unchanged, so a listener needs to
    // connect to this object alone.
    connect(&m_connector, &TForm_ovpn_connector::diagnosticLine, this, &ConnectorConsole::diagnosticLine);
}

QString ConnectorConsole::ServiceName()
{
    // An empty setting means the default name, the same rule TForm_Main::Initialise applies.
    return GlobalSettings.ServiceName.isEmpty() ? ServiceNameDefault : GlobalSettings.ServiceName;
}

QString ConnectorConsole::OpenVPNServiceName()
{
    return OpenVPNServicePrefix + GlobalSettings.ApplicationName;
}

// The query is appended as typed, with no encoding here: "getinfo.php?" and "a=1" are sent as
// "getinfo.php?a=1". The reply is shown only on success.
void ConnectorConsole::portalRequest(const QString &page, const QString &query, const QString &verb)
{
    QString reply;
    if (m_connector.Send2Orvane(page + query, reply))
        emit diagnosticLine(QStringLiteral("Orvane ") + verb + QStringLiteral(" OK: ") + reply);
    else
        emit diagnosticLine(QStringLiteral("Orvane ") + verb + QStringLiteral(" NOT OK: "));
}

void ConnectorConsole::run(Action action, const QString &argument)
{
    switch (action) {
    case ConnectService:
        m_connector.ConnectToOrvaneServ();
        break;
    case DisconnectService:
        m_connector.DisconnectFromOrvaneServ();
        break;
    case HoldRelease:
        m_connector.OMan_HoldRelease();
        break;
    case State:
        m_connector.OMan_State();
        break;
    case Restart:
        m_connector.OMan_SigHUP();
        break;
    case StateOn:
        m_connector.OMan_State_On();
        break;
    case StateOff:
        m_connector.OMan_State_Off();
        break;
    case FreeCommand:
        // Only this action and the two portal requests read argument; the others ignore it.
        m_connector.SendCommandMgmConOvpn(argument);
        break;
    case OrvaneHttpGet:
        portalRequest(QStringLiteral("getinfo.php?"), argument, QStringLiteral("GetCommand"));
        break;
    case OrvaneHttpSet:
        portalRequest(QStringLiteral("setinfo.php?"), argument, QStringLiteral("SetCommand"));
        break;
    case StatusService:
        emit message(ServiceName() + (WinServiceRunning(QString(), ServiceName())
                                          ? QStringLiteral(" Service Running")
                                          : QStringLiteral(" Service not Running")));
        break;
    case StartService:
        WinServiceStart(QString(), ServiceName());
        break;
    case StopService:
        WinServiceStop(QString(), ServiceName());
        break;
    case StartOpenVPNService:
        WinServiceStart(QString(), OpenVPNServiceName());
        break;
    case StopOpenVPNService:
        WinServiceStop(QString(), OpenVPNServiceName());
        break;
    case RestartOpenVPNService:
        WinServiceRestart(QString(), OpenVPNServiceName());
        break;
    }
}
