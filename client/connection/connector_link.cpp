/*
 * Passes the controller's calls on to three places: the OpenVPN connector, the server test and a
 * set of exchange hooks. The connector calls are plain forwards, while the port test first
 * receives the current proxy credentials and time-out. The hooks are optional: a missing one makes
 * its call do nothing or return a neutral value. ProgramExchangeHooks builds the set the program
 * uses, which goes in through setInformationExchange.
 */
#include "client/connection/connector_link.h"

#include "client/vpn/orvane_exchange.h"
#include "client/vpn/orvane_info.h"
#include "client/vpn/ovpn_connector.h"
#include "client/vpn/server_reachability.h"
#include "common/log_file.h"

#include <QPair>
#include <QTimer>

// The pointers are kept, not owned. The connector and the reachability test are used without a
// null check and must outlive this link; only sharedTimeout may be null.
ConnectorLink::ConnectorLink(TForm_ovpn_connector *connector, ServerReachability *reachability,
                             const QTimer *sharedTimeout)
    : m_connector(connector)
    , m_reachability(reachability)
    , m_sharedTimeout(sharedTimeout)
{
}

// Hands out the connector's own status by reference, so whatever the caller changes in it is
// changed for the connector too.
tOVPN &ConnectorLink::ovpnStatus()
{
    return m_connector->ovpn_status;
}

int ConnectorLink::ConnectOVPN(const QString &username, const QString &password, const QString &httpUser,
                               const QString &httpPassword)
{
    return m_connector->ConnectOVPN(username, password, httpUser, httpPassword);
}

bool ConnectorLink::DisConnectOVPN()
{
    return m_connector->DisConnectOVPN();
}

void ConnectorLink::SetCancelConnection(bool cancel)
{
    // Only sets the flag; nothing is stopped or waited for in this call.
    m_connector->CancelConnection = cancel;
}

QString ConnectorLink::ovpnPID() const
{
    return m_connector->ovpnPIDstr;
}

QString ConnectorLink::ovpnErrNum() const
{
    return m_connector->ovpnERRNumstr;
}

QString ConnectorLink::ovpnErrMsg() const
{
    return m_connector->ovpnERRMsgstr;
}

bool ConnectorLink::ConnectToOrvaneServ()
{
    return m_connector->ConnectToOrvaneServ();
}

bool ConnectorLink::DisconnectFromOrvaneServ()
{
    return m_connector->DisconnectFromOrvaneServ();
}

bool ConnectorLink::StopOVPNService()
{
    return m_connector->StopOVPNService();
}

bool ConnectorLink::TestServerConnection(int &portIndex)
{
    // Fetched anew before each test, so credentials changed since the last one are used. Without
    // the callback the test keeps those it already has.
    if (proxyCredentials) {
        const auto credentials = proxyCredentials();
        m_reachability->working_proxy_username = credentials.first;
        m_reachability->working_proxy_password = credentials.second;
    }
    // One time-out timer serves the login wait and the port test: the port test keeps the
    // interval the last login wait left.
    if (m_sharedTimeout)
        m_reachability->Timerout.setInterval(m_sharedTimeout->interval());
    return m_reachability->TestServerConnection(portIndex);
}

int ConnectorLink::SetInfoOrvane(const QString &user, const QString &os, const QString &version)
{
    if (!m_info.SetInfoOrvane) {
        // Without the information exchange nothing reached the portal: never report that as sent.
        LogAdd(QStringLiteral("CONNECT: [SetInfoPortal], no information exchange in this client"));
        // The caller takes 1 alone as success, so 0 leads to the announcement's failure message.
        return 0;
    }
    return m_info.SetInfoOrvane(user, os, version);
}

void ConnectorLink::CommunicateOrvane()
{
    // Calling an empty std::function throws, hence the check here and in the calls below. With the
    // hooks from ProgramExchangeHooks this one is empty and the call does nothing.
    if (m_info.CommunicateOrvane)
        m_info.CommunicateOrvane();
}

void ConnectorLink::ConnectionEstablished()
{
    if (m_info.ConnectionEstablished)
        m_info.ConnectionEstablished();
}

void ConnectorLink::DeleteRoutes2Device()
{
    if (m_info.DeleteRoutes2Device)
        m_info.DeleteRoutes2Device();
}

void ConnectorLink::ResetInfoOrvane()
{
    if (m_info.ResetInfoOrvane)
        m_info.ResetInfoOrvane();
}

QString ConnectorLink::deviceIp() const
{
    return m_info.deviceIp ? m_info.deviceIp() : QString();
}

QString ConnectorLink::deviceNetwork() const
{
    return m_info.deviceNetwork ? m_info.deviceNetwork() : QString();
}

bool ConnectorLink::LanseekEnabled() const
{
    return m_info.lanseekEnabled && m_info.lanseekEnabled();
}

void ConnectorLink::StopLanseek()
{
    if (m_info.StopLanseek)
        m_info.StopLanseek();
}

InformationExchangeHooks ProgramExchangeHooks(TForm_ovpn_connector &connector, OrvaneExchange &exchange)
{
    // The hooks hold references to connector and exchange, and setInformationExchange copies the
    // hooks: both objects must outlive each copy.
    InformationExchangeHooks hooks;
    hooks.SetInfoOrvane = [&connector](const QString &user, const QString &os, const QString &version) {
        return connector.SetInfoOrvane(user, os, version);
    };
    // No CommunicateOrvane hook: the exchange attaches to TimerOrvane and TimerGetSetOrvaneInfo itself.
    hooks.ConnectionEstablished = [&exchange] { exchange.ConnectionEstablished(); };
    hooks.DeleteRoutes2Device = [&exchange] { exchange.DeleteRoutes2Device(); };
    hooks.ResetInfoOrvane = [&exchange] { exchange.ResetInfoOrvane(); };
    // Reads the session information when called, not when the hook is made, so a later
    // connection's address is seen.
    hooks.deviceIp = [] { return ActiveConnection.vpn_device_ip; };
    hooks.deviceNetwork = [] { return ActiveConnection.vpn_device_network; };
    hooks.lanseekEnabled = [] { return ActiveConnection.l2overl3_enabled; };
    hooks.StopLanseek = [&exchange] { exchange.StopLanseek(); };
    return hooks;
}
