#include "rtccodec.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <QtEndian>

#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <limits>

namespace kv {

namespace {

[[noreturn]] void malformed(const QString &what)
{
    throw RtcDecodeError(RtcDecodeError::Malformed, QStringLiteral("远程数据格式错误: ") + what);
}

[[noreturn]] void tooLarge(const QString &what)
{
    throw RtcDecodeError(RtcDecodeError::TooLarge, QStringLiteral("远程数据超出限制: ") + what);
}

void writeDateTime(QCborStreamWriter &w, const QDateTime &dt)
{
    const QDate d = dt.date();
    if (d.year() < 1 || d.year() > 9999)
        throw Error(QStringLiteral("日期超出可传送的范围: %1").arg(d.toString(Qt::ISODate)));
    w.append(QCborKnownTags::DateTimeString);
    w.append(QDateTime(d, dt.time(), Qt::UTC).toString(Qt::ISODateWithMs));
}

void writeScalar(QCborStreamWriter &w, const RtcValue &v)
{
    switch (v.type()) {
    case rtc_Null: w.appendNull(); break;
    case rtc_Text: w.append(v.asText()); break;
    case rtc_String:
        w.append(QCborTag(rtctag::String));
        w.append(v.asBytes());
        break;
    case rtc_Integer: w.append(qint64(v.asInteger())); break;
    case rtc_LargeInt:
        w.append(QCborTag(rtctag::LargeInt));
        w.append(v.asLargeInt());
        break;
    case rtc_Float: w.append(v.asFloat()); break;
    case rtc_Currency:
        w.append(QCborKnownTags::Decimal);
        w.startArray(2);
        w.append(qint64(-4));
        w.append(v.asCurrency().scaled);
        w.endArray();
        break;
    case rtc_DateTime: writeDateTime(w, v.asDateTime()); break;
    case rtc_ByteStream: w.append(v.asBytes()); break;
    case rtc_Boolean: w.append(v.asBoolean()); break;
    case rtc_Exception:
        w.append(QCborTag(rtctag::Exception));
        w.append(v.exceptionText());
        break;
    default:
        throw Error(QStringLiteral("数据集的单元格不能是 %1").arg(rtcValueTypeName(v.type())));
    }
}

void writeFieldDefs(QCborStreamWriter &w, const QList<RtcFieldDef> &fields)
{
    w.startArray(quint64(fields.size()));
    for (const RtcFieldDef &f : fields) {
        w.startArray(4);
        w.append(f.name);
        w.append(qint64(f.type));
        w.append(qint64(f.size));
        w.append(f.required);
        w.endArray();
    }
    w.endArray();
}

bool isCellType(RtcValueType t)
{
    return !(t == rtc_DataSet || t == rtc_Array || t == rtc_Record || t == rtc_Exception);
}

/// Reads values from one CBOR body, keeping count of what the limits bound.
class Reader
{
public:
    Reader(QCborStreamReader &r, const RtcLimits &limits, qint64 totalBytes)
        : m_r(r), m_limits(limits), m_total(totalBytes)
    {
        // The body's own bytes are held while its values are built.
        if (totalBytes != std::numeric_limits<qint64>::max())
            charge(totalBytes);
    }

    /// Memory a value takes beyond its payload: its own slot, counted twice because the
    /// containers that hold values grow by doubling.
    static constexpr qint64 valueCost = 2 * qint64(sizeof(RtcValue));

    /// Counts memory about to be taken; refuses before it is, once the budget is spent.
    void charge(qint64 bytes)
    {
        m_spent += bytes;
        if (m_spent > m_limits.maxMemoryBytes)
            tooLarge(QStringLiteral("解码所需内存超过 %1 字节").arg(m_limits.maxMemoryBytes));
    }

    /// Switches to other bounds part-way (the call's own, once its name is known); what was
    /// spent so far counts on.
    void tighten(const RtcLimits &limits)
    {
        m_limits = limits;
        if (m_items > m_limits.maxItems)
            tooLarge(QStringLiteral("值的个数超过 %1").arg(m_limits.maxItems));
        charge(0);
    }

    RtcValue value(int depth);
    QString text(qint64 maxBytes);
    QString name();
    void check()
    {
        if (m_r.lastError() != QCborError::NoError) {
            if (m_r.lastError() == QCborError::EndOfFile)
                malformed(QStringLiteral("数据不完整"));
            malformed(m_r.lastError().toString());
        }
    }

    qint64 remaining() const { return m_total - m_r.currentOffset(); }

    /// Room to set aside for a container that claims n elements of `width` values each.
    /// Claims were checked against the bytes left when the input's size is known; a reader
    /// of a stream of unknown size grows its containers as the elements actually arrive.
    /// Either way no more is set aside than the values still allowed could fill.
    qint64 reservable(qint64 n, qint64 width = 1) const
    {
        if (m_total == std::numeric_limits<qint64>::max())
            n = qMin<qint64>(n, 1024);
        n = qMin(n, (m_limits.maxMemoryBytes - m_spent) / valueCost / qMax<qint64>(width, 1));
        return qMax<qint64>(0, qMin(n, (m_limits.maxItems - m_items) / qMax<qint64>(width, 1)));
    }

    void enter(int depth)
    {
        if (depth >= m_limits.maxDepth)
            tooLarge(QStringLiteral("嵌套层数超过 %1").arg(m_limits.maxDepth));
        if (!m_r.enterContainer())
            check();
    }

    void leave()
    {
        if (m_r.hasNext())
            malformed(QStringLiteral("容器的元素多于声明"));
        if (!m_r.leaveContainer())
            check();
    }

    void countItem()
    {
        if (++m_items > m_limits.maxItems)
            tooLarge(QStringLiteral("值的个数超过 %1").arg(m_limits.maxItems));
        charge(valueCost);
    }

    /// Elements a container holds if its length is known; -1 otherwise. A claimed length
    /// beyond the bytes left is refused before anything is allocated for it.
    qint64 declaredLength(qint64 minBytesEach)
    {
        if (!m_r.isLengthKnown())
            return -1;
        const quint64 n = m_r.length();
        if (n > quint64(remaining() / minBytesEach))
            malformed(QStringLiteral("容器声明的长度超出数据"));
        return qint64(n);
    }

    /// Values counted so far; a decoder that moves on to another reader of the same body
    /// carries the count over, so that the whole body spends one budget.
    qint64 items() const { return m_items; }
    void setItems(qint64 items) { m_items = items; }
    /// Field definitions of a dataset (the reader stands on its field array).
    QList<RtcFieldDef> fieldDefs(int depth);

