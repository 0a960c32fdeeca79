#include "client/ui/web_engine_browser.h"

#include <QNetworkProxy>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>

namespace {
// Chromium's code for a navigation that was stopped before it finished.
constexpr int NetErrorAborted = -3;
} // namespace

WebEngineBrowser::WebEngineBrowser(QWidget *host, QObject *parent)
    : Browser(parent)
    , m_host(host)
{
    // Proxy settings come from the client's own configuration only, never from the desktop's.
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
    if (exists())
        m_view->load(url);
}

void WebEngineBrowser::reload()
{
    if (exists())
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
    return m_view ? m_view->url().toString() : QString();
}

void WebEngineBrowser::executeJavaScript(const QString &script)
{
    if (exists())
        m_view->page()->runJavaScript(script);
}

void WebEngineBrowser::setProxy(const BrowserProxy &proxy)
{
    // Qt WebEngine follows the application proxy; it is read again for every new request.
    if (proxy.direct)
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    else
        QNetworkProxy::setApplicationProxy(QNetworkProxy(
            QNetworkProxy::HttpProxy, proxy.server, quint16(proxy.port), proxy.username, proxy.password));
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
        emit loadStart(url);
        emit loadingStateChange(true, url);
        break;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        m_loading = false;
        emit loadEnd(0, url);
        emit loadingStateChange(false, url);
        break;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        m_loading = false;
        emit loadError(NetErrorAborted, QStringLiteral("net::ERR_ABORTED"), url);
        emit loadingStateChange(false, url);
        break;
    case QWebEngineLoadingInfo::LoadFailedStatus:
        m_loading = false;
        // An HTTP error status is a page that arrived; only network failures are load errors.
        if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain)
            emit loadEnd(info.errorCode(), url);
        else
            emit loadError(info.errorCode(), info.errorString(), url);
        emit loadingStateChange(false, url);
        break;
    }
}

void WebEngineBrowser::onCertificateError(const QWebEngineCertificateError &error)
{
    emit certificateError(int(error.type()), error.url().toString(), error.description());
    // Without a trust decision the engine's own answer stands: the certificate is refused.
}
