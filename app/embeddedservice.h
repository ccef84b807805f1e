#pragma once

#include <QString>

#include <memory>

namespace kv {

class DataService;

/// The data service run inside the program when no server is configured: loopback only, on a
/// free port, over a SQLite file in the user's data folder that the first run fills with the
/// demo exam.
class EmbeddedService
{
public:
    /// The database file's name inside the data folder.
    static inline const QString databaseName = QStringLiteral("kalvento-demo.sqlite");

    /// Creates the demo database in `dataFolder` when it is missing and starts the service.
    /// Raises kv::Error with the reason when either step fails.
    explicit EmbeddedService(const QString &dataFolder);
    ~EmbeddedService();

    /// The loopback port the service listens on.
    int port() const;
    /// The database file.
    QString databaseFile() const { return m_file; }
    /// The running service.
    DataService &service() const { return *m_service; }

    /// Creates the demo database at `file` unless it exists; a half-made file never stays
    /// behind. Raises kv::Error when it cannot.
    static void ensureDemoDatabase(const QString &file);

private:
    QString m_file;
    std::unique_ptr<DataService> m_service;
};

} // namespace kv
