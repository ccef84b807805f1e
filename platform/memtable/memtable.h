#pragma once

#include "field.h"
#include "fieldtypes.h"
#include "kverror.h"

#include <QByteArrayView>
#include <QFlags>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <deque>
#include <memory>
#include <vector>

namespace kv {

class ColumnStore;

/// What the table is doing with its current row.
enum class DataSetState {
    Inactive,   ///< closed
    Browse,     ///< open, no pending change
    Edit,       ///< the current row is being changed
    Insert,     ///< a new row is pending
    CalcFields, ///< the OnCalcFields handler runs (calculated fields may be written)
};

/// How CreateTable/Open make the fields from the definitions and the declared fields.
enum FieldCreationMode {
    acDeclaredOnly,  ///< declared data fields, if any, replace the definitions (the default)
    acCombineAlways, ///< the definitions' fields, plus every declared field not among them
};

/// Options of Locate and Lookup.
enum class LocateOption {
    CaseInsensitive = 0x1, ///< text compares without regard to letter case
    PartialKey = 0x2,      ///< text matches when the field starts with the searched text
};
Q_DECLARE_FLAGS(LocateOptions, LocateOption)

/// Options of SortOn.
enum class SortOption {
    Descending = 0x1,      ///< largest first
    CaseInsensitive = 0x2, ///< text compares without regard to letter case
};
Q_DECLARE_FLAGS(SortOptions, SortOption)

/// The in-memory table: field definitions, typed column storage, a cursor with browse, edit and
/// insert states, events around every change, filter, locate, sort, master-detail and aggregates.
/// Single-threaded (GUI thread). Every failure raises kv::Error with its message text.
///
/// Event handlers are public std::function members, called with the table:
/// BeforeInsert/AfterInsert, BeforeEdit/AfterEdit, BeforePost/AfterPost, BeforeCancel/AfterCancel,
/// BeforeDelete/AfterDelete, BeforeScroll/AfterScroll, OnNewRecord, OnCalcFields,
/// BeforeOpen/AfterOpen, BeforeClose/AfterClose. Each is called by the overridable step of the same
/// name with "Do" in front (DoBeforeInsert() calls BeforeInsert); an override calls the base step
/// where the event should run.
///
/// Order of steps:
/// - Append/Insert: (pending row posted or dropped), DoBeforeInsert, DoBeforeScroll, new row,
///   DoOnNewRecord, state Insert, DoAfterInsert, DoAfterScroll.
/// - Edit: DoBeforeEdit, state Edit (old values kept), DoAfterEdit.
/// - Post: DoBeforePost (event, then numbering of an empty ft_AutoInc field), required check,
///   OnCalcFields, state Browse, DoAfterPost (the posted row is still current), then the row is
///   held against the filter and master link again and leaves the rows shown if it fails.
/// - Cancel: DoBeforeCancel, row restored or removed, state Browse, DoAfterCancel, and after a
///   cancelled insert DoAfterScroll.
/// - Delete: (an edit is cancelled first; a pending insert is only cancelled), DoBeforeDelete,
///   DoBeforeScroll, row removed, DoAfterDelete, DoAfterScroll.
/// - First/Last always raise DoBeforeScroll and DoAfterScroll; Next/Prior raise them unless the
///   cursor is already at the end/start; Locate raises them when it finds a row.
/// Moving (First/Next/..., Locate, Append/Insert, SortOn) first brings a pending row to browse:
/// posted when a value was assigned, dropped (cancelled) when none was.
class MemTable : public QObject
{
    Q_OBJECT
public:
    /// Event handler type of the table's events.
    using Event = std::function<void(MemTable &table)>;
    /// Row predicate of a filter: fields read the row being tested.
    using FilterPredicate = std::function<bool(MemTable &table)>;

    /// An empty, closed table without fields.
    explicit MemTable(QObject *parent = nullptr);
    ~MemTable() override;

    // Structure

