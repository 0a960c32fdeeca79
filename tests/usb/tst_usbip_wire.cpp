// The USB/IP enumeration and import messages byte by byte, replies that are cut short or
// broken, vhci_hcd's status text, and the device list's rules.
#include "client/usb/device_list_rules.h"
#include "client/usb/usbip_wire.h"

#include <QtTest>

using namespace usbip;

// QFETCH and addColumn carry Decoded through QVariant, which needs this registration. It stands at
// global scope, outside the namespace, so the type name is qualified.
Q_DECLARE_METATYPE(usbip::Decoded)

namespace {
// The expected hex in devlistReplyLayout spells out these values field by field, so changing one
// here means changing the bytes there. numInterfaces is set separately from the interfaces list
// and has to agree with its two entries.
Device sampleDevice()
{
    Device d;
    d.path = "/sys/devices/pci0000:00/0000:00:1d.0/usb1/1-1";
    d.busId = "1-1";
    d.busnum = 1;
    d.devnum = 2;
    d.speed = SpeedHigh;
    d.idVendor = 0x0403;
    d.idProduct = 0x6001;
    d.bcdDevice = 0x0600;
    d.deviceClass = 0xef;
    d.deviceSubClass = 2;
    d.deviceProtocol = 1;
    d.configurationValue = 1;
    d.numConfigurations = 1;
    d.numInterfaces = 2;
    d.interfaces = {Interface{0xff, 0xff, 0xff}, Interface{3, 1, 2}};
    return d;
}

// fromHex skips characters that are not hex digits instead of failing, so a typo in a literal
// shortens the result and shows up only as a mismatch.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}
} // namespace

// Qt Test runs the slots in the order they are declared. A slot ending in _data is not a test
// itself: it fills the table for the slot with the same name before the suffix, which then runs
// once per row, so both must be renamed together.
class TestUsbipWire : public QObject
{
    Q_OBJECT
private slots:
    void requestsHaveTheDocumentedBytes();
    void devlistReplyLayout();
    void devlistDecoding_data();
    void devlistDecoding();
    void importDecoding_data();
    void importDecoding();
    void serverSideRequests_data();
    void serverSideRequests();
    void busIds_data();
    void busIds();
    void vhciStatus();
    void vhciPortChoice();
    void netSettingAndCaption_data();
    void netSettingAndCaption();
    void commaText_data();
    void commaText();
};

void TestUsbipWire::requestsHaveTheDocumentedBytes()
{
    // Big-endian header of eight bytes: version 0111, request code 8005, then a four-byte status
    // of zero.
    QCOMPARE(EncodeDevlistRequest(), hex("0111800500000000"));
    const QByteArray import = EncodeImportRequest("1-1.2");
    // 40 is the 8-byte header plus a 32-byte bus id field. "1-1.2" and its NUL take 6 bytes, so
    // the field's other 26 bytes, from offset 14, must be zero.
    QCOMPARE(import.size(), 40);
    QCOMPARE(import.left(8), hex("0111800300000000"));
    QCOMPARE(import.mid(8, 6), QByteArray("1-1.2\0", 6));
    QCOMPARE(import.mid(14), QByteArray(26, '\0'));
    // A bus id longer than the field keeps its terminating NUL.
    QCOMPARE(EncodeImportRequest(QByteArray(40, '1')).mid(8), QByteArray(31, '1') + QByteArray(1, '\0'));
}

