// The remote serial ports end to end: the real client in a private lab instance, logged in and
// attached to the device "press1" (serial ports on, services connected), with both local ports
// configured. The test plays the technician's serial program on the PC side (the client's pty
// link) and the machine's serial device on the device side (the lab serial server's pty), and
// switches the serial server's faults through labctl.
#include "../connection/connection_lab.h"

#include "client/core/main_controller.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

int OpenRaw(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Reads what is there on fd for up to timeoutMs or until `count` bytes arrived.
QByteArray ReadFor(int fd, qsizetype count, int timeoutMs)
{
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    char buffer[65536];
    while (out.size() < count && timer.elapsed() < timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 50);
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, n);
    }
    return out;
}

// Sends `data` from `from` to `to`, reading as it writes; what arrived, within timeoutMs.
QByteArray Transfer(int from, int to, const QByteArray &data, int timeoutMs, qint64 *elapsedMs)
{
    QByteArray got;
    got.reserve(data.size());
    qsizetype sent = 0;
    QElapsedTimer timer;
    timer.start();
    static char buffer[1 << 16];
    while (got.size() < data.size() && timer.elapsed() < timeoutMs) {
        pollfd p[2] = {{to, POLLIN, 0}, {from, short(sent < data.size() ? POLLOUT : 0), 0}};
        ::poll(p, 2, 100);
        if (sent < data.size() && (p[1].revents & POLLOUT)) {
            const ssize_t n =
                ::write(from, data.constData() + sent, size_t(qMin<qsizetype>(data.size() - sent, 65536)));
            if (n > 0)
                sent += n;
        }
        const ssize_t n = ::read(to, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, n);
    }
    *elapsedMs = timer.elapsed();
    return got;
}

QByteArray Pattern(qsizetype size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = seed;
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = char(x >> 24);
    }
    return out;
}

} // namespace

class TestVcomLabE2E : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo("%s", qPrintable(vcomLog()));
    }
    void serviceConnectStartsBothPorts();
    void applicationTalksToTheDevice();
    void bulkBothWaysByteExact();
    void modemLinesReachTheModel();
    void heldPortRaisesTheTakeOverQuestion();
    void silentServerGivesTheUdpMessage();
    void strayDatagramsAreNotTheAnswer();
    void vpnDisconnectStopsBridgingAndKeepsLocalPorts();
    void takeOverWithTheSetting();

private:
    bool startAttached(bool overwrite, QString *why);
    bool attach();
    QString link(int n) const { return m_lab.home().path() + "/run/velmora/COM3" + QString::number(n); }
    QString devicePty(int n) const { return m_lab.run() + "/serial/port" + QString::number(n); }
    QString log() const { return m_lab.home().log(); }
    // The serial ports' and the information exchange's lines of the client log, for failures.
    QString vcomLog() const
    {
        QStringList lines;
        for (const QString &line : log().split(QLatin1Char('\n')))
            if (line.contains(QLatin1StringView("VCOM")) || line.contains(QLatin1StringView("Orvane")))
                lines << line;
        return lines.join(QLatin1Char('\n')).right(12000);
    }
    bool waitLog(const QString &text, int count, int timeoutMs)
    {
        return ConnectionLab::waitFor([&] { return log().count(text) >= count; }, timeoutMs);
    }
    // The same for the log written after `mark` (a length of the log taken before).
    bool waitNew(qsizetype mark, const QString &text, int count, int timeoutMs)
    {
        return ConnectionLab::waitFor([&] { return log().mid(mark).count(text) >= count; }, timeoutMs);
    }
    // The attachment ends: the information exchange stops the bridging and takes the routes.
    bool detachAll()
    {
        return m_lab.lab({"portal", "detach", "tech@acme"}) &&
               ConnectionLab::waitFor([&] { return !m_lab.hasAnyDeviceRoute(); }, 30000);
    }

    ConnectionLab m_lab{QStringLiteral("tv")};
    QProcess *m_client = nullptr;
};

bool TestVcomLabE2E::startAttached(bool overwrite, QString *why)
{
    if (m_client)
        m_lab.endClient(m_client);
    if (!m_lab.writeEntry({}))
        return *why = "entry", false;
    IniFile settings(m_lab.settingsFile());
    const QString general = QStringLiteral("GENERAL");
    settings.writeString(general, "VCOM1_name", "COM31");
    settings.writeString(general, "VCOM2_name", "COM32");
    settings.writeBool(general, "VCOM1_inactive", false);
    settings.writeBool(general, "VCOM2_inactive", false);
    settings.writeBool(general, "VCOM_overwrite_connection", overwrite);
    if (!settings.save(true))
        return *why = "settings", false;
    m_client = m_lab.startClient({});
    const PageDriver page = m_lab.page();
    QString error;
    if (page.wait("location.href.includes('/localsites/index.html') && !!document.forms.login", 60, &error) !=
        "true")
        return *why = "no start page: " + error, false;
    page.eval("(() => { const f = document.forms.login; f.username.value = 'tech@acme';"
              " f.passwd.value = 'Lab-Pass-1'; f.querySelector('[type=submit]').click(); return true; })()",
              10, &error);
    if (!waitLog("CONNECT: [Login2]", 1, 60000))
        return *why = "no login: " + log(), false;
    // The local ports exist from the start, before any connection.
    if (!QFileInfo(link(1)).isSymLink() || !QFileInfo(link(2)).isSymLink())
        return *why = "no local ports: " + log(), false;
    return attach() || (*why = "no device routes: " + log(), false);
}

