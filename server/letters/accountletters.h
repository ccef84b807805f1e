#pragma once

#include "district.h"

#include <QString>
#include <vector>

namespace kv::admin {

/// Writes the account letters, one page a school (school, account, initial password, the
/// service's address, how to change the password), as one PDF through the report engine
/// and the template `templatePath` (templates/zhtzs.fr3). The file is readable by its owner
/// only and appears whole or not at all. Needs a QGuiApplication.
void writeAccountLetters(const QString &pdfPath, const QString &templatePath,
                         const std::vector<IssuedAccount> &accounts, const QString &projectName,
                         const QString &serviceAddress);

} // namespace kv::admin
