// One private lab instance for the connection end-to-end tests: orvaneserv and the OpenVPN
// launcher in its "pc" namespace serving one client home, the real client started there, and
// what the tests read back from the namespace (routes, tunnel address, OpenVPN processes, the
// machine host) and from the portal's request log.
#pragma once

#include "../portal/client_home.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QTest>

#include <csignal>
#include <memory>
#include <unistd.h>
#include <vector>

// The browser's DevTools port inside the lab's pc namespace: every instance has its own
// namespace and loopback, so one number serves all of them.
constexpr int LabDevToolsPort = 9222;

class ConnectionLab
{
public:
    ~ConnectionLab() { down(); }

    // Brings up an instance whose prefix starts with `letters` and prepares one client home;
    // false with the reason in *why.
    bool up(const QString &letters, QString *why)
    {
        m_prefix = letters + QString::number(QCoreApplication::applicationPid() % 1000000);
        qputenv("VELMORA_LAB_PREFIX", m_prefix.toLatin1());
        QByteArray output;
        m_up = RunLabCtl({"up"}, &output);
        if (!m_up) {
            *why = QString::fromUtf8(output);
            return false;
        }
        const QList<QSslCertificate> portal = QSslCertificate::fromPath(run() + "/pki/portal-self.crt");
        if (portal.size() != 1) {
            *why = QStringLiteral("no portal certificate");
            return false;
        }
        m_spki = QCryptographicHash::hash(portal.first().publicKey().toDer(), QCryptographicHash::Sha256)
                     .toBase64();
        m_home = std::make_unique<ClientHome>();
        if (!m_home->ok() || !prepareHome()) {
            *why = QStringLiteral("the client home or its services could not be prepared");
            return false;
        }
        return true;
    }

    void down()
    {
        for (auto *p : {&m_service, &m_launcher}) {
            if (*p) {
                (*p)->terminate();
                if (!(*p)->waitForFinished(5000))
                    (*p)->kill();
                p->reset();
            }
        }
        m_home.reset();
        if (m_up) {
            m_up = false;
            RunLabCtl({"down"});
        }
    }

