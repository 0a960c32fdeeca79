// IniFile against real files in a temporary directory: encodings, Windows lookup rules,
// numbers, duplicates, damaged files, exact rewrites and the way a file is replaced.
#include "common/ini_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file that can't be opened reads as empty bytes, the same as an empty file. A comparison with
// real content therefore fails on a missing file, but an empty result does not prove that the file
// is absent. Opened without QIODevice::Text, so CR LF stays visible to the byte comparisons.
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the whole content, and a short write counts as failure. The QFile closes when the
// function returns, so an IniFile made afterwards reads the finished bytes.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Splits each UTF-16 unit into two bytes in the chosen order: the euro sign, 0x20AC, becomes AC 20
// when little-endian and 20 AC otherwise. No byte-order mark is added; callers put it in front.
QByteArray utf16(const QString &text, bool littleEndian)
{
    QByteArray out;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        out.append(char(littleEndian ? (u & 0xFF) : (u >> 8)));
        out.append(char(littleEndian ? (u >> 8) : (u & 0xFF)));
    }
    return out;
}

// Returns -1 when stat() fails, which no real mode can equal. The mask keeps the permission,
// set-id and sticky bits and drops the file type, so the result compares directly with an octal
// literal.
int fileMode(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

// Registers the enum as a meta type so that a test table can hold it as a column and QFETCH can
// take it out again. The macro has to stand outside any namespace and before the first use.
Q_DECLARE_METATYPE(IniFile::Encoding)

class TestIniFile : public QObject
{
    Q_OBJECT

private slots:
    void init();

    // Qt Test pairs a slot with the one of the same name plus _data: the table is filled first,
    // then the test runs once per row. Renaming just one of the two breaks the pair.
    void encodingIsDetectedAndKept_data();
    void encodingIsDetectedAndKept();
    void cp1252FileTurnsUtf8RatherThanLoseCharacters();
    void cp1252EveryByteRoundTrips();
    void cp1252NewFileKeepsForeignCharactersAsUtf8();
    void newFileTakesChosenEncodingReadFileKeepsItsOwn();

    void namesCompareWithoutCase_data();
    void namesCompareWithoutCase();
    void integersAndBooleans_data();
    void integersAndBooleans();
    void writtenNumbersAndBooleans();
    void floats_data();
    void floats();

    void rewriteKeepsEverythingElseExactly();
    void duplicateSectionsAndKeys();
    void linesWithoutEqualsAreNotKeys();
    void valuesCannotInjectLines();
    void deleteAndEraseAndReload();

    void damagedFilesStayUsable_data();
    void damagedFilesStayUsable();

    void saveSetsMode_data();
    void saveSetsMode();
    void saveKeepsOwner();
    void saveFailsCleanly();
    void saveFollowsSymlink();

private:
    // Replaced by init() before each test and each data row. Destroying the old object removes its
    // directory with the files in it, so no test depends on what another left behind.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Dereferences m_dir, so it may be called only after init() has run.
    QString path(const QString &name = QStringLiteral("test.ini")) const { return m_dir->filePath(name); }
};

void TestIniFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Each row holds the same text in another encoding. In the last row every UTF-8 byte is read as a
// character of its own: ü is C3 BC and comes out as Ã¼.
void TestIniFile::encodingIsDetectedAndKept_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<IniFile::Encoding>("encoding");
    QTest::addColumn<QString>("value"); // of [Sec] k

    const QString text = QStringLiteral("[Sec]\r\n  Spaced  =  x  \r\nk=Grüße €\r\n");
    const QString euro = QStringLiteral("Grüße €");
    // The literal is split after \xdf because a hex escape takes every hex digit that follows:
    // "\xdfe" would be read as one escape and lose the letter e.
    QTest::newRow("cp1252") << QByteArray("[Sec]\r\n  Spaced  =  x  \r\nk=Gr\xfc\xdf" "e \x80\r\n")
                            << IniFile::Encoding::Cp1252 << euro;
    QTest::newRow("utf8 bom") << QByteArray("\xEF\xBB\xBF") + text.toUtf8() << IniFile::Encoding::Utf8Bom << euro;
    QTest::newRow("utf16le bom") << QByteArray("\xFF\xFE") + utf16(text, true) << IniFile::Encoding::Utf16LeBom
                                 << euro;
    QTest::newRow("utf16be bom") << QByteArray("\xFE\xFF") + utf16(text, false) << IniFile::Encoding::Utf16BeBom
                                 << euro;
    // After the mark and the whole two-byte units one byte is left over, which can't form a
    // character. The file must still load as UTF-16 with its values intact.
    QTest::newRow("utf16le odd last byte") << QByteArray("\xFF\xFE") + utf16(text, true) + 'x'
                                           << IniFile::Encoding::Utf16LeBom << euro;
    // Without a byte-order mark UTF-8 is not guessed: its bytes read as code page 1252 and are
    // written back unchanged.
    QTest::newRow("utf8 without bom") << text.toUtf8() << IniFile::Encoding::Cp1252
                                      << QStringLiteral("GrÃ¼ÃŸe â‚¬");
}

