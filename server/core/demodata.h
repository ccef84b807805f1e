#pragma once

#include "storage.h"

namespace kv {

/// The exam project that the demo data belongs to.
inline constexpr char demoProjectId[] = "650e581bf30fa7862979e69f";
/// A school administrator account of the demo data that signs in (a middle school).
inline constexpr char demoAccount[] = "zx10001";
/// The password of every demo account.
inline constexpr char demoPassword[] = "demo2023";

/// Creates the accounts table USER_INFO, the school tables (qxzxxxxx middle, qxxxxxxx
/// primary) and the student tables (zxxsxx, xxxsxx) that the desktop program reads, empty,
/// inside the caller's transaction.
void createExamTables(Connection &conn);

/// Creates the accounts, school and student tables that the desktop program reads and
/// fills them with the same demo exam every time: middle and primary schools with their
/// sampled students, a school without students, a duplicated account, and rows of another
/// project and of students not sampled that the program's filters must leave out.
/// Runs in one transaction; fails if the tables exist already.
void createDemoData(Connection &conn);

/// Adds `count` sampled students to one middle school of the demo data (for load tests);
/// the school is created if it does not exist.
void addDemoStudents(Connection &conn, const QString &schoolCode, int count);

/// Adds the administrator account zx<code> of a middle school added by addDemoStudents,
/// shaped as the demo accounts are, whose password is `password` (stored as the MD5 digest
/// the login window sends; hashStoredPasswords converts it as it does the demo accounts').
void addDemoAccount(Connection &conn, const QString &schoolCode, const QString &password);

/// Lowercase hexadecimal MD5 of a text's UTF-8 bytes (what the desktop program sends for
/// an ASCII password).
QString md5Hex(const QString &text);

} // namespace kv
