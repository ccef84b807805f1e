#pragma once

#include "dataservice.h"
#include "rtcvalue.h"
#include "demodata.h"
#include "embeddedservice.h"
#include "rtcclient.h"
#include "sqlitestorage.h"

#include <QTemporaryDir>
#include <QTest>

/// Skips a test of the student loading while the service repeats column names in replies.
#define SKIP_WHILE_SERVICE_REPEATS_COLUMNS()                                                 \
    do {                                                                                    \
        if (DemoService::repeatsColumnNames())                                              \
            QSKIP("the data service answers the student query with the column BZ twice");   \
    } while (false)

/// The data service on loopback over a fresh demo database in a temporary folder, for tests
/// of the windows against the real service. `gate` as the service's setting ("on" as the
/// program runs it, "off" to read any school's rows without signing in as it).
struct DemoService
{
    explicit DemoService(const QString &gate = QStringLiteral("on"))
    {
        file = dir.filePath(kv::EmbeddedService::databaseName);
        kv::EmbeddedService::ensureDemoDatabase(file);
        kv::DataServiceConfig config;
        config.port = 0;
        config.threads = 4;
        config.gate = gate;
        service = std::make_unique<kv::DataService>(std::make_shared<kv::SqliteStorage>(file),
                                                    config);
        service->setCallLog([](const kv::CallLogEntry &) {});
        service->start();
    }

    /// Client settings that reach this service.
    kv::RtcClientSettings client() const
    {
        kv::RtcClientSettings s;
        s.serverAddress = QStringLiteral("127.0.0.1");
        s.serverPort = QString::number(service->port());
        return s;
    }

    /// A connection of its own to the database, for preparing rows and reading expectations.
    std::unique_ptr<kv::Connection> db() const { return kv::SqliteStorage(file).connect(); }

    /// Whether a reply of this service names a column twice when the query does (the
    /// workspace's student query lists BZ twice; datasets cannot hold two fields of one
    /// name). Answered once per run.
    static bool repeatsColumnNames()
    {
        static const bool repeats = [] {
            DemoService probe(QStringLiteral("off"));
            kv::RtcClientModule client(probe.client());
            client.Prepare(QStringLiteral("SELECT"));
            client.LastCallParams().setText(QStringLiteral("sql"),
                                            QStringLiteral("select BZ, BZ from zxxsxx"));
            const auto reply = client.Execute();
            if (reply->type() != kv::rtc_DataSet)
                return true;
            const kv::RtcDataSet &ds = reply->asDataSet();
            return ds.fieldCount() == 2
                && ds.field(0).name.compare(ds.field(1).name, Qt::CaseInsensitive) == 0;
        }();
        return repeats;
    }

    QTemporaryDir dir;
    QString file;
    std::unique_ptr<kv::DataService> service;
};
