/*
 * Tests the memory dataset's copy routines and the list parser they share. copyData and copyData2
 * merge source rows into a destination by key items, copy mappings and constants. appenFromTable,
 * CopyFromDataset and copyTb build or extend one table from another. The helpers in the anonymous
 * namespace build open tables from field and row lists, switch on change recording, and dump rows
 * as pipe-joined texts so that a whole table can be compared at once. Tests that record also read
 * the change log, where action 1 marks an insert and 2 a change.
 */
#include "datasetfixtures.h"
#include "listtext.h"
#include "rtccodec.h"
#include "uRtcMemDataSetII.h"

#include <QtTest>

using namespace kv;

namespace {

using Row = QVariantList;

/// A local open table with the given (name, type) fields and rows.
void makeTable(TRtcMemDataSetII &ds, const QList<std::pair<QString, TRtcFieldTypes>> &fields,
               const QList<Row> &rows)
{
    // Text fields get size 40 and every other type gets 0, so each test only has to list names and
    // types.
    for (const auto &[name, type] : fields)
        ds.FieldDefs().add(name, type, type == ft_String || type == ft_WideString ? 40 : 0);
    // The table is created from the field definitions before it is opened, so fields must all be
    // added before this point.
    ds.CreateTable();
    ds.Open();
    // Each row is appended and posted on its own. An invalid QVariant or a short row leaves those
    // fields null. For example, the destination row {QVariant(), "2", "old", 0} leaves _id and
    // note null.
    for (const Row &row : rows) {
        ds.Append();
        for (int i = 0; i < row.size(); ++i)
            if (row.at(i).isValid())
                ds.Fields().at(i)->setValue(row.at(i));
        ds.Post();
    }
}

// Recording is switched on only after makeTable has posted the starting rows, so those rows are
// not in the log. copyDataByKey relies on this when it counts inserts as expected.size() - 2.
void record(TRtcMemDataSetII &ds)
{
    ds.RtcDataM->bind(&ds);
    ds.RtcDataM->setActive(true);
}

/// The table's rows as texts "a|b|c" in order.
QStringList dump(MemTable &ds, const QStringList &fields)
{
    QStringList out;
    // Walks from First to Eof, so the cursor is left at the end after a dump; later checks of
    // RecNo or State must come before it.
    for (ds.First(); !ds.Eof(); ds.Next()) {
        QStringList cells;
        for (const QString &f : fields)
            cells << ds.FieldByName(f)->asString();
        out << cells.join(u'|');
    }
    return out;
}

// The source's CJ is an integer but the destination's is a float, and the source XH has no
// same-named destination field. Copies therefore go through conversion, and ID is only written
// when a copy item maps it.
const QList<std::pair<QString, TRtcFieldTypes>> srcFields{
    {QStringLiteral("XH"), ft_String}, {QStringLiteral("XM"), ft_WideString},
    {QStringLiteral("CJ"), ft_Integer}};
const QList<std::pair<QString, TRtcFieldTypes>> destFields{
    {QStringLiteral("_id"), ft_String}, {QStringLiteral("ID"), ft_String},
    {QStringLiteral("XM"), ft_WideString}, {QStringLiteral("CJ"), ft_Float},
    {QStringLiteral("note"), ft_WideString}};

} // namespace

class TestDataCopy : public QObject
{
    Q_OBJECT
private slots:
    void listTexts_data();
    void listTexts();
    void copyDataByKey_data();
    void copyDataByKey();
    void copyDataErrors();
    void copyDataTwoKeys();
    void copyDataKeepsAppendedRowsOfNulls_data();
    void copyDataKeepsAppendedRowsOfNulls();
    void copyData2Progress_data();
    void copyData2Progress();
    void copyData2StopsAndLeavesRowPending();
    void copyData2ConvertsAndRecords();
    void mergeLogHoldsRowsAsFieldsGiveThem();
    void keyIndexFindsWhatLocateFinds_data();
    void keyIndexFindsWhatLocateFinds();
    void appenFromTable();
    void copyFromDatasetTakesTexts();
    void copyTb();
};

