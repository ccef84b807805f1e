// The remote memory dataset against our data service on loopback (temporary SQLite file):
// opening with every reply class, progress, questions, submitting, refusals and conflicts.
#include "datasetfixtures.h"
#include "scriptedprompter.h"
#include "servicefixture.h"

#include "kverror.h"

#include <QSignalSpy>
#include <QTest>

using namespace kv;

namespace {

// Runs f and returns the message of any kv::Error it throws. An empty result means f returned
// normally or threw an Error with an empty message. Exceptions of other types pass through to the
// test.
QString errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const Error &e) {
        return e.message();
    }
    return QString();
}

QString nameOnServer(ServiceFixture &fx, int i)
{
    const RtcDataSet rows = fx.select(
        QStringLiteral("SELECT name FROM xs WHERE _id = printf('%024d', %1)").arg(i));
    return rows.rowCount() ? rows.value(0, 0).asText() : QStringLiteral("<none>");
}

// Moves to the 1-based record recNo, edits its name and posts it. Each call is exactly one post,
// so it counts once toward the autosave threshold and adds one modification to the change log.
void editName(TRtcMemDataSetII &ds, int recNo, const QString &name)
{
    ds.setRecNo(recNo);
    ds.Edit();
    ds.FieldByName("name")->setValue(name);
    ds.Post();
}

} // namespace

// Each slot builds its own ServiceFixture and students dataset, so no server table or change log
// carries over from one slot to another.
class TestRtcDataSetService : public QObject
{
    Q_OBJECT

private slots:
    void openReplyClasses_data();
    void openReplyClasses();
    void openProgress_data();
    void openProgress();
    void openKeepsServerValues();
    void streamedOpen();
    void loadedRowsAreWhatTheServiceSent();
    void submitInsertEditDelete();
    void submitStatisticsAndMerge();
    void refusedSubmitIsKeptAndResent();
    void conflictingSubmitRefusedWhole();
    void autosave();
    void autosaveFailureStopsCounting();
    void closeAnsweredYesSubmits();
    void refreshAsksOnce();
    void remoteActive();
    void applyUpdatedCloseAndOpen();
    void asyncOpenLoadsOnArrival();
};

// One row per forced reply class, giving the error Opentb must raise (empty for none) and whether
// the dataset ends up open. Only a dataset reply opens. A bare true raises nothing and still
// leaves the dataset closed.
void TestRtcDataSetService::openReplyClasses_data()
{
    QTest::addColumn<int>("forced");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("open");
    QTest::newRow("dataset") << int(ForcedReply::None) << QString() << true;
    QTest::newRow("true") << int(ForcedReply::True) << QString() << false;
    QTest::newRow("false") << int(ForcedReply::False) << QStringLiteral("打开远程数据错误失败")
                           << false;
    // The server's message is appended after a carriage return, with its own newline kept as sent.
    QTest::newRow("exception") << int(ForcedReply::Exception)
                               << QStringLiteral("打开远程数据错误失败,失败信息:\r服务器\n出错")
                               << false;
    // Record, integer and null replies all raise exactly this text, with nothing after the colon.
    const QString unknown = QStringLiteral("打开远程数据错误失败,未知错误:");
    QTest::newRow("record") << int(ForcedReply::Record) << unknown << false;
    QTest::newRow("integer") << int(ForcedReply::Integer) << unknown << false;
    QTest::newRow("null") << int(ForcedReply::Null) << unknown << false;
}

