// What a signed-in call may touch, checked the same way on both backends: the service with
// its gate on, over SQLite and (when KV_TEST_PG names a cluster) PostgreSQL, with a role that
// may write the accounts table and, by "*", every table not limited to one school.
#include "dataservice.h"
#include "demodata.h"
#include "gatemessages.h"
#include "passwords.h"
#include "pgguard.h"
#include "pgstorage.h"
#include "rtccodec.h"
#include "servicegate.h"
#include "sqlitestorage.h"

#include <libpq-fe.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>

#include <atomic>
#include <thread>

using namespace kv;

namespace {

// Returns the hex MD5 of the UTF-8 text, in lower case; the sign-in text compares the stored
// password column with this digest.
QString md5(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Builds the sign-in SELECT that the service answers with a session. The values are pasted between
// single quotes, so none of them may hold a quote. The defaults name the demo project's creator
// and the school role; other creators and roles reach other accounts, as the district and
// older-project tests show.
QString loginSql(const QString &usr, const QString &password,
                 const QString &creator = QStringLiteral("2023_rk"),
                 const QString &role = QStringLiteral("学校管理员"))
{
    return "select * from USER_INFO where USR='" + usr + "' and PWD='" + md5(password)
           + "' and ATYPE='" + role + "' and deptid='2' and CREATE_USER='" + creator + "'";
}

// A district office's account, beside the demo schools' ones.
const char kDistrictAccount[] =
    "INSERT INTO USER_INFO (_id, USR, PWD, ATYPE, DEPTID, CREATE_USER, user_id, name) VALUES "
    "('6600000000000000000000aa', 'qx620102', '%1', '区县管理员', '2', '2023_rk', '620102', "
    "'城关区教育局')";

// Runs one statement outside the service and puts a '|' after every cell, so a row ("a", "b")
// gives "a|b|". A fatal error replaces the result with "ERROR " and the server's message, so a
// failure shows up as text and does not stop the test.
QString pgExec(PGconn *c, const QString &sql)
{
    PGresult *r = PQexec(c, sql.toUtf8().constData());
    QString out;
    for (int i = 0; i < PQntuples(r); ++i)
        for (int j = 0; j < PQnfields(r); ++j)
            out += QString::fromUtf8(PQgetvalue(r, i, j)) + '|';
    if (PQresultStatus(r) == PGRES_FATAL_ERROR)
        out = "ERROR " + QString::fromUtf8(PQresultErrorMessage(r));
    PQclear(r);
    return out;
}

// Writes a 64-bit random number in base 36, using only digits and lower-case letters. Names built
// on it stay plain identifiers, and each fixture gets its own database and role.
QString randomSuffix()
{
    return QString::number(QRandomGenerator::global()->generate64(), 36);
}

// The gate of these tests: school reads of the student and school tables; SUBMIT on the
// accounts table and "*", RUNSQL on the accounts table and a notes table; small limits.
QString gateJson(const QString &pgRole, const QString &extra = {})
{
    // %2 is spliced in before "limits" as it stands, so extra text must be whole JSON members
    // ending in a comma, as pgServiceStartsWithLeastPrivilege passes. The reply bound of 1048576
    // bytes is the one repliesAreBoundedWhileRead expects in its message.
    return QStringLiteral(R"({"postgresClientRole": "%1", %2
        "limits": {"maxRows": 1000, "statementTimeoutMs": 5000, "maxReplyBytes": 1048576},
        "signIn": {"accountFreeFailures": 100, "peerFreeFailures": 1000},
        "roles": {"学校管理员": {
          "read": [{"table": "zxxsxx", "schoolColumn": "GROUPID"},
                   {"table": "qxzxxxxx", "schoolColumn": "school_code"}],
          "write": [{"call": "SUBMIT", "tables": "*"},
                    {"call": "RUNSQL", "tables": ["USER_INFO", "kv_notes"]}]}}})")
        .arg(pgRole, extra);
}

// Holds what one HTTP call brought back. status is 0 when no response came, and value stays null
// unless the status was 200.
struct Reply
{
    int status = 0;
    std::string session;
    RtcValue value;
    // A gate refusal arrives as HTTP 200 carrying an exception value, not as an HTTP error, so
    // both conditions are checked.
    bool refused() const { return status == 200 && value.type() == rtc_Exception; }
    bool done() const { return value.type() == rtc_Boolean && value.asBoolean(); }
    QString message() const { return value.type() == rtc_Exception ? value.asText() : QString(); }
    qsizetype rows() const
    {
        // -1 marks any reply that is not a dataset, so a refused sign-in never counts as one row.
        return value.type() == rtc_DataSet ? value.asDataSet().rowCount() : -1;
    }
};

/// One database with the demo exam and a notes table, served with the gate above.
class Fixture
{
public:
    /// `gateText` replaces the gate above (with %1 for the PostgreSQL client role).
    explicit Fixture(const QString &backend, int threads = 1, const QString &gateText = {})
    {
        // The district account stores the MD5 digest of the demo password, as the demo accounts do
        // before their passwords are hashed. On both backends it is inserted before the hashing
        // step, so it is hashed with them and signs in with the demo password.
        const QString district = QString::fromUtf8(kDistrictAccount)
                                     .arg(md5(QString::fromLatin1(demoPassword)));
        m_pg = backend == QLatin1String("postgres");
        QString gate;
        // For PostgreSQL, each fixture gets its own database and client role, both named with one
        // random suffix; the destructor drops both.
        if (m_pg) {
            const QString base = qEnvironmentVariable("KV_TEST_PG");
            const QString suffix = randomSuffix();
            m_db = "kv_access_" + suffix;
            m_role = "kv_client_" + suffix;
            // The connection to the cluster named by KV_TEST_PG stays open until the destructor,
            // which uses it to drop the database and the role.
            m_server = PQconnectdb(base.toUtf8().constData());
            pgExec(m_server, "CREATE DATABASE " + m_db);
            const QString info = base + " dbname=" + m_db;
            {
                // This storage and its connection serve only the set-up. They end with the block,
                // before the service's storage is made.
                PgStorage storage(info);
                auto conn = storage.connect();
                createDemoData(*conn);
                conn->executeScript("CREATE TABLE kv_notes (_id VARCHAR(24) PRIMARY KEY, body TEXT)");
                conn->executeScript("INSERT INTO kv_notes VALUES ('n1', 'kept')");
                conn->executeScript(district);
            }
            // Connects to the new database with the cluster's credentials. The digest migration
            // runs on this connection, which stays open until the destructor.
            m_admin = PQconnectdb(info.toUtf8().constData());
            migratePostgresDigests(m_admin, PasswordHasher({1, 8 * 1024}));
            m_storage = std::make_shared<PgStorage>(info);
        } else {
            const QString file = m_dir.filePath("exam.db");
            {
                // The demo data, the district account and the hashing go through one connection
                // that closes at the end of the block. The notes table and its row "n1" with body
                // "kept" are what several tests write to and read back.
                SqliteStorage storage(file, true);
                auto conn = storage.connect();
                createDemoData(*conn);
                conn->executeScript(district);
                hashStoredPasswords(*conn, PasswordHasher({1, 8 * 1024}));
                conn->executeScript("CREATE TABLE kv_notes (_id VARCHAR(24) PRIMARY KEY, body TEXT);"
                                    "INSERT INTO kv_notes VALUES ('n1', 'kept')");
            }
            m_storage = std::make_shared<SqliteStorage>(file);
        }
        // The gate file lives in the fixture's temporary directory. A given gateText takes the
        // client role for its %1, the same way gateJson does.
        gate = m_dir.filePath("gate.json");
        QFile f(gate);
        f.open(QIODevice::WriteOnly);
        f.write((gateText.isEmpty() ? gateJson(m_role) : gateText.arg(m_role)).toUtf8());
        f.close();
        DataServiceConfig cfg;
        // Port 0 lets the service pick a free port, which start() returns and the client below
        // uses.
        cfg.port = 0;
        cfg.threads = threads;
        cfg.gate = gate;
        m_service = std::make_unique<DataService>(m_storage, cfg);
        m_service->setCallLog([](const CallLogEntry &) {});
        m_port = m_service->start();
        m_http = std::make_unique<httplib::Client>("127.0.0.1", m_port);
        // The client waits up to thirty seconds for each reply.
        m_http->set_read_timeout(30);
    }
    // Tears down in dependency order: first the client, then the running service, then its
    // storage, and only then the PostgreSQL connections. The database is dropped WITH (FORCE),
    // which ends sessions still open on it. It is dropped before the role, so the privileges the
    // role holds in it are gone by the time the role is dropped.
    ~Fixture()
    {
        m_http.reset();
        if (m_service)
            m_service->stop();
        m_service.reset();
        m_storage.reset();
        if (m_admin)
            PQfinish(m_admin);
        if (m_server) {
            pgExec(m_server, "DROP DATABASE IF EXISTS " + m_db + " WITH (FORCE)");
            pgExec(m_server, "DROP ROLE IF EXISTS " + m_role);
            PQfinish(m_server);
        }
    }