void TestDataCopy::listTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("separator");
    // An item with "=" is written name/value and any other item by its text, so one string column
    // covers both kinds.
    QTest::addColumn<QStringList>("items"); // name/value, or the text when it has no "="

    QTest::newRow("plain") << "a=b,c=d" << "," << QStringList{"a/b", "c/d"};
    QTest::newRow("first equals") << "note=a=b" << "," << QStringList{"note/a=b"};
    // Lone CR, CR LF and LF each end an item, in the same way as the separator does.
    QTest::newRow("line breaks") << "a=1\r\nb=2\rc=3\nd=4" << ";"
                                 << QStringList{"a/1", "b/2", "c/3", "d/4"};
    // Empty items, including one after a final separator, give no entry.
    QTest::newRow("empty items and final separator")
        << ";a=1;;b=2;" << ";" << QStringList{"a/1", "b/2"};
    QTest::newRow("blanks kept") << "a = b" << "," << QStringList{"a / b"};
    QTest::newRow("no equals") << "XH,XM" << "," << QStringList{"XH", "XM"};
    QTest::newRow("empty") << "" << "," << QStringList{};
}

void TestDataCopy::listTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, separator);
    QFETCH(QStringList, items);
    QStringList got;
    for (const ListItem &item : splitListText(text, separator)) {
        // An item starting with "=" has an empty name but still counts as having an equals sign,
        // so the check allows for that case.
        QCOMPARE(item.hasEquals, !item.name.isEmpty() || item.text.startsWith(u'='));
        got << (item.hasEquals ? item.name + u'/' + item.value : item.text);
    }
    QCOMPARE(got, items);
}

void TestDataCopy::copyDataByKey_data()
{
    QTest::addColumn<QString>("keyfields");
    QTest::addColumn<QString>("copyfields");
    QTest::addColumn<QString>("constvales");
    QTest::addColumn<bool>("onlyinsert");
    QTest::addColumn<bool>("onlyupdate");
    // The columns follow the destination fields, so inserted rows show an empty ID unless a copy
    // item writes it.
    QTest::addColumn<QStringList>("expected"); // ID|XM|CJ|note

    // The destination holds 2 and 4; the source 1, 2, 3, 4.
    QTest::newRow("merge") << "ID=XH" << "" << "" << false << false
                           << QStringList{"2|李四|82|", "4|赵六|84|", "|张三|81|", "|王五|83|"};
    // Source rows 1 and 3 find no destination row and are skipped, and the walk still goes on to
    // update 4.
    QTest::newRow("update only skips and goes on")
        << "ID=XH" << "" << "" << false << true << QStringList{"2|李四|82|", "4|赵六|84|"};
    // Every source row is appended, even 2 and 4, which exist already, and the old rows stay as
    // they were.
    QTest::newRow("insert only") << "ID=XH" << "" << "" << true << false
                                 << QStringList{"2|old|0|", "4|old|0|", "|张三|81|", "|李四|82|",
                                                "|王五|83|", "|赵六|84|"};
    // Without a key every source row is appended, whatever the update-only flag says. The copy
    // list limits the write to ID, so XM and CJ stay null.
    QTest::newRow("no key appends even in update only")
        << "" << "ID=XH" << "" << false << true
        << QStringList{"2|old|0|", "4|old|0|", "1|||", "2|||", "3|||", "4|||"};
    // The item "XM =XM" keeps its blank, and the expected XM stays "old". The constant keeps its
    // second "=", so note receives "a=b", while CJ=CJ turns 82 and 84 into floats.
    QTest::newRow("mapping and constant with '='")
        << "ID=XH" << "ID=XH,CJ=CJ,XM =XM" << "note=a=b" << false << true
        << QStringList{"2|old|82|a=b", "4|old|84|a=b"};
}

