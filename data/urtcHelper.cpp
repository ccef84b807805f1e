/*
 * Packs a local memory table into a server dataset. packClassOf sorts declared field types into
 * packing classes, and packValue turns one non-null local value into an RtcValue, judging first by
 * the local field's own kind and then by the declared type. TableToRtcDataSet can rebuild the
 * target's field list, maps each declared field to a local field by name once, then walks the
 * table from First to Eof and appends one row per record. Control repainting is off during the
 * walk and is turned back on whether the walk finishes or throws.
 */
#include "urtcHelper.h"

#include "kverror.h"
#include "memtable.h"
#include "scopeexit.h"

#include <QtEndian>

#include <vector>

namespace kv {

namespace {

bool isMemo(TRtcFieldTypes type)
{
    // Both the field-list rebuild and packValue treat these three kinds alike: they are declared
    // as ft_WideString and packed as byte strings.
    return type == ft_Memo || type == ft_FmtMemo || type == ft_WideMemo;
}

// How a value is packed, by the class of the declared field type (the row loader's classes).
enum class PackClass { Text, Bytes, Currency, DateTime, General };

// Types not listed, such as whole numbers, floats and booleans, fall to General, which packs by
// the value's own variant type.
PackClass packClassOf(TRtcFieldTypes type)
{
    switch (type) {
    case ft_String: case ft_FixedChar: case ft_WideString: case ft_FixedWideChar: case ft_Memo:
    case ft_FmtMemo: case ft_WideMemo:
        return PackClass::Text;
    case ft_Bytes: case ft_VarBytes: case ft_Blob: case ft_Graphic: case ft_ParadoxOle:
    case ft_DBaseOle: case ft_TypedBinary: case ft_OraBlob: case ft_OraClob: case ft_Variant:
    case ft_Interface: case ft_IDispatch: case ft_Guid: case ft_OraInterval:
    case ft_TimeStampOffset: case ft_Object:
        return PackClass::Bytes;
    case ft_Currency: case ft_BCD: case ft_FMTBcd:
        return PackClass::Currency;
    case ft_Date: case ft_Time: case ft_DateTime: case ft_TimeStamp: case ft_OraTimeStamp:
        return PackClass::DateTime;
    default:
        return PackClass::General;
    }
}

// The variant's own type picks the form: a QDate becomes that day at midnight, a QTime a time on
// the scale's first day, a QDateTime itself, and any other kind is packed as its text.
RtcValue dateTimeOf(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::QDate:
        return RtcValue::fromDateTime(QDateTime(v.toDate(), QTime(0, 0)));
    case QMetaType::QTime:
        // A time of day alone is the time on day 0 of the date-time scale.
        return RtcValue::fromDateTime(QDateTime(QDate(1899, 12, 30), v.toTime()));
    case QMetaType::QDateTime:
        // The wall-clock reading as it is: no round trip through the local time zone.
        return RtcValue::fromDateTime(v.toDateTime());
    default:
        return RtcValue::fromText(v.toString());
    }
}

// The packed form of a field's value `v` (read once, not null) under the declared type.
RtcValue packValue(const Field &field, const QVariant &v, TRtcFieldTypes declared)
{
    // This is tested on the local field's type, not the declared one, so a memo stays a string
    // even when the target declares something else; a QString value is encoded as UTF-8.
    if (isMemo(field.dataType()))
        return RtcValue::fromString(v.typeId() == QMetaType::QByteArray ? v.toByteArray()
                                                                        : v.toString().toUtf8());
    // Blobs are also judged by the local field: a text value is sent as its UTF-8 bytes, and the
    // picture header is stripped only from graphic or typed-binary fields that report having one.
    if (field.isBlob()) {
        const QByteArray bytes = v.typeId() == QMetaType::QString ? v.toString().toUtf8()
                                                                  : v.toByteArray();
        const bool header = (field.dataType() == ft_Graphic || field.dataType() == ft_TypedBinary)
                            && field.graphicHeader();
        return RtcValue::fromBytes(header ? withoutPictureHeader(bytes) : bytes);
    }
    // Only non-memo, non-blob fields get here. Text and Bytes take the variant directly when it
    // already has the matching type, and otherwise use the field's own conversion.
    switch (packClassOf(declared)) {
    case PackClass::Text:
        return RtcValue::fromText(v.typeId() == QMetaType::QString ? v.toString()
                                                                   : field.asString());
    case PackClass::Bytes:
        return RtcValue::fromString(v.typeId() == QMetaType::QByteArray ? v.toByteArray()
                                                                        : field.asBytes());
    case PackClass::Currency:
        // Currency passes through a double read from the field, so its precision is that of
        // asFloat.
        return RtcValue::fromCurrency(RtcCurrency::fromDouble(field.asFloat()));
    case PackClass::DateTime:
        return dateTimeOf(v);
    case PackClass::General:
        break;
    }
    // General types: variants of the listed kinds are packed as they are, and any other kind, such
    // as a QTime or a float, is packed as the field's text.
    switch (v.typeId()) {
    case QMetaType::QString: case QMetaType::QByteArray: case QMetaType::Int:
    case QMetaType::LongLong: case QMetaType::Double: case QMetaType::QDateTime:
    case QMetaType::QDate: case QMetaType::Bool:
        return RtcValue::fromVariant(v);
    default:
        return RtcValue::fromText(field.asString());
    }
}

} // namespace

void TableToRtcDataSet(MemTable *table, RtcDataSet &target, bool ClearFieldDefs,
                       bool OnlyDataFields)
{
    // A null table stops the whole call with a user-level error.
    if (!table)
        throw Error(QStringLiteral("未打开相应的数据库！"));
    // Rebuilding drops the target's rows as well as its fields. The memo test comes before the
    // OnlyDataFields test, but sources below still leaves a non-data field's values null.
    if (ClearFieldDefs) {
        target = RtcDataSet();
        for (const Field *f : table->Fields()) {
            if (isMemo(f->dataType())) {
                target.addField(f->fieldName(), ft_WideString, f->size(), f->required());
                continue;
            }
            if (OnlyDataFields && !f->isDataField())
                continue;
            target.addField(f->fieldName(), f->dataType(), f->size(), f->required());
        }
    }

    // The local field behind each declared field, or none: that value stays null.
    std::vector<const Field *> sources;
    // Names are resolved once so that the row loop does no lookups. A declared field with no local
    // field of that name, or a non-data field under OnlyDataFields, gets nullptr.
    sources.reserve(size_t(target.fieldCount()));
    for (const RtcFieldDef &def : target.fields()) {
        const Field *f = table->FindField(def.name);
        if (f && OnlyDataFields && !f->isDataField())
            f = nullptr;
        sources.push_back(f);
    }

    // Bound grids are repainted once, not per row walked.
    table->DisableControls();
    try {
        table->First();
        // Makes room for the rows already held plus every record the table reports, so appending
        // does not regrow for each row.
        target.reserveRows(target.rowCount() + table->RecordCount());
        while (!table->Eof()) {
            // Every record appends a row, even when none of its mapped fields holds a value.
            const qsizetype row = target.appendRow();
            for (int c = 0; c < target.fieldCount(); ++c) {
                const Field *f = sources[size_t(c)];
                if (!f)
                    continue;
                // The value is read once and handed to packValue. An invalid variant leaves the
                // cell unset.
                const QVariant v = f->value();
                if (v.isValid())
                    target.setValue(row, c, packValue(*f, v, target.field(c).type));
            }
            table->Next();
        }
    } catch (...) {
        table->EnableControls();
        throw;
    }
    table->EnableControls();
}

} // namespace kv
