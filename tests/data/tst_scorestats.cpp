/*
 * Tests the three score statistics of the memory dataset: percentile ranks (Cacu100), nine levels
 * (Cacu9) and standard scores (CacuZ), along with the helpers behind them: the 99-point percentile
 * table, its counted and sorted variants, the score sort and the level boundaries. Each test fills
 * a local table through fillScores or fillEveryKind. The filling happens before the change log is
 * activated, so the log holds only what a statistic writes. The checks cover the written values,
 * edge cases (empty, few, tied, null or all-null scores), the log entries meant for a later
 * submit, errors for missing fields, and that writing a column in bulk logs exactly what editing
 * row by row would.
 */
#include "datasetfixtures.h"
#include "rtccodec.h"
#include "scorestats.h"
#include "uRtcMemDataSetII.h"

#include <QtTest>

#include <cmath>
#include <random>
#include <optional>

using namespace kv;

namespace {

using Scores = QList<std::optional<double>>;
using RankList = QList<std::pair<double, double>>; // score -> rank

/// A local table of scores with empty result columns: _id, score, pr (float), lvl (integer).
void fillScores(TRtcMemDataSetII &ds, const Scores &scores)
{
    // The fields are _id, score, pr and lvl. pr and lvl start null for every row.
    ds.FieldDefs().add(QStringLiteral("_id"), ft_String, 24);
    ds.FieldDefs().add(QStringLiteral("score"), ft_Float);
    ds.FieldDefs().add(QStringLiteral("pr"), ft_Float);
    ds.FieldDefs().add(QStringLiteral("lvl"), ft_Integer);
    ds.CreateTable();
    ds.Open();
    for (const auto &s : scores) {
        ds.Append();
        // A missing score leaves the row's score null.
        if (s)
            ds.FieldByName(QStringLiteral("score"))->setValue(*s);
        ds.Post();
    }
    // The change log is bound and activated only after filling, so the appended rows are not in
    // it.
    ds.RtcDataM->bind(&ds);
    ds.RtcDataM->setActive(true);
}

// Both ends are included: range(1, 10) gives ten scores.
Scores range(int from, int to)
{
    Scores out;
    for (int i = from; i <= to; ++i)
        out << double(i);
    return out;
}

// Walks from First to Eof, which leaves the cursor at Eof.
QList<QVariant> column(TRtcMemDataSetII &ds, const QString &name)
{
    QList<QVariant> out;
    for (ds.First(); !ds.Eof(); ds.Next())
        out << ds.FieldByName(name)->value();
    return out;
}

} // namespace

class TestScoreStats : public QObject
{
    Q_OBJECT
private slots:
    void percentileRanks_data();
    void percentileRanks();
    void percentileTableOfDistinctScores();
    void percentileOfEmptyAndSmallTables();
    void sortOfManyScores();
    void nineLevels_data();
    void nineLevels();
    void standardScores();
    void nullsCountAsZeroPerRowOnly();
    void allNullIsAConversionError();
    void resultsAreRecordedForSubmit();
    void bulkWriteBackLogsAsRowByRow_data();
    void bulkWriteBackLogsAsRowByRow();
    void missingFields();
    void calculationTexts();
};

void TestScoreStats::percentileRanks_data()
{
    QTest::addColumn<Scores>("scores");
    QTest::addColumn<RankList>("expected");

    // Scores 1 and 2 get rank 1, scores 3 to 5 get rank 2, 100 gets 50, and 199 and 200 reach 100.
    QTest::newRow("1..200") << range(1, 200)
                            << RankList{
                                   {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 2}, {6, 3},
                                   {100, 50}, {198, 99}, {199, 100}, {200, 100}};
    Scores tied;
    for (int i = 0; i < 150; ++i)
        tied << 60.0;
    for (int i = 0; i < 50; ++i)
        tied << 80.0;
    // 150 tied scores of 60 all share one rank, 2, and the 50 scores of 80 get 100.
    QTest::newRow("150 x 60, 50 x 80")
        << tied << RankList{{60, 2}, {80, 100}};
    // With 2000 rows, ranks come in tenths: score 1 gets 0.1 and score 1000 gets 50.0.
    QTest::newRow("1..2000 in tenths")
        << range(1, 2000)
        << RankList{
               {1, 0.1}, {3, 0.2}, {1000, 50.0}, {1999, 100.0}, {2000, 100.0}};
}

