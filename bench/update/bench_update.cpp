// Throughput of the client's update download against curl: a private lab's update service serves
// a 50 MB package over HTTPS; from the lab's pc namespace the client's download (HEAD, then GET
// with the Download window's progress shown, the file hashed and written) and curl (GET into a
// file) fetch it in turn, five rounds each, interleaved. Figures: median MB/s and the ratio.
#include "connection_lab.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {
constexpr qint64 Size = 50 * 1024 * 1024;
constexpr int Rounds = 5;

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The command's standard output; empty when it did not end within two minutes.
QByteArray runIn(const ConnectionLab &lab, const QStringList &command, const QProcessEnvironment &env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(lab.inPc().first(), lab.inPc().mid(1) + command);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(2000);
        return {};
    }
    return p.readAllStandardOutput();
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_update: the lab needs root\n");
        return 77;
    }
    if (qEnvironmentVariableIsEmpty("VELMORA_SOURCE_DIR"))
        qputenv("VELMORA_SOURCE_DIR", VELMORA_SOURCE_DIR_DEFAULT);
    const QString probe =
        qEnvironmentVariable("VELMORA_UPDATE_PROBE", QStringLiteral(VELMORA_UPDATE_PROBE_DEFAULT));
    ConnectionLab lab(QStringLiteral("bu"), ConnectionLab::Output::Files);
    QString why;
    if (!lab.up(&why)) {
        std::fprintf(stderr, "bench_update: lab up failed: %s\n", qPrintable(why));
        return 1;
    }
    lab.lab({"update", "reset"});
    lab.lab({"update", "size", QString::number(Size)});
    lab.lab({"update", "release", "newer"});
    const QString url = "https://updates.velmora.lab/files/release/newer/velmora_4.0.0.1_amd64.deb";
    const QString ca = lab.run() + "/pki/ca.crt";
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");

    // The package is made at the first request that names its size; its checksum from a first
    // fetch with curl, which also warms the service's page cache for both.
    if (runIn(lab, {"curl", "-sS", "--cacert", ca, "-o", dir.filePath("warm.deb"), url}, env).isNull()) {
    }
    QFile warm(dir.filePath("warm.deb"));
    if (!warm.open(QIODevice::ReadOnly) || warm.size() != Size) {
        std::fprintf(stderr, "bench_update: the package did not arrive whole\n");
        return 1;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&warm);
    const QString checksum = QString::fromLatin1(hash.result().toHex());
    warm.close();
    warm.remove();

    QList<double> client, curl;
    for (int round = 0; round < Rounds; ++round) {
        const QByteArray c = runIn(
            lab, {"curl", "-sS", "--cacert", ca, "-o", dir.filePath("curl.deb"), "-w", "%{time_total}", url},
            env);
        const double curlSeconds = c.trimmed().toDouble();
        const QByteArray o = runIn(lab,
                                   {probe, "--mode", "download", "--ca", ca, "--updates", dir.path(), "--url",
                                    url, "--checksum", checksum, "--ok-delay", "0"},
                                   env);
        const qsizetype at = o.indexOf("elapsed_ms: ");
        if (curlSeconds <= 0 || at < 0 || !o.contains("failed: 0") ||
            QFileInfo(dir.filePath("package.deb")).size() != Size) {
            std::fprintf(stderr, "bench_update: round %d failed:\ncurl: %s\nclient: %s\n", round + 1,
                         c.constData(), o.constData());
            return 1;
        }
        const double clientSeconds = o.mid(at + 12).split('\n').first().toDouble() / 1000.0;
        curl << Size / 1048576.0 / curlSeconds;
        client << Size / 1048576.0 / clientSeconds;
        std::printf("round %d: client %.1f MB/s, curl %.1f MB/s\n", round + 1, client.last(), curl.last());
        QFile::remove(dir.filePath("curl.deb"));
        QFile::remove(dir.filePath("package.deb"));
    }
    const double m = median(client), b = median(curl);
    std::printf("update download, 50 MB over HTTPS from the lab: client %.1f MB/s (HEAD + GET, progress "
                "shown, SHA-256 checked), curl %.1f MB/s; ratio %.2f (goal >= 0.90)\n",
                m, b, m / b);
    return 0;
}
