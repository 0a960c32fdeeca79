// The settings dialog's window. Every rule is in TForm_settings; this class only copies the
// controls into it before an action and shows its state afterwards.
#include "client/ui/settings_window.h"

#include "client/core/main_controller.h"
#include "client/core/parameters.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

QLineEdit *MaskedEdit(QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

// An empty text, or one the list does not hold, leaves the box without a selection (index -1).
// readControls turns that index back into an empty string, so an unknown text does not survive the
// round trip through the control.
void SelectText(QComboBox *box, const QString &text)
{
    box->setCurrentIndex(text.isEmpty() ? -1 : box->findText(text));
}

} // namespace

// Creates the controls without content; they are filled by showState when the window is first
// shown. The two function members set here are defaults that a caller may replace before it runs
// the dialog.
SettingsWindow::SettingsWindow(QWidget *parent)
    : QDialog(parent)
    , m_form(VirtualPortDevicePath)
{
    setObjectName(QStringLiteral("TForm_settings"));
    setWindowTitle(QStringLiteral("Settings"));
    chooseImportFile = [this] {
        return QFileDialog::getOpenFileName(this, QStringLiteral("Import"), QString(),
                                            QStringLiteral("Serverfile (*.ovpn)"));
    };
    // Type 0 is an error and every other type a warning, the same numbering the message window
    // uses.
    showMessage = [this](const QString &text, int type) {
        type == 0 ? QMessageBox::critical(this, windowTitle(), text)
                  : QMessageBox::warning(this, windowTitle(), text);
    };
    // The lambdas look up showMessage when the signal arrives, not now. A function assigned later,
    // as Orvane1Click does, therefore receives these messages too.
    connect(&m_form, &TForm_settings::errorMessage, this, [this](const QString &t) { showMessage(t, 0); });
    connect(&m_form, &TForm_settings::warningMessage, this, [this](const QString &t) { showMessage(t, 1); });

    m_pages = new QTabWidget(this);
    m_pages->addTab(buildServerPage(), QStringLiteral("Serverlist"));
    m_pages->addTab(buildOptionsPage(), QStringLiteral("Options"));
    m_pages->addTab(buildPortProxyPage(), QStringLiteral("Port/Proxy settings"));
    m_pages->addTab(buildSerialPage(), QStringLiteral("virtual COM port settings"));

    BtnOK = new QPushButton(QStringLiteral("OK"), this);
    BtnCancel = new QPushButton(QStringLiteral("CANCEL"), this);
    BtnOK->setObjectName(QStringLiteral("BtnOK"));
    BtnCancel->setObjectName(QStringLiteral("BtnCancel"));
    // Neither OK nor CANCEL may become the button that Enter presses, so that finishing an entry
    // in a field does not close the dialog.
    BtnOK->setDefault(false);
    BtnOK->setAutoDefault(false);
    BtnCancel->setAutoDefault(false);
    connect(BtnOK, &QPushButton::clicked, this, &SettingsWindow::BtnOKClick);
    // CANCEL leaves without readControls and without an action of the form, so what was typed
    // since the last action goes nowhere.
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(BtnOK);
    buttons->addWidget(BtnCancel);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_pages);
    layout->addLayout(buttons);
    resize(760, 560);
}

