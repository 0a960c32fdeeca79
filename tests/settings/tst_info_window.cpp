// The information window: its texts from the settings, the program folder and the engine, and
// the window that shows them.
#include "client/ui/info_window.h"

#include "common/os_info.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

// Checks the information window in two stages: first the functions that turn a setting, a folder
// and version strings into texts, then the dialog that displays them. The two table-driven tests
// take their rows from the function with the same name plus _data, which Qt Test runs first.
// MakeInfoTexts is then checked to gather the pieces into one InfoTexts. The window test fills
// such a struct by hand, so its expected texts do not depend on the machine. The tests share no
// state; each makes the folder or window it needs.
class TestInfoWindow : public QObject
{
    Q_OBJECT
private slots:
    void installationMode_data();
    void installationMode();
    void contactLines_data();
    void contactLines();
    void textsOfTheRunningSystem();
    void windowShowsTheTexts();
};

void TestInfoWindow::installationMode_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("text");
    QTest::newRow("all") << "all"
                         << "All users";
    // The comparison is case-sensitive: ALL is treated like the empty string and gives the
    // single-user text.
    QTest::newRow("other case") << "ALL"
                                << "Only me";
    QTest::newRow("empty") << ""
                           << "Only me";
    QTest::newRow("user") << "user"
                          << "Only me";
}

void TestInfoWindow::installationMode()
{
    QFETCH(QString, mode);
    QFETCH(QString, text);
    QCOMPARE(InstallationModeText(mode), text);
}

void TestInfoWindow::contactLines_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("lines");
    // A missing file gives the built-in lines, while a file that exists but is empty (the last
    // row) gives none. Falling back whenever the result is empty would break that difference.
    QTest::newRow("no file") << false << QByteArray() << BuiltInContactLines();
    // Both bytes of the line end are removed, and the final one does not add an empty third line.
    QTest::newRow("CRLF lines") << true << QByteArray("Service partner\r\nTel. 0\r\n")
                                << QStringList({"Service partner", "Tel. 0"});
    QTest::newRow("no final line end") << true << QByteArray("A\nB") << QStringList({"A", "B"});
    QTest::newRow("UTF-8") << true << QByteArray("M\xc3\xbcller\n") << QStringList({"Müller"});
    QTest::newRow("empty file") << true << QByteArray() << QStringList();
}

void TestInfoWindow::contactLines()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, lines);
    QTemporaryDir dir;
    if (present) {
        // The file object lives only in this block, so it is closed and its buffer written before
        // ContactLines reads the folder.
        QFile f(dir.filePath(QStringLiteral("man_addr.txt")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    QCOMPARE(ContactLines(dir.path()), lines);
    QCOMPARE(BuiltInContactLines().size(), 5);
}

void TestInfoWindow::textsOfTheRunningSystem()
{
    tGlobal g;
    g.InstalledMode = QStringLiteral("all");
    g.ApplicationColor = 0x00ff00;
    QTemporaryDir dir;
    const InfoTexts t = MakeInfoTexts(g, QStringLiteral("velmora"), QStringLiteral("V3.9 R0.5"), dir.path(),
                                      QStringLiteral("108.0.5359.220"), QStringLiteral("6.4.2"));
    QCOMPARE(t.version, QStringLiteral("velmora, V3.9 R0.5"));
    // The escaped character is a single backslash between the two version strings.
    QCOMPARE(t.chrome, QStringLiteral("108.0.5359.220\\6.4.2"));
    QCOMPARE(t.installationMode, QStringLiteral("All users"));
    // Distribution and kernel depend on the machine, so the expected values come from TOSInfo
    // itself. The check for a non-empty text is needed because two empty strings would also
    // compare equal.
    QCOMPARE(t.os, TOSInfo::LinuxDistribution());
    QVERIFY(!t.os.isEmpty());
    QVERIFY(t.osDetail.contains(TOSInfo::LinuxKernel()));
    QCOMPARE(t.contact, BuiltInContactLines());
    QCOMPARE(t.color, 0x00ff00);
}

void TestInfoWindow::windowShowsTheTexts()
{
    InfoTexts t;
    t.version = QStringLiteral("velmora, V3.9 R0.5");
    t.os = QStringLiteral("Debian GNU/Linux 12 (bookworm)");
    t.osDetail = QStringLiteral(" (Linux 6.1.0 x86_64)");
    t.chrome = QStringLiteral("108.0\\6.4.2");
    t.installationMode = QStringLiteral("Only me");
    t.contact = {QStringLiteral("Line one"), QStringLiteral("Line two")};
    t.color = 255;
    TForm_Info window(t);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), QStringLiteral("Info"));
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("Lbl_Version"))->text(), t.version);
    QVERIFY(window.findChild<QLabel *>(QStringLiteral("Lbl_Version"))->font().bold());
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("Lbl_OS"))->text(), t.os + "\n" + t.osDetail);
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("Lbl_Chrome"))->text(), t.chrome);
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("Lbl_InstallationMode"))->text(), t.installationMode);
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("Lbl_Contact"))->text(),
             QStringLiteral("Line one\nLine two"));
    // The top bar is red (colour 255: red in the low byte).
    const QImage image = window.grab().toImage();
    // Four pixels below the top edge lies inside the bar. Read as 0xRRGGBB, 255 would give blue
    // here, so this also fixes the byte order; the next point, at half height, lies outside the
    // bar.
    QCOMPARE(image.pixelColor(image.width() / 2, 4), QColor(255, 0, 0));
    QCOMPARE(image.pixelColor(4, image.height() / 2), QColor(Qt::white));
    QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("BtnOK")), Qt::LeftButton);
    QVERIFY(!window.isVisible());
    QCOMPARE(window.result(), int(QDialog::Accepted));
}

// This macro creates a full QApplication, which the dialog needs, so the test must have a display
// platform to run on.
QTEST_MAIN(TestInfoWindow)
#include "tst_info_window.moc"
