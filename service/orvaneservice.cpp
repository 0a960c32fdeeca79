// Implementation of orvaneservice.h.
#include "service/orvaneservice.h"

#include "common/ini_file.h"
#include "common/os_info.h"
#include "platform/folders/folders.h"
#include "platform/registry/registry.h"
#include "service/peer_identity.h"
#include "service/route_validation.h"
#include "service/service_notify.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <limits>
#include <sys/resource.h>

namespace {
const QString DefaultRegPath = QStringLiteral("\\Software\\Brakstad\\Velmora");
const QString DefaultCommandGroup = QStringLiteral("velmora");
constexpr qint64 DefaultServiceLogKB = 10 * 1024;
const QString DefaultUsbSysfsRoot = QStringLiteral("/sys/devices/platform/vhci_hcd.0");
// Descriptors the service needs besides its connections: logs, the listener, netlink, the pipes
// of a route program, the bridge's sockets and capture, USB/IP connections.
constexpr qint64 ReservedFiles = 64;

// Raises the soft limit of open files towards `wanted` (not above the hard limit, and never
// lowers it); the limit now in force, -1 unknown.
qint64 RaiseOpenFileLimit(qint64 wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < rlim_t(wanted)) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? rlim_t(wanted) : std::min(rlim_t(wanted), limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<qint64>::max() : qint64(limit.rlim_cur);
}
} // namespace

TOrvaneservice::TOrvaneservice(ServiceLogs &logs, L2BridgeControl &bridge, Options options, QObject *parent)
    : QObject(parent)
    , m_logs(logs)
    , m_bridge(bridge)
    , m_options(std::move(options))
    , CMDIf([this](const QByteArray &line, const tCommandPeer &peer) { return runLine(line, peer); },
            [this](const QString &text) { log(text); },
            [this](const QTcpSocket &socket) { return identifyPeer(socket); })
    , m_clients({[this](const QString &text) { log(text); },
                 [this](const QStringList &arguments) { return deleteRouteOfGoneClient(arguments); },
                 [this] {
                     if (!m_bridge.MonLive())
                         return QStringLiteral("had stopped already");
                     m_bridge.Stop();
                     return m_bridge.MonLive() ? QStringLiteral("could not be stopped")
                                               : QStringLiteral("stopped");
                 },
                 [this](const tUsbIpTarget &target) {
                     const int code = m_usbIp ? m_usbIp->detach(target) : UsbIpCode::NoVhci;
                     return code == 0 ? QStringLiteral("detached")
                                      : QStringLiteral("not detached: FAIL,%1").arg(code);
                 }})
{
    CMDIf.setClosedHandler([this](const tCommandPeer &peer) { m_clients.connectionClosed(peer); });
    TimerAfterStart.setSingleShot(true);
    TimerAfterStart.setInterval(1000);
    connect(&TimerAfterStart, &QTimer::timeout, this, &TOrvaneservice::TimerAfterStartTimer);
}

void TOrvaneservice::ServiceCreate()
{
    Servicename = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    ServicePrgPath = ProgramDirectory();
}

QString TOrvaneservice::logDirectory() const
{
    return m_options.logDirectory.isEmpty() ? ServicePrgPath : m_options.logDirectory;
}

bool TOrvaneservice::ServiceStart()
{
    m_logs.openAll(logDirectory());
    if (!GetProgramSettings()) {
        // The service counts as running, only without a command interface.
        NotifyServiceManager("READY=1\nSTATUS=running without command interface (registry key missing)");
        return true;
    }
    // Every connection holds a descriptor: the soft limit is raised as far as MaxConnections
    // needs and the hard limit allows. A limit that leaves fewer is logged: connections beyond
    // it wait in the kernel's queue until others end.
    const qint64 needed = CMDIf.limits().total + ReservedFiles;
    const qint64 files = RaiseOpenFileLimit(needed);
    if (files >= 0 && files < needed)
        log(QStringLiteral(
                "[ServiceStart], at most %1 open files: fewer than the %2 connections allowed can be "
                "served at once")
                .arg(files)
                .arg(CMDIf.limits().total));
    log(QStringLiteral("open commando interface"));
    CMDIf.close();
    log(QStringLiteral("goto listen mode"));
    if (!CMDIf.listen(QHostAddress::LocalHost, m_options.port)) {
        log(QStringLiteral("FAIL: [ServiceStart], could not listen on 127.0.0.1 port %1: %2")
                .arg(m_options.port)
                .arg(CMDIf.errorString()));
        return false;
    }
    log(QStringLiteral("service started (") + ServicePrgPath + u')');
    NotifyServiceManager("READY=1");
    TimerAfterStart.start();
    return true;
}