QWidget *SettingsWindow::buildServerPage()
{
    auto *page = new QWidget;
    LV_Servers = new QTreeWidget(page);
    LV_Servers->setObjectName(QStringLiteral("LV_Servers"));
    // "Serversion" is kept but zero-width; the passwords have no column at all.
    LV_Servers->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Server"), QStringLiteral("Check IP"),
                                 QStringLiteral("User"), QStringLiteral("Serverfile"),
                                 QStringLiteral("Serversion")});
    // Column 5 is "Serversion". The items made in showState list their texts in this same order,
    // so a new column has to be added in both places and this index checked.
    LV_Servers->setColumnHidden(5, true);
    LV_Servers->setRootIsDecorated(false);
    LV_Servers->setSelectionMode(QAbstractItemView::SingleSelection);
    LV_Servers->header()->setSectionResizeMode(QHeaderView::Stretch);
    connect(LV_Servers, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item) {
        // The fields are read first, so the form sees what was typed before the click changes the
        // selection.
        readControls();
        // The index is taken from the item before showState runs, because showState clears the
        // tree and thereby deletes the item. It must not be used after that.
        m_form.LV_ServersClick(LV_Servers->indexOfTopLevelItem(item));
        showState();
    });

    auto *group = new QGroupBox(QStringLiteral("Serverlist"), page);
    auto *form = new QFormLayout(group);
    // Returns the edit it was given, so that creating, naming and storing fit on one line.
    auto named = [](QLineEdit *e, const char *name) {
        e->setObjectName(QLatin1String(name));
        return e;
    };
    Edt_Name = named(new QLineEdit(group), "Edt_Name");
    Edt_Server = named(new QLineEdit(group), "Edt_Server");
    Edt_CheckIP = named(new QLineEdit(group), "Edt_CheckIP");
    Edt_User = named(new QLineEdit(group), "Edt_User");
    Edt_Password = named(MaskedEdit(group), "Edt_Password");
    Edt_Password2 = named(MaskedEdit(group), "Edt_Password2");
    Edt_WebPort = named(new QLineEdit(group), "Edt_WebPort");
    // The field is in no layout row and stays hidden, but readControls and showState still pass
    // the web port through it. Without it the value of the chosen server would be lost on the way.
    Edt_WebPort->hide();
    Cbx_Serverfile = new QComboBox(group);
    Cbx_Serverfile->setObjectName(QStringLiteral("Cbx_Serverfile"));
    Btn_Import = new QPushButton(QStringLiteral("Import"), group);
    Btn_Import->setObjectName(QStringLiteral("Btn_Import"));
    auto *fileRow = new QHBoxLayout;
    fileRow->addWidget(Cbx_Serverfile, 1);
    fileRow->addWidget(Btn_Import);
    Cbx_Version = new QComboBox(group);
    Cbx_Version->setObjectName(QStringLiteral("Cbx_Version"));
    // The entries come from the form and are matched by their text, not by their index, when a
    // server is shown.
    Cbx_Version->addItems(TForm_settings::AuthenticationMethods());
    form->addRow(QStringLiteral("Name"), Edt_Name);
    form->addRow(QStringLiteral("Server DNS or IP"), Edt_Server);
    form->addRow(QStringLiteral("Check IP"), Edt_CheckIP);
    form->addRow(QStringLiteral("User"), Edt_User);
    form->addRow(QStringLiteral("Password"), Edt_Password);
    form->addRow(QStringLiteral("Repeat Password"), Edt_Password2);
    form->addRow(QStringLiteral("Serverfile"), fileRow);
    form->addRow(QStringLiteral("Server Authentification Method"), Cbx_Version);

    Btn_Add = new QPushButton(QStringLiteral("Add"), group);
    Btn_Edit = new QPushButton(QStringLiteral("Save"), group);
    Btn_Delete = new QPushButton(QStringLiteral("Delete"), group);
    Btn_Add->setObjectName(QStringLiteral("Btn_Add"));
    Btn_Edit->setObjectName(QStringLiteral("Btn_Edit"));
    Btn_Delete->setObjectName(QStringLiteral("Btn_Delete"));
    auto *actions = new QHBoxLayout;
    actions->addWidget(Btn_Add);
    actions->addWidget(Btn_Edit);
    actions->addWidget(Btn_Delete);
    actions->addStretch();
    form->addRow(actions);
    // The form's actions take no arguments and know nothing of the controls; run puts the reading
    // before them and the showing after them.
    connect(Btn_Add, &QPushButton::clicked, this, [this] { run(&TForm_settings::Btn_AddClick); });
    connect(Btn_Edit, &QPushButton::clicked, this, [this] { run(&TForm_settings::Btn_EditClick); });
    connect(Btn_Delete, &QPushButton::clicked, this, [this] { run(&TForm_settings::Btn_DeleteClick); });
    connect(Btn_Import, &QPushButton::clicked, this, [this] {
        // Needed although only the file list is shown afterwards: showServerFiles selects the file
        // named in the form's fields, which would otherwise be older than the choice in the box.
        readControls();
        // A cancelled file dialog returns an empty name, which is handed to the form like any
        // other.
        m_form.Btn_ImportClick(chooseImportFile());
        // Only the list of files is refreshed here; the other controls keep what they show.
        showServerFiles();
    });

    auto *layout = new QVBoxLayout(page);
    layout->addWidget(LV_Servers, 1);
    layout->addWidget(group);
    return page;
}

