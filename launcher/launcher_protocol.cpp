// Encoding and parsing the launcher's messages and replies, and the socket calls both sides use.
#include "launcher/launcher_protocol.h"

#include "common/service_manager.h"
#include "platform/services/service_pid_file.h"

#include <QFile>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace LauncherProtocol {

namespace {

// Turns launcher messages and replies into UTF-16LE bytes and back, and wraps the Unix socket
// calls that carry them. A request is three NUL-terminated fields; a stop request is the same
// shape with a special command line, so a receiver runs decodeStartMessage first and then asks
// stopMessagePid which kind it has. Replies are lines split at LF, whose first number decides
// between success and failure. The functions share no state; the socket calls report failure
// through errno.
const QString LauncherService = QStringLiteral("OpenVPNServiceInteractive$");
const QString UnitPrefix = QStringLiteral("velmora-ovpn-launcher@");

// Writes each 16-bit unit low byte first whatever the host's byte order: "A" becomes 41 00.
QByteArray toUtf16Le(const QString &text)
{
    QByteArray bytes(text.size() * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        qToLittleEndian<quint16>(text.at(i).unicode(), bytes.data() + 2 * i);
    return bytes;
}

// An odd last byte would be dropped by the division, so callers check or trim the length first.
QString fromUtf16Le(const QByteArray &bytes)
{
    QString text(bytes.size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        text[i] = QChar(qFromLittleEndian<quint16>(bytes.constData() + 2 * i));
    return text;
}

// A high surrogate must be followed at once by a low one: D83D DE00 passes, D83D alone or DE00
// alone does not.
bool hasUnpairedSurrogate(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                return true;
            // Steps over the low half of a valid pair, so the branch below sees only a low
            // surrogate that stands alone.
            ++i;
        } else if (c.isLowSurrogate()) {
            return true;
        }
    }
    return false;
}

// Eight digits is a minimum, not a limit: 4660 gives 0x00001234, and a larger value simply gets
// longer.
QString hex8(quint64 value)
{
    return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0'));
}

} // namespace

QString socketPath(const QString &instance)
{
    const QString override = qEnvironmentVariable("VELMORA_LAUNCHER_SOCKET");
    if (!override.isEmpty())
        return override;
    // The unit name's escaping keeps every instance name a single harmless file name.
    const QString unit = ServiceUnitName(LauncherService + instance);
    // A unit name without the expected prefix means the instance cannot be used; the empty path
    // tells the caller so.
    if (!unit.startsWith(UnitPrefix))
        return QString();
    const QString path = ServicePidFile::runDirectory() + QStringLiteral("/ovpn-launcher-") +
                         unit.mid(UnitPrefix.size()) + QStringLiteral(".sock");
    // A Unix socket address holds 107 bytes of path.
    return QFile::encodeName(path).size() < qsizetype(sizeof(sockaddr_un::sun_path)) ? path : QString();
}

// The fields must not contain NUL themselves: one more would make decodeStartMessage count four
// fields and refuse the message.
QByteArray encodeStartMessage(const QString &workingDirectory, const QString &commandLine,
                              const QString &stdinText)
{
    const QChar nul(u'\0');
    return toUtf16Le(workingDirectory + nul + commandLine + nul + stdinText + nul);
}

std::optional<StartMessage> decodeStartMessage(const QByteArray &bytes)
{
    // The length is checked before any conversion, so an oversized or half-character message costs
    // no decoding.
    if (bytes.isEmpty() || bytes.size() % 2 != 0 || bytes.size() > MaxMessageBytes)
        return std::nullopt;
    const QString text = fromUtf16Le(bytes);
    if (!text.endsWith(QChar(u'\0')) || hasUnpairedSurrogate(text))
        return std::nullopt;
    // The last NUL is cut off first, as split() would otherwise yield a fourth, empty field. Empty
    // fields are kept: a stop for 42 splits into "", "stop 42" and "".
    const QStringList fields = text.left(text.size() - 1).split(QChar(u'\0'));
    if (fields.size() != 3)
        return std::nullopt;
    return StartMessage{fields.at(0), fields.at(1), fields.at(2)};
}

QByteArray encodeStopMessage(qint64 pid)
{
    return encodeStartMessage(QString(), QStringLiteral("stop %1").arg(pid), QString());
}

