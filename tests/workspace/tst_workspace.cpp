/*
 * Builds the student workspace window with a default session and no client module, then checks its
 * designed state: window size, ribbon captions, the design menu's entries and their states, the
 * header labels, the two tab pages, the grid columns and which data set each data source is bound
 * to. A second test shows the window with a client module of null so the first open fails, and
 * checks that the failure reaches the prompter while the window still appears.
 */
#include "application.h"
#include "controls.h"
#include "datasource.h"
#include "dbgrid.h"
#include "ribbon.h"
#include "session.h"
#include "uRtcMemDataSetII.h"
#include "xsxx.h"
#include "../widgets/offscreenscreen.h"
#include "../widgets/recordingprompter.h"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

using namespace kv;

class TestWorkspace : public QObject
{
    Q_OBJECT
private slots:
    // Runs with no prompter installed and never shows the window, so only the constructor's work
    // is checked.
    void layout()
    {
        SchoolSession session;
        Txsxxform form(nullptr, session);
        QCOMPARE(form.windowTitle(), QStringLiteral("学生"));
        QCOMPARE(form.size(), QSize(955, 588));
        QCOMPARE(form.nowprjid, QStringLiteral("650e581bf30fa7862979e69f"));
        QVERIFY(!form.jlxsmcprinter);

        QCOMPARE(form.AdvToolBarPager1->height(), 149);
        QCOMPARE(form.AdvToolBarPager1->count(), 1);
        QCOMPARE(form.AdvToolBarPager1->tabText(0), QStringLiteral("考务打印"));
        QCOMPARE(form.AdvToolBar2->caption(), QStringLiteral("报表设计"));
        QCOMPARE(form.AdvToolBar4->caption(), QStringLiteral("学校为单位打印"));
        QCOMPARE(form.AdvGlowMenuButton1->text(), QStringLiteral("报表设计"));
        QCOMPARE(form.AdvGlowMenuButton1->menu(), form.AdvPopupMenu1);
        QCOMPARE(form.AdvGlowButton9->text(), QStringLiteral("准考证（2份）"));
        QCOMPARE(form.findChild<QToolButton *>(QStringLiteral("AdvGlowButton9")),
                 form.AdvGlowButton9);

        // Menu entries in order: name, caption, then E enabled, D disabled or H hidden.
        const QList<QAction *> actions = form.AdvPopupMenu1->actions();
        // Hidden is tested before enabled, so an action that is both hidden and disabled is listed
        // as H; the separator N4 has no text and is written as "-".
        QStringList seen;
        for (const QAction *a : actions)
            seen << QStringLiteral("%1 %2 %3").arg(a->objectName(),
                                                   a->isSeparator() ? "-" : a->text(),
                                                   !a->isVisible() ? "H"
                                                       : a->isEnabled() ? "E" : "D");
        QCOMPARE(seen, QStringList({"N1 学生名册小信封 D", "N7 检录名册小信封 D",
                                    "N2 准考证 E", "N261 26日学生抽样名册 H",
                                    "N3 学生抽样名册 H", "N9 告教师书 H",
                                    "N8 给家长的一封信 H", "N4 - E",
                                    "N5 监测室学生名册设计 D", "N6 条形码设计 D",
                                    "N10 光盘中信封 D"}));

        QCOMPARE(form.Panel3->height(), 120);
        QCOMPARE(form.Label1->pos(), QPoint(20, 6));
        QCOMPARE(form.Label1->font().pixelSize(), 30);
        QCOMPARE(form.Label2->pos(), QPoint(190, 69));
        QCOMPARE(form.Label2->font().pixelSize(), 24);
        for (QLabel *label : {form.Label1, form.Label2}) {
            QVERIFY(label->text().isEmpty());
            QCOMPARE(label->palette().color(QPalette::WindowText), QColor(Qt::red));
        }
        QVERIFY(form.Button13->isHidden());
        QCOMPARE(form.Button13->text(), QStringLiteral("导出"));

        QCOMPARE(form.PageControl1->count(), 2);
        QCOMPARE(form.PageControl1->tabText(0), QStringLiteral("学生信息表"));
        QVERIFY(form.PageControl1->isTabVisible(0));
        QCOMPARE(form.PageControl1->tabText(1), QStringLiteral("教师信息"));
        QVERIFY(!form.PageControl1->isTabVisible(1));
        QCOMPARE(form.PageControl1->currentWidget(), form.DBGrid3->parentWidget());

        // Each column becomes "field title width" followed by two letters, V or H for visible and
        // R or W for read-only, so "STUID 学籍号 125 VW" is a visible, editable column 125 wide.
        const QVector<GridColumn> &columns = form.DBGrid3->columnsModel()->columns();
        QStringList shape;
        for (const GridColumn &c : columns)
            shape << QStringLiteral("%1 %2 %3 %4%5").arg(c.field, c.title).arg(c.width)
                         .arg(c.visible ? "V" : "H", c.readOnly ? "R" : "W");
        QCOMPARE(shape, QStringList({"groupid 学校代码 -1 VR", "STDENT_CLASS1 所在班级 -1 VR",
                                     "name 姓名 102 VR", "KH 准考证号 100 VR",
                                     "STUID 学籍号 125 VW", "EXAMROOMSEATNUM 考场座位号 -1 HW",
                                     "EXAMROOMNUM 考场号 -1 HW"}));
        // Only the horizontal part of the header alignment is compared; masking with AlignHCenter
        // drops any vertical flag, so a header aligned AlignCenter still passes.
        QCOMPARE(form.DBGrid3->columnsModel()->headerData(0, Qt::Horizontal,
                                                          Qt::TextAlignmentRole)
                     .value<Qt::Alignment>() & Qt::AlignHCenter,
                 Qt::AlignHCenter);
        QCOMPARE(form.DBGridEh1->columnsModel()->columns().size(), 5);
        QVERIFY(form.DBGridEh1->columnsModel()->columns().last().masked);

        // The three bound sources must point at their own data sets, while the two others have
        // none until something loads.
        QCOMPARE(form.xsds->dataSet(), form.kbmMemSQL1);
        QCOMPARE(form.jsxxds->dataSet(), form.jsxx);
        QCOMPARE(form.jcxsds->dataSet(), form.jlxstb);
        QVERIFY(form.qxds->dataSet() == nullptr && form.qxxsyds->dataSet() == nullptr);
        QVERIFY(form.StatusBar1->panelText().isEmpty());
        QVERIFY(form.StatusBar1->progressBar()->isHidden());
    }

