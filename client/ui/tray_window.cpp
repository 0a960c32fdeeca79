/*
 * Shows three centred lines of text in a small rounded window that appears without taking the
 * focus. The constructor fixes the size and cuts the window's shape, and paintEvent draws the
 * coloured frame along it; both use Radius, so the corners agree.
 */
#include "client/ui/tray_window.h"

#include "client/core/status_bar_model.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QVBoxLayout>

namespace {
constexpr int Radius = 20;
}

// Red sits in the lowest byte of frameColor: 0x00FF8000 gives red 0, green 128, blue 255.
TForm_Tray::TForm_Tray(int frameColor, QWidget *parent)
    : QWidget(parent,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
    , m_frame(frameColor & 0xff, (frameColor >> 8) & 0xff, (frameColor >> 16) & 0xff)
{
    setFixedSize(199, 90);
    setAttribute(Qt::WA_ShowWithoutActivating);
    QPainterPath rounded;
    // The mask is cut from rect(), so the fixed size has to be set before this.
    rounded.addRoundedRect(QRectF(rect()), Radius, Radius);
    setMask(QRegion(rounded.toFillPolygon().toPolygon()));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 8, 14, 8);
    LblText1 = new QLabel(this);
    LblText2 = new QLabel(this);
    LblText3 = new QLabel(this);
    for (QLabel *l : {LblText1, LblText2, LblText3}) {
        l->setAlignment(Qt::AlignCenter);
        layout->addWidget(l);
    }
}

void TForm_Tray::SetText(const QString &text1, const QString &text2, const QString &text3)
{
    LblText1->setText(text1);
    LblText2->setText(text2);
    LblText3->setText(text3);
}

void TForm_Tray::placeNextToTaskbar()
{
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(StatusWindowPosition(screen->availableGeometry(), size()));
}

void TForm_Tray::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(m_frame, 2));
    p.setBrush(palette().color(QPalette::Window));
    // A two-pixel pen is centred on its path, so insetting by one keeps the whole stroke inside
    // the window.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), Radius, Radius);
}
