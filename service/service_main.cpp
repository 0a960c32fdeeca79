// Entry of the privileged service: command line, the service module and the bridge slot,
// SIGTERM/SIGINT as the stop request.
#include "service/bridge/l2ovl3_bridge.h"
#include "service/orvaneservice.h"

#include "platform/services/service_pid_file.h"
#include "velmora_version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The event loop watches index 0 and the signal handler writes to index 1. The pair has file scope
// because a signal handler gets no context pointer.
int signalPipe[2] = {-1, -1};

// Only async-signal-safe calls are allowed here, so the handler just writes one byte. The socket
// notifier in main turns that byte into the stop sequence on the event thread.
void onStopSignal(int)
{
    const char byte = 1;
    // The result can be ignored: the socket is non-blocking, so a full buffer fails the write
    // instead of hanging the handler, and the unread bytes already carry the stop request.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// The stop request arrives as a signal; the stop sequence runs on the event thread.
bool installStopSignals()
{
    // The pair has to exist before sigaction installs the handler, which would otherwise write to
    // descriptor -1.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
        return false;
    struct sigaction action {
    };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes interrupted calls such as a blocking read. It does not cover poll, which
    // still fails with EINTR and needs its own retry.
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// systemd puts INVOCATION_ID into the environment of the units it starts, and NOTIFY_SOCKET when
// it expects notifications. Being set is enough; the values are not examined.
bool runBySystemd()
{
    return std::getenv("NOTIFY_SOCKET") || std::getenv("INVOCATION_ID");
}
} // namespace

// Exit codes: 2 for a command line that cannot be used, 1 when signal set-up or the service start
// fails, otherwise what the event loop returns, which is 0 after quit().
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvaneserv"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The Velmora service: adds and deletes routes and runs the Layer-2 bridge for the "
                       "Velmora client, which drives it over 127.0.0.1 port 7800 (command interface "
                       "version %1).")
            .arg(QString::fromLatin1(ServiceVersionText)));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption foreground(QStringLiteral("foreground"),
                                        QStringLiteral("Run in the foreground without systemd (stop with "
                                                       "SIGTERM or Ctrl+C)."));
    const QCommandLineOption logDir(QStringLiteral("log-dir"),
                                    QStringLiteral("Write the service and bridge logs into <dir> instead of "
                                                   "the program directory."),
                                    QStringLiteral("dir"));
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Command interface port (tests only; the client uses 7800). 0 takes a free "
                       "port and reports it on stderr."),
        QStringLiteral("port"), QStringLiteral("7800"));
    const QCommandLineOption usbSysfsRoot(
        QStringLiteral("usb-sysfs-root"),
        QStringLiteral("Where vhci_hcd's attach, detach and status files are, in place of UsbSysfsRoot of "
                       "application.ini (tests only)."),
        QStringLiteral("dir"));
    const QCommandLineOption usbLoopbackServers(
        QStringLiteral("usb-loopback-servers"),
        QStringLiteral("usbip_attach also imports from USB/IP servers on 127.0.0.0/8 without a session "
                       "(tests only)."));
    parser.addOptions({foreground, logDir, port, usbSysfsRoot, usbLoopbackServers});
    // process() itself ends the program for --help, --version and unknown options, so the code
    // below sees only options that parsed.
    parser.process(app);

    bool portOk = false;
    // "abc" and "-1" leave portOk false, while 70000 converts and is caught by the range check.
    // That check keeps the later cast to quint16 lossless; 0 passes and means a free port.
    const uint portNumber = parser.value(port).toUInt(&portOk);
    if (!portOk || portNumber > 65535) {
        std::fprintf(stderr, "orvaneserv: --port needs a number from 0 to 65535\n");
        return 2;
    }
    if (!parser.isSet(foreground) && !runBySystemd()) {
        std::fprintf(stderr, "orvaneserv runs as the systemd service orvaneserv.service; "
                             "use --foreground to run it by hand.\n");
        return 2;
    }
    // Installed before the service objects exist: a SIGTERM during the start then waits as a byte
    // in the socket pair until the event loop runs, instead of killing the process half-way.
    if (!installStopSignals()) {
        std::perror("orvaneserv: signal set-up");
        return 1;
    }

    // The declaration order matters: the bridge is built on the logs and the service on both, so
    // destruction in reverse order ends the service first and the logs last.
    ServiceLogs logs;
    TForm_L2ovL3 bridge(logs);
    TOrvaneservice::Options options;
    // An option that was not given yields an empty string, so logDirectory and usbSysfsRoot may be
    // empty here.
    options.logDirectory = parser.value(logDir);
    options.port = quint16(portNumber);
    options.usbSysfsRoot = parser.value(usbSysfsRoot);
    options.usbLoopbackServers = parser.isSet(usbLoopbackServers);
    TOrvaneservice service(logs, bridge, options);
    service.ServiceCreate();

    QSocketNotifier stopRequest(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopRequest, &QSocketNotifier::activated, &app, [&] {
        // The byte is never read, so the socket stays readable. Without switching the notifier off
        // it would fire again on the next pass of the loop and could run the stop sequence twice;
        // further signals merely add bytes.
        stopRequest.setEnabled(false);
        service.ServiceStop();
        if (parser.isSet(foreground))
            ServicePidFile::remove(service.serviceName());
        QCoreApplication::quit();
    });

    if (!service.ServiceStart()) {
        std::fprintf(stderr, "orvaneserv: cannot listen on 127.0.0.1 port %u: %s\n", portNumber,
                     qPrintable(service.listenError()));
        // The stop handler does not run on this path because the event loop was never entered, so
        // the logs are closed here.
        logs.closeAll();
        return 1;
    }
    // Without systemd, the client's service control finds the service through its pid file.
    if (parser.isSet(foreground) && !ServicePidFile::write(service.serviceName()))
        service.logLine(QStringLiteral("[ServiceStart], could not write the pid file ") +
                        ServicePidFile::path(service.serviceName()));
    // The start sequence is done: say where the commands are taken (the port the kernel gave
    // for --port 0), or that they are not. Tests wait for this line instead of probing.
    if (service.commandInterfaceOpen())
        std::fprintf(stderr, "orvaneserv: listening on 127.0.0.1 port %u\n", unsigned(service.port()));
    else
        std::fprintf(stderr, "orvaneserv: not listening (see the service log)\n");
    std::fflush(stderr);
    return QCoreApplication::exec();
}