void TestIniFile::encodingIsDetectedAndKept()
{
    QFETCH(QByteArray, bytes);
    QFETCH(IniFile::Encoding, encoding);
    QFETCH(QString, value);
    QVERIFY(writeBytes(path(), bytes));

    IniFile ini(path());
    QCOMPARE(ini.encoding(), encoding);
    QCOMPARE(ini.readString("Sec", "k", "?"), value);
    // The line reads "  Spaced  =  x  ", so blanks around both the key and the value must be
    // ignored on reading, though the line itself has to survive the save below.
    QCOMPARE(ini.readString("Sec", "Spaced", "?"), QStringLiteral("x"));

    // These three characters exist in code page 1252 as 8E, 80 and FC, so even the rows in that
    // encoding can take the new key without changing encoding.
    ini.writeString("Sec", "added", QStringLiteral("Ž€ü"));
    QVERIFY(ini.save());

    const QByteArray after = readBytes(path());
    // The mark expected at the start of the saved file; empty for code page 1252, which has none.
    const QByteArray bom = encoding == IniFile::Encoding::Utf8Bom      ? QByteArray("\xEF\xBB\xBF")
                           : encoding == IniFile::Encoding::Utf16LeBom ? QByteArray("\xFF\xFE")
                           : encoding == IniFile::Encoding::Utf16BeBom ? QByteArray("\xFE\xFF")
                                                                       : QByteArray();
    QVERIFY(bom.isEmpty() || after.startsWith(bom));
    if (encoding == IniFile::Encoding::Cp1252)
        QVERIFY(after.contains("added=\x8E\x80\xFC\r\n"));
    // The untouched lines come back byte for byte (the odd trailing byte excepted).
    const QByteArray original = bytes.size() % 2 && bom.size() == 2 ? bytes.chopped(1) : bytes;
    // A prefix check is enough because [Sec] is the only section and the added key goes to its
    // end, which is also the end of the file. Only the odd-length UTF-16 row is shortened first.
    QVERIFY2(after.startsWith(original), after.toHex().constData());

    // A second object reads from disk, so these checks prove what was saved and not just what the
    // first object still holds in memory.
    IniFile again(path());
    QCOMPARE(again.encoding(), encoding);
    QCOMPARE(again.readString("Sec", "k", "?"), value);
    QCOMPARE(again.readString("Sec", "added", "?"), QStringLiteral("Ž€ü"));
}

void TestIniFile::cp1252FileTurnsUtf8RatherThanLoseCharacters()
{
    QVERIFY(writeBytes(path(), QByteArray("[Sec]\r\nk=Gr\xfc\xdf" "e \x80\r\n")));
    IniFile ini(path());
    QCOMPARE(ini.encoding(), IniFile::Encoding::Cp1252);
    // Cyrillic letters have no byte in code page 1252. Saving has to switch the whole file to
    // UTF-8 with a mark, since one file can't mix two encodings.
    ini.writeString("Sec", "user", QStringLiteral("Иван"));
    QVERIFY(ini.save());
    const QByteArray after = readBytes(path());
    QVERIFY(after.startsWith("\xEF\xBB\xBF[Sec]\r\n"));
    IniFile again(path());
    QCOMPARE(again.encoding(), IniFile::Encoding::Utf8Bom);
    QCOMPARE(again.readString("Sec", "user", "?"), QStringLiteral("Иван"));
    // The old line must be converted along with the new one: its ü was the byte FC and has to
    // become C3 BC. Copied unchanged, it would be invalid UTF-8.
    QCOMPARE(again.readString("Sec", "k", "?"), QStringLiteral("Grüße €"));
}

