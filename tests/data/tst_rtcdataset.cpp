// The remote memory dataset without a server: loading replies, change recording, filters,
// questions. Submitting against the real service is in tst_rtcdataset_service.
#include "datasetfixtures.h"
#include "scriptedprompter.h"

#include "kverror.h"

#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>

#include <QtEndian>

using namespace kv;

namespace {

struct Progress
{
    QString msg;
    int type;
    int value;
};

// Runs f and returns the message of the kv Error it throws, or an empty QString when f returns
// normally; other exception types pass through. The tests compare against QString() or check
// isEmpty() to mean "no error".
QString errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const Error &e) {
        return e.message();
    }
    return QString();
}

} // namespace

// Qt Test case: each private slot is one test, and each slot ending in _data supplies the rows
// that its same-named test reads with QFETCH.
class TestRtcDataSet : public QObject
{
    Q_OBJECT

private slots:
    void loadProgress_data();
    void loadProgress();
    void loadStoresEveryValueClass();
    void loaderMatchesFieldsByName();
    void loaderErrors();
    void replyLoadMatchesHeldLoad_data();
    void replyLoadMatchesHeldLoad();
    void replyClasses_data();
    void replyClasses();
    void attachfields();
    void attachfieldsBadKind();
    void loadedRowsAreNotRecorded();
    void insertGetsIdentifierAndIsRecorded();
    void editRules();
    void tableWithoutId();
    void pictureHeaderStripped();
    void logLeavesOutCalculatedFields();
    void filterDuringInsert();
    void filteredOpenHoldsEachRowOnce();
    void emptyingDuringInsertRestoresFilter();
    void editHiddenByFilterRecordsItsOwnRow();
    void republishedEventsAfterMonitor();
    void closeQuestions();
    void removeall();
    void noConnection();
};

// Expected onmsg values per row count: 0 rows give only the opening 50 and the closing 100. With
// 49 and 99 rows there is one value per row counting up from 51, so 99 rows run past 100 to 149
// before the final 100. With 100 rows only fifty values, 51 to 100, come in between.
void TestRtcDataSet::loadProgress_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<QList<int>>("expected");
    // Inclusive on both ends: range(51, 99) holds 49 values.
    auto range = [](int from, int to) {
        QList<int> out;
        for (int i = from; i <= to; ++i)
            out << i;
        return out;
    };
    QTest::newRow("0 rows") << 0 << (QList<int>{50, 100});
    QTest::newRow("49 rows") << 49 << (QList<int>{50} + range(51, 99) + QList<int>{100});
    QTest::newRow("99 rows") << 99 << (QList<int>{50} + range(51, 149) + QList<int>{100});
    QTest::newRow("100 rows") << 100 << (QList<int>{50} + range(51, 100) + QList<int>{100});
}

// Loads studentRows(rows) through ProcessResult and records every progress value. Each message
// must carry the fixed processing text with type 2. Afterwards the dataset is open with the rows
// and the four columns of studentRows.
void TestRtcDataSet::loadProgress()
{
    QFETCH(int, rows);
    QFETCH(QList<int>, expected);
    TRtcMemDataSetII ds;
    QList<int> seen;
    ds.setOnmsg([&](const QString &msg, int type, int value) {
        QCOMPARE(msg, QStringLiteral("处理数据..."));
        QCOMPARE(type, 2);
        seen << value;
    });
    ds.ProcessResult(RtcValue(studentRows(rows)));
    QCOMPARE(seen, expected);
    QVERIFY(ds.Active());
    QCOMPARE(ds.RecordCount(), rows);
    QCOMPARE(ds.FieldCount(), 4);
    // The reported values come from the load's own counter, so the dataset's position still reads
    // the opening 50 after loading.
    QCOMPARE(ds.progressPosition(), 50); // the load counts locally
}

