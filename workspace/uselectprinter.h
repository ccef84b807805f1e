#pragma once

#include <QDialog>

class QComboBox;
class QLabel;
class QPushButton;

namespace kv {

class Prompter;

/// The printer choice dialog: a drop-down list of the system's printers and "确定".
/// Whatever is selected when it closes is the choice, however it was closed.
class TselectPrinterForm : public QDialog
{
    Q_OBJECT
public:
    explicit TselectPrinterForm(QWidget *parent = nullptr);

    /// Fills the list with the printers the system offers, in its order; nothing selected.
    void FormShow();

    /// The printer selected in the list, or "" when none is.
    QString selectedPrinter() const;

    QComboBox *AdvComboBox1; ///< the printers
    QLabel *Label1;          ///< "选择打印机"
    QPushButton *Button1;    ///< "确定"

protected:
    void showEvent(QShowEvent *event) override;
};

/// Asks for a printer with a fresh TselectPrinterForm and returns the name selected when it
/// closed ("" for none). A prompter with a scripted answer picks the list entry instead of a
/// person; otherwise the dialog is shown modally.
QString selectPrinter(Prompter *prompter = nullptr);

} // namespace kv
