#pragma once

#include "uRtcMemDataSetII.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <vector>

/// A server reply of the school-student shape: _id, name, score (float), born (date-time).
inline kv::RtcDataSet studentRows(int count)
{
    kv::RtcDataSet data;
    data.addField(QStringLiteral("_id"), ft_String, 24);
    data.addField(QStringLiteral("name"), ft_WideString, 40);
    data.addField(QStringLiteral("score"), ft_Float);
    data.addField(QStringLiteral("born"), ft_DateTime);
    for (int i = 0; i < count; ++i) {
        data.appendRow({kv::RtcValue::fromText(QStringLiteral("%1").arg(i, 24, 10, QChar(u'0'))),
                        kv::RtcValue::fromText(QStringLiteral("学生%1").arg(i)),
                        i % 3 == 0 ? kv::RtcValue() : kv::RtcValue::fromFloat(60 + i % 40),
                        kv::RtcValue::fromDateTime(
                            QDateTime(QDate(2010, 1, 1).addDays(i), QTime(8, 30)))});
    }
    return data;
}

/// Loads a reply as an open would, then switches recording on.
inline void loadAndRecord(kv::TRtcMemDataSetII &ds, const kv::RtcValue &reply)
{
    ds.setInsertmode(1);
    ds.ProcessResult(reply);
    ds.setInsertmode(0);
    ds.RtcDataM->bind(&ds);
    ds.RtcDataM->setActive(true);
}

/// A change log read back: the action codes and each row image as name -> value (nulls absent).
struct ReadLog
{
    QList<int> actions;
    QList<QVariantMap> rows;
    QStringList fields;
};

inline ReadLog readLog(const kv::RtcValue *log)
{
    ReadLog out;
    if (!log)
        return out;
    const kv::RtcArray &parts = log->asArray();
    for (const kv::RtcValue &code : parts.at(0).asArray())
        out.actions << code.asInteger();
    const kv::RtcDataSet &rows = parts.at(1).asDataSet();
    for (const kv::RtcFieldDef &def : rows.fields())
        out.fields << def.name;
    for (qsizetype r = 0; r < rows.rowCount(); ++r) {
        QVariantMap image;
        for (int c = 0; c < rows.fieldCount(); ++c) {
            const kv::RtcValue &v = rows.value(r, c);
            if (!v.isNull())
                image.insert(rows.field(c).name,
                             v.type() == kv::rtc_ByteStream ? QVariant(v.asBytes())
                                                            : v.toVariant());
        }
        out.rows << image;
    }
    return out;
}

/// A local table with a field of every kind a row image takes differently (texts, whole
/// numbers of three widths, a Boolean, floating point, currency, date-time, date, memo, blob)
/// and result columns pr (float), lvl (integer), tiny (byte); `rows` rows, some values null.
/// Recording is switched on.
inline void fillEveryKind(kv::TRtcMemDataSetII &ds, int rows)
{
    using namespace kv;
    ds.FieldDefs().add(QStringLiteral("_id"), ft_String, 24);
    ds.FieldDefs().add(QStringLiteral("name"), ft_WideString, 40);
    ds.FieldDefs().add(QStringLiteral("score"), ft_Float);
    ds.FieldDefs().add(QStringLiteral("bonus"), ft_Currency);
    ds.FieldDefs().add(QStringLiteral("flag"), ft_Boolean);
    ds.FieldDefs().add(QStringLiteral("big"), ft_Largeint);
    ds.FieldDefs().add(QStringLiteral("small"), ft_Smallint);
    ds.FieldDefs().add(QStringLiteral("born"), ft_DateTime);
    ds.FieldDefs().add(QStringLiteral("day"), ft_Date);
    ds.FieldDefs().add(QStringLiteral("note"), ft_Memo);
    ds.FieldDefs().add(QStringLiteral("pic"), ft_Blob);
    ds.FieldDefs().add(QStringLiteral("pr"), ft_Float);
    ds.FieldDefs().add(QStringLiteral("lvl"), ft_Integer);
    ds.FieldDefs().add(QStringLiteral("tiny"), ft_Byte);
    ds.CreateTable();
    ds.Open();
    for (int i = 0; i < rows; ++i) {
        ds.Append();
        const auto set = [&](const char *name, const QVariant &v) {
            ds.FieldByName(QLatin1String(name))->setValue(v);
        };
        set("_id", QStringLiteral("%1").arg(i, 24, 10, QChar(u'0')));
        if (i % 7 != 3)
            set("name", QStringLiteral("学生%1 é").arg(i));
        if (i % 5 != 2)
            set("score", 100 - (i * 37) % 61 + (i % 2 ? 0.5 : 0.0));
        if (i % 4 != 1)
            set("bonus", 12.3456 * i - 100);
        if (i % 3 != 0)
            set("flag", i % 2 == 0);
        set("big", qint64(i) * 1000000007LL - 5000000000LL);
        if (i % 6 != 5)
            set("small", -300 + (i * 17) % 600);
        if (i % 4 != 0)
            set("born", QDateTime(QDate(2009, 9, 1).addDays(i), QTime(7, 45, i % 60, i % 3)));
        set("day", QDate(2024, 6, 7).addDays(-i));
        if (i % 2)
            set("note", QStringLiteral("memo %1\nline").arg(i));
        if (i % 3 == 1)
            set("pic", QByteArray("\x00\x01\xfe", 3) + QByteArray::number(i));
        if (i % 9 == 4)
            set("pr", 1.0); // a result some rows already hold
        ds.Post();
    }
    ds.RtcDataM->bind(&ds);
    ds.RtcDataM->setActive(true);
}

/// The image of the current row as the change monitor defines it cell by cell (cellImage of
/// each data field, null for a null value).
inline std::vector<kv::RtcValue> fieldByFieldImage(kv::TRtcMemDataSetII &ds)
{
    std::vector<kv::RtcValue> image;
    for (kv::Field *f : ds.Fields()) {
        if (f->isDataField())
            image.push_back(f->isNull() ? kv::RtcValue() : ds.RtcDataM->cellImage(*f));
    }
    return image;
}

/// The row images of a change log, in order.
inline QList<std::vector<kv::RtcValue>> logImages(const kv::RtcValue &log)
{
    QList<std::vector<kv::RtcValue>> out;
    const kv::RtcDataSet &rows = log.asArray().at(1).asDataSet();
    for (qsizetype r = 0; r < rows.rowCount(); ++r) {
        std::vector<kv::RtcValue> image;
        for (int c = 0; c < rows.fieldCount(); ++c)
            image.push_back(rows.value(r, c));
        out << image;
    }
    return out;
}