void TestDataCopy::copyDataByKey()
{
    QFETCH(QString, keyfields);
    QFETCH(QString, copyfields);
    QFETCH(QString, constvales);
    QFETCH(bool, onlyinsert);
    QFETCH(bool, onlyupdate);
    QFETCH(QStringList, expected);

    TRtcMemDataSetII src, dest;
    makeTable(src, srcFields,
              {{"1", "张三", 81}, {"2", "李四", 82}, {"3", "王五", 83}, {"4", "赵六", 84}});
    makeTable(dest, destFields, {{QVariant(), "2", "old", 0}, {QVariant(), "4", "old", 0}});
    record(dest);
    // The arguments are key list, copy list, constants, an empty fourth text, source, destination,
    // insert-only and update-only.
    TRtcMemDataSetII::copyData(keyfields, copyfields, constvales, QString(), &src, &dest,
                               onlyinsert, onlyupdate);
    // The copy walks the source table to its end and leaves it there.
    QVERIFY(src.Eof());
    QCOMPARE(dump(dest, {"ID", "XM", "CJ", "note"}), expected);

    // Every inserted row got an identifier, and the log holds every insert and change.
    const ReadLog log = readLog(dest.RtcDataM->ExtractChanges().get());
    // Counts the inserts in the log. In "merge", 4 expected rows minus the 2 starting rows gives 2
    // inserts, and in "update only" it gives 0.
    int inserts = 0;
    for (int a : log.actions)
        inserts += a == 1;
    QCOMPARE(inserts, expected.size() - 2);
    // Rows after the first two are the inserted ones. Each must carry a 24-character _id, although
    // no copy item writes _id.
    for (dest.First(); !dest.Eof(); dest.Next())
        if (dest.RecNo() > 2)
            QCOMPARE(dest.FieldByName("_id")->asString().size(), 24);
}

void TestDataCopy::copyDataErrors()
{
    TRtcMemDataSetII src, dest;
    makeTable(src, srcFields, {{"1", "张三", 81}});
    makeTable(dest, destFields, {});
    // Returns the Error message, or an empty text when the copy completes without throwing.
    const auto message = [&](const QString &keys, const QString &consts, bool ins, bool upd) {
        try {
            TRtcMemDataSetII::copyData(keys, QString(), consts, QString(), &src, &dest, ins, upd);
        } catch (const Error &e) {
            return e.message();
        }
        return QString();
    };
    // Asking for insert-only and update-only together is refused before any row is read.
    QCOMPARE(message("ID=XH", "", true, true), QStringLiteral("不能同时进行只新增和只更新模式！"));
    QCOMPARE(message("ID=NOPE", "", false, false), QStringLiteral("Field 'NOPE' not found"));
    // The constant names a destination field, so the lookup of "nope" fails.
    QCOMPARE(message("ID=XH", "nope=1", false, false), QStringLiteral("Field 'nope' not found"));
    // A single key item without "=" names the item instead of looking for a field "".
    QVERIFY(message("XH", "", false, false).contains(u"“XH”"));
    QVERIFY(message("XH", "", false, false).contains(u'='));
    // None of the refused calls appended a row.
    QCOMPARE(dest.RecordCount(), 0);

    TRtcMemDataSetII closed;
    try {
        // The first call, with dest still open, must go through, and the closed dataset takes
        // dest's structure. Only the call after dest.Close() has to throw, so reaching QFAIL means
        // the closed source was accepted.
        closed.appenFromTable(&dest, QString(), QString());
        dest.Close();
        closed.appenFromTable(&dest, QString(), QString());
        QFAIL("closed source accepted");
    } catch (const Error &e) {
        QCOMPARE(e.message(), QStringLiteral("要复制的源表未打开"));
    }
}

void TestDataCopy::copyDataTwoKeys()
{
    TRtcMemDataSetII src, dest;
    const QList<std::pair<QString, TRtcFieldTypes>> f{
        {"BJ", ft_String}, {"XH", ft_String}, {"CJ", ft_Integer}};
    // A match needs both BJ and XH to be equal. Source (1,01) matches no destination row and is
    // appended last. Source (2,01) matches the first row and sets its CJ to 70. The names after
    // "=" are fields of neither table, and no error is expected.
    makeTable(src, f, {{"1", "01", 90}, {"2", "01", 70}});
    makeTable(dest, f, {{"2", "01", 0}, {"1", "02", 0}});
    TRtcMemDataSetII::copyData("BJ=x,XH=y", QString(), QString(), QString(), &src, &dest, false,
                               false);
    QCOMPARE(dump(dest, {"BJ", "XH", "CJ"}), QStringList({"2|01|70", "1|02|0", "1|01|90"}));
}

