#pragma once

#include "callmemo.h"
#include "dispatcher.h"
#include "httpserver.h"
#include "rtccodec.h"
#include "servicefigures.h"
#include "storage.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace kv {

/// How the data service listens and works. Defaults suit a service on this machine only.
struct DataServiceConfig
{
    QString address = QStringLiteral("127.0.0.1"); ///< address to listen on
    int port = 85;                                  ///< TCP port; 0 picks a free one
    QString modulePath = QStringLiteral("/dbservice"); ///< path the calls are posted to
    int threads = 64;          ///< workers; each runs one request at a time (idle connections hold none)
    int poolSize = 0;          ///< database connections; 0: the backend's default
    int keepAliveMaxCount = 100000; ///< calls on one connection before it is closed
    int keepAliveTimeoutSec = 5;    ///< idle seconds before a kept-alive connection closes
    int readTimeoutSec = 60;        ///< seconds a whole request (head and body) may take to arrive
    int writeTimeoutSec = 300;      ///< seconds a whole reply may take to leave
    int writeStallSec = 10;         ///< seconds a client may take no byte of its reply, then it is cut
    int listenBacklog = 1024;       ///< connections waiting to be accepted
    int compressionLevel = defaultCompressionLevel; ///< zstd level of replies
    /// Bounds on requests of signed-in callers (and of every caller with the gate off). A
    /// request holds its body, then its decoded bytes and values (within maxMemoryBytes), so
    /// one request costs less than 64 MiB. Calls that take only texts get much less
    /// (requestLimitsFor).
    RtcLimits limits = [] {
        RtcLimits l;
        l.maxBodyBytes = 16ll << 20;
        l.maxDecodedBytes = 40ll << 20;
        l.maxMemoryBytes = 40ll << 20;
        l.maxStringBytes = 16ll << 20;
        l.maxRows = 1'000'000;
        l.maxItems = 4'000'000;
        return l;
    }();
    /// Bounds on a request from a caller that has not signed in (with the gate on): the
    /// account query is a few hundred bytes, so such a request costs a small fixed budget.
    RtcLimits strangerLimits = [] {
        RtcLimits l;
        l.maxBodyBytes = 16 * 1024;
        l.maxDecodedBytes = 64 * 1024;
        l.maxMemoryBytes = 256 * 1024;
        l.maxDepth = 8;
        l.maxRows = 64;
        l.maxFields = 64;
        l.maxStringBytes = 32 * 1024;
        l.maxItems = 1024;
        l.maxNameChars = 128;
        return l;
    }();
    int maxConnections = 1024;      ///< open connections in total
    int maxConnectionsPerPeer = 128; ///< open connections from one address
    int maxWaitingConnections = 1024; ///< connections past those bounds waiting for room
    int maxWaitingPerPeer = 512;    ///< of them from one address; beyond, 503 at once
    int connectionWaitSeconds = 10; ///< longest wait for room, then 503
    int sessionIdleSeconds = 8 * 3600; ///< a session unused this long is forgotten
    int maxSessions = 50000;        ///< sessions at once; unsigned ones go first, then the least recently used
    int maxSessionsPerPeer = 25000; ///< sessions opened from one address (unsigned ones go first)
    int drainSeconds = 20;          ///< on a clean stop: how long calls in flight may take to finish
    /// Client addresses (or networks, "10.0.0.0/8") that may read GET /metrics; empty: none.
    QStringList metricsPeers = {QStringLiteral("127.0.0.0/8"), QStringLiteral("::1")};
    QString tlsCertFile;            ///< PEM certificate (chain); with the key, HTTPS
    QString tlsKeyFile;             ///< PEM private key
    /// What may each session run (server/gate, docs/security.md): "on" (the delivered
    /// grants), a gate configuration file, or "off" (every call runs: only for tests of the
    /// calls themselves). The program and the embedded service switch it on.
    QString gate = QStringLiteral("off");

    /// Reads the [dbservice] group of an INI file over these values (keys in
    /// docs/dbservice.md). Raises kv::Error for a value that does not parse.
    void load(const QString &iniFile);
};

/// One line of the call log: no SQL, no values, no session id.
struct CallLogEntry
{
    QDateTime time;     ///< when the call arrived (UTC)
    QString session;    ///< short tag of the session ("-" when none)
    QString peer;       ///< client address
    QString call;       ///< function name ("sysfunction/4" for a method)
    double ms = 0;      ///< time taken
    qint64 rows = -1;   ///< rows read or written, -1 when none
    QString outcome;    ///< "dataset", "record", "true", "false", "exception", "http 400"...
    /// The entry as one log line; client-supplied texts are escaped (logEscaped).
    QString toString() const;
};

