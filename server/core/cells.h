#pragma once

#include "storage.h"

namespace kv {

/// Which class of value a field type's cells carry.
enum class CellClass { Text, Integer, Float, Decimal, Boolean, Date, Time, DateTime, Bytes };

/// The class of cells of a field type.
CellClass cellClass(TRtcFieldTypes type);

/// The column type that a new table gets for a field, in SQL both databases accept;
/// only the type for byte strings differs between them and is passed in.
QString portableSqlType(const Column &column, const QString &bytesType);

/// Brings a cell read from the database to the class of its column's type: numbers kept
/// as text become numbers, date texts become dates, and so on. A value that cannot take
/// the column's class is kept as it was read.
QVariant coerceCell(const QVariant &value, TRtcFieldTypes type);

/// The stored text form of a date, time or date-time ("2023-09-01 08:00:00", with
/// milliseconds only when there are some); other values are returned unchanged.
QVariant storedTemporalText(const QVariant &value);

/// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(const char *data, qsizetype size);

/// Fills in the size of text columns whose type gives no length (the longest text in the
/// rows, at least 1) and the type of columns that have none (from the first non-null cell).
void settleColumns(ResultSet &result, const std::vector<bool> &sizeFromData);

} // namespace kv
