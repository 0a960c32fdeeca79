// The USB-over-network library the USB-over-IP manager drives, on Linux's USB/IP: the shared
// devices of a server are enumerated over TCP (OP_REQ_DEVLIST to port 3240 of the device
// address, no privilege needed); import, the hand-over to vhci_hcd and the detach need root and
// are asked of orvaneserv (usbip_attach, usbip_detach, usbip_status). "This computer's list" is
// the devices added here plus those the service has attached.
#pragma once

#include "client/usb/usbip_wire.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

// One command line to the service and its reply lines (the first line, then as many more as
// its "OK,<n>" announces for usbip_status); empty when the service did not answer.
class UsbServiceChannel
{
public:
    virtual ~UsbServiceChannel() = default;
    virtual QStringList command(const QString &line, int timeoutMs) = 0;
};

// The service's command interface on 127.0.0.1, a connection of its own (the connector's
// connection takes one reply line per command).
class TcpUsbServiceChannel : public UsbServiceChannel
{
public:
    explicit TcpUsbServiceChannel(quint16 port = 7800)
        : m_port(port)
    {
    }
    QStringList command(const QString &line, int timeoutMs) override;

private:
    quint16 m_port;
};

class UsbIpLibrary : public QObject
{
    Q_OBJECT
public:
    // The state numbers of the device list.
    static constexpr int StateNotConnected = 0;
    static constexpr int StateConnected = 2;
    static inline const QString HolderThisComputer = QStringLiteral("this computer");
    static inline const QString HolderOtherComputer = QStringLiteral("held by another computer");

    explicit UsbIpLibrary(UsbServiceChannel *service, QObject *parent = nullptr);

    // The USB/IP servers' TCP port (3240) and the time one exchange may take.
    quint16 serverPort = usbip::DefaultTcpPort;
    int timeoutMs = 3000;

    // True when the service answers and vhci_hcd is present.
    bool CheckUsbService();
    // The procedure is called whenever the attached devices change (a status poll every
    // `pollMs` while one is set and this computer has devices); an empty function removes it.
    void SetCallBackOnChangeDevList(std::function<void()> callback, int pollMs = 2000);

    bool ClientEnumAvailRemoteDevOnServer(const QString &server, quintptr &handle);
    void ClientRemoveEnumOfRemoteDev(quintptr handle);
    bool ClientGetRemoteDevName(quintptr handle, int index, QString &name);
    void ClientGetRemoteDevNetSettings(quintptr handle, int index, QString &setting);
    bool ClientGetStateRemoteDev(quintptr handle, int index, qint32 &state, QString &stateText);
    bool ClientAddRemoteDev(quintptr handle, int index);
    bool ClientStartRemoteDev(quintptr handle, int index);
    bool ClientStopRemoteDev(quintptr handle, int index);
    void ClientRemoveRemoteDev(quintptr handle, int index);
    // Detaches every device this computer attached and has not detached yet, by its address and
    // bus id: also those that no device list names any more because the server could not be
    // listed since (a server that went down), so that a logout leaves nothing attached.
    bool DetachAllStarted();

    // The device list of one server (OP_REQ_DEVLIST); nullopt when it could not be read.
    static std::optional<QList<usbip::Device>> ReadDeviceList(const QString &server, quint16 port,
                                                              int timeoutMs);
    // "USB <vendor>:<product> (<class>)" for the list's name column.
    static QString DeviceName(const usbip::Device &d);

private:
    struct Enumeration {
        QString server;
        QList<usbip::Device> devices;
    };
    // "<server> <port> <bus id>": the key of a device in this computer's list and in the service's.
    QString key(const QString &server, const QByteArray &busId) const;
    const usbip::Device *device(quintptr handle, int index, QString *server) const;
    // The service's attached devices (keys), refreshed at most every 200 ms; nullopt without answer.
    std::optional<QSet<QString>> attached(bool fresh = false);
    void poll();

    UsbServiceChannel *m_service;
    QHash<quintptr, Enumeration> m_enums;
    quintptr m_nextHandle = 1;
    QSet<QString> m_added;
    QSet<QString> m_started;
    QSet<QString> m_heldElsewhere;
    QSet<QString> m_lastAttached;
    qint64 m_attachedAt = -1;
    std::function<void()> m_callback;
    QTimer m_poll;
};
