// The server-side table operations of the remote memory dataset against our data service on
// loopback, behind its gate: a temporary SQLite file, and PostgreSQL when the test command
// provides one (KV_TEST_PG). One service grants the writes, the other the delivered grants.
#include "dataservice.h"
#include "demodata.h"
#include "pgstorage.h"
#include "passwords.h"
#include "servicegate.h"
#include "sqlitestorage.h"

#include "kverror.h"
#include "rtcclient.h"
#include "rtcreplies.h"
#include "servicefixture.h"
#include "uRtcMemDataSetII.h"

#include <libpq-fe.h>

#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kv;

namespace {

// Runs f and returns the message of a kv::Error that it throws, or "<no error>" when it returns
// normally; other exception types pass through to the caller.
QString errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const Error &e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

QString loginSql()
{
    // The demo account's password is matched as its MD5 hex digest; signedIn requires exactly one
    // row back from this query.
    return QStringLiteral("select * from USER_INFO where USR='%1' and PWD='%2' and "
                          "ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'")
        .arg(QString::fromLatin1(demoAccount), md5Hex(QString::fromLatin1(demoPassword)));
}

// Tables the tests work on, made by the database's owner before the services start.
const char *const sourceTables =
    "CREATE TABLE kv_src (_id VARCHAR(24) PRIMARY KEY, cls VARCHAR(10), score DOUBLE PRECISION);"
    "INSERT INTO kv_src VALUES ('s1', '一班', 80), ('s2', '一班', 90), ('s3', '二班', 70);"
    "CREATE TABLE kv_marks (_id VARCHAR(24) PRIMARY KEY, mark VARCHAR(20));"
    "INSERT INTO kv_marks VALUES ('m1', 'a'), ('m2', 'b');";

// The writer's grants: reads of the source tables, writes of the marks and of new tables.
QString writerGrants(const QString &pgRole)
{
    // Reads of kv_src and kv_marks, plain SQL writes to kv_marks only, and sysfunction writes to
    // kv_marks and to the three tables the writer's tests create; the role name is put into the
    // client-role field.
    return QStringLiteral(R"({"postgresClientRole": "%1", "roles": {"学校管理员": {
        "read": [{"table": "zxxsxx", "schoolColumn": "GROUPID"}, {"table": "kv_src"},
                 {"table": "kv_marks"}],
        "write": [{"call": "RUNSQL", "tables": ["kv_marks"]},
                  {"call": "sysfunction", "tables": ["kv_marks", "kv_t_empty", "kv_t_pack",
                                                     "kv_t_copy"]}]}}})")
        .arg(pgRole);
}

// The delivered grants: the exam tables for the school's own rows, no writes.
QString readerGrants(const QString &pgRole)
{
    // The reader may read zxxsxx alone, so its reads of kv_src and every write in the tests are
    // refused.
    return QStringLiteral(R"({"postgresClientRole": "%1", "roles": {"学校管理员": {
        "read": [{"table": "zxxsxx", "schoolColumn": "GROUPID"}], "write": []}}})")
        .arg(pgRole);
}

} // namespace

/// The demo data and the test tables, and two services over them: a writer and a reader with
/// the delivered grants. On PostgreSQL each has a database of its own, because a service sets
/// the database's row policies up for its own grants (and refuses to start beside a service
/// with other grants); on SQLite they share the file.
struct Backend
{
    // Names the backend's row in the data-driven tests: "sqlite" or "pg".
    QString kind;
    // Holds the SQLite file and the grants files; it is removed together with the Backend.
    QTemporaryDir dir;
    // Owner storages used to check results; on SQLite both point to the same storage.
    std::shared_ptr<Storage> owner, readerOwner;
    std::unique_ptr<DataService> writer, reader;
    std::unique_ptr<RtcClientModule> writerClient, readerClient;
    // PostgreSQL base connection info plus the generated database and role names; pgDb stays empty
    // on SQLite, which skips the drops below.
    QString pgBase, pgDb, pgDbR, pgRoleW, pgRoleR;

