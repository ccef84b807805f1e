#pragma once

#include "rtcvalue.h"
#include "storage.h"

namespace kv {

/// Applies a change log to a stored table in one transaction: inserts; modifications and
/// deletes of the row found by the key fields (the listed ones, else `_id`, else every field
/// of the before-image). A row whose stored values no longer equal its before-image, or
/// that is gone, fails the whole log and nothing is applied. Returns the rows written.
qint64 applyChanges(Connection &conn, const QString &table, const QString &keyfields,
                    const RtcValue &delta);

/// Creates a new table from a query's rows, with constant columns added from a list of
/// "name=value" items. Fails if the table exists.
qint64 queryIntoNewTable(Connection &conn, const QString &table, const QString &sql,
                         const QString &constValues);

/// Creates a new table from a dataset's fields and stores its rows. Fails if the table
/// exists.
qint64 dataSetIntoNewTable(Connection &conn, const QString &table, const RtcDataSet &data);

/// Writes fields of the left query's table from the right query's rows whose key fields
/// match; lists of "left=right" (or same-name) items. Returns the rows written.
qint64 mergeIntoLeft(Connection &conn, const QString &leftSql, const QString &rightSql,
                     const QString &keyfields, const QString &writefields);

/// A reshaped query: the rows and a "name=title" line per column.
struct Reshaped
{
    ResultSet data;
    QString titles;
};

/// Groups a query's rows by the grouping fields and aggregates the value fields, spread
/// into one column group per value of a spreading field when one is given.
Reshaped reshapeQuery(Connection &conn, const QString &sql, const QString &groupFields,
                      const QString &valueFields);

} // namespace kv
