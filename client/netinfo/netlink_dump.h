// One netlink dump request and the walk over its answer: the transport that the rtnetlink and
// sock_diag readers share.
#pragma once

#include <QString>

#include <functional>

struct nlmsghdr;

namespace NetlinkDump {
// Sends one NLM_F_DUMP request of the given type with the payload on a fresh socket of the given
// netlink protocol and hands every answer message to onMessage until NLMSG_DONE. Gives false and
// the system's text in error when the socket, the send or the kernel (NLMSG_ERROR) fails.
bool run(int protocol, quint16 type, const void *payload, int payloadSize,
         const std::function<void(const nlmsghdr &)> &onMessage, QString *error);

// Sends one request that is not a dump and waits for the kernel's acknowledgement. Gives false
// and the system's text for the kernel's error code in error when it refuses.
bool request(int protocol, quint16 type, const void *payload, int payloadSize, QString *error);
} // namespace NetlinkDump
