#include "sqliteguard.h"

#include "gatemessages.h"
#include "kverror.h"
#include "sqlcheck.h"

#include <sqlite3.h>

#include <QHash>
#include <QRandomGenerator>


namespace kv {

namespace {

QString quotedName(const QString &name)
{
    QString q = name;
    q.replace(u'"', QStringLiteral("\"\""));
    return u'"' + q + u'"';
}

QString lower(const char *s)
{
    return s ? QString::fromUtf8(s).toLower() : QString();
}

bool isOnlyBlanksOrComments(const char *tail)
{
    if (!tail)
        return true;
    const SqlShape shape = inspectSql(QString::fromUtf8(tail), SqlFlavour::Sqlite);
    return shape.wellFormed && shape.statements == 0;
}

// Functions that reach outside the database or expose internals.
bool isForbiddenFunction(const char *name)
{
    static const QSet<QString> forbidden = {
        QStringLiteral("load_extension"), QStringLiteral("fts3_tokenizer"),
        QStringLiteral("readfile"),       QStringLiteral("writefile"),
        QStringLiteral("edit"),           QStringLiteral("sqlite_offset"),
    };
    return forbidden.contains(lower(name));
}

void exec(sqlite3 *db, const QString &sql)
{
    char *err = nullptr;
    if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &err) != SQLITE_OK) {
        const QString msg = QString::fromUtf8(err ? err : "");
        sqlite3_free(err);
        throw Error(msg);
    }
}

// What the service's own table code reads to find tables and their columns.
bool isSchemaTable(const QString &lowerName)
{
    return lowerName == QLatin1String("sqlite_master")
           || lowerName == QLatin1String("pragma_table_info")
           || lowerName == QLatin1String("pragma_table_xinfo")
           || lowerName == QLatin1String("pragma_index_list")
           || lowerName == QLatin1String("pragma_index_info");
}

// The guards running on this thread, for tests and tools that hold only the handle. A
// connection finds its own guard through its state, without any lock.
thread_local QHash<sqlite3 *, SqliteGuard *> activeGuards;

sqlite3_stmt *prepareOwn(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        throw Error(QString::fromUtf8(sqlite3_errmsg(db)));
    }
    return stmt;
}

void stepOwn(sqlite3 *db, sqlite3_stmt *stmt)
{
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw Error(QString::fromUtf8(sqlite3_errmsg(db)));
}

// How many checked read statements a connection keeps: clients' reads differ per school only
// in their literals, which are bound, so a handful of shapes serve a district.
constexpr int kKeptReads = 64;

} // namespace

void sqliteGateSchool(sqlite3_context *context, int, sqlite3_value **)
{
    const auto *state = static_cast<const SqliteGateState *>(sqlite3_user_data(context));
    if (!state->m_inCall)
        sqlite3_result_null(context);
    else
        sqlite3_result_text(context, state->m_school.constData(), int(state->m_school.size()),
                            SQLITE_STATIC);
}

SqliteGateState::SqliteGateState(sqlite3 *db) : m_db(db)
{
    m_token = QString::number(QRandomGenerator::system()->generate64(), 36);
    m_function = QStringLiteral("kv_school_") + m_token;
    // The school of the running call, read by the views. Not deterministic, so that a kept
    // statement reads it anew in every call.
    if (sqlite3_create_function_v2(m_db, m_function.toUtf8().constData(), 0,
                                   SQLITE_UTF8 | SQLITE_INNOCUOUS, this, &sqliteGateSchool,
                                   nullptr, nullptr, nullptr)
        != SQLITE_OK)
        throw Error(QString::fromUtf8(sqlite3_errmsg(m_db)));
    m_versionStmt = prepareOwn(m_db, "PRAGMA main.schema_version");
    m_queryOnlyOn = prepareOwn(m_db, "PRAGMA query_only = 1");
    m_queryOnlyOff = prepareOwn(m_db, "PRAGMA query_only = 0");
    // Set once: setting an authorizer expires every prepared statement of the connection.
    sqlite3_set_authorizer(m_db, &sqliteGateAuthorize, this);
    sqlite3_progress_handler(m_db, 1000, &sqliteGateProgress, this);
}

