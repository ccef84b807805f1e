#include "sqliteguard.h"

#include "gatemessages.h"
#include "kverror.h"
#include "sqlcheck.h"

#include <sqlite3.h>

#include <QHash>
#include <QRandomGenerator>

#include <mutex>

namespace kv {

namespace {

QString quotedName(const QString &name)
{
    QString q = name;
    q.replace(u'"', QStringLiteral("\"\""));
    return u'"' + q + u'"';
}

QString quotedText(const QString &value)
{
    QString q = value;
    q.replace(u'\'', QStringLiteral("''"));
    return u'\'' + q + u'\'';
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

std::mutex activeMutex;
QHash<sqlite3 *, SqliteGuard *> activeGuards;

} // namespace

SqliteGuard *SqliteGuard::active(sqlite3 *db)
{
    std::lock_guard lock(activeMutex);
    return activeGuards.value(db);
}

int sqliteGuardAuthorize(void *self, int action, const char *a, const char *b, const char *db,
                         const char *source)
{
    return static_cast<SqliteGuard *>(self)->authorize(action, a, b, db, source);
}

int sqliteGuardProgress(void *self)
{
    auto *guard = static_cast<SqliteGuard *>(self);
    if (std::chrono::steady_clock::now() < guard->m_deadline)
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

SqliteGuard::SqliteGuard(sqlite3 *db, const GateConfig &config, const GateIdentity &who)
    : SqliteGuard(db, config, who, QString())
{
}

SqliteGuard::SqliteGuard(sqlite3 *db, const GateConfig &config, const GateIdentity &who,
                         const QString &call)
    : m_db(db), m_config(config), m_who(who), m_grants(config.role(who.role)), m_call(call)
{
    m_token = QString::number(QRandomGenerator::system()->generate64(), 36);
    m_deadline = std::chrono::steady_clock::now()
                 + std::chrono::milliseconds(config.limits.statementTimeoutMs);
    try {
        setUp();
        // A read runs as on a read-only connection: nothing reaches the database files.
        if (m_call.isEmpty())
            exec(m_db, QStringLiteral("PRAGMA query_only = 1"));
    } catch (...) {
        // Views left behind would shadow the tables for the service's own statements.
        dropViews();
        throw;
    }
    sqlite3_set_authorizer(m_db, &sqliteGuardAuthorize, this);
    std::lock_guard lock(activeMutex);
    activeGuards.insert(m_db, this);
    sqlite3_progress_handler(m_db, 1000, &sqliteGuardProgress, this);
}

SqliteGuard::~SqliteGuard()
{
    {
        std::lock_guard lock(activeMutex);
        activeGuards.remove(m_db);
    }
    sqlite3_set_authorizer(m_db, nullptr, nullptr);
    sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
    if (m_call.isEmpty())
        sqlite3_exec(m_db, "PRAGMA query_only = 0", nullptr, nullptr, nullptr);
    dropViews();
}

void SqliteGuard::dropViews()
{
    if (m_inner.isEmpty())
        return;
    // A statement still running would keep the views locked; stop them first.
    for (sqlite3_stmt *s = sqlite3_next_stmt(m_db, nullptr); s; s = sqlite3_next_stmt(m_db, s))
        sqlite3_reset(s);
    for (auto it = m_inner.cbegin(); it != m_inner.cend(); ++it) {
        for (const QString &v : {it.key(), it.value()}) {
            const QByteArray sql = ("DROP VIEW IF EXISTS temp." + quotedName(v)).toUtf8();
            sqlite3_exec(m_db, sql.constData(), nullptr, nullptr, nullptr);
        }
    }
}

// Reads the stored tables: root pages (of tables and their indexes) and stored spellings.
QHash<QString, QString> SqliteGuard::loadRoots()
{
    QHash<QString, QString> stored;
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
            stored.insert(name.toLower(), name);
        m_roots.insert(sqlite3_column_int64(stmt, 1), name.toLower());
    }
    sqlite3_finalize(stmt);
    return stored;
}

void SqliteGuard::setUp()
{
    if (!m_grants)
        return;
    const QHash<QString, QString> stored = loadRoots();
    for (const TableGrant &g : m_grants->reads) {
        if (g.schoolColumn.isEmpty())
            continue;
        const QString name = stored.value(g.table.toLower());
        if (name.isEmpty())
            continue;
        // A table that this call may write is left unshadowed: views cannot be written.
        if (!m_call.isEmpty() && m_grants->mayWrite(m_call, name))
            continue;
        // The outer view carries the table's name so that the client's text finds it first;
        // the inner one, named afresh for every call, is the only way to the stored rows.
        // A name from the client (a WITH clause) can copy the outer name, never the inner.
        // A grant naming a column the table lacks fails the call rather than match no row.
        if (sqlite3_table_column_metadata(m_db, "main", name.toUtf8().constData(),
                                          g.schoolColumn.toUtf8().constData(), nullptr, nullptr,
                                          nullptr, nullptr, nullptr)
            != SQLITE_OK)
            throw Error(QStringLiteral("the grant on %1 names a school column %2 that it lacks")
                            .arg(name, g.schoolColumn));
        const QString inner = QStringLiteral("kv_%1_%2").arg(m_token, name.toLower());
        m_inner.insert(name.toLower(), inner);
        exec(m_db, "DROP VIEW IF EXISTS temp." + quotedName(name));
        exec(m_db, QStringLiteral("CREATE TEMP VIEW %1 AS SELECT * FROM main.%2 WHERE %3 = %4")
                       .arg(quotedName(inner), quotedName(name), quotedName(g.schoolColumn),
                            quotedText(m_who.schoolCode)));
        exec(m_db, QStringLiteral("CREATE TEMP VIEW %1 AS SELECT * FROM temp.%2")
                       .arg(quotedName(name), quotedName(inner)));
    }
}

int SqliteGuard::authorize(int action, const char *a, const char *b, const char *db,
                           const char *source)
{
    if (!m_grants)
        return SQLITE_DENY;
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
        if (!m_call.isEmpty() && isSchemaTable(table) && lower(db) == QLatin1String("main"))
            return SQLITE_OK;
        const QString column = QString::fromUtf8(b ? b : "");
        const QString schema = lower(db);
        if (schema == QLatin1String("temp")) {
            // Our outer view, or the inner one read by it.
            QString base;
            if (m_inner.contains(table))
                base = table;
            for (auto it = m_inner.cbegin(); base.isEmpty() && it != m_inner.cend(); ++it) {
                if (it.value() == table && lower(source) == it.key())
                    base = it.key();
            }
            if (base.isEmpty())
                return SQLITE_DENY;
            const TableGrant *grant = m_grants->readGrant(base);
            if (m_config.isPasswordColumn(column) || !grant || !grant->allowsColumn(column))
                return SQLITE_IGNORE;
            return SQLITE_OK;
        }
        if (schema != QLatin1String("main"))
            return SQLITE_DENY;
        const TableGrant *grant = m_grants->readGrant(table);
        const bool viaInner = m_inner.contains(table) && lower(source) == m_inner.value(table);
        if (viaInner && grant && column.compare(grant->schoolColumn, Qt::CaseInsensitive) == 0)
            return SQLITE_OK;
        if (!grant) {
            // In write mode a table being written may be read by the same statement
            // (UPDATE ... WHERE); its password columns stay hidden.
            if (!m_call.isEmpty() && m_grants->mayWrite(m_call, table))
                return m_config.isPasswordColumn(column) ? SQLITE_IGNORE : SQLITE_OK;
            return SQLITE_DENY;
        }
        // A school table is read through this call's views only, unless this call writes it
        // (and so left it unshadowed).
        const bool restricted = !grant->schoolColumn.isEmpty();
        const bool written = !m_call.isEmpty() && !m_inner.contains(table)
                             && m_grants->mayWrite(m_call, table);
        if (restricted && !viaInner && !written)
            return SQLITE_DENY;
        if (m_config.isPasswordColumn(column) || !grant->allowsColumn(column))
            return SQLITE_IGNORE;
        return SQLITE_OK;
    }
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_CREATE_TABLE:
    case SQLITE_DROP_TABLE: {
        if (m_call.isEmpty() || lower(db) != QLatin1String("main"))
            return SQLITE_DENY;
        const QString table = QString::fromUtf8(a ? a : "");
        // The schema table changes only through a CREATE or DROP allowed here (and SQLite
        // refuses any direct change of it).
        if (table.compare(QLatin1String("sqlite_master"), Qt::CaseInsensitive) == 0
            && action != SQLITE_CREATE_TABLE && action != SQLITE_DROP_TABLE)
            return SQLITE_OK;
        if (table.startsWith(QLatin1String("sqlite_"), Qt::CaseInsensitive))
            return SQLITE_DENY;
        if (!m_grants->mayWrite(m_call, table))
            return SQLITE_DENY;
        // Only "sysfunction" makes (and replaces) tables; the other calls change rows.
        if ((action == SQLITE_CREATE_TABLE || action == SQLITE_DROP_TABLE)
            && m_call != QLatin1String("sysfunction"))
            return SQLITE_DENY;
        if (action == SQLITE_UPDATE && m_config.isPasswordColumn(QString::fromUtf8(b ? b : "")))
            return SQLITE_DENY;
        m_written.insert(table);
        return SQLITE_OK;
    }
    case SQLITE_PRAGMA:
        return !m_call.isEmpty() && isSchemaTable(QStringLiteral("pragma_") + lower(a))
                   ? SQLITE_OK
                   : SQLITE_DENY;
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
        return m_call.isEmpty() ? SQLITE_DENY : SQLITE_OK;
    default:
        return SQLITE_DENY;
    }
}

sqlite3_stmt *SqliteGuard::prepare(const QString &sql)
{
    if (!m_grants)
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
    if (m_call.isEmpty() && !sqlite3_stmt_readonly(stmt))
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
        if (database == 0 && !m_roots.contains(root) && !m_call.isEmpty())
            loadRoots();
        const QString table = database == 0 ? m_roots.value(root) : QString();
        if (table.isEmpty()) {
            allowed = false;
        } else if (table == QLatin1String("sqlite_master")) {
            // A granted CREATE or DROP (already checked by the authorizer) writes the schema.
            allowed = !m_call.isEmpty();
        } else if (write || !m_grants->readGrant(table)) {
            allowed = !m_call.isEmpty() && m_grants->mayWrite(m_call, table);
        }
    }
    sqlite3_finalize(plan);
    if (!allowed)
        throw Error(gate::notAllowed());
}

QString SqliteGuard::stepError(int rc) const
{
    if (m_timedOut || rc == SQLITE_INTERRUPT)
        throw Error(gate::tooSlow());
    if (rc == SQLITE_AUTH)
        throw Error(gate::notAllowed());
    return QString::fromUtf8(sqlite3_errmsg(m_db));
}

} // namespace kv
