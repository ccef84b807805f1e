#pragma once

#include "kverror.h"
#include "rtcvalue.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCborStreamReader>
#include <QCborStreamWriter>
#include <QString>

#include <functional>
#include <memory>

namespace kv {

/// Bounds that a decoder enforces on input from the network. Anything beyond them is refused
/// before it is allocated.
struct RtcLimits
{
    qint64 maxBodyBytes = 256ll << 20;     ///< compressed body as received
    qint64 maxDecodedBytes = 1024ll << 20; ///< body after decompression (CBOR bytes)
    int maxDepth = 32;                     ///< nesting of arrays, records and datasets
    qint64 maxRows = 10'000'000;           ///< rows of one dataset
    int maxFields = 4096;                  ///< fields of one dataset
    qint64 maxStringBytes = 64ll << 20;    ///< one text, string or byte value
    qint64 maxItems = 50'000'000;          ///< values in one body, cells included
    int maxNameChars = 1024;               ///< call, parameter, record member and field names
    /// Memory that decoding one body may take: its decompressed bytes and the values built
    /// from them, counted together while decoding and charged before each value is built.
    /// The default leaves a client free to take what it asked for; the service sets its own.
    qint64 maxMemoryBytes = 8ll << 30;
};


/// Input that a decoder refuses. The service answers TooLarge with HTTP 413 and Malformed
/// with 400.
class RtcDecodeError : public Error
{
public:
    /// Why the input was refused.
    enum Kind { Malformed, TooLarge };
    RtcDecodeError(Kind kind, QString message) : Error(std::move(message)), m_kind(kind) {}
    /// Why the input was refused.
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

/// CBOR tags of the wire format (besides standard tags 0, date-time text, and 4, decimal
/// fraction, used for rtc_DateTime and rtc_Currency).
namespace rtctag {
inline constexpr quint64 String = 0x4B5601;    ///< byte string meant as 8-bit text
inline constexpr quint64 LargeInt = 0x4B5602;  ///< 64-bit integer
inline constexpr quint64 Exception = 0x4B5603; ///< error text
inline constexpr quint64 DataSet = 0x4B5604;   ///< [field definitions, rows]
/// [field definitions, row count or null, rows, end]: a dataset sent while its query ran
inline constexpr quint64 DataSetStream = 0x4B5605;
} // namespace rtctag

/// A remote function call as it travels: the function name and its parameters in order.
struct RtcRequest
{
    QString call;
    RtcRecord params;
};

/// Writes one value as CBOR.
void writeRtcValue(QCborStreamWriter &writer, const RtcValue &value);
/// Reads one value. Raises RtcDecodeError on anything malformed or beyond the limits.
RtcValue readRtcValue(QCborStreamReader &reader, const RtcLimits &limits = {});

/// One value as uncompressed CBOR bytes.
QByteArray encodeRtcValue(const RtcValue &value);
/// One value from uncompressed CBOR bytes; the input must hold exactly one value.
RtcValue decodeRtcValue(QByteArrayView cbor, const RtcLimits &limits = {});

/// Writes a dataset row by row without building it in memory first (a server answering a
/// query streams the rows straight from its cursor). Use: begin, row() per row, finish.
class RtcDataSetWriter
{
public:
    /// Writes the dataset's tag and field definitions; rows follow. With a row count the
    /// rows array is written with that length (the reader can size its storage at once) and
    /// exactly that many rows must follow; without one it is left open until finish().
    RtcDataSetWriter(QCborStreamWriter &writer, const QList<RtcFieldDef> &fields,
                     qsizetype rowCount = -1);
    /// Writes one row; cells must number fieldCount.
    void row(const std::vector<RtcValue> &cells);
    /// Starts a row written cell by cell with cell(); the row ends at the next row start or
    /// at finish().
    void beginRow();
    /// Writes the next cell of the row begun with beginRow().
    void cell(const RtcValue &value);
    /// Writes the next cell as rtc_Text straight from UTF-8 bytes (a database cursor's
    /// buffer), without making a value first. The caller makes sure they are valid UTF-8.
    void textCell(QUtf8StringView utf8);
    /// Writes the next cell as rtc_Integer, or as rtc_LargeInt when `large` is set or the
    /// number is outside the 32-bit range.
    void integerCell(qint64 value, bool large);
    /// Writes the next cell as rtc_Float.
    void floatCell(double value);
    /// Writes the next cell as null.
    void nullCell();
    /// Closes the rows; the writer is done.
    void finish();
    /// Rows written so far.
    qsizetype rowCount() const { return m_rows; }

private:
    void endOpenRow();