void TestUsbipWire::devlistReplyLayout()
{
    const QByteArray r = EncodeDevlistReply({sampleDevice()});
    // 8 bytes of header, 4 of device count, 312 per device and 4 per interface, 332 here. The 312
    // are a 256-byte path, a 32-byte bus id and 24 bytes of numbers, which is why the later
    // offsets are 12 + 256 and 12 + 288.
    QCOMPARE(r.size(), 8 + 4 + 312 + 2 * 4);
    QCOMPARE(r.left(12), hex("011100050000000000000001"));
    QCOMPARE(r.mid(12, 4), QByteArray("/sys"));
    QCOMPARE(r.mid(12 + 256, 4), QByteArray("1-1\0", 4));
    // busnum, devnum, speed, vendor, product, bcdDevice, class, subclass, protocol,
    // configuration value, configurations, interfaces; then the interfaces.
    QCOMPARE(r.mid(12 + 288), hex("00000001"
                                  "00000002"
                                  "00000003"
                                  "0403"
                                  "6001"
                                  "0600"
                                  "ef020101"
                                  "0102"
                                  "ffffff00"
                                  "03010200"));
    // The bus number goes in the upper 16 bits and the device number in the lower 16: bus 1,
    // device 2 gives 0x00010002.
    QCOMPARE(sampleDevice().devid(), 0x00010002u);
}

// The rows fix what consumed means: the full length of a good reply, and 0 while bytes are still
// missing. A truncated reply also reports no devices, even when the first one is already complete.
void TestUsbipWire::devlistDecoding_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Decoded>("result");
    QTest::addColumn<int>("devices");
    QTest::addColumn<int>("consumed");

    // With no interfaces, the second device ends right after its 312 fixed bytes. That makes the
    // whole reply 12 + 320 + 312 = 644 bytes, and a cut of one byte at the end falls inside this
    // device's numbers.
    Device other = sampleDevice();
    other.busId = "2-1";
    other.numInterfaces = 0;
    other.interfaces.clear();
    const QByteArray two = EncodeDevlistReply({sampleDevice(), other});
    QTest::newRow("two devices") << two << Decoded::Ok << 2 << int(two.size());
    // Only the reply's own 644 of the 647 bytes are consumed; what follows is left over and is no
    // error.
    QTest::newRow("followed by more bytes") << two + "xyz" << Decoded::Ok << 2 << int(two.size());
    QTest::newRow("none") << EncodeDevlistReply({}) << Decoded::Ok << 0 << 12;
    QTest::newRow("header only") << two.left(8) << Decoded::Incomplete << 0 << 0;
    QTest::newRow("cut in the count") << two.left(10) << Decoded::Incomplete << 0 << 0;
    QTest::newRow("cut in a device") << two.left(12 + 200) << Decoded::Incomplete << 0 << 0;
    // Five bytes past the fixed part hold the first interface record and one byte of the second.
    QTest::newRow("cut in the interfaces") << two.left(12 + 312 + 5) << Decoded::Incomplete << 0 << 0;
    QTest::newRow("cut in the second device") << two.left(two.size() - 1) << Decoded::Incomplete << 0 << 0;
    QByteArray badVersion = two;
    // Byte 1 is the low byte of the version, so 0111 becomes 0110. Byte 3, changed below, is the
    // low byte of the reply code.
    badVersion[1] = 0x10;
    QTest::newRow("version 0110") << badVersion << Decoded::Bad << 0 << 0;
    QByteArray importCode = two;
    importCode[3] = 0x03;
    QTest::newRow("import reply code") << importCode << Decoded::Bad << 0 << 0;
    // A non-zero status settles the result without a device count: Bad instead of Incomplete, with
    // the 8 header bytes consumed.
    QTest::newRow("failed status") << hex("0111000500000001") << Decoded::Bad << 0 << 8;
    // The count is 0x00100000, or 1048576 devices. The answer is Bad although no device bytes
    // follow, so the count has to be refused before the decoder waits for that much data.
    QTest::newRow("too many devices") << hex("011100050000000000100000") << Decoded::Bad << 0 << 0;
    QByteArray unterminated = two;
    // The replacement has the same length as the field, so all later offsets stay valid and the
    // lack of a NUL is the only defect.
    unterminated.replace(12 + 256, 32, QByteArray(32, 'x'));
    QTest::newRow("bus id without NUL") << unterminated << Decoded::Bad << 0 << 0;
    QByteArray longPath = two;
    longPath.replace(12, 256, QByteArray(256, 'p'));
    QTest::newRow("path without NUL") << longPath << Decoded::Bad << 0 << 0;
}

