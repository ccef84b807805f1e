/*
 * Row storage for a memory table, kept column by column. normalizeValue turns any incoming value
 * into the canonical variant for a field's type, or throws an Error naming the field;
 * ColumnStore::set stores such values, and toPublicValue and valueToText turn them back for
 * readers. Each column keeps one null bit per row slot plus typed cells: PodColumn packs numbers,
 * dates and times into fixed-width integers or doubles, TextColumn keeps UTF-8 in 8-byte
 * references backed by a shared pool, and the byte and variant columns keep Qt values. allocRow
 * reuses freed slots first and grows every column ahead of need, and freeRow releases a row's
 * cells and nulls them before its slot is reused.
 */
#include "columnstore.h"

#include "kverror.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QTime>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <cstdlib>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kv {

namespace {

// DateTime cells hold the Julian day times msPerDay plus the milliseconds since midnight.
constexpr qint64 msPerDay = 86400000;

// The plain char kinds count as numbers here, while QChar counts as text in isTextType.
bool isNumericType(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong:
    case QMetaType::ULongLong: case QMetaType::Double: case QMetaType::Float:
    case QMetaType::Short: case QMetaType::UShort: case QMetaType::Long: case QMetaType::ULong:
    case QMetaType::Char: case QMetaType::SChar: case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

bool isTextType(const QVariant &v)
{
    return v.typeId() == QMetaType::QString || v.typeId() == QMetaType::QByteArray
        || v.typeId() == QMetaType::QChar;
}

// Wraps the value's text in single quotes for error messages; a value with no string form shows as
// ''.
QString quoted(const QVariant &v)
{
    return QStringLiteral("'%1'").arg(v.toString());
}

[[noreturn]] void conversionError(const QVariant &v, const QString &what, const QString &field)
{
    throw Error(QStringLiteral("%1 is not a valid %2 value for field '%3'")
                    .arg(quoted(v), what, field));
}

// The default bounds are those of qint32, used for ft_Integer, ft_AutoInc and every type not
// listed. For example, 40000 passes for ft_Integer but fails for ft_Smallint.
void rangeCheck(TRtcFieldTypes type, qint64 n, const QString &field)
{
    qint64 lo = std::numeric_limits<qint32>::min();
    qint64 hi = std::numeric_limits<qint32>::max();
    switch (type) {
    case ft_Smallint: lo = -32768; hi = 32767; break;
    case ft_Word: lo = 0; hi = 65535; break;
    case ft_Shortint: lo = -128; hi = 127; break;
    case ft_Byte: lo = 0; hi = 255; break;
    case ft_LongWord: lo = 0; hi = 4294967295LL; break;
    case ft_Largeint: lo = std::numeric_limits<qint64>::min();
        hi = std::numeric_limits<qint64>::max(); break;
    default: break;
    }
    if (n < lo || n > hi)
        throw Error(QStringLiteral("Value %1 is out of range for field '%2'").arg(n).arg(field));
}

// Booleans become 0 or 1, and floating values are rounded by nearbyint under the current rounding
// mode (ties to even by default, so 2.5 gives 2). Text must be a whole decimal number after
// trimming, so "12.0" is refused. Every result then goes through rangeCheck for the field type.
qint64 toInteger(TRtcFieldTypes type, const QVariant &v, const QString &field)
{
    qint64 n = 0;
    if (v.typeId() == QMetaType::Bool) {
        n = v.toBool() ? 1 : 0;
    } else if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) {
        const double d = v.toDouble();
        // The 9.2e18 bound keeps the cast below inside qint64, whose limit is about 9.22e18; NaN
        // and the infinities are refused as well.
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18)
            throw Error(QStringLiteral("Value %1 is out of range for field '%2'")
                            .arg(d).arg(field));
        n = qint64(std::nearbyint(d));
    } else if (isNumericType(v)) {
        bool ok = false;
        n = v.toLongLong(&ok);
        if (!ok)
            conversionError(v, QStringLiteral("integer"), field);
    } else if (isTextType(v)) {
        bool ok = false;
        n = v.toString().trimmed().toLongLong(&ok);
        if (!ok)
            conversionError(v, QStringLiteral("integer"), field);
    } else {
        conversionError(v, QStringLiteral("integer"), field);
    }
    rangeCheck(type, n, field);
    return n;
}

// Text is parsed with the C locale, so the decimal point is '.' whatever the user's locale;
// booleans become 1.0 or 0.0.
double toDouble(const QVariant &v, const QString &field)
{
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? 1.0 : 0.0;
    if (isNumericType(v))
        return v.toDouble();
    if (isTextType(v)) {
        bool ok = false;
        const double d = QLocale::c().toDouble(v.toString().trimmed(), &ok);
        if (ok)
            return d;
    }
    conversionError(v, QStringLiteral("floating point"), field);
}

// After trimming, the listed words are accepted in any case. Numbers are true when non-zero, and
// any other text is refused, so the text "2" fails while the number 2 gives true.
bool toBool(const QVariant &v, const QString &field)
{
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    if (isNumericType(v))
        return v.toDouble() != 0.0;
    if (isTextType(v)) {
        const QString s = v.toString().trimmed().toLower();
        if (s == u"true" || s == u"t" || s == u"yes" || s == u"y" || s == u"1")
            return true;
        if (s == u"false" || s == u"f" || s == u"no" || s == u"n" || s == u"0")
            return false;
    }
    conversionError(v, QStringLiteral("boolean"), field);
}

// Tries the fixed formats in order and returns the first valid result. If none fits, ISO with
// milliseconds is tried, and its date and time are rebuilt without the parsed offset or zone. An
// invalid QDateTime means nothing matched.
QDateTime parseDateTime(const QString &text)
{
    static const char *formats[] = {
        "yyyy-MM-dd HH:mm:ss.zzz", "yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd H:mm:ss",
        "yyyy-MM-ddTHH:mm:ss.zzz", "yyyy-MM-ddTHH:mm:ss", "yyyy-MM-dd HH:mm",
        "yyyy/M/d H:mm:ss", "yyyy/M/d H:mm", "yyyy-M-d H:mm:ss",
    };
    for (const char *f : formats) {
        const QDateTime dt = QDateTime::fromString(text, QLatin1String(f));
        if (dt.isValid())
            return dt;
    }
    const QDateTime iso = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (iso.isValid())
        return QDateTime(iso.date(), iso.time());
    return {};
}

