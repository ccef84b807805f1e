#pragma once

#include <QDialog>

class QComboBox;
class QLabel;
class QPushButton;

namespace kv {

class Prompter;

/// The printer choice dialog: a drop-down list of the system's printers, each with its
/// description and location, the system's default printer preselected, and "确定". Only
/// "确定" with a printer selected makes a choice; Esc and the window's close button choose
/// nothing.
class TselectPrinterForm : public QDialog
{
    Q_OBJECT
public:
    explicit TselectPrinterForm(QWidget *parent = nullptr);

    /// Fills the list with the printers the system offers, in its order, and selects the
    /// system's default printer (nothing when there is none).
    void FormShow();

    /// The printer selected in the list, or "" when none is.
    QString selectedPrinter() const;

    QComboBox *AdvComboBox1; ///< the printers (item data: the printer's name)
    QLabel *Label1;          ///< "选择打印机"
    QLabel *Label2;          ///< description and location of the selected printer
    QPushButton *Button1;    ///< "确定" (enabled while a printer is selected)

protected:
    void showEvent(QShowEvent *event) override;

private:
    void showDetails();
};

/// How a printer is listed: its name, with its description and location where the system has
/// them ("PDF（PDF 打印机，办公室）").
QString printerListText(const QString &name, const QString &description,
                        const QString &location);

/// Asks for a printer with a fresh TselectPrinterForm and returns the name chosen with "确定",
/// or "" when the user closed the dialog without choosing (Esc, the close button) or the system
/// has no printer. A prompter with a scripted answer picks the list entry instead of a person
/// (-1: none chosen); otherwise the dialog is shown modally.
QString selectPrinter(Prompter *prompter = nullptr);

} // namespace kv
