// The page bridge on the real engine, offscreen, against an HTTP server of the test on
// 127.0.0.1: every kind of POST the page makes is held, the client sees its body and the server
// receives exactly that body, or nothing when the client cancels; console messages, the
// navigation check's method, script dialogs, authentication, downloads and external protocols.
#include "../portal/https_portal.h"
#include "bridge_http_server.h"
#include "bridge_test_page.h"
#include "client/ui/web_engine_browser.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QtTest>

#include <unistd.h>

namespace {

struct Check {
    QString method, url;
    QByteArray body;
};

// Records what the browser reports and answers from its plain fields. An answer is read at the
// moment of the call, so a test sets refuse, confirmAnswer, downloadTarget or trustCertificate
// before it runs the script or load that needs it.
class RecordingHandler : public BrowserHandler
{
public:
    QList<Check> checks;
    QStringList consoles, browses, dialogs, auths, externals;
    QStringList refuse; // URL parts whose POSTs are cancelled
    bool confirmAnswer = true;
    DownloadTarget downloadTarget;
    QList<DownloadState> downloadStates;

    void ConsoleMessage(const QString &m) override { consoles << m; }
    void BeforeBrowse(const QString &method, const QString &url) override { browses << method + ' ' + url; }
    bool BeforeResourceLoad(const QString &method, const QString &url, const QByteArray &body) override
    {
        checks.append({method, url, body});
        // A substring match: "/post/" covers /post/form and /post/xhr alike. An empty list lets
        // everything through.
        for (const QString &r : refuse)
            if (url.contains(r))
                return false;
        return true;
    }
    DownloadTarget BeforeDownload(const QString &name, const QString &) override
    {
        dialogs << "download:" + name;
        return downloadTarget;
    }
    void DownloadUpdated(DownloadState state, int) override { downloadStates << state; }
    ScriptDialogAnswer ScriptDialog(ScriptDialogType type, const QString &message) override
    {
        dialogs << (type == ScriptDialogType::Alert ? "alert:" : "confirm:") + message;
        return {true, confirmAnswer};
    }
    bool GetAuthCredentials(bool proxy, const QString &host, int, const QString &realm, const QString &,
                            QString &user, QString &password) override
    {
        // The two-argument arg() fills both places in one pass, so a percent sign in the realm is
        // not taken for a placeholder. A server that is not a proxy shows as 0.
        auths << QStringLiteral("%1 %2 %3").arg(proxy).arg(host, realm);
        user = "u1";
        // Basic authentication splits user and password at the first colon, so a colon inside the
        // password must survive into the header that /auth compares.
        password = "p:1";
        return true;
    }
    bool ExternalProtocol(const QString &url) override
    {
        externals << url;
        return false;
    }
    QList<CertificateErrorInfo> certificateErrors;
    bool trustCertificate = false;
    bool CertificateError(const CertificateErrorInfo &info) override
    {
        certificateErrors << info;
        return trustCertificate;
    }
};

// QDesktopServices finds the handler by the method name given as a string, so open must stay a
// slot taking one QUrl and the class needs its Q_OBJECT.
class DesktopRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

// A TLS server on a free loopback port with a private authority's chain; it answers every
// request with one small page and records each request line.
class TlsPageServer
{
public:
    QList<QByteArray> served;

    bool listen()
    {
        QByteArray spki;
        // The directory must exist before the certificates are written into it; certificate()
        // later names files in it, so it has to live as long as the server object.
        if (!m_certs.isValid() || !MakePortalCertificates(m_certs.path(), m_tls, spki))
            return false;
        m_server.setSslConfiguration(m_tls);
        // For a TLS server this signal comes once the encrypted connection is ready to be taken,
        // so the sockets below deal in plain HTTP text.
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, this] {
                    const QByteArray request = socket->readAll();
                    served << request.left(request.indexOf("\r\n"));
                    const QByteArray page = "<html><head><title>tls page</title></head></html>";
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                  QByteArray::number(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_server.serverPort()); }
    QString certificate(const QString &name) const { return m_certs.filePath(name); }

private:
    QTemporaryDir m_certs;
    QSslConfiguration m_tls;
    QSslServer m_server;
};

} // namespace

