#pragma once

#include <QByteArray>
#include <QString>

#include <QVariant>

#include <functional>
#include <utility>
#include <vector>

struct sqlite3;
struct pg_conn;

namespace kv {

/// Cost of the stored password hashes (Argon2id). The defaults are libsodium's
/// interactive limits; tests and the demo database may use cheaper ones.
struct HashCost
{
    unsigned long long opsLimit = 2;      ///< passes over memory
    size_t memLimitBytes = 64u * 1024u * 1024u; ///< memory per hash
};

/// Stores and checks account passwords. What is stored is an Argon2id hash (libsodium
/// `crypto_pwhash_str`) of the MD5 digest that the login window sends, so a copy of the
/// accounts table does not let anyone sign in while the unchanged client still can.
class PasswordHasher
{
public:
    /// A hasher that makes new hashes at the given cost.
    explicit PasswordHasher(HashCost cost = {});

    /// The stored form of a client digest (the hex digest is matched without regard to case).
    QByteArray hash(const QString &clientDigest) const;

    /// Whether `clientDigest` matches the stored hash. The time taken does not depend on
    /// where the two differ. A stored value that is not a hash never matches.
    bool verify(const QByteArray &stored, const QString &clientDigest) const;

    /// Spends the same time as verify() without any stored value, so that an unknown
    /// account takes as long to refuse as a wrong password.
    void verifyNothing(const QString &clientDigest) const;

    /// Whether a stored value is already an Argon2id hash (and not a plain digest).
    static bool isHashed(const QByteArray &stored);

private:
    HashCost m_cost;
    QByteArray m_dummy;
};

/// Converts plain digests read through any connection: `rows` holds each account's key and
/// stored value; `store` writes the hash for one key. Values already hashed and empty values
/// are left alone. Returns how many values were converted.
int migrateDigests(const PasswordHasher &hasher,
                   const std::vector<std::pair<QVariant, QByteArray>> &rows,
                   const std::function<void(const QVariant &key, const QByteArray &hashed)> &store);

/// Converts a table of plain digests in an SQLite database into hashes, in one
/// transaction. Values already hashed and empty values are left alone. Returns how many
/// values were converted; throws kv::Error with the database's text on failure.
int migrateSqliteDigests(sqlite3 *db, const PasswordHasher &hasher,
                         const QString &table = QStringLiteral("USER_INFO"),
                         const QString &column = QStringLiteral("PWD"));

/// The same for a PostgreSQL database (the connection must be allowed to update the table).
/// A password column too short for a hash (the old VARCHAR(32)) is widened first.
int migratePostgresDigests(pg_conn *conn, const PasswordHasher &hasher,
                           const QString &table = QStringLiteral("USER_INFO"),
                           const QString &column = QStringLiteral("PWD"));

} // namespace kv
