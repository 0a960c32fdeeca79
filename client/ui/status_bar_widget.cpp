/*
 * Paints a row of panels from a stored model and turns mouse presses into signals. setPanels
 * replaces m_panels and schedules a repaint; sizeHint and paintEvent read that same copy. Presses
 * go to StatusBarClickTarget, which is given the position but not the panels.
 */
#include "client/ui/status_bar_widget.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyleOption>

// ButtonFace leaves the switch for the theme's button colour; the other four are fixed and ignore
// the palette.
QColor PanelQColor(PanelColor color, const QPalette &palette)
{
    switch (color) {
    case PanelColor::Red:
        return QColor(0xff, 0x00, 0x00);
    case PanelColor::Yellow:
        return QColor(0xff, 0xff, 0x00);
    case PanelColor::Green:
        return QColor(0x00, 0xc0, 0x00);
    case PanelColor::Gray:
        return QColor(0xa0, 0xa0, 0xa0);
    case PanelColor::ButtonFace:
        break;
    }
    return palette.color(QPalette::Button);
}

StatusBarWidget::StatusBarWidget(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Panels built from default inputs give sizeHint and paintEvent something to work on before
    // the first setPanels.
    m_panels = BuildStatusBar(StatusBarInputs());
}

void StatusBarWidget::setPanels(const StatusBarPanels &panels)
{
    m_panels = panels;
    update();
}

QSize StatusBarWidget::sizeHint() const
{
    int width = 0;
    for (const StatusPanel &p : m_panels)
        width += p.width;
    return {width, fontMetrics().height() + 6};
}

void StatusBarWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    int x = 0;
    for (const StatusPanel &panel : m_panels) {
        // The box is two pixels narrower than its slot, which leaves a gap: a width of 100 at x =
        // 0 fills 0 to 97, and the next panel starts at 100.
        const QRect r(x, 1, panel.width - 2, height() - 2);
        if (panel.ownerDrawn)
            painter.fillRect(r, PanelQColor(panel.color, palette()));
        painter.setPen(palette().color(QPalette::Mid));
        // drawRect's outline reaches one pixel past the given width and height, hence the shrink.
        painter.drawRect(r.adjusted(0, 0, -1, -1));
        // Text on a coloured panel stays black so that it reads on yellow and green alike.
        painter.setPen(panel.ownerDrawn && panel.color != PanelColor::ButtonFace
                           ? QColor(Qt::black)
                           : palette().color(QPalette::WindowText));
        const QRect textRect = r.adjusted(2, 0, -2, 0);
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(panel.text, Qt::ElideRight, textRect.width()));
        x += panel.width;
    }
}

void StatusBarWidget::mousePressEvent(QMouseEvent *event)
{
    // Holding down any modifier key is passed on as a single flag; results other than the two
    // below emit nothing.
    const StatusBarClick target = StatusBarClickTarget(
        event->position().toPoint(), event->button() == Qt::LeftButton, event->modifiers() != Qt::NoModifier);
    if (target == StatusBarClick::UsbWindow)
        emit usbWindowRequested();
    else if (target == StatusBarClick::SerialWindow)
        emit serialWindowRequested();
}
