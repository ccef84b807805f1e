#include "throttle.h"

namespace kv {

using namespace std::chrono;

SignInThrottle::SignInThrottle(BackoffPolicy perAccount, BackoffPolicy perPeer)
    : m_account(perAccount), m_peer(perPeer)
{
}

BackoffPolicy SignInThrottle::peerDefaults()
{
    BackoffPolicy p;
    p.freeFailures = 10;
    return p;
}

milliseconds SignInThrottle::wait(const QString &account, const QString &peer,
                                  Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    return std::max(remaining(m_accounts, account, now),
                    remaining(m_peers, peer, now));
}

milliseconds SignInThrottle::reserve(const QString &account, const QString &peer,
                                     Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    const milliseconds left = std::max(remaining(m_accounts, account, now),
                                       remaining(m_peers, peer, now));
    if (left.count() > 0)
        return left;
    fail(m_accounts, m_account, account, now);
    fail(m_peers, m_peer, peer, now);
    prune(now);
    return milliseconds::zero();
}

void SignInThrottle::failed(const QString &account, const QString &peer, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    fail(m_accounts, m_account, account, now);
    fail(m_peers, m_peer, peer, now);
    prune(now);
}

void SignInThrottle::succeeded(const QString &account, const QString &peer)
{
    std::lock_guard lock(m_mutex);
    m_accounts.remove(account);
    m_peers.remove(peer);
}

void SignInThrottle::fail(QHash<QString, Entry> &table, const BackoffPolicy &policy,
                          const QString &key, Clock::time_point now)
{
    Entry &e = table[key];
    if (e.failures > 0 && now - e.last >= policy.forgetAfter)
        e = Entry{};
    ++e.failures;
    e.last = now;
    const int over = e.failures - policy.freeFailures;
    if (over <= 0)
        return;
    // Doubling stops once the cap is reached; the shift is bounded so it cannot overflow.
    milliseconds delay = policy.baseDelay * (qint64(1) << std::min(over - 1, 30));
    if (delay > policy.maxDelay || delay.count() <= 0)
        delay = policy.maxDelay;
    e.lockedUntil = now + delay;
}

milliseconds SignInThrottle::remaining(const QHash<QString, Entry> &table, const QString &key,
                                       Clock::time_point now)
{
    const auto it = table.constFind(key);
    if (it == table.constEnd() || it->lockedUntil <= now)
        return milliseconds::zero();
    return ceil<milliseconds>(it->lockedUntil - now);
}

// Forgotten keys are dropped now and then so that a stream of invented account names
// cannot grow the tables without end.
void SignInThrottle::prune(Clock::time_point now)
{
    if (now - m_lastPrune < minutes(1) && m_accounts.size() + m_peers.size() < 100000)
        return;
    m_lastPrune = now;
    auto sweep = [now](QHash<QString, Entry> &table, const BackoffPolicy &policy) {
        for (auto it = table.begin(); it != table.end();) {
            if (now - it->last >= policy.forgetAfter && it->lockedUntil <= now)
                it = table.erase(it);
            else
                ++it;
        }
    };
    sweep(m_accounts, m_account);
    sweep(m_peers, m_peer);
}

} // namespace kv
