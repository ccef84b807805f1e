/*
 * Sends prepared report pages to a printer or to a PDF file. The printer choice is kept in one
 * process-wide name, which ReportPrinters sets and matches case-insensitively against the
 * installed queues, falling back to the system default or the first queue. printPages resolves the
 * printer, turns the page-range text into page numbers through selectPages, lets an optional
 * dialog edit the QPrinter and hands off to sendPages. sendPages either builds a PDF job for the
 * print service or paints directly through QPainter, repeating pages in the sequence whenever the
 * system will not make the copies. exportPdf paints every page into a temporary file beside the
 * target and renames it into place.
 */
#include "reportprinting.h"

#include "kverror.h"
#include "pdftext.h"
#include "printservice.h"
#include "reportrender.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPageLayout>
#include <QPdfWriter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kv {

namespace {

QString &selectedPrinter()
{
    // A function-local static keeps the selection for the whole process and is shared by every
    // ReportPrinters call. An empty value means no explicit choice.
    static QString name;
    return name;
}

QPageLayout pageLayout(const PreparedPage &page)
{
    // QPageSize takes portrait dimensions, so a landscape page's size is transposed and the
    // orientation turns it back. ExactMatch keeps custom sizes instead of snapping them to a
    // standard size, and zero margins let content reach the edges.
    const QSizeF portrait = page.landscape ? page.size.transposed() : page.size;
    return QPageLayout(QPageSize(portrait, QPageSize::Millimeter, QString(),
                                 QPageSize::ExactMatch),
                       page.landscape ? QPageLayout::Landscape : QPageLayout::Portrait,
                       QMarginsF(0, 0, 0, 0));
}

QPrinter::DuplexMode duplexMode(ReportPage::Duplex d)
{
    // Vertical maps to long-edge binding and Horizontal to short-edge binding; None falls through
    // to DuplexNone.
    switch (d) {
    case ReportPage::Duplex::Vertical: return QPrinter::DuplexLongSide;
    case ReportPage::Duplex::Horizontal: return QPrinter::DuplexShortSide;
    case ReportPage::Duplex::None: break;
    }
    return QPrinter::DuplexNone;
}

/// The print service's name of a paper size.
QByteArray mediaName(const PreparedPage &page)
{
    const QSizeF portrait = page.landscape ? page.size.transposed() : page.size;
    // FuzzyMatch maps a size close to a standard one to that size's key, such as 210 × 297 mm to
    // A4. Any other size becomes a name like Custom.100.0x150.0mm.
    const QPageSize size(portrait, QPageSize::Millimeter, QString(), QPageSize::FuzzyMatch);
    if (size.id() != QPageSize::Custom)
        return size.key().toLatin1();
    return "Custom." + QByteArray::number(portrait.width(), 'f', 1) + 'x'
        + QByteArray::number(portrait.height(), 'f', 1) + "mm";
}

/// Paints pages in `sequence` on a PDF writer, one after the other.
void paintPdfPages(QPdfWriter &writer, const PreparedReport &report, const QList<int> &sequence,
                   PdfTextMap *texts, const QString &target)
{
    // At 1200 dpi, renderPage gets a scale of about 47.2 device units per millimetre.
    writer.setResolution(1200);
    // The first page's layout is set before begin() so the first page takes its own size. sequence
    // must be non-empty and hold 1-based numbers within the report.
    writer.setPageLayout(pageLayout(report.pages[size_t(sequence.first() - 1)]));
    QPainter painter;
    if (!painter.begin(&writer))
        throw Error(QStringLiteral("Cannot write \"%1\"").arg(target));
    const double scale = writer.resolution() / 25.4;
    bool first = true;
    for (int number : sequence) {
        const PreparedPage &page = report.pages[size_t(number - 1)];
        // setPageLayout comes before newPage so each new page takes its own size and orientation.
        if (!first) {
            writer.setPageLayout(pageLayout(page));
            writer.newPage();
        }
        first = false;
        // texts collects what was drawn so that applyTo can later add it to the finished file.
        renderPage(painter, page, QPointF(0, 0), scale, texts);
    }
    painter.end();
}

/// A print queue's job: one copy of the pages as a PDF file, handed to the print service
/// with the copies, collation, sides and paper as job options.
PrintOutcome sendToPrintService(QPrinter &printer, const PreparedReport &report,
                                const QList<int> &pages)
{
    PrintOutcome outcome;
    outcome.printer = printer.printerName();
    // A copy count below 1 is treated as 1.
    outcome.copies = std::max(1, printer.copyCount());
    outcome.copiesBySystem = true;
    if (pages.isEmpty())
        return outcome;
    // A queue that would refuse or hold the job is said before anything is painted.
    requireReadyQueue(outcome.printer);

    // Collated copies are the print service's (it keeps each copy on its own sheets when
    // printing on both sides); uncollated ones go into the file, page by page, because a
    // service that leaves them to the device may get none from it.
    const bool collate = printer.collateCopies();
    QList<int> sequence = pages;
    // Example: pages 1 and 2 with 3 uncollated copies give 1,1,1,2,2,2, and the service is then
    // told nothing about copies.
    if (outcome.copies > 1 && !collate) {
        sequence.clear();
        for (int p : pages) {
            for (int c = 0; c < outcome.copies; ++c)
                sequence << p;
        }
        outcome.copiesBySystem = false;
    }

    // XXXXXX is replaced to make a unique name, and the file is removed when `file` is destroyed
    // at the end of this function.
    QTemporaryFile file(QDir::temp().filePath(QStringLiteral("kv-print.XXXXXX.pdf")));
    if (!file.open())
        throw Error(QStringLiteral("无法写打印任务的临时文件：%1").arg(file.errorString()));
    PdfTextMap texts;
    {
        QPdfWriter writer(&file);
        writer.setTitle(printer.docName());
        writer.setCreator(printer.creator());
        paintPdfPages(writer, report, sequence, &texts, file.fileName());
    }
    // The writer may have left the device closed, so the file is reopened before applyTo works on
    // it.
    if (!file.isOpen() && !file.open())
        throw Error(QStringLiteral("无法写打印任务的临时文件：%1").arg(file.errorString()));
    texts.applyTo(file);
    if (!file.flush())
        throw Error(QStringLiteral("无法写打印任务的临时文件：%1").arg(file.errorString()));

    using Option = QPair<QByteArray, QByteArray>;
    QList<Option> options;
    // Only the first printed page's size is named as the job's media.
    options.append(Option("media", mediaName(report.pages[size_t(pages.first() - 1)])));
    // Copy options are sent only when the service makes the copies; otherwise the copies are
    // already in the file.
    if (outcome.copiesBySystem && outcome.copies > 1) {
        options.append(Option("copies", QByteArray::number(outcome.copies)));
        options.append(Option("Collate", "True"));
        options.append(Option("multiple-document-handling",
                              "separate-documents-collated-copies"));
    }
    switch (printer.duplex()) {
    case QPrinter::DuplexLongSide:
        options.append(Option("sides", "two-sided-long-edge"));
        break;
    case QPrinter::DuplexShortSide:
        options.append(Option("sides", "two-sided-short-edge"));
        break;
    case QPrinter::DuplexAuto:
        // DuplexAuto picks the edge from the printer's orientation: short edge for landscape, long
        // edge otherwise.
        options.append(Option("sides", printer.pageLayout().orientation()
                                               == QPageLayout::Landscape
                                           ? "two-sided-short-edge"
                                           : "two-sided-long-edge"));
        break;
    case QPrinter::DuplexNone: options.append(Option("sides", "one-sided")); break;
    }
    outcome.jobId = submitPrintJob(outcome.printer, file.fileName(), printer.docName(), options);
    outcome.pages = int(pages.size());
    // pagesSent counts the pages in the file, including repeats for copies, while pages counts the
    // distinct pages.
    outcome.pagesSent = int(sequence.size());
    return outcome;
}

} // namespace