void TestScoreStats::percentileRanks()
{
    QFETCH(Scores, scores);
    QFETCH(RankList, expected);
    TRtcMemDataSetII ds;
    fillScores(ds, scores);
    ds.Cacu100(QStringLiteral("score"), QStringLiteral("pr"));
    // Cacu100 leaves the cursor at Eof.
    QVERIFY(ds.Eof());

    QHash<double, double> rankOf;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        const double s = ds.FieldByName(QStringLiteral("score"))->asFloat();
        const double r = ds.FieldByName(QStringLiteral("pr"))->asFloat();
        QVERIFY2(!rankOf.contains(s) || rankOf.value(s) == r, "equal scores, equal ranks");
        rankOf.insert(s, r);
    }
    for (const auto &[score, rank] : expected)
        QCOMPARE(rankOf.value(score, -1), rank);
}

void TestScoreStats::percentileTableOfDistinctScores()
{
    // 100 distinct scores: entry j is the j-th score exactly.
    std::vector<double> sorted;
    for (int i = 0; i < 100; ++i)
        sorted.push_back(i * 1.5 + 7);
    // From 100 sorted scores the table has 99 entries, and entry j (1-based) is sorted[j]. For
    // example, entry 1 is 8.5, the second score.
    const TdoubleList table = baifenweiget99point(sorted);
    QCOMPARE(table.size(), size_t(99));
    for (int j = 1; j <= 99; ++j)
        QCOMPARE(table[size_t(j - 1)], sorted[size_t(j)]);

    // 1..200: 3, 5, 7, ..., 199.
    std::vector<double> two;
    for (int i = 1; i <= 200; ++i)
        two.push_back(i);
    const TdoubleList t2 = baifenweiget99point(two);
    // With 200 sorted scores, entry j is 2j + 1: entry 1 is 3 and entry 99 is 199.
    for (int j = 1; j <= 99; ++j)
        QCOMPARE(t2[size_t(j - 1)], double(2 * j + 1));
}

void TestScoreStats::percentileOfEmptyAndSmallTables()
{
    TRtcMemDataSetII empty;
    fillScores(empty, {});
    empty.Cacu100(QStringLiteral("score"), QStringLiteral("pr"));
    // An empty table writes nothing to the log.
    QCOMPARE(empty.RtcDataM->changeCount(), 0);

    // Ten scores: the entries past the top score hold the top score, so only the top scores
    // reach 100 and every row gets a rank.
    TRtcMemDataSetII small;
    fillScores(small, range(1, 10));
    small.Cacu100(QStringLiteral("score"), QStringLiteral("pr"));
    const QList<QVariant> ranks = column(small, QStringLiteral("pr"));
    QCOMPARE(ranks.first().toDouble(), 1.0);
    QCOMPARE(ranks.last().toDouble(), 100.0);
    for (const QVariant &r : ranks)
        QVERIFY(r.toDouble() >= 1 && r.toDouble() <= 100);
}

void TestScoreStats::sortOfManyScores()
{
    // Enough scores for the radix sort, with negatives, zeros of both signs, ties and
    // fractions; it must agree with a comparison sort.
    std::vector<double> scores;
    // A fixed seed and shift-and-xor steps give the same scores on every run.
    quint64 x = 88172645463325252ull;
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Every seventh value is a signed zero. The rest are eighths between -1250 and 1250.
        scores.push_back(i % 7 == 0 ? (i % 2 ? -0.0 : 0.0) : double(qint64(x % 20001) - 10000) / 8);
    }
    std::vector<double> expected = scores;
    std::sort(expected.begin(), expected.end());
    bublerank(scores);
    QCOMPARE(scores.size(), expected.size());
    // The check uses ==, under which -0.0 and 0.0 are equal, so the order of signed zeros among
    // themselves is not tested.
    for (size_t i = 0; i < scores.size(); ++i)
        QVERIFY(scores[i] == expected[i]);

    // Counted (few distinct values) and sorted (many) tables agree with the sorted scores'.
    std::vector<double> halves;
    for (int i = 0; i < 20000; ++i)
        halves.push_back(double((i * 7919) % 301) / 2);
    std::vector<double> sortedHalves = halves;
    std::sort(sortedHalves.begin(), sortedHalves.end());
    QVERIFY(percentileTableOf(halves) == baifenweiget99point(sortedHalves));
    // Shuffled with a fixed seed, so the many-distinct input is unsorted but the same on every
    // run.
    std::shuffle(expected.begin(), expected.end(), std::mt19937(7));
    std::vector<double> sortedMany = expected;
    std::sort(sortedMany.begin(), sortedMany.end());
    QVERIFY(percentileTableOf(expected) == baifenweiget99point(sortedMany));
}

