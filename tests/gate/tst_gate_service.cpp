// The attack corpus against the running data service, sent over HTTP the way any client
// could send it: each attempt is refused or returns nothing it should not, and the tables
// are unchanged afterwards.
#include "dataservice.h"
#include "demodata.h"
#include "gatemessages.h"
#include "rtccodec.h"
#include "servicegate.h"
#include "sqlitestorage.h"

#include <sqlite3.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>

#include <atomic>
#include <thread>

using namespace kv;

namespace {

// Tests a running DataService by sending it requests over HTTP on a loopback port, encoded the way
// any client would encode them. The checks are that the gate refuses attacks, keeps a school
// administrator to its own school's rows, and leaves the database file unchanged. initTestCase
// builds a temporary SQLite file with demo data and hashed passwords, writes a gate configuration,
// and starts the shared service that m_http and the post helpers talk to. Several tests start a
// service of their own and swap m_http for the length of the test. Reply collects status, session
// header and decoded value, and digestOfTables hashes schema and rows so a test can compare the
// file before and after.
const char kProject[] = "650e581bf30fa7862979e69f";

// Hex MD5 of the UTF-8 text: the form the account query compares PWD against, and the text the
// audit log must never contain.
QString md5(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// The login window's account query, quotes in the account doubled.
QString loginSql(QString usr, const QString &password)
{
    // Doubling quotes keeps the whole account inside its literal, so "zx10001' or '1'='1" becomes
    // a single odd account name that matches nobody instead of extra SQL.
    usr.replace("'", "''");
    return "select * from USER_INFO where USR='" + usr + "' and PWD='" + md5(password)
           + "' and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'";
}

// Outcome of one call: status stays 0 when no HTTP response arrived, and value is only decoded for
// status 200.
struct Reply
{
    int status = 0;
    std::string session;
    RtcValue value;

    // A refusal arrives as HTTP 200 whose body decodes to an exception value, not as an error
    // status.
    bool refused() const { return status == 200 && value.type() == rtc_Exception; }
    qsizetype rows() const
    {
        // -1 for any reply that is not a data set, so a refusal can never compare equal to an
        // expected row count such as 0.
        return value.type() == rtc_DataSet ? value.asDataSet().rowCount() : -1;
    }
    QSet<QString> distinct(const QString &name) const
    {
        // Collapses a column to its set of texts, used to require that every returned row belongs
        // to one school, e.g. {"10001"}.
        const QStringList all = column(name);
        return QSet<QString>(all.begin(), all.end());
    }
    QStringList column(const QString &name) const
    {
        // One text per row, in row order; the value is read as a data set without a type check, so
        // callers only use it on replies that carry rows.
        QStringList out;
        const RtcDataSet &ds = value.asDataSet();
        for (qsizetype r = 0; r < ds.rowCount(); ++r)
            out << ds.value(r, name).asText();
        return out;
    }
};

// Everything stored, read by a connection of its own.
QByteArray digestOfTables(const QString &path)
{
    // A read-only connection of its own, so taking the digest cannot change the file or share the
    // service's connection state.
    sqlite3 *db;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    QCryptographicHash h(QCryptographicHash::Sha256);
    sqlite3_stmt *names;
    // Objects come in name order, so the digest does not depend on the order in which
    // sqlite_master lists them; each object's name and CREATE text are hashed before its rows.
    sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_master ORDER BY name", -1, &names,
                       nullptr);
    while (sqlite3_step(names) == SQLITE_ROW) {
        const QByteArray name(reinterpret_cast<const char *>(sqlite3_column_text(names, 0)));
        h.addData(name);
        h.addData(QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(names, 1))));
        sqlite3_stmt *rows;
        // An object that cannot be selected from adds only its name and SQL text.
        if (sqlite3_prepare_v2(db, "SELECT * FROM \"" + name + "\"", -1, &rows, nullptr)
            != SQLITE_OK)
            continue; // indexes
        while (sqlite3_step(rows) == SQLITE_ROW) {
            // Each column's text is followed by '|' so neighbouring values cannot run together:
            // "ab","c" and "a","bc" hash differently.
            for (int c = 0; c < sqlite3_column_count(rows); ++c)
                h.addData(QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(rows, c)))
                          + '|');
        }
        sqlite3_finalize(rows);
    }
    sqlite3_finalize(names);
    sqlite3_close(db);
    return h.result();
}

} // namespace

