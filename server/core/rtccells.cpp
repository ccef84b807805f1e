#include "rtccells.h"

#include <bit>
#include <cstring>

#include <QSet>

#include "cells.h"
#include "kverror.h"
#include "rtccodec.h"

#include <QtEndian>
#include <QCborStreamWriter>

#include <limits>

namespace kv {

RtcValue toRtcCell(const QVariant &cell, TRtcFieldTypes type)
{
    if (!cell.isValid() || cell.isNull())
        return {};
    switch (cellClass(type)) {
    case CellClass::Text:
        if (cell.typeId() == QMetaType::QString)
            return RtcValue::fromText(cell.toString());
        break;
    case CellClass::Integer:
        if (cell.typeId() == QMetaType::LongLong || cell.typeId() == QMetaType::Int) {
            const qint64 v = cell.toLongLong();
            const bool wide = type == ft_Largeint || type == ft_LongWord;
            if (!wide && v >= std::numeric_limits<qint32>::min()
                && v <= std::numeric_limits<qint32>::max())
                return RtcValue::fromInteger(qint32(v));
            return RtcValue::fromLargeInt(v);
        }
        break;
    case CellClass::Float:
        if (cell.typeId() == QMetaType::Double || cell.typeId() == QMetaType::LongLong)
            return RtcValue::fromFloat(cell.toDouble());
        break;
    case CellClass::Decimal:
        if (cell.typeId() == QMetaType::Double || cell.typeId() == QMetaType::LongLong)
            return RtcValue::fromCurrency(RtcCurrency::fromDouble(cell.toDouble()));
        break;
    case CellClass::Boolean:
        if (cell.typeId() == QMetaType::Bool)
            return RtcValue::fromBoolean(cell.toBool());
        break;
    case CellClass::Date:
    case CellClass::Time:
    case CellClass::DateTime:
        break; // fromVariant below keeps the wall clock of dates, times and date-times
    case CellClass::Bytes:
        if (cell.typeId() == QMetaType::QByteArray)
            return RtcValue::fromBytes(cell.toByteArray());
        break;
    }
    // A value the column's class could not take (text kept in a number column) goes as
    // what it is; the client's field converts it or says why not.
    return RtcValue::fromVariant(cell);
}

QVariant fromRtcCell(const RtcValue &value, TRtcFieldTypes type)
{
    switch (value.type()) {
    case rtc_Null:
        return {};
    case rtc_String:
        if (cellClass(type) == CellClass::Bytes)
            return value.asBytes();
        return value.asText();
    case rtc_Text:
        if (cellClass(type) == CellClass::Bytes)
            return value.asBytes();
        return value.asText();
    case rtc_Currency:
        return value.asCurrency().toDouble();
    case rtc_DateTime: {
        const QDateTime dt = value.asDateTime();
        switch (cellClass(type)) {
        case CellClass::Date: return dt.date();
        case CellClass::Time: return dt.time();
        default: return dt;
        }
    }
    case rtc_Integer:
    case rtc_LargeInt:
        if (cellClass(type) == CellClass::Boolean)
            return value.asLargeInt() != 0;
        return value.asLargeInt();
    default:
        return value.toVariant();
    }
}

QStringList uniqueFieldNames(const QList<Column> &columns)
{
    // A query may name a column twice ("select ..,BZ,..,BZ"); a dataset's field names are
    // unique without regard to case, so a repeated name becomes NAME_1, NAME_2, ...
    QStringList names;
    QSet<QString> taken;
    for (const Column &c : columns)
        taken.insert(c.name.toCaseFolded());
    QSet<QString> used;
    for (const Column &c : columns) {
        QString name = c.name;
        if (used.contains(name.toCaseFolded())) {
            for (int n = 1;; ++n) {
                const QString candidate = QStringLiteral("%1_%2").arg(c.name).arg(n);
                const QString folded = candidate.toCaseFolded();
                if (!taken.contains(folded) && !used.contains(folded)) {
                    name = candidate;
                    break;
                }
            }
        }
        used.insert(name.toCaseFolded());
        names.append(name);
    }
    return names;
}

QList<RtcFieldDef> toFieldDefs(const QList<Column> &columns)
{
    const QStringList names = uniqueFieldNames(columns);
    QList<RtcFieldDef> defs;
    defs.reserve(columns.size());
    for (int i = 0; i < columns.size(); ++i) {
        const Column &c = columns[i];
        defs.append(RtcFieldDef{names[i], c.type, c.size, c.required});
    }
    return defs;
}

RtcDataSet toRtcDataSet(const ResultSet &result)
{
    RtcDataSet ds;
    const QStringList names = uniqueFieldNames(result.columns);
    for (int i = 0; i < result.columns.size(); ++i) {
        const Column &c = result.columns[i];
        ds.addField(names[i], c.type, c.size, c.required);
    }
    ds.reserveRows(qsizetype(result.rows.size()));
    std::vector<RtcValue> cells;
    for (const Row &row : result.rows) {
        cells.clear();
        for (int c = 0; c < result.columns.size(); ++c)
            cells.push_back(toRtcCell(row[c], result.columns[c].type));
        ds.appendRow(std::move(cells));
        cells = {};
    }
    return ds;
}

namespace {

/// A reply this large (uncompressed) goes out while its query runs, when the client takes it.
constexpr qsizetype streamFromBytes = 256 * 1024;
/// Rows are sent in pieces of about this size.
constexpr qsizetype streamPieceBytes = 256 * 1024;

/// The head of a dataset reply as the whole reply states it: tag, fields and the rows'
/// array (of `rows` rows, or open when -1).
QByteArray dataSetHead(const QList<RtcFieldDef> &fields, qsizetype rows)
{
    QByteArray head;
    QCborStreamWriter w(&head);
    RtcDataSetWriter written(w, fields, rows);
    return head;
}

constexpr quint8 cborUnsigned = 0, cborNegative = 1, cborText = 3, cborArray = 4;

} // namespace

DataSetEncoder::DataSetEncoder(qint64 maxRows, qint64 maxBytes, ReplyChannel *channel,
                               qint64 maxHeldBytes)
    : m_channel(channel), m_maxRows(maxRows), m_maxBytes(maxBytes), m_maxHeld(maxHeldBytes)
{
}

void DataSetEncoder::checkHeld() const
{
    // A reply held whole (the client takes no streamed reply) costs the service its bytes
    // until it is sent: larger ones are refused rather than held.
    if (!m_streaming && m_out.size() > m_maxHeld)
        throw Error(QStringLiteral("查询结果超过 %1 MB，请缩小查询范围").arg(m_maxHeld >> 20));
}
DataSetEncoder::~DataSetEncoder() = default;

char *DataSetEncoder::grow(qsizetype bytes)
{
    const qsizetype at = m_out.size();
    m_out.resize(at + bytes);
    return m_out.data() + at;
}

// A CBOR item head in its shortest form, as QCborStreamWriter writes it.
void DataSetEncoder::putHead(quint8 major, quint64 n)
{
    const char type = char(major << 5);
    if (n < 24) {
        *grow(1) = char(type | char(n));
    } else if (n <= 0xFF) {
        char *p = grow(2);
        p[0] = char(type | 24);
        p[1] = char(n);
    } else if (n <= 0xFFFF) {
        char *p = grow(3);
        p[0] = char(type | 25);
        qToBigEndian(quint16(n), p + 1);
    } else if (n <= 0xFFFFFFFFu) {
        char *p = grow(5);
        p[0] = char(type | 26);
        qToBigEndian(quint32(n), p + 1);
    } else {
        char *p = grow(9);
        p[0] = char(type | 27);
        qToBigEndian(quint64(n), p + 1);
    }
}

void DataSetEncoder::begin(const QList<Column> &columns, qsizetype rowCount)
{
    m_columns = columns;
    m_fields = toFieldDefs(columns);
    for (RtcFieldDef &f : m_fields)
        f.size = std::max(f.size, 0);
    m_declaredRows = rowCount;
    // Without a row count, or with text columns whose size only their values tell, the head
    // is written at the end with the count and the sizes: the client then sizes its storage
    // at once, and the database's rows are never held as values.
    m_measure.assign(size_t(columns.size()), 0);
    m_deferHead = rowCount < 0;
    for (int c = 0; c < columns.size(); ++c) {
        if (columns[c].size <= 0 && cellClass(columns[c].type) == CellClass::Text) {
            m_measure[size_t(c)] = 1;
            m_deferHead = true;
        }
    }
    const qint64 guess = std::max<qint64>(rowCount, 64) * columns.size() * 12 + 256;
    const bool mayStream = m_channel && m_channel->open();
    m_out.reserve(qsizetype(mayStream ? std::min<qint64>(guess, 2 * streamFromBytes) : guess));
    if (m_deferHead) {
        // Room in front for the head written at the end: a row count takes at most 8 bytes
        // more than the open array's mark, a measured size at most 4 more than 0.
        const qsizetype room = dataSetHead(m_fields, -1).size() + 16 + 4 * columns.size();
        m_out.fill('\0', room);
    } else {
        m_out = dataSetHead(m_fields, rowCount);
    }
    m_rowsAt = m_out.size();
}

void DataSetEncoder::endRow()
{
    if (m_at >= 0 && m_at != m_columns.size())
        throw Error(QStringLiteral("数据行的值数 %1 与字段数 %2 不符")
                            .arg(m_at).arg(m_columns.size()));
}

void DataSetEncoder::beginRow()
{
    endRow();
    if (++m_rowCount > m_maxRows)
        throw Error(QStringLiteral("查询结果超过 %1 行，请缩小查询范围").arg(m_maxRows));
    if (m_sent + m_out.size() > m_maxBytes)
        throw Error(QStringLiteral("查询结果超过 %1 MB，请缩小查询范围").arg(m_maxBytes >> 20));
    checkHeld();
    if (m_declaredRows >= 0 && m_rowCount > m_declaredRows)
        throw Error(QStringLiteral("数据集的行数多于声明的 %1 行").arg(m_declaredRows));
    // Only whole rows leave: the buffer holds none unfinished here.
    if (m_streaming) {
        if (m_out.size() >= streamPieceBytes) {
            m_channel->send(m_out);
            m_sent += m_out.size();
            m_out.resize(0);
        }
    } else if (m_channel && m_out.size() - m_rowsAt >= streamFromBytes && m_channel->open()) {
        startStream();
    }
    putHead(cborArray, quint64(m_columns.size()));
    m_at = 0;
}

void DataSetEncoder::startStream()
{
    // The streamed head states what is known now: the row count if the database told it,
    // text sizes still to be measured as 0 (the end gives them).
    const QByteArray head = rtcStreamHead(m_fields, m_deferHead ? -1 : m_declaredRows);
    m_channel->send(head);
    const QByteArrayView rows = QByteArrayView(m_out).sliced(m_rowsAt);
    m_channel->send(rows);
    m_sent += head.size() + rows.size();
    m_streaming = true;
    m_out = QByteArray();
    m_out.reserve(streamPieceBytes + 64 * 1024);
    m_rowsAt = 0;
}

TRtcFieldTypes DataSetEncoder::nextType()
{
    if (m_at < 0 || m_at >= m_columns.size())
        throw Error(QStringLiteral("数据行的值多于字段数 %1").arg(m_columns.size()));
    return m_columns[m_at++].type;
}

void DataSetEncoder::text(QUtf8StringView utf8)
{
    const int c = m_at;
    nextType();
    if (m_measure[size_t(c)]) {
        // Length in UTF-16 units, as the text's QString would have: one per character, two
        // for a character beyond the basic plane.
        int units = 0;
        const char *p = utf8.data();
        const char *end = p + utf8.size();
        constexpr quint64 ones = 0x0101010101010101ull;
        for (; end - p >= 8; p += 8) {
            // Eight bytes at once: each byte's top bits tell whether it starts a character
            // (not 10xxxxxx) and whether that character lies beyond the basic plane (1111xxxx).
            quint64 w;
            std::memcpy(&w, p, sizeof w);
            const quint64 continuation = (w >> 7) & ~(w >> 6) & ones;
            const quint64 beyond = (w >> 7) & (w >> 6) & (w >> 5) & (w >> 4) & ones;
            units += 8 - std::popcount(continuation) + std::popcount(beyond);
        }
        for (; p < end; ++p) {
            const auto b = quint8(*p);
            units += (b & 0xC0) != 0x80;
            units += b >= 0xF0;
        }
        m_measure[size_t(c)] = std::max(m_measure[size_t(c)], units);
    }
    putHead(cborText, quint64(utf8.size()));
    if (utf8.size() > 0)
        std::memcpy(grow(utf8.size()), utf8.data(), size_t(utf8.size()));
}

void DataSetEncoder::integer(qint64 value)
{
    const TRtcFieldTypes type = nextType();
    if (cellClass(type) != CellClass::Integer) {
        m_out.append(encodeRtcValue(toRtcCell(value, type)));
        return;
    }
    const bool large = type == ft_Largeint || type == ft_LongWord
            || value < std::numeric_limits<qint32>::min()
            || value > std::numeric_limits<qint32>::max();
    if (large) {
        // rtc_LargeInt's tag, written with four bytes as every tag of the wire format
        char *p = grow(5);
        p[0] = char(0xDA);
        qToBigEndian(quint32(rtctag::LargeInt), p + 1);
    }
    if (value >= 0)
        putHead(cborUnsigned, quint64(value));
    else
        putHead(cborNegative, ~quint64(value));
}

void DataSetEncoder::real(double value)
{
    const TRtcFieldTypes type = nextType();
    if (cellClass(type) != CellClass::Float) {
        m_out.append(encodeRtcValue(toRtcCell(value, type)));
        return;
    }
    char *p = grow(9);
    p[0] = char(0xFB);
    quint64 bits;
    std::memcpy(&bits, &value, sizeof bits);
    qToBigEndian(bits, p + 1);
}

void DataSetEncoder::null()
{
    nextType();
    *grow(1) = char(0xF6);
}

void DataSetEncoder::cell(const QVariant &value)
{
    const int c = m_at;
    const TRtcFieldTypes type = nextType();
    if (m_measure[size_t(c)] && value.typeId() == QMetaType::QString)
        m_measure[size_t(c)] = std::max(m_measure[size_t(c)], int(value.toString().size()));
    m_out.append(encodeRtcValue(toRtcCell(value, type)));
}

QList<int> DataSetEncoder::finalSizes() const
{
    QList<int> sizes;
    sizes.reserve(m_fields.size());
    for (int c = 0; c < m_fields.size(); ++c)
        sizes.append(m_measure[size_t(c)] > 0 ? m_measure[size_t(c)] : m_fields[c].size);
    return sizes;
}

void DataSetEncoder::end()
{
    endRow();
    checkHeld();
    if (m_streaming) {
        m_out.append(rtcStreamEnd(qsizetype(m_rowCount), finalSizes()));
        return;
    }
    if (!m_deferHead) {
        if (m_rowCount != m_declaredRows)
            throw Error(QStringLiteral("数据集的行数 %1 少于声明的 %2 行")
                                .arg(m_rowCount).arg(m_declaredRows));
        return;
    }
    // The head, with the row count and the measured sizes, goes just before the rows; the
    // bytes in front of it are dropped without moving the rows.
    QList<RtcFieldDef> fields = m_fields;
    const QList<int> sizes = finalSizes();
    for (int c = 0; c < fields.size(); ++c)
        fields[c].size = sizes[c];
    const QByteArray head = dataSetHead(fields, qsizetype(m_rowCount));
    if (head.size() > m_rowsAt) {
        m_out = head + m_out.sliced(m_rowsAt);
        return;
    }
    std::memcpy(m_out.data() + m_rowsAt - head.size(), head.constData(), size_t(head.size()));
    m_out.remove(0, m_rowsAt - head.size());
}

QByteArray encodeResultSet(const ResultSet &result)
{
    QByteArray out;
    out.reserve(qsizetype(result.rows.size()) * result.columns.size() * 12 + 256);
    QCborStreamWriter writer(&out);
    RtcDataSetWriter ds(writer, toFieldDefs(result.columns));
    for (const Row &row : result.rows) {
        ds.beginRow();
        for (int c = 0; c < result.columns.size(); ++c)
            ds.cell(toRtcCell(row[c], result.columns[c].type));
    }
    ds.finish();
    return out;
}

} // namespace kv
