// Only one client per user: the running client holds an exclusive lock on a file in the runtime
// directory for as long as it lives; the kernel drops the lock when the process ends, so a
// crashed client never blocks the next start.
#pragma once

#include <QString>

class SingleInstanceGuard
{
public:
    // lockFile: the path to lock (created when missing, mode 0600).
    explicit SingleInstanceGuard(const QString &lockFile);
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard &) = delete;
    SingleInstanceGuard &operator=(const SingleInstanceGuard &) = delete;

    // True when this process holds the lock; false when another instance does or the file
    // cannot be opened.
    bool acquired() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// The lock file of the client: RuntimeDirectory() + "/velmora-{6B068C5B-…}.lock".
QString ClientInstanceLockFile();
