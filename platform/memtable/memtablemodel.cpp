/*
 * Presents a MemTable as a Qt table model, with one column per visible field and one row per view
 * row of the table, which is the rows shown plus any pending new row. The model listens either to
 * the table itself or to a DataSource in front of it, and attach rewires every connection whenever
 * either one changes. Row insert and remove signals come in pairs and are matched through
 * m_pending: the "about to" signal opens a Qt insert or remove, and the matching "done" signal
 * closes it. Any signal out of step, or a row count that differs from the table's afterwards,
 * falls back to a full reset. Cells are read through a RowScope, so the table's cursor never
 * moves, and edits go through the table's Edit, setText and Post cycle.
 */
#include "memtablemodel.h"

#include "columnstore.h"

namespace kv {

MemTableModel::MemTableModel(QObject *parent) : QAbstractTableModel(parent) {}

MemTableModel::MemTableModel(MemTable *table, QObject *parent) : QAbstractTableModel(parent)
{
    setTable(table);
}

MemTableModel::MemTableModel(DataSource *source, QObject *parent) : QAbstractTableModel(parent)
{
    setDataSource(source);
}

// Any data source link is cut first, so that afterwards the table's own signals drive the model.
void MemTableModel::setTable(MemTable *table)
{
    if (m_source)
        disconnect(m_source, nullptr, this, nullptr);
    m_source = nullptr;
    attach(table);
}

// The source's dataSetReplaced signal moves the model to the source's new table, and the source's
// destruction leaves the model empty.
void MemTableModel::setDataSource(DataSource *source)
{
    if (m_source)
        disconnect(m_source, nullptr, this, nullptr);
    m_source = source;
    if (source) {
        connect(source, &DataSource::dataSetReplaced, this,
                [this] { attach(m_source ? m_source->dataSet() : nullptr); });
        connect(source, &QObject::destroyed, this, [this] { attach(nullptr); });
    }
    attach(source ? source->dataSet() : nullptr);
}

// Every earlier connection is cut before new ones are made, so that a previously attached table
// can no longer reach the model. When a source is set, data and row signals come from the source;
// otherwise they come from the table. The table's destroyed signal is watched in both cases.
void MemTableModel::attach(MemTable *table)
{
    for (const auto &c : std::as_const(m_connections))
        disconnect(c);
    m_connections.clear();
    m_table = table;
    if (m_source && table) {
        // Through the data source, so that a disabled source holds the grid still.
        m_connections << connect(m_source, &DataSource::dataChanged, this, &MemTableModel::reload);
        m_connections << connect(m_source, &DataSource::rowAboutToBeInserted, this,
                                 &MemTableModel::onRowAboutToBeInserted);
        m_connections << connect(m_source, &DataSource::rowAboutToBeRemoved, this,
                                 &MemTableModel::onRowAboutToBeRemoved);
        m_connections << connect(m_source, &DataSource::rowInserted, this,
                                 &MemTableModel::onRowInserted);
        m_connections << connect(m_source, &DataSource::rowRemoved, this,
                                 &MemTableModel::onRowRemoved);
        m_connections << connect(m_source, &DataSource::rowChanged, this,
                                 &MemTableModel::onRowChanged);
        m_connections << connect(m_source, &DataSource::fieldsChanged, this,
                                 &MemTableModel::onFieldsChanged);
    } else if (table) {
        m_connections << connect(table, &MemTable::dataSetChanged, this, &MemTableModel::reload);
        m_connections << connect(table, &MemTable::rowAboutToBeInserted, this,
                                 &MemTableModel::onRowAboutToBeInserted);
        m_connections << connect(table, &MemTable::rowAboutToBeRemoved, this,
                                 &MemTableModel::onRowAboutToBeRemoved);
        m_connections << connect(table, &MemTable::rowInserted, this,
                                 &MemTableModel::onRowInserted);
        m_connections << connect(table, &MemTable::rowRemoved, this,
                                 &MemTableModel::onRowRemoved);
        m_connections << connect(table, &MemTable::rowChanged, this,
                                 &MemTableModel::onRowChanged);
        m_connections << connect(table, &MemTable::fieldsChanged, this,
                                 &MemTableModel::onFieldsChanged);
    }
    if (table)
        m_connections << connect(table, &QObject::destroyed, this, [this] { attach(nullptr); });
    reload();
}

// Drops any half-open insert or remove and rebuilds the columns from the visible fields in table
// order. Because the row count is viewRowCount, a pending new row appears as a grid row.
void MemTableModel::reload()
{
    m_pending = Pending::None;
    beginResetModel();
    m_columns.clear();
    m_rows = 0;
    if (m_table) {
        for (Field *f : m_table->Fields()) {
            if (f->visible())
                m_columns.append(f);
        }
        m_rows = m_table->viewRowCount();
    }
    endResetModel();
}

// If the visible fields are the same ones in the same order, only the headers and cells are
// refreshed, which covers a label or width change. Any other difference causes a reset: hiding one
// of three fields gives 2 visible fields against 3 columns, so the model reloads.
void MemTableModel::onFieldsChanged()
{
    QList<Field *> visible;
    if (m_table) {
        for (Field *f : m_table->Fields()) {
            if (f->visible())
                visible.append(f);
        }
    }
    bool same = visible.size() == m_columns.size();
    for (int i = 0; same && i < visible.size(); ++i)
        same = visible.at(i) == m_columns.at(i).data();
    if (!same) {
        reload();
        return;
    }
    if (m_columns.isEmpty())
        return;
    emit headerDataChanged(Qt::Horizontal, 0, int(m_columns.size()) - 1);
    if (m_rows > 0)
        emit dataChanged(index(0, 0), index(m_rows - 1, int(m_columns.size()) - 1));
}

// A Qt insert is opened only when none is open and the row lies in 0..m_rows, where m_rows itself
// means an append. When the signal is ignored, m_pending stays None, so the following
// onRowInserted resets instead.
void MemTableModel::onRowAboutToBeInserted(int row)
{
    if (m_pending != Pending::None || row < 0 || row > m_rows)
        return; // out of step: the row's arrival reloads instead
    beginInsertRows({}, row, row);
    m_pending = Pending::Insert;
}

void MemTableModel::onRowInserted(int)
{
    if (m_pending != Pending::Insert) {
        reload();
        return;
    }
    m_pending = Pending::None;
    ++m_rows;
    endInsertRows();
    // A mismatch between the model's count and the table's, for example when more than one row
    // appeared, is repaired by a reset.
    if (!m_table || m_table->viewRowCount() != m_rows)
        reload();
}

// Only an existing row, 0..m_rows-1, can open a Qt remove.
void MemTableModel::onRowAboutToBeRemoved(int row)
{
    if (m_pending != Pending::None || row < 0 || row >= m_rows)
        return;
    beginRemoveRows({}, row, row);
    m_pending = Pending::Remove;
}

void MemTableModel::onRowRemoved(int)
{
    if (m_pending != Pending::Remove) {
        reload();
        return;
    }
    m_pending = Pending::None;
    --m_rows;
    endRemoveRows();
    if (!m_table || m_table->viewRowCount() != m_rows)
        reload();
}

// Refreshes every column of the changed row; rows the model does not have are ignored.
void MemTableModel::onRowChanged(int row)
{
    if (row < 0 || row >= m_rows || m_columns.isEmpty())
        return;
    emit dataChanged(index(row, 0), index(row, int(m_columns.size()) - 1));
}

// Returns nullptr for any column outside the visible fields.
Field *MemTableModel::fieldAt(int column) const
{
    return column >= 0 && column < m_columns.size() ? m_columns.at(column).data() : nullptr;
}

int MemTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

int MemTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

// A row beyond the table's viewRowCount, which happens while the model lags behind the table,
// gives an empty value rather than a read.
QVariant MemTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || !checkIndex(index, CheckIndexOption::IndexIsValid))
        return {};
    Field *f = fieldAt(index.column());
    if (!f || !m_table || !m_table->Active() || index.row() >= m_table->viewRowCount())
        return {};
    try {
        // Reads are pointed at the index's view row without moving the cursor or raising scroll
        // events.
        MemTable::RowScope scope(*m_table, index.row());
        switch (role) {
        case Qt::DisplayRole:
            return f->displayText();
        case Qt::EditRole:
            return f->text();
        case ValueRole:
            return f->value();
        case Qt::TextAlignmentRole: {
            // Numeric storage classes are right-aligned; every other class is left-aligned.
            switch (storageClassOf(f->dataType())) {
            case StorageClass::Int32: case StorageClass::Int64: case StorageClass::Double:
            case StorageClass::Currency:
                return int(Qt::AlignRight | Qt::AlignVCenter);
            default:
                return int(Qt::AlignLeft | Qt::AlignVCenter);
            }
        }
        default:
            return {};
        }
    } catch (const Error &e) {
        // A get-text handler that fails shows its message in the cell.
        return role == Qt::DisplayRole ? QVariant(e.message()) : QVariant();
    }
}