QWidget *SettingsWindow::buildOptionsPage()
{
    auto *page = new QWidget;
    auto *group = new QGroupBox(QStringLiteral("Programm"), page);
    auto *box = new QVBoxLayout(group);
    // Adds the boxes to the layout in the order of the calls, so moving a call moves the box on
    // the page.
    auto check = [group, box](const char *name, const QString &text) {
        auto *c = new QCheckBox(text, group);
        c->setObjectName(QLatin1String(name));
        box->addWidget(c);
        return c;
    };
    // Several of these options are worded as negatives. Their fields in the form are negative as
    // well, so the check marks are copied both ways without being inverted.
    Chk_ConnectPanel = check("Chk_ConnectPanel", QStringLiteral("Do not show the connect information panel"));
    Chk_ExtendedLogging =
        check("Chk_ExtendedLogging", QStringLiteral("Activate extended logging for the connection"));
    Chk_DnsCheck =
        check("Chk_DnsCheck", QStringLiteral("Do not check the DNS name of the server at startup"));
    Chk_PortCheck = check("Chk_PortCheck", QStringLiteral("Do not check the server ports"));
    Chk_AutoConnect =
        check("Chk_AutoConnect", QStringLiteral("Connect after programstart (username and password "
                                                "must be specified in the serverlist)"));
    Chk_OverrideIEProxy =
        check("Chk_OverrideIEProxy", QStringLiteral("Override IE automatic proxy search settings"));
    Chk_Lanseek = check("Chk_Lanseek", QStringLiteral("Enable Lanseek function"));
    Chk_LanseekLog = check("Chk_LanseekLog", QStringLiteral("Enable Lanseek logging"));
    auto *layout = new QVBoxLayout(page);
    layout->addWidget(group);
    layout->addStretch();
    return page;
}

QWidget *SettingsWindow::buildPortProxyPage()
{
    auto *page = new QWidget;
    auto *portGroup = new QGroupBox(QStringLiteral("Port"), page);
    Rbtn_Portlist = new QRadioButton(QStringLiteral("Use this port"), portGroup);
    Rbtn_Portlist->setObjectName(QStringLiteral("Rbtn_Portlist"));
    Cbx_Port = new QComboBox(portGroup);
    Cbx_Port->setObjectName(QStringLiteral("Cbx_Port"));
    // The position in this list is what the form keeps as its port, not the number shown, so the
    // order of the texts matters.
    Cbx_Port->addItems(TForm_settings::PortListTexts());
    Rbtn_port_auto = new QRadioButton(QStringLiteral("Detect automatically"), portGroup);
    Rbtn_port_auto->setObjectName(QStringLiteral("Rbtn_port_auto"));
    auto *portLayout = new QGridLayout(portGroup);
    portLayout->addWidget(Rbtn_Portlist, 0, 0);
    portLayout->addWidget(Cbx_Port, 0, 1);
    portLayout->addWidget(Rbtn_port_auto, 1, 0);
    portLayout->setColumnStretch(2, 1);
    // clicked is used rather than toggled because it does not fire when showState sets the button.
    // With toggled, run would start showState, which would start run again.
    connect(Rbtn_Portlist, &QRadioButton::clicked, this,
            [this] { run(&TForm_settings::Rbtn_PortlistClick); });
    connect(Rbtn_port_auto, &QRadioButton::clicked, this,
            [this] { run(&TForm_settings::Rbtn_port_autoClick); });

    auto *proxyGroup = new QGroupBox(QStringLiteral("Proxy Settings"), page);
    // Radio buttons exclude each other among the children of one parent. The two group boxes
    // therefore keep the port choice and the proxy choice independent. These two buttons need no
    // handler: the choice is picked up by the next readControls.
    Rbtn_NoProxy = new QRadioButton(QStringLiteral("no Proxy"), proxyGroup);
    Rbtn_NoProxy->setObjectName(QStringLiteral("Rbtn_NoProxy"));
    Rbtn_StaticProxy = new QRadioButton(QStringLiteral("use this Proxy settings"), proxyGroup);
    Rbtn_StaticProxy->setObjectName(QStringLiteral("Rbtn_StaticProxy"));
    Edt_ProxyServer = new QLineEdit(proxyGroup);
    Edt_ProxyServer->setObjectName(QStringLiteral("Edt_ProxyServer"));
    Edt_ProxyPort = new QLineEdit(proxyGroup);
    Edt_ProxyPort->setObjectName(QStringLiteral("Edt_ProxyPort"));
    Edt_ProxyUser = new QLineEdit(proxyGroup);
    Edt_ProxyUser->setObjectName(QStringLiteral("Edt_ProxyUser"));
    Edt_ProxyPassword = MaskedEdit(proxyGroup);
    Edt_ProxyPassword->setObjectName(QStringLiteral("Edt_ProxyPassword"));
    auto *proxyLayout = new QFormLayout(proxyGroup);
    proxyLayout->addRow(Rbtn_NoProxy);
    proxyLayout->addRow(Rbtn_StaticProxy);
    proxyLayout->addRow(QStringLiteral("Proxy Server"), Edt_ProxyServer);
    proxyLayout->addRow(QStringLiteral("Port"), Edt_ProxyPort);
    proxyLayout->addRow(QStringLiteral("User"), Edt_ProxyUser);
    proxyLayout->addRow(QStringLiteral("Password"), Edt_ProxyPassword);

    auto *layout = new QVBoxLayout(page);
    layout->addWidget(portGroup);
    layout->addWidget(proxyGroup);
    layout->addStretch();
    return page;
}

