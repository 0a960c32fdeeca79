/*
 * Wires a table, toolbar, status bar and actions to m_form, which owns the data model and decides
 * what is shown. User requests go through showView, save or closeConnection to the form, and
 * results come back through its signals and the model's reset. updateActions then brings the check
 * marks and enabled states into line with the form. The constructor loads the stored settings
 * last, because they act through the actions built before, and the destructor writes them back.
 * The error texts handled here end in report.
 */
#include "client/ui/netinfo_window.h"

#include "client/netinfo/netinfo_settings.h"
#include "client/netinfo/route_tables.h"
#include "client/ui/about_dialog.h"
#include "platform/registry/registry.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>

// Builds in a fixed order: list, status bar, actions, toolbar, menus, then settings. updateActions
// walks the whole m_viewActions array, so it must not run before the loop over the views has
// filled it.
NetinfoWindow::NetinfoWindow(QWidget *parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Networkinfo"));
    resize(1100, 600);

    m_list = new QTableView(this);
    m_list->setModel(m_form.model());
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setShowGrid(false);
    m_list->setWordWrap(false);
    m_list->verticalHeader()->hide();
    // The row height follows the font: a font height of 15 pixels gives rows of 19.
    m_list->verticalHeader()->setDefaultSectionSize(m_list->fontMetrics().height() + 4);
    m_list->horizontalHeader()->setHighlightSections(false);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    setCentralWidget(m_list);
    connect(m_list, &QWidget::customContextMenuRequested, this, &NetinfoWindow::listMenu);
    // A reset can bring a different set of columns, so the widths are applied again after each
    // one.
    connect(m_form.model(), &QAbstractItemModel::modelReset, this, &NetinfoWindow::applyColumns);

    m_state = new QLabel(QStringLiteral("Ready"));
    m_state->setMinimumWidth(100);
    m_viewName = new QLabel;
    statusBar()->addWidget(m_state);
    statusBar()->addWidget(m_viewName, 1);
    connect(&m_form, &TForm_Networkinfo::statusChanged, this,
            [this](const QString &state, const QString &name) {
                m_state->setText(state);
                m_viewName->setText(name);
                // The state text itself is the switch: this literal must match what the form
                // emits, letter for letter. Override cursors form a stack in Qt, so the push here
                // is undone by the pop when a later state such as "Ready" arrives.
                if (state == QLatin1String("Updating...")) {
                    QApplication::setOverrideCursor(Qt::BusyCursor);
                    // Lets the labels and the cursor repaint before control returns to the form.
                    // User input is held back, so that a click or shortcut cannot start another
                    // action from inside this signal.
                    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
                } else {
                    QApplication::restoreOverrideCursor();
                }
            });
    connect(&m_form, &TForm_Networkinfo::failed, this, &NetinfoWindow::report);
    connect(&m_form, &TForm_Networkinfo::fileNameChanged, this, [this](const QString &file) {
        setWindowTitle(QStringLiteral("%1 - %2").arg(QStringLiteral("Networkinfo"), file));
    });

    auto *save = new QAction(QStringLiteral("&Save"), this);
    save->setShortcut(QKeySequence(QStringLiteral("Ctrl+S")));
    connect(save, &QAction::triggered, this, &NetinfoWindow::save);
    auto *saveAs = new QAction(QStringLiteral("Save &As..."), this);
    connect(saveAs, &QAction::triggered, this, &NetinfoWindow::saveAs);
    auto *exit = new QAction(QStringLiteral("E&xit"), this);
    connect(exit, &QAction::triggered, this, &QWidget::close);
    auto *refresh = new QAction(QStringLiteral("&Refresh"), this);
    refresh->setShortcut(QKeySequence(Qt::Key_F5));
    // The view is read when the action fires, not when it is connected, so F5 rebuilds whichever
    // view is current by then.
    connect(refresh, &QAction::triggered, this, [this] { showView(m_form.statType()); });
    m_autoRefresh = new QAction(QStringLiteral("AutoRefre&sh"), this);
    m_autoRefresh->setCheckable(true);
    m_autoRefresh->setShortcut(QKeySequence(QStringLiteral("Ctrl+R")));
    connect(m_autoRefresh, &QAction::toggled, &m_form, &TForm_Networkinfo::setAutoRefresh);
    m_byName = new QAction(QStringLiteral("By Na&me"), this);
    m_byName->setCheckable(true);
    m_byName->setChecked(true);
    m_byName->setShortcut(QKeySequence(QStringLiteral("Ctrl+M")));
    // The check mark was set before toggled is connected, so the form did not hear of it and is
    // told directly.
    m_form.setByName(true);
    connect(m_byName, &QAction::toggled, &m_form, &TForm_Networkinfo::setByName);
    m_allEndpoints = new QAction(QStringLiteral("A&ll Endpoints"), this);
    m_allEndpoints->setCheckable(true);
    m_allEndpoints->setChecked(true);
    m_allEndpoints->setShortcut(QKeySequence(QStringLiteral("Ctrl+A")));
    connect(m_allEndpoints, &QAction::toggled, &m_form, &TForm_Networkinfo::setAllEndpoints);
    m_closeConnection = new QAction(QStringLiteral("Clo&se Connection"), this);
    m_closeConnection->setShortcut(QKeySequence(QStringLiteral("Ctrl+K")));
    connect(m_closeConnection, &QAction::triggered, this, &NetinfoWindow::closeConnection);
    m_about = new QAction(QStringLiteral("&About..."), this);
    connect(m_about, &QAction::triggered, this, [this] { AboutDialog::showOnce(this); });

    // The group makes the view actions exclusive and owns them; the menu and the window merely
    // list them.
    auto *views = new QActionGroup(this);
    QMenu *statisticsMenu = new QMenu(this);
    for (int i = 0; i < StatTypeCount; ++i) {
        const NetinfoViewSpec &spec = NetinfoViews::spec(TStatType(i));
        QAction *action = new QAction(spec.actionCaption, views);
        action->setCheckable(true);
        action->setToolTip(spec.name);
        action->setStatusTip(spec.name);
        // The shortcut is Alt plus the index of the view: index 3 gives Qt::Key_3 and so Alt+3.
        // This works for indexes 0 to 9, as the key codes after Key_9 are no longer digits.
        action->setShortcut(QKeySequence(Qt::ALT | Qt::Key(Qt::Key_0 + i)));
        // The index is captured by value, because the loop variable is gone when the action fires.
        connect(action, &QAction::triggered, this, [this, i] { showView(TStatType(i)); });
        m_viewActions[i] = action;
        statisticsMenu->addAction(action);
    }

    QToolBar *toolBar = m_toolBar = addToolBar(QStringLiteral("Toolbar"));
    toolBar->setMovable(false);
    toolBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    toolBar->addAction(save);
    toolBar->addAction(refresh);
    m_statistics = new QToolButton(toolBar);
    m_statistics->setText(QStringLiteral("Statistics"));
    m_statistics->setMenu(statisticsMenu);
    // This mode splits the button: the arrow opens the menu of views, while a click on the button
    // itself steps to the view that follows the current one.
    m_statistics->setPopupMode(QToolButton::MenuButtonPopup);
    connect(m_statistics, &QToolButton::clicked, this,
            [this] { showView(NetinfoViews::next(m_form.statType())); });
    toolBar->addWidget(m_statistics);

    m_toolBarAction = toolBar->toggleViewAction();
    m_toolBarAction->setText(QStringLiteral("&Toolbar"));
    m_statusBarAction = new QAction(QStringLiteral("Status &Bar"), this);
    m_statusBarAction->setCheckable(true);
    m_statusBarAction->setChecked(true);
    connect(m_statusBarAction, &QAction::toggled, statusBar(), &QWidget::setVisible);

    // The menu bar is hidden: its menus are reached through the shortcuts, toolbar and list menu,
    // but its actions must belong to the window for their shortcuts to work.
    QMenu *file = menuBar()->addMenu(QStringLiteral("&File"));
    file->addActions({save, saveAs});
    file->addSeparator();
    file->addAction(exit);
    QMenu *view = menuBar()->addMenu(QStringLiteral("&View"));
    view->addActions({m_toolBarAction, m_statusBarAction, m_autoRefresh});
    view->addSeparator();
    view->addActions(views->actions());
    view->addSeparator();
    view->addAction(refresh);
    menuBar()->addMenu(QStringLiteral("&?"))->addAction(m_about);
    menuBar()->hide();
    // The hidden menu bar's "&?" menu is reached from the toolbar's end.
    toolBar->addSeparator();
    toolBar->addAction(m_about);
    addActions({save, saveAs, refresh, m_autoRefresh, m_byName, m_allEndpoints, m_closeConnection});
    // The view actions are added to the window as well, since a shortcut held only by the hidden
    // menu would not fire.
    addActions(views->actions());

    // setModel gives the table a new selection model, so this connection has to come after it. A
    // later setModel call would leave it attached to the old one.
    connect(m_list->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &NetinfoWindow::updateActions);
    // Removing rows can change or clear the current row, and with it whether a connection can be
    // closed.
    connect(m_form.model(), &QAbstractItemModel::rowsRemoved, this, &NetinfoWindow::updateActions);

    // The settings; the window opens on the route view whatever view was shown last.
    m_settingsKey =
        NetinfoSettings::key(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    const NetinfoSettings settings =
        NetinfoSettings::read(Registry(RegistryHive::CurrentUser), m_settingsKey);
    if (settings.position)
        setGeometry(*settings.position);
    // State 2 is maximised. The destructor can also store 1 for minimised, which is not restored:
    // the window then opens in its normal state.
    if (settings.windowState == 2)
        setWindowState(Qt::WindowMaximized);
    toolBar->setVisible(settings.showToolBar);
    // toggled fires only when the check mark changes. The mark is already on, so a stored true
    // sends nothing, and the status bar is set directly on the next line. The same holds for By
    // Name and its call to the form.
    m_statusBarAction->setChecked(settings.showStatusBar);
    statusBar()->setVisible(settings.showStatusBar);
    m_byName->setChecked(settings.showByName);
    m_form.setByName(settings.showByName);
    m_allEndpoints->setChecked(settings.showAllEndpoints);
    // The interval is handed over before the next line can switch auto-refresh on.
    m_form.setInterval(settings.interval);
    m_autoRefresh->setChecked(settings.autoRefresh);
    m_form.setAppendStatistics(settings.appendStatistics);
    m_form.setAutoSave(settings.autoSave);
    m_closeToTray = settings.closeToTray;
    if (m_closeToTray) {
        // Closing now only hides the window, so the entry is renamed; the tray menu has the exit
        // that ends it.
        exit->setText(QStringLiteral("&Close"));
        addTrayIcon();
    }
    m_form.setFileName(settings.lastFile);
    if (!settings.lastFile.isEmpty())
        setWindowTitle(QStringLiteral("%1 - %2").arg(QStringLiteral("Networkinfo"), settings.lastFile));
    updateActions();
}

// The child widgets and m_form still exist while this body runs, so their last state can be read
// here.
NetinfoWindow::~NetinfoWindow()
{
    Registry registry(RegistryHive::CurrentUser);
    // The stored values are read again and then partly overwritten. Fields this window does not
    // change, such as the interval, AutoSave and CloseToTray, are thus written back as they were.
    // CloseToTray must not be taken from m_closeToTray, which terminate clears.
    NetinfoSettings settings = NetinfoSettings::read(registry, m_settingsKey);
    // The bounds are kept only from the normal state, so that a maximised window comes back to them.
    if (!(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized)))
        settings.position = geometry();
    // Maximised is tested first, because a minimised window can carry both flags. Such a window is
    // stored as 2 and opens maximised again.
    settings.windowState = windowState() & Qt::WindowMaximized   ? 2
                           : windowState() & Qt::WindowMinimized ? 1
                                                                 : 0;
    // isHidden tells whether the toolbar itself was switched off. isVisible would also be false
    // whenever the window around it is hidden, and the toolbar would then be lost at the next
    // start.
    settings.showToolBar = !m_toolBar->isHidden();
    settings.showStatusBar = m_statusBarAction->isChecked();
    settings.showByName = m_byName->isChecked();
    settings.showAllEndpoints = m_allEndpoints->isChecked();
    settings.autoRefresh = m_autoRefresh->isChecked();
    settings.statType = m_form.statType();
    settings.lastFile = m_form.fileName();
    settings.write(registry, m_settingsKey);
}

