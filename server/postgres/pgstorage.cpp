#include "pgstorage.h"

#include "access.h"
#include "cells.h"
#include "clientscope.h"
#include "gatemessages.h"
#include "kverror.h"
#include "pgguard.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <libpq-fe.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include <chrono>

#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>

namespace kv {

namespace {

enum : Oid {
    BoolOid = 16, ByteaOid = 17, CharOid = 18, NameOid = 19, Int8Oid = 20, Int2Oid = 21,
    Int4Oid = 23, TextOid = 25, OidOid = 26, Float4Oid = 700, Float8Oid = 701,
    BpcharOid = 1042, VarcharOid = 1043, DateOid = 1082, TimeOid = 1083,
    TimestampOid = 1114, TimestamptzOid = 1184, NumericOid = 1700, UuidOid = 2950,
};

} // namespace

Column pgTypeColumn(unsigned int oid, int typmod, bool *sizeFromData)
{
    Column col;
    bool fromData = false;
    switch (oid) {
    case BoolOid: col.type = ft_Boolean; break;
    case Int2Oid: col.type = ft_Smallint; break;
    case Int4Oid: col.type = ft_Integer; break;
    case Int8Oid: case OidOid: col.type = ft_Largeint; break;
    case Float4Oid: case Float8Oid: col.type = ft_Float; break;
    case NumericOid:
        if (typmod >= 4) {
            const int precision = ((typmod - 4) >> 16) & 0xffff;
            const int scale = (typmod - 4) & 0xffff;
            if (scale == 0 && precision <= 18) {
                col.type = ft_Largeint;
            } else if (scale <= 4 && precision <= 18) {
                col.type = ft_BCD;
                col.size = scale;
            } else {
                col.type = ft_Float;
            }
        } else {
            col.type = ft_Float;
        }
        break;
    case DateOid: col.type = ft_Date; break;
    case TimeOid: col.type = ft_Time; break;
    case TimestampOid: case TimestamptzOid: col.type = ft_DateTime; break;
    case ByteaOid: col.type = ft_Blob; break;
    case UuidOid: col.type = ft_WideString; col.size = 38; break;
    case BpcharOid:
        col.type = ft_FixedWideChar;
        col.size = typmod >= 4 ? typmod - 4 : 0;
        fromData = col.size <= 0;
        break;
    case VarcharOid:
        col.type = ft_WideString;
        col.size = typmod >= 4 ? typmod - 4 : 0;
        fromData = col.size <= 0;
        break;
    case NameOid: col.type = ft_WideString; col.size = 63; break;
    case CharOid: col.type = ft_FixedWideChar; col.size = 1; break;
    default:
        col.type = ft_WideString;
        fromData = true;
        break;
    }
    if (sizeFromData)
        *sizeFromData = fromData;
    return col;
}

namespace {

struct ResultDeleter
{
    void operator()(PGresult *r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

QDateTime parseTimestamp(QString text)
{
    // PostgreSQL gives microseconds; dates keep milliseconds.
    static const QRegularExpression fraction(QStringLiteral(R"(\.(\d{1,6}))"));
    const auto m = fraction.match(text);
    if (m.hasMatch()) {
        const QString ms = (m.captured(1) + QStringLiteral("000")).left(3);
        text.replace(m.capturedStart(), m.capturedLength(), QLatin1Char('.') + ms);
    }
    if (text.size() > 10 && text.at(10) == QLatin1Char(' '))
        text[10] = QLatin1Char('T');
    // "+08" is not an offset that the ISO parser takes; "+08:00" is.
    static const QRegularExpression shortOffset(QStringLiteral(R"([+-]\d\d$)"));
    if (shortOffset.match(text).hasMatch())
        text += QStringLiteral(":00");
    const QDateTime dt = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!dt.isValid())
        return dt;
    // Wall-clock values travel marked as UTC; a zoned one is shown as UTC (the
    // session's zone).
    if (dt.timeSpec() == Qt::LocalTime)
        return QDateTime(dt.date(), dt.time(), Qt::UTC);
    return dt.toUTC();
}

QVariant pgCell(const PGresult *res, int r, int c, Oid oid)
{
    if (PQgetisnull(res, r, c))
        return {};
    const char *raw = PQgetvalue(res, r, c);
    const int len = PQgetlength(res, r, c);
    switch (oid) {
    case BoolOid:
        return raw[0] == 't';
    case Int2Oid: case Int4Oid: case Int8Oid: case OidOid:
        return QByteArray::fromRawData(raw, len).toLongLong();
    case Float4Oid: case Float8Oid: case NumericOid:
        return QByteArray::fromRawData(raw, len).toDouble();
    case DateOid:
        return QDate::fromString(QString::fromLatin1(raw, len), Qt::ISODate);
    case TimeOid: {
        const QDateTime dt = parseTimestamp(QStringLiteral("2000-01-01 ")
                                            + QString::fromLatin1(raw, len));
        return dt.time();
    }
    case TimestampOid: case TimestamptzOid:
        return parseTimestamp(QString::fromLatin1(raw, len));
    case ByteaOid: {
        size_t n = 0;
        unsigned char *bytes = PQunescapeBytea(reinterpret_cast<const unsigned char *>(raw), &n);
        QByteArray out(reinterpret_cast<const char *>(bytes), qsizetype(n));
        PQfreemem(bytes);
        return out;
    }
    default:
        return QString::fromUtf8(raw, len);
    }
}

// The settings every connection of the service runs with.
constexpr char kSessionSettings[] = "SET client_encoding = 'UTF8'; SET DateStyle = 'ISO, YMD'; "
                                    "SET TimeZone = 'UTC'; SET bytea_output = 'hex'";

// How many clients' statements one connection keeps prepared.
constexpr size_t kKeptStatements = 32;

// How long what the catalog said of a table's columns is taken as still true.
constexpr qint64 kTableInfoMs = 30000;

// The first key of the advisory locks the service takes for itself (Connection::serialize).
constexpr int kSerializeLockClass = 0x6b76;

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The database changed a kept statement's result under it (a table was changed), or lost
// it: the statement is prepared anew.
struct StatementLost
{
};

// What describing a client's statement told of its columns.
struct Described
{
    std::vector<PgColumnType> types;
    std::vector<Oid> tables;
    std::vector<int> attnums;
    QStringList names;
};

// A client's statement kept prepared on one connection for the next calls.
struct Prepared
{
    QByteArray name;
    Described described;
    quint64 lastUse = 0;
};

// One libpq connection and what the service keeps on it between calls: the clients'
// statements prepared on it, the opening statements of the running call not sent yet (they
// go with the call's first statement), and whether the ROLLBACK that ended the last call
// was sent without its answer read (it is read before anything else is sent, so the next
// call never runs inside the last one).
struct Link : PgCallChannel
{
    PGconn *pg = nullptr;
    QByteArray session = kSessionSettings; // the settings it is opened with
    QByteArrayList opening;
    QStringList callOpening;
    bool inCall = false;
    bool rollbackUnread = false;
    std::unordered_map<QString, Prepared> statements;
    QByteArrayList unneeded; // kept statements to deallocate with the next pipeline
    quint64 uses = 0;
    quint64 made = 0;