// Lays out one grid row for each of the two virtual ports. Which of them can be seen is decided in
// showState.
QWidget *SettingsWindow::buildSerialPage()
{
    auto *page = new QWidget;
    auto *group = new QGroupBox(QStringLiteral("connection virtual to physical comports"), page);
    auto *grid = new QGridLayout(group);
    for (int i = 0; i < 2; ++i) {
        PortControls &p = m_ports[i];
        // Indexes count from 0 but names from 1: i = 0 gives the label COM1 and the object name
        // Edt_VCOM1_port. The same i selects the port's entry in m_form.vcom.
        const QString n = QString::number(i + 1);
        p.device = new QLabel(QStringLiteral("COM") + n, group);
        p.networkLabel = new QLabel(QStringLiteral("network port"), group);
        p.networkPort = new QLineEdit(group);
        p.networkPort->setObjectName(QStringLiteral("Edt_VCOM%1_port").arg(n));
        p.networkPort->setMaximumWidth(90);
        p.names = new QComboBox(group);
        p.names->setObjectName(QStringLiteral("Cbx_VCOM%1_name").arg(n));
        // The entries arrive only in showState, so the box has to grow with them.
        p.names->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        p.inactive = new QCheckBox(QStringLiteral("inactive"), group);
        p.inactive->setObjectName(QStringLiteral("Chk_VCOM%1_inactive").arg(n));
        grid->addWidget(p.device, i, 0);
        grid->addWidget(p.networkLabel, i, 1);
        grid->addWidget(p.networkPort, i, 2);
        grid->addWidget(p.names, i, 3);
        grid->addWidget(p.inactive, i, 4);
    }
    // Column 5 holds no control and takes the spare width, which keeps the five controls together
    // at the left. The rows below span six columns to include it.
    grid->setColumnStretch(5, 1);
    Chk_Overwrite = new QCheckBox(QStringLiteral("Overwrite connections from other computers"), group);
    Chk_Overwrite->setObjectName(QStringLiteral("Chk_Overwrite"));
    grid->addWidget(Chk_Overwrite, 2, 0, 1, 6);
    // A pseudo-terminal stands in for each virtual port.
    auto *note =
        new QLabel(QStringLiteral("Each virtual port is a pseudo-terminal at the path shown beside its "
                                  "name. It carries the data and the line settings; the modem signals "
                                  "CTS, DSR and DCD of the device are shown but not passed on."),
                   group);
    note->setWordWrap(true);
    grid->addWidget(note, 3, 0, 1, 6);

    auto *layout = new QVBoxLayout(page);
    layout->addWidget(group);
    layout->addStretch();
    return page;
}

// A show event comes again when the window is hidden and shown or restored. The settings are
// loaded on the first one only, since loading them again would overwrite what has been typed.
void SettingsWindow::showEvent(QShowEvent *event)
{
    if (!m_shown) {
        m_shown = true;
        // Comes before FormShow, which is handed SerialPortList and must not see the list from
        // before this read.
        ReadSerialPorts();
        m_form.FormShow(GlobalSettings, ServerList, SerialPortList);
        m_pages->setCurrentIndex(0);
        showState();
    }
    QDialog::showEvent(event);
}

