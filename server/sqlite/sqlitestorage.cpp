/*
 * Runs the service's data calls against one SQLite database file. sqliteDeclaredColumn maps
 * declared column types to dataset columns, and SqliteConnection prepares, binds and steps
 * statements on one handle, returning whole result sets or streaming rows into a RowSink while
 * charging bytes against the read limit. Once clientScope() has made the gate state, every
 * statement prepared while a guard is active is checked by that guard. A client's reads are cached
 * per grant key, with their literals after WHERE turned into parameters by readShape. The storage
 * configures SQLite once per process, opens handles in WAL mode, and takes flock locks so a
 * serving process and a restore never hold the file together.
 */
#include "sqlitestorage.h"

#include "access.h"
#include "cells.h"
#include "clientscope.h"
#include "sqliteguard.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <optional>

#include <sqlite3.h>

#include "kverror.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kv {

// The upper-cased base name is tested against type families in order, so earlier tests win:
// "BIGINT" is caught by the large-integer test before the generic INT one, and "BOOLEAN" by the
// BOOL test before anything else. For example, "character(10)" becomes a fixed char of size 10,
// while "TEXT" sets *sizeFromData so the caller measures the values.
Column sqliteDeclaredColumn(const QString &declaredType, bool *sizeFromData)
{
    // Splits the text into a base name and up to two numbers in parentheses, so "DECIMAL(10, 2)"
    // gives base "DECIMAL", length 10 and scale 2. Text with other characters, such as "INT8" or
    // "NVARCHAR(MAX)", does not match, and then the whole upper-cased text is used as the base
    // with length 0.
    static const QRegularExpression shape(
            QStringLiteral(R"(^\s*([A-Z_ ]*?)\s*(?:\(\s*(\d+)\s*(?:,\s*(\d+)\s*)?\))?\s*$)"));
    Column col;
    bool fromData = false;
    const QString upper = declaredType.toUpper();
    const auto m = shape.match(upper);
    const QString base = m.hasMatch() ? m.captured(1) : upper;
    const int length = m.hasMatch() ? m.captured(2).toInt() : 0;
    const bool hasScale = m.hasMatch() && !m.captured(3).isEmpty();
    const int scale = hasScale ? m.captured(3).toInt() : 0;

    // No declared type, as for an expression column, leaves the type for the values to tell.
    if (base.isEmpty()) {
        col.type = ft_Unknown;
    } else if (base.contains(u"BOOL") || base == u"BIT") {
        col.type = ft_Boolean;
    } else if (base == u"BIGINT" || base == u"INT8" || base == u"INTEGER"
               || base == u"UNSIGNED BIG INT") {
        col.type = ft_Largeint;
    } else if (base == u"SMALLINT" || base == u"INT2" || base == u"TINYINT") {
        col.type = ft_Smallint;
    } else if (base.contains(u"INT")) {
        col.type = ft_Integer;
    } else if (base == u"DATETIME" || base.startsWith(u"TIMESTAMP")) {
        col.type = ft_DateTime;
    } else if (base == u"DATE") {
        col.type = ft_Date;
    } else if (base == u"TIME") {
        col.type = ft_Time;
    } else if (base == u"UUID" || base == u"GUID") {
        col.type = ft_WideString;
        col.size = 38;
    } else if ((base == u"CHAR" || base == u"NCHAR" || base == u"CHARACTER") && length > 0) {
        col.type = ft_FixedWideChar;
        col.size = length;
    } else if (base.contains(u"CHAR") || base.contains(u"CLOB") || base.contains(u"TEXT")) {
        col.type = ft_WideString;
        col.size = length;
        fromData = length <= 0;
    } else if (base.contains(u"BLOB") || base.contains(u"BINARY") || base == u"BYTEA") {
        col.type = ft_Blob;
    } else if (base.contains(u"REAL") || base.contains(u"FLOA") || base.contains(u"DOUB")) {
        col.type = ft_Float;
    } else if (base == u"MONEY") {
        col.type = ft_Currency;
    } else if (base == u"NUMERIC" || base == u"DECIMAL") {
        // Scale up to 4 and precision up to 18 give a BCD whose size is the scale, so
        // DECIMAL(10,2) becomes BCD of size 2. NUMERIC(12) becomes a large int, NUMERIC(20,6) or
        // NUMERIC(30) a float, and a bare NUMERIC is left for the values to tell.
        if (hasScale && scale <= 4 && length <= 18) {
            col.type = ft_BCD;
            col.size = scale;
        } else if (length > 0 && !hasScale && length <= 18) {
            col.type = ft_Largeint;
        } else if (length > 0) {
            col.type = ft_Float;
        } else {
            col.type = ft_Unknown;
        }
    } else {
        col.type = ft_Unknown;
    }
    if (sizeFromData)
        *sizeFromData = fromData;
    return col;
}

