/*
 * Lists the kernel's sockets, finds the process behind each one and can end a single socket. A
 * listing and the owner map are built separately and meet in the socket inode, so a socket may
 * have closed or changed hands between the two. Each record also keeps the raw addresses and the
 * cookie from the kernel's answer, and ending a socket sends exactly these back to identify it. No
 * state is held between calls.
 */
#include "client/netinfo/socket_table.h"

#include "client/netinfo/netlink_dump.h"

#include <QByteArray>
#include <QFile>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// An IPv4 address occupies only the first of the four words; IPv6 uses all 16 bytes in the order
// they arrived.
QHostAddress addressFrom(int family, const quint32 raw[4], int ifIndex)
{
    QHostAddress address;
    if (family == AF_INET) {
        address.setAddress(ntohl(raw[0]));
    } else {
        address.setAddress(reinterpret_cast<const quint8 *>(raw));
        if (ifIndex != 0 && address.isLinkLocal())
            address.setScopeId(QString::number(ifIndex));
    }
    return address;
}

QString readLink(int dirFd, const char *name)
{
    char target[4096];
    const ssize_t size = ::readlinkat(dirFd, name, target, sizeof target);
    if (size <= 0)
        return QString();
    // readlinkat writes no terminator, so the returned length marks the end of the text.
    return QString::fromLocal8Bit(target, int(size));
}

QString processName(int procFd, const char *pid)
{
    char path[300];
    std::snprintf(path, sizeof path, "%s/exe", pid);
    QString name = readLink(procFd, path);
    // A replaced or deleted binary reads "... (deleted)"; the path is still the best name.
    if (!name.isEmpty())
        return name;
    std::snprintf(path, sizeof path, "%s/comm", pid);
    const int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QString();
    char comm[64];
    const ssize_t size = ::read(fd, comm, sizeof comm);
    ::close(fd);
    if (size <= 0)
        return QString();
    // The kernel ends comm with a newline, which trimming removes.
    return QString::fromLocal8Bit(comm, int(size)).trimmed();
}
} // namespace