    qint64 integer();
    RtcValue tagged(int depth);
    RtcValue dataSet(int depth);
    /// A dataset streamed while its query ran: the dataset, or the exception it ended with.
    RtcValue streamedDataSet(int depth);
    /// The rows of a dataset (the reader stands on its rows array).
    void rows(RtcDataSet &ds, int depth);
    /// The end of a streamed dataset: [row count, sizes]; the sizes, once the count was
    /// checked against the rows read (and the count stated in the head, if any).
    QList<int> streamEnd(int width, qint64 rowsRead, qint64 stated, int depth);
    RtcValue record(int depth);
    RtcValue array(int depth);

private:
    QCborStreamReader &m_r;
    RtcLimits m_limits;
    qint64 m_total;
    qint64 m_items = 0;
    qint64 m_spent = 0;
};

QString Reader::text(qint64 maxBytes)
{
    if (!m_r.isString())
        malformed(QStringLiteral("需要文本"));
    QString out;
    qint64 bytes = 0;
    for (;;) {
        const qsizetype chunk = m_r.currentStringChunkSize();
        if (chunk > 0) {
            bytes += chunk;
            if (bytes > maxBytes)
                tooLarge(QStringLiteral("文本长度超过 %1 字节").arg(maxBytes));
            // UTF-16 takes at most one unit per UTF-8 byte; the chunk is read as UTF-8 first.
            charge(3 * qint64(chunk));
        }
        auto r = m_r.readString();
        if (r.status == QCborStreamReader::Error)
            check(), malformed(QStringLiteral("文本无法读取"));
        if (r.status == QCborStreamReader::EndOfString)
            break;
        out += r.data;
    }
    return out;
}

QString Reader::name()
{
    const QString n = text(qint64(m_limits.maxNameChars) * 4);
    if (n.size() > m_limits.maxNameChars)
        tooLarge(QStringLiteral("名称长度超过 %1").arg(m_limits.maxNameChars));
    return n;
}

qint64 Reader::integer()
{
    if (m_r.isUnsignedInteger()) {
        const quint64 u = m_r.toUnsignedInteger();
        if (u > quint64(std::numeric_limits<qint64>::max()))
            malformed(QStringLiteral("整数超出 64 位范围"));
        m_r.next();
        return qint64(u);
    }
    if (m_r.isNegativeInteger()) {
        // The reader gives the magnitude: -1 - n is carried as n + 1, and 0 stands for -2^64.
        const quint64 magnitude = quint64(m_r.toNegativeInteger());
        if (magnitude == 0 || magnitude > quint64(1) << 63)
            malformed(QStringLiteral("整数超出 64 位范围"));
        m_r.next();
        return magnitude == quint64(1) << 63 ? std::numeric_limits<qint64>::min()
                                               : -qint64(magnitude);
    }
    malformed(QStringLiteral("需要整数"));
}

RtcValue Reader::value(int depth)
{
    countItem();
    check();
    switch (m_r.type()) {
    case QCborStreamReader::UnsignedInteger:
    case QCborStreamReader::NegativeInteger: {
        const qint64 v = integer();
        if (v >= std::numeric_limits<qint32>::min() && v <= std::numeric_limits<qint32>::max())
            return RtcValue::fromInteger(qint32(v));
        return RtcValue::fromLargeInt(v);
    }
    case QCborStreamReader::ByteArray: {
        QByteArray out;
        qint64 bytes = 0;
        for (;;) {
            const qsizetype chunk = m_r.currentStringChunkSize();
            if (chunk > 0 && (bytes += chunk) > m_limits.maxStringBytes)
                tooLarge(QStringLiteral("字节串长度超过 %1").arg(m_limits.maxStringBytes));
            if (chunk > 0)
                charge(2 * qint64(chunk)); // the chunk, then the value it is appended to
            auto r = m_r.readByteArray();
            if (r.status == QCborStreamReader::Error)
                check(), malformed(QStringLiteral("字节串无法读取"));
            if (r.status == QCborStreamReader::EndOfString)
                break;
            out += r.data;
        }
        return RtcValue::fromBytes(std::move(out));
    }
    case QCborStreamReader::String: return RtcValue::fromText(text(m_limits.maxStringBytes));
    case QCborStreamReader::Array: return array(depth);
    case QCborStreamReader::Map: return record(depth);
    case QCborStreamReader::Tag: return tagged(depth);
    case QCborStreamReader::SimpleType: {
        if (m_r.isNull()) {
            m_r.next();
            return {};
        }
        if (m_r.isBool()) {
            const bool b = m_r.toBool();
            m_r.next();
            return RtcValue::fromBoolean(b);
        }
        malformed(QStringLiteral("不支持的简单值"));
    }
    case QCborStreamReader::Float16: {
        const double d = double(float(m_r.toFloat16()));
        m_r.next();
        return RtcValue::fromFloat(d);
    }
    case QCborStreamReader::Float: {
        const double d = m_r.toFloat();
        m_r.next();
        return RtcValue::fromFloat(d);
    }
    case QCborStreamReader::Double: {
        const double d = m_r.toDouble();
        m_r.next();
        return RtcValue::fromFloat(d);
    }
    case QCborStreamReader::Invalid:
    default:
        check();
        malformed(QStringLiteral("数据不完整"));
    }
}

RtcValue Reader::array(int depth)
{
    const qint64 n = declaredLength(1);
    enter(depth + 1);
    RtcArray out;
    if (n > 0)
        out.reserve(reservable(n));
    while (m_r.hasNext()) {
        check();
        out.append(value(depth + 1));
    }
    check();
    leave();
    return out;
}

RtcValue Reader::record(int depth)
{
    declaredLength(2);
    enter(depth + 1);
    RtcRecord out;
    while (m_r.hasNext()) {
        check();
        const QString key = name();
        if (out.contains(key))
            malformed(QStringLiteral("记录的成员重名: %1").arg(key));
        if (!m_r.hasNext())
            malformed(QStringLiteral("记录的成员缺少值"));
        out.set(key, value(depth + 1));
    }
    check();
    leave();
    return out;
}

QDateTime parseDateTime(const QString &text)
{
    static const QRegularExpression re(QStringLiteral(
        R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)$)"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        malformed(QStringLiteral("日期时间格式错误: %1").arg(text.left(64)));
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QString frac = (m.captured(7) + QStringLiteral("000")).left(3);
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(),
                     frac.toInt());
    if (!date.isValid() || !time.isValid())
        malformed(QStringLiteral("日期时间无效: %1").arg(text.left(64)));
    const QString zone = m.captured(8);
    if (zone == u"Z")
        return QDateTime(date, time, Qt::UTC);
    const int sign = zone.startsWith(u'-') ? -1 : 1;
    const int offset = sign * (zone.mid(1, 2).toInt() * 3600 + zone.mid(4, 2).toInt() * 60);
    return QDateTime(date, time, QTimeZone(offset)).toUTC();
}

RtcValue Reader::tagged(int depth)
{
    const quint64 tag = quint64(m_r.toTag());
    if (!m_r.next())
        check();
    switch (tag) {
    case quint64(QCborKnownTags::DateTimeString):
        return RtcValue::fromDateTime(parseDateTime(text(64)));
    case quint64(QCborKnownTags::Decimal): {
        // [exponent, mantissa]; exponents -4 .. 0 fit the four decimals exactly.
        if (!m_r.isArray() || !m_r.isLengthKnown() || m_r.length() != 2)
            malformed(QStringLiteral("货币值格式错误"));
        enter(depth + 1);
        const qint64 exponent = integer();
        const qint64 mantissa = integer();
        leave();
        if (exponent < -4 || exponent > 0)
            malformed(QStringLiteral("货币值的小数位数超过 4 位"));
        qint64 scaled = mantissa;
        for (qint64 e = exponent; e > -4; --e) {
            if (scaled > std::numeric_limits<qint64>::max() / 10
                || scaled < std::numeric_limits<qint64>::min() / 10)
                malformed(QStringLiteral("货币值超出范围"));
            scaled *= 10;
        }
        return RtcValue::fromCurrency(RtcCurrency{scaled});
    }
    case rtctag::String: {
        if (!m_r.isByteArray())
            malformed(QStringLiteral("8 位字符串需要字节串"));
        RtcValue bytes = value(depth);
        return RtcValue::fromString(bytes.asBytes());
    }
    case rtctag::LargeInt: return RtcValue::fromLargeInt(integer());
    case rtctag::Exception: return RtcValue::fromException(text(m_limits.maxStringBytes));
    case rtctag::DataSet: return dataSet(depth);
    case rtctag::DataSetStream: return streamedDataSet(depth);
    default:
        malformed(QStringLiteral("未知的标记 %1").arg(tag));
    }
}

QList<RtcFieldDef> Reader::fieldDefs(int depth)
{
    RtcDataSet ds;
    if (!m_r.isArray())
        malformed(QStringLiteral("数据集的字段定义需要数组"));
    const qint64 declaredFields = declaredLength(5);
    if (declaredFields > m_limits.maxFields)
        tooLarge(QStringLiteral("字段数超过 %1").arg(m_limits.maxFields));
    enter(depth + 2);
    while (m_r.hasNext()) {
        check();
        if (ds.fieldCount() >= m_limits.maxFields)
            tooLarge(QStringLiteral("字段数超过 %1").arg(m_limits.maxFields));
        if (!m_r.isArray() || !m_r.isLengthKnown() || m_r.length() != 4)
            malformed(QStringLiteral("字段定义需要 [名称, 类型, 长度, 必填]"));
        enter(depth + 3);
        countItem();
        RtcFieldDef def;
        def.name = name();
        const qint64 type = integer();
        if (type < 0 || type >= fieldTypeCount)
            malformed(QStringLiteral("未知的字段类型 %1").arg(type));
        def.type = TRtcFieldTypes(type);
        const qint64 size = integer();
        if (size < 0 || size > std::numeric_limits<int>::max())
            malformed(QStringLiteral("字段长度无效 %1").arg(size));
        def.size = int(size);
        if (!m_r.isBool())
            malformed(QStringLiteral("字段的必填标志需要布尔值"));
        def.required = m_r.toBool();
        m_r.next();
        leave();
        ds.addField(def);
    }
    check();
    leave();
    return ds.fields();
}

RtcValue Reader::dataSet(int depth)
{
    if (!m_r.isArray() || !m_r.isLengthKnown() || m_r.length() != 2)
        malformed(QStringLiteral("数据集需要 [字段, 行]"));
    enter(depth + 1);
    RtcDataSet ds;
    for (const RtcFieldDef &def : fieldDefs(depth))
        ds.addField(def);
    rows(ds, depth);
    leave();
    return ds;
}

RtcValue Reader::streamedDataSet(int depth)
{
    if (!m_r.isArray() || !m_r.isLengthKnown() || m_r.length() != 4)
        malformed(QStringLiteral("流式数据集需要 [字段, 行数, 行, 结尾]"));
    enter(depth + 1);
    RtcDataSet ds;
    for (const RtcFieldDef &def : fieldDefs(depth))
        ds.addField(def);
    qint64 stated = -1;
    if (m_r.isNull()) {
        m_r.next();
    } else {
        stated = integer();
        if (stated < 0)
            malformed(QStringLiteral("行数无效"));
        if (stated > m_limits.maxRows)
            tooLarge(QStringLiteral("行数超过 %1").arg(m_limits.maxRows));
    }
    rows(ds, depth);
    check();
    // The end: the call's failure after rows went out, or the row count and final sizes.
    if (m_r.isTag() && quint64(m_r.toTag()) == rtctag::Exception) {
        RtcValue failure = value(depth + 1);
        leave();
        return failure;
    }
    const QList<int> sizes = streamEnd(ds.fieldCount(), ds.rowCount(), stated, depth);
    for (int i = 0; i < sizes.size(); ++i)
        ds.setFieldSize(i, sizes[i]);
    leave();
    return ds;
}

QList<int> Reader::streamEnd(int width, qint64 rowsRead, qint64 stated, int depth)
{
    if (!m_r.isArray() || !m_r.isLengthKnown() || m_r.length() != 2)
        malformed(QStringLiteral("流式数据集的结尾需要 [行数, 字段长度]"));
    enter(depth + 2);
    const qint64 count = integer();
    if (count != rowsRead || (stated >= 0 && stated != rowsRead))
        malformed(QStringLiteral("流式数据集的行数 %1 与实际的 %2 行不符").arg(count).arg(rowsRead));
    if (!m_r.isArray() || !m_r.isLengthKnown() || m_r.length() != quint64(width))
        malformed(QStringLiteral("流式数据集的字段长度需要每个字段一个"));
    enter(depth + 3);
    QList<int> sizes;
    sizes.reserve(width);
    while (m_r.hasNext()) {
        check();
        const qint64 size = integer();
        if (size < 0 || size > std::numeric_limits<int>::max())
            malformed(QStringLiteral("字段长度无效 %1").arg(size));
        sizes.append(int(size));
    }
    check();
    leave();
    leave();
    return sizes;
}

void Reader::rows(RtcDataSet &ds, int depth)
{
    if (!m_r.isArray())
        malformed(QStringLiteral("数据集的行需要数组"));
    const int width = ds.fieldCount();
    // A row takes at least its array head and one byte per cell, so the bytes left bound a
    // claimed row count before any storage is sized by it.
    const qint64 declaredRows = declaredLength(1 + width);
    if (declaredRows > m_limits.maxRows)
        tooLarge(QStringLiteral("行数超过 %1").arg(m_limits.maxRows));
    if (declaredRows > 0)
        ds.reserveRows(reservable(declaredRows, width));
    enter(depth + 2);
    while (m_r.hasNext()) {
        check();
        if (ds.rowCount() >= m_limits.maxRows)
            tooLarge(QStringLiteral("行数超过 %1").arg(m_limits.maxRows));
        if (!m_r.isArray())
            malformed(QStringLiteral("数据行需要数组"));
        if (m_r.isLengthKnown() && m_r.length() != quint64(width))
            malformed(QStringLiteral("第 %1 行的值数与字段数 %2 不符")
                          .arg(ds.rowCount() + 1).arg(width));
        enter(depth + 3);
        // The row's cells exist (as nulls) as soon as it is appended.
        charge(valueCost * qMax(width, 1));
        // Cells go straight into the dataset's row; a row that turns out short or long
        // fails the whole body, so a half-filled row is never seen.
        const qsizetype row = ds.appendRow();
        int cells = 0;
        while (m_r.hasNext()) {
            check();
            if (cells >= width)
                malformed(QStringLiteral("第 %1 行的值多于字段数").arg(row + 1));
            RtcValue cell = value(depth + 3);
            if (!isCellType(cell.type()))
                malformed(QStringLiteral("数据集的单元格不能是 %1")
                              .arg(rtcValueTypeName(cell.type())));
            if (!cell.isNull())
                ds.setValue(row, cells, std::move(cell));
            ++cells;
        }
        check();
        if (cells != width)
            malformed(QStringLiteral("第 %1 行的值少于字段数").arg(row + 1));
        leave();
    }
    check();
    leave();
}

} // namespace