// Each data row of a test runs between init() and cleanup(), with a new browser, a reset handler
// and /page loaded. The server, host window and temporary directory are shared by the whole run,
// so pages added by one test remain for the next.
class TestBridgeEngine : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void postIsHeldCheckedAndSentAsSeen_data();
    void postIsHeldCheckedAndSentAsSeen();
    void cancelledPostNeverLeaves_data();
    void cancelledPostNeverLeaves();
    void pageCancelledSubmitIsNotAsked();
    void consoleNavigationAndDialogs();
    void externalProtocolIsNotHandedToTheSystem();
    void authenticationAndDownload();
    void certificateErrorCarriesTheChainAsPem_data();
    void certificateErrorCarriesTheChainAsPem();
    void loadEventsAsTheControllerSeesThem_data();
    void loadEventsAsTheControllerSeesThem();

private:
    // The spy exists before load(), so an early end is not missed. Tests also call this midway to
    // get the forms and links back after a navigation has replaced the page.
    void loadPage()
    {
        QSignalSpy ends(m_browser.get(), &Browser::loadEnd);
        m_browser->load(QUrl(m_server.base() + "/page"));
        QTRY_VERIFY_WITH_TIMEOUT(!ends.isEmpty(), 20000);
    }
    QString title() const { return m_browser->view()->page()->title(); }
    // Scripts run asynchronously in the page and nothing is returned here. Tests see the effect in
    // the page title, in m_handler or in the server's requests, and so wait with the QTRY macros.
    void run(const QString &script) { m_browser->executeJavaScript(script); }

    BridgeHttpServer m_server;
    QWidget m_host;
    // Works with a pointer to m_handler, which is declared later and so destroyed earlier;
    // cleanup() has to drop the browser before that.
    std::unique_ptr<WebEngineBrowser> m_browser;
    RecordingHandler m_handler;
    QTemporaryDir m_dir;
};

// Runs once. The expected authorization is built from the same user and password that
// GetAuthCredentials() gives, so the two must be changed together.
void TestBridgeEngine::initTestCase()
{
    QVERIFY(m_server.listen());
    m_server.pages.insert("/page", TestPage);
    m_server.authorization = "Basic " + QByteArray("u1:p:1").toBase64();
    m_host.resize(800, 600);
    m_host.show();
}

void TestBridgeEngine::init()
{
    // Assigning a new object clears the records and sets the answers back to their defaults. It
    // has to come before loadPage(), whose own events then land in the new records.
    m_handler = RecordingHandler();
    m_server.requests.clear();
    m_browser = std::make_unique<WebEngineBrowser>(&m_host);
    m_browser->setHandler(&m_handler);
    QVERIFY(m_browser->create());
    loadPage();
}

void TestBridgeEngine::cleanup()
{
    m_browser.reset();
}

