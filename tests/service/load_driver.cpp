// Implementation of load_driver.h.
#include "load_driver.h"

#include "service_harness.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Bounds only the texts: errorCount goes on counting past it.
constexpr int MaxErrorsKept = 20;
// Length of a line without its CR LF. The scripts send one line of exactly this length, which must
// be answered, and one a byte longer, which must end the connection.
constexpr qsizetype LineLimit = 2048;

// How check() decides that a reply is complete: Exact compares bytes, Time and Who match a pattern
// because their content varies, and Closed wants no bytes at all, only the end of the stream.
enum class Expect { Exact, Time, Who, Closed };

struct Step {
    QByteArray send;
    Expect expect = Expect::Exact;
    QByteArray reply; // Exact
};

// The values index the `kinds` texts in fail(), so the order here and there must agree.
enum class Kind { Ordinary, Slow, Overlong };

// One client connection and its place in its script. Its position in Driver::m_conns is the key
// epoll hands back, while `index` counts within its kind and serves the error texts.
struct Conn {
    int fd = -1;
    Kind kind = Kind::Ordinary;
    int index = 0;
    std::vector<Step> steps;
    size_t step = 0;
    bool connected = false;
    bool bannerSeen = false;
    bool started = false; // the current step's line has been queued
    bool done = false;
    // `in` holds received bytes that no step has consumed yet, `out` holds bytes the kernel has
    // not taken yet. Both may end in the middle of a line.
    QByteArray in, out;
    qint64 sentAtMs = 0;
    // Slow senders: the line dribbled out, how much of it is out.
    QByteArray slowLine;
    // Counts bytes moved from slowLine to `out`; driveSlow() sends the remainder from this offset.
    qsizetype slowSent = 0;
    qint64 nextByteAtMs = 0;
    bool slowRest = false; // the rest of the line has been queued
};

const QRegularExpression &timeLine()
{
    static const QRegularExpression re(QStringLiteral("^[^\\r\\n]+ \\d\\d:\\d\\d:\\d\\d\\r\\n$"));
    return re;
}

const QRegularExpression &whoLine()
{
    static const QRegularExpression re(
        QStringLiteral("^127\\.0\\.0\\.1:\\d+ [^\\r\\n]+ \\d\\d:\\d\\d:\\d\\d$"));
    return re;
}

QByteArray unknownReply(const QByteArray &line)
{
    return "Unknown command: '" + line + "'\r\n";
}

// Adds the line end to the command only; the caller gives the reply with its own CR LF.
Step exact(const QByteArray &line, const QByteArray &reply)
{
    return Step{line + "\r\n", Expect::Exact, reply};
}

// Builds the script of ordinary connection `i`. The branches are tried in order, so a special step
// replaces the one k % 10 would choose: with routes on, connection 20 adds its route at k = 10,
// asks "who" at k = 20 and deletes the route at k = 50. The delete is reached only with at least
// 52 commands, since the last one is "exit".
std::vector<Step> ordinarySteps(int i, const tLoadOptions &o)
{
    std::vector<Step> steps;
    // Must agree with makeSockets(), which gives the odd connections the other uid. The route
    // steps use i % 4 == 0, so they fall on even connections only.
    const bool root = i % 2 == 0;
    const int last = qMax(0, o.commands - 1); // the final command is "exit"
    for (int k = 0; k < last; ++k) {
        // Holds both connection and step number, so a reply delivered to the wrong connection or
        // out of turn does not match.
        const QByteArray probe = "probe-" + QByteArray::number(i) + '-' + QByteArray::number(k);
        if (o.versionOnly) {
            steps.push_back(exact("version", "2.1.0\r\n"));
        } else if (o.routes && i % 4 == 0 && k == 10) {
            steps.push_back(
                exact("route add " + LoadRouteNet(i) + " mask 255.255.255.0 10.0.1.2", "OK, \r\n\r\n"));
        } else if (o.routes && i % 4 == 0 && k == 50) {
            steps.push_back(
                exact("route delete " + LoadRouteNet(i) + " mask 255.255.255.0 10.0.1.2", "OK, \r\n\r\n"));
        } else if (i % 10 == 0 && k == 20) {
            steps.push_back(Step{"who\r\n", Expect::Who, {}});
        } else if (i % 10 == 5 && k == 30) {
            // A line of exactly the limit comes back whole.
            QByteArray line = probe + '-';
            // For connection 5 the line starts as "probe-5-30-", 11 bytes, and 2037 'x' fill it up
            // to 2048.
            line += QByteArray(LineLimit - line.size(), 'x');
            steps.push_back(exact(line, unknownReply(line)));
        } else {
            switch (k % 10) {
            case 0:
            case 8:
                steps.push_back(exact("version", "2.1.0\r\n"));
                break;
            case 2:
                steps.push_back(exact("help", o.helpReply));
                break;
            case 3:
                steps.push_back(Step{"time\r\n", Expect::Time, {}});
                break;
            case 4:
                steps.push_back(exact("VERSION", "2.1.0\r\n"));
                break;
            case 5:
                steps.push_back(exact("system", o.systemReply));
                break;
            case 7:
                // Refused for a peer that may not change the system; a mask with a hole for root.
                steps.push_back(exact(root ? "route add 10.9.0.0 mask 255.0.255.0 10.0.1.2"
                                           : "route add 10.9.0.0 mask 255.255.0.0 10.0.1.2",
                                      "FAIL\r\n"));
                break;
            default:
                steps.push_back(exact(probe, unknownReply(probe)));
                break;
            }
        }
    }
    // Added even when o.commands is 0 or 1, so a script ends in a Closed step and check() does not
    // run past its end.
    steps.push_back(Step{"exit\r\n", Expect::Closed, {}});
    return steps;
}