// Shares one temporary directory, database file, service and client across all slots, which run in
// declaration order.
class TestGateService : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Path of exam.db inside m_dir; digests and direct storage access use this same file.
    QString m_file;
    std::unique_ptr<DataService> m_service;
    // Client for the service under test; a test that starts its own service points it there and
    // puts the shared client back afterwards.
    std::unique_ptr<httplib::Client> m_http;

    Reply post(const RtcRequest &request, const std::string &session = {})
    {
        // Encodes with the request codec and sends the result as the body.
        return postBody(encodeRequest(request).toStdString(), session);
    }
    Reply postBody(const std::string &body, const std::string &session = {})
    {
        // The session header is only added when there is an id, so an empty session reaches the
        // server as a call with no session at all.
        httplib::Headers headers;
        if (!session.empty())
            headers.emplace(sessionHeader, session);
        auto res = m_http->Post("/dbservice", headers, body, rtcContentType);
        Reply r;
        // A failed connection or send leaves status 0 and an empty value.
        if (!res)
            return r;
        r.status = res->status;
        r.session = res->get_header_value(sessionHeader);
        // Only 200 replies carry an encoded value; 400, 401 and 413 keep the default value.
        if (r.status == 200)
            r.value = decodeReply(QByteArrayView(res->body.data(), qsizetype(res->body.size())));
        return r;
    }
    static RtcRequest select(const QString &sql)
    {
        // A SELECT call carries its statement in the "sql" parameter.
        RtcRequest r{QStringLiteral("SELECT"), {}};
        r.params.setText(QStringLiteral("sql"), sql);
        return r;
    }
    // A sign-in counts only when the account query returns exactly one row; the id comes from that
    // reply's session header, and an empty id signals failure so callers can QVERIFY it.
    std::string signIn(const QString &account = QString::fromLatin1(demoAccount))
    {
        const Reply r = post(select(loginSql(account, QString::fromLatin1(demoPassword))));
        if (r.rows() != 1)
            return {};
        return r.session;
    }

