/*
 * Drives RtcClientModule against HttpResponder on loopback, each test building a responder whose
 * handler lambda records or shapes what the client receives. The synchronous path is Prepare,
 * optional LastCallParams, then Execute, which returns the decoded value or throws Error. The
 * asynchronous path is Prepare then Call, which reports through RtcResult signals. A prepared call
 * is used up by each Execute, so every call needs its own Prepare. initTestCase makes the
 * certificate and key that tlsVerification serves with.
 */
#include "httpresponder.h"
#include "rtcclient.h"
#include "rtcreplies.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace kv;

namespace {

// Two 64-character ids that differ, so each test can see which session the client sent back.
const QByteArray sessionA(64, 'a');
const QByteArray sessionB(64, 'b');

// An empty session leaves out the session header. Every answer otherwise carries status 200, the
// service's content type and the encoded value.
HttpResponse reply(const RtcValue &value, const QByteArray &session = sessionA)
{
    HttpResponse r;
    r.headers = {{"Content-Type", rtcContentType}};
    if (!session.isEmpty())
        r.headers.append({QByteArray(sessionHeader), session});
    r.body = encodeReply(value);
    return r;
}

// A one-row set with a wide-string and an integer field; replies are compared against a fresh copy
// by value.
RtcDataSet students()
{
    RtcDataSet ds;
    ds.addField(QStringLiteral("xm"), ft_WideString, 20, true);
    ds.addField(QStringLiteral("zwh"), ft_Integer);
    ds.appendRow({RtcValue::fromText(QStringLiteral("王小明")), RtcValue::fromInteger(12)});
    return ds;
}

// Only the address and port are set; the port is held as text, as the settings keep it.
RtcClientSettings loopback(quint16 port)
{
    RtcClientSettings s;
    s.serverAddress = QStringLiteral("127.0.0.1");
    s.serverPort = QString::number(port);
    return s;
}

/// Runs Execute and returns the transport error it raised, or an empty text.
QString executeError(RtcClientModule &module)
{
    try {
        module.Execute();
        // The returned value is dropped; only whether Execute threw matters.
        return {};
    } catch (const Error &e) {
        return e.message();
    }
}

} // namespace

// QtTest runs the private slots in declaration order, which the last slot relies on.
class TestRtcClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void callCarriesNamesTypesAndSession();
    void unknownSessionIsResentOnceWithoutId();
    void transportFailures_data();
    void transportFailures();
    void replyFramingAndKeptConnections();
    void plainHttpOnlyToLoopback();
    void waitingKeepsEventsGoingButRefusesSecondCall();
    void timeoutAndOversizedReply();
    void asynchronousCall();
    void settingsFile();
    void tlsVerification_data();
    void tlsVerification();
    void quittingEndsTheWait(); // last: a quitting application lets no loop run again

private:
    // Holds the certificate, key and settings files for the whole run.
    QTemporaryDir m_dir;
    QSslCertificate m_cert;
    QSslKey m_key;
    QString m_certFile;
};

void TestRtcClient::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A self-signed certificate for 127.0.0.1 made for this run.
    m_certFile = m_dir.filePath(QStringLiteral("cert.pem"));
    const QString keyFile = m_dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", keyFile, "-out",
                   m_certFile});
    QVERIFY(openssl.waitForFinished(30000));
    QCOMPARE(openssl.exitCode(), 0);
    m_cert = QSslCertificate::fromPath(m_certFile).value(0);
    QFile k(keyFile);
    QVERIFY(k.open(QIODevice::ReadOnly));
    // Read as an EC key because the request above asked openssl for one on P-256.
    m_key = QSslKey(k.readAll(), QSsl::Ec);
    QVERIFY(!m_cert.isNull() && !m_key.isNull());
}

