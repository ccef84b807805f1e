/*
 * Runs one HTTP/1.x request and its reply per RtcHttpExchange over Qt sockets, while RtcHttpPool
 * keeps idle keep-alive connections between exchanges. An exchange takes a pooled socket or opens
 * a new one, which may use TLS with an optional certificate pin. It writes the request once the
 * socket is connected, and each readyRead feeds parse(). parse() reads the head, then a
 * Content-Length, chunked or until-close body, which deliver() keeps in the result or streams to a
 * receiver. Every ending goes through complete() or fail(): both stop the two timers, let go of
 * the socket and call onDone once, and complete() may return the socket to the pool.
 */
#include "rtchttp.h"

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

#include <limits>

namespace kv {

namespace {

/// Idle time after which a kept connection is not trusted to be open at the server any more
/// (servers commonly close idle keep-alive connections after five seconds).
constexpr qint64 keepAliveIdleMs = 4000;
/// Largest reply head (status line and headers).
constexpr qsizetype maxHeadBytes = 64 * 1024;
/// Most bytes of a reply read from the connection before they are used.
constexpr qint64 readBufferBytes = 1 << 20;

// Converts a setting in seconds to a QTimer interval, where 0 means no timer. Zero, negative
// values and anything above 2147483 s (whose milliseconds would not fit an int) give 0; 30 gives
// 30000.
int timeoutMs(qint64 seconds)
{
    if (seconds <= 0 || seconds > std::numeric_limits<int>::max() / 1000)
        return 0;
    return int(seconds * 1000);
}

} // namespace

QTcpSocket *RtcHttpPool::take()
{
    // Pops from the end, so the connection given back most recently is tried first; each unusable
    // entry met on the way is closed and dropped.
    while (!m_idle.isEmpty()) {
        Idle idle = m_idle.takeLast();
        // Reused only if the socket still exists, is connected, holds no unread bytes and has been
        // idle under 4000 ms; one idle for 4200 ms is aborted instead.
        if (idle.socket && idle.socket->state() == QAbstractSocket::ConnectedState
            && idle.socket->bytesAvailable() == 0 && idle.since.elapsed() < keepAliveIdleMs)
            return idle.socket;
        if (idle.socket) {
            idle.socket->abort();
            idle.socket->deleteLater();
        }
    }
    return nullptr;
}

void RtcHttpPool::giveBack(QTcpSocket *socket)
{
    Idle idle{socket, {}};
    idle.since.start();
    m_idle.append(idle);
}

void RtcHttpPool::clear()
{
    for (Idle &idle : m_idle) {
        if (idle.socket) {
            idle.socket->abort();
            idle.socket->deleteLater();
        }
    }
    m_idle.clear();
}

RtcHttpExchange::RtcHttpExchange(RtcHttpPool &pool, const RtcClientSettings &settings,
                                 QByteArray request, std::function<void(RtcHttpResult)> onDone,
                                 QObject *parent)
    : QObject(parent), m_pool(pool), m_settings(settings), m_request(std::move(request)),
      m_onDone(std::move(onDone))
{
    // Both timers are single-shot and end the exchange with Timeout; fail() ignores every call
    // after the first.
    m_progress.setSingleShot(true);
    m_deadline.setSingleShot(true);
    connect(&m_progress, &QTimer::timeout, this, [this] { fail(RtcHttpResult::Timeout); });
    connect(&m_deadline, &QTimer::timeout, this, [this] { fail(RtcHttpResult::Timeout); });
}

RtcHttpExchange::~RtcHttpExchange()
{
    // A finished exchange has already pooled or deleted its socket. An unfinished one still holds
    // it, and disconnects first so that abort()'s signals do not call back into an object being
    // destroyed.
    if (m_socket && !m_finished) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
    }
}

void RtcHttpExchange::start()
{
    // m_deadline bounds the whole exchange, a retry included. m_progress uses the connect timeout
    // as an inactivity window that each write and read restarts. When a setting gives 0, the
    // matching timer never starts, and the isActive() guards elsewhere keep it off.
    if (const int ms = timeoutMs(m_settings.responseTimeout); ms > 0)
        m_deadline.start(ms);
    if (const int ms = timeoutMs(m_settings.connectTimeout); ms > 0)
        m_progress.start(ms);
    // A pooled socket is already connected, so the request is written at once; a new socket writes
    // it from the connected or encrypted handler set up in attach().
    m_socket = m_pool.take();
    m_reused = m_socket != nullptr;
    if (m_reused) {
        attach();
        writeRequest();
    } else {
        openSocket();
    }
}

void RtcHttpExchange::abort()
{
    fail(RtcHttpResult::Aborted);
}