void TestDataCopy::copyDataKeepsAppendedRowsOfNulls_data()
{
    QTest::addColumn<QString>("keyfields");
    QTest::addColumn<bool>("onlyinsert");
    QTest::addColumn<QStringList>("expected");
    // Both source rows are appended, and the second one gets nothing but nulls.
    QTest::newRow("no keys") << "" << false << QStringList{"1|old|0", "|张三|81", "||"};
    QTest::newRow("insert only") << "ID=XH" << true << QStringList{"1|old|0", "|张三|81", "||"};
    // Source row 1 finds destination ID 1 and updates it. Row 2 finds nothing, so the row appended
    // for it holds only nulls.
    QTest::newRow("key not found") << "ID=XH" << false << QStringList{"1|张三|81", "||"};
}

void TestDataCopy::copyDataKeepsAppendedRowsOfNulls()
{
    QFETCH(QString, keyfields);
    QFETCH(bool, onlyinsert);
    QFETCH(QStringList, expected);
    // The second source row has nothing in the fields copied: the row appended for it gets
    // only nulls, and is kept all the same.
    TRtcMemDataSetII src, dest;
    // Only XH is set in the second row, and XM and CJ are exactly the fields that get copied.
    makeTable(src, srcFields, {{"1", "张三", 81}, {"2", QVariant(), QVariant()}});
    makeTable(dest, {{"ID", ft_String}, {"XM", ft_WideString}, {"CJ", ft_Float}},
              {{"1", "old", 0}});
    TRtcMemDataSetII::copyData(keyfields, QStringLiteral("XM=XM,CJ=CJ"), QString(), QString(),
                               &src, &dest, onlyinsert, false);
    QCOMPARE(dump(dest, {"ID", "XM", "CJ"}), expected);
    // The table's own rule for rows posted later is as it was.
    QVERIFY(!dest.keepEmptyRows());
}

void TestDataCopy::copyData2Progress_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<QList<int>>("positions");
    // Builds 1..n followed by a final 100. Up to 50 rows there is one report per row. The 250-row
    // case expects 125 reports, and every list ends with 100.
    const auto upTo = [](int n) {
        QList<int> out;
        for (int i = 1; i <= n; ++i)
            out << i;
        return out << 100;
    };
    QTest::newRow("0") << 0 << upTo(0);
    QTest::newRow("1") << 1 << upTo(1);
    QTest::newRow("49") << 49 << upTo(49);
    QTest::newRow("50") << 50 << upTo(50);
    QTest::newRow("250 (step 2)") << 250 << upTo(125);
}

void TestDataCopy::copyData2Progress()
{
    QFETCH(int, rows);
    QFETCH(QList<int>, positions);
    TRtcMemDataSetII src, dest;
    QList<Row> data;
    for (int i = 0; i < rows; ++i)
        data << Row{QString::number(i), "x", i};
    makeTable(src, srcFields, data);
    makeTable(dest, destFields, {});
    QList<int> got;
    bool heldBack = true;
    // Here both flags are true, which copyData refuses but copyData2 accepts.
    TRtcMemDataSetII::copyData2("ID=XH", "ID=XH", QString(), QString(), &src, &dest, true, true,
                                [&](const QString &msg, int type, int pos) {
                                    QCOMPARE(msg, QStringLiteral("复制数据..."));
                                    QCOMPARE(type, 2);
                                    heldBack = heldBack && dest.ControlsDisabled()
                                               && src.ControlsDisabled();
                                    got << pos;
                                });
    QCOMPARE(got, positions);
    QVERIFY(heldBack);
    QVERIFY(!dest.ControlsDisabled() && !src.ControlsDisabled());
    // copyData2 leaves the last row it wrote pending, so RecordCount only equals rows after this
    // Post.
    dest.Post();
    QCOMPARE(dest.RecordCount(), rows);
}

