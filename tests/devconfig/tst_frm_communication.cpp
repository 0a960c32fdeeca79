// The protocol module against a scripted unit on loopback: waits that end only on their own
// reply, the stop-and-wait transfer block by block, keep-alives in long waits, time-outs, the
// scan records and the same-address warning.
#include "client/devconfig/frm_communication.h"
#include "unit_replies.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

namespace {

// A unit on 127.0.0.1:25353 whose answers the test scripts: reply(request) gives the datagrams
// to send back (each optionally after a delay).
struct ScriptedUnit : QObject {
    QUdpSocket socket;
    // Holds each datagram in order of arrival, keep-alives included, so a size check on it also
    // proves that nothing extra was sent.
    QList<QByteArray> requests;
    // May stay unset: the unit then records requests and answers none, as in the scan test.
    std::function<QList<QPair<int, QByteArray>>(const QByteArray &)> reply;
    QHostAddress peer;
    quint16 peerPort = 0;

    // Starts recording and answering, and returns whether the port could be bound. Callers must
    // check the result, since a failed bind leaves a unit that hears nothing.
    bool open()
    {
        connect(&socket, &QUdpSocket::readyRead, this, [this] {
            // One readyRead may stand for several datagrams, and the signal does not come again
            // while some are left unread, so the queue is drained here.
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram d = socket.receiveDatagram();
                requests << d.data();
                peer = d.senderAddress();
                peerPort = quint16(d.senderPort());
                if (!reply)
                    continue;
                for (const auto &[delay, bytes] : reply(d.data())) {
                    // The delayed send needs its own copy of the address: another datagram may
                    // overwrite peer before the timer fires, and a 6500 ms answer would then go to
                    // the wrong port.
                    const QHostAddress to = peer;
                    const quint16 port = peerPort;
                    // With this as context object, deleting the unit cancels answers still
                    // waiting. Even a delay of 0 goes through the event loop, so answers leave
                    // after the slot has returned.
                    QTimer::singleShot(delay, this,
                                       [this, to, port, b = bytes] { socket.writeDatagram(b, to, port); });
                }
            }
        });
        return socket.bind(QHostAddress::LocalHost, UnitPort,
                           QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
    }
    // Filters the record by command and sub-command, bytes 2 and 3 after the two length bytes.
    // requestsOf(0, 0) therefore gives the keep-alives.
    QList<QByteArray> requestsOf(quint8 cmd, quint8 sub) const
    {
        QList<QByteArray> out;
        // The size test comes first because indexing a datagram of fewer than 4 bytes would read
        // past its end.
        for (const QByteArray &r : requests)
            if (r.size() >= 4 && quint8(r[2]) == cmd && quint8(r[3]) == sub)
                out << r;
        return out;
    }
};

// Acknowledges a request by sending its own command and sub-command back at once. The request must
// hold at least 4 bytes, as nothing is checked here.
QList<QPair<int, QByteArray>> Echo(const QByteArray &req, const QByteArray &payload = {})
{
    return {{0, BuildFrame(quint8(req[2]), quint8(req[3]), payload)}};
}

} // namespace

class TestFrmCommunication : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void readingRepliesItsOwnText_data();
    void readingRepliesItsOwnText();
    void timeoutLeavesValueAndSwitchesOff();
    void lanWithEmptySerialSendsNothing();
    void transferBlocks_data();
    void transferBlocks();
    void unansweredBlockStopsBeforeEnd();
    void missingFileFails();
    void activationWaitSendsKeepAlives();
    void scanRecordsAndSameAddressWarning();
    void unopenableAddressFails();
    void portIsNotSharedAndOnlyTheAskedUnitIsHeard();

private:
    // Made anew by init() for each test row, so trace, scan list and time-out flag never carry
    // over.
    TFrm_Communication *comm = nullptr;
    ScriptedUnit *unit = nullptr;
    // Lives as long as the test object, so files written by one test are still there in the next.
    // A file that must be absent needs a name no other test uses, such as none.zel.
    QTemporaryDir dir;
};