    ~Backend()
    {
        // Clients go first, then the services are stopped and destroyed, then the owner storages,
        // so this side holds no connection when the databases are dropped.
        writerClient.reset();
        readerClient.reset();
        if (writer)
            writer->stop();
        if (reader)
            reader->stop();
        writer.reset();
        reader.reset();
        owner.reset();
        readerOwner.reset();
        if (!pgDb.isEmpty()) {
            // Connects with the base info alone, outside the databases being dropped; FORCE ends
            // any sessions still open in them, and each result is cleared without being checked.
            PGconn *server = PQconnectdb(pgBase.toUtf8().constData());
            for (const QString &sql : {"DROP DATABASE IF EXISTS " + pgDb + " WITH (FORCE)",
                                       "DROP DATABASE IF EXISTS " + pgDbR + " WITH (FORCE)",
                                       "DROP ROLE IF EXISTS " + pgRoleW,
                                       "DROP ROLE IF EXISTS " + pgRoleR})
                PQclear(PQexec(server, sql.toUtf8().constData()));
            PQfinish(server);
        }
    }

    /// Rows of a query run by the database's owner (the writer's, or `on`), each row's cells
    /// joined by "|" (null as "<null>").
    QStringList rows(const QString &sql, Storage *on = nullptr)
    {
        // Each call opens a fresh connection from the chosen storage.
        const ResultSet rs = (on ? on : owner.get())->connect()->query(sql);
        QStringList out;
        for (const Row &r : rs.rows) {
            QStringList cells;
            for (const QVariant &v : r)
                cells << (v.isValid() && !v.isNull() ? v.toString() : QStringLiteral("<null>"));
            out << cells.join(u'|');
        }
        return out;
    }
    /// Column names of a stored table, lower case, in order.
    QStringList columns(const QString &table, Storage *on = nullptr)
    {
        QStringList out;
        for (const Column &c : (on ? on : owner.get())->connect()->tableColumns(table))
            out << c.name.toLower();
        return out;
    }

    std::unique_ptr<DataService> start(const QString &grants, const QString &file,
                                       std::shared_ptr<Storage> storage)
    {
        // The grants are written to a file in the temporary directory, and that file becomes the
        // service's gate.
        QFile f(dir.filePath(file));
        if (!f.open(QIODevice::WriteOnly))
            throw Error(QStringLiteral("cannot write ") + f.fileName());
        f.write(grants.toUtf8());
        f.close();
        DataServiceConfig cfg;
        // Port 0 leaves the choice of a free port to the system; signedIn starts the service and
        // takes the port from start().
        cfg.port = 0;
        cfg.threads = 2;
        cfg.keepAliveTimeoutSec = 1;
        cfg.gate = f.fileName();
        auto service = std::make_unique<DataService>(std::move(storage), cfg);
        // Call log entries are discarded.
        service->setCallLog([](const CallLogEntry &) {});
        return service;
    }
    static std::unique_ptr<RtcClientModule> signedIn(DataService &service)
    {
        RtcClientSettings settings;
        // The service is started here, not in start(), and the client connects to the port that
        // start() reports.
        settings.serverPort = QString::number(service.start());
        auto client = std::make_unique<RtcClientModule>(settings);
        TRtcMemDataSetII login;
        login.setRtcCl(client.get());
        login.setSql(loginSql());
        // Opening the login query is the sign-in; any count other than one row throws, which
        // initTestCase turns into a failure.
        login.Opentb();
        if (login.ActiveRecordCount() != 1)
            throw Error(QStringLiteral("sign-in failed"));
        login.closeUnSave();
        return client;
    }

    void setUpSqlite()
    {
        kind = QStringLiteral("sqlite");
        const QString file = dir.filePath(QStringLiteral("exam.sqlite"));
        {
            // The set-up storage lives only in this block, so its connection is closed before the
            // services open the same file.
            SqliteStorage storage(file, true);
            auto conn = storage.connect();
            createDemoData(*conn);
            hashStoredPasswords(*conn, PasswordHasher({1, 8 * 1024}));
            // SQLite gets DOUBLE in place of DOUBLE PRECISION; the rest of the script is shared
            // with PostgreSQL.
            conn->executeScript(QString::fromUtf8(sourceTables).replace(
                QStringLiteral("DOUBLE PRECISION"), QStringLiteral("DOUBLE")));
        }
        owner = std::make_shared<SqliteStorage>(file);
        // Both services work on this one file, so the reader's data is the writer's data and the
        // reader-side checks look at the shared file.
        readerOwner = owner;
        // Each service gets its own SqliteStorage over the file, separate from the owner's.
        writer = start(writerGrants(QStringLiteral("kv_client")), "writer.json", std::make_shared<SqliteStorage>(file));
        reader = start(readerGrants(QStringLiteral("kv_client")), "reader.json", std::make_shared<SqliteStorage>(file));
        writerClient = signedIn(*writer);
        readerClient = signedIn(*reader);
    }

