// The connections view with 10 000 and 30 000 open TCP connections on loopback in a private
// network namespace (root only): its full build and its in-place refresh against `ss -tanp` in
// the same run, and whether both list the same connections.
#include "client/netinfo/form_networkinfo.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
// Opens real loopback TCP connections and times three ways of listing them: running `ss`, building
// the view in a new form, and refreshing a form already built. For each size, measure() enters a
// new network namespace, has forked holder processes open the sockets, takes the timings and
// compares the two listings as sets of address pairs. The holders must stay alive until both
// listings are taken, because their sockets are what is listed. The result depends on the two sets
// being equal, not on the times.
constexpr int Runs = 5;

bool writeFile(const char *path, const QByteArray &text)
{
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// Takes its own copy, so sorting leaves the caller's run order alone. It needs at least one value.
// Five runs give index 2, the true middle; an even count would give the upper of the two middle
// values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A fresh namespace with loopback up and room for tens of thousands of connections.
bool enterNamespace()
{
    // The holders and `ss` are started from this process afterwards and so inherit the namespace.
    // Calling this again for the next size swaps in another empty one.
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    if (QProcess::execute(QStringLiteral("ip"), {"link", "set", "lo", "up"}) != 0)
        return false;
    // Connections to one listener each need their own client port, hence the wide range. The
    // second setting lifts the cap the kernel puts on the backlog passed to listen().
    return writeFile("/proc/sys/net/ipv4/ip_local_port_range", "1024 65000") &&
           writeFile("/proc/sys/net/core/somaxconn", "65535");
}

// count connections to a listener on 127.0.0.1, both ends held by this process; gives false on
// the first failure.
bool openConnections(int count, std::vector<int> &fds)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind() picks a free one; getsockname() then writes it back into
    // address for the connect() calls below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        ::listen(listener, 65535) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return false;
    fds.push_back(listener);
    const linger reset{1, 0}; // a reset at the end leaves no time-wait sockets behind
    for (int i = 0; i < count; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A blocking connect() returns once the kernel has queued the connection on the listener,
        // so one thread can connect first and accept afterwards without deadlock.
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return false;
        const int accepted = ::accept(listener, nullptr, nullptr);
        if (accepted < 0)
            return false;
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        fds.push_back(client);
        fds.push_back(accepted);
    }
    return true;
}

// Holder processes, each with both ends of up to PerHolder connections (the descriptor limit of
// one process is lower than the sockets needed). Each reports readiness with one byte and holds
// on until its pipe closes.
constexpr int PerHolder = 8000;

struct Holders {
    std::vector<pid_t> pids;
    std::vector<int> release;
};