// Asked on every close, including the one terminate makes. Ignoring the event leaves the window
// open as it is.
void NetinfoWindow::closeEvent(QCloseEvent *event)
{
    // With CloseToTray the window only hides, and not while a build runs.
    if (m_closeToTray && !m_form.done()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

// Called from the constructor when CloseToTray is set; otherwise m_tray and m_trayMenu stay null,
// which terminate allows for.
void NetinfoWindow::addTrayIcon()
{
    // The tray icon does not take ownership of its context menu, so the window is made the parent.
    m_trayMenu = new QMenu(this);
    QAction *open = m_trayMenu->addAction(QStringLiteral("&Open"));
    m_trayMenu->setDefaultAction(open);
    connect(open, &QAction::triggered, this, &NetinfoWindow::showAndRaise);
    m_trayMenu->addSeparator();
    QAction *terminate = m_trayMenu->addAction(QStringLiteral("E&xit"));
    connect(terminate, &QAction::triggered, this, &NetinfoWindow::terminate);
    m_tray = new QSystemTrayIcon(QApplication::windowIcon(), this);
    m_tray->setToolTip(QApplication::applicationDisplayName());
    m_tray->setContextMenu(m_trayMenu);
    // The default action only changes how the menu entry looks. The double click has to be wired
    // separately to do the same as "Open".
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            showAndRaise();
    });
    // A desktop without a notification area has no icon to show; the window stays reachable from
    // the main window's entry.
    m_tray->show();
}

