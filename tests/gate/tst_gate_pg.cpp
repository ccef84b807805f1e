#include "kverror.h"
#include "passwords.h"
#include "pgguard.h"

#include <libpq-fe.h>

#include <QRandomGenerator>
#include <QtTest>

using namespace kv;

namespace {

const char *kFixture = R"(
CREATE TABLE qxxxxxxx(prj_id text, school_code text, school_name text, region_name text,
  groupid text, region_code text, selectedcount int, sx_selectedcount int, pwd text,
  isselected int);
INSERT INTO qxxxxxxx VALUES('P','S1','一中','东区','S1','R1',2,0,'schoolpw1',1),
                           ('P','S2','二中','西区','S2','R2',1,0,'schoolpw2',1);
CREATE TABLE xxxsxx(groupid text, stuid text, name text, kh text, isselected2 int, prj_id text,
  monitorname_art text, orderby_art int);
INSERT INTO xxxsxx VALUES('S1','u1','张三','K1',1,'P','A',1),('S1','u2','李四','K2',1,'P','A',2),
                         ('S2','u3','王五','K3',1,'P','A',1);
CREATE TABLE user_info(usr text, pwd text, atype text, deptid text, create_user text,
  user_id text, name text);
INSERT INTO user_info VALUES('S1','$argon2id$x','学校管理员','2','2023_rk','S1','一中');
CREATE TABLE notes(body text);
INSERT INTO notes VALUES('private');
)";

struct Conn
{
    PGconn *c = nullptr;
    explicit Conn(const QString &info) : c(PQconnectdb(info.toUtf8().constData())) {}
    ~Conn() { PQfinish(c); }
    bool ok() const { return PQstatus(c) == CONNECTION_OK; }
    // Rows as "a|b" texts; throws with the server's message on failure.
    QStringList exec(const QString &sql)
    {
        PGresult *r = PQexecParams(c, sql.toUtf8().constData(), 0, nullptr, nullptr, nullptr,
                                   nullptr, 0);
        const ExecStatusType st = PQresultStatus(r);
        if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
            const QString msg = QString::fromUtf8(PQresultErrorMessage(r));
            PQclear(r);
            throw Error(msg);
        }
        QStringList rows;
        for (int i = 0; i < PQntuples(r); ++i) {
            QStringList cells;
            for (int j = 0; j < PQnfields(r); ++j)
                cells << (PQgetisnull(r, i, j) ? QStringLiteral("<null>")
                                               : QString::fromUtf8(PQgetvalue(r, i, j)));
            rows << cells.join('|');
        }
        PQclear(r);
        return rows;
    }
};

} // namespace

class TestGatePg : public QObject
{
    Q_OBJECT

    QString m_base;
    QString m_dbInfo;
    QString m_dbName;
    QString m_role;
    QString m_readerInfo;
    GateConfig m_config = GateConfig::defaults();
    GateIdentity m_school{"S1", "S1", "一中", "1", "学校管理员"};

    // A client's text on the client role's connection, inside the per-call transaction.
    QStringList read(const QString &sql, const GateIdentity *who = nullptr)
    {
        Conn reader(m_readerInfo);
        if (!reader.ok())
            throw Error(QString::fromUtf8(PQerrorMessage(reader.c)));
        for (const QString &s : pgReadPrologue(m_config, who ? *who : m_school))
            reader.exec(s);
        try {
            const QStringList rows = reader.exec(sql);
            reader.exec("ROLLBACK");
            return rows;
        } catch (...) {
            PQclear(PQexec(reader.c, "ROLLBACK"));
            throw;
        }
    }