namespace {

QString errorText(sqlite3 *db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

/// A client's read in the form its statement is kept by: the text with the quoted literals
/// after its outermost WHERE made parameters, and those literals in order. The desktop
/// program writes the school code (and the like) into its queries as literals, so each
/// school's text differs; the shape is the same, prepared and checked once per connection.
/// Literals before that WHERE stay (they may name result columns), and so do all of them
/// when the text has parameters of its own or is not plainly one query.
struct ReadShape
{
    QString text;
    QStringList literals;
};

// Copies the text token by token into shape.text and swaps each eligible quoted literal for a
// numbered parameter. For example, "SELECT a FROM t WHERE s = 'X1' AND k = 'it''s'" gives "SELECT
// a FROM t WHERE s = ?1 AND k = ?2" with the literals "X1" and "it's". It returns nothing when a
// quote, bracket or block comment is left open, or when a parameter sign or semicolon starts a
// token.
std::optional<ReadShape> readShape(const QString &sql)
{
    // Past 64 literals the rest stay inline in the text, so two reads that differ only in a later
    // literal get different shapes and cache keys.
    constexpr int kMostLiterals = 64;
    ReadShape shape;
    shape.text.reserve(sql.size());
    const qsizetype n = sql.size();
    int depth = 0;
    bool afterWhere = false;
    qsizetype i = 0;
    // '$' counts as part of a word once a word has begun; a '$' that starts a token is refused at
    // the parameter test below instead.
    auto isWordChar = [](QChar c) { return c.isLetterOrNumber() || c == u'_' || c == u'$'; };
    while (i < n) {
        const QChar c = sql.at(i);
        if (c == u'\'') {
            // A blob (X'..') or any literal glued to a word stays as it is.
            const bool glued = i > 0 && isWordChar(sql.at(i - 1));
            QString value;
            qsizetype j = i + 1;
            bool closed = false;
            while (j < n) {
                if (sql.at(j) == u'\'') {
                    // A doubled quote is one quote in the value. When the literal is not made a
                    // parameter, the raw span, with both quotes and the doubling, is copied
                    // instead.
                    if (j + 1 < n && sql.at(j + 1) == u'\'') {
                        value += u'\'';
                        j += 2;
                        continue;
                    }
                    closed = true;
                    break;
                }
                value += sql.at(j++);
            }
            if (!closed)
                return std::nullopt;
            // Parameters are numbered from 1 in the order the literals appear, matching
            // bindLiterals, which binds literal i to ?(i+1).
            if (afterWhere && !glued && shape.literals.size() < kMostLiterals) {
                shape.literals << value;
                shape.text += QStringLiteral("?%1").arg(shape.literals.size());
            } else {
                shape.text += QStringView(sql).mid(i, j + 1 - i);
            }
            i = j + 1;
        } else if (c == u'"' || c == u'`' || c == u'[') {
            const QChar close = c == u'[' ? QChar(u']') : c;
            qsizetype j = sql.indexOf(close, i + 1);
            if (j < 0)
                return std::nullopt;
            shape.text += QStringView(sql).mid(i, j + 1 - i);
            i = j + 1;
        } else if (c == u'-' && i + 1 < n && sql.at(i + 1) == u'-') {
            qsizetype j = sql.indexOf(u'\n', i);
            j = j < 0 ? n : j;
            shape.text += QStringView(sql).mid(i, j - i);
            i = j;
        } else if (c == u'/' && i + 1 < n && sql.at(i + 1) == u'*') {
            const qsizetype j = sql.indexOf(QStringLiteral("*/"), i + 2);
            if (j < 0)
                return std::nullopt;
            shape.text += QStringView(sql).mid(i, j + 2 - i);
            i = j + 2;
        } else if (c == u'?' || c == u':' || c == u'@' || c == u'$' || c == u';') {
            return std::nullopt; // parameters of its own, or more than one statement
        } else if (isWordChar(c)) {
            qsizetype j = i;
            while (j < n && isWordChar(sql.at(j)))
                ++j;
            const QStringView word = QStringView(sql).mid(i, j - i);
            // Only a WHERE outside any parentheses counts, so one inside a subquery in the select
            // list or FROM leaves earlier literals alone. Once set, afterWhere stays on, so
            // literals in later clauses or in subqueries inside the WHERE also become parameters.
            if (depth == 0 && word.compare(u"WHERE", Qt::CaseInsensitive) == 0)
                afterWhere = true;
            shape.text += word;
            i = j;
        } else {
            if (c == u'(')
                ++depth;
            else if (c == u')')
                --depth;
            shape.text += c;
            ++i;
        }
    }
    return shape;
}

/// A prepared statement, finalised when it goes out of scope; one that the gate keeps for
/// later calls is only reset.
struct Statement
{
    // When kept is true the gate's cache owns the statement, so it must only be reset here;
    // finalising it would leave the cache holding a freed statement.
    sqlite3_stmt *stmt = nullptr;
    bool kept = false;
    ~Statement()
    {
        if (kept)
            sqlite3_reset(stmt);
        else
            sqlite3_finalize(stmt);
    }
};

/// Bytes a cell takes in a reply, as counted against the reply's limit.
qint64 cellBytes(sqlite3_stmt *stmt, int c)
{
    // A text or blob cell counts as 8 plus its byte length, and any other cell as 8, so a 5-byte
    // text costs 13 and an integer costs 8.
    const int type = sqlite3_column_type(stmt, c);
    return type == SQLITE_TEXT || type == SQLITE_BLOB ? 8 + sqlite3_column_bytes(stmt, c) : 8;
}

// Owns one sqlite3 handle, closed in the destructor. The gate state is made on the first
// clientScope() and reused by later calls.
class SqliteConnection : public Connection
{
public:
    explicit SqliteConnection(sqlite3 *db) : m_db(db) {}
    ~SqliteConnection() override
    {
        // The gate state, which holds the kept statements, is dropped while the handle they were
        // prepared on is still open.
        m_gate.reset();
        sqlite3_close_v2(m_db);
    }

    Dialect dialect() const override { return Dialect::Sqlite; }

    ResultSet query(const QString &sql, const QVariantList &params) override
    {
        return run(sql, params, false);
    }

    std::unique_ptr<ClientScope> clientScope(const CallAccess &access) override
    {
        // The gate's set-up of this connection is made once and kept between calls.
        if (!m_gate)
            m_gate = std::make_unique<SqliteGateState>(m_db);
        return std::make_unique<SqliteGuard>(*m_gate, access);
    }

    ResultSet readOnlyQuery(const QString &sql) override { return run(sql, {}, true); }

    // Streams rows into the sink rather than building a ResultSet. Cells are read straight from
    // SQLite when their storage class matches the column's class, and only mismatched cells are
    // converted.
    qint64 readOnlyQuery(const QString &sql, RowSink &sink) override
    {
        Statement st;
        prepare(sql, st);
        if (!sqlite3_stmt_readonly(st.stmt))
            throw StorageError(QStringLiteral("查询语句不能修改数据"));
        QList<Column> columns;
        std::vector<bool> fromData;
        std::vector<CellClass> classes;
        describe(st.stmt, columns, fromData, classes);
        // Columns whose type only the values tell need every row first; a text column
        // whose size the values tell goes with size 0, which the sink measures.
        for (int c = 0; c < columns.size(); ++c) {
            if (columns[c].type == ft_Unknown)
                return Connection::readOnlyQuery(sql, sink);
            if (fromData[c])
                columns[c].size = 0;
        }
        const int n = int(columns.size());
        sink.begin(columns, -1);
        qint64 rows = 0;
        qint64 bytes = 0;
        // A negative limit means no limit. The byte count runs across all rows, and chargeRead is
        // given the running total each time.
        const bool bounded = readByteLimit() >= 0;
        // Each cell is asked for its type once, and a text for its bytes and length once.
        struct Read
        {
            int type;
            const char *text;
            int length;
        };
        std::vector<Read> reads(static_cast<size_t>(n));
        for (;;) {
            const int rc = sqlite3_step(st.stmt);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW)
                stepFailed(rc);
            for (int c = 0; c < n; ++c) {
                Read &read = reads[size_t(c)];
                read.type = sqlite3_column_type(st.stmt, c);
                // The text pointer and length are fetched once, before any row is begun. The
                // second loop reads them back without calling SQLite again for this column, so the
                // pointer stays valid, and a chargeRead that throws leaves no half-written row in
                // the sink.
                if (read.type == SQLITE_TEXT && classes[c] == CellClass::Text) {
                    read.text = reinterpret_cast<const char *>(sqlite3_column_text(st.stmt, c));
                    read.length = sqlite3_column_bytes(st.stmt, c);
                    bytes += 8 + read.length;
                } else if (bounded) {
                    bytes += cellBytes(st.stmt, c);
                }
            }
            if (bounded)
                chargeRead(bytes);
            sink.beginRow();
            for (int c = 0; c < n; ++c) {
                const Read &read = reads[size_t(c)];
                const int storage = read.type;
                if (storage == SQLITE_NULL) {
                    sink.null();
                } else if (storage == SQLITE_TEXT && classes[c] == CellClass::Text) {
                    // Valid UTF-8 goes to the sink as a view without a copy; otherwise
                    // QString::fromUtf8 converts it, replacing the bad sequences.
                    if (isValidUtf8(read.text, read.length))
                        sink.text(QUtf8StringView(read.text, read.length));
                    else
                        sink.cell(QString::fromUtf8(read.text, read.length));
                } else if (storage == SQLITE_INTEGER && classes[c] == CellClass::Integer) {
                    sink.integer(sqlite3_column_int64(st.stmt, c));
                } else if (storage == SQLITE_FLOAT && classes[c] == CellClass::Float) {
                    sink.real(sqlite3_column_double(st.stmt, c));
                } else {
                    // Covers every mismatch, such as an integer stored in a TEXT column or text in
                    // an INTEGER column: the cell's natural value is coerced to the column's
                    // declared type.
                    sink.cell(coerceCell(cell(st.stmt, c), columns[c].type));
                }
            }
            ++rows;
        }
        sink.end();
        return rows;
    }

    // Reads every row into memory. Each cell is coerced to its column's declared type, except text
    // already in a text column and cells of columns whose type is unknown. The fromData flags are
    // handed to settleColumns once all rows are in.
    ResultSet run(const QString &sql, const QVariantList &params, bool readOnly)
    {
        Statement st;
        prepare(sql, st);
        if (readOnly && !sqlite3_stmt_readonly(st.stmt))
            throw StorageError(QStringLiteral("查询语句不能修改数据"));
        bind(st.stmt, params);
        ResultSet result;
        const int n = sqlite3_column_count(st.stmt);
        std::vector<bool> fromData;
        std::vector<CellClass> classes;
        describe(st.stmt, result.columns, fromData, classes);
        qint64 bytes = 0;
        const bool bounded = readByteLimit() >= 0;
        for (;;) {
            const int rc = sqlite3_step(st.stmt);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW)
                stepFailed(rc);
            if (bounded) {
                for (int c = 0; c < n; ++c)
                    bytes += cellBytes(st.stmt, c);
                chargeRead(bytes);
            }
            Row row(n);
            for (int c = 0; c < n; ++c) {
                QVariant v = cell(st.stmt, c);
                const TRtcFieldTypes type = result.columns[c].type;
                if (type != ft_Unknown && !(classes[c] == CellClass::Text
                                            && v.typeId() == QMetaType::QString))
                    v = coerceCell(v, type);
                row[c] = std::move(v);
            }
            result.rows.push_back(std::move(row));
        }
        settleColumns(result, fromData);
        return result;
    }

