/*
 * Shows the state of two serial ports in read-only widgets, with every value pulled from
 * TForm_VCOM. The constructor builds the widgets of both ports into m_ports, which the later
 * updates fill without null checks. Port changes start a short timer that ends in one refresh(),
 * while debug lines are inserted one by one as their signals arrive. Both are skipped while the
 * window is hidden, so showCentredOn() must reload everything before it shows the window. Ports
 * are numbered 1 and 2, but their views sit at index 0 and 1.
 */
#include "client/ui/vcom_status_window.h"

#include "client/core/parameters.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// The constructor converts this text with fromLatin1, so it must stay within Latin-1.
const char *const PtyNote =
    "Each COM port is a pseudo-terminal on this PC; open the path shown with your serial program. "
    "It carries the bytes both ways, the program's opening and closing, its baud rate, stop bits and "
    "flow control (written to the debug list; they are not sent to the device). It cannot carry modem "
    "lines: DTR and RTS follow the open state (on while the port is open), and CTS, DSR and DCD from "
    "the device are shown here but your program cannot read them. Data bits and parity always read "
    "8 and none.";

// The off text gets index 0 and the on text index 1; refreshPort() relies on that order when it
// sets the current index.
QComboBox *ReadOnlyBox(const QString &off, const QString &on)
{
    auto *box = new QComboBox;
    box->addItems({off, on});
    // Read-only but legible: the state is shown in normal text, not greyed out.
    box->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The attribute above stops only the mouse; without this the box could still be reached with
    // Tab and changed by keys.
    box->setFocusPolicy(Qt::NoFocus);
    return box;
}

QCheckBox *ReadOnlyCheck(const QString &text)
{
    auto *check = new QCheckBox(text);
    check->setAttribute(Qt::WA_TransparentForMouseEvents);
    check->setFocusPolicy(Qt::NoFocus);
    return check;
}

} // namespace

// The vcom pointer is used here and in each refresh without a null check, so it must be valid and
// outlive the window's use of it.
VcomStatusWindow::VcomStatusWindow(TForm_VCOM *vcom, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint)
    , m_vcom(vcom)
{
    setWindowTitle(QStringLiteral("Communication"));
    auto *layout = new QVBoxLayout(this);
    m_pages = new QTabWidget;
    layout->addWidget(m_pages);

    m_display = new QWidget;
    auto *display = new QVBoxLayout(m_display);
    auto *groups = new QHBoxLayout;
    groups->addWidget(makePortGroup(1));
    groups->addWidget(makePortGroup(2));
    display->addLayout(groups);
    auto *note = new QLabel(QString::fromLatin1(PtyNote));
    note->setWordWrap(true);
    note->setObjectName(QStringLiteral("ptyNote"));
    display->addWidget(note);
    display->addStretch();
    m_pages->addTab(m_display, QStringLiteral("Display"));

    // The page stays out of the tabs until showDebugPage(), but its widgets exist from here on, so
    // refreshPort() and rebuildDebug() can fill them while it is hidden.
    m_debugPage = new QWidget;
    auto *debugLayout = new QVBoxLayout(m_debugPage);
    auto *debugTabs = new QTabWidget;
    debugTabs->addTab(makeDebugTab(1), QStringLiteral("1"));
    debugTabs->addTab(makeDebugTab(2), QStringLiteral("2"));
    debugLayout->addWidget(debugTabs);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    // OK only hides the dialog; the widgets stay for the next showCentredOn().
    connect(buttons, &QDialogButtonBox::accepted, this, &QWidget::hide);
    layout->addWidget(buttons);

    connect(m_vcom, &TForm_VCOM::debugLineAdded, this, &VcomStatusWindow::debugLineAdded);
    connect(m_vcom, &TForm_VCOM::debugCleared, this, &VcomStatusWindow::rebuildDebug);
    // Counters change with every frame: the window reads them a few times a second.
    m_refresh.setInterval(250);
    connect(&m_refresh, &QTimer::timeout, this, &VcomStatusWindow::refresh);
    // A running timer is not restarted, since that would push the timeout back with each change
    // and a steady stream would never be shown. Changes at 0, 100 and 200 ms thus give one refresh
    // at about 250 ms.
    connect(m_vcom, &TForm_VCOM::portChanged, this, [this] {
        if (isVisible() && !m_refresh.isActive())
            m_refresh.start();
    });
    resize(760, 420);
}

