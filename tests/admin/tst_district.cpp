// The district's way from its spreadsheets to a running exam, on SQLite and (label pg) on
// PostgreSQL: imports of good and bad files, re-imports, rooms and seats, accounts and their
// letters, status, and the whole way through the program until a school signs in.
#include "../common/pdfcheck.h"
#include "accountletters.h"
#include "backup.h"
#include "district.h"
#include "kverror.h"
#include "passwords.h"
#include "printlog.h"
#include "sheetfiles.h"
#include "testdb.h"

#include "dataservice.h"
#include "rtccodec.h"
#include "servicegate.h"
#include "pgstorage.h"
#include "sqlitestorage.h"

#include <QCollator>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace kv;
using namespace kv::admin;
using kv::test::SheetRows;

namespace {

/// A reply for a failure message: the exception's text, or what kind of value it is.
QString describe(const RtcValue &v)
{
    // Gives QVERIFY2 a readable failure text: the exception's own message, or "type N" with the
    // numeric type of whatever other value came back.
    return v.type() == rtc_Exception ? v.asText() : QStringLiteral("type %1").arg(int(v.type()));
}

// The seven student columns in the order studentRows fills them. Cases below index by position: 0
// school code, 1 学籍号, 2 name, 3 gender, 4 class, 5 学号, 6 备注.
const QStringList studentHeader = {"学校代码", "学籍号", "姓名", "性别", "班级", "学号", "备注"};

// A header and three schools, two 中学 and one 小学. freshDistrict expects exactly these three to be
// inserted, and reimportUpdatesByKey edits rows 1 and 3 by index.
SheetRows schoolRows()
{
    return {{"学校代码", "学校名称", "区县代码", "区县", "学段"},
            {"30001", "城关区育英中学", "620102", "城关区", "中学"},
            {"30002", "七里河区明德中学", "620103", "七里河区", "中学"},
            {"40001", "城关区红星小学", "620102", "城关区", "小学"}};
}

// Twelve students a school; the names of one class are chosen so that pinyin order and code
// point order differ (陈 chen, 李 li, 王 wang, 张 zhang).
SheetRows studentRows()
{
    // Index order decides the classes: i < 4 puts 张三, 李四, 王五 and 陈一 in class (1), and the other
    // eight in class (2).
    static const char *names[] = {"张三", "李四", "王五", "陈一", "赵六", "孙七",
                                  "周八", "吴九", "郑十", "冯二", "褚明", "卫东"};
    // With the header at index 0, the result has 37 entries. Entries 1–12 belong to 30001 (entry
    // 12 is 卫东), 13–24 to 30002 and 25–36 to 40001. Tests rely on these indexes, for example
    // rows[13] is the first student of 30002.
    SheetRows rows = {studentHeader};
    for (const char *school : {"30001", "30002", "40001"}) {
        for (int i = 0; i < 12; ++i) {
            // Codes starting with '3' get 八年级 class names and the 4xxxx school gets 四年级.
            const QString cls = QString::fromUtf8(school[0] == '3' ? "八年级(%1)班" : "四年级(%1)班")
                                        .arg(i < 4 ? 1 : 2);
            // 学籍号 is the fixed prefix, then the school code, then i padded to four digits. School
            // 30001 with i = 0 gives "G6201022010300010000", so ids are unique across schools.
            // Even i is 男 and odd i is 女, 学号 is i + 1, and 备注 is left empty.
            rows.push_back({school, QStringLiteral("G6201022010%1%2").arg(school).arg(i, 4, 10, QLatin1Char('0')),
                            QString::fromUtf8(names[i]), i % 2 ? "女" : "男", cls,
                            QString::number(i + 1), QString()});
        }
    }
    return rows;
}

Project testProject()
{
    // Each call builds a new value, so tests that need another roomSize or ticketPattern change a
    // copy and leave later calls untouched.
    Project p;
    p.id = QString::fromLatin1(defaultProjectId);
    p.name = QStringLiteral("2024年义务教育质量监测");
    p.date = QDate(2024, 5, 20);
    return p;
}

qint64 count(Connection &c, const QString &sql)
{
    // Reads the first cell of the first row as an integer. It is meant for SELECTs that yield one
    // number.
    return c.query(sql).rows.front()[0].toLongLong();
}

QString one(Connection &c, const QString &sql)
{
    const ResultSet rs = c.query(sql);
    // No row and a NULL cell both give an empty string, so a missing student and an empty column
    // look the same to the caller.
    return rs.rows.empty() || rs.rows.front()[0].isNull() ? QString() : rs.rows.front()[0].toString();
}

const PasswordHasher &cheapHasher()
{
    // Built once as a function-local static and shared by every test. Its figures are the same as
    // those the gate.json in districtFromOfficeSpreadsheets sets for sign-in (1 and 8192).
    static const PasswordHasher h({1, 8 * 1024});
    return h;
}

QString programPath()
{
    // The path comes from a build definition; initTestCase fails early when no file is there.
    return QStringLiteral(KV_ADMIN_PATH);
}

struct Run
{
    // Stays -1 when the program timed out or did not exit normally.
    int code = -1;
    QString out;
    QString err;
};

// Waits up to five minutes. Unlike test::runTool, stdout and stderr are kept apart, because the
// tests look for reports on stderr and summaries on stdout.
Run runAdmin(const QStringList &args)
{
    QProcess p;
    p.start(programPath(), args);
    Run r;
    if (!p.waitForFinished(300000)) {
        p.kill();
        p.waitForFinished();
        // On timeout the process is killed and reaped, and the Run is returned with code -1 and no
        // output.
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}



QString md5(const QString &t)
{
    // Hex MD5 of the UTF-8 bytes. The sign-in query sends PWD as this digest, and the stored
    // hashes are checked against the digest rather than against the plain password.
    return QString::fromLatin1(QCryptographicHash::hash(t.toUtf8(), QCryptographicHash::Md5).toHex());
}

} // namespace

// Every slot but initTestCase, districtFromOfficeSpreadsheets and backupDuringSubmitLoad starts
// from freshDistrict. All slots share m_dir, so a later test overwrites files of the same name.
class TestDistrict : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TestDatabase> m_db;
    std::unique_ptr<Connection> m_conn;
    QTemporaryDir m_dir;

