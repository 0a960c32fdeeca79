// The connector's diagnostic window (Ctrl+Alt+D): the text area Memo1 with every management
// and service line and the portal request results (secrets already masked by the connector),
// three edit fields and one button per ConnectorConsole action.
#pragma once

#include "client/connection/connector_console.h"

#include <QHash>
#include <QWidget>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class ConnectorWindow : public QWidget
{
    Q_OBJECT
public:
    explicit ConnectorWindow(ConnectorConsole *console, QWidget *parent = nullptr);

    QPlainTextEdit *memo() const { return Memo1; }
    QPushButton *button(ConnectorConsole::Action action) const { return m_buttons.value(action); }
    QLineEdit *freeCommandEdit() const { return Edit1; }
    QLineEdit *getInfoEdit() const { return Edit2; }
    QLineEdit *setInfoEdit() const { return Edit3; }

    // The text area keeps this many lines; older ones scroll away.
    static constexpr int MemoLines = 5000;

private:
    void addLine(const QString &text);
    void showMessage(const QString &text);

    ConnectorConsole *m_console;
    QPlainTextEdit *Memo1;
    QLineEdit *Edit1, *Edit2, *Edit3;
    QHash<int, QPushButton *> m_buttons;
};
