// TForm_ovpn_connector: the client's two local connections and what is built on them. It starts
// and stops OpenVPN through the launcher, drives OpenVPN's management interface (state model,
// commands, the connect dialogue) and talks to the service orvaneserv (routes, Layer-2 bridge).
// No widgets: the diagnostic window is a view that shows diagnosticLine().
#pragma once

#include "client/vpn/line_framer.h"
#include "client/vpn/ovpn_types.h"

#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

class QNetworkAccessManager;

class TForm_ovpn_connector : public QObject
{
    Q_OBJECT
public:
    explicit TForm_ovpn_connector(QObject *parent = nullptr);
    ~TForm_ovpn_connector() override;

    // ---- State other parts read and set --------------------------------------------------
    bool bTimeOutExpiredConOrvaneServ = false;
    bool bTimeOutExpiredConMgmCon = false;
    bool bTimeOutExpiredSNDCMDMgmCon = false;
    bool bTimeOutExpiredSNDCMDOrvaneServ = false;
    bool bTimeOutExpired = false;
    int ovpnPipeHandle = 0; // the launcher connection's descriptor, 0 when closed
    tOVPN ovpn_status;
    bool CancelConnection = false;
    bool PasswordSent = false;
    bool HTTPAuthRequestNeeded = false;
    bool UserConnectInProgress = false;
    bool OrvaneConnected = false;
    QString DocFileName; // the portal requests' reply file
    int orvaneServReconnectCount = 0;
    bool orvaneServConnected = false;
    int MgmConOvpnReconnectCount = 0;
    bool MgmConOvpnConnected = false;
    QString ovpnPIDstr, ovpnERRNumstr, ovpnERRMsgstr;

    QLocalSocket mgmConsoleOVPN; // OpenVPN's management socket in the user's private directory
    QTcpSocket mgmOrvaneServ;
    QTimer TimerTimeoutConMgmCon;        // 12000 ms
    QTimer TimerTimeoutSNDCMDMgm;        // 2000 ms
    QTimer TimerTimeout;                 // 120000 ms connect dialogue, 5000 ms start steps
    QTimer TimerTimeoutConOrvaneServ;    // 12000 ms
    QTimer TimerTimeoutSNDCMDOrvaneServ; // 2000 ms

    // ---- Management interface -----------------------------------------------------------
    // _path: the management socket (ManagementSocketPath()); _pw is sent as the first line.
    bool ConnectToMgmConOvpn(const QString &_path, const QString &_pw);
    bool DisconnectFromMgmConOvpn();
    bool SendCommandMgmConOvpn(const QString &_cmd);
    bool OMan_State_On();
    bool OMan_State_Off();
    bool OMan_State();
    bool OMan_Hold_On();
    bool OMan_Hold_Off();
    bool OMan_HoldRelease();
    bool OMan_Auth(const QString &username, const QString &password);
    bool OMan_AuthHTTPProxy(const QString &username, const QString &password);
    bool OMan_SigHUP();
    bool OMan_SigTERM();
    bool OMan_forget_Passw();
    // The line handler; public so that a line can be fed as if OpenVPN had sent it.
    void mgmConsoleOVPNLine(const QString &line);

    // 1 tunnel up, 0 ended otherwise (lasterror says why), < 0 the start code of StartOVPNService.
    int ConnectOVPN(const QString &username, const QString &passwort, const QString &http_user,
                    const QString &http_password);
    bool DisConnectOVPN();
    bool DoInterruptOVPN();

    // ---- OpenVPN start and stop through the launcher ------------------------------------
    bool CreateOvpnPipe(const QString &_pipename);
    bool StartOVPNviaPipe(const QString &_path, const QString &_cmd, const QString &_pw);
    bool ReadOvpnPipe();
    bool CloseOvpnPipe();
    QString KillPorcessByPID(const QString &pid);
    int StartOVPNService();
    bool StopOVPNService();
    // The message the main window shows for a start code (A = ApplicationName); empty for 0.
    static QString StartOVPNServiceMessage(int code, const QString &applicationName,
                                           const QString &errorMessage);

