/*
 * Creates and removes the database behind TestDatabase. create uses a SQLite file in a fresh
 * temporary folder unless KV_TEST_BACKEND is "pg". In that case it creates a uniquely named
 * database through the admin connection string in KV_TEST_PG. The destructor releases the storage
 * first, then drops that database.
 */
#include "testdb.h"

#include "pgstorage.h"
#include "sqlitestorage.h"

#include <QCoreApplication>
#include <QRandomGenerator>

namespace kv::test {

bool TestDatabase::wantsPostgres()
{
    return qgetenv("KV_TEST_BACKEND") == "pg";
}

std::unique_ptr<TestDatabase> TestDatabase::create(QString *skipReason)
{
    std::unique_ptr<TestDatabase> db(new TestDatabase);
    if (!wantsPostgres()) {
        db->m_dir = std::make_unique<QTemporaryDir>();
        db->m_location = db->m_dir->filePath(QStringLiteral("test.sqlite"));
        db->m_storage = std::make_shared<SqliteStorage>(db->m_location, true);
        return db;
    }
    const QString admin = qEnvironmentVariable("KV_TEST_PG");
    if (admin.isEmpty()) {
        *skipReason = QStringLiteral("KV_TEST_PG is not set");
        return nullptr;
    }
    // The process id plus a 64-bit random number as 16 zero-padded hex digits, for example
    // kvtest_4711_ followed by 16 hex digits, keeps parallel test processes from choosing the same
    // name.
    const QString name = QStringLiteral("kvtest_%1_%2")
            .arg(QCoreApplication::applicationPid())
            .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
    PgStorage(admin).connect()->executeScript(QStringLiteral("CREATE DATABASE ") + name);
    db->m_pgName = name;
    // A later keyword of a libpq connection string wins over an earlier one.
    db->m_location = admin + QStringLiteral(" dbname=") + name;
    db->m_storage = std::make_shared<PgStorage>(db->m_location);
    return db;
}

TestDatabase::~TestDatabase()
{
    // The storage is released first so that its own connection is closed before the database is
    // dropped. FORCE also ends any session still attached.
    m_storage.reset();
    if (m_pgName.isEmpty())
        return;
    try {
        PgStorage(qEnvironmentVariable("KV_TEST_PG")).connect()->executeScript(
                QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_pgName));
    } catch (...) {
        // A database left behind costs nothing: the cluster is thrown away after the run.
    }
}

} // namespace kv::test
