// Entry of the OpenVPN launcher: command line, the socket for the instance, signals.
#include "launcher/launcher_protocol.h"
#include "launcher/ovpn_launcher.h"

#include "platform/services/service_pid_file.h"
#include "velmora_version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Runs the OpenVPN launcher for one instance on a Qt event loop until SIGTERM or SIGINT ends it.
// main checks the arguments, how it was started and its root rights before it sets up signals,
// then listens. The signal handler pushes a byte into one end of signalPipe; a notifier on the
// other end reaps children and shuts down on the event thread. Signals are installed before
// listening, so one that arrives early waits in signalPipe until the loop reads it.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where Qt calls, locks and allocation are not allowed; write() is
// async-signal-safe.
void onSignal(int sig)
{
    // One byte holds the number: SIGINT is 2, SIGTERM 15 and SIGCHLD 17 on common Linux platforms.
    const char byte = char(sig);
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// Stop requests and ended children arrive as signals; both are handled on the event thread.
bool installSignals()
{
    // Non-blocking at both ends: a full buffer cannot hang the handler, and an empty one cannot
    // hang the event thread. Close-on-exec keeps both ends out of a started openvpn.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
        return false;
    struct sigaction action {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets interrupted system calls resume where the kernel supports it; SA_NOCLDSTOP
    // limits SIGCHLD to ended children, so a merely stopped one causes no wake-up.
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::signal(SIGPIPE, SIG_IGN);
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0 &&
           ::sigaction(SIGCHLD, &action, nullptr) == 0;
}

// Tells a systemd start from a manual one by variables that systemd puts into a service's
// environment; either one is enough.
bool runBySystemd()
{
    return std::getenv("NOTIFY_SOCKET") || std::getenv("INVOCATION_ID");
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora-ovpn-launcher"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The Velmora OpenVPN launcher: starts /usr/sbin/openvpn for the Velmora client of a local user, as "
        "that user with CAP_NET_ADMIN only, after checking its command line and files "
        "(launcher/PROTOCOL.md)."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption instance(
        QStringLiteral("instance"), QStringLiteral("The instance: the client's ApplicationName (required)."),
        QStringLiteral("name"));
    const QCommandLineOption foreground(
        QStringLiteral("foreground"),
        QStringLiteral(
            "Run in the foreground without systemd and announce the process in the pid file of the "
            "service control fallback (stop with SIGTERM or Ctrl+C)."));
    const QCommandLineOption socket(
        QStringLiteral("socket"),
        QStringLiteral("Listen on <path> instead of the instance's socket (tests)."), QStringLiteral("path"));
    const QCommandLineOption group(
        QStringLiteral("group"),
        QStringLiteral("Start openvpn only for root and members of group <name> (default velmora)."),
        QStringLiteral("name"), QStringLiteral("velmora"));
    const QCommandLineOption firstMessageTimeout(
        QStringLiteral("first-message-timeout"),
        QStringLiteral("Close a connection that has sent nothing <ms> milliseconds after it was accepted "
                       "(default %1).")
            .arg(OvpnLauncher::DefaultFirstMessageTimeoutMs),
        QStringLiteral("ms"), QString::number(OvpnLauncher::DefaultFirstMessageTimeoutMs));
    parser.addOptions({instance, foreground, socket, group, firstMessageTimeout});
    // Exits the process itself for --help, --version and unknown options, so those work without
    // root and without systemd.
    parser.process(app);

    const QString name = parser.value(instance);
    // Must have the same prefix as LauncherService in launcher_protocol.cpp, as the pid file is
    // filed under this name.
    const QString serviceName = QStringLiteral("OpenVPNServiceInteractive$") + name;
    const QString path = parser.isSet(socket) ? parser.value(socket) : LauncherProtocol::socketPath(name);
    // The name is required even with --socket, because the pid file and the messages use it. An
    // empty path also covers a name whose socket path would be too long.
    if (name.isEmpty() || path.isEmpty()) {
        std::fprintf(stderr, "velmora-ovpn-launcher: --instance needs the client's ApplicationName\n");
        return 2;
    }
    bool timeoutRead = false;
    const int firstMessageMs = parser.value(firstMessageTimeout).toInt(&timeoutRead);
    // toInt clears timeoutRead for text, an empty value or a number beyond int; zero and negative
    // values parse and are caught by the second test.
    if (!timeoutRead || firstMessageMs <= 0) {
        std::fprintf(stderr, "velmora-ovpn-launcher: --first-message-timeout needs a positive number of "
                             "milliseconds\n");
        return 2;
    }
    if (!parser.isSet(foreground) && !runBySystemd()) {
        std::fprintf(stderr,
                     "velmora-ovpn-launcher runs as the systemd service velmora-ovpn-launcher@%s; "
                     "use --foreground to run it by hand.\n",
                     qPrintable(name));
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "velmora-ovpn-launcher: must run as root to start openvpn for other users\n");
        return 2;
    }
    if (!installSignals()) {
        std::perror("velmora-ovpn-launcher: signal set-up");
        return 1;
    }

    // A process that a started openvpn leaves behind is adopted by the launcher, not by init:
    // it stays in the launcher's sight and ends with it.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        std::perror("velmora-ovpn-launcher: PR_SET_CHILD_SUBREAPER");
        return 1;
    }

    OvpnLauncher launcher;
    // The group and the timeout are set before listen(), so they hold from the first connection
    // on.
    launcher.setCallerGroup(parser.value(group));
    launcher.setFirstMessageTimeout(firstMessageMs);
    // A missing group is reported but does not stop the launcher, since root can still use it.
    if (::getgrnam(parser.value(group).toUtf8().constData()) == nullptr)
        std::fprintf(stderr,
                     "velmora-ovpn-launcher: the group %s does not exist: only root may start openvpn\n",
                     qPrintable(parser.value(group)));
    if (!launcher.listen(path)) {
        std::fprintf(stderr, "velmora-ovpn-launcher: cannot listen on %s: %s\n", qPrintable(path),
                     qPrintable(launcher.listenError()));
        return 1;
    }
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    // Capturing by reference works because the captured objects live in main's frame, which
    // outlasts exec().
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char received[64];
        // Takes up to 64 queued signals at once; if more are waiting, the notifier fires again. On
        // a failed read n is -1 and the loop below does nothing.
        const ssize_t n = ::read(signalPipe[0], received, sizeof received);
        bool stop = false;
        for (ssize_t i = 0; i < n; ++i)
            stop = stop || received[i] == SIGTERM || received[i] == SIGINT;
        // Called on every wake-up, whatever bytes came: pending SIGCHLDs merge, so their number
        // does not tell how many children ended. It runs before a shutdown, too.
        launcher.reapChildren();
        if (stop) {
            // Keeps a second stop signal from starting the shutdown again.
            signalNotifier.setEnabled(false);
            // The openvpn processes were started through this service; they end with it.
            if (!launcher.shutDown())
                std::fprintf(stderr, "velmora-ovpn-launcher: a started process could not be ended\n");
            if (parser.isSet(foreground))
                ServicePidFile::remove(serviceName);
            QCoreApplication::quit();
        }
    });
    // Without systemd, the client's service control finds the launcher through its pid file.
    if (parser.isSet(foreground) && !ServicePidFile::write(serviceName))
        std::fprintf(stderr, "velmora-ovpn-launcher: could not write the pid file %s\n",
                     qPrintable(ServicePidFile::path(serviceName)));
    return QCoreApplication::exec();
}