    /// A new database holding the project and the three schools.
    bool freshDistrict()
    {
        // Drops the old connection before the database it came from is replaced on the next line.
        m_conn.reset();
        QString skip;
        // Returns null when the configured backend cannot be had. The reason text is not used
        // here; callers check m_db to tell a skipped backend from a failed school import.
        m_db = test::TestDatabase::create(&skip);
        if (!m_db)
            return false;
        m_conn = m_db->storage()->connect();
        initExam(*m_conn, testProject());
        const QString schools = m_dir.filePath(QStringLiteral("schools.csv"));
        test::writeCsv(schools, schoolRows());
        const ImportResult r = importFile(*m_conn, testProject(), ImportKind::Schools, schools, {});
        // Succeeds only when the school file was written and exactly the three rows of schoolRows
        // were inserted.
        return r.written && r.inserted == 3;
    }
    // Students are stored in two tables, so the total adds both counts. After a full import this
    // is 36.
    qint64 students() { return count(*m_conn, "SELECT (SELECT count(*) FROM zxxsxx) + (SELECT count(*) FROM xxxsxx)"); }
    QString student(const QString &column, const QString &stuid)
    {
        // Looks in both tables by STUID with UNION ALL. The column and the id are pasted into the
        // SQL text, so they must be the tests' own plain values.
        return one(*m_conn, QStringLiteral("SELECT %1 FROM zxxsxx WHERE STUID = '%2' UNION ALL "
                                           "SELECT %1 FROM xxxsxx WHERE STUID = '%2'").arg(column, stuid));
    }

private slots:
    void initTestCase();
    void importCases_data();
    void importCases();
    void reimportUpdatesByKey();
    void printedTicketsAreKept();
    void arrangeSeatsAndTickets();
    void accountsAndLetters();
    void districtFromOfficeSpreadsheets();
    void backupDuringSubmitLoad();
};

void TestDistrict::initTestCase()
{
    // The temporary directory and the built admin program are both needed by later slots.
    QVERIFY(m_dir.isValid());
    QVERIFY(QFile::exists(programPath()));
}

// --------------------------------------------------------------------------------- imports

// Each case makes a student file in its own way; the file is then imported into a district
// that holds the three schools, and either written whole or not at all.
void TestDistrict::importCases_data()
{
    // kind selects how the student file is produced. written and stored give the expected outcome
    // and student total. problem is a substring of one expected reason, where empty means no
    // problem at all. problemRow is that problem's row.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("skipInvalid");
    QTest::addColumn<bool>("written");
    QTest::addColumn<qint64>("stored");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<int>("problemRow");

    // 36 is three schools times twelve students.
    QTest::newRow("csv utf-8") << "csv" << false << true << qint64(36) << "" << 0;
    QTest::newRow("csv utf-8 with BOM, LF") << "csv-bom" << false << true << qint64(36) << "" << 0;
    QTest::newRow("csv GB18030, CR") << "csv-gb" << false << true << qint64(36) << "" << 0;
    QTest::newRow("csv mixed line ends and quotes") << "csv-mixed" << false << true << qint64(36) << "" << 0;
    QTest::newRow("xlsx openpyxl, date serial, hidden sheet") << "xlsx" << false << true << qint64(36) << "" << 0;
    // The hidden sheet is chosen by name in importCases. Its 编号 header is unknown, so the import
    // stops at row 1.
    QTest::newRow("xlsx hidden sheet named") << "xlsx-hidden-named" << false << false << qint64(0) << "不认识的表头“编号”" << 1;
    QTest::newRow("xlsx formulas (cached values)") << "xlsx-formula" << false << true << qint64(36) << "" << 0;
    // 30000 rows split alternately over 30001 and 30002, so 15000 each, which the last check of
    // importCases expects.
    QTest::newRow("many rows") << "many" << false << true << qint64(30000) << "" << 0;
    // Row 0 marks a problem with the whole file rather than with one row.
    QTest::newRow("empty file") << "empty" << false << false << qint64(0) << "是空的" << 0;
    QTest::newRow("only headers") << "header-only" << false << false << qint64(0) << "只有表头" << 0;
    QTest::newRow("unknown header") << "unknown-header" << false << false << qint64(0) << "不认识的表头“出生日期”" << 1;
    QTest::newRow("missing column") << "missing-column" << false << false << qint64(0) << "缺少必需的列" << 1;
    QTest::newRow("value without header") << "extra-value" << false << false << qint64(0) << "没有可识别的表头" << 5;
    QTest::newRow("merged cells") << "merged" << false << false << qint64(0) << "合并单元格 E2:E5" << 2;
    QTest::newRow("学籍号 as a number") << "number-id" << false << false << qint64(0) << "以数字形式保存" << 2;
    QTest::newRow("准考证号 in scientific notation") << "scientific" << false << false << qint64(0) << "科学计数法" << 3;
    QTest::newRow("header repeated mid-file") << "repeated-header" << false << false << qint64(0) << "表头在此行重复出现" << 14;
    QTest::newRow("header repeated, skip invalid") << "repeated-header" << true << true << qint64(36) << "表头在此行重复出现" << 14;
    QTest::newRow("duplicate 学籍号") << "duplicate" << false << false << qint64(0) << "与第 2 行重复" << 6;
    QTest::newRow("unknown school") << "unknown-school" << false << false << qint64(0) << "不在本项目的学校中" << 4;
    // rows[2] is a 30001 student, so skipping it leaves 35 students and 11 in 30001.
    QTest::newRow("bad gender, skip invalid") << "gender" << true << true << qint64(35) << "性别“M”无效" << 3;
    QTest::newRow("name too long") << "long-name" << false << false << qint64(0) << "内容过长：51 个字" << 2;
    QTest::newRow("unclosed quote") << "unclosed" << false << false << qint64(0) << "引号没有闭合" << 38;
    QTest::newRow("zip bomb") << "bomb" << false << false << qint64(0) << "压缩炸弹" << 0;
}