// Runs all connections from one thread over non-blocking sockets. run() makes and connects them,
// then epoll events lead to flush() for output and onReadable() for input; check() matches the
// input against the current step and startStep() queues the next one. A connection ends once,
// through fail() or onClosed(), and both go through finish(), which keeps the counters that end
// the loop.
class Driver
{
public:
    explicit Driver(const tLoadOptions &o)
        : m_o(o)
    {
    }
    // finish() sets fd to -1, so only sockets still open are closed here, such as those made
    // before a later one failed.
    ~Driver()
    {
        for (Conn &c : m_conns)
            if (c.fd >= 0)
                ::close(c.fd);
        if (m_epoll >= 0)
            ::close(m_epoll);
    }

    tLoadResult run();

private:
    bool makeSockets();
    void fail(Conn &c, const QString &why);
    void finish(Conn &c);
    void startStep(Conn &c);
    void flush(Conn &c);
    void onReadable(Conn &c);
    void onClosed(Conn &c);
    void check(Conn &c);
    void watch(Conn &c);
    void driveSlow(qint64 now);
    qint64 now() const { return m_clock.elapsed(); }

    // A reference, not a copy: the options must outlive the driver, as they do in RunLoad().
    const tLoadOptions &m_o;
    tLoadResult m_r;
    std::vector<Conn> m_conns;
    int m_epoll = -1;
    // Ordinary connections not yet done, whether by success or failure. At 0 the slow senders may
    // complete their lines.
    int m_ordinaryLeft = 0;
    // Sockets whose connect was tried and that finish() has not closed; the loop in run() ends at
    // 0.
    int m_open = 0;
    QElapsedTimer m_clock;
};

bool Driver::makeSockets()
{
    const int total = m_o.connections + m_o.slowSenders + m_o.overlongSenders;
    // Sized once and not again: epoll carries positions in this vector, and references to its
    // elements are held across calls.
    m_conns.resize(size_t(total));
    bool made = true;
    // Only creation needs the namespace: a socket stays in the one it was made in, so connecting
    // and all traffic can run outside it.
    const auto create = [&] {
        for (int n = 0; n < total; ++n) {
            Conn &c = m_conns[size_t(n)];
            const bool other = n < m_o.connections && n % 2 == 1;
            // A socket belongs to the file-system uid of the thread that makes it.
            const int previous = other ? ::setfsuid(m_o.otherUid) : -1;
            c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            // Put back at once, so the next, even-numbered socket is made under the process's own
            // uid again.
            if (other)
                ::setfsuid(uid_t(previous));
            if (c.fd < 0) {
                made = false;
                return;
            }
        }
    };
    if (m_o.ns.isEmpty())
        create();
    else if (!InNetworkNamespace(m_o.ns, create))
        return false;
    return made;
}

