#include "reportprinting.h"

#include "kverror.h"
#include "pdftext.h"
#include "reportrender.h"

#include <QBuffer>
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
    static QString name;
    return name;
}

QPageLayout pageLayout(const PreparedPage &page)
{
    const QSizeF portrait = page.landscape ? page.size.transposed() : page.size;
    return QPageLayout(QPageSize(portrait, QPageSize::Millimeter, QString(),
                                 QPageSize::ExactMatch),
                       page.landscape ? QPageLayout::Landscape : QPageLayout::Portrait,
                       QMarginsF(0, 0, 0, 0));
}

QPrinter::DuplexMode duplexMode(ReportPage::Duplex d)
{
    switch (d) {
    case ReportPage::Duplex::Vertical: return QPrinter::DuplexLongSide;
    case ReportPage::Duplex::Horizontal: return QPrinter::DuplexShortSide;
    case ReportPage::Duplex::None: break;
    }
    return QPrinter::DuplexNone;
}

} // namespace

QStringList ReportPrinters::names()
{
    return QPrinterInfo::availablePrinterNames();
}

QString ReportPrinters::current()
{
    const QString selected = selectedPrinter();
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
    if (found.isEmpty())
        return false;
    selectedPrinter() = found;
    return true;
}

void ReportPrinters::resetCurrent()
{
    selectedPrinter().clear();
}

QList<int> selectPages(const QString &range, int pageCount)
{
    QList<int> pages;
    if (range.trimmed().isEmpty()) {
        for (int i = 1; i <= pageCount; ++i)
            pages << i;
        return pages;
    }
    QList<bool> chosen(pageCount + 1, false);
    for (const QString &raw : range.split(u',')) {
        const QString part = raw.trimmed();
        const QStringList ends = part.split(u'-');
        bool ok1 = false, ok2 = false;
        int from = ends.value(0).trimmed().toInt(&ok1);
        int to = ends.size() == 2 ? ends.value(1).trimmed().toInt(&ok2) : from;
        if (ends.size() == 2 && ends.value(1).trimmed().isEmpty()) {
            to = pageCount;
            ok2 = true;
        }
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
    ReportPrinters::select(options.Printer);
    outcome.printer = ReportPrinters::current();
    if (outcome.printer.isEmpty())
        throw Error(QStringLiteral("没有安装打印机，未打印任何内容。"));
    const int copies = std::max(1, options.Copies);
    QList<int> pages = selectPages(options.pageNumbers, int(report.pages.size()));
    if (pages.isEmpty())
        return outcome;

    QPrinter printer(QPrinter::HighResolution);
    printer.setPrinterName(outcome.printer);
    printer.setDocName(title);
    printer.setFullPage(true);
    printer.setCreator(QStringLiteral("Kalvento"));
    const PreparedPage &firstPage = report.pages[size_t(pages.first() - 1)];
    printer.setPageLayout(pageLayout(firstPage));
    printer.setDuplex(duplexMode(firstPage.duplex));
    printer.setCopyCount(copies);
    printer.setCollateCopies(options.collate);
    if (options.showDialog && dialog) {
        if (!dialog(printer, int(report.pages.size())))
            return outcome;
        outcome.printer = printer.printerName();
        ReportPrinters::select(outcome.printer);
        if (printer.printRange() == QPrinter::PageRange)
            pages = selectPages(QStringLiteral("%1-%2").arg(printer.fromPage())
                                    .arg(printer.toPage()), int(report.pages.size()));
    }
    const PrintOutcome sent = sendPages(printer, report, pages);
    outcome.pagesSent = sent.pagesSent;
    outcome.pages = sent.pages;
    outcome.copies = sent.copies;
    outcome.copiesBySystem = sent.copiesBySystem;
    return outcome;
}

PrintOutcome sendPages(QPrinter &printer, const PreparedReport &report, const QList<int> &pages)
{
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
    // Ending the painter hands the job to the print service; a job it refused was not
    // printed.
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
    QTemporaryFile file(target.absolutePath() + QStringLiteral("/.") + target.fileName()
                        + QStringLiteral(".XXXXXX"));
    if (!file.open())
        throw Error(QStringLiteral("Cannot write \"%1\": %2").arg(path, file.errorString()));
    {
        QPdfWriter writer(&file);
        writer.setTitle(title);
        writer.setCreator(QStringLiteral("Kalvento"));
        writer.setResolution(1200);
        writer.setPageLayout(pageLayout(report.pages.front()));
        QPainter painter;
        if (!painter.begin(&writer))
            throw Error(QStringLiteral("Cannot write \"%1\"").arg(path));
        const double scale = writer.resolution() / 25.4;
        bool first = true;
        for (const PreparedPage &page : report.pages) {
            if (!first) {
                writer.setPageLayout(pageLayout(page));
                writer.newPage();
            }
            first = false;
            renderPage(painter, page, QPointF(0, 0), scale);
        }
        painter.end();
    }
    if (!file.isOpen() && !file.open())
        throw Error(QStringLiteral("Cannot write \"%1\": %2").arg(path, file.errorString()));
    // Text that reads back right (copy, search): the character maps are corrected in place.
    fixPdfTextMapInFile(file);
    if (!file.flush() || file.error() != QFileDevice::NoError)
        throw Error(QStringLiteral("Cannot write \"%1\": %2").arg(path, file.errorString()));
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                        | QFileDevice::ReadOther);
    const QString written = file.fileName();
    file.close();
    if (std::rename(QFile::encodeName(written).constData(), QFile::encodeName(path).constData())
        != 0)
        throw Error(QStringLiteral("Cannot write \"%1\": %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    file.setAutoRemove(false);
}

} // namespace kv
