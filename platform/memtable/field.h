#pragma once

#include "fieldtypes.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>

namespace kv {

class MemTable;

/// Where a field's value comes from.
enum class FieldKind {
    Data,       ///< stored in the table's rows
    Calculated, ///< stored per row, written by the table's OnCalcFields handler after each post
    Lookup,     ///< read from another table by key, never stored
};

/// One column definition of a table: what CreateTable builds a data field from.
struct FieldDef
{
    QString name;                       ///< field name; unique without regard to case
    TRtcFieldTypes dataType = ft_Unknown; ///< one of the 52 field types
    int size = 0;                       ///< declared size (characters, or bytes for byte fields)
    bool required = false;              ///< Post refuses a row whose value is null
};

/// The ordered list of field definitions of a table. Names compare without regard to case.
class FieldDefList
{
public:
    /// Adds a definition at the end; raises kv::Error on an empty or duplicate name.
    FieldDef &add(const QString &name, TRtcFieldTypes type, int size = 0, bool required = false);
    /// Removes every definition.
    void clear();
    /// Number of definitions.
    int count() const { return int(m_defs.size()); }
    /// True when there is no definition.
    bool isEmpty() const { return m_defs.isEmpty(); }
    /// Definition at position i (0-based).
    const FieldDef &at(int i) const { return m_defs.at(i); }
    /// Position of the definition with this name (any letter case), or -1.
    int indexOf(const QString &name) const;
    /// The definition with this name (any letter case), or nullptr.
    const FieldDef *find(const QString &name) const;
    /// All definitions in order.
    const QList<FieldDef> &items() const { return m_defs; }
    /// Changes counter: increases with every add or clear (the table rebuilds its fields on it).
    quint64 version() const { return m_version; }

private:
    QList<FieldDef> m_defs;
    quint64 m_version = 0;
};

/// One field of a MemTable. Reads and writes act on the table's current row (or on the row of an
/// active MemTable::RowScope). Owned by its table; a field object survives Close and is kept when
/// the table is rebuilt with a definition of the same name, type, size and kind, otherwise it is
/// deleted: hold it in a QPointer across a rebuild.
class Field : public QObject
{
    Q_OBJECT
public:
    /// Get-text handler: writes the text to show for the field's value into `text` (which starts
    /// empty). `displayText` is true for display, false for the text offered for editing.
    using GetTextHandler = std::function<void(Field &field, QString &text, bool displayText)>;
    /// Set-text handler: stores what a typed text means (it may raise kv::Error to refuse it).
    using SetTextHandler = std::function<void(Field &field, const QString &text)>;

    /// The table the field belongs to.
    MemTable *dataSet() const { return m_table; }
    /// Field name as defined.
    QString fieldName() const { return m_name; }
    /// Field type.
    TRtcFieldTypes dataType() const { return m_type; }
    /// Declared size.
    int size() const { return m_size; }
    /// Whether Post refuses a null value.
    bool required() const { return m_required; }
    /// Data, calculated or lookup.
    FieldKind kind() const { return m_kind; }
    /// True for data fields (the ones stored and sent on).
    bool isDataField() const { return m_kind == FieldKind::Data; }
    /// Position in the table's Fields() (0-based).
    int index() const { return m_index; }
    /// The table's storage column of the field (MemTable::storedColumns); -1 for lookups.
    int storageColumn() const { return m_column; }
    /// True for memo, wide memo, graphic and the other blob types.
    bool isBlob() const;
    /// True for the types whose value is text (string, fixed char, wide string, guid, memos).
    bool isText() const;

