/*
 * Runs the district administration commands on an exam database reached through Connection:
 * creating a project, importing school and student sheets, arranging rooms, seats and ticket
 * numbers, issuing school accounts and reporting status. An import flows from readSheet into
 * RecordSink, which maps header cells to FieldDef entries and checks each cell. importSchools or
 * importStudents then add checks across rows and against the database, and write in one
 * transaction only when the file is not bad and either has no problems or skipInvalid is set. Each
 * level, middle and primary, has its own school and student tables, and most functions loop over
 * both. issueAccounts and resetAccount begin a transaction and leave the commit to the caller.
 */
#include "district.h"

#include "demodata.h"
#include "kverror.h"
#include "passwords.h"
#include "printlog.h"
#include "servicegate.h"
#include "storage.h"

#include <sodium.h>

#include <QCollator>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>

namespace kv::admin {

namespace {

// Parameter markers come from the connection, so the same SQL text is built for either dialect.
QString ph(Connection &c, int i) { return c.placeholder(i); }

// Null columns become empty strings, so stored values and file values compare as plain text.
QString text(const QVariant &v) { return v.isNull() ? QString() : v.toString(); }

// Empty strings are written as SQL NULL; together with text(), an empty cell and a NULL column
// count as equal.
QVariant orNull(const QString &s) { return s.isEmpty() ? QVariant() : QVariant(s); }

/// A new 24-digit object id: seconds, a random part of this run, a running counter.
QString newObjectId()
{
    // Fixed for the life of the process: 40 random bits, printed as 10 hex digits.
    static const quint64 runPart = QRandomGenerator::system()->generate64() & 0xFFFFFFFFFFull;
    // Starts at a random 24-bit value and is masked to 24 bits on use, so the printed part wraps
    // after 16,777,216 ids.
    static std::atomic<quint32> counter{QRandomGenerator::system()->generate() & 0xFFFFFF};
    // 8 hex digits of seconds, 10 of the run part and 6 of the counter make 24 digits; for
    // example, seconds 0x65000000 give an id starting 65000000.
    return QStringLiteral("%1%2%3")
            .arg(quint32(QDateTime::currentSecsSinceEpoch()), 8, 16, QLatin1Char('0'))
            .arg(runPart, 10, 16, QLatin1Char('0'))
            .arg(counter++ & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}

// Runs work between begin and commit. Any exception rolls back and is rethrown, so callers see
// either all of the writes or none.
void transaction(Connection &conn, const std::function<void()> &work)
{
    conn.begin();
    try {
        work();
        conn.commit();
    } catch (...) {
        conn.rollback();
        throw;
    }
}

// Chooses one level's school table, student table and display name; middle picks the first of each
// pair.
struct Level
{
    bool middle;
    QString schoolTable() const { return middle ? QStringLiteral("qxzxxxxx") : QStringLiteral("qxxxxxxx"); }
    QString studentTable() const { return middle ? QStringLiteral("zxxsxx") : QStringLiteral("xxxsxx"); }
    QString name() const { return middle ? QStringLiteral("中学") : QStringLiteral("小学"); }
};
// Middle comes first. Maps keyed by code or STUID and filled over both levels therefore let a
// primary row replace a middle row that has the same key.
const Level levels[] = {{true}, {false}};

struct StoredSchool
{
    QString id, code, name, regionCode, regionName;
    bool middle = true;
};

// All schools of the project from both level tables, keyed by school code, with middle recording
// which table each row came from.
std::map<QString, StoredSchool> loadSchools(Connection &conn, const Project &p)
{
    std::map<QString, StoredSchool> out;
    for (const Level &l : levels) {
        const ResultSet rs = conn.query(
                QStringLiteral("SELECT _id, school_code, school_name, region_code, region_name FROM %1 "
                               "WHERE prj_id = %2").arg(l.schoolTable(), ph(conn, 1)), {p.id});
        for (const Row &r : rs.rows)
            out[text(r[1])] = {text(r[0]), text(r[1]), text(r[2]), text(r[3]), text(r[4]), l.middle};
    }
    return out;
}

// findTable gives an empty name when the table does not exist.
bool hasTable(Connection &conn, const QString &name) { return !conn.findTable(name).isEmpty(); }

/// Schools whose tickets have been printed (the ticket print and its reprint, both from the
/// ticket template, are in the service's print records).
QSet<QString> printedSchools(Connection &conn)
{
    QSet<QString> out;
    // No print log table means nothing has been printed yet.
    if (!hasTable(conn, QStringLiteral("kv_print_log")))
        return out;
    // Ticket prints are recognised by a template name that starts with zkz, compared
    // case-insensitively.
    const ResultSet rs = conn.query(QStringLiteral(
            "SELECT DISTINCT school_code FROM kv_print_log WHERE lower(template) LIKE 'zkz%'"));
    for (const Row &r : rs.rows)
        out.insert(text(r[0]));
    return out;
}

// ------------------------------------------------------------------------- headers

/// A column of an input file: its header, the stored column, its width and checks.
struct FieldDef
{
    // Matched after normalHeader has been applied to the sheet's header cell.
    const char16_t *header;
    const char *column;      ///< null: read and checked but not stored
    // Counted in QString characters after trimming.
    int maxLength;
    // A required field's column must appear in the header row, and its cell must be non-empty in
    // each data row.
    bool required;
    bool textOnly;           ///< a number in the sheet has lost digits or leading zeros
    const char16_t *aliases[3];  ///< other headers taken for it (unused ones null)
};

// Student fields. Keep in step with the header table in docs/district.md.
enum StudentField { SSchool, SStuid, SName, SGender, SClass, SNo, SRoom, SSeat, STicket, SRemark,
                    SSubject, SArt, SSchoolName, StudentFieldCount };
// Indexed by StudentField, so the enum order and this table must match entry for entry.
const FieldDef studentFields[] = {
    {u"学校代码", "groupid", 20, true, false, {u"学校编码", u"学校编号"}},
    {u"学籍号", "STUID", 20, true, true, {u"全国学籍号", u"学籍编号"}},
    {u"姓名", "NAME", 50, true, false, {u"学生姓名"}},
    {u"性别", "GENDER", 2, true, false, {}},
    {u"班级", "STDENT_CLASS1", 30, true, false, {u"所在班级"}},
    {u"学号", "STDENT_NO", 10, false, false, {}},
    {u"考场号", "EXAMROOMNUM", 4, false, false, {u"考场"}},
    {u"座位号", "EXAMROOMSEATNUM", 4, false, false, {u"考场座位号", u"座号"}},
    {u"准考证号", "kh", 20, false, true, {u"考号"}},
    {u"备注", "BZ", 100, false, false, {}},
    {u"监测学科", "MONITORNAME", 20, false, false, {u"学科"}},
    {u"艺术学科", "MONITORNAME_art", 20, false, false, {u"艺术科目"}},
    {u"学校名称", nullptr, 100, false, false, {u"学校"}},
};

enum SchoolField { CCode, CName, CRegionCode, CRegion, CLevel, CRemark, SchoolFieldCount };
// Indexed by SchoolField. The level column is only read, to choose the table, and the remark is
// only checked for length.
const FieldDef schoolFields[] = {
    {u"学校代码", "school_code", 20, true, false, {u"学校编码", u"学校编号"}},
    {u"学校名称", "school_name", 100, true, false, {u"学校"}},
    {u"区县代码", "region_code", 20, false, false, {u"区县编码"}},
    {u"区县", "region_name", 50, false, false, {u"区县名称"}},
    {u"学段", nullptr, 4, true, false, {}},
    {u"备注", nullptr, 200, false, false, {}},
};

// Removes all whitespace, then strips the required markers, each tested once in list order. For
// example, " 学校 代码 （必填）" becomes "学校代码".
QString normalHeader(QString h)
{
    h.remove(QRegularExpression(QStringLiteral("\\s")));
    for (const char16_t *tail : {u"（必填）", u"(必填)", u"*", u"＊"})
        if (h.endsWith(QString::fromUtf16(tail)))
            h.chop(QString::fromUtf16(tail).size());
    return h;
}

// Returns the first field whose header or non-null alias equals the normalized text, or -1.
int findField(const FieldDef *defs, int count, const QString &header)
{
    for (int i = 0; i < count; ++i) {
        if (header == QString::fromUtf16(defs[i].header))
            return i;
        for (const char16_t *a : defs[i].aliases)
            if (a && header == QString::fromUtf16(a))
                return i;
    }
    return -1;
}

// --------------------------------------------------------------------------- reading

/// A data row of the file: its values by field, and whether it has a problem.
struct Record
{
    // The sheet's row number, used in problems and to apply reader-reported problems in finish().
    int row = 0;
    // Sized to the field count in every record. Indexed by field; empty where the cell was absent,
    // blank or rejected.
    std::vector<QString> values;
    // Set by any problem on the row. Bad rows are counted as skipped and are not written.
    bool bad = false;
};

/// Turns the sheet's rows into records by the header row, checking each cell as it comes.
class RecordSink : public SheetSink
{
public:
    // Keeps references to result and progress, so both must outlive the sink.
    RecordSink(const FieldDef *defs, int count, const QString &file, ImportResult &result,
               const Progress &progress)
        : m_defs(defs), m_count(count), m_file(file), m_result(result), m_progress(progress)
    {
    }

    void row(int number, const std::vector<SheetCell> &cells) override
    {
        // The first row delivered is taken as the header, whatever its sheet row number.
        if (m_columns.empty() && !m_headerDone) {
            header(number, cells);
            return;
        }
        // Reports after every 16384 rows past the header; the total is unknown while reading,
        // hence -1.
        if (m_progress && (++m_seen & 0x3FFF) == 0)
            m_progress(QStringLiteral("读取"), m_seen, -1);
        // The header row once more further down (sheets pasted together).
        int same = 0, filled = 0;
        // A row counts as a repeated header when at least two cells are filled and every filled
        // cell equals the raw header text in the same column.
        for (size_t c = 0; c < cells.size(); ++c) {
            if (cells[c].kind == SheetCell::Kind::Empty)
                continue;
            ++filled;
            if (c < m_rawHeader.size() && cells[c].text == m_rawHeader[c])
                ++same;
        }
        Record rec;
        rec.row = number;
        rec.values.resize(size_t(m_count));
        // Such a row is kept as a bad record but is not counted in result.rows.
        if (filled > 0 && same == filled && same >= 2) {
            add(number, QString(), QStringLiteral("表头在此行重复出现（可能是几张表拼在一起），请删除此行"));
            rec.bad = true;
            m_records.push_back(std::move(rec));
            return;
        }
        // Counted before the cell checks, so rows with problems are included.
        ++m_result.rows;
        for (size_t c = 0; c < cells.size(); ++c) {
            const SheetCell &cell = cells[c];
            if (cell.kind == SheetCell::Kind::Empty)
                continue;
            // Cells to the right of the header, or under an unrecognized header, map to no field.
            const int f = c < m_columns.size() ? m_columns[c] : -1;
            if (f < 0) {
                add(number, columnName(int(c)),
                    QStringLiteral("此列没有可识别的表头，值“%1”不会被导入").arg(cell.text));
                rec.bad = true;
                continue;
            }
            const FieldDef &d = m_defs[f];
            const QString header = QString::fromUtf16(d.header);
            // Trimmed before the notation and length checks; the trimmed text is what gets stored.
            QString value = cell.text.trimmed();
            if (cell.kind == SheetCell::Kind::Error) {
                add(number, header, QStringLiteral("单元格是错误值 %1（公式出错）").arg(cell.text));
                rec.bad = true;
                continue;
            }
            // Only textOnly fields reject numeric cells, because a long id held as a number has
            // already lost digits or leading zeros.
            if (d.textOnly && cell.kind == SheetCell::Kind::Number) {
                add(number, header,
                    QStringLiteral("%1以数字形式保存（%2），长数字已丢失位数或前导零：请把该列设为"
                                   "“文本”格式后重新录入").arg(header, value));
                rec.bad = true;
                continue;
            }
            // Matches one digit, optional decimals and an E+ exponent, such as 4.40301E+17, the
            // form a spreadsheet shows for a long number.
            static const QRegularExpression scientific(
                    QStringLiteral("^[0-9](\\.[0-9]+)?[Ee][+][0-9]+$"));
            if (d.textOnly && scientific.match(value).hasMatch()) {
                add(number, header,
                    QStringLiteral("%1被写成了科学计数法（%2），位数已丢失：请把该列设为“文本”"
                                   "格式后重新录入").arg(header, value));
                rec.bad = true;
                continue;
            }
            // Measured in UTF-16 units, so each Chinese character counts as one.
            if (value.size() > d.maxLength) {
                add(number, header, QStringLiteral("内容过长：%1 个字，最多 %2 个字")
                    .arg(value.size()).arg(d.maxLength));
                rec.bad = true;
                continue;
            }
            rec.values[size_t(f)] = value;
        }
        // Only the first empty required field of a row is reported, because the check stops once
        // the record is bad. Fields missing from the header are not checked here; header() has
        // already made the file bad.
        for (int f = 0; f < m_count; ++f)
            if (m_defs[f].required && m_present[size_t(f)] && rec.values[size_t(f)].isEmpty()
                && !rec.bad) {
                add(number, QString::fromUtf16(m_defs[f].header), QStringLiteral("必填项为空"));
                rec.bad = true;
            }
        m_records.push_back(std::move(rec));
    }

    // Takes problems the reader finds in a cell. The column is named by its normalized header,
    // else by its column name. The row is marked bad in finish(), because its record may not exist
    // yet.
    void problem(int row, int column, const QString &reason) override
    {
        add(row, column >= 0 && size_t(column) < m_headerTexts.size() && !m_headerTexts[size_t(column)].isEmpty()
                    ? m_headerTexts[size_t(column)] : (column >= 0 ? columnName(column) : QString()),
            reason);
        m_badRows.insert(row);
    }

    void finish()
    {
        // No header means the reader delivered no row at all.
        if (!m_headerDone) {
            add(0, QString(), QStringLiteral("文件中没有任何内容（第一行应为表头）"));
            m_fileBad = true;
            return;
        }
        // A file with only a header is a file problem, so nothing gets written.
        if (m_result.rows == 0 && !m_fileBad)
            addFile(QStringLiteral("只有表头，没有数据行"));
        for (Record &r : m_records)
            if (m_badRows.contains(r.row))
                r.bad = true;
    }

    bool present(int f) const { return m_present[size_t(f)]; }
    std::vector<Record> &records() { return m_records; }
    bool fileBad() const { return m_fileBad; }
    // Uses result.read.sheet as it is at this moment; importFile fills in the sheet name
    // afterwards.
    void add(int row, const QString &column, const QString &reason)
    {
        m_result.problems.push_back({m_file, m_result.read.sheet, row, column, reason});
    }
    void addFile(const QString &reason)
    {
        add(0, QString(), reason);
        m_fileBad = true;
    }

private:
    // Records which field each column feeds. Unknown headers, a field given twice and missing
    // required fields each make the whole file bad, but data rows are still read and checked so
    // every problem gets reported.
    void header(int number, const std::vector<SheetCell> &cells)
    {
        m_headerDone = true;
        m_headerRow = number;
        m_present.assign(size_t(m_count), false);
        // Sized to the header row; any data cells beyond it map to no field.
        m_columns.assign(cells.size(), -1);
        m_headerTexts.assign(cells.size(), QString());
        m_rawHeader.assign(cells.size(), QString());
        for (size_t c = 0; c < cells.size(); ++c) {
            if (cells[c].kind == SheetCell::Kind::Empty)
                continue;
            m_rawHeader[c] = cells[c].text;
            const QString h = normalHeader(cells[c].text);
            m_headerTexts[c] = h;
            const int f = findField(m_defs, m_count, h);
            if (f < 0) {
                add(number, columnName(int(c)),
                    QStringLiteral("不认识的表头“%1”（可用的表头见 docs/district.md）").arg(cells[c].text));
                m_fileBad = true;
            } else if (m_present[size_t(f)]) {
                add(number, columnName(int(c)), QStringLiteral("表头“%1”出现了两次").arg(cells[c].text));
                m_fileBad = true;
            } else {
                m_present[size_t(f)] = true;
                m_columns[c] = f;
            }
        }
        for (int f = 0; f < m_count; ++f)
            if (m_defs[f].required && !m_present[size_t(f)]) {
                add(number, QString::fromUtf16(m_defs[f].header), QStringLiteral("缺少必需的列"));
                m_fileBad = true;
            }
    }

    const FieldDef *m_defs;
    int m_count;
    QString m_file;
    ImportResult &m_result;
    const Progress &m_progress;
    bool m_headerDone = false;
    int m_headerRow = 0;
    qint64 m_seen = 0;
    std::vector<int> m_columns;
    std::vector<QString> m_headerTexts;
    std::vector<QString> m_rawHeader; ///< the header cells as written, to spot the row again
    std::vector<bool> m_present;
    std::vector<Record> m_records;
    QSet<int> m_badRows;
    bool m_fileBad = false;
};

/// A room or seat number as stored: two digits at least ("01").
std::optional<QString> seatText(const QString &value)
{
    // Accepts integers from 1 to 9999 and pads them to two digits: "7" becomes "07" and "123"
    // stays "123". Anything else gives nullopt.
    bool ok = false;
    const int n = value.toInt(&ok);
    if (!ok || n < 1 || n > 9999)
        return std::nullopt;
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

// true for middle, false for primary, nullopt for anything else, including an empty cell.
std::optional<bool> levelOf(const QString &value)
{
    if (value == QStringLiteral("中学") || value == QStringLiteral("初中") || value == QStringLiteral("2"))
        return true;
    if (value == QStringLiteral("小学") || value == QStringLiteral("1"))
        return false;
    return std::nullopt;
}

QString defHeader(const FieldDef *defs, int f) { return QString::fromUtf16(defs[f].header); }

// ------------------------------------------------------------------------ schools

void importSchools(Connection &conn, const Project &project, RecordSink &sink, ImportResult &result,
                   const ImportOptions &options)
{
    const FieldDef *defs = schoolFields;
    std::vector<Record> &records = sink.records();
    // Stored schools before any change; file rows are matched to them by code.
    const auto stored = loadSchools(conn, project);
    // Maps each code to the first row that used it, for duplicate messages. It also decides which
    // stored schools are missing from the file.
    QHash<QString, int> seen;
    for (Record &r : records) {
        if (r.values.empty())
            continue;
        const QString code = r.values[CCode];
        if (!code.isEmpty()) {
            // Later duplicates are bad, and the first occurrence stays valid.
            if (seen.contains(code)) {
                sink.add(r.row, defHeader(defs, CCode),
                         QStringLiteral("学校代码 %1 与第 %2 行重复").arg(code).arg(seen.value(code)));
                r.bad = true;
            } else {
                seen.insert(code, r.row);
            }
        }
        // Rows already bad from reading or duplication skip the level checks.
        if (r.bad)
            continue;
        const auto level = levelOf(r.values[CLevel]);
        if (!level) {
            sink.add(r.row, defHeader(defs, CLevel),
                     QStringLiteral("学段“%1”无效：应为“中学”或“小学”").arg(r.values[CLevel]));
            r.bad = true;
            continue;
        }
        const auto it = stored.find(code);
        // A stored school cannot change level, since each level is a different table.
        if (it != stored.end() && it->second.middle != *level) {
            sink.add(r.row, defHeader(defs, CLevel),
                     QStringLiteral("学校 %1 已按%2导入，学段不能改为%3")
                     .arg(code, Level{it->second.middle}.name(), Level{*level}.name()));
            r.bad = true;
        }
    }
    // Listed as missing whether or not removeMissing is set.
    for (const auto &[code, s] : stored)
        if (!seen.contains(code))
            result.missing << code + QStringLiteral(" ") + s.name;

    // Schools missing from the file are removed only when no student of the project is left.
    std::vector<const StoredSchool *> toRemove;
    if (options.removeMissing) {
        for (const auto &[code, s] : stored) {
            if (seen.contains(code))
                continue;
            // A missing school that still has students in its level's student table is reported
            // rather than removed. That problem blocks the whole write unless skipInvalid is set.
            const qint64 n = conn.query(QStringLiteral("SELECT count(*) FROM %1 WHERE prj_id = %2 AND groupid = %3")
                                        .arg(Level{s.middle}.studentTable(), ph(conn, 1), ph(conn, 2)),
                                        {project.id, code}).rows.front()[0].toLongLong();
            if (n > 0)
                sink.add(0, QString(), QStringLiteral("学校 %1 %2 不在文件中，但还有 %3 名学生，不能删除")
                         .arg(code, s.name).arg(n));
            else
                toRemove.push_back(&s);
        }
    }
    // Any problem, from reading or from these checks, stops the write unless skipInvalid is set; a
    // bad file stops it even then.
    const bool anyProblem = !result.problems.empty();
    if (sink.fileBad() || (anyProblem && !options.skipInvalid))
        return;

    transaction(conn, [&] {
        for (const Record &r : records) {
            if (r.bad) {
                ++result.skipped;
                continue;
            }
            if (r.values.empty())
                continue;
            // Rows that reach here passed the levelOf check above, so the optional holds a value.
            const Level level{*levelOf(r.values[CLevel])};
            const QString code = r.values[CCode];
            const auto it = stored.find(code);
            if (it == stored.end()) {
                // A new school gets groupid equal to its code, zero counts and isselected 1.
                conn.execute(QStringLiteral("INSERT INTO %1 (_id, prj_id, school_code, school_name, groupid, "
                                            "region_code, region_name, SELECTEDCOUNT, SX_SELECTEDCOUNT, isselected) "
                                            "VALUES (%2, %3, %4, %5, %6, %7, %8, 0, 0, 1)")
                             .arg(level.schoolTable(), ph(conn, 1), ph(conn, 2), ph(conn, 3), ph(conn, 4),
                                  ph(conn, 5), ph(conn, 6), ph(conn, 7)),
                             {newObjectId(), project.id, code, r.values[CName], code,
                              orNull(r.values[CRegionCode]), orNull(r.values[CRegion])});
                ++result.inserted;
                continue;
            }
            const StoredSchool &s = it->second;
            QStringList sets;
            QVariantList params;
            // Adds a SET clause only for a column present in the file whose value differs.
            // Placeholders are numbered by params, so a changed name and region take 1 and 2, and
            // the id then takes 3.
            auto change = [&](int f, const char *column, const QString &old) {
                if (!sink.present(f) || r.values[size_t(f)] == old)
                    return;
                params << orNull(r.values[size_t(f)]);
                sets << QStringLiteral("%1 = %2").arg(QLatin1String(column), ph(conn, int(params.size())));
            };
            change(CName, "school_name", s.name);
            change(CRegionCode, "region_code", s.regionCode);
            change(CRegion, "region_name", s.regionName);
            if (sets.isEmpty()) {
                ++result.unchanged;
                continue;
            }
            params << s.id;
            conn.execute(QStringLiteral("UPDATE %1 SET %2 WHERE _id = %3")
                         .arg(level.schoolTable(), sets.join(QStringLiteral(", ")),
                              ph(conn, int(params.size()))), params);
            // A new name is also copied into the SCHOOL_NAME of every student row of that school
            // in the level's student table.
            if (sink.present(CName) && r.values[CName] != s.name)
                conn.execute(QStringLiteral("UPDATE %1 SET SCHOOL_NAME = %2 WHERE prj_id = %3 AND groupid = %4")
                             .arg(level.studentTable(), ph(conn, 1), ph(conn, 2), ph(conn, 3)),
                             {r.values[CName], project.id, code});
            ++result.updated;
        }
        // Removals run in the same transaction as the inserts and updates, so a failure undoes all
        // of them.
        for (const StoredSchool *s : toRemove) {
            conn.execute(QStringLiteral("DELETE FROM %1 WHERE _id = %2")
                         .arg(Level{s->middle}.schoolTable(), ph(conn, 1)), {s->id});
            ++result.removed;
        }
    });
    result.written = true;
}

// ----------------------------------------------------------------------- students

struct StoredStudent
{
    QString id, school;
    bool middle = true;
    std::vector<QString> values; ///< by StudentField
};

// The columns read back for each student. SSchool and SStuid come from groupid and STUID, which
// are selected separately.
constexpr StudentField storedFields[] = {SName, SGender, SClass, SNo, SRoom, SSeat, STicket, SRemark,
                                         SSubject, SArt};

// Every student of the project from both levels, keyed by STUID. Values are laid out by
// StudentField so they compare directly with Record values.
std::map<QString, StoredStudent> loadStudents(Connection &conn, const Project &project)
{
    std::map<QString, StoredStudent> out;
    QStringList cols;
    for (StudentField f : storedFields)
        cols << QLatin1String(studentFields[f].column);
    for (const Level &l : levels) {
        const ResultSet rs = conn.query(QStringLiteral("SELECT _id, groupid, STUID, %1 FROM %2 WHERE prj_id = %3")
                                        .arg(cols.join(QStringLiteral(", ")), l.studentTable(), ph(conn, 1)),
                                        {project.id});
        for (const Row &r : rs.rows) {
            StoredStudent s;
            s.id = text(r[0]);
            s.school = text(r[1]);
            s.middle = l.middle;
            s.values.resize(StudentFieldCount);
            s.values[SSchool] = s.school;
            s.values[SStuid] = text(r[2]);
            for (size_t i = 0; i < std::size(storedFields); ++i)
                s.values[storedFields[i]] = text(r[3 + i]);
            out[s.values[SStuid]] = std::move(s);
        }
    }
    return out;
}

void importStudents(Connection &conn, const Project &project, RecordSink &sink, ImportResult &result,
                    const ImportOptions &options, const Progress &progress)
{
    const FieldDef *defs = studentFields;
    std::vector<Record> &records = sink.records();
    // Read once before the checks: schools, stored students and the schools whose tickets have
    // been printed.
    const auto schools = loadSchools(conn, project);
    const auto stored = loadStudents(conn, project);
    const QSet<QString> printed = printedSchools(conn);
    // Holds every non-empty STUID in the file, including rows later marked bad, so their stored
    // students are not treated as missing or deleted.
    QSet<QString> inFile;

    // Cell checks that need the school list, then the checks across rows.
    QHash<QString, int> stuids;
    for (Record &r : records) {
        if (r.values.empty())
            continue;
        const QString stuid = r.values[SStuid];
        if (!stuid.isEmpty()) {
            inFile.insert(stuid);
            if (stuids.contains(stuid)) {
                sink.add(r.row, defHeader(defs, SStuid),
                         QStringLiteral("学籍号 %1 与第 %2 行重复").arg(stuid).arg(stuids.value(stuid)));
                r.bad = true;
            } else {
                stuids.insert(stuid, r.row);
            }
        }
        if (r.bad)
            continue;
        // The school must already have been imported for this project.
        const auto school = schools.find(r.values[SSchool]);
        if (school == schools.end()) {
            sink.add(r.row, defHeader(defs, SSchool),
                     QStringLiteral("学校代码 %1 不在本项目的学校中（请先导入学校）").arg(r.values[SSchool]));
            r.bad = true;
            continue;
        }
        const QString gender = r.values[SGender];
        // Reports the problem and marks the row bad but carries on, so one row can collect several
        // problems.
        if (gender != QStringLiteral("男") && gender != QStringLiteral("女")) {
            sink.add(r.row, defHeader(defs, SGender), QStringLiteral("性别“%1”无效：应为“男”或“女”").arg(gender));
            r.bad = true;
        }
        // Room and seat are rewritten in stored two-digit form before clashes are compared, so "1"
        // and "01" are the same seat.
        for (StudentField f : {SRoom, SSeat}) {
            if (r.values[f].isEmpty())
                continue;
            const auto t = seatText(r.values[f]);
            if (!t) {
                sink.add(r.row, defHeader(defs, f), QStringLiteral("“%1”不是 1 到 9999 的整数").arg(r.values[f]));
                r.bad = true;
            } else {
                r.values[f] = *t;
            }
        }
        // Blames whichever of the two is empty.
        if (r.values[SRoom].isEmpty() != r.values[SSeat].isEmpty()) {
            sink.add(r.row, defHeader(defs, r.values[SRoom].isEmpty() ? SRoom : SSeat),
                     QStringLiteral("考场号和座位号要么都填，要么都不填"));
            r.bad = true;
        }
        const auto old = stored.find(stuid);
        // A student cannot change level, since the row would have to move to the other student
        // table.
        if (old != stored.end() && old->second.middle != school->second.middle) {
            sink.add(r.row, defHeader(defs, SSchool),
                     QStringLiteral("学生已登记在%1学校 %2，不能改到%3学校")
                     .arg(Level{old->second.middle}.name(), old->second.school, Level{school->second.middle}.name()));
            r.bad = true;
        }
    }

    // The rows as they will be stored, to find two students with one ticket or one seat.
    // Runs again after rows are left out, since leaving a row out keeps its stored values.
    auto finalValues = [&](const Record &r, const StoredStudent *old) {
        // Starts from the stored row and overlays every column present in the file, so an empty
        // cell clears a stored value. For a stored student of a school whose tickets were printed,
        // who already had a ticket or room, it restores the stored ticket, room and seat unless
        // force is set.
        std::vector<QString> v = old ? old->values : std::vector<QString>(StudentFieldCount);
        for (int f = 0; f < StudentFieldCount; ++f)
            if (sink.present(f))
                v[size_t(f)] = r.values[size_t(f)];
        const bool keep = old && !options.force && printed.contains(old->school)
                && !(old->values[STicket].isEmpty() && old->values[SRoom].isEmpty());
        if (keep)
            for (StudentField f : {STicket, SRoom, SSeat})
                v[f] = old->values[f];
        return v;
    };
    // Marking a row bad changes what will be stored, which can remove or create clashes, so the
    // checks repeat. At most three passes run, and the loop stops early after a pass with no new
    // problem.
    for (int pass = 0; pass < 3; ++pass) {
        QHash<QString, QString> tickets, seats; // value -> STUID holding it
        QHash<QString, int> rowOf;
        std::map<QString, std::vector<QString>> finals;
        for (const Record &r : records) {
            if (r.bad || r.values.empty())
                continue;
            const auto old = stored.find(r.values[SStuid]);
            // Good file rows with their final values. A stored student not in this map keeps its
            // stored values unless removeMissing will delete it.
            finals[r.values[SStuid]] = finalValues(r, old == stored.end() ? nullptr : &old->second);
            rowOf.insert(r.values[SStuid], r.row);
        }
        for (const auto &[stuid, s] : stored)
            if (!finals.count(stuid) && !(options.removeMissing && !inFile.contains(stuid)))
                finals[stuid] = s.values;
        bool changed = false;
        // Records the first holder of each key. On a second holder, it blames a file row over a
        // stored one, and of two file rows the later one: if rows 5 and 10 share a ticket, row 10
        // is marked bad. Two stored students sharing a key are not reported.
        auto clash = [&](QHash<QString, QString> &held, const QString &key, const QString &stuid,
                         StudentField f, const QString &what) {
            if (key.isEmpty())
                return;
            const auto it = held.find(key);
            if (it == held.end()) {
                held.insert(key, stuid);
                return;
            }
            // Blame the row of the file; when both are in the file, the later one.
            QString blamed = stuid;
            if (!rowOf.contains(stuid) || (rowOf.contains(*it) && rowOf.value(*it) > rowOf.value(stuid)))
                blamed = *it;
            const QString other = blamed == stuid ? *it : stuid;
            if (!rowOf.contains(blamed))
                return;
            for (Record &r : records)
                if (!r.bad && !r.values.empty() && r.values[SStuid] == blamed) {
                    sink.add(r.row, defHeader(defs, f),
                             QStringLiteral("%1与学籍号 %2 的学生相同%3").arg(what, other,
                                 rowOf.contains(other) ? QStringLiteral("（第 %1 行）").arg(rowOf.value(other))
                                                       : QStringLiteral("（已在数据库中）")));
                    r.bad = true;
                    changed = true;
                }
        };
        // finals runs in STUID order, but which holder comes first does not change who is blamed.
        for (const auto &[stuid, v] : finals) {
            clash(tickets, v[STicket], stuid, STicket, QStringLiteral("准考证号 %1 ").arg(v[STicket]));
            // Seats are keyed by school, room and seat, so the same numbers in different schools
            // do not clash.
            if (!v[SRoom].isEmpty())
                clash(seats, v[SSchool] + u'/' + v[SRoom] + u'/' + v[SSeat], stuid, SSeat,
                      QStringLiteral("考场 %1 座位 %2 ").arg(v[SRoom], v[SSeat]));
        }
        if (!changed)
            break;
    }

    // Missing students are listed even when removeMissing is off.
    for (const auto &[stuid, s] : stored)
        if (!inFile.contains(stuid))
            result.missing << stuid + QStringLiteral(" ") + s.values[SName];
    if (sink.fileBad() || (!result.problems.empty() && !options.skipInvalid))
        return;

    // Every stored column except STUID, which identifies the row and is not changed.
    std::vector<int> writeFields;
    for (int f = 0; f < StudentFieldCount; ++f)
        if (studentFields[f].column && f != SStuid)
            writeFields.push_back(f);
    // New students go in by many rows a statement: one round trip per batch, not per row.
    std::vector<int> insertFields;
    // Fixed columns that every new row gets, followed by the file's present columns; absent
    // columns are not set.
    QStringList insertCols = {"_id", "prj_id", "STUID", "SCHOOL_NAME", "isselected2"};
    for (int f : writeFields)
        if (sink.present(f)) {
            insertFields.push_back(f);
            insertCols << QLatin1String(studentFields[f].column);
        }
    struct Batch
    {
        QString table;
        QVariantList values;
        int rows = 0;
    };
    Batch batches[2] = {{Level{true}.studentTable(), {}, 0}, {Level{false}.studentTable(), {}, 0}};
    // PostgreSQL saves a round trip per row; SQLite, in the process, gains little from long
    // statements and looks numbered parameters up one by one, so its batches stay short.
    const int batchParams = conn.dialect() == Dialect::Postgres ? 4000 : 250;
    // Rows per statement come from the parameter budget. With all 11 writable columns present
    // there are 16 columns, giving 15 rows on SQLite and 250 on PostgreSQL, and never fewer than
    // one row.
    const int batchRows = std::max(1, batchParams / int(insertCols.size()));
    // Writes one table's pending rows with placeholders numbered from 1 across all tuples, then
    // empties the batch.
    auto flush = [&](Batch &b) {
        if (b.rows == 0)
            return;
        QStringList tuples;
        int n = 0;
        for (int row = 0; row < b.rows; ++row) {
            QStringList marks;
            for (qsizetype c = 0; c < insertCols.size(); ++c)
                marks << ph(conn, ++n);
            tuples << u'(' + marks.join(u',') + u')';
        }
        conn.execute(QStringLiteral("INSERT INTO %1 (%2) VALUES %3")
                     .arg(b.table, insertCols.join(u','), tuples.join(u',')), b.values);
        b.values.clear();
        b.rows = 0;
    };
    transaction(conn, [&] {
        qint64 done = 0;
        QSet<QString> touched;
        for (const Record &r : records) {
            // Reports every 16384 records, counted against all records including bad ones.
            if (progress && (++done & 0x3FFF) == 0)
                progress(QStringLiteral("写入"), done, qint64(records.size()));
            if (r.values.empty())
                continue;
            if (r.bad) {
                ++result.skipped;
                continue;
            }
            const QString stuid = r.values[SStuid];
            const StoredSchool &school = schools.at(r.values[SSchool]);
            const Level level{school.middle};
            touched.insert(r.values[SSchool]);
            const auto it = stored.find(stuid);
            if (it == stored.end()) {
                // New students go to their school's level table; batch 0 is middle.
                Batch &b = batches[level.middle ? 0 : 1];
                // The order must match insertCols: id, project, STUID, school name, the selected
                // flag 1, then insertFields.
                b.values << newObjectId() << project.id << stuid << school.name << 1;
                for (int f : insertFields)
                    b.values << orNull(r.values[size_t(f)]);
                if (++b.rows >= batchRows)
                    flush(b);
                ++result.inserted;
                continue;
            }
            const StoredStudent &old = it->second;
            touched.insert(old.school);
            // Uses the same final values as the clash checks, so printed ticket, room and seat
            // values that are kept are written back unchanged.
            const std::vector<QString> v = finalValues(r, &old);
            bool kept = false;
            // True when the file asked for a ticket, room or seat different from the one that is
            // kept, that is, printed values overrode the file.
            for (StudentField f : {STicket, SRoom, SSeat})
                kept = kept || (sink.present(f) && r.values[f] != v[f]);
            if (kept)
                result.keptPrinted << QStringLiteral("%1 %2（准考证号 %3，考场 %4，座位 %5）")
                        .arg(stuid, v[SName], old.values[STicket], old.values[SRoom], old.values[SSeat]);
            QStringList sets;
            QVariantList params;
            for (int f : writeFields) {
                // Only changed columns are set. params grows with sets, so placeholder i matches
                // parameter i.
                if (v[size_t(f)] == old.values[size_t(f)])
                    continue;
                params << orNull(v[size_t(f)]);
                sets << QStringLiteral("%1 = %2").arg(QLatin1String(studentFields[f].column), ph(conn, int(params.size())));
            }
            // A student moved to another school of the same level takes that school's name; the
            // new groupid comes through writeFields.
            if (v[SSchool] != old.school) {
                params << school.name;
                sets << QStringLiteral("SCHOOL_NAME = %1").arg(ph(conn, int(params.size())));
            }
            if (sets.isEmpty()) {
                ++result.unchanged;
                continue;
            }
            params << old.id;
            conn.execute(QStringLiteral("UPDATE %1 SET %2 WHERE _id = %3")
                         .arg(level.studentTable(), sets.join(QStringLiteral(", ")), ph(conn, int(params.size()))),
                         params);
            ++result.updated;
        }
        // The last partial batches are written before the deletions and the counts.
        for (Batch &b : batches)
            flush(b);
        // Deletes each stored student whose STUID is absent from the file; rows in the file that
        // are bad are not deleted, since their STUIDs are in inFile.
        if (options.removeMissing) {
            for (const auto &[stuid, s] : stored) {
                if (inFile.contains(stuid))
                    continue;
                conn.execute(QStringLiteral("DELETE FROM %1 WHERE _id = %2")
                             .arg(Level{s.middle}.studentTable(), ph(conn, 1)), {s.id});
                touched.insert(s.school);
                ++result.removed;
            }
        }
        // The school row counts its sampled students.
        for (const Level &l : levels)
            conn.execute(QStringLiteral("UPDATE %1 SET SELECTEDCOUNT = (SELECT count(*) FROM %2 "
                                        "WHERE %2.groupid = %1.school_code AND %2.prj_id = %1.prj_id "
                                        "AND %2.isselected2 = 1) WHERE prj_id = %3")
                         .arg(l.schoolTable(), l.studentTable(), ph(conn, 1)), {project.id});
    });
    result.written = true;
}

// Collation for class and name order: Chinese locale with numeric mode, so 2班 sorts before 10班.
QCollator chineseCollator()
{
    QCollator c(QLocale(QLocale::Chinese, QLocale::China));
    c.setNumericMode(true);
    return c;
}

} // namespace

// --------------------------------------------------------------------------- init

void initExam(Connection &conn, const Project &project)
{
    // Refuses unless both USER_INFO and kv_project are absent.
    if (hasTable(conn, QStringLiteral("USER_INFO")) || hasTable(conn, QStringLiteral("kv_project")))
        throw RefusedError(QStringLiteral("数据库中已有考务数据表，init 只用于空数据库"));
    // The id must be 24 lowercase hex digits, the same shape newObjectId produces.
    if (project.id.size() != 24
        || !QRegularExpression(QStringLiteral("^[0-9a-f]{24}$")).match(project.id).hasMatch())
        throw Error(QStringLiteral("项目编号“%1”无效：应为 24 位小写十六进制数字").arg(project.id));
    if (project.name.trimmed().isEmpty())
        throw Error(QStringLiteral("请用 --name 给出项目名称"));
    // All tables, indexes and the project row are created in one transaction, so a failure leaves
    // none of them.
    transaction(conn, [&] {
        createExamTables(conn);
        for (const Level &l : levels) {
            // School codes are unique per project within each level's table.
            conn.executeScript(QStringLiteral("CREATE UNIQUE INDEX %1_code ON %1 (prj_id, school_code)")
                               .arg(l.schoolTable()));
            // Null rooms and tickets are distinct in both databases: only given ones must differ.
            conn.executeScript(QStringLiteral("CREATE UNIQUE INDEX %1_stuid ON %1 (prj_id, STUID)")
                               .arg(l.studentTable()));
            conn.executeScript(QStringLiteral("CREATE UNIQUE INDEX %1_kh ON %1 (prj_id, kh)")
                               .arg(l.studentTable()));
            conn.executeScript(QStringLiteral("CREATE UNIQUE INDEX %1_seat ON %1 "
                                              "(prj_id, groupid, EXAMROOMNUM, EXAMROOMSEATNUM)")
                               .arg(l.studentTable()));
        }
        conn.executeScript(QStringLiteral("CREATE INDEX USER_INFO_usr ON USER_INFO (USR)"));
        conn.executeScript(QStringLiteral(
                "CREATE TABLE kv_project (prj_id VARCHAR(24) NOT NULL PRIMARY KEY, "
                "name VARCHAR(100) NOT NULL, exam_date VARCHAR(10), "
                "ticket_pattern VARCHAR(100) NOT NULL, room_size INT NOT NULL)"));
        // kv_project gets a single row here; an invalid date is stored as NULL.
        conn.execute(QStringLiteral("INSERT INTO kv_project VALUES (%1, %2, %3, %4, %5)")
                     .arg(ph(conn, 1), ph(conn, 2), ph(conn, 3), ph(conn, 4), ph(conn, 5)),
                     {project.id, project.name.trimmed(),
                      project.date.isValid() ? QVariant(project.date.toString(Qt::ISODate)) : QVariant(),
                      project.ticketPattern, project.roomSize});
        ensurePrintLogTable(conn);
    });
}

void initDemo(Connection &conn)
{
    if (hasTable(conn, QStringLiteral("USER_INFO")) || hasTable(conn, QStringLiteral("kv_project")))
        throw RefusedError(QStringLiteral("数据库中已有考务数据表，init 只用于空数据库"));
    // Demo data and password hashing run before, and outside, the transaction that adds
    // kv_project.
    createDemoData(conn);
    // The demo password is public: the cheapest hash cost keeps this quick.
    hashStoredPasswords(conn, PasswordHasher({1, 8 * 1024}));
    transaction(conn, [&] {
        conn.executeScript(QStringLiteral(
                "CREATE TABLE kv_project (prj_id VARCHAR(24) NOT NULL PRIMARY KEY, "
                "name VARCHAR(100) NOT NULL, exam_date VARCHAR(10), "
                "ticket_pattern VARCHAR(100) NOT NULL, room_size INT NOT NULL)"));
        conn.execute(QStringLiteral("INSERT INTO kv_project VALUES (%1, %2, %3, %4, %5)")
                     .arg(ph(conn, 1), ph(conn, 2), ph(conn, 3), ph(conn, 4), ph(conn, 5)),
                     {QString::fromLatin1(demoProjectId), QStringLiteral("演示：2023 年义务教育质量监测"),
                      QStringLiteral("2023-09-23"), Project().ticketPattern, 30});
        ensurePrintLogTable(conn);
    });
}

Project loadProject(Connection &conn, const QString &id)
{
    // No kv_project table means init has not been run.
    if (!hasTable(conn, QStringLiteral("kv_project")))
        throw Error(QStringLiteral("数据库中没有考试项目，请先运行 kalvento-admin init"));
    const ResultSet rs = conn.query(QStringLiteral(
            "SELECT prj_id, name, exam_date, ticket_pattern, room_size FROM kv_project ORDER BY prj_id"));
    std::vector<Project> found;
    for (const Row &r : rs.rows) {
        Project p;
        p.id = text(r[0]);
        p.name = text(r[1]);
        p.date = QDate::fromString(text(r[2]), Qt::ISODate);
        p.ticketPattern = text(r[3]);
        p.roomSize = r[4].toInt();
        // With no id every project matches, so more than one project then needs an explicit id.
        // With an id, at most one row can match, since prj_id is the table's primary key.
        if (id.isEmpty() || p.id == id)
            found.push_back(p);
    }
    if (found.empty())
        throw Error(id.isEmpty() ? QStringLiteral("数据库中没有考试项目，请先运行 kalvento-admin init")
                                 : QStringLiteral("没有编号为 %1 的考试项目").arg(id));
    if (found.size() > 1)
        throw Error(QStringLiteral("数据库中有多个考试项目，请用 --project 指定一个"));
    return found.front();
}

// ------------------------------------------------------------------------- import

ImportResult importFile(Connection &conn, const Project &project, ImportKind kind,
                        const QString &path, const ImportOptions &options, const Progress &progress)
{
    ImportResult result;
    const bool schools = kind == ImportKind::Schools;
    // The sink checks against the school or student fields, as kind selects.
    RecordSink sink(schools ? schoolFields : studentFields,
                    schools ? int(SchoolFieldCount) : int(StudentFieldCount), path, result, progress);
    try {
        // A read failure becomes a file problem, and nothing is written.
        result.read = readSheet(path, options.read, sink);
    } catch (const Error &e) {
        sink.addFile(e.message());
        return result;
    }
    // The sheet's name is known only now: give it to the problems found while reading.
    for (Problem &p : result.problems)
        p.sheet = result.read.sheet;
    // finish() applies reader-reported row problems to records and flags empty files before any
    // database work.
    sink.finish();
    if (sink.fileBad())
        return result;
    if (schools)
        importSchools(conn, project, sink, result, options);
    else
        importStudents(conn, project, sink, result, options, progress);
    // Run again for the problems that the import checks added.
    for (Problem &p : result.problems)
        p.sheet = result.read.sheet;
    // Stable, so the problems of one row keep the order they were found in; file-level problems,
    // at row 0, come first.
    std::stable_sort(result.problems.begin(), result.problems.end(),
                     [](const Problem &a, const Problem &b) { return a.row < b.row; });
    return result;
}

void writeProblemReport(const QString &path, const std::vector<Problem> &problems)
{
    // QSaveFile writes to a temporary file and replaces path only on commit, so a failed write
    // leaves any earlier report as it was.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        throw Error(QStringLiteral("无法写入问题报告 %1：%2").arg(path, f.errorString()));
    // CSV quoting: a value containing a comma, quote or line break is wrapped in quotes with its
    // quotes doubled, so a"b becomes "a""b".
    auto field = [](QString v) {
        if (v.contains(u',') || v.contains(u'"') || v.contains(u'\n') || v.contains(u'\r'))
            v = u'"' + v.replace(QStringLiteral("\""), QStringLiteral("\"\"")) + u'"';
        return v;
    };
    // A UTF-8 byte order mark lets spreadsheet programs read the Chinese text as UTF-8; lines end
    // with CRLF.
    QByteArray out("\xEF\xBB\xBF");
    out += QStringLiteral("文件,工作表,行,列,原因\r\n").toUtf8();
    // Row 0 stands for a file-level problem and is written as an empty cell.
    for (const Problem &p : problems)
        out += (QStringList{field(p.file), field(p.sheet), p.row > 0 ? QString::number(p.row) : QString(),
                            field(p.column), field(p.reason)}.join(u',') + QStringLiteral("\r\n")).toUtf8();
    f.write(out);
    if (!f.commit())
        throw Error(QStringLiteral("无法写入问题报告 %1：%2").arg(path, f.errorString()));
}

// ------------------------------------------------------------------------ arrange

QString ticketNumber(const QString &pattern, const Project &project, const QString &region,
                     const QString &school, int room, int seat, int sequence)
{
    // Replaces {year}, {region}, {school}, {room}, {seat} and {seq}, each with an optional :width;
    // other text, including unknown braces, is copied as it is. For example,
    // "{year}{school}{room:2}{seat:2}" with year 2023, school 1001, room 3 and seat 7 gives
    // 202310010307.
    static const QRegularExpression token(QStringLiteral("\\{(year|region|school|room|seat|seq)(?::([0-9]+))?\\}"));
    QString out;
    qsizetype at = 0;
    auto it = token.globalMatch(pattern);
    while (it.hasNext()) {
        const auto m = it.next();
        out += pattern.mid(at, m.capturedStart() - at);
        at = m.capturedEnd();
        const QString name = m.captured(1);
        // No width gives 0, which pads nothing; width affects only room, seat and seq.
        const int width = m.captured(2).toInt();
        auto num = [&](int n) { return QStringLiteral("%1").arg(n, width, 10, QLatin1Char('0')); };
        // Falls back to the current year when the project has no valid date.
        if (name == QLatin1String("year"))
            out += QString::number((project.date.isValid() ? project.date : QDate::currentDate()).year());
        else if (name == QLatin1String("region"))
            out += region;
        else if (name == QLatin1String("school"))
            out += school;
        else if (name == QLatin1String("room"))
            out += num(room);
        else if (name == QLatin1String("seat"))
            out += num(seat);
        else
            out += num(sequence);
    }
    out += pattern.mid(at);
    return out;
}

ArrangeResult arrangeSeats(Connection &conn, const Project &project, const Progress &progress)
{
    // Room size bounds the seat numbers, which must stay within 1 to 9999 like imported seats.
    if (project.roomSize < 1 || project.roomSize > 9999)
        throw Error(QStringLiteral("考场人数 %1 无效").arg(project.roomSize));
    const auto schools = loadSchools(conn, project);
    struct Student
    {
        QString id, stuid, name, cls, room, seat, kh, art, monitor;
        int orderby = 0, orderbyArt = 0;
        bool changed = false;
    };
    ArrangeResult result;
    // Tickets of all selected students in both levels, so generated tickets cannot repeat any of
    // them.
    QSet<QString> tickets;
    // Selected students grouped by level and school code; the map processes schools in key order.
    std::map<std::pair<bool, QString>, std::vector<Student>> bySchool;
    for (const Level &l : levels) {
        const ResultSet rs = conn.query(
                QStringLiteral("SELECT _id, groupid, STUID, NAME, STDENT_CLASS1, EXAMROOMNUM, EXAMROOMSEATNUM, "
                               "kh, MONITORNAME_art, MONITORNUM, orderby, orderby_art FROM %1 "
                               "WHERE prj_id = %2 AND isselected2 = 1").arg(l.studentTable(), ph(conn, 1)),
                {project.id});
        for (const Row &r : rs.rows) {
            Student s{text(r[0]), text(r[2]), text(r[3]), text(r[4]), text(r[5]), text(r[6]),
                      text(r[7]), text(r[8]), text(r[9]), r[10].toInt(), r[11].toInt()};
            if (!s.kh.isEmpty())
                tickets.insert(s.kh);
            bySchool[{l.middle, text(r[1])}].push_back(std::move(s));
        }
    }
    const QCollator collator = chineseCollator();
    qint64 schoolsDone = 0;
    for (auto &[key, students] : bySchool) {
        if (progress)
            progress(QStringLiteral("编排考场"), ++schoolsDone, qint64(bySchool.size()));
        const auto school = schools.find(key.second);
        // The region code used for {region}; empty when the school row is missing.
        const QString region = school == schools.end() ? QString() : school->second.regionCode;
        QSet<QString> taken;
        // Seats already held, keyed by numeric room/seat so 01/02 and 1/2 match. A student with
        // only one of the two is seated again.
        for (const Student &s : students)
            if (!s.room.isEmpty() && !s.seat.isEmpty())
                taken.insert(QStringLiteral("%1/%2").arg(s.room.toInt()).arg(s.seat.toInt()));
        std::vector<Student *> waiting;
        for (Student &s : students)
            if (s.room.isEmpty() || s.seat.isEmpty())
                waiting.push_back(&s);
        // Unseated students in class order, then name order, with STUID as the tiebreak.
        std::sort(waiting.begin(), waiting.end(), [&](const Student *a, const Student *b) {
            if (const int c = collator.compare(a->cls, b->cls))
                return c < 0;
            if (const int c = collator.compare(a->name, b->name))
                return c < 0;
            return a->stuid < b->stuid;
        });
        // Fills seats from room 1 seat 1 upward, skipping taken ones. With a room size of 30, the
        // 31st free seat is room 2 seat 1.
        int room = 1, seat = 0;
        for (Student *s : waiting) {
            do {
                if (++seat > project.roomSize) {
                    seat = 1;
                    ++room;
                }
            } while (taken.contains(QStringLiteral("%1/%2").arg(room).arg(seat)));
            // Throws before anything is written, since the write transaction comes only after
            // every school is arranged.
            if (room > 9999)
                throw Error(QStringLiteral("学校 %1 的考场号超过 9999").arg(key.second));
            taken.insert(QStringLiteral("%1/%2").arg(room).arg(seat));
            s->room = QStringLiteral("%1").arg(room, 2, 10, QLatin1Char('0'));
            s->seat = QStringLiteral("%1").arg(seat, 2, 10, QLatin1Char('0'));
            s->changed = true;
            ++result.seated;
        }
        // The order the desktop program lists and prints them in: by room and seat.
        std::vector<Student *> order;
        for (Student &s : students)
            order.push_back(&s);
        std::sort(order.begin(), order.end(), [](const Student *a, const Student *b) {
            if (a->room.toInt() != b->room.toInt())
                return a->room.toInt() < b->room.toInt();
            if (a->seat.toInt() != b->seat.toInt())
                return a->seat.toInt() < b->seat.toInt();
            return a->stuid < b->stuid;
        });
        // Counts per art subject, so orderby_art numbers each subject's students from 1 in room
        // and seat order.
        QHash<QString, int> perArt;
        // orderby runs from 1 across the whole school in room and seat order.
        int sequence = 0;
        QSet<QString> rooms;
        for (Student *s : order) {
            ++sequence;
            rooms.insert(s->room);
            // Only empty tickets are generated; existing ones are kept even if they no longer fit
            // the pattern.
            if (s->kh.isEmpty()) {
                s->kh = ticketNumber(project.ticketPattern, project, region, key.second,
                                     s->room.toInt(), s->seat.toInt(), sequence);
                // A ticket longer than 20 characters would break the kh limit that the import
                // applies.
                if (s->kh.isEmpty() || s->kh.size() > 20)
                    throw Error(QStringLiteral("按规则“%1”生成的准考证号“%2”无效（应为 1 到 20 个字符）")
                                .arg(project.ticketPattern, s->kh));
                // A clash with any ticket held or generated so far aborts the whole arrangement,
                // and nothing is written.
                if (tickets.contains(s->kh))
                    throw Error(QStringLiteral("按规则“%1”生成的准考证号 %2 已被其他学生使用，"
                                               "请改用能区分学校、考场和座位的规则").arg(project.ticketPattern, s->kh));
                tickets.insert(s->kh);
                s->changed = true;
                ++result.numbered;
            }
            const int art = ++perArt[s->art];
            // MONITORNUM is printed as the room; a value the district gave is kept.
            const QString monitor = s->monitor.isEmpty() ? s->room : s->monitor;
            // Only rows whose values actually change are written.
            if (s->orderby != sequence || s->orderbyArt != art || s->monitor != monitor) {
                s->orderby = sequence;
                s->orderbyArt = art;
                s->monitor = monitor;
                s->changed = true;
            }
        }
        // Distinct room values of this school, summed across schools.
        result.rooms += rooms.size();
    }
    // Many students a statement (one round trip per batch): UPDATE ... FROM a VALUES list,
    // whose columns both databases name column1, column2, ...
    transaction(conn, [&] {
        for (const Level &l : levels) {
            QVariantList values;
            QStringList tuples;
            auto flush = [&] {
                if (tuples.isEmpty())
                    return;
                conn.execute(QStringLiteral("UPDATE %1 SET EXAMROOMNUM = v.column2, EXAMROOMSEATNUM = v.column3, "
                                            "kh = v.column4, MONITORNUM = v.column7, "
                                            "orderby = CAST(v.column5 AS INT), orderby_art = CAST(v.column6 AS INT) "
                                            "FROM (VALUES %2) AS v WHERE %1._id = v.column1")
                             .arg(l.studentTable(), tuples.join(u',')), values);
                values.clear();
                tuples.clear();
            };
            // Only schools of this table's level.
            for (auto &[key, students] : bySchool) {
                if (key.first != l.middle)
                    continue;
                for (const Student &s : students) {
                    if (!s.changed)
                        continue;
                    const int n = int(values.size());
                    tuples << QStringLiteral("(%1, %2, %3, %4, %5, %6, %7)").arg(ph(conn, n + 1), ph(conn, n + 2),
                              ph(conn, n + 3), ph(conn, n + 4), ph(conn, n + 5), ph(conn, n + 6), ph(conn, n + 7));
                    values << s.id << s.room << s.seat << s.kh << QString::number(s.orderby)
                           << QString::number(s.orderbyArt) << s.monitor;
                    // Numbers are sent as text and cast to INT in SQL. Each tuple takes seven
                    // parameters, so 500 rows use 3500 on PostgreSQL and 40 rows use 280 on
                    // SQLite.
                    if (tuples.size() >= (conn.dialect() == Dialect::Postgres ? 500 : 40))
                        flush();
                }
            }
            flush();
        }
    });
    return result;
}

// ----------------------------------------------------------------------- accounts

QString accountName(const QString &schoolCode, bool middle)
{
    // Login name: a level prefix followed by the school code.
    return (middle ? QStringLiteral("zx") : QStringLiteral("xx")) + schoolCode;
}

QString randomPassword(int length)
{
    // No 0 1 2 5 8 9 and no letter that passes for one of them or for another letter
    // (O o, I i l, Z z, S s, B, g q, u v): read off paper without doubt.
    static const char alphabet[] = "abcdefhjkmnprtwxyACDEFGHJKLMNPQRTUVWXY3467";
    // 42 characters; sizeof counts the closing NUL, hence the -1.
    const int n = int(sizeof alphabet) - 1;
    QString out;
    // randombytes_uniform gives an index below n without modulo bias.
    for (int i = 0; i < length; ++i)
        out += QLatin1Char(alphabet[randombytes_uniform(uint32_t(n))]);
    return out;
}

namespace {

void storeAccount(Connection &conn, const StoredSchool &s, const QString &password,
                  const PasswordHasher &hasher, const QString &createUser)
{
    // The password goes through md5Hex before the hasher, and the hash is stored as Latin-1 text.
    const QByteArray hash = hasher.hash(md5Hex(password));
    // Ties the account to its school through user_id, which holds the code, and DEPTID, which is
    // "2" for middle and "1" for primary.
    conn.execute(QStringLiteral("INSERT INTO USER_INFO (_id, USR, PWD, ATYPE, DEPTID, CREATE_USER, user_id, name) "
                                "VALUES (%1, %2, %3, %4, %5, %6, %7, %8)")
                 .arg(ph(conn, 1), ph(conn, 2), ph(conn, 3), ph(conn, 4), ph(conn, 5), ph(conn, 6),
                      ph(conn, 7), ph(conn, 8)),
                 {newObjectId(), accountName(s.code, s.middle), QString::fromLatin1(hash),
                  QStringLiteral("学校管理员"), s.middle ? QStringLiteral("2") : QStringLiteral("1"),
                  createUser, s.code, s.name});
}

qint64 accountCount(Connection &conn, const QString &account, const QString &createUser)
{
    // Accounts match by name, type and creator, so accounts made under another createUser are not
    // counted.
    return conn.query(QStringLiteral("SELECT count(*) FROM USER_INFO WHERE USR = %1 AND ATYPE = %2 "
                                     "AND CREATE_USER = %3").arg(ph(conn, 1), ph(conn, 2), ph(conn, 3)),
                      {account, QStringLiteral("学校管理员"), createUser}).rows.front()[0].toLongLong();
}

} // namespace

std::vector<IssuedAccount> issueAccounts(Connection &conn, const Project &project,
                                         const PasswordHasher &hasher, const QString &createUser,
                                         const Progress &progress)
{
    const auto schools = loadSchools(conn, project);
    std::vector<const StoredSchool *> todo;
    // Only schools with no account from this creator get one, so running again issues nothing for
    // schools already done.
    for (const auto &[code, s] : schools)
        if (accountCount(conn, accountName(code, s.middle), createUser) == 0)
            todo.push_back(&s);
    std::vector<IssuedAccount> issued;
    // Begins a transaction but does not commit it. The plaintext passwords exist only in the
    // returned list, so the caller commits once they are written out; an error rolls back.
    conn.begin();
    try {
        for (const StoredSchool *s : todo) {
            const QString password = randomPassword();
            storeAccount(conn, *s, password, hasher, createUser);
            issued.push_back({s->code, s->name, s->regionName, accountName(s->code, s->middle), password});
            if (progress)
                progress(QStringLiteral("开设账号"), qint64(issued.size()), qint64(todo.size()));
        }
    } catch (...) {
        conn.rollback();
        throw;
    }
    return issued; // the caller commits once the letters are written
}

IssuedAccount resetAccount(Connection &conn, const Project &project, const QString &schoolCode,
                           const PasswordHasher &hasher, const QString &createUser)
{
    const auto schools = loadSchools(conn, project);
    const auto it = schools.find(schoolCode);
    if (it == schools.end())
        throw Error(QStringLiteral("本项目中没有学校代码为 %1 的学校").arg(schoolCode));
    const StoredSchool &s = it->second;
    const QString account = accountName(s.code, s.middle);
    const qint64 n = accountCount(conn, account, createUser);
    if (n == 0)
        throw Error(QStringLiteral("学校 %1 还没有账号，请先运行 kalvento-admin accounts").arg(schoolCode));
    // Two or more matching records are refused rather than all being changed.
    if (n > 1)
        throw Error(QStringLiteral("账号 %1 登记了 %2 次（这样无法登录），请先删除多余的记录").arg(account).arg(n));
    const QString password = randomPassword();
    conn.begin();
    try {
        // Left uncommitted, as in issueAccounts; the new password is returned in plaintext for the
        // letter.
        conn.execute(QStringLiteral("UPDATE USER_INFO SET PWD = %1 WHERE USR = %2 AND ATYPE = %3 AND CREATE_USER = %4")
                     .arg(ph(conn, 1), ph(conn, 2), ph(conn, 3), ph(conn, 4)),
                     {QString::fromLatin1(hasher.hash(md5Hex(password))), account,
                      QStringLiteral("学校管理员"), createUser});
    } catch (...) {
        conn.rollback();
        throw;
    }
    return {s.code, s.name, s.regionName, account, password}; // the caller commits
}

// ------------------------------------------------------------------------- status

std::vector<SchoolStatus> examStatus(Connection &conn, const Project &project, const QString &createUser)
{
    // Starts from every stored school, so schools without selected students still appear.
    const auto schools = loadSchools(conn, project);
    std::map<QString, SchoolStatus> out;
    for (const auto &[code, s] : schools)
        out[code] = {code, s.name, s.middle};
    for (const Level &l : levels) {
        // Per school, counts selected students, those whose room or seat is NULL, and distinct
        // non-NULL rooms.
        const ResultSet rs = conn.query(
                QStringLiteral("SELECT groupid, count(*), "
                               "sum(CASE WHEN EXAMROOMNUM IS NULL OR EXAMROOMSEATNUM IS NULL THEN 1 ELSE 0 END), "
                               "count(DISTINCT EXAMROOMNUM) FROM %1 WHERE prj_id = %2 AND isselected2 = 1 "
                               "GROUP BY groupid").arg(l.studentTable(), ph(conn, 1)), {project.id});
        for (const Row &r : rs.rows) {
            auto it = out.find(text(r[0]));
            // Counts for a groupid that has no school row are dropped.
            if (it == out.end())
                continue;
            it->second.students = r[1].toLongLong();
            it->second.unseated = r[2].toLongLong();
            it->second.rooms = r[3].toLongLong();
        }
    }
    // Counts matching account records; more than one is the case that resetAccount refuses.
    for (auto &[code, st] : out)
        st.accounts = int(accountCount(conn, accountName(code, st.middle), createUser));
    if (hasTable(conn, QStringLiteral("kv_print_log"))) {
        // Ticket prints and sheets (copies times pages), from templates with the zkz prefix as in
        // printedSchools.
        const ResultSet rs = conn.query(QStringLiteral(
                "SELECT school_code, count(*), sum(copies * pages) FROM kv_print_log "
                "WHERE lower(template) LIKE 'zkz%' GROUP BY school_code"));
        for (const Row &r : rs.rows) {
            auto it = out.find(text(r[0]));
            if (it == out.end())
                continue;
            it->second.ticketPrints = r[1].toLongLong();
            it->second.ticketSheets = r[2].toLongLong();
        }
    }
    std::vector<SchoolStatus> list;
    // Returned in school code order.
    for (auto &[code, st] : out)
        list.push_back(st);
    return list;
}

} // namespace kv::admin
