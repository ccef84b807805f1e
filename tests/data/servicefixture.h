#pragma once

#include "dataservice.h"
#include "rtcclient.h"
#include "sqlitestorage.h"
#include "uRtcMemDataSetII.h"

#include <QTemporaryDir>

#include <memory>

/// Our data service on loopback over a temporary SQLite file, and a client module bound to it.
class ServiceFixture
{
public:
    ServiceFixture()
    {
        storage = std::make_shared<kv::SqliteStorage>(dir.filePath("kv.sqlite"), true);
        kv::DataServiceConfig config;
        config.port = 0;
        config.threads = 8;
        config.keepAliveTimeoutSec = 1;
        service = std::make_unique<kv::DataService>(storage, config);
        service->setCallLog([](const kv::CallLogEntry &) {});
        kv::RtcClientSettings settings;
        settings.serverPort = QString::number(service->start());
        client = std::make_unique<kv::RtcClientModule>(settings);
    }
    ~ServiceFixture()
    {
        client.reset(); // its kept-alive connection would hold a worker until it times out
        service->stop();
    }

    /// Runs statements on the server ("RUNSQL").
    void run(const QString &sql)
    {
        client->Prepare(QStringLiteral("RUNSQL"));
        client->LastCallParams().setText(QStringLiteral("sql"), sql);
        const auto reply = client->Execute();
        if (reply->type() != kv::rtc_Boolean || !reply->asBoolean())
            throw kv::Error(QStringLiteral("RUNSQL failed: ") + reply->asText());
    }

    /// The rows of a query as the server has them now ("SELECT").
    kv::RtcDataSet select(const QString &sql)
    {
        client->Prepare(QStringLiteral("SELECT"));
        client->LastCallParams().setText(QStringLiteral("sql"), sql);
        return client->Execute()->asDataSet();
    }

    /// A student table "xs" with `rows` rows: _id, name, score.
    void makeStudents(int rows)
    {
        QString sql = QStringLiteral("CREATE TABLE xs (_id VARCHAR(24) PRIMARY KEY, "
                                     "name VARCHAR(40), score DOUBLE);");
        if (rows > 0) {
            sql += QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                  "WHERE i < %1) INSERT INTO xs SELECT printf('%024d', i), "
                                  "'学生' || i, 60 + i % 40 FROM n;").arg(rows);
        }
        run(sql);
    }

    /// A dataset bound to the client module, reading "xs".
    std::unique_ptr<kv::TRtcMemDataSetII> students(kv::Prompter *prompter = nullptr)
    {
        auto ds = std::make_unique<kv::TRtcMemDataSetII>();
        ds->setRtcCl(client.get());
        ds->setPrompter(prompter);
        ds->setTbname(QStringLiteral("xs"));
        ds->setTbcname(QStringLiteral("学生"));
        ds->setSql(QStringLiteral("SELECT * FROM xs ORDER BY _id"));
        return ds;
    }

    QTemporaryDir dir;
    std::shared_ptr<kv::SqliteStorage> storage;
    std::unique_ptr<kv::DataService> service;
    std::unique_ptr<kv::RtcClientModule> client;
};