void TestIniFile::cp1252EveryByteRoundTrips()
{
    // Holds the 223 bytes 0x21 to 0xFF in order, so byte b stands at index b - 0x21; 0x80 is at
    // index 95. The value contains '=', ';' and '[' too, which must be plain text once the first
    // '=' has ended the key.
    QByteArray all;
    for (int b = 0x21; b <= 0xFF; ++b) // a leading blank would be trimmed
        all.append(char(b));
    QVERIFY(writeBytes(path(), "[S]\r\nall=" + all + "\r\n"));

    IniFile ini(path());
    const QString value = ini.readString("S", "all", QString());
    QCOMPARE(value.size(), all.size());
    QCOMPARE(value[0x80 - 0x21], QChar(0x20AC)); // €
    QCOMPARE(value[0x81 - 0x21], QChar(0x0081)); // undefined bytes keep their number
    QCOMPARE(value[0x8D - 0x21], QChar(0x008D));
    QCOMPARE(value[0x8F - 0x21], QChar(0x008F));
    QCOMPARE(value[0x90 - 0x21], QChar(0x0090));
    QCOMPARE(value[0x9D - 0x21], QChar(0x009D));
    QCOMPARE(value[0x9F - 0x21], QChar(0x0178)); // Ÿ
    QCOMPARE(value[0x8A - 0x21], QChar(0x0160)); // Š
    QCOMPARE(value[0xE4 - 0x21], QChar(0x00E4)); // ä

    // Encodes the decoded text again under a new key. The bytes must match the original, so the
    // encoder has to be the exact inverse of the decoder, undefined bytes included.
    ini.writeString("S", "copy", value);
    QVERIFY(ini.save());
    const QByteArray after = readBytes(path());
    QVERIFY(after.contains("\r\nall=" + all + "\r\n"));
    QVERIFY(after.contains("\r\ncopy=" + all + "\r\n"));
}

void TestIniFile::cp1252NewFileKeepsForeignCharactersAsUtf8()
{
    // No file exists here yet, so this shows the encoding a new file starts with.
    IniFile ini(path());
    QCOMPARE(ini.encoding(), IniFile::Encoding::Cp1252);
    ini.writeString("S", "plain", QStringLiteral("Grüße €"));
    QVERIFY(ini.save());
    QCOMPARE(readBytes(path()), QByteArray("[S]\r\nplain=Gr\xfc\xdf" "e \x80\r\n")); // fits: stays 1252
    // The same object is used for the second save, so it must change encoding after it has already
    // written the file once. U+1F600 takes two QChar units but is one character of four UTF-8
    // bytes; converting unit by unit would damage it.
    ini.writeString("S", "k", QStringLiteral("Жx\U0001F600€"));
    QVERIFY(ini.save());
    QCOMPARE(readBytes(path()), QByteArray("\xEF\xBB\xBF[S]\r\nplain=Grüße €\r\nk=Жx\U0001F600€\r\n"));
    IniFile again(path());
    QCOMPARE(again.readString("S", "k", "?"), QStringLiteral("Жx\U0001F600€"));
}

void TestIniFile::newFileTakesChosenEncodingReadFileKeepsItsOwn()
{
    {
        IniFile ini(path());
        // With no file to read, the chosen encoding stands and decides both the mark and the byte
        // order of the first save.
        ini.setEncoding(IniFile::Encoding::Utf16LeBom);
        ini.writeString("S", "k", QStringLiteral("ü"));
        QVERIFY(ini.save());
    }
    QCOMPARE(readBytes(path()), QByteArray("\xFF\xFE") + utf16(QStringLiteral("[S]\r\nk=ü\r\n"), true));

    IniFile ini(path());
    // The file now exists and was read with a mark, so the request for another encoding must have
    // no effect.
    ini.setEncoding(IniFile::Encoding::Cp1252);
    QCOMPARE(ini.encoding(), IniFile::Encoding::Utf16LeBom);
}

void TestIniFile::namesCompareWithoutCase_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::newRow("as spelled") << "General" << "MyKey";
    QTest::newRow("upper") << "GENERAL" << "MYKEY";
    QTest::newRow("lower") << "general" << "mykey";
    // Plain ASCII folding would pass the rows above but not this one: Ü and Ä have to match the
    // lower-case ü and the upper-case Ä in the file.
    QTest::newRow("umlaut") << "ÜBER" << "ÄNDERUNG";
}

