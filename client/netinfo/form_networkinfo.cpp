/*
 * Fills the table model with the rows of a chosen network view, refreshes it by timer, writes it
 * to a report file and closes TCP connections. showView does the central work: it has readRows
 * fetch the system's data and then rebuilds or refreshes the model. For the connections view,
 * m_sockets links each row's key to its socket, which name updates and closing rely on. Host names
 * are looked up on detached threads that share only m_channel with the window and hand their
 * answers back by a queued call, so the model is touched on the window's own thread alone.
 */
#include "client/netinfo/form_networkinfo.h"

#include "client/netinfo/netinfo_text.h"
#include "client/netinfo/proc_counters.h"
#include "client/netinfo/route_tables.h"
#include "client/netinfo/socket_table.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPointer>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

// What a resolver thread shares with the window: the window while it lives. The window clears it
// when it goes, so that a late answer goes nowhere.
struct TForm_Networkinfo::ResolverChannel {
    // Held while form is tested and used, and while the destructor clears it.
    QMutex mutex;
    TForm_Networkinfo *form = nullptr;
};

TForm_Networkinfo::TForm_Networkinfo(QObject *parent)
    : QObject(parent)
    , m_channel(std::make_shared<ResolverChannel>())
{
    m_channel->form = this;
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &TForm_Networkinfo::tick);
    // Zero-filled, with one byte less offered to the call, so the name is terminated even if it
    // was cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0)
        m_connectionOptions.hostName = QString::fromLocal8Bit(host);
    m_connectionOptions.remoteName = [this](const QHostAddress &address) { return remoteName(address); };
}

TForm_Networkinfo::~TForm_Networkinfo()
{
    // Waits for a thread that is just posting its answer; after that none can reach the window.
    // Calls already queued are dropped by Qt along with their receiver.
    QMutexLocker lock(&m_channel->mutex);
    m_channel->form = nullptr;
}

QList<NetinfoRow> TForm_Networkinfo::readRows(TStatType view, QString *error)
{
    switch (view) {
    case stNic: {
        QList<LinkRecord> links;
        if (!RouteTables::readLinks(links, error))
            return {};
        QList<std::optional<quint64>> speeds;
        // One entry for each link, in the same order.
        for (const LinkRecord &link : links)
            speeds.append(ProcCounters::readLinkSpeed(link.name));
        return NetinfoViews::nicRows(links, speeds, m_locale);
    }
    case stArp: {
        QList<NeighbourRecord> neighbours;
        if (!RouteTables::readNeighbours(AF_UNSPEC, neighbours, error))
            return {};
        return NetinfoViews::arpRows(neighbours);
    }
    case stIpAddr: {
        QList<AddressRecord> addresses;
        if (!RouteTables::readAddresses(AF_UNSPEC, addresses, error))
            return {};
        return NetinfoViews::ipAddrRows(addresses);
    }
    case stRoute: {
        QList<RouteRecord> routes;
        QList<AddressRecord> addresses;
        if (!RouteTables::readRoutes(AF_UNSPEC, routes, error) ||
            !RouteTables::readAddresses(AF_INET, addresses, error))
            return {};
        return NetinfoViews::routeRows(routes, addresses, m_locale);
    }
    case stConnections: {
        QList<SocketRecord> sockets;
        for (int protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
            // Without allEndpoints only TCP connections are shown, so the UDP tables need not be
            // read.
            if (protocol == IPPROTO_UDP && !m_connectionOptions.allEndpoints)
                break;
            for (int family : {AF_INET, AF_INET6})
                if (!SocketTable::read(protocol, family, sockets, error))
                    return {};
        }
        const QHash<quint32, ProcessRecord> owners = SocketTable::readOwners();
        QList<NetinfoRow> rows = NetinfoViews::connectionRows(sockets, owners, m_connectionOptions);
        // The rows come in the sockets' order, skipping the ones the options leave out.
        m_sockets.clear();
        m_sockets.reserve(rows.size());
        int next = 0;
        for (const SocketRecord &socket : sockets) {
            // Must leave out exactly the sockets that connectionRows leaves out, or next gets out
            // of step and keys point to the wrong sockets. With a listening, an established and a
            // closed socket and allEndpoints off, there is one row, and rows[0] belongs to the
            // second socket.
            if (!m_connectionOptions.allEndpoints &&
                (socket.protocol != IPPROTO_TCP || socket.state == TCP_LISTEN || socket.state == TCP_CLOSE))
                continue;
            m_sockets.insert(rows[next++].key, socket);
        }
        return rows;
    }
    case stIf: {
        QList<LinkRecord> links;
        // A negative index means no interface is chosen, and the links are then not read.
        if (FIfIndex >= 0 && !RouteTables::readLinks(links, error))
            return {};
        return NetinfoViews::interfaceStatisticsRows(ProcCounters::readDev(), links, FIfIndex, m_locale);
    }
    case stIp:
        return NetinfoViews::ipStatisticsRows(ProcCounters::readSnmp(), ProcCounters::readSnmp6(), m_locale);
    case stIcmp:
        return NetinfoViews::icmpStatisticsRows(ProcCounters::readSnmp(), ProcCounters::readSnmp6(),
                                                m_locale);
    case stTcp:
        return NetinfoViews::tcpStatisticsRows(ProcCounters::readSnmp(), ProcCounters::readSnmp6(), m_locale);
    case stUdp:
        return NetinfoViews::udpStatisticsRows(ProcCounters::readSnmp(), ProcCounters::readSnmp6(), m_locale);
    }
    return {};
}

