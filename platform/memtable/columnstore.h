#pragma once

#include "fieldtypes.h"

#include <QByteArrayView>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <vector>

namespace kv {

/// How the cells of a field type are kept.
enum class StorageClass {
    Int32, Int64, Bool, Double, Currency, Date, Time, DateTime, Text, Bytes, Variant
};

/// The storage class of a field type.
StorageClass storageClassOf(TRtcFieldTypes type);

/// Converts a value to what a field of `type` stores (int, qlonglong, bool, double, QDate, QTime,
/// QDateTime tagged UTC holding the wall-clock reading, QString, QByteArray, or the variant
/// itself); an invalid or null input gives an
/// invalid QVariant. Raises kv::Error with a conversion message naming `fieldName`.
QVariant normalizeValue(TRtcFieldTypes type, const QVariant &value, const QString &fieldName);

/// A normalized value as readers see it: date-times as local wall-clock times.
QVariant toPublicValue(const QVariant &normalized);

/// The text form of a stored value (as Field::asString shows it).
QString valueToText(StorageClass cls, const QVariant &value);

/// Typed columns of one table. Rows are slots addressed by a physical number; freed slots are
/// reused. Each column keeps a null bit per slot beside its typed cells, so a table costs about
/// its raw data size (text is kept as UTF-8: up to 7 bytes in the cell's 8-byte reference,
/// longer texts in one pool per column).
class ColumnStore
{
public:
    /// One column's cells; implemented per storage class.
    class Column;

    ColumnStore();
    ~ColumnStore();

    /// Adds a column for the storage class; returns its number.
    int addColumn(StorageClass cls);
    /// Number of columns.
    int columnCount() const { return int(m_columns.size()); }
    /// A free slot with every cell null.
    quint32 allocRow();
    /// Gives a slot back (its cells are released).
    void freeRow(quint32 row);
    /// Drops every row (columns stay).
    void clearRows();
    /// Whether the cell is null.
    bool isNull(int col, quint32 row) const;
    /// The cell's value (invalid when null).
    QVariant get(int col, quint32 row) const;
    /// Stores a normalized value (invalid: null).
    void set(int col, quint32 row, const QVariant &normalized);
    /// Stores a text cell given as valid UTF-8 (a text column keeps the bytes as they are).
    void setUtf8(int col, quint32 row, QByteArrayView utf8);
    /// Stores a whole number into an Int32 or Int64 column, checked against the range of the
    /// field's type as a conversion of the number would be.
    void setInteger(int col, quint32 row, TRtcFieldTypes type, qint64 n, const QString &fieldName);
    /// Sets aside room for this many rows in every column (a hint).
    void reserveRows(quint32 rows);
    /// Orders two non-null cells of a column.
    int compare(int col, quint32 a, quint32 b, bool caseInsensitive) const;
    /// Whether a cell equals a normalized value (null matches null only).
    bool matches(int col, quint32 row, const QVariant &normalized, bool caseInsensitive,
                 bool partial) const;
    /// A non-null numeric cell as double; false when the column is not numeric.
    bool number(int col, quint32 row, double *out) const;

    // Stored cells as they are kept, for bulk readers that must not go through QVariant (a
    // change log taking row images of a million rows). Each reads a non-null cell of a column
    // of the named kind; other columns give 0 or nothing.

    /// A whole-number cell: Int32, Int64, Bool, Currency (ten-thousandths), Date (Julian
    /// day), Time (milliseconds of the day), DateTime (milliseconds from Julian day 0).
    qint64 rawInteger(int col, quint32 row) const;
    /// A Double cell.
    double rawDouble(int col, quint32 row) const;
    /// A Text cell as its UTF-8 bytes: valid until a cell of the column is written or
    /// released or a row is added (the bytes may lie in the column's cell array).
    QByteArrayView rawUtf8(int col, quint32 row) const;
    /// Bytes held by the cells (without allocator slack).
    size_t memoryUsage() const;

private:
    std::vector<std::unique_ptr<Column>> m_columns;
    std::vector<quint32> m_free;
    quint32 m_rows = 0;
    quint32 m_cellRows = 0; ///< rows the columns have room for (m_rows and a few more)
};

} // namespace kv
