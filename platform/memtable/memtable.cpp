/*
 * MemTable keeps its rows in a ColumnStore addressed by physical row numbers. m_order lists every
 * row in table order and m_view lists the rows passing the filter and master link. view() picks
 * one of the two, and the cursor m_cur is a position in that list. Edit takes a copy of the row's
 * values and Insert places a pending row in the lists at once; Post or Cancel returns to Browse.
 * Signals to bound controls are emitted directly, or while controls are disabled they collapse
 * into m_resetPending, which EnableControls replays as a single reset. buildFields builds the
 * fields and storage columns from the definition list and the declared fields.
 */
#include "memtable.h"

#include "columnstore.h"

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

#if defined(Q_OS_LINUX)
// Date-times are read back as local time, and each conversion asks the C library for the
// zone. With TZ unset, glibc checks the zone file again on every conversion (a file status
// call per value, reads about 7x slower); with TZ naming the very file it would use anyway it
// reads the zone once. Set before main, while the program has a single thread.
void settleLocalTimeZone()
{
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
}
Q_CONSTRUCTOR_FUNCTION(settleLocalTimeZone)
#endif

QStringList splitFieldList(const QString &names)
{
    QStringList out;
    // Empty parts and blank names are dropped, so "a; ;b" gives "a" and "b".
    for (const QString &part : names.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString name = part.trimmed();
        if (!name.isEmpty())
            out.append(name);
    }
    return out;
}

/// Removes a row number from a row list, looking from the end: pending and recent rows sit there.
void eraseRow(std::deque<quint32> &rows, quint32 phys)
{
    // The search runs from the end; std::next(it).base() turns the reverse iterator into the
    // forward iterator at the same element.
    const auto it = std::find(rows.rbegin(), rows.rend(), phys);
    if (it != rows.rend())
        rows.erase(std::next(it).base());
}

QString nameKey(const QString &name)
{
    // m_byName is keyed by the case-folded name, so FindField ignores letter case.
    return name.toCaseFolded();
}

/// Runs a handler through a copy, so that a handler that replaces itself stays alive while it runs.
void fire(const MemTable::Event &event, MemTable &table)
{
    if (event) {
        const MemTable::Event copy = event;
        copy(table);
    }
}

} // namespace

MemTable::MemTable(QObject *parent) : QObject(parent), m_store(std::make_unique<ColumnStore>()) {}

MemTable::~MemTable()
{
    // Drops the connections setMasterLink made to the master's signals.
    for (const auto &c : std::as_const(m_masterConnections))
        disconnect(c);
}

// Structure

void MemTable::ClearFieldDefs()
{
    // Clearing raises the definitions' version, so the next Open rebuilds the fields.
    m_defs.clear();
}

Field *MemTable::addField(const QString &name, TRtcFieldTypes type, int size, FieldKind kind)
{
    // Storage columns are laid out when the table is built, so fields can be added only while it
    // is closed.
    if (Active())
        throw Error(QStringLiteral("Cannot add field '%1' to an open table").arg(name));
    if (name.isEmpty())
        throw Error(QStringLiteral("Field name missing"));
    // Only declared fields are checked here; a definition with the same name is overridden by this
    // field in buildFields.
    for (Field *f : std::as_const(m_declared)) {
        if (f->fieldName().compare(name, Qt::CaseInsensitive) == 0)
            throw Error(QStringLiteral("Duplicate field name '%1'").arg(name));
    }
    if (int(type) < 0 || int(type) >= fieldTypeCount)
        throw Error(QStringLiteral("Field '%1' has an unknown field type %2").arg(name).arg(type));
    auto *f = new Field(this, name, type, size, false, kind);
    f->m_declared = true;
    m_declared.append(f);
    // A built version no definition list can have, which forces buildFields at the next Open.
    m_builtDefsVersion = ~quint64(0);
    return f;
}

Field *MemTable::addLookupField(const QString &name, TRtcFieldTypes type, int size,
                                MemTable *lookupTable, const QString &keyFields,
                                const QString &lookupKeyFields, const QString &resultField)
{
    Field *f = addField(name, type, size, FieldKind::Lookup);
    f->m_lookupTable = lookupTable;
    f->m_keyFields = keyFields;
    f->m_lookupKeyFields = lookupKeyFields;
    f->m_lookupResultField = resultField;
    return f;
}

void MemTable::CreateTable()
{
    // The table is closed first because buildFields replaces the store and so discards every row.
    Close();
    buildFields();
}

void MemTable::CreateTableAs(const MemTable &source)
{
    Close();
    m_defs.clear();
    // Every source field becomes a data definition, including calculated and lookup ones. Unless
    // this table declares a field of that name, it is built as a plain data field, and only data
    // fields keep their required flag.
    for (const Field *f : source.Fields())
        m_defs.add(f->fieldName(), f->dataType(), f->size(), f->isDataField() && f->required());
    CreateTable();
    // Display settings are copied by name once the new fields exist.
    for (const Field *f : source.Fields()) {
        Field *mine = FindField(f->fieldName());
        if (!mine)
            continue;
        mine->m_label = f->m_label;
        mine->m_displayWidth = f->m_displayWidth;
        mine->m_visible = f->m_visible;
        mine->m_tag = f->m_tag;
    }
    fieldDisplayChanged();
}

void MemTable::buildFields()
{
    // The old list is kept to find reusable objects and to delete the ones not reused.
    const QList<Field *> previous = m_fields;
    QList<Field *> fields;
    const bool declaredData = std::any_of(m_declared.cbegin(), m_declared.cend(),
                                          [](Field *f) { return f->isDataField(); });
    // In declared-only mode with at least one declared data field, the definitions are ignored
    // entirely.
    if (m_creationMode == acDeclaredOnly && declaredData) {
        fields = m_declared;
    } else {
        QList<Field *> reusable;
        for (Field *f : previous) {
            // Only undeclared fields can be reused; declared fields are always kept.
            if (!f->m_declared)
                reusable.append(f);
        }
        for (const FieldDef &def : m_defs.items()) {
            Field *use = nullptr;
            // A declared field of the same name (any case) takes the definition's place.
            for (Field *f : std::as_const(m_declared)) {
                if (f->fieldName().compare(def.name, Qt::CaseInsensitive) == 0)
                    use = f;
            }
            if (!use) {
                // A field of the same shape keeps its object and display properties.
                for (Field *f : std::as_const(reusable)) {
                    // Reuse needs an exact name match (case-sensitive here) and the same type and
                    // size. A field "Amount" of float type, size 0, is reused for that same
                    // definition but not for "AMOUNT" or for size 8. The required flag is taken
                    // from the new definition.
                    if (f->fieldName() == def.name && f->dataType() == def.dataType
                        && f->size() == def.size) {
                        use = f;
                        reusable.removeOne(f);
                        f->m_required = def.required;
                        break;
                    }
                }
            }
            if (!use)
                use = new Field(this, def.name, def.dataType, def.size, def.required,
                                FieldKind::Data);
            fields.append(use);
        }
        // Declared fields that no definition names go after the definition-ordered fields.
        for (Field *f : std::as_const(m_declared)) {
            if (!fields.contains(f))
                fields.append(f);
        }
    }
    // Undeclared fields that were not reused are deleted; declared fields are never deleted here.
    for (Field *f : previous) {
        if (!f->m_declared && !fields.contains(f))
            delete f;
    }
    m_fields = fields;
    m_byName.clear();
    // A fresh store drops every row. Columns are added in field order, so for fields A, L
    // (lookup), B the storage columns are 0, -1 and 1.
    m_store = std::make_unique<ColumnStore>();
    for (int i = 0; i < m_fields.size(); ++i) {
        Field *f = m_fields.at(i);
        f->m_index = i;
        f->m_column = f->kind() == FieldKind::Lookup
                          ? -1
                          : m_store->addColumn(storageClassOf(f->dataType()));
        m_byName.insert(nameKey(f->fieldName()), f);
    }
    // Open compares this with the definitions' version to skip a needless rebuild.
    m_builtDefsVersion = m_defs.version();
    // The generation change lets work in progress, such as recheckPostedRow, see that the table
    // was rebuilt.
    ++m_generation;
    ++m_layoutVersion;
    fieldDisplayChanged();
}

