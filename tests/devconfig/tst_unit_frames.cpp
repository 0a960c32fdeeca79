// The protocol's bytes: requests, reply classes, payload text and the scan reply parser.
#include "client/devconfig/unit_frames.h"
#include "unit_replies.h"

#include <QTest>

// Checks the protocol's bytes as pure functions, without a socket or an event loop. Requests are
// built and compared as hex; replies are built with the same BuildFrame or with ScanReply, then
// classified, matched against an expected reply, or turned into text or a unit record. Because
// many replies come from BuildFrame, the hex rows of requestBytes are what ties the other tests to
// the real wire format. Each _data method fills the table for the test of the same name, and the
// tests share no state.
class TestUnitFrames : public QObject
{
    Q_OBJECT
private slots:
    void requestBytes_data();
    void requestBytes();
    void replyClass_data();
    void replyClass();
    void expectedReply();
    void payloadText_data();
    void payloadText();
    void scanReply_data();
    void scanReply();
    void scanReplyTrace();
};

// Pins the layout: a two-byte length, high byte first, then command, sub-command and payload. The
// length counts what follows it, so a frame without payload has length 2.
void TestUnitFrames::requestBytes_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("hex");
    QTest::newRow("keep-alive") << BuildFrame(0x00, 0x00) << QByteArray("00020000");
    QTest::newRow("scan") << BuildFrame(0x01, 0xF0) << QByteArray("000201f0");
    // The serial number is closed by a zero byte: 53 31 00 is three bytes, plus command and
    // sub-command gives length 5.
    QTest::newRow("serial S1") << BuildFrame(0x02, 0x03, SerialPayload("S1")) << QByteArray("00050203533100");
    QTest::newRow("firmware") << BuildFrame(0x02, 0x05, SerialPayload("A"))
                              << QByteArray("0004020541"
                                            "00");
    // The command text runs to the end of the frame, so its end is known only from the length: 2 +
    // 3 + 2 = 7.
    QTest::newRow("wildcard ends with the command")
        << BuildFrame(0x21, 0x02, SerialPayload("S1") + TextBytes("ls")) << QByteArray("000721025331006c73");
    // Here the file name is closed by a zero byte, which counts too: 2 + 3 + 3 + 1 = 9.
    QTest::newRow("start ends with a zero byte")
        << BuildFrame(0x31, 0x01, SerialPayload("S1") + TextBytes("a.b") + QByteArray(1, '\0'))
        << QByteArray("000931015331006"
                      "12e6200");
    // Characters above U+00FF are cut to their low byte, not replaced by a question mark: U+0141
    // becomes 41, the letter A.
    QTest::newRow("Latin-1 low byte") << BuildFrame(0x02, 0x03, SerialPayload(QStringLiteral("\u00e9\u0141")))
                                      << QByteArray("00050203e94100");
    QByteArray big(1000, 'z');
    // Shows both length bytes in use: 2 + 2 + 1000 = 1004, which is 03ec. Only the header is
    // compared, to keep the row short.
    QTest::newRow("1000-byte block length")
        << BuildFrame(0x31, 0x03, SerialPayload("S") + big).left(4) << QByteArray("03ec3103");
}

void TestUnitFrames::requestBytes()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, hex);
    QCOMPARE(frame.toHex(), hex);
}

