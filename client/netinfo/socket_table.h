// The kernel's TCP and UDP sockets of both families in every state, read over sock_diag
// (inet_diag), and their owning processes from one pass over /proc per refresh.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>

struct SocketRecord {
    int protocol = 0;          // IPPROTO_TCP or IPPROTO_UDP
    int family = 0;            // AF_INET or AF_INET6
    QHostAddress localAddress; // IPv6 link-local addresses carry the bound interface as scope id
    quint16 localPort = 0;
    QHostAddress remoteAddress;
    quint16 remotePort = 0;
    unsigned state =
        0;             // the kernel's TCP_* state (UDP sockets: TCP_CLOSE, or TCP_ESTABLISHED when connected)
    quint32 inode = 0; // 0 for a socket no file refers to any more (TIME_WAIT, orphans)
    quint32 uid = 0;
    int boundIfIndex = 0;
    quint64 cookie = 0;
    // Raw address bytes as the kernel gave them (network order), for keys and for SOCK_DESTROY.
    quint32 localRaw[4] = {};
    quint32 remoteRaw[4] = {};
};

struct ProcessRecord {
    int pid = 0;
    QString name; // full path of the executable, else its short name from comm, else empty
};

namespace SocketTable {
// protocol: IPPROTO_TCP or IPPROTO_UDP; family: AF_INET or AF_INET6. Appends to sockets.
bool read(int protocol, int family, QList<SocketRecord> &sockets, QString *error = nullptr);

// Socket inode -> owning process, from one walk over /proc/<pid>/fd. A socket shared by several
// processes belongs to the one with the lowest pid. Process names come from /proc/<pid>/exe and,
// where that cannot be read, from /proc/<pid>/comm.
QHash<quint32, ProcessRecord> readOwners();

// Ends the socket (SOCK_DESTROY): a TCP connection is reset. Needs CAP_NET_ADMIN; gives false and
// the system's text ("Operation not permitted") when the kernel refuses.
bool destroy(const SocketRecord &socket, QString *error = nullptr);
} // namespace SocketTable
