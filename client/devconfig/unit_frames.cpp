/*
 * Turns commands into frames, and datagrams into reply classes, text or a scan record.
 * ExpectedReplyFor passes an empty frame of the request through ClassifyReply, so requests and
 * replies are matched by one table. ClassifyReply looks at the two code bytes only; GetData2Str
 * and ParseScanReply read the payload behind them. No state is kept between calls, and malformed
 * input gives an empty result instead of an error.
 */
#include "client/devconfig/unit_frames.h"

namespace {

int LengthField(const QByteArray &d)
{
    // The caller makes sure of at least two bytes. The casts keep bytes from 0x80 up from turning
    // negative: 01 F4 is 256 + 244 = 500.
    return (quint8(d.at(0)) << 8) | quint8(d.at(1));
}

// Valid under the two reading commands only: 0x04 is the LAN reading here but the address and mask
// under the write command.
tSubCMD ReadingSub(quint8 sub)
{
    switch (sub) {
    case UnitCode::SubSerial:
        return tSubCMDRD_Serialnb;
    case UnitCode::SubLan:
        return tSubCMDRD_LAN;
    case UnitCode::SubFirmware:
        return tSubCMDFirmware;
    case UnitCode::SubAllParams:
        return tSubCMDAllParamd;
    default:
        return tSubCMDNone;
    }
}

} // namespace

QByteArray BuildFrame(quint8 cmd, quint8 subcmd, const QByteArray &payload)
{
    // Counts the two codes but not the length field itself: a 3-byte payload gives length 5 in a
    // frame of 7 bytes.
    const int n = int(payload.size()) + 2;
    QByteArray out;
    out.reserve(n + 2);
    out.append(char((n >> 8) & 0xFF));
    out.append(char(n & 0xFF));
    out.append(char(cmd));
    out.append(char(subcmd));
    out.append(payload);
    return out;
}

QByteArray TextBytes(const QString &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (const QChar c : text)
        out.append(char(c.unicode() & 0xFF));
    return out;
}

QByteArray SerialPayload(const QString &serial)
{
    return TextBytes(serial) + QByteArray(1, '\0');
}

ReplyClass ClassifyReply(const QByteArray &d)
{
    ReplyClass c;
    if (d.size() < 4)
        return c;
    const quint8 cmd = quint8(d.at(2));
    const quint8 sub = quint8(d.at(3));
    switch (cmd) {
    case UnitCode::Reading:
    case UnitCode::ReadingId:
        c.cmd = cmd == UnitCode::Reading ? tCMDReading : tCMDReadingIDSerial;
        c.sub = ReadingSub(sub);
        // A reply is either a scan record or kept text, never both. An unknown sub-command is
        // neither, though its command class stays set.
        c.scan = c.sub == tSubCMDAllParamd;
        c.keep = c.sub != tSubCMDNone && !c.scan;
        break;
    case UnitCode::Write:
        c.cmd = tCMDWrite;
        if (sub == UnitCode::SubIpMask)
            c.sub = tSubCMDIPMASK;
        break;
    case UnitCode::Control:
        c.cmd = tCMDControl;
        if (sub == UnitCode::SubReboot)
            c.sub = tSubReboot;
        else if (sub == UnitCode::SubWildcard) {
            c.sub = tSubWildcard;
            c.keep = true;
        }
        break;
    case UnitCode::FileTransfer:
        c.cmd = tCMDFileTransfer;
        if (sub == UnitCode::SubStart)
            c.sub = tSubStartFileTr;
        else if (sub == UnitCode::SubEnd)
            c.sub = tSubEndFileTr;
        else if (sub == UnitCode::SubContent)
            c.sub = tSubFiletransfer;
        break;
    default:
        break;
    }
    return c;
}

ExpectedReply ExpectedReplyFor(quint8 cmd, quint8 subcmd)
{
    // For a scan request this gives both reading classes with tSubCMDAllParamd. A keep-alive has
    // no class, so its list stays empty and matches nothing.
    QByteArray probe = BuildFrame(cmd, subcmd);
    const ReplyClass c = ClassifyReply(probe);
    ExpectedReply e;
    e.sub = c.sub;
    // A reading request (0x02) is answered under either reading code.
    if (c.cmd == tCMDReading || c.cmd == tCMDReadingIDSerial)
        e.cmds = {tCMDReading, tCMDReadingIDSerial};
    else if (c.cmd != tCMDNone)
        e.cmds = {c.cmd};
    return e;
}

