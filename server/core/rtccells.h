#pragma once

#include "rtcvalue.h"
#include "storage.h"

namespace kv {

/// A stored cell as the value that travels for a field of that type (integers of the small
/// integer types as rtc_Integer, decimals as currency, dates as date-times...).
RtcValue toRtcCell(const QVariant &cell, TRtcFieldTypes type);

/// A travelling value as the cell to bind for a column of the given type (8-bit strings
/// become text for text columns, bytes for binary ones; currency a double).
QVariant fromRtcCell(const RtcValue &value, TRtcFieldTypes type);

/// The field definitions of a result's columns.
QList<RtcFieldDef> toFieldDefs(const QList<Column> &columns);

/// A query result as a dataset value.
RtcDataSet toRtcDataSet(const ResultSet &result);

/// The uncompressed reply bytes of a query result, written row by row (the same bytes as
/// encodeRtcValue of toRtcDataSet, without building the dataset first).
QByteArray encodeResultSet(const ResultSet &result);

} // namespace kv
