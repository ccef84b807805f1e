/*
 * Reads the gate's configuration from JSON text or a parsed object over the delivered defaults,
 * checking each section and throwing kv::Error that names the first fault. Every message goes
 * through one helper, so all of them start the same way. The parsed RoleGrants then answer the
 * gate's questions: readGrant finds a table's read grant, mayCall asks whether any write grant
 * names a call, and mayWrite combines the write grants with the table's read grant and the
 * service-table rule. Table, column and password-column names match without regard to case, while
 * call names, setting keys and role names match exactly.
 */
#include "grants.h"

#include "kverror.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace kv {

namespace {

bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool listHas(const QStringList &list, const QString &name)
{
    return list.contains(name, Qt::CaseInsensitive);
}

[[noreturn]] void bad(const QString &what)
{
    throw Error(QStringLiteral("gate configuration: %1").arg(what));
}

// Keys are matched with exact case, so a misspelt or wrongly cased setting fails loading instead
// of being ignored. A remark key is skipped only when its value is a string, so "//x": 5 still
// fails.
void onlyKeys(const QJsonObject &o, const QStringList &allowed, const QString &where)
{
    for (auto it = o.begin(); it != o.end(); ++it) {
        // "//..." keys are remarks for the reader of the file (JSON has no comments).
        if (it.key().startsWith(QLatin1String("//")) && it.value().isString())
            continue;
        if (!allowed.contains(it.key()))
            bad(QStringLiteral("unknown setting \"%1\" in %2").arg(it.key(), where));
    }
}

// An absent optional key gives an empty text, but a key that is present must be a non-empty string
// even when optional: "auditLog": "" fails.
QString text(const QJsonObject &o, const QString &key, const QString &where, bool required)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() && !required)
        return {};
    if (!v.isString() || v.toString().isEmpty())
        bad(QStringLiteral("\"%1\" in %2 must be a non-empty text").arg(key, where));
    return v.toString();
}

// A single string counts as a one-name list. "*" anywhere, alone or inside a list, returns an
// empty list, which callers read as "every". For example ["a","*","b"] gives {}, and so does an
// empty array.
QStringList names(const QJsonValue &v, const QString &where)
{
    if (v.isString())
        return v.toString() == QLatin1String("*") ? QStringList{} : QStringList{v.toString()};
    if (!v.isArray())
        bad(QStringLiteral("%1 must be a list of names").arg(where));
    QStringList out;
    for (const QJsonValue &item : v.toArray()) {
        if (!item.isString() || item.toString().isEmpty())
            bad(QStringLiteral("%1 must be a list of names").arg(where));
        if (item.toString() == QLatin1String("*"))
            return {};
        out << item.toString();
    }
    return out;
}

// JSON numbers arrive as doubles. The value must be whole, at least min, and no more than 9e15,
// which is below 2^53, so the double holds it exactly. For example 2 passes, 1.5 fails, and a
// quoted "2" fails.
qint64 number(const QJsonObject &o, const QString &key, qint64 fallback, qint64 min,
              const QString &where)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined())
        return fallback;
    const double d = v.toDouble(-1);
    if (!v.isDouble() || d < double(min) || d > 9.0e15 || d != double(qint64(d)))
        bad(QStringLiteral("\"%1\" in %2 must be a whole number of at least %3")
                .arg(key, where)
                .arg(min));
    return qint64(d);
}

