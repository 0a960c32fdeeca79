// TFrm_Communication: the units' protocol on one UDP socket, bound to the chosen adapter's
// address and port 25352 (not shared with any other socket), every request a limited broadcast
// to port 25353 that names the unit by its serial number. Replies are taken from the address a
// request went to, or after a broadcast from any address but this PC's own. It runs wholly on
// the Qt main thread: datagrams arrive through the event loop and waits are nested event loops,
// so no record or reply crosses threads.
#pragma once

#include "client/devconfig/unit_frames.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>

class QUdpSocket;
class QEventLoop;

class TFrm_Communication : public QObject
{
    Q_OBJECT
public:
    using TOnScanList = std::function<void(const tunitdata &_scan)>;

    explicit TFrm_Communication(QObject *parent = nullptr);
    ~TFrm_Communication() override;

    // Module state.
    tCMD bReceivedCMD = tCMDNone;
    tSubCMD bReceivedSubCMD = tSubCMDNone;
    bool bTimeOutWaitForData = false;
    QByteArray GlobalRecData;
    QList<tunitdata> Scanlist;
    TOnScanList CallScan;
    QString vBroadcastIP;
    QString vLastIP;
    quint16 vLastPort = 0;
    QTimer TimerTimeout;
    QTimer TimerHolePunshing;

    // Socket on at _binding_ip:25352, or off. False when the socket cannot be opened.
    bool ServerActive(bool _active, const QString &_binding_ip);
    bool active() const;
    QString boundAddress() const { return m_bindIp; }
    void SetBroadcastIP(const QString &_broadcast_ip);

    bool SndCommand(const QString &_ip, quint16 _port, quint8 _cmd, quint8 _subcmd, const QByteArray &_param);
    bool SndKeepAlive(const QString &_ip, quint16 _port);
    bool CMD_KeepAlive(const QString &_serialnb);
    bool CMD_RD_allParams();
    bool CMD_RD_Serialnumber(const QString &_serialnb, QString &serialnb);
    bool CMD_RD_LAN(const QString &_serialnb, QString &lanip);
    bool CMD_RD_Firmware(const QString &_serialnb, QString &version);
    bool CMD_WR_IP_MASK(const QString &_serialnb, quint8 _ip_dig1, quint8 _ip_dig2, quint8 _ip_dig3,
                        quint8 _ip_dig4, quint8 _mask_dig1, quint8 _mask_dig2, quint8 _mask_dig3,
                        quint8 _mask_dig4);
    bool CMD_Apply_IP_MASK(const QString &_serialnb);
    void CMD_Reboot(const QString &_serialnb);
    bool CMD_CTRL_Wildcard(const QString &_serialnb, int timeout, const QString &command, QString &response);
    bool CMD_StartFileTransfer(const QString &_serialnb, const QString &_filename);
    bool CMD_ContFileTransfer(const QString &_serialnb, const QString &_filename);
    bool CMD_EndFileTransfer(const QString &_serialnb, const QString &_filename);
    bool FileTransfer(const QString &_serialnb, const QString &_filename);
    bool ActivateConfig(const QString &_serialnb, const QString &_devicetype, const QString &_filename,
                        int _configtype, QString &_response);
    bool ScanNetwork(TOnScanList _callscan);
    // The reply wait: ends on a reply of the last request's own command and sub-command, or
    // when _timeout ms have passed (then bTimeOutWaitForData is set).
    void WaitForData(quint16 _timeout);
    void AddDebug(const QString &_text);

    // The activation command for a file name and configuration type.
    static QString ActivationCommand(const QString &fileName, int configType);

    // The trace so far (the debug window shows it; emptied at creation).
    QStringList trace() const { return m_trace; }

signals:
    void traceLine(const QString &line);
    // The scan found two units with the same address (caption, text).
    void warning(const QString &caption, const QString &text);

private:
    void readPending();
    void handleDatagram(const QByteArray &d);
    void holePunchTick();

    QUdpSocket *m_socket = nullptr;
    QString m_bindIp;
    ExpectedReply m_expected;
    QEventLoop *m_wait = nullptr;
    QStringList m_seenAddresses;
    QStringList m_trace;
    QByteArray m_receiveBuffer;
    QList<quint32> m_ownAddresses; // this PC's IPv4 addresses while the socket is on
};