    void setUpPostgres(const QString &base)
    {
        kind = QStringLiteral("pg");
        pgBase = base;
        // A random 64-bit number in base 36 makes the database and role names unique to this run.
        const QString suffix = QString::number(QRandomGenerator::global()->generate64(), 36);
        pgDb = QStringLiteral("kv_tableops_") + suffix;
        pgRoleW = QStringLiteral("kv_client_w") + suffix;
        pgRoleR = QStringLiteral("kv_client_r") + suffix;
        pgDbR = pgDb + QStringLiteral("_r");
        // The owner connection strings add the database name to the base info.
        const QString info = base + QStringLiteral(" dbname=") + pgDb;
        const QString readerInfo = base + QStringLiteral(" dbname=") + pgDbR;
        owner = std::make_shared<PgStorage>(info);
        readerOwner = std::make_shared<PgStorage>(readerInfo);
        // Both databases are created and filled before any service starts.
        fillPostgres(base, pgDb, *owner);
        fillPostgres(base, pgDbR, *readerOwner);
        reader = start(readerGrants(pgRoleR), "reader.json",
                       std::make_shared<PgStorage>(readerInfo));
        readerClient = signedIn(*reader);
        writer = start(writerGrants(pgRoleW), "writer.json", std::make_shared<PgStorage>(info));
        writerClient = signedIn(*writer);
    }

    // A new database with the demo data and the test tables; the demo's password column is
    // widened for the hashes as a migration does.
    static void fillPostgres(const QString &base, const QString &name, Storage &storage)
    {
        PGconn *server = PQconnectdb(base.toUtf8().constData());
        // Created over a connection that names no database; the result is cleared without a check,
        // so a failure only shows up when the storage connects.
        PQclear(PQexec(server, ("CREATE DATABASE " + name).toUtf8().constData()));
        PQfinish(server);
        {
            auto conn = storage.connect();
            createDemoData(*conn);
            // The block closes the owner connection before the digest migration opens its own.
            conn->executeScript(QString::fromUtf8(sourceTables));
        }
        PGconn *admin = PQconnectdb((base + QStringLiteral(" dbname=") + name).toUtf8().constData());
        // The migration reports how many passwords it hashed; a count of zero or less throws and
        // stops set-up.
        const int hashed = migratePostgresDigests(admin, PasswordHasher({1, 8 * 1024}));
        PQfinish(admin);
        if (hashed <= 0)
            throw Error(QStringLiteral("no passwords hashed"));
    }
};

class TestRemoteTableOps : public QObject
{
    Q_OBJECT

    std::vector<std::unique_ptr<Backend>> m_backends;

    void addBackendRows()
    {
        // Each data-driven test runs once per backend, with the row named by the backend's kind
        // and carrying its index.
        QTest::addColumn<int>("backend");
        for (size_t i = 0; i < m_backends.size(); ++i)
            QTest::newRow(qPrintable(m_backends[i]->kind)) << int(i);
    }
    Backend &backend()
    {
        // Called from inside a test function, so QFETCH reads the current row's index; at() throws
        // if the index is out of range.
        QFETCH(int, backend);
        return *m_backends.at(size_t(backend));
    }

