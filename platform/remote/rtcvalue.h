#pragma once

#include "fieldtypes.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace kv {

/// The kind of a value that travels in a remote call: parameters, replies and dataset cells.
enum RtcValueType : int {
    rtc_Null,       ///< no value
    rtc_Text,       ///< Unicode text
    rtc_String,     ///< 8-bit string (bytes meant as text in the server's code page)
    rtc_Integer,    ///< 32-bit signed integer
    rtc_LargeInt,   ///< 64-bit signed integer
    rtc_Float,      ///< double precision floating point
    rtc_Currency,   ///< fixed point with four decimal places
    rtc_DateTime,   ///< date and time of day, no time zone
    rtc_ByteStream, ///< raw bytes (blobs, pictures)
    rtc_Boolean,    ///< true or false
    rtc_DataSet,    ///< field definitions and rows of values
    rtc_Array,      ///< ordered list of values
    rtc_Record,     ///< named values in the order they were set
    rtc_Exception,  ///< the server's error text instead of a result
};

/// Name of a value type as written above ("rtc_Text"), for messages.
QString rtcValueTypeName(RtcValueType type);

/// A currency amount: a 64-bit count of ten-thousandths, so sums never pick up binary
/// rounding. 12.5 is stored as 125000.
struct RtcCurrency
{
    qint64 scaled = 0;

    /// The amount nearest to a floating-point value (half away from zero).
    static RtcCurrency fromDouble(double value);
    /// Parses "-12.3456", "7", "0.5"; at most four decimals. Nothing on bad text.
    static std::optional<RtcCurrency> fromString(QStringView text);
    /// The amount as a double (may round).
    double toDouble() const { return double(scaled) / 10000.0; }
    /// The amount with the decimals it needs: "12.5", "-0.0001", "7".
    QString toString() const;
    friend bool operator==(RtcCurrency, RtcCurrency) = default;
};

class RtcValue;
class RtcDataSet;
class RtcArray;
class RtcRecord;

/// One value of the remote-call value model. A value type: copies are deep, moves are cheap.
/// Accessors of the wrong type raise kv::Error; the asXxx() readers of scalars convert between
/// the numeric kinds where that loses nothing a caller would expect (an integer read as a
/// float, a text read as a string).
class RtcValue
{
public:
    /// The null value.
    RtcValue() = default;
    RtcValue(const RtcValue &other);
    RtcValue(RtcValue &&other) noexcept = default;
    RtcValue &operator=(const RtcValue &other);
    RtcValue &operator=(RtcValue &&other) noexcept = default;
    ~RtcValue();

    /// A dataset value (moved in).
    RtcValue(RtcDataSet dataSet);
    /// An array value (moved in).
    RtcValue(RtcArray array);
    /// A record value (moved in).
    RtcValue(RtcRecord record);

    /// A Unicode text.
    static RtcValue fromText(QString text);
    /// An 8-bit string.
    static RtcValue fromString(QByteArray bytes);
    /// A 32-bit integer.
    static RtcValue fromInteger(qint32 value);
    /// A 64-bit integer.
    static RtcValue fromLargeInt(qint64 value);
    /// A floating-point number.
    static RtcValue fromFloat(double value);
    /// A currency amount.
    static RtcValue fromCurrency(RtcCurrency value);
    /// A date and time; only the wall-clock date and time are kept (see asDateTime()).
    static RtcValue fromDateTime(const QDateTime &value);
    /// Raw bytes.
    static RtcValue fromBytes(QByteArray bytes);
    /// A boolean.
    static RtcValue fromBoolean(bool value);
    /// An exception reply carrying the server's error text.
    static RtcValue fromException(QString text);
    /// Best-fitting value for a QVariant: strings become rtc_Text, QByteArray rtc_ByteStream,
    /// int rtc_Integer, qlonglong rtc_LargeInt, double rtc_Float, QDateTime/QDate rtc_DateTime,
    /// bool rtc_Boolean, null or invalid rtc_Null. Other kinds raise kv::Error.
    static RtcValue fromVariant(const QVariant &value);

