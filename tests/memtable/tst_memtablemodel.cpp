/*
 * Tests MemTableModel, the item model over a MemTable, against a three-row student table that
 * makeStudents builds anew for each test. Each test wraps the table in a model, directly or
 * through a DataSource, then checks what the model reports: header labels and custom roles,
 * display texts from the field's get-text handler, edits sent through the set-text handler and
 * Post, refused edits raised by editFailed, and row signals that track Append, Cancel, Delete,
 * filters and hidden columns. Where attached, QAbstractItemModelTester checks the model's
 * consistency after every change.
 */
#include "datasource.h"
#include "memtable.h"
#include "memtablemodel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using namespace kv;

namespace {

// Fields are defined before Open and rows are added after it; each row is an Append, one setValue
// per field, then Post.
std::unique_ptr<MemTable> makeStudents()
{
    auto t = std::make_unique<MemTable>();
    t->FieldDefs().add(QStringLiteral("XH"), ft_String, 10);
    t->FieldDefs().add(QStringLiteral("GENDER"), ft_Integer);
    t->FieldDefs().add(QStringLiteral("SCORE"), ft_Float);
    t->Open();
    const struct { const char *xh; int gender; double score; } rows[] = {
        {"001", 1, 88.5}, {"002", 2, 92}, {"003", 1, 70}};
    for (const auto &r : rows) {
        t->Append();
        t->FieldByName(QStringLiteral("XH"))->setValue(QString::fromLatin1(r.xh));
        t->FieldByName(QStringLiteral("GENDER"))->setValue(r.gender);
        t->FieldByName(QStringLiteral("SCORE"))->setValue(r.score);
        t->Post();
    }
    // Codes shown as texts and typed texts stored as codes, as a code list would do.
    Field *g = t->FieldByName(QStringLiteral("GENDER"));
    // A null value shows as empty text, code 1 as the first text, and any other code as the
    // second, so a stored 3 would also show the second text.
    g->setGetTextHandler([](Field &f, QString &text, bool) {
        text = f.isNull() ? QString() : (f.asInteger() == 1 ? QStringLiteral("男")
                                                             : QStringLiteral("女"));
    });
    // Any text other than the two accepted ones throws Error; the refused-edit test shows this
    // message reaching editFailed unchanged.
    g->setSetTextHandler([](Field &f, const QString &text) {
        if (text == u"男")
            f.setValue(1);
        else if (text == u"女")
            f.setValue(2);
        else
            throw Error(QStringLiteral("错误:") + text + QStringLiteral(" 不在男;女;中"));
    });
    return t;
}

} // namespace

class TestMemTableModel : public QObject
{
    Q_OBJECT

private slots:
    void showsLabelsWidthsAndDisplayTexts();
    void readsRowsWithoutMovingTheCursor();
    void editsGoThroughSetTextAndPost();
    void refusedEditIsReportedAndStaysInEdit();
    void followsRowChangesAndVisibility();
    void dataSourceRebindsAndHoldsStill();
};

void TestMemTableModel::showsLabelsWidthsAndDisplayTexts()
{
    auto t = makeStudents();
    t->FieldByName(QStringLiteral("XH"))->setDisplayLabel(QStringLiteral("学号"));
    t->FieldByName(QStringLiteral("XH"))->setDisplayWidth(12);
    // Column 1 has no display label, so its header falls back to the field name GENDER.
    MemTableModel model(t.get());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.columnCount(), 3);
    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("学号"));
    QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("GENDER"));
    // The custom roles expose field metadata in the header: DisplayWidthRole gives the width set
    // above, and FieldNameRole gives the real name behind the label.
    QCOMPARE(model.headerData(0, Qt::Horizontal, MemTableModel::DisplayWidthRole).toInt(), 12);
    QCOMPARE(model.headerData(0, Qt::Horizontal, MemTableModel::FieldNameRole).toString(),
             QStringLiteral("XH"));
    QCOMPARE(model.data(model.index(1, 0)).toString(), QStringLiteral("002"));
    QCOMPARE(model.data(model.index(1, 1)).toString(), QStringLiteral("女"));
    // ValueRole returns the stored code 2, while the display role on the same cell returns its
    // text.
    QCOMPARE(model.data(model.index(1, 1), MemTableModel::ValueRole), QVariant(2));
    QCOMPARE(model.data(model.index(0, 2)).toString(), QStringLiteral("88.5"));
    QVERIFY(model.flags(model.index(0, 0)) & Qt::ItemIsEditable);
}

