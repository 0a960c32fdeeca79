// The shared text helpers: port table, IPv4 check, URL encoding, random strings, scrambling,
// DigitsOnly, and Delay with a running event loop.
#include "common/text_helpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// Checks the shared text helpers with Qt Test. Most tests come in pairs: a _data slot fills a
// table, and the slot of the same name then runs once per row, fetching its columns by name. The
// alphabets below serve the random string tests both as the expected character set and as the
// measure of which classes were drawn. The binary has two modes, chosen in main(): normally it
// creates the application and runs the slots, but started with one special argument it only times
// Delay without an application. The last test starts the binary that way and judges the two
// figures it prints.
const QString Upper = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
const QString Lower = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
const QString Digits = QStringLiteral("0123456789");
// 26 characters, each a single QChar. The three outside ASCII (°, § and ß) need the source file to
// stay UTF-8.
const QString Special = QStringLiteral("°!\"§$&/()=-+*?ß}{][@.,;:_~");

const QString Key = QStringLiteral("K3y-Of_17-Chars!x"); // 17 characters, like the stored key

// CPU time used by the whole process, all threads together. Only the difference of two calls is of
// use: a sleeping process adds next to nothing to it, a spinning one adds about as much as the
// wall clock.
double processCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Both parts become milliseconds with a fraction: 1 s and 500000000 ns give 1500.0.
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

} // namespace

// Qt Test finds the tests through the private slots, so a new test must be declared there. A slot
// ending in _data is not run as a test itself; it feeds the slot whose name it extends.
class TestTextHelpers : public QObject
{
    Q_OBJECT

private slots:
    void isValidIPv4_data();
    void isValidIPv4();
    void digitsOnly_data();
    void digitsOnly();

    void urlEncodeRoundTrip_data();
    void urlEncodeRoundTrip();
    void urlDecode_data();
    void urlDecode();
    void urlEncodeComponent();

    void randomStringShape_data();
    void randomStringShape();
    void randomStringDrawsClassesEvenly();
    void randomStringSpecialAlphabet();

    void scrambleKnownValues_data();
    void scrambleKnownValues();
    void scrambleRoundTrip_data();
    void scrambleRoundTrip();
    void scrambleFourDigitGroup();
    void descrambleRejects_data();
    void descrambleRejects();

    void delayKeepsTimersRunningWithoutBurningCpu();
    void delayZeroProcessesPendingEvents();
    void delayWithoutApplicationSleeps();
};

// Each row holds a text and the verdict expected for it. Plain literals may be streamed into the
// QString column because Qt Test converts them from UTF-8.
void TestTextHelpers::isValidIPv4_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("any") << "0.0.0.0" << true;
    QTest::newRow("broadcast") << "255.255.255.255" << true;
    QTest::newRow("private") << "192.168.1.1" << true;
    // Only acceptance is checked, as the helper answers with a bool and not with the parsed
    // address.
    QTest::newRow("leading zero is decimal") << "010.001.0.9" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("three fields") << "1.2.3" << false;
    QTest::newRow("trailing dot") << "1.2.3.4." << false;
    QTest::newRow("five fields") << "1.2.3.4.5" << false;
    QTest::newRow("256") << "256.1.1.1" << false;
    QTest::newRow("empty field") << "1..2.3" << false;
    QTest::newRow("leading dot") << ".1.2.3" << false;
    QTest::newRow("letters") << "a.b.c.d" << false;
    QTest::newRow("hex field") << "0x1.2.3.4" << false;
    QTest::newRow("trailing blank") << "1.2.3.4 " << false;
    QTest::newRow("leading blank") << " 1.2.3.4" << false;
    QTest::newRow("negative") << "1.2.3.-4" << false;
    QTest::newRow("plus") << "1.2.3.+4" << false;
    QTest::newRow("prefix length") << "10.0.0.0/8" << false;
    // 4294967297 is 2^32 + 1 and would wrap to a valid 1 in 32-bit arithmetic, so the range check
    // must not work on a wrapped value.
    QTest::newRow("overflowing field") << "4294967297.1.1.1" << false;
    // U+0664 is a digit to QChar::isDigit(), so a check built on that alone would let it through.
    // Only 0 to 9 may count.
    QTest::newRow("arabic-indic digit") << QStringLiteral("1.2.3.\u0664") << false;
    QTest::newRow("commas") << "1,2,3,4" << false;
    QTest::newRow("host name") << "vpn.example.com" << false;
}

