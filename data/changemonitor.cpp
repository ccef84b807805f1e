/*
 * Records the changes made to a MemTable's rows as a log of action codes (1 insert, 2 edit, 3
 * delete) plus encoded row images; ExtractChanges decodes them into an array of the codes and an
 * RtcDataSet of the images. startLog takes the table's data fields and the dataset structure at
 * the first recorded change. An insert adds one after-image, an edit a before- and after-image
 * pair, and a delete a before-image. Whole-row posts pass the before-image through m_pending.
 * Single-cell edits write the before-image straight into the log and patch the after-image from
 * it. ImageBuffer is the growable byte store behind the log, and preparePlan caches per field how
 * its cell is read from the column store.
 */
#include "changemonitor.h"
#include "scopeexit.h"

#include "columnstore.h"
#include "memtable.h"

#include <QtEndian>

#if defined(Q_OS_LINUX)
#include <sys/mman.h>
#endif

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace kv {

namespace {

// Row images are kept encoded while the log grows: per value a type byte, then 4 bytes for an
// integer, 8 for a large integer, float, currency (ten-thousandths) or boolean-free number, 1 for
// a boolean, a Julian day (8) and milliseconds of the day (4) for a date-time, and a 32-bit
// length followed by the bytes for texts (UTF-8), strings and byte streams. Numbers are stored in
// the machine's byte order: the encoding never leaves the process.
template<typename T>
void put(ImageBuffer &out, T value)
{
    // Copies the raw bytes of value in host byte order.
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

template<typename T>
T take(const char *&p)
{
    T value;
    // memcpy, not a pointer cast, because p has no alignment inside the buffer; the caller must
    // ensure sizeof(T) bytes remain.
    std::memcpy(&value, p, sizeof value);
    p += sizeof value;
    return value;
}

void putBytes(ImageBuffer &out, const QByteArray &bytes)
{
    // The prefix counts bytes, not characters: three Chinese characters in UTF-8 write a length of
    // 9.
    put<qint32>(out, qint32(bytes.size()));
    out.append(bytes.constData(), bytes.size());
}

void encodeValue(ImageBuffer &out, const RtcValue &v)
{
    // The type byte comes first; an integer 5 takes 5 bytes, the rtc_Integer code and then 4
    // bytes.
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
    // Reads exactly the layout encodeValue writes; a null or unknown type byte consumes only that
    // byte and yields a null value.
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
        // The date and time fields come back with a UTC spec, whatever spec the encoded value had.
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
void decodeImages(const ImageBuffer &images, qsizetype count, qsizetype fields, RtcDataSet &rows)
{
    // images must hold exactly count × fields values encoded in field order; values carry no
    // delimiter, so any mismatch misreads every later value.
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

ImageBuffer::~ImageBuffer()
{
    clear();
}

void ImageBuffer::clear()
{
#if defined(Q_OS_LINUX)
    // A mapped block is released with its full mapped capacity, a heap block with free.
    if (m_mapped)
        munmap(m_data, size_t(m_capacity));
    else
        std::free(m_data);
#else
    std::free(m_data);
#endif
    m_data = nullptr;
    m_size = m_capacity = 0;
    m_mapped = false;
}

void ImageBuffer::reserve(qsizetype n)
{
    if (n > m_capacity)
        reallocate(n);
}

void ImageBuffer::reallocate(qsizetype needed)
{
    // Grows by at least half again, and to at least 256 bytes, so appends cost amortized constant
    // time; a capacity of 1000 that needs 1001 becomes 1500.
    qsizetype capacity = std::max({needed, m_capacity + m_capacity / 2, qsizetype(256)});
#if defined(Q_OS_LINUX)
    // A large buffer is memory mapped for itself: it grows by remapping its pages, never by
    // copying them, and it asks for 2 MB pages, so that first touching a log of tens of MB
    // costs a few dozen page faults instead of thousands.
    constexpr qsizetype mapFrom = qsizetype(8) << 20;
    constexpr size_t huge = size_t(2) << 20;
    if (capacity >= mapFrom) {
        // Rounds up to a whole number of 2 MB pages: a request of 9 MB becomes 10 MB.
        capacity = qsizetype((size_t(capacity) + huge - 1) & ~(huge - 1));
        void *block = MAP_FAILED;
        if (m_mapped) {
            block = mremap(m_data, size_t(m_capacity), size_t(capacity), MREMAP_MAYMOVE);
        } else {
            block = mmap(nullptr, size_t(capacity), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            // Moving from the heap to a mapping copies the used bytes once. On failure the heap
            // block is kept and m_data is unchanged before bad_alloc is thrown.
            if (block != MAP_FAILED && m_size > 0)
                std::memcpy(block, m_data, size_t(m_size));
            if (block != MAP_FAILED)
                std::free(m_data);
        }
        if (block == MAP_FAILED)
            throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
        // Advisory only; its result is ignored.
        madvise(block, size_t(capacity), MADV_HUGEPAGE);
#endif
        m_data = static_cast<char *>(block);
        m_capacity = capacity;
        m_mapped = true;
        return;
    }
#endif
    // On failure realloc leaves the old block in place, so the buffer still holds its contents
    // when bad_alloc is thrown.
    auto *data = static_cast<char *>(std::realloc(m_data, size_t(capacity)));
    if (!data)
        throw std::bad_alloc();
    m_data = data;
    m_capacity = capacity;
}

QByteArray withoutPictureHeader(const QByteArray &bytes)
{
    // Strips an 8-byte header made of two little-endian 16-bit words 1 and 256 and a 32-bit length
    // equal to the rest; a 108-byte value with length 100 becomes its last 100 bytes. Anything
    // else is returned as it is.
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
    // Binding another table discards the log, whose fields belong to the old table.
    if (m_table != table)
        setActive(false);
    m_table = table;
}

void ChangeMonitor::setActive(bool active)
{
    // Recording needs a bound table. Switching on or off drops everything recorded, but m_noHeader
    // keeps its entries.
    m_active = active && m_table;
    m_started = false;
    m_fields.clear();
    m_actionCodes.clear();
    m_images.clear();
    m_imageCount = 0;
    m_structure = RtcDataSet();
    m_pending.clear();
    m_hasPending = false;
    // Marks the plan stale for preparePlan to rebuild.
    m_planLayout = ~quint64(0);
    m_cellMark = -1;
}

std::unique_ptr<RtcValue> ChangeMonitor::ExtractChanges()
{
    // With nothing recorded the result is null, not an empty log.
    if (m_actionCodes.isEmpty())
        return nullptr;
    RtcArray actions;
    actions.reserve(m_actionCodes.size());
    for (const char code : std::as_const(m_actionCodes))
        actions.append(RtcValue::fromInteger(code));
    // Uses the structure startLog built, so the dataset has exactly the recorded fields.
    RtcDataSet rows = std::move(m_structure);
    rows.reserveRows(m_imageCount);
    decodeImages(m_images, m_imageCount, qsizetype(m_fields.size()), rows);
    // Moved in one by one: an initializer list would copy the whole log.
    RtcArray parts;
    parts.reserve(2);
    parts.append(RtcValue(std::move(actions)));
    parts.append(RtcValue(std::move(rows)));
    auto log = std::make_unique<RtcValue>(std::move(parts));
    // m_active, m_pending and m_hasPending are kept: recording goes on, and an edit begun before
    // extraction is still logged when it is posted.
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
    // Names are upper-cased here and in hasPictureHeader, so matching ignores case.
    if (carriesHeader)
        m_noHeader.remove(fieldName.toUpper());
    else
        m_noHeader.insert(fieldName.toUpper());
}

bool ChangeMonitor::hasPictureHeader(const Field &field) const
{
    // Only graphic and typed-binary fields carry the header, and they do unless it was switched
    // off by name.
    return (field.dataType() == ft_Graphic || field.dataType() == ft_TypedBinary)
           && !m_noHeader.contains(field.fieldName().toUpper());
}

void ChangeMonitor::recordBeforeEdit()
{
    if (!m_active)
        return;
    startLog();
    // truncate(0) keeps the capacity for the next before-image.
    m_pending.truncate(0);
    encodeCurrentImage(m_pending);
    m_hasPending = true;
}

void ChangeMonitor::recordBeforeDelete()
{
    // A delete needs the same before-image as an edit.
    recordBeforeEdit();
}

void ChangeMonitor::recordBeforeInsert()
{
    // An insert has no before-image; clearing keeps a stale one from pairing with this post.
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
    // The encoding is deterministic, so equal bytes mean equal values.
    if (m_images.size() - afterStart == m_pending.size()
        && std::memcmp(m_images.constData() + afterStart, m_pending.constData(),
                       size_t(m_pending.size())) == 0) {
        // Drops both images and logs no action.
        m_images.truncate(mark);
        return;
    }
    m_imageCount += 2;
    m_actionCodes.append(char(2));
}

void ChangeMonitor::recordAfterDelete()
{
    // A delete whose before-image was not recorded is not logged.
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
    // Fields that are not data fields are skipped, so each image has one value per entry of
    // m_fields.
    m_planLayout = ~quint64(0);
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

void ChangeMonitor::encodeCurrentImage(ImageBuffer &out) const
{
    // An inactive table has no stored row to read, so each field reads itself.
    if (!m_table || !m_table->Active()) {
        // No rows to read from: each field reports (or raises) as it would on its own.
        for (const QPointer<Field> &field : m_fields)
            encodeValue(out, field && !field->isNull() ? cellImage(*field) : RtcValue());
        return;
    }
    // View row -1: the table is already on this row, so no scope is opened.
    encodeRowImage(out, m_table->currentStoredRow(), -1);
}

void ChangeMonitor::preparePlan() const
{
    // The plan is reused while the table's layout version is unchanged; m_planStore is captured
    // along with it.
    if (m_planLayout == m_table->layoutVersion())
        return;
    m_plan.assign(size_t(m_fields.size()), ImageCell());
    m_planGeneral = false;
    for (qsizetype i = 0; i < m_fields.size(); ++i) {
        Field *field = m_fields.at(i);
        ImageCell &cell = m_plan[size_t(i)];
        if (!field || field->dataSet() != m_table || field->storageColumn() < 0) {
            // A field that is gone is null in every image; one of another table (never
            // expected) is read through itself.
            cell.kind = field ? ImageCell::General : ImageCell::Missing;
            cell.field = field;
            m_planGeneral = m_planGeneral || field;
            continue;
        }
        cell.field = field;
        cell.column = field->storageColumn();
        // The same cases, in the same order, as cellImage.
        if (field->isText()) {
            cell.kind = ImageCell::Text;
        } else if (field->isBlob()) {
            cell.kind = ImageCell::General;
        } else {
            switch (field->dataType()) {
            case ft_Smallint: case ft_Integer: case ft_Word: case ft_AutoInc: case ft_Shortint:
            case ft_Byte:
                cell.kind = ImageCell::Int32;
                break;
            case ft_Largeint: case ft_LongWord:
                cell.kind = ImageCell::Int64;
                break;
            case ft_Boolean:
                cell.kind = ImageCell::Bool;
                break;
            case ft_Float: case ft_Extended: case ft_Single:
                cell.kind = ImageCell::Double;
                break;
            case ft_Currency: case ft_BCD: case ft_FMTBcd:
                cell.kind = ImageCell::Currency;
                break;
            default:
                cell.kind = ImageCell::General;
                break;
            }
        }
        m_planGeneral = m_planGeneral || cell.kind == ImageCell::General;
    }
    m_planLayout = m_table->layoutVersion();
    m_planStore = &m_table->storedColumns();
}

void ChangeMonitor::encodeRowImage(ImageBuffer &out, qint64 storedRow, int viewRow) const
{
    preparePlan();
    if (storedRow < 0) {
        // A negative stored row gives one null type byte per field.
        for (const ImageCell &cell : m_plan) {
            Q_UNUSED(cell);
            out.append(char(rtc_Null));
        }
        return;
    }
    // Cells taken through their field read the row through a scope when it is not the
    // current one.
    std::optional<MemTable::RowScope> scope;
    // The scope positions the table on viewRow only when some cell reads through its field; direct
    // cells use storedRow.
    if (m_planGeneral && viewRow >= 0)
        scope.emplace(*m_table, viewRow);
    for (const ImageCell &cell : m_plan)
        encodeCell(out, cell, quint32(storedRow));
}

void ChangeMonitor::encodeCell(ImageBuffer &out, const ImageCell &cell, quint32 row) const
{
    if (cell.kind == ImageCell::Missing) {
        out.append(char(rtc_Null));
        return;
    }
    if (cell.kind == ImageCell::General) {
        encodeValue(out, !cell.field->isNull() ? cellImage(*cell.field) : RtcValue());
        return;
    }
    const ColumnStore &store = *m_planStore;
    // A null is a single type byte, just as encodeValue writes it.
    if (store.isNull(cell.column, row)) {
        out.append(char(rtc_Null));
        return;
    }
    // The bytes encodeValue writes for the value cellImage makes of the cell.
    char buf[1 + sizeof(qint64)];
    qsizetype n = 1;
    switch (cell.kind) {
    case ImageCell::Int32: {
        buf[0] = char(rtc_Integer);
        const qint32 v = qint32(store.rawInteger(cell.column, row));
        std::memcpy(buf + 1, &v, sizeof v);
        n += sizeof v;
        break;
    }
    case ImageCell::Int64: {
        buf[0] = char(rtc_LargeInt);
        const qint64 v = store.rawInteger(cell.column, row);
        std::memcpy(buf + 1, &v, sizeof v);
        n += sizeof v;
        break;
    }
    case ImageCell::Bool:
        buf[0] = char(rtc_Boolean);
        buf[1] = char(store.rawInteger(cell.column, row) != 0);
        n += 1;
        break;
    case ImageCell::Double: {
        buf[0] = char(rtc_Float);
        const double v = store.rawDouble(cell.column, row);
        std::memcpy(buf + 1, &v, sizeof v);
        n += sizeof v;
        break;
    }
    case ImageCell::Currency: {
        // As the field reads it: the stored ten-thousandths as an amount, scaled back.
        buf[0] = char(rtc_Currency);
        // A stored 12345 reads as 1.2345 and is scaled back, so these bytes match what the
        // whole-row path writes.
        const qint64 v =
            RtcCurrency::fromDouble(double(store.rawInteger(cell.column, row)) / 10000.0).scaled;
        std::memcpy(buf + 1, &v, sizeof v);
        n += sizeof v;
        break;
    }
    case ImageCell::Text: {
        // The UTF-8 bytes are copied from the store without building a QString.
        const QByteArrayView utf8 = store.rawUtf8(cell.column, row);
        buf[0] = char(rtc_Text);
        const qint32 len = qint32(utf8.size());
        std::memcpy(buf + 1, &len, sizeof len);
        out.append(buf, 1 + qsizetype(sizeof len));
        out.append(utf8.data(), utf8.size());
        return;
    }
    default:
        break;
    }
    out.append(buf, n);
}

void ChangeMonitor::beginCellEdit(quint32 storedRow, int viewRow, const Field &field)
{
    if (!m_active)
        return;
    startLog();
    preparePlan();
    // The index cached by the previous cell edit is reused while the plan still holds the same
    // field there; otherwise the plan is searched, and the last match wins.
    if (m_cellPlanIndex < 0 || size_t(m_cellPlanIndex) >= m_plan.size()
        || m_plan[size_t(m_cellPlanIndex)].field != &field) {
        m_cellPlanIndex = -1;
        for (size_t i = 0; i < m_plan.size(); ++i) {
            if (m_plan[i].field == &field)
                m_cellPlanIndex = int(i);
        }
    }
    m_cellRow = storedRow;
    // This edit's images start at the mark; endCellEdit and dropCellEdit truncate back to it to
    // undo them.
    m_cellMark = m_images.size();
    m_cellStart = m_cellEnd = -1;
    if (m_cellPlanIndex < 0) {
        // Not a logged field: the images cannot differ, the edit leaves no trace.
        return;
    }
    std::optional<MemTable::RowScope> scope;
    if (m_planGeneral)
        scope.emplace(*m_table, viewRow);
    // Writes the whole before-image into the log and notes the byte range of the edited cell.
    for (size_t i = 0; i < m_plan.size(); ++i) {
        if (int(i) == m_cellPlanIndex)
            m_cellStart = m_images.size();
        encodeCell(m_images, m_plan[i], storedRow);
        if (int(i) == m_cellPlanIndex)
            m_cellEnd = m_images.size();
    }
    m_cellViewRow = viewRow;
}

void ChangeMonitor::endCellEdit()
{
    if (!m_active || m_cellMark < 0)
        return;
    // Clearing the mark makes a second endCellEdit or a dropCellEdit do nothing.
    const qsizetype mark = std::exchange(m_cellMark, -1);
    if (m_cellStart < 0) {
        m_images.truncate(mark);
        return;
    }
    const ImageCell &cell = m_plan[size_t(m_cellPlanIndex)];
    m_cellScratch.truncate(0);
    {
        std::optional<MemTable::RowScope> scope;
        // Only a General cell reads through its field, which needs the table on the row.
        if (cell.kind == ImageCell::General)
            scope.emplace(*m_table, m_cellViewRow);
        encodeCell(m_cellScratch, cell, m_cellRow);
    }
    const qsizetype oldLen = m_cellEnd - m_cellStart;
    // An edit that changed nothing leaves no trace, as a post compares the images.
    if (m_cellScratch.size() == oldLen
        && std::memcmp(m_cellScratch.constData(), m_images.constData() + m_cellStart,
                       size_t(oldLen)) == 0) {
        m_images.truncate(mark);
        return;
    }
    // The after-image is the before-image with the one cell replaced.
    const qsizetype beforeLen = m_images.size() - mark;
    // If the before-image is 20 bytes with the cell at offsets 8 to 12 and the new cell takes 6
    // bytes: head 8, oldLen 4, tail 8, and the after-image grows by 22.
    const qsizetype head = m_cellStart - mark;
    const qsizetype tail = m_images.size() - m_cellEnd;
    char *after = m_images.grow(beforeLen - oldLen + m_cellScratch.size());
    // Computed after grow, so a move of the buffer does not leave it dangling; it points back to
    // the mark, where the before-image starts.
    const char *before = after - beforeLen;
    std::memcpy(after, before, size_t(head));
    std::memcpy(after + head, m_cellScratch.constData(), size_t(m_cellScratch.size()));
    std::memcpy(after + head + m_cellScratch.size(), before + head + oldLen, size_t(tail));
    m_imageCount += 2;
    m_actionCodes.append(char(2));
}

void ChangeMonitor::dropCellEdit()
{
    if (m_cellMark < 0)
        return;
    // Discards the images a begun cell edit wrote, logging nothing.
    m_images.truncate(std::exchange(m_cellMark, -1));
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
        // The amount goes through asFloat, so it keeps only the precision of a double.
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
    // Other field types go by their variant: the listed variant types convert directly, and
    // anything else is taken as text.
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
