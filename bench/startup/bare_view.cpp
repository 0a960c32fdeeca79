// The baseline of the start-up benchmark: a bare Qt WebEngine view that loads one address and
// says "LOADED" on its standard output when the page has finished loading.
#include <QApplication>
#include <QWebEngineView>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QWebEngineView view;
    QObject::connect(&view, &QWebEngineView::loadFinished, [](bool ok) {
        std::printf(ok ? "LOADED\n" : "FAILED\n");
        std::fflush(stdout);
    });
    view.resize(1100, 700);
    view.show();
    view.load(QUrl(QString::fromLocal8Bit(argv[1])));
    return app.exec();
}