void TestTextHelpers::isValidIPv4()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(IsValidIPv4(text), valid);
}

void TestTextHelpers::digitsOnly_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("com name") << "COM12"
                              << "12";
    QTest::newRow("fail code") << " -12 (no route)"
                               << "-12";
    // The helper filters character by character and does not parse: signs and dots stay wherever
    // they stand, so the result need not be a number.
    QTest::newRow("keeps + - .") << "a+1.5-b"
                                 << "+1.5-";
    QTest::newRow("nothing") << "none"
                             << "";
    QTest::newRow("non-ascii digits dropped") << QStringLiteral("\u0661 7") << "7";
}

void TestTextHelpers::digitsOnly()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(DigitsOnly(text), expected);
}

// Every row is used in both directions, so it may only hold pairs that lose nothing either way.
// Inputs that decode but would be encoded differently belong in urlDecode_data().
void TestTextHelpers::urlEncodeRoundTrip_data()
{
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("empty") << ""
                           << "";
    // A whole address goes in, so the characters that give it structure stay and only the blank in
    // the last value is escaped.
    QTest::newRow("autologin address")
        << "http://10.0.1.1/portal/index.php?option=com_kelvorn&view=autologin&user=a@b&password=p w"
        << "http://10.0.1.1/portal/index.php?option=com_kelvorn&view=autologin&user=a@b&password=p%20w";
    QTest::newRow("structure kept") << "-._~:/?#[]@!$&'()*,;="
                                    << "-._~:/?#[]@!$&'()*,;=";
    // A plus has to be escaped because the decoder reads a bare one as a blank; left alone, "a+b"
    // would come back as "a b".
    QTest::newRow("plus and percent") << "a+b%c"
                                      << "a%2Bb%25c";
    QTest::newRow("unsafe ascii") << "\"<>\\^`{|} "
                                  << "%22%3C%3E%5C%5E%60%7B%7C%7D%20";
    QTest::newRow("non-ascii as utf-8") << "ä€"
                                        << "%C3%A4%E2%82%AC";
    // One character but two QChars, a surrogate pair. Both halves must be encoded together to give
    // the single four-byte UTF-8 sequence.
    QTest::newRow("outside the bmp") << QStringLiteral("\U0001F600") << "%F0%9F%98%80";
    QTest::newRow("control characters") << QStringLiteral("a\r\nb\tc") << "a%0D%0Ab%09c";
}

void TestTextHelpers::urlEncodeRoundTrip()
{
    QFETCH(QString, plain);
    QFETCH(QString, encoded);
    QCOMPARE(URLEncodeText(plain), encoded);
    QCOMPARE(URLDecodeText(encoded), plain);
}

// Decoding only. "my+pass", for instance, gives "my pass", which would be encoded again as
// "my%20pass".
void TestTextHelpers::urlDecode_data()
{
    QTest::addColumn<QString>("encoded");
    QTest::addColumn<QString>("plain");
    QTest::newRow("form blank") << "my+pass"
                                << "my pass";
    QTest::newRow("escaped plus") << "a%2Bb"
                                  << "a+b";
    QTest::newRow("lower-case hex") << "%c3%a4"
                                    << "ä";
    QTest::newRow("form body value") << "p%40ss%3D%26%23"
                                     << "p@ss=&#";
    // A percent sign without two hex digits after it is no escape and stays as it is, here and in
    // the next two rows.
    QTest::newRow("lone percent") << "100%"
                                  << "100%";
    QTest::newRow("one hex digit") << "%4"
                                   << "%4";
    QTest::newRow("not hex") << "%zz%4g"
                             << "%zz%4g";
    // E9 on its own is not valid UTF-8, so the bytes are read as Latin-1, where E9 is é.
    QTest::newRow("latin-1 page") << "%E9t%E9"
                                  << "été";
    // Each run of adjacent escapes is judged by itself: C3 A9 is valid UTF-8, while the E9 after
    // the hyphen falls back to Latin-1. One choice for the whole text would spoil one of the two.
    QTest::newRow("utf-8 and latin-1 runs") << "%C3%A9-%E9"
                                            << "é-é";
    QTest::newRow("plain non-ascii stays") << "ü%C3%BC"
                                           << "üü";
    // The x ends the first run, so C3 and A4 are never joined to the UTF-8 form of ä. Each is
    // incomplete alone and is read as Latin-1.
    QTest::newRow("split by a literal") << "%C3x%A4" << QStringLiteral("\u00C3x\u00A4");
}

