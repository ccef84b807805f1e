// The workspace against the data service: unsaved edits are settled before the window goes
// (closed by the user or by the application quitting), and school codes with quotes stay
// inside their SQL literals.
#include "application.h"
#include "dbgrid.h"
#include "session.h"
#include "uRtcMemDataSetII.h"
#include "xsxx.h"
#include "../app/demoservice.h"
#include "../widgets/recordingprompter.h"

#include <QLabel>
#include <QLineEdit>
#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWindow>

using namespace kv;

class TestWorkspaceClose : public QObject
{
    Q_OBJECT

    std::unique_ptr<DemoService> m_service;
    std::unique_ptr<RtcClientModule> m_client;
    RecordingPrompter m_prompter;
    SchoolSession m_session;

    std::unique_ptr<Txsxxform> open(const QString &code)
    {
        m_session = {code, QString(), QStringLiteral("2")};
        auto form = std::make_unique<Txsxxform>(m_client.get(), m_session);
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get()))
            return nullptr;
        return form;
    }

    /// Types a new 学籍号 into the first student's cell as a user does; the editor stays open.
    static QString typeStudentId(Txsxxform &form, const QString &text)
    {
        DBGrid *grid = form.DBGrid3;
        const QModelIndex cell = grid->model()->index(0, 4); // "学籍号"
        grid->setFocus();
        grid->setCurrentIndex(cell);
        grid->edit(cell);
        auto *editor = qobject_cast<QLineEdit *>(grid->indexWidget(cell));
        if (!editor)
            return QString();
        editor->selectAll();
        QTest::keyClicks(editor, text);
        return grid->model()->index(0, 3).data().toString(); // "准考证号"

    }

    QString storedStudentId(const QString &kh)
    {
        return m_service->db()
            ->query(QStringLiteral("SELECT STUID FROM zxxsxx WHERE kh=?1"), {kh})
            .rows.front()[0].toString();
    }

    /// Closes the window the way the window system does when its close button is pressed.
    static void closeByUser(Txsxxform &form)
    {
        form.windowHandle()->close();
        QCoreApplication::processEvents();
    }

