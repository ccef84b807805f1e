// The data service on loopback with the remote client module, against the demo data in a
// temporary SQLite file, or in a PostgreSQL database of its own with KV_TEST_BACKEND=pg.
#include "dataservice.h"
#include "demodata.h"
#include "rtcclient.h"
#include "rtccodec.h"
#include "rtcreplies.h"
#include "testdb.h"

#include <QtTest>

#include <httplib.h>

#include <thread>

using namespace kv;

namespace {

// The demo project id, used both in the SQL filters and in the prj_id column of the row images
// that are submitted.
const QString project = QString::fromLatin1(demoProjectId);

// Builds the student query by pasting the school and project into the text. It selects 17 columns,
// and BZ appears twice, in 7th and 13th place, which is what the field-count and BZ_1 checks rely
// on.
QString studentSql(const QString &table, const QString &school)
{
    return QStringLiteral("select groupid,STUID,EXAMROOMSEATNUM,STDENT_NO,NAME,kh,BZ,MONITORNUM,"
                          "MONITORNAME,orderby,MONITORNAME_art,orderby_art,BZ,GENDER,SCHOOL_NAME,"
                          " STDENT_CLASS1,wj_url from ")
            + table + QStringLiteral(" where   GROUPID='") + school
            + QStringLiteral("' and isselected2=1  and prj_id='") + project
            + QStringLiteral("' order by MONITORNAME_art,orderby_art");
}

using Params = std::vector<std::pair<QString, RtcValue>>;

/// The change log of a submit: action codes and the row images of the given fields.
RtcValue changeLog(const QList<RtcFieldDef> &fields, const std::vector<int> &actions,
                   const std::vector<std::vector<RtcValue>> &rows)
{
    // The first element of the log: one integer action code per change. In the tests, code 2 takes
    // two row images (before, then after), while 1 and 3 take one each.
    RtcArray codes;
    for (int a : actions)
        codes.append(RtcValue::fromInteger(a));
    // The second element: one dataset with the given fields, whose rows are the images in the
    // order the action codes consume them.
    RtcDataSet images;
    for (const RtcFieldDef &f : fields)
        images.addField(f);
    for (const auto &r : rows)
        images.appendRow(r);
    // The finished log is a two-element array, codes first and images second; SUBMIT receives it
    // as its Delta parameter.
    RtcArray log;
    log.append(RtcValue(std::move(codes)));
    log.append(RtcValue(std::move(images)));
    return RtcValue(std::move(log));
}

RtcValue text(const QString &t)
{
    return RtcValue::fromText(t);
}

} // namespace

// Runs each remote call end to end: through the client module, over loopback HTTP, into the
// service, and against the real database, then checks both the reply and the stored rows.
class TstDataService : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void selectTypedRows();
    void replyClasses_data();
    void replyClasses();
    void submitAppliesChanges();
    void submitRefusesStaleRows();
    void concurrentEditsOneWins();
    void submitMatchesPictureWithoutHeader();
    void submitKeys_data();
    void submitKeys();
    void runSqlAllOrNothing();
    void queryIntoNewTable();
    void dataSetIntoNewTable();
    void mergeIntoLeft();
    void reshape();
    void badCallsGetExceptionReplies_data();
    void badCallsGetExceptionReplies();
    void badHttpKeepsServing();
    void callLogHoldsNoSecrets();
    void embeddedOnFreePorts();

private:
    std::unique_ptr<RtcValue> call(const QString &name, const Params &params);
    ResultSet rows(const QString &sql);

    // Declared before the service and client so that destruction never leaves the service holding
    // storage that is gone; cleanup() also resets these in an explicit order.
    std::unique_ptr<test::TestDatabase> m_db;
    std::unique_ptr<DataService> m_service;
    std::unique_ptr<RtcClientModule> m_client;
    // Filled by the service's call-log callback and read by callLogHoldsNoSecrets; access from
    // either side goes through m_logMutex.
    QList<CallLogEntry> m_log;
    std::mutex m_logMutex;
};

// Runs before every test function, so each test starts from a fresh database with the demo data, a
// new service and a new client; nothing carries over between tests.
void TstDataService::init()
{
    QString skip;
    // A null result means the chosen backend cannot be used here; the reason is written into skip
    // and the test is skipped rather than failed.
    m_db = test::TestDatabase::create(&skip);
    if (!m_db)
        QSKIP(qPrintable(skip));
    createDemoData(*m_db->storage()->connect());
    DataServiceConfig cfg;
    // Port 0 lets the service take any free port; start() returns the port it bound, and the
    // client is pointed at that.
    cfg.port = 0;
    cfg.threads = 8;
    m_service = std::make_unique<DataService>(m_db->storage(), cfg);
    // The callback can run on the service's worker threads, so each append to m_log is made under
    // m_logMutex.
    m_service->setCallLog([this](const CallLogEntry &e) {
        std::lock_guard lock(m_logMutex);
        m_log << e;
    });
    const int port = m_service->start();
    RtcClientSettings s;
    s.serverAddress = QStringLiteral("127.0.0.1");
    s.serverPort = QString::number(port);
    s.connectTimeout = 20;
    s.responseTimeout = 60;
    m_client = std::make_unique<RtcClientModule>(s);
}

// Teardown runs in reverse order of creation: the client goes before the service it talks to, and
// the service goes before the database whose storage it was given. Clearing m_log lets each test
// count its log entries from zero.
void TstDataService::cleanup()
{
    m_client.reset();
    m_service.reset();
    m_db.reset();
    m_log.clear();
}

// Names the remote call, sets each parameter on the client's parameter record in the given order,
// and then executes, returning the decoded reply whatever its kind.
std::unique_ptr<RtcValue> TstDataService::call(const QString &name, const Params &params)
{
    m_client->Prepare(name);
    for (const auto &[key, value] : params)
        m_client->LastCallParams().set(key, value);
    return m_client->Execute();
}

// Reads the database directly, not through the service, so checks after a call see what was really
// stored.
ResultSet TstDataService::rows(const QString &sql)
{
    return m_db->storage()->connect()->query(sql);
}

