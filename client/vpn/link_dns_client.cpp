// Implementation of link_dns_client.h.
#include "client/vpn/link_dns_client.h"

#include "client/vpn/ovpn_connector.h"
#include "common/log_file.h"

#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>

namespace {
constexpr int MaxServers = 8;
constexpr int MaxDomains = 16;
constexpr int SendRetryMs = 200;
constexpr int SendAttempts = 50; // 10 s
const QString Up = QStringLiteral(">UPDOWN:UP");
const QString Down = QStringLiteral(">UPDOWN:DOWN");
const QString Env = QStringLiteral(">UPDOWN:ENV,");

// Takes dot-separated labels of 1 to 63 letters, digits and inner hyphens, 253 characters in
// total. The split keeps empty parts, so "a..b" or a trailing dot is refused. Commas and spaces
// cannot pass either, which matters because they separate the fields of the request line.
bool isPlainDnsName(const QString &name)
{
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    if (name.isEmpty() || name.size() > 253)
        return false;
    const QStringList labels = name.split(u'.');
    return std::all_of(labels.cbegin(), labels.cend(),
                       [](const QString &l) { return label.match(l).hasMatch(); });
}

// The literals the service takes: what inet_pton reads as IPv4 or IPv6, no zone index, not the
// unspecified address. (QHostAddress also reads "10.1" and scope ids, which the service refuses
// and with them the whole request.)
bool isAddressLiteral(const QString &text)
{
    // This pattern shuts out "%" and with it zone indexes, and it leaves only ASCII, so toLatin1
    // loses nothing.
    static const QRegularExpression chars(QStringLiteral("^[0-9A-Fa-f.:]+$"));
    if (!chars.match(text).hasMatch())
        return false;
    const QByteArray latin = text.toLatin1();
    unsigned char bytes[16] = {};
    int size = 0;
    if (::inet_pton(AF_INET, latin.constData(), bytes) == 1)
        size = 4;
    else if (::inet_pton(AF_INET6, latin.constData(), bytes) == 1)
        size = 16;
    // Only the bytes of the family that parsed are looked at: 4 for IPv4, 16 for IPv6.
    return size > 0 && std::any_of(bytes, bytes + size, [](unsigned char b) { return b != 0; });
}
} // namespace

