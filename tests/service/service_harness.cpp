// Implementation of service_harness.h.
#include "service_harness.h"

#include "platform/registry/registry.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <cstdio>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

// Runs a private copy of orvaneserv as a child process, reads its start report and logs, and talks
// to it over TCP. The calls go in the order prepare, start, waitUntilListening, stop: prepare
// fills the directories and the environment that start hands over, and waitUntilListening replaces
// the requested port by the reported one. LineClient takes its sockets from a factory and keeps
// bytes beyond the reply it returned in m_buffer, so a surplus shows up in the next call. The ip
// helpers build network namespaces, and InNetworkNamespace moves the calling thread into one,
// which ConnectAs uses to make sockets there.
ServiceUnderTest::ServiceUnderTest() = default;

// Covers a test that ended without stop(). The wait lets the killed process go before the members
// do: m_dir is declared first, so it is destroyed last and then removes the directories the
// process was using.
ServiceUnderTest::~ServiceUnderTest()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

QString ServiceUnderTest::binary() const
{
    return QDir(m_programDir).filePath(QStringLiteral("orvaneserv"));
}

QString ServiceUnderTest::path(const QString &name) const
{
    return m_dir.filePath(name);
}

// Works once per object: QFile::copy does not overwrite, so a second call finds the copied binary
// and returns false. The environment is rebuilt at the end, so changes made through environment()
// must come after this call.
bool ServiceUnderTest::prepare(const QString &iniRegPath, const QString &hiveKey, const QStringList &general)
{
    if (!m_dir.isValid())
        return false;
    // With VELMORA_BIN_DIR unset the path is relative, and the binary is looked for in the working
    // directory.
    const QString built =
        QDir(qEnvironmentVariable("VELMORA_BIN_DIR")).filePath(QStringLiteral("orvaneserv"));
    const QDir root(m_dir.path());
    for (const char *sub : {"program", "logs", "run"})
        root.mkpath(QString::fromLatin1(sub));
    m_programDir = root.filePath(QStringLiteral("program"));
    m_logDir = root.filePath(QStringLiteral("logs"));
    m_runDir = root.filePath(QStringLiteral("run"));
    if (!QFile::copy(built, binary()))
        return false;
    // Null and empty differ here: null writes no file at all and drops the `general` lines too,
    // while an empty, non-null path writes "RegPath=" with nothing after it.
    if (!iniRegPath.isNull()) {
        QFile ini(QDir(m_programDir).filePath(QStringLiteral("application.ini")));
        if (!ini.open(QIODevice::WriteOnly))
            return false;
        ini.write("[GENERAL]\r\nRegPath=" + iniRegPath.toUtf8() + "\r\n");
        for (const QString &line : general)
            ini.write(line.toUtf8() + "\r\n");
    }
    const QString hive = root.filePath(QStringLiteral("hklm.ini"));
    if (!hiveKey.isEmpty()) {
        // The hive file is written through the registry stand-in itself, so its format is the
        // one the service reads.
        const QByteArray old = qgetenv("VELMORA_HKLM");
        // The variable points at the private hive just for createKey and is set back before the
        // result is checked, so the failing path restores it too.
        qputenv("VELMORA_HKLM", hive.toUtf8());
        const bool created = Registry(RegistryHive::LocalMachine).createKey(hiveKey);
        qputenv("VELMORA_HKLM", old);
        if (!created)
            return false;
    }
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("VELMORA_HKLM"), hive);
    m_env.insert(QStringLiteral("VELMORA_SERVICE_RUN_DIR"), m_runDir);
    // systemd sets these two for a unit's processes. If the tests themselves run in a unit, the
    // service would otherwise inherit them and take that unit's notify socket and invocation for
    // its own.
    m_env.remove(QStringLiteral("NOTIFY_SOCKET"));
    m_env.remove(QStringLiteral("INVOCATION_ID"));
    return true;
}