void TestDataCopy::copyData2StopsAndLeavesRowPending()
{
    TRtcMemDataSetII src, dest;
    makeTable(src, srcFields, {{"1", "a", 1}, {"2", "b", 2}, {"3", "c", 3}});
    makeTable(dest, destFields, {{QVariant(), "2", "old", 0}});
    record(dest);
    QList<int> got;
    // Without updates the walk ends at the first matched row ("2"); "3" is never looked at.
    TRtcMemDataSetII::copyData2("ID=XH", "", "note=n", "", &src, &dest, true, false,
                                [&](const QString &, int, int pos) { got << pos; });
    // Only row "1" is reported before the closing 100, because the walk ended at "2".
    QCOMPARE(got, QList<int>({1, 100}));
    QCOMPARE(dest.State(), DataSetState::Browse); // "1" was posted when "2" was located
    // The appended row gets XM from the same-named field and the constant note. ID stays empty
    // because the key does not write it and there is no copy list.
    QCOMPARE(dump(dest, {"ID", "XM", "note"}), QStringList({"2|old|", "|a|n"}));

    // With both flags the last row written stays pending until the caller posts it.
    TRtcMemDataSetII::copyData2("ID=XH", "ID=XH,XM=XM", "", "", &src, &dest, true, true, {});
    QCOMPARE(dest.State(), DataSetState::Insert);
    dest.Post();
    // "2" is updated to b. The old row with empty ID matches nothing and stays "a". Source rows 1
    // and 3 are appended, and 3 is the pending one.
    QCOMPARE(dump(dest, {"ID", "XM"}), QStringList({"2|b", "|a", "1|a", "3|c"}));
}

void TestDataCopy::copyData2ConvertsAndRecords()
{
    TRtcMemDataSetII src, dest;
    const QList<std::pair<QString, TRtcFieldTypes>> sf{
        {"k", ft_String}, {"n", ft_String}, {"d", ft_String}, {"z", ft_Integer}};
    const QList<std::pair<QString, TRtcFieldTypes>> df{
        {"k", ft_String}, {"n", ft_Integer}, {"d", ft_DateTime}, {"z", ft_WideString}};
    // Row a carries texts that convert to an integer and a date-time, with a null z. Row b carries
    // texts that do not convert, and its integer 5 is written into a wide-string field.
    makeTable(src, sf, {{"a", "12", "2024-05-06 07:08:09", QVariant()},
                        {"b", "twelve", "not a date", 5}});
    makeTable(dest, df, {{"a", 1, QVariant(), "keep?"}});
    record(dest);
    // Without a copy list the same-named fields are copied, and k is used as the key.
    TRtcMemDataSetII::copyData2("k=k", "", "", "", &src, &dest, true, true, {});
    dest.Post();
    // Text that does not convert leaves the field empty on a new row; a null source clears.
    QCOMPARE(dump(dest, {"k", "n", "d", "z"}),
             QStringList({"a|12|2024-05-06 07:08:09|", "b|||5"}));
    const ReadLog log = readLog(dest.RtcDataM->ExtractChanges().get());
    QCOMPARE(log.actions, QList<int>({2, 1})); // one action per row; a change has two images
    // mchose without a copy list copies no same-named fields.
    TRtcMemDataSetII dest2;
    makeTable(dest2, df, {});
    // With no key and no copy list, each appended row receives nothing.
    TRtcMemDataSetII::copyData2("", "", "", "x", &src, &dest2, true, true, {});
    dest2.Post();
    QCOMPARE(dest2.RecordCount(), 0); // rows that received nothing are dropped
}