// Every reply class must leave the dataset consistent. After a failed open there are no rows, the
// change log RtcDataM is inactive, and insert mode and the post counter are zero. After a
// successful open, insert mode is also back to zero.
void TestRtcDataSetService::openReplyClasses()
{
    QFETCH(int, forced);
    QFETCH(QString, error);
    QFETCH(bool, open);
    ServiceFixture fx;
    fx.makeStudents(3);
    auto ds = fx.students();
    // An empty handler, so progress reporting runs with a receiver but the test ignores it.
    ds->setOnmsg([](const QString &, int, int) {});
    fx.service->setForcedReply(ForcedReply(forced), QStringLiteral("服务器\n出错"));
    QCOMPARE(errorOf([&] { ds->Opentb(); }), error);
    QCOMPARE(ds->Active(), open);
    QCOMPARE(ds->RecordCount(), open ? 3 : 0);
    QCOMPARE(ds->RtcDataM->isActive(), open);
    QCOMPARE(ds->insertmode(), 0);
    QCOMPARE(ds->postedCount(), 0);
}

void TestRtcDataSetService::openProgress_data()
{
    QTest::addColumn<int>("rows");
    // Traced from the cases: 49 rows give 50, 51..99, then 100 (one step per row), and an empty
    // table gives just 50 and 100.
    QTest::addColumn<int>("lastStep"); // the last progress value before the final 100
    QTest::newRow("0") << 0 << 50;
    QTest::newRow("49") << 49 << 99;
    QTest::newRow("99") << 99 << 149;
    QTest::newRow("100") << 100 << 100;
}

// Collects each message with its type, and the values of type 2 messages, to check the title
// message and the load steps.
void TestRtcDataSetService::openProgress()
{
    QFETCH(int, rows);
    QFETCH(int, lastStep);
    ServiceFixture fx;
    fx.makeStudents(rows);
    auto ds = fx.students();
    QStringList calls;
    QList<int> loadValues;
    ds->setOnmsg([&](const QString &msg, int type, int value) {
        if (msg == QStringLiteral("从服务器提取数据..."))
            return; // waiting ticks, if the call took a second
        calls << QStringLiteral("%1|%2").arg(msg).arg(type);
        if (type == 2)
            loadValues << value;
    });
    ds->Opentb();
    // The first message is type 1 and names the table with its caption and server name.
    QCOMPARE(calls.first(), QStringLiteral("打开学生[xs]...|1"));
    QList<int> expected{50};
    for (int v = 51; v <= lastStep; ++v)
        expected << v;
    expected << 100;
    QCOMPARE(loadValues, expected);
    QCOMPARE(ds->RecordCount(), rows);
}

// Checks that an open loads each column exactly as the server holds it, and that a loaded row is
// not itself a change.
void TestRtcDataSetService::openKeepsServerValues()
{
    ServiceFixture fx;
    fx.makeStudents(3);
    auto ds = fx.students();
    // An attached field that the server does not have; it must come out null after the open.
    ds->attachfields << "note=0";
    ds->Opentb();
    ds->Last();
    // The last record has _id 3, padded with zeros to 24 digits.
    QCOMPARE(ds->FieldByName("_id")->asString(), QStringLiteral("%1").arg(3, 24, 10, QChar(u'0')));
    QCOMPARE(ds->FieldByName("name")->asString(), QStringLiteral("学生3"));
    QCOMPARE(ds->FieldByName("score")->asFloat(), 63.0);
    QVERIFY(ds->FieldByName("note")->isNull());
    QVERIFY(!ds->RtcDataM->ExtractChanges()); // loading recorded nothing
}

