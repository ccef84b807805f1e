#pragma once

#include <QString>

namespace kv {

/// Who a signed-in session is: taken from the one account row that matched at sign-in.
struct GateIdentity
{
    QString account;    ///< USR
    QString schoolCode; ///< user_id, the school code of a school administrator
    QString schoolName; ///< name
    QString level;      ///< DEPTID
    QString role;       ///< ATYPE, which selects the grants
};

} // namespace kv