bool startHolders(int connections, Holders &holders)
{
    // Splits the total into chunks: 30000 becomes 8000, 8000, 8000 and 6000. Every chunk has its
    // own listener, so 10000 connections in two holders make 20002 sockets.
    for (int left = connections; left > 0; left -= PerHolder) {
        const int chunk = std::min(left, PerHolder);
        // The ready pipe carries the child's result to the parent; the release pipe carries no
        // data, and its closing tells the child to exit.
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return false;
        const pid_t pid = ::fork();
        if (pid < 0)
            return false;
        // The child leaves only through _exit(), which skips the exit handlers and stdio buffers
        // copied from the parent; otherwise output still buffered there could be printed twice.
        if (pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            std::vector<int> fds;
            const char ok = openConnections(chunk, fds) ? 1 : 0;
            if (::write(ready[1], &ok, 1) != 1)
                ::_exit(1);
            // Nothing is written to this pipe, so read() blocks until the last write end is closed
            // and then returns 0.
            char byte;
            while (::read(release[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // Recorded before the result is known, so that stopHolders() also releases and reaps a
        // holder that reported failure.
        holders.pids.push_back(pid);
        holders.release.push_back(release[1]);
        char ok = 0;
        // Waits until the whole chunk is open. A child that dies early closes its end, read()
        // returns 0, and that counts as a failure too.
        const bool started = ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
        if (!started)
            return false;
    }
    return true;
}

void stopHolders(Holders &holders)
{
    // Close every pipe before waiting for any child. A later holder inherits the write ends of
    // earlier ones, so waiting for the first while the second still runs would block for good.
    for (int fd : holders.release)
        ::close(fd);
    for (pid_t pid : holders.pids)
        ::waitpid(pid, nullptr, 0);
    holders = Holders();
}

// "local peer" pairs of the IPv4 rows, as `ss -tanp` and the view write them.
QSet<QString> ssPairs(const QByteArray &output)
{
    QSet<QString> pairs;
    const QList<QByteArray> lines = output.split('\n');
    // Starts at 1 to skip the column header. Fields 3 and 4 are the local and peer addresses; the
    // empty piece after the last newline has too few fields and is dropped, and a leading bracket
    // marks IPv6.
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        if (fields.size() >= 5 && !fields[3].startsWith('['))
            pairs.insert(QString::fromLatin1(fields[3] + ' ' + fields[4]));
    }
    return pairs;
}

QSet<QString> viewPairs(const NetinfoTableModel &model)
{
    QSet<QString> pairs;
    for (const NetinfoRow &row : model.rows())
        if (row.cells.value(0) == QLatin1String("TCPv4"))
            pairs.insert(row.cells.value(1) + ' ' +
                         row.cells.value(2).replace(QLatin1String("0.0.0.0:0"), "0.0.0.0:*"));
    return pairs;
}

bool measure(int connections)
{
    if (!enterNamespace()) {
        std::fprintf(stderr, "cannot set up a private network namespace\n");
        return false;
    }
    Holders holders;
    if (!startHolders(connections, holders)) {
        std::fprintf(stderr, "cannot open %d connections\n", connections);
        stopHolders(holders);
        return false;
    }

    std::vector<double> ss, build, refresh;
    QByteArray ssOutput;
    for (int run = 0; run < Runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        QProcess process;
        process.start(QStringLiteral("ss"), {QStringLiteral("-tanp")});
        process.waitForFinished(60000);
        // Reading the output is part of the timed span, as is starting the process. Only the last
        // run's output is kept for the comparison.
        ssOutput = process.readAllStandardOutput();
        ss.push_back(timer.nsecsElapsed() / 1e6);
    }
    TForm_Networkinfo kept;
    for (int run = 0; run < Runs; ++run) {
        // A new form each run makes showView() start from nothing; constructing and configuring it
        // stays outside the timed span.
        TForm_Networkinfo form;
        form.setByName(false);
        QElapsedTimer timer;
        timer.start();
        form.showView(stConnections);
        build.push_back(timer.nsecsElapsed() / 1e6);
    }
    kept.setByName(false);
    // This first build is not timed; it gives the refresh runs below existing rows to work on.
    kept.showView(stConnections);
    for (int run = 0; run < Runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        kept.refresh();
        refresh.push_back(timer.nsecsElapsed() / 1e6);
    }
    const QSet<QString> fromSs = ssPairs(ssOutput), fromView = viewPairs(*kept.model());
    const double ssMs = median(ss), buildMs = median(build), refreshMs = median(refresh);
    std::printf("%6d connections (%d sockets): ss -tanp %.1f ms, full build %.1f ms (%.2fx), refresh %.1f ms "
                "(%.2fx); per socket: build %.2f us, refresh %.2f us; rows: ss %lld, view %lld, same: %s\n",
                connections, int(kept.model()->rowCount()), ssMs, buildMs, buildMs / ssMs, refreshMs,
                refreshMs / ssMs, buildMs * 1000 / kept.model()->rowCount(),
                refreshMs * 1000 / kept.model()->rowCount(), qlonglong(fromSs.size()),
                qlonglong(fromView.size()), fromSs == fromView ? "yes" : "no");
    stopHolders(holders);
    return fromSs == fromView;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_netinfo needs root for its private network namespace\n");
        return 2;
    }
    // Each holder needs two descriptors per connection.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit to the hard one; holders inherit it through fork(). A full holder
    // needs 2 * 8000 descriptors plus its listener, and the 64 extra cover that and the pipes.
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < rlim_t(2 * PerHolder + 64)) {
        std::fprintf(stderr, "the descriptor limit is below %d\n", 2 * PerHolder + 64);
        return 2;
    }
    bool same = true;
    // measure() stands on the left of && so that the larger size still runs after the smaller one
    // has failed.
    for (int connections : {10000, 30000})
        same = measure(connections) && same;
    return same ? 0 : 1;
}
