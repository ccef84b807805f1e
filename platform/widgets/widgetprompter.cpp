#include "widgetprompter.h"

#include <QFileDialog>
#include <QMessageBox>

namespace kv {

bool WidgetPrompter::askYesNo(const QString &caption, const QString &text)
{
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

void WidgetPrompter::showError(const QString &caption, const QString &text)
{
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
    box.exec();
}

QString WidgetPrompter::askSaveFileName(const QString &caption, const QString &suggested,
                                        const QString &filter)
{
    return QFileDialog::getSaveFileName(nullptr, caption, suggested, filter);
}

QString WidgetPrompter::askOpenFileName(const QString &caption, const QString &directory,
                                        const QString &filter)
{
    return QFileDialog::getOpenFileName(nullptr, caption, directory, filter);
}

} // namespace kv
