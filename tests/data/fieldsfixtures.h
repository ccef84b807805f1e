/*
 * Builds small in-memory tables for field tests without any server. Each table has its fields
 * defined, is created and opened locally, then gets one Append, setValue calls and Post per row,
 * and is returned as a unique_ptr that the caller owns.
 */
#pragma once

#include "uRtcMemDataSetII.h"

#include <QString>
#include <QVariant>

#include <memory>
#include <utility>
#include <vector>

/// A structure table (fdname, fdcname, options) opened locally with one row per item.
inline std::unique_ptr<kv::TRtcMemDataSetII>
structureTable(const std::vector<std::pair<QString, std::pair<QString, QString>>> &rows)
{
    // Each pair is fdname with (fdcname, options).
    auto t = std::make_unique<kv::TRtcMemDataSetII>();
    t->FieldDefs().add(QStringLiteral("fdname"), ft_WideString, 40);
    t->FieldDefs().add(QStringLiteral("fdcname"), ft_WideString, 40);
    t->FieldDefs().add(QStringLiteral("options"), ft_WideMemo);
    t->CreateTable();
    t->Open();
    for (const auto &[name, rest] : rows) {
        t->Append();
        t->FieldByName(QStringLiteral("fdname"))->setValue(name);
        t->FieldByName(QStringLiteral("fdcname"))->setValue(rest.first);
        // A null QString leaves options null; an empty but non-null string is still written.
        if (!rest.second.isNull())
            t->FieldByName(QStringLiteral("options"))->setValue(rest.second);
        t->Post();
    }
    return t;
}

/// A data table of students opened locally: XH (text), XB (integer code, may be null), BJ
/// (text code).
inline std::unique_ptr<kv::TRtcMemDataSetII> studentTable()
{
    auto t = std::make_unique<kv::TRtcMemDataSetII>();
    t->FieldDefs().add(QStringLiteral("XH"), ft_WideString, 10);
    t->FieldDefs().add(QStringLiteral("XB"), ft_Integer);
    t->FieldDefs().add(QStringLiteral("BJ"), ft_WideString, 4);
    t->CreateTable();
    t->Open();
    // Four students; 003 has a null XB and 004 the code 9.
    const struct { const char *xh; QVariant xb; const char *bj; } rows[] = {
        {"001", 1, "01"}, {"002", 2, "02"}, {"003", QVariant(), "01"}, {"004", 9, "03"}};
    for (const auto &r : rows) {
        t->Append();
        t->FieldByName(QStringLiteral("XH"))->setValue(QString::fromLatin1(r.xh));
        t->FieldByName(QStringLiteral("XB"))->setValue(r.xb);
        t->FieldByName(QStringLiteral("BJ"))->setValue(QString::fromLatin1(r.bj));
        t->Post();
    }
    // Returns positioned on the first row, student 001.
    t->First();
    return t;
}
