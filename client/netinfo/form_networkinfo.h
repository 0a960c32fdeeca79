// TForm_Networkinfo: the network information window's logic apart from its widgets: the view on
// show, building it fresh or refreshing it in place from the kernel's tables, and the report.
#pragma once

#include "client/netinfo/netinfo_table_model.h"
#include "client/netinfo/netinfo_views.h"

#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class TForm_Networkinfo : public QObject
{
    Q_OBJECT
public:
    explicit TForm_Networkinfo(QObject *parent = nullptr);
    ~TForm_Networkinfo() override;

    NetinfoTableModel *model() { return &m_model; }
    TStatType statType() const { return FStatType; }
    int ifIndex() const { return FIfIndex; }
    bool done() const { return FDone; }
    ConnectionOptions connectionOptions() const { return m_connectionOptions; }
    void setLocale(const QLocale &locale) { m_locale = locale; }

    // Shows the view: a fresh build when it differs from the one on show or the list has no
    // columns (the interface choice then goes back to all), else an in-place refresh. Does nothing
    // while a build runs. Gives false with the system's text when a table cannot be read.
    bool showView(TStatType view, QString *error = nullptr);
    bool refresh(QString *error = nullptr) { return showView(FStatType, error); }
    // The "Statistics" button: the next view of the cycle.
    bool showNextView(QString *error = nullptr) { return showView(NetinfoViews::next(FStatType), error); }
    // The interface of the interface statistics, -1 for all; refreshes that view when it is on show.
    void setIfIndex(int ifIndex);
    // The same without refreshing (auto-refresh shows it on its next tick).
    void setIfIndexOnly(int ifIndex) { FIfIndex = ifIndex; }
    // "A&ll Endpoints": refreshes the connections view when it is on show.
    void setAllEndpoints(bool on);

    // "By Na&me": marks the address texts for redrawing and refreshes the connections view on show.
    void setByName(bool on);
    // The PC's host name that "By Na&me" shows for local and unspecified addresses.
    void setHostName(const QString &name) { m_connectionOptions.hostName = name; }
    // How many resolvers were started, for checking that an address is resolved once.
    int resolverStarts() const { return m_resolverStarts; }
    bool resolving() const;
    int runningResolvers() const { return m_running; }

    // "Clo&se Connection" is possible for a TCPv4 row in the ESTABLISHED state of the connections view.
    bool canCloseConnection(int row) const;
    // Resets the connection of the row; on success the row is gone, else error holds the system's text.
    bool closeConnection(int row, QString *error = nullptr);

    // "AutoRefre&sh": each tick refreshes the view on show and then, with AutoSave and a file
    // known, saves.
    void setAutoRefresh(bool on);
    bool autoRefresh() const { return m_timer.isActive(); }
    void setInterval(int milliseconds) { m_timer.setInterval(milliseconds); }
    int interval() const { return m_timer.interval(); }
    void setAppendStatistics(bool on) { FAppendStatistics = on; }
    void setAutoSave(bool on) { FAutoSave = on; }
    QString fileName() const { return FFileName; }
    void setFileName(const QString &file) { FFileName = file; }

    // "&Save": writes the report to the known file, appending with AppendStatistics when it exists.
    // Nothing while a build runs; false with an empty error when no file is known yet (ask for one).
    bool save(QString *error = nullptr);
    // "Save &As...": replaces the file with the report and makes it the known file.
    bool saveAs(const QString &file, QString *error = nullptr);

    // The report of the view on show: title block, header, rule and rows, lines ending in CR LF.
    QString report(const QDateTime &when = QDateTime::currentDateTime()) const;

signals:
    void fileNameChanged(const QString &file);
    // A refresh or save from the timer failed.
    void failed(const QString &message);
    // "Updating..." or "Ready", and the view's name: the status bar's two panels.
    void statusChanged(const QString &state, const QString &viewName);

private:
    struct Resolution {
        bool running = false;
        int error = 0;
        QString name;
    };
    struct ResolverChannel;

    QList<NetinfoRow> readRows(TStatType view, QString *error);
    QString remoteName(const QHostAddress &address);
    void resolved(const QString &address, int error, const QString &name);
    void startResolvers();
    bool writeReport(const QString &file, bool append, QString *error);
    void tick();

    bool FDone = true;
    bool FViewChanged = false;
    TStatType FStatType = stRoute;
    int FIfIndex = -1;
    ConnectionOptions m_connectionOptions;
    NetinfoTableModel m_model;
    QLocale m_locale;
    QHash<QByteArray, SocketRecord> m_sockets; // the connections view's rows' sockets
    QHash<QString, Resolution> m_names;        // by numeric remote address
    std::shared_ptr<ResolverChannel> m_channel;
    int m_resolverStarts = 0;
    static constexpr int MaxResolvers = 8;
    QList<QHostAddress> m_waiting; // addresses whose resolver waits for a free turn
    int m_running = 0;
    QTimer m_timer;
    bool FAppendStatistics = false;
    bool FAutoSave = false;
    QString FFileName;
};