void NetinfoWindow::terminate()
{
    // "Exit" of the tray: the icon goes and the window closes for good (closing no longer hides it
    // to the tray), also while a view is being built.
    if (m_tray)
        m_tray->hide();
    // close() calls closeEvent at once, so the flag must be cleared first or a running build would
    // refuse the close.
    m_closeToTray = false;
    close();
}

// A model without columns means that no view has been built yet; later calls keep the content that
// is there. The window is shown first, so that the status texts of the first build can be seen.
void NetinfoWindow::showAndRaise()
{
    show();
    raise();
    activateWindow();
    if (!m_form.model()->hasColumns())
        showView(m_form.statType());
}

// A failure with an empty error text is passed over without a message box.
void NetinfoWindow::showView(TStatType view)
{
    QString error;
    if (!m_form.showView(view, &error) && !error.isEmpty())
        report(error);
    // Runs after a failure too: a clicked view action has already checked itself, and this moves
    // the mark back to the view the form really has.
    updateActions();
}

// Column i of the view's description sets the width of column i of the model, so both must keep
// the same order.
void NetinfoWindow::applyColumns()
{
    const QList<NetinfoColumn> &columns = NetinfoViews::spec(m_form.model()->view()).columns;
    for (int i = 0; i < columns.size(); ++i)
        m_list->setColumnWidth(i, columns[i].width);
}

