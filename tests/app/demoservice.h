#pragma once

#include "dataservice.h"
#include "rtcvalue.h"
#include "demodata.h"
#include "embeddedservice.h"
#include "rtcclient.h"
#include "sqlitestorage.h"

#include <QTemporaryDir>
#include <QTest>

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

    QTemporaryDir dir;
    QString file;
    std::unique_ptr<kv::DataService> service;
};
