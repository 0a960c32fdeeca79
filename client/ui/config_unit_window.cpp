/*
 * Shows two windows over logic kept elsewhere: a debug window that sends single commands to a
 * device and displays the communication trace, and a two-page window for finding and configuring a
 * unit. ConfigUnitWindow passes the user's actions to TForm_Config_Unit and redraws from that
 * object's fields when it signals a change, so decisions stay in the form. DeviceDebugWindow calls
 * TFrm_Communication directly, turning its server on before a command and off when the window
 * closes. Both hold references to these objects, which must outlive them.
 */
#include "client/ui/config_unit_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The circle is 11 wide with a margin of 2.5 on either side, 16 in all; half the 1.5 rim lies
// outside it and still fits. The transparent fill is needed because a new pixmap's contents are
// undefined.
QIcon Dot(const QColor &colour, const QColor &rim)
{
    QPixmap p(16, 16);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(QPen(rim, 1.5));
    g.setBrush(colour);
    g.drawEllipse(QRectF(2.5, 2.5, 11, 11));
    return QIcon(p);
}

// The icons are made at the first call and then shared. Building them at program start would fail,
// since a QPixmap needs the application object.
QIcon RowIconOf(TForm_Config_Unit::RowIcon icon)
{
    static const QIcon matching = Dot(QColor(0x2e, 0xa0, 0x43), QColor(0x1b, 0x5e, 0x20));
    static const QIcon other = Dot(QColor(0xd0, 0xd0, 0xd0), QColor(0x80, 0x80, 0x80));
    return icon == TForm_Config_Unit::RowIcon::Matching ? matching : other;
}

QIcon StepIconOf(TForm_Config_Unit::StepIcon icon)
{
    QStyle *s = QApplication::style();
    switch (icon) {
    case TForm_Config_Unit::StepIcon::Running:
        return s->standardIcon(QStyle::SP_MediaPlay);
    case TForm_Config_Unit::StepIcon::Done:
        return s->standardIcon(QStyle::SP_DialogApplyButton);
    case TForm_Config_Unit::StepIcon::Failed:
        return s->standardIcon(QStyle::SP_MessageBoxCritical);
    case TForm_Config_Unit::StepIcon::Pending:
        // A pending step gets a null icon, which also clears the icon left from an earlier
        // transfer.
        break;
    }
    return {};
}

// The minimum height keeps the frame from looking collapsed while the text is empty, and the text
// can be selected with the mouse for copying.
QLabel *FramedLabel(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setFrameShape(QFrame::StyledPanel);
    l->setFrameShadow(QFrame::Sunken);
    l->setMinimumHeight(24);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

} // namespace