// A small state machine: an up or down line opens a report and discards whatever an unfinished one
// had gathered, the ENV lines fill m_options and m_device, and END closes it. ENV lines outside a
// report are ignored. m_dns changes only at END, so dns() keeps the previous report's result until
// then.
UpDownReport::Event UpDownReport::feed(const QString &line)
{
    if (line == Up || line == Down) {
        m_pending = line == Up ? Event::Up : Event::Down;
        m_options.clear();
        m_device.clear();
        return Event::None;
    }
    if (m_pending == Event::None || !line.startsWith(Env))
        return Event::None;
    const QString entry = line.mid(Env.size());
    if (entry == QLatin1String("END")) {
        // Sorted by number, not by name, so that option 2 comes before option 10; the order of the
        // servers in the request follows from this.
        std::sort(m_options.begin(), m_options.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        QStringList options;
        for (const auto &o : std::as_const(m_options))
            options << o.second;
        m_dns = TunnelDnsFromOptions(m_device, options);
        const Event done = m_pending;
        m_pending = Event::None;
        m_options.clear();
        return done;
    }
    // Only the first "=" separates name and value, so a value may contain more of them.
    const qsizetype equals = entry.indexOf(u'=');
    if (equals < 0)
        return Event::None;
    const QString name = entry.left(equals);
    const QString value = entry.mid(equals + 1);
    if (name == QLatin1String("dev")) {
        m_device = value;
    } else if (name.startsWith(QLatin1String("foreign_option_"))) {
        bool ok = false;
        // 15 is the length of "foreign_option_"; a suffix that is no number leaves ok false and
        // the entry is skipped.
        const int n = name.mid(15).toInt(&ok);
        if (ok)
            m_options.append({n, value});
    }
    return Event::None;
}

// Options that are not exactly three words beginning with dhcp-option, or are of another kind, are
// passed over silently. Only refused values of a handled kind end up in dropped, which the caller
// logs.
tTunnelDns TunnelDnsFromOptions(const QString &device, const QStringList &foreignOptions)
{
    tTunnelDns dns;
    dns.device = device;
    for (const QString &option : foreignOptions) {
        const QStringList words = option.split(u' ', Qt::SkipEmptyParts);
        if (words.size() != 3 || words.at(0) != QLatin1String("dhcp-option"))
            continue;
        const QString kind = words.at(1).toUpper();
        const QString &value = words.at(2);
        if (kind == QLatin1String("DNS") || kind == QLatin1String("DNS6")) {
            // The limit is tested before the duplicate check, so with eight servers held even a
            // repeated one is listed as dropped.
            if (!isAddressLiteral(value) || dns.servers.size() >= MaxServers)
                dns.dropped << value;
            else if (!dns.servers.contains(value))
                dns.servers << value;
        } else if (kind == QLatin1String("DOMAIN") || kind == QLatin1String("DOMAIN-SEARCH") ||
                   kind == QLatin1String("ADAPTER_DOMAIN_SUFFIX")) {
            // Domain names are compared without regard to case, as DNS does, and the first
            // spelling is kept.
            if (!isPlainDnsName(value) || dns.domains.size() >= MaxDomains)
                dns.dropped << value;
            else if (!dns.domains.contains(value, Qt::CaseInsensitive))
                dns.domains << value;
        }
    }
    return dns;
}

// Servers and domains are each joined by commas without spaces, so that each list stays one word
// of the command. Domains without a server yield no request.
QString LinkDnsSetLine(const tTunnelDns &dns)
{
    if (dns.device.isEmpty() || dns.servers.isEmpty())
        return {};
    QString line = QStringLiteral("linkdns_set ") + dns.device + u' ' + dns.servers.join(u',');
    if (!dns.domains.isEmpty())
        line += u' ' + dns.domains.join(u',');
    return line;
}

// The connector is also the QObject parent and deletes this object, which therefore has to be
// created with new.
LinkDnsClient::LinkDnsClient(TForm_ovpn_connector &connector)
    : QObject(&connector)
    , m_connector(connector)
{
    connect(&connector, &TForm_ovpn_connector::managementLine, this, &LinkDnsClient::managementLine);
}

void LinkDnsClient::managementLine(const QString &line)
{
    const UpDownReport::Event event = m_report.feed(line);
    if (event == UpDownReport::Event::None)
        return;
    const tTunnelDns &dns = m_report.dns();
    if (!dns.dropped.isEmpty())
        LogAdd(QStringLiteral("LinkDns: DNS options not taken: ") + dns.dropped.join(u' '));
    if (event == UpDownReport::Event::Up) {
        const QString line = LinkDnsSetLine(dns);
        if (line.isEmpty())
            return; // the profile and the server ask for no DNS: the PC's stays as it is
        // Remembered when the request is queued, not when the service confirms it, so a later down
        // event asks for the revert even if the set failed or went unanswered.
        m_device = dns.device;
        sendWhenFree(line);
    } else if (!m_device.isEmpty()) {
        // The revert names the remembered device, not the one in the down report. Clearing it
        // afterwards keeps a second down event from sending another revert.
        sendWhenFree(QStringLiteral("linkdns_revert ") + m_device);
        m_device.clear();
    }
}

void LinkDnsClient::sendWhenFree(const QString &command, int attempt)
{
    // Never from inside the management line handler, and never into another command's wait:
    // the service's reply would be taken for that command's.
    QTimer::singleShot(attempt == 0 ? 0 : SendRetryMs, this, [this, command, attempt] {
        // Attempt 0 runs on the next turn of the event loop and attempts 1 to 49 each 200 ms after
        // the one before, so a busy connection is given up after about 9.8 s.
        if (m_connector.TimerTimeoutSNDCMDOrvaneServ.isActive()) {
            if (attempt + 1 < SendAttempts)
                sendWhenFree(command, attempt + 1);
            else
                LogAdd(QStringLiteral("LinkDns: not sent, the service connection stayed busy: ") + command);
            return;
        }
        sent(command);
    });
}

// The outcome is only logged: neither a failed send nor a refusal is retried, and m_device stays
// as managementLine left it.
void LinkDnsClient::sent(const QString &command)
{
    if (!m_connector.SendCommandOrvaneServ(command)) {
        LogAdd(QStringLiteral("LinkDns: not sent, no connection to the service: ") + command);
        return;
    }
    const QString reply = m_connector.ovpn_status.ReceiveConsole;
    if (reply == QLatin1String("FAIL,-2"))
        LogAdd(QStringLiteral("LinkDns: systemd-resolved does not run, the tunnel's DNS is not applied: ") +
               command);
    else
        LogAdd(QStringLiteral("LinkDns: ") + command + QStringLiteral(": ") +
               (reply.isEmpty() ? QStringLiteral("no answer") : reply));
}
