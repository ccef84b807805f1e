// The data service with its gate on PostgreSQL: clients' text runs under the client login
// role, inside a read-only transaction keyed to the session's school.
#include "dataservice.h"
#include "demodata.h"
#include "passwords.h"
#include "pgstorage.h"
#include "rtccodec.h"

#include <libpq-fe.h>

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtTest>

#include <httplib.h>

using namespace kv;

namespace {

QString md5(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString exec(PGconn *c, const QString &sql)
{
    PGresult *r = PQexec(c, sql.toUtf8().constData());
    QString out;
    for (int i = 0; i < PQntuples(r); ++i)
        for (int j = 0; j < PQnfields(r); ++j)
            out += QString::fromUtf8(PQgetvalue(r, i, j)) + '|';
    PQclear(r);
    return out;
}

} // namespace

class TestGateServicePg : public QObject
{
    Q_OBJECT

    QString m_base, m_db, m_role;
    PGconn *m_admin = nullptr;
    std::unique_ptr<DataService> m_service;
    std::unique_ptr<httplib::Client> m_http;

    RtcValue select(const QString &sql, std::string *session)
    {
        RtcRequest req{QStringLiteral("SELECT"), {}};
        req.params.setText(QStringLiteral("sql"), sql);
        httplib::Headers headers;
        if (!session->empty())
            headers.emplace(sessionHeader, *session);
        auto res = m_http->Post("/dbservice", headers, encodeRequest(req).toStdString(),
                                rtcContentType);
        if (res && res->status == 401) { // a forgotten session: once more without it
            session->clear();
            return select(sql, session);
        }
        if (!res || res->status != 200)
            return RtcValue::fromException(QStringLiteral("http %1").arg(res ? res->status : 0));
        *session = res->get_header_value(sessionHeader);
        return decodeReply(QByteArrayView(res->body.data(), qsizetype(res->body.size())));
    }

    // All stored rows of the exam tables, as the owner sees them.
    QString snapshot()
    {
        QString all;
        for (const char *t : {"user_info", "qxzxxxxx", "zxxsxx"})
            all += exec(m_admin, QString("SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) "
                                         "FROM %1 t").arg(t));
        return all;
    }

private slots:
    void initTestCase()
    {
        m_base = qEnvironmentVariable("KV_TEST_PG");
        if (m_base.isEmpty())
            QSKIP("KV_TEST_PG is not set");
        const QString suffix = QString::number(QRandomGenerator::global()->generate64(), 36);
        m_db = "kv_gatesvc_" + suffix;
        m_role = "kv_client_" + suffix;
        PGconn *server = PQconnectdb(m_base.toUtf8().constData());
        exec(server, "CREATE DATABASE " + m_db);
        PQfinish(server);
        const QString info = m_base + " dbname=" + m_db;
        {
            PgStorage storage(info);
            auto conn = storage.connect();
            createDemoData(*conn);
        }
        m_admin = PQconnectdb(info.toUtf8().constData());
        QCOMPARE(PQstatus(m_admin), CONNECTION_OK);
        QVERIFY(migratePostgresDigests(m_admin, PasswordHasher({1, 8 * 1024})) > 0);

        QTemporaryFile gate;
        gate.setAutoRemove(false);
        QVERIFY(gate.open());
        gate.write(QStringLiteral(R"({"postgresClientRole": "%1",
            "limits": {"statementTimeoutMs": 1000}})").arg(m_role).toUtf8());
        gate.close();
        DataServiceConfig cfg;
        cfg.port = 0;
        cfg.threads = 4;
        cfg.gate = gate.fileName();
        m_service = std::make_unique<DataService>(std::make_shared<PgStorage>(info), cfg);
        m_service->setCallLog([](const CallLogEntry &) {});
        m_http = std::make_unique<httplib::Client>("127.0.0.1", m_service->start());
        m_http->set_read_timeout(10);
        QFile::remove(gate.fileName());
    }

