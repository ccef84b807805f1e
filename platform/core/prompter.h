#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace kv {

/// Everything that asks the user something goes through one prompter passed in by the
/// caller: the real one opens message boxes and dialogs, tests give scripted answers.
/// Later features add their own questions here (printer choice, save dialogs).
class Prompter
{
public:
    virtual ~Prompter() = default;

    /// A Yes/No question box with a question icon and no owner window. True means Yes.
    virtual bool askYesNo(const QString &caption, const QString &text) = 0;

    /// The application's error display: an error icon, one OK button.
    virtual void showError(const QString &caption, const QString &text) = 0;

    /// A plain save-file dialog (no filter, no default extension, no title of its own). It does
    /// not ask about replacing an existing file: the caller decides what it writes. Returns the
    /// chosen file name, or an empty text when the user cancels; a prompter that cannot show
    /// dialogs answers as if cancelled.
    virtual QString askSaveFileName() { return {}; }
};

} // namespace kv
