/*
 * Drives the login window with real clicks against a demo data service and checks what the
 * application does with each outcome. init() gives every test a fresh service, a Tbasedb on that
 * service's client, an empty recording prompter and a shown login window registered as the main
 * form, and cleanup() tears them down in the opposite order. A refused attempt must leave the
 * login window as main form with both fields as typed and no school data in basedb. A good attempt
 * must fill basedb, make the student workspace the main form and let the login window delete
 * itself. The last two tests run the event loop to show that closing the main window ends the run
 * with exit code 0.
 */
#include "application.h"
#include "basedb.h"
#include "controls.h"
#include "datasource.h"
#include "dbgrid.h"
#include "demoservice.h"
#include "frm_login.h"
#include "uRtcMemDataSetII.h"
#include "xsxx.h"
#include "../widgets/recordingprompter.h"

#include <QLabel>
#include <QTest>
#include <QTimer>

using namespace kv;

/// Signing in through the login window against the data service as the program runs it.
class TestSignIn : public QObject
{
    Q_OBJECT

    std::unique_ptr<DemoService> m_service;
    // Owned here but also published through the global basedb pointer in init(), which is what the
    // sign-in and workspace code read.
    std::unique_ptr<Tbasedb> m_basedb;
    // Collects the error texts the application reports; reset before each test so every comparison
    // sees only that test's messages.
    RecordingPrompter m_prompter;
    // A QPointer because the window is set to delete itself on close, and the good sign-in test
    // checks isNull() once deferred deletions have run.
    QPointer<Tfrm_login> m_login;

    Application *app() { return Application::instance(); }

    // The whole attempt, server round trip included, is over when the click returns, so callers
    // check the outcome right after.
    void signIn(const QString &account, const QString &password)
    {
        m_login->edt_usr->setText(account);
        m_login->edt_pwd->setText(password);
        QTest::mouseClick(m_login->AdvSmoothButton1, Qt::LeftButton);
    }

    // Expects exactly one error with the given text, the login window still main and visible, the
    // typed account and password kept, and no school code, name or type filled in.
    void expectRefused(const QString &account, const QString &password, const QString &error)
    {
        QCOMPARE(m_prompter.errors, QStringList(error));
        QCOMPARE(app()->mainForm(), m_login.data());
        QVERIFY(m_login->isVisible());
        QCOMPARE(m_login->edt_usr->text(), account);
        QCOMPARE(m_login->edt_pwd->text(), password);
        QVERIFY(basedb->school_code.isEmpty() && basedb->school_name.isEmpty()
                && basedb->schooltype.isEmpty());
    }

private slots:
    void init()
    {
        // The service comes first because Tbasedb is built on its client; cleanup resets them in
        // the reverse order.
        m_service = std::make_unique<DemoService>();
        m_basedb = std::make_unique<Tbasedb>(m_service->client());
        basedb = m_basedb.get();
        m_prompter = {};
        app()->setPrompter(&m_prompter);
        // Clears any main form so the login window registered below is what mainForm() returns in
        // the checks.
        app()->clearMainForm();
        m_login = new Tfrm_login;
        frm_login = m_login;
        m_login->setAttribute(Qt::WA_DeleteOnClose);
        app()->formCreated(m_login);
        m_login->show();
    }

    void cleanup()
    {
        // After a good sign-in the main form is the workspace, not the login window; it is deleted
        // here, and the login window is deleted separately so neither is deleted twice.
        QWidget *main = app()->mainForm();
        app()->clearMainForm();
        if (main != m_login)
            delete main;
        delete m_login;
        // Runs pending deleteLater deletions now, before basedb and the service are released
        // below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        basedb = nullptr;
        m_basedb.reset();
        m_service.reset();
        app()->setPrompter(nullptr);
    }