void RtcHttpExchange::openSocket()
{
    // Sockets belong to the exchange's parent rather than to the exchange, so a socket handed to
    // the pool outlives the exchange that opened it.
    QObject *owner = parent();
    const quint16 port = quint16(m_settings.serverPort.toUInt());
    if (m_settings.useSsl) {
        auto *ssl = new QSslSocket(owner);
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // Peer verification stays on, and the optional file adds CA certificates to the default
        // ones; errors that remain reach checkPin() through sslErrors.
        conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!m_settings.caCertificatesFile.isEmpty())
            conf.addCaCertificates(QSslCertificate::fromPath(m_settings.caCertificatesFile));
        ssl->setSslConfiguration(conf);
        m_socket = ssl;
        attach();
        ssl->connectToHostEncrypted(m_settings.serverAddress, port);
    } else {
        m_socket = new QTcpSocket(owner);
        attach();
        m_socket->connectToHost(m_settings.serverAddress, port);
    }
}

void RtcHttpExchange::attach()
{
    QTcpSocket *s = m_socket;
    // LowDelayOption turns off Nagle's algorithm, so the request is sent without waiting to batch
    // it.
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A reply decoded as it arrives is taken a piece at a time: what the client has not got
    // to yet waits in the network's buffers, not in ours.
    s->setReadBufferSize(readBufferBytes);
    if (auto *ssl = qobject_cast<QSslSocket *>(s)) {
        connect(ssl, &QSslSocket::sslErrors, this, &RtcHttpExchange::checkPin);
        // A pooled socket finished its handshake before it was returned, so only a new one needs
        // these handlers. Once encrypted, the peer certificate's SHA-256 must equal the pin when
        // one is set, even if the chain verified; on a mismatch the request is not written.
        if (!m_reused) {
            connect(ssl, &QSslSocket::encrypted, this, [this, ssl] {
                const QByteArray &pin = m_settings.pinnedCertSha256;
                if (!pin.isEmpty()
                    && ssl->peerCertificate().digest(QCryptographicHash::Sha256).toHex() != pin) {
                    m_pinMismatch = true;
                    fail(RtcHttpResult::PinMismatch);
                    return;
                }
                writeRequest();
            });
        }
    } else if (!m_reused) {
        connect(s, &QTcpSocket::connected, this, &RtcHttpExchange::writeRequest);
    }
    connect(s, &QTcpSocket::readyRead, this, &RtcHttpExchange::onReadyRead);
    // Each piece of the request that goes out counts as progress and restarts the inactivity timer
    // with its configured interval.
    connect(s, &QTcpSocket::bytesWritten, this, [this] {
        if (m_progress.isActive())
            m_progress.start();
    });
    // A lost connection can raise both a close and an error, so onSocketGone() may run twice for
    // one loss.
    connect(s, &QTcpSocket::disconnected, this, &RtcHttpExchange::onSocketGone);
    connect(s, &QTcpSocket::errorOccurred, this, &RtcHttpExchange::onSocketGone);
}

void RtcHttpExchange::checkPin(const QList<QSslError> &errors)
{
    // The pinned certificate is trusted as it is, whoever signed it and whatever name it
    // carries; without a pin the errors stand and the handshake fails.
    auto *ssl = qobject_cast<QSslSocket *>(m_socket.data());
    const QByteArray &pin = m_settings.pinnedCertSha256;
    // toHex() yields lowercase hex without separators, so the pin matches only when it is stored
    // in that form.
    if (ssl && !pin.isEmpty()
        && ssl->peerCertificate().digest(QCryptographicHash::Sha256).toHex() == pin)
        ssl->ignoreSslErrors(errors);
}

void RtcHttpExchange::writeRequest()
{
    if (m_finished || !m_socket)
        return;
    if (m_progress.isActive())
        m_progress.start();
    m_socket->write(m_request);
}

void RtcHttpExchange::onReadyRead()
{
    if (m_finished || !m_socket)
        return;
    // m_gotBytes records that the server sent something, which rules out the retry in
    // onSocketGone().
    m_gotBytes = true;
    if (m_progress.isActive())
        m_progress.start();
    m_buffer += m_socket->readAll();
    if (m_delivering)
        return; // the delivery under way goes on with these bytes
    if (parse())
        complete();
}

void RtcHttpExchange::setBodyReceiver(std::function<bool(QByteArrayView)> receiver)
{
    m_receiver = std::move(receiver);
}

