/*
 * Implements the value model of remote calls. RtcValue pairs a type tag with a storage variant:
 * scalars are held inline, while datasets, arrays and records sit behind unique_ptr, so copies are
 * deep. Values come in through typed factories and fromVariant(), and go out through as...()
 * accessors that convert between related types and otherwise throw kv::Error via wrongType().
 * RtcCurrency is a fixed-point amount in ten-thousandths. RtcDataSet keeps field definitions and a
 * row-major cell vector, and RtcArray and RtcRecord are bounds-checked lists, the record keyed by
 * names compared without case.
 */
#include "rtcvalue.h"

#include "kverror.h"

#include <QLocale>

#include <array>
#include <cmath>
#include <limits>

namespace kv {

QString rtcValueTypeName(RtcValueType type)
{
    // The names follow the enum order; a type outside 0 to 13 gives an empty string.
    static constexpr std::array<const char *, 14> names = {
        "rtc_Null", "rtc_Text", "rtc_String", "rtc_Integer", "rtc_LargeInt", "rtc_Float",
        "rtc_Currency", "rtc_DateTime", "rtc_ByteStream", "rtc_Boolean", "rtc_DataSet",
        "rtc_Array", "rtc_Record", "rtc_Exception",
    };
    const int i = int(type);
    return i >= 0 && i < int(names.size()) ? QString::fromLatin1(names[i]) : QString();
}

RtcCurrency RtcCurrency::fromDouble(double value)
{
    // Example: 1.23456 scales to 12345.6 and rounds to 12346. The 9.2e18 bound keeps the result
    // within qint64, and NaN or infinity is refused.
    const double scaled = std::round(value * 10000.0);
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18)
        throw Error(QStringLiteral("货币值超出范围: %1").arg(value));
    return {qint64(scaled)};
}

std::optional<RtcCurrency> RtcCurrency::fromString(QStringView text)
{
    // Example: "-1.5" gives whole part "1" and fraction "5", which the four-digit loop pads to
    // 5000; 10000 + 5000 = 15000, negated to -15000. "5." and ".25" parse, while "." alone, a
    // fifth decimal or a non-ASCII digit gives nullopt.
    text = text.trimmed();
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'-' || text.front() == u'+')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    const qsizetype dot = text.indexOf(u'.');
    const QStringView whole = dot < 0 ? text : text.left(dot);
    const QStringView frac = dot < 0 ? QStringView() : text.mid(dot + 1);
    if ((whole.isEmpty() && frac.isEmpty()) || frac.size() > 4)
        return std::nullopt;
    qint64 units = 0;
    for (QChar c : whole) {
        if (!c.isDigit() || c.unicode() > 127)
            return std::nullopt;
        // Before each digit, units must stay small enough that units * 10 + 9 fits under max /
        // 10000, so units * 10000 + fraction cannot overflow.
        if (units > (std::numeric_limits<qint64>::max() / 10000 - 9) / 10)
            return std::nullopt;
        units = units * 10 + (c.unicode() - u'0');
    }
    qint64 fraction = 0;
    for (int i = 0; i < 4; ++i) {
        fraction *= 10;
        if (i < frac.size()) {
            const QChar c = frac[i];
            if (!c.isDigit() || c.unicode() > 127)
                return std::nullopt;
            fraction += c.unicode() - u'0';
        }
    }
    const qint64 scaled = units * 10000 + fraction;
    return RtcCurrency{negative ? -scaled : scaled};
}

QString RtcCurrency::toString() const
{
    const bool negative = scaled < 0;
    // Work on the unsigned magnitude so that the smallest value does not overflow.
    const quint64 magnitude = negative ? quint64(0) - quint64(scaled) : quint64(scaled);
    // Example: -15000 has magnitude 15000, whole part "1" and fraction 5000, padded to "5000" and
    // stripped to "5", giving "-1.5". 12345 gives "1.2345", and 20000 just "2".
    QString text = QString::number(magnitude / 10000);
    quint64 frac = magnitude % 10000;
    if (frac != 0) {
        QString digits = QStringLiteral("%1").arg(frac, 4, 10, QLatin1Char('0'));
        while (digits.endsWith(u'0'))
            digits.chop(1);
        text += u'.' + digits;
    }
    return negative ? u'-' + text : text;
}

RtcValue::RtcValue(RtcValueType type, Storage storage) : m_type(type), m_data(std::move(storage))
{
}

