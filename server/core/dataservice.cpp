#include "dataservice.h"

#include "httpserver.h"
#include "kverror.h"
#include "printlog.h"
#include "rtccells.h"
#include "servicegate.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSettings>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace kv {

Q_LOGGING_CATEGORY(lcDataService, "kv.dbservice")

namespace {

int intSetting(QSettings &ini, const char *key, int current, int lowest, int highest)
{
    const QVariant v = ini.value(QLatin1String(key));
    if (!v.isValid())
        return current;
    bool ok = false;
    const int n = v.toString().trimmed().toInt(&ok);
    if (!ok || n < lowest || n > highest)
        throw Error(QStringLiteral("设置 %1 的值“%2”无效（应为 %3 到 %4 的整数）")
                            .arg(QLatin1String(key), v.toString()).arg(lowest).arg(highest));
    return n;
}

QString textSetting(QSettings &ini, const char *key, const QString &current)
{
    const QVariant v = ini.value(QLatin1String(key));
    return v.isValid() ? v.toString().trimmed() : current;
}

/// An address or a network of addresses, such as "127.0.0.0/8" or "::1".
struct PeerNetwork
{
    int family = 0; ///< AF_INET or AF_INET6; 0 when the text was neither
    unsigned char bytes[16] = {};
    int bits = 0;
};

/// Reads "address" or "address/bits"; family 0 when the text is not one.
PeerNetwork peerNetwork(const QString &text)
{
    PeerNetwork n;
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    const QByteArray address = text.left(slash).trimmed().toLatin1();
    if (::inet_pton(AF_INET, address.constData(), n.bytes) == 1) {
        n.family = AF_INET;
        n.bits = 32;
    } else if (::inet_pton(AF_INET6, address.constData(), n.bytes) == 1) {
        n.family = AF_INET6;
        n.bits = 128;
    } else {
        return {};
    }
    if (slash >= 0) {
        bool ok = false;
        const int bits = text.mid(slash + 1).toInt(&ok);
        if (!ok || bits < 0 || bits > n.bits)
            return {};
        n.bits = bits;
    }
    return n;
}

/// Whether the client address `peer` lies in the network.
bool inNetwork(const QString &peer, const PeerNetwork &net)
{
    PeerNetwork a = peerNetwork(peer);
    // An IPv4 client on an IPv6 socket shows as ::ffff:a.b.c.d.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a.family == AF_INET6 && std::memcmp(a.bytes, mapped, 12) == 0) {
        std::memmove(a.bytes, a.bytes + 12, 4);
        a.family = AF_INET;
    }
    if (a.family == 0 || a.family != net.family)
        return false;
    const int whole = net.bits / 8, rest = net.bits % 8;
    if (std::memcmp(a.bytes, net.bytes, size_t(whole)) != 0)
        return false;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return rest == 0 || (a.bytes[whole] & mask) == (net.bytes[whole] & mask);
}

} // namespace

