// One private lab instance for the connection end-to-end tests and the lab benchmark: client
// homes with orvaneserv and the OpenVPN launcher in the lab's "pc" namespace, the real client
// started there (offscreen, or under a private X display), and what is read back from the
// namespace (routes, tunnel address, OpenVPN processes, the machine host), from the portal's
// request log and from the client's settings file.
#pragma once

#include "../portal/client_home.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QThread>

#include <csignal>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

// The browser's DevTools port inside the lab's pc namespace: every instance has its own
// namespace and loopback, so one number serves all of them.
constexpr int LabDevToolsPort = 9222;

// The one entry "lab" for portal.velmora.lab, selected, with the client log on.
struct LabEntry {
    QString generation = QStringLiteral("1");
    // Empty leaves the login to the page: no credentials are stored.
    QString password;
    // Once connected, the portal is asked for the session every 2 s.
    bool polling = true;
    // A port table index taken as it is, without any port test; -1 leaves it to the test.
    int port = -1;
    // In the client's ovpn/config directory; empty for an entry that never connects.
    QString serverfile = QStringLiteral("velmora-lab.ovpn");
    // A static HTTP proxy (use_proxy "static") when proxyName is set.
    QString proxyName, proxyPort, proxyUser, proxyPassword;
};

class ConnectionLab
{
public:
    // Where the services and the client write: the test's own output, or files in the home's
    // logs directory (a benchmark's output stays its figures, and no pipe fills unread).
    enum class Output { Forwarded, Files };

    // The instance's prefix starts with `letters`; it is set at once, so that whatever ends
    // this process early can bring the instance down by the same name.
    explicit ConnectionLab(const QString &letters, Output output = Output::Forwarded)
        : m_prefix(letters + QString::number(QCoreApplication::applicationPid() % 1000000))
        , m_output(output)
    {
        qputenv("VELMORA_LAB_PREFIX", m_prefix.toLatin1());
        // labctl sweep takes the lab down should this test be killed before its own down.
        qputenv("VELMORA_LAB_OWNER_PID", QByteArray::number(QCoreApplication::applicationPid()));
    }
    ~ConnectionLab() { down(); }

    // Brings up the instance and reads the portal's certificate; false with the reason in *why.
    bool up(QString *why)
    {
        // A half-finished up leaves namespaces behind: down() removes them too.
        m_up = true;
        QByteArray output;
        if (!RunLabCtl({"up"}, &output)) {
            *why = QString::fromUtf8(output);
            return false;
        }
        const QList<QSslCertificate> portal = QSslCertificate::fromPath(run() + "/pki/portal-self.crt");
        if (portal.size() != 1) {
            *why = QStringLiteral("no portal certificate");
            return false;
        }
        m_portalCertificate = portal.first();
        m_spki = QCryptographicHash::hash(m_portalCertificate.publicKey().toDer(), QCryptographicHash::Sha256)
                     .toBase64();
        return true;
    }

    // Ends clients, services, display and instance; false when the instance's down failed.
    bool down()
    {
        endHome();
        if (m_display) {
            stop(*m_display);
            m_display.reset();
        }
        if (!m_up)
            return true;
        m_up = false;
        return RunLabCtl({"down"});
    }

    // A fresh client home with `entry` in place of the current one, whose clients and services
    // end: its OpenVPN configuration, and the launcher and orvaneserv running for it. The
    // client's service control counts both as running, so a home without them would have every
    // client wait for a service that is not there.
    bool newHome(const LabEntry &entry)
    {
        endHome();
        m_home = std::make_unique<ClientHome>();
        const QString h = m_home->path();
        const QString data = h + "/data/Brakstad/Velmora";
        if (!m_home->ok() || !QDir().mkpath(h + "/logs"))
            return false;
        if (!entry.serverfile.isEmpty()) {
            QDir().mkpath(data + "/ovpn/config");
            const QString config = data + "/ovpn/config/" + entry.serverfile;
            if (!QFile::copy(run() + "/client/velmora-lab.ovpn", config))
                return false;
            QFile::setPermissions(config, QFile::ReadOwner | QFile::WriteOwner);
        }
        if (!writeEntry(entry))
            return false;
        m_home->setStartEnvironment(QStringLiteral("VELMORA_LAUNCHER_SOCKET"), h + "/run/launcher.sock");
        return startLauncher() && startService();
    }

