// Figures of the data service on loopback:
//  1. "SELECT" of 100,000 students x 17 columns end to end (client module to dataset), next
//     to the sqlite3 shell running the same query on the same file in the same run;
//  2. calls per second and latency percentiles of the per-school student query with 64
//     clients calling at once.
//  3. with --submit-sync (SQLite only, nothing else runs): "SUBMIT" of one new row a call,
//     one client and 16 at once, with the commits synced in full and in the NORMAL mode.
// Usage: bench_dbservice [--rows N] [--clients N] [--seconds S] [--pg CONNINFO] [--submit-sync]
#include "dataservice.h"
#include "demodata.h"
#include "rtcclient.h"
#include "rtccodec.h"
#include "pgstorage.h"
#include "sqlitestorage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

using namespace kv;

namespace {

// The school code is written into the SQL text between quotes rather than bound, so every school's
// request text differs. BZ is selected twice, which gives the 17 columns the printout names.
QString studentSql(const QString &school)
{
    return QStringLiteral("select groupid,STUID,EXAMROOMSEATNUM,STDENT_NO,NAME,kh,BZ,MONITORNUM,"
                          "MONITORNAME,orderby,MONITORNAME_art,orderby_art,BZ,GENDER,SCHOOL_NAME,"
                          " STDENT_CLASS1,wj_url from zxxsxx where   GROUPID='")
            + school + QStringLiteral("' and isselected2=1  and prj_id='")
            + QString::fromLatin1(demoProjectId)
            + QStringLiteral("' order by MONITORNAME_art,orderby_art");
}

// Takes a copy, sorts it and returns the element at size / 2, the upper middle for an even count:
// both 5 values and 4 values give the third.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The value must directly follow the flag. An absent flag, or one in last place, gives the
// fallback, and text that is not a number gives 0.
int argument(const QStringList &args, const QString &name, int fallback)
{
    const qsizetype i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1].toInt() : fallback;
}

