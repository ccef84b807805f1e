// Copying and merging rows between local datasets: merges by key, appends with field mappings
// and constants, detached column copies and text copies of a whole table.

#include "listtext.h"
#include "scopeexit.h"
#include "uRtcMemDataSetII.h"

#include "columnstore.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace kv {

namespace {

const QString copyingText = QStringLiteral("复制数据...");

// How the destination rows are found for the source rows.
struct KeySetup
{
    QString destKeys;          // ";"-separated key fields of the destination; empty: append all
    QList<Field *> sourceKeys; // the source fields whose values are looked for, in key order

    bool appendsAll() const { return sourceKeys.isEmpty(); }
    QVariant sourceValues() const
    {
        if (sourceKeys.size() == 1)
            return sourceKeys.first()->value();
        QVariantList values;
        for (const Field *f : sourceKeys)
            values.append(f->value());
        return values;
    }
};

// One key item names the destination key and the source key ("KSH=XH"); several items name
// a key field of both tables each (their name parts). A key item needs its "=": without it the
// field pairing cannot be read, and the user is told which item lacks it.
KeySetup setUpKeys(const QString &keyfields, MemTable *src, MemTable *dest)
{
    const QList<ListItem> items = splitListText(keyfields, QStringLiteral(","));
    KeySetup keys;
    if (items.isEmpty())
        return keys;
    for (const ListItem &item : items) {
        if (!item.hasEquals)
            throw Error(QStringLiteral("关键字段“%1”缺少“=”：请写作 目标字段=源字段")
                            .arg(item.text));
    }
    QStringList destNames;
    if (items.size() == 1) {
        destNames.append(items.first().name);
        keys.sourceKeys.append(src->FieldByName(items.first().value));
    } else {
        for (const ListItem &item : items) {
            destNames.append(item.name);
            keys.sourceKeys.append(src->FieldByName(item.name));
        }
    }
    for (const QString &name : destNames)
        dest->FieldByName(name); // a missing destination key fails before any row is written
    keys.destKeys = destNames.join(u';');
    return keys;
}

using FieldPairs = QList<std::pair<Field *, Field *>>; // destination, source

// Finds the destination row of each source row's key as Locate finds it (the first row shown
// whose keys equal the source's, converted to the destination's types), from an index of the
// destination's keys instead of a scan of the destination per source row. A merge of a
// district's rows would otherwise compare every source row with every destination row.
// The index is used only where it finds the same row (see `fits`); otherwise Locate is.
class KeyIndex
{
public:
    /// `tableFits`: the destination is open, shows all its rows in order and nothing watches
    /// its single rows (so rows are only added at its end, and none moves). `written`: the
    /// destination fields the merge writes; a merge that writes a key field uses Locate.
    KeyIndex(MemTable *dest, const KeySetup &keys, bool tableFits, const QList<Field *> &written)
        : m_dest(dest), m_keys(keys)
    {
        if (!tableFits || keys.appendsAll())
            return;
        for (const QString &name : keys.destKeys.split(u';')) {
            Field *f = dest->FindField(name.trimmed());
            if (!f || !indexable(*f) || written.contains(f))
                return;
            m_fields.append(f);
        }
        for (const Field *f : keys.sourceKeys) {
            if (storageClassOf(f->dataType()) == StorageClass::Variant)
                return;
        }
        m_usable = m_fields.size() == keys.sourceKeys.size();
    }

    /// Whether keys can be taken from stored cells: data fields kept as numbers, dates or text.
    static bool indexable(const Field &f)
    {
        if (!f.isDataField())
            return false;
        switch (storageClassOf(f.dataType())) {
        case StorageClass::Int32: case StorageClass::Int64: case StorageClass::Bool:
        case StorageClass::Double: case StorageClass::Currency: case StorageClass::Date:
        case StorageClass::Time: case StorageClass::DateTime: case StorageClass::Text:
            return true;
        default:
            return false;
        }
    }

    /// As m_dest->Locate(keys.destKeys, keys.sourceValues()).
    bool locate()
    {
        if (!m_usable)
            return m_dest->Locate(m_keys.destKeys, m_keys.sourceValues());
        // A pending row is posted (or dropped) first, as Locate does; rows the merge added
        // since the last call are at the end and go into the index now.
        if (m_dest->State() == DataSetState::Edit || m_dest->State() == DataSetState::Insert) {
            if (m_dest->Modified())
                m_dest->Post();
            else
                m_dest->Cancel();
        }
        const int shown = m_dest->viewRowCount();
        m_rows.reserve(shown);
        for (; m_indexed < shown; ++m_indexed) {
            QByteArray key = storedKey(m_dest->storedRowAt(m_indexed));
            if (!m_rows.contains(key))
                m_rows.insert(std::move(key), m_indexed);
        }
        const QVariant keyValues = m_keys.sourceValues();
        QVariantList values = m_fields.size() == 1 ? QVariantList{keyValues} : keyValues.toList();
        QByteArray key;
        for (int i = 0; i < m_fields.size(); ++i) {
            const Field *f = m_fields.at(i);
            appendValueKey(key, storageClassOf(f->dataType()),
                           normalizeValue(f->dataType(), values.at(i), f->fieldName()));
        }
        const auto found = m_rows.constFind(key);
        if (found == m_rows.constEnd())
            return false;
        m_dest->moveToFoundRow(found.value());
        return true;
    }

private:
    template<typename T>
    static void put(QByteArray &out, T value)
    {
        out.append(reinterpret_cast<const char *>(&value), sizeof value);
    }

