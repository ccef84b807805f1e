// The service's HTTP layer on its own, driven over loopback by raw sockets: pipelined
// requests, half-closes, requests hidden in bodies, many short connections dropped at every
// stage, streamed replies, TLS clients that hang up after the handshake, and the bounds on
// connections. Built without Qt in the server so that it also runs under ThreadSanitizer
// (preset "tsan", docs/dbservice.md).
#include "httpserver.h"

#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <random>
#include <thread>

using namespace kv;

namespace {

constexpr const char *callPath = "/call";
constexpr const char *goodSession = "good";

/// What the test service answers: the body back; "sleep:N" after N ms; "stream:N:K" as N
/// chunks of K bytes sent while produced, then "end".
void answer(HttpCallRequest &req, HttpCallResponse &res)
{
    const std::string &b = req.body;
    if (b.rfind("sleep:", 0) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(b.substr(6))));
    if (b.rfind("stream:", 0) == 0) {
        const size_t colon = b.find(':', 7);
        const int n = std::stoi(b.substr(7, colon - 7));
        const std::string piece(size_t(std::stoi(b.substr(colon + 1))), 'x');
        for (int i = 0; i < n; ++i) {
            if (!res.sendChunk(piece))
                return;
        }
        res.body = "end";
        return;
    }
    res.body = b;
}

HttpAdmission admitHead(const HttpHead &head)
{
    HttpAdmission a;
    a.trusted = head.session == goodSession;
    a.maxBody = a.trusted ? 1 << 20 : 4096;
    return a;
}

std::string request(const std::string &body, bool signedIn = true, bool keepAlive = true)
{
    std::string r = "POST ";
    r += callPath;
    r += " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (signedIn)
        r += std::string("X-Kv-Session: ") + goodSession + "\r\n";
    if (!keepAlive)
        r += "Connection: close\r\n";
    r += "\r\n";
    return r + body;
}

int dial(int port, const char *source = "127.0.0.1")
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

bool sendAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

/// Closes with a reset instead of an orderly end.
void resetClose(int fd)
{
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

struct Reply
{
    int status = 0;
    std::string body;
};

/// Reads replies from a connection: `count` of them, or (count < 0) until the server
/// closes. Understands Content-Length and chunked bodies.
class ReplyReader
{
public:
    explicit ReplyReader(int fd) : m_fd(fd) {}

    std::vector<Reply> read(int count)
    {
        std::vector<Reply> out;
        while (count < 0 || int(out.size()) < count) {
            Reply r;
            if (!next(r))
                break;
            out.push_back(std::move(r));
        }
        return out;
    }
    /// Whether the server ended the connection with nothing more after the replies read.
    bool atEnd()
    {
        return m_buf.empty() && !fill();
    }

private:
    bool fill()
    {
        char tmp[65536];
        const ssize_t n = ::recv(m_fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            return false;
        m_buf.append(tmp, size_t(n));
        return true;
    }
    bool line(std::string &l)
    {
        size_t e;
        while ((e = m_buf.find("\r\n")) == std::string::npos) {
            if (!fill())
                return false;
        }
        l = m_buf.substr(0, e);
        m_buf.erase(0, e + 2);
        return true;
    }
    bool take(size_t n, std::string &into)
    {
        while (m_buf.size() < n) {
            if (!fill())
                return false;
        }
        into.append(m_buf, 0, n);
        m_buf.erase(0, n);
        return true;
    }
    bool next(Reply &r)
    {
        std::string l;
        if (!line(l) || l.rfind("HTTP/1.1 ", 0) != 0)
            return false;
        r.status = std::stoi(l.substr(9, 3));
        long long length = -1;
        bool chunked = false;
        while (line(l) && !l.empty()) {
            if (l.rfind("Content-Length: ", 0) == 0)
                length = std::stoll(l.substr(16));
            if (l == "Transfer-Encoding: chunked")
                chunked = true;
        }
        if (!chunked)
            return length >= 0 && take(size_t(length), r.body);
        for (;;) {
            if (!line(l))
                return false;
            const size_t n = std::stoul(l, nullptr, 16);
            std::string crlf;
            if (!take(n, r.body) || !take(2, crlf))
                return false;
            if (n == 0)
                return true;
        }
    }

    int m_fd;
    std::string m_buf;
};

/// A throw-away key and self-signed certificate in PEM files of a temporary folder.
bool writeThrowAwayCertificate(const QString &certFile, const QString &keyFile)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    if (!key || !cert)
        return false;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
    FILE *f = std::fopen(certFile.toLocal8Bit().constData(), "w");
    ok = ok && f && PEM_write_X509(f, cert) == 1;
    if (f)
        std::fclose(f);
    f = std::fopen(keyFile.toLocal8Bit().constData(), "w");
    ok = ok && f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f)
        std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

} // namespace