// Runs before each data row, not just each test function. The unit listens before the module opens
// its socket, and the destination is set to loopback first, so requests reach the scripted unit
// instead of a real network.
void TestFrmCommunication::init()
{
    unit = new ScriptedUnit;
    QVERIFY2(unit->open(), "127.0.0.1:25353 is taken");
    comm = new TFrm_Communication;
    comm->vBroadcastIP = QStringLiteral("127.0.0.1");
    QVERIFY(comm->ServerActive(true, QStringLiteral("127.0.0.1")));
}

// Both fixed ports must be free again before the next init(), which binds them anew. A leaked
// module would make that init() fail, because its port is not shared.
void TestFrmCommunication::cleanup()
{
    delete comm;
    delete unit;
}

// The column which selects the call: 0 firmware, 1 serial number, 2 LAN. With strayFirst, three
// answers to other requests arrive before the right one.
void TestFrmCommunication::readingRepliesItsOwnText_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<bool>("strayFirst");
    QTest::newRow("firmware") << 0 << false;
    QTest::newRow("firmware after a late reboot reply and a foreign answer") << 0 << true;
    QTest::newRow("serial after stray replies") << 1 << true;
    QTest::newRow("LAN after stray replies") << 2 << true;
}

// Checks that a reading call takes its text from the matching reply alone, then closes the socket.
// If any stray reply ended the wait, value would hold that reply's text or the call would fail.
void TestFrmCommunication::readingRepliesItsOwnText()
{
    QFETCH(int, which);
    QFETCH(bool, strayFirst);
    unit->reply = [&](const QByteArray &req) {
        QList<QPair<int, QByteArray>> out;
        const quint8 sub = quint8(req[3]);
        if (strayFirst) {
            out << qMakePair(0, BuildFrame(0x21, 0x01, "late reboot"));
            // Same kind of reply but another reading: a serial request (0x03) gets a firmware
            // answer (0x05), the others get a serial answer. Comparing the command alone would
            // accept it.
            out << qMakePair(10, BuildFrame(0x02, sub == 0x03 ? 0x05 : 0x03, "other reading"));
            out << qMakePair(20, BuildFrame(0x21, 0x02, "other wildcard"));
        }
        // The LAN answer is the four raw bytes of 192.168.0.10. The explicit length 4 is needed
        // because the third byte is zero and would end a plain C string.
        const QByteArray text = sub == 0x05   ? QByteArray("Version 3.2.1 --")
                                : sub == 0x03 ? QByteArray("S1")
                                              : QByteArray("\xc0\xa8\x00\x0a", 4);
        // Strays leave at 0, 10 and 20 ms, so 60 ms places the real answer behind them.
        out << qMakePair(strayFirst ? 60 : 0, BuildFrame(0x01, sub, text));
        return out;
    };
    QString value = QStringLiteral("old");
    bool ok = false;
    if (which == 0)
        ok = comm->CMD_RD_Firmware(QStringLiteral("S1"), value);
    else if (which == 1)
        ok = comm->CMD_RD_Serialnumber(QStringLiteral("S1"), value);
    else
        ok = comm->CMD_RD_LAN(QStringLiteral("S1"), value);
    QVERIFY(ok);
    // Indexed by which. The LAN entry keeps its zero byte as a character, so the comparison covers
    // four characters, not two.
    const QStringList expected = {QStringLiteral("Version 3.2.1 --"), QStringLiteral("S1"),
                                  QString::fromLatin1("\xc0\xa8\x00\x0a", 4)};
    QCOMPARE(value, expected.at(which));
    QVERIFY(!comm->active());
    // Stray replies must not trigger a repeat of the request.
    QCOMPARE(unit->requests.size(), 1);
    QCOMPARE(unit->requests.first().mid(4), SerialPayload("S1"));
}

// The unit does answer, but with a reboot and a file block reply, so this covers a wait that hears
// traffic and still has to run out.
void TestFrmCommunication::timeoutLeavesValueAndSwitchesOff()
{
    unit->reply = [](const QByteArray &) {
        return QList<QPair<int, QByteArray>>{{0, BuildFrame(0x21, 0x01)}, {5, BuildFrame(0x31, 0x03)}};
    };
    QString version = QStringLiteral("before");
    QElapsedTimer t;
    t.start();
    QVERIFY(!comm->CMD_RD_Firmware(QStringLiteral("S9"), version));
    // The lower bound leaves 100 ms of timer tolerance under the 2000 ms wait. The upper bound
    // would catch a wait that starts again with each stray reply or runs twice.
    QVERIFY(t.elapsed() >= 1900);
    QVERIFY(t.elapsed() < 3000);
    QCOMPARE(version, QStringLiteral("before"));
    QVERIFY(comm->bTimeOutWaitForData);
    QVERIFY(!comm->active());
    // A 2000 ms wait sends no keep-alive.
    QCOMPARE(unit->requestsOf(0, 0).size(), 0);
}