    /// The kind of this value.
    RtcValueType type() const { return m_type; }
    /// True for rtc_Null.
    bool isNull() const { return m_type == rtc_Null; }
    /// True for rtc_DataSet, rtc_Array and rtc_Record.
    bool isComposite() const;

    /// Text of rtc_Text and rtc_Exception, rtc_String decoded as UTF-8, the printed form of
    /// numbers, booleans ("True"/"False") and date-times (ISO); empty for null. Others: kv::Error.
    QString asText() const;
    /// Bytes of rtc_String and rtc_ByteStream; UTF-8 of rtc_Text; empty for null.
    QByteArray asBytes() const;
    /// rtc_Integer, rtc_LargeInt in range, rtc_Boolean (0/1); else kv::Error.
    qint32 asInteger() const;
    /// Any integer kind or rtc_Boolean; else kv::Error.
    qint64 asLargeInt() const;
    /// Any numeric kind; else kv::Error.
    double asFloat() const;
    /// rtc_Currency, or an integer kind scaled; else kv::Error.
    RtcCurrency asCurrency() const;
    /// rtc_DateTime: the wall-clock date and time, carried with Qt::UTC so no daylight-saving
    /// gap or overlap of the local zone can alter it. Else kv::Error.
    QDateTime asDateTime() const;
    /// rtc_Boolean, or an integer kind (non-zero is true); else kv::Error.
    bool asBoolean() const;
    /// The error text of an rtc_Exception; else kv::Error.
    QString exceptionText() const;

    /// The dataset of an rtc_DataSet; else kv::Error.
    const RtcDataSet &asDataSet() const;
    RtcDataSet &asDataSet();
    /// The array of an rtc_Array; else kv::Error.
    const RtcArray &asArray() const;
    RtcArray &asArray();
    /// The record of an rtc_Record; else kv::Error.
    const RtcRecord &asRecord() const;
    RtcRecord &asRecord();

    /// The value as a QVariant: text QString, string and bytes QByteArray, integers int and
    /// qlonglong, float and currency double, date-time QDateTime, boolean bool, null an invalid
    /// QVariant. Composite values and exceptions raise kv::Error.
    QVariant toVariant() const;

    /// Same type and same content (float compared exactly, NaN equal to NaN).
    friend bool operator==(const RtcValue &a, const RtcValue &b);

private:
    using Storage = std::variant<std::monostate, bool, qint64, double, QString, QByteArray,
                                 QDateTime, std::unique_ptr<RtcDataSet>,
                                 std::unique_ptr<RtcArray>, std::unique_ptr<RtcRecord>>;
    RtcValue(RtcValueType type, Storage storage);
    [[noreturn]] void wrongType(RtcValueType wanted) const;

    RtcValueType m_type = rtc_Null;
    Storage m_data;
};

/// One field definition of a dataset.
struct RtcFieldDef
{
    QString name;
    TRtcFieldTypes type = ft_Unknown;
    int size = 0;
    bool required = false;
    friend bool operator==(const RtcFieldDef &, const RtcFieldDef &) = default;
};

/// A table value: ordered field definitions and rows of cells, one cell per field. Cells are
/// values of any scalar kind; a null cell is a field without a value in that row.
class RtcDataSet
{
public:
    /// An empty dataset without fields.
    RtcDataSet() = default;

    /// Number of fields.
    int fieldCount() const { return int(m_fields.size()); }
    /// Field definition at a position.
    const RtcFieldDef &field(int index) const { return m_fields.at(index); }
    /// All field definitions in order.
    const QList<RtcFieldDef> &fields() const { return m_fields; }
    /// Position of the field of that name (case-insensitive), -1 if none.
    int fieldIndex(const QString &name) const;
    /// Adds a field at the end; existing rows get null in it. Returns its position.
    int addField(const QString &name, TRtcFieldTypes type, int size = 0, bool required = false);
    /// Adds a field definition at the end; existing rows get null in it.
    int addField(const RtcFieldDef &def);
    /// Changes the size of the field at a position (kv::Error outside).
    void setFieldSize(int index, int size);