QString GetData2Str(const QByteArray &d)
{
    // The size is tested first, so LengthField has its bytes. A 9-byte datagram must state length
    // 7 and gives 5 characters.
    if (d.size() <= 4 || LengthField(d) != d.size() - 2)
        return {};
    return QString::fromLatin1(d.mid(4, LengthField(d) - 2));
}

bool IsPlainUnitType(const QString &unittype)
{
    // An empty type passes all the tests.
    if (unittype.size() > 64 || unittype == QLatin1String(".") || unittype == QLatin1String(".."))
        return false;
    for (const QChar c : unittype)
        if (c == u'/' || c == u'\\' || c.unicode() < 32 || c.unicode() == 127)
            return false;
    return true;
}

ScanParse ParseScanReply(const QByteArray &d)
{
    ScanParse r;
    if (d.size() < 4)
        return r;
    const int length = LengthField(d);
    r.trace << QStringLiteral("udpReturn_ReadAll Received: total length %1, length :%2 :%3-%4")
                   .arg(d.size())
                   .arg(length)
                   .arg(quint8(d.at(0)))
                   .arg(quint8(d.at(1)));
    // A wrong total length is only traced; the items below are read by the real size.
    if (d.size() != length + 2)
        r.trace << QStringLiteral("udpReturn_ReadAll: total length %1, length :%2").arg(d.size()).arg(length);

    QString line;
    int offset = 4;
    int item = 0;
    while (offset < d.size()) {
        if (offset + 2 > d.size())
            return r; // a length that runs past the end
        // Each item has a 2-byte length of its own, checked against the end before its bytes are
        // taken.
        const int len = (quint8(d.at(offset)) << 8) | quint8(d.at(offset + 1));
        if (offset + 2 + len > d.size())
            return r;
        const QByteArray bytes = d.mid(offset + 2, len);
        // Items 0 to 2 are text and item 3 is a row of byte values; later items add only an empty
        // field.
        if (item <= 2)
            line += QString::fromLatin1(bytes);
        else if (item == 3)
            for (const char b : bytes)
                line += QString::number(quint8(b)) + QLatin1Char(',');
        line += QLatin1Char(',');
        offset += 2 + len;
        ++item;
    }
    // Split at commas only: a name with a blank (or a quote) stays one field.
    const QStringList f = line.split(QLatin1Char(','));
    // Six items with 14 bytes in the fourth give 3 + 15 + 2 = 20 commas, hence 21 fields. A comma
    // inside a text adds a field and upsets the count.
    if (f.size() != 21)
        return r;
    int numbers[14];
    // Fields 3 to 16 are the fourth item's bytes: four of address, four of mask, six of MAC.
    for (int i = 3; i <= 16; ++i) {
        bool ok = false;
        numbers[i - 3] = f.at(i).toInt(&ok);
        if (!ok)
            return r;
    }
    if (!IsPlainUnitType(f.at(0))) {
        r.trace << QStringLiteral("udpReturn_ReadAll: unit type is not a plain name, reply ignored");
        return r;
    }
    tunitdata u;
    u.unittype = f.at(0);
    u.name = f.at(1);
    u.serialnumber = f.at(2);
    QStringList ip, mask, mac;
    for (int i = 0; i < 4; ++i) {
        ip << QString::number(numbers[i]);
        mask << QString::number(numbers[4 + i]);
    }
    for (int i = 8; i < 14; ++i)
        mac << QStringLiteral("%1").arg(numbers[i], 2, 16, QLatin1Char('0')).toUpper();
    u.ip = ip.join(QLatin1Char('.'));
    u.mask = mask.join(QLatin1Char('.'));
    u.mac = mac.join(QLatin1Char(':'));
    // Set only here, so each earlier return leaves the unit empty but keeps the trace.
    r.unit = u;
    return r;
}
