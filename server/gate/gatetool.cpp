// kalvento-gate: maintenance commands of the data service's gate.
//   migrate-passwords  converts an accounts table of plain digests into Argon2id hashes
//   setup-postgres     creates or updates the login role under which clients' text runs
//   check-config       reads a gate configuration and reports the first fault
#include "grants.h"
#include "kverror.h"
#include "passwords.h"
#include "pgguard.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <sys/stat.h>

#include <cstdio>

using namespace kv;

namespace {

// Writes the message to standard error after the tool's name and returns 1, so a command can end
// with `return fail(...)` as the process's exit status.
int fail(const QString &message)
{
    QTextStream(stderr) << "kalvento-gate: " << message << '\n';
    return 1;
}

// Holds one libpq connection for one command and finishes it when the object goes out of scope,
// including when the migration or grant setup throws.
struct PgConnection
{
    PGconn *conn;
    explicit PgConnection(const QString &info) : conn(PQconnectdb(info.toUtf8().constData()))
    {
        // A failed connection throws kv::Error with libpq's own message, which main's catch turns
        // into exit status 1.
        if (PQstatus(conn) != CONNECTION_OK)
            throw Error(QString::fromUtf8(PQerrorMessage(conn)).trimmed());
    }
    ~PgConnection() { PQfinish(conn); }
};

} // namespace

// Takes exactly one command word, loads the configuration (or the delivered defaults), then runs
// that command; any kv::Error becomes a message on standard error and status 1.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kalvento-gate"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Maintenance of the data service's gate."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("migrate-passwords, setup-postgres or "
                                                "check-config"));
    const QCommandLineOption sqlite(QStringLiteral("sqlite"),
                                    QStringLiteral("SQLite database file."),
                                    QStringLiteral("file"));
    const QCommandLineOption pg(QStringLiteral("pg"),
                                QStringLiteral("PostgreSQL connection string (database owner)."),
                                QStringLiteral("conninfo"));
    const QCommandLineOption config(QStringLiteral("config"),
                                    QStringLiteral("Gate configuration (JSON)."),
                                    QStringLiteral("file"));
    // The defaults let migrate-passwords run on the usual accounts table and password column
    // without --table or --column.
    const QCommandLineOption table(QStringLiteral("table"), QStringLiteral("Accounts table."),
                                   QStringLiteral("name"), QStringLiteral("USER_INFO"));
    const QCommandLineOption column(QStringLiteral("column"), QStringLiteral("Password column."),
                                    QStringLiteral("name"), QStringLiteral("PWD"));
    const QCommandLineOption role(QStringLiteral("role"),
                                  QStringLiteral("Client login role (default: the "
                                                 "configuration's postgresClientRole)."),
                                  QStringLiteral("name"));
    const QCommandLineOption passwordFile(
        QStringLiteral("password-file"),
        QStringLiteral("File that receives the client role's new password (mode 0600)."),
        QStringLiteral("file"));
    parser.addOptions({sqlite, pg, config, table, column, role, passwordFile});
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    // showHelp prints the usage and ends the process with status 2, so the code below always has
    // exactly one command.
    if (args.size() != 1)
        parser.showHelp(2);
    const QString command = args.first();
    try {
        // Loading comes before the command is chosen, so check-config reports a faulty file
        // through the same catch, and without --config it checks the delivered defaults.
        const GateConfig cfg = parser.isSet(config) ? GateConfig::load(parser.value(config))
                                                    : GateConfig::defaults();
        if (command == QLatin1String("check-config")) {
            // Reaching this line means loading threw nothing.
            QTextStream(stdout) << "configuration is valid: " << cfg.roles.size() << " roles\n";
            return 0;
        }
        if (command == QLatin1String("migrate-passwords")) {
            // Built with the configured hash cost, so migrated hashes use the cost the
            // configuration names.
            const PasswordHasher hasher(cfg.hashCost);
            int converted = 0;
            // When both --sqlite and --pg are given, only the SQLite file is migrated.
            if (parser.isSet(sqlite)) {
                sqlite3 *db = nullptr;
                // Without SQLITE_OPEN_CREATE a missing file fails here instead of creating an
                // empty database.
                if (sqlite3_open_v2(parser.value(sqlite).toUtf8().constData(), &db,
                                    SQLITE_OPEN_READWRITE, nullptr)
                    != SQLITE_OK) {
                    // The message is copied before closing because sqlite3_open_v2 usually returns
                    // a handle even on failure, and closing it frees its message.
                    const QString msg = QString::fromUtf8(sqlite3_errmsg(db));
                    sqlite3_close(db);
                    return fail(msg);
                }
                // The handle is closed on both paths; the catch rethrows so the error still
                // reaches main's handler.
                try {
                    converted = migrateSqliteDigests(db, hasher, parser.value(table),
                                                     parser.value(column));
                } catch (...) {
                    sqlite3_close(db);
                    throw;
                }
                sqlite3_close(db);
            } else if (parser.isSet(pg)) {
                PgConnection c(parser.value(pg));
                converted = migratePostgresDigests(c.conn, hasher, parser.value(table),
                                                   parser.value(column));
            } else {
                return fail(QStringLiteral("give --sqlite or --pg"));
            }
            QTextStream(stdout) << converted << " passwords converted\n";
            return 0;
        }
        if (command == QLatin1String("setup-postgres")) {
            if (!parser.isSet(pg))
                return fail(QStringLiteral("give --pg"));
            PgConnection c(parser.value(pg));
            // A copy, so --role changes the role that is set up without altering the loaded
            // configuration.
            GateConfig applied = cfg;
            if (parser.isSet(role))
                applied.pgClientRole = parser.value(role);
            // Not while a service with other grants uses the database: its policies would go.
            pgClaimGrants(c.conn, applied);
            // The returned password leaves the tool only through --password-file; without that
            // option it is not shown.
            const QString password = applyPostgresGrants(c.conn, applied, applied.pgClientRole);
            if (parser.isSet(passwordFile)) {
                // A new file, made readable by its owner only from the start: an old one is
                // removed rather than truncated, so that no one who opened it before reads
                // the new password.
                QFile f(parser.value(passwordFile));
                if (f.exists() && !f.remove())
                    return fail(f.errorString());
                // A mask of 077 while the file is created gives it owner-only permissions from its
                // first moment; the old mask is restored at once so later files are unaffected.
                const mode_t before = ::umask(077);
                // NewOnly fails if a file appeared again between the removal and this open, rather
                // than writing into it.
                const bool opened = f.open(QIODevice::WriteOnly | QIODevice::NewOnly);
                ::umask(before);
                if (!opened)
                    return fail(f.errorString());
                f.write(password.toUtf8() + '\n');
                // The flush is checked so that a failed write, such as a full disk, is reported;
                // the file closes when it goes out of scope.
                if (!f.flush())
                    return fail(f.errorString());
            }
            QTextStream(stdout) << "role " << applied.pgClientRole << " is set up\n";
            return 0;
        }
        // Reached only after the configuration loaded, so a faulty --config is reported before an
        // unknown command.
        return fail(QStringLiteral("unknown command %1").arg(command));
    } catch (const Error &e) {
        return fail(e.message());
    }
}