// The date-only formats come first; after them, a date-time text still yields its date part, and
// an invalid date comes back when nothing matches.
QDate parseDate(const QString &text)
{
    static const char *formats[] = {"yyyy-MM-dd", "yyyy/M/d", "yyyy-M-d", "yyyy.M.d", "yyyyMMdd"};
    for (const char *f : formats) {
        const QDate d = QDate::fromString(text, QLatin1String(f));
        if (d.isValid())
            return d;
    }
    return parseDateTime(text).date();
}

// The time-only formats come first; after them, a full date-time text still yields its time part.
QTime parseTime(const QString &text)
{
    static const char *formats[] = {"HH:mm:ss.zzz", "HH:mm:ss", "H:mm:ss", "HH:mm", "H:mm"};
    for (const char *f : formats) {
        const QTime t = QTime::fromString(text, QLatin1String(f));
        if (t.isValid())
            return t;
    }
    return parseDateTime(text).time();
}

} // namespace

// Maps each declared type to the kind of cell that holds it. ft_LongWord needs Int64 because its
// range reaches 4294967295, ft_Guid is kept as text, and unlisted types such as ft_Variant keep
// their QVariant unchanged.
StorageClass storageClassOf(TRtcFieldTypes type)
{
    switch (type) {
    case ft_Smallint: case ft_Integer: case ft_Word: case ft_AutoInc: case ft_Shortint:
    case ft_Byte:
        return StorageClass::Int32;
    case ft_Largeint: case ft_LongWord:
        return StorageClass::Int64;
    case ft_Boolean:
        return StorageClass::Bool;
    case ft_Float: case ft_Extended: case ft_Single:
        return StorageClass::Double;
    case ft_Currency: case ft_BCD: case ft_FMTBcd:
        return StorageClass::Currency;
    case ft_Date:
        return StorageClass::Date;
    case ft_Time:
        return StorageClass::Time;
    case ft_DateTime: case ft_TimeStamp: case ft_OraTimeStamp:
        return StorageClass::DateTime;
    case ft_String: case ft_FixedChar: case ft_WideString: case ft_FixedWideChar: case ft_Guid:
    case ft_Memo: case ft_FmtMemo: case ft_WideMemo:
        return StorageClass::Text;
    case ft_Bytes: case ft_VarBytes: case ft_Blob: case ft_Graphic: case ft_ParadoxOle:
    case ft_DBaseOle: case ft_TypedBinary: case ft_OraBlob: case ft_OraClob: case ft_Stream:
    case ft_TimeStampOffset:
        return StorageClass::Bytes;
    default:
        return StorageClass::Variant;
    }
}

// Returns the canonical value for the field's storage class, or an invalid QVariant for null;
// every failure throws an Error naming the field. PodColumn::put converts without checking, so
// ColumnStore::set relies on values coming through here.
QVariant normalizeValue(TRtcFieldTypes type, const QVariant &value, const QString &fieldName)
{
    // Invalid and null variants both become the invalid QVariant, which is the only null form the
    // store uses.
    if (!value.isValid() || value.isNull())
        return {};
    const StorageClass cls = storageClassOf(type);
    // An empty text means "no value" for every field that does not hold text.
    if (cls != StorageClass::Text && cls != StorageClass::Bytes && cls != StorageClass::Variant
        && isTextType(value) && value.toString().trimmed().isEmpty())
        return {};
    switch (cls) {
    case StorageClass::Int32:
        // The range check has already held the number to the type's bounds, so narrowing it to int
        // keeps its value.
        return int(toInteger(type, value, fieldName));
    case StorageClass::Int64:
        return qlonglong(toInteger(type, value, fieldName));
    case StorageClass::Bool:
        return toBool(value, fieldName);
    case StorageClass::Double: {
        const double d = toDouble(value, fieldName);
        if (!std::isfinite(d))
            conversionError(value, QStringLiteral("floating point"), fieldName);
        return d;
    }
    case StorageClass::Currency: {
        const double d = toDouble(value, fieldName);
        // The 9.2e14 limit keeps the later scaling by 10,000 inside qint64. The value is rounded
        // to four decimals, so 1.23456 gives llround(12345.6) = 12346, stored as 1.2346.
        if (!std::isfinite(d) || std::fabs(d) > 9.2e14)
            throw Error(QStringLiteral("Value %1 is out of range for field '%2'")
                            .arg(value.toString(), fieldName));
        return double(std::llround(d * 10000.0)) / 10000.0;
    }
    case StorageClass::Date: {
        QDate d;
        // Only QDate, QDateTime and text are accepted; any other kind leaves d invalid and raises
        // the date error.
        if (value.typeId() == QMetaType::QDate)
            d = value.toDate();
        else if (value.typeId() == QMetaType::QDateTime)
            d = value.toDateTime().date();
        else if (isTextType(value))
            d = parseDate(value.toString().trimmed());
        if (!d.isValid())
            throw Error(QStringLiteral("%1 is not a valid date for field '%2'")
                            .arg(quoted(value), fieldName));
        return d;
    }
    case StorageClass::Time: {
        QTime t;
        if (value.typeId() == QMetaType::QTime)
            t = value.toTime();
        else if (value.typeId() == QMetaType::QDateTime)
            t = value.toDateTime().time();
        else if (isTextType(value))
            t = parseTime(value.toString().trimmed());
        if (!t.isValid())
            throw Error(QStringLiteral("%1 is not a valid time for field '%2'")
                            .arg(quoted(value), fieldName));
        return t;
    }
    case StorageClass::DateTime: {
        // Kept as a wall-clock reading, tagged UTC so that no time zone is consulted on the way
        // into storage; readers get it back as local time (toPublicValue).
        QDate d;
        // A plain date gets midnight as its time.
        QTime t(0, 0);
        if (value.typeId() == QMetaType::QDateTime) {
            const QDateTime in = value.toDateTime();
            d = in.date();
            t = in.time();
        } else if (value.typeId() == QMetaType::QDate) {
            d = value.toDate();
        } else if (isTextType(value)) {
            const QString s = value.toString().trimmed();
            // Text is tried as a date-time first; failing that, the date-only formats apply and
            // the time stays at midnight.
            const QDateTime parsed = parseDateTime(s);
            if (parsed.isValid()) {
                d = parsed.date();
                t = parsed.time();
            } else {
                d = parseDate(s);
            }
        }
        if (!d.isValid() || !t.isValid())
            throw Error(QStringLiteral("%1 is not a valid date and time for field '%2'")
                            .arg(quoted(value), fieldName));
        return QDateTime(d, t, Qt::UTC);
    }
    // Non-text values become the same text that valueToText shows for their class, so true becomes
    // "True" and 2.5 becomes "2.5".
    case StorageClass::Text:
        switch (value.typeId()) {
        case QMetaType::QString: return value;
        case QMetaType::QByteArray: return QString::fromUtf8(value.toByteArray());
        case QMetaType::Bool: return valueToText(StorageClass::Bool, value);
        case QMetaType::Double: case QMetaType::Float:
            return valueToText(StorageClass::Double, value);
        case QMetaType::QDate: return valueToText(StorageClass::Date, value);
        case QMetaType::QTime: return valueToText(StorageClass::Time, value);
        case QMetaType::QDateTime: return valueToText(StorageClass::DateTime, value);
        default:
            if (!value.canConvert<QString>())
                conversionError(value, QStringLiteral("text"), fieldName);
            return value.toString();
        }
    // Strings become their UTF-8 bytes; any other kind must convert to QByteArray or the binary
    // error is raised.
    case StorageClass::Bytes:
        if (value.typeId() == QMetaType::QByteArray)
            return value;
        if (value.typeId() == QMetaType::QString)
            return value.toString().toUtf8();
        if (!value.canConvert<QByteArray>())
            conversionError(value, QStringLiteral("binary"), fieldName);
        return value.toByteArray();
    case StorageClass::Variant:
        return value;
    }
    return value;
}