void TestUsbipWire::devlistDecoding()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Decoded, result);
    QFETCH(int, devices);
    QFETCH(int, consumed);
    const DevlistReply r = DecodeDevlistReply(bytes);
    QCOMPARE(r.result, result);
    QCOMPARE(r.devices.size(), devices);
    QCOMPARE(int(r.consumed), consumed);
    if (result == Decoded::Bad)
        QVERIFY(!r.error.isEmpty());
    // Rows with devices must be built from the pair in the data slot, because both entries are
    // read here. A row with a single device would index past the end of the list.
    if (devices > 0) {
        QCOMPARE(r.devices[0], sampleDevice());
        QCOMPARE(r.devices[1].busId, QByteArray("2-1"));
        QVERIFY(r.devices[1].interfaces.isEmpty());
    }
}

void TestUsbipWire::importDecoding_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Decoded>("result");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("consumed");

    const QByteArray ok = EncodeImportReply(0, sampleDevice());
    // 320 is the 8-byte header plus one 312-byte device; unlike a device list, there is no count
    // in between.
    QTest::newRow("imported") << ok << Decoded::Ok << 0 << 320;
    // A refusal is a well-formed answer here: the result is Ok, the status carries the refusal,
    // and 8 bytes are consumed. In a device list the same status makes the reply Bad.
    QTest::newRow("refused: header only") << EncodeImportReply(1, sampleDevice()) << Decoded::Ok << 1 << 8;
    QTest::newRow("truncated") << ok.left(319) << Decoded::Incomplete << 0 << 0;
    QTest::newRow("seven bytes") << ok.left(7) << Decoded::Incomplete << 0 << 0;
    QTest::newRow("devlist code") << hex("0111000500000000") + ok.mid(8) << Decoded::Bad << 0 << 0;
    QTest::newRow("version 0100") << hex("0100000300000000") + ok.mid(8) << Decoded::Bad << 0 << 0;
    QByteArray unterminated = ok;
    // The bus id starts at 8 + 256, four bytes earlier than in a device list, as there is no count
    // before the device.
    unterminated.replace(8 + 256, 32, QByteArray(32, '1'));
    QTest::newRow("bus id without NUL") << unterminated << Decoded::Bad << 0 << 0;
}

void TestUsbipWire::importDecoding()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Decoded, result);
    QFETCH(int, status);
    QFETCH(int, consumed);
    const ImportReply r = DecodeImportReply(bytes);
    QCOMPARE(r.result, result);
    QCOMPARE(int(r.status), status);
    QCOMPARE(int(r.consumed), consumed);
    if (result == Decoded::Ok && status == 0) {
        // Only the list of records is emptied: numInterfaces stays 2 in the expected device.
        Device expected = sampleDevice();
        expected.interfaces.clear(); // an import reply carries no interface records
        QCOMPARE(r.device, expected);
    }
}

void TestUsbipWire::serverSideRequests_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Decoded>("result");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("busId");

    QTest::newRow("devlist") << EncodeDevlistRequest() << Decoded::Ok << int(OpReqDevlist) << QByteArray();
    QTest::newRow("import") << EncodeImportRequest("3-2") << Decoded::Ok << int(OpReqImport)
                            << QByteArray("3-2");
    // Twenty bytes include the whole header, so the code is already reported while the bus id
    // stays empty until its field is complete.
    QTest::newRow("import cut") << EncodeImportRequest("3-2").left(20) << Decoded::Incomplete
                                << int(OpReqImport) << QByteArray();
    QTest::newRow("unknown code") << hex("0111800900000000") << Decoded::Bad << 0x8009 << QByteArray();
    // The first two bytes are the letters "GE", which do not match version 0111. Code 0 in this
    // row tells the test to leave the code unchecked.
    QTest::newRow("HTTP") << QByteArray("GET / HTTP/1.0\r\n") << Decoded::Bad << 0 << QByteArray();
}

void TestUsbipWire::serverSideRequests()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Decoded, result);
    QFETCH(int, code);
    QFETCH(QByteArray, busId);
    const Request r = DecodeRequest(bytes);
    QCOMPARE(r.result, result);
    // The code is compared for a Bad request only if the row names one, as the unknown code 0x8009
    // does.
    if (result != Decoded::Bad || code)
        QCOMPARE(int(r.code), code);
    QCOMPARE(r.busId, busId);
}

