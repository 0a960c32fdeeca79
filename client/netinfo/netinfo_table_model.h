// The list of the network information window as a table model: the current view's columns and
// rows, refreshed in place (rows found by key, new rows at the end, gone rows removed).
#pragma once

#include "client/netinfo/netinfo_views.h"

#include <QAbstractTableModel>
#include <QHash>

class NetinfoTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    // Drops every row and column and shows the view's columns and rows.
    void rebuild(TStatType view, const QList<NetinfoRow> &rows);
    // Rewrites the view's updated cells of the rows whose key is known, appends the others and
    // removes, from the last to the first, the rows whose key is not among rows.
    // extraColumns are rewritten as well (texts whose form changed with an option).
    void refresh(const QList<NetinfoRow> &rows, const QList<int> &extraColumns = {});
    // Removes the row with the key; false when there is none.
    bool removeKey(const QByteArray &key);
    // Drops everything, columns included ("the list has no columns").
    void clear();

    bool hasColumns() const { return m_hasColumns; }
    TStatType view() const { return m_view; }
    const QList<NetinfoRow> &rows() const { return m_rows; }
    int rowOfKey(const QByteArray &key) const { return m_index.value(key, -1); }
    // Sets one cell of a row found by key (a resolver's answer); false when the row is gone.
    bool setCell(const QByteArray &key, int column, const QString &text);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    void reindexFrom(int first);

    TStatType m_view = stRoute;
    bool m_hasColumns = false;
    QList<NetinfoRow> m_rows;
    QHash<QByteArray, int> m_index;
};
