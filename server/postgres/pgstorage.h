#pragma once

#include "storage.h"

#include <memory>
#include <mutex>

struct pg_conn;

namespace kv {

/// A PostgreSQL database reached through libpq; the service keeps a pool of connections.
class PgStorage : public Storage
{
public:
    /// A database named by a libpq connection string ("host=... dbname=... user=...").
    explicit PgStorage(QString conninfo);
    ~PgStorage() override;
    PgStorage(const PgStorage &) = delete;
    PgStorage &operator=(const PgStorage &) = delete;

    std::unique_ptr<Connection> connect() override;

    /// Whether a libpq connection string (keywords or URI) carries a password; such
    /// strings are refused by the program, which takes passwords from PGPASSFILE instead.
    /// A string that does not parse counts as carrying none (connecting will say why).
    static bool hasPassword(const QString &conninfo);
    QString kind() const override { return QStringLiteral("postgres"); }
    /// Twice the cores, at most one per worker: a database server gets through more calls
    /// with a few connections at work than with many contending for its cores (and each
    /// connection of a gated service opens a second one for clients' text).
    int defaultPoolSize(int workers) const override;
    /// Sets up the login role under which clients' text runs (server/gate) and has every
    /// connection made from now on run clients' calls under it. Refuses (StorageError) while
    /// another service with other grants uses the database, and keeps one connection open,
    /// marked with its grants, until the storage goes.
    void prepareGate(const GateConfig &config) override;

    /// Where clients' text runs: the client role's connection string, shared with the
    /// connections (empty until prepareGate()).
    struct ClientLogin
    {
        std::mutex mutex;
        QString conninfo;
    };

private:
    QString m_conninfo;
    pg_conn *m_presence = nullptr; ///< marks this service's grants (pgClaimGrants)
    std::shared_ptr<ClientLogin> m_client = std::make_shared<ClientLogin>();
};

/// The dataset column that a PostgreSQL type (its OID and type modifier) gives.
/// `sizeFromData` is set for text without a declared length.
Column pgTypeColumn(unsigned int oid, int typmod, bool *sizeFromData = nullptr);

} // namespace kv
