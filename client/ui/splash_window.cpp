/*
 * Builds a start-up window entirely in its constructor: logo, loading text and program name
 * stacked in one layout, then sized and centred on the primary screen, with showing and closing
 * left to its owner.
 */
#include "client/ui/splash_window.h"

#include "client/core/main_controller.h"
#include "client/core/parameters.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QVBoxLayout>

TForm_Splashscreen::TForm_Splashscreen(const QString &imagesDirectory, QWidget *parent)
    : QWidget(parent, Qt::SplashScreen | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint)
{
    // The style sheet's selector matches this object name, which keeps the rule off the child
    // labels; the two strings must stay equal.
    setObjectName(QStringLiteral("TForm_Splashscreen"));
    setStyleSheet(QStringLiteral("#TForm_Splashscreen { background: white; border: 1px solid #808080; }"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    auto *logo = new QLabel(this);
    logo->setPixmap(QPixmap(imagesDirectory + QStringLiteral("/logo.png")));
    logo->setAlignment(Qt::AlignCenter);
    auto *loading = new QLabel(QStringLiteral("Loading ..."), this);
    loading->setAlignment(Qt::AlignCenter);
    QFont big = loading->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    loading->setFont(big);
    auto *name = new QLabel(ProgramName + QStringLiteral(", ") + VersionText, this);
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(logo);
    layout->addWidget(loading);
    layout->addWidget(name);
    // The move below uses half the window's size, so the size must first be fitted to the finished
    // layout.
    adjustSize();
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}