// bindAddress is kept as a function and called by socketOn each time, so a changed address is
// picked up without rebuilding the window.
DeviceDebugWindow::DeviceDebugWindow(TFrm_Communication &communication, std::function<QString()> bindAddress,
                                     QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_comm(communication)
    , m_bindAddress(std::move(bindAddress))
{
    setObjectName(QStringLiteral("DeviceDebugWindow"));
    resize(760, 520);
    auto *layout = new QVBoxLayout(this);
    Memo_Debug = new QPlainTextEdit(this);
    Memo_Debug->setReadOnly(true);
    // Beyond 5000 lines the view drops its oldest ones, so a long session does not grow it without
    // end.
    Memo_Debug->setMaximumBlockCount(5000);
    Memo_Debug->setFont(QFont(QStringLiteral("Monospace"), 9));
    layout->addWidget(Memo_Debug, 1);

    auto *form = new QFormLayout;
    m_serial = new QLineEdit(this);
    form->addRow(QStringLiteral("Device Serialnumber"), m_serial);
    layout->addLayout(form);

    auto *grid = new QGridLayout;
    // Creates a button in the grid and also records it in m_buttons, where button() looks it up by
    // caption.
    auto addButton = [&](const QString &caption, int row, int col) {
        auto *b = new QPushButton(caption, this);
        b->setMinimumWidth(120);
        m_buttons << b;
        grid->addWidget(b, row, col);
        return b;
    };
    m_ping = new QLineEdit(QStringLiteral("192.168.0.100"), this);
    m_file = new QLineEdit(this);
    auto *browse = new QPushButton(QStringLiteral("..."), this);
    browse->setFixedWidth(32);
    m_command = new QLineEdit(QStringLiteral("cat /etc/version"), this);
    m_timeout = new QLineEdit(QStringLiteral("2000"), this);
    m_timeout->setMaximumWidth(80);

    QPushButton *ping = addButton(QStringLiteral("Ping"), 0, 0);
    // Spans two columns, because the rows below put a further control in the third.
    grid->addWidget(m_ping, 0, 1, 1, 2);
    QPushButton *transfer = addButton(QStringLiteral("Filetransfer"), 1, 0);
    grid->addWidget(m_file, 1, 1);
    grid->addWidget(browse, 1, 2);
    QPushButton *command = addButton(QStringLiteral("Command"), 2, 0);
    grid->addWidget(m_command, 2, 1);
    auto *timeoutRow = new QHBoxLayout;
    timeoutRow->addWidget(new QLabel(QStringLiteral("Timeout"), this));
    timeoutRow->addWidget(m_timeout);
    grid->addLayout(timeoutRow, 2, 2);
    auto *row = new QHBoxLayout;
    QPushButton *firmware = new QPushButton(QStringLiteral("Firmwareversion"), this);
    QPushButton *serial = new QPushButton(QStringLiteral("Seriennummer"), this);
    QPushButton *keepAlive = new QPushButton(QStringLiteral("KeepAlive"), this);
    // These sit in a row of their own outside the grid, but are recorded too so that button()
    // finds them.
    for (QPushButton *b : {firmware, serial, keepAlive}) {
        m_buttons << b;
        row->addWidget(b);
    }
    row->addStretch(1);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    layout->addLayout(row);

    // A transfer traces three lines a block. The view takes them in batches, and only while it
    // is shown: showing it fills it from the trace, which keeps as many lines as the view.
    m_traceFlush = new QTimer(this);
    m_traceFlush->setSingleShot(true);
    m_traceFlush->setInterval(100);
    connect(m_traceFlush, &QTimer::timeout, this, &DeviceDebugWindow::flushTrace);
    connect(&m_comm, &TFrm_Communication::traceLine, this, [this](const QString &line) {
        // A line arriving while the window is hidden is not queued; showEvent reads the whole
        // trace instead.
        if (!isVisible())
            return;
        m_pendingTrace << line;
        // A running timer is left alone. Restarting it for each line would let a steady stream put
        // off the display for as long as it lasts; this way a batch appears about 100 ms after its
        // first line.
        if (!m_traceFlush->isActive())
            m_traceFlush->start();
    });
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString f = QFileDialog::getOpenFileName(this, QStringLiteral("Filetransfer"), m_file->text());
        // A cancelled file dialog returns an empty name, and the path entered before is kept.
        if (!f.isEmpty())
            m_file->setText(f);
    });
    connect(ping, &QPushButton::clicked, this, [this] { PingDev(m_ping->text().trimmed(), 4000); });
    // Nothing is sent unless socketOn succeeds. The outcome of the transfer is added to the trace
    // as "1" or "0".
    connect(transfer, &QPushButton::clicked, this, [this] {
        if (socketOn())
            m_comm.AddDebug(QStringLiteral("FileTransfer: ") +
                            (m_comm.FileTransfer(m_serial->text(), m_file->text()) ? QStringLiteral("1")
                                                                                   : QStringLiteral("0")));
    });
    connect(firmware, &QPushButton::clicked, this, [this] {
        // The call needs somewhere to put its answer, but this window does not use v afterwards.
        QString v;
        if (socketOn())
            m_comm.CMD_RD_Firmware(m_serial->text(), v);
    });
    connect(serial, &QPushButton::clicked, this, [this] {
        QString v;
        if (socketOn())
            m_comm.CMD_RD_Serialnumber(m_serial->text(), v);
    });
    connect(command, &QPushButton::clicked, this, [this] {
        QString v;
        // A timeout that is not a whole number is passed as 0, because toInt returns 0 when it
        // cannot convert the text.
        if (socketOn())
            m_comm.CMD_CTRL_Wildcard(m_serial->text(), m_timeout->text().toInt(), m_command->text(), v);
    });
    connect(keepAlive, &QPushButton::clicked, this, [this] {
        if (socketOn())
            m_comm.CMD_KeepAlive(m_serial->text());
    });
}