void TestMemTableModel::readsRowsWithoutMovingTheCursor()
{
    auto t = makeStudents();
    t->First();
    int scrolls = 0;
    // AfterScroll counts cursor moves: reading all nine cells must fire it zero times and leave
    // the cursor on record 1 with its values.
    t->AfterScroll = [&](MemTable &) { ++scrolls; };
    MemTableModel model(t.get());
    for (int r = 0; r < model.rowCount(); ++r) {
        for (int c = 0; c < model.columnCount(); ++c)
            model.data(model.index(r, c));
    }
    QCOMPARE(scrolls, 0);
    QCOMPARE(t->RecNo(), 1);
    QCOMPARE(t->FieldByName(QStringLiteral("XH"))->asString(), QStringLiteral("001"));
}

void TestMemTableModel::editsGoThroughSetTextAndPost()
{
    auto t = makeStudents();
    MemTableModel model(t.get());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The text goes through the set-text handler and then Post, which leaves the table in Browse.
    // Model row 2 is RecNo 3, because RecNo counts from 1.
    QVERIFY(model.setData(model.index(2, 1), QStringLiteral("女")));
    QCOMPARE(t->State(), DataSetState::Browse);
    QCOMPARE(t->RecNo(), 3);
    QCOMPARE(t->FieldByName(QStringLiteral("GENDER"))->asInteger(), 2);
    QCOMPARE(model.data(model.index(2, 1)).toString(), QStringLiteral("女"));
    QVERIFY(!changed.isEmpty());
    QCOMPARE(changed.last().at(0).value<QModelIndex>().row(), 2);
    // The float field parses the text "60.25"; the test checks the stored value after moving back
    // to the first record.
    QVERIFY(model.setData(model.index(0, 2), QStringLiteral("60.25")));
    t->First();
    QCOMPARE(t->FieldByName(QStringLiteral("SCORE"))->asFloat(), 60.25);

    // An empty new row above the edited one goes away first: the edit still lands on the row
    // the user pointed at.
    t->First();
    // Insert at the first record puts an empty pending row at model row 0, so the former third row
    // moves to index 3.
    t->Insert();
    QCOMPARE(model.rowCount(), 4);
    // Before the edit, the empty pending row is discarded, so the count drops back to 3 and the
    // edited row appears again at index 2.
    QVERIFY(model.setData(model.index(3, 0), QStringLiteral("003b")));
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(t->FieldByName(QStringLiteral("XH"))->asString(), QStringLiteral("003b"));
    QCOMPARE(model.data(model.index(2, 0)).toString(), QStringLiteral("003b"));
}

void TestMemTableModel::refusedEditIsReportedAndStaysInEdit()
{
    auto t = makeStudents();
    MemTableModel model(t.get());
    QSignalSpy failed(&model, &MemTableModel::editFailed);
    // The handler rejects "x": setData returns false and editFailed fires once, carrying the
    // handler's message.
    QVERIFY(!model.setData(model.index(0, 1), QStringLiteral("x")));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().at(0).toString(), QStringLiteral("错误:x 不在男;女;中"));
    // The refused text leaves the row in edit with its value, for the user to type again.
    QCOMPARE(t->State(), DataSetState::Edit);
    QCOMPARE(t->FieldByName(QStringLiteral("GENDER"))->asInteger(), 1);
    // "many" is not a number, so this edit is refused too, and SCORE keeps 88.5.
    QVERIFY(!model.setData(model.index(0, 2), QStringLiteral("many")));
    QCOMPARE(failed.count(), 2);
    QCOMPARE(t->FieldByName(QStringLiteral("SCORE"))->asFloat(), 88.5);
    // A valid text posts the row and leaves Edit; SCORE still holds 88.5, so the refused edit left
    // nothing behind.
    QVERIFY(model.setData(model.index(0, 1), QStringLiteral("女")));
    QCOMPARE(t->State(), DataSetState::Browse);
    QCOMPARE(t->FieldByName(QStringLiteral("GENDER"))->asInteger(), 2);
    QCOMPARE(t->FieldByName(QStringLiteral("SCORE"))->asFloat(), 88.5);
}

