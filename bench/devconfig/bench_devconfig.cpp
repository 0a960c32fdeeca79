// 1 MB configuration file to the lab unit 1122334455 from the PC's local address: the protocol
// module's FileTransfer (start, 1000-byte blocks each answered, end; socket closed and reopened
// between the steps) against a baseline that sends the same three steps from one plain socket,
// each block waiting for its answer with a blocking receive. Rounds alternate; medians and
// their ratio are printed, and beside them the processor time this thread spent per block in
// each sender (the unit's own time is the same for both and dominates the wall time on a busy
// machine). Usage: bench_devconfig [ROUNDS] (default 5).
#include "client/devconfig/frm_communication.h"
#include "units_lab.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
const QString Unit = QStringLiteral("1122334455");
const char *const PcLan = "192.168.200.1";

// The baseline: one socket, every request waits (at most 2 s) for its reply.
bool PlainTransfer(const QByteArray &content, const QByteArray &name)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{}, unit{};
    local.sin_family = unit.sin_family = AF_INET;
    local.sin_port = htons(UnitClientPort);
    ::inet_pton(AF_INET, PcLan, &local.sin_addr);
    unit.sin_port = htons(UnitPort);
    unit.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        ::close(fd);
        return false;
    }
    const QByteArray serial = SerialPayload(Unit);
    auto exchange = [&](const QByteArray &frame) {
        if (::sendto(fd, frame.constData(), size_t(frame.size()), 0, reinterpret_cast<sockaddr *>(&unit),
                     sizeof unit) != frame.size())
            return false;
        pollfd p{fd, POLLIN, 0};
        char buf[2048];
        return ::poll(&p, 1, 2000) == 1 && ::recv(fd, buf, sizeof buf, 0) >= 4;
    };
    bool ok = exchange(BuildFrame(0x31, 0x01, serial + name + QByteArray(1, '\0')));
    for (qsizetype at = 0; ok && at < content.size(); at += 1000)
        ok = exchange(BuildFrame(0x31, 0x03, serial + content.mid(at, 1000)));
    ok = ok && exchange(BuildFrame(0x31, 0x02, serial));
    ::close(fd);
    return ok;
}

// User and system time of the calling thread, in microseconds.
double ThreadCpuUs()
{
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double Median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v.at(v.size() / 2);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("VELMORA_SOURCE_DIR"))
        qputenv("VELMORA_SOURCE_DIR", VELMORA_SOURCE_DIR_DEFAULT);
    const int rounds = argc > 1 ? qBound(1, atoi(argv[1]), 50) : 5;
    if (!UnitsLab::skipReason().isEmpty()) {
        std::fprintf(stderr, "bench_devconfig: %s\n", qPrintable(UnitsLab::skipReason()));
        return 77;
    }
    UnitsLab lab(QStringLiteral("bd"));
    QString why;
    if (!lab.up(&why) || !lab.enter(QStringLiteral("pc"))) {
        std::fprintf(stderr, "bench_devconfig: lab: %s\n", qPrintable(why));
        return 1;
    }
    QTemporaryDir dir;
    QByteArray content(1024 * 1024, '\0');
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char((i * 131 + (i >> 10)) & 0xFF);
    const QString path = dir.filePath(QStringLiteral("VR-200.1122334455.bench.zelq"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        return 1;
    f.close();
    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());

    TFrm_Communication comm;
    comm.SetBroadcastIP(QString());
    QList<double> module, plain, moduleCpu, plainCpu;
    const double blocks = double((content.size() + 999) / 1000 + 2);
    int exitCode = 0;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        double cpu = ThreadCpuUs();
        t.start();
        comm.ServerActive(true, QString::fromLatin1(PcLan));
        const bool a = comm.FileTransfer(Unit, path);
        module << t.elapsed();
        moduleCpu << (ThreadCpuUs() - cpu) / blocks;
        const bool aHeld = UnitsLab::unit(Unit)["file"].toObject()["sha256"].toString() == sha;
        cpu = ThreadCpuUs();
        t.restart();
        const bool b = PlainTransfer(content, "VR-200.1122334455.bench.zelq");
        plain << t.elapsed();
        plainCpu << (ThreadCpuUs() - cpu) / blocks;
        const bool bHeld = UnitsLab::unit(Unit)["file"].toObject()["sha256"].toString() == sha;
        std::printf("round %d: module %.0f ms%s (%.1f us processor time a block), plain sender %.0f ms%s "
                    "(%.1f us)\n",
                    r + 1, module.last(), a && aHeld ? "" : " (FAILED)", moduleCpu.last(), plain.last(),
                    b && bHeld ? "" : " (FAILED)", plainCpu.last());
        if (!(a && aHeld && b && bHeld))
            exitCode = 1;
    }
    const double m = Median(module), p = Median(plain);
    std::printf("1 MB (1049 round trips), median of %d: module %.0f ms, plain stop-and-wait sender %.0f ms, "
                "ratio %.2f\n",
                rounds, m, p, p > 0 ? m / p : 0.0);
    // Each round's two transfers run back to back, so they share the machine's load of the
    // moment; the median of their ratios is steadier on a busy machine than the ratio of medians.
    QList<double> roundRatios;
    for (int r = 0; r < rounds; ++r)
        if (plain.at(r) > 0)
            roundRatios << module.at(r) / plain.at(r);
    std::printf("median of the rounds' ratios %.2f\n", Median(roundRatios));
    std::printf("processor time of this thread a block, median: module %.1f us, plain sender %.1f us\n",
                Median(moduleCpu), Median(plainCpu));
    lab.down();
    return exitCode;
}
