// Templates in a system-wide install: the office's own copies in the user's data folder come
// first for printing and designing; a template from a folder the office cannot write is saved
// to the user's folder; "恢复默认模板" removes the user's copy again.

#include "application.h"
#include "designer.h"
#include "report.h"
#include "ribbon.h"
#include "session.h"
#include "templatefolders.h"
#include "xsxx.h"
#include "../widgets/offscreenscreen.h"
#include "../widgets/recordingprompter.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QDialog>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace kv;

namespace {

QByteArray digest(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

/// Runs `work` on the report designer once it shows, then closes it (reject: a closing
/// designer asks nothing when the page is saved).
void onDesigner(const std::function<void(ReportDesigner &)> &work, bool &ran)
{
    QTimer::singleShot(0, [work, &ran] {
        auto *designer = qobject_cast<ReportDesigner *>(QApplication::activeModalWidget());
        if (!designer)
            return;
        ran = true;
        work(*designer);
        designer->reject();
    });
}

/// The height of the page band `name` of the report's first page.
double bandHeight(const Report &report, const QString &name)
{
    for (const ReportBand &b : report.layout().pages.front().bands) {
        if (b.name == name)
            return b.height;
    }
    return -1;
}

} // namespace

class TestTemplateFolders : public QObject
{
    Q_OBJECT
    QTemporaryDir m_home;      ///< XDG_DATA_HOME: the user's data folder lies in it
    QTemporaryDir m_installed; ///< the templates the program came with, read-only
    QString m_user;            ///< the user's template folder
    RecordingPrompter m_prompter;

