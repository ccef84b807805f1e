#pragma once

#include "rtcvalue.h"

#include <QPointer>
#include <QSet>
#include <QString>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace kv {

class ColumnStore;
class Field;
class MemTable;

/// A growing byte buffer for the encoded row images of a change log: appends write straight
/// behind the end, growth moves no bytes where the system can remap them, and large buffers
/// ask for huge pages (a million edits take tens of MB).
class ImageBuffer
{
public:
    ImageBuffer() = default;
    ~ImageBuffer();
    ImageBuffer(const ImageBuffer &) = delete;
    ImageBuffer &operator=(const ImageBuffer &) = delete;

    /// Bytes held.
    qsizetype size() const { return m_size; }
    /// True when no byte is held.
    bool isEmpty() const { return m_size == 0; }
    /// The bytes.
    const char *constData() const { return m_data; }
    /// The bytes, writable.
    char *data() { return m_data; }
    /// The last byte (the buffer must not be empty).
    char &back() { return m_data[m_size - 1]; }
    /// Appends bytes.
    void append(const char *bytes, qsizetype n)
    {
        if (n > 0)
            std::memcpy(grow(n), bytes, size_t(n));
    }
    /// Appends one byte.
    void append(char byte) { *grow(1) = byte; }
    /// Appends another buffer's bytes.
    void append(const ImageBuffer &other) { append(other.m_data, other.m_size); }
    /// Appends `n` bytes left for the caller to write; returns where they start.
    char *grow(qsizetype n)
    {
        if (m_size + n > m_capacity)
            reallocate(m_size + n);
        char *at = m_data + m_size;
        m_size += n;
        return at;
    }
    /// Keeps the first `n` bytes.
    void truncate(qsizetype n) { m_size = std::min(m_size, n); }
    /// Drops every byte and gives the memory back.
    void clear();
    /// Makes room for `n` bytes in all.
    void reserve(qsizetype n);

private:
    void reallocate(qsizetype needed);

    char *m_data = nullptr;
    qsizetype m_size = 0;
    qsizetype m_capacity = 0;
    bool m_mapped = false; // the block is mapped memory of its own (large buffers)
};

/// Records the changes made to a table as the change log that "SUBMIT" carries: an action list
/// (1 insert, 2 modification, 3 delete) and a dataset of row images in the same order; a
/// modification contributes the image before the edit, then the image after it. A row image
/// holds the row's data fields that are not null.
///
/// The table tells the monitor about each step through the record* calls; they do nothing while
/// the monitor is off.
class ChangeMonitor
{
public:
    /// Binds the monitor to the table whose changes it records (does not switch it on).
    void bind(MemTable *table);
    /// The table the monitor records, or nullptr.
    MemTable *table() const { return m_table; }

    /// Whether changes are being recorded.
    bool isActive() const { return m_active; }
    /// Switches recording on or off. Switching it off drops whatever is recorded.
    void setActive(bool active);

    /// Hands over the log when it holds at least one action and starts a new one; otherwise
    /// gives nothing.
    std::unique_ptr<RtcValue> ExtractChanges();
    /// Number of actions recorded and not yet handed over.
    int changeCount() const { return int(m_actionCodes.size()); }

    /// Marks whether a graphic or typed-binary field's values carry the 8-byte picture header
    /// that is stripped from row images. Such fields carry it unless marked otherwise.
    void setPictureHeader(const QString &fieldName, bool carriesHeader);
    /// Whether a field's values are taken to carry the picture header.
    bool hasPictureHeader(const Field &field) const;

    /// An edit of the current row begins: its image becomes the pending before-image.
    void recordBeforeEdit();
    /// A delete of the current row begins: its image becomes the pending before-image.
    void recordBeforeDelete();
    /// An insert begins: any pending before-image is dropped.
    void recordBeforeInsert();
    /// An edit or insert was cancelled: any pending before-image is dropped.
    void recordAfterCancel();
    /// The current row was posted; `inserted` tells a new row from an edited one.
    void recordAfterPost(bool inserted);
    /// The row whose delete began was removed.
    void recordAfterDelete();

    /// A bulk edit of one field (MemTable::ColumnEdit) is about to write stored row
    /// `storedRow` (view row `viewRow`): the row's image is taken as an edit's before-image.
    /// Call endCellEdit once the value is written, or dropCellEdit when the write failed.
    void beginCellEdit(quint32 storedRow, int viewRow, const Field &field);
    /// The value begun with beginCellEdit is written: the modification is recorded (before-
    /// and after-image) as a post of that edit would record it; nothing when it changed nothing.
    void endCellEdit();
    /// Forgets a begun cell edit.
    void dropCellEdit();

    /// Makes room for `count` more modifications (two row images each), so that a bulk edit of
    /// many rows does not grow the log row by row. Does nothing while the monitor is off.
    void reserveModifications(qsizetype count);

    /// The image of a value of a field as it is sent (picture header stripped when marked).
    RtcValue cellImage(const Field &field) const;

private:
    // How one cell of a row image is taken: straight from the table's typed columns for the
    // common kinds, through the field (cellImage) for the rest.
    struct ImageCell
    {
        enum Kind : quint8 { Missing, Int32, Int64, Bool, Double, Currency, Text, General };
        Kind kind = Missing;
        int column = -1;
        Field *field = nullptr;
    };

    void startLog();
    // Appends the current row's image to `out`, encoded (see the .cpp).
    void encodeCurrentImage(ImageBuffer &out) const;
    // Appends the image of stored row `storedRow` (view row `viewRow`, -1: the current row).
    void encodeRowImage(ImageBuffer &out, qint64 storedRow, int viewRow) const;
    void encodeCell(ImageBuffer &out, const ImageCell &cell, quint32 storedRow) const;
    void preparePlan() const;

    QPointer<MemTable> m_table;
    bool m_active = false;
    bool m_started = false;
    QList<QPointer<Field>> m_fields; // the data fields when the log started
    // The log is kept compact while it grows (a bulk edit records two row images per row) and
    // becomes values only when handed over: action codes, and the row images encoded one after
    // another.
    QByteArray m_actionCodes;
    ImageBuffer m_images;
    qsizetype m_imageCount = 0;
    RtcDataSet m_structure; // the field definitions of the row images
    ImageBuffer m_pending;  // encoded before-image of the edit or delete under way
    bool m_hasPending = false;
    QSet<QString> m_noHeader; // upper-case names of fields marked without picture header

    // One ImageCell per logged field, remade when the table's fields are rebuilt.
    mutable std::vector<ImageCell> m_plan;
    mutable quint64 m_planLayout = ~quint64(0);
    mutable bool m_planGeneral = false; // some cell is taken through its field
    mutable const ColumnStore *m_planStore = nullptr; // the table's columns for that layout

    // The cell edit under way: where its before-image starts in m_images, where the edited
    // cell lies in it (-1: the field is not logged), and the row.
    qsizetype m_cellMark = -1;
    qsizetype m_cellStart = -1;
    qsizetype m_cellEnd = -1;
    int m_cellPlanIndex = -1;
    quint32 m_cellRow = 0;
    int m_cellViewRow = -1;
    ImageBuffer m_cellScratch;
};

} // namespace kv
