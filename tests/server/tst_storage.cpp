// Runs against SQLite by default and against PostgreSQL with KV_TEST_BACKEND=pg: both
// backends must give the same answers.
#include "cells.h"
#include "demodata.h"
#include "kverror.h"
#include "rtccells.h"
#include "rtccodec.h"
#include "sqlitestorage.h"
#include "storage.h"
#include "testdb.h"

#include <QtTest>

#include <atomic>
#include <random>
#include <thread>

using namespace kv;

class TstStorage : public QObject
{
    Q_OBJECT

private slots:
    void columnTypesAndValues();
    void computedColumns();
    void refusedStatements();
    void rollbackDropsChanges();
    void catalogueLookup();
    void sqliteCommitsSyncAsSet();
    void poolLendsAtMostItsSize();
    void streamedRowsEqualHeldRows();
    void replySentWhileQueryRuns();
    void demoSignInQuery_data();
    void demoSignInQuery();
    void demoSchoolAndStudents();
    void utf8CheckAgreesWithQt();
    void measuredTextSizeIsUtf16Length();
};

void TstStorage::columnTypesAndValues()
{
    KV_TEST_DATABASE(db);
    auto conn = db->storage()->connect();
    // The binary column type is spelled differently on the two backends.
    const QString blob = db->isPostgres() ? QStringLiteral("BYTEA") : QStringLiteral("BLOB");
    conn->executeScript(QStringLiteral(
            "CREATE TABLE typed (v VARCHAR(20) NOT NULL, c CHAR(4), t TEXT, i INT, b BIGINT, "
            "s SMALLINT, f DOUBLE PRECISION, n NUMERIC(10,2), bo BOOLEAN, d DATE, "
            "ts TIMESTAMP, tm TIME, bl %1)").arg(blob));
    // Each backend's own parameter mark for positions 1 to 13, one per column.
    QStringList marks;
    for (int i = 1; i <= 13; ++i)
        marks << conn->placeholder(i);
    const QString insert = QStringLiteral("INSERT INTO typed VALUES (%1)").arg(marks.join(','));
    // The explicit length keeps the embedded zero byte, which a plain literal would end at.
    const QByteArray bytes("\x00\x01\xff\x7f", 4);
    // The 250 ms checks that fractional seconds survive the round trip.
    const QDateTime ts(QDate(2023, 9, 1), QTime(8, 30, 5, 250), Qt::UTC);
    conn->execute(insert, {QStringLiteral("张三"), QStringLiteral("abcd"),
                           QStringLiteral("欧阳志强"), 7, Q_INT64_C(9000000000), 3, 2.25, 12.5,
                           true, QDate(2023, 9, 1), ts, QTime(14, 5, 0), bytes});
    // Only the NOT NULL column v has a value, so every other cell of this row must come back null.
    conn->execute(insert, {QStringLiteral("x"), QVariant(), QVariant(), QVariant(), QVariant(),
                           QVariant(), QVariant(), QVariant(), QVariant(), QVariant(),
                           QVariant(), QVariant(), QVariant()});

    // Descending order on v is expected to put the full row first and the "x" row second.
    const ResultSet rs = conn->query(QStringLiteral("SELECT * FROM typed ORDER BY v DESC"));
    // Sizes follow the declaration: VARCHAR(20) gives 20 and CHAR(4) gives 4. TEXT t gets 4, the
    // character length of its value, and NUMERIC(10,2) gives its scale, 2. Every integer type
    // comes back as qint64.
    struct Expect { const char *name; TRtcFieldTypes type; int size; bool required; QVariant v; };
    const Expect expect[] = {
        {"v", ft_WideString, 20, true, QStringLiteral("张三")},
        {"c", ft_FixedWideChar, 4, false, QStringLiteral("abcd")},
        {"t", ft_WideString, 4, false, QStringLiteral("欧阳志强")},
        {"i", ft_Integer, 0, false, qint64(7)},
        {"b", ft_Largeint, 0, false, Q_INT64_C(9000000000)},
        {"s", ft_Smallint, 0, false, qint64(3)},
        {"f", ft_Float, 0, false, 2.25},
        {"n", ft_BCD, 2, false, 12.5},
        {"bo", ft_Boolean, 0, false, true},
        {"d", ft_Date, 0, false, QDate(2023, 9, 1)},
        {"ts", ft_DateTime, 0, false, ts},
        {"tm", ft_Time, 0, false, QTime(14, 5, 0)},
        {"bl", ft_Blob, 0, false, bytes},
    };
    QCOMPARE(rs.columns.size(), qsizetype(std::size(expect)));
    QCOMPARE(rs.rows.size(), size_t(2));
    for (int c = 0; c < rs.columns.size(); ++c) {
        const Expect &e = expect[c];
        const Column &col = rs.columns[c];
        QCOMPARE(col.name, QString::fromLatin1(e.name));
        QCOMPARE(fieldTypeName(col.type), fieldTypeName(e.type));
        QCOMPARE(col.size, e.size);
        QCOMPARE(col.required, e.required);
        QCOMPARE(col.table.toLower(), QStringLiteral("typed"));
        const QVariant got = rs.rows[0][c];
        QVERIFY2(got.typeId() == e.v.typeId() || (got.typeId() == QMetaType::LongLong
                                                  && e.v.typeId() == QMetaType::LongLong),
                 e.name);
        QVERIFY2(sameCell(got, e.v), qPrintable(QStringLiteral("%1: %2").arg(e.name,
                                                                          got.toString())));
        // Column 0 is v, which is never null, so the null check starts at column 1.
        if (c > 0)
            QVERIFY2(!rs.rows[1][c].isValid(), e.name); // nulls stay nulls
    }
}