QVariant MemTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Vertical) {
        // Row headers are 1-based, so section 0 shows 1.
        if (role == Qt::DisplayRole && section >= 0 && section < m_rows)
            return section + 1;
        return {};
    }
    Field *f = fieldAt(section);
    if (!f)
        return {};
    switch (role) {
    case Qt::DisplayRole: return f->displayLabel();
    case DisplayWidthRole: return f->displayWidth();
    case FieldNameRole: return f->fieldName();
    default: return {};
    }
}

Qt::ItemFlags MemTableModel::flags(const QModelIndex &index) const
{
    if (!index.isValid() || !checkIndex(index, CheckIndexOption::IndexIsValid))
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    const Field *f = fieldAt(index.column());
    // Only data fields can be edited, and a read-only field becomes editable only while the table
    // ignores read-only.
    if (f && m_table && f->isDataField() && (!f->readOnly() || m_table->IgnoreReadOnly()))
        flags |= Qt::ItemIsEditable;
    return flags;
}

bool MemTableModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // Only text entry through the edit role is accepted.
    if (role != Qt::EditRole || !checkIndex(index, CheckIndexOption::IndexIsValid) || !m_table)
        return false;
    Field *f = fieldAt(index.column());
    if (!f || !(flags(index) & Qt::ItemIsEditable))
        return false;
    bool storingText = false;
    try {
        int row = index.row();
        const int current = m_table->viewCurrentRow();
        // Example: a new row is pending at view row 1 with nothing assigned, and the user edits
        // row 4. Cancel drops the pending row and the count falls, so the target becomes row 3 and
        // setRecNo receives 4, because RecNo is 1-based.
        if (current != row) {
            // Finishing the pending row first may take it out of the rows shown (a new row left
            // empty, or a row that no longer passes the filter): the target then moves up.
            const DataSetState state = m_table->State();
            if (state == DataSetState::Edit || state == DataSetState::Insert) {
                const int before = m_table->viewRowCount();
                if (m_table->Modified())
                    m_table->Post();
                else
                    m_table->Cancel();
                if (m_table->viewRowCount() < before && current < row)
                    --row;
            }
            m_table->setRecNo(row + 1);
        }
        // Edit works on the current row, and on an empty table it starts an insert instead.
        m_table->Edit();
        // Marks the window in which a failure belongs to the typed text rather than to moving or
        // posting.
        storingText = true;
        f->setText(value.toString());
        storingText = false;
        m_table->Post();
        return true;
    } catch (const Error &e) {
        if (storingText) {
            // A typed text the field refuses leaves the row in edit with its value as it was,
            // for the user to type again or cancel.
            emit editFailed(e.message());
            return false;
        }
        // Moving or posting failed, so the pending row is cancelled to bring the table back to
        // browse.
        try {
            m_table->Cancel();
        } catch (const Error &) {
            // The refused text is what the user must see; a second failure adds nothing.
        }
        emit editFailed(e.message());
        return false;
    }
}

// Clicking a header sorts the table's stored rows on that field, always ignoring letter case.
// Nothing happens on a closed table or for a column without a field.
void MemTableModel::sort(int column, Qt::SortOrder order)
{
    Field *field = fieldAt(column);
    if (!m_table || !m_table->Active() || !field)
        return;
    SortOptions options = SortOption::CaseInsensitive;
    if (order == Qt::DescendingOrder)
        options |= SortOption::Descending;
    m_table->SortOn(field->fieldName(), options);
}

} // namespace kv
