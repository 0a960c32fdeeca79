// The status window "Communication" over a real TForm_VCOM with a local port and a connection to
// a small serial server: what the display page shows, the hidden debug page and its key, the
// line states from the device, "Clear" and "DiscTCP".
#include "client/core/parameters.h"
#include "client/ui/vcom_status_window.h"
#include "fake_serial_server.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <fcntl.h>
#include <unistd.h>

namespace {
const QHostAddress Device(QStringLiteral("127.0.13.1"));

// Gives the first descendant of root whose text matches exactly, or null when there is none, so a
// bare QVERIFY around it tests that the widget exists. A QGroupBox carries its text in title() and
// has no text(), so the choice between the two must be made at compile time.
template<typename T> T *Find(QWidget *root, const QString &text)
{
    for (T *w : root->findChildren<T *>()) {
        if constexpr (std::is_same_v<T, QGroupBox>) {
            if (w->title() == text)
                return w;
        } else if (w->text() == text) {
            return w;
        }
    }
    return nullptr;
}
} // namespace

class TestVcomStatusWindow : public QObject
{
    Q_OBJECT
private:
    // A member, so that the directory outlives each test function; it is removed with the test
    // object.
    QTemporaryDir m_runtime;

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        // Port 0 takes whatever port is free, so a failed bind points at the address and not at a
        // port in use. A skip in initTestCase skips the test functions too.
        QUdpSocket probe;
        if (!probe.bind(Device, 0))
            QSKIP("no 127.0.13.1 on this machine's loopback");
    }

    void showsThePortsAndTheHiddenDebugPage()
    {
        // Starts from default settings, so that nothing set earlier in the process decides what
        // the window shows.
        GlobalSettings = tGlobal();
        GlobalSettings.ApplDebug = true;
        FakeSerialServer server(Device);
        QVERIFY(server.ok());
        TForm_VCOM vcom;
        vcom.udpTimeoutMs = 300;
        vcom.VClient.IP = Device.toString();
        vcom.VClient.COM[1].TCPPort = QString::number(server.tcpPort(1));
        vcom.VClient.COM[1].VCOMName = QStringLiteral("COM61");
        vcom.VClient.COM[2].VCOMName = QStringLiteral("COM62");
        QVERIFY(vcom.VP_OpenPort(1, QStringLiteral("COM61")));
        QVERIFY(vcom.TCP_Connect(1));
        QTRY_VERIFY(vcom.TCP_ConnectionOK(1));
        // Opens the port as an application on this machine would. O_NOCTTY keeps the terminal from
        // becoming the test's controlling terminal.
        const int fd = ::open(QFile::encodeName(vcom.localPort(1).portPath()).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(fd >= 0);
        QTRY_VERIFY(vcom.localPort(1).IsOpened());
        QCOMPARE(::write(fd, "12345", 5), 5);
        // The frame carries three payload bytes, and RecBytes is expected to count just those, not
        // the framing. The different totals, 3 received and 5 sent, would show up a swap of the
        // two directions. Both are awaited before the window is built, so its labels can be
        // checked at once.
        server.connection(1)->write(VcomFrame::encode("abc", 0x05));
        QTRY_COMPARE(vcom.RecBytes(1), 3);
        QTRY_COMPARE(vcom.SendBytes(1), 5);

        QWidget main;
        main.resize(1000, 700);
        // Declared after vcom and main, so it is destroyed before the objects it was given.
        VcomStatusWindow window(&vcom, &main);
        window.showCentredOn(&main);
        QCOMPARE(window.windowTitle(), QStringLiteral("Communication"));
        QVERIFY(!window.debugPageVisible());
        QVERIFY(Find<QGroupBox>(&window, QStringLiteral("COM1")));
        QVERIFY(Find<QGroupBox>(&window, QStringLiteral("COM2"))->isVisible());
        QVERIFY(Find<QLabel>(&window, QStringLiteral("COM61  ") + vcom.localPort(1).portPath()));
        QVERIFY(Find<QLabel>(&window, QStringLiteral("3 Bytes")));
        QVERIFY(Find<QLabel>(&window, QStringLiteral("5 Bytes")));
        // findChildren follows the widget tree, so the list checks position as well as text: port
        // 1 open and connected, then port 2, which only got a name. Another combo box anywhere in
        // the window would break the comparison.
        const auto boxes = window.findChildren<QComboBox *>();
        QStringList shown;
        for (QComboBox *b : boxes)
            shown << b->currentText();
        QCOMPARE(shown, (QStringList{"in use", "connected", "not in use", "not connected"}));
        const auto note = window.findChild<QLabel *>(QStringLiteral("ptyNote"));
        QVERIFY(note && note->text().contains(QLatin1StringView("cannot carry modem lines")));

        // Ctrl+Shift+Alt+D shows the debug page.
        QTest::keyClick(&window, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
        QVERIFY(window.debugPageVisible());
        // The debug page's inner tabs have no object name here; they are recognised by having two
        // pages, the first titled "1".
        QWidget *tab1 = nullptr;
        for (QTabWidget *tabs : window.findChildren<QTabWidget *>())
            if (tabs->count() == 2 && tabs->tabText(0) == QLatin1StringView("1"))
                tab1 = tabs->widget(0);
        QVERIFY(tab1);
        // Only this check polls. The ones after it read the boxes as they stand, so they count on
        // the line states being shown together.
        QTRY_VERIFY(Find<QCheckBox>(tab1, QStringLiteral("CTS"))->isChecked());
        QVERIFY(Find<QCheckBox>(tab1, QStringLiteral("DCD"))->isChecked());
        QVERIFY(!Find<QCheckBox>(tab1, QStringLiteral("DSR"))->isChecked());
        QVERIFY(Find<QCheckBox>(tab1, QStringLiteral("TCP Connect"))->isChecked());
        QTreeWidget *list1 = tab1->findChild<QTreeWidget *>();
        QCOMPARE(list1->headerItem()->text(0), QStringLiteral("Uhrzeit"));
        QCOMPARE(list1->headerItem()->text(1), QStringLiteral("Meldung"));
        QVERIFY(list1->topLevelItemCount() > 3);
        vcom.AddDebug(1, QStringLiteral("newest"));
        // No event loop runs between the call and this check, so the list must take the line at
        // once, and at the top.
        QCOMPARE(list1->topLevelItem(0)->text(1), QStringLiteral("newest"));

        // Pictures are written only when the variable names a directory; a plain run leaves no
        // files.
        if (!qEnvironmentVariableIsEmpty("VELMORA_SCREENSHOT_DIR")) {
            auto *pages = window.findChild<QTabWidget *>();
            pages->setCurrentIndex(0);
            window.grab().save(qEnvironmentVariable("VELMORA_SCREENSHOT_DIR") + "/vcom_display.png");
            pages->setCurrentIndex(1);
            window.grab().save(qEnvironmentVariable("VELMORA_SCREENSHOT_DIR") + "/vcom_debug.png");
        }

        // "DiscTCP" releases the interface and leaves the socket; "Clear" empties the list.
        Find<QPushButton>(tab1, QStringLiteral("DiscTCP"))->click();
        QCOMPARE(server.requests.last().port, quint16(25400));
        // The explicit length keeps the trailing zero byte, which a plain string conversion would
        // cut off.
        QCOMPARE(server.requests.last().bytes, QByteArray("C\0", 2));
        QVERIFY(vcom.TCP_ConnectionOK(1));
        Find<QPushButton>(tab1, QStringLiteral("Clear"))->click();
        QCOMPARE(list1->topLevelItemCount(), 0);
        QVERIFY(vcom.debugLines(1).empty());

        // Shown again: the debug page is hidden; without a second port group when it is absent.
        GlobalSettings.VCOM2.present = false;
        window.hide();
        window.showCentredOn(&main);
        QVERIFY(!window.debugPageVisible());
        // The group box still exists and is only hidden, so Find returns it here too.
        QVERIFY(!Find<QGroupBox>(&window, QStringLiteral("COM2"))->isVisible());
        ::close(fd);
    }
};

// Widgets need a QApplication, which this macro creates.
QTEST_MAIN(TestVcomStatusWindow)
#include "tst_vcom_status_window.moc"