void TestRtcDataSetService::streamedOpen()
{
    // A reply of many pieces, sent while the query runs: a text column without a declared
    // size whose longest value comes last, so only the reply's end can tell it.
    ServiceFixture fx;
    // 40000 rows is enough for the reply to arrive in many pieces.
    const int rows = 40000;
    fx.run(QStringLiteral(
            "CREATE TABLE xs (_id VARCHAR(24) PRIMARY KEY, name TEXT, score DOUBLE);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
            "INSERT INTO xs SELECT printf('%024d', i), CASE WHEN i = %1 THEN '最后一位学生的名字' "
            "ELSE '学生' || (i % 10) END, i % 100 FROM n;").arg(rows));
    // The fixture's direct query is the reference for field definitions, including each column's
    // size.
    const RtcDataSet whole = fx.select(QStringLiteral("SELECT * FROM xs ORDER BY _id"));
    auto ds = fx.students();
    QList<int> progress;
    ds->setOnmsg([&](const QString &msg, int type, int value) {
        if (msg == QStringLiteral("处理数据...") && type == 2)
            progress << value;
    });
    ds->Opentb();
    QCOMPARE(ds->RecordCount(), rows);
    QCOMPARE(ds->Fields().size(), whole.fieldCount());
    for (const RtcFieldDef &f : whole.fields())
        QCOMPARE(ds->FieldByName(f.name)->size(), f.size);
    // The longest name has 9 characters and sits on the last row, so this size can only come from
    // the end of the reply.
    QCOMPARE(ds->FieldByName(QStringLiteral("name"))->size(), 9);
    QList<int> expected{50};
    for (int v = 51; v <= 100; ++v)
        expected << v;
    expected << 100;
    // The load reports 50 through 100 and then a final 100, whatever the number of rows.
    QCOMPARE(progress, expected);
    ds->Last();
    QCOMPARE(ds->FieldByName(QStringLiteral("name"))->asString(),
             QStringLiteral("最后一位学生的名字"));
    // Changes are recorded and submitted as after any open.
    editName(*ds, 2, QStringLiteral("改名"));
    // Submitting after a streamed open must work like submitting after an ordinary open.
    ds->applyUpdate();
    QCOMPARE(nameOnServer(fx, 2), QStringLiteral("改名"));

    // A query that fails after its rows began to come: the failure is raised as the
    // server's, nothing of the rows stays, and the next open works.
    ds->setSql(QStringLiteral("SELECT _id, CASE WHEN score = 99 AND _id > printf('%024d', 30000) "
                              "THEN abs(-9223372036854775807 - 1) ELSE name END AS name "
                              "FROM xs ORDER BY _id"));
    const QString error = errorOf([&] { ds->Opentb(); });
    QVERIFY2(error.startsWith(QStringLiteral("打开远程数据错误失败,失败信息:\r"))
                     && error.contains(QStringLiteral("overflow")),
             qPrintable(error));
    // The rows already received must be dropped along with the dataset's state.
    QVERIFY(!ds->Active());
    QCOMPARE(ds->RecordCount(), 0);
    QVERIFY(!ds->RtcDataM->isActive());
    // Restores the plain query, so the next open shows that the failure left nothing that blocks a
    // reload.
    ds->setSql(QStringLiteral("SELECT * FROM xs ORDER BY _id"));
    ds->Opentb();
    QCOMPARE(ds->RecordCount(), rows);
}

void TestRtcDataSetService::loadedRowsAreWhatTheServiceSent()
{
    // Rows of names only, each followed by one with a date, an amount or bytes where the row
    // before had none: the names of every row arrive as the server has them, and an edit of
    // such a row saves (its old values are the server's).
    ServiceFixture fx;
    // Rows 2, 4 and 6 carry a date, an amount or bytes that the row before them lacks. Rows 3 and
    // 7 have a py text equal to row 1's name.
    fx.run(QStringLiteral(
            "CREATE TABLE xs (_id VARCHAR(24) PRIMARY KEY, born DATETIME, fee MONEY, pic BLOB, "
            "name VARCHAR(40), py VARCHAR(40));"
            "INSERT INTO xs VALUES (printf('%024d', 1), NULL, NULL, NULL, '张三', 'Zhao'),"
            "(printf('%024d', 2), '2010-05-01 08:00:00', NULL, NULL, '李四', 'Zhao'),"
            "(printf('%024d', 3), NULL, NULL, NULL, '王五', '张三'),"
            "(printf('%024d', 4), NULL, 12.5, NULL, '赵六', 'Zhao'),"
            "(printf('%024d', 5), NULL, NULL, NULL, '孙七', 'Zhao'),"
            "(printf('%024d', 6), NULL, NULL, x'00FF9F', '周八', 'Zhao'),"
            "(printf('%024d', 7), NULL, NULL, NULL, '吴九', '张三');"));
    const RtcDataSet sent = fx.select(QStringLiteral("SELECT * FROM xs ORDER BY _id"));
    auto ds = fx.students();
    ds->Opentb();
    QCOMPARE(ds->RecordCount(), int(sent.rowCount()));
    for (int r = 0; r < int(sent.rowCount()); ++r) {
        // Records are 1-based while rows of the server result are 0-based.
        ds->setRecNo(r + 1);
        for (const QString name : {QStringLiteral("name"), QStringLiteral("py")})
            QCOMPARE(ds->FieldByName(name)->asString(), sent.value(r, name).asText());
    }
    // Edits rows 1, 3 and 5, the ones followed by a row with extra values. Each submit succeeds
    // only if the row's old values match the server's.
    for (int recNo : {1, 3, 5}) {
        editName(*ds, recNo, QStringLiteral("改名%1").arg(recNo));
        ds->applyUpdate();
        QCOMPARE(nameOnServer(fx, recNo), QStringLiteral("改名%1").arg(recNo));
    }
}

