/*
 * Builds the client's main window and binds it to its controller. The constructor creates the
 * widgets, menus and tray icon while there is no controller yet; attach then fills the server
 * list, connects both sides and shows the tray icon. User actions leave as the window's signals or
 * go straight to the controller, whose own signals come back to change the widgets. m_controller
 * is null until attach, so the handlers that can run earlier test it. Showing the window from the
 * program calls the controller's FormShow, and closing it asks FormCloseQuery before the program
 * quits.
 */
#include "client/ui/main_window.h"

#include "client/core/parameters.h"
#include "client/ui/status_bar_widget.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
// Builds a flat button with its text beside an icon from the parent's style. The parent owns the
// button, so callers never delete it.
QToolButton *makeButton(QWidget *parent, const QString &text, QStyle::StandardPixmap icon)
{
    auto *b = new QToolButton(parent);
    b->setText(text);
    b->setToolTip(text);
    b->setIcon(parent->style()->standardIcon(icon));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setAutoRaise(true);
    return b;
}
} // namespace

// Works without a controller, because the browser needs browserHost() before the controller can be
// created. What depends on the controller or the loaded settings waits for attach.
MainWindow::MainWindow(const QString &imagesDirectory, QWidget *parent)
    : QMainWindow(parent)
    , m_imagesDirectory(imagesDirectory)
{
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *topBar = new QWidget(central);
    buildTopBar(topBar);
    layout->addWidget(topBar);

    // The page control: its tab headers are hidden, the browser page is the active one.
    PGC = new QStackedWidget(central);
    TBSIntro = new QWidget(PGC);
    auto *intro = new QVBoxLayout(TBSIntro);
    PnlInformation = new QLabel(TBSIntro);
    PnlInformation->setAlignment(Qt::AlignCenter);
    PnlInformation->setWordWrap(true);
    QFont big = PnlInformation->font();
    // Scales the platform's default size rather than fixing one: a 10 point font becomes 18 point.
    big.setPointSizeF(big.pointSizeF() * 1.8);
    PnlInformation->setFont(big);
    ImgLogo = new QLabel(TBSIntro);
    ImgLogo->setAlignment(Qt::AlignCenter);
    ImgLogo->setPixmap(QPixmap(imagesDirectory + QStringLiteral("/logo.png")));
    intro->addStretch();
    intro->addWidget(PnlInformation);
    intro->addWidget(ImgLogo);
    intro->addStretch();
    TBS_Browser = new QWidget(PGC);
    auto *browserLayout = new QVBoxLayout(TBS_Browser);
    browserLayout->setContentsMargins(0, 0, 0, 0);
    // Left empty here: browserHost() hands it out as the parent for the browser.
    CEFWindowParent1 = new QWidget(TBS_Browser);
    browserLayout->addWidget(CEFWindowParent1);
    PGC->addWidget(TBSIntro);
    PGC->addWidget(TBS_Browser);
    // A stacked widget makes the first page added the current one, so without this call the intro
    // page would show.
    PGC->setCurrentWidget(TBS_Browser);
    // The stretch factor gives the pages all spare height; the rows above and below keep their
    // natural size.
    layout->addWidget(PGC, 1);

    auto *line = new QWidget(central);
    auto *lineLayout = new QHBoxLayout(line);
    lineLayout->setContentsMargins(6, 2, 6, 2);
    Lbl_Connectstatus = new QLabel(line);
    PBarBrowser = new QProgressBar(line);
    // updateStatus passes ProgressPosition on unscaled, so the range has to be the controller's
    // own maximum.
    PBarBrowser->setRange(0, TForm_Main::ProgressMaximum);
    PBarBrowser->setValue(0);
    PBarBrowser->setTextVisible(false);
    PBarBrowser->setFixedWidth(200);
    PBarBrowser->setMaximumHeight(14);
    lineLayout->addWidget(Lbl_Connectstatus, 1);
    lineLayout->addWidget(PBarBrowser);
    layout->addWidget(line);

    StatusBar = new StatusBarWidget(central);
    layout->addWidget(StatusBar);
    // The status bar's requests are passed on through the same signals as the top bar's buttons,
    // so one connection outside serves both.
    connect(StatusBar, &StatusBarWidget::usbWindowRequested, this, &MainWindow::usbWindowRequested);
    connect(StatusBar, &StatusBarWidget::serialWindowRequested, this, &MainWindow::serialWindowRequested);
    setCentralWidget(central);

    // Must come after buildTopBar, because it connects SpeedButton3, which is created there.
    buildMenus();
    setWindowIcon(QIcon(imagesDirectory + QStringLiteral("/appl.ico")));
    resize(1100, 760);
}