void writeRtcValue(QCborStreamWriter &w, const RtcValue &v)
{
    switch (v.type()) {
    case rtc_DataSet: {
        const RtcDataSet &ds = v.asDataSet();
        RtcDataSetWriter out(w, ds.fields(), ds.rowCount());
        const int width = ds.fieldCount();
        for (qsizetype r = 0; r < ds.rowCount(); ++r) {
            out.beginRow();
            for (int c = 0; c < width; ++c)
                out.cell(ds.value(r, c));
        }
        out.finish();
        break;
    }
    case rtc_Array: {
        const RtcArray &a = v.asArray();
        w.startArray(quint64(a.count()));
        for (const RtcValue &item : a)
            writeRtcValue(w, item);
        w.endArray();
        break;
    }
    case rtc_Record: {
        const RtcRecord &rec = v.asRecord();
        w.startMap(quint64(rec.count()));
        for (qsizetype i = 0; i < rec.count(); ++i) {
            w.append(rec.nameAt(i));
            writeRtcValue(w, rec.valueAt(i));
        }
        w.endMap();
        break;
    }
    default: writeScalar(w, v); break;
    }
}

RtcValue readRtcValue(QCborStreamReader &reader, const RtcLimits &limits)
{
    // The reader's own size is unknown here; bound container claims by the item limit.
    Reader r(reader, limits, std::numeric_limits<qint64>::max());
    return r.value(0);
}

