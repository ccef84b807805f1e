#pragma once

#include "rtccodec.h"
#include "sessions.h"
#include "storage.h"

#include <memory>

namespace kv {

class ReplyChannel;
class ServiceGate;

/// What a call produced: the reply value, or its CBOR already written (large datasets are
/// written straight from the query's rows), and how many rows it read or wrote.
struct CallResult
{
    RtcValue reply;
    QByteArray encoded;     ///< when not empty: the uncompressed reply, `reply` unused
    bool streamed = false;  ///< the reply's beginning went out while the query ran;
                            ///< `encoded` is its rest
    qint64 rows = -1;       ///< rows returned or written; -1 when the call has none
    QString outcome;        ///< "dataset", "record", "true", "false", "exception"
};

/// Runs the remote calls of the system against the storage. Every call is answered by a
/// value: call-level failures (bad parameters, unknown calls, database errors) become
/// exception replies carrying their message.
class CallDispatcher
{
public:
    /// A dispatcher that borrows its connections from the pool.
    /// A dispatcher that borrows its connections from the pool; with a gate, every call is
    /// first decided by it (server/gate).
    explicit CallDispatcher(std::shared_ptr<ConnectionPool> pool,
                            std::shared_ptr<ServiceGate> gate = nullptr);

    /// Runs one call in a session and returns its reply. Never throws. A large dataset
    /// reply may go out through `channel` while its query runs (see DataSetEncoder).
    CallResult dispatch(Session &session, const RtcRequest &request,
                        ReplyChannel *channel = nullptr);

    /// Whether the session is not worth keeping after its call: with a gate, a session that
    /// has not signed in (so a stream of unsigned calls cannot push signed-in sessions out).
    bool discardsSession(const Session &session) const;
    /// Whether calls are decided by a gate.
    bool hasGate() const { return m_gate != nullptr; }
    /// Whether the session has signed in (always false without a gate).
    static bool signedIn(const Session &session)
    {
        return session.signedIn.load(std::memory_order_relaxed);
    }

private:
    CallResult run(Connection &conn, const RtcRequest &request, ReplyChannel *channel);

    std::shared_ptr<ConnectionPool> m_pool;
    std::shared_ptr<ServiceGate> m_gate;
};

/// The exception reply's text for an unknown call.
QString unknownCallMessage(const QString &call);

} // namespace kv
