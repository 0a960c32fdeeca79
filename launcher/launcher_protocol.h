// The wire format of the OpenVPN launcher, shared by the launcher and the client's connector:
// the socket path, the start and stop messages, the reply, and a few calls on the socket.
// launcher/PROTOCOL.md is the one-page description.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace LauncherProtocol {

// A message larger than this is refused unread (the launcher answers an error and closes).
constexpr qsizetype MaxMessageBytes = 64 * 1024;
// The client reads at most this many bytes of a reply; every reply fits.
constexpr qsizetype MaxReplyBytes = 2050;

// The launcher's socket for an instance (the client's ApplicationName):
// $VELMORA_LAUNCHER_SOCKET when set, else <run dir>/ovpn-launcher-<instance>.sock with the run
// directory of the service control fallback (/run/velmora, $VELMORA_SERVICE_RUN_DIR) and the
// instance escaped as in its unit name. Empty when the instance is empty or unusable.
QString socketPath(const QString &instance);

struct StartMessage {
    QString workingDirectory;
    QString commandLine;
    QString stdinText;
};

// UTF-16LE: working directory NUL command line NUL stdin text NUL. The client's stdin text is
// the management password followed by LF.
QByteArray encodeStartMessage(const QString &workingDirectory, const QString &commandLine,
                              const QString &stdinText);
// The three fields, when the bytes are exactly one such message (even length, ends with the
// third NUL, no further NUL, no unpaired surrogate); nullopt otherwise.
std::optional<StartMessage> decodeStartMessage(const QByteArray &bytes);

// Ending a process the launcher started for the caller: the same three fields with an empty
// working directory (which no start may have), "stop <decimal pid>" and an empty stdin text.
QByteArray encodeStopMessage(qint64 pid);
// The pid of a stop message; nullopt for a start message or a malformed stop.
std::optional<qint64> stopMessagePid(const StartMessage &message);

// Replies, UTF-16LE without a terminating NUL:
//   success  "0x00000000" LF "0x<pid, hexadecimal, 8 digits at least>" LF <description>
//   failure  "0x<error number>" LF <failing step> LF <message>
QByteArray encodeSuccessReply(qint64 pid, const QString &description);
QByteArray encodeErrorReply(quint32 errorNumber, const QString &step, const QString &message);

// A number as the client reads it: trimmed, "0x" marks hexadecimal, otherwise decimal; -1 when
// it cannot be read.
qint64 readReplyNumber(const QString &text);

struct Reply {
    qint64 errorNumber = 0; // non-zero: the launcher refused or failed
    qint64 pid = 0;         // set on success
    QString errorMessage;   // line 2 on failure: the failing step
    QStringList lines;      // every line as received
};
// At most MaxReplyBytes are read, as one UTF-16LE text split at LF.
Reply parseReply(const QByteArray &bytes);

// Socket calls (blocking unless the descriptor was made non-blocking). Connects a close-on-exec
// SOCK_SEQPACKET socket; -1 with errno set on failure.
int connectToLauncher(const QString &path);
// Sends one message whole; false with errno set when it was not sent.
bool sendMessage(int fd, const QByteArray &message);
// The size of the next message waiting (0 when none), -1 on error.
qint64 bytesWaiting(int fd);
// Receives one message, at most maxBytes of it (the rest of a longer message is dropped). An
// empty result with errno 0 means the launcher closed the connection.
QByteArray receiveMessage(int fd, qsizetype maxBytes = MaxReplyBytes);

} // namespace LauncherProtocol
