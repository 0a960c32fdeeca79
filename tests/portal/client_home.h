// A private home for the real client in end-to-end runs: registry hives, data directory with
// the settings file, runtime directory, and pid files that make the two services count as
// running. Starts velmora offscreen there (optionally through a prefix command such as
// "ip netns exec NS") and reads its log.
#pragma once

#include "client/core/parameters.h"
#include "common/ini_file.h"
#include "platform/registry/registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

// The lab's one entry point, and running it with a bound.
inline QString LabCtl()
{
    return qEnvironmentVariable("VELMORA_SOURCE_DIR") + QStringLiteral("/lab/labctl");
}

inline bool RunLabCtl(const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(LabCtl(), arguments);
    const bool ok = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (output)
        *output = p.readAll();
    return ok;
}

// The page of a running client, driven through its DevTools port (the client started with
// "d:PORT") by tests/tools/page_driver.py; `prefix` runs the driver where the client runs (e.g.
// "ip netns exec NS"). eval returns the expression's value as JSON, wait the same once it is
// truthy; both give an empty array and set *error when the page, the value or the time fails.
class PageDriver
{
public:
    PageDriver(int port, QStringList prefix = {})
        : m_port(port), m_prefix(std::move(prefix))
    {
    }
    QByteArray eval(const QString &expression, int timeoutSeconds = 10, QString *error = nullptr) const
    {
        return run(QStringLiteral("eval"), expression, timeoutSeconds, error);
    }
    QByteArray wait(const QString &expression, int timeoutSeconds = 30, QString *error = nullptr) const
    {
        return run(QStringLiteral("wait"), expression, timeoutSeconds, error);
    }
    int port() const { return m_port; }

private:
    QByteArray run(const QString &action, const QString &expression, int timeoutSeconds, QString *error) const
    {
        const QString script = qEnvironmentVariable("VELMORA_SOURCE_DIR") + QStringLiteral("/tests/tools/page_driver.py");
        QStringList command = m_prefix;
        command << QStringLiteral("python3") << script << QStringLiteral("--port") << QString::number(m_port)
                << QStringLiteral("--timeout") << QString::number(timeoutSeconds) << action << expression;
        QProcess p;
        p.start(command.first(), command.mid(1));
        const bool done = p.waitForFinished((timeoutSeconds + 15) * 1000);
        if (!done)
            p.kill();
        const QByteArray out = p.readAllStandardOutput().trimmed();
        if (done && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
            return out;
        if (error)
            *error = QString::fromUtf8(p.readAllStandardError()).trimmed();
        return QByteArray();
    }

    int m_port;
    QStringList m_prefix;
};

struct ClientServerEntry {
    ClientServerEntry() = default;
    ClientServerEntry(QString host_, int port_, QString user_, QString password_)
        : host(std::move(host_)), port(port_), user(std::move(user_)), password(std::move(password_))
    {
    }
    QString host;
    int port = 0; // index into the port table
    QString user;
    QString password;
    // A fixed HTTP proxy for the browser when proxyName is set.
    QString proxyName;
    QString proxyPort;
    QString proxyUser;
    QString proxyPassword;
    // The OpenVPN configuration in the client's ovpn/config directory, for entries that connect.
    QString serverfile;
};

class ClientHome
{
public:
    ClientHome()
    {
        const QString h = m_dir.path();
        QDir().mkpath(h + "/data/Brakstad/Velmora");
        QDir().mkpath(h + "/run");
        // The client's runtime directory: Qt wants it private, as a session's would be.
        QFile::setPermissions(h + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("VELMORA_HKLM", (h + "/hklm.ini").toLocal8Bit());
        qputenv("VELMORA_HKCU", (h + "/hkcu.ini").toLocal8Bit());
        m_ok = Registry(RegistryHive::LocalMachine)
                   .writeString("SOFTWARE\\Brakstad\\Velmora", "installed_mode", "user");
        // The services count as running: their pid files name this live test process.
        QFile stat(QStringLiteral("/proc/self/stat"));
        m_ok = m_ok && stat.open(QIODevice::ReadOnly);
        const QByteArray statText = stat.readAll();
        const QList<QByteArray> fields = statText.mid(statText.lastIndexOf(')') + 2).split(' ');
        const QByteArray pidFile =
            QByteArray::number(QCoreApplication::applicationPid()) + '\n' + fields.value(19) + '\n';
        for (const QString name : {"orvaneserv", "velmora-ovpn-launcher@Orvane"}) {
            QFile f(h + "/run/" + name + ".pid");
            m_ok = m_ok && f.open(QIODevice::WriteOnly) && f.write(pidFile) == pidFile.size();
        }
    }
    ~ClientHome()
    {
        for (const auto &p : m_clients) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
    bool ok() const { return m_ok; }
    QString path() const { return m_dir.path(); }
    static QString program() { return qEnvironmentVariable("VELMORA_BIN_DIR") + QStringLiteral("/velmora"); }

    // One generation-"2" server entry named "lab", selected, the client log on.
    bool writeSettings(const ClientServerEntry &entry, bool autoConnect)
    {
        tGlobal g;
        tServerList servers;
        const QString file = path() + "/data/Brakstad/Velmora/velmora.INI";
        ReadParameters(file, g, servers, {}, BuiltInScrambleKey);
        g.extended_logging = true;
        g.connect_after_programstart = autoConnect;
        g.dont_portcheck = true;
        g.port = entry.port;
        g.lastSelectedServer = QStringLiteral("lab");
        if (!entry.proxyName.isEmpty()) {
            g.use_proxy = QStringLiteral("static");
            g.proxy_name = entry.proxyName;
            g.proxy_port = entry.proxyPort;
            g.proxy_username = entry.proxyUser;
            g.proxy_password = entry.proxyPassword;
        }
        servers = tServerList();
        servers[0].name = QStringLiteral("lab");
        servers[0].servername = entry.host;
        servers[0].version = QStringLiteral("2");
        servers[0].username = entry.user;
        servers[0].password = entry.password;
        servers[0].webport = QStringLiteral("10443");
        servers[0].tls_cipher = DefaultTlsCipher;
        servers[0].serverfile = entry.serverfile;
        // The client reads with the key of the application.inc beside it.
        IniFile inc(qEnvironmentVariable("VELMORA_BIN_DIR") + "/application.inc");
        const QString key = inc.readString("SYSTEM", "ScrambleKey", QString());
        return WriteParameters(file, g, servers, key.isEmpty() ? BuiltInScrambleKey : key);
    }

    // spkiHash: the key the engine is told to trust until the client pins certificates itself.
    QProcess *start(const QByteArray &spkiHash, const QStringList &arguments = {},
                    const QStringList &prefix = {})
    {
        const QString h = path();
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", h);
        env.insert("XDG_DATA_HOME", h + "/data");
        env.insert("XDG_CONFIG_HOME", h + "/config");
        env.insert("XDG_CACHE_HOME", h + "/cache");
        env.insert("XDG_STATE_HOME", h + "/state");
        env.insert("XDG_RUNTIME_DIR", h + "/run");
        env.insert("VELMORA_HKLM", h + "/hklm.ini");
        env.insert("VELMORA_HKCU", h + "/hkcu.ini");
        env.insert("VELMORA_SERVICE_BACKEND", "pidfile");
        env.insert("VELMORA_SERVICE_RUN_DIR", h + "/run");
        env.insert("QTWEBENGINE_CHROMIUM_FLAGS",
                   "--ignore-certificate-errors-spki-list=" + QString::fromLatin1(spkiHash));
        // Without a static proxy the client follows the environment's proxy; the lab has no way
        // out to one, so a test sets it itself when it wants one.
        for (const char *name : {"http_proxy", "https_proxy", "no_proxy", "all_proxy", "HTTP_PROXY",
                                 "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY"})
            env.remove(QString::fromLatin1(name));
        for (auto it = m_startEnvironment.cbegin(); it != m_startEnvironment.cend(); ++it) {
            if (it.value().isNull())
                env.remove(it.key());
            else
                env.insert(it.key(), it.value());
        }
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::MergedChannels);
        if (prefix.isEmpty())
            p->start(program(), arguments);
        else
            p->start(prefix.first(), prefix.mid(1) + QStringList{program()} + arguments);
        m_clients.push_back(std::move(p));
        return m_clients.back().get();
    }

    // Changes to the environment of every later start(), applied over the defaults; a null
    // value removes the variable. A test that lets the engine judge the portal's certificate
    // itself removes QTWEBENGINE_CHROMIUM_FLAGS; one that shows real windows sets
    // QT_QPA_PLATFORM=xcb and DISPLAY.
    void setStartEnvironment(const QString &name, const QString &value = QString())
    {
        m_startEnvironment.insert(name, value);
    }

    // The client log: the technician's own, in his state folder.
    QString logPath() const { return path() + "/state/velmora/velmora.log"; }
    QString log() const
    {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    QTemporaryDir m_dir;
    bool m_ok = false;
    std::vector<std::unique_ptr<QProcess>> m_clients;
    QMap<QString, QString> m_startEnvironment;
};
