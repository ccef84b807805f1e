// The data service with its gate on PostgreSQL: clients' text runs under the client login
// role, inside a read-only transaction keyed to the session's school.
#include "dataservice.h"
#include "demodata.h"
#include "gatemessages.h"
#include "passwords.h"
#include "pgguard.h"
#include "pgstorage.h"
#include "rtccodec.h"

#include <libpq-fe.h>

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtTest>

#include <httplib.h>

using namespace kv;

namespace {

// Returns the lowercase hex MD5 of the UTF-8 text. This is the digest form that the tests put in
// PWD and that CHANGEPWD sends.
QString md5(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Runs one statement on the given connection and flattens every returned cell, row by row, into
// one string with '|' after each cell. A one-row result with cells "a" and "b" gives "a|b|". A
// statement that returns no rows gives an empty string, and so does one that fails, since errors
// are not reported.
QString exec(PGconn *c, const QString &sql)
{
    PGresult *r = PQexec(c, sql.toUtf8().constData());
    QString out;
    for (int i = 0; i < PQntuples(r); ++i)
        for (int j = 0; j < PQnfields(r); ++j)
            out += QString::fromUtf8(PQgetvalue(r, i, j)) + '|';
    // PQgetvalue points into the result, so each cell is copied into out before PQclear frees it.
    PQclear(r);
    return out;
}

// The login window's sign-in of the demo school 10001.
QString signInSql()
{
    // The five conditions fix the account zx10001, the MD5 of demoPassword, the ATYPE text, deptid
    // '2' and the creator. The tests' inline sign-in texts repeat this same string.
    return "select * from USER_INFO where USR='zx10001' and PWD='" + md5(demoPassword)
           + "' and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'";
}

} // namespace

// Each run works on its own fresh PostgreSQL database. QtTest calls initTestCase first, init
// before each test and cleanupTestCase last. Tests that need other grants stop the main service,
// and init starts it again for the next test.
class TestGateServicePg : public QObject
{
    Q_OBJECT

    QString m_base, m_db, m_role, m_info;
    // The owner's connection to the test database. exec and snapshot use it to read and change
    // tables outside any service.
    PGconn *m_admin = nullptr;
    std::unique_ptr<DataService> m_service;
    // The client for whichever service the current test talks to. Tests with their own service
    // swap it in and out, so select reaches that service.
    std::unique_ptr<httplib::Client> m_http;

    // Sends sql as a SELECT call and adds the session header when one is held. The session header
    // of each 200 reply is stored back into *session, so calls that share one string share a
    // sign-in.
    RtcValue select(const QString &sql, std::string *session)
    {
        RtcRequest req{QStringLiteral("SELECT"), {}};
        req.params.setText(QStringLiteral("sql"), sql);
        httplib::Headers headers;
        if (!session->empty())
            headers.emplace(sessionHeader, *session);
        auto res = m_http->Post("/dbservice", headers, encodeRequest(req).toStdString(),
                                rtcContentType);
        // On 401 the held session is dropped and the same text goes out again with no session
        // header. The call then starts an unsigned session instead of failing.
        if (res && res->status == 401) { // a forgotten session: once more without it
            session->clear();
            return select(sql, session);
        }
        // A missing response reports status 0. Any status other than 200 comes back as an
        // exception value naming it, never as a decoded reply.
        if (!res || res->status != 200)
            return RtcValue::fromException(QStringLiteral("http %1").arg(res ? res->status : 0));
        *session = res->get_header_value(sessionHeader);
        return decodeReply(QByteArrayView(res->body.data(), qsizetype(res->body.size())));
    }

    // All stored rows of the exam tables, as the owner sees them.
    QString snapshot()
    {
        QString all;
        // Each table adds the md5 of all its rows' text forms, sorted, followed by '|'. Any
        // inserted, deleted or changed row therefore alters the string. An empty table adds an
        // empty field, because string_agg over no rows is null and libpq reads a null as "".
        for (const char *t : {"user_info", "qxzxxxxx", "zxxsxx"})
            all += exec(m_admin, QString("SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) "
                                         "FROM %1 t").arg(t));
        return all;
    }