void TstStorage::computedColumns()
{
    KV_TEST_DATABASE(db);
    auto conn = db->storage()->connect();
    conn->executeScript(QStringLiteral("CREATE TABLE t (a INT)"));
    // count(*) over an empty table gives 0, and computed columns have no table. 'abc' gets size 3
    // from its value, and count(*) is typed Largeint.
    const ResultSet rs = conn->query(
            QStringLiteral("SELECT count(*) AS n, 'abc' AS s, 1.5 AS f FROM t"));
    QCOMPARE(rs.columns.size(), 3);
    QCOMPARE(fieldTypeName(rs.columns[0].type), fieldTypeName(ft_Largeint));
    QCOMPARE(fieldTypeName(rs.columns[1].type), fieldTypeName(ft_WideString));
    QCOMPARE(rs.columns[1].size, 3);
    QCOMPARE(fieldTypeName(rs.columns[2].type), fieldTypeName(ft_Float));
    QVERIFY(rs.columns[0].table.isEmpty());
    QCOMPARE(rs.rows[0][0].toLongLong(), 0);
    QCOMPARE(rs.rows[0][2].toDouble(), 1.5);
}

void TstStorage::refusedStatements()
{
    KV_TEST_DATABASE(db);
    auto conn = db->storage()->connect();
    conn->executeScript(QStringLiteral("CREATE TABLE t (a INT)"));
    // Each statement must throw StorageError with a non-empty message; a second statement is
    // refused rather than the first being run.
    const QString cases[] = {
        QStringLiteral("SELECT 1; DELETE FROM t"),  // a second statement is never ignored
        QStringLiteral("SELECT * FROM no_such_table"),
        QStringLiteral("SELEKT 1"),
    };
    for (const QString &sql : cases) {
        try {
            conn->query(sql);
            QFAIL(qPrintable(sql));
        } catch (const StorageError &e) {
            QVERIFY2(!e.message().isEmpty(), qPrintable(sql));
        }
    }
    // The connection still works after the errors.
    QCOMPARE(conn->query(QStringLiteral("SELECT count(*) FROM t")).rows.size(), size_t(1));
}

void TstStorage::rollbackDropsChanges()
{
    KV_TEST_DATABASE(db);
    auto conn = db->storage()->connect();
    conn->executeScript(QStringLiteral("CREATE TABLE t (a INT)"));
    // The rollback drops the row with 1, so only the 2 remains; execute returns the number of rows
    // affected.
    conn->begin();
    conn->execute(QStringLiteral("INSERT INTO t VALUES (%1)").arg(conn->placeholder(1)), {1});
    conn->rollback();
    conn->begin();
    QCOMPARE(conn->execute(QStringLiteral("INSERT INTO t VALUES (2)")), 1);
    conn->commit();
    const ResultSet rs = conn->query(QStringLiteral("SELECT a FROM t"));
    QCOMPARE(rs.rows.size(), size_t(1));
    QCOMPARE(rs.rows[0][0].toLongLong(), 2);
}