void TestTextHelpers::urlDecode()
{
    QFETCH(QString, encoded);
    QFETCH(QString, plain);
    QCOMPARE(URLDecodeText(encoded), plain);
}

// For a single value rather than a whole address: here &, =, # and / are escaped as well, so they
// cannot be taken for separators once the value is put into a query.
void TestTextHelpers::urlEncodeComponent()
{
    QCOMPARE(URLEncodeComponent("a&b=c#d e+f/ä"), QStringLiteral("a%26b%3Dc%23d%20e%2Bf%2F%C3%A4"));
    QCOMPARE(URLDecodeText(URLEncodeComponent("p&w=1#x y+z")), QStringLiteral("p&w=1#x y+z"));
    // QString compares null and empty as equal, so either result passes.
    QCOMPARE(URLEncodeComponent(""), QString());
}

// The classes column is a set of bit flags. An empty alphabet marks the rows where nothing can be
// drawn or no length is asked for.
void TestTextHelpers::randomStringShape_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<unsigned>("classes");
    QTest::addColumn<QString>("alphabet"); // empty: the result must be empty
    QTest::newRow("management password")
        << 12 << unsigned(rcUpper | rcLower | rcDigits) << Upper + Lower + Digits;
    QTest::newRow("digits") << 64 << unsigned(rcDigits) << Digits;
    QTest::newRow("all four") << 2000 << unsigned(rcUpper | rcLower | rcDigits | rcSpecial)
                              << Upper + Lower + Digits + Special;
    QTest::newRow("upper and special") << 500 << unsigned(rcUpper | rcSpecial) << Upper + Special;
    QTest::newRow("no class") << 10 << 0u << "";
    // 16 is the first bit above the four class bits and must be ignored, not treated as a class.
    QTest::newRow("unknown bit only") << 10 << 16u << "";
    QTest::newRow("zero length") << 0 << unsigned(rcLower) << "";
    QTest::newRow("negative length") << -5 << unsigned(rcLower) << "";
}

void TestTextHelpers::randomStringShape()
{
    QFETCH(int, length);
    QFETCH(unsigned, classes);
    QFETCH(QString, alphabet);
    const QString s = RandomString(length, classes);
    if (alphabet.isEmpty()) {
        QVERIFY(s.isEmpty());
        return;
    }
    QCOMPARE(s.size(), length);
    for (const QChar c : s)
        QVERIFY2(alphabet.contains(c), qPrintable(QString(c)));
    // Every chosen class shows up in a long enough text (chance of a miss below 1e-100).
    if (length >= 500) {
        // The order must follow the flag bits, as entry k is checked against 1 << k: Upper is bit
        // 0, Special bit 3.
        const QString classAlphabets[4] = {Upper, Lower, Digits, Special};
        for (int k = 0; k < 4; ++k) {
            if (classes & (1u << k))
                QVERIFY(
                    std::any_of(s.begin(), s.end(), [&](QChar c) { return classAlphabets[k].contains(c); }));
        }
    }
    // A second draw must differ, which catches a generator that restarts from the same state. The
    // shortest row to get here has 12 characters, enough to make a chance match negligible.
    QVERIFY(RandomString(length, classes) != s || length < 8);
}

void TestTextHelpers::randomStringDrawsClassesEvenly()
{
    // The class is drawn first: 26 letters and 10 digits come out about half and half, not
    // 26 to 10 as a draw over all 36 characters would give. 4000 draws: sd 32, bounds 6 sd.
    const QString s = RandomString(4000, rcUpper | rcDigits);
    // A draw over all 36 characters would give about 1111 digits (4000 * 10 / 36), far below the
    // lower bound.
    const auto digits = std::count_if(s.begin(), s.end(), [](QChar c) { return c.isDigit(); });
    QVERIFY2(digits > 1810 && digits < 2190, QByteArray::number(qlonglong(digits)).constData());
}

