#include "client/ui/message_window.h"

#include "client/core/parameters.h"
#include "client/ui/display.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <cstdio>

TForm_Message::TForm_Message(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Message from ") + ProgramName);
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    setModal(true);
    m_text = new QPlainTextEdit(this);
    m_text->setReadOnly(true);
    m_text->setFrameShape(QFrame::NoFrame);
    QPalette p = m_text->palette();
    p.setColor(QPalette::Base, palette().color(QPalette::Window));
    m_text->setPalette(p);
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    m_errorPicture = new QLabel(this);
    m_errorPicture->setPixmap(
        style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(iconSize, iconSize));
    m_warningPicture = new QLabel(this);
    m_warningPicture->setPixmap(
        style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(iconSize, iconSize));
    auto *pictures = new QVBoxLayout;
    pictures->addWidget(m_errorPicture);
    pictures->addWidget(m_warningPicture);
    pictures->addStretch();
    auto *body = new QHBoxLayout;
    body->addLayout(pictures);
    body->addWidget(m_text, 1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(body, 1);
    layout->addWidget(buttons);
    resize(520, 180);
}

void TForm_Message::show_message(const QString &text, int type)
{
    // The caption follows the program name, which is only known once the window creation ran.
    setWindowTitle(QStringLiteral("Message from ") + ProgramName);
    m_type = type;
    m_text->setPlainText(text);
    m_errorPicture->setVisible(type == 0);
    m_warningPicture->setVisible(type != 0);
    if (!InteractiveDisplay()) {
        // Nobody can press OK here, so the window stays open and each later message only
        // replaces its text: every text goes to the error output, or all but the first would
        // be lost to whoever reads it.
        std::fprintf(stderr, "%s\n", qPrintable(text));
        std::fflush(stderr);
        if (!isVisible())
            show();
        return;
    }
    if (!isVisible())
        exec();
}

QString TForm_Message::text() const
{
    return m_text->toPlainText();
}