void TstStorage::catalogueLookup()
{
    KV_TEST_DATABASE(db);
    auto conn = db->storage()->connect();
    conn->executeScript(QStringLiteral("CREATE TABLE zxxsxx (NAME VARCHAR(50) NOT NULL, kh INT)"));
    // The name is resolved case-insensitively to the stored spelling. Text that is not a plain
    // user table name, such as an injected statement or SQLite's own catalogue, resolves to
    // nothing.
    const QString stored = conn->findTable(QStringLiteral("ZXXSXX"));
    QCOMPARE(stored.toLower(), QStringLiteral("zxxsxx"));
    QVERIFY(conn->findTable(QStringLiteral("zxxsxx; DROP TABLE zxxsxx")).isEmpty());
    QVERIFY(conn->findTable(QStringLiteral("sqlite_master")).isEmpty());
    const QList<Column> cols = conn->tableColumns(stored);
    QCOMPARE(cols.size(), 2);
    QCOMPARE(cols[0].name.toLower(), QStringLiteral("name"));
    QCOMPARE(fieldTypeName(cols[0].type), fieldTypeName(ft_WideString));
    QCOMPARE(cols[0].size, 50);
    QVERIFY(cols[0].required);
    QCOMPARE(fieldTypeName(cols[1].type), fieldTypeName(ft_Integer));
}

// A commit the client was told of survives a power loss unless the service is set to trade
// that for speed.
void TstStorage::sqliteCommitsSyncAsSet()
{
    KV_TEST_DATABASE(db);
    // Only the SQLite backend has the synchronous setting; on PostgreSQL the test is skipped.
    auto *sqlite = dynamic_cast<SqliteStorage *>(db->storage().get());
    if (!sqlite)
        QSKIP("SQLite only");
    // Each read opens a new connection, so the checks show that a setting applies to connections
    // opened after it.
    auto pragma = [&] {
        return db->storage()->connect()->query(QStringLiteral("PRAGMA synchronous"))
                .rows.front()[0].toInt();
    };
    // FULL is the default and reads back as 2, NORMAL as 1. A lower-case name is accepted, while
    // OFF is refused with StorageError and leaves the previous setting in place.
    QCOMPARE(sqlite->synchronous(), QStringLiteral("FULL"));
    QCOMPARE(pragma(), 2);
    sqlite->setSynchronous(QStringLiteral("normal"));
    QCOMPARE(pragma(), 1);
    QVERIFY_THROWS_EXCEPTION(StorageError, sqlite->setSynchronous(QStringLiteral("OFF")));
    QCOMPARE(sqlite->synchronous(), QStringLiteral("NORMAL"));
}

void TstStorage::poolLendsAtMostItsSize()
{
    KV_TEST_DATABASE(db);
    db->storage()->connect()->executeScript(QStringLiteral("CREATE TABLE t (a INT)"));
    // Eight threads share a pool of two, each taking 20 leases. out counts the leases held at this
    // moment and most keeps the highest value seen, which must never exceed two.
    ConnectionPool pool(db->storage(), 2);
    std::atomic<int> out{0}, most{0}, done{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                auto lease = pool.acquire();
                const int now = ++out;
                int seen = most.load();
                // On failure compare_exchange_weak reloads seen, so the loop stops once most is at
                // least now.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                lease->query(QStringLiteral("SELECT count(*) FROM t"));
                // out is lowered before the lease is returned at the end of the iteration, so the
                // count never runs behind the pool.
                --out;
            }
            ++done;
        });
    for (auto &w : workers)
        w.join();
    QCOMPARE(done.load(), 8);
    QVERIFY(most.load() <= 2);
}