// Round-trips one row holding every value class, plus one all-null row, through ProcessResult, and
// reads each value back through the typed Field accessors.
void TestRtcDataSet::loadStoresEveryValueClass()
{
    RtcDataSet data;
    data.addField("txt", ft_WideString, 20);
    data.addField("memo", ft_Memo);
    data.addField("blob", ft_Blob);
    data.addField("raw", ft_VarBytes, 8);
    data.addField("money", ft_Currency);
    data.addField("day", ft_Date);
    data.addField("clock", ft_Time);
    data.addField("stamp", ft_DateTime);
    data.addField("n", ft_Integer);
    data.addField("big", ft_Largeint);
    data.addField("flag", ft_Boolean);
    data.addField("x", ft_Float);
    // The explicit length keeps the leading NUL byte; 0xff and 0x80 check that high bytes are not
    // altered as text would be.
    const QByteArray bytes("\x00\x01\xff\x80", 4);
    // Values follow the twelve field definitions in order. The memo carries CR LF. The time-only
    // value sits on 1899-12-30, and the stamp is given in UTC.
    data.appendRow({RtcValue::fromText("张三"), RtcValue::fromText("多行\r\n文本"),
                    RtcValue::fromBytes(bytes), RtcValue::fromBytes("ab\x01"),
                    RtcValue::fromCurrency(*RtcCurrency::fromString(u"12.3456")),
                    RtcValue::fromDateTime(QDateTime(QDate(2024, 2, 29), QTime(0, 0))),
                    RtcValue::fromDateTime(QDateTime(QDate(1899, 12, 30), QTime(7, 5, 9))),
                    RtcValue::fromDateTime(
                        QDateTime(QDate(2024, 3, 31), QTime(2, 30), QTimeZone::utc())),
                    RtcValue::fromInteger(-7), RtcValue::fromLargeInt(1LL << 40),
                    RtcValue::fromBoolean(true), RtcValue::fromFloat(0.1)});
    // Twelve default RtcValues, one per field: a row of nulls must still be stored as a row.
    data.appendRow(std::vector<RtcValue>(12)); // every cell null: still a row

    TRtcMemDataSetII ds;
    ds.ProcessResult(RtcValue(data));
    QCOMPARE(ds.RecordCount(), 2);
    ds.First();
    QCOMPARE(ds.FieldByName("txt")->asString(), QStringLiteral("张三"));
    QCOMPARE(ds.FieldByName("memo")->asString(), QStringLiteral("多行\r\n文本"));
    QCOMPARE(ds.FieldByName("blob")->asBytes(), bytes);
    QCOMPARE(ds.FieldByName("raw")->asBytes(), QByteArray("ab\x01"));
    QCOMPARE(ds.FieldByName("money")->asFloat(), 12.3456);
    QCOMPARE(ds.FieldByName("day")->value().toDate(), QDate(2024, 2, 29));
    QCOMPARE(ds.FieldByName("clock")->value().toTime(), QTime(7, 5, 9));
    // The wall-clock reading survives, whatever the local zone.
    QCOMPARE(ds.FieldByName("stamp")->asDateTime().date(), QDate(2024, 3, 31));
    QCOMPARE(ds.FieldByName("stamp")->asDateTime().time(), QTime(2, 30));
    QCOMPARE(ds.FieldByName("n")->asInteger(), -7);
    QCOMPARE(ds.FieldByName("big")->asLargeInt(), 1LL << 40);
    QCOMPARE(ds.FieldByName("flag")->asBoolean(), true);
    QCOMPARE(ds.FieldByName("x")->asFloat(), 0.1);
    ds.Next();
    // The second row: every field, whatever its type, must read as null.
    for (Field *field : ds.Fields())
        QVERIFY2(field->isNull(), qPrintable(field->fieldName()));
}

// Source fields are A, B and C; the local table has b, extra and a in another order. The
// assertions show that matching goes by name without regard to case. C has no local field and is
// dropped, and "extra" gets no value and stays null.
void TestRtcDataSet::loaderMatchesFieldsByName()
{
    RtcDataSet data;
    data.addField("A", ft_String, 10);
    data.addField("B", ft_Integer);
    data.addField("C", ft_String, 10);
    data.appendRow({RtcValue::fromText("a1"), RtcValue::fromInteger(1), RtcValue::fromText("c1")});

    MemTable local;
    local.FieldDefs().add("b", ft_Integer);
    local.FieldDefs().add("extra", ft_String, 10);
    local.FieldDefs().add("a", ft_String, 10);
    local.CreateTable();
    RtcDataSetRowsToTable(&data, &local, 0, {});
    local.First();
    QCOMPARE(local.RecordCount(), 1);
    QCOMPARE(local.FieldByName("a")->asString(), QStringLiteral("a1"));
    QCOMPARE(local.FieldByName("b")->asInteger(), 1);
    QVERIFY(local.FieldByName("extra")->isNull());
}

// A null source and a null target both raise the same error before anything is loaded.
void TestRtcDataSet::loaderErrors()
{
    MemTable local;
    RtcDataSet data;
    QCOMPARE(errorOf([&] { RtcDataSetRowsToTable(nullptr, &local, 0, {}); }),
             QStringLiteral("未打开相应的数据库！"));
    QCOMPARE(errorOf([&] { RtcDataSetRowsToTable(&data, nullptr, 0, {}); }),
             QStringLiteral("未打开相应的数据库！"));

    // A value the local field cannot take stops the load; the rows before it stay.
    data.addField("n", ft_String, 10);
    // The third text, "abc", cannot become an integer. "1" and "2" are loaded before it, and "4"
    // is never reached.
    for (const char *text : {"1", "2", "abc", "4"})
        data.appendRow({RtcValue::fromText(QString::fromLatin1(text))});
    local.FieldDefs().add("n", ft_Integer);
    local.CreateTable();
    QVERIFY(!errorOf([&] { RtcDataSetRowsToTable(&data, &local, 0, {}); }).isEmpty());
    QVERIFY(local.Active());
    QCOMPARE(local.State(), DataSetState::Browse);
    QCOMPARE(local.RecordCount(), 2);
}

