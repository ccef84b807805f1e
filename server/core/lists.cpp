/*
 * Splits list texts into trimmed items and pairs; splitPairs feeds each item of splitList through
 * a split at its first "=", so both share one set of separators and trimming.
 */
#include "lists.h"

#include "kverror.h"

#include <QRegularExpression>

namespace kv {

QStringList splitList(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[,;\\r\\n]"));
    QStringList out;
    for (const QString &item : text.split(separators, Qt::SkipEmptyParts)) {
        const QString trimmed = item.trimmed();
        // SkipEmptyParts only drops empty pieces; a piece of spaces such as " " between ",," is
        // dropped here.
        if (!trimmed.isEmpty())
            out << trimmed;
    }
    return out;
}

QList<NamePair> splitPairs(const QString &text)
{
    QList<NamePair> out;
    for (const QString &item : splitList(text)) {
        // The first "=" splits, so "a=b=c" pairs a with "b=c".
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        NamePair pair;
        if (eq < 0) {
            pair.left = pair.right = item;
        } else {
            pair.left = item.left(eq).trimmed();
            pair.right = item.mid(eq + 1).trimmed();
        }
        // "=b" or "a=" ends the whole parse.
        if (pair.left.isEmpty() || pair.right.isEmpty())
            throw Error(QStringLiteral("字段对应“%1”不完整").arg(item));
        out << pair;
    }
    return out;
}

} // namespace kv
