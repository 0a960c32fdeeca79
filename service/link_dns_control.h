// What the command interpreter needs to give a tunnel's TAP device the DNS servers and search
// domains its VPN profile asks for: a validated request in, a result code out. The service's
// implementation talks to systemd-resolved over D-Bus (resolved_link_dns.h); table tests use a
// recording one.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct tCommandPeer;

// Result codes of the linkdns commands (replies "FAIL,<code>").
namespace LinkDnsCode {
constexpr int BadArguments = -1;
constexpr int NoResolved = -2;     // systemd-resolved does not run: no system bus, or resolve1 not on it
constexpr int ResolvedFailed = -3; // resolved answered the call with an error, or not in time
constexpr int NotTap = -4;         // the device is not a TAP device of the service's network namespace
} // namespace LinkDnsCode

// A DNS server as resolved takes it: the address family (AF_INET, AF_INET6) and the address in
// network byte order (4 or 16 bytes).
struct tLinkDnsServer {
    int family = 0;
    QByteArray address;
    bool operator==(const tLinkDnsServer &) const = default;
};

struct tLinkDnsRequest {
    QString device;
    QList<tLinkDnsServer> servers;
    QStringList serverTexts; // the servers as written, for the log
    QStringList domains;     // search domains, each a plain DNS name
};

// At most this many servers and domains in one request.
constexpr int MaxLinkDnsServers = 8;
constexpr int MaxLinkDnsDomains = 16;

class LinkDnsControl
{
public:
    virtual ~LinkDnsControl() = default;
    // Gives the request's device its servers and domains (replacing what it had) for `peer`,
    // who then owns them: 0 or a LinkDnsCode, *detail the reason for the log.
    virtual int set(const tCommandPeer &peer, const tLinkDnsRequest &request, QString *detail) = 0;
    // Gives the device back to resolved's own configuration: 0 or a LinkDnsCode.
    virtual int revert(const QString &device, QString *detail) = 0;
};

// A network device name as the linkdns commands take it: 1 to 15 characters of letters,
// digits, '-', '_' and '.', not "." or "..". (Whether it is a TAP device is the control's check.)
bool IsLinkDnsDeviceName(const QString &name);

// "<device> <server>[,<server>…] [<domain>[,<domain>…]]": two or three elements split at single
// blanks; servers IPv4 or IPv6 literals (not the unspecified address), 1 to MaxLinkDnsServers;
// domains plain DNS names (labels of letters, digits and '-', not beginning or ending with '-',
// at most 63 characters each, 253 in all, no trailing dot), at most MaxLinkDnsDomains. Anything
// else is nullopt and *why says what failed.
std::optional<tLinkDnsRequest> ParseLinkDnsSet(const QString &args, QString *why);