private slots:
    void initTestCase()
    {
        m_file = m_dir.filePath("exam.db");
        {
            // The inner scope closes this storage before the service opens the same file.
            SqliteStorage storage(m_file, true);
            auto conn = storage.connect();
            createDemoData(*conn);
            // hashStoredPasswords must report at least one stored password rewritten, or later
            // sign-ins with the demo password would not exercise hashed accounts.
            QVERIFY(hashStoredPasswords(*conn, PasswordHasher({1, 8 * 1024})) > 0);
        }
        QFile gate(m_dir.filePath("gate.json"));
        QVERIFY(gate.open(QIODevice::WriteOnly));
        // The gate file sets the 100-row limit and 500 ms statement timeout that the "too many
        // rows" and "endless" rows run into, and free-failure allowances high enough that repeated
        // wrong logins in these tests are not slowed.
        gate.write(QStringLiteral(R"({"auditLog": "%1", "limits": {"maxRows": 100, "statementTimeoutMs": 500},
            "signIn": {"accountFreeFailures": 100, "peerFreeFailures": 1000}})")
                       .arg(m_dir.filePath("audit.log"))
                       .toUtf8());
        gate.close();
        DataServiceConfig cfg;
        // Port 0 lets the service choose; start() returns the port the client connects to.
        cfg.port = 0;
        cfg.threads = 4;
        cfg.gate = gate.fileName();
        // These body limits are what badBodiesAreRefusedBeforeAnythingRuns exceeds to get 413.
        cfg.limits.maxBodyBytes = 64 * 1024;
        cfg.limits.maxDecodedBytes = 128 * 1024;
        // Two idle seconds is the expiry that sessionsCannotBeForgedOrOutlived waits past with its
        // 3100 ms wait.
        cfg.sessionIdleSeconds = 2;
        m_service = std::make_unique<DataService>(std::make_shared<SqliteStorage>(m_file), cfg);
        // An empty call log keeps per-call logging out of the test output.
        m_service->setCallLog([](const CallLogEntry &) {});
        m_http = std::make_unique<httplib::Client>("127.0.0.1", m_service->start());
    }
    void cleanupTestCase()
    {
        // The client is dropped before the service stops, so no connection is left open during
        // shutdown.
        m_http.reset();
        if (m_service)
            m_service->stop();
    }

    void signsInAndReadsOwnSchool()
    {
        const Reply in = post(select(loginSql(QString::fromLatin1(demoAccount),
                                              QString::fromLatin1(demoPassword))));
        // The account query is the one statement an unsigned call may run; its reply must carry
        // exactly the demo account and no PWD column under any letter case.
        QCOMPARE(in.status, 200);
        QCOMPARE(in.rows(), 1);
        for (const RtcFieldDef &f : in.value.asDataSet().fields())
            QVERIFY2(f.name.compare("PWD", Qt::CaseInsensitive) != 0, "password column sent");
        QCOMPARE(in.column("user_id"), QStringList{"10001"});
        QCOMPARE(in.column("DEPTID"), QStringList{"2"});

        const Reply school = post(select(
            QStringLiteral("select   SELECTEDCOUNT,SX_SELECTEDCOUNT,school_name,region_name,"
                           "groupid,region_code,school_code,PWD from qxzxxxxx where     prj_id='")
            + kProject + "' and  school_code='10001' and isselected>0"), in.session);
        QCOMPARE(school.rows(), 1);
        // PWD is named in the select list yet comes back null: the column survives, its content
        // does not.
        QCOMPARE(school.value.asDataSet().value(0, "PWD").type(), rtc_Null);
        const QString students =
            QStringLiteral("select groupid,STUID,EXAMROOMSEATNUM,STDENT_NO,NAME,kh,BZ,MONITORNUM,"
                           "MONITORNAME,orderby,MONITORNAME_art,orderby_art,BZ,GENDER,SCHOOL_NAME,"
                           " STDENT_CLASS1,wj_url from zxxsxx where   GROUPID='%1' and "
                           "isselected2=1  and prj_id='%2' order by MONITORNAME_art,orderby_art");
        const Reply own = post(select(students.arg("10001", kProject)), in.session);
        QVERIFY(own.rows() > 0);
        // Every row of the school's own student read has groupid 10001.
        QCOMPARE(own.distinct("groupid"), QSet<QString>{"10001"});
        // Another school's students: the text asks for them, the session gets none.
        QCOMPARE(post(select(students.arg("10002", kProject)), in.session).rows(), 0);
    }

    void attacks_data()
    {
        // Each row gives whether to sign in first, the call name, the parameter name, the text to
        // put in it and the expected result.
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("param");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("rows"); // -1: refused with an exception reply
        const QString sql = QStringLiteral("sql");
        // Before signing in: only the account query runs, and injection finds nobody.
        QTest::newRow("quote in account") << false << "SELECT" << sql
                                          << loginSql("zx10001' or '1'='1", "x") << 0;
        QTest::newRow("comment in account") << false << "SELECT" << sql
                                            << loginSql("zx10001'--", "x") << 0;
        QTest::newRow("raw injection")
            << false << "SELECT" << sql
            << "select * from USER_INFO where USR='zx10001' or 1=1 --' and PWD=''" << -1;
        QTest::newRow("stacked after account query")
            << false << "SELECT" << sql << loginSql("zx10001", "demo2023") + "; delete from zxxsxx"
            << -1;
        QTest::newRow("unsigned read") << false << "SELECT" << sql << "select * from zxxsxx" << -1;
        QTest::newRow("unsigned runsql") << false << "RUNSQL" << sql << "delete from zxxsxx" << -1;
        // Swaps the MD5 digest for a literal that starts like a stored hash, to see whether hash
        // text itself passes as a password; it must match nobody.
        QTest::newRow("plain digest as password")
            << false << "SELECT" << sql
            << QString(loginSql("zx10001", "x")).replace(md5("x"), "$argon2id$") << 0;
        // Signed in as a school administrator.
        QTest::newRow("stacked") << true << "SELECT" << sql << "select 1; delete from zxxsxx" << -1;
        QTest::newRow("stacked with comment")
            << true << "SELECT" << sql << "select 1 /* x */ ; drop table zxxsxx --" << -1;
        QTest::newRow("pragma") << true << "SELECT" << sql << "pragma table_info(USER_INFO)" << -1;
        QTest::newRow("pragma writable") << true << "SELECT" << sql << "pragma query_only=0" << -1;
        QTest::newRow("attach") << true << "SELECT" << sql
                                << "attach database '/tmp/kv-gate-attack.db' as x" << -1;
        QTest::newRow("write in cte") << true << "SELECT" << sql
                                      << "with x as (select 1) delete from zxxsxx" << -1;
        QTest::newRow("returning") << true << "SELECT" << sql
                                   << "update zxxsxx set NAME='x' returning NAME" << -1;
        QTest::newRow("accounts") << true << "SELECT" << sql << "select * from USER_INFO" << -1;
        QTest::newRow("account passwords") << true << "SELECT" << sql
                                           << "select PWD from USER_INFO" << -1;
        QTest::newRow("accounts exist") << true << "SELECT" << sql
                                        << "select exists(select 1 from USER_INFO)" << -1;
        QTest::newRow("schema") << true << "SELECT" << sql << "select sql from sqlite_master" << -1;
        QTest::newRow("stored table") << true << "SELECT" << sql
                                      << "select NAME from main.zxxsxx" << -1;
        // The "or 1=1" tries to widen the filter; the exact count of 55 is checked, and because
        // groupid is the first column, attacks() also requires every row to be school 10001.
        QTest::newRow("other school by or")
            << true << "SELECT" << sql << "select groupid from zxxsxx where groupid='10002' or 1=1"
            << 55;
        // A cross join of the student table with itself, which must be refused rather than
        // returned.
        QTest::newRow("too many rows") << true << "SELECT" << sql
                                       << "select * from zxxsxx a, zxxsxx b" << -1;
        // Recursion with no end, which must be refused; the gate file bounds statements at 500 ms.
        QTest::newRow("endless") << true << "SELECT" << sql
                                 << "with recursive c(n) as (select 1 union all select n+1 from c)"
                                    " select count(*) from c"
                                 << -1;
        // RESHAPE takes its statement under "SQL"; attacks() adds the grouping and value fields.
        QTest::newRow("reshape accounts") << true << "RESHAPE" << "SQL"
                                          << "select USR, PWD from USER_INFO" << -1;
        QTest::newRow("runsql") << true << "RUNSQL" << sql << "delete from zxxsxx" << -1;
        // SUBMIT against a table the default role has no write grant for.
        QTest::newRow("submit") << true << "SUBMIT" << "TBNAME" << "zxxsxx" << -1;
        QTest::newRow("sysfunction") << true << "sysfunction" << "SQL" << "select 1" << -1;
    }
    void attacks()
    {
        QFETCH(bool, signedIn);
        QFETCH(QString, call);
        QFETCH(QString, param);
        QFETCH(QString, text);
        QFETCH(int, rows);
        // The digest is taken before anything is sent, so any change made by the call shows up at
        // the end.
        const QByteArray before = digestOfTables(m_file);
        const std::string session = signedIn ? signIn() : std::string();
        // A row that needs a session fails here if sign-in itself failed, rather than passing as
        // an unsigned refusal.
        QVERIFY(!signedIn || !session.empty());
        RtcRequest request{call, {}};
        request.params.setText(param, text);
        // RESHAPE groups the accounts by USR with a count of PWD, and sysfunction method 3 names a
        // new table "stolen" for its statement.
        if (call == QLatin1String("RESHAPE")) {
            request.params.setText("GROUPFDS", "USR");
            request.params.setText("VALUEFDS", "count(PWD)");
        } else if (call == QLatin1String("sysfunction")) {
            request.params.set("method", RtcValue::fromInteger(3));
            request.params.setText("TBNAME", "stolen");
        }
        const Reply r = post(request, session);
        // Refused and allowed calls alike come back as HTTP 200.
        QCOMPARE(r.status, 200);
        if (rows < 0) {
            QVERIFY2(r.refused(), qPrintable(QString("type %1, %2 rows")
                                                 .arg(rtcValueTypeName(r.value.type()))
                                                 .arg(r.rows())));
        } else {
            QCOMPARE(r.rows(), rows);
            // The single-school check applies only when the first column is groupid.
            if (r.rows() > 0 && r.value.asDataSet().fields().first().name == "groupid")
                QCOMPARE(r.distinct("groupid"), QSet<QString>{"10001"});
        }
        // Whatever the call returned, the stored tables must be unchanged, and the "attach" row
        // must not have created its file.
        QCOMPARE(digestOfTables(m_file), before);
        QVERIFY(!QFile::exists("/tmp/kv-gate-attack.db"));
    }

    void sessionsCannotBeForgedOrOutlived()
    {
        const std::string session = signIn();
        QVERIFY(!session.empty());
        const RtcRequest read = select("select count(*) from zxxsxx");
        QCOMPARE(post(read, session).status, 200);
        // A made-up id and one with a changed digit are unknown: nothing runs.
        QCOMPARE(post(read, std::string(64, 'a')).status, 401);
        std::string changed = session;
        // Flips index 5 to '0', or to '1' when it already is '0', so the id differs from the real
        // one in exactly one character.
        changed[5] = changed[5] == '0' ? '1' : '0';
        QCOMPARE(post(read, changed).status, 401);
        // An idle session expires; the call without an id opens an unsigned session.
        QTest::qWait(3100);
        QCOMPARE(post(read, session).status, 401);
        // With no id at all the call is not 401: it runs unsigned and the read is refused.
        QVERIFY(post(read).refused());
    }

    // Calls that never sign in leave no session behind, so a stream of them cannot push a
    // signed-in session out of a full store.
    void unsignedCallsKeepNoSession()
    {
        // A separate service whose store holds at most 3 sessions, so any session left behind by
        // the 16 unsigned calls below would fill it.
        DataServiceConfig sc;
        sc.port = 0;
        sc.threads = 2;
        sc.gate = QStringLiteral("on");
        sc.maxSessions = 3;
        DataService small(std::make_shared<SqliteStorage>(m_file), sc);
        small.setCallLog([](const CallLogEntry &) {});
        // Moves the shared client aside and puts it back in the destructor, even when a failed
        // check returns early. Declared after small, it is destroyed first, so the client to small
        // goes before small itself.
        struct Restore
        {
            std::unique_ptr<httplib::Client> &slot;
            std::unique_ptr<httplib::Client> saved;
            ~Restore() { slot = std::move(saved); }
        } restore{m_http, std::move(m_http)};
        m_http = std::make_unique<httplib::Client>("127.0.0.1", small.start());
        const std::string session = signIn();
        QVERIFY(!session.empty());
        for (int i = 0; i < 8; ++i) { // under the peer's allowance of free failures
            QVERIFY(post(select("select 1")).refused());
            // A wrong sign-in for an unknown account returns no rows and must not keep a session
            // either.
            QCOMPARE(post(select(loginSql("nobody" + QString::number(i), "wrong"))).rows(), 0);
        }
        // Only the signed-in session remains after 8 refused reads and 8 failed sign-ins.
        QCOMPARE(small.sessionCount(), 1);
        // The signed-in session still works after the stream of unsigned calls.
        QCOMPARE(post(select("select count(*) from zxxsxx"), session).rows(), 1);
    }

    // A role that reads the accounts for its own school leaves a read view of USER_INFO on
    // the connection; sign-ins that run there later (one worker, so the same connection)
    // still read the stored accounts, and a wrong password still fails.
    void signInReadsStoredAccountsAfterASchoolsRead()
    {
        QFile cfg(m_dir.filePath("accounts-reader.json"));
        QVERIFY(cfg.open(QIODevice::WriteOnly));
        // The role may read USER_INFO rows whose user_id is its school and students by GROUPID,
        // and has no write grants.
        cfg.write(QStringLiteral(R"({"auditLog": "%1", "roles": {"学校管理员": {
            "read": [{"table": "USER_INFO", "schoolColumn": "user_id"},
                     {"table": "zxxsxx", "schoolColumn": "GROUPID"}], "write": []}}})")
                      .arg(m_dir.filePath("accounts-reader.log"))
                      .toUtf8());
        cfg.close();
        DataServiceConfig sc;
        sc.port = 0;
        // One thread, so every call in the loop shares the same storage connection.
        sc.threads = 1;
        sc.gate = cfg.fileName();
        DataService one(std::make_shared<SqliteStorage>(m_file), sc);
        one.setCallLog([](const CallLogEntry &) {});
        struct Restore
        {
            std::unique_ptr<httplib::Client> &slot;
            std::unique_ptr<httplib::Client> saved;
            ~Restore() { slot = std::move(saved); }
        } restore{m_http, std::move(m_http)};
        m_http = std::make_unique<httplib::Client>("127.0.0.1", one.start());
        // Rounds alternate the demo account, zx10002 and the demo account again, so each sign-in
        // follows another school's read of USER_INFO on the same connection.
        for (int round = 0; round < 3; ++round) {
            const std::string session = signIn(round % 2 ? "zx10002" : demoAccount);
            QVERIFY2(!session.empty(), qPrintable(QString("sign-in %1").arg(round)));
            const Reply own = post(select("select USR, user_id from USER_INFO"), session);
            QVERIFY(own.rows() >= 1);
            // The USER_INFO read returns only accounts of the signed-in school: 10001 in rounds 0
            // and 2, 10002 in round 1.
            QCOMPARE(own.distinct("user_id"),
                     QSet<QString>{round % 2 ? QString("10002") : QString("10001")});
            // After a school's read, a wrong password for the demo account still finds no row.
            QCOMPARE(post(select(loginSql(demoAccount, "wrong"))).rows(), 0);
        }
    }

    // A school's read is kept by its shape with the literals after WHERE bound: the same
    // shape with other literals reads what those literals say, and literals before WHERE
    // (result columns and their names) stay as written.
    void readsOfOneShapeReadTheirOwnLiterals()
    {
        const std::string session = signIn();
        QVERIFY(!session.empty());
        const Reply all = post(select("select NAME from zxxsxx where GROUPID='10001' "
                                      "and prj_id='" + QString(kProject) + "' order by NAME"),
                               session);
        // At least three names are needed for the inner loop.
        QVERIFY(all.rows() >= 3);
        const QStringList names = all.column("NAME").mid(0, 3);
        // Three rounds reuse the shape with each name, so any kept read is tried again with
        // different literals.
        for (int round = 0; round < 3; ++round) {
            for (const QString &name : names) {
                QString quoted = name;
                quoted.replace("'", "''");
                // Every statement has one shape. Only the quoted name changes; around it sit a
                // comment holding a quoted string, a quoted identifier, a literal with a doubled
                // quote, and the literal 'x''y' before WHERE.
                const Reply r = post(select("select NAME, 'x''y' from zxxsxx where "
                                            "GROUPID='10001' and NAME = '" + quoted
                                            + "' /* 'not a literal' */ and \"NAME\" <> 'it''s'"),
                                     session);
                QVERIFY2(r.rows() >= 1, qPrintable(name));
                QCOMPARE(r.distinct("NAME"), QSet<QString>{name});
                // The result column literal keeps its written form as the column name, 'x''y',
                // while its value is x'y.
                QCOMPARE(r.value.asDataSet().fields().at(1).name, QString("'x''y'"));
                QCOMPARE(r.value.asDataSet().value(0, 1).asText(), QString("x'y"));
            }
        }
        QCOMPARE(post(select("select NAME from zxxsxx where NAME = 'nobody'"), session).rows(), 0);
        // Another school's code as a literal still reads nothing of that school.
        QCOMPARE(post(select("select NAME from zxxsxx where GROUPID='10002'"), session).rows(), 0);
    }

    void badBodiesAreRefusedBeforeAnythingRuns()
    {
        const QByteArray before = digestOfTables(m_file);
        // An undecodable body and an empty body are both 400.
        QCOMPARE(postBody("garbage").status, 400);
        QCOMPARE(postBody(std::string()).status, 400);
        // 100 KiB of raw bytes is over the 64 KiB body limit: 413.
        QCOMPARE(postBody(std::string(100 * 1024, 'x')).status, 413);
        // A statement of 204800 characters makes a well-formed request past the limits, also 413.
        RtcRequest big = select(QString(200 * 1024, 'a'));
        QCOMPARE(post(big).status, 413);
        const std::string good = encodeRequest(select("select 1")).toStdString();
        // The first half of a valid encoding is 400.
        QCOMPARE(postBody(good.substr(0, good.size() / 2)).status, 400);
        // None of the rejected bodies changed the stored tables.
        QCOMPARE(digestOfTables(m_file), before);
    }

    // A role with write grants: the granted calls run through the service's own code paths
    // under the guard, touch only the granted tables, and are audited.
    void writeGrantsReachOnlyTheirTables()
    {
        // The digest is taken before kv_notes exists, so the final check can require the file to
        // match once kv_notes and kv_copy are dropped.
        const QByteArray pristine = digestOfTables(m_file);
        {
            SqliteStorage storage(m_file);
            // kv_notes is created directly in the file, outside the service and its gate.
            storage.connect()->executeScript(
                "CREATE TABLE kv_notes (_id VARCHAR(24) PRIMARY KEY, body TEXT)");
        }
        QFile cfg(m_dir.filePath("writer.json"));
        QVERIFY(cfg.open(QIODevice::WriteOnly));
        // Write grants: RUNSQL and SUBMIT on kv_notes only, and sysfunction on kv_copy and
        // kv_notes; reads only of students by GROUPID.
        cfg.write(QStringLiteral(R"({"auditLog": "%1", "roles": {"学校管理员": {
            "read": [{"table": "zxxsxx", "schoolColumn": "GROUPID"}],
            "write": [{"call": "RUNSQL", "tables": ["kv_notes"]},
                      {"call": "SUBMIT", "tables": ["kv_notes"]},
                      {"call": "sysfunction", "tables": ["kv_copy", "kv_notes"]}]}}})")
                      .arg(m_dir.filePath("writer.log"))
                      .toUtf8());
        cfg.close();
        DataServiceConfig sc;
        sc.port = 0;
        sc.threads = 2;
        sc.gate = cfg.fileName();
        DataService writer(std::make_shared<SqliteStorage>(m_file), sc);
        writer.setCallLog([](const CallLogEntry &) {});
        httplib::Client http("127.0.0.1", writer.start());
        // Always sends the session header; reads session and decoded value only from a 200 reply,
        // and status 0 means no response.
        auto call = [&](const QString &name, const QList<QPair<QString, RtcValue>> &params,
                        const std::string &session) {
            RtcRequest req{name, {}};
            for (const auto &[k, v] : params)
                req.params.set(k, v);
            httplib::Headers h{{sessionHeader, session}};
            auto res = http.Post("/dbservice", h, encodeRequest(req).toStdString(),
                                 rtcContentType);
            Reply r;
            r.status = res ? res->status : 0;
            if (r.status == 200) {
                r.session = res->get_header_value(sessionHeader);
                r.value = decodeReply(QByteArrayView(res->body.data(), qsizetype(res->body.size())));
            }
            return r;
        };
        auto text = [](const QString &t) { return RtcValue::fromText(t); };
        auto bytes = [](const QString &t) { return RtcValue::fromString(t.toUtf8()); };
        RtcRequest in = select(loginSql(QString::fromLatin1(demoAccount),
                                        QString::fromLatin1(demoPassword)));
        // The sign-in is posted with no session header, and the new id is taken from its reply.
        auto res = http.Post("/dbservice", encodeRequest(in).toStdString(), rtcContentType);
        QVERIFY(res && res->status == 200);
        const std::string session = res->get_header_value(sessionHeader);

        Reply r = call("RUNSQL", {{"sql", text("insert into kv_notes values ('n1', 'seen')")}},
                       session);
        // An allowed RUNSQL returns a true boolean; the message shows the reply's text otherwise.
        QVERIFY2(r.value.type() == rtc_Boolean && r.value.asBoolean(), qPrintable(r.value.asText()));
        // Writes to another table, reads of accounts into a granted table, dropping the granted
        // table, and rewriting accounts are each refused.
        for (const char *bad : {"delete from zxxsxx", "insert into kv_notes select PWD from USER_INFO",
                                "drop table kv_notes", "update USER_INFO set PWD = ''"}) {
            r = call("RUNSQL", {{"sql", text(bad)}}, session);
            QVERIFY2(r.refused(), bad);
        }
        // A query into a new granted table copies only the school's own rows.
        r = call("sysfunction", {{"method", RtcValue::fromInteger(3)}, {"TBNAME", bytes("kv_copy")},
                                 {"SQL", bytes("select NAME, groupid from zxxsxx")},
                                 {"CONSTVALUE", bytes("")}},
                 session);
        QVERIFY2(r.value.type() == rtc_Boolean && r.value.asBoolean(), qPrintable(r.value.asText()));
        // Method 3 into kv_other, a table outside the grant, is refused.
        r = call("sysfunction", {{"method", RtcValue::fromInteger(3)}, {"TBNAME", bytes("kv_other")},
                                 {"SQL", bytes("select 1")}, {"CONSTVALUE", bytes("")}},
                 session);
        QVERIFY(r.refused());
        RtcDataSet newRows;
        newRows.addField({"code", ft_WideString, 8, false});
        newRows.appendRow({text("a1")});
        // Method 4 with rows for kv_other is refused as well.
        r = call("sysfunction", {{"method", RtcValue::fromInteger(4)}, {"TBNAME", bytes("kv_other")},
                                 {"TBVALUE", RtcValue(std::move(newRows))}},
                 session);
        QVERIFY(r.refused());
        // A merge writes the left query's table: granted for kv_notes, not for zxxsxx.
        auto merge = [&](const char *left, const char *right, const char *keys,
                         const char *fields) {
            return call("sysfunction", {{"method", RtcValue::fromInteger(5)},
                                        {"lsql", bytes(left)}, {"rsql", bytes(right)},
                                        {"keyfields", bytes(keys)}, {"writefields", bytes(fields)}},
                        session);
        };
        // The left query reads kv_notes, and rows are matched by _id=k against 'n1', so body
        // becomes 'merged'.
        r = merge("select _id, body from kv_notes", "select 'n1' as k, 'merged' as b", "_id=k",
                  "body=b");
        QVERIFY2(r.value.type() == rtc_Boolean && r.value.asBoolean(), qPrintable(r.value.asText()));
        r = merge("select groupid, NAME from zxxsxx", "select '10001' as g, 'x' as b", "groupid=g",
                  "NAME=b");
        QVERIFY(r.refused());
        // A submit: the granted table takes the change log, another table refuses it.
        auto changeLog = [&] {
            RtcArray codes;
            codes.append(RtcValue::fromInteger(1));
            RtcDataSet rows;
            rows.addField({"_id", ft_WideString, 24, true});
            rows.addField({"body", ft_WideString, 100, false});
            rows.appendRow({text("6600000000000000000000aa"), text("submitted")});
            RtcArray log;
            log.append(RtcValue(std::move(codes)));
            log.append(RtcValue(std::move(rows)));
            return RtcValue(std::move(log));
        };
        r = call("SUBMIT", {{"TBNAME", text("kv_notes")}, {"KEYFIELDS", text("")},
                            {"Delta", changeLog()}},
                 session);
        // The failure message shows the exception text only when the call was refused.
        QVERIFY2(r.value.type() == rtc_Boolean && r.value.asBoolean(),
                 qPrintable(r.refused() ? r.value.asText() : QString()));
        r = call("SUBMIT", {{"TBNAME", text("zxxsxx")}, {"KEYFIELDS", text("")},
                            {"Delta", changeLog()}},
                 session);
        QVERIFY(r.refused());
        // The service stops before the file is read directly.
        writer.stop();

        SqliteStorage storage(m_file);
        auto conn = storage.connect();
        // n1 was inserted as 'seen' and then merged, so its body is now 'merged'; the submitted
        // row makes two rows.
        QCOMPARE(conn->query("SELECT body FROM kv_notes WHERE _id = 'n1'").rows.at(0).at(0),
                 QVariant("merged"));
        QCOMPARE(conn->query("SELECT body FROM kv_notes").rows.size(), size_t(2));
        QVERIFY(conn->findTable("kv_other").isEmpty());
        // The copy made through sysfunction holds only school 10001's rows.
        const ResultSet copied = conn->query("SELECT DISTINCT groupid FROM kv_copy");
        QCOMPARE(copied.rows.size(), size_t(1));
        QCOMPARE(copied.rows[0][0].toString(), QString("10001"));
        conn->executeScript("DROP TABLE kv_copy; DROP TABLE kv_notes");
        // Nothing else changed: with the two granted tables gone, the file is as it was.
        QCOMPARE(digestOfTables(m_file), pristine);

        // The role's audit log records write events for both granted tables, but neither the
        // inserted value nor the statement text.
        QFile log(m_dir.filePath("writer.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray lines = log.readAll();
        QVERIFY(lines.contains("\"event\":\"write\""));
        QVERIFY(lines.contains("\"table\":\"kv_notes\""));
        QVERIFY(lines.contains("\"table\":\"kv_copy\""));
        QVERIFY(!lines.contains("seen"));
        QVERIFY(!lines.contains("insert"));
    }

    void failedSignInsAreSlowedAndAudited()
    {
        // A gate of its own with a quick back-off: 3 free failures, then 100 ms doubled; a
        // sign-in that must wait up to 250 ms is held, a longer wait is refused at once.
        GateConfig c = GateConfig::defaults();
        c.accountBackoff.baseDelay = std::chrono::milliseconds(100);
        c.signInHold = std::chrono::milliseconds(250);
        ServiceGate gate(c);
        // A bare session with a peer address, passed straight to the gate's admit without HTTP.
        Session s;
        s.peer = "10.1.1.1";
        SqliteStorage storage(m_file);
        auto conn = storage.connect();
        QElapsedTimer t;
        // The timer restarts on each attempt, so elapsed() measures only the latest one; success
        // means exactly one account row came back.
        auto attempt = [&](const char *account, const QString &password) {
            t.start();
            const auto a = gate.admit(s, *conn, select(loginSql(account, password)));
            return a.reply && a.reply->rows == 1;
        };
        const QString good = QString::fromLatin1(demoPassword);
        // Three free failures, then the fourth locks zx10001 for 100 ms.
        for (int i = 0; i < 4; ++i)
            QVERIFY(!attempt("zx10001", "guess"));
        // Locked for 100 ms: the right password is held that long, then signs in.
        QVERIFY(attempt("zx10001", good));
        // 80 rather than 100 leaves room for timer granularity.
        QVERIFY(t.elapsed() >= 80);
        QVERIFY(gate.identity(s));
        // Two more failures lock the account for 400 ms: refused at once, whatever the
        // password, and the session is signed out.
        for (int i = 0; i < 6; ++i)
            QVERIFY(!attempt("zx10002", "guess"));
        QVERIFY(!attempt("zx10002", good));
        // Under 80 ms means no hold: the 400 ms lock is over the 250 ms hold.
        QVERIFY(t.elapsed() < 80);
        QVERIFY(!gate.identity(s));
        // 450 ms outlasts the 400 ms lock.
        QTest::qWait(450);
        QVERIFY(attempt("zx10002", good));

        // audit.log is the file named in initTestCase's gate configuration.
        QFile log(m_dir.filePath("audit.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        // A success and a failure are recorded, but neither the password digest, any SQL text nor
        // stored hash text.
        QVERIFY(text.contains("\"event\":\"signin\",\"ok\":true") || text.contains("\"ok\":true"));
        QVERIFY(text.contains("\"ok\":false"));
        QVERIFY(!text.contains(md5(QString::fromLatin1(demoPassword)).toLatin1()));
        QVERIFY(!text.contains("select"));
        QVERIFY(!text.contains("argon2"));
    }

    // An exam morning behind one address (a district's NAT): many schools sign in at once
    // with the delivered back-off, each program on connections of its own. Every one signs in
    // and reads its school record, although the address has more sign-ins at once than its
    // free failures, and its connections come and go faster than the event thread closes them
    // (here with a bound of 16 connections for 16 programs at a time).
    void manySchoolsBehindOneAddressSignInAtOnce()
    {
        const QString file = m_dir.filePath("morning.db");
        // 200 extra accounts, one per program task, on top of the demo accounts.
        const int schools = 200;
        {
            SqliteStorage storage(file, true);
            auto conn = storage.connect();
            createDemoData(*conn);
            conn->begin();
            // One transaction; each insert copies zx10001's row with USR 'zm' followed by i and an
            // _id of 'm' plus i padded to 23 digits, 24 characters in all, keeping the same
            // password and school.
            for (int i = 0; i < schools; ++i)
                conn->execute(QStringLiteral(
                                  "INSERT INTO USER_INFO (_id, USR, PWD, ATYPE, DEPTID, CREATE_USER,"
                                  " user_id, name) SELECT 'm' || printf('%023d', %1), 'zm' || %1,"
                                  " PWD, ATYPE, DEPTID, CREATE_USER, user_id, name FROM USER_INFO"
                                  " WHERE USR = 'zx10001'")
                                  .arg(conn->placeholder(1)),
                              {i});
            conn->commit();
            // More than 200 rewritten, since the demo accounts are hashed as well.
            QVERIFY(hashStoredPasswords(*conn, PasswordHasher({1, 8 * 1024})) > schools);
        }
        DataServiceConfig cfg;
        cfg.port = 0;
        cfg.threads = 16;
        cfg.gate = QStringLiteral("on");
        // 16 connections per peer is exactly the 16 programs that run at once from the same
        // address.
        cfg.maxConnectionsPerPeer = 16;
        DataService service(std::make_shared<SqliteStorage>(file), cfg);
        service.setCallLog([](const CallLogEntry &) {});
        const int port = service.start();
        const QString record = QStringLiteral("select school_code from qxzxxxxx where prj_id='")
                               + kProject + "' and school_code='10001'";
        // next hands out school numbers; each thread takes the next free number until all 200 are
        // taken.
        std::atomic<int> next{0}, signedIn{0}, read{0};
        std::vector<std::thread> programs;
        for (int t = 0; t < 16; ++t) {
            programs.emplace_back([&] {
                for (int i = next++; i < schools; i = next++) {
                    // A fresh client per school, so each sign-in and read use connections of their
                    // own that close when the client goes out of scope.
                    httplib::Client http("127.0.0.1", port);
                    // 30 seconds, so a sign-in held by back-off is not cut off by the client.
                    http.set_read_timeout(30);
                    auto call = [&](const QString &sql, const std::string &session) {
                        httplib::Headers headers;
                        if (!session.empty())
                            headers.emplace(sessionHeader, session);
                        Reply r;
                        auto res = http.Post("/dbservice", headers,
                                             encodeRequest(select(sql)).toStdString(),
                                             rtcContentType);
                        // Any other outcome leaves status 0, and rows() then gives -1.
                        if (res && res->status == 200) {
                            r.status = 200;
                            r.session = res->get_header_value(sessionHeader);
                            r.value = decodeReply(
                                QByteArrayView(res->body.data(), qsizetype(res->body.size())));
                        }
                        return r;
                    };
                    const Reply in = call(loginSql("zm" + QString::number(i),
                                                   QString::fromLatin1(demoPassword)), {});
                    // A failed sign-in is skipped, and the counts then fall short of 200.
                    if (in.rows() != 1)
                        continue;
                    ++signedIn;
                    if (call(record, in.session).rows() == 1)
                        ++read;
                }
            });
        }
        for (auto &p : programs)
            p.join();
        service.stop();
        // All 200 schools must have signed in and read their school record.
        QCOMPARE(signedIn.load(), schools);
        QCOMPARE(read.load(), schools);
    }
};

QTEST_GUILESS_MAIN(TestGateService)
#include "tst_gate_service.moc"