// Creates the bar's widgets and connects the buttons that merely raise a signal. SpeedButton2
// needs the controller and is connected in attach; SpeedButton3 needs its menu and is connected in
// buildMenus.
void MainWindow::buildTopBar(QWidget *bar)
{
    auto *top = new QHBoxLayout(bar);
    top->setContentsMargins(4, 4, 4, 4);
    SpeedButton2 = makeButton(bar, QStringLiteral("Exit program"), QStyle::SP_DialogCloseButton);
    SpdBtn_Settings = makeButton(bar, QStringLiteral("Settings"), QStyle::SP_FileDialogDetailedView);
    SpeedButton3 = makeButton(bar, QStringLiteral("Systeminformation"), QStyle::SP_MessageBoxInformation);
    auto *serverLabel = new QLabel(QStringLiteral("Server"), bar);
    ImgSecure = new QLabel(bar);
    ImgSecure->setPixmap(style()->standardIcon(QStyle::SP_DialogApplyButton).pixmap(18, 18));
    ImgSecure->setToolTip(QStringLiteral("The server's certificate is trusted"));
    // Hidden explicitly, since child widgets otherwise appear together with the window. Both
    // images stay away until the controller's secureImages signal says which one applies.
    ImgSecure->hide();
    ImgUnsecure = new QLabel(bar);
    ImgUnsecure->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(18, 18));
    ImgUnsecure->hide();
    Cbx_Serverlist = new QComboBox(bar);
    Cbx_Serverlist->setPlaceholderText(QStringLiteral("Select server"));
    Cbx_Serverlist->setMinimumContentsLength(24);
    // The width follows the 24 characters set above, not the longest server name, so refilling the
    // list does not shift the bar.
    Cbx_Serverlist->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    SpdBtn_USBoverIP = makeButton(bar, QStringLiteral("Show USB-over-IP"), QStyle::SP_DriveNetIcon);
    SpdBtn_VCOMLan = makeButton(bar, QStringLiteral("Show DAVA-ZOD status"), QStyle::SP_ComputerIcon);
    SpdBtn_ConfigureUnit =
        makeButton(bar, QStringLiteral("Configure/Scan devices"), QStyle::SP_FileDialogContentsView);
    top->addWidget(SpeedButton2);
    top->addWidget(SpdBtn_Settings);
    top->addWidget(SpeedButton3);
    top->addSpacing(16);
    top->addWidget(serverLabel);
    top->addWidget(ImgSecure);
    top->addWidget(ImgUnsecure);
    top->addWidget(Cbx_Serverlist);
    // Pushes the three device buttons that follow to the right edge.
    top->addStretch(1);
    top->addWidget(SpdBtn_USBoverIP);
    top->addWidget(SpdBtn_VCOMLan);
    top->addWidget(SpdBtn_ConfigureUnit);

    connect(SpdBtn_Settings, &QToolButton::clicked, this, &MainWindow::settingsRequested);
    connect(SpdBtn_USBoverIP, &QToolButton::clicked, this, &MainWindow::usbWindowRequested);
    connect(SpdBtn_VCOMLan, &QToolButton::clicked, this, &MainWindow::serialWindowRequested);
    connect(SpdBtn_ConfigureUnit, &QToolButton::clicked, this, &MainWindow::configureUnitRequested);
}

