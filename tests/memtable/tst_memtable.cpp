/*
 * Qt Test suite for the in-memory dataset MemTable and its ColumnStore. Each slot builds a table
 * from field definitions, drives it through the cursor and edit-state calls (Append, Insert, Edit,
 * Post, Cancel, First, Next, Prior, Delete), and checks the stored values, event order, error
 * messages and storage cost. The helpers in the anonymous namespace give every test the same
 * starting shape: a four-column table, rows appended and posted, one column read from top to
 * bottom, an Error caught as its message, and every event callback recorded. Data-driven slots
 * pair a _data function that adds named rows with a body that fetches them by column name. The
 * storage tests use ColumnStore directly, with cells addressed by column index and by the row
 * handles allocRow returns.
 */
#include "columnstore.h"
#include "memtable.h"

#include <QSignalSpy>
#include <QTest>

#include <cmath>

using namespace kv;

namespace {

/// A table with the columns most tests need: ID integer, NAME text, SCORE float, BORN date.
std::unique_ptr<MemTable> makeTable()
{
    // FieldDefs are added first so that CreateTable can build the fields from them. Open then
    // makes the table active, which Append and field access need. Only NAME is given a size (20);
    // the other three types are added without one.
    auto t = std::make_unique<MemTable>();
    t->FieldDefs().add(QStringLiteral("ID"), ft_Integer);
    t->FieldDefs().add(QStringLiteral("NAME"), ft_String, 20);
    t->FieldDefs().add(QStringLiteral("SCORE"), ft_Float);
    t->FieldDefs().add(QStringLiteral("BORN"), ft_Date);
    t->CreateTable();
    t->Open();
    return t;
}

// Appends a row, sets ID, NAME and SCORE, and posts it, so the cursor ends on the new row and BORN
// stays null. An omitted score is an invalid QVariant, which stores null in SCORE; the locate and
// aggregate tests rely on those nulls.
void addRow(MemTable &t, int id, const QString &name, QVariant score = {})
{
    t.Append();
    t.FieldByName(QStringLiteral("ID"))->setValue(id);
    t.FieldByName(QStringLiteral("NAME"))->setValue(name);
    t.FieldByName(QStringLiteral("SCORE"))->setValue(score);
    t.Post();
}

// Walks from First until Eof and collects each row's asString. The list therefore follows the
// current view order, including any sort, filter or master link, and a null reads as an empty
// string. The cursor ends on the last row with Eof set.
QStringList column(MemTable &t, const QString &field)
{
    QStringList out;
    t.First();
    while (!t.Eof()) {
        out << t.FieldByName(field)->asString();
        t.Next();
    }
    return out;
}

// Runs fn and returns the message of the Error it throws, or the marker text when nothing is
// thrown. Tests can then compare the exact message with QCOMPARE. Exceptions of other types are
// not caught and pass through.
QString errorOf(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const Error &e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

/// Records the table's events by name, in order.
struct EventLog
{
    // Callback names in the order they fired.
    QStringList events;
    // Installs a recorder on every event callback of the table and replaces any handler set
    // before. Each recorder captures this, so the log must stay alive as long as the table may
    // fire these callbacks.
    explicit EventLog(MemTable &t)
    {
        // rec builds one callback per event name. Each name is a string literal, so the captured
        // pointer stays valid for the whole program.
        auto rec = [this](const char *name) {
            return [this, name](MemTable &) { events << QLatin1String(name); };
        };
        t.BeforeInsert = rec("BeforeInsert");
        t.AfterInsert = rec("AfterInsert");
        t.BeforeEdit = rec("BeforeEdit");
        t.AfterEdit = rec("AfterEdit");
        t.BeforePost = rec("BeforePost");
        t.AfterPost = rec("AfterPost");
        t.BeforeCancel = rec("BeforeCancel");
        t.AfterCancel = rec("AfterCancel");
        t.BeforeDelete = rec("BeforeDelete");
        t.AfterDelete = rec("AfterDelete");
        t.BeforeScroll = rec("BeforeScroll");
        t.AfterScroll = rec("AfterScroll");
        t.OnNewRecord = rec("OnNewRecord");
    }
};

/// What a derived table sees of the overridable steps, and the old values during an edit.
class HookedTable : public MemTable
{
public:
    // Names of the overridden steps, in call order.
    QStringList steps;
    // NAME's old and new values as DoBeforePost saw them on the latest post.
    QVariant oldSeenAtPost;
    QVariant newSeenAtPost;

protected:
    // Records the step, then calls the base step so its own work still runs.
    void DoBeforeInsert() override
    {
        steps << QStringLiteral("DoBeforeInsert");
        MemTable::DoBeforeInsert();
    }
    void DoAfterInsert() override
    {
        steps << QStringLiteral("DoAfterInsert");
        // A new row gets its key here, as the remote dataset does with its row identifiers.
        FieldByName(QStringLiteral("ID"))->setValue(999);
        // The base step runs only after ID has been set. overriddenStepsAndOldValues relies on
        // this value: a row that holds a value is kept by Post.
        MemTable::DoAfterInsert();
    }
    // Captures NAME before the base step runs. The test expects the value from the previous post
    // as the old value and the value just edited as the new one.
    void DoBeforePost() override
    {
        steps << QStringLiteral("DoBeforePost");
        oldSeenAtPost = FieldByName(QStringLiteral("NAME"))->oldValue();
        newSeenAtPost = FieldByName(QStringLiteral("NAME"))->value();
        MemTable::DoBeforePost();
    }
    void DoAfterPost() override { steps << QStringLiteral("DoAfterPost"); MemTable::DoAfterPost(); }
    // Among the cancel steps only this one is overridden, so an edit followed by Cancel records
    // just this name.
    void DoAfterCancel() override
    {
        steps << QStringLiteral("DoAfterCancel");
        MemTable::DoAfterCancel();
    }
};

} // namespace

// Each private slot is one test, and QTest runs them in declaration order. A slot named X_data
// supplies the data rows for slot X.
class TestMemTable : public QObject
{
    Q_OBJECT

private slots:
    void everyFieldTypeStoresAndReadsBack_data();
    void everyFieldTypeStoresAndReadsBack();
    void closeEmptiesRowsAndKeepsStructure();
    void fieldObjectsSurviveRebuildOfSameShape();
    void eventOrder_data();
    void eventOrder();
    void overriddenStepsAndOldValues();
    void pendingRowWithoutValuesIsDropped();
    void cursorFlagsAndPositions();
    void insertGoesBeforeCurrentRow();
    void cancelRestoresEditedValues();
    void deleteMovesToNeighbour();
    void errorsCarryClearMessages_data();
    void errorsCarryClearMessages();
    void fieldAccessAndDisplayProperties();
    void textHandlers();
    void conversions_data();
    void conversions();
    void loadedWholeNumbersMatchSetValue();
    void filterHidesRowsAndRechecksPostedRows();
    void locate_data();
    void locate();
    void sortIsStableWithNullsFirst();
    void masterDetailFollowsMaster();
    void aggregates_data();
    void aggregates();
    void disableControlsNestsAndNotifiesOnce();
    void calculatedLookupAndDeclaredFields();
    void autoIncNumbersNewRows();
    void textStorageSurvivesRewrites();
    void textCellsAtTheInlineBoundary_data();
    void textCellsAtTheInlineBoundary();
    void textPoolIsCompactedAfterReplacements();
    void sortAndLocateOverShortAndLongTexts();
    void storageStaysNearRawSize();
    void columnEditWritesStraight();
};

// One row per field type, from 0 to fieldTypeCount - 1, named by fieldTypeName. The sample value
// is chosen by the type's storage class, so types that share a class share a value. The samples
// push each class: 4000000000 does not fit a signed 32-bit integer, 29 February exists only in a
// leap year, the time carries milliseconds, and the bytes include 0x00 and 0xff.
void TestMemTable::everyFieldTypeStoresAndReadsBack_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QVariant>("value");
    for (int i = 0; i < fieldTypeCount; ++i) {
        QVariant v;
        switch (storageClassOf(TRtcFieldTypes(i))) {
        case StorageClass::Int32: v = 42; break;
        case StorageClass::Int64: v = qlonglong(4000000000LL); break;
        case StorageClass::Bool: v = true; break;
        case StorageClass::Double: v = 2.5; break;
        case StorageClass::Currency: v = 12.3456; break;
        case StorageClass::Date: v = QDate(2024, 2, 29); break;
        case StorageClass::Time: v = QTime(13, 45, 30, 250); break;
        case StorageClass::DateTime: v = QDateTime(QDate(2024, 1, 1), QTime(0, 0, 1)); break;
        case StorageClass::Text: v = QStringLiteral("学校 abc"); break;
        case StorageClass::Bytes: v = QByteArray("\x00\x01\xff", 3); break;
        case StorageClass::Variant: v = QStringLiteral("any"); break;
        }
        QTest::newRow(qPrintable(fieldTypeName(TRtcFieldTypes(i)))) << i << v;
    }
}

// Two fields of the same type, each of size 10. F is looked up as lowercase "f", which also checks
// that lookup ignores case. G is never set before the first post, so it reads null except for
// ft_AutoInc, which the post numbers. G then receives F's text through setAsString, which checks
// that asString and setAsString round-trip the value for every type.
void TestMemTable::everyFieldTypeStoresAndReadsBack()
{
    QFETCH(int, type);
    QFETCH(QVariant, value);
    MemTable t;
    t.FieldDefs().add(QStringLiteral("F"), TRtcFieldTypes(type), 10);
    t.FieldDefs().add(QStringLiteral("G"), TRtcFieldTypes(type), 10);
    // Open is called without CreateTable, yet the fields are found right after, so Open alone
    // builds them from FieldDefs.
    t.Open();
    Field *f = t.FieldByName(QStringLiteral("f"));
    Field *g = t.FieldByName(QStringLiteral("G"));
    QCOMPARE(f->dataType(), TRtcFieldTypes(type));
    t.Append();
    f->setValue(value);
    t.Post();
    QCOMPARE(f->value(), value);
    // For every other type, G was never given a value and must read null.
    QCOMPARE(g->isNull(), type != ft_AutoInc); // a counter field is numbered on post
    // Text out and back in gives the same value for every type.
    t.Edit();
    g->setAsString(f->asString());
    t.Post();
    QCOMPARE(g->value(), value);
    QCOMPARE(t.RecordCount(), 1);
}

