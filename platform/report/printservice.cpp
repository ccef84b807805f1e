/*
 * Talks to the CUPS print service through its C API: reads a named queue's state and submits a PDF
 * file as a job. printQueueState reads queue attributes from the destination's options;
 * requireReadyQueue uses it to refuse before anything is sent, and submitPrintJob sends the job,
 * then queries again to explain a refusal or to catch a job the service already gave up on. Every
 * refusal becomes a kv::Error whose Chinese message tells the user that nothing was printed and
 * why.
 */
#include "printservice.h"

#include "kverror.h"

#include <QFile>

#include <cups/cups.h>

#include <memory>
#include <vector>

namespace kv {

namespace {

QString lastCupsError()
{
    // The message of the last CUPS call made on this thread.
    return QString::fromUtf8(cupsLastErrorString());
}

QString notPrinted(const QString &printer, const QString &why)
{
    // The shared user message: the named printer did not accept the job and nothing was printed,
    // followed by the reason.
    return QStringLiteral("打印机“%1”没有接受打印任务，未打印任何内容：%2").arg(printer, why);
}

} // namespace

PrintQueueState printQueueState(const QString &printer)
{
    PrintQueueState state;
    // Null when the service does not know the queue; a found destination is freed with
    // cupsFreeDests before returning.
    cups_dest_t *dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.toUtf8().constData(),
                                         nullptr);
    if (!dest)
        return state;
    state.found = true;
    auto option = [dest](const char *name) {
        return QString::fromUtf8(cupsGetOption(name, dest->num_options, dest->options));
    };
    // An attribute the service leaves out means the usual: accepting, idle.
    state.accepting = option("printer-is-accepting-jobs").compare(QLatin1String("false"),
                                                                 Qt::CaseInsensitive) != 0;
    // A missing attribute reads as 0 through toInt, so the queue counts as not stopped.
    state.stopped = option("printer-state").toInt() == IPP_PSTATE_STOPPED;
    state.message = option("printer-state-message");
    cupsFreeDests(1, dest);
    return state;
}

void requireReadyQueue(const QString &printer)
{
    const PrintQueueState state = printQueueState(printer);
    QString why;
    if (!state.found)
        why = QStringLiteral("打印服务中没有这台打印机。");
    else if (!state.accepting)
        why = QStringLiteral("这台打印机已被设为拒绝新的打印任务，"
                             "请在打印服务中恢复接受任务后再打印。");
    else if (state.stopped)
        why = QStringLiteral("这台打印机已停用（暂停），任务只会在队列中等待，"
                             "请在打印服务中启用打印机后再打印。");
    if (why.isEmpty())
        return;
    // The service's own state message is added after the reason when it has one.
    if (!state.message.isEmpty())
        why += QStringLiteral("\n打印服务：%1").arg(state.message);
    throw Error(notPrinted(printer, why));
}

int submitPrintJob(const QString &printer, const QString &pdf, const QString &title,
                   const QList<QPair<QByteArray, QByteArray>> &options)
{
    cups_option_t *cupsOptions = nullptr;
    int count = 0;
    for (const auto &[name, value] : options)
        count = cupsAddOption(name.constData(), value.constData(), count, &cupsOptions);
    const QByteArray printerName = printer.toUtf8();
    const int job = cupsPrintFile2(CUPS_HTTP_DEFAULT, printerName.constData(),
                                   QFile::encodeName(pdf).constData(),
                                   title.toUtf8().constData(), count, cupsOptions);
    cupsFreeOptions(count, cupsOptions);
    if (job <= 0) {
        // Taken before printQueueState, whose CUPS calls would replace the last error.
        const QString service = lastCupsError();
        const PrintQueueState state = printQueueState(printer);
        QString why;
        if (!state.found)
            why = QStringLiteral("打印服务中没有这台打印机。");
        else if (!state.accepting)
            why = QStringLiteral("这台打印机已被设为拒绝新的打印任务。");
        else
            why = QStringLiteral("打印服务拒绝了这个任务。");
        if (!service.isEmpty())
            why += QStringLiteral("\n打印服务：%1").arg(service);
        throw Error(notPrinted(printer, why));
    }

    // Accepted; a job the service has already given up on did not print either.
    cups_job_t *jobs = nullptr;
    // A job not found in the list keeps the pending state and counts as accepted.
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, printerName.constData(), 0,
                               CUPS_WHICHJOBS_ALL);
    ipp_jstate_t jobState = IPP_JSTATE_PENDING;
    for (int i = 0; i < n; ++i) {
        if (jobs[i].id == job)
            jobState = jobs[i].state;
    }
    cupsFreeJobs(n, jobs);
    if (jobState == IPP_JSTATE_ABORTED || jobState == IPP_JSTATE_CANCELED)
        throw Error(QStringLiteral("打印机“%1”的打印任务 %2 已被打印服务%3，未打印。")
                        .arg(printer)
                        .arg(job)
                        .arg(jobState == IPP_JSTATE_ABORTED ? QStringLiteral("中止")
                                                            : QStringLiteral("取消")));
    return job;
}

} // namespace kv
