#include "appsettings.h"

#include "kverror.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QStringEncoder>

namespace kv {

AppSettings AppSettings::load(const QString &file)
{
    AppSettings s;
    s.file = file;
    s.dataFolder = defaultDataFolder();
    s.remote = RtcClientSettings::load(file);

    QSettings ini(file, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        throw Error(QStringLiteral("设置文件无法读取：") + file);
    s.embedded = ini.value(QStringLiteral("remote/ServerAddress")).toString().trimmed().isEmpty();
    const QString codePage = ini.value(QStringLiteral("client/codePage")).toString().trimmed();
    if (!codePage.isEmpty())
        s.codePage = codePage.toLatin1();
    if (!QStringEncoder(s.codePage.constData()).isValid())
        throw Error(QStringLiteral("设置 client/codePage 的代码页无法识别：") + codePage);
    const QString folder = ini.value(QStringLiteral("client/dataFolder")).toString().trimmed();
    if (!folder.isEmpty())
        s.dataFolder = QDir::cleanPath(folder);
    return s;
}

QString AppSettings::defaultFile()
{
    const QString env = qEnvironmentVariable("KALVENTO_SETTINGS");
    if (!env.isEmpty())
        return env;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/kalvento/kalvento.ini");
}

QString AppSettings::defaultDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/kalvento");
}

} // namespace kv
