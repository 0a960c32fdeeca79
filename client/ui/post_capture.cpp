#include "client/ui/post_capture.h"

#include <QFile>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace {
QString ReadResource(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
} // namespace

PostCapture::PostCapture(Check check, QObject *parent)
    : QObject(parent)
    , m_check(std::move(check))
{
}

QString PostCapture::script()
{
    static const QString text =
        QStringLiteral("(function () {\n'use strict';\n") +
        ReadResource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + QLatin1Char('\n') +
        ReadResource(QStringLiteral(":/velmora/post_capture.js")) + QStringLiteral("\n})();\n");
    return text;
}

void PostCapture::install(QWebEnginePage *page)
{
    // The page's own prototypes must be wrapped, so the capture runs in the page's world; the
    // channel offers the page nothing but the check it could make anyway by posting.
    auto *channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("velmoraPostCapture"), this);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);

    QWebEngineScript s;
    s.setName(QStringLiteral("velmora-post-capture"));
    s.setSourceCode(script());
    s.setInjectionPoint(QWebEngineScript::DocumentCreation);
    s.setWorldId(QWebEngineScript::MainWorld);
    s.setRunsOnSubFrames(true);
    page->scripts().insert(s);
}

bool PostCapture::check(const QString &method, const QString &url, const QString &body)
{
    return !m_check || m_check(method, url, body.toLatin1());
}