    bool pg() const { return m_pg; }

    int port() const { return m_port; }

    // Sends one call over the fixture's own client. callWith is static so that threads with
    // clients of their own can send calls the same way.
    Reply call(const QString &name, const QList<QPair<QString, RtcValue>> &params,
               const std::string &session, const std::string &callId = {})
    {
        return callWith(*m_http, name, params, session, callId);
    }
    static Reply callWith(httplib::Client &http, const QString &name,
                          const QList<QPair<QString, RtcValue>> &params,
                          const std::string &session, const std::string &callId = {})
    {
        // Parameters are set in list order. The session header is sent only when a session is
        // given, so an empty string makes an anonymous call; the call id header is likewise sent
        // only when one is given.
        RtcRequest req{name, {}};
        for (const auto &[k, v] : params)
            req.params.set(k, v);
        httplib::Headers h;
        if (!session.empty())
            h.emplace(sessionHeader, session);
        if (!callId.empty())
            h.emplace(callHeader, callId);
        auto res = http.Post("/dbservice", h, encodeRequest(req).toStdString(), rtcContentType);
        Reply r;
        r.status = res ? res->status : 0;
        // Only a 200 reply is decoded. Any other status leaves value null, so refused() and done()
        // are both false and rows() is -1.
        if (r.status == 200) {
            r.session = res->get_header_value(sessionHeader);
            r.value = decodeReply(QByteArrayView(res->body.data(), qsizetype(res->body.size())));
        }
        return r;
    }
    Reply select(const QString &sql, const std::string &session)
    {
        return call("SELECT", {{"sql", RtcValue::fromText(sql)}}, session);
    }
    // Returns the sign-in's session only when the login SELECT matched exactly one row, and an
    // empty string otherwise; the tests use the empty string to recognise a refused sign-in.
    std::string signIn(const QString &account, const QString &creator = "2023_rk",
                       const QString &role = "学校管理员")
    {
        const Reply r = select(loginSql(account, QString::fromLatin1(demoPassword), creator, role),
                               {});
        return r.rows() == 1 ? r.session : std::string();
    }
    /// Runs statements as the database's owner, outside the gate.
    void admin(const QString &sql) { m_storage->connect()->executeScript(sql); }
    // Returns the PostgreSQL client role that the gate names; on SQLite it is the default
    // "kv_client".
    QString role() const { return m_role; }
    /// A value read by the database's owner, outside the gate.
    QString stored(const QString &sql)
    {
        // Reads through the service's storage directly, bypassing the gate, and joins every value
        // of every row with '|'. For example, "SELECT count(*), sum(copies)" over two rows of 2
        // and 1 copies gives "2|3".
        auto conn = m_storage->connect();
        const ResultSet rs = conn->query(sql);
        QStringList out;
        for (const Row &row : rs.rows)
            for (const QVariant &v : row)
                out << v.toString();
        return out.join('|');
    }

private:
    // Declared first, so it is destroyed last, after the storage that has its SQLite file open.
    QTemporaryDir m_dir;
    bool m_pg = false;
    // "kv_client" is the role put into the gate for SQLite; the PostgreSQL fixture replaces it
    // with a name of its own.
    QString m_db, m_role = QStringLiteral("kv_client");
    PGconn *m_server = nullptr;
    PGconn *m_admin = nullptr;
    std::shared_ptr<Storage> m_storage;
    std::unique_ptr<DataService> m_service;
    std::unique_ptr<httplib::Client> m_http;
    int m_port = 0;
};

RtcValue text(const QString &t)
{
    return RtcValue::fromText(t);
}

// A change log: action codes and row images over the given fields.
RtcValue changeLog(const QList<int> &codes, const QStringList &fields,
                   const QList<QStringList> &images)
{
    // Builds a change log as a two-element array: the action codes, then a dataset of row images
    // over the given fields, each field a wide string of size 100. The tests use code 1 with one
    // image for an insert, and code 2 with an old and a new image for a modification. A cell
    // "<null>" becomes a null value.
    RtcArray actions;
    for (int c : codes)
        actions.append(RtcValue::fromInteger(c));
    RtcDataSet rows;
    for (const QString &f : fields)
        rows.addField({f, ft_WideString, 100, false});
    for (const QStringList &image : images) {
        std::vector<RtcValue> cells;
        for (const QString &v : image)
            cells.push_back(v == QLatin1String("<null>") ? RtcValue() : text(v));
        rows.appendRow(std::move(cells));
    }
    RtcArray log;
    log.append(RtcValue(std::move(actions)));
    log.append(RtcValue(std::move(rows)));
    return RtcValue(std::move(log));
}

using Params = QList<QPair<QString, RtcValue>>;

// The parameters of a recorded print job.
Params printJob(const QString &printer = "PDF", qint64 copies = 2, qint64 pages = 6,
                const QString &templateFile = "zkzmn.fr3",
                const QString &title = "准考证-城关区第一中学")
{
    // COPIES and PAGES are sent as 64-bit integers. The defaults make a valid job, the one whose
    // stored record the print test reads back ending in "PDF|2|6".
    return {{"TEMPLATE", text(templateFile)}, {"TITLE", text(title)}, {"PRINTER", text(printer)},
            {"COPIES", RtcValue::fromLargeInt(copies)}, {"PAGES", RtcValue::fromLargeInt(pages)}};
}

// Schools read their own print records; the district office reads every school's and may
// SUBMIT, RUNSQL and sysfunction on "*"; three records a school a day.
const char kPrintGate[] = R"({"postgresClientRole": "%1",
    "limits": {"maxRows": 1000, "statementTimeoutMs": 5000, "maxReplyBytes": 1048576,
               "maxPrintRecordsPerDay": 3},
    "signIn": {"accountFreeFailures": 100, "peerFreeFailures": 1000},
    "roles": {
      "学校管理员": {"read": [{"table": "zxxsxx", "schoolColumn": "GROUPID"},
                             {"table": "kv_print_log", "schoolColumn": "school_code"}],
                    "write": [{"call": "SUBMIT", "tables": "*"}]},
      "区县管理员": {"read": [{"table": "kv_print_log"}],
                    "write": [{"call": "SUBMIT", "tables": "*"}, {"call": "RUNSQL", "tables": "*"},
                              {"call": "sysfunction", "tables": "*"}]}}})";

