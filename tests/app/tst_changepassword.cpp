/*
 * Drives the password-change dialog and the exam-project setting through the real login window,
 * against a DemoService that is built fresh for each test. init creates the service and a Tbasedb
 * client aimed at it, installs that client as the global basedb, and puts in a recording prompter.
 * cleanup takes these down in reverse order. signIn and closeWorkspace wrap the login flow and the
 * application's main form, so one test can sign in several times. The tests check what the dialog
 * says and whether a later sign-in needs the new password.
 */
#include "application.h"
#include "basedb.h"
#include "changepassword.h"
#include "controls.h"
#include "dbgrid.h"
#include "demoservice.h"
#include "frm_login.h"
#include "ribbon.h"
#include "xsxx.h"
#include "../widgets/recordingprompter.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace kv;

/// "修改密码" on the workspace, typed as a user types it, against the data service as the
/// program runs it; and the workspace's exam project from the settings.
class TestChangePassword : public QObject
{
    Q_OBJECT

    std::unique_ptr<DemoService> m_service;
    // The test owns the client. The global basedb only points at it, so cleanup sets that pointer
    // to null before this is released.
    std::unique_ptr<Tbasedb> m_basedb;
    // Catches the messages the application would show in boxes, so the tests can check for no
    // error or for the exact sign-in error.
    RecordingPrompter m_prompter;

    Application *app() { return Application::instance(); }