void TestTextHelpers::randomStringSpecialAlphabet()
{
    QCOMPARE(Special.size(), 26);
    // With an even draw each character is expected about 192 times in 5000, so a missing one means
    // it cannot be drawn. Comparing sets also catches any character that does not belong.
    const QString s = RandomString(5000, rcSpecial);
    QSet<QChar> seen(s.begin(), s.end());
    QCOMPARE(seen, QSet<QChar>(Special.begin(), Special.end()));
}

// Each character is XORed with the key character at its place, the key starting over when used up,
// and the result is written as a decimal number padded to three digits.
void TestTextHelpers::scrambleKnownValues_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("scrambled");
    QTest::newRow("one char") << "A"
                              << "B"
                              << "003"; // 65 ^ 66
    QTest::newRow("two chars") << "ab"
                               << "K"
                               << "042041"; // 97^75, 98^75
    QTest::newRow("key cycles") << "aaa"
                                << "xy"
                                << "025024025"; // 97^120, 97^121, 97^120
    QTest::newRow("three digits") << "\u00ff"
                                  << "\x01"
                                  << "254"; // ÿ ^ 1
    // A zero is written out as 000. Were it dropped, the groups after it would shift and the
    // character would be lost.
    QTest::newRow("same char gives zero") << "K"
                                          << "K"
                                          << "000";
}

// XOR with the same key undoes itself, so each row is checked in both directions: 65 ^ 66 = 3, and
// 3 ^ 66 = 65.
void TestTextHelpers::scrambleKnownValues()
{
    QFETCH(QString, text);
    QFETCH(QString, key);
    QFETCH(QString, scrambled);
    QCOMPARE(EncodePassword(text, key), scrambled);
    QCOMPARE(DecodePassword(scrambled, key), text);
}

void TestTextHelpers::scrambleRoundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("password") << "S3cr3t!pw";
    QTest::newRow("umlauts") << "Grüße ß §°";
    // 36 characters against a key of 17: the key runs through twice and then gives its first two
    // characters again.
    QTest::newRow("longer than the key") << "abcdefghijklmnopqrstuvwxyz0123456789";
    QTest::newRow("pem") << "-----BEGIN CERTIFICATE-----\nMIIB+zCCAWSgAwIBAgI=\n-----END CERTIFICATE-----\n";
}

void TestTextHelpers::scrambleRoundTrip()
{
    QFETCH(QString, text);
    const QString scrambled = EncodePassword(text, Key);
    // Holds only while each XOR stays below 1000. The rows and the key use characters below 256,
    // so no group exceeds 255.
    QCOMPARE(scrambled.size(), text.size() * 3);
    QVERIFY(std::all_of(scrambled.begin(), scrambled.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }));
    QCOMPARE(DecodePassword(scrambled, Key), text);
    // Only inequality is asked for: a wrong key may give other text or nothing, but never the
    // original.
    QVERIFY(DecodePassword(scrambled, QStringLiteral("another-key-17chr")) != text);
    QCOMPARE(EncodePassword(QString(), Key), QString()); // an empty password stays empty
}

void TestTextHelpers::scrambleFourDigitGroup()
{
    // 'Ж' (1046) ^ 'A' (65) = 1111: four digits, and the text no longer decodes back.
    QCOMPARE(EncodePassword(QStringLiteral("Ж"), "A"), QStringLiteral("1111"));
    // Four digits do not split into groups of three, so the text is refused.
    QCOMPARE(DecodePassword(QStringLiteral("1111"), "A"), QString());
    const QString three = EncodePassword(QStringLiteral("ЖЖЖ"), "A");
    QCOMPARE(three, QStringLiteral("111111111111")); // a multiple of three again...
    // Twelve digits read as four groups of 111, and 111 ^ 65 = 46, so the result is four dots.
    const QString back = DecodePassword(three, "A");
    QCOMPARE(back.size(), 4); // ...but it decodes to something else
    QVERIFY(back != QStringLiteral("ЖЖЖ"));
}

