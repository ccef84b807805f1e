#include "gate.h"

#include "access.h"
#include "gatemessages.h"
#include "kverror.h"

namespace kv {

namespace {

qsizetype columnIndex(const QStringList &columns, QStringView name)
{
    for (qsizetype i = 0; i < columns.size(); ++i) {
        if (columns.at(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

QString cell(const AccountRows &rows, const QVariantList &row, QStringView name)
{
    const qsizetype i = columnIndex(rows.columns, name);
    return i < 0 || i >= row.size() ? QString() : row.at(i).toString();
}

} // namespace

Gate::Gate(GateConfig config)
    : m_config(std::move(config)),
      m_audit(m_config.auditLogPath),
      m_hasher(m_config.hashCost),
      m_throttle(m_config.accountBackoff, m_config.peerBackoff, m_config.signInQueue),
      m_hashTurns(m_config.hashBudget)
{
}

QString Gate::accountLookupSql(const std::function<QString(int)> &placeholder,
                               const QString &table)
{
    return QStringLiteral("SELECT * FROM %5 WHERE USR = %1 AND ATYPE = %2 AND deptid = %3"
                          " AND CREATE_USER = %4")
        .arg(placeholder(1), placeholder(2), placeholder(3), placeholder(4), table);
}

bool Gate::isSignInQuery(const QString &sql)
{
    return parseSignInQuery(sql).has_value();
}

SignInResult Gate::signIn(const QString &sql, const QString &peer, const AccountLookup &lookup)
{
    const std::optional<SignInQuery> query = parseSignInQuery(sql);
    if (!query) {
        m_audit.refused(peer, {}, QStringLiteral("SELECT"), QStringLiteral("not signed in"));
        throw Error(gate::notSignedIn());
    }
    // The back-off's key: long account texts share one, so none can grow its tables.
    const QString account = query->usr.left(128);
    // The attempt is counted before its password is checked: attempts sent at once meet the
    // lock that the earlier ones set, or wait in their address's line until the earlier
    // ones are decided, instead of all reaching the hash (SignInThrottle).
    if (!m_throttle.begin(account, peer, m_config.signInHold)) {
        m_audit.signIn(peer, query->usr, false);
        return {};
    }
    // Exactly one of succeeded(), failed() or abandoned() ends the attempt.
    struct Attempt
    {
        SignInThrottle &throttle;
        const QString &peer;
        bool ended = false;
        ~Attempt()
        {
            if (!ended)
                throttle.abandoned(peer);
        }
    } attempt{m_throttle, peer};

    // Only accounts of the current exam project sign in; another project's (last year's)
    // account is refused like a wrong password, at the same cost.
    AccountRows rows;
    if (query->createUser == m_config.projectCreator)
        rows = lookup(*query);
    const qsizetype pwd = columnIndex(rows.columns, u"PWD");
    int matches = 0;
    const QVariantList *matched = nullptr;
    int matchedRow = -1;
    {
        // No turn at the hash within the wait: refused like any throttled attempt, without
        // counting as the address's failure.
        if (!m_hashTurns.acquire(peer)) {
            m_audit.signIn(peer, query->usr, false);
            return {};
        }
        struct Release
        {
            HashTurns &turns;
            ~Release() { turns.release(); }
        } release{m_hashTurns};
        if (rows.rows.empty() || pwd < 0) {
            m_hasher.verifyNothing(query->pwd);
        } else {
            for (size_t i = 0; i < rows.rows.size(); ++i) {
                const QVariantList &row = rows.rows[i];
                const QByteArray stored = pwd < row.size() ? row.at(pwd).toByteArray()
                                                           : QByteArray();
                if (m_hasher.verify(stored, query->pwd)) {
                    ++matches;
                    matched = &row;
                    matchedRow = int(i);
                }
            }
        }
    }
    // Two accounts that both match are refused, as the login window would refuse them.
    attempt.ended = true;
    if (matches != 1) {
        m_throttle.failed(account, peer);
        m_audit.signIn(peer, query->usr, false);
        return {};
    }
    m_throttle.succeeded(account, peer);

    SignInResult result;
    result.ok = true;
    result.matchedRow = matchedRow;
    result.identity.account = query->usr;
    result.identity.schoolCode = cell(rows, *matched, u"user_id");
    result.identity.schoolName = cell(rows, *matched, u"name");
    result.identity.level = cell(rows, *matched, u"DEPTID");
    result.identity.role = cell(rows, *matched, u"ATYPE");
    if (result.identity.role.isEmpty())
        result.identity.role = query->atype;
    // The reply never carries a password column.
    for (qsizetype c = 0; c < rows.columns.size(); ++c) {
        if (m_config.isPasswordColumn(rows.columns.at(c)))
            continue;
        result.reply.columns << rows.columns.at(c);
    }
    QVariantList out;
    for (qsizetype c = 0; c < rows.columns.size() && c < matched->size(); ++c) {
        if (!m_config.isPasswordColumn(rows.columns.at(c)))
            out << matched->at(c);
    }
    result.reply.rows.push_back(out);
    m_audit.signIn(peer, query->usr, true, result.identity.schoolCode);
    return result;
}

void Gate::checkCall(const GateIdentity *who, const QString &call, const QString &peer,
                     const QString &table)
{
    if (!who) {
        m_audit.refused(peer, {}, call, QStringLiteral("not signed in"));
        throw Error(gate::notSignedIn());
    }
    const RoleGrants *grants = m_config.role(who->role);
    bool allowed = grants != nullptr;
    // Reads, and the record of a print (which writes only the session's own print record),
    // need no write grant.
    if (allowed && call != QLatin1String("SELECT") && call != QLatin1String("RESHAPE")
        && call != printLogCall()) {
        allowed = grants->mayCall(call);
        if (allowed && !table.isEmpty())
            allowed = grants->mayWrite(call, table);
    }
    if (!allowed) {
        m_audit.refused(peer, who->account, call, QStringLiteral("no grant"));
        throw Error(gate::callNotAllowed(call));
    }
}

} // namespace kv