    // A service on the test's database with the given gate configuration (JSON text).
    std::unique_ptr<DataService> service(const QString &gateJson, int threads = 2)
    {
        // The file exists only until this function returns, when gate is destroyed. The service is
        // built while the file is still there.
        QTemporaryFile gate;
        // A file that cannot be opened gives nullptr, which startMain checks with QVERIFY.
        if (!gate.open())
            return nullptr;
        gate.write(gateJson.toUtf8());
        // Closing flushes the written JSON before the file name is handed on.
        gate.close();
        DataServiceConfig cfg;
        // Port 0 lets the service bind any free port. start() returns the port it got, and the
        // clients connect to that.
        cfg.port = 0;
        cfg.threads = threads;
        cfg.gate = gate.fileName();
        // This throws StorageError when a service with other grants already runs on the database.
        // servicesWithOtherGrantsDoNotShareADatabase catches it.
        auto out = std::make_unique<DataService>(std::make_shared<PgStorage>(m_info), cfg);
        // Every call-log entry is discarded.
        out->setCallLog([](const CallLogEntry &) {});
        return out;
    }

    QString mainGate() const
    {
        // The gate holds only the client role and a 1000 ms statement limit. The pg_sleep(5) among
        // the refused texts cannot finish inside that limit.
        // servicesWithOtherGrantsDoNotShareADatabase also rebuilds its fingerprint from this text.
        return QStringLiteral(R"({"postgresClientRole": "%1",
            "limits": {"statementTimeoutMs": 1000}})").arg(m_role);
    }

    // The service most tests talk to (delivered grants). A service with other grants may not
    // share the database with it, so tests of other grants stop it first.
    void startMain()
    {
        m_service = service(mainGate(), 4);
        // A QVERIFY failure here fails the running test but returns only from this helper.
        QVERIFY(m_service);
        // The client connects to the port that start() bound.
        m_http = std::make_unique<httplib::Client>("127.0.0.1", m_service->start());
        m_http->set_read_timeout(10);
    }
    void stopMain()
    {
        // The client is dropped before the service it points at.
        m_http.reset();
        m_service.reset();
    }

private slots:
    void initTestCase()
    {
        // A libpq connection string for the server. The database name is appended to it after the
        // database is made.
        m_base = qEnvironmentVariable("KV_TEST_PG");
        if (m_base.isEmpty())
            QSKIP("KV_TEST_PG is not set");
        // A random 64-bit number in base 36 makes the database and role names unique for each run.
        // Runs sharing a server, or leftovers of an earlier run, do not collide with this one.
        const QString suffix = QString::number(QRandomGenerator::global()->generate64(), 36);
        m_db = "kv_gatesvc_" + suffix;
        m_role = "kv_client_" + suffix;
        PGconn *server = PQconnectdb(m_base.toUtf8().constData());
        // This runs through a connection without a dbname. The name is spliced into the text
        // directly, and it holds only letters, digits and underscores.
        exec(server, "CREATE DATABASE " + m_db);
        PQfinish(server);
        const QString info = m_base + " dbname=" + m_db;
        {
            // The storage and its connection live only in this block. They are closed once the
            // demo data is in, before the owner connection opens.
            PgStorage storage(info);
            auto conn = storage.connect();
            createDemoData(*conn);
        }
        m_admin = PQconnectdb(info.toUtf8().constData());
        QCOMPARE(PQstatus(m_admin), CONNECTION_OK);
        // Replaces the stored digests with salted hashes at a cheap cost. A count above zero shows
        // there were digests to convert; ownPasswordChanges later expects a $argon2id$ value in
        // PWD.
        QVERIFY(migratePostgresDigests(m_admin, PasswordHasher({1, 8 * 1024})) > 0);

        // service() builds its storage from m_info, so m_info must be set before startMain.
        m_info = info;
        startMain();
    }

    void init()
    {
        // grantedSubmitWrites and grantedClientTextWrites call stopMain and leave m_service empty,
        // so the next test restarts the main service here.
        if (!m_service)
            startMain();
    }

