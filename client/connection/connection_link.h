// What the connection controller needs of the VPN side: the connector's OpenVPN state and
// dialogue, the server test, and the portal information exchange. The program wires the real
// connector behind it (connector_link.h); tests script it.
#pragma once

#include "client/vpn/ovpn_types.h"

#include <QString>

class ConnectionLink
{
public:
    virtual ~ConnectionLink() = default;

    // The OpenVPN state the status tick reads every second.
    virtual tOVPN &ovpnStatus() = 0;
    // 1 tunnel up, 0 ended (ovpnStatus().lasterror says why), < 0 a start code.
    virtual int ConnectOVPN(const QString &username, const QString &password, const QString &httpUser,
                            const QString &httpPassword) = 0;
    virtual bool DisConnectOVPN() = 0;
    // Makes a running ConnectOVPN end at its next step.
    virtual void SetCancelConnection(bool cancel) = 0;
    // The start details the failure log line carries.
    virtual QString ovpnPID() const = 0;
    virtual QString ovpnErrNum() const = 0;
    virtual QString ovpnErrMsg() const = 0;

    // The service's command interface and the OpenVPN left over from an earlier run.
    virtual bool ConnectToOrvaneServ() = 0;
    virtual bool DisconnectFromOrvaneServ() = 0;
    virtual bool StopOVPNService() = 0;

    // Name and port test on GlobalSettings; on success portIndex is the index found.
    virtual bool TestServerConnection(int &portIndex) = 0;

    // The information exchange with the portal server through the tunnel.
    virtual int SetInfoOrvane(const QString &user, const QString &os, const QString &version) = 0;
    virtual void CommunicateOrvane() = 0;
    // The version-2 connect has established the connection (the client is announced).
    virtual void ConnectionEstablished() {}
    virtual void DeleteRoutes2Device() = 0;
    virtual void ResetInfoOrvane() = 0;
    // The Layer-2 bridge the exchange started: whether the session enables it, and its stop
    // through the service (which also clears the session's l2overl3_enabled).
    virtual bool LanseekEnabled() const = 0;
    virtual void StopLanseek() = 0;
    // vpn_device_ip and vpn_device_network of the active connection.
    virtual QString deviceIp() const = 0;
    virtual QString deviceNetwork() const = 0;
};