bool TForm_Networkinfo::showView(TStatType view, QString *error)
{
    // Keeps an update from starting inside another, for instance from a slot of statusChanged. The
    // error is left untouched in that case.
    if (!FDone)
        return false;
    FDone = false;
    const QString name = NetinfoViews::spec(view).name;
    emit statusChanged(QStringLiteral("Updating..."), name);
    // A model without columns counts as a new view, so a view whose first read failed is built
    // from scratch the next time.
    const bool fresh = view != FStatType || !m_model.hasColumns();
    if (fresh) {
        FIfIndex = -1;
        // Cleared before the read, so that a failure leaves an empty table and not the previous
        // view's rows.
        m_model.clear();
    }
    QString why;
    const QList<NetinfoRow> rows = readRows(view, &why);
    // Success is told by the error text and not by the rows, since a view may rightly have none.
    const bool ok = why.isEmpty();
    if (ok) {
        if (fresh)
            m_model.rebuild(view, rows);
        else
            m_model.refresh(rows, view == stConnections && FViewChanged ? QList<int>{1, 2} : QList<int>{});
    } else if (error) {
        *error = why;
    }
    // Taken over even after a failure, so a later refresh tries the view that was asked for.
    FStatType = view;
    FViewChanged = false;
    FDone = true;
    emit statusChanged(QStringLiteral("Ready"), name);
    return ok;
}

void TForm_Networkinfo::setIfIndex(int ifIndex)
{
    // Choose the interface after its view is shown: switching to another view sets the index back
    // to -1.
    FIfIndex = ifIndex;
    if (FStatType == stIf && m_model.hasColumns())
        refresh();
}

void TForm_Networkinfo::setAllEndpoints(bool on)
{
    m_connectionOptions.allEndpoints = on;
    if (FStatType == stConnections && m_model.hasColumns())
        refresh();
}

QString TForm_Networkinfo::report(const QDateTime &when) const
{
    // Taken from the model and not from FStatType, so that the title fits the rows being written.
    const TStatType view = m_model.view();
    return NetinfoText::reportTitle(NetinfoViews::spec(view).name, when, m_locale) +
           NetinfoViews::reportBody(view, m_model.rows());
}

void TForm_Networkinfo::setByName(bool on)
{
    m_connectionOptions.byName = on;
    FViewChanged = true;
    if (FStatType == stConnections && m_model.hasColumns())
        refresh();
}

bool TForm_Networkinfo::resolving() const
{
    // Names still waiting their turn count as well, since they are entered as running.
    for (const Resolution &resolution : m_names)
        if (resolution.running)
            return true;
    return false;
}

QString TForm_Networkinfo::remoteName(const QHostAddress &address)
{
    const QString text = address.toString();
    auto found = m_names.find(text);
    if (found != m_names.end())
        return found->name; // resolved, waiting, running or failed: never a second resolver
    // Entered before the lookup starts, so further rows with the same peer find it. The first
    // answer is empty; resolved fills in the cells later. A failed name stays empty and is not
    // tried again.
    m_names.insert(text, Resolution{true, 0, QString()});
    m_waiting.append(address);
    startResolvers();
    return QString();
}

void TForm_Networkinfo::startResolvers()
{
    // A busy server has thousands of peers: a few resolvers at a time, the others wait their turn.
    while (m_running < MaxResolvers && !m_waiting.isEmpty()) {
        const QHostAddress address = m_waiting.takeFirst();
        const QString text = address.toString();
        // Changed on the window's thread only, here and in resolved, so it needs no lock.
        ++m_running;
        ++m_resolverStarts;
        sockaddr_storage storage{};
        socklen_t size = 0;
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            auto *in = reinterpret_cast<sockaddr_in *>(&storage);
            in->sin_family = AF_INET;
            // Qt gives the number in host order and the socket address needs network order. The
            // IPv6 bytes below are in network order already.
            in->sin_addr.s_addr = htonl(address.toIPv4Address());
            size = sizeof(sockaddr_in);
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
            in6->sin6_family = AF_INET6;
            const Q_IPV6ADDR raw = address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, raw.c, 16);
            // Link-local addresses are ambiguous without their interface; an empty scope gives 0.
            in6->sin6_scope_id = address.scopeId().toUInt();
            size = sizeof(sockaddr_in6);
        }
        // Everything is captured by value, so the thread never uses the window directly. It is
        // detached because a lookup can take long and closing the window must not wait for it.
        std::thread([channel = m_channel, storage, size, text] {
            // Lets lookups run only when the processor has nothing else to do. If the system
            // refuses, the lookup still goes on at normal priority.
            sched_param idle{};
            ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
            char host[NI_MAXHOST] = {};
            // NI_NAMEREQD makes a missing name an error; without it the numeric address would come
            // back as if it were a name.
            const int error = ::getnameinfo(reinterpret_cast<const sockaddr *>(&storage), size, host,
                                            sizeof host, nullptr, 0, NI_NAMEREQD);
            const QString name = error == 0 ? QString::fromLocal8Bit(host) : QString();
            // Held until the call is posted, so the window cannot go between the test and the use
            // of form.
            QMutexLocker lock(&channel->mutex);
            if (channel->form)
                QMetaObject::invokeMethod(
                    channel->form,
                    [form = channel->form, text, error, name] { form->resolved(text, error, name); },
                    Qt::QueuedConnection);
        }).detach();
    }
}

