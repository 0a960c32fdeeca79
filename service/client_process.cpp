// Implementation of client_process.h.
#include "service/client_process.h"

#include "platform/services/process_probe.h"

#include <QByteArray>
#include <QList>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

bool allDigits(const char *name)
{
    if (*name == '\0')
        return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9')
            return false;
    return true;
}

// With this thread's present file-system identity.
bool holdsSocket(pid_t pid, quint64 inode)
{
    const QByteArray wanted = "socket:[" + QByteArray::number(inode) + ']';
    const QByteArray fdDir = "/proc/" + QByteArray::number(pid) + "/fd";
    DIR *fds = ::opendir(fdDir.constData());
    if (!fds)
        return false; // gone meanwhile, or not ours to see
    bool holds = false;
    while (const dirent *fd = ::readdir(fds)) {
        if (!allDigits(fd->d_name))
            continue;
        char target[64] = {};
        const QByteArray link = fdDir + '/' + fd->d_name;
        const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
        if (n == wanted.size() && std::memcmp(target, wanted.constData(), size_t(n)) == 0) {
            holds = true;
            break;
        }
    }
    ::closedir(fds);
    return holds;
}

std::optional<tClientProcess> findHolder(quint64 inode)
{
    std::optional<tClientProcess> found;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return std::nullopt;
    while (const dirent *entry = ::readdir(proc)) {
        if (!allDigits(entry->d_name))
            continue;
        const pid_t pid = pid_t(std::atol(entry->d_name));
        if (!holdsSocket(pid, inode))
            continue;
        const auto start = ProcessStartTime(pid);
        if (start && (!found || *start < found->startTime))
            found = tClientProcess{pid, *start};
    }
    ::closedir(proc);
    return found;
}

// The groups a process of `uid` may run with: the user's primary group first, then his
// supplementary groups (a client started under "sg velmora" runs with the command group).
QList<gid_t> groupsOf(uid_t uid)
{
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    std::vector<gid_t> groups(64);
    int n = int(groups.size());
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) {
        groups.resize(size_t(n));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0)
            n = 0;
    }
    QList<gid_t> out{found->pw_gid};
    for (int i = 0; i < n; ++i)
        if (!out.contains(groups[size_t(i)]))
            out.append(groups[size_t(i)]);
    return out;
}

// `look` run as the owner of the socket: with the user's file-system identity (each group he
// may run with in turn, as the kernel lets a caller see a process only when uid and gid both
// match), then with the service's own rights, which suffice where it has all of root's.
template<typename T> std::optional<T> asOwner(uid_t uid, const std::function<std::optional<T>()> &look)
{
    if (uid != 0) {
        for (const gid_t gid : groupsOf(uid)) {
            const UserFsIdentity identity(uid, gid);
            if (!identity.ok())
                break;
            if (auto r = look())
                return r;
        }
    }
    return look();
}

int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid)
    return -1;
#endif
}

} // namespace

UserFsIdentity::UserFsIdentity(uid_t uid, gid_t gid)
{
    // setfsuid answers the previous value whatever happens; a second call tells whether the
    // first took effect.
    m_oldGid = gid_t(::setfsgid(gid));
    if (gid_t(::setfsgid(gid_t(-1))) != gid) {
        ::setfsgid(m_oldGid);
        m_oldUid = uid_t(-1);
        return;
    }
    m_oldUid = uid_t(::setfsuid(uid));
    if (uid_t(::setfsuid(uid_t(-1))) != uid) {
        ::setfsuid(m_oldUid);
        ::setfsgid(m_oldGid);
        return;
    }
    m_ok = true;
}

UserFsIdentity::~UserFsIdentity()
{
    if (!m_ok)
        return;
    ::setfsuid(m_oldUid);
    ::setfsgid(m_oldGid);
}

bool ProcessHoldsSocket(pid_t pid, quint64 inode, uid_t uid)
{
    return asOwner<bool>(uid,
                         [&]() -> std::optional<bool> {
                             if (holdsSocket(pid, inode))
                                 return true;
                             return std::nullopt;
                         })
        .value_or(false);
}

std::optional<tClientProcess> SocketOwnerProcess(quint64 inode, uid_t uid)
{
    if (inode == 0)
        return std::nullopt;
    return asOwner<tClientProcess>(uid, [&] { return findHolder(inode); });
}

ProcessWatch::ProcessWatch(const tClientProcess &process, uid_t uid)
    : m_process(process)
    , m_uid(uid)
    , m_pidfd(openPidfd(process.pid))
{
}

ProcessWatch::~ProcessWatch()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

bool ProcessWatch::gone() const
{
    if (m_pidfd >= 0) {
        // Readable once the process has ended.
        pollfd p{m_pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) != 0;
    }
    const auto start = asOwner<quint64>(m_uid, [&] { return ProcessStartTime(m_process.pid); });
    return start != m_process.startTime;
}

std::shared_ptr<ProcessWatch> WatchSocketOwner(quint64 inode, uid_t uid)
{
    const auto found = SocketOwnerProcess(inode, uid);
    if (!found)
        return nullptr;
    auto watch = std::make_shared<ProcessWatch>(*found, uid);
    // The pidfd names whatever process has the pid now: still the holder of the socket, so the
    // very process that was found (a pid is only given again once its process has gone).
    if (!ProcessHoldsSocket(found->pid, inode, uid) || watch->gone())
        return nullptr;
    return watch;
}