bool RtcHttpExchange::deliver(QByteArray bytes)
{
    m_received += bytes.size();
    if (!m_streaming) {
        m_result.body += bytes;
        return true;
    }
    // The receiver may let events in (a progress display): bytes arriving meanwhile wait in
    // the buffer, and an end of the exchange meanwhile stops the delivery.
    m_delivering = true;
    // While the receiver runs, onReadyRead() only appends to m_buffer and onSocketGone() only
    // records a close; the parse() loop that called this picks both up when it returns.
    const bool ok = m_receiver(bytes);
    m_delivering = false;
    // A timeout, abort() or socket error during the receiver has already reported through onDone.
    if (m_finished)
        return false;
    if (!ok) {
        fail(RtcHttpResult::Aborted);
        return false;
    }
    return true;
}

bool RtcHttpExchange::parse()
{
    const qint64 maxBody = m_settings.limits.maxBodyBytes;
    if (!m_headersDone) {
        // The head ends at the first blank line; until one arrives, more than 64 KiB of buffered
        // head is refused.
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_buffer.size() > maxHeadBytes)
                fail(RtcHttpResult::BadReply, QStringLiteral("应答头过长"));
            return false;
        }
        // Lines are split on LF only; the CR left at each end is removed by trimming the status
        // line, the names and the values.
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        // Example: "HTTP/1.1 204 No Content" gives version "HTTP/1.1" and status 204. A status
        // that is not a number, or a version other than HTTP/1.x, is refused.
        const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
        bool ok = false;
        m_result.status = status.value(1).toInt(&ok);
        if (!status.value(0).startsWith("HTTP/1.") || !ok) {
            fail(RtcHttpResult::BadReply, QStringLiteral("不是 HTTP 应答"));
            return false;
        }
        // HTTP/1.1 defaults to keep-alive and HTTP/1.0 to close; a Connection header below
        // overrides either one. Header names compare in lowercase, and a repeated Content-Length
        // keeps the last value.
        m_keepAlive = status.value(0) == "HTTP/1.1";
        bool haveLength = false;
        m_mode = Body::UntilClose;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            if (name == "content-length") {
                m_length = value.toLongLong(&ok);
                if (!ok || m_length < 0) {
                    fail(RtcHttpResult::BadReply, QStringLiteral("应答长度无效"));
                    return false;
                }
                haveLength = true;
                m_mode = Body::Length;
            } else if (name == "transfer-encoding") {
                if (value.toLower() != "chunked") {
                    fail(RtcHttpResult::BadReply, QStringLiteral("不支持的传输编码"));
                    return false;
                }
                m_mode = Body::Chunked;
            } else if (name == "connection") {
                const QByteArray v = value.toLower();
                if (v == "close")
                    m_keepAlive = false;
                else if (v == "keep-alive")
                    m_keepAlive = true;
            } else if (name == "x-kv-session") {
                m_result.session = value;
            }
        }
        if (m_mode == Body::Chunked && haveLength) {
            fail(RtcHttpResult::BadReply, QStringLiteral("应答长度与分块编码冲突"));
            return false;
        }
        if (m_mode == Body::Length && m_length > maxBody) {
            fail(RtcHttpResult::TooLarge);
            return false;
        }
        if (m_mode == Body::UntilClose)
            m_keepAlive = false;
        m_buffer.remove(0, end + 4);
        m_headersDone = true;
        // Only a 200 reply is streamed; other replies keep their body in the result even when a
        // receiver is set.
        m_streaming = m_receiver && m_result.status == 200;
    }

    switch (m_mode) {
    case Body::Length:
        // The whole buffer is handed on at once. Example: with Content-Length 10, 6 bytes received
        // and 5 buffered, 11 > 10, so the reply is refused rather than split. With 4 buffered, the
        // delivery makes 10 and the reply is complete. A length of 0 completes right after the
        // head.
        while (!m_buffer.isEmpty()) {
            if (m_received + m_buffer.size() > m_length) {
                fail(RtcHttpResult::BadReply, QStringLiteral("应答之后还有多余的数据"));
                return false;
            }
            // std::exchange empties m_buffer before delivery, so bytes arriving meanwhile collect
            // in a fresh buffer and the loop takes them next.
            if (!deliver(std::exchange(m_buffer, QByteArray())))
                return false;
        }
        return m_received == m_length;
    case Body::UntilClose:
        // Bytes go on as they come; this body is complete only once onSocketGone() has set
        // m_peerClosed.
        while (!m_buffer.isEmpty()) {
            if (m_received + m_buffer.size() > maxBody) {
                fail(RtcHttpResult::TooLarge);
                return false;
            }
            if (!deliver(std::exchange(m_buffer, QByteArray())))
                return false;
        }
        return m_peerClosed;
    case Body::Chunked:
        for (;;) {
            const qsizetype lineEnd = m_buffer.indexOf("\r\n");
            if (lineEnd < 0) {
                if (m_buffer.size() > 1024)
                    fail(RtcHttpResult::BadReply, QStringLiteral("分块长度行过长"));
                return false;
            }
            bool ok = false;
            // Chunk extensions after ';' are ignored and the size is hex, so "1a;name=x" gives 26.
            const QByteArray sizeText = m_buffer.left(lineEnd).split(';').value(0).trimmed();
            const qint64 size = sizeText.toLongLong(&ok, 16);
            // Allowing at most 15 hex digits keeps a chunk size below 2^60, far inside qint64 for
            // the sums below.
            if (!ok || size < 0 || sizeText.size() > 15) {
                fail(RtcHttpResult::BadReply, QStringLiteral("分块长度无效"));
                return false;
            }
            if (size == 0) {
                // Trailers are not used; the reply ends with an empty line.
                const qsizetype end = m_buffer.indexOf("\r\n\r\n", lineEnd);
                if (end < 0)
                    return false;
                if (end + 4 != m_buffer.size()) {
                    fail(RtcHttpResult::BadReply, QStringLiteral("应答之后还有多余的数据"));
                    return false;
                }
                m_buffer.clear();
                return true;
            }
            if (m_received + size > maxBody) {
                fail(RtcHttpResult::TooLarge);
                return false;
            }
            // A chunk is consumed only when it and its closing CRLF are all buffered. For
            // "5\r\nhello\r\n", lineEnd is 1, so 1 + 2 + 5 + 2 = 10 bytes are needed.
            if (m_buffer.size() < lineEnd + 2 + size + 2)
                return false;
            if (m_buffer.mid(lineEnd + 2 + size, 2) != "\r\n") {
                fail(RtcHttpResult::BadReply, QStringLiteral("分块格式错误"));
                return false;
            }
            QByteArray piece = m_buffer.mid(lineEnd + 2, size);
            // Removed before delivery, so bytes arriving while the receiver runs follow the rest
            // of this reply and the loop goes on from the next size line.
            m_buffer.remove(0, lineEnd + 2 + size + 2);
            if (!deliver(std::move(piece)))
                return false;
        }
    }
    return false;
}

