// The stand-in client process (client_standin.cpp) as a test drives it: started inside a
// network namespace or in this one, asked one command line at a time, killed with SIGKILL.
#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>

#include <csignal>
#include <sys/types.h>

class ClientStandIn
{
public:
    // `ns` empty: in this network namespace.
    explicit ClientStandIn(const QString &ns = QString())
    {
        const QString program = QStringLiteral(VELMORA_CLIENT_STANDIN);
        if (ns.isEmpty())
            m_process.start(program, {});
        else
            m_process.start(QStringLiteral("ip"),
                            {QStringLiteral("netns"), QStringLiteral("exec"), ns, program});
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