// The match is exact and the first hit wins, so captions must stay unique. The "..." button is not
// in the list, and an unknown caption gives null.
QPushButton *DeviceDebugWindow::button(const QString &caption) const
{
    for (QPushButton *b : m_buttons)
        if (b->text() == caption)
            return b;
    return nullptr;
}

void DeviceDebugWindow::showEvent(QShowEvent *event)
{
    setWindowTitle(QStringLiteral("Quirrel - Debug"));
    // The text set below comes from the full trace, so lines still waiting for the timer are
    // dropped; otherwise they would appear a second time.
    m_traceFlush->stop();
    m_pendingTrace.clear();
    Memo_Debug->setPlainText(m_comm.trace().join(QLatin1Char('\n')));
    // Moves to the newest line, because setPlainText leaves the view at the top.
    Memo_Debug->moveCursor(QTextCursor::End);
    Memo_Debug->ensureCursorVisible();
    QWidget::showEvent(event);
}

void DeviceDebugWindow::flushTrace()
{
    // Appending an empty text would add a blank line to the view.
    if (m_pendingTrace.isEmpty())
        return;
    // One append of the joined lines costs a single update of the view; the line breaks still
    // split it into separate blocks, which count towards the view's maximum.
    Memo_Debug->appendPlainText(m_pendingTrace.join(QLatin1Char('\n')));
    m_pendingTrace.clear();
}

// Removes the scan callback and then turns the server off. The window object can be shown again,
// and the next command turns the server on through socketOn.
void DeviceDebugWindow::closeEvent(QCloseEvent *event)
{
    m_comm.CallScan = nullptr;
    m_comm.ServerActive(false, QString());
    QWidget::closeEvent(event);
}

// Runs before each device command. The broadcast address is set up just when none is present, so
// one chosen earlier is kept; a false result makes the button handlers skip their command.
bool DeviceDebugWindow::socketOn()
{
    if (m_comm.vBroadcastIP.isEmpty())
        m_comm.SetBroadcastIP(QString());
    return m_comm.ServerActive(true, m_bindAddress());
}