    // ---- Service command client ---------------------------------------------------------
    bool ConnectToOrvaneServ();
    bool DisconnectFromOrvaneServ();
    bool SendCommandOrvaneServ(const QString &cmd);
    // > 32 (RouteDone) only when the service answered "OK, "; RouteRefused for "FAIL" or any
    // other first line, RouteNoAnswer after 2 s without a line, RouteNotSent without a connection.
    enum { RouteNotSent = 0, RouteNoAnswer = 1, RouteRefused = 2, RouteDone = 33 };
    int RouteExecute(const QString &cmd);
    int L2ovL3_Start(const QString &_ip_partner, const QString &_portpartner, const QString &_ip_router,
                     const QString &_filtertyp, const QString &_filtertxt, const QString &_logging);
    QString L2ovL3_GetMACs();
    int L2ovL3_Stop();
    void mgmOrvaneServLine(const QString &line);

    // ---- Portal requests through the tunnel (orvane_portal_requests.cpp) -----------------
    // One GET below the portal's tunnel address; true with the text body, its lines ended by
    // CR LF. Any failure adds "Orvane Command Exception" to the diagnostic lines.
    bool Send2Orvane(const QString &_cmd, QString &_ret);
    // The reply code of the envelope (-255 for a failed request); _ret the data part.
    int GetInfoOrvane(const QString &_user, QString &_ret);
    int GetDeviceInfoOrvane(const QString &_user, QString &_ret);
    int GetLANRoutesInfoOrvane(const QString &_user, QString &_ret);
    int GetDeviceUSBInfoOrvane(const QString &_user, QString &_ret);
    int SetInfoOrvane(const QString &_user, const QString &_os, const QString &_version);
    // The portal inside the tunnel ("http://10.0.1.1/portal/"); tests point it at a server of
    // their own.
    void setOrvaneBaseUrl(const QString &url) { m_orvaneBaseUrl = url; }
    QString orvaneBaseUrl() const { return m_orvaneBaseUrl; }
    QNetworkAccessManager *HttpOrvane = nullptr; // created on the first request

    // ---- Settings of this connector -----------------------------------------------------
    // The bound of the connect dialogue (120 s); tests make it short.
    void setConnectTimeoutMs(int ms) { m_connectTimeoutMs = ms; }
    int connectTimeoutMs() const { return m_connectTimeoutMs; }
    // The port of the service's command interface (7800); tests point it at a service of their own.
    void setOrvaneServPort(quint16 port) { m_orvaneServPort = port; }

signals:
    // A line of the diagnostic window ("SND-…", "RCV-…", start and pipe reports); secrets masked.
    void diagnosticLine(const QString &text);
    // state or lasterror of ovpn_status has changed.
    void ovpnStateChanged();
    // Every line of the management interface, after the connector has handled it.
    void managementLine(const QString &line);

private:
    void memo(const QString &text);
    bool sendMgmLine(const QString &cmd, const QString &shown);
    void sendStartCommands();
    void mgmConnected();
    void mgmReadyRead();
    void orvaneServConnectedEvent();
    void orvaneServReadyRead();
    void setState(Tovpn_status state);
    // Waits until OpenVPN has asked for the credentials `requested` stands for (bounded).
    void waitForPasswordRequest(const bool &requested);

    // Answers to management commands received so far ("SUCCESS:", "ERROR:", "END" lines); a
    // command's wait ends when this moves.
    quint64 m_mgmAnswers = 0;
    // OpenVPN has asked for the user's or the proxy's credentials and not yet received them.
    bool m_authRequested = false;
    bool m_proxyAuthRequested = false;
    static constexpr int PasswordRequestWaitMs = 1000;
    LineFramer m_mgmFramer;
    LineFramer m_orvaneFramer;
    QList<QString> m_mgmLines, m_orvaneLines; // received, not yet handled
    // A line of the service arrived since the last command was sent. The wait ends on it rather
    // than on a non-empty reply: "OK, " may be followed at once by the route program's empty output.
    bool m_orvaneLineArrived = false;
    bool m_orvaneGreeted = false; // the first line of the connection has been seen
    int m_routeVerdict = 0;       // RouteDone or RouteRefused once the service answered the last command
    int m_connectTimeoutMs = 120000;
    static constexpr int MgmReconnectDelayMs = 20; // a refused local connect costs microseconds
    QString m_mgmPathInUse;
    quint16 m_orvaneServPort = 7800;
    // The service connection is wanted from ConnectToOrvaneServ to DisconnectFromOrvaneServ: a
    // connection the service dropped (restarted, stopped) is made again while it is wanted.
    bool m_orvaneServWanted = false;
    static constexpr int OrvaneServRetryMs = 1000;
    void reconnectOrvaneServLater();
    QString m_orvaneBaseUrl = QStringLiteral("http://10.0.1.1/portal/");
};
