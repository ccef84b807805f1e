/*
 * Runs the student grid's Excel export end to end through the Txsxxform workspace form against a
 * DemoService backend. An ExportPrompter is installed as the application's prompter, so folder
 * choices, yes/no answers and three-way answers come from a script, and every question and error
 * is recorded. Each test opens a form for a session, triggers the export, then checks the recorded
 * text and the files left in a temporary output folder. Written workbooks are read back by the
 * external xlsdump.py script under xlrd and compared with the table's own rows. init must run
 * before each test to reset the prompter and empty the folder; schoolWorkbookFileName and
 * GridXlsExport are also called directly.
 */
#include "application.h"
#include "dbgrid.h"
#include "gridxlsexport.h"
#include "kverror.h"
#include "ribbon.h"
#include "session.h"
#include "uRtcMemDataSetII.h"
#include "xsxx.h"
#include "../app/demoservice.h"
#include "../widgets/recordingprompter.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QProcess>
#include <QPushButton>
#include <QTest>

using namespace kv;

namespace {

/// Answers the folder chooser from a script as well.
struct ExportPrompter : RecordingPrompter
{
    // Scripted answers to askFolder, used front first; once the list is empty the chooser returns
    // an empty string, which the export treats as cancelled.
    QStringList folders;
    QStringList folderCaptions;
    // Counts askFolder calls, so a test can prove the chooser was shown exactly once per export.
    int saveAsked = 0;
    QString askFolder(const QString &caption, const QString &) override
    {
        ++saveAsked;
        folderCaptions << caption;
        return folders.isEmpty() ? QString() : folders.takeFirst();
    }
};

// Sorted by name and including hidden files but not . and .., so comparisons also catch stray
// temporary or partial files left beside the workbook.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                               QDir::Name);
}

/// The workbook as xlrd reads it (tests/xls/xlsdump.py).
QStringList readBack(const QString &path)
{
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"),
            {qEnvironmentVariable("KV_SOURCE_DIR") + QStringLiteral("/tests/xls/xlsdump.py"),
             path});
    // Waits up to 120 seconds. On a timeout or a non-zero exit, the script's stderr becomes the
    // single returned line, so a comparison fails while showing the script's error.
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        return {QString::fromUtf8(p.readAllStandardError())};
    // Each non-empty stdout line is one record: the sheet line first, then width lines, then one
    // line per written cell.
    return QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

bool haveXlrd()
{
    // Exit status 0 from importing xlrd is the probe; initTestCase skips the whole case when it
    // fails.
    return QProcess::execute(QStringLiteral("/usr/bin/python3"),
                             {QStringLiteral("-c"), QStringLiteral("import xlrd")}) == 0;
}

} // namespace

/// The export of the student grid to the school's workbook, from the workspace window.
class TestXlsExport : public QObject
{
    Q_OBJECT

    std::unique_ptr<DemoService> m_service;
    // Built from the demo service's client and handed to every form; cleanupTestCase resets it
    // before the service so it does not outlive what it was built from.
    std::unique_ptr<RtcClientModule> m_client;
    // Installed as the application prompter for the whole run, so its recordings and scripted
    // answers are shared by all tests until init or a test resets them.
    ExportPrompter m_prompter;
    SchoolSession m_session;
    // One output folder for all tests; init empties and recreates it, so entries() sees only what
    // the current test wrote.
    QTemporaryDir m_out;

    // The session is stored in the member before the form is built from it. The form is shown so
    // that mouse clicks on its widgets reach them. Code 10001 is the school row the hostile-name
    // test updates.
    std::unique_ptr<Txsxxform> open(const QString &code = QStringLiteral("10001"),
                                    const QString &level = QStringLiteral("2"))
    {
        m_session = {code, QString(), level};
        auto form = std::make_unique<Txsxxform>(m_client.get(), m_session);
        form->show();
        return form;
    }

