// The real VPN side behind ConnectionLink: the OpenVPN connector, the server test, and the
// portal information exchange.
#pragma once

#include "client/connection/connection_link.h"

#include <functional>

class TForm_ovpn_connector;
class ServerReachability;
class QTimer;

// The information exchange lives in the connector's own files; the program hands its calls in
// here so that this link does not depend on how that part is split.
struct InformationExchangeHooks {
    std::function<int(const QString &user, const QString &os, const QString &version)> SetInfoOrvane;
    std::function<void()> CommunicateOrvane;
    std::function<void()> ConnectionEstablished;
    std::function<void()> DeleteRoutes2Device;
    std::function<void()> ResetInfoOrvane;
    std::function<QString()> deviceIp;
    std::function<QString()> deviceNetwork;
    std::function<bool()> lanseekEnabled;
    std::function<void()> StopLanseek;
};

class OrvaneExchange;
// The program's hooks: the connector's announcement, the exchange's route deletion, session
// reset and bridge stop, and the session information's device fields.
InformationExchangeHooks ProgramExchangeHooks(TForm_ovpn_connector &connector, OrvaneExchange &exchange);

class ConnectorLink : public ConnectionLink
{
public:
    // sharedTimeout: the controller's Timerout, whose interval the port test follows.
    ConnectorLink(TForm_ovpn_connector *connector, ServerReachability *reachability,
                  const QTimer *sharedTimeout = nullptr);
    void setInformationExchange(const InformationExchangeHooks &hooks) { m_info = hooks; }
    void setSharedTimeout(const QTimer *timer) { m_sharedTimeout = timer; }
    // The proxy credentials the port test uses (the controller's working ones).
    std::function<QPair<QString, QString>()> proxyCredentials;

    tOVPN &ovpnStatus() override;
    int ConnectOVPN(const QString &username, const QString &password, const QString &httpUser,
                    const QString &httpPassword) override;
    bool DisConnectOVPN() override;
    void SetCancelConnection(bool cancel) override;
    QString ovpnPID() const override;
    QString ovpnErrNum() const override;
    QString ovpnErrMsg() const override;
    bool ConnectToOrvaneServ() override;
    bool DisconnectFromOrvaneServ() override;
    bool StopOVPNService() override;
    bool TestServerConnection(int &portIndex) override;
    int SetInfoOrvane(const QString &user, const QString &os, const QString &version) override;
    void CommunicateOrvane() override;
    void ConnectionEstablished() override;
    void DeleteRoutes2Device() override;
    void ResetInfoOrvane() override;
    QString deviceIp() const override;
    QString deviceNetwork() const override;
    bool LanseekEnabled() const override;
    void StopLanseek() override;

private:
    TForm_ovpn_connector *m_connector;
    ServerReachability *m_reachability;
    const QTimer *m_sharedTimeout;
    InformationExchangeHooks m_info;
};