    /// The field definitions (changing them takes effect at the next CreateTable or Open).
    FieldDefList &FieldDefs() { return m_defs; }
    /// The field definitions, read-only.
    const FieldDefList &FieldDefs() const { return m_defs; }
    /// Removes every field definition (the fields stay until the table is rebuilt).
    void ClearFieldDefs();
    /// Declares a field as a window layout would: kept across rebuilds, combined with the
    /// definitions as the field creation mode says. Raises on a duplicate name.
    Field *addField(const QString &name, TRtcFieldTypes type, int size = 0,
                    FieldKind kind = FieldKind::Data);
    /// Declares a lookup field: its value is `resultField` of the row of `lookupTable` whose
    /// `lookupKeyFields` equal this table's `keyFields` (";"-separated lists).
    Field *addLookupField(const QString &name, TRtcFieldTypes type, int size,
                          MemTable *lookupTable, const QString &keyFields,
                          const QString &lookupKeyFields, const QString &resultField);
    /// How declared fields and definitions combine.
    FieldCreationMode fieldCreationMode() const { return m_creationMode; }
    /// Sets how declared fields and definitions combine.
    void setFieldCreationMode(FieldCreationMode mode) { m_creationMode = mode; }
    /// Closes the table and builds its fields from the definitions and declared fields.
    void CreateTable();
    /// Replaces the definitions by one per field of `source` (calculated and lookup fields become
    /// data fields), creates the table and copies each field's label, width, visibility and tag.
    void CreateTableAs(const MemTable &source);

    // Open and close

    /// Opens the table (building the fields when the definitions changed); moves to the first row.
    void Open();
    /// Closes the table: a pending row is dropped, every row is removed; fields and definitions
    /// stay.
    void Close();
    /// Whether the table is open.
    bool Active() const { return m_state != DataSetState::Inactive; }
    /// Opens (true) or closes (false) the table.
    void setActive(bool active);
    /// Removes every row at once (no delete events); the table stays open. A pending edit or
    /// insert is cancelled first, with its cancel events.
    void EmptyTable();

    // Rows and cursor

    /// Adds a pending row at the end and moves onto it.
    void Append();
    /// Adds a pending row before the current row and moves onto it.
    void Insert();
    /// Starts changing the current row (on an empty table: Insert).
    void Edit();
    /// Stores the pending row. A pending new row in which every field is null is dropped (as by
    /// Cancel). Does nothing in browse state.
    void Post();
    /// Discards the pending changes or the pending new row. Does nothing in browse state.
    void Cancel();
    /// Removes the current row; raises on an empty table.
    void Delete();
    /// Moves to the first row.
    void First();
    /// Moves to the next row; at the last row sets Eof.
    void Next();
    /// Moves to the previous row; at the first row sets Bof.
    void Prior();
    /// Moves to the last row.
    void Last();
    /// Moves by `distance` rows (Next/Prior repeated, one scroll event pair); returns rows moved.
    int MoveBy(int distance);
    /// True after Next at the last row, and on an empty table.
    bool Eof() const;
    /// True after First, after Prior at the first row, and on an empty table.
    bool Bof() const;
    /// Number of stored rows that the filter and master link let through (a pending new row
    /// not counted).
    int RecordCount() const;
    /// The record count of an open table; on a closed one, the closed-table error (a query
    /// answered without rows leaves its table closed, and such a table has no row count).
    int ActiveRecordCount() const;
    /// Position of the current row, 1-based; 0 on an empty table.
    int RecNo() const;
    /// Moves to row `recNo` (1-based) with scroll events; the current row or a number out of
    /// range does nothing.
    void setRecNo(int recNo);
    /// True when the table has no row to show.
    bool IsEmpty() const;
    /// Browse, edit, insert, ...
    DataSetState State() const { return m_state; }
    /// True when a value was assigned since the edit or insert began.
    bool Modified() const { return m_modified; }
    /// Whether Post stores a new row in which every field is null (off: such a row is dropped).
    /// A loader copying rows from elsewhere turns it on so that a row of nulls is kept.
    bool keepEmptyRows() const { return m_keepEmptyRows; }
    /// Sets whether Post stores a new row in which every field is null.
    void setKeepEmptyRows(bool keep) { m_keepEmptyRows = keep; }

    // Fields

    /// Field by name, any letter case; raises "Field 'X' not found".
    Field *FieldByName(const QString &name) const;
    /// Field by name, any letter case; nullptr when there is none.
    Field *FindField(const QString &name) const;
    /// The fields in order.
    const QList<Field *> &Fields() const { return m_fields; }
    /// Number of fields.
    int FieldCount() const { return int(m_fields.size()); }
    /// Whether writes to read-only fields are allowed.
    bool IgnoreReadOnly() const { return m_ignoreReadOnly; }
    /// Allows writes to read-only fields.
    void setIgnoreReadOnly(bool ignore) { m_ignoreReadOnly = ignore; }

    // Filter, locate, sort, master-detail, aggregates