void TstStorage::streamedRowsEqualHeldRows()
{
    // The reply written straight from the cursor must be the dataset that the rows held in
    // memory give: same fields, types, sizes, nulls and values.
    KV_TEST_DATABASE(db);
    auto conn = db->storage()->connect();
    createDemoData(*conn);
    conn->executeScript(QStringLiteral(
            "CREATE TABLE mixed (t TEXT, n NUMERIC(10,0), d NUMERIC(8,2), f REAL, ok BOOLEAN, "
            "at TIMESTAMP)"));
    conn->executeScript(QStringLiteral(
            "INSERT INTO mixed VALUES ('长一些的文字𠀀', 12, 3.25, 0.5, TRUE, "
            "'2023-09-01 08:00:00'); INSERT INTO mixed VALUES (NULL, NULL, NULL, NULL, NULL, "
            "NULL)"));
    const QString queries[] = {
        QStringLiteral("SELECT * FROM zxxsxx ORDER BY _id"),
        QStringLiteral("SELECT * FROM mixed ORDER BY t"),
        QStringLiteral("SELECT groupid, count(*) AS n, max(NAME) AS top FROM zxxsxx "
                       "GROUP BY groupid ORDER BY groupid"),
        QStringLiteral("SELECT * FROM zxxsxx WHERE 1 = 0"),
    };
    for (const QString &sql : queries) {
        DataSetEncoder encoder;
        // The rows go from the cursor straight into the encoder, and the row count is returned.
        // take() yields the encoded reply, which is decoded and compared below with the rows held
        // in memory.
        const qint64 rows = conn->readOnlyQuery(sql, encoder);
        const QByteArray bytes = encoder.take();
        const RtcValue streamed = decodeRtcValue(bytes);
        // The reply states its row count, so that a client can load it as it decodes.
        struct CountingSink : RtcDataSetSink
        {
            qsizetype stated = -1, seen = 0;
            void begin(const QList<RtcFieldDef> &, qsizetype n) override { stated = n; }
            void row(const RtcCellView *, int) override { ++seen; }
            void end() override {}
        } sink;
        bool rowByRow = false;
        // The compressed reply is decoded row by row into the sink. The count stated at the start
        // must equal both the rows delivered and the count readOnlyQuery returned.
        decodeReply(compressBody(bytes), {}, sink, &rowByRow);
        QVERIFY(rowByRow);
        QCOMPARE(sink.stated, qsizetype(rows));
        QCOMPARE(sink.seen, qsizetype(rows));
        const RtcDataSet held = toRtcDataSet(conn->readOnlyQuery(sql));
        QCOMPARE(rows, qint64(held.rowCount()));
        QCOMPARE(streamed.asDataSet().fields(), held.fields());
        QVERIFY2(streamed.asDataSet() == held, qPrintable(sql));
    }
    // A result beyond what a client takes stops the query with a clear error.
    DataSetEncoder fewRows(10), fewBytes(1000000, 2000);
    QVERIFY_THROWS_EXCEPTION(Error, conn->readOnlyQuery(queries[0], fewRows));
    QVERIFY_THROWS_EXCEPTION(Error, conn->readOnlyQuery(queries[0], fewBytes));
}