// keep marks replies whose text is wanted, namely the single readings and the wildcard answer;
// scan marks replies for the scan parser. No row sets both.
void TestUnitFrames::replyClass_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<int>("cmd");
    QTest::addColumn<int>("sub");
    QTest::addColumn<bool>("keep");
    QTest::addColumn<bool>("scan");
    // Three bytes hold a length and a command but no sub-command, so not even the command is
    // taken.
    QTest::newRow("too short") << QByteArray::fromHex("000201") << int(tCMDNone) << int(tSubCMDNone) << false
                               << false;
    // Readings may come back with command 01 or 02. Both keep their own class but have the same
    // sub-commands and flags.
    QTest::newRow("01/03") << BuildFrame(1, 3) << int(tCMDReading) << int(tSubCMDRD_Serialnb) << true
                           << false;
    QTest::newRow("01/04") << BuildFrame(1, 4) << int(tCMDReading) << int(tSubCMDRD_LAN) << true << false;
    QTest::newRow("01/05") << BuildFrame(1, 5) << int(tCMDReading) << int(tSubCMDFirmware) << true << false;
    QTest::newRow("01/F0") << BuildFrame(1, 0xF0) << int(tCMDReading) << int(tSubCMDAllParamd) << false
                           << true;
    QTest::newRow("02/03") << BuildFrame(2, 3) << int(tCMDReadingIDSerial) << int(tSubCMDRD_Serialnb) << true
                           << false;
    QTest::newRow("02/04") << BuildFrame(2, 4) << int(tCMDReadingIDSerial) << int(tSubCMDRD_LAN) << true
                           << false;
    QTest::newRow("02/05") << BuildFrame(2, 5) << int(tCMDReadingIDSerial) << int(tSubCMDFirmware) << true
                           << false;
    QTest::newRow("02/F0") << BuildFrame(2, 0xF0) << int(tCMDReadingIDSerial) << int(tSubCMDAllParamd)
                           << false << true;
    // The sub-command's meaning depends on the command: 04 is the LAN reading under 01 and 02, but
    // IPMASK under 10.
    QTest::newRow("10/04") << BuildFrame(0x10, 4) << int(tCMDWrite) << int(tSubCMDIPMASK) << false << false;
    // An unknown sub-command keeps the command's class and leaves the sub-command at none, so such
    // a reply cannot pass for a known one.
    QTest::newRow("10/84 only the command")
        << BuildFrame(0x10, 0x84) << int(tCMDWrite) << int(tSubCMDNone) << false << false;
    QTest::newRow("21/01") << BuildFrame(0x21, 1) << int(tCMDControl) << int(tSubReboot) << false << false;
    // Unlike the reboot reply, this one carries text the caller wants: ActivateConfig returns it
    // as the response.
    QTest::newRow("21/02") << BuildFrame(0x21, 2) << int(tCMDControl) << int(tSubWildcard) << true << false;
    QTest::newRow("31/01") << BuildFrame(0x31, 1) << int(tCMDFileTransfer) << int(tSubStartFileTr) << false
                           << false;
    QTest::newRow("31/02") << BuildFrame(0x31, 2) << int(tCMDFileTransfer) << int(tSubEndFileTr) << false
                           << false;
    QTest::newRow("31/03") << BuildFrame(0x31, 3) << int(tCMDFileTransfer) << int(tSubFiletransfer) << false
                           << false;
    QTest::newRow("31/09 only the command")
        << BuildFrame(0x31, 9) << int(tCMDFileTransfer) << int(tSubCMDNone) << false << false;
    // Sub-command 03 is known elsewhere, but without a known command it is not looked at.
    QTest::newRow("unknown command") << BuildFrame(0x44, 3) << int(tCMDNone) << int(tSubCMDNone) << false
                                     << false;
    QTest::newRow("keep-alive echo") << BuildFrame(0, 0) << int(tCMDNone) << int(tSubCMDNone) << false
                                     << false;
}

// The enums are compared as int because QTEST needs the same type as the table column.
void TestUnitFrames::replyClass()
{
    QFETCH(QByteArray, datagram);
    const ReplyClass c = ClassifyReply(datagram);
    QTEST(int(c.cmd), "cmd");
    QTEST(int(c.sub), "sub");
    QTEST(c.keep, "keep");
    QTEST(c.scan, "scan");
}

