#pragma once

#include "access.h"
#include "clientscope.h"
#include "grants.h"
#include "identity.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <chrono>
#include <list>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;

namespace kv {

class SqliteGuard;
void sqliteGateSchool(::sqlite3_context *context, int, ::sqlite3_value **);
int sqliteGateAuthorize(void *, int, const char *, const char *, const char *, const char *);
int sqliteGateProgress(void *);

/// Settings every connection that runs client text gets once, when it is opened: no
/// extensions, no attached databases, defensive mode, untrusted schema, double quotes only
/// for names.
void hardenSqliteConnection(sqlite3 *db);

/// What the gate keeps on one SQLite connection from call to call, so that a call's set-up
/// costs nothing once the connection has served its role:
/// - for each school-restricted table a temporary view of the same name holding only the
///   rows of "the school of the running call", and an inner view (named with a token drawn
///   for this connection) that is the only way to the stored rows. The school is a value of
///   this connection that the guard sets at the start of each call and clears at its end; the
///   client's text cannot change it, and outside a call the views hold no rows;
/// - the root pages of the stored tables (reloaded when the schema changes);
/// - the statements of clients' reads, already checked, by role and shape;
/// - the authorizer and the progress handler, set once: they ask the guard of the running
///   call (none outside a call: the service's own statements), so that setting them does not
///   expire the kept statements at every call.
/// Destroying it drops the views.
class SqliteGateState
{
public:
    explicit SqliteGateState(sqlite3 *db);
    ~SqliteGateState();
    SqliteGateState(const SqliteGateState &) = delete;
    SqliteGateState &operator=(const SqliteGateState &) = delete;

    /// The guard of the call running on this connection, or nullptr.
    SqliteGuard *active() const { return m_active; }

    /// A checked statement of an earlier call with the same grants and shape, or nullptr.
    /// It stays kept (reset when the call ends) for the next calls.
    sqlite3_stmt *cachedRead(const QString &key);
    /// Keeps a checked read statement for later calls with the same key; the least recently
    /// used one goes when the connection keeps as many as it may.
    void keepRead(const QString &key, sqlite3_stmt *stmt);
    /// Whether the statement is one kept here (so the caller resets it instead of finalizing).
    bool isKept(sqlite3_stmt *stmt) const { return m_keptStatements.contains(stmt); }

    /// Before the service's own statements that may write outside a call: lifts the
    /// read-only mode that the last read call left on the connection.
    void allowWrites();

    /// Lets the service's own BEGIN, COMMIT and ROLLBACK through the authorizer while set;
    /// the client's text never controls the transaction.
    bool ownTransaction = false;

private:
    friend class SqliteGuard;
    friend void sqliteGateSchool(::sqlite3_context *, int, ::sqlite3_value **);
    friend int sqliteGateAuthorize(void *, int, const char *, const char *, const char *,
                                   const char *);
    friend int sqliteGateProgress(void *);
    struct View
    {
        QString schoolColumn;
        QString inner;
    };
    void dropAllViews();
    void clearStatements();
    void loadRoots();
    int schemaVersion();

    sqlite3 *m_db;
    QString m_token;
    QString m_function;
    QByteArray m_school; // the running call's school; empty outside a call
    bool m_inCall = false;
    QHash<QString, View> m_views;    // lower-case table name -> its views
    QHash<qint64, QString> m_roots;  // root page -> lower-case table name (main database)
    QHash<QString, QString> m_stored; // lower-case table name -> stored spelling
    QHash<QString, QStringList> m_columns; // lower-case table name -> its columns
    int m_schemaVersion = -1;
    struct Kept
    {
        sqlite3_stmt *stmt;
        std::list<QString>::iterator use; // its place in m_readUse
    };
    QHash<QString, Kept> m_reads;
    std::list<QString> m_readUse; // keys of kept reads, most recently used first
    QSet<sqlite3_stmt *> m_keptStatements;
    QList<sqlite3_stmt *> m_usedInCall; // kept statements handed out in the running call
    bool m_queryOnly = false;  // the connection is in read-only mode (left by a read call)
    QString m_viewsFor;        // the grants the views were made for (empty: make them anew)
    sqlite3_stmt *m_versionStmt = nullptr;
    sqlite3_stmt *m_queryOnlyOn = nullptr;
    sqlite3_stmt *m_queryOnlyOff = nullptr;
    SqliteGuard *m_active = nullptr;
};

/// Runs a client's statements on an SQLite connection for the length of one call, with
/// only what the call's access (server/gate/access.h) allows. While it lives:
/// - each school-restricted table is shadowed by the connection's view of the same name,
///   which holds only the signed-in school's rows; reading the stored table directly is
///   refused;
/// - an authorizer allows reading granted tables and nothing else (no writes, pragmas,
///   attach, transactions or schema changes); password and ungranted columns read as null;
/// - statements stop when the call's time limit has passed; a single value may not grow
///   past the reply's byte limit.
/// In write mode (a call that a write grant names) it also lets that call change the tables
/// the grant lists, never a password column.
class SqliteGuard : public ClientScope
{
public:
    /// Guards a call on a connection whose set-up persists in `state`.
    SqliteGuard(SqliteGateState &state, const CallAccess &access);
    /// Guards a read ("SELECT", "RESHAPE") of the given identity with a set-up of its own,
    /// undone when the guard ends.
    SqliteGuard(sqlite3 *db, const GateConfig &config, const GateIdentity &who);
    /// The same for a writing call; `call` is "SUBMIT", "RUNSQL" or "sysfunction".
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

    /// The guard active on a connection (on this thread), or nullptr.
    static SqliteGuard *active(sqlite3 *db);

    /// Throws kv::Error when a step failed because the time limit passed, or else
    /// returns the database's message for the failed step.
    QString stepError(int rc) const;

    /// The most rows a reply may carry.
    int maxRows() const { return m_access.limits().maxRows; }

    /// The call's access.
    const CallAccess &access() const { return m_access; }

    /// The tables written through this guard so far (for the audit log).
    QStringList writtenTables() const override { return m_written.values(); }

private:
    friend int sqliteGateAuthorize(void *, int, const char *, const char *, const char *,
                                   const char *);
    friend int sqliteGateProgress(void *);
    void begin();
    void setUpViews();
    bool hasPasswordColumn(const QString &table);
    void checkOpenedTables(const QByteArray &sql);
    int authorize(int action, const char *a, const char *b, const char *db, const char *source);

    std::unique_ptr<SqliteGateState> m_ownState; // a guard made without a connection's state
    std::unique_ptr<CallAccess> m_ownAccess;
    SqliteGateState &m_state;
    const CallAccess &m_access;
    sqlite3 *m_db;
    int m_oldLengthLimit = -1;
    QSet<QString> m_written;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_timedOut = false;
};

} // namespace kv