void TstStorage::replySentWhileQueryRuns()
{
    KV_TEST_DATABASE(db);
    auto conn = db->storage()->connect();
    // Text without a declared size, its longest value last: only the end can state it.
    conn->executeScript(QStringLiteral("CREATE TABLE many (id INTEGER, note TEXT, score DOUBLE "
                                       "PRECISION)"));
    // 80000 rows built with each backend's own series syntax; the longest note, 7 characters, is
    // in the last row, so only the end of the result can give the column's size.
    conn->executeScript(db->isPostgres()
            ? QStringLiteral("INSERT INTO many SELECT i, CASE WHEN i = 80000 THEN '最长的一条备注' "
                             "ELSE 'n' || (i % 7) END, i / 4.0 FROM generate_series(1, 80000) i")
            : QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < 80000) INSERT INTO many SELECT i, CASE WHEN i = 80000 "
                             "THEN '最长的一条备注' ELSE 'n' || (i % 7) END, i / 4.0 FROM n"));
    const QString sql = QStringLiteral("SELECT * FROM many ORDER BY id");

    // Records every piece sent. With failAt set, the send that would make failAt pieces held
    // throws instead, as a broken connection would.
    struct Channel : ReplyChannel
    {
        QList<QByteArray> pieces;
        int failAt = -1;
        bool open() const override { return true; }
        void send(QByteArrayView cbor) override
        {
            if (pieces.size() == failAt)
                throw Error(QStringLiteral("连接已断开"));
            pieces << cbor.toByteArray();
        }
    } channel;
    // With an open channel the encoder sends pieces while the query is still running; streamed()
    // reports that it did, and 80000 rows must give more than three pieces.
    DataSetEncoder encoder(RtcLimits().maxRows, RtcLimits().maxDecodedBytes, &channel);
    const qint64 rows = conn->readOnlyQuery(sql, encoder);
    QCOMPARE(rows, 80000);
    QVERIFY(encoder.streamed());
    QVERIFY2(channel.pieces.size() > 3, qPrintable(QString::number(channel.pieces.size())));
    // The pieces and the rest are one value: the dataset a whole reply carries.
    const QByteArray rest = encoder.take();
    const QByteArray cbor = channel.pieces.join() + rest;
    const RtcDataSet held = toRtcDataSet(conn->readOnlyQuery(sql));
    const RtcValue decoded = decodeRtcValue(cbor);
    QCOMPARE(decoded.asDataSet().fields(), held.fields());
    QVERIFY(decoded.asDataSet() == held);
    QCOMPARE(held.field(1).size, 7);

    // Compressed piece by piece and decoded as the pieces arrive: rows, then the end.
    struct Sink : RtcDataSetSink
    {
        qsizetype stated = -2, seen = 0, settled = -1;
        QList<RtcFieldDef> fields;
        bool ended = false;
        void begin(const QList<RtcFieldDef> &, qsizetype n) override { stated = n; }
        void row(const RtcCellView *, int) override { ++seen; }
        void settle(const QList<RtcFieldDef> &f, qsizetype n) override
        {
            fields = f;
            settled = n;
        }
        void end() override { ended = true; }
    } sink;
    // Each sent piece is compressed on its own and the rest with last(). The decoder must deliver
    // some rows, but not all, before the end. settle then gives the final fields and count of
    // 80000, and finish reports a null result with streamed set.
    RtcBodyCompressor packer;
    RtcReplyDecoder decoder({}, sink);
    qsizetype seenBeforeEnd = 0;
    for (const QByteArray &piece : std::as_const(channel.pieces))
        decoder.feed(packer.piece(piece));
    seenBeforeEnd = sink.seen;
    decoder.feed(packer.last(rest));
    bool streamed = false;
    QVERIFY(decoder.finish(&streamed).isNull());
    QVERIFY(streamed && sink.ended);
    QVERIFY(seenBeforeEnd > 0 && seenBeforeEnd < 80000);
    QCOMPARE(sink.seen, 80000);
    QCOMPARE(sink.settled, 80000);
    QCOMPARE(sink.fields, held.fields());

    // A connection that fails part-way stops the query with an error.
    Channel broken;
    // The third send throws, so exactly two pieces are kept and the error ends readOnlyQuery.
    broken.failAt = 2;
    DataSetEncoder stopped(RtcLimits().maxRows, RtcLimits().maxDecodedBytes, &broken);
    QVERIFY_THROWS_EXCEPTION(Error, conn->readOnlyQuery(sql, stopped));
    QCOMPARE(broken.pieces.size(), 2);

    // A reply held whole (no channel, or a client that takes no streamed reply) stops at the
    // bound of what the service holds; the same bound streamed is no bound on the reply.
    struct Closed : Channel
    {
        bool open() const override { return false; }
    } closed;
    // With no channel or a closed one, the reply is held whole and bound at 1 << 20 bytes, which
    // 80000 rows exceed; the error names that bound as 1 MB. With an open channel the same bound
    // does not stop the query.
    for (ReplyChannel *to : {static_cast<ReplyChannel *>(nullptr),
                             static_cast<ReplyChannel *>(&closed)}) {
        DataSetEncoder held(RtcLimits().maxRows, RtcLimits().maxDecodedBytes, to, 1 << 20);
        try {
            conn->readOnlyQuery(sql, held);
            QFAIL("a whole reply past the held bound was not refused");
        } catch (const Error &e) {
            QCOMPARE(e.message(), QStringLiteral("查询结果超过 1 MB，请缩小查询范围"));
        }
    }
    Channel open;
    DataSetEncoder streamedOut(RtcLimits().maxRows, RtcLimits().maxDecodedBytes, &open,
                               1 << 20);
    QCOMPARE(conn->readOnlyQuery(sql, streamedOut), 80000);
    QVERIFY(streamedOut.streamed());
}

static QString signInSql(const QString &usr, const QString &pwd, const QString &dept)
{
    // Only the account has its single quotes doubled. The quote row thus stays one literal that
    // matches no account, while the password hash and department go in as they are.
    QString quoted = usr;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QStringLiteral("select * from USER_INFO where USR='%1' and PWD='%2' and "
                          "ATYPE='学校管理员' and deptid='%3' and CREATE_USER='2023_rk'")
            .arg(quoted, pwd, dept);
}