bool TestVcomLabE2E::attach()
{
    return m_lab.lab({"portal", "attach", "tech@acme", "press1"}) &&
           ConnectionLab::waitFor([&] { return m_lab.hasDeviceRoutes(); }, 60000);
}

void TestVcomLabE2E::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the lab needs root");
    QVERIFY(QFile::exists(ClientHome::program()));
    QString why;
    QVERIFY2(m_lab.up(&why), qPrintable(why));
    QVERIFY(m_lab.newHome({}));
    QVERIFY2(startAttached(false, &why), qPrintable(why));
}

void TestVcomLabE2E::cleanupTestCase()
{
    if (m_client)
        m_lab.endClient(m_client);
    QVERIFY(m_lab.down());
}

// The portal's information (serial ports on, services connected) starts both ports.
void TestVcomLabE2E::serviceConnectStartsBothPorts()
{
    QVERIFY2(waitLog("VCOM1: TCP connected to 192.168.100.1", 1, 30000), "see the client log below");
    QVERIFY2(waitLog("VCOM2: TCP connected to 192.168.100.1", 1, 30000), "see the client log below");
    QVERIFY(!log().contains("VCOM: Message:"));
}

// A request from the program on the PC reaches the device's serial interface; the answer comes
// back (a Modbus-RTU-style telegram each way).
void TestVcomLabE2E::applicationTalksToTheDevice()
{
    const int app = OpenRaw(link(1));
    QVERIFY(app >= 0);
    const int device = OpenRaw(devicePty(1));
    QVERIFY(device >= 0);
    const QByteArray request = QByteArray::fromHex("010300000002c40b");
    QCOMPARE(::write(app, request.constData(), size_t(request.size())), request.size());
    QCOMPARE(ReadFor(device, request.size(), 5000), request);
    const QByteArray reply = QByteArray::fromHex("010304000100022a32");
    QCOMPARE(::write(device, reply.constData(), size_t(reply.size())), reply.size());
    QCOMPARE(ReadFor(app, reply.size(), 5000), reply);
    ::close(device);
    ::close(app);
}

void TestVcomLabE2E::bulkBothWaysByteExact()
{
    const qsizetype size = qEnvironmentVariableIntValue("VELMORA_VCOM_BULK_MB") > 0
                               ? qsizetype(qEnvironmentVariableIntValue("VELMORA_VCOM_BULK_MB")) << 20
                               : qsizetype(16) << 20;
    const int app = OpenRaw(link(1));
    const int device = OpenRaw(devicePty(1));
    QVERIFY(app >= 0 && device >= 0);
    for (int direction = 0; direction < 2; ++direction) {
        const QByteArray data = Pattern(size, quint32(direction + 7));
        qint64 ms = 0;
        const QByteArray got = direction == 0 ? Transfer(app, device, data, 90000, &ms)
                                              : Transfer(device, app, data, 90000, &ms);
        qInfo("%s: %lld bytes in %lld ms (%.1f MB/s)", direction == 0 ? "PC -> device" : "device -> PC",
              qlonglong(got.size()), qlonglong(ms),
              ms ? double(got.size()) / 1048576.0 / (double(ms) / 1000.0) : 0.0);
        QCOMPARE(got.size(), data.size());
        QCOMPARE(QCryptographicHash::hash(got, QCryptographicHash::Sha256),
                 QCryptographicHash::hash(data, QCryptographicHash::Sha256));
    }
    ::close(device);
    ::close(app);
}

// The device's modem lines reach the port's model (the status window's check boxes).
void TestVcomLabE2E::modemLinesReachTheModel()
{
    QVERIFY(m_lab.lab({"serial", "lines", "1", "cts=0", "dsr=1", "dcd=0"}));
    QVERIFY2(waitLog("VCOM1: device lines CTS=0 DSR=1 DCD=0", 1, 10000), "see the client log below");
    QVERIFY(m_lab.lab({"serial", "lines", "1", "cts=1", "dsr=1", "dcd=1"}));
    QVERIFY2(waitLog("VCOM1: device lines CTS=1 DSR=1 DCD=1", 1, 10000), "see the client log below");
}