    QString prefix() const { return m_prefix; }
    QString run() const { return QStringLiteral("/run/velmora-lab/") + m_prefix; }
    ClientHome &home() { return *m_home; }
    QStringList inPc() const { return {"ip", "netns", "exec", m_prefix + "-pc"}; }
    PageDriver page() const { return PageDriver(LabDevToolsPort, inPc()); }
    QProcess *service() const { return m_service.get(); }
    QString serviceLog() const
    {
        QFile f(m_home->path() + "/logs/vpnservicelog.txt");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // The one generation-"1" entry "lab" for tech@acme; `password` empty leaves the login to the
    // page. `polling` asks the portal for the session every 2 s once connected.
    bool writeEntry(const QString &password, bool polling = true)
    {
        tGlobal g;
        tServerList servers;
        const QString file = m_home->path() + "/data/Brakstad/Velmora/velmora.INI";
        ReadParameters(file, g, servers, {}, BuiltInScrambleKey);
        g.extended_logging = true;
        g.lastSelectedServer = QStringLiteral("lab");
        // What a client that selected the entry before has kept: the start-up test goes there.
        g.vpnServerDNSIP = QStringLiteral("portal.velmora.lab");
        servers = tServerList();
        servers[0].name = QStringLiteral("lab");
        servers[0].servername = QStringLiteral("portal.velmora.lab");
        servers[0].version = QStringLiteral("1");
        servers[0].username = password.isEmpty() ? QString() : QStringLiteral("tech@acme");
        servers[0].password = password;
        servers[0].serverfile = QStringLiteral("velmora-lab.ovpn");
        servers[0].webport = QStringLiteral("10443");
        servers[0].tls_cipher = DefaultTlsCipher;
        IniFile inc(qEnvironmentVariable("VELMORA_BIN_DIR") + "/application.inc");
        const QString key = inc.readString("SYSTEM", "ScrambleKey", QString());
        if (!WriteParameters(file, g, servers, key.isEmpty() ? BuiltInScrambleKey : key))
            return false;
        // A key the program only reads: the settings writer leaves it to the file.
        IniFile settings(file);
        settings.writeBool(QStringLiteral("GENERAL"), QStringLiteral("DisablePolling"), !polling);
        return settings.save(true);
    }

    // The client in the pc namespace with a fresh log and the DevTools port open.
    QProcess *startClient(const QStringList &arguments)
    {
        QFile::remove(m_home->path() + "/data/Brakstad/Velmora/velmora.log");
        qputenv("VELMORA_LAUNCHER_SOCKET", (m_home->path() + "/run/launcher.sock").toLocal8Bit());
        return m_home->start(m_spki, arguments + QStringList{"d:" + QString::number(LabDevToolsPort)},
                             inPc());
    }

    // Ends the client and any OpenVPN still running in the pc namespace, so that the next case
    // finds the management port free and no tunnel address.
    bool endClient(QProcess *client)
    {
        if (client->state() != QProcess::NotRunning) {
            client->kill();
            client->waitForFinished(5000);
        }
        for (qint64 pid : openvpnPids())
            ::kill(pid_t(pid), SIGTERM);
        QElapsedTimer t;
        t.start();
        while (tunnelUp() && t.elapsed() < 10000)
            QTest::qWait(100);
        return !tunnelUp();
    }

    // orvaneserv as the client's service control sees it: its pid file is in the client's
    // run directory, so a stopped service reads as stopped.
    bool startService()
    {
        const QString h = m_home->path();
        const QString bin = qEnvironmentVariable("VELMORA_BIN_DIR");
        m_service = startInPc({bin + "/orvaneserv", "--foreground", "--log-dir", h + "/logs"}, h + "/run");
        if (!m_service)
            return false;
        // Ready once its command interface answers in the pc namespace.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            if (m_service->state() != QProcess::Running)
                return false;
            if (inPcCommand({"python3", "-c",
                             "import socket; socket.create_connection(('127.0.0.1', 7800), 1).close()"}) == 0)
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    // Commands in the pc namespace.
    QByteArray ipPc(const QStringList &arguments) const
    {
        QProcess p;
        p.start(QStringLiteral("ip"), QStringList{"-n", m_prefix + "-pc"} + arguments);
        p.waitForFinished(10000);
        return p.readAllStandardOutput();
    }
    int inPcCommand(const QStringList &command) const
    {
        QProcess p;
        p.start(inPc().first(), inPc().mid(1) + command);
        if (!p.waitForFinished(15000)) {
            p.kill();
            p.waitForFinished(2000);
            return -1;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    QByteArray routes() const { return ipPc({"-4", "route"}); }
    bool tunnelUp() const { return ipPc({"-4", "-br", "addr"}).contains(" 10.0.1."); }
    // The device's routes the client has the service add, each through the portal.
    bool hasDeviceRoutes() const
    {
        const QByteArray r = routes();
        return r.contains("192.168.100.0/24 via 10.0.1.1") && r.contains("192.168.101.0/24 via 10.0.1.1") &&
               r.contains("10.0.1.2 via 10.0.1.1");
    }
    bool hasAnyDeviceRoute() const
    {
        const QByteArray r = routes();
        return r.contains("192.168.100.0/24") || r.contains("192.168.101.0/24") || r.contains("10.0.1.2 via");
    }
    bool machineAnswers() const
    {
        return inPcCommand({"ping", "-n", "-c", "1", "-W", "2", "192.168.100.10"}) == 0;
    }
    QList<qint64> openvpnPids() const
    {
        QProcess pids;
        pids.start(QStringLiteral("ip"), {"netns", "pids", m_prefix + "-pc"});
        pids.waitForFinished(5000);
        QList<qint64> found;
        for (const QByteArray &line : pids.readAllStandardOutput().split('\n')) {
            const QByteArray pid = line.trimmed();
            QFile comm("/proc/" + QString::fromLatin1(pid) + "/comm");
            if (!pid.isEmpty() && comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "openvpn")
                found << pid.toLongLong();
        }
        return found;
    }
    // Portal requests whose line contains `text`, from the request log.
    int portalRequests(const QString &text) const
    {
        QFile f(run() + "/logs/portal-requests.log");
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        return int(QString::fromUtf8(f.readAll()).count(text));
    }
    bool lab(const QStringList &arguments) const { return RunLabCtl(arguments); }

private:
    // Settings directories, the OpenVPN configuration in the client's config directory, and the
    // two services for this home.
    bool prepareHome()
    {
        const QString h = m_home->path();
        const QString data = h + "/data/Brakstad/Velmora";
        QDir().mkpath(data + "/ovpn/config");
        QDir().mkpath(data + "/ovpn/log");
        QDir().mkpath(h + "/logs");
        const QString config = data + "/ovpn/config/velmora-lab.ovpn";
        if (!QFile::copy(run() + "/client/velmora-lab.ovpn", config))
            return false;
        QFile::setPermissions(config, QFile::ReadOwner | QFile::WriteOwner);
        if (!writeEntry(QString()))
            return false;
        m_launcher = startInPc({qEnvironmentVariable("VELMORA_BIN_DIR") + "/velmora-ovpn-launcher",
                                "--instance", "Orvane", "--foreground"},
                               h + "/run-services");
        if (!m_launcher || !startService())
            return false;
        QElapsedTimer t;
        t.start();
        while (!QFile::exists(h + "/run/launcher.sock") && t.elapsed() < 10000)
            QTest::qWait(50);
        return QFile::exists(h + "/run/launcher.sock");
    }

    std::unique_ptr<QProcess> startInPc(const QStringList &program, const QString &serviceRunDir)
    {
        const QString h = m_home->path();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VELMORA_LAUNCHER_DATA_HOME", h + "/data");
        env.insert("VELMORA_LAUNCHER_SOCKET", h + "/run/launcher.sock");
        env.insert("VELMORA_SERVICE_BACKEND", "pidfile");
        env.insert("VELMORA_SERVICE_RUN_DIR", serviceRunDir);
        env.insert("VELMORA_HKLM", h + "/hklm.ini");
        env.insert("VELMORA_HKCU", h + "/hkcu.ini");
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedChannels);
        p->start(inPc().first(), inPc().mid(1) + program);
        return p->waitForStarted(5000) ? std::move(p) : nullptr;
    }

    QString m_prefix;
    QByteArray m_spki;
    bool m_up = false;
    std::unique_ptr<ClientHome> m_home;
    std::unique_ptr<QProcess> m_launcher;
    std::unique_ptr<QProcess> m_service;
};