SqliteGateState::~SqliteGateState()
{
    sqlite3_set_authorizer(m_db, nullptr, nullptr);
    sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
    allowWrites();
    clearStatements();
    sqlite3_finalize(m_versionStmt);
    sqlite3_finalize(m_queryOnlyOn);
    sqlite3_finalize(m_queryOnlyOff);
    dropAllViews();
    sqlite3_create_function_v2(m_db, m_function.toUtf8().constData(), 0, SQLITE_UTF8, nullptr,
                               nullptr, nullptr, nullptr, nullptr);
}

sqlite3_stmt *SqliteGateState::cachedRead(const QString &key)
{
    const auto it = m_reads.find(key);
    if (it == m_reads.end())
        return nullptr;
    m_readUse.splice(m_readUse.begin(), m_readUse, it->use);
    m_usedInCall.append(it->stmt);
    return it->stmt;
}

void SqliteGateState::keepRead(const QString &key, sqlite3_stmt *stmt)
{
    if (m_reads.size() >= kKeptReads) {
        // The least recently used goes; a statement of the running call is never the one.
        for (auto last = std::prev(m_readUse.end());; --last) {
            const auto it = m_reads.find(*last);
            if (!m_usedInCall.contains(it->stmt)) {
                sqlite3_finalize(it->stmt);
                m_keptStatements.remove(it->stmt);
                m_reads.erase(it);
                m_readUse.erase(last);
                break;
            }
            if (last == m_readUse.begin())
                break;
        }
    }
    m_readUse.push_front(key);
    m_reads.insert(key, {stmt, m_readUse.begin()});
    m_keptStatements.insert(stmt);
    m_usedInCall.append(stmt);
}

void SqliteGateState::allowWrites()
{
    if (!m_queryOnly)
        return;
    sqlite3_step(m_queryOnlyOff);
    sqlite3_reset(m_queryOnlyOff);
    m_queryOnly = false;
}

void SqliteGateState::clearStatements()
{
    for (const Kept &k : std::as_const(m_reads))
        sqlite3_finalize(k.stmt);
    m_reads.clear();
    m_readUse.clear();
    m_keptStatements.clear();
    m_usedInCall.clear();
}

void SqliteGateState::dropAllViews()
{
    if (m_views.isEmpty())
        return;
    allowWrites(); // the read-only mode of a read call would refuse the drops
    // A statement still running would keep the views locked; stop them first.
    for (sqlite3_stmt *s = sqlite3_next_stmt(m_db, nullptr); s; s = sqlite3_next_stmt(m_db, s))
        sqlite3_reset(s);
    clearStatements();
    for (auto it = m_views.cbegin(); it != m_views.cend(); ++it) {
        for (const QString &v : {it.key(), it.value().inner}) {
            const QByteArray sql = ("DROP VIEW IF EXISTS temp." + quotedName(v)).toUtf8();
            sqlite3_exec(m_db, sql.constData(), nullptr, nullptr, nullptr);
        }
    }
    m_views.clear();
    m_viewsFor.clear();
}

int SqliteGateState::schemaVersion()
{
    int version = -1;
    if (sqlite3_step(m_versionStmt) == SQLITE_ROW)
        version = sqlite3_column_int(m_versionStmt, 0);
    sqlite3_reset(m_versionStmt);
    return version;
}