    /// Whether the filter predicate hides rows.
    bool Filtered() const { return m_filtered; }
    /// Switches the filter on or off (a pending row is posted or dropped first); the cursor stays
    /// on its row when it is still shown, else goes to the first row; no scroll events.
    void setFiltered(bool filtered);
    /// The row predicate used while Filtered is on.
    void setFilterPredicate(FilterPredicate predicate);
    /// Finds the first row (from the top) whose fields (";"-separated) equal the values (one
    /// value, or a QVariantList in field order) and moves onto it. Exact and case-sensitive
    /// unless options say otherwise. A null value matches null fields only. Returns whether found.
    bool Locate(const QString &keyFields, const QVariant &keyValues, LocateOptions options = {});
    /// Moves onto view row `viewRow` (0-based) as Locate moves onto the row it found, for
    /// callers that found the row by other means (a merge's key index): a pending row is
    /// posted or dropped first, scroll events, Bof and Eof cleared.
    void moveToFoundRow(int viewRow);
    /// As Locate without moving: returns `resultFields` of the row found (one value or a list),
    /// or an invalid QVariant.
    QVariant Lookup(const QString &keyFields, const QVariant &keyValues,
                    const QString &resultFields) const;
    /// Sorts the stored rows on the fields (";"-separated), stable, nulls first (last when
    /// descending); the cursor stays on its row. Rows added later are not sorted in.
    void SortOn(const QString &fieldNames, SortOptions options = {});
    /// Shows only the rows whose `detailFields` equal `masterFields` of the master's current row,
    /// following the master as it moves (nullptr removes the link): each master move puts this
    /// table on its first row and raises AfterScroll. New rows get the master's key values.
    void setMasterLink(MemTable *master, const QString &masterFields, const QString &detailFields);
    /// The master table, or nullptr.
    MemTable *masterTable() const { return m_master; }
    /// Computes "FIELD:FUNC;FIELD:FUNC..." over the rows shown, one value per item. Functions:
    /// SUM, AVG, MIN, MAX, COUNT, STDDEV (sample, divisor n-1, 0 for one value). Nulls are
    /// skipped; a function without any value gives an invalid QVariant (COUNT gives 0).
    QVariantList Aggregates(const QString &items) const;
    /// The field's values over the rows shown, in order, as numbers (read as Field::asFloat
    /// reads them), without moving the cursor; a null value gives `nullValue`. For whole-column
    /// statistics: a pending row is not included.
    std::vector<double> columnAsDoubles(const Field &field, double nullValue) const;

    // Bound controls

    /// Stops notifying bound controls (nests).
    void DisableControls();
    /// Undoes one DisableControls; the last one refreshes bound controls and detail tables once.
    void EnableControls();
    /// Whether notifications are held back.
    bool ControlsDisabled() const { return m_disableCount > 0; }

    // Reading rows for views, without moving the cursor

    /// Rows a view shows: the rows shown plus a pending new row.
    int viewRowCount() const;
    /// The current row as a view row index (0-based), -1 when none.
    int viewCurrentRow() const;

    /// While it lives, fields read view row `row` instead of the current row; no scroll events.
    /// Writes through fields are refused meanwhile. Scopes nest.
    class RowScope
    {
    public:
        /// Points reads at view row `row` (0-based).
        RowScope(const MemTable &table, int row);
        ~RowScope();
        RowScope(const RowScope &) = delete;
        RowScope &operator=(const RowScope &) = delete;

    private:
        const MemTable &m_table;
        qint64 m_saved;
    };

    // Loading rows in bulk

    /// Whether anything watches single rows being added: a handler of the insert, post,
    /// cancel, scroll, new-record or calculation events, a calculated or auto-increment
    /// field, a master link, or a read-only data field. A loader adds rows without events
    /// (below) only when nothing does; otherwise it appends and posts row by row.
    virtual bool rowEventsObserved() const;
    /// Sets aside room for `rows` rows.
    void reserveRows(qsizetype rows);
    /// A new, empty stored row for a loader, not yet shown (browse state, no events); fill it
    /// with loadText/loadValue, then finishLoadedRow or dropLoadedRow.
    quint32 beginLoadedRow();
    /// Stores valid UTF-8 text into a field of a row being loaded; a field that does not hold
    /// text converts it as setValue(QString) would.
    void loadText(const Field &field, quint32 row, QByteArrayView utf8);
    /// Stores a value into a field of a row being loaded, converted as setValue does.
    void loadValue(const Field &field, quint32 row, const QVariant &value);
    /// Stores a whole number into a field of a row being loaded, as loadValue does.
    void loadInteger(const Field &field, quint32 row, qint64 n);
    /// Adds a loaded row at the end: a required field without a value raises as Post does
    /// (the caller then drops the row); a filter may hide the row. A row without any value is
    /// dropped unless keepEmptyRows is on.
    void finishLoadedRow(quint32 row);
    /// Gives back a loaded row that could not be finished.
    void dropLoadedRow(quint32 row);
    /// After loading: the cursor goes to the last row shown, as posting the last row leaves it.
    void endLoadedRows();
    /// Gives a field of an open table the size that a load learnt only after its rows (a
    /// text column as long as its longest value); the field and its definition keep
    /// everything else, and nothing is rebuilt.
    void settleFieldSize(Field &field, int size);

