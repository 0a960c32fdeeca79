// The client's end of the POST capture: the web channel object the injected script asks before
// a POST leaves the page, and the script itself for a page's user scripts.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QWebEnginePage;

class PostCapture : public QObject
{
    Q_OBJECT
public:
    // check(method, url, body bytes) → true when the request may go.
    using Check = std::function<bool(const QString &, const QString &, const QByteArray &)>;
    explicit PostCapture(Check check, QObject *parent = nullptr);

    // Injects the capture into every frame of page and connects it to this object.
    void install(QWebEnginePage *page);

    // The script: qwebchannel.js and the capture in one function of their own.
    static QString script();

    // Called by the page through the channel; body holds one character per byte.
    Q_INVOKABLE bool check(const QString &method, const QString &url, const QString &body);

private:
    Check m_check;
};