// "SUBMIT" of one new row a call on its own kept-alive connection from `clients` clients for
// `seconds`; prints calls per second and latency percentiles.
void measureSubmit(const QString &file, const QString &sync, int clients, int seconds)
{
    // A fresh storage per run carries the synchronous mode being measured. The service on port 0
    // reports the port it took when start returns.
    auto storage = std::make_shared<SqliteStorage>(file);
    storage->setSynchronous(sync);
    DataServiceConfig cfg;
    cfg.port = 0;
    cfg.threads = clients + 4;
    cfg.gate = QStringLiteral("off");
    DataService service(storage, cfg);
    // An empty call log keeps logging out of the timings.
    service.setCallLog([](const CallLogEntry &) {});
    const int port = service.start();
    std::atomic<bool> stop{false};
    // This counter is static and shared by every thread and every run, so keys such as "FULL0" or
    // "NORMAL17" never repeat across the rounds and the primary key of kv_notes never rejects a
    // row.
    static std::atomic<qint64> next{0}; // row keys new in every run
    std::atomic<qint64> failures{0};
    // Only the first refused SUBMIT prints its text; the others are only counted.
    std::atomic<bool> told{false};
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    QElapsedTimer wall;
    wall.start();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            httplib::Client http("127.0.0.1", port);
            http.set_keep_alive(true);
            http.set_tcp_nodelay(true);
            std::string session;
            auto &mine = latencies[size_t(c)];
            while (!stop.load(std::memory_order_relaxed)) {
                RtcArray actions;
                actions.append(RtcValue::fromInteger(1)); // insert
                RtcDataSet rows;
                rows.addField({QStringLiteral("_id"), ft_WideString, 24, false});
                rows.addField({QStringLiteral("body"), ft_WideString, 100, false});
                rows.appendRow({RtcValue::fromText(sync + QString::number(next++)),
                                RtcValue::fromText(QStringLiteral("准考证已打印"))});
                RtcArray log;
                // Delta is an array of the action list followed by the rows. TBNAME and KEYFIELDS
                // name the table and its key column.
                log.append(RtcValue(std::move(actions)));
                log.append(RtcValue(std::move(rows)));
                RtcRecord params;
                params.setText(QStringLiteral("TBNAME"), QStringLiteral("kv_notes"));
                params.setText(QStringLiteral("KEYFIELDS"), QStringLiteral("_id"));
                params.set(QStringLiteral("Delta"), RtcValue(std::move(log)));
                const QByteArray body = encodeRequest({QStringLiteral("SUBMIT"), params});
                QElapsedTimer t;
                t.start();
                httplib::Headers headers;
                // The session header is sent from the second call on, once a reply has handed one
                // out.
                if (!session.empty())
                    headers.emplace(sessionHeader, session);
                auto res = http.Post("/dbservice", headers, body.toStdString(), rtcContentType);
                // A transport failure or a non-200 reply counts as a failure and records no
                // latency, and the loop calls again at once.
                if (!res || res->status != 200) {
                    ++failures;
                    continue;
                }
                session = res->get_header_value(sessionHeader);
                const RtcValue v = decodeReply(QByteArrayView(res->body.data(),
                                                              qsizetype(res->body.size())));
                if (v.type() != rtc_Boolean || !v.asBoolean()) {
                    if (!told.exchange(true))
                        std::printf("SUBMIT failed: %s\n", qPrintable(v.asText()));
                    ++failures;
                }
                // A refused SUBMIT still records its latency.
                mine.push_back(double(t.nsecsElapsed()) / 1e6);
            }
        });
    // The main thread only sleeps. Each worker sees stop at its next loop test, so the elapsed
    // time includes every worker's last call.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto &t : threads)
        t.join();
    const double elapsed = double(wall.nsecsElapsed()) / 1e9;
    std::vector<double> all;
    for (const auto &l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // The index is p * (n - 1), rounded down: 1001 calls give index 500 for p50 and index 990 for
    // p99, and no calls give 0.
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[size_t(p * double(all.size() - 1))]; };
    std::printf("SUBMIT of one row, synchronous=%-6s %2d clients: %6.0f calls/s, p50 %6.2f ms, "
                "p99 %6.2f ms, failures %lld\n",
                qPrintable(sync), clients, double(all.size()) / elapsed, pct(0.5), pct(0.99),
                failures.load());
    service.stop();
}

} // namespace