QStringList ReportPrinters::names()
{
    return QPrinterInfo::availablePrinterNames();
}

QString ReportPrinters::current()
{
    const QString selected = selectedPrinter();
    // The saved name is checked again against the current queues, so a printer that has since gone
    // falls back to the default. The queue's own spelling is returned.
    if (!selected.isEmpty() && !find(selected).isEmpty())
        return find(selected);
    const QString def = QPrinterInfo::defaultPrinterName();
    if (!def.isEmpty())
        return def;
    const QStringList all = names();
    return all.isEmpty() ? QString() : all.first();
}

QString ReportPrinters::find(const QString &name)
{
    // Matches case-insensitively and returns the installed name's spelling. Empty or unknown names
    // give an empty string.
    if (name.isEmpty())
        return QString();
    for (const QString &n : names()) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return n;
    }
    return QString();
}

bool ReportPrinters::select(const QString &name)
{
    const QString found = find(name);
    // A name that matches no queue leaves the previous selection as it was.
    if (found.isEmpty())
        return false;
    selectedPrinter() = found;
    return true;
}

void ReportPrinters::resetCurrent()
{
    selectedPrinter().clear();
}

// Parses comma-separated numbers and ranges such as "1-3, 5, 7-" into ascending, de-duplicated
// 1-based page numbers. A blank range selects every page.
QList<int> selectPages(const QString &range, int pageCount)
{
    QList<int> pages;
    if (range.trimmed().isEmpty()) {
        for (int i = 1; i <= pageCount; ++i)
            pages << i;
        return pages;
    }
    // One flag per page removes duplicates and overlaps and gives ascending order whatever the
    // input order; index 0 is unused.
    QList<bool> chosen(pageCount + 1, false);
    for (const QString &raw : range.split(u',')) {
        const QString part = raw.trimmed();
        const QStringList ends = part.split(u'-');
        bool ok1 = false, ok2 = false;
        int from = ends.value(0).trimmed().toInt(&ok1);
        int to = ends.size() == 2 ? ends.value(1).trimmed().toInt(&ok2) : from;
        // An open end such as "7-" runs to the last page.
        if (ends.size() == 2 && ends.value(1).trimmed().isEmpty()) {
            to = pageCount;
            ok2 = true;
        }
        // Throws for a non-number, a missing start such as "-3", more than one dash, an empty part
        // from a stray comma, a page below 1 or a reversed range. Numbers past the last page are
        // not an error; the min below drops them. Example with 10 pages: "8-12, 3, 3" gives 3, 8,
        // 9, 10.
        if (!ok1 || (ends.size() == 2 && !ok2) || ends.size() > 2 || from < 1 || to < from)
            throw Error(QStringLiteral("Invalid page range \"%1\"").arg(range));
        for (int p = from; p <= std::min(to, pageCount); ++p)
            chosen[p] = true;
    }
    for (int i = 1; i <= pageCount; ++i) {
        if (chosen[i])
            pages << i;
    }
    return pages;
}