void TestIniFile::namesCompareWithoutCase()
{
    QFETCH(QString, section);
    QFETCH(QString, key);
    // "\xfc" is cut off from "ber" because b and e are hex digits; "\xc4nderung" needs no cut, as
    // n is not one.
    QVERIFY(writeBytes(path(), "[General]\r\nMyKey=1\r\n[\xfc" "ber]\r\n\xc4nderung=2\r\n"));

    IniFile ini(path());
    // Tells which of the two sections the row addresses, and so which value to expect and which
    // line may change.
    const bool umlaut = section.startsWith(u'Ü');
    QVERIFY(ini.sectionExists(section));
    QVERIFY(ini.valueExists(section, key));
    QCOMPARE(ini.readString(section, key, "def"), umlaut ? "2" : "1");

    ini.writeString(section, key, "new");
    QVERIFY(ini.save());
    // The spelling in the file stays; no second key appears.
    QCOMPARE(readBytes(path()), umlaut ? QByteArray("[General]\r\nMyKey=1\r\n[\xfc" "ber]\r\n\xc4nderung=new\r\n")
                                       : QByteArray("[General]\r\nMyKey=new\r\n[\xfc" "ber]\r\n\xc4nderung=2\r\n"));
    // The list gives the names as the file spells them, not as the last caller did.
    QCOMPARE(ini.sections(), QStringList({"General", "über"}));
}

void TestIniFile::integersAndBooleans_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");
    // Has a meaning only where valid is true; the rejected rows carry 0 as a filler.
    QTest::addColumn<qint64>("expected");

    QTest::newRow("decimal") << "42" << true << qint64(42);
    QTest::newRow("zero") << "0" << true << qint64(0);
    QTest::newRow("negative") << "-17" << true << qint64(-17);
    QTest::newRow("plus sign") << "+5" << true << qint64(5);
    QTest::newRow("leading zeros") << "007" << true << qint64(7);
    // Hex digits after a dollar sign: 1 * 16 + 15 = 31. The 0x rows below must give the same
    // result.
    QTest::newRow("dollar hex") << "$1F" << true << qint64(31);
    QTest::newRow("dollar hex lower") << "$ff" << true << qint64(255);
    QTest::newRow("0x hex") << "0x1F" << true << qint64(31);
    QTest::newRow("0X hex") << "0X10" << true << qint64(16);
    QTest::newRow("colour") << "$0000FF" << true << qint64(255);
    QTest::newRow("largest") << "9223372036854775807" << true << std::numeric_limits<qint64>::max();
    QTest::newRow("smallest") << "-9223372036854775808" << true << std::numeric_limits<qint64>::min();
    // Sixteen hex digits fill all 64 bits, and all bits set is -1 as a signed number. Hex input is
    // thus taken as a bit pattern, while a decimal number beyond the signed range is rejected.
    QTest::newRow("16 hex digits wrap") << "$FFFFFFFFFFFFFFFF" << true << qint64(-1);
    QTest::newRow("blanks trimmed by the reader") << "   7\t" << true << qint64(7);

    QTest::newRow("empty") << "" << false << qint64(0);
    QTest::newRow("word") << "abc" << false << qint64(0);
    QTest::newRow("true is not an integer") << "true" << false << qint64(0);
    QTest::newRow("trailing garbage") << "12abc" << false << qint64(0);
    QTest::newRow("inner blank") << "1 2" << false << qint64(0);
    QTest::newRow("fraction") << "1.5" << false << qint64(0);
    QTest::newRow("bare dollar") << "$" << false << qint64(0);
    QTest::newRow("bare 0x") << "0x" << false << qint64(0);
    QTest::newRow("negative hex") << "-$10" << false << qint64(0);
    QTest::newRow("bad hex digit") << "$1G" << false << qint64(0);
    QTest::newRow("sign only") << "-" << false << qint64(0);
    QTest::newRow("overflow") << "9223372036854775808" << false << qint64(0);
    QTest::newRow("huge") << "99999999999999999999999" << false << qint64(0);
    // This would need 65 bits, so it must be refused and not cut down to 0.
    QTest::newRow("17 hex digits") << "$10000000000000000" << false << qint64(0);
    // These are digits to Unicode, but only 0 to 9 may count.
    QTest::newRow("arabic-indic digits") << QStringLiteral("\u0661\u0662") << false << qint64(0);
}

void TestIniFile::integersAndBooleans()
{
    QFETCH(QString, value);
    QFETCH(bool, valid);
    QFETCH(qint64, expected);
    // The mark makes the file UTF-8, which the Arabic-Indic digits need, as they have no byte in
    // code page 1252.
    QVERIFY(writeBytes(path(), ("[S]\r\nk=" + value + "\r\n").toUtf8().prepend("\xEF\xBB\xBF")));

    IniFile ini(path());
    // No row expects 77, so getting it back proves that the default was used and that a bad value
    // did not come out as 0.
    QCOMPARE(ini.readInteger("S", "k", 77), valid ? expected : 77);
    // Asked with both defaults: an unusable value returns whichever was given, while a valid one
    // ignores it. "0" is false even with default true, and -17 is true even with default false.
    QCOMPARE(ini.readBool("S", "k", false), valid ? expected != 0 : false);
    QCOMPARE(ini.readBool("S", "k", true), valid ? expected != 0 : true);
    // A missing key gives the default too.
    QCOMPARE(ini.readInteger("S", "missing", -3), -3);
    QCOMPARE(ini.readBool("S", "missing", true), true);
}

