// POST-capture benchmark: the time of one page load (load call to load end) in the client's
// browser, whose pages carry the capture script and web channel, against a bare Qt WebEngine
// view loading the same page from the same loopback server, alternating, in one process.
// Prints both medians and the ratio capture/baseline.
//
//   bench_post_capture [rounds]
#include "bridge_http_server.h"
#include "bridge_test_page.h"
#include "client/ui/web_engine_browser.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// Waits for one finished load; the elapsed milliseconds, or -1 after 20 s.
template<typename Start, typename Connect> double timeLoad(Start start, Connect connectDone)
{
    QEventLoop loop;
    bool done = false;
    connectDone([&] {
        done = true;
        loop.quit();
    });
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    start();
    if (!done)
        loop.exec();
    return done ? clock.nsecsElapsed() / 1e6 : -1;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking");
    // Headless like every benchmark: the engine renders offscreen unless a platform is chosen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(3, atoi(argv[1])) : 15;

    BridgeHttpServer server;
    server.pages.insert("/page", TestPage);
    if (!server.listen())
        return 1;

    QWidget host;
    host.resize(1100, 700);
    host.show();
    WebEngineBrowser browser(&host);
    browser.create();
    QWebEngineView bare;
    bare.resize(1100, 700);
    bare.show();

    std::vector<double> withCapture, baseline;
    for (int i = 0; i < rounds + 1; ++i) {
        // A fresh address each round so that neither side reads the page from its cache.
        const QUrl url(server.base() + QStringLiteral("/page?round=%1").arg(i));
        const double b = timeLoad([&] { bare.load(url); },
                                  [&](auto done) {
                                      QObject::connect(&bare, &QWebEngineView::loadFinished, &bare, done,
                                                       Qt::SingleShotConnection);
                                  });
        const double c = timeLoad([&] { browser.load(url); },
                                  [&](auto done) {
                                      QObject::connect(&browser, &Browser::loadEnd, &browser, done,
                                                       Qt::SingleShotConnection);
                                  });
        if (i == 0)
            continue; // the first round starts the engine's processes
        if (b < 0 || c < 0) {
            std::fprintf(stderr, "a load did not finish\n");
            return 1;
        }
        baseline.push_back(b);
        withCapture.push_back(c);
    }
    const double mb = median(baseline), mc = median(withCapture);
    std::printf("page load, median of %d: bare view %.1f ms, with POST capture %.1f ms, ratio %.2f\n", rounds,
                mb, mc, mc / mb);
    return 0;
}
