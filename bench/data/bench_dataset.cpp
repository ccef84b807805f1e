// Figures of the remote memory dataset against the data service on loopback: opening the
// school's students (17 columns) at 100,000 and 1,000,000 rows next to the database's own shell
// printing the same rows (sqlite3; psql with --pg), in interleaved rounds of the same run, with
// where the time goes (call, decode, load) and the memory held while loading; then recording
// 10,000 changes.
//
// The service is measured as it ships: the program kalvento-dbservice (beside this executable)
// in a process of its own on the database built here, its gate on, and the client signed in as
// the benchmark school's administrator. The client's memory and the service's are then two
// figures, each from its own process's high-water mark.
//
// Usage: bench_dataset [--rows 100000,1000000] [--rounds 3] [--pg CONNINFO]
//                      [--gate on|off|on,off] [--in-process] [--compare]
//   --gate off     the separate service with its gate off (every call runs as it comes);
//                  --gate on,off both separate services
//   --in-process   the service inside this process, gate off (figures as measured before:
//                  one process, one allocator, the service's memory counted with the client's)
//   --compare      all three; the services named are measured in the same run, interleaved
//                  round by round (by default: the separate service with its gate on)
// KV_BENCH_OPEN_ONLY=1 runs the opens alone (for a profile); KV_BENCH_DUMP=FILE writes the
// reply's CBOR to FILE (to try compression levels on it with zstd -b); KV_BENCH_DB=FILE builds the
// SQLite database at FILE and leaves it there (to try the query in the shell); KV_BENCH_VERBOSE=1
// prints each round's open beside the medians; KV_BENCH_DECODE_REPS=N decodes the first round's
// reply into a table N more times and prints the fastest (with its CPU time and page faults).
#include "dataservice.h"
#include "demodata.h"
#include "passwords.h"
#include "pgstorage.h"
#include "rtcclient.h"
#include "servicegate.h"
#include "sqlitestorage.h"
#include "uRtcMemDataSetII.h"

#include <libpq-fe.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <httplib.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <malloc.h>
#include <sys/resource.h>
#include <cstdio>

using namespace kv;

namespace {

/// The password of the benchmark schools' administrator accounts (zx<school code>).
constexpr char kBenchPassword[] = "bench-open-2026";

/// Resident memory of one process (this one when pid is 0), from /proc/<pid>/status.
class ProcessMemory
{
public:
    explicit ProcessMemory(qint64 pid = 0)
        : m_dir(pid ? QStringLiteral("/proc/%1").arg(pid) : QStringLiteral("/proc/self"))
    {
    }
    /// Starts a new peak: the kernel sets the high-water mark back to what is resident now.
    void resetPeak() const
    {
        QFile f(m_dir + QStringLiteral("/clear_refs"));
        if (f.open(QIODevice::WriteOnly))
            f.write("5");
    }
    double residentMiB() const { return statusMiB("VmRSS:"); }
    /// The highest resident size since the last resetPeak().
    double peakMiB() const { return statusMiB("VmHWM:"); }

private:
    double statusMiB(const char *key) const
    {
        QFile status(m_dir + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith(key))
                return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toDouble()
                        / 1024.0;
        return 0;
    }
    QString m_dir;
};

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(f.readAll().split(' ').mid(0, 3).join(' '));
}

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

/// The login window's sign-in query for the administrator account of a benchmark school.
QString signInSql(const QString &school)
{
    return QStringLiteral("select * from USER_INFO where USR='zx%1' and PWD='").arg(school)
            + md5Hex(QString::fromLatin1(kBenchPassword))
            + QStringLiteral("' and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'");
}

/// A data service the opens go to: the program kalvento-dbservice in a process of its own
/// (as shipped), or a DataService inside this process with its gate off (the old way).
class ServiceUnderTest
{
public:
    ServiceUnderTest(const ServiceUnderTest &) = delete;
    ServiceUnderTest &operator=(const ServiceUnderTest &) = delete;
    ~ServiceUnderTest() { stop(); }

