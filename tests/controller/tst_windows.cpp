// The windows over the controller, offscreen: the one message window, the status bar's
// painting and clicks, and the main window following the controller's signals and asking it
// before it closes.
#include "../portal/controller_fixture.h"
#include "client/portal/page_bridge.h"
#include "client/ui/main_window.h"
#include "client/ui/message_window.h"
#include "client/ui/status_bar_widget.h"
#include "client/ui/tray_window.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QtTest>

// Qt Test runs the private slots in declaration order, and each builds its own windows and fixture
// on the stack. ProgramName and GlobalSettings are shared beyond a single slot, and the slots that
// assign them do not restore the old values, so order can matter when adding a test.
class TestWindows : public QObject
{
    Q_OBJECT

private slots:
    void aSecondMessageReplacesTheText();
    void statusBarPaintsPanelColours();
    void statusBarClicksOpenWindows();
    void mainWindowFollowsTheController();
    void progressBarStepsOnTheStatusTickOnly_data();
    void progressBarStepsOnTheStatusTickOnly();
    void closeAsksTheController();
    void statusWindowShape();
};

void TestWindows::aSecondMessageReplacesTheText()
{
    ProgramName = QStringLiteral("velmora");
    TForm_Message window;
    window.show_message(QStringLiteral("first"), 0);
    QVERIFY(window.isVisible());
    QCOMPARE(window.windowTitle(), QStringLiteral("Message from velmora"));
    QCOMPARE(window.text(), QStringLiteral("first"));
    QCOMPARE(window.type(), 0);
    window.show_message(QStringLiteral("second"), 1);
    QCOMPARE(window.text(), QStringLiteral("second"));
    QCOMPARE(window.type(), 1);
    // The text and type checks alone would also pass if a second window had opened. Each visible
    // TForm_Message among the top-level widgets adds 1 here, so a stray one would make the count
    // 2.
    int messageWindows = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        messageWindows += qobject_cast<TForm_Message *>(w) && w->isVisible();
    QCOMPARE(messageWindows, 1);
    QVERIFY(window.testAttribute(Qt::WA_ShowModal) || window.isModal());
    QVERIFY(window.windowFlags() & Qt::WindowStaysOnTopHint);
}

// Feeds BuildStatusBar's result to the widget and reads pixels back from a grab, which renders the
// widget without it being shown. The panels and the size must both be set before the grab.
void TestWindows::statusBarPaintsPanelColours()
{
    StatusBarWidget bar;
    StatusBarInputs in;
    in.statusTickRan = true;
    in.applicationName = QStringLiteral("Orvane");
    in.lanseekState = -1;       // panel 4 red
    in.usbOverIpPresent = true; // panel 2 green
    in.port1Connected = true;   // panel 5 yellow
    bar.setPanels(BuildStatusBar(in));
    bar.resize(1100, bar.sizeHint().height());
    const QImage image = bar.grab().toImage();
    const int y = image.height() / 2;
    // Takes widget coordinates as image coordinates, which holds only while the grab has a device
    // pixel ratio of 1.
    auto colourAt = [&](int x) { return image.pixelColor(x, y); };
    // Sample near each panel's right edge, past its text.
    QCOMPARE(colourAt(230 + 200 + 46), QColor(0x00, 0xc0, 0x00));
    // x = 745 here, just left of the 750 that the next sample counts from. The colours are
    // compared exactly, so a pixel touched by text or a border would fail.
    QCOMPARE(colourAt(630 + 115), QColor(0xff, 0x00, 0x00));
    QCOMPARE(colourAt(750 + 126), QColor(0xff, 0xff, 0x00));
}

void TestWindows::statusBarClicksOpenWindows()
{
    StatusBarWidget bar;
    bar.resize(1100, 22);
    QSignalSpy usb(&bar, &StatusBarWidget::usbWindowRequested);
    QSignalSpy serial(&bar, &StatusBarWidget::serialWindowRequested);
    // The spies must exist before the clicks, as they record only later emissions. The plain left
    // clicks at 455 and 800 account for the one signal each; the Control click and the right click
    // repeat those positions and must add nothing.
    QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(455, 8));
    QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(800, 8));
    QTest::mouseClick(&bar, Qt::LeftButton, Qt::ControlModifier, QPoint(800, 8));
    QTest::mouseClick(&bar, Qt::RightButton, Qt::NoModifier, QPoint(455, 8));
    QCOMPARE(usb.size(), 1);
    QCOMPARE(serial.size(), 1);
}

