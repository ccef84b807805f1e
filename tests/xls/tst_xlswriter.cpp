/*
 * Tests XlsWriter by writing .xls workbooks into temporary folders and reading them back through
 * the xlsdump.py script under xlrd, which prints one line per sheet, column width and cell. Rows
 * supplies values through the XlsCellReader callback, which the writer calls for each row and
 * column. The cases cover typed cells and their number formats, shared strings that span several
 * records, rows split across sheets, sheet naming, and replacing and creating files. They also
 * cover error paths that must leave the folder as it was, a file-size limit that makes writes
 * fail, and the refusal of over-long text. An optional case converts the file with soffice and
 * checks the CSV and the printed footer.
 */
#include "compounddocument.h"
#include "kverror.h"
#include "xlswriter.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

using namespace kv;

namespace {

QString script()
{
    return qEnvironmentVariable("KV_SOURCE_DIR") + QStringLiteral("/tests/xls/xlsdump.py");
}

/// The workbook as xlrd reads it (see xlsdump.py); empty when xlrd cannot be run.
QStringList readBack(const QString &path, bool summary = false)
{
    QProcess p;
    QStringList args{script()};
    // With --summary the script prints one line per sheet, with a sum and the last row, instead of
    // every cell; the 70,000-row file uses this.
    if (summary)
        args << QStringLiteral("--summary");
    args << path;
    p.start(QStringLiteral("/usr/bin/python3"), args);
    // Five minutes leaves room for the large file. On failure stderr goes to the log and the empty
    // list makes the comparison fail.
    if (!p.waitForFinished(300000) || p.exitCode() != 0) {
        qWarning().noquote() << p.readAllStandardError();
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

bool haveXlrd()
{
    return QProcess::execute(QStringLiteral("/usr/bin/python3"),
                             {QStringLiteral("-c"), QStringLiteral("import xlrd")}) == 0;
}

/// Rows given as lists of values, read by the writer through a cell reader.
struct Rows
{
    QVector<QVariantList> rows;
    XlsCellReader reader() const
    {
        // The lambda captures this, so the Rows object must outlive the write call. value(c) gives
        // a null QVariant for a column past the end of a row.
        return [this](int r, int c) { return rows[r].value(c); };
    }
};

} // namespace

/// The spreadsheet writer, read back by xlrd (and LibreOffice where it is installed).
class TestXlsWriter : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        if (!haveXlrd())
            QSKIP("python3-xlrd is not installed");
    }

    void typedCellsWithTheirFormats()
    {
        const QVector<XlsColumn> columns{
            {QStringLiteral("姓名"), XlsType::Text},
            {QStringLiteral("count"), XlsType::Integer},
            {QStringLiteral("score"), XlsType::Float},
            {QStringLiteral("fee"), XlsType::Currency},
            {QStringLiteral("born"), XlsType::Date},
            {QStringLiteral("at"), XlsType::Time},
            {QStringLiteral("stamp"), XlsType::DateTime},
            {QStringLiteral("ok"), XlsType::Boolean},
        };
        Rows rows;
        // Three data rows under the caption row give the 4x8 sheet expected below.
        rows.rows = {
            {QStringLiteral("张三丰"), 42, 87.5, 12.25, QDate(2010, 3, 5), QTime(8, 30),
             QDateTime(QDate(2024, 6, 1), QTime(9, 15)), true},
            // Nulls stay empty; values a kind cannot hold stay as their text.
            {QVariant(), QVariant(), QVariant(), QVariant(), QDate(1899, 12, 31), QVariant(),
             QVariant(), false},
            {QStringLiteral("Ünïcode ✓"), qint64(1) << 60, -0.5, QVariant(),
             QDate(1900, 2, 28), QVariant(), QVariant(), QVariant()},
        };
        const QString path = m_dir.filePath(QStringLiteral("typed.xls"));
        XlsWriter().write(path, columns, int(rows.rows.size()), rows.reader());

        const QStringList got = readBack(path);
        // Integer and Float cells share the ######0 format, and booleans are written as the text
        // true or false. A time alone reads back with a zero date. 1899-12-31 and 1900-02-28 come
        // back as text, not dates. Null cells produce no line.
        const QStringList expected{
            "sheet Sheet 1 4x8 footer=Page &P of &N",
            "width 0 2816", "width 1 5376", "width 2 2048", "width 3 2048",
            "width 4 3072", "width 5 1792", "width 6 4608", "width 7 1792",
            "0,0 text 姓名 fmt=General bold=1", "0,1 text count fmt=General bold=1",
            "0,2 text score fmt=General bold=1", "0,3 text fee fmt=General bold=1",
            "0,4 text born fmt=General bold=1", "0,5 text at fmt=General bold=1",
            "0,6 text stamp fmt=General bold=1", "0,7 text ok fmt=General bold=1",
            "1,0 text 张三丰 fmt=General bold=0", "1,1 number 42.0 fmt=######0 bold=0",
            "1,2 number 87.5 fmt=######0 bold=0",
            "1,3 number 12.25 fmt=\"¥\"######0.00 bold=0",
            "1,4 date 2010-03-05T00:00:00 fmt=yyyy-mm-dd bold=0",
            "1,5 date 0000-00-00T08:30:00 fmt=hh:mm bold=0",
            "1,6 date 2024-06-01T09:15:00 fmt=yyyy-mm-dd hh:mm bold=0",
            "1,7 text true fmt=General bold=0",
            "2,4 text 1899-12-31 fmt=General bold=0", "2,7 text false fmt=General bold=0",
            "3,0 text Ünïcode ✓ fmt=General bold=0",
            "3,1 text 1152921504606846976 fmt=General bold=0",
            "3,2 number -0.5 fmt=######0 bold=0",
            "3,4 text 1900-02-28 fmt=General bold=0",
        };
        QCOMPARE(got, expected);
    }

