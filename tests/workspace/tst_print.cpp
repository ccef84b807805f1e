/*
 * Exercises the workspace window's report components, design entries, printer choice and printing.
 * The DemoService runs with its gate on, and open signs in as the school's demo account before
 * building each window. The templates are copied once into a temporary folder that every window
 * reads through templateFolder. Tests that really print need KV_TEST_PDF_OUT and a printer named
 * PDF, and skip otherwise; they find their output with newPdfs, read it back with the poppler
 * tools and zbarimg, and check the service's kv_print_log table through printRecords. Modal
 * dialogs are driven by zero-delay timers armed just before the action that opens them.
 */
#include "application.h"
#include "datasource.h"
#include "dbgrid.h"
#include "designersettings.h"
#include "memtable.h"
#include "report.h"
#include "reportdataset.h"
#include "reportpreview.h"
#include "reportprinting.h"
#include "ribbon.h"
#include "session.h"
#include "uRtcMemDataSetII.h"
#include "rtcreplies.h"
#include "uselectprinter.h"
#include "xsxx.h"
#include "../app/demoservice.h"
#include "../widgets/recordingprompter.h"
#include "../common/pdfcheck.h"
#include "../common/printqueue.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDialog>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPrinterInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QImage>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>

using namespace kv;

namespace {

// The eight template files: copied in initTestCase and each prepared once by
// eightTemplatesPrepareAndReadBack.
const QStringList kTemplates = {"zkzmn.fr3", "txmxf.fr3", "xsmcxf.fr3", "xsmc26.fr3",
                                "xsmc.fr3",  "jsmm.fr3",  "gjzs.fr3",   "gpzxf.fr3"};

QString sourceTemplate(const QString &name)
{
    // With KV_SOURCE_DIR unset the path starts at "/templates/", and the copy in initTestCase then
    // fails its check.
    return qEnvironmentVariable("KV_SOURCE_DIR") + QStringLiteral("/templates/") + name;
}

// Waits up to 60 s and returns standard output only. The exit status is not looked at, so a
// program that fails or is still running returns whatever it had written.
QString run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

/// Runs `act` on the report preview as soon as it is shown modally, then closes it.
void whenPreviewShown(const std::function<void(ReportPreview *)> &act, bool *shown)
{
    // A zero-delay shot runs once an event loop spins, which is inside the preview's modal loop.
    // If the active modal widget is no preview, nothing happens and *shown stays false.
    QTimer::singleShot(0, [act, shown] {
        auto *preview = qobject_cast<ReportPreview *>(QApplication::activeModalWidget());
        if (!preview)
            return;
        *shown = true;
        act(preview);
        // Accepting ends the modal loop so that the call which opened the preview returns.
        preview->accept();
    });
}

bool printService()
{
    // Both are needed: a folder the PDF printer writes into and a printer the report engine knows
    // as "PDF".
    return !qEnvironmentVariableIsEmpty("KV_TEST_PDF_OUT")
        && !ReportPrinters::find(QStringLiteral("PDF")).isEmpty();
}

/// The PDFs the print service wrote since `before` that `match` accepts. A file is taken
/// once it is complete (pdfinfo reads it); other jobs may keep the queue busy meanwhile.
QStringList newPdfs(const QStringList &before, const std::function<bool(const QString &)> &match)
{
    QStringList found;
    QSet<QString> rejected;
    QElapsedTimer timer;
    timer.start();
    const QDir out(qEnvironmentVariable("KV_TEST_PDF_OUT"));
    // Polls every 300 ms for up to 90 s and stops after the first round that accepts at least one
    // file. Files that existed before, or were already rejected, are not read again.
    while (found.isEmpty() && timer.elapsed() < 90000) {
        for (const QString &f : out.entryList({QStringLiteral("*.pdf")}, QDir::Files)) {
            if (before.contains(f) || rejected.contains(f))
                continue;
            // A file for which pdfinfo prints no "Pages:" line is taken to be still in progress
            // and is retried next round instead of being rejected.
            if (!run(QStringLiteral("/usr/bin/pdfinfo"), {out.filePath(f)})
                     .contains(QLatin1String("Pages:")))
                continue; // still being written
            if (match(out.filePath(f)))
                found << out.filePath(f);
            else
                rejected.insert(f);
        }
        if (found.isEmpty())
            QTest::qWait(300);
    }
    return found;
}

QStringList pdfFiles()
{
    return QDir(qEnvironmentVariable("KV_TEST_PDF_OUT")).entryList({QStringLiteral("*.pdf")},
                                                                  QDir::Files);
}

/// Page count and size of a PDF as pdfinfo gives them.
QPair<int, QString> pdfPages(const QString &pdf)
{
    const QString info = run(QStringLiteral("/usr/bin/pdfinfo"), {pdf});
    // A missing line gives a page count of 0 and an empty size.
    const auto pages = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(info);
    const auto size = QRegularExpression(QStringLiteral("Page size:\\s+([0-9.]+ x [0-9.]+)"))
                          .match(info);
    return {pages.captured(1).toInt(), size.captured(1)};
}

/// The QR contents on every page of a PDF, in page order. With a grid the page is cut into
/// its cells first (mm from the paper's corner): the reader misses symbols on a page of many.
QStringList qrContents(const QString &pdf, int columns = 1, int rows = 1,
                       QRectF area = QRectF(0, 0, 210, 297))
{
    // The page images and cells live in a temporary folder that is removed when the function
    // returns.
    QTemporaryDir dir;
    const int dpi = 200;
    run(QStringLiteral("/usr/bin/pdftoppm"),
        {"-r", QString::number(dpi), "-png", pdf, dir.filePath(QStringLiteral("p"))});
    const QDir d(dir.path());
    QStringList codes;
    // Sorted by name so that the page images are read in page order.
    for (const QString &png : d.entryList({QStringLiteral("p*.png")}, QDir::Files, QDir::Name)) {
        const QImage page(d.filePath(png));
        // Pixels per millimetre: 200 / 25.4 ≈ 7.87.
        const double px = dpi / 25.4;
        QStringList cells;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) {
                // Each cell is an equal share of the area. For ticketCodes (area 10,10,190,276
                // with 2×4 cells) every cell is 95 × 69 mm, and cell r=1, c=1 starts at (105, 79)
                // mm, which is about (827, 622) px.
                const QRectF mm(area.x() + c * area.width() / columns,
                                area.y() + r * area.height() / rows, area.width() / columns,
                                area.height() / rows);
                const QString cell = d.filePath(QStringLiteral("cell-%1-%2-%3.png")
                                                    .arg(png).arg(r).arg(c));
                page.copy(QRectF(mm.topLeft() * px, mm.size() * px).toRect()).save(cell);
                cells << cell;
            }
        }
        // One zbarimg call per page over all its cells. --raw prints only the contents, one symbol
        // per line.
        QStringList found = run(QStringLiteral("/usr/bin/zbarimg"),
                                QStringList{"--nodbus", "-q", "--raw"} + cells)
                                .split(u'\n', Qt::SkipEmptyParts);
        // Sorting happens within a page only, so codes keep page order but not their order on the
        // page.
        found.sort();
        codes << found;
    }
    return codes;
}

