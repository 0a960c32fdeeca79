// The update check's windows over the real download: the "Download" window follows the transfer
// (shown, figures, button), its button cancels, its close box only hides; the "New Version"
// dialog keeps the change-notes link clickable.
#include "client/ui/update_windows.h"
#include "scripted_http.h"

#include <QCryptographicHash>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

// Runs real transfers from a scripted local server through TFrm_Download and checks that
// DownloadWindow shows their state and feeds its button clicks back into the download's result.
// The two transfer tests each build their own server, folder, download and window, so no state
// passes between them. The version dialog is tested without a network.
class TestUpdateWindows : public QObject
{
    Q_OBJECT

private slots:
    void downloadWindowFollowsTheTransfer();
    void closeBoxHidesAndButtonCancels();
    void newVersionDialogText();
};

void TestUpdateWindows::downloadWindowFollowsTheTransfer()
{
    ScriptedHttp http;
    QVERIFY(http.listen());
    // These 614400 bytes are the "600 KB" of the label and the maximum of the progress bar.
    const QByteArray body(600 * 1024, 'v');
    http.answers["/p.deb"] = ScriptedAnswer{200, body, {}, -1, 64 * 1024, 40};
    QTemporaryDir dir;
    TFrm_Download d;
    d.setExpectedChecksum(
        QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex()));
    DownloadWindow w(&d);
    QVERIFY(!w.isVisible());
    // Download returns while the transfer still runs, and the checks after it do not wait, so the
    // window must be visible by then.
    QVERIFY(d.Download(QString::fromLatin1(http.base()) + "p.deb", "", "",
                       dir.filePath("4.0.0.1.setup_v.deb"), false));
    QVERIFY(w.isVisible());
    QCOMPARE(w.windowTitle(), QStringLiteral("Download"));
    QVERIFY(w.windowFlags() & Qt::WindowStaysOnTopHint);
    QCOMPARE(w.button()->text(), QStringLiteral("Cancel"));
    // Strict bounds catch the transfer midway; the label is read next without going back to the
    // event loop, so both show the same moment.
    QTRY_VERIFY_WITH_TIMEOUT(w.progressBar()->value() > 0 && w.progressBar()->value() < body.size(), 5000);
    QVERIFY(w.speedLabel()->text().endsWith(QStringLiteral(" KB of 600 KB received")));
    QCOMPARE(w.progressBar()->maximum(), body.size());
    QTRY_COMPARE_WITH_TIMEOUT(w.button()->text(), QStringLiteral("OK"), 10000);
    QCOMPARE(w.speedLabel()->text(), DownloadFinishedText);
    QCOMPARE(w.progressBar()->value(), body.size());
    // A finished transfer still counts as pending (-1); the click on OK turns it into 1.
    QCOMPARE(d.GetDownloadResult(), -1);
    QTest::mouseClick(w.button(), Qt::LeftButton);
    QVERIFY(!w.isVisible());
    QCOMPARE(d.GetDownloadResult(), 1);
}

void TestUpdateWindows::closeBoxHidesAndButtonCancels()
{
    ScriptedHttp http;
    QVERIFY(http.listen());
    // The body must be large enough to be still arriving at the Cancel click, or the result would
    // not be 2.
    http.answers["/p.deb"] = ScriptedAnswer{200, QByteArray(4 * 1024 * 1024, 'v'), {}, -1, 16 * 1024, 50};
    QTemporaryDir dir;
    TFrm_Download d;
    d.setExpectedChecksum("00");
    DownloadWindow w(&d);
    QVERIFY(d.Download(QString::fromLatin1(http.base()) + "p.deb", "", "", dir.filePath("p.deb"), false));
    QTRY_VERIFY_WITH_TIMEOUT(d.progressPosition() > 0, 5000);
    QVERIFY(!w.close()); // the close box: hidden, the transfer goes on
    QVERIFY(!w.isVisible());
    QVERIFY(d.running());
    QCOMPARE(d.GetDownloadResult(), -1);
    // Shown again (as the logic would on a new transfer), Cancel ends it and hides the window.
    w.show();
    QTest::mouseClick(w.button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!d.running(), 5000);
    QCOMPARE(d.GetDownloadResult(), 2);
    QVERIFY(QFileInfo::exists(dir.filePath("p.deb")));
}

void TestUpdateWindows::newVersionDialogText()
{
    // Rich text ignores plain line breaks, so each \r\n has to become <br>, while the link markup
    // passes through unchanged.
    const QString text = Tfrm_dlg_new_version::LabelText(
        "There is a newer Version (4.0.0.1) available. Would you like to download it?\r\n\r\n"
        "<A href=\"https://n.example/c\">Information: https://n.example/c</A>");
    QCOMPARE(text,
             QStringLiteral("There is a newer Version (4.0.0.1) available. Would you like to download it?"
                            "<br><br><A href=\"https://n.example/c\">Information: https://n.example/c</A>"));
    Tfrm_dlg_new_version dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("New Version"));
    QCOMPARE(dialog.textLabel()->textFormat(), Qt::RichText);
    QVERIFY(dialog.textLabel()->textInteractionFlags() & Qt::LinksAccessibleByMouse);
    QVERIFY(!dialog.textLabel()->openExternalLinks());
    // Yes answers true, No false: the dialog closes through its buttons.
    for (const bool yes : {true, false}) {
        // MessageBox blocks until answered, so the click is queued beforehand and runs inside the
        // dialog's own event loop. Button texts may carry a mnemonic mark: "&Yes" is compared as
        // "Yes".
        QTimer::singleShot(100, &dialog, [&dialog, yes] {
            const auto buttons = dialog.findChildren<QPushButton *>();
            for (QPushButton *b : buttons)
                if (b->text().remove('&') == (yes ? QStringLiteral("Yes") : QStringLiteral("No")))
                    b->click();
        });
        QCOMPARE(dialog.MessageBox("x"), yes);
    }
}

QTEST_MAIN(TestUpdateWindows)
#include "tst_update_windows.moc"