void TestRtcClient::callCarriesNamesTypesAndSession()
{
    QList<HttpRequest> seen;
    HttpResponder server([&](const HttpRequest &req) {
        seen.append(req);
        // The first request gets the data set, every later one a boolean.
        return reply(seen.size() == 1 ? RtcValue(students()) : RtcValue::fromBoolean(true));
    });
    RtcClientModule module(loopback(server.port()));
    module.Prepare(QStringLiteral("SELECT"));
    module.LastCallParams().setText(QStringLiteral("sql"), QStringLiteral("select * from zxxsxx"));
    const std::unique_ptr<RtcValue> first = module.Execute();
    QVERIFY(checkOpenReply(*first));
    QVERIFY(first->asDataSet() == students());
    QCOMPARE(module.sessionId(), sessionA);
    // Execute clears the prepared call, so the next call needs Prepare again.
    QCOMPARE(module.preparedCall(), QString()); // used up

    module.Prepare(QStringLiteral("sysfunction"));
    module.LastCallParams().setInteger(QStringLiteral("method"), 3);
    module.LastCallParams().setString(QStringLiteral("TBNAME"), "t1");
    module.LastCallParams().setText(QStringLiteral("KEYFIELDS"), QString());
    checkSysFunctionReply(*module.Execute());

    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[0].method, QByteArray("POST"));
    QCOMPARE(seen[0].path, QByteArray("/dbservice"));
    QCOMPARE(seen[0].header("content-type"), QByteArray(rtcContentType));
    // No session is sent before the client holds one; the second call sends back the id from the
    // first reply.
    QVERIFY(seen[0].header(sessionHeader).isEmpty());
    QCOMPARE(seen[1].header(sessionHeader), sessionA);
    const RtcRequest req = decodeRequest(seen[1].body);
    QCOMPARE(req.call, QStringLiteral("sysfunction"));
    // Parameters arrive in the order they were set, and an empty text keeps the rtc_Text type.
    QCOMPARE(req.params.count(), 3);
    QCOMPARE(req.params.nameAt(0), QStringLiteral("method"));
    QCOMPARE(req.params.valueAt(0).type(), rtc_Integer);
    QCOMPARE(req.params.valueAt(1).type(), rtc_String);
    QCOMPARE(req.params.valueAt(2).type(), rtc_Text);
    QCOMPARE(req.params.valueAt(2).asText(), QString());
    // One connection for both requests shows the keep-alive connection was reused.
    QCOMPARE(server.connections(), 1); // the connection was kept between calls

    // Without a prepared call there is nothing to send.
    QCOMPARE(executeError(module), rtcnet::notPrepared);
}

void TestRtcClient::unknownSessionIsResentOnceWithoutId()
{
    // The server forgot session A (restart): it answers 401 and runs nothing; the client
    // resends once without an id and gets session B.
    QList<QByteArray> sessionsSeen;
    int executed = 0;
    bool alwaysUnknown = false;
    HttpResponder server([&](const HttpRequest &req) {
        const QByteArray id = req.header(sessionHeader);
        sessionsSeen.append(id);
        // Only a non-empty id after the first request is refused. Trace: empty id runs and gets A;
        // A gets 401; the resend with an empty id runs and gets B, since three requests have been
        // seen. So executed is 2.
        if (!id.isEmpty() && (alwaysUnknown || id == sessionA) && sessionsSeen.size() > 1) {
            HttpResponse r;
            r.status = 401;
            return r;
        }
        ++executed;
        return reply(RtcValue::fromBoolean(true), sessionsSeen.size() == 1 ? sessionA : sessionB);
    });
    RtcClientModule module(loopback(server.port()));
    module.Prepare(QStringLiteral("RUNSQL"));
    module.Execute();
    module.Prepare(QStringLiteral("RUNSQL"));
    module.LastCallParams().setText(QStringLiteral("sql"), QStringLiteral("delete from t"));
    checkRunSqlReply(*module.Execute());
    QCOMPARE(sessionsSeen, (QList<QByteArray>{{}, sessionA, {}}));
    QCOMPARE(executed, 2);
    QCOMPARE(module.sessionId(), sessionB);

    // A service that refuses every session: one resend, then a clear failure.
    alwaysUnknown = true;
    server.setHandler([&](const HttpRequest &req) {
        sessionsSeen.append(req.header(sessionHeader));
        HttpResponse r;
        r.status = 401;
        return r;
    });
    sessionsSeen.clear();
    // requestsSent is cumulative over the module's life, hence the difference. Here B gets 401,
    // the one resend without an id gets 401 too, and the call fails as sessionLost.
    const qint64 before = module.requestsSent();
    module.Prepare(QStringLiteral("RUNSQL"));
    QCOMPARE(executeError(module), rtcnet::sessionLost);
    QCOMPARE(module.requestsSent() - before, 2);
    QCOMPARE(sessionsSeen, (QList<QByteArray>{sessionB, {}}));
}

