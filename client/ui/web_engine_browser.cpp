#include "client/ui/web_engine_browser.h"

#include "client/portal/web_proxy.h"
#include "client/ui/display.h"
#include "client/ui/post_capture.h"

#include <QAuthenticator>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <QWidget>

namespace {
// Chromium's code for a navigation that was stopped before it finished.
constexpr int NetErrorAborted = -3;

// The HTTP status of a load the engine reports as succeeded. This engine (Qt WebEngine 6.4,
// Chromium 102) hands out the status only for a page of 400 or more, which it reports as failed
// with the status as its code; the navigation timing's responseStatus, the page's other way to
// learn it, arrived with Chromium 109. A succeeded load of an HTTP address is a final answer
// below 400 that the engine showed: redirects are followed, interim answers are not final, and a
// 204 (nothing to show) ends as stopped, so it is a 2xx page, reported as 200. Other schemes
// (file:, data:, about:) have no HTTP status.
int SucceededStatus(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ? 200 : 0;
}

// The portal page: console messages, navigations and script dialogs go to the browser's handler.
class PortalPage : public QWebEnginePage
{
public:
    PortalPage(Browser *browser, QObject *parent)
        : QWebEnginePage(parent)
        , m_browser(browser)
    {
    }

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &message, int,
                                  const QString &) override
    {
        if (BrowserHandler *h = m_browser->handler())
            h->ConsoleMessage(message);
    }
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool) override
    {
        if (WebEngineBrowser::EngineScheme(url))
            return true;
        // A scheme the engine cannot open would be handed to the desktop: only the handler may
        // allow that, and the client's never does.
        BrowserHandler *h = m_browser->handler();
        return h && h->ExternalProtocol(url.toString());
    }
    void javaScriptAlert(const QUrl &origin, const QString &message) override
    {
        BrowserHandler *h = m_browser->handler();
        if (h && h->ScriptDialog(ScriptDialogType::Alert, message).handled)
            return;
        if (InteractiveDisplay())
            QWebEnginePage::javaScriptAlert(origin, message);
    }
    bool javaScriptConfirm(const QUrl &origin, const QString &message) override
    {
        BrowserHandler *h = m_browser->handler();
        if (h) {
            const ScriptDialogAnswer a = h->ScriptDialog(ScriptDialogType::Confirm, message);
            if (a.handled)
                return a.accepted;
        }
        return InteractiveDisplay() && QWebEnginePage::javaScriptConfirm(origin, message);
    }

private:
    Browser *m_browser;
};

// Every main-frame request with its method: the navigation check.
class NavigationWatch : public QWebEngineUrlRequestInterceptor
{
public:
    NavigationWatch(Browser *browser, QObject *parent)
        : QWebEngineUrlRequestInterceptor(parent)
        , m_browser(browser)
    {
    }
    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        if (info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeMainFrame)
            return;
        if (BrowserHandler *h = m_browser->handler())
            h->BeforeBrowse(QString::fromLatin1(info.requestMethod()), info.requestUrl().toString());
    }

private:
    Browser *m_browser;
};

QString Pem(const QSslCertificate &c)
{
    return QString::fromLatin1(c.toPem());
}
} // namespace

bool WebEngineBrowser::EngineScheme(const QUrl &url)
{
    static const QStringList schemes = {"http", "https", "file", "about",
                                        "data", "blob",  "qrc",  "view-source"};
    return schemes.contains(url.scheme().toLower());
}

WebEngineBrowser::WebEngineBrowser(QWidget *host, QObject *parent)
    : Browser(parent)
    , m_host(host)
{
    // Until a server is selected (SetWebProxy) nothing is loaded; then the client's settings
    // decide whether the system's proxy configuration is followed.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
}

WebEngineBrowser::~WebEngineBrowser()
{
    delete m_view;
}

bool WebEngineBrowser::exists() const
{
    return m_view && !m_closing;
}

