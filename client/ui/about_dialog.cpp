#include "client/ui/about_dialog.h"

#include "client/update/version_control.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

QString AboutDialog::versionLine(const QString &fileVersion)
{
    const QStringList parts = fileVersion.split(QLatin1Char('.'));
    const auto part = [&](int i) { return parts.value(i).toInt(); };
    return QStringLiteral("Version %1 (Build %2)")
        .arg(QStringLiteral("%1.%2").arg(part(0)).arg(part(1)),
             QStringLiteral("%1.%2").arg(part(2)).arg(part(3)));
}

// A date in 2031 gives the range "2009-2031".
QString AboutDialog::copyrightLine(const QDate &today)
{
    return QStringLiteral("Copyright \u00A9 2009-%1 Brakstad").arg(today.toString(QStringLiteral("yyyy")));
}

AboutDialog::AboutDialog(QWidget *parent)
    : QDialog(parent)
{
    const QString title = QApplication::applicationDisplayName();
    setWindowTitle(QStringLiteral("%1 %2").arg(QStringLiteral("About"), title));
    setModal(true);

    auto *icon = new QLabel(this);
    QIcon programIcon = QApplication::windowIcon();
    // Without a window icon the style's computer icon stands in, so the space is not left blank.
    if (programIcon.isNull())
        programIcon = style()->standardIcon(QStyle::SP_ComputerIcon);
    icon->setPixmap(programIcon.pixmap(48, 48));
    icon->setFixedSize(48, 48);

    auto *name = new QLabel(title, this);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    auto *texts = new QVBoxLayout;
    texts->addWidget(name);
    texts->addWidget(new QLabel(versionLine(UpdateAppVersion), this));
    texts->addWidget(new QLabel(copyrightLine(QDate::currentDate()), this));

    auto *top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addSpacing(12);
    top->addLayout(texts, 1);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(buttons);
    // Comes after the layout is filled, since sizeHint depends on it. It also gives the dialog its
    // final size before showOnce centres it.
    setFixedSize(sizeHint());
}

bool AboutDialog::showOnce(QWidget *parent)
{
    if (s_open)
        return false;
    s_open = true;
    // A dialog with a hidden parent is avoided by passing none, which also selects the centring
    // below.
    AboutDialog dialog(parent && parent->isVisible() ? parent : nullptr);
    // Centred on the screen when the window that asked is hidden (a tray-only window).
    if (!dialog.parentWidget()) {
        if (QScreen *screen = QApplication::primaryScreen())
            dialog.move(screen->availableGeometry().center() - dialog.rect().center());
    }
    dialog.exec();
    // exec() has returned and the dialog is closed, so the next request may show a new one.
    s_open = false;
    return true;
}