void TestRtcDataSetService::submitInsertEditDelete()
{
    ServiceFixture fx;
    fx.makeStudents(3);
    auto ds = fx.students();
    ds->Opentb();
    editName(*ds, 1, QStringLiteral("改名"));
    ds->setRecNo(3);
    ds->Delete();
    ds->Append();
    ds->FieldByName("name")->setValue(QStringLiteral("新生"));
    ds->FieldByName("score")->setValue(88.5);
    // The new row's _id is read before Post, so it already exists once Append returns; it is used
    // to find the inserted row on the server.
    const QString newId = ds->FieldByName("_id")->asString();
    ds->Post();
    ds->applyUpdate(); // KEYFIELDS empty: the server finds rows by _id
    // A successful submit leaves neither a kept log nor pending changes.
    QVERIFY(!ds->changeData());
    QVERIFY(!ds->RtcDataM->ExtractChanges());

    QCOMPARE(nameOnServer(fx, 1), QStringLiteral("改名"));
    QCOMPARE(nameOnServer(fx, 3), QStringLiteral("<none>"));
    const RtcDataSet added = fx.select(
        QStringLiteral("SELECT name, score FROM xs WHERE _id = '%1'").arg(newId));
    QCOMPARE(added.rowCount(), 1);
    QCOMPARE(added.value(0, 0).asText(), QStringLiteral("新生"));
    QCOMPARE(added.value(0, 1).asFloat(), 88.5);
    QCOMPARE(ds->RecordCount(), 3); // nothing is read back: the local rows stay
}

