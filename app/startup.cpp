#include "startup.h"

#include "application.h"
#include "basedb.h"
#include "embeddedservice.h"
#include "frm_login.h"
#include "reportrender.h"

#include <QCoreApplication>
#include <QFont>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

namespace kv {

namespace {

/// The connection settings of `settings`, the embedded service's loopback port for the demo.
RtcClientSettings connectionOf(const AppSettings &settings, const EmbeddedService *service)
{
    RtcClientSettings remote = settings.remote;
    if (settings.embedded && service) {
        remote.serverAddress = QStringLiteral("127.0.0.1");
        remote.serverPort = QString::number(service->port());
    }
    return remote;
}

} // namespace

Startup::Startup(const AppSettings &settings)
{
    if (settings.embedded)
        m_service = std::make_unique<EmbeddedService>(settings.dataFolder);
    m_basedb = std::make_unique<Tbasedb>(connectionOf(settings, m_service.get()),
                                         settings.codePage);
    basedb = m_basedb.get();
    frm_login = new Tfrm_login;
    frm_login->setAttribute(Qt::WA_DeleteOnClose);
    frm_login->setServerSettings(settings);
    frm_login->serverSettingsSaved = [this](const AppSettings &s) { applyServerSettings(s); };
    if (Application *app = Application::instance())
        app->formCreated(frm_login);
}

Startup::~Startup()
{
    // Windows go before the data module, as their datasets use its connection when they
    // close; then the service stops.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (Application *app = Application::instance()) {
        delete app->mainForm();
        app->clearMainForm();
    }
    delete frm_login;
    basedb = nullptr;
    m_basedb.reset();
    m_service.reset();
}

void Startup::applyServerSettings(const AppSettings &settings)
{
    if (settings.embedded && !m_service)
        m_service = std::make_unique<EmbeddedService>(settings.dataFolder);
    m_basedb->RtcCl->setSettings(connectionOf(settings, m_service.get()));
}

Tfrm_login *Startup::loginWindow() const
{
    return frm_login;
}

void initApplication(Application &app)
{
    QCoreApplication::setApplicationName(QStringLiteral("kalvento"));
    QGuiApplication::setApplicationDisplayName(productTitle);
    app.setMainFormOnTaskBar(true);
    installFontSubstitutes();
    installQtTranslations(QLocale::system().uiLanguages());
}

QString installQtTranslations(const QStringList &languages)
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    QStringList candidates = languages;
    candidates << QStringLiteral("zh_CN");
    for (const QString &language : std::as_const(candidates)) {
        const QLocale locale(language);
        if (locale.language() == QLocale::English || locale.language() == QLocale::C) {
            continue; // Qt's own texts are English already; the program's are Chinese
        }
        auto *translator = new QTranslator(QCoreApplication::instance());
        if (translator->load(locale, QStringLiteral("qt"), QStringLiteral("_"), folder)) {
            QCoreApplication::installTranslator(translator);
            return locale.name();
        }
        delete translator;
    }
    return QString();
}

void installFontSubstitutes()
{
    // The report engine's table of the Windows faces comes first: Qt takes the first
    // installed substitute, and the templates promise Kai for 楷体 and 隶书, Song for 宋体.
    installReportFonts();
    // Windows' texts in Tahoma and YaHei: the Chinese in them in the simplified Sans face.
    const QStringList sans = {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("DejaVu Sans")};
    for (const char *name : {"Tahoma", "黑体", "Microsoft YaHei", "微软雅黑"})
        QFont::insertSubstitutions(QString::fromUtf8(name), sans);
}

} // namespace kv