// Close drops the rows but keeps the definitions, the field objects and their display labels.
// Reopening gives an empty table with the same fields, and ClearFieldDefs then removes the
// definitions.
void TestMemTable::closeEmptiesRowsAndKeepsStructure()
{
    auto t = makeTable();
    addRow(*t, 1, QStringLiteral("a"));
    addRow(*t, 2, QStringLiteral("b"));
    t->FieldByName(QStringLiteral("NAME"))->setDisplayLabel(QStringLiteral("姓名"));
    t->Close();
    QVERIFY(!t->Active());
    QCOMPARE(t->FieldDefs().count(), 4);
    QCOMPARE(t->FieldCount(), 4);
    QCOMPARE(t->RecordCount(), 0);
    // A closed table reports both Bof and Eof.
    QVERIFY(t->Eof() && t->Bof());
    t->Open();
    QCOMPARE(t->RecordCount(), 0);
    // The label set before Close is still there, read here through a lowercase name.
    QCOMPARE(t->FieldByName(QStringLiteral("name"))->displayLabel(), QStringLiteral("姓名"));
    addRow(*t, 3, QStringLiteral("c"));
    QCOMPARE(column(*t, QStringLiteral("NAME")), QStringList{QStringLiteral("c")});

    // Done after the row checks, because this removes the definitions the rest of the test used.
    t->ClearFieldDefs();
    QCOMPARE(t->FieldDefs().count(), 0);
}

// Rebuilding with CreateTable keeps the Field object of a definition whose name and type are
// unchanged. NAME keeps its label and moves to index 0. A field whose type changed is deleted and
// replaced, and a field that is no longer defined is dropped.
void TestMemTable::fieldObjectsSurviveRebuildOfSameShape()
{
    auto t = makeTable();
    // QPointer turns null when the Field is destroyed, which is how the test sees whether the
    // object was kept.
    QPointer<Field> name = t->FieldByName(QStringLiteral("NAME"));
    QPointer<Field> score = t->FieldByName(QStringLiteral("SCORE"));
    name->setDisplayLabel(QStringLiteral("Name"));
    t->ClearFieldDefs();
    t->FieldDefs().add(QStringLiteral("NAME"), ft_String, 20);
    t->FieldDefs().add(QStringLiteral("SCORE"), ft_Integer); // type changed
    t->CreateTable();
    QVERIFY(name);
    QCOMPARE(name->displayLabel(), QStringLiteral("Name"));
    QCOMPARE(name->index(), 0);
    QVERIFY(!score); // a field of another shape is a new field
    QCOMPARE(t->FieldByName(QStringLiteral("SCORE"))->dataType(), ft_Integer);
    QVERIFY(!t->FindField(QStringLiteral("BORN")));
}

// Each row names an action that eventOrder runs and the exact callbacks it must fire, in order.
// Append is expected to scroll onto the new row between BeforeInsert and AfterInsert, and
// cancelling an insert scrolls back again. An edit fires no scroll events unless the cursor moves.
void TestMemTable::eventOrder_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("append+post") << "append" << QStringList{
        "BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll",
        "BeforePost", "AfterPost"};
    QTest::newRow("edit+post") << "edit" << QStringList{"BeforeEdit", "AfterEdit",
                                                        "BeforePost", "AfterPost"};
    QTest::newRow("edit+cancel") << "editcancel" << QStringList{"BeforeEdit", "AfterEdit",
                                                                "BeforeCancel", "AfterCancel"};
    QTest::newRow("insert+cancel") << "insertcancel" << QStringList{
        "BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll",
        "BeforeCancel", "BeforeScroll", "AfterCancel", "AfterScroll"};
    // Delete scrolls because the cursor moves to a neighbouring row.
    QTest::newRow("delete") << "delete" << QStringList{"BeforeDelete", "BeforeScroll",
                                                       "AfterDelete", "AfterScroll"};
    QTest::newRow("first") << "first" << QStringList{"BeforeScroll", "AfterScroll"};
    // Starting on row 1 of 2: the first Next moves to row 2, the second sets Eof with a scroll
    // pair, and the third fires nothing.
    QTest::newRow("next past end") << "nextnext" << QStringList{
        "BeforeScroll", "AfterScroll", "BeforeScroll", "AfterScroll"};
    // Three scroll pairs: Next to row 2, Prior back to row 1, and Prior setting Bof. The Prior
    // calls made at the start fire nothing.
    QTest::newRow("prior before start") << "priorprior" << QStringList{
        "BeforeScroll", "AfterScroll", "BeforeScroll", "AfterScroll", "BeforeScroll",
        "AfterScroll"};
    // EmptyTable during a pending insert cancels the insert first, with the same events as
    // insertcancel.
    QTest::newRow("empty during insert") << "emptyinsert" << QStringList{
        "BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll",
        "BeforeCancel", "BeforeScroll", "AfterCancel", "AfterScroll"};
    // With a pending edit, EmptyTable cancels without any scroll, since no cursor move is part of
    // an edit.
    QTest::newRow("empty during edit") << "emptyedit" << QStringList{
        "BeforeEdit", "AfterEdit", "BeforeCancel", "AfterCancel"};
    // Moving with a pending edit posts it before the scroll.
    QTest::newRow("edit then move posts") << "editmove" << QStringList{
        "BeforeEdit", "AfterEdit", "BeforePost", "AfterPost", "BeforeScroll", "AfterScroll"};
    QTest::newRow("locate found") << "locate" << QStringList{"BeforeScroll", "AfterScroll"};
    // A failed Locate leaves the cursor where it was and fires no event.
    QTest::newRow("locate missing") << "locatemissing" << QStringList{};
}

// Two rows are posted and the cursor is put on the first before the log is attached, so the
// setup's own events are not recorded.
void TestMemTable::eventOrder()
{
    QFETCH(QString, action);
    QFETCH(QStringList, expected);
    auto t = makeTable();
    addRow(*t, 1, QStringLiteral("a"));
    addRow(*t, 2, QStringLiteral("b"));
    t->First();
    EventLog log(*t);
    Field *name = t->FieldByName(QStringLiteral("NAME"));
    if (action == u"append") {
        t->Append();
        name->setValue(QStringLiteral("c"));
        t->Post();
    } else if (action == u"edit" || action == u"editcancel" || action == u"editmove") {
        t->Edit();
        name->setValue(QStringLiteral("x"));
        if (action == u"edit")
            t->Post();
        else if (action == u"editcancel")
            t->Cancel();
        else
            t->Next();
    } else if (action == u"insertcancel") {
        t->Insert();
        t->Cancel();
    } else if (action == u"delete") {
        t->Delete();
    } else if (action == u"first") {
        t->First();
    } else if (action == u"nextnext") {
        t->Next(); // onto the last row
        t->Next(); // sets Eof
        t->Next(); // already at the end: no scroll events at all
        QVERIFY(t->Eof());
    } else if (action == u"priorprior") {
        t->Prior(); // already at the start (First): nothing
        t->Next();
        t->Prior(); // onto the first row
        t->Prior(); // sets Bof
        t->Prior(); // already at the start: nothing
        QVERIFY(t->Bof());
    } else if (action == u"emptyinsert" || action == u"emptyedit") {
        // The conditional only picks which call to make; its value is discarded.
        action == u"emptyinsert" ? t->Insert() : t->Edit();
        name->setValue(QStringLiteral("x"));
        // EmptyTable with a pending change must leave Browse state and no rows.
        t->EmptyTable();
        QCOMPARE(t->State(), DataSetState::Browse);
        QCOMPARE(t->RecordCount(), 0);
    } else if (action == u"locate") {
        QVERIFY(t->Locate(QStringLiteral("ID"), 2));
    } else if (action == u"locatemissing") {
        QVERIFY(!t->Locate(QStringLiteral("ID"), 7));
    }
    QCOMPARE(log.events, expected);
}

// A subclass sees the Do* steps in order, and DoAfterInsert can set a key that makes the new row
// worth posting. During an edit, oldValue holds the value from the last post; after the post,
// oldValue equals the new value. An Edit followed by Cancel runs only DoAfterCancel among the
// overridden steps.
void TestMemTable::overriddenStepsAndOldValues()
{
    HookedTable t;
    t.FieldDefs().add(QStringLiteral("ID"), ft_Integer);
    t.FieldDefs().add(QStringLiteral("NAME"), ft_String, 10);
    t.Open();
    t.Append();
    // The 999 comes from HookedTable::DoAfterInsert, set before any caller code runs.
    QCOMPARE(t.FieldByName(QStringLiteral("ID"))->asInteger(), 999);
    // A new row has no old values.
    QVERIFY(t.FieldByName(QStringLiteral("NAME"))->oldValue().isNull());
    t.Post(); // has a value (the key), so it is stored
    QCOMPARE(t.RecordCount(), 1);
    QCOMPARE(t.steps, (QStringList{"DoBeforeInsert", "DoAfterInsert", "DoBeforePost",
                                   "DoAfterPost"}));

    // The first edit stores "old", so the second edit starts from a known previous value.
    t.Edit();
    t.FieldByName(QStringLiteral("NAME"))->setValue(QStringLiteral("old"));
    t.Post();
    t.Edit();
    t.FieldByName(QStringLiteral("NAME"))->setValue(QStringLiteral("new"));
    t.Post();
    QCOMPARE(t.oldSeenAtPost, QVariant(QStringLiteral("old")));
    QCOMPARE(t.newSeenAtPost, QVariant(QStringLiteral("new")));
    // After the post the old value catches up with the posted one.
    QCOMPARE(t.FieldByName(QStringLiteral("NAME"))->oldValue(), QVariant(QStringLiteral("new")));

    t.steps.clear();
    t.Edit();
    t.Cancel();
    QCOMPARE(t.steps, QStringList{"DoAfterCancel"});
}