class TestHttpServer : public QObject
{
    Q_OBJECT

    std::unique_ptr<HttpServer> m_server;
    int m_port = 0;

    void startServer(HttpLimits limits = {})
    {
        m_server.reset();
        m_server = std::make_unique<HttpServer>(limits, callPath, admitHead, answer);
        m_port = m_server->bind("127.0.0.1", 0);
        QVERIFY(m_port > 0);
        m_server->start();
    }
    HttpLimits smallLimits()
    {
        HttpLimits l;
        l.workers = 8;
        l.reservedWorkers = 2;
        return l;
    }

private slots:
    void cleanup() { m_server.reset(); }

    void pipelinedRequestsAreAllAnswered_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("halfClose");
        QTest::addColumn<int>("splitAt"); // -1: all in one send; else bytes of the second sent first
        QTest::newRow("signed in, one packet, half-close") << true << true << -1;
        QTest::newRow("stranger, one packet, half-close") << false << true << -1;
        QTest::newRow("signed in, second while the first runs") << true << false << 0;
        QTest::newRow("signed in, second's head with the first") << true << false << 30;
        QTest::newRow("stranger, second's head with the first") << false << false << 30;
    }
    void pipelinedRequestsAreAllAnswered()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, halfClose);
        QFETCH(int, splitAt);
        startServer(smallLimits());
        // 20 connections at once, each sending two calls, the first of which takes a while.
        std::vector<std::thread> clients;
        std::atomic<int> answeredBoth{0};
        std::vector<std::string> faults(20);
        for (int i = 0; i < 20; ++i) {
            clients.emplace_back([&, i] {
                const int fd = dial(m_port);
                const std::string first = request("sleep:30", signedIn);
                const std::string second = request("second-" + std::to_string(i), signedIn);
                if (splitAt < 0) {
                    sendAll(fd, first + second);
                } else {
                    sendAll(fd, first + second.substr(0, size_t(splitAt)));
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    sendAll(fd, second.substr(size_t(splitAt)));
                }
                if (halfClose)
                    ::shutdown(fd, SHUT_WR);
                ReplyReader reader(fd);
                const auto replies = reader.read(2);
                if (replies.size() == 2 && replies[0].status == 200 && replies[0].body == "sleep:30"
                    && replies[1].status == 200
                    && replies[1].body == "second-" + std::to_string(i))
                    ++answeredBoth;
                else
                    faults[size_t(i)] = std::to_string(replies.size()) + " replies, statuses "
                            + (replies.empty() ? "-" : std::to_string(replies[0].status))
                            + (replies.size() < 2 ? "" : "," + std::to_string(replies[1].status));
                ::close(fd);
            });
        }
        for (auto &t : clients)
            t.join();
        for (const std::string &f : faults) {
            if (!f.empty())
                qWarning("%s", f.c_str());
        }
        QCOMPARE(answeredBoth.load(), 20);
    }

    void manyCallsInOneSend()
    {
        startServer(smallLimits());
        const int fd = dial(m_port);
        // Larger than one read of the event thread: the calls arrive in several pieces.
        const std::string pad(200, 'p');
        std::string all;
        for (int i = 0; i < 200; ++i)
            all += request("call-" + std::to_string(i) + pad);
        QVERIFY(sendAll(fd, all));
        ReplyReader reader(fd);
        const auto replies = reader.read(200);
        QCOMPARE(int(replies.size()), 200);
        for (int i = 0; i < 200; ++i) {
            QCOMPARE(replies[size_t(i)].status, 200);
            QCOMPARE(replies[size_t(i)].body, "call-" + std::to_string(i) + pad);
        }
        ::close(fd);
    }

    /// A request that arrives as another request's body is that body, never a call.
    void requestHiddenInABodyIsNotAnswered()
    {
        startServer(smallLimits());
        for (int round = 0; round < 20; ++round) {
            const int fd = dial(m_port);
            const std::string hidden = request("smuggled");
            const std::string carrier = request(hidden);
            const size_t bodyAt = carrier.size() - hidden.size();
            // The first call, and the carrier's head with a part of its body in one packet;
            // the rest of the body (the whole hidden request) once the first is answered.
            QVERIFY(sendAll(fd, request("sleep:5") + carrier.substr(0, bodyAt + 3)));
            ReplyReader reader(fd);
            auto replies = reader.read(1);
            QCOMPARE(int(replies.size()), 1);
            QVERIFY(sendAll(fd, carrier.substr(bodyAt + 3)));
            ::shutdown(fd, SHUT_WR);
            replies = reader.read(-1);
            QCOMPARE(int(replies.size()), 1);
            QCOMPARE(replies[0].body, hidden);
            ::close(fd);
        }
    }

    /// Many short connections at once: kept alive or not, dropped while sending, while
    /// being answered and while a streamed reply goes out, pipelined. Every call that is
    /// read whole gets its own answer, and the service ends with no connection left.
    void manyShortConnections()
    {
        HttpLimits l;
        l.workers = 32; // two event loops
        l.reservedWorkers = 4;
        l.maxConnectionsPerPeer = 4096;
        l.writeDeadline = std::chrono::seconds(5);
        startServer(l);
        std::atomic<int> wrong{0}, answered{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < 16; ++t) {
            clients.emplace_back([&, t] {
                std::mt19937 rng{unsigned(t)};
                for (int i = 0; i < 150; ++i) {
                    const int fd = dial(m_port);
                    if (fd < 0) {
                        ++wrong;
                        continue;
                    }
                    const bool signedIn = rng() % 4 != 0;
                    const std::string tag = std::to_string(t) + "/" + std::to_string(i);
                    ReplyReader reader(fd);
                    switch (rng() % 7) {
                    case 0: { // one call, connection closed by the answer
                        sendAll(fd, request(tag, signedIn, false));
                        const auto r = reader.read(-1);
                        if (r.size() != 1 || r[0].body != tag)
                            ++wrong;
                        else
                            ++answered;
                        break;
                    }
                    case 1: { // kept alive: three calls one after another
                        for (int k = 0; k < 3; ++k) {
                            sendAll(fd, request(tag + "." + std::to_string(k), signedIn));
                            const auto r = reader.read(1);
                            if (r.size() != 1 || r[0].body != tag + "." + std::to_string(k))
                                ++wrong;
                            else
                                ++answered;
                        }
                        break;
                    }
                    case 2: // dropped in the middle of the head
                        sendAll(fd, request(tag, signedIn).substr(0, 20));
                        break;
                    case 3: // dropped while the call runs
                        sendAll(fd, request("sleep:2", signedIn));
                        break;
                    case 4: // streamed reply, dropped (with a reset) before it is read
                        sendAll(fd, request("stream:64:8192", signedIn));
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        resetClose(fd);
                        continue;
                    case 5: { // streamed reply read whole
                        sendAll(fd, request("stream:8:1000", signedIn));
                        const auto r = reader.read(1);
                        if (r.size() != 1 || r[0].body != std::string(8000, 'x') + "end")
                            ++wrong;
                        else
                            ++answered;
                        break;
                    }
                    case 6: { // pipelined, then half-closed
                        sendAll(fd, request(tag + "a", signedIn) + request(tag + "b", signedIn));
                        ::shutdown(fd, SHUT_WR);
                        const auto r = reader.read(-1);
                        if (r.size() != 2 || r[0].body != tag + "a" || r[1].body != tag + "b")
                            ++wrong;
                        else
                            answered += 2;
                        break;
                    }
                    }
                    ::close(fd);
                }
            });
        }
        for (auto &t : clients)
            t.join();
        qInfo("%d calls answered", answered.load());
        QCOMPARE(wrong.load(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 0, 20000);
    }

    /// A full service makes room for a newcomer by closing an idle stranger, whichever
    /// event thread holds it.
    void fullServiceMakesRoomOnEveryEventThread()
    {
        HttpLimits l;
        l.workers = 64; // four event threads
        l.reservedWorkers = 8;
        l.maxConnections = 40;
        l.idleTimeout = std::chrono::seconds(60);
        startServer(l);
        // Connections that arrive at once spread over the event threads.
        std::vector<int> idle(40);
        std::vector<std::thread> openers;
        for (int t = 0; t < 40; ++t)
            openers.emplace_back([&, t] { idle[size_t(t)] = dial(m_port, "127.0.0.2"); });
        for (auto &t : openers)
            t.join();
        QTRY_COMPARE(m_server->connectionCount(), 40);
        std::atomic<int> answered{0};
        std::vector<std::thread> newcomers;
        for (int t = 0; t < 40; ++t) {
            newcomers.emplace_back([&] {
                const int fd = dial(m_port, "127.0.0.3");
                sendAll(fd, request("newcomer", false, false));
                ReplyReader reader(fd);
                const auto r = reader.read(-1);
                if (r.size() == 1 && r[0].status == 200)
                    ++answered;
                ::close(fd);
            });
        }
        for (auto &t : newcomers)
            t.join();
        QCOMPARE(answered.load(), 40);
        for (int fd : idle)
            ::close(fd);
    }

    /// Connections that trickle a request at an address's bound do not shut out a school at
    /// the same address: past their grace they make room for it.
    void tricklersDoNotShutOutTheirNeighbours()
    {
        HttpLimits l = smallLimits();
        l.maxConnectionsPerPeer = 16;
        l.strangerGrace = std::chrono::milliseconds(300);
        startServer(l);
        std::vector<int> tricklers;
        for (int i = 0; i < 16; ++i) {
            tricklers.push_back(dial(m_port, "127.0.0.4"));
            sendAll(tricklers.back(), "POST /call HTTP/1.1\r\n");
        }
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            while (!stop) {
                for (int fd : tricklers)
                    ::send(fd, "X", 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int i = 0; i < 5; ++i) {
            const int fd = dial(m_port, "127.0.0.4");
            QVERIFY(sendAll(fd, request("school", true, false)));
            ReplyReader reader(fd);
            const auto r = reader.read(-1);
            QCOMPARE(int(r.size()), 1);
            QCOMPARE(r[0].status, 200);
            ::close(fd);
        }
        stop = true;
        trickle.join();
        for (int fd : tricklers)
            ::close(fd);
    }

    /// Many schools behind one address, more at once than its bound of connections, each
    /// connecting anew per call: they wait their turn, none is refused.
    void districtBehindOneAddress()
    {
        HttpLimits l = smallLimits();
        l.maxConnectionsPerPeer = 8;
        l.maxWaitingPerPeer = 64;
        startServer(l);
        std::atomic<int> ok{0}, failed{0};
        std::vector<std::thread> schools;
        for (int t = 0; t < 64; ++t) {
            schools.emplace_back([&] {
                for (int i = 0; i < 20; ++i) {
                    const int fd = dial(m_port, "127.0.0.5");
                    sendAll(fd, request("sleep:2", i % 2 == 0, false));
                    ReplyReader reader(fd);
                    const auto r = reader.read(-1);
                    (r.size() == 1 && r[0].status == 200 ? ok : failed)++;
                    ::close(fd);
                }
            });
        }
        for (auto &t : schools)
            t.join();
        QCOMPARE(failed.load(), 0);
        QCOMPARE(ok.load(), 64 * 20);
        QTRY_COMPARE(m_server->connectionCount(), 0);

        // A crowd past its address's room and waiting line is still refused at once.
        std::vector<int> crowd;
        for (int i = 0; i < 100; ++i)
            crowd.push_back(dial(m_port, "127.0.0.6"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int refused = 0;
        for (int fd : crowd) {
            pollfd p{fd, POLLIN, 0};
            char buf[64] = {};
            if (::poll(&p, 1, 0) > 0 && ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT) > 0
                && std::string_view(buf).rfind("HTTP/1.1 503", 0) == 0)
                ++refused;
        }
        QCOMPARE(refused, 100 - 8 - 64);
        for (int fd : crowd)
            ::close(fd);
    }

    /// A client that stops reading its reply holds its worker for the stall bound only,
    /// then loses the reply and its connection; the next client is served.
    void stalledReaderIsCut()
    {
        HttpLimits l;
        l.workers = 1;
        l.reservedWorkers = 0;
        l.writeDeadline = std::chrono::seconds(120);
        l.writeStall = std::chrono::milliseconds(300);
        startServer(l);
        const int stalled = dial(m_port);
        int small = 4096;
        setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        QVERIFY(sendAll(stalled, request("stream:1000:65536")));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int next = dial(m_port);
        QVERIFY(sendAll(next, request("next", true, false)));
        ReplyReader reader(next);
        const auto r = reader.read(-1);
        QCOMPARE(int(r.size()), 1);
        QCOMPARE(r[0].body, std::string("next"));
        ::close(next);
        ::close(stalled);
    }

    /// Strangers pipelining calls and reading none of the answers: their answers stop being
    /// produced, so the workers kept for strangers stay free for a fresh sign-in.
    void strangersNotReadingStopBeingAnswered()
    {
        HttpLimits l;
        l.workers = 4;
        l.reservedWorkers = 1;
        l.writeStall = std::chrono::seconds(60);
        startServer(l);
        const std::string pad(1000, 'p');
        std::string flood;
        for (int i = 0; i < 20000; ++i)
            flood += request(pad, false);
        std::vector<int> attackers;
        std::vector<std::thread> senders;
        for (int i = 0; i < 3; ++i) {
            const int fd = dial(m_port, "127.0.0.7");
            int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            attackers.push_back(fd);
            senders.emplace_back([fd, &flood] { sendAll(fd, flood); });
        }
        // Long enough for the answers to fill every socket buffer on the way.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const int probe = dial(m_port, "127.0.0.8");
        QVERIFY(sendAll(probe, request("sign-in", false, false)));
        ReplyReader reader(probe);
        const auto r = reader.read(-1);
        QCOMPARE(int(r.size()), 1);
        QCOMPARE(r[0].body, std::string("sign-in"));
        ::close(probe);
        for (int fd : attackers)
            ::shutdown(fd, SHUT_RDWR);
        for (auto &t : senders)
            t.join();
        for (int fd : attackers)
            ::close(fd);
    }

    /// A drain: no new connections, the calls in flight answered, then the stop.
    void drainAnswersCallsInFlight()
    {
        startServer(smallLimits());
        const int busy = dial(m_port);
        QVERIFY(sendAll(busy, request("sleep:300", true, false)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the call is running
        m_server->stopAccepting();
        const int late = dial(m_port);
        if (late >= 0) { // accepted by the system before the listener shut: never answered
            ReplyReader reader(late);
            QCOMPARE(int(reader.read(-1).size()), 0);
            ::close(late);
        }
        QVERIFY(m_server->waitIdle(std::chrono::seconds(10)));
        ReplyReader reader(busy);
        const auto r = reader.read(-1);
        QCOMPARE(int(r.size()), 1);
        QCOMPARE(r[0].body, std::string("sleep:300"));
        ::close(busy);
        m_server->stop();
    }

    /// OpenSSL writes with write(): a client that hangs up right after the handshake must
    /// cost its connection only, never the process (SIGPIPE).
    void tlsClientsHangingUpAfterTheHandshake()
    {
        QTemporaryDir dir;
        const QString cert = dir.filePath(QStringLiteral("cert.pem"));
        const QString key = dir.filePath(QStringLiteral("key.pem"));
        QVERIFY(writeThrowAwayCertificate(cert, key));
        m_server = std::make_unique<HttpServer>(smallLimits(), callPath, admitHead, answer);
        QVERIFY(m_server->useTls(cert.toStdString(), key.toStdString()));
        m_port = m_server->bind("127.0.0.1", 0);
        m_server->start();
        struct sigaction now{};
        sigaction(SIGPIPE, nullptr, &now);
        QVERIFY(now.sa_handler == SIG_IGN);

        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        std::vector<std::thread> flood;
        std::atomic<int> handshakes{0};
        for (int t = 0; t < 4; ++t) {
            flood.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    const int fd = dial(m_port);
                    SSL *ssl = SSL_new(ctx);
                    SSL_set_fd(ssl, fd);
                    if (SSL_connect(ssl) == 1)
                        ++handshakes;
                    SSL_free(ssl);
                    if ((i + t) % 2)
                        resetClose(fd);
                    else
                        ::close(fd);
                }
            });
        }
        for (auto &t : flood)
            t.join();
        QCOMPARE(handshakes.load(), 200);
        // The service still answers over TLS.
        const int fd = dial(m_port);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        QCOMPARE(SSL_connect(ssl), 1);
        const std::string r = request("after the flood", true, false);
        QCOMPARE(SSL_write(ssl, r.data(), int(r.size())), int(r.size()));
        std::string got;
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0)
            got.append(buf, size_t(n));
        QVERIFY(got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0);
        QVERIFY(got.size() > 15 && got.substr(got.size() - 15) == "after the flood");
        SSL_free(ssl);
        ::close(fd);
        SSL_CTX_free(ctx);
    }
};

QTEST_GUILESS_MAIN(TestHttpServer)
#include "tst_httpserver.moc"
