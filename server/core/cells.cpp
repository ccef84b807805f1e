/*
 * Sorts field types into a few cell classes and uses them to choose portable SQL column types, to
 * convert cells read from a database into the class's QVariant form, and to turn temporal values
 * back into stored text. cellClass is the shared hub: portableSqlType, coerceCell and
 * settleColumns each switch on its result. settleColumns types an untyped column first, then runs
 * coerceCell over its cells, and only after that measures text widths. The order matters because
 * measuring only counts cells that are already strings. isValidUtf8 is a separate byte checker.
 */
#include "cells.h"

#include <cstring>

#include <QDateTime>
#include <QTimeZone>

#include <cmath>

namespace kv {

QString portableSqlType(const Column &column, const QString &bytesType)
{
    switch (cellClass(column.type)) {
    case CellClass::Integer:
        // Smallint, Shortint and Byte map to SMALLINT, Integer and Word map to INT, and every
        // other integer type (AutoInc, Largeint, LongWord) maps to BIGINT.
        return column.type == ft_Smallint || column.type == ft_Shortint
                        || column.type == ft_Byte
                ? QStringLiteral("SMALLINT")
                : (column.type == ft_Integer || column.type == ft_Word)
                ? QStringLiteral("INT") : QStringLiteral("BIGINT");
    case CellClass::Float: return QStringLiteral("DOUBLE PRECISION");
    case CellClass::Decimal: return QStringLiteral("NUMERIC(18,4)");
    case CellClass::Boolean: return QStringLiteral("BOOLEAN");
    case CellClass::Date: return QStringLiteral("DATE");
    case CellClass::Time: return QStringLiteral("TIME");
    case CellClass::DateTime: return QStringLiteral("TIMESTAMP");
    case CellClass::Bytes: return bytesType;
    case CellClass::Text:
        break;
    }
    // The Text class arrives here. A size of zero or less gives unbounded TEXT, so FixedChar of
    // size 3 becomes CHAR(3) while String of size 0 becomes TEXT.
    if (column.type == ft_FixedChar || column.type == ft_FixedWideChar)
        return column.size > 0 ? QStringLiteral("CHAR(%1)").arg(column.size)
                               : QStringLiteral("TEXT");
    if (column.type == ft_String || column.type == ft_WideString)
        return column.size > 0 ? QStringLiteral("VARCHAR(%1)").arg(column.size)
                               : QStringLiteral("TEXT");
    return QStringLiteral("TEXT");
}

CellClass cellClass(TRtcFieldTypes type)
{
    switch (type) {
    case ft_Smallint: case ft_Integer: case ft_Word: case ft_AutoInc: case ft_Largeint:
    case ft_LongWord: case ft_Shortint: case ft_Byte:
        return CellClass::Integer;
    case ft_Float: case ft_Extended: case ft_Single:
        return CellClass::Float;
    case ft_Currency: case ft_BCD: case ft_FMTBcd:
        return CellClass::Decimal;
    case ft_Boolean:
        return CellClass::Boolean;
    case ft_Date:
        return CellClass::Date;
    case ft_Time:
        return CellClass::Time;
    case ft_DateTime: case ft_TimeStamp: case ft_OraTimeStamp:
        return CellClass::DateTime;
    case ft_Bytes: case ft_VarBytes: case ft_Blob: case ft_Graphic: case ft_ParadoxOle:
    case ft_DBaseOle: case ft_TypedBinary: case ft_OraBlob:
        return CellClass::Bytes;
    // Any type not listed, ft_Unknown included, is treated as Text.
    default:
        return CellClass::Text;
    }
}

// Accepts ISO text with either a space or a 'T' between date and time, and an invalid result means
// the text could not be read.
static QDateTime parseDateTime(QString text)
{
    text = text.trimmed();
    // Index 10 is the separator after "yyyy-MM-dd", so "2023-09-01 08:00:00" is parsed as
    // "2023-09-01T08:00:00".
    if (text.size() > 10 && text.at(10) == QLatin1Char(' '))
        text[10] = QLatin1Char('T');
    QDateTime dt = QDateTime::fromString(text, Qt::ISODateWithMs);
    // A bare date such as "2023-09-01" fails the date-time parse, so only a 10-character text is
    // retried as a date at midnight UTC.
    if (!dt.isValid() && text.size() == 10) {
        const QDate d = QDate::fromString(text, Qt::ISODate);
        if (d.isValid())
            dt = QDateTime(d, QTime(0, 0), Qt::UTC);
    } else if (dt.isValid() && dt.timeSpec() == Qt::LocalTime) {
        // A stored date without zone is a wall-clock value, the same in every zone.
        dt = QDateTime(dt.date(), dt.time(), Qt::UTC);
    }
    return dt;
}

// Returns a qint64 when an integer is wanted and the value is exact, otherwise a double. A value
// that is not a number is returned unchanged.
static QVariant toNumberOrKeep(const QVariant &value, bool integer)
{
    if (value.typeId() == QMetaType::QString) {
        bool ok = false;
        const QString text = value.toString().trimmed();
        if (integer) {
            const qint64 n = text.toLongLong(&ok);
            if (ok)
                return n;
        }
        // Integer text that toLongLong rejects, such as "3.0" or "1e3", is retried as a double. In
        // that case 3.0 becomes qint64 3, while 3.5 stays the double 3.5.
        const double d = text.toDouble(&ok);
        if (ok)
            return (integer && d == std::trunc(d) && std::fabs(d) < 9.2e18)
                    ? QVariant(qint64(d)) : QVariant(d);
        return value;
    }
    if (value.typeId() == QMetaType::Bool)
        return integer ? QVariant(qint64(value.toBool())) : QVariant(double(value.toBool()));
    if (integer && value.typeId() == QMetaType::Double) {
        const double d = value.toDouble();
        if (d == std::trunc(d) && std::fabs(d) < 9.2e18)
            return qint64(d);
        return value;
    }
    // Float and Decimal columns receive doubles even when the source cell was a 64-bit integer.
    if (!integer && value.typeId() == QMetaType::LongLong)
        return double(value.toLongLong());
    return value;
}

QVariant coerceCell(const QVariant &value, TRtcFieldTypes type)
{
    // A missing or null cell stays null whatever the column type.
    if (!value.isValid() || value.isNull())
        return {};
    switch (cellClass(type)) {
    case CellClass::Text:
        if (value.typeId() == QMetaType::QString)
            return value;
        if (value.typeId() == QMetaType::QByteArray)
            return QString::fromUtf8(value.toByteArray());
        // Seventeen significant digits are enough for the text to read back as the same double.
        if (value.typeId() == QMetaType::Double)
            return QString::number(value.toDouble(), 'g', 17);
        return value.toString();
    case CellClass::Integer:
        return toNumberOrKeep(value, true);
    case CellClass::Float:
    case CellClass::Decimal:
        return toNumberOrKeep(value, false);
    case CellClass::Boolean:
        if (value.typeId() == QMetaType::Bool)
            return value;
        if (value.typeId() == QMetaType::QString) {
            const QString t = value.toString().trimmed().toLower();
            if (t == u"true" || t == u"t" || t == u"1")
                return true;
            if (t == u"false" || t == u"f" || t == u"0")
                return false;
            // Text that is not recognised, such as "yes", is kept as the string it was.
            return value;
        }
        // Any other type is judged by its numeric value: 2.5 gives true and 0 gives false.
        return value.toDouble() != 0;
    case CellClass::Date:
    case CellClass::Time:
    case CellClass::DateTime: {
        // Values that are already typed, such as a QDate, pass through unchanged.
        if (value.typeId() != QMetaType::QString)
            return value;
        const QString text = value.toString();
        if (cellClass(type) == CellClass::Time) {
            QTime t = QTime::fromString(text.trimmed(), Qt::ISODateWithMs);
            return t.isValid() ? QVariant(t) : value;
        }
        const QDateTime dt = parseDateTime(text);
        if (!dt.isValid())
            return value;
        // A Date column keeps only the date part of the parsed value.
        if (cellClass(type) == CellClass::Date)
            return dt.date();
        return dt;
    }
    case CellClass::Bytes:
        // For byte columns, text is stored as its UTF-8 bytes.
        if (value.typeId() == QMetaType::QString)
            return value.toString().toUtf8();
        return value;
    }
    return value;
}

QVariant storedTemporalText(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QDateTime: {
        const QDateTime dt = value.toDateTime();
        // Milliseconds are written only when nonzero: a time of 08:00:00.250 gives ".250", and
        // 08:00:00.000 gives no fraction. No zone suffix is written.
        return dt.toString(dt.time().msec() ? QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")
                                            : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    case QMetaType::QDate:
        return value.toDate().toString(Qt::ISODate);
    case QMetaType::QTime: {
        const QTime t = value.toTime();
        return t.toString(t.msec() ? QStringLiteral("HH:mm:ss.zzz") : QStringLiteral("HH:mm:ss"));
    }
    default:
        return value;
    }
}

// Decodes each multi-byte sequence. It rejects bad lead bytes (continuation bytes and 0xF8 and
// above), truncated sequences, overlong forms, values above U+10FFFF and surrogates.
bool isValidUtf8(const char *data, qsizetype size)
{
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    const auto *end = p + size;
    while (p < end) {
        // Eight ASCII bytes at a time: the codes, numbers and URLs of a school's rows.
        if (end - p >= 8) {
            quint64 word;
            // memcpy reads the eight bytes without requiring the pointer to be aligned.
            std::memcpy(&word, p, sizeof word);
            // If no byte has its high bit set, all eight bytes are ASCII.
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        quint32 cp;
        if ((c & 0xe0) == 0xc0) { extra = 1; cp = c & 0x1f; }
        else if ((c & 0xf0) == 0xe0) { extra = 2; cp = c & 0x0f; }
        else if ((c & 0xf8) == 0xf0) { extra = 3; cp = c & 0x07; }
        else return false;
        // The lead byte needs `extra` bytes after it. For example, a lead of 0xE2 in the last two
        // bytes gives end - p = 2 and extra = 2, which is rejected.
        if (end - p <= extra)
            return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        // These are the smallest code points each sequence length may encode. For example, C0 80
        // decodes to 0, which is below 0x80, so it is overlong.
        static const quint32 least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        p += extra + 1;
    }
    return true;
}

// An entry of sizeFromData asks for the size of column c to be measured. Indexes beyond the end of
// the vector count as false.
void settleColumns(ResultSet &result, const std::vector<bool> &sizeFromData)
{
    for (qsizetype c = 0; c < result.columns.size(); ++c) {
        Column &col = result.columns[c];
        // An untyped column takes its type from its first non-null cell: LongLong gives Largeint,
        // Double gives Float, QByteArray gives Blob, and anything else gives WideString. A column
        // whose cells are all null stays WideString.
        if (col.type == ft_Unknown) {
            col.type = ft_WideString;
            for (const Row &row : result.rows) {
                const QVariant &v = row[c];
                if (!v.isValid() || v.isNull())
                    continue;
                switch (v.typeId()) {
                case QMetaType::LongLong: col.type = ft_Largeint; break;
                case QMetaType::Double: col.type = ft_Float; break;
                case QMetaType::QByteArray: col.type = ft_Blob; break;
                default: col.type = ft_WideString; break;
                }
                // Only the first non-null cell decides the type.
                break;
            }
            for (Row &row : result.rows)
                row[c] = coerceCell(row[c], col.type);
        }
        const bool measure = (c < qsizetype(sizeFromData.size()) && sizeFromData[c])
                || (col.size <= 0 && cellClass(col.type) == CellClass::Text);
        // A non-text column keeps its size even when sizeFromData flags it.
        if (measure && cellClass(col.type) == CellClass::Text) {
            // Starting at 1 gives a size of at least 1 even when no cell holds text. Cells "ab"
            // and "abcd" give 4, counted in UTF-16 code units.
            int longest = 1;
            for (const Row &row : result.rows) {
                const QVariant &v = row[c];
                if (v.typeId() == QMetaType::QString)
                    longest = std::max(longest, int(v.toString().size()));
            }
            col.size = longest;
        }
    }
}

} // namespace kv
