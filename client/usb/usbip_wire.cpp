// Implementation of usbip_wire.h.
#include "client/usb/usbip_wire.h"

#include <QtEndian>

namespace usbip {

namespace {

void put16(QByteArray &out, quint16 v)
{
    char b[2];
    qToBigEndian(v, b);
    out.append(b, 2);
}

void put32(QByteArray &out, quint32 v)
{
    char b[4];
    qToBigEndian(v, b);
    out.append(b, 4);
}

// The text is cut to size - 1 bytes before padding, so the field ends in at least one NUL, which
// getFixed needs to read it back. With BusIdSize 32, a text of 40 bytes keeps its first 31 and the
// caller is not told.
void putFixed(QByteArray &out, const QByteArray &text, int size)
{
    QByteArray f = text.left(size - 1);
    f.resize(size, '\0');
    out += f;
}

QByteArray header(quint16 code, quint32 status)
{
    QByteArray out;
    put16(out, ProtocolVersion);
    put16(out, code);
    put32(out, status);
    return out;
}

quint16 get16(const char *p)
{
    return qFromBigEndian<quint16>(p);
}
quint32 get32(const char *p)
{
    return qFromBigEndian<quint32>(p);
}

// A NUL-padded text field; false when it has no NUL.
bool getFixed(const char *p, int size, QByteArray *out)
{
    const void *nul = memchr(p, 0, size_t(size));
    if (!nul)
        return false;
    *out = QByteArray(p, static_cast<const char *>(nul) - p);
    return true;
}

// The 312 bytes of a device record; false when a text field is not terminated.
bool getDevice(const char *p, Device *d, QString *error)
{
    if (!getFixed(p, PathSize, &d->path)) {
        *error = QStringLiteral("device path not terminated");
        return false;
    }
    if (!getFixed(p + PathSize, BusIdSize, &d->busId)) {
        *error = QStringLiteral("bus id not terminated");
        return false;
    }
    // The numbers fill the 24 bytes after the two text fields (256 + 32 + 24 = 312): three 32-bit
    // values at 0, 4 and 8, three 16-bit values at 12, 14 and 16, then six single bytes. The
    // length is not checked here, so the caller must have all 312 bytes at hand.
    p += PathSize + BusIdSize;
    d->busnum = get32(p);
    d->devnum = get32(p + 4);
    d->speed = get32(p + 8);
    d->idVendor = get16(p + 12);
    d->idProduct = get16(p + 14);
    d->bcdDevice = get16(p + 16);
    d->deviceClass = quint8(p[18]);
    d->deviceSubClass = quint8(p[19]);
    d->deviceProtocol = quint8(p[20]);
    d->configurationValue = quint8(p[21]);
    d->numConfigurations = quint8(p[22]);
    d->numInterfaces = quint8(p[23]);
    return true;
}

// Writes the fields in the order getDevice reads them, so a change to one needs the same change in
// the other. Interface records are left to EncodeDevlistReply, because an import reply ends with
// the device record.
void putDevice(QByteArray &out, const Device &d)
{
    putFixed(out, d.path, PathSize);
    putFixed(out, d.busId, BusIdSize);
    put32(out, d.busnum);
    put32(out, d.devnum);
    put32(out, d.speed);
    put16(out, d.idVendor);
    put16(out, d.idProduct);
    put16(out, d.bcdDevice);
    for (quint8 b : {d.deviceClass, d.deviceSubClass, d.deviceProtocol, d.configurationValue,
                     d.numConfigurations, d.numInterfaces})
        out.append(char(b));
}

// Checks version and code of a reply header; empty when they are right.
QString headerError(const char *p, quint16 code)
{
    // The number is shown as four hexadecimal digits padded with zeros: a version of 0x0106 is
    // reported as 0106.
    if (get16(p) != ProtocolVersion)
        return QStringLiteral("protocol version %1").arg(get16(p), 4, 16, QLatin1Char('0'));
    if (get16(p + 2) != code)
        return QStringLiteral("reply code %1").arg(get16(p + 2), 4, 16, QLatin1Char('0'));
    return {};
}

} // namespace

bool IsValidBusId(QStringView busId)
{
    // A length of 32 is refused as well, since the field needs room for its NUL.
    if (busId.isEmpty() || busId.size() >= BusIdSize)
        return false;
    // number '-' number ('.' number)*; numbers are 1..3 digits without a leading zero
    // (the bus number and the root port start at 1, hub ports too).
    qsizetype i = 0;
    const auto number = [&]() {
        const qsizetype start = i;
        while (i < busId.size() && busId[i] >= u'0' && busId[i] <= u'9')
            ++i;
        const qsizetype n = i - start;
        // The digit count is tested first, so busId[start] is not read when the text has already
        // ended.
        return n >= 1 && n <= 3 && !(busId[start] == u'0');
    };
    if (!number() || i >= busId.size() || busId[i] != u'-')
        return false;
    ++i;
    if (!number())
        return false;
    // "1-1.2" reaches this loop with ".2" left and passes after one round; "1-1." fails because
    // number() finds no digit behind the dot.
    while (i < busId.size()) {
        if (busId[i] != u'.')
            return false;
        ++i;
        if (!number())
            return false;
    }
    return true;
}

QByteArray EncodeDevlistRequest()
{
    return header(OpReqDevlist, 0);
}

QByteArray EncodeImportRequest(const QByteArray &busId)
{
    QByteArray out = header(OpReqImport, 0);
    // The bus id is not checked here. Run IsValidBusId before, as putFixed would shorten a longer
    // text to a different id.
    putFixed(out, busId, BusIdSize);
    return out;
}

QByteArray EncodeDevlistReply(const QList<Device> &devices)
{
    QByteArray out = header(OpRepDevlist, 0);
    put32(out, quint32(devices.size()));
    // numInterfaces goes out as stored, so it must equal interfaces.size(): DecodeDevlistReply
    // finds the next device by that number.
    for (const Device &d : devices) {
        putDevice(out, d);
        for (const Interface &f : d.interfaces) {
            out.append(char(f.cls));
            out.append(char(f.subClass));
            out.append(char(f.protocol));
            // Fills the record up to InterfaceRecordSize; the decoder steps over this byte.
            out.append('\0');
        }
    }
    return out;
}

QByteArray EncodeImportReply(quint32 status, const Device &device)
{
    QByteArray out = header(OpRepImport, status);
    if (status == 0)
        putDevice(out, device);
    return out;
}

// Reads from the start of the bytes gathered so far and keeps nothing between calls. While the
// result is Incomplete, the caller appends more bytes and calls again with the whole buffer; after
// Ok it drops the consumed bytes, 8 for a device list request and 40 for an import.
Request DecodeRequest(QByteArrayView data)
{
    Request r;
    if (data.size() < HeaderSize)
        return r;
    const char *p = data.data();
    if (get16(p) != ProtocolVersion) {
        r.result = Decoded::Bad;
        r.error = QStringLiteral("protocol version %1").arg(get16(p), 4, 16, QLatin1Char('0'));
        return r;
    }
    r.code = get16(p + 2);
    if (r.code == OpReqDevlist) {
        r.result = Decoded::Ok;
        r.consumed = HeaderSize;
    } else if (r.code == OpReqImport) {
        if (data.size() < ImportRequestSize)
            return r;
        if (!getFixed(p + HeaderSize, BusIdSize, &r.busId)) {
            r.result = Decoded::Bad;
            r.error = QStringLiteral("bus id not terminated");
            return r;
        }
        r.result = Decoded::Ok;
        r.consumed = ImportRequestSize;
    } else {
        r.result = Decoded::Bad;
        r.error = QStringLiteral("request code %1").arg(r.code, 4, 16, QLatin1Char('0'));
    }
    return r;
}

DevlistReply DecodeDevlistReply(QByteArrayView data)
{
    DevlistReply r;
    if (data.size() < HeaderSize)
        return r;
    const char *p = data.data();
    r.error = headerError(p, OpRepDevlist);
    if (!r.error.isEmpty()) {
        r.result = Decoded::Bad;
        return r;
    }
    r.status = get32(p + 4);
    if (r.status != 0) {
        r.result = Decoded::Bad;
        r.error = QStringLiteral("status %1").arg(r.status);
        // The header counts as consumed here, unlike in the other Bad results, where consumed
        // stays 0.
        r.consumed = HeaderSize;
        return r;
    }
    if (data.size() < HeaderSize + 4)
        return r;
    const quint32 count = get32(p + HeaderSize);
    // The limit also bounds how much a caller gathers while the reply is Incomplete: 1024 devices
    // with 255 interfaces each come to 1024 * (312 + 1020) = 1363968 bytes plus the 12 in front.
    if (count > MaxDevices) {
        r.result = Decoded::Bad;
        r.error = QStringLiteral("%1 devices").arg(count);
        return r;
    }
    qsizetype at = HeaderSize + 4;
    for (quint32 n = 0; n < count; ++n) {
        // Too few bytes give a fresh, empty reply, so devices decoded in this round do not show up
        // in an Incomplete result.
        if (data.size() < at + DeviceRecordSize)
            return DevlistReply{};
        Device d;
        if (!getDevice(p + at, &d, &r.error)) {
            r.result = Decoded::Bad;
            r.devices.clear();
            return r;
        }
        at += DeviceRecordSize;
        // Records vary in length, so the interfaces must be complete before the loop reads them.
        // One device with 2 interfaces ends at 12 + 312 + 8 = 332.
        if (data.size() < at + qsizetype(d.numInterfaces) * InterfaceRecordSize)
            return DevlistReply{};
        for (int k = 0; k < d.numInterfaces; ++k, at += InterfaceRecordSize)
            d.interfaces.append(Interface{quint8(p[at]), quint8(p[at + 1]), quint8(p[at + 2])});
        r.devices.append(d);
    }
    r.result = Decoded::Ok;
    r.consumed = at;
    return r;
}

ImportReply DecodeImportReply(QByteArrayView data)
{
    ImportReply r;
    if (data.size() < HeaderSize)
        return r;
    const char *p = data.data();
    r.error = headerError(p, OpRepImport);
    if (!r.error.isEmpty()) {
        r.result = Decoded::Bad;
        return r;
    }
    r.status = get32(p + 4);
    // A refused import is a complete answer and therefore Ok, where a device list with such a
    // status is Bad. The caller has to look at status as well as result.
    if (r.status != 0) {
        r.result = Decoded::Ok;
        r.consumed = HeaderSize;
        return r;
    }
    if (data.size() < ImportReplySize)
        return r;
    if (!getDevice(p + HeaderSize, &r.device, &r.error)) {
        r.result = Decoded::Bad;
        return r;
    }
    r.result = Decoded::Ok;
    r.consumed = ImportReplySize;
    return r;
}

QList<VhciPort> ParseVhciStatus(const QByteArray &text)
{
    QList<VhciPort> out;
    for (const QByteArray &raw : text.split('\n')) {
        // The runs of blanks that align the columns shrink to one, so a port line splits into
        // exactly seven fields. The heading has seven too and is dropped by its first word, "hub".
        const QList<QByteArray> f = raw.simplified().split(' ');
        if (f.size() != 7 || (f[0] != "hs" && f[0] != "ss"))
            continue;
        bool ok[6];
        VhciPort v;
        v.hub = QString::fromLatin1(f[0]);
        v.port = f[1].toInt(&ok[0], 10);
        v.status = f[2].toInt(&ok[1], 10);
        v.speed = f[3].toUInt(&ok[2], 10);
        v.devid = f[4].toUInt(&ok[3], 16);
        v.sockfd = f[5].toInt(&ok[4], 10);
        v.localBusId = QString::fromLatin1(f[6]);
        // A negative port is refused because FreeVhciPort uses -1 for "none".
        ok[5] = v.port >= 0;
        if (std::all_of(std::begin(ok), std::end(ok), [](bool b) { return b; }))
            out.append(v);
    }
    return out;
}

// The device id is written in hexadecimal and the other numbers in decimal, as ParseVhciStatus
// reads them. A free port 0 reads "hs  0000 004 000 00000000 000000 0-0"; an empty bus id becomes
// "0-0" to keep the seventh field.
QByteArray FormatVhciStatus(const QList<VhciPort> &ports)
{
    QByteArray out = "hub port sta spd dev      sockfd local_busid\n";
    for (const VhciPort &v : ports)
        out += QStringLiteral("%1  %2 %3 %4 %5 %6 %7\n")
                   .arg(v.hub)
                   .arg(v.port, 4, 10, QLatin1Char('0'))
                   .arg(v.status, 3, 10, QLatin1Char('0'))
                   .arg(v.speed, 3, 10, QLatin1Char('0'))
                   .arg(v.devid, 8, 16, QLatin1Char('0'))
                   .arg(v.sockfd, 6, 10, QLatin1Char('0'))
                   .arg(v.localBusId.isEmpty() ? QStringLiteral("0-0") : v.localBusId)
                   .toLatin1();
    return out;
}

QString HubForSpeed(quint32 speed)
{
    // Relies on the order of Speed: SpeedWireless (4) still goes to "hs", SpeedSuper (5) and
    // larger values to "ss".
    return speed >= SpeedSuper ? QStringLiteral("ss") : QStringLiteral("hs");
}

int FreeVhciPort(const QList<VhciPort> &ports, quint32 speed)
{
    const QString hub = HubForSpeed(speed);
    for (const VhciPort &v : ports)
        if (v.hub == hub && v.status == VdevNull)
            return v.port;
    return -1;
}

QByteArray AttachLine(int port, int sockfd, quint32 devid, quint32 speed)
{
    // The device id is decimal here, although the status text has it in hexadecimal: bus 1, device
    // 2 is 0x00010002 and is written as 65538.
    return QByteArray::number(port) + ' ' + QByteArray::number(sockfd) + ' ' + QByteArray::number(devid) +
           ' ' + QByteArray::number(speed) + '\n';
}

QByteArray DetachLine(int port)
{
    return QByteArray::number(port) + '\n';
}

} // namespace usbip