    // Signs in through a fresh login window; the workspace it opened, or null.
    Txsxxform *signIn(const QString &account, const QString &password)
    {
        // The window deletes itself when closed. It is also stored in the global frm_login for the
        // application code.
        auto *login = new Tfrm_login;
        frm_login = login;
        login->setAttribute(Qt::WA_DeleteOnClose);
        app()->formCreated(login);
        login->show();
        login->edt_usr->setText(account);
        login->edt_pwd->setText(password);
        // The click signs in before it returns. On success the application has already made the
        // workspace its main form, which the cast below picks up.
        QTest::mouseClick(login->AdvSmoothButton1, Qt::LeftButton);
        auto *workspace = qobject_cast<Txsxxform *>(app()->mainForm());
        // A failed sign-in leaves the login window open and nothing else closes it, so it is
        // deleted here and the next signIn starts clean.
        if (!workspace)
            delete login;
        // Runs pending deferred deletes now, such as the login window deleting itself after a
        // successful sign-in, before the test goes on.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return workspace;
    }
    void closeWorkspace()
    {
        QWidget *main = app()->mainForm();
        // The main form is detached before it is deleted, so the application keeps no dangling
        // pointer. With no workspace open, main is null and the delete does nothing.
        app()->clearMainForm();
        delete main;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Types into the dialog's three boxes (Tab between them) and presses Enter.
    static void type(ChangePasswordDialog *d, const QString &oldPassword,
                     const QString &newPassword, const QString &repeat)
    {
        // keyClicks appends to whatever text is there, so each case first empties the three boxes.
        for (QLineEdit *e : {d->oldEdit, d->newEdit, d->repeatEdit})
            e->clear();
        d->oldEdit->setFocus();
        QTest::keyClicks(d->oldEdit, oldPassword);
        QTest::keyClick(d->oldEdit, Qt::Key_Tab);
        // Typing goes to whatever holds focus after each Tab, so this also depends on the tab
        // order being old, new, repeat. A different order would put text in the wrong box.
        QTest::keyClicks(QApplication::focusWidget(), newPassword);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClicks(QApplication::focusWidget(), repeat);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    }

private slots:
    void init()
    {
        m_service = std::make_unique<DemoService>();
        m_basedb = std::make_unique<Tbasedb>(m_service->client());
        basedb = m_basedb.get();
        m_prompter = {};
        app()->setPrompter(&m_prompter);
        // Makes sure the workspace that signIn casts comes from this test's sign-in, not from an
        // earlier main form.
        app()->clearMainForm();
    }
    void cleanup()
    {
        // Windows go first, then the client, then the service it talks to.
        closeWorkspace();
        basedb = nullptr;
        m_basedb.reset();
        m_service.reset();
        app()->setPrompter(nullptr);
    }

    void changedFromTheWorkspace()
    {
        Txsxxform *workspace = signIn(QStringLiteral("zx10001"), QStringLiteral("demo2023"));
        QVERIFY(workspace);
        QCOMPARE(workspace->passwordButton->text(), QStringLiteral("修改密码"));
        QTest::mouseClick(workspace->passwordButton, Qt::LeftButton);
        ChangePasswordDialog *d = workspace->passwordDialog;
        QVERIFY(d && d->isVisible());
        QCOMPARE(d->windowTitle(), QStringLiteral("修改密码"));
        QVERIFY(d->ruleLabel->text().contains(QStringLiteral("至少 8 位")));
        // QTest key events reach the focus widget only once the dialog is the active window.
        QVERIFY(QTest::qWaitForWindowActive(d));

        // Each problem is said in the dialog and nothing is sent.
        const struct
        {
            // said is the text expected in the status label. All six entries are refused. The last
            // one fails on the server because its old password is wrong.
            const char *oldPassword, *newPassword, *repeat, *said;
        } cases[] = {
            {"demo2023", "Autumn2024", "Autumn2025", "两次输入的新密码不一致"},
            {"demo2023", "short1", "short1", "新密码太简单"},
            {"demo2023", "onlyletters", "onlyletters", "新密码太简单"},
            {"demo2023", "12345678", "12345678", "新密码太简单"},
            {"", "Autumn2024", "Autumn2024", "请输入原密码"},
            {"wrong2023", "Autumn2024", "Autumn2024", "修改密码失败：原密码不正确"},
        };
        for (const auto &c : cases) {
            type(d, QString::fromUtf8(c.oldPassword), QString::fromUtf8(c.newPassword),
                 QString::fromUtf8(c.repeat));
            QVERIFY2(d->statusLabel->text().contains(QString::fromUtf8(c.said)),
                     qPrintable(d->statusLabel->text()));
            // changed() stays false while no change has gone through.
            QVERIFY(!d->changed());
        }

        type(d, QStringLiteral("demo2023"), QStringLiteral("Autumn2024"),
             QStringLiteral("Autumn2024"));
        QCOMPARE(d->statusLabel->text(), QStringLiteral("密码已修改，下次登录请使用新密码。"));
        QVERIFY(d->changed());
        // After a success the OK button is hidden and the other button reads "关闭", so Enter now
        // closes the dialog as accepted.
        QVERIFY(d->okButton->isHidden());
        QCOMPARE(d->closeButton->text(), QStringLiteral("关闭"));
        QTest::keyClick(d, Qt::Key_Return);
        QVERIFY(!d->isVisible());
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Once deferred deletes have run, the workspace's passwordDialog pointer is null.
        QVERIFY(!workspace->passwordDialog);
        QVERIFY(m_prompter.errors.isEmpty());
        closeWorkspace();

        // The next sign-in needs the new password.
        QVERIFY(!signIn(QStringLiteral("zx10001"), QStringLiteral("demo2023")));
        // The failed sign-in shows exactly one error. The sign-in with the new password adds none.
        QCOMPARE(m_prompter.errors, QStringList(QStringLiteral("错误的账号或密码！")));
        QVERIFY(signIn(QStringLiteral("zx10001"), QStringLiteral("Autumn2024")));
    }

    void projectFromTheSettings()
    {
        // The demo database holds five sampled students of 10001 in another project.
        basedb->examProject = QStringLiteral("64f0c1a2b3c4d5e6f7a8b9c0");
        // examProject is set on the client before the sign-in, and nowprjid shows the workspace
        // took it. The grid then holds the five rows of that project.
        Txsxxform *workspace = signIn(QStringLiteral("zx10001"), QStringLiteral("demo2023"));
        QVERIFY(workspace);
        QCOMPARE(workspace->nowprjid, QStringLiteral("64f0c1a2b3c4d5e6f7a8b9c0"));
        QCOMPARE(workspace->DBGrid3->model()->rowCount(), 5);
        closeWorkspace();

        // With an empty setting the workspace falls back to defaultExamProject, and the grid shows
        // 46 rows for the same account.
        basedb->examProject.clear();
        workspace = signIn(QStringLiteral("zx10001"), QStringLiteral("demo2023"));
        QVERIFY(workspace);
        QCOMPARE(workspace->nowprjid, QString::fromLatin1(defaultExamProject));
        QCOMPARE(workspace->DBGrid3->model()->rowCount(), 46);
    }
};

int main(int argc, char **argv)
{
    // The application object is created before the test object, so the tests' widgets and
    // Application::instance() have an application.
    kv::Application app(argc, argv);
    TestChangePassword test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_changepassword.moc"