void TestUsbipWire::busIds_data()
{
    QTest::addColumn<QString>("busId");
    QTest::addColumn<bool>("valid");
    // A bus number, a dash, then port numbers joined by dots. These rows accept up to four ports
    // in a chain and a port number of 127.
    for (const char *ok : {"1-1", "2-1.4", "1-1.2.3.4", "12-10", "1-127"})
        QTest::newRow(ok) << QString::fromLatin1(ok) << true;
    // Refused are missing parts, leading zeros, port 0, a four-digit bus number, a chain of 14
    // ports, and extra characters around or after the id. The newline row matters because a
    // regular expression ending in $ would accept a trailing newline.
    for (const char *bad : {"", "1", "1-", "-1", "1-1.", "1--1", "01-1", "1-0", "a-1", "1-1 ", " 1-1",
                            "1-1;x", "1-1\n", "1-1/..", "1234-1", "1-1.2.3.4.5.6.7.8.9.10.11.12.13.14"})
        QTest::newRow(qPrintable(QStringLiteral("bad '%1'").arg(QString::fromLatin1(bad))))
            << QString::fromLatin1(bad) << false;
}

void TestUsbipWire::busIds()
{
    QFETCH(QString, busId);
    QFETCH(bool, valid);
    QCOMPARE(IsValidBusId(busId), valid);
}

void TestUsbipWire::vhciStatus()
{
    // As the kernel writes it: two high-speed ports, one in use, and a super-speed one.
    const QByteArray kernel = "hub port sta spd dev      sockfd local_busid\n"
                              "hs  0000 006 003 00010002 000007 3-1\n"
                              "hs  0001 004 000 00000000 000000 0-0\n"
                              "ss  0002 004 000 00000000 000000 0-0\n"
                              "garbage line\n";
    const QList<VhciPort> ports = ParseVhciStatus(kernel);
    // Of the five lines, the header and the garbage line yield no port and do not stop the
    // parsing.
    QCOMPARE(ports.size(), 3);
    // The dev column is read as hexadecimal: 00010002 is bus 3-1's remote device id, in the same
    // form devid() returns.
    QCOMPARE(ports[0],
             (VhciPort{QStringLiteral("hs"), 0, VdevUsed, 3, 0x00010002, 7, QStringLiteral("3-1")}));
    QCOMPARE(ports[2].hub, QStringLiteral("ss"));
    // 13 is the length of "garbage line" with its newline. Formatting must give back the rest byte
    // for byte, including the header line and the column padding.
    QCOMPARE(FormatVhciStatus(ports), kernel.left(kernel.size() - 13));
    // The order is port, socket, device id, speed, all in decimal, so 0x10002 is written as 65538
    // although the status text shows it in hexadecimal.
    QCOMPARE(AttachLine(1, 7, 0x10002, 3), QByteArray("1 7 65538 3\n"));
    QCOMPARE(DetachLine(1), QByteArray("1\n"));
}

void TestUsbipWire::vhciPortChoice()
{
    const QList<VhciPort> ports = ParseVhciStatus("hs  0000 006 003 00010002 000007 3-1\n"
                                                  "hs  0001 004 000 00000000 000000 0-0\n"
                                                  "ss  0002 004 000 00000000 000000 0-0\n"
                                                  "ss  0003 004 000 00000000 000000 0-0\n");
    // Speeds up to high need a port on the hs hub, super speed and above one on the ss hub, and
    // the lowest free port wins. Port 0 has state 006 (used), so 1 is chosen; of the free ports 2
    // and 3, it is 2.
    QCOMPARE(FreeVhciPort(ports, SpeedLow), 1);
    QCOMPARE(FreeVhciPort(ports, SpeedFull), 1);
    QCOMPARE(FreeVhciPort(ports, SpeedHigh), 1);
    QCOMPARE(FreeVhciPort(ports, SpeedSuper), 2);
    QCOMPARE(FreeVhciPort(ports, SpeedSuperPlus), 2);
    QCOMPARE(FreeVhciPort(ports.mid(0, 1), SpeedHigh), -1);  // the one high-speed port is used
    QCOMPARE(FreeVhciPort(ports.mid(0, 2), SpeedSuper), -1); // no super-speed hub
}