void TestIniFile::writtenNumbersAndBooleans()
{
    IniFile ini(path());
    ini.writeBool("S", "on", true);
    ini.writeBool("S", "off", false);
    ini.writeInteger("S", "neg", -12345);
    ini.writeInteger("S", "big", std::numeric_limits<qint64>::max());
    // Must be written in the short form 0.1, with a point whatever the locale, and not with the
    // long digits of the nearest binary fraction.
    ini.writeFloat("S", "factor", 0.1);
    QVERIFY(ini.save());
    QCOMPARE(readBytes(path()),
             QByteArray("[S]\r\non=1\r\noff=0\r\nneg=-12345\r\nbig=9223372036854775807\r\nfactor=0.1\r\n"));

    IniFile again(path());
    // Each default differs from the value expected, so a key that was not found can't pass by
    // accident.
    QCOMPARE(again.readBool("S", "on", false), true);
    QCOMPARE(again.readBool("S", "off", true), false);
    QCOMPARE(again.readInteger("S", "neg", 0), -12345);
    QCOMPARE(again.readFloat("S", "factor", 9), 0.1);
}

void TestIniFile::floats_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<double>("expected"); // the default 9.5 when not a number
    QTest::newRow("fraction") << "0.1" << 0.1;
    QTest::newRow("integer") << "3" << 3.0;
    QTest::newRow("negative exponent") << "-2.5e-3" << -0.0025;
    QTest::newRow("comma is not the separator") << "0,1" << 9.5;
    QTest::newRow("word") << "abc" << 9.5;
    QTest::newRow("empty") << "" << 9.5;
    QTest::newRow("nan") << "nan" << 9.5;
    QTest::newRow("infinity") << "inf" << 9.5;
}

void TestIniFile::floats()
{
    QFETCH(QString, value);
    QFETCH(double, expected);
    // The rows are plain ASCII, which reads the same in code page 1252, so no mark is needed.
    QVERIFY(writeBytes(path(), ("[S]\r\nf=" + value + "\r\n").toLatin1()));
    IniFile ini(path());
    QCOMPARE(ini.readFloat("S", "f", 9.5), expected);
}

void TestIniFile::rewriteKeepsEverythingElseExactly()
{
    // LF line ends, comments, odd spacing, unknown keys and a key before any section.
    QVERIFY(writeBytes(path(), "orphan=1\n"
                               "; settings\n"
                               "\n"
                               "[GENERAL]\n"
                               "unknown_key = kept as is  \n"
                               "port=0\n"
                               "\n"
                               "; the servers\n"
                               "[ SERVER0 ] ; trailing text\n"
                               "name=Home\n"
                               "\n"
                               "[Other]\n"
                               "x=1"));
    IniFile ini(path());
    // The empty name does not stand for the lines above the first header, yet the orphan line must
    // still be there after the save.
    QCOMPARE(ini.readString("", "orphan", "none"), "none"); // not in any section
    QCOMPARE(ini.readString("GENERAL", "unknown_key", ""), "kept as is");
    // Blanks inside the brackets and the text behind them are not part of the name, and the case
    // differs as well.
    QCOMPARE(ini.readString("server0", "name", ""), "Home");

    ini.writeInteger("general", "port", 2);
    // A new key goes behind the last key of its section, ahead of the blank line and the comment
    // that lead to the next header. Put directly before that header, it would land below "; the
    // servers".
    ini.writeString("GENERAL", "new_key", "v");
    ini.writeString("SERVER0", "name", "Home"); // unchanged value: the line stays as it was
    ini.writeString("SERVER0", "servername", "h");
    // An unknown section is created at the end of the file, with a blank line before its header.
    ini.writeString("SERVER1", "name", "Work");
    QVERIFY(ini.save());

    // Line ends are the one thing normalised: LF becomes CR LF, and the last line "x=1", which had
    // no end, gets one. Otherwise only port and the added lines differ.
    QCOMPARE(readBytes(path()), QByteArray("orphan=1\r\n"
                                           "; settings\r\n"
                                           "\r\n"
                                           "[GENERAL]\r\n"
                                           "unknown_key = kept as is  \r\n"
                                           "port=2\r\n"
                                           "new_key=v\r\n"
                                           "\r\n"
                                           "; the servers\r\n"
                                           "[ SERVER0 ] ; trailing text\r\n"
                                           "name=Home\r\n"
                                           "servername=h\r\n"
                                           "\r\n"
                                           "[Other]\r\n"
                                           "x=1\r\n"
                                           "\r\n"
                                           "[SERVER1]\r\n"
                                           "name=Work\r\n"));
    QCOMPARE(ini.sections(), QStringList({"GENERAL", "SERVER0", "Other", "SERVER1"}));
    QCOMPARE(ini.keys("GENERAL"), QStringList({"unknown_key", "port", "new_key"}));
}