// Accepts only 1 or 2, as n - 1 indexes m_ports. The labels and boxes start without values;
// refreshPort() fills them.
QWidget *VcomStatusWindow::makePortGroup(int n)
{
    PortView &v = m_ports[n - 1];
    v.group = new QGroupBox(QStringLiteral("COM") + QString::number(n));
    auto *form = new QFormLayout(v.group);
    v.name = new QLabel;
    v.name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v.ip = new QLabel;
    v.port = new QLabel;
    form->addRow(QStringLiteral("VCOM"), v.name);
    form->addRow(QStringLiteral("IP:"), v.ip);
    form->addRow(QStringLiteral("Port:"), v.port);
    v.use = ReadOnlyBox(QStringLiteral("not in use"), QStringLiteral("in use"));
    v.connection = ReadOnlyBox(QStringLiteral("not connected"), QStringLiteral("connected"));
    form->addRow(v.use);
    form->addRow(v.connection);
    auto *data = new QGroupBox(QStringLiteral("Data"));
    auto *grid = new QFormLayout(data);
    v.received = new QLabel;
    v.sent = new QLabel;
    grid->addRow(QStringLiteral("Receive (LAN > VCOM):"), v.received);
    grid->addRow(QStringLiteral("Send (VCOM > LAN):"), v.sent);
    form->addRow(data);
    return v.group;
}

QWidget *VcomStatusWindow::makeDebugTab(int n)
{
    PortView &v = m_ports[n - 1];
    auto *tab = new QWidget;
    auto *layout = new QVBoxLayout(tab);
    v.debug = new QTreeWidget;
    v.debug->setRootIsDecorated(false);
    v.debug->setHeaderLabels({QStringLiteral("Uhrzeit"), QStringLiteral("Meldung")});
    v.debug->header()->resizeSection(0, 100);
    // Each row is one line of text, so Qt can measure one row instead of all of them.
    v.debug->setUniformRowHeights(true);
    layout->addWidget(v.debug);
    auto *row = new QHBoxLayout;
    v.tcp = ReadOnlyCheck(QStringLiteral("TCP Connect"));
    v.cts = ReadOnlyCheck(QStringLiteral("CTS"));
    v.dcd = ReadOnlyCheck(QStringLiteral("DCD"));
    v.dsr = ReadOnlyCheck(QStringLiteral("DSR"));
    for (QCheckBox *c : {v.tcp, v.cts, v.dcd, v.dsr})
        row->addWidget(c);
    row->addStretch();
    auto *clear = new QPushButton(QStringLiteral("Clear"));
    auto *disc = new QPushButton(QStringLiteral("DiscTCP"));
    // Only the form's list is cleared here; the view follows through debugCleared and
    // rebuildDebug().
    connect(clear, &QPushButton::clicked, this, [this, n] { m_vcom->clearDebug(n); });
    connect(disc, &QPushButton::clicked, this, [this, n] { m_vcom->DiscTCP(n); });
    row->addWidget(clear);
    row->addWidget(disc);
    layout->addLayout(row);
    return tab;
}

void VcomStatusWindow::showCentredOn(QWidget *over)
{
    // removeTab does not delete the page, so the pointers into it in m_ports stay valid.
    if (m_pages->indexOf(m_debugPage) >= 0)
        m_pages->removeTab(m_pages->indexOf(m_debugPage));
    m_pages->setCurrentWidget(m_display);
    // Index 1 is port 2. The setting is read at each showing, so a change takes effect the next
    // time the window is opened.
    m_ports[1].group->setVisible(GlobalSettings.VCOM2.present);
    // Lines that arrived while the window was hidden were not inserted, so both lists are loaded
    // anew.
    rebuildDebug(1);
    rebuildDebug(2);
    refresh();
    if (over)
        move(over->geometry().center() - rect().center());
    show();
    raise();
    activateWindow();
}

bool VcomStatusWindow::debugPageVisible() const
{
    return m_pages->indexOf(m_debugPage) >= 0;
}