// Creates the information menu, the tray icon with its menu, and the short-cuts. The update entry
// is kept in a member because attach shows or hides it by the settings.
void MainWindow::buildMenus()
{
    PopupInfo = new QMenu(this);
    PopupInfo->addAction(QStringLiteral("Info"), this, &MainWindow::infoRequested);
    PopupInfo->addAction(QStringLiteral("Networkinformation"), this,
                         &MainWindow::networkInformationRequested);
    m_checkForUpdates = PopupInfo->addAction(QStringLiteral("Check for Updates"), this,
                                             &MainWindow::checkForUpdatesRequested);
    PopupInfo->addAction(QStringLiteral("Open Data Directory"), this,
                         &MainWindow::openDataDirectoryRequested);
    PopupInfo->addAction(QStringLiteral("Create Supportinformation"), this,
                         &MainWindow::supportInformationRequested);
    // Opens the menu at the button's lower left corner: a 30 pixel high button at (100, 50) on the
    // screen puts it at (100, 80).
    connect(SpeedButton3, &QToolButton::clicked, this,
            [this] { PopupInfo->popup(SpeedButton3->mapToGlobal(QPoint(0, SpeedButton3->height()))); });

    PopupMenu1 = new QMenu(this);
    PopupMenu1->addAction(QStringLiteral("Networkinformation"), this,
                          &MainWindow::networkInformationRequested);
    PopupMenu1->addSeparator();
    // Goes through closeEvent, so the controller can still refuse the exit.
    PopupMenu1->addAction(QStringLiteral("Exit"), this, &QWidget::close);
    TrayIcon1 = new QSystemTrayIcon(this);
    // The tray icon needs an image before attach shows it.
    setTrayImage(0);
    // The menu opens on the left button as well as on the right one.
    TrayIcon1->setContextMenu(PopupMenu1);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trigger is the plain click. The context menu set above handles the right button itself,
        // so other reasons are ignored here.
        if (reason == QSystemTrayIcon::Trigger)
            PopupMenu1->popup(QCursor::pos());
    });

    // Short-cuts reach the window even while the browser has the focus.
    auto *diagnostic = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_D), this);
    diagnostic->setAutoRepeat(false);
    connect(diagnostic, &QShortcut::activated, this, &MainWindow::connectorWindowRequested);
    // Connected to nothing: it takes the key combination so that the focused widget does not get
    // it.
    auto *swallowed = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_C), this);
    swallowed->setAutoRepeat(false);
    auto *reload = new QShortcut(QKeySequence(Qt::Key_F5), this);
    reload->setAutoRepeat(false);
    connect(reload, &QShortcut::activated, this, [this] {
        // F5 does nothing until attach has set the controller.
        if (m_controller)
            m_controller->ReloadPage();
    });
}

