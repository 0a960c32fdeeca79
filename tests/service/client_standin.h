// The stand-in client process (client_standin.cpp) as a test drives it: started inside a
// network namespace or in this one, asked one command line at a time, killed with SIGKILL.
#pragma once

#include <QDeadlineTimer>
#include <QPair>
#include <QProcess>
#include <QStringList>

#include <csignal>
#include <optional>
#include <sys/types.h>

class ClientStandIn
{
public:
    // `ns` empty: in this network namespace. `asUser` (a uid and a gid): as that user, with no
    // supplementary groups, as a technician's program runs.
    explicit ClientStandIn(const QString &ns = QString(), std::optional<QPair<uid_t, gid_t>> asUser = {})
    {
        QStringList command{QStringLiteral(VELMORA_CLIENT_STANDIN)};
        if (asUser)
            command = QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(asUser->first),
                                  QStringLiteral("--regid=%1").arg(asUser->second),
                                  QStringLiteral("--clear-groups")} +
                      command;
        if (!ns.isEmpty())
            command = QStringList{QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), ns} +
                      command;
        m_process.start(command.first(), command.mid(1));
        m_process.waitForStarted(5000);
    }
    ~ClientStandIn()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    // Its answer to one command line (empty on time-out).
    QByteArray ask(const QByteArray &command)
    {
        m_process.write(command + '\n');
        QDeadlineTimer deadline(15000);
        while (!m_process.canReadLine() && !deadline.hasExpired())
            m_process.waitForReadyRead(100);
        return m_process.readLine().trimmed();
    }
    QByteArray send(const QString &line) { return ask("send " + line.toLatin1()); }
    qint64 pid() const { return m_process.processId(); }
    void killHard()
    {
        ::kill(pid_t(pid()), SIGKILL);
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
};