void TestScoreStats::nineLevels_data()
{
    QTest::addColumn<Scores>("scores");
    QTest::addColumn<QList<QVariant>>("levels"); // invalid: nothing written

    // Traced with mean 30 and sample deviation sqrt(250), about 15.81: score 10 gives z of about
    // -1.26 and level 2, score 30 gives z 0 and level 5, and score 50 gives about 1.26 and level
    // 8.
    QTest::newRow("10..50") << Scores{10, 20, 30, 40, 50}
                            << QList<QVariant>{2, 4, 5, 6, 8};
    // Mean 20 and deviation sqrt(2000), about 44.72: each 0 gives z of about -0.45 and level 4,
    // and 100 gives about 1.79, above 1.75, so level 9.
    QTest::newRow("0,0,0,0,100") << Scores{0, 0, 0, 0, 100} << QList<QVariant>{4, 4, 4, 4, 9};
    // Four scores are too few for any level to be written, while five suffice. Equal scores, or a
    // single non-null score, also leave every row null.
    QTest::newRow("four rows") << Scores{1, 2, 3, 4}
                               << QList<QVariant>{QVariant(), QVariant(), QVariant(), QVariant()};
    QTest::newRow("all equal") << Scores{7, 7, 7, 7, 7, 7}
                               << QList<QVariant>(6, QVariant());
    QTest::newRow("one non-null") << Scores{std::nullopt, std::nullopt, 5.0, std::nullopt,
                                            std::nullopt}
                                  << QList<QVariant>(5, QVariant());
}

void TestScoreStats::nineLevels()
{
    QFETCH(Scores, scores);
    QFETCH(QList<QVariant>, levels);
    TRtcMemDataSetII ds;
    fillScores(ds, scores);
    ds.Cacu9(QStringLiteral("score"), QStringLiteral("lvl"));
    QCOMPARE(column(ds, QStringLiteral("lvl")), levels);
    // When nothing is written, nothing is logged either.
    if (!levels.first().isValid())
        QCOMPARE(ds.RtcDataM->changeCount(), 0);

    // Boundaries: the upper level, except 1.75 which stays 8.
    QCOMPARE(nineLevel(-1.75), 2);
    QCOMPARE(nineLevel(-0.25), 5);
    QCOMPARE(nineLevel(0.25), 6);
    QCOMPARE(nineLevel(1.25), 8);
    QCOMPARE(nineLevel(1.75), 8);
    QCOMPARE(nineLevel(1.7500001), 9);
}

void TestScoreStats::standardScores()
{
    TRtcMemDataSetII ds;
    fillScores(ds, {10, 20, 30, 40, 50});
    ds.CacuZ(QStringLiteral("score"), QStringLiteral("pr"));
    // The sample deviation of 10..50: squared deviations sum to 1000, divided by n - 1 = 4, gives
    // 250.
    const double sd = std::sqrt(250.0);
    const QList<QVariant> z = column(ds, QStringLiteral("pr"));
    for (int i = 0; i < 5; ++i)
        QCOMPARE(z.at(i).toDouble(), (10.0 * (i + 1) - 30) / sd);

    TRtcMemDataSetII four;
    fillScores(four, {1, 2, 3, 4});
    four.CacuZ(QStringLiteral("score"), QStringLiteral("pr"));
    // Four rows get no standard score, as with levels.
    QCOMPARE(column(four, QStringLiteral("pr")), QList<QVariant>(4, QVariant()));
}