// Clears the previous run's report and leftover stderr, so that waitUntilListening cannot answer
// from an earlier start. Nothing is returned: a process that did not start is seen there as not
// running.
void ServiceUnderTest::start(quint16 port, const QStringList &extra, const QStringList &wrapper,
                             bool foreground)
{
    m_port = port;
    m_stderr.clear();
    m_report.clear();
    QStringList args;
    if (foreground)
        args << QStringLiteral("--foreground");
    args << QStringLiteral("--port") << QString::number(port) << QStringLiteral("--log-dir") << m_logDir
         << extra;
    m_process.setProcessEnvironment(m_env);
    // stderr is read for the start report and passed on (waitUntilListening, stop).
    m_process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    // waitForReadyRead reacts to the current read channel, which is stdout by default; without
    // this line the wait for the report would not wake on stderr.
    m_process.setReadChannel(QProcess::StandardError);
    if (wrapper.isEmpty()) {
        m_process.start(binary(), args);
    } else {
        // {"ip", "netns", "exec", ns} becomes the program "ip" with the arguments netns exec ns
        // <binary> --foreground and so on. ip replaces itself by the service, so the SIGTERM of
        // stop() and the exit code are the service's own.
        m_process.start(wrapper.first(), wrapper.mid(1) + QStringList{binary()} + args);
    }
    m_process.waitForStarted(5000);
}

bool ServiceUnderTest::waitUntilListening(int ms)
{
    static const QByteArray listening = "orvaneserv: listening on 127.0.0.1 port ";
    QDeadlineTimer deadline(ms);
    while (m_report.isEmpty()) {
        const QByteArray got = m_process.readAllStandardError();
        std::fwrite(got.constData(), 1, size_t(got.size()), stderr);
        m_stderr += got;
        qsizetype end;
        // Takes complete lines only; an unfinished line stays in m_stderr until its end arrives.
        // Lines before the report are dropped here, having been passed on above.
        while (m_report.isEmpty() && (end = m_stderr.indexOf('\n')) >= 0) {
            const QByteArray line = m_stderr.left(end);
            m_stderr.remove(0, end + 1);
            if (line.startsWith("orvaneserv: listening on ") || line.startsWith("orvaneserv: not listening"))
                m_report = line;
        }
        if (!m_report.isEmpty())
            break;
        // Checked after the read, so a service that writes its report and ends at once is still
        // heard.
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return false;
        // The remaining time may have run down to 0 since the check above, hence the minimum of 1
        // ms.
        m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    // A report of listening on another address, or of not listening, ends the loop as well but
    // fails here; startReport() then still holds the line.
    if (!m_report.startsWith(listening))
        return false;
    bool ok = false;
    const uint port = m_report.mid(listening.size()).trimmed().toUInt(&ok);
    // After start(7800) a report of port 7801 is a failure; after start(0) any port from 1 to
    // 65535 is accepted.
    if (!ok || port == 0 || port > 65535 || (m_port != 0 && port != m_port))
        return false;
    m_port = quint16(port);
    return true;
}

bool ServiceUnderTest::stop(int ms)
{
    // A service that ended before the call is judged by how it ended, so an earlier crash still
    // gives false.
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    m_process.terminate();
    const bool ended = m_process.waitForFinished(ms);
    if (!ended) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    // Nothing reads stderr between the start report and this point, so what the service wrote
    // meanwhile is passed on now.
    const QByteArray rest = m_process.readAllStandardError();
    std::fwrite(rest.constData(), 1, size_t(rest.size()), stderr);
    return ended && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

// The lines "<date> 9:05:07: a", "b" and "<date> 9:05:08: c" give two entries, "a\r\nb" and "c". A
// file that cannot be opened gives the same empty list as an empty one.
QStringList ServiceUnderTest::logEntries(const QString &fileName) const
{
    QFile f(QDir(m_logDir).filePath(fileName));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression stamp(QStringLiteral("^.*?\\d{1,2}:\\d{2}:\\d{2}: "));
    QStringList entries;
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        // A log ending in CR LF leaves an empty last piece after the split, which is no entry.
        // Empty lines further up are kept as continuations.
        if (i == lines.size() - 1 && line.isEmpty())
            break;
        const QRegularExpressionMatch m = stamp.match(line);
        if (m.hasMatch())
            entries << line.mid(m.capturedLength());
        else if (!entries.isEmpty())
            entries.last() += QStringLiteral("\r\n") + line;
        else
            entries << line;
    }
    return entries;
}

// Reads the whole log again every 20 ms. An entry written before the call counts too, and with
// `ms` 0 the log is not looked at.
bool ServiceUnderTest::waitForLogEntry(const QString &text, int ms) const
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (logEntries(QStringLiteral("vpnservicelog.txt")).contains(text))
            return true;
        QThread::msleep(20);
    }
    return false;
}

