// Copying and merging rows between local datasets: merges by key, appends with field mappings
// and constants, detached column copies and text copies of a whole table.

#include "listtext.h"
#include "scopeexit.h"
#include "uRtcMemDataSetII.h"

#include <algorithm>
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

    walkRows(srctb, [&] {
        if (insertMode) {
            desttb->Append();
        } else if (desttb->Locate(keys.destKeys, keys.sourceValues())) {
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
        } else if (desttb->Locate(keys.destKeys, keys.sourceValues())) {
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