// Undoes the UTC tag that normalizeValue sets: a UTC date-time comes back as a local-time
// QDateTime with the same date and clock reading, and other values pass through.
QVariant toPublicValue(const QVariant &normalized)
{
    if (normalized.typeId() == QMetaType::QDateTime) {
        const QDateTime dt = normalized.toDateTime();
        if (dt.timeSpec() == Qt::UTC)
            return QDateTime(dt.date(), dt.time());
    }
    return normalized;
}

// Formats a value by the given class, and an invalid value gives an empty string. Doubles keep 15
// significant digits, so 0.1 shows as "0.1"; milliseconds appear only when they are non-zero.
QString valueToText(StorageClass cls, const QVariant &value)
{
    if (!value.isValid())
        return {};
    switch (cls) {
    case StorageClass::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case StorageClass::Double:
    case StorageClass::Currency:
        return QString::number(value.toDouble(), 'g', 15);
    case StorageClass::Date:
        return value.toDate().toString(QStringLiteral("yyyy-MM-dd"));
    case StorageClass::Time: {
        const QTime t = value.toTime();
        return t.toString(t.msec() ? QStringLiteral("HH:mm:ss.zzz") : QStringLiteral("HH:mm:ss"));
    }
    case StorageClass::DateTime: {
        const QDateTime dt = value.toDateTime();
        return dt.toString(dt.time().msec() ? QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")
                                            : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    case StorageClass::Bytes:
        // One character per byte, so that the text form gives back the same bytes.
        return QString::fromLatin1(value.toByteArray());
    default:
        return value.toString();
    }
}

namespace {

/// A growable array of trivially copyable cells that never copies what it holds when it
/// grows. Small arrays live on the heap; from 64 KiB on, the array is a private mapping
/// that grows by remapping its pages (no copy, and the spare room costs no memory until it is
/// written), so that a column filled row by row without a known row count costs one write of
/// each byte.
template<typename T>
class CellBuffer
{
    // memcpy, realloc and mremap move cells as raw bytes, which holds only for trivially copyable
    // types.
    static_assert(std::is_trivially_copyable_v<T>);

public:
    CellBuffer() = default;
    CellBuffer(const CellBuffer &) = delete;
    CellBuffer &operator=(const CellBuffer &) = delete;
    // The memory is freed the way it was obtained: munmap when mapped, free otherwise.
    ~CellBuffer() { release(); }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T *data() { return m_data; }
    const T *data() const { return m_data; }
    T &operator[](size_t i) { return m_data[i]; }
    const T &operator[](size_t i) const { return m_data[i]; }
    T *begin() { return m_data; }
    T *end() { return m_data + m_size; }
    const T *begin() const { return m_data; }
    const T *end() const { return m_data + m_size; }

    // Grows the capacity to at least n cells without changing the size; an n at or below the
    // capacity does nothing.
    void reserve(size_t n)
    {
        if (n > m_capacity)
            regrow(n);
    }
    // Growing past the capacity takes the larger of n and the usual growth step, so resizing one
    // row at a time costs amortized constant time.
    void resize(size_t n, const T &fill = T())
    {
        if (n > m_capacity)
            regrow(std::max(n, grown()));
        size_t stop = n;
        if (m_mapped && isZero(fill)) {
            // Mapped memory never written is zero already: it is left for the first real
            // write of each cell, which may come from another thread loading this column.
            stop = std::min(n, std::max(m_size, m_zeroFrom / sizeof(T)));
        }
        // Pages up to the last cell to be written are made ready first, so the fill loop does not
        // stop on each page in turn.
        if (stop * sizeof(T) > m_ready)
            prefault(stop * sizeof(T));
        for (size_t i = m_size; i < stop; ++i)
            m_data[i] = fill;
        m_size = n;
        // Bytes up to the new size may hold data from now on, so shrinking and growing again
        // refills them. For example, after resize(1000) and clear(), resize(500) with a zero fill
        // writes all 500 cells.
        m_zeroFrom = std::max(m_zeroFrom, n * sizeof(T));
    }
    // Copies n cells after the current end, growing as resize does; an n of zero copies nothing.
    void append(const T *items, size_t n)
    {
        if (m_size + n > m_capacity)
            regrow(std::max(m_size + n, grown()));
        if ((m_size + n) * sizeof(T) > m_ready)
            prefault((m_size + n) * sizeof(T));
        if (n)
            std::memcpy(static_cast<void *>(m_data + m_size), items, n * sizeof(T));
        m_size += n;
        m_zeroFrom = std::max(m_zeroFrom, m_size * sizeof(T));
    }
    // Keeps the memory and the capacity for the next writes to reuse.
    void clear() { m_size = 0; }
    // Memory is given back only when the buffer is empty; a buffer that holds cells keeps its
    // capacity.
    void shrink_to_fit()
    {
        if (m_size == 0)
            release();
    }
    // Every member is exchanged, including the mapping state, so each buffer later frees its
    // memory with the right call.
    void swap(CellBuffer &other) noexcept
    {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
        std::swap(m_mapped, other.m_mapped);
        std::swap(m_ready, other.m_ready);
        std::swap(m_zeroFrom, other.m_zeroFrom);
    }

private:
    // Buffers of 64 KiB or more become mappings on Linux; elsewhere every buffer stays on the
    // heap.
    static constexpr size_t mapFrom = size_t(1) << 16;
    // Mapped pages are made ready this many bytes ahead of what is written, in one call
    // instead of one page fault per page (a fault is dear, above all in a virtual machine).
    // What is made ready and not yet written is at most this much per buffer.
    static constexpr size_t readyStep = size_t(1) << 16;

    /// The next capacity: half as much again on the heap; four times as much once mapped,
    /// where spare room costs address space only and every remapping stops all the
    /// process's threads for a moment (their page tables change).
    size_t grown() const
    {
        // For example, a heap capacity of 100 grows to 100 + 50 + 16 = 166, and a mapped capacity
        // of 16,384 grows to 65,536.
        return m_mapped ? m_capacity * 4 : m_capacity + m_capacity / 2 + 16;
    }

    /// Makes the mapped pages up to at least `end` bytes (and a step beyond, within the
    /// capacity) ready for writing. On the heap, or where the system cannot, pages come
    /// with their first write as usual.
    void prefault(size_t end)
    {
        // The capacity in bytes bounds readiness, so no advice reaches past the mapping.
        const size_t cap = m_capacity * sizeof(T);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
        if (m_mapped) {
            const size_t page = size_t(::sysconf(_SC_PAGESIZE));
            // Rounded up to whole pages and at least one readyStep past the old mark. For example,
            // with 4 KiB pages, m_ready at 0 and end at 100 bytes, the new mark is 65,536, capped
            // by the capacity.
            const size_t to =
                    std::min(cap, (std::max(end, m_ready + readyStep) + page - 1) / page * page);
            // When the advice is refused or not available, the code below marks the whole capacity
            // ready, so no further advice is tried until the buffer grows.
            if (to > m_ready
                && ::madvise(reinterpret_cast<char *>(m_data) + m_ready, to - m_ready,
                             MADV_POPULATE_WRITE) == 0) {
                m_ready = to;
                return;
            }
        }
#endif
        (void)end;
        m_ready = cap; // until the buffer grows again
    }

    void release()
    {
        if (m_mapped)
            ::munmap(m_data, m_capacity * sizeof(T));
        else
            std::free(m_data);
        m_data = nullptr;
        m_size = m_capacity = 0;
        m_mapped = false;
        m_ready = 0;
        m_zeroFrom = 0;
    }

    // Tests bytes, not values, so a value whose bytes are not all zero, such as -0.0, counts as
    // non-zero and is written.
    static bool isZero(const T &v)
    {
        const auto *b = reinterpret_cast<const unsigned char *>(&v);
        for (size_t i = 0; i < sizeof(T); ++i) {
            if (b[i])
                return false;
        }
        return true;
    }

    // Regrows to hold n cells. The overflow test throws bad_alloc before n * sizeof(T) can wrap.
    void regrow(size_t n)
    {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T))
            throw std::bad_alloc();
        size_t bytes = n * sizeof(T);
#ifdef __linux__
        // The byte count is rounded up to whole pages, so the capacity can exceed n: with 4 KiB
        // pages, 70,000 bytes become 73,728.
        if (bytes >= mapFrom) {
            const size_t page = size_t(::sysconf(_SC_PAGESIZE));
            bytes = (bytes + page - 1) / page * page;
            void *p;
            if (m_mapped) {
                // An existing mapping is grown in place or moved with its pages, so nothing is
                // copied.
                p = ::mremap(m_data, m_capacity * sizeof(T), bytes, MREMAP_MAYMOVE);
            } else {
                // The first move off the heap: a fresh anonymous mapping, zero-filled, receives a
                // copy of the cells held.
                p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
                if (p != MAP_FAILED && m_size)
                    std::memcpy(p, static_cast<const void *>(m_data), m_size * sizeof(T));
            }
            if (p == MAP_FAILED)
                throw std::bad_alloc();
            // m_ready and m_zeroFrom are set only when leaving the heap. Under mremap both stay
            // correct, because old pages keep their data and new pages are zero.
            if (!m_mapped) {
                std::free(m_data);
                m_ready = (m_size * sizeof(T) + page - 1) / page * page; // written by the copy
                m_zeroFrom = m_size * sizeof(T);
            }
            m_data = static_cast<T *>(p);
            m_capacity = bytes / sizeof(T);
            m_mapped = true;
            return;
        }
#endif
        if (m_mapped) {
            // Never smaller than what is held, so a mapped buffer stays mapped.
            return;
        }
        // On the heap, realloc may move the cells, so pointers into the old data are invalid
        // afterwards.
        void *p = std::realloc(static_cast<void *>(m_data), bytes);
        if (!p)
            throw std::bad_alloc();
        m_data = static_cast<T *>(p);
        m_capacity = n;
    }

    T *m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
    bool m_mapped = false;
    size_t m_ready = 0; ///< mapped bytes from the start that are ready for writing
    size_t m_zeroFrom = 0; ///< mapped bytes from here on were never written (all zero)
};

} // namespace

