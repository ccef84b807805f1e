#pragma once

#include <QString>

#include <optional>

namespace kv {

/// The five values of the login window's account query: SELECT * FROM USER_INFO with
/// equality conditions on USR, PWD, ATYPE, deptid and CREATE_USER.
struct SignInQuery
{
    QString usr;        ///< account text as typed (quotes undoubled)
    QString pwd;        ///< the client's password digest (32 hexadecimal characters)
    QString atype;      ///< account role, "学校管理员" from the login window
    QString deptid;     ///< school level, "2" from the login window
    QString createUser; ///< creator tag, "2023_rk" from the login window
};

/// Recognises the account query by its exact shape and extracts its literals. Keywords and
/// column names match without regard to case, blanks between tokens are free, the five
/// conditions may come in any order but each exactly once. Anything else (another
/// table, another column, a comment, a second statement, an unterminated literal) gives
/// nothing, so that the text is never run.
std::optional<SignInQuery> parseSignInQuery(const QString &sql);

} // namespace kv
