// The linkdns commands of the command interface: "linkdns_set" gives a tunnel's TAP device the
// DNS servers and search domains of the client's VPN profile through systemd-resolved,
// "linkdns_revert" gives the device back. Only root and the command group may run them.
#pragma once

#include "service/command_dispatch.h"

// Whether the line's first word is "linkdns_set" or "linkdns_revert" (case-sensitive).
bool IsLinkDnsCommand(const QByteArray &line);

// The reply to a linkdns line (IsLinkDnsCommand), logging as the service does: a peer that may
// not change the system is refused (FAIL,-100), arguments that do not pass the checks are
// refused (FAIL,-1) before anything is asked of resolved.
tDispatchResult LinkDnsCommand(const QByteArray &line, CommandContext &ctx, const tCommandPeer &peer);
