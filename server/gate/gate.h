#pragma once

#include "auditlog.h"
#include "grants.h"
#include "identity.h"
#include "passwords.h"
#include "signinquery.h"
#include "throttle.h"

#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>
#include <semaphore>
#include <vector>

namespace kv {

/// Account rows as the service's own lookup returns them: column names and, per row, the
/// values in the same order (an invalid QVariant is a null).
struct AccountRows
{
    QStringList columns;
    std::vector<QVariantList> rows;
};

/// The outcome of a sign-in: on success the identity and the matched row without its
/// password column; on failure nothing (the client sees no rows, whatever was wrong).
struct SignInResult
{
    bool ok = false;
    GateIdentity identity;
    AccountRows reply;
    int matchedRow = -1; ///< index of the matched row among the lookup's rows
};

/// The data service's gate: decides what each session may run. One per service, shared
/// by all workers.
class Gate
{
public:
    /// Runs the service's own prepared statement for the account's candidate rows (every
    /// column), given the values taken from the client's query.
    using AccountLookup = std::function<AccountRows(const SignInQuery &)>;

    /// A gate with the given configuration; opens the audit log it names.
    explicit Gate(GateConfig config);

    /// The configuration in force.
    const GateConfig &config() const { return m_config; }
    /// The audit log.
    AuditLog &audit() { return m_audit; }
    /// The password hasher (for migrations and the demo database).
    const PasswordHasher &hasher() const { return m_hasher; }

    /// The statement a lookup runs: all columns of the account's rows by USR, ATYPE, deptid
    /// and CREATE_USER, bound in that order; `placeholder(n)` gives the marker of the n-th.
    /// `table` is how the connection names the stored accounts table (Connection::storedTable).
    static QString accountLookupSql(const std::function<QString(int)> &placeholder,
                                    const QString &table = QStringLiteral("USER_INFO"));

    /// Whether the text is the login window's account query (and so may run unsigned).
    static bool isSignInQuery(const QString &sql);

    /// Signs in with the login window's query text. Throttled attempts, unknown accounts,
    /// wrong passwords and duplicated accounts all give the same empty result. May wait
    /// while earlier attempts from the same peer are decided (SignInThrottle::begin).
    SignInResult signIn(const QString &sql, const QString &peer, const AccountLookup &lookup);

    /// Sign-in attempts waiting for their turn or held by a lock now (for tests and figures).
    int waitingSignIns() const { return m_throttle.waiting(); }

    /// Throws kv::Error unless the call may run: an unsigned session (`who` null) only
    /// the sign-in query; "SELECT" and "RESHAPE" for any signed-in role with grants;
    /// "PRINTLOG" for any signed-in role with grants;
    /// "SUBMIT", "RUNSQL" and "sysfunction" only where a write grant names them, and for
    /// "SUBMIT" (and sysfunction's target) only on a table that grant lists.
    void checkCall(const GateIdentity *who, const QString &call, const QString &peer,
                   const QString &table = {});

private:
    GateConfig m_config;
    AuditLog m_audit;
    PasswordHasher m_hasher;
    SignInThrottle m_throttle;
    // Argon2 takes tens of megabytes per check; only a few run at a time, in fair turns
    // between addresses.
    HashTurns m_hashTurns;
};

} // namespace kv
