/*
 * Cuts a list text into items in one left-to-right pass, closing the current piece at each line
 * break or non-empty separator and turning each non-empty piece into an item split at its first
 * "=".
 */
#include "listtext.h"

namespace kv {

QList<ListItem> splitListText(const QString &text, const QString &separator)
{
    QList<ListItem> items;
    auto addItem = [&items](QStringView piece) {
        if (piece.isEmpty())
            return;
        ListItem item;
        item.text = piece.toString();
        const qsizetype eq = piece.indexOf(u'=');
        if (eq >= 0) {
            item.hasEquals = true;
            item.name = piece.left(eq).toString();
            item.value = piece.mid(eq + 1).toString();
        }
        items.append(std::move(item));
    };

    const QStringView all(text);
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < all.size()) {
        const QChar c = all.at(i);
        if (c == u'\r' || c == u'\n') {
            addItem(all.mid(start, i - start));
            // CR LF is stepped over as one break: in "a\r\nb" i moves from 1 to 3, so the next
            // item starts at b.
            i += (c == u'\r' && i + 1 < all.size() && all.at(i + 1) == u'\n') ? 2 : 1;
            start = i;
        } else if (!separator.isEmpty() && all.mid(i).startsWith(separator)) {
            addItem(all.mid(start, i - start));
            i += separator.size();
            start = i;
        } else {
            ++i;
        }
    }
    // The piece after the last break or separator; it is empty when the text ends with one, and is
    // then dropped.
    addItem(all.mid(start));
    return items;
}

} // namespace kv
