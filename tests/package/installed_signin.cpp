// Signs in through the desktop program's login window, started as the installed program
// starts (its settings file, its fonts and translations, its templates), against the
// service of the package: the last step of the package install test. Runs inside the test's
// Debian root, offscreen; keys and clicks as a user gives them.
//   kv-installed-signin   (KALVENTO_SETTINGS names the settings file with the server)
#include "application.h"
#include "appsettings.h"
#include "basedb.h"
#include "controls.h"
#include "dbgrid.h"
#include "frm_login.h"
#include "kverror.h"
#include "prompter.h"
#include "startup.h"
#include "xsxx.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <cstdio>

using namespace kv;

namespace {

/// Records what the program would have shown the user; answers nothing.
class Recorder : public Prompter
{
public:
    QStringList errors;
    bool askYesNo(const QString &, const QString &) override { return false; }
    void showError(const QString &, const QString &text) override { errors << text; }
};

int fail(const QString &why)
{
    std::fprintf(stderr, "kv-installed-signin: %s\n", qPrintable(why));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    Application app(argc, argv);
    initApplication(app);
    Recorder prompter;
    app.setPrompter(&prompter);
    try {
        Startup startup(AppSettings::load(AppSettings::defaultFile()));
        if (startup.service())
            return fail(QStringLiteral("the settings name no server: the embedded service ran"));
        Tfrm_login *login = startup.loginWindow();
        login->show();
        if (!QTest::qWaitForWindowExposed(login))
            return fail(QStringLiteral("the login window did not show"));
        QTest::mouseClick(login->edt_usr, Qt::LeftButton);
        QTest::keyClicks(login->edt_usr, QStringLiteral("zx10001"));
        QTest::mouseClick(login->edt_pwd, Qt::LeftButton);
        QTest::keyClicks(login->edt_pwd, QStringLiteral("demo2023"));
        QTest::mouseClick(login->AdvSmoothButton1, Qt::LeftButton);

        auto *workspace = qobject_cast<Txsxxform *>(app.mainForm());
        if (!prompter.errors.isEmpty())
            return fail(QStringLiteral("the program said: ") + prompter.errors.join(u" | "));
        if (!workspace || !basedb || basedb->school_code != QLatin1String("10001"))
            return fail(QStringLiteral("the workspace of school 10001 did not open"));
        if (workspace->DBGrid3->model()->rowCount() != 46)
            return fail(QStringLiteral("the workspace shows %1 students, not 46")
                                .arg(workspace->DBGrid3->model()->rowCount()));
        // The package's templates, found where the package put them.
        const QString ticket = workspace->templatePath(QStringLiteral("zkzmn.fr3"));
        if (!QFileInfo::exists(ticket)
            || QFileInfo(ticket).canonicalPath() != QLatin1String("/usr/share/kalvento/templates"))
            return fail(QStringLiteral("the ticket template is looked for at %1").arg(ticket));
        std::printf("signed in as zx10001: %s, %d students, templates in %s\n",
                    qPrintable(basedb->school_name), workspace->DBGrid3->model()->rowCount(),
                    qPrintable(QFileInfo(ticket).canonicalPath()));
        workspace->close();
        return 0;
    } catch (const Error &e) {
        return fail(e.message());
    }
}
