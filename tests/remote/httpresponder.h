/*
 * Accepts loopback connections and feeds each one through a per-socket byte buffer, from which
 * every complete request (head up to the blank line, then as many body bytes as Content-Length
 * says) is cut into an HttpRequest. The current handler turns it into an HttpResponse, whose flags
 * pick the framing or say to stay silent, drop the connection or answer late. Counters of requests
 * and connections let tests check reuse and retries. setHandler swaps the handler between calls,
 * and the next parsed request uses the new one.
 */
#pragma once

// A tiny HTTP/1.1 responder on loopback for client tests: it parses each request on a
// keep-alive connection and answers with whatever the test's handler returns. With a
// certificate and key it speaks TLS.

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <map>

struct HttpRequest
{
    QByteArray method;
    QByteArray path;
    std::map<QByteArray, QByteArray> headers; // names lower-cased
    QByteArray body;
    int connection = 0; // which connection of the responder it came on, from 1
    // The name is lower-cased before lookup, so any spelling matches. An absent header and an
    // empty one both give an empty array.
    QByteArray header(const QByteArray &name) const
    {
        auto it = headers.find(name.toLower());
        return it == headers.end() ? QByteArray() : it->second;
    }
};

struct HttpResponse
{
    int status = 200;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool hangUp = false;  // close the connection without answering
    bool silence = false; // never answer
    int delayMs = 0;      // answer this much later
    qsizetype cutAt = -1; // chunked: close the connection after this many bytes of the body
    enum { Length, Chunked, UntilClose } framing = Length;
};

class HttpResponder : public QObject
{
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    // A null certificate means plain TCP. VerifyNone means the server asks the client for no
    // certificate of its own.
    explicit HttpResponder(Handler handler, const QSslCertificate &cert = QSslCertificate(),
                           const QSslKey &key = QSslKey())
        : m_handler(std::move(handler))
    {
        if (!cert.isNull()) {
            auto *ssl = new QSslServer(this);
            QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
            conf.setLocalCertificate(cert);
            conf.setPrivateKey(key);
            conf.setPeerVerifyMode(QSslSocket::VerifyNone);
            ssl->setSslConfiguration(conf);
            m_server = ssl;
        } else {
            m_server = new QTcpServer(this);
        }
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *s = m_server->nextPendingConnection())
                serve(s);
        });
        // Port 0 lets the system pick a free port, which port() reads back after listening.
        m_server->listen(QHostAddress::LocalHost, 0);
    }

    quint16 port() const { return m_server->serverPort(); }
    int requests() const { return m_requests; }
    int connections() const { return m_connections; }
    void setHandler(Handler handler) { m_handler = std::move(handler); }

private:
    void serve(QTcpSocket *socket)
    {
        // Numbers connections from 1 in order of acceptance; a test tells reuse apart from
        // reconnects by these.
        const int connection = ++m_connections;
        // Shared so the buffer lives as long as the readyRead lambda that holds it, keeping
        // partial requests across reads.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer, connection] {
            buffer->append(socket->readAll());
            for (;;) {
                // The loop serves every complete request already buffered. With no blank line yet,
                // it waits for more bytes.
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                HttpRequest req;
                // Splitting on '\n' leaves a trailing '\r' on each line; trimmed() removes it for
                // the request line and for header names and values.
                const QList<QByteArray> lines = buffer->left(end).split('\n');
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                req.method = first.value(0);
                req.path = first.value(1);
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    const qsizetype colon = lines[i].indexOf(':');
                    // Lines with no colon or a colon first are skipped. A repeated header keeps
                    // its last value.
                    if (colon > 0)
                        req.headers[lines[i].left(colon).trimmed().toLower()] =
                            lines[i].mid(colon + 1).trimmed();
                }
                // A missing or non-numeric Content-Length reads as 0, so the request is taken as
                // having no body.
                const qsizetype length = req.header("content-length").toLongLong();
                if (buffer->size() < end + 4 + length)
                    return;
                req.body = buffer->mid(end + 4, length);
                req.connection = connection;
                // The consumed bytes go before the handler runs, so the next loop pass starts at
                // the following request.
                buffer->remove(0, end + 4 + length);
                ++m_requests;
                const HttpResponse r = m_handler(req);
                // A silent answer still counts the request. Returning also leaves any later
                // buffered requests untouched until more bytes arrive.
                if (r.silence)
                    return;
                if (r.hangUp) {
                    socket->abort();
                    return;
                }
                // The status line carries the numeric status with a constant reason phrase.
                QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + " X\r\n";
                for (const auto &[name, value] : r.headers)
                    out += name + ": " + value + "\r\n";
                if (r.framing == HttpResponse::Length) {
                    out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n\r\n";
                    out += r.body;
                } else if (r.framing == HttpResponse::Chunked) {
                    out += "Transfer-Encoding: chunked\r\n\r\n";
                    // Marks where the chunk stream starts. cutAt counts from here, size lines
                    // included: with cutAt 5 and a 2000-byte body only "3e8;x" follows the head.
                    const qsizetype bodyAt = out.size();
                    for (qsizetype at = 0; at < r.body.size(); at += 1000) {
                        const QByteArray piece = r.body.mid(at, 1000);
                        // Chunks of at most 1000 bytes, each with a ";x=1" extension after the hex
                        // size.
                        out += QByteArray::number(piece.size(), 16) + ";x=1\r\n" + piece + "\r\n";
                    }
                    out += "0\r\n\r\n";
                    if (r.cutAt >= 0) {
                        socket->write(out.left(bodyAt + r.cutAt));
                        socket->disconnectFromHost();
                        return;
                    }
                } else {
                    // No length and no chunks: the body ends when the server closes after writing.
                    out += "Connection: close\r\n\r\n" + r.body;
                    socket->write(out);
                    socket->disconnectFromHost();
                    return;
                }
                // The delay only applies to Length and uncut Chunked answers; the other paths have
                // already written and returned.
                if (r.delayMs > 0)
                    QTimer::singleShot(r.delayMs, socket, [socket, out] { socket->write(out); });
                else
                    socket->write(out);
            }
        });
    }

    Handler m_handler;
    QTcpServer *m_server = nullptr;
    int m_requests = 0;
    int m_connections = 0;
};