    void beginCall(const QStringList &open) override
    {
        settle();
        if (PQstatus(pg) != CONNECTION_OK)
            reset();
        if (PQtransactionStatus(pg) != PQTRANS_IDLE)
            PQclear(PQexec(pg, "ROLLBACK"));
        callOpening = open;
        opening.clear();
        for (const QString &s : open)
            opening << s.toUtf8();
        inCall = true;
    }

    QString firstValue(const QString &sql) override
    {
        sendOpening();
        PGresult *r = PQexec(pg, sql.toUtf8().constData());
        const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
        QString out;
        if (ok && PQntuples(r) == 1 && PQnfields(r) >= 1)
            out = QString::fromUtf8(PQgetvalue(r, 0, 0));
        const QString text = ok ? QString() : QString::fromUtf8(PQerrorMessage(pg)).trimmed();
        PQclear(r);
        if (!ok)
            throw Error(text);
        return out;
    }

    void endCall() noexcept override
    {
        inCall = false;
        callOpening.clear();
        if (!opening.isEmpty()) {
            opening.clear(); // nothing of the call reached the database
            return;
        }
        switch (PQtransactionStatus(pg)) {
        case PQTRANS_IDLE:
            return;
        case PQTRANS_INTRANS: case PQTRANS_INERROR:
            if (PQsendQuery(pg, "ROLLBACK")) {
                rollbackUnread = true;
                return;
            }
            break;
        default:
            break;
        }
        reset();
    }

    // Reads the answer of the last call's ROLLBACK; a connection that did not end the call
    // cleanly is opened anew.
    void settle()
    {
        if (!rollbackUnread)
            return;
        rollbackUnread = false;
        bool ok = true;
        while (PGresult *r = PQgetResult(pg)) {
            ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
        }
        if (!ok || PQstatus(pg) != CONNECTION_OK || PQtransactionStatus(pg) != PQTRANS_IDLE)
            reset();
    }

    // Sends the running call's opening statements now, together, in one round trip.
    void sendOpening()
    {
        settle();
        if (opening.isEmpty())
            return;
        const QByteArray all = opening.join("; ");
        opening.clear();
        PGresult *r = PQexec(pg, all.constData());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok) {
            const QString text = QString::fromUtf8(PQerrorMessage(pg)).trimmed();
            PQclear(PQexec(pg, "ROLLBACK"));
            throw Error(text);
        }
    }

    // Opens the connection anew with the service's settings (after a read was stopped
    // half-way, or the link broke). Its prepared statements are gone with it; a running
    // call begins again with its opening statements.
    void reset() noexcept
    {
        PQreset(pg);
        if (PQstatus(pg) == CONNECTION_OK)
            PQclear(PQexec(pg, session.constData()));
        statements.clear();
        unneeded.clear();
        rollbackUnread = false;
        opening.clear();
        if (inCall) {
            for (const QString &s : std::as_const(callOpening))
                opening << s.toUtf8();
        }
    }
};

// The columns of a client's read as the sink and the cells need them.
struct ReadColumns
{
    QList<Column> columns;
    std::vector<bool> fromData;
    std::vector<Oid> oids;
};

class PgConnection : public Connection
{
public:
    PgConnection(PGconn *conn, std::shared_ptr<PgStorage::ClientLogin> client)
        : m_clientLogin(std::move(client))
    {
        m_ownLink.pg = conn;
    }
    ~PgConnection() override
    {
        PQfinish(m_ownLink.pg);
        if (m_clientLink.pg)
            PQfinish(m_clientLink.pg);
    }

