// Reading and writing a settings file with 64 servers, against the baseline of a plain read and
// durable write of the same bytes (QSaveFile, no parsing). Prints both times and their ratio.
#include "client/core/parameters.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <vector>

namespace {
const QString Key = QStringLiteral("BenchKey012345678");

// The median of `rounds` runs of fn, in microseconds.
template <typename Fn> double medianMicros(int rounds, Fn fn)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        fn();
        times.push_back(double(t.nsecsElapsed()) / 1000.0);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.INI"));
    const QString copy = dir.filePath(QStringLiteral("copy.INI"));

    tGlobal g;
    tServerList s;
    ReadParameters(path, g, s, {}, Key);
    for (int i = 0; i < ServerSlotCount; ++i) {
        tServer &e = s[size_t(i)];
        e.name = QStringLiteral("Server %1").arg(i);
        e.servername = QStringLiteral("host%1.example").arg(i);
        e.username = QStringLiteral("technician%1").arg(i);
        e.password = QStringLiteral("password-%1").arg(i);
        e.certificate = QString(1200, QLatin1Char('C')); // a PEM certificate's size
        e.ca_cert = QString(1200, QLatin1Char('A'));
        e.tls_cipher = QStringLiteral("DEFAULT:@SECLEVEL=0");
    }
    WriteParameters(path, g, s, Key);
    const qint64 size = QFileInfo(path).size();

    const double settings = medianMicros(rounds, [&] {
        tGlobal rg;
        tServerList rs;
        ReadParameters(path, rg, rs, {}, Key);
        WriteParameters(path, rg, rs, Key);
    });
    const double plain = medianMicros(rounds, [&] {
        QFile in(path);
        in.open(QIODevice::ReadOnly);
        const QByteArray bytes = in.readAll();
        // The settings file is written durably (temporary file, sync, rename); so is the baseline.
        QSaveFile out(copy);
        out.open(QIODevice::WriteOnly);
        out.write(bytes);
        out.commit();
    });

    QTextStream(stdout) << "settings file: " << size << " bytes, 64 servers, median of " << rounds << " rounds\n"
                        << "ReadParameters+WriteParameters: " << settings << " us\n"
                        << "baseline plain read + durable write of the same bytes: " << plain << " us\n"
                        << "ratio: " << settings / plain << "\n";
    return 0;
}
