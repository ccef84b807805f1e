// kalvento-dbservice: the data service as a program of its own.
#include "dataservice.h"
#include "demodata.h"
#include "kverror.h"
#include "passwords.h"
#include "pgstorage.h"
#include "servicegate.h"
#include "sqlitestorage.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTextStream>

#include <libpq-fe.h>

#include <csignal>
#include <cstdio>
#include <mutex>

namespace {

// Returns the exit code: 1, with nothing touched, when the file already exists; 0 after the demo
// data and its hashed passwords are stored and the account and password are printed.
int createDemo(const QString &file)
{
    if (QFileInfo::exists(file)) {
        std::fprintf(stderr, "%s\n",
                     qPrintable(QStringLiteral("文件 %1 已存在，演示数据库不会覆盖它").arg(file)));
        return 1;
    }
    kv::SqliteStorage storage(file, true);
    auto conn = storage.connect();
    kv::createDemoData(*conn);
    // Stored converted, as the gate expects; the demo password is public, so the cheapest
    // hash cost keeps this quick.
    kv::hashStoredPasswords(*conn, kv::PasswordHasher({1, 8 * 1024}));
    std::printf("%s\n", qPrintable(QStringLiteral("演示数据库已创建：%1（账号 %2，密码 %3）")
                                           .arg(file, QLatin1String(kv::demoAccount),
                                                QLatin1String(kv::demoPassword))));
    return 0;
}

/// The demo exam in an empty PostgreSQL database, as its owner: the tables are the
/// connection's role's, and the accounts' digests are stored hashed as the gate expects.
int createDemoPostgres(const QString &conninfo)
{
    // The password check runs before any connection is made, so such a connection string is never
    // used.
    if (kv::PgStorage::hasPassword(conninfo))
        throw kv::Error(QStringLiteral("PostgreSQL 连接串中不要写密码，请放在 PGPASSFILE "
                                       "指定的文件或 ~/.pgpass 中"));
    kv::PgStorage storage(conninfo);
    {
        // This connection lives only in this block, so it is closed before the separate libpq
        // connection below is opened.
        auto conn = storage.connect();
        // An existing USER_INFO table stops the run before any demo table is written.
        if (!conn->findTable(QStringLiteral("USER_INFO")).isEmpty())
            throw kv::Error(QStringLiteral("数据库中已有账号表 USER_INFO，演示数据不会覆盖它"));
        kv::createDemoData(*conn);
    }
    // The digests are rewritten through a plain libpq connection on the same string; it is
    // finished on every path: a failed status, an exception from the migration (which is rethrown)
    // and success.
    PGconn *raw = PQconnectdb(conninfo.toUtf8().constData());
    if (PQstatus(raw) != CONNECTION_OK) {
        const QString message = QString::fromUtf8(PQerrorMessage(raw)).trimmed();
        PQfinish(raw);
        throw kv::Error(message);
    }
    try {
        // A column too short for a hash is widened first.
        kv::migratePostgresDigests(raw, kv::PasswordHasher({1, 8 * 1024}));
    } catch (...) {
        PQfinish(raw);
        throw;
    }
    PQfinish(raw);
    std::printf("%s\n", qPrintable(QStringLiteral("演示数据已写入 PostgreSQL 数据库（账号 %1，密码 %2）")
                                           .arg(QLatin1String(kv::demoAccount),
                                                QLatin1String(kv::demoPassword))));
    return 0;
}

} // namespace