// Listed in the order of the forged insert's image below, one value per field.
const QStringList kAccountFields = {"_id", "USR", "PWD", "ATYPE", "deptid", "CREATE_USER", "user_id",
                                    "name"};

} // namespace

// Every data-driven test builds its own fixture, so each one starts from fresh demo data, a fresh
// gate and a fresh service.
class TestGateAccess : public QObject
{
    Q_OBJECT

    void backends()
    {
        // Every data-driven test runs on SQLite, and also on PostgreSQL only when KV_TEST_PG names
        // a cluster.
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << "sqlite";
        if (!qEnvironmentVariableIsEmpty("KV_TEST_PG"))
            QTest::newRow("postgres") << "postgres";
    }

private slots:
    void passwordColumnsAreNeverWritten_data() { backends(); }
    // The gate grants this school SUBMIT on "*" and RUNSQL on USER_INFO, so these calls pass the
    // table check; only the password column stops them.
    void passwordColumnsAreNeverWritten()
    {
        QFETCH(QString, backend);
        Fixture f(backend);
        const std::string s = f.signIn("zx10001");
        QVERIFY(!s.empty());
        const QString digest = md5("chosen");
        // An account for another school, with a digest the caller knows, in the order of
        // kAccountFields.
        const QStringList forged = {"6600000000000000000000ee", "evil", digest, "学校管理员", "2", "2023_rk", "10002", "x"};
        // An account for another school with a password of the caller's choosing.
        Reply r = f.call("SUBMIT", {{"TBNAME", text("USER_INFO")}, {"KEYFIELDS", text("USR")},
                                    {"Delta", changeLog({1}, kAccountFields, {forged})}},
                         s);
        QVERIFY2(r.refused(), "a submitted insert wrote a password");
        // The refusal carries the gate's general not-allowed message.
        QCOMPARE(r.message(), gate::notAllowed());
        // An account's other columns take a granted change; its password does not.
        const QString name = f.stored("SELECT name FROM USER_INFO WHERE USR = 'zx10003'");
        r = f.call("SUBMIT", {{"TBNAME", text("USER_INFO")}, {"KEYFIELDS", text("USR")},
                              {"Delta", changeLog({2}, {"USR", "name"},
                                                  {{"zx10003", name}, {"zx10003", "renamed"}})}},
                   s);
        QVERIFY2(r.done(), qPrintable(r.message()));
        // The same kind of change, with PWD in place of name and a null old image, is refused.
        r = f.call("SUBMIT", {{"TBNAME", text("USER_INFO")}, {"KEYFIELDS", text("USR")},
                              {"Delta", changeLog({2}, {"USR", "PWD"},
                                                  {{"zx10003", "<null>"}, {"zx10003", digest}})}},
                   s);
        QVERIFY2(r.refused(), "a submitted modification wrote a password");
        // RUNSQL is granted on USER_INFO, yet both an insert carrying a password and an update
        // setting one are refused.
        for (const QString &sql :
             {QStringLiteral("insert into USER_INFO (USR, PWD, ATYPE, deptid, CREATE_USER, user_id)"
                             " values ('evil2', '%1', '学校管理员', '2', '2023_rk', '10002')")
                  .arg(digest),
              QStringLiteral("update USER_INFO set PWD = '%1' where USR = 'zx10003'").arg(digest)}) {
            r = f.call("RUNSQL", {{"sql", text(sql)}}, s);
            QVERIFY2(r.refused(), qPrintable(sql));
        }
        // None of the refused calls wrote a row and the rename stands. "evil" cannot sign in, and
        // zx10003 still signs in with the demo password, so its password is untouched.
        QCOMPARE(f.stored("SELECT count(*) FROM USER_INFO WHERE USR = 'evil2'"), QString("0"));
        QCOMPARE(f.stored("SELECT count(*) FROM USER_INFO WHERE USR = 'evil'"), QString("0"));
        QCOMPARE(f.stored("SELECT name FROM USER_INFO WHERE USR = 'zx10003'"), QString("renamed"));
        QVERIFY(f.signIn("evil").empty());
        QVERIFY(!f.signIn("zx10003").empty());
    }