void TestWindows::mainWindowFollowsTheController()
{
    ControllerFixture f({MakeServer("one", "one.test", "2"), MakeServer("two", "two.test", "2")});
    // Set before SetSelectedServerIndex, which is expected to turn this name into the list's
    // selection. Until that call the filled list stays at index -1.
    GlobalSettings.lastSelectedServer = QStringLiteral("two");
    f.form->Initialise({});
    MainWindow window(f.dir.path());
    window.attach(f.form.get());
    auto *list = window.findChild<QComboBox *>();
    QVERIFY(list);
    QCOMPARE(list->count(), 2);
    QCOMPARE(list->currentIndex(), -1);
    f.form->SetSelectedServerIndex();
    QCOMPARE(list->currentText(), QStringLiteral("two"));
    QCOMPARE(window.windowTitle(), QStringLiteral("velmora V3.9 R0.5"));

    // Picking an entry in the list selects that server and loads its portal.
    list->setCurrentIndex(0);
    // QComboBox emits activated only on user interaction, not on setCurrentIndex, so the test
    // emits it by hand to imitate a pick.
    emit list->activated(0);
    QCOMPARE(GlobalSettings.lastSelectedServer, QStringLiteral("one"));
    QVERIFY(f.browser.loads.last().startsWith(QStringLiteral("https://one.test:")));

    // Emitting the controller's signals directly tests the connections to the window, apart from
    // any controller logic that would raise them.
    emit f.form->mainWindowEnabled(false);
    QVERIFY(!window.isEnabled());
    emit f.form->mainWindowEnabled(true);
    QVERIFY(window.isEnabled());
    emit f.form->informationText(QStringLiteral("The Orvane Service is starting..."));
    bool found = false;
    for (QLabel *label : window.findChildren<QLabel *>())
        found = found || label->text() == QStringLiteral("The Orvane Service is starting...");
    QVERIFY(found);
}

void TestWindows::progressBarStepsOnTheStatusTickOnly_data()
{
    QTest::addColumn<bool>("pageLoading");
    QTest::addColumn<bool>("connectRunning");
    QTest::addColumn<QList<int>>("positions"); // the bar after each of twelve ticks
    // Twelve ticks are enough to pass the wrap: the tenth fills the bar to its maximum of 10, and
    // the eleventh goes back to 1, not 0.
    const QList<int> running{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2};
    QTest::newRow("page loading") << true << false << running;
    QTest::newRow("connect running") << false << true << running;
    QTest::newRow("idle") << false << false << QList<int>(12, 0);
}

void TestWindows::progressBarStepsOnTheStatusTickOnly()
{
    QFETCH(bool, pageLoading);
    QFETCH(bool, connectRunning);
    QFETCH(QList<int>, positions);
    ControllerFixture f;
    f.form->Initialise({});
    MainWindow window(f.dir.path());
    window.attach(f.form.get());
    auto *bar = window.findChild<QProgressBar *>();
    QVERIFY(bar);
    QCOMPARE(bar->maximum(), 10);
    BridgePeers none;
    PageBridge bridge(*f.form, none);
    f.form->BrowserLoadStart = pageLoading;
    f.form->Connect2Start = connectRunning;
    QList<int> seen;
    for (int tick = 0; tick < positions.size(); ++tick) {
        // Calls the tick handler directly instead of waiting for the timer, so each pass makes one
        // step. With a page loading, tick 0 reads 1, tick 9 reads 10 and tick 10 reads 1.
        f.form->TimerStatusTimer();
        seen << bar->value();
        // A download's progress repaints the status bar between ticks; the bar stays put.
        bridge.DownloadUpdated(DownloadState::InProgress, 10 * tick);
        QCOMPARE(bar->value(), seen.last());
    }
    QCOMPARE(seen, positions);
    // Once nothing runs the next tick empties it.
    f.form->BrowserLoadStart = f.form->Connect2Start = false;
    f.form->TimerStatusTimer();
    QCOMPARE(bar->value(), 0);
    f.form->TimerStatus.stop();
}

void TestWindows::closeAsksTheController()
{
    ControllerFixture f;
    f.form->Initialise({});
    MainWindow window(f.dir.path());
    window.attach(f.form.get());
    window.show();
    // Both timers are stopped before the state is forced, so that neither can fire and change it
    // ahead of the close request.
    f.form->TimerStart.stop();
    f.form->TimerConnectStateMachine.stop();
    f.form->VPN_Connect_State = 4;
    // QWidget::close returns false when the close event is ignored. The refusal must also leave
    // the window visible and one message of type 1 recorded by the fixture.
    QVERIFY(!window.close());
    QVERIFY(window.isVisible());
    QCOMPARE(f.messages.messages.size(), 1);
    QCOMPARE(f.messages.messages[0].type, 1);
}

void TestWindows::statusWindowShape()
{
    TForm_Tray tray(0x0000ff);
    QCOMPARE(tray.size(), QSize(199, 90));
    tray.SetText(QStringLiteral("00:01:02"), QStringLiteral("User: tech@lab"), QStringLiteral("Connected"));
    const QImage image = tray.grab().toImage();
    // The frame is drawn in the configured colour (0x0000ff is red, stored as BGR).
    QCOMPARE(image.pixelColor(100, 1).red(), 255);
    // Red alone would also be 255 for white or magenta; zero blue shows that the BGR value was not
    // read as RGB. The point lies on the top edge near the middle of the 199 pixel width, away
    // from the corners.
    QCOMPARE(image.pixelColor(100, 1).blue(), 0);
    QVERIFY(!tray.mask().contains(QPoint(0, 0))); // rounded corners
    QVERIFY(tray.mask().contains(QPoint(100, 45)));
}

// Supplies main with a QApplication, which the widgets need. The moc include after it is required
// because a Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestWindows)
#include "tst_windows.moc"
