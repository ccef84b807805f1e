/*
 * Tests printing of reports: the error when no printer exists, copies made in-process for a PDF
 * printer, page range parsing, and, against a running print service with a printer named PDF,
 * copies, printer name matching, the print dialog and queues that refuse jobs. Each report comes
 * from makeReport, whose two pages carry their page number in a QR code, so printedPageOrder can
 * read the printed order back from the output file. Tests that need the print service find its
 * output by a unique token in the job title: waitForJobs waits for the queues to drain, then
 * printedFile looks for the file in KV_TEST_PDF_OUT. REQUIRE_PRINT_SERVICE skips those tests when
 * that folder or the PDF printer is missing.
 */
#include "kverror.h"
#include "report.h"
#include "printservice.h"
#include "reportprinting.h"
#include "../common/pdfcheck.h"
#include "../common/printqueue.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPrinter>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

using namespace kv;

namespace {

// Unlike a timed-out wait, the output is returned whatever happened; an empty string follows when
// the tool cannot start.
QString run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Polls every 200 ms for up to 90 s; lpstat lists no unfinished job of any queue once all have
// completed, and false is returned if that never happens in time.
bool waitForJobs()
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 90000) {
        if (run(QStringLiteral("lpstat"), {"-W", "not-completed", "-o"}).trimmed().isEmpty())
            return true;
        QTest::qWait(200);
    }
    return false;
}

/// The PDF the print service wrote for the job titled `token` (its file name carries the job
/// title, so other tests' files in the same folder do not match).
QString printedFile(const QString &token)
{
    // Polls every 200 ms for up to 30 s and returns the first file whose name contains token, or
    // an empty string if none appears.
    QElapsedTimer timer;
    timer.start();
    const QDir out(qEnvironmentVariable("KV_TEST_PDF_OUT"));
    while (timer.elapsed() < 30000) {
        const QStringList files = out.entryList({QStringLiteral("*%1*.pdf").arg(token)});
        if (!files.isEmpty())
            return out.filePath(files.first());
        QTest::qWait(200);
    }
    return QString();
}

/// The page numbers the printed pages carry in their QR codes, in print order.
QStringList printedPageOrder(const QString &pdf)
{
    // --raw prints only the symbol data, so each entry is a bare page number; a page without a
    // readable code adds an empty entry, which still counts in the comparison.
    QTemporaryDir dir;
    run(QStringLiteral("/usr/bin/pdftoppm"), {"-r", "100", "-png", pdf, dir.filePath("p")});
    QStringList order;
    const QDir d(dir.path());
    for (const QString &png : d.entryList({QStringLiteral("p*.png")}, QDir::Files, QDir::Name))
        order << run(QStringLiteral("/usr/bin/zbarimg"), {"--nodbus", "-q", "--raw",
                                                          d.filePath(png)}).trimmed();
    return order;
}

