// The engine-neutral browser the portal logic talks to. The window side implements it with
// Qt WebEngine; tests use a scripted fake. Only the main browser's main frame reaches these
// signals: an implementation filters out sub-frames and any other page before emitting.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

// What the browser is told about the proxy: one fixed HTTP proxy, or none (direct), in which
// case followSystem lets the system's proxy configuration decide instead of connecting directly.
struct BrowserProxy {
    bool direct = true;
    bool followSystem = false;
    QString server;
    int port = 0;
    QString username;
    QString password;
    bool operator==(const BrowserProxy &) const = default;
};

struct DownloadTarget {
    enum Action { AskUser, Store, Refuse } action = AskUser;
    QString path; // for Store: the full path the file is written to
};
enum class DownloadState { InProgress, Complete, Cancelled };
enum class ScriptDialogType { Alert, Confirm, Prompt, BeforeUnload };
struct ScriptDialogAnswer {
    bool handled = false; // false: the browser shows its own dialog
    bool accepted = false;
};

// A certificate the engine does not trust, as the trust decision needs it.
struct CertificateErrorInfo {
    int code = 0; // the engine's certificate error code (-200 …)
    QString url;
    QString serverPem; // empty when the engine gave no certificate
    QString issuerPem; // the issuers' PEM texts in chain order, empty without issuers
    QString subjectName, issuerName;
};

// What the page asks of the client. The browser calls these on the main thread and waits for
// the answer; a browser without a handler behaves as one that accepts everything except
// external protocols.
class BrowserHandler
{
public:
    virtual ~BrowserHandler() = default;
    virtual void ConsoleMessage(const QString &message) = 0;
    // Every navigation of the main frame; it is never cancelled.
    virtual void BeforeBrowse(const QString &method, const QString &url) = 0;
    // A request with its body (each byte one character for POST); false cancels it.
    virtual bool BeforeResourceLoad(const QString &method, const QString &url,
                                    const QByteArray &postData) = 0;
    virtual DownloadTarget BeforeDownload(const QString &suggestedName, const QString &url) = 0;
    virtual void DownloadUpdated(DownloadState state, int percent) = 0;
    virtual ScriptDialogAnswer ScriptDialog(ScriptDialogType type, const QString &message) = 0;
    // true: continue with user and password; false: the challenge is not answered.
    virtual bool GetAuthCredentials(bool isProxy, const QString &host, int port, const QString &realm,
                                    const QString &scheme, QString &user, QString &password) = 0;
    // true would hand the URL to the operating system.
    virtual bool ExternalProtocol(const QString &url) = 0;
    // true: the certificate is accepted for this load.
    virtual bool CertificateError(const CertificateErrorInfo &info)
    {
        Q_UNUSED(info);
        return false;
    }
};

// What mainFrameUrl() names while the engine shows its own error page for a load that failed
// on the network (not for an HTTP error page, not for a stopped load).
inline const QString BrowserErrorPageAddress = QStringLiteral("data:text/html,chromewebdata");

class Browser : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~Browser() override = default;

    // Whether the browser has been created and not yet closed.
    virtual bool exists() const = 0;
    // Creates the browser; false while the engine cannot create it yet (the caller retries).
    virtual bool create() = 0;
    virtual void load(const QUrl &url) = 0;
    virtual void reload() = 0;
    // A load in flight ends with the abort error (-3); the page before stays.
    virtual void stopLoad() = 0;
    // On from the load's start event to its end; not yet right after load().
    virtual bool isLoading() const = 0;
    // The page shown: until a new load commits, the one before it; BrowserErrorPageAddress
    // after a network failure.
    virtual QString mainFrameUrl() const = 0;
    // Runs a script in the main frame; its result and errors are not reported.
    virtual void executeJavaScript(const QString &script) = 0;
    virtual void setProxy(const BrowserProxy &proxy) = 0;
    // Asks the browser to close; browserClosed() follows once it is gone.
    virtual void closeBrowser() = 0;

    void setHandler(BrowserHandler *handler) { m_handler = handler; }
    BrowserHandler *handler() const { return m_handler; }

signals:
    void loadStart(const QString &url);
    void loadingStateChange(bool isLoading, const QString &url);
    // httpStatus is the response's status, 0 when there is none (an address that is not HTTP).
    void loadEnd(int httpStatus, const QString &url);
    // errorCode is the engine's network error code (negative, e.g. -105 name not resolved).
    void loadError(int errorCode, const QString &errorText, const QString &url);
    void browserClosed();

protected:
    BrowserHandler *m_handler = nullptr;
};
