// Implementation of usb_window.h.
#include "client/ui/usb_window.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

// Each widget is built once here and kept for the life of the window; showing and hiding reuse
// them. The fields are uninitialised in the header, so they must be set here before fill() runs at
// the end.
UsbOverIpWindow::UsbOverIpWindow(UsbOverIpGlue &glue, QWidget *parent)
    : QDialog(parent)
    , m_glue(glue)
{
    setWindowTitle(QStringLiteral("USB-over-IP"));
    resize(560, 360);
    auto *outer = new QVBoxLayout(this);
    m_pages = new QTabWidget(this);
    outer->addWidget(m_pages);

    auto *display = new QWidget;
    auto *displayLayout = new QVBoxLayout(display);
    auto *group = new QGroupBox(QStringLiteral("Shared Devices"));
    auto *groupLayout = new QVBoxLayout(group);
    LV_Devices = new QTreeWidget;
    LV_Devices->setColumnCount(4);
    LV_Devices->setHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("IP"), QStringLiteral("Port"), QString()});
    // The fourth column is hidden, but fill() still writes the state text into it; the user sees
    // that text as the tooltip of the first column.
    LV_Devices->setColumnHidden(3, true);
    LV_Devices->setRootIsDecorated(false);
    LV_Devices->setSelectionBehavior(QAbstractItemView::SelectRows);
    LV_Devices->setSelectionMode(QAbstractItemView::SingleSelection);
    LV_Devices->setEditTriggers(QAbstractItemView::NoEditTriggers);
    LV_Devices->header()->resizeSection(0, 260);
    LV_Devices->header()->resizeSection(1, 120);
    groupLayout->addWidget(LV_Devices);
    auto *buttons = new QHBoxLayout;
    BtnConnect = new QPushButton(QStringLiteral("Connect"));
    Btn_Disconnect = new QPushButton(QStringLiteral("Disconnect"));
    buttons->addStretch();
    buttons->addWidget(BtnConnect);
    buttons->addWidget(Btn_Disconnect);
    groupLayout->addLayout(buttons);
    displayLayout->addWidget(group);
    m_pages->addTab(display, QStringLiteral("Display"));

    // The debug page is built but not added to the tabs; keyPressEvent adds it on demand.
    m_debugPage = new QWidget;
    auto *debugLayout = new QHBoxLayout(m_debugPage);
    m_address = new QLineEdit;
    m_address->setPlaceholderText(QStringLiteral("server address"));
    m_find = new QPushButton(QStringLiteral("Find"));
    debugLayout->addWidget(m_address);
    debugLayout->addWidget(m_find);

    auto *bottom = new QHBoxLayout;
    BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"));
    bottom->addStretch();
    bottom->addWidget(BitBtn1);
    outer->addLayout(bottom);

    connect(BtnConnect, &QPushButton::clicked, this, &UsbOverIpWindow::BtnConnectClick);
    connect(Btn_Disconnect, &QPushButton::clicked, this, &UsbOverIpWindow::Btn_DisconnectClick);
    connect(m_find, &QPushButton::clicked, this, &UsbOverIpWindow::Btn_FindClick);
    connect(BitBtn1, &QPushButton::clicked, this, &UsbOverIpWindow::BitBtn1Click);
    // The manager, not the window, holds the selection, so each change is reported as a row index:
    // the third row gives 2, an empty selection gives -1.
    connect(LV_Devices, &QTreeWidget::itemSelectionChanged, this, [this] {
        const QList<QTreeWidgetItem *> sel = LV_Devices->selectedItems();
        m_glue.usb().LV_DevicesClick(sel.isEmpty() ? -1 : LV_Devices->indexOfTopLevelItem(sel.first()));
    });
    connect(&m_glue.usb(), &TForm_USBoverIP::listChanged, this, &UsbOverIpWindow::fill);
    fill();
}

// Copies the manager's rows and button states into the widgets. Item i must stand for usb.rows[i],
// because the selection handler and selectedRow both work by position.
void UsbOverIpWindow::fill()
{
    const TForm_USBoverIP &usb = m_glue.usb();
    // Without the blocker, clear() and setSelected() would emit itemSelectionChanged and report
    // half-filled selections back to the manager while its rows are being read.
    const QSignalBlocker block(LV_Devices);
    // Items are recreated only when the count differs: going from 3 rows to 4 clears the list and
    // adds 4 blanks, while 3 to 3 rewrites the texts in place.
    if (LV_Devices->topLevelItemCount() != usb.rows.size()) {
        LV_Devices->clear();
        for (qsizetype i = 0; i < usb.rows.size(); ++i)
            LV_Devices->addTopLevelItem(new QTreeWidgetItem);
    }
    for (qsizetype i = 0; i < usb.rows.size(); ++i) {
        const tUsbDeviceRow &r = usb.rows[i];
        QTreeWidgetItem *item = LV_Devices->topLevelItem(int(i));
        item->setText(0, r.caption);
        item->setText(1, r.ip);
        item->setText(2, r.port);
        item->setText(3, r.stateText);
        item->setIcon(0, style()->standardIcon(r.image == 2   ? QStyle::SP_DialogApplyButton
                                               : r.image == 0 ? QStyle::SP_DriveNetIcon
                                                              : QStyle::SP_BrowserReload));
        item->setToolTip(0, r.stateText.isEmpty() ? QStringLiteral("free") : r.stateText);
        // Set for each row, so a reused item also loses an old selection; a selectedRow of -1
        // matches no row.
        item->setSelected(int(i) == usb.selectedRow);
    }
    BtnConnect->setEnabled(usb.connectEnabled);
    Btn_Disconnect->setEnabled(usb.disconnectEnabled);
}

// Empty text means there is nothing to tell. The callback is tested because calling an empty
// std::function throws.
void UsbOverIpWindow::say(const QString &text)
{
    if (!text.isEmpty() && message)
        message(text);
}

void UsbOverIpWindow::BtnConnectClick()
{
    say(m_glue.ConnectSelected());
}

void UsbOverIpWindow::Btn_DisconnectClick()
{
    say(m_glue.DisconnectSelected());
}

void UsbOverIpWindow::Btn_FindClick()
{
    m_glue.usb().Find(m_address->text());
}

void UsbOverIpWindow::showCentredOn(QWidget *owner)
{
    // When the page is not in the tabs, indexOf gives -1 and removeTab does nothing. A removed
    // page is not deleted, so it can be added again.
    m_pages->removeTab(m_pages->indexOf(m_debugPage));
    m_pages->setCurrentIndex(0);
    m_glue.usb().RefreshList();
    // An 800x600 owner at (100,100) has its centre at (499,399); less this window's (279,179) at
    // 560x360, the window moves to (220,220). Without an owner the position is left alone.
    if (owner)
        move(owner->geometry().center() - rect().center());
    show();
    raise();
    activateWindow();
    if (m_glue.usb().VUSBoverIPNotRunning)
        say(UsbServiceNotRunningMessage);
}

void UsbOverIpWindow::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers all = Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier;
    // All three modifiers must be held; masking ignores others, such as the keypad flag.
    if (event->key() == Qt::Key_D && (event->modifiers() & all) == all) {
        if (m_pages->indexOf(m_debugPage) < 0)
            m_pages->addTab(m_debugPage, QStringLiteral("Debug"));
        m_pages->setCurrentWidget(m_debugPage);
        return;
    }
    QDialog::keyPressEvent(event);
}