    // Bulk edits of one column

    /// Whether anything watches single rows being edited and posted: a handler of the edit,
    /// post or scroll events, calculated or auto-increment fields, a master link or a filter.
    /// A bulk edit (ColumnEdit) writes a column straight only when nothing does; otherwise its
    /// caller edits and posts row by row. A subclass whose edit or post steps do more than
    /// record says so here.
    virtual bool editEventsObserved() const;

    /// Writes one data field of the rows shown straight into its column, as a walk from the
    /// first row that edits, sets and posts each row would leave them when nothing watches
    /// single rows (editEventsObserved): no edit state, no per-row events, bound controls told
    /// once at the end. The cursor ends on the last row with Eof set, as that walk leaves it,
    /// or on the row given to stopAt.
    class ColumnEdit
    {
    public:
        /// Starts on `field`; a pending row is posted or dropped first. Raises as a write
        /// through the field would when the field may not be written.
        ColumnEdit(MemTable &table, Field &field);
        ~ColumnEdit();
        ColumnEdit(const ColumnEdit &) = delete;
        ColumnEdit &operator=(const ColumnEdit &) = delete;

        /// Rows shown.
        int rowCount() const { return m_rows; }
        /// The stored row of view row `viewRow` (0-based).
        quint32 storedRow(int viewRow) const;
        /// Stores a value already converted to the field's type (normalizeValue) into view row
        /// `viewRow`.
        void set(int viewRow, const QVariant &normalized);
        /// Ends with the cursor on view row `viewRow` in browse state, as the walk would stand
        /// before editing that row.
        void stopAt(int viewRow) { m_stop = viewRow; }

    private:
        MemTable &m_table;
        int m_column;
        int m_rows;
        int m_stop = -1;
    };

    /// The typed columns, read-only: bulk readers take stored cells from them by a field's
    /// storageColumn and a stored row, without the cursor or QVariant.
    const ColumnStore &storedColumns() const { return *m_store; }
    /// The stored row of view row `viewRow` (0-based, within viewRowCount).
    quint32 storedRowAt(int viewRow) const { return view()[size_t(viewRow)]; }
    /// The stored row the fields read now (the current row, or a RowScope's), -1 for none.
    qint64 currentStoredRow() const { return activeRow(); }
    /// Changes whenever the fields are rebuilt (their storage columns may move then).
    quint64 layoutVersion() const { return m_layoutVersion; }

    // Events (see the class comment for their order)