    // The OpenVPN launcher of the home, ready once its socket is there.
    bool startLauncher()
    {
        const QString h = m_home->path();
        QFile::remove(h + "/run/launcher.sock");
        m_launcher = startInPc({qEnvironmentVariable("VELMORA_BIN_DIR") + "/velmora-ovpn-launcher",
                                "--instance", "Orvane", "--foreground"},
                               h + "/run-services");
        return m_launcher && waitFor([&] { return QFile::exists(h + "/run/launcher.sock"); }, 10000);
    }
    QProcess *launcher() const { return m_launcher.get(); }

    // More arguments for the homes' orvaneserv (e.g. --usb-sysfs-root).
    QStringList serviceArguments;

    QString prefix() const { return m_prefix; }
    QString run() const { return QStringLiteral("/run/velmora-lab/") + m_prefix; }
    ClientHome &home() { return *m_home; }
    const ClientHome &home() const { return *m_home; }
    QStringList inPc() const { return {"ip", "netns", "exec", m_prefix + "-pc"}; }
    PageDriver page() const { return PageDriver(LabDevToolsPort, inPc()); }
    const QSslCertificate &portalCertificate() const { return m_portalCertificate; }
    QProcess *service() const { return m_service.get(); }
    QString serviceLog() const { return readFile(m_home->path() + "/logs/vpnservicelog.txt"); }
    // With Output::Files, what the clients of this home wrote.
    QString clientOutput() const { return readFile(m_home->path() + "/logs/velmora.out"); }

    // Rewrites the home's entry; the key is the one of the application.inc beside the client.
    bool writeEntry(const LabEntry &entry)
    {
        tGlobal g;
        tServerList servers;
        const QString file = settingsFile();
        ReadParameters(file, g, servers, {}, BuiltInScrambleKey);
        g.extended_logging = true;
        g.lastSelectedServer = QStringLiteral("lab");
        // What a client that selected the entry before has kept: the start-up test goes there.
        g.vpnServerDNSIP = QStringLiteral("portal.velmora.lab");
        g.dont_portcheck = entry.port >= 0;
        if (entry.port >= 0)
            g.port = entry.port;
        if (!entry.proxyName.isEmpty()) {
            g.use_proxy = QStringLiteral("static");
            g.proxy_name = entry.proxyName;
            g.proxy_port = entry.proxyPort;
            g.proxy_username = entry.proxyUser;
            g.proxy_password = entry.proxyPassword;
        }
        servers = tServerList();
        servers[0].name = QStringLiteral("lab");
        servers[0].servername = QStringLiteral("portal.velmora.lab");
        servers[0].version = entry.generation;
        servers[0].username = entry.password.isEmpty() ? QString() : QStringLiteral("tech@acme");
        servers[0].password = entry.password;
        servers[0].serverfile = entry.serverfile;
        servers[0].webport = QStringLiteral("10443");
        servers[0].tls_cipher = DefaultTlsCipher;
        if (!WriteParameters(file, g, servers, settingsKey()))
            return false;
        // A key the program only reads: the settings writer leaves it to the file.
        IniFile settings(file);
        settings.writeBool(QStringLiteral("GENERAL"), QStringLiteral("DisablePolling"), !entry.polling);
        return settings.save(true);
    }

    // The entry as the settings file holds it now, read as the client reads it.
    tServer storedEntry() const
    {
        tGlobal g;
        tServerList servers;
        ReadParameters(settingsFile(), g, servers, {}, settingsKey());
        return servers[0];
    }

    // The client offscreen in the pc namespace with a fresh log, the DevTools port open and the
    // portal's key trusted by the engine.
    QProcess *startClient(const QStringList &arguments)
    {
        return launch(m_spki, arguments + QStringList{"d:" + QString::number(LabDevToolsPort)});
    }