// A second call would double every connection and append the server names again.
void MainWindow::attach(TForm_Main *controller)
{
    m_controller = controller;
    setWindowTitle(ProgramName + QLatin1Char(' ') + VersionText);
    m_checkForUpdates->setVisible(GlobalSettings.CheckForUpdates);
    TrayIcon1->setToolTip(GlobalSettings.ApplicationName);

    // The controller filled its list before these connections existed, so the names are fetched
    // directly here; later lists arrive through serverListFilled.
    Cbx_Serverlist->addItems(controller->serverListNames());
    // Adding items to an empty box selects the first one; -1 undoes that and brings back the
    // "Select server" text.
    Cbx_Serverlist->setCurrentIndex(-1);
    connect(controller, &TForm_Main::serverListFilled, this, [this](const QStringList &names) {
        // Keeps the box from signalling index changes while it is emptied and refilled.
        const QSignalBlocker block(Cbx_Serverlist);
        Cbx_Serverlist->clear();
        Cbx_Serverlist->addItems(names);
        Cbx_Serverlist->setCurrentIndex(-1);
    });
    connect(controller, &TForm_Main::serverListSelected, this, [this](int index) {
        const QSignalBlocker block(Cbx_Serverlist);
        Cbx_Serverlist->setCurrentIndex(index);
    });
    // activated fires only for a choice by the user, even of the same entry again, so selections
    // set by the controller do not loop back to it.
    connect(Cbx_Serverlist, &QComboBox::activated, controller, &TForm_Main::Cbx_ServerlistChange);

    connect(controller, &TForm_Main::informationText, this, [this](const QString &text) {
        PnlInformation->setText(text);
        // Paints at once, so the text is visible even if the controller keeps working before the
        // event loop runs again.
        PnlInformation->repaint();
    });
    connect(controller, &TForm_Main::secureImages, this, [this](bool secure, bool unsecure) {
        ImgSecure->setVisible(secure);
        ImgUnsecure->setVisible(unsecure);
    });
    connect(controller, &TForm_Main::showBrowserPage, this, [this] { PGC->setCurrentWidget(TBS_Browser); });
    connect(controller, &TForm_Main::browserPageEnabled, TBS_Browser, &QWidget::setEnabled);
    connect(controller, &TForm_Main::mainWindowEnabled, this, &QWidget::setEnabled);
    connect(controller, &TForm_Main::minimiseWindow, this, &QWidget::showMinimized);
    connect(controller, &TForm_Main::hideMainWindow, this, [this] {
        hide();
        TrayIcon1->hide();
    });
    // Queued, so that a close asked for in the middle of a start-up step runs after that step.
    connect(controller, &TForm_Main::closeMainWindow, this, &QWidget::close, Qt::QueuedConnection);
    // Override cursors form a stack, so each true must be followed by exactly one false, or the
    // wait cursor stays.
    connect(controller, &TForm_Main::busyCursor, this, [](bool busy) {
        if (busy)
            QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        else
            QGuiApplication::restoreOverrideCursor();
    });
    connect(controller, &TForm_Main::trayIconImage, this, &MainWindow::setTrayImage);
    connect(controller, &TForm_Main::statusChanged, this, &MainWindow::updateStatus);
    connect(SpeedButton2, &QToolButton::clicked, controller, &TForm_Main::Beende1Click);

    TrayIcon1->show();
    // Fills the panels and the progress bar now instead of waiting for the first statusChanged.
    updateStatus();
}

// The number selects the file in the images directory: 0 gives tray0.png.
void MainWindow::setTrayImage(int image)
{
    const QIcon icon(m_imagesDirectory + QStringLiteral("/tray%1.png").arg(image));
    TrayIcon1->setIcon(icon.isNull() ? windowIcon() : icon);
}

void MainWindow::setConnectionLine(const QString &text)
{
    Lbl_Connectstatus->setText(text);
}

// Locks the Settings button together with the server list, so neither can be used while the choice
// is disabled.
void MainWindow::setServerChoiceEnabled(bool enabled)
{
    Cbx_Serverlist->setEnabled(enabled);
    SpdBtn_Settings->setEnabled(enabled);
}

// The window is not owned here. As it is the connection's context, destroying it also ends the
// connection. Raising and activating matter when it is already open behind others.
void MainWindow::setConnectorWindow(QWidget *connectorWindow)
{
    connect(this, &MainWindow::connectorWindowRequested, connectorWindow, [connectorWindow] {
        connectorWindow->show();
        connectorWindow->raise();
        connectorWindow->activateWindow();
    });
}

// Pulls the current values from the controller, so it can be called at any time and as often as
// needed.
void MainWindow::updateStatus()
{
    if (!m_controller)
        return;
    StatusBar->setPanels(m_controller->statusBarPanels());
    PBarBrowser->setValue(m_controller->ProgressPosition);
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored; they must not run FormShow again.
    if (m_controller && !event->spontaneous())
        m_controller->FormShow();
}

// Without a controller nothing can object and the window closes.
void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!m_controller || m_controller->FormCloseQuery()) {
        event->accept();
        // main turns off quitting with the last window, so the event loop ends only through an
        // explicit quit.
        QCoreApplication::quit();
    } else
        event->ignore();
}
