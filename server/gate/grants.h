#pragma once

#include "passwords.h"
#include "throttle.h"

#include <QByteArray>

#include <algorithm>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace kv {

/// The service's own table of print records ("PRINTLOG" appends to it; docs/dbservice.md).
QString printLogTable();
/// Whether a table is one of the service's own: written only by the service's own calls,
/// never through a write grant (not even one that names it or "*").
bool isServiceTable(const QString &table);

/// Read access to one table: which columns (empty means every column) and, when
/// `schoolColumn` is set, only the rows whose value there is the signed-in school's code.
struct TableGrant
{
    QString table;
    QStringList columns;
    QString schoolColumn;

    /// Whether the column may be read (names match without regard to case).
    bool allowsColumn(const QString &column) const;
};

/// Permission for one writing call ("SUBMIT", "RUNSQL" or "sysfunction") to change the
/// listed tables; "*" stands for every table that no read grant restricts to a school.
struct WriteGrant
{
    QString call;
    QStringList tables;
};

/// What the accounts of one role (the account's ATYPE) may do.
struct RoleGrants
{
    QList<TableGrant> reads;
    QList<WriteGrant> writes;

    /// The read grant of a table, or nullptr when the table may not be read.
    const TableGrant *readGrant(const QString &table) const;
    /// Whether the call may run at all for this role.
    bool mayCall(const QString &call) const;
    /// Whether the call may change the table.
    bool mayWrite(const QString &call, const QString &table) const;
};

/// Limits on what one client call may cost. Request size, sessions and their expiry are
/// the service's own settings (docs/dbservice.md).
struct ServiceLimits
{
    int maxRows = 200000;           ///< rows per reply of a read
    int statementTimeoutMs = 15000; ///< time one client statement may run
    qint64 maxReplyBytes = qint64(128) << 20; ///< bytes of cells one query may read for a call
    /// Bytes of a reply the service holds at once: a whole reply to a client that takes no
    /// streamed reply, and any single row (the rest of a streamed reply goes out as it comes).
    qint64 maxHeldReplyBytes = qint64(24) << 20;
    /// The largest row a read may produce: the smaller of the two bounds above.
    qint64 maxRowBytes() const { return std::min(maxReplyBytes, maxHeldReplyBytes); }
    int maxPrintRecordsPerDay = 1000; ///< print records one school may add in one day
};

/// The gate's part of the service's configuration: grants per role, password columns,
/// limits, sign-in back-off, hash cost and where the audit log goes.
struct GateConfig
{
    QMap<QString, RoleGrants> roles;
    QStringList passwordColumns;
    ServiceLimits limits;
    BackoffPolicy accountBackoff;
    BackoffPolicy peerBackoff = SignInThrottle::peerDefaults();
    HashCost hashCost;
    /// A sign-in that must wait this long or less is held until it may run, so that a person
    /// retyping a password never notices the back-off; a longer wait refuses it at once.
    std::chrono::milliseconds signInHold{5000};
    /// How sign-ins from one address wait for its earlier ones (and how many are held).
    SignInQueuePolicy signInQueue;
    /// How much password hashing sign-ins may take, shared fairly between addresses.
    HashBudget hashBudget;
    QString auditLogPath;
    /// The current exam project's creator tag (USER_INFO.CREATE_USER) that the login window
    /// sends; accounts of another project (last year's) do not sign in.
    QString projectCreator = QStringLiteral("2023_rk");
    QString pgClientRole = QStringLiteral("kv_client"); ///< PostgreSQL login role for clients' text
    /// The client role's password, as `kalvento-gate setup-postgres --password-file` wrote
    /// it; needed when the service's own role is no superuser (least privilege).
    QString pgClientPasswordFile;

    /// The delivered configuration: a school administrator ("学校管理员") reads the
    /// workspace's school and student tables and the print records of its own school and
    /// writes nothing; a district administrator ("区县管理员") reads the print records of
    /// every school.
    static GateConfig defaults();
    /// Reads the configuration from JSON text; settings left out keep their defaults,
    /// "roles" replaces the default roles as a whole. Throws kv::Error naming the fault.
    static GateConfig fromJson(const QByteArray &json);
    /// The same from an already parsed object (a section of a larger file).
    static GateConfig fromJson(const QJsonObject &object);
    /// Reads the configuration from a file; throws kv::Error when it cannot.
    static GateConfig load(const QString &path);

    /// The grants of a role, or nullptr when the role has none.
    const RoleGrants *role(const QString &name) const;
    /// Whether a column holds passwords and so is never readable.
    bool isPasswordColumn(const QString &column) const;
};

} // namespace kv