void TstDataService::selectTypedRows()
{
    auto reply = call(QStringLiteral("SELECT"),
                      {{QStringLiteral("sql"), text(studentSql("zxxsxx", "10001"))}});
    // checkOpenReply returns true when the reply is a dataset, so failure here means the SELECT
    // did not yield rows.
    QVERIFY(checkOpenReply(*reply));
    const RtcDataSet &ds = reply->asDataSet();
    // Matches the 17 columns that studentSql names, the duplicate BZ included.
    QCOMPARE(ds.fieldCount(), 17);
    QCOMPARE(ds.rowCount(), 46);
    const int name = ds.fieldIndex(QStringLiteral("NAME"));
    // Comparing type names rather than enum values makes a failure print readable names.
    QCOMPARE(fieldTypeName(ds.field(name).type), fieldTypeName(ft_WideString));
    QCOMPARE(ds.field(name).size, 50);
    QCOMPARE(ds.value(0, name).type(), rtc_Text);
    QVERIFY(ds.value(0, name).asText().size() >= 2);
    const int order = ds.fieldIndex(QStringLiteral("orderby_art"));
    QCOMPARE(fieldTypeName(ds.field(order).type), fieldTypeName(ft_Integer));
    QCOMPARE(ds.value(0, order).type(), rtc_Integer);
    // Remarks are mostly empty, and stay null rather than becoming empty texts.
    const int remark = ds.fieldIndex(QStringLiteral("BZ"));
    int nulls = 0;
    for (qsizetype r = 0; r < ds.rowCount(); ++r)
        nulls += ds.value(r, remark).isNull();
    // More than 30 but fewer than all 46 rows are null. That rules out both nulls turned into
    // empty strings and a column that is entirely null.
    QVERIFY(nulls > 30 && nulls < 46);
    // The student query names BZ twice; the second column comes back as BZ_1 so that the
    // client's table, whose field names are unique, can take the reply.
    QCOMPARE(ds.fieldIndex(QStringLiteral("BZ_1")), ds.fieldCount() - 5);
    QCOMPARE(ds.value(0, ds.fieldIndex(QStringLiteral("BZ_1"))), ds.value(0, remark));

    // The session opened by the first call carries the next one.
    const QByteArray session = m_client->sessionId();
    // The session id arrives with the first reply and is 64 characters long.
    QCOMPARE(session.size(), 64);
    // School 10003 has no selected students. The reply is still a dataset carrying all 17 field
    // definitions and zero rows.
    auto none = call(QStringLiteral("SELECT"),
                     {{QStringLiteral("sql"), text(studentSql("zxxsxx", "10003"))}});
    QCOMPARE(none->asDataSet().rowCount(), 0);
    QCOMPARE(none->asDataSet().fieldCount(), 17);
    QCOMPARE(m_client->sessionId(), session);
    // Only one session exists, which shows that the second call reused the first call's session
    // and did not open a new one.
    QCOMPARE(m_service->sessionCount(), 1);
}

void TstDataService::replyClasses_data()
{
    QTest::addColumn<int>("forced");
    QTest::addColumn<int>("check"); // 0 open, 1 submit, 2 runsql, 3 sysfunction
    QTest::addColumn<QString>("message"); // empty: passes
    // A two-line server text. Exception messages must carry it unchanged, line break included.
    const QString server = QStringLiteral("第一行\n第二行");
    using F = ForcedReply;
    // An empty message means the checker must pass. Any other message must equal the Error text
    // that the checker throws.
    QTest::newRow("open true") << int(F::True) << 0 << QString();
    QTest::newRow("open false") << int(F::False) << 0 << rtcmsg::openFailed;
    // The open and sysfunction exception messages put a carriage return (QChar 13) between the
    // fixed text and the server text. The submit and runsql rows below join the two directly.
    QTest::newRow("open exception") << int(F::Exception) << 0
                                    << rtcmsg::openException + QChar(13) + server;
    QTest::newRow("open record") << int(F::Record) << 0 << rtcmsg::openUnknown;
    QTest::newRow("open number") << int(F::Integer) << 0 << rtcmsg::openUnknown;
    QTest::newRow("open null") << int(F::Null) << 0 << rtcmsg::openUnknown;
    QTest::newRow("submit false") << int(F::False) << 1 << rtcmsg::saveFailed;
    QTest::newRow("submit exception") << int(F::Exception) << 1 << rtcmsg::saveException + server;
    QTest::newRow("submit dataset") << int(F::DataSet) << 1 << rtcmsg::saveUnknown;
    QTest::newRow("runsql exception") << int(F::Exception) << 2 << rtcmsg::runException + server;
    QTest::newRow("runsql null") << int(F::Null) << 2 << rtcmsg::runUnknown;
    QTest::newRow("method 4 false") << int(F::False) << 3 << rtcmsg::sysFailed;
    QTest::newRow("method 3 exception") << int(F::Exception) << 3
                                        << rtcmsg::sysException + QChar(13) + server;
    QTest::newRow("method 4 record") << int(F::Record) << 3 << rtcmsg::sysUnknown;
}

// The forced reply overrides the result of the SELECT that is sent. This lets one harmless query
// exercise every checker against every kind of reply.
void TstDataService::replyClasses()
{
    QFETCH(int, forced);
    QFETCH(int, check);
    QFETCH(QString, message);
    m_service->setForcedReply(ForcedReply(forced), QStringLiteral("第一行\n第二行"));
    auto reply = call(QStringLiteral("SELECT"), {{QStringLiteral("sql"), text("select 1")}});
    try {
        switch (check) {
        // An open reply that is not a dataset either makes checkOpenReply return false or throws;
        // the catch below handles the second case.
        case 0: QVERIFY(!checkOpenReply(*reply)); break;
        case 1: checkSubmitReply(*reply); break;
        case 2: checkRunSqlReply(*reply); break;
        case 3: checkSysFunctionReply(*reply); break;
        }
        // Reaching this point means no Error was thrown, which is right only for rows whose
        // expected message is empty.
        QVERIFY2(message.isEmpty(), qPrintable(message));
    } catch (const Error &e) {
        // The checker threw, and its message must match the expected text exactly, prefix and
        // server text included.
        QCOMPARE(e.message(), message);
    }
    // The switch off: calls run again.
    m_service->setForcedReply(ForcedReply::None);
    auto real = call(QStringLiteral("SELECT"),
                     {{QStringLiteral("sql"), text("select count(*) as n from USER_INFO")}});
    QCOMPARE(real->type(), rtc_DataSet);
}

