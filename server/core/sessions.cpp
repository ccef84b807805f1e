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

SessionStore::SessionStore(std::chrono::seconds idle, int maxSessions)
    : m_idle(idle), m_max(std::max(1, maxSessions))
{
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
    std::lock_guard lock(m_mutex);
    purge(now);
    while (int(m_byDigest.size()) >= m_max) {
        m_byDigest.erase(m_recency.back().digest);
        m_recency.pop_back();
    }
    const std::string digest = digestOf(s->id);
    m_recency.push_front(Entry{s, now, digest});
    m_byDigest.emplace(digest, m_recency.begin());
    return s;
}

std::shared_ptr<Session> SessionStore::find(const QByteArray &id)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_mutex);
    purge(now);
    const auto it = m_byDigest.find(digestOf(id));
    if (it == m_byDigest.end() || !sameBytes(it->second->session->id, id))
        return nullptr;
    if (now - it->second->lastUsed > m_idle) {
        m_recency.erase(it->second);
        m_byDigest.erase(it);
        return nullptr;
    }
    it->second->lastUsed = now;
    m_recency.splice(m_recency.begin(), m_recency, it->second);
    return it->second->session;
}

void SessionStore::close(const QByteArray &id)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_byDigest.find(digestOf(id));
    if (it == m_byDigest.end() || !sameBytes(it->second->session->id, id))
        return;
    m_recency.erase(it->second);
    m_byDigest.erase(it);
}

int SessionStore::count()
{
    std::lock_guard lock(m_mutex);
    return int(m_byDigest.size());
}

void SessionStore::purge(std::chrono::steady_clock::time_point now)
{
    // The least recently used are at the back: drop from there while they are too old.
    while (!m_recency.empty() && now - m_recency.back().lastUsed > m_idle) {
        m_byDigest.erase(m_recency.back().digest);
        m_recency.pop_back();
    }
}

} // namespace kv
