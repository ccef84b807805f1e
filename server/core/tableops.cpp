/*
 * Applies a client's change log to a stored table, creates and fills new tables from a query
 * result or a sent dataset, copies fields from one query's rows into the stored table behind
 * another query, and groups a query's rows into a summary. Every path that writes runs its
 * statements through inTransaction, so one failing step undoes all of its writes. ChangeApplier
 * checks the whole log and resolves its fields and key before any SQL runs. apply then walks the
 * action codes in order, each consuming one or two image rows. Access is checked through
 * requireWritable before writes, and the source SQL texts are run through readOnlyQuery.
 */
#include "tableops.h"

#include "access.h"
#include "cells.h"
#include "gatemessages.h"
#include "kverror.h"
#include "lists.h"
#include "rtccells.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <map>

namespace kv {

namespace {

/// A name that needs no quoting in either database; such names are written bare so that
/// they fold the same way as the unquoted names in the clients' own SQL.
bool isPlainName(const QString &name)
{
    // The pattern allows a letter or underscore and then up to 62 more characters, so at most 63.
    // "Order_2" matches and is written bare, while "2nd" or "a-b" fail and get quoted.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]{0,62}$"));
    return plain.match(name).hasMatch();
}

QString sqlName(const QString &name)
{
    // Only createAndFill writes names through this. The other statements here always quote their
    // names.
    return isPlainName(name) ? name : Connection::quoteIdentifier(name);
}

/// Position of a name in a list of columns: the exact spelling first, then ignoring case.
int findColumn(const QList<Column> &columns, const QString &name)
{
    // The exact pass comes first so that with columns "Name" and "NAME", a search for "NAME" finds
    // the second one rather than the first case-insensitive hit.
    for (int i = 0; i < columns.size(); ++i)
        if (columns[i].name == name)
            return i;
    for (int i = 0; i < columns.size(); ++i)
        if (columns[i].name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    // Callers treat a negative result as "not in this list".
    return -1;
}

/// The stored spelling of a table that a call names; the name comes normalised
/// (normalTableName) by the caller, so that the gate checked the same name.
QString storedTable(Connection &conn, const QString &name)
{
    // An empty name is refused without asking the connection, and an empty result from findTable
    // counts as "no such table".
    const QString stored = name.isEmpty() ? QString() : conn.findTable(name);
    if (stored.isEmpty())
        throw Error(QStringLiteral("数据表“%1”不存在").arg(name));
    return stored;
}

void checkNewTableName(Connection &conn, const QString &name)
{
    // Refuses blank names, names with leading or trailing whitespace, and names longer than 63
    // characters, the same bound that isPlainName keeps.
    if (name.trimmed().isEmpty() || name != name.trimmed() || name.size() > 63)
        throw Error(QStringLiteral("表名“%1”无效").arg(name));
    for (const QChar ch : name)
        if (ch.category() == QChar::Other_Control)
            throw Error(QStringLiteral("表名无效"));
    // Checked last, after the name itself is known to be well formed.
    if (!conn.findTable(name).isEmpty())
        throw Error(QStringLiteral("数据表“%1”已存在").arg(name));
}

/// Runs a function inside a transaction; any failure undoes everything.
template<typename F>
auto inTransaction(Connection &conn, F &&work)
{
    // The result is returned only after commit succeeds. Any exception, including one thrown by
    // commit, rolls back and rethrows the original. Because of the auto result, work must return a
    // value.
    conn.begin();
    try {
        auto result = work();
        conn.commit();
        return result;
    } catch (...) {
        conn.rollback();
        throw;
    }
}

bool isNullCell(const QVariant &v)
{
    // An absent variant and a null one both stand for SQL NULL.
    return !v.isValid() || v.isNull();
}

/// Whether a stored cell holds the value of the before-image. Pictures are stored with an
/// 8-byte header (count 1, type 256, length of the rest, little-endian) that the client
/// leaves out of its row images, so a stored picture also matches its bytes without it.
bool holdsImageValue(const QVariant &stored, const QVariant &sent)
{
    // The header fallback below applies only when both sides are byte arrays.
    if (sameCell(stored, sent))
        return true;
    if (stored.typeId() != QMetaType::QByteArray || sent.typeId() != QMetaType::QByteArray)
        return false;
    const QByteArray b = stored.toByteArray();
    // A value shorter than the header cannot carry one.
    if (b.size() < 8)
        return false;
    const auto *h = reinterpret_cast<const unsigned char *>(b.constData());
    // Assembles the little-endian length from bytes 4 to 7. For example, bytes 0x10,0,0,0 give 16,
    // so a 24-byte stored value matches a 16-byte image when its first four bytes are the expected
    // prefix.
    const quint32 length = quint32(h[4]) | quint32(h[5]) << 8 | quint32(h[6]) << 16
            | quint32(h[7]) << 24;
    return h[0] == 1 && h[1] == 0 && h[2] == 0 && h[3] == 1 && length == quint32(b.size() - 8)
            && b.mid(8) == sent.toByteArray();
}

/// Key columns whose values the database compares exactly as we do: text, integers and
/// flags. Others (floats, dates, bytes) are compared here after reading.
bool comparesExactly(TRtcFieldTypes type)
{
    // locate uses this to decide which key columns go into its WHERE clause.
    const CellClass c = cellClass(type);
    return c == CellClass::Text || c == CellClass::Integer || c == CellClass::Boolean;
}

// Pairs a field of the change log with the table column it writes, so both datasets can be indexed
// without looking names up again.
struct LogField
{
    int logIndex;        // position in the change log's dataset
    int tableIndex;      // position among the table's columns
};

// Turns one change log into SQL against one table. The constructor rejects a malformed log and
// resolves fields and key before any write. m_images points into the delta, so the delta must
// outlive the applier; applyChanges keeps both within one call.
class ChangeApplier
{
public:
    // readLog runs before the table is looked up, so a malformed log is reported even when the
    // table name is also wrong.
    ChangeApplier(Connection &conn, const QString &table, const QString &keyfields,
                  const RtcValue &delta)
        : m_conn(conn)
    {
        readLog(delta);
        m_table = storedTable(conn, table);
        m_columns = conn.tableColumns(m_table);
        // Fields the table does not have (local extra fields of the client's table, or
        // columns of a joined query) are neither compared nor written.
        // A column named twice in the log (a query that selects it twice) is taken from
        // its first field.
        QSet<int> taken;
        // Example: log fields ID, name, Name, extra against columns id, name. ID maps to id and
        // name maps to name. Name resolves again to name and is skipped as already taken, and
        // extra has no column.
        for (int f = 0; f < m_images->fieldCount(); ++f) {
            const int t = findColumn(m_columns, m_images->field(f).name);
            if (t >= 0 && !taken.contains(t)) {
                taken.insert(t);
                m_fields.push_back({f, t});
            }
        }
        // An empty action list passes even with no matching fields, since nothing will be written.
        if (m_fields.empty() && !m_actions.empty())
            throw Error(QStringLiteral("变更记录中没有数据表“%1”的字段").arg(m_table));
        // For a client's call, password columns are neither compared (a stored password is
        // not something a change may probe) nor written (checked per write below).
        if (const CallAccess *access = conn.callAccess()) {
            // Password columns move from m_fields to m_hidden. refuseHiddenValues can still
            // inspect them, but locate and modify never see them. Because this runs before
            // chooseKey, naming a password column as key reports it as missing from the log.
            m_fields.erase(std::remove_if(m_fields.begin(), m_fields.end(),
                                          [&](const LogField &f) {
                                              if (!access->isPasswordColumn(
                                                      m_columns[f.tableIndex].name))
                                                  return false;
                                              m_hidden.push_back(f);
                                              return true;
                                          }),
                           m_fields.end());
            // The table as stored is the one checked: a grant on another spelling of it
            // does not open it.
            m_conn.requireWritable(m_table, {});
        }
        chooseKey(keyfields);
    }

    // row walks the image rows in step with the actions. Actions [1,2,3] insert row 0, modify row
    // 1 into row 2, and delete row 3. readLog allows only codes 1 to 3, so the switch covers every
    // action.
    qint64 apply()
    {
        qint64 written = 0;
        qsizetype row = 0;
        for (const int action : m_actions) {
            switch (action) {
            case 1: written += insert(row); row += 1; break;
            case 2: written += modify(row, row + 1); row += 2; break;
            case 3: written += remove(row); row += 1; break;
            }
        }
        return written;
    }

private:
    // The log must be a two-element array: an array of action codes, then a dataset of row images.
    void readLog(const RtcValue &delta)
    {
        const auto bad = [] {
            return Error(QStringLiteral("变更记录格式错误：应为[动作列表, 数据集]"));
        };
        if (delta.type() != rtc_Array || delta.asArray().count() != 2)
            throw bad();
        const RtcValue &codes = delta.asArray().at(0);
        const RtcValue &images = delta.asArray().at(1);
        if (codes.type() != rtc_Array || images.type() != rtc_DataSet)
            throw bad();
        qsizetype needed = 0;
        for (const RtcValue &code : codes.asArray()) {
            if (code.type() != rtc_Integer && code.type() != rtc_LargeInt)
                throw bad();
            // Both integer kinds are read as 64-bit before the range check.
            const qint64 c = code.asLargeInt();
            if (c < 1 || c > 3)
                throw Error(QStringLiteral("变更记录中有未知的动作代码 %1").arg(c));
            m_actions.push_back(int(c));
            // A modification consumes a before and an after image. Codes [1,2] therefore need 3
            // rows, and checking this here keeps apply from reading past the dataset.
            needed += c == 2 ? 2 : 1;
        }
        m_images = &images.asDataSet();
        if (needed != m_images->rowCount())
            throw Error(QStringLiteral("变更记录的行数 %1 与动作要求的 %2 不符")
                                .arg(m_images->rowCount()).arg(needed));
    }

    // The key is taken from the explicit list if one is given, otherwise from a column named _id,
    // otherwise from every field.
    void chooseKey(const QString &keyfields)
    {
        const QStringList names = splitList(keyfields);
        if (!names.isEmpty()) {
            for (const QString &name : names) {
                // A missing column gives t = -1, which matches no tableIndex, so both an unknown
                // name and a column absent from the log reach the same error.
                const int t = findColumn(m_columns, name);
                auto it = std::find_if(m_fields.begin(), m_fields.end(),
                                       [t](const LogField &f) { return f.tableIndex == t; });
                if (t < 0 || it == m_fields.end())
                    throw Error(QStringLiteral("键字段“%1”不在数据表“%2”或变更记录中")
                                        .arg(name, m_table));
                m_key.push_back(*it);
            }
            m_explicitKey = true;
            return;
        }
        // The first field whose column is named _id, compared ignoring case, becomes the sole key.
        for (const LogField &f : m_fields)
            if (m_columns[f.tableIndex].name.compare(QLatin1String("_id"),
                                                     Qt::CaseInsensitive) == 0) {
                m_key.push_back(f);
                m_explicitKey = true;
                return;
            }
        // No key and no _id: the row is the one that holds every value of the before-image.
        m_key = m_fields;
        m_explicitKey = false;
    }

    QVariant cell(qsizetype row, const LogField &f) const
    {
        // Converts the log cell to the stored column's type, so comparisons and statement
        // parameters use the table's types.
        return fromRtcCell(m_images->value(row, f.logIndex), m_columns[f.tableIndex].type);
    }

    QString keyText(qsizetype row) const
    {
        // Used only in error messages, for example "id=7, code=A".
        QStringList parts;
        for (const LogField &f : m_key)
            parts << QStringLiteral("%1=%2").arg(m_columns[f.tableIndex].name,
                                                 cell(row, f).toString());
        return parts.join(QStringLiteral(", "));
    }

    Error conflict(qsizetype row) const
    {
        // Built here but thrown by the callers. Its message says none of the save was done, which
        // holds because applyChanges runs the whole log in one transaction.
        return Error(QStringLiteral("保存冲突：数据表“%1”中键为 %2 的记录已被修改或删除，"
                                    "本次保存的全部更改都未执行")
                             .arg(m_table, keyText(row)));
    }

    /// Refuses the write when the image gives a password column a value (an insert) or
    /// changes it (a modification): such columns are never written through a call.
    void refuseHiddenValues(qsizetype row, qsizetype before = -1) const
    {
        for (const LogField &f : m_hidden) {
            const QVariant v = cell(row, f);
            // For an insert, any non-null value counts as written. For a modification, only a
            // value that differs from the before-image counts, so an unchanged password column is
            // never checked.
            const bool written = before < 0 ? !isNullCell(v) : !sameCell(cell(before, f), v);
            if (written)
                m_conn.requireWritable(m_table, {m_columns[f.tableIndex].name});
        }
    }

    QStringList columnNames(const QStringList &quoted) const
    {
        // The access check wants stored spellings, so each field's column is quoted again and
        // matched against the quoted names used in the statement.
        QStringList out;
        for (const LogField &f : m_fields)
            if (quoted.contains(Connection::quoteIdentifier(m_columns[f.tableIndex].name)))
                out << m_columns[f.tableIndex].name;
        return out;
    }

    qint64 insert(qsizetype row)
    {
        refuseHiddenValues(row);
        QStringList names, marks;
        QVariantList values;
        for (const LogField &f : m_fields) {
            const QVariant v = cell(row, f);
            if (isNullCell(v))
                continue; // absent from the image: the column's default applies
            names << Connection::quoteIdentifier(m_columns[f.tableIndex].name);
            values << v;
            // Placeholders are numbered by the count of bound values, starting at 1.
            marks << m_conn.placeholder(int(values.size()));
        }
        // Only the columns that actually receive a value are checked.
        m_conn.requireWritable(m_table, columnNames(names));
        const QString target = Connection::quoteIdentifier(m_table);
        // When every cell is null, the row is inserted with all defaults.
        if (names.isEmpty())
            return m_conn.execute(QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(target));
        return m_conn.execute(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                      .arg(target, names.join(QLatin1Char(',')),
                                           marks.join(QLatin1Char(','))),
                              values);
    }

    /// The locator of the stored row that the before-image describes; raises the conflict
    /// error when it is gone or no longer holds the before-image's values.
    QVariant locate(qsizetype before)
    {
        // The locator is selected first and every log field after it in m_fields order; the stored
        // lambda relies on that order to find each column.
        QStringList select{m_conn.rowLocator()};
        for (const LogField &f : m_fields)
            select << Connection::quoteIdentifier(m_columns[f.tableIndex].name);
        QStringList where;
        QVariantList params;
        // Only key columns that compare exactly filter in SQL, and the others are checked after
        // reading. If none qualifies, the query reads the whole table.
        for (const LogField &f : m_key) {
            if (!comparesExactly(m_columns[f.tableIndex].type))
                continue;
            const QString name = Connection::quoteIdentifier(m_columns[f.tableIndex].name);
            const QVariant v = cell(before, f);
            // A null key needs IS NULL because "= NULL" matches nothing.
            if (isNullCell(v)) {
                where << name + QStringLiteral(" IS NULL");
            } else {
                params << v;
                where << name + QStringLiteral(" = ") + m_conn.placeholder(int(params.size()));
            }
        }
        QString sql = QStringLiteral("SELECT %1 FROM %2")
                .arg(select.join(QLatin1Char(',')), Connection::quoteIdentifier(m_table));
        if (!where.isEmpty())
            sql += QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
        sql += m_conn.lockSuffix();
        const ResultSet found = m_conn.query(sql, params);

        // Position of each log field among the selected columns: 1 + its order.
        auto stored = [&](const Row &r, const LogField &f) {
            // Key fields are copies of m_fields entries, so the search always finds them. The
            // stored value is coerced to the column type before comparing.
            const auto at = std::find_if(m_fields.begin(), m_fields.end(),
                                         [&](const LogField &g) { return g.logIndex == f.logIndex; });
            return coerceCell(r[1 + (at - m_fields.begin())], m_columns[f.tableIndex].type);
        };
        std::vector<const Row *> candidates;
        // Every key field is compared again in code, including floats, dates and bytes left out of
        // the WHERE clause. holdsImageValue lets a stored picture match its image without the
        // header.
        for (const Row &r : found.rows) {
            bool match = true;
            for (const LogField &f : m_key)
                match = match && holdsImageValue(stored(r, f), cell(before, f));
            if (match)
                candidates.push_back(&r);
        }
        if (candidates.empty())
            throw conflict(before);
        // With a named or _id key, two matching rows mean the key does not pick one row. Without a
        // key, every matching row holds the same key values, so the first is used.
        if (m_explicitKey && candidates.size() > 1)
            throw Error(QStringLiteral("数据表“%1”中键为 %2 的记录不止一条，无法确定要保存的记录")
                                .arg(m_table, keyText(before)));
        const Row &r = *candidates.front();
        // A change to any field since the before-image is a conflict, not just a change to the
        // key.
        for (const LogField &f : m_fields)
            if (!holdsImageValue(stored(r, f), cell(before, f)))
                throw conflict(before);
        // The locator pins the exact row for the following UPDATE or DELETE.
        return r[0];
    }

    qint64 modify(qsizetype before, qsizetype after)
    {
        // The after row is checked against the before row as its baseline, before anything is
        // located.
        refuseHiddenValues(after, before);
        // Locating comes first, so a modification that changes nothing still raises a conflict
        // when the row has gone or changed.
        const QVariant locator = locate(before);
        QStringList sets;
        QVariantList params;
        // Only cells that differ are set. Before {name A, qty 1} and after {name A, qty 2} set qty
        // alone.
        for (const LogField &f : m_fields) {
            const QVariant now = cell(after, f);
            if (sameCell(cell(before, f), now))
                continue;
            params << now;
            sets << Connection::quoteIdentifier(m_columns[f.tableIndex].name)
                            + QStringLiteral(" = ") + m_conn.placeholder(int(params.size()));
        }
        if (sets.isEmpty())
            return 0;
        // Recomputes the changed columns by their stored names for the access check.
        QStringList changed;
        for (const LogField &f : m_fields)
            if (!sameCell(cell(before, f), cell(after, f)))
                changed << m_columns[f.tableIndex].name;
        m_conn.requireWritable(m_table, changed);
        // The locator is bound last, numbered after the SET values.
        params << locator;
        const qint64 n = m_conn.execute(
                QStringLiteral("UPDATE %1 SET %2 WHERE %3")
                        .arg(Connection::quoteIdentifier(m_table), sets.join(QLatin1Char(',')),
                             m_conn.locatorEquals(m_conn.placeholder(int(params.size())))),
                params);
        // Any count other than exactly one is a conflict, and the exception rolls back the whole
        // log.
        if (n != 1)
            throw conflict(before);
        return n;
    }

    qint64 remove(qsizetype before)
    {
        // A deletion needs write access to the table itself, checked before locating.
        m_conn.requireWritable(m_table, {});
        const QVariant locator = locate(before);
        const qint64 n = m_conn.execute(
                QStringLiteral("DELETE FROM %1 WHERE %2")
                        .arg(Connection::quoteIdentifier(m_table),
                             m_conn.locatorEquals(m_conn.placeholder(1))),
                {locator});
        if (n != 1)
            throw conflict(before);
        return n;
    }

    Connection &m_conn;
    QString m_table;
    QList<Column> m_columns;
    // Action codes in log order, each 1, 2 or 3 after readLog.
    std::vector<int> m_actions;
    // Not owned; points into the delta given to the constructor.
    const RtcDataSet *m_images = nullptr;
    std::vector<LogField> m_hidden; // password columns of the log (client's calls only)
    // Log fields with a table column, in log order, minus password columns on a client's call.
    std::vector<LogField> m_fields;
    // Copies of m_fields entries that identify the stored row.
    std::vector<LogField> m_key;
    bool m_explicitKey = false;
};

/// Creates a table with the given columns (names checked, quoted where needed) and fills it.
qint64 createAndFill(Connection &conn, const QString &table, QList<Column> columns,
                     const std::vector<Row> &rows)
{
    // A table without columns cannot be created.
    if (columns.isEmpty())
        throw Error(QStringLiteral("新表“%1”没有字段").arg(table));
    QStringList defs, names, marks;
    QSet<QString> seen;
    for (int c = 0; c < columns.size(); ++c) {
        Column &col = columns[c];
        if (col.name.trimmed().isEmpty())
            throw Error(QStringLiteral("新表“%1”的第 %2 个字段没有名字").arg(table).arg(c + 1));
        // Names are compared in lower case, so "Qty" and "qty" count as the same name.
        if (seen.contains(col.name.toLower()))
            throw Error(QStringLiteral("新表“%1”的字段“%2”重复").arg(table, col.name));
        seen.insert(col.name.toLower());
        // Text sizes grow to the longest string sent. A declared size of 10 with a 25-character
        // value becomes 25.
        if (cellClass(col.type) == CellClass::Text) {
            // A declared size never cuts a value that is longer.
            for (const Row &r : rows)
                if (r[c].typeId() == QMetaType::QString)
                    col.size = std::max(col.size, int(r[c].toString().size()));
        }
        // sqlType receives the column after any widening above.
        defs << sqlName(col.name) + QLatin1Char(' ') + conn.sqlType(col);
        names << sqlName(col.name);
        marks << conn.placeholder(c + 1);
    }
    QStringList plainNames;
    for (const Column &col : std::as_const(columns))
        plainNames << col.name;
    // Every column is checked for write access before anything is created.
    conn.requireWritable(table, plainNames);
    const QString target = sqlName(table);
    // The CREATE and every insert share one transaction, so a failing row rolls back the
    // statements issued with it.
    return inTransaction(conn, [&] {
        conn.executeScript(QStringLiteral("CREATE TABLE %1 (%2)")
                                   .arg(target, defs.join(QStringLiteral(", "))));
        const QString insert = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                .arg(target, names.join(QLatin1Char(',')), marks.join(QLatin1Char(',')));
        qint64 n = 0;
        for (const Row &r : rows)
            n += conn.execute(insert, QVariantList(r.begin(), r.end()));
        return n;
    });
}

/// A row key that equal values share (1 and 1.0 included).
QString keyPart(const QVariant &v)
{
    // Null gets a marker of its own, so it never keys the same as an empty text.
    if (isNullCell(v))
        return QStringLiteral("\x01");
    switch (v.typeId()) {
    case QMetaType::Double: {
        const double d = v.toDouble();
        // Whole doubles below 9e15 become integer text, so 1.0 keys as "1" like the integer 1.
        // Other doubles use 17 significant digits so that distinct values stay distinct.
        if (d == std::trunc(d) && std::fabs(d) < 9e15)
            return QString::number(qint64(d));
        return QString::number(d, 'g', 17);
    }
    case QMetaType::Bool:
        // Bools key as 1 and 0 so they meet integer 1 and 0.
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::QDateTime:
        // A fixed format with milliseconds.
        return v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    default:
        return v.toString();
    }
}

QString rowKey(const Row &row, const std::vector<int> &columns)
{
    QString key;
    for (int c : columns)
        key += keyPart(row[c]) + QChar(0x1f);
    return key;
}

int requireColumn(const ResultSet &rs, const QString &name, const QString &which)
{
    // which names the query in the error message.
    const int i = findColumn(rs.columns, name);
    if (i < 0)
        throw Error(QStringLiteral("%1中没有字段“%2”").arg(which, name));
    return i;
}

} // namespace

qint64 applyChanges(Connection &conn, const QString &table, const QString &keyfields,
                    const RtcValue &delta)
{
    // The applier is built inside the transaction, so an error while reading the log or checking
    // access also rolls back.
    return inTransaction(conn, [&] {
        ChangeApplier applier(conn, table, keyfields, delta);
        return applier.apply();
    });
}

qint64 queryIntoNewTable(Connection &conn, const QString &table, const QString &sql,
                         const QString &constValues)
{
    // The name is checked before the query runs.
    checkNewTableName(conn, table);
    ResultSet rs = conn.readOnlyQuery(sql);
    QList<Column> columns;
    for (Column c : rs.columns) {
        // Columns are made optional so that nulls in the result can be stored.
        c.required = false;
        columns << c;
    }
    // Each "name=value" item adds a text column carrying the same value on every row. "src=north"
    // adds column src of size 5; an empty value still gets size 1.
    for (const QString &item : splitList(constValues)) {
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        // A missing '=' or an empty name is refused. The value is everything after the first '=',
        // so "a=b=c" gives "b=c".
        const QString name = eq < 0 ? QString() : item.left(eq).trimmed();
        if (name.isEmpty())
            throw Error(QStringLiteral("常量“%1”应写成 名称=值").arg(item));
        const QString value = item.mid(eq + 1).trimmed();
        // columns already holds earlier constants, so a repeated constant name is refused too.
        if (findColumn(columns, name) >= 0)
            throw Error(QStringLiteral("常量字段“%1”与查询的字段重名").arg(name));
        columns << Column{name, ft_WideString, int(std::max<qsizetype>(1, value.size())),
                          false, {}, {}};
        for (Row &r : rs.rows)
            r.push_back(value);
    }
    return createAndFill(conn, table, columns, rs.rows);
}

qint64 dataSetIntoNewTable(Connection &conn, const QString &table, const RtcDataSet &data)
{
    checkNewTableName(conn, table);
    QList<Column> columns;
    for (const RtcFieldDef &f : data.fields())
        columns << Column{f.name, f.type, f.size, false, {}, {}};
    std::vector<Row> rows;
    rows.reserve(size_t(data.rowCount()));
    for (qsizetype r = 0; r < data.rowCount(); ++r) {
        Row row(columns.size());
        for (int c = 0; c < columns.size(); ++c)
            row[c] = fromRtcCell(data.value(r, c), columns[c].type);
        rows.push_back(std::move(row));
    }
    return createAndFill(conn, table, columns, rows);
}

qint64 mergeIntoLeft(Connection &conn, const QString &leftSql, const QString &rightSql,
                     const QString &keyfields, const QString &writefields)
{
    // Each pair names a left column and its right counterpart. Keys match rows, and writes copy
    // right values into left columns.
    const QList<NamePair> keys = splitPairs(keyfields);
    const QList<NamePair> writes = splitPairs(writefields);
    if (keys.isEmpty())
        throw Error(QStringLiteral("没有给出键字段"));
    if (writes.isEmpty())
        throw Error(QStringLiteral("没有给出要写入的字段"));
    // Both texts are queries and may not write; they are read before the writing starts.
    const ResultSet left = conn.readOnlyQuery(leftSql);
    const ResultSet right = conn.readOnlyQuery(rightSql);
    return inTransaction(conn, [&] {
        std::vector<int> lk, rk, lw, rw;
        for (const NamePair &p : keys) {
            lk.push_back(requireColumn(left, p.left, QStringLiteral("左查询")));
            rk.push_back(requireColumn(right, p.right, QStringLiteral("右查询")));
        }
        for (const NamePair &p : writes) {
            lw.push_back(requireColumn(left, p.left, QStringLiteral("左查询")));
            rw.push_back(requireColumn(right, p.right, QStringLiteral("右查询")));
        }
        // Every key and written field must be a plain column of one stored table: that
        // table is the one written.
        QString table;
        // All key and written columns must carry a source table and column name and share one
        // table; that table is written.
        for (const std::vector<int> *list : {&lk, &lw})
            for (int c : *list) {
                const Column &col = left.columns[c];
                if (col.table.isEmpty() || col.origin.isEmpty())
                    throw Error(QStringLiteral("左查询的字段“%1”不是数据表的字段")
                                        .arg(col.name));
                if (table.isEmpty())
                    table = col.table;
                else if (table != col.table)
                    throw Error(QStringLiteral("左查询的键字段和写入字段须来自同一个数据表"));
            }
        QStringList targets;
        for (int c : lw)
            targets << left.columns[c].origin;
        // Access is checked on the stored column names, not on the query's labels.
        conn.requireWritable(table, targets);
        // The stored types are used to convert right-hand values before binding.
        const QList<Column> stored = conn.tableColumns(table);

        // Right rows are indexed by key, and a duplicate key is refused rather than picking one
        // row. Left rows without a match are skipped.
        QHash<QString, const Row *> byKey;
        for (const Row &r : right.rows) {
            const QString key = rowKey(r, rk);
            if (byKey.contains(key))
                throw Error(QStringLiteral("右查询中有键值相同的多行，无法确定写入哪一行"));
            byKey.insert(key, &r);
        }
        // SET placeholders are numbered 1 to n, and key parameters are numbered after them.
        QStringList sets;
        for (size_t i = 0; i < lw.size(); ++i)
            sets << Connection::quoteIdentifier(left.columns[lw[i]].origin)
                            + QStringLiteral(" = ") + conn.placeholder(int(i + 1));
        qint64 written = 0;
        for (const Row &l : left.rows) {
            // Keys come from rowKey on both sides, so 1 and 1.0 match across the two queries.
            const auto found = byKey.constFind(rowKey(l, lk));
            if (found == byKey.constEnd())
                continue;
            QVariantList params;
            for (size_t i = 0; i < lw.size(); ++i) {
                const int t = findColumn(stored, left.columns[lw[i]].origin);
                // A written column not found in the table falls back to wide string.
                const TRtcFieldTypes type = t >= 0 ? stored[t].type : ft_WideString;
                params << coerceCell((**found)[rw[i]], type);
            }
            QStringList where;
            // The WHERE clause uses the left row's key values on their source columns, so it
            // updates every stored row holding those values. written adds what the database
            // reports.
            for (int c : lk) {
                const QString name = Connection::quoteIdentifier(left.columns[c].origin);
                if (isNullCell(l[c])) {
                    where << name + QStringLiteral(" IS NULL");
                } else {
                    params << l[c];
                    where << name + QStringLiteral(" = ") + conn.placeholder(int(params.size()));
                }
            }
            written += conn.execute(QStringLiteral("UPDATE %1 SET %2 WHERE %3")
                                            .arg(Connection::quoteIdentifier(table),
                                                 sets.join(QLatin1Char(',')),
                                                 where.join(QStringLiteral(" AND "))),
                                    params);
        }
        return written;
    });
}

namespace {

enum class Aggregate { Sum, Count, Avg, Min, Max, First };

struct ValueField
{
    int column;
    Aggregate aggregate;
    QString label; // as written in the list
};

// Both sums are kept for every value, and the output picks one by the result column's class. pick
// holds the min, max or first value.
struct Accumulator
{
    // Floating-point running sum, used for Avg and for non-integer Sum results.
    double sum = 0;
    // Exact 64-bit running sum, used for integer Sum results unless overflow is set.
    qint64 isum = 0;
    // Number of non-null values seen, which Count reports and Avg divides by.
    qint64 count = 0;
    bool overflow = false; // the integer sum left the 64-bit range
    QVariant pick;
};

bool isNumeric(TRtcFieldTypes t)
{
    const CellClass c = cellClass(t);
    return c == CellClass::Integer || c == CellClass::Float || c == CellClass::Decimal;
}

bool lessThan(const QVariant &a, const QVariant &b)
{
    // Different or unordered types do not compare as Less, so they never replace the value already
    // picked.
    return QVariant::compare(a, b) == QPartialOrdering::Less;
}

} // namespace

Reshaped reshapeQuery(Connection &conn, const QString &sql, const QString &groupFields,
                      const QString &valueFields)
{
    const ResultSet rs = conn.readOnlyQuery(sql);
    // "a,b|c" groups by a and b and spreads by c, giving one set of value columns per distinct c.
    const qsizetype bar = groupFields.indexOf(QLatin1Char('|'));
    const QStringList groups = splitList(bar < 0 ? groupFields : groupFields.left(bar));
    const QStringList spreadList = bar < 0 ? QStringList() : splitList(groupFields.mid(bar + 1));
    if (spreadList.size() > 1)
        throw Error(QStringLiteral("只能按一个字段展开"));
    const QString which = QStringLiteral("查询");
    std::vector<int> groupCols;
    for (const QString &g : groups)
        groupCols.push_back(requireColumn(rs, g, which));
    const int spread = spreadList.isEmpty() ? -1 : requireColumn(rs, spreadList.front(), which);

    // "sum(qty)" gives function sum and column qty. Function names are matched ignoring case.
    static const QRegularExpression call(QStringLiteral(R"(^(\w+)\s*\(\s*(.+?)\s*\)$)"));
    static const std::map<QString, Aggregate> functions = {
        {QStringLiteral("sum"), Aggregate::Sum}, {QStringLiteral("count"), Aggregate::Count},
        {QStringLiteral("avg"), Aggregate::Avg}, {QStringLiteral("min"), Aggregate::Min},
        {QStringLiteral("max"), Aggregate::Max}, {QStringLiteral("first"), Aggregate::First}};
    std::vector<ValueField> values;
    for (const QString &item : splitList(valueFields)) {
        const auto m = call.match(item);
        ValueField v;
        v.label = item;
        if (m.hasMatch()) {
            const auto f = functions.find(m.captured(1).toLower());
            if (f == functions.end())
                throw Error(QStringLiteral("未知的汇总方式“%1”").arg(m.captured(1)));
            v.aggregate = f->second;
            v.column = requireColumn(rs, m.captured(2), which);
        } else {
            // A bare column name sums numeric columns and takes the first value of any other.
            v.column = requireColumn(rs, item, which);
            v.aggregate = isNumeric(rs.columns[v.column].type) ? Aggregate::Sum
                                                               : Aggregate::First;
        }
        // Sum and Avg need numbers, while Count, Min, Max and First accept any column.
        if ((v.aggregate == Aggregate::Sum || v.aggregate == Aggregate::Avg)
            && !isNumeric(rs.columns[v.column].type))
            throw Error(QStringLiteral("字段“%1”不是数值，不能求和或平均")
                                .arg(rs.columns[v.column].name));
        values.push_back(v);
    }
    if (values.empty())
        throw Error(QStringLiteral("没有给出值字段"));

    // Groups and spread values in the order they first appear in the query. The result's
    // cells (and the accumulators behind them) are counted as groups and spread values
    // appear, and the work stops at the limit before anything is allocated for them.
    const ServiceLimits limits = conn.callAccess() ? conn.callAccess()->limits() : ServiceLimits{};
    // Each cell costs one accumulator and one output value. For example, with 1,000,000 reply
    // bytes and 40 bytes per cell, the bound is 25,000 cells; it is never below 1.
    const qint64 maxCells = std::max<qint64>(1, limits.maxReplyBytes / qint64(sizeof(Accumulator)
                                                                            + sizeof(QVariant)));
    const auto checkSize = [&](qsizetype groupCount, qsizetype spreadCount) {
        // The row limit applies only to a client's call; the cell bound always applies.
        if (conn.callAccess() && groupCount > limits.maxRows)
            throw Error(gate::tooManyRows(limits.maxRows));
        // With 100 groups, 2 group columns, 3 spread values and 2 value fields, the result has 100
        // × (2 + 3 × 2) = 800 cells.
        const qint64 cells = qint64(groupCount)
                * (qint64(groupCols.size()) + qint64(std::max<qsizetype>(1, spreadCount))
                   * qint64(values.size()));
        if (cells > maxCells)
            throw Error(QStringLiteral("汇总结果过大：%1 组 × %2 个展开值超过了 %3 个单元格")
                                .arg(groupCount).arg(std::max<qsizetype>(1, spreadCount))
                                .arg(maxCells));
    };
    QHash<QString, int> groupIndex, spreadIndex;
    std::vector<const Row *> groupFirst;
    QList<QVariant> spreadValues;
    // The first pass only numbers groups and spread values in order of first appearance.
    for (const Row &r : rs.rows) {
        const QString g = rowKey(r, groupCols);
        bool grew = false;
        if (!groupIndex.contains(g)) {
            groupIndex.insert(g, int(groupFirst.size()));
            groupFirst.push_back(&r);
            grew = true;
        }
        if (spread >= 0) {
            const QString s = keyPart(r[spread]);
            if (!spreadIndex.contains(s)) {
                spreadIndex.insert(s, int(spreadValues.size()));
                spreadValues << r[spread];
                grew = true;
            }
        }
        // The size is checked only when something new appears, so an oversized result fails before
        // acc is allocated.
        if (grew)
            checkSize(qsizetype(groupFirst.size()), spreadValues.size());
    }
    const int slotCount = spread >= 0 ? int(spreadValues.size()) : 1;
    const size_t width = size_t(slotCount) * values.size();
    // Row g holds slot × values + v for every spread slot and value field.
    std::vector<std::vector<Accumulator>> acc(groupFirst.size(), std::vector<Accumulator>(width));
    for (const Row &r : rs.rows) {
        auto &line = acc[size_t(groupIndex.value(rowKey(r, groupCols)))];
        const int slot = spread >= 0 ? spreadIndex.value(keyPart(r[spread])) : 0;
        for (size_t v = 0; v < values.size(); ++v) {
            const QVariant &x = r[values[v].column];
            // Nulls are skipped entirely, so Count counts non-null values and Avg averages only
            // those.
            if (isNullCell(x))
                continue;
            Accumulator &a = line[size_t(slot) * values.size() + v];
            ++a.count;
            switch (values[v].aggregate) {
            case Aggregate::Sum: case Aggregate::Avg:
                a.sum += x.toDouble();
                // Once set, overflow stays set. It matters only when the result is an integer sum.
                a.overflow = a.overflow || __builtin_add_overflow(a.isum, x.toLongLong(), &a.isum);
                break;
            case Aggregate::Min:
                // Strictly less, so the first of equal values is kept; Max below works the same
                // way.
                if (!a.pick.isValid() || lessThan(x, a.pick)) a.pick = x;
                break;
            case Aggregate::Max:
                if (!a.pick.isValid() || lessThan(a.pick, x)) a.pick = x;
                break;
            case Aggregate::First:
                if (!a.pick.isValid()) a.pick = x;
                break;
            case Aggregate::Count:
                break;
            }
        }
    }

    Reshaped out;
    QStringList titles;
    QSet<QString> used;
    // Repeated names get "_2", "_3" and so on, compared ignoring case. The source table is cleared
    // so the result is not tied to a stored table, and a "name=title" line is added for each
    // column.
    auto addColumn = [&](Column c, const QString &title) {
        QString name = c.name;
        for (int n = 2; used.contains(name.toLower()); ++n)
            name = c.name + QStringLiteral("_%1").arg(n);
        used.insert(name.toLower());
        c.name = name;
        c.required = false;
        c.table.clear();
        c.origin.clear();
        out.data.columns << c;
        titles << name + QLatin1Char('=') + title;
    };
    for (int g : groupCols)
        addColumn(rs.columns[g], rs.columns[g].name);
    for (int s = 0; s < slotCount; ++s) {
        for (const ValueField &v : values) {
            Column c = rs.columns[v.column];
            const CellClass cls = cellClass(c.type);
            switch (v.aggregate) {
            // Integer sums become large integers and float sums become floats, while decimal sums
            // keep their column's type.
            case Aggregate::Count: c.type = ft_Integer; c.size = 0; break;
            case Aggregate::Avg: c.type = ft_Float; c.size = 0; break;
            case Aggregate::Sum:
                if (cls == CellClass::Integer) { c.type = ft_Largeint; c.size = 0; }
                else if (cls == CellClass::Float) { c.type = ft_Float; c.size = 0; }
                break;
            default: break;
            }
            // The value's label is the title when there are several values or no spread; a single
            // value under a spread is titled by the spread value alone.
            QString title = values.size() > 1 || spread < 0 ? v.label : QString();
            if (spread >= 0) {
                const QString sv = spreadValues[s].toString();
                // Spread values east and west with fields qty and amount give east_qty,
                // east_amount, west_qty and west_amount. A single value field uses the spread
                // value alone, and an empty one becomes "_".
                c.name = values.size() > 1 ? sv + QLatin1Char('_') + c.name : sv;
                if (c.name.isEmpty())
                    c.name = QStringLiteral("_");
                title = title.isEmpty() ? sv : sv + QLatin1Char(' ') + title;
            }
            addColumn(c, title);
        }
    }
    out.data.rows.reserve(groupFirst.size());
    for (size_t g = 0; g < groupFirst.size(); ++g) {
        Row row;
        row.reserve(groupCols.size() + width);
        // Group cells come from the first row of each group.
        for (int c : groupCols)
            row.push_back((*groupFirst[g])[c]);
        for (size_t k = 0; k < width; ++k) {
            const Accumulator &a = acc[g][k];
            // k runs slot by slot, so k % values.size() gives the value field and groupCols.size()
            // + k gives the output column.
            const ValueField &v = values[k % values.size()];
            const Column &col = out.data.columns[qsizetype(groupCols.size() + k)];
            switch (v.aggregate) {
            case Aggregate::Count: row.push_back(a.count); break;
            case Aggregate::Avg:
                row.push_back(a.count ? QVariant(a.sum / double(a.count)) : QVariant());
                break;
            // An integer-class result uses the exact sum and fails on overflow, any other result
            // uses the double sum, and a group with no values yields null.
            case Aggregate::Sum:
                if (!a.count)
                    row.push_back(QVariant());
                else if (cellClass(col.type) == CellClass::Integer && a.overflow)
                    throw Error(QStringLiteral("字段“%1”的合计超出整数范围")
                                        .arg(rs.columns[v.column].name));
                else if (cellClass(col.type) == CellClass::Integer)
                    row.push_back(a.isum);
                else
                    row.push_back(a.sum);
                break;
            default: row.push_back(a.pick); break;
            }
        }
        out.data.rows.push_back(std::move(row));
    }
    // One "name=title" line per output column, joined with CRLF.
    out.titles = titles.join(QStringLiteral("\r\n"));
    return out;
}

} // namespace kv
