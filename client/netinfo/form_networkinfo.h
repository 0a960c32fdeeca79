// TForm_Networkinfo: the network information window's logic apart from its widgets: the view on
// show, building it fresh or refreshing it in place from the kernel's tables, and the report.
#pragma once

#include "client/netinfo/netinfo_table_model.h"
#include "client/netinfo/netinfo_views.h"

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QString>

class TForm_Networkinfo : public QObject
{
    Q_OBJECT
public:
    explicit TForm_Networkinfo(QObject *parent = nullptr);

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
    // "A&ll Endpoints": refreshes the connections view when it is on show.
    void setAllEndpoints(bool on);

    // The report of the view on show: title block, header, rule and rows, lines ending in CR LF.
    QString report(const QDateTime &when = QDateTime::currentDateTime()) const;

signals:
    // "Updating..." or "Ready", and the view's name: the status bar's two panels.
    void statusChanged(const QString &state, const QString &viewName);

private:
    QList<NetinfoRow> readRows(TStatType view, QString *error);

    bool FDone = true;
    bool FViewChanged = false;
    TStatType FStatType = stRoute;
    int FIfIndex = -1;
    ConnectionOptions m_connectionOptions;
    NetinfoTableModel m_model;
    QLocale m_locale;
};
