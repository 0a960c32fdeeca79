// TForm_VCOM: the remote serial ports. The UDP dialogue with the device's serial server (which
// computer holds a serial interface, its driver parameters, switching its TCP side), and per
// port the local port, the TCP connection to the serial server and the bytes and line states
// between them. It also keeps the two debug lists the status window shows. No widgets.
#pragma once

#include "client/vcom/driver_params.h"
#include "client/vcom/send_buffer.h"
#include "client/vcom/vcom_frame.h"
#include "platform/vsport/vsport.h"

#include <QDateTime>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <array>
#include <deque>
#include <functional>

enum TUDPCMD : quint8 {
    tUCMDIdle = 0,
    tUCMD_Search = 1,
    tUCMD_ReqVersion = 2,
    tUCMD_TCPActive = 3,
    tUCMD_TCPPort = 4,
    tUCMDComplete = 5,
    tUCMD_SetSeriell = 6,
    tUCMD_SetTCP_Seriell = 7,
    tUCMDGetClIP = 8,
    tUCMDGetConnectedIP = 9,
    tUCMDGetDriverParams = 10,
};

struct tClientParams {
    bool inactive = true;
    QString TCPPort;
    QString VCOMName;
    QString ConnectedIP;
    bool TCPActive = false;
    QString Drivername;
    tTreiberparam Driver;
};

struct tClient {
    qint32 Nummer = 0;
    QString Anlagenname;
    QString DNSName;
    QString IP;
    QString Version;
    bool IP_DNS = false;
    qint32 Connectiontype = 0;
    std::array<tClientParams, 3> COM; // index 1 and 2; 0 unused
};

// The colour of a port's use box: neutral until created, green once created, red when the name
// was in use or creation failed.
enum class PortBoxColor { Neutral, Green, Red };

class TForm_VCOM : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 UdpPortOf(int n) { return n == 2 ? 25401 : 25400; }

    explicit TForm_VCOM(QObject *parent = nullptr);
    ~TForm_VCOM() override;

    // Where messages and the take-over question go (the main controller's message window, a
    // Yes/No box). Without them messages are only logged and the question is answered No.
    std::function<void(const QString &)> errorMessage;
    std::function<bool(const QString &)> askYesNo;

    // The waits of the dialogue and the connect sequence, in milliseconds.
    int udpTimeoutMs = 5000;
    int takeOverPauseMs = 3000;
    int resetBusPauseMs = 1000;

    // --- the UDP dialogue with the serial server
    TUDPCMD UDPCMD = tUCMDIdle;
    QString VClientVersion;
    std::array<QString, 3> VClientTCPPort;
    std::array<quint8, 3> VClientTCPActive{};
    QString VClientIP;
    std::array<QString, 3> VClientConnectedIP;
    std::array<QString, 3> VClientDriverParams;
    QStringList ClientList;
    tClient VClient;
    QTimer TimerBroadcastTimeout;

    bool UDP_Req_TCPActive(const QString &_ip, quint16 _port);
    bool UDP_Req_Version(const QString &_ip, quint16 _port);
    bool UDP_Req_TCPPort(const QString &_ip, quint16 _port);
    bool UDP_Get_Client_IP(const QString &_ip, quint16 _port);
    bool UDP_Get_Connected_IP(const QString &_ip, quint16 _port);
    bool UDP_Get_Driverparams(const QString &_ip, quint16 _port);
    bool UDP_Set_TCP_Seriell(const QString &_ip, quint16 _port, quint8 _active);
    bool UDP_Get_ClientParams(const QString &_ip, quint16 _port);
    // Broadcasts a version request and collects no answers (nothing in this client searches).
    bool UDP_SearchClients(quint16 _port);
    void SetUDPBindingIP();
    bool GetDriverData(int _num);
    QString GetClientIP() const;
    // The UDP endpoint's local address and port (0 until first used).
    QHostAddress udpLocalAddress() const { return m_udp.localAddress(); }
    quint16 udpLocalPort() const { return m_udp.localPort(); }

    // --- per port (n = 1 or 2)
    bool VP_OpenPort(int n, const QString &_port);
    bool VP_Clean_up(int n);
    bool TCP_Connect(int n);
    bool TCP_DisConnect(int n);
    bool TCP_ConnectionOK(int n);
    quint8 GetVSPSignals(int n) const;
    bool SetVSPSignals(int n, quint8 lineState);
    bool SendSignalsToTCP(int n);
    bool VP_SendData(int n);
    // The status window's "DiscTCP": releases the serial interface without closing the socket.
    void DiscTCP(int n);

    bool VP_OpenPort1(const QString &p) { return VP_OpenPort(1, p); }
    bool VP_OpenPort2(const QString &p) { return VP_OpenPort(2, p); }
    bool VP_Clean_up1() { return VP_Clean_up(1); }
    bool VP_Clean_up2() { return VP_Clean_up(2); }
    bool TCP_Connect1() { return TCP_Connect(1); }
    bool TCP_Connect2() { return TCP_Connect(2); }
    bool TCP_DisConnect1() { return TCP_DisConnect(1); }
    bool TCP_DisConnect2() { return TCP_DisConnect(2); }
    bool TCP_ConnectionOK1() { return TCP_ConnectionOK(1); }
    bool TCP_ConnectionOK2() { return TCP_ConnectionOK(2); }

    // What the status window and the status bar read.
    VSPort &localPort(int n) { return *port(n).vsport; }
    PortBoxColor portBoxColor(int n) const { return port(n).boxColor; }
    qint32 RecBytes(int n) const { return port(n).RecBytes; }
    qint32 SendBytes(int n) const { return port(n).SendBytes; }
    // Payload bytes both ways as 64-bit totals (the 32-bit counters wrap after 2 GB).
    qint64 receivedTotal(int n) const { return port(n).recTotal; }
    qint64 sentTotal(int n) const { return port(n).sendTotal; }
    VcomFrame::DeviceLines deviceLines(int n) const { return port(n).lines; }
    bool FDTR(int n) const { return port(n).FDTR; }
    bool FRTS(int n) const { return port(n).FRTS; }
    int sendInterval(int n) const { return port(n).buffer.interval(); }
    bool tcpConnectedFlag(int n) const { return port(n).connectedFlag; }

    // --- debug lists (list 1 for _num 0 or 1, list 2 otherwise), newest first
    struct DebugLine {
        QString time;
        QString text;
    };
    void AddDebug(int _num, const QString &_text);
    const std::deque<DebugLine> &debugLines(int list) const { return m_debug[list == 2 ? 1 : 0]; }
    void clearDebug(int list);

