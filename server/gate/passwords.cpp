/*
 * Turns the hex digest sent by the login window into an Argon2id hash for storage, checks a
 * sign-in against that hash, and rewrites old plain digests into hashes in place. PasswordHasher
 * builds a dummy hash when it is created. A stored value that is not a hash, or a missing account,
 * is still checked against that dummy, so the refusal costs a full check. migrateDigests works
 * through rows and a store callback from the caller. The SQLite and PostgreSQL versions read the
 * rows, hash every value that is neither empty nor already hashed, and write the hashes back in
 * one transaction that is rolled back on any failure.
 */
#include "passwords.h"

#include "kverror.h"

#include <libpq-fe.h>
#include <sodium.h>
#include <sqlite3.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace kv {

namespace {

void ensureSodium()
{
    static std::once_flag once;
    // If sodium_init throws, the once_flag stays unset, so the next hasher tries to initialise
    // again.
    std::call_once(once, [] {
        if (sodium_init() < 0)
            throw Error(QStringLiteral("libsodium could not be initialised"));
    });
}

// The login window sends lowercase hex; older tools may have stored uppercase.
QByteArray normalised(const QString &clientDigest)
{
    // Lowering first means "AB12" and "ab12" hash and verify as the same bytes.
    return clientDigest.toLower().toUtf8();
}

QString quoted(const QString &name)
{
    QString q = name;
    // A name such as a"b becomes "a""b", so a quote inside it cannot end the identifier.
    q.replace(u'"', QStringLiteral("\"\""));
    return u'"' + q + u'"';
}

} // namespace

PasswordHasher::PasswordHasher(HashCost cost) : m_cost(cost)
{
    ensureSodium();
    // The dummy is hashed at this hasher's cost, so checking against it takes about as long as
    // checking a hash this hasher made.
    m_dummy = hash(QStringLiteral("00000000000000000000000000000000"));
}

QByteArray PasswordHasher::hash(const QString &clientDigest) const
{
    const QByteArray digest = normalised(clientDigest);
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, digest.constData(), size_t(digest.size()), m_cost.opsLimit,
                          m_cost.memLimitBytes)
        != 0)
        throw Error(QStringLiteral("out of memory while hashing a password"));
    // crypto_pwhash_str writes a NUL-terminated string, so the copy stops at the NUL instead of
    // taking the whole buffer.
    return QByteArray(out);
}

bool PasswordHasher::verify(const QByteArray &stored, const QString &clientDigest) const
{
    const QByteArray digest = normalised(clientDigest);
    // A plain digest that has not been migrated never matches, so that account cannot sign in
    // until its value is hashed.
    if (!isHashed(stored)) {
        verifyNothing(clientDigest);
        return false;
    }
    return crypto_pwhash_str_verify(stored.constData(), digest.constData(),
                                    size_t(digest.size()))
           == 0;
}

void PasswordHasher::verifyNothing(const QString &clientDigest) const
{
    const QByteArray digest = normalised(clientDigest);
    const int ignored = crypto_pwhash_str_verify(m_dummy.constData(), digest.constData(),
                                                 size_t(digest.size()));
    Q_UNUSED(ignored);
}

bool PasswordHasher::isHashed(const QByteArray &stored)
{
    // Values too long to be a hash libsodium makes are rejected before they reach
    // crypto_pwhash_str_verify.
    return stored.startsWith("$argon2id$") && stored.size() < crypto_pwhash_STRBYTES;
}

int migrateDigests(const PasswordHasher &hasher,
                   const std::vector<std::pair<QVariant, QByteArray>> &rows,
                   const std::function<void(const QVariant &key, const QByteArray &hashed)> &store)
{
    int converted = 0;
    for (const auto &[key, value] : rows) {
        if (value.isEmpty() || PasswordHasher::isHashed(value))
            continue;
        // Each store call happens right away, so if a later hash throws, the rows already stored
        // stay converted.
        store(key, hasher.hash(QString::fromUtf8(value)));
        ++converted;
    }
    return converted;
}