// The base of every column kind. It owns the null bitmap, one bit per row slot with a set bit
// meaning null, while subclasses own the cells. A cell's content counts only while its bit is
// clear; ColumnStore sets or clears the bit after each put or release.
class ColumnStore::Column
{
public:
    virtual ~Column() = default;

    void resize(quint32 rows)
    {
        // Bits of rows that do not exist yet stay set (null), so growing needs no clearing.
        m_null.resize((size_t(rows) + 63) / 64, ~quint64(0));
        // Each subclass adds cells for new rows in its own empty state.
        resizeCells(rows);
    }
    // Gives back all memory of the bitmap and the cells; the column then has no rows until the
    // next resize.
    void reset()
    {
        m_null.clear();
        m_null.shrink_to_fit();
        clearCells();
    }
    bool isNull(quint32 r) const
    {
        Q_ASSERT(size_t(r >> 6) < m_null.size());
        // Row r is bit r % 64 of word r / 64; for example, row 70 is bit 6 of word 1.
        return (m_null[r >> 6] >> (r & 63)) & 1;
    }
    void setNull(quint32 r, bool null)
    {
        Q_ASSERT(size_t(r >> 6) < m_null.size());
        if (null)
            m_null[r >> 6] |= quint64(1) << (r & 63);
        else
            m_null[r >> 6] &= ~(quint64(1) << (r & 63));
    }
    size_t nullBytes() const { return m_null.size() * sizeof(quint64); }

    // Reserves bitmap words and, where the column kind supports it, cells; the row count itself
    // does not change.
    void reserve(quint32 rows)
    {
        m_null.reserve((size_t(rows) + 63) / 64);
        reserveCells(rows);
    }