void TestUsbipWire::netSettingAndCaption_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("port");

    QTest::newRow("address and bus id") << "FT232 serial"
                                        << "10.0.1.2:1-1"
                                        << "FT232 serial"
                                        << "10.0.1.2"
                                        << "1-1";
    // Everything after the first colon belongs to the port text, further colons included.
    QTest::newRow("first colon splits") << "x"
                                        << "10.0.1.2:3240:7"
                                        << "x"
                                        << "10.0.1.2"
                                        << "3240:7";
    QTest::newRow("empty name") << ""
                                << "10.0.1.2:1-2"
                                << "Unknown"
                                << "10.0.1.2"
                                << "1-2";
    QTest::newRow("no colon: callback") << "Stick"
                                        << "10.0.1.2"
                                        << "Stickcallback:"
                                        << "0.0.0.0"
                                        << "0";
    QTest::newRow("RDP without colon") << "Stick"
                                       << "RDP session"
                                       << "Stick"
                                       << "0.0.0.0"
                                       << "0";
    QTest::newRow("empty setting") << ""
                                   << ""
                                   << "Unknowncallback:"
                                   << "0.0.0.0"
                                   << "0";
    QTest::newRow("colon first") << "d"
                                 << ":1-1"
                                 << "d"
                                 << ""
                                 << "1-1";
    QTest::newRow("colon last") << "d"
                                << "10.0.1.2:"
                                << "d"
                                << "10.0.1.2"
                                << "";
}

void TestUsbipWire::netSettingAndCaption()
{
    QFETCH(QString, name);
    QFETCH(QString, setting);
    QFETCH(QString, caption);
    QFETCH(QString, ip);
    QFETCH(QString, port);
    QCOMPARE(UsbRowCaption(name, setting), caption);
    const tUsbNetSetting s = SplitUsbNetSetting(setting);
    QCOMPARE(s.ip, ip);
    QCOMPARE(s.port, port);
    // hasColon lets a caller tell a real empty part from the fallback values.
    QCOMPARE(s.hasColon, setting.contains(QLatin1Char(':')));
}

void TestUsbipWire::commaText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("one") << "1-1" << QStringList{"1-1"};
    QTest::newRow("commas") << "1-1,1-2,2-1" << QStringList{"1-1", "1-2", "2-1"};
    QTest::newRow("blanks") << "1-1 1-2" << QStringList{"1-1", "1-2"};
    // Blanks around a comma belong to that one separator and add no entries, while blanks alone
    // also separate.
    QTest::newRow("comma and blanks") << " 1-1 , 1-2 " << QStringList{"1-1", "1-2"};
    QTest::newRow("empty between commas") << "1-1,,1-2" << QStringList{"1-1", "", "1-2"};
    // A comma promises another entry, so a trailing one yields a second, empty entry. Empty or
    // blank text yields no entries at all.
    QTest::newRow("trailing comma") << "1-1," << QStringList{"1-1", ""};
    // Inside quotes, blanks and commas lose their separating role, and a doubled quote stands for
    // one quote character.
    QTest::newRow("quotes group") << "\"a b\",c" << QStringList{"a b", "c"};
    QTest::newRow("doubled quote") << "\"a\"\"b\"" << QStringList{"a\"b"};
    QTest::newRow("empty") << "" << QStringList{};
    QTest::newRow("blanks only") << "   " << QStringList{};
}

void TestUsbipWire::commaText()
{
    QFETCH(QString, text);
    QFETCH(QStringList, entries);
    QCOMPARE(SplitCommaText(text), entries);
}

// The guiless main creates a QCoreApplication, so these tests run without a display. The moc
// include after it is needed because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestUsbipWire)
#include "tst_usbip_wire.moc"
