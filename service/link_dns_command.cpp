// Implementation of link_dns_command.h and of the checks of link_dns_control.h.
#include "service/link_dns_command.h"

#include "common/log_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {
const QString Tag = QStringLiteral("[linkdns], ");
const QByteArray CrLf = QByteArrayLiteral("\r\n");

// Tries IPv4, then IPv6, and keeps the binary address with its family. An empty text passes the
// character loop but is refused by both inet_pton calls, so an empty entry in a server list fails
// the request.
std::optional<tLinkDnsServer> parseServer(const QString &text)
{
    // Only the characters an address literal has: inet_pton gets no zone index, no blanks.
    for (const QChar c : text)
        if (!(c.isDigit() || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u'.' || c == u':'))
            return std::nullopt;
    const QByteArray latin = text.toLatin1();
    tLinkDnsServer server;
    // Sixteen bytes hold either form; only the first 4 are copied for IPv4.
    unsigned char bytes[16] = {};
    if (::inet_pton(AF_INET, latin.constData(), bytes) == 1) {
        server.family = AF_INET;
        server.address = QByteArray(reinterpret_cast<const char *>(bytes), 4);
    } else if (::inet_pton(AF_INET6, latin.constData(), bytes) == 1) {
        server.family = AF_INET6;
        server.address = QByteArray(reinterpret_cast<const char *>(bytes), 16);
    } else {
        return std::nullopt;
    }
    // Compares the number of zero bytes with the length, which serves both families: ::1 has 15
    // zero bytes of 16 and passes.
    if (server.address.count('\0') == server.address.size())
        return std::nullopt; // 0.0.0.0 and :: name no server
    return server;
}

bool isDomainName(const QString &name)
{
    if (name.isEmpty() || name.size() > 253)
        return false;
    // The split keeps empty parts, so "a..b" and a trailing dot each give an empty label and are
    // refused.
    for (const QString &label : name.split(u'.')) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(u'-') || label.endsWith(u'-'))
            return false;
        for (const QChar c : label)
            if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                  c == u'-'))
                return false;
    }
    return true;
}

QByteArray fail(int code)
{
    return "FAIL," + QByteArray::number(code) + CrLf;
}
} // namespace

bool IsLinkDnsDeviceName(const QString &name)
{
    // Linux keeps a device name in 16 bytes including the terminating null, hence 15. The two dot
    // names would pass the character test below, so they are refused by name.
    if (name.isEmpty() || name.size() > 15 || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
              c == u'_' || c == u'.'))
            return false;
    return true;
}

std::optional<tLinkDnsRequest> ParseLinkDnsSet(const QString &args, QString *why)
{
    // Every refusal goes through here, so the reason is set together with the empty result; a
    // caller that wants no reason may pass null.
    const auto refuse = [why](const QString &reason) -> std::optional<tLinkDnsRequest> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    const QStringList elements = args.split(u' ', Qt::KeepEmptyParts);
    if (elements.size() < 2 || elements.size() > 3)
        return refuse(QStringLiteral("%1 elements, not 2 or 3").arg(elements.size()));
    tLinkDnsRequest request;
    request.device = elements.at(0);
    // The reasons end up in the service log and quote received text, so that text is escaped
    // wherever it is quoted.
    if (!IsLinkDnsDeviceName(request.device))
        return refuse(QStringLiteral("no device name (%1)").arg(LogEscaped(request.device)));
    // Splitting an empty text still gives one empty part, so the list has at least one entry and
    // parseServer refuses the empty one.
    const QStringList servers = elements.at(1).split(u',', Qt::KeepEmptyParts);
    if (servers.size() > MaxLinkDnsServers)
        return refuse(QStringLiteral("%1 servers, at most %2").arg(servers.size()).arg(MaxLinkDnsServers));
    for (const QString &text : servers) {
        const auto server = parseServer(text);
        if (!server)
            return refuse(QStringLiteral("no server address (%1)").arg(LogEscaped(text)));
        // Both lists grow together, so the same index means the same server in each.
        request.servers.append(*server);
        request.serverTexts.append(text);
    }
    // Without a third element the domain list stays empty, which is valid. A blank at the end of
    // the line makes an empty third element, which isDomainName refuses.
    if (elements.size() == 3) {
        const QStringList domains = elements.at(2).split(u',', Qt::KeepEmptyParts);
        if (domains.size() > MaxLinkDnsDomains)
            return refuse(
                QStringLiteral("%1 domains, at most %2").arg(domains.size()).arg(MaxLinkDnsDomains));
        for (const QString &domain : domains) {
            if (!isDomainName(domain))
                return refuse(QStringLiteral("no domain name (%1)").arg(LogEscaped(domain)));
            request.domains.append(domain);
        }
    }
    return request;
}