    static std::unique_ptr<ServiceUnderTest> embedded(std::shared_ptr<Storage> storage)
    {
        std::unique_ptr<ServiceUnderTest> s(new ServiceUnderTest);
        s->m_label = QStringLiteral("in this process, gate off");
        DataServiceConfig config;
        config.port = 0;
        config.threads = 4;
        s->m_embedded = std::make_unique<DataService>(std::move(storage), config);
        s->m_embedded->setCallLog([](const CallLogEntry &) {});
        s->m_port = s->m_embedded->start();
        return s;
    }

    /// Starts the program on the database (`--sqlite FILE` or `--pg CONNINFO`) with the
    /// given gate setting ("on", a gate configuration file, or "off"), on a free port, its
    /// call log in `dir`; waits until it says where it listens.
    static std::unique_ptr<ServiceUnderTest> program(const QStringList &database,
                                                     const QString &gate, bool gated,
                                                     const QString &dir, const QString &tag)
    {
        std::unique_ptr<ServiceUnderTest> s(new ServiceUnderTest);
        s->m_label = QStringLiteral("separate process, gate %1")
                             .arg(gated ? QStringLiteral("on") : QStringLiteral("off"));
        s->m_gated = gated;
        const QString exe = QCoreApplication::applicationDirPath()
                + QStringLiteral("/kalvento-dbservice");
        if (!QFile::exists(exe))
            throw std::runtime_error(qPrintable(QStringLiteral("%1 is missing (build the "
                                                               "target kalvento-dbservice)")
                                                        .arg(exe)));
        const QString ini = dir + QStringLiteral("/%1.ini").arg(tag);
        {
            QSettings settings(ini, QSettings::IniFormat);
            settings.setValue(QStringLiteral("dbservice/Gate"), gate);
        }
        s->m_stderr = dir + QStringLiteral("/%1.stderr").arg(tag);
        s->m_process = std::make_unique<QProcess>();
        s->m_process->setStandardErrorFile(s->m_stderr);
        s->m_process->start(exe, QStringList{QStringLiteral("--config"), ini} + database
                                         + QStringList{QStringLiteral("--port"),
                                                       QStringLiteral("0"),
                                                       QStringLiteral("--log"),
                                                       dir + QStringLiteral("/%1.log").arg(tag)});
        // It prints "kalvento-dbservice: http on ADDR:PORT/dbservice (backend)" once it listens
        // (a PostgreSQL service with its gate on sets up the client role first).
        static const QRegularExpression listening(
                QStringLiteral("^kalvento-dbservice: https? on \\S+:(\\d+)"));
        QDeadlineTimer deadline(120000);
        while (!deadline.hasExpired()) {
            if (s->m_process->canReadLine()) {
                const QString line = QString::fromUtf8(s->m_process->readLine());
                const auto m = listening.match(line);
                if (m.hasMatch()) {
                    s->m_port = m.captured(1).toInt();
                    return s;
                }
                continue;
            }
            if (s->m_process->state() == QProcess::NotRunning)
                break;
            s->m_process->waitForReadyRead(200);
        }
        throw std::runtime_error(qPrintable(QStringLiteral("kalvento-dbservice did not start: ")
                                            + s->errors()));
    }

    QString label() const { return m_label; }
    int port() const { return m_port; }
    /// The service's process, 0 when it runs in this one.
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    bool gated() const { return m_gated; }

