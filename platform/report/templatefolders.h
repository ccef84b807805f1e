#pragma once

#include <QString>
#include <QStringList>

namespace kv {

/// Where the office's report templates are looked for, in order: the user's own folder (copies
/// the office changed, writable in any install), then the folders of the templates the program
/// came with (beside the executable, then the package's share/kalvento/templates). Printing
/// and designing both find their files through one of these.
struct TemplateFolders
{
    /// The user's own templates; saving a template whose folder cannot be written lands here.
    /// Empty: no user folder (every template is saved where it was loaded from).
    QString user;
    /// The templates the program came with, searched in this order after `user`.
    QStringList defaults;

    /// The standard folders: AppDataLocation/templates
    /// (~/.local/share/kalvento/templates under Debian), the executable's folder, and
    /// ../share/kalvento/templates beside it.
    static TemplateFolders standard();

    /// The first file named `fileName` (in any letter case) in `user`, then in `defaults`.
    /// Not found anywhere: that name in the first default folder, where a designer's save
    /// would create it.
    QString find(const QString &fileName) const;
    /// The same search in the default folders only (what the program came with); "" when
    /// none holds the file.
    QString findDefault(const QString &fileName) const;
    /// Whether `path` lies in the user's folder.
    bool isUserCopy(const QString &path) const;
};

/// Whether a template file can be saved at `path`: its folder, and the file when it exists,
/// can be written (by their permission bits, too, for an administrator, who could write over
/// anything).
bool templateWritable(const QString &path);

} // namespace kv
