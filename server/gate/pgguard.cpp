#include "pgguard.h"

#include "gatemessages.h"
#include "kverror.h"
#include "sqlcheck.h"

#include <libpq-fe.h>
#include <sodium.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>

#include <chrono>
#include <memory>
#include <thread>

namespace kv {

namespace {

QString ident(const QString &name)
{
    QString q = name;
    q.replace(u'"', QStringLiteral("\"\""));
    return u'"' + q + u'"';
}

struct ResultDeleter
{
    void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

/// A statement that lost a deadlock (or a serialisation conflict) with another session: its
/// transaction was undone and may simply run again.
struct PgConflict : Error
{
    using Error::Error;
};

Result run(pg_conn *conn, const QString &sql, const QStringList &params = {})
{
    std::vector<QByteArray> values;
    std::vector<const char *> ptrs;
    for (const QString &p : params)
        values.push_back(p.toUtf8());
    for (const QByteArray &v : values)
        ptrs.push_back(v.constData());
    Result r(PQexecParams(conn, sql.toUtf8().constData(), int(ptrs.size()), nullptr, ptrs.data(),
                          nullptr, nullptr, 0));
    const ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        const QString text = QString::fromUtf8(PQresultErrorMessage(r.get())).trimmed();
        const char *state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        if (state && (qstrcmp(state, "40P01") == 0 || qstrcmp(state, "40001") == 0))
            throw PgConflict(text);
        throw Error(text);
    }
    return r;
}

QString randomPassword()
{
    unsigned char bytes[24];
    randombytes_buf(bytes, sizeof bytes);
    return QString::fromLatin1(QByteArray(reinterpret_cast<char *>(bytes), sizeof bytes)
                                   .toBase64(QByteArray::Base64UrlEncoding
                                             | QByteArray::OmitTrailingEquals));
}

// The comment on the kv_gate schema that names the grants its views and the tables' policies
// were made for.
QString grantsComment(const QString &fingerprint)
{
    return QStringLiteral("kalvento gate grants ") + fingerprint;
}

const char kApplicationPrefix[] = "kalvento-dbservice ";

} // namespace

QString pgLiteral(const QString &value)
{
    QString q = value;
    q.replace(u'\'', QStringLiteral("''"));
    if (q.contains(u'\\')) {
        q.replace(u'\\', QStringLiteral("\\\\"));
        return QStringLiteral("E'") + q + u'\'';
    }
    return u'\'' + q + u'\'';
}

namespace {

// The owner of the exam tables (of USER_INFO), who makes the policies and views; before
// the tables exist, the database's owner, who will make them (not the superuser running
// the set-up, which would leave the schema out of the owner's reach).
QString tableOwner(pg_conn *admin)
{
    Result owner = run(admin, QStringLiteral("SELECT tableowner::text FROM pg_tables "
                                             "WHERE schemaname = 'public' "
                                             "AND lower(tablename) = 'user_info' LIMIT 1"));
    if (PQntuples(owner.get()) == 1)
        return QString::fromUtf8(PQgetvalue(owner.get(), 0, 0));
    Result dba = run(admin, QStringLiteral("SELECT pg_get_userbyid(datdba)::text FROM pg_database "
                                           "WHERE datname = current_database()"));
    return QString::fromUtf8(PQgetvalue(dba.get(), 0, 0));
}

} // namespace

QString applyPostgresRole(pg_conn *admin, const GateConfig &config, const QString &role,
                          const QString &password)
{
    if (sodium_init() < 0)
        throw Error(QStringLiteral("libsodium could not be initialised"));
    const QString secret = password.isEmpty() ? randomPassword() : password;
    const QString r = ident(role);
    const QString schema = ident(QString::fromLatin1(kPgGateSchema));
    run(admin, QStringLiteral("BEGIN"));
    try {
        if (PQntuples(run(admin, QStringLiteral("SELECT 1 FROM pg_roles WHERE rolname = $1"),
                          {role})
                          .get())
            == 0)
            run(admin, QStringLiteral("CREATE ROLE %1").arg(r));
        run(admin, QStringLiteral("ALTER ROLE %1 WITH LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE "
                                  "NOREPLICATION NOBYPASSRLS NOINHERIT PASSWORD %2")
                       .arg(r, pgLiteral(secret)));
        // The login role must belong to no role, or client text could switch to it.
        Result groups = run(admin, QStringLiteral("SELECT g.rolname FROM pg_auth_members m "
                                                  "JOIN pg_roles g ON g.oid = m.roleid "
                                                  "JOIN pg_roles u ON u.oid = m.member "
                                                  "WHERE u.rolname = $1"),
                            {role});
        for (int i = 0; i < PQntuples(groups.get()); ++i)
            run(admin, QStringLiteral("REVOKE %1 FROM %2")
                           .arg(ident(QString::fromUtf8(PQgetvalue(groups.get(), i, 0))), r));
        run(admin, QStringLiteral("ALTER ROLE %1 SET statement_timeout = %2")
                       .arg(r)
                       .arg(config.limits.statementTimeoutMs));
        run(admin, QStringLiteral("ALTER ROLE %1 SET default_transaction_read_only = on").arg(r));
        run(admin, QStringLiteral("ALTER ROLE %1 SET search_path = %2, public").arg(r, schema));
        run(admin, QStringLiteral("REVOKE EXECUTE ON FUNCTION pg_catalog.set_config(text, text, "
                                  "boolean) FROM PUBLIC"));
        // Large objects and logical messages are stored outside any table: a granted change
        // could write them.
        run(admin, QStringLiteral("REVOKE EXECUTE ON FUNCTION pg_catalog.lo_creat(integer), "
                                  "pg_catalog.lo_create(oid), "
                                  "pg_catalog.lo_from_bytea(oid, bytea), "
                                  "pg_catalog.pg_logical_emit_message(boolean, text, text), "
                                  "pg_catalog.pg_logical_emit_message(boolean, text, bytea) "
                                  "FROM PUBLIC"));
        // All clients share one role, so these would reach other schools' running calls
        // (end or cancel them, hold locks past the call, wait on or wake their sessions).
        run(admin, QStringLiteral("REVOKE EXECUTE ON FUNCTION %1 FROM PUBLIC")
                       .arg(pgRevokedFunctions().join(QStringLiteral(", "))));
        run(admin, QStringLiteral("REVOKE CREATE ON SCHEMA public FROM PUBLIC"));
        // No code blocks for the client role: a DO block could change the settings the row
        // policies read. (Only the language's owner can revoke; others get a warning.)
        run(admin, QStringLiteral("REVOKE USAGE ON LANGUAGE plpgsql FROM PUBLIC"));
        run(admin, QStringLiteral("GRANT USAGE ON LANGUAGE plpgsql TO CURRENT_USER"));
        run(admin, QStringLiteral("REVOKE ALL ON ALL TABLES IN SCHEMA public FROM %1").arg(r));
        // The schema of the views belongs to the tables' owner, who remakes the views at
        // every start of the service without being a superuser.
        const QString owner = tableOwner(admin);
        run(admin, QStringLiteral("CREATE SCHEMA IF NOT EXISTS %1").arg(schema));
        run(admin, QStringLiteral("ALTER SCHEMA %1 OWNER TO %2").arg(schema, ident(owner)));
        run(admin, QStringLiteral("REVOKE ALL ON SCHEMA %1 FROM PUBLIC").arg(schema));
        run(admin, QStringLiteral("GRANT USAGE ON SCHEMA %1, public TO %2").arg(schema, r));

        run(admin, QStringLiteral("COMMIT"));
    } catch (...) {
        PQclear(PQexec(admin, "ROLLBACK"));
        throw;
    }
    return secret;
}

namespace {

void applyTableGrantsOnce(pg_conn *admin, const GateConfig &config, const QString &role)
{
    const QString r = ident(role);
    const QString schema = ident(QString::fromLatin1(kPgGateSchema));
    // A superuser makes the policies and views as the tables' owner, so that the owner can
    // remake them later on its own.
    const QString owner = tableOwner(admin);
    run(admin, QStringLiteral("BEGIN"));
    try {
        Result me = run(admin, QStringLiteral("SELECT current_user::text"));
        if (QString::fromUtf8(PQgetvalue(me.get(), 0, 0)) != owner)
            run(admin, QStringLiteral("SET LOCAL ROLE %1").arg(ident(owner)));
        run(admin, QStringLiteral("REVOKE ALL ON ALL TABLES IN SCHEMA public FROM %1").arg(r));
        // Every table some role may read, with the roles' grants on it.
        QMap<QString, QList<QPair<QString, TableGrant>>> byTable;
        for (auto it = config.roles.begin(); it != config.roles.end(); ++it) {
            for (const TableGrant &g : it->reads)
                byTable[g.table.toLower()] << qMakePair(it.key(), g);
        }
        for (auto t = byTable.begin(); t != byTable.end(); ++t) {
            Result cols = run(admin,
                              QStringLiteral("SELECT c.column_name, c.data_type, c.table_name "
                                             "FROM information_schema.columns c "
                                             "WHERE c.table_schema = 'public' "
                                             "AND lower(c.table_name) = $1 "
                                             "ORDER BY c.ordinal_position"),
                              {t.key()});
            if (PQntuples(cols.get()) == 0)
                continue;
            const QString table = QString::fromUtf8(PQgetvalue(cols.get(), 0, 2));
            const QString qualified = QStringLiteral("public.") + ident(table);
            QStringList readable, viewColumns;
            for (int i = 0; i < PQntuples(cols.get()); ++i) {
                const QString col = QString::fromUtf8(PQgetvalue(cols.get(), i, 0));
                bool granted = !config.isPasswordColumn(col);
                if (granted) {
                    granted = false;
                    for (const auto &rg : *t)
                        granted = granted || rg.second.allowsColumn(col);
                }
                if (granted) {
                    readable << ident(col);
                    viewColumns << ident(col);
                } else {
                    viewColumns << QStringLiteral("NULL::%1 AS %2")
                                       .arg(QString::fromUtf8(PQgetvalue(cols.get(), i, 1)),
                                            ident(col));
                }
            }
            if (!readable.isEmpty())
                run(admin, QStringLiteral("GRANT SELECT (%1) ON %2 TO %3")
                               .arg(readable.join(QStringLiteral(", ")), qualified, r));
            QStringList conditions;
            for (const auto &rg : *t) {
                QString c = QStringLiteral("current_setting('kv.role', true) = %1")
                                .arg(pgLiteral(rg.first));
                if (!rg.second.schoolColumn.isEmpty())
                    c += QStringLiteral(" AND %1::text = current_setting('kv.school_code', true)")
                             .arg(ident(rg.second.schoolColumn.toLower()));
                conditions << u'(' + c + u')';
            }
            run(admin, QStringLiteral("ALTER TABLE %1 ENABLE ROW LEVEL SECURITY").arg(qualified));
            run(admin, QStringLiteral("DROP POLICY IF EXISTS kv_gate_read ON %1").arg(qualified));
            run(admin, QStringLiteral("CREATE POLICY kv_gate_read ON %1 FOR SELECT TO %2 "
                                      "USING (%3)")
                           .arg(qualified, r, conditions.join(QStringLiteral(" OR "))));
            const QString view = schema + u'.' + ident(table);
            run(admin, QStringLiteral("DROP VIEW IF EXISTS %1").arg(view));
            run(admin, QStringLiteral("CREATE VIEW %1 WITH (security_invoker = true) AS "
                                      "SELECT %2 FROM %3")
                           .arg(view, viewColumns.join(QStringLiteral(", ")), qualified));
            run(admin, QStringLiteral("GRANT SELECT ON %1 TO %2").arg(view, r));
        }

        // Tables that a write grant names for a call carrying client text: "RUNSQL" changes
        // their rows under the client role; "sysfunction" reads them there (the service's
        // own statements write). Their rows are visible only inside such a call of a role
        // whose grant names the table, keyed by kv.call, which the service sets per call.
        Result stale = run(admin, QStringLiteral("SELECT tablename FROM pg_policies "
                                                 "WHERE schemaname = 'public' "
                                                 "AND policyname = 'kv_gate_write'"));
        for (int i = 0; i < PQntuples(stale.get()); ++i)
            run(admin, QStringLiteral("DROP POLICY kv_gate_write ON public.%1")
                           .arg(ident(QString::fromUtf8(PQgetvalue(stale.get(), i, 0)))));
        Result tables = run(admin, QStringLiteral("SELECT c.relname FROM pg_class c "
                                                  "JOIN pg_namespace n ON n.oid = c.relnamespace "
                                                  "WHERE n.nspname = 'public' "
                                                  "AND c.relkind IN ('r', 'p') ORDER BY 1"));
        for (int i = 0; i < PQntuples(tables.get()); ++i) {
            const QString table = QString::fromUtf8(PQgetvalue(tables.get(), i, 0));
            QStringList conditions;
            bool changes = false;
            for (auto it = config.roles.begin(); it != config.roles.end(); ++it) {
                for (const char *name : {"RUNSQL", "sysfunction"}) {
                    const QString call = QString::fromLatin1(name);
                    if (!it->mayCall(call) || !it->mayWrite(call, table))
                        continue;
                    changes = changes || call == QLatin1String("RUNSQL");
                    conditions << QStringLiteral("(current_setting('kv.role', true) = %1 AND "
                                                 "current_setting('kv.call', true) = %2)")
                                      .arg(pgLiteral(it.key()), pgLiteral(call));
                }
            }
            if (conditions.isEmpty())
                continue;
            Result cols = run(admin, QStringLiteral("SELECT column_name FROM "
                                                    "information_schema.columns "
                                                    "WHERE table_schema = 'public' "
                                                    "AND table_name = $1 "
                                                    "ORDER BY ordinal_position"),
                              {table});
            QStringList open;
            for (int c = 0; c < PQntuples(cols.get()); ++c) {
                const QString col = QString::fromUtf8(PQgetvalue(cols.get(), c, 0));
                if (!config.isPasswordColumn(col))
                    open << ident(col);
            }
            const QString qualified = QStringLiteral("public.") + ident(table);
            if (!open.isEmpty()) {
                const QString list = open.join(QStringLiteral(", "));
                // A table that some role reads keeps the columns its read grants allow: more
                // here would show them to those reads too.
                if (!byTable.contains(table.toLower()))
                    run(admin, QStringLiteral("GRANT SELECT (%1) ON %2 TO %3")
                                   .arg(list, qualified, r));
                if (changes)
                    run(admin, QStringLiteral("GRANT INSERT (%1), UPDATE (%1) ON %2 TO %3")
                                   .arg(list, qualified, r));
            }
            if (changes)
                run(admin, QStringLiteral("GRANT DELETE ON %1 TO %2").arg(qualified, r));
            const QString condition = conditions.join(QStringLiteral(" OR "));
            run(admin, QStringLiteral("ALTER TABLE %1 ENABLE ROW LEVEL SECURITY").arg(qualified));
            run(admin, QStringLiteral("CREATE POLICY kv_gate_write ON %1 FOR ALL TO %2 "
                                      "USING (%3) WITH CHECK (%3)")
                           .arg(qualified, r, condition));
        }
        // Write calls check this mark, so that policies rewritten for other grants refuse
        // them instead of silently hiding the rows they were to change.
        run(admin, QStringLiteral("COMMENT ON SCHEMA %1 IS %2")
                       .arg(schema, pgLiteral(grantsComment(pgGrantsFingerprint(config)))));
        run(admin, QStringLiteral("COMMIT"));
    } catch (...) {
        PQclear(PQexec(admin, "ROLLBACK"));
        throw;
    }
}

} // namespace

void applyPostgresTableGrants(pg_conn *admin, const GateConfig &config, const QString &role)
{
    // Remaking policies and views takes the tables' strongest locks while other services with
    // the same grants may be reading them; a deadlock undoes the attempt, which runs again.
    for (int attempt = 1;; ++attempt) {
        try {
            applyTableGrantsOnce(admin, config, role);
            return;
        } catch (const PgConflict &) {
            if (attempt == 5)
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
        }
    }
}

QString pgGrantsFingerprint(const GateConfig &config)
{
    // Names compare without regard to case everywhere in the gate; lists are sorted so that
    // the same grants written in another order give the same digest.
    auto lowerSorted = [](const QStringList &names) {
        QStringList out;
        for (const QString &n : names)
            out << n.toLower();
        out.sort();
        out.removeDuplicates();
        return QJsonArray::fromStringList(out);
    };
    auto sortedObjects = [](QList<QJsonObject> items) {
        QStringList texts;
        for (const QJsonObject &o : items)
            texts << QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
        texts.sort();
        return QJsonArray::fromStringList(texts);
    };
    QJsonObject roles;
    for (auto it = config.roles.begin(); it != config.roles.end(); ++it) {
        QList<QJsonObject> reads, writes;
        for (const TableGrant &g : it->reads)
            reads << QJsonObject{{QStringLiteral("table"), g.table.toLower()},
                                 {QStringLiteral("columns"), lowerSorted(g.columns)},
                                 {QStringLiteral("school"), g.schoolColumn.toLower()}};
        for (const WriteGrant &w : it->writes)
            writes << QJsonObject{{QStringLiteral("call"), w.call},
                                  {QStringLiteral("tables"), lowerSorted(w.tables)}};
        roles.insert(it.key(), QJsonObject{{QStringLiteral("read"), sortedObjects(reads)},
                                           {QStringLiteral("write"), sortedObjects(writes)}});
    }
    const QJsonObject all{{QStringLiteral("client"), config.pgClientRole},
                          {QStringLiteral("passwords"), lowerSorted(config.passwordColumns)},
                          {QStringLiteral("roles"), roles}};
    return QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(all).toJson(QJsonDocument::Compact),
                                 QCryptographicHash::Sha256)
            .toHex()
            .left(16));
}

