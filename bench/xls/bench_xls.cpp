// Writes 65,000 students x 7 columns (texts, Chinese names, an integer and a date) as an .xls
// workbook with our writer, and the same rows with python3-xlwt in the same run as the
// reference; prints both times, the ratio and our peak memory.
//   bench_xls [ROWS]
// Our time counts from the rows in memory to the file on disk (replaced through a temporary
// file that is synced before the rename): once from plain arrays and once read from an
// in-memory table through row scopes, as the workspace's export reads them; the stream alone,
// built in memory, shows how much of it is the disk.

#include "memtable.h"
#include "xlswriter.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <sys/resource.h>

using namespace kv;

namespace {

const char16_t *const surnames[] = {u"王", u"李", u"张", u"刘", u"陈", u"杨", u"赵", u"黄",
                                    u"周", u"吴", u"徐", u"孙", u"胡", u"朱", u"高", u"林"};
const char16_t *const given[] = {u"子涵", u"欣怡", u"梓轩", u"浩然", u"雨桐", u"宇轩", u"诗涵",
                                 u"博文", u"佳怡", u"俊杰", u"晓雪", u"明远", u"思彤", u"天佑"};

struct Row
{
    QString school, cls, name, kh, stuid;
    int order;
    QDate born;
};

QVector<Row> makeRows(int count)
{
    QVector<Row> rows;
    rows.reserve(count);
    for (int i = 0; i < count; ++i) {
        const int school = 10001 + i / 500;
        rows.append({QString::number(school),
                     QStringLiteral("八年级(%1)班").arg(i % 12 + 1),
                     QString::fromUtf16(surnames[i % 16]) + QString::fromUtf16(given[(i / 16) % 14]),
                     QStringLiteral("2023%1%2").arg(school).arg(i % 500, 4, 10, QLatin1Char('0')),
                     QStringLiteral("G6201022010%1").arg(i * 7919 % 10000000, 7, 10,
                                                          QLatin1Char('0')),
                     i % 500 + 1, QDate(2010, 1, 1).addDays(i % 700)});
    }
    return rows;
}

long peakKiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 65000;
    QTextStream out(stdout);
    QTemporaryDir dir;
    const QVector<Row> rows = makeRows(count);
    const QVector<XlsColumn> columns{
        {QStringLiteral("学校代码"), XlsType::Text}, {QStringLiteral("所在班级"), XlsType::Text},
        {QStringLiteral("姓名"), XlsType::Text},     {QStringLiteral("准考证号"), XlsType::Text},
        {QStringLiteral("学籍号"), XlsType::Text},   {QStringLiteral("序号"), XlsType::Integer},
        {QStringLiteral("出生日期"), XlsType::Date}};

    // The reference's input, written before anything is timed.
    const QString tsv = dir.filePath(QStringLiteral("rows.tsv"));
    {
        QFile f(tsv);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        QTextStream s(&f);
        QStringList captions;
        for (const XlsColumn &c : columns)
            captions << c.caption;
        s << captions.join(u'\t') << "\ntext\ttext\ttext\ttext\ttext\tinteger\tdate\n";
        for (const Row &r : rows)
            s << r.school << '\t' << r.cls << '\t' << r.name << '\t' << r.kh << '\t' << r.stuid
              << '\t' << r.order << '\t' << r.born.toString(Qt::ISODate) << '\n';
    }

    auto best = [](int runs, const std::function<void()> &work) {
        qint64 fastest = std::numeric_limits<qint64>::max();
        for (int i = 0; i < runs; ++i) {
            QElapsedTimer t;
            t.start();
            work();
            fastest = std::min(fastest, t.nsecsElapsed());
        }
        return fastest / 1e9;
    };

    const QString ours = dir.filePath(QStringLiteral("ours.xls"));
    const XlsCellReader fromArrays = [&rows](int r, int c) -> QVariant {
        const Row &row = rows[r];
        switch (c) {
        case 0: return row.school;
        case 1: return row.cls;
        case 2: return row.name;
        case 3: return row.kh;
        case 4: return row.stuid;
        case 5: return row.order;
        default: return row.born;
        }
    };
    XlsWriter().workbookStream(columns, count, fromArrays); // warms the allocator up, untimed
    // The stream alone, in memory: the writer's own work without the disk.
    const double inMemory = best(5, [&] { XlsWriter().workbookStream(columns, count, fromArrays); });
    const double plain = best(5, [&] { XlsWriter().write(ours, columns, count, fromArrays); });
    const qint64 ourSize = QFileInfo(ours).size();

    // The same rows in an in-memory table, read as the workspace's export reads them.
    MemTable table;
    for (const char *name : {"groupid", "STDENT_CLASS1", "NAME", "KH", "STUID"})
        table.addField(QString::fromLatin1(name), ft_String, 40);
    table.addField(QStringLiteral("orderby"), ft_Integer);
    table.addField(QStringLiteral("born"), ft_Date);
    table.Open();
    table.DisableControls();
    for (const Row &r : rows) {
        table.Append();
        const QVariantList values{r.school, r.cls, r.name, r.kh, r.stuid, r.order, r.born};
        for (int c = 0; c < 7; ++c)
            table.Fields().at(c)->setValue(values[c]);
        table.Post();
    }
    table.EnableControls();
    const double fromTable = best(5, [&] {
        std::unique_ptr<MemTable::RowScope> scope;
        int scopeRow = -1;
        XlsWriter().write(ours, columns, count, [&](int r, int c) -> QVariant {
            if (r != scopeRow) {
                scope.reset();
                scope = std::make_unique<MemTable::RowScope>(table, r);
                scopeRow = r;
            }
            return table.Fields().at(c)->value();
        });
    });

    // The reference, best of two runs.
    const QString script = QStringLiteral(KV_BENCH_DIR "/xlwt_reference.py");
    const QString theirs = dir.filePath(QStringLiteral("xlwt.xls"));
    double reference = std::numeric_limits<double>::max();
    for (int i = 0; i < 2; ++i) {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"), {script, tsv, theirs});
        if (!p.waitForFinished(600000) || p.exitCode() != 0) {
            out << "xlwt reference failed: " << p.readAllStandardError() << '\n';
            return 1;
        }
        reference = std::min(reference, p.readAllStandardOutput().trimmed().toDouble());
    }

    out << "rows x columns:          " << count << " x 7\n";
    out << "ours, stream in memory:  " << QString::number(inMemory, 'f', 3) << " s\n";
    out << "ours, from arrays:       " << QString::number(plain, 'f', 3) << " s  ("
        << ourSize / 1024 << " KiB)\n";
    out << "ours, from a memtable:   " << QString::number(fromTable, 'f', 3) << " s\n";
    out << "xlwt 1.3 (reference):    " << QString::number(reference, 'f', 3) << " s  ("
        << QFileInfo(theirs).size() / 1024 << " KiB)\n";
    out << "ratio ours/xlwt:         " << QString::number(plain / reference, 'f', 3)
        << " (arrays), " << QString::number(fromTable / reference, 'f', 3) << " (memtable)\n";
    out << "peak memory:             " << peakKiB() / 1024 << " MiB\n";
    return 0;
}