    /// Stops the service: SIGTERM for the program, then waits for it to finish its calls.
    void stop()
    {
        if (m_embedded) {
            m_embedded->stop();
            m_embedded.reset();
        }
        if (m_process && m_process->state() != QProcess::NotRunning) {
            m_process->terminate();
            if (!m_process->waitForFinished(60000)) {
                std::printf("  kalvento-dbservice did not stop on SIGTERM within 60 s\n");
                m_process->kill();
                m_process->waitForFinished(10000);
            } else if (m_process->exitStatus() != QProcess::NormalExit
                       || m_process->exitCode() != 0) {
                std::printf("  kalvento-dbservice ended with %d: %s\n", m_process->exitCode(),
                            qPrintable(errors()));
            }
        }
    }

private:
    ServiceUnderTest() = default;
    QString errors() const
    {
        QFile f(m_stderr);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().right(2000))
                                           : QString();
    }

    QString m_label;
    bool m_gated = false;
    int m_port = 0;
    std::unique_ptr<DataService> m_embedded;
    std::unique_ptr<QProcess> m_process;
    QString m_stderr;
};

struct Figures
{
    std::vector<double> open, first, call, load, peak, wire, decode, servicePeak, serviceTop;
};

/// One service with the client that opens through it (signed in as the school when the
/// service has its gate on), and the figures of its opens.
struct Variant
{
    ServiceUnderTest *service = nullptr;
    std::unique_ptr<RtcClientModule> client;
    Figures f;
    qsizetype rows = 0;
};

std::unique_ptr<RtcClientModule> signedInClient(const ServiceUnderTest &service,
                                                const QString &school)
{
    RtcClientSettings settings;
    settings.serverPort = QString::number(service.port());
    auto client = std::make_unique<RtcClientModule>(settings);
    if (service.gated()) {
        client->Prepare(QStringLiteral("SELECT"));
        client->LastCallParams().setText(QStringLiteral("sql"), signInSql(school));
        const auto reply = client->Execute();
        if (reply->type() != rtc_DataSet || reply->asDataSet().rowCount() != 1)
            throw std::runtime_error(
                    qPrintable(QStringLiteral("sign-in of zx%1 refused: %2")
                                       .arg(school, reply->type() == rtc_Exception
                                                            ? reply->asText()
                                                            : QStringLiteral("no single row"))));
    }
    return client;
}