    virtual void resizeCells(quint32 rows) = 0;
    virtual void reserveCells(quint32) {}
    virtual void clearCells() = 0;
    // get and put touch cells only; callers read and set the null bit.
    virtual QVariant get(quint32 r) const = 0;
    virtual void put(quint32 r, const QVariant &v) = 0;
    /// Stores UTF-8 text; columns that keep other kinds take it as a QString.
    virtual void putUtf8(quint32 r, QByteArrayView utf8) { put(r, QString::fromUtf8(utf8)); }
    // Frees what a cell holds before the cell is marked null; fixed-width columns have nothing to
    // free.
    virtual void release(quint32) {}
    // Returns -1, 0 or 1. ci asks for case-insensitive order where a column compares text.
    virtual int compare(quint32 a, quint32 b, bool ci) const = 0;
    // partial asks for a prefix match where the column supports one.
    virtual bool equals(quint32 r, const QVariant &v, bool ci, bool partial) const = 0;
    // Puts a numeric reading in *out and returns true, or returns false when the column holds no
    // numbers.
    virtual bool number(quint32, double *) const { return false; }
    // Raw readings for columns of the matching C++ type; every other column returns 0.
    virtual qint64 rawInteger(quint32) const { return 0; }
    virtual double rawDouble(quint32) const { return 0.0; }
    /// Stores a whole number already checked against the field's range (Int32 and Int64
    /// columns only).
    virtual void putInteger(quint32 r, qint64 n) { put(r, qlonglong(n)); }
    virtual QByteArrayView rawUtf8(quint32) const { return {}; }
    virtual size_t bytes() const = 0;

private:
    std::vector<quint64> m_null;
};

namespace {

// Fixed-width cells: T is the C++ storage type and C the class, which decides how put and get
// convert. Comparing raw cells gives the right order for every class, because dates, times and
// date-times are stored as increasing counts.
template<typename T, StorageClass C>
class PodColumn final : public ColumnStore::Column
{
public:
    void resizeCells(quint32 rows) override { m_cells.resize(rows); }
    void reserveCells(quint32 rows) override { m_cells.reserve(rows); }
    void clearCells() override
    {
        m_cells.clear();
        m_cells.shrink_to_fit();
    }
    QVariant get(quint32 r) const override { return fromRaw(m_cells[r]); }
    // Converts with plain QVariant conversions and no checks, so it expects a normalized value.
    void put(quint32 r, const QVariant &v) override { m_cells[r] = toRaw(v); }
    int compare(quint32 a, quint32 b, bool) const override
    {
        const T x = m_cells[a], y = m_cells[b];
        return x < y ? -1 : (y < x ? 1 : 0);
    }
    bool equals(quint32 r, const QVariant &v, bool, bool) const override
    {
        return m_cells[r] == toRaw(v);
    }
    // Bool reads as 0 or 1. Currency cells hold ten-thousandths, so 12345 reads as 1.2345. Dates
    // and times give false.
    bool number(quint32 r, double *out) const override
    {
        switch (C) {
        case StorageClass::Int32: case StorageClass::Int64: case StorageClass::Double:
        case StorageClass::Bool:
            *out = double(m_cells[r]);
            return true;
        case StorageClass::Currency:
            *out = double(m_cells[r]) / 10000.0;
            return true;
        default:
            return false;
        }
    }
    qint64 rawInteger(quint32 r) const override
    {
        if constexpr (std::is_integral_v<T>)
            return qint64(m_cells[r]);
        else
            return 0;
    }
    // Writes the integer straight into the cell with no QVariant; other classes fall back to put.
    void putInteger(quint32 r, qint64 n) override
    {
        if constexpr (C == StorageClass::Int32 || C == StorageClass::Int64)
            m_cells[r] = T(n);
        else
            put(r, qlonglong(n));
    }
    double rawDouble(quint32 r) const override
    {
        if constexpr (std::is_floating_point_v<T>)
            return m_cells[r];
        else
            return 0.0;
    }
    size_t bytes() const override { return m_cells.size() * sizeof(T); }

private:
    static T toRaw(const QVariant &v)
    {
        switch (C) {
        case StorageClass::Int32: return T(v.toInt());
        case StorageClass::Int64: return T(v.toLongLong());
        case StorageClass::Bool: return T(v.toBool() ? 1 : 0);
        case StorageClass::Double: return T(v.toDouble());
        // Currency is kept as a whole count of ten-thousandths, so 1.2345 becomes 12345.
        case StorageClass::Currency: return T(std::llround(v.toDouble() * 10000.0));
        // Date cells hold the Julian day number in 32 bits.
        case StorageClass::Date: return T(v.toDate().toJulianDay());
        // Time cells hold milliseconds since midnight, at most 86,399,999.
        case StorageClass::Time: return T(v.toTime().msecsSinceStartOfDay());
        case StorageClass::DateTime: {
            const QDateTime dt = v.toDateTime();
            // Both counts combined: Julian day 2 at 00:00:01 gives 2 × 86,400,000 + 1,000 =
            // 172,801,000.
            return T(dt.date().toJulianDay() * msPerDay + dt.time().msecsSinceStartOfDay());
        }
        default: return T();
        }
    }
    static QVariant fromRaw(T x)
    {
        switch (C) {
        case StorageClass::Int32: return int(x);
        case StorageClass::Int64: return qlonglong(x);
        case StorageClass::Bool: return bool(x);
        case StorageClass::Double: return double(x);
        case StorageClass::Currency: return double(x) / 10000.0;
        case StorageClass::Date: return QDate::fromJulianDay(qint64(x));
        case StorageClass::Time: return QTime::fromMSecsSinceStartOfDay(int(x));
        case StorageClass::DateTime: {
            const qint64 v = qint64(x);
            // Division is floored so that negative counts, before Julian day 0, still give a time
            // of day in range: -1,000 ms gives day -1 at 86,399,000 ms.
            qint64 day = v / msPerDay, ms = v % msPerDay;
            if (ms < 0) {
                ms += msPerDay;
                --day;
            }
            // Rebuilt as a local-time value with no UTC tag, the same form toPublicValue gives.
            return QDateTime(QDate::fromJulianDay(day), QTime::fromMSecsSinceStartOfDay(int(ms)));
        }
        default: return {};
        }
    }