void TestScoreStats::nullsCountAsZeroPerRowOnly()
{
    // Mean and deviation of 10, 20, 30, 40, 50 (the null is left out); the null row's z is that
    // of a 0.
    TRtcMemDataSetII ds;
    fillScores(ds, {10, 20, std::nullopt, 30, 40, 50});
    ds.CacuZ(QStringLiteral("score"), QStringLiteral("pr"));
    const QList<QVariant> z = column(ds, QStringLiteral("pr"));
    // The null row's z is (0 - 30) / sqrt(250), about -1.90, while the mean and deviation use only
    // the five non-null scores.
    QCOMPARE(z.at(2).toDouble(), (0.0 - 30) / std::sqrt(250.0));
    QCOMPARE(z.at(0).toDouble(), (10.0 - 30) / std::sqrt(250.0));
}

void TestScoreStats::allNullIsAConversionError()
{
    TRtcMemDataSetII ds;
    fillScores(ds, Scores(6, std::nullopt));
    // Unlike a single non-null score, which writes nothing, all-null scores throw for both
    // statistics, and nothing is logged.
    QVERIFY_THROWS_EXCEPTION(Error, ds.Cacu9(QStringLiteral("score"), QStringLiteral("lvl")));
    QVERIFY_THROWS_EXCEPTION(Error, ds.CacuZ(QStringLiteral("score"), QStringLiteral("pr")));
    QCOMPARE(ds.RtcDataM->changeCount(), 0);
}

void TestScoreStats::resultsAreRecordedForSubmit()
{
    TRtcMemDataSetII ds;
    fillScores(ds, {10, 20, 30, 40, 50});
    ds.Cacu9(QStringLiteral("score"), QStringLiteral("lvl"));
    const ReadLog log = readLog(ds.RtcDataM->ExtractChanges().get());
    // The 5 entries each have action 2, which gives 10 images in before and after pairs.
    QCOMPARE(log.actions, QList<int>(5, 2)); // a before- and an after-image per row
    QCOMPARE(log.rows.size(), 10);
    // Image 1 is row 1's after-image, with level 2 for score 10. Its before-image has no lvl entry
    // because lvl was null.
    QCOMPARE(log.rows.at(1).value(QStringLiteral("lvl")).toInt(), 2);
    QVERIFY(!log.rows.at(0).contains(QStringLiteral("lvl")));
}

void TestScoreStats::bulkWriteBackLogsAsRowByRow_data()
{
    // Each step: statistic, source, destination. A statistic run again changes nothing.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("error");
    QTest::newRow("ranks") << QStringList{"100 score pr"} << QString();
    QTest::newRow("ranks of 2000 rows") << QStringList{"100 big pr"} << QString();
    QTest::newRow("levels, then again (nothing more to record)")
        << QStringList{"9 score lvl", "9 score lvl"} << QString();
    QTest::newRow("all three, standard score into a score field")
        << QStringList{"100 score pr", "9 bonus lvl", "Z small score"} << QString();
    // A rank written into the text field name.
    QTest::newRow("rank into a text field") << QStringList{"100 score name"} << QString();
    // The standard score is written into the field tiny and fails partway through the rows with
    // this message.
    QTest::newRow("standard score refused by a byte field midway")
        << QStringList{"Z score tiny"} << QStringLiteral("Value -4 is out of range for field 'tiny'");
}

