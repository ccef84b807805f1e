/*
 * Sends a CHANGEPWD call with the old and new digests as text and turns the service's reply into
 * either a normal return or a kv::Error.
 */
#include "passwordchange.h"

#include "kverror.h"
#include "rtcclient.h"

namespace kv {

void changePassword(RtcClientModule &client, const QString &oldDigest, const QString &newDigest)
{
    client.Prepare(QStringLiteral("CHANGEPWD"));
    RtcRecord &params = client.LastCallParams();
    params.setText(QStringLiteral("OLDPWD"), oldDigest);
    params.setText(QStringLiteral("NEWPWD"), newDigest);
    const std::unique_ptr<RtcValue> reply = client.Execute();
    const QString failed = QStringLiteral("修改密码失败");
    // Only a true Boolean returns normally; a false one raises without a reason, an exception
    // reply appends the service's text, and any other reply type counts as unknown.
    switch (reply->type()) {
    case rtc_Boolean:
        if (!reply->asBoolean())
            throw Error(failed);
        return;
    case rtc_Exception:
        throw Error(failed + QStringLiteral("：") + reply->exceptionText());
    default:
        throw Error(failed + QStringLiteral("：未知的回复"));
    }
}

} // namespace kv
