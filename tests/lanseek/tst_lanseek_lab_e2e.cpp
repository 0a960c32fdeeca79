// The Layer-2 bridge end to end: the real client connects in a private lab instance with the
// bridge switched on (and its logs), is attached to the device, and starts the bridge in its
// orvaneserv; the lab's bridge partner on the device and the machine host's device-search
// answers are on the other side. What a search tool on the PC sends on the TAP device and what
// comes back there is sent and captured with packet sockets in the lab's pc namespace. The cases
// run in order on one connection; the last one logs out.
#include "../connection/connection_lab.h"
#include "lanseek_frames.h"
#include "service_harness.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace lanseek_test;

namespace {

// A socket made inside the named network namespace (it stays there), or -1.
int SocketIn(const QString &ns, int domain, int type, int protocol, unsigned *ifIndexOfTap0 = nullptr)
{
    int fd = -1;
    InNetworkNamespace(ns, [&] {
        fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
        if (ifIndexOfTap0)
            *ifIndexOfTap0 = if_nametoindex("tap0");
    });
    return fd;
}

struct Seen {
    QByteArray frame;
    bool outgoing = false; // sent on the TAP device (by the PC), not received there
};

// Every frame on the PC's TAP device, both ways, and frames sent onto it as a search tool sends.
class PcTap
{
public:
    bool open(const QString &ns)
    {
        m_fd = SocketIn(ns, AF_PACKET, SOCK_RAW, htons(ETH_P_ALL), &m_ifIndex);
        if (m_fd < 0 || m_ifIndex == 0)
            return false;
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = int(m_ifIndex);
        return ::bind(m_fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
    }
    ~PcTap()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool send(const QByteArray &frame) const
    {
        return ::send(m_fd, frame.constData(), size_t(frame.size()), 0) == frame.size();
    }
    // The first frame within `ms` that `match` takes.
    std::optional<Seen> find(const std::function<bool(const Seen &)> &match, int ms)
    {
        QElapsedTimer t;
        t.start();
        char buffer[4096];
        while (t.elapsed() < ms) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
            if (n <= 0)
                continue;
            const Seen seen{QByteArray(buffer, n), from.sll_pkttype == PACKET_OUTGOING};
            if (match(seen))
                return seen;
        }
        return std::nullopt;
    }

private:
    int m_fd = -1;
    unsigned m_ifIndex = 0;
};

QString ReadText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool IsEtherType(const QByteArray &f, std::uint16_t type)
{
    return f.size() >= 14 && f.mid(12, 2) == Be16(type);
}

} // namespace

class TestLanseekLabE2E : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void identifyReachesTheMachineAndTheAnswerComesBack();
    void lldpOfTheMachineIsNotLoopedBack();
    void etherNetIpBroadcastReachesTheRouterWhole();
    void datagramFromAnotherAddressChangesNothing();
    void logoutStopsTheBridgeAndItsThreads();

private:
    QJsonObject partner() const; // the partner's counters
    QByteArray command(const QByteArray &line);
    int serviceThreads() const;
    QString tapAddress() const;

    ConnectionLab m_lab{QStringLiteral("tl")};
    QProcess *m_client = nullptr;
    LineClient m_service;
    PcTap m_tap;
    QByteArray m_machineMac; // "3E-49-…"
    int m_idleThreads = 0;
};