void TstDataService::submitAppliesChanges()
{
    // The fourth member marks key fields. localNote and the lowercase bz are present in the images
    // but must not cause a failure or a stray write.
    const QList<RtcFieldDef> fields = {
        {"_id", ft_WideString, 24, true}, {"prj_id", ft_WideString, 24, true},
        {"groupid", ft_WideString, 20, true}, {"NAME", ft_WideString, 50, false},
        {"orderby", ft_Integer, 0, false}, {"BZ", ft_WideString, 100, false},
        {"localNote", ft_WideString, 200, false}, // a local field the table does not have
        {"bz", ft_WideString, 100, false}};       // the query selected BZ twice
    // The rows are ordered by _id so the picks are repeatable: the first row is edited and the
    // second is deleted.
    const ResultSet before = rows(QStringLiteral(
            "SELECT _id, NAME, orderby FROM zxxsxx WHERE groupid = '10002' ORDER BY _id"));
    const QString edited = before.rows[0][0].toString();
    const QString removed = before.rows[1][0].toString();
    const QString edName = before.rows[0][1].toString();
    const qint64 edOrder = before.rows[0][2].toLongLong();
    const QString rmName = before.rows[1][1].toString();
    const qint64 rmOrder = before.rows[1][2].toLongLong();
    // Builds one image in field order. The bz argument fills both BZ and bz, and localNote always
    // holds a throwaway text.
    auto row = [&](const QString &id, const QString &name, qint64 order, const RtcValue &bz) {
        return std::vector<RtcValue>{text(id), text(project), text("10002"), text(name),
                                     RtcValue::fromInteger(qint32(order)), bz,
                                     text("ignored"), bz};
    };
    // Actions {2, 1, 3} consume the four images as follows: edit takes the before and after images
    // of the edited row, insert takes the new row, and delete takes the removed row.
    const RtcValue log = changeLog(
            fields, {2, 1, 3},
            {row(edited, edName, edOrder, {}),
             row(edited, QStringLiteral("司马光"), edOrder, text("转学")),
             row(QStringLiteral("6600000000000000000000aa"), QStringLiteral("新同学"), 99, {}),
             row(removed, rmName, rmOrder, {})});
    // An empty KEYFIELDS makes the whole before-image the match condition for the edit and the
    // delete.
    auto reply = call(QStringLiteral("SUBMIT"), {{"TBNAME", text("zxxsxx")},
                                                 {"KEYFIELDS", text("")},
                                                 {"Delta", log}});
    // checkSubmitReply throws Error on any reply other than success, which fails the test.
    checkSubmitReply(*reply);

    const ResultSet after = rows(QStringLiteral(
            "SELECT _id, NAME, BZ, orderby FROM zxxsxx WHERE groupid = '10002' ORDER BY _id"));
    // Equal counts follow from one row inserted and one row deleted.
    QCOMPARE(after.rows.size(), before.rows.size()); // one in, one out
    // The hash holds pointers into after.rows, so after must outlive byId.
    QHash<QString, const Row *> byId;
    for (const Row &r : after.rows)
        byId.insert(r[0].toString(), &r);
    QVERIFY(!byId.contains(removed));
    QCOMPARE((*byId.value(edited))[1].toString(), QStringLiteral("司马光"));
    QCOMPARE((*byId.value(edited))[2].toString(), QStringLiteral("转学"));
    const Row *added = byId.value(QStringLiteral("6600000000000000000000aa"));
    QVERIFY(added);
    QCOMPARE((*added)[1].toString(), QStringLiteral("新同学"));
    QCOMPARE((*added)[3].toLongLong(), 99);
    // The inserted image gave BZ as a null RtcValue, and the stored column is null, not an empty
    // string.
    QVERIFY(!(*added)[2].isValid()); // absent from the image: stays null
}

void TstDataService::submitRefusesStaleRows()
{
    // Two offices loaded the same row; the first saves, the second's edit is refused.
    const ResultSet rs = rows(QStringLiteral(
            "SELECT _id, NAME FROM zxxsxx WHERE groupid = '10001' ORDER BY _id"));
    const QString id = rs.rows[0][0].toString();
    const QString name = rs.rows[0][1].toString();
    const QList<RtcFieldDef> fields = {{"_id", ft_WideString, 24, true},
                                       {"NAME", ft_WideString, 50, false}};
    // The before-image holds the name both offices loaded; the after-image holds the new name.
    auto edit = [&](const QString &to) {
        return changeLog(fields, {2}, {{text(id), text(name)}, {text(id), text(to)}});
    };
    // The first office's edit matches the stored row and succeeds, so the stored name now differs
    // from name.
    checkSubmitReply(*call("SUBMIT", {{"TBNAME", text("zxxsxx")}, {"KEYFIELDS", text("")},
                                      {"Delta", edit(QStringLiteral("甲办改名"))}}));

    // The second office's log also inserts a row: nothing of it may be applied.
    const QList<RtcFieldDef> withPrj = {{"_id", ft_WideString, 24, true},
                                        {"NAME", ft_WideString, 50, false},
                                        {"prj_id", ft_WideString, 24, true},
                                        {"groupid", ft_WideString, 20, true}};
    // The insert comes first and the stale edit second. Refusing the edit must also undo the
    // insert made earlier in the same submit.
    const RtcValue stale = changeLog(
            withPrj, {1, 2},
            {{text("6600000000000000000000bb"), text("乙"), text(project), text("10001")},
             {text(id), text(name), text(project), text("10001")},
             {text(id), text(QStringLiteral("乙办改名")), text(project), text("10001")}});
    auto reply = call("SUBMIT", {{"TBNAME", text("zxxsxx")}, {"KEYFIELDS", text("")},
                                 {"Delta", stale}});
    // The exception text names both the table and the row's id, so the user can tell which row
    // went stale.
    QCOMPARE(reply->type(), rtc_Exception);
    QVERIFY(reply->exceptionText().contains(QStringLiteral("zxxsxx")));
    QVERIFY(reply->exceptionText().contains(id));
    // The first office's name survives, and the inserted row is absent, so nothing of the refused
    // log was applied.
    QCOMPARE(rows("SELECT NAME FROM zxxsxx WHERE _id = '" + id + "'").rows[0][0].toString(),
             QStringLiteral("甲办改名"));
    QCOMPARE(rows("SELECT count(*) FROM zxxsxx WHERE _id = '6600000000000000000000bb'")
                     .rows[0][0].toLongLong(), 0);

    // A delete of a row that is gone is refused the same way.
    auto gone = call("SUBMIT", {{"TBNAME", text("zxxsxx")}, {"KEYFIELDS", text("")},
                                {"Delta", changeLog(fields, {3},
                                                    {{text("6600000000000000000000cc"),
                                                      text("无此人")}})}});
    QCOMPARE(gone->type(), rtc_Exception);
}