    // The key bytes of a stored row; equal keys are equal cells as Locate compares them.
    QByteArray storedKey(quint32 row) const
    {
        const ColumnStore &store = m_dest->storedColumns();
        QByteArray key;
        for (const Field *f : m_fields) {
            const int col = f->storageColumn();
            if (store.isNull(col, row)) {
                key.append('\0');
                continue;
            }
            key.append('\1');
            switch (storageClassOf(f->dataType())) {
            case StorageClass::Double: {
                const double d = store.rawDouble(col, row);
                put<double>(key, d == 0 ? 0.0 : d); // -0 equals 0
                break;
            }
            case StorageClass::Text: {
                const QByteArrayView utf8 = store.rawUtf8(col, row);
                put<qint32>(key, qint32(utf8.size()));
                key.append(utf8.data(), utf8.size());
                break;
            }
            default:
                put<qint64>(key, store.rawInteger(col, row));
                break;
            }
        }
        return key;
    }

    // The key bytes of a value converted to the field's type, as its column would store it.
    static void appendValueKey(QByteArray &key, StorageClass cls, const QVariant &v)
    {
        if (!v.isValid()) {
            key.append('\0');
            return;
        }
        key.append('\1');
        switch (cls) {
        case StorageClass::Int32: put<qint64>(key, v.toInt()); break;
        case StorageClass::Int64: put<qint64>(key, v.toLongLong()); break;
        case StorageClass::Bool: put<qint64>(key, v.toBool() ? 1 : 0); break;
        case StorageClass::Double: {
            const double d = v.toDouble();
            put<double>(key, d == 0 ? 0.0 : d);
            break;
        }
        case StorageClass::Currency: put<qint64>(key, std::llround(v.toDouble() * 10000.0)); break;
        case StorageClass::Date: put<qint64>(key, v.toDate().toJulianDay()); break;
        case StorageClass::Time: put<qint64>(key, v.toTime().msecsSinceStartOfDay()); break;
        case StorageClass::DateTime: {
            const QDateTime dt = v.toDateTime();
            put<qint64>(key, dt.date().toJulianDay() * 86400000LL
                                 + dt.time().msecsSinceStartOfDay());
            break;
        }
        case StorageClass::Text: {
            const QByteArray utf8 = v.toString().toUtf8();
            put<qint32>(key, qint32(utf8.size()));
            key.append(utf8);
            break;
        }
        default:
            break;
        }
    }

    MemTable *m_dest;
    const KeySetup &m_keys;
    QList<Field *> m_fields; // the destination's key fields
    bool m_usable = false;
    int m_indexed = 0; // rows shown that are in the index
    QHash<QByteArray, int> m_rows; // key -> first row shown with it
};

// "dest=src" items whose two fields exist; the others are skipped. Without items (and when
// `sameNamed` allows it) every destination field with a same-named source field.
FieldPairs setUpPairs(const QString &copyfields, MemTable *src, MemTable *dest, bool sameNamed)
{
    FieldPairs pairs;
    const QList<ListItem> items = splitListText(copyfields, QStringLiteral(","));
    if (!items.isEmpty()) {
        for (const ListItem &item : items) {
            Field *d = dest->FindField(item.name);
            Field *s = src->FindField(item.value);
            if (d && s)
                pairs.append(std::make_pair(d, s));
        }
    } else if (sameNamed) {
        for (Field *d : dest->Fields()) {
            if (Field *s = src->FindField(d->fieldName()))
                pairs.append(std::make_pair(d, s));
        }
    }
    return pairs;
}

// The destination fields a merge writes: its copied fields and its constants.
QList<Field *> writtenFields(const FieldPairs &pairs,
                             const QList<std::pair<Field *, QString>> &constants)
{
    QList<Field *> out;
    for (const auto &pair : pairs)
        out.append(pair.first);
    for (const auto &constant : constants)
        out.append(constant.first);
    return out;
}

// Walks the source rows from the first while `step` returns true.
template<typename Step>
void walkRows(MemTable *src, Step step)
{
    src->First();
    while (!src->Eof()) {
        if (!step())
            return;
        src->Next();
    }
}

bool isWideTextType(TRtcFieldTypes type)
{
    return type == ft_Memo || type == ft_FmtMemo || type == ft_WideString
           || type == ft_WideMemo || type == ft_FixedWideChar;
}

// Puts a source value into a destination field by the destination's type; when that fails,
// its text; when that fails too, the field keeps what it had.
void assignConverted(Field &dest, const Field &src)
{
    if (src.isNull()) {
        dest.clear();
        return;
    }
    try {
        switch (dest.dataType()) {
        case ft_String:
        case ft_FixedChar:
            dest.setValue(src.asString());
            break;
        case ft_DateTime: {
            const QDateTime when = src.asDateTime();
            if (!when.isValid())
                throw Error(QStringLiteral("not a date and time"));
            dest.setValue(when);
            break;
        }
        default:
            if (isWideTextType(dest.dataType()))
                dest.setValue(src.asString());
            else
                dest.setValue(src.value());
            break;
        }
    } catch (const std::exception &) {
        try {
            dest.setAsString(src.asString());
        } catch (const std::exception &) {
        }
    }
}

} // namespace

