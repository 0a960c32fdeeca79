// Which process holds a client's socket, and whether that process still lives, found with the
// rights the service's unit gives it. The unit hides other users' processes from the service
// (/proc mounted hidepid=invisible) and gives it no CAP_SYS_PTRACE or CAP_DAC_READ_SEARCH, so
// root cannot see a technician's /proc/<pid>/fd. The lookup therefore looks at the socket
// owner's processes with that user's own file-system identity (setfsuid/setfsgid on this
// thread only, CAP_SETUID and CAP_SETGID): exactly what the user may see of his own processes,
// nothing of anybody else's. The process found is then held by a pidfd, whose end the service
// sees without any right and without /proc.
#pragma once

#include <QtGlobal>

#include <memory>
#include <optional>
#include <sys/types.h>

// A process as the kernel knows it: its pid and its start time (clock ticks after boot), which
// together never name another process.
struct tClientProcess {
    pid_t pid = 0;
    quint64 startTime = 0;
    bool operator==(const tClientProcess &) const = default;
};

// This thread's file-system uid and gid switched to a user's for the object's life (the
// kernel then grants this thread what it grants that user: his /proc entries, his fd links);
// back to the service's own when it ends. `ok` is false when the switch was not allowed
// (no CAP_SETUID/CAP_SETGID): nothing changed then.
class UserFsIdentity
{
public:
    UserFsIdentity(uid_t uid, gid_t gid);
    ~UserFsIdentity();
    UserFsIdentity(const UserFsIdentity &) = delete;
    UserFsIdentity &operator=(const UserFsIdentity &) = delete;
    bool ok() const { return m_ok; }

private:
    uid_t m_oldUid;
    gid_t m_oldGid;
    bool m_ok = false;
};

// Whether the process has the socket with this inode among its descriptors, looked at as
// `uid` (the socket's owner).
bool ProcessHoldsSocket(pid_t pid, quint64 inode, uid_t uid);
// The process holding the socket with this inode (owned by `uid`); of several (a fork), the one
// started first.
std::optional<tClientProcess> SocketOwnerProcess(quint64 inode, uid_t uid);

// A found process, held by a pidfd: it is gone once it has ended (a zombie counts as ended),
// whatever became of its pid. Where the kernel has no pidfd, the start time in /proc decides.
class ProcessWatch
{
public:
    ProcessWatch(const tClientProcess &process, uid_t uid);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch &) = delete;
    ProcessWatch &operator=(const ProcessWatch &) = delete;

    const tClientProcess &process() const { return m_process; }
    bool gone() const;

private:
    tClientProcess m_process;
    uid_t m_uid;
    int m_pidfd = -1;
};

// The process holding the socket, watched; null when none was found.
std::shared_ptr<ProcessWatch> WatchSocketOwner(quint64 inode, uid_t uid);