void TestRtcDataSetService::submitStatisticsAndMerge()
{
    // Results written back in bulk and a merge are ordinary edits: one submit writes them.
    ServiceFixture fx;
    // 300 students, then three empty result columns for the statistics to fill.
    fx.makeStudents(300);
    fx.run(QStringLiteral("ALTER TABLE xs ADD COLUMN pr DOUBLE; "
                          "ALTER TABLE xs ADD COLUMN lvl INTEGER; "
                          "ALTER TABLE xs ADD COLUMN z DOUBLE"));
    auto ds = fx.students();
    ds->Opentb();
    ds->Cacu100("score", "pr");
    ds->Cacu9("score", "lvl");
    ds->CacuZ("score", "z");
    // A merge by _id renames two students and adds one.
    TRtcMemDataSetII src;
    src.FieldDefs().add("_id", ft_String, 24);
    src.FieldDefs().add("name", ft_WideString, 40);
    src.CreateTable();
    src.Open();
    // Ids 7 and 300 exist on the server and 301 does not, so the merge gives two updates and one
    // insert.
    const QList<std::pair<QString, QString>> merged{
        {QStringLiteral("%1").arg(7, 24, 10, QChar(u'0')), QStringLiteral("并入七")},
        {QStringLiteral("%1").arg(300, 24, 10, QChar(u'0')), QStringLiteral("并入三百")},
        {QStringLiteral("%1").arg(301, 24, 10, QChar(u'0')), QStringLiteral("新来")}};
    for (const auto &[id, name] : merged) {
        src.Append();
        src.FieldByName("_id")->setValue(id);
        src.FieldByName("name")->setValue(name);
        src.Post();
    }
    TRtcMemDataSetII::copyData2("_id=_id", "_id=_id,name=name", "", "", &src, ds.get(), true,
                                true, {});
    ds->Post();
    // A modification per row and statistic, two renames, one insert.
    QCOMPARE(ds->RtcDataM->changeCount(), 3 * 300 + 2 + 1);
    ds->applyUpdate();
    QVERIFY(!ds->changeData());

    const RtcDataSet server =
        fx.select(QStringLiteral("SELECT _id, name, pr, lvl, z FROM xs ORDER BY _id"));
    // 300 original rows plus the merged newcomer.
    QCOMPARE(server.rowCount(), 301);
    QCOMPARE(ds->RecordCount(), 301);
    int r = 0;
    // The dataset's order and the server query's ORDER BY _id agree, so row r compares with record
    // r + 1. Id 301 sorts last, at index 300.
    for (ds->First(); !ds->Eof(); ds->Next(), ++r) {
        QCOMPARE(server.value(r, 0).asText(), ds->FieldByName("_id")->asString());
        QCOMPARE(server.value(r, 1).asText(), ds->FieldByName("name")->asString());
        if (r == 300) { // the new student has no results
            QVERIFY(server.value(r, 2).isNull());
            continue;
        }
        QCOMPARE(server.value(r, 2).asFloat(), ds->FieldByName("pr")->asFloat());
        QCOMPARE(server.value(r, 3).asInteger(), ds->FieldByName("lvl")->asInteger());
        QCOMPARE(server.value(r, 4).asFloat(), ds->FieldByName("z")->asFloat());
    }
    // Index 6 is _id 7, renamed by the merge.
    QCOMPARE(server.value(6, 1).asText(), QStringLiteral("并入七"));
    QCOMPARE(server.value(300, 1).asText(), QStringLiteral("新来"));
    // The first student's level was written, so it is at least 1.
    QVERIFY(server.value(0, 3).asInteger() >= 1);
}

void TestRtcDataSetService::refusedSubmitIsKeptAndResent()
{
    ServiceFixture fx;
    fx.makeStudents(2);
    ScriptedPrompter prompter;
    auto ds = fx.students(&prompter);
    // With a threshold of 100, the few edits here never trigger a submit on their own.
    ds->setAutosaveRecordCount(100);
    ds->Opentb();
    // An empty table name is refused before anything is sent.
    QCOMPARE(errorOf([&] { ds->setTbname(QString()); ds->applyUpdate(); }),
             QStringLiteral("没有设置要保存的表，请设置后再保存！"));

    editName(*ds, 1, QStringLiteral("甲"));
    // The server refuses a table it does not have, so the submit fails and the change stays
    // recorded.
    ds->setTbname(QStringLiteral("nosuch"));
    const QString error = errorOf([&] { ds->applyUpdate(); });
    QVERIFY2(error.startsWith(QStringLiteral("保存数据错误失败:")), qPrintable(error));
    QVERIFY(ds->changeData());
    QCOMPARE(ds->postedCount(), 1); // not reset by a failed submit
    QCOMPARE(nameOnServer(fx, 1), QStringLiteral("学生1"));

    // The next submit offers the kept log first; Yes resends it, then the new changes go.
    ds->setTbname(QStringLiteral("xs"));
    editName(*ds, 2, QStringLiteral("乙"));
    // The prompter's answers are queued before the question that takes them.
    prompter.answers << true;
    ds->applyUpdate();
    // Only the resend question is asked: one question for the kept log, none for the new changes.
    QCOMPARE(prompter.asked, QStringList{resendQuestion});
    QVERIFY(!ds->changeData());
    QCOMPARE(nameOnServer(fx, 1), QStringLiteral("甲"));
    QCOMPARE(nameOnServer(fx, 2), QStringLiteral("乙"));

    // A kept log that fails again stops the submit; the new changes stay recorded.
    editName(*ds, 1, QStringLiteral("丙"));
    ds->setTbname(QStringLiteral("nosuch"));
    QVERIFY(!errorOf([&] { ds->applyUpdate(); }).isEmpty());
    editName(*ds, 2, QStringLiteral("丁"));
    prompter.answers << true;
    QVERIFY(!errorOf([&] { ds->applyUpdate(); }).isEmpty());
    // Only the edit made after the kept log stays in the live change log.
    QCOMPARE(ds->RtcDataM->changeCount(), 1);

    // No releases the kept log; only the new changes go.
    ds->setTbname(QStringLiteral("xs"));
    // Answering No drops the kept edit of row 1, so row 1 keeps its earlier saved name while row 2
    // is saved.
    prompter.answers << false;
    ds->applyUpdate();
    QCOMPARE(nameOnServer(fx, 1), QStringLiteral("甲"));
    QCOMPARE(nameOnServer(fx, 2), QStringLiteral("丁"));
}

