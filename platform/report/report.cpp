/*
 * Loads report templates from XML files or built-in resources, keeps the layout and its print
 * options, and turns them into prepared pages for preview, printing or PDF export. Loading always
 * clears the report first; any output call prepares the pages when nothing is prepared yet, and
 * PrepareReport can append a new run to the pages already prepared. Both print paths refuse to
 * start while another print is in progress, can ask the user to confirm page, copy and sheet
 * counts, and emit printed only when pages were sent.
 */
#include "report.h"

#include "kverror.h"
#include "prompter.h"
#include "reportengine.h"
#include "reportpreview.h"
#include "reportprinting.h"
#include "reportrender.h"
#include "templatefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPrintDialog>
#include <QPrinter>
#include <QSaveFile>
#include <QScopeGuard>
#include <QtGlobal>

static void initReportResources()
{
    // Q_INIT_RESOURCE cannot be used inside a namespace, hence this wrapper; it registers the
    // layouts loadBuiltInLayout reads.
    Q_INIT_RESOURCE(report_layouts);
}

namespace kv {

Report::Report(QObject *parent) : QObject(parent)
{
    initReportResources();
    installReportFonts();
}

Report::~Report() = default;

void Report::clear()
{
    // The file name and title are left as they are.
    m_layout = ReportTemplate();
    PrintOptions = ReportPrintOptions();
    m_prepared = PreparedReport();
    m_isPrepared = false;
    m_lastLoadError.clear();
}

namespace {

/// The file a template path names. Paths are built Windows-style (a backslash before the
/// file name, sometimes doubled) and names compare without regard to letter case there, so
/// when the path as given does not exist, backslashes count as separators and the folder is
/// searched for the name in any letter case. A file that is not there at all is named with
/// the backslashes read as separators too, so that saving creates it in that folder rather
/// than as a file whose name starts with a backslash.
QString resolveTemplatePath(const QString &path)
{
    if (QFileInfo(path).isFile())
        return path;
    // For "rep\\\\Order.fr3", separators become "rep//Order.fr3", cleanPath gives "rep/Order.fr3",
    // and a folder holding "order.FR3" yields "rep/order.FR3".
    QString normal = path;
    normal.replace(u'\\', u'/');
    const QFileInfo info(QDir::cleanPath(normal));
    if (info.isFile())
        return info.filePath();
    const QDir dir = info.dir();
    if (dir.exists()) {
        for (const QString &name : dir.entryList(QDir::Files)) {
            if (name.compare(info.fileName(), Qt::CaseInsensitive) == 0)
                return dir.filePath(name);
        }
        return info.filePath();
    }
    // With no such folder the path is returned unchanged.
    return path;
}

} // namespace

bool Report::LoadFromFile(const QString &path, bool ExceptionIfNotFound)
{
    clear();
    m_fileName = resolveTemplatePath(path);
    QFile file(m_fileName);
    if (!QFileInfo(m_fileName).isFile() || !file.open(QIODevice::ReadOnly)) {
        if (ExceptionIfNotFound)
            throw Error(QStringLiteral("File \"%1\" not found").arg(path));
        return false;
    }
    // A parse error is recorded in m_lastLoadError and shown through the prompter or logged, not
    // thrown; the method still returns true, with the report cleared by loadFromXml.
    try {
        loadFromXml(file.readAll(), m_fileName);
    } catch (const Error &e) {
        m_lastLoadError = e.message();
        if (m_prompter)
            m_prompter->showError(QString(), e.message());
        else
            qWarning("%s", e.what());
    }
    return true;
}

void Report::loadFromXml(const QByteArray &xml, const QString &fileName)
{
    clear();
    m_fileName = fileName;
    ReportTemplate loaded = readTemplate(xml);
    // Print options come from the template, so a later save writes them back.
    PrintOptions = loaded.printOptions;
    m_layout = std::move(loaded);
}

QStringList Report::builtInLayouts()
{
    return {QStringLiteral("frxrprt1"), QStringLiteral("jlmcprt"), QStringLiteral("ztmcprt"),
            QStringLiteral("xxfprt"), QStringLiteral("zxfprt")};
}

void Report::loadBuiltInLayout(const QString &componentName)
{
    if (!builtInLayouts().contains(componentName))
        throw Error(QStringLiteral("No built-in layout for \"%1\"").arg(componentName));
    QFile file(QStringLiteral(":/kv/report/layouts/%1.fr3").arg(componentName));
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("No built-in layout for \"%1\"").arg(componentName));
    loadFromXml(file.readAll());
}

QByteArray Report::toXml() const
{
    return writeTemplate(m_layout, PrintOptions);
}

void Report::saveToFile(const QString &path)
{
    // An empty path saves to the file last loaded or saved.
    const QString target = path.isEmpty() ? m_fileName : path;
    if (target.isEmpty())
        throw Error(QStringLiteral("The report has no file to save to"));
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the old template intact.
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(toXml()) < 0 || !file.commit())
        throw Error(QStringLiteral("Cannot write \"%1\": %2").arg(target, file.errorString()));
    m_fileName = target;
}