// A new row that was given no value is discarded, either by Post or by moving the cursor, and
// fires cancel events instead of post events. Defaults from OnNewRecord do not count as a change
// when the cursor moves away, but an explicit Post keeps such a row.
void TestMemTable::pendingRowWithoutValuesIsDropped()
{
    auto t = makeTable();
    EventLog log(*t);
    t->Append();
    t->Post(); // nothing was assigned: dropped like a cancel
    QCOMPARE(t->RecordCount(), 0);
    QCOMPARE(t->State(), DataSetState::Browse);
    QVERIFY(log.events.contains(QStringLiteral("AfterCancel")));
    QVERIFY(!log.events.contains(QStringLiteral("AfterPost")));

    // Moving on with an untouched pending row drops it; with a value it is posted.
    t->Append();
    // The second Append moves off the first untouched pending row, which is dropped, and starts
    // another one.
    t->Append();
    QCOMPARE(t->RecordCount(), 0);
    t->FieldByName(QStringLiteral("ID"))->setValue(5);
    // This Append moves off a row whose ID is 5, and that row is posted first.
    t->Append();
    QCOMPARE(t->RecordCount(), 1);
    // First drops the third pending row, which had no value, so the count stays at 1.
    t->First();
    QCOMPARE(t->RecordCount(), 1);
    QCOMPARE(t->FieldByName(QStringLiteral("ID"))->asInteger(), 5);

    // OnNewRecord defaults alone do not make the row worth keeping on a move...
    t->OnNewRecord = [](MemTable &tb) { tb.FieldByName(QStringLiteral("NAME"))->setValue("d"); };
    // OnNewRecord sets NAME, yet Modified stays false, so moving away drops the row.
    t->Append();
    QVERIFY(!t->Modified());
    t->First();
    QCOMPARE(t->RecordCount(), 1);
    // ...but an explicit post keeps a row that holds a value.
    t->Append();
    // Post keeps this row because NAME holds a value, unlike the untouched row posted at the start
    // of the test.
    t->Post();
    QCOMPARE(t->RecordCount(), 2);
}

// RecNo is 1-based, and 0 on an empty table. First sets Bof and Next clears it. Eof is set by a
// Next past the last row or by Last, while RecNo stays on the last row.
void TestMemTable::cursorFlagsAndPositions()
{
    auto t = makeTable();
    QVERIFY(t->Bof() && t->Eof());
    QCOMPARE(t->RecNo(), 0);
    for (int i = 1; i <= 3; ++i)
        addRow(*t, i, QString::number(i));
    t->First();
    QVERIFY(t->Bof() && !t->Eof());
    QCOMPARE(t->RecNo(), 1);
    t->Next();
    QVERIFY(!t->Bof() && !t->Eof());
    t->Next();
    QCOMPARE(t->RecNo(), 3);
    QVERIFY(!t->Eof());
    t->Next();
    QVERIFY(t->Eof());
    QCOMPARE(t->RecNo(), 3); // stays on the last row
    t->Prior();
    QVERIFY(!t->Eof());
    QCOMPARE(t->RecNo(), 2);
    // Last sets Eof at once, unlike reaching the last row with Next.
    t->Last();
    QVERIFY(t->Eof());
    QCOMPARE(t->FieldByName(QStringLiteral("ID"))->asInteger(), 3);
    t->setRecNo(2);
    QCOMPARE(t->FieldByName(QStringLiteral("ID"))->asInteger(), 2);
    // From row 2, MoveBy(5) can move only one row, to row 3. It returns the count actually moved
    // and sets Eof.
    QCOMPARE(t->MoveBy(5), 1);
    QVERIFY(t->Eof());
    QCOMPARE(t->RecordCount(), 3);
    // A pending new row is shown but not counted.
    t->Append();
    QCOMPARE(t->RecordCount(), 3);
    // viewRowCount includes the pending row: 3 posted rows plus 1.
    QCOMPARE(t->viewRowCount(), 4);
    QCOMPARE(t->State(), DataSetState::Insert);
}

// With the cursor on "c" (row 2), Insert places the new row at that position and pushes "c" to row
// 3. After Post the cursor is on the new row, RecNo 2, and the view reads a, b, c.
void TestMemTable::insertGoesBeforeCurrentRow()
{
    auto t = makeTable();
    addRow(*t, 1, QStringLiteral("a"));
    addRow(*t, 3, QStringLiteral("c"));
    t->First();
    t->Next();
    t->Insert();
    t->FieldByName(QStringLiteral("ID"))->setValue(2);
    t->FieldByName(QStringLiteral("NAME"))->setValue(QStringLiteral("b"));
    t->Post();
    QCOMPARE(t->RecNo(), 2);
    QCOMPARE(column(*t, QStringLiteral("NAME")), (QStringList{"a", "b", "c"}));
}

// Edit followed by Cancel restores both a changed text and a cleared number. During the edit,
// oldValue reports the posted 1.5, and Modified reports that a field was changed until Cancel
// resets it.
void TestMemTable::cancelRestoresEditedValues()
{
    auto t = makeTable();
    addRow(*t, 1, QStringLiteral("a"), 1.5);
    t->Edit();
    t->FieldByName(QStringLiteral("NAME"))->setValue(QStringLiteral("changed"));
    t->FieldByName(QStringLiteral("SCORE"))->clear();
    QCOMPARE(t->FieldByName(QStringLiteral("SCORE"))->oldValue(), QVariant(1.5));
    QVERIFY(t->Modified());
    t->Cancel();
    QCOMPARE(t->FieldByName(QStringLiteral("NAME"))->asString(), QStringLiteral("a"));
    QCOMPARE(t->FieldByName(QStringLiteral("SCORE"))->asFloat(), 1.5);
    QVERIFY(!t->Modified());
}

// Deleting the middle of three rows lands on the next row (ID 3). Deleting the last row lands on
// the new last row (ID 1). Deleting the only row leaves an empty table with both Bof and Eof set.
void TestMemTable::deleteMovesToNeighbour()
{
    auto t = makeTable();
    for (int i = 1; i <= 3; ++i)
        addRow(*t, i, QString::number(i));
    t->setRecNo(2);
    t->Delete();
    QCOMPARE(t->FieldByName(QStringLiteral("ID"))->asInteger(), 3);
    t->Delete(); // the last row: the cursor goes back to the new last row
    QCOMPARE(t->FieldByName(QStringLiteral("ID"))->asInteger(), 1);
    t->Delete();
    QVERIFY(t->IsEmpty() && t->Bof() && t->Eof());
    // Deleting rows one by one from the top empties a table (as a remove-all does).
    for (int i = 1; i <= 5; ++i)
        addRow(*t, i, QString::number(i));
    t->First();
    // The loop ends only when the table is empty, so each Delete must leave the cursor on a
    // remaining row. Five Delete calls are expected.
    while (!(t->Bof() && t->Eof()))
        t->Delete();
    QCOMPARE(t->RecordCount(), 0);
    // Slots of deleted rows are reused without old values leaking in.
    t->Append();
    t->FieldByName(QStringLiteral("ID"))->setValue(9);
    t->Post();
    QVERIFY(t->FieldByName(QStringLiteral("NAME"))->isNull());
}

// Each row pairs an action with the exact Error message expected. A message quotes the field name
// as it was written in the definition or the call, for example "name" in the duplicate-definition
// case, and quotes the refused input.
void TestMemTable::errorsCarryClearMessages_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown field") << "unknown" << "Field 'NOPE' not found";
    QTest::newRow("closed table") << "closed"
                                  << "Cannot perform this operation on a closed dataset";
    QTest::newRow("closed count") << "closedcount"
                                  << "Cannot perform this operation on a closed dataset";
    QTest::newRow("not editing") << "browse" << "Dataset not in edit or insert mode";
    QTest::newRow("conversion") << "convert" << "'abc' is not a valid integer value for field 'ID'";
    // The table is closed and reopened to add S, and 70000 is expected to be refused for
    // ft_Smallint.
    QTest::newRow("range") << "range" << "Value 70000 is out of range for field 'S'";
    // Month 13 and day 45 make the text an invalid date.
    QTest::newRow("date") << "date" << "'2024-13-45' is not a valid date for field 'BORN'";
    QTest::newRow("empty delete") << "delete"
                                  << "Cannot perform this operation on an empty dataset";
    // The duplicate check ignores case, so "name" collides with the existing NAME.
    QTest::newRow("duplicate def") << "dupdef" << "Duplicate field name 'name'";
    QTest::newRow("required") << "required" << "Field 'R' must have a value";
    QTest::newRow("read-only") << "readonly" << "Field 'NAME' cannot be modified";
    QTest::newRow("aggregate") << "aggregate" << "Unknown aggregate function 'MEDIAN'";
}

// The setup runs outside fn, so only the call under test can throw into errorOf.
void TestMemTable::errorsCarryClearMessages()
{
    QFETCH(QString, action);
    QFETCH(QString, message);
    auto t = makeTable();
    addRow(*t, 1, QStringLiteral("a"));
    std::function<void()> fn;
    if (action == u"unknown") {
        fn = [&] { t->FieldByName(QStringLiteral("NOPE")); };
    } else if (action == u"closed") {
        t->Close();
        fn = [&] { t->FieldByName(QStringLiteral("ID"))->value(); };
    } else if (action == u"closedcount") {
        // ActiveRecordCount works while the table is open. After Close, RecordCount returns 0, but
        // ActiveRecordCount throws.
        QCOMPARE(t->ActiveRecordCount(), 1);
        t->Close();
        QCOMPARE(t->RecordCount(), 0);
        fn = [&] { t->ActiveRecordCount(); };
    } else if (action == u"browse") {
        // setValue in Browse state is refused.
        fn = [&] { t->FieldByName(QStringLiteral("ID"))->setValue(2); };
    } else if (action == u"convert") {
        t->Edit();
        fn = [&] { t->FieldByName(QStringLiteral("ID"))->setAsString(QStringLiteral("abc")); };
    } else if (action == u"range") {
        // The table is closed before the definition is added and reopened, so that S exists as a
        // field.
        t->Close();
        t->FieldDefs().add(QStringLiteral("S"), ft_Smallint);
        t->Open();
        t->Append();
        fn = [&] { t->FieldByName(QStringLiteral("S"))->setValue(70000); };
    } else if (action == u"date") {
        t->Edit();
        fn = [&] { t->FieldByName(QStringLiteral("BORN"))->setAsString("2024-13-45"); };
    } else if (action == u"delete") {
        t->EmptyTable();
        fn = [&] { t->Delete(); };
    } else if (action == u"dupdef") {
        fn = [&] { t->FieldDefs().add(QStringLiteral("name"), ft_String); };
    } else if (action == u"required") {
        t->Close();
        // The fourth argument makes R required. The row gets only an ID, so Post must refuse it.
        t->FieldDefs().add(QStringLiteral("R"), ft_String, 5, true);
        t->Open();
        t->Append();
        // ID is set so the row is not dropped as untouched and Post reaches the required check.
        t->FieldByName(QStringLiteral("ID"))->setValue(1);
        fn = [&] { t->Post(); };
    } else if (action == u"readonly") {
        t->FieldByName(QStringLiteral("NAME"))->setReadOnly(true);
        t->Edit();
        fn = [&] { t->FieldByName(QStringLiteral("NAME"))->setValue(QStringLiteral("x")); };
    } else if (action == u"aggregate") {
        // Items take the form FIELD:FUNCTION, and MEDIAN is not a known function.
        fn = [&] { t->Aggregates(QStringLiteral("SCORE:MEDIAN")); };
    }
    QCOMPARE(errorOf(fn), message);
    // A refused value leaves the row as it was.
    if (t->Active() && t->RecordCount() == 1 && t->State() != DataSetState::Insert) {
        t->Cancel();
        QCOMPARE(t->FieldByName(QStringLiteral("ID"))->asInteger(), 1);
    }
}