    // Clients' text runs on a connection of the client role, inside the call's transaction:
    // for the length of the scope, that connection takes this one's place (for
    // "sysfunction", only for the client's queries: its writes are the service's own).
    std::unique_ptr<ClientScope> clientScope(const CallAccess &access) override
    {
        const QString &writeCall = access.writeCall();
        // A granted SUBMIT runs only the service's own statements, with bound values, on the
        // table the grant names; each is checked against the call's access before it runs
        // (requireWritable), as on every backend. It keeps this connection. So does
        // "PRINTLOG", which appends one print record with the service's own statement.
        if (writeCall == QLatin1String("SUBMIT") || writeCall == printLogCall()) {
            struct Own : ClientScope
            {
                explicit Own(PgConnection *c) : conn(c) {}
                ~Own() override { conn->m_written.clear(); }
                QStringList writtenTables() const override { return conn->m_written; }
                PgConnection *conn;
            };
            return std::make_unique<Own>(this);
        }
        if (!writeCall.isEmpty() && writeCall != QLatin1String("RUNSQL")
            && writeCall != QLatin1String("sysfunction"))
            return nullptr;
        if (!openClient(access.config()))
            return nullptr;
        struct Scope : PgClientScope
        {
            Scope(PgConnection *c, const CallAccess &access)
                : PgClientScope(c->m_clientLink, access.config(), access.who(),
                                access.writeCall()),
                  conn(c),
                  mode(Mode::Read)
            {
                if (access.writeCall() == QLatin1String("sysfunction")) {
                    mode = Mode::ClientQueries;
                } else {
                    mode = access.writes() ? Mode::ClientChanges : Mode::Read;
                    std::swap(conn->m_cur, conn->m_other);
                }
                conn->m_mode = mode;
            }
            ~Scope() override
            {
                if (mode != Mode::ClientQueries)
                    std::swap(conn->m_cur, conn->m_other);
                conn->m_mode = Mode::Own;
                conn->m_changed.clear();
                conn->m_written.clear();
            }
            QStringList writtenTables() const override
            {
                return mode == Mode::ClientChanges ? conn->m_changed : conn->m_written;
            }
            PgConnection *conn;
            Mode mode;
        };
        return std::make_unique<Scope>(this, access);
    }

    void requireWritable(const QString &table, const QStringList &columns) override
    {
        Connection::requireWritable(table, columns);
        if (callAccess() && !m_written.contains(table, Qt::CaseInsensitive))
            m_written << table;
    }

    Dialect dialect() const override { return Dialect::Postgres; }

    ResultSet query(const QString &sql, const QVariantList &params) override
    {
        return resultSet(run(sql, params));
    }

    ResultSet resultSet(PgResult res)
    {
        if (PQresultStatus(res.get()) != PGRES_TUPLES_OK)
            throw StorageError(QStringLiteral("语句没有返回数据"));
        const int n = PQnfields(res.get());
        const int rows = PQntuples(res.get());
        ResultSet result;
        std::vector<bool> fromData;
        std::vector<Oid> oids;
        describe(res.get(), result.columns, fromData, oids);
        result.rows.reserve(rows);
        for (int r = 0; r < rows; ++r) {
            Row row(n);
            for (int c = 0; c < n; ++c) {
                row[c] = pgCell(res.get(), r, c, oids[c]);
                if (oids[c] == NumericOid) // numeric(p,0) columns are integers
                    row[c] = coerceCell(row[c], result.columns[c].type);
            }
            result.rows.push_back(std::move(row));
        }
        settleColumns(result, fromData);
        return result;
    }

    qint64 readOnlyQuery(const QString &sql, RowSink &sink) override
    {
        const OnClient onClient(this);
        std::vector<CellClass> classes;
        const ReadColumns *cols = nullptr;
        qint64 rows = 0;
        const auto begin = [&](const ReadColumns &read, const PGresult *whole) {
            cols = &read;
            const int n = int(read.columns.size());
            classes.resize(size_t(n));
            for (int c = 0; c < n; ++c)
                classes[size_t(c)] = cellClass(read.columns[c].type);
            if (!whole) {
                // Rows one at a time: the sink measures text without a declared length.
                sink.begin(read.columns, -1);
                return;
            }
            QList<Column> columns = read.columns;
            const int count = PQntuples(whole);
            for (int c = 0; c < n; ++c) {
                if (!read.fromData[size_t(c)])
                    continue;
                // Text without a declared length: as long as its longest value (UTF-16 units).
                int longest = 1;
                for (int r = 0; r < count; ++r) {
                    const auto *p =
                        reinterpret_cast<const unsigned char *>(PQgetvalue(whole, r, c));
                    const int len = PQgetlength(whole, r, c);
                    int units = 0;
                    for (int i = 0; i < len; ++i)
                        units += ((p[i] & 0xc0) != 0x80) + (p[i] >= 0xf0);
                    longest = std::max(longest, units);
                }
                columns[c].size = longest;
            }
            sink.begin(columns, count);
        };
        const auto row = [&](const PGresult *res, int r) {
            ++rows;
            sink.beginRow();
            const int n = int(cols->columns.size());
            for (int c = 0; c < n; ++c) {
                if (PQgetisnull(res, r, c)) {
                    sink.null();
                    continue;
                }
                const char *raw = PQgetvalue(res, r, c);
                const int len = PQgetlength(res, r, c);
                const Oid oid = cols->oids[size_t(c)];
                const CellClass cls = classes[size_t(c)];
                const bool integerOid = oid == Int2Oid || oid == Int4Oid || oid == Int8Oid
                        || oid == OidOid;
                if (cls == CellClass::Text && oid != ByteaOid) {
                    // The session speaks UTF-8, which the server checks on the way in.
                    sink.text(QUtf8StringView(raw, len));
                } else if (cls == CellClass::Integer && integerOid) {
                    sink.integer(std::strtoll(raw, nullptr, 10));
                } else if (cls == CellClass::Float
                           && (oid == Float4Oid || oid == Float8Oid || oid == NumericOid)) {
                    sink.real(std::strtod(raw, nullptr));
                } else {
                    sink.cell(coerceCell(pgCell(res, r, c, oid), cols->columns[c].type));
                }
            }
        };
        read(sql, begin, row);
        sink.end();
        return rows;
    }