// A role without "read" or "write" gets empty lists from toArray, so it may read and write
// nothing.
RoleGrants parseRole(const QJsonObject &o, const QString &role)
{
    const QString where = QStringLiteral("role \"%1\"").arg(role);
    onlyKeys(o, {QStringLiteral("read"), QStringLiteral("write")}, where);
    RoleGrants g;
    for (const QJsonValue &v : o.value(QStringLiteral("read")).toArray()) {
        if (!v.isObject())
            bad(QStringLiteral("each read grant of %1 must be an object").arg(where));
        const QJsonObject r = v.toObject();
        const QString rw = QStringLiteral("a read grant of %1").arg(where);
        onlyKeys(r, {QStringLiteral("table"), QStringLiteral("columns"),
                     QStringLiteral("schoolColumn")}, rw);
        TableGrant t;
        t.table = text(r, QStringLiteral("table"), rw, true);
        // Without "columns" the list stays empty, which allowsColumn takes as every column.
        if (r.contains(QStringLiteral("columns")))
            t.columns = names(r.value(QStringLiteral("columns")), QStringLiteral("\"columns\""));
        // Left out, schoolColumn is empty and the table's rows are not limited to one school.
        t.schoolColumn = text(r, QStringLiteral("schoolColumn"), rw, false);
        g.reads << t;
    }
    for (const QJsonValue &v : o.value(QStringLiteral("write")).toArray()) {
        if (!v.isObject())
            bad(QStringLiteral("each write grant of %1 must be an object").arg(where));
        const QJsonObject w = v.toObject();
        const QString ww = QStringLiteral("a write grant of %1").arg(where);
        onlyKeys(w, {QStringLiteral("call"), QStringLiteral("tables")}, ww);
        WriteGrant wg;
        wg.call = text(w, QStringLiteral("call"), ww, true);
        // Call names match with exact case: "submit" is refused.
        static const QStringList calls = {QStringLiteral("SUBMIT"), QStringLiteral("RUNSQL"),
                                          QStringLiteral("sysfunction")};
        if (!calls.contains(wg.call))
            bad(QStringLiteral("%1 names an unknown call \"%2\"").arg(ww, wg.call));
        const QJsonValue tables = w.value(QStringLiteral("tables"));
        // A plain "*" is kept as the literal entry that mayWrite looks for, because names() would
        // turn it into an empty list. A list such as ["*"] therefore comes back empty and is
        // refused at the next check.
        if (tables.isString() && tables.toString() == QLatin1String("*"))
            wg.tables = {QStringLiteral("*")};
        else
            wg.tables = names(tables, QStringLiteral("\"tables\""));
        if (wg.tables.isEmpty())
            bad(QStringLiteral("%1 must name its tables").arg(ww));
        for (const QString &t : std::as_const(wg.tables)) {
            // A grant naming the print-log table is refused at load, in addition to mayWrite
            // refusing it when a call is checked.
            if (isServiceTable(t))
                bad(QStringLiteral("%1 names \"%2\", the service's own table, which no grant "
                                   "writes").arg(ww, t));
        }
        g.writes << wg;
    }
    return g;
}

} // namespace

QString printLogTable()
{
    return QStringLiteral("kv_print_log");
}

bool isServiceTable(const QString &table)
{
    // The name is trimmed first, so " kv_print_log " is also the service's table.
    return sameName(table.trimmed(), printLogTable());
}

bool TableGrant::allowsColumn(const QString &column) const
{
    return columns.isEmpty() || listHas(columns, column);
}

// Returns the first grant for the table if it is listed twice. The pointer is into `reads` and
// stays valid only while that list is unchanged.
const TableGrant *RoleGrants::readGrant(const QString &table) const
{
    for (const TableGrant &t : reads) {
        if (sameName(t.table, table))
            return &t;
    }
    return nullptr;
}

bool RoleGrants::mayCall(const QString &call) const
{
    for (const WriteGrant &w : writes) {
        if (w.call == call)
            return true;
    }
    return false;
}

// An explicitly listed table passes before the wildcard rule applies. With a SUBMIT grant on
// ["*"], a table whose read grant has schoolColumn "school_code" is refused, while a table with no
// read grant, or one without a school column, is allowed.
bool RoleGrants::mayWrite(const QString &call, const QString &table) const
{
    // The service's own tables take only the service's own calls.
    if (isServiceTable(table))
        return false;
    // A table whose rows are limited to one school for reading is never written through a
    // wildcard: that would let a school change other schools' rows.
    const TableGrant *read = readGrant(table);
    for (const WriteGrant &w : writes) {
        if (w.call != call)
            continue;
        if (listHas(w.tables, table))
            return true;
        if (w.tables.contains(QStringLiteral("*")) && !(read && !read->schoolColumn.isEmpty()))
            return true;
    }
    return false;
}

GateConfig GateConfig::defaults()
{
    // The password columns are the three usual names. The school administrator role gets only read
    // grants, each limited by a school column, and no write grants.
    GateConfig c;
    c.passwordColumns = {QStringLiteral("PWD"), QStringLiteral("PASSWORD"),
                         QStringLiteral("PASSWD")};
    RoleGrants admin;
    admin.reads = {
        {QStringLiteral("qxzxxxxx"), {}, QStringLiteral("school_code")},
        {QStringLiteral("qxxxxxxx"), {}, QStringLiteral("school_code")},
        {QStringLiteral("zxxsxx"), {}, QStringLiteral("GROUPID")},
        {QStringLiteral("xxxsxx"), {}, QStringLiteral("GROUPID")},
        {printLogTable(), {}, QStringLiteral("school_code")},
    };
    c.roles.insert(QStringLiteral("学校管理员"), admin);
    // The district's office reads what every school printed.
    RoleGrants district;
    // An empty school column means the print records of every school are readable.
    district.reads = {{printLogTable(), {}, {}}};
    c.roles.insert(QStringLiteral("区县管理员"), district);
    return c;
}