// Either runs one demo creation and exits, or serves one database until SIGINT or SIGTERM. Exit
// status is 0 after a demo or a stop, 1 after a kv::Error or kv::StorageError, whose message goes
// to stderr.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kalvento-dbservice"));

    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral("Kalvento data service"));
    cli.addHelpOption();
    const QCommandLineOption demo(QStringLiteral("create-demo"),
                                  QStringLiteral("Create a demo SQLite database in FILE and exit."),
                                  QStringLiteral("FILE"));
    const QCommandLineOption demoPg(
            QStringLiteral("create-demo-pg"),
            QStringLiteral("Create the demo exam in the empty PostgreSQL database of this "
                           "connection string (as the role that is to own the tables) and exit."),
            QStringLiteral("CONNINFO"));
    const QCommandLineOption config(QStringLiteral("config"),
                                    QStringLiteral("Settings file (INI, group [dbservice])."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption sqlite(QStringLiteral("sqlite"),
                                    QStringLiteral("Serve this SQLite database file."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption pg(QStringLiteral("pg"),
                                QStringLiteral("Serve the PostgreSQL database of this libpq "
                                               "connection string (no password in it: use "
                                               "PGPASSFILE or ~/.pgpass)."),
                                QStringLiteral("CONNINFO"));
    const QCommandLineOption address(QStringLiteral("address"),
                                     QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                     QStringLiteral("ADDR"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("TCP port (default 85; 0 picks a free one)."),
                                  QStringLiteral("PORT"));
    const QCommandLineOption threads(QStringLiteral("threads"),
                                     QStringLiteral("Worker threads (default 64)."),
                                     QStringLiteral("N"));
    const QCommandLineOption logFile(QStringLiteral("log"),
                                     QStringLiteral("Append the call log to FILE (default: stderr)."),
                                     QStringLiteral("FILE"));
    // process answers --help and refuses unknown options itself, before any option is read below.
    cli.addOptions({demo, demoPg, config, sqlite, pg, address, port, threads, logFile});
    cli.process(app);

    try {
        // The demo options are checked first and end the program, so any serving options given
        // with them are ignored.
        if (cli.isSet(demo))
            return createDemo(cli.value(demo));
        if (cli.isSet(demoPg))
            return createDemoPostgres(cli.value(demoPg));

        kv::DataServiceConfig settings;
        settings.gate = QStringLiteral("on"); // the INI's Gate key may name a grants file
        QString sqliteFile, pgConninfo, logPath;
        QString sqliteSync = QStringLiteral("FULL");
        // The INI is read first and the command-line options below override it; SqliteSynchronous
        // stays FULL when the INI lacks it.
        if (cli.isSet(config)) {
            const QString file = cli.value(config);
            if (!QFileInfo::exists(file))
                throw kv::Error(QStringLiteral("设置文件 %1 不存在").arg(file));
            settings.load(file);
            QSettings ini(file, QSettings::IniFormat);
            ini.beginGroup(QStringLiteral("dbservice"));
            sqliteFile = ini.value(QStringLiteral("SqliteFile")).toString();
            pgConninfo = ini.value(QStringLiteral("PgConnection")).toString();
            logPath = ini.value(QStringLiteral("LogFile")).toString();
            sqliteSync = ini.value(QStringLiteral("SqliteSynchronous"), sqliteSync).toString();
        }
        // Naming one kind of database on the command line clears the other kind taken from the
        // INI, so --sqlite wins over an INI PgConnection and --pg over an INI SqliteFile.
        if (cli.isSet(sqlite)) {
            sqliteFile = cli.value(sqlite);
            pgConninfo.clear();
        }
        if (cli.isSet(pg)) {
            pgConninfo = cli.value(pg);
            sqliteFile.clear();
        }
        if (cli.isSet(address))
            settings.address = cli.value(address);
        // Reads an option as an integer within [lowest, highest] and throws otherwise: --port
        // 70000 and --port abc are refused, while --port 0 passes and lets the service pick a free
        // port.
        auto number = [&](const QCommandLineOption &o, int lowest, int highest) {
            bool ok = false;
            const int n = cli.value(o).toInt(&ok);
            if (!ok || n < lowest || n > highest)
                throw kv::Error(QStringLiteral("选项 --%1 的值无效").arg(o.names().front()));
            return n;
        };
        if (cli.isSet(port))
            settings.port = number(port, 0, 65535);
        if (cli.isSet(threads))
            settings.threads = number(threads, 1, 4096);
        if (cli.isSet(logFile))
            logPath = cli.value(logFile);
        // Equal emptiness means no database at all, or both kinds (possible only when the INI
        // names both and no option clears one); both cases are refused.
        if (sqliteFile.isEmpty() == pgConninfo.isEmpty())
            throw kv::Error(QStringLiteral("请用 --sqlite 或 --pg（或设置文件的 SqliteFile / "
                                           "PgConnection）指定一个数据库"));

        // A password in the connection string would sit in the settings file or in the
        // process list for everyone to read.
        if (!pgConninfo.isEmpty() && kv::PgStorage::hasPassword(pgConninfo))
            throw kv::Error(QStringLiteral("PostgreSQL 连接串中不要写密码，请放在 PGPASSFILE "
                                           "指定的文件或 ~/.pgpass 中"));
        std::shared_ptr<kv::Storage> storage;
        if (!sqliteFile.isEmpty()) {
            auto sqliteStorage = std::make_shared<kv::SqliteStorage>(sqliteFile);
            // A value the storage rejects is reported under the setting's name instead of the
            // storage's own message.
            try {
                sqliteStorage->setSynchronous(sqliteSync);
            } catch (const kv::StorageError &) {
                throw kv::Error(QStringLiteral("设置 SqliteSynchronous 的值无效：%1").arg(sqliteSync));
            }
            storage = std::move(sqliteStorage);
            // While served, `kalvento-admin restore` leaves the file alone.
            kv::holdServedDatabase(sqliteFile);
        } else {
            storage = std::make_shared<kv::PgStorage>(pgConninfo);
        }
        storage->connect(); // fail now, not at the first call, when the database is missing

        // Stop on SIGINT and SIGTERM: block them here, start the workers (which inherit the
        // mask), then wait for one.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        // This must come before the service and its workers exist: a thread created earlier would
        // keep the signals unblocked, and one delivered to it would take its default action and
        // end the process without the drain below.
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

        kv::DataService service(storage, settings);
        std::shared_ptr<QFile> out;
        // Without a log path the call log goes to stderr; a file that cannot be opened for
        // appending stops startup.
        if (!logPath.isEmpty()) {
            out = std::make_shared<QFile>(logPath);
            if (!out->open(QIODevice::Append | QIODevice::Text))
                throw kv::Error(QStringLiteral("无法写入日志文件 %1").arg(logPath));
        }
        // The file and mutex are shared pointers captured by value, so the callback keeps them
        // alive as long as the service holds it, and the lock keeps lines written from different
        // worker threads from mixing.
        auto lock = std::make_shared<std::mutex>();
        service.setCallLog([out, lock](const kv::CallLogEntry &e) {
            const QByteArray line = e.toString().toUtf8() + '\n';
            std::lock_guard guard(*lock);
            if (out) {
                out->write(line);
                out->flush();
            } else {
                std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
            }
        });
        // start returns the port actually bound, which differs from settings.port when 0 asked for
        // a free one; the startup line prints the bound port.
        const int bound = service.start();
        const bool loopback = settings.address == QLatin1String("127.0.0.1")
                || settings.address == QLatin1String("::1")
                || settings.address == QLatin1String("localhost");
        if (!loopback && settings.tlsCertFile.isEmpty())
            std::fprintf(stderr, "kalvento-dbservice: warning: listening on %s without TLS: "
                                 "passwords' digests and exam data cross the network readable "
                                 "(set TlsCertFile and TlsKeyFile)\n",
                         qPrintable(settings.address));
        std::printf("kalvento-dbservice: %s on %s:%d%s (%s)\n",
                    settings.tlsCertFile.isEmpty() ? "http" : "https",
                    qPrintable(settings.address), bound, qPrintable(settings.modulePath),
                    qPrintable(storage->kind()));
        // Flushed so that a process reading stdout through a pipe, where it is fully buffered,
        // sees the line at once.
        std::fflush(stdout);
        int signal = 0;
        // The main thread waits here until one of the blocked signals arrives; SIGINT and SIGTERM
        // lead to the same stop.
        sigwait(&stopSignals, &signal);
        // A clean stop (systemd's SIGTERM, a rolling restart): no new connections, the
        // calls in flight are answered within DrainSeconds, then the program ends.
        service.stopAccepting();
        std::printf("kalvento-dbservice: stopping: no new connections, finishing the calls in "
                    "flight (at most %d s)\n",
                    settings.drainSeconds);
        std::fflush(stdout);
        // drain answers false when calls were still running at the bound; the exit status is 0
        // either way.
        const bool finished = service.drain(std::chrono::seconds(settings.drainSeconds));
        std::printf("kalvento-dbservice: stopped%s\n",
                    finished ? "" : " (calls still running at the bound were cut short)");
        std::fflush(stdout);
        return 0;
    } catch (const kv::Error &e) {
        std::fprintf(stderr, "kalvento-dbservice: %s\n", qPrintable(e.message()));
    } catch (const kv::StorageError &e) {
        std::fprintf(stderr, "kalvento-dbservice: %s\n", qPrintable(e.message()));
    }
    // Reached only after one of the two caught errors; any other exception leaves main uncaught.
    return 1;
}