void TestDataCopy::mergeLogHoldsRowsAsFieldsGiveThem()
{
    // A merge into a table with a field of every kind: each image in the log is the row as its
    // fields give it before the edit and after the post (the log takes them from the columns).
    TRtcMemDataSetII dest;
    fillEveryKind(dest, 12);
    TRtcMemDataSetII src;
    const QList<std::pair<QString, TRtcFieldTypes>> sf{
        {"name", ft_WideString}, {"score", ft_Float},  {"bonus", ft_Currency},
        {"flag", ft_Boolean},    {"big", ft_Largeint}, {"small", ft_Integer},
        {"born", ft_DateTime},   {"day", ft_Date},     {"note", ft_WideString},
        {"pic", ft_Blob}};
    const QDateTime when(QDate(2025, 3, 30), QTime(2, 30, 15, 7));
    makeTable(src, sf,
              {{"学生1 é", 77.25, 3.1416, true, qint64(-7), 12, when, QDate(2020, 2, 29),
                "改", QByteArray("\xff\x00z", 3)},
               {"学生5 é", QVariant(), QVariant(), false, QVariant(), QVariant(), QVariant(),
                QVariant(), QVariant(), QVariant()},
               {"新生", 59.5, -0.0001, QVariant(), qint64(1) << 40, -5, when.addDays(1),
                QDate(1999, 12, 31), "新\n行", QVariant()},
               {"学生2 é", 88.0, 12.3456 * 2 - 100, true, qint64(2) * 1000000007LL - 5000000000LL,
                -300 + 34, QVariant(), QVariant(), QVariant(), QVariant()}});
    // These hooks build the expected log independently. BeforeInsert marks an insert, and
    // BeforeEdit snapshots the row. AfterPost records 1 with the new image for an insert, or 2
    // with both images for an edit that changed something. An edit that changes nothing adds no
    // entry.
    bool inserting = false;
    std::vector<RtcValue> before;
    QList<int> actions;
    QList<std::vector<RtcValue>> expected;
    dest.setBeforeInsert([&](MemTable &) { inserting = true; });
    dest.setBeforeEdit([&](MemTable &) {
        // Reset, because an edit can follow a posted insert, and a stale flag would turn the
        // change into an insert.
        inserting = false;
        before = fieldByFieldImage(dest);
    });
    dest.setAfterPost([&](MemTable &) {
        std::vector<RtcValue> after = fieldByFieldImage(dest);
        if (inserting) {
            actions << 1;
            expected << after;
        } else if (after != before) {
            actions << 2;
            expected << before << after;
        }
    });
    TRtcMemDataSetII::copyData2("name=name", "", "", "", &src, &dest, true, true, {});
    // Posts the last row, which copyData2 leaves pending, so that its entry is in the log.
    dest.Post();
    const std::unique_ptr<RtcValue> log = dest.RtcDataM->ExtractChanges();
    QVERIFY(log);
    QCOMPARE(readLog(log.get()).actions, actions);
    // In source order, three rows are found by name and changed, while 新生 is inserted.
    QCOMPARE(actions, QList<int>({2, 2, 1, 2}));
    QVERIFY(logImages(*log) == expected);
}

void TestDataCopy::keyIndexFindsWhatLocateFinds_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("copy");
    // Mode 0 runs copyData2 with both flags, mode 1 with only the update flag, and mode 2 runs
    // copyData without either.
    QTest::addColumn<int>("mode"); // 0 copyData2 both, 1 copyData2 update only, 2 copyData
    QTest::newRow("text key") << "K=K" << "" << 0;
    QTest::newRow("text and whole number") << "K=..,N=.." << "V=V,D=D" << 0;
    // The destination key is -0.0 and the source key is 0.0, so both paths must agree on whether
    // these match.
    QTest::newRow("float key, -0 and 0") << "F=F" << "V=V" << 0;
    QTest::newRow("date-time key") << "D=D" << "V=V" << 0;
    // The copy list writes the key field K itself, from V.
    QTest::newRow("key written: scanned") << "K=K" << "K=V,V=V" << 0;
    QTest::newRow("update only stops") << "K=K" << "V=V" << 1;
    QTest::newRow("copyData, two keys") << "K=..,N=.." << "" << 2;
}

