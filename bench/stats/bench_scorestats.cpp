// Score statistics on a district's worth of scores, beside numpy and scipy computing the same
// results in the same run. Prints the times, the ratios and whether the results agree.
//
//   bench_scorestats [rows] [rounds] [writeback]     (1,000,000 rows, 5 rounds by default;
//                                                     "writeback": those rounds only)
//
// The write-back is measured beside the table's bulk speed in interleaved rounds (medians):
// the plain table's edit+post loop, Cacu100 on a dataset that records nothing, Cacu100 with
// every change recorded, and the same recorded write-back taken row by row (what an observer
// of single posts gets).

#include "scorestats.h"
#include "uRtcMemDataSetII.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <random>

using namespace kv;

namespace {

double msSince(const QElapsedTimer &t)
{
    return t.nsecsElapsed() / 1e6;
}

// Scores as an exam gives them: half points around 70, many ties.
std::vector<double> makeScores(int n)
{
    std::mt19937 gen(42);
    std::normal_distribution<double> dist(70, 15);
    std::vector<double> out(static_cast<size_t>(n));
    for (double &s : out)
        s = std::clamp(std::round(dist(gen) * 2) / 2, 0.0, 150.0);
    return out;
}

void fill(MemTable &t, const std::vector<double> &scores)
{
    t.FieldDefs().add(QStringLiteral("score"), ft_Float);
    t.FieldDefs().add(QStringLiteral("pr"), ft_Float);
    t.FieldDefs().add(QStringLiteral("lvl"), ft_Integer);
    t.FieldDefs().add(QStringLiteral("z"), ft_Float);
    t.CreateTable();
    t.Open();
    Field *score = t.FieldByName(QStringLiteral("score"));
    for (double s : scores) {
        t.Append();
        score->setValue(s);
        t.Post();
    }
}

std::vector<double> column(MemTable &t, const QString &name)
{
    return t.columnAsDoubles(*t.FieldByName(name), std::nan(""));
}

// Empties a column between rounds (not timed), so that every round changes every row.
void clearColumn(MemTable &t, const QString &name)
{
    t.First();
    MemTable::ColumnEdit edit(t, *t.FieldByName(name));
    for (int r = 0; r < edit.rowCount(); ++r)
        edit.set(r, QVariant());
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The write-back rounds; returns the medians in ms: plain, unrecorded, recorded, row by row.
struct WriteBack
{
    double plain, unrecorded, recorded, rowByRow;
    int changesPerRound;
};

WriteBack measureWriteBack(const std::vector<double> &scores, int rounds)
{
    QElapsedTimer t;
    MemTable plain;
    fill(plain, scores);
    TRtcMemDataSetII quiet;
    fill(quiet, scores);
    TRtcMemDataSetII recorded;
    fill(recorded, scores);
    recorded.RtcDataM->bind(&recorded);
    std::vector<double> plainMs, quietMs, recordedMs, rowMs;
    int changes = 0;
    for (int round = 0; round < rounds; ++round) {
        // The table's bulk speed: the per-row edit and post on a plain in-memory table.
        Field *pr = plain.FieldByName(QStringLiteral("pr"));
        plain.DisableControls();
        t.start();
        for (plain.First(); !plain.Eof(); plain.Next()) {
            plain.Edit();
            pr->setValue(double(round + 1));
            plain.Post();
        }
        plainMs.push_back(msSince(t));
        plain.EnableControls();

        clearColumn(quiet, QStringLiteral("pr"));
        t.start();
        quiet.Cacu100(QStringLiteral("score"), QStringLiteral("pr"));
        quietMs.push_back(msSince(t));

        clearColumn(recorded, QStringLiteral("pr"));
        recorded.RtcDataM->setActive(true);
        t.start();
        recorded.Cacu100(QStringLiteral("score"), QStringLiteral("pr"));
        recordedMs.push_back(msSince(t));
        changes = recorded.RtcDataM->changeCount();
        recorded.RtcDataM->setActive(false);

        // A handler of single posts makes the write-back go row by row.
        clearColumn(recorded, QStringLiteral("pr"));
        recorded.RtcDataM->setActive(true);
        recorded.setAfterPost([](MemTable &) {});
        t.start();
        recorded.Cacu100(QStringLiteral("score"), QStringLiteral("pr"));
        rowMs.push_back(msSince(t));
        recorded.setAfterPost({});
        if (recorded.RtcDataM->changeCount() != changes)
            std::printf("row-by-row write-back recorded %d changes, not %d\n",
                        recorded.RtcDataM->changeCount(), changes);
        recorded.RtcDataM->setActive(false);
    }
    return {median(plainMs), median(quietMs), median(recordedMs), median(rowMs), changes};
}

// A keyless copyData2 of every score row into an empty dataset, with and without recording:
// each row is appended and posted, and a recording dataset logs its image. Medians in ms.
std::pair<double, double> measureMerge(const std::vector<double> &scores, int rounds)
{
    QElapsedTimer t;
    TRtcMemDataSetII src;
    fill(src, scores);
    std::vector<double> quietMs, recordedMs;
    for (int round = 0; round < rounds; ++round) {
        for (const bool recording : {false, true}) {
            TRtcMemDataSetII dest;
            dest.FieldDefs().add(QStringLiteral("score"), ft_Float);
            dest.FieldDefs().add(QStringLiteral("pr"), ft_Float);
            dest.CreateTable();
            dest.Open();
            dest.RtcDataM->bind(&dest);
            dest.RtcDataM->setActive(recording);
            t.start();
            TRtcMemDataSetII::copyData2(QString(), QStringLiteral("score=score"), QString(),
                                        QString(), &src, &dest, true, true, {});
            dest.Post();
            (recording ? recordedMs : quietMs).push_back(msSince(t));
            dest.RtcDataM->setActive(false);
        }
    }
    return {median(quietMs), median(recordedMs)};
}

// A merge by key of `n` rows onto `n` rows with the same keys, recorded; with `scanned` each
// source row's match is found by a scan of the destination (Locate; a handler of single posts
// makes the merge go that way), otherwise by the merge's key index. In ms.
double measureKeyedMerge(int n, bool scanned)
{
    TRtcMemDataSetII src, dest;
    for (TRtcMemDataSetII *t : {&src, &dest}) {
        t->FieldDefs().add(QStringLiteral("ksh"), ft_String, 12);
        t->FieldDefs().add(QStringLiteral("score"), ft_Float);
        t->CreateTable();
        t->Open();
        for (int i = 0; i < n; ++i) {
            t->Append();
            t->FieldByName(QStringLiteral("ksh"))->setValue(QString::number(100000 + i));
            t->FieldByName(QStringLiteral("score"))->setValue(t == &src ? i * 0.5 : 0.0);
            t->Post();
        }
    }
    dest.RtcDataM->bind(&dest);
    dest.RtcDataM->setActive(true);
    if (scanned)
        dest.setAfterPost([](MemTable &) {});
    QElapsedTimer t;
    t.start();
    TRtcMemDataSetII::copyData2(QStringLiteral("ksh=ksh"), QStringLiteral("score=score"),
                                QString(), QString(), &src, &dest, true, true, {});
    dest.Post();
    const double ms = msSince(t);
    dest.RtcDataM->setActive(false);
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::max(5, atoi(argv[1])) : 1000000;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    const std::vector<double> scores = makeScores(n);
    std::printf("rows %d, write-back rounds %d\n", n, rounds);
    const WriteBack wb = measureWriteBack(scores, rounds);
    const auto [mergeQuiet, mergeRecorded] = measureMerge(scores, std::min(rounds, 3));
    if (argc > 3 && QByteArray(argv[3]) == "writeback") {
        std::printf("plain %.1f ms, unrecorded %.1f ms (%.2f), recorded %.1f ms (%.2f), "
                    "row by row %.1f ms (%.2f); copyData2 appends %.1f ms, recorded %.1f ms "
                    "(%.2f)\n",
                    wb.plain, wb.unrecorded, wb.unrecorded / wb.plain, wb.recorded,
                    wb.recorded / wb.plain, wb.rowByRow, wb.rowByRow / wb.plain, mergeQuiet,
                    mergeRecorded, mergeRecorded / mergeQuiet);
        return 0;
    }

    TRtcMemDataSetII ds;
    ds.setInsertmode(1);
    fill(ds, scores);
    ds.setInsertmode(0);
    ds.RtcDataM->bind(&ds);
    ds.RtcDataM->setActive(true);

    // Computing the ranks alone: read the column, sort, table, a rank per row.
    QElapsedTimer t;
    double computeMs = 1e300, readMs = 0, sortMs = 0, rankMs = 0;
    for (int round = 0; round < 3; ++round) {
        t.start();
        std::vector<double> v = ds.columnAsDoubles(*ds.FieldByName(QStringLiteral("score")), 0);
        const double read = msSince(t);
        const TdoubleList table = percentileTableOf(v);
        const double sorting = msSince(t) - read;
        long long sum = 0;
        for (double s : v)
            sum += baifenweijieguo(table, s);
        if (msSince(t) < computeMs) {
            computeMs = msSince(t);
            readMs = read;
            sortMs = sorting;
            rankMs = computeMs - read - sorting;
        }
        if (sum == 0)
            std::printf("(no ranks)\n");
    }

    t.start();
    ds.Cacu100(QStringLiteral("score"), QStringLiteral("pr"));
    const double cacu100Ms = msSince(t);
    t.start();
    ds.Cacu9(QStringLiteral("score"), QStringLiteral("lvl"));
    const double cacu9Ms = msSince(t);
    t.start();
    ds.CacuZ(QStringLiteral("score"), QStringLiteral("z"));
    const double cacuZMs = msSince(t);
    const int changes = ds.RtcDataM->changeCount();

    // The reference computes the same results from the same scores.
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("scores.f64"));
    const QString out = dir.filePath(QStringLiteral("results.f64"));
    {
        QFile f(in);
        f.open(QIODevice::WriteOnly);
        f.write(reinterpret_cast<const char *>(scores.data()), qint64(scores.size() * 8));
    }
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral(KV_STATS_REFERENCE), in, out});
    if (!py.waitForFinished(600000) || py.exitCode() != 0) {
        std::printf("reference failed (python3-numpy and python3-scipy installed?): %s\n",
                    py.readAllStandardError().constData());
        return 1;
    }
    QHash<QString, double> ref;
    for (const QByteArray &line : py.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 2)
            ref.insert(QString::fromLatin1(parts[0]), parts[1].toDouble());
    }
    QFile f(out);
    f.open(QIODevice::ReadOnly);
    const QByteArray bytes = f.readAll();
    const double *r = reinterpret_cast<const double *>(bytes.constData());
    const std::vector<double> ours[3] = {column(ds, QStringLiteral("pr")),
                                         column(ds, QStringLiteral("lvl")),
                                         column(ds, QStringLiteral("z"))};
    int mismatches[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < n; ++i)
            if (std::abs(ours[k][size_t(i)] - r[size_t(k) * n + i]) > 1e-9)
                ++mismatches[k];

    const double rankdataMs = ref.value(QStringLiteral("scipy_rankdata"));
    std::printf("compute ranks (ours)           %9.1f ms   (read %.1f, table %.1f, rank %.1f)\n",
                computeMs, readMs, sortMs, rankMs);
    std::printf("scipy rankdata                 %9.1f ms   ratio ours/scipy %.2f\n", rankdataMs,
                computeMs / rankdataMs);
    std::printf("numpy percentile ranks         %9.1f ms\n",
                ref.value(QStringLiteral("numpy_percentile_ranks")));
    std::printf("Cacu100 with write-back        %9.1f ms\n", cacu100Ms);
    std::printf("Cacu9 with write-back          %9.1f ms   numpy %.1f ms\n", cacu9Ms,
                ref.value(QStringLiteral("numpy_nine_levels")));
    std::printf("CacuZ with write-back          %9.1f ms   numpy %.1f ms\n", cacuZMs,
                ref.value(QStringLiteral("numpy_standard_scores")));
    std::printf("write-back, medians of %d interleaved rounds (Cacu100, ranks included):\n",
                rounds);
    std::printf("  plain table edit+post per row %8.1f ms   (the table's bulk speed)\n",
                wb.plain);
    std::printf("  Cacu100, nothing recorded     %8.1f ms   ratio to plain %.2f\n",
                wb.unrecorded, wb.unrecorded / wb.plain);
    std::printf("  Cacu100, every change recorded%8.1f ms   ratio to plain %.2f, to "
                "unrecorded %.2f\n",
                wb.recorded, wb.recorded / wb.plain, wb.recorded / wb.unrecorded);
    std::printf("  Cacu100 recorded row by row   %8.1f ms   ratio to plain %.2f\n",
                wb.rowByRow, wb.rowByRow / wb.plain);
    std::printf("  changes recorded per round    %8d\n", wb.changesPerRound);
    std::printf("copyData2 appending every row, medians of %d rounds:\n", std::min(rounds, 3));
    std::printf("  nothing recorded              %8.1f ms\n", mergeQuiet);
    std::printf("  every insert recorded         %8.1f ms   ratio %.2f\n", mergeRecorded,
                mergeRecorded / mergeQuiet);
    const int keyed = std::min(n, 20000);
    const double byIndex = measureKeyedMerge(keyed, false);
    const double byScan = measureKeyedMerge(keyed, true);
    std::printf("copyData2 by key, %d rows onto %d, recorded: key index %.1f ms, a scan per "
                "row %.1f ms (ratio %.1f)\n",
                keyed, keyed, byIndex, byScan, byScan / byIndex);
    std::printf("changes recorded               %9d\n", changes);
    std::printf("results agree: ranks %s (%d differ), levels %s (%d), z %s (%d)\n",
                mismatches[0] ? "NO" : "yes", mismatches[0], mismatches[1] ? "NO" : "yes",
                mismatches[1], mismatches[2] ? "NO" : "yes", mismatches[2]);
    ds.RtcDataM->setActive(false); // the log is not offered for submitting at the end
    return mismatches[0] + mismatches[1] + mismatches[2] ? 2 : 0;
}