void TestRtcDataSetService::conflictingSubmitRefusedWhole()
{
    ServiceFixture fx;
    fx.makeStudents(2);
    ScriptedPrompter prompter;
    // Two datasets on the same server table that share one prompter, standing for two users.
    auto office1 = fx.students(&prompter);
    auto office2 = fx.students(&prompter);
    office1->Opentb();
    office2->Opentb();

    editName(*office1, 1, QStringLiteral("一室改"));
    office1->applyUpdate();

    // The second office changed the same row from the old values, plus another row.
    editName(*office2, 2, QStringLiteral("二室改2"));
    // This edit of row 1 carries row 1's old name as its before-image, which the server no longer
    // has after the first office's submit.
    editName(*office2, 1, QStringLiteral("二室改1"));
    const QString error = errorOf([&] { office2->applyUpdate(); });
    QVERIFY2(error.startsWith(QStringLiteral("保存数据错误失败:")), qPrintable(error));
    QCOMPARE(nameOnServer(fx, 1), QStringLiteral("一室改")); // the first office's change stays
    QCOMPARE(nameOnServer(fx, 2), QStringLiteral("学生2"));  // refused whole
    QVERIFY(office2->changeData());                          // and kept
    // The kept log holds two entries of action 2, one for each modified row.
    QCOMPARE(readLog(office2->changeData()).actions, (QList<int>{2, 2}));
    office2->setRecNo(1);
    // The local value is not reverted by the refusal.
    QCOMPARE(office2->FieldByName("name")->asString(), QStringLiteral("二室改1"));
}

void TestRtcDataSetService::autosave()
{
    ServiceFixture fx;
    fx.makeStudents(3);
    auto ds = fx.students();
    // A submit happens when the count of posted edits and inserts reaches 3.
    ds->setAutosaveRecordCount(3);
    ds->Opentb();
    editName(*ds, 1, QStringLiteral("一"));
    ds->setRecNo(3);
    ds->Delete(); // deletes do not count
    ds->Append();
    ds->FieldByName("name")->setValue(QStringLiteral("新"));
    ds->Post();
    // One edit plus one insert makes 2 posts. The delete is not counted.
    QCOMPARE(ds->postedCount(), 2);
    QCOMPARE(nameOnServer(fx, 1), QStringLiteral("学生1"));
    editName(*ds, 2, QStringLiteral("二")); // the third post submits everything
    // The third post submits all changes, including the delete, and resets the counter.
    QCOMPARE(ds->postedCount(), 0);
    QCOMPARE(nameOnServer(fx, 1), QStringLiteral("一"));
    QCOMPARE(nameOnServer(fx, 2), QStringLiteral("二"));
    QCOMPARE(nameOnServer(fx, 3), QStringLiteral("<none>"));
    // 3 rows: one deleted and one inserted.
    QCOMPARE(fx.select("SELECT count(*) FROM xs").value(0, 0).asInteger(), 3);
}

