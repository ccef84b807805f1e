#include "changemonitor.h"

#include "memtable.h"

#include <QtEndian>

namespace kv {

namespace {

// The picture header some tools put before a stored picture: a 16-bit count of 1, a 16-bit
// type of 256 and a 32-bit length of the rest, all little-endian.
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

} // namespace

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
    m_actions = RtcArray();
    m_rows = RtcDataSet();
    m_pending.reset();
}

std::unique_ptr<RtcValue> ChangeMonitor::ExtractChanges()
{
    if (m_actions.count() == 0)
        return nullptr;
    auto log = std::make_unique<RtcValue>(RtcArray{RtcValue(std::move(m_actions)),
                                                   RtcValue(std::move(m_rows))});
    m_started = false;
    m_fields.clear();
    m_actions = RtcArray();
    m_rows = RtcDataSet();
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
    m_pending = currentImage();
}

void ChangeMonitor::recordBeforeDelete()
{
    recordBeforeEdit();
}

void ChangeMonitor::recordBeforeInsert()
{
    if (m_active)
        m_pending.reset();
}

void ChangeMonitor::recordAfterCancel()
{
    if (m_active)
        m_pending.reset();
}

void ChangeMonitor::recordAfterPost(bool inserted)
{
    if (!m_active)
        return;
    startLog();
    if (inserted) {
        addImage(currentImage());
        m_actions.append(RtcValue::fromInteger(1));
        return;
    }
    if (!m_pending)
        return; // the edit began before recording was switched on
    Image before = std::move(*m_pending);
    m_pending.reset();
    Image after = currentImage();
    // An edit that changed nothing, or changed a value and back, leaves no trace.
    if (before == after)
        return;
    addImage(std::move(before));
    addImage(std::move(after));
    m_actions.append(RtcValue::fromInteger(2));
}

void ChangeMonitor::recordAfterDelete()
{
    if (!m_active || !m_pending)
        return;
    addImage(std::move(*m_pending));
    m_pending.reset();
    m_actions.append(RtcValue::fromInteger(3));
}

void ChangeMonitor::reserveModifications(qsizetype count)
{
    if (!m_active || !m_table || count <= 0)
        return;
    startLog();
    m_rows.reserveRows(m_rows.rowCount() + 2 * count);
    m_actions.reserve(m_actions.count() + count);
}

void ChangeMonitor::startLog()
{
    if (m_started)
        return;
    m_started = true;
    m_fields.clear();
    m_rows = RtcDataSet();
    for (Field *field : m_table->Fields()) {
        if (!field->isDataField())
            continue;
        m_fields.append(field);
        m_rows.addField(field->fieldName(), field->dataType(), field->size(), field->required());
    }
}

ChangeMonitor::Image ChangeMonitor::currentImage() const
{
    Image image;
    image.reserve(size_t(m_fields.size()));
    for (const QPointer<Field> &field : m_fields)
        image.push_back(field && !field->isNull() ? cellImage(*field) : RtcValue());
    return image;
}

void ChangeMonitor::addImage(Image image)
{
    m_rows.appendRow(std::move(image));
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
