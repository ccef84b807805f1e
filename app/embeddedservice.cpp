#include "embeddedservice.h"

#include "dataservice.h"
#include "demodata.h"
#include "kverror.h"
#include "servicegate.h"
#include "sqlitestorage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kv {

EmbeddedService::EmbeddedService(const QString &dataFolder)
    : m_file(QDir(dataFolder).filePath(databaseName))
{
    if (!QDir().mkpath(dataFolder))
        throw Error(QStringLiteral("无法创建数据文件夹：") + dataFolder);
    ensureDemoDatabase(m_file);
    DataServiceConfig config;
    config.address = QStringLiteral("127.0.0.1");
    config.port = 0;
    config.threads = 4;
    config.gate = QStringLiteral("on"); // sign-in first, then only the school's own rows
    m_service = std::make_unique<DataService>(std::make_shared<SqliteStorage>(m_file), config);
    m_service->start();
}

EmbeddedService::~EmbeddedService()
{
    if (m_service)
        m_service->stop();
}

int EmbeddedService::port() const
{
    return m_service->port();
}

void EmbeddedService::ensureDemoDatabase(const QString &file)
{
    if (QFileInfo::exists(file))
        return;
    // Built under another name and renamed when complete, so that an interrupted first run
    // starts over next time instead of finding half a database.
    const QString building = file + QStringLiteral(".building");
    for (const QString &leftover : {building, building + QStringLiteral("-wal"),
                                    building + QStringLiteral("-shm")})
        QFile::remove(leftover);
    try {
        SqliteStorage storage(building, true);
        auto conn = storage.connect();
        createDemoData(*conn);
        // Stored as the gate expects them; the demo password is public, so the cheapest
        // hash cost keeps the first start quick.
        hashStoredPasswords(*conn, PasswordHasher({1, 8 * 1024}));
    } catch (const StorageError &e) {
        QFile::remove(building);
        throw Error(QStringLiteral("无法创建演示数据库：") + e.message());
    } catch (...) {
        QFile::remove(building);
        throw;
    }
    if (!QFile::rename(building, file)) {
        QFile::remove(building);
        throw Error(QStringLiteral("无法创建演示数据库：") + file);
    }
}

} // namespace kv