// Field lookup ignores case, and FindField returns null instead of throwing. displayLabel falls
// back to the field name when the label is empty. The display setters emit fieldsChanged, and a
// blob field keeps its exact bytes.
void TestMemTable::fieldAccessAndDisplayProperties()
{
    auto t = makeTable();
    addRow(*t, 1, QStringLiteral("a"));
    Field *f = t->FieldByName(QStringLiteral("name"));
    QCOMPARE(f, t->FindField(QStringLiteral("NaMe")));
    QVERIFY(!t->FindField(QStringLiteral("other")));
    QCOMPARE(f->fieldName(), QStringLiteral("NAME"));
    QCOMPARE(f->displayLabel(), QStringLiteral("NAME"));
    // The spy is attached just before the setters, so the expected count of 4 covers only these
    // calls.
    QSignalSpy fieldsSpy(t.get(), &MemTable::fieldsChanged);
    f->setDisplayLabel(QStringLiteral("姓名"));
    QCOMPARE(f->displayLabel(), QStringLiteral("姓名"));
    f->setDisplayLabel(QString());
    QCOMPARE(f->displayLabel(), QStringLiteral("NAME"));
    f->setDisplayWidth(9);
    f->setVisible(false);
    f->setTag(7);
    QCOMPARE(f->displayWidth(), 9);
    QVERIFY(!f->visible());
    QCOMPARE(f->tag(), 7);
    QCOMPARE(fieldsSpy.count(), 4);
    // Fields() follows definition order: NAME is second, at index 1.
    QCOMPARE(t->Fields().at(1), f);
    QCOMPARE(f->index(), 1);

    // Blobs keep their bytes; memo fields are text.
    MemTable b;
    b.FieldDefs().add(QStringLiteral("PIC"), ft_Graphic);
    b.FieldDefs().add(QStringLiteral("NOTE"), ft_Memo);
    b.Open();
    b.Append();
    // The bytes contain a zero byte, so the comparison checks that all 6 bytes are kept, including
    // the ones after it.
    const QByteArray bytes("\x89PNG\0\x01", 6);
    b.FieldByName(QStringLiteral("PIC"))->setAsBytes(bytes);
    // The memo field takes UTF-8 bytes and reads them back as text.
    b.FieldByName(QStringLiteral("NOTE"))->setAsBytes(QStringLiteral("备注").toUtf8());
    b.Post();
    QCOMPARE(b.FieldByName(QStringLiteral("PIC"))->asBytes(), bytes);
    QVERIFY(b.FieldByName(QStringLiteral("PIC"))->isBlob());
    // A blob shows a placeholder rather than its bytes.
    QCOMPARE(b.FieldByName(QStringLiteral("PIC"))->displayText(), QStringLiteral("(BLOB)"));
    QCOMPARE(b.FieldByName(QStringLiteral("NOTE"))->asString(), QStringLiteral("备注"));
    QCOMPARE(b.FieldByName(QStringLiteral("NOTE"))->displayText(), QStringLiteral("备注"));

    // Assigning from a field of another table converts to this field's type.
    t->Edit();
    // assign converts to the target field's type: the integer ID 1 becomes the float 1.0 in SCORE,
    // and NOTE from table b becomes NAME's text.
    t->FieldByName(QStringLiteral("SCORE"))->assign(*t->FieldByName(QStringLiteral("ID")));
    f->assign(*b.FieldByName(QStringLiteral("NOTE")));
    t->Post();
    QCOMPARE(t->FieldByName(QStringLiteral("SCORE"))->value(), QVariant(1.0));
    QCOMPARE(f->value(), QVariant(QStringLiteral("备注")));
}

// A get-text handler controls displayText and text, and its bool argument tells display text from
// edit text; asString bypasses the handler. A set-text handler receives setText's input. An Error
// it throws reaches the caller and leaves both the value and the Edit state unchanged.
void TestMemTable::textHandlers()
{
    auto t = makeTable();
    addRow(*t, 1, QStringLiteral("a"));
    Field *id = t->FieldByName(QStringLiteral("ID"));
    id->setGetTextHandler([](Field &f, QString &text, bool display) {
        // Display text gets a "#" prefix, while edit text is the plain value.
        text = f.isNull() ? QString() : (display ? "#" : "") + f.asString();
    });
    id->setSetTextHandler([](Field &f, const QString &text) {
        if (text == u"bad")
            throw Error(QStringLiteral("bad code"));
        // Drops the first character: "x42" stores "42", which the integer field converts to 42.
        f.setValue(text.isEmpty() ? QVariant() : QVariant(text.mid(1)));
    });
    QCOMPARE(id->displayText(), QStringLiteral("#1"));
    QCOMPARE(id->text(), QStringLiteral("1"));
    QCOMPARE(id->asString(), QStringLiteral("1"));
    t->Edit();
    id->setText(QStringLiteral("x42"));
    QCOMPARE(id->asInteger(), 42);
    QCOMPARE(errorOf([&] { id->setText(QStringLiteral("bad")); }), QStringLiteral("bad code"));
    QCOMPARE(id->asInteger(), 42);
    QCOMPARE(t->State(), DataSetState::Edit);
    t->Post();
    // The handler can be read back (to copy it to another field) and removed.
    QVERIFY(bool(id->getTextHandler()));
    // An empty std::function removes the handler, and displayText falls back to the plain value.
    id->setGetTextHandler({});
    QCOMPARE(id->displayText(), QStringLiteral("42"));
}

// Each row sets a value of another type into a field of the given type and states the value
// stored. Number fields trim text. An empty text becomes null in a number field but stays an empty
// string in a text field. Currency keeps four decimals (1.234567 becomes 1.2346), a date drops the
// time, and a UTC date-time keeps its clock reading rather than being shifted.
void TestMemTable::conversions_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QVariant>("input");
    QTest::addColumn<QVariant>("stored");
    QTest::newRow("int from text") << int(ft_Integer) << QVariant(" 17 ") << QVariant(17);
    QTest::newRow("int from float") << int(ft_Integer) << QVariant(2.0) << QVariant(2);
    QTest::newRow("empty text is null") << int(ft_Integer) << QVariant("") << QVariant();
    // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so the text must be parsed
    // straight into a 64-bit integer.
    QTest::newRow("largeint") << int(ft_Largeint) << QVariant("9007199254740993")
                              << QVariant(qlonglong(9007199254740993LL));
    QTest::newRow("float from text") << int(ft_Float) << QVariant("1.25") << QVariant(1.25);
    QTest::newRow("currency rounds to 4 places") << int(ft_Currency) << QVariant(1.234567)
                                                 << QVariant(1.2346);
    QTest::newRow("bool from text") << int(ft_Boolean) << QVariant("False") << QVariant(false);
    QTest::newRow("date from date-time") << int(ft_Date)
                                         << QVariant(QDateTime(QDate(2024, 5, 6), QTime(7, 8)))
                                         << QVariant(QDate(2024, 5, 6));
    QTest::newRow("date-time from text") << int(ft_DateTime) << QVariant("2024-05-06 07:08:09")
                                         << QVariant(QDateTime(QDate(2024, 5, 6),
                                                               QTime(7, 8, 9)));
    QTest::newRow("date-time keeps wall clock of UTC input")
        << int(ft_DateTime) << QVariant(QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC))
        << QVariant(QDateTime(QDate(2024, 1, 1), QTime(0, 0)));
    QTest::newRow("text from int") << int(ft_WideString) << QVariant(5) << QVariant("5");
    QTest::newRow("empty text stays text") << int(ft_String) << QVariant("") << QVariant("");
}

// K is also set, so the row holds a value even when F's input becomes null, and Post does not drop
// the row.
void TestMemTable::conversions()
{
    QFETCH(int, type);
    QFETCH(QVariant, input);
    QFETCH(QVariant, stored);
    MemTable t;
    t.FieldDefs().add(QStringLiteral("F"), TRtcFieldTypes(type));
    t.FieldDefs().add(QStringLiteral("K"), ft_Integer);
    t.Open();
    t.Append();
    t.FieldByName(QStringLiteral("K"))->setValue(1);
    t.FieldByName(QStringLiteral("F"))->setValue(input);
    t.Post();
    QCOMPARE(t.FieldByName(QStringLiteral("F"))->value(), stored);
}

