// The main window's seven-panel status bar: paints what BuildStatusBar computed and reports
// clicks on the USB and serial panels.
#pragma once

#include "client/core/status_bar_model.h"

#include <QWidget>

class StatusBarWidget : public QWidget
{
    Q_OBJECT
public:
    explicit StatusBarWidget(QWidget *parent = nullptr);
    void setPanels(const StatusBarPanels &panels);
    const StatusBarPanels &panels() const { return m_panels; }
    QSize sizeHint() const override;

signals:
    void usbWindowRequested();
    void serialWindowRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    StatusBarPanels m_panels;
};

QColor PanelQColor(PanelColor color, const QPalette &palette);
