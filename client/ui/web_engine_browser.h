// The portal browser on Qt WebEngine: one view in a host widget, its main-frame load events
// turned into the engine-neutral events of browser.h.
#pragma once

#include "client/portal/browser.h"

#include <QPointer>
#include <QWebEngineView>

class QWidget;
class QWebEngineLoadingInfo;
class QWebEngineCertificateError;
class QWebEngineDownloadRequest;
class QAuthenticator;
class PostCapture;

class WebEngineBrowser : public Browser
{
    Q_OBJECT
public:
    // The view is created inside host (a layout-less child filling it).
    explicit WebEngineBrowser(QWidget *host, QObject *parent = nullptr);
    ~WebEngineBrowser() override;

    bool exists() const override;
    bool create() override;
    void load(const QUrl &url) override;
    void reload() override;
    void stopLoad() override;
    bool isLoading() const override;
    QString mainFrameUrl() const override;
    void executeJavaScript(const QString &script) override;
    void setProxy(const BrowserProxy &proxy) override;
    void closeBrowser() override;

    QWebEngineView *view() const { return m_view; }
    // Whether the engine would open url itself; anything else is an external protocol.
    static bool EngineScheme(const QUrl &url);

signals:
    // A certificate the engine does not trust; the load fails with the error's code unless a
    // trust decision accepts it.
    void certificateError(int errorCode, const QString &url, const QString &description);

private:
    void onLoadingChanged(const QWebEngineLoadingInfo &info);
    void onCertificateError(const QWebEngineCertificateError &error);
    void onDownloadRequested(QWebEngineDownloadRequest *download);
    void onAuthenticationRequired(const QUrl &url, QAuthenticator *authenticator, bool proxy,
                                  const QString &proxyHost);

    QPointer<QWidget> m_host;
    QPointer<QWebEngineView> m_view;
    bool m_loading = false;
    bool m_errorPage = false; // the engine's error page stands for the last load
    bool m_closing = false;
};
