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

QString WidgetPrompter::askSaveFileName()
{
    return QFileDialog::getSaveFileName(nullptr, QString(), QString(), QString(), nullptr,
                                        QFileDialog::DontConfirmOverwrite);
}

} // namespace kv