    ResultSet readOnlyQuery(const QString &sql) override
    {
        const OnClient onClient(this);
        ResultSet rs;
        const ReadColumns *cols = nullptr;
        std::vector<bool> fromData;
        const auto begin = [&](const ReadColumns &read, const PGresult *whole) {
            cols = &read;
            fromData = read.fromData;
            rs.columns = read.columns;
            if (whole)
                rs.rows.reserve(size_t(PQntuples(whole)));
        };
        const auto row = [&](const PGresult *res, int r) {
            const int n = int(rs.columns.size());
            Row cells(static_cast<size_t>(n));
            for (int c = 0; c < n; ++c) {
                const Oid oid = cols->oids[size_t(c)];
                cells[size_t(c)] = pgCell(res, r, c, oid);
                if (oid == NumericOid) // numeric(p,0) columns are integers
                    cells[size_t(c)] = coerceCell(cells[size_t(c)], rs.columns[c].type);
            }
            rs.rows.push_back(std::move(cells));
        };
        read(sql, begin, row);
        settleColumns(rs, fromData);
        return rs;
    }

    qint64 execute(const QString &sql, const QVariantList &params) override
    {
        PgResult res = run(sql, params);
        return QByteArray(PQcmdTuples(res.get())).toLongLong();
    }

    void executeScript(const QString &sql) override
    {
        if (m_mode == Mode::ClientChanges) {
            // A client's changes: each statement sent as one command, all inside the call's
            // transaction.
            for (const QString &statement : pgChangeStatements(sql))
                run(statement, {});
            return;
        }
        PgResult res(PQexec(pg(), sql.toUtf8().constData()));
        // The service's own statements may change tables: what is known of them is read
        // again.
        m_tables.clear();
        check(res.get());
    }

    void begin() override
    {
        // A client's change runs in the transaction that its scope began.
        if (m_mode != Mode::ClientChanges)
            executeScript(QStringLiteral("BEGIN"));
    }
    void serialize(const QString &key) override
    {
        // The first number keeps the service's locks apart from any other use of advisory
        // locks on the database.
        query(QStringLiteral("SELECT pg_advisory_xact_lock(%1, hashtext($1))::text")
                      .arg(kSerializeLockClass),
              {key});
    }

    void commit() override
    {
        if (m_mode == Mode::ClientChanges) {
            // The tables the client's text changed, for the audit log.
            const ResultSet changed = query(QStringLiteral(
                    "SELECT relname::text FROM pg_stat_xact_user_tables "
                    "WHERE n_tup_ins + n_tup_upd + n_tup_del > 0 ORDER BY 1"), {});
            m_changed.clear();
            for (const Row &r : changed.rows)
                m_changed << r[0].toString();
        }
        PgResult res(PQexec(pg(), "COMMIT"));
        check(res.get());
    }
    void rollback() noexcept override
    {
        m_cur->settle();
        PGconn *c = m_cur->pg;
        if (PQtransactionStatus(c) != PQTRANS_IDLE && PQtransactionStatus(c) != PQTRANS_UNKNOWN)
            PQclear(PQexec(c, "ROLLBACK"));
    }

    bool healthy() const override { return PQstatus(m_ownLink.pg) == CONNECTION_OK; }

    QString findTable(const QString &name) override
    {
        const ResultSet found = query(QStringLiteral(
                "SELECT c.relname::text FROM pg_class c WHERE c.relkind IN ('r', 'p') "
                "AND pg_table_is_visible(c.oid) AND lower(c.relname) = lower($1) "
                "ORDER BY c.relname = $1 DESC, c.relname LIMIT 1"), {name});
        return found.rows.empty() ? QString() : found.rows.front()[0].toString();
    }

    QList<Column> tableColumns(const QString &table) override
    {
        const ResultSet info = query(QStringLiteral(
                "SELECT a.attname::text, a.atttypid::int8, a.atttypmod::int8, a.attnotnull "
                "FROM pg_attribute a WHERE a.attrelid = to_regclass(quote_ident($1)) "
                "AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum"), {table});
        QList<Column> cols;
        for (const Row &row : info.rows) {
            Column col = pgTypeColumn(Oid(row[1].toLongLong()), int(row[2].toLongLong()));
            col.name = row[0].toString();
            col.required = row[3].toBool();
            cols.append(col);
        }
        return cols;
    }

    QString placeholder(int index) const override { return QLatin1Char('$') + QString::number(index); }
    QString rowLocator() const override { return QStringLiteral("ctid"); }
    QString locatorEquals(const QString &ph) const override
    {
        return QStringLiteral("ctid = ") + ph + QStringLiteral("::tid");
    }
    QString lockSuffix() const override { return QStringLiteral(" FOR UPDATE"); }

    QString sqlType(const Column &column) const override
    {
        return portableSqlType(column, QStringLiteral("BYTEA"));
    }

private:
    // Where clients' text runs while a scope is open.
    enum class Mode { Own, Read, ClientQueries, ClientChanges };

    // The connection statements go to now, ready for one: the last call's ROLLBACK
    // answered, the running call's opening statements sent.
    PGconn *pg()
    {
        m_cur->sendOpening();
        return m_cur->pg;
    }

