// The client profiles of tests/launcher/profiles: files shaped like those that common VPN server
// installers, firewall and router exports, company setups and OpenVPN's own sample hand out (keys
// are placeholders), and profiles that have openvpn run a program. The launcher accepts the first
// kind and refuses the second, naming the line and the directive.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

struct CorpusProfile {
    const char *file;
    const char *shapedLike;
    const char *refusal; // empty: accepted; else the launcher's message
};

inline const CorpusProfile CorpusProfiles[] = {
    {"openvpn-sample-client.ovpn", "OpenVPN's sample client.conf (keys in files)", ""},
    {"openvpn-install-script.ovpn", "an openvpn-install script's client (tls-crypt, block-outside-dns)", ""},
    {"road-warrior-installer.ovpn", "a road-warrior installer's client (ignore-unknown-option)", ""},
    {"raspberry-pi-installer.ovpn", "a Raspberry Pi VPN installer's client", ""},
    {"pfsense-client-export.ovpn", "a pfSense client export (setenv opt, tls-auth)", ""},
    {"opnsense-client-export.ovpn", "an OPNsense client export (lport 0)", ""},
    {"routeros-export.ovpn", "a RouterOS export (redirect-gateway)", ""},
    {"home-router-firmware.ovpn", "a home router firmware export (route-method, route-delay)", ""},
    {"asus-router-export.ovpn", "an ASUS router export (sndbuf, rcvbuf)", ""},
    {"utm-firewall-export.ovpn", "a UTM firewall export (route via net_gateway)", ""},
    {"company-split-tunnel.ovpn", "a company split tunnel (routes, DNS options)", ""},
    {"company-full-tunnel.ovpn",
     "a company full tunnel (<connection> blocks, redirect-gateway, block-ipv6, buffers)", ""},
    {"access-server-profile.ovpn", "an access server's user profile (setenv, push-peer-info)", ""},
    {"connection-profiles.ovpn", "the manual's connection profiles (http-proxy in blocks)", ""},
    {"linux-resolvconf-scripts.ovpn", "a Linux desktop profile running update-resolv-conf",
     "line 11: directive script-security is not allowed with these arguments: 2"},
    {"route-up-script.ovpn", "a route-up script", "line 7: directive route-up is not allowed"},
    {"down-root-plugin.ovpn", "the down-root plugin", "line 7: directive plugin is not allowed"},
    {"script-behind-setenv-opt.ovpn", "a script behind setenv opt", "line 7: directive up is not allowed"},
    {"script-in-connection-block.ovpn", "a script inside a <connection> block",
     "line 8: directive ipchange is not allowed"},
};

inline QString CorpusProfilePath(const char *file)
{
    return qEnvironmentVariable("VELMORA_SOURCE_DIR") + QStringLiteral("/tests/launcher/profiles/") +
           QString::fromLatin1(file);
}

inline QByteArray ReadCorpusProfile(const char *file)
{
    QFile profile(CorpusProfilePath(file));
    return profile.open(QIODevice::ReadOnly) ? profile.readAll() : QByteArray();
}