// The counterpart of showState: a control that keeps a setting belongs in both. If it were missing
// here, its change would be lost, because the showState after an action puts the form's old value
// back.
void SettingsWindow::readControls()
{
    ServerFields &f = m_form.fields;
    f.name = Edt_Name->text();
    f.servername = Edt_Server->text();
    f.checkip = Edt_CheckIP->text();
    f.username = Edt_User->text();
    f.password = Edt_Password->text();
    f.passwordRepeat = Edt_Password2->text();
    // No selection is passed on as an empty text, which SelectText turns into no selection again.
    f.serverfile = Cbx_Serverfile->currentIndex() < 0 ? QString() : Cbx_Serverfile->currentText();
    f.webport = Edt_WebPort->text();
    f.version = Cbx_Version->currentIndex() < 0 ? QString() : Cbx_Version->currentText();

    m_form.dont_show_connectpanel = Chk_ConnectPanel->isChecked();
    m_form.extended_logging = Chk_ExtendedLogging->isChecked();
    m_form.dont_dnscheck = Chk_DnsCheck->isChecked();
    m_form.dont_portcheck = Chk_PortCheck->isChecked();
    m_form.connect_after_programstart = Chk_AutoConnect->isChecked();
    m_form.OverrideIEProxy = Chk_OverrideIEProxy->isChecked();
    m_form.L2ovl3_enable = Chk_Lanseek->isChecked();
    m_form.L2ovl3_Log_enable = Chk_LanseekLog->isChecked();

    // This is the index in the list of ports, and -1 when nothing is selected.
    m_form.port = Cbx_Port->currentIndex();
    m_form.portDetect = Rbtn_port_auto->isChecked();
    m_form.proxyStatic = Rbtn_StaticProxy->isChecked();
    m_form.proxy_name = Edt_ProxyServer->text();
    m_form.proxy_port = Edt_ProxyPort->text();
    m_form.proxy_username = Edt_ProxyUser->text();
    m_form.proxy_password = Edt_ProxyPassword->text();

    // Only what the user can change is copied back. The entries of the name box and the visibility
    // of a row belong to the form and flow one way, into the controls.
    for (int i = 0; i < 2; ++i) {
        m_form.vcom[i].networkPort = m_ports[i].networkPort->text();
        m_form.vcom[i].inactive = m_ports[i].inactive->isChecked();
        // An index into the entries of this port, which showState adds in the form's order.
        m_form.vcom[i].selected = m_ports[i].names->currentIndex();
    }
    m_form.VCOM_overwrite_connection = Chk_Overwrite->isChecked();
}

void SettingsWindow::showServerFiles()
{
    Cbx_Serverfile->clear();
    Cbx_Serverfile->addItems(m_form.serverFiles);
    // Has to follow the filling: the text is searched among the new items, and adding items to an
    // empty box selects the first of them. Without this call a server with no file would appear to
    // have one.
    SelectText(Cbx_Serverfile, m_form.fields.serverfile);
}

