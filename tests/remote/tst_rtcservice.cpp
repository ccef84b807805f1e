// The client module against the real data service on loopback: what only the two together
// show (a restarted service forgetting sessions, HTTPS with a pinned certificate).
#include "dataservice.h"
#include "demodata.h"
#include "httpresponder.h"
#include "rtcclient.h"
#include "rtcreplies.h"
#include "sqlitestorage.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <httplib.h>

using namespace kv;

class TestRtcService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void restartedServiceGetsANewSession();
    void largeReplyDecodedWholeWhenStreamed();
    void httpsWithPinnedCertificate();
    void writeSentAgainAfterCommitRunsOnce_data();
    void writeSentAgainAfterCommitRunsOnce();

private:
    std::unique_ptr<RtcValue> select(RtcClientModule &client, const QString &sql);
    QTemporaryDir m_dir;
    std::shared_ptr<Storage> m_storage;
};

void TestRtcService::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_storage = std::make_shared<SqliteStorage>(m_dir.filePath(QStringLiteral("kv.db")), true);
    createDemoData(*m_storage->connect());
}

std::unique_ptr<RtcValue> TestRtcService::select(RtcClientModule &client, const QString &sql)
{
    client.Prepare(QStringLiteral("SELECT"));
    client.LastCallParams().setText(QStringLiteral("sql"), sql);
    return client.Execute();
}

void TestRtcService::restartedServiceGetsANewSession()
{
    DataServiceConfig cfg;
    cfg.port = 0;
    cfg.threads = 4;
    cfg.keepAliveTimeoutSec = 1; // stopping waits for kept connections to go idle
    auto service = std::make_unique<DataService>(m_storage, cfg);
    const int port = service->start();
    RtcClientSettings s;
    s.serverPort = QString::number(port);
    s.responseTimeout = 60;
    RtcClientModule client(s);

    const QString sql = QStringLiteral("select count(*) as n from zxxsxx");
    QVERIFY(checkOpenReply(*select(client, sql)));
    const QByteArray first = client.sessionId();
    QCOMPARE(first.size(), 64);
    QVERIFY(checkOpenReply(*select(client, sql)));
    QCOMPARE(client.sessionId(), first);
    QCOMPARE(service->sessionCount(), 1);

    // The service restarts on the same port and knows no sessions: the kept connection is
    // gone and the id is unknown, yet the next call goes through in a new session.
    service.reset();
    cfg.port = port;
    service = std::make_unique<DataService>(m_storage, cfg);
    QCOMPARE(service->start(), port);
    const qint64 sentBefore = client.requestsSent();
    const std::unique_ptr<RtcValue> reply = select(client, sql);
    QVERIFY(checkOpenReply(*reply));
    QVERIFY(reply->asDataSet().value(0, 0).asLargeInt() > 0);
    QCOMPARE(client.requestsSent() - sentBefore, 2); // refused once (401), then run
    QCOMPARE(client.sessionId().size(), 64);
    QVERIFY(client.sessionId() != first);
    QCOMPARE(service->sessionCount(), 1);
}

void TestRtcService::largeReplyDecodedWholeWhenStreamed()
{
    // A call without a row sink still takes a streamed reply (the service holds only a
    // bounded reply whole) and gets the same dataset, decoded whole.
    DataServiceConfig cfg;
    cfg.port = 0;
    cfg.threads = 2;
    DataService service(m_storage, cfg);
    RtcClientSettings s;
    s.serverPort = QString::number(service.start());
    s.responseTimeout = 60;
    RtcClientModule client(s);
    const std::unique_ptr<RtcValue> reply = select(client, QStringLiteral(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
            "SELECT i, 'row number ' || i AS note FROM n"));
    QVERIFY(checkOpenReply(*reply));
    const RtcDataSet &rows = reply->asDataSet();
    QCOMPARE(rows.rowCount(), 60000);
    QCOMPARE(rows.value(59999, 0).asLargeInt(), 60000);
    QCOMPARE(rows.value(59999, 1).asText(), QStringLiteral("row number 60000"));
    QCOMPARE(rows.field(1).size, 16);
}

void TestRtcService::httpsWithPinnedCertificate()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS backend");
    const QString cert = m_dir.filePath(QStringLiteral("cert.pem"));
    const QString key = m_dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                   "/CN=kalvento-test", "-keyout", key, "-out", cert});
    QVERIFY(openssl.waitForFinished(60000));
    QCOMPARE(openssl.exitCode(), 0);

    DataServiceConfig cfg;
    cfg.port = 0;
    cfg.threads = 4;
    cfg.tlsCertFile = cert;
    cfg.tlsKeyFile = key;
    DataService service(m_storage, cfg);
    const int port = service.start();

    RtcClientSettings s;
    s.serverPort = QString::number(port);
    s.responseTimeout = 60;
    s.useSsl = true;
    // The certificate names no host and no CA signed it: only the pin makes it acceptable.
    s.pinnedCertSha256 = QSslCertificate::fromPath(cert).value(0)
                             .digest(QCryptographicHash::Sha256).toHex();
    RtcClientModule pinned(s);
    QVERIFY(checkOpenReply(*select(pinned, QStringLiteral("select 1 as one"))));
    QCOMPARE(pinned.sessionId().size(), 64);

    s.pinnedCertSha256.clear();
    RtcClientModule unpinned(s);
    try {
        select(unpinned, QStringLiteral("select 1 as one"));
        QFAIL("an unverified certificate was accepted");
    } catch (const Error &e) {
        QVERIFY2(e.message().startsWith(rtcnet::connectFailed.arg(QString())),
                 qPrintable(e.message()));
    }

    // Plain HTTP to the HTTPS port is no reply at all, reported as such.
    s.useSsl = false;
    s.responseTimeout = 10;
    RtcClientModule plain(s);
    try {
        select(plain, QStringLiteral("select 1 as one"));
        QFAIL("plain HTTP got an answer from the HTTPS port");
    } catch (const Error &e) {
        QVERIFY2(e.message().startsWith(rtcnet::connectFailed.arg(QString())),
                 qPrintable(e.message()));
    }
}

