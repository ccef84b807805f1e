#pragma once

#include <QString>
#include <QVariant>
#include <optional>

namespace kv {

/// What the expressions of a text see while a report is prepared.
class ExpressionScope
{
public:
    virtual ~ExpressionScope() = default;
    /// The text of a field of the dataset published under `alias` (empty when the alias or
    /// the field does not exist).
    virtual QString fieldText(const QString &alias, const QString &field) const = 0;
    /// The value of a system or report variable such as Page#, or nothing when unknown.
    virtual std::optional<QString> variable(const QString &name) const = 0;
};

/// Replaces every bracketed expression in `text` by its value: [alias."FIELD"],
/// [<alias."FIELD">], [(<alias."FIELD">)], [Page#], [<Page#>] and report variables.
/// A "[" without its "]" is kept as text. Raises kv::Error on an expression it cannot read.
QString expandText(const QString &text, const ExpressionScope &scope);

/// How a field value is written into a text.
QString valueText(const QVariant &value);

} // namespace kv