void TestBridgeEngine::postIsHeldCheckedAndSentAsSeen_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("expected"); // empty: only compared with what the client saw

    // The form's values in page order: a space becomes +, é becomes %C3%A9, ~ becomes %7E, *
    // stays, and the line break of the textarea becomes %0D%0A. The clicked button adds its own
    // name and value last.
    QTest::newRow("button with submitter")
        << "document.querySelector('button[name=go]').click();" << QByteArray("/post/form")
        << QByteArray(
               "task=login&username=a+b%26c%3Dd%2F%C3%A9%7E%21%27%28%29*%2B%25&note=l1%0D%0Al2&go=yes");
    QTest::newRow("other submitter") << "document.querySelector('input[name=other]').click();"
                                     << QByteArray("/post/form")
                                     << QByteArray(
                                            "task=login&username=a+b%26c%3Dd%2F%C3%A9%7E%21%27%28%29*%2B%25"
                                            "&note=l1%0D%0Al2&other=no");
    // submit() has no submitter, so neither button's pair appears.
    QTest::newRow("form.submit()") << "document.login.submit();" << QByteArray("/post/form")
                                   << QByteArray(
                                          "task=login&username=a+b%26c%3Dd%2F%C3%A9%7E%21%27%28%29*%2B%25"
                                          "&note=l1%0D%0Al2");
    // Unlike submit(), requestSubmit() fires the submit event first; without an argument there is
    // no submitter either.
    QTest::newRow("requestSubmit") << "document.login.requestSubmit();" << QByteArray("/post/form")
                                   << QByteArray(
                                          "task=login&username=a+b%26c%3Dd%2F%C3%A9%7E%21%27%28%29*%2B%25"
                                          "&note=l1%0D%0Al2");
    // The ü goes out as two UTF-8 bytes, c3 bc, because XMLHttpRequest encodes script text in
    // UTF-8.
    QTest::newRow("xhr text") << "var x = new XMLHttpRequest(); x.open('POST', '/post/xhr');"
                                 "x.onload = function () { document.title = 'xhr-ok'; };"
                                 "x.send('task=connect&id=7 \u00fc');"
                              << QByteArray("/post/xhr") << QByteArray("task=connect&id=7 \xc3\xbc");
    // The boundary between the parts differs per request, so no full body can be expected; the
    // empty value makes the test look for the field and the file content instead.
    QTest::newRow("xhr form data") << "var x = new XMLHttpRequest(); x.open('POST', '/post/xhrfd');"
                                      "var f = new FormData(); f.append('task', 'disconnect');"
                                      "f.append('file', new Blob(['xyz'], {type: 'text/plain'}), 'f.txt');"
                                      "x.send(f);"
                                   << QByteArray("/post/xhrfd") << QByteArray();
    QTest::newRow("fetch params") << "fetch('/post/fetch', {method: 'POST', body: new URLSearchParams("
                                     "{task: 'logout', v: 'a b&c'})}).then(function () { document.title = "
                                     "'fetch-ok'; });"
                                  << QByteArray("/post/fetch") << QByteArray("task=logout&v=a+b%26c");
    // Bytes 0, 255 and 128 catch a body handled as text: 0 would end a C string, and 255 is not
    // valid UTF-8. The length 5 keeps the zero in the expected array too.
    QTest::newRow("fetch bytes")
        << "fetch(new Request('/post/bin', {method: 'POST', body: new Uint8Array([0, "
           "1, 255, 128, 10])}));"
        << QByteArray("/post/bin") << QByteArray("\x00\x01\xff\x80\x0a", 5);
}

void TestBridgeEngine::postIsHeldCheckedAndSentAsSeen()
{
    QFETCH(QString, script);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, expected);
    run(script);
    QTRY_COMPARE_WITH_TIMEOUT(m_server.posts(path).size(), 1, 15000);
    QCOMPARE(m_handler.checks.size(), 1);
    const Check c = m_handler.checks.first();
    QCOMPARE(c.method, QStringLiteral("POST"));
    QCOMPARE(c.url, m_server.base() + path);
    // What the client was shown is compared with what reached the server; the expected text below
    // then rules out that both are wrong in the same way.
    QCOMPARE(m_server.posts(path).first().body, c.body);
    if (!expected.isEmpty())
        QCOMPARE(c.body, expected);
    else
        QVERIFY2(c.body.contains("name=\"task\"\r\n\r\ndisconnect\r\n") && c.body.contains("\r\n\r\nxyz\r\n"),
                 c.body.constData());
    // Leaves time for a second copy to arrive, since a held request that is sent again could
    // otherwise come after the first comparison.
    QTest::qWait(300);
    QCOMPARE(m_server.posts(path).size(), 1); // sent once
}