namespace {

/// Sends a request as it came to the proxy on to the service and gives back its answer.
HttpResponse forward(int port, const HttpRequest &req)
{
    httplib::Client upstream("127.0.0.1", port);
    httplib::Headers headers;
    for (const char *name : {sessionHeader, callHeader}) {
        const QByteArray value = req.header(name);
        if (!value.isEmpty())
            headers.emplace(name, value.toStdString());
    }
    const auto res = upstream.Post(req.path.toStdString(), headers, req.body.toStdString(),
                                   rtcContentType);
    HttpResponse out;
    if (!res) {
        out.hangUp = true;
        return out;
    }
    out.status = res->status;
    const std::string session = res->get_header_value(sessionHeader);
    if (!session.empty())
        out.headers.append({sessionHeader, QByteArray::fromStdString(session)});
    out.body = QByteArray::fromStdString(res->body);
    return out;
}

} // namespace

void TestRtcService::writeSentAgainAfterCommitRunsOnce_data()
{
    QTest::addColumn<QString>("call");
    QTest::newRow("RUNSQL") << "RUNSQL";
    QTest::newRow("SUBMIT") << "SUBMIT";
}

void TestRtcService::writeSentAgainAfterCommitRunsOnce()
{
    // The service commits the write, then the kept-alive connection closes before any byte of
    // the answer is back: the client sends the call again on a new connection, and the service
    // answers it with the first answer instead of writing twice.
    QFETCH(QString, call);
    auto db = m_storage->connect();
    db->executeScript(QStringLiteral("DROP TABLE IF EXISTS once_t;"
                                     "CREATE TABLE once_t (k TEXT PRIMARY KEY, n INTEGER);"
                                     "INSERT INTO once_t VALUES ('a', 0);"));
    DataServiceConfig cfg;
    cfg.port = 0;
    cfg.threads = 4;
    DataService service(m_storage, cfg);
    service.setCallLog([](const CallLogEntry &) {});
    const int port = service.start();

    bool dropAnswer = false;
    QList<QByteArray> callIds;
    HttpResponder proxy([&](const HttpRequest &req) {
        callIds << req.header(callHeader);
        HttpResponse answer = forward(port, req);
        if (dropAnswer) {
            dropAnswer = false;
            answer.hangUp = true; // committed, but the answer never leaves
        }
        return answer;
    });
    RtcClientSettings s;
    s.serverPort = QString::number(proxy.port());
    s.responseTimeout = 60;
    RtcClientModule client(s);
    QVERIFY(checkOpenReply(*select(client, QStringLiteral("select 1 as one"))));

    auto write = [&](RtcClientModule &module) {
        if (call == u"RUNSQL") {
            module.Prepare(QStringLiteral("RUNSQL"));
            module.LastCallParams().setText(QStringLiteral("sql"),
                                            QStringLiteral("update once_t set n = n + 1"));
        } else {
            static int next = 0;
            RtcArray codes;
            codes.append(RtcValue::fromInteger(1));
            RtcDataSet images;
            images.addField(QStringLiteral("k"), ft_WideString, 20);
            images.addField(QStringLiteral("n"), ft_Integer);
            images.appendRow({RtcValue::fromText(QStringLiteral("new%1").arg(++next)),
                              RtcValue::fromInteger(1)});
            RtcArray log;
            log.append(RtcValue(std::move(codes)));
            log.append(RtcValue(std::move(images)));
            module.Prepare(QStringLiteral("SUBMIT"));
            module.LastCallParams().setText(QStringLiteral("TBNAME"), QStringLiteral("once_t"));
            module.LastCallParams().setText(QStringLiteral("KEYFIELDS"), QStringLiteral("k"));
            module.LastCallParams().set(QStringLiteral("Delta"), RtcValue(std::move(log)));
        }
        return module.Execute();
    };
    auto total = [&] {
        return m_storage->connect()->query(QStringLiteral("select sum(n) from once_t"))
            .rows.front()[0].toLongLong();
    };

    callIds.clear();
    dropAnswer = true;
    const std::unique_ptr<RtcValue> reply = write(client);
    QCOMPARE(reply->type(), rtc_Boolean);
    QVERIFY(reply->asBoolean());
    QCOMPARE(callIds.size(), 2);                  // sent twice ...
    QCOMPARE(callIds[0].size(), 32);
    QCOMPARE(callIds[1], callIds[0]);             // ... as the same call
    QCOMPARE(total(), 1);                         // and written once

    // A call of its own is a new call.
    QVERIFY(write(client)->asBoolean());
    QCOMPARE(total(), 2);
    QVERIFY(callIds.last() != callIds[0]);

    // Another client naming the first call's id has its own call run, and gets no answer of
    // the first client's.
    if (call == u"RUNSQL") {
        RtcRequest req{QStringLiteral("RUNSQL"), {}};
        req.params.setText(QStringLiteral("sql"), QStringLiteral("update once_t set n = n + 1"));
        httplib::Client other("127.0.0.1", port);
        const auto res = other.Post("/dbservice", {{callHeader, callIds[0].toStdString()}},
                                    encodeRequest(req).toStdString(), rtcContentType);
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        QCOMPARE(total(), 3);
    }
}

QTEST_GUILESS_MAIN(TestRtcService)
#include "tst_rtcservice.moc"
