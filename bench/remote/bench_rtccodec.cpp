// Measures the wire format on a student list like the workspace loads: CBOR encode and
// decode speed, and zstd size and time per level, to choose the default level.
#include "rtccodec.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <cstdio>

using namespace kv;

namespace {

const char16_t *const surnames[] = {u"王", u"李", u"张", u"刘", u"陈", u"杨", u"黄", u"赵",
                                    u"吴", u"周", u"徐", u"孙", u"马", u"朱", u"胡", u"郭"};
const char16_t *const given[] = {u"伟", u"芳", u"娜", u"敏", u"静", u"丽", u"强", u"磊", u"军",
                                 u"洋", u"勇", u"艳", u"杰", u"娟", u"涛", u"明", u"超", u"秀英"};

/// Rows shaped like the student query: ids, project and school codes, names, classes, rooms,
/// seats, ticket numbers, dates.
RtcDataSet students(int rows)
{
    // Each school has 200 rows (school = i/200), so 100000 rows span 500 schools.
    RtcDataSet ds;
    const std::pair<const char *, TRtcFieldTypes> fields[] = {
        {"_id", ft_String},      {"xmid", ft_String},   {"xxdm", ft_String},
        {"xxmc", ft_WideString}, {"xm", ft_WideString}, {"xb", ft_WideString},
        {"nj", ft_Integer},      {"bj", ft_WideString}, {"xh", ft_String},
        {"kch", ft_Integer},     {"zwh", ft_Integer},   {"zkzh", ft_String},
        {"csrq", ft_DateTime},   {"sfzh", ft_String},   {"cj", ft_Float},
        {"fee", ft_Currency},    {"bz", ft_WideMemo},
    };
    for (const auto &[name, type] : fields)
        ds.addField(QString::fromLatin1(name), type, type == ft_String ? 24 : 0);
    // A fixed seed, so the data and the measured sizes are the same on every run.
    QRandomGenerator rng(42);
    ds.reserveRows(rows);
    for (int i = 0; i < rows; ++i) {
        const int school = i / 200;
        std::vector<RtcValue> r;
        r.reserve(17);
        r.push_back(RtcValue::fromText(QStringLiteral("6592008%1").arg(i, 17, 16, QChar(u'0'))));
        r.push_back(RtcValue::fromText(QStringLiteral("650e581bf30fa7862979e69f")));
        r.push_back(RtcValue::fromText(QStringLiteral("65%1").arg(school, 8, 10, QChar(u'0'))));
        r.push_back(RtcValue::fromText(QStringLiteral("第%1中学").arg(school + 1)));
        r.push_back(RtcValue::fromText(QString::fromUtf16(surnames[rng.bounded(16)])
                                       + QString::fromUtf16(given[rng.bounded(18)])
                                       + QString::fromUtf16(given[rng.bounded(18)])));
        r.push_back(RtcValue::fromText(rng.bounded(2) ? QStringLiteral("男") : QStringLiteral("女")));
        r.push_back(RtcValue::fromInteger(rng.bounded(2) ? 4 : 8));
        r.push_back(RtcValue::fromText(QStringLiteral("%1班").arg(rng.bounded(1, 12))));
        r.push_back(RtcValue::fromText(QStringLiteral("2024%1").arg(i, 6, 10, QChar(u'0'))));
        // Room number from the row's place within its school: i%200/30 + 1 runs from 1 to 7, and
        // seats from 1 to 30.
        r.push_back(RtcValue::fromInteger(i % 200 / 30 + 1));
        r.push_back(RtcValue::fromInteger(i % 30 + 1));
        r.push_back(RtcValue::fromText(QStringLiteral("2406%1").arg(i, 8, 10, QChar(u'0'))));
        r.push_back(RtcValue::fromDateTime(
            QDateTime(QDate(2012, 1, 1).addDays(rng.bounded(1500)), QTime(0, 0))));
        r.push_back(RtcValue::fromText(QStringLiteral("6501022012%1").arg(rng.bounded(100000000),
                                                                          8, 10, QChar(u'0'))));
        r.push_back(RtcValue::fromFloat(rng.bounded(1000) / 10.0));
        r.push_back(RtcValue::fromCurrency(RtcCurrency{qint64(rng.bounded(100)) * 10000}));
        // A null value in 9 rows of 10; only rows where i is a multiple of 10 carry the text.
        r.push_back(i % 10 ? RtcValue() : RtcValue::fromText(QStringLiteral("缓考")));
        ds.appendRow(std::move(r));
    }
    return ds;
}

double ms(const QElapsedTimer &t) { return t.nsecsElapsed() / 1e6; }

// Runs fn `runs` times and returns the fastest time in milliseconds. With runs of 0 it returns
// 1e300.
template <typename Fn>
double best(int runs, Fn &&fn)
{
    double b = 1e300;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        fn();
        b = std::min(b, ms(t));
    }
    return b;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // "codec": only the CBOR figures (quicker when tuning the encoder and decoder).
    const bool codecOnly = app.arguments().contains(QStringLiteral("codec"));
    // A small list the size of one school and a large one of 100000 rows. The small one is run 50
    // times and the large one 3 times.
    for (const int rows : {200, 100000}) {
        const RtcValue value(students(rows));
        QByteArray cbor;
        const double enc = best(rows > 1000 ? 3 : 50, [&] { cbor = encodeRtcValue(value); });
        RtcValue back;
        const double dec = best(rows > 1000 ? 3 : 50, [&] { back = decodeRtcValue(cbor); });
        // Decoding must give back a value equal to the one encoded; otherwise the program stops
        // with exit code 1 before any zstd figures.
        if (!(back == value)) {
            std::fprintf(stderr, "round trip differs\n");
            return 1;
        }
        std::printf("%d rows x 17 fields: CBOR %.1f KiB, encode %.2f ms (%.0f rows/s), "
                    "decode %.2f ms (%.0f rows/s)\n",
                    rows, cbor.size() / 1024.0, enc, rows / enc * 1000, dec, rows / dec * 1000);
        if (codecOnly)
            continue;
        std::printf("  level   bytes   ratio  compress ms  decompress ms  MB/s in\n");
        for (const int level : {1, 2, 3, 4, 6, 9, 12, 15, 19, 22}) {
            QByteArray z;
            // The large list at levels 15 and above is compressed only once; every other case
            // takes the best of several runs.
            const int runs = rows > 1000 ? (level >= 15 ? 1 : 3) : 20;
            const double c = best(runs, [&] { z = compressBody(cbor, level); });
            // The decompressed result is discarded; only the time is kept.
            const double d = best(runs, [&] { decompressBody(z); });
            std::printf("  %5d %7lld %7.2f %12.2f %14.2f %8.1f\n", level, qlonglong(z.size()),
                        double(cbor.size()) / z.size(), c, d, cbor.size() / c / 1000.0);
        }
    }
    return 0;
}
