// TForm_Message: the one message window of the client. A new message replaces the text of the
// one showing instead of opening a second window.
#pragma once

#include "client/core/main_controller.h"

#include <QDialog>

class QLabel;
class QPlainTextEdit;

class TForm_Message : public QDialog, public MessageView
{
    Q_OBJECT
public:
    explicit TForm_Message(QWidget *parent = nullptr);
    // type 0: error picture, 1: warning picture. Modal unless it is already showing.
    void show_message(const QString &text, int type) override;
    QString text() const;
    int type() const { return m_type; }

private:
    QPlainTextEdit *m_text;
    QLabel *m_errorPicture;
    QLabel *m_warningPicture;
    int m_type = 0;
};
