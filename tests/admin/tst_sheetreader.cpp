// Reading the district's files cell by cell: CSV quoting, line ends and encodings, and
// workbooks that are damaged or not what their name says.
#include "kverror.h"
#include "sheetreader.h"

#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>

using namespace kv;
using namespace kv::admin;

namespace {

// Test sink that keeps every delivered row as its row number plus cell texts, and every problem as
// "row reason", so tests can compare them as plain strings.
struct Collect : SheetSink
{
    QList<QPair<int, QStringList>> rows;
    QStringList problems;
    void row(int number, const std::vector<SheetCell> &cells) override
    {
        QStringList texts;
        for (const SheetCell &c : cells)
            texts << c.text;
        rows.append({number, texts});
    }
    // The column argument is dropped, so problem checks match only the row number and the reason
    // text.
    void problem(int row, int, const QString &reason) override
    {
        problems << QStringLiteral("%1 %2").arg(row).arg(reason);
    }
};

} // namespace

class TestSheetReader : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;

    // Writes the bytes into the per-test temporary directory and returns the path;
    // QIODevice::WriteOnly truncates, so reusing a name such as "t.csv" across data rows replaces
    // the earlier content.
    QString file(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }

private slots:
    // Each row lists the raw bytes, the encoding readSheet should report, and the expected rows,
    // so one case checks line ends, quoting, skipping and decoding at once.
    void csvRecords_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QStringList>("rows"); // row number, then its cells joined by |
        QTest::newRow("crlf") << QByteArray("a,b\r\nc,d\r\n") << "UTF-8" << QStringList{"1:a|b", "2:c|d"};
        QTest::newRow("lf, no final end") << QByteArray("a,b\nc,d") << "UTF-8" << QStringList{"1:a|b", "2:c|d"};
        // A final "\r" ends row 2 and does not add an empty third row.
        QTest::newRow("cr only") << QByteArray("a\rb\r") << "UTF-8" << QStringList{"1:a", "2:b"};
        QTest::newRow("mixed ends") << QByteArray("a\r\nb\nc\rd") << "UTF-8"
                                    << QStringList{"1:a", "2:b", "3:c", "4:d"};
        QTest::newRow("quotes, commas, line ends inside")
                << QByteArray("\"x,y\",\"say \"\"hi\"\"\",\"two\r\nlines\"\n") << "UTF-8"
                << QStringList{"1:x,y|say \"hi\"|two\r\nlines"};
        QTest::newRow("empty lines keep numbering") << QByteArray("a\n\n,\nb\n") << "UTF-8"
                                                    << QStringList{"1:a", "4:b"};
        // The UTF-8 byte order mark is expected to be stripped, not kept as part of the first
        // cell.
        QTest::newRow("BOM") << QByteArray("\xEF\xBB\xBF姓名\n张三\n") << "UTF-8"
                             << QStringList{"1:姓名", "2:张三"};
        QTest::newRow("GB18030 detected") << QByteArray(QStringEncoder("GB18030").encode(u"姓名,班级\r\n李四,八年级(1)班\r\n"))
                                          << "GB18030" << QStringList{"1:姓名|班级", "2:李四|八年级(1)班"};
    }
    void csvRecords()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, encoding);
        QFETCH(QStringList, rows);
        Collect sink;
        // Empty options leave the encoding to detection; ReadSummary::encoding reports which one
        // was chosen.
        const ReadSummary s = readSheet(file(QStringLiteral("t.csv"), bytes), {}, sink);
        QCOMPARE(s.encoding, encoding);
        QStringList got;
        for (const auto &r : sink.rows)
            got << QStringLiteral("%1:%2").arg(r.first).arg(r.second.join(u'|'));
        QCOMPARE(got, rows);
        QVERIFY(sink.problems.isEmpty());
    }

    // The file is read in pieces of 1 MiB: characters split between two pieces stay whole,
    // and a file that is UTF-8 throughout is never taken for GB18030.
    void csvLargerThanOnePiece()
    {
        // The header is 14 bytes in UTF-8 (four 3-byte characters, a comma and a newline), and
        // each data line is 20 bytes.
        QByteArray bytes = "姓名,备注\n";
        const QByteArray line = QStringLiteral("张三,随班就读\n").toUtf8(); // 20 bytes
        // Stops at the first size of at least 3 MiB: 14 + 157286 × 20 = 3145734 bytes, spanning
        // four 1 MiB pieces.
        while (bytes.size() < 3 * 1024 * 1024)
            bytes += line;
        Collect sink;
        const ReadSummary s = readSheet(file(QStringLiteral("big.csv"), bytes), {}, sink);
        QCOMPARE(s.encoding, QStringLiteral("UTF-8"));
        // 1 header + (3145734 − 14) / 20 = 157287 rows expected; a character cut at a piece
        // boundary would split or merge a row and change this count or a row's cell count.
        QCOMPARE(sink.rows.size(), qsizetype(1 + (bytes.size() - 14) / line.size()));
        for (const auto &r : sink.rows)
            QVERIFY2(r.second.size() == 2, qPrintable(r.second.join(u'|')));
        QCOMPARE(sink.rows.last().second, (QStringList{"张三", "随班就读"}));
    }

    void csvWrongEncodingIsRefused()
    {
        Collect sink;
        ReadOptions o;
        o.encoding = QStringLiteral("UTF-8");
        const QString path = file(QStringLiteral("gb.csv"), QByteArray(QStringEncoder("GB18030").encode(u"姓名\n")));
        // An explicit encoding that does not fit the bytes throws, rather than silently decoding
        // to wrong text.
        QVERIFY_THROWS_EXCEPTION(Error, readSheet(path, o, sink));
        // An encoding name that is not recognised also throws.
        o.encoding = QStringLiteral("EBCDIC-XYZ");
        QVERIFY_THROWS_EXCEPTION(Error, readSheet(path, o, sink));
    }

    void unclosedQuoteIsReported()
    {
        Collect sink;
        readSheet(file(QStringLiteral("q.csv"), "a,b\n\"c,d\ne,f\n"), {}, sink);
        QCOMPARE(sink.problems.size(), 1);
        QVERIFY(sink.problems.front().startsWith(QStringLiteral("2 引号没有闭合")));
    }

    void brokenFilesAreRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        // The message column is a fragment that must appear in Error::message(), not the full
        // text.
        QTest::newRow("empty") << "e.xlsx" << QByteArray() << "是空的";
        QTest::newRow("not a zip") << "n.xlsx" << QByteArray("hello, world") << "不是有效的 .xlsx";
        QTest::newRow("zip without workbook") << "z.xlsx"
                << QByteArray::fromBase64("UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==") << "不是有效的 .xlsx";
        // 4096 bytes of 'x' carry an .xls name but not that format's content.
        QTest::newRow("not an xls") << "n.xls" << QByteArray(4096, 'x') << "Excel 97-2003";
        QTest::newRow("other type") << "n.ods" << QByteArray("x") << "不支持的文件类型";
    }
    void brokenFilesAreRefused()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        Collect sink;
        try {
            readSheet(file(name, bytes), {}, sink);
            QFAIL("accepted");
        } catch (const Error &e) {
            QVERIFY2(e.message().contains(message), qPrintable(e.message()));
        }
        // A path that does not exist also throws Error.
        QVERIFY_THROWS_EXCEPTION(Error, readSheet(m_dir.filePath("missing.csv"), {}, sink));
    }

    void columnNames()
    {
        // Indices are zero-based and converted as in spreadsheets: 25 is "Z", 26 rolls over to
        // "AA", and 16383 gives "XFD".
        QCOMPARE(columnName(0), QStringLiteral("A"));
        QCOMPARE(columnName(25), QStringLiteral("Z"));
        QCOMPARE(columnName(26), QStringLiteral("AA"));
        QCOMPARE(columnName(16383), QStringLiteral("XFD"));
    }
};

QTEST_GUILESS_MAIN(TestSheetReader)
#include "tst_sheetreader.moc"