void TestBridgeEngine::cancelledPostNeverLeaves_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("pageSees"); // the title the page sets on failure, or empty
    QTest::newRow("form") << "document.querySelector('button[name=go]').click();" << QString();
    QTest::newRow("form.submit()") << "document.login.submit();" << QString();
    QTest::newRow("xhr") << "var x = new XMLHttpRequest(); x.open('POST', '/post/xhr');"
                            "x.onerror = function () { document.title = 'xhr-error'; }; x.send('a=1');"
                         << "xhr-error";
    QTest::newRow("fetch") << "fetch('/post/fetch', {method: 'POST', body: 'a=1'}).catch(function () {"
                              " document.title = 'fetch-error'; });"
                           << "fetch-error";
}

void TestBridgeEngine::cancelledPostNeverLeaves()
{
    QFETCH(QString, script);
    QFETCH(QString, pageSees);
    m_handler.refuse << "/post/";
    run(script);
    // Waiting for the question first gives the later absence its meaning: the POST was attempted,
    // and is not merely slow.
    QTRY_COMPARE_WITH_TIMEOUT(m_handler.checks.size(), 1, 15000);
    if (!pageSees.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(title(), pageSees, 5000);
    QTest::qWait(500);
    for (const HttpRequest &r : m_server.requests)
        QVERIFY2(r.method != "POST", r.path.constData());
    // Had the form gone through, the server's answer would have changed the title to "posted".
    QCOMPARE(title(), pageSees.isEmpty() ? QStringLiteral("page") : pageSees);
}

void TestBridgeEngine::pageCancelledSubmitIsNotAsked()
{
    // s1 is cancelled by its onsubmit attribute, s2 by a listener that calls preventDefault(). The
    // GET form comes last: its navigation proves that the script ran to its end, so the empty
    // checks below mean something.
    run("document.getElementById('s1').click(); document.getElementById('s2').click();"
        "document.forms.search.submit();");
    QTRY_VERIFY_WITH_TIMEOUT(m_handler.browses.filter("GET " + m_server.base() + "/page?q=1").size() == 1,
                             15000);
    QTest::qWait(300);
    QVERIFY(m_handler.checks.isEmpty());
    for (const HttpRequest &r : m_server.requests)
        QVERIFY(r.method != "POST");
}

void TestBridgeEngine::consoleNavigationAndDialogs()
{
    // alert() and confirm() block the script, so a title of "yes" shows that both were answered,
    // in that order, and that confirm() gave back true.
    run("console.log('CMD:ORVANE_UPDATE'); alert('hello'); document.title = confirm('sure?') ? 'yes' : "
        "'no';");
    QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("yes"), 10000);
    QVERIFY(m_handler.consoles.contains("CMD:ORVANE_UPDATE"));
    QCOMPARE(m_handler.dialogs, QStringList({"alert:hello", "confirm:sure?"}));
    m_handler.confirmAnswer = false;
    run("document.title = confirm('again?') ? 'yes' : 'no';");
    QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("no"), 10000);

    run("document.getElementById('tounit').click();");
    const QString expected =
        "GET " + m_server.base() + "/page?action=tounit&serial=S1&unitname=N1&devicetype=T1&id=3";
    QTRY_VERIFY_WITH_TIMEOUT(m_handler.browses.contains(expected), 15000);
    // A posted form's navigation carries its method.
    loadPage();
    run("document.login.submit();");
    QTRY_VERIFY_WITH_TIMEOUT(m_handler.browses.contains("POST " + m_server.base() + "/post/form"), 15000);
}

void TestBridgeEngine::externalProtocolIsNotHandedToTheSystem()
{
    DesktopRecorder desktop;
    // Takes the place of the system: a request to open this scheme through QDesktopServices in
    // this process ends up in desktop.opened instead of a program.
    QDesktopServices::setUrlHandler("velmoratest", &desktop, "open");
    // The engine opens an external protocol only on a user's gesture: a real click.
    QWidget *input = m_browser->view()->focusProxy();
    QVERIFY(input);
    // The point 40,40 lies in the link with id ext, which the page fixes at the top left corner,
    // 300 by 80 pixels.
    QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(40, 40));
    QTRY_COMPARE_WITH_TIMEOUT(m_handler.externals, QStringList({"velmoratest:open-me"}), 10000);
    QTest::qWait(500);
    QVERIFY(desktop.opened.isEmpty());
    QDesktopServices::unsetUrlHandler("velmoratest");
}

