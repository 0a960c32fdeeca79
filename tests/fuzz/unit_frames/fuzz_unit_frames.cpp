// libFuzzer target over the datagrams a unit sends the PC: every datagram is classified, its
// payload text read and it is parsed as a scan reply; a scan reply built from the input's fields
// must parse back to those fields. A classification that contradicts itself or the reply a
// request waits for, payload text that is not the datagram's bytes, or a broken round trip traps.
#include "client/devconfig/unit_frames.h"

#include <cstddef>
#include <cstdint>

namespace {
void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

QByteArray item(const QByteArray &bytes)
{
    return QByteArray(1, char((bytes.size() >> 8) & 0xFF)) + char(bytes.size() & 0xFF) + bytes;
}

void checkDatagram(const QByteArray &d)
{
    const ReplyClass c = ClassifyReply(d);
    check(!(c.keep && c.scan));
    if (d.size() < 4)
        check(c.cmd == tCMDNone && c.sub == tSubCMDNone && !c.keep && !c.scan);
    if (c.scan)
        check(c.sub == tSubCMDAllParamd);
    if (c.sub != tSubCMDNone)
        check(c.cmd != tCMDNone);
    if (c.cmd != tCMDNone)
        check(ExpectedReplyFor(quint8(d.at(2)), quint8(d.at(3))).matches(c));

    const QString text = GetData2Str(d);
    if (!text.isEmpty()) {
        check(((quint8(d.at(0)) << 8) | quint8(d.at(1))) == d.size() - 2);
        check(TextBytes(text) == d.mid(4));
    }

    const ScanParse scan = ParseScanReply(d);
    check(!scan.trace.isEmpty() || d.size() < 4);
    if (scan.unit) {
        check(scan.unit->ip.split(u'.').size() == 4 && scan.unit->mask.split(u'.').size() == 4);
        check(scan.unit->mac.split(u':').size() == 6);
        check(!scan.unit->name.contains(u',') && !scan.unit->serialnumber.contains(u','));
    }
}

// A scan reply as a unit sends it: type, name, serial number, the address bytes, two more items.
void checkScanRoundTrip(const QByteArray &input)
{
    if (input.size() < 14)
        return;
    const QByteArray numbers = input.left(14);
    QList<QByteArray> texts = input.mid(14).split('\0');
    while (texts.size() < 5)
        texts << QByteArray();
    for (qsizetype i = 0; i < 3; ++i)
        texts[i].replace(',', '.');
    QByteArray payload;
    for (int i = 0; i < 3; ++i)
        payload += item(texts[i].left(300));
    payload += item(numbers);
    for (int i = 3; i < 5; ++i)
        payload += item(texts[i].left(300));
    const QByteArray frame = BuildFrame(UnitCode::ReadingId, UnitCode::SubAllParams, payload);
    check(ClassifyReply(frame).scan);
    const ScanParse scan = ParseScanReply(frame);
    // A type that could not stand in a file name refuses the reply, with one more trace line.
    if (!IsPlainUnitType(QString::fromLatin1(texts[0].left(300)))) {
        check(!scan.unit && scan.trace.size() == 2);
        return;
    }
    check(scan.trace.size() == 1); // the length field agrees
    check(scan.unit.has_value());
    const auto byte = [&numbers](int i) { return QString::number(quint8(numbers.at(i))); };
    QStringList mac;
    for (int i = 8; i < 14; ++i)
        mac << QStringLiteral("%1").arg(quint8(numbers.at(i)), 2, 16, QLatin1Char('0')).toUpper();
    tunitdata expected;
    expected.unittype = QString::fromLatin1(texts[0].left(300));
    expected.name = QString::fromLatin1(texts[1].left(300));
    expected.serialnumber = QString::fromLatin1(texts[2].left(300));
    expected.ip = QStringList{byte(0), byte(1), byte(2), byte(3)}.join(u'.');
    expected.mask = QStringList{byte(4), byte(5), byte(6), byte(7)}.join(u'.');
    expected.mac = mac.join(u':');
    check(*scan.unit == expected);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    checkDatagram(input);
    checkScanRoundTrip(input);
    return 0;
}