void TestMemTableModel::followsRowChangesAndVisibility()
{
    auto t = makeStudents();
    MemTableModel model(t.get());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    // The pending appended row is shown at once as row 3; this is the first rowsInserted.
    t->Append();
    QCOMPARE(model.rowCount(), 4); // the pending row is shown
    t->FieldByName(QStringLiteral("XH"))->setValue(QStringLiteral("004"));
    QCOMPARE(model.data(model.index(3, 0)).toString(), QStringLiteral("004"));
    t->Post();
    t->Append();
    // Append followed by Cancel emits one insert and one remove. With the Delete below, the totals
    // are 2 inserted and 2 removed, and there is no reset.
    t->Cancel(); // a pending row that goes away again
    QCOMPARE(model.rowCount(), 4);
    t->First();
    t->Delete();
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.data(model.index(0, 0)).toString(), QStringLiteral("002"));
    QCOMPARE(inserted.count(), 2);
    QCOMPARE(removed.count(), 2);
    QCOMPARE(reset.count(), 0);

    // A hidden field drops its column, so SCORE moves to column 1.
    t->FieldByName(QStringLiteral("GENDER"))->setVisible(false);
    QCOMPARE(model.columnCount(), 2);
    QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("SCORE"));
    // After 001 was deleted, only 002 with 92 passes the filter of more than 80, so one row is
    // visible.
    t->setFilterPredicate([](MemTable &tb) {
        return tb.FieldByName(QStringLiteral("SCORE"))->asFloat() > 80;
    });
    t->setFiltered(true);
    QCOMPARE(model.rowCount(), 1);
    // An edit that takes the row out of the filter removes it from the grid.
    QVERIFY(model.setData(model.index(0, 1), QStringLiteral("50")));
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(t->RecordCount(), 0);
    t->Close();
    QCOMPARE(model.rowCount(), 0);
}

void TestMemTableModel::dataSourceRebindsAndHoldsStill()
{
    auto a = makeStudents();
    auto b = makeStudents();
    b->First();
    b->Delete();
    DataSource source;
    // A model bound to a DataSource with no data set reports 0 rows.
    MemTableModel model(&source);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model.rowCount(), 0);
    source.setDataSet(a.get());
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(source.state(), DataSetState::Browse);
    // Rebinding to b shows its 2 remaining rows, because its first record was deleted.
    source.setDataSet(b.get());
    QCOMPARE(model.rowCount(), 2);

    // A bulk load with controls disabled resets the grid once at the end.
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    // While controls are disabled, the 50 appends emit no row signals and the model keeps
    // reporting 2 rows; EnableControls then emits one reset that shows all 52.
    b->DisableControls();
    for (int i = 0; i < 50; ++i) {
        b->Append();
        b->FieldByName(QStringLiteral("XH"))->setValue(QString::number(100 + i));
        b->Post();
    }
    QCOMPARE(model.rowCount(), 2);
    b->EnableControls();
    QCOMPARE(reset.count(), 1);
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(model.rowCount(), 52);

    // Destroying the table clears the source's data set, and the model drops to 0 rows.
    b.reset(); // the table goes away under the source
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(!source.dataSet());
}

// The tests need no widgets, so the GUI-less test main is enough.
QTEST_GUILESS_MAIN(TestMemTableModel)
#include "tst_memtablemodel.moc"