void TOrvaneservice::ServiceStop()
{
    TimerAfterStart.stop();
    NotifyServiceManager("STOPPING=1");
    log(QStringLiteral("service stopping"));
    log(QStringLiteral("service stopped"));
    m_logs.closeAll();
}

bool TOrvaneservice::GetProgramSettings()
{
    GetServiceRegistryPath(GetServiceProgrammPath());
    return GetRegistryInfo();
}

QString TOrvaneservice::GetServiceProgrammPath()
{
    // A Linux service's program directory is the directory of its executable; there is no
    // service registry entry to read it from.
    const QString directory = ProgramDirectory();
    log(QStringLiteral("[GetServiceProgrammPath], ") + directory);
    return directory;
}

void TOrvaneservice::GetServiceRegistryPath(const QString &directory)
{
    const QString file = QDir(directory).filePath(QStringLiteral("application.ini"));
    log(QFileInfo::exists(file)
            ? QStringLiteral("[GetServiceRegistryPath], application.ini exists")
            : QStringLiteral("[GetServiceRegistryPath], application.ini does not exists"));
    const IniFile ini(file);
    const QString general = QStringLiteral("GENERAL");
    ServiceRegPath = ini.readString(general, QStringLiteral("RegPath"), DefaultRegPath);
    log(QStringLiteral("[GetServiceRegistryPath], Read from application.ini: ") + ServiceRegPath);

    // Who may change the system, how many connections are served, how big the log grows.
    m_commandGroup = ini.readString(general, QStringLiteral("CommandGroup"), DefaultCommandGroup).trimmed();
    tCommandServerLimits limits;
    const auto number = [&](const char *key, qint64 def, qint64 low, qint64 high) {
        return qBound(low, ini.readInteger(general, QString::fromLatin1(key), def), high);
    };
    limits.perUid = int(number("MaxConnectionsPerUser", limits.perUid, 1, 4096));
    limits.total = int(number("MaxConnections", limits.total, 1, 4096));
    limits.idleSeconds = int(number("IdleTimeoutSeconds", limits.idleSeconds, 0, 7 * 24 * 3600));
    CMDIf.setLimits(limits);
    const qint64 logKB = number("ServiceLogMaxKB", DefaultServiceLogKB, 0, 1024 * 1024);
    m_logs.service.setSizeLimit(logKB * 1024);
    log(QStringLiteral("[GetServiceRegistryPath], command group %1, connections %2 per uid, %3 in all, idle "
                       "time-out %4 s, service log up to %5 KB")
            .arg(m_commandGroup.isEmpty() ? QStringLiteral("(none: root only)") : m_commandGroup)
            .arg(limits.perUid)
            .arg(limits.total)
            .arg(limits.idleSeconds)
            .arg(logKB));

    // Where vhci_hcd's attach, detach and status files are (tests put a directory there).
    const QString usbRoot =
        !m_options.usbSysfsRoot.isEmpty()
            ? m_options.usbSysfsRoot
            : ini.readString(general, QStringLiteral("UsbSysfsRoot"), DefaultUsbSysfsRoot).trimmed();
    m_usbIp = std::make_unique<UsbIpAttacher>(usbRoot.isEmpty() ? DefaultUsbSysfsRoot : usbRoot);
    m_usbBackground = std::make_unique<BackgroundUsbIp>(
        *m_usbIp,
        BackgroundUsbIp::Hooks{
            [this](const tUsbIpTarget &target) { return usbSessionAllows(target); },
            [this](quint64 ticket, const tUsbIpTarget &target, int code, const tUsbIpAttached &attached) {
                usbAttachFinished(ticket, target, code, attached);
            }});
}

