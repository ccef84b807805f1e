// Writes pictures of the login window (with its data server line), of its "服务器设置" dialog,
// of the workspace after the demo account has signed in and of the report designer on the
// admission-ticket template, so that the windows can be looked at without a person at the
// screen.
//   kalvento-screenshots OUTDIR
// Runs on the settings the program itself uses (KALVENTO_SETTINGS or the user's file). Under a
// real display (for example xvfb-run) it also writes the whole screen with the window frames.

#include "application.h"
#include "appsettings.h"
#include "controls.h"
#include "designer.h"
#include "demodata.h"
#include "frm_login.h"
#include "report.h"
#include "reportpreview.h"
#include "reportrender.h"
#include "serversettings.h"
#include "startup.h"
#include "uselectprinter.h"
#include "xsxx.h"
#include "dbgrid.h"

#include <QComboBox>
#include <QDir>
#include <QItemSelectionModel>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTextStream>
#include <QThread>

namespace {

/// Nobody answers: errors go to the standard error stream, questions get No.
class ConsolePrompter : public kv::Prompter
{
public:
    bool askYesNo(const QString &caption, const QString &text) override
    {
        QTextStream(stderr) << "question: " << caption << ": " << text << " -> No\n";
        return false;
    }
    void showError(const QString &caption, const QString &text) override
    {
        QTextStream(stderr) << "error: " << caption << ": " << text << '\n';
        ++errors;
    }
    int errors = 0;
};

void settle()
{
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
}

bool save(const QPixmap &picture, const QString &file)
{
    const bool ok = picture.save(file);
    QTextStream(ok ? stdout : stderr) << (ok ? "wrote " : "could not write ") << file << '\n';
    return ok;
}

bool shoot(QWidget *window, const QString &folder, const QString &name)
{
    bool ok = save(window->grab(), QDir(folder).filePath(name + QStringLiteral(".png")));
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        if (QScreen *screen = window->screen())
            ok = save(screen->grabWindow(0), QDir(folder).filePath(name + "-screen.png")) && ok;
    return ok;
}

/// The printer choice dialog, the ticket preview and the first ticket page at 150 dpi.
bool shootPrinting(kv::Txsxxform *form, const QString &folder)
{
    kv::TselectPrinterForm printers;
    printers.show();
    if (printers.AdvComboBox1->count() > 0)
        printers.AdvComboBox1->setCurrentIndex(0);
    settle();
    bool ok = shoot(&printers, folder, QStringLiteral("printer-dialog"));
    printers.close();

    kv::Report *tickets = form->jlmcprt;
    tickets->LoadFromFile(form->templatePath(QStringLiteral("zkzmn.fr3")));
    tickets->setTitle(form->documentTitle(tickets));
    tickets->PrepareReport(true);
    if (tickets->preparedReport().pages.empty()) {
        QTextStream(stderr) << "zkzmn.fr3 gave no ticket pages\n";
        return false;
    }
    kv::ReportPreview preview(tickets);
    preview.resize(1000, 760);
    preview.show();
    settle();
    ok = shoot(&preview, folder, QStringLiteral("ticket-preview")) && ok;
    preview.close();

    const kv::PreparedPage &page = tickets->preparedReport().pages.front();
    const double dpmm = 150 / 25.4;
    QImage image((page.size * dpmm).toSize(), QImage::Format_RGB32);
    image.setDotsPerMeterX(int(dpmm * 1000));
    image.setDotsPerMeterY(int(dpmm * 1000));
    image.fill(Qt::white);
    QPainter painter(&image);
    kv::renderPage(painter, page, QPointF(0, 0), dpmm);
    painter.end();
    return save(QPixmap::fromImage(image), QDir(folder).filePath(QStringLiteral("ticket-page.png")))
        && ok;
}

/// The report designer on the admission-ticket template beside the executable (the built-in
/// ticket layout when the template is not there), with the first text of a data band selected.
bool shootDesigner(const QString &folder, kv::Prompter &prompter)
{
    kv::Report report;
    report.setPrompter(&prompter);
    const QString path = QDir(QCoreApplication::applicationDirPath())
                             .filePath(QStringLiteral("zkzmn.fr3"));
    if (!report.LoadFromFile(path))
        report.loadBuiltInLayout(QStringLiteral("ztmcprt"));
    kv::ReportDesigner designer(&report); // fits the screen by itself
    designer.show();
    settle();
    kv::DesignDocument *doc = designer.document();
    for (const kv::ObjectRef &r : doc->allObjects()) {
        if (doc->bands()[size_t(r.band)]->isData()
            && doc->object(r)->kind() == kv::ReportObject::Kind::Text
            && !static_cast<const kv::TextObject *>(doc->object(r))->text.isEmpty()) {
            doc->setSelection({r});
            break;
        }
    }
    settle();
    const bool ok = shoot(&designer, folder, QStringLiteral("designer"));
    designer.close();
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    kv::Application app(argc, argv);
    kv::initApplication(app);
    ConsolePrompter prompter;
    app.setPrompter(&prompter);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        QTextStream(stderr) << "usage: kalvento-screenshots OUTDIR\n";
        return 2;
    }
    const QString folder = args.at(1);
    QDir().mkpath(folder);

    std::unique_ptr<kv::Startup> startup;
    try {
        startup = std::make_unique<kv::Startup>(
            kv::AppSettings::load(kv::AppSettings::defaultFile()));
    } catch (const std::exception &e) {
        QTextStream(stderr) << kv::exceptionText(e) << '\n';
        return 1;
    }
    kv::Tfrm_login *login = startup->loginWindow();
    login->show();
    settle();
    bool ok = shoot(login, folder, QStringLiteral("login"));

    // The "服务器设置" dialog as the login window opens it, over the login window.
    {
        kv::ServerSettingsDialog dialog(login->serverSettings(), login);
        dialog.show();
        settle();
        ok = shoot(&dialog, folder, QStringLiteral("server-settings")) && ok;
    }

    login->edt_usr->setText(QString::fromLatin1(kv::demoAccount));
    login->edt_pwd->setText(QString::fromLatin1(kv::demoPassword));
    settle();
    shoot(login, folder, QStringLiteral("login-filled"));
    login->AdvSmoothButton1->click();
    settle();
    QWidget *workspace = app.mainForm();
    if (!workspace || workspace == login) {
        QTextStream(stderr) << "the demo account did not sign in\n";
        return 1;
    }
    ok = shoot(workspace, folder, QStringLiteral("workspace")) && ok;
    if (auto *form = qobject_cast<kv::Txsxxform *>(workspace)) {
        // Sorted by name (the view only) with two students picked for a reprint.
        form->DBGrid3->sortView(2);
        form->DBGrid3->selectionModel()->select(form->DBGrid3->model()->index(1, 2),
                                                QItemSelectionModel::ClearAndSelect);
        form->DBGrid3->selectionModel()->select(form->DBGrid3->model()->index(4, 2),
                                                QItemSelectionModel::Select);
        settle();
        ok = shoot(workspace, folder, QStringLiteral("workspace-sorted")) && ok;
        form->DBGrid3->showTableOrder();
        ok = shootPrinting(form, folder) && ok;
    } else {
        ok = false;
    }
    {
        kv::TselectPrinterForm printers(workspace);
        printers.show();
        settle();
        ok = shoot(&printers, folder, QStringLiteral("printer-choice")) && ok;
    }
    ok = shootDesigner(folder, prompter) && ok;
    return ok && prompter.errors == 0 ? 0 : 1;
}