    // Any rows the statement yields are stepped through and dropped; the count returned is
    // SQLite's changes count for this handle.
    qint64 execute(const QString &sql, const QVariantList &params) override
    {
        ownWritesMayRun();
        Statement st;
        prepare(sql, st);
        bind(st.stmt, params);
        int rc;
        while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE)
            stepFailed(rc);
        return sqlite3_changes64(m_db);
    }

    void executeScript(const QString &sql) override
    {
        // Under a guard, each statement is prepared from the remaining tail and checked before it
        // runs. A stretch holding only blanks or comments prepares to a null statement and is
        // skipped.
        if (SqliteGuard *guard = activeGuard()) {
            // A client's text: statement by statement, each checked like any other.
            const QByteArray text = sql.toUtf8();
            const char *at = text.constData();
            const char *end = at + text.size();
            while (at < end) {
                Statement st;
                const char *tail = nullptr;
                if (sqlite3_prepare_v2(m_db, at, int(end - at), &st.stmt, &tail) != SQLITE_OK)
                    throw StorageError(guard->stepError(sqlite3_errcode(m_db)));
                at = tail ? tail : end;
                if (!st.stmt)
                    continue;
                guard->checkStatement(st.stmt);
                int rc;
                while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
                }
                if (rc != SQLITE_DONE)
                    stepFailed(rc);
            }
            return;
        }
        ownWritesMayRun();
        char *err = nullptr;
        if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &err) != SQLITE_OK) {
            const QString text = err ? QString::fromUtf8(err) : errorText(m_db);
            sqlite3_free(err);
            throw StorageError(text);
        }
    }

    void begin() override
    {
        ownWritesMayRun();
        // IMMEDIATE takes the write lock at the start, waiting up to the busy timeout, so a write
        // later in the transaction does not fail for want of it.
        ownTransaction("BEGIN IMMEDIATE");
    }
    void commit() override { ownTransaction("COMMIT"); }
    void rollback() noexcept override
    {
        // Rollback runs only while a transaction is open (autocommit off), and its errors are
        // swallowed to keep the noexcept promise.
        if (!sqlite3_get_autocommit(m_db)) {
            try {
                ownTransaction("ROLLBACK");
            } catch (...) {
            }
        }
    }

    // The pattern is escaped so that only names starting with "sqlite_" are excluded. For example,
    // with tables "Pupils" and "pupils", asking for "pupils" returns "pupils", while "PUPILS"
    // returns whichever row SQLite lists first. An empty string means there is no such table.
    QString findTable(const QString &name) override
    {
        // SQLite matches table names without regard to case; an exact spelling wins
        // should two differ only in case.
        const ResultSet found = query(
                QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' "
                               "AND name = ?1 COLLATE NOCASE "
                               "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"),
                {name});
        for (const Row &row : found.rows)
            if (row[0].toString() == name)
                return name;
        return found.rows.empty() ? QString() : found.rows.front()[0].toString();
    }

    QList<Column> tableColumns(const QString &table) override
    {
        const ResultSet info = query(
                QStringLiteral("SELECT name, type, \"notnull\" FROM pragma_table_info(?1)"),
                {table});
        QList<Column> cols;
        for (const Row &row : info.rows) {
            Column col = sqliteDeclaredColumn(row[1].toString());
            // A stored column needs a type, so a declared type that the mapping does not know is
            // taken as text.
            if (col.type == ft_Unknown)
                col.type = ft_WideString;
            col.name = row[0].toString();
            col.required = row[2].toLongLong() != 0;
            cols.append(col);
        }
        return cols;
    }

    QString storedTable(const QString &name) const override
    {
        // Unqualified names resolve to the temp schema first in SQLite, so "main." keeps a
        // temporary table of the same name from shadowing the stored one.
        return QStringLiteral("main.") + name;
    }

    QString placeholder(int index) const override { return QLatin1Char('?') + QString::number(index); }
    QString rowLocator() const override { return QStringLiteral("rowid"); }
    QString locatorEquals(const QString &ph) const override
    {
        return QStringLiteral("rowid = ") + ph;
    }

    QString sqlType(const Column &column) const override
    {
        return portableSqlType(column, QStringLiteral("BLOB"));
    }

