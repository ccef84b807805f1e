/*
 * Decides, for one call of a signed-in session, what it may read and write, from the role's grants
 * in the gate's configuration and the call's name. The constructor looks up the role's grants once
 * and records the call as the writing call only when it is one of four writing names. Each read
 * check goes through the table's read grant, and each write check through mayWriteTable, which
 * every column, create and restriction check builds on. A role with no grants gets nullptr and so
 * is refused everything.
 */
#include "access.h"

#include "gatemessages.h"
#include "kverror.h"

namespace kv {

QString changePasswordCall()
{
    return QStringLiteral("CHANGEPWD");
}

QString printLogCall()
{
    return QStringLiteral("PRINTLOG");
}

// For example " Users " becomes "Users"; the case is left as given.
QString normalTableName(const QString &name)
{
    return name.trimmed();
}

CallAccess::CallAccess(const GateConfig &config, GateIdentity who, const QString &call)
    : m_config(config), m_who(std::move(who)), m_grants(config.role(m_who.role))
{
    // Any other call, such as "SELECT", "RESHAPE" or an unknown name, leaves m_writeCall empty, so
    // every write check below answers false for it.
    if (call == QLatin1String("SUBMIT") || call == QLatin1String("RUNSQL")
        || call == QLatin1String("sysfunction") || call == printLogCall())
        m_writeCall = call;
}

bool CallAccess::isPasswordColumn(const QString &column) const
{
    return m_config.isPasswordColumn(column);
}

const TableGrant *CallAccess::readGrant(const QString &table) const
{
    return m_grants ? m_grants->readGrant(normalTableName(table)) : nullptr;
}

QString CallAccess::schoolColumn(const QString &table) const
{
    const TableGrant *g = readGrant(table);
    return g ? g->schoolColumn : QString();
}

bool CallAccess::mayReadColumn(const QString &table, const QString &column) const
{
    const TableGrant *g = readGrant(table);
    // A table with no read grant refuses all its columns, and a password column is refused even
    // when the grant lists it.
    return g && !isPasswordColumn(column) && g->allowsColumn(column);
}

bool CallAccess::mayWriteTable(const QString &table) const
{
    const QString name = normalTableName(table);
    // Names starting with "sqlite_" (in any case) are SQLite's own tables and are never writable,
    // whatever the grants say.
    if (!m_grants || m_writeCall.isEmpty() || name.isEmpty()
        || name.startsWith(QLatin1String("sqlite_"), Qt::CaseInsensitive))
        return false;
    // "PRINTLOG" appends to the print records and writes nothing else; no other call writes
    // them, whatever the grants say.
    if (m_writeCall == printLogCall())
        return name.compare(printLogTable(), Qt::CaseInsensitive) == 0;
    return m_grants->mayWrite(m_writeCall, name);
}

bool CallAccess::mayWriteColumn(const QString &table, const QString &column) const
{
    return mayWriteTable(table) && !isPasswordColumn(column);
}

bool CallAccess::mayCreateTable(const QString &table) const
{
    // Only "sysfunction" creates or drops, and only a table it could also write.
    return m_writeCall == QLatin1String("sysfunction") && mayWriteTable(table);
}

bool CallAccess::writesRestricted(const QString &table) const
{
    // The service appends print records with a statement that names the stored table itself,
    // so the school's view of them may stay in place.
    if (isServiceTable(table))
        return false;
    return mayWriteTable(table) && !schoolColumn(table).isEmpty();
}

void CallAccess::requireWrite(const QString &table, const QStringList &columns) const
{
    // An empty column list leaves ok as the table check alone; one password column among many
    // refuses the whole change.
    bool ok = mayWriteTable(table);
    for (const QString &c : columns)
        ok = ok && !isPasswordColumn(c);
    if (!ok)
        throw Error(gate::notAllowed());
}

} // namespace kv