std::unique_ptr<QTcpSocket> ConnectHere(quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port);
    if (!socket->waitForConnected(2000))
        return nullptr;
    return socket;
}

SocketFactory ConnectInNamespace(const QString &name)
{
    return ConnectAs(0, name);
}

// The returned function holds copies of `uid` and `ns`, so it can outlive the arguments.
SocketFactory ConnectAs(uid_t uid, const QString &ns)
{
    return [uid, ns](quint16 port) -> std::unique_ptr<QTcpSocket> {
        int fd = -1;
        // A socket belongs to the file-system uid of the thread that makes it.
        const auto makeSocket = [&] {
            // Runs inside the namespace switch, so the namespace files are opened and closed under
            // the thread's usual uid. The previous uid is put back right after the socket is made.
            const int previous = ::setfsuid(uid);
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::setfsuid(uid_t(previous));
        };
        if (ns.isEmpty()) {
            makeSocket();
        } else {
            // If the namespace cannot be entered, makeSocket does not run and fd stays -1, which
            // the next check turns into null.
            InNetworkNamespace(ns, makeSocket);
        }
        if (fd < 0)
            return nullptr;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return nullptr;
        }
        auto socket = std::make_unique<QTcpSocket>();
        // From success on the QTcpSocket owns the descriptor and closes it; until then each
        // failing path must close it here.
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            return nullptr;
        }
        return socket;
    };
}

// Tests done() before reading, so bytes already in `buffer` can be enough. After the peer closed,
// bytes still waiting are read first; false comes once none are left.
bool WaitForBytes(QTcpSocket &socket, QByteArray &buffer, const std::function<bool()> &done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        if (socket.bytesAvailable() == 0) {
            if (socket.state() != QAbstractSocket::ConnectedState)
                return false;
            socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        }
        buffer += socket.readAll();
    }
    return true;
}

bool LineClient::connectTo(quint16 port, int ms)
{
    m_socket = m_factory(port);
    m_buffer.clear();
    m_banner.clear();
    if (!m_socket)
        return false;
    const bool got = WaitForBytes(
        *m_socket, m_buffer, [this] { return m_buffer.contains("\r\n"); }, ms);
    if (!got)
        return false;
    // Only the banner line is cut off. For "Hi\r\nX" `end` is 4, and "X" stays in m_buffer to show
    // up in the next reply.
    const qsizetype end = m_buffer.indexOf("\r\n") + 2;
    m_banner = m_buffer.left(end);
    m_buffer.remove(0, end);
    return true;
}

// Needs a successful connectTo() first. Bytes left over from earlier calls count: with 3 buffered
// and `bytes` 10, it waits for 7 more. After a time-out, what came stays buffered.
QByteArray LineClient::send(const QByteArray &raw, qsizetype bytes, bool *ok, int ms)
{
    m_socket->write(raw);
    m_socket->flush();
    const bool got = WaitForBytes(
        *m_socket, m_buffer, [&] { return m_buffer.size() >= bytes; }, ms);
    if (ok)
        *ok = got;
    if (!got)
        return {};
    const QByteArray reply = m_buffer.left(bytes);
    m_buffer.remove(0, bytes);
    return reply;
}

