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

#include <cerrno>

#include <functional>
#include <map>
#include <memory>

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

class PgConnection : public Connection
{
public:
    PgConnection(PGconn *conn, std::shared_ptr<PgStorage::ClientLogin> client)
        : m_conn(conn), m_clientLogin(std::move(client))
    {
    }
    ~PgConnection() override
    {
        PQfinish(m_conn);
        if (m_client)
            PQfinish(m_client);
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
        if (!openClient())
            return nullptr;
        struct Scope : PgClientScope
        {
            Scope(PgConnection *c, const CallAccess &access)
                : PgClientScope(c->m_client, access.config(), access.who(), access.writeCall()),
                  conn(c),
                  mode(Mode::Read)
            {
                if (access.writeCall() == QLatin1String("sysfunction")) {
                    mode = Mode::ClientQueries;
                } else {
                    mode = access.writes() ? Mode::ClientChanges : Mode::Read;
                    std::swap(conn->m_conn, conn->m_client);
                }
                conn->m_mode = mode;
            }
            ~Scope() override
            {
                if (mode != Mode::ClientQueries)
                    std::swap(conn->m_conn, conn->m_client);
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
        const bool own = PQtransactionStatus(m_conn) == PQTRANS_IDLE;
        if (own)
            executeScript(QStringLiteral("BEGIN READ ONLY"));
        PgResult res;
        try {
            res = runRead(sql);
            if (own)
                commit();
        } catch (...) {
            if (own)
                rollback();
            throw;
        }
        if (PQresultStatus(res.get()) != PGRES_TUPLES_OK)
            throw StorageError(QStringLiteral("语句没有返回数据"));
        QList<Column> columns;
        std::vector<bool> fromData;
        std::vector<Oid> oids;
        describe(res.get(), columns, fromData, oids);
        const int n = PQnfields(res.get());
        const int rows = PQntuples(res.get());
        for (int c = 0; c < n; ++c) {
            if (!fromData[c])
                continue;
            // Text without a declared length: as long as its longest value (UTF-16 units).
            int longest = 1;
            for (int r = 0; r < rows; ++r) {
                const auto *p = reinterpret_cast<const unsigned char *>(PQgetvalue(res.get(), r, c));
                const int len = PQgetlength(res.get(), r, c);
                int units = 0;
                for (int i = 0; i < len; ++i)
                    units += ((p[i] & 0xc0) != 0x80) + (p[i] >= 0xf0);
                longest = std::max(longest, units);
            }
            columns[c].size = longest;
        }
        std::vector<CellClass> classes(n);
        for (int c = 0; c < n; ++c)
            classes[c] = cellClass(columns[c].type);
        sink.begin(columns, rows);
        for (int r = 0; r < rows; ++r) {
            sink.beginRow();
            for (int c = 0; c < n; ++c) {
                if (PQgetisnull(res.get(), r, c)) {
                    sink.null();
                    continue;
                }
                const char *raw = PQgetvalue(res.get(), r, c);
                const int len = PQgetlength(res.get(), r, c);
                const Oid oid = oids[c];
                const bool integerOid = oid == Int2Oid || oid == Int4Oid || oid == Int8Oid
                        || oid == OidOid;
                if (classes[c] == CellClass::Text && oid != ByteaOid) {
                    // The session speaks UTF-8, which the server checks on the way in.
                    sink.text(QUtf8StringView(raw, len));
                } else if (classes[c] == CellClass::Integer && integerOid) {
                    sink.integer(std::strtoll(raw, nullptr, 10));
                } else if (classes[c] == CellClass::Float
                           && (oid == Float4Oid || oid == Float8Oid || oid == NumericOid)) {
                    sink.real(std::strtod(raw, nullptr));
                } else {
                    sink.cell(coerceCell(pgCell(res.get(), r, c, oid), columns[c].type));
                }
            }
        }
        sink.end();
        return rows;
    }

    ResultSet readOnlyQuery(const QString &sql) override
    {
        const OnClient onClient(this);
        const bool own = PQtransactionStatus(m_conn) == PQTRANS_IDLE;
        if (own)
            executeScript(QStringLiteral("BEGIN READ ONLY"));
        try {
            ResultSet rs = resultSet(runRead(sql));
            if (own)
                commit();
            return rs;
        } catch (...) {
            if (own)
                rollback();
            throw;
        }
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
        PgResult res(PQexec(m_conn, sql.toUtf8().constData()));
        check(res.get());
    }

    void begin() override
    {
        // A client's change runs in the transaction that its scope began.
        if (m_mode != Mode::ClientChanges)
            executeScript(QStringLiteral("BEGIN"));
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
        PgResult res(PQexec(m_conn, "COMMIT"));
        check(res.get());
    }
    void rollback() noexcept override
    {
        if (PQtransactionStatus(m_conn) != PQTRANS_IDLE
            && PQtransactionStatus(m_conn) != PQTRANS_UNKNOWN)
            PQclear(PQexec(m_conn, "ROLLBACK"));
    }

    bool healthy() const override { return PQstatus(m_conn) == CONNECTION_OK; }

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

    // Opens the client role's connection the first time a client's text needs it; false
    // when the service has no client role.
    bool openClient()
    {
        if (m_client)
            return true;
        QString info;
        {
            std::lock_guard lock(m_clientLogin->mutex);
            info = m_clientLogin->conninfo;
        }
        if (info.isEmpty())
            return false;
        m_client = PQconnectdb(info.toUtf8().constData());
        if (PQstatus(m_client) != CONNECTION_OK) {
            const QString text = QString::fromUtf8(PQerrorMessage(m_client)).trimmed();
            PQfinish(m_client);
            m_client = nullptr;
            throw StorageError(text);
        }
        PQclear(PQexec(m_client, "SET client_encoding = 'UTF8'; SET DateStyle = 'ISO, YMD'; "
                                 "SET TimeZone = 'UTC'; SET bytea_output = 'hex'"));
        return true;
    }

    // Runs a client's query of a "sysfunction" call on the client role's connection.
    struct OnClient
    {
        explicit OnClient(PgConnection *c)
            : conn(c), swapped(c->m_mode == Mode::ClientQueries)
        {
            if (swapped)
                std::swap(conn->m_conn, conn->m_client);
        }
        ~OnClient()
        {
            if (swapped)
                std::swap(conn->m_conn, conn->m_client);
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
        QString text = QString::fromUtf8(primary ? primary : PQerrorMessage(m_conn)).trimmed();
        throw StorageError(text);
    }

    // Runs a client's query. While a client's call runs, its rows are taken one at a time
    // and counted against the reply's byte limit, and the bytes seen arriving while a row is
    // still being received are counted too: a result past the limit is stopped at that row
    // and the connection is opened afresh. (libpq takes one row whole before it hands it
    // over, so a single huge value arrives once before it is refused.)
    PgResult runRead(const QString &sql)
    {
        const qint64 limit = readByteLimit();
        if (limit < 0)
            return run(sql, {});
        if (!PQsendQueryParams(m_conn, sql.toUtf8().constData(), 0, nullptr, nullptr, nullptr,
                               nullptr, 0))
            throw StorageError(QString::fromUtf8(PQerrorMessage(m_conn)).trimmed());
        PQsetSingleRowMode(m_conn);
        PgResult all;
        PgResult failed;
        qint64 bytes = 0;     // of the rows taken
        qint64 arriving = 0;  // received since the last row was taken
        bool over = false;
        for (;;) {
            while (!over && PQisBusy(m_conn)) {
                pollfd fd{PQsocket(m_conn), POLLIN, 0};
                if (::poll(&fd, 1, 1000) < 0 && errno != EINTR)
                    break;
                int pending = 0;
                if (::ioctl(fd.fd, FIONREAD, &pending) == 0)
                    arriving += pending;
                if (bytes + arriving > limit) {
                    over = true;
                    break;
                }
                if (!PQconsumeInput(m_conn))
                    break;
            }
            if (over)
                break;
            PgResult part(PQgetResult(m_conn));
            if (!part)
                break;
            const ExecStatusType st = PQresultStatus(part.get());
            if (st == PGRES_SINGLE_TUPLE) {
                arriving = 0;
                const int n = PQnfields(part.get());
                for (int c = 0; c < n; ++c)
                    bytes += 8 + PQgetlength(part.get(), 0, c);
                if (bytes > limit) {
                    over = true;
                    break;
                }
                if (!all) {
                    all.reset(PQcopyResult(part.get(), PG_COPYRES_ATTRS));
                    if (!all)
                        throw std::bad_alloc();
                }
                const int row = PQntuples(all.get());
                for (int c = 0; c < n; ++c) {
                    if (!PQsetvalue(all.get(), row, c,
                                    PQgetisnull(part.get(), 0, c) ? nullptr
                                                                  : PQgetvalue(part.get(), 0, c),
                                    PQgetisnull(part.get(), 0, c) ? -1
                                                                  : PQgetlength(part.get(), 0, c)))
                        throw std::bad_alloc();
                }
            } else if (st == PGRES_TUPLES_OK) {
                if (!all)
                    all = std::move(part); // no rows: the columns alone
            } else if (!failed) {
                failed = std::move(part);
            }
        }
        if (over) {
            // What is still on its way is not read: the connection starts afresh.
            reopen();
            throw Error(gate::replyTooLarge(limit));
        }
        if (failed)
            check(failed.get());
        if (!all)
            throw StorageError(QString::fromUtf8(PQerrorMessage(m_conn)).trimmed());
        return all;
    }

    // Opens the connection anew (after a read was stopped half-way) with its settings.
    void reopen()
    {
        PQreset(m_conn);
        PQclear(PQexec(m_conn, "SET client_encoding = 'UTF8'; SET DateStyle = 'ISO, YMD'; "
                               "SET TimeZone = 'UTC'; SET bytea_output = 'hex'"));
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
        PgResult res(PQexecParams(m_conn, sql.toUtf8().constData(), n, types.data(),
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
        std::map<Oid, TableInfo> tables;
        for (int c = 0; c < n; ++c) {
            oids[c] = PQftype(res, c);
            bool measure = false;
            Column col = pgTypeColumn(oids[c], PQfmod(res, c), &measure);
            col.name = QString::fromUtf8(PQfname(res, c));
            const Oid table = PQftable(res, c);
            const int attnum = PQftablecol(res, c);
            if (table != InvalidOid && attnum > 0) {
                auto found = tables.find(table);
                if (found == tables.end())
                    found = tables.emplace(table, tableInfo(table)).first;
                const auto a = found->second.columns.find(attnum);
                if (a != found->second.columns.end()) {
                    col.required = a->second.second;
                    col.table = found->second.name;
                    col.origin = a->second.first;
                }
            }
            fromData[c] = measure;
            columns.append(col);
        }
    }

    struct TableInfo
    {
        QString name;
        std::map<int, std::pair<QString, bool>> columns; // attnum -> name, not null
    };

    TableInfo tableInfo(Oid table)
    {
        const QByteArray oidText = QByteArray::number(table);
        const char *values[] = {oidText.constData()};
        PgResult res(PQexecParams(m_conn,
                                  "SELECT a.attnum, a.attnotnull, a.attname, c.relname "
                                  "FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
                                  "WHERE a.attrelid = $1::oid AND a.attnum > 0",
                                  1, nullptr, values, nullptr, nullptr, 0));
        TableInfo out;
        if (PQresultStatus(res.get()) != PGRES_TUPLES_OK)
            return out;
        for (int r = 0; r < PQntuples(res.get()); ++r) {
            out.name = QString::fromUtf8(PQgetvalue(res.get(), r, 3));
            out.columns[atoi(PQgetvalue(res.get(), r, 0))] = {
                QString::fromUtf8(PQgetvalue(res.get(), r, 2)),
                PQgetvalue(res.get(), r, 1)[0] == 't'};
        }
        return out;
    }

    PGconn *m_conn;
    PGconn *m_client = nullptr;
    std::shared_ptr<PgStorage::ClientLogin> m_clientLogin;
    Mode m_mode = Mode::Own;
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
    out->executeScript(QStringLiteral(
            "SET client_encoding = 'UTF8'; SET DateStyle = 'ISO, YMD'; "
            "SET TimeZone = 'UTC'; SET bytea_output = 'hex'"));
    return out;
}

} // namespace kv