void TestRtcClient::transportFailures_data()
{
    // Each row gives the answer's status, body, session header and whether to hang up, plus the
    // start of the expected message.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("session");
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<QString>("expectedStart");
    const QByteArray good = encodeReply(RtcValue::fromBoolean(true));
    // The message is built with an empty detail and compared as a prefix, so whatever detail the
    // client adds still matches.
    const QString badReply = rtcnet::badReply.arg(QString());
    QTest::newRow("400") << 400 << QByteArray("bad") << QByteArray() << false
                         << rtcnet::httpError.arg(400);
    QTest::newRow("413") << 413 << QByteArray() << QByteArray() << false
                         << rtcnet::httpError.arg(413);
    QTest::newRow("500") << 500 << QByteArray() << QByteArray() << false
                         << rtcnet::httpError.arg(500);
    QTest::newRow("redirect") << 307 << QByteArray() << QByteArray() << false
                              << rtcnet::httpError.arg(307);
    QTest::newRow("not zstd") << 200 << QByteArray("\xa0", 1) << QByteArray() << false
                              << badReply;
    // The last two bytes of a valid reply are dropped.
    QTest::newRow("truncated reply") << 200 << good.left(good.size() - 2) << QByteArray()
                                     << false << badReply;
    QTest::newRow("empty reply") << 200 << QByteArray() << QByteArray() << false << badReply;
    // A valid body with a malformed session id still fails as a bad reply.
    QTest::newRow("bad session id") << 200 << good << QByteArray("xyz") << false << badReply;
    // With hangUp the status is never sent; the server aborts the connection.
    QTest::newRow("hang up") << 0 << QByteArray() << QByteArray() << true
                             << rtcnet::connectFailed.arg(QString());
}

void TestRtcClient::transportFailures()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, session);
    QFETCH(bool, hangUp);
    QFETCH(QString, expectedStart);
    HttpResponder server([&](const HttpRequest &) {
        HttpResponse r;
        r.status = status;
        r.body = body;
        r.hangUp = hangUp;
        if (!session.isEmpty())
            r.headers.append({QByteArray(sessionHeader), session});
        // The redirect points at port 1; one request in total shows the client did not follow it.
        if (status == 307)
            r.headers.append({QByteArray("Location"), QByteArray("http://127.0.0.1:1/elsewhere")});
        return r;
    });
    RtcClientModule module(loopback(server.port()));
    module.Prepare(QStringLiteral("SELECT"));
    const QString error = executeError(module);
    QVERIFY2(error.startsWith(expectedStart), qPrintable(error));
    QCOMPARE(server.requests(), 1); // never reposted
    // No session is kept from a failed reply.
    QVERIFY(module.sessionId().isEmpty());
}

void TestRtcClient::replyFramingAndKeptConnections()
{
    // Replies come with a length, in chunks, or until the server closes; all read the same.
    RtcDataSet ds = students();
    // 500 more rows make the reply larger than the one-row set.
    for (int i = 0; i < 500; ++i)
        ds.appendRow({RtcValue::fromText(QStringLiteral("学生%1").arg(i)), RtcValue::fromInteger(i)});
    QList<int> connectionOf;
    auto framing = HttpResponse::Length;
    bool hangUpOnReuse = false;
    HttpResponder server([&](const HttpRequest &req) {
        connectionOf.append(req.connection);
        HttpResponse r = reply(ds);
        r.framing = framing;
        // A kept connection that the server drops just as the next request arrives.
        const bool reused = connectionOf.count(req.connection) > 1;
        r.hangUp = hangUpOnReuse && reused;
        return r;
    });
    RtcClientModule module(loopback(server.port()));
    // Trace: Chunked on connection 1, UntilClose reusing 1 and then closed by the server, then two
    // Length calls on a new connection 2, giving {1, 1, 2, 2}.
    for (auto f : {HttpResponse::Chunked, HttpResponse::UntilClose, HttpResponse::Length,
                   HttpResponse::Length}) {
        framing = f;
        module.Prepare(QStringLiteral("SELECT"));
        QVERIFY(module.Execute()->asDataSet() == ds);
    }
    // Chunked keeps the connection; closing ends it; the next two share a new one.
    QCOMPARE(connectionOf, (QList<int>{1, 1, 2, 2}));

    // The server dropped the kept connection without answering: it never ran the call, so
    // the call goes once more on a fresh connection. On a fresh connection the same drop is
    // a failure and nothing is sent twice (see transportFailures).
    hangUpOnReuse = true;
    module.Prepare(QStringLiteral("SELECT"));
    // The request on connection 2 is a reuse, so it is dropped. The resend is the first on
    // connection 3 and is answered.
    QVERIFY(module.Execute()->asDataSet() == ds);
    QCOMPARE(connectionOf, (QList<int>{1, 1, 2, 2, 2, 3}));
}

