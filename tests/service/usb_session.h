// A technician's session as the service sees it, for the remote USB tests: the PC's network
// namespace with a TAP device (10.8.0.6/24, as OpenVPN's) whose frames a thread of the test
// carries to a TAP device in the device's namespace (10.8.0.1, the VPN server's address, and
// 10.8.0.10, the device's), where the lab's USB/IP server listens on the device address. The PC
// namespace also has a LAN (SetUpGatewayLink: 10.0.1.1/24 on a veth) that is not the tunnel.
#pragma once

#include "service_harness.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

class UsbSession
{
public:
    // Namespaces "<prefix>-pc" and "<prefix>-dev".
    explicit UsbSession(const QString &prefix)
        : m_pc(prefix + QStringLiteral("-pc"))
        , m_dev(prefix + QStringLiteral("-dev"))
    {
    }
    ~UsbSession()
    {
        m_stop = true;
        if (m_wire.joinable())
            m_wire.join();
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            if (!m_server.waitForFinished(3000))
                m_server.kill(), m_server.waitForFinished(3000);
        }
        for (int fd : {m_tapPc, m_tapDev})
            if (fd >= 0)
                ::close(fd);
        for (const QString &ns : {m_pc, m_dev})
            if (m_made.contains(ns))
                RunIp({QStringLiteral("netns"), QStringLiteral("del"), ns});
    }
    QString pc() const { return m_pc; }
    QString dev() const { return m_dev; }
    static constexpr const char *DeviceAddress = "10.8.0.10";
    static constexpr const char *ServerAddress = "10.8.0.1";

    // Empty, or what failed; `*skip` when namespaces cannot be made here at all.
    QString up(bool *skip)
    {
        *skip = false;
        QString error;
        for (const QString &ns : {m_pc, m_dev}) {
            if (!AddNetworkNamespace(ns, &error)) {
                *skip = true;
                return error;
            }
            m_made << ns;
        }
        error = SetUpGatewayLink(m_pc);
        if (!error.isEmpty())
            return error;
        m_tapPc = openTap(m_pc, "tap0");
        m_tapDev = openTap(m_dev, "tap1");
        if (m_tapPc < 0 || m_tapDev < 0)
            return QStringLiteral("cannot make the TAP devices");
        bool ok = true;
        const auto ip = [&](const QString &ns, const QStringList &args) {
            bool one = false;
            RunIp(QStringList{QStringLiteral("-n"), ns} + args, &one);
            ok = ok && one;
        };
        ip(m_pc, {"addr", "add", "10.8.0.6/24", "dev", "tap0"});
        ip(m_pc, {"link", "set", "tap0", "up"});
        ip(m_dev, {"link", "set", "lo", "up"});
        ip(m_dev, {"addr", "add", "10.8.0.1/24", "dev", "tap1"});
        ip(m_dev, {"addr", "add", "10.8.0.10/24", "dev", "tap1"});
        ip(m_dev, {"link", "set", "tap1", "up"});
        if (!ok)
            return QStringLiteral("cannot address the TAP devices");
        m_wire = std::thread([this] { carry(); });
        // The lab's USB/IP server on the device address.
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.setStandardOutputFile(m_serverDir.filePath(QStringLiteral("server.log")));
        m_server.start(QStringLiteral("ip"),
                       {QStringLiteral("netns"), QStringLiteral("exec"), m_dev, QStringLiteral("python3"),
                        qEnvironmentVariable("VELMORA_SOURCE_DIR") +
                            QStringLiteral("/lab/peers/usbip-server/usbip_server.py"),
                        QStringLiteral("--listen"), QString::fromLatin1(DeviceAddress),
                        QStringLiteral("--port"), QStringLiteral("3240"), QStringLiteral("--dir"),
                        m_serverDir.path(), QStringLiteral("--lifetime"), QStringLiteral("300")});
        QDeadlineTimer deadline(8000);
        while (!QFile::exists(m_serverDir.filePath(QStringLiteral("port"))) && !deadline.hasExpired())
            QThread::msleep(20);
        if (!QFile::exists(m_serverDir.filePath(QStringLiteral("port"))))
            return QStringLiteral("the USB/IP server did not start");
        return {};
    }
    QString serverDir() const { return m_serverDir.path(); }

private:
    static int openTap(const QString &ns, const char *name)
    {
        int fd = -1;
        InNetworkNamespace(ns, [&] {
            fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
            ifreq ifr{};
            ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
            std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
            if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
                ::close(fd);
                fd = -1;
            }
        });
        return fd;
    }
    // The tunnel: every frame of one TAP device is written to the other, until the end.
    void carry()
    {
        char frame[65536];
        while (!m_stop) {
            pollfd p[2] = {{m_tapPc, POLLIN, 0}, {m_tapDev, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0)
                continue;
            for (int i = 0; i < 2; ++i)
                if (p[i].revents & POLLIN) {
                    const ssize_t n = ::read(p[i].fd, frame, sizeof frame);
                    if (n > 0) {
                        [[maybe_unused]] const ssize_t w = ::write(p[1 - i].fd, frame, size_t(n));
                    }
                }
        }
    }

    QString m_pc, m_dev;
    QStringList m_made;
    int m_tapPc = -1, m_tapDev = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_wire;
    QTemporaryDir m_serverDir;
    QProcess m_server;
};
