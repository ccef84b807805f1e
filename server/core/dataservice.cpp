#include "dataservice.h"

#include "kverror.h"
#include "servicegate.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSettings>

#include <optional>

#include <httplib.h>
#include <sys/socket.h>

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
    listenBacklog = intSetting(ini, "ListenBacklog", listenBacklog, 1, 65535);
    compressionLevel = intSetting(ini, "CompressionLevel", compressionLevel, 1, 22);
    limits.maxBodyBytes = intSetting(ini, "MaxRequestBytes", int(std::min<qint64>(
                                                   limits.maxBodyBytes, 1 << 30)),
                                     1024, 1 << 30);
    limits.maxRows = intSetting(ini, "MaxRows", int(std::min<qint64>(limits.maxRows, 1 << 30)),
                                1, 1 << 30);
    sessionIdleSeconds = intSetting(ini, "SessionIdleSeconds", sessionIdleSeconds, 1, 1 << 30);
    maxSessions = intSetting(ini, "MaxSessions", maxSessions, 1, 1 << 30);
    tlsCertFile = textSetting(ini, "TlsCertFile", tlsCertFile);
    tlsKeyFile = textSetting(ini, "TlsKeyFile", tlsKeyFile);
    gate = textSetting(ini, "Gate", gate);
    if (tlsCertFile.isEmpty() != tlsKeyFile.isEmpty())
        throw Error(QStringLiteral("TlsCertFile 与 TlsKeyFile 须同时设置"));
}

QString CallLogEntry::toString() const
{
    return QStringLiteral("%1 session=%2 peer=%3 call=%4 ms=%5 rows=%6 outcome=%7")
            .arg(time.toString(Qt::ISODateWithMs), session, peer, call)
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
};

DataService::DataService(std::shared_ptr<Storage> storage, DataServiceConfig config)
    : m_storage(std::move(storage)), m_config(std::move(config))
{
    const int workers = std::max(1, m_config.threads);
    m_pool = std::make_shared<ConnectionPool>(
            m_storage, m_config.poolSize > 0 ? m_config.poolSize : workers);
    std::shared_ptr<ServiceGate> gate = ServiceGate::fromSetting(m_config.gate);
    if (gate)
        m_storage->prepareGate(gate->gate().config());
    m_dispatcher = std::make_unique<CallDispatcher>(m_pool, std::move(gate));
    m_sessions = std::make_unique<SessionStore>(std::chrono::seconds(m_config.sessionIdleSeconds),
                                                m_config.maxSessions);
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
}