void TestIniFile::duplicateSectionsAndKeys()
{
    QVERIFY(writeBytes(path(), "[A]\r\nk=1\r\nx=first\r\nk=dup\r\n[B]\r\nb=1\r\n[a]\r\nK=2\r\ny=3\r\n"));
    IniFile ini(path());
    QCOMPARE(ini.readString("A", "k", ""), "1");     // the first occurrence wins
    QCOMPARE(ini.readString("A", "y", ""), "3");     // keys of a later duplicate are found
    // The key k occurs three times, once as K in the second block, and is listed once at its first
    // place and in its first spelling.
    QCOMPARE(ini.keys("A"), QStringList({"k", "x", "y"}));
    QCOMPARE(ini.sections(), QStringList({"A", "B"}));

    // Only the first k changes; the repeats "k=dup" and "K=2" stay. A change to y happens where it
    // stands, in the later block, and the new z joins the first block.
    ini.writeString("A", "k", "9");
    ini.writeString("A", "y", "4");
    ini.writeString("A", "z", "new");
    QVERIFY(ini.save());
    QCOMPARE(readBytes(path()),
             QByteArray("[A]\r\nk=9\r\nx=first\r\nk=dup\r\nz=new\r\n[B]\r\nb=1\r\n[a]\r\nK=2\r\ny=4\r\n"));

    // A delete takes every occurrence, or the next one would show through.
    ini.deleteKey("a", "K");
    QVERIFY(!ini.valueExists("A", "k"));
    QCOMPARE(ini.readString("A", "k", "gone"), "gone");
    // Takes both [A] and [a] with what is left in them, so only [B] remains.
    ini.eraseSection("A");
    QVERIFY(!ini.sectionExists("a"));
    QVERIFY(ini.save());
    QCOMPARE(readBytes(path()), QByteArray("[B]\r\nb=1\r\n"));
}

void TestIniFile::linesWithoutEqualsAreNotKeys()
{
    // Four lines that are no keys: no equals sign, a comment, nothing before the equals sign, and
    // a header without its closing bracket. They must be skipped on reading and kept on saving.
    QVERIFY(writeBytes(path(), "[S]\r\njust text\r\n;k=commented\r\n=no name\r\n[broken\r\nk=v\r\n"));
    IniFile ini(path());
    QCOMPARE(ini.keys("S"), QStringList({"k"}));
    QVERIFY(!ini.valueExists("S", "just text"));
    QVERIFY(!ini.valueExists("S", ";k"));
    QCOMPARE(ini.readString("S", "k", ""), "v"); // "[broken" does not open a section
    ini.writeString("S", "k", "w");
    QVERIFY(ini.save());
    QCOMPARE(readBytes(path()), QByteArray("[S]\r\njust text\r\n;k=commented\r\n=no name\r\n[broken\r\nk=w\r\n"));
}

void TestIniFile::valuesCannotInjectLines()
{
    IniFile ini(path());
    // The NUL is added as a QChar because a C string literal would end there and the y would be
    // lost.
    ini.writeString("S", "user", QString("a\r\n[GENERAL]\r\nevil=1\nx") + QChar(0) + "y");
    QVERIFY(ini.save());
    IniFile again(path());
    QCOMPARE(again.sections(), QStringList({"S"}));
    QCOMPARE(again.keys("S"), QStringList({"user"}));
    // CR, LF and NUL each become one blank: the CR LF pairs leave two blanks, the single LF and
    // the NUL leave one.
    QCOMPARE(again.readString("S", "user", ""), "a  [GENERAL]  evil=1 x y");
    // The object that wrote the value must already return the cleaned text, or callers would see a
    // different value after the next start.
    QCOMPARE(ini.readString("S", "user", ""), again.readString("S", "user", ""));
}

