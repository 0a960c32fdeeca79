// A scripted browser for the controller's tests: it records what the controller asks of it and
// emits the load events a test tells it to, in the order the engine would.
#pragma once

#include "client/portal/browser.h"

#include <QStringList>
#include <QTimer>

class FakeBrowser : public Browser
{
    Q_OBJECT
public:
    bool created = false;
    bool canCreate = true;
    int createCalls = 0;
    bool loading = false;
    bool closeRequested = false;
    bool closeReportsClosed = true;  // closeBrowser() reports browserClosed() on the next turn
    bool startLoadingOnLoad = false; // load() turns isLoading() on at once
    QString url;
    QStringList loads;   // every address load() was given
    QStringList scripts; // every script run in the page
    int reloads = 0;
    int stops = 0;
    QList<BrowserProxy> proxies;

    bool exists() const override { return created && !closeRequested; }
    bool create() override
    {
        ++createCalls;
        created = created || canCreate;
        return created;
    }
    void load(const QUrl &address) override
    {
        loads << address.toString();
        url = address.toString();
        if (startLoadingOnLoad)
            loading = true;
    }
    void reload() override { ++reloads; }
    void stopLoad() override { ++stops; }
    bool isLoading() const override { return loading; }
    QString mainFrameUrl() const override { return url; }
    void executeJavaScript(const QString &script) override { scripts << script; }
    void setProxy(const BrowserProxy &proxy) override { proxies << proxy; }
    void closeBrowser() override
    {
        closeRequested = true;
        if (closeReportsClosed)
            QTimer::singleShot(0, this, [this] { emit browserClosed(); });
    }

    // The events of one successful page load of address with the given HTTP status.
    void finishLoad(const QString &address, int status = 200)
    {
        url = address;
        emit loadStart(address);
        emit loadingStateChange(true, address);
        emit loadEnd(status, address);
        emit loadingStateChange(false, address);
    }
    void failLoad(const QString &address, int code, const QString &text = QStringLiteral("net::ERR"))
    {
        url = address;
        emit loadStart(address);
        emit loadError(code, text, address);
        emit loadingStateChange(false, address);
    }
};
