#pragma once

#include "grants.h"
#include "identity.h"

#include <QString>
#include <QStringList>

namespace kv {

/// The service's own call that appends one print record (docs/protocol.md): every signed-in
/// role with grants may make it; it writes the print records and nothing else.
QString printLogCall();
/// The call that changes the signed-in account's own password (answered by the gate).
QString changePasswordCall();

/// The one spelling of a table name given by a client (SUBMIT's and sysfunction's TBNAME)
/// that every check and the write itself use: blanks around it removed.
QString normalTableName(const QString &name);

/// What one call of a signed-in session may read and write: the single rule that both
/// backends enforce (SQLite through its authorizer and guard, PostgreSQL through the client
/// role's grants and row policies, and both through `Connection::requireWritable` for the
/// service's own statements on the call's behalf). Built by the service for each call from
/// the gate's configuration, the session's identity and the call.
class CallAccess
{
public:
    /// `call` is the call as grants name it ("SELECT", "RESHAPE", "SUBMIT", "RUNSQL",
    /// "sysfunction", "PRINTLOG"); the first two read.
    CallAccess(const GateConfig &config, GateIdentity who, const QString &call);

    const GateConfig &config() const { return m_config; }
    const GateIdentity &who() const { return m_who; }
    /// The role's grants, or nullptr when the role has none (then nothing is allowed).
    const RoleGrants *grants() const { return m_grants; }
    /// The writing call ("SUBMIT", "RUNSQL", "sysfunction", "PRINTLOG"), empty for a read.
    const QString &writeCall() const { return m_writeCall; }
    bool writes() const { return !m_writeCall.isEmpty(); }
    const ServiceLimits &limits() const { return m_config.limits; }

    /// Whether a column holds passwords: never read, never written by a client's call.
    bool isPasswordColumn(const QString &column) const;

    /// The read grant of a table, or nullptr when it may not be read.
    const TableGrant *readGrant(const QString &table) const;
    /// The column that limits a table to the session's school, empty when all rows show.
    QString schoolColumn(const QString &table) const;
    /// Whether a column of a readable table may be read (password columns never).
    bool mayReadColumn(const QString &table, const QString &column) const;

    /// Whether this call may change rows of the table.
    bool mayWriteTable(const QString &table) const;
    /// Whether this call may write the column of the table (never a password column).
    bool mayWriteColumn(const QString &table, const QString &column) const;
    /// Whether this call may make (or drop) the table: only "sysfunction".
    bool mayCreateTable(const QString &table) const;
    /// Whether a school-restricted table is written by this call (and so is not shadowed by
    /// its school view while the call runs).
    bool writesRestricted(const QString &table) const;

    /// Refuses (kv::Error, "无权执行此操作") a change of the table's columns that this call
    /// may not make. An empty column list checks the table alone (a delete).
    void requireWrite(const QString &table, const QStringList &columns) const;

    /// A key naming what the grants decide for this call (role and call), for caches of
    /// statements that were checked against them.
    QString grantKey() const { return m_who.role + QChar(0x1f) + m_writeCall; }

private:
    const GateConfig &m_config;
    GateIdentity m_who;
    const RoleGrants *m_grants;
    QString m_writeCall;
};

} // namespace kv
