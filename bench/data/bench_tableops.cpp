// Figures of the server-side table operations and the display definitions against the data
// service on loopback (SQLite file, unguarded), each beside an open of the same rows as the
// reference: packing a table, storing it as a new server table, reshaping, and reading the
// shown texts of coded fields with and without the definitions.
// Usage: bench_tableops [rows...]
#include "dataservice.h"
#include "rtcclient.h"
#include "sqlitestorage.h"
#include "uRtcMemDataSetII.h"
#include "urtcHelper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

using namespace kv;

namespace {

// Sends one RUNSQL call with the statement in the "sql" parameter; any result the call returns is
// ignored.
void run(RtcClientModule &client, const QString &sql)
{
    client.Prepare(QStringLiteral("RUNSQL"));
    client.LastCallParams().setText(QStringLiteral("sql"), sql);
    client.Execute();
}

void makeTable(RtcClientModule &client, int rows)
{
    // Dropping both tables first gives each size a fresh xs and a free name for saveTonewtb. The
    // ids are zero-padded to 24 digits, and every third note is NULL. Class cycles through 12
    // values, and sex takes 1 and 2 for alternate i. Score is 50 + (i % 500) / 10, so it runs from
    // 50.0 to 99.9.
    run(client, QStringLiteral(
        "DROP TABLE IF EXISTS xs; DROP TABLE IF EXISTS xs_copy;"
        "CREATE TABLE xs (_id VARCHAR(24) PRIMARY KEY, name VARCHAR(40), class VARCHAR(20), "
        "sex INTEGER, score DOUBLE, born DATETIME, note TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
        "INSERT INTO xs SELECT printf('%024d', i), '学生' || i, '初三(' || (i % 12) || ')班', "
        "1 + i % 2, 50 + (i % 500) / 10.0, '2010-09-01 08:00:00', "
        "CASE WHEN i % 3 = 0 THEN NULL ELSE '备注' || i END FROM n;").arg(rows));
}

// Returns the milliseconds since the last start or restart, then restarts the timer, so each call
// times only the step just before it.
double ms(QElapsedTimer &t)
{
    const double v = double(t.nsecsElapsed()) / 1e6;
    t.restart();
    return v;
}

void bench(RtcClientModule &client, int rows)
{
    makeTable(client, rows);
    TRtcMemDataSetII ds;
    ds.setRtcCl(&client);
    ds.setSql(QStringLiteral("SELECT * FROM xs"));
    QElapsedTimer t;
    t.start();
    // The plain open is the reference that the other figures are set against.
    ds.Opentb();
    const double open = ms(t);

    RtcDataSet packed;
    TableToRtcDataSet(&ds, packed, true, true);
    const double pack = ms(t);
    ds.saveTonewtb(QStringLiteral("xs_copy"));
    const double save = ms(t);

    TRtcMemDataSetII shaped;
    shaped.setRtcCl(&client);
    shaped.setSql(QStringLiteral("SELECT class, sex, score FROM xs"));
    // Because 12 is even, i % 12 fixes i % 2, so the data holds only 12 distinct class and sex
    // pairs, not 24.
    shaped.ReShape(QStringLiteral("class|sex"), QStringLiteral("avg(score)"));
    const double reshape = ms(t);

    // Shown texts of the coded field, read as a grid reads them, without and with definitions.
    Field *sex = ds.FieldByName(QStringLiteral("sex"));
    // The character count is shared by both passes, so the printed total covers plain and coded
    // reads together.
    qsizetype chars = 0;
    auto readAll = [&] {
        for (int r = 0; r < ds.viewRowCount(); ++r) {
            MemTable::RowScope scope(ds, r);
            chars += sex->displayText().size();
        }
    };
    // Restarting here keeps the field lookup and ReShape's tail out of the plain read.
    t.restart();
    readAll();
    const double plain = ms(t);
    TRtcMemDataSetII stru;
    // Builds an in-memory structure table with one row that gives sex a caption and option texts
    // for codes 1 and 2.
    stru.FieldDefs().add(QStringLiteral("fdname"), ft_WideString, 40);
    stru.FieldDefs().add(QStringLiteral("fdcname"), ft_WideString, 40);
    stru.FieldDefs().add(QStringLiteral("options"), ft_WideMemo);
    stru.CreateTable();
    stru.Open();
    stru.Append();
    stru.FieldByName(QStringLiteral("fdname"))->setValue(QStringLiteral("sex"));
    stru.FieldByName(QStringLiteral("fdcname"))->setValue(QStringLiteral("性别"));
    stru.FieldByName(QStringLiteral("options"))->setValue(QStringLiteral("1=男/;/2=女"));
    stru.Post();
    // The definitions are attached and initialised before the timer restarts, so the coded figure
    // holds only the reads.
    ds.setTbstru(&stru);
    ds.setShowtext(true);
    ds.initshow();
    t.restart();
    readAll();
    const double coded = ms(t);

    std::printf("%d rows: open %.0f ms (reference) | pack %.0f ms | saveTonewtb %.0f ms | "
                "ReShape to %d rows %.0f ms | shown texts of one field: plain %.1f ms, "
                "coded %.1f ms (%lld chars)\n",
                rows, open, pack, save, shaped.RecordCount(), reshape, plain, coded,
                static_cast<long long>(chars));
    std::fflush(stdout);
    ds.closeUnSave();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<int> sizes;
    // Arguments that are not numbers become 0 rows.
    for (int i = 1; i < argc; ++i)
        sizes << QString::fromLocal8Bit(argv[i]).toInt();
    if (sizes.isEmpty())
        sizes = {10000, 100000};

    QTemporaryDir dir;
    auto storage = std::make_shared<SqliteStorage>(dir.filePath(QStringLiteral("bench.sqlite")),
                                                   true);
    DataServiceConfig config;
    // Port 0 lets start() pick the port; the client then connects to the port start() returns.
    config.port = 0;
    config.threads = 4;
    DataService service(storage, config);
    // An empty log callback keeps per-call logging out of the timings.
    service.setCallLog([](const CallLogEntry &) {});
    RtcClientSettings settings;
    settings.serverPort = QString::number(service.start());
    {
        RtcClientModule client(settings);
        for (int rows : sizes)
            bench(client, rows);
    }
    service.stop();
    return 0;
}