bool IsLinkDnsCommand(const QByteArray &line)
{
    // The whole first word is compared, so a longer word that merely begins with a command name
    // does not match.
    const QByteArray word = line.left(line.indexOf(' ') < 0 ? line.size() : line.indexOf(' '));
    return word == "linkdns_set" || word == "linkdns_revert";
}

tDispatchResult LinkDnsCommand(const QByteArray &line, CommandContext &ctx, const tCommandPeer &peer)
{
    tDispatchResult r;
    const qsizetype blank = line.indexOf(' ');
    const QByteArray command = blank < 0 ? line : line.left(blank);
    // Only the first blank is dropped; further ones stay in the arguments and fail the checks.
    const QString args = blank < 0 ? QString() : QString::fromLocal8Bit(line.mid(blank + 1));
    // Comes before the arguments are parsed, so a peer without the right gets the same reply
    // whatever it sent. A negative uid means the peer was not identified.
    if (!peer.mayChangeSystem) {
        ctx.log(QStringLiteral("[telnet], refused: uid %1 is neither root nor a member of group %2")
                    .arg(peer.uid < 0 ? QStringLiteral("unknown") : QString::number(peer.uid),
                         peer.group.isEmpty() ? QStringLiteral("(none)") : peer.group));
        r.reply = fail(RefusedPeerCode);
        return r;
    }
    const QString name = QString::fromLatin1(command);
    QString why;
    std::optional<tLinkDnsRequest> request;
    if (command == "linkdns_set") {
        request = ParseLinkDnsSet(args, &why);
    } else if (IsLinkDnsDeviceName(args)) {
        // Everything after the command must be one device name: "linkdns_revert tap0 x" fails
        // because a name holds no blank. The other fields stay empty, as a revert needs only the
        // device.
        request = tLinkDnsRequest{args, {}, {}, {}};
    } else {
        why = QStringLiteral("no device name (%1)").arg(LogEscaped(args));
    }
    if (!request) {
        ctx.log(Tag + name + QStringLiteral(" refused: ") + why);
        r.reply = fail(LinkDnsCode::BadArguments);
        return r;
    }
    // Built once for all three outcomes logged below. Its parts have passed the checks above, so
    // they go in unescaped, unlike `detail`, which comes from the control.
    const QString what =
        command == "linkdns_set"
            ? QStringLiteral("set DNS %1 domains %2 on %3")
                  .arg(request->serverTexts.join(u','),
                       request->domains.isEmpty() ? QStringLiteral("(none)") : request->domains.join(u','),
                       request->device)
            : QStringLiteral("revert DNS of %1").arg(request->device);
    LinkDnsControl *dns = ctx.linkDns();
    QString detail;
    // This start value stands when there is no control, so a service without D-Bus takes the same
    // path as one without resolved and replies FAIL,-2.
    int code = LinkDnsCode::NoResolved;
    if (!dns)
        detail = QStringLiteral("no D-Bus in this service");
    else if (command == "linkdns_set")
        code = dns->set(peer, *request, &detail);
    else
        code = dns->revert(request->device, &detail);
    if (code == LinkDnsCode::NoResolved) {
        // No resolved, nothing else: the service does not write resolv.conf behind its back.
        ctx.log(Tag + QStringLiteral("systemd-resolved does not run (%1): %2 not applied")
                          .arg(LogEscaped(detail), what));
    } else if (code != 0) {
        ctx.log(Tag + what + QStringLiteral(": FAIL,%1 %2").arg(code).arg(LogEscaped(detail)));
    } else {
        ctx.log(Tag + what + QStringLiteral(": OK"));
    }
    // Only 0 gives OK; any other code from the control reaches the peer unchanged, for example
    // "FAIL,-4".
    r.reply = code == 0 ? "OK" + CrLf : fail(code);
    return r;
}
