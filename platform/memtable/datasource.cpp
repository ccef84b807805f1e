/*
 * Re-emits a MemTable's signals as this source's own while enabled, and rewires when another table
 * is set. Each table switch, and the table's destruction, emits dataSetReplaced.
 */
#include "datasource.h"

namespace kv {

DataSource::DataSource(QObject *parent) : QObject(parent) {}

void DataSource::setDataSet(MemTable *table)
{
    // Setting the same table again keeps the connections and emits nothing.
    if (m_table == table)
        return;
    // Old connections go first so the previous table no longer reaches this source.
    for (const auto &c : std::as_const(m_connections))
        disconnect(c);
    m_connections.clear();
    m_table = table;
    if (table) {
        // Passed on only while enabled; a disabled source drops notifications and reports one
        // change when it is enabled again.
        auto pass = [this](auto signal) {
            // m_enabled is read at emit time, so enabling or disabling needs no reconnect.
            return [this, signal](auto... args) {
                if (m_enabled)
                    (this->*signal)(args...);
            };
        };
        m_connections << connect(table, &MemTable::stateChanged, this,
                                 pass(&DataSource::stateChanged));
        m_connections << connect(table, &MemTable::dataSetChanged, this,
                                 pass(&DataSource::dataChanged));
        m_connections << connect(table, &MemTable::rowChanged, this,
                                 pass(&DataSource::rowChanged));
        m_connections << connect(table, &MemTable::rowAboutToBeInserted, this,
                                 pass(&DataSource::rowAboutToBeInserted));
        m_connections << connect(table, &MemTable::rowAboutToBeRemoved, this,
                                 pass(&DataSource::rowAboutToBeRemoved));
        m_connections << connect(table, &MemTable::rowInserted, this,
                                 pass(&DataSource::rowInserted));
        m_connections << connect(table, &MemTable::rowRemoved, this,
                                 pass(&DataSource::rowRemoved));
        m_connections << connect(table, &MemTable::scrolled, this, pass(&DataSource::scrolled));
        m_connections << connect(table, &MemTable::fieldsChanged, this,
                                 pass(&DataSource::fieldsChanged));
        // Qt has already cut the destroyed table's connections, so the handles are only forgotten.
        m_connections << connect(table, &QObject::destroyed, this, [this] {
            m_connections.clear();
            emit dataSetReplaced();
        });
    }
    // Also emitted when the table is set to null.
    emit dataSetReplaced();
}

void DataSource::setEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    // Disabling emits nothing.
    if (enabled)
        emit dataChanged();
}

DataSetState DataSource::state() const
{
    // Without a table the state reads Inactive.
    return m_table ? m_table->State() : DataSetState::Inactive;
}

} // namespace kv
