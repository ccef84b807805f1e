// The client module against the real data service on loopback: what only the two together
// show (a restarted service forgetting sessions, HTTPS with a pinned certificate).
#include "dataservice.h"
#include "demodata.h"
#include "rtcclient.h"
#include "rtcreplies.h"
#include "sqlitestorage.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace kv;

class TestRtcService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void restartedServiceGetsANewSession();
    void httpsWithPinnedCertificate();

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

QTEST_GUILESS_MAIN(TestRtcService)
#include "tst_rtcservice.moc"