// Reads the stored tables: root pages (of tables and their indexes), stored spellings and
// which tables have a column that some configuration could call a password column.
void SqliteGateState::loadRoots()
{
    m_roots.clear();
    m_stored.clear();
    m_roots.insert(1, QStringLiteral("sqlite_master")); // the schema table itself
    sqlite3_stmt *stmt = nullptr;
    // Runs with the authorizer in place when called during a call: allowed in write mode.
    if (sqlite3_prepare_v2(m_db,
                           "SELECT tbl_name, rootpage, type FROM main.sqlite_master"
                           " WHERE rootpage > 0",
                           -1, &stmt, nullptr)
        != SQLITE_OK)
        throw Error(QString::fromUtf8(sqlite3_errmsg(m_db)));
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const QString name = QString::fromUtf8(
            reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
        if (qstrcmp(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 2)), "table") == 0)
            m_stored.insert(name.toLower(), name);
        m_roots.insert(sqlite3_column_int64(stmt, 1), name.toLower());
    }
    sqlite3_finalize(stmt);
    m_columns.clear();
    stmt = nullptr;
    if (sqlite3_prepare_v2(m_db,
                           "SELECT m.name, p.name FROM main.sqlite_master m,"
                           " pragma_table_info(m.name, 'main') p WHERE m.type = 'table'",
                           -1, &stmt, nullptr)
        != SQLITE_OK)
        throw Error(QString::fromUtf8(sqlite3_errmsg(m_db)));
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        m_columns[QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)))
                      .toLower()]
            << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1)));
    }
    sqlite3_finalize(stmt);
}

SqliteGuard *SqliteGuard::active(sqlite3 *db)
{
    return activeGuards.value(db);
}

// Outside a call only the service's own statements run on the connection: they pass.
int sqliteGateAuthorize(void *state, int action, const char *a, const char *b, const char *db,
                        const char *source)
{
    SqliteGuard *guard = static_cast<SqliteGateState *>(state)->m_active;
    return guard ? guard->authorize(action, a, b, db, source) : SQLITE_OK;
}

int sqliteGateProgress(void *state)
{
    SqliteGuard *guard = static_cast<SqliteGateState *>(state)->m_active;
    if (!guard || std::chrono::steady_clock::now() < guard->m_deadline)
        return 0;
    guard->m_timedOut = true;
    return 1;
}

void hardenSqliteConnection(sqlite3 *db)
{
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // A double-quoted name that names nothing is an error, not a text.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 256 * 1024 * 1024);
}

SqliteGuard::SqliteGuard(SqliteGateState &state, const CallAccess &access)
    : m_state(state), m_access(access), m_db(state.m_db)
{
    begin();
}

SqliteGuard::SqliteGuard(sqlite3 *db, const GateConfig &config, const GateIdentity &who)
    : SqliteGuard(db, config, who, QString())
{
}

SqliteGuard::SqliteGuard(sqlite3 *db, const GateConfig &config, const GateIdentity &who,
                         const QString &call)
    : m_ownState(std::make_unique<SqliteGateState>(db)),
      m_ownAccess(std::make_unique<CallAccess>(config, who, call)),
      m_state(*m_ownState),
      m_access(*m_ownAccess),
      m_db(db)
{
    begin();
}

void SqliteGuard::begin()
{
    m_deadline = std::chrono::steady_clock::now()
                 + std::chrono::milliseconds(m_access.limits().statementTimeoutMs);
    try {
        const int version = m_state.schemaVersion();
        if (version != m_state.m_schemaVersion || m_state.m_roots.isEmpty()) {
            m_state.clearStatements();
            m_state.loadRoots();
            m_state.m_viewsFor.clear();
            m_state.m_schemaVersion = version;
        }
        setUpViews();
        // A read runs as on a read-only connection: nothing reaches the database files. The
        // mode stays for the next read call; a writing call (or the service's own writes,
        // allowWrites) lifts it.
        if (!m_access.writes() && !m_state.m_queryOnly) {
            stepOwn(m_db, m_state.m_queryOnlyOn);
            m_state.m_queryOnly = true;
        } else if (m_access.writes()) {
            m_state.allowWrites();
        }
    } catch (...) {
        // Views left half made would shadow the tables for the service's own statements.
        m_state.dropAllViews();
        throw;
    }
    m_state.m_school = m_access.who().schoolCode.toUtf8();
    m_state.m_inCall = true;
    // A single value (a text built by the query) may not grow past what a reply may carry.
    const qint64 limit = std::min<qint64>(m_access.limits().maxRowBytes(), 256 * 1024 * 1024);
    m_oldLengthLimit = sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, int(limit));
    m_state.m_usedInCall.clear();
    m_state.m_active = this;
    activeGuards.insert(m_db, this);
}

