// Figures of the remote memory dataset against the data service on loopback: opening the
// school's students (17 columns) at 100,000 and 1,000,000 rows next to the database's own shell
// printing the same rows (sqlite3; psql with --pg), in interleaved rounds of the same run, with
// where the time goes (call, decode, load) and the memory held while loading; then submitting
// 10,000 changes.
// Usage: bench_dataset [--rows 100000,1000000] [--rounds 3] [--pg CONNINFO]
// KV_BENCH_OPEN_ONLY=1 runs the opens alone (for a profile); KV_BENCH_DUMP=FILE writes the
// reply's CBOR to FILE (to try compression levels on it with zstd -b); KV_BENCH_DB=FILE builds the
// SQLite database at FILE and leaves it there (to try the query in the shell).
#include "dataservice.h"
#include "demodata.h"
#include "pgstorage.h"
#include "rtcclient.h"
#include "sqlitestorage.h"
#include "uRtcMemDataSetII.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdio>

using namespace kv;

namespace {

double statusMiB(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

/// The highest resident size seen while it lives, sampled every few milliseconds.
class PeakSampler
{
public:
    PeakSampler() : m_thread([this] { run(); }) {}
    ~PeakSampler() { stop(); }
    double stop()
    {
        if (m_thread.joinable()) {
            m_stop = true;
            m_thread.join();
        }
        return m_peak;
    }

private:
    void run()
    {
        const long page = sysconf(_SC_PAGESIZE);
        while (!m_stop) {
            if (FILE *f = std::fopen("/proc/self/statm", "r")) {
                long size = 0, resident = 0;
                if (std::fscanf(f, "%ld %ld", &size, &resident) == 2)
                    m_peak = std::max(m_peak, double(resident) * double(page) / 1048576.0);
                std::fclose(f);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::atomic<bool> m_stop{false};
    double m_peak = 0;
    std::thread m_thread;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

QString studentSql(const QString &school)
{
    return QStringLiteral("select groupid,STUID,EXAMROOMSEATNUM,STDENT_NO,NAME,kh,BZ,MONITORNUM,"
                          "MONITORNAME,orderby,MONITORNAME_art,orderby_art,BZ,GENDER,SCHOOL_NAME,"
                          " STDENT_CLASS1,wj_url from zxxsxx where   GROUPID='")
            + school + QStringLiteral("' and isselected2=1  and prj_id='")
            + QString::fromLatin1(demoProjectId)
            + QStringLiteral("' order by MONITORNAME_art,orderby_art");
}

/// The rows' raw size: UTF-8 bytes of the texts, 8 bytes per number.
double rawMiB(Connection &conn, const QString &school)
{
    const QStringList texts = QStringLiteral(
            "groupid,STUID,EXAMROOMSEATNUM,STDENT_NO,NAME,kh,BZ,MONITORNUM,MONITORNAME,"
            "MONITORNAME_art,BZ,GENDER,SCHOOL_NAME,STDENT_CLASS1,wj_url").split(u',');
    const QString bytes = conn.dialect() == Dialect::Postgres
            ? QStringLiteral("octet_length(%1)") : QStringLiteral("length(CAST(%1 AS BLOB))");
    QStringList sums;
    for (const QString &c : texts)
        sums << QStringLiteral("coalesce(sum(%1), 0)").arg(bytes.arg(c));
    sums << QStringLiteral("8 * count(orderby)") << QStringLiteral("8 * count(orderby_art)");
    const QString sql = QStringLiteral("SELECT ") + sums.join(u'+')
            + QStringLiteral(" FROM zxxsxx WHERE groupid = '") + school
            + QStringLiteral("' AND isselected2 = 1");
    return conn.query(sql).rows.front()[0].toDouble() / 1048576.0;
}

struct Figures
{
    std::vector<double> open, first, shell, call, load, peak, wire, decode;
};

void openRounds(RtcClientModule &client, const QStringList &shellCommand, const QString &sql,
                int rounds, Figures &f, qsizetype &rowsSeen)
{
    for (int round = 0; round < rounds; ++round) {
        {
            // Free memory kept by the allocator goes back first, so that what the open takes
            // shows as growth (the service runs in this process: its share counts too).
            malloc_trim(0);
            const double before = statusMiB("VmRSS:");
            PeakSampler sampler;
            TRtcMemDataSetII ds;
            ds.setRtcCl(&client);
            ds.setSql(sql);
            ds.setTbname(QStringLiteral("zxxsxx"));
            QElapsedTimer t;
            double firstRows = 0;
            ds.setOnmsg([&](const QString &, int type, int value) {
                if (type == 2 && value == 50 && firstRows == 0)
                    firstRows = double(t.nsecsElapsed()) / 1e6; // the fields are in
            });
            t.start();
            ds.Opentb();
            f.open.push_back(double(t.nsecsElapsed()) / 1e6);
            f.first.push_back(firstRows);
            f.peak.push_back(sampler.stop() - before);
            rowsSeen = ds.RecordCount();
        }
        if (qEnvironmentVariableIsSet("KV_BENCH_OPEN_ONLY"))
            continue; // for a profile of the open alone
        {
            // The service's share: the reply's bytes on loopback, not decoded; then the
            // client's share: those bytes decoded into a table.
            RtcRecord params;
            params.setText(QStringLiteral("sql"), sql);
            const QByteArray request = encodeRequest({QStringLiteral("SELECT"), params});
            httplib::Client raw("127.0.0.1", client.settings().serverPort.toInt());
            raw.set_read_timeout(600, 0);
            QElapsedTimer t;
            t.start();
            // As the client asks: a large reply comes while the query runs.
            const httplib::Headers headers{{streamHeader, "1"}};
            auto res = raw.Post("/dbservice", headers, request.toStdString(), rtcContentType);
            f.wire.push_back(double(t.nsecsElapsed()) / 1e6);
            if (res && res->status == 200 && qEnvironmentVariableIsSet("KV_BENCH_DUMP")) {
                QFile dump(qEnvironmentVariable("KV_BENCH_DUMP"));
                if (dump.open(QIODevice::WriteOnly))
                    dump.write(decompressBody(QByteArrayView(res->body.data(),
                                                             qsizetype(res->body.size()))));
            }
            if (res && res->status == 200) {
                // Decoded and loaded as an open does, into a table made from the reply.
                const QByteArrayView body(res->body.data(), qsizetype(res->body.size()));
                auto decodeIntoTable = [&] {
                    TRtcMemDataSetII table;
                    table.setInsertmode(1);
                    RtcReplyRowsToTable(body, &table, 0, {});
                };
                t.restart();
                decodeIntoTable();
                f.decode.push_back(double(t.nsecsElapsed()) / 1e6);
                // KV_BENCH_DECODE_REPS=N: the client's share alone, fastest of N, which a
                // busy machine disturbs less than a median.
                if (const int reps = qEnvironmentVariableIntValue("KV_BENCH_DECODE_REPS");
                    reps > 0 && round == 0) {
                    double best = 1e300, cpu = 1e300;
                    long faults = 0;
                    for (int i = 0; i < reps; ++i) {
                        malloc_trim(0);
                        rusage before{}, after{};
                        getrusage(RUSAGE_THREAD, &before);
                        t.restart();
                        decodeIntoTable();
                        best = std::min(best, double(t.nsecsElapsed()) / 1e6);
                        getrusage(RUSAGE_THREAD, &after);
                        auto ms = [](const timeval &v) { return v.tv_sec * 1e3 + v.tv_usec / 1e3; };
                        cpu = std::min(cpu, ms(after.ru_utime) + ms(after.ru_stime)
                                               - ms(before.ru_utime) - ms(before.ru_stime));
                        faults = after.ru_minflt - before.ru_minflt;
                    }
                    std::printf("  bytes decoded into a table, fastest of %d: %.1f ms (cpu %.1f "
                                "ms, %ld page faults)\n", reps, best, cpu, faults);
                }
            }
        }
        {
            // Where the time goes: the call with its decode, then the loader alone.
            client.Prepare(QStringLiteral("SELECT"));
            client.LastCallParams().setText(QStringLiteral("sql"), sql);
            QElapsedTimer t;
            t.start();
            const auto reply = client.Execute();
            f.call.push_back(double(t.nsecsElapsed()) / 1e6);
            TRtcMemDataSetII local;
            local.setInsertmode(1);
            t.restart();
            local.ProcessResult(*reply);
            f.load.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        QProcess shell;
        shell.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer t;
        t.start();
        shell.start(shellCommand.front(), shellCommand.mid(1) << sql);
        shell.waitForFinished(-1);
        f.shell.push_back(double(t.nsecsElapsed()) / 1e6);
        if (shell.exitCode() != 0)
            std::printf("  %s failed: %s\n", qPrintable(shellCommand.front()),
                        shell.readAllStandardError().constData());
    }
}

void benchSubmit(RtcClientModule &client, const QString &sql, int changes)
{
    TRtcMemDataSetII ds;
    ds.setRtcCl(&client);
    ds.setSql(sql);
    ds.setTbname(QStringLiteral("zxxsxx"));
    ds.Opentb();
    QElapsedTimer timer;
    timer.start();
    ds.DisableControls();
    int n = 0;
    for (ds.First(); !ds.Eof() && n < changes; ds.Next(), ++n) {
        ds.Edit();
        ds.FieldByName(QStringLiteral("BZ"))->setValue(QStringLiteral("改"));
        ds.Post();
    }
    ds.EnableControls();
    const double recordSecs = double(timer.nsecsElapsed()) / 1e9;
    timer.restart();
    ds.closeUnSave();
    std::printf("  recording %d modifications: %.2f s\n", n, recordSecs);
}

int benchBackend(std::shared_ptr<Storage> storage, const QStringList &shellCommand,
                 const QList<int> &sizes, int rounds)
{
    QStringList schools;
    QList<double> raw;
    {
        // The first size is made row by row; a larger one by copying those rows as often as
        // it takes (identifiers kept unique), which is much faster.
        auto conn = storage->connect();
        createDemoData(*conn);
        const QString base = QStringLiteral("90000");
        addDemoStudents(*conn, base, sizes.first());
        const QString cols = QStringLiteral(
                "prj_id, STUID, EXAMROOMNUM, EXAMROOMSEATNUM, STDENT_NO, NAME, kh, BZ, "
                "MONITORNUM, MONITORNAME, orderby, MONITORNAME_art, orderby_art, GENDER, "
                "SCHOOL_NAME, STDENT_CLASS1, wj_url, isselected2");
        for (int i = 0; i < sizes.size(); ++i) {
            schools << (i == 0 ? base : QStringLiteral("9%1").arg(i, 4, 10, QChar(u'0')));
            for (int copy = 0; i > 0 && copy < sizes[i] / sizes.first(); ++copy) {
                conn->execute(QStringLiteral("INSERT INTO zxxsxx (_id, groupid, %1) SELECT "
                                             "'%2' || '%3' || substr(_id, 7), '%2', %1 FROM "
                                             "zxxsxx WHERE groupid = '%4'")
                                      .arg(cols, schools.last())
                                      .arg(copy % 10)
                                      .arg(base),
                              {});
            }
            raw << rawMiB(*conn, schools.last());
        }
        if (conn->dialect() == Dialect::Postgres)
            conn->executeScript(QStringLiteral("ANALYZE"));
    }
    DataServiceConfig config;
    config.port = 0;
    config.threads = 4;
    DataService service(storage, config);
    service.setCallLog([](const CallLogEntry &) {});
    RtcClientSettings settings;
    settings.serverPort = QString::number(service.start());
    std::printf("\n== %s backend, reference: %s printing the same rows; median of %d "
                "interleaved rounds\n", qPrintable(storage->kind()),
                qPrintable(shellCommand.front()), rounds);
    {
        RtcClientModule client(settings);
        for (int i = 0; i < sizes.size(); ++i) {
            Figures f;
            qsizetype rows = 0;
            openRounds(client, shellCommand, studentSql(schools[i]), rounds, f, rows);
            std::printf("open %lld rows x 17: %8.0f ms   %s %8.0f ms   ratio %.2f\n"
                        "  rows begin to load after %.0f ms\n"
                        "  service to bytes %.0f ms, bytes decoded into a table %.0f ms; "
                        "decoded whole then loaded: call + decode %.0f ms, loader %.0f ms\n"
                        "  peak resident while opening +%.0f MiB for %.0f MiB of raw data "
                        "(%.2fx)\n",
                        qint64(rows), median(f.open), qPrintable(shellCommand.front()),
                        median(f.shell), median(f.open) / median(f.shell), median(f.first),
                        median(f.wire),
                        median(f.decode), median(f.call),
                        median(f.load), median(f.peak), raw[i], median(f.peak) / raw[i]);
        }
        benchSubmit(client, studentSql(schools.first()), 10000);
    }
    service.stop();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QList<int> sizes{100000, 1000000};
    int rounds = 3;
    QString pg;
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == u"--rows") {
            sizes.clear();
            for (const QString &n : args[i + 1].split(u','))
                sizes << n.toInt();
        } else if (args[i] == u"--rounds") {
            rounds = args[i + 1].toInt();
        } else if (args[i] == u"--pg") {
            pg = args[i + 1];
        }
    }

    QTemporaryDir dir;
    const QString file = qEnvironmentVariableIsSet("KV_BENCH_DB")
            ? qEnvironmentVariable("KV_BENCH_DB") : dir.filePath(QStringLiteral("bench.sqlite"));
    benchBackend(std::make_shared<SqliteStorage>(file, true),
                 {QStringLiteral("sqlite3"), file}, sizes, rounds);
    if (pg.isEmpty())
        return 0;
    const QString name = QStringLiteral("kvbenchopen_%1").arg(QCoreApplication::applicationPid());
    PgStorage(pg).connect()->executeScript(QStringLiteral("CREATE DATABASE ") + name);
    const QString conninfo = pg + QStringLiteral(" dbname=") + name;
    benchBackend(std::make_shared<PgStorage>(conninfo),
                 {QStringLiteral("psql"), conninfo, QStringLiteral("-At"), QStringLiteral("-c")},
                 sizes, rounds);
    PgStorage(pg).connect()->executeScript(
            QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name));
    return 0;
}