void TestDataCopy::keyIndexFindsWhatLocateFinds()
{
    // The same merge into two equal tables: one finds rows by its key index, the other is made
    // to locate row by row by a handler of single posts. Rows, cursor, state and log agree.
    QFETCH(QString, keys);
    QFETCH(QString, copy);
    QFETCH(int, mode);
    const QList<std::pair<QString, TRtcFieldTypes>> fields{
        {"K", ft_WideString}, {"N", ft_Integer}, {"F", ft_Float}, {"D", ft_DateTime},
        {"V", ft_WideString}};
    const QDateTime day(QDate(2024, 9, 1), QTime(8, 0));
    const QList<Row> destRows{{"a", 1, -0.0, day, "x"},
                              {"b", 2, 1.5, day.addDays(1), "y"},
                              {"a", 1, 2.5, day.addDays(2), "dup"}, // a second "a": not found
                              {QVariant(), 3, QVariant(), QVariant(), "nulls"}};
    const QList<Row> srcRows{{"b", 2, 1.5, day.addDays(1), "B"},
                             {"a", 1, 0.0, day, "A"},
                             {"c", 9, 7.0, day.addDays(9), "C"},
                             {"c", 9, 7.0, day.addDays(9), "C again"}, // finds the row just added
                             {QVariant(), 3, QVariant(), QVariant(), "N"},
                             {"a", 5, 2.5, day.addDays(2), "A5"}};
    TRtcMemDataSetII src;
    makeTable(src, fields, srcRows);
    TRtcMemDataSetII indexed, scanned;
    int posts = 0;
    // Both destinations are built identically, record their changes, and start with the cursor on
    // the last row, so any difference comes from the lookup path alone.
    for (TRtcMemDataSetII *dest : {&indexed, &scanned}) {
        makeTable(*dest, fields, destRows);
        record(*dest);
        dest->Last();
    }
    // Only scanned gets an AfterPost handler. By the test's opening comment, that handler makes it
    // locate row by row.
    scanned.setAfterPost([&](MemTable &) { ++posts; });
    QString errors[2];
    TRtcMemDataSetII *dests[2] = {&indexed, &scanned};
    // Errors are caught per table, so that a failure must happen alike in both rather than abort
    // the test.
    for (int t = 0; t < 2; ++t) {
        try {
            if (mode == 2)
                TRtcMemDataSetII::copyData(keys, copy, "", "", &src, dests[t], false, false);
            else
                TRtcMemDataSetII::copyData2(keys, copy, "", "", &src, dests[t], mode == 0,
                                            true, {});
        } catch (const Error &e) {
            errors[t] = e.message();
        }
    }
    QCOMPARE(errors[0], errors[1]);
    // Proves the handler fired, so scanned really took the row-by-row path.
    QVERIFY(posts > 0);
    QCOMPARE(indexed.State(), scanned.State());
    QCOMPARE(indexed.RecNo(), scanned.RecNo());
    QCOMPARE(indexed.Eof(), scanned.Eof());
    QCOMPARE(indexed.Bof(), scanned.Bof());
    // Posts any row left pending by copyData2 in both tables before they are dumped.
    indexed.Post();
    scanned.Post();
    const QStringList names{"K", "N", "F", "D", "V"};
    QCOMPARE(dump(indexed, names), dump(scanned, names));
    const std::unique_ptr<RtcValue> logs[2] = {indexed.RtcDataM->ExtractChanges(),
                                               scanned.RtcDataM->ExtractChanges()};
    QVERIFY(logs[0] && logs[1]);
    // The encoded logs must match exactly, not just in their actions.
    QCOMPARE(encodeRtcValue(*logs[0]), encodeRtcValue(*logs[1]));
}

void TestDataCopy::appenFromTable()
{
    TRtcMemDataSetII src;
    // The source has the destination's layout. Its second row has a null XM, and _id holds texts
    // starting with "id-".
    makeTable(src, destFields, {{"id-1", "1", "张三", 81}, {"id-2", "2", QVariant(), 82}});
    src.FieldByName("XM")->setDisplayLabel("姓名");

    // A closed dataset without fields takes the source's structure plus a text per constant.
    TRtcMemDataSetII target;
    // Constants are separated by ";". "batch" is not a source field, so it becomes a new text
    // field. "CJ=0" overrides 81 and 82 in every row.
    target.appenFromTable(&src, QString(), QStringLiteral("batch=2024;CJ=0"));
    QVERIFY(target.Active());
    QCOMPARE(target.FieldByName("batch")->dataType(), ft_String);
    // A field added for a constant is a string of size 100, while source fields keep their type,
    // such as CJ's float.
    QCOMPARE(target.FieldByName("batch")->size(), 100);
    QCOMPARE(target.FieldByName("CJ")->dataType(), ft_Float);
    QCOMPARE(target.FieldByName("XM")->displayLabel(), QStringLiteral("姓名"));
    QCOMPARE(dump(target, {"ID", "XM", "CJ", "batch"}),
             QStringList({"1|张三|0|2024", "2||0|2024"}));
    // Fresh identifiers, not the source's.
    for (target.First(); !target.Eof(); target.Next()) {
        QCOMPARE(target.FieldByName("_id")->asString().size(), 24);
        QVERIFY(!target.FieldByName("_id")->asString().startsWith("id-"));
    }
    // With a mapping an _id listed is copied.
    target.appenFromTable(&src, QStringLiteral("_id=_id;XM=ID"), QString());
    target.Last();
    QCOMPARE(target.FieldByName("_id")->asString(), QStringLiteral("id-2"));
    QCOMPARE(target.FieldByName("XM")->asString(), QStringLiteral("2"));
    // The second call appended the two source rows again, giving 2 + 2 rows.
    QCOMPARE(target.RecordCount(), 4);
}