/// The ticket numbers in the QR codes of ticket pages (two columns of four tickets).
QStringList ticketCodes(const QString &pdf)
{
    return qrContents(pdf, 2, 4, QRectF(10, 10, 190, 276));
}

} // namespace

/// The print and design operations of the workspace window against the data service and
/// the print service's PDF printer.
class TestPrint : public QObject
{
    Q_OBJECT

    std::unique_ptr<DemoService> m_service;
    std::unique_ptr<RtcClientModule> m_client;
    RecordingPrompter m_prompter;
    SchoolSession m_session;
    std::shared_ptr<std::atomic<int>> m_selects;
    QTemporaryDir m_templates;

    /// Signs the client in as the school's demo account, as the login window does: the
    /// service runs with its gate on, as shipped.
    void signIn(const QString &account)
    {
        // PWD is compared with the lowercase hex MD5 of demoPassword, the form the query expects.
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash(QByteArray(demoPassword), QCryptographicHash::Md5).toHex());
        // A call is prepared, its "sql" parameter filled, then executed; the reply must open and
        // hold exactly one user row.
        m_client->Prepare(QStringLiteral("SELECT"));
        m_client->LastCallParams().setText(
            QStringLiteral("sql"),
            QStringLiteral("select * from USER_INFO where USR='%1' and PWD='%2' and "
                           "ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'")
                .arg(account, digest));
        const std::unique_ptr<RtcValue> reply = m_client->Execute();
        QVERIFY(checkOpenReply(*reply));
        QCOMPARE(reply->asDataSet().rowCount(), 1);
    }

    /// The print records the service keeps, one line each.
    QStringList printRecords() const
    {
        const ResultSet rs = m_service->db()->query(
            QStringLiteral("SELECT account, school_code, template, title, printer, copies, pages "
                           "FROM kv_print_log ORDER BY id"));
        QStringList out;
        for (const Row &row : rs.rows) {
            QStringList cells;
            for (const QVariant &v : row)
                cells << v.toString();
            out << cells.join(u'|');
        }
        return out;
    }

    std::unique_ptr<Txsxxform> open(const QString &code = QStringLiteral("10001"),
                                    const QString &level = QStringLiteral("2"))
    {
        // The account is "zx" followed by the school code, so the print records name, for example,
        // zx10001.
        signIn(QStringLiteral("zx") + code);
        m_session = {code, QString(), level};
        auto form = std::make_unique<Txsxxform>(m_client.get(), m_session);
        // Set before show, so every template the window loads comes from the copies made in
        // initTestCase.
        form->templateFolder = m_templates.path();
        form->show();
        return form;
    }

    /// The students of the school as loaded, one field each.
    static QStringList column(Txsxxform &form, const char *field)
    {
        QStringList values;
        MemTable *t = form.kbmMemSQL1;
        // The walk moves the student cursor, so it is put back afterwards and the window's current
        // student is unchanged.
        const int keep = t->RecNo();
        for (t->First(); !t->Eof(); t->Next())
            values << t->FieldByName(QString::fromLatin1(field))->asString();
        t->setRecNo(keep);
        return values;
    }

