// The print and design operations of the workspace window: its report components with their
// built-in layouts, the report aliases of its datasets, the ticket printer and the "补打"
// reprint of single tickets.

#include "xsxx.h"

#include "application.h"
#include "controls.h"
#include "datasource.h"
#include "dbgrid.h"
#include "designersettings.h"
#include "field.h"
#include "kverror.h"
#include "memtablelink.h"
#include "printrecord.h"
#include "report.h"
#include "reportdataset.h"
#include "reportprinting.h"
#include "ribbon.h"
#include "rtcreplies.h"
#include "session.h"
#include "uRtcMemDataSetII.h"
#include "uselectprinter.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QMenu>
#include <QSet>

namespace kv {

void Txsxxform::createReports()
{
    auto report = [this](const char *name) {
        auto *r = new Report(this);
        r->setObjectName(QString::fromLatin1(name));
        r->setPrompter(&appPrompter());
        r->loadBuiltInLayout(r->objectName());
        // Before a job goes to the printer the user sees what it takes.
        r->setPrintConfirmation([](int, int copies, int sheets) {
            return appPrompter().askYesNo(
                QStringLiteral("打印"),
                QStringLiteral("共 %1 张纸，打印 %2 份，是否打印？").arg(sheets).arg(copies));
        });
        // Every job that reaches the print service, from whichever entry, is recorded.
        connect(r, &Report::printed, this,
                [this, r](const PrintOutcome &outcome) { recordPrinted(r, outcome); });
        return r;
    };
    frxrprt1 = report("frxrprt1");
    jlmcprt = report("jlmcprt");
    ztmcprt = report("ztmcprt");
    xxfprt = report("xxfprt");
    zxfprt = report("zxfprt");

    // The aliases templates reach the window's datasets by. The report never closes a
    // dataset it has walked.
    auto alias = [this](const char *name, const char *userName) {
        auto *ds = new ReportDataset(this);
        ds->setObjectName(QString::fromLatin1(name));
        ds->UserName = QString::fromLatin1(userName);
        ds->closeDataSource = false;
        return ds;
    };
    frxxxds = alias("frxxxds", "xxdataset");
    bindReportDataset(*frxxxds, xxds);
    frxDBjcs = alias("frxDBjcs", "jcsds");
    bindReportDataset(*frxDBjcs, jcsds);
    frxDBqxds = alias("frxDBqxds", "qxds");
    bindReportDataset(*frxDBqxds, qxds);
    frxDBtxm = alias("frxDBtxm", "zkz");
    bindReportDataset(*frxDBtxm, kbmMemSQL1);
    frxDBjlxs = alias("frxDBjlxs", "jlxsds");
    bindReportDataset(*frxDBjlxs, kbmMemSQL1);
    frxdbxsmc = alias("frxdbxsmc", "xsmcds");
    bindReportDataset(*frxdbxsmc, xsmctb);
    frxDBjsxx = alias("frxDBjsxx", "jsxxds");
    bindReportDataset(*frxDBjsxx, jsxxds);
    frxDBqxxsy = alias("frxDBqxxsy", "qxxsyds");
    bindReportDataset(*frxDBqxxsy, qxxsyds);
    frxDBywjcs = alias("frxDBywjcs", "ywjcsds");
    bindReportDataset(*frxDBywjcs, ywjcstb);
    frxDBsxjcs = alias("frxDBsxjcs", "sxjcsds");
    bindReportDataset(*frxDBsxjcs, sxjcstb);
    frxDBDataset1 = alias("frxDBDataset1", "zkz26");
    bindReportDataset(*frxDBDataset1, xsxx26);
    frxDBDataset2 = alias("frxDBDataset2", "jzstb");
    bindReportDataset(*frxDBDataset2, jzstb);

    frxdsgnr1 = new DesignerSettings(this);
    frxdsgnr1->setObjectName(QStringLiteral("frxdsgnr1"));
    // Templates may hold one-dimensional barcodes and QR codes: the engine draws both.
    frxbrcdbjct1 = new QObject(this);
    frxbrcdbjct1->setObjectName(QStringLiteral("frxbrcdbjct1"));
    frxBarCodeObject1 = new QObject(this);
    frxBarCodeObject1->setObjectName(QStringLiteral("frxBarCodeObject1"));
}

void Txsxxform::bindReportEntries()
{
    const std::pair<const char *, void (Txsxxform::*)()> entries[] = {
        {"N1", &Txsxxform::N1Click},   {"N7", &Txsxxform::N7Click},
        {"N2", &Txsxxform::N2Click},   {"N261", &Txsxxform::N261Click},
        {"N3", &Txsxxform::N3Click},   {"N9", &Txsxxform::N9Click},
        {"N8", &Txsxxform::N8Click},   {"N5", &Txsxxform::N5Click},
        {"N6", &Txsxxform::N6Click},   {"N10", &Txsxxform::N10Click},
    };
    for (const auto &[name, handler] : entries) {
        for (QAction *action : AdvPopupMenu1->actions()) {
            if (action->objectName() == QLatin1String(name))
                connect(action, &QAction::triggered, this,
                        [this, handler = handler] { guarded([this, handler] { (this->*handler)(); }); });
        }
    }

    changePrinterButton = new GlowButton(QStringLiteral("changePrinterButton"),
                                         QStringLiteral("更换打印机"));
    changePrinterButton->setToolTip(QStringLiteral("尚未选择准考证打印机，打印时选择"));
    connect(changePrinterButton, &QToolButton::clicked, this, [this] {
        // The slot is emptied: the next print asks for a printer again.
        jlxsmcprinter = false;
        jlxsmcpr.clear();
        changePrinterButton->setToolTip(QStringLiteral("尚未选择准考证打印机，打印时选择"));
        StatusBar1->showMessage(QStringLiteral("下次打印准考证时将重新选择打印机。"), 10000);
    });

    reprintButton = new GlowButton(QStringLiteral("reprintButton"), QStringLiteral("补打准考证"));
    reprintButton->setToolTip(QStringLiteral("只打印学生表中选中学生的准考证，标记“补打”和日期"));
    AdvToolBar4->addButton(reprintButton);
    AdvToolBar4->addButton(changePrinterButton);
    connect(reprintButton, &QToolButton::clicked, this,
            [this] { guarded([this] { reprintSelectedClick(); }); });
}

QString Txsxxform::templatePath(const QString &fileName) const
{
    // The file of that name in the executable's folder (a build, or a copy of the program
    // unpacked anywhere); installed system-wide, the package's folder share/kalvento/templates
    // beside bin/. The report component finds the file in any letter case.
    if (!templateFolder.isEmpty())
        return QDir(templateFolder).filePath(fileName);
    const QDir beside(QCoreApplication::applicationDirPath());
    const QDir installed(beside.filePath(QStringLiteral("../share/kalvento/templates")));
    // Name filters ignore letter case.
    if (beside.entryList({fileName}, QDir::Files).isEmpty() && installed.exists())
        return installed.absoluteFilePath(fileName);
    return beside.filePath(fileName);
}

QString Txsxxform::documentTitle(const Report *report) const
{
    QString what = report->layout().description.trimmed();
    if (what.isEmpty())
        what = QFileInfo(report->fileName()).completeBaseName();
    QString school;
    if (xxxx->Active() && !xxxx->IsEmpty())
        if (Field *f = xxxx->FindField(QStringLiteral("school_name")))
            school = f->asString().trimmed();
    if (school.isEmpty())
        school = m_session.school_name.trimmed();
    if (what.isEmpty())
        return school;
    return school.isEmpty() ? what : what + QStringLiteral("-") + school;
}

void Txsxxform::recordPrinted(const Report *report, const PrintOutcome &outcome)
{
    PrintRecord record;
    // A built-in layout that was never saved to a file goes by its component's name.
    const QString file = QFileInfo(report->fileName()).fileName();
    record.templateFile = file.isEmpty() ? report->objectName() : file;
    record.title = report->title();
    record.printer = outcome.printer;
    record.copies = outcome.copies;
    record.pages = outcome.pages;
    // Called while the print job's own call is still on the stack (the preview's print
    // action): nothing may escape, or the print would be taken for a failure.
    QString failure;
    try {
        if (!m_rtcCl)
            throw Error(rtcmsg::noConnection);
        recordPrint(*m_rtcCl, record);
        return;
    } catch (const Error &e) {
        failure = e.message();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    appPrompter().showError(
        QGuiApplication::applicationDisplayName(),
        QStringLiteral("“%1”已交给打印机“%2”打印，但打印记录未能保存：\n%3")
            .arg(record.title, record.printer, failure));
}

void Txsxxform::AdvGlowButton9Click()
{
    printTickets(QString());
}

void Txsxxform::printTickets(const QString &reprintMark)
{
    if (!jlxsmcprinter) {
        // Only a printer the user chose fills the slot: a dialog closed without a choice
        // prints nothing and asks again next time.
        const QString chosen = selectPrinter(&appPrompter());
        if (chosen.isEmpty()) {
            StatusBar1->showMessage(QStringLiteral("未选择打印机，未打印。"), 10000);
            return;
        }
        jlxsmcpr = chosen;
        jlxsmcprinter = true;
        changePrinterButton->setToolTip(
            QStringLiteral("准考证打印机：%1。点击后，下次打印时重新选择打印机").arg(jlxsmcpr));
    }
    jlmcprt->LoadFromFile(templatePath(QStringLiteral("zkzmn.fr3")), false);
    jlmcprt->PrintOptions.Printer = jlxsmcpr;
    jlmcprt->PrintOptions.Copies = 2;
    jlmcprt->setTitle(documentTitle(jlmcprt));
    if (reprintMark.isEmpty()) {
        jlmcprt->PrepareReport(true);
        jlmcprt->ShowReport(true);
        return;
    }
    // The reprint: the template's "Reprint" variable carries the mark, and only the
    // selected students' rows are walked.
    auto &variables = jlmcprt->layout().variables;
    bool set = false;
    for (auto &v : variables) {
        if (v.first.compare(QLatin1String("Reprint"), Qt::CaseInsensitive) == 0) {
            v.second = reprintMark;
            set = true;
        }
    }
    if (!set)
        variables.append({QStringLiteral("Reprint"), reprintMark});
    jlmcprt->setTitle(documentTitle(jlmcprt) + QStringLiteral("-补打"));
    jlmcprt->PrintOptions.Copies = 1;
    jlmcprt->PrepareReport(true);
    jlmcprt->ShowReport(false);
}

void Txsxxform::reprintSelectedClick()
{
    if (!kbmMemSQL1->Active() || kbmMemSQL1->IsEmpty())
        throw Error(QStringLiteral("没有可补打的学生。"));
    // Every row with a selected cell counts: whole rows, single cells picked with Ctrl+click
    // and ranges picked with Shift+click alike.
    QList<int> rows;
    if (QItemSelectionModel *selection = DBGrid3->selectionModel()) {
        QSet<int> seen;
        for (const QModelIndex &index : selection->selectedIndexes()) {
            if (!seen.contains(index.row())) {
                seen.insert(index.row());
                rows << DBGrid3->tableRow(index.row());
            }
        }
    }
    if (rows.isEmpty())
        throw Error(QStringLiteral("请先在学生表中选中要补打准考证的学生。"));

    // The selected rows by their record number; the filter keeps only them while the
    // report walks the students, and is lifted again afterwards.
    QSet<int> recNos;
    for (int row : rows)
        recNos.insert(row + 1);
    const int keep = kbmMemSQL1->RecNo();
    QStringList keys;
    {
        struct Restore
        {
            TRtcMemDataSetII *table;
            int recNo;
            ~Restore()
            {
                table->setFiltered(false);
                table->setFilterPredicate(nullptr);
                if (recNo > 0 && recNo <= table->RecordCount())
                    table->setRecNo(recNo);
            }
        } restore{kbmMemSQL1, keep};
        // Record numbers shift under a filter, so the rows are told apart by a key of
        // their own (the ticket number) once they are known.
        for (int recNo : std::as_const(recNos)) {
            kbmMemSQL1->setRecNo(recNo);
            keys << kbmMemSQL1->FieldByName(QStringLiteral("kh"))->asString();
        }
        QSet<QString> wanted;
        for (const QString &k : std::as_const(keys))
            wanted.insert(k);
        kbmMemSQL1->setFilterPredicate([wanted](MemTable &table) {
            return wanted.contains(table.FieldByName(QStringLiteral("kh"))->asString());
        });
        kbmMemSQL1->setFiltered(true);
        printTickets(QStringLiteral("补打 %1").arg(QDate::currentDate().toString(
            QStringLiteral("yyyy-MM-dd"))));
    }
}

void Txsxxform::designTemplate(Report *report, const QString &fileName)
{
    if (!fileName.isEmpty())
        report->LoadFromFile(templatePath(fileName), false);
    report->DesignPreviewPage();
}

void Txsxxform::N1Click() { designTemplate(xxfprt, QStringLiteral("txmxf.fr3")); }
void Txsxxform::N7Click() { designTemplate(xxfprt, QStringLiteral("xsmcxf.fr3")); }
void Txsxxform::N2Click() { designTemplate(zxfprt, QStringLiteral("zkzmn.fr3")); }
void Txsxxform::N261Click() { designTemplate(ztmcprt, QStringLiteral("xsmc26.fr3")); }
void Txsxxform::N3Click() { designTemplate(jlmcprt, QStringLiteral("xsmc.fr3")); }
void Txsxxform::N9Click() { designTemplate(jlmcprt, QStringLiteral("jsmm.fr3")); }
void Txsxxform::N8Click() { designTemplate(xxfprt, QStringLiteral("gjzs.fr3")); }
void Txsxxform::N5Click() { designTemplate(ztmcprt, QStringLiteral("xsmc.fr3")); }
void Txsxxform::N6Click() { designTemplate(frxrprt1, QString()); }
void Txsxxform::N10Click() { designTemplate(zxfprt, QStringLiteral("gpzxf.fr3")); }

} // namespace kv