// Rebuilds what the window shows from the form, including the tree and the boxes with changing
// lists. The setters used here do not fire the clicked and itemClicked signals that are connected,
// so no action is started from within.
void SettingsWindow::showState()
{
    const ServerFields &f = m_form.fields;
    Edt_Name->setText(f.name);
    Edt_Server->setText(f.servername);
    Edt_CheckIP->setText(f.checkip);
    Edt_User->setText(f.username);
    Edt_Password->setText(f.password);
    Edt_Password2->setText(f.passwordRepeat);
    Edt_WebPort->setText(f.webport);
    SelectText(Cbx_Version, f.version);
    showServerFiles();

    // The tree is rebuilt in the order of m_form.rows, so an item's position is also its index
    // there. The click handler and selectedRow both rely on this.
    LV_Servers->clear();
    for (const ServerRow &r : m_form.rows)
        LV_Servers->addTopLevelItem(
            new QTreeWidgetItem({r.name, r.servername, r.checkip, r.username, r.serverfile, r.version}));
    // Clearing the tree dropped the current item, so it is set again. A negative selectedRow means
    // that no server is selected.
    if (m_form.selectedRow >= 0)
        LV_Servers->setCurrentItem(LV_Servers->topLevelItem(m_form.selectedRow));
    Btn_Edit->setEnabled(m_form.saveEnabled);
    Btn_Delete->setEnabled(m_form.deleteEnabled);

    Chk_ConnectPanel->setChecked(m_form.dont_show_connectpanel);
    Chk_ExtendedLogging->setChecked(m_form.extended_logging);
    Chk_DnsCheck->setChecked(m_form.dont_dnscheck);
    Chk_PortCheck->setChecked(m_form.dont_portcheck);
    Chk_AutoConnect->setChecked(m_form.connect_after_programstart);
    Chk_OverrideIEProxy->setChecked(m_form.OverrideIEProxy);
    Chk_Lanseek->setChecked(m_form.L2ovl3_enable);
    Chk_LanseekLog->setChecked(m_form.L2ovl3_Log_enable);

    Cbx_Port->setCurrentIndex(m_form.port);
    // Set from the form on every pass, so the list follows the radio buttons as soon as run has
    // carried out their action.
    Cbx_Port->setEnabled(m_form.portListEnabled);
    (m_form.portDetect ? Rbtn_port_auto : Rbtn_Portlist)->setChecked(true);
    (m_form.proxyStatic ? Rbtn_StaticProxy : Rbtn_NoProxy)->setChecked(true);
    Edt_ProxyServer->setText(m_form.proxy_name);
    Edt_ProxyPort->setText(m_form.proxy_port);
    Edt_ProxyUser->setText(m_form.proxy_username);
    Edt_ProxyPassword->setText(m_form.proxy_password);

    for (int i = 0; i < 2; ++i) {
        const VirtualPortControls &c = m_form.vcom[i];
        PortControls &p = m_ports[i];
        p.networkPort->setText(c.networkPort);
        p.inactive->setChecked(c.inactive);
        // Emptied first, since showState runs after each action and would otherwise add the same
        // entries again.
        p.names->clear();
        for (const VirtualPortEntry &e : c.entries)
            p.names->addItem(e.text(), e.name);
        // Comes after the entries, because the first one added to an empty box selects itself. An
        // index of -1 leaves the box blank.
        p.names->setCurrentIndex(c.selected);
        // The casts give the list one common element type. The five widgets of a port are shown or
        // hidden together, so that no label is left standing alone.
        for (QWidget *w : {static_cast<QWidget *>(p.device), static_cast<QWidget *>(p.networkLabel),
                           static_cast<QWidget *>(p.networkPort), static_cast<QWidget *>(p.names),
                           static_cast<QWidget *>(p.inactive)})
            w->setVisible(c.visible);
    }
    Chk_Overwrite->setChecked(m_form.VCOM_overwrite_connection);
}

// The frame around each of the form's actions: a click on "Add" copies the controls into the form,
// calls Btn_AddClick and shows the outcome. Without the first step the action would work on old
// values, and without the last its result would stay unseen.
void SettingsWindow::run(void (TForm_settings::*action)())
{
    readControls();
    (m_form.*action)();
    showState();
}

// Goes without showState, as the window closes straight afterwards.
void SettingsWindow::BtnOKClick()
{
    readControls();
    // From here on the program's settings in memory are the new ones, before anything has been
    // written to the file.
    m_form.BtnOKClick(GlobalSettings, ServerList);
    // A failed write is reported, but the dialog is still accepted: the new settings are already
    // in use and are lost only at the end of the program. The caller therefore treats them as
    // applied.
    if (!WriteParameters())
        showMessage(QStringLiteral("The settings could not be saved to ") + SettingsFilePath(), 0);
    accept();
}

// Runs the dialog in a window made for this one call, so each opening starts from the current
// settings and not from entries left over from a cancelled one.
void Orvane1Click(TForm_Main &controller, QWidget *parent)
{
    // A copy taken before the dialog opens, because OK overwrites GlobalSettings and the old
    // values could not be compared afterwards.
    const SerialPortSettings before = SerialPortSettingsOf(GlobalSettings);
    SettingsWindow window(parent);
    // Replaced before exec, so that messages from the dialog reach the controller instead of
    // opening a box of their own. The reference stays valid, as the window ends with this
    // function.
    window.showMessage = [&controller](const QString &text, int type) {
        type == 0 ? controller.ErrorMessages(text) : controller.WarningMessages(text);
    };
    if (window.exec() != QDialog::Accepted)
        return;
    // Reached after OK only. The argument tells whether the serial port settings differ from the
    // copy: if the dialog changed nothing but the proxy, both compare equal and false is passed.
    controller.SettingsDialogApplied(!(SerialPortSettingsOf(GlobalSettings) == before));
}