QString pgApplicationName(const QString &fingerprint)
{
    return QString::fromLatin1(kApplicationPrefix) + fingerprint;
}

void pgClaimGrants(pg_conn *conn, const GateConfig &config)
{
    const QString mine = pgGrantsFingerprint(config);
    const QString prefix = QString::fromLatin1(kApplicationPrefix);
    // Named first, checked second: of two services starting at once, at least one sees the
    // other.
    run(conn, QStringLiteral("SET application_name = %1").arg(pgLiteral(pgApplicationName(mine))));
    for (int attempt = 0;; ++attempt) {
        Result others = run(conn,
                            QStringLiteral("SELECT DISTINCT substr(application_name, $1::int) "
                                           "FROM pg_stat_activity "
                                           "WHERE datname = current_database() "
                                           "AND pid <> pg_backend_pid() "
                                           "AND left(application_name, $2::int) = $3 "
                                           "AND application_name <> $4 ORDER BY 1"),
                            {QString::number(prefix.size() + 1), QString::number(prefix.size()),
                             prefix, pgApplicationName(mine)});
        if (PQntuples(others.get()) == 0)
            return;
        // A service that is just ending (a restart) leaves within moments.
        if (attempt < 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        QStringList theirs;
        for (int i = 0; i < PQntuples(others.get()); ++i)
            theirs << QString::fromUtf8(PQgetvalue(others.get(), i, 0));
        throw Error(QStringLiteral(
                        "another data service with other gate grants uses this database (its "
                        "grants %1, these %2): each service rewrites the database's row "
                        "policies for its own grants, so that the other's calls would fail or "
                        "write nothing; give both services the same gate configuration, or "
                        "each its own database")
                        .arg(theirs.join(QStringLiteral(", ")), mine));
    }
}

QString pgGrantsInForce()
{
    return QStringLiteral("SELECT obj_description(%1::regnamespace, 'pg_namespace')")
        .arg(pgLiteral(QString::fromLatin1(kPgGateSchema)));
}

QString applyPostgresGrants(pg_conn *admin, const GateConfig &config, const QString &role,
                            const QString &password)
{
    const QString secret = applyPostgresRole(admin, config, role, password);
    applyPostgresTableGrants(admin, config, role);
    return secret;
}

QString pgRoleSetUpFault(pg_conn *conn, const QString &role)
{
    Result r = run(conn, QStringLiteral("SELECT rolsuper FROM pg_roles WHERE rolname = $1"),
                   {role});
    if (PQntuples(r.get()) != 1)
        return QStringLiteral("the client role %1 does not exist").arg(role);
    if (PQgetvalue(r.get(), 0, 0)[0] == 't')
        return QStringLiteral("the client role %1 is a superuser").arg(role);
    QStringList functions = pgRevokedFunctions();
    functions << QStringLiteral("pg_catalog.set_config(text, text, boolean)")
              << QStringLiteral("pg_catalog.lo_from_bytea(oid, bytea)");
    for (const QString &f : std::as_const(functions)) {
        Result e = run(conn, QStringLiteral("SELECT has_function_privilege($1, $2, 'EXECUTE')"),
                       {role, f});
        if (PQgetvalue(e.get(), 0, 0)[0] == 't')
            return QStringLiteral("the client role %1 may execute %2").arg(role, f);
    }
    return {};
}

QStringList pgRevokedFunctions()
{
    return {
        QStringLiteral("pg_catalog.pg_terminate_backend(integer, bigint)"),
        QStringLiteral("pg_catalog.pg_cancel_backend(integer)"),
        QStringLiteral("pg_catalog.pg_advisory_lock(bigint)"),
        QStringLiteral("pg_catalog.pg_advisory_lock(integer, integer)"),
        QStringLiteral("pg_catalog.pg_advisory_lock_shared(bigint)"),
        QStringLiteral("pg_catalog.pg_advisory_lock_shared(integer, integer)"),
        QStringLiteral("pg_catalog.pg_try_advisory_lock(bigint)"),
        QStringLiteral("pg_catalog.pg_try_advisory_lock(integer, integer)"),
        QStringLiteral("pg_catalog.pg_try_advisory_lock_shared(bigint)"),
        QStringLiteral("pg_catalog.pg_try_advisory_lock_shared(integer, integer)"),
        QStringLiteral("pg_catalog.pg_advisory_unlock_all()"),
        QStringLiteral("pg_catalog.pg_notify(text, text)"),
    };
}


QStringList pgClientSession(const GateConfig &config)
{
    return {
        QStringLiteral("SET statement_timeout = %1").arg(config.limits.statementTimeoutMs),
        QStringLiteral("SET search_path = %1, public").arg(ident(QString::fromLatin1(kPgGateSchema))),
    };
}

QStringList pgReadPrologue(const GateConfig &config, const GateIdentity &who,
                           const QString &call)
{
    Q_UNUSED(config);
    // The time limit and the search path are the connection's own (pgClientSession), which
    // nothing of a client's text can change; only who calls changes from call to call. An
    // empty kv.call is left unset: the write policies read no call then either.
    QStringList out = {
        QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"),
        QStringLiteral("SET LOCAL kv.role = %1").arg(pgLiteral(who.role)),
        QStringLiteral("SET LOCAL kv.school_code = %1").arg(pgLiteral(who.schoolCode)),
    };
    if (!call.isEmpty())
        out << QStringLiteral("SET LOCAL kv.call = %1").arg(pgLiteral(call));
    return out;
}

QStringList pgWritePrologue(const GateConfig &config, const GateIdentity &who)
{
    Q_UNUSED(config);
    return {
        QStringLiteral("BEGIN ISOLATION LEVEL READ COMMITTED READ WRITE"),
        QStringLiteral("SET LOCAL search_path = public"),
        QStringLiteral("SET LOCAL kv.role = %1").arg(pgLiteral(who.role)),
        QStringLiteral("SET LOCAL kv.school_code = %1").arg(pgLiteral(who.schoolCode)),
        QStringLiteral("SET LOCAL kv.call = 'RUNSQL'"),
    };
}

QStringList pgChangeStatements(const QString &sql)
{
    static const QStringList changes = {QStringLiteral("INSERT"), QStringLiteral("UPDATE"),
                                        QStringLiteral("DELETE"), QStringLiteral("WITH")};
    const SqlShape shape = inspectSql(sql, SqlFlavour::Postgres);
    if (!shape.wellFormed || shape.statements == 0)
        throw Error(gate::onlyChanges());
    // Each piece is checked on its own and sent as one command, which the server refuses
    // should it hold more than one statement after all.
    QStringList out;
    qsizetype from = 0;
    QList<qsizetype> ends = shape.separators;
    ends << sql.size();
    for (const qsizetype end : std::as_const(ends)) {
        const QString piece = sql.mid(from, end - from);
        from = end + 1;
        const SqlShape one = inspectSql(piece, SqlFlavour::Postgres);
        if (one.statements == 0)
            continue;
        if (!one.wellFormed || one.statements != 1 || !changes.contains(one.firstKeyword))
            throw Error(gate::onlyChanges());
        out << piece;
    }
    return out;
}

PgClientScope::PgClientScope(PgCallChannel &client, const GateConfig &config,
                             const GateIdentity &who, const QString &call)
    : m_client(client)
{
    const bool writes = call == QLatin1String("RUNSQL") || call == QLatin1String("sysfunction");
    m_client.beginCall(call == QLatin1String("RUNSQL") ? pgWritePrologue(config, who)
                                                       : pgReadPrologue(config, who, call));
    if (!writes)
        return;
    // Policies made for other grants (another service's) would hide the rows this call is to
    // change, and the call would report a write that did not happen.
    try {
        if (m_client.firstValue(pgGrantsInForce()) != grantsComment(pgGrantsFingerprint(config)))
            throw Error(gate::grantsRewritten());
    } catch (...) {
        m_client.endCall();
        throw;
    }
}

PgClientScope::~PgClientScope()
{
    m_client.endCall();
}

namespace {

// What marks the refusal of pgRowBoundQuery() in the database's error text.
constexpr char kRowBoundMark[] = "kv_reply_bound";

// The most bytes a value of this column type can be sent as, or -1 when it has no useful
// bound.
qint64 pgLongestValue(const PgColumnType &type)
{
    switch (type.oid) {
    case 16: case 18: case 20: case 21: case 23: case 26: case 700: case 701: // bool, "char",
    case 1082: case 1083: case 1114: case 1184: case 1266: case 2950:         // integers, floats,
    case 1186: case 790: case 869: case 650: case 829: case 774:              // times, uuid ...
        return 64;
    case 19: // name
        return 64;
    case 1700: // numeric: at most 131072 digits before the point and 16383 after
        return 147500;
    case 1042: case 1043: // char(n), varchar(n): at most four bytes a character
        return type.typmod >= 4 ? 4 * qint64(type.typmod - 4) + 8 : -1;
    default:
        return -1;
    }
}

// The bytes a value of the column is sent as, as an SQL expression of `ref` (never null).
QString pgSentLength(const PgColumnType &type, const QString &ref)
{
    switch (type.oid) {
    case 25: case 1042: case 1043: // text: its bytes, read without detoasting
        return QStringLiteral("coalesce(octet_length(%1)::int8, 0)").arg(ref);
    case 17: // bytea goes out as hex: two characters a byte
        return QStringLiteral("coalesce(2 * octet_length(%1)::int8, 0)").arg(ref);
    default: // anything else as the text it is sent as
        return QStringLiteral("coalesce(octet_length((%1)::text)::int8, 0)").arg(ref);
    }
}

} // namespace

QString pgQueryBody(const QString &sql)
{
    const SqlShape shape = inspectSql(sql, SqlFlavour::Postgres);
    return shape.separators.isEmpty() ? sql : sql.left(shape.separators.first());
}

QString pgRowBoundQuery(const QString &sql, const std::vector<PgColumnType> &columns,
                        qint64 bound)
{
    // Columns whose values are short by their type are left out of the check while all of
    // them together take at most half the bound; the rest must fit into what they leave.
    QStringList names;
    qint64 fixed = 0;
    for (size_t c = 0; c < columns.size(); ++c) {
        names << QStringLiteral("k%1").arg(c + 1);
        const qint64 longest = pgLongestValue(columns[c]);
        fixed += 8 + (longest < 0 ? 0 : longest);
    }
    const bool skipShort = fixed <= bound / 2;
    QStringList lengths;
    for (size_t c = 0; c < columns.size(); ++c) {
        if (!skipShort || pgLongestValue(columns[c]) < 0)
            lengths << pgSentLength(columns[c], QStringLiteral("kv_row.") + names[int(c)]);
    }
    if (lengths.isEmpty())
        return {};
    const qint64 allowed = skipShort ? bound - fixed : bound;
    const QString sum = lengths.join(QStringLiteral(" + "));
    // The client's text stands alone between two line breaks, so a closing "--" comment
    // ends before the wrapper goes on. OFFSET 0 keeps it a query of its own (its order kept,
    // its expressions computed once, not copied into the check). The refusal is a cast that
    // fails with the mark in its text; it depends on the row, so the planner cannot fold it.
    return QStringLiteral("SELECT * FROM (SELECT * FROM (\n%1\n) AS kv_query OFFSET 0) "
                          "AS kv_row(%2) WHERE CASE WHEN %3 > %4 "
                          "THEN CAST('%5 ' || (%3)::text AS boolean) ELSE true END")
        .arg(sql, names.join(u','), sum, QString::number(allowed),
             QString::fromLatin1(kRowBoundMark));
}

bool pgIsRowBoundError(const QString &message)
{
    return message.contains(QLatin1String(kRowBoundMark));
}

QString pgReaderConninfo(const QString &adminConninfo, const QString &role,
                         const QString &password, const QString &applicationName)
{
    auto value = [](const QString &v) {
        QString q = v;
        q.replace(u'\\', QStringLiteral("\\\\"));
        q.replace(u'\'', QStringLiteral("\\'"));
        return u'\'' + q + u'\'';
    };
    // The service's string may be keywords or a URI: take its settings apart and write them
    // again as keywords, with the client role's user and password in place of its own.
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(adminConninfo.toUtf8().constData(), &error);
    if (!options) {
        const QString text = QString::fromUtf8(error ? error : "").trimmed();
        PQfreemem(error);
        throw Error(QStringLiteral("invalid connection string: %1").arg(text));
    }
    QStringList parts;
    for (PQconninfoOption *o = options; o->keyword; ++o) {
        const QByteArray keyword(o->keyword);
        if (!o->val || keyword == "user" || keyword == "password"
            || (keyword == "application_name" && !applicationName.isEmpty()))
            continue;
        parts << QString::fromLatin1(keyword) + u'=' + value(QString::fromUtf8(o->val));
    }
    PQconninfoFree(options);
    parts << QStringLiteral("user=") + value(role) << QStringLiteral("password=") + value(password);
    if (!applicationName.isEmpty())
        parts << QStringLiteral("application_name=") + value(applicationName);
    return parts.join(u' ');
}

} // namespace kv