// Rows loaded from a reply body while it is decoded (many rows at once, columns written by
// two threads) end up as rows loaded one by one from the held dataset: the same values, and
// on a value a field cannot take or a required field left empty, the same rows kept, the
// same error (the first in row and field order), the same progress.
void TestRtcDataSet::replyLoadMatchesHeldLoad_data()
{
    // In each point, x is the field index (1 is the integer B, 4 is the large-int E) and y is the
    // row; setValue is called as (y, x).
    QTest::addColumn<QList<QPoint>>("bad");      // (row, field) given a text "x?" in a number
    QTest::addColumn<QList<int>>("emptyRequired"); // rows whose required field is null
    QTest::newRow("clean") << QList<QPoint>{} << QList<int>{};
    // One bad value at row 1500 of B: the first 1500 rows are kept.
    QTest::newRow("one bad number") << QList<QPoint>{{1, 1500}} << QList<int>{};
    // Two bad fields in row 1500: the error must name B, the earlier field, even though E is
    // listed first.
    QTest::newRow("two in one row") << QList<QPoint>{{4, 1500}, {1, 1500}} << QList<int>{};
    // Row 900 fails before row 1200, so the failure in E at row 900 wins over the earlier field B.
    QTest::newRow("later field earlier row") << QList<QPoint>{{1, 1200}, {4, 900}}
                                             << QList<int>{};
    QTest::newRow("earlier field earlier row") << QList<QPoint>{{4, 1200}, {1, 900}}
                                               << QList<int>{};
    // Failing on row 0 keeps no rows at all.
    QTest::newRow("first row") << QList<QPoint>{{4, 0}} << QList<int>{};
    // The required H left null at row 700 is met before the bad number at row 1500.
    QTest::newRow("required empty first") << QList<QPoint>{{1, 1500}} << QList<int>{700};
    // Here the bad number at row 300 comes before the empty required field at row 700.
    QTest::newRow("bad before required") << QList<QPoint>{{4, 300}} << QList<int>{700};
}

void TestRtcDataSet::replyLoadMatchesHeldLoad()
{
    QFETCH(QList<QPoint>, bad);
    QFETCH(QList<int>, emptyRequired);
    RtcDataSet data;
    data.addField("A", ft_String, 20);
    data.addField("B", ft_Integer);
    data.addField("C", ft_WideString, 40);
    data.addField("D", ft_String, 8);
    data.addField("E", ft_Largeint);
    data.addField("F", ft_WideString, 60);
    data.addField("G", ft_Float);
    // The fourth member marks H as required, so a null in it must stop the load.
    data.addField(RtcFieldDef{"H", ft_String, 10, true});
    const int rows = 2000;
    for (int r = 0; r < rows; ++r) {
        // C is null on every seventh row. D holds digit text, E is shifted left by 33 so it needs
        // 64 bits (row 1 gives 8589934592), and H is null only on the rows listed in
        // emptyRequired.
        data.appendRow({RtcValue::fromText(QStringLiteral("学生%1").arg(r)),
                        RtcValue::fromInteger(r),
                        r % 7 ? RtcValue::fromText(QStringLiteral("城关区第一中学")) : RtcValue(),
                        RtcValue::fromText(QString::number(r % 100)),
                        RtcValue::fromLargeInt(qint64(r) << 33),
                        RtcValue::fromText(QStringLiteral("https://example.org/%1").arg(r)),
                        RtcValue::fromFloat(r / 4.0),
                        emptyRequired.contains(r) ? RtcValue() : RtcValue::fromText("男")});
    }
    // Puts the text "x" plus the row number into a numeric cell, a value that field cannot take.
    for (const QPoint &p : bad)
        data.setValue(p.y(), p.x(), RtcValue::fromText(QStringLiteral("x%1").arg(p.y())));
    // Builds a fresh table with the source's names, types, sizes and required flags, then loads it
    // one of the two ways. It returns the error message (empty on success) followed by each kept
    // row, with cells joined by '|' and "<null>" marking nulls.
    auto load = [&](bool fromReply, QList<int> &progress) {
        MemTable table;
        for (int f = 0; f < data.fieldCount(); ++f) {
            const RtcFieldDef &d = data.fields().at(f);
            table.FieldDefs().add(d.name, d.type, d.size, d.required);
        }
        table.Open();
        const TOnmsg onmsg = [&](const QString &, int, int value) { progress << value; };
        const QString error = errorOf([&] {
            // The reply path encodes the whole dataset, compresses it and loads straight from
            // those bytes, as if it were a server reply body.
            if (fromReply)
                RtcReplyRowsToTable(compressBody(encodeRtcValue(RtcValue(data))), &table, 0,
                                    onmsg);
            else
                RtcDataSetRowsToTable(&data, &table, 0, onmsg);
        });
        QStringList cells{error};
        for (table.First(); !table.Eof(); table.Next()) {
            QStringList row;
            for (Field *f : table.Fields())
                row << (f->isNull() ? QStringLiteral("<null>") : f->asString());
            cells << row.join(u'|');
        }
        return cells;
    };
    QList<int> heldProgress, replyProgress;
    // The held load runs first and sets the reference that the reply load must match exactly.
    const QStringList held = load(false, heldProgress);
    const QStringList fromReply = load(true, replyProgress);
    QCOMPARE(fromReply.size(), held.size());
    QCOMPARE(fromReply.first(), held.first());
    // Clean rows must load without error; every other row must fail.
    QVERIFY(bad.isEmpty() && emptyRequired.isEmpty() ? held.first().isEmpty()
                                                     : !held.first().isEmpty());
    // Same error text, and the same kept rows with the same values.
    QCOMPARE(fromReply, held);
    QCOMPARE(replyProgress, heldProgress);
}

