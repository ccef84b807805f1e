/*
 * Unit tests for the widget layer, run under one kv::Application that main creates before any
 * test, so every test can reach it through Application::instance(). They cover the punctuation
 * rule for shown error texts, how guarded() and escaped exceptions reach the prompter, the
 * main-window record and the end of the event loop, DBGrid's mapping of its columns onto source
 * fields, its row filter, current-row tracking and copy text, and the status bar, ribbon, radio
 * and labeled-edit controls. Tests that swap the application's prompter or main form put them back
 * before returning, because later tests share the same application.
 */
#include "application.h"
#include "controls.h"
#include "dbgrid.h"
#include "kverror.h"
#include "recordingprompter.h"
#include "ribbon.h"

#include <QAbstractItemModelTester>
#include <QMenu>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>

using namespace kv;

class TestWidgets : public QObject
{
    Q_OBJECT
private slots:
    // Each row gives an error message and the text expected on screen. A period is added after a
    // Latin letter or a digit, and 。 is added after Chinese text. Nothing is added when the
    // message is empty or already ends in punctuation, a closing bracket or a closing quote.
    void errorDisplayDotRule_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("empty") << "" << "";
        QTest::newRow("letter") << "failed" << "failed.";
        QTest::newRow("dot") << "done." << "done.";
        QTest::newRow("dash below dot") << "a-" << "a-";
        QTest::newRow("comma below dot") << "a," << "a,";
        QTest::newRow("slash: a mark of its own") << "a/" << "a/";
        QTest::newRow("digit") << "HTTP 500" << "HTTP 500.";
        QTest::newRow("fullwidth bang") << QStringLiteral("错误的账号或密码！")
                                        << QStringLiteral("错误的账号或密码！");
        QTest::newRow("Chinese text") << QStringLiteral("拒绝") << QStringLiteral("拒绝。");
        QTest::newRow("Chinese full stop") << QStringLiteral("未导出。") << QStringLiteral("未导出。");
        QTest::newRow("closing bracket") << QStringLiteral("《张三》") << QStringLiteral("《张三》");
        QTest::newRow("closing quote") << QStringLiteral("文件“a.xls”") << QStringLiteral("文件“a.xls”");
        QTest::newRow("bracket") << "(HTTP 500)" << "(HTTP 500)";
    }
    void errorDisplayDotRule()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(errorDisplayText(message), shown);
    }

    // The application's prompter is read once before the recording prompter is installed, the way
    // a dataset keeps it. The final askYesNo through that older reference must still reach the
    // recording prompter.
    void guardedShowsTheErrorCaptionedWithTheTitle()
    {
        RecordingPrompter prompter;
        auto *app = Application::instance();
        Prompter &kept = app->prompter(); // as a dataset keeps it, before the test's is set
        app->setPrompter(&prompter);
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Kalvento"));
        bool after = false;
        // A kv::Error and a std::runtime_error should both be shown with the closing mark added
        // ("。" for Chinese, "." for plain). The third call shows that guarded() still runs its
        // body normally after earlier ones have thrown.
        guarded([] { throw Error(QStringLiteral("未配置远程连接属性")); });
        guarded([] { throw std::runtime_error("plain"); });
        guarded([&] { after = true; });
        QCOMPARE(prompter.errors, QStringList({QStringLiteral("未配置远程连接属性。"),
                                               QStringLiteral("plain.")}));
        QCOMPARE(prompter.captions.value(0), QStringLiteral("Kalvento"));
        QVERIFY(after);

        // An exception that escapes an event handler reaches the same display.
        QPushButton button;
        // The click handler throws inside the event loop, so this error can reach the prompter
        // only through the application's own exception handling. It becomes the third recorded
        // error, at index 2.
        connect(&button, &QPushButton::clicked, [] { throw Error(QStringLiteral("boom")); });
        button.show();
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(prompter.errors.value(2), QStringLiteral("boom."));
        struct Thrower : QObject
        {
            bool event(QEvent *) override { throw Error(QStringLiteral("from event")); }
        } thrower;
        QEvent user(QEvent::User);
        QCoreApplication::sendEvent(&thrower, &user);
        QCOMPARE(prompter.errors.last(), QStringLiteral("from event."));
        prompter.answers = {true};
        QVERIFY(kept.askYesNo(QStringLiteral("保存数据"), QStringLiteral("数据未保存，保存吗？")));
        QCOMPARE(prompter.questions, QStringList(QStringLiteral("保存数据|数据未保存，保存吗？")));
        // Putting back a null prompter undoes the swap, so later tests do not write into this
        // test's local prompter.
        app->setPrompter(nullptr);
    }

    // The first window created becomes the main form, and a later one does not replace it until
    // clearMainForm() is called.
    void mainFormRecordAndEndOfRun()
    {
        auto *app = Application::instance();
        auto first = std::make_unique<QWidget>();
        app->formCreated(first.get());
        QWidget second;
        app->formCreated(&second);
        QCOMPARE(app->mainForm(), first.get());

        // After clearing, the next window becomes the main window; hiding and releasing the
        // old one does not end the run, closing the new one does.
        app->clearMainForm();
        app->formCreated(&second);
        QCOMPARE(app->mainForm(), &second);
        second.show();
        first->show();
        bool timedOut = false;
        // At 0 ms the old main window is hidden and destroyed. The run must go on, which the check
        // at 50 ms confirms by finding the second window still visible.
        QTimer::singleShot(0, [&] {
            first->hide();
            first.reset();
        });
        QTimer::singleShot(50, [&] {
            QVERIFY(second.isVisible());
            second.close();
        });
        // This is a guard in case closing the main form never ends the loop. It exits with 1 and
        // sets timedOut, so both checks below fail instead of the test hanging.
        QTimer::singleShot(5000, [&] {
            timedOut = true;
            app->exit(1);
        });
        QCOMPARE(app->exec(), 0);
        QVERIFY(!timedOut);
        // This clears the record again before the windows go out of scope, so later tests begin
        // with no main form.
        app->clearMainForm();
    }

    // The source cell texts are "<row><column>", so row 1 holds "10" under NAME and "11" under kh.
    // This shows where each grid column reads from.
    void columnsFollowFieldNames()
    {
        QStandardItemModel source(3, 3);
        source.setHorizontalHeaderLabels({"NAME", "kh", "pwd"});
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                source.setItem(r, c, new QStandardItem(QStringLiteral("%1%2").arg(r).arg(c)));
        DBGrid grid(QStringLiteral("grid"));
        QAbstractItemModelTester tester(grid.columnsModel(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // From the checks below, the column fields are read as: field name, title, width, visible,
        // read-only, alignment, masked. EXAMROOMNUM has no source field, and PWD is masked.
        grid.setColumns({{"KH", "准考证号", 100, true, true},
                         {"name", "姓名", 102},
                         {"EXAMROOMNUM", "考场号", -1, false},
                         {"PWD", "密码", 63, true, false, Qt::AlignLeft, true}});
        grid.setTableModel(&source);
        auto *m = grid.columnsModel();

        QCOMPARE(m->rowCount(), 3);
        QCOMPARE(m->columnCount(), 4);
        QCOMPARE(m->headerData(0, Qt::Horizontal).toString(), QStringLiteral("准考证号"));
        // The grid's field "KH" matches the source header "kh" whatever the letter case, so row 1
        // reads "11", and "name" reads "10".
        QCOMPARE(m->index(1, 0).data().toString(), QStringLiteral("11"));
        QCOMPARE(m->index(1, 1).data().toString(), QStringLiteral("10"));
        QVERIFY(!m->index(1, 2).data().isValid()); // no such field: an empty column
        QVERIFY(grid.isColumnHidden(2));
        QCOMPARE(grid.columnWidth(1), 102);
        QVERIFY(!(m->flags(m->index(0, 0)) & Qt::ItemIsEditable));
        QVERIFY(m->flags(m->index(0, 1)) & Qt::ItemIsEditable);
        // Vertical header numbers count from 1, so grid row 2 is labelled 3.
        QCOMPARE(m->headerData(2, Qt::Vertical).toInt(), 3);

        // Edits go to the source's row, not to a copy; read-only columns refuse them.
        QVERIFY(m->setData(m->index(2, 1), QStringLiteral("张三"), Qt::EditRole));
        QCOMPARE(source.item(2, 0)->text(), QStringLiteral("张三"));
        QVERIFY(!m->setData(m->index(2, 0), QStringLiteral("x"), Qt::EditRole));

        // The masked column shows stars of the value's length.
        auto *delegate = qobject_cast<QStyledItemDelegate *>(grid.itemDelegateForColumn(3));
        QVERIFY(delegate);
        QCOMPARE(delegate->displayText(QStringLiteral("abc1"), QLocale()),
                 QStringLiteral("****"));

        // Rows added, sorted and removed in the source show through.
        source.appendRow({new QStandardItem("Z"), new QStandardItem("K9"), new QStandardItem()});
        QCOMPARE(m->rowCount(), 4);
        // After the sort, the source rows descend as 张三 (its letters sort above Latin ones), Z,
        // 10, 00. The grid follows: row 0 shows 张三 with KH "21" from its original row 2, and row 1
        // shows Z.
        source.sort(0, Qt::DescendingOrder);
        QCOMPARE(m->index(0, 1).data().toString(), QStringLiteral("张三"));
        QCOMPARE(m->index(0, 0).data().toString(), QStringLiteral("21"));
        QCOMPARE(m->index(1, 1).data().toString(), QStringLiteral("Z"));
        source.removeRows(0, 2);
        QCOMPARE(m->rowCount(), 2);

        // A rebuilt structure is matched by name again.
        source.insertColumn(0);
        source.setHorizontalHeaderItem(0, new QStandardItem("EXAMROOMNUM"));
        source.setItem(0, 0, new QStandardItem("101"));
        QCOMPARE(m->index(0, 2).data().toString(), QStringLiteral("101"));
        QCOMPARE(m->index(0, 1).data().toString(), source.item(0, 1)->text());
    }

    // Column cls is hidden and pwd is masked, which shapes both the filter checks and the copied
    // text.
    void gridFiltersRowsAndCopiesCells()
    {
        QStandardItemModel source(4, 4);
        source.setHorizontalHeaderLabels({"NAME", "KH", "CLS", "PWD"});
        const char *rows[4][4] = {{"张三", "2023001", "一班", "pw1"},
                                  {"李四", "2023002", "二班", "secret"},
                                  {"a\tb", "2023003", "一班", "x"},
                                  {"say \"hi\"", "2023004", "二班", "y"}};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                source.setItem(r, c, new QStandardItem(QString::fromUtf8(rows[r][c])));
        DBGrid grid(QStringLiteral("grid"));
        QAbstractItemModelTester tester(grid.model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        grid.setColumns({{"name", "姓名", 60},
                         {"kh", "准考证号", 60},
                         {"cls", "班级", 60, false},
                         {"pwd", "密码", 60, true, false, Qt::AlignLeft, true}});
        grid.setTableModel(&source);
        QList<int> moved;
        connect(&grid, &DBGrid::currentRowMoved, this, [&](int row) { moved << row; });

        // Search in some fields, any letter case; a field filter on another.
        grid.rowFilter()->setSearch(QStringLiteral("00"), {QStringLiteral("kh")});
        QCOMPARE(grid.model()->rowCount(), 4);
        grid.rowFilter()->setFieldFilter(QStringLiteral("cls"), QStringLiteral("二班"));
        QCOMPARE(grid.model()->rowCount(), 2);
        QCOMPARE(grid.model()->index(1, 0).data().toString(), QStringLiteral("say \"hi\""));
        QCOMPARE(grid.rowFilter()->distinctValues(QStringLiteral("CLS")),
                 QStringList({"二班", "一班"})); // by pinyin: er, yi
        // Grid rows report table rows, and a table row the filter hides leaves no current row.
        grid.setCurrentIndex(grid.model()->index(1, 0));
        QCOMPARE(moved, QList<int>{3});
        // followRow takes table rows. Row 0 (一班) is filtered out, so the grid clears its current
        // index. Table row 1 is visible as grid row 0.
        grid.followRow(0);
        QVERIFY(!grid.currentIndex().isValid());
        grid.followRow(1);
        QCOMPARE(grid.currentIndex().row(), 0);
        grid.rowFilter()->setFieldFilter(QStringLiteral("cls"), QString());
        // The field is named "NAME" although the grid column is "name". The match ignores letter
        // case, and only 李四 contains 李.
        grid.rowFilter()->setSearch(QStringLiteral("李"), {QStringLiteral("NAME")});
        QCOMPARE(grid.model()->rowCount(), 1);
        grid.rowFilter()->setSearch(QString(), {});
        QCOMPARE(grid.model()->rowCount(), 4);

        // Copy: hidden columns left out, masked cells as stars, texts quoted as spreadsheets do.
        grid.selectAll();
        // The hidden cls column is left out. Each password becomes stars of its length (pw1 → ***,
        // secret → ******). A cell with a tab is put in quotes, and a quote inside a cell is
        // doubled.
        QCOMPARE(grid.selectedText(),
                 QStringLiteral("张三\t2023001\t***\n李四\t2023002\t******\n"
                                "\"a\tb\"\t2023003\t*\n\"say \"\"hi\"\"\"\t2023004\t*\n"));
    }

    void progressBarShowsOnlyDuringLoads()
    {
        ProgressStatusBar bar(QStringLiteral("StatusBar1"));
        bar.show();
        bar.setPanelText(QStringLiteral("summary"));
        QVERIFY(!bar.progressBar()->isVisible());
        // The bar is expected to appear only while reportProgress is driving it. Its value is
        // checked at 100 after 149 is passed, and the panel text set before the load must survive
        // endProgress.
        bar.reportProgress(QStringLiteral("打开[t]..."), 1, 0);
        QVERIFY(bar.progressBar()->isVisible());
        bar.reportProgress(QStringLiteral("处理数据..."), 2, 149);
        QCOMPARE(bar.progressBar()->value(), 100);
        QVERIFY(bar.progressBar()->isVisible());
        bar.endProgress();
        QVERIFY(!bar.progressBar()->isVisible());
        QCOMPARE(bar.panelText(), QStringLiteral("summary"));
    }

    // The pager height, tab text and group caption are checked after a page, a group and a menu
    // button are added. The menu button must open its menu straight away (InstantPopup).
    void ribbonAndControls()
    {
        ToolBarPager pager;
        QWidget *page = pager.addPage(QStringLiteral("page"), QStringLiteral("考务打印"));
        auto *group = new ToolBarGroup(QStringLiteral("g"), QStringLiteral("报表设计"), page);
        QMenu menu;
        menu.addAction(QStringLiteral("准考证"));
        auto *button = new GlowMenuButton(QStringLiteral("b"), QStringLiteral("报表设计"), &menu);
        group->addButton(button);
        QCOMPARE(pager.height(), 149);
        QCOMPARE(pager.tabText(0), QStringLiteral("考务打印"));
        QCOMPARE(button->menu(), &menu);
        QCOMPARE(button->popupMode(), QToolButton::InstantPopup);
        QCOMPARE(pager.findChild<ToolBarGroup *>(QStringLiteral("g"))->caption(),
                 QStringLiteral("报表设计"));

        RadioGroup radios(QStringLiteral("r"), {QStringLiteral("小学"), QStringLiteral("中学")}, 2);
        // A new RadioGroup has no item chosen (-1), and setting -1 clears the choice again.
        QCOMPARE(radios.itemIndex(), -1);
        radios.setItemIndex(1);
        QCOMPARE(radios.itemIndex(), 1);
        radios.setItemIndex(-1);
        QCOMPARE(radios.itemIndex(), -1);

        QWidget form;
        LabeledEdit edit(QStringLiteral("e"), QStringLiteral("账号："), QRect(96, 72, 185, 21),
                         &form);
        QCOMPARE(edit.geometry(), QRect(96, 72, 185, 21));
        // The edit keeps exactly the rectangle it was given, and its label sits wholly to the left
        // of it.
        QVERIFY(edit.editLabel()->geometry().right() < 96);
    }
};

int main(int argc, char **argv)
{
    // The application must exist before the tests run, because they call Application::instance()
    // and exec().
    kv::Application app(argc, argv);
    TestWidgets test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_widgets.moc"