private slots:
    void init()
    {
        m_service = std::make_unique<DemoService>(QStringLiteral("off"));
        m_client = std::make_unique<RtcClientModule>(m_service->client());
        m_prompter = {};
        Application::instance()->setPrompter(&m_prompter);
    }

    void cleanup()
    {
        Application::instance()->clearMainForm();
        m_client.reset();
        m_service.reset();
        Application::instance()->setPrompter(nullptr);
    }

    void closingAsksAboutAnEditedStudentId_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("table"); // where the students' changes are submitted
        QTest::addColumn<bool>("closes");
        QTest::addColumn<bool>("stored");
        QTest::newRow("yes saves") << true << "zxxsxx" << true << true;
        QTest::newRow("no discards") << false << "zxxsxx" << true << false;
        QTest::newRow("no table: the window stays") << true << "" << false << false;
        QTest::newRow("server refuses: the window stays") << true << "no_such_table" << false
                                                           << false;
    }
    void closingAsksAboutAnEditedStudentId()
    {
        QFETCH(bool, answer);
        QFETCH(QString, table);
        QFETCH(bool, closes);
        QFETCH(bool, stored);
        auto form = open(QStringLiteral("10001"));
        QVERIFY(form);
        const bool saveable = !table.isEmpty();
        if (saveable) {
            form->kbmMemSQL1->setTbname(table);
            form->kbmMemSQL1->setKeyfields(QStringLiteral("kh,STUID"));
        }
        const QString kh = typeStudentId(*form, QStringLiteral("G990000000001"));
        QVERIFY(!kh.isEmpty());
        const QString before = storedStudentId(kh);

        m_prompter.answers = {answer};
        closeByUser(*form);
        QCOMPARE(m_prompter.questions,
                 QStringList(QStringLiteral("保存数据|数据未保存，保存吗？")));
        QVERIFY2(m_prompter.errors.size() == (closes ? 0 : 1),
                 qPrintable(m_prompter.errors.join('\n')));
        QCOMPARE(form->isVisible(), !closes);
        QCOMPARE(storedStudentId(kh),
                 stored ? QStringLiteral("G990000000001") : before);
        if (!closes) {
            // Closing again asks again; No lets the window go and drops the edit (with the
            // log of a refused submit).
            m_prompter.answers = {false};
            closeByUser(*form);
            QCOMPARE(m_prompter.questions.size(), 2);
            QVERIFY(!form->isVisible());
        }
        // Nothing is left to ask about when the window is released.
        form.reset();
        QCOMPARE(m_prompter.questions.size(), closes ? 1 : 2);
        QCOMPARE(storedStudentId(kh), stored ? QStringLiteral("G990000000001") : before);
    }

    void cancellingTheQuestionKeepsWindowAndEdits_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Esc") << "esc";
        QTest::newRow("the box's close button") << "close";
        QTest::newRow("取消") << "cancel";
    }
    void cancellingTheQuestionKeepsWindowAndEdits()
    {
        QFETCH(QString, how);
        Application::instance()->setPrompter(nullptr); // the real question box
        auto form = open(QStringLiteral("10001"));
        QVERIFY(form);
        form->kbmMemSQL1->setTbname(QStringLiteral("zxxsxx"));
        form->kbmMemSQL1->setKeyfields(QStringLiteral("kh,STUID"));
        const QString kh = typeStudentId(*form, QStringLiteral("G990000000003"));
        const QString before = storedStudentId(kh);

        QString asked;
        QStringList buttons;
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            asked = box->text();
            for (QAbstractButton *b : box->buttons())
                buttons << QString::number(box->standardButton(b), 16);
            if (how == QLatin1String("esc"))
                QTest::keyClick(box, Qt::Key_Escape);
            else if (how == QLatin1String("close"))
                box->close();
            else
                QTest::mouseClick(box->button(QMessageBox::Cancel), Qt::LeftButton);
        });
        closeByUser(*form);
        QCOMPARE(asked, QStringLiteral("数据未保存，保存吗？"));
        QVERIFY(buttons.contains(QString::number(QMessageBox::Cancel, 16)));
        QVERIFY(form->isVisible());
        QCOMPARE(form->DBGrid3->model()->index(0, 4).data().toString(),
                 QStringLiteral("G990000000003"));
        QCOMPARE(storedStudentId(kh), before);

        // Asked again, "否" lets the window go without the edit.
        QTimer::singleShot(0, [] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
        });
        closeByUser(*form);
        QVERIFY(!form->isVisible());
        QCOMPARE(storedStudentId(kh), before);
    }

    void closingWithoutEditsAsksNothing()
    {
        auto form = open(QStringLiteral("10001"));
        QVERIFY(form);
        closeByUser(*form);
        QVERIFY(!form->isVisible());
        QVERIFY(m_prompter.questions.isEmpty());
    }

    void quittingAsksBeforeTheWindowGoes()
    {
        auto form = open(QStringLiteral("10001"));
        QVERIFY(form);
        Application::instance()->formCreated(form.get());
        typeStudentId(*form, QStringLiteral("G990000000002"));
        // The save fails (the students have no table name): the quit is called off and the
        // run goes on until it is ended from outside.
        m_prompter.answers = {true};
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QTimer::singleShot(2000, qApp, [] { QCoreApplication::exit(7); });
        QCOMPARE(QCoreApplication::exec(), 7);
        QCOMPARE(m_prompter.questions,
                 QStringList(QStringLiteral("保存数据|数据未保存，保存吗？")));
        QVERIFY(form->isVisible());

        // Answered No, the quit goes through at once.
        m_prompter.answers = {false};
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QTimer::singleShot(2000, qApp, [] { QCoreApplication::exit(7); });
        QCOMPARE(QCoreApplication::exec(), 0);
        QCOMPARE(m_prompter.questions.size(), 2);
        QVERIFY(!form->isVisible());
    }

    void schoolCodeWithQuotesStaysOneValue()
    {
        // A school whose code holds a quote: both queries find it and its students.
        m_service->db()->executeScript(QStringLiteral(
            "UPDATE qxzxxxxx SET school_code='10''9', groupid='10''9' WHERE school_code='10001';"
            "UPDATE zxxsxx SET groupid='10''9' WHERE groupid='10001';"));
        auto form = open(QStringLiteral("10'9"));
        QVERIFY(form);
        QVERIFY2(m_prompter.errors.isEmpty(), qPrintable(m_prompter.errors.join('\n')));
        QVERIFY(form->xxxx->sql().contains(QStringLiteral(" and  school_code='10''9' and ")));
        QVERIFY(form->kbmMemSQL1->sql().contains(QStringLiteral(" where   GROUPID='10''9' and ")));
        QCOMPARE(form->kbmMemSQL1->RecordCount(), 46);

        // A code that would widen the query finds nothing and is named as typed.
        m_prompter = {};
        const QString widening = QStringLiteral("x' or '1'='1");
        form = open(widening);
        QVERIFY(form);
        QVERIFY(form->xxxx->sql().contains(QStringLiteral("school_code='x'' or ''1''=''1'")));
        QCOMPARE(form->xxxx->RecordCount(), 0);
        QCOMPARE(m_prompter.errors, QStringList(QStringLiteral("未找到编码为：") + widening
                                                + QStringLiteral("的学校信息！")));
    }
};

int main(int argc, char **argv)
{
    kv::Application app(argc, argv);
    TestWorkspaceClose test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_workspaceclose.moc"
