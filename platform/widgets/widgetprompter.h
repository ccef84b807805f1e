#pragma once

#include "prompter.h"

class QWidget;

namespace kv {

/// The prompter on message boxes: question boxes and the error display, owned by no window.
class WidgetPrompter : public Prompter
{
public:
    bool askYesNo(const QString &caption, const QString &text) override;
    Answer askYesNoCancel(const QString &caption, const QString &text) override;
    void showError(const QString &caption, const QString &text) override;
    QString askSaveFileName(const QString &caption, const QString &suggested,
                            const QString &filter) override;
    QString askOpenFileName(const QString &caption, const QString &directory,
                            const QString &filter) override;
    QString askFolder(const QString &caption, const QString &directory) override;
};

/// The Yes/No/Cancel message box over `owner` (none: no owner window); Esc and the close
/// button answer Cancel.
Prompter::Answer askYesNoCancelBox(QWidget *owner, const QString &caption, const QString &text);

} // namespace kv