    // The client under the private X display (startDisplay()) with a fresh log, the DevTools
    // port open and the engine judging the portal's certificate itself. Every later client of this home
    // starts so too.
    QProcess *startClientOnDisplay(const QStringList &arguments = {})
    {
        m_home->setStartEnvironment(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"));
        m_home->setStartEnvironment(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_home->setStartEnvironment(QStringLiteral("DISPLAY"), m_displayName);
        return launch(QByteArray(), arguments + QStringList{"d:" + QString::number(LabDevToolsPort)});
    }

    // A program against the private display (xdotool, ImageMagick's import); its exit code, -1
    // when it did not end within timeoutMs.
    int onDisplay(const QString &program, const QStringList &arguments, QByteArray *output = nullptr,
                  int timeoutMs = 10000) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", m_displayName);
        p.setProcessEnvironment(env);
        p.start(program, arguments);
        if (!p.waitForFinished(timeoutMs)) {
            p.kill();
            p.waitForFinished(2000);
            return -1;
        }
        if (output)
            *output = p.readAllStandardOutput();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    // The visible windows of the display: id, name and client area ("460x199"). No window
    // manager runs there, so a window's geometry is its client area. A search that meets a
    // window being destroyed fails with an X error: it then reads as no window, and the caller
    // looks again.
    struct DisplayWindow {
        QByteArray id, name, size;
    };
    QList<DisplayWindow> visibleWindows() const
    {
        QByteArray ids;
        if (onDisplay(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", ""}, &ids) != 0)
            return {};
        QList<DisplayWindow> found;
        for (const QByteArray &line : ids.split('\n')) {
            const QString id = QString::fromLatin1(line.trimmed());
            QByteArray name, geometry;
            if (id.isEmpty() ||
                onDisplay(QStringLiteral("xdotool"), {"getwindowgeometry", id}, &geometry) != 0)
                continue;
            onDisplay(QStringLiteral("xdotool"), {"getwindowname", id}, &name);
            const qsizetype at = geometry.indexOf("Geometry: ");
            found.append({id.toLatin1(), name.trimmed(),
                          at < 0 ? QByteArray() : geometry.mid(at + 10).split('\n').first().trimmed()});
        }
        return found;
    }
    QList<QByteArray> visibleWindows(int width, int height) const
    {
        QList<QByteArray> ids;
        const QByteArray size = QByteArray::number(width) + 'x' + QByteArray::number(height);
        for (const DisplayWindow &w : visibleWindows())
            if (w.size == size)
                ids << w.id;
        return ids;
    }
    // What the window shows now as a PNG image, empty when it could not be captured.
    QByteArray grabWindow(const QByteArray &id) const
    {
        QByteArray png;
        if (onDisplay(QStringLiteral("import"), {"-window", QString::fromLatin1(id), "png:-"}, &png, 15000) !=
            0)
            return QByteArray();
        return png;
    }

    // Ends the client and any OpenVPN still running in the pc namespace, so that the next case
    // finds no old OpenVPN on the management socket and no tunnel address.
    bool endClient(QProcess *client)
    {
        if (client->state() != QProcess::NotRunning) {
            client->kill();
            client->waitForFinished(5000);
        }
        for (qint64 pid : openvpnPids())
            ::kill(pid_t(pid), SIGTERM);
        return waitFor([this] { return !tunnelUp(); }, 10000);
    }

    // orvaneserv as the client's service control sees it: its pid file is in the client's
    // run directory, so a stopped service reads as stopped.
    bool startService()
    {
        const QString h = m_home->path();
        const QString bin = qEnvironmentVariable("VELMORA_BIN_DIR");
        m_service = startInPc(QStringList{bin + "/orvaneserv", "--foreground", "--log-dir", h + "/logs"} +
                                  serviceArguments,
                              h + "/run");
        if (!m_service)
            return false;
        // Ready once its command interface answers in the pc namespace.
        const QStringList probe = {"python3", "-c",
                                   "import socket; socket.create_connection(('127.0.0.1', 7800), 1).close()"};
        const bool settled = waitFor(
            [&] { return m_service->state() != QProcess::Running || inPcCommand(probe) == 0; }, 10000);
        return settled && m_service->state() == QProcess::Running;
    }

    // A private X server for clients that show real windows; another process may take the same
    // display number at the same moment, so a server that ends at once makes us try the next.
    bool startDisplay()
    {
        for (int n = 90 + int(QCoreApplication::applicationPid() % 50); n < 300; ++n) {
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) || QFile::exists(socket))
                continue;
            auto x = std::make_unique<QProcess>();
            x->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            x->start(QStringLiteral("Xvfb"),
                     {QStringLiteral(":%1").arg(n), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
            if (!x->waitForStarted(5000))
                return false;
            waitFor([&] { return x->state() != QProcess::Running || QFile::exists(socket); }, 10000);
            if (x->state() == QProcess::Running && QFile::exists(socket)) {
                m_display = std::move(x);
                m_displayName = QStringLiteral(":%1").arg(n);
                return true;
            }
            x->kill();
            x->waitForFinished(2000);
        }
        return false;
    }
    QString display() const { return m_displayName; }

    // Commands in the pc namespace.
    QByteArray ipPc(const QStringList &arguments) const
    {
        QProcess p;
        p.start(QStringLiteral("ip"), QStringList{"-n", m_prefix + "-pc"} + arguments);
        if (!p.waitForFinished(10000))
            p.kill();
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
    // The tunnel's addresses are final: its IPv6 link-local address has passed duplicate
    // detection. The engine fails a request in flight with "network changed" when an address
    // becomes final, and the client answers that by loading the portal's logout page; a
    // technician who clicks a second later never meets it, so the tests wait for this first.
    bool tunnelSettled() const
    {
        return tunnelUp() && ipPc({"-6", "addr", "show", "dev", "tap0", "tentative"}).trimmed().isEmpty();
    }
    // The device's routes the client has the service add, each through the portal.
    bool hasDeviceRoutes() const
    {
        const QByteArray r = routes();
        return r.contains("192.168.100.0/24 via 10.0.1.1 ") && r.contains("192.168.101.0/24 via 10.0.1.1 ") &&
               r.contains("10.0.1.2 via 10.0.1.1 ");
    }
    bool hasAnyDeviceRoute() const
    {
        const QByteArray r = routes();
        return r.contains("192.168.100.0/24") || r.contains("192.168.101.0/24") || r.contains("10.0.1.2 via");
    }
    bool answers(const QString &host) const
    {
        return inPcCommand({"ping", "-n", "-c", "1", "-W", "2", host}) == 0;
    }
    bool machineAnswers() const { return answers(QStringLiteral("192.168.100.10")); }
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
        return int(readFile(run() + "/logs/portal-requests.log").count(text));
    }
    bool lab(const QStringList &arguments) const { return RunLabCtl(arguments); }

    // Polls `done` with the events running until it holds or `timeoutMs` has passed.
    static bool waitFor(const std::function<bool()> &done, int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(50);
        }
        return true;
    }

    QString settingsFile() const { return m_home->path() + "/data/Brakstad/Velmora/velmora.INI"; }

private:
    static QString settingsKey()
    {
        IniFile inc(qEnvironmentVariable("VELMORA_BIN_DIR") + "/application.inc");
        const QString key = inc.readString("SYSTEM", "ScrambleKey", QString());
        return key.isEmpty() ? BuiltInScrambleKey : key;
    }
    static QString readFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    static void stop(QProcess &p)
    {
        p.terminate();
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(2000);
        }
    }

    QProcess *launch(const QByteArray &spki, const QStringList &arguments)
    {
        const QString h = m_home->path();
        QFile::remove(m_home->logPath());
        QStringList prefix = inPc();
        if (m_output == Output::Files)
            prefix << "sh"
                   << "-c"
                   << "exec \"$0\" \"$@\" >>'" + h + "/logs/velmora.out' 2>&1";
        QProcess *client = m_home->start(spki, arguments, prefix);
        m_clients.push_back(client);
        return client;
    }

    // Clients first, so that none sees its services go; the home's directory last.
    void endHome()
    {
        for (QProcess *client : m_clients) {
            client->kill();
            client->waitForFinished(5000);
        }
        m_clients.clear();
        for (auto *p : {&m_service, &m_launcher}) {
            if (*p) {
                stop(**p);
                p->reset();
            }
        }
        m_home.reset();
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
        if (m_output == Output::Files) {
            p->setProcessChannelMode(QProcess::MergedChannels);
            p->setStandardOutputFile(h + "/logs/" + QFileInfo(program.first()).fileName() + ".out",
                                     QIODevice::Append);
        } else {
            p->setProcessChannelMode(QProcess::ForwardedChannels);
        }
        p->start(inPc().first(), inPc().mid(1) + program);
        return p->waitForStarted(5000) ? std::move(p) : nullptr;
    }

    const QString m_prefix;
    const Output m_output;
    QSslCertificate m_portalCertificate;
    QByteArray m_spki;
    bool m_up = false;
    std::unique_ptr<ClientHome> m_home;
    std::vector<QProcess *> m_clients;
    std::unique_ptr<QProcess> m_launcher;
    std::unique_ptr<QProcess> m_service;
    std::unique_ptr<QProcess> m_display;
    QString m_displayName;
};