    CellBuffer<T> m_cells;
};

/// Text cells as UTF-8, each cell an 8-byte reference. A text of up to 7 bytes is kept in the
/// reference itself (most codes, numbers and names of a student row are that short); a longer
/// one in the column's pool, the reference holding its offset and length. A new text is
/// written in place when it fits where the old one is (in the reference, or over the old
/// text's pool bytes); pool bytes given up are counted, and the pool is compacted when more
/// than half of it is waste.
class TextColumn final : public ColumnStore::Column
{
public:
    void resizeCells(quint32 rows) override { m_refs.resize(rows, Ref{}); }
    void reserveCells(quint32 rows) override { m_refs.reserve(rows); }
    void clearCells() override
    {
        m_refs.clear();
        m_refs.shrink_to_fit();
        m_pool.clear();
        m_pool.shrink_to_fit();
        m_waste = 0;
    }
    QVariant get(quint32 r) const override
    {
        const QByteArrayView u = view(m_refs[r]);
        return QString::fromUtf8(u.data(), u.size());
    }
    // Any value is stored through its text form, encoded as UTF-8.
    void put(quint32 r, const QVariant &v) override { putUtf8(r, v.toString().toUtf8()); }
    void putUtf8(quint32 r, QByteArrayView u) override
    {
        // Longer texts are refused, so a pool length can never set b[7]'s top bit, which marks
        // inline text.
        if (quint64(u.size()) > maxTextBytes)
            throw Error(QStringLiteral("Text storage of the table is full"));
        const quint32 len = quint32(u.size());
        Ref &ref = m_refs[r];
        // A short text replaces whatever the cell held, and the bytes of an old pool text are
        // counted as waste.
        if (len <= inlineMax) {
            if (!isInline(ref))
                m_waste += poolLen(ref);
            ref = inlineRef(u);
            compactIfWasteful();
            return;
        }
        // A longer text that fits over the old pool text is written there: 20 bytes over an old 30
        // leave 10 bytes of waste. memmove allows the new text to overlap the old bytes.
        if (!isInline(ref)) {
            const quint32 old = poolLen(ref);
            if (len <= old) {
                const quint32 off = poolOff(ref);
                std::memmove(m_pool.data() + off, u.data(), len);
                m_waste += old - len;
                ref = poolRef(off, len);
                compactIfWasteful();
                return;
            }
            // Too long for the old place: the whole old text becomes waste, and the new one goes
            // at the pool's end.
            m_waste += old;
        }
        // The reference is cleared first, so a compaction during the append does not copy the text
        // just given up.
        ref = Ref{};
        if (inPool(u)) {
            // A text of this very column (one cell copied to another): taken out before the
            // pool moves or is compacted under it.
            appendToPool(r, u.toByteArray());
            return;
        }
        appendToPool(r, u);
    }
    // Used when a row is freed or set null: the pool text becomes waste and the reference reads as
    // empty.
    void release(quint32 r) override
    {
        Ref &ref = m_refs[r];
        if (!isInline(ref))
            m_waste += poolLen(ref);
        ref = Ref{};
        compactIfWasteful();
    }
    // Case-sensitive order compares UTF-8 bytes, with a prefix before anything longer, so "ab" <
    // "abc" < "b". Case-insensitive order decodes both cells to QString.
    int compare(quint32 a, quint32 b, bool ci) const override
    {
        if (ci)
            return get(a).toString().compare(get(b).toString(), Qt::CaseInsensitive);
        const QByteArrayView x = view(m_refs[a]), y = view(m_refs[b]);
        const qsizetype n = std::min(x.size(), y.size());
        const int c = n ? std::memcmp(x.data(), y.data(), size_t(n)) : 0;
        if (c)
            return c < 0 ? -1 : 1;
        return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    bool equals(quint32 r, const QVariant &v, bool ci, bool partial) const override
    {
        // Case-insensitive or prefix matching goes through QString; an exact match compares UTF-8
        // bytes without decoding the cell.
        if (ci || partial) {
            const QString s = get(r).toString();
            const Qt::CaseSensitivity cs = ci ? Qt::CaseInsensitive : Qt::CaseSensitive;
            return partial ? s.startsWith(v.toString(), cs) : s.compare(v.toString(), cs) == 0;
        }
        const QByteArray u = v.toString().toUtf8();
        const QByteArrayView cell = view(m_refs[r]);
        return cell.size() == u.size()
            && (u.isEmpty() || std::memcmp(cell.data(), u.constData(), size_t(u.size())) == 0);
    }
    QByteArrayView rawUtf8(quint32 r) const override { return view(m_refs[r]); }
    size_t bytes() const override { return m_refs.size() * sizeof(Ref) + m_pool.size(); }

private:
    /// A cell's reference, read and written byte by byte so that no byte order is assumed.
    /// b[7] with its top bit set: the text is inline, b[7] & 7 bytes long, in b[0..6].
    /// Otherwise b[0..3] hold the pool offset (a native quint32) and b[4..7] the length, least
    /// significant byte first; the length stays below 2^31, so b[7]'s top bit stays clear.
    /// All zero (a null or released cell) reads as an empty text.
    struct Ref
    {
        unsigned char b[8];
    };
    static_assert(sizeof(Ref) == 8 && std::is_trivially_copyable_v<Ref>);

    static constexpr quint32 inlineMax = 7;
    static constexpr unsigned char inlineTag = 0x80;
    static constexpr quint64 maxTextBytes = 0x7FFFFFFF;
    static constexpr quint64 maxPoolBytes = std::numeric_limits<quint32>::max();

    static bool isInline(const Ref &ref) { return ref.b[7] & inlineTag; }
    // The offset is copied in native byte order, the same way poolRef writes it.
    static quint32 poolOff(const Ref &ref)
    {
        quint32 off;
        std::memcpy(&off, ref.b, sizeof off);
        return off;
    }
    static quint32 poolLen(const Ref &ref)
    {
        return quint32(ref.b[4]) | quint32(ref.b[5]) << 8 | quint32(ref.b[6]) << 16
            | quint32(ref.b[7]) << 24;
    }
    static Ref poolRef(quint32 off, quint32 len)
    {
        Ref ref;
        std::memcpy(ref.b, &off, sizeof off);
        ref.b[4] = (unsigned char)(len);
        ref.b[5] = (unsigned char)(len >> 8);
        ref.b[6] = (unsigned char)(len >> 16);
        ref.b[7] = (unsigned char)(len >> 24);
        return ref;
    }
    // u is at most 7 bytes here. Its length shares b[7] with the tag, so "abc" gives b[7] = 0x83.
    static Ref inlineRef(QByteArrayView u)
    {
        Ref ref{};
        if (!u.isEmpty())
            std::memcpy(ref.b, u.data(), size_t(u.size()));
        ref.b[7] = (unsigned char)(inlineTag | u.size());
        return ref;
    }
    // An inline view points into the reference itself and holds only while that reference is
    // unchanged; a pool view holds only until the pool grows or is compacted.
    QByteArrayView view(const Ref &ref) const
    {
        // A text kept in the pool lies inside it.
        Q_ASSERT(isInline(ref) || quint64(poolOff(ref)) + poolLen(ref) <= m_pool.size());
        if (isInline(ref))
            return QByteArrayView(reinterpret_cast<const char *>(ref.b), ref.b[7] & inlineMax);
        return QByteArrayView(m_pool.data() + poolOff(ref), qsizetype(poolLen(ref)));
    }
    // Detects a source that lies inside this column's pool, whose memory may move during the
    // append.
    bool inPool(QByteArrayView u) const
    {
        const auto p = reinterpret_cast<std::uintptr_t>(u.data());
        const auto lo = reinterpret_cast<std::uintptr_t>(m_pool.data());
        return m_pool.size() && p >= lo && p < lo + m_pool.size();
    }

    // When the pool would pass maxPoolBytes it is compacted first, and the text is refused only if
    // it still does not fit.
    void appendToPool(quint32 r, QByteArrayView u)
    {
        const quint32 len = quint32(u.size());
        if (m_pool.size() + len > maxPoolBytes)
            compact();
        if (m_pool.size() + len > maxPoolBytes)
            throw Error(QStringLiteral("Text storage of the table is full"));
        const quint32 off = quint32(m_pool.size());
        m_pool.append(u.data(), len);
        m_refs[r] = poolRef(off, len);
        compactIfWasteful();
    }
    void compactIfWasteful()
    {
        // Texts given up are counted once: never more than the pool holds.
        Q_ASSERT(m_waste <= m_pool.size());
        // Compaction needs both more than 1 MiB of waste and waste over half the pool: 1.5 MiB of
        // waste in a 2.5 MiB pool qualifies, but not in a 4 MiB pool.
        if (m_waste > (size_t(1) << 20) && m_waste * 2 > m_pool.size())
            compact();
    }
    // Copies the live pool texts into a new pool in reference order and rewrites each offset, so
    // every view taken earlier is invalid afterwards. A zero-length pool reference becomes the
    // all-zero Ref.
    void compact()
    {
        CellBuffer<char> pool;
        // Reserved at the live size, so the copying never regrows.
        pool.reserve(m_pool.size() - std::min(m_waste, m_pool.size()));
        for (Ref &ref : m_refs) {
            if (isInline(ref))
                continue;
            const quint32 len = poolLen(ref);
            const quint32 off = quint32(pool.size());
            pool.append(m_pool.data() + poolOff(ref), len);
            ref = len ? poolRef(off, len) : Ref{};
        }
        m_pool.swap(pool);
        m_waste = 0;
    }

    CellBuffer<Ref> m_refs;
    CellBuffer<char> m_pool;
    size_t m_waste = 0;
};

// One QByteArray per cell. Order is bytewise and ignores ci, and prefix matching works on bytes.
class BytesColumn final : public ColumnStore::Column
{
public:
    void resizeCells(quint32 rows) override { m_cells.resize(rows); }
    void clearCells() override
    {
        m_cells.clear();
        m_cells.shrink_to_fit();
    }
    QVariant get(quint32 r) const override { return m_cells[r]; }
    void put(quint32 r, const QVariant &v) override { m_cells[r] = v.toByteArray(); }
    // Drops the cell's bytes so that a freed row holds no data.
    void release(quint32 r) override { m_cells[r] = QByteArray(); }
    int compare(quint32 a, quint32 b, bool) const override
    {
        const int c = m_cells[a].compare(m_cells[b]);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    bool equals(quint32 r, const QVariant &v, bool, bool partial) const override
    {
        const QByteArray b = v.toByteArray();
        return partial ? m_cells[r].startsWith(b) : m_cells[r] == b;
    }
    // An estimate: each array's length is counted once per cell, without allocation overhead.
    size_t bytes() const override
    {
        size_t n = m_cells.size() * sizeof(QByteArray);
        for (const QByteArray &b : m_cells)
            n += size_t(b.size());
        return n;
    }

private:
    std::vector<QByteArray> m_cells;
};

// Keeps values exactly as given, for types with no dedicated storage.
class VariantColumn final : public ColumnStore::Column
{
public:
    void resizeCells(quint32 rows) override { m_cells.resize(rows); }
    void clearCells() override
    {
        m_cells.clear();
        m_cells.shrink_to_fit();
    }
    QVariant get(quint32 r) const override { return m_cells[r]; }
    void put(quint32 r, const QVariant &v) override { m_cells[r] = v; }
    void release(quint32 r) override { m_cells[r] = QVariant(); }
    int compare(quint32 a, quint32 b, bool ci) const override
    {
        // QVariant::compare decides first; values it cannot order fall back to their text forms,
        // compared character by character, so "10" comes before "9".
        const QPartialOrdering o = QVariant::compare(m_cells[a], m_cells[b]);
        if (o == QPartialOrdering::Less)
            return -1;
        if (o == QPartialOrdering::Greater)
            return 1;
        if (o == QPartialOrdering::Equivalent)
            return 0;
        return m_cells[a].toString().compare(m_cells[b].toString(),
                                             ci ? Qt::CaseInsensitive : Qt::CaseSensitive);
    }
    // Exact matching uses QVariant equality; case-insensitive and prefix matching compare text
    // forms.
    bool equals(quint32 r, const QVariant &v, bool ci, bool partial) const override
    {
        if (!ci && !partial)
            return m_cells[r] == v;
        const QString s = m_cells[r].toString();
        const Qt::CaseSensitivity cs = ci ? Qt::CaseInsensitive : Qt::CaseSensitive;
        return partial ? s.startsWith(v.toString(), cs) : s.compare(v.toString(), cs) == 0;
    }
    size_t bytes() const override { return m_cells.size() * sizeof(QVariant); }

private:
    std::vector<QVariant> m_cells;
};

} // namespace

ColumnStore::ColumnStore() = default;
ColumnStore::~ColumnStore() = default;

// Creates the cell kind for the class and sizes it to the current cell rows, so a column added to
// a table that already has rows holds nulls in all of them. The returned index is the col of later
// calls.
int ColumnStore::addColumn(StorageClass cls)
{
    std::unique_ptr<Column> c;
    switch (cls) {
    case StorageClass::Int32: c = std::make_unique<PodColumn<qint32, StorageClass::Int32>>(); break;
    case StorageClass::Int64: c = std::make_unique<PodColumn<qint64, StorageClass::Int64>>(); break;
    // Booleans take one byte per cell.
    case StorageClass::Bool: c = std::make_unique<PodColumn<quint8, StorageClass::Bool>>(); break;
    case StorageClass::Double:
        c = std::make_unique<PodColumn<double, StorageClass::Double>>();
        break;
    // Currency in qint64 ten-thousandths: the 9.2e14 limit times 10,000 fits.
    case StorageClass::Currency:
        c = std::make_unique<PodColumn<qint64, StorageClass::Currency>>();
        break;
    // Date and Time counts both fit in 32 bits.
    case StorageClass::Date: c = std::make_unique<PodColumn<qint32, StorageClass::Date>>(); break;
    case StorageClass::Time: c = std::make_unique<PodColumn<qint32, StorageClass::Time>>(); break;
    case StorageClass::DateTime:
        c = std::make_unique<PodColumn<qint64, StorageClass::DateTime>>();
        break;
    case StorageClass::Text: c = std::make_unique<TextColumn>(); break;
    case StorageClass::Bytes: c = std::make_unique<BytesColumn>(); break;
    case StorageClass::Variant: c = std::make_unique<VariantColumn>(); break;
    }
    c->resize(m_cellRows);
    m_columns.push_back(std::move(c));
    return int(m_columns.size()) - 1;
}

// Freed slots come first, the last one freed being reused first; their cells are already null from
// freeRow.
quint32 ColumnStore::allocRow()
{
    if (!m_free.empty()) {
        const quint32 r = m_free.back();
        m_free.pop_back();
        return r;
    }
    // m_rows counts every slot ever handed out, freed or not, so at most 4,294,967,295 slots
    // exist.
    if (m_rows == std::numeric_limits<quint32>::max())
        throw Error(QStringLiteral("The table cannot hold more rows"));
    // Every slot handed out has its cells in every column.
    Q_ASSERT(m_rows <= m_cellRows);
    const quint32 r = m_rows++;
    if (m_rows > m_cellRows) {
        // The columns get room for a quarter more rows (at most 1,024) at once, so that a
        // table filled row by row does not visit every column for every row; the cells of
        // rows not yet allocated stay null.
        const quint64 want = quint64(m_rows) + std::min<quint32>(1024, m_rows / 4);
        // For example, growth at 100 rows gives 125 cell rows; from 4,096 rows on, each growth
        // adds 1,024.
        m_cellRows = quint32(std::min<quint64>(want, std::numeric_limits<quint32>::max()));
        for (auto &c : m_columns)
            c->resize(m_cellRows);
    }
    return r;
}

// Releases and nulls only the cells that hold a value, then queues the slot for allocRow; m_rows
// does not shrink.
void ColumnStore::freeRow(quint32 row)
{
    Q_ASSERT(row < m_rows);
    for (auto &c : m_columns) {
        if (!c->isNull(row)) {
            c->release(row);
            c->setNull(row, true);
        }
    }
    m_free.push_back(row);
}

// Drops every row and all cell memory, but keeps the columns and their indexes.
void ColumnStore::clearRows()
{
    for (auto &c : m_columns)
        c->reset();
    m_free.clear();
    m_free.shrink_to_fit();
    m_rows = 0;
    m_cellRows = 0;
}

bool ColumnStore::isNull(int col, quint32 row) const
{
    Q_ASSERT(col >= 0 && size_t(col) < m_columns.size() && row < m_rows);
    return m_columns[size_t(col)]->isNull(row);
}

// A null cell reads as an invalid QVariant; any other cell is rebuilt by its column from the
// stored form.
QVariant ColumnStore::get(int col, quint32 row) const
{
    const Column &c = *m_columns[size_t(col)];
    return c.isNull(row) ? QVariant() : c.get(row);
}

// Only reserves: the cell-row count and the bitmap size stay as they were, and allocRow still does
// the growing.
void ColumnStore::reserveRows(quint32 rows)
{
    for (auto &c : m_columns)
        c->reserve(rows);
}

// Stores UTF-8 without building a QString on a text column; other column kinds decode it to a
// QString and call put.
void ColumnStore::setUtf8(int col, quint32 row, QByteArrayView utf8)
{
    Column &c = *m_columns[size_t(col)];
    c.putUtf8(row, utf8);
    c.setNull(row, false);
}

// An invalid value makes the cell null, releasing only a cell that held a value; any other value
// must already be normalized for the column's class.
void ColumnStore::set(int col, quint32 row, const QVariant &normalized)
{
    Column &c = *m_columns[size_t(col)];
    if (!normalized.isValid()) {
        if (!c.isNull(row)) {
            c.release(row);
            c.setNull(row, true);
        }
        return;
    }
    // The cell is written before its bit is cleared, so if put throws, the null bit stays as it
    // was.
    c.put(row, normalized);
    c.setNull(row, false);
}

int ColumnStore::compare(int col, quint32 a, quint32 b, bool caseInsensitive) const
{
    return m_columns[size_t(col)]->compare(a, b, caseInsensitive);
}

// An invalid search value matches only null cells; otherwise a null cell never matches.
bool ColumnStore::matches(int col, quint32 row, const QVariant &normalized, bool caseInsensitive,
                          bool partial) const
{
    const Column &c = *m_columns[size_t(col)];
    if (!normalized.isValid())
        return c.isNull(row);
    return !c.isNull(row) && c.equals(row, normalized, caseInsensitive, partial);
}

bool ColumnStore::number(int col, quint32 row, double *out) const
{
    return m_columns[size_t(col)]->number(row, out);
}

// The range is checked before anything is written, so an out-of-range number throws and the cell
// keeps its value.
void ColumnStore::setInteger(int col, quint32 row, TRtcFieldTypes type, qint64 n,
                             const QString &fieldName)
{
    Column &c = *m_columns[size_t(col)];
    rangeCheck(type, n, fieldName);
    c.putInteger(row, n);
    c.setNull(row, false);
}

qint64 ColumnStore::rawInteger(int col, quint32 row) const
{
    return m_columns[size_t(col)]->rawInteger(row);
}

double ColumnStore::rawDouble(int col, quint32 row) const
{
    return m_columns[size_t(col)]->rawDouble(row);
}

QByteArrayView ColumnStore::rawUtf8(int col, quint32 row) const
{
    return m_columns[size_t(col)]->rawUtf8(row);
}

// An estimate: the free list's capacity plus each column's cell bytes and bitmap words. Text
// columns count the pool bytes in use, not the capacity.
size_t ColumnStore::memoryUsage() const
{
    size_t n = m_free.capacity() * sizeof(quint32);
    for (const auto &c : m_columns)
        n += c->bytes() + c->nullBytes();
    return n;
}

} // namespace kv