// Covers the rule that ends a wait: command and sub-command must both fit, with one allowance for
// readings.
void TestUnitFrames::expectedReply()
{
    const ExpectedReply firmware = ExpectedReplyFor(0x02, 0x05);
    QVERIFY(firmware.matches(ClassifyReply(BuildFrame(0x02, 0x05))));
    // A reading requested with 02 may be answered with 01, so both count as the reply.
    QVERIFY(firmware.matches(ClassifyReply(BuildFrame(0x01, 0x05))));
    QVERIFY(!firmware.matches(ClassifyReply(BuildFrame(0x02, 0x03))));
    QVERIFY(!firmware.matches(ClassifyReply(BuildFrame(0x21, 0x01))));
    const ExpectedReply block = ExpectedReplyFor(0x31, 0x03);
    QVERIFY(block.matches(ClassifyReply(BuildFrame(0x31, 0x03))));
    QVERIFY(!block.matches(ClassifyReply(BuildFrame(0x31, 0x01))));
    // The command fits, but the sub-command is unknown. Accepting it would let the transfer go on
    // without an acknowledged block.
    QVERIFY(!block.matches(ClassifyReply(BuildFrame(0x31, 0x09))));
}

// Text is returned only if the length field agrees with the datagram's size; otherwise the result
// is an empty string, which looks the same as a reply without payload.
void TestUnitFrames::payloadText_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("text");
    QTest::newRow("reply") << BuildFrame(0x21, 2, "Version 3.2.1 -- ok")
                           << QStringLiteral("Version 3.2.1 -- ok");
    QTest::newRow("exactly 4 bytes") << BuildFrame(0x21, 2) << QString();
    // The datagram has 6 bytes, so the field should say 4. This row says 6 and the next one 3, and
    // both give no text.
    QTest::newRow("length field too big") << QByteArray::fromHex("000621024142") << QString();
    QTest::newRow("length field too small") << QByteArray::fromHex("000321024142") << QString();
    QTest::newRow("Latin-1") << BuildFrame(1, 3, QByteArray::fromHex("e9ff"))
                             << QStringLiteral("\u00e9\u00ff");
    // Each byte becomes one character, and the zero byte does not end the text. The LAN reading
    // depends on this to carry an address.
    QTest::newRow("LAN bytes") << BuildFrame(2, 4, QByteArray::fromHex("c0a8000a"))
                               << QStringLiteral("\u00c0\u00a8") + QChar(0) + QChar(10);
}

void TestUnitFrames::payloadText()
{
    QFETCH(QByteArray, datagram);
    QTEST(GetData2Str(datagram), "text");
}

