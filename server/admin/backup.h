#pragma once

#include "district.h"

#include <QString>

namespace kv::admin {

/// Copies a SQLite database consistently while the service may be writing to it (SQLite's
/// online backup API, reading one snapshot), checks the copy and puts it at `target` whole
/// (never a half-written file). Returns the pages copied.
qint64 backupSqlite(const QString &source, const QString &target, const Progress &progress = {});

/// Puts a backup back in place of `database`: refused while a service holds the database
/// (kv::Error), and when the backup fails its integrity check. The database it replaces is
/// kept beside it as `<database>.before-restore-<time>`; returns that name.
QString restoreSqlite(const QString &backup, const QString &database);

/// The result of SQLite's integrity check of a database file ("ok" when whole).
QString sqliteIntegrity(const QString &path);

} // namespace kv::admin
