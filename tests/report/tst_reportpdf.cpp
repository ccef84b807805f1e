/*
 * Checks reports exported to PDF by reading them back with command-line tools: pdftotext for the
 * text a reader can copy, pdffonts for font embedding, and pdftoppm with zbarimg for the barcodes
 * drawn. Each test fills fake datasets or loads a layout, exports into a temporary folder and
 * passes the file to run(), which returns the tool's standard output. decodeSymbols renders every
 * page and returns the symbols found in sorted order, so each expected list is written sorted.
 * Setting KV_KEEP_OUTPUT keeps each temporary folder for inspection.
 */
#include "fakedata.h"
#include "kverror.h"
#include "report.h"
#include "pdftext.h"
#include "reportdataset.h"
#include "reportrender.h"
#include "../common/pdfcheck.h"

#include <QDir>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace kv;

namespace {

// Returns the program's standard output decoded as UTF-8; stderr is dropped. On a 60 s timeout, or
// when the program cannot start, it returns an empty string and leaves *exitCode untouched, so
// callers see a failed check rather than an error. exitCode may be null.
QString run(const QString &program, const QStringList &args, int *exitCode = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000))
        return QString();
    if (exitCode)
        *exitCode = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput());
}

/// Every symbol zbarimg reads on every page of a PDF, rendered at 150 dpi.
QStringList decodeSymbols(const QString &pdf, const QString &workDir)
{
    // pdftoppm appends a page number to this prefix for each page it writes, so the "page*.png"
    // filter below picks up every rendered page.
    const QString prefix = workDir + QStringLiteral("/page");
    // The exit status is ignored: if rendering fails, no PNG exists, the list comes back empty and
    // the caller's comparison fails.
    run(QStringLiteral("/usr/bin/pdftoppm"), {"-r", "150", "-png", pdf, prefix});
    QStringList symbols;
    const QDir dir(workDir);
    for (const QString &png : dir.entryList({QStringLiteral("page*.png")}, QDir::Files,
                                            QDir::Name)) {
        const QString out = run(QStringLiteral("/usr/bin/zbarimg"),
                                {"--nodbus", "-q", dir.filePath(png)});
        // With -q zbarimg prints one "Type:data" line per symbol, e.g. "QR-Code:XX-0042";
        // SkipEmptyParts drops the trailing newline's empty entry.
        symbols << out.split(u'\n', Qt::SkipEmptyParts);
    }
    // Sorting makes the result independent of which page a symbol sits on and of the order zbarimg
    // reports symbols within a page.
    symbols.sort();
    return symbols;
}

} // namespace

class TestReportPdf : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void discLabelsTextAndQrCodes();
    void barcodesDecode();
    void emptyReportCannotBeExported();
    void builtInLayoutTexts_data();
    void builtInLayoutTexts();
    void rareCharactersReadBack();
    void textMapOutOfDrawingOrder();
};

// A QSKIP here skips every test in the case, since all of them read PDFs back with at least one of
// these five tools.
void TestReportPdf::initTestCase()
{
    for (const char *tool : {"/usr/bin/pdftotext", "/usr/bin/pdftoppm", "/usr/bin/zbarimg",
                             "/usr/bin/pdffonts", "/usr/bin/qpdf"}) {
        if (!QFile::exists(QString::fromLatin1(tool)))
            QSKIP("poppler-utils, zbar-tools or qpdf missing");
    }
}

