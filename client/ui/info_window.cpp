// The information window: a coloured top bar, the version, system and engine lines, the
// installation mode and the contact lines, on white.
#include "client/ui/info_window.h"

#include "client/core/main_controller.h"
#include "client/core/parameters.h"
#include "platform/folders/folders.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

namespace {

// The text can be selected with the mouse, so a user can copy version details. Without a name the
// object name stays empty, as for the plain captions.
QLabel *Label(const QString &text, QWidget *parent, const char *name = nullptr)
{
    auto *label = new QLabel(text, parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (name)
        label->setObjectName(QLatin1String(name));
    return label;
}

} // namespace

// Gathers the values of the running client; the constructor only displays what it is given, so it
// can also be built from other texts.
InfoTexts TForm_Info::CurrentTexts()
{
    return MakeInfoTexts(GlobalSettings, ProgramName, VersionText, ProgramDirectory(),
                         QString::fromLatin1(qWebEngineChromiumVersion()),
                         QString::fromLatin1(qWebEngineVersion()));
}

TForm_Info::TForm_Info(const InfoTexts &texts, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("TForm_Info"));
    setWindowTitle(QStringLiteral("Info"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);

    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("TopBar"));
    bar->setFixedHeight(18);
    // A child widget does not paint its own background by default; without this the bar's colour
    // would not show.
    bar->setAutoFillBackground(true);
    QPalette barPalette = bar->palette();
    // The colour number holds red in its lowest byte, then green, then blue: 0x336699 gives red
    // 0x99, green 0x66, blue 0x33. Higher bits are ignored.
    barPalette.setColor(QPalette::Window,
                        QColor(texts.color & 0xff, (texts.color >> 8) & 0xff, (texts.color >> 16) & 0xff));
    bar->setPalette(barPalette);

    QLabel *version = Label(texts.version, this, "Lbl_Version");
    QFont bold = version->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    version->setFont(bold);

    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    // The value beside this caption has at least two lines; aligning to the top keeps the caption
    // level with the first.
    grid->addWidget(Label(QStringLiteral("OS:"), this), 0, 0, Qt::AlignTop);
    grid->addWidget(Label(texts.os + QLatin1Char('\n') + texts.osDetail, this, "Lbl_OS"), 0, 1);
    grid->addWidget(Label(QStringLiteral("Chrome:"), this), 1, 0);
    grid->addWidget(Label(texts.chrome, this, "Lbl_Chrome"), 1, 1);
    grid->addWidget(Label(QStringLiteral("Installation Mode:"), this), 2, 0);
    grid->addWidget(Label(texts.installationMode, this, "Lbl_InstallationMode"), 2, 1);
    grid->setColumnStretch(1, 1);

    QLabel *contact = Label(texts.contact.join(QLatin1Char('\n')), this, "Lbl_Contact");

    auto *ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("BtnOK"));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);

    // The margins belong to this inner layout, while the outer one has none, so the coloured bar
    // reaches the window's edges and the text does not.
    auto *body = new QVBoxLayout;
    body->setContentsMargins(16, 12, 16, 12);
    body->setSpacing(10);
    body->addWidget(version);
    body->addLayout(grid);
    body->addSpacing(6);
    body->addWidget(contact);
    body->addStretch();
    body->addLayout(buttons);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bar);
    layout->addLayout(body);
    // A fixed dialog border.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Blocks in exec() until the dialog is closed, by OK or otherwise; the dialog lives on the stack
// and is gone on return.
void Info1Click(QWidget *parent)
{
    TForm_Info info(TForm_Info::CurrentTexts(), parent);
    // The size must be settled before centring, because the position is worked out from rect().
    info.adjustSize();
    // The dialog's own centre is subtracted to get its top left corner. For an area of 1920 x 1040
    // at the origin and a 400 x 300 dialog, that is (959, 519) minus (199, 149), so (760, 370).
    // With no screen the position is left as it is.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        info.move(screen->availableGeometry().center() - info.rect().center());
    info.exec();
}