void DataService::log(const CallLogEntry &entry)
{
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

void DataService::handle(const std::string &body, const std::string &sessionHeader,
                         const std::string &callIdHeader, const std::string &peer, Reply &out)
{
    QElapsedTimer timer;
    timer.start();
    CallLogEntry entry;
    entry.time = QDateTime::currentDateTimeUtc();
    entry.peer = QString::fromStdString(peer);
    entry.session = QStringLiteral("-");
    entry.call = QStringLiteral("-");
    auto finish = [&](const QString &outcome, qint64 rows) {
        entry.outcome = outcome;
        entry.rows = rows;
        entry.ms = double(timer.nsecsElapsed()) / 1e6;
        log(entry);
    };

    // A session the service does not know: nothing runs, the client opens a new one.
    std::shared_ptr<Session> session;
    if (!sessionHeader.empty()) {
        session = m_sessions->find(QByteArray::fromStdString(sessionHeader));
        if (!session) {
            out.status = 401;
            out.body = "unknown or expired session";
            finish(QStringLiteral("http 401"), -1);
            return;
        }
        entry.session = session->tag;
    }

    RtcRequest request;
    try {
        request = decodeRequest(QByteArrayView(body.data(), qsizetype(body.size())),
                                m_config.limits);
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
    // A writing call with an id is run once: sent again, it gets its first answer.
    std::optional<CallMemo::Claim> claim;
    const QByteArray callId = QByteArray::fromStdString(callIdHeader);
    if (CallMemo::isWrite(request) && CallMemo::isCallId(callId)) {
        claim.emplace(m_memo.claim(session ? session->id : "peer " + entry.peer.toUtf8(),
                                   callId));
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

    CallResult result = forced();
    if (result.outcome.isEmpty())
        result = m_dispatcher->dispatch(*session, request);
    else
        ++session->calls;
    if (m_dispatcher->discardsSession(*session))
        m_sessions->close(session->id);
    if (result.outcome == u"dataset" && result.encoded.isEmpty()
        && result.reply.type() == rtc_DataSet)
        result.rows = result.reply.asDataSet().rowCount();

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

int DataService::start()
{
    if (m_server)
        return m_port;
    const bool tls = !m_config.tlsCertFile.isEmpty();
    if (tls) {
        auto server = std::make_unique<httplib::SSLServer>(
                m_config.tlsCertFile.toLocal8Bit().constData(),
                m_config.tlsKeyFile.toLocal8Bit().constData());
        if (!server->is_valid())
            throw Error(QStringLiteral("无法载入证书 %1 或私钥 %2")
                                .arg(m_config.tlsCertFile, m_config.tlsKeyFile));
        m_server = std::move(server);
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    httplib::Server &svr = *m_server;

    // Without these the defaults cost two orders of magnitude: Nagle's algorithm delays
    // every reply behind the client's delayed acknowledgement, and a handful of calls per
    // connection, eight workers and a backlog of five do not carry 64 clients.
    svr.set_tcp_nodelay(true);
    svr.set_keep_alive_max_count(size_t(m_config.keepAliveMaxCount));
    svr.set_keep_alive_timeout(m_config.keepAliveTimeoutSec);
    svr.set_read_timeout(m_config.readTimeoutSec, 0);
    svr.set_write_timeout(m_config.writeTimeoutSec, 0);
    svr.set_payload_max_length(size_t(std::max<qint64>(m_config.limits.maxBodyBytes, 0)));
    const size_t workers = size_t(std::max(1, m_config.threads));
    svr.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // The listening socket: address reuse for quick restarts, but not port sharing, so a
    // second service on the same port fails instead of splitting the calls.
    auto listenFd = std::make_shared<int>(-1);
    svr.set_socket_options([listenFd](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        *listenFd = sock;
    });

    const std::string path = m_config.modulePath.toStdString();
    svr.Post(path, [this](const httplib::Request &req, httplib::Response &res) {
        Reply out;
        handle(req.body, req.get_header_value(sessionHeader), req.get_header_value(callHeader),
               req.remote_addr, out);
        res.status = out.status;
        if (!out.session.empty())
            res.set_header(sessionHeader, out.session);
        res.set_content(std::move(out.body), out.contentType);
    });
    auto notAllowed = [](const httplib::Request &, httplib::Response &res) {
        res.status = 405;
        res.set_header("Allow", "POST");
    };
    svr.Get(path, notAllowed);
    svr.Put(path, notAllowed);
    svr.Delete(path, notAllowed);
    svr.set_exception_handler([this](const httplib::Request &, httplib::Response &res,
                                     std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error", "text/plain");
        CallLogEntry e;
        e.time = QDateTime::currentDateTimeUtc();
        e.session = e.call = QStringLiteral("-");
        e.outcome = QStringLiteral("http 500");
        log(e);
    });

    const std::string host = m_config.address.toStdString();
    int port = m_config.port;
    if (port == 0)
        port = svr.bind_to_any_port(host);
    else if (!svr.bind_to_port(host, port))
        port = -1;
    if (port <= 0) {
        m_server.reset();
        throw Error(QStringLiteral("数据服务无法在 %1:%2 上监听")
                            .arg(m_config.address).arg(m_config.port));
    }
    // The library listens with a backlog of five; listening again widens the queue.
    if (*listenFd >= 0)
        ::listen(*listenFd, m_config.listenBacklog);
    m_port = port;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() right after start() must find the loop running, or it would wait forever.
    while (!svr.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m_port;
}

void DataService::stop()
{
    if (!m_server)
        return;
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
    m_server.reset();
    m_port = 0;
}

} // namespace kv
