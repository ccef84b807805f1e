/*
 * Decides whether a client call may run and records what it did. admit() names the call, answers a
 * sign-in query itself, checks the SQL text the call carries, resolves the table it writes and
 * asks the gate for permission and a scope; any refusal becomes an exception reply. A call is run
 * when the Admission carries no reply, and finish() then caps row counts and writes audit entries.
 * Only signIn() sets or clears the session's identity, and hashStoredPasswords() rewrites stored
 * passwords in one transaction.
 */
#include "servicegate.h"

#include "gatemessages.h"
#include "kverror.h"
#include "rtccells.h"
#include "signinquery.h"
#include "sqlcheck.h"

namespace kv {

namespace {

// "exception" is one of the outcomes ServiceFigures::count treats as an error.
CallResult exceptionReply(const QString &message)
{
    CallResult r;
    r.reply = RtcValue::fromException(message);
    r.outcome = QStringLiteral("exception");
    return r;
}

// Returns empty text when the parameter is absent or is neither text nor string, so a checker gets
// an empty query rather than a value of another type.
QString textOf(const RtcRequest &request, const QString &name)
{
    const qsizetype at = request.params.indexOf(name);
    if (at < 0)
        return {};
    const RtcValue &v = request.params.valueAt(at);
    return v.type() == rtc_Text || v.type() == rtc_String ? v.asText() : QString();
}

} // namespace

ServiceGate::ServiceGate(GateConfig config) : m_gate(std::move(config)) {}

std::shared_ptr<ServiceGate> ServiceGate::fromSetting(const QString &setting)
{
    // "off" gives no gate (null); empty text or "on" gives the default configuration; any other
    // text goes to GateConfig::load.
    const QString s = setting.trimmed();
    if (s.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0)
        return nullptr;
    if (s.isEmpty() || s.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0)
        return std::make_shared<ServiceGate>(GateConfig::defaults());
    return std::make_shared<ServiceGate>(GateConfig::load(s));
}

std::shared_ptr<const GateIdentity> ServiceGate::identity(const Session &session)
{
    return session.who.load();
}

void ServiceGate::setIdentity(Session &session, std::shared_ptr<const GateIdentity> who)
{
    const bool in = who != nullptr;
    session.who.store(std::move(who));
    session.signedIn.store(in);
}

ServiceGate::Admission ServiceGate::admit(Session &session, Connection &conn,
                                          const RtcRequest &request)
{
    Admission a;
    const QString upper = request.call.toUpper();
    // SYSFUNCTION in any case becomes lowercase sysfunction, and every other call its upper-case
    // form; the later checks and the audit compare against this name.
    a.call = upper == QLatin1String("SYSFUNCTION") ? QStringLiteral("sysfunction") : upper;
    try {
        if (upper == QLatin1String("SELECT")) {
            const QString sql = textOf(request, QStringLiteral("sql"));
            // A sign-in query is answered here, before any identity or SQL check, so a session
            // that is not yet signed in can sign in.
            if (Gate::isSignInQuery(sql)) {
                a.reply = signIn(session, conn, sql);
                return a;
            }
        }
        const std::shared_ptr<const GateIdentity> who = identity(session);
        // Client text that reads is one SELECT (or WITH) and nothing else: no SET, no DO
        // block, no second statement, whatever the database would accept.
        const SqlFlavour flavour = conn.dialect() == Dialect::Postgres ? SqlFlavour::Postgres
                                                                       : SqlFlavour::Sqlite;
        QStringList queries;
        // The parameters holding query text differ by call and by case: sql for SELECT, SQL for
        // RESHAPE, and SQL, lsql and rsql for sysfunction.
        if (a.call == QLatin1String("SELECT"))
            queries << QStringLiteral("sql");
        else if (a.call == QLatin1String("RESHAPE"))
            queries << QStringLiteral("SQL");
        else if (a.call == QLatin1String("sysfunction"))
            queries << QStringLiteral("SQL") << QStringLiteral("lsql") << QStringLiteral("rsql");
        // The single-query check runs only for a signed-in session and only on the parameters that
        // are present.
        if (who) {
            for (const QString &name : std::as_const(queries)) {
                if (request.params.indexOf(name) >= 0)
                    requireSingleQuery(textOf(request, name), flavour);
            }
        }
        // The service runs every call in its own transaction; the client's text may not
        // end or split it.
        if (who && a.call == QLatin1String("RUNSQL")
            && request.params.indexOf(QStringLiteral("sql")) >= 0)
            refuseTransactionControl(textOf(request, QStringLiteral("sql")), flavour);
        // The table is named once, in its normal spelling; the call writes that name.
        if (a.call == QLatin1String("SUBMIT") || a.call == QLatin1String("sysfunction"))
            a.table = normalTableName(textOf(request, QStringLiteral("TBNAME")));
        else if (a.call == printLogCall())
            a.table = printLogTable();
        // A refusal throws, and the catch below turns it into the admission's reply.
        m_gate.checkCall(who.get(), a.call, session.peer, a.table);
        a.access = std::make_unique<CallAccess>(m_gate.config(), *who, a.call);
        a.scope = conn.clientScope(*a.access);
        if (!a.scope)
            throw Error(gate::notAllowed());
    } catch (const Error &e) {
        a.reply = exceptionReply(e.message());
    } catch (const StorageError &e) {
        a.reply = exceptionReply(e.message());
    }
    return a;
}

CallResult ServiceGate::signIn(Session &session, Connection &conn, const QString &sql)
{
    ResultSet accounts;
    // The lookup also fills accounts, so the reply below is built from the same rows and columns
    // that signIn decided on.
    const auto lookup = [&](const SignInQuery &q) {
        // The stored table: a school's read view of the accounts, left on this connection by
        // an earlier call, holds no rows outside a call.
        accounts = conn.query(Gate::accountLookupSql([&](int n) { return conn.placeholder(n); },
                                                     conn.storedTable(QStringLiteral("USER_INFO"))),
                              {q.usr, q.atype, q.deptid, q.createUser});
        AccountRows rows;
        for (const Column &c : accounts.columns)
            rows.columns << c.name;
        for (const Row &r : accounts.rows)
            rows.rows.push_back(QVariantList(r.begin(), r.end()));
        return rows;
    };
    const SignInResult result = m_gate.signIn(sql, session.peer, lookup);

    // The reply is the account's row without its password column, or no rows at all: the
    // login window refuses anything but exactly one row with the same message.
    ResultSet reply;
    std::vector<int> kept;
    // Drops password columns as the configuration names them; kept holds the indices of the rest
    // in their order.
    for (int c = 0; c < accounts.columns.size(); ++c) {
        if (m_gate.config().isPasswordColumn(accounts.columns.at(c).name))
            continue;
        kept.push_back(c);
        reply.columns << accounts.columns.at(c);
    }
    if (result.ok) {
        const Row &matched = accounts.rows.at(size_t(result.matchedRow));
        Row row;
        for (int c : kept)
            row.push_back(matched.at(size_t(c)));
        reply.rows.push_back(std::move(row));
        setIdentity(session, std::make_shared<const GateIdentity>(result.identity));
    } else {
        // A failed sign-in clears the identity, so the session is signed out even if it was signed
        // in before.
        setIdentity(session, nullptr);
    }
    CallResult r;
    r.encoded = encodeResultSet(reply);
    r.rows = qint64(reply.rows.size());
    r.outcome = QStringLiteral("dataset");
    return r;
}

void ServiceGate::finish(const Session &session, const Admission &admission, CallResult &result)
{
    if (admission.reply || !admission.scope)
        return;
    const int maxRows = m_gate.config().limits.maxRows;
    // Only SELECT and RESHAPE results over the configured row limit are replaced by an exception.
    if ((admission.call == QLatin1String("SELECT") || admission.call == QLatin1String("RESHAPE"))
        && result.rows > maxRows) {
        result = exceptionReply(gate::tooManyRows(maxRows));
        return;
    }
    // Audit entries are written only for outcome "true" and a signed-in session.
    if (result.outcome != QLatin1String("true"))
        return;
    const std::shared_ptr<const GateIdentity> who = identity(session);
    if (!who)
        return;
    // The admitted table goes first unless the scope already lists it in any case, so each table
    // is audited once.
    QStringList tables = admission.scope->writtenTables();
    if (!admission.table.isEmpty() && !tables.contains(admission.table, Qt::CaseInsensitive))
        tables.prepend(admission.table);
    for (const QString &t : tables)
        m_gate.audit().write(who->account, who->schoolCode, admission.call, t, result.rows);
}

int hashStoredPasswords(Connection &conn, const PasswordHasher &hasher)
{
    conn.begin();
    try {
        const ResultSet rs = conn.query(
            QStringLiteral("SELECT %1, PWD FROM %2")
                .arg(conn.rowLocator(), conn.storedTable(QStringLiteral("USER_INFO"))));
        std::vector<std::pair<QVariant, QByteArray>> rows;
        for (const Row &r : rs.rows)
            rows.emplace_back(r.at(0), r.at(1).toString().toUtf8());
        // arg() fills %1, %2 and %3 in order, so placeholder 1 is the new hash and placeholder 2
        // the locator, matching the values passed below.
        const QString update = QStringLiteral("UPDATE %3 SET PWD = %1 WHERE %2")
                                   .arg(conn.placeholder(1),
                                        conn.locatorEquals(conn.placeholder(2)),
                                        conn.storedTable(QStringLiteral("USER_INFO")));
        const int n = migrateDigests(hasher, rows, [&](const QVariant &key, const QByteArray &h) {
            conn.execute(update, {QString::fromUtf8(h), key});
        });
        conn.commit();
        return n;
    } catch (...) {
        conn.rollback();
        throw;
    }
}

} // namespace kv