void RtcHttpExchange::onSocketGone()
{
    if (m_finished)
        return;
    // In until-close mode the close marks the end of the body, so parse() runs once more to finish
    // the reply.
    if (m_headersDone && m_mode == Body::UntilClose) {
        m_peerClosed = true;
        if (m_delivering)
            return; // the delivery under way ends the reply
        if (parse())
            complete();
        return;
    }
    if (m_headersDone) {
        // The reply had begun: it was cut short.
        fail(RtcHttpResult::Connect, QStringLiteral("应答未传送完连接即已断开"));
        return;
    }
    // Retries at most once, and only for a reused connection that returned nothing. It clears
    // m_reused so that attach() sets up the handshake handlers for the new socket. The timers keep
    // running, so the deadline covers both attempts.
    if (m_reused && !m_gotBytes && !m_retried && !m_pinMismatch) {
        // The server had closed the kept connection before our request reached it.
        m_retried = true;
        m_reused = false;
        detach();
        openSocket();
        return;
    }
    // The error text is read first, because fail() detaches the socket and clears m_socket.
    const QString error = m_socket ? m_socket->errorString() : QString();
    fail(RtcHttpResult::Connect, error);
}

void RtcHttpExchange::detach()
{
    if (!m_socket)
        return;
    m_socket->disconnect(this);
    m_socket->abort();
    m_socket->deleteLater();
    m_socket = nullptr;
}

void RtcHttpExchange::complete()
{
    m_finished = true;
    m_progress.stop();
    m_deadline.stop();
    if (m_socket) {
        // The exchange stops listening before the socket is pooled, so the socket's later signals
        // reach only the next exchange that takes it.
        m_socket->disconnect(this);
        if (m_keepAlive && m_socket->state() == QAbstractSocket::ConnectedState)
            m_pool.giveBack(m_socket);
        else
            m_socket->deleteLater();
        m_socket = nullptr;
    }
    if (m_onDone)
        std::exchange(m_onDone, nullptr)(std::move(m_result));
}

void RtcHttpExchange::fail(RtcHttpResult::Failure failure, const QString &error)
{
    // The first ending decides the result; anything later is dropped.
    if (m_finished)
        return;
    m_finished = true;
    m_progress.stop();
    m_deadline.stop();
    detach();
    // A failed result carries only the failure and its text; the status, session and any body read
    // so far are dropped.
    RtcHttpResult result;
    result.failure = failure;
    result.error = error;
    if (m_onDone)
        std::exchange(m_onDone, nullptr)(std::move(result));
}

} // namespace kv
