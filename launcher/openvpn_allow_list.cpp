// The launcher's allow-list of configuration directives.
//
// Why shaping the tunnel is safe to allow: the openvpn the launcher starts already holds
// CAP_NET_ADMIN, and the server the caller chooses can push routes, redirect-gateway, DNS options
// and buffer sizes of its own; what a profile says there the caller could have had pushed. What
// stays refused is what would let the caller reach beyond that: a program or a library run with
// openvpn's rights, a file outside the caller's configuration directory, another identity, a
// process outside the launcher's watch, a second management interface, another program's
// network device or firewall mark.
#include "launcher/openvpn_allow_list.h"

#include <QHash>

namespace {

bool isNumber(const QByteArray &word)
{
    if (word.isEmpty() || word.size() > 10)
        return false;
    for (const char c : word)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool isHost(const QByteArray &word)
{
    if (word.isEmpty() || word.size() > 253 || word.startsWith('-'))
        return false;
    for (const char c : word)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || c == ':'))
            return false;
    return true;
}

// Printable ASCII only: names of ciphers, curves, profiles, certificate subjects, addresses.
bool isText(const QByteArray &word)
{
    for (const char c : word)
        if (c < 0x20 || c > 0x7e)
            return false;
    return !word.isEmpty();
}

ArgumentCheck oneOf(const QList<QByteArray> &values)
{
    return [values](const QList<QByteArray> &a) { return values.contains(a.value(0)); };
}

// Every argument one of the values (flags such as redirect-gateway's).
ArgumentCheck eachOneOf(const QList<QByteArray> &values)
{
    return [values](const QList<QByteArray> &a) {
        for (const QByteArray &word : a)
            if (!values.contains(word))
                return false;
        return true;
    };
}

ArgumentCheck numbers()
{
    return [](const QList<QByteArray> &a) {
        for (const QByteArray &word : a)
            if (!isNumber(word))
                return false;
        return true;
    };
}

ArgumentCheck texts()
{
    return [](const QList<QByteArray> &a) {
        for (const QByteArray &word : a)
            if (!isText(word))
                return false;
        return true;
    };
}

ArgumentCheck hosts()
{
    return [](const QList<QByteArray> &a) {
        for (const QByteArray &word : a)
            if (!isHost(word))
                return false;
        return true;
    };
}

// An environment variable for openvpn's scripts and plugins (both refused), or for a peer that
// asks for it (UV_*, IV_* with push-peer-info). Names that steer how a started program loads or
// runs stay refused: this build of openvpn sets routes over netlink and starts no program, but one
// built to run "ip" hands that program this environment.
bool isHarmlessEnvironmentName(const QByteArray &name)
{
    if (name.isEmpty() || name.size() > 64)
        return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    static const QList<QByteArray> prefixes{"LD_", "MALLOC_", "OPENSSL_", "GCONV_", "GLIBC_"};
    static const QList<QByteArray> names{"PATH",     "IFS",     "ENV",         "BASH_ENV",   "SHELLOPTS",
                                         "BASHOPTS", "PS4",     "HOSTALIASES", "LOCPATH",    "NLSPATH",
                                         "TMPDIR",   "LOCALDOMAIN", "RES_OPTIONS", "LANGUAGE", "LC_ALL"};
    for (const QByteArray &prefix : prefixes)
        if (name.startsWith(prefix))
            return false;
    return !names.contains(name);
}

const QList<QByteArray> Protocols{"udp",  "udp4",       "udp6",        "tcp",        "tcp4",
                                  "tcp6", "tcp-client", "tcp4-client", "tcp6-client"};

