#pragma once

#include "preparedreport.h"
#include "reportmodel.h"
#include "reportprinting.h"

#include <QObject>
#include <QString>

#include <functional>

class QPrinter;

namespace kv {

class Prompter;

/// A report component: holds one template, prepares it from the application's report
/// datasets, shows it in the preview, prints it and exports it to PDF.
class Report : public QObject
{
    Q_OBJECT
public:
    explicit Report(QObject *parent = nullptr);
    ~Report() override;

    /// Empties the component and resets every option, then reads the template at `path` if
    /// it exists. Returns whether the file existed. A missing file raises kv::Error only when
    /// ExceptionIfNotFound is set; a file that is not a valid template leaves the component
    /// empty, is reported through the prompter (see lastLoadError) and returns true.
    bool LoadFromFile(const QString &path, bool ExceptionIfNotFound = false);
    /// Empties the component, then reads a template from XML. Raises kv::Error on a
    /// malformed template, leaving the component empty.
    void loadFromXml(const QByteArray &xml, const QString &fileName = {});
    /// Loads one of the built-in layouts by its component name ("frxrprt1", "jlmcprt",
    /// "ztmcprt", "xxfprt", "zxfprt"). Raises kv::Error for an unknown name.
    void loadBuiltInLayout(const QString &componentName);
    /// The built-in layouts' component names.
    static QStringList builtInLayouts();
    /// Writes the template, with the current print options, in the format LoadFromFile reads;
    /// an empty path means the file it was loaded from. Raises kv::Error on failure.
    void saveToFile(const QString &path = {});
    /// The template as XML.
    QByteArray toXml() const;
    /// Empties the component: no pages, datasets, variables, styles or script; default options.
    void clear();

    /// The file the template was last loaded from or saved to.
    QString fileName() const { return m_fileName; }
    /// The error of the last load ("" when it succeeded or the file was missing).
    QString lastLoadError() const { return m_lastLoadError; }
    /// Title of print jobs and PDF files (the template file's base name by default).
    QString title() const;
    /// Sets the title of print jobs and PDF files.
    void setTitle(const QString &title) { m_title = title; }

    /// The template, for a designer to edit.
    ReportTemplate &layout() { return m_layout; }
    /// The template.
    const ReportTemplate &layout() const { return m_layout; }

    /// Print options: printer name (looked up ignoring case), copies, collate, pages, dialog.
    ReportPrintOptions PrintOptions;

    /// Builds the document from the datasets as they stand; with ClearLastReport the earlier
    /// prepared pages are discarded, otherwise the new pages are appended. Returns true.
    bool PrepareReport(bool ClearLastReport = true);
    /// The prepared pages.
    const PreparedReport &preparedReport() const { return m_prepared; }
    /// Prepares (again when ClearLastReport or nothing is prepared) and shows the preview
    /// window modally; returns when the user closes it.
    void ShowReport(bool ClearLastReport = true);
    /// Opens the report designer modally on this component in page-editing mode (the first
    /// printable page only; Save writes back to fileName()). Returns when the designer closes.
    void DesignPreviewPage();

    /// Prints the prepared pages (preparing first when there are none) with PrintOptions,
    /// asking with the print dialog when the options say so. Returns false when nothing was
    /// printed because the dialog was cancelled; raises kv::Error when there is no printer.
    /// Emits printed() once the job has been handed to the print service.
    bool print();
    /// Prints on `printerName` (the current printer when not found) with `copies` collated
    /// copies and no dialog; emits printed() as print() does.
    bool print(const QString &printerName, int copies);
    /// Writes the prepared pages (preparing first when there are none) as a PDF file.
    void exportToPdf(const QString &path);

    /// Asks the user about a print job (printer, copies, pages) before printing; false cancels.
    using PrintDialog = std::function<bool(QPrinter &printer, int pageCount)>;
    /// Replaces the print dialog (the standard one by default), e.g. to answer it in tests.
    void setPrintDialog(PrintDialog dialog) { m_printDialog = std::move(dialog); }

    /// Asked just before a job goes to the printer (after the print dialog, when there is one)
    /// with the pages of one copy, the copies and the sheets of paper all copies take (two
    /// pages to a sheet when printed on both sides); false prints nothing.
    using PrintConfirmation = std::function<bool(int pages, int copies, int sheets)>;
    /// Sets the question before printing (none: no question).
    void setPrintConfirmation(PrintConfirmation confirm) { m_confirmPrint = std::move(confirm); }
    /// True while a job of this report is being asked about or sent; a further print() then
    /// does nothing (a second press of the print button is not a second job).
    bool isPrinting() const { return m_printing; }

    /// Where load errors and print failures from the preview are shown (none: only logged).
    void setPrompter(Prompter *prompter) { m_prompter = prompter; }
    /// The prompter for messages, or nullptr.
    Prompter *prompter() const { return m_prompter; }

signals:
    /// A print job of this report went to the print service: its printer, copies and pages
    /// (never for a preview, an export or a cancelled dialog).
    void printed(const kv::PrintOutcome &outcome);

private:
    bool ensurePrepared();
    bool finishPrint(const PrintOutcome &outcome);

    ReportTemplate m_layout;
    PreparedReport m_prepared;
    bool m_isPrepared = false;
    QString m_fileName;
    QString m_lastLoadError;
    QString m_title;
    Prompter *m_prompter = nullptr;
    PrintDialog m_printDialog;
    PrintConfirmation m_confirmPrint;
    bool m_printing = false;
};

} // namespace kv