QByteArray encodeRtcValue(const RtcValue &value)
{
    QByteArray out;
    QCborStreamWriter w(&out);
    writeRtcValue(w, value);
    return out;
}

namespace {

template <typename Fn>
auto readWhole(QByteArrayView cbor, const RtcLimits &limits, Fn &&fn)
{
    if (cbor.size() > limits.maxDecodedBytes)
        tooLarge(QStringLiteral("数据长度超过 %1 字节").arg(limits.maxDecodedBytes));
    if (cbor.isEmpty())
        malformed(QStringLiteral("数据为空"));
    QCborStreamReader reader(cbor.data(), cbor.size());
    Reader r(reader, limits, cbor.size());
    auto result = fn(r, reader);
    r.check();
    if (reader.currentOffset() != cbor.size())
        malformed(QStringLiteral("数据之后还有多余的字节"));
    return result;
}

} // namespace

RtcValue decodeRtcValue(QByteArrayView cbor, const RtcLimits &limits)
{
    return readWhole(cbor, limits, [](Reader &r, QCborStreamReader &) { return r.value(0); });
}

RtcDataSetWriter::RtcDataSetWriter(QCborStreamWriter &writer, const QList<RtcFieldDef> &fields,
                                   qsizetype rowCount)
    : m_writer(writer), m_fieldCount(int(fields.size())), m_declaredRows(rowCount)
{
    m_writer.append(QCborTag(rtctag::DataSet));
    m_writer.startArray(2);
    writeFieldDefs(m_writer, fields);
    if (rowCount >= 0)
        m_writer.startArray(quint64(rowCount));
    else
        m_writer.startArray();
}

void RtcDataSetWriter::endOpenRow()
{
    if (m_cellsInRow < 0)
        return;
    if (m_cellsInRow != m_fieldCount)
        throw Error(QStringLiteral("数据行的值数 %1 与字段数 %2 不符")
                        .arg(m_cellsInRow).arg(m_fieldCount));
    m_writer.endArray();
    m_cellsInRow = -1;
    ++m_rows;
}

void RtcDataSetWriter::row(const std::vector<RtcValue> &cells)
{
    beginRow();
    for (const RtcValue &c : cells)
        cell(c);
    endOpenRow();
}

void RtcDataSetWriter::beginRow()
{
    endOpenRow();
    if (m_declaredRows >= 0 && m_rows >= m_declaredRows)
        throw Error(QStringLiteral("数据集的行数多于声明的 %1 行").arg(m_declaredRows));
    m_writer.startArray(quint64(m_fieldCount));
    m_cellsInRow = 0;
}

void RtcDataSetWriter::cell(const RtcValue &value)
{
    if (m_cellsInRow < 0 || m_cellsInRow >= m_fieldCount)
        throw Error(QStringLiteral("数据行的值多于字段数 %1").arg(m_fieldCount));
    if (!isCellType(value.type()))
        throw Error(QStringLiteral("数据集的单元格不能是 %1").arg(rtcValueTypeName(value.type())));
    writeScalar(m_writer, value);
    ++m_cellsInRow;
}

void RtcDataSetWriter::textCell(QUtf8StringView utf8)
{
    if (m_cellsInRow < 0 || m_cellsInRow >= m_fieldCount)
        throw Error(QStringLiteral("数据行的值多于字段数 %1").arg(m_fieldCount));
    m_writer.appendTextString(utf8.data(), utf8.size());
    ++m_cellsInRow;
}

void RtcDataSetWriter::integerCell(qint64 value, bool large)
{
    if (m_cellsInRow < 0 || m_cellsInRow >= m_fieldCount)
        throw Error(QStringLiteral("数据行的值多于字段数 %1").arg(m_fieldCount));
    if (large || value < std::numeric_limits<qint32>::min()
        || value > std::numeric_limits<qint32>::max())
        m_writer.append(QCborTag(rtctag::LargeInt));
    m_writer.append(value);
    ++m_cellsInRow;
}

void RtcDataSetWriter::floatCell(double value)
{
    if (m_cellsInRow < 0 || m_cellsInRow >= m_fieldCount)
        throw Error(QStringLiteral("数据行的值多于字段数 %1").arg(m_fieldCount));
    m_writer.append(value);
    ++m_cellsInRow;
}

void RtcDataSetWriter::nullCell()
{
    if (m_cellsInRow < 0 || m_cellsInRow >= m_fieldCount)
        throw Error(QStringLiteral("数据行的值多于字段数 %1").arg(m_fieldCount));
    m_writer.appendNull();
    ++m_cellsInRow;
}

void RtcDataSetWriter::finish()
{
    if (m_finished)
        return;
    endOpenRow();
    if (m_declaredRows >= 0 && m_rows != m_declaredRows)
        throw Error(QStringLiteral("数据集的行数 %1 少于声明的 %2 行")
                        .arg(m_rows)
                        .arg(m_declaredRows));
    m_writer.endArray();
    m_writer.endArray();
    m_finished = true;
}

QByteArray compressBody(QByteArrayView data, int level)
{
    QByteArray out(qsizetype(ZSTD_compressBound(size_t(data.size()))), Qt::Uninitialized);
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!ctx)
        throw Error(QStringLiteral("压缩器无法创建"));
    ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level);
    // A large body (a big query's rows) is compressed by a few threads at once; a library
    // built without them simply refuses the setting and compresses on this one.
    if (data.size() >= (8 << 20))
        ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_nbWorkers, 4);
    const size_t n = ZSTD_compress2(ctx.get(), out.data(), size_t(out.size()), data.data(),
                                    size_t(data.size()));
    if (ZSTD_isError(n))
        throw Error(QStringLiteral("压缩失败: %1").arg(QString::fromLatin1(ZSTD_getErrorName(n))));
    out.truncate(qsizetype(n));
    return out;
}

struct RtcBodyCompressor::Ctx
{
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> cctx{ZSTD_createCCtx(), ZSTD_freeCCtx};
};

RtcBodyCompressor::RtcBodyCompressor(int level) : m_ctx(std::make_unique<Ctx>())
{
    if (!m_ctx->cctx)
        throw Error(QStringLiteral("压缩器无法创建"));
    ZSTD_CCtx_setParameter(m_ctx->cctx.get(), ZSTD_c_compressionLevel, level);
}

RtcBodyCompressor::~RtcBodyCompressor() = default;

QByteArray RtcBodyCompressor::piece(QByteArrayView data)
{
    return compress(data, false);
}

QByteArray RtcBodyCompressor::last(QByteArrayView data)
{
    return compress(data, true);
}

