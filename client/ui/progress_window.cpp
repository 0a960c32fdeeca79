/*
 * Builds a fixed-size dialog whose Cancel button and Esc key both end in the signal
 * cancelRequested. Nothing here hides the window: whoever receives the signal decides when it
 * goes. The text is pushed in from outside through setProgressText and can be read back from the
 * label.
 */
#include "client/ui/progress_window.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

TFormProgress::TFormProgress(const QString &imagesDirectory, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("TFormProgress"));
    setFixedSize(460, 199);
    auto *layout = new QHBoxLayout(this);
    auto *picture = new QLabel(this);
    // The picture is fitted into 140 by 180 without distortion: an image of 280 by 180 becomes 140
    // by 90.
    picture->setPixmap(QPixmap(imagesDirectory + QStringLiteral("/logo.png"))
                           .scaled(140, 180, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    picture->setAlignment(Qt::AlignCenter);
    layout->addWidget(picture);

    auto *right = new QVBoxLayout;
    LblProgress = new QLabel(this);
    LblProgress->setObjectName(QStringLiteral("LblProgress"));
    LblProgress->setAlignment(Qt::AlignCenter);
    LblProgress->setWordWrap(true);
    LblProgress->setAutoFillBackground(true);
    LblProgress->setStyleSheet(QStringLiteral("background: white;"));
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(19);
    LblProgress->setFont(font);
    right->addWidget(LblProgress, 1);
    BtnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    BtnCancel->setObjectName(QStringLiteral("BtnCancel"));
    // Keeps Enter from pressing Cancel by accident.
    BtnCancel->setAutoDefault(false);
    right->addWidget(BtnCancel, 0, Qt::AlignRight);
    layout->addLayout(right, 1);

    connect(BtnCancel, &QPushButton::clicked, this, &TFormProgress::cancelRequested);
}

void TFormProgress::reject()
{
    // Esc presses Cancel; the window stays until the connect has ended and hides it.
    emit cancelRequested();
}

void TFormProgress::showCentredOn(const QWidget *owner)
{
    // A hidden owner counts as none. For an owner frame of 1000 by 800 at the origin the centres
    // are (499, 399) and (229, 99), so the window goes to (270, 300). Without a screen the
    // rectangle is invalid and the window is not moved.
    const QRect area =
        owner && owner->isVisible()
            ? owner->frameGeometry()
            : (QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                : QRect());
    if (area.isValid())
        move(area.center() - rect().center());
    show();
    raise();
}

void TFormProgress::setProgressText(const QString &text)
{
    LblProgress->setText(text);
    LblProgress->repaint();
}

QString TFormProgress::progressText() const
{
    return LblProgress->text();
}