// Records the error and closes the connection. Later calls for the same connection do nothing, so
// it adds at most one to errorCount and m_ordinaryLeft drops only once.
void Driver::fail(Conn &c, const QString &why)
{
    if (c.done)
        return;
    ++m_r.errorCount;
    if (m_r.errors.size() < MaxErrorsKept) {
        static const char *const kinds[] = {"connection", "slow sender", "overlong sender"};
        // `why` goes in last because it often holds percent-encoded bytes; a later arg() could
        // take such a sequence for a place marker.
        m_r.errors << QStringLiteral("%1 %2, step %3: %4")
                          .arg(QLatin1String(kinds[int(c.kind)]))
                          .arg(c.index)
                          .arg(c.step)
                          .arg(why);
    }
    finish(c);
}

// Must run once per connection, as the counters are lowered without a check of `done`: fail() and
// the callers of onClosed() test it first.
void Driver::finish(Conn &c)
{
    c.done = true;
    if (c.fd >= 0) {
        ::close(c.fd); // also leaves the epoll set
        c.fd = -1;
        --m_open;
    }
    // Failures count too, otherwise one broken connection would keep the slow senders waiting
    // until the time limit.
    if (c.kind == Kind::Ordinary)
        --m_ordinaryLeft;
}

void Driver::watch(Conn &c)
{
    if (c.fd < 0)
        return;
    // Writability is also how a pending connect reports its outcome, so it stays watched until
    // `connected` is set. After that it is asked for only with output waiting: epoll is
    // level-triggered here, and an idle writable socket would wake the loop without end.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (c.out.isEmpty() && c.connected ? 0u : uint32_t(EPOLLOUT));
    ev.data.u32 = uint32_t(&c - m_conns.data());
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &ev);
}

// Sends what the kernel will take and leaves the rest in `out` for the next EPOLLOUT. It may end
// the connection through fail(), so callers must look at `done` before they go on.
void Driver::flush(Conn &c)
{
    const qsizetype before = c.out.size();
    while (!c.out.isEmpty()) {
        // Without MSG_NOSIGNAL, a write to a connection closed by the other side would raise
        // SIGPIPE and by default end the whole test process.
        const ssize_t n = ::send(c.fd, c.out.constData(), size_t(c.out.size()), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                break;
            fail(c, QStringLiteral("send: %1").arg(QString::fromLocal8Bit(strerror(errno))));
            return;
        }
        c.out.remove(0, n);
    }
    // Writable is watched only while output waits.
    if (before > 0 || !c.out.isEmpty())
        watch(c);
}

// Queues the current step's line and starts its clock. The caller advances `step` first. Slow
// senders skip this for their first step, whose line comes from driveSlow().
void Driver::startStep(Conn &c)
{
    if (c.step >= c.steps.size()) {
        fail(c, QStringLiteral("no step left"));
        return;
    }
    c.started = true;
    c.sentAtMs = now();
    c.out += c.steps[c.step].send;
    flush(c);
}

// Keeps each slow sender in the middle of a line for as long as ordinary connections are busy, one
// byte a second, then sends the rest at once. With 12 of the 407 bytes of "slow-0-sss..." out, the
// other 395 follow together with CR LF, and check() then waits for the reply to the whole line.
void Driver::driveSlow(qint64 t)
{
    for (Conn &c : m_conns) {
        if (c.kind != Kind::Slow || c.done || !c.bannerSeen || c.slowRest)
            continue;
        if (m_ordinaryLeft == 0) {
            // The others are through: the rest of the line, and its reply is checked.
            m_r.slowBytesSent += c.slowSent;
            c.slowRest = true;
            // Set here because startStep() is not used for this line; until then check() treats a
            // received byte as an error.
            c.started = true;
            c.sentAtMs = t;
            c.out += c.slowLine.mid(c.slowSent) + "\r\n";
            flush(c);
        } else if (t >= c.nextByteAtMs && c.slowSent < c.slowLine.size()) {
            c.out += c.slowLine.at(c.slowSent++);
            c.nextByteAtMs = t + 1000;
            flush(c);
        }
    }
}

