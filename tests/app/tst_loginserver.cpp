// The login window as a new user meets it: which data server it uses (the built-in demo
// marked "演示数据"), the "服务器设置" dialog that writes the settings file, feedback while
// signing in against a slow server, Enter in the account box, and Qt's texts in Chinese.
#include "application.h"
#include "appsettings.h"
#include "basedb.h"
#include "callwait.h"
#include "controls.h"
#include "frm_login.h"
#include "rtccodec.h"
#include "serversettings.h"
#include "startup.h"
#include "../remote/httpresponder.h"
#include "../widgets/recordingprompter.h"
#include "demoservice.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace kv;

class TestLoginServer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Holds the messages the windows would show, so tests read them instead of a box blocking the
    // run.
    RecordingPrompter m_prompter;

    QString writeIni(const QByteArray &text)
    {
        // Every call writes the same file in the temporary folder and truncates what an earlier
        // test left there.
        const QString file = m_dir.filePath(QStringLiteral("kalvento.ini"));
        QFile f(file);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text);
        return file;
    }

    /// Runs `fill` on the modal dialog that `open` brings up, once it is shown.
    static void onDialog(const std::function<void(ServerSettingsDialog &)> &fill)
    {
        // A zero-delay timer fires only when an event loop runs. Here that is the modal dialog's
        // own loop, once the click has shown it. Run any sooner, there would be no modal widget
        // yet.
        QTimer::singleShot(0, [fill] {
            auto *dialog = qobject_cast<ServerSettingsDialog *>(QApplication::activeModalWidget());
            // On failure, QVERIFY inside the lambda only leaves the lambda, but the failure is
            // still recorded for the running test.
            QVERIFY(dialog);
            fill(*dialog);
        });
    }