    /// The cell lines xlsdump.py prints for the student grid's rows in the table's order.
    static QStringList expectedCells(Txsxxform &form)
    {
        // Field order is the order of the five exported columns; titles are the caption texts
        // written in row 0.
        static const char *fields[] = {"groupid", "STDENT_CLASS1", "name", "KH", "STUID"};
        static const char *titles[] = {"学校代码", "所在班级", "姓名", "准考证号", "学籍号"};
        QStringList lines;
        for (int c = 0; c < 5; ++c)
            lines << QStringLiteral("0,%1 text %2 fmt=General bold=1")
                         .arg(c)
                         .arg(QString::fromUtf8(titles[c]));
        TRtcMemDataSetII *t = form.kbmMemSQL1;
        // Data rows start at sheet row 1 (r + 1) and follow the table's record order, not the
        // grid's sort or filter. This is therefore the expected output of an unfiltered export.
        for (int r = 0; r < t->RecordCount(); ++r) {
            // RowScope positions the table on record r so that FieldByName reads that record
            // within this iteration.
            MemTable::RowScope row(*t, r);
            for (int c = 0; c < 5; ++c) {
                const QString v = t->FieldByName(QString::fromLatin1(fields[c]))->asString();
                // An empty value produces no cell line in the dump, so it is skipped here too.
                if (!v.isEmpty())
                    lines << QStringLiteral("%1,%2 text %3 fmt=General bold=0")
                                 .arg(r + 1)
                                 .arg(c)
                                 .arg(v);
            }
        }
        return lines;
    }

    static QStringList cellsOf(const QStringList &dump)
    {
        QStringList cells;
        for (const QString &line : dump) {
            // Drops the sheet line and the column width lines and keeps only cell lines, so
            // comparisons ignore widths and sheet sizes.
            if (!line.startsWith(QLatin1String("sheet")) && !line.startsWith(QLatin1String("width")))
                cells << line;
        }
        return cells;
    }

private slots:
    void initTestCase()
    {
        if (!haveXlrd())
            QSKIP("python3-xlrd is not installed");
        m_service = std::make_unique<DemoService>(QStringLiteral("off"));
        m_client = std::make_unique<RtcClientModule>(m_service->client());
        Application::instance()->setPrompter(&m_prompter);
    }

    void init()
    {
        // Assigning a default RecordingPrompter through the base reference resets only the base
        // part (questions, errors, answers). The derived fields are therefore cleared separately
        // below.
        static_cast<RecordingPrompter &>(m_prompter) = {};
        m_prompter.folders.clear();
        m_prompter.folderCaptions.clear();
        m_prompter.saveAsked = 0;
        // Removed and recreated, so each test starts from an empty but existing output folder.
        QDir(m_out.path()).removeRecursively();
        QDir().mkpath(m_out.path());
    }

    void cleanupTestCase()
    {
        m_client.reset();
        m_service.reset();
        // Cleared because m_prompter is destroyed with the test object, while the application
        // object lives on until main returns.
        Application::instance()->setPrompter(nullptr);
    }