void TestDistrict::importCases()
{
    QFETCH(QString, kind);
    QFETCH(bool, skipInvalid);
    QFETCH(bool, written);
    QFETCH(qint64, stored);
    QFETCH(QString, problem);
    QFETCH(int, problemRow);
    // A null m_db means the backend is unavailable and the test is skipped; otherwise the school
    // import failed and the test fails.
    if (!freshDistrict()) {
        if (!m_db)
            QSKIP("no database for this backend");
        QFAIL("the schools did not import");
    }
    SheetRows rows = studentRows();
    QString path = m_dir.filePath(QStringLiteral("students.csv"));
    QString expectNote; // a 备注 that must arrive exactly
    auto toJson = [](const SheetRows &r) { return test::jsonSheet(QStringLiteral("学生"), r); };
    if (kind == "csv") {
        test::writeCsv(path, rows);
    } else if (kind == "csv-bom") {
        // UTF-8 with a BOM and LF line ends.
        test::writeCsv(path, rows, "UTF-8", true, "\n");
    } else if (kind == "csv-gb") {
        // A non-ASCII 备注 that must come back exactly after decoding GB18030, with CR-only line
        // ends.
        rows[1][6] = QStringLiteral("随班就读");
        expectNote = rows[1][6];
        test::writeCsv(path, rows, "GB18030", false, "\r");
    } else if (kind == "csv-mixed") {
        // The note holds a comma, quotes and an embedded CRLF. csvField quotes it, and the import
        // must keep it in one field without splitting the row.
        rows[1][6] = QStringLiteral("住校, 周末\"回家\"\r\n见附表");
        expectNote = rows[1][6];
        QString text;
        const char *ends[] = {"\r\n", "\n", "\r"};
        for (size_t i = 0; i < rows.size(); ++i) {
            QStringList f;
            for (const QString &v : rows[i])
                f << test::csvField(v);
            // Line ends cycle by row: row 0 ends in CRLF, row 1 in LF, row 2 in CR, row 3 in CRLF
            // again, and so on.
            text += f.join(u',') + QLatin1String(ends[i % 3]);
        }
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(text.toUtf8());
    } else if (kind == "xlsx" || kind == "xlsx-formula" || kind == "xlsx-hidden-named") {
        path = m_dir.filePath(QStringLiteral("students.xlsx"));
        QJsonObject sheet = toJson(rows);
        QJsonArray data = sheet["rows"].toArray();
        // 学号 as numbers (allowed), a date in 备注 (a date serial in the file).
        for (int r = 1; r < data.size(); ++r) {
            QJsonArray row = data[r].toArray();
            // Turns 学号 into a JSON number, so it is stored as a number cell.
            row[5] = row[5].toString().toInt();
            if (r == 1)
                row[6] = QJsonObject{{"date", "2010-05-01"}};
            if (kind == "xlsx-formula" && r == 2)
                row[2] = QJsonObject{{"f", "=\"欧阳\"&\"修\""}};
            data[r] = row;
        }
        sheet["rows"] = data;
        // A hidden sheet before it, with headers nobody knows: ignored.
        const QJsonObject hidden = test::jsonSheet(QStringLiteral("旧名单"), {{"编号", "内容"}, {"1", "x"}}, {}, true);
        // The hidden sheet goes first. The import must pass over it, read 学生, and report 旧名单 as
        // hidden.
        QVERIFY(test::writeXlsx(path, {hidden, sheet}));
        // The date cell in row 1 must come back in 备注 as this text.
        expectNote = QStringLiteral("2010-05-01");
        if (kind == "xlsx-formula") {
            // openpyxl stores no cached values: let LibreOffice compute and store them.
            QTemporaryDir out;
            // The converted file replaces the openpyxl one at the same path, so the import below
            // reads LibreOffice's output. The test is skipped when conversion fails.
            const QString converted = test::sofficeConvert(path, QStringLiteral("xlsx"), out.path());
            if (converted.isEmpty())
                QSKIP("LibreOffice could not convert the workbook");
            QFile::remove(path);
            QVERIFY(QFile::copy(converted, path));
        }
    } else if (kind == "many") {
        // Ids are "L" plus i padded to eight digits. Odd i goes to 30001 and even i to 30002, in
        // classes 1 to 20, with 学号 left empty.
        SheetRows many = {studentHeader};
        for (int i = 0; i < 30000; ++i)
            many.push_back({i % 2 ? "30001" : "30002", QStringLiteral("L%1").arg(i, 8, 10, QLatin1Char('0')),
                            QStringLiteral("学生%1").arg(i), "男", QStringLiteral("九年级(%1)班").arg(i % 20 + 1),
                            QString(), QString()});
        test::writeCsv(path, many);
    } else if (kind == "empty") {
        // Opening for writing creates a zero-byte file, which is closed when f leaves scope.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (kind == "header-only") {
        test::writeCsv(path, {studentHeader});
    } else if (kind == "unknown-header") {
        rows[0][6] = QStringLiteral("出生日期");
        test::writeCsv(path, rows);
    } else if (kind == "missing-column") {
        // Drops 性别 from the header and from every data row alike.
        for (QStringList &r : rows)
            r.removeAt(3);
        test::writeCsv(path, rows);
    } else if (kind == "extra-value") {
        rows[4] << QStringLiteral("多出的值");
        test::writeCsv(path, rows);
    } else if (kind == "merged") {
        path = m_dir.filePath(QStringLiteral("students.xlsx"));
        QJsonObject sheet = toJson(rows);
        // The merge range is passed through the JSON to makexlsx.py.
        sheet["merge"] = QJsonArray{"E2:E5"};
        QVERIFY(test::writeXlsx(path, {sheet}));
    } else if (kind == "number-id") {
        path = m_dir.filePath(QStringLiteral("students.xlsx"));
        for (size_t i = 1; i < rows.size(); ++i)
            rows[i][1] = QStringLiteral("62010220100%1").arg(i, 7, 10, QLatin1Char('0'));
        QVERIFY(test::writeXlsx(path, {test::jsonSheet(QStringLiteral("学生"), rows, {1})}));
    } else if (kind == "scientific") {
        for (QStringList &r : rows)
            r << QString();
        rows[0][7] = QStringLiteral("准考证号");
        rows[2][7] = QStringLiteral("6.20102E+17");
        test::writeCsv(path, rows);
    } else if (kind == "repeated-header") {
        rows.insert(rows.begin() + 13, studentHeader);
        test::writeCsv(path, rows);
    } else if (kind == "duplicate") {
        rows[5][1] = rows[1][1];
        test::writeCsv(path, rows);
    } else if (kind == "unknown-school") {
        rows[3][0] = QStringLiteral("99999");
        test::writeCsv(path, rows);
    } else if (kind == "gender") {
        rows[2][3] = QStringLiteral("M");
        test::writeCsv(path, rows);
    } else if (kind == "long-name") {
        rows[1][2] = QString(51, QChar(u'名'));
        test::writeCsv(path, rows);
    } else if (kind == "unclosed") {
        test::writeCsv(path, rows);
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        // The appended line opens a quote in the name field and never closes it.
        f.write("30001,G999,\"没闭合,男,八年级(1)班,1,\r\n");
    } else if (kind == "bomb") {
        path = m_dir.filePath(QStringLiteral("students.xlsx"));
        QVERIFY(test::runTool("/usr/bin/python3", {qEnvironmentVariable("KV_SOURCE_DIR") + "/tests/admin/zipbomb.py", path}));
    }

    ImportOptions options;
    options.skipInvalid = skipInvalid;
    if (kind == "xlsx-hidden-named")
        options.read.sheet = QStringLiteral("旧名单"); // a hidden sheet is read when named
    const ImportResult r = importFile(*m_conn, testProject(), ImportKind::Students, path, options);
    QStringList reasons;
    // Every problem as "row:column reason", shown when a check fails.
    for (const Problem &p : r.problems)
        reasons << QStringLiteral("%1:%2 %3").arg(p.row).arg(p.column, p.reason);
    QCOMPARE(r.written, written);
    QCOMPARE(students(), stored);
    if (problem.isEmpty()) {
        QVERIFY2(r.problems.empty(), qPrintable(reasons.join(u'\n')));
    } else {
        // Finds the first problem whose reason contains the expected text, then checks its row and
        // that it names the imported path.
        const auto hit = std::find_if(r.problems.begin(), r.problems.end(),
                                      [&](const Problem &p) { return p.reason.contains(problem); });
        QVERIFY2(hit != r.problems.end(), qPrintable(reasons.join(u'\n')));
        QCOMPARE(hit->row, problemRow);
        QCOMPARE(hit->file, path);
    }
    // The note is checked only when the file was written, using the 学籍号 of the first student.
    if (!expectNote.isEmpty() && written)
        QCOMPARE(student("BZ", rows[1][1]), expectNote);
    if (kind == "xlsx-formula")
        QCOMPARE(student("NAME", rows[2][1]), QStringLiteral("欧阳修"));
    if (kind == "xlsx" || kind == "xlsx-formula") {
        QCOMPARE(r.read.sheet, QStringLiteral("学生"));
        QCOMPARE(r.read.hiddenSheets, QStringList{"旧名单"});
        // rows[3] has 学号 3, stored as a number in the xlsx. It must come back as "3".
        QCOMPARE(student("STDENT_NO", rows[3][1]), QStringLiteral("3"));
    }
    // SELECTEDCOUNT follows what was stored for 30001: 12, 11 when the bad-gender row was skipped,
    // 15000 for the many-rows file.
    if (written)
        QCOMPARE(count(*m_conn, "SELECT SELECTEDCOUNT FROM qxzxxxxx WHERE school_code = '30001'"),
                 kind == "many" ? 15000 : 12 - (kind == "gender" ? 1 : 0));
}