SqliteGuard::~SqliteGuard()
{
    activeGuards.remove(m_db);
    m_state.m_active = nullptr;
    m_state.m_inCall = false;
    m_state.m_school.clear();
    sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, m_oldLengthLimit);
    // The statements of this call stay prepared for the next one, but no longer run.
    for (sqlite3_stmt *s : std::as_const(m_state.m_usedInCall))
        sqlite3_reset(s);
    m_state.m_usedInCall.clear();
}

// Makes the connection's views match this call's grants: one pair per table that the role
// reads for one school only and that this call does not write. Nothing changes while the
// connection keeps serving the same role.
void SqliteGuard::setUpViews()
{
    // The views depend on the grants (role and writing call) and the schema only.
    const QString viewsFor = m_access.grantKey() + QChar(0x1f)
                             + QString::number(quintptr(m_access.grants()), 16);
    if (!viewsFor.isEmpty() && viewsFor == m_state.m_viewsFor)
        return;
    QHash<QString, QString> wanted; // lower-case table -> school column
    if (const RoleGrants *grants = m_access.grants()) {
        for (const TableGrant &g : grants->reads) {
            if (g.schoolColumn.isEmpty())
                continue;
            const QString name = m_state.m_stored.value(g.table.toLower());
            // A table that this call may write is left unshadowed: views cannot be written.
            if (name.isEmpty() || m_access.writesRestricted(name))
                continue;
            wanted.insert(name.toLower(), g.schoolColumn);
        }
    }
    bool same = wanted.size() == m_state.m_views.size();
    for (auto it = wanted.cbegin(); same && it != wanted.cend(); ++it) {
        const auto v = m_state.m_views.constFind(it.key());
        same = v != m_state.m_views.cend() && v->schoolColumn == it.value();
    }
    if (same) {
        m_state.m_viewsFor = viewsFor;
        return;
    }
    m_state.dropAllViews();
    // The read-only mode that a read call left would refuse making the views.
    m_state.allowWrites();
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        const QString name = m_state.m_stored.value(it.key());
        const QString &column = it.value();
        // A grant naming a column the table lacks fails the call rather than match no row.
        if (sqlite3_table_column_metadata(m_db, "main", name.toUtf8().constData(),
                                          column.toUtf8().constData(), nullptr, nullptr,
                                          nullptr, nullptr, nullptr)
            != SQLITE_OK)
            throw Error(QStringLiteral("the grant on %1 names a school column %2 that it lacks")
                            .arg(name, column));
        // The outer view carries the table's name so that the client's text finds it first;
        // the inner one is the only way to the stored rows, and only the outer may read it
        // (the authorizer checks which view a read comes from). A name from the client (a
        // WITH clause) can copy the outer name, never reach the stored table.
        const QString inner = QStringLiteral("kv_%1_%2").arg(m_state.m_token, it.key());
        m_state.m_views.insert(it.key(), {column, inner});
        exec(m_db, "DROP VIEW IF EXISTS temp." + quotedName(name));
        exec(m_db, QStringLiteral("CREATE TEMP VIEW %1 AS SELECT * FROM main.%2 WHERE %3 = %4()")
                       .arg(quotedName(inner), quotedName(name), quotedName(column),
                            m_state.m_function));
        exec(m_db, QStringLiteral("CREATE TEMP VIEW %1 AS SELECT * FROM temp.%2")
                       .arg(quotedName(name), quotedName(inner)));
    }
    m_state.m_viewsFor = viewsFor;
}

