/*
 * Makes, checks and restores SQLite database files through the SQLite C API. backupSqlite copies a
 * live database with the online backup API into a `.part` file, checks it with sqliteIntegrity,
 * syncs it and renames it over the target. restoreSqlite checks the backup the same way, takes the
 * hold from holdDatabaseForRestore, copies the backup beside the database and swaps it in, keeping
 * the old file under a timestamped name. Db owns one open connection and closes it when its scope
 * ends, so a throw part-way still closes the connections already opened.
 */
#include "backup.h"

#include "kverror.h"
#include "sqlitestorage.h"

#include <sqlite3.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace kv::admin {

namespace {

// Owns one sqlite3 connection for a scope. The constructor throws Error rather than leaving a
// half-open handle, and exec turns any SQL failure into Error.
struct Db
{
    sqlite3 *db = nullptr;
    Db(const QString &path, int flags)
    {
        // sqlite3_open_v2 can return a handle even when opening fails, so the message is read from
        // that handle before it is closed and set to null.
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr) != SQLITE_OK) {
            const QString msg = QString::fromUtf8(sqlite3_errmsg(db));
            sqlite3_close(db);
            db = nullptr;
            throw Error(QStringLiteral("无法打开数据库 %1：%2").arg(path, msg));
        }
        // Waits up to 10 seconds on a locked database before a call reports SQLITE_BUSY, so a
        // briefly busy service does not fail the command at once.
        sqlite3_busy_timeout(db, 10000);
    }
    ~Db() { sqlite3_close(db); }
    void exec(const char *sql) const
    {
        char *err = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            // Prefers the message that sqlite3_exec allocated, which must be released with
            // sqlite3_free; it falls back to the connection's last error.
            const QString msg = QString::fromUtf8(err ? err : sqlite3_errmsg(db));
            sqlite3_free(err);
            throw Error(msg);
        }
    }
};

// Pushes the file's contents to disk before the rename gives it its final name. If the file cannot
// be opened, the sync is quietly skipped.
void syncFile(const QString &path)
{
    QFile f(path);
    if (f.open(QIODevice::ReadWrite))
        ::fsync(f.handle());
}

} // namespace

QString sqliteIntegrity(const QString &path)
{
    Db db(path, SQLITE_OPEN_READONLY);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db.db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK)
        return QString::fromUtf8(sqlite3_errmsg(db.db));
    QStringList lines;
    while (sqlite3_step(st) == SQLITE_ROW)
        lines << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return lines.join(u'\n');
}