// The summary lists serial number, name, type, address, mask and MAC. A refused row has an empty
// summary, which is not compared.
void TestUnitFrames::scanReply_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("summary");
    // Addressing(10) sets the last part of the IP address. The MAC is written as two upper-case
    // hex digits per byte, so 4 becomes 04.
    QTest::newRow("six items") << ScanReply("VR-200", "Press", "1122", Addressing(10)) << true
                               << "1122|Press|VR-200|192.168.0.10|255.255.255.0|00:1A:2B:C3:04:FE";
    QTest::newRow("name with a blank") << ScanReply("VR-200", "Line 2", "77", Addressing(3)) << true
                                       << "77|Line 2|VR-200|192.168.0.3|255.255.255.0|00:1A:2B:C3:04:FE";
    // A quote inside the name must neither end the item nor be dropped.
    QTest::newRow("name with a quote") << ScanReply("T", "a\"b", "7", Addressing(3)) << true
                                       << "7|a\"b|T|192.168.0.3|255.255.255.0|00:1A:2B:C3:04:FE";
    // Empty items still count as fields; skipping them would shift the later ones and spoil the
    // field count.
    QTest::newRow("empty items stay fields")
        << ScanReply("", "", "", Addressing(1)) << true << "|||192.168.0.1|255.255.255.0|00:1A:2B:C3:04:FE";
    QTest::newRow("five items: 20 fields")
        << ScanReply("T", "n", "s", Addressing(1), {"v"}) << false << QString();
    QTest::newRow("seven items: 22 fields")
        << ScanReply("T", "n", "s", Addressing(1), {"v", "w", "x"}) << false << QString();
    // The comma splits the name into two fields, so the count no longer fits and the whole reply
    // is refused.
    QTest::newRow("name with a comma") << ScanReply("T", "a,b", "s", Addressing(1)) << false << QString();
    // The type becomes part of a file name in the data directory: only a plain name is taken.
    for (const char *type : {"../../etc/cron.d/x", "/etc/passwd", "..", ".", "a\\b", "a\tb"})
        QTest::newRow(qPrintable(QStringLiteral("type %1").arg(QString::fromLatin1(type))))
            << ScanReply(type, "n", "s", Addressing(1)) << false << QString();
    // The temporary byte array lives until the end of the full expression, so the pointer stays
    // valid during the call.
    QTest::newRow("type 65 characters")
        << ScanReply(QByteArray(65, 'T').constData(), "n", "s", Addressing(1)) << false << QString();
    // Only a type that is nothing but dots is refused; dots within a name are fine.
    QTest::newRow("type with dots and a blank")
        << ScanReply("VR-200 v2.1", "n", "s", Addressing(1)) << true
        << "s|n|VR-200 v2.1|192.168.0.1|255.255.255.0|00:1A:2B:C3:04:FE";
    {
        QList<int> short13 = Addressing(1);
        // Leaves 13 of the 14 address numbers: four for the IP address, four for the mask, six for
        // the MAC.
        short13.removeLast();
        // 13 numbers and one more item: 21 fields, but field 16 is empty, not a number.
        QTest::newRow("a field that is no number")
            << ScanReply("T", "n", "s", short13, {"v", "w", "x"}) << false << QString();
    }
    {
        QByteArray d = ScanReply("T", "n", "s", Addressing(1));
        // The last item now claims one byte more than is left, so the parser must stop instead of
        // reading beyond the datagram.
        d.chop(1);
        QTest::newRow("last item past the end") << d << false << QString();
    }
    {
        QByteArray d = ScanReply("T", "n", "s", Addressing(1));
        // Byte 1 is the low half of the length field. A wrong value is tolerated here, whereas
        // GetData2Str returns nothing for it.
        d[1] = char(quint8(d[1]) + 5);
        QTest::newRow("length field disagrees, still parsed")
            << d << true << "s|n|T|192.168.0.1|255.255.255.0|00:1A:2B:C3:04:FE";
    }
}

void TestUnitFrames::scanReply()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, accepted);
    const ScanParse p = ParseScanReply(datagram);
    // Ends the test on a mismatch, so the record below is only read when there is one.
    QCOMPARE(p.unit.has_value(), accepted);
    if (accepted) {
        const tunitdata &u = *p.unit;
        QTEST(QStringList({u.serialnumber, u.name, u.unittype, u.ip, u.mask, u.mac}).join('|'), "summary");
    }
}

// An agreeing length gives one trace line, a disagreeing one adds a second. For a datagram of n
// bytes the agreeing value is n - 2.
void TestUnitFrames::scanReplyTrace()
{
    QByteArray good = ScanReply("T", "n", "s", Addressing(1));
    const ScanParse p = ParseScanReply(good);
    QCOMPARE(p.trace.size(), 1);
    QCOMPARE(p.trace.first(), QStringLiteral("udpReturn_ReadAll Received: total length %1, length :%2 :0-%3")
                                  .arg(good.size())
                                  .arg(good.size() - 2)
                                  .arg(good.size() - 2));
    // The field now says n - 1, one more than fits, and the second line reports that value beside
    // the true total.
    good[1] = char(quint8(good[1]) + 1);
    const ScanParse twice = ParseScanReply(good);
    QCOMPARE(twice.trace.size(), 2);
    QCOMPARE(twice.trace.at(1), QStringLiteral("udpReturn_ReadAll: total length %1, length :%2")
                                    .arg(good.size())
                                    .arg(good.size() - 1));
}

// These tests need no application object, since they only call functions on bytes.
QTEST_APPLESS_MAIN(TestUnitFrames)
#include "tst_unit_frames.moc"
