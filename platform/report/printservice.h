#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace kv {

/// A print queue as the print service (CUPS, the one CUPS_SERVER names) reports it.
struct PrintQueueState
{
    bool found = false;     ///< the service knows the queue
    bool accepting = false; ///< it takes new jobs (not rejecting them)
    bool stopped = false;   ///< it is disabled: jobs wait and nothing prints
    QString message;        ///< the service's own words about the queue, if any
};

/// Asks the print service about the queue `printer`.
PrintQueueState printQueueState(const QString &printer);

/// Raises kv::Error, in the user's words, when `printer` cannot take a job now: unknown to
/// the print service, rejecting jobs, or stopped (a job would wait there unprinted).
void requireReadyQueue(const QString &printer);

/// Hands the PDF file `pdf` to the print service's queue `printer` as a job titled `title`
/// with the given options (IPP/CUPS option names and values). Returns the job's id once the
/// service has accepted it and has not aborted or cancelled it; raises kv::Error otherwise,
/// saying why.
int submitPrintJob(const QString &printer, const QString &pdf, const QString &title,
                   const QList<QPair<QByteArray, QByteArray>> &options);

} // namespace kv