// Reply classes: true is accepted. false gives the bare failure message. An exception appends its
// text after a comma and CR. A record, a number or null give the unknown-error prefix with nothing
// after the colon.
void TestRtcDataSet::replyClasses_data()
{
    QTest::addColumn<RtcValue>("reply");
    QTest::addColumn<QString>("error");
    QTest::newRow("true") << RtcValue::fromBoolean(true) << QString();
    QTest::newRow("false") << RtcValue::fromBoolean(false) << QStringLiteral("打开远程数据错误失败");
    QTest::newRow("exception")
        << RtcValue::fromException("第一行\n第二行")
        << QStringLiteral("打开远程数据错误失败,失败信息:\r第一行\n第二行");
    const QString unknown = QStringLiteral("打开远程数据错误失败,未知错误:");
    QTest::newRow("record") << RtcValue(RtcRecord()) << unknown;
    QTest::newRow("number") << RtcValue::fromInteger(1) << unknown;
    QTest::newRow("null") << RtcValue() << unknown;
}

// In every row, true included, ProcessResult leaves the dataset inactive, and it must not leave
// the controls disabled, even after throwing.
void TestRtcDataSet::replyClasses()
{
    QFETCH(RtcValue, reply);
    QFETCH(QString, error);
    TRtcMemDataSetII ds;
    QCOMPARE(errorOf([&] { ds.ProcessResult(reply); }), error);
    QVERIFY(!ds.Active());
    QVERIFY(!ds.ControlsDisabled());
}

void TestRtcDataSet::attachfields()
{
    TRtcMemDataSetII ds;
    // Each entry is name=kind. The loaded table gets note as a 200-character string, rank as an
    // integer, ratio as a float and seen as a datetime. Kind 7 adds nothing, so 4 loaded plus 4
    // added fields make 8.
    ds.attachfields << "note=0" << "rank=1" << "ratio=2" << "seen=3" << "ignored=7";
    ds.ProcessResult(RtcValue(studentRows(2)));
    QCOMPARE(ds.FieldCount(), 8);
    const struct { const char *name; TRtcFieldTypes type; int size; } want[] = {
        {"note", ft_String, 200}, {"rank", ft_Integer, 0}, {"ratio", ft_Float, 0},
        {"seen", ft_DateTime, 0}};
    for (int i = 0; i < 4; ++i) {
        Field *field = ds.Fields().at(4 + i);
        QCOMPARE(field->fieldName(), QString::fromLatin1(want[i].name));
        QCOMPARE(field->dataType(), want[i].type);
        // A size of 0 in the table means the size is not checked for that type.
        if (want[i].size)
            QCOMPARE(field->size(), want[i].size);
    }
    QVERIFY(!ds.FindField("ignored"));
    // Added fields get no values from the reply, so they are null on every loaded row.
    for (ds.First(); !ds.Eof(); ds.Next())
        QVERIFY(ds.FieldByName("note")->isNull());
}

// A kind that is not a number makes ProcessResult throw; the dataset stays closed and the controls
// are enabled again.
void TestRtcDataSet::attachfieldsBadKind()
{
    TRtcMemDataSetII ds;
    ds.attachfields << "note=text";
    QVERIFY(!errorOf([&] { ds.ProcessResult(RtcValue(studentRows(2))); }).isEmpty());
    QVERIFY(!ds.Active());
    QVERIFY(!ds.ControlsDisabled());
}

