// Calls per second and p99 latency of the school's student query under load, next to a bare
// server of the same shape, all loaded by the same wrk command in the same run, on SQLite and
// (when KV_TEST_PG names a throw-away cluster) on PostgreSQL:
//  - a bare cpp-httplib server that runs the same query on the same database for every
//    request (its own connection per worker thread, the query prepared once per connection,
//    rows written with the same encoder);
//  - our data service with the gate off and with the gate on (every wrk thread signed in as
//    a school of its own and asking for that school's students).
// Then the exam morning: thousands of schools signing in and loading their school record and
// students at once, a bounded number of connections at a time, through the gate.
// Usage: bench_service_load [--clients 64] [--seconds 5] [--rounds 3] [--schools 5000]
//                           [--load-schools 500]
//                           [--morning-clients 64] [--only sqlite|postgres] [--no-morning]
//                           [--pool N] (the PostgreSQL service's pool; default: the service's)
//                           [--huge] (one read of a 400 MB value: time, refusal, peak memory)
//                           (needs wrk on the PATH)
#include "dataservice.h"
#include "demodata.h"
#include "passwords.h"
#include "pgstorage.h"
#include "servicegate.h"
#include "rtccodec.h"
#include "sqlitestorage.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <httplib.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

using namespace kv;

namespace {

const char kStudentColumns[] =
    "groupid,STUID,EXAMROOMSEATNUM,STDENT_NO,NAME,kh,BZ,MONITORNUM,MONITORNAME,orderby,"
    "MONITORNAME_art,orderby_art,BZ,GENDER,SCHOOL_NAME, STDENT_CLASS1,wj_url";
const char kProject[] = "650e581bf30fa7862979e69f";

/// The program's student query for one school, as its grid sends it.
QString studentsSql(const QString &school)
{
    return QStringLiteral("select %1 from zxxsxx where GROUPID='%2' and isselected2=1  and "
                          "prj_id='%3' order by MONITORNAME_art,orderby_art")
        .arg(QString::fromLatin1(kStudentColumns), school, QString::fromLatin1(kProject));
}

/// The same query with the school as a parameter, for the bare servers' prepared statements.
QByteArray studentsSqlPrepared(const char *mark)
{
    return studentsSql(QString::fromLatin1(mark)).replace(QLatin1Char('\'') + QLatin1String(mark)
                                                              + QLatin1Char('\''),
                                                          QLatin1String(mark))
        .toUtf8();
}

/// The program's school-record query.
QString schoolSql(const QString &school)
{
    return QStringLiteral("select   SELECTEDCOUNT,SX_SELECTEDCOUNT,school_name,region_name,"
                          "groupid,region_code,school_code,PWD from qxzxxxxx where     "
                          "prj_id='%1' and  school_code='%2' and isselected>0")
        .arg(QString::fromLatin1(kProject), school);
}

QString md5(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

/// The login window's sign-in query for the school's administrator account.
QString signInSql(const QString &school)
{
    return QStringLiteral("select * from USER_INFO where USR='zx%1' and PWD='").arg(school)
            + md5(QString::fromLatin1(demoPassword))
            + QStringLiteral("' and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'");
}

QByteArray requestBody(const QString &sql)
{
    RtcRequest req{QStringLiteral("SELECT"), {}};
    req.params.setText(QStringLiteral("sql"), sql);
    return encodeRequest(req);
}

/// Adds `count` middle schools with codes from `firstCode` on, each a copy of school `from`:
/// its administrator account zx<code> (same password), its school record and its students.
/// Row keys keep the copied row's counter, with the new code in place of a fixed part.
void copySchools(Connection &conn, const QString &from, int firstCode, int count)
{
    const QString p1 = conn.placeholder(1), p2 = conn.placeholder(2);
    const QString newId = QStringLiteral("substr(_id,1,13) || %1 || substr(_id,19,6)").arg(p1);
    const QString account = QStringLiteral(
        "INSERT INTO USER_INFO (_id,USR,PWD,ATYPE,DEPTID,CREATE_USER,user_id,name) "
        "SELECT %1, 'zx' || %2, PWD, ATYPE, DEPTID, CREATE_USER, %2, name FROM USER_INFO "
        "WHERE USR = 'zx%3'").arg(newId, p1, from);
    const QString school = QStringLiteral(
        "INSERT INTO qxzxxxxx (_id,prj_id,school_code,school_name,groupid,region_code,"
        "region_name,SELECTEDCOUNT,SX_SELECTEDCOUNT,isselected,PWD) "
        "SELECT %1, prj_id, %2, school_name, %2, region_code, region_name, SELECTEDCOUNT, "
        "SX_SELECTEDCOUNT, isselected, PWD FROM qxzxxxxx WHERE school_code = '%3'")
        .arg(newId, p1, from);
    const QString students = QStringLiteral(
        "INSERT INTO zxxsxx (_id,prj_id,groupid,STUID,EXAMROOMNUM,EXAMROOMSEATNUM,STDENT_NO,"
        "NAME,kh,BZ,MONITORNUM,MONITORNAME,orderby,MONITORNAME_art,orderby_art,GENDER,"
        "SCHOOL_NAME,STDENT_CLASS1,wj_url,isselected2) "
        "SELECT %1, prj_id, %2, STUID,EXAMROOMNUM,EXAMROOMSEATNUM,STDENT_NO,NAME,kh,BZ,"
        "MONITORNUM,MONITORNAME,orderby,MONITORNAME_art,orderby_art,GENDER,SCHOOL_NAME,"
        "STDENT_CLASS1,wj_url,isselected2 FROM zxxsxx WHERE groupid = '%3'")
        .arg(newId, p1, from);
    Q_UNUSED(p2);
    conn.begin();
    for (int i = 0; i < count; ++i) {
        const QString code = QString::number(firstCode + i);
        conn.execute(account, {code});
        conn.execute(school, {code});
        conn.execute(students, {code});
    }
    conn.commit();
}

/// Fills a new database with the demo exam and the benchmark's schools: the demo school
/// 10001 with about 200 students and `loadSchools - 1` copies of it (10101...) for the load
/// runs, and `morningSchools` copies of school 10002 (30000...) for the exam morning.
void fillDatabase(Connection &conn, int loadSchools, int morningSchools)
{
    createDemoData(conn);
    addDemoStudents(conn, QStringLiteral("10001"), 154);
    copySchools(conn, QStringLiteral("10001"), 10101, loadSchools - 1);
    copySchools(conn, QStringLiteral("10002"), 30000, morningSchools);
    // With thousands of schools the sign-in and school-record lookups need what any district
    // database has: an index on the account name and on the school code.
    conn.executeScript(QStringLiteral("CREATE INDEX user_info_usr ON USER_INFO (USR)"));
    conn.executeScript(
        QStringLiteral("CREATE INDEX qxzxxxxx_school ON qxzxxxxx (school_code, prj_id)"));
}

QStringList loadSchoolCodes(int n)
{
    QStringList codes{QStringLiteral("10001")};
    for (int i = 0; i + 1 < n; ++i)
        codes << QString::number(10101 + i);
    return codes;
}

/// Writes one query's rows as a dataset reply, every cell as text (what both bare servers do).
template <typename Cells>
QByteArray datasetReply(int columns, const std::function<QString(int)> &name, int rows,
                        const Cells &cell)
{
    QByteArray cbor;
    {
        QCborStreamWriter w(&cbor);
        QList<RtcFieldDef> fields;
        for (int c = 0; c < columns; ++c)
            fields.append({name(c), ft_WideString, 100, false});
        RtcDataSetWriter out(w, fields);
        for (int r = 0; rows < 0 || r < rows; ++r) {
            if (!cell(out, r))
                break;
        }
        out.finish();
    }
    return compressBody(cbor);
}

/// The bare reference: a cpp-httplib server whose worker threads each hold one database
/// connection with the student query prepared once, run per request for the school named
/// in the X-School header, its rows written as a dataset reply.
class BareServer
{
public:
    using Handler = std::function<QByteArray(const std::string &school)>;
    BareServer(int threads, Handler handler) : m_handler(std::move(handler))
    {
        m_server.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
        m_server.set_tcp_nodelay(true);
        m_server.set_keep_alive_max_count(1000000);
        m_server.Post("/dbservice", [this](const httplib::Request &req, httplib::Response &res) {
            const QByteArray body = m_handler(req.get_header_value("X-School"));
            if (body.isEmpty()) {
                res.status = 500;
                return;
            }
            res.set_content(body.constData(), size_t(body.size()), rtcContentType);
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~BareServer()
    {
        m_server.stop();
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    Handler m_handler;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

/// One SQLite connection per worker thread, closed with the thread.
struct SqliteWorker
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;
    ~SqliteWorker()
    {
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
};

QByteArray bareSqlite(const QString &file, const std::string &school)
{
    thread_local SqliteWorker w;
    if (!w.db) {
        sqlite3_open_v2(file.toUtf8().constData(), &w.db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_prepare_v2(w.db, studentsSqlPrepared("?1").constData(), -1, &w.stmt, nullptr);
    }
    sqlite3_bind_text(w.stmt, 1, school.data(), int(school.size()), SQLITE_TRANSIENT);
    sqlite3_stmt *stmt = w.stmt;
    const QByteArray body = datasetReply(
        sqlite3_column_count(stmt),
        [stmt](int c) { return QString::fromUtf8(sqlite3_column_name(stmt, c)); }, -1,
        [stmt](RtcDataSetWriter &out, int) {
            if (sqlite3_step(stmt) != SQLITE_ROW)
                return false;
            out.beginRow();
            for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
                if (sqlite3_column_type(stmt, c) == SQLITE_NULL)
                    out.nullCell();
                else
                    out.textCell(QUtf8StringView(
                        reinterpret_cast<const char *>(sqlite3_column_text(stmt, c)),
                        sqlite3_column_bytes(stmt, c)));
            }
            return true;
        });
    sqlite3_reset(stmt);
    return body;
}

/// One PostgreSQL connection per worker thread, closed with the thread.
struct PgWorker
{
    PGconn *conn = nullptr;
    ~PgWorker()
    {
        if (conn)
            PQfinish(conn);
    }
};

QByteArray barePostgres(const QString &conninfo, const std::string &school)
{
    thread_local PgWorker w;
    if (!w.conn) {
        w.conn = PQconnectdb(conninfo.toUtf8().constData());
        PGresult *r = PQprepare(w.conn, "students", studentsSqlPrepared("$1").constData(), 1,
                                nullptr);
        if (PQresultStatus(r) != PGRES_COMMAND_OK)
            std::fprintf(stderr, "bare libpq: %s\n", PQerrorMessage(w.conn));
        PQclear(r);
    }
    const char *values[] = {school.c_str()};
    PGresult *r = PQexecPrepared(w.conn, "students", 1, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        PQclear(r);
        return {};
    }
    const QByteArray body = datasetReply(
        PQnfields(r), [r](int c) { return QString::fromUtf8(PQfname(r, c)); }, PQntuples(r),
        [r](RtcDataSetWriter &out, int row) {
            out.beginRow();
            for (int c = 0, n = PQnfields(r); c < n; ++c) {
                if (PQgetisnull(r, row, c))
                    out.nullCell();
                else
                    out.textCell(QUtf8StringView(PQgetvalue(r, row, c), PQgetlength(r, row, c)));
            }
            return true;
        });
    PQclear(r);
    return body;
}

struct Load
{
    double callsPerSecond = 0;
    double p99Ms = 0;
    double cpuMsPerCall = 0; ///< this process's CPU time (the server's threads) per call
    QString errors;
};

double processCpuMs()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3
           + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double toMs(const QString &value)
{
    static const QRegularExpression re(QStringLiteral("([0-9.]+)(us|ms|s)"));
    const auto m = re.match(value);
    if (!m.hasMatch())
        return 0;
    const double v = m.captured(1).toDouble();
    return m.captured(2) == u"us" ? v / 1000 : m.captured(2) == u"s" ? v * 1000 : v;
}

/// Loads a server with wrk: every call asks for the students of the next school of the list
/// (each wrk thread starts at its own place in it), naming it in the X-School header for the
/// bare servers and with that school's session when sessions are given. Measures the
/// process's CPU time (the in-process server's) per call.
Load runWrk(const QString &dir, int port, const QStringList &schools,
            const QList<QByteArray> &sessions, int clients, int seconds)
{
    QStringList bodies, quoted, codes;
    for (int i = 0; i < schools.size(); ++i) {
        const QString bodyFile = dir + QStringLiteral("/body%1.bin").arg(i);
        QFile body(bodyFile);
        body.open(QIODevice::WriteOnly);
        body.write(requestBody(studentsSql(schools[i])));
        body.close();
        bodies << QStringLiteral("\"%1\"").arg(bodyFile);
        codes << QStringLiteral("\"%1\"").arg(schools[i]);
    }
    for (const QByteArray &s : sessions)
        quoted << QStringLiteral("\"%1\"").arg(QString::fromLatin1(s));
    const QString script = dir + QStringLiteral("/load.lua");
    QFile lua(script);
    lua.open(QIODevice::WriteOnly);
    lua.write(QStringLiteral(
        "local files = {%1}\n"
        "local schools = {%6}\n"
        "local sessions = {%2}\n"
        "local bodies = {}\n"
        "local n = 0\n"
        "local at = 0\n"
        "function setup(thread) n = n + 1; thread:set(\"id\", n) end\n"
        "function init(args)\n"
        "  for k = 1, #files do\n"
        "    local f = io.open(files[k], \"rb\"); bodies[k] = f:read(\"*a\"); f:close()\n"
        "  end\n"
        "  at = ((id - 1) * 61) %% #files\n"
        "end\n"
        "function request()\n"
        "  at = at %% #files + 1\n"
        "  local h = {[\"Content-Type\"] = \"%3\", [\"X-School\"] = schools[at]}\n"
        "  if #sessions > 0 then h[\"%4\"] = sessions[at] end\n"
        "  return wrk.format(\"POST\", nil, h, bodies[at])\n"
        "end\n"
        "local logged = false\n"
        "function response(status, headers, body)\n"
        "  if status ~= 200 and not logged then logged = true\n"
        "    local o = io.open(\"%5\", \"w\"); o:write(status .. \" \" .. body:sub(1, 300)); o:close()\n"
        "  end\n"
        "end\n").arg(bodies.join(u','), quoted.join(u','), QString::fromLatin1(rtcContentType),
                     QString::fromLatin1(sessionHeader), dir + QStringLiteral("/refused.txt"),
                     codes.join(u','))
                  .replace(QStringLiteral("%%"), QStringLiteral("%"))
                  .toUtf8());
    lua.close();
    QProcess wrk;
    const int threads = std::min(8, clients);
    const auto start = [&](int duration) {
        wrk.start(QStringLiteral("wrk"),
                  {QStringLiteral("-t%1").arg(threads), QStringLiteral("-c%1").arg(clients),
                   QStringLiteral("-d%1s").arg(duration), QStringLiteral("--latency"),
                   QStringLiteral("-s"), script,
                   QStringLiteral("http://127.0.0.1:%1/dbservice").arg(port)});
        wrk.waitForFinished(-1);
    };
    // One second first, not counted: the servers open their database connections and
    // prepare their statements on the first calls, which would otherwise make the tail.
    start(1);
    wrk.readAllStandardOutput();
    wrk.readAllStandardError();
    const double cpuBefore = processCpuMs();
    QElapsedTimer ran;
    ran.start();
    start(seconds);
    const double cpuMs = processCpuMs() - cpuBefore;
    const double ranSeconds = double(ran.elapsed()) / 1000;
    const QString out = QString::fromUtf8(wrk.readAllStandardOutput());
    Load load;
    static const QRegularExpression rps(QStringLiteral("Requests/sec:\\s+([0-9.]+)"));
    static const QRegularExpression p99(QStringLiteral("\\n\\s+99%\\s+(\\S+)"));
    static const QRegularExpression bad(QStringLiteral("Non-2xx or 3xx responses: (\\d+)"));
    load.callsPerSecond = rps.match(out).captured(1).toDouble();
    load.p99Ms = toMs(p99.match(out).captured(1));
    load.errors = bad.match(out).captured(1);
    if (load.callsPerSecond > 0)
        load.cpuMsPerCall = cpuMs / (load.callsPerSecond * ranSeconds);
    QFile refused(dir + QStringLiteral("/refused.txt"));
    if (refused.open(QIODevice::ReadOnly)) {
        std::printf("  first refused call: %s\n", refused.readAll().constData());
        refused.close();
        refused.remove();
    }
    if (qEnvironmentVariableIsSet("KV_BENCH_VERBOSE"))
        std::printf("%s\n", qPrintable(out));
    if (load.callsPerSecond == 0)
        std::printf("wrk said: %s %s\n", qPrintable(out), wrk.readAllStandardError().constData());
    return load;
}

/// Posts one query; returns the HTTP status (0 when there was no reply) and keeps the
/// session the service hands out.
int post(httplib::Client &http, const QString &sql, std::string *session, int *rows = nullptr,
         QString *fault = nullptr)
{
    httplib::Headers headers;
    if (!session->empty())
        headers.emplace(sessionHeader, *session);
    auto res = http.Post("/dbservice", headers, requestBody(sql).toStdString(), rtcContentType);
    if (!res)
        return 0;
    if (res->status == 200) {
        const std::string s = res->get_header_value(sessionHeader);
        if (!s.empty())
            *session = s;
        if (rows) {
            const RtcValue v =
                decodeReply(QByteArrayView(res->body.data(), qsizetype(res->body.size())));
            *rows = v.type() == rtc_DataSet ? int(v.asDataSet().rowCount()) : -1;
            if (v.type() == rtc_Exception && fault)
                *fault = v.asText();
        }
    }
    return res->status;
}

/// Signs each school in once and returns the sessions, in the order of the schools.
QList<QByteArray> signIn(int port, const QStringList &schools)
{
    QList<QByteArray> sessions;
    httplib::Client http("127.0.0.1", port);
    for (const QString &school : schools) {
        std::string session;
        int rows = 0;
        if (post(http, signInSql(school), &session, &rows) != 200 || rows != 1)
            std::printf("  sign-in of zx%s failed (rows %d)\n", qPrintable(school), rows);
        sessions << QByteArray::fromStdString(session);
    }
    return sessions;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// The bare server and the service on one backend, gate off and on, in interleaved rounds
/// (bare, off, on, bare, ...) so that the machine's noise falls on all three alike; prints
/// the medians and the service's ratio to the bare server.
void loadRuns(const char *backend, const QString &dir, const BareServer::Handler &bareHandler,
              const std::function<std::unique_ptr<DataService>(const QString &gate)> &make,
              const QString &gateOn, const QStringList &schools, int clients, int seconds,
              int rounds)
{
    std::vector<double> rate[3], p99[3], cpu[3];
    qint64 refused[3] = {};
    // KV_BENCH_ONLY=on (or off) runs only that one of the three, for a profile of it.
    const QString only = qEnvironmentVariable("KV_BENCH_ONLY");
    for (int r = 0; r < rounds; ++r) {
        if (only.isEmpty()) {
            BareServer server(clients + 16, bareHandler);
            const Load l = runWrk(dir, server.port(), schools, {}, clients, seconds);
            rate[0].push_back(l.callsPerSecond);
            p99[0].push_back(l.p99Ms);
            cpu[0].push_back(l.cpuMsPerCall);
        }
        for (int g = 1; g <= 2; ++g) {
            if (!only.isEmpty() && only != QLatin1String(g == 2 ? "on" : "off"))
                continue;
            auto service = make(g == 2 ? gateOn : QStringLiteral("off"));
            const int port = service->start();
            // With the gate off there is no one to sign in: every call runs as it comes.
            const QList<QByteArray> sessions =
                g == 2 ? signIn(port, schools) : QList<QByteArray>{};
            const Load l = runWrk(dir, port, schools, sessions, clients, seconds);
            rate[g].push_back(l.callsPerSecond);
            p99[g].push_back(l.p99Ms);
            cpu[g].push_back(l.cpuMsPerCall);
            if (qEnvironmentVariableIsSet("KV_BENCH_VERBOSE"))
                std::printf("  round %d gate %s: %.0f calls/s, p99 %.2f ms, %.3f CPU ms a call\n",
                            r, g == 2 ? "on" : "off", l.callsPerSecond, l.p99Ms, l.cpuMsPerCall);
            refused[g] += l.errors.toLongLong();
            service->stop();
        }
    }
    const double bare = median(rate[0]);
    std::printf("  bare cpp-httplib + %-9s  %8.0f calls/s  p99 %7.2f ms  %.3f CPU ms a call\n",
                (QString::fromLatin1(backend) + ":").toLatin1().constData(), bare,
                median(p99[0]), median(cpu[0]));
    for (int g = 1; g <= 2; ++g)
        std::printf("  our service, gate %-3s:      %8.0f calls/s  p99 %7.2f ms  %.3f CPU ms a "
                    "call  ratio %.2f (non-2xx: %lld)\n", g == 2 ? "on" : "off",
                    median(rate[g]), median(p99[g]), median(cpu[g]),
                    bare > 0 ? median(rate[g]) / bare : 0.0, refused[g]);
}

/// The exam morning: every school signs in, reads its school record and its students, with
/// at most `clients` connections open at a time (each one's next school starts when its
/// last one is done). Prints the wall time, calls per second and the p99 of one school's
/// three calls.
void morning(const char *backend, DataService &service, int schools, int clients)
{
    const int port = service.start();
    std::atomic<int> next{0}, failed{0};
    std::mutex lock;
    std::vector<double> perSchoolMs;
    perSchoolMs.reserve(size_t(schools));
    QString firstFault;
    QElapsedTimer wall;
    wall.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&] {
            httplib::Client http("127.0.0.1", port);
            http.set_read_timeout(60);
            std::vector<double> mine;
            for (int i = next++; i < schools; i = next++) {
                const QString code = QString::number(30000 + i);
                QElapsedTimer one;
                one.start();
                std::string session;
                int signedIn = 0, record = 0, students = 0, status = 0;
                QString fault;
                const bool ok =
                    (status = post(http, signInSql(code), &session, &signedIn, &fault)) == 200
                    && signedIn == 1
                    && (status = post(http, schoolSql(code), &session, &record, &fault)) == 200
                    && record == 1
                    && (status = post(http, studentsSql(code), &session, &students, &fault))
                           == 200
                    && students > 0;
                mine.push_back(double(one.nsecsElapsed()) / 1e6);
                if (!ok && failed++ == 0) {
                    std::lock_guard g(lock);
                    firstFault = QStringLiteral("school %1: sign-in rows %2, school rows %3, "
                                                "student rows %4, last HTTP status %5 %6")
                                     .arg(code).arg(signedIn).arg(record).arg(students)
                                     .arg(status).arg(fault);
                }
            }
            std::lock_guard g(lock);
            perSchoolMs.insert(perSchoolMs.end(), mine.begin(), mine.end());
        });
    }
    for (auto &t : threads)
        t.join();
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    service.stop();
    std::sort(perSchoolMs.begin(), perSchoolMs.end());
    const double p99 = perSchoolMs.empty()
        ? 0 : perSchoolMs[std::min(perSchoolMs.size() - 1, perSchoolMs.size() * 99 / 100)];
    std::printf("  %-10s %d schools in %6.2f s: %8.0f calls/s, %6.0f schools/s, p99 of a "
                "school %7.2f ms, failed %d\n",
                (QString::fromLatin1(backend) + ":").toLatin1().constData(), schools, seconds,
                3 * schools / seconds, schools / seconds, p99, int(failed));
    if (!firstFault.isEmpty())
        std::printf("    first failure: %s\n", qPrintable(firstFault));
}

/// The process's peak resident memory in KiB (VmHWM), and its reset (clear_refs 5).
qint64 peakKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

/// One signed-in read of a single huge value built by the query: how long until it is
/// refused, with what, and how much the process's peak memory grew meanwhile.
void hugeValue(DataService &service, const QString &school)
{
    const int port = service.start();
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(120);
    std::string session;
    int rows = 0;
    if (post(http, signInSql(school), &session, &rows) != 200 || rows != 1) {
        std::printf("  sign-in failed\n");
        return;
    }
    const QString sql = QStringLiteral("select repeat('x', 400000000) as t");
    resetPeak();
    const qint64 before = peakKiB();
    QElapsedTimer t;
    t.start();
    QString fault;
    const int status = post(http, sql, &session, &rows, &fault);
    const double seconds = t.elapsed() / 1000.0;
    const qint64 after = peakKiB();
    std::printf("  %s: HTTP %d in %.2f s, %s; peak memory of the process +%.1f MiB\n",
                qPrintable(sql), status, seconds,
                fault.isEmpty() ? qPrintable(QStringLiteral("%1 rows").arg(rows))
                                : qPrintable(QStringLiteral("refused: ") + fault),
                (after - before) / 1024.0);
    service.stop();
}

PGresult *pgRun(PGconn *c, const QString &sql)
{
    PGresult *r = PQexec(c, sql.toUtf8().constData());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
        std::fprintf(stderr, "%s: %s", qPrintable(sql), PQerrorMessage(c));
    return r;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Thousands of sign-ins would flood the terminal with the audit trail.
    QLoggingCategory::setFilterRules(QStringLiteral("kv.audit=false"));
    const QStringList args = app.arguments();
    auto argument = [&](const char *name, int fallback) {
        const qsizetype i = args.indexOf(QString::fromLatin1(name));
        return i >= 0 && i + 1 < args.size() ? args[i + 1].toInt() : fallback;
    };
    const int clients = argument("--clients", 64);
    const int seconds = argument("--seconds", 5);
    const int rounds = argument("--rounds", 3);
    const int morningSchools = argument("--schools", 5000);
    const int morningClients = argument("--morning-clients", 64);
    // As many schools as a district has, each call in its own school's session: the query's
    // text differs per school, as the desktop program writes it.
    const QStringList schools = loadSchoolCodes(std::max(1, argument("--load-schools", 500)));
    const qsizetype onlyAt = args.indexOf(QStringLiteral("--only"));
    const QString only = onlyAt >= 0 && onlyAt + 1 < args.size() ? args[onlyAt + 1] : QString();
    const bool runSqlite = only.isEmpty() || only == QLatin1String("sqlite");
    const bool runPostgres = only.isEmpty() || only == QLatin1String("postgres");
    const bool runMorning = !args.contains(QStringLiteral("--no-morning"));
    const PasswordHasher cheap({1, 8 * 1024});

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("exam.db"));
    QElapsedTimer setUp;
    setUp.start();
    {
        SqliteStorage storage(file, true);
        auto conn = storage.connect();
        fillDatabase(*conn, int(schools.size()), morningSchools);
        hashStoredPasswords(*conn, cheap);
        conn->executeScript(QStringLiteral("ANALYZE"));
    }
    std::printf("database: %lld schools signing in under load, %d for the morning "
                "(SQLite filled in %.1f s)\n", qint64(schools.size()), morningSchools,
                setUp.elapsed() / 1000.0);
    std::printf("student query of a school (200 rows), %d clients, medians of %d rounds of %d s "
                "each, every call the next of %lld schools in its own session\n", clients, rounds,
                seconds, qint64(schools.size()));

    const auto sqliteService = [&](const QString &gate, int threads) {
        DataServiceConfig cfg;
        cfg.port = 0;
        cfg.threads = threads;
        cfg.gate = gate;
        auto service = std::make_unique<DataService>(std::make_shared<SqliteStorage>(file), cfg);
        service->setCallLog([](const CallLogEntry &) {});
        return service;
    };
    if (runSqlite) {
    std::printf("SQLite:\n");
    loadRuns("SQLite", dir.path(),
             [&file](const std::string &school) { return bareSqlite(file, school); },
             [&](const QString &gate) { return sqliteService(gate, clients + 16); },
             QStringLiteral("on"), schools, clients, seconds, rounds);
    }

    const QString base = qEnvironmentVariable("KV_TEST_PG");
    QString info, db, role, gateFile;
    if (base.isEmpty() || !runPostgres) {
        std::printf("PostgreSQL: skipped (KV_TEST_PG is not set, or --only)\n");
    } else {
        const QString suffix = QString::number(QRandomGenerator::global()->generate64(), 36);
        db = QStringLiteral("kv_bench_") + suffix;
        role = QStringLiteral("kv_bench_client_") + suffix;
        PGconn *server = PQconnectdb(base.toUtf8().constData());
        PQclear(pgRun(server, QStringLiteral("CREATE DATABASE ") + db));
        PQfinish(server);
        info = base + QStringLiteral(" dbname=") + db;
        setUp.restart();
        {
            PgStorage storage(info);
            auto conn = storage.connect();
            fillDatabase(*conn, int(schools.size()), morningSchools);
            PGconn *admin = PQconnectdb(info.toUtf8().constData());
            migratePostgresDigests(admin, cheap);
            PQclear(pgRun(admin, QStringLiteral("ANALYZE")));
            PQfinish(admin);
        }
        gateFile = dir.filePath(QStringLiteral("gate.json"));
        QFile gate(gateFile);
        gate.open(QIODevice::WriteOnly);
        gate.write(QStringLiteral(R"({"postgresClientRole": "%1"})").arg(role).toUtf8());
        gate.close();
        std::printf("PostgreSQL (filled in %.1f s):\n", setUp.elapsed() / 1000.0);
        loadRuns("libpq", dir.path(), [&info](const std::string &school) {
            return barePostgres(info, school);
        }, [&](const QString &gate) {
            DataServiceConfig cfg;
            cfg.port = 0;
            cfg.threads = clients + 16;
            cfg.poolSize = argument("--pool", 0);
            cfg.gate = gate;
            auto service = std::make_unique<DataService>(std::make_shared<PgStorage>(info), cfg);
            service->setCallLog([](const CallLogEntry &) {});
            return service;
        }, gateFile, schools, clients, seconds, rounds);
    }

    std::printf("exam morning, gate on: each school signs in, reads its school record and its "
                "students (38 rows); %d connections at a time\n", morningClients);
    if (runMorning && runSqlite) {
        auto service = sqliteService(QStringLiteral("on"), morningClients + 8);
        morning("SQLite", *service, morningSchools, morningClients);
    }
    if (!info.isEmpty() && args.contains(QStringLiteral("--huge"))) {
        std::printf("a single huge value, gate on, PostgreSQL:\n");
        DataServiceConfig cfg;
        cfg.port = 0;
        cfg.threads = 4;
        cfg.gate = gateFile;
        DataService service(std::make_shared<PgStorage>(info), cfg);
        service.setCallLog([](const CallLogEntry &) {});
        hugeValue(service, schools.front());
    }
    if (runMorning && !info.isEmpty()) {
        DataServiceConfig cfg;
        cfg.port = 0;
        cfg.threads = morningClients + 8;
        cfg.poolSize = argument("--pool", 0);
        cfg.gate = gateFile;
        DataService service(std::make_shared<PgStorage>(info), cfg);
        service.setCallLog([](const CallLogEntry &) {});
        morning("PostgreSQL", service, morningSchools, morningClients);
    }

    if (!db.isEmpty()) {
        PGconn *server = PQconnectdb(base.toUtf8().constData());
        PQclear(pgRun(server, QStringLiteral("DROP DATABASE IF EXISTS ") + db
                                  + QStringLiteral(" WITH (FORCE)")));
        PQclear(pgRun(server, QStringLiteral("DROP ROLE IF EXISTS ") + role));
        PQfinish(server);
    }
    return 0;
}
