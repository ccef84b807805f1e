/*
 * Holds the behaviour shared by every backend: `Connection` defaults that check a call's access
 * only when the gate set one, the replay of a held result into a sink, the connection pool and its
 * leases, and a tolerant comparison of cells. `acquire` hands out a `Lease`, and the lease's
 * destructor passes its connection to `giveBack`. `giveBack` rolls the connection back and drops
 * it if unhealthy. It then hands the connection, or the room to open one, to the longest waiting
 * worker, or keeps it idle.
 */
#include "storage.h"

#include "access.h"
#include "clientscope.h"
#include "gatemessages.h"
#include "kverror.h"

#include <QDateTime>

#include <cmath>

namespace kv {

std::unique_ptr<ClientScope> Connection::clientScope(const CallAccess &)
{
    // Null means this backend cannot limit clients' text, so a gated call is refused.
    return nullptr;
}

void Connection::requireWritable(const QString &table, const QStringList &columns)
{
    // Without a gate `m_access` is null and every write passes.
    if (m_access)
        m_access->requireWrite(table, columns);
}

qint64 Connection::readByteLimit() const
{
    return m_access ? m_access->limits().maxReplyBytes : -1;
}

qint64 Connection::readRowLimit() const
{
    return m_access ? m_access->limits().maxRowBytes() : -1;
}

void Connection::chargeRead(qint64 bytes) const
{
    const qint64 limit = readByteLimit();
    // A limit of 0 refuses any positive byte count; with limit 1000, a count of 1001 throws.
    if (limit >= 0 && bytes > limit)
        throw Error(gate::replyTooLarge(limit));
}

void replay(const ResultSet &result, RowSink &sink)
{
    sink.begin(result.columns, qsizetype(result.rows.size()));
    for (const Row &row : result.rows) {
        sink.beginRow();
        for (const QVariant &v : row) {
            // An invalid QVariant and a null one both reach the sink as a null.
            if (!v.isValid() || v.isNull())
                sink.null();
            else
                sink.cell(v);
        }
    }
    sink.end();
}

qint64 Connection::readOnlyQuery(const QString &sql, RowSink &sink)
{
    // This default holds every row in memory before replaying them; backends that stream override
    // it.
    const ResultSet rs = readOnlyQuery(sql);
    replay(rs, sink);
    return qint64(rs.rows.size());
}

StorageError::StorageError(QString message)
    : m_message(std::move(message)), m_utf8(m_message.toUtf8())
{
}

QString Connection::quoteIdentifier(const QString &name)
{
    QString quoted = name;
    // For example, a"b becomes "a""b".
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

ConnectionPool::Lease::Lease(ConnectionPool *pool, std::unique_ptr<Connection> conn)
    : m_pool(pool), m_conn(std::move(conn))
{
}

ConnectionPool::Lease::Lease(Lease &&other) noexcept
    : m_pool(other.m_pool), m_conn(std::move(other.m_conn))
{
}

ConnectionPool::Lease::~Lease()
{
    // After `discard` the connection is null, so `giveBack` frees its room instead of keeping it.
    if (m_pool)
        m_pool->giveBack(std::move(m_conn));
}

ConnectionPool::ConnectionPool(std::shared_ptr<Storage> storage, int size)
    : m_storage(std::move(storage)), m_size(std::max(1, size))
{
}

ConnectionPool::~ConnectionPool() = default;

ConnectionPool::Lease ConnectionPool::acquire()
{
    std::unique_lock lock(m_mutex);
    // An idle connection is taken only when nobody waits, so a newcomer cannot overtake a queued
    // worker.
    if (m_waiters.empty() && !m_idle.empty()) {
        auto conn = std::move(m_idle.back());
        m_idle.pop_back();
        return Lease(this, std::move(conn));
    }
    if (m_waiters.empty() && m_open < m_size) {
        // The room is reserved under the lock, so concurrent callers never open more than
        // `m_size`.
        ++m_open;
    } else {
        // Workers wait their turn: the first to wait gets the next connection given back
        // (or the room to open one), so no call waits while later ones overtake it.
        Waiter w;
        m_waiters.push_back(&w);
        // `w` lives on this stack until it is served. The predicate guards against spurious
        // wakeups because `giveBack` sets `served` under the same lock.
        w.ready.wait(lock, [&w] { return w.served; });
        if (w.conn)
            return Lease(this, std::move(w.conn));
        // A connection was dropped: its room is this worker's.
    }
    lock.unlock();
    try {
        return Lease(this, m_storage->connect());
    } catch (...) {
        // When opening fails, the reserved room goes to the next waiter or lowers `m_open`.
        giveBack(nullptr);
        throw;
    }
}

ConnectionPool::Usage ConnectionPool::usage()
{
    std::lock_guard lock(m_mutex);
    // `inUse` is open minus idle: with 3 open and 1 idle, 2 are lent.
    return {m_size, m_open, m_open - int(m_idle.size()), int(m_waiters.size())};
}

void ConnectionPool::giveBack(std::unique_ptr<Connection> conn)
{
    if (conn) {
        // A call that failed half-way may have left its transaction open.
        conn->rollback();
        // An unhealthy connection is dropped, and its null then passes its room on like a discard.
        if (!conn->healthy())
            conn.reset();
    }
    std::lock_guard lock(m_mutex);
    if (!m_waiters.empty()) {
        // Straight to the longest waiting worker: the connection, or the room to open one.
        Waiter *w = m_waiters.front();
        m_waiters.pop_front();
        w->conn = std::move(conn);
        w->served = true;
        w->ready.notify_one();
        return;
    }
    if (conn)
        m_idle.push_back(std::move(conn));
    else
        --m_open;
}

static bool isNumber(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::LongLong: case QMetaType::Int: case QMetaType::UInt:
    case QMetaType::ULongLong: case QMetaType::Double: case QMetaType::Float:
    // Bool counts as a number, so true matches 1.
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

bool sameCell(const QVariant &stored, const QVariant &sent)
{
    const bool storedNull = !stored.isValid() || stored.isNull();
    const bool sentNull = !sent.isValid() || sent.isNull();
    if (storedNull || sentNull)
        return storedNull == sentNull;
    if (isNumber(stored) && isNumber(sent)) {
        // The compare is exact only when neither side is floating. Then bool true versus 1
        // compares 1 == 1.
        const bool exact = stored.typeId() != QMetaType::Double
                && stored.typeId() != QMetaType::Float && sent.typeId() != QMetaType::Double
                && sent.typeId() != QMetaType::Float;
        if (exact)
            return stored.toLongLong() == sent.toLongLong();
        const double a = stored.toDouble(), b = sent.toDouble();
        // The tolerance is relative. 0.1+0.2 against 0.3 differ by about 5.5e-17, which is within
        // 3e-10, so they are equal. Zero against any nonzero value is unequal.
        return a == b || std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b));
    }
    if (stored.typeId() == QMetaType::QDateTime && sent.typeId() == QMetaType::QDateTime) {
        // Dates travel as wall-clock values: compare what the clock showed.
        const QDateTime a = stored.toDateTime(), b = sent.toDateTime();
        return a.date() == b.date() && a.time() == b.time();
    }
    // If either side is a date, the other side is converted and only the dates are compared.
    if (stored.typeId() == QMetaType::QDate || sent.typeId() == QMetaType::QDate)
        return stored.toDate() == sent.toDate();
    if (stored.typeId() == QMetaType::QTime || sent.typeId() == QMetaType::QTime)
        return stored.toTime() == sent.toTime();
    if (stored.typeId() == QMetaType::QByteArray && sent.typeId() == QMetaType::QByteArray)
        return stored.toByteArray() == sent.toByteArray();
    if (isNumber(stored) != isNumber(sent)) {
        // A number read back as text (or the other way round): compare as numbers
        // when the text is one, else the two cannot be the same value.
        bool ok = false;
        // Stored 5 and sent "5.0" compare 5.0 == 5.0 and are equal; sent "abc" fails to parse and
        // is unequal.
        const double text = (isNumber(stored) ? sent : stored).toString().toDouble(&ok);
        return ok && text == (isNumber(stored) ? stored : sent).toDouble();
    }
    // Everything else is compared by its text form.
    return stored.toString() == sent.toString();
}

} // namespace kv