void TestBridgeEngine::authenticationAndDownload()
{
    QSignalSpy ends(m_browser.get(), &Browser::loadEnd);
    m_browser->load(QUrl(m_server.base() + "/auth"));
    // This title is served only if the Authorization header matches, so it covers the 401, the
    // question and the repeated request.
    QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("authorised"), 15000);
    QCOMPARE(m_handler.auths, QStringList({"0 127.0.0.1 lab realm"}));

    loadPage();
    // Must be set before the click, as BeforeDownload() returns it at once. The stored name
    // differs from the served unit.zelq, so the handler's choice is what counts.
    m_handler.downloadTarget = {DownloadTarget::Store, m_dir.filePath("T1.S1.N1.zelq")};
    run("document.getElementById('dl').click();");
    QTRY_VERIFY_WITH_TIMEOUT(m_handler.downloadStates.contains(DownloadState::Complete), 15000);
    QVERIFY(m_handler.dialogs.contains("download:unit.zelq"));
    QFile f(m_dir.filePath("T1.S1.N1.zelq"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), m_server.download);

    // A refused download writes nothing.
    m_handler.downloadTarget = {DownloadTarget::Refuse, QString()};
    const int files = int(QDir(m_dir.path()).entryList(QDir::Files).size());
    run("document.getElementById('dl').click();");
    // The records still hold the first download, hence 2: this waits until the question for the
    // second one has been asked.
    QTRY_COMPARE_WITH_TIMEOUT(m_handler.dialogs.filter("download:").size(), 2, 15000);
    QTest::qWait(500);
    QCOMPARE(int(QDir(m_dir.path()).entryList(QDir::Files).size()), files);
}

void TestBridgeEngine::certificateErrorCarriesTheChainAsPem_data()
{
    QTest::addColumn<bool>("trust");
    QTest::newRow("accepted") << true;
    QTest::newRow("refused") << false;
}

void TestBridgeEngine::certificateErrorCarriesTheChainAsPem()
{
    QFETCH(bool, trust);
    TlsPageServer server;
    QVERIFY(server.listen());
    m_handler.trustCertificate = trust;
    QSignalSpy errors(m_browser.get(), &Browser::loadError);
    const QString url = server.base() + "/portal/index.php";
    m_browser->load(QUrl(url));
    QTRY_COMPARE_WITH_TIMEOUT(m_handler.certificateErrors.size(), 1, 15000);
    const CertificateErrorInfo info = m_handler.certificateErrors.first();
    QCOMPARE(info.code, -202);
    QCOMPARE(info.url, url);
    // The file is parsed and written out again by toPem(), so the comparison is with Qt's PEM
    // layout, not with the bytes of the file.
    QCOMPARE(info.serverPem.toLatin1(),
             QSslCertificate::fromPath(server.certificate("server.crt")).first().toPem());
    QCOMPARE(info.issuerPem.toLatin1(),
             QSslCertificate::fromPath(server.certificate("ca.crt")).first().toPem());
    QCOMPARE(info.subjectName, QStringLiteral("127.0.0.1"));
    QCOMPARE(info.issuerName, QStringLiteral("Velmora Test CA"));
    if (trust) {
        QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("tls page"), 15000);
        QCOMPARE(server.served.value(0), QByteArray("GET /portal/index.php HTTP/1.1"));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 15000);
        QVERIFY(server.served.isEmpty());
    }
}