// The third call sends "sentinel-3" and waits for "Unknown command: 'sentinel-3'\r\n". The growing
// number keeps a late reply to an earlier sentinel from matching. `raw` must bring its own line
// ending, or the sentinel would be joined to its last line.
QByteArray LineClient::exchange(const QByteArray &raw, bool *ok, int ms)
{
    const QByteArray sentinel = "sentinel-" + QByteArray::number(++m_sentinel);
    const QByteArray tail = "Unknown command: '" + sentinel + "'\r\n";
    m_socket->write(raw + sentinel + "\r\n");
    m_socket->flush();
    const bool got = WaitForBytes(
        *m_socket, m_buffer, [&] { return m_buffer.contains(tail); }, ms);
    if (ok)
        *ok = got;
    if (!got)
        return {};
    const qsizetype at = m_buffer.indexOf(tail);
    const QByteArray reply = m_buffer.left(at);
    m_buffer.remove(0, at + tail.size());
    return reply;
}

// Unlike `ok` in the other calls, `closed` must not be null. Bytes buffered before the call are
// part of the result.
QByteArray LineClient::sendUntilClosed(const QList<QByteArray> &chunks, bool *closed, int ms)
{
    for (const QByteArray &chunk : chunks) {
        m_socket->write(chunk);
        // Pushes each chunk out before the next is written, so they are not simply gathered into
        // one write.
        m_socket->waitForBytesWritten(1000);
    }
    const bool ended = WaitForBytes(
        *m_socket, m_buffer, [this] { return m_socket->state() != QAbstractSocket::ConnectedState; }, ms);
    // The condition above looks only at the connection's state, so the wait can end with the last
    // bytes still unread in the socket.
    m_buffer += m_socket->readAll();
    *closed = ended;
    return std::exchange(m_buffer, {});
}

void LineClient::close()
{
    if (m_socket)
        m_socket->abort();
    m_socket.reset();
}

// If ip cannot be started or takes longer than 10 s, `ok` is false; in the latter case the
// destructor of `p` kills it.
QString RunIp(const QStringList &arguments, bool *ok, QString *error)
{
    QProcess p;
    p.start(QStringLiteral("ip"), arguments);
    const bool finished = p.waitForFinished(10000);
    if (ok)
        *ok = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (error)
        *error = QString::fromLocal8Bit(p.readAllStandardError());
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

QString SetUpGatewayLink(const QString &ns)
{
    const QList<QStringList> steps = {
        {"-n", ns, "link", "set", "lo", "up"},
        {"-n", ns, "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {"-n", ns, "link", "set", "v0", "up"},
        {"-n", ns, "link", "set", "v1", "up"},
        {"-n", ns, "addr", "add", "10.0.1.1/24", "dev", "v0"},
    };
    for (const QStringList &step : steps) {
        bool ok = false;
        QString error;
        RunIp(step, &ok, &error);
        if (!ok)
            return step.join(u' ') + QStringLiteral(": ") + error;
    }
    return QString();
}

bool AddNetworkNamespace(const QString &ns, QString *error)
{
    bool ok = false;
    RunIp({QStringLiteral("netns"), QStringLiteral("add"), ns}, &ok, error);
    return ok;
}

QString NamespaceRoutes(const QString &ns, const QStringList &extra)
{
    bool ok = false;
    const QString out = RunIp(QStringList{QStringLiteral("-n"), ns, QStringLiteral("-4"),
                                          QStringLiteral("route"), QStringLiteral("show")} +
                                  extra,
                              &ok);
    // An empty table gives an empty string, so a failure gets a text of its own to tell the two
    // apart.
    return ok ? out : QStringLiteral("<ip failed>");
}

bool InNetworkNamespace(const QString &ns, const std::function<void()> &fn)
{
    // Opened before the switch, as the way back. setns moves only the calling thread, so `fn` must
    // do its work on this thread; O_CLOEXEC keeps both descriptors out of programs it starts.
    const int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target =
        ::open(QStringLiteral("/run/netns/%1").arg(ns).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    // If either descriptor is missing or the switch fails, `fn` is not called.
    bool ok = self >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (ok) {
        fn();
        ok = ::setns(self, CLONE_NEWNET) == 0;
    }
    if (self >= 0)
        ::close(self);
    if (target >= 0)
        ::close(target);
    return ok;
}