namespace {
// The network device through which the kernel sends to `ip`, when that is a plain unicast route
// through a TUN/TAP device (the tunnel); else empty and *why says what it is.
QString TunnelDeviceFor(const QString &ipProgram, const QString &ip, QString *why)
{
    if (ipProgram.isEmpty()) {
        *why = QStringLiteral("no route program to ask");
        return {};
    }
    const tRouteProgramRun run = RunRouteProgram(
        ipProgram,
        {QStringLiteral("-4"), QStringLiteral("-o"), QStringLiteral("route"), QStringLiteral("get"), ip},
        5000);
    const QStringList words =
        run.output.section(QStringLiteral("\r\n"), 0, 0).split(u' ', Qt::SkipEmptyParts);
    if (!run.started || run.timedOut || run.exitCode != 0 || words.isEmpty()) {
        *why = QStringLiteral("no route to it (") + run.output.trimmed() + u')';
        return {};
    }
    // A unicast route's answer begins with the address itself; "local", "broadcast", "multicast"
    // and the like say what else it is.
    if (words.first() != ip) {
        *why = QStringLiteral("it is a %1 address of this computer's tables, not a remote device")
                   .arg(words.first());
        return {};
    }
    const qsizetype dev = words.indexOf(QStringLiteral("dev"));
    const QString device = dev >= 0 && dev + 1 < words.size() ? words.at(dev + 1) : QString();
    if (device.isEmpty() || device.contains(u'/') || device.startsWith(u'.') ||
        !QFileInfo::exists(QStringLiteral("/sys/class/net/%1/tun_flags").arg(device))) {
        *why = QStringLiteral("it is reached through %1, not through the tunnel (a TUN/TAP device)")
                   .arg(device.isEmpty() ? QStringLiteral("no device") : device);
        return {};
    }
    return device;
}
} // namespace

int TOrvaneservice::usbSessionAllows(const tUsbIpTarget &target)
{
    if (m_options.usbLoopbackServers && QHostAddress(target.ip).isLoopback())
        return 0;
    const QString refused =
        QStringLiteral("[usbip], usbip_attach %1 %2 %3 refused: %4 is not the device of the "
                       "caller's session: ")
            .arg(target.ip)
            .arg(target.port)
            .arg(target.busId, target.ip);
    // The session's device address is the one the caller routed to the tunnel as a host route
    // (route add <address> mask 255.255.255.255 <VPN server>), through this service.
    if (!m_linePeer || !m_clients.usesRoute(*m_linePeer, target.ip + QStringLiteral("/32"))) {
        log(refused + QStringLiteral("the caller added no host route to it"));
        return UsbIpCode::NotSessionDevice;
    }
    QString why;
    const QString ipProgram =
        m_options.routeProgram.path.isEmpty() ? FindIpProgram() : m_options.routeProgram.path;
    if (TunnelDeviceFor(ipProgram, target.ip, &why).isEmpty()) {
        log(refused + why);
        return UsbIpCode::NotSessionDevice;
    }
    return 0;
}

void TOrvaneservice::usbAttachFinished(quint64 ticket, const tUsbIpTarget &target, int code,
                                       const tUsbIpAttached &attached)
{
    const auto pending = m_pendingAttaches.find(ticket);
    if (pending == m_pendingAttaches.end() || !CMDIf.isOpen(pending->peer.connectionId)) {
        // Nobody waits for the answer any more: what was imported is given back at once.
        const QString args = QStringLiteral("%1 %2 %3").arg(target.ip).arg(target.port).arg(target.busId);
        if (code == 0)
            m_usbIp->detach(target);
        log(QStringLiteral("[usbip], usbip_attach %1: the caller's connection closed before the import "
                           "ended: %2")
                .arg(args,
                     code == 0 ? QStringLiteral("detached again") : QStringLiteral("FAIL,%1").arg(code)));
        if (pending != m_pendingAttaches.end())
            m_pendingAttaches.erase(pending);
        return;
    }
    const PendingAttach p = pending.value();
    m_pendingAttaches.erase(pending);
    const QByteArray reply = UsbIpAttachReply(p.args, code, attached, *this);
    if (code == 0)
        m_clients.usbAttached(p.peer, target);
    CMDIf.deliverDeferred(p.peer.connectionId, reply);
}

tCommandPeer TOrvaneservice::identifyPeer(const QTcpSocket &socket) const
{
    tCommandPeer peer;
    peer.group = m_commandGroup;
    const auto found = LoopbackPeerSocket(socket.peerAddress().toIPv4Address(), socket.peerPort(),
                                          socket.localAddress().toIPv4Address(), socket.localPort());
    if (!found)
        return peer; // unknown: read-only commands only
    peer.uid = qint64(found->uid);
    peer.socketInode = found->inode;
    peer.mayChangeSystem = UidMayChangeSystem(found->uid, m_commandGroup);
    return peer;
}

