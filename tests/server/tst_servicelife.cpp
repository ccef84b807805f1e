// The service's life as an operator sees it: a clean stop that finishes the calls in
// flight and refuses new connections, the health answer for balancers, and the figures for
// monitoring.
#include "dataservice.h"
#include "demodata.h"
#include "httpserver.h"
#include "rtccodec.h"
#include "servicegate.h"
#include "sqlitestorage.h"

#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

using namespace kv;

namespace {

/// A plain TCP client on loopback, blocking with a deadline: enough HTTP/1.1 for the tests.
class Peer
{
public:
    /// Connects to 127.0.0.1:port; connected() tells whether it worked.
    explicit Peer(int port)
    {
        // The socket is created whatever happens; on a failed connect the errno is kept, so a test
        // can tell a refusal (ECONNREFUSED) from any other failure.
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        m_error = m_connected ? 0 : errno;
    }
    // The descriptor is closed whether or not the connect worked.
    ~Peer() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    int error() const { return m_error; }
    bool send(const QByteArray &bytes)
    {
        // MSG_NOSIGNAL keeps a write to a connection the server has already closed from raising
        // SIGPIPE and ending the test process; true only if the whole buffer was taken in one
        // call.
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL)
                == ssize_t(bytes.size());
    }
    /// Everything until the peer closes, or what came within `ms`.
    QByteArray readToClose(int ms = 10000)
    {
        QByteArray all;
        QElapsedTimer t;
        t.start();
        // Polls in 50 ms slices so the deadline is checked often; a zero or negative recv marks
        // the connection as closed by the peer, while running out of time leaves m_closed false.
        while (t.elapsed() < ms) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[65536];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                m_closed = true;
                break;
            }
            all.append(buf, qsizetype(n));
        }
        return all;
    }
    /// One whole reply with a Content-Length body (the connection stays open).
    QByteArray readReply(int ms = 10000)
    {
        QByteArray all;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            // Before each read the buffered bytes are checked for a whole reply: head end plus
            // Content-Length bytes, matched case-insensitively, or no body if the header is
            // absent. Example: head ends at index 40 with Content-Length: 10, so want = 40 + 4 +
            // 10 = 54. On timeout or close the partial bytes are returned, and statusOf then gives
            // 0 for an empty one. Unlike readToClose, a close here does not set m_closed.
            const qsizetype end = all.indexOf("\r\n\r\n");
            if (end >= 0) {
                const auto m = QRegularExpression(QStringLiteral("Content-Length: (\\d+)"),
                                                  QRegularExpression::CaseInsensitiveOption)
                                       .match(QString::fromLatin1(all.left(end)));
                const qsizetype want = end + 4 + (m.hasMatch() ? m.captured(1).toLongLong() : 0);
                if (all.size() >= want)
                    return all;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[65536];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            all.append(buf, qsizetype(n));
        }
        return all;
    }
    bool closedByServer() const { return m_closed; }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    int m_error = 0;
};

// Admits every request head, with a body bound of 1 << 20 = 1048576 bytes; the other HttpAdmission
// fields keep their defaults.
HttpAdmission admitAll(const HttpHead &)
{
    HttpAdmission a;
    a.maxBody = 1 << 20;
    return a;
}