void TestRtcDataSetService::autosaveFailureStopsCounting()
{
    ServiceFixture fx;
    fx.makeStudents(3);
    auto ds = fx.students();
    // The threshold is 2 and the table does not exist, so the second post's automatic submit
    // fails.
    ds->setAutosaveRecordCount(2);
    ds->setTbname(QStringLiteral("nosuch"));
    ds->Opentb();
    editName(*ds, 1, QStringLiteral("一"));
    // The submit failure is raised from the post that triggered it.
    QVERIFY(!errorOf([&] { editName(*ds, 2, QStringLiteral("二")); }).isEmpty());
    QCOMPARE(ds->postedCount(), 2);
    QVERIFY(ds->changeData());
    editName(*ds, 3, QStringLiteral("三")); // passes the threshold: no further submit
    // The counter keeps growing past the threshold without trying again.
    QCOMPARE(ds->postedCount(), 3);
    // The live log holds only the edit made after the failed submit.
    QCOMPARE(ds->RtcDataM->changeCount(), 1);
}

void TestRtcDataSetService::closeAnsweredYesSubmits()
{
    ServiceFixture fx;
    fx.makeStudents(2);
    ScriptedPrompter prompter;
    auto ds = fx.students(&prompter);
    ds->Opentb();
    editName(*ds, 1, QStringLiteral("关前改"));
    prompter.answers << true;
    // Closing with pending changes asks the close question once. Yes submits, then closes.
    ds->close();
    QCOMPARE(prompter.asked, QStringList{closeQuestion});
    QVERIFY(!ds->Active());
    QCOMPARE(nameOnServer(fx, 1), QStringLiteral("关前改"));

    // Without a table name the question still submits; the refusal keeps the table open.
    ds->Opentb();
    // Without a table name, answering Yes still tries the submit. The refusal propagates from
    // close and the dataset stays open with its changes.
    ds->setTbname(QString());
    editName(*ds, 2, QStringLiteral("无表名"));
    prompter.answers << true;
    const QString error = errorOf([&] { ds->close(); });
    QVERIFY2(error.startsWith(QStringLiteral("保存数据错误失败")), qPrintable(error));
    QVERIFY(ds->Active());
    QVERIFY(ds->changeData());

    // Destroying the table offers the refused log again, then the newer changes: nothing
    // is dropped unseen.
    ds->setTbname(QStringLiteral("xs"));
    editName(*ds, 1, QStringLiteral("销毁前改"));
    prompter.answers << true << true;
    // Clears earlier questions so the check sees only those asked during destruction.
    prompter.asked.clear();
    // Destroying the dataset asks about the kept log first and then about the pending changes.
    // Both Yes answers save both rows.
    ds.reset();
    QCOMPARE(prompter.asked, (QStringList{resendQuestion, closeQuestion}));
    QCOMPARE(nameOnServer(fx, 2), QStringLiteral("无表名"));
    QCOMPARE(nameOnServer(fx, 1), QStringLiteral("销毁前改"));
}

void TestRtcDataSetService::refreshAsksOnce()
{
    ServiceFixture fx;
    fx.makeStudents(2);
    ScriptedPrompter prompter;
    auto ds = fx.students(&prompter);
    ds->Opentb();
    editName(*ds, 1, QStringLiteral("不要了"));
    // No discards the pending edit. Refresh must ask only once and then reload from the server.
    prompter.answers << false;
    ds->refresh();
    QCOMPARE(prompter.asked, QStringList{closeQuestion});
    ds->First();
    // The discarded edit is gone and the server's value is back.
    QCOMPARE(ds->FieldByName("name")->asString(), QStringLiteral("学生1"));
    QVERIFY(ds->RtcDataM->isActive());
}

