// Runs a real orvaneserv for tests and benchmarks: a private program directory (a copy of the
// built binary and its application.ini), a private HKLM hive, a private log and run directory,
// and line clients that talk to it over TCP, in this namespace or inside a network namespace.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <sys/types.h>

class ServiceUnderTest
{
public:
    static QString DefaultRegPath() { return QStringLiteral("\\Software\\Brakstad\\Velmora"); }

    ServiceUnderTest();
    ~ServiceUnderTest();

    // Copies the binary; writes application.ini with `regPath` and the `general` lines
    // ("Key=value", section [GENERAL]) unless iniRegPath is null; creates `hiveKey` in the hive
    // unless it is empty.
    bool prepare(const QString &iniRegPath, const QString &hiveKey, const QStringList &general = {});
    bool isPrepared() const { return !m_programDir.isEmpty(); }

    // Starts `orvaneserv --foreground --port <port> --log-dir <logDir> extra...`, through
    // `wrapper` when given (e.g. {"ip", "netns", "exec", ns}). Port 0: the service takes a free
    // port and reports it; port() holds it once waitUntilListening() has seen the report.
    void start(quint16 port = 0, const QStringList &extra = {}, const QStringList &wrapper = {},
               bool foreground = true);
    // Waits for the line the service writes on stderr when its start sequence is done; true
    // when it says it listens (port() is then the port it took). False when it says it does not
    // listen, when it ends, or after `ms`.
    bool waitUntilListening(int ms = 5000);
    // That start report ("orvaneserv: listening on …" / "orvaneserv: not listening …"), or
    // empty while none came.
    QByteArray startReport() const { return m_report; }
    // SIGTERM and wait; true when it ended by itself with exit code 0.
    bool stop(int ms = 5000);

    QProcess &process() { return m_process; }
    QProcessEnvironment &environment() { return m_env; }
    quint16 port() const { return m_port; }
    QString programDir() const { return m_programDir; }
    QString logDir() const { return m_logDir; }
    QString runDir() const { return m_runDir; }
    QString binary() const;
    QString path(const QString &name) const; // inside the private directory

    // The entries of a log in the log directory, each without its date and time stamp (lines
    // that carry no stamp continue the entry before them, joined by CR LF).
    QStringList logEntries(const QString &fileName) const;
    // Waits until the service log has an entry equal to `text`.
    bool waitForLogEntry(const QString &text, int ms) const;

private:
    QTemporaryDir m_dir;
    QString m_programDir, m_logDir, m_runDir;
    QProcess m_process;
    QProcessEnvironment m_env;
    quint16 m_port = 0;
    QByteArray m_stderr, m_report;
};

// A connected socket, or null. The default connects from this network namespace.
using SocketFactory = std::function<std::unique_ptr<QTcpSocket>(quint16 port)>;
std::unique_ptr<QTcpSocket> ConnectHere(quint16 port);
// The socket is made inside the named network namespace (/run/netns/<name>) and then used here:
// a socket stays in the namespace it was created in.
SocketFactory ConnectInNamespace(const QString &name);
// The socket is owned by `uid` (as a program of that user would own it), made in the named
// network namespace or, with an empty name, in this one.
SocketFactory ConnectAs(uid_t uid, const QString &ns = QString());

class LineClient
{
public:
    explicit LineClient(SocketFactory factory = ConnectHere)
        : m_factory(std::move(factory))
    {
    }

    // Connects and reads the banner line.
    bool connectTo(quint16 port, int ms = 3000);
    QByteArray banner() const { return m_banner; }
    QTcpSocket *socket() { return m_socket.get(); }

    // Sends `raw`, then a line no command answers in kind; returns everything received before
    // that line's reply, so extra or missing bytes show. Empty and ok=false on time-out.
    QByteArray exchange(const QByteArray &raw, bool *ok = nullptr, int ms = 5000);
    // Sends `raw` and returns the next `bytes` bytes received; empty and ok=false on time-out.
    QByteArray send(const QByteArray &raw, qsizetype bytes, bool *ok = nullptr, int ms = 5000);
    // Sends `raw` and collects everything until the service closes the connection.
    QByteArray sendUntilClosed(const QList<QByteArray> &chunks, bool *closed, int ms = 3000);
    void close();

private:
    SocketFactory m_factory;
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_banner;
    QByteArray m_buffer;
    int m_sentinel = 0;
};

// Waits for the stream to hold `n` bytes or to end; bounded by ms.
bool WaitForBytes(QTcpSocket &socket, QByteArray &buffer, const std::function<bool()> &done, int ms);

// In the network namespace `ns`: loopback up and a veth pair whose v0 holds 10.0.1.1/24, so that
// 10.0.1.2 is a gateway routes can be added through. Empty, or what failed.
QString SetUpGatewayLink(const QString &ns);
// Runs `fn` on this thread inside the named network namespace (/run/netns/NS) and comes back;
// false when the namespace could not be entered or left.
bool InNetworkNamespace(const QString &ns, const std::function<void()> &fn);

// Adds the network namespace `ns`; false, with ip's message in `error`, where namespaces cannot be
// made here (no root): the test skips then.
bool AddNetworkNamespace(const QString &ns, QString *error);
// `ip -4 route show [extra]` inside `ns`, or "<ip failed>".
QString NamespaceRoutes(const QString &ns, const QStringList &extra = {});

// `ip` with arguments; its stdout (stderr into `error` when given); exit code through ok.
QString RunIp(const QStringList &arguments, bool *ok = nullptr, QString *error = nullptr);
