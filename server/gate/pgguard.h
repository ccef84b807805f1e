#pragma once

#include "clientscope.h"
#include "grants.h"
#include "identity.h"

#include <QString>
#include <QStringList>

#include <vector>

struct pg_conn;

namespace kv {

/// The name of the schema that holds the views through which the client role reads.
inline constexpr char kPgGateSchema[] = "kv_gate";

/// A PostgreSQL text literal that reads the same whatever standard_conforming_strings is.
QString pgLiteral(const QString &value);

/// Sets up, as the database owner, the login role under which clients' statements run:
/// a role that belongs to no other role, with no rights but reading; a statement timeout and
/// read-only transactions by default; no EXECUTE on set_config for anyone but superusers;
/// column grants without password columns; row-level security that keeps each school to
/// its own rows, keyed by settings that the service sets per call; and views in
/// kv_gate (found first on the role's search path) that show password columns as null so
/// that queries naming them still run. An empty `password` sets a random one. Returns the
/// password. Throws kv::Error with the database's text on failure.
QString applyPostgresGrants(pg_conn *admin, const GateConfig &config, const QString &role,
                            const QString &password = {});

/// The part of applyPostgresGrants that needs a superuser, done once by `kalvento-gate
/// setup-postgres` (or by a service that runs as a superuser): the client role and its
/// settings, EXECUTE revoked from PUBLIC on set_config and the functions of
/// pgRevokedFunctions(), no plpgsql, the schema kv_gate (owned by the tables' owner). Returns
/// the client role's password.
QString applyPostgresRole(pg_conn *admin, const GateConfig &config, const QString &role,
                          const QString &password = {});

/// The part that the owner of the exam tables may do alone, at every start of the service:
/// column grants, row policies and the kv_gate views, marked with pgGrantsFingerprint() (the
/// kv_gate schema's comment), which write calls check. Run by a superuser, it acts as the
/// tables' owner. Refuses (pgClaimGrants) while a service with other grants uses the
/// database.
void applyPostgresTableGrants(pg_conn *owner, const GateConfig &config, const QString &role);

/// A short digest of what the policies, column grants and views of applyPostgresTableGrants
/// depend on (the roles' grants, password columns, the client role). Two services whose
/// configurations give the same digest may share a database.
QString pgGrantsFingerprint(const GateConfig &config);

/// The application name under which a service with these grants connects; other services
/// find it in pg_stat_activity.
QString pgApplicationName(const QString &fingerprint);

/// Marks the connection as a service with the configuration's grants (its application name)
/// and throws kv::Error naming the conflict when another service connected to the same
/// database runs with other grants: each would rewrite the other's row policies, so that
/// the other's calls fail or write nothing. Waits a moment for services that are just
/// ending (a restart) before it refuses.
void pgClaimGrants(pg_conn *conn, const GateConfig &config);

/// Whether the superuser's part has been done for the role: it exists, is no superuser and
/// can execute neither set_config nor any of pgRevokedFunctions(). Empty when it has; else
/// what is missing.
QString pgRoleSetUpFault(pg_conn *conn, const QString &role);

/// Functions that every role may run by default and that would let one school's call reach
/// the sessions of the others, all of which share the client role (ending or cancelling a
/// running call, session locks outliving a call, notifications).
QStringList pgRevokedFunctions();

/// The settings of a client role's connection, set when it opens: the calls' time limit and
/// the search path of reads (the kv_gate views first). The client role can change neither
/// (no SET in a query, no set_config).
QStringList pgClientSession(const GateConfig &config);

/// The statements the service runs on the client role's connection before a client's
/// statement: a read-only transaction with the session's school, role and call
/// ("sysfunction" reads the tables its grant lets it write; empty for a read), which the row
/// policies read. End the call with ROLLBACK, which also undoes any setting that the
/// client's text may have changed.
QStringList pgReadPrologue(const GateConfig &config, const GateIdentity &who,
                           const QString &call = {});

/// The same for a granted "RUNSQL": a read-write transaction on the tables only (no kv_gate
/// views on the search path), keyed to the session's role and the call.
/// For the writing calls ("RUNSQL", "sysfunction") the prologue ends with a query of the
/// grants' digest that the database's policies were made for (pgGrantsInForce()).
QStringList pgWritePrologue(const GateConfig &config, const GateIdentity &who);

/// The query that reads the digest of the grants the database's policies were made for.
QString pgGrantsInForce();

/// The statements of a "RUNSQL" text, each to be sent as one command. Refuses (kv::Error)
/// the text unless every statement is an INSERT, UPDATE or DELETE (a WITH may lead one):
/// anything else could change the settings the row policies read.
QStringList pgChangeStatements(const QString &sql);

/// Where a call's transaction statements go on the client role's connection. The backend
/// may send the opening statements together with the call's first statement (one round
/// trip), and send the closing ROLLBACK without waiting for its answer; the connection
/// takes nothing else before that answer, so the next call never runs inside this one.
class PgCallChannel
{
public:
    virtual ~PgCallChannel() = default;
    /// Begins the call with these statements (run before any other statement of the call);
    /// throws kv::Error when it cannot.
    virtual void beginCall(const QStringList &opening) = 0;
    /// Runs a query of the service's own inside the call (after its opening statements)
    /// and returns the first value of its only row; empty when it has no single row. Throws
    /// kv::Error with the database's text when it fails.
    virtual QString firstValue(const QString &sql) = 0;
    /// Ends the call: rolls back whatever it began (a granted change may have committed
    /// already). Never throws.
    virtual void endCall() noexcept = 0;
};

/// Runs a client's call on the client role's connection: begins the read-only transaction
/// of pgReadPrologue when made (pgWritePrologue for "RUNSQL"), rolls it back when it ends
/// (also undoing any setting the client's text may have changed). The client role writes
/// only the tables a "RUNSQL" grant names, and only in such a call.
class PgClientScope : public ClientScope
{
public:
    /// Begins the call's transaction on `client`; throws kv::Error when it cannot.
    PgClientScope(PgCallChannel &client, const GateConfig &config, const GateIdentity &who,
                  const QString &call = {});
    ~PgClientScope() override;
    PgClientScope(const PgClientScope &) = delete;
    PgClientScope &operator=(const PgClientScope &) = delete;

private:
    PgCallChannel &m_client;
};

/// The type of one column of a described statement: its OID and type modifier.
struct PgColumnType
{
    unsigned int oid = 0;
    int typmod = -1;
};

/// A statement that reads what `sql` (one query, as checked by requireSingleQuery) reads,
/// row for row and in the same columns, except that PostgreSQL itself refuses it (an error
/// that pgIsRowBoundError() knows) at the first row whose values would be sent as more than
/// `bound` bytes: the service never receives such a row. `columns` are those that describing
/// `sql` gave, and `sql` must be the very text that was described (a text that PostgreSQL
/// takes as one statement has balanced parentheses, so it stays inside the wrapper). Empty
/// when no column can pass the bound (only fixed-size or short declared types).
QString pgRowBoundQuery(const QString &sql, const std::vector<PgColumnType> &columns,
                        qint64 bound);

/// Whether a database error message is the refusal of pgRowBoundQuery().
bool pgIsRowBoundError(const QString &message);

/// The client's query text as it goes inside another statement: a closing semicolon (and
/// what follows it, only blanks and comments in a single query) left out.
QString pgQueryBody(const QString &sql);

/// A connection string for the client role built from the service's own one, with the
/// application name (when given) that marks the service's grants.
QString pgReaderConninfo(const QString &adminConninfo, const QString &role,
                         const QString &password, const QString &applicationName = {});

} // namespace kv
