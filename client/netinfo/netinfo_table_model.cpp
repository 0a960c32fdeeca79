/*
 * Keeps the rows in a list and, beside it, a hash from each row's key to its position, which must
 * agree whenever an operation ends. A rebuild resets the model and takes a new view's columns; a
 * refresh matches incoming rows by key and reports just the changes, so that attached views can
 * keep selection and scroll position. A refresh works in three steps: rewriting cells of known
 * rows, removing rows that were not seen, then appending new ones. Changes to the set of rows sit
 * between Qt's begin and end calls, as the model contract demands.
 */
#include "client/netinfo/netinfo_table_model.h"

#include <QSet>

// The view type is kept; only the column flag makes the column count zero until the next rebuild.
void NetinfoTableModel::clear()
{
    beginResetModel();
    m_rows.clear();
    m_index.clear();
    m_hasColumns = false;
    endResetModel();
}

void NetinfoTableModel::rebuild(TStatType view, const QList<NetinfoRow> &rows)
{
    beginResetModel();
    m_view = view;
    m_hasColumns = true;
    m_rows.clear();
    m_index.clear();
    // A key given twice in one table counts once: the first entry makes the row.
    for (const NetinfoRow &row : rows) {
        if (m_index.contains(row.key))
            continue;
        m_index.insert(row.key, int(m_rows.size()));
        m_rows.append(row);
    }
    endResetModel();
}

// Rewrites the positions from first to the end; entries of removed keys must already be gone, as
// nothing is deleted here.
void NetinfoTableModel::reindexFrom(int first)
{
    for (int i = first; i < m_rows.size(); ++i)
        m_index.insert(m_rows[i].key, i);
}

bool NetinfoTableModel::removeKey(const QByteArray &key)
{
    const int at = rowOfKey(key);
    if (at < 0)
        return false;
    beginRemoveRows(QModelIndex(), at, at);
    // The entry goes while the row still exists, because key may refer to the row's own copy.
    m_index.remove(key);
    m_rows.remove(at);
    endRemoveRows();
    // Rows behind the removed one moved up by one, so their stored positions are renewed.
    reindexFrom(at);
    return true;
}

void NetinfoTableModel::refresh(const QList<NetinfoRow> &rows, const QList<int> &extraColumns)
{
    const QList<int> updated = NetinfoViews::spec(m_view).updatedColumns + extraColumns;
    QSet<QByteArray> seen;
    seen.reserve(rows.size());
    // These pointers refer into rows, which stays unchanged for the whole call.
    QList<const NetinfoRow *> added;
    for (const NetinfoRow &row : rows) {
        seen.insert(row.key);
        const auto found = m_index.constFind(row.key);
        if (found == m_index.cend()) {
            added.append(&row);
            continue;
        }
        const int at = *found;
        NetinfoRow &current = m_rows[at];
        int firstChanged = -1, lastChanged = -1;
        for (int column : updated) {
            const QString &text = row.cells.value(column);
            // A missing cell reads as empty text, so a short row is lengthened only when there is
            // real text to store.
            if (current.cells.value(column) == text)
                continue;
            while (current.cells.size() <= column)
                current.cells.append(QString());
            current.cells[column] = text;
            // One signal spans the lowest to the highest changed column: changes in 2 and 5 report
            // 2 to 5. Min and max are needed because extra columns may come in any order.
            firstChanged = firstChanged < 0 ? column : std::min(firstChanged, column);
            lastChanged = std::max(lastChanged, column);
        }
        if (firstChanged >= 0)
            emit dataChanged(index(at, firstChanged), index(at, lastChanged));
    }
    // Gone rows go from the last to the first, in runs, so that each removal is one signal.
    int lowestRemoved = int(m_rows.size());
    // Going backwards keeps the positions still to be visited valid. With A B C D E and only A and
    // D seen, E goes first, then B and C as one run, and lowestRemoved ends at 1.
    for (int i = int(m_rows.size()) - 1; i >= 0;) {
        if (seen.contains(m_rows[i].key)) {
            --i;
            continue;
        }
        int first = i;
        while (first > 0 && !seen.contains(m_rows[first - 1].key))
            --first;
        beginRemoveRows(QModelIndex(), first, i);
        for (int k = first; k <= i; ++k)
            m_index.remove(m_rows[k].key);
        m_rows.remove(first, i - first + 1);
        endRemoveRows();
        lowestRemoved = first;
        i = first - 1;
    }
    // When only the tail went, or nothing did, no surviving row has moved.
    if (lowestRemoved < m_rows.size())
        reindexFrom(lowestRemoved);
    if (!added.isEmpty()) {
        // A key given twice in one table counts once: the first entry makes the row.
        QList<const NetinfoRow *> unique;
        QSet<QByteArray> addedKeys;
        for (const NetinfoRow *row : added)
            if (!addedKeys.contains(row->key)) {
                addedKeys.insert(row->key);
                unique.append(row);
            }
        const int first = int(m_rows.size());
        // Qt expects an inclusive range: two new rows after five are 5 to 6. A non-empty added
        // list leaves at least one unique row, so the range is never inverted.
        beginInsertRows(QModelIndex(), first, first + int(unique.size()) - 1);
        for (const NetinfoRow *row : unique)
            m_rows.append(*row);
        // Done before endInsertRows, whose signal may make a listener look up a new key.
        reindexFrom(first);
        endInsertRows();
    }
}

bool NetinfoTableModel::setCell(const QByteArray &key, int column, const QString &text)
{
    const int at = rowOfKey(key);
    if (at < 0)
        return false;
    // Pads a short row so that the column exists before it is assigned.
    while (m_rows[at].cells.size() <= column)
        m_rows[at].cells.append(QString());
    m_rows[at].cells[column] = text;
    emit dataChanged(index(at, column), index(at, column));
    return true;
}

// A table has no child rows, so a valid parent gives 0.
int NetinfoTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int NetinfoTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() || !m_hasColumns ? 0 : int(NetinfoViews::spec(m_view).columns.size());
}

QVariant NetinfoTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return QVariant();
    // A row with fewer cells than columns shows empty text for the rest.
    if (role == Qt::DisplayRole)
        return m_rows[index.row()].cells.value(index.column());
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue((NetinfoViews::spec(m_view).columns.value(index.column()).rightAligned
                                        ? Qt::AlignRight
                                        : Qt::AlignLeft) |
                                   Qt::AlignVCenter);
    return QVariant();
}

QVariant NetinfoTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || !m_hasColumns)
        return QVariant();
    const NetinfoColumn column = NetinfoViews::spec(m_view).columns.value(section);
    if (role == Qt::DisplayRole)
        return column.caption;
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue((column.rightAligned ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    return QVariant();
}
