// The support archive of three 50 MB logs against `zip -6 -j` of the same files, in the same
// run, alternating: the median time of each, their ratio, and the two archive sizes.
#include "client/settings/support_archive.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// A log of about `bytes` bytes whose lines look like the client's, OpenVPN's and the service's:
// time stamps, addresses, counters and a few recurring texts.
bool WriteLog(const QString &path, qint64 bytes, quint32 seed)
{
    static const char *const texts[] = {
        "MANAGEMENT: >STATE:CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,1194",
        "TCP connection established with [AF_INET]198.51.100.7:1194",
        "route add 10.20.0.0 mask 255.255.0.0 10.8.0.5 OK,",
        "Data Channel: cipher 'AES-256-GCM', peer-id: 0",
        "Portal information request answered: vpn_state=1 l2overl3_enabled=0",
        "VCOM1 connected to 10.20.0.15:7001, 4096 bytes sent",
        "WARNING: this configuration may cache passwords in memory",
        "Browser load end 200 https://portal.lab.test/portal/index.html",
    };
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The generator is seeded with a fixed number, so a given seed gives the same log text in
    // every run.
    QRandomGenerator rng(seed);
    QByteArray chunk;
    qint64 written = 0;
    int second = 0;
    while (written < bytes) {
        chunk.clear();
        for (int i = 0; i < 2000; ++i) {
            // The clock advances 0 to 2 seconds per line. With second = 3725 the stamp reads
            // 11:02:05: hour 10 + 1, minute 62 % 60, second 5. The hour stays within 10 to 23, so
            // it needs no padding, and it returns to 10 after 14 hours of log time.
            second += int(rng.bounded(3));
            chunk += "2026-12-14 " + QByteArray::number(10 + second / 3600 % 14) + ":" +
                     QByteArray::number(second / 60 % 60).rightJustified(2, '0') + ":" +
                     QByteArray::number(second % 60).rightJustified(2, '0') + "." +
                     QByteArray::number(rng.bounded(1000)).rightJustified(3, '0') + " [" +
                     QByteArray::number(rng.bounded(40000)) + "] " + texts[rng.bounded(8)] +
                     " id=" + QByteArray::number(rng.generate(), 16) + "\r\n";
        }
        // The last chunk is cut to the bytes still due, so the file ends at the requested size,
        // possibly in the middle of a line.
        written += file.write(chunk.left(int(std::min<qint64>(chunk.size(), bytes - written))));
    }
    return true;
}

// Takes its own copy, so sorting leaves the caller's order alone. The vector must not be empty; an
// even count gives the upper middle value, index 2 of 4.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Text that is not a number becomes 0 and is raised to 1, so each median has at least one
    // sample.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const qint64 size = 50LL * 1024 * 1024;
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    const QString service = dir.filePath(QStringLiteral("service"));
    const QList<SupportSource> sources = SupportSources(data, QStringLiteral("velmora"), service);
    quint32 seed = 1;
    for (const SupportSource &s : sources) {
        // Opening a file for writing does not create its directories, so they are made first.
        QDir().mkpath(QFileInfo(s.path).absolutePath());
        if (!WriteLog(s.path, size, seed++)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(s.path));
            return 1;
        }
    }
    QStringList zipArguments{QStringLiteral("-6"), QStringLiteral("-j"), QStringLiteral("-q"),
                             QStringLiteral("-X")};
    const QString baseline = dir.filePath(QStringLiteral("baseline.zip"));
    // zip takes the first name as the archive and the names after it as input.
    zipArguments << baseline;
    for (const SupportSource &s : sources)
        zipArguments << s.path;
    const QString ours = dir.filePath(QStringLiteral("support.zip"));

    std::vector<double> oursMs, zipMs;
    for (int r = 0; r < rounds; ++r) {
        // zip updates an archive that already exists, so the old one goes first, outside the timed
        // span.
        QFile::remove(baseline);
        QElapsedTimer t;
        t.start();
        // Blocks until zip exits, so the time includes starting the process. A program that cannot
        // be started gives -2, which ends the run below.
        const int code = QProcess::execute(QStringLiteral("zip"), zipArguments);
        zipMs.push_back(double(t.nsecsElapsed()) / 1e6);
        if (code != 0) {
            std::fprintf(stderr, "zip failed (%d): is the zip package installed?\n", code);
            return 1;
        }
        t.restart();
        const SupportArchiveResult result = WriteSupportArchive(ours, sources);
        oursMs.push_back(double(t.nsecsElapsed()) / 1e6);
        // An archive with fewer than the three logs would have had less work to do, and its time
        // could not be compared.
        if (!result.written || result.entries.size() != 3) {
            std::fprintf(stderr, "archive failed: %s\n", qPrintable(result.error));
            return 1;
        }
    }
    const double o = Median(oursMs), z = Median(zipMs);
    // Both sizes come from the archives the last round left behind.
    const qint64 os = QFileInfo(ours).size(), zs = QFileInfo(baseline).size();
    std::printf("three logs of %lld bytes, %d rounds (median)\n", size, rounds);
    std::printf("support archive (libzip, Deflate 6): %9.1f ms  %lld bytes\n", o, os);
    std::printf("zip -6 -j                          : %9.1f ms  %lld bytes\n", z, zs);
    // A positive size difference means the support archive is larger: 103 bytes against 100 prints
    // +3.00 %.
    std::printf("time ratio %.3f (goal <= 1.2), size difference %+.2f %% (goal within 5 %%)\n", o / z,
                100.0 * double(os - zs) / double(zs));
    return 0;
}
