#pragma once

#include "datasource.h"
#include "memtable.h"

#include <QAbstractTableModel>
#include <QPointer>

namespace kv {

/// Item model over a table, read in place (no copy of the rows). Columns are the table's visible
/// fields with their display labels; cells show the fields' display text (get-text handlers
/// applied). An edit moves the table onto the row, puts it into edit, stores the text through
/// the field's set-text and posts. A text the field refuses leaves the row in edit state with
/// its value unchanged; a refused post cancels the edit. Both emit editFailed.
class MemTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    /// Extra roles.
    enum Role {
        ValueRole = Qt::UserRole + 1, ///< the field's value as a variant
        DisplayWidthRole,             ///< header: the field's display width in characters
        FieldNameRole,                ///< header: the field name
    };

    /// A model bound to nothing.
    explicit MemTableModel(QObject *parent = nullptr);
    /// A model over `table`.
    explicit MemTableModel(MemTable *table, QObject *parent = nullptr);
    /// A model that follows `source` (and the table it is bound to).
    explicit MemTableModel(DataSource *source, QObject *parent = nullptr);

    /// Reads `table` directly.
    void setTable(MemTable *table);
    /// Follows `source`.
    void setDataSource(DataSource *source);
    /// The table read, or nullptr.
    MemTable *table() const { return m_table; }
    /// The field shown in `column`, or nullptr.
    Field *fieldAt(int column) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    /// Sorts the table itself on the column's field (text without regard to letter case), so
    /// that everything bound to it sees the new order; raises the table's error when it cannot.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

signals:
    /// An edit was refused; `message` is the error's text.
    void editFailed(const QString &message);

private:
    void attach(MemTable *table);
    void reload();
    void onFieldsChanged();
    void onRowAboutToBeInserted(int row);
    void onRowInserted(int row);
    void onRowAboutToBeRemoved(int row);
    void onRowRemoved(int row);
    void onRowChanged(int row);

    QPointer<MemTable> m_table;
    QPointer<DataSource> m_source;
    QList<QMetaObject::Connection> m_connections;
    QList<QPointer<Field>> m_columns;
    int m_rows = 0;
    enum class Pending { None, Insert, Remove } m_pending = Pending::None;
};

} // namespace kv
