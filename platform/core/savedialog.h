#pragma once

#include "prompter.h"

#include <QString>

namespace kv {

/// A save-file dialog component: Execute asks through the prompter it was given and keeps the
/// chosen name in FileName. Plain (no title, no filter, no suggested name) unless FixedName is
/// set: then the name is not the user's to choose, the dialog is a folder chooser whose title
/// says the name (Title, with "%1" for it), and FileName is the folder and that name.
class SaveDialog
{
public:
    explicit SaveDialog(Prompter &prompter) : m_prompter(prompter) {}

    /// Shows the dialog; true when the user chose a file (FileName holds it), false when the
    /// user cancelled (FileName unchanged).
    bool Execute()
    {
        if (!FixedName.isEmpty()) {
            const QString start =
                FileName.isEmpty() ? QString() : FileName.left(FileName.lastIndexOf(u'/'));
            const QString folder = m_prompter.askFolder(Title.arg(FixedName), start);
            if (folder.isEmpty())
                return false;
            FileName = folder + (folder.endsWith(u'/') ? QString() : QStringLiteral("/"))
                + FixedName;
            return true;
        }
        const QString chosen = m_prompter.askSaveFileName(Title, QString(), QString());
        if (chosen.isEmpty())
            return false;
        FileName = chosen;
        return true;
    }

    QString FileName;  ///< the file chosen last
    QString Title;     ///< the dialog's title ("%1": the fixed name)
    QString FixedName; ///< the file's name when it is not the user's to choose

private:
    Prompter &m_prompter;
};

} // namespace kv
