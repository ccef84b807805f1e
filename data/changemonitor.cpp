#include "changemonitor.h"
#include "scopeexit.h"

#include "memtable.h"

#include <QtEndian>

#include <cstring>

namespace kv {

namespace {

// Row images are kept encoded while the log grows: per value a type byte, then 4 bytes for an
// integer, 8 for a large integer, float, currency (ten-thousandths) or boolean-free number, 1 for
// a boolean, a Julian day (8) and milliseconds of the day (4) for a date-time, and a 32-bit
// length followed by the bytes for texts (UTF-8), strings and byte streams. Numbers are stored in
// the machine's byte order: the encoding never leaves the process.
template<typename T>
void put(QByteArray &out, T value)
{
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

template<typename T>
T take(const char *&p)
{
    T value;
    std::memcpy(&value, p, sizeof value);
    p += sizeof value;
    return value;
}

void putBytes(QByteArray &out, const QByteArray &bytes)
{
    put<qint32>(out, qint32(bytes.size()));
    out.append(bytes);
}

void encodeValue(QByteArray &out, const RtcValue &v)
{
    out.append(char(v.type()));
    switch (v.type()) {
    case rtc_Null:
        break;
    case rtc_Integer:
        put<qint32>(out, v.asInteger());
        break;
    case rtc_LargeInt:
        put<qint64>(out, v.asLargeInt());
        break;
    case rtc_Float:
        put<double>(out, v.asFloat());
        break;
    case rtc_Currency:
        put<qint64>(out, v.asCurrency().scaled);
        break;
    case rtc_Boolean:
        out.append(char(v.asBoolean()));
        break;
    case rtc_DateTime: {
        const QDateTime when = v.asDateTime();
        put<qint64>(out, when.date().toJulianDay());
        put<qint32>(out, when.time().msecsSinceStartOfDay());
        break;
    }
    case rtc_Text:
        putBytes(out, v.asText().toUtf8());
        break;
    case rtc_String:
    case rtc_ByteStream:
        putBytes(out, v.asBytes());
        break;
    default:
        // A cell image is always one of the scalars above; anything else goes as its text.
        out.back() = char(rtc_Text);
        putBytes(out, v.asText().toUtf8());
        break;
    }
}

RtcValue decodeValue(const char *&p)
{
    const auto type = RtcValueType(take<char>(p));
    switch (type) {
    case rtc_Integer:
        return RtcValue::fromInteger(take<qint32>(p));
    case rtc_LargeInt:
        return RtcValue::fromLargeInt(take<qint64>(p));
    case rtc_Float:
        return RtcValue::fromFloat(take<double>(p));
    case rtc_Currency:
        return RtcValue::fromCurrency(RtcCurrency{take<qint64>(p)});
    case rtc_Boolean:
        return RtcValue::fromBoolean(take<char>(p) != 0);
    case rtc_DateTime: {
        const QDate date = QDate::fromJulianDay(take<qint64>(p));
        const QTime time = QTime::fromMSecsSinceStartOfDay(take<qint32>(p));
        return RtcValue::fromDateTime(QDateTime(date, time, Qt::UTC));
    }
    case rtc_Text:
    case rtc_String:
    case rtc_ByteStream: {
        const qint32 size = take<qint32>(p);
        const QByteArray bytes(p, size);
        p += size;
        if (type == rtc_Text)
            return RtcValue::fromText(QString::fromUtf8(bytes));
        return type == rtc_String ? RtcValue::fromString(bytes) : RtcValue::fromBytes(bytes);
    }
    default:
        return {};
    }
}

// Appends `count` encoded images of `fields` values each to `rows`.
void decodeImages(const QByteArray &images, qsizetype count, qsizetype fields, RtcDataSet &rows)
{
    const char *p = images.constData();
    for (qsizetype r = 0; r < count; ++r) {
        std::vector<RtcValue> cells;
        cells.reserve(size_t(fields));
        for (qsizetype c = 0; c < fields; ++c)
            cells.push_back(decodeValue(p));
        rows.appendRow(std::move(cells));
    }
}

} // namespace

QByteArray withoutPictureHeader(const QByteArray &bytes)
{
    if (bytes.size() < 8)
        return bytes;
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    if (qFromLittleEndian<quint16>(p) == 1 && qFromLittleEndian<quint16>(p + 2) == 256
        && qFromLittleEndian<quint32>(p + 4) == quint32(bytes.size() - 8))
        return bytes.mid(8);
    return bytes;
}

void ChangeMonitor::bind(MemTable *table)
{
    if (m_table != table)
        setActive(false);
    m_table = table;
}

void ChangeMonitor::setActive(bool active)
{
    m_active = active && m_table;
    m_started = false;
    m_fields.clear();
    m_actionCodes.clear();
    m_images.clear();
    m_imageCount = 0;
    m_structure = RtcDataSet();
    m_pending.clear();
    m_hasPending = false;
}

std::unique_ptr<RtcValue> ChangeMonitor::ExtractChanges()
{
    if (m_actionCodes.isEmpty())
        return nullptr;
    RtcArray actions;
    actions.reserve(m_actionCodes.size());
    for (const char code : std::as_const(m_actionCodes))
        actions.append(RtcValue::fromInteger(code));
    RtcDataSet rows = std::move(m_structure);
    rows.reserveRows(m_imageCount);
    decodeImages(m_images, m_imageCount, qsizetype(m_fields.size()), rows);
    auto log = std::make_unique<RtcValue>(RtcArray{RtcValue(std::move(actions)),
                                                   RtcValue(std::move(rows))});
    m_started = false;
    m_fields.clear();
    m_actionCodes.clear();
    m_images.clear();
    m_imageCount = 0;
    m_structure = RtcDataSet();
    return log;
}

void ChangeMonitor::setPictureHeader(const QString &fieldName, bool carriesHeader)
{
    if (carriesHeader)
        m_noHeader.remove(fieldName.toUpper());
    else
        m_noHeader.insert(fieldName.toUpper());
}

bool ChangeMonitor::hasPictureHeader(const Field &field) const
{
    return (field.dataType() == ft_Graphic || field.dataType() == ft_TypedBinary)
           && !m_noHeader.contains(field.fieldName().toUpper());
}

void ChangeMonitor::recordBeforeEdit()
{
    if (!m_active)
        return;
    startLog();
    m_pending.clear();
    encodeCurrentImage(m_pending);
    m_hasPending = true;
}

void ChangeMonitor::recordBeforeDelete()
{
    recordBeforeEdit();
}

void ChangeMonitor::recordBeforeInsert()
{
    if (m_active)
        m_hasPending = false;
}

void ChangeMonitor::recordAfterCancel()
{
    if (m_active)
        m_hasPending = false;
}

void ChangeMonitor::recordAfterPost(bool inserted)
{
    if (!m_active)
        return;
    startLog();
    if (inserted) {
        encodeCurrentImage(m_images);
        ++m_imageCount;
        m_actionCodes.append(char(1));
        return;
    }
    if (!m_hasPending)
        return; // the edit began before recording was switched on
    m_hasPending = false;
    // The after-image goes straight behind the before-image; an edit that changed nothing, or
    // changed a value and back, leaves no trace.
    const qsizetype mark = m_images.size();
    m_images.append(m_pending);
    const qsizetype afterStart = m_images.size();
    encodeCurrentImage(m_images);
    if (m_images.size() - afterStart == m_pending.size()
        && std::memcmp(m_images.constData() + afterStart, m_pending.constData(),
                       size_t(m_pending.size())) == 0) {
        m_images.truncate(mark);
        return;
    }
    m_imageCount += 2;
    m_actionCodes.append(char(2));
}

void ChangeMonitor::recordAfterDelete()
{
    if (!m_active || !m_hasPending)
        return;
    m_images.append(m_pending);
    ++m_imageCount;
    m_hasPending = false;
    m_actionCodes.append(char(3));
}

void ChangeMonitor::reserveModifications(qsizetype count)
{
    if (!m_active || !m_table || count <= 0)
        return;
    startLog();
    // About 16 bytes a value is what most rows of numbers and short texts take.
    m_images.reserve(m_images.size() + 2 * count * (qsizetype(m_fields.size()) * 16 + 1));
    m_actionCodes.reserve(m_actionCodes.size() + count);
}

void ChangeMonitor::startLog()
{
    if (m_started)
        return;
    m_started = true;
    m_fields.clear();
    m_structure = RtcDataSet();
    m_images.clear();
    m_imageCount = 0;
    m_actionCodes.clear();
    for (Field *field : m_table->Fields()) {
        if (!field->isDataField())
            continue;
        m_fields.append(field);
        m_structure.addField(field->fieldName(), field->dataType(), field->size(),
                             field->required());
    }
}

void ChangeMonitor::encodeCurrentImage(QByteArray &out) const
{
    for (const QPointer<Field> &field : m_fields)
        encodeValue(out, field && !field->isNull() ? cellImage(*field) : RtcValue());
}

RtcValue ChangeMonitor::cellImage(const Field &field) const
{
    if (field.isNull())
        return {};
    if (field.isText())
        return RtcValue::fromText(field.asString());
    if (field.isBlob()) {
        const QByteArray bytes = field.asBytes();
        return RtcValue::fromBytes(hasPictureHeader(field) ? withoutPictureHeader(bytes) : bytes);
    }
    switch (field.dataType()) {
    case ft_Smallint: case ft_Integer: case ft_Word: case ft_AutoInc: case ft_Shortint:
    case ft_Byte:
        return RtcValue::fromInteger(field.asInteger());
    case ft_Largeint: case ft_LongWord:
        return RtcValue::fromLargeInt(field.asLargeInt());
    case ft_Boolean:
        return RtcValue::fromBoolean(field.asBoolean());
    case ft_Float: case ft_Extended: case ft_Single:
        return RtcValue::fromFloat(field.asFloat());
    case ft_Currency: case ft_BCD: case ft_FMTBcd:
        return RtcValue::fromCurrency(RtcCurrency::fromDouble(field.asFloat()));
    case ft_Date:
        return RtcValue::fromDateTime(QDateTime(field.value().toDate(), QTime(0, 0)));
    case ft_Time:
        // A time of day alone is the time on day 0 of the date-time scale.
        return RtcValue::fromDateTime(QDateTime(QDate(1899, 12, 30), field.value().toTime()));
    case ft_DateTime: case ft_TimeStamp: case ft_OraTimeStamp:
        return RtcValue::fromDateTime(field.asDateTime());
    case ft_Bytes: case ft_VarBytes:
        return RtcValue::fromBytes(field.asBytes());
    default:
        break;
    }
    const QVariant value = field.value();
    switch (value.typeId()) {
    case QMetaType::QString: case QMetaType::QByteArray: case QMetaType::Int:
    case QMetaType::LongLong: case QMetaType::Double: case QMetaType::QDateTime:
    case QMetaType::QDate: case QMetaType::Bool:
        return RtcValue::fromVariant(value);
    default:
        return RtcValue::fromText(field.asString());
    }
}

} // namespace kv
