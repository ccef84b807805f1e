#pragma once

#include "uRtcMemDataSetII.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantMap>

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