int SqliteGuard::authorize(int action, const char *a, const char *b, const char *db,
                           const char *source)
{
    if (m_state.ownTransaction
        && (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT))
        return SQLITE_OK;
    const RoleGrants *grants = m_access.grants();
    if (!grants)
        return SQLITE_DENY;
    const bool writes = m_access.writes();
    const auto &views = m_state.m_views;
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    case SQLITE_FUNCTION:
        return isForbiddenFunction(b) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_READ: {
        // No schema: a WITH table or a subquery, whose rows come from reads checked here.
        if (!db)
            return SQLITE_OK;
        const QString table = lower(a);
        // A writing call's own code looks up tables and their columns.
        if (writes && isSchemaTable(table) && lower(db) == QLatin1String("main"))
            return SQLITE_OK;
        const QString column = QString::fromUtf8(b ? b : "");
        const QString schema = lower(db);
        if (schema == QLatin1String("temp")) {
            // Our outer view, or the inner one read by it.
            QString base;
            if (views.contains(table))
                base = table;
            for (auto it = views.cbegin(); base.isEmpty() && it != views.cend(); ++it) {
                if (it.value().inner == table && lower(source) == it.key())
                    base = it.key();
            }
            if (base.isEmpty())
                return SQLITE_DENY;
            return m_access.mayReadColumn(base, column) ? SQLITE_OK : SQLITE_IGNORE;
        }
        if (schema != QLatin1String("main"))
            return SQLITE_DENY;
        const TableGrant *grant = m_access.readGrant(table);
        const auto view = views.constFind(table);
        const bool viaInner = view != views.cend() && lower(source) == view->inner;
        if (viaInner && grant && column.compare(grant->schoolColumn, Qt::CaseInsensitive) == 0)
            return SQLITE_OK;
        if (!grant) {
            // In write mode a table being written may be read by the same statement
            // (UPDATE ... WHERE); its password columns stay hidden.
            if (m_access.mayWriteTable(table))
                return m_access.isPasswordColumn(column) ? SQLITE_IGNORE : SQLITE_OK;
            return SQLITE_DENY;
        }
        // A school table is read through the views only, unless this call writes it (and
        // so left it unshadowed).
        const bool restricted = !grant->schoolColumn.isEmpty();
        const bool written = view == views.cend() && m_access.writesRestricted(table);
        if (restricted && !viaInner && !written)
            return SQLITE_DENY;
        return m_access.mayReadColumn(table, column) ? SQLITE_OK : SQLITE_IGNORE;
    }
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_CREATE_TABLE:
    case SQLITE_DROP_TABLE: {
        if (!writes || lower(db) != QLatin1String("main"))
            return SQLITE_DENY;
        const QString table = QString::fromUtf8(a ? a : "");
        // The schema table changes only through a CREATE or DROP allowed here (and SQLite
        // refuses any direct change of it).
        if (table.compare(QLatin1String("sqlite_master"), Qt::CaseInsensitive) == 0
            && action != SQLITE_CREATE_TABLE && action != SQLITE_DROP_TABLE)
            return SQLITE_OK;
        if (!m_access.mayWriteTable(table))
            return SQLITE_DENY;
        // The print records are only ever appended to.
        if (isServiceTable(table) && action != SQLITE_INSERT)
            return SQLITE_DENY;
        // Only "sysfunction" makes (and replaces) tables; the other calls change rows.
        if ((action == SQLITE_CREATE_TABLE || action == SQLITE_DROP_TABLE)
            && !m_access.mayCreateTable(table))
            return SQLITE_DENY;
        if (action == SQLITE_UPDATE && !m_access.mayWriteColumn(table, QString::fromUtf8(b ? b : "")))
            return SQLITE_DENY;
        // An insert names no columns here. The service's own inserts (SUBMIT, sysfunction)
        // are checked column by column before they run (Connection::requireWritable); a
        // client's text (RUNSQL) may not insert into a table that has a password column.
        if (action == SQLITE_INSERT && m_access.writeCall() == QLatin1String("RUNSQL")
            && hasPasswordColumn(table))
            return SQLITE_DENY;
        m_written.insert(table);
        return SQLITE_OK;
    }
    case SQLITE_PRAGMA:
        return writes && isSchemaTable(QStringLiteral("pragma_") + lower(a)) ? SQLITE_OK
                                                                            : SQLITE_DENY;
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
        // Only the service's own transaction (above); never the client's text.
        return SQLITE_DENY;
    default:
        return SQLITE_DENY;
    }
}

