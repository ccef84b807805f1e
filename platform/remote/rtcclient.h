#pragma once

#include "rtccodec.h"
#include "rtcvalue.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace kv {

class RtcHttpPool;
class RtcHttpExchange;
struct RtcHttpResult;

/// Connection settings of the client module. The timeouts are in seconds; the defaults are so
/// long that no step times out in practice.
struct RtcClientSettings
{
    QString serverAddress = QStringLiteral("127.0.0.1"); ///< host name or IP address
    QString serverPort = QStringLiteral("85");            ///< TCP port, as text
    QString moduleFileName = QStringLiteral("/dbservice"); ///< path every call is posted to
    bool reconnectOnConnectLost = true; ///< re-open a lost connection on the next call
    int autoRepost = 0;                 ///< a failed call is not sent again
    qint64 connectTimeout = 30;   ///< seconds without progress before a call fails
    qint64 responseTimeout = 600; ///< seconds a whole call may take
    int compressionLevel = defaultCompressionLevel; ///< zstd level of request bodies
    bool useSsl = false;                ///< TLS, server certificate verified
    QByteArray pinnedCertSha256;        ///< hex SHA-256 of the server's certificate, optional
    QString caCertificatesFile;         ///< extra trusted CA certificates (PEM), optional
    bool allowPlainHttp = false;        ///< plain HTTP to a host that is not loopback
    RtcLimits limits;                   ///< bounds on replies

    /// Settings from the [remote] group of an INI file (keys in docs/protocol.md); keys that
    /// are absent keep their defaults. A value that does not parse raises kv::Error.
    static RtcClientSettings load(const QString &iniFile);
    /// Writes these settings to the [remote] group of an INI file.
    void save(const QString &iniFile) const;
};

/// Receiver of an asynchronous call's reply. The dataset that owns it connects to its signals.
class RtcResult : public QObject
{
    Q_OBJECT
public:
    /// A receiver without handler.
    explicit RtcResult(QObject *parent = nullptr) : QObject(parent) {}

signals:
    /// The reply of an asynchronous call arrived (any value, exceptions included).
    void returned(std::shared_ptr<kv::RtcValue> reply);
    /// The asynchronous call failed in transport; the text is the transport error.
    void failed(const QString &message);
};

/// Transport errors of the client module. The call was not answered.
namespace rtcnet {
inline const QString busy = QStringLiteral("上一个远程调用尚未结束，不能开始新的调用");
inline const QString notPrepared = QStringLiteral("没有准备好的远程调用");
inline const QString plainRefused = QStringLiteral(
    "拒绝以未加密的 HTTP 连接其他计算机上的数据服务器 %1。请在登录窗口的“服务器设置”中勾选"
    "“使用 TLS 加密连接（HTTPS）”，或者在确认网络可信时勾选“允许以未加密的 HTTP 连接其他计算机上的"
    "服务器”（设置文件 [remote] 中的 UseSSL=true 或 AllowPlainHttp=true）");
inline const QString connectFailed = QStringLiteral("连接数据服务器失败: %1");
inline const QString timedOut =
    QStringLiteral("数据服务器在限定的时间内没有应答（超时），请检查网络和数据服务器后再试");
inline const QString cancelled = QStringLiteral("已取消：没有等到数据服务器的应答");
inline const QString aborted = QStringLiteral("程序退出，远程调用已中止");
inline const QString httpError = QStringLiteral("数据服务器拒绝了请求 (HTTP %1)");
inline const QString badReply = QStringLiteral("数据服务器的应答无法识别: %1");
inline const QString sessionLost = QStringLiteral("数据服务器会话无法建立");
inline const QString caFileUnreadable = QStringLiteral("CA 证书文件无法读取: %1");
inline const QString pinMismatch = QStringLiteral("数据服务器的证书与设置中固定的证书不符");
} // namespace rtcnet

/// The remote client module: one connection point through which every remote function call
/// of the process goes. It holds one prepared call at a time; Execute sends it and waits,
/// letting the window repaint but taking no keyboard or mouse input meanwhile. The first call
/// opens the connection and a server session; both are kept for the run.
class RtcClientModule : public QObject
{
    Q_OBJECT
public:
    /// A module with default settings.
    explicit RtcClientModule(QObject *parent = nullptr);
    /// A module with the given settings.
    explicit RtcClientModule(RtcClientSettings settings, QObject *parent = nullptr);
    ~RtcClientModule() override;

    /// Current settings.
    const RtcClientSettings &settings() const { return m_settings; }
    /// Replaces the settings; a changed server drops the session.
    void setSettings(RtcClientSettings settings);

    /// Discards any prepared call and prepares a call of the named function.
    void Prepare(const QString &functionName);
    /// Parameters of the prepared call, set in order by name.
    RtcRecord &LastCallParams();
    /// Name of the prepared call; empty when none.
    QString preparedCall() const { return m_prepared ? m_request.call : QString(); }

    /// Sends the prepared call and waits for its reply, which belongs to the caller. The
    /// prepared call is used up. Raises kv::Error on transport failures and when a call of
    /// this module is already waiting.
    std::unique_ptr<RtcValue> Execute();
    /// As Execute, but a reply that is a dataset goes to `rows` row by row while it arrives
    /// (see RtcReplyDecoder; the service may then stream it while its query runs); *streamed
    /// tells whether it did, and the reply returned is then the null value. A streamed
    /// dataset whose query failed after its rows began is returned as that exception, with
    /// *streamed false. Errors of the sink pass through unchanged.
    std::unique_ptr<RtcValue> Execute(RtcDataSetSink &rows, bool *streamed);
    /// Sends the prepared call and returns at once; the reply arrives at the receiver's
    /// signals (if the receiver still exists then). The prepared call is used up.
    void Call(RtcResult *receiver);

    /// True while Execute waits.
    bool isExecuting() const { return m_executing; }
    /// Stops the call Execute waits for (the user gave up waiting): Execute raises
    /// rtcnet::cancelled. Does nothing when no call waits.
    void cancelWaiting();
    /// Session id given by the server (hex), empty before the first call.
    QByteArray sessionId() const { return m_sessionId; }
    /// Number of calls sent over the network (resends included), for tests and diagnostics.
    qint64 requestsSent() const { return m_requestsSent; }

signals:
    /// Execute has sent its call and starts waiting (a window shows the busy cursor).
    void waitStarted();
    /// Execute's wait is over, answered or not.
    void waitFinished();
    /// The call Execute waits for has its answer (or failed, or was cancelled); Execute
    /// returns once whatever runs inside its wait (a question to the user) has ended.
    void waitAnswered();

private:
    struct Pending;
    std::shared_ptr<Pending> takePrepared();
    std::unique_ptr<RtcValue> execute(RtcDataSetSink *rows, bool *streamed);
    QByteArray requestHead(const QByteArray &callId, qsizetype bodySize,
                           bool takesStream) const;
    void send(const std::shared_ptr<Pending> &pending);
    void finished(const std::shared_ptr<Pending> &pending, RtcHttpResult result);
    void checkPolicy() const;

    RtcClientSettings m_settings;
    std::unique_ptr<RtcHttpPool> m_pool;
    RtcRequest m_request;
    bool m_prepared = false;
    bool m_executing = false;
    std::weak_ptr<Pending> m_waiting; // the call Execute waits for
    bool m_connectionLost = false;
    QByteArray m_sessionId;
    qint64 m_requestsSent = 0;
};

} // namespace kv