    void ribbonButtonWritesTheSchoolsWorkbook()
    {
        const auto form = open();
        QVERIFY2(m_prompter.errors.isEmpty(), qPrintable(m_prompter.errors.join('\n')));
        // The old button stays on the form but hidden; the visible entry point is exportButton in
        // the ribbon's export group.
        QVERIFY(form->Button13->isHidden());
        QCOMPARE(form->exportButton->text(), QStringLiteral("导出Excel"));
        QCOMPARE(form->exportGroup->caption(), QStringLiteral("数据导出"));
        QCOMPARE(form->exportGroup->parentWidget(), form->AdvToolBarPager13);

        // The dialog chooses a folder and says the file's name, the school's.
        m_prompter.folders << m_out.path();
        QTest::mouseClick(form->exportButton, Qt::LeftButton);
        QVERIFY2(m_prompter.errors.isEmpty(), qPrintable(m_prompter.errors.join('\n')));
        // One click asks for the folder once; the file name is not asked for but taken from the
        // school, as the caption shows.
        QCOMPARE(m_prompter.saveAsked, 1);
        QCOMPARE(m_prompter.folderCaptions,
                 QStringList(QStringLiteral("导出学生名单：选择保存的文件夹（文件名为学校名称"
                                            "“城关区第一中学.xls”）")));
        QCOMPARE(entries(m_out.path()), QStringList{QStringLiteral("城关区第一中学.xls")});
        const QString file = m_out.filePath(QStringLiteral("城关区第一中学.xls"));
        // It ends naming the file and offering its folder (declined here).
        QCOMPARE(m_prompter.questions,
                 QStringList(QStringLiteral("导出完成|已将 46 名学生导出到文件：\n%1\n\n"
                                            "打开所在的文件夹吗？").arg(file)));
        const QStringList dump = readBack(file);
        // 47 rows are the caption row plus 46 students; 5 is the number of exported columns.
        QCOMPARE(dump.value(0), QStringLiteral("sheet Sheet 1 47x5 footer=Page &P of &N"));
        QCOMPARE(cellsOf(dump), expectedCells(*form));

        // Sorted by name, descending (two clicks on its title): the export writes the rows in
        // the query's order all the same; the sort is the grid's view only. The file exists:
        // 否 keeps it untouched, 是 replaces it.
        QHeaderView *header = form->DBGrid3->horizontalHeader();
        // Column 2 is the name column, matching the field order in expectedCells.
        const int nameColumn = 2;
        // A point 10 pixels into the name section and 5 pixels down lands inside that column's
        // title.
        const QPoint title(header->sectionViewportPosition(nameColumn) + 10, 5);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, title);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, title);
        QCOMPARE(form->DBGrid3->sortOrder(), Qt::DescendingOrder);
        // Shrinking the file to 10 bytes marks it: a replaced file would have a different size.
        QVERIFY(QFile::resize(file, 10)); // marks the first file
        // Assigning a fresh ExportPrompter clears everything, derived fields included, before the
        // next scripted run.
        m_prompter = {};
        m_prompter.folders << m_out.path();
        // The one answer is no to the replace question; the 10-byte file must stay as it was.
        m_prompter.answers = {false};
        form->Button13Click();
        QCOMPARE(m_prompter.questions,
                 QStringList(QStringLiteral("导出Excel|文件“%1”已存在，要替换它吗？").arg(file)));
        QCOMPARE(QFileInfo(file).size(), 10);
        m_prompter = {};
        m_prompter.folders << m_out.path();
        // Yes to replacing, then no to opening the folder; hence two questions in all.
        m_prompter.answers = {true, false};
        form->Button13Click();
        QCOMPARE(m_prompter.questions.size(), 2);
        QCOMPARE(entries(m_out.path()), QStringList{QStringLiteral("城关区第一中学.xls")});
        // The cells equal the first dump despite the descending sort, which shows that the export
        // order comes from the table and not the view.
        QCOMPARE(cellsOf(readBack(file)), cellsOf(dump));
    }

    void filteredGridOffersOnlyTheStudentsShown()
    {
        const auto form = open();
        auto *classes = form->findChild<QComboBox *>(QStringLiteral("classFilter"));
        QVERIFY(classes);
        // Index 1 applies a class filter; the grid then shows fewer rows than the table's 46,
        // which the next check requires.
        classes->setCurrentIndex(1);
        const int shown = form->DBGrid3->model()->rowCount();
        QVERIFY(shown > 0 && shown < 46);
        const QString file = m_out.filePath(QStringLiteral("城关区第一中学.xls"));
        const QString offer = QStringLiteral("导出Excel|学生表已筛选，显示 %1 名学生（共 46 名）。\n"
                                             "只导出筛选出的学生吗？选“否”导出全部学生。")
                                  .arg(shown);

        // 取消 writes nothing.
        m_prompter.folders << m_out.path();
        // threeWay answers the only-filtered-or-all question; Cancel ends the export with no file
        // written.
        m_prompter.threeWay = {Prompter::Answer::Cancel};
        QTest::mouseClick(form->exportButton, Qt::LeftButton);
        QCOMPARE(m_prompter.questions, QStringList{offer});
        QVERIFY(entries(m_out.path()).isEmpty());

        // 是: only the class, in the query's order, under the class's title row.
        m_prompter = {};
        m_prompter.folders << m_out.path();
        m_prompter.threeWay = {Prompter::Answer::Yes};
        QTest::mouseClick(form->exportButton, Qt::LeftButton);
        QVERIFY2(m_prompter.errors.isEmpty(), qPrintable(m_prompter.errors.join('\n')));
        // The last question is the completion message, which counts only the shown students.
        QVERIFY(m_prompter.questions.last().contains(QStringLiteral("已将 %1 名学生").arg(shown)));
        const QStringList dump = readBack(file);
        // Rows are the shown students plus the caption row.
        QCOMPARE(dump.value(0),
                 QStringLiteral("sheet Sheet 1 %1x5 footer=Page &P of &N").arg(shown + 1));
        int inClass = 0;
        // Counts cells in column 1 whose text is exactly the selected class; the trailing space
        // stops a longer class name with the same prefix from matching.
        for (const QString &line : cellsOf(dump))
            inClass += line.contains(QStringLiteral(",1 text ") + classes->currentText() + u' ');
        QCOMPARE(inClass, shown);

        // 否: every student.
        m_prompter = {};
        m_prompter.folders << m_out.path();
        m_prompter.threeWay = {Prompter::Answer::No};
        // The file from the yes run already exists, so the replace question comes before the
        // open-folder question.
        m_prompter.answers = {true, false}; // replace, then leave the folder closed
        QTest::mouseClick(form->exportButton, Qt::LeftButton);
        QCOMPARE(readBack(file).value(0), QStringLiteral("sheet Sheet 1 47x5 footer=Page &P of &N"));
    }

    void folderWithoutRightsIsToldInChinese()
    {
        // /proc/self takes no new files, not even from the superuser the tests may run as.
        const auto form = open();
        m_prompter.folders << QStringLiteral("/proc/self");
        QTest::mouseClick(form->exportButton, Qt::LeftButton);
        QCOMPARE(m_prompter.errors,
                 QStringList(QStringLiteral("无法在文件夹“/proc/self”中创建文件“城关区第一中学.xls”："
                                            "没有写入权限，请选择其他文件夹。")));
    }

    void cancelledDialogWritesNothing()
    {
        const auto form = open();
        // No folder is queued, so askFolder returns an empty string: no error is reported and
        // nothing is written.
        QTest::mouseClick(form->exportButton, Qt::LeftButton);
        QCOMPARE(m_prompter.saveAsked, 1);
        QVERIFY(m_prompter.errors.isEmpty());
        QVERIFY(entries(m_out.path()).isEmpty());
    }

    void writerErrorsReachTheErrorDisplay()
    {
        const auto form = open();
        // A plain file called blocker makes the folder blocker/sub impossible to create.
        QFile blocker(m_out.filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        m_prompter.folders << m_out.filePath(QStringLiteral("blocker/sub"));
        QTest::mouseClick(form->exportButton, Qt::LeftButton);
        QCOMPARE(m_prompter.errors,
                 QStringList(QStringLiteral("文件夹“%1”不存在，也无法创建，未导出。")
                                 .arg(m_out.filePath(QStringLiteral("blocker/sub")))));
        // Only the blocker remains; no folder or partial workbook was left behind.
        QCOMPARE(entries(m_out.path()), QStringList{QStringLiteral("blocker")});
    }

    void hostileSchoolNameFromTheServer()
    {
        // The school's name as the server gives it, with path separators and "..".
        m_service->db()->execute(
            QStringLiteral("UPDATE qxzxxxxx SET school_name=?1 WHERE school_code='10001'"),
            {QStringLiteral("../../学校/x")});
        const auto form = open();
        QDir(m_out.path()).mkdir(QStringLiteral("chosen"));
        m_prompter.folders << m_out.filePath(QStringLiteral("chosen"));
        QTest::mouseClick(form->exportButton, Qt::LeftButton);
        QVERIFY2(m_prompter.errors.isEmpty(), qPrintable(m_prompter.errors.join('\n')));
        QCOMPARE(entries(m_out.path()), QStringList{QStringLiteral("chosen")});
        // Separators become underscores, giving .._.._学校_x, and the leading dots are dropped,
        // leaving _.._学校_x inside the chosen folder.
        QCOMPARE(entries(m_out.filePath(QStringLiteral("chosen"))),
                 QStringList{QStringLiteral("_.._学校_x.xls")});

        // A name that leaves nothing usable is refused, and nothing is written.
        m_service->db()->execute(
            QStringLiteral("UPDATE qxzxxxxx SET school_name=?1 WHERE school_code='10001'"),
            {QStringLiteral(" .. ")});
        // A second form is opened so that it reads the changed name.
        const auto again = open();
        m_prompter.folders << m_out.filePath(QStringLiteral("chosen"));
        QTest::mouseClick(again->exportButton, Qt::LeftButton);
        QCOMPARE(m_prompter.errors,
                 QStringList(QStringLiteral("学校名称“ .. ”不能用作文件名，未导出。")));
        QCOMPARE(entries(m_out.filePath(QStringLiteral("chosen"))),
                 QStringList{QStringLiteral("_.._学校_x.xls")});
        // Restores the usual name so that later tests still expect the same file name.
        m_service->db()->execute(
            QStringLiteral("UPDATE qxzxxxxx SET school_name=?1 WHERE school_code='10001'"),
            {QStringLiteral("城关区第一中学")});
    }

    void schoolNamesAsFileNames_data()
    {
        QTest::addColumn<QString>("school");
        QTest::addColumn<QString>("file"); // empty: refused
        QTest::newRow("plain") << "城关区第一中学" << "城关区第一中学.xls";
        QTest::newRow("up and out") << "../../etc/passwd" << "_.._etc_passwd.xls";
        QTest::newRow("absolute") << "/etc/cron.d/x" << "_etc_cron.d_x.xls";
        QTest::newRow("backslashes") << "..\\..\\Windows\\x" << "_.._Windows_x.xls";
        QTest::newRow("forbidden characters") << "a:b*c?d\"e<f>g|h" << "a_b_c_d_e_f_g_h.xls";
        // Each control character, \x01 included, becomes one underscore.
        QTest::newRow("control characters") << "x\ny\tz\x01" << "x_y_z_.xls";
        QTest::newRow("hidden file") << ".profile" << "profile.xls";
        QTest::newRow("inner dots stay") << "第1.2中学" << "第1.2中学.xls";
        QTest::newRow("dot dot") << ".." << "";
        QTest::newRow("blank") << "   " << "";
        QTest::newRow("empty") << "" << "";
        // 80 copies of one character are refused as too long rather than shortened.
        QTest::newRow("too long") << QString(80, QChar(0x5B66)) << "";
    }
    void schoolNamesAsFileNames()
    {
        QFETCH(QString, school);
        QFETCH(QString, file);
        // The chosen path's folder is kept and its file name abc.xls is replaced, so the result is
        // sub/ plus the cleaned name; sub need not exist.
        const QString chosen = m_out.filePath(QStringLiteral("sub/abc.xls"));
        if (file.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(Error, schoolWorkbookFileName(chosen, school));
            return;
        }
        QCOMPARE(schoolWorkbookFileName(chosen, school), m_out.filePath(QStringLiteral("sub/"))
                                                             + file);
    }

    void exportWithoutSourceOrSchool()
    {
        // An exporter with a file name but no grid source must fail before writing anything.
        GridXlsExport exporter;
        exporter.FileName = m_out.filePath(QStringLiteral("x.xls"));
        try {
            exporter.Execute();
            QFAIL("no error");
        } catch (const Error &e) {
            QCOMPARE(e.message(), QStringLiteral("Export source (esDBGrid) is not assigned"));
        }
        // A school that did not load has no name: the export is refused with the rule's message.
        SchoolSession session{QStringLiteral("x1"), QString(), QStringLiteral("1")};
        // With no client the school cannot load, so its name is empty and the name rule rejects
        // it.
        Txsxxform form(nullptr, session);
        m_prompter.folders << m_out.path();
        QTest::mouseClick(form.exportButton, Qt::LeftButton);
        QCOMPARE(m_prompter.errors, QStringList(QStringLiteral("学校名称“”不能用作文件名，未导出。")));
        QVERIFY(entries(m_out.path()).isEmpty());
    }
};

int main(int argc, char **argv)
{
    // The application must exist before the test runs, since the tests use
    // Application::instance().
    kv::Application app(argc, argv);
    TestXlsExport test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_xlsexport.moc"