void NetinfoWindow::updateActions()
{
    const bool connections = m_form.statType() == stConnections;
    for (int i = 0; i < StatTypeCount; ++i)
        m_viewActions[i]->setChecked(i == m_form.statType());
    m_byName->setEnabled(connections);
    m_allEndpoints->setEnabled(connections);
    // Without a current row the index is invalid and its row is -1, which is passed on as it is.
    m_closeConnection->setEnabled(m_form.canCloseConnection(m_list->currentIndex().row()));
}

void NetinfoWindow::listMenu(const QPoint &at)
{
    // The menu lives on the stack until exec returns. The window's own actions are only listed in
    // it and outlive it, while the actions and the group made below belong to it.
    QMenu menu;
    if (m_form.statType() == stConnections) {
        // Refreshed just before the menu opens, so that "Close Connection" fits the current row.
        updateActions();
        menu.addActions({m_byName, m_allEndpoints});
        menu.addSeparator();
        menu.addAction(m_closeConnection);
    } else if (m_form.statType() == stIf) {
        auto *group = new QActionGroup(&menu);
        auto add = [&](const QString &text, int index) {
            QAction *action = menu.addAction(text);
            action->setCheckable(true);
            action->setChecked(m_form.ifIndex() == index);
            group->addAction(action);
            connect(action, &QAction::triggered, this, [this, index] {
                // With auto-refresh on, the next tick shows the choice.
                if (m_autoRefresh->isChecked())
                    m_form.setIfIndexOnly(index);
                else
                    m_form.setIfIndex(index);
            });
        };
        // Index -1 stands for no restriction to a single interface.
        add(QStringLiteral("All"), -1);
        menu.addSeparator();
        // Read anew for each opening, so the menu follows interfaces that come and go. If there
        // are none, "All" is the only choice.
        QList<LinkRecord> links;
        RouteTables::readLinks(links);
        for (const LinkRecord &link : links)
            add(link.name, link.index);
    } else {
        return;
    }
    // The position of the request is relative to the viewport, not to the table with its header,
    // so the viewport does the conversion.
    menu.exec(m_list->viewport()->mapToGlobal(at));
}

void NetinfoWindow::closeConnection()
{
    QString error;
    // The row is read once, so that the check and the closing concern the same one. The check is
    // repeated here because the rows may have changed since the action was enabled.
    const int row = m_list->currentIndex().row();
    if (!m_form.canCloseConnection(row))
        return;
    if (!m_form.closeConnection(row, &error) && !error.isEmpty())
        report(error);
    updateActions();
}

// Does nothing while a view is being built. Without a file name it turns into saveAs, which asks
// for one.
void NetinfoWindow::save()
{
    if (!m_form.done())
        return;
    QString error;
    if (m_form.fileName().isEmpty()) {
        saveAs();
        return;
    }
    if (!m_form.save(&error) && !error.isEmpty())
        report(error);
}

void NetinfoWindow::saveAs()
{
    const QString proposal = m_form.fileName().isEmpty() ? QStringLiteral("*.txt") : m_form.fileName();
    QFileDialog dialog(this, QString(), proposal, QStringLiteral("Text Documents (*.txt)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // A name typed without an extension gets this one: "routes" becomes "routes.txt".
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    QString error;
    if (!m_form.saveAs(dialog.selectedFiles().first(), &error))
        report(error);
}

// The box is modal, so the caller, including a form that has just emitted failed, continues only
// once it has been closed.
void NetinfoWindow::report(const QString &message)
{
    QMessageBox::critical(this, QStringLiteral("Networkinfo"), message);
}