    QString installedTicket() const { return m_installed.filePath(QStringLiteral("zkzmn.fr3")); }
    QString userTicket() const { return QDir(m_user).filePath(QStringLiteral("zkzmn.fr3")); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid() && m_installed.isValid());
        qputenv("XDG_DATA_HOME", m_home.path().toLocal8Bit());
        m_user = TemplateFolders::standard().user;
        QVERIFY2(m_user.startsWith(m_home.path()), qPrintable(m_user));
        QVERIFY(m_user.endsWith(QLatin1String("/templates")));
        // Installed as a package installs it: files and folder without write permission.
        for (const char *name : {"zkzmn.fr3", "xsmc.fr3"}) {
            const QString target = m_installed.filePath(QString::fromLatin1(name));
            QVERIFY(QFile::copy(qEnvironmentVariable("KV_SOURCE_DIR") + "/templates/" + name, target));
            QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        }
        QVERIFY(QFile::setPermissions(m_installed.path(), QFile::ReadOwner | QFile::ExeOwner
                                                              | QFile::ReadGroup | QFile::ExeGroup));
        Application::instance()->setPrompter(&m_prompter);
    }
    void cleanupTestCase()
    {
        Application::instance()->setPrompter(nullptr);
        // Writable again, so that the temporary folder can be removed.
        QFile::setPermissions(m_installed.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void lookupOrder()
    {
        TemplateFolders folders{m_user, {m_installed.path(), QStringLiteral("/nonexistent")}};
        QTemporaryDir other;
        folders.defaults.prepend(other.path());
        QCOMPARE(folders.find(QStringLiteral("zkzmn.fr3")), installedTicket());
        QCOMPARE(folders.find(QStringLiteral("ZKZMN.FR3")), installedTicket()); // any letter case
        // Missing everywhere: named in the first default folder.
        QCOMPARE(folders.find(QStringLiteral("none.fr3")), other.filePath(QStringLiteral("none.fr3")));
        QVERIFY(folders.findDefault(QStringLiteral("none.fr3")).isEmpty());
        QVERIFY(!templateWritable(installedTicket()));
        QVERIFY(!templateWritable(m_installed.filePath(QStringLiteral("new.fr3"))));
        QVERIFY(templateWritable(other.filePath(QStringLiteral("new.fr3"))));
    }

    void designSavesToUserFolderAndPrintUsesIt()
    {
        SchoolSession session;
        Txsxxform form(nullptr, session);
        form.templateFolder = m_installed.path();
        QCOMPARE(form.templatePath(QStringLiteral("zkzmn.fr3")), installedTicket());
        const QByteArray shipped = digest(installedTicket());
        m_prompter.informations.clear();
        m_prompter.errors.clear();

        // "准考证" from the design menu: an edit, then 保存.
        bool ran = false;
        double height = 0;
        QString band;
        onDesigner([&](ReportDesigner &d) {
            QCOMPARE(d.document()->report()->fileName(), installedTicket());
            QAction *restore = d.findChild<QAction *>(QStringLiteral("restoreDefaultAction"));
            QVERIFY(restore && !restore->isEnabled()); // nothing of the user's to remove yet
            band = d.document()->bands().front()->name;
            height = d.document()->bands().front()->height + 7;
            d.document()->setBandHeight(0, height);
            QVERIFY(d.save());
            QVERIFY(!d.document()->isModified());
            QCOMPARE(d.document()->report()->fileName(), userTicket());
            QVERIFY(restore->isEnabled());
        }, ran);
        form.AdvPopupMenu1->findChild<QAction *>(QStringLiteral("N2"))->trigger();
        QVERIFY(ran);
        QCOMPARE(m_prompter.errors, QStringList());
        QCOMPARE(m_prompter.informations.size(), 1);
        QVERIFY2(m_prompter.informations.first().contains(userTicket()),
                 qPrintable(m_prompter.informations.first()));
        QCOMPARE(digest(installedTicket()), shipped); // the installed file untouched
        QVERIFY(QFileInfo::exists(userTicket()));

        // From now on printing finds the user's copy: "准考证（2份）" prints it.
        QCOMPARE(form.templatePath(QStringLiteral("zkzmn.fr3")), userTicket());
        form.jlxsmcprinter = true; // the printer was chosen: no question
        bool previewed = false;
        QTimer::singleShot(0, [&previewed] {
            if (QWidget *w = QApplication::activeModalWidget()) {
                previewed = true;
                w->close();
            }
        });
        form.AdvGlowButton9Click();
        QVERIFY(previewed);
        QCOMPARE(form.jlmcprt->fileName(), userTicket());
        QCOMPARE(bandHeight(*form.jlmcprt, band), height);

        // Saving the user's copy again writes it in place and says nothing.
        m_prompter.informations.clear();
        ran = false;
        onDesigner([&](ReportDesigner &d) {
            QCOMPARE(d.document()->report()->fileName(), userTicket());
            d.document()->setBandHeight(0, height + 1);
            QVERIFY(d.save());
        }, ran);
        form.N2Click();
        QVERIFY(ran);
        QCOMPARE(m_prompter.informations, QStringList());
        QCOMPARE(digest(installedTicket()), shipped);
    }

    void restoreDefaultRemovesUserCopy()
    {
        QVERIFY(QFileInfo::exists(userTicket())); // left by the test before
        SchoolSession session;
        Txsxxform form(nullptr, session);
        form.templateFolder = m_installed.path();
        Report shipped;
        shipped.LoadFromFile(installedTicket());
        const DesignDocument shippedPage(&shipped);
        const double shippedHeight = shippedPage.bands().front()->height;

        // Declined: the copy stays. Accepted: it goes, and the page is the default one.
        bool ran = false;
        onDesigner([&](ReportDesigner &d) {
            m_prompter.questions.clear();
            m_prompter.answers = {false, true};
            QVERIFY(!d.restoreDefault());
            QVERIFY(QFileInfo::exists(userTicket()));
            QCOMPARE(m_prompter.questions.size(), 1);
            QVERIFY(m_prompter.questions.first().contains(QStringLiteral("恢复默认模板")));
            QVERIFY(d.restoreDefault());
            QVERIFY(!QFileInfo::exists(userTicket()));
            QCOMPARE(d.document()->report()->fileName(), installedTicket());
            QCOMPARE(d.document()->bands().front()->height, shippedHeight);
            QVERIFY(!d.document()->isModified());
            QVERIFY(!d.findChild<QAction *>(QStringLiteral("restoreDefaultAction"))->isEnabled());
            QVERIFY(!d.restoreDefault()); // nothing left to restore: no question
            QCOMPARE(m_prompter.questions.size(), 2);
        }, ran);
        form.N2Click();
        QVERIFY(ran);
        QCOMPARE(form.templatePath(QStringLiteral("zkzmn.fr3")), installedTicket());
        QCOMPARE(m_prompter.errors, QStringList());
    }

    void userFolderThatCannotBeMadeIsAnError()
    {
        // A file where the user's folder should be: the save fails, said, edits kept.
        QTemporaryDir blocked;
        QFile block(blocked.filePath(QStringLiteral("templates")));
        QVERIFY(block.open(QIODevice::WriteOnly));
        block.close();
        Report report;
        report.setPrompter(&m_prompter);
        report.setTemplateFolders({block.fileName(), {m_installed.path()}});
        report.LoadFromFile(installedTicket());
        ReportDesigner designer(&report);
        m_prompter.errors.clear();
        designer.document()->setBandHeight(0, designer.document()->bands().front()->height + 3);
        QVERIFY(!designer.save());
        QCOMPARE(m_prompter.errors.size(), 1);
        QVERIFY(designer.document()->isModified());
        QCOMPARE(report.fileName(), installedTicket());
        designer.document()->revert();
    }
};

int main(int argc, char **argv)
{
    useOffscreenScreen(QSize(1920, 1080));
    kv::Application app(argc, argv);
    TestTemplateFolders test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_templatefolders.moc"