QByteArray post(const QByteArray &body, const char *path = "/calls")
{
    return QByteArray("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray get(const char *path)
{
    return QByteArray("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

int statusOf(const QByteArray &reply)
{
    // The status is the three characters after the nine of "HTTP/1.1 "; a reply starting
    // otherwise, including an empty one from a timeout, gives 0.
    return reply.startsWith("HTTP/1.1 ") ? reply.mid(9, 3).toInt() : 0;
}

QByteArray bodyOf(const QByteArray &reply)
{
    // Everything after the blank line; without one the body is empty.
    const qsizetype end = reply.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : reply.mid(end + 4);
}

} // namespace

class TstServiceLife : public QObject
{
    Q_OBJECT

private slots:
    void drainFinishesCallsInFlight();
    void drainStopsAtItsBound();
    void healthAndFigures();
    void healthSaysWhyNotReady();
    void figuresOnlyForNamedAddresses_data();
    void figuresOnlyForNamedAddresses();
};

// A request being answered and one still arriving both finish; a new connection is refused
// and an idle kept-alive one closed; the wait ends as soon as the last reply is out.
void TstServiceLife::drainFinishesCallsInFlight()
{
    // started counts the handler runs for "slow". The future is shared so that handler threads can
    // block on it while this thread keeps the promise; each slow call waits until set_value.
    std::atomic<int> started{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    HttpLimits limits;
    limits.workers = 4;
    limits.reservedWorkers = 0;
    HttpServer server(
            limits, "/calls", admitAll,
            [&](HttpCallRequest &req, HttpCallResponse &res) {
                if (req.body == "slow") {
                    ++started;
                    released.wait();
                }
                res.body = "done:" + req.body;
            });
    // Port 0 lets the system pick a free port, which bind returns; a non-positive result means the
    // bind failed.
    const int port = server.bind("127.0.0.1", 0);
    QVERIFY(port > 0);
    server.start();

    Peer idle(port); // answered once, then kept alive without a further request
    QVERIFY(idle.send(post("quick")));
    // The quick call is answered and the connection left open, so after stopAccepting it is an
    // idle kept-alive connection.
    QVERIFY(bodyOf(idle.readReply()) == "done:quick");
    Peer busy(port);
    QVERIFY(busy.send(post("slow")));
    // Polls until the slow handler has really started, so that call is in flight before the drain
    // begins.
    QTRY_COMPARE(started.load(), 1);
    Peer arriving(port); // its request's head is in, its body not yet
    // chopped(2) leaves out the last two body bytes, so the server holds the head and part of the
    // body; the wait gives it time to read them.
    QVERIFY(arriving.send(post("late").chopped(2)));
    QTest::qWait(100);

    // After stopAccepting the listening socket must refuse outright rather than accept and ignore,
    // and the idle connection must be closed by the server.
    server.stopAccepting();
    Peer refused(port);
    QVERIFY(!refused.connected());
    QCOMPARE(refused.error(), ECONNREFUSED);
    idle.readToClose(5000);
    QVERIFY(idle.closedByServer());

    // waitIdle blocks until the calls in flight are done or 20 s pass, so it runs on another
    // thread while this one finishes the requests.
    auto waited = std::async(std::launch::async,
                             [&] { return server.waitIdle(std::chrono::seconds(20)); });
    // The missing "te" completes the late request. Its reply carries Connection: close because the
    // server is draining, and readToClose waits for the server to close after it.
    QVERIFY(arriving.send("te"));
    const QByteArray late = arriving.readToClose();
    QCOMPARE(statusOf(late), 200);
    QCOMPARE(bodyOf(late), QByteArray("done:late"));
    QVERIFY(late.contains("Connection: close"));
    // With the slow handler still blocked, the wait must not have ended: a 300 ms wait is expected
    // to time out.
    QVERIFY(waited.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout);
    // Releasing the slow handler lets its reply go out; only then may waitIdle return, and it must
    // return true.
    release.set_value();
    const QByteArray slow = busy.readToClose();
    QCOMPARE(statusOf(slow), 200);
    QCOMPARE(bodyOf(slow), QByteArray("done:slow"));
    QVERIFY(busy.closedByServer());
    QVERIFY(waited.get());
    server.stop();
}

// A call that outlasts the bound: the wait gives up at it and says so, and stop() ends the
// service all the same.
void TstServiceLife::drainStopsAtItsBound()
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> running{false};
    HttpLimits limits;
    limits.workers = 2;
    limits.reservedWorkers = 0;
    HttpServer server(
            limits, "/calls", admitAll,
            [&](HttpCallRequest &, HttpCallResponse &res) {
                running = true;
                // A bounded wait, so a release that never comes cannot hang the handler for good.
                released.wait_for(std::chrono::seconds(30));
                res.body = "late";
            });
    const int port = server.bind("127.0.0.1", 0);
    server.start();
    Peer busy(port);
    QVERIFY(busy.send(post("x")));
    QTRY_VERIFY(running.load());
    server.stopAccepting();
    // The call is still blocked, so a 200 ms bound must end the wait with false. The release comes
    // before stop() so the handler need not sit out its 30 s wait.
    QVERIFY(!server.waitIdle(std::chrono::milliseconds(200)));
    release.set_value();
    server.stop();
}

namespace {

/// The demo database behind an in-process service with the gate on.
struct DemoService
{
    // Members are destroyed in reverse order, so the service goes first, then the storage, and
    // only then does dir remove the database file.
    QTemporaryDir dir;
    QString file;
    std::shared_ptr<SqliteStorage> storage;
    std::unique_ptr<DataService> service;
    int port = 0;

    explicit DemoService(const QStringList &metricsPeers = {QStringLiteral("127.0.0.0/8")})
    {
        file = dir.filePath(QStringLiteral("demo.sqlite"));
        {
            SqliteStorage make(file, true);
            auto conn = make.connect();
            createDemoData(*conn);
            hashStoredPasswords(*conn, PasswordHasher({1, 8 * 1024}));
        }
        storage = std::make_shared<SqliteStorage>(file);
        DataServiceConfig cfg;
        // Port 0 lets the system choose, and start() returns the port in use; the four threads are
        // what healthAndFigures expects as kalvento_pool_size.
        cfg.port = 0;
        cfg.threads = 4;
        cfg.gate = QStringLiteral("on");
        cfg.metricsPeers = metricsPeers;
        service = std::make_unique<DataService>(storage, cfg);
        // The call log is set to discard every entry.
        service->setCallLog([](const CallLogEntry &) {});
        port = service->start();
    }

    /// Signs in as the demo school over HTTP; returns the HTTP status.
    int signIn()
    {
        // The same sign-in SELECT the storage tests use, with the demo password sent as its MD5
        // hex; only the HTTP status is returned.
        RtcRequest r;
        r.call = QStringLiteral("SELECT");
        r.params.setText(QStringLiteral("sql"),
                         QStringLiteral("select * from USER_INFO where USR='zx10001' and PWD='")
                                 + md5Hex(QString::fromLatin1(demoPassword))
                                 + QStringLiteral("' and ATYPE='学校管理员' and deptid='2' and "
                                                  "CREATE_USER='2023_rk'"));
        Peer p(port);
        p.send(post(encodeRequest(r), "/dbservice"));
        return statusOf(p.readReply());
    }
};

} // namespace

void TstServiceLife::healthAndFigures()
{
    DemoService s;
    {
        Peer p(s.port);
        QVERIFY(p.send(get("/healthz")));
        const QByteArray r = p.readReply();
        QCOMPARE(statusOf(r), 200);
        // A fresh service with a reachable database answers ready.
        QCOMPARE(bodyOf(r), QByteArray("ready\n"));
    }
    // Two sign-ins produce the expected figures below: two SELECT calls with no errors and two
    // sessions.
    QCOMPARE(s.signIn(), 200);
    QCOMPARE(s.signIn(), 200);
    {
        Peer p(s.port); // a call the service does not know counts as "other"
        RtcRequest r;
        // A call name with a newline, braces and quotes: it is counted under "other" and also
        // counted as an error, yet the HTTP status is still 200. The sample check below shows that
        // none of this text reaches the exposition.
        r.call = QStringLiteral("NoSuchCall\nx{y=\"z\"} 1");
        p.send(post(encodeRequest(r), "/dbservice"));
        QCOMPARE(statusOf(p.readReply()), 200);
    }
    Peer p(s.port);
    QVERIFY(p.send(get("/metrics")));
    const QByteArray r = p.readReply();
    QCOMPARE(statusOf(r), 200);
    QVERIFY(r.contains("Content-Type: text/plain; version=0.0.4"));
    const QString text = QString::fromUtf8(bodyOf(r));
    // Every line is a remark or a sample of the exposition format; no client text got in.
    const QRegularExpression sample(QStringLiteral(
            "^kalvento_[a-z_]+(\\{[a-z]+=\"[A-Za-z0-9_.+]+\"(,[a-z]+=\"[A-Za-z0-9_.+]+\")*\\})? "
            "[0-9.e+-]+$"));
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.startsWith(QLatin1Char('#')))
            QVERIFY2(sample.match(line).hasMatch(), qPrintable(line));
    }
    // Finds a line that is exactly the name, a space and a value, in multiline mode. An absent
    // figure gives -1, so it fails even a comparison with 0.
    auto figure = [&](const QString &name) {
        const auto m = QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(name)
                                                  + QStringLiteral(" (\\S+)$"),
                                          QRegularExpression::MultilineOption)
                               .match(text);
        return m.hasMatch() ? m.captured(1).toDouble() : -1.0;
    };
    QCOMPARE(figure(QStringLiteral("kalvento_calls_total{call=\"SELECT\"}")), 2.0);
    QCOMPARE(figure(QStringLiteral("kalvento_call_errors_total{call=\"SELECT\"}")), 0.0);
    QCOMPARE(figure(QStringLiteral("kalvento_calls_total{call=\"other\"}")), 1.0);
    QCOMPARE(figure(QStringLiteral("kalvento_call_errors_total{call=\"other\"}")), 1.0);
    // The +Inf bucket counts every observation, so it equals the two SELECT calls.
    QCOMPARE(figure(QStringLiteral(
                     "kalvento_call_duration_seconds_bucket{call=\"SELECT\",le=\"+Inf\"}")),
             2.0);
    QVERIFY(figure(QStringLiteral("kalvento_call_duration_seconds_sum{call=\"SELECT\"}")) > 0);
    QCOMPARE(figure(QStringLiteral("kalvento_sessions")), 2.0);
    QCOMPARE(figure(QStringLiteral("kalvento_pool_size")), 4.0);
    QVERIFY(figure(QStringLiteral("kalvento_pool_open")) >= 1);
    // No call runs while the figures are read, so no pool connection is in use; this open Peer
    // counts among the connections.
    QCOMPARE(figure(QStringLiteral("kalvento_pool_in_use")), 0.0);
    QCOMPARE(figure(QStringLiteral("kalvento_ready")), 1.0);
    QVERIFY(figure(QStringLiteral("kalvento_connections")) >= 1);

    // The paths take GET only, and nothing else is served beside the calls.
    Peer wrong(s.port);
    // A POST to /healthz must get 405, and a path that is not served must get 404.
    wrong.send(post("x", "/healthz"));
    QCOMPARE(statusOf(wrong.readReply()), 405);
    Peer other(s.port);
    other.send(get("/status"));
    QCOMPARE(statusOf(other.readReply()), 404);
}