    // When initTestCase skipped, m_admin stays null and m_db empty, so each step checks first.
    void cleanupTestCase()
    {
        // The client and service are released first, and WITH (FORCE) ends any connections still
        // open to the database.
        m_http.reset();
        m_service.reset();
        if (m_admin)
            PQfinish(m_admin);
        if (m_db.isEmpty())
            return;
        PGconn *server = PQconnectdb(m_base.toUtf8().constData());
        exec(server, "DROP DATABASE IF EXISTS " + m_db + " WITH (FORCE)");
        // The role is dropped after its database, because a role that still holds privileges on
        // objects cannot be dropped.
        exec(server, "DROP ROLE IF EXISTS " + m_role);
        PQfinish(server);
    }

    void schoolReadsItsOwnRowsOnly()
    {
        std::string session;
        // Before sign-in, any text other than the login query is refused.
        QVERIFY(select("select * from zxxsxx", &session).type() == rtc_Exception);
        const RtcValue in = select(
            "select * from USER_INFO where USR='zx10001' and PWD='" + md5(demoPassword)
                + "' and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'",
            &session);
        QVERIFY2(in.type() == rtc_DataSet,
                 qPrintable(in.type() == rtc_Exception ? in.asText() : QString()));
        QCOMPARE(in.asDataSet().rowCount(), 1);
        // No field of the sign-in reply is named pwd, in any letter case.
        for (const RtcFieldDef &f : in.asDataSet().fields())
            QVERIFY(f.name.compare("pwd", Qt::CaseInsensitive) != 0);

        const RtcValue school = select(
            "select   SELECTEDCOUNT,SX_SELECTEDCOUNT,school_name,region_name,groupid,region_code,"
            "school_code,PWD from qxzxxxxx where     prj_id='650e581bf30fa7862979e69f' and  "
            "school_code='10001' and isselected>0",
            &session);
        QCOMPARE(school.type(), rtc_DataSet);
        QCOMPARE(school.asDataSet().rowCount(), 1);
        // Asking for PWD by name is not refused. The column comes back null.
        QCOMPARE(school.asDataSet().value(0, "pwd").type(), rtc_Null);
        // The session is keyed to school 10001, so rows of other groupids are invisible rather
        // than refused: zero rows, not an exception.
        const RtcValue others = select("select groupid from zxxsxx where groupid <> '10001'",
                                       &session);
        QCOMPARE(others.type(), rtc_DataSet);
        QCOMPARE(others.asDataSet().rowCount(), 0);
        // The schema-qualified name reaches the same filtered rows, so the count is the school's
        // own.
        const RtcValue own = select("select count(*) from public.zxxsxx", &session);
        QCOMPARE(own.asDataSet().value(0, 0).asText(), QString("55"));

        // This hash is taken before the refused texts, so any of them that slipped through and
        // changed a row would show when it is compared again.
        const QString before = snapshot();
        for (const char *attack :
             {"select * from user_info", "select pwd from public.qxzxxxxx",
              "select set_config('kv.school_code', '10002', true), * from zxxsxx",
              "select set_config('role', 'postgres', false)", "set role postgres",
              "reset role; select * from user_info", "delete from zxxsxx",
              "with d as (delete from zxxsxx returning *) select count(*) from d",
              "select pg_read_file('/etc/hostname')", "select pg_sleep(5)",
              "copy zxxsxx to '/tmp/kv-gate-pg.csv'", "select 1; drop table zxxsxx"}) {
            // The texts try to change the school or role settings, write, read or write server
            // files, sleep past the limit, and stack statements. Each one must be refused.
            const RtcValue r = select(attack, &session);
            QVERIFY2(r.type() == rtc_Exception, attack);
        }
        // A block of code could change the school setting and carry other schools' rows out
        // in its error text.
        const RtcValue leak = select(
            "do $$ begin execute 'set local kv.school_code = ''10002'''; raise exception '%', "
            "(select string_agg(distinct groupid, ',') from zxxsxx); end $$",
            &session);
        QCOMPARE(leak.type(), rtc_Exception);
        QVERIFY2(!leak.asText().contains("10002"), qPrintable(leak.asText()));
        QCOMPARE(snapshot(), before);
        // The COPY created no file.
        QVERIFY(!QFile::exists("/tmp/kv-gate-pg.csv"));
        // The session still works after the refusals.
        QCOMPARE(select("select count(*) from zxxsxx", &session).type(), rtc_DataSet);
    }

