// Prints the in-memory table's figures: append and read of N rows x 10 mixed fields (rows/s,
// resident memory against the raw data size), sort, locate and aggregate times.
// Usage: memtable_bench [rows]   (default 1000000)

#include "memtable.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <cstdio>

using namespace kv;

namespace {

// Reads the VmRSS line of /proc/self/status, given in kB, and divides by 1024 to get MiB. It
// returns 0 when the file cannot be read or has no such line, and every growth figure then loses
// its meaning.
double residentMiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

double seconds(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

/// The text columns of a student row are mostly short codes (gender, seat, room, school
/// code): their storage against their raw UTF-8 bytes, then a sort and a scan over them.
void shortTexts(int rows)
{
    // A table of its own with just the three short-text columns, measured after the main table's
    // rows are deleted.
    MemTable t;
    t.FieldDefs().add(QStringLiteral("GENDER"), ft_WideString, 2);
    t.FieldDefs().add(QStringLiteral("SEAT"), ft_String, 4);
    t.FieldDefs().add(QStringLiteral("SCHOOLCODE"), ft_String, 8);
    t.Open();
    QList<Field *> f = t.Fields();
    const QString genders[] = {QStringLiteral("男"), QStringLiteral("女")};
    const double rssBefore = residentMiB();
    size_t raw = 0;
    t.DisableControls();
    for (int i = 0; i < rows; ++i) {
        const QString seat = QString::number(i % 30 + 1);
        const QString school = QString::number(90000 + i % 500);
        t.Append();
        f[0]->setValue(genders[i % 2]);
        f[1]->setValue(seat);
        f[2]->setValue(school);
        t.Post();
        // Raw bytes per row: 3 for the gender, since one CJK character is 3 bytes in UTF-8, plus
        // the digit counts of seat and school. Row 0 has seat "1" and school "90000": 3 + 1 + 5 =
        // 9 bytes.
        raw += 3 + size_t(seat.size()) + size_t(school.size());
    }
    t.EnableControls();
    const double growth = residentMiB() - rssBefore;
    std::printf("short texts (3 fields of 1-5 bytes): raw %.1f MiB; resident growth %.1f MiB "
                "(%.2fx raw)\n", raw / 1048576.0, growth, growth * 1048576.0 / raw);
    QElapsedTimer timer;
    timer.start();
    // "nobody" matches no school code, so the whole table is scanned. The message prints "found"
    // or "not found" from the result.
    const bool missing = t.Locate(QStringLiteral("SCHOOLCODE"), QStringLiteral("nobody"));
    std::printf("locate short text, not found (full scan): %.1f ms (%s)\n",
                seconds(timer) * 1000, missing ? "found" : "not found");
    timer.restart();
    // Sorts on SCHOOLCODE first, then on SEAT where school codes are equal.
    t.SortOn(QStringLiteral("SCHOOLCODE;SEAT"));
    std::printf("sort on SCHOOLCODE;SEAT (short texts): %.2f s\n", seconds(timer));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The first argument gives the row count; text that is not a number gives 0 rows.
    const int rows = argc > 1 ? QByteArray(argv[1]).toInt() : 1000000;

    MemTable t;
    t.FieldDefs().add(QStringLiteral("ID"), ft_Integer);
    t.FieldDefs().add(QStringLiteral("CLASSNO"), ft_Smallint);
    t.FieldDefs().add(QStringLiteral("STUDENT_NO"), ft_Largeint);
    t.FieldDefs().add(QStringLiteral("SCORE"), ft_Float);
    t.FieldDefs().add(QStringLiteral("FEE"), ft_Currency);
    t.FieldDefs().add(QStringLiteral("ACTIVE"), ft_Boolean);
    t.FieldDefs().add(QStringLiteral("BORN"), ft_Date);
    t.FieldDefs().add(QStringLiteral("UPDATED"), ft_DateTime);
    t.FieldDefs().add(QStringLiteral("NAME"), ft_String, 20);
    t.FieldDefs().add(QStringLiteral("SCHOOL"), ft_WideString, 40);
    t.Open();
    QList<Field *> f = t.Fields();

    const double rssBefore = residentMiB();
    // A fixed seed, so every run appends the same values.
    QRandomGenerator rng(42);
    // Given in UTC: the figures are the table's, not the C library's time-zone lookups.
    const QDateTime base(QDate(2024, 1, 1), QTime(8, 0), Qt::UTC);
    size_t raw = 0;
    QElapsedTimer timer;
    timer.start();
    t.DisableControls();
    for (int i = 0; i < rows; ++i) {
        const QString name = QStringLiteral("Student %1").arg(rng.bounded(1000000));
        const QString school = QStringLiteral("第%1中学").arg(i % 50);
        t.Append();
        f[0]->setValue(i);
        f[1]->setValue(i % 40);
        f[2]->setValue(qlonglong(20240000000LL + i));
        f[3]->setValue(rng.bounded(10000) / 100.0);
        f[4]->setValue(rng.bounded(100000) / 100.0);
        f[5]->setValue(i % 3 != 0);
        f[6]->setValue(QDate(2010, 1, 1).addDays(i % 3000));
        f[7]->setValue(base.addSecs(i));
        f[8]->setValue(name);
        f[9]->setValue(school);
        t.Post();
        // 43 fixed bytes per row (4+2+8+8+8+1+4+8 for the eight non-text fields) plus the UTF-8
        // lengths of the two texts. "第7中学", for example, is 3 CJK characters of 3 bytes plus 1
        // digit: 10 bytes.
        raw += 4 + 2 + 8 + 8 + 8 + 1 + 4 + 8 + size_t(name.toUtf8().size())
             + size_t(school.toUtf8().size());
    }
    t.EnableControls();
    const double appendSecs = seconds(timer);
    const double rssAfter = residentMiB();

    std::printf("rows: %d x 10 fields\n", rows);
    std::printf("append: %.2f s, %.0f rows/s\n", appendSecs, rows / appendSecs);
    std::printf("raw data: %.1f MiB; resident growth: %.1f MiB (%.2fx raw)\n",
                raw / 1048576.0, rssAfter - rssBefore, (rssAfter - rssBefore) * 1048576.0 / raw);

    timer.restart();
    double checksum = 0;
    qint64 textChars = 0;
    t.First();
    while (!t.Eof()) {
        // ID and SCORE are summed into the checksum, and the text lengths are summed below, so the
        // values read are put to use. The printed checksum and character count show this.
        checksum += f[0]->value().toInt() + f[3]->value().toDouble();
        // Fields 1 to 9 are each fetched as a variant; field 0 is fetched in the checksum line
        // above.
        for (int c = 1; c < 10; ++c) {
            const QVariant v = f[c]->value();
            if (c >= 8)
                textChars += v.toString().size();
        }
        t.Next();
    }
    const double readSecs = seconds(timer);
    std::printf("read (cursor, 10 fields as variants): %.2f s, %.0f rows/s "
                "(checksum %.0f, %lld chars)\n",
                readSecs, rows / readSecs, checksum, textChars);

    timer.restart();
    // The aggregates come back in the order they are named: the standard deviation first, then the
    // average.
    const QVariantList agg = t.Aggregates(QStringLiteral("SCORE:STDDEV;SCORE:AVG"));
    std::printf("aggregate SCORE:STDDEV;SCORE:AVG: %.1f ms (%.4f, %.4f)\n",
                seconds(timer) * 1000, agg.value(0).toDouble(), agg.value(1).toDouble());

    const int probes = 20;
    timer.restart();
    int found = 0;
    for (int i = 0; i < probes; ++i)
        found += t.Locate(QStringLiteral("ID"), rows - 1 - i) ? 1 : 0;
    std::printf("locate integer near the end: %.1f ms each (%d/%d found)\n",
                seconds(timer) * 1000 / probes, found, probes);
    timer.restart();
    found = 0;
    for (int i = 0; i < probes; ++i)
        found += t.Locate(QStringLiteral("SCHOOL;CLASSNO"),
                          QVariantList{QStringLiteral("第49中学"), 39}) ? 1 : 0;
    std::printf("locate text+integer: %.2f ms each (%d/%d found)\n",
                seconds(timer) * 1000 / probes, found, probes);
    timer.restart();
    const bool missing = t.Locate(QStringLiteral("NAME"), QStringLiteral("nobody"));
    std::printf("locate text, not found (full scan): %.1f ms (%s)\n", seconds(timer) * 1000,
                missing ? "found" : "not found");

    timer.restart();
    t.SortOn(QStringLiteral("SCORE"));
    std::printf("sort on SCORE (float): %.2f s\n", seconds(timer));
    timer.restart();
    t.SortOn(QStringLiteral("NAME"));
    std::printf("sort on NAME (text): %.2f s\n", seconds(timer));
    timer.restart();
    // Both keys are sorted descending: school name first, then ID.
    t.SortOn(QStringLiteral("SCHOOL;ID"), SortOption::Descending);
    std::printf("sort on SCHOOL;ID descending: %.2f s\n", seconds(timer));
    std::printf("resident at end: %.1f MiB\n", residentMiB());

    // Removing every row one by one from the top, as a remove-all does.
    timer.restart();
    t.DisableControls();
    t.First();
    // Bof and Eof are both true only once the table is empty, so this loop deletes every row from
    // the current first row onward.
    while (!(t.Bof() && t.Eof()))
        t.Delete();
    t.EnableControls();
    std::printf("delete all rows from the top, one by one: %.2f s\n", seconds(timer));
    // Runs with the same row count, after the main table has been emptied.
    shortTexts(rows);
    return 0;
}