// Adds the tab at most once and leaves the current page selected, so the user still has to switch
// to it.
void VcomStatusWindow::showDebugPage()
{
    if (!debugPageVisible())
        m_pages->addTab(m_debugPage, QStringLiteral("Debug"));
}

void VcomStatusWindow::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers wanted = Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier;
    if (event->key() == Qt::Key_D && (event->modifiers() & wanted) == wanted) {
        showDebugPage();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The timer repeats by nature; stopping it here makes it fire once per batch, and the next
// portChanged starts it again. A direct call also cancels a pending refresh.
void VcomStatusWindow::refresh()
{
    m_refresh.stop();
    refreshPort(1);
    refreshPort(2);
}

// The form's COM array is indexed by the port number itself, unlike m_ports, which needs n - 1.
void VcomStatusWindow::refreshPort(int n)
{
    PortView &v = m_ports[n - 1];
    const tClient &c = m_vcom->VClient;
    VSPort &local = m_vcom->localPort(n);
    // The name from the client data wins; the local port's own name is used only when that is
    // empty. The path is appended once the port is created, as in "COM5  /dev/pts/3".
    const QString name = c.COM[n].VCOMName.isEmpty() ? local.portName() : c.COM[n].VCOMName;
    v.name->setText(local.created() ? name + QStringLiteral("  ") + local.portPath() : name);
    v.ip->setText(m_vcom->GetClientIP());
    v.port->setText(c.COM[n].TCPPort);
    v.use->setCurrentIndex(local.IsOpened() ? 1 : 0);
    QString colour;
    switch (m_vcom->portBoxColor(n)) {
    case PortBoxColor::Green:
        colour = QStringLiteral("#7fdc7f");
        break;
    case PortBoxColor::Red:
        colour = QStringLiteral("#f08080");
        break;
    case PortBoxColor::Neutral:
        break;
    }
    // Neutral leaves the colour empty, and the empty style sheet then removes a green or red set
    // earlier. The text is forced to black to stay readable on those backgrounds under a dark
    // theme.
    v.use->setStyleSheet(colour.isEmpty()
                             ? QString()
                             : QStringLiteral("QComboBox { background: %1; color: black; }").arg(colour));
    // Read once, so the box on "Display" and the check box on "Debug" agree within a refresh.
    const bool connected = m_vcom->TCP_ConnectionOK(n);
    v.connection->setCurrentIndex(connected ? 1 : 0);
    v.received->setText(QString::number(m_vcom->RecBytes(n)) + QStringLiteral(" Bytes"));
    v.sent->setText(QString::number(m_vcom->SendBytes(n)) + QStringLiteral(" Bytes"));
    const VcomFrame::DeviceLines lines = m_vcom->deviceLines(n);
    v.tcp->setChecked(connected);
    v.cts->setChecked(lines.cts);
    v.dcd->setChecked(lines.dcd);
    v.dsr->setChecked(lines.dsr);
}

// A number other than 2 falls to the first list, so the index stays in range. The items are
// collected first and added in one call, in the form's order.
void VcomStatusWindow::rebuildDebug(int n)
{
    QTreeWidget *list = m_ports[n == 2 ? 1 : 0].debug;
    list->clear();
    QList<QTreeWidgetItem *> items;
    for (const TForm_VCOM::DebugLine &line : m_vcom->debugLines(n))
        items << new QTreeWidgetItem(QStringList{line.time, line.text});
    list->addTopLevelItems(items);
}

void VcomStatusWindow::debugLineAdded(int list)
{
    // Nothing is lost by returning: the form keeps the lines and showCentredOn() reads them.
    if (!isVisible())
        return;
    QTreeWidget *view = m_ports[list == 2 ? 1 : 0].debug;
    const auto &lines = m_vcom->debugLines(list);
    // front() on an empty container is undefined.
    if (lines.empty())
        return;
    // The front line is the one taken as new, so it goes in at row 0 and older rows move down.
    view->insertTopLevelItem(0, new QTreeWidgetItem(QStringList{lines.front().time, lines.front().text}));
    // Keeps the view no longer than the form's list: with 100 lines there and 101 rows here, the
    // last row goes. takeTopLevelItem hands over ownership, hence the delete.
    while (size_t(view->topLevelItemCount()) > lines.size())
        delete view->takeTopLevelItem(view->topLevelItemCount() - 1);
}