QByteArray RtcBodyCompressor::compress(QByteArrayView data, bool end)
{
    QByteArray out(qsizetype(ZSTD_compressBound(size_t(data.size())) + 64), Qt::Uninitialized);
    ZSTD_inBuffer in{data.data(), size_t(data.size()), 0};
    size_t produced = 0;
    for (;;) {
        if (produced == size_t(out.size()))
            out.resize(out.size() * 2);
        ZSTD_outBuffer o{out.data() + produced, size_t(out.size()) - produced, 0};
        const size_t left = ZSTD_compressStream2(m_ctx->cctx.get(), &o, &in,
                                                 end ? ZSTD_e_end : ZSTD_e_flush);
        if (ZSTD_isError(left))
            throw Error(QStringLiteral("压缩失败: %1")
                                .arg(QString::fromLatin1(ZSTD_getErrorName(left))));
        produced += o.pos;
        if (left == 0 && in.pos == in.size)
            break;
    }
    out.truncate(qsizetype(produced));
    return out;
}

QByteArray decompressBody(QByteArrayView body, const RtcLimits &limits)
{
    if (body.size() > limits.maxBodyBytes)
        tooLarge(QStringLiteral("请求体超过 %1 字节").arg(limits.maxBodyBytes));
    if (body.isEmpty())
        malformed(QStringLiteral("请求体为空"));
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!ctx)
        throw Error(QStringLiteral("解压缩器无法创建"));
    // A frame may ask for a window of up to 2^31 bytes; none larger than the output allowed
    // is ever needed, so the decoder takes no more than that.
    int windowLog = 10;
    while (windowLog < 27 && (qint64(1) << windowLog) < limits.maxDecodedBytes)
        ++windowLog;
    ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, windowLog);
    // The frame may state its size; trust it only as a first allocation within the limit.
    const unsigned long long stated = ZSTD_getFrameContentSize(body.data(), size_t(body.size()));
    qint64 initial = 64 * 1024;
    if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR) {
        if (stated > quint64(limits.maxDecodedBytes))
            tooLarge(QStringLiteral("解压后超过 %1 字节").arg(limits.maxDecodedBytes));
        initial = qMax<qint64>(qint64(stated), 1);
    }
    QByteArray out;
    out.resize(qsizetype(qMin(initial, limits.maxDecodedBytes + 1)));
    ZSTD_inBuffer in{body.data(), size_t(body.size()), 0};
    size_t produced = 0;
    size_t ret = 1;
    while (in.pos < in.size || ret != 0) {
        if (produced == size_t(out.size())) {
            if (qint64(produced) > limits.maxDecodedBytes)
                tooLarge(QStringLiteral("解压后超过 %1 字节").arg(limits.maxDecodedBytes));
            out.resize(qsizetype(qMin<qint64>(qint64(produced) * 2, limits.maxDecodedBytes + 1)));
        }
        ZSTD_outBuffer o{out.data() + produced, size_t(out.size()) - produced, 0};
        ret = ZSTD_decompressStream(ctx.get(), &o, &in);
        if (ZSTD_isError(ret) && ZSTD_getErrorCode(ret) == ZSTD_error_frameParameter_windowTooLarge)
            tooLarge(QStringLiteral("压缩数据的窗口超过 %1 字节").arg(qint64(1) << windowLog));
        if (ZSTD_isError(ret))
            malformed(QStringLiteral("压缩数据损坏: %1")
                          .arg(QString::fromLatin1(ZSTD_getErrorName(ret))));
        produced += o.pos;
        if (qint64(produced) > limits.maxDecodedBytes)
            tooLarge(QStringLiteral("解压后超过 %1 字节").arg(limits.maxDecodedBytes));
        if (in.pos == in.size && o.pos == 0 && ret != 0 && produced < size_t(out.size()))
            malformed(QStringLiteral("压缩数据不完整"));
    }
    out.truncate(qsizetype(produced));
    return out;
}

QByteArray encodeRequest(const RtcRequest &request, int level)
{
    QByteArray cbor;
    QCborStreamWriter w(&cbor);
    w.startMap(2);
    w.append(QLatin1StringView("call"));
    w.append(request.call);
    w.append(QLatin1StringView("params"));
    writeRtcValue(w, RtcValue(request.params));
    w.endMap();
    return compressBody(cbor, level);
}

RtcRequest decodeRequest(QByteArrayView body, const RtcLimits &limits)
{
    return decodeRequest(body, limits, {});
}

RtcRequest decodeRequest(QByteArrayView body, const RtcLimits &limits,
                         const std::function<RtcLimits(const QString &call)> &callLimits)
{
    const QByteArray cbor = decompressBody(body, limits);
    return readWhole(cbor, limits, [&](Reader &r, QCborStreamReader &reader) {
        if (!reader.isMap() || !reader.isLengthKnown() || reader.length() != 2)
            malformed(QStringLiteral("请求需要 {call, params}"));
        r.enter(0);
        RtcRequest req;
        bool haveCall = false, haveParams = false;
        while (reader.hasNext()) {
            r.check();
            const QString key = r.name();
            if (key == u"call" && !haveCall) {
                req.call = r.name();
                if (req.call.isEmpty())
                    malformed(QStringLiteral("调用名为空"));
                haveCall = true;
                if (callLimits)
                    r.tighten(callLimits(req.call));
            } else if (key == u"params" && !haveParams) {
                if (!reader.isMap())
                    malformed(QStringLiteral("参数需要映射"));
                req.params = std::move(r.value(0).asRecord());
                haveParams = true;
            } else {
                malformed(QStringLiteral("请求中有多余或重复的键: %1").arg(key));
            }
        }
        r.check();
        r.leave();
        if (!haveCall || !haveParams)
            malformed(QStringLiteral("请求需要 {call, params}"));
        if (callLimits)
            r.tighten(callLimits(req.call));
        return req;
    });
}

QByteArray encodeReply(const RtcValue &reply, int level)
{
    return compressBody(encodeRtcValue(reply), level);
}

RtcValue decodeReply(QByteArrayView body, const RtcLimits &limits)
{
    return decodeRtcValue(decompressBody(body, limits), limits);
}

} // namespace kv


namespace kv {

namespace {

/// How much decompressed body the decoder takes in at a time.
constexpr qsizetype windowStep = 1 << 20;
constexpr char cborBreak = char(0xFF);
constexpr char cborOpenArray = char(0x9F);

} // namespace

/// The decoder's state: the body decompressed so far that was not used yet, and where the
/// reading stands in the reply's structure.
///
/// The window is the decoder's own, but the texts of rows read straight from it are the
/// sink's to read until its rowsDone(): the decoder never writes, moves or reallocates bytes
/// of the window while rows handed to the sink may point into them. Whatever changes the
/// window (a full reader's mark in front of a row, dropping the rows read, decompressing the
/// next piece) first ends the run of rows handed so far (handOver()).
struct RtcReplyDecoder::Impl
{
    enum class Stage {
        Head,  ///< before the dataset's rows; also while it is not yet known what the reply is
        Rows,  ///< rows go to the sink
        End,   ///< a streamed dataset's end follows
        Done,  ///< the value is complete; nothing may follow
        Whole, ///< not a dataset: kept and decoded whole at the end
    };

    Impl(const RtcLimits &limits, RtcDataSetSink &sink)
        : m_limits(limits), m_sink(sink), m_ctx(ZSTD_createDCtx(), ZSTD_freeDCtx)
    {
        if (!m_ctx)
            throw Error(QStringLiteral("解压缩器无法创建"));
        // No window larger than the output allowed is ever needed (as in decompressBody).
        int windowLog = 10;
        while (windowLog < 27 && (qint64(1) << windowLog) < limits.maxDecodedBytes)
            ++windowLog;
        ZSTD_DCtx_setParameter(m_ctx.get(), ZSTD_d_windowLogMax, windowLog);
    }

    void feed(QByteArrayView body);
    RtcValue finish(bool *streamed);

