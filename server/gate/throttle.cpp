#include "throttle.h"

#include <algorithm>
#include <cmath>

namespace kv {

using namespace std::chrono;

SignInThrottle::SignInThrottle(BackoffPolicy perAccount, BackoffPolicy perPeer,
                               SignInQueuePolicy queue)
    : m_account(perAccount), m_peer(perPeer), m_queue(queue)
{
    m_queue.maxWaitingPerPeer = std::max(0, m_queue.maxWaitingPerPeer);
    m_queue.maxHeld = std::max(0, m_queue.maxHeld);
    m_queue.maxWait = std::clamp<milliseconds>(m_queue.maxWait, milliseconds::zero(), hours(1));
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
    const auto a = m_accounts.constFind(account);
    const auto p = m_peers.find(peer);
    return std::max(remaining(a == m_accounts.constEnd() ? nullptr : &*a, now),
                    remaining(p == m_peers.end() ? nullptr : &p->second, now));
}

bool SignInThrottle::peerAdmits(const PeerEntry &p, Clock::time_point now) const
{
    // Failures and attempts in flight together stay within the free ones plus the one that
    // may set the lock; once over them, one attempt at a time.
    return p.lockedUntil <= now
           && (p.pending == 0 || p.failures + p.pending <= m_peer.freeFailures);
}

bool SignInThrottle::begin(const QString &account, const QString &peer, milliseconds hold)
{
    hold = std::clamp<milliseconds>(hold, milliseconds::zero(), hours(1));
    std::unique_lock lock(m_mutex);
    Clock::time_point now = Clock::now();
    // The entry stays put while this attempt is inside (prune() leaves present peers alone).
    PeerEntry &p = m_peers[peer];
    forgetStale(p, m_peer, now);
    // A full line refuses an attempt that would have to wait in it.
    if ((!p.line.empty() || !peerAdmits(p, now))
        && qsizetype(p.line.size()) >= m_queue.maxWaitingPerPeer)
        return false;
    ++p.present;
    ++m_waiting;
    Waiter me;
    p.line.push_back(&me);
    bool inLine = true;
    bool holding = false;
    bool accountHeld = false;
    const Clock::time_point lineDeadline = now + m_queue.maxWait;
    Clock::time_point holdDeadline = Clock::time_point::max();

    // Waiting on a lock, or on a peer over its free failures, takes one of a few holds.
    auto takeHold = [&] {
        if (holding)
            return true;
        if (m_held >= m_queue.maxHeld)
            return false;
        ++m_held;
        holding = true;
        holdDeadline = Clock::now() + hold;
        return true;
    };
    auto dropHold = [&] {
        if (holding)
            --m_held;
        holding = false;
        holdDeadline = Clock::time_point::max();
    };
    auto leaveLine = [&] {
        if (!inLine)
            return;
        const bool wasFirst = p.line.front() == &me;
        p.line.erase(std::find(p.line.begin(), p.line.end(), &me));
        inLine = false;
        if (wasFirst && !p.line.empty())
            p.line.front()->cv.notify_one();
    };
    auto finish = [&](bool admitted) {
        leaveLine();
        dropHold();
        --p.present;
        --m_waiting;
        return admitted;
    };

    for (;;) {
        now = Clock::now();
        forgetStale(p, m_peer, now);
        if (p.failures > m_peer.freeFailures && !takeHold())
            return finish(false);
        const Clock::time_point deadline = std::min(lineDeadline, holdDeadline);
        if (p.line.front() != &me) {
            if (now >= deadline)
                return finish(false);
            me.cv.wait_until(lock, deadline);
            continue;
        }
        const bool locked = p.lockedUntil > now;
        // Nothing in flight can lift the lock, and it outlasts this attempt's wait.
        if (locked && p.pending == 0 && p.lockedUntil > deadline)
            return finish(false);
        if (!peerAdmits(p, now)) {
            if (now >= deadline)
                return finish(false);
            me.cv.wait_until(lock, locked ? std::min(deadline, p.lockedUntil) : deadline);
            continue;
        }
        Entry &a = m_accounts[account];
        forgetStale(a, m_account, now);
        if (a.lockedUntil > now) {
            // A locked account waits out of line, once, so that the address's other accounts
            // go on meanwhile; it comes back first in line.
            const Clock::time_point until = a.lockedUntil;
            if (accountHeld || until - now > hold || !takeHold())
                return finish(false);
            accountHeld = true;
            leaveLine();
            while (Clock::now() < until)
                me.cv.wait_until(lock, until);
            if (p.failures <= m_peer.freeFailures)
                dropHold();
            p.line.push_front(&me);
            inLine = true;
            continue;
        }
        fail(a, m_account, now);
        ++p.pending;
        finish(true);
        prune(now);
        return true;
    }
}

bool SignInThrottle::tryBegin(const QString &account, const QString &peer, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    PeerEntry &p = m_peers[peer];
    forgetStale(p, m_peer, now);
    if (!p.line.empty() || !peerAdmits(p, now))
        return false;
    Entry &a = m_accounts[account];
    forgetStale(a, m_account, now);
    if (a.lockedUntil > now)
        return false;
    fail(a, m_account, now);
    ++p.pending;
    prune(now);
    return true;
}

void SignInThrottle::failed(const QString &, const QString &peer, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    PeerEntry &p = m_peers[peer];
    const bool wasFree = p.failures <= m_peer.freeFailures;
    if (p.pending > 0)
        --p.pending;
    fail(p, m_peer, now);
    if (wasFree && p.failures > m_peer.freeFailures) {
        // Into back-off: every waiting attempt of the peer takes a hold or gives up now.
        for (Waiter *w : p.line)
            w->cv.notify_one();
    } else if (!p.line.empty()) {
        p.line.front()->cv.notify_one();
    }
    prune(now);
}

void SignInThrottle::succeeded(const QString &account, const QString &peer)
{
    std::lock_guard lock(m_mutex);
    m_accounts.remove(account);
    PeerEntry &p = m_peers[peer];
    p.failures = 0;
    p.lockedUntil = {};
    endPending(p);
}

void SignInThrottle::abandoned(const QString &peer)
{
    std::lock_guard lock(m_mutex);
    endPending(m_peers[peer]);
}

int SignInThrottle::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

void SignInThrottle::endPending(PeerEntry &p)
{
    if (p.pending > 0)
        --p.pending;
    if (!p.line.empty())
        p.line.front()->cv.notify_one();
}

void SignInThrottle::forgetStale(Entry &e, const BackoffPolicy &policy, Clock::time_point now) const
{
    if (e.failures > 0 && now - e.last >= policy.forgetAfter && e.lockedUntil <= now) {
        e.failures = 0;
        e.lockedUntil = {};
    }
}

void SignInThrottle::fail(Entry &e, const BackoffPolicy &policy, Clock::time_point now)
{
    forgetStale(e, policy, now);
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

milliseconds SignInThrottle::remaining(const Entry *e, Clock::time_point now)
{
    if (!e || e->lockedUntil <= now)
        return milliseconds::zero();
    return ceil<milliseconds>(e->lockedUntil - now);
}

// Forgotten keys are dropped now and then so that a stream of invented account names or of
// addresses cannot grow the tables without end; a peer with attempts inside stays.
void SignInThrottle::prune(Clock::time_point now)
{
    if (now - m_lastPrune < minutes(1) && m_accounts.size() + qsizetype(m_peers.size()) < 100000)
        return;
    m_lastPrune = now;
    for (auto it = m_accounts.begin(); it != m_accounts.end();) {
        if (now - it->last >= m_account.forgetAfter && it->lockedUntil <= now)
            it = m_accounts.erase(it);
        else
            ++it;
    }
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        const PeerEntry &p = it->second;
        const bool idle = p.present == 0 && p.pending == 0 && p.line.empty();
        const bool forgotten = p.failures == 0
                               || (now - p.last >= m_peer.forgetAfter && p.lockedUntil <= now);
        if (idle && forgotten)
            it = m_peers.erase(it);
        else
            ++it;
    }
}

HashTurns::HashTurns(HashBudget budget)
    : m_budget(budget), m_tokens(std::max(1, budget.atOnce)), m_refilled(Clock::now()),
      m_lastPrune(m_refilled)
{
    m_budget.atOnce = std::max(1, m_budget.atOnce);
}

double HashTurns::usage(const QString &peer, Clock::time_point now) const
{
    const auto it = m_usage.constFind(peer);
    if (it == m_usage.cend())
        return 0;
    const double periods = duration<double>(now - it->at)
                           / duration<double>(m_budget.usageHalfLife);
    return it->amount * std::exp2(-std::max(0.0, periods));
}

void HashTurns::addUsage(const QString &peer, Clock::time_point now)
{
    const double before = usage(peer, now);
    m_usage[peer] = {before + 1, now};
    // Addresses whose hashing has faded out are forgotten, so the table stays small.
    if (now - m_lastPrune > m_budget.usageHalfLife) {
        m_lastPrune = now;
        for (auto it = m_usage.begin(); it != m_usage.end();) {
            if (usage(it.key(), now) < 0.01)
                it = m_usage.erase(it);
            else
                ++it;
        }
    }
}

// Hands free turns to the best waiting attempts; returns when the next turn of the rate
// budget comes free (time_point::max() when the rate is not what holds them back).
HashTurns::Clock::time_point HashTurns::dispatch(Clock::time_point now)
{
    if (m_budget.perSecond > 0) {
        m_tokens = std::min<double>(m_budget.atOnce,
                                    m_tokens + duration<double>(now - m_refilled).count()
                                                       * m_budget.perSecond);
        m_refilled = now;
    }
    while (m_running < m_budget.atOnce && !m_line.empty()) {
        if (m_budget.perSecond > 0 && m_tokens < 1)
            return now + duration_cast<Clock::duration>(
                           duration<double>((1 - m_tokens) / m_budget.perSecond));
        auto best = m_line.begin();
        double bestUsage = usage((*best)->peer, now);
        for (auto it = std::next(m_line.begin()); it != m_line.end(); ++it) {
            const double u = usage((*it)->peer, now);
            if (u < bestUsage || (u == bestUsage && (*it)->seq < (*best)->seq)) {
                best = it;
                bestUsage = u;
            }
        }
        Waiter *w = *best;
        m_line.erase(best);
        w->granted = true;
        ++m_running;
        if (m_budget.perSecond > 0)
            m_tokens -= 1;
        addUsage(w->peer, now); // a turn taken weighs again: the next goes to another address
        w->cv.notify_one();
    }
    return Clock::time_point::max();
}

bool HashTurns::acquire(const QString &peer)
{
    std::unique_lock lock(m_mutex);
    Waiter me;
    me.peer = peer;
    me.seq = m_seq++;
    // Every attempt counts against its address as it arrives, taken or turned away: a
    // flood's addresses soon weigh more than an office that tries once.
    addUsage(peer, Clock::now());
    if (int(m_line.size()) >= std::max(1, m_budget.maxWaiting)) {
        // The line is full: the latest attempt of the address that has tried most lately
        // goes, unless the newcomer's own address has tried as much.
        const Clock::time_point now = Clock::now();
        auto worst = m_line.begin();
        double worstUsage = usage((*worst)->peer, now);
        for (auto it = std::next(m_line.begin()); it != m_line.end(); ++it) {
            const double u = usage((*it)->peer, now);
            if (u > worstUsage || (u == worstUsage && (*it)->seq > (*worst)->seq)) {
                worst = it;
                worstUsage = u;
            }
        }
        if (worstUsage <= usage(peer, now))
            return false;
        (*worst)->turnedAway = true;
        (*worst)->cv.notify_one();
        m_line.erase(worst);
    }
    m_line.push_back(&me);
    const Clock::time_point deadline = Clock::now() + m_budget.maxWait;
    for (;;) {
        const Clock::time_point now = Clock::now();
        const Clock::time_point nextToken = dispatch(now);
        if (me.granted)
            return true;
        if (me.turnedAway)
            return false;
        if (now >= deadline) {
            m_line.erase(std::find(m_line.begin(), m_line.end(), &me));
            return false;
        }
        me.cv.wait_until(lock, std::min(deadline, nextToken));
    }
}

void HashTurns::release()
{
    std::lock_guard lock(m_mutex);
    --m_running;
    // Held back by the rate: one waiting attempt wakes when the next turn comes free.
    if (dispatch(Clock::now()) != Clock::time_point::max() && !m_line.empty())
        m_line.front()->cv.notify_one();
}

int HashTurns::waiting() const
{
    std::lock_guard lock(m_mutex);
    return int(m_line.size());
}

int HashTurns::running() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

} // namespace kv
