#pragma once

#include "identity.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kv {

/// One client session of the data service, opened by the service on a client's first call
/// and named by a random 256-bit id that the client sends with every later call.
struct Session
{
    QByteArray id;          ///< 64 lowercase hexadecimal digits; never logged in full
    QString tag;            ///< short name for logs (a digest prefix, not part of the id)
    QString peer;           ///< address of the client that opened it
    QDateTime opened;       ///< when it was opened (UTC)
    std::atomic<qint64> calls{0}; ///< calls run in it
    /// Signed-in account, set by the gate; null before. Atomic: calls of one session may
    /// run at once, and reading it takes no lock shared with other sessions.
    std::atomic<std::shared_ptr<const GateIdentity>> who;
    std::atomic<bool> signedIn{false}; ///< `who` is set (a cheaper test than loading it)
};

/// The sessions of one service. Thread-safe. Ids come from the system's cryptographic
/// random source; lookups go by a digest of the id, so how long a lookup takes says
/// nothing about the ids that exist.
class SessionStore
{
public:
    /// A store that forgets sessions idle for longer than `idle` and keeps at most
    /// `maxSessions`, and at most `maxPerPeer` opened from one address. Beyond the store's
    /// bound the least recently used session that never signed in goes first, then the
    /// least recently used one; beyond a peer's bound, that peer's least recently used.
    SessionStore(std::chrono::seconds idle, int maxSessions, int maxPerPeer = 1 << 30);

    /// Opens a new session for a client at `peer`.
    std::shared_ptr<Session> open(const QString &peer);
    /// The session of that id, or null when it is unknown or has expired. Marks it used.
    std::shared_ptr<Session> find(const QByteArray &id);
    /// Forgets a session at once (its id becomes unknown).
    void close(const QByteArray &id);
    /// Number of live sessions.
    int count();

private:
    struct Entry
    {
        std::shared_ptr<Session> session;
        std::chrono::steady_clock::time_point lastUsed;
        std::string digest;
    };
    using Recency = std::list<Entry>; // most recently used first
    void purge(std::chrono::steady_clock::time_point now);
    void drop(Recency::iterator it);
    /// Drops one session: of that peer, its least recently used; of the whole store, one
    /// that never signed in if there is any, else the least recently used.
    void evict(const QString *peer);

    std::chrono::seconds m_idle;
    int m_max;
    int m_maxPerPeer;
    std::unordered_map<QString, int> m_perPeer;
    std::mutex m_mutex;
    Recency m_recency;
    std::unordered_map<std::string, Recency::iterator> m_byDigest;
};

} // namespace kv