int migrateSqliteDigests(sqlite3 *db, const PasswordHasher &hasher, const QString &table,
                         const QString &column)
{
    auto fail = [db](const char *what) {
        throw Error(QStringLiteral("%1: %2").arg(QLatin1String(what),
                                                 QString::fromUtf8(sqlite3_errmsg(db))));
    };
    // IMMEDIATE takes the write lock at the start, so no other writer can change a row between
    // this read and the update.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail("cannot start the migration");
    struct Pending
    {
        sqlite3_int64 rowid;
        QByteArray hashed;
    };
    // Hashes are collected first so the SELECT is finished before any UPDATE runs on the same
    // table.
    std::vector<Pending> pending;
    try {
        const QByteArray select = QStringLiteral("SELECT rowid, %1 FROM %2")
                                      .arg(quoted(column), quoted(table))
                                      .toUtf8();
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, select.constData(), -1, &stmt, nullptr) != SQLITE_OK)
            fail("cannot read the accounts");
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1));
            // A NULL column gives no text and so an empty value, which is skipped like an empty
            // string.
            const QByteArray value(text ? text : "", sqlite3_column_bytes(stmt, 1));
            if (value.isEmpty() || PasswordHasher::isHashed(value))
                continue;
            pending.push_back({sqlite3_column_int64(stmt, 0),
                               hasher.hash(QString::fromUtf8(value))});
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE)
            fail("cannot read the accounts");

        const QByteArray update = QStringLiteral("UPDATE %2 SET %1 = ?1 WHERE rowid = ?2")
                                      .arg(quoted(column), quoted(table))
                                      .toUtf8();
        if (sqlite3_prepare_v2(db, update.constData(), -1, &stmt, nullptr) != SQLITE_OK)
            fail("cannot update the accounts");
        for (const Pending &p : pending) {
            sqlite3_bind_text(stmt, 1, p.hashed.constData(), int(p.hashed.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_int64(stmt, 2, p.rowid);
            rc = sqlite3_step(stmt);
            // Resetting lets the one prepared UPDATE be bound and stepped again for the next row.
            sqlite3_reset(stmt);
            if (rc != SQLITE_DONE) {
                sqlite3_finalize(stmt);
                fail("cannot update the accounts");
            }
        }
        sqlite3_finalize(stmt);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            fail("cannot finish the migration");
    } catch (...) {
        // This undoes every row already updated, then the original error goes on to the caller.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    // For example, three plain digests, two hashes and one empty value return 3.
    return int(pending.size());
}

int migratePostgresDigests(pg_conn *conn, const PasswordHasher &hasher, const QString &table,
                           const QString &column)
{
    // On any failed statement, run rolls back the whole migration before throwing, so its callers
    // must not roll back again.
    auto run = [conn](const QByteArray &sql, int n = 0, const char *const *values = nullptr) {
        PGresult *res = PQexecParams(conn, sql.constData(), n, nullptr, values, nullptr,
                                     nullptr, 0);
        const ExecStatusType st = PQresultStatus(res);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
            const QString msg = QString::fromUtf8(PQresultErrorMessage(res)).trimmed();
            PQclear(res);
            PQclear(PQexec(conn, "ROLLBACK"));
            throw Error(QStringLiteral("password migration failed: %1").arg(msg));
        }
        return res;
    };
    // Unquoted names fold to lower case, as the client's own queries do.
    const QString col = column.toLower();
    const QString tab = table.toLower();
    PQclear(run("BEGIN"));
    {
        const QByteArray t = tab.toUtf8(), c = col.toUtf8();
        const char *names[] = {t.constData(), c.constData()};
        PGresult *len = run("SELECT character_maximum_length FROM information_schema.columns "
                            "WHERE table_schema = current_schema() AND table_name = $1 "
                            "AND column_name = $2",
                            2, names);
        // Only a column with a known length below the hash size is widened: for example,
        // varchar(32) is widened, while text has no maximum length and is left alone.
        const bool tooShort = PQntuples(len) == 1 && !PQgetisnull(len, 0, 0)
                              && atoi(PQgetvalue(len, 0, 0)) < int(crypto_pwhash_STRBYTES);
        PQclear(len);
        if (tooShort)
            PQclear(run(QStringLiteral("ALTER TABLE %1 ALTER COLUMN %2 TYPE varchar(%3)")
                            .arg(quoted(tab), quoted(col))
                            .arg(crypto_pwhash_STRBYTES)
                            .toUtf8()));
    }
    // FOR UPDATE locks the rows until COMMIT, which keeps each ctid valid for the UPDATE. Casting
    // to text reads any column type the same way.
    PGresult *rows = run(QStringLiteral("SELECT ctid::text, %1::text FROM %2 FOR UPDATE")
                             .arg(quoted(col), quoted(tab))
                             .toUtf8());
    int converted = 0;
    const QByteArray update = QStringLiteral("UPDATE %2 SET %1 = $1 WHERE ctid = $2::tid")
                                  .arg(quoted(col), quoted(tab))
                                  .toUtf8();
    for (int r = 0; r < PQntuples(rows); ++r) {
        const QByteArray value(PQgetvalue(rows, r, 1));
        // A NULL comes back from PQgetvalue as an empty string, so it is checked separately.
        if (PQgetisnull(rows, r, 1) || value.isEmpty() || PasswordHasher::isHashed(value))
            continue;
        QByteArray hashed;
        try {
            hashed = hasher.hash(QString::fromUtf8(value));
        } catch (...) {
            PQclear(rows);
            PQclear(PQexec(conn, "ROLLBACK"));
            throw;
        }
        const char *params[] = {hashed.constData(), PQgetvalue(rows, r, 0)};
        try {
            PQclear(run(update, 2, params));
        } catch (...) {
            PQclear(rows);
            throw;
        }
        ++converted;
    }
    PQclear(rows);
    PQclear(run("COMMIT"));
    return converted;
}

} // namespace kv