void DeviceDebugWindow::PingDev(const QString &ip, int timeoutMs)
{
    // An ICMP echo through a datagram ICMP socket (allowed by net.ipv4.ping_group_range).
    in_addr to{};
    if (::inet_pton(AF_INET, ip.toLatin1().constData(), &to) != 1) {
        m_comm.AddDebug(QStringLiteral("Ping: invalid address ") + ip);
        return;
    }
    // Non-blocking, so a read in the notifier's handler cannot freeze the window; close-on-exec
    // keeps the descriptor out of programs started meanwhile.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        m_comm.AddDebug(QStringLiteral("Ping: no ICMP socket (") + QString::fromLocal8Bit(strerror(errno)) +
                        QLatin1Char(')'));
        return;
    }
    // Identifier and checksum stay zero, since the Linux kernel fills them in for this kind of
    // socket. The sequence number is in network byte order.
    icmphdr echo{};
    echo.type = ICMP_ECHO;
    echo.un.echo.sequence = htons(1);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr = to;
    QElapsedTimer t;
    // Started before sending, so the reported time covers the send as well as the wait.
    t.start();
    if (::sendto(fd, &echo, sizeof echo, 0, reinterpret_cast<sockaddr *>(&dest), sizeof dest) < 0) {
        // The error is traced before the socket is closed, because close could change errno.
        m_comm.AddDebug(QStringLiteral("Ping ") + ip + QStringLiteral(": ") +
                        QString::fromLocal8Bit(strerror(errno)));
        ::close(fd);
        return;
    }
    // A local event loop waits for the answer, so the windows keep repainting and responding
    // during the ping.
    QEventLoop loop;
    bool answered = false;
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        char buf[256];
        // A datagram ICMP socket delivers the message without the IP header, so the ICMP header is
        // at the start of buf. The cast to int matters: recv returns -1 on failure, which an
        // unsigned comparison would take for a huge length. Anything other than an echo reply is
        // ignored and the wait goes on.
        if (::recv(fd, buf, sizeof buf, 0) >= int(sizeof(icmphdr)) &&
            reinterpret_cast<icmphdr *>(buf)->type == ICMP_ECHOREPLY) {
            answered = true;
            loop.quit();
        }
    });
    // The loop is the timer's context object, so a timeout still pending when a reply came early
    // is dropped once the loop is destroyed.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    ::close(fd);
    // The flag tells a reply from a timeout, as both end the loop in the same way.
    m_comm.AddDebug(
        answered ? QStringLiteral("Ping ") + ip + QStringLiteral(": reply in %1 ms").arg(t.elapsed())
                 : QStringLiteral("Ping ") + ip + QStringLiteral(": no reply within %1 ms").arg(timeoutMs));
}

