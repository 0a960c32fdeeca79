// The scan and transfer dialog's window over its logic, without a display: "Files" hands the
// desktop exactly the data directory, and the keyboard shortcuts still act once the forward
// button's caption has changed ("Finished" after a transfer, "go >>" again on the next show).
#include "client/ui/config_unit_window.h"

#include <QApplication>
#include <QDesktopServices>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Stands in for the desktop's file manager: every URL the window opens, in order.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

tNetworkInterface Adapter(const QString &address)
{
    tNetworkInterface n;
    n.Adaptername = QStringLiteral("lan0");
    n.AddrIP = address;
    n.SubnetMask = QStringLiteral("255.255.255.0");
    n.Broadcast = QStringLiteral("192.168.200.255");
    return n;
}
} // namespace

class TestConfigUnitWindow : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void filesOpensExactlyTheDataDirectory_data();
    void filesOpensExactlyTheDataDirectory();
    void shortcutsActAfterTheForwardCaptionChanged();
    void debugWindowShowsTheWholeTrace();

private:
    QString m_dataDir;
    QStringList m_errors;
    TFrm_Communication *m_comm = nullptr;
    TForm_Config_Unit *m_form = nullptr;
    QWidget *m_debug = nullptr;
    ConfigUnitWindow *m_window = nullptr;
    QTemporaryDir m_root;
};

void TestConfigUnitWindow::init()
{
    m_errors.clear();
    m_comm = new TFrm_Communication;
    TForm_Config_Unit::Hooks h;
    h.errorMessage = [this](const QString &t) { m_errors << t; };
    h.warningMessage = [this](const QString &t) { m_errors << t; };
    h.runPageScript = [](const QString &) {};
    h.configBindIP = [] { return QStringLiteral("192.168.200.1"); };
    h.setConfigBindIP = [](const QString &) {};
    h.dataDirectory = [this] { return m_dataDir; };
    h.networkInterfaces = [](tNetworkInterfaceList &l) {
        l = {Adapter(QStringLiteral("192.168.200.1"))};
        return true;
    };
    m_form = new TForm_Config_Unit(*m_comm, h);
    m_debug = new QWidget;
    m_window = new ConfigUnitWindow(*m_form, m_debug, [this] { return m_dataDir; });
}

void TestConfigUnitWindow::cleanup()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    delete m_window;
    delete m_debug;
    delete m_form;
    delete m_comm;
    m_window = nullptr;
}

void TestConfigUnitWindow::filesOpensExactlyTheDataDirectory_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("plain") << QStringLiteral("Brakstad/Velmora");
    // Characters a URL built from the bare text would take as a fragment, a query or an escape.
    QTest::newRow("blank, hash, query, percent, umlaut")
        << QStringLiteral("Tech data #2/Velmora?x=1 %41 Müller");
}

void TestConfigUnitWindow::filesOpensExactlyTheDataDirectory()
{
    QFETCH(QString, folder);
    m_dataDir = m_root.filePath(folder);
    QVERIFY(QDir().mkpath(m_dataDir));
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
    QPushButton *files = nullptr;
    for (QPushButton *b : m_window->findChildren<QPushButton *>())
        if (b->text() == QLatin1String("Files"))
            files = b;
    QVERIFY(files && files->text() == QLatin1String("Files"));
    m_form->show();
    QVERIFY(m_window->isVisible());
    files->click();
    QCOMPARE(recorder.urls.size(), 1);
    QCOMPARE(recorder.urls.first(), QUrl::fromLocalFile(m_dataDir));
    QCOMPARE(recorder.urls.first().toLocalFile(), m_dataDir);
    QVERIFY(m_errors.isEmpty());
}

void TestConfigUnitWindow::shortcutsActAfterTheForwardCaptionChanged()
{
    m_dataDir = m_root.path();
    m_form->show();
    QVERIFY(m_window->isVisible());
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window));

    // The state a completed transfer leaves: page 2, "finished" done, the forward button
    // enabled and captioned "Finished"; Alt+G closes the dialog.
    m_form->page = 1;
    m_form->steps.fill(TForm_Config_Unit::StepIcon::Done);
    m_form->goEnabled = true;
    m_form->goCaption = QStringLiteral("Finished");
    emit m_form->changed();
    QCOMPARE(m_window->goButton()->text(), QStringLiteral("Finished"));
    QTest::keyClick(m_window, Qt::Key_G, Qt::AltModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->visible, 2000);
    QVERIFY(!m_window->isVisible());

    // Shown again: the caption is "go >>" once more, and each key still does its part.
    m_form->show();
    QCOMPARE(m_window->goButton()->text(), QStringLiteral("go >>"));
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window));
    m_form->goEnabled = true;
    emit m_form->changed();
    QTest::keyClick(m_window, Qt::Key_G, Qt::AltModifier);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->page, 1, 2000);
    QTest::keyClick(m_window, Qt::Key_B, Qt::AltModifier);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->page, 0, 2000);
    QTest::keyClick(m_window, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    QTRY_VERIFY_WITH_TIMEOUT(m_debug->isVisible(), 2000);
    m_debug->hide();
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window));
    QTest::keyClick(m_window, Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->visible, 2000);
    QVERIFY(!m_window->isVisible());
}

// The debug window takes the trace in batches and only while shown; what it shows is still the
// whole trace, in order, with nothing twice.
void TestConfigUnitWindow::debugWindowShowsTheWholeTrace()
{
    DeviceDebugWindow debug(*m_comm, [] { return QStringLiteral("192.168.200.1"); });
    for (int i = 0; i < 50; ++i)
        m_comm->AddDebug(QStringLiteral("line %1").arg(i));
    debug.show();
    QCOMPARE(debug.memo()->toPlainText().split(QLatin1Char('\n')), m_comm->trace());
    m_comm->AddDebug(QStringLiteral("later 1"));
    m_comm->AddDebug(QStringLiteral("later 2"));
    QTRY_VERIFY_WITH_TIMEOUT(debug.memo()->toPlainText().endsWith(QLatin1String("line 49\nlater 1\nlater 2")),
                             2000);
    debug.hide();
    m_comm->AddDebug(QStringLiteral("while hidden"));
    debug.show();
    QCOMPARE(debug.memo()->toPlainText().split(QLatin1Char('\n')), m_comm->trace());
    QCOMPARE(debug.memo()->toPlainText().count(QLatin1String("later 2")), 1);
    QTest::qWait(300); // a batch pending from before the hide adds nothing
    QCOMPARE(debug.memo()->toPlainText().split(QLatin1Char('\n')), m_comm->trace());
}

QTEST_MAIN(TestConfigUnitWindow)
#include "tst_config_unit_window.moc"
