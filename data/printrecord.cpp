/*
 * Fills a PRINTLOG call with the template, title and printer as text and the copies and pages as
 * integers, then executes it and checks the reply. A true Boolean returns normally; a false one,
 * an exception reply or any other reply type raises kv::Error.
 */
#include "printrecord.h"

#include "kverror.h"
#include "rtcclient.h"

namespace kv {

void recordPrint(RtcClientModule &client, const PrintRecord &record)
{
    client.Prepare(QStringLiteral("PRINTLOG"));
    RtcRecord &params = client.LastCallParams();
    params.setText(QStringLiteral("TEMPLATE"), record.templateFile);
    params.setText(QStringLiteral("TITLE"), record.title);
    params.setText(QStringLiteral("PRINTER"), record.printer);
    params.setInteger(QStringLiteral("COPIES"), record.copies);
    params.setInteger(QStringLiteral("PAGES"), record.pages);
    const std::unique_ptr<RtcValue> reply = client.Execute();
    const QString failed = QStringLiteral("保存打印记录失败");
    switch (reply->type()) {
    case rtc_Boolean:
        if (!reply->asBoolean())
            throw Error(failed);
        return;
    case rtc_Exception:
        // The service's text follows an ASCII colon here, unlike the full-width one of the
        // password change.
        throw Error(failed + QStringLiteral(":") + reply->exceptionText());
    default:
        throw Error(failed + QStringLiteral(":未知的回复"));
    }
}

} // namespace kv