private:
    // Null when no gate state exists yet or when no client call is active on it.
    SqliteGuard *activeGuard() const { return m_gate ? m_gate->active() : nullptr; }

    // The read-only mode of the last read call stays on the connection between calls; the
    // service's own writes outside a call lift it.
    void ownWritesMayRun()
    {
        if (m_gate && !m_gate->active())
            m_gate->allowWrites();
    }

    // The service's own transaction statements, which a client's call may not run itself.
    void ownTransaction(const char *sql)
    {
        // The flag is cleared before the result is checked, so a failing statement never leaves it
        // set.
        if (m_gate)
            m_gate->ownTransaction = true;
        char *err = nullptr;
        const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &err);
        if (m_gate)
            m_gate->ownTransaction = false;
        if (rc != SQLITE_OK) {
            const QString text = err ? QString::fromUtf8(err) : errorText(m_db);
            sqlite3_free(err);
            throw StorageError(text);
        }
    }

    [[noreturn]] void stepFailed(int rc)
    {
        // During a client's call the guard words the error from the result code; otherwise
        // SQLite's own message for the handle is used.
        if (SqliteGuard *guard = activeGuard())
            throw StorageError(guard->stepError(rc));
        throw StorageError(errorText(m_db));
    }

    // Only a client's reads are cached. The key is the grant key, a 0x1e separator, and the shaped
    // text (or the raw text when readShape refused), so the same text under different grants gets
    // its own checked statement. A cached statement is reset and its bindings cleared before the
    // literals are bound again.
    void prepare(const QString &sql, Statement &st)
    {
        SqliteGuard *guard = activeGuard();
        // A client's read, checked once for its role and shape, is kept for the next calls;
        // its literals are bound anew each time.
        QString key;
        std::optional<ReadShape> shape;
        if (guard && !guard->access().writes()) {
            shape = readShape(sql);
            key = guard->access().grantKey() + QChar(0x1e) + (shape ? shape->text : sql);
            if (sqlite3_stmt *kept = m_gate->cachedRead(key)) {
                sqlite3_reset(kept);
                sqlite3_clear_bindings(kept);
                st.stmt = kept;
                st.kept = true;
                if (shape)
                    bindLiterals(kept, shape->literals);
                return;
            }
        }
        // The shaped text is what gets prepared, so the literals it replaced must be bound
        // afterwards.
        const QByteArray text = (shape ? shape->text : sql).toUtf8();
        const char *tail = nullptr;
        if (sqlite3_prepare_v2(m_db, text.constData(), int(text.size()), &st.stmt, &tail)
            != SQLITE_OK)
            throw StorageError(errorText(m_db));
        if (!st.stmt)
            throw StorageError(QStringLiteral("语句为空"));
        // Whatever follows the first statement must be blank or comments: a second
        // statement would otherwise be ignored without a word.
        if (tail && *tail) {
            sqlite3_stmt *next = nullptr;
            const int rc = sqlite3_prepare_v2(m_db, tail, -1, &next, nullptr);
            const bool more = next != nullptr || rc != SQLITE_OK;
            sqlite3_finalize(next);
            if (more)
                throw StorageError(QStringLiteral("一次只能执行一条语句"));
        }
        // While a client's call runs, what it prepares is checked against its grants.
        if (guard) {
            // The check comes before keepRead, so only statements that passed it enter the cache;
            // if it throws, st is not yet kept and finalises the statement.
            guard->checkStatement(st.stmt);
            if (!key.isEmpty()) {
                m_gate->keepRead(key, st.stmt);
                // From here the cache owns the statement, and st's destructor only resets it.
                st.kept = true;
                if (shape)
                    bindLiterals(st.stmt, shape->literals);
            }
        }
    }

    void bindLiterals(sqlite3_stmt *stmt, const QStringList &literals)
    {
        for (int i = 0; i < literals.size(); ++i) {
            const QByteArray t = literals[i].toUtf8();
            // SQLITE_TRANSIENT has SQLite copy the bytes, because t goes away at the end of each
            // pass of the loop.
            if (sqlite3_bind_text64(stmt, i + 1, t.constData(), sqlite3_uint64(t.size()),
                                    SQLITE_TRANSIENT, SQLITE_UTF8)
                != SQLITE_OK)
                throw StorageError(errorText(m_db));
        }
    }

    // More values than the statement's parameters are refused. Fewer are allowed, and SQLite
    // leaves any unbound parameter NULL. Each value first passes through storedTemporalText; an
    // invalid or null value binds NULL, and any type not listed binds as the UTF-8 of its
    // toString().
    void bind(sqlite3_stmt *stmt, const QVariantList &params)
    {
        if (params.size() > sqlite3_bind_parameter_count(stmt))
            throw StorageError(QStringLiteral("语句的参数个数不符"));
        for (int i = 0; i < params.size(); ++i) {
            const QVariant v = storedTemporalText(params[i]);
            const int at = i + 1;
            int rc;
            if (!v.isValid() || v.isNull()) {
                rc = sqlite3_bind_null(stmt, at);
            } else {
                switch (v.typeId()) {
                case QMetaType::Bool:
                    rc = sqlite3_bind_int(stmt, at, v.toBool() ? 1 : 0);
                    break;
                case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong:
                case QMetaType::ULongLong:
                    rc = sqlite3_bind_int64(stmt, at, v.toLongLong());
                    break;
                case QMetaType::Double: case QMetaType::Float:
                    rc = sqlite3_bind_double(stmt, at, v.toDouble());
                    break;
                case QMetaType::QByteArray: {
                    const QByteArray b = v.toByteArray();
                    rc = sqlite3_bind_blob64(stmt, at, b.constData(), b.size(),
                                             SQLITE_TRANSIENT);
                    break;
                }
                default: {
                    const QByteArray t = v.toString().toUtf8();
                    rc = sqlite3_bind_text64(stmt, at, t.constData(), t.size(),
                                             SQLITE_TRANSIENT, SQLITE_UTF8);
                    break;
                }
                }
            }
            if (rc != SQLITE_OK)
                throw StorageError(errorText(m_db));
        }
    }

    // Column names, tables and origins are read from the prepared statement before it runs. An
    // expression column has no declared type, so it maps to an unknown type, and its table and
    // origin stay empty.
    void describe(sqlite3_stmt *stmt, QList<Column> &columns, std::vector<bool> &fromData,
                  std::vector<CellClass> &classes)
    {
        const int n = sqlite3_column_count(stmt);
        fromData.assign(size_t(n), false);
        classes.assign(size_t(n), CellClass::Text);
        for (int c = 0; c < n; ++c) {
            const char *decl = sqlite3_column_decltype(stmt, c);
            bool measure = false;
            Column col = sqliteDeclaredColumn(decl ? QString::fromUtf8(decl) : QString(),
                                              &measure);
            col.name = QString::fromUtf8(sqlite3_column_name(stmt, c));
            col.required = notNull(stmt, c);
            if (const char *t = sqlite3_column_table_name(stmt, c))
                col.table = QString::fromUtf8(t);
            if (const char *o = sqlite3_column_origin_name(stmt, c))
                col.origin = QString::fromUtf8(o);
            fromData[c] = measure;
            classes[c] = cellClass(col.type);
            columns.append(col);
        }
    }

    // Only a column taken straight from a table can be marked required; expression columns, and
    // any whose metadata lookup fails, count as nullable.
    bool notNull(sqlite3_stmt *stmt, int c)
    {
        const char *table = sqlite3_column_table_name(stmt, c);
        const char *origin = sqlite3_column_origin_name(stmt, c);
        const char *dbName = sqlite3_column_database_name(stmt, c);
        if (!table || !origin)
            return false;
        int isNotNull = 0, primary = 0, autoinc = 0;
        if (sqlite3_table_column_metadata(m_db, dbName, table, origin, nullptr, nullptr,
                                          &isNotNull, &primary, &autoinc) != SQLITE_OK)
            return false;
        return isNotNull != 0;
    }

    // A NULL cell gives an invalid QVariant, and integers come back as qint64.
    static QVariant cell(sqlite3_stmt *stmt, int c)
    {
        switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER:
            return qint64(sqlite3_column_int64(stmt, c));
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt, c);
        case SQLITE_TEXT:
            return QString::fromUtf8(
                    reinterpret_cast<const char *>(sqlite3_column_text(stmt, c)),
                    sqlite3_column_bytes(stmt, c));
        case SQLITE_BLOB:
            return QByteArray(static_cast<const char *>(sqlite3_column_blob(stmt, c)),
                              sqlite3_column_bytes(stmt, c));
        default:
            return {};
        }
    }

    sqlite3 *m_db;
    // Null until the first clientScope(); while it is null, no statement is checked or cached.
    std::unique_ptr<SqliteGateState> m_gate;
};

} // namespace

