#pragma once

#include <QString>

namespace kv {

/// The exam project the workspace shows when the settings name no other.
inline constexpr char defaultExamProject[] = "650e581bf30fa7862979e69f";

/// The signed-in school's identity, written once by a successful sign-in and read by the
/// workspace. Empty until then; nothing clears it. The exam project is set at start-up.
struct SchoolSession
{
    QString school_code; ///< code of the school (the administrator's user id)
    QString school_name; ///< name of the account, that is of the school
    QString schooltype;  ///< school level: "2" middle school, anything else primary school
    /// The exam project whose schools and students the workspace shows, from the program's
    /// settings (client/examProject); empty for defaultExamProject.
    QString examProject;
};

} // namespace kv