// What the adapter emits for each kind of main-frame load, in order, each event with what
// mainFrameUrl() and isLoading() answer at that moment; "load" is what they answer right after
// the call. The controller's scripted browser replays exactly these sequences, so a rule of the
// controller that depends on them is tested against what the engine really sends. Addresses:
// B the test's HTTP server, T its TLS server, R a loopback port nobody listens on.
void TestBridgeEngine::loadEventsAsTheControllerSeesThem_data()
{
    // action is a list of steps parted by "; ": load, hold and fail take an address, stop takes
    // none. An expected entry is the event, then " | ", the main frame's address and 1 or 0 for
    // isLoading(): "start B/other | B/page 1" is a start while the old page still stands.
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("expected");
    // The page of init() is loaded at the start of every row. Right after load() the view still
    // names the page before; the engine turns isLoading() on with its load start, asynchronously.
    const QString before = "load | B/page 0";
    QTest::newRow("200 page") << "load B/other"
                              << QStringList{before, "start B/other | B/page 1", "state 1 B/other | B/page 1",
                                             "end 200 B/other | B/other 0", "state 0 B/other | B/other 0"};
    // The engine reports the status itself only from 400 on; a redirect ends on its target.
    QTest::newRow("404 page") << "load B/missing"
                              << QStringList{
                                     before, "start B/missing | B/page 1", "state 1 B/missing | B/page 1",
                                     "end 404 B/missing | B/missing 0", "state 0 B/missing | B/missing 0"};
    QTest::newRow("redirect") << "load B/moved"
                              << QStringList{before, "start B/moved | B/page 1", "state 1 B/moved | B/page 1",
                                             "end 200 B/other | B/other 0", "state 0 B/other | B/other 0"};
    // 204 shows nothing: the engine ends it as stopped, so a succeeded load is never one.
    QTest::newRow("204 page") << "load B/nocontent"
                              << QStringList{
                                     before, "start B/nocontent | B/page 1", "state 1 B/nocontent | B/page 1",
                                     "error -3 B/nocontent | B/page 0", "state 0 B/nocontent | B/page 0"};
    // The engine shows its error page under the failed address; the adapter names it as the
    // error page.
    QTest::newRow("refused port") << "load R/portal"
                                  << QStringList{before, "start R/portal | B/page 1",
                                                 "state 1 R/portal | B/page 1",
                                                 "error -102 R/portal | data:text/html,chromewebdata 0",
                                                 "state 0 R/portal | data:text/html,chromewebdata 0"};
    // Stopped: the abort error, and the page before stays.
    QTest::newRow("stop") << "hold B/held; stop"
                          << QStringList{before,
                                         "start B/held | B/page 1",
                                         "state 1 B/held | B/page 1",
                                         "stop | B/page 1",
                                         "error -3 B/held | B/page 0",
                                         "state 0 B/held | B/page 0"};
    QTest::newRow("refused certificate")
        << "load T/portal"
        << QStringList{before, "start T/portal | B/page 1", "state 1 T/portal | B/page 1",
                       "error -202 T/portal | data:text/html,chromewebdata 0",
                       "state 0 T/portal | data:text/html,chromewebdata 0"};
    // A load replaced by another ends without an event of its own, and the new one has no start.
    QTest::newRow("replaced by another") << "hold B/held; load B/other"
                                         << QStringList{before,
                                                        "start B/held | B/page 1",
                                                        "state 1 B/held | B/page 1",
                                                        "load | B/page 1",
                                                        "end 200 B/other | B/other 0",
                                                        "state 0 B/other | B/other 0"};
    // A new load after the error page: the view names the failed address until the next page.
    QTest::newRow("load after the error page")
        << "fail R/portal; load B/other"
        << QStringList{before,
                       "start R/portal | B/page 1",
                       "state 1 R/portal | B/page 1",
                       "error -102 R/portal | data:text/html,chromewebdata 0",
                       "state 0 R/portal | data:text/html,chromewebdata 0",
                       "load | R/portal 0",
                       "start B/other | R/portal 1",
                       "state 1 B/other | R/portal 1",
                       "end 200 B/other | B/other 0",
                       "state 0 B/other | B/other 0"};
}

