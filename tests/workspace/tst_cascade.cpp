/*
 * Drives the school workspace window against a DemoService-backed client. Each test gets a fresh
 * service in init, opens the window through open for a school code and level, and checks several
 * things: which tables it picked, the SQL it built, the students it loaded and the summary texts.
 * The expected student rows come straight from the service database through studentsOf, so the
 * checks follow whatever the demo data holds. m_selects counts the SELECT calls seen by the
 * service call log, which lets a test assert how many loads one step caused. Errors the window
 * reports are collected in the prompter installed in init.
 */
#include "application.h"
#include "controls.h"
#include "dbgrid.h"
#include "kverror.h"
#include "session.h"
#include "uRtcMemDataSetII.h"
#include "xsxx.h"
#include "../app/demoservice.h"
#include "../widgets/recordingprompter.h"

#include <QLabel>
#include <QTest>

#include <atomic>

using namespace kv;

/// The workspace's loading of the school and its students against the data service.
class TestCascade : public QObject
{
    Q_OBJECT

    std::unique_ptr<DemoService> m_service;
    std::unique_ptr<RtcClientModule> m_client;
    RecordingPrompter m_prompter;
    SchoolSession m_session;
    // Shared with the call-log callback, which captures it by value. The counter therefore stays
    // alive as long as the service holds the callback, even after init replaces the member for the
    // next test.
    std::shared_ptr<std::atomic<int>> m_selects;

    // Stores the session before constructing the window and hands it to the constructor. Showing
    // the window runs the school and student loading, so every effect the tests check is already
    // in place when this returns.
    std::unique_ptr<Txsxxform> open(const QString &code, const QString &level)
    {
        m_session = {code, QString(), level};
        auto form = std::make_unique<Txsxxform>(m_client.get(), m_session);
        form->show();
        return form;
    }

    // What the database says the window should show: the number of students and the names of the
    // first and last in the window's own order.
    struct Expected
    {
        int count;
        QString first, last;
    };
    // Repeats the window's student filter (group id equal to the school code, isselected2=1, the
    // demo project) and its order (MONITORNAME_art, then orderby_art). This way first and last
    // match the first and last rows the window loads.
    Expected studentsOf(const QString &table, const QString &code)
    {
        const ResultSet rows = m_service->db()->query(
            QStringLiteral("SELECT NAME FROM %1 WHERE groupid=?1 AND isselected2=1 AND "
                           "prj_id=?2 ORDER BY MONITORNAME_art, orderby_art").arg(table),
            {code, QString::fromLatin1(demoProjectId)});
        // front() and back() are undefined on an empty vector, so no students gives a count of 0
        // and empty names.
        if (rows.rows.empty())
            return {0, {}, {}};
        return {int(rows.rows.size()), rows.rows.front()[0].toString(),
                rows.rows.back()[0].toString()};
    }

private slots:
    // A new service for each test, so that the UPDATE and INSERT statements run by other tests
    // never reach this one's data.
    void init()
    {
        // The service lets any school be read, so that every level can be looked at.
        m_service = std::make_unique<DemoService>(QStringLiteral("off"));
        m_selects = std::make_shared<std::atomic<int>>(0);
        // Only SELECT calls are counted; any other call kind the service logs leaves the counter
        // alone.
        m_service->service->setCallLog([count = m_selects](const CallLogEntry &e) {
            if (e.call == QLatin1String("SELECT"))
                ++*count;
        });
        m_client = std::make_unique<RtcClientModule>(m_service->client());
        // Clears the errors, answers and questions that the previous test recorded.
        m_prompter = {};
        Application::instance()->setPrompter(&m_prompter);
    }

    void cleanup()
    {
        // The client is released before the service it was made from, and the prompter is detached
        // last.
        m_client.reset();
        m_service.reset();
        Application::instance()->setPrompter(nullptr);
    }

