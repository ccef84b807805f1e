#pragma once

#include "storage.h"

namespace kv {

/// A PostgreSQL database reached through libpq; the service keeps a pool of connections.
class PgStorage : public Storage
{
public:
    /// A database named by a libpq connection string ("host=... dbname=... user=...").
    explicit PgStorage(QString conninfo);

    std::unique_ptr<Connection> connect() override;
    QString kind() const override { return QStringLiteral("postgres"); }

private:
    QString m_conninfo;
};

/// The dataset column that a PostgreSQL type (its OID and type modifier) gives.
/// `sizeFromData` is set for text without a declared length.
Column pgTypeColumn(unsigned int oid, int typmod, bool *sizeFromData = nullptr);

} // namespace kv
