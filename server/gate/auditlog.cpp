/*
 * Writes an audit record of sign-ins, writes and refused calls as one compact JSON object per
 * line, each stamped with the current UTC time in ISO form with milliseconds. The constructor
 * either opens the file for appending or leaves it closed, and that choice decides where every
 * later line goes: to the file under a mutex, or to the "kv.audit" logging category. signIn, write
 * and refused only build the object and hand it to append.
 */
#include "auditlog.h"

#include "kverror.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QLoggingCategory>

namespace kv {

Q_LOGGING_CATEGORY(lcAudit, "kv.audit")

namespace {

QString account(const QString &text)
{
    // Cuts an account text to its first 64 characters, so a very long client-sent name cannot make
    // long log lines.
    return text.left(64);
}

} // namespace

AuditLog::AuditLog(const QString &path)
{
    if (path.isEmpty())
        return;
    m_file.setFileName(path);
    // A file that cannot be opened stops construction with the path and the system's reason,
    // rather than silently logging elsewhere.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw Error(QStringLiteral("cannot open the audit log %1: %2")
                        .arg(path, m_file.errorString()));
    // Read and write for the owner only, as lines name accounts and peers.
    m_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void AuditLog::signIn(const QString &peer, const QString &acc, bool ok, const QString &school)
{
    QJsonObject e{{QStringLiteral("event"), QStringLiteral("signin")},
                  {QStringLiteral("ok"), ok},
                  {QStringLiteral("peer"), peer},
                  {QStringLiteral("account"), account(acc)}};
    // The school is recorded only for a successful sign-in.
    if (ok)
        e.insert(QStringLiteral("school"), school);
    append(e);
}

void AuditLog::write(const QString &acc, const QString &school, const QString &call,
                     const QString &table, qint64 rows)
{
    append({{QStringLiteral("event"), QStringLiteral("write")},
            {QStringLiteral("account"), account(acc)},
            {QStringLiteral("school"), school},
            {QStringLiteral("call"), call},
            {QStringLiteral("table"), table},
            {QStringLiteral("rows"), rows}});
}

void AuditLog::refused(const QString &peer, const QString &acc, const QString &call,
                       const QString &reason)
{
    append({{QStringLiteral("event"), QStringLiteral("refused")},
            {QStringLiteral("peer"), peer},
            {QStringLiteral("account"), account(acc)},
            {QStringLiteral("call"), call.left(32)},
            {QStringLiteral("reason"), reason}});
}

void AuditLog::append(const QJsonObject &entry)
{
    QJsonObject e = entry;
    e.insert(QStringLiteral("time"),
             QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    const QByteArray line = QJsonDocument(e).toJson(QJsonDocument::Compact) + '\n';
    // With no file, the line goes to the logging category without taking the mutex.
    if (!m_file.isOpen()) {
        qCInfo(lcAudit, "%s", line.trimmed().constData());
        return;
    }
    // The mutex keeps the write and flush of one line together, so lines from calls on different
    // threads never interleave.
    std::lock_guard lock(m_mutex);
    m_file.write(line);
    m_file.flush();
}

} // namespace kv
