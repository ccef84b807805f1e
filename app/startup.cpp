#include "startup.h"

#include "application.h"
#include "basedb.h"
#include "embeddedservice.h"
#include "frm_login.h"

#include <QCoreApplication>
#include <QFont>
#include <QPointer>

namespace kv {

Startup::Startup(const AppSettings &settings)
{
    RtcClientSettings remote = settings.remote;
    if (settings.embedded) {
        m_service = std::make_unique<EmbeddedService>(settings.dataFolder);
        remote.serverAddress = QStringLiteral("127.0.0.1");
        remote.serverPort = QString::number(m_service->port());
    }
    m_basedb = std::make_unique<Tbasedb>(remote, settings.codePage);
    basedb = m_basedb.get();
    frm_login = new Tfrm_login;
    frm_login->setAttribute(Qt::WA_DeleteOnClose);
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
}

void installFontSubstitutes()
{
    const QStringList sans = {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("DejaVu Sans")};
    const QStringList serif = {QStringLiteral("Noto Serif CJK SC"),
                               QStringLiteral("DejaVu Serif")};
    for (const char *name : {"Tahoma", "黑体", "Microsoft YaHei", "微软雅黑"})
        QFont::insertSubstitutions(QString::fromUtf8(name), sans);
    for (const char *name : {"宋体", "SimSun", "楷体", "隶书"})
        QFont::insertSubstitutions(QString::fromUtf8(name), serif);
}

} // namespace kv