    void sharedStringsAcrossContinueRecords()
    {
        // Many strings, a long Chinese one and a long Latin one overflow the 8224-byte records,
        // splitting between strings and inside them.
        Rows rows;
        QStringList texts;
        // 3000 short strings whose lengths vary with i % 50 are followed by a 20,000-character CJK
        // string, a 9,000-character Latin string, and one half Latin and half CJK. Record
        // boundaries therefore fall between strings and inside strings of both kinds.
        for (int i = 0; i < 3000; ++i)
            texts << QStringLiteral("学生%1-").arg(i) + QString(i % 50, QLatin1Char('x'));
        texts << QString(20000, QChar(0x4E2D)) << QString(9000, QLatin1Char('a'))
              << QString(4111, QLatin1Char('b')) + QString(4111, QChar(0x6587));
        for (const QString &t : texts)
            rows.rows.append({t, t.size() % 2 ? QVariant(t) : QVariant()});
        const QString path = m_dir.filePath(QStringLiteral("strings.xls"));
        XlsWriter().write(path, {{QStringLiteral("a"), XlsType::Text},
                                 {QStringLiteral("b"), XlsType::Text}},
                          int(rows.rows.size()), rows.reader());
        QStringList expected;
        for (int i = 0; i < texts.size(); ++i) {
            // Data rows start at sheet row 1; format fields are left out and cut from the read
            // lines to match.
            expected << QStringLiteral("%1,0 text %2").arg(i + 1).arg(texts[i]);
            if (texts[i].size() % 2)
                expected << QStringLiteral("%1,1 text %2").arg(i + 1).arg(texts[i]);
        }
        QStringList got;
        for (const QString &line : readBack(path)) {
            // Keeps only the cell lines of data rows: the caption row 0 and the width lines are
            // dropped, and everything from " fmt=" on is cut.
            if (line.contains(u',') && !line.startsWith(QLatin1String("0,"))
                && !line.startsWith(QLatin1String("width")))
                got << line.section(QStringLiteral(" fmt="), 0, 0);
        }
        // The sizes are compared first, then line by line, so a mismatch reports the first
        // differing string and not one huge list.
        QCOMPARE(got.size(), expected.size());
        for (int i = 0; i < got.size(); ++i)
            QCOMPARE(got[i], expected[i]);
    }

    void moreRowsThanOneSheetHolds()
    {
        // 70,000 rows of 8 numbers: the second sheet takes the rows after 65,535, and the file
        // is large enough for the allocation table to need its extension sectors.
        const int rowCount = 70000;
        QVector<XlsColumn> columns;
        for (int c = 0; c < 8; ++c)
            columns.append({QStringLiteral("c%1").arg(c), XlsType::Integer});
        const QString path = m_dir.filePath(QStringLiteral("large.xls"));
        // Cell (r, c) holds r*8 + c + 1000000, so values are consecutive across each row and down
        // the rows.
        XlsWriter().write(path, columns, rowCount,
                          [](int r, int c) { return QVariant(r * 8 + c + 1000000); });
        // The compound-document header holds 109 allocation-table sector indexes, and each
        // 512-byte sector indexes 128 sectors. A larger file therefore needs extension sectors.
        QVERIFY(QFileInfo(path).size() > 109LL * 128 * 512);
        auto sum = [](qint64 from, qint64 to) { // values of data rows [from, to)
            // Data rows [from, to) cover the consecutive values first..last, so their sum is the
            // arithmetic series (first + last)·count/2.
            const qint64 first = from * 8 + 1000000, last = to * 8 - 1 + 1000000;
            return (first + last) * (last - first + 1) / 2;
        };
        // Sheet 1 holds the caption row plus 65,535 data rows, 65,536 rows in all; sheet 2 holds a
        // caption plus the remaining 4,465. The last row of sheet 1 is data row 65534: 65534*8 +
        // 1000000 = 1524272.
        QCOMPARE(readBack(path, true),
                 QStringList({QStringLiteral("sheet Sheet 1 65536x8 sum=%1 last=%2")
                                  .arg(sum(0, 65535))
                                  .arg(QStringLiteral("1524272.0,1524273.0,1524274.0,1524275.0,"
                                                      "1524276.0,1524277.0,1524278.0,1524279.0")),
                              QStringLiteral("sheet Sheet 2 4466x8 sum=%1 last=%2")
                                  .arg(sum(65535, rowCount))
                                  .arg(QStringLiteral("1559992.0,1559993.0,1559994.0,1559995.0,"
                                                      "1559996.0,1559997.0,1559998.0,1559999.0"))}));
    }

