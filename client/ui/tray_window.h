// TForm_Tray: the small borderless status window in the corner next to the taskbar while a
// connection is being made.
#pragma once

#include <QWidget>

class QLabel;

class TForm_Tray : public QWidget
{
    Q_OBJECT
public:
    // frameColor: the ApplicationColor setting as 0x00BBGGRR, the way it is stored.
    explicit TForm_Tray(int frameColor, QWidget *parent = nullptr);
    void SetText(const QString &text1, const QString &text2, const QString &text3);
    // Places the window in the corner of the work area next to the taskbar.
    void placeNextToTaskbar();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *LblText1, *LblText2, *LblText3;
    QColor m_frame;
};
