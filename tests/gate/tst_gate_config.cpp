#include "grants.h"
#include "kverror.h"
#include "pgguard.h"
#include "sqlcheck.h"

#include <libpq-fe.h>

#include <QtTest>

using namespace kv;

class TestGateConfig : public QObject
{
    Q_OBJECT

private slots:
    void defaultsLetASchoolReadItsExamTablesOnly()
    {
        const GateConfig c = GateConfig::defaults();
        const RoleGrants *admin = c.role("学校管理员");
        QVERIFY(admin);
        for (const char *t : {"qxzxxxxx", "qxxxxxxx", "zxxsxx", "xxxsxx", "XXXSXX"}) {
            const TableGrant *g = admin->readGrant(t);
            QVERIFY2(g, t);
            QVERIFY(!g->schoolColumn.isEmpty());
        }
        QVERIFY(!admin->readGrant("USER_INFO"));
        for (const char *call : {"SUBMIT", "RUNSQL", "sysfunction"})
            QVERIFY(!admin->mayCall(call));
        // The print records: a school its own, the district every school's; nobody writes them.
        QCOMPARE(admin->readGrant("kv_print_log")->schoolColumn, QString("school_code"));
        const RoleGrants *district = c.role("区县管理员");
        QVERIFY(district);
        QVERIFY(district->readGrant("kv_print_log")->schoolColumn.isEmpty());
        QCOMPARE(district->reads.size(), 1);
        QVERIFY(district->writes.isEmpty());
        QVERIFY(!c.role("教师"));
        QVERIFY(c.isPasswordColumn("pwd"));
    }

    void readsAConfigurationFile()
    {
        const GateConfig c = GateConfig::fromJson(QByteArray(R"({
            "limits": {"maxRows": 500, "statementTimeoutMs": 2000},
            "passwordColumns": ["secret"],
            "signIn": {"accountFreeFailures": 5, "baseDelayMs": 250, "queuePerPeer": 16,
                       "queueWaitMs": 1500},
            "roles": {
              "区管理员": {
                "read": [{"table": "xxxsxx", "columns": ["NAME", "GROUPID"]}],
                "write": [{"call": "SUBMIT", "tables": ["xxxsxx"]},
                          {"call": "RUNSQL", "tables": "*"}]
              },
              "学校管理员": {"read": [{"table": "xxxsxx", "schoolColumn": "GROUPID"}]}
            }})"));
        QCOMPARE(c.limits.maxRows, 500);
        QCOMPARE(c.limits.statementTimeoutMs, 2000);
        QCOMPARE(c.signInHold, GateConfig{}.signInHold);
        QVERIFY(c.isPasswordColumn("SECRET"));
        QVERIFY(c.isPasswordColumn("PWD")); // always protected
        QCOMPARE(c.accountBackoff.freeFailures, 5);
        QCOMPARE(c.accountBackoff.baseDelay.count(), 250);
        QCOMPARE(c.signInQueue.maxWaitingPerPeer, 16);
        QCOMPARE(c.signInQueue.maxWait.count(), 1500);
        QCOMPARE(GateConfig{}.signInQueue.maxWaitingPerPeer, 256);
        const RoleGrants *district = c.role("区管理员");
        QVERIFY(district);
        QVERIFY(district->readGrant("xxxsxx")->allowsColumn("name"));
        QVERIFY(!district->readGrant("xxxsxx")->allowsColumn("KH"));
        QVERIFY(district->mayWrite("SUBMIT", "XXXSXX"));
        QVERIFY(!district->mayWrite("SUBMIT", "zxxsxx"));
        QVERIFY(district->mayWrite("RUNSQL", "anything"));
        QVERIFY(!district->mayCall("sysfunction"));
        // "*" never reaches a table that a role reads for one school only.
        RoleGrants school;
        school.reads = {{"xxxsxx", {}, "GROUPID"}};
        school.writes = {{"RUNSQL", {"*"}}};
        QVERIFY(!school.mayWrite("RUNSQL", "xxxsxx"));
        QVERIFY(school.mayWrite("RUNSQL", "other"));
        // Nor the service's own print records, whoever reads them.
        QVERIFY(!district->mayWrite("RUNSQL", "kv_print_log"));
        QVERIFY(!district->mayWrite("RUNSQL", " KV_PRINT_LOG"));
        QVERIFY(c.role("学校管理员")->readGrant("xxxsxx")->allowsColumn("KH"));
    }