    QCborStreamWriter &m_writer;
    int m_fieldCount;
    int m_cellsInRow = -1;
    qsizetype m_rows = 0;
    qsizetype m_declaredRows = -1;
    bool m_finished = false;
};

/// zstd compression level used for bodies unless configured otherwise; chosen by measuring
/// size against time on school and student datasets (see docs/protocol.md).
inline constexpr int defaultCompressionLevel = 3;

/// A zstd frame of the given bytes.
QByteArray compressBody(QByteArrayView data, int level = defaultCompressionLevel);
/// One zstd frame written piece by piece (a reply sent while it is produced): each piece is
/// flushed, so that the reader can decompress it as soon as it arrives.
class RtcBodyCompressor
{
public:
    explicit RtcBodyCompressor(int level = defaultCompressionLevel);
    ~RtcBodyCompressor();
    /// The compressed form of the next bytes, flushed.
    QByteArray piece(QByteArrayView data);
    /// The compressed form of the last bytes, with the end of the frame.
    QByteArray last(QByteArrayView data);

private:
    QByteArray compress(QByteArrayView data, bool end);
    struct Ctx;
    std::unique_ptr<Ctx> m_ctx;
};

/// The bytes of a zstd frame; refuses bodies larger than maxBodyBytes and output larger than
/// maxDecodedBytes (decompression stops there: no bomb expands in memory).
QByteArray decompressBody(QByteArrayView body, const RtcLimits &limits = {});

/// Request body: zstd of the CBOR map {"call": text, "params": {name: value, ...}}.
QByteArray encodeRequest(const RtcRequest &request, int level = defaultCompressionLevel);
/// The request of a body made by encodeRequest.
RtcRequest decodeRequest(QByteArrayView body, const RtcLimits &limits = {});
/// The same, with limits that depend on the call: once the call's name has been read (the
/// client writes it first), `callLimits` gives the bounds for the rest of the body, which
/// count on from what was spent before. A body that names its call after its parameters is
/// held to the call's bounds when it ends.
RtcRequest decodeRequest(QByteArrayView body, const RtcLimits &limits,
                         const std::function<RtcLimits(const QString &call)> &callLimits);
/// Reply body: zstd of the CBOR of one value.
QByteArray encodeReply(const RtcValue &reply, int level = defaultCompressionLevel);
/// The value of a body made by encodeReply.
RtcValue decodeReply(QByteArrayView body, const RtcLimits &limits = {});

/// One non-null cell of a row handed to a dataset sink.
struct RtcCellView
{
    int field = 0;         ///< position of the cell's field
    bool isText = false;   ///< a text cell, held in `text`; otherwise the cell is `value`
    QUtf8StringView text;  ///< valid UTF-8, alive until the sink's rowsDone() returns
    RtcValue value;        ///< any other cell
};

/// Receives the rows of a dataset reply while the reply is decoded.
class RtcDataSetSink
{
public:
    virtual ~RtcDataSetSink() = default;
    /// The dataset's fields and its row count, before the first row. The count is -1 when
    /// the reply tells it only after its rows (a dataset streamed while its query ran).
    virtual void begin(const QList<RtcFieldDef> &fields, qsizetype rowCount) = 0;
    /// One complete row: its non-null cells in field order (a row is handed over only once
    /// all of it was read). The cells array is the decoder's own (copy what is kept); the
    /// texts they point to stay where they are until rowsDone() returns.
    virtual void row(const RtcCellView *cells, int count) = 0;
    /// After a run of rows (those one piece of the body completed): a sink that kept the
    /// rows' cells stores them now, before their texts go.
    virtual void rowsDone() {}
    /// After the last row of a dataset streamed while its query ran, before end(): the
    /// fields with their final sizes (a text column's size is known only once all its values
    /// were read) and the number of rows.
    virtual void settle(const QList<RtcFieldDef> &fields, qsizetype rowCount)
    {
        Q_UNUSED(fields);
        Q_UNUSED(rowCount);
    }
    /// After the last row, once the body was found to end there.
    virtual void end() = 0;
};

/// Decodes a reply body while it arrives. The rows of a dataset reply (with or without a
/// stated row count, or streamed while its query ran) go to the sink as soon as each is
/// complete, the body decompressed a window at a time, so that neither the whole CBOR nor
/// the rows as values are held; any other reply is kept and decoded whole at finish(). The
/// limits are those of decodeReply. Errors of the input raise RtcDecodeError (possibly after
/// some rows went to the sink); the sink's own errors pass through.
class RtcReplyDecoder
{
public:
    RtcReplyDecoder(const RtcLimits &limits, RtcDataSetSink &sink);
    ~RtcReplyDecoder();
    /// The next bytes of the (compressed) body.
    void feed(QByteArrayView body);
    /// The body is complete. Returns the null value with *streamed set when the rows went to
    /// the sink (its end() was called); otherwise the reply decoded whole. A streamed
    /// dataset whose query failed after rows were sent ends with an exception: that value is
    /// returned, *streamed is false and the sink's end() is not called.
    RtcValue finish(bool *streamed);
    /// Whether rows have begun to go to the sink.
    bool began() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

/// As decodeReply, but a reply that is a dataset goes to `sink` row by row (RtcReplyDecoder
/// over the whole body); then *streamed is set and the null value returned. Any other reply
/// is decoded whole and returned.
RtcValue decodeReply(QByteArrayView body, const RtcLimits &limits, RtcDataSetSink &sink,
                     bool *streamed);

/// Pieces of a dataset reply streamed while its query runs (tag DataSetStream; see
/// docs/protocol.md): the head, with the row count when it is known (else -1) and the
/// opening of the rows' open-length array; rows follow as in a dataset.
QByteArray rtcStreamHead(const QList<RtcFieldDef> &fields, qsizetype rowCount);
/// The end of a streamed dataset: closes the rows, then [row count, final field sizes].
QByteArray rtcStreamEnd(qsizetype rowCount, const QList<int> &sizes);
/// The end of a streamed dataset whose query failed after rows went out: closes the rows,
/// then the exception value.
QByteArray rtcStreamFailure(const QString &message);

/// HTTP request header by which a client says it takes a dataset reply streamed while the
/// query runs (value "1"); without it the service sends every reply whole.
inline constexpr char streamHeader[] = "X-Kv-Stream";

/// HTTP header that carries the session id (64 lowercase hex digits) both ways.
inline constexpr char sessionHeader[] = "X-Kv-Session";
/// HTTP header that carries the call's id (32 lowercase hex digits, new for every call, the
/// same when a call is sent again), by which the service answers a repeated write once.
inline constexpr char callHeader[] = "X-Kv-Call";
/// Content type of request and reply bodies.
inline constexpr char rtcContentType[] = "application/x-kalvento-rtc";

} // namespace kv
