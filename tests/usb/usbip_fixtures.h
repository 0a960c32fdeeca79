// Real helpers for USB/IP tests: the lab's USB/IP server on loopback and a directory that
// behaves like vhci_hcd's sysfs files (vhci_double.py), both as child processes, and readers
// of what they record.
#pragma once

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

inline QString UsbSourceDir()
{
    return qEnvironmentVariable("VELMORA_SOURCE_DIR");
}

inline bool WaitForFile(const QString &path, int ms = 5000)
{
    const QDeadlineTimer deadline(ms);
    while (!QFile::exists(path)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

inline QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The lab's USB/IP server on 127.0.0.1 and a port the kernel picks.
class LoopbackUsbIpServer
{
public:
    bool start()
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("server.log")));
        m_process.start(QStringLiteral("python3"),
                        {UsbSourceDir() + QStringLiteral("/lab/peers/usbip-server/usbip_server.py"),
                         QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                         QStringLiteral("0"), QStringLiteral("--dir"), m_dir.path(),
                         QStringLiteral("--lifetime"), QStringLiteral("300")});
        if (!m_process.waitForStarted(5000) || !WaitForFile(m_dir.filePath(QStringLiteral("port"))))
            return false;
        m_port = quint16(ReadAll(m_dir.filePath(QStringLiteral("port"))).trimmed().toUInt());
        return m_port != 0;
    }
    ~LoopbackUsbIpServer()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }
    quint16 port() const { return m_port; }
    QJsonObject state() const
    {
        return QJsonDocument::fromJson(ReadAll(m_dir.filePath(QStringLiteral("state.json")))).object();
    }
    QJsonObject imported() const { return state().value(QStringLiteral("imported")).toObject(); }
    // The switches, as `labctl usb` writes them; waits until the server has taken them.
    bool setSwitches(const QStringList &held, bool down)
    {
        QJsonObject doc{{QStringLiteral("held"), QJsonArray::fromStringList(held)},
                        {QStringLiteral("down"), down}};
        QFile f(m_dir.filePath(QStringLiteral("control.tmp")));
        if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(doc).toJson()) < 0)
            return false;
        f.close();
        QFile::remove(m_dir.filePath(QStringLiteral("control.json")));
        if (!f.rename(m_dir.filePath(QStringLiteral("control.json"))))
            return false;
        const QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            const QJsonObject s = state();
            if (s.value(QStringLiteral("down")).toBool() == down &&
                s.value(QStringLiteral("held")).toArray() == QJsonArray::fromStringList(held))
                return true;
            QThread::msleep(10);
        }
        return false;
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

// vhci_double.py: a FUSE file system that answers like vhci_hcd's sysfs files, with `hs`
// high-speed and `ss` super-speed ports, and the records of the lines written to it (needs root).
class VhciDouble
{
public:
    bool start(int hs = 4, int ss = 4)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(QStringLiteral("python3"),
                        {UsbSourceDir() + QStringLiteral("/tests/usb/vhci_double.py"), root(), records(),
                         QStringLiteral("--hs"), QString::number(hs), QStringLiteral("--ss"),
                         QString::number(ss), QStringLiteral("--lifetime"), QStringLiteral("300")});
        return m_process.waitForStarted(5000) && WaitForFile(records() + QStringLiteral("/mounted")) &&
               QFile::exists(root() + QStringLiteral("/status"));
    }
    ~VhciDouble()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), root()});
        }
    }
    // The directory that stands for /sys/devices/platform/vhci_hcd.0.
    QString root() const { return m_dir.filePath(QStringLiteral("vhci_hcd.0")); }
    QList<QByteArray> attachLines() const { return lines(QStringLiteral("attach")); }
    QList<QByteArray> detachLines() const { return lines(QStringLiteral("detach")); }
    QList<QByteArray> refusedLines() const { return lines(QStringLiteral("refused")); }
    QByteArray status() const { return ReadAll(root() + QStringLiteral("/status")); }
    // While set, every write fails (EROFS), as for a service whose sysfs is read-only.
    void setReadOnly(bool readOnly)
    {
        QFile flag(records() + QStringLiteral("/readonly"));
        if (readOnly) {
            flag.open(QIODevice::WriteOnly);
            flag.close();
        } else {
            flag.remove();
        }
    }

private:
    QString records() const { return m_dir.filePath(QStringLiteral("records")); }
    QList<QByteArray> lines(const QString &name) const
    {
        QList<QByteArray> out = ReadAll(records() + u'/' + name).split('\n');
        out.removeAll(QByteArray());
        return out;
    }
    QTemporaryDir m_dir;
    QProcess m_process;
};