void TestRtcDataSet::loadedRowsAreNotRecorded()
{
    TRtcMemDataSetII ds;
    int afterInsertEvents = 0;
    ds.AfterInsert = [&](MemTable &) { ++afterInsertEvents; };
    // Loaded rows are no posts of the user: with no table name, an automatic submit after
    // every second post would refuse the load.
    ds.setAutosaveRecordCount(2);
    QCOMPARE(errorOf([&] { loadAndRecord(ds, RtcValue(studentRows(5))); }), QString());
    QCOMPARE(ds.RecordCount(), 5);
    QCOMPARE(ds.postedCount(), 0);
    QCOMPARE(afterInsertEvents, 0);
    ds.Last();
    // studentRows ids are the row index padded with zeros to 24 digits, so the fifth row (index 4)
    // reads 000…0004.
    QCOMPARE(ds.FieldByName("_id")->asString(), QStringLiteral("%1").arg(4, 24, 10, QChar(u'0')));
    // ExtractChanges returns nothing when no change has been recorded.
    QVERIFY(!ds.RtcDataM->ExtractChanges());
}

void TestRtcDataSet::insertGetsIdentifierAndIsRecorded()
{
    TRtcMemDataSetII ds;
    loadAndRecord(ds, RtcValue(studentRows(2)));
    QStringList idsAtEvent;
    // The id is read inside AfterInsert, so it must already be assigned when the event fires.
    ds.AfterInsert = [&](MemTable &t) { idsAtEvent << t.FieldByName("_id")->asString(); };
    for (const char *name : {"新生甲", "新生乙"}) {
        ds.Append();
        ds.FieldByName("name")->setValue(QString::fromUtf8(name));
        ds.Post();
    }
    // A generated id is 24 lowercase hexadecimal characters, and each insert gets a new one.
    static const QRegularExpression shape("^[0-9a-f]{24}$");
    QCOMPARE(idsAtEvent.size(), 2);
    QVERIFY(shape.match(idsAtEvent[0]).hasMatch());
    QVERIFY(idsAtEvent[0] != idsAtEvent[1]);

    const auto log = ds.RtcDataM->ExtractChanges();
    const ReadLog read = readLog(log.get());
    // Action 1 marks an insert; there is one entry per posted row.
    QCOMPARE(read.actions, (QList<int>{1, 1}));
    QCOMPARE(read.fields, (QStringList{"_id", "name", "score", "born"}));
    // The unset score and born are null and so are left out of the row image.
    QCOMPARE(read.rows[0], (QVariantMap{{"_id", idsAtEvent[0]}, {"name", "新生甲"}}));
    QCOMPARE(read.rows[1].value("_id").toString(), idsAtEvent[1]);
    QVERIFY(!ds.RtcDataM->ExtractChanges()); // handed over
}

void TestRtcDataSet::editRules()
{
    TRtcMemDataSetII ds;
    ScriptedPrompter prompter;
    ds.setPrompter(&prompter);
    loadAndRecord(ds, RtcValue(studentRows(3)));
    // Moves to a 1-based record number and returns that row's _id.
    auto row = [&](int recNo) {
        ds.setRecNo(recNo);
        return ds.FieldByName("_id")->asString();
    };

    // Changed and set back within one edit, or not changed at all: no trace.
    row(2);
    ds.Edit();
    ds.FieldByName("name")->setValue("临时");
    ds.FieldByName("name")->setValue("学生1");
    ds.Post();
    ds.Edit();
    ds.Post();
    QCOMPARE(ds.RtcDataM->changeCount(), 0);

    // Insert, then cancel: nothing.
    ds.Append();
    ds.FieldByName("name")->setValue("作废");
    ds.Cancel();
    QCOMPARE(ds.RtcDataM->changeCount(), 0);

    // Edit, post, then delete: 2 and 3 with three images.
    const QString id = row(1);
    ds.Edit();
    ds.FieldByName("score")->setValue(99.5);
    ds.Post();
    ds.Delete();
    ReadLog read = readLog(ds.RtcDataM->ExtractChanges().get());
    QCOMPARE(read.actions, (QList<int>{2, 3}));
    QCOMPARE(read.rows.size(), 3);
    QVERIFY(!read.rows[0].contains("score")); // the null is absent
    QCOMPARE(read.rows[1].value("score").toDouble(), 99.5);
    QCOMPARE(read.rows[2], read.rows[1]);
    QCOMPARE(read.rows[0].value("_id").toString(), id);

    // A modification and an insert: 2, 1 and old, new, inserted.
    row(1);
    ds.Edit();
    ds.FieldByName("name")->setValue("改名");
    ds.Post();
    ds.Append();
    ds.FieldByName("name")->setValue("插入");
    ds.Post();
    read = readLog(ds.RtcDataM->ExtractChanges().get());
    QCOMPARE(read.actions, (QList<int>{2, 1}));
    QCOMPARE(read.rows.size(), 3);
    QCOMPARE(read.rows[0].value("name").toString(), QStringLiteral("学生1"));
    QCOMPARE(read.rows[1].value("name").toString(), QStringLiteral("改名"));
    QCOMPARE(read.rows[2].value("name").toString(), QStringLiteral("插入"));

    // Nothing left to offer: closing asks nothing.
    row(1);
    ds.Edit();
    ds.FieldByName("name")->setValue("改名");
    ds.Post();
    ds.close();
    QVERIFY(prompter.asked.isEmpty());
}