    /// Decompresses up to `want` more bytes into the window; true while output may be left
    /// in the decompressor without more input.
    bool inflate(ZSTD_inBuffer &in, qsizetype want);
    /// Reads as far as the window allows; `last`: no more input comes.
    void parse(bool last);
    void parseHead(bool last);
    void parseRows(bool last);
    void parseEnd(bool last);
    /// Drops the rows read from the window.
    void rowReader();
    /// A full reader standing on the row at `at`, inside an array of open length.
    void readerAt(qsizetype at);
    /// Ends the run of rows handed to the sink (their texts may then go).
    void handOver()
    {
        if (m_rowsHanded) {
            m_rowsHanded = false;
            m_sink.rowsDone();
        }
    }
    /// One row of plain cells straight from the window: 1 read, 0 cut by the window's end,
    /// -1 not plain (readRow reads it).
    int plainRow();
    bool truncated() const
    {
        return m_reader && m_reader->lastError() == QCborError::EndOfFile;
    }
    /// One row into m_cells; false when the window ended inside it.
    bool readRow();

    const RtcLimits m_limits;
    RtcDataSetSink &m_sink;
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)> m_ctx;
    qint64 m_bodyBytes = 0;
    qint64 m_produced = 0;
    bool m_frameOpen = false;     // a zstd frame has begun and not ended
    QByteArray m_window;          // decompressed bytes from m_at on are still to be read
    qsizetype m_at = 0;
    qsizetype m_waitFor = 0;      // a row cut by the window's end is read again from this size
    qsizetype m_readerAt = -1;    // where in the window the full reader stands (-1: nowhere)
    qsizetype m_readerBase = 0;   // the window position of the full reader's first byte
    Stage m_stage = Stage::Head;
    bool m_streamForm = false;    // tag DataSetStream
    qint64 m_stated = -1;         // row count stated before the rows
    qint64 m_rows = 0;
    int m_width = 0;
    QList<RtcFieldDef> m_fields;
    bool m_began = false;
    RtcValue m_failure;           // the exception a streamed dataset ended with
    qint64 m_items = 0;
    std::unique_ptr<QCborStreamReader> m_reader;
    std::unique_ptr<Reader> m_values;
    std::vector<RtcCellView> m_cells;
    int m_cellCount = 0;          // cells of the row read last (m_cells may hold more)
    bool m_rowsHanded = false;    // rows went to the sink since its last rowsDone()
    static constexpr int fullRow = 2; // a row read by readRow (texts in m_texts)
    QByteArray m_texts;
    std::vector<std::pair<qsizetype, qsizetype>> m_textRefs;
};

bool RtcReplyDecoder::Impl::inflate(ZSTD_inBuffer &in, qsizetype want)
{
    // Growing the window may move it: no handed row may point into it.
    Q_ASSERT(!m_rowsHanded);
    const qsizetype at = m_window.size();
    m_window.resize(at + want);
    ZSTD_outBuffer out{m_window.data() + at, size_t(want), 0};
    const size_t ret = ZSTD_decompressStream(m_ctx.get(), &out, &in);
    m_window.resize(at + qsizetype(out.pos));
    if (ZSTD_isError(ret) && ZSTD_getErrorCode(ret) == ZSTD_error_frameParameter_windowTooLarge)
        tooLarge(QStringLiteral("压缩数据的窗口超过限制"));
    if (ZSTD_isError(ret))
        malformed(QStringLiteral("压缩数据损坏: %1")
                      .arg(QString::fromLatin1(ZSTD_getErrorName(ret))));
    m_produced += qint64(out.pos);
    if (m_produced > m_limits.maxDecodedBytes)
        tooLarge(QStringLiteral("解压后超过 %1 字节").arg(m_limits.maxDecodedBytes));
    m_frameOpen = ret != 0;
    return out.pos == out.size;
}

void RtcReplyDecoder::Impl::feed(QByteArrayView body)
{
    if (body.isEmpty())
        return;
    m_bodyBytes += body.size();
    if (m_bodyBytes > m_limits.maxBodyBytes)
        tooLarge(QStringLiteral("应答体超过 %1 字节").arg(m_limits.maxBodyBytes));
    ZSTD_inBuffer in{body.data(), size_t(body.size()), 0};
    bool more = true;
    while (in.pos < in.size || more) {
        more = inflate(in, windowStep);
        parse(false);
    }
}

void RtcReplyDecoder::Impl::parse(bool last)
{
    if (m_stage == Stage::Head)
        parseHead(last);
    if (m_stage == Stage::Rows) {
        parseRows(last);
        handOver();
    }
    if (m_stage == Stage::End)
        parseEnd(last);
    if (m_stage == Stage::Done && m_at != m_window.size())
        malformed(QStringLiteral("数据之后还有多余的字节"));
}

void RtcReplyDecoder::Impl::parseHead(bool last)
{
    if (m_window.isEmpty())
        return;
    m_reader = std::make_unique<QCborStreamReader>(m_window.constData(), m_window.size());
    QCborStreamReader &r = *m_reader;
    Reader values(r, m_limits, std::numeric_limits<qint64>::max());
    try {
        if (!r.isTag()) {
            if (!truncated())
                m_stage = Stage::Whole;
            return;
        }
        const quint64 tag = quint64(r.toTag());
        if (tag != rtctag::DataSet && tag != rtctag::DataSetStream) {
            m_stage = Stage::Whole;
            return;
        }
        m_streamForm = tag == rtctag::DataSetStream;
        values.countItem();
        if (!r.next())
            values.check();
        if (!r.isArray() || !r.isLengthKnown() || r.length() != (m_streamForm ? 4u : 2u))
            malformed(m_streamForm ? QStringLiteral("流式数据集需要 [字段, 行数, 行, 结尾]")
                                   : QStringLiteral("数据集需要 [字段, 行]"));
        values.enter(1);
        QList<RtcFieldDef> fields = values.fieldDefs(0);
        qint64 stated = -1;
        if (m_streamForm) {
            if (r.isNull()) {
                if (!r.next())
                    values.check();
            } else {
                stated = values.integer();
                if (stated < 0)
                    malformed(QStringLiteral("行数无效"));
            }
        }
        if (!r.isArray())
            malformed(QStringLiteral("数据集的行需要数组"));
        if (!m_streamForm && r.isLengthKnown())
            stated = qint64(r.length());
        if (m_streamForm && r.isLengthKnown())
            malformed(QStringLiteral("流式数据集的行需要不定长数组"));
        if (stated > m_limits.maxRows)
            tooLarge(QStringLiteral("行数超过 %1").arg(m_limits.maxRows));
        values.enter(1);
        if (truncated())
            return;
        m_fields = std::move(fields);
        m_stated = stated;
        m_at = qsizetype(r.currentOffset());
        m_items = values.items();
    } catch (const RtcDecodeError &) {
        if (truncated() && !last)
            return; // the head is read again once more of it is in
        throw;
    }
    m_width = int(m_fields.size());
    m_stage = Stage::Rows;
    m_began = true;
    m_sink.begin(m_fields, m_stated);
}

void RtcReplyDecoder::Impl::rowReader()
{
    // The rows read so far are dropped, but for one byte in front of the next row.
    Q_ASSERT(m_at >= 1 && m_at <= m_window.size());
    Q_ASSERT(!m_rowsHanded);
    if (m_at > 1) {
        // Moved to the front in place: the window keeps its room, so the next piece is
        // decompressed into memory already in use rather than into a new block.
        const qsizetype drop = m_at - 1;
        char *bytes = m_window.data();
        std::memmove(bytes, bytes + drop, size_t(m_window.size() - drop));
        m_window.truncate(m_window.size() - drop);
    }
    m_at = 1;
    m_readerAt = -1;
}