// Alternatives 7 to 9 are unique_ptr and are deep-copied; the rest copy by value. For alternative
// 0, the default-constructed storage already holds it.
RtcValue::RtcValue(const RtcValue &other) : m_type(other.m_type)
{
    switch (other.m_data.index()) {
    case 7: m_data = std::make_unique<RtcDataSet>(*std::get<7>(other.m_data)); break;
    case 8: m_data = std::make_unique<RtcArray>(*std::get<8>(other.m_data)); break;
    case 9: m_data = std::make_unique<RtcRecord>(*std::get<9>(other.m_data)); break;
    case 0: break;
    case 1: m_data = std::get<1>(other.m_data); break;
    case 2: m_data = std::get<2>(other.m_data); break;
    case 3: m_data = std::get<3>(other.m_data); break;
    case 4: m_data = std::get<4>(other.m_data); break;
    case 5: m_data = std::get<5>(other.m_data); break;
    case 6: m_data = std::get<6>(other.m_data); break;
    }
}

RtcValue &RtcValue::operator=(const RtcValue &other)
{
    if (this != &other) {
        // The copy is made first, so a throw during the deep copy leaves this value unchanged.
        RtcValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

RtcValue::~RtcValue() = default;

RtcValue::RtcValue(RtcDataSet dataSet)
    : m_type(rtc_DataSet), m_data(std::make_unique<RtcDataSet>(std::move(dataSet)))
{
}

RtcValue::RtcValue(RtcArray array)
    : m_type(rtc_Array), m_data(std::make_unique<RtcArray>(std::move(array)))
{
}

RtcValue::RtcValue(RtcRecord record)
    : m_type(rtc_Record), m_data(std::make_unique<RtcRecord>(std::move(record)))
{
}

RtcValue RtcValue::fromText(QString text) { return {rtc_Text, std::move(text)}; }
RtcValue RtcValue::fromString(QByteArray bytes) { return {rtc_String, std::move(bytes)}; }
RtcValue RtcValue::fromInteger(qint32 value) { return {rtc_Integer, qint64(value)}; }
RtcValue RtcValue::fromLargeInt(qint64 value) { return {rtc_LargeInt, value}; }
RtcValue RtcValue::fromFloat(double value) { return {rtc_Float, value}; }
// Integer, LargeInt and Currency all store a qint64, told apart only by m_type; currency keeps its
// scaled units.
RtcValue RtcValue::fromCurrency(RtcCurrency value) { return {rtc_Currency, value.scaled}; }
RtcValue RtcValue::fromBytes(QByteArray bytes) { return {rtc_ByteStream, std::move(bytes)}; }
RtcValue RtcValue::fromBoolean(bool value) { return {rtc_Boolean, value}; }
RtcValue RtcValue::fromException(QString text) { return {rtc_Exception, std::move(text)}; }

RtcValue RtcValue::fromDateTime(const QDateTime &value)
{
    if (!value.isValid())
        return {};
    // The date and clock time are kept and labelled UTC with no shift between zones, so 10:00 in
    // any zone is stored as 10:00 UTC; an invalid input gives a null value.
    return {rtc_DateTime, QDateTime(value.date(), value.time(), Qt::UTC)};
}

RtcValue RtcValue::fromVariant(const QVariant &value)
{
    // An invalid or null QVariant becomes rtc_Null rather than an error.
    if (!value.isValid() || value.isNull())
        return {};
    switch (value.typeId()) {
    case QMetaType::QString: return fromText(value.toString());
    case QMetaType::QByteArray: return fromBytes(value.toByteArray());
    case QMetaType::Bool: return fromBoolean(value.toBool());
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return fromInteger(value.toInt());
    // UInt goes to LargeInt because its values above 2^31 - 1 would not fit Integer.
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
        return fromLargeInt(value.toLongLong());
    case QMetaType::ULongLong:
    case QMetaType::ULong: {
        const qulonglong v = value.toULongLong();
        if (v > qulonglong(std::numeric_limits<qint64>::max()))
            throw Error(QStringLiteral("整数超出 64 位范围: %1").arg(v));
        return fromLargeInt(qint64(v));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return fromFloat(value.toDouble());
    case QMetaType::QDateTime: return fromDateTime(value.toDateTime());
    case QMetaType::QDate: return fromDateTime(QDateTime(value.toDate(), QTime(0, 0)));
    case QMetaType::QTime: return fromDateTime(QDateTime(QDate(1899, 12, 30), value.toTime()));
    // Any other type, such as a list or map, throws with its type name.
    default:
        throw Error(QStringLiteral("无法作为远程调用的值传送的类型: %1")
                        .arg(QString::fromLatin1(value.typeName())));
    }
}

bool RtcValue::isComposite() const
{
    return m_type == rtc_DataSet || m_type == rtc_Array || m_type == rtc_Record;
}

void RtcValue::wrongType(RtcValueType wanted) const
{
    throw Error(QStringLiteral("远程数据类型不符: 需要 %1，实为 %2")
                    .arg(rtcValueTypeName(wanted), rtcValueTypeName(m_type)));
}

QString RtcValue::asText() const
{
    // Each accessor converts between related types and calls wrongType() for the rest; wrongType()
    // throws, so control does not reach the end of the function.
    switch (m_type) {
    case rtc_Null: return {};
    case rtc_Text:
    case rtc_Exception:
        return std::get<QString>(m_data);
    case rtc_String: return QString::fromUtf8(std::get<QByteArray>(m_data));
    case rtc_Integer:
    case rtc_LargeInt:
        return QString::number(std::get<qint64>(m_data));
    case rtc_Float:
        return QString::number(std::get<double>(m_data), 'g', QLocale::FloatingPointShortest);
    case rtc_Currency: return asCurrency().toString();
    // ISO text with milliseconds minus its last character, which for the UTC times made by
    // fromDateTime() is the "Z" zone marker.
    case rtc_DateTime: return std::get<QDateTime>(m_data).toString(Qt::ISODateWithMs).chopped(1);
    case rtc_Boolean:
        return std::get<bool>(m_data) ? QStringLiteral("True") : QStringLiteral("False");
    default: wrongType(rtc_Text);
    }
}

QByteArray RtcValue::asBytes() const
{
    switch (m_type) {
    case rtc_Null: return {};
    case rtc_String:
    case rtc_ByteStream:
        return std::get<QByteArray>(m_data);
    case rtc_Text: return std::get<QString>(m_data).toUtf8();
    default: wrongType(rtc_ByteStream);
    }
}

qint32 RtcValue::asInteger() const
{
    // Goes through asLargeInt(), so a Boolean reads as 0 or 1 and a value outside the 32-bit range
    // throws.
    const qint64 v = asLargeInt();
    if (v < std::numeric_limits<qint32>::min() || v > std::numeric_limits<qint32>::max())
        throw Error(QStringLiteral("整数超出 32 位范围: %1").arg(v));
    return qint32(v);
}

qint64 RtcValue::asLargeInt() const
{
    switch (m_type) {
    case rtc_Integer:
    case rtc_LargeInt:
        return std::get<qint64>(m_data);
    case rtc_Boolean: return std::get<bool>(m_data) ? 1 : 0;
    default: wrongType(rtc_LargeInt);
    }
}

double RtcValue::asFloat() const
{
    switch (m_type) {
    case rtc_Integer:
    case rtc_LargeInt:
        return double(std::get<qint64>(m_data));
    case rtc_Float: return std::get<double>(m_data);
    case rtc_Currency: return RtcCurrency{std::get<qint64>(m_data)}.toDouble();
    default: wrongType(rtc_Float);
    }
}

RtcCurrency RtcValue::asCurrency() const
{
    switch (m_type) {
    case rtc_Currency: return {std::get<qint64>(m_data)};
    case rtc_Integer:
    case rtc_LargeInt: {
        const qint64 v = std::get<qint64>(m_data);
        // Example: Integer 5 becomes 50000 scaled units; the bounds keep v * 10000 inside qint64.
        if (v > std::numeric_limits<qint64>::max() / 10000
            || v < std::numeric_limits<qint64>::min() / 10000)
            throw Error(QStringLiteral("货币值超出范围: %1").arg(v));
        return {v * 10000};
    }
    case rtc_Float: return RtcCurrency::fromDouble(std::get<double>(m_data));
    default: wrongType(rtc_Currency);
    }
}

QDateTime RtcValue::asDateTime() const
{
    if (m_type != rtc_DateTime)
        wrongType(rtc_DateTime);
    return std::get<QDateTime>(m_data);
}

bool RtcValue::asBoolean() const
{
    switch (m_type) {
    case rtc_Boolean: return std::get<bool>(m_data);
    case rtc_Integer:
    case rtc_LargeInt:
        return std::get<qint64>(m_data) != 0;
    default: wrongType(rtc_Boolean);
    }
}

QString RtcValue::exceptionText() const
{
    if (m_type != rtc_Exception)
        wrongType(rtc_Exception);
    return std::get<QString>(m_data);
}

const RtcDataSet &RtcValue::asDataSet() const
{
    if (m_type != rtc_DataSet)
        wrongType(rtc_DataSet);
    return *std::get<std::unique_ptr<RtcDataSet>>(m_data);
}

RtcDataSet &RtcValue::asDataSet()
{
    // The non-const accessors reuse the const type check and cast const away from the result.
    return const_cast<RtcDataSet &>(std::as_const(*this).asDataSet());
}

const RtcArray &RtcValue::asArray() const
{
    if (m_type != rtc_Array)
        wrongType(rtc_Array);
    return *std::get<std::unique_ptr<RtcArray>>(m_data);
}

RtcArray &RtcValue::asArray()
{
    return const_cast<RtcArray &>(std::as_const(*this).asArray());
}

const RtcRecord &RtcValue::asRecord() const
{
    if (m_type != rtc_Record)
        wrongType(rtc_Record);
    return *std::get<std::unique_ptr<RtcRecord>>(m_data);
}

RtcRecord &RtcValue::asRecord()
{
    return const_cast<RtcRecord &>(std::as_const(*this).asRecord());
}

QVariant RtcValue::toVariant() const
{
    switch (m_type) {
    case rtc_Null: return {};
    case rtc_Text: return std::get<QString>(m_data);
    case rtc_String:
    case rtc_ByteStream:
        return std::get<QByteArray>(m_data);
    case rtc_Integer: return int(std::get<qint64>(m_data));
    case rtc_LargeInt: return qlonglong(std::get<qint64>(m_data));
    case rtc_Float: return std::get<double>(m_data);
    case rtc_Currency: return asCurrency().toDouble();
    case rtc_DateTime: return std::get<QDateTime>(m_data);
    case rtc_Boolean: return std::get<bool>(m_data);
    default:
        throw Error(QStringLiteral("远程数据类型 %1 不能作为单个值读取")
                        .arg(rtcValueTypeName(m_type)));
    }
}

bool operator==(const RtcValue &a, const RtcValue &b)
{
    // Different type tags are unequal even for the same number, such as Integer 1 and LargeInt 1.
    if (a.m_type != b.m_type)
        return false;
    switch (a.m_type) {
    case rtc_DataSet: return a.asDataSet() == b.asDataSet();
    case rtc_Array: return a.asArray() == b.asArray();
    case rtc_Record: return a.asRecord() == b.asRecord();
    case rtc_Float: {
        const double x = std::get<double>(a.m_data), y = std::get<double>(b.m_data);
        // Floats compare by bit pattern, with any two NaNs equal; 0.0 and -0.0 are therefore
        // unequal.
        return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
    }
    default: return a.m_data == b.m_data;
    }
}

int RtcDataSet::fieldIndex(const QString &name) const
{
    for (int i = 0; i < m_fields.size(); ++i) {
        // The first field whose name matches, ignoring case, wins; -1 when none does.
        if (m_fields[i].name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

int RtcDataSet::addField(const QString &name, TRtcFieldTypes type, int size, bool required)
{
    return addField(RtcFieldDef{name, type, size, required});
}

void RtcDataSet::setFieldSize(int index, int size)
{
    if (index < 0 || index >= m_fields.size())
        throw Error(QStringLiteral("字段序号超出范围: %1").arg(index));
    m_fields[index].size = size;
}

int RtcDataSet::addField(const RtcFieldDef &def)
{
    // A type outside 0 to fieldTypeCount - 1 is refused before anything changes.
    if (int(def.type) < 0 || int(def.type) >= fieldTypeCount)
        throw Error(QStringLiteral("未知的字段类型: %1").arg(int(def.type)));
    const qsizetype rows = rowCount();
    if (rows > 0 && !m_fields.isEmpty()) {
        // Widen every row by one null cell at its end.
        const qsizetype oldWidth = m_fields.size();
        // Cells are row-major, so a new column moves every cell. With 2 rows and 2 fields, cell
        // (1, 1) moves from index 3 to 1 * 3 + 1 = 4, and the new cells at 2 and 5 stay null.
        std::vector<RtcValue> cells(size_t(rows * (oldWidth + 1)));
        for (qsizetype r = 0; r < rows; ++r) {
            for (qsizetype c = 0; c < oldWidth; ++c) {
                cells[size_t(r * (oldWidth + 1) + c)] =
                    std::move(m_cells[size_t(r * oldWidth + c)]);
            }
        }
        m_cells = std::move(cells);
    } else if (m_fields.isEmpty()) {
        m_cells.resize(size_t(m_rowsWithoutFields));
        m_rowsWithoutFields = 0;
    }
    m_fields.append(def);
    return int(m_fields.size() - 1);
}

qsizetype RtcDataSet::appendRow()
{
    if (m_fields.isEmpty())
        return m_rowsWithoutFields++;
    m_cells.resize(m_cells.size() + size_t(m_fields.size()));
    return rowCount() - 1;
}

qsizetype RtcDataSet::appendRow(std::vector<RtcValue> cells)
{
    // The value count must equal the field count, so without fields only an empty vector passes,
    // and it just counts a row.
    if (qsizetype(cells.size()) != m_fields.size())
        throw Error(QStringLiteral("数据行的值数 %1 与字段数 %2 不符")
                        .arg(cells.size()).arg(m_fields.size()));
    if (m_fields.isEmpty())
        return m_rowsWithoutFields++;
    for (auto &cell : cells)
        m_cells.push_back(std::move(cell));
    return rowCount() - 1;
}

void RtcDataSet::reserveRows(qsizetype rows)
{
    if (rows > 0 && !m_fields.isEmpty())
        m_cells.reserve(size_t(rows * m_fields.size()));
}

void RtcDataSet::checkCell(qsizetype row, int field) const
{
    if (row < 0 || row >= rowCount() || field < 0 || field >= m_fields.size())
        throw Error(QStringLiteral("数据集没有第 %1 行第 %2 列").arg(row).arg(field));
}

const RtcValue &RtcDataSet::value(qsizetype row, int field) const
{
    checkCell(row, field);
    // Row-major index: with 3 fields, row 2 field 1 is cell 2 * 3 + 1 = 7.
    return m_cells[size_t(row * m_fields.size() + field)];
}

const RtcValue &RtcDataSet::value(qsizetype row, const QString &fieldName) const
{
    const int f = fieldIndex(fieldName);
    if (f < 0)
        throw Error(QStringLiteral("数据集没有字段 %1").arg(fieldName));
    return value(row, f);
}

void RtcDataSet::setValue(qsizetype row, int field, RtcValue value)
{
    checkCell(row, field);
    m_cells[size_t(row * m_fields.size() + field)] = std::move(value);
}

void RtcDataSet::setValue(qsizetype row, const QString &fieldName, RtcValue value)
{
    const int f = fieldIndex(fieldName);
    if (f < 0)
        throw Error(QStringLiteral("数据集没有字段 %1").arg(fieldName));
    setValue(row, f, std::move(value));
}

void RtcDataSet::clearRows()
{
    // The field definitions stay; only the cells and the count of field-less rows go.
    m_cells.clear();
    m_rowsWithoutFields = 0;
}

const RtcValue &RtcArray::at(qsizetype index) const
{
    if (index < 0 || index >= count())
        throw Error(QStringLiteral("数组没有第 %1 个元素").arg(index));
    return m_items[size_t(index)];
}

RtcValue &RtcArray::operator[](qsizetype index)
{
    // Writable access shares at()'s bounds check, so an out-of-range index throws instead of
    // growing the array.
    return const_cast<RtcValue &>(std::as_const(*this).at(index));
}

qsizetype RtcArray::append(RtcValue value)
{
    m_items.push_back(std::move(value));
    return count() - 1;
}

qsizetype RtcRecord::indexOf(const QString &name) const
{
    // Names compare without case, so "ID" and "id" are one entry; the first match wins.
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i].first.compare(name, Qt::CaseInsensitive) == 0)
            return qsizetype(i);
    }
    return -1;
}

const RtcValue &RtcRecord::value(const QString &name) const
{
    // A missing name gives a reference to one shared static null value rather than throwing or
    // inserting.
    static const RtcValue null;
    const qsizetype i = indexOf(name);
    return i < 0 ? null : m_items[size_t(i)].second;
}

RtcValue &RtcRecord::set(const QString &name, RtcValue value)
{
    // An existing name, in any case, has its value replaced and keeps its first spelling and
    // position; a new name is appended.
    const qsizetype i = indexOf(name);
    if (i >= 0) {
        m_items[size_t(i)].second = std::move(value);
        return m_items[size_t(i)].second;
    }
    m_items.emplace_back(name, std::move(value));
    return m_items.back().second;
}

} // namespace kv