bool TRtcMemDataSetII::mergeIndexFits(MemTable *srctb, MemTable *desttb)
{
    if (srctb == desttb || !desttb->Active() || desttb->editEventsObserved()
        || desttb->MemTable::rowEventsObserved())
        return false;
    const auto *ds = qobject_cast<TRtcMemDataSetII *>(desttb);
    return !ds || (!ds->FBeforeInsert && !ds->FAfterCancel);
}

void TRtcMemDataSetII::copyData(const QString &keyfields, const QString &copyfields,
                                const QString &constvales, const QString &mchose,
                                MemTable *srctb, MemTable *desttb, bool onlyinsertmode,
                                bool onlyupdate)
{
    Q_UNUSED(mchose);
    if (onlyinsertmode && onlyupdate)
        throw Error(QStringLiteral("不能同时进行只新增和只更新模式！"));
    const KeySetup keys = setUpKeys(keyfields, srctb, desttb);
    const bool insertMode = onlyinsertmode || keys.appendsAll();
    const FieldPairs pairs = setUpPairs(copyfields, srctb, desttb, true);
    QList<std::pair<Field *, QString>> constants;
    for (const ListItem &item : splitListText(constvales, QStringLiteral(",")))
        constants.append({desttb->FieldByName(item.name), item.value});
    KeyIndex index(desttb, keys, mergeIndexFits(srctb, desttb), writtenFields(pairs, constants));

    // A destination row appended for a source row is posted even when all it got is nulls.
    const bool keepEmpty = desttb->keepEmptyRows();
    desttb->setKeepEmptyRows(true);
    Finally restore([&] { desttb->setKeepEmptyRows(keepEmpty); });
    walkRows(srctb, [&] {
        if (insertMode) {
            desttb->Append();
        } else if (index.locate()) {
            desttb->Edit();
        } else if (onlyupdate) {
            return true;
        } else {
            desttb->Append();
        }
        for (const auto &[dest, src] : pairs) {
            try {
                dest->setValue(src->value());
            } catch (const std::exception &) {
                // one value that does not fit leaves its field as it was
            }
        }
        for (const auto &[field, text] : constants)
            field->setAsString(text);
        desttb->Post();
        return true;
    });
}

void TRtcMemDataSetII::copyData2(const QString &keyfields, const QString &copyfields,
                                 const QString &constvales, const QString &mchose,
                                 TRtcMemDataSetII *srctb, TRtcMemDataSetII *desttb,
                                 bool Doinsert, bool DOupdate, const TOnmsg &Foncpmsg)
{
    const KeySetup keys = setUpKeys(keyfields, srctb, desttb);
    const FieldPairs pairs = setUpPairs(copyfields, srctb, desttb, mchose.isEmpty());
    QList<std::pair<Field *, QString>> constants;
    for (const ListItem &item : splitListText(constvales, QStringLiteral(","))) {
        if (Field *f = desttb->FindField(item.name))
            constants.append({f, item.value});
    }

    KeyIndex index(desttb, keys, mergeIndexFits(srctb, desttb), writtenFields(pairs, constants));

    // Bound grids are refreshed once at the end, also when a row fails.
    srctb->DisableControls();
    desttb->DisableControls();
    Finally resume([&] {
        desttb->EnableControls();
        srctb->EnableControls();
    });

    const int step = std::max(1, srctb->RecordCount() / 100);
    int counter = 0;
    int position = 0;
    walkRows(srctb, [&] {
        if (keys.appendsAll()) {
            desttb->Append();
        } else if (index.locate()) {
            if (!DOupdate)
                return false;
            desttb->Edit();
        } else {
            if (!Doinsert)
                return false;
            desttb->Append();
        }
        for (const auto &[dest, src] : pairs)
            assignConverted(*dest, *src);
        for (const auto &[field, text] : constants) {
            if (isWideTextType(field->dataType()))
                field->setValue(text);
            else
                field->setAsString(text);
        }
        // The row stays pending: the next Locate or Append posts it (or drops it when it
        // received nothing).
        if (++counter == step && Foncpmsg) {
            counter = 0;
            Foncpmsg(copyingText, 2, ++position);
        }
        return true;
    });
    if (Foncpmsg)
        Foncpmsg(copyingText, 2, 100);
}

