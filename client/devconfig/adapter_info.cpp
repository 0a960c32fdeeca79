/*
 * Lists the PC's IPv4 adapters for the device dialog. GetNetworkInterfaces walks the getifaddrs
 * list, asks sysfs for the driver and the kernel's route table for the gateway, and derives the
 * broadcast address from address and mask. Addresses are swapped to host byte order before Dotted
 * turns them into text.
 */
#include "client/devconfig/adapter_info.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStringList>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace {

QString Dotted(quint32 hostOrder)
{
    return QHostAddress(hostOrder).toString();
}

QString Driver(const QString &interfaceName)
{
    // The kernel offers this link for interfaces backed by a device; a virtual one such as lo has
    // none, which gives an empty driver name.
    const QFileInfo link(QStringLiteral("/sys/class/net/") + interfaceName +
                         QStringLiteral("/device/driver"));
    if (link.isSymLink())
        return QFileInfo(link.symLinkTarget()).fileName();
    return {};
}

// The first default gateway of an interface from the kernel's IPv4 route table.
QString Gateway(const QString &interfaceName)
{
    QFile f(QStringLiteral("/proc/net/route"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // The first line holds the column titles.
    f.readLine();
    while (!f.atEnd()) {
        const QStringList c = QString::fromLatin1(f.readLine()).split(QLatin1Char('\t'), Qt::SkipEmptyParts);
        if (c.size() < 3 || c.at(0) != interfaceName)
            continue;
        bool ok = false;
        // On a little-endian PC the field 0102A8C0 becomes C0A80201 after ntohl, which is
        // 192.168.2.1. A gateway of 0 marks a directly connected network and is skipped.
        const quint32 gw = c.at(2).toUInt(&ok, 16); // network order, written as a host number
        if (ok && gw != 0)
            return Dotted(ntohl(gw));
    }
    return {};
}

} // namespace

QString StripNulChars(const QString &text)
{
    QString out = text;
    out.remove(QChar(0));
    return out;
}

QString DirectedBroadcast(const QString &address, const QString &mask)
{
    const QHostAddress a(address), m(mask);
    if (a.protocol() != QAbstractSocket::IPv4Protocol || m.protocol() != QAbstractSocket::IPv4Protocol)
        return {};
    return Dotted((a.toIPv4Address() & m.toIPv4Address()) | ~m.toIPv4Address());
}

bool GetNetworkInterfaces(tNetworkInterfaceList &list)
{
    list.clear();
    ifaddrs *all = nullptr;
    if (::getifaddrs(&all) != 0)
        return false;
    QStringList seen;
    for (ifaddrs *i = all; i; i = i->ifa_next) {
        // getifaddrs may deliver entries without an address, so the pointer is tested before the
        // family.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const QString name = QString::fromLocal8Bit(i->ifa_name);
        if (seen.contains(name))
            continue; // the first address of each interface
        seen << name;
        tNetworkInterface n;
        const QString driver = Driver(name);
        n.Adaptername =
            StripNulChars(driver.isEmpty() ? name : name + QStringLiteral(" (") + driver + QLatin1Char(')'));
        n.AddrIP = Dotted(ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr));
        n.SubnetMask = i->ifa_netmask
                           ? Dotted(ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr))
                           : QStringLiteral("0.0.0.0");
        n.Gateway = Gateway(name);
        n.Broadcast = DirectedBroadcast(n.AddrIP, n.SubnetMask);
        list.append(n);
    }
    ::freeifaddrs(all);
    return true;
}