tDispatchResult TOrvaneservice::runLine(const QByteArray &line, const tCommandPeer &acceptedPeer)
{
    // Who may change the system is asked of the user database again for every such command: a
    // technician taken out of the command group loses the right at once, not at his next
    // connection.
    tCommandPeer peer = acceptedPeer;
    if (LineChangesSystem(line))
        peer.mayChangeSystem = peer.uid >= 0 && UidMayChangeSystem(uid_t(peer.uid), m_commandGroup);
    m_linePeer = &peer;
    const tDispatchResult r = MsgServerProcessData(line, *this, peer);
    m_linePeer = nullptr;
    if (!peer.mayChangeSystem)
        return r;
    // The route lines are noted as they run (StartRouteCMD); the bridge and remote USB by
    // their replies.
    if (line.startsWith("l2ovl3_start")) {
        m_clients.bridgeStarted(peer, r.reply == "OK\r\n");
    } else if (line.startsWith("l2ovl3_stop")) {
        if (r.reply == "OK\r\n")
            m_clients.bridgeStopped();
    } else if (line.startsWith("usbip_attach ") || line.startsWith("usbip_detach ")) {
        QString why;
        const auto target = ParseUsbIpTarget(QString::fromLocal8Bit(line.mid(13)), &why);
        // An attach answers once its import has ended (usbAttachFinished).
        if (target && line.startsWith("usbip_attach") && r.deferred)
            m_pendingAttaches.insert(m_usbBackground->lastTicket(),
                                     PendingAttach{peer, QString::fromLocal8Bit(line.mid(13))});
        // A detach that vhci_hcd refused leaves the device attached, and so its owner's: it is
        // still given back when the owner goes. "Not attached by this service" forgets it.
        if (target && line.startsWith("usbip_detach") &&
            (r.reply == "OK\r\n" || r.reply == "FAIL," + QByteArray::number(UsbIpCode::NotAttached) + "\r\n"))
            m_clients.usbDetached(*target);
    }
    return r;
}

QString TOrvaneservice::deleteRouteOfGoneClient(const QStringList &ipArguments)
{
    const QString path =
        m_options.routeProgram.path.isEmpty() ? FindIpProgram() : m_options.routeProgram.path;
    if (path.isEmpty())
        return QStringLiteral("not deleted: no route program");
    const tRouteProgramRun run = RunRouteProgram(path, ipArguments, m_options.routeProgram.timeoutMs);
    if (run.started && !run.timedOut && run.exitCode == 0)
        return QStringLiteral("deleted");
    return QStringLiteral("not deleted (it no longer exists or ip refused): ") + run.output.trimmed();
}

bool TOrvaneservice::GetRegistryInfo()
{
    if (Registry(RegistryHive::LocalMachine).keyExists(ServiceRegPath))
        return true;
    log(QStringLiteral("FAIL: [GetRegistryInfo], Could not open the Registry HKEY_LOCAL_MACHINE"));
    return false;
}

void TOrvaneservice::TimerAfterStartTimer()
{
    TimerAfterStart.stop();
    m_bridge.Init();
}

void TOrvaneservice::log(const QString &text)
{
    m_logs.service.add(text);
}

QDateTime TOrvaneservice::now() const
{
    return QDateTime::currentDateTime();
}

QString TOrvaneservice::dateTimeText(const QDateTime &when) const
{
    return LogStamp(when);
}

QString TOrvaneservice::systemText() const
{
    return TOSInfo::OSDescription();
}

QList<tCommandConnection> TOrvaneservice::connectionsNewestFirst() const
{
    return CMDIf.connectionsNewestFirst();
}

tRouteResult TOrvaneservice::StartRouteCMD(const QString &line)
{
    const tRouteResult result = ::StartRouteCMD(
        line, [this](const QString &text) { log(text); }, m_options.routeProgram);
    if (result.ok && m_linePeer)
        m_clients.routeCommandRan(*m_linePeer, IpRouteArguments(ValidateRouteLine(line)), result.exitCode);
    return result;
}

UsbIpControl *TOrvaneservice::usbIp()
{
    // Said once, with the first remote USB command, so the start sequence's log stays as it is.
    if (m_usbIp && !m_usbIpLogged) {
        m_usbIpLogged = true;
        log(QStringLiteral("[usbip], vhci_hcd at %1 (%2)")
                .arg(m_usbIp->sysfsRoot(),
                     m_usbIp->present() ? QStringLiteral("present") : QStringLiteral("absent")));
    }
    return m_usbBackground.get();
}
