/*
 * Builds the printer choice dialog and the helper that runs it. FormShow fills the list from
 * ReportPrinters::names(); each entry shows printerListText and carries the bare printer name as
 * item data. showDetails runs on each index change and once more after filling: it enables "确定"
 * only while something is selected and describes the selected printer below the list.
 * selectPrinter either fills the form and lets a prompter pick an index without showing the
 * dialog, or shows it modally and reads the choice only after "确定".
 */
#include "uselectprinter.h"

#include "prompter.h"
#include "reportprinting.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QPrinterInfo>
#include <QPushButton>
#include <QShowEvent>

namespace kv {

// Example: name "PDF", description "PDF", location " 办公室 " gives "PDF（办公室）". The description only
// repeats the name and is dropped, and the location is trimmed. With both parts empty the bare
// name is returned.
QString printerListText(const QString &name, const QString &description,
                        const QString &location)
{
    QStringList about;
    // A description that only repeats the name says nothing more.
    if (!description.trimmed().isEmpty() && description.trimmed() != name)
        about << description.trimmed();
    if (!location.trimmed().isEmpty())
        about << location.trimmed();
    return about.isEmpty() ? name
                           : name + QStringLiteral("（") + about.join(QStringLiteral("，"))
            + QStringLiteral("）");
}

TselectPrinterForm::TselectPrinterForm(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("selectPrinterForm"));
    setWindowTitle(QStringLiteral("选择打印机"));
    setModal(true);
    // The size is fixed and every widget is placed at absolute coordinates; there is no layout.
    setFixedSize(425, 117);

    Label1 = new QLabel(QStringLiteral("选择打印机"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    AdvComboBox1 = new QComboBox(this);
    AdvComboBox1->setObjectName(QStringLiteral("AdvComboBox1"));
    // Only a list entry counts as a choice: typed text is not accepted.
    AdvComboBox1->setEditable(false);
    AdvComboBox1->setMinimumContentsLength(12);
    AdvComboBox1->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    AdvComboBox1->setGeometry(112, 40, 145, 21);
    // The list opens wide enough for each printer's description and location.
    AdvComboBox1->view()->setMinimumWidth(300);
    Label1->adjustSize();
    // The label ends 8 pixels left of the combo box and is centred on its 21-pixel height.
    Label1->move(112 - Label1->width() - 8, 40 + (21 - Label1->height()) / 2);
    Label1->setBuddy(AdvComboBox1);

    Label2 = new QLabel(this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(20, 78, 290, 34);
    Label2->setWordWrap(true);
    Label2->setStyleSheet(QStringLiteral("color: #505050;"));

    Button1 = new QPushButton(QStringLiteral("确定"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(320, 48, 75, 25);
    Button1->setDefault(true);
    // The button stays disabled until showDetails finds a selection.
    Button1->setEnabled(false);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(AdvComboBox1, &QComboBox::currentIndexChanged, this, [this] { showDetails(); });
}

void TselectPrinterForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Only shows started by the program refill the list. A spontaneous show from the window system
    // keeps the user's current selection.
    if (!event->spontaneous())
        FormShow();
}

void TselectPrinterForm::FormShow()
{
    // Clearing first keeps a repeated show from listing each printer twice.
    AdvComboBox1->clear();
    const QString byDefault = QPrinterInfo::defaultPrinterName();
    int preselect = -1;
    for (const QString &name : ReportPrinters::names()) {
        const QPrinterInfo info = QPrinterInfo::printerInfo(name);
        AdvComboBox1->addItem(printerListText(name, info.description(), info.location()), name);
        if (name == byDefault)
            preselect = AdvComboBox1->count() - 1;
    }
    // Adding the first item already selected entry 0; -1 undoes that when there is no default, so
    // nothing is preselected.
    AdvComboBox1->setCurrentIndex(preselect);
    showDetails();
}

void TselectPrinterForm::showDetails()
{
    const QString name = selectedPrinter();
    Button1->setEnabled(!name.isEmpty());
    // The empty list is checked first, so with no printers the text says there are none instead of
    // asking for a choice.
    if (AdvComboBox1->count() == 0) {
        Label2->setText(QStringLiteral("系统中没有可用的打印机。"));
        return;
    }
    if (name.isEmpty()) {
        Label2->setText(QStringLiteral("请选择打印机。"));
        return;
    }
    const QPrinterInfo info = QPrinterInfo::printerInfo(name);
    QStringList lines;
    lines << QStringLiteral("说明：%1").arg(info.description().isEmpty() ? QStringLiteral("无")
                                                                        : info.description());
    lines << QStringLiteral("位置：%1").arg(info.location().isEmpty() ? QStringLiteral("未填写")
                                                                     : info.location());
    if (info.isDefault())
        lines.first() += QStringLiteral("（系统默认打印机）");
    Label2->setText(lines.join(QStringLiteral("    ")));
    Label2->setToolTip(Label2->text());
}

QString TselectPrinterForm::selectedPrinter() const
{
    const int index = AdvComboBox1->currentIndex();
    // The item data is returned, not the shown text, so the caller gets the printer's own name.
    return index < 0 ? QString() : AdvComboBox1->itemData(index).toString();
}

QString selectPrinter(Prompter *prompter)
{
    TselectPrinterForm form;
    std::optional<int> scripted;
    if (prompter) {
        // The dialog is never shown on the scripted path, so the list is filled directly.
        form.FormShow();
        QStringList names;
        for (int i = 0; i < form.AdvComboBox1->count(); ++i)
            names << form.AdvComboBox1->itemData(i).toString();
        // When the prompter has no answer, scripted stays empty and the dialog is shown as usual.
        scripted = prompter->choosePrinter(names);
    }
    if (scripted) {
        // An index of -1 or one past the end selects nothing, and "" is returned.
        form.AdvComboBox1->setCurrentIndex(*scripted < form.AdvComboBox1->count() ? *scripted
                                                                                  : -1);
        return form.selectedPrinter();
    }
    // Only "确定" chooses: closing the dialog any other way leaves the choice unmade, so no
    // job silently goes to a printer the user did not pick.
    if (form.exec() != QDialog::Accepted)
        return QString();
    return form.selectedPrinter();
}

} // namespace kv