// A table with no _id field: the insert still posts, lands after the two loaded rows as record 3
// (no sorting by code), and logs only its own field.
void TestRtcDataSet::tableWithoutId()
{
    RtcDataSet data;
    data.addField("code", ft_String, 10);
    for (const char *code : {"c", "a"})
        data.appendRow({RtcValue::fromText(QString::fromLatin1(code))});
    TRtcMemDataSetII ds;
    loadAndRecord(ds, RtcValue(data));
    ds.Append();
    QCOMPARE(ds.State(), DataSetState::Insert);
    ds.FieldByName("code")->setValue("b");
    ds.Post();
    QCOMPARE(ds.FieldByName("code")->asString(), QStringLiteral("b"));
    QCOMPARE(ds.RecNo(), 3);
    const ReadLog read = readLog(ds.RtcDataM->ExtractChanges().get());
    QCOMPARE(read.rows, (QList<QVariantMap>{{{"code", "b"}}}));
}

void TestRtcDataSet::pictureHeaderStripped()
{
    RtcDataSet data;
    data.addField("_id", ft_String, 24);
    data.addField("photo", ft_Graphic);
    data.addField("scan", ft_TypedBinary);
    data.addField("file", ft_Blob);
    TRtcMemDataSetII ds;
    loadAndRecord(ds, RtcValue(data));
    ds.RtcDataM->setPictureHeader("SCAN", false);

    const QByteArray picture("PNGDATA");
    // Eight-byte header: the 16-bit words 1 and 256, then the 32-bit length of the picture (7),
    // all little-endian.
    QByteArray header(8, '\0');
    qToLittleEndian<quint16>(1, header.data());
    qToLittleEndian<quint16>(256, header.data() + 2);
    qToLittleEndian<quint32>(quint32(picture.size()), header.data() + 4);
    // Its length field still says 7 while 8 bytes follow, so it does not match as a header.
    QByteArray wrongLength = header + picture + "x";

    ds.Append();
    // The same header plus picture goes into a graphic field, a typed binary field and a plain
    // blob, to show which of them have the header removed.
    ds.FieldByName("photo")->setAsBytes(header + picture);
    ds.FieldByName("scan")->setAsBytes(header + picture);
    ds.FieldByName("file")->setAsBytes(header + picture);
    ds.Post();
    ds.Append();
    ds.FieldByName("photo")->setAsBytes(wrongLength);
    ds.Post();
    const ReadLog read = readLog(ds.RtcDataM->ExtractChanges().get());
    // Only the graphic field loses the header; "scan" was excluded by the setPictureHeader call
    // above.
    QCOMPARE(read.rows[0].value("photo").toByteArray(), picture);
    QCOMPARE(read.rows[0].value("scan").toByteArray(), header + picture); // marked without
    QCOMPARE(read.rows[0].value("file").toByteArray(), header + picture); // not a picture type
    // A header whose length disagrees with the data is kept, and the bytes are logged unchanged.
    QCOMPARE(read.rows[1].value("photo").toByteArray(), wrongLength);
}

void TestRtcDataSet::logLeavesOutCalculatedFields()
{
    TRtcMemDataSetII ds;
    // Added before loading; the calculated field exists on the dataset but must not appear among
    // the logged fields.
    ds.addField("label", ft_String, 40, FieldKind::Calculated);
    ds.OnCalcFields = [](MemTable &t) {
        t.FieldByName("label")->setValue(t.FieldByName("name")->asString() + "!");
    };
    loadAndRecord(ds, RtcValue(studentRows(1)));
    QVERIFY(ds.FindField("label"));
    ds.Append();
    ds.FieldByName("name")->setValue("新");
    ds.Post();
    const ReadLog read = readLog(ds.RtcDataM->ExtractChanges().get());
    QCOMPARE(read.fields, (QStringList{"_id", "name", "score", "born"}));
}

