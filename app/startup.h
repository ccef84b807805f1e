#pragma once

#include "appsettings.h"

#include <memory>

namespace kv {

class Application;
class EmbeddedService;
class Tbasedb;
class Tfrm_login;

/// What the program makes before its message loop runs, in order: the data service when none
/// is configured (the embedded default), the data module `basedb` with its client module, and
/// the login window `frm_login`, which becomes the main window. Releases them in reverse.
class Startup
{
public:
    /// Runs the start-up steps; raises kv::Error when the embedded service cannot start.
    explicit Startup(const AppSettings &settings);
    ~Startup();

    /// The login window (it releases itself after a good sign-in; nullptr then).
    Tfrm_login *loginWindow() const;
    /// The embedded data service, or nullptr when a server is configured.
    EmbeddedService *service() const { return m_service.get(); }
    /// Puts new settings of the data server to use (the "服务器设置" dialog saved them): the
    /// connection goes to the new server, the embedded service starting when it is chosen.
    void applyServerSettings(const AppSettings &settings);

private:
    std::unique_ptr<EmbeddedService> m_service;
    std::unique_ptr<Tbasedb> m_basedb;
};

/// Start-up steps 2 and 3 on the application object: names, title, own taskbar button, fonts,
/// and Qt's own texts in Chinese.
void initApplication(Application &app);

/// Loads Qt's translations of its own texts (dialog buttons, print, file and page setup
/// dialogs) for the first of `languages` that Qt has them for, else for zh_CN. Returns the
/// locale name loaded, empty when none could be.
QString installQtTranslations(const QStringList &languages);

/// Maps the font names the windows use to installed fonts, Chinese texts to the Simplified
/// Chinese forms.
void installFontSubstitutes();

} // namespace kv