    // Who printed, for which school and when are the session's and the service's clock's,
    // whatever the client sends; each school reads its own records, the district all of them;
    // no write grant reaches them.
    void printRecordsComeFromTheSession_data() { backends(); }
    // Two worker threads serve the print gate. A PRINTLOG without a session is refused as not
    // signed in.
    void printRecordsComeFromTheSession()
    {
        QFETCH(QString, backend);
        Fixture f(backend, 2, QString::fromUtf8(kPrintGate));
        Reply r = f.call("PRINTLOG", printJob(), {});
        QVERIFY(r.refused());
        QCOMPARE(r.message(), gate::notSignedIn());
        const std::string a = f.signIn("zx10001"), b = f.signIn("zx10002");
        const std::string district = f.signIn("qx620102", "2023_rk", "区县管理员");
        QVERIFY(!a.empty() && !b.empty() && !district.empty());

        // The window around the call allows a second of slack on each side.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        r = f.call("PRINTLOG", printJob(), a);
        QVERIFY2(r.done(), qPrintable(r.message()));
        const QDateTime after = QDateTime::currentDateTime().addSecs(1);
        QCOMPARE(f.stored("SELECT account, school_code, school_name, template, title, printer, "
                          "copies, pages FROM kv_print_log"),
                 QString("zx10001|10001|城关区第一中学|zkzmn.fr3|准考证-城关区第一中学|PDF|2|6"));
        // The stored time reads as text with a blank between date and time. The blank becomes 'T',
        // and only the first 19 characters, up to the seconds, are parsed. The lower bound is cut
        // to whole seconds to match, so 10:00:00.750 becomes 10:00:00.000.
        QString when = f.stored("SELECT printed_at FROM kv_print_log");
        when.replace(u' ', u'T');
        const QDateTime at = QDateTime::fromString(when.left(19), Qt::ISODate);
        QVERIFY2(at >= before.addMSecs(-before.time().msec()) && at <= after, qPrintable(when));

        // An account, a school or a time of the client's choosing is refused, not taken.
        for (const char *claim : {"ACCOUNT", "school_code", "PRINTED_AT"}) {
            // Each claim of account, school or time is sent as an extra parameter, spelt in upper
            // or lower case, and each refusal names it.
            Params params = printJob();
            params << qMakePair(QString(claim), text("10002"));
            r = f.call("PRINTLOG", params, a);
            QVERIFY2(r.refused() && r.message().contains(claim), qPrintable(r.message()));
        }
        // Another school's title is only a title: the record is the session's school's.
        r = f.call("PRINTLOG", printJob("pdf", 1, 2, "XSMC.fr3", "准考证-城关区第一中学"), b);
        QVERIFY2(r.done(), qPrintable(r.message()));
        QCOMPARE(f.stored("SELECT school_code, account FROM kv_print_log WHERE template = 'XSMC.fr3'"),
                 QString("10002|zx10002"));

        // Every field bounded, each fault named; nothing is written.
        const QList<std::pair<Params, QString>> refused = {
            {printJob("PDF", 2, 6, ""), "TEMPLATE"},
            {printJob("PDF", 2, 6, "  "), "TEMPLATE"},
            {printJob("PDF", 2, 6, "../zkzmn.fr3"), "TEMPLATE"},
            {printJob("PDF", 2, 6, "C:\\kv\\zkzmn.fr3"), "TEMPLATE"},
            {printJob("PDF", 2, 6, QString(256, u'a')), "TEMPLATE"},
            {printJob("PDF", 2, 6, "zkzmn.fr3", QString(201, u'题')), "TITLE"},
            {printJob("PDF", 2, 6, "zkzmn.fr3", "准考证\n伪造的第二行"), "TITLE"},
            {printJob("PDF", 2, 6, "zkzmn.fr3", QString("准考证") + QChar(0x202e) + "区"), "TITLE"},
            // A format character outside the Basic Multilingual Plane (a language tag).
            {printJob("PDF", 2, 6, "zkzmn.fr3",
                      QString("准考证") + QString::fromUcs4(U"\U000E0001") + "区"), "TITLE"},
            {printJob(""), "PRINTER"},
            {printJob(QString(256, u'p')), "PRINTER"},
            {printJob("PDF\r"), "PRINTER"},
            {printJob("PDF", 0), "COPIES"},
            {printJob("PDF", 1000), "COPIES"},
            {printJob("PDF", -2), "COPIES"},
            {printJob("PDF", qint64(1) << 40), "COPIES"},
            {printJob("PDF", 2, 0), "PAGES"},
            {printJob("PDF", 2, 100001), "PAGES"},
            {{{"TEMPLATE", text("zkzmn.fr3")}, {"PRINTER", text("PDF")},
              {"COPIES", text("2")}, {"PAGES", RtcValue::fromInteger(1)}}, "COPIES"},
            {{{"TEMPLATE", text("zkzmn.fr3")}, {"COPIES", RtcValue::fromInteger(2)},
              {"PAGES", RtcValue::fromInteger(1)}}, "PRINTER"},
        };
        for (const auto &[params, named] : refused) {
            r = f.call("PRINTLOG", params, a);
            QVERIFY2(r.refused() && r.message().contains(named),
                     qPrintable(named + ": " + r.message()));
        }
        // The table still holds only the two records written above, so none of the refused jobs
        // wrote anything.
        QCOMPARE(f.stored("SELECT count(*) FROM kv_print_log"), QString("2"));

        // Reading: a school its own records only, the district every school's.
        auto schools = [&](const std::string &session) {
            // Lists, in order and joined with commas, the school codes that a session reads from
            // the print records.
            const Reply read = f.select("select school_code from kv_print_log order by 1", session);
            QStringList out;
            for (qsizetype i = 0; i < read.rows(); ++i)
                out << read.value.asDataSet().value(i, 0).asText();
            return out.join(u',');
        };
        QCOMPARE(schools(a), QString("10001"));
        QCOMPARE(schools(b), QString("10002"));
        QCOMPARE(schools(district), QString("10001,10002"));
        // An explicit condition on another school's code reads zero rows: the school limit is
        // applied to the query, not replaced by it.
        QCOMPARE(f.select("select count(*) from kv_print_log where school_code = '10002'", a)
                     .value.asDataSet().value(0, 0).asLargeInt(),
                 0);
        // On SQLite, the schema-qualified name main.kv_print_log is refused rather than read past
        // the school limit.
        if (!f.pg())
            QVERIFY(f.select("select school_code from main.kv_print_log", a).refused());

        // No write grant reaches the records, not even "*".
        const QStringList fields = {"printed_at", "account", "school_code", "template", "title",
                                    "printer", "copies", "pages"};
        // A full record image for a third school at a time of the sender's choosing, in the order
        // of the fields above.
        const QStringList forged = {"2026-01-01 08:00:00", "zx10003", "10003", "zkzmn.fr3", "t",
                                    "PDF", "1", "1"};
        // Writes to the print records, one call each: the school's SUBMIT under "*"; the
        // district's SUBMIT under an upper-case name with a leading blank; its RUNSQL delete,
        // update and insert; a statement list whose first part touches a granted table; and a
        // sysfunction call with method 5 that writes copies back. Every one must be refused.
        const QList<std::pair<std::string, std::pair<QString, Params>>> writes = {
            {a, {"SUBMIT", {{"TBNAME", text("kv_print_log")}, {"KEYFIELDS", text("")},
                            {"Delta", changeLog({1}, fields, {forged})}}}},
            {district, {"SUBMIT", {{"TBNAME", text(" KV_PRINT_LOG")}, {"KEYFIELDS", text("")},
                                   {"Delta", changeLog({1}, fields, {forged})}}}},
            {district, {"RUNSQL", {{"sql", text("delete from kv_print_log")}}}},
            {district, {"RUNSQL", {{"sql", text("update kv_print_log set copies = 99")}}}},
            {district, {"RUNSQL", {{"sql", text("insert into kv_print_log (printed_at, account, "
                                               "school_code, template, title, printer, copies, "
                                               "pages) values ('2026-01-01 08:00:00', 'x', "
                                               "'10003', 't', 't', 'p', 1, 1)")}}}},
            {district, {"RUNSQL", {{"sql", text("update kv_notes set body = 'x'; "
                                               "delete from kv_print_log")}}}},
            {district, {"sysfunction", {{"method", RtcValue::fromInteger(5)},
                                        {"lsql", text("select id, copies from kv_print_log")},
                                        {"rsql", text("select id, 99 as copies from kv_print_log")},
                                        {"keyfields", text("id")},
                                        {"writefields", text("copies")}}}},
        };
        for (const auto &[session, call] : writes) {
            r = f.call(call.first, call.second, session);
            QVERIFY2(r.refused(), qPrintable(call.first));
        }
        // The grants themselves work on other tables.
        r = f.call("RUNSQL", {{"sql", text("update kv_notes set body = 'granted'")}}, district);
        QVERIFY2(r.done(), qPrintable(r.message()));
        // The records still number two, with 2 + 1 = 3 copies, as written by a's and b's jobs.
        QCOMPARE(f.stored("SELECT count(*), sum(copies) FROM kv_print_log"), QString("2|3"));
        QCOMPARE(f.stored("SELECT body FROM kv_notes"), QString("granted"));

        // Sent again with its call id, a record is not written twice.
        const std::string id = "0123456789abcdef0123456789abcdef";
        QVERIFY(f.call("PRINTLOG", printJob(), a, id).done());
        QVERIFY(f.call("PRINTLOG", printJob(), a, id).done());
        QCOMPARE(f.stored("SELECT count(*) FROM kv_print_log"), QString("3"));
        // Three records a school a day. A character outside the Basic Multilingual Plane is
        // a letter like any other.
        r = f.call("PRINTLOG", printJob("PDF", 2, 6, "zkzmn.fr3", "准考证-𠮷野中学"), a);
        QVERIFY2(r.done(), qPrintable(r.message()));
        QCOMPARE(f.stored("SELECT count(*) FROM kv_print_log WHERE title = '准考证-𠮷野中学'"),
                 QString("1"));
        r = f.call("PRINTLOG", printJob(), a);
        QVERIFY2(r.refused() && r.message().contains("3"), qPrintable(r.message()));
        QVERIFY(f.call("PRINTLOG", printJob(), b).done());
        QCOMPARE(f.stored("SELECT count(*) FROM kv_print_log"), QString("5"));
    }

