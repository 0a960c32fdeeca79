// Who is on the other end of a loopback TCP connection, from the kernel: the uid owning the
// client's socket (sock_diag), and whether that uid may change the system (root, or a member of
// the command group, by primary or supplementary group).
#pragma once

#include <QString>

#include <optional>
#include <sys/types.h>

// The uid of the socket at local address `clientAddress`:`clientPort` connected to
// `serverAddress`:`serverPort` (IPv4, host byte order, as QHostAddress and peerPort give them).
// Empty when the kernel knows no such connected socket (gone, or only its TIME_WAIT remains),
// so an answer never comes from a listener or a socket that has no owner any more.
std::optional<uid_t> LoopbackPeerUid(quint32 clientAddress, quint16 clientPort, quint32 serverAddress,
                                     quint16 serverPort);

// The same lookup with the client socket's inode as well, which names the socket in the
// /proc/<pid>/fd links of the processes that hold it.
struct tLoopbackPeerSocket {
    uid_t uid = 0;
    quint64 inode = 0;
};
std::optional<tLoopbackPeerSocket> LoopbackPeerSocket(quint32 clientAddress, quint16 clientPort,
                                                      quint32 serverAddress, quint16 serverPort);

// Root always; others when `group` exists and is their primary group or one of their
// supplementary groups in the user database.
bool UidMayChangeSystem(uid_t uid, const QString &group);