// Open and close

void MemTable::Open()
{
    if (Active())
        return;
    DoBeforeOpen();
    if (m_builtDefsVersion != m_defs.version())
        buildFields();
    m_state = DataSetState::Browse;
    // Zero makes autoNumber rescan the stored values before it hands out its first number.
    m_autoIncSeq = 0;
    rebuildView();
    // The cursor goes to the first row, or to -1 when empty; Bof is always set after opening.
    m_cur = view().empty() ? -1 : 0;
    m_bof = true;
    m_eof = view().empty();
    if (ControlsDisabled())
        m_resetPending = true;
    else
        emit stateChanged();
    notifyReset();
    DoAfterOpen();
    // AfterScroll runs only when there is a row to be on.
    if (!IsEmpty())
        DoAfterScroll();
}

void MemTable::Close()
{
    if (!Active())
        return;
    DoBeforeClose();
    // The generation change makes a pending recheckPostedRow skip its work.
    ++m_generation;
    m_store->clearRows();
    m_order.clear();
    // Closing also gives back the lists' memory; EmptyTable only clears them.
    m_order.shrink_to_fit();
    m_view.clear();
    m_view.shrink_to_fit();
    m_cur = -1;
    m_bof = m_eof = true;
    m_pendingRow = -1;
    m_oldValues.clear();
    m_modified = false;
    m_state = DataSetState::Inactive;
    if (ControlsDisabled())
        m_resetPending = true;
    else
        emit stateChanged();
    notifyReset();
    DoAfterClose();
}

void MemTable::setActive(bool active)
{
    if (active)
        Open();
    else
        Close();
}

void MemTable::EmptyTable()
{
    checkActive();
    // A pending edit or insert ends through the cancel path first, so that its cancel steps
    // (a derived table's filter restore, a change monitor's record) still run.
    if (m_state == DataSetState::Edit || m_state == DataSetState::Insert)
        Cancel();
    ++m_generation;
    m_store->clearRows();
    m_order.clear();
    m_view.clear();
    m_cur = -1;
    m_bof = m_eof = true;
    m_pendingRow = -1;
    m_oldValues.clear();
    m_modified = false;
    // stateChanged is sent only when the state actually changes.
    if (m_state != DataSetState::Browse) {
        m_state = DataSetState::Browse;
        if (!ControlsDisabled())
            emit stateChanged();
    }
    notifyReset();
}

// Loading rows in bulk

bool MemTable::rowEventsObserved() const
{
    // True when a row-level handler is set, a master link exists, or a field is calculated,
    // auto-incrementing, or a read-only data field while IgnoreReadOnly is off. finishLoadedRow
    // runs none of these handlers.
    if (BeforeInsert || AfterInsert || BeforeScroll || AfterScroll || OnNewRecord || BeforePost
        || AfterPost || BeforeCancel || AfterCancel || OnCalcFields || m_master)
        return true;
    for (const Field *f : m_fields) {
        if (f->kind() == FieldKind::Calculated || f->dataType() == ft_AutoInc
            || (f->isDataField() && f->readOnly() && !m_ignoreReadOnly))
            return true;
    }
    return false;
}

void MemTable::reserveRows(qsizetype rows)
{
    checkActive();
    // Negative requests count as zero and the total is capped to fit quint32; with 100 rows,
    // reserving 50 asks for 150.
    const qsizetype total = qsizetype(m_order.size()) + std::max<qsizetype>(rows, 0);
    m_store->reserveRows(quint32(std::min<qsizetype>(total, 0xFFFFFFF0)));
}

quint32 MemTable::beginLoadedRow()
{
    checkActive();
    if (m_state != DataSetState::Browse)
        throw Error(QStringLiteral("Dataset not in browse mode"));
    // The row exists in the store but not in m_order. It appears only through finishLoadedRow, or
    // it is released by dropLoadedRow.
    return m_store->allocRow();
}

void MemTable::loadText(const Field &field, quint32 row, QByteArrayView utf8)
{
    if (field.m_column < 0)
        return;
    // Text columns take the UTF-8 bytes without a QString; other types decode the text and are
    // then converted.
    if (storageClassOf(field.dataType()) == StorageClass::Text)
        m_store->setUtf8(field.m_column, row, utf8);
    else
        loadValue(field, row, QString::fromUtf8(utf8));
}

void MemTable::loadValue(const Field &field, quint32 row, const QVariant &value)
{
    if (field.m_column < 0)
        return;
    m_store->set(field.m_column, row, normalizeValue(field.dataType(), value, field.fieldName()));
}

void MemTable::loadInteger(const Field &field, quint32 row, qint64 n)
{
    if (field.m_column < 0)
        return;
    const StorageClass cls = storageClassOf(field.dataType());
    // Integer columns take the number directly; other types convert it from a QVariant.
    if (cls == StorageClass::Int32 || cls == StorageClass::Int64)
        m_store->setInteger(field.m_column, row, field.dataType(), n, field.fieldName());
    else
        loadValue(field, row, QVariant(qlonglong(n)));
}

void MemTable::finishLoadedRow(quint32 row)
{
    if (!m_keepEmptyRows) {
        bool anyValue = false;
        for (int c = 0; c < m_store->columnCount() && !anyValue; ++c)
            anyValue = !m_store->isNull(c, row);
        if (!anyValue) {
            // As Post: a new row that never received a value is not a row.
            m_store->freeRow(row);
            return;
        }
    }
    // A missing required value raises with the row still allocated and not listed, so the caller
    // can free it with dropLoadedRow.
    for (Field *f : std::as_const(m_fields)) {
        if (f->isDataField() && f->required() && m_store->isNull(f->m_column, row))
            throw Error(QStringLiteral("Field '%1' must have a value").arg(f->fieldName()));
    }
    // Without a filter or master view every row is shown.
    const bool shown = !m_viewActive || rowPassesView(row);
    const int at = int(view().size());
    if (shown && !ControlsDisabled())
        emit rowAboutToBeInserted(at);
    m_order.push_back(row);
    // m_order always gets the row; m_view gets it only when the row passes.
    if (m_viewActive && shown)
        m_view.push_back(row);
    if (!shown)
        return;
    // While controls are disabled, one reset flag replaces the per-row signals.
    if (ControlsDisabled())
        m_resetPending = true;
    else
        emit rowInserted(at);
}