    // Records of one school sent at once on several workers: the daily bound holds.
    void printRecordsSentAtOnceKeepTheDailyBound_data() { backends(); }
    void printRecordsSentAtOnceKeepTheDailyBound()
    {
        QFETCH(QString, backend);
        // Eight worker threads, so many of the 24 calls run at the same time.
        Fixture f(backend, 8, QString::fromUtf8(kPrintGate));
        const std::string a = f.signIn("zx10001");
        QVERIFY(!a.empty());
        constexpr int senders = 24;
        std::atomic<int> done{0}, refused{0}, ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < senders; ++i) {
            // Each sender has its own client, so its calls do not wait on another sender's
            // connection.
            threads.emplace_back([&] {
                httplib::Client http("127.0.0.1", f.port());
                http.set_read_timeout(30);
                // Every worker's database connection opened first, so the records meet.
                Fixture::callWith(http, "SELECT", {{"sql", text("select count(*) from zxxsxx")}},
                                  a);
                // Every sender spins until all have sent their warm-up call, so the PRINTLOG calls
                // leave together.
                ++ready;
                while (ready.load() < senders)
                    std::this_thread::yield();
                const Reply r = Fixture::callWith(http, "PRINTLOG", printJob(), a);
                // A call counts as done only on a true reply; a refusal or a failed request counts
                // as refused.
                ++(r.done() ? done : refused);
            });
        }
        for (std::thread &t : threads)
            t.join();
        // Exactly three calls win, whatever their order; the other 21 are refused, and the table
        // holds three rows.
        QCOMPARE(done.load(), 3);
        QCOMPARE(refused.load(), senders - 3);
        QCOMPARE(f.stored("SELECT count(*) FROM kv_print_log"), QString("3"));
    }

    void tableNamesAreNormalisedBeforeTheCheck_data() { backends(); }
    void tableNamesAreNormalisedBeforeTheCheck()
    {
        QFETCH(QString, backend);
        Fixture f(backend);
        const std::string s = f.signIn("zx10001");
        // The row count before the attempts, which shows the refused inserts added nothing.
        const QString before = f.stored("SELECT count(*) FROM zxxsxx");
        // "*" does not cover the school-limited student table, whatever blanks surround it.
        for (const char *name : {" zxxsxx", "zxxsxx ", "\tZXXSXX", "zxxsxx"}) {
            // Each spelling names the school-limited student table and is refused. The inserted
            // row would belong to school 10002, not the caller's.
            const Reply r = f.call("SUBMIT", {{"TBNAME", text(name)}, {"KEYFIELDS", text("")},
                                              {"Delta", changeLog({1}, {"GROUPID", "NAME"},
                                                                  {{"10002", "planted"}})}},
                                   s);
            QVERIFY2(r.refused(), name);
        }
        QCOMPARE(f.stored("SELECT count(*) FROM zxxsxx"), before);
        // A table the wildcard does cover takes the change under its normal name.
        const Reply r = f.call("SUBMIT", {{"TBNAME", text(" kv_notes ")}, {"KEYFIELDS", text("")},
                                          {"Delta", changeLog({1}, {"_id", "body"},
                                                              {{"n2", "added"}})}},
                               s);
        // The blanks around " kv_notes " are trimmed, and row n2 is inserted.
        QVERIFY2(r.done(), qPrintable(r.message()));
        QCOMPARE(f.stored("SELECT body FROM kv_notes WHERE _id = 'n2'"), QString("added"));
    }

    // A call id names one call: sent again with the same body it gets its first answer; with
    // another body (another row, a DELETE) it is refused and runs nothing.
    void callIdIsBoundToItsCall_data() { backends(); }
    void callIdIsBoundToItsCall()
    {
        QFETCH(QString, backend);
        Fixture f(backend);
        const std::string s = f.signIn("zx10001");
        const std::string id = "00112233445566778899aabbccddeeff";
        // Each call sends the same call id with an insert of the given key.
        auto submit = [&](const char *key) {
            return f.call("SUBMIT", {{"TBNAME", text("kv_notes")}, {"KEYFIELDS", text("")},
                                     {"Delta", changeLog({1}, {"_id", "body"}, {{key, "x"}})}},
                          s, id);
        };
        // The repeat of the identical call gets the first answer again. The notes count read below
        // must stay the same through the refusals that follow.
        QVERIFY(submit("m1").done());
        QVERIFY(submit("m1").done());
        const QString notes = f.stored("SELECT count(*) FROM kv_notes");
        for (const Reply &r : {submit("m2"),
                               f.call("RUNSQL", {{"sql", text("delete from kv_notes")}}, s, id)}) {
            QVERIFY(r.refused());
            // Both refusals carry the same fixed message.
            QCOMPARE(r.message(), QString("调用编号已用于另一调用"));
        }
        QCOMPARE(f.stored("SELECT count(*) FROM kv_notes"), notes);
        QCOMPARE(f.stored("SELECT count(*) FROM kv_notes WHERE _id = 'm2'"), QString("0"));
    }

    void clientTextCannotControlTheTransaction_data() { backends(); }
    void clientTextCannotControlTheTransaction()
    {
        QFETCH(QString, backend);
        Fixture f(backend);
        const std::string s = f.signIn("zx10001");
        // Each text tries to end, open, nest or roll back the transaction the service runs it in,
        // either alone or after a granted update, and one hides behind a leading comment. Each is
        // refused.
        for (const char *sql : {"update kv_notes set body = 'changed'; COMMIT; delete from nowhere",
                                "update kv_notes set body = 'changed'; end; select 1",
                                "savepoint a; update kv_notes set body = 'changed'; release a",
                                "begin; update kv_notes set body = 'changed'",
                                "update kv_notes set body = 'changed'; rollback",
                                "/* c */ Commit"}) {
            const Reply r = f.call("RUNSQL", {{"sql", text(sql)}}, s);
            QVERIFY2(r.refused(), sql);
        }
        // None of the updates placed before the refused controls stayed.
        QCOMPARE(f.stored("SELECT body FROM kv_notes WHERE _id = 'n1'"), QString("kept"));
        // The word commit inside a string literal is not a transaction control, so this update is
        // done.
        const Reply r = f.call("RUNSQL", {{"sql", text("update kv_notes set body = 'commit'")}}, s);
        QVERIFY2(r.done(), qPrintable(r.message()));
    }

    // The connection's set-up stays between calls; the school it shows follows the session.
    void schoolFollowsTheSessionOnOneConnection_data() { backends(); }
    void schoolFollowsTheSessionOnOneConnection()
    {
        QFETCH(QString, backend);
        // One worker thread, so the calls of both sessions go through the same worker, one after
        // the other.
        Fixture f(backend, 1);
        const std::string a = f.signIn("zx10001");
        const std::string b = f.signIn("zx10002");
        QVERIFY(!a.empty() && !b.empty());
        const QString sql = "select distinct groupid from zxxsxx";
        for (int round = 0; round < 3; ++round) {
            for (const auto &[session, school] : {std::pair{a, "10001"}, std::pair{b, "10002"}}) {
                const Reply r = f.select(sql, session);
                // In every round, each session reads exactly one school, its own.
                QCOMPARE(r.rows(), 1);
                QCOMPARE(r.value.asDataSet().value(0, 0).asText(), QString(school));
            }
            // A write call in between changes nothing of that.
            QVERIFY(f.call("RUNSQL", {{"sql", text("update kv_notes set body = 'x'")}}, a).done());
        }
    }

    void repliesAreBoundedWhileRead_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("sql");
        // Each query's reply is larger than the gate's 1048576 bytes: 1500000 zero bytes written
        // as hex make 3000000 characters, and 900 rows of 2000 characters make 1800000.
        QTest::newRow("sqlite one value")
            << "sqlite" << "select replace(hex(zeroblob(1500000)), '0', 'x')";
        QTest::newRow("sqlite many rows")
            << "sqlite"
            << "with recursive c(n) as (select 1 union all select n + 1 from c where n < 900) "
               "select n, printf('%.*c', 2000, 'x') from c";
        // Without KV_TEST_PG, the PostgreSQL rows are left out.
        if (qEnvironmentVariableIsEmpty("KV_TEST_PG"))
            return;
        // One value of 3000000 characters.
        QTest::newRow("postgres one value") << "postgres" << "select repeat('x', 3000000)";
        // Refused by the database before any of it is sent: the service never holds it.
        QTest::newRow("postgres huge value")
            << "postgres" << "select 1 as n, repeat('x', 40000000) as t";
        // No value reaches the bound on its own; the refusal must come from the row as a whole.
        QTest::newRow("postgres row of values each under the bound")
            << "postgres"
            << "select repeat('x', 400000) a, repeat('y', 400000) b, "
               "repeat('z', 200000)::bytea c -- all three together";
        // 900 rows of 2000 characters, as in the SQLite case.
        QTest::newRow("postgres many rows")
            << "postgres" << "select n, repeat('x', 2000) from generate_series(1, 900) n";
    }
    void repliesAreBoundedWhileRead()
    {
        QFETCH(QString, backend);
        QFETCH(QString, sql);
        Fixture f(backend);
        const std::string s = f.signIn("zx10001");
        const Reply r = f.select(sql, s);
        QVERIFY2(r.status == 200, qPrintable(QString::number(r.status)));
        // The bound produces a refusal inside a 200 reply, not an HTTP error. If it does not, the
        // row count is shown.
        QVERIFY2(r.refused(), qPrintable(QString("rows: %1").arg(r.rows())));
        // The message carries the gate's limit.
        QCOMPARE(r.message(), gate::replyTooLarge(1048576));
        // The connection serves the next call as before.
        QVERIFY(f.select("select groupid from zxxsxx", s).rows() > 0);
    }

    // Inside the bound on replies, the client's text reads what it reads alone: its order,
    // its column names (twice the same one), a closing semicolon and comment; a kept
    // statement whose table changed is prepared again.
    void pgReadsKeepTheirShape()
    {
        if (qEnvironmentVariableIsEmpty("KV_TEST_PG"))
            QSKIP("KV_TEST_PG is not set");
        Fixture f("postgres", 1);
        const std::string s = f.signIn("zx10001");
        // Two rounds, so the second round reads the same text again.
        for (int round = 0; round < 2; ++round) {
            Reply r = f.select("select n, repeat('x', n) as n from generate_series(1, 4) n "
                               "order by 1 desc; -- the last line",
                               s);
            // Four rows in descending order: row 0 is n = 4 with "xxxx", row 3 is n = 1 with "x",
            // and both columns named n are kept.
            QCOMPARE(r.rows(), 4);
            const RtcDataSet &ds = r.value.asDataSet();
            QCOMPARE(ds.fieldCount(), 2);
            QCOMPARE(ds.value(0, 0).asLargeInt(), 4);
            QCOMPARE(ds.value(0, 1).asText(), QString("xxxx"));
            QCOMPARE(ds.value(3, 1).asText(), QString("x"));
        }
        const QString notes = "select * from kv_notes";
        QCOMPARE(f.select(notes, s).value.asDataSet().fieldCount(), 2);
        // The owner adds a column and grants the client role the right to read it. The same read
        // must then show three fields, not the two it showed before.
        f.admin("ALTER TABLE kv_notes ADD COLUMN extra int; GRANT SELECT (extra) ON kv_notes TO "
                + f.role());
        const Reply r = f.select(notes, s);
        QVERIFY2(r.value.type() == rtc_DataSet, qPrintable(r.message()));
        QCOMPARE(r.value.asDataSet().fieldCount(), 3);
    }

    void reshapeIsBoundedAndExact_data() { backends(); }
    void reshapeIsBoundedAndExact()
    {
        QFETCH(QString, backend);
        Fixture f(backend);
        const std::string s = f.signIn("zx10001");
        auto reshape = [&](const QString &sql, const QString &groups, const QString &values) {
            return f.call("RESHAPE", {{"SQL", text(sql)}, {"GROUPFDS", text(groups)},
                                      {"VALUEFDS", text(values)}},
                          s);
        };
        // 150 groups x 150 spread values: 22,650 cells, more than the reply may hold.
        const QString grid = f.pg()
            ? "select a.n as g, b.n as s, 1 as v from generate_series(1, 150) a(n), "
              "generate_series(1, 150) b(n)"
            : "with recursive c(n) as (select 1 union all select n + 1 from c where n < 150) "
              "select a.n as g, b.n as s, 1 as v from c a, c b";
        // The rows are grouped by g and spread by s. The reply would hold 150 x 150 = 22,500 sums
        // plus the 150 group values, so it is refused with a message starting with its fixed text.
        Reply r = reshape(grid, "g|s", "sum(v)");
        QVERIFY2(r.refused() && r.message().startsWith("汇总结果过大"), qPrintable(r.message()));
        // An integer sum past the 64-bit range is refused, not wrapped.
        const QString big = f.pg() ? "select 1 as g, 9223372036854775807::int8 as v "
                                     "union all select 1, 1::int8"
                                   : "select 1 as g, 9223372036854775807 as v union all select 1, 1";
        // 9223372036854775807 + 1 passes the 64-bit maximum, so the sum is refused instead of
        // wrapping to a negative.
        r = reshape(big, "g", "sum(v)");
        QVERIFY2(r.refused() && r.message().contains("超出整数范围"), qPrintable(r.message()));
        // A sum in range, 2 + 3, comes back as a record.
        r = reshape(f.pg() ? "select 1 as g, 2::int8 as v union all select 1, 3::int8"
                           : "select 1 as g, 2 as v union all select 1, 3",
                    "g", "sum(v)");
        QCOMPARE(r.value.type(), rtc_Record);
    }

    void anotherProjectsAccountDoesNotSignIn_data() { backends(); }
    void anotherProjectsAccountDoesNotSignIn()
    {
        QFETCH(QString, backend);
        Fixture f(backend);
        // The account zx10002old under creator 2022_rk does not sign in, while zx10002 of the demo
        // project does.
        QVERIFY(f.signIn("zx10002old", "2022_rk").empty());
        QVERIFY(!f.signIn("zx10002").empty());
    }

    // All clients share one PostgreSQL role: nothing of it may reach another call's session.
    void pgClientRoleCannotReachOtherSessions()
    {
        if (qEnvironmentVariableIsEmpty("KV_TEST_PG"))
            QSKIP("KV_TEST_PG is not set");
        Fixture f("postgres", 2);
        const std::string s = f.signIn("zx10001");
        // Ending, cancelling, locking and notifying each reach beyond the caller's own call, and
        // each is refused.
        for (const char *sql : {"select pg_terminate_backend(pid) from pg_stat_activity",
                                "select pg_cancel_backend(pg_backend_pid())",
                                "select pg_advisory_lock(1)", "select pg_notify('a', 'b')"}) {
            const Reply r = f.select(sql, s);
            QVERIFY2(r.refused(), sql);
        }
    }

    // After `kalvento-gate setup-postgres` (a superuser, once), the service runs as the
    // tables' owner, which is no superuser.
    void pgServiceStartsWithLeastPrivilege()
    {
        const QString base = qEnvironmentVariable("KV_TEST_PG");
        if (base.isEmpty())
            QSKIP("KV_TEST_PG is not set");
        const QString suffix = randomSuffix();
        const QString db = "kv_least_" + suffix, owner = "kv_owner_" + suffix,
                      role = "kv_client_" + suffix;
        PGconn *server = PQconnectdb(base.toUtf8().constData());
        // The owner can log in, but it is no superuser and cannot create databases or roles. The
        // new database is created as the owner's.
        pgExec(server, "CREATE ROLE " + owner + " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE");
        pgExec(server, "CREATE DATABASE " + db + " OWNER " + owner);
        const QString ownerInfo = base + " dbname=" + db + " user=" + owner;
        {
            PgStorage storage(ownerInfo);
            // The demo tables are created over the owner's connection, so the owner owns them.
            createDemoData(*storage.connect());
        }
        QTemporaryDir dir;
        const QString passwordFile = dir.filePath("client.pw");
        {
            // A superuser connection to the new database migrates the stored digests (at least
            // one) and creates the client role with its grants. It returns the password, which is
            // written to the file.
            PGconn *super = PQconnectdb((base + " dbname=" + db).toUtf8().constData());
            QVERIFY(migratePostgresDigests(super, PasswordHasher({1, 8 * 1024})) > 0);
            // The grants are taken from the same gate JSON the service reads, so they match what
            // the gate allows.
            GateConfig cfg = GateConfig::fromJson(gateJson(role).toUtf8());
            const QString password = applyPostgresGrants(super, cfg, role);
            QFile f(passwordFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(password.toUtf8() + '\n');
            PQfinish(super);
        }
        const QString gate = dir.filePath("gate.json");
        {
            QFile f(gate);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The extra member tells the gate where the password file is.
            f.write(gateJson(role, QStringLiteral("\"postgresClientPasswordFile\": \"%1\",")
                                       .arg(passwordFile))
                        .toUtf8());
        }
        {
            DataServiceConfig cfg;
            cfg.port = 0;
            cfg.threads = 2;
            cfg.gate = gate;
            // The service connects with the owner's credentials, not the superuser's.
            DataService service(std::make_shared<PgStorage>(ownerInfo), cfg);
            service.setCallLog([](const CallLogEntry &) {});
            httplib::Client http("127.0.0.1", service.start());
            auto post = [&](const QString &sql, const std::string &session) {
                RtcRequest req{"SELECT", {}};
                req.params.setText("sql", sql);
                httplib::Headers h;
                if (!session.empty())
                    h.emplace(sessionHeader, session);
                auto res = http.Post("/dbservice", h, encodeRequest(req).toStdString(),
                                     rtcContentType);
                Reply r;
                r.status = res ? res->status : 0;
                if (r.status == 200) {
                    r.session = res->get_header_value(sessionHeader);
                    r.value = decodeReply(
                        QByteArrayView(res->body.data(), qsizetype(res->body.size())));
                }
                return r;
            };
            // A school signs in, reads exactly its own school, and is refused a call that reaches
            // another backend.
            const Reply in = post(loginSql("zx10001", QString::fromLatin1(demoPassword)), {});
            QCOMPARE(in.rows(), 1);
            const Reply own = post("select distinct groupid from zxxsxx", in.session);
            QCOMPARE(own.rows(), 1);
            QVERIFY(post("select pg_cancel_backend(pg_backend_pid())", in.session).refused());
            service.stop();
        }
        // The database goes first, then whatever the client role still owns, then the client and
        // owner roles. The owner goes last because it owned the database.
        pgExec(server, "DROP DATABASE " + db + " WITH (FORCE)");
        pgExec(server, "DROP OWNED BY " + role);
        pgExec(server, "DROP ROLE " + role);
        pgExec(server, "DROP ROLE " + owner);
        PQfinish(server);
    }
};

QTEST_GUILESS_MAIN(TestGateAccess)
#include "tst_gate_access.moc"
