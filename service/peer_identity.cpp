// Implementation of peer_identity.h.
#include "service/peer_identity.h"

#include "common/group_membership.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

// Asks the kernel, over a netlink socket, which uid owns the client end of a loopback TCP
// connection, and decides whether a uid may change the system. LoopbackPeerUid relies on
// LoopbackPeerSocket, which sends one request for one exact connection and reads until the
// matching answer comes. Failures along that path give an empty optional, so a caller has to treat
// empty as an unknown peer. Nothing is kept between calls: Fd closes the netlink socket on
// whichever return is taken.
class Fd
{
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Two copies would close the same descriptor number twice, and the second close could hit a
    // descriptor opened in the meantime.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

std::optional<uid_t> LoopbackPeerUid(quint32 clientAddress, quint16 clientPort, quint32 serverAddress,
                                     quint16 serverPort)
{
    const auto socket = LoopbackPeerSocket(clientAddress, clientPort, serverAddress, serverPort);
    if (!socket)
        return std::nullopt;
    return socket->uid;
}

std::optional<tLoopbackPeerSocket> LoopbackPeerSocket(quint32 clientAddress, quint16 clientPort,
                                                      quint32 serverAddress, quint16 serverPort)
{
    const Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0)
        return std::nullopt;
    timeval timeout{1, 0}; // the kernel answers at once; this only bounds a broken case
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // The request has to follow the header directly, since the kernel looks for the payload at the
    // aligned end of nlmsghdr. Both are sent as one block, and nlmsg_len covers the two together.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST; // one exact socket, no dump
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The id names the client's socket: its own address first.
    message.request.id.idiag_sport = htons(clientPort);
    message.request.id.idiag_dport = htons(serverPort);
    // An IPv4 address fills only the first 32-bit word. The callers' host byte order is turned
    // into network order here and again when the answer is compared.
    message.request.id.idiag_src[0] = htonl(clientAddress);
    message.request.id.idiag_dst[0] = htonl(serverAddress);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel) != ssize_t(sizeof message))
        return std::nullopt;

    std::vector<char> buffer(8192);
    for (int attempt = 0; attempt < 4; ++attempt) { // a stray message at most; the answer is one
        const ssize_t received = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        // An interrupted read uses up one of the four attempts. A time-out is a different errno
        // and ends the lookup below.
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            return std::nullopt;
        int left = int(received);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            // The request carried sequence number 1, so a message with another number does not
            // answer it.
            if (h->nlmsg_seq != 1)
                continue;
            // The length is checked before the payload is read as inet_diag_msg, so a truncated
            // answer is never read past its end.
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return std::nullopt; // NLMSG_ERROR: no such socket
            const auto *msg = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            // Only the very socket asked for, in a state that has an owner: not a listener that
            // the lookup might fall back to, not a TIME_WAIT remnant (reported as uid 0).
            const bool same =
                msg->id.idiag_sport == htons(clientPort) && msg->id.idiag_dport == htons(serverPort) &&
                msg->id.idiag_src[0] == htonl(clientAddress) && msg->id.idiag_dst[0] == htonl(serverAddress);
            if (!same || msg->idiag_state == TCP_LISTEN || msg->idiag_state == TCP_TIME_WAIT ||
                msg->idiag_state == TCP_CLOSE)
                return std::nullopt;
            return tLoopbackPeerSocket{uid_t(msg->idiag_uid), quint64(msg->idiag_inode)};
        }
    }
    return std::nullopt;
}

bool UidMayChangeSystem(uid_t uid, const QString &groupName)
{
    // Root is decided before the group lookup, so it does not depend on the group existing. For
    // other uids, a result other than Member means no.
    return uid == 0 || UserGroupMembership(uid, groupName) == GroupMembership::Member;
}
