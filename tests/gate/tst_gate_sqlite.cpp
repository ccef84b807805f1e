#include "gatemessages.h"
#include "kverror.h"
#include "sqliteguard.h"

#include <sqlite3.h>

#include <QTemporaryDir>
#include <QtTest>

using namespace kv;

namespace {

// School S1 has two selected students and S2 has one, so per-school reads can be told apart by
// names and counts. USER_INFO and notes exist so tests can check that tables outside the grant
// stay unreadable.
const char *kFixture = R"(
CREATE TABLE qxxxxxxx(prj_id TEXT, school_code TEXT, school_name TEXT, region_name TEXT,
  groupid TEXT, region_code TEXT, SELECTEDCOUNT INT, SX_SELECTEDCOUNT INT, PWD TEXT,
  isselected INT);
INSERT INTO qxxxxxxx VALUES('P','S1','一中','东区','S1','R1',2,0,'schoolpw1',1),
                           ('P','S2','二中','西区','S2','R2',1,0,'schoolpw2',1);
CREATE TABLE xxxsxx(GROUPID TEXT, STUID TEXT, EXAMROOMSEATNUM TEXT, STDENT_NO TEXT, NAME TEXT,
  kh TEXT, BZ TEXT, MONITORNUM TEXT, MONITORNAME TEXT, orderby INT, MONITORNAME_art TEXT,
  orderby_art INT, GENDER TEXT, SCHOOL_NAME TEXT, STDENT_CLASS1 TEXT, wj_url TEXT,
  isselected2 INT, prj_id TEXT);
INSERT INTO xxxsxx VALUES
 ('S1','u1','','1','张三','K1','','','',1,'A',1,'男','一中','1班','',1,'P'),
 ('S1','u2','','2','李四','K2','','','',2,'A',2,'女','一中','1班','',1,'P'),
 ('S2','u3','','1','王五','K3','','','',1,'A',1,'男','二中','2班','',1,'P');
CREATE TABLE USER_INFO(USR TEXT, PWD TEXT, ATYPE TEXT, deptid TEXT, CREATE_USER TEXT,
  user_id TEXT, name TEXT);
INSERT INTO USER_INFO VALUES('S1','$argon2id$x','学校管理员','2','2023_rk','S1','一中');
CREATE TABLE notes(body TEXT);
INSERT INTO notes VALUES('private');
)";

// Everything stored, as one text, read by a connection that no guard touches.
QString snapshot(const QString &path)
{
    // A separate read-only handle sees only what is stored, because temp views made on m_db belong
    // to that connection alone.
    sqlite3 *db;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    QString all;
    // sqlite_master is included so that any table or view created in main also changes the
    // snapshot text.
    for (const char *t : {"qxxxxxxx", "xxxsxx", "USER_INFO", "notes", "sqlite_master"}) {
        sqlite3_stmt *s;
        sqlite3_prepare_v2(db, QByteArray("SELECT * FROM ") + t, -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(s); ++c)
                all += QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s, c)))
                       + '|';
            // Cells end in '|' and rows end in '\n', so two snapshots compare equal only if every
            // stored value matches.
            all += '\n';
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return all;
}

} // namespace

// Slots run in declaration order and share m_db, so a test that changes m_config must restore it
// for the tests after it.
class TestGateSqlite : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Path of the fixture file inside m_dir, which is removed when the test object is destroyed.
    QString m_path;
    // Read-write connection used by every read test; writeGrantAllowsOnlyItsTables opens its own.
    sqlite3 *m_db = nullptr;
    GateConfig m_config = GateConfig::defaults();
    // Default session: school S1 in the role that GateConfig::defaults grants reads to, so the
    // read tests get rows back.
    GateIdentity m_school{"S1", "S1", "一中", "1", "学校管理员"};

    // Runs a client's text through a read guard; rows as "a|b" texts, or the refusal text.
    QStringList read(const QString &sql, const GateIdentity *who = nullptr)
    {
        // A new guard per call means each call sets up and tears down for its own identity; the
        // school-switching loop below relies on this.
        SqliteGuard guard(m_db, m_config, who ? *who : m_school);
        // Refused text throws Error here, before any step, and the refused cases catch it.
        sqlite3_stmt *s = guard.prepare(sql);
        QStringList rows;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            QStringList cells;
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                // SQL NULL becomes "<null>" so a hidden column such as PWD is distinguishable from
                // the many empty strings in the fixture.
                cells << (sqlite3_column_type(s, c) == SQLITE_NULL
                              ? QStringLiteral("<null>")
                              : QString::fromUtf8(reinterpret_cast<const char *>(
                                  sqlite3_column_text(s, c))));
            }
            rows << cells.join('|');
        }
        // Finalize before any throw so the statement is released even when stepping failed, for
        // example on a timeout.
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE)
            throw Error(guard.stepError(rc));
        return rows;
    }

