#include "sessions.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace kv {

namespace {

std::string digestOf(const QByteArray &id)
{
    return QCryptographicHash::hash(id, QCryptographicHash::Sha256).toStdString();
}

/// Compares two byte strings in time that depends on their length only.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

SessionStore::SessionStore(std::chrono::seconds idle, int maxSessions, int maxPerPeer)
    : m_idle(idle), m_max(std::max(1, maxSessions)), m_maxPerPeer(std::max(1, maxPerPeer))
{
}

void SessionStore::drop(Recency::iterator it)
{
    if (auto p = m_perPeer.find(it->session->peer); p != m_perPeer.end() && --p->second <= 0)
        m_perPeer.erase(p);
    m_byDigest.erase(it->digest);
    m_recency.erase(it);
}

void SessionStore::evict(const QString *peer)
{
    // From the least recently used end, at a peer's bound among that peer's sessions, else
    // among all. A session that never signed in goes before a signed-in one (with the gate on
    // it is kept only while its first call runs): strangers, also strangers behind a school's
    // address (a district's shared network), cannot push signed-in offices out; only the
    // least recently used signed-in session goes when there is no stranger's. The bounds are
    // sized so that a district's schools fit (docs/dbservice.md). Only a full store (or a
    // peer at its bound) pays for the walk.
    Recency::iterator oldest = m_recency.end();
    for (auto it = m_recency.end(); it != m_recency.begin();) {
        --it;
        if (peer && it->session->peer != *peer)
            continue;
        if (!it->session->signedIn.load(std::memory_order_relaxed)) {
            drop(it);
            return;
        }
        if (oldest == m_recency.end())
            oldest = it;
    }
    if (oldest != m_recency.end())
        drop(oldest);
}

std::shared_ptr<Session> SessionStore::open(const QString &peer)
{
    quint32 words[8];
    // QRandomGenerator::system() reads the operating system's cryptographic source.
    QRandomGenerator::system()->fillRange(words);
    auto s = std::make_shared<Session>();
    s->id = QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
    s->tag = QString::fromLatin1(QCryptographicHash::hash(s->id, QCryptographicHash::Sha256)
                                         .toHex().left(8));
    s->peer = peer;
    s->opened = QDateTime::currentDateTimeUtc();
    const auto now = std::chrono::steady_clock::now();
    const std::string digest = digestOf(s->id);
    std::lock_guard lock(m_mutex);
    purge(now);
    while (!m_recency.empty() && m_perPeer[peer] >= m_maxPerPeer)
        evict(&peer);
    while (!m_recency.empty() && int(m_byDigest.size()) >= m_max)
        evict(nullptr);
    m_recency.push_front(Entry{s, now, digest});
    m_byDigest.emplace(digest, m_recency.begin());
    ++m_perPeer[peer];
    return s;
}

std::shared_ptr<Session> SessionStore::find(const QByteArray &id)
{
    const auto now = std::chrono::steady_clock::now();
    const std::string digest = digestOf(id);
    std::lock_guard lock(m_mutex);
    purge(now);
    const auto it = m_byDigest.find(digest);
    if (it == m_byDigest.end() || !sameBytes(it->second->session->id, id))
        return nullptr;
    if (now - it->second->lastUsed > m_idle) {
        drop(it->second);
        return nullptr;
    }
    it->second->lastUsed = now;
    m_recency.splice(m_recency.begin(), m_recency, it->second);
    return it->second->session;
}

void SessionStore::close(const QByteArray &id)
{
    const std::string digest = digestOf(id);
    std::lock_guard lock(m_mutex);
    const auto it = m_byDigest.find(digest);
    if (it == m_byDigest.end() || !sameBytes(it->second->session->id, id))
        return;
    drop(it->second);
}

int SessionStore::count()
{
    std::lock_guard lock(m_mutex);
    return int(m_byDigest.size());
}

void SessionStore::purge(std::chrono::steady_clock::time_point now)
{
    // The least recently used are at the back: drop from there while they are too old.
    while (!m_recency.empty() && now - m_recency.back().lastUsed > m_idle)
        drop(std::prev(m_recency.end()));
}

} // namespace kv