    void sheetsAreNamedOn_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("numbered") << "Sheet 1" << QStringList{"Sheet 1", "Sheet 2", "Sheet 3"};
        QTest::newRow("plain") << "学生" << QStringList{"学生", "学生 (2)", "学生 (3)"};
        // The / and : characters become underscores, and the numbered suffix follows the cleaned
        // name.
        QTest::newRow("forbidden characters") << "a/b:c" << QStringList{"a_b_c", "a_b_c (2)",
                                                                         "a_b_c (3)"};
    }
    void sheetsAreNamedOn()
    {
        QFETCH(QString, title);
        QFETCH(QStringList, names);
        XlsSettings settings;
        settings.sheetTitle = title;
        settings.rowsPerSheet = 3; // captions and two rows
        const QString path = m_dir.filePath(QStringLiteral("names.xls"));
        // Five data rows at two per sheet give three sheets holding 2, 2 and 1 rows.
        XlsWriter(settings).write(path, {{QStringLiteral("n"), XlsType::Integer}}, 5,
                                  [](int r, int) { return QVariant(r); });
        QStringList got;
        for (const QString &line : readBack(path, true))
            got << line.section(u' ', 1, -4);
        QCOMPARE(got, names);
    }

    void replacesAnExistingFileWhole()
    {
        const QString path = m_dir.filePath(QStringLiteral("again.xls"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(200000, 'z')); // longer than the new workbook
        old.close();
        XlsWriter().write(path, {{QStringLiteral("n"), XlsType::Text}}, 1,
                          [](int, int) { return QVariant(QStringLiteral("新")); });
        QCOMPARE(readBack(path).last(), QStringLiteral("1,0 text 新 fmt=General bold=0"));
        // Smaller than the old 200,000 bytes, so no old content survives at the file's tail.
        QVERIFY(QFileInfo(path).size() < 200000);
        // No backup or temporary file with the same prefix is left beside the workbook.
        QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral("again.xls*")}, QDir::Files),
                 QStringList{QStringLiteral("again.xls")});
    }

    void createsAMissingFolder()
    {
        const QString path = m_dir.filePath(QStringLiteral("new/deeper/book.xls"));
        // There are zero rows, so the empty reader must never be called.
        XlsWriter().write(path, {{QStringLiteral("n"), XlsType::Text}}, 0, {});
        // 1x1 is the caption row of the single column only.
        QCOMPARE(readBack(path), QStringList({"sheet Sheet 1 1x1 footer=Page &P of &N",
                                              "width 0 1536", "0,0 text n fmt=General bold=1"}));
    }

    void failuresLeaveNothingBehind_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("message");
        // A folder that cannot be made because a file stands where it should be.
        QTest::newRow("folder") << "blocker/sub/book.xls"
                                << "Directory \"%1/blocker/sub\" not found and cannot be created";
        // A final name taken by a folder cannot be replaced by a file.
        QTest::newRow("file") << "taken.xls" << "Cannot create file \"%1/taken.xls\"";
    }
    void failuresLeaveNothingBehind()
    {
        QFETCH(QString, relative);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QFile blocker(dir.filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // Both data rows share this setup: a file named blocker, and a folder named taken.xls that
        // a file cannot replace.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("taken.xls")));
        const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot
                                                              | QDir::Hidden);
        try {
            XlsWriter().write(dir.filePath(relative), {{QStringLiteral("n"), XlsType::Text}}, 1,
                              [](int, int) { return QVariant(QStringLiteral("x")); });
            QFAIL("no error");
        } catch (const Error &e) {
            // startsWith allows further text after the quoted path.
            QVERIFY2(e.message().startsWith(message.arg(dir.path())), qPrintable(e.message()));
        }
        // The folder's entries, hidden ones included, match the snapshot taken before the write.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot
                                            | QDir::Hidden),
                 before);
    }

    void fullDiskKeepsTheEarlierFile()
    {
        // A file size limit makes writes fail part-way as a full disk does.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("full.xls"));
        QFile earlier(path);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier workbook");
        earlier.close();
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // SIGXFSZ would end the process when a write passes the limit; ignoring it makes the write
        // fail with an error instead.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        // A 64 KiB limit, which the 20,000 rows exceed, so writing fails part-way.
        small.rlim_cur = 64 * 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        QString message;
        try {
            XlsWriter().write(path, {{QStringLiteral("n"), XlsType::Integer}}, 20000,
                              [](int r, int) { return QVariant(int(qint64(r) * 1000003 % 1000000007)); });
        } catch (const Error &e) {
            message = e.message();
        }
        // Limit and handler are restored before any QVERIFY, since a failing check returns early
        // and would leave them in place for later tests.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY2(message.startsWith(QStringLiteral("Cannot write file \"%1\"").arg(path)),
                 qPrintable(message));
        QVERIFY(earlier.open(QIODevice::ReadOnly));
        // The earlier file keeps its content, byte for byte, after the failed write.
        QCOMPARE(earlier.readAll(), QByteArray("earlier workbook"));
        // No temporary file remains, hidden ones included.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("full.xls")});
    }

    void tooLongTextIsRefusedNotCut()
    {
        const QString path = m_dir.filePath(QStringLiteral("long.xls"));
        // 40,000 characters exceed what the writer accepts for one cell: it throws rather than
        // truncating, and no file is created.
        QVERIFY_THROWS_EXCEPTION(Error, XlsWriter().write(path, {{"t", XlsType::Text}}, 1,
                                                          [](int, int) {
                                                              return QVariant(QString(40000, 'x'));
                                                          }));
        QVERIFY(!QFile::exists(path));
    }

    void libreOfficeReadsIt()
    {
        const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
        if (soffice.isEmpty())
            QSKIP("LibreOffice is not installed");
        const QString path = m_dir.filePath(QStringLiteral("office.xls"));
        Rows rows;
        rows.rows = {{QStringLiteral("李四"), 7, QDate(2011, 12, 24), 3.75, true},
                     {QStringLiteral("Ann"), QVariant(), QDate(2012, 1, 2), QVariant(), false}};
        XlsWriter().write(path,
                          {{QStringLiteral("姓名"), XlsType::Text},
                           {QStringLiteral("n"), XlsType::Integer},
                           {QStringLiteral("d"), XlsType::Date},
                           {QStringLiteral("fee"), XlsType::Currency},
                           {QStringLiteral("b"), XlsType::Boolean}},
                          2, rows.reader());
        QTemporaryDir profile;
        QProcess p;
        // A throwaway profile folder keeps soffice away from any existing user profile.
        p.start(soffice, {QStringLiteral("-env:UserInstallation=file://") + profile.path(),
                          QStringLiteral("--headless"), QStringLiteral("--convert-to"),
                          QStringLiteral("csv:Text - txt - csv (StarCalc):44,34,76"),
                          QStringLiteral("--outdir"), m_dir.path(), path});
        QVERIFY(p.waitForFinished(180000));
        QFile csv(m_dir.filePath(QStringLiteral("office.csv")));
        QVERIFY2(csv.open(QIODevice::ReadOnly), qPrintable(p.readAllStandardError()));
        // Currency prints with its ¥ symbol, booleans come back as their text, and null cells are
        // empty fields.
        QCOMPARE(QString::fromUtf8(csv.readAll()).split(u'\n', Qt::SkipEmptyParts),
                 QStringList({"姓名,n,d,fee,b", "李四,7,2011-12-24,¥3.75,true",
                              "Ann,,2012-01-02,,false"}));

        // Printed, the page carries the footer.
        if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
            return;
        p.start(soffice, {QStringLiteral("-env:UserInstallation=file://") + profile.path(),
                          QStringLiteral("--headless"), QStringLiteral("--convert-to"),
                          QStringLiteral("pdf"), QStringLiteral("--outdir"), m_dir.path(), path});
        QVERIFY(p.waitForFinished(180000));
        QProcess text;
        text.start(QStringLiteral("pdftotext"),
                   {m_dir.filePath(QStringLiteral("office.pdf")), QStringLiteral("-")});
        QVERIFY(text.waitForFinished(60000));
        const QString page = QString::fromUtf8(text.readAllStandardOutput());
        // "Page 1 of 1" is the footer with &P and &N filled in.
        QVERIFY2(page.contains(QStringLiteral("Page 1 of 1")), qPrintable(page));
        QVERIFY(page.contains(QStringLiteral("李四")));
    }
};

QTEST_GUILESS_MAIN(TestXlsWriter)
#include "tst_xlswriter.moc"