void TstStorage::demoSignInQuery_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("dept");
    QTest::addColumn<int>("rows");
    // The expected counts come from the demo data: a duplicated account gives two rows, and the
    // wrong year, wrong department or wrong password gives none.
    const QString good = QString::fromLatin1(demoPassword);
    QTest::newRow("demo account") << "zx10001" << good << "2" << 1;
    QTest::newRow("wrong password") << "zx10001" << "demo2024" << "2" << 0;
    QTest::newRow("duplicated account") << "zx10004" << good << "2" << 2;
    QTest::newRow("last year's account") << "zx10002old" << good << "2" << 0;
    QTest::newRow("primary school as middle") << "xx20001" << good << "2" << 0;
    QTest::newRow("primary school") << "xx20001" << good << "1" << 1;
    QTest::newRow("quote in account") << "zx10001' or '1'='1" << good << "2" << 0;
}

void TstStorage::demoSignInQuery()
{
    QFETCH(QString, account);
    QFETCH(QString, password);
    QFETCH(QString, dept);
    QFETCH(int, rows);
    KV_TEST_DATABASE(db);
    auto conn = db->storage()->connect();
    createDemoData(*conn);
    const ResultSet rs = conn->query(signInSql(account, md5Hex(password), dept));
    QCOMPARE(int(rs.rows.size()), rows);
    if (rows == 1) {
        QStringList names;
        // Names are compared in lower case because the backends may give a different letter case.
        for (const Column &c : rs.columns)
            names << c.name.toLower();
        QVERIFY(names.contains("user_id"));
        QVERIFY(names.contains("name"));
        QVERIFY(names.contains("deptid"));
    }
}

void TstStorage::demoSchoolAndStudents()
{
    KV_TEST_DATABASE(db);
    auto conn = db->storage()->connect();
    createDemoData(*conn);
    const QString prj = QString::fromLatin1(demoProjectId);
    // Both helpers build queries in the client's own style, limited to the demo project.
    auto school = [&](const QString &table, const QString &code) {
        return conn->query(
                QStringLiteral("select   SELECTEDCOUNT,SX_SELECTEDCOUNT,school_name,region_name,"
                               "groupid,region_code,school_code,PWD from ")
                + table + QStringLiteral(" where     prj_id='") + prj
                + QStringLiteral("' and  school_code='") + code
                + QStringLiteral("' and isselected>0"));
    };
    auto students = [&](const QString &table, const QString &code) {
        return conn->query(
                QStringLiteral("select groupid,STUID,EXAMROOMSEATNUM,STDENT_NO,NAME,kh,BZ,"
                               "MONITORNUM,MONITORNAME,orderby,MONITORNAME_art,orderby_art,BZ,"
                               "GENDER,SCHOOL_NAME, STDENT_CLASS1,wj_url from ")
                + table + QStringLiteral(" where   GROUPID='") + code
                + QStringLiteral("' and isselected2=1  and prj_id='") + prj
                + QStringLiteral("' order by MONITORNAME_art,orderby_art"));
    };
    const ResultSet s1 = school(QStringLiteral("qxzxxxxx"), QStringLiteral("10001"));
    QCOMPARE(s1.rows.size(), size_t(1));
    QCOMPARE(s1.columns.size(), 8);
    QCOMPARE(s1.rows[0][2].toString(), QStringLiteral("城关区第一中学"));
    QCOMPARE(school(QStringLiteral("qxxxxxxx"), QStringLiteral("20001")).rows.size(), size_t(1));
    QCOMPARE(school(QStringLiteral("qxxxxxxx"), QStringLiteral("10001")).rows.size(), size_t(0));

    const ResultSet st = students(QStringLiteral("zxxsxx"), QStringLiteral("10001"));
    QCOMPARE(st.columns.size(), 17);
    QCOMPARE(st.rows.size(), size_t(46)); // the not sampled and other project's are left out
    QString lastKey;
    for (const Row &row : st.rows) {
        QVERIFY(!row[4].toString().isEmpty());
        // The key is MONITORNAME_art (column 10) followed by orderby_art (column 11) zero-padded
        // to six digits, so string order follows numeric order: 7 gives "000007", which sorts
        // before 12's "000012".
        const QString key = row[10].toString()
                + QStringLiteral("%1").arg(row[11].toLongLong(), 6, 10, QLatin1Char('0'));
        QVERIFY(lastKey <= key);
        lastKey = key;
    }
    QCOMPARE(students(QStringLiteral("zxxsxx"), QStringLiteral("10003")).rows.size(), size_t(0));
    QCOMPARE(students(QStringLiteral("xxxsxx"), QStringLiteral("20002")).rows.size(), size_t(27));

    // The same data on every run.
    KV_TEST_DATABASE(again);
    auto conn2 = again->storage()->connect();
    createDemoData(*conn2);
    const QString all = QStringLiteral("SELECT _id, NAME, STUID, kh FROM zxxsxx ORDER BY _id");
    const ResultSet a = conn->query(all), b = conn2->query(all);
    QCOMPARE(a.rows.size(), b.rows.size());
    for (size_t r = 0; r < a.rows.size(); ++r)
        for (int c = 0; c < 4; ++c)
            QCOMPARE(a.rows[r][c].toString(), b.rows[r][c].toString());
}