PrintOutcome printPages(const PreparedReport &report, const ReportPrintOptions &options,
                        const QString &title,
                        const std::function<bool(QPrinter &, int pageCount)> &dialog)
{
    PrintOutcome outcome;
    // An empty or unknown options.Printer leaves the earlier selection in place.
    ReportPrinters::select(options.Printer);
    outcome.printer = ReportPrinters::current();
    if (outcome.printer.isEmpty())
        throw Error(QStringLiteral("没有安装打印机，未打印任何内容。"));
    const int copies = std::max(1, options.Copies);
    QList<int> pages = selectPages(options.pageNumbers, int(report.pages.size()));
    // A range lying wholly past the last page yields no pages, and nothing is printed.
    if (pages.isEmpty())
        return outcome;

    QPrinter printer(QPrinter::HighResolution);
    printer.setPrinterName(outcome.printer);
    printer.setDocName(title);
    // Full-page mode puts the painter's origin at the paper's corner, matching the zero-margin
    // layouts.
    printer.setFullPage(true);
    printer.setCreator(QStringLiteral("Kalvento"));
    // The first selected page decides the initial layout and the duplex mode.
    const PreparedPage &firstPage = report.pages[size_t(pages.first() - 1)];
    printer.setPageLayout(pageLayout(firstPage));
    printer.setDuplex(duplexMode(firstPage.duplex));
    printer.setCopyCount(copies);
    printer.setCollateCopies(options.collate);
    if (options.showDialog && dialog) {
        // A cancelled dialog returns with no pages sent. A printer chosen in the dialog becomes
        // the remembered selection.
        if (!dialog(printer, int(report.pages.size())))
            return outcome;
        outcome.printer = printer.printerName();
        ReportPrinters::select(outcome.printer);
        // A range chosen in the dialog replaces the one from options and goes through the same
        // parsing and clamping.
        if (printer.printRange() == QPrinter::PageRange)
            pages = selectPages(QStringLiteral("%1-%2").arg(printer.fromPage())
                                    .arg(printer.toPage()), int(report.pages.size()));
    }
    const PrintOutcome sent = sendPages(printer, report, pages);
    outcome.pagesSent = sent.pagesSent;
    outcome.pages = sent.pages;
    outcome.copies = sent.copies;
    outcome.copiesBySystem = sent.copiesBySystem;
    outcome.jobId = sent.jobId;
    return outcome;
}