GateConfig GateConfig::fromJson(const QByteArray &json)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError)
        bad(QStringLiteral("%1 at offset %2").arg(err.errorString()).arg(err.offset));
    if (!doc.isObject())
        bad(QStringLiteral("the top level must be an object"));
    return fromJson(doc.object());
}

GateConfig GateConfig::fromJson(const QJsonObject &o)
{
    // Starting from the defaults is what lets omitted settings keep their values. "roles" is the
    // exception: it is cleared before the file's roles are added.
    GateConfig c = defaults();
    const QString top = QStringLiteral("the top level");
    onlyKeys(o, {QStringLiteral("roles"), QStringLiteral("passwordColumns"),
                 QStringLiteral("limits"), QStringLiteral("signIn"), QStringLiteral("auditLog"),
                 QStringLiteral("postgresClientRole"), QStringLiteral("postgresClientPasswordFile")},
             top);
    if (o.contains(QStringLiteral("passwordColumns"))) {
        c.passwordColumns = names(o.value(QStringLiteral("passwordColumns")),
                                  QStringLiteral("\"passwordColumns\""));
        // The account table's own password column stays protected whatever is listed.
        if (!listHas(c.passwordColumns, QStringLiteral("PWD")))
            c.passwordColumns << QStringLiteral("PWD");
    }
    c.auditLogPath = text(o, QStringLiteral("auditLog"), top, false);
    c.pgClientPasswordFile = text(o, QStringLiteral("postgresClientPasswordFile"), top, false);
    if (o.contains(QStringLiteral("postgresClientRole")))
        c.pgClientRole = text(o, QStringLiteral("postgresClientRole"), top, true);

    // A missing "limits" gives an empty object, so every limit keeps its default.
    const QJsonObject limits = o.value(QStringLiteral("limits")).toObject();
    const QString lw = QStringLiteral("\"limits\"");
    onlyKeys(limits, {QStringLiteral("maxRows"), QStringLiteral("statementTimeoutMs"),
                      QStringLiteral("maxReplyBytes"), QStringLiteral("maxHeldReplyBytes"),
                      QStringLiteral("maxPrintRecordsPerDay")},
             lw);
    ServiceLimits &l = c.limits;
    l.maxRows = int(number(limits, QStringLiteral("maxRows"), l.maxRows, 1, lw));
    l.statementTimeoutMs =
        int(number(limits, QStringLiteral("statementTimeoutMs"), l.statementTimeoutMs, 1, lw));
    l.maxReplyBytes = number(limits, QStringLiteral("maxReplyBytes"), l.maxReplyBytes, 4096, lw);
    // Capped at 1 GiB (1 << 30) whatever the file says.
    l.maxHeldReplyBytes = std::min<qint64>(
        number(limits, QStringLiteral("maxHeldReplyBytes"), l.maxHeldReplyBytes, 4096, lw),
        qint64(1) << 30);
    // The cap of 1e9 keeps the value within int before the cast.
    l.maxPrintRecordsPerDay = int(std::min<qint64>(
        number(limits, QStringLiteral("maxPrintRecordsPerDay"), l.maxPrintRecordsPerDay, 0, lw),
        1000000000));

    const QJsonObject s = o.value(QStringLiteral("signIn")).toObject();
    const QString sw = QStringLiteral("\"signIn\"");
    onlyKeys(s, {QStringLiteral("accountFreeFailures"), QStringLiteral("peerFreeFailures"),
                 QStringLiteral("baseDelayMs"), QStringLiteral("maxDelayMs"),
                 QStringLiteral("hashOpsLimit"), QStringLiteral("hashMemLimitKiB"),
                 QStringLiteral("holdMs"), QStringLiteral("queuePerPeer"),
                 QStringLiteral("queueWaitMs"), QStringLiteral("createUser"),
                 QStringLiteral("hashesAtOnce"), QStringLiteral("hashesPerSecond"),
                 QStringLiteral("hashQueue")}, sw);
    if (s.contains(QStringLiteral("createUser")))
        c.projectCreator = text(s, QStringLiteral("createUser"), sw, true);
    c.signInHold = std::chrono::milliseconds(
        number(s, QStringLiteral("holdMs"), c.signInHold.count(), 0, sw));
    using std::chrono::milliseconds;
    // Capped at 1 << 20 so the value fits an int.
    c.signInQueue.maxWaitingPerPeer = int(std::min<qint64>(
        number(s, QStringLiteral("queuePerPeer"), c.signInQueue.maxWaitingPerPeer, 0, sw), 1 << 20));
    c.signInQueue.maxWait = milliseconds(
        number(s, QStringLiteral("queueWaitMs"), c.signInQueue.maxWait.count(), 0, sw));
    c.hashBudget.atOnce = int(number(s, QStringLiteral("hashesAtOnce"), c.hashBudget.atOnce, 1, sw));
    // At most 64 hashes run at once, whatever the file says.
    c.hashBudget.atOnce = std::min(c.hashBudget.atOnce, 64);
    // Read as a whole number capped at 100000. When unset, the fallback is the default cut to a
    // whole number.
    c.hashBudget.perSecond = double(std::min<qint64>(
        number(s, QStringLiteral("hashesPerSecond"), qint64(c.hashBudget.perSecond), 0, sw), 100000));
    c.hashBudget.maxWaiting = int(std::min<qint64>(
        number(s, QStringLiteral("hashQueue"), c.hashBudget.maxWaiting, 1, sw), 1 << 16));
    // An attempt waits for its turn at the hash no longer than in its address's line.
    c.hashBudget.maxWait = c.signInQueue.maxWait;
    c.accountBackoff.freeFailures = int(number(s, QStringLiteral("accountFreeFailures"),
                                               c.accountBackoff.freeFailures, 0, sw));
    c.peerBackoff.freeFailures = int(number(s, QStringLiteral("peerFreeFailures"),
                                            c.peerBackoff.freeFailures, 0, sw));
    // One base delay and one cap serve both back-off policies. When the keys are absent, both
    // values come from the account policy's defaults.
    const milliseconds base(number(s, QStringLiteral("baseDelayMs"),
                                   c.accountBackoff.baseDelay.count(), 1, sw));
    const milliseconds cap(number(s, QStringLiteral("maxDelayMs"),
                                  c.accountBackoff.maxDelay.count(), 1, sw));
    c.accountBackoff.baseDelay = c.peerBackoff.baseDelay = base;
    c.accountBackoff.maxDelay = c.peerBackoff.maxDelay = cap;
    c.hashCost.opsLimit = quint64(number(s, QStringLiteral("hashOpsLimit"),
                                         qint64(c.hashCost.opsLimit), 1, sw));
    // Given in KiB with a minimum of 8, then stored in bytes: 65536 becomes 64 MiB.
    c.hashCost.memLimitBytes =
        size_t(number(s, QStringLiteral("hashMemLimitKiB"), qint64(c.hashCost.memLimitBytes / 1024),
                      8, sw))
        * 1024;

    if (o.contains(QStringLiteral("roles"))) {
        const QJsonValue roles = o.value(QStringLiteral("roles"));
        if (!roles.isObject())
            bad(QStringLiteral("\"roles\" must be an object of roles"));
        // The listed roles replace the defaults as a whole; "roles": {} leaves no role at all.
        c.roles.clear();
        const QJsonObject r = roles.toObject();
        for (auto it = r.begin(); it != r.end(); ++it) {
            if (!it.value().isObject())
                bad(QStringLiteral("role \"%1\" must be an object").arg(it.key()));
            c.roles.insert(it.key(), parseRole(it.value().toObject(), it.key()));
        }
    }
    return c;
}

GateConfig GateConfig::load(const QString &path)
{
    QFile f(path);
    // An unreadable file fails with the path and the system's reason, through the same message
    // prefix as parse errors.
    if (!f.open(QIODevice::ReadOnly))
        bad(QStringLiteral("cannot read %1: %2").arg(path, f.errorString()));
    return fromJson(f.readAll());
}

// Role names are looked up with exact case. The pointer stays valid only until `roles` changes.
const RoleGrants *GateConfig::role(const QString &name) const
{
    const auto it = roles.constFind(name);
    return it == roles.constEnd() ? nullptr : &*it;
}

// Case does not matter here, so "pwd" is a password column when "PWD" is listed.
bool GateConfig::isPasswordColumn(const QString &column) const
{
    return listHas(passwordColumns, column);
}

} // namespace kv