void TestIniFile::deleteAndEraseAndReload()
{
    QVERIFY(writeBytes(path(), "[S]\r\na=1\r\nb=2\r\n[T]\r\nc=3\r\n"));
    IniFile ini(path());
    ini.deleteKey("S", "a");
    // Deleting a key or section that isn't there does nothing, and must not create it either.
    ini.deleteKey("S", "missing");
    ini.deleteKey("Nope", "a");
    ini.eraseSection("T");
    ini.eraseSection("Nope");
    QCOMPARE(ini.keys("S"), QStringList({"b"}));
    QVERIFY(!ini.sectionExists("T"));

    ini.reload(); // unsaved changes are dropped
    QCOMPARE(ini.keys("S"), QStringList({"a", "b"}));
    QCOMPARE(ini.readString("T", "c", ""), "3");

    ini.deleteKey("S", "a");
    ini.eraseSection("T");
    QVERIFY(ini.save());
    // The header [T] goes with its keys; no empty section is left.
    QCOMPARE(readBytes(path()), QByteArray("[S]\r\nb=2\r\n"));
}

void TestIniFile::damagedFilesStayUsable_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("keptKey"); // a key of [S] that must survive; empty for none
    QTest::addColumn<QString>("keptValue");

    QTest::newRow("empty") << QByteArray() << QString() << QString();
    QTest::newRow("only a bom") << QByteArray("\xEF\xBB\xBF") << QString() << QString();
    // The last line has no line end but still counts as a line.
    QTest::newRow("truncated mid key") << QByteArray("[S]\r\nkeep=1\r\nhalf=ab") << "half" << "ab";
    QTest::newRow("truncated in header") << QByteArray("[S]\r\nkeep=1\r\n[GEN") << "keep" << "1";
    QTest::newRow("zero-filled tail") << QByteArray("[S]\r\nkeep=1\r\n") + QByteArray(4096, '\0') << "keep" << "1";
    // The NUL is joined on as a char, since a literal would stop at it. Dropped on reading, it
    // leaves "keep" in one piece.
    QTest::newRow("nul inside a line") << QByteArray("[S]\r\nke") + '\0' + "ep=1\r\n" << "keep" << "1";
    // Fixed noise, so that a failure can be repeated. The factor is odd, so each run of 256 steps
    // yields every byte value once, among them NUL, CR, LF and '='.
    QByteArray binary;
    for (int i = 0; i < 8192; ++i)
        binary.append(char((i * 7919 + 13) % 256));
    QTest::newRow("binary") << binary << QString() << QString();
    QTest::newRow("binary then keys") << binary + "\r\n[S]\r\nkeep=1\r\n" << "keep" << "1";
    QTest::newRow("4 MB value") << QByteArray("[S]\r\nbig=") + QByteArray(4 << 20, 'v') + "\r\nkeep=1\r\n" << "keep"
                                << "1";
    QTest::newRow("2 MB line without =") << QByteArray("[S]\r\n") + QByteArray(2 << 20, 'x') + "\r\nkeep=1" << "keep"
                                         << "1";
    // A CR with no LF behind it ends a line too; otherwise the whole file would be one line and
    // [S] would have no keys.
    QTest::newRow("lone CRs") << QByteArray("[S]\rkeep=1\rother=2\r") << "keep" << "1";
    // Once the NULs are dropped the text begins like a byte-order mark: written as it is in code
    // page 1252, it would be read back in another encoding.
    QTest::newRow("nuls before FE FF") << QByteArray(8, '\0') + "\xFE\xFF=1\r\n[S]\r\nkeep=1\r\n" << "keep" << "1";
    QTest::newRow("nuls before FF FE") << QByteArray(3, '\0') + "\xFF\xFE\xFE\x96\r\n[S]\r\nkeep=1\r\n" << "keep"
                                       << "1";
}

void TestIniFile::damagedFilesStayUsable()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, keptKey);
    QFETCH(QString, keptValue);
    QVERIFY(writeBytes(path(), bytes));

    IniFile ini(path());
    if (!keptKey.isEmpty())
        QCOMPARE(ini.readString("S", keptKey, "?"), keptValue);
    // Whatever the file held, adding a key and saving must work, and the result must load again
    // with the kept key intact.
    ini.writeString("S", "new", "1");
    QVERIFY(ini.save());

    const QByteArray after = readBytes(path());
    QVERIFY(!after.contains('\0'));
    IniFile again(path());
    QCOMPARE(again.readString("S", "new", ""), "1");
    if (!keptKey.isEmpty())
        QCOMPARE(again.readString("S", keptKey, "?"), keptValue);
    // Only this row has the key "big". The size shows that a long value is not cut: 4 << 20 is
    // 4194304 characters.
    if (QByteArray(QTest::currentDataTag()) == "4 MB value")
        QCOMPARE(again.readString("S", "big", "").size(), 4 << 20);
}