const QHash<QByteArray, DirectiveRule> &allowList()
{
    static const QHash<QByteArray, DirectiveRule> rules = [] {
        QHash<QByteArray, DirectiveRule> r;
        const auto flag = [&r](const QByteArray &name) { r.insert(name, {0, 0, false, false, {}}); };
        for (const char *name : {"client",
                                 "tls-client",
                                 "pull",
                                 "nobind",
                                 "persist-key",
                                 "persist-tun",
                                 "auth-nocache",
                                 "route-nopull",
                                 "route-noexec",
                                 "ifconfig-noexec",
                                 "mute-replay-warnings",
                                 "remote-random",
                                 "float",
                                 "disable-dco",
                                 "ping-timer-rem",
                                 "push-peer-info",
                                 "management-hold",
                                 "management-query-passwords",
                                 "management-query-proxy",
                                 "management-query-remote",
                                 "management-forget-disconnect",
                                 "management-signal"})
            flag(name);
        // Only a new device of the kernel's naming: "tap0" could take over another program's
        // persistent device, which CAP_NET_ADMIN would allow.
        r.insert("dev", {1, 1, false, false, oneOf({"tun", "tap"})});
        r.insert("dev-type", {1, 1, false, false, oneOf({"tun", "tap"})});
        r.insert("proto", {1, 1, false, false, oneOf(Protocols)});
        r.insert("remote", {1, 3, false, false, [](const QList<QByteArray> &a) {
                                return isHost(a[0]) && (a.size() < 2 || isNumber(a[1])) &&
                                       (a.size() < 3 || Protocols.contains(a[2]));
                            }});
        for (const char *name :
             {"port", "rport", "connect-retry-max", "connect-timeout", "server-poll-timeout", "ping",
              "ping-restart", "ping-exit", "hand-window", "tran-window", "tls-timeout", "reneg-bytes",
              "reneg-pkts", "verb", "mute", "tun-mtu"})
            r.insert(name, {1, 1, false, false, numbers()});
        for (const char *name : {"connect-retry", "inactive", "reneg-sec"})
            r.insert(name, {1, 2, false, false, numbers()});
        r.insert("keepalive", {2, 2, false, false, numbers()});
        r.insert("explicit-exit-notify", {0, 1, false, false, numbers()});
        r.insert("resolv-retry", {1, 1, false, false, [](const QList<QByteArray> &a) {
                                      return a[0] == "infinite" || isNumber(a[0]);
                                  }});
        r.insert("mssfix", {0, 2, false, false, [](const QList<QByteArray> &a) {
                                return a.isEmpty() ||
                                       (isNumber(a[0]) && (a.size() < 2 || a[1] == "mtu" || a[1] == "fixed"));
                            }});
        r.insert("fragment", {1, 2, false, false, [](const QList<QByteArray> &a) {
                                  return isNumber(a[0]) && (a.size() < 2 || a[1] == "mtu");
                              }});
        r.insert("topology", {1, 1, false, false, oneOf({"net30", "p2p", "subnet"})});
        r.insert("remote-cert-tls", {1, 1, false, false, oneOf({"server", "client"})});
        r.insert("ns-cert-type", {1, 1, false, false, oneOf({"server", "client"})});
        r.insert("verify-x509-name", {1, 2, false, false, [](const QList<QByteArray> &a) {
                                          return isText(a[0]) && (a.size() < 2 || a[1] == "name" ||
                                                                  a[1] == "name-prefix" || a[1] == "subject");
                                      }});
        r.insert("remote-cert-eku", {1, 1, false, false, texts()});
        r.insert("remote-cert-ku", {1, 16, false, false, texts()});
        r.insert("tls-version-min", {1, 2, false, false, [](const QList<QByteArray> &a) {
                                         return isText(a[0]) && (a.size() < 2 || a[1] == "or-highest");
                                     }});
        for (const char *name :
             {"tls-version-max", "tls-cipher", "tls-ciphersuites", "tls-groups", "tls-cert-profile",
              "ecdh-curve", "cipher", "auth", "data-ciphers", "data-ciphers-fallback", "ncp-ciphers"})
            r.insert(name, {1, 1, false, false, texts()});
        r.insert("key-direction", {1, 1, false, false, oneOf({"0", "1"})});
        r.insert("peer-fingerprint", {1, 1, true, false, texts()});
        // Keys and certificates: inline, or a file of the caller's configuration directory.
        for (const char *name : {"ca", "cert", "key", "extra-certs", "pkcs12", "tls-crypt", "crl-verify"})
            r.insert(name, {1, 1, true, true, {}});
        r.insert("tls-auth", {1, 2, true, true, [](const QList<QByteArray> &a) {
                                  return a.size() < 2 || a[1] == "0" || a[1] == "1";
                              }});
        r.insert("tls-crypt-v2", {1, 2, true, true, [](const QList<QByteArray> &a) {
                                      return a.size() < 2 || a[1] == "force-cookie" ||
                                             a[1] == "allow-noncookie";
                                  }});
        // The credentials come over the management interface (or inline), never from a file.
        r.insert("auth-user-pass", {0, 0, true, false, {}});
        r.insert("auth-retry", {1, 1, false, false, oneOf({"none", "nointeract", "interact"})});
        r.insert("static-challenge", {2, 3, false, false, texts()});
        r.insert("comp-lzo", {0, 1, false, false, [](const QList<QByteArray> &a) {
                                  return a.isEmpty() || a[0] == "yes" || a[0] == "no" || a[0] == "adaptive";
                              }});
        r.insert("compress",
                 {0, 1, false, false, [](const QList<QByteArray> &a) {
                      return a.isEmpty() ||
                             QList<QByteArray>{"lzo", "lz4", "lz4-v2", "stub", "stub-v2"}.contains(a[0]);
                  }});
        r.insert("allow-compression", {1, 1, false, false, oneOf({"no", "asym", "yes"})});
        // Programs run only from level 2 on.
        r.insert("script-security", {1, 1, false, false, oneOf({"0", "1"})});
        r.insert("pull-filter", {2, 2, false, false, [](const QList<QByteArray> &a) {
                                     return (a[0] == "accept" || a[0] == "ignore" || a[0] == "reject") &&
                                            isText(a[1]);
                                 }});

        // Routes, gateways and the tunnel's addresses: what a server pushes, said by the profile.
        r.insert("route", {1, 4, false, false, hosts()});
        r.insert("route-ipv6", {1, 3, false, false, texts()});
        r.insert("route-gateway", {1, 1, false, false, hosts()});
        r.insert("route-ipv6-gateway", {1, 1, false, false, hosts()});
        r.insert("route-metric", {1, 1, false, false, numbers()});
        r.insert("route-delay", {0, 2, false, false, numbers()});
        r.insert("max-routes", {1, 1, false, false, numbers()});
        const QList<QByteArray> gatewayFlags{"local",      "autolocal",   "def1", "bypass-dhcp",
                                             "bypass-dns", "block-local", "ipv6", "!ipv4"};
        r.insert("redirect-gateway", {0, 8, false, false, eachOneOf(gatewayFlags)});
        r.insert("redirect-private", {0, 8, false, false, eachOneOf(gatewayFlags)});
        r.insert("ifconfig", {2, 2, false, false, hosts()});
        r.insert("ifconfig-ipv6", {2, 2, false, false, texts()});
        // DNS and other DHCP options: on Linux they reach only scripts, which are refused.
        r.insert("dhcp-option", {1, 2, false, false, texts()});
        for (const char *name : {"block-ipv6", "persist-remote-ip", "persist-local-ip", "allow-pull-fqdn",
                                 "allow-recursive-routing", "ifconfig-nowarn", "tun-ipv6", "mtu-test",
                                 "fast-io", "passtos", "remote-random-hostname", "suppress-timestamps"})
            flag(name);
        // Buffers, queue and packet sizes of its own socket and device.
        for (const char *name :
             {"sndbuf", "rcvbuf", "txqueuelen", "tun-mtu-extra", "link-mtu", "shaper", "key-method"})
            r.insert(name, {1, 1, false, false, numbers()});
        r.insert("replay-window", {1, 2, false, false, numbers()});
        r.insert("mtu-disc", {1, 1, false, false, oneOf({"yes", "no", "maybe"})});
        r.insert("socket-flags", {1, 4, false, false, eachOneOf({"TCP_NODELAY"})});
        // The local end of its own connection (a port below 1024 needs CAP_NET_BIND_SERVICE,
        // which openvpn does not get).
        r.insert("lport", {1, 1, false, false, numbers()});
        r.insert("local", {1, 1, false, false, hosts()});
        r.insert("bind", {0, 1, false, false, oneOf({"ipv6only"})});
        // The connection list: each block's directives are checked as the file's are.
        r.insert("connection", {0, 0, true, false, {}, true});
        // A proxy on the way to the server, its credentials asked for, never read from a file.
        r.insert("http-proxy", {2, 4, false, false, [](const QList<QByteArray> &a) {
                                    return isHost(a[0]) && isNumber(a[1]) &&
                                           (a.size() < 3 || a[2] == "auto" || a[2] == "auto-nct") &&
                                           (a.size() < 4 || a[3] == "none" || a[3] == "basic" ||
                                            a[3] == "ntlm" || a[3] == "ntlm2");
                                }});
        r.insert("http-proxy-option", {1, 3, false, false, texts()});
        r.insert("socks-proxy", {1, 2, false, false, [](const QList<QByteArray> &a) {
                                     return isHost(a[0]) && (a.size() < 2 || isNumber(a[1]));
                                 }});
        r.insert("remap-usr1", {1, 1, false, false, oneOf({"SIGHUP", "SIGTERM"})});
        // Options of other platforms: openvpn on Linux ignores them once a profile says so
        // (setenv opt, ignore-unknown-option) and stops at them otherwise.
        for (const char *name : {"block-outside-dns", "register-dns", "dhcp-renew", "dhcp-release",
                                 "dhcp-pre-release"})
            flag(name);
        r.insert("ip-win32", {1, 3, false, false, texts()});
        r.insert("route-method", {1, 1, false, false, oneOf({"adaptive", "ipapi", "exe"})});
        r.insert("tap-sleep", {1, 1, false, false, numbers()});
        r.insert("windows-driver", {1, 1, false, false, texts()});
        r.insert("cryptoapicert", {1, 1, false, false, texts()});
        // Environment for scripts and plugins (both refused) or for the server (push-peer-info);
        // "setenv opt <directive>" is that directive, checked as such before this rule.
        r.insert("setenv", {1, 2, false, false, [](const QList<QByteArray> &a) {
                                return isHarmlessEnvironmentName(a[0]) && (a.size() < 2 || a[1].isEmpty() || isText(a[1]));
                            }});
        // Makes an option openvpn does not know a warning; every directive still passes this list.
        r.insert("ignore-unknown-option", {1, 15, false, false, texts()});
        return r;
    }();
    return rules;
}

} // namespace

const DirectiveRule *AllowedDirective(const QByteArray &name)
{
    const auto found = allowList().constFind(name);
    return found == allowList().constEnd() ? nullptr : &*found;
}

bool IsPlainDirectiveName(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_'))
            return false;
    return true;
}
