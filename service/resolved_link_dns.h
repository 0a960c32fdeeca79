// The service's LinkDnsControl: DNS servers and search domains per link through systemd-resolved
// on the system bus (org.freedesktop.resolve1.Manager SetLinkDNS, SetLinkDomains, RevertLink),
// for a TAP device of the service's network namespace only. What it sets is noted as the
// client's (ClientResources), so it is reverted when the client process is gone.
#pragma once

#include "service/client_resources.h"
#include "service/link_dns_control.h"

#include <functional>

class ResolvedLinkDns : public LinkDnsControl
{
public:
    // `sysClassNet`: where the network devices are listed (/sys/class/net); `timeoutMs` bounds
    // each D-Bus call.
    explicit ResolvedLinkDns(ClientResources &clients, QString sysClassNet = QStringLiteral("/sys/class/net"),
                             int timeoutMs = 5000);

    int set(const tCommandPeer &peer, const tLinkDnsRequest &request, QString *detail) override;
    int revert(const QString &device, QString *detail) override;

    // The interface index of `device` when it is a TAP device (tun_flags with IFF_TAP), else 0.
    int tapIndex(const QString &device) const;

private:
    // Calls `method` of resolve1's Manager with `arguments`: 0 or a LinkDnsCode.
    int call(const QString &method, const QList<QVariant> &arguments, QString *detail) const;
    QString undo(int index, const QString &device) const;

    ClientResources &m_clients;
    QString m_sysClassNet;
    int m_timeoutMs;
};