void RtcReplyDecoder::Impl::readerAt(qsizetype at)
{
    // A reader takes one item: the byte in front of the row (already read) becomes the mark
    // of an array of open length, so that the reader goes from row to row inside it. That
    // byte may be the last of a text of the row before: the rows handed are done first.
    Q_ASSERT(at >= 1 && at <= m_window.size());
    Q_ASSERT(!m_rowsHanded);
    m_window[at - 1] = cborOpenArray;
    m_readerBase = at - 1;
    m_reader = std::make_unique<QCborStreamReader>(m_window.constData() + m_readerBase,
                                                   m_window.size() - m_readerBase);
    m_values = std::make_unique<Reader>(*m_reader, m_limits, std::numeric_limits<qint64>::max());
    m_values->setItems(m_items);
    if (!m_reader->enterContainer() && !truncated())
        m_values->check();
    m_readerAt = at;
}

namespace {

/// An item's head: 1 read (p moved past it), 0 cut by the end of the bytes, -1 of open length
/// or reserved (left to the full reader).
int itemHead(const uchar *&p, const uchar *end, quint8 &major, quint64 &value)
{
    if (p >= end)
        return 0;
    major = *p >> 5;
    const quint8 info = *p & 0x1F;
    if (info < 24) {
        value = info;
        ++p;
        return 1;
    }
    if (info > 27)
        return -1;
    const int bytes = 1 << (info - 24);
    if (end - p < 1 + bytes)
        return 0;
    switch (bytes) {
    case 1: value = p[1]; break;
    case 2: value = qFromBigEndian<quint16>(p + 1); break;
    case 4: value = qFromBigEndian<quint32>(p + 1); break;
    default: value = qFromBigEndian<quint64>(p + 1); break;
    }
    p += 1 + bytes;
    return 1;
}

/// An integer item's value (major type 0 or 1): false when it does not fit 64 bits.
bool integerValue(quint8 major, quint64 value, qint64 &out)
{
    if (value > quint64(std::numeric_limits<qint64>::max()))
        return false;
    out = major == 0 ? qint64(value) : -1 - qint64(value);
    return true;
}

} // namespace

int RtcReplyDecoder::Impl::plainRow()
{
    // Most rows hold only texts, integers, floats, booleans and nulls in their shortest
    // form: read straight from the window, texts pointing into it. Anything else (dates,
    // currency, bytes, strings of open length, anything malformed) goes to readRow.
    const auto *base = reinterpret_cast<const uchar *>(m_window.constData());
    const uchar *p = base + m_at;
    const uchar *end = base + m_window.size();
    quint8 major = 0;
    quint64 value = 0;
    int got = itemHead(p, end, major, value);
    if (got <= 0)
        return got;
    if (major != 4 || value != quint64(m_width))
        return -1;
    // The cells are written over those of the row before, in place: no cell is made or
    // destroyed per row.
    int used = 0;
    auto slot = [&]() -> RtcCellView & {
        if (size_t(used) == m_cells.size())
            m_cells.emplace_back();
        return m_cells[size_t(used++)];
    };
    for (int cell = 0; cell < m_width; ++cell) {
        if (p >= end)
            return 0;
        const uchar b = *p;
        if (b == 0xF6) {
            ++p;
            continue;
        }
        if (b == 0xF4 || b == 0xF5) {
            ++p;
            RtcCellView &c = slot();
            c.field = cell;
            c.isText = false;
            c.value = RtcValue::fromBoolean(b == 0xF5);
            continue;
        }
        if (b == 0xFB) {
            if (end - p < 9)
                return 0;
            const quint64 bits = qFromBigEndian<quint64>(p + 1);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            p += 9;
            RtcCellView &c = slot();
            c.field = cell;
            c.isText = false;
            c.value = RtcValue::fromFloat(d);
            continue;
        }
        const bool large = b == 0xDA;
        if (large) {
            // rtc_LargeInt's tag, as every tag of the wire format written with four bytes
            if (end - p < 5)
                return 0;
            if (qFromBigEndian<quint32>(p + 1) != quint32(rtctag::LargeInt))
                return -1;
            p += 5;
        }
        if ((got = itemHead(p, end, major, value)) <= 0)
            return got;
        if (major <= 1) {
            qint64 n = 0;
            if (!integerValue(major, value, n))
                return -1;
            const bool narrow = !large && n >= std::numeric_limits<qint32>::min()
                    && n <= std::numeric_limits<qint32>::max();
            RtcCellView &c = slot();
            c.field = cell;
            c.isText = false;
            c.value = narrow ? RtcValue::fromInteger(qint32(n)) : RtcValue::fromLargeInt(n);
            continue;
        }
        if (major != 3 || large || value > quint64(m_limits.maxStringBytes))
            return -1;
        if (quint64(end - p) < value)
            return 0;
        const QByteArrayView text(reinterpret_cast<const char *>(p), qsizetype(value));
        if (!text.isValidUtf8())
            return -1;
        p += value;
        RtcCellView &c = slot();
        c.field = cell;
        c.isText = true;
        c.text = QUtf8StringView(text.data(), text.size());
    }
    // The row and its cells count as values, as the full reader counts them.
    m_items += 1 + m_width;
    if (m_items > m_limits.maxItems)
        tooLarge(QStringLiteral("值的个数超过 %1").arg(m_limits.maxItems));
    m_at = p - base;
    m_cellCount = used;
    return 1;
}

void RtcReplyDecoder::Impl::parseRows(bool last)
{
    if (!last && m_window.size() < m_waitFor)
        return;
    const bool counted = !m_streamForm && m_stated >= 0; // rows of a definite-length array
    rowReader();
    for (;;) {
        if (counted && m_rows == m_stated)
            break;
        if (m_at == m_window.size())
            return; // the next row is still to come
        if (!counted && m_window.at(m_at) == cborBreak) {
            ++m_at;
            break;
        }
        if (m_rows >= m_limits.maxRows)
            tooLarge(QStringLiteral("行数超过 %1").arg(m_limits.maxRows));
        const qint64 itemsAtRow = m_items;
        int got = plainRow();
        if (got < 0) {
            if (m_readerAt != m_at) {
                handOver();
                readerAt(m_at);
            }
            m_values->setItems(m_items);
            got = readRow() ? fullRow : 0;
            if (got) {
                m_at = m_readerBase + qsizetype(m_reader->currentOffset());
                m_readerAt = m_at;
                m_items = m_values->items();
            }
        }
        if (!got) {
            if (last)
                malformed(QStringLiteral("数据不完整"));
            // Read again once the window holds twice the part that is in, so that a row
            // larger than many pieces of the body is not read over and over.
            m_items = itemsAtRow;
            m_waitFor = m_at + 2 * (m_window.size() - m_at);
            return;
        }
        ++m_rows;
        Q_ASSERT(m_at <= m_window.size() && m_cellCount <= m_width);
        m_sink.row(m_cells.data(), m_cellCount);
        m_rowsHanded = true;
        if (got == fullRow) {
            // Its texts were copied into a buffer that the next such row uses again.
            handOver();
        }
    }
    m_reader.reset();
    m_values.reset();
    m_stage = m_streamForm ? Stage::End : Stage::Done;
}

