// TFormProgress: the always-on-top window shown while a version-1 connect runs. It mirrors the
// information panel's text and offers Cancel (also Esc), which only asks the connect to end.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class TFormProgress : public QDialog
{
    Q_OBJECT
public:
    explicit TFormProgress(const QString &imagesDirectory, QWidget *parent = nullptr);
    // Shows the window centred on owner (or the screen when there is none).
    void showCentredOn(const QWidget *owner);
    // The information panel's text; repainted at once, since a connect blocks between ticks.
    void setProgressText(const QString &text);
    QString progressText() const;
    QPushButton *cancelButton() const { return BtnCancel; }

signals:
    void cancelRequested();

protected:
    void reject() override; // Esc

private:
    QLabel *LblProgress;
    QPushButton *BtnCancel;
};