void MemTable::dropLoadedRow(quint32 row)
{
    m_store->freeRow(row);
}

void MemTable::settleFieldSize(Field &field, int size)
{
    // Fields of other tables and unchanged sizes are ignored.
    if (field.dataSet() != this || field.m_size == size)
        return;
    const int def = m_defs.indexOf(field.fieldName());
    // The definition follows only when it still held the field's old size, so a definition that
    // was changed on its own is left alone.
    if (def >= 0 && m_defs.at(def).size == field.m_size)
        m_defs.setSize(def, size);
    field.m_size = size;
}

void MemTable::endLoadedRows()
{
    checkActive();
    const int n = int(view().size());
    // Nothing happens on an empty view or when the cursor is already on the last row.
    if (n == 0 || m_cur == n - 1)
        return;
    // The cursor lands on the last loaded row with neither Bof nor Eof set, and no scroll handlers
    // run.
    m_cur = n - 1;
    m_bof = m_eof = false;
    if (ControlsDisabled())
        m_resetPending = true;
    else
        emit scrolled(m_cur);
}

// Bulk edits of one column

bool MemTable::editEventsObserved() const
{
    // An active filter or master view also counts, because Post checks the edited row against it
    // again.
    if (BeforeEdit || AfterEdit || BeforePost || AfterPost || BeforeScroll || AfterScroll
        || OnCalcFields || m_master || m_viewActive)
        return true;
    return std::any_of(m_fields.cbegin(), m_fields.cend(), [](const Field *f) {
        return f->kind() == FieldKind::Calculated || f->dataType() == ft_AutoInc;
    });
}

MemTable::ColumnEdit::ColumnEdit(MemTable &table, Field &field)
    : m_table(table), m_column(field.m_column)
{
    // A pending edit is posted or cancelled before the bulk edit starts.
    table.checkBrowseMode();
    if (field.dataSet() != &table || field.kind() != FieldKind::Data
        || (field.readOnly() && !table.m_ignoreReadOnly))
        throw Error(QStringLiteral("Field '%1' cannot be modified").arg(field.fieldName()));
    // The row count is taken once, at construction.
    m_rows = int(table.view().size());
}

MemTable::ColumnEdit::~ColumnEdit()
{
    MemTable &t = m_table;
    // The cursor is placed from m_stop. With 10 rows, m_stop 4 puts it on row 4, while m_stop 10
    // (or -1) puts it on row 9 with Eof set.
    if (m_rows == 0) {
        t.m_cur = -1;
        t.m_bof = t.m_eof = true;
    } else if (m_stop >= 0 && m_stop < m_rows) {
        t.m_cur = m_stop;
        t.m_bof = m_stop == 0;
        t.m_eof = false;
    } else {
        // Next from the last row leaves the cursor there with Eof set.
        t.m_cur = m_rows - 1;
        t.m_bof = false;
        t.m_eof = true;
    }
    if (t.ControlsDisabled())
        t.m_resetPending = true;
    else
        emit t.scrolled(t.m_cur);
    // Values changed without per-row signals, so bound controls get a full reset.
    t.notifyReset();
}

quint32 MemTable::ColumnEdit::storedRow(int viewRow) const
{
    return m_table.view()[size_t(viewRow)];
}

void MemTable::ColumnEdit::set(int viewRow, const QVariant &normalized)
{
    // The value is stored as given, with no conversion, no state check and no m_modified change.
    m_table.m_store->set(m_column, m_table.view()[size_t(viewRow)], normalized);
}

// Rows and cursor

void MemTable::checkActive() const
{
    if (!Active())
        throw Error(QStringLiteral("Cannot perform this operation on a closed dataset"));
}

void MemTable::checkBrowseMode()
{
    checkActive();
    // A pending change is posted when the row was modified and cancelled when it was not.
    if (m_state == DataSetState::Edit || m_state == DataSetState::Insert) {
        if (m_modified)
            Post();
        else
            Cancel();
    }
}

const MemTable::RowList &MemTable::view() const
{
    return m_viewActive ? m_view : m_order;
}

void MemTable::Append()
{
    beginNewRow(true);
}

void MemTable::Insert()
{
    beginNewRow(false);
}

void MemTable::beginNewRow(bool append)
{
    checkBrowseMode();
    DoBeforeInsert();
    DoBeforeScroll();
    const quint32 phys = m_store->allocRow();
    const RowList &rows = view();
    // The row goes to the end when appending, when there is no current row, or when the cursor is
    // past the end.
    const bool atEnd = append || m_cur < 0 || size_t(m_cur) >= rows.size();
    const int viewPos = atEnd ? int(rows.size()) : m_cur;
    if (!ControlsDisabled())
        emit rowAboutToBeInserted(viewPos);
    if (atEnd) {
        m_order.push_back(phys);
    } else if (!m_viewActive) {
        // Without a view, view positions equal positions in m_order.
        m_order.insert(m_order.begin() + m_cur, phys);
    } else {
        // With a view, the new row goes into m_order just before the row shown at the cursor, so
        // both lists keep the same relative order.
        const quint32 before = rows[size_t(m_cur)];
        m_order.insert(std::find(m_order.begin(), m_order.end(), before), phys);
    }
    // The new row is shown at once even if it would fail the filter; recheckPostedRow decides
    // after Post.
    if (m_viewActive)
        m_view.insert(m_view.begin() + viewPos, phys);
    // rebuildView, findRow, the counts and the aggregates all single out the pending row.
    m_pendingRow = phys;
    m_cur = viewPos;
    m_bof = m_eof = false;
    m_modified = false;
    m_state = DataSetState::Insert;
    if (ControlsDisabled()) {
        m_resetPending = true;
    } else {
        emit rowInserted(viewPos);
        emit stateChanged();
        emit scrolled(viewPos);
    }
    // The master's key values are copied into the new row, so the row matches the master-detail
    // link.
    try {
        if (m_master && m_master->Active() && m_master->activeRow() >= 0) {
            for (int i = 0; i < m_detailFields.size(); ++i) {
                Field *d = FindField(m_detailFields.at(i));
                Field *m = m_master->FindField(m_masterFields.at(i));
                if (d && m && d->m_column >= 0)
                    m_store->set(d->m_column, phys, normalizeValue(d->dataType(), m->value(),
                                                                   d->fieldName()));
            }
        }
        DoOnNewRecord();
    } catch (...) {
        finishCancel(false);
        throw;
    }
    // Values set so far do not count as edits, so checkBrowseMode cancels a new row the user never
    // touched instead of posting it.
    m_modified = false;
    DoAfterInsert();
    DoAfterScroll();
}

void MemTable::Edit()
{
    checkActive();
    if (m_state == DataSetState::Edit || m_state == DataSetState::Insert)
        return;
    // Editing an empty table starts an insert instead.
    if (IsEmpty()) {
        Insert();
        return;
    }
    DoBeforeEdit();
    const quint32 phys = view()[size_t(m_cur)];
    // Every storage column is copied, for Cancel and for Field::oldValue.
    m_oldValues.assign(size_t(m_store->columnCount()), QVariant());
    for (int c = 0; c < m_store->columnCount(); ++c)
        m_oldValues[size_t(c)] = m_store->get(c, phys);
    m_modified = false;
    m_state = DataSetState::Edit;
    if (ControlsDisabled())
        m_resetPending = true;
    else
        emit stateChanged();
    DoAfterEdit();
}

