/*
 * Builds a window with a read-only log beside a column of buttons made from the table in
 * ConnectorConsole::Buttons(). A click passes the button's action, with the text of its edit field
 * if it has one, to ConnectorConsole::run(). What comes back arrives by signal: diagnosticLine
 * goes through addLine() into Memo1, message through showMessage() into a box of its own. The
 * console is borrowed, so it must live as long as the buttons can be clicked.
 */
#include "client/ui/connector_window.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

ConnectorWindow::ConnectorWindow(ConnectorConsole *console, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_console(console)
{
    setObjectName(QStringLiteral("Form_ovpn_connector"));
    setWindowTitle(QStringLiteral("OpenVPN Connector"));
    auto *layout = new QHBoxLayout(this);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The limit counts text blocks, so a received text with line breaks inside it uses up several
    // of them.
    Memo1->setMaximumBlockCount(MemoLines);
    Memo1->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(Memo1, 1);

    // Beside the text area: the buttons, each edit field next to the button that reads it.
    auto *side = new QWidget(this);
    auto *grid = new QGridLayout(side);
    grid->setContentsMargins(0, 0, 0, 0);
    Edit1 = new QLineEdit(side);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setPlaceholderText(QStringLiteral("management command"));
    Edit2 = new QLineEdit(side);
    Edit2->setObjectName(QStringLiteral("Edit2"));
    Edit2->setPlaceholderText(QStringLiteral("getinfo.php? parameters"));
    Edit3 = new QLineEdit(side);
    Edit3->setObjectName(QStringLiteral("Edit3"));
    Edit3->setPlaceholderText(QStringLiteral("setinfo.php? parameters"));
    // An action missing here yields a null field from value(): its button then spans both columns
    // and runs with an empty argument.
    const QHash<int, QLineEdit *> edits{{ConnectorConsole::FreeCommand, Edit1},
                                        {ConnectorConsole::OrvaneHttpGet, Edit2},
                                        {ConnectorConsole::OrvaneHttpSet, Edit3}};
    int row = 0;
    for (const ConnectorConsole::Button &b : ConnectorConsole::Buttons()) {
        auto *button = new QPushButton(b.caption, side);
        button->setAutoDefault(false);
        m_buttons.insert(b.action, button);
        QLineEdit *edit = edits.value(b.action);
        if (edit) {
            grid->addWidget(edit, row, 0);
            grid->addWidget(button, row, 1);
        } else {
            grid->addWidget(button, row, 0, 1, 2);
        }
        // A gap takes a grid row of its own: if the button in row 3 ends a group, row 4 becomes
        // the 10 pixel gap and the next button goes to row 5.
        ++row;
        // A gap after each group: the service connection, the management commands, the portal
        // requests, the privileged service.
        if (b.action == ConnectorConsole::DisconnectService || b.action == ConnectorConsole::FreeCommand ||
            b.action == ConnectorConsole::OrvaneHttpSet || b.action == ConnectorConsole::StopService)
            grid->setRowMinimumHeight(row++, 10);
        // The lambda outlives the loop, so it takes the action by value and not through b. The
        // edit field is read at the click, not now.
        const ConnectorConsole::Action action = b.action;
        connect(button, &QPushButton::clicked, this,
                [this, action, edit] { m_console->run(action, edit ? edit->text() : QString()); });
    }
    // Here row is one past the last row used; stretching it takes up spare height and keeps the
    // buttons together at the top.
    grid->setRowStretch(row, 1);
    grid->setColumnMinimumWidth(0, 180);
    grid->setColumnMinimumWidth(1, 140);
    layout->addWidget(side);

    connect(m_console, &ConnectorConsole::diagnosticLine, this, &ConnectorWindow::addLine);
    connect(m_console, &ConnectorConsole::message, this, &ConnectorWindow::showMessage);
    resize(900, 520);
}

void ConnectorWindow::addLine(const QString &text)
{
    // Received lines carry the CR the management interface ended them with.
    QString line = text;
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // appendPlainText() starts a new paragraph itself, so a line end left on the text would show
    // as a blank line. "OK\r\n" becomes "OK\n" above and "OK" here.
    while (line.endsWith(QLatin1Char('\r')) || line.endsWith(QLatin1Char('\n')))
        line.chop(1);
    Memo1->appendPlainText(line);
}

void ConnectorWindow::showMessage(const QString &text)
{
    // Not modal: the connector's waits keep running while it is open.
    auto *box = new QMessageBox(QMessageBox::Information, windowTitle(), text, QMessageBox::Ok, this);
    // Each message gets its own box, and several can be open at once. Without this attribute,
    // closed boxes would stay in memory until the window is destroyed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("ConnectorMessage"));
    box->show();
}