// Every refusal gives an empty string, the same answer as for an empty text, so a caller cannot
// tell the two apart by the result.
void TestTextHelpers::descrambleRejects_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");
    QTest::newRow("empty") << ""
                           << "K";
    QTest::newRow("length 2") << "12"
                              << "K";
    QTest::newRow("length 4") << "1234"
                              << "K";
    QTest::newRow("letter") << "12a"
                            << "K";
    // QString::toInt() skips blanks and takes a sign, so this row and the next need a check of
    // each character, not just a conversion that succeeds.
    QTest::newRow("blank") << " 12"
                           << "K";
    QTest::newRow("sign") << "-12"
                          << "K";
    // The first two groups are good, yet no partial text may come back.
    QTest::newRow("bad group after good ones") << "065066x67"
                                               << "K";
    QTest::newRow("arabic-indic digits") << QStringLiteral("\u0660\u0661\u0662") << "K";
    // The text itself is well formed, so the key alone must cause the refusal; there is no
    // character to cycle through.
    QTest::newRow("empty key") << "065"
                               << "";
}

void TestTextHelpers::descrambleRejects()
{
    QFETCH(QString, text);
    QFETCH(QString, key);
    QCOMPARE(DecodePassword(text, key), QString());
}

void TestTextHelpers::delayKeepsTimersRunningWithoutBurningCpu()
{
    int ticks = 0;
    QTimer timer;
    // At 20 ms about 15 ticks fit into the 300 ms wait. Asking for only 5 leaves room for a loaded
    // machine.
    timer.setInterval(20);
    connect(&timer, &QTimer::timeout, this, [&] { ++ticks; });
    timer.start();

    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = processCpuMs();
    Delay(300);
    const double cpu = processCpuMs() - cpuBefore;
    const qint64 elapsed = wall.elapsed();

    // One millisecond of slack below for rounding, and a wide margin above because a busy machine
    // may return late.
    QVERIFY2(elapsed >= 299 && elapsed < 2000, QByteArray::number(elapsed).constData());
    QVERIFY2(ticks >= 5, QByteArray::number(ticks).constData());
    // A busy wait would use about 300 ms of CPU here.
    QVERIFY2(cpu < 60, QByteArray::number(cpu).constData());
}

void TestTextHelpers::delayZeroProcessesPendingEvents()
{
    bool ran = false;
    bool timerFired = false;
    // A queued call is only posted here and runs when events are next processed, so the flag can
    // turn true only inside Delay(0).
    QMetaObject::invokeMethod(
        this, [&] { ran = true; }, Qt::QueuedConnection);
    // A wait of its own would let this timer fire; the machine's load cannot make it fire early.
    QTimer::singleShot(500, this, [&] { timerFired = true; });
    Delay(0);
    QVERIFY(ran);
    QVERIFY(!timerFired);
}

void TestTextHelpers::delayWithoutApplicationSleeps()
{
    // This binary started again with an argument measures Delay before any QCoreApplication
    // exists and prints "<wall ms> <cpu ms>".
    QProcess child;
    // Needs a process of its own, since this one already has its application object.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--delay-without-application")});
    QVERIFY(child.waitForFinished(10000));
    // The child returns 1 if an application object exists after the wait, so this also shows that
    // Delay did not create one.
    QCOMPARE(child.exitCode(), 0);
    const QList<QByteArray> figures = child.readAllStandardOutput().trimmed().split(' ');
    QCOMPARE(figures.size(), 2);
    const double wall = figures[0].toDouble(), cpu = figures[1].toDouble();
    QVERIFY2(wall >= 199 && wall < 2000, figures[0].constData());
    QVERIFY2(cpu < 40, figures[1].constData());
}

int main(int argc, char *argv[])
{
    // Must come before the application is created, or the child would time the wrong case.
    if (argc == 2 && qstrcmp(argv[1], "--delay-without-application") == 0) {
        QElapsedTimer wall;
        wall.start();
        const double cpuBefore = processCpuMs();
        Delay(200);
        std::printf("%lld %.3f\n", qlonglong(wall.elapsed()), processCpuMs() - cpuBefore);
        return QCoreApplication::instance() == nullptr ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    TestTextHelpers test;
    // qExec() returns the number of failed tests, so the exit code is 0 only when all passed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_text_helpers.moc"
