// The progress window: its fixed frame, the label mirroring the information panel while it is
// shown, and Cancel (button and Esc) asking the running connect to end without closing itself.
#include "../portal/fake_browser.h"
#include "client/connection/connection_controller.h"
#include "client/core/parameters.h"
#include "client/ui/progress_window.h"
#include "scripted_link.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

class TestProgressWindow : public QObject
{
    Q_OBJECT
private slots:
    void frameAndTexts();
    void cancelEndsTheConnect_data();
    void cancelEndsTheConnect();
};

void TestProgressWindow::frameAndTexts()
{
    TFormProgress w(QStringLiteral("/nonexistent"));
    QCOMPARE(w.size(), QSize(460, 199));
    QVERIFY(w.windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(!(w.windowFlags() & Qt::WindowCloseButtonHint));
    QCOMPARE(w.cancelButton()->text(), QStringLiteral("Cancel"));
    w.setProgressText(QStringLiteral("Checking ports...\r\nwait for Server"));
    QCOMPARE(w.progressText(), QStringLiteral("Checking ports...\r\nwait for Server"));
}

void TestProgressWindow::cancelEndsTheConnect_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("button") << false;
    QTest::newRow("escape") << true;
}

void TestProgressWindow::cancelEndsTheConnect()
{
    QFETCH(bool, escape);
    ScriptedLink link;
    ConnectionController connection(&link);
    TFormProgress w(QStringLiteral("/nonexistent"));
    connect(&w, &TFormProgress::cancelRequested, &connection, &ConnectionController::BtnCancelClick);
    w.showCentredOn(nullptr);
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    if (escape)
        QTest::keyClick(&w, Qt::Key_Escape);
    else
        QTest::mouseClick(w.cancelButton(), Qt::LeftButton);
    QVERIFY(link.cancel);
    QCOMPARE(link.calls, QStringList{QStringLiteral("Cancel")});
    QVERIFY(w.isVisible()); // it stays until the connect has ended and hides it
}

QTEST_MAIN(TestProgressWindow)
#include "tst_progress_window.moc"