void MemTable::Post()
{
    if (m_state != DataSetState::Edit && m_state != DataSetState::Insert)
        return;
    // The row being posted is the current one; a new row is the pending row.
    Q_ASSERT(m_cur >= 0 && size_t(m_cur) < view().size());
    const quint32 phys = view()[size_t(m_cur)];
    Q_ASSERT(m_state != DataSetState::Insert || qint64(phys) == m_pendingRow);
    if (m_state == DataSetState::Insert && !m_keepEmptyRows) {
        bool anyValue = false;
        for (int c = 0; c < m_store->columnCount() && !anyValue; ++c)
            anyValue = !m_store->isNull(c, phys);
        if (!anyValue) {
            // A new row that never received a value is not a row: drop it.
            Cancel();
            return;
        }
    }
    DoBeforePost();
    // The check comes after BeforePost, which also fills in auto-increment numbers. When it
    // raises, the table stays in edit or insert state.
    for (Field *f : std::as_const(m_fields)) {
        if (f->isDataField() && f->required() && m_store->isNull(f->m_column, phys))
            throw Error(QStringLiteral("Field '%1' must have a value").arg(f->fieldName()));
    }
    computeCalcFields();
    for (Field *f : std::as_const(m_fields)) {
        // The sequence follows the highest posted number, so a number set by hand is not handed
        // out again: with the sequence at 5, posting 9 makes the next automatic number 10.
        if (f->dataType() == ft_AutoInc && f->m_column >= 0 && !m_store->isNull(f->m_column, phys))
            m_autoIncSeq = std::max<qint64>(m_autoIncSeq, m_store->get(f->m_column, phys).toInt());
    }
    m_pendingRow = -1;
    m_oldValues.clear();
    m_modified = false;
    m_state = DataSetState::Browse;
    if (ControlsDisabled())
        m_resetPending = true;
    else
        emit stateChanged();
    notifyRowChanged(m_cur);
    // The after-post steps still see the posted row as the current row (a change monitor takes
    // its image from it); only then is it held against the filter and master link again.
    const quint64 generation = m_generation;
    try {
        DoAfterPost();
    } catch (...) {
        // The row is checked again even when AfterPost raises.
        recheckPostedRow(phys, generation);
        throw;
    }
    recheckPostedRow(phys, generation);
}

void MemTable::recheckPostedRow(quint32 phys, quint64 generation)
{
    // There is nothing to check without a view, or when a handler has already left Browse state.
    if (!Active() || generation != m_generation || !m_viewActive
        || m_state != DataSetState::Browse)
        return;
    // The posted row is usually still the current one: no search through the view then
    // (a load posts every row, and each search would walk the whole view).
    int row = -1;
    if (m_cur >= 0 && size_t(m_cur) < m_view.size() && m_view[size_t(m_cur)] == phys) {
        row = m_cur;
    } else {
        const auto it = std::find(m_view.begin(), m_view.end(), phys);
        if (it == m_view.end())
            return;
        row = int(it - m_view.begin());
    }
    if (rowPassesView(phys))
        return;
    if (!ControlsDisabled())
        emit rowAboutToBeRemoved(row);
    m_view.erase(m_view.begin() + row);
    if (m_view.empty()) {
        m_cur = -1;
        m_bof = m_eof = true;
    } else if (m_cur > row || size_t(m_cur) >= m_view.size()) {
        m_cur = std::max(0, m_cur - (m_cur > row ? 1 : 0));
        m_cur = std::min(m_cur, int(m_view.size()) - 1);
    }
    if (ControlsDisabled())
        m_resetPending = true;
    else
        emit rowRemoved(row);
}

void MemTable::Cancel()
{
    if (m_state != DataSetState::Edit && m_state != DataSetState::Insert)
        return;
    DoBeforeCancel();
    // Only a cancelled insert moves the cursor, since it removes the row.
    if (m_state == DataSetState::Insert)
        DoBeforeScroll();
    finishCancel(true);
}

void MemTable::finishCancel(bool runEvents)
{
    const bool wasInsert = m_state == DataSetState::Insert;
    const int row = m_cur;
    if (wasInsert) {
        Q_ASSERT(m_pendingRow >= 0);
        const quint32 phys = quint32(m_pendingRow);
        if (!ControlsDisabled())
            emit rowAboutToBeRemoved(row);
        // The row is removed by physical number, searching from the end of each list.
        eraseRow(m_order, phys);
        if (m_viewActive)
            eraseRow(m_view, phys);
        m_store->freeRow(phys);
        m_pendingRow = -1;
        const int n = int(view().size());
        if (n == 0) {
            m_cur = -1;
            m_bof = m_eof = true;
        } else if (m_cur >= n) {
            m_cur = n - 1;
        }
    } else {
        const quint32 phys = view()[size_t(m_cur)];
        // Every copied column is written back, calculated columns included.
        for (size_t c = 0; c < m_oldValues.size(); ++c)
            m_store->set(int(c), phys, m_oldValues[c]);
    }
    m_oldValues.clear();
    m_modified = false;
    m_state = DataSetState::Browse;
    if (ControlsDisabled()) {
        m_resetPending = true;
    } else {
        emit stateChanged();
        if (wasInsert)
            emit rowRemoved(row);
        else
            emit rowChanged(row);
    }
    // The failure path of beginNewRow passes false, so no after-handlers run there.
    if (runEvents) {
        DoAfterCancel();
        if (wasInsert)
            DoAfterScroll();
    }
}

void MemTable::Delete()
{
    checkActive();
    // Deleting during an insert just discards the new row.
    if (m_state == DataSetState::Insert) {
        Cancel();
        return;
    }
    // A pending edit is discarded, not posted, before the row is deleted.
    if (m_state == DataSetState::Edit)
        Cancel();
    if (IsEmpty())
        throw Error(QStringLiteral("Cannot perform this operation on an empty dataset"));
    DoBeforeDelete();
    DoBeforeScroll();
    const int row = m_cur;
    const quint32 phys = view()[size_t(row)];
    if (!ControlsDisabled())
        emit rowAboutToBeRemoved(row);
    if (m_viewActive) {
        m_view.erase(m_view.begin() + row);
        eraseRow(m_order, phys);
    } else {
        m_order.erase(m_order.begin() + row);
    }
    m_store->freeRow(phys);
    const int n = int(view().size());
    if (n == 0) {
        m_cur = -1;
        m_bof = m_eof = true;
    } else {
        // The cursor keeps its position, which now shows the next row; deleting the last row moves
        // it to the new last row.
        m_cur = std::min(row, n - 1);
        m_bof = m_eof = false;
    }
    if (ControlsDisabled()) {
        m_resetPending = true;
    } else {
        emit rowRemoved(row);
        if (m_cur >= 0)
            emit scrolled(m_cur);
    }
    DoAfterDelete();
    DoAfterScroll();
}