// The static initialiser runs once per process however many storages are made. SQLite refuses the
// setting once it has started, and then initialisation is left to SQLite itself.
SqliteStorage::SqliteStorage(QString path, bool create)
    : m_path(std::move(path)), m_create(create)
{
    // Memory statistics take a global mutex on every allocation, which every worker would
    // then queue on; the service does not read them. Only possible before SQLite starts.
    static const int configured = [] {
        if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK)
            return 0;
        sqlite3_initialize();
        return 1;
    }();
    Q_UNUSED(configured);
}

void SqliteStorage::setSynchronous(const QString &mode)
{
    const QString upper = mode.trimmed().toUpper();
    if (upper != QLatin1String("FULL") && upper != QLatin1String("NORMAL"))
        throw StorageError(QStringLiteral("SQLite 的同步方式只能是 FULL 或 NORMAL：%1").arg(mode));
    m_synchronous = upper;
}

std::unique_ptr<Connection> SqliteStorage::connect()
{
    // Without create, a missing file is reported with its path before SQLite is asked to open it.
    if (!m_create && !QFileInfo::exists(m_path))
        throw StorageError(QStringLiteral("数据库文件不存在：%1").arg(m_path));
    sqlite3 *db = nullptr;
    // NOMUTEX turns off SQLite's per-handle mutex, so each connection must be used by one thread
    // at a time.
    const int flags = SQLITE_OPEN_READWRITE | (m_create ? SQLITE_OPEN_CREATE : 0)
            | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(m_path.toUtf8().constData(), &db, flags, nullptr) != SQLITE_OK) {
        // SQLite hands back a handle carrying the error message unless memory ran out, in which
        // case the handle is null.
        const QString text = db ? errorText(db) : QStringLiteral("out of memory");
        sqlite3_close_v2(db);
        throw StorageError(text);
    }
    auto conn = std::make_unique<SqliteConnection>(db);
    // Waits up to 10 seconds for another connection's lock before a statement fails as busy.
    // Extended result codes make the codes that reach stepFailed carry the finer reason.
    sqlite3_busy_timeout(db, 10000);
    hardenSqliteConnection(db);
    sqlite3_extended_result_codes(db, 1);
    conn->executeScript(QStringLiteral(
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=%1; PRAGMA foreign_keys=ON;")
                                .arg(m_synchronous));
    return conn;
}

void holdServedDatabase(const QString &path)
{
    // The descriptor stays open for the life of the process: closing a second descriptor of
    // the file would drop SQLite's own (POSIX) locks of this process.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return; // a missing file is reported by the storage itself
    // The shared lock is taken without waiting: it fails only while another process holds the
    // exclusive lock that holdDatabaseForRestore takes, and the descriptor is closed before the
    // error is thrown.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        throw Error(QStringLiteral("数据库 %1 正在被恢复（kalvento-admin restore），请等它完成后再启动服务")
                    .arg(path));
    }
}

// Returns -2 when the file cannot be opened and -1 when any process serving it holds the shared
// lock. Otherwise it returns the open descriptor, whose exclusive lock lasts until the caller
// closes it.
int holdDatabaseForRestore(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -2;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace kv