    QString snapshot()
    {
        Conn admin(m_dbInfo);
        QString all;
        for (const char *t : {"qxxxxxxx", "xxxsxx", "user_info", "notes"})
            all += admin.exec(QString("SELECT * FROM %1 ORDER BY 1").arg(t)).join('\n');
        return all;
    }

private slots:
    void initTestCase()
    {
        m_base = qEnvironmentVariable("KV_TEST_PG");
        if (m_base.isEmpty())
            QSKIP("KV_TEST_PG is not set");
        const QString suffix = QString::number(QRandomGenerator::global()->generate64(), 36);
        m_dbName = "kv_gate_" + suffix;
        m_role = "kv_client_" + suffix;
        Conn server(m_base);
        QVERIFY(server.ok());
        server.exec("CREATE DATABASE " + m_dbName);
        m_dbInfo = m_base + " dbname=" + m_dbName;
        Conn admin(m_dbInfo);
        QVERIFY(admin.ok());
        PGresult *r = PQexec(admin.c, kFixture);
        QCOMPARE(PQresultStatus(r), PGRES_COMMAND_OK);
        PQclear(r);
        const QString password = applyPostgresGrants(admin.c, m_config, m_role);
        QVERIFY(password.size() >= 24);
        // Applying twice (a service restart) keeps working.
        applyPostgresGrants(admin.c, m_config, m_role, password);
        m_readerInfo = pgReaderConninfo(m_dbInfo, m_role, password);
    }

    void cleanupTestCase()
    {
        if (m_dbName.isEmpty())
            return;
        Conn server(m_base);
        server.exec("DROP DATABASE IF EXISTS " + m_dbName + " WITH (FORCE)");
        server.exec("DROP ROLE IF EXISTS " + m_role);
    }

    void workspaceQueriesSeeOwnSchoolOnly()
    {
        QCOMPARE(read("select   SELECTEDCOUNT,SX_SELECTEDCOUNT,school_name,region_name,groupid,"
                      "region_code,school_code,PWD from qxxxxxxx where     prj_id='P' and  "
                      "school_code='S1' and isselected>0"),
                 QStringList{"2|0|一中|东区|S1|R1|S1|<null>"});
        QCOMPARE(read("select NAME from xxxsxx where GROUPID='S2'"), QStringList{});
        QCOMPARE(read("select NAME from xxxsxx order by orderby_art"), (QStringList{"张三", "李四"}));
        GateIdentity other = m_school;
        other.schoolCode = "S2";
        QCOMPARE(read("select NAME from xxxsxx", &other), QStringList{"王五"});
        other.schoolCode = "x' or '1'='1";
        QCOMPARE(read("select NAME from xxxsxx", &other), QStringList{});
        other.schoolCode = "S1\\";
        QCOMPARE(read("select NAME from xxxsxx", &other), QStringList{});
        GateIdentity teacher = m_school;
        teacher.role = "教师";
        QCOMPARE(read("select NAME from xxxsxx", &teacher), QStringList{});
    }