    // The prompter is a local object, so it is installed only for this test and removed again at
    // its end, before it is destroyed.
    void showStepFailureIsShownAndTheWindowStillOpens()
    {
        RecordingPrompter prompter;
        Application::instance()->setPrompter(&prompter);
        SchoolSession session{QStringLiteral("x1"), QStringLiteral("s"), QStringLiteral("1")};
        // The open that show() starts fails at once, so the error list holds exactly one message
        // and the window still becomes visible.
        Txsxxform form(nullptr, session); // no client module: the first open fails
        form.show();
        QVERIFY(form.isVisible());
        QCOMPARE(prompter.errors, QStringList(QStringLiteral("未配置远程连接属性。")));
        // The table names held in xxtb and xstb are checked even though nothing was loaded, while
        // xxxx is left without a table name.
        QCOMPARE(xxtb, QStringLiteral("qxxxxxxx"));
        QCOMPARE(xstb, QStringLiteral("xxxsxx"));
        QVERIFY(form.xxxx->tbname().isEmpty());
        QVERIFY(form.StatusBar1->progressBar()->isHidden());
        Application::instance()->setPrompter(nullptr);
    }
};

int main(int argc, char **argv)
{
    useOffscreenScreen(QSize(1920, 1080)); // room for the window's designed size
    kv::Application app(argc, argv);
    TestWorkspace test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_workspace.moc"
