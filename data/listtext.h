#pragma once

#include <QList>
#include <QString>

namespace kv {

/// One item of a list text such as "XH=KSH,XM=NAME".
struct ListItem
{
    QString text;          ///< the item as written
    QString name;          ///< before the first "=" (empty when the item has none)
    QString value;         ///< after the first "=", further "=" included (empty when none)
    bool hasEquals = false; ///< whether the item holds a "="
};

/// Splits a list text into items at `separator` and at line breaks (CR, LF, CR LF). Names and
/// values are kept as written, blanks included. An empty item (two separators in a row, a
/// separator at the end, a blank line) adds nothing.
QList<ListItem> splitListText(const QString &text, const QString &separator);

} // namespace kv