// An empty serial number is refused before anything is sent. Unlike the timed-out firmware
// reading, which leaves its argument alone, this call empties lan.
void TestFrmCommunication::lanWithEmptySerialSendsNothing()
{
    QString lan = QStringLiteral("x");
    QVERIFY(!comm->CMD_RD_LAN(QString(), lan));
    QVERIFY(lan.isEmpty());
    // The unit records requests only while the event loop runs. Without this pause the count would
    // be 0 even if a request had been sent.
    QTest::qWait(50);
    QCOMPARE(unit->requests.size(), 0);
}

// Blocks carry at most 1000 bytes of content. A file of exactly 1000 bytes must not be followed by
// an empty block, and an empty file has no block at all, only start and end.
void TestFrmCommunication::transferBlocks_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("blocks");
    QTest::newRow("2500 bytes") << 2500 << QList<int>{1000, 1000, 500};
    QTest::newRow("exactly 1000") << 1000 << QList<int>{1000};
    QTest::newRow("empty file") << 0 << QList<int>{};
}

// Follows one whole transfer: a start request, the blocks, one end request, each acknowledged by
// Echo. The blocks are then joined and compared with the file.
void TestFrmCommunication::transferBlocks()
{
    QFETCH(int, size);
    QFETCH(QList<int>, blocks);
    QByteArray content;
    // The pattern repeats after 256 bytes, which does not divide 1000, so blocks differ: the first
    // starts with 3, the second with 91. Swapped or repeated blocks therefore show up in the
    // comparison.
    for (int i = 0; i < size; ++i)
        content.append(char((i * 7 + 3) & 0xFF));
    const QString path = dir.filePath(QStringLiteral("T.S1.cfg.zelq"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    // Closing flushes the buffered bytes to disk before FileTransfer opens the same path.
    f.close();
    unit->reply = [](const QByteArray &req) { return Echo(req); };
    QVERIFY(comm->FileTransfer(QStringLiteral("S1"), path));
    QVERIFY(!comm->active());
    const auto start = unit->requestsOf(0x31, 0x01);
    QCOMPARE(start.size(), 1);
    // The unit gets the bare file name, without the local directory, closed by a zero byte.
    QCOMPARE(start.first().mid(4), SerialPayload("S1") + QByteArray("T.S1.cfg.zelq") + QByteArray(1, '\0'));
    const auto content_ = unit->requestsOf(0x31, 0x03);
    QCOMPARE(content_.size(), blocks.size());
    QByteArray received;
    for (int i = 0; i < blocks.size(); ++i) {
        // 4 header bytes, 3 for the serial number S1 with its zero byte, then the content: a full
        // block has 1007 bytes.
        QCOMPARE(content_.at(i).size(), 4 + 3 + blocks.at(i));
        QCOMPARE(content_.at(i).mid(4, 3), SerialPayload("S1"));
        received += content_.at(i).mid(7);
    }
    QCOMPARE(received, content);
    QCOMPARE(unit->requestsOf(0x31, 0x02).size(), 1);
    // The end request must come last, since it tells the unit that the content is complete.
    QCOMPARE(unit->requests.last().toHex(), BuildFrame(0x31, 0x02, SerialPayload("S1")).toHex());
}

// 3500 bytes would need four blocks. After the unanswered second one the transfer must fail
// without repeating it, sending a third, or sending the end request, which would present a partial
// file as finished.
void TestFrmCommunication::unansweredBlockStopsBeforeEnd()
{
    const QString path = dir.filePath(QStringLiteral("big.zel"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(3500, 'q'));
    f.close();
    // Counts the blocks that arrive, including the unanswered one: the && below reaches the
    // increment only for sub-command 0x03.
    int blocksAnswered = 0;
    unit->reply = [&](const QByteArray &req) {
        // The second block gets only answers to other requests, never its own.
        if (quint8(req[3]) == 0x03 && ++blocksAnswered == 2)
            return QList<QPair<int, QByteArray>>{{0, BuildFrame(0x31, 0x01)}, {0, BuildFrame(0x21, 0x01)}};
        return Echo(req);
    };
    QVERIFY(!comm->FileTransfer(QStringLiteral("S1"), path));
    QCOMPARE(unit->requestsOf(0x31, 0x03).size(), 2);
    QCOMPARE(unit->requestsOf(0x31, 0x02).size(), 0);
}

// Leaves open whether a start request goes out. What counts is that neither content nor an end
// request follows for a file that does not exist.
void TestFrmCommunication::missingFileFails()
{
    unit->reply = [](const QByteArray &req) { return Echo(req); };
    QVERIFY(!comm->FileTransfer(QStringLiteral("S1"), dir.filePath(QStringLiteral("none.zel"))));
    QCOMPARE(unit->requestsOf(0x31, 0x03).size(), 0);
    QCOMPARE(unit->requestsOf(0x31, 0x02).size(), 0);
}

void TestFrmCommunication::activationWaitSendsKeepAlives()
{
    // The unit answers the activation after 6.5 s: the wait sends a keep-alive every 3 s to
    // the last destination meanwhile.
    unit->reply = [](const QByteArray &req) {
        if (quint8(req[2]) == 0x21)
            return QList<QPair<int, QByteArray>>{{6500, BuildFrame(0x21, 0x02, "activated")}};
        // Keep-alives get no answer, and the wait must carry on regardless. The list type is
        // spelled out so that both returns of the lambda have the same type.
        return QList<QPair<int, QByteArray>>{};
    };
    QString response;
    QVERIFY(comm->ActivateConfig(QStringLiteral("S1"), QStringLiteral("KVR7"),
                                 QStringLiteral("/x/T.S1.c.zel"), 2, response));
    QCOMPARE(response, QStringLiteral("activated"));
    // Keep-alives are due at 3 s and 6 s; the third, at 9 s, would come after the answer at 6.5 s.
    QCOMPARE(unit->requestsOf(0, 0).size(), 2);
    QCOMPARE(unit->requestsOf(0, 0).first().toHex(), QByteArray("00020000"));
    const auto wildcard = unit->requestsOf(0x21, 0x02);
    QCOMPARE(wildcard.size(), 1);
    // Mode 2 gives the cp_cfg command. The local directory /x is replaced by /var/tmp, and the
    // command has no closing zero byte, unlike the file name in a start request.
    QCOMPARE(wildcard.first().mid(4),
             SerialPayload("S1") + "/etc/rc.d/init.d/cfg cp_cfg /var/tmp/T.S1.c.zel");
    QCOMPARE(TFrm_Communication::ActivationCommand(QStringLiteral("/d/a.zelq"), 1),
             QStringLiteral("/bin/config_man.sh /var/tmp/a.zelq"));
}

// Scan answers come in through the callback, not through a blocking wait, so the test polls with
// QTRY_COMPARE. Two different units with one address must raise a single warning.
void TestFrmCommunication::scanRecordsAndSameAddressWarning()
{
    QList<tunitdata> seen;
    QSignalSpy warnings(comm, &TFrm_Communication::warning);
    comm->ScanNetwork([&](const tunitdata &u) { seen << u; });
    // The units answer the PC's port directly (the request itself went to the limited broadcast).
    QUdpSocket sender;
    // Port 0 lets the system choose a free port for the sender.
    QVERIFY(sender.bind(QHostAddress::LocalHost, 0));
    const QHostAddress pc(QStringLiteral("127.0.0.1"));
    sender.writeDatagram(ScanReply("T1", "one", "1", Addressing(1)), pc, UnitClientPort);
    sender.writeDatagram(ScanReply("T1", "two words", "2", Addressing(10)), pc, UnitClientPort);
    // This reply has one item too few and must be dropped. The later counts of 3 prove it, as they
    // would be 4 otherwise.
    sender.writeDatagram(ScanReply("T2", "bad", "3", Addressing(1), {"v"}), pc, UnitClientPort);
    QTRY_COMPARE(seen.size(), 2);
    QCOMPARE(warnings.size(), 0); // 192.168.0.1 and 192.168.0.10 only begin alike
    sender.writeDatagram(ScanReply("T3", "three", "4", Addressing(10)), pc, UnitClientPort);
    QTRY_COMPARE(seen.size(), 3);
    QTRY_COMPARE(warnings.size(), 1);
    QCOMPARE(warnings.first().at(0).toString(), QStringLiteral("Attention"));
    QCOMPARE(warnings.first().at(1).toString(),
             QStringLiteral("Attention: There are Devices with the same IP-Address!"));
    QCOMPARE(seen.at(1).name, QStringLiteral("two words"));
    QCOMPARE(comm->Scanlist.size(), 3);
    // Switching the socket clears the callback; a new scan starts a new list of addresses.
    comm->ServerActive(true, QStringLiteral("127.0.0.1"));
    QVERIFY(!comm->CallScan);
    comm->ScanNetwork([&](const tunitdata &u) { seen << u; });
    QCOMPARE(comm->Scanlist.size(), 0);
    // The same address as before, but the list was emptied, so it is not a duplicate in this scan.
    sender.writeDatagram(ScanReply("T3", "three", "4", Addressing(10)), pc, UnitClientPort);
    QTRY_COMPARE(seen.size(), 4);
    // Gives a wrongly raised second warning time to arrive before the count is checked.
    QTest::qWait(50);
    QCOMPARE(warnings.size(), 1);
    // 240 is the sub-command 0xF0 of the scan reply in decimal.
    QVERIFY(comm->trace().contains(QStringLiteral("UDPRead: CMD1:240")));
}

// A failed opening must be reported by ServerActive, leave the module inactive and make the next
// command fail too.
void TestFrmCommunication::unopenableAddressFails()
{
    // An address no adapter has: the socket cannot open and nothing is sent.
    QVERIFY(!comm->ServerActive(true, QStringLiteral("192.0.2.77")));
    QVERIFY(!comm->active());
    QString v;
    QVERIFY(!comm->CMD_RD_Firmware(QStringLiteral("S1"), v));
    QVERIFY(comm->trace().contains(QStringLiteral("Server: Active = 0, IP = 192.0.2.77")));
}

void TestFrmCommunication::portIsNotSharedAndOnlyTheAskedUnitIsHeard()
{
    // Another program cannot bind the PC's port beside the module's socket, however it asks.
    for (const auto mode : {QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint,
                            QUdpSocket::BindMode(QUdpSocket::DefaultForPlatform)}) {
        // A fresh socket for each bind mode, so one attempt cannot influence the next.
        QUdpSocket thief;
        QVERIFY(!thief.bind(QHostAddress::LocalHost, UnitClientPort, mode));
    }
    // Binding to the any-address also covers loopback, so it has to be refused as well.
    QUdpSocket anyAddress;
    QVERIFY(!anyAddress.bind(QHostAddress::AnyIPv4, UnitClientPort,
                             QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));

    // The request goes to the unit at 127.0.0.1; a forged answer from another address comes
    // first and is ignored, the unit's own answer ends the wait.
    QUdpSocket forger;
    QVERIFY(forger.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    unit->reply = [&](const QByteArray &req) {
        // Command and sub-command fit the request, so only the sender's address tells this answer
        // from the real one. It is sent at once, the real one 100 ms later.
        forger.writeDatagram(BuildFrame(0x01, quint8(req[3]), "Version 6.6.6 --"), QHostAddress::LocalHost,
                             UnitClientPort);
        return QList<QPair<int, QByteArray>>{{100, BuildFrame(0x01, quint8(req[3]), "Version 1.2.3 --")}};
    };
    QString version;
    QVERIFY(comm->CMD_RD_Firmware(QStringLiteral("S1"), version));
    QCOMPARE(version, QStringLiteral("Version 1.2.3 --"));
    QVERIFY(comm->trace().contains(
        QStringLiteral("UDPRead: datagram from 127.0.0.2 ignored: not a unit that was asked")));
}

// Sockets, timers and QTRY_COMPARE need an event loop, hence a core application, but no display.
QTEST_GUILESS_MAIN(TestFrmCommunication)
#include "tst_frm_communication.moc"