// A corrected file changes the rows that differ, reports the ones it lacks, and removes them
// only when asked.
void TestDistrict::reimportUpdatesByKey()
{
    if (!freshDistrict())
        QSKIP("no database for this backend");
    const QString path = m_dir.filePath(QStringLiteral("students.csv"));
    SheetRows rows = studentRows();
    test::writeCsv(path, rows);
    QVERIFY(importFile(*m_conn, testProject(), ImportKind::Students, path, {}).written);
    // Kept to show that an update keeps the row's _id rather than replacing the row.
    const QString idBefore = student("_id", rows[1][1]);

    const QString gone = rows[3][1];
    rows[1][2] = QStringLiteral("张三丰");
    rows[2][4] = QStringLiteral("八年级(3)班");
    // Name changed in rows[1], class changed in rows[2], rows[3] removed. The next import should
    // report 2 updated, 33 unchanged and 1 missing.
    rows.erase(rows.begin() + 3);
    test::writeCsv(path, rows);
    ImportResult r = importFile(*m_conn, testProject(), ImportKind::Students, path, {});
    QVERIFY(r.written);
    QCOMPARE(r.updated, 2);
    QCOMPARE(r.unchanged, 33);
    QCOMPARE(r.inserted, 0);
    QCOMPARE(r.removed, 0);
    QCOMPARE(r.missing.size(), 1);
    // A missing entry begins with the 学籍号 of the removed student.
    QVERIFY(r.missing.front().startsWith(gone));
    QCOMPARE(student("NAME", rows[1][1]), QStringLiteral("张三丰"));
    QCOMPARE(student("_id", rows[1][1]), idBefore);
    // Still 36: without removeMissing a missing student is only reported.
    QCOMPARE(students(), 36);

    ImportOptions remove;
    remove.removeMissing = true;
    // Same file with removeMissing. The names were already updated, so only the removal counts and
    // 30001 drops to 11.
    r = importFile(*m_conn, testProject(), ImportKind::Students, path, remove);
    QCOMPARE(r.removed, 1);
    QCOMPARE(r.updated, 0);
    QCOMPARE(students(), 35);
    QCOMPARE(count(*m_conn, "SELECT SELECTEDCOUNT FROM qxzxxxxx WHERE school_code = '30001'"), 11);

    // A school cannot change level, and one with students is not removed.
    SheetRows schools = schoolRows();
    // 40001 is changed from 小学 to 中学, and 30001, which still has 11 students, is left out of the
    // file. Both are refused with removeMissing set, and nothing is written.
    schools[3][4] = QStringLiteral("中学");
    schools.erase(schools.begin() + 1);
    const QString schoolFile = m_dir.filePath(QStringLiteral("schools2.csv"));
    test::writeCsv(schoolFile, schools);
    r = importFile(*m_conn, testProject(), ImportKind::Schools, schoolFile, remove);
    QVERIFY(!r.written);
    QStringList reasons;
    for (const Problem &p : r.problems)
        reasons << p.reason;
    QVERIFY2(reasons.join(u'\n').contains("学段不能改为中学"), qPrintable(reasons.join(u'\n')));
    QVERIFY2(reasons.join(u'\n').contains("还有 11 名学生，不能删除"), qPrintable(reasons.join(u'\n')));
}

// Once a school's tickets are printed, a new file does not move its students unless forced.
void TestDistrict::printedTicketsAreKept()
{
    if (!freshDistrict())
        QSKIP("no database for this backend");
    const QString path = m_dir.filePath(QStringLiteral("students.csv"));
    SheetRows rows = studentRows();
    test::writeCsv(path, rows);
    QVERIFY(importFile(*m_conn, testProject(), ImportKind::Students, path, {}).written);
    // Arranging gives every student a value in kh, so the printed school's student has one to
    // keep.
    arrangeSeats(*m_conn, testProject());
    const QString stuid = rows[1][1]; // school 30001
    const QString kh = student("kh", stuid);
    QVERIFY(!kh.isEmpty());
    // A print log row as if 30001's tickets were printed (2 copies of 3 pages). The timestamp
    // literal is typed on PostgreSQL and plain text on SQLite.
    m_conn->execute(QStringLiteral("INSERT INTO kv_print_log (printed_at, account, school_code, school_name, "
                                   "template, title, printer, copies, pages) VALUES (%1, 'zx30001', '30001', "
                                   "'城关区育英中学', 'zkzmn.fr3', '准考证-城关区育英中学', 'PDF', 2, 3)")
                    .arg(m_conn->dialect() == Dialect::Postgres ? "TIMESTAMP '2024-05-10 09:00:00'"
                                                                : "'2024-05-10 09:00:00'"));
    // Adds 准考证号, 考场号 and 座位号. Only rows[1] (30001) and rows[13] (30002) get values; all other
    // cells stay empty.
    for (QStringList &r : rows)
        r << QString() << QString() << QString();
    rows[0][7] = QStringLiteral("准考证号");
    rows[0][8] = QStringLiteral("考场号");
    rows[0][9] = QStringLiteral("座位号");
    rows[1][7] = QStringLiteral("X0001");
    rows[1][8] = QStringLiteral("7");
    rows[1][9] = QStringLiteral("1");
    rows[13][7] = QStringLiteral("X0002"); // school 30002: not printed, takes the new number
    test::writeCsv(path, rows);
    ImportResult r = importFile(*m_conn, testProject(), ImportKind::Students, path, {});
    QVERIFY(r.written);
    // Every student of the printed school keeps what the file would change (for the others
    // the file's empty cells would clear them); the one given a new number is among them.
    QCOMPARE(r.keptPrinted.size(), 12);
    QVERIFY(r.keptPrinted.join(u'\n').contains(kh));
    QCOMPARE(student("kh", stuid), kh);
    QCOMPARE(student("kh", rows[13][1]), QStringLiteral("X0002"));

    ImportOptions force;
    force.force = true;
    // force applies the file even to the printed school.
    r = importFile(*m_conn, testProject(), ImportKind::Students, path, force);
    QVERIFY(r.keptPrinted.isEmpty());
    QCOMPARE(student("kh", stuid), QStringLiteral("X0001"));
    // 考场号 "7" from the file is stored as two digits.
    QCOMPARE(student("EXAMROOMNUM", stuid), QStringLiteral("07"));

    // Schools come in code order, so 30001 is first. It has one logged print, and 6 sheets is 2
    // copies times 3 pages from the log row.
    const auto status = examStatus(*m_conn, testProject(), QString::fromLatin1(defaultCreateUser));
    QCOMPARE(status.size(), size_t(3));
    QCOMPARE(status[0].code, QStringLiteral("30001"));
    QCOMPARE(status[0].ticketPrints, 1);
    QCOMPARE(status[0].ticketSheets, 6);
    QCOMPARE(status[0].students, 12);
    QCOMPARE(status[1].ticketPrints, 0);
}

