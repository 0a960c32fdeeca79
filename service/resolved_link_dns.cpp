// Implementation of resolved_link_dns.h. Qt D-Bus rather than resolvectl: resolvectl comes only
// with the systemd-resolved package and its output would have to be parsed, while the bus calls
// are typed, bounded by a time-out and answer with resolved's own error names.
#include "service/resolved_link_dns.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
const QString Service = QStringLiteral("org.freedesktop.resolve1");
const QString Path = QStringLiteral("/org/freedesktop/resolve1");
const QString Manager = QStringLiteral("org.freedesktop.resolve1.Manager");
constexpr unsigned IffTap = 0x0002; // IFF_TAP of <linux/if_tun.h>

// The (iay) of SetLinkDNS and the (sb) of SetLinkDomains.
struct ResolvedAddress {
    qint32 family = 0;
    QByteArray address;
};
struct ResolvedDomain {
    QString name;
    bool routingOnly = false;
};
} // namespace

Q_DECLARE_METATYPE(ResolvedAddress)
Q_DECLARE_METATYPE(ResolvedDomain)

namespace {
QDBusArgument &operator<<(QDBusArgument &arg, const ResolvedAddress &a)
{
    arg.beginStructure();
    arg << a.family << a.address;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, ResolvedAddress &a)
{
    arg.beginStructure();
    arg >> a.family >> a.address;
    arg.endStructure();
    return arg;
}
QDBusArgument &operator<<(QDBusArgument &arg, const ResolvedDomain &d)
{
    arg.beginStructure();
    arg << d.name << d.routingOnly;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, ResolvedDomain &d)
{
    arg.beginStructure();
    arg >> d.name >> d.routingOnly;
    arg.endStructure();
    return arg;
}

// One system-bus connection for one command, closed again after it: the service holds nothing
// between commands, and a bus that comes up later is found by the next command.
class SystemBus
{
public:
    SystemBus()
        : m_bus(QDBusConnection::connectToBus(QDBusConnection::SystemBus, Name))
    {
    }
    ~SystemBus() { QDBusConnection::disconnectFromBus(Name); }
    QDBusConnection &bus() { return m_bus; }

private:
    static inline const QString Name = QStringLiteral("orvaneserv-linkdns");
    QDBusConnection m_bus;
};

// An error that means nobody answers for resolve1: the name has no owner and cannot be
// activated (not installed, masked, disabled without activation).
bool meansNotRunning(const QString &errorName)
{
    return errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.Disconnected") ||
           errorName.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")) ||
           errorName.startsWith(QLatin1String("org.freedesktop.systemd1."));
}

int callManager(SystemBus &bus, const QString &method, const QList<QVariant> &arguments, int timeoutMs,
                QString *detail)
{
    if (!bus.bus().isConnected()) {
        *detail = QStringLiteral("no system bus: ") + bus.bus().lastError().message();
        return LinkDnsCode::NoResolved;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(Service, Path, Manager, method);
    message.setArguments(arguments);
    const QDBusMessage reply = bus.bus().call(message, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return 0;
    *detail = method + QStringLiteral(": ") + reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
    return meansNotRunning(reply.errorName()) ? LinkDnsCode::NoResolved : LinkDnsCode::ResolvedFailed;
}

QString changeName(const QString &device)
{
    return QStringLiteral("DNS of ") + device;
}
} // namespace

ResolvedLinkDns::ResolvedLinkDns(ClientResources &clients, QString sysClassNet, int timeoutMs)
    : m_clients(clients)
    , m_sysClassNet(std::move(sysClassNet))
    , m_timeoutMs(timeoutMs)
{
    qDBusRegisterMetaType<ResolvedAddress>();
    qDBusRegisterMetaType<QList<ResolvedAddress>>();
    qDBusRegisterMetaType<ResolvedDomain>();
    qDBusRegisterMetaType<QList<ResolvedDomain>>();
}

int ResolvedLinkDns::tapIndex(const QString &device) const
{
    if (!IsLinkDnsDeviceName(device))
        return 0;
    const QDir dir(m_sysClassNet + u'/' + device);
    const auto read = [&dir](const char *name) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.read(64)).trimmed() : QString();
    };
    bool ok = false;
    const unsigned flags = read("tun_flags").toUInt(&ok, 0);
    if (!ok || !(flags & IffTap))
        return 0;
    const int index = read("ifindex").toInt(&ok);
    return ok && index > 0 ? index : 0;
}

int ResolvedLinkDns::call(const QString &method, const QList<QVariant> &arguments, QString *detail) const
{
    SystemBus bus;
    return callManager(bus, method, arguments, m_timeoutMs, detail);
}

int ResolvedLinkDns::set(const tCommandPeer &peer, const tLinkDnsRequest &request, QString *detail)
{
    const int index = tapIndex(request.device);
    if (index == 0) {
        *detail = QStringLiteral("%1 is not a TAP device of this network namespace").arg(request.device);
        return LinkDnsCode::NotTap;
    }
    QList<ResolvedAddress> servers;
    for (const tLinkDnsServer &s : request.servers)
        servers.append({s.family, s.address});
    QList<ResolvedDomain> domains;
    for (const QString &d : request.domains)
        domains.append({d, false});
    SystemBus bus;
    int code = callManager(bus, QStringLiteral("SetLinkDNS"), {index, QVariant::fromValue(servers)},
                           m_timeoutMs, detail);
    if (code == 0) {
        // Always set, empty included, so a second request replaces the domains of the first.
        code = callManager(bus, QStringLiteral("SetLinkDomains"), {index, QVariant::fromValue(domains)},
                           m_timeoutMs, detail);
        if (code != 0) {
            QString ignored; // the servers alone are not what was asked for
            callManager(bus, QStringLiteral("RevertLink"), {index}, m_timeoutMs, &ignored);
        }
    }
    if (code != 0)
        return code;
    const QString device = request.device;
    m_clients.changeMade(peer, changeName(device), [this, index, device] { return undo(index, device); });
    return 0;
}

int ResolvedLinkDns::revert(const QString &device, QString *detail)
{
    const int index = tapIndex(device);
    if (index == 0) {
        if (QFileInfo::exists(m_sysClassNet + u'/' + device)) {
            *detail = QStringLiteral("%1 is not a TAP device of this network namespace").arg(device);
            return LinkDnsCode::NotTap;
        }
        // The tunnel has ended and its device with it: resolved forgot the link's DNS then.
        m_clients.changeUndone(changeName(device));
        return 0;
    }
    const int code = call(QStringLiteral("RevertLink"), {index}, detail);
    if (code == 0)
        m_clients.changeUndone(changeName(device));
    return code;
}

QString ResolvedLinkDns::undo(int index, const QString &device) const
{
    if (tapIndex(device) != index)
        return QStringLiteral("gone with its device");
    QString detail;
    const int code = call(QStringLiteral("RevertLink"), {index}, &detail);
    if (code == 0)
        return QStringLiteral("reverted");
    return QStringLiteral("not reverted (FAIL,%1): %2").arg(code).arg(detail);
}
