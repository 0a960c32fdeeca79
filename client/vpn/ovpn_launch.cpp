// Starting and stopping OpenVPN through the launcher (the stand-in for OpenVPN's interactive
// service): one start message on its socket, the reply with the process ID, then the login to
// the management interface and the wait for OpenVPN's hold.
#include "client/vpn/ovpn_connector.h"

#include "client/core/parameters.h"
#include "client/vpn/event_wait.h"
#include "client/vpn/management_socket.h"
#include "client/vpn/ovpn_command_line.h"
#include "client/vpn/pipe_reply.h"
#include "common/text_helpers.h"
#include "launcher/launcher_protocol.h"

#include <QFile>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr int ProcessEndWaitMs = 3000;

// Whether /proc/<pid>/stat names a process that has not ended (a zombie has ended).
bool processRunning(const QString &statPath)
{
    QFile stat(statPath);
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) != "Z";
}

void setSendTimeout(int fd, int ms)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
} // namespace

bool TForm_ovpn_connector::CreateOvpnPipe(const QString &_pipename)
{
    const QString path = LauncherProtocol::socketPath(_pipename);
    if (path.isEmpty())
        return false;
    const int fd = LauncherProtocol::connectToLauncher(path);
    if (fd < 0)
        return false;
    CloseOvpnPipe();
    ovpnPipeHandle = fd;
    return true;
}

bool TForm_ovpn_connector::StartOVPNviaPipe(const QString &_path, const QString &_cmd, const QString &_pw)
{
    if (ovpnPipeHandle <= 0)
        return false;
    QByteArray message = LauncherProtocol::encodeStartMessage(_path, _cmd, _pw + QLatin1Char('\n'));
    // The write is bounded like the design's 5 s wait for the overlapped write.
    setSendTimeout(ovpnPipeHandle, 5000);
    const bool sent = LauncherProtocol::sendMessage(ovpnPipeHandle, message);
    message.fill('\0');
    return sent;
}

bool TForm_ovpn_connector::ReadOvpnPipe()
{
    if (ovpnPipeHandle <= 0 || LauncherProtocol::bytesWaiting(ovpnPipeHandle) <= 0) {
        memo(QStringLiteral("ReadOvpnPipe = No PeekNamedPipe"));
        return false;
    }
    errno = 0;
    const QByteArray bytes =
        LauncherProtocol::receiveMessage(ovpnPipeHandle, LauncherProtocol::MaxReplyBytes);
    if (bytes.isEmpty()) {
        memo(QStringLiteral("ReadOvpnPipe = No Read"));
        return false;
    }
    const OvpnPipeReply reply = ParseOvpnPipeReply(bytes);
    memo(QStringLiteral("ReadOvpnPipe NumberOfBytesRead = ") + QString::number(bytes.size()));
    memo(QStringLiteral("ReadOvpnPipe #1 = [") + reply.lines[0] + QStringLiteral("],") +
         QString::number(ReadPipeNumber(reply.lines[0])));
    if (!reply.errorNumber.isEmpty()) {
        ovpnERRNumstr = reply.errorNumber;
        // The failing step and the launcher's reason (for a refused configuration: its file, the
        // line and the directive), so the technician's message says what to change.
        ovpnERRMsgstr = reply.errorMessage;
        if (!reply.lines[2].trimmed().isEmpty())
            ovpnERRMsgstr += QStringLiteral(": ") + reply.lines[2].trimmed();
        memo(QStringLiteral("ReadOvpnPipe: errMsg = ") + ovpnERRMsgstr);
    } else {
        ovpnPIDstr = reply.pid;
        memo(QStringLiteral("ReadOvpnPipe: PID = ") + ovpnPIDstr);
    }
    memo(QStringLiteral("ReadOvpnPipe #2 = ") + reply.lines[1]);
    memo(QStringLiteral("ReadOvpnPipe #3 = ") + reply.lines[2]);
    memo(QStringLiteral("ReadOvpnPipe = ") + QString::number(bytes.size()) + QStringLiteral(", ") +
         reply.text);
    return true;
}

bool TForm_ovpn_connector::CloseOvpnPipe()
{
    const bool had = ovpnPipeHandle > 0;
    if (had)
        ::close(ovpnPipeHandle);
    ovpnPipeHandle = 0;
    return had;
}

QString TForm_ovpn_connector::KillPorcessByPID(const QString &pid)
{
    // The launcher ends only a process it started for this user; it is asked on a connection
    // of its own, so that a stop works whatever became of the start connection.
    bool ok = false;
    const qint64 number = pid.toLongLong(&ok);
    bool killed = false;
    if (ok && number > 0) {
        const int fd =
            LauncherProtocol::connectToLauncher(LauncherProtocol::socketPath(GlobalSettings.ApplicationName));
        if (fd >= 0) {
            setSendTimeout(fd, 5000);
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (LauncherProtocol::sendMessage(fd, LauncherProtocol::encodeStopMessage(number))) {
                const QByteArray bytes = LauncherProtocol::receiveMessage(fd);
                killed = !bytes.isEmpty() && LauncherProtocol::parseReply(bytes).errorNumber == 0;
            }
            ::close(fd);
        }
    }
    if (killed) {
        // The process ends a moment after the launcher signalled it; a start right after this
        // one would otherwise meet the old OpenVPN still answering on the management socket.
        const QString status = QStringLiteral("/proc/%1/stat").arg(number);
        WaitProcessingEvents([&status] { return !processRunning(status); }, ProcessEndWaitMs);
    }
    const QString result =
        killed ? QStringLiteral("[+] Kill Process : OK") : QStringLiteral("[-] Kill Process : ERROR");
    memo(result);
    return result;
}

