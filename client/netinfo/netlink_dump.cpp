/*
 * Talks to the kernel over netlink in two ways: run asks for a whole table and hands each message
 * to a callback until the end marker, while request sends one command and waits for its
 * acknowledgement. Each call opens its own socket, closes it on return, and blocks while it waits.
 * Both return false on failure and describe it in error if that pointer is set.
 */
#include "client/netinfo/netlink_dump.h"

#include <QByteArray>

#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {
QString systemText(int code)
{
    return QString::fromLocal8Bit(::strerror(code));
}

// Closes the descriptor on all return paths. It is created only after the socket call has
// succeeded, and must not be copied, since each copy would close the same descriptor.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};
} // namespace

// The callback runs between reads, and its header points into a buffer that the next read
// overwrites, so it must copy what it wants to keep. Messages may already have been delivered when
// the result is false.
bool NetlinkDump::run(int protocol, quint16 type, const void *payload, int payloadSize,
                      const std::function<void(const nlmsghdr &)> &onMessage, QString *error)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        if (error)
            *error = systemText(errno);
        return false;
    }
    FdCloser closer{fd};
    // A large receive buffer lets the kernel fill each read with many messages; tens of thousands
    // of sockets then take a few hundred reads instead of thousands.
    const int bufferSize = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);

    // The buffer has the padded size, while nlmsg_len holds the unpadded one: a 1-byte payload
    // needs 20 bytes of space but has length 17. Zero filling clears the padding and the unset
    // header fields.
    QByteArray request(NLMSG_SPACE(payloadSize), '\0');
    auto *header = reinterpret_cast<nlmsghdr *>(request.data());
    header->nlmsg_len = NLMSG_LENGTH(payloadSize);
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header->nlmsg_seq = 1;
    if (payloadSize > 0)
        std::memcpy(NLMSG_DATA(header), payload, payloadSize);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, request.constData(), header->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel) < 0) {
        if (error)
            *error = systemText(errno);
        return false;
    }

    // 32 KiB is the most the kernel puts into one dump read; a bigger buffer costs nothing.
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (error)
                *error = systemText(errno);
            return false;
        }
        if (got == 0) {
            if (error)
                *error = QStringLiteral("netlink socket closed");
            return false;
        }
        int left = int(got);
        for (auto *msg = reinterpret_cast<const nlmsghdr *>(buffer.constData()); NLMSG_OK(msg, left);
             msg = NLMSG_NEXT(msg, left)) {
            // The end marker is the sole successful exit. A read that runs out of messages without
            // it leads to another recv.
            if (msg->nlmsg_type == NLMSG_DONE)
                return true;
            // The error field holds a negative errno value. Zero is a plain acknowledgement and
            // does not end the dump.
            if (msg->nlmsg_type == NLMSG_ERROR) {
                const auto *err = static_cast<const nlmsgerr *>(NLMSG_DATA(msg));
                if (err->error == 0)
                    continue;
                if (error)
                    *error = systemText(-err->error);
                return false;
            }
            onMessage(*msg);
        }
    }
}

bool NetlinkDump::request(int protocol, quint16 type, const void *payload, int payloadSize, QString *error)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        if (error)
            *error = systemText(errno);
        return false;
    }
    FdCloser closer{fd};
    QByteArray message(NLMSG_SPACE(payloadSize), '\0');
    auto *header = reinterpret_cast<nlmsghdr *>(message.data());
    header->nlmsg_len = NLMSG_LENGTH(payloadSize);
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    header->nlmsg_seq = 1;
    std::memcpy(NLMSG_DATA(header), payload, payloadSize);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, message.constData(), header->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel) < 0) {
        if (error)
            *error = systemText(errno);
        return false;
    }
    QByteArray buffer(8192, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // A read of 0 bytes sets no errno, so EIO stands in for it.
            if (error)
                *error = systemText(got < 0 ? errno : EIO);
            return false;
        }
        int left = int(got);
        for (auto *msg = reinterpret_cast<const nlmsghdr *>(buffer.constData()); NLMSG_OK(msg, left);
             msg = NLMSG_NEXT(msg, left)) {
            if (msg->nlmsg_type != NLMSG_ERROR)
                continue;
            // The acknowledgement arrives as an error message too: 0 means success, and -1 becomes
            // code 1, EPERM.
            const int code = -static_cast<const nlmsgerr *>(NLMSG_DATA(msg))->error;
            if (code != 0 && error)
                *error = systemText(code);
            return code == 0;
        }
    }
}
