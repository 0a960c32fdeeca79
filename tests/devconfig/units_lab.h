// A private lab instance whose local units the device configuration tests talk to, with this
// test process's main thread moved into the lab's "pc" namespace (every socket it opens
// afterwards is on the PC's side), and the units' state read back through labctl.
#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

class UnitsLab
{
public:
    explicit UnitsLab(const QString &letters)
        : m_prefix(letters + QString::number(QCoreApplication::applicationPid() % 1000000))
    {
        qputenv("VELMORA_LAB_PREFIX", m_prefix.toLatin1());
        qputenv("VELMORA_LAB_OWNER_PID", QByteArray::number(QCoreApplication::applicationPid()));
    }
    ~UnitsLab() { down(); }

    static QString skipReason()
    {
        if (::geteuid() != 0)
            return QStringLiteral("needs root for network namespaces");
        return {};
    }
    QString prefix() const { return m_prefix; }
    QString ns(const QString &role) const { return m_prefix + QLatin1Char('-') + role; }
    QString run() const { return QStringLiteral("/run/velmora-lab/") + m_prefix; }

    bool up(QString *why)
    {
        m_up = true;
        QByteArray out;
        if (!labctl({QStringLiteral("up")}, &out)) {
            *why = QString::fromUtf8(out);
            return false;
        }
        return true;
    }
    bool down()
    {
        leave(); // down ends every process in the lab's namespaces
        if (!m_up)
            return true;
        m_up = false;
        return labctl({QStringLiteral("down")});
    }
    // This thread (the main thread, which owns every socket of the test) into a namespace.
    bool enter(const QString &role)
    {
        if (m_home < 0)
            m_home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(("/run/netns/" + ns(role)).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        return ok;
    }
    void leave()
    {
        if (m_home >= 0) {
            ::setns(m_home, CLONE_NEWNET);
            ::close(m_home);
            m_home = -1;
        }
    }
    static bool labctl(const QStringList &args, QByteArray *output = nullptr)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(qEnvironmentVariable("VELMORA_SOURCE_DIR") + QStringLiteral("/lab/labctl"), args);
        const bool ok =
            p.waitForFinished(180000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (output)
            *output = p.readAll();
        return ok;
    }
    // The state of the unit with this serial number (labctl units json).
    static QJsonObject unit(const QString &serial)
    {
        QByteArray out;
        if (!labctl({QStringLiteral("units"), QStringLiteral("json")}, &out))
            return {};
        for (const QJsonValue &v : QJsonDocument::fromJson(out).array())
            if (v.toObject().value(QStringLiteral("serial")).toString() == serial)
                return v.toObject();
        return {};
    }
    QByteArray storedFile(const QString &serial, const QString &name) const
    {
        QFile f(run() + QStringLiteral("/units/") + serial + QLatin1Char('/') + name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    QString m_prefix;
    bool m_up = false;
    int m_home = -1;
};
