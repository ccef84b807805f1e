#pragma once

#include "clientscope.h"
#include "grants.h"
#include "identity.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <chrono>

struct sqlite3;
struct sqlite3_stmt;

namespace kv {

/// Settings every connection that runs client text gets once, when it is opened: no
/// extensions, no attached databases, defensive mode, untrusted schema, double quotes only
/// for names.
void hardenSqliteConnection(sqlite3 *db);

/// Runs a client's statements on an SQLite connection for the length of one call, with
/// only what the account's grants allow. While it lives:
/// - each school-restricted table is shadowed by a temporary view of the same name that
///   holds only the signed-in school's rows; reading the stored table directly is refused;
/// - an authorizer allows reading granted tables and nothing else (no writes, pragmas,
///   attach, transactions or schema changes); password and ungranted columns read as null;
/// - statements stop when the call's time limit has passed.
/// In write mode (a call that a write grant names) it also lets that call change the tables
/// the grant lists. The destructor drops the views and removes the authorizer.
class SqliteGuard : public ClientScope
{
public:
    /// Guards a read ("SELECT", "RESHAPE") of the given identity.
    SqliteGuard(sqlite3 *db, const GateConfig &config, const GateIdentity &who);
    /// Guards a writing call; `call` is "SUBMIT", "RUNSQL" or "sysfunction".
    SqliteGuard(sqlite3 *db, const GateConfig &config, const GateIdentity &who,
                const QString &call);
    ~SqliteGuard() override;
    SqliteGuard(const SqliteGuard &) = delete;
    SqliteGuard &operator=(const SqliteGuard &) = delete;

    /// Prepares the text as exactly one statement (a read in read mode). Throws kv::Error
    /// when the text holds a second statement, writes in read mode, or touches anything
    /// the grants do not allow. The caller finalizes the statement.
    sqlite3_stmt *prepare(const QString &sql);

    /// Checks a statement that the connection's owner prepared while this guard is active
    /// (the authorizer has already run): refuses EXPLAIN, a writing statement in read mode,
    /// and any table the statement opens that the grants do not allow. Throws kv::Error.
    void checkStatement(sqlite3_stmt *stmt);

    /// The guard active on a connection, or nullptr.
    static SqliteGuard *active(sqlite3 *db);

    /// Throws kv::Error when a step failed because the time limit passed, or else
    /// returns the database's message for the failed step.
    QString stepError(int rc) const;

    /// The most rows a reply may carry.
    int maxRows() const { return m_config.limits.maxRows; }

    /// The tables written through this guard so far (for the audit log).
    QStringList writtenTables() const override { return m_written.values(); }

private:
    friend int sqliteGuardAuthorize(void *, int, const char *, const char *, const char *,
                                    const char *);
    friend int sqliteGuardProgress(void *);
    void setUp();
    void dropViews();
    QHash<QString, QString> loadRoots();
    void checkOpenedTables(const QByteArray &sql);
    int authorize(int action, const char *a, const char *b, const char *db, const char *source);

    sqlite3 *m_db;
    const GateConfig &m_config;
    GateIdentity m_who;
    const RoleGrants *m_grants;
    QString m_call;       // empty for a read
    QHash<qint64, QString> m_roots; // root page -> lower-case table name (main database)
    QString m_token;                // makes this call's inner view names unguessable
    QHash<QString, QString> m_inner; // lower-case table name -> its inner view
    QSet<QString> m_written;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_timedOut = false;
};

} // namespace kv