    // Opens the client role's connection the first time a client's text needs it; false
    // when the service has no client role.
    bool openClient(const GateConfig &config)
    {
        if (m_clientLink.pg)
            return true;
        QString info;
        {
            std::lock_guard lock(m_clientLogin->mutex);
            info = m_clientLogin->conninfo;
        }
        if (info.isEmpty())
            return false;
        PGconn *client = PQconnectdb(info.toUtf8().constData());
        if (PQstatus(client) != CONNECTION_OK) {
            const QString text = QString::fromUtf8(PQerrorMessage(client)).trimmed();
            PQfinish(client);
            throw StorageError(text);
        }
        const QByteArray settings = QByteArray(kSessionSettings) + "; "
                + pgClientSession(config).join(QStringLiteral("; ")).toUtf8();
        PGresult *r = PQexec(client, settings.constData());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok) {
            const QString text = QString::fromUtf8(PQerrorMessage(client)).trimmed();
            PQfinish(client);
            throw StorageError(text);
        }
        m_clientLink.pg = client;
        m_clientLink.session = settings;
        return true;
    }

    // Runs a client's query of a "sysfunction" call on the client role's connection.
    struct OnClient
    {
        explicit OnClient(PgConnection *c)
            : conn(c), swapped(c->m_mode == Mode::ClientQueries)
        {
            if (swapped)
                std::swap(conn->m_cur, conn->m_other);
        }
        ~OnClient()
        {
            if (swapped)
                std::swap(conn->m_cur, conn->m_other);
        }
        OnClient(const OnClient &) = delete;
        OnClient &operator=(const OnClient &) = delete;
        PgConnection *conn;
        bool swapped;
    };

    void check(PGresult *res)
    {
        const ExecStatusType st = PQresultStatus(res);
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY)
            return;
        const char *primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        QString text = QString::fromUtf8(primary ? primary : PQerrorMessage(m_cur->pg)).trimmed();
        throw StorageError(text);
    }

    // Runs a client's query and hands its rows over as they come. On the client role's
    // connection it runs in the call's transaction; otherwise, unless a transaction is
    // open, in a read-only transaction of its own. The statement is prepared once per
    // connection and kept (with what describing it told), so that a call is one round trip
    // with the call's opening statements and, for a read of its own, BEGIN and COMMIT.
    // While a client's call runs, the statement is wrapped so that the database refuses a
    // row larger than the reply may be (pgRowBoundQuery: a single huge value never reaches
    // the service), and its rows are taken one at a time and counted against the reply's
    // byte limit, with the bytes seen arriving while a row is still being received: a
    // result past the limit is stopped at that row and the connection is opened afresh.
    template <typename Begin, typename RowFn>
    void read(const QString &sql, Begin &&begin, RowFn &&row)
    {
        for (int attempt = 0;; ++attempt) {
            Link &link = *m_cur;
            link.settle();
            const bool own = !link.inCall && PQtransactionStatus(link.pg) == PQTRANS_IDLE;
            try {
                readOnce(link, sql, own, begin, row);
                return;
            } catch (const StatementLost &) {
                // Prepared again, in a transaction begun again.
                if (attempt > 0)
                    throw StorageError(QStringLiteral("语句的结果列已改变，请重试"));
                if (PQtransactionStatus(link.pg) != PQTRANS_IDLE)
                    PQclear(PQexec(link.pg, "ROLLBACK"));
                link.opening.clear();
                for (const QString &s : std::as_const(link.callOpening))
                    link.opening << s.toUtf8();
            } catch (...) {
                if (own)
                    rollback();
                throw;
            }
        }
    }

    template <typename Begin, typename RowFn>
    void readOnce(Link &link, const QString &sql, bool own, Begin &begin, RowFn &row)
    {
        const qint64 limit = readByteLimit();
        const QString body = limit < 0 ? sql : pgQueryBody(sql);
        const QString key = QString::number(limit) + u'\n' + body;
        bool began = false; // the read's own transaction
        auto found = link.statements.find(key);
        const bool fresh = found == link.statements.end();
        QByteArray prepareText;
        Prepared made;
        if (fresh) {
            // Described first (with the call's opening statements: its search path decides
            // what the names mean), then prepared as it will run.
            Pipeline p(*this, link, -1);
            for (const QByteArray &s : std::as_const(link.opening))
                p.plain(s);
            link.opening.clear();
            if (own) {
                p.plain("BEGIN READ ONLY");
                began = true;
            }
            p.prepare("", body.toUtf8());
            p.describe("");
            PgResult described = p.finish();
            made.described = describedOf(described.get());
            made.name = "kv" + QByteArray::number(++link.made);
            QString text;
            if (limit >= 0)
                text = pgRowBoundQuery(body, made.described.types, readRowLimit());
            prepareText = (text.isEmpty() ? body : text).toUtf8();
        }
        const Described &d = fresh ? made.described : found->second.described;
        const ReadColumns columns = readColumns(d);
        Pipeline p(*this, link, limit);
        // Kept statements pushed out earlier go first: nothing before them can fail.
        const QByteArrayList unneeded = link.unneeded;
        for (const QByteArray &name : unneeded)
            p.plain("DEALLOCATE " + name);
        for (const QByteArray &s : std::as_const(link.opening))
            p.plain(s);
        link.opening.clear();
        if (own && !began)
            p.plain("BEGIN READ ONLY");
        const QByteArray name = fresh ? made.name : found->second.name;
        if (fresh)
            p.prepare(name, prepareText);
        p.execute(name, [&](const PGresult *res, bool whole) {
            if (!res) {
                begin(columns, nullptr);
                return;
            }
            if (whole) {
                begin(columns, res);
                for (int r = 0, n = PQntuples(res); r < n; ++r)
                    row(res, r);
            } else {
                row(res, 0);
            }
        });
        if (own)
            p.plain("COMMIT");
        try {
            p.finish();
        } catch (const StatementLost &) {
            forgetDeallocated(link, unneeded, p.failedStep());
            if (!fresh)
                link.statements.erase(key);
            throw;
        } catch (const Error &) {
            forgetDeallocated(link, unneeded, p.failedStep());
            throw;
        } catch (const StorageError &) {
            forgetDeallocated(link, unneeded, p.failedStep());
            throw;
        }
        forgetDeallocated(link, unneeded, -1);
        if (fresh) {
            if (link.statements.size() >= kKeptStatements) {
                auto oldest = link.statements.begin();
                for (auto it = link.statements.begin(); it != link.statements.end(); ++it)
                    if (it->second.lastUse < oldest->second.lastUse)
                        oldest = it;
                link.unneeded << oldest->second.name;
                link.statements.erase(oldest);
            }
            made.lastUse = ++link.uses;
            link.statements.emplace(key, std::move(made));
        } else {
            found->second.lastUse = ++link.uses;
        }
    }