void TstDataService::concurrentEditsOneWins()
{
    // Two offices save an edit of the same row at the same moment, from the same loaded
    // values: one is applied, the other is refused, never both.
    const ResultSet rs = rows(QStringLiteral(
            "SELECT _id, NAME FROM zxxsxx WHERE groupid = '10001' ORDER BY _id"));
    const QList<RtcFieldDef> fields = {{"_id", ft_WideString, 24, true},
                                       {"NAME", ft_WideString, 50, false}};
    // Eight rounds use the first eight rows of school 10001, a different row each time, so earlier
    // rounds do not affect later ones.
    for (int round = 0; round < 8; ++round) {
        const QString id = rs.rows[size_t(round)][0].toString();
        const QString name = rs.rows[size_t(round)][1].toString();
        // The bodies are encoded before the threads start, so the two posts leave as close
        // together as possible.
        std::string bodies[2];
        for (int office = 0; office < 2; ++office) {
            // The parameter record holds what call() would set: a table, an empty key list, and an
            // edit from the same before-image to a name of the office's own.
            RtcRecord p;
            p.setText(QStringLiteral("TBNAME"), QStringLiteral("zxxsxx"));
            p.setText(QStringLiteral("KEYFIELDS"), QString());
            p.set(QStringLiteral("Delta"),
                  changeLog(fields, {2}, {{text(id), text(name)},
                                          {text(id), text(QStringLiteral("办%1").arg(office))}}));
            bodies[office] = encodeRequest({QStringLiteral("SUBMIT"), p}).toStdString();
        }
        RtcValueType outcome[2];
        std::thread offices[2];
        for (int office = 0; office < 2; ++office)
            offices[office] = std::thread([&, office] {
                // Each thread has its own HTTP client and sends no session header; the shared
                // client module is not used from threads.
                httplib::Client http("127.0.0.1", m_service->port());
                auto res = http.Post("/dbservice", bodies[office], rtcContentType);
                // A failed transport or a non-200 status records rtc_Null, which then fails the
                // checks below. Each thread writes only its own slot, and the slots are read only
                // after join.
                outcome[office] = res && res->status == 200
                        ? decodeReply(QByteArray::fromStdString(res->body)).type() : rtc_Null;
            });
        for (auto &t : offices)
            t.join();
        // A Boolean reply counts as a successful submit here.
        const bool firstWon = outcome[0] == rtc_Boolean;
        // Exactly one office wins: the two "won" flags must differ, so both winning or both losing
        // fails, and the round number is reported.
        QVERIFY2(firstWon != (outcome[1] == rtc_Boolean), qPrintable(QString::number(round)));
        // The loser must get an exception and not a transport failure.
        QCOMPARE(outcome[firstWon ? 1 : 0], rtc_Exception);
        // The stored name is the winner's name, "办0" or "办1".
        QCOMPARE(rows("SELECT NAME FROM zxxsxx WHERE _id = '" + id + "'").rows[0][0].toString(),
                 QStringLiteral("办%1").arg(firstWon ? 0 : 1));
    }
}

void TstDataService::submitMatchesPictureWithoutHeader()
{
    // A photo stored with its picture header; the client's row images carry it without.
    const QByteArray jpeg("\xff\xd8\xff\xe0photo", 9);
    // The stored value is a four-byte prefix, then the picture length as four little-endian bytes,
    // then the picture.
    QByteArray stored("\x01\x00\x00\x01", 4);
    const quint32 n = quint32(jpeg.size());
    // With n = 9 the length bytes are 09 00 00 00, so stored is 4 + 4 + 9 = 17 bytes.
    stored.append(char(n & 0xff)).append(char(n >> 8 & 0xff)).append(char(n >> 16 & 0xff))
            .append(char(n >> 24));
    stored += jpeg;
    auto conn = m_db->storage()->connect();
    // Binary column types differ by backend: BYTEA on PostgreSQL, BLOB on SQLite.
    conn->executeScript(QStringLiteral("CREATE TABLE photos (_id VARCHAR(24), pic %1, note "
                                       "VARCHAR(10))")
                                .arg(m_db->isPostgres() ? "BYTEA" : "BLOB"));
    // The value is bound through the backend's own placeholder syntax, so the binary value goes in
    // unaltered.
    conn->execute(QStringLiteral("INSERT INTO photos VALUES ('p1', %1, NULL)")
                          .arg(conn->placeholder(1)), {stored});
    // No field is marked as a key and KEYFIELDS is empty, so the picture itself is part of the
    // before-image match.
    const QList<RtcFieldDef> fields = {{"_id", ft_WideString, 24, false},
                                       {"pic", ft_Graphic, 0, false},
                                       {"note", ft_WideString, 10, false}};
    // Edits only note, from null to "ok", with the same picture in both images.
    auto submit = [&](const QByteArray &picture) {
        return call("SUBMIT", {{"TBNAME", text("photos")}, {"KEYFIELDS", text("")},
                               {"Delta", changeLog(fields, {2},
                                                   {{text("p1"), RtcValue::fromBytes(picture), {}},
                                                    {text("p1"), RtcValue::fromBytes(picture),
                                                     text("ok")}})}});
    };
    // The first five bytes are not the stored picture, even with the prefix removed, so the
    // before-image does not match and the edit is refused.
    QCOMPARE(submit(jpeg.left(5))->type(), rtc_Exception); // another picture: refused
    // The full nine bytes match the stored value once its eight-byte prefix is set aside, so the
    // edit is applied.
    checkSubmitReply(*submit(jpeg));
    const ResultSet rs = rows(QStringLiteral("SELECT pic, note FROM photos"));
    QCOMPARE(rs.rows[0][1].toString(), QStringLiteral("ok"));
    // The column still holds all 17 stored bytes, prefix included; only note was written.
    QCOMPARE(rs.rows[0][0].toByteArray(), stored); // the picture itself was not rewritten
}