void MemTable::moveTo(int viewRow, bool events)
{
    // moveTo leaves Bof and Eof to its callers.
    if (events)
        DoBeforeScroll();
    m_cur = viewRow;
    if (ControlsDisabled())
        m_resetPending = true;
    else
        emit scrolled(viewRow);
    if (events)
        DoAfterScroll();
}

void MemTable::First()
{
    checkBrowseMode();
    const int n = int(view().size());
    DoBeforeScroll();
    // First and Last set the flags themselves and run their own scroll handlers around a moveTo
    // that runs none.
    m_cur = n ? 0 : -1;
    m_bof = true;
    m_eof = n == 0;
    moveTo(m_cur, false);
    DoAfterScroll();
}

void MemTable::Last()
{
    checkBrowseMode();
    const int n = int(view().size());
    DoBeforeScroll();
    m_cur = n - 1;
    // Last always sets Eof; Bof is set only when the view is empty.
    m_eof = true;
    m_bof = n == 0;
    moveTo(m_cur, false);
    DoAfterScroll();
}

void MemTable::Next()
{
    MoveBy(1);
}

void MemTable::Prior()
{
    MoveBy(-1);
}

int MemTable::MoveBy(int distance)
{
    checkBrowseMode();
    // A cursor already at the end (start) does not move: no scroll events at all, so that
    // every before-scroll is followed by its after-scroll.
    if (distance == 0 || (distance > 0 && Eof()) || (distance < 0 && Bof()))
        return 0;
    DoBeforeScroll();
    const int n = int(view().size());
    const int from = m_cur;
    int to = from + distance;
    if (distance > 0) {
        m_bof = false;
        // With 5 rows and the cursor at 3, MoveBy(4) is clamped to row 4, sets Eof and returns 1.
        if (to >= n) {
            to = n - 1;
            m_eof = true;
        }
    } else {
        m_eof = false;
        if (to < 0) {
            to = 0;
            m_bof = true;
        }
    }
    moveTo(to, false);
    DoAfterScroll();
    return to - from;
}

bool MemTable::Eof() const
{
    return !Active() || view().empty() || m_eof;
}

bool MemTable::Bof() const
{
    return !Active() || view().empty() || m_bof;
}

int MemTable::RecordCount() const
{
    if (!Active())
        return 0;
    // The pending new row is not counted: 3 rows plus an insert give a view of 4 and a count of 3.
    return int(view().size()) - (m_pendingRow >= 0 ? 1 : 0);
}

int MemTable::ActiveRecordCount() const
{
    checkActive();
    return RecordCount();
}

int MemTable::RecNo() const
{
    // One-based; 0 when the table is closed or has no current row.
    return Active() && m_cur >= 0 ? m_cur + 1 : 0;
}

void MemTable::setRecNo(int recNo)
{
    checkBrowseMode();
    // Out-of-range numbers and the current row are ignored without raising.
    if (recNo < 1 || recNo > int(view().size()) || recNo - 1 == m_cur)
        return;
    m_bof = m_eof = false;
    moveTo(recNo - 1, true);
}

bool MemTable::IsEmpty() const
{
    return !Active() || view().empty();
}

int MemTable::viewRowCount() const
{
    return Active() ? int(view().size()) : 0;
}

int MemTable::viewCurrentRow() const
{
    return Active() ? m_cur : -1;
}

// Fields

Field *MemTable::FindField(const QString &name) const
{
    return m_byName.value(nameKey(name), nullptr);
}

Field *MemTable::FieldByName(const QString &name) const
{
    Field *f = FindField(name);
    if (!f)
        throw Error(QStringLiteral("Field '%1' not found").arg(name));
    return f;
}

qint64 MemTable::activeRow() const
{
    // m_scopeRow -1 means no scope. -2 means a scope on a row that does not exist, which reads as
    // no row rather than the cursor row; any other value is a physical row.
    if (m_scopeRow != -1)
        return m_scopeRow >= 0 ? m_scopeRow : -1;
    if (m_cur >= 0 && size_t(m_cur) < view().size())
        return view()[size_t(m_cur)];
    return -1;
}

QVariant MemTable::readCell(const Field &field, qint64 physRow) const
{
    if (physRow < 0)
        return {};
    // Stored fields are read straight from the store.
    if (field.kind() != FieldKind::Lookup)
        return m_store->get(field.m_column, quint32(physRow));
    MemTable *other = field.m_lookupTable;
    if (!other || !other->Active())
        return {};
    QVariantList keys;
    // Key values come from the same row of this table, and may themselves be lookups. One key is
    // passed as a plain value, several as a list; an unknown key name raises.
    for (const QString &name : splitFieldList(field.m_keyFields)) {
        const Field *key = FieldByName(name);
        keys.append(readCell(*key, physRow));
    }
    const QVariant found = other->Lookup(field.m_lookupKeyFields,
                                         keys.size() == 1 ? keys.first() : QVariant(keys),
                                         field.m_lookupResultField);
    return toPublicValue(normalizeValue(field.dataType(), found, field.fieldName()));
}

QVariant MemTable::readField(const Field &field) const
{
    checkActive();
    return readCell(field, activeRow());
}

void MemTable::writeField(Field &field, const QVariant &value)
{
    checkActive();
    // Writes are refused inside a RowScope and while the filter predicate runs, since both set
    // m_scopeRow.
    if (m_scopeRow != -1)
        throw Error(QStringLiteral("Field '%1' cannot be modified while rows are being read")
                        .arg(field.fieldName()));
    // While OnCalcFields runs, only calculated fields can be written.
    if (m_state == DataSetState::CalcFields) {
        if (field.kind() != FieldKind::Calculated)
            throw Error(QStringLiteral("Field '%1' cannot be modified").arg(field.fieldName()));
    } else if (m_state == DataSetState::Edit || m_state == DataSetState::Insert) {
        if (field.kind() != FieldKind::Data || (field.readOnly() && !m_ignoreReadOnly))
            throw Error(QStringLiteral("Field '%1' cannot be modified").arg(field.fieldName()));
    } else {
        throw Error(QStringLiteral("Dataset not in edit or insert mode"));
    }
    const qint64 phys = activeRow();
    if (phys < 0)
        throw Error(QStringLiteral("Dataset not in edit or insert mode"));
    m_store->set(field.m_column, quint32(phys), value);
    // Writes to calculated fields neither mark the row modified nor notify controls.
    if (m_state != DataSetState::CalcFields) {
        m_modified = true;
        notifyRowChanged(m_cur);
    }
}

MemTable::RowScope::RowScope(const MemTable &table, int row) : m_table(table)
{
    m_saved = table.m_scopeRow;
    const RowList &rows = table.view();
    // The view position becomes a physical row here; a closed table or a position out of range
    // gives the -2 sentinel.
    table.m_scopeRow = table.Active() && row >= 0 && size_t(row) < rows.size()
                           ? qint64(rows[size_t(row)])
                           : -2;
}

MemTable::RowScope::~RowScope()
{
    // The previous scope is restored, so scopes can nest.
    m_table.m_scopeRow = m_saved;
}

// Filter, locate, sort, master-detail, aggregates

