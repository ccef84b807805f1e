/*
 * Writes the account letters as one PDF. The report is loaded from a template and fed its rows by
 * LetterRows, an in-memory link over the issued accounts. It is exported to a ".part" file beside
 * the target, restricted to its owner, checked to be non-empty, and then renamed into place. Every
 * failure after the temporary file is made removes it before Error is rethrown or thrown.
 */
#include "accountletters.h"

#include "kverror.h"
#include "report.h"
#include "reportdataset.h"

#include <QFile>
#include <QFileInfo>

namespace kv::admin {

namespace {

/// The letters' rows for the report: one per account.
class LetterRows : public ReportDataLink
{
public:
    LetterRows(const std::vector<IssuedAccount> &accounts, QString project, QString service)
        : m_accounts(accounts), m_project(std::move(project)), m_service(std::move(service))
    {
    }
    bool isOpen() const override { return true; }
    void open() override {}
    void first() override { m_pos = 0; }
    void next() override
    {
        // Stops at the end, so m_pos never passes size() and eof() stays true.
        if (m_pos < m_accounts.size())
            ++m_pos;
    }
    bool eof() const override { return m_pos >= m_accounts.size(); }
    std::optional<QVariant> value(const QString &field) const override
    {
        // With no accounts, every field, known or not, reads as an empty QVariant rather than
        // nullopt.
        if (m_accounts.empty())
            return QVariant();
        // Reads after the end fall back to the last row: with 3 accounts and m_pos 3, row 2 is
        // read.
        const IssuedAccount &a = m_accounts[std::min(m_pos, m_accounts.size() - 1)];
        // Field names match without regard to case, so "ACCOUNT" reaches the account branch.
        const QString f = field.toLower();
        if (f == QLatin1String("school_code"))
            return a.schoolCode;
        if (f == QLatin1String("school_name"))
            return a.schoolName;
        if (f == QLatin1String("region_name"))
            return a.regionName;
        if (f == QLatin1String("account"))
            return a.account;
        if (f == QLatin1String("password"))
            return a.password;
        if (f == QLatin1String("service"))
            return m_service;
        if (f == QLatin1String("project"))
            return m_project;
        return std::nullopt;
    }
    QStringList fieldNames() const override
    {
        return {"school_code", "school_name", "region_name", "account", "password", "service", "project"};
    }

private:
    // Held by reference, so the vector must outlive the link; the report is exported before
    // writeAccountLetters returns.
    const std::vector<IssuedAccount> &m_accounts;
    QString m_project, m_service;
    size_t m_pos = 0;
};

} // namespace

void writeAccountLetters(const QString &pdfPath, const QString &templatePath,
                         const std::vector<IssuedAccount> &accounts, const QString &projectName,
                         const QString &serviceAddress)
{
    Report report;
    // A non-empty load error counts as a failure even when LoadFromFile returns true.
    if (!report.LoadFromFile(templatePath, true) || !report.lastLoadError().isEmpty())
        throw Error(QStringLiteral("无法读取账号通知书模板 %1 %2").arg(templatePath, report.lastLoadError()));
    ReportDataset rows;
    rows.UserName = QStringLiteral("zhds");
    rows.setOwnerReport(&report);
    rows.setLink(std::make_shared<LetterRows>(accounts, projectName, serviceAddress));
    report.setTitle(QStringLiteral("学校管理员账号通知书"));
    report.PrepareReport(true);
    // Written beside its place and renamed: the letters hold the only copy of the passwords.
    const QString temp = pdfPath + QStringLiteral(".part");
    // Removing any leftover first means the permissions below apply to a newly created file before
    // the export writes to it.
    QFile::remove(temp);
    {
        QFile guard(temp);
        if (!guard.open(QIODevice::WriteOnly))
            throw Error(QStringLiteral("无法写入 %1：%2").arg(temp, guard.errorString()));
        guard.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    try {
        report.exportToPdf(temp);
    } catch (...) {
        QFile::remove(temp);
        throw;
    }
    QFile(temp).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // An empty export is never renamed over the existing letters.
    if (QFileInfo(temp).size() == 0) {
        QFile::remove(temp);
        throw Error(QStringLiteral("账号通知书 %1 未能写出").arg(pdfPath));
    }
    // The existing file is removed first, because QFile::rename does not overwrite an existing
    // target.
    QFile::remove(pdfPath);
    if (!QFile::rename(temp, pdfPath)) {
        QFile::remove(temp);
        throw Error(QStringLiteral("无法写入账号通知书 %1").arg(pdfPath));
    }
}

} // namespace kv::admin