// A serial interface held by another computer: the question (answered No where nobody can see
// it), no connection for that port, the other port connects.
void TestVcomLabE2E::heldPortRaisesTheTakeOverQuestion()
{
    QVERIFY(detachAll());
    QVERIFY(m_lab.lab({"serial", "fault", "held-by", "10.9.9.9", "1"}));
    const qsizetype mark = log().size();
    QVERIFY(attach());
    QVERIFY2(
        waitNew(mark,
                "VCOM: Question: This device is already in use by another computer with IP = 10.9.9.9\r\n"
                "Would you like to overwrite this connection?",
                1, 30000),
        "see the client log below");
    QVERIFY2(waitNew(mark, "VCOM2: TCP connected", 1, 30000), "see the client log below");
    QVERIFY(!log().mid(mark).contains("VCOM1: TCP connected"));
    // Only the held interface asks: this computer's own earlier connection was released.
    QCOMPARE(log().mid(mark).count("VCOM: Question:"), 1);
}

void TestVcomLabE2E::silentServerGivesTheUdpMessage()
{
    QVERIFY(detachAll());
    QVERIFY(m_lab.lab({"serial", "fault", "clear"}));
    QVERIFY(m_lab.lab({"serial", "fault", "udp-silent", "on"}));
    const qsizetype mark = log().size();
    QVERIFY(attach());
    const QString message =
        "VCOM: Message: Connection to the serial COM/UDP service on 192.168.100.1 could not be "
        "established. Please check the serial COM settings on your device.";
    QVERIFY2(waitNew(mark, message, 2, 30000), "see the client log below");
    QVERIFY(!log().mid(mark).contains("TCP connected"));
}

// Decoys from the device's other UDP port and from its tunnel address reach the client before
// every reply ("9": held, were it taken): the client takes only the device's reply from the port
// it asked, so nothing looks held and both ports connect.
void TestVcomLabE2E::strayDatagramsAreNotTheAnswer()
{
    QVERIFY(detachAll());
    QVERIFY(m_lab.lab({"serial", "fault", "clear"}));
    QVERIFY(m_lab.lab({"serial", "fault", "stray", "on"}));
    const qsizetype mark = log().size();
    QVERIFY(attach());
    QVERIFY2(waitNew(mark, "VCOM1: TCP connected", 1, 30000), "see the client log below");
    QVERIFY2(waitNew(mark, "VCOM2: TCP connected", 1, 30000), "see the client log below");
    QVERIFY(!log().mid(mark).contains("VCOM: Question:"));
    QVERIFY(m_lab.lab({"serial", "fault", "clear"}));
}

// The VPN goes: the bridging stops (each port released), the local ports stay.
void TestVcomLabE2E::vpnDisconnectStopsBridgingAndKeepsLocalPorts()
{
    QVERIFY(detachAll());
    QVERIFY(m_lab.lab({"serial", "fault", "clear"}));
    qsizetype mark = log().size();
    QVERIFY(attach());
    QVERIFY2(waitNew(mark, "VCOM1: TCP connected", 1, 30000), "see the client log below");
    QVERIFY2(waitNew(mark, "VCOM2: TCP connected", 1, 30000), "see the client log below");
    mark = log().size();
    const PageDriver page = m_lab.page();
    QString error;
    QCOMPARE(
        page.eval("(() => { document.forms.logout.querySelector('[type=submit]').click(); return true; })()",
                  10, &error),
        QByteArray("true"));
    QVERIFY2(waitNew(mark, "VCOM1: TCP closed", 1, 60000), "see the client log below");
    QVERIFY2(waitNew(mark, "VCOM2: TCP closed", 1, 60000), "see the client log below");
    QTRY_VERIFY_WITH_TIMEOUT(!m_lab.tunnelUp(), 60000);
    QVERIFY(QFileInfo(link(1)).isSymLink() && QFileInfo(link(2)).isSymLink());
    const int app = OpenRaw(link(1));
    QVERIFY(app >= 0);
    ::close(app);
}

void TestVcomLabE2E::takeOverWithTheSetting()
{
    QVERIFY(m_lab.lab({"serial", "fault", "held-by", "10.9.9.9", "1"}));
    QString why;
    QVERIFY2(startAttached(true, &why), qPrintable(why));
    QVERIFY2(waitLog("VCOM1: TCP connected to 192.168.100.1", 1, 40000), "see the client log below");
    QVERIFY(!log().contains("VCOM: Question:"));
    QByteArray status;
    RunLabCtl({"serial", "status"}, &status);
    QVERIFY2(!status.contains("10.9.9.9"), status.constData());
    m_lab.lab({"serial", "fault", "clear"});
}

QTEST_GUILESS_MAIN(TestVcomLabE2E)
#include "tst_vcom_lab_e2e.moc"