/// One round of one variant: the open as the program does it, then (unless only the opens
/// are wanted) the reply's bytes alone and the reply decoded whole, then loaded.
void openOnce(Variant &v, const QString &sql, bool firstRound)
{
    Figures &f = v.f;
    RtcClientModule &client = *v.client;
    {
        // Free memory kept by the allocator goes back first, so that what the open takes
        // shows as growth. A service in this process counts with the client.
        malloc_trim(0);
        const ProcessMemory self;
        const ProcessMemory service(v.service->pid());
        self.resetPeak();
        const double before = self.residentMiB();
        double serviceBefore = 0;
        if (v.service->pid()) {
            service.resetPeak();
            serviceBefore = service.residentMiB();
        }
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
        f.peak.push_back(self.peakMiB() - before);
        if (v.service->pid()) {
            const double top = service.peakMiB();
            f.servicePeak.push_back(top - serviceBefore);
            f.serviceTop.push_back(top);
        }
        v.rows = ds.RecordCount();
    }
    if (qEnvironmentVariableIsSet("KV_BENCH_OPEN_ONLY"))
        return; // for a profile of the open alone
    {
        // The service's share: the reply's bytes on loopback, not decoded; then the
        // client's share: those bytes decoded into a table.
        RtcRecord params;
        params.setText(QStringLiteral("sql"), sql);
        const QByteArray request = encodeRequest({QStringLiteral("SELECT"), params});
        httplib::Client raw("127.0.0.1", v.service->port());
        raw.set_read_timeout(600, 0);
        QElapsedTimer t;
        t.start();
        // As the client asks: a large reply comes while the query runs, in the client's
        // session (signed in when the gate is on).
        httplib::Headers headers{{streamHeader, "1"}};
        if (!client.sessionId().isEmpty())
            headers.emplace(sessionHeader, client.sessionId().toStdString());
        auto res = raw.Post("/dbservice", headers, request.toStdString(), rtcContentType);
        f.wire.push_back(double(t.nsecsElapsed()) / 1e6);
        if (!res || res->status != 200)
            std::printf("  the raw call failed: HTTP %d\n", res ? res->status : 0);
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
                reps > 0 && firstRound) {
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
                std::printf("  service %s: bytes decoded into a table, fastest of %d: %.1f ms "
                            "(cpu %.1f ms, %ld page faults)\n",
                            qPrintable(v.service->label()), reps, best, cpu, faults);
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
}

/// The database's own shell printing the same rows; returns its time in ms.
double shellOnce(const QStringList &shellCommand, const QString &sql)
{
    QProcess shell;
    shell.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    shell.start(shellCommand.front(), shellCommand.mid(1) << sql);
    shell.waitForFinished(-1);
    const double ms = double(t.nsecsElapsed()) / 1e6;
    if (shell.exitCode() != 0)
        std::printf("  %s failed: %s\n", qPrintable(shellCommand.front()),
                    shell.readAllStandardError().constData());
    return ms;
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

/// How the services are run for one backend.
struct Setup
{
    bool program = true;    ///< the separate service with its gate on
    bool programOff = false; ///< the separate service with its gate off
    bool inProcess = false; ///< the service inside this process, gate off
    QString dir;            ///< the run's temporary files (settings, call logs)
};

/// The gate setting of the separate service: "on" (the delivered grants and limits), or,
/// when the largest open passes the delivered row or byte limit, or the backend needs a
/// client role of its own, a gate configuration file that says only that.
QString gateSetting(const Setup &setup, const QString &backend, int largestRows,
                    double largestRawMiB, const QString &pgRole, QString *note)
{
    QJsonObject gate, limits;
    const ServiceLimits delivered;
    if (largestRows > delivered.maxRows)
        limits.insert(QStringLiteral("maxRows"), largestRows);
    const qint64 bytes = qint64(largestRawMiB * 4 * 1048576.0);
    if (bytes > delivered.maxReplyBytes)
        limits.insert(QStringLiteral("maxReplyBytes"), bytes);
    if (!limits.isEmpty())
        gate.insert(QStringLiteral("limits"), limits);
    if (!pgRole.isEmpty())
        gate.insert(QStringLiteral("postgresClientRole"), pgRole);
    if (gate.isEmpty()) {
        *note = QStringLiteral("on (the delivered grants and limits)");
        return QStringLiteral("on");
    }
    const QByteArray json = QJsonDocument(gate).toJson(QJsonDocument::Compact);
    *note = QStringLiteral("the delivered grants with ") + QString::fromUtf8(json);
    const QString file = setup.dir + QStringLiteral("/gate-%1.json").arg(backend);
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly) || f.write(json) != json.size())
        throw std::runtime_error("cannot write the gate configuration");
    return file;
}