    Event BeforeInsert;  ///< before a new row is made
    Event AfterInsert;   ///< after a new row became pending
    Event BeforeEdit;    ///< before an edit begins
    Event AfterEdit;     ///< after an edit began
    Event BeforePost;    ///< before the pending row is stored
    Event AfterPost;     ///< after the row was stored
    Event BeforeCancel;  ///< before pending changes are discarded
    Event AfterCancel;   ///< after pending changes were discarded
    Event BeforeDelete;  ///< before the current row is removed
    Event AfterDelete;   ///< after a row was removed
    Event BeforeScroll;  ///< before the cursor moves
    Event AfterScroll;   ///< after the cursor moved onto a row (First included)
    Event OnNewRecord;   ///< a new row may receive default values (does not mark it modified)
    Event OnCalcFields;  ///< writes the calculated fields of the row being posted
    Event BeforeOpen;    ///< before the table opens
    Event AfterOpen;     ///< after the table opened
    Event BeforeClose;   ///< before the table closes
    Event AfterClose;    ///< after the table closed

signals:
    /// The state (inactive, browse, edit, insert) changed.
    void stateChanged();
    /// View row `row` is about to appear (a new pending row); rowInserted follows.
    void rowAboutToBeInserted(int row);
    /// View row `row` appeared (a new pending row).
    void rowInserted(int row);
    /// View row `row` is about to disappear; rowRemoved follows.
    void rowAboutToBeRemoved(int row);
    /// View row `row` disappeared.
    void rowRemoved(int row);
    /// Values of view row `row` changed.
    void rowChanged(int row);
    /// Everything may have changed (open, close, filter, sort, structure, controls enabled again).
    void dataSetChanged();
    /// The cursor is on view row `row` now (-1: the table has no row).
    void scrolled(int row);
    /// Field list or field display properties (label, width, visibility) changed.
    void fieldsChanged();

protected:
    /// Runs BeforeInsert.
    virtual void DoBeforeInsert();
    /// Runs AfterInsert.
    virtual void DoAfterInsert();
    /// Runs BeforeEdit.
    virtual void DoBeforeEdit();
    /// Runs AfterEdit.
    virtual void DoAfterEdit();
    /// Runs BeforePost, then numbers an empty ft_AutoInc field of a new row.
    virtual void DoBeforePost();
    /// Runs AfterPost.
    virtual void DoAfterPost();
    /// Runs BeforeCancel.
    virtual void DoBeforeCancel();
    /// Runs AfterCancel.
    virtual void DoAfterCancel();
    /// Runs BeforeDelete.
    virtual void DoBeforeDelete();
    /// Runs AfterDelete.
    virtual void DoAfterDelete();
    /// Runs BeforeScroll.
    virtual void DoBeforeScroll();
    /// Runs AfterScroll.
    virtual void DoAfterScroll();
    /// Runs OnNewRecord.
    virtual void DoOnNewRecord();
    /// Runs BeforeOpen.
    virtual void DoBeforeOpen();
    /// Runs AfterOpen.
    virtual void DoAfterOpen();
    /// Runs BeforeClose.
    virtual void DoBeforeClose();
    /// Runs AfterClose.
    virtual void DoAfterClose();

private:
    friend class Field;

    void checkActive() const;
    void checkBrowseMode();
    void buildFields();
    void beginNewRow(bool append);
    void finishCancel(bool runEvents);
    void moveTo(int viewRow, bool events);
    void rebuildView();
    void masterMoved();
    void notifyReset();
    void notifyRowChanged(int row);
    qint64 activeRow() const;
    /// Row numbers in order; a deque, so that removing rows from the top stays cheap.
    using RowList = std::deque<quint32>;
    const RowList &view() const;
    QVariant readCell(const Field &field, qint64 physRow) const;
    QVariant readField(const Field &field) const;
    void writeField(Field &field, const QVariant &value);
    bool rowPassesView(quint32 physRow);
    int findRow(const QList<Field *> &fields, const QVariantList &values, LocateOptions options,
                int fromRow) const;
    void recheckPostedRow(quint32 phys, quint64 generation);
    void computeCalcFields();
    void autoNumber();
    void fieldDisplayChanged();

    FieldDefList m_defs;
    quint64 m_builtDefsVersion = ~quint64(0);
    QList<Field *> m_fields;
    QList<Field *> m_declared;
    QHash<QString, Field *> m_byName;
    FieldCreationMode m_creationMode = acDeclaredOnly;
    std::unique_ptr<ColumnStore> m_store;

    DataSetState m_state = DataSetState::Inactive;
    RowList m_order; // every stored row (and a pending new one) in table order
    RowList m_view;  // the rows shown, when a filter or master link is active
    bool m_viewActive = false;
    int m_cur = -1;
    bool m_bof = true;
    bool m_eof = true;
    qint64 m_pendingRow = -1;          // physical row of a pending new row
    mutable qint64 m_scopeRow = -1;    // physical row read by an active RowScope
    std::vector<QVariant> m_oldValues; // row values when the edit began
    bool m_modified = false;
    bool m_keepEmptyRows = false;
    bool m_ignoreReadOnly = false;
    qint64 m_autoIncSeq = 0;
    quint64 m_generation = 0; // changes whenever every row is dropped
    quint64 m_layoutVersion = 0; // changes whenever the fields are rebuilt

    bool m_filtered = false;
    FilterPredicate m_filter;
    QPointer<MemTable> m_master;
    QList<QMetaObject::Connection> m_masterConnections;
    QStringList m_masterFields;
    QStringList m_detailFields;

    int m_disableCount = 0;
    bool m_resetPending = false;
};

} // namespace kv

Q_DECLARE_OPERATORS_FOR_FLAGS(kv::LocateOptions)
Q_DECLARE_OPERATORS_FOR_FLAGS(kv::SortOptions)
