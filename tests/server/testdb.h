#pragma once

#include "storage.h"

#include <QTemporaryDir>

#include <memory>

namespace kv::test {

/// A throw-away database for one test: a SQLite file in a temporary folder, or (when the
/// test runs with KV_TEST_BACKEND=pg) a database of its own in the cluster that KV_TEST_PG
/// names, dropped again at the end.
class TestDatabase
{
public:
    ~TestDatabase();
    /// The backend the test run asks for: "sqlite" unless KV_TEST_BACKEND says "pg".
    static bool wantsPostgres();
    /// A new empty database; null with `skipReason` set when the backend is not available.
    static std::unique_ptr<TestDatabase> create(QString *skipReason);

    /// The storage over this database.
    std::shared_ptr<Storage> storage() const { return m_storage; }
    /// SQLite file path or PostgreSQL connection string.
    const QString &location() const { return m_location; }
    /// True for PostgreSQL.
    bool isPostgres() const { return m_pgName.size() > 0; }

private:
    TestDatabase() = default;
    std::shared_ptr<Storage> m_storage;
    QString m_location;
    QString m_pgName;
    std::unique_ptr<QTemporaryDir> m_dir;
};

} // namespace kv::test

/// Skips the current test when the database for the asked backend cannot be had.
#define KV_TEST_DATABASE(var)                                                             \
    QString var##_skip;                                                                   \
    auto var = kv::test::TestDatabase::create(&var##_skip);                               \
    if (!var)                                                                             \
        QSKIP(qPrintable(var##_skip));