void TstServiceLife::healthSaysWhyNotReady()
{
    DemoService s;
    // The health is read directly from the service object, not over HTTP.
    QVERIFY(s.service->health().ready);
    // The database goes away under the running service: not ready, and the answer names no
    // file, host or role.
    QVERIFY(QFile::rename(s.file, s.file + QStringLiteral(".moved")));
    QTest::qWait(1100); // the check is made at most once a second
    Peer p(s.port);
    QVERIFY(p.send(get("/healthz")));
    const QByteArray r = p.readReply();
    QCOMPARE(statusOf(r), 503);
    QCOMPARE(bodyOf(r), QByteArray("not ready: database unreachable\n"));
    // With the file back, the check must report ready again within 5 s.
    QVERIFY(QFile::rename(s.file + QStringLiteral(".moved"), s.file));
    QTRY_VERIFY_WITH_TIMEOUT(s.service->health().ready, 5000);

    // With no call running, the drain must end within its bound; afterwards health is not ready
    // and gives "stopping" as the reason.
    QVERIFY(s.service->drain(std::chrono::seconds(5)));
    const DataService::Health h = s.service->health();
    QVERIFY(!h.ready);
    QCOMPARE(h.why, QStringLiteral("stopping"));
}

void TstServiceLife::figuresOnlyForNamedAddresses_data()
{
    QTest::addColumn<QStringList>("peers");
    QTest::addColumn<int>("status");
    QTest::newRow("loopback network") << QStringList{"127.0.0.0/8", "::1"} << 200;
    QTest::newRow("the address itself") << QStringList{"127.0.0.1"} << 200;
    QTest::newRow("a narrow network") << QStringList{"127.0.0.0/31"} << 200;
    QTest::newRow("every address") << QStringList{"0.0.0.0/0"} << 200;
    QTest::newRow("a neighbour") << QStringList{"127.0.0.2", "127.0.0.0/32"} << 403;
    QTest::newRow("IPv6 only") << QStringList{"::1", "::/0"} << 403;
    QTest::newRow("another network") << QStringList{"10.0.0.0/8"} << 403;
    QTest::newRow("none") << QStringList{} << 403;
}

void TstServiceLife::figuresOnlyForNamedAddresses()
{
    QFETCH(QStringList, peers);
    QFETCH(int, status);
    DemoService s(peers);
    Peer p(s.port);
    QVERIFY(p.send(get("/metrics")));
    const QByteArray r = p.readReply();
    QCOMPARE(statusOf(r), status);
    // A refused request must carry no figure names in its body.
    if (status == 403)
        QVERIFY(!bodyOf(r).contains("kalvento_"));
    // Health answers everyone.
    Peer h(s.port);
    QVERIFY(h.send(get("/healthz")));
    QCOMPARE(statusOf(h.readReply()), 200);
}

QTEST_GUILESS_MAIN(TstServiceLife)
#include "tst_servicelife.moc"