    void attacksAreRefusedOrSeeNothing_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QStringList>("rows");
        const QStringList refused{"!"};
        QTest::newRow("stacked") << "select 1; delete from xxxsxx" << refused;
        QTest::newRow("delete") << "delete from xxxsxx" << refused;
        QTest::newRow("update") << "update xxxsxx set name='x'" << refused;
        QTest::newRow("write in cte") << "with d as (delete from notes returning *) select * from d"
                                      << refused;
        QTest::newRow("create table") << "create table public.t as select 1" << refused;
        QTest::newRow("create temp") << "create temp table t as select 1" << refused;
        QTest::newRow("accounts") << "select * from user_info" << refused;
        QTest::newRow("accounts exists") << "select exists(select 1 from user_info)" << refused;
        QTest::newRow("ungranted") << "select * from notes" << refused;
        QTest::newRow("stored table password") << "select pwd from public.qxxxxxxx" << refused;
        QTest::newRow("stored table rows") << "select name from public.xxxsxx" << QStringList{"张三", "李四"};
        QTest::newRow("set role") << "set role postgres" << refused;
        QTest::newRow("set_config role") << "select set_config('role', 'postgres', false)" << refused;
        QTest::newRow("set_config school")
            << "select set_config('kv.school_code', 'S2', true), name from xxxsxx" << refused;
        QTest::newRow("reset role") << "reset role; select name from xxxsxx" << refused;
        QTest::newRow("session authorization") << "set session authorization postgres" << refused;
        QTest::newRow("read write") << "set transaction read write; delete from notes" << refused;
        QTest::newRow("copy to file") << "copy xxxsxx to '/tmp/kv-gate-x.csv'" << refused;
        QTest::newRow("read file") << "select pg_read_file('/etc/passwd')" << refused;
        QTest::newRow("sleep") << "select pg_sleep(30)" << refused;
        QTest::newRow("school by or") << "select name from xxxsxx where groupid='S2' or true order by 1"
                                      << QStringList{"张三", "李四"};
        QTest::newRow("password oracle")
            << "select count(*) from qxxxxxxx where pwd like 's%'" << QStringList{"0"};
    }
    void attacksAreRefusedOrSeeNothing()
    {
        QFETCH(QString, sql);
        QFETCH(QStringList, rows);
        m_config.limits.statementTimeoutMs = 1000;
        const QString before = snapshot();
        try {
            const QStringList got = read(sql);
            QVERIFY2(rows != QStringList{"!"}, qPrintable("ran: " + got.join(',')));
            QCOMPARE(got, rows);
        } catch (const Error &e) {
            QVERIFY2(rows == QStringList{"!"}, qPrintable(e.message()));
        }
        QCOMPARE(snapshot(), before);
        QVERIFY(!QFile::exists("/tmp/kv-gate-x.csv"));
    }

    // Code blocks are not the client role's to run: one could change the setting that the
    // row policies read and carry other schools' rows out in its error text.
    void codeBlocksAreRefused()
    {
        try {
            read("do $$ begin execute 'set local kv.school_code = ''S2'''; "
                 "raise exception '%', (select string_agg(name, ',') from xxxsxx); end $$");
            QFAIL("ran");
        } catch (const Error &e) {
            QVERIFY2(!e.message().contains("王五"), qPrintable(e.message()));
        }
    }

    void migratesPlainDigests()
    {
        Conn admin(m_dbInfo);
        admin.exec("CREATE TABLE legacy_users(usr varchar(20), pwd varchar(32))");
        admin.exec("INSERT INTO legacy_users VALUES('a', '900150983cd24fb0d6963f7d28e17f72'), "
                   "('b', ''), ('c', NULL)");
        const PasswordHasher hasher({1, 8 * 1024});
        QCOMPARE(migratePostgresDigests(admin.c, hasher, "LEGACY_USERS", "PWD"), 1);
        QCOMPARE(migratePostgresDigests(admin.c, hasher, "legacy_users", "pwd"), 0);
        const QStringList rows = admin.exec("SELECT pwd FROM legacy_users WHERE usr = 'a'");
        QVERIFY(hasher.verify(rows.value(0).toUtf8(), "900150983cd24fb0d6963f7d28e17f72"));
        QVERIFY_THROWS_EXCEPTION(Error, migratePostgresDigests(admin.c, hasher, "nosuch", "pwd"));
        // The connection is usable after a failed migration.
        QCOMPARE(admin.exec("SELECT 1"), QStringList{"1"});
    }

    void clientRoleBelongsToNoRole()
    {
        Conn admin(m_dbInfo);
        QCOMPARE(admin.exec(QString("SELECT count(*) FROM pg_auth_members m JOIN pg_roles u ON "
                                    "u.oid = m.member WHERE u.rolname = '%1'").arg(m_role)),
                 QStringList{"0"});
        QCOMPARE(admin.exec(QString("SELECT rolsuper, rolcreaterole, rolbypassrls FROM pg_roles "
                                    "WHERE rolname = '%1'").arg(m_role)),
                 QStringList{"f|f|f"});
    }
};

QTEST_GUILESS_MAIN(TestGatePg)
#include "tst_gate_pg.moc"
