#include "application.h"
#include "appsettings.h"
#include "frm_login.h"
#include "startup.h"

#include <memory>

int main(int argc, char **argv)
{
    // Module start-up code (the row identifiers' machine part among it) has run by now.
    kv::Application app(argc, argv);
    kv::initApplication(app);

    std::unique_ptr<kv::Startup> startup;
    try {
        const kv::AppSettings settings = kv::AppSettings::load(kv::AppSettings::defaultFile());
        startup = std::make_unique<kv::Startup>(settings);
    } catch (...) {
        app.handleCurrentException();
        return 1;
    }
    startup->loginWindow()->show();
    return app.exec();
}