void TstDataService::submitKeys_data()
{
    // Key lists are separated by "; ". An empty list falls back to the whole before-image.
    QTest::addColumn<QString>("keyfields");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("needle"); // in the exception text
    QTest::newRow("listed key") << "code" << true << "";
    QTest::newRow("two listed keys") << "code; part" << true << "";
    QTest::newRow("whole before-image") << "" << true << "";
    // Both rows have part = 1, so part alone picks two rows and must be refused; the needle
    // requires the exception text to name the field.
    QTest::newRow("key not unique") << "part" << false << "part";
    QTest::newRow("unknown key") << "nosuch" << false << "nosuch";
}

void TstDataService::submitKeys()
{
    QFETCH(QString, keyfields);
    QFETCH(bool, ok);
    QFETCH(QString, needle);
    // A table without _id, with a float and a date that the before-image must match.
    m_db->storage()->connect()->executeScript(QStringLiteral(
            "CREATE TABLE scores (code VARCHAR(10), part INT, score DOUBLE PRECISION, "
            "taken DATE, note VARCHAR(20))"));
    // Two rows that differ only in code, score and note. The float and the date must compare equal
    // to the images when the whole before-image is used.
    m_db->storage()->connect()->executeScript(QStringLiteral(
            "INSERT INTO scores VALUES ('A1', 1, 87.5, '2023-09-20', NULL); "
            "INSERT INTO scores VALUES ('A2', 1, 91.25, '2023-09-20', 'x')"));
    const QList<RtcFieldDef> fields = {{"code", ft_WideString, 10, false},
                                       {"part", ft_Integer, 0, false},
                                       {"score", ft_Float, 0, false},
                                       {"taken", ft_Date, 0, false},
                                       {"note", ft_WideString, 20, false}};
    // The DATE column is matched with a datetime at midnight.
    const RtcValue taken = RtcValue::fromDateTime(QDateTime(QDate(2023, 9, 20), QTime(0, 0)));
    // One edit of A1: score 87.5 becomes 88 and note null becomes text. The before-image note is a
    // null RtcValue.
    const RtcValue log = changeLog(
            fields, {2},
            {{text("A1"), RtcValue::fromInteger(1), RtcValue::fromFloat(87.5), taken, {}},
             {text("A1"), RtcValue::fromInteger(1), RtcValue::fromFloat(88), taken,
              text("复核")}});
    // The table is given as SCORES although it was created lowercase; the rows that expect success
    // require the name to resolve anyway.
    auto reply = call("SUBMIT", {{"TBNAME", text("SCORES")}, {"KEYFIELDS", text(keyfields)},
                                 {"Delta", log}});
    // Read in both branches: the new values on success, the unchanged score on refusal.
    const ResultSet rs = rows(QStringLiteral("SELECT score, note FROM scores WHERE code = 'A1'"));
    if (ok) {
        checkSubmitReply(*reply);
        QCOMPARE(rs.rows[0][0].toDouble(), 88.0);
        QCOMPARE(rs.rows[0][1].toString(), QStringLiteral("复核"));
    } else {
        QCOMPARE(reply->type(), rtc_Exception);
        QVERIFY2(reply->exceptionText().contains(needle), qPrintable(reply->exceptionText()));
        QCOMPARE(rs.rows[0][0].toDouble(), 87.5);
    }
}

void TstDataService::runSqlAllOrNothing()
{
    // This updates all 38 rows of school 10002, whether or not they are selected.
    checkRunSqlReply(*call("RUNSQL", {{"sql", text("UPDATE zxxsxx SET BZ = '复查' "
                                                   "WHERE groupid = '10002'")}}));
    QCOMPARE(rows("SELECT count(*) FROM zxxsxx WHERE BZ = '复查'").rows[0][0].toLongLong(), 38);
    // Two statements where the second fails. Unless the whole script is undone, the first would
    // have set every BZ to null.
    auto reply = call("RUNSQL", {{"sql", text("UPDATE zxxsxx SET BZ = NULL; "
                                              "UPDATE no_such_table SET x = 1")}});
    try {
        checkRunSqlReply(*reply);
        // Reached only when the checker accepts a failing script.
        QFAIL("a failing script passed");
    } catch (const Error &e) {
        QVERIFY(e.message().startsWith(rtcmsg::runException));
    }
    // Still 38 rows, so the first UPDATE of the failed script was rolled back.
    QCOMPARE(rows("SELECT count(*) FROM zxxsxx WHERE BZ = '复查'").rows[0][0].toLongLong(), 38);
}

void TstDataService::queryIntoNewTable()
{
    const QString sql = QStringLiteral("select groupid, NAME, kh from zxxsxx where groupid='10001'"
                                       " and isselected2=1 and prj_id='") + project + "'";
    // Method 3 creates a table from a query plus constant columns given as name=value pairs
    // separated by semicolons. The text parameters go as 8-bit strings holding UTF-8 bytes.
    auto sys = [&](const QString &table, const QString &consts) {
        return call("sysfunction", {{"method", RtcValue::fromInteger(3)},
                                    {"TBNAME", RtcValue::fromString(table.toUtf8())},
                                    {"SQL", RtcValue::fromString(sql.toUtf8())},
                                    {"CONSTVALUE", RtcValue::fromString(consts.toUtf8())}});
    };
    checkSysFunctionReply(*sys(QStringLiteral("kc_10001"), QStringLiteral("batch=2023;note=抽测")));
    const ResultSet rs = rows(QStringLiteral("SELECT NAME, batch, note FROM kc_10001"));
    // The 46 selected students of school 10001, the same rows the student query returns.
    QCOMPARE(rs.rows.size(), size_t(46));
    // Every row gets the constant columns; the first row stands in for all of them here.
    QCOMPARE(rs.rows[0][1].toString(), QStringLiteral("2023"));
    QCOMPARE(rs.rows[0][2].toString(), QStringLiteral("抽测"));
    // An existing table is never replaced, and a bad constant list is refused.
    QCOMPARE(sys(QStringLiteral("kc_10001"), {})->type(), rtc_Exception);
    // "batch" has no value, and "NAME=x" clashes with a column the query already returns; both are
    // refused.
    QCOMPARE(sys(QStringLiteral("kc_b"), QStringLiteral("batch"))->type(), rtc_Exception);
    QCOMPARE(sys(QStringLiteral("kc_c"), QStringLiteral("NAME=x"))->type(), rtc_Exception);
    // The refused call for kc_b left no table behind.
    QVERIFY(m_db->storage()->connect()->findTable(QStringLiteral("kc_b")).isEmpty());
}