bool WebEngineBrowser::create()
{
    if (m_view)
        return true;
    if (!m_host || m_closing)
        return false;
    m_view = new QWebEngineView(m_host);
    QWebEngineSettings *settings = m_view->settings();
    // The nearest Qt WebEngine has to the client's WebRTC policy: only the proxied, public
    // interface is offered, local addresses never leak into the page.
    settings->setAttribute(QWebEngineSettings::WebRTCPublicInterfacesOnly, true);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    auto *page = new PortalPage(this, m_view);
    page->setUrlRequestInterceptor(new NavigationWatch(this, page));
    auto *capture = new PostCapture(
        [this](const QString &method, const QString &url, const QByteArray &body) {
            return !m_handler || m_handler->BeforeResourceLoad(method, url, body);
        },
        page);
    capture->install(page);
    m_view->setPage(page);
    connect(page, &QWebEnginePage::authenticationRequired, this, [this](const QUrl &url, QAuthenticator *a) {
        onAuthenticationRequired(url, a, false, url.host());
    });
    connect(page, &QWebEnginePage::proxyAuthenticationRequired, this,
            [this](const QUrl &url, QAuthenticator *a, const QString &proxyHost) {
                onAuthenticationRequired(url, a, true, proxyHost);
            });
    connect(page->profile(), &QWebEngineProfile::downloadRequested, this,
            &WebEngineBrowser::onDownloadRequested, Qt::UniqueConnection);
    if (!m_host->layout()) {
        auto *layout = new QVBoxLayout(m_host);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    m_host->layout()->addWidget(m_view);
    connect(m_view->page(), &QWebEnginePage::loadingChanged, this, &WebEngineBrowser::onLoadingChanged);
    connect(m_view->page(), &QWebEnginePage::certificateError, this, &WebEngineBrowser::onCertificateError);
    m_view->show();
    return true;
}

void WebEngineBrowser::load(const QUrl &url)
{
    if (!exists())
        return;
    // The error page of an earlier load is over: until the new page arrives, the view's own
    // address stands (after an error page, the failed one).
    m_errorPage = false;
    m_view->load(url);
}

void WebEngineBrowser::reload()
{
    if (!exists())
        return;
    m_errorPage = false;
    m_view->reload();
}

void WebEngineBrowser::stopLoad()
{
    if (exists())
        m_view->stop();
}

bool WebEngineBrowser::isLoading() const
{
    return exists() && m_loading;
}

QString WebEngineBrowser::mainFrameUrl() const
{
    if (!m_view)
        return QString();
    // The engine shows its error page under the failed address; the portal logic knows the
    // error page by its own address.
    return m_errorPage ? BrowserErrorPageAddress : m_view->url().toString();
}

void WebEngineBrowser::executeJavaScript(const QString &script)
{
    if (exists())
        m_view->page()->runJavaScript(script);
}

void WebEngineBrowser::setProxy(const BrowserProxy &proxy)
{
    // Qt WebEngine follows the application proxy, or the system's configuration when the
    // application uses it; both are read again for every new request.
    ApplyApplicationProxy(proxy);
}

void WebEngineBrowser::closeBrowser()
{
    if (m_closing)
        return;
    m_closing = true;
    if (m_view) {
        m_view->stop();
        m_view->hide();
        m_view->deleteLater();
    }
    // The page goes with the view; the engine has nothing else to close for this browser.
    QTimer::singleShot(0, this, [this] { emit browserClosed(); });
}

void WebEngineBrowser::onLoadingChanged(const QWebEngineLoadingInfo &info)
{
    const QString url = info.url().toString();
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        m_loading = true;
        m_errorPage = false;
        emit loadStart(url);
        emit loadingStateChange(true, url);
        break;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        m_loading = false;
        emit loadEnd(SucceededStatus(info.url()), url);
        emit loadingStateChange(false, url);
        break;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        m_loading = false;
        emit loadError(NetErrorAborted, QStringLiteral("net::ERR_ABORTED"), url);
        emit loadingStateChange(false, url);
        break;
    case QWebEngineLoadingInfo::LoadFailedStatus:
        m_loading = false;
        // An HTTP error status is a page that arrived; only network failures are load errors,
        // and for those the engine shows its error page in place of the page.
        if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
            emit loadEnd(info.errorCode(), url);
        } else {
            m_errorPage = info.isErrorPage() || info.errorCode() != NetErrorAborted;
            emit loadError(info.errorCode(), info.errorString(), url);
        }
        emit loadingStateChange(false, url);
        break;
    }
}