void TRtcMemDataSetII::appenFromTable(MemTable *src, const QString &copyfields,
                                      const QString &constFieldsAndValues)
{
    if (!src || !src->Active())
        throw Error(QStringLiteral("要复制的源表未打开"));
    const QList<ListItem> mapping = splitListText(copyfields, QStringLiteral(";"));
    const QList<ListItem> constItems = splitListText(constFieldsAndValues, QStringLiteral(";"));

    if (FieldCount() == 0 || !Active()) {
        CreateTableAs(*src);
        for (const ListItem &item : constItems) {
            if (!FieldDefs().find(item.name))
                FieldDefs().add(item.name, ft_String, 100);
        }
        Open();
    }

    FieldPairs pairs; // destination, source
    if (mapping.isEmpty()) {
        for (Field *s : src->Fields()) {
            Field *d = FindField(s->fieldName());
            // A new row keeps the identifier it was given.
            if (d && s->fieldName().toUpper() != QLatin1String("_ID"))
                pairs.append(std::make_pair(d, s));
        }
    } else {
        for (const ListItem &item : mapping) {
            Field *d = FindField(item.name);
            Field *s = src->FindField(item.value);
            if (d && s)
                pairs.append(std::make_pair(d, s));
        }
    }
    QList<std::pair<Field *, QString>> constants;
    for (const ListItem &item : constItems) {
        if (Field *f = FindField(item.name))
            constants.append({f, item.value});
    }

    // Every source row arrives, a row of nothing but nulls included.
    const bool keepEmpty = keepEmptyRows();
    setKeepEmptyRows(true);
    Finally restore([&] { setKeepEmptyRows(keepEmpty); });
    walkRows(src, [&] {
        Append();
        for (const auto &[d, s] : pairs)
            d->setValue(s->value());
        for (const auto &[field, text] : constants)
            field->setAsString(text);
        Post();
        return true;
    });
}

void TRtcMemDataSetII::appenFromTableFields(MemTable *src)
{
    ClearFieldDefs();
    for (const Field *f : src->Fields())
        FieldDefs().add(f->fieldName(), f->dataType(), f->size(), false);
}

void TRtcMemDataSetII::CopyFromDataset(MemTable *tb)
{
    appenFromTableFields(tb);
    CreateTable();
    Open();
    FieldPairs pairs; // here, there
    for (Field *f : Fields()) {
        if (Field *other = tb->FindField(f->fieldName())) {
            f->setDisplayLabel(other->displayLabel());
            pairs.append(std::make_pair(f, other));
        }
    }
    const bool keepEmpty = keepEmptyRows();
    setKeepEmptyRows(true);
    Finally restore([&] { setKeepEmptyRows(keepEmpty); });
    walkRows(tb, [&] {
        Append();
        // The text offered for editing: a coded field arrives as the text it shows.
        for (const auto &[mine, theirs] : pairs)
            mine->setAsString(theirs->text());
        Post();
        return true;
    });
}

void TRtcMemDataSetII::copyStruFromDataset(MemTable *tb)
{
    Q_UNUSED(tb);
}

std::unique_ptr<TRtcMemDataSetII> TRtcMemDataSetII::copyTb(const QString &afields)
{
    const QList<ListItem> items = splitListText(afields, QStringLiteral(";"));
    if (items.isEmpty())
        return nullptr;
    auto copy = std::make_unique<TRtcMemDataSetII>(nullptr);
    QList<Field *> listed;
    for (const ListItem &item : items) {
        Field *f = FieldByName(item.text);
        listed.append(f);
        copy->FieldDefs().add(f->fieldName(), f->dataType(), f->size(), f->required());
    }
    copy->CreateTable();
    copy->Open();
    copy->appenFromTable(this, QString(), QString());
    for (const Field *f : listed) {
        Field *mine = copy->FieldByName(f->fieldName());
        mine->setDisplayLabel(f->displayLabel());
        mine->setGetTextHandler(f->getTextHandler());
        mine->setTag(f->tag());
    }
    return copy;
}

} // namespace kv
