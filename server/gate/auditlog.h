#pragma once

#include <QFile>
#include <QJsonObject>
#include <QString>

#include <mutex>

namespace kv {

/// Appends one JSON object per line for every sign-in (good or refused), every write
/// (who, when, which table, how many rows) and every refused call. It never records
/// passwords, digests or SQL text and values; account texts are cut to 64 characters.
class AuditLog
{
public:
    /// A log that appends to the file (created if missing); with an empty path the lines go
    /// to the "kv.audit" logging category instead.
    explicit AuditLog(const QString &path = {});

    /// A sign-in attempt and its outcome; `school` is empty for a refused attempt.
    void signIn(const QString &peer, const QString &account, bool ok, const QString &school = {});
    /// A write that changed `rows` rows of `table` through `call`.
    void write(const QString &account, const QString &school, const QString &call,
               const QString &table, qint64 rows);
    /// A call that the gate refused, with a short reason (never the statement itself).
    void refused(const QString &peer, const QString &account, const QString &call,
                 const QString &reason);

    /// Whether lines are written to a file.
    bool isOpen() const { return m_file.isOpen(); }

private:
    void append(const QJsonObject &entry);

    QFile m_file;
    std::mutex m_mutex;
};

} // namespace kv
