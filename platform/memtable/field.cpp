/*
 * Field objects carry a column's definition and display settings, and they pass every read and
 * write to their owning MemTable. value() reads the active row through readField. The setters
 * convert values with normalizeValue before writeField stores them. Typed getters convert that
 * value again to the target type, except asFloat and isNull, which read stored columns directly
 * from the table's column store. FieldDefList keeps definitions in order, matches names without
 * regard to case, and raises its version on every add or clear. Display setters report to the
 * table only when something actually changes.
 */
#include "field.h"

#include "columnstore.h"
#include "kverror.h"
#include "memtable.h"

namespace kv {

FieldDef &FieldDefList::add(const QString &name, TRtcFieldTypes type, int size, bool required)
{
    if (name.isEmpty())
        throw Error(QStringLiteral("Field name missing"));
    // Duplicates are found through indexOf, which ignores case, so "Name" and "NAME" collide.
    if (indexOf(name) >= 0)
        throw Error(QStringLiteral("Duplicate field name '%1'").arg(name));
    if (int(type) < 0 || int(type) >= fieldTypeCount)
        throw Error(QStringLiteral("Field '%1' has an unknown field type %2").arg(name).arg(type));
    m_defs.append(FieldDef{name, type, size, required});
    // The version change tells the table that its fields no longer match the definitions; Open
    // compares it with the version it last built from.
    ++m_version;
    return m_defs.last();
}

void FieldDefList::clear()
{
    m_defs.clear();
    // The version rises even when the list was already empty, so the next Open rebuilds anyway.
    ++m_version;
}

int FieldDefList::indexOf(const QString &name) const
{
    for (int i = 0; i < m_defs.size(); ++i) {
        // A linear scan that returns the first match.
        if (m_defs.at(i).name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

const FieldDef *FieldDefList::find(const QString &name) const
{
    const int i = indexOf(name);
    // The pointer points into the list, so a later add or clear may leave it dangling when the
    // list reallocates.
    return i < 0 ? nullptr : &m_defs.at(i);
}

Field::Field(MemTable *table, const QString &name, TRtcFieldTypes type, int size, bool required,
             FieldKind kind)
    : QObject(table), m_table(table), m_name(name), m_type(type), m_size(size),
      m_required(required), m_kind(kind)
{
    setObjectName(name);
    switch (storageClassOf(type)) {
    // Text width comes from the declared size capped at 255, or 20 when no size is given; size 40
    // gives 40, size 1000 gives 255.
    case StorageClass::Text: m_displayWidth = size > 0 ? qMin(size, 255) : 20; break;
    case StorageClass::Bool: m_displayWidth = 5; break;
    case StorageClass::DateTime: m_displayWidth = 19; break;
    default: m_displayWidth = 10; break;
    }
}

bool Field::isBlob() const
{
    switch (m_type) {
    case ft_Blob: case ft_Memo: case ft_Graphic: case ft_FmtMemo: case ft_ParadoxOle:
    case ft_DBaseOle: case ft_TypedBinary: case ft_OraBlob: case ft_OraClob: case ft_WideMemo:
        return true;
    default:
        return false;
    }
}

bool Field::isText() const
{
    return storageClassOf(m_type) == StorageClass::Text;
}

QVariant Field::value() const
{
    return m_table->readField(*this);
}

void Field::setValue(const QVariant &value)
{
    m_table->writeField(*this, normalizeValue(m_type, value, m_name));
}

QString Field::asString() const
{
    return valueToText(storageClassOf(m_type), value());
}

void Field::setAsString(const QString &text)
{
    // Latin-1 maps each character back to one byte, which matches how asString renders byte
    // fields.
    if (storageClassOf(m_type) == StorageClass::Bytes)
        setValue(text.toLatin1());
    else
        setValue(text);
}

int Field::asInteger() const
{
    const QVariant v = value();
    // The stored value is converted as an integer field would convert it, so a text "12" gives 12.
    return v.isValid() ? normalizeValue(ft_Integer, v, m_name).toInt() : 0;
}

qint64 Field::asLargeInt() const
{
    const QVariant v = value();
    return v.isValid() ? normalizeValue(ft_Largeint, v, m_name).toLongLong() : 0;
}

double Field::asFloat() const
{
    // Numbers are read straight from their column: statistics read a score per row.
    if (m_kind != FieldKind::Lookup && m_column >= 0) {
        const StorageClass storage = storageClassOf(m_type);
        if (storage == StorageClass::Int32 || storage == StorageClass::Int64
            || storage == StorageClass::Double || storage == StorageClass::Currency) {
            m_table->checkActive();
            const qint64 row = m_table->activeRow();
            double d;
            // No current row, a null cell, or a value that number() cannot give all yield 0.0.
            if (row < 0 || m_table->m_store->isNull(m_column, quint32(row))
                || !m_table->m_store->number(m_column, quint32(row), &d))
                return 0.0;
            return d;
        }
    }
    const QVariant v = value();
    return v.isValid() ? normalizeValue(ft_Float, v, m_name).toDouble() : 0.0;
}

bool Field::asBoolean() const
{
    const QVariant v = value();
    return v.isValid() ? normalizeValue(ft_Boolean, v, m_name).toBool() : false;
}

QDateTime Field::asDateTime() const
{
    const QVariant v = value();
    return v.isValid() ? toPublicValue(normalizeValue(ft_DateTime, v, m_name)).toDateTime()
                       : QDateTime();
}

QByteArray Field::asBytes() const
{
    const QVariant v = value();
    if (!v.isValid())
        return {};
    // Byte arrays come back as stored and strings as UTF-8; any other type goes through its text
    // form.
    if (v.typeId() == QMetaType::QByteArray)
        return v.toByteArray();
    if (v.typeId() == QMetaType::QString)
        return v.toString().toUtf8();
    return asString().toUtf8();
}

void Field::setAsBytes(const QByteArray &bytes)
{
    setValue(bytes);
}

void Field::assign(const Field &other)
{
    setValue(other.value());
}

bool Field::isNull() const
{
    if (m_kind != FieldKind::Lookup && m_column >= 0) {
        m_table->checkActive();
        const qint64 row = m_table->activeRow();
        return row < 0 || m_table->m_store->isNull(m_column, quint32(row));
    }
    return !value().isValid();
}

void Field::clear()
{
    m_table->writeField(*this, QVariant());
}

QVariant Field::oldValue() const
{
    // A new row had no earlier value.
    if (m_table->State() == DataSetState::Insert)
        return {};
    // m_oldValues is indexed by storage column and filled by Edit; lookup fields (column -1) fall
    // through to the current value.
    if (m_table->State() == DataSetState::Edit && m_column >= 0
        && size_t(m_column) < m_table->m_oldValues.size())
        return m_table->m_oldValues[size_t(m_column)];
    return value();
}

QString Field::displayText() const
{
    if (m_getText) {
        QString text;
        // The handler takes a non-const Field, hence the const_cast.
        m_getText(const_cast<Field &>(*this), text, true);
        return text;
    }
    // Binary blobs show a placeholder; text blobs such as memos show their content.
    if (isBlob() && !isText())
        return isNull() ? QString() : QStringLiteral("(BLOB)");
    return asString();
}

QString Field::text() const
{
    if (m_getText) {
        QString text;
        m_getText(const_cast<Field &>(*this), text, false);
        return text;
    }
    return asString();
}

void Field::setText(const QString &text)
{
    if (m_setText)
        m_setText(*this, text);
    else
        setAsString(text);
}

void Field::setGetTextHandler(GetTextHandler handler)
{
    m_getText = std::move(handler);
    // Displayed text depends on this handler, so bound views are told (or a reset is deferred).
    // The set-text handler below affects only input and sends no notification.
    m_table->fieldDisplayChanged();
}

void Field::setSetTextHandler(SetTextHandler handler)
{
    m_setText = std::move(handler);
}

void Field::setDisplayLabel(const QString &label)
{
    // Equal values return early, so redundant calls cause no notification.
    if (m_label == label)
        return;
    m_label = label;
    m_table->fieldDisplayChanged();
}

void Field::setDisplayWidth(int width)
{
    if (m_displayWidth == width)
        return;
    m_displayWidth = width;
    m_table->fieldDisplayChanged();
}

void Field::setVisible(bool visible)
{
    if (m_visible == visible)
        return;
    m_visible = visible;
    m_table->fieldDisplayChanged();
}

} // namespace kv
