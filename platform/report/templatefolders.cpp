#include "templatefolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace kv {

namespace {

/// The file named `fileName` in `folder`, matched in any letter case (templates are named as
/// on Windows, where case does not count); "" when the folder does not hold it.
QString fileIn(const QString &folder, const QString &fileName)
{
    if (folder.isEmpty())
        return {};
    const QDir dir(folder);
    // Name filters ignore letter case.
    const QStringList found = dir.entryList({fileName}, QDir::Files);
    return found.isEmpty() ? QString() : dir.filePath(found.first());
}

} // namespace

TemplateFolders TemplateFolders::standard()
{
    TemplateFolders folders;
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!data.isEmpty())
        folders.user = QDir(data).filePath(QStringLiteral("templates"));
    const QDir beside(QCoreApplication::applicationDirPath());
    folders.defaults << beside.path()
                     << QDir::cleanPath(beside.filePath(QStringLiteral("../share/kalvento/templates")));
    return folders;
}

QString TemplateFolders::find(const QString &fileName) const
{
    const QString own = fileIn(user, fileName);
    if (!own.isEmpty())
        return own;
    const QString shipped = findDefault(fileName);
    if (!shipped.isEmpty())
        return shipped;
    if (!defaults.isEmpty())
        return QDir(defaults.first()).filePath(fileName);
    return user.isEmpty() ? fileName : QDir(user).filePath(fileName);
}

QString TemplateFolders::findDefault(const QString &fileName) const
{
    for (const QString &folder : defaults) {
        const QString path = fileIn(folder, fileName);
        if (!path.isEmpty())
            return path;
    }
    return {};
}

bool TemplateFolders::isUserCopy(const QString &path) const
{
    if (user.isEmpty() || path.isEmpty())
        return false;
    const QFileInfo file(path);
    const QFileInfo folder(user);
    return folder.exists() && file.absoluteDir().canonicalPath() == folder.canonicalFilePath();
}

bool templateWritable(const QString &path)
{
    constexpr auto anyWrite = QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
    auto writable = [&](const QFileInfo &info) {
        return info.isWritable() && (info.permissions() & anyWrite);
    };
    // The file is replaced through a new file beside it, so its folder must be writable too.
    const QFileInfo info(path);
    const QFileInfo folder(info.absolutePath());
    return folder.isDir() && writable(folder) && (!info.exists() || writable(info));
}

} // namespace kv
