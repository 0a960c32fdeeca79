// The units' command protocol on the wire: frames, reply classes, payload text and the scan
// reply. Pure functions over bytes; the socket side is TFrm_Communication.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

inline constexpr quint16 UnitClientPort = 25352; // the PC's side
inline constexpr quint16 UnitPort = 25353;       // every unit listens here
inline const QString LimitedBroadcast = QStringLiteral("255.255.255.255");

// Class of a reply's command code.
enum tCMD { tCMDNone, tCMDReading, tCMDReadingIDSerial, tCMDWrite, tCMDControl, tCMDFileTransfer };
// Class of a reply's sub-command code (tSubLANParamsApply is never given to a reply).
enum tSubCMD {
    tSubCMDNone,
    tSubCMDAllParamd,
    tSubCMDIPMASK,
    tSubLANParamsApply,
    tSubReboot,
    tSubStartFileTr,
    tSubEndFileTr,
    tSubFiletransfer,
    tSubCMDFirmware,
    tSubWildcard,
    tSubCMDRD_Serialnb,
    tSubCMDRD_LAN
};

// One scanned unit.
struct tunitdata {
    QString serialnumber, name, unittype, ip, mask, mac;
    bool operator==(const tunitdata &) const = default;
};

namespace UnitCode {
inline constexpr quint8 KeepAlive = 0x00;
inline constexpr quint8 Reading = 0x01;
inline constexpr quint8 ReadingId = 0x02;
inline constexpr quint8 Write = 0x10;
inline constexpr quint8 Control = 0x21;
inline constexpr quint8 FileTransfer = 0x31;
inline constexpr quint8 SubAllParams = 0xF0;
inline constexpr quint8 SubSerial = 0x03;
inline constexpr quint8 SubLan = 0x04;
inline constexpr quint8 SubFirmware = 0x05;
inline constexpr quint8 SubIpMask = 0x04;
inline constexpr quint8 SubApplyIpMask = 0x84;
inline constexpr quint8 SubReboot = 0x01;
inline constexpr quint8 SubWildcard = 0x02;
inline constexpr quint8 SubStart = 0x01;
inline constexpr quint8 SubEnd = 0x02;
inline constexpr quint8 SubContent = 0x03;
} // namespace UnitCode

// A request or reply: 2-byte big-endian length (command + sub-command + payload), command,
// sub-command, payload.
QByteArray BuildFrame(quint8 cmd, quint8 subcmd, const QByteArray &payload = {});
// Text one byte per character: the low eight bits of each UTF-16 code unit.
QByteArray TextBytes(const QString &text);
// The unit's serial number followed by one zero byte.
QByteArray SerialPayload(const QString &serial);

// How a received datagram is classified. keep: the datagram is stored for the waiting caller;
// scan: it is a scan reply. A datagram shorter than 4 bytes or of an unknown command code has
// tCMDNone.
struct ReplyClass {
    tCMD cmd = tCMDNone;
    tSubCMD sub = tSubCMDNone;
    bool keep = false;
    bool scan = false;
};
ReplyClass ClassifyReply(const QByteArray &datagram);

// The reply classes that answer a request of cmd/subcmd; a wait ends only on one of them.
struct ExpectedReply {
    QList<tCMD> cmds;
    tSubCMD sub = tSubCMDNone;
    bool matches(const ReplyClass &c) const { return cmds.contains(c.cmd) && c.sub == sub; }
};
ExpectedReply ExpectedReplyFor(quint8 cmd, quint8 subcmd);

// The payload as text when the length field agrees with the size (and there is a payload);
// otherwise empty.
QString GetData2Str(const QByteArray &datagram);

// Whether a unit type from a unit's reply can stand in a file name: it becomes the first part of
// the configuration file's name in the data directory, so it holds no path separator ("/" or
// "\\"), no control character, is not "." or "..", and has at most 64 characters.
bool IsPlainUnitType(const QString &unittype);

// A scan reply parsed: the record when the reply gives exactly 21 fields with numbers where
// numbers belong and a plain unit type; trace holds the lines the parse writes to the debug trace.
struct ScanParse {
    std::optional<tunitdata> unit;
    QStringList trace;
};
ScanParse ParseScanReply(const QByteArray &datagram);
