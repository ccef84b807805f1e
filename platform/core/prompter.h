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

    /// The answer to a question that can lose work.
    enum class Answer { Yes, No, Cancel };
    /// A Yes/No/Cancel question before work may be lost (unsaved changes when a window
    /// closes): Yes keeps the work, No lets it go, Cancel (also Esc and the box's close
    /// button) goes back to it with nothing lost. Without an override, the Yes/No question.
    virtual Answer askYesNoCancel(const QString &caption, const QString &text)
    {
        return askYesNo(caption, text) ? Answer::Yes : Answer::No;
    }

    /// The application's error display: an error icon, one OK button.
    virtual void showError(const QString &caption, const QString &text) = 0;

    /// The printer choice among `printers` (the dialog's list): the index of the entry to
    /// select, -1 for none, or nothing to let the person choose in the dialog itself.
    virtual std::optional<int> choosePrinter(const QStringList &printers)
    {
        Q_UNUSED(printers);
        return std::nullopt;
    }

    /// A save-file dialog starting at `suggested` with a filter such as "报表模板 (*.fr3)".
    /// The chosen path, or "" when the user cancelled (and always "" unless overridden).
    virtual QString askSaveFileName(const QString &caption, const QString &suggested,
                                    const QString &filter)
    {
        Q_UNUSED(caption);
        Q_UNUSED(suggested);
        Q_UNUSED(filter);
        return {};
    }

    /// A folder chooser starting in `directory`. The chosen folder, or "" when cancelled
    /// (and always "" unless overridden).
    virtual QString askFolder(const QString &caption, const QString &directory)
    {
        Q_UNUSED(caption);
        Q_UNUSED(directory);
        return {};
    }

    /// An open-file dialog starting in `directory`. The chosen path, or "" when cancelled
    /// (and always "" unless overridden).
    virtual QString askOpenFileName(const QString &caption, const QString &directory,
                                    const QString &filter)
    {
        Q_UNUSED(caption);
        Q_UNUSED(directory);
        Q_UNUSED(filter);
        return {};
    }
};

} // namespace kv