// A whole number loaded in bulk is stored, or refused with the message, exactly as setValue
// stores or refuses it, for every kind of field.
void TestMemTable::loadedWholeNumbersMatchSetValue()
{
    // The types cover whole-number fields of several widths, signed and unsigned, plus float,
    // currency, boolean, text and date fields, so every conversion and refusal of an integer is
    // compared across them.
    const QList<TRtcFieldTypes> types{ft_Integer, ft_Smallint, ft_Word, ft_Byte, ft_Shortint,
                                      ft_LongWord, ft_Largeint, ft_Float, ft_Currency,
                                      ft_Boolean, ft_String, ft_Date};
    // The values sit on and beside range edges: 255 and 256, -129, 32768, 70000, 2^32, and the
    // 64-bit extremes.
    const QList<qint64> numbers{0, 1, -1, 255, 256, 32768, -129, 70000, 4294967296LL,
                                std::numeric_limits<qint64>::max(),
                                std::numeric_limits<qint64>::min()};
    for (TRtcFieldTypes type : types) {
        for (qint64 n : numbers) {
            const QString label = QStringLiteral("type %1, %2").arg(int(type)).arg(n);
            // outcome builds a fresh table for each attempt and returns either "error: " with the
            // message, or the stored QVariant's type name and text. The bulk path goes through
            // beginLoadedRow, loadInteger and finishLoadedRow; the other path goes through Append,
            // setValue and Post.
            auto outcome = [&](bool bulk) -> QString {
                MemTable t;
                t.FieldDefs().add(QStringLiteral("F"), type);
                t.Open();
                try {
                    if (bulk) {
                        const quint32 r = t.beginLoadedRow();
                        t.loadInteger(*t.FieldByName(QStringLiteral("F")), r, n);
                        t.finishLoadedRow(r);
                    } else {
                        t.Append();
                        t.FieldByName(QStringLiteral("F"))->setValue(qlonglong(n));
                        t.Post();
                    }
                } catch (const Error &e) {
                    return QStringLiteral("error: ") + e.message();
                }
                t.First();
                const QVariant v = t.FieldByName(QStringLiteral("F"))->value();
                return QStringLiteral("%1 %2").arg(v.typeName(), v.toString());
            };
            // The label is appended to both sides, so a failing comparison shows the type and
            // number that differ.
            QCOMPARE(outcome(true) + u' ' + label, outcome(false) + u' ' + label);
        }
    }
}

// setFilterPredicate sets the test and setFiltered(true) applies it, and the cursor stays on its
// row if that row passes. RecordCount counts only the rows shown, and a row edited so that it no
// longer passes leaves the view only when it is posted.
void TestMemTable::filterHidesRowsAndRechecksPostedRows()
{
    auto t = makeTable();
    for (int i = 1; i <= 6; ++i)
        addRow(*t, i, QString::number(i));
    t->setFilterPredicate([](MemTable &tb) {
        return tb.FieldByName(QStringLiteral("ID"))->asInteger() % 2 == 0;
    });
    // Row 4 holds ID 4, which passes the even test.
    t->setRecNo(4);
    t->setFiltered(true);
    QCOMPARE(t->RecordCount(), 3);
    QCOMPARE(t->FieldByName(QStringLiteral("ID"))->asInteger(), 4); // still on its row
    QCOMPARE(column(*t, QStringLiteral("ID")), (QStringList{"2", "4", "6"}));

    // A row edited out of the filter leaves the rows shown once it is posted; the after-post
    // step still finds it as the current row (a change monitor reads its image there).
    t->First();
    t->Edit();
    t->FieldByName(QStringLiteral("ID"))->setValue(3);
    // The edit does not change the count until it is posted.
    QCOMPARE(t->RecordCount(), 3);
    int idAtAfterPost = 0;
    t->AfterPost = [&](MemTable &tb) {
        idAtAfterPost = tb.FieldByName(QStringLiteral("ID"))->asInteger();
    };
    t->Post();
    t->AfterPost = nullptr;
    QCOMPARE(idAtAfterPost, 3);
    QCOMPARE(t->RecordCount(), 2);
    // Once the row leaves the view, the cursor is on the next shown row, ID 4.
    QCOMPARE(t->FieldByName(QStringLiteral("ID"))->asInteger(), 4);

    // A new row stays visible while it is entered, and counts once posted if it passes.
    t->Append();
    t->FieldByName(QStringLiteral("ID"))->setValue(8);
    t->Post();
    QCOMPARE(t->RecordCount(), 3);
    t->setFiltered(false);
    QCOMPARE(t->RecordCount(), 7);
    // Unfiltered, the rows are in insertion order: the edited row keeps its place with ID 3 beside
    // the original 3, and 8 comes last.
    QCOMPARE(column(*t, QStringLiteral("ID")), (QStringList{"1", "3", "3", "4", "5", "6", "8"}));
}

// foundId is the ID of the row Locate must land on, or 0 when it must fail. The rows are 1 Alice
// 90, 2 Bob 80, 3 Carol with a null score, and 4 Bob 70. Field names are separated by ";", and
// several values come as a QVariantList in the same order.
void TestMemTable::locate_data()
{
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QVariant>("values");
    QTest::addColumn<int>("options");
    QTest::addColumn<int>("foundId"); // 0: not found

    QTest::newRow("one field") << "NAME" << QVariant("Bob") << 0 << 2;
    QTest::newRow("case-sensitive by default") << "NAME" << QVariant("bob") << 0 << 0;
    QTest::newRow("case-insensitive") << "name" << QVariant("bob")
                                      << int(LocateOption::CaseInsensitive) << 2;
    QTest::newRow("partial key") << "NAME" << QVariant("Al")
                                 << int(LocateOption::PartialKey) << 1;
    QTest::newRow("no partial match by default") << "NAME" << QVariant("Al") << 0 << 0;
    // Only row 4 has both Bob and 70.
    QTest::newRow("two fields") << "NAME;SCORE" << QVariant(QVariantList{"Bob", 70}) << 0 << 4;
    // The text "3" is converted to match the integer ID.
    QTest::newRow("number given as text") << "ID" << QVariant("3") << 0 << 3;
    // An invalid QVariant matches Carol's null score.
    QTest::newRow("null matches null") << "SCORE" << QVariant() << 0 << 3;
    // Bob is in rows 2 and 4. The search starts from the top, not from the cursor on row 4, so row
    // 2 is found.
    QTest::newRow("first of duplicates") << "NAME" << QVariant("Bob") << 0 << 2;
}

void TestMemTable::locate()
{
    QFETCH(QString, fields);
    QFETCH(QVariant, values);
    QFETCH(int, options);
    QFETCH(int, foundId);
    auto t = makeTable();
    addRow(*t, 1, QStringLiteral("Alice"), 90);
    addRow(*t, 2, QStringLiteral("Bob"), 80);
    addRow(*t, 3, QStringLiteral("Carol"));
    addRow(*t, 4, QStringLiteral("Bob"), 70);
    // The cursor starts on row 4, so a failed search can be seen leaving it there.
    t->Last();
    int scrolls = 0;
    t->AfterScroll = [&](MemTable &) { ++scrolls; };
    const bool found = t->Locate(fields, values, LocateOptions(options));
    QCOMPARE(found, foundId != 0);
    QCOMPARE(t->FieldByName(QStringLiteral("ID"))->asInteger(), foundId ? foundId : 4);
    // A success fires exactly one AfterScroll, and a failure fires none.
    QCOMPARE(scrolls, found ? 1 : 0);
}

// SortOn keeps rows with equal keys in their previous order and puts nulls first, and the cursor
// stays on the row it was on.
void TestMemTable::sortIsStableWithNullsFirst()
{
    auto t = makeTable();
    addRow(*t, 1, QStringLiteral("b"), 2);
    addRow(*t, 2, QStringLiteral("a"), 1);
    addRow(*t, 3, QStringLiteral("B"));
    addRow(*t, 4, QStringLiteral("a"), 2);
    t->setRecNo(3);
    t->SortOn(QStringLiteral("SCORE"));
    // Sorting on SCORE gives null (3), then 1 (2), then the two 2s in their earlier order (1, then
    // 4).
    QCOMPARE(column(*t, QStringLiteral("ID")), (QStringList{"3", "2", "1", "4"}));
    t->Locate(QStringLiteral("ID"), 2);
    // Descending, case-sensitive, on NAME then ID: b (1), a (4), a (2), B (3). Uppercase B sorts
    // below lowercase letters.
    t->SortOn(QStringLiteral("NAME;ID"), SortOption::Descending);
    QCOMPARE(t->FieldByName(QStringLiteral("ID"))->asInteger(), 2); // cursor kept its row
    QCOMPARE(column(*t, QStringLiteral("ID")), (QStringList{"1", "4", "2", "3"}));
    // Case-insensitive ascending on NAME alone: a (4) and a (2) tie and keep their order from the
    // previous sort, and so do b (1) and B (3). This shows that the sort is stable.
    t->SortOn(QStringLiteral("NAME"), SortOption::CaseInsensitive);
    QCOMPARE(column(*t, QStringLiteral("ID")), (QStringList{"4", "2", "1", "3"}));
}

// setMasterLink shows only the detail rows whose NAME equals the master's current CODE, and it
// follows each master move with one detail AfterScroll. A detail row appended while linked takes
// the master's key, and removing the link shows all rows again.
void TestMemTable::masterDetailFollowsMaster()
{
    MemTable master;
    master.FieldDefs().add(QStringLiteral("CODE"), ft_String, 10);
    master.Open();
    for (const char *code : {"S1", "S2", "S3"}) {
        master.Append();
        master.FieldByName(QStringLiteral("CODE"))->setValue(QString::fromLatin1(code));
        master.Post();
    }
    auto detail = makeTable();
    addRow(*detail, 1, QStringLiteral("S1"));
    addRow(*detail, 2, QStringLiteral("S2"));
    addRow(*detail, 3, QStringLiteral("S1"));
    master.First();
    detail->setMasterLink(&master, QStringLiteral("CODE"), QStringLiteral("NAME"));
    QCOMPARE(detail->RecordCount(), 2);
    QCOMPARE(column(*detail, QStringLiteral("ID")), (QStringList{"1", "3"}));

    int detailScrolls = 0;
    detail->AfterScroll = [&](MemTable &) { ++detailScrolls; };
    master.Next();
    QCOMPARE(detail->RecordCount(), 1);
    QCOMPARE(detail->FieldByName(QStringLiteral("ID"))->asInteger(), 2);
    QCOMPARE(detailScrolls, 1);
    master.Next();
    // S3 has no detail rows.
    QVERIFY(detail->IsEmpty());

    // A new detail row takes the master's key.
    detail->Append();
    detail->FieldByName(QStringLiteral("ID"))->setValue(4);
    detail->Post();
    // NAME was never set, so it got S3 from the master.
    QCOMPARE(detail->FieldByName(QStringLiteral("NAME"))->asString(), QStringLiteral("S3"));
    QCOMPARE(detail->RecordCount(), 1);

    detail->setMasterLink(nullptr, {}, {});
    // All four rows: the three from the start plus the one added under S3.
    QCOMPARE(detail->RecordCount(), 4);
}