    // After a pipeline that began with DEALLOCATE of `sent`: those up to the failed step
    // (all, when none failed or a later one did) are gone from the connection, including
    // one that failed because it was not there.
    static void forgetDeallocated(Link &link, const QByteArrayList &sent, int failedStep)
    {
        for (int i = 0; i < sent.size(); ++i) {
            if (failedStep < 0 || i <= failedStep)
                link.unneeded.removeOne(sent[i]);
        }
    }

    // Statements sent together and answered together: one round trip (libpq's pipeline
    // mode). The answers are read in order; the first error is thrown once all are read.
    class Pipeline
    {
    public:
        using Rows = std::function<void(const PGresult *, bool whole)>;

        Pipeline(PgConnection &conn, Link &link, qint64 limit)
            : m_conn(conn), m_link(link), m_limit(limit)
        {
            m_link.settle();
            if (!PQenterPipelineMode(m_link.pg))
                throw StorageError(QString::fromUtf8(PQerrorMessage(m_link.pg)).trimmed());
        }
        ~Pipeline()
        {
            // Left half-way (an error thrown while the answers were read): the connection
            // is opened afresh, which also leaves pipeline mode.
            if (!m_done)
                m_link.reset();
        }
        Pipeline(const Pipeline &) = delete;
        Pipeline &operator=(const Pipeline &) = delete;

        void plain(const QByteArray &sql)
        {
            sent(PQsendQueryParams(m_link.pg, sql.constData(), 0, nullptr, nullptr, nullptr,
                                   nullptr, 0));
            m_steps.push_back({Step::Plain, {}});
        }
        void prepare(const QByteArray &name, const QByteArray &sql)
        {
            sent(PQsendPrepare(m_link.pg, name.constData(), sql.constData(), 0, nullptr));
            m_steps.push_back({Step::Plain, {}});
        }
        void describe(const QByteArray &name)
        {
            sent(PQsendDescribePrepared(m_link.pg, name.constData()));
            m_steps.push_back({Step::Describe, {}});
        }
        // `rows` is given null once before the first row when rows come one at a time (and
        // then each row's result with whole = false), or the whole result with whole = true.
        void execute(const QByteArray &name, Rows rows)
        {
            sent(PQsendQueryPrepared(m_link.pg, name.constData(), 0, nullptr, nullptr, nullptr,
                                     0));
            m_steps.push_back({Step::Execute, std::move(rows)});
        }

        // Reads every answer; returns the description asked for, if any.
        // The step whose error was thrown (-1: none); the steps before it were done, those
        // after it were not.
        int failedStep() const { return m_failedStep; }

        PgResult finish()
        {
            if (!PQpipelineSync(m_link.pg))
                throw StorageError(QString::fromUtf8(PQerrorMessage(m_link.pg)).trimmed());
            PgResult failed, described;
            qint64 bytes = 0;    // of the rows taken
            qint64 arriving = 0; // received since the last row was taken
            for (const Step &step : m_steps) {
                bool single = false, begun = false;
                if (step.kind == Step::Execute && m_limit >= 0)
                    single = PQsetSingleRowMode(m_link.pg) == 1;
                for (;;) {
                    wait(bytes, arriving);
                    PgResult part(PQgetResult(m_link.pg));
                    if (!part)
                        break;
                    const ExecStatusType st = PQresultStatus(part.get());
                    if (st == PGRES_FATAL_ERROR) {
                        if (!failed) {
                            failed = std::move(part);
                            m_failedStep = int(&step - m_steps.data());
                        }
                        continue;
                    }
                    if (st == PGRES_PIPELINE_ABORTED || failed)
                        continue;
                    if (step.kind == Step::Describe) {
                        described = std::move(part);
                    } else if (step.kind == Step::Execute && st == PGRES_SINGLE_TUPLE) {
                        arriving = 0;
                        for (int c = 0, n = PQnfields(part.get()); c < n; ++c)
                            bytes += 8 + PQgetlength(part.get(), 0, c);
                        if (m_limit >= 0 && bytes > m_limit)
                            throw Error(gate::replyTooLarge(m_limit));
                        if (!begun) {
                            begun = true;
                            step.rows(nullptr, false);
                        }
                        step.rows(part.get(), false);
                    } else if (step.kind == Step::Execute && st == PGRES_TUPLES_OK) {
                        if (single) {
                            if (!begun) {
                                begun = true;
                                step.rows(nullptr, false);
                            }
                        } else {
                            if (m_limit >= 0) {
                                for (int r = 0, rows = PQntuples(part.get()); r < rows; ++r)
                                    for (int c = 0, n = PQnfields(part.get()); c < n; ++c)
                                        bytes += 8 + PQgetlength(part.get(), r, c);
                                if (bytes > m_limit)
                                    throw Error(gate::replyTooLarge(m_limit));
                            }
                            step.rows(part.get(), true);
                        }
                    }
                }
            }
            wait(bytes, arriving);
            PgResult sync(PQgetResult(m_link.pg));
            if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC
                || !PQexitPipelineMode(m_link.pg))
                throw StorageError(QString::fromUtf8(PQerrorMessage(m_link.pg)).trimmed());
            m_done = true;
            if (failed)
                fail(failed.get());
            return described;
        }

