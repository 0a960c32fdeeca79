// The local end of a remote serial port on a real pseudo-terminal: the test plays the serial
// application, opening the published link with open(2) and changing its termios as such a
// program does.
#include "platform/vsport/vsport.h"
#include "tests/vcom/pty_application.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

} // namespace

class TestVSPort : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_runtime;

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        if (::access("/dev/ptmx", R_OK | W_OK) != 0)
            QSKIP("no /dev/ptmx here");
    }

    void linkIsPublishedAndHeld()
    {
        VSPort port;
        QVERIFY(port.CreatePortEx(QStringLiteral("COM7")));
        const QString link = m_runtime.path() + QStringLiteral("/velmora/COM7");
        QCOMPARE(port.portPath(), link);
        QFileInfo info(link);
        QVERIFY(info.isSymLink());
        QCOMPARE(info.symLinkTarget(), port.slavePath());
        QVERIFY(port.slavePath().startsWith(QLatin1StringView("/dev/pts/")));
        QVERIFY(VSPort::NameHeldByAnother(7));
        QVERIFY(!VSPort::NameHeldByAnother(8));

        // A second port, as another client would make, cannot take the name; ResetBus leaves a
        // living port alone.
        VSPort other;
        QVERIFY(!other.CreatePortEx(QStringLiteral("COM7")));
        VSPort::ResetBus();
        QVERIFY(QFileInfo(link).isSymLink());
        QVERIFY(!port.CreatePortEx(QStringLiteral("COM9"))); // one name per port

        QVERIFY(port.Delete());
        QVERIFY(!QFileInfo::exists(link) && !QFileInfo(link).isSymLink());
        QVERIFY(!VSPort::NameHeldByAnother(7));
        QVERIFY(!port.Delete());
        QVERIFY(other.CreatePortEx(QStringLiteral("COM7")));
    }

    void staleLinksAreDroppedByResetBus()
    {
        const QString dir = VSPort::LinkDirectory();
        QVERIFY(QDir().mkpath(dir));
        // A crashed client's leftovers: a link to a vanished pty and its free lock file.
        QVERIFY(QFile::link(QStringLiteral("/dev/pts/999999"), dir + QStringLiteral("/COM12")));
        QFile lock(dir + QStringLiteral("/.COM12.lock"));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.close();
        QVERIFY(!VSPort::NameHeldByAnother(12));
        VSPort live;
        QVERIFY(live.CreatePortEx(QStringLiteral("COM13")));
        VSPort::ResetBus();
        QVERIFY(!QFileInfo(dir + QStringLiteral("/COM12")).isSymLink());
        QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/.COM12.lock")));
        QVERIFY(QFileInfo(dir + QStringLiteral("/COM13")).isSymLink());
        // A stale link does not keep a new port from its name.
        QVERIFY(QFile::link(QStringLiteral("/dev/pts/999998"), dir + QStringLiteral("/COM14")));
        VSPort next;
        QVERIFY(next.CreatePortEx(QStringLiteral("COM14")));
        QCOMPARE(QFileInfo(dir + QStringLiteral("/COM14")).symLinkTarget(), next.slavePath());
    }

    void openCloseAndModemLinesFollow()
    {
        VSPort port;
        QVERIFY(port.CreatePortEx(QStringLiteral("COM3")));
        QSignalSpy openClose(&port, &VSPort::OnOpenClose);
        QSignalSpy dtr(&port, &VSPort::OnDTR);
        QSignalSpy rts(&port, &VSPort::OnRTS);
        QTest::qWait(3 * VSPort::PollIntervalMs);
        QCOMPARE(openClose.count(), 0);
        QVERIFY(!port.IsOpened());

        for (int round = 0; round < 2; ++round) {
            const int fd = OpenApp(port.portPath());
            QVERIFY(fd >= 0);
            QTRY_VERIFY_WITH_TIMEOUT(port.IsOpened(), 2000);
            QCOMPARE(openClose.takeLast().at(0).toBool(), true);
            QCOMPARE(dtr.takeLast().at(0).toBool(), true);
            QCOMPARE(rts.takeLast().at(0).toBool(), true);
            QVERIFY(port.DTR() && port.RTS());
            ::close(fd);
            QTRY_VERIFY_WITH_TIMEOUT(!port.IsOpened(), 2000);
            QCOMPARE(openClose.takeLast().at(0).toBool(), false);
            QCOMPARE(dtr.takeLast().at(0).toBool(), false);
            QVERIFY(!port.DTR() && !port.RTS());
        }
        // Lines from the device are kept for the window, whatever the application does.
        QSignalSpy lines(&port, &VSPort::modemLinesChanged);
        port.SetCTS(true);
        port.SetDCD(true);
        port.SetDCD(true);
        QCOMPARE(lines.count(), 2);
        QVERIFY(port.CTS() && port.DCD() && !port.DSR());
    }

    void lineSettingsOfTheApplication()
    {
        VSPort port;
        QVERIFY(port.CreatePortEx(QStringLiteral("COM4")));
        QSignalSpy baud(&port, &VSPort::OnBaudRate);
        QSignalSpy lineControl(&port, &VSPort::OnLineControl);
        QSignalSpy handflow(&port, &VSPort::OnHandflow);
        const int fd = OpenApp(port.portPath());
        QVERIFY(fd >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(port.IsOpened(), 2000);
        // On open the settings the slave starts with: raw 9600 8N1.
        QTRY_COMPARE(baud.count(), 1);
        QCOMPARE(baud.last().at(0).toInt(), 9600);
        QCOMPARE(lineControl.last(), (QList<QVariant>{8, 0, 0}));

        termios t{};
        QCOMPARE(::tcgetattr(fd, &t), 0);
        ::cfsetospeed(&t, B19200);
        ::cfsetispeed(&t, B19200);
        t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
        t.c_cflag &= ~PARODD;
        t.c_lflag = 0; // as many programs do: this clears EXTPROC too
        QCOMPARE(::tcsetattr(fd, TCSANOW, &t), 0);
        QTRY_COMPARE_WITH_TIMEOUT(baud.last().at(0).toInt(), 19200, 2000);
        // The pty driver keeps character size 8 and no parity whatever the application asks;
        // stop bits and flow control arrive.
        QTRY_COMPARE(lineControl.last(), (QList<QVariant>{8, 2, 0}));
        QTRY_COMPARE(handflow.last().at(0).toInt(), 0x08);
        QCOMPARE(handflow.last().at(1).toInt(), 0x80);

        // A second change after EXTPROC was cleared is still seen.
        QCOMPARE(::tcgetattr(fd, &t), 0);
        ::cfsetospeed(&t, B115200);
        t.c_cflag = (t.c_cflag & ~(CSIZE | CSTOPB | CRTSCTS)) | CS8 | PARODD | PARENB | CMSPAR;
        QCOMPARE(::tcsetattr(fd, TCSANOW, &t), 0);
        QTRY_COMPARE_WITH_TIMEOUT(baud.last().at(0).toInt(), 115200, 2000);
        QTRY_COMPARE(lineControl.last(), (QList<QVariant>{8, 0, 0}));
        QTRY_COMPARE(handflow.last().at(0).toInt(), 0);
        ::close(fd);
    }

    void bytesBothWaysByteExact()
    {
        VSPort port;
        QVERIFY(port.CreatePortEx(QStringLiteral("COM5")));
        QCOMPARE(port.Write(QByteArrayLiteral("dropped while closed")), 20);
        const int fd = OpenApp(port.portPath());
        QVERIFY(fd >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(port.IsOpened(), 2000);

        // Application -> port: 2 MB of every byte value, read in pieces the way the data path
        // takes them (bytes left unread are announced again).
        QByteArray sent(2 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < sent.size(); ++i)
            sent[i] = char((i * 7 + i / 251) & 0xff);
        QByteArray got;
        connect(&port, &VSPort::OnRxChar, this, [&](int count) {
            QCOMPARE_GT(count, 0);
            got += port.Read(qMin(count, 8192));
        });
        qsizetype written = 0;
        QElapsedTimer timer;
        timer.start();
        while ((written < sent.size() || got.size() < sent.size()) && timer.elapsed() < 20000) {
            if (written < sent.size()) {
                const ssize_t n = ::write(fd, sent.constData() + written, size_t(sent.size() - written));
                if (n > 0)
                    written += n;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        QCOMPARE(got.size(), sent.size());
        QCOMPARE(QCryptographicHash::hash(got, QCryptographicHash::Sha256),
                 QCryptographicHash::hash(sent, QCryptographicHash::Sha256));
        disconnect(&port, &VSPort::OnRxChar, this, nullptr);

        // Port -> application: more than the pty holds, queued and handed over as it reads.
        QByteArray back(1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < back.size(); ++i)
            back[i] = char((i * 13) & 0xff);
        QCOMPARE(port.Write(back), int(back.size()));
        QVERIFY(port.pendingOutput() > 0);
        const QByteArray received = AppRead(fd, back.size(), 20000);
        QCOMPARE(received.size(), back.size());
        QVERIFY(received == back);
        QTRY_COMPARE(port.pendingOutput(), 0);
        ::close(fd);
    }
};

QTEST_GUILESS_MAIN(TestVSPort)
#include "tst_vsport.moc"