void TstDataService::dataSetIntoNewTable()
{
    // kh is declared with size 4 but is given 13 characters, and memo is declared with size 0. The
    // new table must still store both values in full.
    RtcDataSet ds;
    ds.addField(QStringLiteral("kh"), ft_WideString, 4);
    ds.addField(QStringLiteral("memo"), ft_WideString, 0);
    ds.addField(QStringLiteral("score"), ft_Float);
    // Currency travels as a scaled integer, 125000 here, and must come back as exactly that
    // integer.
    ds.addField(QStringLiteral("fee"), ft_Currency);
    ds.addField(QStringLiteral("taken"), ft_DateTime);
    ds.appendRow({text("2023100010101"), RtcValue::fromString(QStringLiteral("备注，较长的文字")
                                                                  .toUtf8()),
                  RtcValue::fromFloat(95.5), RtcValue::fromCurrency(RtcCurrency{125000}),
                  RtcValue::fromDateTime(QDateTime(QDate(2023, 9, 20), QTime(8, 30)))});
    // The second row has only kh set, so every other column must come back null.
    ds.appendRow({text("B"), {}, {}, {}, {}});
    auto sys = [&](const QString &table, const RtcDataSet &data) {
        return call("sysfunction", {{"method", RtcValue::fromInteger(4)},
                                    {"TBNAME", RtcValue::fromString(table.toUtf8())},
                                    {"TBVALUE", RtcValue(data)}});
    };
    checkSysFunctionReply(*sys(QStringLiteral("saved"), ds));
    // Descending order puts "B" before "2023100010101", because '2' sorts below 'B'. That is why
    // row 0 is the all-null row.
    auto back = call("SELECT", {{"sql", text("select * from saved order by kh desc")}});
    const RtcDataSet &got = back->asDataSet();
    QCOMPARE(got.rowCount(), 2);
    QCOMPARE(got.value(0, 0).asText(), QStringLiteral("B"));
    QCOMPARE(got.value(1, 0).asText(), QStringLiteral("2023100010101")); // longer than its size
    QCOMPARE(got.value(1, 1).asText(), QStringLiteral("备注，较长的文字"));
    QCOMPARE(got.value(1, 2).asFloat(), 95.5);
    QCOMPARE(got.value(1, 3).asCurrency().scaled, 125000);
    QCOMPARE(got.value(1, 4).asDateTime().time(), QTime(8, 30));
    for (int f = 1; f < 5; ++f)
        QVERIFY(got.value(0, f).isNull()); // nulls stay nulls, not empty or zero
    // The DateTime type survives the round trip and is not narrowed to a date.
    QCOMPARE(fieldTypeName(got.field(4).type), fieldTypeName(ft_DateTime));

    // An empty dataset gives an empty table with the fields.
    RtcDataSet empty;
    empty.addField(QStringLiteral("a"), ft_Integer);
    checkSysFunctionReply(*sys(QStringLiteral("empty_one"), empty));
    QCOMPARE(rows("SELECT count(*) FROM empty_one").rows[0][0].toLongLong(), 0);
    // Saving again to an existing table is refused, just as for method 3.
    QCOMPARE(sys(QStringLiteral("saved"), ds)->type(), rtc_Exception);
}

void TstDataService::mergeIntoLeft()
{
    // A right-hand table with the first two kh values of school 10002 and one kh that matches
    // nothing, written through method 4.
    RtcDataSet marks;
    marks.addField(QStringLiteral("khm"), ft_WideString, 20);
    marks.addField(QStringLiteral("remark"), ft_WideString, 20);
    const ResultSet two = rows(QStringLiteral(
            "SELECT kh FROM zxxsxx WHERE groupid = '10002' ORDER BY kh"));
    marks.appendRow({text(two.rows[0][0].toString()), text(QStringLiteral("缺考"))});
    marks.appendRow({text(two.rows[1][0].toString()), text(QStringLiteral("免考"))});
    marks.appendRow({text("no-such-kh"), text("x")});
    checkSysFunctionReply(*call("sysfunction", {{"method", RtcValue::fromInteger(4)},
                                                {"TBNAME", RtcValue::fromString("marks")},
                                                {"TBVALUE", RtcValue(marks)}}));
    // Method 5 runs lsql and rsql, pairs rows on left=right key fields, and writes the right
    // column into the left column, as in BZ=remark.
    auto merge = [&](const QString &keys, const QString &writes) {
        return call("sysfunction", {{"method", RtcValue::fromInteger(5)},
                                    {"lsql", text("select kh, BZ from zxxsxx where groupid='10002'")},
                                    {"rsql", text("select khm, remark from marks")},
                                    {"keyfields", text(keys)},
                                    {"writefields", text(writes)}});
    };
    // The merge reply is checked like a RUNSQL reply.
    checkRunSqlReply(*merge(QStringLiteral("kh=khm"), QStringLiteral("BZ=remark")));
    const ResultSet rs = rows(QStringLiteral(
            "SELECT kh, BZ FROM zxxsxx WHERE BZ IN ('缺考', '免考') ORDER BY kh"));
    // Only the two matched students got a mark; the unmatched right row wrote nothing.
    QCOMPARE(rs.rows.size(), size_t(2));
    QCOMPARE(rs.rows[0][1].toString(), QStringLiteral("缺考"));
    QCOMPARE(rs.rows[1][1].toString(), QStringLiteral("免考"));
    QCOMPARE(rs.rows[0][0].toString(), two.rows[0][0].toString());
    // A right key that rsql does not return is refused, and so is an empty list of fields to
    // write.
    QCOMPARE(merge(QStringLiteral("kh=nosuch"), QStringLiteral("BZ=remark"))->type(),
             rtc_Exception);
    QCOMPARE(merge(QStringLiteral("kh=khm"), QString())->type(), rtc_Exception);
}