// The window has no parent, so no widget deletes it; whoever creates it must do so. debugWindow
// may be null, which leaves the debug shortcut without effect, and centreOn may be null or hidden,
// which centres the window on the screen.
ConfigUnitWindow::ConfigUnitWindow(TForm_Config_Unit &form, QWidget *debugWindow,
                                   std::function<QString()> dataDirectory, QWidget *centreOn)
    : QWidget(nullptr, Qt::Dialog | Qt::FramelessWindowHint)
    , m_form(form)
    , m_debug(debugWindow)
    , m_centreOn(centreOn)
    , m_dataDirectory(std::move(dataDirectory))
{
    setObjectName(QStringLiteral("ConfigUnitWindow"));
    setWindowTitle(QStringLiteral("Unit on network...."));
    resize(900, 560);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The window has no title bar or border from the desktop, so this box draws its edge.
    auto *frame = new QFrame(this);
    frame->setFrameShape(QFrame::Box);
    frame->setLineWidth(1);
    outer->addWidget(frame);
    auto *root = new QVBoxLayout(frame);

    // Top: configuration file and adapter.
    auto *top = new QGridLayout;
    top->addWidget(new QLabel(QStringLiteral("select local configuration file"), frame), 0, 0);
    m_configBox = new QComboBox(frame);
    // Reserves room for about 40 characters, so the box does not shrink to a short or empty list.
    m_configBox->setMinimumContentsLength(40);
    top->addWidget(m_configBox, 0, 1);
    m_files = new QPushButton(QStringLiteral("Files"), frame);
    top->addWidget(m_files, 0, 2);
    top->addWidget(new QLabel(QStringLiteral("select network adapter"), frame), 1, 0);
    m_adapterBox = new QComboBox(frame);
    top->addWidget(m_adapterBox, 1, 1);
    top->setColumnStretch(1, 1);
    root->addLayout(top);

    // The two pages, without tabs.
    m_pages = new QStackedWidget(frame);
    auto *scanPage = new QWidget(m_pages);
    auto *scanLayout = new QVBoxLayout(scanPage);
    m_progressScan = new QProgressBar(scanPage);
    // The form's progress values go to the bar unscaled, so the bar takes its range from the
    // form's own maximum. The bar on the second page does the same.
    m_progressScan->setRange(0, TForm_Config_Unit::ProgressMax);
    m_progressScan->setTextVisible(false);
    scanLayout->addWidget(m_progressScan);
    auto *soughtRow = new QHBoxLayout;
    soughtRow->addWidget(new QLabel(QStringLiteral("searching for device:"), scanPage));
    m_sought = FramedLabel(QStringLiteral("----"), scanPage);
    soughtRow->addWidget(m_sought, 1);
    m_scan = new QPushButton(QStringLiteral("scan"), scanPage);
    soughtRow->addWidget(m_scan);
    scanLayout->addLayout(soughtRow);
    LV_Devices = new QTreeWidget(scanPage);
    LV_Devices->setColumnCount(6);
    LV_Devices->setHeaderLabels({QStringLiteral("Serialnumber"), QStringLiteral("Name"),
                                 QStringLiteral("Type"), QStringLiteral("IP-Address"),
                                 QStringLiteral("Subnetmask"), QStringLiteral("MAC")});
    // In the order of the header labels above; refresh fills the columns in that order too.
    const int widths[] = {120, 100, 100, 100, 100, 150};
    for (int i = 0; i < 6; ++i)
        LV_Devices->setColumnWidth(i, widths[i]);
    LV_Devices->setRootIsDecorated(false);
    LV_Devices->setSelectionBehavior(QAbstractItemView::SelectRows);
    LV_Devices->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Grid lines; the selected row keeps the palette's highlight.
    LV_Devices->setStyleSheet(QStringLiteral(
        "QTreeWidget::item { border-right: 1px solid #d8d8d8; border-bottom: 1px solid #d8d8d8; }"
        "QTreeWidget::item:selected { background: palette(highlight); color: palette(highlighted-text); }"));
    scanLayout->addWidget(LV_Devices, 1);
    // Added first and therefore index 0. refresh passes the form's page number straight to the
    // stack, so the order of the two pages must not change.
    m_pages->addWidget(scanPage);

    auto *configPage = new QWidget(m_pages);
    auto *configLayout = new QVBoxLayout(configPage);
    m_progressTransfer = new QProgressBar(configPage);
    m_progressTransfer->setRange(0, TForm_Config_Unit::ProgressMax);
    m_progressTransfer->setTextVisible(false);
    configLayout->addWidget(m_progressTransfer);
    auto *configRow = new QHBoxLayout;
    configRow->addWidget(new QLabel(QStringLiteral("configure device:"), configPage));
    m_configLabel = FramedLabel(QString(), configPage);
    configRow->addWidget(m_configLabel, 1);
    configLayout->addLayout(configRow);
    LV_Config = new QTreeWidget(configPage);
    LV_Config->setColumnCount(2);
    LV_Config->setHeaderLabels({QStringLiteral("Result"), QStringLiteral("Comment")});
    LV_Config->setHeaderHidden(true);
    LV_Config->setRootIsDecorated(false);
    LV_Config->setColumnWidth(0, 60);
    LV_Config->setColumnWidth(1, 800);
    // The steps only report progress, so rows cannot be selected.
    LV_Config->setSelectionMode(QAbstractItemView::NoSelection);
    LV_Config->setIconSize(QSize(20, 20));
    LV_Config->setUniformRowHeights(true); // pending rows (no icon) as tall as the others
    // The rows are created once with their texts, and refresh then changes just their icons. It
    // addresses rows 0 to 5, so StepComments must supply at least six entries.
    for (const QString &c : TForm_Config_Unit::StepComments)
        new QTreeWidgetItem(LV_Config, {QString(), c});
    configLayout->addWidget(LV_Config, 1);
    m_start = new QPushButton(QStringLiteral("start configuration transfer"), configPage);
    QFont big = m_start->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.5);
    m_start->setFont(big);
    m_start->setMinimumHeight(48);
    configLayout->addWidget(m_start);
    // Index 1, the page with the transfer steps.
    m_pages->addWidget(configPage);
    root->addWidget(m_pages, 1);

    // Bottom: paging and cancel.
    auto *bottom = new QHBoxLayout;
    m_back = new QPushButton(QStringLiteral("<< back"), frame);
    m_go = new QPushButton(QStringLiteral("go >>"), frame);
    m_cancel = new QPushButton(QStringLiteral("CANCEL"), frame);
    bottom->addWidget(m_back);
    bottom->addWidget(m_go);
    bottom->addStretch(1);
    bottom->addWidget(m_cancel);
    root->addLayout(bottom);

    auto *statusBar = new QHBoxLayout;
    // Fixed widths keep the three panels in place when their texts change.
    const int panelWidths[] = {150, 200, 350};
    for (int i = 0; i < 3; ++i) {
        m_status[i] = new QLabel(frame);
        m_status[i]->setFrameShape(QFrame::StyledPanel);
        m_status[i]->setFrameShadow(QFrame::Sunken);
        m_status[i]->setFixedWidth(panelWidths[i]);
        statusBar->addWidget(m_status[i]);
    }
    statusBar->addStretch(1);
    root->addLayout(statusBar);

    // activated is emitted for a choice by the user, not for setCurrentIndex, so refresh cannot
    // send a selection back to the form as if it had been chosen.
    connect(m_configBox, &QComboBox::activated, &m_form, &TForm_Config_Unit::configEntryChosen);
    connect(m_adapterBox, &QComboBox::activated, &m_form, &TForm_Config_Unit::adapterChosen);
    // The form is given a row number, so the items must stay in the order of its rows; sorting the
    // view would select the wrong device.
    connect(LV_Devices, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item) {
        m_form.deviceRowSelected(LV_Devices->indexOfTopLevelItem(item));
    });
    // The folder is asked for at the click, so a data directory that has changed since the window
    // was built is still found.
    connect(m_files, &QPushButton::clicked, this,
            [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(m_dataDirectory())); });
    connect(m_scan, &QPushButton::clicked, &m_form, &TForm_Config_Unit::scanClick);
    connect(m_start, &QPushButton::clicked, &m_form, &TForm_Config_Unit::startClick);
    connect(m_back, &QPushButton::clicked, &m_form, &TForm_Config_Unit::backClick);
    connect(m_go, &QPushButton::clicked, &m_form, &TForm_Config_Unit::goClick);
    connect(m_cancel, &QPushButton::clicked, &m_form, &TForm_Config_Unit::cancelClick);
    // Keyboard access without changing the captions: Alt+G "go >>", Alt+B "<< back", Alt+S
    // "start configuration transfer", Escape "CANCEL".
    m_go->setShortcut(QKeySequence(Qt::ALT | Qt::Key_G));
    m_back->setShortcut(QKeySequence(Qt::ALT | Qt::Key_B));
    m_start->setShortcut(QKeySequence(Qt::ALT | Qt::Key_S));
    m_cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    // Ctrl+Alt+Shift+D opens the debug window, or brings it to the front when it is open already.
    // It has no button here.
    auto *debugKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_D), this);
    connect(debugKey, &QShortcut::activated, this, [this] {
        if (m_debug) {
            m_debug->show();
            m_debug->raise();
        }
    });
    connect(&m_form, &TForm_Config_Unit::changed, this, &ConfigUnitWindow::refresh);
    connect(&m_form, &TForm_Config_Unit::visibleChanged, this, &ConfigUnitWindow::visibilityChanged);
    // The form may have been filled before the connections existed, so its present state is
    // fetched once by hand.
    refresh();
}