bool MemTable::rowPassesView(quint32 physRow)
{
    // A closed master, or one without a current row, hides every detail row.
    if (m_master) {
        if (!m_master->Active() || m_master->activeRow() < 0)
            return false;
        for (int i = 0; i < m_detailFields.size(); ++i) {
            const Field *d = FieldByName(m_detailFields.at(i));
            const Field *m = m_master->FieldByName(m_masterFields.at(i));
            // The master value is converted to the detail field's type and compared exactly,
            // case-sensitive and not partial.
            const QVariant want = normalizeValue(d->dataType(), m->value(), d->fieldName());
            if (d->m_column < 0 || !m_store->matches(d->m_column, physRow, want, false, false))
                return false;
        }
    }
    if (m_filtered && m_filter) {
        // The predicate sees the tested row through m_scopeRow, which is restored even when the
        // predicate raises.
        const qint64 saved = m_scopeRow;
        m_scopeRow = physRow;
        bool pass = false;
        try {
            pass = m_filter(*this);
        } catch (...) {
            m_scopeRow = saved;
            throw;
        }
        m_scopeRow = saved;
        return pass;
    }
    return true;
}

void MemTable::rebuildView()
{
    m_viewActive = (m_filtered && m_filter) || m_master;
    m_view.clear();
    // When no view is active, m_view stays empty and view() uses m_order.
    if (!m_viewActive || !Active())
        return;
    if (!m_master) {
        for (quint32 phys : m_order) {
            // The pending row always stays in the view.
            if (qint64(phys) == m_pendingRow || rowPassesView(phys))
                m_view.push_back(phys);
        }
        return;
    }
    // Master values are read once for the whole pass.
    std::vector<std::pair<int, QVariant>> keys;
    const bool masterOn = m_master->Active() && m_master->activeRow() >= 0;
    if (masterOn) {
        for (int i = 0; i < m_detailFields.size(); ++i) {
            const Field *d = FieldByName(m_detailFields.at(i));
            const Field *m = m_master->FieldByName(m_masterFields.at(i));
            keys.emplace_back(d->m_column,
                              normalizeValue(d->dataType(), m->value(), d->fieldName()));
        }
    }
    const bool filterOn = m_filtered && m_filter;
    for (quint32 phys : m_order) {
        if (qint64(phys) == m_pendingRow) {
            m_view.push_back(phys);
            continue;
        }
        // Without a current master row only the pending row remains.
        if (!masterOn)
            continue;
        bool pass = true;
        for (const auto &[col, want] : keys) {
            if (col < 0 || !m_store->matches(col, phys, want, false, false)) {
                pass = false;
                break;
            }
        }
        if (pass && filterOn) {
            const qint64 saved = m_scopeRow;
            m_scopeRow = phys;
            try {
                pass = m_filter(*this);
            } catch (...) {
                m_scopeRow = saved;
                throw;
            }
            m_scopeRow = saved;
        }
        if (pass)
            m_view.push_back(phys);
    }
}

void MemTable::setFiltered(bool filtered)
{
    if (m_filtered == filtered)
        return;
    // A pending edit is ended first, so the rebuild sees posted values.
    if (Active())
        checkBrowseMode();
    m_filtered = filtered;
    if (!Active())
        return;
    const qint64 current = activeRow();
    rebuildView();
    const RowList &rows = view();
    const auto it = std::find(rows.begin(), rows.end(), quint32(current));
    // The cursor stays on the same physical row when it is still shown, otherwise it goes to the
    // first row.
    m_cur = current >= 0 && it != rows.end() ? int(it - rows.begin()) : (rows.empty() ? -1 : 0);
    m_bof = m_cur <= 0;
    m_eof = rows.empty();
    notifyReset();
}

void MemTable::setFilterPredicate(FilterPredicate predicate)
{
    m_filter = std::move(predicate);
    if (Active() && m_filtered) {
        checkBrowseMode();
        rebuildView();
        m_cur = view().empty() ? -1 : 0;
        m_bof = true;
        m_eof = view().empty();
        notifyReset();
    }
}

int MemTable::findRow(const QList<Field *> &fields, const QVariantList &values,
                      LocateOptions options, int fromRow) const
{
    const bool ci = options.testFlag(LocateOption::CaseInsensitive);
    const bool partial = options.testFlag(LocateOption::PartialKey);
    // How each key is compared, settled once for the whole scan: a merge locates every source
    // row, and a text key converted to UTF-8 per row compared would cost an allocation each.
    struct Key
    {
        const Field *field;
        bool textish;
        bool utf8Exact; // a text compared byte for byte with `utf8`
        QByteArray utf8;
    };
    std::vector<Key> keys;
    keys.reserve(size_t(fields.size()));
    for (int i = 0; i < fields.size(); ++i) {
        const Field *f = fields.at(i);
        const StorageClass cls = storageClassOf(f->dataType());
        const bool textish = f->isText() || cls == StorageClass::Variant;
        // The byte-compare path is used only for an exact, case-sensitive search with a string
        // value on a stored text column.
        const bool utf8Exact = f->m_column >= 0 && cls == StorageClass::Text && !ci && !partial
                               && values.at(i).typeId() == QMetaType::QString;
        keys.push_back({f, textish, utf8Exact,
                        utf8Exact ? values.at(i).toString().toUtf8() : QByteArray()});
    }
    const RowList &rows = view();
    for (size_t r = size_t(std::max(fromRow, 0)); r < rows.size(); ++r) {
        const quint32 phys = rows[r];
        // The pending new row is never found.
        if (qint64(phys) == m_pendingRow)
            continue;
        bool match = true;
        for (int i = 0; i < int(keys.size()) && match; ++i) {
            const Key &key = keys[size_t(i)];
            const Field *f = key.field;
            if (key.utf8Exact) {
                match = !m_store->isNull(f->m_column, phys)
                        && m_store->rawUtf8(f->m_column, phys) == QByteArrayView(key.utf8);
            } else if (f->m_column >= 0) {
                match = m_store->matches(f->m_column, phys, values.at(i), ci && key.textish,
                                         partial && key.textish);
            } else {
                // Lookup fields compare their computed value with ==; case and partial options do
                // not apply.
                match = readCell(*f, phys) == values.at(i);
            }
        }
        // The result is a view position.
        if (match)
            return int(r);
    }
    return -1;
}

namespace {

QVariantList keyValueList(const QVariant &keyValues, int count)
{
    // A list is unwrapped whatever the count; any other value becomes a one-element list. With two
    // key fields and the plain value "a" the result has one element, so Locate raises and Lookup
    // returns null.
    if (count > 1 || keyValues.typeId() == QMetaType::QVariantList
        || keyValues.typeId() == QMetaType::QStringList) {
        if (keyValues.typeId() == QMetaType::QVariantList)
            return keyValues.toList();
        if (keyValues.typeId() == QMetaType::QStringList) {
            QVariantList out;
            for (const QString &s : keyValues.toStringList())
                out.append(s);
            return out;
        }
    }
    return {keyValues};
}

} // namespace