void WebEngineBrowser::onCertificateError(const QWebEngineCertificateError &error)
{
    emit certificateError(int(error.type()), error.url().toString(), error.description());
    if (!m_handler || !error.isOverridable())
        return; // the engine's own answer stands: the certificate is refused
    // The decision may wait for a dialog: the error is held and answered afterwards.
    QWebEngineCertificateError held = error;
    held.defer();
    CertificateErrorInfo info;
    info.code = int(error.type());
    info.url = error.url().toString();
    const QList<QSslCertificate> chain = error.certificateChain();
    if (!chain.isEmpty()) {
        info.serverPem = Pem(chain.first());
        info.subjectName = chain.first().subjectDisplayName();
        info.issuerName = chain.first().issuerDisplayName();
        for (qsizetype i = 1; i < chain.size(); ++i)
            info.issuerPem += Pem(chain.at(i));
    }
    if (m_handler->CertificateError(info))
        held.acceptCertificate();
    else
        held.rejectCertificate();
}

void WebEngineBrowser::onAuthenticationRequired(const QUrl &url, QAuthenticator *authenticator, bool proxy,
                                                const QString &proxyHost)
{
    QString user, password;
    const QString host = proxy ? proxyHost : url.host();
    if (m_handler && m_handler->GetAuthCredentials(proxy, host, url.port(), authenticator->realm(),
                                                   authenticator->option(QStringLiteral("scheme")).toString(),
                                                   user, password)) {
        authenticator->setUser(user);
        authenticator->setPassword(password);
    } else {
        // A null authenticator cancels the challenge.
        *authenticator = QAuthenticator();
    }
}

void WebEngineBrowser::onDownloadRequested(QWebEngineDownloadRequest *download)
{
    if (!m_view || download->page() != m_view->page())
        return;
    DownloadTarget target;
    if (m_handler)
        target = m_handler->BeforeDownload(download->suggestedFileName(), download->url().toString());
    switch (target.action) {
    case DownloadTarget::Refuse:
        download->cancel();
        return;
    case DownloadTarget::Store: {
        const QFileInfo file(target.path);
        download->setDownloadDirectory(file.absolutePath());
        download->setDownloadFileName(file.fileName());
        break;
    }
    case DownloadTarget::AskUser: {
        if (!InteractiveDisplay()) {
            download->cancel();
            return;
        }
        const QString path = QFileDialog::getSaveFileName(
            m_view, QString(), QDir(download->downloadDirectory()).filePath(download->suggestedFileName()));
        if (path.isEmpty()) {
            download->cancel();
            return;
        }
        download->setDownloadDirectory(QFileInfo(path).absolutePath());
        download->setDownloadFileName(QFileInfo(path).fileName());
        break;
    }
    }
    auto report = [this, download] {
        if (!m_handler)
            return;
        switch (download->state()) {
        case QWebEngineDownloadRequest::DownloadCompleted:
            m_handler->DownloadUpdated(DownloadState::Complete, 100);
            break;
        case QWebEngineDownloadRequest::DownloadCancelled:
        case QWebEngineDownloadRequest::DownloadInterrupted:
            m_handler->DownloadUpdated(DownloadState::Cancelled, 0);
            break;
        default: {
            const qint64 total = download->totalBytes();
            m_handler->DownloadUpdated(DownloadState::InProgress,
                                       total > 0 ? int(download->receivedBytes() * 100 / total) : 0);
        }
        }
    };
    connect(download, &QWebEngineDownloadRequest::receivedBytesChanged, this, report);
    connect(download, &QWebEngineDownloadRequest::stateChanged, this, report);
    download->accept();
}
