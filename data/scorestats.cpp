// Score statistics: percentile ranks, nine-level grades and standard scores of a score column,
// written back row by row as ordinary edits.

#include "scorestats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kv {

namespace {

// An order-preserving unsigned key of a double: negative numbers flipped whole, positive ones
// with the sign bit set, so that unsigned order is numeric order.
inline quint64 sortKey(double d)
{
    quint64 bits;
    std::memcpy(&bits, &d, sizeof bits);
    return (bits >> 63) ? ~bits : bits | (quint64(1) << 63);
}

inline double fromSortKey(quint64 key)
{
    const quint64 bits = (key >> 63) ? key & ~(quint64(1) << 63) : ~key;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

} // namespace

void bublerank(std::vector<double> &scores)
{
    // A district's scores run to a million and more: a radix sort on 11-bit digits (buckets
    // that stay in the cache) takes six linear passes at most, and skips the digits that all
    // scores share (most of them for scores in half points).
    const size_t n = scores.size();
    if (n < 4096) {
        std::sort(scores.begin(), scores.end());
        return;
    }
    std::vector<quint64> keys(n), other(n);
    constexpr int digits = 6, bits = 11, buckets = 1 << bits, mask = buckets - 1;
    std::vector<quint32> counts(digits * buckets, 0);
    for (size_t i = 0; i < n; ++i) {
        const quint64 k = sortKey(scores[i]);
        keys[i] = k;
        for (int d = 0; d < digits; ++d)
            ++counts[size_t(d) * buckets + ((k >> (bits * d)) & mask)];
    }
    for (int d = 0; d < digits; ++d) {
        quint32 *count = counts.data() + size_t(d) * buckets;
        if (count[(keys[0] >> (bits * d)) & mask] == n)
            continue; // every key has the same digit here
        quint32 sum = 0;
        for (int b = 0; b < buckets; ++b) {
            const quint32 c = count[b];
            count[b] = sum;
            sum += c;
        }
        for (size_t i = 0; i < n; ++i) {
            const quint64 k = keys[i];
            other[count[(k >> (bits * d)) & mask]++] = k;
        }
        keys.swap(other);
    }
    for (size_t i = 0; i < n; ++i)
        scores[i] = fromSortKey(keys[i]);
}

TdoubleList baifenweiget99point(const std::vector<double> &sorted)
{
    const qint64 n = qint64(sorted.size());
    const qint64 d = n < 2000 ? 100 : 1000;
    TdoubleList table;
    if (n == 0)
        return table;
    table.reserve(size_t(d - 1));
    for (qint64 j = 1; j < d; ++j) {
        const qint64 pos = (j * n + d - 1) / d; // ceil(j * N / D)
        table.push_back(sorted[size_t(std::min(pos, n - 1))]);
    }
    return table;
}

TdoubleList percentileTableOf(const std::vector<double> &scores)
{
    // Count the distinct scores in a small open-addressing table; give up and sort when there
    // are too many of them (scores with many decimals, standard scores).
    constexpr size_t capacity = size_t(1) << 17;
    constexpr size_t maxDistinct = capacity / 2;
    const size_t n = scores.size();
    std::vector<quint64> keys(capacity, 0);
    std::vector<quint32> counts(capacity, 0);
    size_t distinct = 0;
    bool fits = n >= 4096;
    for (size_t i = 0; fits && i < n; ++i) {
        const double s = scores[i] == 0 ? 0.0 : scores[i]; // -0 and 0 are one score
        quint64 bits;
        std::memcpy(&bits, &s, sizeof bits);
        const quint64 key = bits + 1; // 0 marks an empty slot
        size_t slot = size_t((key * 0x9E3779B97F4A7C15ull) >> 47) & (capacity - 1);
        while (keys[slot] != 0 && keys[slot] != key)
            slot = (slot + 1) & (capacity - 1);
        if (keys[slot] == 0) {
            keys[slot] = key;
            if (++distinct > maxDistinct)
                fits = false;
        }
        ++counts[slot];
    }
    if (!fits) {
        std::vector<double> sorted = scores;
        bublerank(sorted);
        return baifenweiget99point(sorted);
    }

    std::vector<std::pair<double, quint32>> values; // distinct score, how often
    values.reserve(distinct);
    for (size_t slot = 0; slot < capacity; ++slot) {
        if (keys[slot] != 0) {
            const quint64 bits = keys[slot] - 1;
            double d;
            std::memcpy(&d, &bits, sizeof d);
            values.emplace_back(d, counts[slot]);
        }
    }
    std::sort(values.begin(), values.end());

    // Entry j is the score at sorted position ceil(j * N / D): walk the distinct scores with
    // their cumulative counts, positions only growing.
    const qint64 total = qint64(n);
    const qint64 d = total < 2000 ? 100 : 1000;
    TdoubleList table;
    table.reserve(size_t(d - 1));
    size_t v = 0;
    qint64 below = 0; // scores before values[v]
    for (qint64 j = 1; j < d; ++j) {
        const qint64 pos = std::min((j * total + d - 1) / d, total - 1);
        while (pos >= below + values[v].second) {
            below += values[v].second;
            ++v;
        }
        table.push_back(values[v].first);
    }
    return table;
}

int baifenweijieguo(const TdoubleList &table, double s)
{
    const int l = int(table.size());
    if (l == 0)
        return 1;
    if (s < table.front())
        return 1;
    if (s >= table.back())
        return l + 1;
    // t(1) <= s < t(L): the smallest j with t(j) <= s <= t(j+1) is one below the first entry
    // from t(2) on that reaches s (the one before it is below s, or is t(1) <= s).
    // A branch-free lower bound over t(2)..t(L): a million scores are ranked with no
    // mispredicted jump per step.
    const double *first = table.data() + 1;
    size_t len = size_t(l - 1);
    while (len > 1) {
        const size_t half = len / 2;
        first = first[half - 1] < s ? first + half : first;
        len -= half;
    }
    if (*first < s)
        ++first;
    const int k = int(first - table.data()) + 1; // 1-based index of that entry
    return k;                                     // j + 1 with j = k - 1
}

int nineLevel(double z)
{
    if (z < -1.75)
        return 1;
    if (z < -1.25)
        return 2;
    if (z < -0.75)
        return 3;
    if (z < -0.25)
        return 4;
    if (z < 0.25)
        return 5;
    if (z < 0.75)
        return 6;
    if (z < 1.25)
        return 7;
    if (z <= 1.75)
        return 8;
    return 9;
}

namespace {

// Holds bound controls back while every row is written and refreshes them once at the end.
class ControlsHeld
{
public:
    explicit ControlsHeld(MemTable &table) : m_table(table) { m_table.DisableControls(); }
    ~ControlsHeld() { m_table.EnableControls(); }
    ControlsHeld(const ControlsHeld &) = delete;
    ControlsHeld &operator=(const ControlsHeld &) = delete;

private:
    MemTable &m_table;
};

} // namespace

void TRtcMemDataSetII::Cacu100(const QString &srcfield, const QString &dstfield)
{
    Field *src = FieldByName(srcfield);
    Field *dst = FieldByName(dstfield);
    First();
    const TdoubleList table = percentileTableOf(columnAsDoubles(*src, 0.0));
    const bool tenths = table.size() == 999;

    ControlsHeld held(*this);
    RtcDataM->reserveModifications(RecordCount());
    writeRowResults(*src, *dst, [&](double score) {
        const int rank = baifenweijieguo(table, score);
        return tenths ? QVariant(rank / 10.0) : QVariant(rank);
    });
}

namespace {

// Mean and sample standard deviation of the non-null scores, as the table's aggregates give
// them. Raises the conversion error of a null when every score is null.
std::pair<double, double> meanAndDeviation(const MemTable &table, const QString &srcfield)
{
    const QVariantList agg = table.Aggregates(srcfield + QStringLiteral(":STDDEV;") + srcfield
                                              + QStringLiteral(":AVG"));
    if (agg.size() < 2 || !agg.at(0).isValid() || !agg.at(1).isValid())
        throw Error(QStringLiteral("Could not convert variant of type (Null) into type (Double)"));
    return {agg.at(1).toDouble(), agg.at(0).toDouble()};
}

} // namespace

void TRtcMemDataSetII::writeStandardScores(const QString &srcfield, const QString &dstfield,
                                           const std::function<QVariant(double)> &valueOf)
{
    Field *src = FieldByName(srcfield);
    Field *dst = FieldByName(dstfield);
    if (RecordCount() < 5)
        return;
    const auto [mean, deviation] = meanAndDeviation(*this, srcfield);
    if (deviation == 0)
        return;
    ControlsHeld held(*this);
    RtcDataM->reserveModifications(RecordCount());
    writeRowResults(*src, *dst, [&, mean = mean, deviation = deviation](double score) {
        return valueOf((score - mean) / deviation);
    });
}

void TRtcMemDataSetII::Cacu9(const QString &srcfield, const QString &dstfield)
{
    writeStandardScores(srcfield, dstfield, [](double z) { return QVariant(nineLevel(z)); });
}

void TRtcMemDataSetII::CacuZ(const QString &srcfield, const QString &dstfield)
{
    writeStandardScores(srcfield, dstfield, [](double z) { return QVariant(z); });
}

void TRtcMemDataSetII::addCaculateFunction(const QString &functionsql)
{
    caculateFields.append(functionsql);
}

void TRtcMemDataSetII::DoFunction()
{
    // The registered calculation texts are kept for callers; nothing evaluates them yet.
}

void TRtcMemDataSetII::DoRecFunction()
{
}

} // namespace kv
