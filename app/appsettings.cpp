/*
 * Reads the INI settings file into an AppSettings, starting from the built-in defaults and the
 * default data folder and handing the [remote] keys to RtcClientSettings::load. It then reads the
 * [client] keys, checking the code page and the exam project id and throwing kv::Error on a bad
 * value. defaultFile and defaultDataFolder build their paths from the KALVENTO_SETTINGS
 * environment variable and QStandardPaths.
 */
#include "appsettings.h"

#include "kverror.h"

#include <QDir>
#include <QRegularExpression>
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
    // An absent or all-whitespace remote/ServerAddress leaves the program on the embedded service.
    // Any nonblank address switches it to the configured server.
    s.embedded = ini.value(QStringLiteral("remote/ServerAddress")).toString().trimmed().isEmpty();
    const QString codePage = ini.value(QStringLiteral("client/codePage")).toString().trimmed();
    if (!codePage.isEmpty())
        s.codePage = codePage.toLatin1();
    // This check also runs when the key is empty, so the default "GBK" must be a name
    // QStringEncoder knows. An unknown name stops loading here, before any digest is made.
    if (!QStringEncoder(s.codePage.constData()).isValid())
        throw Error(QStringLiteral("设置 client/codePage 的代码页无法识别：") + codePage);
    const QString folder = ini.value(QStringLiteral("client/dataFolder")).toString().trimmed();
    if (!folder.isEmpty())
        s.dataFolder = QDir::cleanPath(folder);
    // The project id goes into the workspace's queries: only an id's own characters.
    const QString project = ini.value(QStringLiteral("client/examProject")).toString().trimmed();
    // For example "2023_exam-A" passes, while "a b" or a 65-character id is rejected. An empty
    // value skips the check and means the default project.
    static const QRegularExpression idForm(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    if (!project.isEmpty() && !idForm.match(project).hasMatch())
        throw Error(QStringLiteral("设置 client/examProject 不是有效的考试项目编号：") + project);
    s.examProject = project;
    return s;
}

QString AppSettings::defaultFile()
{
    // A set but empty variable counts as unset and falls through to the user's configuration
    // folder.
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