bool MemTable::Locate(const QString &keyFields, const QVariant &keyValues, LocateOptions options)
{
    checkBrowseMode();
    QList<Field *> fields;
    for (const QString &name : splitFieldList(keyFields))
        fields.append(FieldByName(name));
    if (fields.isEmpty())
        throw Error(QStringLiteral("No key fields given to locate"));
    QVariantList values = keyValueList(keyValues, int(fields.size()));
    if (values.size() != fields.size())
        throw Error(QStringLiteral("Locate needs one value per key field (%1 fields, %2 values)")
                        .arg(fields.size()).arg(values.size()));
    // Values are converted to each key field's type before the search.
    for (int i = 0; i < fields.size(); ++i)
        values[i] = normalizeValue(fields.at(i)->dataType(), values.at(i),
                                   fields.at(i)->fieldName());
    const int row = findRow(fields, values, options, 0);
    if (row < 0)
        return false;
    m_bof = m_eof = false;
    // Locate clears Bof and Eof and runs the scroll handlers.
    moveTo(row, true);
    return true;
}

void MemTable::moveToFoundRow(int viewRow)
{
    checkBrowseMode();
    if (viewRow < 0 || size_t(viewRow) >= view().size())
        throw Error(QStringLiteral("Row %1 is not shown").arg(viewRow + 1));
    m_bof = m_eof = false;
    moveTo(viewRow, true);
}

QVariant MemTable::Lookup(const QString &keyFields, const QVariant &keyValues,
                          const QString &resultFields) const
{
    // Lookup never moves the cursor and returns null on a closed table; unknown field names still
    // raise.
    if (!Active())
        return {};
    QList<Field *> fields;
    for (const QString &name : splitFieldList(keyFields))
        fields.append(FieldByName(name));
    QVariantList values = keyValueList(keyValues, int(fields.size()));
    // A count mismatch returns null instead of raising, unlike Locate.
    if (fields.isEmpty() || values.size() != fields.size())
        return {};
    for (int i = 0; i < fields.size(); ++i)
        values[i] = normalizeValue(fields.at(i)->dataType(), values.at(i),
                                   fields.at(i)->fieldName());
    const int row = findRow(fields, values, {}, 0);
    if (row < 0)
        return {};
    const qint64 phys = view()[size_t(row)];
    const QStringList results = splitFieldList(resultFields);
    // One result field gives a plain value, several give a list in the order named.
    if (results.size() == 1)
        return readCell(*FieldByName(results.first()), phys);
    QVariantList out;
    for (const QString &name : results)
        out.append(readCell(*FieldByName(name), phys));
    return out;
}

void MemTable::SortOn(const QString &fieldNames, SortOptions options)
{
    checkBrowseMode();
    QList<int> cols;
    for (const QString &name : splitFieldList(fieldNames)) {
        const Field *f = FieldByName(name);
        // Only stored columns can be sorted.
        if (f->m_column < 0)
            throw Error(QStringLiteral("Cannot sort on lookup field '%1'").arg(f->fieldName()));
        cols.append(f->m_column);
    }
    const bool desc = options.testFlag(SortOption::Descending);
    const bool ci = options.testFlag(SortOption::CaseInsensitive);
    const ColumnStore &store = *m_store;
    const qint64 current = activeRow();
    // The sort is stable, so equal rows keep their order. Nulls come first ascending and last
    // descending.
    std::stable_sort(m_order.begin(), m_order.end(), [&](quint32 a, quint32 b) {
        for (int col : cols) {
            const bool an = store.isNull(col, a), bn = store.isNull(col, b);
            int c = 0;
            if (an || bn)
                c = an == bn ? 0 : (an ? -1 : 1);
            else
                c = store.compare(col, a, b, ci);
            if (c)
                return desc ? c > 0 : c < 0;
        }
        return false;
    });
    // m_order itself is reordered; the view is rebuilt from it, so a filtered view follows.
    rebuildView();
    const RowList &rows = view();
    const auto it = std::find(rows.begin(), rows.end(), quint32(current));
    // The cursor follows its physical row, otherwise it goes to the first row.
    m_cur = current >= 0 && it != rows.end() ? int(it - rows.begin()) : (rows.empty() ? -1 : 0);
    notifyReset();
}

void MemTable::setMasterLink(MemTable *master, const QString &masterFields,
                             const QString &detailFields)
{
    if (master == this)
        throw Error(QStringLiteral("A table cannot be its own master"));
    const QStringList mf = splitFieldList(masterFields);
    const QStringList df = splitFieldList(detailFields);
    // Master and detail field lists must pair up one for one; a null master removes the link.
    if (master && (mf.isEmpty() || mf.size() != df.size()))
        throw Error(QStringLiteral("Master fields and detail fields do not pair up"));
    if (Active())
        checkBrowseMode();
    for (const auto &c : std::as_const(m_masterConnections))
        disconnect(c);
    m_masterConnections.clear();
    m_master = master;
    m_masterFields = master ? mf : QStringList();
    m_detailFields = master ? df : QStringList();
    if (master) {
        m_masterConnections.append(
            connect(master, &MemTable::scrolled, this, [this](int) { masterMoved(); }));
        m_masterConnections.append(
            connect(master, &MemTable::dataSetChanged, this, [this] { masterMoved(); }));
        m_masterConnections.append(connect(master, &MemTable::rowChanged, this, [this](int row) {
            // Changes during a master edit are ignored until they are posted.
            if (m_master && row == m_master->m_cur && m_master->State() == DataSetState::Browse)
                masterMoved();
        }));
        // When the master is destroyed, the link is cleared and every row is shown again.
        m_masterConnections.append(connect(master, &QObject::destroyed, this, [this] {
            m_master = nullptr;
            masterMoved();
        }));
    }
    // The link takes effect at once.
    masterMoved();
}

void MemTable::masterMoved()
{
    if (!Active())
        return;
    checkBrowseMode();
    rebuildView();
    const int n = int(view().size());
    // The cursor goes to the first detail row; AfterScroll runs only when there is one.
    m_cur = n ? 0 : -1;
    m_bof = true;
    m_eof = n == 0;
    notifyReset();
    if (n)
        DoAfterScroll();
}

std::vector<double> MemTable::columnAsDoubles(const Field &field, double nullValue) const
{
    checkActive();
    std::vector<double> out;
    const RowList &rows = view();
    out.reserve(rows.size());
    for (const quint32 phys : rows) {
        // The pending row is skipped and nulls become nullValue, so the result holds one value per
        // counted row.
        if (qint64(phys) == m_pendingRow)
            continue;
        if (field.m_column >= 0) {
            if (m_store->isNull(field.m_column, phys)) {
                out.push_back(nullValue);
                continue;
            }
            double d;
            // Numeric columns are read directly; everything else converts through readCell.
            if (m_store->number(field.m_column, phys, &d)) {
                out.push_back(d);
                continue;
            }
        }
        // Text, dates and lookups convert as the field itself converts them.
        const QVariant v = readCell(field, phys);
        out.push_back(v.isValid() ? normalizeValue(ft_Float, v, field.fieldName()).toDouble()
                                  : nullValue);
    }
    return out;
}

