// Entry of the windowed client.
#include <QApplication>
#include <QCommandLineParser>
#include <QLabel>

#include "velmora_version.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmora"));
    QApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Velmora remote-maintenance client"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(app);

    QLabel window(QStringLiteral("Velmora"));
    window.resize(800, 600);
    window.show();
    return app.exec();
}
