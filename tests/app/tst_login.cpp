/*
 * Checks the login window's fixed layout, captions and tab order. Also checks that userQuery
 * builds its SQL with the account as a quoted literal. The two test slots share no state, and the
 * _data slot supplies the rows for the query test.
 */
#include "application.h"
#include "basedb.h"
#include "controls.h"
#include "frm_login.h"
#include "kverror.h"
#include "../widgets/recordingprompter.h"

#include <QTest>

using namespace kv;

class TestLogin : public QObject
{
    Q_OBJECT
private slots:
    void layout()
    {
        Tfrm_login form;
        QCOMPARE(form.windowTitle(), QStringLiteral("登     录"));
        // The sizes and positions are exact pixel values, so a change to the form's layout must
        // update them here too.
        QCOMPARE(form.size(), QSize(353, 239));
        QCOMPARE(form.AdvSmoothLabel1->geometry(), QRect(0, 10, 353, 41));
        QCOMPARE(form.AdvSmoothLabel1->font().pixelSize(), 17);
        QVERIFY(form.AdvSmoothLabel1->font().bold());
        QVERIFY(!form.AdvSmoothLabel1->text().isEmpty());
        QCOMPARE(form.edt_usr->geometry().topLeft(), QPoint(96, 72));
        QCOMPARE(form.edt_usr->width(), 185);
        QCOMPARE(form.edt_usr->editLabel()->text(), QStringLiteral("账号："));
        QCOMPARE(form.edt_pwd->geometry().topLeft(), QPoint(96, 120));
        QCOMPARE(form.edt_pwd->editLabel()->text(), QStringLiteral("密码："));
        QCOMPARE(form.edt_pwd->echoMode(), QLineEdit::Password);
        QVERIFY(form.edt_usr->text().isEmpty() && form.edt_pwd->text().isEmpty());
        QCOMPARE(form.AdvSmoothButton1->geometry(), QRect(120, 204, 120, 27));
        QCOMPARE(form.AdvSmoothButton1->text(), QStringLiteral("登   录"));
        QVERIFY(form.RadioGroup1->isHidden());
        // The hidden radio group still has a selection: index 1, which is "中学".
        QCOMPARE(form.RadioGroup1->itemIndex(), 1);
        QCOMPARE(form.RadioGroup1->items(),
                 QStringList({QStringLiteral("小学"), QStringLiteral("中学")}));
        // The password box carries the object name edt_pwd, so a findChild by that name reaches
        // it.
        QCOMPARE(form.findChild<QWidget *>(QStringLiteral("edt_pwd")), form.edt_pwd);

        // Tab order: account, password, button (the radio group is hidden).
        form.show();
        QApplication::setActiveWindow(&form);
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.edt_usr->setFocus();
        // Each Tab goes to the current focus widget, so every step checks one link of the focus
        // chain. The last Tab wraps around to the account box.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form.edt_pwd);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form.AdvSmoothButton1);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form.edt_usr);
    }

    void accountQueryKeepsQuotesInsideTheValue_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("literal");
        QTest::newRow("plain") << "zx10001" << "'zx10001'";
        QTest::newRow("empty") << "" << "''";
        // Each single quote in the account is doubled, so the whole input stays one string
        // literal. For example x' gives 'x''', and nothing after it can become part of the
        // condition.
        QTest::newRow("injection") << "x' or '1'='1" << "'x'' or ''1''=''1'";
        QTest::newRow("lone quote") << "'" << "''''";
    }
    void accountQueryKeepsQuotesInsideTheValue()
    {
        QFETCH(QString, account);
        QFETCH(QString, literal);
        // The password and department appear as given, with fixed ATYPE and CREATE_USER values.
        // Only the USR literal changes from row to row.
        QCOMPARE(userQuery(account, QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"),
                           QStringLiteral("2")),
                 QStringLiteral("select * from USER_INFO where USR=") + literal
                     + QStringLiteral(" and PWD='d41d8cd98f00b204e9800998ecf8427e'"
                                      " and ATYPE='学校管理员' and deptid='2'"
                                      " and CREATE_USER='2023_rk'"));
    }
};

int main(int argc, char **argv)
{
    // The application object exists before the test object and its widgets.
    kv::Application app(argc, argv);
    TestLogin test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_login.moc"
