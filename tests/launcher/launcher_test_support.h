// What the launcher tests share: test users with a client data directory, work done in a child
// process as such a user, the real launcher as a process, and looks at /proc.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <sys/types.h>

struct TestUser {
    QString name;
    uid_t uid = 0;
    gid_t gid = 0;
    QString home;
    QString data;    // the client's data directory (one-user mode)
    QString config;  // <data>/ovpn/config, holding good.ovpn
    QString outside; // a directory of the user outside the data directory, holding good.ovpn
    QString runtime; // the user's private runtime directory (0700), for the management socket
    QString state;   // the user's XDG state folder (<home>/.local/state), not made: the client makes it
};

// The client's --management socket in the user's runtime directory.
QString ManagementSocket(const TestUser &user);

// A config that holds at the management interface without any server: no CA is needed with a
// peer fingerprint, and openvpn waits for the hold release before it connects anywhere.
QByteArray HoldingConfig();

bool RunProgram(const QString &program, const QStringList &arguments);
bool WriteOwnedFile(const QString &path, const QByteArray &content, uid_t uid, gid_t gid, mode_t mode);
bool MakeOwnedDirectory(const QString &path, uid_t uid, gid_t gid);

// useradd --system with its home below base (a leftover user of that name is removed first);
// makes the data directory tree. False when users cannot be created here.
bool CreateTestUser(const QString &name, const QString &base, TestUser *user);
void RemoveTestUser(const TestUser &user);
// groupadd --system (a leftover group of that name is removed first) with these members as
// supplementary members. False when groups cannot be created here.
bool CreateTestGroup(const QString &name, const QList<TestUser> &members);
void RemoveTestGroup(const QString &name);

QMap<QString, QString> ProcessStatus(pid_t pid);
// Every live process that runs under uid now.
QList<pid_t> ProcessesOf(uid_t uid);
void KillProcessesOf(uid_t uid);

// Polls condition (keeping events running) until it holds or timeoutMs have passed.
bool WaitUntil(const std::function<bool()> &condition, int timeoutMs);

// Whether pid sleeps in a read of a terminal or a pipe: openvpn waiting at its password prompt.
bool WaitsForInput(pid_t pid);

// A child process at work; its result is collected with Finish.
struct Child {
    pid_t pid = -1;
    int output = -1;
};
// Runs work in a child process that ends after 20 s at the latest.
Child StartChild(const std::function<QByteArray()> &work);
// The same in a child that has become user (no supplementary groups, gid, uid).
Child StartChildAs(const TestUser &user, const std::function<QByteArray()> &work);
// What the child's work returned (waiting at most 25 s); the child is ended and reaped.
QByteArray Finish(Child child);
QByteArray RunInChild(const std::function<QByteArray()> &work);
QByteArray RunAs(const TestUser &user, const std::function<QByteArray()> &work);
// The file extended logging writes to (<state>/velmora/ovpn/log/openvpn.log), its folder made as
// the client makes it: by the client's own code, running as the user. Empty when that failed.
QString MakeClientLogFile(const TestUser &user);

// The replies to messages sent in order on one connection as user; "<closed>" when the launcher
// closed it, "<no reply>" when none came within 15 s. The asking process closes its connection
// but lives on (as root again, so it is no process of the user's) until the test program ends:
// the launcher ends an openvpn whose caller is gone.
QList<QByteArray> AskLauncherAs(const TestUser &user, const QString &socket,
                                const QList<QByteArray> &messages);
// The same; *caller is the asking process, which the test may end to see what the launcher does.
// With staysUser it lives on as the user alone (every uid the user's), as a technician's
// client does, instead of as root.
QList<QByteArray> AskLauncherAsHeld(const TestUser &user, const QString &socket,
                                    const QList<QByteArray> &messages, pid_t *caller,
                                    bool staysUser = false);
// The same without waiting: the replies come from RepliesOf.
Child AskLauncherAsLater(const TestUser &user, const QString &socket, const QList<QByteArray> &messages);
QList<QByteArray> RepliesOf(Child asking);