// Consumes as many complete replies from `in` as it holds and starts the next step after each one.
// An incomplete reply leaves `in` untouched and returns, so matching begins again from the reply's
// first byte when more arrives.
void Driver::check(Conn &c)
{
    while (!c.done) {
        if (!c.bannerSeen) {
            const QByteArray banner = LoadExpectedBanner();
            if (c.in.size() < banner.size()) {
                // A wrong beginning fails at once instead of waiting for bytes that may not come;
                // an empty `in` is a prefix too and just waits.
                if (!banner.startsWith(c.in))
                    return fail(
                        c, QStringLiteral("banner %1").arg(QString::fromLatin1(c.in.toPercentEncoding())));
                return;
            }
            if (!c.in.startsWith(banner))
                return fail(
                    c,
                    QStringLiteral("banner %1").arg(QString::fromLatin1(c.in.left(80).toPercentEncoding())));
            c.in.remove(0, banner.size());
            c.bannerSeen = true;
            // A slow sender starts no step here: driveSlow() sends its first byte on its next
            // pass.
            if (c.kind == Kind::Slow) {
                c.nextByteAtMs = now();
                return;
            }
            startStep(c);
            continue;
        }
        // Reached by a slow sender whose line is still incomplete: the service owes it nothing
        // yet, so received bytes are an error.
        if (!c.started || c.step >= c.steps.size()) {
            if (!c.in.isEmpty())
                return fail(c, QStringLiteral("unexpected bytes %1")
                                   .arg(QString::fromLatin1(c.in.left(80).toPercentEncoding())));
            return;
        }
        const Step &s = c.steps[c.step];
        qsizetype used = 0;
        switch (s.expect) {
        case Expect::Exact:
            if (c.in.size() < s.reply.size()) {
                // The same early check as for the banner. Both texts go into one arg() call, so
                // percent signs in the first are not taken for markers of the second.
                if (!s.reply.startsWith(c.in))
                    return fail(c, QStringLiteral("expected %1, got %2")
                                       .arg(QString::fromLatin1(s.reply.left(80).toPercentEncoding()),
                                            QString::fromLatin1(c.in.left(80).toPercentEncoding())));
                return;
            }
            if (!c.in.startsWith(s.reply))
                return fail(c, QStringLiteral("expected %1, got %2")
                                   .arg(QString::fromLatin1(s.reply.left(80).toPercentEncoding()),
                                        QString::fromLatin1(c.in.left(80).toPercentEncoding())));
            used = s.reply.size();
            break;
        case Expect::Time: {
            const qsizetype end = c.in.indexOf("\r\n");
            if (end < 0)
                return;
            const QByteArray line = c.in.left(end + 2);
            if (!timeLine().match(QString::fromUtf8(line)).hasMatch())
                return fail(
                    c, QStringLiteral("time reply %1").arg(QString::fromLatin1(line.toPercentEncoding())));
            used = end + 2;
            break;
        }
        case Expect::Who: {
            static const QByteArray head = "There are ";
            const qsizetype end = c.in.indexOf("\r\n");
            if (end < 0)
                return;
            const QByteArray first = c.in.left(end);
            bool ok = false;
            // 17 is the length of " connected users:". "There are 12 connected users:" has 29
            // bytes, and 29 - 10 - 17 leaves the 2 digits.
            const int n = first.startsWith(head) && first.endsWith(" connected users:")
                              ? first.mid(head.size(), first.size() - head.size() - 17).toInt(&ok)
                              : -1;
            // The asking connection is itself connected, so 0 is wrong. The upper bound is this
            // run's connections, so the check assumes that the service has no other clients.
            if (!ok || n < 1 || n > int(m_conns.size()))
                return fail(
                    c, QStringLiteral("who reply %1").arg(QString::fromLatin1(first.toPercentEncoding())));
            // `at` walks over the n entries without removing them. If one is incomplete, the whole
            // reply is parsed anew on the next call.
            qsizetype at = end + 2;
            for (int line = 0; line < n; ++line) {
                const qsizetype e = c.in.indexOf("\r\n", at);
                if (e < 0)
                    return; // more to come
                const QByteArray entry = c.in.mid(at, e - at);
                if (!whoLine().match(QString::fromUtf8(entry)).hasMatch())
                    return fail(
                        c, QStringLiteral("who line %1").arg(QString::fromLatin1(entry.toPercentEncoding())));
                at = e + 2;
            }
            used = at;
            break;
        }
        case Expect::Closed:
            if (!c.in.isEmpty())
                return fail(c, QStringLiteral("a reply where none was due: %1")
                                   .arg(QString::fromLatin1(c.in.left(80).toPercentEncoding())));
            return; // the end of the stream completes it
        }
        c.in.remove(0, used);
        // Slow and overlong connections stay out of the command count and the longest wait, which
        // describe the ordinary load.
        if (c.kind == Kind::Ordinary) {
            ++m_r.commandsAnswered;
            // Measured from queuing the line to matching the complete reply, so time spent waiting
            // to send counts as well.
            m_r.longestWaitMs = qMax(m_r.longestWaitMs, now() - c.sentAtMs);
        }
        // Comes before startStep(), which sends the line at the new position. `s` still refers to
        // the old step and must not be used for the new one.
        ++c.step;
        startStep(c);
    }
}