// Filter keeps scores above 62. The formula used in filteredOpenHoldsEachRowOnce gives scores 61,
// 62, 64 and 65 for rows 1, 2, 4 and 5 (rows 0 and 3 are null), so two rows show.
void TestRtcDataSet::filterDuringInsert()
{
    TRtcMemDataSetII ds;
    loadAndRecord(ds, RtcValue(studentRows(6)));
    ds.setFilterPredicate([](MemTable &t) { return t.FieldByName("score")->asFloat() > 62; });
    ds.setFiltered(true);
    const int shown = ds.RecordCount();
    QVERIFY(shown < 6);

    // The new row (score null) is not hidden while it is entered, and the filter comes back.
    for (bool post : {true, false}) {
        ds.Append();
        // Append turns the filter off so the new row, whose null score fails the predicate, stays
        // visible while it is edited.
        QVERIFY(!ds.Filtered());
        ds.FieldByName("name")->setValue("新生");
        QCOMPARE(ds.FieldByName("name")->asString(), QStringLiteral("新生"));
        post ? ds.Post() : ds.Cancel();
        QVERIFY(ds.Filtered());
        // The posted row fails the predicate, so once the filter is back on the count is
        // unchanged.
        QCOMPARE(ds.RecordCount(), shown);
    }

    // Editing a row leaves the user's filter alone.
    ds.First();
    ds.Edit();
    ds.FieldByName("name")->setValue("改");
    ds.Post();
    QVERIFY(ds.Filtered());
    ds.Edit();
    ds.Cancel();
    QVERIFY(ds.Filtered());
}

// Of 400 rows, those not divisible by 3 with i % 40 above 2 pass. The first to pass is row 4
// (score 64), so the cursor must rest on id 4.
void TestRtcDataSet::filteredOpenHoldsEachRowOnce()
{
    // Loading into a filtered dataset tests each loaded row against the filter once; switching
    // the filter off and on per row rebuilt the whole view twice per row.
    const int rows = 400;
    TRtcMemDataSetII ds;
    int calls = 0;
    ds.setFilterPredicate([&calls](MemTable &t) {
        ++calls;
        return t.FieldByName("score")->asFloat() > 62;
    });
    ds.setFiltered(true);
    loadAndRecord(ds, RtcValue(studentRows(rows)));
    int expected = 0;
    int first = -1;
    for (int i = 0; i < rows; ++i) {
        if (i % 3 != 0 && 60 + i % 40 > 62) {
            ++expected;
            if (first < 0)
                first = i;
        }
    }
    QVERIFY(ds.Filtered());
    QCOMPARE(ds.RecordCount(), expected);
    QCOMPARE(ds.FieldByName("_id")->asString().toInt(), first); // cursor on the first shown
    // At most two predicate calls per loaded row.
    QVERIFY2(calls <= 2 * rows, qPrintable(QString::number(calls)));
    QVERIFY(!ds.RtcDataM->ExtractChanges()); // loaded rows are not changes

    // The user's own insert still shows its row unfiltered and filters again afterwards.
    ds.Append();
    QVERIFY(!ds.Filtered());
    ds.FieldByName("name")->setValue("新生");
    ds.Post();
    QVERIFY(ds.Filtered());
    QCOMPARE(ds.RecordCount(), expected);
}

// With a threshold of 95 over 50 rows, only rows 37 and 38 pass (36 and 39 have null scores).
void TestRtcDataSet::emptyingDuringInsertRestoresFilter()
{
    TRtcMemDataSetII ds;
    const RtcDataSet data = studentRows(50);
    loadAndRecord(ds, RtcValue(data));
    ds.setFilterPredicate([](MemTable &t) { return t.FieldByName("score")->asFloat() > 95; });
    ds.setFiltered(true);
    const int shown = ds.RecordCount();
    QVERIFY(shown > 0 && shown < 50);

    ds.Append();
    ds.FieldByName("name")->setValue("新生");
    ds.EmptyTable(); // ends the insert through its cancel step
    QVERIFY(ds.Filtered());
    QCOMPARE(ds.State(), DataSetState::Browse);
    QVERIFY(!ds.RtcDataM->ExtractChanges()); // the dropped insert is not a change

    // Loads the same 50 rows back into the emptied dataset through the row loader; the filter must
    // still give the same visible count.
    ds.setInsertmode(1);
    RtcDataSetRowsToTable(&data, &ds, 0, {});
    ds.setInsertmode(0);
    QCOMPARE(ds.RecordCount(), shown);
}

// The first visible row is row 4. A score of 10 fails the filter, so after Post the cursor sits on
// another row.
void TestRtcDataSet::editHiddenByFilterRecordsItsOwnRow()
{
    // The post hides the edited row, so the cursor cannot come back to it: the log must
    // still hold that row's images, not the row the cursor lands on.
    TRtcMemDataSetII ds;
    loadAndRecord(ds, RtcValue(studentRows(6)));
    ds.setFilterPredicate([](MemTable &t) { return t.FieldByName("score")->asFloat() > 62; });
    ds.setFiltered(true);
    ds.First();
    const QString id = ds.FieldByName("_id")->asString();
    ds.Edit();
    ds.FieldByName("score")->setValue(10.0);
    ds.Post();
    QVERIFY(ds.FieldByName("_id")->asString() != id);
    const ReadLog read = readLog(ds.RtcDataM->ExtractChanges().get());
    // One modify, with old and new images that both carry the edited row's id and not the id of
    // the row under the cursor.
    QCOMPARE(read.actions, QList<int>{2});
    QCOMPARE(read.rows[0].value("_id").toString(), id);
    QCOMPARE(read.rows[1].value("_id").toString(), id);
    QCOMPARE(read.rows[1].value("score").toDouble(), 10.0);
}