    // A local table of every kind the packer treats apart: text, memo, float, date-time,
    // currency, and a calculated field.
    static std::unique_ptr<TRtcMemDataSetII> packSource(RtcClientModule *client)
    {
        auto t = std::make_unique<TRtcMemDataSetII>();
        t->setRtcCl(client);
        t->FieldDefs().add(QStringLiteral("_id"), ft_WideString, 24);
        t->FieldDefs().add(QStringLiteral("name"), ft_WideString, 40);
        t->FieldDefs().add(QStringLiteral("note"), ft_WideMemo);
        t->FieldDefs().add(QStringLiteral("score"), ft_Float);
        t->FieldDefs().add(QStringLiteral("born"), ft_DateTime);
        t->FieldDefs().add(QStringLiteral("fee"), ft_Currency);
        // The creation mode is set before the calculated field is added to the six stored
        // definitions.
        t->setFieldCreationMode(acCombineAlways);
        t->addField(QStringLiteral("doubled"), ft_Float, 0, FieldKind::Calculated);
        // doubled is twice the score and stays null when score is null.
        t->OnCalcFields = [](MemTable &table) {
            Field *score = table.FieldByName(QStringLiteral("score"));
            if (!score->isNull())
                table.FieldByName(QStringLiteral("doubled"))->setValue(score->asFloat() * 2);
        };
        // Created and opened with no rows, ready for Append.
        t->CreateTable();
        t->Open();
        return t;
    }