// Reads until the socket has nothing more, then matches once. On the end of the stream check()
// runs first, because the last reply may have arrived together with it; only a connection still
// not done then goes to onClosed().
void Driver::onReadable(Conn &c)
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            c.in.append(buffer, n);
            continue;
        }
        if (n == 0) {
            check(c);
            if (!c.done)
                onClosed(c);
            return;
        }
        // After an interrupted call the unread data is still there, and level-triggered epoll
        // reports it again.
        if (errno == EAGAIN || errno == EINTR)
            break;
        // A reset is what a closed connection may look like after unread data.
        check(c);
        if (!c.done)
            onClosed(c);
        return;
    }
    check(c);
}

// The end of the stream counts as success only if the banner was seen, the current step is Closed
// and no byte is left over; at any other point of the script it is an error.
void Driver::onClosed(Conn &c)
{
    const bool expected =
        c.bannerSeen && c.step < c.steps.size() && c.steps[c.step].expect == Expect::Closed && c.in.isEmpty();
    if (!expected)
        return fail(c, QStringLiteral("closed by the service (%1 bytes unmatched)").arg(c.in.size()));
    switch (c.kind) {
    case Kind::Ordinary:
        ++m_r.finished;
        // The "exit" step has no reply and does not pass the counter in check(), so it is counted
        // here. With 100 commands, a finished connection adds 99 there and 1 here.
        ++m_r.commandsAnswered;
        // Time since the start of the whole run, not since this connection's own connect.
        m_r.finishMs.push_back(now());
        break;
    case Kind::Slow:
        ++m_r.slowFinished;
        break;
    case Kind::Overlong:
        ++m_r.overlongClosed;
        break;
    }
    finish(c);
}