void TestDistrict::arrangeSeatsAndTickets()
{
    if (!freshDistrict())
        QSKIP("no database for this backend");
    const QString path = m_dir.filePath(QStringLiteral("students.csv"));
    SheetRows rows = studentRows();
    // One student of 30001 comes with a seat of its own: nobody else gets it.
    for (QStringList &r : rows)
        r << QString() << QString();
    rows[0][7] = QStringLiteral("考场号");
    rows[0][8] = QStringLiteral("座位号");
    rows[12][7] = QStringLiteral("1");
    rows[12][8] = QStringLiteral("2");
    test::writeCsv(path, rows);
    QVERIFY(importFile(*m_conn, testProject(), ImportKind::Students, path, {}).written);

    Project p = testProject();
    // Rooms of five seats at most.
    p.roomSize = 5;
    const ArrangeResult r = arrangeSeats(*m_conn, p);
    // 35 seated, because 卫东 already had a seat, and all 36 get a number. Nine rooms matches three
    // rooms of at most five for each school's twelve students.
    QCOMPARE(r.seated, 35);
    QCOMPARE(r.numbered, 36);
    QCOMPARE(r.rooms, 9);
    // Never two students on one seat, every student numbered.
    QCOMPARE(count(*m_conn, "SELECT count(*) FROM (SELECT groupid, EXAMROOMNUM, EXAMROOMSEATNUM FROM zxxsxx "
                            "GROUP BY groupid, EXAMROOMNUM, EXAMROOMSEATNUM HAVING count(*) > 1) d"), 0);
    QCOMPARE(count(*m_conn, "SELECT count(*) FROM zxxsxx WHERE kh IS NULL OR EXAMROOMNUM IS NULL"), 0);
    // Class (1) of 30001 by pinyin: 陈一 李四 王五 张三; seat 01/02 was taken from the file.
    const ResultSet first = m_conn->query(
            "SELECT NAME, EXAMROOMNUM, EXAMROOMSEATNUM, kh, MONITORNUM FROM zxxsxx WHERE groupid = '30001' "
            "ORDER BY MONITORNAME_art, orderby_art");
    QStringList seen;
    for (size_t i = 0; i < 5; ++i)
        seen << first.rows[i][0].toString() + u'@' + first.rows[i][1].toString() + u'/' + first.rows[i][2].toString();
    // Class (1) in pinyin order is 陈 李 王 张, which differs from code point order. 卫东 holds seat
    // 01/02 from the file, so the others fill 01, 03, 04 and 05 around it.
    QCOMPARE(seen, (QStringList{"陈一@01/01", "卫东@01/02", "李四@01/03", "王五@01/04", "张三@01/05"}));
    QCOMPARE(first.rows[0][3].toString(), QStringLiteral("2024300010101"));
    QCOMPARE(first.rows[0][4].toString(), QStringLiteral("01"));

    // Running it again changes nothing.
    const auto snapshot = [&] {
        QStringList all;
        for (const char *t : {"zxxsxx", "xxxsxx"})
            for (const Row &row : m_conn->query(QStringLiteral("SELECT STUID, EXAMROOMNUM, EXAMROOMSEATNUM, kh, "
                                                               "orderby, orderby_art FROM %1 ORDER BY STUID")
                                                .arg(QLatin1String(t))).rows) {
                QStringList cells;
                for (const QVariant &v : row)
                    cells << v.toString();
                all << cells.join(u'|');
            }
        return all;
    };
    const QStringList before = snapshot();
    const ArrangeResult again = arrangeSeats(*m_conn, p);
    QCOMPARE(again.seated, 0);
    QCOMPARE(again.numbered, 0);
    QCOMPARE(snapshot(), before);

    // A pattern that cannot tell students apart is refused and writes nothing.
    m_conn->executeScript("UPDATE zxxsxx SET kh = NULL, EXAMROOMNUM = NULL, EXAMROOMSEATNUM = NULL");
    Project bad = p;
    // Without a per-student part, every student of a school gets the same number, so the pattern
    // is refused.
    bad.ticketPattern = QStringLiteral("{year}{school}");
    try {
        arrangeSeats(*m_conn, bad);
        QFAIL("a clashing pattern was accepted");
    } catch (const Error &e) {
        QVERIFY2(e.message().contains(QStringLiteral("已被其他学生使用")), qPrintable(e.message()));
    }
    // The refusal left no numbers behind in zxxsxx.
    QCOMPARE(count(*m_conn, "SELECT count(*) FROM zxxsxx WHERE kh IS NOT NULL"), 0);
    // {region} and {school} are filled from the arguments, and {seq:4} pads 17 to 0017.
    QCOMPARE(ticketNumber(QStringLiteral("{region}-{school}-{seq:4}"), p, "620102", "30001", 3, 4, 17),
             QStringLiteral("620102-30001-0017"));
}

