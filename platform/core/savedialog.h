#pragma once

#include "prompter.h"

#include <QString>

namespace kv {

/// A plain save-file dialog component (no title, no filter, no suggested name): Execute asks
/// through the prompter it was given and keeps the chosen name in FileName.
class SaveDialog
{
public:
    explicit SaveDialog(Prompter &prompter) : m_prompter(prompter) {}

    /// Shows the dialog; true when the user chose a file (FileName holds it), false when the
    /// user cancelled (FileName unchanged).
    bool Execute()
    {
        const QString chosen = m_prompter.askSaveFileName(QString(), QString(), QString());
        if (chosen.isEmpty())
            return false;
        FileName = chosen;
        return true;
    }

    QString FileName; ///< the file chosen last

private:
    Prompter &m_prompter;
};

} // namespace kv
