#include "uselectprinter.h"

#include "prompter.h"
#include "reportprinting.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>

namespace kv {

TselectPrinterForm::TselectPrinterForm(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("selectPrinterForm"));
    setWindowTitle(QStringLiteral("selectPrinterForm"));
    setModal(true);
    setFixedSize(425, 117);

    Label1 = new QLabel(QStringLiteral("选择打印机"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    AdvComboBox1 = new QComboBox(this);
    AdvComboBox1->setObjectName(QStringLiteral("AdvComboBox1"));
    AdvComboBox1->setGeometry(112, 40, 145, 21);
    // Only a list entry counts as a choice: typed text is not accepted.
    AdvComboBox1->setEditable(false);
    AdvComboBox1->setMinimumContentsLength(12);
    AdvComboBox1->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    AdvComboBox1->setGeometry(112, 40, 145, 21);
    Label1->adjustSize();
    Label1->move(112 - Label1->width() - 8, 40 + (21 - Label1->height()) / 2);
    Label1->setBuddy(AdvComboBox1);

    Button1 = new QPushButton(QStringLiteral("确定"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(320, 48, 75, 25);
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
}

void TselectPrinterForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TselectPrinterForm::FormShow()
{
    AdvComboBox1->clear();
    AdvComboBox1->addItems(ReportPrinters::names());
    AdvComboBox1->setCurrentIndex(-1);
}

QString TselectPrinterForm::selectedPrinter() const
{
    const int index = AdvComboBox1->currentIndex();
    return index < 0 ? QString() : AdvComboBox1->itemText(index);
}

QString selectPrinter(Prompter *prompter)
{
    TselectPrinterForm form;
    std::optional<int> scripted;
    if (prompter) {
        form.FormShow();
        QStringList names;
        for (int i = 0; i < form.AdvComboBox1->count(); ++i)
            names << form.AdvComboBox1->itemText(i);
        scripted = prompter->choosePrinter(names);
    }
    if (scripted) {
        form.AdvComboBox1->setCurrentIndex(*scripted < form.AdvComboBox1->count() ? *scripted
                                                                                  : -1);
    } else {
        form.exec();
    }
    // How the dialog was closed does not matter: the selection at this moment counts.
    return form.selectedPrinter();
}

} // namespace kv
