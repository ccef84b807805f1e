/*
 * Loads and saves the client's [remote] INI settings, checking each value, and runs remote calls
 * through RtcClientModule. Prepare and LastCallParams build a request. takePrepared checks the
 * connection policy, encodes the request and clears the prepared state. send posts it as one HTTP
 * exchange. finished turns the transport result into an error text or a decoded reply, sending
 * once more when the server has dropped the session. Execute waits in a nested event loop until
 * that result is in, while Call returns at once and hands the result to an RtcResult. The session
 * id, the lost-connection flag and the executing flag are shared by every call of a module.
 */
#include "rtcclient.h"

#include "rtchttp.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QSettings>
#include <QSslCertificate>
#include <QUrl>

#include <exception>
#include <functional>
#include <limits>

namespace kv {

namespace {

constexpr char settingsGroup[] = "remote";

// Only lowercase digits are accepted: load lowercases the pin before checking it, and a session id
// from the server must already be lowercase.
bool isHex64(const QByteArray &text)
{
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

/// A host name, IPv4 or IPv6 address: nothing that could end the request line or a header.
bool isHostName(const QString &host)
{
    // Used both when settings are loaded and before every call. An empty host and one longer than
    // 253 characters are refused.
    if (host.isEmpty() || host.size() > 253)
        return false;
    // Letters, digits and . - : _ pass, so "fe80::1" and "db-host.local" pass, while a space,
    // slash, CR or LF anywhere fails.
    for (QChar c : host) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
                        || u == '.' || u == '-' || u == ':' || u == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Raises kv::Error naming the key and the value as it was read, so loading stops at the first bad
// value.
[[noreturn]] void badSetting(const QString &key, const QString &value)
{
    throw Error(QStringLiteral("设置 remote/%1 的值无效: %2").arg(key, value));
}

/// 128 random bits as 32 lowercase hexadecimal digits.
QByteArray newCallId()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    // 4 words are 16 bytes, which toHex turns into 32 characters.
    return QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
}

} // namespace

RtcClientSettings RtcClientSettings::load(const QString &iniFile)
{
    RtcClientSettings s;
    QSettings ini(iniFile, QSettings::IniFormat);
    ini.beginGroup(QLatin1StringView(settingsGroup));
    // A present key is trimmed, and an empty value is taken as given. An absent key leaves the
    // default in place.
    auto text = [&](const char *key, QString &out) {
        if (ini.contains(QLatin1StringView(key)))
            out = ini.value(QLatin1StringView(key)).toString().trimmed();
    };
    auto boolean = [&](const char *key, bool &out) {
        if (!ini.contains(QLatin1StringView(key)))
            return;
        // The value is lowercased first, so "YES" and "True" are accepted. "on" is not, and it
        // raises.
        const QString v = ini.value(QLatin1StringView(key)).toString().trimmed().toLower();
        if (v == u"true" || v == u"1" || v == u"yes")
            out = true;
        else if (v == u"false" || v == u"0" || v == u"no")
            out = false;
        else
            badSetting(QLatin1StringView(key), v);
    };
    auto number = [&](const char *key, qint64 &out, qint64 min, qint64 max) {
        if (!ini.contains(QLatin1StringView(key)))
            return;
        const QString v = ini.value(QLatin1StringView(key)).toString().trimmed();
        bool ok = false;
        const qint64 n = v.toLongLong(&ok);
        // Both bounds are inclusive. On failure badSetting throws, so `out` keeps its previous
        // value.
        if (!ok || n < min || n > max)
            badSetting(QLatin1StringView(key), v);
        out = n;
    };

    text("ServerAddress", s.serverAddress);
    text("ServerPort", s.serverPort);
    text("ModuleFileName", s.moduleFileName);
    boolean("ReconnectOnConnectLost", s.reconnectOnConnectLost);
    // The value goes into a local only so that it is checked. s.autoRepost keeps its default
    // whatever the file says, and any value other than 0 raises.
    qint64 repost = s.autoRepost;
    number("AutoRepost", repost, 0, 0); // a failed call is never sent twice
    number("ConnectTimeout", s.connectTimeout, 0, std::numeric_limits<qint64>::max());
    number("ResponseTimeout", s.responseTimeout, 0, std::numeric_limits<qint64>::max());
    // Read as qint64 and checked against 1..22 before it is narrowed to int, so the cast cannot
    // overflow.
    qint64 level = s.compressionLevel;
    number("CompressionLevel", level, 1, 22);
    s.compressionLevel = int(level);
    boolean("UseSSL", s.useSsl);
    QString pin;
    text("PinnedCertSha256", pin);
    // Colons are removed and the text lowercased, so "AB:CD:..." becomes "abcd...". An absent or
    // empty key leaves no pin.
    s.pinnedCertSha256 = pin.toLower().remove(u':').toLatin1();
    text("CaCertificatesFile", s.caCertificatesFile);
    boolean("AllowPlainHttp", s.allowPlainHttp);
    number("MaxReplyBytes", s.limits.maxBodyBytes, 1, std::numeric_limits<qint64>::max());
    number("MaxRows", s.limits.maxRows, 1, std::numeric_limits<qint64>::max());

    // These checks run after every key is read, so they also apply to defaults the file did not
    // override. A port of "85" passes, while "0", "70000" or "http" raise.
    bool portOk = false;
    const int port = s.serverPort.toInt(&portOk);
    if (!portOk || port < 1 || port > 65535)
        badSetting(QStringLiteral("ServerPort"), s.serverPort);
    if (!isHostName(s.serverAddress))
        badSetting(QStringLiteral("ServerAddress"), s.serverAddress);
    if (!s.moduleFileName.startsWith(u'/'))
        badSetting(QStringLiteral("ModuleFileName"), s.moduleFileName);
    // The error shows the pin as written in the file, not its normalised form.
    if (!s.pinnedCertSha256.isEmpty() && !isHex64(s.pinnedCertSha256))
        badSetting(QStringLiteral("PinnedCertSha256"), pin);
    return s;
}

void RtcClientSettings::save(const QString &iniFile) const
{
    QSettings ini(iniFile, QSettings::IniFormat);
    ini.beginGroup(QLatin1StringView(settingsGroup));
    ini.setValue("ServerAddress", serverAddress);
    ini.setValue("ServerPort", serverPort);
    ini.setValue("ModuleFileName", moduleFileName);
    ini.setValue("ReconnectOnConnectLost", reconnectOnConnectLost);
    ini.setValue("AutoRepost", autoRepost);
    ini.setValue("ConnectTimeout", connectTimeout);
    ini.setValue("ResponseTimeout", responseTimeout);
    ini.setValue("CompressionLevel", compressionLevel);
    ini.setValue("UseSSL", useSsl);
    ini.setValue("PinnedCertSha256", QString::fromLatin1(pinnedCertSha256));
    ini.setValue("CaCertificatesFile", caCertificatesFile);
    ini.setValue("AllowPlainHttp", allowPlainHttp);
    ini.setValue("MaxReplyBytes", limits.maxBodyBytes);
    ini.setValue("MaxRows", limits.maxRows);
    ini.endGroup();
    // sync forces the write now, so a file that cannot be written raises here rather than being
    // lost silently.
    ini.sync();
    if (ini.status() != QSettings::NoError)
        throw Error(QStringLiteral("设置文件无法写入: %1").arg(iniFile));
}

/// One call on its way: the encoded body, what was sent with it, and how it ended.
struct RtcClientModule::Pending
{
    QByteArray callId; // the same on every sending of this call
    QByteArray body;
    QByteArray sentSession;
    // Counts the sends of this call. finished allows a resend after 401 only while it is below 2.
    int attempts = 0;
    // Set by success and by every failure. execute reads it to tell an answered wait from one
    // ended from outside.
    bool done = false;
    QString error;
    std::unique_ptr<RtcValue> reply;
    std::unique_ptr<RtcReplyDecoder> decoder; // a reply's body decoded as it arrives
    std::exception_ptr decodeError;           // what stopped that decoding
    QPointer<RtcHttpExchange> exchange;
    std::function<void(Pending &)> onDone;
    bool cancelled = false; // the user stopped waiting
};

RtcClientModule::RtcClientModule(QObject *parent) : RtcClientModule(RtcClientSettings(), parent)
{
}

RtcClientModule::RtcClientModule(RtcClientSettings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_pool(std::make_unique<RtcHttpPool>())
{
}

// Exchanges are direct children of the module (send passes `this`). They are deleted before the
// pool is cleared.
RtcClientModule::~RtcClientModule()
{
    // Exchanges still running end here without telling anyone.
    for (RtcHttpExchange *e : findChildren<RtcHttpExchange *>(Qt::FindDirectChildrenOnly))
        delete e;
    m_pool->clear();
}

void RtcClientModule::setSettings(RtcClientSettings settings)
{
    // Only the fields that decide where and how to connect are compared. Changing timeouts, limits
    // or compression keeps the session and the pooled connections.
    const bool sameServer = settings.serverAddress == m_settings.serverAddress
                            && settings.serverPort == m_settings.serverPort
                            && settings.useSsl == m_settings.useSsl
                            && settings.pinnedCertSha256 == m_settings.pinnedCertSha256
                            && settings.caCertificatesFile == m_settings.caCertificatesFile;
    m_settings = std::move(settings);
    // A new server starts clean: no pooled connection, no session id, and no lost-connection flag
    // to block the next call.
    if (!sameServer) {
        m_pool->clear();
        m_sessionId.clear();
        m_connectionLost = false;
    }
}

void RtcClientModule::Prepare(const QString &functionName)
{
    m_request = RtcRequest{functionName, {}};
    m_prepared = true;
}

RtcRecord &RtcClientModule::LastCallParams()
{
    return m_request.params;
}

// Runs inside takePrepared before anything is encoded or sent, so a policy error leaves the call
// prepared and touches no network.
void RtcClientModule::checkPolicy() const
{
    if (!isHostName(m_settings.serverAddress))
        throw Error(QStringLiteral("数据服务器地址无效: %1").arg(m_settings.serverAddress));
    bool portOk = false;
    const uint port = m_settings.serverPort.toUInt(&portOk);
    if (!portOk || port < 1 || port > 65535)
        throw Error(QStringLiteral("数据服务器端口无效: %1").arg(m_settings.serverPort));
    // A CA file that is set but yields no certificate fails only when TLS is on. Without TLS the
    // file is ignored.
    if (m_settings.useSsl && !m_settings.caCertificatesFile.isEmpty()
        && QSslCertificate::fromPath(m_settings.caCertificatesFile).isEmpty())
        throw Error(rtcnet::caFileUnreadable.arg(m_settings.caCertificatesFile));
    // With reconnecting off, one connect failure refuses every later call until setSettings names
    // another server.
    if (!m_settings.reconnectOnConnectLost && m_connectionLost)
        throw Error(rtcnet::connectFailed.arg(QStringLiteral("连接已断开")));
    if (m_settings.useSsl || m_settings.allowPlainHttp)
        return;
    // Decided on the address as written, before any name lookup: only a loopback peer may
    // be spoken to without encryption.
    const QString host = m_settings.serverAddress;
    const QHostAddress address(host);
    const bool loopback = host.compare(u"localhost", Qt::CaseInsensitive) == 0
                          || (!address.isNull() && address.isLoopback());
    if (!loopback)
        throw Error(rtcnet::plainRefused.arg(host));
}

QByteArray RtcClientModule::requestHead(const QByteArray &callId, qsizetype bodySize,
                                        bool takesStream) const
{
    QString host = m_settings.serverAddress;
    // A colon can only come from an IPv6 address here, since isHostName allows nothing else that
    // needs it. "::1" with port 85 gives "Host: [::1]:85".
    if (host.contains(u':'))
        host = u'[' + host + u']'; // an IPv6 address
    // Slashes are kept and other characters escaped: "/db service" becomes "/db%20service".
    QByteArray head = "POST " + QUrl::toPercentEncoding(m_settings.moduleFileName, "/")
                      + " HTTP/1.1\r\n";
    head += "Host: " + host.toUtf8() + ':' + m_settings.serverPort.toUtf8() + "\r\n";
    head += QByteArray("Content-Type: ") + rtcContentType + "\r\n";
    head += QByteArray("Accept: ") + rtcContentType + "\r\n";
    // The first call carries no session header. The server's reply supplies the id that finished
    // stores.
    if (!m_sessionId.isEmpty())
        head += QByteArray(sessionHeader) + ": " + m_sessionId + "\r\n";
    head += QByteArray(callHeader) + ": " + callId + "\r\n";
    if (takesStream)
        head += QByteArray(streamHeader) + ": 1\r\n";
    // The blank line ends the head. send appends the body directly after it.
    head += "Content-Length: " + QByteArray::number(bodySize) + "\r\n\r\n";
    return head;
}

void RtcClientModule::send(const std::shared_ptr<Pending> &p)
{
    ++p->attempts;
    ++m_requestsSent;
    // Recorded per send, so finished can tell whether the 401 answers the session id the module
    // still holds.
    p->sentSession = m_sessionId;
    auto *exchange = new RtcHttpExchange(
        // Every call takes a streamed dataset reply: the service holds only a bounded reply
        // whole, and a body that arrives streamed is decoded whole like any other.
        *m_pool, m_settings, requestHead(p->callId, p->body.size(), true)
                                     + p->body,
        [this, p](RtcHttpResult result) { finished(p, std::move(result)); }, this);
    if (p->decoder) {
        // Rows are decoded and handed to the sink while the reply arrives. A failure stops
        // the exchange; Execute raises it once the wait is over.
        Pending *raw = p.get();
        exchange->setBodyReceiver([raw](QByteArrayView bytes) {
            try {
                raw->decoder->feed(bytes);
                return true;
            } catch (...) {
                // Nothing escapes into the exchange. The exception is kept, and returning false
                // stops the exchange.
                raw->decodeError = std::current_exception();
                return false;
            }
        });
    }
    p->exchange = exchange;
    exchange->start();
}

void RtcClientModule::finished(const std::shared_ptr<Pending> &p, RtcHttpResult result)
{
    // Deferred deletion, because finished is called from the exchange's own callback.
    if (p->exchange)
        p->exchange->deleteLater();
    auto fail = [&](const QString &message) {
        p->error = message;
        p->done = true;
    };
    // Any failure sets done. Only RtcHttpResult::None goes on to the HTTP status below.
    switch (result.failure) {
    case RtcHttpResult::None: break;
    case RtcHttpResult::Connect:
        // This flag lets checkPolicy refuse later calls when reconnecting is disabled.
        m_connectionLost = true;
        fail(rtcnet::connectFailed.arg(result.error));
        break;
    case RtcHttpResult::Timeout: fail(rtcnet::timedOut); break;
    case RtcHttpResult::TooLarge:
        fail(rtcnet::badReply.arg(QStringLiteral("应答超过 %1 字节")
                                      .arg(m_settings.limits.maxBodyBytes)));
        break;
    case RtcHttpResult::BadReply: fail(rtcnet::badReply.arg(result.error)); break;
    case RtcHttpResult::PinMismatch: fail(rtcnet::pinMismatch); break;
    case RtcHttpResult::Aborted:
        // cancelWaiting sets `cancelled` before aborting, so the user's cancel and an abort on
        // quitting report different texts.
        fail(p->cancelled ? rtcnet::cancelled : rtcnet::aborted);
        break;
    }
    if (!p->done) {
        const int status = result.status;
        // Example: the first send carries session X and gets 401. X is cleared and a second send
        // goes without a session. A further 401 then fails with sessionLost. The id is cleared
        // only while it is still X, so a newer id stored by another call is kept.
        if (status == 401 && !p->sentSession.isEmpty() && p->attempts < 2) {
            // The server no longer knows the session (it expired or the server restarted).
            // It ran nothing, so the call goes once more without an id and gets a new one.
            if (m_sessionId == p->sentSession)
                m_sessionId.clear();
            send(p);
            return;
        }
        if (status == 401) {
            fail(rtcnet::sessionLost);
        } else if (status != 200) {
            fail(rtcnet::httpError.arg(status));
        } else {
            // A malformed session id or reply body becomes a badReply failure. With a decoder, the
            // body already went to it through the body receiver, so no whole decode is done.
            try {
                if (!result.session.isEmpty()) {
                    if (!isHex64(result.session))
                        throw Error(QStringLiteral("会话标识格式错误"));
                    m_sessionId = result.session;
                }
                if (!p->decoder)
                    p->reply = std::make_unique<RtcValue>(decodeReply(result.body,
                                                                      m_settings.limits));
                p->done = true;
            } catch (const Error &e) {
                fail(rtcnet::badReply.arg(e.message()));
            }
        }
    }
    // Reached on success and on every failure. The resend path returns earlier, so onDone runs
    // once per call.
    if (p->onDone)
        p->onDone(*p);
}

std::shared_ptr<RtcClientModule::Pending> RtcClientModule::takePrepared()
{
    if (!m_prepared)
        throw Error(rtcnet::notPrepared);
    checkPolicy();
    auto p = std::make_shared<Pending>();
    // One id per call: a resend after 401 sends the same id.
    p->callId = newCallId();
    p->body = encodeRequest(m_request, m_settings.compressionLevel);
    m_request = RtcRequest();
    m_prepared = false;
    return p;
}

std::unique_ptr<RtcValue> RtcClientModule::Execute()
{
    return execute(nullptr, nullptr);
}

std::unique_ptr<RtcValue> RtcClientModule::Execute(RtcDataSetSink &rows, bool *streamed)
{
    return execute(&rows, streamed);
}

// *streamed is reset before any check, so it reads false on every path that raises.
std::unique_ptr<RtcValue> RtcClientModule::execute(RtcDataSetSink *rows, bool *streamed)
{
    if (streamed)
        *streamed = false;
    // The nested loop runs posted events, which could call Execute again; that call is refused
    // here.
    if (m_executing)
        throw Error(rtcnet::busy);
    auto p = takePrepared();
    if (rows)
        p->decoder = std::make_unique<RtcReplyDecoder>(m_settings.limits, *rows);
    m_executing = true;
    // Clears m_executing on every exit from execute, including the throws below.
    struct Reset
    {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{m_executing};

    QEventLoop loop;
    p->onDone = [this, &loop](Pending &) {
        loop.quit();
        emit waitAnswered();
    };
    m_waiting = p;
    send(p);
    // Painting and posted events go on; keyboard and mouse input waits until the reply is in,
    // so no user command can start a second call.
    if (!p->done) {
        emit waitStarted();
        // Emits waitFinished however the wait ends.
        struct Finished
        {
            RtcClientModule *module;
            ~Finished() { emit module->waitFinished(); }
        } finished{this};
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!p->done) {
        // The loop was ended from outside: the application is quitting.
        p->onDone = nullptr;
        if (p->exchange)
            p->exchange->abort();
        throw Error(rtcnet::aborted);
    }
    p->onDone = nullptr;
    if (p->decodeError) {
        // The reply could not be read (its rest was not waited for), or the sink refused a
        // row: the sink's own error passes through unchanged.
        try {
            // Only RtcDecodeError is reworded. Any other exception, such as the sink's own, leaves
            // unchanged.
            std::rethrow_exception(p->decodeError);
        } catch (const RtcDecodeError &e) {
            throw Error(rtcnet::badReply.arg(e.message()));
        }
    }
    if (!p->error.isEmpty() || (!p->reply && !p->decoder))
        throw Error(p->error);
    if (!p->decoder)
        return std::move(p->reply);
    // The body is in: a dataset's last rows and its end go to the sink, any other reply is
    // decoded whole. The call is over: the sink may report progress and start further calls.
    std::unique_ptr<RtcReplyDecoder> decoder = std::move(p->decoder);
    p.reset();
    // Cleared before finish so the sink can start new calls. The Reset guard clears it again
    // harmlessly.
    m_executing = false;
    try {
        return std::make_unique<RtcValue>(decoder->finish(streamed));
    } catch (const RtcDecodeError &e) {
        throw Error(rtcnet::badReply.arg(e.message()));
    }
}

void RtcClientModule::cancelWaiting()
{
    const std::shared_ptr<Pending> p = m_waiting.lock();
    // Does nothing unless Execute is waiting on an unfinished call. The abort reaches finished as
    // Aborted, which reports rtcnet::cancelled.
    if (!m_executing || !p || p->done)
        return;
    p->cancelled = true;
    if (p->exchange)
        p->exchange->abort();
}

// Unlike Execute, this does not refuse a call while another is waiting.
void RtcClientModule::Call(RtcResult *receiver)
{
    auto p = takePrepared();
    QPointer<RtcResult> target(receiver);
    // QPointer drops the result if the receiver was deleted meanwhile. A reply is moved into a
    // shared_ptr for the signal, and a failure passes only its text.
    p->onDone = [target](Pending &done) {
        if (!target)
            return;
        if (done.reply)
            emit target->returned(std::shared_ptr<RtcValue>(std::move(done.reply)));
        else
            emit target->failed(done.error);
    };
    send(p);
}

} // namespace kv