/// A two-page report whose pages carry `token`.
void makeReport(Report &report, const QString &token)
{
    // showDialog="false" keeps print() from asking; two rows make two pages, and the barcode's
    // [Page#] puts each page's number into its code.
    report.loadFromXml(QStringLiteral(R"(<report><printOptions showDialog="false"/>
        <page paper="11">
        <band type="pageFooter" height="10"><text width="100" height="10">页%1 [Page#]</text></band>
        <band type="masterData" height="150" rowCount="2"><text width="100" height="10">准考证</text>
          <barcode y="20" width="30" height="30" quietZone="4">[Page#]</barcode></band>
        </page></report>)").arg(token).toUtf8());
    report.setTitle(token);
}

} // namespace

class TestReportPrint : public QObject
{
    Q_OBJECT
private slots:
    void noPrinterPrintsNothingAndSaysSo();
    void copiesMadeByUs_data();
    void copiesMadeByUs();
    void pageRanges_data();
    void pageRanges();
    void twoCopiesByThePrintService_data();
    void twoCopiesByThePrintService();
    void printerNameIgnoresCase();
    void unknownNameGoesToCurrentPrinter();
    void printDialog();
    void refusedJobIsNotPrinted_data();
    void refusedJobIsNotPrinted();
};

// Skips unless KV_TEST_PDF_OUT names the output folder and the print service lists a printer
// called PDF.
#define REQUIRE_PRINT_SERVICE()                                                              \
    if (qEnvironmentVariable("KV_TEST_PDF_OUT").isEmpty()                                  \
        || ReportPrinters::find(QStringLiteral("PDF")).isEmpty())                          \
    QSKIP("the print service with its PDF printer is not running")

void TestReportPrint::noPrinterPrintsNothingAndSaysSo()
{
    // Only meaningful on a machine with no current printer; otherwise the print would succeed.
    if (!ReportPrinters::current().isEmpty())
        QSKIP("a printer is installed");
    Report report;
    makeReport(report, QStringLiteral("none"));
    // Printing must throw an Error with a message for the user, not return as if it printed.
    try {
        report.print(QStringLiteral("PDF"), 2);
        QFAIL("printing without a printer reported success");
    } catch (const Error &e) {
        QVERIFY(!e.message().isEmpty());
    }
}

void TestReportPrint::copiesMadeByUs_data()
{
    QTest::addColumn<bool>("collate");
    QTest::addColumn<QStringList>("order");
    // With two copies of pages 1–2, collated output repeats the whole set while uncollated output
    // repeats each page in place.
    QTest::newRow("collated") << true << QStringList{"1", "2", "1", "2"};
    QTest::newRow("uncollated") << false << QStringList{"1", "1", "2", "2"};
}

void TestReportPrint::copiesMadeByUs()
{
    // A printer that cannot make copies (a PDF file) gets the pages as often as asked.
    QFETCH(bool, collate);
    QFETCH(QStringList, order);
    Report report;
    makeReport(report, QStringLiteral("copies"));
    report.PrepareReport();
    QTemporaryDir dir;
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.filePath(QStringLiteral("out.pdf")));
    printer.setCopyCount(2);
    printer.setCollateCopies(collate);
    // copiesBySystem false means the pages were repeated here: 2 pages × 2 copies = 4 pages sent.
    const PrintOutcome outcome = sendPages(printer, report.preparedReport(), {1, 2});
    QVERIFY(!outcome.copiesBySystem);
    QCOMPARE(outcome.pagesSent, 4);
    KV_VERIFY_PDF(dir.filePath(QStringLiteral("out.pdf")));
    QCOMPARE(printedPageOrder(dir.filePath(QStringLiteral("out.pdf"))), order);
}

void TestReportPrint::pageRanges_data()
{
    QTest::addColumn<QString>("range");
    QTest::addColumn<QList<int>>("pages");
    // For a 4-page report: an empty range is all pages; "4, 1-2" comes back sorted as {1, 2, 4};
    // an open or overlong span stops at page 4; a page that does not exist gives an empty list,
    // not an error.
    QTest::newRow("all") << "" << QList<int>{1, 2, 3, 4};
    QTest::newRow("list and span") << "4, 1-2" << QList<int>{1, 2, 4};
    QTest::newRow("open end") << "3-" << QList<int>{3, 4};
    QTest::newRow("beyond the end") << "3-9" << QList<int>{3, 4};
    QTest::newRow("none there") << "7" << QList<int>{};
}

void TestReportPrint::pageRanges()
{
    QFETCH(QString, range);
    QFETCH(QList<int>, pages);
    QCOMPARE(selectPages(range, 4), pages);
    // Text, a reversed span, page 0 and a span with two dashes are all rejected with Error.
    for (const char *bad : {"x", "3-1", "0", "1-2-3"})
        QVERIFY_THROWS_EXCEPTION(Error, selectPages(QString::fromLatin1(bad), 4));
}

void TestReportPrint::twoCopiesByThePrintService_data()
{
    QTest::addColumn<bool>("collate");
    QTest::addColumn<QStringList>("order");
    QTest::newRow("collated") << true << QStringList{"1", "2", "1", "2"};
    QTest::newRow("uncollated") << false << QStringList{"1", "1", "2", "2"};
}

void TestReportPrint::twoCopiesByThePrintService()
{
    REQUIRE_PRINT_SERVICE();
    QFETCH(bool, collate);
    QFETCH(QStringList, order);
    // Twelve characters of a fresh UUID make the job title unique, so printedFile cannot pick up
    // another run's output.
    const QString token = QUuid::createUuid().toString(QUuid::Id128).left(12);
    Report report;
    makeReport(report, token);
    report.PrepareReport();
    QCOMPARE(report.preparedReport().pages.size(), size_t(2));
    report.PrintOptions.Printer = QStringLiteral("PDF");
    report.PrintOptions.Copies = 2;
    report.PrintOptions.collate = collate;
    // The job counts as printed with the id the print service gave it.
    QList<PrintOutcome> announced;
    connect(&report, &Report::printed, this,
            [&](const PrintOutcome &outcome) { announced << outcome; });
    // Here the print service makes the copies; the expected order is the same as when they are
    // made in-process.
    QVERIFY(report.print());
    QCOMPARE(announced.size(), 1);
    // A positive job id is the one the print service assigned.
    QVERIFY(announced.first().jobId > 0);
    QCOMPARE(announced.first().copies, 2);
    QVERIFY(waitForJobs());
    const QString pdf = printedFile(token);
    QVERIFY2(!pdf.isEmpty(), "no output from the print service");
    KV_VERIFY_PDF(pdf);
    QCOMPARE(printedPageOrder(pdf), order);
}

void TestReportPrint::printerNameIgnoresCase()
{
    REQUIRE_PRINT_SERVICE();
    // Clears the remembered printer so the check below shows print() selected it.
    ReportPrinters::resetCurrent();
    const QString token = QUuid::createUuid().toString(QUuid::Id128).left(12);
    Report report;
    makeReport(report, token);
    report.PrintOptions.Printer = QStringLiteral("pdf");
    report.PrintOptions.Copies = 1;
    QVERIFY(report.print());
    // The lowercase name resolves to the printer under the service's own spelling, which becomes
    // the current printer.
    QCOMPARE(ReportPrinters::current(), QStringLiteral("PDF"));
    QVERIFY(waitForJobs());
    QCOMPARE(printedPageOrder(printedFile(token)), QStringList({"1", "2"}));
    KV_VERIFY_PDF(printedFile(token));
}

void TestReportPrint::unknownNameGoesToCurrentPrinter()
{
    REQUIRE_PRINT_SERVICE();
    // PDF is made current first, so the fallback for an unknown name has a known target.
    QVERIFY(ReportPrinters::select(QStringLiteral("PDF")));
    const QString token = QUuid::createUuid().toString(QUuid::Id128).left(12);
    Report report;
    makeReport(report, token);
    // The unknown name prints on the current printer and leaves it current.
    QVERIFY(report.print(QStringLiteral("NoSuchPrinter"), 1));
    QCOMPARE(ReportPrinters::current(), QStringLiteral("PDF"));
    QVERIFY(waitForJobs());
    KV_VERIFY_PDF(printedFile(token));
}

void TestReportPrint::printDialog()
{
    REQUIRE_PRINT_SERVICE();
    const QString token = QUuid::createUuid().toString(QUuid::Id128).left(12);
    Report report;
    makeReport(report, token);
    report.PrintOptions.showDialog = true;
    report.PrintOptions.Printer = QStringLiteral("PDF");
    report.PrintOptions.Copies = 2;
    int asked = 0;
    QString offered;
    // Every job that went to the print service is announced once; a cancelled one is not.
    QList<PrintOutcome> announced;
    connect(&report, &Report::printed, this,
            [&](const PrintOutcome &outcome) { announced << outcome; });
    // Cancelled: nothing printed. The dialog is offered the options' printer, copies, pages.
    report.setPrintDialog([&](QPrinter &printer, int pageCount) {
        ++asked;
        offered = QStringLiteral("%1 %2 %3").arg(printer.printerName()).arg(printer.copyCount())
                      .arg(pageCount);
        return false;
    });
    QVERIFY(!report.print());
    QCOMPARE(asked, 1);
    QCOMPARE(offered, QStringLiteral("PDF 2 2"));
    QVERIFY(announced.isEmpty());
    // The user picks one copy of page 2 only.
    report.setPrintDialog([&](QPrinter &printer, int) -> bool {
        ++asked;
        printer.setCopyCount(1);
        printer.setPrintRange(QPrinter::PageRange);
        printer.setFromTo(2, 2);
        return true;
    });
    QVERIFY(report.print());
    QCOMPARE(asked, 2);
    QCOMPARE(announced.size(), 1);
    QCOMPARE(announced.first().printer, QStringLiteral("PDF"));
    QCOMPARE(announced.first().copies, 1);
    QCOMPARE(announced.first().pages, 1);
    QVERIFY(waitForJobs());
    const QString pdf = printedFile(token);
    KV_VERIFY_PDF(pdf);
    QCOMPARE(printedPageOrder(pdf), QStringList({"2"}));
    // Exactly one output file: the cancelled first attempt left nothing behind.
    QCOMPARE(QDir(qEnvironmentVariable("KV_TEST_PDF_OUT"))
                 .entryList({QStringLiteral("*%1*.pdf").arg(token)}).size(), 1);
}

void TestReportPrint::refusedJobIsNotPrinted_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("why");
    // The queue state is stored as int for the data column and cast back in the test.
    QTest::newRow("rejecting jobs") << int(test::TestPrintQueue::State::Rejecting)
                                    << QStringLiteral("拒绝新的打印任务");
    QTest::newRow("stopped") << int(test::TestPrintQueue::State::Stopped)
                             << QStringLiteral("已停用");
}

