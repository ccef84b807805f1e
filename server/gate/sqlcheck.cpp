/*
 * Scans SQL text lexically, without parsing it, to count statements, record where they are
 * separated and read the first keyword, with rules that differ between PostgreSQL and SQLite.
 * inspectSql walks the text once and skips blanks, comments and quoted runs, so semicolons or
 * words inside them are ignored. requireSingleQuery and refuseTransactionControl build on the
 * SqlShape it returns; the latter re-inspects each piece between separators. isPlainIdentifier is
 * a separate check on names.
 */
#include "sqlcheck.h"

#include "gatemessages.h"
#include "kverror.h"

namespace kv {

namespace {

bool identChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_' || c == u'$';
}

// Returns the index just past a quoted run that starts at i with `quote`, in which a doubled
// quote stands for itself (and, when `backslash` is set, a backslash escapes one character);
// -1 when the run is not closed.
qsizetype skipQuoted(const QString &s, qsizetype i, QChar quote, bool backslash)
{
    const qsizetype n = s.size();
    ++i;
    while (i < n) {
        const QChar c = s.at(i);
        if (backslash && c == u'\\') {
            // A backslash consumes itself and the next character, so \' does not close the run. If
            // this steps past the end, the loop exits and -1 reports the run unclosed.
            i += 2;
            continue;
        }
        if (c == quote) {
            if (i + 1 < n && s.at(i + 1) == quote) {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return -1;
}

} // namespace

SqlShape inspectSql(const QString &sql, SqlFlavour flavour)
{
    SqlShape shape;
    const bool pg = flavour == SqlFlavour::Postgres;
    const qsizetype n = sql.size();
    bool statementHasContent = false;
    qsizetype i = 0;
    // A statement is counted the first time anything other than blanks or comments appears since
    // the last semicolon. As a result, "; ;" or a trailing semicolon adds no statement.
    auto content = [&] {
        if (!statementHasContent) {
            statementHasContent = true;
            ++shape.statements;
        }
    };
    while (i < n) {
        const QChar c = sql.at(i);
        const QChar next = i + 1 < n ? sql.at(i + 1) : QChar();
        if (c.isSpace()) {
            ++i;
        } else if (c == u'-' && next == u'-') {
            while (i < n && sql.at(i) != u'\n')
                ++i;
        } else if (c == u'/' && next == u'*') {
            // PostgreSQL nests block comments; SQLite does not.
            int depth = 1;
            i += 2;
            while (i < n && depth > 0) {
                if (pg && sql.at(i) == u'/' && i + 1 < n && sql.at(i + 1) == u'*') {
                    ++depth;
                    i += 2;
                } else if (sql.at(i) == u'*' && i + 1 < n && sql.at(i + 1) == u'/') {
                    --depth;
                    i += 2;
                } else {
                    ++i;
                }
            }
            if (depth > 0) {
                // SQLite accepts a comment left open at the end; count it as malformed anyway.
                shape.wellFormed = false;
                return shape;
            }
        } else if (c == u';') {
            if (statementHasContent)
                shape.separators << i;
            statementHasContent = false;
            ++i;
        } else if (c == u'\'' || c == u'"' || c == u'`' || c == u'[') {
            content();
            // An E or e right before the quote marks a PostgreSQL escape string in which
            // backslashes escape, as in E'a\'b'. When that letter ends a longer identifier, it is
            // not treated this way.
            const bool escapes = pg && c == u'\'' && i > 0
                                 && (sql.at(i - 1) == u'E' || sql.at(i - 1) == u'e')
                                 && (i < 2 || !identChar(sql.at(i - 2)));
            qsizetype end;
            if (c == u'[') {
                // In SQLite a bracket quotes an identifier up to the next ]. In PostgreSQL,
                // brackets and backquotes are single ordinary characters, so end is just past
                // them.
                end = pg ? i + 1 : sql.indexOf(u']', i);
                if (!pg && end >= 0)
                    ++end;
            } else if (c == u'`' && pg) {
                end = i + 1;
            } else {
                end = skipQuoted(sql, i, c, escapes);
            }
            if (end < 0) {
                shape.wellFormed = false;
                return shape;
            }
            i = end;
        } else if (pg && c == u'$' && (i == 0 || !identChar(sql.at(i - 1)))
                   && (next == u'$' || (next.isLetter() || next == u'_'))) {
            // Dollar quoting: $tag$ ... $tag$
            qsizetype j = i + 1;
            while (j < n && (sql.at(j).isLetterOrNumber() || sql.at(j) == u'_'))
                ++j;
            // When the run after $ ends in another $, it is a tag such as $$ or $fn$, and the body
            // runs to the next occurrence of the same tag. Otherwise the run is skipped as
            // ordinary content.
            if (j < n && sql.at(j) == u'$') {
                content();
                const QString tag = sql.mid(i, j - i + 1);
                const qsizetype end = sql.indexOf(tag, j + 1);
                if (end < 0) {
                    shape.wellFormed = false;
                    return shape;
                }
                i = end + tag.size();
            } else {
                content();
                i = j;
            }
        } else if (c.isLetter() || c == u'_') {
            const qsizetype start = i;
            while (i < n && identChar(sql.at(i)))
                ++i;
            // The word is upper-cased so callers compare it with upper-case keywords. It is kept
            // only while no keyword is set and at most one statement has been counted.
            if (shape.firstKeyword.isEmpty() && shape.statements <= 1)
                shape.firstKeyword = sql.mid(start, i - start).toUpper();
            content();
        } else {
            content();
            ++i;
        }
    }
    return shape;
}

void requireSingleQuery(const QString &sql, SqlFlavour flavour)
{
    const SqlShape shape = inspectSql(sql, flavour);
    // Blank or comment-only text counts zero statements and is refused, just as two or more
    // statements are.
    if (!shape.wellFormed || shape.statements != 1)
        throw Error(gate::onlyOneQuery());
    if (shape.firstKeyword != QLatin1String("SELECT")
        && shape.firstKeyword != QLatin1String("WITH"))
        throw Error(gate::onlyOneQuery());
}

void refuseTransactionControl(const QString &sql, SqlFlavour flavour)
{
    static const QStringList control = {
        QStringLiteral("BEGIN"),    QStringLiteral("START"),   QStringLiteral("COMMIT"),
        QStringLiteral("END"),      QStringLiteral("ROLLBACK"), QStringLiteral("ABORT"),
        QStringLiteral("SAVEPOINT"), QStringLiteral("RELEASE"), QStringLiteral("PREPARE"),
    };
    const SqlShape shape = inspectSql(sql, flavour);
    if (!shape.wellFormed)
        throw Error(gate::noTransactionControl());
    qsizetype from = 0;
    // Each separator ends one piece and the text's end closes the last. For example, "SELECT 1;
    // COMMIT" splits at index 8 into "SELECT 1" and " COMMIT", and the second piece's keyword is
    // caught.
    QList<qsizetype> ends = shape.separators;
    ends << sql.size();
    for (const qsizetype end : std::as_const(ends)) {
        const SqlShape one = inspectSql(sql.mid(from, end - from), flavour);
        from = end + 1;
        if (control.contains(one.firstKeyword))
            throw Error(gate::noTransactionControl());
    }
}

bool isPlainIdentifier(const QString &name)
{
    // Accepts 1 to 128 characters, starting with a letter or underscore and then only letters,
    // digits and underscores. Unlike identChar, $ is refused.
    if (name.isEmpty() || name.size() > 128)
        return false;
    if (!(name.at(0).isLetter() || name.at(0) == u'_'))
        return false;
    for (QChar c : name) {
        if (!(c.isLetterOrNumber() || c == u'_'))
            return false;
    }
    return true;
}

} // namespace kv