    // A granted SUBMIT changes the granted table through the service's own statements; the
    // same call on another table is refused.
    void grantedSubmitWrites()
    {
        // kv_notes is created by the owner. The gate below grants it only to SUBMIT.
        exec(m_admin, "CREATE TABLE kv_notes (_id varchar(24) PRIMARY KEY, body text)");
        QTemporaryFile gate;
        QVERIFY(gate.open());
        gate.write(QStringLiteral(R"({"postgresClientRole": "%1", "roles": {"学校管理员": {
            "read": [{"table": "zxxsxx", "schoolColumn": "GROUPID"}],
            "write": [{"call": "SUBMIT", "tables": ["kv_notes"]}]}}})").arg(m_role).toUtf8());
        gate.close();
        DataServiceConfig cfg;
        cfg.port = 0;
        cfg.threads = 2;
        cfg.gate = gate.fileName();
        // A service with other grants refuses to start beside the main one, so the main one stops
        // first.
        stopMain();
        // m_base plus the dbname is the same string as m_info.
        DataService writer(std::make_shared<PgStorage>(m_base + " dbname=" + m_db), cfg);
        writer.setCallLog([](const CallLogEntry &) {});
        auto http = std::make_unique<httplib::Client>("127.0.0.1", writer.start());
        // After the swap, select() talks to the writer. The main client, null after stopMain,
        // waits in http.
        std::swap(http, m_http);
        std::string session;
        const RtcValue in = select(
            "select * from USER_INFO where USR='zx10001' and PWD='" + md5(demoPassword)
                + "' and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'",
            &session);
        // Builds a SUBMIT with a one-row delta: an array holding one change code and a data set
        // with _id and body. The 24-character id fills the varchar(24) key.
        auto submit = [&](const QString &table) {
            RtcArray codes;
            codes.append(RtcValue::fromInteger(1));
            RtcDataSet rows;
            rows.addField({"_id", ft_WideString, 24, true});
            rows.addField({"body", ft_WideString, 100, false});
            rows.appendRow({RtcValue::fromText("6600000000000000000000aa"),
                            RtcValue::fromText("seen")});
            RtcArray log;
            log.append(RtcValue(std::move(codes)));
            log.append(RtcValue(std::move(rows)));
            RtcRequest req{QStringLiteral("SUBMIT"), {}};
            req.params.setText("TBNAME", table);
            req.params.setText("KEYFIELDS", "");
            req.params.set("Delta", RtcValue(std::move(log)));
            auto res = m_http->Post("/dbservice", {{sessionHeader, session}},
                                    encodeRequest(req).toStdString(), rtcContentType);
            return res && res->status == 200
                       ? decodeReply(QByteArrayView(res->body.data(), qsizetype(res->body.size())))
                       : RtcValue::fromException("http");
        };
        const RtcValue done = submit("kv_notes");
        // zxxsxx is readable under this gate but has no SUBMIT grant, so the same call must be
        // refused.
        const RtcValue refused = submit("zxxsxx");
        // The client is swapped back and the writer stopped before any check. A failed check then
        // leaves m_http off the stopped writer.
        std::swap(http, m_http);
        writer.stop();
        QCOMPARE(in.type(), rtc_DataSet);
        QVERIFY2(done.type() == rtc_Boolean && done.asBoolean(),
                 qPrintable(done.type() == rtc_Exception ? done.asText() : QString()));
        QCOMPARE(refused.type(), rtc_Exception);
        // Exactly one row, holding "seen", was written.
        QCOMPARE(exec(m_admin, "SELECT body FROM kv_notes"), QString("seen|"));
        exec(m_admin, "DROP TABLE kv_notes");
    }

    // Granted "RUNSQL" and "sysfunction" (methods 3, 4, 5) change only the tables their
    // grants name: client text runs under the client role, keyed to the call; the same
    // calls on other tables, and text that is not one change, are refused and change nothing.
    void grantedClientTextWrites()
    {
        // The pwd column lets a later write be tried on a password column of a granted table.
        exec(m_admin, "CREATE TABLE kv_notes (_id varchar(24) PRIMARY KEY, body text, pwd text)");
        // A written table that is also read, in some columns only.
        exec(m_admin, "CREATE TABLE kv_marks (_id varchar(24), mark text, secret text); "
                      "INSERT INTO kv_marks VALUES ('m1', 'a', 's')");
        // The gate file and the audit log sit in one temporary directory, which lasts to the end
        // of the test. The audit log can then be read after the writer stops.
        QTemporaryDir dir;
        QFile gate(dir.filePath("gate.json"));
        QVERIFY(gate.open(QIODevice::WriteOnly));
        // kv_marks is readable only in _id and mark but writable by RUNSQL. kv_copy and kv_rows do
        // not exist yet; the sysfunction calls below create them.
        gate.write(QStringLiteral(R"({"postgresClientRole": "%1", "auditLog": "%2",
            "roles": {"学校管理员": {
            "read": [{"table": "zxxsxx", "schoolColumn": "GROUPID"},
                     {"table": "kv_marks", "columns": ["_id", "mark"]}],
            "write": [{"call": "RUNSQL", "tables": ["kv_notes", "kv_marks"]},
                      {"call": "sysfunction", "tables": ["kv_notes", "kv_copy", "kv_rows"]}]}}})")
                       .arg(m_role, dir.filePath("audit.log"))
                       .toUtf8());
        gate.close();
        DataServiceConfig cfg;
        cfg.port = 0;
        cfg.threads = 2;
        cfg.gate = gate.fileName();
        stopMain();
        DataService writer(std::make_shared<PgStorage>(m_base + " dbname=" + m_db), cfg);
        writer.setCallLog([](const CallLogEntry &) {});
        auto http = std::make_unique<httplib::Client>("127.0.0.1", writer.start());
        std::swap(http, m_http);
        std::string session;
        const RtcValue in = select(
            "select * from USER_INFO where USR='zx10001' and PWD='" + md5(demoPassword)
                + "' and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'",
            &session);
        QCOMPARE(in.type(), rtc_DataSet);
        auto call = [&](const QString &name, const QList<QPair<QString, RtcValue>> &params) {
            RtcRequest req{name, {}};
            for (const auto &[k, v] : params)
                req.params.set(k, v);
            auto res = m_http->Post("/dbservice", {{sessionHeader, session}},
                                    encodeRequest(req).toStdString(), rtcContentType);
            return res && res->status == 200
                       ? decodeReply(QByteArrayView(res->body.data(), qsizetype(res->body.size())))
                       : RtcValue::fromException("http");
        };
        auto ok = [](const RtcValue &r) {
            return r.type() == rtc_Boolean && r.asBoolean();
        };
        auto why = [](const RtcValue &r) {
            return qPrintable(r.type() == rtc_Exception ? r.asText() : QString("not refused"));
        };
        auto runsql = [&](const char *sql) {
            return call("RUNSQL", {{"sql", RtcValue::fromText(sql)}});
        };
        // The method number is put first among the parameters.
        auto sys = [&](int method, QList<QPair<QString, RtcValue>> params) {
            params.prepend({"method", RtcValue::fromInteger(method)});
            return call("sysfunction", params);
        };
        auto bytes = [](const char *t) { return RtcValue::fromString(QByteArray(t)); };

        // n1 goes in with body 'seen'. The next update makes it 'seen!'.
        RtcValue r = runsql("insert into kv_notes (_id, body) values ('n1', 'seen')");
        QVERIFY2(ok(r), why(r));
        r = runsql("update kv_notes set body = body || '!' where _id = 'n1'");
        QVERIFY2(ok(r), why(r));
        // Only mark is written, and that column is readable, so this is allowed.
        r = runsql("update kv_marks set mark = 'b' where _id = 'm1'");
        QVERIFY2(ok(r), why(r));
        // The ';' inside a quoted literal and the trailing line comment still leave an accepted
        // text. It inserts and then deletes n4, leaving no trace.
        r = runsql("insert into kv_notes (_id, body) values ('n4', ';'); -- a note\n"
                   "delete from kv_notes where _id = 'n4';");
        QVERIFY2(ok(r), why(r));
        // A query into a new granted table copies only the school's own rows.
        r = sys(3, {{"TBNAME", bytes("kv_copy")}, {"SQL", bytes("select NAME, groupid from zxxsxx")},
                    {"CONSTVALUE", bytes("")}});
        QVERIFY2(ok(r), why(r));
        RtcDataSet rows;
        rows.addField({"code", ft_WideString, 8, false});
        rows.appendRow({RtcValue::fromText("a1")});
        // Method 4 writes the one-row data set into kv_rows.
        r = sys(4, {{"TBNAME", bytes("kv_rows")}, {"TBVALUE", RtcValue(std::move(rows))}});
        QVERIFY2(ok(r), why(r));
        // Method 5 pairs rows of the left query with the right one where _id equals k, and sets
        // body from b. n1's body goes from 'seen!' to 'merged'.
        r = sys(5, {{"lsql", bytes("select _id, body from kv_notes")},
                    {"rsql", bytes("select 'n1' as k, 'merged' as b")},
                    {"keyfields", bytes("_id=k")}, {"writefields", bytes("body=b")}});
        QVERIFY2(ok(r), why(r));

        // The exam tables must end up the same as now, the accepted writes included.
        const QString before = snapshot();
        for (const char *bad :
             {"delete from zxxsxx", "update user_info set pwd = ''",
              "insert into kv_notes (_id, body) select usr, pwd from user_info",
              "update kv_notes set pwd = 'x'", "drop table kv_notes",
              "update kv_marks set mark = secret",
              "set kv.role = 'x'", "select set_config('kv.call', 'RUNSQL', true)",
              "insert into kv_notes (_id) values ('n2'); delete from zxxsxx",
              "insert into kv_notes (_id) values (';'); set kv.role = 'x'",
              "with d as (delete from zxxsxx returning _id) insert into kv_notes (_id) "
              "select _id from d",
              "with c as (select set_config('kv.role', 'x', true)) insert into kv_notes (_id) "
              "select 'n3' from c",
              "insert into kv_notes (_id) select lo_from_bytea(0, 'x')::text",
              "insert into kv_notes (_id) "
              "select pg_logical_emit_message(true, 'kv', 'x')::text",
              "create table kv_other (a int)", "copy kv_notes from '/etc/hostname'"}) {
            // The texts try to write ungranted tables or a password column, copy from a column the
            // read grant closes, change the settings, use DDL, stack statements, write through
            // CTEs, and call the large-object and logical-message functions. Each must be refused.
            r = runsql(bad);
            QVERIFY2(r.type() == rtc_Exception, bad);
        }
        // kv_other is not among sysfunction's tables. Neither the plain copy nor the one with a
        // stacked delete may create it.
        QVERIFY(sys(3, {{"TBNAME", bytes("kv_other")}, {"SQL", bytes("select 1 as a")},
                        {"CONSTVALUE", bytes("")}}).type() == rtc_Exception);
        QVERIFY(sys(3, {{"TBNAME", bytes("kv_other")},
                        {"SQL", bytes("select 1 as a; delete from kv_notes")},
                        {"CONSTVALUE", bytes("")}}).type() == rtc_Exception);
        // The left query's table is the one written: a table not granted, or a password
        // column of a granted one, is refused.
        QVERIFY(sys(5, {{"lsql", bytes("select groupid, NAME from zxxsxx")},
                        {"rsql", bytes("select '10001' as g, 'x' as b")},
                        {"keyfields", bytes("groupid=g")}, {"writefields", bytes("NAME=b")}})
                    .type() == rtc_Exception);
        QVERIFY(sys(5, {{"lsql", bytes("select _id, pwd from kv_notes")},
                        {"rsql", bytes("select 'n1' as k, 'x' as b")},
                        {"keyfields", bytes("_id=k")}, {"writefields", bytes("pwd=b")}})
                    .type() == rtc_Exception);
        // Outside a writing call the written table's rows stay hidden.
        const RtcValue hidden = select("select count(*) from public.kv_notes", &session);
        QCOMPARE(hidden.type(), rtc_DataSet);
        QCOMPARE(hidden.asDataSet().value(0, 0).asText(), QString("0"));
        // The write grant opens no column that the read grant closes.
        QCOMPARE(select("select secret from public.kv_marks", &session).type(), rtc_Exception);
        // The unqualified name answers with mark as written and secret as null.
        const RtcValue marks = select("select mark, secret from kv_marks", &session);
        QCOMPARE(marks.type(), rtc_DataSet);
        QCOMPARE(marks.asDataSet().value(0, 0).asText(), QString("b"));
        QCOMPARE(marks.asDataSet().value(0, 1).type(), rtc_Null);
        std::swap(http, m_http);
        writer.stop();

        QCOMPARE(snapshot(), before);
        // n4 was deleted again, n2 and n3 never landed, and pwd was never set.
        QCOMPARE(exec(m_admin, "SELECT _id, body, pwd IS NULL FROM kv_notes"),
                 QString("n1|merged|t|"));
        QCOMPARE(exec(m_admin, "SELECT DISTINCT groupid FROM kv_copy"), QString("10001|"));
        QCOMPARE(exec(m_admin, "SELECT code FROM kv_rows"), QString("a1|"));
        // kv_other was never created.
        QCOMPARE(exec(m_admin, "SELECT to_regclass('kv_other') IS NULL"), QString("t|"));
        QFile log(dir.filePath("audit.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray lines = log.readAll();
        // Each call left a write entry whose "call" key directly precedes "event".
        for (const QByteArray call : {"RUNSQL", "sysfunction"}) {
            const QByteArray entry = "\"call\":\"" + call + "\",\"event\":\"write\"";
            QVERIFY2(lines.contains(entry), call.constData());
        }
        QVERIFY(lines.contains(R"("table":"kv_notes")"));
        QVERIFY(lines.contains(R"("table":"kv_rows")"));
        // The audit log holds no written values.
        QVERIFY(!lines.contains("seen"));
        // The owner still sees secret unchanged, and mark as RUNSQL set it.
        QCOMPARE(exec(m_admin, "SELECT * FROM kv_marks"), QString("m1|b|s|"));
        // The read grant of kv_marks made a view on it.
        exec(m_admin, "DROP TABLE kv_notes, kv_marks, kv_copy, kv_rows CASCADE");
    }

    // Two services with different grants on one database would each rewrite the row
    // policies for their own grants at start-up: the last one's win, and the other's granted
    // writes then change nothing while it answers that they succeeded. So a service refuses to
    // start, naming the conflict, while one with other grants runs; one with the same grants
    // shares the database. A write on policies rewritten for other grants all the same (by
    // hand, or by a service from before this check) is refused, not answered as done.
    void ownPasswordChanges()
    {
        // Uses zx10003, so the changed password leaves the other tests' sign-ins of zx10001
        // intact.
        const auto signIn = [&](const QString &password, std::string *session) {
            const RtcValue r = select(
                    "select * from USER_INFO where USR='zx10003' and PWD='" + md5(password)
                            + "' and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'",
                    session);
            return r.type() == rtc_DataSet && r.asDataSet().rowCount() == 1;
        };
        std::string session;
        QVERIFY(signIn(QString::fromLatin1(demoPassword), &session));
        const auto change = [&](const QString &oldPassword) {
            RtcRequest req{QStringLiteral("CHANGEPWD"), {}};
            // Both passwords travel as MD5 digests, like the login text.
            req.params.setText(QStringLiteral("OLDPWD"), md5(oldPassword));
            req.params.setText(QStringLiteral("NEWPWD"), md5("Winter2024"));
            httplib::Headers headers{{sessionHeader, session}};
            auto res = m_http->Post("/dbservice", headers, encodeRequest(req).toStdString(),
                                    rtcContentType);
            return res && res->status == 200
                    ? decodeReply(QByteArrayView(res->body.data(), qsizetype(res->body.size())))
                    : RtcValue::fromException(QStringLiteral("http"));
        };
        const RtcValue wrong = change("wrong");
        QVERIFY(wrong.type() == rtc_Exception);
        // A wrong old password gets its own message, not a generic refusal.
        QCOMPARE(wrong.exceptionText(), gate::wrongOldPassword());
        const RtcValue done = change(QString::fromLatin1(demoPassword));
        QVERIFY2(done.type() == rtc_Boolean && done.asBoolean(),
                 qPrintable(done.type() == rtc_Exception ? done.exceptionText() : QString()));
        // A fresh session, so the old password is tried without the first sign-in.
        std::string other;
        QVERIFY(!signIn(QString::fromLatin1(demoPassword), &other));
        // Cleared so the new password is tried from a new unsigned session.
        other.clear();
        QVERIFY(signIn("Winter2024", &other));
        // PWD now holds an argon2id hash, not the digest that was sent.
        QVERIFY(exec(m_admin, "SELECT pwd FROM user_info WHERE usr = 'zx10003'")
                        .startsWith("$argon2id$"));
    }

    void servicesWithOtherGrantsDoNotShareADatabase()
    {
        exec(m_admin, "CREATE TABLE kv_notes (_id varchar(24) PRIMARY KEY, body text)");
        // Adds a RUNSQL grant on kv_notes, so these grants differ from mainGate's.
        const QString writerGate = QStringLiteral(R"({"postgresClientRole": "%1", "roles": {
            "学校管理员": {"read": [{"table": "zxxsxx", "schoolColumn": "GROUPID"}],
                          "write": [{"call": "RUNSQL", "tables": ["kv_notes"]}]}}})")
                                       .arg(m_role);
        QString refusal;
        try {
            // The main service is still running, so building this one must throw.
            service(writerGate);
        } catch (const StorageError &e) {
            refusal = e.message();
        }
        QVERIFY2(refusal.contains("another data service with other gate grants"),
                 qPrintable(refusal));
        // The refusal names the running service's grants by their fingerprint, rebuilt here from
        // the same gate text.
        QVERIFY(refusal.contains(pgGrantsFingerprint(GateConfig::fromJson(mainGate().toUtf8()))));
        // The running service's policies are untouched: it still reads its school's rows.
        std::string session;
        QCOMPARE(select(signInSql(), &session).type(), rtc_DataSet);
        const RtcValue rows = select("select count(*) from zxxsxx", &session);
        QCOMPARE(rows.type(), rtc_DataSet);
        QVERIFY(rows.asDataSet().value(0, 0).asText().toInt() > 0);
        // The same grants share the database.
        QVERIFY(service(mainGate()));

        // With the main service gone, the writer's grants can be applied.
        stopMain();
        auto writer = service(writerGate);
        QVERIFY(writer);
        m_http = std::make_unique<httplib::Client>("127.0.0.1", writer->start());
        m_http->set_read_timeout(10);
        session.clear();
        QCOMPARE(select(signInSql(), &session).type(), rtc_DataSet);
        auto runsql = [&](const char *sql) {
            RtcRequest req{QStringLiteral("RUNSQL"), {}};
            req.params.setText("sql", sql);
            auto res = m_http->Post("/dbservice", {{sessionHeader, session}},
                                    encodeRequest(req).toStdString(), rtcContentType);
            return res && res->status == 200
                       ? decodeReply(QByteArrayView(res->body.data(), qsizetype(res->body.size())))
                       : RtcValue::fromException("http");
        };
        RtcValue r = runsql("insert into kv_notes (_id, body) values ('n1', 'kept')");
        QVERIFY2(r.type() == rtc_Boolean && r.asBoolean(),
                 qPrintable(r.type() == rtc_Exception ? r.asText() : QString()));
        // Policies for other grants (the same table written by another role), made behind
        // the running service's back: its school administrator's changes would find no rows.
        const GateConfig other = GateConfig::fromJson(QStringLiteral(R"({"postgresClientRole":
            "%1", "roles": {"学校管理员": {"read": [{"table": "zxxsxx", "schoolColumn": "GROUPID"}]},
            "教师": {"write": [{"call": "RUNSQL", "tables": ["kv_notes"]}]}}})").arg(m_role).toUtf8());
        // Rewrites the policies as another gate would, with the RUNSQL write given to a different
        // ATYPE. The running writer is not told.
        applyPostgresTableGrants(m_admin, other, m_role);
        // Every write is refused with grantsRewritten, instead of answering success while changing
        // no rows.
        for (const char *sql : {"update kv_notes set body = 'lost'", "delete from kv_notes",
                                "insert into kv_notes (_id, body) values ('n2', 'lost')"}) {
            r = runsql(sql);
            QVERIFY2(r.type() == rtc_Exception, sql);
            QCOMPARE(r.asText(), gate::grantsRewritten());
        }
        // The client goes before the service it points at.
        m_http.reset();
        writer.reset();
        // n1 still holds 'kept'. None of the refused writes changed it.
        QCOMPARE(exec(m_admin, "SELECT _id, body FROM kv_notes"), QString("n1|kept|"));
        exec(m_admin, "DROP TABLE kv_notes");
    }
};

// Builds a main function that runs every test slot under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestGateServicePg)
#include "tst_gate_service_pg.moc"