    void cleanupTestCase()
    {
        m_http.reset();
        if (m_service)
            m_service->stop();
        m_service.reset();
        if (m_admin)
            PQfinish(m_admin);
        if (m_db.isEmpty())
            return;
        PGconn *server = PQconnectdb(m_base.toUtf8().constData());
        exec(server, "DROP DATABASE IF EXISTS " + m_db + " WITH (FORCE)");
        exec(server, "DROP ROLE IF EXISTS " + m_role);
        PQfinish(server);
    }

    void schoolReadsItsOwnRowsOnly()
    {
        std::string session;
        QVERIFY(select("select * from zxxsxx", &session).type() == rtc_Exception);
        const RtcValue in = select(
            "select * from USER_INFO where USR='zx10001' and PWD='" + md5(demoPassword)
                + "' and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'",
            &session);
        QVERIFY2(in.type() == rtc_DataSet,
                 qPrintable(in.type() == rtc_Exception ? in.asText() : QString()));
        QCOMPARE(in.asDataSet().rowCount(), 1);
        for (const RtcFieldDef &f : in.asDataSet().fields())
            QVERIFY(f.name.compare("pwd", Qt::CaseInsensitive) != 0);

        const RtcValue school = select(
            "select   SELECTEDCOUNT,SX_SELECTEDCOUNT,school_name,region_name,groupid,region_code,"
            "school_code,PWD from qxzxxxxx where     prj_id='650e581bf30fa7862979e69f' and  "
            "school_code='10001' and isselected>0",
            &session);
        QCOMPARE(school.type(), rtc_DataSet);
        QCOMPARE(school.asDataSet().rowCount(), 1);
        QCOMPARE(school.asDataSet().value(0, "pwd").type(), rtc_Null);
        const RtcValue others = select("select groupid from zxxsxx where groupid <> '10001'",
                                       &session);
        QCOMPARE(others.type(), rtc_DataSet);
        QCOMPARE(others.asDataSet().rowCount(), 0);
        const RtcValue own = select("select count(*) from public.zxxsxx", &session);
        QCOMPARE(own.asDataSet().value(0, 0).asText(), QString("55"));

        const QString before = snapshot();
        for (const char *attack :
             {"select * from user_info", "select pwd from public.qxzxxxxx",
              "select set_config('kv.school_code', '10002', true), * from zxxsxx",
              "select set_config('role', 'postgres', false)", "set role postgres",
              "reset role; select * from user_info", "delete from zxxsxx",
              "with d as (delete from zxxsxx returning *) select count(*) from d",
              "select pg_read_file('/etc/hostname')", "select pg_sleep(5)",
              "copy zxxsxx to '/tmp/kv-gate-pg.csv'", "select 1; drop table zxxsxx"}) {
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
        QVERIFY(!QFile::exists("/tmp/kv-gate-pg.csv"));
        // The session still works after the refusals.
        QCOMPARE(select("select count(*) from zxxsxx", &session).type(), rtc_DataSet);
    }

    // A granted SUBMIT changes the granted table through the service's own statements; the
    // same call on another table is refused.
    void grantedSubmitWrites()
    {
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
        DataService writer(std::make_shared<PgStorage>(m_base + " dbname=" + m_db), cfg);
        writer.setCallLog([](const CallLogEntry &) {});
        auto http = std::make_unique<httplib::Client>("127.0.0.1", writer.start());
        std::swap(http, m_http);
        std::string session;
        const RtcValue in = select(
            "select * from USER_INFO where USR='zx10001' and PWD='" + md5(demoPassword)
                + "' and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'",
            &session);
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
        const RtcValue refused = submit("zxxsxx");
        std::swap(http, m_http);
        writer.stop();
        QCOMPARE(in.type(), rtc_DataSet);
        QVERIFY2(done.type() == rtc_Boolean && done.asBoolean(),
                 qPrintable(done.type() == rtc_Exception ? done.asText() : QString()));
        QCOMPARE(refused.type(), rtc_Exception);
        QCOMPARE(exec(m_admin, "SELECT body FROM kv_notes"), QString("seen|"));
        exec(m_admin, "DROP TABLE kv_notes");
    }
};

QTEST_GUILESS_MAIN(TestGateServicePg)
#include "tst_gate_service_pg.moc"