void RtcReplyDecoder::Impl::parseEnd(bool last)
{
    if (m_at == m_window.size() && !last)
        return;
    m_reader = std::make_unique<QCborStreamReader>(m_window.constData() + m_at,
                                                   m_window.size() - m_at);
    QCborStreamReader &r = *m_reader;
    Reader values(r, m_limits, std::numeric_limits<qint64>::max());
    values.setItems(m_items);
    try {
        if (r.isTag() && quint64(r.toTag()) == rtctag::Exception) {
            m_failure = values.value(1);
        } else {
            const QList<int> sizes = values.streamEnd(m_width, m_rows, m_stated, 0);
            for (int i = 0; i < m_width; ++i)
                m_fields[i].size = sizes[i];
        }
        if (truncated())
            malformed(QStringLiteral("数据不完整"));
    } catch (const RtcDecodeError &) {
        if (truncated() && !last)
            return;
        throw;
    }
    m_at += qsizetype(r.currentOffset());
    m_reader.reset();
    m_stage = Stage::Done;
}

bool RtcReplyDecoder::Impl::readRow()
{
    QCborStreamReader &r = *m_reader;
    const int width = m_width;
    const qint64 rowNumber = m_rows;
    // The texts' buffer is used again: the rows that pointed into it are done.
    Q_ASSERT(!m_rowsHanded);
    m_cells.clear();
    m_texts.clear();
    m_textRefs.clear();
    try {
        m_values->countItem();
        if (!r.isArray()) {
            if (truncated())
                return false;
            malformed(QStringLiteral("数据行需要数组"));
        }
        if (r.isLengthKnown() && r.length() != quint64(width))
            malformed(QStringLiteral("第 %1 行的值数与字段数 %2 不符").arg(rowNumber + 1).arg(width));
        m_values->enter(3);
        int cell = 0;
        while (r.hasNext()) {
            if (r.lastError() != QCborError::NoError)
                return truncated() ? false : (m_values->check(), false);
            if (cell >= width)
                malformed(QStringLiteral("第 %1 行的值多于字段数").arg(rowNumber + 1));
            if (r.isString()) {
                // Text goes on as the UTF-8 it travelled as; no QString is made for it.
                m_values->countItem();
                const qsizetype start = m_texts.size();
                for (;;) {
                    const qsizetype chunk = r.currentStringChunkSize();
                    if (chunk < 0) {
                        if (truncated())
                            return false;
                        m_values->check();
                    }
                    if (m_texts.size() - start + chunk > m_limits.maxStringBytes)
                        tooLarge(QStringLiteral("文本长度超过 %1 字节").arg(m_limits.maxStringBytes));
                    const qsizetype at = m_texts.size();
                    m_texts.resize(at + chunk);
                    const auto res = r.readStringChunk(m_texts.data() + at, chunk);
                    if (res.status == QCborStreamReader::Error) {
                        if (truncated())
                            return false;
                        m_values->check();
                        malformed(QStringLiteral("文本无法读取"));
                    }
                    m_texts.resize(at + qMax<qsizetype>(res.data, 0));
                    if (res.status == QCborStreamReader::EndOfString)
                        break;
                }
                if (!QByteArrayView(m_texts).sliced(start).isValidUtf8())
                    malformed(QStringLiteral("文本不是有效的 UTF-8"));
                m_textRefs.emplace_back(start, m_texts.size() - start);
                m_cells.push_back({cell, true, {}, {}});
            } else {
                RtcValue v = m_values->value(3);
                if (!isCellType(v.type()))
                    malformed(QStringLiteral("数据集的单元格不能是 %1")
                                  .arg(rtcValueTypeName(v.type())));
                if (!v.isNull())
                    m_cells.push_back({cell, false, {}, std::move(v)});
            }
            ++cell;
        }
        if (r.lastError() != QCborError::NoError) {
            if (truncated())
                return false;
            m_values->check();
        }
        if (cell != width)
            malformed(QStringLiteral("第 %1 行的值少于字段数").arg(rowNumber + 1));
        // Leaving the row looks at what follows it: the window may end there (the next row
        // is read once more is in), the row itself is complete.
        if (!r.leaveContainer() && !truncated())
            m_values->check();
    } catch (const RtcDecodeError &) {
        if (truncated())
            return false;
        throw;
    }
    // The texts' buffer is complete now: point the text cells into it.
    size_t t = 0;
    for (RtcCellView &c : m_cells) {
        if (c.isText) {
            const auto &[off, len] = m_textRefs[t++];
            c.text = QUtf8StringView(m_texts.constData() + off, len);
        }
    }
    m_cellCount = int(m_cells.size());
    return true;
}

RtcValue RtcReplyDecoder::Impl::finish(bool *streamed)
{
    if (streamed)
        *streamed = false;
    if (m_bodyBytes == 0)
        malformed(QStringLiteral("应答体为空"));
    if (m_frameOpen)
        malformed(QStringLiteral("压缩数据不完整"));
    if (m_stage == Stage::Head || m_stage == Stage::Whole) {
        // Not a dataset (or not even a whole head): read as one value, which also names
        // what is wrong with a body that is no reply.
        const QByteArray cbor = std::move(m_window);
        return decodeRtcValue(cbor, m_limits);
    }
    parse(true);
    if (m_stage != Stage::Done)
        malformed(QStringLiteral("数据不完整"));
    if (!m_failure.isNull())
        return std::move(m_failure);
    if (m_streamForm)
        m_sink.settle(m_fields, m_rows);
    m_sink.end();
    if (streamed)
        *streamed = true;
    return {};
}

RtcReplyDecoder::RtcReplyDecoder(const RtcLimits &limits, RtcDataSetSink &sink)
    : d(std::make_unique<Impl>(limits, sink))
{
}

RtcReplyDecoder::~RtcReplyDecoder() = default;

void RtcReplyDecoder::feed(QByteArrayView body)
{
    d->feed(body);
}

RtcValue RtcReplyDecoder::finish(bool *streamed)
{
    return d->finish(streamed);
}

bool RtcReplyDecoder::began() const
{
    return d->m_began;
}

RtcValue decodeReply(QByteArrayView body, const RtcLimits &limits, RtcDataSetSink &sink,
                     bool *streamed)
{
    if (streamed)
        *streamed = false;
    if (body.size() > limits.maxBodyBytes)
        tooLarge(QStringLiteral("应答体超过 %1 字节").arg(limits.maxBodyBytes));
    RtcReplyDecoder decoder(limits, sink);
    decoder.feed(body);
    return decoder.finish(streamed);
}

QByteArray rtcStreamHead(const QList<RtcFieldDef> &fields, qsizetype rowCount)
{
    QByteArray out;
    QCborStreamWriter w(&out);
    w.append(QCborTag(rtctag::DataSetStream));
    w.startArray(4);
    writeFieldDefs(w, fields);
    if (rowCount >= 0)
        w.append(qint64(rowCount));
    else
        w.appendNull();
    out.append(cborOpenArray);
    return out;
}

QByteArray rtcStreamEnd(qsizetype rowCount, const QList<int> &sizes)
{
    QByteArray end;
    {
        QCborStreamWriter w(&end);
        w.startArray(2);
        w.append(qint64(rowCount));
        w.startArray(quint64(sizes.size()));
        for (int size : sizes)
            w.append(qint64(size));
        w.endArray();
        w.endArray();
    }
    return QByteArray(1, cborBreak) + end;
}

QByteArray rtcStreamFailure(const QString &message)
{
    QByteArray end;
    {
        QCborStreamWriter w(&end);
        w.append(QCborTag(rtctag::Exception));
        w.append(message);
    }
    return QByteArray(1, cborBreak) + end;
}

} // namespace kv
