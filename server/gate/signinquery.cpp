/*
 * Recognises one fixed query shape in two passes: tokenize splits the text into words,
 * single-quoted literals, stars and equals signs, and parseSignInQuery then matches that token
 * list position by position. Because tokenize rejects any other character outright, comments,
 * semicolons, parentheses and double quotes never reach the matching step. The matcher checks a
 * five-word head, then five column = literal conditions joined by AND, and fills one slot per
 * known column.
 */
#include "signinquery.h"

#include <array>
#include <vector>

namespace kv {

namespace {

struct Token
{
    enum Kind { Word, Literal, Star, Equals } kind;
    QString text;
};

bool isWordChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_';
}

// Splits the text into words, single-quoted literals, "*" and "="; any other character
// (including comment openers, semicolons and double quotes) makes the text unrecognised.
std::optional<std::vector<Token>> tokenize(const QString &sql)
{
    std::vector<Token> tokens;
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = sql.at(i);
        if (c.isSpace()) {
            ++i;
        } else if (c == u'*') {
            tokens.push_back({Token::Star, {}});
            ++i;
        } else if (c == u'=') {
            tokens.push_back({Token::Equals, {}});
            ++i;
        } else if (c == u'\'') {
            QString value;
            ++i;
            bool closed = false;
            while (i < n) {
                if (sql.at(i) == u'\'') {
                    // A doubled quote inside a literal stands for one quote, so 'O''Brien' gives
                    // O'Brien and does not end the literal.
                    if (i + 1 < n && sql.at(i + 1) == u'\'') {
                        value += u'\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                value += sql.at(i++);
            }
            if (!closed)
                return std::nullopt;
            tokens.push_back({Token::Literal, value});
        } else if (c.isLetter() || c == u'_') {
            const qsizetype start = i;
            while (i < n && isWordChar(sql.at(i)))
                ++i;
            tokens.push_back({Token::Word, sql.mid(start, i - start)});
        } else {
            return std::nullopt;
        }
    }
    return tokens;
}

bool isWord(const Token &t, QStringView word)
{
    return t.kind == Token::Word && t.text.compare(word, Qt::CaseInsensitive) == 0;
}

} // namespace

std::optional<SignInQuery> parseSignInQuery(const QString &sql)
{
    const auto tokens = tokenize(sql);
    if (!tokens)
        return std::nullopt;
    const std::vector<Token> &t = *tokens;
    // SELECT * FROM USER_INFO WHERE c = 'v' AND c = 'v' AND ... (five conditions)
    constexpr size_t head = 5;
    constexpr size_t conditions = 5;
    // Five head tokens, three per condition and one AND between each pair give 5 + 15 + 4 = 24
    // tokens. Any other count fails here, which keeps every t[i + 2] below in range.
    if (t.size() != head + conditions * 3 + (conditions - 1))
        return std::nullopt;
    if (!isWord(t[0], u"SELECT") || t[1].kind != Token::Star || !isWord(t[2], u"FROM")
        || !isWord(t[3], u"USER_INFO") || !isWord(t[4], u"WHERE"))
        return std::nullopt;

    static const std::array<QStringView, conditions> columns = {
        u"USR", u"PWD", u"ATYPE", u"deptid", u"CREATE_USER"};
    std::array<std::optional<QString>, conditions> values;
    size_t i = head;
    for (size_t k = 0; k < conditions; ++k) {
        if (k > 0 && !isWord(t[i++], u"AND"))
            return std::nullopt;
        const Token &column = t[i];
        if (column.kind != Token::Word || t[i + 1].kind != Token::Equals
            || t[i + 2].kind != Token::Literal)
            return std::nullopt;
        // which stays at conditions when the name matches none of the five columns. Together with
        // the check for an already filled slot, this refuses unknown columns and repeats, so after
        // the loop all five optionals hold values and the dereferences in the return are valid.
        size_t which = conditions;
        for (size_t c = 0; c < conditions; ++c) {
            if (column.text.compare(columns[c], Qt::CaseInsensitive) == 0)
                which = c;
        }
        if (which == conditions || values[which])
            return std::nullopt;
        values[which] = t[i + 2].text;
        i += 3;
    }
    return SignInQuery{*values[0], *values[1], *values[2], *values[3], *values[4]};
}

} // namespace kv