void TestRtcClient::plainHttpOnlyToLoopback()
{
    HttpResponder server([](const HttpRequest &) { return reply(RtcValue::fromBoolean(true)); });
    // The last host is a name that only starts like the loopback address, so it is refused too.
    for (const QString host : {"10.1.2.3", "example.com", "127.0.0.1.example.com"}) {
        RtcClientSettings s = loopback(server.port());
        s.serverAddress = host;
        RtcClientModule module(s);
        module.Prepare(QStringLiteral("SELECT"));
        const QString refusal = executeError(module);
        QCOMPARE(refusal, rtcnet::plainRefused.arg(host));
        // The message says how to go on: switch TLS on, or allow plain HTTP.
        for (const char *how : {"服务器设置", "TLS", "允许以未加密的 HTTP 连接", "UseSSL=true",
                                "AllowPlainHttp=true"})
            QVERIFY2(refusal.contains(QString::fromUtf8(how)), how);
        // The refusal comes before any request is sent.
        QCOMPARE(module.requestsSent(), 0);
    }
    // localhost and every 127.x.y.z address count as loopback.
    for (const QString host : {"localhost", "127.0.0.1", "127.8.9.10"}) {
        RtcClientSettings s = loopback(server.port());
        s.serverAddress = host;
        RtcClientModule module(s);
        module.Prepare(QStringLiteral("SELECT"));
        if (host == u"127.8.9.10") {
            // Allowed by the policy; nothing listens there, so it fails in transport.
            QVERIFY(executeError(module).startsWith(rtcnet::connectFailed.arg(QString())));
        } else {
            QCOMPARE(executeError(module), QString());
        }
    }

    // Nothing listening: a connection failure; with reconnecting switched off, later calls
    // fail at once without trying.
    RtcClientSettings s = loopback(1);
    s.reconnectOnConnectLost = false;
    RtcClientModule module(s);
    module.Prepare(QStringLiteral("SELECT"));
    QVERIFY(executeError(module).startsWith(rtcnet::connectFailed.arg(QString())));
    module.Prepare(QStringLiteral("SELECT"));
    QVERIFY(executeError(module).startsWith(rtcnet::connectFailed.arg(QString())));
    // Only the first call tried to connect; the second failed without sending.
    QCOMPARE(module.requestsSent(), 1);
}

void TestRtcClient::waitingKeepsEventsGoingButRefusesSecondCall()
{
    HttpResponder slow([](const HttpRequest &) {
        HttpResponse r = reply(RtcValue(students()));
        // 300 ms against a 10 ms timer leaves room for many ticks while Execute waits.
        r.delayMs = 300;
        return r;
    });
    RtcClientModule module(loopback(slow.port()));

    // Timers and posted events keep running while the call waits; a second call started
    // from one of them is refused and the first call is not disturbed.
    int ticks = 0;
    QString secondCall = QStringLiteral("not tried");
    QTimer timer;
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, [&] {
        // The third tick, at about 30 ms, tries a second call while the first is still waiting.
        if (++ticks == 3) {
            module.Prepare(QStringLiteral("RUNSQL"));
            secondCall = executeError(module);
        }
    });
    timer.start();
    module.Prepare(QStringLiteral("SELECT"));
    const std::unique_ptr<RtcValue> value = module.Execute();
    timer.stop();
    QVERIFY(value->asDataSet() == students());
    // Five or more ticks show the event loop kept running during the wait.
    QVERIFY(ticks >= 5);
    QCOMPARE(secondCall, rtcnet::busy);
    // The refused second call leaves the module's busy state to the first, which ends it on
    // return.
    QVERIFY(!module.isExecuting());
    QCOMPARE(slow.requests(), 1);
}

