#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

/// Bounds of the HTTP layer. Every one is spent per connection or per request before the
/// service does any work for it, so a client that sends slowly, announces a huge body or
/// opens many connections costs the service no more than these.
struct HttpLimits
{
    int workers = 64;                 ///< threads that run requests
    int reservedWorkers = 16;         ///< workers kept for requests of trusted connections
    int maxConnections = 1024;        ///< open connections in total
    int maxConnectionsPerPeer = 128;  ///< open connections from one address
    /// Connections past those bounds wait (accepted, not yet read) for room instead of being
    /// refused at once: at most this many in total and from one address, each at most
    /// `waitDeadline` (then 503). Many schools behind one address get in turn.
    int maxWaiting = 1024;
    int maxWaitingPerPeer = 512;
    std::chrono::milliseconds waitDeadline{10000};
    /// For a waiting newcomer, a connection that has never carried a signed-in call, is not
    /// being served and has had this long to send a whole request (a trickler, an idle
    /// stranger) is closed to make room: of the newcomer's address when that is at its bound,
    /// else the least recently active.
    std::chrono::milliseconds strangerGrace{1000};
    int maxHeaderBytes = 16 * 1024;   ///< request line and headers
    std::chrono::milliseconds idleTimeout{5000};     ///< before the first byte of a request
    std::chrono::milliseconds requestDeadline{60000}; ///< whole request, first byte to last
    std::chrono::milliseconds writeDeadline{300000};  ///< whole reply
    std::chrono::milliseconds writeStall{10000};      ///< a reply's client taking nothing, then cut
    /// A connection that never carried a signed-in call, with more bytes of answers than
    /// this not taken by its client, is closed instead of getting its next call answered.
    int maxStrangerUnread = 256 * 1024;
    int keepAliveMaxCount = 100000;   ///< requests on one connection
    int listenBacklog = 1024;
};

/// A request's line and headers, as seen before its body is read.
struct HttpHead
{
    std::string method;
    std::string path;        ///< target without its query
    std::string session;     ///< the X-Kv-Session header, empty when absent
    std::string callId;      ///< the X-Kv-Call header (a writing call's id), empty when absent
    std::string peer;        ///< the client's address
    long long contentLength = 0;
    bool takesStream = false; ///< the X-Kv-Stream header said "1" (HTTP/1.1 only)
};

/// What the server's owner decides once a request's head has arrived.
struct HttpAdmission
{
    long long maxBody = 0;   ///< a longer announced body is refused with 413 before reading it
    bool trusted = false;    ///< a signed-in caller: served from the reserve, never evicted
    int status = 0;          ///< non-zero: answer this at once and close (the body is not read)
    std::string statusBody;  ///< short plain text for that answer
    std::shared_ptr<void> context; ///< handed on with the request
};

/// One whole request.
struct HttpCallRequest
{
    HttpHead head;
    std::string body;
    std::shared_ptr<void> context;
};

/// The answer to a request.
struct HttpCallResponse
{
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    /// Set by the server before the handler runs: sends the reply while the handler still
    /// produces it. The first call writes the head (status, type and headers as set by then,
    /// `Transfer-Encoding: chunked`) and each call one chunk of body; once the handler
    /// returns, `body` goes as the last chunk and the reply ends. False when the connection
    /// failed (the handler should stop; the connection is closed). A handler that throws
    /// after it began leaves the reply cut short and the connection closed.
    std::function<bool(std::string_view)> sendChunk;
};

/// What parsing a request's line and headers found.
struct HttpHeadParse
{
    int status = 0;          ///< non-zero: refuse the request with this status
    std::string why;         ///< short reason for the refusal
    HttpHead head;
    bool keepAlive = true;
    bool expectContinue = false;
};

/// Parses a request's line and headers (the text before the blank line). Framing must be
/// plain: one Content-Length of digits only, no Transfer-Encoding, no folded or malformed
/// lines, so that this service and any proxy in front of it agree where a request ends.
HttpHeadParse parseHttpHead(std::string_view text);

/// A small HTTP/1.1 server for the data service: one thread waits on every connection
/// (epoll) and reads requests without blocking, so idle and slow connections hold no
/// worker; a pool of workers runs whole requests and writes their replies. Each request
/// has a total deadline; bodies are bounded by the owner's decision on the head before they
/// are read; connections are bounded per address and in total; ambiguous framing is refused.
/// Optional TLS (OpenSSL).
class HttpServer
{
public:
    using Admit = std::function<HttpAdmission(const HttpHead &)>;
    using Handler = std::function<void(HttpCallRequest &, HttpCallResponse &)>;
    /// Told of transport-level refusals (status, peer) for the call log.
    using Refused = std::function<void(int status, const std::string &peer)>;

    HttpServer(HttpLimits limits, std::string path, Admit admit, Handler handler,
               Refused refused = {});
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    /// Loads the certificate (chain) and key; false when they cannot be used.
    bool useTls(const std::string &certFile, const std::string &keyFile);
    /// Binds and listens; returns the port (the one picked for port 0) or -1.
    int bind(const std::string &address, int port);
    /// Starts the event thread and the workers.
    void start();
    /// Stops accepting, closes every connection and waits for the threads. Safe twice.
    void stop();

    /// Also hands GET requests on `path` to the handler (before start(); health and figures
    /// beside the calls). Other methods on it get 405, other paths 404.
    void addGetPath(std::string path);
    /// The first step of a clean stop: new connections are refused from now on, kept-alive
    /// connections close once their request in flight is answered (idle ones at once), and
    /// replies say `Connection: close`. Requests already arriving are still read and run.
    void stopAccepting();
    /// After stopAccepting(): waits until every request under way has been answered and
    /// every connection is closed, at most `bound`. True when that happened in time.
    bool waitIdle(std::chrono::milliseconds bound);

    /// Connections open now (for tests and figures).
    int connectionCount() const;
    /// Connections waiting for room now.
    int waitingCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kv
