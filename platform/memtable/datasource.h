#pragma once

#include "memtable.h"

#include <QObject>
#include <QPointer>

namespace kv {

/// Binds a table to controls: controls and models listen to the data source, which follows
/// whatever table it is pointed at and passes the table's notifications on.
class DataSource : public QObject
{
    Q_OBJECT
public:
    /// A data source bound to no table.
    explicit DataSource(QObject *parent = nullptr);

    /// The bound table, or nullptr.
    MemTable *dataSet() const { return m_table; }
    /// Binds another table (nullptr unbinds); emits dataSetReplaced.
    void setDataSet(MemTable *table);
    /// Whether notifications are passed on (on by default).
    bool enabled() const { return m_enabled; }
    /// Switches passing on notifications; switching it on again emits dataChanged once.
    void setEnabled(bool enabled);
    /// The bound table's state (Inactive without a table).
    DataSetState state() const;

signals:
    /// The source now points at another table (or none).
    void dataSetReplaced();
    /// The bound table's state changed.
    void stateChanged();
    /// The bound table's rows may all have changed.
    void dataChanged();
    /// View row `row` of the bound table changed.
    void rowChanged(int row);
    /// View row `row` is about to appear in the bound table.
    void rowAboutToBeInserted(int row);
    /// View row `row` is about to disappear from the bound table.
    void rowAboutToBeRemoved(int row);
    /// View row `row` appeared in the bound table.
    void rowInserted(int row);
    /// View row `row` disappeared from the bound table.
    void rowRemoved(int row);
    /// The bound table's cursor moved to view row `row`.
    void scrolled(int row);
    /// The bound table's fields or their display properties changed.
    void fieldsChanged();

private:
    QPointer<MemTable> m_table;
    QList<QMetaObject::Connection> m_connections;
    bool m_enabled = true;
};

} // namespace kv