bool SqliteGuard::hasPasswordColumn(const QString &table)
{
    // Asked from the authorizer, which may not run statements: the columns of the table
    // were read when the call began (password columns are few and names are short).
    const auto it = m_state.m_columns.constFind(table.toLower());
    // An unknown table (made in this call) is taken to have one: refusing is safe.
    if (it == m_state.m_columns.cend())
        return true;
    for (const QString &c : *it) {
        if (m_access.isPasswordColumn(c))
            return true;
    }
    return false;
}

sqlite3_stmt *SqliteGuard::prepare(const QString &sql)
{
    if (!m_access.grants())
        throw Error(gate::notAllowed());
    const QByteArray utf8 = sql.toUtf8();
    sqlite3_stmt *stmt = nullptr;
    const char *tail = nullptr;
    const int rc = sqlite3_prepare_v2(m_db, utf8.constData(), int(utf8.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        if (rc == SQLITE_AUTH)
            throw Error(gate::notAllowed());
        throw Error(QString::fromUtf8(sqlite3_errmsg(m_db)));
    }
    if (!stmt || !isOnlyBlanksOrComments(tail)) {
        sqlite3_finalize(stmt);
        throw Error(gate::onlyOneQuery());
    }
    try {
        checkStatement(stmt);
    } catch (...) {
        sqlite3_finalize(stmt);
        throw;
    }
    return stmt;
}

void SqliteGuard::checkStatement(sqlite3_stmt *stmt)
{
    // EXPLAIN is refused: its listing could name the views of this call.
    if (sqlite3_stmt_isexplain(stmt))
        throw Error(gate::notAllowed());
    if (!m_access.writes() && !sqlite3_stmt_readonly(stmt))
        throw Error(gate::onlyOneQuery());
    checkOpenedTables(QByteArray(sqlite3_sql(stmt)));
}

// The authorizer sees only the columns a statement reads; a table named without any column
// (EXISTS, count of rows) would pass it unseen. The statement's program shows every table
// it opens, so each of them must be one the grants allow.
void SqliteGuard::checkOpenedTables(const QByteArray &sql)
{
    sqlite3_stmt *plan = nullptr;
    if (sqlite3_prepare_v2(m_db, "EXPLAIN " + sql, -1, &plan, nullptr) != SQLITE_OK || !plan) {
        sqlite3_finalize(plan);
        throw Error(gate::notAllowed());
    }
    bool allowed = true;
    while (allowed && sqlite3_step(plan) == SQLITE_ROW) {
        const char *op = reinterpret_cast<const char *>(sqlite3_column_text(plan, 1));
        const bool write = qstrcmp(op, "OpenWrite") == 0;
        if (!write && qstrcmp(op, "OpenRead") != 0 && qstrcmp(op, "ReopenIdx") != 0)
            continue;
        const sqlite3_int64 root = sqlite3_column_int64(plan, 3);
        const int database = sqlite3_column_int(plan, 4);
        // A table made earlier in this call (sysfunction) is not known yet.
        if (database == 0 && !m_state.m_roots.contains(root) && m_access.writes())
            m_state.loadRoots();
        const QString table = database == 0 ? m_state.m_roots.value(root) : QString();
        if (table.isEmpty()) {
            allowed = false;
        } else if (table == QLatin1String("sqlite_master")) {
            // A granted CREATE or DROP (already checked by the authorizer) writes the schema.
            allowed = m_access.writes();
        } else if (write || !m_access.readGrant(table)) {
            allowed = m_access.mayWriteTable(table);
        }
    }
    sqlite3_finalize(plan);
    if (!allowed)
        throw Error(gate::notAllowed());
}

QString SqliteGuard::stepError(int rc) const
{
    if (m_timedOut || (rc & 0xff) == SQLITE_INTERRUPT)
        throw Error(gate::tooSlow());
    if (rc == SQLITE_AUTH)
        throw Error(gate::notAllowed());
    // A value grew past the length this call allows (the reply's byte limit).
    if ((rc & 0xff) == SQLITE_TOOBIG)
        throw Error(gate::replyTooLarge(m_access.limits().maxRowBytes()));
    return QString::fromUtf8(sqlite3_errmsg(m_db));
}

} // namespace kv