    /// Number of rows.
    qsizetype rowCount() const
    {
        return m_fields.isEmpty() ? m_rowsWithoutFields
                                  : qsizetype(m_cells.size()) / m_fields.size();
    }
    /// Appends a row of nulls and returns its position.
    qsizetype appendRow();
    /// Appends a row of the given cells (one per field, else kv::Error).
    qsizetype appendRow(std::vector<RtcValue> cells);
    /// Reserves room for rows (a hint).
    void reserveRows(qsizetype rows);
    /// Cell at row and field position.
    const RtcValue &value(qsizetype row, int field) const;
    /// Cell at row and field name (kv::Error if no such field).
    const RtcValue &value(qsizetype row, const QString &fieldName) const;
    /// Sets a cell.
    void setValue(qsizetype row, int field, RtcValue value);
    /// Sets a cell by field name (kv::Error if no such field).
    void setValue(qsizetype row, const QString &fieldName, RtcValue value);
    /// Removes every row, keeps the fields.
    void clearRows();

    friend bool operator==(const RtcDataSet &, const RtcDataSet &) = default;

private:
    void checkCell(qsizetype row, int field) const;

    QList<RtcFieldDef> m_fields;
    std::vector<RtcValue> m_cells; // row-major, fieldCount() cells per row
    qsizetype m_rowsWithoutFields = 0;
};

/// An ordered list of values.
class RtcArray
{
public:
    RtcArray() = default;
    /// An array of the given values.
    RtcArray(std::initializer_list<RtcValue> values) : m_items(values) {}

    /// Number of elements.
    qsizetype count() const { return qsizetype(m_items.size()); }
    /// Element at a position (kv::Error outside).
    const RtcValue &at(qsizetype index) const;
    RtcValue &operator[](qsizetype index);
    /// Appends a value and returns its position.
    qsizetype append(RtcValue value);
    /// Reserves room (a hint).
    void reserve(qsizetype n) { m_items.reserve(size_t(n)); }
    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }

    friend bool operator==(const RtcArray &, const RtcArray &) = default;

private:
    std::vector<RtcValue> m_items;
};

/// Named values kept in the order they were first set. Names match without regard to case;
/// setting an existing name replaces its value in place.
class RtcRecord
{
public:
    RtcRecord() = default;

    /// Number of members.
    qsizetype count() const { return qsizetype(m_items.size()); }
    /// True when a member of that name exists.
    bool contains(const QString &name) const { return indexOf(name) >= 0; }
    /// Position of the member, -1 if none.
    qsizetype indexOf(const QString &name) const;
    /// Name of the member at a position.
    const QString &nameAt(qsizetype index) const { return m_items.at(size_t(index)).first; }
    /// Value of the member at a position.
    const RtcValue &valueAt(qsizetype index) const { return m_items.at(size_t(index)).second; }
    /// Value of the named member; the null value when absent.
    const RtcValue &value(const QString &name) const;
    /// Sets (or replaces) a member; the value is moved in.
    RtcValue &set(const QString &name, RtcValue value);
    /// Sets an rtc_Text member.
    void setText(const QString &name, const QString &text) { set(name, RtcValue::fromText(text)); }
    /// Sets an rtc_String member.
    void setString(const QString &name, const QByteArray &s) { set(name, RtcValue::fromString(s)); }
    /// Sets an rtc_Integer member.
    void setInteger(const QString &name, qint32 v) { set(name, RtcValue::fromInteger(v)); }
    /// Sets an rtc_Boolean member.
    void setBoolean(const QString &name, bool v) { set(name, RtcValue::fromBoolean(v)); }
    /// Removes every member.
    void clear() { m_items.clear(); }

    friend bool operator==(const RtcRecord &, const RtcRecord &) = default;

private:
    std::vector<std::pair<QString, RtcValue>> m_items;
};

} // namespace kv