tLoadResult Driver::run()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0 || !makeSockets()) {
        m_r.errors << QStringLiteral("cannot make %1 sockets: %2")
                          .arg(m_o.connections + m_o.slowSenders + m_o.overlongSenders)
                          .arg(QString::fromLocal8Bit(strerror(errno)));
        m_r.errorCount = 1;
        return m_r;
    }
    // The three kinds lie one after another in m_conns. With 100 ordinary, 5 slow and 2 overlong
    // senders, positions 0 to 99 are ordinary, 100 to 104 slow, 105 and 106 overlong.
    for (size_t n = 0; n < m_conns.size(); ++n) {
        Conn &c = m_conns[n];
        const int i = int(n);
        if (i < m_o.connections) {
            c.kind = Kind::Ordinary;
            c.index = i;
            c.steps = ordinarySteps(i, m_o);
        } else if (i < m_o.connections + m_o.slowSenders) {
            c.kind = Kind::Slow;
            c.index = i - m_o.connections;
            c.slowLine = "slow-" + QByteArray::number(c.index) + '-' + QByteArray(400, 's');
            // The first step sends nothing itself, since driveSlow() feeds the line; it is there
            // for its reply.
            c.steps = {Step{{}, Expect::Exact, unknownReply(c.slowLine)},
                       Step{"exit\r\n", Expect::Closed, {}}};
        } else {
            c.kind = Kind::Overlong;
            // "overlong-" is 9 bytes and 2040 'y' follow, 2049 in all: one more than LineLimit.
            c.index = i - m_o.connections - m_o.slowSenders;
            // The reply to the line before the overlong one still comes; then the end, no reply.
            c.steps = {exact("version", "2.1.0\r\n"),
                       Step{"overlong-" + QByteArray(LineLimit + 1 - 9, 'y') + "\r\n", Expect::Closed, {}}};
        }
    }
    m_ordinaryLeft = m_o.connections;
    m_clock.start();

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_o.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (Conn &c : m_conns) {
        // Counted before the connect, because fail() lowers it again through finish() when the
        // connect is refused at once.
        ++m_open;
        if (::connect(c.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            fail(c, QStringLiteral("connect: %1").arg(QString::fromLocal8Bit(strerror(errno))));
            continue;
        }
        epoll_event ev{};
        // EPOLLOUT is asked for even if connect() succeeded at once, since `connected` is set only
        // when the first event is handled.
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        ev.data.u32 = uint32_t(&c - m_conns.data());
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd, &ev);
    }

    std::vector<epoll_event> events(256);
    while (m_open > 0 && now() < m_o.timeLimitMs) {
        // Waits at most 100 ms, so the time limit and the slow senders' next bytes are looked at
        // even when no socket has news.
        const int n = ::epoll_wait(m_epoll, events.data(), int(events.size()), 100);
        for (int e = 0; e < n; ++e) {
            Conn &c = m_conns[events[size_t(e)].data.u32];
            if (c.done)
                continue;
            const uint32_t what = events[size_t(e)].events;
            if (!c.connected && (what & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                // A non-blocking connect leaves its result in SO_ERROR: 0 means connected,
                // otherwise it is the errno value for the report.
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                if (error != 0) {
                    fail(c, QStringLiteral("connect: %1").arg(QString::fromLocal8Bit(strerror(error))));
                    continue;
                }
                c.connected = true;
                watch(c);
            }
            if (what & EPOLLOUT)
                flush(c);
            if (!c.done && (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
                onReadable(c);
        }
        if (m_o.slowSenders > 0)
            driveSlow(now());
        // An elapsedMs of 0 means not yet set, so the time is taken when the last ordinary
        // connection ends and the slow senders' remaining work does not change it.
        if (m_ordinaryLeft == 0 && m_r.elapsedMs == 0)
            m_r.elapsedMs = now();
    }
    if (m_r.elapsedMs == 0)
        m_r.elapsedMs = now();
    // Whatever is still open at the time limit becomes an error that names how far the connection
    // came, and fail() closes it.
    for (Conn &c : m_conns)
        if (!c.done)
            fail(c, QStringLiteral("not done within %1 ms (%2, %3 bytes unmatched)")
                        .arg(m_o.timeLimitMs)
                        .arg(!c.connected    ? QStringLiteral("not connected")
                             : !c.bannerSeen ? QStringLiteral("no banner")
                                             : QStringLiteral("waiting for a reply"))
                        .arg(c.in.size()));
    // percentileMs() picks by position and needs ascending order.
    std::sort(m_r.finishMs.begin(), m_r.finishMs.end());
    return m_r;
}
} // namespace

// Takes the entry at p percent of the count, rounded down. With 200 times, p = 50 gives position
// 100; p = 100 would give 200, one past the end, and is held at 199. Returns -1 if no connection
// finished.
qint64 tLoadResult::percentileMs(double p) const
{
    if (finishMs.empty())
        return -1;
    const size_t at = std::min(finishMs.size() - 1, size_t(p / 100.0 * double(finishMs.size())));
    return finishMs[at];
}

QByteArray LoadRouteNet(int i)
{
    return "10." + QByteArray::number(200 + i / 256) + '.' + QByteArray::number(i % 256) + ".0";
}

// check() compares these bytes with the start of the stream, so the text and its CR LF must match
// exactly.
QByteArray LoadExpectedBanner()
{
    return "Welcome to Orvane server\r\n";
}

tLoadResult RunLoad(const tLoadOptions &options)
{
    Driver driver(options);
    return driver.run();
}

// Returns the default-made tMemory if the status file cannot be opened, for example because the
// process is gone; a field whose line is missing keeps its default too.
tMemory ProcessMemory(qint64 pid)
{
    tMemory m;
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return m;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // Takes the first word after the key: "VmRSS:   5120 kB" gives 5120.
        const auto value = [&](const char *key) {
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLongLong();
        };
        if (line.startsWith("VmRSS:"))
            m.rssKiB = value("VmRSS:");
        else if (line.startsWith("VmHWM:"))
            m.hwmKiB = value("VmHWM:");
    }
    return m;
}

// Raises this process's soft limit and never lowers it. Returns the limit then in force, which may
// be below `wanted`, or -1 if it cannot be read, so the caller has to compare.
qint64 RaiseOpenFileLimit(qint64 wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (rlim_t(wanted) > limit.rlim_cur) {
        // Root may raise the hard limit too.
        if (rlim_t(wanted) > limit.rlim_max) {
            rlimit raised{rlim_t(wanted), rlim_t(wanted)};
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                return wanted;
        }
        // Without the right to raise the hard limit, the soft one goes as far as it allows: 20000
        // wanted with a hard limit of 4096 gives 4096. Reading it back afterwards makes the result
        // the real value even if the call failed.
        limit.rlim_cur = std::min(rlim_t(wanted), limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return qint64(limit.rlim_cur);
}