    /// Value of the current row as a variant; a null field gives an invalid QVariant.
    QVariant value() const;
    /// Stores a value converted to the field's type; raises kv::Error when it cannot be converted
    /// or the table is not in edit or insert state.
    void setValue(const QVariant &value);
    /// Value as text ("" for null). Dates "yyyy-MM-dd", times "HH:mm:ss", date-times both;
    /// byte and binary blob fields one character per byte (Latin-1), so the text gives the
    /// bytes back through setAsString.
    QString asString() const;
    /// Stores a text converted to the field's type (no set-text handler involved).
    void setAsString(const QString &text);
    /// Value as 32-bit integer (0 for null); raises kv::Error when not convertible.
    int asInteger() const;
    /// Value as 64-bit integer (0 for null).
    qint64 asLargeInt() const;
    /// Value as double (0 for null).
    double asFloat() const;
    /// Value as Boolean (false for null).
    bool asBoolean() const;
    /// Value as date-time (invalid for null).
    QDateTime asDateTime() const;
    /// Value as bytes: blob and byte fields as stored, text as UTF-8 (empty for null).
    QByteArray asBytes() const;
    /// Stores bytes: byte and blob fields keep them as they are, text fields read them as UTF-8.
    void setAsBytes(const QByteArray &bytes);
    /// Copies the value of another field's current row (of any table) into this field,
    /// converted to this field's type; a null value makes this field null.
    void assign(const Field &other);
    /// True when the current row holds no value in this field.
    bool isNull() const;
    /// Sets the field of the current row to null.
    void clear();
    /// During an edit: the value the row had when the edit began. In insert state null; in browse
    /// state the current value.
    QVariant oldValue() const;

    /// Text for display: the get-text handler's result (displayText true), else asString()
    /// ("(BLOB)" for binary blobs).
    QString displayText() const;
    /// Text offered for editing: the get-text handler's result (displayText false), else
    /// asString().
    QString text() const;
    /// Stores a typed text: through the set-text handler when one is set, else setAsString().
    void setText(const QString &text);

    /// Installs (or with an empty function removes) the get-text handler.
    void setGetTextHandler(GetTextHandler handler);
    /// The installed get-text handler (empty when none).
    const GetTextHandler &getTextHandler() const { return m_getText; }
    /// Installs (or with an empty function removes) the set-text handler.
    void setSetTextHandler(SetTextHandler handler);
    /// The installed set-text handler (empty when none).
    const SetTextHandler &setTextHandler() const { return m_setText; }

    /// Caption shown over the field; the field name when no label was set.
    QString displayLabel() const { return m_label.isEmpty() ? m_name : m_label; }
    /// Sets the caption (an empty text goes back to the field name).
    void setDisplayLabel(const QString &label);
    /// Display width in characters.
    int displayWidth() const { return m_displayWidth; }
    /// Sets the display width in characters.
    void setDisplayWidth(int width);
    /// Whether bound grids show the field.
    bool visible() const { return m_visible; }
    /// Shows or hides the field in bound grids.
    void setVisible(bool visible);
    /// Free integer for the application (fields are shown or hidden by it).
    int tag() const { return m_tag; }
    /// Sets the tag.
    void setTag(int tag) { m_tag = tag; }
    /// Whether writes are refused (unless the table's IgnoreReadOnly is on).
    bool readOnly() const { return m_readOnly; }
    /// Marks the field read-only.
    void setReadOnly(bool readOnly) { m_readOnly = readOnly; }

    /// Graphic and typed-binary fields: whether stored values begin with the 8-byte picture
    /// header that packers strip (on by default).
    bool graphicHeader() const { return m_graphicHeader; }
    /// Marks whether stored values carry the picture header.
    void setGraphicHeader(bool on) { m_graphicHeader = on; }

    /// Lookup fields: the table looked in, this table's key fields (";"-separated), the lookup
    /// table's key fields and the field whose value is shown.
    MemTable *lookupDataSet() const { return m_lookupTable; }
    /// This table's key fields of a lookup field.
    QString keyFields() const { return m_keyFields; }
    /// The lookup table's key fields of a lookup field.
    QString lookupKeyFields() const { return m_lookupKeyFields; }
    /// The lookup table's field whose value a lookup field shows.
    QString lookupResultField() const { return m_lookupResultField; }

private:
    friend class MemTable;
    Field(MemTable *table, const QString &name, TRtcFieldTypes type, int size, bool required,
          FieldKind kind);

    MemTable *m_table;
    QString m_name;
    TRtcFieldTypes m_type;
    int m_size;
    bool m_required;
    FieldKind m_kind;
    int m_index = -1;
    int m_column = -1; // storage column, -1 for lookup fields
    bool m_declared = false;
    QString m_label;
    int m_displayWidth = 10;
    bool m_visible = true;
    int m_tag = 0;
    bool m_readOnly = false;
    bool m_graphicHeader = true;
    GetTextHandler m_getText;
    SetTextHandler m_setText;
    QPointer<MemTable> m_lookupTable;
    QString m_keyFields;
    QString m_lookupKeyFields;
    QString m_lookupResultField;
};

} // namespace kv