void TestReportPrint::refusedJobIsNotPrinted()
{
    // A queue that refuses the job or would only hold it: the user is told why, in Chinese,
    // nothing is announced as printed and no job waits on the queue.
    REQUIRE_PRINT_SERVICE();
    QFETCH(int, state);
    QFETCH(QString, why);
    // error() is empty when the queue was set up in the requested state.
    test::TestPrintQueue queue{test::TestPrintQueue::State(state)};
    QVERIFY2(queue.error().isEmpty(), qPrintable(queue.error()));
    QVERIFY(!ReportPrinters::find(queue.name()).isEmpty());
    Report report;
    makeReport(report, QStringLiteral("refused"));
    QList<PrintOutcome> announced;
    connect(&report, &Report::printed, this,
            [&](const PrintOutcome &outcome) { announced << outcome; });
    try {
        report.print(queue.name(), 2);
        QFAIL("a refused job passed for printed");
    } catch (const Error &e) {
        // The message names the queue in a fixed prefix, then gives the reason, checked next.
        QVERIFY2(e.message().startsWith(QStringLiteral("打印机“%1”没有接受打印任务，未打印任何内容：")
                                            .arg(queue.name())),
                 qPrintable(e.message()));
        QVERIFY2(e.message().contains(why), qPrintable(e.message()));
    }
    QVERIFY(announced.isEmpty());
    // An empty job listing means nothing was left waiting on the refused queue.
    QCOMPARE(queue.jobs(), QString());

    // The print service's own refusal, when the queue turns to rejecting between the look
    // and the job, is said the same way.
    test::TestPrintQueue accepting{test::TestPrintQueue::State::Accepting};
    QVERIFY2(accepting.error().isEmpty(), qPrintable(accepting.error()));
    // cupsreject exits 0 once the queue rejects new jobs; submitPrintJob is then called directly
    // so the refusal comes from the print service itself.
    QVERIFY(QProcess::execute(QStringLiteral("cupsreject"), {accepting.name()}) == 0);
    QTemporaryDir dir;
    QFile pdf(dir.filePath(QStringLiteral("job.pdf")));
    QVERIFY(pdf.open(QIODevice::WriteOnly));
    pdf.write("%PDF-1.4\n");
    pdf.close();
    QVERIFY_THROWS_EXCEPTION(Error, submitPrintJob(accepting.name(), pdf.fileName(), "x", {}));
    QCOMPARE(accepting.jobs(), QString());
}

QTEST_MAIN(TestReportPrint)
#include "tst_reportprint.moc"