void TestReportPdf::discLabelsTextAndQrCodes()
{
    // One school row and two room rows; the QR payloads expected at the end are the school's xxbh
    // value and each room's usr value.
    ReportDataset school, rooms;
    school.UserName = QStringLiteral("xxdataset");
    rooms.UserName = QStringLiteral("jcsds");
    school.setLink(std::make_shared<FakeTable>(
        QStringList{QStringLiteral("data_id"), QStringLiteral("xxbh")},
        std::vector<QVariantList>{{QStringLiteral("650100123"), QStringLiteral("XX-0042")}}));
    rooms.setLink(std::make_shared<FakeTable>(
        QStringList{QStringLiteral("KSNAME"), QStringLiteral("usr")},
        std::vector<QVariantList>{
            {QStringLiteral("第一考场"), QStringLiteral("https://example.org/r/101")},
            {QStringLiteral("第二考场"), QStringLiteral("https://example.org/r/102")}}));
    Report report;
    report.loadBuiltInLayout(QStringLiteral("frxrprt1"));
    report.PrepareReport();
    QCOMPARE(report.preparedReport().pages.size(), size_t(2)); // two labels per page

    QTemporaryDir dir;
    // Set KV_KEEP_OUTPUT to keep the PDF and rendered pages after the test ends.
    dir.setAutoRemove(!qEnvironmentVariableIsSet("KV_KEEP_OUTPUT"));
    const QString pdf = dir.filePath(QStringLiteral("disc.pdf"));
    report.exportToPdf(pdf);
    KV_VERIFY_PDF(pdf);

    // "-" sends the text to stdout so run() captures it; UTF-8 output matches run()'s decoding.
    const QString text = run(QStringLiteral("/usr/bin/pdftotext"), {"-enc", "UTF-8", pdf, "-"});
    for (const char *expected : {"英语听力光盘（备用盘）", "第一考场", "第二考场", "650100123"})
        QVERIFY2(text.contains(QString::fromUtf8(expected)), expected);

    // Every font is embedded; the Chinese ones are the simplified Chinese faces.
    const QString fonts = run(QStringLiteral("/usr/bin/pdffonts"), {pdf});
    // mid(2) skips pdffonts' column header and dashed rule, leaving one line per font; an empty
    // remainder means no font was listed and also fails.
    const QStringList fontLines = fonts.split(u'\n', Qt::SkipEmptyParts).mid(2);
    QVERIFY(!fontLines.isEmpty());
    for (const QString &line : fontLines)
        QVERIFY2(line.contains(QStringLiteral(" yes ")), qPrintable(line));
    QVERIFY2(fonts.contains(QStringLiteral("CJKsc")) || fonts.contains(QStringLiteral("SC")),
             qPrintable(fonts));

    // Exactly three symbols: any extra or missing code on either page makes the lists differ.
    QCOMPARE(decodeSymbols(pdf, dir.path()),
             QStringList({"QR-Code:XX-0042", "QR-Code:https://example.org/r/101",
                          "QR-Code:https://example.org/r/102"}));
}

void TestReportPdf::barcodesDecode()
{
    ReportDataset codes;
    codes.UserName = QStringLiteral("codes");
    codes.setLink(std::make_shared<FakeTable>(
        QStringList{"CAPTION", "QR", "C128", "C39", "EAN"},
        std::vector<QVariantList>{{QStringLiteral("准考证"), QStringLiteral("考号 20260001"),
                                   QStringLiteral("ZKZ20260001"), QStringLiteral("ROOM-7"),
                                   QStringLiteral("690123456789")}}));
    Report report;
    // QFINDTESTDATA finds the layout next to the test sources.
    report.LoadFromFile(QFINDTESTDATA("data/barcodes.fr3"));
    QTemporaryDir dir;
    dir.setAutoRemove(!qEnvironmentVariableIsSet("KV_KEEP_OUTPUT"));
    const QString pdf = dir.filePath(QStringLiteral("codes.pdf"));
    report.exportToPdf(pdf);
    KV_VERIFY_PDF(pdf);
    // The EAN value has 12 digits and zbarimg reports 13 with the check digit: odd positions
    // 6+0+2+4+6+8 = 26, even positions (9+1+3+5+7+9)×3 = 102, total 128, so the check digit is
    // 10−8 = 2. "CODE-128" sorts before "CODE-39" because '1' < '3'.
    QCOMPARE(decodeSymbols(pdf, dir.path()),
             QStringList({"CODE-128:ZKZ20260001", "CODE-39:ROOM-7", "EAN-13:6901234567892",
                          "QR-Code:考号 20260001"}));
    const QString text = run(QStringLiteral("/usr/bin/pdftotext"), {"-enc", "UTF-8", pdf, "-"});
    QVERIFY(text.contains(QStringLiteral("准考证")));
    QVERIFY(text.contains(QStringLiteral("ZKZ20260001"))); // the human-readable line
}

void TestReportPdf::emptyReportCannotBeExported()
{
    Report report;
    QTemporaryDir dir;
    dir.setAutoRemove(!qEnvironmentVariableIsSet("KV_KEEP_OUTPUT"));
    // A report with nothing loaded must throw kv::Error instead of writing a file, and no partial
    // file may remain at the path.
    QVERIFY_THROWS_EXCEPTION(kv::Error, report.exportToPdf(dir.filePath("empty.pdf")));
    QVERIFY(!QFile::exists(dir.filePath("empty.pdf")));
}

void TestReportPdf::builtInLayoutTexts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("texts");
    // Each row names a built-in layout and strings its text must contain; each string is matched
    // literally, spacing included, so "第 1页" and "第1页" are different expectations.
    QTest::newRow("roster") << "jlmcprt"
                            << QStringList{"第一中学学生检录名册", "测试教室", "张三", "第 1页"};
    QTest::newRow("tickets") << "ztmcprt" << QStringList{"准考证号：", "考场号：", "（）"};
    QTest::newRow("hand-over") << "xxfprt"
                               << QStringList{"视导员签字", "实施办公室负责人签字", "第1页"};
}