// Items are FIELD:FUNCTION pairs separated by ";", with surrounding spaces and letter case
// ignored. STDDEV is the sample deviation, dividing by n - 1, and nulls are skipped by every
// function. COUNT returns a qlonglong.
void TestMemTable::aggregates_data()
{
    QTest::addColumn<QVariantList>("scores");
    QTest::addColumn<QString>("items");
    QTest::addColumn<QVariantList>("expected");
    const QVariant none;
    // Squared deviations from the mean of 30 sum to 400 + 100 + 0 + 100 + 400 = 1000, and 1000
    // over 4 is 250.
    QTest::newRow("stddev and mean") << QVariantList{10, 20, 30, 40, 50}
                                     << "SCORE:STDDEV;SCORE:AVG"
                                     << QVariantList{std::sqrt(250.0), 30.0};
    // With one value, the n - 1 divisor would be zero, and the expected spread is 0.
    QTest::newRow("one value: spread 0") << QVariantList{7} << "SCORE:STDDEV;SCORE:AVG"
                                         << QVariantList{0.0, 7.0};
    // Only 0 and 100 count: the mean is 50, and squared deviations of 2500 + 2500 over 1 give
    // 5000.
    QTest::newRow("nulls skipped") << QVariantList{none, 0, none, 100}
                                   << "SCORE:STDDEV;SCORE:AVG;SCORE:COUNT"
                                   << QVariantList{std::sqrt(5000.0), 50.0, qlonglong(2)};
    // With no non-null values, both STDDEV and AVG return an invalid QVariant.
    QTest::newRow("all null: no value") << QVariantList{none, none} << "SCORE:STDDEV;SCORE:AVG"
                                        << QVariantList{none, none};
    // No rows: SUM has no value, while COUNT is 0.
    QTest::newRow("no rows") << QVariantList{} << "SCORE:SUM;SCORE:COUNT"
                             << QVariantList{none, qlonglong(0)};
    // 3 - 1.5 + 8 = 9.5, and MIN and MAX come back as doubles.
    QTest::newRow("sum min max") << QVariantList{3, -1.5, 8} << " score:sum ; SCORE:MIN;SCORE:MAX"
                                 << QVariantList{9.5, -1.5, 8.0};
}

void TestMemTable::aggregates()
{
    QFETCH(QVariantList, scores);
    QFETCH(QString, items);
    QFETCH(QVariantList, expected);
    auto t = makeTable();
    int id = 0;
    // Rows get IDs from 1 upwards and NAME "x", one row per score.
    for (const QVariant &s : scores)
        addRow(*t, ++id, QStringLiteral("x"), s);
    const QVariantList got = t->Aggregates(items);
    QCOMPARE(got.size(), expected.size());
    for (int i = 0; i < got.size(); ++i) {
        // Validity is compared first, so a null result can never pass as a numeric 0.
        QCOMPARE(got.at(i).isValid(), expected.at(i).isValid());
        // Doubles are compared within 1e-9 because square roots are not exact. Other types compare
        // exactly, including the qlonglong counts.
        if (expected.at(i).typeId() == QMetaType::Double)
            QVERIFY2(std::fabs(got.at(i).toDouble() - expected.at(i).toDouble()) < 1e-9,
                     qPrintable(got.at(i).toString()));
        else
            QCOMPARE(got.at(i), expected.at(i));
    }
}

// DisableControls nests: each call needs a matching EnableControls, and only the last one emits
// dataSetChanged, once. Row signals such as rowInserted are held back meanwhile, while the table's
// own callbacks keep running. An extra EnableControls has no effect.
void TestMemTable::disableControlsNestsAndNotifiesOnce()
{
    auto t = makeTable();
    QSignalSpy reset(t.get(), &MemTable::dataSetChanged);
    QSignalSpy inserted(t.get(), &MemTable::rowInserted);
    t->DisableControls();
    t->DisableControls();
    QVERIFY(t->ControlsDisabled());
    int scrolls = 0;
    t->AfterScroll = [&](MemTable &) { ++scrolls; };
    for (int i = 0; i < 100; ++i)
        addRow(*t, i, QStringLiteral("r"));
    t->First();
    t->EnableControls();
    QVERIFY(t->ControlsDisabled());
    QCOMPARE(reset.count(), 0);
    t->EnableControls();
    QVERIFY(!t->ControlsDisabled());
    QCOMPARE(reset.count(), 1);
    QCOMPARE(inserted.count(), 0);
    // Each of the 100 Append calls scrolls onto its new row, and First scrolls again, so more than
    // 100 are seen.
    QVERIFY(scrolls > 100); // events still run; only bound controls wait
    t->EnableControls(); // unbalanced: ignored
    QVERIFY(!t->ControlsDisabled());
    QCOMPARE(reset.count(), 1);
}

// addField declares fields on the table itself, here a calculated field and a lookup field,
// alongside FieldDefs. With acCombineAlways, CreateTable puts the definition fields first (N,
// CODE) and the declared fields after them. A calculated field gets its value from OnCalcFields
// and refuses direct writes.
void TestMemTable::calculatedLookupAndDeclaredFields()
{
    MemTable schools;
    schools.FieldDefs().add(QStringLiteral("CODE"), ft_String, 10);
    schools.FieldDefs().add(QStringLiteral("TITLE"), ft_String, 30);
    schools.Open();
    schools.Append();
    schools.FieldByName(QStringLiteral("CODE"))->setValue(QStringLiteral("S1"));
    schools.FieldByName(QStringLiteral("TITLE"))->setValue(QStringLiteral("一中"));
    schools.Post();

    MemTable t;
    // A calculated field gets its value from OnCalcFields, and a direct setValue on it is refused.
    Field *doubled = t.addField(QStringLiteral("DOUBLED"), ft_Integer, 0, FieldKind::Calculated);
    // SCHOOL matches this table's CODE against CODE in schools and shows that row's TITLE.
    Field *title = t.addLookupField(QStringLiteral("SCHOOL"), ft_String, 30, &schools,
                                    QStringLiteral("CODE"), QStringLiteral("CODE"),
                                    QStringLiteral("TITLE"));
    t.FieldDefs().add(QStringLiteral("N"), ft_Integer);
    t.FieldDefs().add(QStringLiteral("CODE"), ft_String, 10);
    t.setFieldCreationMode(acCombineAlways);
    t.OnCalcFields = [](MemTable &tb) {
        tb.FieldByName(QStringLiteral("DOUBLED"))
            ->setValue(tb.FieldByName(QStringLiteral("N"))->asInteger() * 2);
    };
    t.CreateTable();
    t.Open();
    // Two definitions plus two declared fields.
    QCOMPARE(t.FieldCount(), 4);
    QCOMPARE(t.Fields().at(0)->fieldName(), QStringLiteral("N"));
    // Index 2 comes after N and CODE, as the first of the declared fields.
    QCOMPARE(t.Fields().at(2), doubled);
    t.Append();
    t.FieldByName(QStringLiteral("N"))->setValue(21);
    t.FieldByName(QStringLiteral("CODE"))->setValue(QStringLiteral("S1"));
    QCOMPARE(errorOf([&] { doubled->setValue(1); }),
             QStringLiteral("Field 'DOUBLED' cannot be modified"));
    t.Post();
    // OnCalcFields has run: 21 * 2.
    QCOMPARE(doubled->asInteger(), 42);
    QCOMPARE(title->asString(), QStringLiteral("一中"));
    QCOMPARE(title->kind(), FieldKind::Lookup);

    // Declared fields survive a rebuild; without combining, declared data fields replace the
    // definitions.
    t.Close();
    // Rebuilding again keeps the same declared Field object.
    t.CreateTable();
    QCOMPARE(t.FindField(QStringLiteral("DOUBLED")), doubled);
    // d keeps its default creation mode, so the declared data field ONLY is the only field, and
    // the IGNORED definition gets none.
    MemTable d;
    d.addField(QStringLiteral("ONLY"), ft_String, 5);
    d.FieldDefs().add(QStringLiteral("IGNORED"), ft_Integer);
    d.Open();
    QCOMPARE(d.FieldCount(), 1);
    QCOMPARE(d.Fields().at(0)->fieldName(), QStringLiteral("ONLY"));

    // A copy of the structure keeps display properties, with computed fields as data fields.
    t.FieldByName(QStringLiteral("N"))->setDisplayLabel(QStringLiteral("数"));
    t.FieldByName(QStringLiteral("N"))->setTag(3);
    MemTable copy;
    // The copy takes t's fields with their labels and tags, and SCHOOL turns into a plain data
    // field.
    copy.CreateTableAs(t);
    copy.Open();
    QCOMPARE(copy.FieldCount(), 4);
    QCOMPARE(copy.FieldByName(QStringLiteral("N"))->displayLabel(), QStringLiteral("数"));
    QCOMPARE(copy.FieldByName(QStringLiteral("N"))->tag(), 3);
    QCOMPARE(copy.FieldByName(QStringLiteral("SCHOOL"))->kind(), FieldKind::Data);
}

// A row with no SEQ gets the next number, an explicit 10 is kept, and the next row after it gets
// 11, so numbering continues after a given value. BeforePost still sees null, because numbering
// happens after that event.
void TestMemTable::autoIncNumbersNewRows()
{
    MemTable t;
    t.FieldDefs().add(QStringLiteral("SEQ"), ft_AutoInc);
    t.FieldDefs().add(QStringLiteral("NAME"), ft_String, 5);
    t.Open();
    int seenInBeforePost = -1;
    t.BeforePost = [&](MemTable &tb) {
        seenInBeforePost = tb.FieldByName(QStringLiteral("SEQ"))->isNull() ? 0 : 1;
    };
    // The given values are null, 10, null, and the expected numbers are 1, 10, 11.
    for (const QVariant &given : {QVariant(), QVariant(10), QVariant()}) {
        t.Append();
        t.FieldByName(QStringLiteral("NAME"))->setValue(QStringLiteral("n"));
        // Setting SEQ to null explicitly still leaves it to be numbered.
        t.FieldByName(QStringLiteral("SEQ"))->setValue(given);
        t.Post();
    }
    QCOMPARE(seenInBeforePost, 0); // numbered after the before-post event
    QCOMPARE(column(t, QStringLiteral("SEQ")), (QStringList{"1", "10", "11"}));
}