signals:
    void debugLineAdded(int list);
    void debugCleared(int list);
    // Anything the status window shows of port n changed (use box, connection, counters, lines).
    void portChanged(int n);

private:
    struct Port {
        int n = 1;
        VSPort *vsport = nullptr;
        QTcpSocket *TCP = nullptr;
        QTimer VP_SndTimer;
        SendBuffer buffer;
        VcomFrameWalker walker;
        bool VP_SndInProgress = false, VP_RecInProgress = false, TcpReceiveInProgress = false;
        bool FDTR = false, FRTS = false;
        qint32 RecBytes = 0, SendBytes = 0;
        qint64 recTotal = 0, sendTotal = 0;
        VcomFrame::DeviceLines lines;
        PortBoxColor boxColor = PortBoxColor::Neutral;
        bool connectedFlag = false;
        bool attempt = false;    // a TCP connect was started and its closed state not yet handled
        QString host, peer;      // the device address and peer of the current attempt
        bool readPaused = false; // the local port's queue is full: leave bytes in the socket
        bool receiving = false;  // inside the data handler
        bool closingBroken = false;
        bool closingHere = false;    // inside TCP_DisConnect: the closed state is handled there
        bool closedPending = false;  // the closed state came while closingHere
        bool releasePending = false; // closed, the release not yet sent
    };
    Port &port(int n) { return m_ports[n == 2 ? 1 : 0]; }
    const Port &port(int n) const { return m_ports[n == 2 ? 1 : 0]; }

    bool request(TUDPCMD state, const QString &ip, quint16 udpPort, const QByteArray &bytes);
    void udpReadyRead();
    void setupPort(Port &p);
    void onRxChar(Port &p, int count);
    void onOpenClose(Port &p, bool opened);
    void onStateChanged(Port &p, QAbstractSocket::SocketState state);
    void onClosed(Port &p);
    void onSocketError(Port &p, QAbstractSocket::SocketError error);
    void onDataAvailable(Port &p);
    bool sendFrame(Port &p, const QByteArray &payload);
    void message(const QString &text);
    void logLineSettings(Port &p);
    static int listOf(const Port &p) { return p.n; }

    QUdpSocket m_udp;
    QString m_udpWanted;
    QHostAddress m_requestAddress;
    quint16 m_requestPort = 0;
    bool m_requestActive = false; // a request waits for its answer (one at a time)
    std::array<Port, 2> m_ports;
    std::array<std::deque<DebugLine>, 2> m_debug;
};