bool SocketTable::read(int protocol, int family, QList<SocketRecord> &sockets, QString *error)
{
    inet_diag_req_v2 request{};
    request.sdiag_family = quint8(family);
    request.sdiag_protocol = quint8(protocol);
    // One bit per TCP state; with all bits set, listening and closing sockets are listed too.
    request.idiag_states = ~0u;
    return NetlinkDump::run(
        NETLINK_SOCK_DIAG, SOCK_DIAG_BY_FAMILY, &request, int(sizeof request),
        [&](const nlmsghdr &msg) {
            // The length is checked before the cast, so a message too short for the fixed part is
            // never read as one.
            if (msg.nlmsg_type != SOCK_DIAG_BY_FAMILY || msg.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return;
            const auto *diag = static_cast<const inet_diag_msg *>(NLMSG_DATA(&msg));
            if (diag->idiag_family != family)
                return;
            SocketRecord record;
            record.protocol = protocol;
            record.family = family;
            record.state = diag->idiag_state;
            record.inode = diag->idiag_inode;
            record.uid = diag->idiag_uid;
            record.boundIfIndex = int(diag->id.idiag_if);
            // The kernel gives the cookie as two 32-bit halves, low one first: 5 and 1 become
            // 0x100000005. destroy() splits it the same way.
            record.cookie = quint64(diag->id.idiag_cookie[0]) | quint64(diag->id.idiag_cookie[1]) << 32;
            record.localPort = ntohs(diag->id.idiag_sport);
            record.remotePort = ntohs(diag->id.idiag_dport);
            std::memcpy(record.localRaw, diag->id.idiag_src, sizeof record.localRaw);
            std::memcpy(record.remoteRaw, diag->id.idiag_dst, sizeof record.remoteRaw);
            record.localAddress = addressFrom(family, record.localRaw, record.boundIfIndex);
            record.remoteAddress = addressFrom(family, record.remoteRaw, record.boundIfIndex);
            sockets.append(record);
        },
        error);
}

QHash<quint32, ProcessRecord> SocketTable::readOwners()
{
    QHash<quint32, ProcessRecord> owners;
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return owners;
    // closedir also closes the descriptor its stream was opened on. The duplicate goes to the
    // stream, while procFd stays open for the openat calls and is closed on its own.
    DIR *proc = ::fdopendir(::dup(procFd));
    if (!proc) {
        ::close(procFd);
        return owners;
    }
    static const char socketPrefix[] = "socket:[";
    const size_t prefixSize = sizeof socketPrefix - 1;
    while (const dirent *entry = ::readdir(proc)) {
        const char *pidText = entry->d_name;
        // Process directories are named by their pid, which never starts with 0; other names in
        // /proc are passed over.
        if (*pidText < '1' || *pidText > '9')
            continue;
        const int pid = std::atoi(pidText);
        char fdPath[300];
        std::snprintf(fdPath, sizeof fdPath, "%s/fd", pidText);
        const int fdDirFd = ::openat(procFd, fdPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The process may have exited since it was listed, or its descriptors may not be readable
        // by this user. Its sockets then get no entry from it.
        if (fdDirFd < 0)
            continue;
        // On success the stream owns fdDirFd, which stays usable for readlinkat until closedir;
        // only the failure path closes it directly.
        DIR *fds = ::fdopendir(fdDirFd);
        if (!fds) {
            ::close(fdDirFd);
            continue;
        }
        // The name is read once per process that owns at least one socket, not once per socket.
        QString name;
        bool named = false;
        while (const dirent *fdEntry = ::readdir(fds)) {
            if (fdEntry->d_name[0] == '.')
                continue;
            char target[64];
            // One byte is held back for the terminator that strtoul needs. For "socket:[12345]"
            // parsing starts after the 8-character prefix and stops at the bracket, giving 12345.
            const ssize_t size = ::readlinkat(fdDirFd, fdEntry->d_name, target, sizeof target - 1);
            if (size <= ssize_t(prefixSize) || std::memcmp(target, socketPrefix, prefixSize) != 0)
                continue;
            target[size] = '\0';
            const quint32 inode = quint32(std::strtoul(target + prefixSize, nullptr, 10));
            auto found = owners.find(inode);
            // Makes the lowest pid win in whatever order /proc is listed: 800 replaces 1200, but
            // 1500 doesn't. Equality also skips further descriptors of the same process on the
            // same socket.
            if (found != owners.end() && found->pid <= pid)
                continue;
            // A separate flag is used because the name may come back empty, and an empty name
            // should not be looked up again for each socket.
            if (!named) {
                name = processName(procFd, pidText);
                named = true;
            }
            owners.insert(inode, ProcessRecord{pid, name});
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    ::close(procFd);
    return owners;
}

bool SocketTable::destroy(const SocketRecord &socket, QString *error)
{
    inet_diag_req_v2 request{};
    request.sdiag_family = quint8(socket.family);
    request.sdiag_protocol = quint8(socket.protocol);
    request.idiag_states = ~0u;
    // Undoes the conversion made in read(), as the kernel expects ports in network order; the raw
    // addresses below were never converted and are copied as they are.
    request.id.idiag_sport = htons(socket.localPort);
    request.id.idiag_dport = htons(socket.remotePort);
    std::memcpy(request.id.idiag_src, socket.localRaw, sizeof request.id.idiag_src);
    std::memcpy(request.id.idiag_dst, socket.remoteRaw, sizeof request.id.idiag_dst);
    request.id.idiag_if = quint32(socket.boundIfIndex);
    // The cookie ties the request to this very socket, so a newer one that has taken over the same
    // addresses and ports is not ended in its place.
    request.id.idiag_cookie[0] = quint32(socket.cookie);
    request.id.idiag_cookie[1] = quint32(socket.cookie >> 32);
    return NetlinkDump::request(NETLINK_SOCK_DIAG, SOCK_DESTROY, &request, int(sizeof request), error);
}