// 2000 rows of 50-character text, then 30 rounds that rewrite every row's S. Each length is (K * 7
// + round * 13) % 120, where 0 means null, and each letter depends on K and the round. The final
// check rebuilds round 29's text for each row.
void TestMemTable::textStorageSurvivesRewrites()
{
    MemTable t;
    t.FieldDefs().add(QStringLiteral("K"), ft_Integer);
    t.FieldDefs().add(QStringLiteral("S"), ft_WideString, 100);
    t.Open();
    const int rows = 2000;
    for (int i = 0; i < rows; ++i) {
        t.Append();
        t.FieldByName(QStringLiteral("K"))->setValue(i);
        t.FieldByName(QStringLiteral("S"))->setValue(QString(50, QChar(u'a' + i % 26)));
        t.Post();
    }
    // Longer, shorter and empty texts, and deletes, several times over: the pool is rewritten
    // and compacted underneath while every row keeps its own text.
    for (int round = 0; round < 30; ++round) {
        t.First();
        int i = 0;
        while (!t.Eof()) {
            t.Edit();
            const int k = t.FieldByName(QStringLiteral("K"))->asInteger();
            // For example, K = 1 gives length 7 in round 0 and 20 in round 1. Lengths vary by row
            // and by round, so texts grow, shrink and become null.
            const int len = (k * 7 + round * 13) % 120;
            t.FieldByName(QStringLiteral("S"))->setValue(
                len == 0 ? QVariant() : QVariant(QString(len, QChar(u'A' + (k + round) % 26))));
            t.Post();
            t.Next();
            ++i;
        }
    }
    t.First();
    while (!t.Eof()) {
        const int k = t.FieldByName(QStringLiteral("K"))->asInteger();
        // 29 is the last round's index, so this is the text that round wrote.
        const int len = (k * 7 + 29 * 13) % 120;
        const QVariant v = t.FieldByName(QStringLiteral("S"))->value();
        QCOMPARE(v, len == 0 ? QVariant() : QVariant(QString(len, QChar(u'A' + (k + 29) % 26))));
        t.Next();
    }
}

void TestMemTable::textCellsAtTheInlineBoundary_data()
{
    // Texts of up to 7 UTF-8 bytes live in the cell's reference, longer ones in the pool.
    QTest::addColumn<QByteArray>("utf8");
    // poolBytes is how much memoryUsage must grow when the cell is set from utf8: 0 for an inline
    // text, otherwise its byte length. Bytes are counted as UTF-8, not as characters: three CJK
    // characters take 9 bytes, an emoji takes 4, and a NUL counts as an ordinary byte.
    QTest::addColumn<qsizetype>("poolBytes");
    QTest::newRow("empty") << QByteArray("") << qsizetype(0);
    QTest::newRow("one byte") << QByteArray("a") << qsizetype(0);
    QTest::newRow("seven bytes") << QByteArray("abcdefg") << qsizetype(0);
    QTest::newRow("eight bytes") << QByteArray("abcdefgh") << qsizetype(8);
    QTest::newRow("NUL inside, 7") << QByteArray("a\0b\0c\0d", 7) << qsizetype(0);
    QTest::newRow("NULs only, 7") << QByteArray(7, '\0') << qsizetype(0);
    // The trailing NUL makes 8 bytes, so this text goes to the pool.
    QTest::newRow("NUL last, 8") << QByteArray("abcdefg\0", 8) << qsizetype(8);
    QTest::newRow("gender, 3") << QByteArray("男") << qsizetype(0);
    QTest::newRow("3+3+1 bytes") << QByteArray("男女a") << qsizetype(0);
    // é takes 2 bytes, making 8 in total.
    QTest::newRow("3+3+2 bytes") << QByteArray("男女é") << qsizetype(8);
    QTest::newRow("3+3+3 bytes") << QByteArray("第一中") << qsizetype(9);
    QTest::newRow("4+3 bytes") << QByteArray("😀abc") << qsizetype(0);
    QTest::newRow("4+4 bytes") << QByteArray("😀😀") << qsizetype(8);
    // Ten characters of 3 bytes each.
    QTest::newRow("long") << QByteArray("浙江省杭州市第一中学") << qsizetype(30);
}

void TestMemTable::textCellsAtTheInlineBoundary()
{
    QFETCH(QByteArray, utf8);
    QFETCH(qsizetype, poolBytes);
    const QString text = QString::fromUtf8(utf8);
    ColumnStore store;
    store.addColumn(StorageClass::Text);
    // Three rows from allocRow: the middle one is under test, and its neighbours hold one long
    // text and one short text, so a write that spills past the middle cell shows up in them.
    const quint32 before = store.allocRow(), row = store.allocRow(), after = store.allocRow();
    store.set(0, before, QStringLiteral("neighbour before, long"));
    store.set(0, after, QStringLiteral("后"));
    // base is taken after the neighbours are set, so the difference measures only the middle cell.
    const size_t base = store.memoryUsage();
    // check reads the middle cell through every path: the null flag, the raw bytes and their
    // length, the QVariant, and an exact match. It also checks that both neighbours are unchanged,
    // and line reports which call failed.
    auto check = [&](const QByteArray &want, int line) {
        const QString at = QStringLiteral("line %1, cell %2").arg(line).arg(want.toHex());
        QVERIFY2(!store.isNull(0, row), qPrintable(at));
        QVERIFY2(store.rawUtf8(0, row) == QByteArrayView(want), qPrintable(at));
        QVERIFY2(store.rawUtf8(0, row).size() == want.size(), qPrintable(at));
        QVERIFY2(store.get(0, row) == QVariant(QString::fromUtf8(want)), qPrintable(at));
        QVERIFY2(store.matches(0, row, QString::fromUtf8(want), false, false), qPrintable(at));
        QVERIFY2(store.get(0, before) == QVariant(QStringLiteral("neighbour before, long")),
                 qPrintable(at));
        QVERIFY2(store.get(0, after) == QVariant(QStringLiteral("后")), qPrintable(at));
    };

    // Taken as UTF-8 (the loaders) and as text (a field's value): the same bytes either way.
    store.setUtf8(0, row, utf8);
    check(utf8, __LINE__);
    // Setting from UTF-8 grows the store by exactly poolBytes.
    QCOMPARE(qsizetype(store.memoryUsage() - base), poolBytes);
    // The cell is nulled in between, so the next set starts from a null cell.
    store.set(0, row, QVariant());
    QVERIFY(store.isNull(0, row));
    store.set(0, row, text);
    check(utf8, __LINE__);

    // An empty text is a value, not null.
    store.set(0, row, QString());
    QVERIFY(!store.isNull(0, row));
    // An empty text is a 0-byte value, which is not the same as null.
    QCOMPARE(store.rawUtf8(0, row).size(), 0);

    // From this text to short and long ones and back: in place where it fits, exact always.
    const QByteArray others[] = {QByteArray("x"), QByteArray("abcdefgh"), utf8,
                                 QByteArray("seven77"), QByteArray("a much longer text here"),
                                 utf8, QByteArray("abcdefgh"), QByteArray("é"), utf8};
    for (const QByteArray &other : others) {
        store.setUtf8(0, row, other);
        check(other, __LINE__);
        QCOMPARE(store.compare(0, row, row, false), 0);
        QVERIFY(store.matches(0, row, QString::fromUtf8(other), true, true));
    }
    // Its order against texts one byte longer and shorter, across the boundary.
    store.setUtf8(0, after, utf8 + 'z');
    // A proper prefix orders first.
    QCOMPARE(store.compare(0, row, after, false), -1);
    QCOMPARE(store.compare(0, after, row, false), 1);
    // With the last flag true, a match accepts a prefix; with it false, the whole text must match.
    QVERIFY(store.matches(0, after, text, false, true)); // starts with it
    QVERIFY(!store.matches(0, after, text, false, false));
    if (!text.isEmpty()) {
        QString shorter = text; // one character less, never a part of one
        // An emoji is two UTF-16 units, and chopping one would leave a lone high surrogate, so
        // both units are removed.
        shorter.chop(shorter.back().isLowSurrogate() ? 2 : 1);
        store.set(0, after, shorter);
        QCOMPARE(store.compare(0, row, after, false), 1);
    }
}

// 20000 cells are rewritten over 40 rounds with lengths that cross the 7/8-byte inline boundary,
// and after each round the pool bytes must stay bounded by the live long-text bytes. When every
// long text is finally gone, the store must cost the same as one that only ever held short texts.
void TestMemTable::textPoolIsCompactedAfterReplacements()
{
    ColumnStore store;
    store.addColumn(StorageClass::Text);
    const int rows = 20000;
    auto textOf = [](int i, int round) {
        // For example, i = 1 gives length 7 (inline) in round 0 and 20 (pooled) in round 1.
        const int len = (i * 7 + round * 13) % 40; // short and long, crossing 7/8 often
        QByteArray b(len, char('A' + (i + round) % 26));
        // Texts longer than 2 bytes carry a NUL in second place, so the stored length cannot
        // depend on a terminator.
        if (len > 2)
            b[1] = '\0';
        return b;
    };
    for (int i = 0; i < rows; ++i)
        store.setUtf8(0, store.allocRow(), textOf(i, 0));
    size_t live = 0;
    for (int round = 1; round <= 40; ++round) {
        live = 0;
        for (int i = 0; i < rows; ++i) {
            const QByteArray b = textOf(i, round);
            store.setUtf8(0, quint32(i), b);
            // Only texts over 7 bytes are counted, since only those live in the pool.
            live += b.size() > 7 ? size_t(b.size()) : 0;
        }
        // The waste stays bounded: at most 1 MiB or the live bytes again.
        const size_t pool = store.memoryUsage() - rows * 8;
        // The bound is the larger of twice the live bytes and the live bytes plus 1 MiB, plus 64
        // KiB of slack.
        QVERIFY2(pool <= std::max(2 * live, live + (size_t(1) << 20)) + 65536,
                 qPrintable(QStringLiteral("round %1: pool %2, live %3")
                                    .arg(round).arg(pool).arg(live)));
    }
    // Round 40's texts must all read back exactly.
    for (int i = 0; i < rows; ++i)
        QVERIFY(store.rawUtf8(0, quint32(i)) == QByteArrayView(textOf(i, 40)));

    // Every long text given up (shortened to inline, or freed): the pool goes as well, and
    // the column costs what one that never held a long text costs.
    ColumnStore shortOnly;
    shortOnly.addColumn(StorageClass::Text);
    for (int i = 0; i < rows; ++i)
        shortOnly.setUtf8(0, shortOnly.allocRow(), i ? "short" : "x");
    // Both stores go through the same steps: even rows are set to "short", odd rows are freed,
    // then row 0 gets a 2 MiB text and goes back to "x". Each store therefore briefly holds one
    // pooled text.
    for (ColumnStore *s : {&store, &shortOnly}) {
        for (int i = 0; i < rows; i += 2)
            s->setUtf8(0, quint32(i), "short");
        for (int i = 1; i < rows; i += 2)
            s->freeRow(quint32(i));
        s->setUtf8(0, 0, QByteArray(2 << 20, 'x'));
        s->setUtf8(0, 0, "x");
    }
    // Equal cost means the pool was released once no long text remained.
    QCOMPARE(store.memoryUsage(), shortOnly.memoryUsage());
    for (int i = 0; i < rows; ++i)
        QVERIFY(i % 2 ? store.isNull(0, quint32(i))
                      : store.rawUtf8(0, quint32(i)) == QByteArrayView(i ? "short" : "x"));
}

