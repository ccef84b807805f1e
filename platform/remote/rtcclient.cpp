#include "rtcclient.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <limits>

namespace kv {

namespace {

constexpr char settingsGroup[] = "remote";

/// Seconds as the milliseconds a Qt timer takes; 0 (no limit) when longer than a timer holds.
int timeoutMs(qint64 seconds)
{
    if (seconds <= 0 || seconds > std::numeric_limits<int>::max() / 1000)
        return 0;
    return int(seconds * 1000);
}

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

[[noreturn]] void badSetting(const QString &key, const QString &value)
{
    throw Error(QStringLiteral("设置 remote/%1 的值无效: %2").arg(key, value));
}

} // namespace

RtcClientSettings RtcClientSettings::load(const QString &iniFile)
{
    RtcClientSettings s;
    QSettings ini(iniFile, QSettings::IniFormat);
    ini.beginGroup(QLatin1StringView(settingsGroup));
    auto text = [&](const char *key, QString &out) {
        if (ini.contains(QLatin1StringView(key)))
            out = ini.value(QLatin1StringView(key)).toString().trimmed();
    };
    auto boolean = [&](const char *key, bool &out) {
        if (!ini.contains(QLatin1StringView(key)))
            return;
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
        if (!ok || n < min || n > max)
            badSetting(QLatin1StringView(key), v);
        out = n;
    };

    text("ServerAddress", s.serverAddress);
    text("ServerPort", s.serverPort);
    text("ModuleFileName", s.moduleFileName);
    boolean("ReconnectOnConnectLost", s.reconnectOnConnectLost);
    qint64 repost = s.autoRepost;
    number("AutoRepost", repost, 0, 0); // a failed call is never sent twice
    number("ConnectTimeout", s.connectTimeout, 0, std::numeric_limits<qint64>::max());
    number("ResponseTimeout", s.responseTimeout, 0, std::numeric_limits<qint64>::max());
    qint64 level = s.compressionLevel;
    number("CompressionLevel", level, 1, 22);
    s.compressionLevel = int(level);
    boolean("UseSSL", s.useSsl);
    QString pin;
    text("PinnedCertSha256", pin);
    s.pinnedCertSha256 = pin.toLower().remove(u':').toLatin1();
    text("CaCertificatesFile", s.caCertificatesFile);
    boolean("AllowPlainHttp", s.allowPlainHttp);
    number("MaxReplyBytes", s.limits.maxBodyBytes, 1, std::numeric_limits<qint64>::max());
    number("MaxRows", s.limits.maxRows, 1, std::numeric_limits<qint64>::max());

    bool portOk = false;
    const int port = s.serverPort.toInt(&portOk);
    if (!portOk || port < 1 || port > 65535)
        badSetting(QStringLiteral("ServerPort"), s.serverPort);
    if (s.serverAddress.isEmpty() || s.serverAddress.contains(u'/'))
        badSetting(QStringLiteral("ServerAddress"), s.serverAddress);
    if (!s.moduleFileName.startsWith(u'/'))
        badSetting(QStringLiteral("ModuleFileName"), s.moduleFileName);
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
    ini.sync();
    if (ini.status() != QSettings::NoError)
        throw Error(QStringLiteral("设置文件无法写入: %1").arg(iniFile));
}

/// One call on its way: the encoded body, what was sent with it, and how it ended.
struct RtcClientModule::Pending
{
    QByteArray body;
    QByteArray sentSession;
    int attempts = 0;
    bool timedOut = false;
    bool tooLarge = false;
    bool pinMismatch = false;
    bool done = false;
    QString error;
    std::unique_ptr<RtcValue> reply;
    QPointer<QNetworkReply> network;
    std::function<void(Pending &)> onDone;
};

RtcClientModule::RtcClientModule(QObject *parent) : RtcClientModule(RtcClientSettings(), parent)
{
}

RtcClientModule::RtcClientModule(RtcClientSettings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_network(new QNetworkAccessManager(this))
{
}

RtcClientModule::~RtcClientModule() = default;

void RtcClientModule::setSettings(RtcClientSettings settings)
{
    const bool sameServer = settings.serverAddress == m_settings.serverAddress
                            && settings.serverPort == m_settings.serverPort
                            && settings.useSsl == m_settings.useSsl;
    m_settings = std::move(settings);
    if (!sameServer) {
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

void RtcClientModule::checkPolicy() const
{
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

QNetworkReply *RtcClientModule::post(const QByteArray &body)
{
    QUrl url;
    url.setScheme(m_settings.useSsl ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(m_settings.serverAddress);
    url.setPort(m_settings.serverPort.toInt());
    url.setPath(m_settings.moduleFileName);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(rtcContentType));
    request.setRawHeader("Accept", rtcContentType);
    if (!m_sessionId.isEmpty())
        request.setRawHeader(sessionHeader, m_sessionId);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(timeoutMs(m_settings.connectTimeout));
    if (m_settings.useSsl) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!m_settings.caCertificatesFile.isEmpty()) {
            const auto extra = QSslCertificate::fromPath(m_settings.caCertificatesFile);
            if (extra.isEmpty())
                throw Error(QStringLiteral("CA 证书文件无法读取: %1")
                                .arg(m_settings.caCertificatesFile));
            ssl.addCaCertificates(extra);
        }
        request.setSslConfiguration(ssl);
    }
    ++m_requestsSent;
    return m_network->post(request, body);
}

void RtcClientModule::send(const std::shared_ptr<Pending> &p)
{
    ++p->attempts;
    p->sentSession = m_sessionId;
    QNetworkReply *reply = post(p->body);
    p->network = reply;
    const QByteArray pin = m_settings.pinnedCertSha256;
    const qint64 maxBytes = m_settings.limits.maxBodyBytes;

    auto peerMatchesPin = [reply, pin] {
        const QSslCertificate cert = reply->sslConfiguration().peerCertificate();
        return !cert.isNull()
               && cert.digest(QCryptographicHash::Sha256).toHex() == pin;
    };
    if (m_settings.useSsl && !pin.isEmpty()) {
        // The pinned certificate is trusted as it is, whoever signed it and whatever name it
        // carries; any other certificate is refused even when a CA vouches for it.
        connect(reply, &QNetworkReply::sslErrors, reply,
                [reply, peerMatchesPin](const QList<QSslError> &) {
                    if (peerMatchesPin())
                        reply->ignoreSslErrors();
                });
        connect(reply, &QNetworkReply::encrypted, reply, [reply, p, peerMatchesPin] {
            if (!peerMatchesPin()) {
                p->pinMismatch = true;
                reply->abort();
            }
        });
    }
    connect(reply, &QNetworkReply::downloadProgress, reply,
            [reply, p, maxBytes](qint64 received, qint64 total) {
                if (received > maxBytes || total > maxBytes) {
                    p->tooLarge = true;
                    reply->abort();
                }
            });
    if (const int ms = timeoutMs(m_settings.responseTimeout); ms > 0) {
        auto *timer = new QTimer(reply);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, reply, [reply, p] {
            p->timedOut = true;
            reply->abort();
        });
        timer->start(ms);
    }
    connect(reply, &QNetworkReply::finished, this, [this, reply, p] { finished(p, reply); });
}

void RtcClientModule::finished(const std::shared_ptr<Pending> &p, QNetworkReply *reply)
{
    reply->deleteLater();
    if (p->done)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    auto fail = [&](const QString &message) {
        p->error = message;
        p->done = true;
    };
    if (p->pinMismatch) {
        fail(rtcnet::pinMismatch);
    } else if (p->timedOut || reply->error() == QNetworkReply::TimeoutError) {
        fail(rtcnet::timedOut);
    } else if (p->tooLarge) {
        fail(rtcnet::badReply.arg(QStringLiteral("应答超过 %1 字节")
                                      .arg(m_settings.limits.maxBodyBytes)));
    } else if (status == 0) {
        m_connectionLost = true;
        fail(rtcnet::connectFailed.arg(reply->errorString()));
    } else if (status == 401 && !p->sentSession.isEmpty() && p->attempts < 2) {
        // The server no longer knows the session (it expired or the server restarted). It
        // ran nothing, so the call goes once more without an id and gets a new session.
        if (m_sessionId == p->sentSession)
            m_sessionId.clear();
        send(p);
        return;
    } else if (status == 401) {
        fail(rtcnet::sessionLost);
    } else if (status != 200) {
        fail(rtcnet::httpError.arg(status));
    } else {
        const QByteArray session = reply->rawHeader(sessionHeader);
        try {
            if (!session.isEmpty()) {
                if (!isHex64(session))
                    throw Error(QStringLiteral("会话标识格式错误"));
                m_sessionId = session;
            }
            p->reply = std::make_unique<RtcValue>(decodeReply(reply->readAll(),
                                                              m_settings.limits));
            p->done = true;
        } catch (const Error &e) {
            fail(rtcnet::badReply.arg(e.message()));
        }
    }
    if (p->onDone)
        p->onDone(*p);
}

std::shared_ptr<RtcClientModule::Pending> RtcClientModule::takePrepared()
{
    if (!m_prepared)
        throw Error(rtcnet::notPrepared);
    checkPolicy();
    auto p = std::make_shared<Pending>();
    p->body = encodeRequest(m_request, m_settings.compressionLevel);
    m_request = RtcRequest();
    m_prepared = false;
    return p;
}

std::unique_ptr<RtcValue> RtcClientModule::Execute()
{
    if (m_executing)
        throw Error(rtcnet::busy);
    auto p = takePrepared();
    m_executing = true;
    struct Reset
    {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{m_executing};

    QEventLoop loop;
    p->onDone = [&loop](Pending &) { loop.quit(); };
    send(p);
    // Painting and posted events go on; keyboard and mouse input waits until the reply is in,
    // so no user command can start a second call.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!p->done) {
        // The loop was ended from outside: the application is quitting.
        p->onDone = nullptr;
        if (p->network)
            p->network->abort();
        throw Error(rtcnet::aborted);
    }
    p->onDone = nullptr;
    if (!p->reply)
        throw Error(p->error);
    return std::move(p->reply);
}

void RtcClientModule::Call(RtcResult *receiver)
{
    auto p = takePrepared();
    QPointer<RtcResult> target(receiver);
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