void ConfigUnitWindow::visibilityChanged(bool visible)
{
    if (!visible) {
        hide();
        return;
    }
    // Brings the controls up to date before showing, so old contents do not flash up.
    refresh();
    // A hidden anchor window is not used, since its position means nothing to the user; the
    // screen's usable area takes its place.
    QWidget *anchor = m_centreOn && m_centreOn->isVisible() ? m_centreOn : nullptr;
    const QRect area = anchor ? anchor->frameGeometry() : screen()->availableGeometry();
    // On a usable area of 1920 by 1080 at the origin the centre is (959, 539); a 900 by 560 window
    // moves to (509, 259).
    move(area.center() - QPoint(width() / 2, height() / 2));
    show();
    raise();
    activateWindow();
}

// Copies the form's fields into the controls and can be called repeatedly. Lists are rebuilt just
// when they differ, while the simple properties are set on each call.
void ConfigUnitWindow::refresh()
{
    const TForm_Config_Unit &f = m_form;
    {
        // Silences the three lists while they are filled and their selection is set, so that these
        // changes do not look like user input. The blockers end with this scope.
        const QSignalBlocker b1(m_configBox), b2(m_adapterBox), b3(LV_Devices);
        QStringList entries;
        for (int i = 0; i < m_configBox->count(); ++i)
            entries << m_configBox->itemText(i);
        // An unchanged list is left alone, because clearing it would disturb a drop-down the user
        // has open while progress updates arrive.
        if (entries != f.configEntries) {
            m_configBox->clear();
            m_configBox->addItems(f.configEntries);
        }
        // Set even when the list stayed the same, as the choice can change alone; -1 shows no
        // entry.
        m_configBox->setCurrentIndex(f.configIndex);
        QStringList adapters;
        for (int i = 0; i < m_adapterBox->count(); ++i)
            adapters << m_adapterBox->itemText(i);
        if (adapters != f.adapterEntries) {
            m_adapterBox->clear();
            m_adapterBox->addItems(f.adapterEntries);
        }
        m_adapterBox->setCurrentIndex(f.adapterIndex);

        if (LV_Devices->topLevelItemCount() != f.rows.size()) {
            LV_Devices->clear();
            // The tree takes ownership of the items, and clear() deletes them. The values follow
            // the header's column order.
            for (const auto &r : f.rows)
                new QTreeWidgetItem(LV_Devices, {r.unit.serialnumber, r.unit.name, r.unit.unittype, r.unit.ip,
                                                 r.unit.mask, r.unit.mac});
        }
        // The row counts agree at this point, so topLevelItem(i) is not null. The icons are set on
        // each refresh because a row's match can change while the list stays the same length.
        for (int i = 0; i < f.rows.size(); ++i)
            LV_Devices->topLevelItem(i)->setIcon(0, RowIconOf(f.rows.at(i).icon));
        // An index outside the list, such as -1 for no selection, clears the highlight.
        if (f.selectedRow >= 0 && f.selectedRow < LV_Devices->topLevelItemCount())
            LV_Devices->setCurrentItem(LV_Devices->topLevelItem(f.selectedRow));
        else
            LV_Devices->clearSelection();
    }
    m_configBox->setEnabled(f.configBoxEnabled);
    m_adapterBox->setEnabled(f.adapterBoxEnabled);
    m_pages->setCurrentIndex(f.page);
    m_progressScan->setValue(f.progressScan);
    m_progressTransfer->setValue(f.progressTransfer);
    m_sought->setText(f.soughtLabel);
    m_configLabel->setText(f.configLabel);
    // Relies on the six rows made in the constructor, in the order of the form's steps.
    for (int i = 0; i < 6; ++i)
        LV_Config->topLevelItem(i)->setIcon(0, StepIconOf(f.steps[size_t(i)]));
    m_scan->setEnabled(f.scanEnabled);
    m_back->setEnabled(f.backEnabled);
    m_go->setEnabled(f.goEnabled);
    if (m_go->text() != f.goCaption) {
        // A new caption takes the button's shortcut from its own text ("Finished" has none),
        // which would leave Alt+G dead after the first transfer: it is set again.
        const QKeySequence key = m_go->shortcut();
        // The shortcut had to be read before this call, which replaces it with whatever the new
        // text implies.
        m_go->setText(f.goCaption);
        m_go->setShortcut(key);
    }
    m_start->setEnabled(f.startEnabled);
    for (int i = 0; i < 3; ++i)
        m_status[i]->setText(f.status[size_t(i)]);
    // The wait cursor covers the whole window, and unsetCursor returns to the default one. It does
    // not block input; the enabled flags set above do that.
    if (f.busyCursor)
        setCursor(Qt::WaitCursor);
    else
        unsetCursor();
}