    void setUp()
    {
        auto sqlite = std::make_unique<Backend>();
        sqlite->setUpSqlite();
        m_backends.push_back(std::move(sqlite));
        const QString pg = qEnvironmentVariable("KV_TEST_PG");
        if (!pg.isEmpty()) {
            auto postgres = std::make_unique<Backend>();
            postgres->setUpPostgres(pg);
            m_backends.push_back(std::move(postgres));
        }
    }

private slots:
    void initTestCase()
    {
        try {
            // Any std::exception from set-up, including a failed sign-in, fails the whole test
            // case with its message.
            setUp();
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
    }
    // Destroying the backends stops the services and drops the PostgreSQL databases and roles.
    void cleanupTestCase() { m_backends.clear(); }

    void saveTonewtbEmptyTable_data() { addBackendRows(); }
    void saveTonewtbEmptyTable()
    {
        Backend &b = backend();
        auto t = packSource(b.writerClient.get());
        // An empty table still creates the target with its six stored columns and no rows, and
        // leaves the cursor at the end.
        t->saveTonewtb(QStringLiteral("kv_t_empty"));
        QVERIFY(t->Eof());
        QCOMPARE(b.columns(QStringLiteral("kv_t_empty")),
                 (QStringList{"_id", "name", "note", "score", "born", "fee"}));
        QCOMPARE(b.rows(QStringLiteral("SELECT count(*) FROM kv_t_empty")), QStringList{"0"});
    }

    void saveTonewtbMemoNullsAndCalculated_data() { addBackendRows(); }
    void saveTonewtbMemoNullsAndCalculated()
    {
        Backend &b = backend();
        auto t = packSource(b.writerClient.get());
        t->Append();
        t->FieldByName("_id")->setValue(QStringLiteral("r1"));
        t->FieldByName("name")->setValue(QStringLiteral("张三"));
        t->FieldByName("note")->setValue(QStringLiteral("长备注：第一行\n第二行"));
        t->FieldByName("score")->setValue(87.5);
        t->FieldByName("born")->setValue(QDateTime(QDate(2012, 3, 4), QTime(8, 30)));
        t->FieldByName("fee")->setValue(12.25);
        t->Post();
        t->Append();
        t->FieldByName("_id")->setValue(QStringLiteral("r2")); // everything else null
        t->Post();
        // saveTonewtb starts from the first record and leaves the cursor past the last one.
        t->First();
        t->saveTonewtb(QStringLiteral("kv_t_pack"));
        QVERIFY(t->Eof());
        // The calculated field stays local.
        QCOMPARE(b.columns(QStringLiteral("kv_t_pack")),
                 (QStringList{"_id", "name", "note", "score", "born", "fee"}));
        // born is left out of this text comparison; the counts below check how it was stored.
        QCOMPARE(b.rows(QStringLiteral("SELECT _id, name, note, score, fee FROM kv_t_pack "
                                       "ORDER BY _id")),
                 (QStringList{"r1|张三|长备注：第一行\n第二行|87.5|12.25",
                              "r2|<null>|<null>|<null>|<null>"}));
        // Nulls are stored as nulls: no empty text, no zero, no zero date.
        QCOMPARE(b.rows(QStringLiteral("SELECT count(*) FROM kv_t_pack WHERE name IS NULL AND "
                                       "note IS NULL AND score IS NULL AND born IS NULL AND "
                                       "fee IS NULL")),
                 QStringList{"1"});
        // Only r1 has a date, so exactly one row has born set.
        QCOMPARE(b.rows(QStringLiteral("SELECT count(*) FROM kv_t_pack WHERE born IS NOT NULL")),
                 QStringList{"1"});

    }

    void runRemoteSqlOnClosedTable_data() { addBackendRows(); }
    void runRemoteSqlOnClosedTable()
    {
        Backend &b = backend();
        TRtcMemDataSetII t;
        t.setRtcCl(b.writerClient.get());
        QVERIFY(!t.Active());
        // The statement runs on the server while the dataset stays closed both before and after.
        t.runRemoteSql(QStringLiteral("UPDATE kv_marks SET mark = 'run' WHERE _id = 'm2'"));
        QVERIFY(!t.Active());
        QCOMPARE(b.rows(QStringLiteral("SELECT mark FROM kv_marks WHERE _id = 'm2'")),
                 QStringList{"run"});
    }

    void excuteSqlToNewTbAndMertTb_data() { addBackendRows(); }
    void excuteSqlToNewTbAndMertTb()
    {
        Backend &b = backend();
        TRtcMemDataSetII t;
        t.setRtcCl(b.writerClient.get());
        // The select runs on the server and its result becomes the new table kv_t_copy; the third
        // argument is left empty.
        t.ExcuteSqlToNewTb(QStringLiteral("SELECT _id, cls FROM kv_src ORDER BY _id"),
                           QStringLiteral("kv_t_copy"), QString());
        QCOMPARE(b.rows(QStringLiteral("SELECT _id, cls FROM kv_t_copy ORDER BY _id")),
                 (QStringList{"s1|一班", "s2|一班", "s3|二班"}));
        // Rows of the first query are matched to the second by _id=k and get mark set from b, so
        // only m1 changes.
        t.MertTb(QStringLiteral("SELECT _id, mark FROM kv_marks"),
                 QStringLiteral("SELECT 'm1' AS k, 'merged' AS b"), QStringLiteral("_id=k"),
                 QStringLiteral("mark=b"));
        QCOMPARE(b.rows(QStringLiteral("SELECT mark FROM kv_marks WHERE _id = 'm1'")),
                 QStringList{"merged"});
    }

    void reShapeLoadsAsAnOpen_data() { addBackendRows(); }
    void reShapeLoadsAsAnOpen()
    {
        Backend &b = backend();
        TRtcMemDataSetII t;
        t.setRtcCl(b.writerClient.get());
        // The table and display names appear in the first progress message as 成绩[kv_src].
        t.setTbname(QStringLiteral("kv_src"));
        t.setTbcname(QStringLiteral("成绩"));
        t.setSql(QStringLiteral("SELECT cls, score FROM kv_src ORDER BY _id"));
        // Adds a field memo after the reshaped columns, which gives three fields.
        t.attachfields << QStringLiteral("memo=0");
        QStringList messages;
        t.setOnmsg([&](const QString &msg, int type, int value) {
            messages << QStringLiteral("%1|%2|%3").arg(msg).arg(type).arg(value);
        });
        // Groups kv_src by cls and sums score: the first row is 一班 with 80 + 90 = 170, and 二班 with
        // 70 makes the second row.
        t.ReShape(QStringLiteral("cls"), QStringLiteral("sum(score)"));
        QVERIFY(t.Active());
        QCOMPARE(t.RecordCount(), 2);
        QCOMPARE(t.FieldCount(), 3);
        QCOMPARE(t.Fields().at(2)->fieldName(), QStringLiteral("memo"));
        QCOMPARE(t.FieldByName("cls")->asString(), QStringLiteral("一班"));
        QCOMPARE(t.Fields().at(1)->asFloat(), 170.0);
        // Progress arrives through onmsg as text, type and value: type 1 with 0 when opening, type
        // 2 with 100 at the end.
        QCOMPARE(messages.first(), QStringLiteral("打开成绩[kv_src]...|1|0"));
        QCOMPARE(messages.last(), QStringLiteral("处理数据...|2|100"));
        // Loaded as an open: the remote data module is active and insertmode() is back to 0.
        QVERIFY(t.RtcDataM->isActive());
        QCOMPARE(t.insertmode(), 0);
        // Each field's display width is its label length plus five.
        for (Field *f : t.Fields())
            QCOMPARE(f->displayWidth(), int(f->displayLabel().size()) + 5);

        // A reply without rows: open with the reply's fields and no rows.
        t.setSql(QStringLiteral("SELECT cls, score FROM kv_src WHERE score > 1000"));
        // No row has score > 1000, yet the reply's fields are still set up on an empty, open
        // dataset.
        t.ReShape(QStringLiteral("cls"), QStringLiteral("sum(score)"));
        QVERIFY(t.Active());
        QCOMPARE(t.RecordCount(), 0);
        QCOMPARE(t.FieldCount(), 3);
        QVERIFY(t.FieldByName("cls"));
    }

    void refusedByTheGrants_data() { addBackendRows(); }
    void refusedByTheGrants()
    {
        Backend &b = backend();
        TRtcMemDataSetII t;
        t.setRtcCl(b.readerClient.get());
        // Passes only when the error has text after the prefix, so a bare prefix fails.
        auto startsWith = [](const QString &error, const QString &prefix) {
            return error.startsWith(prefix) && error.size() > prefix.size();
        };
        const QString run = errorOf([&] {
            t.runRemoteSql(QStringLiteral("UPDATE kv_marks SET mark = 'x'"));
        });
        QVERIFY2(startsWith(run, rtcmsg::runException), qPrintable(run));
        const QString merge = errorOf([&] {
            t.MertTb(QStringLiteral("SELECT _id, mark FROM kv_marks"),
                     QStringLiteral("SELECT 'm2' AS k, 'x' AS b"), QStringLiteral("_id=k"),
                     QStringLiteral("mark=b"));
        });
        QVERIFY2(startsWith(merge, rtcmsg::runException), qPrintable(merge));
        const QString copy = errorOf([&] {
            t.ExcuteSqlToNewTb(QStringLiteral("SELECT 1 AS x"), QStringLiteral("kv_t_other"),
                               QString());
        });
        // Creating a table is refused with sysException, a carriage return and details, whereas
        // plain writes and merges get runException.
        QVERIFY2(startsWith(copy, rtcmsg::sysException + u'\r'), qPrintable(copy));
        auto local = packSource(b.readerClient.get());
        const QString save = errorOf([&] { local->saveTonewtb(QStringLiteral("kv_t_other")); });
        QVERIFY2(startsWith(save, rtcmsg::sysException + u'\r'), qPrintable(save));
        // The reader may not read kv_src, so this reshape is refused.
        t.setSql(QStringLiteral("SELECT cls, score FROM kv_src"));
        const QString shape = errorOf([&] {
            t.ReShape(QStringLiteral("cls"), QStringLiteral("sum(score)"));
        });
        // The refusal comes back as an exception where a record belongs: the value model's
        // conversion error, as for any reply of "RESHAPE" that is not a record.
        QCOMPARE(shape, QStringLiteral("远程数据类型不符: 需要 rtc_Record，实为 rtc_Exception"));
        QVERIFY(!t.Active());
        QCOMPARE(t.insertmode(), 0);
        // Nothing reached the reader's database: no mark was set to x and kv_t_other got no column
        // x.
        QCOMPARE(b.rows(QStringLiteral("SELECT count(*) FROM kv_marks WHERE mark = 'x'"),
                        b.readerOwner.get()),
                 QStringList{"0"});
        QVERIFY(!b.columns(QStringLiteral("kv_t_other"), b.readerOwner.get())
                     .contains(QStringLiteral("x")));
    }

    // The reply of "RESHAPE" must be a record whose "dataset" member is loaded as an open's
    // reply; the unguarded service answers with each kind of reply in turn.
    void reShapeReplyClasses_data()
    {
        QTest::addColumn<int>("forced");
        QTest::addColumn<QString>("error");
        QTest::newRow("dataset") << int(ForcedReply::DataSet)
                                 << QStringLiteral("远程数据类型不符: 需要 rtc_Record，实为 rtc_DataSet");
        QTest::newRow("true") << int(ForcedReply::True)
                              << QStringLiteral("远程数据类型不符: 需要 rtc_Record，实为 rtc_Boolean");
        QTest::newRow("exception")
            << int(ForcedReply::Exception)
            << QStringLiteral("远程数据类型不符: 需要 rtc_Record，实为 rtc_Exception");
        // A null reply and a record without the dataset member both give openUnknown rather than a
        // conversion error.
        QTest::newRow("null") << int(ForcedReply::Null) << rtcmsg::openUnknown;
        QTest::newRow("record without dataset") << int(ForcedReply::Record) << rtcmsg::openUnknown;
    }
    void reShapeReplyClasses()
    {
        QFETCH(int, forced);
        QFETCH(QString, error);
        ServiceFixture fx;
        // The fixture's service answers with the chosen kind of reply, and uses the given text
        // when that kind is an exception.
        fx.service->setForcedReply(ForcedReply(forced), QStringLiteral("服务器出错"));
        TRtcMemDataSetII t;
        t.setRtcCl(fx.client.get());
        t.setOnmsg([](const QString &, int, int) {});
        QCOMPARE(errorOf([&] { t.ReShape(QStringLiteral("a"), QStringLiteral("b")); }), error);
        // Whatever the failure, the dataset stays closed with insertmode() at 0.
        QVERIFY(!t.Active());
        QCOMPARE(t.insertmode(), 0);
    }

    // Asynchronous mode, as for an open: the record's dataset is loaded when it arrives; a
    // reply that is not a record reports the conversion error.
    void asyncReShapeLoadsOnArrival()
    {
        ServiceFixture fx;
        // The grouped reply has six rows and two fields.
        fx.makeStudents(6);
        auto ds = fx.students();
        ds->setSql(QStringLiteral("SELECT name, score FROM xs"));
        ds->setAsync(true);
        QSignalSpy opened(ds.get(), &TRtcMemDataSetII::asyncOpened);
        QSignalSpy failed(ds.get(), &TRtcMemDataSetII::asyncOpenFailed);
        // In async mode ReShape returns before the reply arrives, so the dataset is still closed
        // until asyncOpened fires.
        ds->ReShape(QStringLiteral("score"), QStringLiteral("count(name)"));
        QVERIFY(!ds->Active());
        QVERIFY(opened.wait(10000));
        QCOMPARE(ds->RecordCount(), 6);
        QCOMPARE(ds->FieldCount(), 2);
        QVERIFY(ds->RtcDataM->isActive());
        QCOMPARE(ds->insertmode(), 0);

        // A dataset reply where a record is needed makes asyncOpenFailed carry the conversion
        // message as its first argument.
        fx.service->setForcedReply(ForcedReply::DataSet);
        ds->ReShape(QStringLiteral("score"), QStringLiteral("count(name)"));
        QVERIFY(failed.wait(10000));
        QCOMPARE(failed.first().first().toString(),
                 QStringLiteral("远程数据类型不符: 需要 rtc_Record，实为 rtc_DataSet"));
        QVERIFY(!ds->Active());
        QCOMPARE(ds->insertmode(), 0);
    }

    void withoutClientModule()
    {
        TRtcMemDataSetII t;
        // With no client module set, every operation throws noConnection.
        const QString none = rtcmsg::noConnection;
        QCOMPARE(errorOf([&] { t.runRemoteSql(QStringLiteral("SELECT 1")); }), none);
        QCOMPARE(errorOf([&] { t.ExcuteSqlToNewTb("SELECT 1", "x", ""); }), none);
        QCOMPARE(errorOf([&] { t.saveTonewtb(QStringLiteral("x")); }), none);
        QCOMPARE(errorOf([&] { t.MertTb("a", "b", "c", "d"); }), none);
        QCOMPARE(errorOf([&] { t.ReShape(QStringLiteral("a"), QStringLiteral("b")); }), none);
    }
};

QTEST_GUILESS_MAIN(TestRemoteTableOps)
#include "tst_remotetableops.moc"
