// What happens to the bytes a local application writes: the send timer's interval, the ports that
// send each read at once, and the 8192-byte buffer with its flush rules.
#include "client/vcom/send_buffer.h"

#include <QTest>

#include <limits>

class TestSendBuffer : public QObject
{
    Q_OBJECT
private slots:
    void sendInterval_data()
    {
        QTest::addColumn<int>("timingValue1");
        QTest::addColumn<double>("treiberMulti");
        QTest::addColumn<int>("interval");
        QTest::newRow("100 x 0.1") << 100 << 0.1 << 10;
        QTest::newRow("default 1 x 0.1 computes to 0") << 1 << 0.1 << 0;
        QTest::newRow("4 x 0.1 rounds down") << 4 << 0.1 << 0;
        QTest::newRow("6 x 0.1 rounds up") << 6 << 0.1 << 1;
        QTest::newRow("1 x 0.5: half to even 0") << 1 << 0.5 << 0;
        QTest::newRow("3 x 0.5: half to even 2") << 3 << 0.5 << 2;
        QTest::newRow("5 x 0.5: half to even 2") << 5 << 0.5 << 2;
        QTest::newRow("7 x 0.5: half to even 4") << 7 << 0.5 << 4;
        QTest::newRow("1000 x 1") << 1000 << 1.0 << 1000;
        QTest::newRow("factor 0") << 100 << 0.0 << 0;
        QTest::newRow("negative timing value") << -50 << 0.1 << 0;
        QTest::newRow("beyond int") << std::numeric_limits<qint32>::max() << 10.0
                                    << std::numeric_limits<int>::max();
    }
    void sendInterval()
    {
        QFETCH(int, timingValue1);
        QFETCH(double, treiberMulti);
        QFETCH(int, interval);
        QCOMPARE(SendBuffer::sendInterval(timingValue1, treiberMulti), interval);
    }

    void sendsEachRead_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("atOnce");
        QTest::newRow("port 2, GT-MPI-NET") << 2 << "GT-MPI-NET" << true;
        QTest::newRow("port 2, contained") << 2 << "S7-GT-MPI-NET-2" << true;
        QTest::newRow("port 1, GT-MPI-NET") << 1 << "GT-MPI-NET" << false;
        QTest::newRow("port 2, other driver") << 2 << "ID1" << false;
        QTest::newRow("port 2, lower case") << 2 << "gt-mpi-net" << false;
        QTest::newRow("port 2, no ID") << 2 << "" << false;
    }
    void sendsEachRead()
    {
        QFETCH(int, port);
        QFETCH(QString, id);
        QFETCH(bool, atOnce);
        QCOMPARE(SendBuffer::sendsEachRead(port, id), atOnce);
    }

    // Offers of the given sizes, one after another; after each offer the sizes of the payloads
    // that must leave at once, the bytes taken and whether the timer starts. A final timer flush
    // sends the rest. The bytes leave in the order they were offered, none lost or repeated.
    void gathersAndFlushes_data()
    {
        QTest::addColumn<int>("interval");
        QTest::addColumn<bool>("sendEachRead");
        QTest::addColumn<QList<int>>("offers");
        QTest::addColumn<QStringList>("steps"); // "sent sizes|taken|timer"
        QTest::addColumn<int>("rest");

        QTest::newRow("a telegram waits for the timer")
            << 10 << false << QList<int>{32} << QStringList{"|32|timer"} << 32;
        QTest::newRow("reads gather into one payload")
            << 10 << false << QList<int>{10, 20, 2} << QStringList{"|10|timer", "|20|timer", "|2|timer"}
            << 32;
        QTest::newRow("an interval of 0 sends each read at once")
            << 0 << false << QList<int>{32, 5} << QStringList{"32|32|", "5|5|"} << 0;
        QTest::newRow("GT-MPI-NET sends each read at once")
            << 10 << true << QList<int>{32} << QStringList{"32|32|"} << 0;
        QTest::newRow("exactly full is no overflow")
            << 10 << false << QList<int>{8000, 192} << QStringList{"|8000|timer", "|192|timer"} << 8192;
        QTest::newRow("an overflowing read sends the buffer first")
            << 10 << false << QList<int>{8000, 500} << QStringList{"|8000|timer", "8000|500|timer"} << 500;
        QTest::newRow("one byte over a full buffer")
            << 10 << false << QList<int>{8192, 1} << QStringList{"|8192|timer", "8192|1|timer"} << 1;
        QTest::newRow("10000 into an empty buffer: 8192 now, the rest with the next event")
            << 10 << false << QList<int>{10000, 1808} << QStringList{"|8192|timer", "8192|1808|timer"}
            << 1808;
        QTest::newRow("10000 after gathered bytes: buffer first, then 8192")
            << 10 << false << QList<int>{100, 10000} << QStringList{"|100|timer", "100|8192|timer"} << 8192;
        QTest::newRow("10000 at once with interval 0")
            << 0 << false << QList<int>{10000, 1808} << QStringList{"8192|8192|", "1808|1808|"} << 0;
    }
    void gathersAndFlushes()
    {
        QFETCH(int, interval);
        QFETCH(bool, sendEachRead);
        QFETCH(QList<int>, offers);
        QFETCH(QStringList, steps);
        QFETCH(int, rest);

        SendBuffer buffer;
        buffer.configure(interval, sendEachRead);
        QByteArray written, sent;
        int seed = 0;
        for (qsizetype i = 0; i < offers.size(); ++i) {
            QByteArray offer(offers[i], Qt::Uninitialized);
            for (char &c : offer)
                c = char(seed++ % 251);
            const SendBuffer::Outcome outcome = buffer.take(offer);
            written += offer.left(outcome.taken);
            seed -= int(offer.size() - outcome.taken); // untaken bytes are offered again
            QStringList sizes;
            for (const QByteArray &payload : outcome.sendNow) {
                QVERIFY(payload.size() <= SendBuffer::Capacity);
                sizes << QString::number(payload.size());
                sent += payload;
            }
            const QString step = sizes.join(',') + '|' + QString::number(outcome.taken) + '|' +
                                 (outcome.startTimer ? QStringLiteral("timer") : QString());
            QCOMPARE(step, steps[i]);
        }
        QCOMPARE(buffer.size(), rest);
        sent += buffer.flush();
        QCOMPARE(buffer.size(), 0);
        QCOMPARE(sent, written);
        QVERIFY(buffer.flush().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSendBuffer)
#include "tst_send_buffer.moc"