void TstDataService::reshape()
{
    // The selected students of every school, with gender and an integer orderby to aggregate.
    const QString sql = QStringLiteral("select groupid, GENDER, orderby from zxxsxx where prj_id='")
            + project + QStringLiteral("' and isselected2=1 order by groupid");
    // Grouping by groupid and GENDER makes each GENDER value a column of its own, filled with
    // count(orderby) per school.
    auto reply = call("RESHAPE", {{"SQL", text(sql)}, {"GROUPFDS", text("groupid|GENDER")},
                                  {"VALUEFDS", text("count(orderby)")}});
    // The reply is a record whose "dataset" member holds the table and whose "tbtitles" member
    // holds a text with the column titles.
    QCOMPARE(reply->type(), rtc_Record);
    const RtcValue &member = reply->asRecord().value(QStringLiteral("dataset"));
    QVERIFY(checkOpenReply(member));
    const RtcDataSet &ds = member.asDataSet();
    QCOMPARE(ds.fieldCount(), 3);
    QCOMPARE(ds.field(0).name, QStringLiteral("groupid"));
    // The order of the gender columns is not fixed, so the names are sorted before they are
    // compared.
    QStringList spread{ds.field(1).name, ds.field(2).name};
    spread.sort();
    QCOMPARE(spread, (QStringList{QStringLiteral("女"), QStringLiteral("男")}));
    QCOMPARE(ds.rowCount(), 3); // 10001, 10002, 10004 have sampled students
    QCOMPARE(ds.value(0, 0).asText(), QStringLiteral("10001"));
    // The two gender counts of school 10001 add up to its 46 selected students.
    QCOMPARE(ds.value(0, 1).asLargeInt() + ds.value(0, 2).asLargeInt(), 46);
    QVERIFY(reply->asRecord().value(QStringLiteral("tbtitles")).asText().contains("groupid="));

    // With one grouping field, each value expression gets a column: count, max, and a bare column
    // name.
    auto plain = call("RESHAPE", {{"SQL", text(sql)}, {"GROUPFDS", text("groupid")},
                                  {"VALUEFDS", text("count(orderby), max(orderby), orderby")}});
    const RtcDataSet &p = plain->asRecord().value(QStringLiteral("dataset")).asDataSet();
    QCOMPARE(p.fieldCount(), 4);
    // Row 1 is school 10002: count 38 and max 38, and its bare orderby sums to 38 × 39 / 2 = 741,
    // as for the values 1 to 38.
    QCOMPARE(p.value(1, 1).asLargeInt(), 38);
    QCOMPARE(p.value(1, 2).asLargeInt(), 38);
    QCOMPARE(p.value(1, 3).asLargeInt(), 38 * 39 / 2); // a number on its own is summed

    // An aggregate name outside the supported set is refused rather than passed to SQL.
    auto bad = call("RESHAPE", {{"SQL", text(sql)}, {"GROUPFDS", text("groupid")},
                                {"VALUEFDS", text("median(orderby)")}});
    QCOMPARE(bad->type(), rtc_Exception);
}

void TstDataService::badCallsGetExceptionReplies_data()
{
    // which selects the parameter list from the vector in badCallsGetExceptionReplies; name is the
    // remote call that receives it.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("which");
    QTest::newRow("unknown call") << "DROPALL" << 0;
    QTest::newRow("missing parameter") << "SELECT" << 1;
    QTest::newRow("number for text") << "SELECT" << 2;
    QTest::newRow("bad SQL") << "SELECT" << 3;
    QTest::newRow("select that writes") << "SELECT" << 4;
    QTest::newRow("unknown method") << "sysfunction" << 5;
    QTest::newRow("text for method") << "sysfunction" << 6;
    QTest::newRow("delta of wrong shape") << "SUBMIT" << 7;
    QTest::newRow("table name with SQL") << "SUBMIT" << 8;
    QTest::newRow("reshape that writes") << "RESHAPE" << 9;
    QTest::newRow("method 3 query that writes") << "sysfunction" << 10;
    QTest::newRow("method 5 query that writes") << "sysfunction" << 11;
    QTest::newRow("8-bit text not UTF-8") << "sysfunction" << 12;
}

void TstDataService::badCallsGetExceptionReplies()
{
    QFETCH(QString, name);
    QFETCH(int, which);
    // A valid-shaped delete log, so the only fault in case 8 is the table name.
    const RtcValue log = changeLog({{"_id", ft_WideString, 24, true}}, {3}, {{text("x")}});
    // The cases in index order: no parameters, a misnamed sql, a number for sql, an unknown table,
    // a SELECT that deletes, method 9, method as text, a Delta that is text, a table name that
    // carries a second statement, three "returning" statements given where a query is expected,
    // and a table name in a non-UTF-8 encoding.
    const std::vector<Params> params = {
        {},
        {{"sqltext", text("select 1")}},
        {{"sql", RtcValue::fromInteger(7)}},
        {{"sql", text("select * from no_such_table")}},
        {{"sql", text("delete from zxxsxx")}},
        {{"method", RtcValue::fromInteger(9)}},
        {{"method", text("3")}},
        {{"TBNAME", text("zxxsxx")}, {"KEYFIELDS", text("")}, {"Delta", text("[]")}},
        {{"TBNAME", text("zxxsxx; DROP TABLE USER_INFO")}, {"KEYFIELDS", text("")},
         {"Delta", log}},
        {{"SQL", text("delete from zxxsxx returning groupid")}, {"GROUPFDS", text("groupid")},
         {"VALUEFDS", text("count(groupid)")}},
        {{"method", RtcValue::fromInteger(3)}, {"TBNAME", RtcValue::fromString("gone")},
         {"SQL", RtcValue::fromString("delete from zxxsxx returning groupid")},
         {"CONSTVALUE", RtcValue::fromString("")}},
        {{"method", RtcValue::fromInteger(5)},
         {"lsql", text("delete from zxxsxx returning kh, BZ")},
         {"rsql", text("select kh, BZ from zxxsxx")}, {"keyfields", text("kh")},
         {"writefields", text("BZ")}},
        {{"method", RtcValue::fromInteger(3)},
         {"TBNAME", RtcValue::fromString(QByteArray("\xd1\xa7\xc9\xfa", 4))}, // GBK
         {"SQL", RtcValue::fromString("select 1 as one")},
         {"CONSTVALUE", RtcValue::fromString("")}},
    };
    // Counting the students before and after shows that none of the calls changed the table, even
    // the ones whose SQL deletes.
    const qint64 students = rows("SELECT count(*) FROM zxxsxx").rows[0][0].toLongLong();
    auto reply = call(name, params[size_t(which)]);
    QCOMPARE(reply->type(), rtc_Exception);
    QVERIFY(!reply->exceptionText().isEmpty());
    QCOMPARE(rows("SELECT count(*) FROM zxxsxx").rows[0][0].toLongLong(), students);
    // USER_INFO still exists after the table name that carried a DROP statement.
    QVERIFY(!m_db->storage()->connect()->findTable("USER_INFO").isEmpty());
}