    void refused_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("password");
        // All six rows expect the same single message as a plain wrong password.
        QTest::newRow("wrong password") << "zx10001" << "demo2024";
        QTest::newRow("empty fields") << "" << "";
        // The quotes are matched as part of the account text, so no account is found.
        QTest::newRow("quote in account") << "zx10001' or '1'='1" << "demo2023";
        // These three use the correct demo password and are still refused: an account held by more
        // than one record, one with a different tag after the code, and one at primary level.
        QTest::newRow("duplicated account") << "zx10004" << "demo2023";
        QTest::newRow("other creator tag") << "zx10002old" << "demo2023";
        QTest::newRow("primary level") << "xx20001" << "demo2023";
    }
    void refused()
    {
        QFETCH(QString, account);
        QFETCH(QString, password);
        signIn(account, password);
        expectRefused(account, password, QStringLiteral("错误的账号或密码！"));
    }

    void failingServer_data()
    {
        QTest::addColumn<int>("reply");
        QTest::addColumn<QString>("error");
        // A server exception appends its text after the fixed prefix and a line break; a false
        // reply gives the prefix alone with a full stop.
        QTest::newRow("server error") << int(ForcedReply::Exception)
                                      << QStringLiteral("打开远程数据错误失败,失败信息:\r库不可用。");
        QTest::newRow("false") << int(ForcedReply::False)
                               << QStringLiteral("打开远程数据错误失败。");
        // A plain success leaves the accounts closed: counting them is the table's error.
        QTest::newRow("plain success")
            << int(ForcedReply::True)
            << QStringLiteral("Cannot perform this operation on a closed dataset.");
    }
    void failingServer()
    {
        QFETCH(int, reply);
        QFETCH(QString, error);
        // Every following reply is forced to the row's kind; the text is what an exception reply
        // carries.
        m_service->service->setForcedReply(ForcedReply(reply), QStringLiteral("库不可用"));
        signIn(QStringLiteral("zx10001"), QStringLiteral("demo2023"));
        expectRefused(QStringLiteral("zx10001"), QStringLiteral("demo2023"), error);
    }

    // Only the start of the message is fixed; the full text is printed if the check fails.
    void serverGone()
    {
        m_service->service->stop();
        signIn(QStringLiteral("zx10001"), QStringLiteral("demo2023"));
        QCOMPARE(m_prompter.errors.size(), 1);
        QVERIFY2(m_prompter.errors.first().startsWith(QStringLiteral("连接数据服务器失败")),
                 qPrintable(m_prompter.errors.first()));
        QCOMPARE(app()->mainForm(), m_login.data());
        QVERIFY(basedb->school_code.isEmpty());
    }

    void goodSignInHandsOverToTheWorkspace()
    {
        // A refused attempt first: the next click starts again and succeeds.
        signIn(QStringLiteral("zx10001"), QStringLiteral("wrong"));
        // The second click adds no message, so the prompter still holds only the first refusal.
        QCOMPARE(m_prompter.errors.size(), 1);
        signIn(QStringLiteral("zx10001"), QStringLiteral("demo2023"));
        QVERIFY2(m_prompter.errors == QStringList(QStringLiteral("错误的账号或密码！")),
                 qPrintable(m_prompter.errors.join(QStringLiteral(" | "))));

        // The demo account's school: code 10001, type 2.
        QCOMPARE(basedb->school_code, QStringLiteral("10001"));
        QCOMPARE(basedb->school_name, QStringLiteral("城关区第一中学"));
        QCOMPARE(basedb->schooltype, QStringLiteral("2"));

        auto *workspace = qobject_cast<Txsxxform *>(app()->mainForm());
        QVERIFY(workspace);
        QVERIFY(workspace->isVisible());
        // At this point the login window is only hidden; its deletion is deferred until posted
        // events are sent, and frm_login is cleared along with it.
        QVERIFY(m_login && !m_login->isVisible()); // released once the click has been handled
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(m_login.isNull());
        QCOMPARE(frm_login, nullptr);

        // What the workspace shows, against the database read independently.
        const auto db = m_service->db();
        // The same filter and order the workspace is expected to use, read straight from the
        // service database so the check does not rely on the grid.
        const ResultSet students = db->query(
            QStringLiteral("SELECT groupid, STDENT_CLASS1, NAME, kh, STUID FROM zxxsxx "
                           "WHERE groupid='10001' AND isselected2=1 AND prj_id=?1 "
                           "ORDER BY MONITORNAME_art, orderby_art"),
            {QString::fromLatin1(demoProjectId)});
        QCOMPARE(int(students.rows.size()), 46);
        // Column 2 is NAME; the label names the first and the last student in this order.
        const QString first = students.rows.front()[2].toString();
        const QString last = students.rows.back()[2].toString();
        QCOMPARE(workspace->Label1->text(), QStringLiteral("城关区——城关区第一中学——共：46人."));
        QCOMPARE(workspace->StatusBar1->panelText(),
                 QStringLiteral("城关区——城关区第一中学——共：46人"));
        QCOMPARE(workspace->Label2->text(), QStringLiteral("第一个人姓名：《") + first
                     + QStringLiteral("》；最后一个《") + last + QStringLiteral("》"));

        QAbstractItemModel *grid = workspace->DBGrid3->model();
        QCOMPARE(grid->rowCount(), 46);
        // Only the first and last rows are compared, each across the five selected columns.
        for (int r : {0, 45})
            for (int c = 0; c < 5; ++c)
                QCOMPARE(grid->index(r, c).data().toString(), students.rows[r][c].toString());
        QCOMPARE(workspace->DBGrid3->currentIndex().row(), 45); // left on the last student
        QVERIFY(workspace->StatusBar1->progressBar()->isHidden());

        // Closing the workspace, the main window now, ends the run.
        bool timedOut = false;
        // The close is queued so it runs inside exec(); if it does not end the loop, the 5000 ms
        // timer exits with 1 and both checks below fail.
        QTimer::singleShot(0, workspace, &QWidget::close);
        QTimer::singleShot(5000, [&] {
            timedOut = true;
            app()->exit(1);
        });
        QCOMPARE(app()->exec(), 0);
        QVERIFY(!timedOut);
    }

    void closingTheLoginWindowEndsTheRun()
    {
        bool timedOut = false;
        // Same pattern as above: closing the login window, the main form here, must end the loop
        // with 0 before the timer fires.
        QTimer::singleShot(0, m_login, &QWidget::close);
        QTimer::singleShot(5000, [&] {
            timedOut = true;
            app()->exit(1);
        });
        QCOMPARE(app()->exec(), 0);
        QVERIFY(!timedOut);
    }
};

int main(int argc, char **argv)
{
    // The application object must exist before the tests run, as they reach it through
    // Application::instance().
    kv::Application app(argc, argv);
    TestSignIn test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_signin.moc"