private slots:
    void initTestCase()
    {
        for (const QString &t : kTemplates)
            QVERIFY(QFile::copy(sourceTemplate(t), m_templates.filePath(t)));
    }

    void init()
    {
        // Unlike the cascade tests, the gate is on, which is why open signs in first.
        m_service = std::make_unique<DemoService>(QStringLiteral("on"));
        m_selects = std::make_shared<std::atomic<int>>(0);
        m_service->service->setCallLog([count = m_selects](const CallLogEntry &e) {
            if (e.call == QLatin1String("SELECT"))
                ++*count;
        });
        m_client = std::make_unique<RtcClientModule>(m_service->client());
        m_prompter = {};
        Application::instance()->setPrompter(&m_prompter);
    }

    void cleanup()
    {
        m_client.reset();
        m_service.reset();
        Application::instance()->setPrompter(nullptr);
    }

    void componentsAliasesAndDesignEntries()
    {
        const auto form = open();
        // Five report components with their built-in layouts.
        QCOMPARE(form->frxrprt1->objectName(), QStringLiteral("frxrprt1"));
        // Each of the five components is owned by the window and already has pages before any
        // template is loaded.
        for (Report *r : {form->frxrprt1, form->jlmcprt, form->ztmcprt, form->xxfprt,
                          form->zxfprt}) {
            QCOMPARE(r->parent(), form.get());
            QVERIFY2(!r->layout().pages.empty(), qPrintable(r->objectName()));
        }
        // Twelve aliases, found in any letter case, bound as the window's datasets.
        const QList<QPair<QString, ReportDataset *>> aliases = {
            {"xxdataset", form->frxxxds}, {"jcsds", form->frxDBjcs},
            {"qxds", form->frxDBqxds},    {"zkz", form->frxDBtxm},
            {"jlxsds", form->frxDBjlxs},  {"xsmcds", form->frxdbxsmc},
            {"jsxxds", form->frxDBjsxx},  {"qxxsyds", form->frxDBqxxsy},
            {"ywjcsds", form->frxDBywjcs}, {"sxjcsds", form->frxDBsxjcs},
            {"zkz26", form->frxDBDataset1}, {"jzstb", form->frxDBDataset2}};
        for (const auto &[alias, ds] : aliases) {
            QCOMPARE(ds->UserName, alias);
            QVERIFY(!ds->closeDataSource);
            // Looking an alias up in capitals, from another component's context, yields the same
            // dataset object.
            QCOMPARE(ReportDataset::find(alias.toUpper(), form->jlmcprt), ds);
            QVERIFY(ds->link());
        }
        // "qxds" and "qxxsyds" reach no dataset: no rows.
        QVERIFY(!form->frxDBqxds->link()->isOpen());
        // The link of "qxds" is closed; moving to its first row leaves it at end of data, so a
        // report band over it prints no rows.
        form->frxDBqxds->link()->first();
        QVERIFY(form->frxDBqxds->link()->eof());
        auto *settings = qobject_cast<DesignerSettings *>(form->frxdsgnr1);
        QVERIFY(settings);
        QCOMPARE(settings->defaultFont, (FontStyle{QStringLiteral("Arial"), 10}));
        QCOMPARE(settings->paperSize, 9);
        QCOMPARE(settings->templateExt, QStringLiteral("fr3"));
        // A new designer page keeps 10 mm margins on a 210 × 297 mm sheet: 190 × 277 mm.
        QCOMPARE(settings->newPage().printableRect(), QRectF(10, 10, 190, 277));
        QCOMPARE(form->frxbrcdbjct1->objectName(), QStringLiteral("frxbrcdbjct1"));
        QCOMPARE(form->frxBarCodeObject1->objectName(), QStringLiteral("frxBarCodeObject1"));

        // The design entries load their templates into their components; "条形码设计"
        // designs the built-in disc labels as they are.
        const QByteArray discLabels = form->frxrprt1->toXml();
        using Handler = void (Txsxxform::*)();
        // Each entry is a handler, the component it should load into and the template file. A null
        // handler is reached through the popup menu action "N2".
        const QList<std::tuple<Handler, Report *, QString>> entries = {
            {&Txsxxform::N1Click, form->xxfprt, "txmxf.fr3"},
            {&Txsxxform::N7Click, form->xxfprt, "xsmcxf.fr3"},
            {&Txsxxform::N261Click, form->ztmcprt, "xsmc26.fr3"},
            {&Txsxxform::N3Click, form->jlmcprt, "xsmc.fr3"},
            {&Txsxxform::N9Click, form->jlmcprt, "jsmm.fr3"},
            {&Txsxxform::N8Click, form->xxfprt, "gjzs.fr3"},
            {&Txsxxform::N5Click, form->ztmcprt, "xsmc.fr3"},
            {&Txsxxform::N10Click, form->zxfprt, "gpzxf.fr3"},
            {&Txsxxform::N6Click, form->frxrprt1, QString()},
            {nullptr, form->zxfprt, "zkzmn.fr3"}};
        for (const auto &[handler, report, file] : entries) {
            // The designer opens modally on the component: close it again as it shows.
            bool designed = false;
            // Armed anew before every entry, because each designer blocks in its own modal loop
            // until rejected.
            QTimer::singleShot(0, [&designed] {
                if (auto *dlg = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
                    designed = true;
                    dlg->reject();
                }
            });
            if (handler) {
                (form.get()->*handler)();
            } else { // "准考证", the one entry a user can choose
                QAction *action = form->AdvPopupMenu1->findChild<QAction *>("N2");
                QVERIFY(action && action->isEnabled());
                action->trigger();
            }
            QVERIFY(designed);
            // An empty file marks "条形码设计": the component must come back exactly as snapshotted,
            // compared as XML.
            if (file.isEmpty()) {
                QCOMPARE(report->toXml(), discLabels);
            } else {
                QCOMPARE(QFileInfo(report->fileName()).fileName(), file);
                QVERIFY2(!report->layout().pages.empty(), qPrintable(file));
            }
        }
        QVERIFY2(m_prompter.errors.isEmpty(), qPrintable(m_prompter.errors.join('\n')));
    }

    void printerDialog()
    {
        TselectPrinterForm form;
        QCOMPARE(form.windowTitle(), QStringLiteral("选择打印机"));
        QCOMPARE(form.size(), QSize(425, 117));
        QCOMPARE(form.AdvComboBox1->geometry(), QRect(112, 40, 145, 21));
        QCOMPARE(form.Button1->geometry(), QRect(320, 48, 75, 25));
        QCOMPARE(form.Button1->text(), QStringLiteral("确定"));
        QCOMPARE(form.Label1->text(), QStringLiteral("选择打印机"));
        QVERIFY(!form.AdvComboBox1->isEditable());
        // A printer is listed as its name followed by description and location in full-width
        // parentheses. When the description equals the name and the location is empty, only the
        // name is shown.
        QCOMPARE(printerListText("PDF", "PDF 打印机", "办公室"),
                 QStringLiteral("PDF（PDF 打印机，办公室）"));
        QCOMPARE(printerListText("PDF", "PDF", ""), QStringLiteral("PDF"));

        // The list is the system's printers in its order, each with its description and
        // location, the default preselected. Only "确定" chooses; Esc and the window's close
        // button choose nothing, whatever is selected.
        const QStringList printers = ReportPrinters::names();
        // -1 when there is no default printer or it is not among the listed names.
        const int byDefault = int(printers.indexOf(QPrinterInfo::defaultPrinterName()));
        for (const QString how : {"ok", "close", "esc"}) {
            QStringList listed;
            // -2 is a value no combo index takes, so it shows whether the timer ever reached the
            // dialog.
            int seenIndex = -2;
            bool okEnabled = false;
            QString details;
            QTimer::singleShot(0, [&] {
                auto *dlg = qobject_cast<TselectPrinterForm *>(QApplication::activeModalWidget());
                QVERIFY(dlg);
                for (int i = 0; i < dlg->AdvComboBox1->count(); ++i)
                    listed << dlg->AdvComboBox1->itemText(i);
                seenIndex = dlg->AdvComboBox1->currentIndex();
                okEnabled = dlg->Button1->isEnabled();
                details = dlg->Label2->text();
                // The last printer is selected before each ending, but only the "确定" click returns
                // it.
                dlg->AdvComboBox1->setCurrentIndex(printers.size() - 1);
                if (how == QLatin1String("close"))
                    dlg->close();
                else if (how == QLatin1String("esc"))
                    QTest::keyClick(dlg, Qt::Key_Escape);
                else
                    QTest::mouseClick(dlg->Button1, Qt::LeftButton);
            });
            const QString chosen = selectPrinter(nullptr);
            QCOMPARE(chosen, how == QLatin1String("ok") && !printers.isEmpty() ? printers.last()
                                                                            : QString());
            QCOMPARE(listed.size(), printers.size());
            for (int i = 0; i < printers.size(); ++i) {
                const QPrinterInfo info = QPrinterInfo::printerInfo(printers[i]);
                QCOMPARE(listed[i], printerListText(printers[i], info.description(),
                                                    info.location()));
            }
            QCOMPARE(seenIndex, byDefault);
            // The button is enabled only when a default printer was preselected.
            QCOMPARE(okEnabled, byDefault >= 0);
            if (byDefault >= 0)
                QVERIFY2(details.startsWith(QStringLiteral("说明：")), qPrintable(details));
        }
    }

    void sheetQuestionAndASecondPress()
    {
        // The real message box is used here, so the test can press the second print while the
        // question is open.
        Application::instance()->setPrompter(nullptr); // the real question box
        const auto form = open();
        // A printer already chosen, so the only question is the sheet count.
        form->jlxsmcprinter = true; // chosen earlier in the run
        int jobs = 0;
        connect(form->jlmcprt, &Report::printed, this, [&jobs] { ++jobs; });
        QString asked;
        bool printing = false;
        int nested = 0;
        bool shown = false;
        whenPreviewShown([&](ReportPreview *p) {
            QAction *print = p->findChild<QAction *>(QStringLiteral("printAction"));
            // Armed before the first trigger, because that trigger blocks inside the question box.
            QTimer::singleShot(0, [&, print] {
                auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                if (!box)
                    return;
                asked = box->text();
                printing = form->jlmcprt->isPrinting();
                // A second press while the first job is asked about: no second question.
                QTimer::singleShot(100, [&] {
                    auto *other = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                    if (other && other != box) {
                        ++nested;
                        other->reject();
                    }
                });
                print->trigger();
                // A second press through both the preview action and print() while the first job
                // is still being asked about.
                form->jlmcprt->print();
                // Lets the 100 ms check run while the first box is still open.
                QTest::qWait(200);
                QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
            });
            print->trigger();
        }, &shown);
        QTest::mouseClick(form->AdvGlowButton9, Qt::LeftButton);
        QVERIFY(shown);
        // 46 tickets at eight a page make 6 pages; two copies make 12 sheets.
        QCOMPARE(asked, QStringLiteral("共 12 张纸，打印 2 份，是否打印？"));
        QVERIFY(printing);
        QCOMPARE(nested, 0);
        QCOMPARE(jobs, 0); // 否: nothing goes to the printer
        QVERIFY(!form->jlmcprt->isPrinting());
        Application::instance()->setPrompter(&m_prompter);
    }

    void changePrinterAsksAgain()
    {
        const auto form = open();
        QVERIFY(form->changePrinterButton->isVisible());
        // A print whose printer choice is closed without a choice prints nothing and leaves
        // the slot empty.
        m_prompter.printerIndex = -1;
        bool shown = false;
        whenPreviewShown([](ReportPreview *) {}, &shown);
        QTest::mouseClick(form->AdvGlowButton9, Qt::LeftButton);
        QVERIFY(!shown);
        QVERIFY(!form->jlxsmcprinter);
        QCOMPARE(m_prompter.printerQuestions.size(), 1);
        QVERIFY(m_prompter.errors.isEmpty());

        // Chosen, the slot holds; "更换打印机" empties it and the next print asks again.
        form->jlxsmcprinter = true;
        form->jlxsmcpr = QStringLiteral("PDF");
        // The button clears both the flag and the stored printer name, so the next print asks
        // again.
        QTest::mouseClick(form->changePrinterButton, Qt::LeftButton);
        QVERIFY(!form->jlxsmcprinter);
        QVERIFY(form->jlxsmcpr.isEmpty());
        QTest::mouseClick(form->AdvGlowButton9, Qt::LeftButton);
        QCOMPARE(m_prompter.printerQuestions.size(), 2);
    }

    void ticketsPrintTwoCopiesOnTheChosenPrinter()
    {
        if (!printService())
            QSKIP("no print service with a PDF printer (run through scripts/test.sh)");
        const auto form = open();
        QVERIFY2(m_prompter.errors.isEmpty(), qPrintable(m_prompter.errors.join('\n')));
        const QStringList names = column(*form, "NAME");
        const QStringList tickets = column(*form, "kh");
        QCOMPARE(names.size(), 46);
        // The printer the prompter picks when the window asks.
        m_prompter.printerAnswer = QStringLiteral("PDF");
        const QStringList before = pdfFiles();

        bool shown = false;
        int pages = 0;
        whenPreviewShown([&](ReportPreview *p) {
            pages = int(form->jlmcprt->preparedReport().pages.size());
            QCOMPARE(p->findChild<QLabel *>(QStringLiteral("pageLabel"))->text().trimmed(),
                     QStringLiteral("第 1 页 / 共 %1 页").arg(pages));
            // Queued before the trigger; the prompter answers the sheet question with yes.
            m_prompter.answers << true; // "共 … 张纸，打印 2 份，是否打印？"
            p->findChild<QAction *>(QStringLiteral("printAction"))->trigger();
        }, &shown);
        QTest::mouseClick(form->AdvGlowButton9, Qt::LeftButton);
        QVERIFY(shown);
        QVERIFY2(m_prompter.errors.isEmpty(), qPrintable(m_prompter.errors.join('\n')));
        QCOMPARE(m_prompter.printerQuestions.size(), 1);
        // The printer question offers every printer the report engine knows, in its order.
        QCOMPARE(m_prompter.printerQuestions.first(), ReportPrinters::names());
        QVERIFY(form->jlxsmcprinter);
        QCOMPARE(form->jlxsmcpr, QStringLiteral("PDF"));
        QCOMPARE(form->jlmcprt->PrintOptions.Copies, 2);
        QCOMPARE(form->jlmcprt->title(), QStringLiteral("准考证-城关区第一中学"));
        // 46 tickets, eight a page: ceil(46/8) = 6.
        QCOMPARE(pages, 6); // eight tickets a page
        QCOMPARE(m_prompter.questions, QStringList("打印|共 12 张纸，打印 2 份，是否打印？"));

        // The print service's PDF printer turns the text into pictures: the job is told
        // apart and checked by its QR codes.
        QStringList codes;
        // The job is the PDF whose QR codes include the first ticket number; other jobs in the
        // output folder are passed over.
        const QStringList printed = newPdfs(before, [&](const QString &pdf) {
            codes = ticketCodes(pdf);
            return codes.contains(tickets.first());
        });
        QCOMPARE(printed.size(), 1);
        KV_VERIFY_PDF(printed.first());
        // Two collated copies of A4 pages; every ticket's QR code is its ticket number.
        const auto [count, size] = pdfPages(printed.first());
        QCOMPARE(count, 2 * pages);
        // A4 in points is 595 × 841/842, the height depending on rounding.
        QVERIFY2(QRegularExpression(QStringLiteral("^595(\\.\\d+)? x 84[12]")).match(size).hasMatch(),
                 qPrintable(size)); // A4
        QStringList expected = tickets;
        expected.sort();
        // Collated copies: the first half of the codes is one full set of the 46 tickets and the
        // second half is another.
        QCOMPARE(codes.size(), 2 * tickets.size());
        QStringList firstCopy = codes.mid(0, tickets.size());
        firstCopy.sort();
        QCOMPARE(firstCopy, expected);
        QStringList secondCopy = codes.mid(tickets.size());
        secondCopy.sort();
        QCOMPARE(secondCopy, expected);
        // One print record: the signed-in account and school, the document, the printer,
        // two copies of six pages.
        QCOMPARE(printRecords(),
                 QStringList("zx10001|10001|zkzmn.fr3|准考证-城关区第一中学|PDF|2|6"));

        // The second time no question: the same printer. A preview only records nothing.
        shown = false;
        whenPreviewShown([](ReportPreview *) {}, &shown);
        // Called directly this time. The stored printer is reused without a question, and the
        // preview is closed without printing, so no second record appears.
        form->AdvGlowButton9Click();
        QVERIFY(shown);
        QCOMPARE(m_prompter.printerQuestions.size(), 1);
        QCOMPARE(form->jlmcprt->PrintOptions.Printer, QStringLiteral("PDF"));
        QCOMPARE(printRecords().size(), 1);
    }

    // The data service gone after the tickets were loaded: the tickets still print, the
    // missing record is said once, and the preview goes on.
    void printStandsWhenItsRecordFails()
    {
        if (!printService())
            QSKIP("no print service with a PDF printer (run through scripts/test.sh)");
        const auto form = open(QStringLiteral("10002"));
        form->jlxsmcprinter = true;
        form->jlxsmcpr = QStringLiteral("PDF");
        const QStringList tickets = column(*form, "kh");
        const QStringList before = pdfFiles();
        // The service stops after the tickets are loaded, so only writing the print record can
        // fail.
        m_service->service->stop();
        bool shown = false, printed = false;
        whenPreviewShown([&](ReportPreview *p) {
            m_prompter.answers << true; // "共 … 张纸，打印 2 份，是否打印？"
            p->findChild<QAction *>(QStringLiteral("printAction"))->trigger();
            printed = p->isVisible();
        }, &shown);
        form->AdvGlowButton9Click();
        QVERIFY(shown);
        QVERIFY(printed);
        QCOMPARE(m_prompter.errors.size(), 1);
        QVERIFY2(m_prompter.errors.first().startsWith(
                     QStringLiteral("“准考证-七里河区实验中学”已交给打印机“PDF”打印，但打印记录未能保存：")),
                 qPrintable(m_prompter.errors.first()));
        const QStringList pdfs = newPdfs(before, [&](const QString &pdf) {
            return ticketCodes(pdf).contains(tickets.first());
        });
        QCOMPARE(pdfs.size(), 1);
        KV_VERIFY_PDF(pdfs.first());
        // (n + 7) / 8 is the ceiling of n/8 tickets per page; 38 tickets give 5 pages, 10 with two
        // copies.
        QCOMPARE(pdfPages(pdfs.first()).first, 2 * int((tickets.size() + 7) / 8));
        QVERIFY(printRecords().isEmpty());
    }

    // A queue that refuses the tickets or would only hold them: the preview says why, and
    // no print record claims them printed.
    void refusedPrintIsNotRecorded_data()
    {
        QTest::addColumn<int>("state");
        // Two queue states in which the printer does not take the job.
        QTest::newRow("rejecting jobs") << int(test::TestPrintQueue::State::Rejecting);
        QTest::newRow("stopped") << int(test::TestPrintQueue::State::Stopped);
    }
    void refusedPrintIsNotRecorded()
    {
        if (!printService())
            QSKIP("no print service with a PDF printer (run through scripts/test.sh)");
        QFETCH(int, state);
        test::TestPrintQueue queue{test::TestPrintQueue::State(state)};
        // An empty error means the queue was set up in the requested state.
        QVERIFY2(queue.error().isEmpty(), qPrintable(queue.error()));
        const auto form = open(QStringLiteral("10002"));
        form->jlxsmcprinter = true;
        form->jlxsmcpr = queue.name();
        bool shown = false, stillOpen = false;
        whenPreviewShown([&](ReportPreview *p) {
            m_prompter.answers << true; // "共 … 张纸，打印 2 份，是否打印？"
            p->findChild<QAction *>(QStringLiteral("printAction"))->trigger();
            stillOpen = p->isVisible();
        }, &shown);
        form->AdvGlowButton9Click();
        QVERIFY(shown);
        QVERIFY(stillOpen);
        QCOMPARE(m_prompter.errors.size(), 1);
        QVERIFY2(m_prompter.errors.first().startsWith(
                     QStringLiteral("打印机“%1”没有接受打印任务，未打印任何内容：").arg(queue.name())),
                 qPrintable(m_prompter.errors.first()));
        QVERIFY(printRecords().isEmpty());
        // The queue holds no job, so nothing was printed and nothing recorded.
        QCOMPARE(queue.jobs(), QString());
    }

    void printerNameInOtherCaseOrNoneAtAll_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("slot");
        // -2 in the index column means a printer name is preset in the slot instead of being
        // chosen through the prompter.
        QTest::newRow("other letter case") << -2 << QStringLiteral("pdf");
    }
    void printerNameInOtherCaseOrNoneAtAll()
    {
        if (!printService())
            QSKIP("no print service with a PDF printer (run through scripts/test.sh)");
        QFETCH(int, index);
        QFETCH(QString, slot);
        const auto form = open(QStringLiteral("10002"));
        if (index == -2) {
            form->jlxsmcprinter = true; // chosen earlier in the run, in other letter case
            form->jlxsmcpr = slot;
        } else {
            m_prompter.printerIndex = index;
        }
        const QStringList tickets = column(*form, "kh");
        const QStringList before = pdfFiles();
        bool shown = false;
        whenPreviewShown([this](ReportPreview *p) {
            m_prompter.answers << true; // "共 … 张纸，打印 2 份，是否打印？"
            p->findChild<QAction *>(QStringLiteral("printAction"))->trigger();
        }, &shown);
        form->AdvGlowButton9Click();
        QVERIFY(shown);
        QVERIFY2(m_prompter.errors.isEmpty(), qPrintable(m_prompter.errors.join('\n')));
        // The slot keeps the name as given, but the engine's current printer is resolved to "PDF".
        QCOMPARE(form->jlxsmcpr, slot);
        QVERIFY(form->jlxsmcprinter);
        QCOMPARE(ReportPrinters::current(), QStringLiteral("PDF"));
        const QStringList printed = newPdfs(before, [&](const QString &pdf) {
            return ticketCodes(pdf).contains(tickets.first());
        });
        QCOMPARE(printed.size(), 1);
        KV_VERIFY_PDF(printed.first());
        // 38 tickets at eight a page give 5 pages, times 2 copies.
        QCOMPARE(pdfPages(printed.first()).first, 2 * 5); // 38 tickets: 5 pages, 2 copies
        QCOMPARE(printRecords(),
                 QStringList("zx10002|10002|zkzmn.fr3|准考证-七里河区实验中学|PDF|2|5"));
    }

    void missingOrUnreadableTemplate()
    {
        const auto form = open();
        QTemporaryDir empty;
        form->templateFolder = empty.path();
        form->jlxsmcprinter = true;
        // Missing: an empty preview and nothing raised.
        bool shown = false;
        whenPreviewShown([](ReportPreview *p) {
            QCOMPARE(p->findChild<QLabel *>(QStringLiteral("pageLabel"))->text().trimmed(),
                     QStringLiteral("无页面"));
        }, &shown);
        QTest::mouseClick(form->AdvGlowButton9, Qt::LeftButton);
        QVERIFY(shown);
        QVERIFY(m_prompter.errors.isEmpty());
        // A missing template still clears the component, so the preview has no pages.
        QVERIFY(form->jlmcprt->layout().pages.empty()); // the built-in layout is gone too

        // Not a template: the engine's load error is shown and the preview opens empty.
        QFile bad(empty.filePath(QStringLiteral("ZKZMN.fr3")));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write("<report><page><memo/></page></report>");
        bad.close();
        shown = false;
        whenPreviewShown([](ReportPreview *) {}, &shown);
        form->AdvGlowButton9Click();
        QVERIFY(shown);
        QCOMPARE(m_prompter.errors.size(), 1);
        QVERIFY2(m_prompter.errors.first().contains(QLatin1String("memo")),
                 qPrintable(m_prompter.errors.first()));
    }

    void aliasesReadTheWindowsDatasets()
    {
        const auto form = open();
        const QStringList names = column(*form, "NAME");
        // "zkz" and "jlxsds" are one dataset: the same rows, the same current row; an alias
        // written in capitals binds as well.
        form->jlmcprt->loadFromXml(R"(<report><page>
            <band type="masterData" height="5" dataset="ZKZ">
              <text width="90" height="5">[zkz."NAME"]|[JLXSDS."NAME"]|[xxdataset."school_name"]</text>
            </band></page></report>)");
        form->jlmcprt->PrepareReport(true);
        QStringList rows;
        for (const PreparedPage &p : form->jlmcprt->preparedReport().pages)
            for (const PlacedObject &o : p.objects)
                rows << o.text;
        // One placed text per student.
        QCOMPARE(rows.size(), names.size());
        for (int i = 0; i < names.size(); ++i)
            QCOMPARE(rows[i], names[i] + u'|' + names[i] + QStringLiteral("|城关区第一中学"));

        // Walking "xxdataset" moves the school dataset, which loads the students again.
        const int selects = *m_selects;
        form->jlmcprt->loadFromXml(R"(<report><page>
            <band type="masterData" height="5" dataset="xxdataset">
              <text width="90" height="5">[xxdataset."school_code"]</text>
            </band></page></report>)");
        form->jlmcprt->PrepareReport(true);
        // First and the Next past the one row both move the cursor: two reloads.
        QCOMPARE(*m_selects, selects + 2);
        // The reloads leave the student count as before.
        QCOMPARE(form->kbmMemSQL1->RecordCount(), names.size());
    }

    void eightTemplatesPrepareAndReadBack_data()
    {
        QTest::addColumn<QString>("file");
        for (const QString &t : kTemplates)
            QTest::newRow(qPrintable(t)) << t;
    }
    void eightTemplatesPrepareAndReadBack()
    {
        QFETCH(QString, file);
        const auto form = open();
        const QStringList names = column(*form, "NAME");
        const QStringList tickets = column(*form, "kh");
        Report report;
        report.setPrompter(&m_prompter);
        QVERIFY(report.LoadFromFile(form->templatePath(file)));
        QVERIFY2(m_prompter.errors.isEmpty(), qPrintable(m_prompter.errors.join('\n')));
        QVERIFY(!report.layout().description.isEmpty());
        report.PrepareReport(true);

        // The display list against its golden file (today's date written as a mark).
        QString dump = report.preparedReport().dump();
        // Today's date is replaced by a mark so the golden file stays stable from day to day.
        dump.replace(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")),
                     QStringLiteral("<date>"));
        const QString golden = qEnvironmentVariable("KV_SOURCE_DIR")
            + QStringLiteral("/tests/workspace/data/golden/") + file + QStringLiteral(".txt");
        // With KV_UPDATE_GOLDEN set, the golden file is rewritten from this run before being
        // compared.
        if (qEnvironmentVariableIsSet("KV_UPDATE_GOLDEN")) {
            QFile out(golden);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(dump.toUtf8());
        }
        QFile in(golden);
        QVERIFY2(in.open(QIODevice::ReadOnly), qPrintable(golden));
        QCOMPARE(dump, QString::fromUtf8(in.readAll()));

        // Read back from the PDF: the names (or the school) and the QR codes.
        QTemporaryDir dir;
        const QString pdf = dir.filePath(QStringLiteral("out.pdf"));
        // The PDF title must be the template's description followed by "-城关区第一中学", as pdfinfo
        // reports it.
        report.setTitle(form->documentTitle(&report));
        report.exportToPdf(pdf);
        KV_VERIFY_PDF(pdf);
        if (qEnvironmentVariableIsSet("KV_KEEP_PDF")) // for a look at the pages
            QFile::copy(pdf, QDir(qEnvironmentVariable("KV_KEEP_PDF")).filePath(file + ".pdf"));
        const QString text = run(QStringLiteral("/usr/bin/pdftotext"), {pdf, "-"});
        QVERIFY(text.contains(QStringLiteral("城关区第一中学")));
        const QString info = run(QStringLiteral("/usr/bin/pdfinfo"), {pdf});
        QVERIFY2(info.contains(QRegularExpression(QStringLiteral("Title:\\s+")
                                                  + report.layout().description
                                                  + QStringLiteral("-城关区第一中学\n"))),
                 qPrintable(info));
        // && binds tighter than ||. zkzmn, xsmc26, xsmc and gjzs count as per-student, while
        // xsmcxf starts with "xsmc" but contains "xf" and does not.
        const bool perStudent = file == QLatin1String("zkzmn.fr3")
            || file.startsWith(QLatin1String("xsmc")) && !file.contains(QLatin1String("xf"))
            || file == QLatin1String("gjzs.fr3");
        if (perStudent) {
            QString compact = text;
            // Whitespace is removed because pdftotext may split a name across spaces or lines.
            compact.remove(QRegularExpression(QStringLiteral("\\s")));
            for (const QString &n : names)
                QVERIFY2(compact.contains(n), qPrintable(n));
        }
        // Ticket pages are cut into their 2×4 grid; other templates are read as whole pages.
        const QStringList codes = file == QLatin1String("zkzmn.fr3") ? ticketCodes(pdf)
                                                                     : qrContents(pdf);
        if (file == QLatin1String("zkzmn.fr3")) {
            QStringList expected = tickets;
            expected.sort();
            QStringList got = codes;
            got.sort();
            QCOMPARE(got, expected);
        } else if (file.endsWith(QLatin1String("xf.fr3"))) {
            // The "xf" templates carry a single QR code: the school code.
            QCOMPARE(codes, QStringList{QStringLiteral("10001")});
        }
        // Every font the document uses is embedded.
        const QString fonts = run(QStringLiteral("/usr/bin/pdffonts"), {pdf});
        // The first two lines of pdffonts output are its header. Each font line must say "yes" in
        // the emb column, followed by the sub and uni columns and the object number.
        for (const QString &line : fonts.split(u'\n').mid(2, -1)) {
            if (line.trimmed().isEmpty())
                continue;
            QVERIFY2(line.contains(QRegularExpression(QStringLiteral("\\byes\\s+(yes|no)\\s+(yes|no)\\s+\\d+"))),
                     qPrintable(line));
        }
    }

    void reprintOfSelectedStudents()
    {
        const auto form = open();
        form->jlxsmcprinter = true;
        const QStringList names = column(*form, "NAME");
        QItemSelectionModel *sel = form->DBGrid3->selectionModel();
        const QAbstractItemModel *model = form->DBGrid3->model();
        sel->clearSelection();
        // Grid rows 1 and 4 (0-based) are selected as whole rows for reprinting.
        sel->select(model->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        sel->select(model->index(4, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        bool shown = false;
        QStringList texts;
        const bool print = printService();
        whenPreviewShown([&](ReportPreview *preview) {
            for (const PreparedPage &p : form->jlmcprt->preparedReport().pages)
                for (const PlacedObject &o : p.objects)
                    texts << o.text;
            if (print)
                m_prompter.answers << true; // "共 … 张纸，打印 2 份，是否打印？"
                preview->findChild<QAction *>(QStringLiteral("printAction"))->trigger();
        }, &shown);
        QTest::mouseClick(form->reprintButton, Qt::LeftButton);
        QVERIFY(shown);
        QVERIFY2(m_prompter.errors.isEmpty(), qPrintable(m_prompter.errors.join('\n')));
        // The reprint's record: one copy of its one page, on the current printer.
        if (print)
            QCOMPARE(printRecords(), QStringList("zx10001|10001|zkzmn.fr3|"
                                                 "准考证-城关区第一中学-补打|PDF|1|1"));
        const QString mark = QStringLiteral("补打 ") + QDate::currentDate().toString("yyyy-MM-dd");
        // The reprint mark with today's date appears once for each of the two reprinted tickets.
        QCOMPARE(texts.count(mark), 2);
        QVERIFY(texts.contains(names[1]));
        QVERIFY(texts.contains(names[4]));
        for (int i = 0; i < names.size(); ++i)
            if (i != 1 && i != 4 && names[i] != names[1] && names[i] != names[4])
                QVERIFY2(!texts.contains(names[i]), qPrintable(names[i]));
        QCOMPARE(form->jlmcprt->title(), QStringLiteral("准考证-城关区第一中学-补打"));
        // The grid shows every student again.
        QVERIFY(!form->kbmMemSQL1->Filtered());
        QCOMPARE(form->kbmMemSQL1->RecordCount(), names.size());

        // Nothing selected: a clear message, no preview.
        sel->clearSelection();
        shown = false;
        whenPreviewShown([](ReportPreview *) {}, &shown);
        QTest::mouseClick(form->reprintButton, Qt::LeftButton);
        QVERIFY(!shown);
        QCOMPARE(m_prompter.errors.size(), 1);
    }
};

int main(int argc, char **argv)
{
    // The application object must exist before the tests run, because init installs the prompter
    // through Application::instance().
    kv::Application app(argc, argv);
    TestPrint test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_print.moc"