void DataServiceConfig::load(const QString &iniFile)
{
    QSettings ini(iniFile, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        throw Error(QStringLiteral("无法读取设置文件 %1").arg(iniFile));
    ini.beginGroup(QStringLiteral("dbservice"));
    address = textSetting(ini, "Address", address);
    port = intSetting(ini, "Port", port, 0, 65535);
    modulePath = textSetting(ini, "ModulePath", modulePath);
    if (!modulePath.startsWith(QLatin1Char('/')))
        throw Error(QStringLiteral("设置 ModulePath 应以 / 开头"));
    threads = intSetting(ini, "Threads", threads, 1, 4096);
    poolSize = intSetting(ini, "PoolSize", poolSize, 0, 4096);
    keepAliveMaxCount = intSetting(ini, "KeepAliveMaxCount", keepAliveMaxCount, 1, 1 << 30);
    keepAliveTimeoutSec = intSetting(ini, "KeepAliveTimeout", keepAliveTimeoutSec, 1, 86400);
    readTimeoutSec = intSetting(ini, "ReadTimeout", readTimeoutSec, 1, 86400);
    writeTimeoutSec = intSetting(ini, "WriteTimeout", writeTimeoutSec, 1, 86400);
    writeStallSec = intSetting(ini, "WriteStallTimeout", writeStallSec, 1, 86400);
    listenBacklog = intSetting(ini, "ListenBacklog", listenBacklog, 1, 65535);
    compressionLevel = intSetting(ini, "CompressionLevel", compressionLevel, 1, 22);
    limits.maxBodyBytes = intSetting(ini, "MaxRequestBytes", int(std::min<qint64>(
                                                   limits.maxBodyBytes, 1 << 30)),
                                     1024, 1 << 30);
    limits.maxMemoryBytes = intSetting(ini, "MaxRequestMemory", int(std::min<qint64>(
                                               limits.maxMemoryBytes, 1 << 30)),
                                       1 << 20, 1 << 30);
    limits.maxDecodedBytes = limits.maxMemoryBytes;
    maxConnections = intSetting(ini, "MaxConnections", maxConnections, 16, 1 << 20);
    maxConnectionsPerPeer = intSetting(ini, "MaxConnectionsPerPeer", maxConnectionsPerPeer, 1,
                                       1 << 20);
    maxWaitingConnections = intSetting(ini, "MaxWaitingConnections", maxWaitingConnections, 0,
                                       1 << 20);
    maxWaitingPerPeer = intSetting(ini, "MaxWaitingPerPeer", maxWaitingPerPeer, 0, 1 << 20);
    connectionWaitSeconds = intSetting(ini, "ConnectionWaitTimeout", connectionWaitSeconds, 1,
                                       3600);
    maxSessionsPerPeer = intSetting(ini, "MaxSessionsPerPeer", maxSessionsPerPeer, 1, 1 << 30);
    limits.maxRows = intSetting(ini, "MaxRows", int(std::min<qint64>(limits.maxRows, 1 << 30)),
                                1, 1 << 30);
    sessionIdleSeconds = intSetting(ini, "SessionIdleSeconds", sessionIdleSeconds, 1, 1 << 30);
    maxSessions = intSetting(ini, "MaxSessions", maxSessions, 1, 1 << 30);
    drainSeconds = intSetting(ini, "DrainSeconds", drainSeconds, 0, 3600);
    if (ini.contains(QStringLiteral("MetricsPeers"))) {
        // QSettings splits a value at its commas into a list: take both forms.
        const QVariant v = ini.value(QStringLiteral("MetricsPeers"));
        const QStringList items = v.typeId() == QMetaType::QStringList
                ? v.toStringList()
                : v.toString().split(QLatin1Char(','));
        QStringList peers;
        for (const QString &item : items) {
            for (const QString &part : item.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                if (part == QLatin1String("none"))
                    continue;
                if (peerNetwork(part).family == 0)
                    throw Error(QStringLiteral("设置 MetricsPeers 中的“%1”不是地址或网段")
                                        .arg(part));
                peers << part;
            }
        }
        metricsPeers = peers;
    }
    tlsCertFile = textSetting(ini, "TlsCertFile", tlsCertFile);
    tlsKeyFile = textSetting(ini, "TlsKeyFile", tlsKeyFile);
    gate = textSetting(ini, "Gate", gate);
    if (tlsCertFile.isEmpty() != tlsKeyFile.isEmpty())
        throw Error(QStringLiteral("TlsCertFile 与 TlsKeyFile 须同时设置"));
}

QString logEscaped(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u > 0x20 && u < 0x7f && u != u'\\' && u != u'=') {
            out += ch;
        } else if (u < 0x100) {
            out += QStringLiteral("\\x%1").arg(unsigned(u), 2, 16, QLatin1Char('0'));
        } else {
            out += QStringLiteral("\\u%1").arg(unsigned(u), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

RtcLimits requestLimitsFor(const QString &call, const RtcLimits &service)
{
    if (call.compare(QLatin1String("SUBMIT"), Qt::CaseInsensitive) == 0
        || call.compare(QLatin1String("sysfunction"), Qt::CaseInsensitive) == 0)
        return service;
    // SELECT, RUNSQL, RESHAPE, PRINTLOG and unknown calls: a few texts and numbers.
    RtcLimits l = service;
    l.maxDepth = std::min(l.maxDepth, 8);
    l.maxItems = std::min<qint64>(l.maxItems, 4096);
    l.maxRows = std::min<qint64>(l.maxRows, 1024);
    l.maxFields = std::min(l.maxFields, 64);
    l.maxStringBytes = std::min<qint64>(l.maxStringBytes, 4ll << 20);
    l.maxMemoryBytes = std::min<qint64>(l.maxMemoryBytes, 16ll << 20);
    return l;
}

QString CallLogEntry::toString() const
{
    return QStringLiteral("%1 session=%2 peer=%3 call=%4 ms=%5 rows=%6 outcome=%7")
            .arg(time.toString(Qt::ISODateWithMs), logEscaped(session), logEscaped(peer),
                 logEscaped(call))
            .arg(ms, 0, 'f', 2)
            .arg(rows)
            .arg(outcome);
}

struct DataService::Reply
{
    int status = 200;
    std::string body;
    std::string contentType = "text/plain; charset=utf-8";
    std::string session;
    HttpCallResponse *live = nullptr; ///< the HTTP reply, for a reply sent while produced
    bool takesStream = false;         ///< the client takes a dataset streamed so
    bool streamed = false;            ///< the reply went out so; `body` is its last chunk
};

namespace {

/// A reply sent while its query runs: one zstd frame, flushed with every piece so that the
/// client decodes each piece as it comes, in the chunks of the HTTP reply. The pieces are
/// compressed and written by a thread of the reply's own while the query goes on reading
/// rows; at most two wait for it (the query waits beyond that), in buffers used over again.
class ReplyStream : public ReplyChannel
{
public:
    ReplyStream(std::function<bool(std::string_view)> sendChunk, bool takes, int level,
                std::function<void()> beforeFirst)
        : m_send(std::move(sendChunk)), m_takes(takes && m_send), m_level(level),
          m_beforeFirst(std::move(beforeFirst))
    {
    }
    ~ReplyStream() override { drain(); }

    bool open() const override { return m_takes && !m_broken.load(); }

    void send(QByteArrayView cbor) override
    {
        if (!m_packer) {
            m_packer = std::make_unique<RtcBodyCompressor>(m_level);
            m_beforeFirst();
            m_sender = std::thread([this] { run(); });
        }
        std::unique_lock lock(m_mutex);
        m_room.wait(lock, [&] { return m_queue.size() < maxWaiting || m_broken.load(); });
        if (m_broken.load())
            throw Error(QStringLiteral("客户端连接已断开，应答未能送完"));
        QByteArray piece;
        if (!m_spare.empty()) {
            piece = std::move(m_spare.back());
            m_spare.pop_back();
        }
        lock.unlock();
        piece.resize(cbor.size()); // a buffer used before keeps its room
        std::memcpy(piece.data(), cbor.data(), size_t(cbor.size()));
        lock.lock();
        m_queue.push_back(std::move(piece));
        m_ready.notify_one();
    }

    /// Whether the reply's beginning went out.
    bool began() const { return m_packer != nullptr; }
    /// Whether the connection failed while sending (once every piece given has gone).
    bool broken()
    {
        drain();
        return m_broken.load();
    }
    /// The end of the frame with the reply's last bytes: the last chunk.
    std::string finish(QByteArrayView cbor)
    {
        drain();
        const QByteArray packed = m_packer->last(cbor);
        return std::string(packed.constData(), size_t(packed.size()));
    }

private:
    static constexpr size_t maxWaiting = 2;

    void run()
    {
        for (;;) {
            QByteArray piece;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [&] { return !m_queue.empty() || m_closing; });
                if (m_queue.empty())
                    return;
                piece = std::move(m_queue.front());
                m_queue.pop_front();
            }
            const QByteArray packed = m_packer->piece(piece);
            const bool sent = m_send(std::string_view(packed.constData(), size_t(packed.size())));
            std::lock_guard lock(m_mutex);
            if (!sent) {
                m_broken = true;
                m_queue.clear();
                m_room.notify_all();
                return;
            }
            m_spare.push_back(std::move(piece));
            m_room.notify_one();
        }
    }

    /// Waits until every piece given has been sent (or the connection failed).
    void drain()
    {
        if (!m_sender.joinable())
            return;
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_ready.notify_all();
        m_sender.join();
    }

    std::function<bool(std::string_view)> m_send;
    bool m_takes;
    int m_level;
    std::function<void()> m_beforeFirst;
    std::unique_ptr<RtcBodyCompressor> m_packer;
    std::thread m_sender;
    std::mutex m_mutex;
    std::condition_variable m_ready; // a piece waits, or no more come
    std::condition_variable m_room;  // a piece was taken, or the connection failed
    std::deque<QByteArray> m_queue;
    std::vector<QByteArray> m_spare;
    bool m_closing = false;
    std::atomic<bool> m_broken{false};
};

} // namespace

/// What the service learnt from a request's head, before its body was read.
struct DataService::RequestContext
{
    std::shared_ptr<Session> session; ///< the session the header named, if known
    bool unknown = false;             ///< the header named a session the service does not know
    bool signedIn = false;            ///< the session has signed in (or there is no gate)
};

DataService::DataService(std::shared_ptr<Storage> storage, DataServiceConfig config)
    : m_storage(std::move(storage)), m_config(std::move(config))
{
    const int workers = std::max(1, m_config.threads);
    m_pool = std::make_shared<ConnectionPool>(
            m_storage,
            m_config.poolSize > 0 ? m_config.poolSize : m_storage->defaultPoolSize(workers));
    std::shared_ptr<ServiceGate> gate = ServiceGate::fromSetting(m_config.gate);
    if (gate) {
        // The print records' table exists before the gate's grants are made, so they cover
        // it. A database that cannot take it still serves everything else; recording a
        // print then fails with the database's message.
        try {
            ensurePrintLogTable(*m_storage->connect());
        } catch (const StorageError &e) {
            qCWarning(lcDataService).noquote()
                << "the print records' table could not be made:" << e.message();
        } catch (const Error &e) {
            qCWarning(lcDataService).noquote()
                << "the print records' table could not be made:" << e.message();
        }
        m_storage->prepareGate(gate->gate().config());
    }
    m_dispatcher = std::make_unique<CallDispatcher>(m_pool, std::move(gate));
    m_sessions = std::make_unique<SessionStore>(std::chrono::seconds(m_config.sessionIdleSeconds),
                                                m_config.maxSessions,
                                                m_config.maxSessionsPerPeer);
}

DataService::~DataService()
{
    stop();
}

int DataService::sessionCount()
{
    return m_sessions->count();
}

void DataService::setCallLog(std::function<void(const CallLogEntry &)> sink)
{
    std::lock_guard lock(m_settingsMutex);
    m_log = std::move(sink);
}

void DataService::setForcedReply(ForcedReply reply, const QString &text)
{
    std::lock_guard lock(m_settingsMutex);
    m_forced = reply;
    m_forcedText = text;
    m_forcing = reply != ForcedReply::None;
}

int DataService::connectionCount() const
{
    return m_server ? m_server->connectionCount() : 0;
}

void DataService::log(const CallLogEntry &entry)
{
    m_figures.count(entry.call, entry.outcome, entry.ms);
    std::function<void(const CallLogEntry &)> sink;
    {
        std::lock_guard lock(m_settingsMutex);
        sink = m_log;
    }
    if (sink)
        sink(entry);
    else
        qCInfo(lcDataService).noquote() << entry.toString();
}

CallResult DataService::forced() const
{
    if (!m_forcing.load(std::memory_order_relaxed))
        return {};
    std::lock_guard lock(m_settingsMutex);
    CallResult r;
    switch (m_forced) {
    case ForcedReply::None: break;
    case ForcedReply::True: r.reply = RtcValue::fromBoolean(true); r.outcome = "true"; break;
    case ForcedReply::False: r.reply = RtcValue::fromBoolean(false); r.outcome = "false"; break;
    case ForcedReply::Exception:
        r.reply = RtcValue::fromException(m_forcedText);
        r.outcome = QStringLiteral("exception");
        break;
    case ForcedReply::Record: r.reply = RtcValue(RtcRecord()); r.outcome = "record"; break;
    case ForcedReply::Integer: r.reply = RtcValue::fromInteger(1); r.outcome = "integer"; break;
    case ForcedReply::Null: r.outcome = QStringLiteral("null"); break;
    case ForcedReply::DataSet: r.reply = RtcValue(RtcDataSet()); r.outcome = "dataset"; break;
    }
    return r;
}

void DataService::handle(const std::string &body, RequestContext &context,
                         const HttpHead &head, Reply &out)
{
    QElapsedTimer timer;
    timer.start();
    CallLogEntry entry;
    entry.time = QDateTime::currentDateTimeUtc();
    entry.peer = QString::fromStdString(head.peer);
    entry.session = QStringLiteral("-");
    entry.call = QStringLiteral("-");
    auto finish = [&](const QString &outcome, qint64 rows) {
        entry.outcome = outcome;
        entry.rows = rows;
        entry.ms = double(timer.nsecsElapsed()) / 1e6;
        log(entry);
    };

    // A session the service does not know: nothing runs, the client opens a new one.
    if (context.unknown) {
        out.status = 401;
        out.body = "unknown or expired session";
        finish(QStringLiteral("http 401"), -1);
        return;
    }
    std::shared_ptr<Session> session = std::move(context.session);
    if (session)
        entry.session = session->tag;

    // A caller that has not signed in gets the small budget of the account query; a
    // signed-in one the bounds of the call it names.
    const bool full = context.signedIn || !m_dispatcher->hasGate();
    const RtcLimits &limits = full ? m_config.limits : m_config.strangerLimits;
    RtcRequest request;
    try {
        request = decodeRequest(QByteArrayView(body.data(), qsizetype(body.size())), limits,
                                [&](const QString &call) {
                                    return full ? requestLimitsFor(call, limits) : limits;
                                });
    } catch (const RtcDecodeError &e) {
        out.status = e.kind() == RtcDecodeError::TooLarge ? 413 : 400;
        out.body = e.message().toStdString();
        finish(QStringLiteral("http %1").arg(out.status), -1);
        return;
    } catch (const Error &e) {
        // Any other refusal of the body by the codec is malformed input as well.
        out.status = 400;
        out.body = e.message().toStdString();
        finish(QStringLiteral("http 400"), -1);
        return;
    }
    entry.call = request.call.left(64);
    if (request.call.compare(QLatin1String("sysfunction"), Qt::CaseInsensitive) == 0) {
        const RtcValue &m = request.params.value(QStringLiteral("method"));
        if (m.type() == rtc_Integer || m.type() == rtc_LargeInt)
            entry.call += QLatin1Char('/') + QString::number(m.asLargeInt());
    }
    // A writing call with an id is run once: sent again, it gets its first answer. Only a
    // signed-in caller's (a stranger's write is refused anyway, and must not crowd out the
    // answers kept for the school offices).
    std::optional<CallMemo::Claim> claim;
    const QByteArray callId = QByteArray::fromStdString(head.callId);
    if (full && CallMemo::isWrite(request) && CallMemo::isCallId(callId)) {
        claim.emplace(m_memo.claim(session ? session->id : "peer " + entry.peer.toUtf8(),
                                   callId, CallMemo::bodyDigest(QByteArrayView(
                                                   body.data(), qsizetype(body.size())))));
        if (claim->conflicts()) {
            const QByteArray packed = compressBody(
                    encodeRtcValue(RtcValue::fromException(QStringLiteral("调用编号已用于另一调用"))),
                    m_config.compressionLevel);
            out.status = 200;
            out.body.assign(packed.constData(), size_t(packed.size()));
            out.contentType = rtcContentType;
            if (session)
                out.session = session->id.toStdString();
            finish(QStringLiteral("exception"), -1);
            return;
        }
        if (const CallMemo::Answer *first = claim->repeated()) {
            out.status = 200;
            out.body.assign(first->body.constData(), size_t(first->body.size()));
            out.contentType = rtcContentType;
            if (session)
                out.session = session->id.toStdString();
            finish(first->outcome + QStringLiteral(" (repeat)"), first->rows);
            return;
        }
    }
    if (!session) {
        session = m_sessions->open(entry.peer);
        entry.session = session->tag;
    }

    // A large dataset reply goes out while its query runs when the client takes it so (never
    // a remembered write's answer, which is kept whole).
    // On loopback the bytes cost little to carry: the fastest of the compressing levels.
    const bool loopback = head.peer == "127.0.0.1" || head.peer == "::1"
            || head.peer.rfind("127.", 0) == 0;
    ReplyStream stream(out.live ? out.live->sendChunk : nullptr, out.takesStream && !claim,
                       loopback ? 1 : m_config.compressionLevel, [&] {
                           out.live->status = 200;
                           out.live->contentType = rtcContentType;
                           out.live->headers.emplace_back(sessionHeader,
                                                          session->id.toStdString());
                       });
    CallResult result = forced();
    if (result.outcome.isEmpty())
        result = m_dispatcher->dispatch(*session, request, &stream);
    else
        ++session->calls;
    if (m_dispatcher->discardsSession(*session))
        m_sessions->close(session->id);
    if (result.outcome == u"dataset" && result.encoded.isEmpty()
        && result.reply.type() == rtc_DataSet)
        result.rows = result.reply.asDataSet().rowCount();

    if (stream.began()) {
        // The rows' beginning is out: the reply ends with its rest and the row count, or
        // with the failure that stopped the query.
        QByteArray rest;
        if (result.streamed) {
            rest = std::move(result.encoded);
        } else {
            rest = rtcStreamFailure(result.reply.type() == rtc_Exception
                                            ? result.reply.exceptionText()
                                            : QStringLiteral("查询未能完成"));
            result.outcome = QStringLiteral("exception");
        }
        out.streamed = true;
        out.status = 200;
        if (!stream.broken())
            out.body = stream.finish(rest);
        finish(stream.broken() ? QStringLiteral("cut") : result.outcome, result.rows);
        return;
    }

    QByteArray cbor;
    try {
        cbor = result.encoded.isEmpty() ? encodeRtcValue(result.reply)
                                        : std::move(result.encoded);
    } catch (const Error &e) {
        // A value the wire cannot carry (a date beyond its range): the call fails, the
        // service does not.
        cbor = encodeRtcValue(RtcValue::fromException(e.message()));
        result.outcome = QStringLiteral("exception");
    }
    const QByteArray packed = compressBody(cbor, m_config.compressionLevel);
    out.status = 200;
    out.body.assign(packed.constData(), size_t(packed.size()));
    out.contentType = rtcContentType;
    out.session = session->id.toStdString();
    if (claim)
        claim->keep({packed, result.outcome, result.rows});
    finish(result.outcome, result.rows);
}

// Decided on the head alone: who is calling, and so how large a body may come.
HttpAdmission DataService::admitHead(const HttpHead &head)
{
    auto context = std::make_shared<RequestContext>();
    if (head.method == "GET") {
        // Health and figures: no session, no body.
        HttpAdmission a;
        a.maxBody = 0;
        a.context = std::move(context);
        return a;
    }
    const bool gated = m_dispatcher->hasGate();
    if (!head.session.empty()) {
        context->session = m_sessions->find(QByteArray::fromStdString(head.session));
        context->unknown = !context->session;
    }
    context->signedIn = context->session
            && (!gated || m_dispatcher->signedIn(*context->session));
    HttpAdmission a;
    a.maxBody = context->signedIn || !gated ? m_config.limits.maxBodyBytes
                                            : m_config.strangerLimits.maxBodyBytes;
    a.trusted = context->signedIn;
    if (context->unknown && head.contentLength > a.maxBody) {
        // Not worth reading: the client sends the call again without the id.
        a.status = 401;
        a.statusBody = "unknown or expired session";
    }
    a.context = std::move(context);
    return a;
}

void DataService::serve(HttpCallRequest &req, HttpCallResponse &res)
{
    if (req.head.method == "GET") {
        answerGet(req.head, res);
        return;
    }
    Reply out;
    out.live = &res;
    out.takesStream = req.head.takesStream;
    handle(req.body, *std::static_pointer_cast<RequestContext>(req.context), req.head, out);
    req.body = std::string(); // the request's memory goes before the reply is sent
    if (out.streamed) {
        // Status and headers went with the first chunk; this is the last one.
        res.body = std::move(out.body);
        return;
    }
    res.status = out.status;
    if (!out.session.empty())
        res.headers.emplace_back(sessionHeader, std::move(out.session));
    res.body = std::move(out.body);
    res.contentType = std::move(out.contentType);
}

bool DataService::mayReadMetrics(const QString &peer) const
{
    for (const QString &item : m_config.metricsPeers) {
        const PeerNetwork net = peerNetwork(item);
        if (net.family != 0 && inNetwork(peer, net))
            return true;
    }
    return false;
}

DataService::Health DataService::health()
{
    if (m_draining)
        return {false, QStringLiteral("stopping")};
    if (!m_server)
        return {false, QStringLiteral("not started")};
    std::lock_guard lock(m_probeMutex);
    const auto now = std::chrono::steady_clock::now();
    if (m_probed && now - m_probedAt < std::chrono::seconds(1))
        return m_probeOk ? Health{true, {}} : Health{false, QStringLiteral("database unreachable")};
    m_probed = true;
    m_probedAt = now;
    QString fault;
    try {
        // A connection of its own, opened afresh: the database must take a new one.
        m_storage->connect()->query(QStringLiteral("SELECT 1"));
    } catch (const StorageError &e) {
        fault = e.message();
    } catch (const Error &e) {
        fault = e.message();
    }
    m_probeOk = fault.isEmpty();
    // The database's own text may name hosts and roles: it goes to the log, the unsigned
    // caller learns only that the database did not answer.
    if (!m_probeOk)
        qCWarning(lcDataService).noquote() << "health check: the database did not answer:"
                                           << fault;
    return m_probeOk ? Health{true, {}} : Health{false, QStringLiteral("database unreachable")};
}

QByteArray DataService::metricsText()
{
    ServiceFigures::Now now;
    now.ready = !m_draining && m_server;
    now.sessions = m_sessions->count();
    now.connections = connectionCount();
    const ConnectionPool::Usage pool = m_pool->usage();
    now.poolSize = pool.size;
    now.poolOpen = pool.open;
    now.poolInUse = pool.inUse;
    now.poolWaiting = pool.waiting;
    now.startTime = m_started.isValid() ? double(m_started.toMSecsSinceEpoch()) / 1000.0 : 0;
    return m_figures.prometheusText(now);
}

void DataService::answerGet(const HttpHead &head, HttpCallResponse &res)
{
    QElapsedTimer timer;
    timer.start();
    CallLogEntry entry;
    entry.time = QDateTime::currentDateTimeUtc();
    entry.peer = QString::fromStdString(head.peer);
    entry.session = QStringLiteral("-");
    entry.call = QStringLiteral("GET ") + QString::fromStdString(head.path);
    if (head.path == "/healthz") {
        const Health h = health();
        res.status = h.ready ? 200 : 503;
        res.body = h.ready ? "ready\n" : "not ready: " + h.why.toStdString() + "\n";
    } else if (!mayReadMetrics(entry.peer)) {
        res.status = 403;
        res.body = "the figures are not served to this address\n";
    } else {
        res.status = 200;
        res.contentType = "text/plain; version=0.0.4; charset=utf-8";
        res.body = metricsText().toStdString();
    }
    res.headers.emplace_back("Cache-Control", "no-store");
    entry.outcome = QStringLiteral("http %1").arg(res.status);
    entry.ms = double(timer.nsecsElapsed()) / 1e6;
    // Health checks come every few seconds from every balancer: they are not calls, and
    // neither counted nor written to the call log unless refused.
    if (res.status == 403) {
        std::function<void(const CallLogEntry &)> sink;
        {
            std::lock_guard lock(m_settingsMutex);
            sink = m_log;
        }
        if (sink)
            sink(entry);
        else
            qCInfo(lcDataService).noquote() << entry.toString();
    }
}

HttpCallResponse DataService::answer(const HttpHead &head, std::string body)
{
    HttpCallResponse res;
    HttpAdmission a = admitHead(head);
    if (a.status || head.contentLength > a.maxBody
        || qint64(body.size()) != qint64(head.contentLength)) {
        res.status = a.status ? a.status : head.contentLength > a.maxBody ? 413 : 400;
        res.body = a.status ? a.statusBody : "request body does not match its length";
        return res;
    }
    HttpCallRequest req{head, std::move(body), std::move(a.context)};
    serve(req, res);
    return res;
}

int DataService::start()
{
    if (m_server)
        return m_port;
    HttpLimits http;
    http.workers = std::max(1, m_config.threads);
    // A quarter of the workers wait for signed-in callers only, so a crowd of strangers
    // cannot keep the school offices waiting.
    http.reservedWorkers = http.workers > 1 ? std::max(1, http.workers / 4) : 0;
    http.maxConnections = m_config.maxConnections;
    http.maxConnectionsPerPeer = m_config.maxConnectionsPerPeer;
    http.maxWaiting = m_config.maxWaitingConnections;
    http.maxWaitingPerPeer = m_config.maxWaitingPerPeer;
    http.waitDeadline = std::chrono::seconds(m_config.connectionWaitSeconds);
    http.idleTimeout = std::chrono::seconds(m_config.keepAliveTimeoutSec);
    http.requestDeadline = std::chrono::seconds(m_config.readTimeoutSec);
    http.writeDeadline = std::chrono::seconds(m_config.writeTimeoutSec);
    http.writeStall = std::chrono::seconds(m_config.writeStallSec);
    http.keepAliveMaxCount = m_config.keepAliveMaxCount;
    http.listenBacklog = m_config.listenBacklog;

    auto admit = [this](const HttpHead &head) { return admitHead(head); };
    auto handler = [this](HttpCallRequest &req, HttpCallResponse &res) { serve(req, res); };
    auto refused = [this](int status, const std::string &peer) {
        CallLogEntry e;
        e.time = QDateTime::currentDateTimeUtc();
        e.peer = QString::fromStdString(peer);
        e.session = e.call = QStringLiteral("-");
        e.outcome = QStringLiteral("http %1").arg(status);
        log(e);
    };
    auto server = std::make_unique<HttpServer>(http, m_config.modulePath.toStdString(),
                                               admit, handler, refused);
    server->addGetPath("/healthz");
    server->addGetPath("/metrics");
    if (!m_config.tlsCertFile.isEmpty()
        && !server->useTls(m_config.tlsCertFile.toLocal8Bit().toStdString(),
                           m_config.tlsKeyFile.toLocal8Bit().toStdString()))
        throw Error(QStringLiteral("无法载入证书 %1 或私钥 %2")
                            .arg(m_config.tlsCertFile, m_config.tlsKeyFile));
    const int port = server->bind(m_config.address.toStdString(), m_config.port);
    if (port <= 0)
        throw Error(QStringLiteral("数据服务无法在 %1:%2 上监听")
                            .arg(m_config.address).arg(m_config.port));
    server->start();
    m_server = std::move(server);
    m_port = port;
    m_started = QDateTime::currentDateTimeUtc();
    m_draining = false;
    return m_port;
}

void DataService::stopAccepting()
{
    if (!m_server)
        return;
    m_draining = true;
    m_server->stopAccepting();
}

bool DataService::drain(std::chrono::milliseconds bound)
{
    if (!m_server)
        return true;
    stopAccepting();
    const bool finished = m_server->waitIdle(bound);
    stop();
    return finished;
}

void DataService::stop()
{
    if (!m_server)
        return;
    m_server->stop();
    m_server.reset();
    m_port = 0;
}

} // namespace kv
