#pragma once

#include "preparedreport.h"
#include "reportmodel.h"

#include <QString>
#include <QStringList>
#include <functional>

class QPrinter;

namespace kv {

/// The engine's printers: the system's list and the engine's current printer, which is the
/// system default until a print job selects another by name.
class ReportPrinters
{
public:
    /// Names of the installed printers, in the system's order.
    static QStringList names();
    /// The engine's current printer ("" when there is none at all).
    static QString current();
    /// The installed name equal to `name` ignoring letter case, or "".
    static QString find(const QString &name);
    /// Makes the printer named so (ignoring case) current; false (and no change) if unknown.
    static bool select(const QString &name);
    /// Forgets the selection so the system default is current again.
    static void resetCurrent();
};

/// What a print job did.
struct PrintOutcome
{
    QString printer;  ///< the printer the job went to
    int pagesSent = 0; ///< pages handed to the print system, copies made by us included
    int pages = 0;     ///< pages of one copy
    int copies = 1;   ///< copies the user gets
    bool copiesBySystem = true; ///< the print system made the copies
    int jobId = 0;     ///< the print service's job, once it accepted it (0: a file or nothing)
};

/// Pages a page range text selects, 1-based and in order ("" = all). Raises kv::Error on a
/// malformed range.
QList<int> selectPages(const QString &range, int pageCount);

/// Prints prepared pages with the given options. The printer name is looked up ignoring
/// case and, when found, becomes the engine's current printer; otherwise the current
/// printer is used. Copies are collated as asked; when the print system cannot make copies
/// the pages are sent as often as needed. Returns nothing printed (pagesSent 0) when the
/// print dialog is cancelled; raises kv::Error when there is no printer at all.
/// `dialog` is asked before printing when options.showDialog is set.
PrintOutcome printPages(const PreparedReport &report, const ReportPrintOptions &options,
                        const QString &title,
                        const std::function<bool(QPrinter &, int pageCount)> &dialog = {});

/// Sends `pages` (1-based) of a prepared report to a set-up printer, with the printer's copy
/// count and collation; makes the copies itself when the printer cannot. A print queue gets
/// the pages as one PDF job handed to the print service, which makes the copies; the job
/// counts as printed only once the service has accepted it (its id is in the outcome).
/// Raises kv::Error, saying why in the user's words, when the queue is unknown, rejects
/// jobs or is stopped, or when the service does not accept or aborts the job.
PrintOutcome sendPages(QPrinter &printer, const PreparedReport &report, const QList<int> &pages);

/// Writes prepared pages as a PDF with embedded fonts. Raises kv::Error when the file
/// cannot be written.
void exportPdf(const PreparedReport &report, const QString &path, const QString &title);

} // namespace kv
