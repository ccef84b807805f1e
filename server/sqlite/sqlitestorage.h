#pragma once

#include "storage.h"

namespace kv {

/// The embedded database: one SQLite file in WAL mode, one connection per worker.
class SqliteStorage : public Storage
{
public:
    /// A database in the file at `path`; with `create` a missing file is made, otherwise
    /// connecting to a missing file fails.
    explicit SqliteStorage(QString path, bool create = false);

    std::unique_ptr<Connection> connect() override;
    QString kind() const override { return QStringLiteral("sqlite"); }
    /// The database file.
    const QString &path() const { return m_path; }

    /// How each connection syncs a commit to disk (SQLite's `synchronous`): `FULL` (the
    /// default) syncs the write-ahead log at every commit, so a commit the client was told
    /// of survives a power loss; `NORMAL` syncs only at checkpoints, faster, but the last
    /// commits may roll back after a power loss. Set before connecting.
    void setSynchronous(const QString &mode);
    /// The mode in use: "FULL" or "NORMAL".
    const QString &synchronous() const { return m_synchronous; }

private:
    QString m_path;
    bool m_create;
    QString m_synchronous = QStringLiteral("FULL");
};

/// Marks the database file as served by this process until it ends (a shared lock on the
/// file, apart from SQLite's own locks): `kalvento-admin restore` refuses to replace it
/// meanwhile. Throws kv::Error when a restore is replacing it right now.
void holdServedDatabase(const QString &path);

/// Takes the file's exclusive mark for a restore; returns the descriptor that holds it
/// (close it to let go), or -1 when a service holds the database.
int holdDatabaseForRestore(const QString &path);

/// The dataset column that an SQLite declared type (as in CREATE TABLE) gives: field type
/// and size. `sizeFromData` is set for text without a declared length; a type that says
/// nothing (empty, or plain NUMERIC) gives ft_Unknown, to be taken from the values.
Column sqliteDeclaredColumn(const QString &declaredType, bool *sizeFromData = nullptr);

} // namespace kv
