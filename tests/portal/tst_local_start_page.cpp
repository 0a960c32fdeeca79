// The local start page of generation-"1" servers as the engine shows it (offscreen): each
// connection state the client tells the page (SetEnvironment "vpn_state") reads as its own
// text under the login form.
#include <QGuiApplication>
#include <QSignalSpy>
#include <QWebEnginePage>
#include <QtTest>

#include <unistd.h>

class TestLocalStartPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void connectionStateTexts_data();
    void connectionStateTexts();

private:
    QVariant evaluate(const QString &script)
    {
        QVariant result;
        bool done = false;
        m_page->runJavaScript(script, [&](const QVariant &value) {
            result = value;
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done; }, 10000))
            return QStringLiteral("(no answer)");
        return result;
    }

    std::unique_ptr<QWebEnginePage> m_page;
};

void TestLocalStartPage::initTestCase()
{
    const QString file =
        qEnvironmentVariable("VELMORA_SOURCE_DIR") + QStringLiteral("/client/files/localsites/index.html");
    QVERIFY2(QFile::exists(file), qPrintable(file));
    m_page = std::make_unique<QWebEnginePage>();
    QSignalSpy loaded(m_page.get(), &QWebEnginePage::loadFinished);
    m_page->load(QUrl::fromLocalFile(file));
    QVERIFY(loaded.wait(30000));
    QCOMPARE(loaded.first().first().toBool(), true);
}

void TestLocalStartPage::connectionStateTexts_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << "0" << "Not connected";
    QTest::newRow("1") << "1" << "Connecting ...";
    QTest::newRow("2") << "2" << "Connecting ...";
    QTest::newRow("3") << "3" << "Connected to the portal";
    QTest::newRow("4") << "4" << "Connected to a device";
    QTest::newRow("254 connect failed") << "254" << "Connecting failed";
    QTest::newRow("255") << "255" << "Connection error";
    QTest::newRow("unknown") << "7" << "State 7";
}

void TestLocalStartPage::connectionStateTexts()
{
    QFETCH(QString, state);
    QFETCH(QString, text);
    // The client's own call, as the load end sends it.
    evaluate(QStringLiteral("SetEnvironment('vpn_state', '%1')").arg(state));
    QCOMPARE(evaluate(QStringLiteral("document.getElementById('state').textContent")).toString(), text);
}

int main(int argc, char **argv)
{
    // The engine's sandbox cannot run as root (CI runs the tests as root).
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QGuiApplication app(argc, argv);
    TestLocalStartPage test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_local_start_page.moc"
