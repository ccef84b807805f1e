/*
 * Expands bracketed expressions in report text. expandText scans for "[" and finds the closing
 * "]", skipping spans in double quotes. It hands the inner text to evaluate, which strips the
 * designer's wrappers and reads the result in order as a dataset field, a quoted literal or a
 * scope variable. valueText formats a single field value on its own, with fixed date and boolean
 * forms.
 */
#include "expression.h"

#include "kverror.h"

#include <QDate>
#include <QDateTime>

namespace kv {

namespace {

/// Strips the wrappers the designer puts around an expression: (...) and <...>.
QString unwrap(QString e)
{
    // Loops so nested wrappers come off one layer at a time, e.g. "(<Page#>)" becomes "<Page#>"
    // and then "Page#". Trimming on each pass allows spaces between the layers.
    for (;;) {
        e = e.trimmed();
        if (e.size() >= 2 && ((e.front() == u'(' && e.back() == u')')
                              || (e.front() == u'<' && e.back() == u'>')))
            e = e.mid(1, e.size() - 2);
        else
            return e;
    }
}

QString evaluate(const QString &raw, const ExpressionScope &scope)
{
    const QString e = unwrap(raw);
    // alias."FIELD" or alias.FIELD
    const qsizetype dot = e.indexOf(u'.');
    // dot > 0 requires a non-empty alias, so a text that starts with "." goes on to the literal
    // and variable checks.
    if (dot > 0) {
        const QString alias = e.left(dot).trimmed();
        QString field = e.mid(dot + 1).trimmed();
        if (field.size() >= 2 && field.front() == u'"' && field.back() == u'"')
            field = field.mid(1, field.size() - 2);
        // A quoted literal such as "a.b" gives the alias `"a`, which fails this check and so is
        // read as a literal further down.
        const bool plainAlias = std::all_of(alias.begin(), alias.end(), [](QChar c) {
            return c.isLetterOrNumber() || c == u'_';
        });
        if (plainAlias && !field.isEmpty() && !field.contains(u'"'))
            return scope.fieldText(alias, field);
    }
    if (e.size() >= 2 && ((e.front() == u'"' && e.back() == u'"')
                          || (e.front() == u'\'' && e.back() == u'\'')))
        return e.mid(1, e.size() - 2);
    if (const auto v = scope.variable(e))
        return *v;
    throw Error(QStringLiteral("Cannot evaluate the expression [%1]").arg(raw));
}

} // namespace

QString expandText(const QString &text, const ExpressionScope &scope)
{
    if (!text.contains(u'['))
        return text;
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (c != u'[') {
            out += c;
            ++i;
            continue;
        }
        // Find the closing bracket, skipping quoted field names that may hold brackets.
        qsizetype j = i + 1;
        // Only double quotes open a skipped span, so a "]" inside single quotes still ends the
        // expression.
        QChar quote;
        for (; j < text.size(); ++j) {
            const QChar d = text.at(j);
            if (!quote.isNull()) {
                if (d == quote)
                    quote = QChar();
            } else if (d == u'"') {
                quote = d;
            } else if (d == u']') {
                break;
            }
        }
        // With no closing bracket, the rest of the text, including the "[", is copied unchanged.
        if (j >= text.size()) {
            out += text.mid(i);
            break;
        }
        // If evaluate throws, the whole expansion fails and no partial text is returned.
        out += evaluate(text.mid(i + 1, j - i - 1), scope);
        i = j + 1;
    }
    return out;
}

QString valueText(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QString();
    switch (value.metaType().id()) {
    case QMetaType::Double:
    case QMetaType::Float:
        // Uses 15 significant digits in the shortest form, so 2.5 is written "2.5" and not
        // "2.500000".
        return QString::number(value.toDouble(), 'g', 15);
    case QMetaType::QDate:
        return value.toDate().toString(QStringLiteral("yyyy-MM-dd"));
    case QMetaType::QDateTime:
        return value.toDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    default:
        return value.toString();
    }
}

} // namespace kv