    // Columns: school code, level, expected school table, expected student table and status-bar
    // summary. Level "2" reads qxzxxxxx/zxxsxx and level "1" reads qxxxxxxx/xxxsxx. An empty level
    // falls to the same pair as "1".
    void levelsReadTheirOwnTables_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("schoolTable");
        QTest::addColumn<QString>("studentTable");
        QTest::addColumn<QString>("summary");
        QTest::newRow("middle") << "10001" << "2" << "qxzxxxxx" << "zxxsxx"
                                << QStringLiteral("城关区——城关区第一中学——共：46人");
        QTest::newRow("primary") << "20001" << "1" << "qxxxxxxx" << "xxxsxx"
                                 << QStringLiteral("城关区——城关区第一小学——共：33人");
        QTest::newRow("any other level") << "20002" << "" << "qxxxxxxx" << "xxxsxx"
                                         << QStringLiteral("七里河区——七里河区建设路小学——共：27人");
    }
    void levelsReadTheirOwnTables()
    {
        QFETCH(QString, code);
        QFETCH(QString, level);
        QFETCH(QString, schoolTable);
        QFETCH(QString, studentTable);
        QFETCH(QString, summary);
        const auto form = open(code, level);
        QVERIFY2(m_prompter.errors.isEmpty(), qPrintable(m_prompter.errors.join('\n')));
        // xxtb and xstb are globals that the window sets while loading. They must agree with the
        // tables the datasets name.
        QCOMPARE(xxtb, schoolTable);
        QCOMPARE(xstb, studentTable);
        QCOMPARE(form->xxxx->tbname(), schoolTable);
        QCOMPARE(form->xsxx->tbname(), studentTable);
        // The exact SQL text, doubled spaces included. The project id and school code are written
        // into the text rather than bound, so any change of spacing or quoting breaks this
        // comparison.
        QCOMPARE(form->xxxx->sql(),
                 QStringLiteral("select   SELECTEDCOUNT,SX_SELECTEDCOUNT,school_name,region_name,"
                                "groupid,region_code,school_code,PWD from ")
                     + schoolTable + QStringLiteral(" where     prj_id='650e581bf30fa7862979e69f'"
                                                    " and  school_code='")
                     + code + QStringLiteral("' and isselected>0"));
        QCOMPARE(form->kbmMemSQL1->sql(),
                 QStringLiteral("select groupid,STUID,EXAMROOMSEATNUM,STDENT_NO,NAME,kh,BZ,"
                                "MONITORNUM,MONITORNAME,orderby,MONITORNAME_art,orderby_art,BZ,"
                                "GENDER,SCHOOL_NAME, STDENT_CLASS1,wj_url from ")
                     + studentTable + QStringLiteral(" where   GROUPID='") + code
                     + QStringLiteral("' and isselected2=1  and prj_id='650e581bf30fa7862979e69f'"
                                      " order by MONITORNAME_art,orderby_art"));

        const Expected students = studentsOf(studentTable, code);
        QCOMPARE(form->kbmMemSQL1->RecordCount(), students.count);
        QCOMPARE(form->StatusBar1->panelText(), summary);
        // Label1 is the status-bar summary with a trailing period.
        QCOMPARE(form->Label1->text(), summary + QStringLiteral("."));
        QCOMPARE(form->Label2->text(), QStringLiteral("第一个人姓名：《") + students.first
                     + QStringLiteral("》；最后一个《") + students.last + QStringLiteral("》"));
        // RecNo is 1-based and the cursor is left on the last row. For the "middle" row that means
        // RecNo 46 with 46 students.
        QCOMPARE(form->kbmMemSQL1->RecNo(), students.count); // left on the last student
        QCOMPARE(form->DBGrid3->model()->rowCount(), students.count);
        // The students live only in kbmMemSQL1; the xsxx and jcsxx datasets are never opened.
        QVERIFY(!form->xsxx->Active() && !form->jcsxx->Active());
        // Exactly two SELECTs: one for the school row and one for its students.
        QCOMPARE(*m_selects, 2);
    }

    // A school with no selected students still gets a summary ending in 0. Label2 keeps its
    // brackets with nothing between them, and the grid is empty.
    void schoolWithoutStudents()
    {
        const auto form = open(QStringLiteral("10003"), QStringLiteral("2"));
        QVERIFY(m_prompter.errors.isEmpty());
        QCOMPARE(form->StatusBar1->panelText(), QStringLiteral("西固区——西固区第三中学——共：0人"));
        QCOMPARE(form->Label1->text(), QStringLiteral("西固区——西固区第三中学——共：0人."));
        QCOMPARE(form->Label2->text(), QStringLiteral("第一个人姓名：《》；最后一个《》"));
        QCOMPARE(form->DBGrid3->model()->rowCount(), 0);
    }

    // Zero rows and two rows both fail the lookup. "missing" has no school at all, and "twice"
    // gets a second copy of school 10002 so the school query returns two rows.
    void schoolNotFoundOrTwice_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("duplicate");
        QTest::addColumn<int>("rows");
        QTest::newRow("missing") << "99999" << false << 0;
        QTest::newRow("twice") << "10002" << true << 2;
    }
    void schoolNotFoundOrTwice()
    {
        QFETCH(QString, code);
        QFETCH(bool, duplicate);
        QFETCH(int, rows);
        // The copy's _id is the original prefixed with 'dup', so the row is a distinct record
        // carrying the same school code and project.
        if (duplicate)
            m_service->db()->execute(QStringLiteral(
                "INSERT INTO qxzxxxxx (_id, prj_id, school_code, school_name, groupid,"
                " region_code, region_name, isselected) SELECT 'dup' || _id, prj_id,"
                " school_code, school_name, groupid, region_code, region_name, isselected"
                " FROM qxzxxxxx WHERE school_code='10002' AND prj_id='650e581bf30fa7862979e69f'"));
        const auto form = open(code, QStringLiteral("2"));
        // Both cases give the same not-found message: the window only goes on when the school
        // query returns a single row.
        QCOMPARE(m_prompter.errors, QStringList(QStringLiteral("未找到编码为：") + code
                                                + QStringLiteral("的学校信息！")));
        QVERIFY(form->isVisible());
        QVERIFY(form->xxxx->Active());
        QCOMPARE(form->xxxx->RecordCount(), rows);
        // No AfterScroll handler is attached, so later moves on the school dataset load no
        // students.
        QVERIFY(!form->xxxx->AfterScroll);
        QVERIFY(!form->kbmMemSQL1->Active());
        QVERIFY(form->Label1->text().isEmpty() && form->Label2->text().isEmpty());
        QVERIFY(form->StatusBar1->panelText().isEmpty());
        QVERIFY(form->xxxx->tbname().isEmpty() && form->xsxx->tbname().isEmpty());
        // Only the school query ran; the student query was never reached.
        QCOMPARE(*m_selects, 1);
    }

    // Every call raises an exception carrying the given message. The window wraps that message in
    // its own prompt and opens no dataset, and the progress bar is hidden again afterwards.
    void failingQueryEndsTheShowStep()
    {
        m_service->service->setForcedReply(ForcedReply::Exception, QStringLiteral("库已关闭"));
        const auto form = open(QStringLiteral("10001"), QStringLiteral("2"));
        QCOMPARE(m_prompter.errors,
                 QStringList(QStringLiteral("打开远程数据错误失败,失败信息:\r库已关闭。")));
        QVERIFY(form->isVisible());
        QVERIFY(!form->xxxx->Active() && !form->kbmMemSQL1->Active());
        QVERIFY(form->Label1->text().isEmpty() && form->StatusBar1->panelText().isEmpty());
        QVERIFY(form->xxxx->tbname().isEmpty());
        QVERIFY(form->StatusBar1->progressBar()->isHidden());
    }

    // ForcedReply::True answers with success but no table. Reading the school query's record count
    // then raises the closed-dataset error, which the prompter records with a period appended.
    void plainSuccessLeavesTheTableClosed()
    {
        const QString closed = QStringLiteral("Cannot perform this operation on a closed dataset");
        // The school query: the show step ends at its count.
        m_service->service->setForcedReply(ForcedReply::True);
        auto form = open(QStringLiteral("10001"), QStringLiteral("2"));
        QCOMPARE(m_prompter.errors, QStringList(closed + QLatin1Char('.')));
        QVERIFY(form->isVisible() && !form->xxxx->Active() && !form->xxxx->AfterScroll);
        QVERIFY(form->Label1->text().isEmpty() && form->StatusBar1->panelText().isEmpty());

        // The student query: the count is not read, so the summary is not rewritten.
        m_service->service->setForcedReply(ForcedReply::None);
        form = open(QStringLiteral("10001"), QStringLiteral("2"));
        const QString panel = form->StatusBar1->panelText();
        const QString label1 = form->Label1->text();
        QCOMPARE(panel, QStringLiteral("城关区——城关区第一中学——共：46人"));
        // With True forced again, moving onto the school reruns the student load. Its reply has no
        // table, so reading the count throws.
        m_service->service->setForcedReply(ForcedReply::True);
        try {
            form->xxxx->First();
            QFAIL("the student count of a closed table was read");
        } catch (const Error &e) {
            QCOMPARE(QString::fromUtf8(e.what()), closed);
        }
        QVERIFY(!form->kbmMemSQL1->Active());
        // The failed reload did not rewrite the summary left by the earlier good load.
        QCOMPARE(form->StatusBar1->panelText(), panel);
        QCOMPARE(form->Label1->text(), label1);
    }

    // Moving among the students never queries the service. Moving onto the school row reloads the
    // students even when it is the same row.
    void everyMoveOntoTheSchoolReloadsTheStudents()
    {
        const auto form = open(QStringLiteral("10001"), QStringLiteral("2"));
        const QString label2 = form->Label2->text();
        // Moving within the students changes nothing of the summary.
        form->kbmMemSQL1->First();
        form->DBGrid3->selectRow(3);
        // selectRow takes a 0-based row and RecNo is 1-based, so grid row 3 is record 4.
        QCOMPARE(form->kbmMemSQL1->RecNo(), 4);
        QCOMPARE(form->Label2->text(), label2);
        QCOMPARE(*m_selects, 2);

        // Deselects the students whose orderby_art is even, so the reload must show fewer than 46.
        m_service->db()->execute(QStringLiteral("UPDATE zxxsxx SET isselected2=0 WHERE "
                                                "groupid='10001' AND orderby_art % 2 = 0"));
        const Expected students = studentsOf(QStringLiteral("zxxsxx"), QStringLiteral("10001"));
        QVERIFY(students.count < 46);
        form->xxxx->First();
        // A third SELECT: the reload caused by First.
        QCOMPARE(*m_selects, 3);
        QCOMPARE(form->kbmMemSQL1->RecordCount(), students.count);
        QCOMPARE(form->Label1->text(), QStringLiteral("城关区——城关区第一中学——共：%1人.")
                                           .arg(students.count));
        QCOMPARE(form->Label2->text(), QStringLiteral("第一个人姓名：《") + students.first
                     + QStringLiteral("》；最后一个《") + students.last + QStringLiteral("》"));
    }

    void destroyingTheWindowDoesNotReload()
    {
        auto form = open(QStringLiteral("10001"), QStringLiteral("2"));
        QCOMPARE(*m_selects, 2);
        // The handler that reloads on each move is attached; destroying the window must still not
        // fire it.
        QVERIFY(form->xxxx->AfterScroll);
        form.reset();
        QCOMPARE(*m_selects, 2);
    }

    // Records progress values only while the bar is visible. A load must pass through more than
    // two steps, reach 100 and hide the bar afterwards.
    void progressShowsDuringLoadsOnly()
    {
        SchoolSession session{QStringLiteral("10001"), QString(), QStringLiteral("2")};
        // Built by hand rather than through open, so the listener is connected before show starts
        // the loading.
        Txsxxform form(m_client.get(), session);
        QList<int> values; // while the bar is shown
        connect(form.StatusBar1->progressBar(), &QProgressBar::valueChanged, [&](int v) {
            if (form.StatusBar1->progressBar()->isVisible())
                values << v;
        });
        form.show();
        QVERIFY(values.size() > 2);
        QCOMPARE(*std::max_element(values.begin(), values.end()), 100);
        QVERIFY(form.StatusBar1->progressBar()->isHidden());
        QCOMPARE(form.StatusBar1->panelText(), QStringLiteral("城关区——城关区第一中学——共：46人"));
    }
};

int main(int argc, char **argv)
{
    // The application object must exist before the tests run, because init installs the prompter
    // through Application::instance().
    kv::Application app(argc, argv);
    TestCascade test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_cascade.moc"
