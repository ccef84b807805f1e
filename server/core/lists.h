#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace kv {

/// Splits a list text at "," and ";" and at line breaks; items are trimmed and empty items
/// dropped.
QStringList splitList(const QString &text);

/// One item of a pairing list: "left=right", or a single name meaning the same on both sides.
struct NamePair
{
    QString left;
    QString right;
};

/// A list text of pairs (see splitList); an item "a=b" pairs a with b, an item "a" pairs a
/// with a. Raises kv::Error on an item with an empty side.
QList<NamePair> splitPairs(const QString &text);

} // namespace kv
