// Figures of the remote memory dataset against the data service on loopback (SQLite file):
// opening 100,000 and 1,000,000 rows, the row loader alone, and submitting 10,000 changes.
// Usage: bench_dataset [rows...]
#include "dataservice.h"
#include "rtcclient.h"
#include "sqlitestorage.h"
#include "uRtcMemDataSetII.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace kv;

namespace {

double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

void run(RtcClientModule &client, const QString &sql)
{
    client.Prepare(QStringLiteral("RUNSQL"));
    client.LastCallParams().setText(QStringLiteral("sql"), sql);
    client.Execute();
}

// Ten mixed columns, as a student table has them.
void makeTable(RtcClientModule &client, int rows)
{
    run(client, QStringLiteral(
        "DROP TABLE IF EXISTS xs;"
        "CREATE TABLE xs (_id VARCHAR(24) PRIMARY KEY, name VARCHAR(40), class VARCHAR(20), "
        "seat INTEGER, room INTEGER, score DOUBLE, born DATETIME, ticket VARCHAR(20), "
        "sex VARCHAR(2), school VARCHAR(40));"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
        "INSERT INTO xs SELECT printf('%024d', i), '学生' || i, '初三(' || (i % 12) || ')班', "
        "i % 30, i / 30, 50 + (i % 500) / 10.0, '2010-09-01 08:00:00', "
        "printf('2024%010d', i), CASE i % 2 WHEN 0 THEN '男' ELSE '女' END, '第一中学' "
        "FROM n;").arg(rows));
}

void benchOpen(RtcClientModule &client, int rows)
{
    makeTable(client, rows);
    const double before = residentMiB();
    TRtcMemDataSetII ds;
    ds.setRtcCl(&client);
    ds.setSql(QStringLiteral("SELECT * FROM xs"));
    ds.setTbname(QStringLiteral("xs"));
    QElapsedTimer timer;
    timer.start();
    ds.Opentb();
    const double secs = double(timer.nsecsElapsed()) / 1e9;
    const double after = residentMiB();
    std::printf("open %9d rows x 10 fields: %7.2f s  %10.0f rows/s  resident +%.0f MiB "
                "(%.0f B/row)\n", ds.RecordCount(), secs, rows / secs, after - before,
                (after - before) * 1048576.0 / rows);

    // The loader alone, from a reply already in memory.
    client.Prepare(QStringLiteral("SELECT"));
    client.LastCallParams().setText(QStringLiteral("sql"), QStringLiteral("SELECT * FROM xs"));
    timer.restart();
    const auto reply = client.Execute();
    const double callSecs = double(timer.nsecsElapsed()) / 1e9;
    TRtcMemDataSetII local;
    local.setInsertmode(1);
    timer.restart();
    local.ProcessResult(*reply);
    const double loadSecs = double(timer.nsecsElapsed()) / 1e9;
    std::printf("  of which: call + decode %.2f s, loader %.2f s (%.0f rows/s)\n", callSecs,
                loadSecs, rows / loadSecs);
}

void benchSubmit(RtcClientModule &client, int changes)
{
    makeTable(client, changes);
    TRtcMemDataSetII ds;
    ds.setRtcCl(&client);
    ds.setSql(QStringLiteral("SELECT * FROM xs"));
    ds.setTbname(QStringLiteral("xs"));
    ds.Opentb();
    QElapsedTimer timer;
    timer.start();
    ds.DisableControls();
    for (ds.First(); !ds.Eof(); ds.Next()) {
        ds.Edit();
        ds.FieldByName(QStringLiteral("score"))->setValue(99.5);
        ds.Post();
    }
    ds.EnableControls();
    const double recordSecs = double(timer.nsecsElapsed()) / 1e9;
    timer.restart();
    ds.applyUpdate();
    const double submitSecs = double(timer.nsecsElapsed()) / 1e9;
    std::printf("submit %d modifications: recording %.2f s, SUBMIT %.2f s (%.0f changes/s)\n",
                changes, recordSecs, submitSecs, changes / submitSecs);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes << QString::fromLocal8Bit(argv[i]).toInt();
    if (sizes.isEmpty())
        sizes = {100000, 1000000};

    QTemporaryDir dir;
    auto storage = std::make_shared<SqliteStorage>(dir.filePath(QStringLiteral("bench.sqlite")),
                                                   true);
    DataServiceConfig config;
    config.port = 0;
    config.threads = 4;
    DataService service(storage, config);
    service.setCallLog([](const CallLogEntry &) {});
    RtcClientSettings settings;
    settings.serverPort = QString::number(service.start());
    {
        RtcClientModule client(settings);
        for (int rows : sizes)
            benchOpen(client, rows);
        benchSubmit(client, 10000);
    }
    service.stop();
    return 0;
}