void TestReportPdf::builtInLayoutTexts()
{
    QFETCH(QString, name);
    QFETCH(QStringList, texts);
    // Every row gets the same school and student datasets, whichever layout it loads.
    ReportDataset rooms, students;
    rooms.UserName = QStringLiteral("jcsds");
    rooms.setLink(std::make_shared<FakeTable>(
        QStringList{"XXNAME"}, std::vector<QVariantList>{{QStringLiteral("第一中学")}}));
    students.UserName = QStringLiteral("jlxsds");
    students.setLink(std::make_shared<FakeTable>(
        QStringList{"NAME", "MONITORNAME"},
        std::vector<QVariantList>{{QStringLiteral("张三"), QStringLiteral("101")}}));
    Report report;
    report.loadBuiltInLayout(name);
    QTemporaryDir dir;
    dir.setAutoRemove(!qEnvironmentVariableIsSet("KV_KEEP_OUTPUT"));
    const QString pdf = dir.filePath(name + QStringLiteral(".pdf"));
    report.exportToPdf(pdf);
    KV_VERIFY_PDF(pdf);
    const QString text = run(QStringLiteral("/usr/bin/pdftotext"), {"-enc", "UTF-8", pdf, "-"});
    for (const QString &t : texts)
        QVERIFY2(text.contains(t), qPrintable(t));
}

void TestReportPdf::rareCharactersReadBack()
{
    // Characters a CJK font draws with the glyph of a Kangxi radical (女 ⼥, 一 ⼀, 八 ⼋,
    // 丨 ⼁, 力 ⼒, 用 ⽤) or a radical supplement form (页 ⻚), one outside the Basic
    // Multilingual Plane (𠮷) and rare ones (䶮 龘 喆): copied text is the text printed, in
    // every face the templates use.
    Report report;
    report.LoadFromFile(QFINDTESTDATA("data/rarechars.fr3"));
    QTemporaryDir dir;
    dir.setAutoRemove(!qEnvironmentVariableIsSet("KV_KEEP_OUTPUT"));
    const QString pdf = dir.filePath(QStringLiteral("rare.pdf"));
    report.exportToPdf(pdf);
    KV_VERIFY_PDF(pdf);
    const QString text = run(QStringLiteral("/usr/bin/pdftotext"), {"-enc", "UTF-8", pdf, "-"});
    // 𠮷 lies outside the Basic Multilingual Plane and takes two UTF-16 units in this string.
    const QString rare = QStringLiteral("女一八丨𠮷䶮龘喆");
    // Each line is one contiguous substring, so the characters must come out in order, unbroken,
    // in that face's line.
    for (const QString &line : {QStringLiteral("黑体 ") + rare + QStringLiteral(" 力用页"),
                                QStringLiteral("宋体 ") + rare + QStringLiteral(" 力用页"),
                                QStringLiteral("楷体 ") + rare + QStringLiteral(" 力用页"),
                                QStringLiteral("隶书 ") + rare + QStringLiteral(" 力用页"),
                                QStringLiteral("Arial ") + rare + QStringLiteral(" Zhao"),
                                QStringLiteral("粗体 ") + rare})
        QVERIFY2(text.contains(line), qPrintable(line + QStringLiteral("\n---\n") + text));
    // Code points 0x2E80–0x2FDF are the CJK Radicals Supplement and Kangxi Radicals blocks; any
    // one of them in the extracted text means a glyph was mapped back to a radical instead of the
    // ideograph printed. Surrogate halves of 𠮷 lie outside this range.
    for (const QChar c : text)
        QVERIFY2(!(c.unicode() >= 0x2E80 && c.unicode() <= 0x2FDF), qPrintable(text));
}

void TestReportPdf::textMapOutOfDrawingOrder()
{
    // Texts noted in another order than painted: each glyph the writer named is found by
    // that name, and the one it could not name (𠮷) is the glyph left over.
    installReportFonts();
    const QFont font = reportFont(FontStyle{QStringLiteral("黑体"), 14});
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("order.pdf")));
    QVERIFY(file.open(QIODevice::ReadWrite));
    {
        QPdfWriter writer(&file);
        QPainter painter(&writer);
        painter.setFont(font);
        painter.drawText(QPointF(200, 800), QStringLiteral("女𠮷一"));
    }
    // Reopened if finishing the writer closed the device, so applyTo gets an open file.
    if (!file.isOpen())
        QVERIFY(file.open(QIODevice::ReadWrite));
    PdfTextMap texts;
    // Added in the reverse of the drawn order "女𠮷一" so the mapping cannot rely on the order glyphs
    // were painted.
    texts.addText(font, QStringLiteral("一𠮷女"));
    QVERIFY(texts.applyTo(file));
    file.close();
    KV_VERIFY_PDF(file.fileName());
    const QString text = run(QStringLiteral("/usr/bin/pdftotext"),
                             {"-enc", "UTF-8", file.fileName(), "-"});
    QVERIFY2(text.contains(QStringLiteral("女𠮷一")), qPrintable(text));
}

QTEST_MAIN(TestReportPdf)
#include "tst_reportpdf.moc"