void TestScoreStats::bulkWriteBackLogsAsRowByRow()
{
    // The same statistics on two equal tables: one writes straight into the column, the other
    // is made to edit and post row by row by a handler of single posts. Logs, values, cursor
    // and state come out the same.
    QFETCH(QStringList, steps);
    QFETCH(QString, error);
    // The data tag decides the size: 2000 rows for the tag that names it, otherwise 60.
    const int rows = QByteArray(QTest::currentDataTag()).contains("2000") ? 2000 : 60;
    TRtcMemDataSetII bulk, rowByRow;
    fillEveryKind(bulk, rows);
    fillEveryKind(rowByRow, rows);
    // The row-by-row table's images as its fields give them, taken around each edit.
    int posts = 0;
    std::vector<RtcValue> before;
    QList<std::vector<RtcValue>> expected;
    // Captures the row's image before each single edit. The post handler keeps a before/after pair
    // only when the row changed, so a repeated statistic adds no pair.
    rowByRow.setBeforeEdit([&](MemTable &) { before = fieldByFieldImage(rowByRow); });
    rowByRow.setAfterPost([&](MemTable &) {
        ++posts;
        std::vector<RtcValue> after = fieldByFieldImage(rowByRow);
        if (after != before)
            expected << before << after;
    });
    QString errors[2];
    TRtcMemDataSetII *tables[2] = {&bulk, &rowByRow};
    // Runs the same steps on both tables. A failing step stops the remaining steps for that table,
    // and its message is kept for comparison.
    for (int t = 0; t < 2; ++t) {
        try {
            for (const QString &step : steps) {
                const QStringList p = step.split(u' ');
                if (p[0] == u"100")
                    tables[t]->Cacu100(p[1], p[2]);
                else if (p[0] == u"9")
                    tables[t]->Cacu9(p[1], p[2]);
                else
                    tables[t]->CacuZ(p[1], p[2]);
            }
        } catch (const Error &e) {
            errors[t] = e.message();
        }
    }
    QCOMPARE(errors[0], error);
    QCOMPARE(errors[1], error);
    // At least one single post must have happened, so the row-by-row path really ran.
    QVERIFY(posts > 0);
    QCOMPARE(bulk.State(), rowByRow.State());
    QCOMPARE(bulk.RecNo(), rowByRow.RecNo());
    QCOMPARE(bulk.Eof(), rowByRow.Eof());
    QCOMPARE(bulk.Bof(), rowByRow.Bof());
    // A failure midway can leave a row in edit state. Both tables are cancelled before their logs
    // are read.
    if (bulk.State() == DataSetState::Edit) {
        bulk.Cancel();
        rowByRow.Cancel();
    }
    const std::unique_ptr<RtcValue> logs[2] = {bulk.RtcDataM->ExtractChanges(),
                                               rowByRow.RtcDataM->ExtractChanges()};
    QVERIFY(logs[0] && logs[1]);
    const ReadLog read = readLog(logs[0].get());
    QVERIFY(!read.actions.isEmpty());
    // At most one entry per row for each step.
    QVERIFY(read.actions.size() <= rows * steps.size());
    QCOMPARE(read.actions, readLog(logs[1].get()).actions);
    // The logs must be equal both as values and as encoded bytes.
    QVERIFY(*logs[0] == *logs[1]);
    QCOMPARE(encodeRtcValue(*logs[0]), encodeRtcValue(*logs[1]));
    // And each image is the row as its fields give it.
    QCOMPARE(logImages(*logs[0]).size(), expected.size());
    QVERIFY(logImages(*logs[0]) == expected);
    for (const QString &field : {QStringLiteral("pr"), QStringLiteral("name")})
        QCOMPARE(column(bulk, field), column(rowByRow, field));
}

void TestScoreStats::missingFields()
{
    TRtcMemDataSetII ds;
    fillScores(ds, range(1, 10));
    // A missing source field and a missing destination field both give the same message naming the
    // missing field, and all three statistics refuse them.
    for (const auto &[src, dst] : {std::pair{"nosuch", "pr"}, std::pair{"score", "nosuch"}}) {
        try {
            ds.Cacu100(QLatin1String(src), QLatin1String(dst));
            QFAIL("missing field accepted");
        } catch (const Error &e) {
            QCOMPARE(e.message(), QStringLiteral("Field 'nosuch' not found"));
        }
        QVERIFY_THROWS_EXCEPTION(Error, ds.Cacu9(QLatin1String(src), QLatin1String(dst)));
        QVERIFY_THROWS_EXCEPTION(Error, ds.CacuZ(QLatin1String(src), QLatin1String(dst)));
    }
    // No rejected call logged anything.
    QCOMPARE(ds.RtcDataM->changeCount(), 0);
}

void TestScoreStats::calculationTexts()
{
    TRtcMemDataSetII ds;
    QVERIFY(ds.caculateFields.isEmpty());
    ds.addCaculateFunction(QStringLiteral("zf=yw+sx"));
    // Adding the same text twice keeps both copies.
    ds.addCaculateFunction(QStringLiteral("zf=yw+sx"));
    ds.DoFunction();
    ds.DoRecFunction();
    // DoFunction and DoRecFunction leave the stored texts as they were.
    QCOMPARE(ds.caculateFields, QStringList(2, QStringLiteral("zf=yw+sx")));
}

QTEST_GUILESS_MAIN(TestScoreStats)
#include "tst_scorestats.moc"
