// The tunnel's DNS on the PC: OpenVPN on Linux does not apply `dhcp-option DNS`/`DOMAIN` itself
// (on Windows its TAP driver's DHCP does), and the client runs no scripts. It starts OpenVPN with
// --management-up-down, so the management interface reports the tunnel's up and down events
// with the environment a script would get: the TAP device (`dev`) and every dhcp-option of the
// profile and of the server's push (`foreign_option_<n>`). At "up" the client asks the service
// to give that device those servers and domains through systemd-resolved ("linkdns_set"); at
// "down" it gives them back ("linkdns_revert"). The service owns the rest: it reverts them when
// this process is gone, and only logs where resolved does not run.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class TForm_ovpn_connector;

struct tTunnelDns {
    QString device;
    QStringList servers; // IPv4/IPv6 literals, profile and push order, duplicates dropped
    QStringList domains; // DOMAIN, DOMAIN-SEARCH and ADAPTER_DOMAIN_SUFFIX names, likewise
    QStringList dropped; // values that are no address or no plain DNS name, or over the limits
};

// Collects one ">UPDOWN:UP" or ">UPDOWN:DOWN" report and its ">UPDOWN:ENV,…" lines up to
// ">UPDOWN:ENV,END".
class UpDownReport
{
public:
    enum class Event { None, Up, Down };
    // The event once its report is complete (at ENV,END), else None.
    Event feed(const QString &line);
    // What the last complete report named.
    const tTunnelDns &dns() const { return m_dns; }

private:
    Event m_pending = Event::None;
    QList<QPair<int, QString>> m_options; // foreign_option_<n>
    QString m_device;
    tTunnelDns m_dns;
};

// The tunnel's DNS from a report's device and foreign options ("dhcp-option DNS 10.0.1.1", …),
// in option order; at most 8 servers and 16 domains, as the service takes them.
tTunnelDns TunnelDnsFromOptions(const QString &device, const QStringList &foreignOptions);

// "linkdns_set <device> <server>,… [<domain>,…]", or empty when there is no server or device.
QString LinkDnsSetLine(const tTunnelDns &dns);

class LinkDnsClient : public QObject
{
    Q_OBJECT
public:
    // Listens to the connector's management lines and sends its requests on the connector's
    // service connection.
    explicit LinkDnsClient(TForm_ovpn_connector &connector);

    void managementLine(const QString &line);
    // The device whose DNS the service was asked to set and not yet to revert (empty: none).
    QString deviceWithDns() const { return m_device; }

private:
    // Sends when the service connection has no command waiting for its reply (a route command
    // of the information exchange may be waiting): tried again a moment later, a bounded number
    // of times.
    void sendWhenFree(const QString &command, int attempt = 0);
    void sent(const QString &command);

    TForm_ovpn_connector &m_connector;
    UpDownReport m_report;
    QString m_device;
};