void TstDataService::badHttpKeepsServing()
{
    httplib::Client http("127.0.0.1", m_service->port());
    const RtcRequest good{QStringLiteral("SELECT"), [] {
                              RtcRecord r;
                              r.setText(QStringLiteral("sql"), QStringLiteral("select 1 as one"));
                              return r;
                          }()};
    // A valid encoded SELECT request, reused for the good cases and, cut short, for the truncated
    // one.
    const QByteArray body = encodeRequest(good);
    const std::string goodBody(body.constData(), size_t(body.size()));
    const std::string type = rtcContentType;
    // Valid compression around three bytes that do not decode, so the failure lies in the payload
    // and not in decompression.
    const QByteArray notCbor = compressBody(QByteArray("\xff\xff\xff", 3));

    // Each case sends one request and names the status it expects; all of them share one HTTP
    // client, so one connection faces every bad request in turn.
    struct Case { const char *what; std::function<httplib::Result()> send; int status; };
    const Case cases[] = {
        {"not zstd", [&] { return http.Post("/dbservice", "garbage", type); }, 400},
        {"not CBOR", [&] { return http.Post("/dbservice", notCbor.toStdString(), type); }, 400},
        {"empty", [&] { return http.Post("/dbservice", "", type); }, 400},
        {"truncated", [&] { return http.Post("/dbservice", goodBody.substr(0, 9), type); }, 400},
        {"unknown session", [&] {
             // A well-formed session header that the service never issued gives 401 and not 400.
             return http.Post("/dbservice", {{sessionHeader, std::string(64, 'a')}}, goodBody,
                              type); }, 401},
        {"other path", [&] { return http.Post("/other", goodBody, type); }, 404},
        {"other method", [&] { return http.Get("/dbservice"); }, 405},
        {"good", [&] { return http.Post("/dbservice", goodBody, type); }, 200},
    };
    for (const Case &c : cases) {
        auto res = c.send();
        // A null result means the transport failed, for example because the service stopped
        // answering.
        QVERIFY2(res, c.what);
        QVERIFY2(res->status == c.status,
                 qPrintable(QStringLiteral("%1: %2").arg(c.what).arg(res->status)));
    }
    // Oversized bodies are refused before they are read, and the service still answers.
    DataServiceConfig small;
    small.port = 0;
    small.limits.maxBodyBytes = 1024;
    DataService tight(m_db->storage(), small);
    httplib::Client smallHttp("127.0.0.1", tight.start());
    auto big = smallHttp.Post("/dbservice", std::string(4096, 'x'), type);
    QVERIFY(big);
    QCOMPARE(big->status, 413);
    // The good request, shorter than the limit, still succeeds afterwards and opens a new session
    // with a 64-character id.
    auto ok = smallHttp.Post("/dbservice", goodBody, type);
    QVERIFY(ok);
    QCOMPARE(ok->status, 200);
    QCOMPARE(ok->get_header_value(sessionHeader).size(), size_t(64));
    const RtcValue v = decodeReply(QByteArray::fromStdString(ok->body));
    QCOMPARE(v.asDataSet().value(0, 0).asLargeInt(), 1);
}

void TstDataService::callLogHoldsNoSecrets()
{
    // The password hash is written into the query text, so the log must be shown not to repeat it.
    const QString pwd = md5Hex(QString::fromLatin1(demoPassword));
    auto reply = call("SELECT", {{"sql", text("select * from USER_INFO where USR='zx10001' and "
                                              "PWD='" + pwd + "'")}});
    QCOMPARE(reply->asDataSet().rowCount(), 1);
    // A failing query with a literal in it, then an unknown sysfunction method. Together with the
    // first call that gives three log entries, since cleanup emptied m_log.
    call("SELECT", {{"sql", text("select * from no_such_table where secret='s3cr3t'")}});
    call("sysfunction", {{"method", RtcValue::fromInteger(9)}});
    // The lock is held while reading, because the service writes the log from its own threads.
    std::lock_guard lock(m_logMutex);
    QCOMPARE(m_log.size(), 3);
    QCOMPARE(m_log[0].call, QStringLiteral("SELECT"));
    QCOMPARE(m_log[0].rows, 1);
    QCOMPARE(m_log[0].outcome, QStringLiteral("dataset"));
    QCOMPARE(m_log[1].outcome, QStringLiteral("exception"));
    // sysfunction calls are logged with their method number.
    QCOMPARE(m_log[2].call, QStringLiteral("sysfunction/9"));
    const QString session = QString::fromLatin1(m_client->sessionId());
    // No entry's text may contain the hash, the literal, the table name or the raw session id. Yet
    // every entry shares one session value, so the log tags the session without printing its id.
    for (const CallLogEntry &e : m_log) {
        const QString line = e.toString();
        QVERIFY(!line.contains(pwd));
        QVERIFY(!line.contains(QStringLiteral("s3cr3t")));
        QVERIFY(!line.contains(QStringLiteral("USER_INFO"), Qt::CaseInsensitive));
        QVERIFY(!line.contains(session));
        QCOMPARE(e.session, m_log[0].session);
        QVERIFY(e.ms >= 0);
    }
}

void TstDataService::embeddedOnFreePorts()
{
    DataServiceConfig cfg;
    cfg.port = 0;
    // Two services with port 0 each bind a free port of their own, so the ports differ.
    DataService a(m_db->storage(), cfg), b(m_db->storage(), cfg);
    const int pa = a.start(), pb = b.start();
    QVERIFY(pa > 0 && pb > 0 && pa != pb);
    // The same port twice is refused, not shared.
    cfg.port = pa;
    // A service asked for a port that is already bound throws Error from start().
    DataService clash(m_db->storage(), cfg);
    QVERIFY_THROWS_EXCEPTION(Error, clash.start());
    // A second stop() is harmless, and after stopping, port() reports 0.
    a.stop();
    a.stop();
    QCOMPARE(a.port(), 0);
    // The port is free again for a new service.
    DataService again(m_db->storage(), cfg);
    QCOMPARE(again.start(), pa);
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TstDataService)
#include "tst_dataservice.moc"
