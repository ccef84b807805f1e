#pragma once

#include "fieldtypes.h"

#include <QList>
#include <QString>
#include <QUtf8StringView>
#include <QVariant>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kv {

class CallAccess;
class ClientScope;
struct GateConfig;

/// A column of a query result or of a stored table, described the way datasets describe
/// their fields: name, field type, size (characters for text, scale for decimals) and
/// whether the column refuses nulls.
struct Column
{
    QString name;
    TRtcFieldTypes type = ft_Unknown;
    int size = 0;
    bool required = false;
    /// For a query column read straight from a stored column: that table and column
    /// (empty for computed columns).
    QString table;
    QString origin;
};

/// One row of cells. An invalid QVariant is a null. Cells hold qint64, double, bool,
/// QString, QByteArray, QDate, QTime or QDateTime according to the column's type
/// (decimals as double).
using Row = std::vector<QVariant>;

/// The typed rows of a query.
struct ResultSet
{
    QList<Column> columns;
    std::vector<Row> rows;
};

/// Receives a query's rows cell by cell, straight from the database's buffers, so that a
/// large result is never held as values first.
class RowSink
{
public:
    virtual ~RowSink() = default;
    /// The result's columns, and how many rows follow (-1 when not known yet). A text
    /// column of size 0 has a size only its values tell: the sink measures it.
    virtual void begin(const QList<Column> &columns, qsizetype rowCount) = 0;
    /// Starts the next row; its cells follow in column order.
    virtual void beginRow() = 0;
    /// A cell of a text column, as valid UTF-8.
    virtual void text(QUtf8StringView utf8) = 0;
    /// A cell of an integer column.
    virtual void integer(qint64 value) = 0;
    /// A cell of a floating-point column.
    virtual void real(double value) = 0;
    /// A null cell.
    virtual void null() = 0;
    /// Any other cell (brought to its column's class where it could be).
    virtual void cell(const QVariant &value) = 0;
    /// After the last row.
    virtual void end() = 0;
};

/// Hands a result held in memory to a sink.
void replay(const ResultSet &result, RowSink &sink);

/// Which SQL dialect a connection speaks; the generic table operations need to know it
/// only for the few phrases the two databases spell differently.
enum class Dialect { Sqlite, Postgres };

/// An error raised by the database itself (a bad statement, a constraint, a lost
/// connection). The message is the database's own text.
class StorageError : public std::exception
{
public:
    explicit StorageError(QString message);
    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

/// One open session with the database, used by one worker at a time. Parameters are
/// always bound, never pasted into the statement text.
class Connection
{
public:
    virtual ~Connection() = default;

    /// The SQL dialect this connection speaks.
    virtual Dialect dialect() const = 0;

    /// Runs one query and returns its rows typed from the column types.
    virtual ResultSet query(const QString &sql, const QVariantList &params = {}) = 0;

    /// Runs one query that must not change anything; a statement that would write is
    /// refused before it runs.
    virtual ResultSet readOnlyQuery(const QString &sql) = 0;

    /// The same, handing the rows to a sink as they are read; returns the row count.
    virtual qint64 readOnlyQuery(const QString &sql, RowSink &sink);

    /// Limits what clients' text may do on this connection until the returned scope ends:
    /// only what `access` (server/gate: the session's grants for this call) allows. Null when
    /// the backend cannot limit it, and the call is then refused. `access` outlives the scope.
    virtual std::unique_ptr<ClientScope> clientScope(const CallAccess &access);

    /// The decision of the client's call running on this connection, or null when the
    /// service runs without a gate (or between calls). Set by the service for each call.
    const CallAccess *callAccess() const { return m_access; }
    void setCallAccess(const CallAccess *access) { m_access = access; }

    /// Refuses (kv::Error) the service's own change of `table` (and `columns`) on behalf of
    /// a client's call when the call's access does not allow it: the same rule on every
    /// backend. `table` is the stored name that the write uses; an empty column list checks
    /// the table alone. Does nothing without a gate.
    virtual void requireWritable(const QString &table, const QStringList &columns);

    /// The most bytes of cells one query may hand back while a client's call runs (-1: no
    /// bound); backends count while reading and stop with kv::Error at the bound.
    qint64 readByteLimit() const;
    /// Bytes one row of a client's read may take (-1: no limit); the database refuses a
    /// larger row or value before the service holds it.
    qint64 readRowLimit() const;
    /// Throws kv::Error when `bytes` read so far pass readByteLimit().
    void chargeRead(qint64 bytes) const;

    /// Runs one statement with bound parameters and returns the number of rows changed.
    virtual qint64 execute(const QString &sql, const QVariantList &params = {}) = 0;

    /// Runs statement text as given, without parameters (several statements allowed).
    virtual void executeScript(const QString &sql) = 0;

