// The launcher service: a SOCK_SEQPACKET Unix socket on which any local user may ask for an
// openvpn of their own (start message) or end one the launcher started for them (stop
// message). Every request is checked against the caller that SO_PEERCRED names. Runs on one
// event thread; no request waits on another caller.
#pragma once

#include "launcher/openvpn_starter.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>
#include <sys/types.h>

class QSocketNotifier;

class OvpnLauncher : public QObject
{
    Q_OBJECT
public:
    explicit OvpnLauncher(QObject *parent = nullptr);
    ~OvpnLauncher() override;

    // Binds the socket (mode 0666, an old socket file at that path replaced). False with the
    // reason in listenError().
    bool listen(const QString &path);
    QString listenError() const { return m_listenError; }
    // Only root and members of this group (by the user database) may start openvpn.
    void setCallerGroup(const QString &group) { m_callerGroup = group; }
    QString callerGroup() const { return m_callerGroup; }
    // A connection that has sent nothing this long after it was accepted is closed.
    void setFirstMessageTimeout(int milliseconds) { m_firstMessageTimeoutMs = milliseconds; }
    int firstMessageTimeout() const { return m_firstMessageTimeoutMs; }
    // Asks every openvpn still running that this launcher started to end (SIGTERM; SIGKILL to a
    // start not yet at exec).
    void terminateAll();
    // The service stops: terminateAll, SIGKILL to those left after StopKillDelayMs, and waits
    // (bounded) until every one is reaped. False when one could not be reaped in time.
    bool shutDown();
    // Called when SIGCHLD arrived: forgets the processes that ended.
    void reapChildren();

    static constexpr int MaxConnections = 128;
    static constexpr int MaxConnectionsPerCaller = 16;
    static constexpr int MaxProcessesPerCaller = 8;
    static constexpr int DefaultFirstMessageTimeoutMs = 10000;
    static constexpr qsizetype MaxStdinText = 1024;
    // A stopped openvpn that has not ended this long after SIGTERM gets SIGKILL.
    static constexpr int StopKillDelayMs = 3000;
    // How often a caller held by no pidfd (known by its start time alone) is looked at.
    static constexpr int CallerCheckIntervalMs = 500;

private:
    struct Connection;
    struct Process;

    void acceptConnections();
    void readMessage(int fd);
    void closeConnection(int fd);
    // The reply, or nullopt while a start is under way (its reply follows from finishStart).
    std::optional<QByteArray> handleMessage(const Connection &connection, const QByteArray &bytes);
    std::optional<QByteArray> handleStart(const Connection &connection, const QString &workingDirectory,
                                          const QString &commandLine, const QString &stdinText);
    QByteArray handleStop(const Connection &connection, qint64 pid);
    void statusReadable(pid_t pid);
    void finishStart(pid_t pid, const std::optional<LaunchFailure> &failure);
    void deliverReply(const Process &process, const QByteArray &reply);
    void terminalReadable(pid_t pid);
    void forgetProcess(pid_t pid);
    void killLater(const std::shared_ptr<Process> &process);
    // Ends every openvpn whose start connection has closed and whose caller process is gone.
    void endOrphanedOpenVpns();
    QList<pid_t> adoptedChildren() const;
    int processesOf(uid_t uid) const;
    int connectionsOf(uid_t uid) const;

    int m_listenFd = -1;
    QString m_path;
    QString m_listenError;
    QSocketNotifier *m_listenNotifier = nullptr;
    QHash<int, std::shared_ptr<Connection>> m_connections;
    quint64 m_nextConnectionId = 1;
    QHash<pid_t, std::shared_ptr<Process>> m_processes;
    QString m_callerGroup = QStringLiteral("velmora");
    int m_firstMessageTimeoutMs = DefaultFirstMessageTimeoutMs;
    QTimer m_callerWatch;
};

// Whether uid may start openvpn: root, or a member of group (primary or supplementary, as the
// user database has it now). Otherwise why names the user and the group.
bool MayStartOpenVpn(uid_t uid, const QString &group, QString *why);