private slots:
    void init()
    {
        // Each test gets a new prompter, so errors from one test are not seen in the next.
        m_prompter = {};
        Application::instance()->setPrompter(&m_prompter);
    }
    void cleanup() { Application::instance()->setPrompter(nullptr); }

    void serverLine_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("line");
        // With no [remote] section the settings mean the built-in demo, and the line names the
        // demo instead of an address.
        QTest::newRow("no server: the demo") << QByteArray("[client]\ncodePage=GBK\n")
                                             << QStringLiteral("数据服务器：演示数据（本机内置）");
        QTest::newRow("plain") << QByteArray("[remote]\nServerAddress=192.0.2.7\nServerPort=85\n")
                               << QStringLiteral("数据服务器：192.0.2.7:85");
        QTest::newRow("tls") << QByteArray("[remote]\nServerAddress=exam.lan\nServerPort=8443\n"
                                           "UseSSL=true\n")
                             << QStringLiteral("数据服务器：exam.lan:8443（TLS）");
    }
    void serverLine()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, line);
        Tfrm_login form;
        form.setServerSettings(AppSettings::load(writeIni(ini)));
        form.show();
        QCOMPARE(form.lbl_server->text(), line);
        QVERIFY(form.lbl_server->isVisible() && form.btn_server->isVisible());
        QCOMPARE(form.btn_server->text(), QStringLiteral("服务器设置"));
        // The line and the button fit the window and cover neither the fields nor the button.
        for (QWidget *w : {static_cast<QWidget *>(form.lbl_server),
                           static_cast<QWidget *>(form.btn_server)}) {
            // Both widgets must lie inside the window and overlap none of the three inputs. A
            // layout that moves them onto the fields fails here.
            QVERIFY(form.rect().contains(w->geometry()));
            for (QWidget *other : {static_cast<QWidget *>(form.edt_usr),
                                   static_cast<QWidget *>(form.edt_pwd),
                                   static_cast<QWidget *>(form.AdvSmoothButton1)})
                QVERIFY(!w->geometry().intersects(other->geometry()));
        }
    }

    void settingsDialogWritesTheFile()
    {
        // The file names no server, so the dialog opens in demo mode. It also holds one remote key
        // and one client key that a save must keep.
        const QString file = writeIni("[remote]\nResponseTimeout=600\n[client]\ncodePage=CP936\n");
        ServerSettingsDialog dialog(AppSettings::load(file));
        QVERIFY(dialog.chk_demo->isChecked());
        // The address box is disabled while the demo box is checked.
        QVERIFY(!dialog.edt_address->isEnabled());

        dialog.chk_demo->setChecked(false);
        dialog.edt_address->setText(QStringLiteral("exam.lan"));
        dialog.edt_port->setText(QStringLiteral("8443"));
        dialog.chk_tls->setChecked(true);
        QVERIFY(!dialog.chk_plain->isEnabled()); // TLS needs no permission for plain HTTP
        // A 64-character pin typed in upper case comes back from the file in lower case.
        dialog.edt_pin->setText(QString(64, u'A'));
        // The OK click goes through the same check and save as accept().
        dialog.buttons->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        AppSettings saved = AppSettings::load(file);
        QVERIFY(!saved.embedded);
        QCOMPARE(saved.remote.serverAddress, QStringLiteral("exam.lan"));
        QCOMPARE(saved.remote.serverPort, QStringLiteral("8443"));
        QVERIFY(saved.remote.useSsl);
        QCOMPARE(saved.remote.pinnedCertSha256, QByteArray(64, 'a'));
        QCOMPARE(saved.remote.responseTimeout, 600); // other keys are kept
        QCOMPARE(saved.codePage, QByteArray("CP936"));
        // saved() returns the settings just written, so a caller does not need to read the file
        // again.
        QCOMPARE(dialog.saved().remote.serverAddress, QStringLiteral("exam.lan"));

        // Plain HTTP allowed by its checkbox.
        ServerSettingsDialog plain(saved);
        plain.chk_tls->setChecked(false);
        plain.chk_plain->setChecked(true);
        // accept() saves without the dialog ever being shown.
        plain.accept();
        saved = AppSettings::load(file);
        QVERIFY(!saved.remote.useSsl && saved.remote.allowPlainHttp);

        // Back to the demo: the address goes, the rest stays.
        ServerSettingsDialog demo(saved);
        demo.chk_demo->setChecked(true);
        // The return to the demo is checked in the file. The client code page is read back with
        // QSettings directly, as the raw key.
        demo.accept();
        QVERIFY(AppSettings::load(file).embedded);
        QCOMPARE(QSettings(file, QSettings::IniFormat).value("client/codePage").toString(),
                 QStringLiteral("CP936"));

        // Entries that are not valid leave the dialog open and the file as it was.
        const QByteArray before = [&] { QFile f(file); f.open(QIODevice::ReadOnly); return f.readAll(); }();
        // Three entries that must fail: port 0, a port with a letter in it, and a three-character
        // pin with TLS on. None may be written.
        for (const auto &[port, pin] : {std::pair{"0", ""}, std::pair{"85x", ""},
                                         std::pair{"85", "abc"}}) {
            ServerSettingsDialog bad(saved);
            // The dialog is shown so that isVisible afterwards tells whether accept() closed it.
            bad.show();
            bad.chk_demo->setChecked(false);
            bad.edt_address->setText(QStringLiteral("exam.lan"));
            bad.edt_port->setText(QString::fromLatin1(port));
            bad.chk_tls->setChecked(true);
            bad.edt_pin->setText(QString::fromLatin1(pin));
            bad.accept();
            // A failed check keeps the dialog open and puts the reason in lbl_result.
            QVERIFY(bad.isVisible());
            QVERIFY2(bad.lbl_result->text().startsWith(QStringLiteral("无法保存：")),
                     qPrintable(bad.lbl_result->text()));
        }
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        // The file is compared as raw bytes, so any rewrite that changed its text would show here.
        QCOMPARE(f.readAll(), before);
    }

    void testConnection()
    {
        // A real data service on a loopback port picked by the system, read back through
        // service->port().
        DemoService service;
        AppSettings settings;
        settings.embedded = false;
        ServerSettingsDialog dialog(settings);
        dialog.chk_demo->setChecked(false);
        dialog.edt_address->setText(QStringLiteral("127.0.0.1"));
        dialog.edt_port->setText(QString::number(service.service->port()));
        // testConnection returns the message and also shows it in lbl_result.
        QCOMPARE(dialog.testConnection(), QStringLiteral("连接成功：数据服务器已应答。"));
        QCOMPARE(dialog.lbl_result->text(), QStringLiteral("连接成功：数据服务器已应答。"));

        // With the service destroyed, the next try reaches no server. Only the start of the
        // message is compared.
        service.service.reset();
        QVERIFY(dialog.testConnection().startsWith(
            QStringLiteral("连接失败：") + rtcnet::connectFailed.arg(QString())));

        // Plain HTTP to another machine: refused before anything is sent, saying what to do.
        dialog.edt_address->setText(QStringLiteral("192.0.2.7"));
        QCOMPARE(dialog.testConnection(),
                 QStringLiteral("连接失败：") + rtcnet::plainRefused.arg(QStringLiteral("192.0.2.7")));
    }

    void settingsFromTheLoginWindowAreUsedAtOnce()
    {
        DemoService server;
        const QString folder = m_dir.filePath(QStringLiteral("data"));
        const QString file = writeIni("[client]\ndataFolder=" + folder.toUtf8() + "\n");
        // Startup builds the login window from settings loaded from the file. The dialog's save
        // can then be checked in the window, in the global client and in the file.
        Startup startup(AppSettings::load(file));
        Tfrm_login *login = startup.loginWindow();
        login->show();
        QVERIFY(login->lbl_server->text().contains(QStringLiteral("演示数据")));
        // The handler is queued before the click, because the click blocks in the dialog's modal
        // loop until the handler closes it.
        onDialog([&](ServerSettingsDialog &d) {
            d.chk_demo->setChecked(false);
            d.edt_address->setText(QStringLiteral("127.0.0.1"));
            d.edt_port->setText(QString::number(server.service->port()));
            d.buttons->button(QDialogButtonBox::Ok)->click();
        });
        // This returns only once the dialog has closed. By then the label, basedb's client and the
        // file must all hold the new port.
        QTest::mouseClick(login->btn_server, Qt::LeftButton);
        QCOMPARE(login->lbl_server->text(),
                 QStringLiteral("数据服务器：127.0.0.1:%1").arg(server.service->port()));
        QCOMPARE(basedb->RtcCl->settings().serverPort, QString::number(server.service->port()));
        QCOMPARE(AppSettings::load(file).remote.serverPort,
                 QString::number(server.service->port()));
        // Cancelled, nothing changes.
        onDialog([](ServerSettingsDialog &d) { d.reject(); });
        // A cancelled dialog must leave the client's port as it was and raise no error.
        QTest::mouseClick(login->btn_server, Qt::LeftButton);
        QCOMPARE(basedb->RtcCl->settings().serverPort, QString::number(server.service->port()));
        QVERIFY(m_prompter.errors.isEmpty());
    }

    void signingInShowsThatItWaits()
    {
        // A slow server that knows no such account.
        RtcDataSet none;
        // An empty data set with one field is the reply of a server that finds no such account.
        none.addField(QStringLiteral("user_id"), ft_WideString, 20);
        HttpResponder slow([&](const HttpRequest &) {
            HttpResponse r;
            r.body = encodeReply(RtcValue(none));
            // The 800 ms delay leaves room for the 300 ms timer below to look at the window while
            // the call runs.
            r.delayMs = 800;
            return r;
        });
        RtcClientSettings settings;
        settings.serverPort = QString::number(slow.port());
        Tbasedb db(settings);
        // The login window uses whatever the global basedb points at. It points at this local
        // client and is set back to null at the end, because db dies with this scope.
        basedb = &db;
        Tfrm_login form;
        form.show();
        QVERIFY(!form.prb_signin->isVisible());
        bool buttonEnabled = true, indicatorShown = false;
        QString buttonText;
        int cursor = -1;
        // The timer fires while the click is still waiting for the reply, and records what the
        // window shows at that moment.
        QTimer::singleShot(300, [&] {
            buttonEnabled = form.AdvSmoothButton1->isEnabled();
            buttonText = form.AdvSmoothButton1->text();
            indicatorShown = form.prb_signin->isVisible();
            // overrideCursor returns null when no cursor is set, and cursor then stays -1.
            if (const QCursor *c = QGuiApplication::overrideCursor())
                cursor = c->shape();
        });
        // click() returns only after the reply, so the checks below see the finished sign-in.
        form.AdvSmoothButton1->click();
        QCOMPARE(m_prompter.errors, QStringList(QStringLiteral("错误的账号或密码！")));
        QVERIFY(!buttonEnabled);
        QCOMPARE(buttonText, QStringLiteral("正在登录…"));
        QVERIFY(indicatorShown);
        QCOMPARE(cursor, int(Qt::WaitCursor));
        // Over: the window is as before and the cursor is back.
        QVERIFY(form.AdvSmoothButton1->isEnabled());
        QCOMPARE(form.AdvSmoothButton1->text(), QStringLiteral("登   录"));
        QVERIFY(!form.prb_signin->isVisible());
        QVERIFY(!QGuiApplication::overrideCursor());
        basedb = nullptr;
    }

    void signingInToAHungServer_data()
    {
        QTest::addColumn<QString>("how"); // how the wait ends
        QTest::newRow("取消") << "cancel";
        QTest::newRow("Esc") << "esc";
        QTest::newRow("the time limit") << "limit";
    }
    void signingInToAHungServer()
    {
        QFETCH(QString, how);
        // A server that takes the connection and the request and never answers.
        QTcpServer hung;
        // The server accepts connections and never reads or answers, so the client's request just
        // waits.
        QVERIFY(hung.listen(QHostAddress::LocalHost));
        QList<QTcpSocket *> held;
        // The sockets are kept, not closed, so the client sees no error and has to wait. They are
        // deleted at the end.
        connect(&hung, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *s = hung.nextPendingConnection())
                held << s;
        });
        RtcClientSettings settings;
        settings.serverPort = QString::number(hung.serverPort());
        // The default limit is 30 seconds. The "limit" row lowers it to 4 so that the test ends
        // sooner.
        QCOMPARE(settings.connectTimeout, 30); // a sane limit, not 500,000,000 s
        if (how == QLatin1String("limit"))
            settings.connectTimeout = 4;
        Tbasedb db(settings);
        basedb = &db;
        Tfrm_login form;
        form.show();
        QString shownText;
        bool sawCancel = false;
        QElapsedTimer clock;
        qint64 shownAfter = -1;
        // Fires 500 ms after the wait dialog is due. If no CallWaitDialog is the active modal
        // widget by then, shownAfter stays -1 and the check below fails.
        QTimer::singleShot(CallWaitDialog::showAfterMs + 500, [&] {
            auto *wait = qobject_cast<CallWaitDialog *>(QApplication::activeModalWidget());
            if (!wait)
                return;
            // Counted from clock.start() just before the click, so this is how long the call ran
            // before the wait dialog was seen.
            shownAfter = clock.elapsed();
            shownText = wait->lbl_wait->text();
            sawCancel = wait->btn_cancel->isVisible();
            // For "limit" nothing is pressed, and the call ends by its own time limit.
            if (how == QLatin1String("cancel"))
                QTest::mouseClick(wait->btn_cancel, Qt::LeftButton);
            else if (how == QLatin1String("esc"))
                QTest::keyClick(wait, Qt::Key_Escape);
        });
        clock.start();
        form.AdvSmoothButton1->click();
        const qint64 took = clock.elapsed();
        QVERIFY2(shownAfter >= CallWaitDialog::showAfterMs, qPrintable(QString::number(shownAfter)));
        QVERIFY(sawCancel);
        QVERIFY2(shownText.startsWith(QStringLiteral("正在等待数据服务器应答")),
                 qPrintable(shownText));
        // The error is the library's text followed by "。". It is the timeout text or the cancelled
        // text, depending on how the wait ended.
        QCOMPARE(m_prompter.errors,
                 QStringList(how == QLatin1String("limit") ? rtcnet::timedOut + u'。'
                                                           : rtcnet::cancelled + u'。'));
        if (how == QLatin1String("limit"))
            QVERIFY2(took >= 3500 && took < 15000, qPrintable(QString::number(took)));
        else
            QVERIFY2(took < 10000, qPrintable(QString::number(took)));
        // The window is ready for another try.
        QVERIFY(form.AdvSmoothButton1->isEnabled());
        // No wait dialog is left open.
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(!QGuiApplication::overrideCursor());
        basedb = nullptr;
        qDeleteAll(held);
    }

    void testingAHungServerLeavesTheDialogWorking()
    {
        // A listener that never answers, so the test call hangs until it is stopped.
        QTcpServer hung;
        QVERIFY(hung.listen(QHostAddress::LocalHost));
        AppSettings settings;
        settings.embedded = false;
        ServerSettingsDialog dialog(settings);
        dialog.show();
        dialog.chk_demo->setChecked(false);
        dialog.edt_address->setText(QStringLiteral("127.0.0.1"));
        dialog.edt_port->setText(QString::number(hung.serverPort()));
        QString typed, during;
        // Runs while testConnection waits, and shows that the dialog still takes events then.
        QTimer::singleShot(500, [&] {
            // The dialog takes keys while the test waits, and the button stops the test.
            during = dialog.lbl_result->text();
            dialog.edt_address->setFocus();
            QTest::keyClicks(dialog.edt_address, QStringLiteral(".x"));
            typed = dialog.edt_address->text();
            // Clicking btn_test during a test stops it, and testConnection then returns "已停止测试。".
            QTest::mouseClick(dialog.btn_test, Qt::LeftButton);
        });
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(dialog.testConnection(), QStringLiteral("已停止测试。"));
        // The test is stopped after about 500 ms, so it finishes well under 5 s.
        QVERIFY(clock.elapsed() < 5000);
        QVERIFY2(during.startsWith(QStringLiteral("正在连接")), qPrintable(during));
        QCOMPARE(typed, QStringLiteral("127.0.0.1.x"));
        QCOMPARE(dialog.btn_test->text(), QStringLiteral("测试连接"));
    }

    void enterInTheAccountBoxGoesToThePassword()
    {
        Tfrm_login form;
        form.show();
        QApplication::setActiveWindow(&form);
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.edt_usr->setFocus();
        QTest::keyClicks(form.edt_usr, QStringLiteral("zx10001"));
        // Return in the account box only moves focus to the password. No sign-in is tried.
        QTest::keyClick(form.edt_usr, Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), form.edt_pwd);
        QVERIFY(m_prompter.errors.isEmpty()); // nothing was sent
    }

    void qtTextsInChinese()
    {
        // Before translations are installed, Qt's own texts are in English.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
        // installQtTranslations is given en_US yet returns zh_CN, the locale whose translations it
        // installed, as the Chinese text that follows shows.
        QCOMPARE(installQtTranslations({QStringLiteral("en_US")}), QStringLiteral("zh_CN"));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
        QVERIFY(QCoreApplication::translate("QPrintDialog", "Print").contains(QStringLiteral("打印")));
        // A question box as the data layer asks it shows Chinese buttons.
        QMessageBox box(QMessageBox::Question, QStringLiteral("保存数据"),
                        QStringLiteral("数据未保存，保存吗？"), QMessageBox::Yes | QMessageBox::No);
        // QMessageBox takes its button texts from the installed translations. Only the start of
        // each text is compared.
        QVERIFY2(box.button(QMessageBox::Yes)->text().startsWith(QStringLiteral("是")),
                 qPrintable(box.button(QMessageBox::Yes)->text()));
        QVERIFY(box.button(QMessageBox::No)->text().startsWith(QStringLiteral("否")));
    }
};

int main(int argc, char **argv)
{
    // The application object exists before the test object and its widgets.
    kv::Application app(argc, argv);
    TestLoginServer test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_loginserver.moc"
