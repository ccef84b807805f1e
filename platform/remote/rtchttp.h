#pragma once

#include "rtcclient.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QTimer>

#include <functional>

class QTcpSocket;

namespace kv {

/// How one HTTP exchange ended.
struct RtcHttpResult
{
    enum Failure { None, Connect, Timeout, TooLarge, BadReply, PinMismatch, Aborted };
    Failure failure = None;
    QString error;      ///< the socket's or parser's text for Connect and BadReply
    int status = 0;     ///< HTTP status when failure is None
    QByteArray session; ///< the X-Kv-Session header of the reply
    QByteArray body;
};

/// Connections kept open between calls to the same server. A connection idle for longer
/// than the server is likely to keep it is not reused.
class RtcHttpPool
{
public:
    /// An open idle connection, or nullptr.
    QTcpSocket *take();
    /// Keeps a connection whose last reply was read completely.
    void giveBack(QTcpSocket *socket);
    /// Closes every idle connection.
    void clear();

private:
    struct Idle
    {
        QPointer<QTcpSocket> socket;
        QElapsedTimer since;
    };
    QList<Idle> m_idle;
};

/// One HTTP/1.1 POST and its reply, over a pooled or a new connection. The request is sent
/// exactly once, except when a reused keep-alive connection closes before anything came back:
/// then it goes once more over a fresh connection. Usually the server had closed the idle
/// connection and never saw the request; if it did run it, the request's call id makes the
/// service answer the repeat with its first answer.
class RtcHttpExchange : public QObject
{
    Q_OBJECT
public:
    /// An exchange of the request (head and body, ready to write) with the configured server.
    RtcHttpExchange(RtcHttpPool &pool, const RtcClientSettings &settings, QByteArray request,
                    std::function<void(RtcHttpResult)> onDone, QObject *parent);
    ~RtcHttpExchange() override;
    /// Hands the body of a reply with status 200 to `receiver` piece by piece as it arrives,
    /// instead of keeping it in the result; the receiver returning false stops the exchange
    /// (it ends with Aborted). Set before start().
    void setBodyReceiver(std::function<bool(QByteArrayView)> receiver);
    /// Connects (or reuses a connection) and writes the request.
    void start();
    /// Stops the exchange; it ends with Aborted.
    void abort();

private:
    void openSocket();
    void attach();
    void writeRequest();
    void onReadyRead();
    void onSocketGone();
    bool parse();
    /// Hands body bytes on (or keeps them); false when the exchange ended meanwhile.
    bool deliver(QByteArray bytes);
    void complete();
    void fail(RtcHttpResult::Failure failure, const QString &error = {});
    void detach();
    void checkPin(const QList<QSslError> &errors);

    RtcHttpPool &m_pool;
    const RtcClientSettings m_settings;
    QByteArray m_request;
    std::function<void(RtcHttpResult)> m_onDone;
    QPointer<QTcpSocket> m_socket;
    QTimer m_progress;
    QTimer m_deadline;
    bool m_reused = false;
    bool m_retried = false;
    bool m_gotBytes = false;
    bool m_finished = false;
    bool m_pinMismatch = false;

    // reply parsing
    QByteArray m_buffer;
    bool m_headersDone = false;
    enum class Body { Length, Chunked, UntilClose } m_mode = Body::Length;
    qint64 m_length = 0;
    qint64 m_received = 0; // body bytes handed on or kept
    bool m_keepAlive = true;
    std::function<bool(QByteArrayView)> m_receiver;
    bool m_streaming = false;  // this reply's body goes to m_receiver
    bool m_delivering = false; // m_receiver runs (and may let events in)
    bool m_peerClosed = false; // the server closed the connection (the end of such a body)
    RtcHttpResult m_result;
};

} // namespace kv