void TestRtcDataSetService::remoteActive()
{
    ServiceFixture fx;
    fx.makeStudents(2);
    ScriptedPrompter prompter;
    auto ds = fx.students(&prompter);
    ds->setRemoteActive(true);
    QVERIFY(ds->Active());
    // Counts the client's requests, to show that a second activation sends nothing.
    const qint64 sent = fx.client->requestsSent();
    ds->setRemoteActive(true);
    QCOMPARE(fx.client->requestsSent(), sent);
    editName(*ds, 1, QStringLiteral("x"));
    prompter.answers << false;
    // Deactivating with a pending edit asks the close question. No closes without saving.
    ds->setRemoteActive(false);
    QVERIFY(!ds->Active());
    QCOMPARE(prompter.asked, QStringList{closeQuestion});
}

void TestRtcDataSetService::applyUpdatedCloseAndOpen()
{
    ServiceFixture fx;
    fx.makeStudents(2);
    auto ds = fx.students();
    // With this option set, a successful submit closes and reopens the dataset.
    ds->setApplyUpdatedCloseAndOpen(true);
    ds->Opentb();
    editName(*ds, 1, QStringLiteral("改"));
    ds->applyUpdate();
    QVERIFY(ds->Active());
    // After the reopen the dataset is active with its 3 fields but no rows.
    QCOMPARE(ds->RecordCount(), 0);
    QCOMPARE(ds->FieldCount(), 3);
    QVERIFY(ds->RtcDataM->isActive());
    ds->Append();
    ds->FieldByName("name")->setValue(QStringLiteral("后加"));
    ds->Post();
    // The change log is active again after the reopen, so a new insert is recorded as one change.
    QCOMPARE(ds->RtcDataM->changeCount(), 1);
}

void TestRtcDataSetService::asyncOpenLoadsOnArrival()
{
    ServiceFixture fx;
    fx.makeStudents(5);
    auto ds = fx.students();
    ds->setAsync(true);
    QSignalSpy opened(ds.get(), &TRtcMemDataSetII::asyncOpened);
    ds->Opentb();
    // In async mode Opentb returns before the reply, so the dataset is not yet active.
    QVERIFY(!ds->Active());
    // Waits up to 10 seconds for the asyncOpened signal.
    QVERIFY(opened.wait(10000));
    QCOMPARE(ds->RecordCount(), 5);
    QVERIFY(ds->RtcDataM->isActive());
    QCOMPARE(ds->insertmode(), 0);

    // A failing asynchronous open reports the open's message.
    QSignalSpy failed(ds.get(), &TRtcMemDataSetII::asyncOpenFailed);
    fx.service->setForcedReply(ForcedReply::False);
    ds->Opentb();
    QVERIFY(failed.wait(10000));
    // The failure signal's first argument is the same message a synchronous open would raise.
    QCOMPARE(failed.first().first().toString(), QStringLiteral("打开远程数据错误失败"));
    QVERIFY(!ds->Active());

    // An open that replaces an outstanding one: the late reply is dropped, and the new load
    // still runs as a load (no identifiers made, no after-insert events).
    fx.service->setForcedReply(ForcedReply::None);
    opened.clear();
    // Starts an async open and then, before its reply arrives, switches to synchronous mode and
    // opens again.
    ds->Opentb();
    ds->setAsync(false);
    int afterInsert = 0;
    // Any after-insert call during the load would show that loaded rows were handled as user
    // inserts.
    ds->AfterInsert = [&](MemTable &) { ++afterInsert; };
    ds->Opentb();
    QCOMPARE(afterInsert, 0);
    ds->First();
    // The first row keeps the server's _id, so the load generated no new identifiers.
    QCOMPARE(ds->FieldByName("_id")->asString(), QStringLiteral("%1").arg(1, 24, 10, QChar(u'0')));
    // No asyncOpened signal follows for the replaced request; its late reply is dropped.
    QVERIFY(!opened.wait(500));
    QCOMPARE(ds->RecordCount(), 5);
}

QTEST_GUILESS_MAIN(TestRtcDataSetService)
#include "tst_rtcdataset_service.moc"