PrintOutcome sendPages(QPrinter &printer, const PreparedReport &report, const QList<int> &pages)
{
    // Native output goes to the print service as a PDF job; any other output format is painted
    // here page by page.
    if (printer.outputFormat() == QPrinter::NativeFormat)
        return sendToPrintService(printer, report, pages);
    PrintOutcome outcome;
    outcome.printer = printer.printerName();
    outcome.copies = std::max(1, printer.copyCount());
    const bool collate = printer.collateCopies();

    // When the print system does not make the copies itself, send the pages as often as
    // the user asked for, in collated or uncollated order.
    outcome.copiesBySystem = printer.supportsMultipleCopies();
    QList<int> sequence;
    if (outcome.copiesBySystem) {
        sequence = pages;
    } else {
        // The device is set to one copy so the repeated pages are not multiplied again. Example:
        // pages 1 and 2 with 2 copies give 1,2,1,2 when collated and 1,1,2,2 when not.
        printer.setCopyCount(1);
        if (collate) {
            for (int c = 0; c < outcome.copies; ++c)
                sequence << pages;
        } else {
            for (int p : pages) {
                for (int c = 0; c < outcome.copies; ++c)
                    sequence << p;
            }
        }
    }
    if (sequence.isEmpty())
        return outcome;
    outcome.pages = int(pages.size());

    // As with the PDF writer, the first page's layout must be set before begin().
    printer.setPageLayout(pageLayout(report.pages[size_t(sequence.first() - 1)]));
    QPainter painter;
    if (!painter.begin(&printer))
        throw Error(QStringLiteral("无法在打印机“%1”上打印。").arg(outcome.printer));
    const double scale = printer.resolution() / 25.4;
    bool first = true;
    for (int number : sequence) {
        const PreparedPage &page = report.pages[size_t(number - 1)];
        if (!first) {
            printer.setPageLayout(pageLayout(page));
            printer.newPage();
        }
        first = false;
        renderPage(painter, page, QPointF(0, 0), scale);
        ++outcome.pagesSent;
    }
    // end() returning false means the job was not handed over, and this is reported as an error.
    if (!painter.end())
        throw Error(QStringLiteral("打印任务未能交给打印机“%1”。").arg(outcome.printer));
    return outcome;
}

void exportPdf(const PreparedReport &report, const QString &path, const QString &title)
{
    if (report.pages.empty())
        throw Error(QStringLiteral("The report has no pages to export."));
    // The pages go to a file beside the target as they are painted, so memory does not grow
    // with the pages; the finished file replaces the target in one step, and a failure leaves
    // no half-written file behind.
    const QFileInfo target(path);
    // The leading dot and random suffix keep the temporary file in the target's folder, so the
    // final rename stays on one file system.
    QTemporaryFile file(target.absolutePath() + QStringLiteral("/.") + target.fileName()
                        + QStringLiteral(".XXXXXX"));
    if (!file.open())
        throw Error(QStringLiteral("Cannot write \"%1\": %2").arg(path, file.errorString()));
    PdfTextMap texts;
    {
        QPdfWriter writer(&file);
        writer.setTitle(title);
        writer.setCreator(QStringLiteral("Kalvento"));
        QList<int> all;
        for (int i = 1; i <= int(report.pages.size()); ++i)
            all << i;
        paintPdfPages(writer, report, all, &texts, path);
    }
    if (!file.isOpen() && !file.open())
        throw Error(QStringLiteral("Cannot write \"%1\": %2").arg(path, file.errorString()));
    // Text that reads back as the report holds it (copy, search): the character maps name
    // the characters that were drawn.
    texts.applyTo(file);
    if (!file.flush() || file.error() != QFileDevice::NoError)
        throw Error(QStringLiteral("Cannot write \"%1\": %2").arg(path, file.errorString()));
    // QTemporaryFile creates its file readable only by the owner, so the usual read permissions
    // for group and others are set before it becomes the export.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                        | QFileDevice::ReadOther);
    const QString written = file.fileName();
    // The handle is released before the file is moved.
    file.close();
    // On POSIX systems std::rename replaces an existing target in one step. If it fails, the throw
    // leaves auto-remove on, so the temporary file is deleted.
    if (std::rename(QFile::encodeName(written).constData(), QFile::encodeName(path).constData())
        != 0)
        throw Error(QStringLiteral("Cannot write \"%1\": %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    // After the rename the temporary name no longer exists, and turning off auto-remove stops
    // QTemporaryFile from trying to delete it.
    file.setAutoRemove(false);
}

} // namespace kv
