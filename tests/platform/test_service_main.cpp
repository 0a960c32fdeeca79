// A small service program for the service-control tests: it announces itself in its pid file
// and waits for SIGTERM, with options for the ways real services misbehave. It always ends by
// itself after --lifetime milliseconds, so a failed test never leaves it running for long.
//
//   velmora_test_service <service name> [--ignore-term] [--no-pid-file] [--exit-now]
//                        [--fork] [--pid-delay ms] [--lifetime ms] [--note file]
#include "platform/services/service_pid_file.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t terminated = 0;

void onTerm(int)
{
    terminated = 1;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const QString service = QString::fromLocal8Bit(argv[1]);
    bool ignoreTerm = false, pidFile = true, exitNow = false, daemonize = false;
    int pidDelayMs = 0, lifetimeMs = 20000;
    QString note;
    for (int i = 2; i < argc; ++i) {
        const char *a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(a, "--ignore-term"))
            ignoreTerm = true;
        else if (!std::strcmp(a, "--no-pid-file"))
            pidFile = false;
        else if (!std::strcmp(a, "--exit-now"))
            exitNow = true;
        else if (!std::strcmp(a, "--fork"))
            daemonize = true;
        else if (!std::strcmp(a, "--pid-delay") && hasValue)
            pidDelayMs = std::atoi(argv[++i]);
        else if (!std::strcmp(a, "--lifetime") && hasValue)
            lifetimeMs = std::atoi(argv[++i]);
        else if (!std::strcmp(a, "--note") && hasValue)
            note = QString::fromLocal8Bit(argv[++i]);
        else
            return 2;
    }
    if (exitNow)
        return 1;
    if (daemonize) {
        const pid_t child = ::fork();
        if (child < 0)
            return 1;
        if (child > 0)
            return 0; // the parent ends at once, as a daemon's starter does
    }
    std::signal(SIGTERM, ignoreTerm ? SIG_IGN : onTerm);
    if (!note.isEmpty()) {
        QFile file(note);
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray::number(qint64(::getpid())));
    }
    if (pidDelayMs > 0)
        sleepMs(pidDelayMs);
    if (pidFile && !ServicePidFile::write(service))
        return 1;
    for (int waited = 0; !terminated && waited < lifetimeMs; waited += 20)
        sleepMs(20);
    if (pidFile)
        ServicePidFile::remove(service);
    return 0;
}
