#pragma once

#include <QString>

namespace kv {

class RtcClientModule;

/// Changes the signed-in account's own password at the data service ("CHANGEPWD",
/// docs/protocol.md): `oldDigest` and `newDigest` are the digests the login window sends for
/// the old and the new password. The service changes only the session's own account. Raises
/// kv::Error "修改密码失败：…" with the service's reason when nothing was changed.
void changePassword(RtcClientModule &client, const QString &oldDigest, const QString &newDigest);

} // namespace kv
