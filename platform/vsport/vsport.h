// The local end of a remote serial port: a pseudo-terminal whose slave an application opens under
// the port's COM name, published as the symlink <runtime directory>/velmora/COMn.
//
// What a pty carries and what it cannot:
// - bytes both ways, byte-exact (the slave starts in raw mode);
// - the application's open and close, seen on the master as the hang-up that shows while nobody
//   holds the slave (checked every PollIntervalMs while the port is closed);
// - the application's line settings (speed, stop bits, flow control, special characters),
//   reported through packet mode with EXTPROC whenever the slave's termios changes; the pty
//   driver forces 8 data bits and no parity, so those two always read 8 and none;
// - no modem lines: a pty has no modem-control ioctls. DTR and RTS follow the open state, as a
//   real UART raises them on open and drops them on close; CTS, DSR and DCD set from the device
//   are kept here (and shown) but the application cannot read them.
//
// A name is held by a port for as long as the port lives: a lock file ".COMn.lock" beside the
// link stays flock()ed by the owner, so another client sees a live link and a crashed client's
// link is recognisably stale.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;

class VSPort : public QObject
{
    Q_OBJECT
public:
    static constexpr int PollIntervalMs = 20;
    // Bytes the application has not yet read that the port keeps before refusing more.
    static constexpr qsizetype OutputQueueLimit = 4 * 1024 * 1024;

    explicit VSPort(QObject *parent = nullptr);
    ~VSPort() override;

    // The directory of the links: $XDG_RUNTIME_DIR/velmora (or the private /tmp fallback).
    static QString LinkDirectory();
    // The full path an application opens for "COM" + number.
    static QString LinkPath(int number);
    // True when another living port (of this or another client) holds "COM" + number.
    static bool NameHeldByAnother(int number);

    // Creates the pty and its link; the name is "COM" + a number. False when the name is held,
    // the link cannot be made or no pty is available. A port holds one name at a time.
    bool CreatePortEx(const QString &portName);
    // Removes the link and the pty; false when no port was created.
    bool Delete();
    // Drops the stale links of this user's clients (a link whose owner is gone); live ports, of
    // this client or another, are left alone.
    static void ResetBus();

    bool created() const { return m_master >= 0; }
    QString portName() const { return m_name; }
    QString portPath() const { return m_linkPath; }
    QString slavePath() const { return m_slavePath; }
    bool IsOpened() const { return m_opened; }

    // Up to count bytes the application wrote; returns the number copied.
    int Read(char *buffer, int count);
    QByteArray Read(int count);
    int available() const { return int(m_input.size()); }
    // Hands bytes to the application; returns the number accepted (fewer only when the queue of
    // unread bytes is full, none while no port exists). Bytes written while the application
    // has the port closed are dropped, as a UART's line is not listened to.
    int Write(const char *buffer, int count);
    int Write(const QByteArray &data) { return Write(data.constData(), int(data.size())); }
    // Bytes accepted by Write that the pty has not yet taken.
    qsizetype pendingOutput() const { return m_output.size(); }

    // The modem status lines from the device: kept and reported, not readable by the application.
    void SetCTS(bool on);
    void SetDSR(bool on);
    void SetDCD(bool on);
    bool CTS() const { return m_cts; }
    bool DSR() const { return m_dsr; }
    bool DCD() const { return m_dcd; }
    // The line mapping of the port: kept only (a pty has no lines to map).
    void SetWiring(int dtr, int rts, int out1, int out2);
    bool DTR() const { return m_dtr; }
    bool RTS() const { return m_rts; }

signals:
    void OnRxChar(int count);
    void OnDTR(bool dtr);
    void OnRTS(bool rts);
    void OnOpenClose(bool opened);
    void OnBaudRate(int rate);
    // stopBits: 0 one, 1 one and a half, 2 two; parity: 0 none, 1 odd, 2 even, 3 mark, 4 space.
    void OnLineControl(int wordLength, int stopBits, int parity);
    // controlHandshake bit 0x08: CTS handshake; flowReplace bit 0x80: RTS handshake, 0x01 XON/XOFF
    // on output, 0x02 XON/XOFF on input.
    void OnHandflow(int controlHandshake, int flowReplace, int xonLimit, int xoffLimit);
    void OnSpecialChars(int eofChar, int errorChar, int breakChar, int eventChar, int xonChar, int xoffChar);
    void OnTimeouts();
    // The modem status lines changed (SetCTS, SetDSR, SetDCD).
    void modemLinesChanged();
    // The queue of bytes for the application fell below half its limit after having been above.
    void outputDrained();

private:
    void pollOpenState();
    void readMaster();
    void writeMaster();
    void setOpened(bool opened);
    void reportTermios(bool always);
    void scheduleRxChar();

    int m_master = -1;
    int m_lockFd = -1;
    QString m_name, m_linkPath, m_slavePath, m_lockPath;
    bool m_opened = false;
    bool m_dtr = false, m_rts = false, m_cts = false, m_dsr = false, m_dcd = false;
    int m_wiring[4] = {0, 0, 0, 0};
    QByteArray m_input, m_output;
    bool m_outputWasHigh = false;
    QSocketNotifier *m_readNotifier = nullptr, *m_writeNotifier = nullptr;
    QTimer m_poll, m_rxAgain;
    // The line settings last reported, to report only changes.
    int m_lastBaud = -1, m_lastWord = -1, m_lastStop = -1, m_lastParity = -1, m_lastHand = -1,
        m_lastFlow = -1;
    QByteArray m_lastSpecial;
};