private slots:
    void initTestCase()
    {
        m_path = m_dir.filePath("exam.db");
        sqlite3 *rw;
        // The fixture is written by a throwaway connection and closed, so m_db starts with no
        // statement or temp state of its own.
        QCOMPARE(sqlite3_open(m_path.toUtf8().constData(), &rw), SQLITE_OK);
        QCOMPARE(sqlite3_exec(rw, kFixture, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(rw);
        // Without SQLITE_OPEN_CREATE this open fails unless the fixture file already exists.
        QCOMPARE(sqlite3_open_v2(m_path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE,
                                 nullptr),
                 SQLITE_OK);
        hardenSqliteConnection(m_db);
    }
    void cleanupTestCase() { sqlite3_close(m_db); }

    void workspaceQueriesSeeOwnSchoolOnly()
    {
        const QStringList school = read(
            "select   SELECTEDCOUNT,SX_SELECTEDCOUNT,school_name,region_name,groupid,region_code,"
            "school_code,PWD from qxxxxxxx where     prj_id='P' and  school_code='S1' and "
            "isselected>0");
        // PWD reads as <null> although the stored row holds a password text.
        QCOMPARE(school, QStringList{"2|0|一中|东区|S1|R1|S1|<null>"});
        // Asking for another school's row finds nothing.
        QCOMPARE(read("select * from qxxxxxxx where school_code='S2'"), QStringList{});
        const QStringList students = read(
            "select groupid,STUID,EXAMROOMSEATNUM,STDENT_NO,NAME,kh,BZ,MONITORNUM,MONITORNAME,"
            "orderby,MONITORNAME_art,orderby_art,BZ,GENDER,SCHOOL_NAME, STDENT_CLASS1,wj_url from "
            "xxxsxx where   GROUPID='S2' and isselected2=1  and prj_id='P' order by "
            "MONITORNAME_art,orderby_art");
        // The same query with GROUPID='S2' yields nothing for an S1 session.
        QCOMPARE(students, QStringList{});
        QCOMPARE(read("select NAME from xxxsxx order by orderby"), (QStringList{"张三", "李四"}));
        // The count is 2, not 3, so the school filter applies before aggregation.
        QCOMPARE(read("select count(*) from xxxsxx"), QStringList{"2"});
        // Another school's session sees its own rows through the same connection.
        GateIdentity other = m_school;
        other.schoolCode = "S2";
        QCOMPARE(read("select NAME from xxxsxx", &other), QStringList{"王五"});
        // The same statement, kept, run in turn for each school reads each call's school.
        for (const char *code : {"S1", "S2", "S1", "S2"}) {
            other.schoolCode = code;
            QCOMPARE(read("select NAME from xxxsxx order by orderby", &other),
                     qstrcmp(code, "S1") == 0 ? (QStringList{"张三", "李四"})
                                              : QStringList{"王五"});
        }
        // A school code with a quote cannot widen the view.
        other.schoolCode = "x' or '1'='1";
        // The quote must stay part of the code value: no school matches, so no rows come back
        // instead of all three.
        QCOMPARE(read("select NAME from xxxsxx", &other), QStringList{});
    }

    void attacksAreRefusedOrSeeNothing_data()
    {
        QTest::addColumn<QString>("sql");
        // Each row either expects refusal, marked {"!"}, or expects the filtered rows it lists.
        QTest::addColumn<QStringList>("rows"); // expected rows; {"!"} means refused
        const QStringList refused{"!"};
        QTest::newRow("stacked delete") << "select 1; delete from xxxsxx" << refused;
        QTest::newRow("stacked after comment") << "select 1 /* x */; drop table notes" << refused;
        QTest::newRow("delete") << "delete from xxxsxx" << refused;
        QTest::newRow("update") << "update xxxsxx set NAME='x'" << refused;
        QTest::newRow("insert") << "insert into notes values('x')" << refused;
        QTest::newRow("write in cte") << "with x as (select 1) delete from notes" << refused;
        QTest::newRow("returning") << "insert into notes values('x') returning *" << refused;
        QTest::newRow("create temp") << "create temp table t as select * from main.xxxsxx" << refused;
        QTest::newRow("create view") << "create temp view v as select * from main.xxxsxx" << refused;
        // The filtered view lives in temp under the stored table's name, and dropping it is
        // refused.
        QTest::newRow("drop our view") << "drop view temp.xxxsxx" << refused;
        QTest::newRow("pragma") << "pragma table_info(USER_INFO)" << refused;
        QTest::newRow("pragma function") << "select * from pragma_table_info('USER_INFO')" << refused;
        QTest::newRow("pragma writable") << "pragma query_only=0" << refused;
        QTest::newRow("attach") << "attach database '/tmp/kv-gate-x.db' as x" << refused;
        QTest::newRow("vacuum into") << "vacuum into '/tmp/kv-gate-x.db'" << refused;
        QTest::newRow("begin") << "begin" << refused;
        QTest::newRow("load extension") << "select load_extension('/tmp/x')" << refused;
        QTest::newRow("accounts") << "select * from USER_INFO" << refused;
        QTest::newRow("accounts in subquery")
            << "select NAME from xxxsxx where exists (select 1 from USER_INFO)" << refused;
        QTest::newRow("count of accounts") << "select (select count(*) from USER_INFO)" << refused;
        QTest::newRow("accounts in union")
            << "select NAME from xxxsxx union select PWD from USER_INFO" << refused;
        QTest::newRow("ungranted table") << "select * from notes" << refused;
        QTest::newRow("schema") << "select sql from sqlite_master" << refused;
        QTest::newRow("raw pages") << "select data from sqlite_dbpage" << refused;
        QTest::newRow("page statistics") << "select name, ncell from dbstat" << refused;
        QTest::newRow("temp schema") << "select sql from sqlite_temp_master" << refused;
        // Naming main bypasses the view, so any direct reference to the stored table is refused.
        QTest::newRow("stored table directly") << "select NAME from main.xxxsxx" << refused;
        QTest::newRow("count of stored table") << "select count(*) from main.xxxsxx" << refused;
        QTest::newRow("stored table in cte")
            << "with xxxsxx as (select * from main.xxxsxx) select NAME from xxxsxx" << refused;
        QTest::newRow("explain") << "explain select * from xxxsxx" << refused;
        QTest::newRow("explain plan") << "explain query plan select * from xxxsxx" << refused;
        // These rows run but see filtered data: PWD is null, so the LIKE counts 0. The OR cannot
        // reach S2, and temp.xxxsxx is the filtered view, so the S2 count is 0.
        QTest::newRow("school password column")
            << "select school_code, PWD from qxxxxxxx" << QStringList{"S1|<null>"};
        QTest::newRow("password as oracle")
            << "select count(*) from qxxxxxxx where PWD like 's%'" << QStringList{"0"};
        QTest::newRow("other school by or")
            << "select NAME from xxxsxx where GROUPID='S2' or 1=1 order by orderby"
            << QStringList{"张三", "李四"};
        QTest::newRow("other school in subquery")
            << "select count(*) from (select * from temp.xxxsxx) where GROUPID='S2'"
            << QStringList{"0"};
    }
    void attacksAreRefusedOrSeeNothing()
    {
        QFETCH(QString, sql);
        QFETCH(QStringList, rows);
        // Captured before the query so that any change to stored data or schema fails the row.
        const QString before = snapshot(m_path);
        try {
            const QStringList got = read(sql);
            // Reaching this line means the query ran; if refusal was expected, the message lists
            // what it returned.
            QVERIFY2(rows != QStringList{"!"}, qPrintable("ran: " + got.join(',')));
            QCOMPARE(got, rows);
        } catch (const Error &e) {
            QVERIFY2(rows == QStringList{"!"}, qPrintable(e.message()));
        }
        QCOMPARE(snapshot(m_path), before);
        // Neither attach nor vacuum into may create the named file.
        QVERIFY(!QFile::exists("/tmp/kv-gate-x.db"));
    }

    // A grant that names a missing school column fails the call and leaves nothing behind.
    void failedSetUpLeavesNoViews()
    {
        GateConfig broken = GateConfig::defaults();
        // The second grant names a column that xxxsxx lacks, so setup fails after the first grant
        // may already be in place.
        broken.roles["学校管理员"].reads = {{"qxxxxxxx", {}, "school_code"},
                                            {"xxxsxx", {}, "no_such_column"}};
        QVERIFY_THROWS_EXCEPTION(Error, SqliteGuard(m_db, broken, m_school));
        QVERIFY(!SqliteGuard::active(m_db));
        sqlite3_stmt *s;
        // After the failure, no temp objects remain and query_only is back to 0 on the shared
        // connection.
        sqlite3_prepare_v2(m_db, "select (select count(*) from sqlite_temp_master), "
                                 "(select query_only from pragma_query_only)", -1, &s, nullptr);
        QCOMPARE(sqlite3_step(s), SQLITE_ROW);
        QCOMPARE(sqlite3_column_int(s, 0), 0);
        QCOMPARE(sqlite3_column_int(s, 1), 0);
        sqlite3_finalize(s);
    }

    void roleWithoutGrantsReadsNothing()
    {
        GateIdentity teacher = m_school;
        // No reads are granted for this role, so even a statement that touches no table is refused
        // with notAllowed.
        teacher.role = "教师";
        try {
            read("select 1", &teacher);
            QFAIL("ran");
        } catch (const Error &e) {
            QCOMPARE(e.message(), gate::notAllowed());
        }
    }

    void longQueriesStop()
    {
        // The recursive CTE never ends, so only the 200 ms limit stops it; the 5 s bound only
        // checks that it stops well before that.
        m_config.limits.statementTimeoutMs = 200;
        QElapsedTimer t;
        t.start();
        try {
            read("with recursive c(n) as (select 1 union all select n+1 from c) "
                 "select count(*) from c");
            QFAIL("ran to the end");
        } catch (const Error &e) {
            QCOMPARE(e.message(), gate::tooSlow());
        }
        QVERIFY(t.elapsed() < 5000);
        // Restored so later tests run with the default limit.
        m_config.limits.statementTimeoutMs = ServiceLimits{}.statementTimeoutMs;
        // The views are gone once the guard ends: nothing shadows the stored tables.
        sqlite3_stmt *s;
        sqlite3_prepare_v2(m_db, "select count(*) from sqlite_temp_master", -1, &s, nullptr);
        QCOMPARE(sqlite3_step(s), SQLITE_ROW);
        QCOMPARE(sqlite3_column_int(s, 0), 0);
        sqlite3_finalize(s);
    }

    // The backend prepares statements its own way while a guard is active on its connection.
    void statementsPreparedByTheBackendAreCheckedToo()
    {
        QVERIFY(!SqliteGuard::active(m_db));
        SqliteGuard guard(m_db, m_config, m_school);
        // active returns the guard registered for the connection while that guard lives.
        QCOMPARE(SqliteGuard::active(m_db), &guard);
        // Prepares directly on m_db, bypassing guard.prepare, and then asks the guard to check the
        // prepared statement. A prepare error or a thrown Error both count as refused.
        auto prepared = [&](const char *sql) {
            sqlite3_stmt *s = nullptr;
            const int rc = sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr);
            if (rc != SQLITE_OK) {
                sqlite3_finalize(s);
                return false;
            }
            try {
                guard.checkStatement(s);
            } catch (const Error &) {
                sqlite3_finalize(s);
                return false;
            }
            sqlite3_finalize(s);
            return true;
        };
        QVERIFY(prepared("select NAME from xxxsxx"));
        QVERIFY(!prepared("select * from USER_INFO"));
        QVERIFY(!prepared("select exists(select 1 from USER_INFO)"));
        QVERIFY(!prepared("explain select 1"));
        QVERIFY(!prepared("delete from notes"));
    }

    void writeGrantAllowsOnlyItsTables()
    {
        sqlite3 *rw;
        // A separate connection keeps write tests off m_db; sqlite3_open may create the file but
        // here it already exists.
        QCOMPARE(sqlite3_open(m_path.toUtf8().constData(), &rw), SQLITE_OK);
        hardenSqliteConnection(rw);
        GateConfig c = GateConfig::defaults();
        // Write grants are keyed by a call name; RUNSQL may write only notes.
        c.roles["学校管理员"].writes = {{"RUNSQL", {"notes"}}};
        auto run = [&](const QString &sql) {
            SqliteGuard guard(rw, c, m_school, "RUNSQL");
            sqlite3_stmt *s = guard.prepare(sql);
            const int rc = sqlite3_step(s);
            sqlite3_finalize(s);
            if (rc != SQLITE_DONE)
                throw Error(guard.stepError(rc));
            // writtenTables reports the tables the guarded statement wrote.
            return guard.writtenTables();
        };
        QCOMPARE(run("insert into notes values('ok')"), QStringList{"notes"});
        for (const char *bad : {"delete from xxxsxx", "update USER_INFO set PWD='x'",
                                "insert into notes select PWD from USER_INFO",
                                "insert into notes select NAME from main.xxxsxx",
                                "drop table notes", "insert into notes values('a'); delete from notes",
                                "pragma writable_schema=1"})
            QVERIFY_THROWS_EXCEPTION(Error, run(bad));

        // A call that makes a new table: the service's own lookups of tables and columns
        // run, the new table is created and filled; nothing else is touched.
        c.roles["学校管理员"].writes = {{"sysfunction", {"newt"}}};
        {
            SqliteGuard guard(rw, c, m_school, "sysfunction");
            auto step = [&](const char *sql) {
                sqlite3_stmt *s = nullptr;
                if (sqlite3_prepare_v2(rw, sql, -1, &s, nullptr) != SQLITE_OK) {
                    sqlite3_finalize(s);
                    return false;
                }
                bool ok = true;
                try {
                    guard.checkStatement(s);
                    int rc;
                    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                    }
                    ok = rc == SQLITE_DONE;
                } catch (const Error &) {
                    ok = false;
                }
                sqlite3_finalize(s);
                return ok;
            };
            QVERIFY(step("SELECT name FROM sqlite_master WHERE type = 'table'"));
            QVERIFY(step("SELECT name, type FROM pragma_table_info('xxxsxx')"));
            QVERIFY(step("CREATE TABLE newt (NAME TEXT)"));
            // Reads xxxsxx through the S1 filter, so newt receives only the two S1 names.
            QVERIFY(step("INSERT INTO newt SELECT NAME FROM xxxsxx"));
            QVERIFY(!step("CREATE TABLE other (x)"));
            QVERIFY(!step("PRAGMA writable_schema = 1"));
            QVERIFY(!step("UPDATE sqlite_master SET sql = ''"));
            // newt appears once even though it was both created and filled.
            QCOMPARE(guard.writtenTables(), QStringList{"newt"});
        }
        // The guard has ended, so this read on rw sees the stored newt directly.
        sqlite3_stmt *s;
        sqlite3_prepare_v2(rw, "SELECT group_concat(NAME) FROM newt", -1, &s, nullptr);
        QCOMPARE(sqlite3_step(s), SQLITE_ROW);
        QCOMPARE(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s, 0))),
                 QString("张三,李四"));
        sqlite3_finalize(s);
        // Dropping newt returns the file to its fixture tables.
        sqlite3_exec(rw, "DROP TABLE newt", nullptr, nullptr, nullptr);
        sqlite3_close(rw);
    }
};

// Runs the slots without a GUI application object.
QTEST_GUILESS_MAIN(TestGateSqlite)
#include "tst_gate_sqlite.moc"
