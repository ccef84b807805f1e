#pragma once

#include <QString>

namespace kv {

/// The signed-in school's identity, written once by a successful sign-in and read by the
/// workspace. Empty until then; nothing clears it.
struct SchoolSession
{
    QString school_code; ///< code of the school (the administrator's user id)
    QString school_name; ///< name of the account, that is of the school
    QString schooltype;  ///< school level: "2" middle school, anything else primary school
};

} // namespace kv