int benchBackend(std::shared_ptr<Storage> storage, const QStringList &database,
                 const QStringList &shellCommand, const QList<int> &sizes, int rounds,
                 const Setup &setup, const QString &pgRole)
{
    QStringList schools;
    QList<double> raw;
    {
        // The first size is made row by row; a larger one by copying those rows as often as
        // it takes (identifiers kept unique), which is much faster. Each size is a school
        // of its own with its administrator account.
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
            addDemoAccount(*conn, schools.last(), QString::fromLatin1(kBenchPassword));
            raw << rawMiB(*conn, schools.last());
        }
        // Stored as the service expects them: hashed (at the cheapest cost, as the demo
        // database's; the cost is read from each stored hash).
        const PasswordHasher cheap({1, 8 * 1024});
        if (conn->dialect() == Dialect::Postgres) {
            // The old password column is too short for a hash; this widens it first.
            PGconn *admin = PQconnectdb(database.last().toUtf8().constData());
            migratePostgresDigests(admin, cheap);
            PQfinish(admin);
            conn->executeScript(QStringLiteral("ANALYZE"));
        } else {
            hashStoredPasswords(*conn, cheap);
        }
    }

    QString gateNote;
    const int largest = *std::max_element(sizes.begin(), sizes.end());
    const QString gate = gateSetting(setup, storage->kind(), largest,
                                     *std::max_element(raw.begin(), raw.end()), pgRole,
                                     &gateNote);
    std::vector<std::unique_ptr<ServiceUnderTest>> services;
    if (setup.program)
        services.push_back(ServiceUnderTest::program(database, gate, true, setup.dir,
                                                     storage->kind() + QStringLiteral("-on")));
    if (setup.programOff)
        services.push_back(ServiceUnderTest::program(database, QStringLiteral("off"), false,
                                                     setup.dir,
                                                     storage->kind() + QStringLiteral("-off")));
    if (setup.inProcess)
        services.push_back(ServiceUnderTest::embedded(storage));

    std::printf("\n== %s backend, reference: %s printing the same rows; median of %d "
                "interleaved rounds; load average %s\n", qPrintable(storage->kind()),
                qPrintable(shellCommand.front()), rounds, qPrintable(loadAverage()));
    for (const auto &s : services)
        std::printf("   service %s%s\n", qPrintable(s->label()),
                    s->gated() ? qPrintable(QStringLiteral(": ") + gateNote) : "");
    for (int i = 0; i < sizes.size(); ++i) {
        const QString sql = studentSql(schools[i]);
        std::vector<Variant> variants;
        for (const auto &s : services) {
            Variant v;
            v.service = s.get();
            v.client = signedInClient(*s, schools[i]);
            variants.push_back(std::move(v));
        }
        std::vector<double> shell;
        for (int round = 0; round < rounds; ++round) {
            // Each round starts with the next service, so that none always comes first.
            for (size_t k = 0; k < variants.size(); ++k)
                openOnce(variants[(k + size_t(round)) % variants.size()], sql, round == 0);
            if (!qEnvironmentVariableIsSet("KV_BENCH_OPEN_ONLY"))
                shell.push_back(shellOnce(shellCommand, sql));
        }
        const double shellMs = median(shell);
        for (const Variant &v : variants) {
            const Figures &f = v.f;
            const QString reference = shell.empty()
                    ? QString()
                    : QStringLiteral("   %1 %2 ms   ratio %3")
                              .arg(shellCommand.front())
                              .arg(shellMs, 8, 'f', 0)
                              .arg(median(f.open) / shellMs, 0, 'f', 2);
            std::printf("open %lld rows x 17, service %s: %8.0f ms%s\n"
                        "  rows begin to load after %.0f ms\n",
                        qint64(v.rows), qPrintable(v.service->label()), median(f.open),
                        qPrintable(reference), median(f.first));
            if (qEnvironmentVariableIsSet("KV_BENCH_VERBOSE")) {
                QStringList each;
                for (size_t r = 0; r < f.open.size(); ++r)
                    each << QStringLiteral("%1").arg(f.open[r], 0, 'f', 0)
                                    + (r < f.wire.size() ? QStringLiteral(" (bytes %1)")
                                                                   .arg(f.wire[r], 0, 'f', 0)
                                                         : QString());
                std::printf("  each round's open, ms: %s\n", qPrintable(each.join(u", ")));
            }
            if (!f.wire.empty())
                std::printf("  service to bytes %.0f ms, bytes decoded into a table %.0f ms; "
                            "decoded whole then loaded: call + decode %.0f ms, loader %.0f ms\n",
                            median(f.wire), median(f.decode), median(f.call), median(f.load));
            std::printf("  client: peak resident +%.0f MiB while opening for %.0f MiB of raw "
                        "data (%.2fx)%s\n",
                        median(f.peak), raw[i], median(f.peak) / raw[i],
                        v.service->pid() ? "" : ", the service's share included");
            if (v.service->pid())
                std::printf("  service: peak resident +%.0f MiB during the open (%.0f MiB "
                            "resident at its peak)\n",
                            median(f.servicePeak), median(f.serviceTop));
        }
        if (variants.size() > 1) {
            QStringList against;
            for (size_t k = 1; k < variants.size(); ++k)
                against << QStringLiteral("/ %1: %2x").arg(variants[k].service->label())
                                   .arg(median(variants[0].f.open) / median(variants[k].f.open),
                                        0, 'f', 2);
            std::printf("  open time of the service %s %s\n",
                        qPrintable(variants[0].service->label()), qPrintable(against.join(u", ")));
        }
        if (i == 0 && !qEnvironmentVariableIsSet("KV_BENCH_OPEN_ONLY"))
            benchSubmit(*variants[0].client, sql, 10000);
    }
    for (auto &s : services)
        s->stop();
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
    QTemporaryDir dir;
    Setup setup;
    setup.dir = dir.path();
    // The services named on the command line, in the order given; the separate service with
    // its gate on when none is named.
    bool named = false;
    const auto name = [&](bool &which) {
        if (!named)
            setup.program = false;
        named = which = true;
    };
    const char *usage = "usage: bench_dataset [--rows 100000,1000000] [--rounds 3] "
                        "[--pg CONNINFO] [--gate on|off|on,off] [--in-process] [--compare]\n";
    for (int i = 1; i < args.size(); ++i) {
        const bool value = i + 1 < args.size();
        if (args[i] == u"--rows" && value) {
            sizes.clear();
            for (const QString &n : args[++i].split(u','))
                sizes << n.toInt();
        } else if (args[i] == u"--rounds" && value) {
            rounds = args[++i].toInt();
        } else if (args[i] == u"--pg" && value) {
            pg = args[++i];
        } else if (args[i] == u"--gate" && value) {
            for (const QString &g : args[++i].split(u',')) {
                if (g == u"on") {
                    name(setup.program);
                } else if (g == u"off") {
                    name(setup.programOff);
                } else {
                    std::fprintf(stderr, "%s", usage);
                    return 2;
                }
            }
        } else if (args[i] == u"--in-process") {
            name(setup.inProcess);
        } else if (args[i] == u"--compare") {
            name(setup.program);
            name(setup.programOff);
            name(setup.inProcess);
        } else {
            std::fprintf(stderr, "%s", usage);
            return 2;
        }
    }
    if (sizes.isEmpty() || sizes.first() <= 0 || rounds <= 0) {
        std::fprintf(stderr, "bench_dataset: --rows and --rounds take positive numbers\n");
        return 2;
    }

    try {
        const QString file = qEnvironmentVariableIsSet("KV_BENCH_DB")
                ? qEnvironmentVariable("KV_BENCH_DB")
                : dir.filePath(QStringLiteral("bench.sqlite"));
        benchBackend(std::make_shared<SqliteStorage>(file, true),
                     {QStringLiteral("--sqlite"), file}, {QStringLiteral("sqlite3"), file},
                     sizes, rounds, setup, {});
        if (pg.isEmpty())
            return 0;
        const QString name =
                QStringLiteral("kvbenchopen_%1").arg(QCoreApplication::applicationPid());
        // A client role of its own, so that a cluster shared with tests keeps theirs.
        const QString role = name + QStringLiteral("_client");
        PgStorage(pg).connect()->executeScript(QStringLiteral("CREATE DATABASE ") + name);
        const QString conninfo = pg + QStringLiteral(" dbname=") + name;
        std::exception_ptr failure;
        try {
            benchBackend(std::make_shared<PgStorage>(conninfo),
                         {QStringLiteral("--pg"), conninfo},
                         {QStringLiteral("psql"), conninfo, QStringLiteral("-At"),
                          QStringLiteral("-c")},
                         sizes, rounds, setup, role);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            auto server = PgStorage(pg).connect();
            server->executeScript(
                    QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name));
            server->executeScript(QStringLiteral("DROP ROLE IF EXISTS %1").arg(role));
        }
        if (failure)
            std::rethrow_exception(failure);
    } catch (const std::exception &e) { // kv::Error and StorageError say their text too
        std::fflush(stdout);
        std::fprintf(stderr, "bench_dataset: %s\n", e.what());
        return 1;
    }
    return 0;
}
