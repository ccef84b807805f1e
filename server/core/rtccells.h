#pragma once

#include "rtccodec.h"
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
/// Field names for a reply: a name the query repeats gets a suffix _1, _2, ... .
QStringList uniqueFieldNames(const QList<Column> &columns);
QList<RtcFieldDef> toFieldDefs(const QList<Column> &columns);

/// A query result as a dataset value.
RtcDataSet toRtcDataSet(const ResultSet &result);

/// A sink that writes a query's rows as the uncompressed CBOR of a dataset reply, cell by
/// cell, as they come from the database.
class DataSetEncoder : public RowSink
{
public:
    /// An encoder that stops with kv::Error beyond `maxRows` rows or `maxBytes` bytes: no
    /// client takes a larger reply (their defaults), so the query is not read to its end.
    explicit DataSetEncoder(qint64 maxRows = RtcLimits().maxRows,
                            qint64 maxBytes = RtcLimits().maxDecodedBytes);
    ~DataSetEncoder() override;
    void begin(const QList<Column> &columns, qsizetype rowCount) override;
    void beginRow() override;
    void text(QUtf8StringView utf8) override;
    void integer(qint64 value) override;
    void real(double value) override;
    void null() override;
    void cell(const QVariant &value) override;
    void end() override;
    /// The bytes written (after end()).
    QByteArray take() { return std::move(m_out); }

private:
    TRtcFieldTypes nextType();

    QByteArray m_out;
    std::unique_ptr<QIODevice> m_device;
    std::unique_ptr<QCborStreamWriter> m_writer;
    std::unique_ptr<RtcDataSetWriter> m_rows;
    QList<Column> m_columns;
    int m_at = 0;
    qint64 m_rowCount = 0;
    qint64 m_maxRows;
    qint64 m_maxBytes;
    bool m_deferHead = false;   // the head is written again at the end (count, sizes)
    qsizetype m_gap = 0;        // room left in front of the first head
    qsizetype m_headBytes = 0;  // bytes of the head written first
    std::vector<int> m_measure; // per column: 0, or the longest text so far (at least 1)
};

/// The uncompressed reply bytes of a query result, written row by row (the same bytes as
/// encodeRtcValue of toRtcDataSet, without building the dataset first).
QByteArray encodeResultSet(const ResultSet &result);

} // namespace kv