    // The file the package installs as /etc/kalvento/gate.json writes out the delivered
    // grants, with remarks ("//" keys) beside them: loaded, it is the default gate.
    void deliveredFileIsTheDefaultGate()
    {
        const GateConfig file = GateConfig::load(qEnvironmentVariable("KV_SOURCE_DIR")
                                                 + "/packaging/dbservice/gate.json");
        const GateConfig defaults = GateConfig::defaults();
        QCOMPARE(pgGrantsFingerprint(file), pgGrantsFingerprint(defaults));
        QCOMPARE(file.limits.maxRows, defaults.limits.maxRows);
        QCOMPARE(file.limits.statementTimeoutMs, defaults.limits.statementTimeoutMs);
        QCOMPARE(file.limits.maxReplyBytes, defaults.limits.maxReplyBytes);
        QCOMPARE(file.limits.maxHeldReplyBytes, defaults.limits.maxHeldReplyBytes);
        QCOMPARE(file.limits.maxPrintRecordsPerDay, defaults.limits.maxPrintRecordsPerDay);
        QCOMPARE(file.projectCreator, defaults.projectCreator);
        QCOMPARE(file.accountBackoff.freeFailures, defaults.accountBackoff.freeFailures);
        QCOMPARE(file.signInQueue.maxWaitingPerPeer, defaults.signInQueue.maxWaitingPerPeer);
        QCOMPARE(file.signInHold, defaults.signInHold);
        QCOMPARE(file.pgClientRole, QStringLiteral("kv_client"));
        QCOMPARE(file.pgClientPasswordFile, QStringLiteral("/etc/kalvento/kv_client.pw"));
        // A remark is only a remark: it must be text, and it widens nothing.
        QVERIFY_THROWS_EXCEPTION(Error, GateConfig::fromJson(QByteArray("{\"//\": 1}")));
        QVERIFY_THROWS_EXCEPTION(Error, GateConfig::fromJson(QByteArray("{\"/roles\": \"x\"}")));
    }