void TestBridgeEngine::loadEventsAsTheControllerSeesThem()
{
    QFETCH(QString, action);
    QFETCH(QStringList, expected);
    TlsPageServer tls;
    QVERIFY(tls.listen());
    m_handler.trustCertificate = false;
    m_server.pages.insert("/other", "<html><head><title>other</title></head><body>other</body></html>");
    m_server.held = {"/held"};
    QString refused;
    {
        // Listening and closing again gives a port number that was free a moment ago: at the end
        // of the block the server is gone and a connection is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        refused = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    }
    // Ports differ from run to run, so addresses are shortened to a letter before they are
    // compared; url is taken by value because replace() changes it in place.
    const auto shortened = [&](QString url) {
        return url.replace(m_server.base(), "B").replace(tls.base(), "T").replace(refused, "R");
    };
    // Anchored at the start, so that only the leading letter is replaced: B/other becomes base() +
    // "/other". After that the text starts with http and the other two patterns no longer match.
    const auto expanded = [&](QString url) {
        return url.replace(QRegularExpression("^B"), m_server.base())
            .replace(QRegularExpression("^T"), tls.base())
            .replace(QRegularExpression("^R"), refused);
    };
    QStringList events;
    // Asked inside the signal handler, hence the values at that very moment. A queued connection
    // would read them later and could record other ones.
    const auto state = [&] {
        return QStringLiteral(" | %1 %2")
            .arg(shortened(m_browser->mainFrameUrl()))
            .arg(int(m_browser->isLoading()));
    };
    QElapsedTimer sinceLast;
    // Restarts the quiet period with each event. The rows begin with a load, whose record starts
    // the timer before the final wait reads it.
    const auto record = [&](const QString &event) {
        events << event + state();
        sinceLast.start();
    };
    Browser *b = m_browser.get();
    QObject scope; // the recording ends with this test function
    connect(b, &Browser::loadStart, &scope, [&](const QString &url) { record("start " + shortened(url)); });
    connect(b, &Browser::loadingStateChange, &scope, [&](bool loading, const QString &url) {
        record(QStringLiteral("state %1 ").arg(int(loading)) + shortened(url));
    });
    connect(b, &Browser::loadEnd, this, [&](int status, const QString &url) {
        record(QStringLiteral("end %1 ").arg(status) + shortened(url));
    });
    connect(b, &Browser::loadError, &scope, [&](int code, const QString &, const QString &url) {
        record(QStringLiteral("error %1 ").arg(code) + shortened(url));
    });

    for (const QString &step : action.split("; ")) {
        const QString verb = step.section(' ', 0, 0);
        const QString url = expanded(step.section(' ', 1));
        if (verb == "stop") {
            m_browser->stopLoad();
            record("stop");
        } else {
            // init() has left requests in the list, so hold waits for growth, not for a fixed
            // number.
            const int before = int(m_server.requests.size());
            m_browser->load(QUrl(url));
            record("load");
            if (verb == "hold") // the request has reached the server, its answer never comes
                QTRY_VERIFY_WITH_TIMEOUT(m_server.requests.size() > before, 15000);
            // Looks for an ended load in the whole record, so a fail step placed after an earlier
            // finished load would not wait.
            if (verb == "fail") // the load has failed and the engine's error page stands
                QTRY_VERIFY_WITH_TIMEOUT(!events.filter("state 0").isEmpty(), 15000);
        }
    }
    // Settled: the last load has ended and nothing more came for a second.
    QTRY_VERIFY_WITH_TIMEOUT(!m_browser->isLoading() && sinceLast.elapsed() > 1000, 20000);
    // The joined list shows the full sequence on failure, where a plain comparison of lists names
    // the first difference.
    QVERIFY2(events == expected, qPrintable("\n" + events.join('\n')));
}

int main(int argc, char **argv)
{
    // The engine's sandbox cannot run as root (CI runs the tests as root).
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The engine reads its flags when it starts, so they have to be in the environment before the
    // first browser is created.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking");
    // Qt WebEngine needs shared contexts, and the attribute has to be set before the application
    // object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Holds a QWidget, so it must come after the QApplication and be destroyed before it, as the
    // order of declaration ensures.
    TestBridgeEngine test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_bridge_engine.moc"