qint64 backupSqlite(const QString &source, const QString &target, const Progress &progress)
{
    if (!QFileInfo::exists(source))
        throw Error(QStringLiteral("数据库文件 %1 不存在").arg(source));
    // Compares canonical paths, which are empty for a target that does not exist yet, so only an
    // existing file that resolves to the source is refused.
    if (QFileInfo(source).canonicalFilePath() == QFileInfo(target).canonicalFilePath())
        throw Error(QStringLiteral("备份文件不能是数据库本身"));
    // The copy is built under a temporary name, so the target is replaced only by a copy that has
    // passed the integrity check. Any leftover from an earlier run is removed first.
    const QString temp = target + QStringLiteral(".part");
    QFile::remove(temp);
    qint64 pages = 0;
    try {
        Db from(source, SQLITE_OPEN_READONLY);
        Db to(temp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // One read transaction over the whole copy: every step reads the same snapshot, so
        // writes that the service commits meanwhile neither restart nor tear the copy.
        from.exec("BEGIN");
        // BEGIN on its own is deferred; this read is what actually opens the snapshot before the
        // backup starts.
        from.exec("SELECT count(*) FROM sqlite_schema");
        sqlite3_backup *b = sqlite3_backup_init(to.db, "main", from.db, "main");
        if (!b)
            throw Error(QString::fromUtf8(sqlite3_errmsg(to.db)));
        int rc;
        // Copies 4096 pages per step. BUSY or LOCKED means a lock was in the way, so the loop
        // pauses 20 ms and retries, and progress reports pages copied out of the total.
        while ((rc = sqlite3_backup_step(b, 4096)) == SQLITE_OK || rc == SQLITE_BUSY
               || rc == SQLITE_LOCKED) {
            if (rc != SQLITE_OK)
                sqlite3_sleep(20);
            if (progress)
                progress(QStringLiteral("备份"), sqlite3_backup_pagecount(b) - sqlite3_backup_remaining(b),
                         sqlite3_backup_pagecount(b));
        }
        pages = sqlite3_backup_pagecount(b);
        sqlite3_backup_finish(b);
        // rc holds the first result other than OK, BUSY or LOCKED; only SQLITE_DONE means every
        // page was copied.
        if (rc != SQLITE_DONE)
            throw Error(QString::fromUtf8(sqlite3_errstr(rc)));
        from.exec("COMMIT");
        // The copy is one self-contained file.
        to.exec("PRAGMA journal_mode=DELETE");
    } catch (const Error &e) {
        // Any Error in the block, including a failed open, removes the partial file and is
        // rethrown with a backup-failed prefix.
        QFile::remove(temp);
        throw Error(QStringLiteral("备份失败：%1").arg(e.message()));
    }
    const QString check = sqliteIntegrity(temp);
    if (check != QLatin1String("ok")) {
        QFile::remove(temp);
        throw Error(QStringLiteral("备份未通过完整性检查：%1").arg(check));
    }
    syncFile(temp);
    // The old target is removed first because QFile::rename does not overwrite an existing file.
    QFile::remove(target);
    if (!QFile::rename(temp, target)) {
        QFile::remove(temp);
        throw Error(QStringLiteral("无法写入备份文件 %1").arg(target));
    }
    return pages;
}

QString restoreSqlite(const QString &backup, const QString &database)
{
    if (!QFileInfo::exists(backup))
        throw Error(QStringLiteral("备份文件 %1 不存在").arg(backup));
    const QString check = sqliteIntegrity(backup);
    if (check != QLatin1String("ok"))
        throw Error(QStringLiteral("备份文件 %1 未通过完整性检查，未恢复：%2").arg(backup, check));
    const bool exists = QFileInfo::exists(database);
    // -2 means no hold was taken because there is no database to replace. -1 from
    // holdDatabaseForRestore means the restore is refused. Any other value is a descriptor that is
    // closed once the swap succeeds or fails.
    int lock = -2;
    if (exists) {
        lock = holdDatabaseForRestore(database);
        if (lock == -1)
            throw RefusedError(QStringLiteral("数据服务正在使用数据库 %1，恢复被拒绝：请先停止 kalvento-dbservice")
                        .arg(database));
    }
    QString kept;
    try {
        const QString temp = database + QStringLiteral(".restore-part");
        QFile::remove(temp);
        if (!QFile::copy(backup, temp))
            throw Error(QStringLiteral("无法复制备份到 %1").arg(temp));
        syncFile(temp);
        if (exists) {
            // Fold the old database's log into it first, so that the file kept is whole and
            // no stale log is left to be read into the restored one.
            {
                // Opened in its own scope so this connection is closed before the file is renamed.
                Db old(database, SQLITE_OPEN_READWRITE);
                old.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            }
            // The kept name is the database path plus ".before-restore-" and the local time as
            // yyyyMMdd-HHmmss. It is empty when there was no database, so the caller gets an empty
            // string.
            kept = database + QStringLiteral(".before-restore-")
                    + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
            if (!QFile::rename(database, kept))
                throw Error(QStringLiteral("无法保留原数据库为 %1").arg(kept));
            // Removed so that the restored file, which takes the same name, starts without the old
            // database's side files.
            QFile::remove(database + QStringLiteral("-wal"));
            QFile::remove(database + QStringLiteral("-shm"));
        }
        if (!QFile::rename(temp, database))
            throw Error(QStringLiteral("无法把备份放到 %1").arg(database));
    } catch (...) {
        // The hold is closed on every failure path before rethrowing, just as it is after a
        // successful swap.
        if (lock >= 0)
            ::close(lock);
        throw;
    }
    if (lock >= 0)
        ::close(lock);
    return kept;
}

} // namespace kv::admin