void TestRtcClient::quittingEndsTheWait()
{
    HttpResponder silent([](const HttpRequest &) {
        HttpResponse r;
        r.silence = true;
        return r;
    });
    RtcClientModule module(loopback(silent.port()));
    module.Prepare(QStringLiteral("SELECT"));
    // Exiting the application while Execute waits on a silent server makes the wait end as
    // aborted.
    QTimer::singleShot(50, qApp, [] { QCoreApplication::exit(0); });
    QCOMPARE(executeError(module), rtcnet::aborted);
}

void TestRtcClient::timeoutAndOversizedReply()
{
    HttpResponder silent([](const HttpRequest &) {
        HttpResponse r;
        r.silence = true;
        return r;
    });
    RtcClientSettings s = loopback(silent.port());
    // A silent server with a response timeout of 1 ends the call as timedOut.
    s.responseTimeout = 1;
    RtcClientModule module(s);
    module.Prepare(QStringLiteral("SELECT"));
    QCOMPARE(executeError(module), rtcnet::timedOut);

    // A reply larger than the limit is cut off rather than read.
    RtcDataSet big;
    big.addField(QStringLiteral("b"), ft_Blob);
    // Seeded random bytes vary too much to compress well, so the reply stays above the 50000-byte
    // limit. The fill writes noise.size() / 4 = 50000 words.
    QByteArray noise(200000, Qt::Uninitialized);
    QRandomGenerator rng(7);
    rng.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    big.appendRow({RtcValue::fromBytes(noise)});
    HttpResponder server([&](const HttpRequest &) { return reply(big); });
    s = loopback(server.port());
    s.limits.maxBodyBytes = 50000;
    // The same module takes the new settings and talks to the second server.
    module.setSettings(s);
    module.Prepare(QStringLiteral("SELECT"));
    QVERIFY(executeError(module).startsWith(rtcnet::badReply.arg(QString())));
}

void TestRtcClient::asynchronousCall()
{
    HttpResponder server([](const HttpRequest &) { return reply(students()); });
    RtcClientModule module(loopback(server.port()));
    RtcResult result;
    QSignalSpy returned(&result, &RtcResult::returned);
    QSignalSpy failed(&result, &RtcResult::failed);
    module.Prepare(QStringLiteral("SELECT"));
    // Call returns before the reply arrives; returned carries the decoded value as a shared_ptr.
    module.Call(&result);
    QCOMPARE(returned.size(), 0); // returns at once
    QVERIFY(returned.wait(5000));
    const auto value = returned.at(0).at(0).value<std::shared_ptr<RtcValue>>();
    QVERIFY(value && value->asDataSet() == students());
    QCOMPARE(failed.size(), 0);

    // A receiver that is gone when the reply arrives is simply not told.
    auto *gone = new RtcResult;
    module.Prepare(QStringLiteral("SELECT"));
    module.Call(gone);
    delete gone;
    // Waits for the server to see the second request, then gives its reply time to arrive after
    // the receiver is gone.
    QTRY_COMPARE(server.requests(), 2);
    QTest::qWait(50);

    // Transport failures arrive as failed().
    RtcClientModule nowhere(loopback(1));
    nowhere.Prepare(QStringLiteral("SELECT"));
    nowhere.Call(&result);
    QVERIFY(failed.wait(5000));
    QVERIFY(failed.at(0).at(0).toString().startsWith(rtcnet::connectFailed.arg(QString())));
}

