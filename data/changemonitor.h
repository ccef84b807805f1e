#pragma once

#include "rtcvalue.h"

#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>
#include <vector>

namespace kv {

class Field;
class MemTable;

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

    /// Makes room for `count` more modifications (two row images each), so that a bulk edit of
    /// many rows does not grow the log row by row. Does nothing while the monitor is off.
    void reserveModifications(qsizetype count);

    /// The image of a value of a field as it is sent (picture header stripped when marked).
    RtcValue cellImage(const Field &field) const;

private:
    void startLog();
    // Appends the current row's image to `out`, encoded (see the .cpp).
    void encodeCurrentImage(QByteArray &out) const;

    QPointer<MemTable> m_table;
    bool m_active = false;
    bool m_started = false;
    QList<QPointer<Field>> m_fields; // the data fields when the log started
    // The log is kept compact while it grows (a bulk edit records two row images per row) and
    // becomes values only when handed over: action codes, and the row images encoded one after
    // another.
    QByteArray m_actionCodes;
    QByteArray m_images;
    qsizetype m_imageCount = 0;
    RtcDataSet m_structure; // the field definitions of the row images
    QByteArray m_pending;   // encoded before-image of the edit or delete under way
    bool m_hasPending = false;
    QSet<QString> m_noHeader; // upper-case names of fields marked without picture header
};

} // namespace kv