void TestDistrict::accountsAndLetters()
{
    if (!freshDistrict())
        QSKIP("no database for this backend");
    const QString createUser = QString::fromLatin1(defaultCreateUser);
    // One account per school. The issue is committed explicitly afterwards.
    std::vector<IssuedAccount> issued = issueAccounts(*m_conn, testProject(), cheapHasher(), createUser);
    m_conn->commit();
    QCOMPARE(issued.size(), size_t(3));
    // The prefix follows the school's level here: 30001 (中学) gets zx and 40001 (小学) gets xx, each
    // followed by the school code.
    QCOMPARE(issued[0].account, QStringLiteral("zx30001"));
    QCOMPARE(issued[2].account, QStringLiteral("xx40001"));
    // Ten letters or digits, none of the characters 0, O, 1, l or I.
    static const QRegularExpression plain(QStringLiteral("^[a-zA-Z0-9]{10}$"));
    static const QRegularExpression lookAlike(QStringLiteral("[0O1lI]"));
    for (const IssuedAccount &a : issued) {
        QVERIFY(plain.match(a.password).hasMatch());
        QVERIFY2(!lookAlike.match(a.password).hasMatch(), qPrintable(a.password));
    }
    const QString stored = one(*m_conn, "SELECT PWD FROM USER_INFO WHERE USR = 'zx30001'");
    // The stored value is an argon2id encoding. Neither the password nor its MD5 appears in it,
    // and it verifies against the MD5 of the password.
    QVERIFY(stored.startsWith(QStringLiteral("$argon2id$")));
    QVERIFY(!stored.contains(issued[0].password) && !stored.contains(md5(issued[0].password)));
    QVERIFY(cheapHasher().verify(stored.toLatin1(), md5(issued[0].password)));
    // The 小学 account gets DEPTID 1, while the sign-in query below uses deptid '2' for zx30001.
    QCOMPARE(one(*m_conn, "SELECT DEPTID FROM USER_INFO WHERE USR = 'xx40001'"), QStringLiteral("1"));

    // A second run issues nothing; a reset changes one school's password only.
    QVERIFY(issueAccounts(*m_conn, testProject(), cheapHasher(), createUser).empty());
    // The second issue returns nothing; the rollback discards what that call left open before the
    // reset starts.
    m_conn->rollback();
    // The new password verifies and the first one no longer does, and the account count stays at
    // 3.
    const IssuedAccount reset = resetAccount(*m_conn, testProject(), "30001", cheapHasher(), createUser);
    m_conn->commit();
    const QString after = one(*m_conn, "SELECT PWD FROM USER_INFO WHERE USR = 'zx30001'");
    QVERIFY(cheapHasher().verify(after.toLatin1(), md5(reset.password)));
    QVERIFY(!cheapHasher().verify(after.toLatin1(), md5(issued[0].password)));
    QCOMPARE(count(*m_conn, "SELECT count(*) FROM USER_INFO"), 3);

    // The letters: one page a school, the passwords readable, a well-formed PDF.
    const QString pdf = m_dir.filePath(QStringLiteral("letters.pdf"));
    // Letters for the first issued passwords; the reset one is not among them.
    writeAccountLetters(pdf, qEnvironmentVariable("KV_SOURCE_DIR") + QStringLiteral("/templates/zhtzs.fr3"),
                        issued, testProject().name, QStringLiteral("https://exam.example.org:8443"));
    // The letters hold passwords, so group and others must not be able to read the file.
    QCOMPARE(QFile(pdf).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
    QString info, text;
    QVERIFY(test::runTool("/usr/bin/pdfinfo", {pdf}, &info));
    // One page per school, so three pages.
    QVERIFY2(info.contains(QRegularExpression("Pages:\\s+3\\b")), qPrintable(info));
    QVERIFY(test::runTool("/usr/bin/pdftotext", {"-layout", pdf, "-"}, &text));
    for (const IssuedAccount &a : issued) {
        QVERIFY2(text.contains(a.account) && text.contains(a.password) && text.contains(a.schoolName),
                 qPrintable(text));
    }
    QVERIFY(text.contains("https://exam.example.org:8443"));
    QVERIFY(text.contains("修改密码"));
    KV_VERIFY_PDF(pdf);
}

// From the office's spreadsheets (written by LibreOffice) through the program to a school
// that signs in with its issued password and reads its students with the workspace's query.
void TestDistrict::districtFromOfficeSpreadsheets()
{
    QString skip;
    auto db = test::TestDatabase::create(&skip);
    if (!db)
        QSKIP(qPrintable(skip));
    QTemporaryDir dir;
    const QStringList dbArgs = db->isPostgres() ? QStringList{"--pg", db->location()}
                                                : QStringList{"--sqlite", db->location()};
    // init needs a project name and date; a second init on the same database exits with 5.
    Run r = runAdmin(dbArgs + QStringList{"init", "--name", "2024年质量监测", "--date", "2024-05-20"});
    QVERIFY2(r.code == 0, qPrintable(r.err));
    QCOMPARE(runAdmin(dbArgs + QStringList{"init", "--name", "again"}).code, 5);

    const QString schoolsCsv = dir.filePath("学校名单.csv");
    const QString studentsCsv = dir.filePath("学生名单.csv");
    test::writeCsv(schoolsCsv, schoolRows());
    test::writeCsv(studentsCsv, studentRows());
    // LibreOffice writes the same base name with the new extension into dir; both conversions must
    // succeed or the test is skipped.
    const QString schoolsXlsx = test::sofficeConvert(schoolsCsv, "xlsx", dir.path());
    const QString studentsXls = test::sofficeConvert(studentsCsv, "xls", dir.path());
    if (schoolsXlsx.isEmpty() || studentsXls.isEmpty())
        QSKIP("LibreOffice could not convert the spreadsheets");

    // Students before schools: exit 3, nothing written, and a report named after the file placed
    // beside it.
    r = runAdmin(dbArgs + QStringList{"import", "students", studentsXls});
    QCOMPARE(r.code, 3); // no schools yet: nothing written, a report beside the file
    QVERIFY(r.err.contains("不在本项目的学校中"));
    QFile report(dir.filePath("学生名单-问题报告.csv"));
    QVERIFY(report.open(QIODevice::ReadOnly));
    // The report is a UTF-8 CSV with a BOM, starting with its header line.
    QVERIFY(report.readAll().startsWith("\xEF\xBB\xBF文件,工作表,行,列,原因"));

    r = runAdmin(dbArgs + QStringList{"import", "schools", schoolsXlsx});
    QVERIFY2(r.code == 0, qPrintable(r.err + r.out));
    r = runAdmin(dbArgs + QStringList{"import", "students", studentsXls});
    QVERIFY2(r.code == 0, qPrintable(r.err + r.out));
    QVERIFY2(r.out.contains("新增 36"), qPrintable(r.out));
    r = runAdmin(dbArgs + QStringList{"arrange"});
    QVERIFY2(r.code == 0, qPrintable(r.err + r.out));

    QFile gateJson(dir.filePath("gate.json"));
    QVERIFY(gateJson.open(QIODevice::WriteOnly));
    // A random role name, so repeated runs on one PostgreSQL cluster do not collide. It is dropped
    // at the end.
    const QString role = QStringLiteral("kv_client_adm%1").arg(QRandomGenerator::global()->generate() % 100000);
    // The gate config names the client role and sets cheap hashing for sign-in.
    gateJson.write(QStringLiteral(R"({"postgresClientRole": "%1", "signIn": {"hashOpsLimit": 1, "hashMemLimitKiB": 8192}})")
                   .arg(role).toUtf8());
    gateJson.close();
    const QString letters = dir.filePath("letters.pdf");
    r = runAdmin(dbArgs + QStringList{"accounts", "--letters", letters, "--gate-config", gateJson.fileName(),
                                   "--template", qEnvironmentVariable("KV_SOURCE_DIR") + "/templates/zhtzs.fr3"});
    QVERIFY2(r.code == 0, qPrintable(r.err + r.out));
    // Every school already has an account, so nothing is issued, no letters file is made, and the
    // exit code is still 0.
    r = runAdmin(dbArgs + QStringList{"accounts", "--letters", dir.filePath("none.pdf")});
    QCOMPARE(r.code, 0);
    QVERIFY(!QFile::exists(dir.filePath("none.pdf")));
    r = runAdmin(dbArgs + QStringList{"status"});
    QVERIFY2(r.code == 0 && r.out.contains("3 所学校，36 名学生"), qPrintable(r.out + r.err));

    // The password exists only in the letter.
    QString text;
    QVERIFY(test::runTool("/usr/bin/pdftotext", {"-layout", letters, "-"}, &text));
    // Reads the ten-character password that follows 初始密码 after zx30001. DotMatchesEverythingOption
    // lets the match span the lines of the layout text.
    const auto m = QRegularExpression("zx30001\\s+.*?初始密码\\s+([A-Za-z0-9]{10})",
                                      QRegularExpression::DotMatchesEverythingOption).match(text);
    QVERIFY2(m.hasMatch(), qPrintable(text));
    const QString password = m.captured(1);

    DataServiceConfig cfg;
    // Port 0 lets the service pick a free port, which start returns for the client.
    cfg.port = 0;
    cfg.threads = 4;
    cfg.gate = gateJson.fileName();
    std::shared_ptr<Storage> storage = db->storage();
    {
        DataService service(storage, cfg);
        service.setCallLog([](const CallLogEntry &) {});
        httplib::Client http("127.0.0.1", service.start());
        http.set_read_timeout(30);
        std::string session;
        // Sends one SELECT with the current session header, if any, and keeps the session from
        // each reply. HTTP failure becomes an exception value with the status, or 0 when no reply
        // came.
        auto select = [&](const QString &sql) {
            RtcRequest req{QStringLiteral("SELECT"), {}};
            req.params.setText(QStringLiteral("sql"), sql);
            httplib::Headers headers;
            if (!session.empty())
                headers.emplace(sessionHeader, session);
            auto res = http.Post("/dbservice", headers, encodeRequest(req).toStdString(), rtcContentType);
            if (!res || res->status != 200)
                return RtcValue::fromException(QStringLiteral("http %1").arg(res ? res->status : 0));
            session = res->get_header_value(sessionHeader);
            return decodeReply(QByteArrayView(res->body.data(), qsizetype(res->body.size())));
        };
        // The sign-in query as the workspace sends it, with the MD5 of the password read from the
        // letter.
        const RtcValue in = select("select * from USER_INFO where USR='zx30001' and PWD='" + md5(password)
                                   + "' and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'");
        QVERIFY2(in.type() == rtc_DataSet, qPrintable(describe(in)));
        QCOMPARE(in.asDataSet().rowCount(), 1);
        QCOMPARE(in.asDataSet().value(0, "user_id").asText(), QStringLiteral("30001"));
        const RtcValue school = select(QStringLiteral(
                "select   SELECTEDCOUNT,SX_SELECTEDCOUNT,school_name,region_name,groupid,region_code,school_code,PWD "
                "from qxzxxxxx where     prj_id='%1' and  school_code='30001' and isselected>0").arg(defaultProjectId));
        QVERIFY2(school.type() == rtc_DataSet, qPrintable(describe(school)));
        QCOMPARE(school.asDataSet().rowCount(), 1);
        QCOMPARE(school.asDataSet().value(0, "SELECTEDCOUNT").asText(), QStringLiteral("12"));
        const RtcValue list = select(QStringLiteral(
                "select groupid,STUID,EXAMROOMSEATNUM,STDENT_NO,NAME,kh,BZ,MONITORNUM,MONITORNAME,orderby,"
                "MONITORNAME_art,orderby_art,BZ,GENDER,SCHOOL_NAME, STDENT_CLASS1,wj_url from zxxsxx where   "
                "GROUPID='30001' and isselected2=1  and prj_id='%1' order by MONITORNAME_art,orderby_art")
                .arg(defaultProjectId));
        QVERIFY2(list.type() == rtc_DataSet, qPrintable(describe(list)));
        const RtcDataSet &ds = list.asDataSet();
        QCOMPARE(ds.rowCount(), 12);
        // Pinyin order puts 陈一 first, and orderby_art numbers the twelve rows 1 to 12 in the
        // listed order.
        QCOMPARE(ds.value(0, "NAME").asText(), QStringLiteral("陈一"));
        QCOMPARE(ds.value(0, "kh").asText(), QStringLiteral("2024300010101"));
        QCOMPARE(ds.value(0, "SCHOOL_NAME").asText(), QStringLiteral("城关区育英中学"));
        for (qsizetype i = 0; i < ds.rowCount(); ++i)
            QCOMPARE(ds.value(i, "orderby_art").asText(), QString::number(i + 1));
        // The wrong password is refused.
        session.clear();
        const RtcValue wrong = select("select * from USER_INFO where USR='zx30001' and PWD='" + md5("demo2023")
                                      + "' and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'");
        // A refusal may come back as an exception or as an empty dataset; both count.
        QVERIFY(wrong.type() == rtc_Exception
                || (wrong.type() == rtc_DataSet && wrong.asDataSet().rowCount() == 0));
        // Stopped inside the block so the service is gone before the cleanup below uses the
        // storage.
        service.stop();
    }
    if (db->isPostgres()) {
        try {
            // Objects owned by the role are dropped through the test database, then the role
            // itself through a connection to KV_TEST_PG.
            storage->connect()->executeScript(QStringLiteral("DROP OWNED BY %1 CASCADE").arg(role));
            PgStorage(qEnvironmentVariable("KV_TEST_PG")).connect()->executeScript(
                    QStringLiteral("DROP ROLE IF EXISTS %1").arg(role));
        } catch (const StorageError &) {
            // A role left behind costs nothing: the cluster is thrown away after the run.
        }
    }
}

// A backup taken while offices submit changes holds every change committed before it began
// and passes the integrity check; restoring it is refused while the service program serves
// the database, and done after it stopped.
void TestDistrict::backupDuringSubmitLoad()
{
    // This test only runs on SQLite.
    if (test::TestDatabase::wantsPostgres())
        QSKIP("PostgreSQL is backed up with pg_dump (docs/operations.md)");
    QTemporaryDir dir;
    const QString file = dir.filePath("exam.sqlite");
    {
        // create = true makes the file. The block closes the connection before the service opens
        // the same file.
        auto conn = SqliteStorage(file, true).connect();
        initExam(*conn, testProject());
    }
    DataServiceConfig cfg;
    cfg.port = 0;
    cfg.threads = 8;
    auto service = std::make_unique<DataService>(std::make_shared<SqliteStorage>(file), cfg);
    service->setCallLog([](const CallLogEntry &) {});
    const int port = service->start();

    // Offices insert students one SUBMIT at a time; each records what the service confirmed.
    std::atomic<bool> stop{false};
    std::mutex lock;
    QSet<QString> confirmed;
    // Each loop sends one SUBMIT holding one new row and records the id only if the service
    // confirmed it.
    auto office = [&](int n) {
        httplib::Client http("127.0.0.1", port);
        const QList<RtcFieldDef> fields = {{"_id", ft_WideString, 24, true}, {"prj_id", ft_WideString, 24, true},
                                           {"groupid", ft_WideString, 20, true}, {"STUID", ft_WideString, 20, false}};
        for (int i = 0; !stop; ++i) {
            // n as 8 hex digits plus i as 16 hex digits gives the 24 characters _id allows. For
            // example n = 1, i = 2 gives "00000001" followed by "0000000000000002". STUID takes
            // its last 20 characters.
            const QString id = QStringLiteral("%1%2").arg(n, 8, 16, QLatin1Char('0')).arg(i, 16, 16, QLatin1Char('0'));
            RtcArray codes;
            codes.append(RtcValue::fromInteger(1));
            RtcDataSet images;
            for (const RtcFieldDef &f : fields)
                images.addField(f);
            images.appendRow({RtcValue::fromText(id), RtcValue::fromText(defaultProjectId),
                              RtcValue::fromText("30001"), RtcValue::fromText(id.right(20))});
            // The Delta is an array holding the code list and the dataset of row images, in that
            // order.
            RtcArray log;
            log.append(RtcValue(std::move(codes)));
            log.append(RtcValue(std::move(images)));
            RtcRequest req{QStringLiteral("SUBMIT"), {}};
            req.params.setText(QStringLiteral("TBNAME"), QStringLiteral("zxxsxx"));
            req.params.setText(QStringLiteral("KEYFIELDS"), QString());
            req.params.set(QStringLiteral("Delta"), RtcValue(std::move(log)));
            auto res = http.Post("/dbservice", encodeRequest(req).toStdString(), rtcContentType);
            // Confirmed means HTTP 200 and a reply that is not an exception. The set is shared by
            // four threads, hence the lock.
            if (res && res->status == 200
                && decodeReply(QByteArrayView(res->body.data(), qsizetype(res->body.size()))).type() != rtc_Exception) {
                std::lock_guard g(lock);
                confirmed.insert(id);
            }
        }
    };
    std::vector<std::thread> offices;
    for (int n = 0; n < 4; ++n)
        offices.emplace_back(office, n);
    // Lets the load run for half a second, then copies what was confirmed before the backup
    // starts.
    QTest::qWait(500);
    QSet<QString> before;
    {
        std::lock_guard g(lock);
        before = confirmed;
    }
    const QString backup = dir.filePath("backup.sqlite");
    // Taken while the offices keep submitting, with load continuing another 200 ms afterwards.
    backupSqlite(file, backup);
    QTest::qWait(200);
    stop = true;
    for (std::thread &t : offices)
        t.join();
    service->stop();
    service.reset();
    // More than ten confirmed rows before the backup, so the containment check below has something
    // to show.
    QVERIFY(before.size() > 10);
    QCOMPARE(sqliteIntegrity(backup), QStringLiteral("ok"));
    QSet<QString> held;
    {
        auto conn = SqliteStorage(backup).connect();
        for (const Row &r : conn->query("SELECT _id FROM zxxsxx").rows)
            held.insert(r[0].toString());
    }
    // On failure the message gives how many confirmed rows the backup lacks.
    QVERIFY2(held.contains(before), qPrintable(QString::number((before - held).size())));
    QVERIFY(held.size() <= confirmed.size());

    // Restoring: refused while the service program serves the file.
    QProcess dbservice;
    // The service program on the same file, on port 0 with its own call log. Its first output must
    // contain "http on" before restore is tried.
    dbservice.start(QStringLiteral(KV_DBSERVICE_PATH), {"--sqlite", file, "--port", "0", "--log", dir.filePath("calls.log")});
    QVERIFY(dbservice.waitForReadyRead(20000));
    QVERIFY(QString::fromUtf8(dbservice.readAllStandardOutput()).contains("http on"));
    Run r = runAdmin({"--sqlite", file, "restore", "--from", backup});
    // Exit 5 while the file is served, with the message naming the data service.
    QCOMPARE(r.code, 5);
    QVERIFY2(r.err.contains("数据服务正在使用数据库"), qPrintable(r.err));
    dbservice.terminate();
    QVERIFY(dbservice.waitForFinished(20000));
    // After the service ends, the restore goes through and keeps the replaced database under
    // another name.
    r = runAdmin({"--sqlite", file, "restore", "--from", backup});
    QVERIFY2(r.code == 0, qPrintable(r.err));
    QVERIFY(r.out.contains("原数据库保留为"));
    QCOMPARE(sqliteIntegrity(file), QStringLiteral("ok"));
    auto conn = SqliteStorage(file).connect();
    // The restored file holds exactly the backup's rows.
    QCOMPARE(count(*conn, "SELECT count(*) FROM zxxsxx"), qint64(held.size()));
    // A damaged backup is refused and the database stays.
    QFile broken(dir.filePath("broken.sqlite"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    // 8192 bytes of 'x' are not an SQLite database. The restore exits with 1, and the count
    // through the open connection stays the same.
    broken.write(QByteArray(8192, 'x'));
    broken.close();
    r = runAdmin({"--sqlite", file, "restore", "--from", broken.fileName()});
    QCOMPARE(r.code, 1);
    QCOMPARE(count(*conn, "SELECT count(*) FROM zxxsxx"), qint64(held.size()));
}

// Generates main(), which runs each private slot in turn.
QTEST_MAIN(TestDistrict)
#include "tst_district.moc"