void TestDataCopy::copyFromDatasetTakesTexts()
{
    TRtcMemDataSetII src;
    makeTable(src, {{"XB", ft_String}, {"XM", ft_WideString}, {"CJ", ft_Integer}},
              {{"1", "张三", 90}, {"2", QVariant(), QVariant()}});
    src.FieldByName("XB")->setDisplayLabel("性别");
    // The handler shows "1" as 男 and any other code as 女, so the test can see that the copy takes
    // display texts rather than stored values.
    src.FieldByName("XB")->setGetTextHandler([](Field &f, QString &text, bool) {
        text = f.asString() == u"1" ? QStringLiteral("男") : QStringLiteral("女");
    });
    TRtcMemDataSetII copy;
    copy.CopyFromDataset(&src);
    // XB keeps its string type but holds the shown texts, as row two's "女" for code "2" shows.
    QCOMPARE(copy.FieldByName("XB")->dataType(), ft_String);
    QCOMPARE(copy.FieldByName("CJ")->dataType(), ft_Integer);
    QCOMPARE(copy.FieldByName("XB")->displayLabel(), QStringLiteral("性别"));
    // A field without its own label reports its name.
    QCOMPARE(copy.FieldByName("XM")->displayLabel(), QStringLiteral("XM"));
    QCOMPARE(dump(copy, {"XB", "XM", "CJ"}), QStringList({"男|张三|90", "女||"}));
    QVERIFY(src.Eof());
}

void TestDataCopy::copyTb()
{
    TRtcMemDataSetII ds;
    makeTable(ds, destFields, {{"id-1", "1", "张三", 81}, {"id-2", "2", "李四", 82}});
    ds.FieldByName("XM")->setDisplayLabel("姓名");
    ds.FieldByName("XM")->setTag(7);
    ds.FieldByName("ID")->setGetTextHandler(
        [](Field &f, QString &text, bool) { text = u'#' + f.asString(); });

    // An empty list and a list of nothing but separators and line breaks both give no table.
    QVERIFY(!ds.copyTb(QString()));
    QVERIFY(!ds.copyTb(QStringLiteral(";\r\n")));
    std::unique_ptr<TRtcMemDataSetII> copy = ds.copyTb(QStringLiteral("ID;XM"));
    QVERIFY(copy);
    QCOMPARE(copy->FieldCount(), 2);
    QCOMPARE(copy->RecordCount(), 2);
    QCOMPARE(copy->FieldByName("XM")->displayLabel(), QStringLiteral("姓名"));
    // Label and tag are both carried over.
    QCOMPARE(copy->FieldByName("XM")->tag(), 7);
    copy->First();
    // The get-text handler is carried over, so the copy shows "#1" rather than "1".
    QCOMPARE(copy->FieldByName("ID")->displayText(), QStringLiteral("#1"));
    QVERIFY(ds.Eof());
    // Any unknown name in the list throws, even when the other names exist.
    QVERIFY_THROWS_EXCEPTION(Error, ds.copyTb(QStringLiteral("ID;nope")));

    // A listed _id gets fresh identifiers.
    std::unique_ptr<TRtcMemDataSetII> ids = ds.copyTb(QStringLiteral("_id"));
    ids->First();
    QCOMPARE(ids->FieldByName("_id")->asString().size(), 24);
}

QTEST_GUILESS_MAIN(TestDataCopy)
#include "tst_datacopy.moc"