void TestIniFile::saveSetsMode_data()
{
    QTest::addColumn<int>("existingMode"); // -1: no file yet
    QTest::addColumn<bool>("privateFile");
    QTest::addColumn<int>("expectedMode");
    QTest::newRow("new private") << -1 << true << 0600;
    // The usual 0666 less the mask 022 gives 0644. An existing file keeps its own mode, whatever
    // the private flag says.
    QTest::newRow("new, umask 022") << -1 << false << 0644;
    QTest::newRow("existing 0640 kept when private asked") << 0640 << true << 0640;
    QTest::newRow("existing 0604 kept") << 0604 << false << 0604;
}

void TestIniFile::saveSetsMode()
{
    QFETCH(int, existingMode);
    QFETCH(bool, privateFile);
    QFETCH(int, expectedMode);
    if (existingMode >= 0) {
        QVERIFY(writeBytes(path(), "[S]\r\nk=1\r\n"));
        // chmod() is not subject to the umask, so the file has exactly the mode of the row.
        QCOMPARE(::chmod(QFile::encodeName(path()).constData(), mode_t(existingMode)), 0);
    }
    // The umask belongs to the whole process. The result of save() is held in a variable so that
    // the old mask is back before a failing QVERIFY can leave the function.
    const mode_t oldMask = ::umask(022);
    IniFile ini(path());
    ini.writeString("S", "k", "2");
    const bool saved = ini.save(privateFile);
    ::umask(oldMask);
    QVERIFY(saved);
    QCOMPARE(fileMode(path()), expectedMode);
    QCOMPARE(IniFile(path()).readString("S", "k", ""), "2");
    // Nothing but the file itself is left in the directory.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({"test.ini"}));
}

void TestIniFile::saveKeepsOwner()
{
    if (::geteuid() != 0)
        QSKIP("only root can write a file that stays someone else's");
    QVERIFY(writeBytes(path(), "[S]\r\nk=1\r\n"));
    const QByteArray name = QFile::encodeName(path());
    // Gives the file to an owner other than root. If save() puts a new file in its place, that
    // file would belong to root unless the owner is carried over.
    QCOMPARE(::chown(name.constData(), 65534, 65534), 0);
    IniFile ini(path());
    ini.writeString("S", "k", "2");
    QVERIFY(ini.save(true));
    struct stat st {};
    QCOMPARE(::stat(name.constData(), &st), 0);
    QCOMPARE(int(st.st_uid), 65534);
    QCOMPARE(int(st.st_gid), 65534);
}

void TestIniFile::saveFailsCleanly()
{
    {
        // Braces are needed: with round brackets this line would declare a function instead of an
        // object.
        IniFile ini{QString()};
        ini.writeString("S", "k", "1");
        QVERIFY(!ini.save());
    }
    {
        // save() must not create the missing directories; the listing at the end would show them.
        IniFile ini(m_dir->filePath("missing/dir/test.ini"));
        ini.writeString("S", "k", "1");
        QVERIFY(!ini.save());
    }
    {
        // A directory stands at the file's name. The save has to fail and leave it alone.
        QVERIFY(QDir(m_dir->path()).mkdir("adir"));
        IniFile ini(m_dir->filePath("adir"));
        ini.writeString("S", "k", "1");
        QVERIFY(!ini.save());
        QVERIFY(QFileInfo(m_dir->filePath("adir")).isDir());
    }
    // Also shows that no failed attempt left a temporary file behind.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({"adir"}));
}

void TestIniFile::saveFollowsSymlink()
{
    QVERIFY(QDir(m_dir->path()).mkdir("real"));
    // The target lies in another directory than the link. A save that simply renamed a new file
    // onto the given name would replace the link and leave the real file with the old value.
    const QString real = m_dir->filePath("real/settings.ini");
    QVERIFY(writeBytes(real, "[S]\r\nk=1\r\n"));
    QVERIFY(QFile::link(real, path("link.ini")));

    IniFile ini(path("link.ini"));
    QCOMPARE(ini.readString("S", "k", ""), "1");
    ini.writeString("S", "k", "2");
    QVERIFY(ini.save());
    QVERIFY(QFileInfo(path("link.ini")).isSymLink());
    QCOMPARE(readBytes(real), QByteArray("[S]\r\nk=2\r\n"));
}

// Makes a main() with a QCoreApplication, so no display is needed. The .moc file has to be
// included after the class because a Q_OBJECT class defined in a .cpp file has its generated code
// there.
QTEST_GUILESS_MAIN(TestIniFile)
#include "tst_ini_file.moc"