void TForm_Networkinfo::resolved(const QString &address, int error, const QString &name)
{
    // Counted down first, so that startResolvers can give the free place to the next address
    // waiting.
    --m_running;
    startResolvers();
    Resolution &resolution = m_names[address];
    resolution.running = false;
    resolution.error = error;
    resolution.name = name;
    // The name is kept even if it is not shown now; remoteName returns it when rows are built
    // later.
    if (name.isEmpty() || !m_connectionOptions.byName || m_model.view() != stConnections)
        return;
    // Several connections may go to the same peer, so the search goes on after a match. A key
    // without a row in the model is passed over.
    for (auto it = m_sockets.cbegin(); it != m_sockets.cend(); ++it) {
        if (it->protocol != IPPROTO_TCP || it->remoteAddress.toString() != address)
            continue;
        const int row = m_model.rowOfKey(it.key());
        if (row >= 0)
            m_model.setCell(it.key(), 2, NetinfoViews::withHost(m_model.rows()[row].cells.value(2), name));
    }
}

bool TForm_Networkinfo::canCloseConnection(int row) const
{
    // Both are tested because FStatType also changes when the new view could not be filled.
    if (FStatType != stConnections || m_model.view() != stConnections || row < 0 || row >= m_model.rowCount())
        return false;
    const QStringList &cells = m_model.rows()[row].cells;
    return cells.value(0) == QLatin1String("TCPv4") && cells.value(3) == QLatin1String("ESTABLISHED");
}

bool TForm_Networkinfo::closeConnection(int row, QString *error)
{
    if (!canCloseConnection(row))
        return false;
    // A copy, since removeKey takes away the row it comes from.
    const QByteArray key = m_model.rows()[row].key;
    const auto socket = m_sockets.constFind(key);
    if (socket == m_sockets.cend())
        return false;
    if (!SocketTable::destroy(*socket, error))
        return false;
    // Row and map entry go together, so the table is right without waiting for the next refresh.
    m_sockets.remove(key);
    m_model.removeKey(key);
    return true;
}

void TForm_Networkinfo::setAutoRefresh(bool on)
{
    if (on)
        m_timer.start();
    else
        m_timer.stop();
}

void TForm_Networkinfo::tick()
{
    QString error;
    // A failed refresh ends the tick before the automatic save, so no report is written from it.
    if (!refresh(&error) && !error.isEmpty()) {
        emit failed(error);
        return;
    }
    if (FAutoSave && !FFileName.isEmpty() && !save(&error))
        emit failed(error);
}

bool TForm_Networkinfo::writeReport(const QString &file, bool append, QString *error)
{
    QFile out(file);
    if (!out.open(append ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error)
            *error = out.errorString();
        return false;
    }
    // The report is in the system's own 8-bit encoding, as other text tools write theirs.
    const QByteArray text = report().toLocal8Bit();
    // Flushing brings out errors such as a full disk here, where they can still be reported, and
    // not unnoticed when the file closes.
    if (out.write(text) != text.size() || !out.flush()) {
        if (error)
            *error = out.errorString();
        return false;
    }
    return true;
}

bool TForm_Networkinfo::save(QString *error)
{
    if (!FDone)
        return false;
    // The cleared error tells the caller that a file name is needed, as opposed to a failed write.
    if (FFileName.isEmpty()) {
        if (error)
            error->clear();
        return false;
    }
    // With appending off, each save replaces the file's content.
    return writeReport(FFileName, FAppendStatistics && QFileInfo::exists(FFileName), error);
}

bool TForm_Networkinfo::saveAs(const QString &file, QString *error)
{
    // Overwrites an existing file whatever the append setting. The name is taken over only after a
    // successful write, so a failure leaves later saves going to the old file.
    if (!FDone || !writeReport(file, false, error))
        return false;
    FFileName = file;
    emit fileNameChanged(file);
    return true;
}