/// A client-supplied text made safe for a log line: printable ASCII other than the
/// backslash stays, everything else (line breaks, blanks, '=', non-ASCII) becomes \xNN or
/// \uNNNN, so no text can start a line or pose as another field.
QString logEscaped(QStringView text);

/// The decoding bounds of one call, given the service's bounds: calls that take only texts
/// (SELECT, RUNSQL, RESHAPE, PRINTLOG, sysfunction 3 and 5) need a few values and texts of at most a
/// few megabytes; SUBMIT and sysfunction 4 carry datasets and get the whole budget.
RtcLimits requestLimitsFor(const QString &call, const RtcLimits &service);

/// Replies that tests can force on every call, so that clients meet every kind of reply.
enum class ForcedReply { None, True, False, Exception, Record, Integer, Null, DataSet };

/// The data service: answers the remote calls posted to its module path over HTTP(S), on
/// a pool of worker threads, with the storage behind it. Embeddable: the desktop program
/// starts one on a loopback port with a SQLite file.
class DataService
{
public:
    /// A service over the storage with the given settings; nothing listens until start().
    DataService(std::shared_ptr<Storage> storage, DataServiceConfig config = {});
    ~DataService();
    DataService(const DataService &) = delete;
    DataService &operator=(const DataService &) = delete;

    /// Binds and starts serving in background threads; returns the port (the one picked
    /// when the configured port is 0). Raises kv::Error when it cannot listen.
    int start();
    /// Stops listening and waits for the workers. Safe to call twice.
    void stop();
    /// A clean stop: new connections are refused at once, calls in flight finish (at most
    /// `bound`), then the service stops. True when every call in flight finished in time.
    bool drain(std::chrono::milliseconds bound);
    /// drain()'s first step on its own: from its return on, new connections are refused.
    void stopAccepting();

    /// Whether the service is ready for calls, and if not why (GET /healthz).
    struct Health
    {
        bool ready = false;
        QString why; ///< empty when ready
    };
    Health health();
    /// The running figures in the Prometheus text format (GET /metrics).
    QByteArray metricsText();
    /// Whether a client at `peer` may read the figures (the setting metricsPeers).
    bool mayReadMetrics(const QString &peer) const;
    /// The port it listens on, 0 before start().
    int port() const { return m_port; }
    /// The settings in force.
    const DataServiceConfig &config() const { return m_config; }
    /// Sessions open now.
    int sessionCount();

    /// Where each call's log entry goes; by default the "kv.dbservice" logging category.
    void setCallLog(std::function<void(const CallLogEntry &)> sink);

    /// For tests only: answers every call with the given kind of reply instead of running
    /// it (`text` is the exception's). ForcedReply::None runs calls again.
    void setForcedReply(ForcedReply reply, const QString &text = {});

    /// Connections open now.
    int connectionCount() const;

    /// Answers one request as the HTTP layer hands it over, without a socket: the decision
    /// on its head (who calls, how large a body may come), then the call. What the workers
    /// run; the fuzz target drives whole requests through it.
    HttpCallResponse answer(const HttpHead &head, std::string body);

private:
    struct Reply;
    struct RequestContext;
    HttpAdmission admitHead(const HttpHead &head);
    void answerGet(const HttpHead &head, HttpCallResponse &response);
    void serve(HttpCallRequest &request, HttpCallResponse &response);
    void handle(const std::string &body, RequestContext &context, const HttpHead &head,
                Reply &out);
    void log(const CallLogEntry &entry);
    CallResult forced() const;

    std::shared_ptr<Storage> m_storage;
    DataServiceConfig m_config;
    std::shared_ptr<ConnectionPool> m_pool;
    std::unique_ptr<CallDispatcher> m_dispatcher;
    std::unique_ptr<SessionStore> m_sessions;
    CallMemo m_memo; // answers of writing calls, for calls sent again
    std::unique_ptr<HttpServer> m_server;
    int m_port = 0;

    mutable std::mutex m_settingsMutex;
    std::function<void(const CallLogEntry &)> m_log;
    ForcedReply m_forced = ForcedReply::None;
    std::atomic<bool> m_forcing{false}; ///< read on every call without the lock
    QString m_forcedText;

    ServiceFigures m_figures;
    QDateTime m_started;
    std::atomic<bool> m_draining{false};
    // The database check behind /healthz: a connection of its own, made no more than once
    // a second, so health checks cannot crowd the pool or the database.
    std::mutex m_probeMutex;
    bool m_probed = false;
    std::chrono::steady_clock::time_point m_probedAt;
    bool m_probeOk = false;
};

} // namespace kv