void TestRtcDataSet::republishedEventsAfterMonitor()
{
    TRtcMemDataSetII ds;
    loadAndRecord(ds, RtcValue(studentRows(2)));
    QStringList calls;
    ds.AfterPost = [&](MemTable &) { calls << "table"; };
    // The dataset-level handler runs after the table's own AfterPost slot, and by then the change
    // is already counted (1).
    ds.setAfterPost([&](MemTable &) {
        calls << QStringLiteral("stored %1").arg(ds.RtcDataM->changeCount());
    });
    // Registered through the setter, so the table's own BeforeDelete member stays empty.
    ds.setBeforeDelete([&](MemTable &) { calls << "delete"; });
    ds.First();
    ds.Edit();
    ds.FieldByName("name")->setValue("x");
    ds.Post();
    ds.Delete();
    QCOMPARE(calls, (QStringList{"table", "stored 1", "delete"}));
    QVERIFY(!ds.BeforeDelete); // the table's own slot is untouched
}

void TestRtcDataSet::closeQuestions()
{
    ScriptedPrompter prompter;
    {
        TRtcMemDataSetII ds;
        ds.setPrompter(&prompter);
        loadAndRecord(ds, RtcValue(studentRows(2)));
        ds.close(); // nothing recorded
        QVERIFY(prompter.asked.isEmpty());
        QVERIFY(!ds.Active());

        loadAndRecord(ds, RtcValue(studentRows(2)));
        ds.First();
        ds.Edit();
        ds.FieldByName("name")->setValue("未保存"); // left pending: close posts it first
        // False declines saving at the close question; the close still goes ahead, drops the
        // changes and keeps the four fields.
        prompter.answers << false;
        ds.close();
        QCOMPARE(prompter.asked, QStringList{closeQuestion});
        QVERIFY(!ds.Active());
        QCOMPARE(ds.FieldCount(), 4); // the structure stays
        QVERIFY(!ds.changeData());

        prompter.asked.clear();
        loadAndRecord(ds, RtcValue(studentRows(2)));
        ds.First();
        ds.Delete();
        // closeUnSave throws away the pending delete without asking.
        ds.closeUnSave();
        QVERIFY(prompter.asked.isEmpty());

        loadAndRecord(ds, RtcValue(studentRows(2)));
        ds.First();
        ds.Delete();
        // The delete is left pending when the scope ends, and the answer is queued for the
        // destructor's question.
        prompter.answers << false;
    }
    // Destroying a table with unsaved changes asks as well.
    QCOMPARE(prompter.asked, QStringList{closeQuestion});
}

void TestRtcDataSet::removeall()
{
    TRtcMemDataSetII ds;
    loadAndRecord(ds, RtcValue(studentRows(3)));
    ds.removeall();
    QCOMPARE(ds.RecordCount(), 0);
    QVERIFY(!ds.ControlsDisabled());
    const ReadLog read = readLog(ds.RtcDataM->ExtractChanges().get());
    // Every one of the three loaded rows is logged as a delete (3).
    QCOMPARE(read.actions, (QList<int>{3, 3, 3}));
    // Running it on an empty table records nothing.
    ds.removeall();
    QVERIFY(!ds.RtcDataM->ExtractChanges());
}

void TestRtcDataSet::noConnection()
{
    TRtcMemDataSetII ds;
    QList<int> types;
    ds.setOnmsg([&](const QString &, int type, int) { types << type; });
    // With no remote connection configured, Opentb throws before reporting any progress.
    QCOMPARE(errorOf([&] { ds.Opentb(); }), QStringLiteral("未配置远程连接属性"));
    QVERIFY(types.isEmpty()); // raised before the open message
    // setRemoteActive keeps the flag even though the open it triggers throws, so RemoteActive
    // reads true while the dataset stays closed.
    QCOMPARE(errorOf([&] { ds.setRemoteActive(true); }), QStringLiteral("未配置远程连接属性"));
    QVERIFY(ds.RemoteActive()); // stored before the open ran
    QVERIFY(!ds.Active());
    QCOMPARE(ds.insertmode(), 0);
    // Turning it off again does not open anything, so it does not throw.
    ds.setRemoteActive(false);
    QVERIFY(!ds.RemoteActive());
}

// Generates main() with a non-GUI application and runs every test slot.
QTEST_GUILESS_MAIN(TestRtcDataSet)
#include "tst_rtcdataset.moc"
