#include "rtccells.h"

#include <cstring>

#include <QSet>

#include "cells.h"
#include "kverror.h"
#include "rtccodec.h"

#include <QBuffer>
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

DataSetEncoder::DataSetEncoder(qint64 maxRows, qint64 maxBytes)
    : m_maxRows(maxRows), m_maxBytes(maxBytes)
{
}
DataSetEncoder::~DataSetEncoder() = default;

void DataSetEncoder::begin(const QList<Column> &columns, qsizetype rowCount)
{
    m_columns = columns;
    m_out.reserve(std::max<qsizetype>(rowCount, 64) * columns.size() * 12 + 256);
    // Without a row count, or with text columns whose size only their values tell, the head
    // is written again at the end with the count and the sizes: the client then sizes its
    // storage at once, and the database's rows are never held as values.
    m_measure.assign(size_t(columns.size()), 0);
    m_deferHead = rowCount < 0;
    for (int c = 0; c < columns.size(); ++c) {
        if (columns[c].size <= 0 && cellClass(columns[c].type) == CellClass::Text) {
            m_measure[size_t(c)] = 1;
            m_deferHead = true;
        }
    }
    // Room in front for the head written again at the end: a definite row count takes at
    // most 8 bytes more than the open array's mark, a measured size at most 4 more than 0.
    m_gap = m_deferHead ? 16 + 4 * qsizetype(columns.size()) : 0;
    m_out.fill('\0', m_gap);
    m_device = std::make_unique<QBuffer>(&m_out);
    m_device->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    m_writer = std::make_unique<QCborStreamWriter>(m_device.get());
    m_rows = std::make_unique<RtcDataSetWriter>(*m_writer, toFieldDefs(columns),
                                                m_deferHead ? -1 : rowCount);
    m_headBytes = m_out.size() - m_gap;
}

void DataSetEncoder::beginRow()
{
    if (++m_rowCount > m_maxRows)
        throw Error(QStringLiteral("查询结果超过 %1 行，请缩小查询范围").arg(m_maxRows));
    if (m_out.size() > m_maxBytes)
        throw Error(QStringLiteral("查询结果超过 %1 MB，请缩小查询范围").arg(m_maxBytes >> 20));
    m_rows->beginRow();
    m_at = 0;
}

TRtcFieldTypes DataSetEncoder::nextType()
{
    return m_columns[m_at++].type;
}

void DataSetEncoder::text(QUtf8StringView utf8)
{
    if (m_deferHead && m_measure[size_t(m_at)]) {
        // Length in UTF-16 units, as the text's QString would have: one per character, two
        // for a character beyond the basic plane.
        int units = 0;
        for (const char ch : utf8) {
            const auto b = quint8(ch);
            units += (b & 0xC0) != 0x80;
            units += b >= 0xF0;
        }
        m_measure[size_t(m_at)] = std::max(m_measure[size_t(m_at)], units);
    }
    ++m_at;
    m_rows->textCell(utf8);
}

void DataSetEncoder::integer(qint64 value)
{
    const TRtcFieldTypes type = nextType();
    if (cellClass(type) == CellClass::Integer)
        m_rows->integerCell(value, type == ft_Largeint || type == ft_LongWord);
    else
        m_rows->cell(toRtcCell(value, type));
}

void DataSetEncoder::real(double value)
{
    const TRtcFieldTypes type = nextType();
    if (cellClass(type) == CellClass::Float)
        m_rows->floatCell(value);
    else
        m_rows->cell(toRtcCell(value, type));
}

void DataSetEncoder::null()
{
    ++m_at;
    m_rows->nullCell();
}

void DataSetEncoder::cell(const QVariant &value)
{
    if (m_deferHead && m_measure[size_t(m_at)] && value.typeId() == QMetaType::QString)
        m_measure[size_t(m_at)] = std::max(m_measure[size_t(m_at)],
                                           int(value.toString().size()));
    m_rows->cell(toRtcCell(value, nextType()));
}

void DataSetEncoder::end()
{
    m_rows->finish();
    if (!m_deferHead) {
        m_writer.reset();
        m_device.reset();
        return;
    }
    // The rows were written into an array of open length, closed by one break byte; the head
    // is written again with the row count and the measured sizes, and replaces the first.
    QList<Column> columns = m_columns;
    for (int c = 0; c < columns.size(); ++c)
        if (m_measure[size_t(c)] > 0)
            columns[c].size = m_measure[size_t(c)]; // at least 1, as for a result held whole
    QByteArray head;
    {
        QCborStreamWriter w(&head);
        RtcDataSetWriter rewritten(w, toFieldDefs(columns), qsizetype(m_rowCount));
    }
    m_writer.reset();
    m_device.reset();
    m_out.chop(1);
    // The new head goes just before the rows; the bytes in front of it are dropped without
    // moving the rows.
    const qsizetype rowsAt = m_gap + m_headBytes;
    Q_ASSERT(head.size() <= rowsAt);
    std::memcpy(m_out.data() + rowsAt - head.size(), head.constData(), size_t(head.size()));
    m_out.remove(0, rowsAt - head.size());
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
