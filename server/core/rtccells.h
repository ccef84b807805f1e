#pragma once

#include <limits>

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

/// Where a dataset reply goes while its query still runs, once it has grown large: the
/// service's reply body, sent piece by piece (docs/protocol.md, streamed dataset).
class ReplyChannel
{
public:
    virtual ~ReplyChannel() = default;
    /// Whether the reply may be sent while it is produced (the client takes it so).
    virtual bool open() const = 0;
    /// Sends the next uncompressed bytes of the reply: the streamed head, then whole rows.
    /// Raises kv::Error when the connection failed.
    virtual void send(QByteArrayView cbor) = 0;
};

/// A sink that writes a query's rows as the uncompressed CBOR of a dataset reply, cell by
/// cell, as they come from the database. With a channel that is open, a reply that grows
/// past a few hundred kilobytes goes out as a streamed dataset while the query runs: its
/// head (row count and text sizes not known yet), then its rows in pieces; end() then
/// leaves the rest and the end with the row count and final sizes.
class DataSetEncoder : public RowSink
{
public:
    /// An encoder that stops with kv::Error beyond `maxRows` rows or `maxBytes` bytes (sent
    /// or held): no client takes a larger reply (their defaults), so the query is not read
    /// to its end. A reply that is not streamed (no channel, or the client does not take
    /// one) is held whole until it is sent: it stops beyond `maxHeldBytes`.
    explicit DataSetEncoder(qint64 maxRows = RtcLimits().maxRows,
                            qint64 maxBytes = RtcLimits().maxDecodedBytes,
                            ReplyChannel *channel = nullptr,
                            qint64 maxHeldBytes = std::numeric_limits<qint64>::max());
    ~DataSetEncoder() override;
    void begin(const QList<Column> &columns, qsizetype rowCount) override;
    void beginRow() override;
    void text(QUtf8StringView utf8) override;
    void integer(qint64 value) override;
    void real(double value) override;
    void null() override;
    void cell(const QVariant &value) override;
    void end() override;
    /// The bytes written (after end()): the whole reply, or when streamed() the rest of it.
    QByteArray take() { return std::move(m_out); }
    /// Whether the reply's beginning went to the channel.
    bool streamed() const { return m_streaming; }

private:
    TRtcFieldTypes nextType();
    char *grow(qsizetype bytes);
    void putHead(quint8 major, quint64 n);
    void endRow();
    void checkHeld() const;
    void startStream();
    QList<int> finalSizes() const;

    QByteArray m_out;
    ReplyChannel *m_channel;
    QList<Column> m_columns;
    QList<RtcFieldDef> m_fields; // as first known: measured text sizes still 0
    int m_at = -1;               // cell of the row being written; -1 before the first row
    qint64 m_rowCount = 0;
    qint64 m_declaredRows = -1;
    qint64 m_maxRows;
    qint64 m_maxBytes;
    qint64 m_maxHeld;
    qint64 m_sent = 0;           // bytes that went to the channel
    bool m_deferHead = false;    // the head is written at the end (count, sizes)
    bool m_streaming = false;
    qsizetype m_rowsAt = 0;      // where the rows begin in m_out
    std::vector<int> m_measure;  // per column: 0, or the longest text so far (at least 1)
};

/// The uncompressed reply bytes of a query result, written row by row (the same bytes as
/// encodeRtcValue of toRtcDataSet, without building the dataset first).
QByteArray encodeResultSet(const ResultSet &result);

} // namespace kv