QJsonObject TestLanseekLabE2E::partner() const
{
    QFile f(m_lab.run() + "/peer-bridge-partner.json");
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

QByteArray TestLanseekLabE2E::command(const QByteArray &line)
{
    bool ok = false;
    const QByteArray reply = m_service.exchange(line + "\r\n", &ok, 8000);
    return ok ? reply : QByteArray("<no reply>");
}

int TestLanseekLabE2E::serviceThreads() const
{
    return int(QDir(QStringLiteral("/proc/%1/task").arg(m_lab.service()->processId()))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

QString TestLanseekLabE2E::tapAddress() const
{
    // "tap0 UP 10.0.1.12/24 …"
    const QList<QByteArray> words =
        m_lab.ipPc({"-4", "-br", "addr", "show", "dev", "tap0"}).simplified().split(' ');
    return words.size() >= 3 ? QString::fromLatin1(words.at(2)).section(u'/', 0, 0) : QString();
}

void TestLanseekLabE2E::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the lab needs root");
    QVERIFY(QFile::exists(ClientHome::program()));
    QString why;
    QVERIFY2(m_lab.up(&why), qPrintable(why));
    QVERIFY(m_lab.newHome({.password = QStringLiteral("Lab-Pass-1")}));
    {
        IniFile settings(m_lab.settingsFile());
        settings.writeBool(QStringLiteral("GENERAL"), QStringLiteral("L2ovl3_enable"), true);
        settings.writeBool(QStringLiteral("GENERAL"), QStringLiteral("L2ovl3_Log_enable"), true);
        QVERIFY(settings.save(true));
    }
    m_service = LineClient(ConnectInNamespace(m_lab.prefix() + "-pc"));
    QVERIFY(m_service.connectTo(7800));
    QTest::qWait(1100); // the bridge is initialised one second after the service's start
    m_idleThreads = serviceThreads();

    ClientHome &home = m_lab.home();
    m_client = m_lab.startClient({"u:tech@acme", "p:Lab-Pass-1", "l:lab", "c"});
    QVERIFY(m_client->waitForStarted(5000));
    QTRY_VERIFY2_WITH_TIMEOUT(home.log().contains("CONNECT: [Login2]"),
                              qPrintable(home.log() + m_client->readAll()), 90000);
    QVERIFY(m_lab.lab({"portal", "attach", "tech@acme", "press1"}));
    QTRY_VERIFY2_WITH_TIMEOUT(m_lab.serviceLog().contains("[StartL2ovL3], Result: OK"),
                              qPrintable(m_lab.serviceLog() + home.log()), 60000);
    QVERIFY2(m_lab.serviceLog().contains("[telnet], l2ovl3_start tap,10.0.1.2,7801,192.168.100.1,0,,1"),
             qPrintable(m_lab.serviceLog()));
    // The client logs the start once its answer is in.
    QTRY_VERIFY2_WITH_TIMEOUT(home.log().contains("CommunicateOrvane: Lanseek Info=10.0.1.2,7801,0, Log = 1"),
                              qPrintable(home.log()), 10000);
    QCOMPARE(serviceThreads(), m_idleThreads + 2);
    QVERIFY(m_tap.open(m_lab.prefix() + "-pc"));
    QFile machine(m_lab.run() + "/peer-machine-l2.json");
    QVERIFY(machine.open(QIODevice::ReadOnly));
    m_machineMac =
        QByteArray::fromHex(QJsonDocument::fromJson(machine.readAll())["mac"].toString().toLatin1());
    QCOMPARE(m_machineMac.size(), 6);
}

void TestLanseekLabE2E::cleanupTestCase()
{
    m_service.close();
    if (m_client)
        m_lab.endClient(m_client);
    QVERIFY(m_lab.down());
}

void TestLanseekLabE2E::identifyReachesTheMachineAndTheAnswerComesBack()
{
    const char *tool = "02-00-00-DC-00-01"; // the search tool's source MAC on the TAP device
    const QByteArray identify = DcpIdentify(tool, 0x5EA2C401);
    const int fromPc = partner()["from_pc"].toInt();
    QVERIFY(m_tap.send(identify));
    // The machine's identify response, written onto the TAP device by the bridge.
    const auto answer = m_tap.find(
        [&](const Seen &s) {
            return s.outgoing && IsEtherType(s.frame, 0x8892) && s.frame.left(6) == Mac(tool) &&
                   s.frame.mid(6, 6) == m_machineMac && s.frame.mid(14, 2) == QByteArray::fromHex("feff") &&
                   s.frame.mid(18, 4) == QByteArray::fromHex("5ea2c401");
        },
        10000);
    QVERIFY2(answer, qPrintable(QJsonDocument(partner()).toJson()));
    QVERIFY(answer->frame.contains("machine-1"));
    // The partner writes its counters at most five times a second.
    QTRY_VERIFY_WITH_TIMEOUT(partner()["from_pc"].toInt() > fromPc, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(partner()["last"].toObject()["from_pc"].toString().toLatin1(), identify.toHex(),
                              3000);
    QCOMPARE(command("l2ovl3_getmacs"), "OK," + m_machineMac.toHex('-').toUpper() + "\r\n");
    const QString link = ReadText(m_lab.home().path() + "/logs/l2ovl3_l2.txt");
    QVERIFY2(link.contains("L3 < L2: 02-00-00-DC-00-01 > 01-0E-CF-00-00-00 Proto = 8892 Len =46"),
             qPrintable(link));
    QVERIFY(
        link.contains("L3 > L2: 02-00-00-DC-00-01 < " + m_machineMac.toHex('-').toUpper() + " Proto = 8892"));
}

void TestLanseekLabE2E::lldpOfTheMachineIsNotLoopedBack()
{
    // The machine sends LLDP every 2 s; the partner carries it to the PC, where it appears on the
    // TAP device and must not go back.
    const int sentBefore = partner()["sent_to_pc"].toInt();
    const auto lldp = m_tap.find(
        [&](const Seen &s) { return IsEtherType(s.frame, 0x88CC) && s.frame.mid(6, 6) == m_machineMac; },
        6000);
    QVERIFY(lldp);
    QTRY_VERIFY_WITH_TIMEOUT(partner()["sent_to_pc"].toInt() >= sentBefore + 2, 8000);
    QTest::qWait(500);
    QCOMPARE(partner()["looped_back"].toInt(), 0);
}

void TestLanseekLabE2E::etherNetIpBroadcastReachesTheRouterWhole()
{
    const int fd = SocketIn(m_lab.prefix() + "-pc", AF_INET, SOCK_DGRAM, 0);
    QVERIFY(fd >= 0);
    const int on = 1;
    QCOMPARE(::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    QCOMPARE(::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "tap0", 4), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(44818);
    to.sin_addr.s_addr = htonl(0xFFFFFFFF);
    const QByteArray listIdentity = QByteArray::fromHex("63000000000000000000000000000000000000000000e2e2");
    const int before = partner()["to_router"].toInt();
    QCOMPARE(::sendto(fd, listIdentity.constData(), size_t(listIdentity.size()), 0,
                      reinterpret_cast<const sockaddr *>(&to), sizeof to),
             ssize_t(listIdentity.size()));
    ::close(fd);
    const auto broadcast = m_tap.find(
        [&](const Seen &s) {
            return s.outgoing && IsEtherType(s.frame, 0x0800) && s.frame.endsWith(listIdentity);
        },
        3000);
    QVERIFY(broadcast);
    QTRY_VERIFY_WITH_TIMEOUT(partner()["to_router"].toInt() > before, 5000);
    QCOMPARE(partner()["last"].toObject()["to_router"].toString().toLatin1(), broadcast->frame.toHex());
}

void TestLanseekLabE2E::datagramFromAnotherAddressChangesNothing()
{
    // The machine host sends a frame straight to the bridge's port: not from the partner or the
    // router, so it is not written onto the TAP device and its source is not learned.
    const QString pc = tapAddress();
    QVERIFY(!pc.isEmpty());
    const int fd = SocketIn(m_lab.prefix() + "-machine", AF_INET, SOCK_DGRAM, 0);
    QVERIFY(fd >= 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7801);
    to.sin_addr.s_addr = htonl(QHostAddress(pc).toIPv4Address());
    const QByteArray stray = Ether("FF-FF-FF-FF-FF-FF", "02-66-66-66-66-66", 0x8892, QByteArray("stray"));
    const QByteArray macsBefore = command("l2ovl3_getmacs");
    for (int i = 0; i < 3; ++i)
        QCOMPARE(::sendto(fd, stray.constData(), size_t(stray.size()), 0,
                          reinterpret_cast<const sockaddr *>(&to), sizeof to),
                 ssize_t(stray.size()));
    ::close(fd);
    // The datagrams reach the PC (seen arriving on the TAP device), the frame never goes out.
    QVERIFY(m_tap.find([&](const Seen &s) { return !s.outgoing && s.frame.endsWith(stray); }, 3000));
    QVERIFY(!m_tap.find([&](const Seen &s) { return s.outgoing && s.frame == stray; }, 1500));
    QCOMPARE(command("l2ovl3_getmacs"), macsBefore);
    const QString data = ReadText(m_lab.home().path() + "/logs/l2ovl3data.txt");
    QVERIFY2(data.contains("dropped: not the partner 10.0.1.2 nor the router 192.168.100.1"),
             qPrintable(data.right(3000)));
}

void TestLanseekLabE2E::logoutStopsTheBridgeAndItsThreads()
{
    const PageDriver page = m_lab.page();
    QString error;
    QCOMPARE(page.wait("typeof velmoraEnvironment !== 'undefined' && velmoraEnvironment.vpn_state === '4'",
                       30, &error),
             QByteArray("true"));
    QCOMPARE(
        page.eval("(() => { document.forms.logout.querySelector('[type=submit]').click(); return true; })()",
                  10, &error),
        QByteArray("true"));
    // A generation-"1" logout ends the tunnel; the bridge stops on the client's l2ovl3_stop or,
    // without one, when the tunnel's TAP device goes.
    const auto stopped = [&] {
        const QString log = m_lab.serviceLog();
        return log.contains("[telnet], l2ovl3_stop") ||
               log.contains("[L2ovL3], TAP device tap0 is gone: the bridge stops");
    };
    QTRY_VERIFY2_WITH_TIMEOUT(stopped(), qPrintable(m_lab.serviceLog().right(3000)), 30000);
    qInfo("bridge stopped by %s",
          m_lab.serviceLog().contains("[telnet], l2ovl3_stop") ? "l2ovl3_stop" : "the TAP device going");
    QTRY_VERIFY_WITH_TIMEOUT(!m_lab.tunnelUp(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(serviceThreads(), m_idleThreads, 5000);
    QCOMPARE(command("l2ovl3_getmacs"), QByteArray("FAIL\r\n"));
    QVERIFY(ReadText(m_lab.home().path() + "/logs/l2ovl3data.txt").contains("Capture Stopped"));
}

QTEST_GUILESS_MAIN(TestLanseekLabE2E)
#include "tst_lanseek_lab_e2e.moc"
