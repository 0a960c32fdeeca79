// A scripted browser for the controller's tests: it records what the controller asks of it and
// emits the load events a test tells it to, in the order and with the addresses, statuses and
// states the Qt WebEngine adapter gives them (tests/bridge/tst_bridge_engine.cpp records those
// from the real engine: loadEventsAsTheControllerSeesThem).
#pragma once

#include "client/portal/browser.h"

#include <QStringList>
#include <QTimer>

#include <functional>

class FakeBrowser : public Browser
{
    Q_OBJECT
public:
    bool created = false;
    bool canCreate = true;
    int createCalls = 0;
    bool loading = false;
    bool closeRequested = false;
    bool closeReportsClosed = true; // closeBrowser() reports browserClosed() on the next turn
    QString url;                    // what mainFrameUrl() names
    QString inFlight;               // the address of the load that has started and not ended
    QStringList loads;              // every address load() was given
    QStringList scripts;            // every script run in the page
    int reloads = 0;
    int stops = 0;
    QList<BrowserProxy> proxies;
    // Called by load() with the address: a test schedules the engine's events for it there.
    std::function<void(const QString &)> afterLoad;

    bool exists() const override { return created && !closeRequested; }
    bool create() override
    {
        ++createCalls;
        created = created || canCreate;
        return created;
    }
    // As the engine: the view names the page before (after an error page, the failed address),
    // and isLoading() stays off until the start.
    void load(const QUrl &address) override
    {
        loads << address.toString();
        leaveErrorPage();
        if (afterLoad)
            afterLoad(address.toString());
    }
    void reload() override
    {
        ++reloads;
        leaveErrorPage();
    }
    // A load in flight ends with the abort error; the page before stays.
    void stopLoad() override
    {
        ++stops;
        if (!loading)
            return;
        loading = false;
        const QString address = inFlight;
        inFlight.clear();
        emit loadError(-3, QStringLiteral("net::ERR_ABORTED"), address);
        emit loadingStateChange(false, address);
    }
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

    // The start of a load of address: the view still names the page before.
    void beginLoad(const QString &address)
    {
        loading = true;
        inFlight = address;
        emit loadStart(address);
        emit loadingStateChange(true, address);
    }
    // The page arrived. AsTheEngine: 200 for an HTTP page below 400 (the engine does not tell
    // those apart), 0 for an address that is not HTTP; a page from 400 on carries its status.
    static constexpr int AsTheEngine = -1;
    void endLoad(const QString &address, int status = AsTheEngine)
    {
        loading = false;
        inFlight.clear();
        url = address;
        if (status == AsTheEngine)
            status = address.startsWith(QLatin1String("http:")) || address.startsWith(QLatin1String("https:"))
                         ? 200
                         : 0;
        emit loadEnd(status, address);
        emit loadingStateChange(false, address);
    }
    // A load that failed on the network: the engine's error page stands in its place.
    void endLoadWithError(const QString &address, int code, const QString &text = QStringLiteral("net::ERR"))
    {
        loading = false;
        inFlight.clear();
        url = BrowserErrorPageAddress;
        m_failed = address;
        emit loadError(code, text, address);
        emit loadingStateChange(false, address);
    }

    // One whole load: its start and its end.
    void finishLoad(const QString &address, int status = AsTheEngine)
    {
        beginLoad(address);
        endLoad(address, status);
    }
    void failLoad(const QString &address, int code, const QString &text = QStringLiteral("net::ERR"))
    {
        beginLoad(address);
        endLoadWithError(address, code, text);
    }

private:
    void leaveErrorPage()
    {
        if (url == BrowserErrorPageAddress)
            url = m_failed;
    }
    QString m_failed; // the address whose error page is shown
};