int TForm_ovpn_connector::StartOVPNService()
{
    ovpn_status.State_LastResp.clear();
    memo(QStringLiteral("Start OpenVPN Command"));
    ovpnPIDstr.clear();
    ovpnERRNumstr.clear();
    ovpnERRMsgstr.clear();
    // OpenVPN is started only when its management socket can live where no other user reaches
    // it; otherwise the start ends like a start OpenVPN refused, with the reason as its message.
    const QString runtimeDirectory = ClientRuntimeDirectory();
    const QString problem = PrepareManagementDirectory(runtimeDirectory);
    if (!problem.isEmpty()) {
        ovpnERRMsgstr = QStringLiteral("OpenVPN was not started: ") + problem;
        memo(QStringLiteral("Start OpenVPN Command: ") + ovpnERRMsgstr);
        return -5;
    }
    // The log folder extended logging names is made here, in the user's own state folder:
    // nothing else makes it.
    QString logFile;
    if (const QString logProblem = PrepareOvpnLogDirectory(GlobalSettings, &logFile); !logProblem.isEmpty()) {
        ovpnERRMsgstr = QStringLiteral("OpenVPN was not started: ") + logProblem;
        memo(QStringLiteral("Start OpenVPN Command: ") + ovpnERRMsgstr);
        return -5;
    }
    const QString managementSocket = ManagementSocketPath(runtimeDirectory);
    if (!CreateOvpnPipe(GlobalSettings.ApplicationName))
        return -1;
    RemoveStaleManagementSocket(managementSocket);
    const QString cmd = BuildOvpnCommandLine(GlobalSettings, managementSocket, logFile);
    QString password = RandomString(12, rcUpper | rcLower | rcDigits);
    if (!StartOVPNviaPipe(OvpnWorkingDirectory(GlobalSettings), cmd, password)) {
        password.fill(QLatin1Char('\0'));
        return -2;
    }

    QSocketNotifier replyReady(ovpnPipeHandle, QSocketNotifier::Read);
    bool read = false;
    bool broken = false; // the launcher closed the connection or it failed: no reply can come
    bTimeOutExpired = false;
    TimerTimeout.start(5000);
    WaitProcessingEvents([&] {
        if (!read && !broken && LauncherProtocol::bytesWaiting(ovpnPipeHandle) != 0) {
            read = ReadOvpnPipe();
            broken = !read;
        }
        return read || broken || bTimeOutExpired || CancelConnection;
    });
    replyReady.setEnabled(false);
    TimerTimeout.stop();
    if (!read) {
        password.fill(QLatin1Char('\0'));
        StopOVPNService();
        return -3;
    }
    if (ovpnPIDstr.isEmpty()) {
        password.fill(QLatin1Char('\0'));
        return -5;
    }
    ConnectToMgmConOvpn(managementSocket, password);
    password.fill(QLatin1Char('\0'));

    bTimeOutExpired = false;
    TimerTimeout.start(5000);
    WaitProcessingEvents(
        [this] { return ovpn_status.state == top_HOLD_RELEASE || bTimeOutExpired || CancelConnection; });
    TimerTimeout.stop();
    if (ovpn_status.state == top_HOLD_RELEASE)
        return 0;
    if (CancelConnection)
        return -1;
    DisConnectOVPN();
    return -4;
}

bool TForm_ovpn_connector::StopOVPNService()
{
    if (!ovpnPIDstr.isEmpty())
        KillPorcessByPID(ovpnPIDstr);
    CloseOvpnPipe();
    ovpnPIDstr.clear();
    setState(top_NIL);
    return true;
}

QString TForm_ovpn_connector::StartOVPNServiceMessage(int code, const QString &a, const QString &errorMessage)
{
    const QString restart = QStringLiteral("Please restart the service OpenVPN Interactive Service (") + a +
                            QStringLiteral(") or reboot your computer!");
    switch (code) {
    case -1:
        return QStringLiteral("Failed to connect to the OpenVPNservice for ") + a + QStringLiteral(".\r\n") +
               restart;
    case -2:
        return QStringLiteral("Failed to start the OpenVPN for ") + a + QStringLiteral(".\r\n") + restart;
    case -3:
        return QStringLiteral("Failed to read the Status from OpenVPN for ") + a + QStringLiteral(".\r\n") +
               restart;
    case -4:
        return QStringLiteral("Failed to connect to the Management Console from OpenVPN for ") + a +
               QStringLiteral(".\r\n") + restart;
    case -5:
        return QStringLiteral("Failed to retrieve the PID from OpenVPN for ") + a +
               QStringLiteral(".\r\nOpenVPN Error Message: ") + errorMessage;
    default:
        return QString();
    }
}