QTEST_GUILESS_MAIN(TstStorage)
// The check that decides whether a database text goes out as it is: the same verdict as Qt's
// for the edge cases (overlong forms, surrogates, beyond U+10FFFF, cut sequences, ASCII runs
// around them) and for random bytes.
void TstStorage::utf8CheckAgreesWithQt()
{
    QList<QByteArray> cases{"", "abcdefgh", "abcdefghi", "张三", "abcdefg张", "张abcdefgh",
                            "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                            "\xF4\x8F\xBF\xBF", "\xE5\xBC", "abcdefg\xE5\xBC", "\x80",
                            "abcdefgh\xFF", QByteArray("a\0b\0c\0d\0e", 9)};
    // The fixed seed repeats the same random cases on every run; the failure message is the input
    // in hex.
    std::mt19937 random(16);
    for (int i = 0; i < 20000; ++i) {
        // Lengths run from 0 to 23 bytes. A quarter of the bytes are continuation bytes 0x80–0xBF,
        // a quarter are 0xE0–0xFF, and the rest are printable 0x20–0x79.
        QByteArray b(int(random() % 24), Qt::Uninitialized);
        for (char &c : b) {
            const unsigned r = random() % 4;
            // Mostly ASCII and the lead and continuation bytes of Chinese text.
            c = char(r == 0 ? 0x80 + random() % 64 : r == 1 ? 0xE0 + random() % 32
                                                        : 0x20 + random() % 90);
        }
        cases << b;
    }
    for (const QByteArray &b : cases)
        QVERIFY2(isValidUtf8(b.constData(), b.size()) == QUtf8StringView(b).isValidUtf8(),
                 b.toHex().constData());
}

// A text column whose size only its values tell gets the longest value's length in UTF-16
// units, as its QString has: ASCII runs, Chinese, characters beyond the basic plane (two
// units), on both sides of eight-byte boundaries.
void TstStorage::measuredTextSizeIsUtf16Length()
{
    const QStringList values{QStringLiteral("a"), QStringLiteral("abcdefgh"),
                             QStringLiteral("abcdefghijklmnopq"), QStringLiteral("城关区第一中学"),
                             QStringLiteral("ab城关区第一中学cdefgh"), QStringLiteral("😀"),
                             QStringLiteral("abcdefg😀😀xyz"), QStringLiteral("😀😀😀😀😀😀😀😀😀")};
    for (const QString &v : values) {
        DataSetEncoder encoder;
        // Size 0 and a row count of -1 leave the size to be measured from the values.
        encoder.begin({Column{QStringLiteral("t"), ft_WideString, 0}}, -1);
        const QByteArray shorter = QStringLiteral("x").toUtf8();
        const QByteArray utf8 = v.toUtf8();
        // The longest value is the middle cell, so the size must come from every cell, not the
        // first or last. "😀" must give 2 and "城关区第一中学" 7, though the latter is 21 bytes in UTF-8.
        for (const QByteArray &cell : {shorter, utf8, shorter}) {
            encoder.beginRow();
            encoder.text(QUtf8StringView(cell));
        }
        encoder.end();
        const RtcValue reply = decodeRtcValue(encoder.take());
        QCOMPARE(reply.asDataSet().fields().at(0).size, int(v.size()));
    }
}

#include "tst_storage.moc"