void TestRtcClient::settingsFile()
{
    const QString ini = m_dir.filePath(QStringLiteral("kalvento.ini"));
    QFile::remove(ini);
    // A missing file gives the defaults.
    const RtcClientSettings defaults = RtcClientSettings::load(ini);
    QCOMPARE(defaults.serverPort, QStringLiteral("85"));
    QCOMPARE(defaults.moduleFileName, QStringLiteral("/dbservice"));
    QCOMPARE(defaults.connectTimeout, 30);
    QVERIFY(defaults.reconnectOnConnectLost);
    QCOMPARE(defaults.autoRepost, 0);

    RtcClientSettings s;
    s.serverAddress = QStringLiteral("db.school.example");
    s.serverPort = QStringLiteral("8443");
    s.useSsl = true;
    // 64 hex characters, the length of a SHA-256 pin in hex.
    s.pinnedCertSha256 = QByteArray(64, 'c');
    s.compressionLevel = 9;
    s.responseTimeout = 30;
    s.save(ini);
    const RtcClientSettings back = RtcClientSettings::load(ini);
    QCOMPARE(back.serverAddress, s.serverAddress);
    QCOMPARE(back.serverPort, s.serverPort);
    QVERIFY(back.useSsl);
    QCOMPARE(back.pinnedCertSha256, s.pinnedCertSha256);
    QCOMPARE(back.compressionLevel, 9);
    QCOMPARE(back.responseTimeout, 30);

    // Each entry is written alone under the remote group and must make load throw: non-numeric or
    // out-of-range numbers, a line break in the address, a slash in it, a module path without a
    // leading slash and a short pin.
    const QList<std::pair<const char *, const char *>> bad = {
        {"ServerPort", "eighty"}, {"ServerPort", "70000"}, {"UseSSL", "maybe"},
        {"ServerAddress", "db\r\nX-Evil: 1"}, {"ServerAddress", "db/x"},
        {"ModuleFileName", "dbservice"}, {"PinnedCertSha256", "abcd"},
        {"CompressionLevel", "40"}, {"AutoRepost", "2"}, {"ResponseTimeout", "-1"},
    };
    for (const auto &[key, value] : bad) {
        QFile::remove(ini);
        {
            QSettings w(ini, QSettings::IniFormat);
            w.setValue(QStringLiteral("remote/") + QLatin1StringView(key),
                       QString::fromLatin1(value));
        }
        QVERIFY_THROWS_EXCEPTION(Error, RtcClientSettings::load(ini));
    }
}

void TestRtcClient::tlsVerification_data()
{
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<QByteArray>("pin");
    QTest::addColumn<QString>("expected"); // empty: the call succeeds
    // The right pin is the hex SHA-256 of the generated certificate.
    const QByteArray rightPin = QSslCertificate::fromPath(m_certFile)
                                    .value(0).digest(QCryptographicHash::Sha256).toHex();
    const QByteArray wrongPin(64, '0');
    const QString none, missing = m_dir.filePath(QStringLiteral("missing.pem"));
    QTest::newRow("trusted CA") << m_certFile << QByteArray() << QString();
    QTest::newRow("untrusted") << none << QByteArray() << rtcnet::connectFailed.arg(QString());
    // A matching pin alone is enough without a trusted CA; a trusted CA with a wrong pin fails as
    // pinMismatch.
    QTest::newRow("pinned, untrusted") << none << rightPin << QString();
    QTest::newRow("pin differs, trusted CA") << m_certFile << wrongPin << rtcnet::pinMismatch;
    QTest::newRow("pin differs, untrusted")
        << none << wrongPin << rtcnet::connectFailed.arg(QString());
    QTest::newRow("CA file missing")
        << missing << QByteArray() << rtcnet::caFileUnreadable.arg(missing);
}

void TestRtcClient::tlsVerification()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS backend");
    QFETCH(QString, caFile);
    QFETCH(QByteArray, pin);
    QFETCH(QString, expected);
    HttpResponder server([](const HttpRequest &) { return reply(RtcValue::fromBoolean(true)); },
                         m_cert, m_key);
    RtcClientSettings s = loopback(server.port());
    s.useSsl = true;
    s.pinnedCertSha256 = pin;
    s.caCertificatesFile = caFile;
    RtcClientModule module(s);
    module.Prepare(QStringLiteral("SELECT"));
    const QString error = executeError(module);
    if (expected.isEmpty()) {
        QCOMPARE(error, QString());
        QCOMPARE(module.sessionId(), sessionA);
        QCOMPARE(server.requests(), 1);
    } else {
        QVERIFY2(error.startsWith(expected), qPrintable(error));
        // Every failing row stops before any request reaches the handler.
        QCOMPARE(server.requests(), 0); // nothing reached the server
    }
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestRtcClient)
#include "tst_rtcclient.moc"