QVariantList MemTable::Aggregates(const QString &items) const
{
    checkActive();
    QVariantList out;
    const RowList &rows = view();
    for (const QString &itemText : items.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString item = itemText.trimmed();
        if (item.isEmpty())
            continue;
        // The field is everything before the last colon, so "Amount:sum" gives field Amount and
        // SUM. A missing colon or empty field name raises.
        const int colon = item.lastIndexOf(QLatin1Char(':'));
        if (colon <= 0)
            throw Error(QStringLiteral("Aggregate '%1' needs the form field:function").arg(item));
        const Field *f = FieldByName(item.left(colon).trimmed());
        const QString fn = item.mid(colon + 1).trimmed().toUpper();
        if (fn != u"SUM" && fn != u"AVG" && fn != u"MIN" && fn != u"MAX" && fn != u"COUNT"
            && fn != u"STDDEV")
            throw Error(QStringLiteral("Unknown aggregate function '%1'").arg(fn));
        qint64 n = 0;
        // COUNT counts non-null values; MIN and MAX compare stored values case-sensitively.
        if (fn == u"COUNT" || fn == u"MIN" || fn == u"MAX") {
            qint64 best = -1;
            for (quint32 phys : rows) {
                if (qint64(phys) == m_pendingRow)
                    continue;
                if (f->m_column >= 0 ? m_store->isNull(f->m_column, phys)
                                     : !readCell(*f, phys).isValid())
                    continue;
                ++n;
                // Lookup fields are counted but never compared, so their MIN and MAX stay null.
                if (fn == u"COUNT" || f->m_column < 0)
                    continue;
                // The first non-null row becomes the best, with no comparison.
                const int c = best < 0 ? 0 : m_store->compare(f->m_column, phys, quint32(best),
                                                             false);
                if (best < 0 || (fn == u"MIN" ? c < 0 : c > 0))
                    best = phys;
            }
            if (fn == u"COUNT")
                out.append(QVariant(qlonglong(n)));
            else
                out.append(best < 0 ? QVariant() : readCell(*f, best));
            continue;
        }
        // Mean and spread by Welford's method: one pass, no loss on large sums.
        double sum = 0.0, mean = 0.0, m2 = 0.0;
        for (quint32 phys : rows) {
            if (qint64(phys) == m_pendingRow)
                continue;
            double x = 0.0;
            if (f->m_column >= 0) {
                if (m_store->isNull(f->m_column, phys))
                    continue;
                if (!m_store->number(f->m_column, phys, &x))
                    x = normalizeValue(ft_Float, m_store->get(f->m_column, phys),
                                       f->fieldName()).toDouble();
            } else {
                const QVariant v = readCell(*f, phys);
                if (!v.isValid())
                    continue;
                x = normalizeValue(ft_Float, v, f->fieldName()).toDouble();
            }
            ++n;
            sum += x;
            // For 2, 4, 6: the mean goes 2, 3, 4 and m2 goes 0, 2, 8, so STDDEV is sqrt(8/2) = 2.
            const double delta = x - mean;
            mean += delta / double(n);
            m2 += delta * (x - mean);
        }
        // No non-null value gives null for every function; a single value gives STDDEV 0. STDDEV
        // divides by n - 1, the sample spread.
        if (n == 0)
            out.append(QVariant());
        else if (fn == u"SUM")
            out.append(sum);
        else if (fn == u"AVG")
            out.append(mean);
        else
            out.append(n > 1 ? std::sqrt(m2 / double(n - 1)) : 0.0);
    }
    return out;
}

// Bound controls

void MemTable::DisableControls()
{
    // Disabling nests; each call needs a matching EnableControls.
    ++m_disableCount;
}

void MemTable::EnableControls()
{
    // An EnableControls without a matching disable is ignored.
    if (m_disableCount == 0)
        return;
    // Only the last EnableControls emits, and only when something was deferred; three reset
    // signals replace everything that was held back.
    if (--m_disableCount > 0 || !m_resetPending)
        return;
    m_resetPending = false;
    emit stateChanged();
    emit fieldsChanged();
    emit dataSetChanged();
}

void MemTable::notifyReset()
{
    if (ControlsDisabled())
        m_resetPending = true;
    else
        emit dataSetChanged();
}

void MemTable::notifyRowChanged(int row)
{
    if (ControlsDisabled())
        m_resetPending = true;
    else if (row >= 0)
        emit rowChanged(row);
}

void MemTable::fieldDisplayChanged()
{
    if (ControlsDisabled())
        m_resetPending = true;
    else
        emit fieldsChanged();
}

void MemTable::computeCalcFields()
{
    if (!OnCalcFields)
        return;
    // The handler runs only when a calculated field exists.
    const bool any = std::any_of(m_fields.cbegin(), m_fields.cend(), [](Field *f) {
        return f->kind() == FieldKind::Calculated;
    });
    if (!any)
        return;
    const DataSetState saved = m_state;
    // The CalcFields state makes writeField accept calculated fields only; the old state comes
    // back even when the handler raises.
    m_state = DataSetState::CalcFields;
    try {
        fire(OnCalcFields, *this);
    } catch (...) {
        m_state = saved;
        throw;
    }
    m_state = saved;
}

void MemTable::autoNumber()
{
    // Only new rows get numbers.
    if (m_state != DataSetState::Insert)
        return;
    const qint64 phys = activeRow();
    for (Field *f : std::as_const(m_fields)) {
        // Only null auto-increment cells are filled; a value set by hand is kept.
        if (f->dataType() != ft_AutoInc || f->m_column < 0 || phys < 0
            || !m_store->isNull(f->m_column, quint32(phys)))
            continue;
        // A zero sequence rescans every row for the highest number: rows holding 3 and 7 make the
        // new row 8.
        if (m_autoIncSeq == 0) {
            for (quint32 r : m_order) {
                if (!m_store->isNull(f->m_column, r))
                    m_autoIncSeq = std::max<qint64>(m_autoIncSeq,
                                                    m_store->get(f->m_column, r).toInt());
            }
        }
        // Several auto-increment fields share one sequence and get consecutive numbers.
        m_store->set(f->m_column, quint32(phys), int(++m_autoIncSeq));
    }
}

// Overridable steps

void MemTable::DoBeforeInsert() { fire(BeforeInsert, *this); }
void MemTable::DoAfterInsert() { fire(AfterInsert, *this); }
void MemTable::DoBeforeEdit() { fire(BeforeEdit, *this); }
void MemTable::DoAfterEdit() { fire(AfterEdit, *this); }

void MemTable::DoBeforePost()
{
    fire(BeforePost, *this);
    // Numbering comes after the BeforePost handler, so the handler can set a number of its own.
    autoNumber();
}

void MemTable::DoAfterPost() { fire(AfterPost, *this); }
void MemTable::DoBeforeCancel() { fire(BeforeCancel, *this); }
void MemTable::DoAfterCancel() { fire(AfterCancel, *this); }
void MemTable::DoBeforeDelete() { fire(BeforeDelete, *this); }
void MemTable::DoAfterDelete() { fire(AfterDelete, *this); }
void MemTable::DoBeforeScroll() { fire(BeforeScroll, *this); }
void MemTable::DoAfterScroll() { fire(AfterScroll, *this); }
void MemTable::DoOnNewRecord() { fire(OnNewRecord, *this); }
void MemTable::DoBeforeOpen() { fire(BeforeOpen, *this); }
void MemTable::DoAfterOpen() { fire(AfterOpen, *this); }
void MemTable::DoBeforeClose() { fire(BeforeClose, *this); }
void MemTable::DoAfterClose() { fire(AfterClose, *this); }

} // namespace kv