    private:
        struct Step
        {
            enum Kind { Plain, Describe, Execute } kind;
            Rows rows;
        };

        void sent(int ok)
        {
            if (!ok)
                throw StorageError(QString::fromUtf8(PQerrorMessage(m_link.pg)).trimmed());
        }

        // Waits for the next answer, counting the bytes that arrive while it does.
        void wait(qint64 bytes, qint64 &arriving)
        {
            while (PQisBusy(m_link.pg)) {
                pollfd fd{PQsocket(m_link.pg), POLLIN, 0};
                if (::poll(&fd, 1, 1000) < 0 && errno != EINTR)
                    return;
                if (m_limit >= 0) {
                    int pending = 0;
                    if (::ioctl(fd.fd, FIONREAD, &pending) == 0)
                        arriving += pending;
                    if (bytes + arriving > m_limit)
                        throw Error(gate::replyTooLarge(m_limit));
                }
                if (!PQconsumeInput(m_link.pg))
                    return;
            }
        }

        void fail(const PGresult *res)
        {
            const char *state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
            const char *primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
            const QString text =
                QString::fromUtf8(primary ? primary : PQerrorMessage(m_link.pg)).trimmed();
            // The database refused a row larger than the reply may be.
            if (m_conn.readByteLimit() >= 0 && pgIsRowBoundError(text))
                throw Error(gate::replyTooLarge(m_conn.readRowLimit()));
            // A kept statement whose result changed with its table, or that is gone.
            if (state && (qstrcmp(state, "26000") == 0
                          || (qstrcmp(state, "0A000") == 0
                              && text.contains(QLatin1String("cached plan")))))
                throw StatementLost();
            throw StorageError(text);
        }

        PgConnection &m_conn;
        Link &m_link;
        qint64 m_limit;
        std::vector<Step> m_steps;
        int m_failedStep = -1;
        bool m_done = false;
    };

    Described describedOf(const PGresult *res) const
    {
        Described d;
        const int n = PQnfields(res);
        for (int c = 0; c < n; ++c) {
            d.types.push_back({PQftype(res, c), PQfmod(res, c)});
            d.tables.push_back(PQftable(res, c));
            d.attnums.push_back(PQftablecol(res, c));
            d.names << QString::fromUtf8(PQfname(res, c));
        }
        return d;
    }

    ReadColumns readColumns(const Described &d)
    {
        ReadColumns out;
        for (size_t c = 0; c < d.types.size(); ++c) {
            bool measure = false;
            Column col = pgTypeColumn(d.types[c].oid, d.types[c].typmod, &measure);
            col.name = d.names[int(c)];
            origin(col, d.tables[c], d.attnums[c]);
            out.columns.append(col);
            out.fromData.push_back(measure);
            out.oids.push_back(d.types[c].oid);
        }
        return out;
    }

    // The stored table and column a query column is read from, and whether it refuses
    // nulls.
    void origin(Column &col, Oid table, int attnum)
    {
        if (table == InvalidOid || attnum <= 0)
            return;
        const TableInfo &info = tableInfo(table);
        const auto a = info.columns.find(attnum);
        if (a != info.columns.end()) {
            col.required = a->second.second;
            col.table = info.name;
            col.origin = a->second.first;
        }
    }

    PgResult run(const QString &sql, const QVariantList &params)
    {
        const int n = int(params.size());
        std::vector<QByteArray> storage(n);
        std::vector<const char *> values(n, nullptr);
        std::vector<int> lengths(n, 0), formats(n, 0);
        std::vector<Oid> types(n, 0);
        for (int i = 0; i < n; ++i) {
            const QVariant v = storedTemporalText(params[i]);
            if (!v.isValid() || v.isNull())
                continue;
            switch (v.typeId()) {
            case QMetaType::Bool:
                storage[i] = v.toBool() ? "true" : "false";
                break;
            case QMetaType::Double: case QMetaType::Float:
                storage[i] = QByteArray::number(v.toDouble(), 'g', 17);
                break;
            case QMetaType::QByteArray:
                storage[i] = v.toByteArray();
                formats[i] = 1;
                types[i] = ByteaOid;
                break;
            default:
                storage[i] = v.toString().toUtf8();
                break;
            }
            values[i] = storage[i].constData();
            lengths[i] = int(storage[i].size());
        }
        PgResult res(PQexecParams(pg(), sql.toUtf8().constData(), n, types.data(),
                                  values.data(), lengths.data(), formats.data(), 0));
        check(res.get());
        return res;
    }

    void describe(const PGresult *res, QList<Column> &columns, std::vector<bool> &fromData,
                  std::vector<Oid> &oids)
    {
        const int n = PQnfields(res);
        fromData.assign(size_t(n), false);
        oids.assign(size_t(n), 0);
        for (int c = 0; c < n; ++c) {
            oids[c] = PQftype(res, c);
            bool measure = false;
            Column col = pgTypeColumn(oids[c], PQfmod(res, c), &measure);
            col.name = QString::fromUtf8(PQfname(res, c));
            origin(col, PQftable(res, c), PQftablecol(res, c));
            fromData[c] = measure;
            columns.append(col);
        }
    }

    struct TableInfo
    {
        QString name;
        std::map<int, std::pair<QString, bool>> columns; // attnum -> name, not null
        qint64 readAt = 0;
    };

    // What the catalog says of a table's columns, kept for a while per connection.
    const TableInfo &tableInfo(Oid table)
    {
        const qint64 now = nowMs();
        auto found = m_tables.find(table);
        if (found != m_tables.end() && now - found->second.readAt < kTableInfoMs)
            return found->second;
        const QByteArray oidText = QByteArray::number(table);
        const char *values[] = {oidText.constData()};
        PgResult res(PQexecParams(pg(),
                                  "SELECT a.attnum, a.attnotnull, a.attname, c.relname "
                                  "FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
                                  "WHERE a.attrelid = $1::oid AND a.attnum > 0",
                                  1, nullptr, values, nullptr, nullptr, 0));
        TableInfo out;
        out.readAt = now;
        if (PQresultStatus(res.get()) == PGRES_TUPLES_OK) {
            for (int r = 0; r < PQntuples(res.get()); ++r) {
                out.name = QString::fromUtf8(PQgetvalue(res.get(), r, 3));
                out.columns[atoi(PQgetvalue(res.get(), r, 0))] = {
                    QString::fromUtf8(PQgetvalue(res.get(), r, 2)),
                    PQgetvalue(res.get(), r, 1)[0] == 't'};
            }
        }
        if (m_tables.size() > 256)
            m_tables.clear();
        return m_tables[table] = std::move(out);
    }

    Link m_ownLink;
    Link m_clientLink;
    Link *m_cur = &m_ownLink;      // where statements go now
    Link *m_other = &m_clientLink; // the other one, while a scope has swapped them
    std::shared_ptr<PgStorage::ClientLogin> m_clientLogin;
    Mode m_mode = Mode::Own;
    std::unordered_map<Oid, TableInfo> m_tables;
    QStringList m_written; // tables the service's own statements wrote for a client's call
    QStringList m_changed; // tables a client's change wrote, known at its commit
};

} // namespace