/// Runs both measurements against one database; `shellCommand` is the database's own
/// command-line shell with its arguments, the query text is appended.
int measure(std::shared_ptr<Storage> storage, const QStringList &shellCommand, int rows,
            int clients, int seconds)
{
    DataServiceConfig cfg;
    cfg.port = 0;
    cfg.threads = clients + 16;
    DataService service(storage, cfg);
    service.setCallLog([](const CallLogEntry &) {}); // the log's cost is not under test
    const int port = service.start();
    std::printf("\n== %s: data service on 127.0.0.1:%d, %d + demo students\n",
                qPrintable(storage->kind()), port, rows);

    // 1. One big SELECT end to end, against the sqlite3 shell on the same query.
    RtcClientSettings s;
    s.serverPort = QString::number(port);
    RtcClientModule client(s);
    // School 19999 holds the students main added, which makes this the big query.
    const QString big = studentSql(QStringLiteral("19999"));
    std::vector<double> ours, wire, shell;
    qsizetype got = 0;
    RtcRecord bigParams;
    bigParams.setText(QStringLiteral("sql"), big);
    const QByteArray bigBody = encodeRequest({QStringLiteral("SELECT"), bigParams});
    httplib::Client raw("127.0.0.1", port);
    // A 600 s read timeout keeps the large reply from being cut off.
    raw.set_read_timeout(600, 0);
    // Each of the 5 runs times the raw HTTP call, the client module and the shell one after
    // another, so the machine's noise falls on all three alike. The medians of each are printed.
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        // The service's share: the reply as bytes, decompressed, not yet decoded.
        auto res = raw.Post("/dbservice", bigBody.toStdString(), rtcContentType);
        if (!res || res->status != 200) {
            std::printf("raw SELECT failed\n");
            return 1;
        }
        // Decompression counts as part of the wire time; decoding does not.
        const QByteArray cbor = decompressBody(QByteArrayView(res->body.data(),
                                                              qsizetype(res->body.size())));
        wire.push_back(double(t.nsecsElapsed()) / 1e6);
        if (run == 0)
            std::printf("reply %zu bytes compressed, %lld bytes of CBOR\n", res->body.size(),
                        qint64(cbor.size()));

        t.restart();
        // The order is Prepare, then the prepared call's parameters, then Execute. got keeps the
        // last run's row count for the printout.
        client.Prepare(QStringLiteral("SELECT"));
        client.LastCallParams().setText(QStringLiteral("sql"), big);
        const auto reply = client.Execute();
        got = reply->asDataSet().rowCount();
        ours.push_back(double(t.nsecsElapsed()) / 1e6);

        QProcess shellRun;
        // The output goes to the null device, so the shell's time covers starting the process and
        // running the query, not writing rows into a pipe.
        shellRun.setStandardOutputFile(QProcess::nullDevice());
        t.restart();
        // The query is appended as the last argument: after the file for sqlite3, and after -c for
        // psql.
        shellRun.start(shellCommand.front(), shellCommand.mid(1) << big);
        shellRun.waitForFinished(-1);
        shell.push_back(double(t.nsecsElapsed()) / 1e6);
        if (shellRun.exitCode() != 0) {
            std::printf("%s failed: %s\n", qPrintable(shellCommand.front()),
                        shellRun.readAllStandardError().constData());
            return 1;
        }
    }
    // Each ratio is a median divided by the shell's median, so 1.50 means 1.5 times the shell's
    // time.
    std::printf("SELECT %lld rows x 17 columns, median of 5 runs:\n"
                "  %-41s %8.1f ms\n"
                "  service to bytes (HTTP + zstd, no decode): %8.1f ms  ratio %.2f\n"
                "  end to end through the client module:    %8.1f ms  ratio %.2f\n",
                qint64(got), qPrintable(shellCommand.front() + QStringLiteral(" shell, same query:")),
                median(shell), median(wire), median(wire) / median(shell),
                median(ours), median(ours) / median(shell));

    // 2. The per-school query from many clients at once, each on its own kept-alive
    //    connection, as the desktop programs of many schools would call.
    RtcRecord params;
    params.setText(QStringLiteral("sql"), studentSql(QStringLiteral("10001")));
    const QByteArray body = encodeRequest({QStringLiteral("SELECT"), params});
    // The request is encoded once and reused by every thread and call.
    const std::string request(body.constData(), size_t(body.size()));
    std::atomic<bool> stop{false};
    std::atomic<qint64> failures{0};
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    QElapsedTimer wall;
    wall.start();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            httplib::Client http("127.0.0.1", port);
            http.set_keep_alive(true);
            http.set_tcp_nodelay(true);
            std::string session;
            auto &mine = latencies[size_t(c)];
            while (!stop.load(std::memory_order_relaxed)) {
                QElapsedTimer t;
                t.start();
                httplib::Headers headers;
                if (!session.empty())
                    headers.emplace(sessionHeader, session);
                auto res = http.Post("/dbservice", headers, request, rtcContentType);
                if (!res || res->status != 200) {
                    ++failures;
                    continue;
                }
                session = res->get_header_value(sessionHeader);
                const RtcValue v = decodeReply(QByteArrayView(res->body.data(),
                                                              qsizetype(res->body.size())));
                // Anything other than a 46-row dataset counts as a failure, but its latency is
                // still kept.
                if (v.type() != rtc_DataSet || v.asDataSet().rowCount() != 46)
                    ++failures;
                mine.push_back(double(t.nsecsElapsed()) / 1e6);
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto &t : threads)
        t.join();
    const double elapsed = double(wall.nsecsElapsed()) / 1e9;
    std::vector<double> all;
    for (const auto &l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[size_t(p * double(all.size() - 1))]; };
    // After sorting, all.back() is the longest call.
    std::printf("school query (46 rows) with %d clients for %.1f s: %zu calls, %.0f calls/s, "
                "p50 %.2f ms, p99 %.2f ms, max %.2f ms, failures %lld\n",
                clients, elapsed, all.size(), double(all.size()) / elapsed, pct(0.5), pct(0.99),
                all.empty() ? 0.0 : all.back(), failures.load());
    service.stop();
    return 0;
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int rows = argument(args, QStringLiteral("--rows"), 100000);
    const int clients = argument(args, QStringLiteral("--clients"), 64);
    const int seconds = argument(args, QStringLiteral("--seconds"), 5);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("bench.sqlite"));
    // With --submit-sync only the SUBMIT runs happen, and main returns before any SELECT figures.
    if (args.contains(QStringLiteral("--submit-sync"))) {
        // The database on the disk the temporary folder is on (set TMPDIR to measure another).
        {
            // The connection in this block closes before any service opens the file. kv_notes gets
            // a 24-character primary key for the _id values that measureSubmit writes.
            auto conn = SqliteStorage(file, true).connect();
            createDemoData(*conn);
            conn->executeScript(QStringLiteral(
                    "CREATE TABLE kv_notes (_id VARCHAR(24) PRIMARY KEY, body TEXT)"));
        }
        // Two rounds of 1 and then 16 clients, with FULL before NORMAL each time: eight runs in
        // all.
        for (int round = 0; round < 2; ++round) {
            for (const int n : {1, 16}) {
                measureSubmit(file, QStringLiteral("FULL"), n, seconds);
                measureSubmit(file, QStringLiteral("NORMAL"), n, seconds);
            }
        }
        return 0;
    }
    auto storage = std::make_shared<SqliteStorage>(file, true);
    {
        auto conn = storage->connect();
        createDemoData(*conn);
        // The rows students go to school 19999, the school of the big SELECT.
        addDemoStudents(*conn, QStringLiteral("19999"), rows);
    }
    if (const int rc = measure(storage, {QStringLiteral("sqlite3"), file}, rows, clients, seconds))
        return rc;

    // With --pg CONNINFO (a cluster where it may create a database) the same on PostgreSQL,
    // with psql as the reference.
    const qsizetype pg = args.indexOf(QStringLiteral("--pg"));
    // Without a --pg value there is nothing more to run.
    if (pg < 0 || pg + 1 >= args.size())
        return 0;
    const QString admin = args[pg + 1];
    // The process id gives the database a different name in each run held at the same time.
    const QString name = QStringLiteral("kvbench_%1").arg(QCoreApplication::applicationPid());
    PgStorage(admin).connect()->executeScript(QStringLiteral("CREATE DATABASE ") + name);
    // The dbname is appended to the admin connection string as one more keyword.
    const QString conninfo = admin + QStringLiteral(" dbname=") + name;
    auto pgStorage = std::make_shared<PgStorage>(conninfo);
    {
        auto conn = pgStorage->connect();
        createDemoData(*conn);
        addDemoStudents(*conn, QStringLiteral("19999"), rows);
        // ANALYZE gives the planner statistics on the freshly filled tables before anything is
        // timed.
        conn->executeScript(QStringLiteral("ANALYZE"));
    }
    const int rc = measure(pgStorage, {QStringLiteral("psql"), conninfo, QStringLiteral("-At"),
                                       QStringLiteral("-c")},
                           rows, clients, seconds);
    // The storage is released before the drop, and WITH (FORCE) ends any session still connected,
    // so the drop does not fail on it.
    pgStorage.reset();
    PgStorage(admin).connect()->executeScript(
            QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name));
    return rc;
}