    /// Starts a transaction that takes the write lock at once.
    virtual void begin() = 0;
    /// Makes the current transaction's changes permanent.
    virtual void commit() = 0;
    /// Drops the current transaction's changes; never throws.
    virtual void rollback() noexcept = 0;

    /// The stored spelling of a table found by name (exact match first, then ignoring
    /// case), or an empty string when there is no such table.
    virtual QString findTable(const QString &name) = 0;

    /// The columns of a stored table, in table order, typed as a query would type them.
    virtual QList<Column> tableColumns(const QString &table) = 0;

    /// The bound-parameter marker for the parameter numbered from 1.
    virtual QString placeholder(int index) const = 0;

    /// The expression that names one stored row of a table for the rest of a transaction.
    virtual QString rowLocator() const = 0;

    /// Text that makes a stored row's locator usable as a bound parameter's comparison.
    virtual QString locatorEquals(const QString &placeholder) const = 0;

    /// The column type to declare for a dataset field when a table is created.
    virtual QString sqlType(const Column &column) const = 0;

    /// The name by which the service's own statements reach a stored table, also on a
    /// connection where a client's call left read views of the same name (SQLite:
    /// `main.<name>`; the views read no rows outside a call).
    virtual QString storedTable(const QString &name) const { return name; }

    /// Within the current transaction, waits until no other transaction holds `key`, and
    /// holds it to this transaction's end: concurrent check-then-append transactions of one
    /// key (a school's daily bound of print records) run one after the other. SQLite's
    /// write transaction is alone anyway; PostgreSQL takes a transaction advisory lock.
    virtual void serialize(const QString &key) { Q_UNUSED(key); }

    /// Appends " FOR UPDATE" or the like so that rows read for a change stay locked.
    virtual QString lockSuffix() const { return {}; }

    /// False once the link to the database is lost; the pool then drops the connection.
    virtual bool healthy() const { return true; }

    /// Quotes a name as an SQL identifier (double quotes, inner quotes doubled).
    static QString quoteIdentifier(const QString &name);

private:
    const CallAccess *m_access = nullptr;
};

/// A database: makes new connections.
class Storage
{
public:
    virtual ~Storage() = default;
    /// Opens a new connection; throws StorageError when the database cannot be reached.
    virtual std::unique_ptr<Connection> connect() = 0;
    /// A short name of the backend for logs ("sqlite", "postgres").
    virtual QString kind() const = 0;
    /// Readies the database for the gate's limits on clients' text (server/gate); called
    /// once by a service with a gate before it serves. Throws StorageError when it cannot.
    virtual void prepareGate(const GateConfig &) {}
    /// How many connections a service with `workers` workers keeps when its configuration
    /// leaves it open: one per worker unless the backend does better with fewer.
    virtual int defaultPoolSize(int workers) const { return workers; }
};

/// A fixed number of connections shared by the service's workers. A worker borrows one
/// for the length of a call; when all are out, it waits until one is returned (first come,
/// first served).
class ConnectionPool
{
public:
    /// A borrowed connection, returned to the pool when the lease ends.
    class Lease
    {
    public:
        Lease(ConnectionPool *pool, std::unique_ptr<Connection> conn);
        Lease(Lease &&other) noexcept;
        Lease &operator=(Lease &&) = delete;
        ~Lease();
        Connection *operator->() const { return m_conn.get(); }
        Connection &operator*() const { return *m_conn; }
        /// Drops the connection instead of returning it (after it broke).
        void discard() { m_conn.reset(); }

    private:
        ConnectionPool *m_pool;
        std::unique_ptr<Connection> m_conn;
    };

    /// A pool over the storage that keeps at most `size` connections open.
    ConnectionPool(std::shared_ptr<Storage> storage, int size);
    ~ConnectionPool();

    /// Borrows a connection, opening a new one if fewer than the pool size exist.
    Lease acquire();

    /// How the pool is used at one moment (for the service's figures).
    struct Usage
    {
        int size = 0;    ///< most connections it keeps
        int open = 0;    ///< connections open now
        int inUse = 0;   ///< lent to workers now
        int waiting = 0; ///< workers waiting for one
    };
    Usage usage();
    /// The storage behind the pool.
    Storage &storage() const { return *m_storage; }

private:
    void giveBack(std::unique_ptr<Connection> conn);

    std::shared_ptr<Storage> m_storage;
    int m_size;
    int m_open = 0;
    /// A worker waiting for a connection, served in turn.
    struct Waiter
    {
        std::condition_variable ready;
        std::unique_ptr<Connection> conn; ///< given back for it; null: room to open one
        bool served = false;
    };

    std::vector<std::unique_ptr<Connection>> m_idle;
    std::deque<Waiter *> m_waiters;
    std::mutex m_mutex;
};

/// Whether two cells hold the same value, tolerant of the number and text forms a
/// client may send back for what it read (integer 1 and float 1.0, bool and 0/1).
bool sameCell(const QVariant &stored, const QVariant &sent);

} // namespace kv