bool PgStorage::hasPassword(const QString &conninfo)
{
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo.toUtf8().constData(), &error);
    PQfreemem(error);
    if (!options)
        return false;
    bool found = false;
    for (PQconninfoOption *o = options; o->keyword; ++o)
        if (qstrcmp(o->keyword, "password") == 0 && o->val && *o->val)
            found = true;
    PQconninfoFree(options);
    return found;
}

PgStorage::PgStorage(QString conninfo) : m_conninfo(std::move(conninfo)) {}

int PgStorage::defaultPoolSize(int workers) const
{
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp(2 * cores, 1, std::max(1, workers));
}

void PgStorage::prepareGate(const GateConfig &config)
{
    // Gates anew: the earlier grants' mark goes first, so they do not stand against the new.
    if (m_presence) {
        PQfinish(m_presence);
        m_presence = nullptr;
    }
    PGconn *admin = PQconnectdb(m_conninfo.toUtf8().constData());
    try {
        if (PQstatus(admin) != CONNECTION_OK)
            throw StorageError(QString::fromUtf8(PQerrorMessage(admin)).trimmed());
        PgResult me(PQexec(admin, "SELECT rolsuper FROM pg_roles WHERE rolname = current_user"));
        const bool superuser = PQresultStatus(me.get()) == PGRES_TUPLES_OK
                && PQntuples(me.get()) == 1 && PQgetvalue(me.get(), 0, 0)[0] == 't';
        // A database is shared only by services with the same grants: each rewrites the
        // policies for its own. The connection stays open while the service runs, marked
        // with its grants, so that a service with other grants refuses to start.
        pgClaimGrants(admin, config);
        QString password;
        if (superuser) {
            password = applyPostgresGrants(admin, config, config.pgClientRole);
        } else {
            // Least privilege: `kalvento-gate setup-postgres` made the client role and wrote
            // its password; the tables' owner renews the grants, policies and views.
            const QString fault = pgRoleSetUpFault(admin, config.pgClientRole);
            if (!fault.isEmpty())
                throw StorageError(QStringLiteral("%1; run kalvento-gate setup-postgres as a "
                                                  "superuser first").arg(fault));
            if (config.pgClientPasswordFile.isEmpty())
                throw StorageError(QStringLiteral("the service's role is no superuser: the gate "
                                                  "setting postgresClientPasswordFile must name "
                                                  "the file that kalvento-gate setup-postgres "
                                                  "wrote"));
            QFile f(config.pgClientPasswordFile);
            if (!f.open(QIODevice::ReadOnly))
                throw StorageError(QStringLiteral("cannot read %1: %2")
                                           .arg(config.pgClientPasswordFile, f.errorString()));
            password = QString::fromUtf8(f.readLine(4096)).trimmed();
            applyPostgresTableGrants(admin, config, config.pgClientRole);
        }
        std::lock_guard lock(m_client->mutex);
        m_client->conninfo = pgReaderConninfo(m_conninfo, config.pgClientRole, password,
                                              pgApplicationName(pgGrantsFingerprint(config)));
    } catch (const Error &e) {
        PQfinish(admin);
        throw StorageError(e.message());
    } catch (...) {
        PQfinish(admin);
        throw;
    }
    m_presence = admin;
}

PgStorage::~PgStorage()
{
    if (m_presence)
        PQfinish(m_presence);
}

std::unique_ptr<Connection> PgStorage::connect()
{
    PGconn *conn = PQconnectdb(m_conninfo.toUtf8().constData());
    if (PQstatus(conn) != CONNECTION_OK) {
        const QString text = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
        PQfinish(conn);
        throw StorageError(text);
    }
    auto out = std::make_unique<PgConnection>(conn, m_client);
    out->executeScript(QString::fromLatin1(kSessionSettings));
    return out;
}

} // namespace kv
