// The service module: the start sequence (logs, settings, registry check, command interface),
// the stop sequence, and the service-side context every command runs in.
#pragma once

#include "service/client_resources.h"
#include "service/command_dispatch.h"
#include "service/command_server.h"
#include "service/resolved_link_dns.h"
#include "service/route_command.h"
#include "service/service_log.h"
#include "service/usbip_attacher.h"
#include "service/usbip_background.h"

#include <QHash>
#include <QObject>
#include <QTimer>

#include <memory>

class TOrvaneservice : public QObject, private CommandContext
{
    Q_OBJECT
public:
    struct Options {
        QString logDirectory; // empty: the program directory
        quint16 port = 7800;
        tRouteProgram routeProgram;
        QString usbSysfsRoot;            // non-empty: in place of UsbSysfsRoot of application.ini
        bool usbLoopbackServers = false; // tests: usbip_attach from 127.0.0.0/8 without a session
    };

    TOrvaneservice(ServiceLogs &logs, L2BridgeControl &bridge, Options options, QObject *parent = nullptr);

    // Servicename and ServicePrgPath from the running executable.
    void ServiceCreate();
    // False only when the command interface cannot listen; a failed registry check still
    // starts (the service runs, without a command interface).
    bool ServiceStart();
    void ServiceStop();

    bool commandInterfaceOpen() const { return CMDIf.isListening(); }
    QString listenError() const { return CMDIf.errorString(); }
    // The port commands are taken on (the one the kernel chose when Options::port is 0).
    quint16 port() const { return CMDIf.serverPort(); }
    QString logDirectory() const;
    QString serviceName() const { return Servicename; }
    // One line into the service log.
    void logLine(const QString &text) { log(text); }

private:
    bool GetProgramSettings();
    QString GetServiceProgrammPath();
    void GetServiceRegistryPath(const QString &directory);
    bool GetRegistryInfo();
    void TimerAfterStartTimer();

    // CommandContext
    void log(const QString &text) override;
    QDateTime now() const override;
    QString dateTimeText(const QDateTime &when) const override;
    QString systemText() const override;
    QList<tCommandConnection> connectionsNewestFirst() const override;
    tRouteResult StartRouteCMD(const QString &line) override;
    L2BridgeControl &bridge() override { return m_bridge; }
    UsbIpControl *usbIp() override;
    LinkDnsControl *linkDns() override { return &m_linkDns; }

    tCommandPeer identifyPeer(const QTcpSocket &socket) const;
    // Runs one line for `peer` and notes what it changed for that client.
    tDispatchResult runLine(const QByteArray &line, const tCommandPeer &acceptedPeer);
    QString deleteRouteOfGoneClient(const QStringList &ipArguments);
    // Whether the line being run may import from the target: the device of its caller's session.
    int usbSessionAllows(const tUsbIpTarget &target);
    void usbAttachFinished(quint64 ticket, const tUsbIpTarget &target, int code,
                           const tUsbIpAttached &attached);

    ServiceLogs &m_logs;
    L2BridgeControl &m_bridge;
    Options m_options;

    CommandServer CMDIf;
    ClientResources m_clients;
    ResolvedLinkDns m_linkDns{m_clients};
    const tCommandPeer *m_linePeer = nullptr; // whose line runs now
    QTimer TimerAfterStart;
    QString Servicename;
    QString ServicePrgPath;
    QString ServiceRegPath;
    QString m_commandGroup;
    std::unique_ptr<UsbIpAttacher> m_usbIp;
    std::unique_ptr<BackgroundUsbIp> m_usbBackground;
    struct PendingAttach {
        tCommandPeer peer;
        QString args;
    };
    QHash<quint64, PendingAttach> m_pendingAttaches; // by BackgroundUsbIp ticket
    bool m_usbIpLogged = false;
};
