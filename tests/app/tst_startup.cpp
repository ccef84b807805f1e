/*
 * Checks start-up from the settings file to a signed-in workspace. settingsFile loads a missing
 * file, a full one and two rejected ones written into a temporary directory. The embedded test
 * builds a Startup whose database file, loopback client and login window must all be in place,
 * signs in the demo account, and then shows a second Startup reusing the same database file. The
 * last test expects an embedded service over a folder that cannot be made to throw.
 */
#include "application.h"
#include "appsettings.h"
#include "basedb.h"
#include "controls.h"
#include "demodata.h"
#include "embeddedservice.h"
#include "frm_login.h"
#include "kverror.h"
#include "startup.h"
#include "xsxx.h"
#include "../widgets/recordingprompter.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kv;

class TestStartup : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Every call overwrites the same kalvento.ini and returns its path, so each load reads only
    // the text just given; open and write results are not checked.
    QString writeIni(const QByteArray &text)
    {
        const QString file = m_dir.filePath(QStringLiteral("kalvento.ini"));
        QFile f(file);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text);
        return file;
    }

private slots:
    void settingsFile()
    {
        // A missing file yields defaults: embedded service, GBK code page, the default data folder
        // and no exam project.
        const AppSettings none = AppSettings::load(m_dir.filePath(QStringLiteral("missing.ini")));
        QVERIFY(none.embedded);
        QCOMPARE(none.codePage, QByteArray("GBK"));
        QCOMPARE(none.dataFolder, AppSettings::defaultDataFolder());
        QVERIFY(none.examProject.isEmpty());

        // With a [remote] section present the settings are no longer embedded.
        const AppSettings set = AppSettings::load(writeIni(
            "[remote]\nServerAddress=192.0.2.7\nServerPort=8085\n"
            "[client]\ncodePage=CP936\ndataFolder=/srv/kv\nexamProject=64f0c1a2b3c4d5e6f7a8b9c0\n"));
        QVERIFY(!set.embedded);
        QCOMPARE(set.remote.serverAddress, QStringLiteral("192.0.2.7"));
        QCOMPARE(set.remote.serverPort, QStringLiteral("8085"));
        QCOMPARE(set.codePage, QByteArray("CP936"));
        QCOMPARE(set.dataFolder, QStringLiteral("/srv/kv"));
        QCOMPARE(set.examProject, QStringLiteral("64f0c1a2b3c4d5e6f7a8b9c0"));

        // An unknown code page, and a project id that would change the workspace's queries.
        const std::pair<QByteArray, QString> bad[] = {
            {"[client]\ncodePage=KLINGON\n", QStringLiteral("client/codePage")},
            {"[client]\nexamProject=\"x' or '1'='1\"\n", QStringLiteral("client/examProject")},
        };
        // Each bad value must throw an Error whose message names the rejected key.
        for (const auto &[ini, key] : bad) {
            try {
                AppSettings::load(writeIni(ini));
                QFAIL("a bad setting was accepted");
            } catch (const Error &e) {
                QVERIFY2(e.message().contains(key), qPrintable(e.message()));
            }
        }
    }

    void embeddedDefaultSignsInTheDemoAccount()
    {
        RecordingPrompter prompter;
        auto *app = Application::instance();
        app->setPrompter(&prompter);
        const QString folder = m_dir.filePath(QStringLiteral("data"));
        const AppSettings settings =
            AppSettings::load(writeIni("[client]\ndataFolder=" + folder.toUtf8() + "\n"));
        const QString database = folder + QLatin1Char('/') + EmbeddedService::databaseName;
        {
            // Startup lives only in this block; leaving it must clear basedb and the main form.
            Startup startup(settings);
            QVERIFY(QFile::exists(database));
            QVERIFY(startup.service());
            QCOMPARE(basedb->RtcCl->settings().serverAddress, QStringLiteral("127.0.0.1"));
            QCOMPARE(basedb->RtcCl->settings().serverPort,
                     QString::number(startup.service()->port()));
            Tfrm_login *login = startup.loginWindow();
            QCOMPARE(app->mainForm(), login);
            login->show();
            login->edt_usr->setText(QString::fromLatin1(demoAccount));
            login->edt_pwd->setText(QString::fromLatin1(demoPassword));
            login->AdvSmoothButton1->click();
            QVERIFY(qobject_cast<Txsxxform *>(app->mainForm()));
            QCOMPARE(basedb->school_code, QStringLiteral("10001"));
        }
        // Both are cleared by Startup's destruction at the end of the block above.
        QCOMPARE(basedb, nullptr);
        QCOMPARE(app->mainForm(), nullptr);

        // A later run keeps the database it made the first time.
        const QDateTime made = QFileInfo(database).birthTime();
        const qint64 size = QFileInfo(database).size();
        {
            Startup again(settings);
            QVERIFY(again.loginWindow());
        }
        QCOMPARE(QFileInfo(database).birthTime(), made);
        QVERIFY(QFileInfo(database).size() >= size);
        app->setPrompter(nullptr);
    }

    void unwritableDataFolderIsReported()
    {
        // A data folder that cannot be made stops the start-up with the reason.
        const QString blocked = m_dir.filePath(QStringLiteral("file-not-folder"));
        // A plain file sits where the folder would be, so its subfolder cannot be created.
        QFile(blocked).open(QIODevice::WriteOnly);
        QVERIFY_THROWS_EXCEPTION(Error, EmbeddedService(blocked + QStringLiteral("/sub")));
    }
};

int main(int argc, char **argv)
{
    kv::Application app(argc, argv);
    TestStartup test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_startup.moc"