QString Report::title() const
{
    if (!m_title.isEmpty())
        return m_title;
    if (!m_fileName.isEmpty())
        return QFileInfo(m_fileName).completeBaseName();
    return QStringLiteral("Report");
}

bool Report::PrepareReport(bool ClearLastReport)
{
    // Always prepared anew; when the earlier pages are kept, the new ones are renumbered after
    // them, so three old pages and two new give pages 4 and 5.
    PreparedReport fresh = prepareReport(m_layout, this);
    if (ClearLastReport || !m_isPrepared) {
        m_prepared = std::move(fresh);
    } else {
        for (PreparedPage &p : fresh.pages) {
            p.number = int(m_prepared.pages.size()) + 1;
            m_prepared.pages.push_back(std::move(p));
        }
    }
    m_isPrepared = true;
    return true;
}

bool Report::ensurePrepared()
{
    if (!m_isPrepared)
        PrepareReport(true);
    return true;
}

void Report::ShowReport(bool ClearLastReport)
{
    if (ClearLastReport || !m_isPrepared)
        PrepareReport(true);
    ReportPreview preview(this);
    preview.exec();
}

namespace {

/// Sheets of paper `pages` pages in `copies` copies take, two pages to a sheet on both sides.
int sheetsOf(int pages, int copies, bool bothSides)
{
    // Five pages in two copies take (5+1)/2 = 3 sheets each, 6 in all, on both sides, or 10 on one
    // side; a copy count below 1 counts as 1.
    return (bothSides ? (pages + 1) / 2 : pages) * std::max(1, copies);
}

} // namespace

bool Report::print()
{
    // A second press while this job is asked about or sent is not a second job.
    if (m_printing)
        return false;
    m_printing = true;
    // Resets the flag on every return and when an exception leaves the method.
    const auto done = qScopeGuard([this] { m_printing = false; });
    ensurePrepared();
    const int pageCount = int(m_prepared.pages.size());
    const auto standardDialog = [](QPrinter &printer, int pageCount) {
        QPrintDialog dlg(&printer);
        dlg.setMinMax(1, std::max(1, pageCount));
        dlg.setOption(QAbstractPrintDialog::PrintPageRange, true);
        dlg.setOption(QAbstractPrintDialog::PrintCollateCopies, true);
        return dlg.exec() == QDialog::Accepted;
    };
    // A dialog set on the report replaces the standard QPrintDialog.
    PrintDialog dialog = m_printDialog ? m_printDialog : PrintDialog(standardDialog);
    if (m_confirmPrint) {
        if (PrintOptions.showDialog) {
            // The user's answers in the print dialog decide the pages, copies and sides.
            dialog = [this, dialog](QPrinter &printer, int count) {
                if (!dialog(printer, count))
                    return false;
                const int pages = printer.printRange() == QPrinter::PageRange
                    ? std::max(0, std::min(printer.toPage(), count) - printer.fromPage() + 1)
                    : count;
                const int copies = std::max(1, printer.copyCount());
                return m_confirmPrint(pages, copies,
                                      sheetsOf(pages, copies,
                                               printer.duplex() != QPrinter::DuplexNone));
            };
        } else {
            // Without the dialog, the option's page selection decides the count, and duplex is
            // taken from the first page; zero pages skips the question.
            const int pages = int(selectPages(PrintOptions.pageNumbers, pageCount).size());
            const int copies = std::max(1, PrintOptions.Copies);
            const bool bothSides = pageCount > 0
                && m_prepared.pages.front().duplex != ReportPage::Duplex::None;
            if (pages > 0 && !m_confirmPrint(pages, copies, sheetsOf(pages, copies, bothSides)))
                return false;
        }
    }
    return finishPrint(printPages(m_prepared, PrintOptions, title(), dialog));
}

bool Report::finishPrint(const PrintOutcome &outcome)
{
    // Nothing sent, because the user cancelled or declined, gives false and no printed signal.
    if (outcome.pagesSent <= 0)
        return false;
    emit printed(outcome);
    return true;
}

bool Report::print(const QString &printerName, int copies)
{
    if (m_printing)
        return false;
    m_printing = true;
    const auto done = qScopeGuard([this] { m_printing = false; });
    ensurePrepared();
    if (m_confirmPrint) {
        // Every prepared page is counted; this path takes no page selection.
        const int pages = int(m_prepared.pages.size());
        const bool bothSides =
            pages > 0 && m_prepared.pages.front().duplex != ReportPage::Duplex::None;
        const int n = std::max(1, copies);
        if (pages > 0 && !m_confirmPrint(pages, n, sheetsOf(pages, n, bothSides)))
            return false;
    }
    // Printer and copies are kept in the report's options, so later prints and saves use them;
    // only the copy sent has the dialog off and collation on.
    PrintOptions.Printer = printerName;
    PrintOptions.Copies = copies;
    ReportPrintOptions options = PrintOptions;
    options.showDialog = false;
    options.collate = true;
    return finishPrint(printPages(m_prepared, options, title()));
}

void Report::exportToPdf(const QString &path)
{
    ensurePrepared();
    // Exports the prepared pages under the report's title.
    exportPdf(m_prepared, path, title());
}

} // namespace kv
