#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

namespace kv {

class Field;
class MemTable;

/// The display definition of one field of a data table: its title and the codes it may hold
/// with the text shown for each. With the text switch on, the field shows texts instead of
/// codes and accepts only listed texts, storing their codes.
class tfieldDefine : public std::enable_shared_from_this<tfieldDefine>
{
public:
    /// A definition bound to `fd` (may be none), read from an options text and a title.
    tfieldDefine(Field *fd, const QString &options, const QString &title,
                 const QString &splitchar);
    /// Frees the lists; the field is left alone (handlers it still holds fall back to the
    /// field's own text once the definition is gone).
    ~tfieldDefine();
    tfieldDefine(const tfieldDefine &) = delete;
    tfieldDefine &operator=(const tfieldDefine &) = delete;

    /// Sets the title (and the bound field's display label) and re-reads the options text:
    /// items split at `splitchar` and at line breaks, each "code=text".
    void change(const QString &options, const QString &title, const QString &splitchar);

    /// Title switch as last applied to a bound field.
    bool showtitle() const { return Fshowtitle; }
    /// On: the bound field's display label becomes the title; off: the field name. Without a
    /// bound field nothing happens.
    void setShowtitle(bool show);
    /// Text switch.
    bool showtext() const { return Fshowtext; }
    /// Stores the switch; on a bound field installs the text handlers (on, with at least one
    /// listed text) or clears both handlers of the field.
    void setShowtext(bool show);

    /// The text shown for the field's value: empty for null, the listed text of its code, or
    /// "错误:<value> 不在<codes>中".
    void OngetText(Field &Sender, QString &Text, bool DisplayText) const;
    /// Stores a typed text: empty stores null, a listed text (any case) its code; any other
    /// text raises "错误:<text> 不在<texts>中" and the field keeps its value.
    void onSetText(Field &Sender, const QString &Text) const;

    /// Rebinds the definition to a field (none allowed); switches are not applied.
    void bind(Field *fd) { afield = fd; }
    /// The field decorated, or nullptr.
    Field *field() const { return afield; }
    /// Codes in item order.
    const QStringList &codes() const { return values; }
    /// Display texts in item order (entry i belongs to code i).
    const QStringList &texts() const { return keys; }
    /// Every code followed by ";".
    QString codesText() const { return valuesstr; }
    /// Every display text followed by ";".
    QString textsText() const { return keystr; }
    /// The title.
    QString title() const { return ftitle; }

private:
    QStringList values;
    QStringList keys;
    QString valuesstr;
    QString keystr;
    QPointer<Field> afield;
    QString ftitle;
    bool Fshowtitle = false;
    bool Fshowtext = false;
};

/// The display definitions manager of a remote memory dataset: one definition per field
/// named in the structure table (columns fdname, fdcname, options), kept for the dataset's
/// life and rebound to the data table's fields by every initstru.
class Tfieldsinit
{
public:
    Tfieldsinit() = default;
    /// Frees every definition.
    ~Tfieldsinit();
    Tfieldsinit(const Tfieldsinit &) = delete;
    Tfieldsinit &operator=(const Tfieldsinit &) = delete;

    /// Remembers both tables and reads every row of `tbstru` from the first to the end (the
    /// structure table is left at its end). A missing column raises the table's error.
    void initstru(MemTable *tbstru, MemTable *tb);
    /// Creates or updates the definition of the structure table's current row.
    void onchage(MemTable *datasee);

    /// Stores the title switch and applies it to every definition in list order.
    void Setshowtitle(bool value);
    /// Stores the text switch and applies it to every definition in list order.
    void Setshowtext(bool value);
    /// Stores the split string of options texts (definitions are not re-read).
    void Setsplitchar(const QString &value) { Fsplitchar = value; }

    /// Title switch as last set.
    bool showtitle() const { return Fshowtitle; }
    /// Text switch as last set.
    bool showtext() const { return Fshowtext; }
    /// Split string as last set.
    QString splitchar() const { return Fsplitchar; }

    /// Number of definitions.
    int count() const { return int(afields.size()); }
    /// The definition of a field name (any case), or nullptr.
    tfieldDefine *definition(const QString &fieldName) const;

private:
    QPointer<MemTable> ftbstru;
    QPointer<MemTable> ftb;
    /// Definitions in the order they were made, keyed by the upper-case field name.
    QList<QPair<QString, std::shared_ptr<tfieldDefine>>> afields;
    QHash<QString, int> m_index;
    QString Fsplitchar;
    bool Fshowtitle = false;
    bool Fshowtext = false;
};

} // namespace kv
