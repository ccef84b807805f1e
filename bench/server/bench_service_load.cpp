// Calls per second and p99 latency of the school query under load, next to a bare server of
// the same shape, all loaded by the same wrk command in the same run:
//  - a bare cpp-httplib server that runs the same query on the same SQLite file for every
//    request (its own connection per worker thread, rows written with the same encoder);
//  - our data service with the gate off and with the gate on (every wrk thread signed in
//    with its own session).
// Usage: bench_service_load [--clients 64] [--seconds 10]   (needs wrk on the PATH)
#include "dataservice.h"
#include "demodata.h"
#include "passwords.h"
#include "servicegate.h"
#include "rtccodec.h"
#include "sqlitestorage.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <httplib.h>

#include <cstdio>
#include <thread>

using namespace kv;

namespace {

const char kStudents[] =
    "select groupid,STUID,EXAMROOMSEATNUM,STDENT_NO,NAME,kh,BZ,MONITORNUM,MONITORNAME,orderby,"
    "MONITORNAME_art,orderby_art,BZ,GENDER,SCHOOL_NAME, STDENT_CLASS1,wj_url from zxxsxx where "
    "GROUPID='10001' and isselected2=1  and prj_id='650e581bf30fa7862979e69f' order by "
    "MONITORNAME_art,orderby_art";

QString md5(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString signInSql()
{
    return QStringLiteral("select * from USER_INFO where USR='zx10001' and PWD='")
            + md5(QString::fromLatin1(demoPassword))
            + QStringLiteral("' and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'");
}

QByteArray requestBody(const QString &sql)
{
    RtcRequest req{QStringLiteral("SELECT"), {}};
    req.params.setText(QStringLiteral("sql"), sql);
    return encodeRequest(req);
}

/// The bare reference: one SQLite connection per worker thread, the query prepared once per
/// connection and run per request, its rows written as a dataset reply.
class BareServer
{
public:
    explicit BareServer(const QString &file, int threads) : m_file(file)
    {
        m_server.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
        m_server.set_tcp_nodelay(true);
        m_server.set_keep_alive_max_count(1000000);
        m_server.Post("/dbservice", [this](const httplib::Request &, httplib::Response &res) {
            thread_local sqlite3 *db = nullptr;
            thread_local sqlite3_stmt *stmt = nullptr;
            if (!db) {
                sqlite3_open_v2(m_file.toUtf8().constData(), &db,
                                SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
                sqlite3_prepare_v2(db, kStudents, -1, &stmt, nullptr);
            }
            QByteArray cbor;
            {
                QCborStreamWriter w(&cbor);
                QList<RtcFieldDef> fields;
                const int n = sqlite3_column_count(stmt);
                for (int c = 0; c < n; ++c)
                    fields.append({QString::fromUtf8(sqlite3_column_name(stmt, c)),
                                   ft_WideString, 100, false});
                RtcDataSetWriter rows(w, fields);
                while (sqlite3_step(stmt) == SQLITE_ROW) {
                    rows.beginRow();
                    for (int c = 0; c < n; ++c) {
                        if (sqlite3_column_type(stmt, c) == SQLITE_NULL)
                            rows.nullCell();
                        else
                            rows.textCell(QUtf8StringView(
                                    reinterpret_cast<const char *>(sqlite3_column_text(stmt, c)),
                                    sqlite3_column_bytes(stmt, c)));
                    }
                }
                sqlite3_reset(stmt);
                rows.finish();
            }
            const QByteArray body = compressBody(cbor);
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
    QString m_file;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

struct Load
{
    double callsPerSecond = 0;
    double p99Ms = 0;
    QString errors;
};

double toMs(const QString &value)
{
    static const QRegularExpression re(QStringLiteral("([0-9.]+)(us|ms|s)"));
    const auto m = re.match(value);
    if (!m.hasMatch())
        return 0;
    const double v = m.captured(1).toDouble();
    return m.captured(2) == u"us" ? v / 1000 : m.captured(2) == u"s" ? v * 1000 : v;
}

/// Loads a server with wrk: every thread posts the query, with its own session if given.
Load runWrk(const QString &dir, int port, const QList<QByteArray> &sessions, int clients,
            int seconds)
{
    const QString bodyFile = dir + QStringLiteral("/body.bin");
    QFile body(bodyFile);
    body.open(QIODevice::WriteOnly);
    body.write(requestBody(QString::fromLatin1(kStudents)));
    body.close();
    QStringList quoted;
    for (const QByteArray &s : sessions)
        quoted << QStringLiteral("\"%1\"").arg(QString::fromLatin1(s));
    const QString script = dir + QStringLiteral("/load.lua");
    QFile lua(script);
    lua.open(QIODevice::WriteOnly);
    lua.write(QStringLiteral(
        "local f = io.open(\"%1\", \"rb\"); local body = f:read(\"*a\"); f:close()\n"
        "local sessions = {%2}\n"
        "local n = 0\n"
        "function setup(thread) n = n + 1; thread:set(\"id\", n) end\n"
        "function init(args)\n"
        "  wrk.method = \"POST\"; wrk.body = body\n"
        "  wrk.headers[\"Content-Type\"] = \"%3\"\n"
        "  if #sessions > 0 then wrk.headers[\"%4\"] = sessions[(id - 1) % #sessions + 1] end\n"
        "end\n"
        "local logged = false\n"
        "function response(status, headers, body)\n"
        "  if status ~= 200 and not logged then logged = true\n"
        "    local o = io.open(\"%5\", \"w\"); o:write(status .. \" \" .. body:sub(1, 300)); o:close()\n"
        "  end\n"
        "end\n").arg(bodyFile, quoted.join(u','), QString::fromLatin1(rtcContentType),
                     QString::fromLatin1(sessionHeader), dir + QStringLiteral("/refused.txt"))
                  .toUtf8());
    lua.close();
    QProcess wrk;
    const int threads = std::min(8, clients);
    wrk.start(QStringLiteral("wrk"),
              {QStringLiteral("-t%1").arg(threads), QStringLiteral("-c%1").arg(clients),
               QStringLiteral("-d%1s").arg(seconds), QStringLiteral("--latency"),
               QStringLiteral("-s"), script,
               QStringLiteral("http://127.0.0.1:%1/dbservice").arg(port)});
    wrk.waitForFinished(-1);
    const QString out = QString::fromUtf8(wrk.readAllStandardOutput());
    Load load;
    static const QRegularExpression rps(QStringLiteral("Requests/sec:\\s+([0-9.]+)"));
    static const QRegularExpression p99(QStringLiteral("\\n\\s+99%\\s+(\\S+)"));
    static const QRegularExpression bad(QStringLiteral("Non-2xx or 3xx responses: (\\d+)"));
    load.callsPerSecond = rps.match(out).captured(1).toDouble();
    load.p99Ms = toMs(p99.match(out).captured(1));
    load.errors = bad.match(out).captured(1);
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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto argument = [&](const char *name, int fallback) {
        const qsizetype i = args.indexOf(QString::fromLatin1(name));
        return i >= 0 && i + 1 < args.size() ? args[i + 1].toInt() : fallback;
    };
    const int clients = argument("--clients", 64);
    const int seconds = argument("--seconds", 10);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("exam.db"));
    {
        SqliteStorage storage(file, true);
        auto conn = storage.connect();
        createDemoData(*conn);
        addDemoStudents(*conn, QStringLiteral("10001"), 154); // about 200 students
        hashStoredPasswords(*conn, PasswordHasher({1, 8 * 1024}));
    }

    std::printf("school query (46 rows), SQLite, %d clients for %d s each, loaded by wrk\n",
                clients, seconds);
    Load bare;
    {
        BareServer server(file, clients + 16);
        bare = runWrk(dir.path(), server.port(), {}, clients, seconds);
    }
    std::printf("  bare cpp-httplib + SQLite:  %8.0f calls/s  p99 %7.2f ms\n",
                bare.callsPerSecond, bare.p99Ms);
    for (const char *gate : {"off", "on"}) {
        DataServiceConfig cfg;
        cfg.port = 0;
        cfg.threads = clients + 16;
        cfg.gate = QString::fromLatin1(gate);
        DataService service(std::make_shared<SqliteStorage>(file), cfg);
        service.setCallLog([](const CallLogEntry &) {});
        const int port = service.start();
        QList<QByteArray> sessions;
        httplib::Client http("127.0.0.1", port);
        const int threads = std::min(8, clients);
        for (int t = 0; t < threads; ++t) {
            const QByteArray in = requestBody(signInSql());
            auto res = http.Post("/dbservice", in.toStdString(), rtcContentType);
            if (res && res->status == 200)
                sessions << QByteArray::fromStdString(res->get_header_value(sessionHeader));
        }
        const Load ours = runWrk(dir.path(), port, sessions, clients, seconds);
        std::printf("  our service, gate %-3s:      %8.0f calls/s  p99 %7.2f ms  ratio %.2f "
                    "(non-2xx: %s)\n", gate, ours.callsPerSecond, ours.p99Ms,
                    bare.callsPerSecond > 0 ? ours.callsPerSecond / bare.callsPerSecond : 0.0,
                    ours.errors.isEmpty() ? "0" : qPrintable(ours.errors));
        service.stop();
    }
    return 0;
}