    void refusesBrokenConfiguration_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("mentions");
        QTest::newRow("not json") << QByteArray("{") << "offset";
        QTest::newRow("top level list") << QByteArray("[]") << "object";
        QTest::newRow("typo") << QByteArray(R"({"limit": {}})") << "\"limit\"";
        QTest::newRow("typo in limits") << QByteArray(R"({"limits": {"maxRow": 1}})") << "maxRow";
        QTest::newRow("negative") << QByteArray(R"({"limits": {"maxRows": -1}})") << "maxRows";
        QTest::newRow("fraction") << QByteArray(R"({"limits": {"maxRows": 1.5}})") << "maxRows";
        QTest::newRow("unknown call")
            << QByteArray(R"({"roles": {"r": {"write": [{"call": "DROP", "tables": "*"}]}}})")
            << "DROP";
        QTest::newRow("write without tables")
            << QByteArray(R"({"roles": {"r": {"write": [{"call": "SUBMIT", "tables": []}]}}})")
            << "tables";
        QTest::newRow("grant without table")
            << QByteArray(R"({"roles": {"r": {"read": [{"columns": "*"}]}}})") << "table";
        QTest::newRow("grant on the print records")
            << QByteArray(R"({"roles": {"r": {"write": [{"call": "RUNSQL",
                             "tables": ["kv_notes", "KV_Print_Log"]}]}}})")
            << "KV_Print_Log";
        QTest::newRow("columns not names")
            << QByteArray(R"({"roles": {"r": {"read": [{"table": "t", "columns": [1]}]}}})")
            << "columns";
    }
    void refusesBrokenConfiguration()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, mentions);
        try {
            GateConfig::fromJson(json);
            QFAIL("accepted");
        } catch (const Error &e) {
            QVERIFY2(e.message().contains(mentions), qPrintable(e.message()));
        }
        QVERIFY_THROWS_EXCEPTION(Error, GateConfig::load("/nonexistent/gate.json"));
    }

    void clientRoleConnectionString_data()
    {
        QTest::addColumn<QString>("admin");
        QTest::newRow("keywords") << "host=db.example port=5433 dbname=exam user=postgres";
        QTest::newRow("uri") << "postgresql://admin:secret@db.example:5433/exam?sslmode=require";
    }
    void clientRoleConnectionString()
    {
        QFETCH(QString, admin);
        const QString info = pgReaderConninfo(admin, "kv_client", "p w'\\x");
        QVERIFY(!info.contains("secret") && !info.contains("postgres") && !info.contains("admin"));
        QMap<QString, QString> parsed;
        PQconninfoOption *options = PQconninfoParse(info.toUtf8().constData(), nullptr);
        QVERIFY(options);
        for (PQconninfoOption *o = options; o->keyword; ++o) {
            if (o->val)
                parsed.insert(o->keyword, QString::fromUtf8(o->val));
        }
        PQconninfoFree(options);
        QCOMPARE(parsed.value("host"), QString("db.example"));
        QCOMPARE(parsed.value("port"), QString("5433"));
        QCOMPARE(parsed.value("dbname"), QString("exam"));
        QCOMPARE(parsed.value("user"), QString("kv_client"));
        QCOMPARE(parsed.value("password"), QString("p w'\\x"));
        QVERIFY_THROWS_EXCEPTION(Error, pgReaderConninfo("host='open", "r", "p"));
    }

    void findsStatementsAndTheirKind_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("postgres");
        QTest::addColumn<int>("statements");
        QTest::addColumn<QString>("first");
        QTest::addColumn<bool>("wellFormed");
        QTest::newRow("plain") << "select 1" << false << 1 << "SELECT" << true;
        QTest::newRow("trailing semicolon") << "select 1;  -- done" << false << 1 << "SELECT" << true;
        QTest::newRow("stacked") << "select 1; delete from t" << false << 2 << "SELECT" << true;
        QTest::newRow("semicolon in text") << "select ';delete' from t" << false << 1 << "SELECT" << true;
        QTest::newRow("semicolon in name") << "select \"a;b\" from [c;d]" << false << 1 << "SELECT" << true;
        QTest::newRow("comment first") << "/* x */ delete from t" << false << 1 << "DELETE" << true;
        QTest::newRow("line comment hides") << "select 1 -- ; delete" << false << 1 << "SELECT" << true;
        QTest::newRow("open comment") << "select 1 /* ; delete" << false << 1 << "SELECT" << false;
        QTest::newRow("open quote") << "select 'x; delete" << false << 1 << "SELECT" << false;
        QTest::newRow("pg dollar") << "select $q$;drop$q$" << true << 1 << "SELECT" << true;
        QTest::newRow("pg escape") << "select E'\\';' ; drop table t" << true << 2 << "SELECT" << true;
        QTest::newRow("pg nested comment") << "select /* /* */ ; */ 1" << true << 1 << "SELECT" << true;
        QTest::newRow("pg parameter") << "select $1; drop" << true << 2 << "SELECT" << true;
        QTest::newRow("only blanks") << " ; ;" << false << 0 << "" << true;
    }
    void findsStatementsAndTheirKind()
    {
        QFETCH(QString, sql);
        QFETCH(bool, postgres);
        QFETCH(int, statements);
        QFETCH(QString, first);
        QFETCH(bool, wellFormed);
        const SqlShape s = inspectSql(sql, postgres ? SqlFlavour::Postgres : SqlFlavour::Sqlite);
        QCOMPARE(s.wellFormed, wellFormed);
        if (!wellFormed)
            return;
        QCOMPARE(s.statements, statements);
        QCOMPARE(s.firstKeyword, first);
    }

    void checksQueriesAndIdentifiers()
    {
        requireSingleQuery("with a as (select 1) select * from a;", SqlFlavour::Postgres);
        for (const char *bad : {"delete from t", "select 1; select 2", "pragma table_info(t)",
                                "attach 'x' as y", "", "select 'x"})
            QVERIFY_THROWS_EXCEPTION(Error, requireSingleQuery(bad, SqlFlavour::Sqlite));
        QVERIFY(isPlainIdentifier("GROUPID"));
        QVERIFY(isPlainIdentifier("学校"));
        for (const char *bad : {"", "1a", "a b", "a;", "a\"", "a--", "a)"})
            QVERIFY2(!isPlainIdentifier(bad), bad);
    }
};

QTEST_GUILESS_MAIN(TestGateConfig)
#include "tst_gate_config.moc"