std::optional<qint64> stopMessagePid(const StartMessage &message)
{
    const QString prefix = QStringLiteral("stop ");
    if (!message.workingDirectory.isEmpty() || !message.stdinText.isEmpty() ||
        !message.commandLine.startsWith(prefix))
        return std::nullopt;
    const QString digits = message.commandLine.mid(prefix.size());
    bool ok = false;
    const qint64 pid = digits.toLongLong(&ok);
    // Digits only: no sign, no blank, nothing that could name a group or every process.
    for (const QChar c : digits)
        ok = ok && c >= u'0' && c <= u'9';
    // 0 and 1 are refused: kill() takes 0 as the caller's own process group, and 1 is init. A
    // number too large for qint64 has already cleared ok.
    if (!ok || pid <= 1)
        return std::nullopt;
    return pid;
}

QByteArray encodeSuccessReply(qint64 pid, const QString &description)
{
    // The description comes last, so a line end in it cannot shift the two numbers.
    return toUtf16Le(hex8(0) + QLatin1Char('\n') + hex8(quint64(pid)) + QLatin1Char('\n') + description);
}

QByteArray encodeErrorReply(quint32 errorNumber, const QString &step, const QString &message)
{
    // A line end inside a field would shift the lines the client reads.
    QString cleanStep = step;
    QString cleanMessage = message;
    cleanStep.replace(QLatin1Char('\n'), QLatin1Char(' '));
    cleanMessage.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // An error number of 0 is sent as 1, because parseReply takes 0 as success.
    QByteArray reply = toUtf16Le(hex8(errorNumber ? errorNumber : 1u) + QLatin1Char('\n') + cleanStep +
                                 QLatin1Char('\n') + cleanMessage);
    // MaxReplyBytes is even, so the cut falls between 16-bit units: 2050 bytes keep 1025 of them.
    if (reply.size() > MaxReplyBytes)
        reply.truncate(MaxReplyBytes);
    return reply;
}

// "0x0000002a" and "42" both give 42.
qint64 readReplyNumber(const QString &text)
{
    const QString trimmed = text.trimmed();
    bool ok = false;
    qint64 value = -1;
    if (trimmed.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = trimmed.mid(2).toLongLong(&ok, 16);
    else
        value = trimmed.toLongLong(&ok, 10);
    return ok ? value : -1;
}

Reply parseReply(const QByteArray &bytes)
{
    Reply reply;
    QByteArray data = bytes.left(MaxReplyBytes);
    // Clears the lowest bit to make the length even: 7 bytes become 6.
    data.truncate(data.size() & ~qsizetype(1));
    reply.lines = fromUtf16Le(data).split(QLatin1Char('\n'));
    // An empty or unreadable first line gives -1, which is not 0 and so counts as a failure.
    reply.errorNumber = readReplyNumber(reply.lines.value(0));
    if (reply.errorNumber != 0)
        reply.errorMessage = reply.lines.value(1);
    else
        reply.pid = readReplyNumber(reply.lines.value(1));
    return reply;
}

int connectToLauncher(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // Zero-filled, so the path copied in below is already NUL-terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (native.isEmpty() || native.size() >= qsizetype(sizeof(address.sun_path))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    // SOCK_SEQPACKET keeps message boundaries, so one send is one message for the receiver. The
    // caller owns the returned descriptor and closes it.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // close() may change errno, so the reason connect() failed is saved across it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool sendMessage(int fd, const QByteArray &message)
{
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the
        // client.
        sent = ::send(fd, message.constData(), size_t(message.size()), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0 && sent != message.size()) {
        errno = EMSGSIZE;
        return false;
    }
    return sent >= 0;
}

qint64 bytesWaiting(int fd)
{
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0)
        return -1;
    return available;
}

QByteArray receiveMessage(int fd, qsizetype maxBytes)
{
    QByteArray buffer(maxBytes, Qt::Uninitialized);
    ssize_t received;
    do {
        received = ::recv(fd, buffer.data(), size_t(buffer.size()), 0);
    } while (received < 0 && errno == EINTR);
    // errno is set to 0 for an end of connection, since recv() leaves it alone then and an old
    // value would look like an error.
    if (received <= 0) {
        if (received == 0)
            errno = 0;
        return QByteArray();
    }
    buffer.truncate(received);
    return buffer;
}

} // namespace LauncherProtocol