// NAME values straddle the 7/8-byte boundary and differ in case, a trailing NUL, a shared CJK
// prefix, and null, so sorting and Locate must order and match inline and pooled texts the same
// way.
void TestMemTable::sortAndLocateOverShortAndLongTexts()
{
    auto t = makeTable();
    const QString names[] = {QStringLiteral("abcdefgh"), QStringLiteral("abcdefg"),
                             QStringLiteral("ABCDEFGH"), QString::fromUtf8("男女a"),
                             QString(), QStringLiteral("abcdefg") + QChar(0),
                             QString::fromUtf8("男女aa"), QStringLiteral("abc")};
    for (int i = 0; i < 8; ++i)
        addRow(*t, i + 1, names[i]);
    t->First();
    // Four Next calls reach row 5.
    for (int i = 0; i < 4; ++i)
        t->Next();
    t->Edit();
    t->FieldByName(QStringLiteral("NAME"))->clear(); // row 5: null
    t->Post();

    t->SortOn(QStringLiteral("NAME"));
    // Case-sensitive ascending: null (5), ABCDEFGH (3), abc (8), abcdefg (2), abcdefg with NUL
    // (6), abcdefgh (1), then the CJK texts (4, 7). A prefix sorts before its extensions, NUL
    // sorts below "h", and uppercase sorts before lowercase.
    QCOMPARE(column(*t, QStringLiteral("ID")),
             (QStringList{"5", "3", "8", "2", "6", "1", "4", "7"}));
    t->SortOn(QStringLiteral("NAME;ID"), SortOption::CaseInsensitive);
    // Case-insensitive with ID as the tie-break: abcdefgh (1) and ABCDEFGH (3) compare equal, so
    // their IDs order them.
    QCOMPARE(column(*t, QStringLiteral("ID")),
             (QStringList{"5", "8", "2", "6", "1", "3", "4", "7"}));

    auto found = [&](const QString &name, LocateOptions options) {
        return t->Locate(QStringLiteral("NAME"), name, options)
                ? t->FieldByName(QStringLiteral("ID"))->asInteger() : 0;
    };
    QCOMPARE(found(QStringLiteral("abcdefg"), {}), 2);
    QCOMPARE(found(QStringLiteral("abcdefgh"), {}), 1);
    // The trailing NUL is part of the text, so it finds row 6 and not row 2.
    QCOMPARE(found(QStringLiteral("abcdefg") + QChar(0), {}), 6);
    QCOMPARE(found(QString::fromUtf8("男女aa"), {}), 7);
    QCOMPARE(found(QStringLiteral("abcdefgH"), {}), 0);
    QCOMPARE(found(QStringLiteral("abcdefgH"), LocateOption::CaseInsensitive), 1);
    // A case-insensitive prefix search: in the current order, row 8 ("abc") does not start with
    // ABCDEFG, so row 2 is the first match.
    QCOMPARE(found(QStringLiteral("ABCDEFG"), LocateOptions(LocateOption::CaseInsensitive)
                                                      | LocateOption::PartialKey), 2);
    // The prefix 男女 first matches row 4, which comes before row 7 in the sorted view.
    QCOMPARE(found(QString::fromUtf8("男女"), LocateOption::PartialKey), 4);
}

// ColumnEdit writes one field across all rows within a scope. Constructing it posts a pending
// edit, and each set writes one row by its 0-based view index. Leaving the scope sends a single
// dataSetChanged and leaves the cursor on the last row with Eof, or on the row given to stopAt.
// editEventsObserved reports when row callbacks or a filter mean the caller must edit row by row
// instead.
void TestMemTable::columnEditWritesStraight()
{
    auto t = makeTable();
    for (int i = 1; i <= 4; ++i)
        addRow(*t, i, QStringLiteral("n%1").arg(i), 10.0 * i);
    QVERIFY(!t->editEventsObserved());
    t->Edit(); // a pending edit is posted first
    t->FieldByName(QStringLiteral("NAME"))->setValue(QStringLiteral("pending"));
    QSignalSpy reset(t.get(), &MemTable::dataSetChanged);
    QSignalSpy changed(t.get(), &MemTable::rowChanged);
    {
        Field *score = t->FieldByName(QStringLiteral("SCORE"));
        MemTable::ColumnEdit edit(*t, *score);
        // Constructing the edit posted the pending NAME change and returned to Browse.
        QCOMPARE(t->State(), DataSetState::Browse);
        QCOMPARE(edit.rowCount(), 4);
        for (int r = 0; r < edit.rowCount(); ++r)
            edit.set(r, r == 2 ? QVariant() : QVariant(r + 0.5));
    }
    QCOMPARE(column(*t, QStringLiteral("SCORE")),
             QStringList({"0.5", "1.5", "", "3.5"}));
    QCOMPARE(column(*t, QStringLiteral("NAME")).last(), QStringLiteral("pending"));
    QCOMPARE(reset.count(), 1); // bound controls are told once, not per row
    // rowChanged came only from posting the pending row, not from the column writes.
    QCOMPARE(changed.count(), 1); // the pending row's post
    // Where the walk of Next would leave the cursor: on the last row, Eof set; or where told.
    {
        MemTable::ColumnEdit edit(*t, *t->FieldByName(QStringLiteral("ID")));
    }
    QCOMPARE(t->RecNo(), 4);
    QVERIFY(t->Eof() && !t->Bof());
    {
        MemTable::ColumnEdit edit(*t, *t->FieldByName(QStringLiteral("ID")));
        // stopAt takes a 0-based index, so 1 leaves the cursor on RecNo 2.
        edit.stopAt(1);
    }
    QCOMPARE(t->RecNo(), 2);
    QVERIFY(!t->Eof() && !t->Bof());
    // A field that may not be written is refused as a write through it is.
    t->FieldByName(QStringLiteral("ID"))->setReadOnly(true);
    // With the field read-only, the constructor throws.
    QVERIFY_THROWS_EXCEPTION(Error, MemTable::ColumnEdit(*t, *t->FieldByName("ID")));
    // Single edits watched: the caller must go row by row.
    t->AfterPost = [](MemTable &) {};
    QVERIFY(t->editEventsObserved());
    t->AfterPost = nullptr;
    t->setFilterPredicate([](MemTable &) { return true; });
    t->setFiltered(true);
    QVERIFY(t->editEventsObserved());
}

// 200000 rows of ten columns. Raw size counts 4 bytes for Int32 and Date, 8 for Int64, Double,
// Currency and DateTime, 1 for Bool, and the UTF-8 length of each text, and the store must stay
// under twice that.
void TestMemTable::storageStaysNearRawSize()
{
    // Ten mixed fields; raw size counts each value at its natural width and text as UTF-8.
    ColumnStore store;
    const StorageClass classes[] = {StorageClass::Int32, StorageClass::Int32,
                                    StorageClass::Int64, StorageClass::Double,
                                    StorageClass::Currency, StorageClass::Bool,
                                    StorageClass::Date, StorageClass::DateTime,
                                    StorageClass::Text, StorageClass::Text};
    for (StorageClass c : classes)
        store.addColumn(c);
    const int rows = 200000;
    size_t raw = 0;
    for (int i = 0; i < rows; ++i) {
        const quint32 r = store.allocRow();
        const QString name = QStringLiteral("Student %1").arg(i);
        // School names repeat every 50 rows, and each holds CJK characters of 3 bytes each.
        const QString school = QStringLiteral("第%1中学").arg(i % 50);
        store.set(0, r, i);
        store.set(1, r, i % 100);
        store.set(2, r, qlonglong(i) * 1000);
        store.set(3, r, i * 0.5);
        store.set(4, r, i * 0.25);
        store.set(5, r, i % 2 == 0);
        store.set(6, r, QDate(2010, 1, 1).addDays(i % 3000));
        store.set(7, r, QDateTime(QDate(2024, 1, 1), QTime(8, 0)).addSecs(i));
        store.set(8, r, name);
        store.set(9, r, school);
        raw += 4 + 4 + 8 + 8 + 8 + 1 + 4 + 8 + size_t(name.toUtf8().size())
             + size_t(school.toUtf8().size());
    }
    // Row 123 holds school 123 % 50 = 23.
    QCOMPARE(store.get(9, 123), QVariant(QStringLiteral("第23中学")));
    const double ratio = double(store.memoryUsage()) / double(raw);
    // Prints the figures, so the ratio shows in the log even when the check passes.
    qInfo("raw %zu bytes, stored %zu bytes, ratio %.2f", raw, store.memoryUsage(), ratio);
    QVERIFY2(ratio < 2.0, qPrintable(QString::number(ratio)));
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestMemTable)
#include "tst_memtable.moc"
