/*
 * Answers Prompter's questions with modal QMessageBox and QFileDialog calls that have no parent
 * window. askYesNoCancel goes through the shared askYesNoCancelBox with no owner, so the
 * Yes/No/Cancel box behaves the same here and for callers that pass a window.
 */
#include "widgetprompter.h"

#include <QFileDialog>
#include <QMessageBox>

namespace kv {

bool WidgetPrompter::askYesNo(const QString &caption, const QString &text)
{
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No);
    // Enter answers Yes.
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

Prompter::Answer WidgetPrompter::askYesNoCancel(const QString &caption, const QString &text)
{
    return askYesNoCancelBox(nullptr, caption, text);
}

Prompter::Answer askYesNoCancelBox(QWidget *owner, const QString &caption, const QString &text)
{
    QMessageBox box(QMessageBox::Question, caption, text,
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, owner);
    box.setDefaultButton(QMessageBox::Yes);
    // Esc and the box's close button answer Cancel: nothing is lost by them.
    box.setEscapeButton(QMessageBox::Cancel);
    // Any result other than Yes or No, including Esc and closing the box, maps to Cancel.
    switch (box.exec()) {
    case QMessageBox::Yes: return Prompter::Answer::Yes;
    case QMessageBox::No: return Prompter::Answer::No;
    default: return Prompter::Answer::Cancel;
    }
}

void WidgetPrompter::showError(const QString &caption, const QString &text)
{
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
    // The box offers only Ok, so its result is ignored.
    box.exec();
}

QString WidgetPrompter::askSaveFileName(const QString &caption, const QString &suggested,
                                        const QString &filter)
{
    // Qt returns an empty string when the user cancels, and so do the folder and open dialogs
    // below.
    return QFileDialog::getSaveFileName(nullptr, caption, suggested, filter);
}

QString WidgetPrompter::askFolder(const QString &caption, const QString &directory)
{
    return QFileDialog::getExistingDirectory(nullptr, caption, directory);
}

QString WidgetPrompter::askOpenFileName(const QString &caption, const QString &directory,
                                        const QString &filter)
{
    return QFileDialog::getOpenFileName(nullptr, caption, directory, filter);
}

} // namespace kv
