#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace kv {

/// How failed sign-ins are slowed down. After `freeFailures` failures in a row, each
/// further failure locks the key for `baseDelay` doubled per failure, up to `maxDelay`.
/// A key that has not failed for `forgetAfter` starts afresh.
struct BackoffPolicy
{
    int freeFailures = 3;
    std::chrono::milliseconds baseDelay{1000};
    std::chrono::milliseconds maxDelay{std::chrono::minutes(5)};
    std::chrono::milliseconds forgetAfter{std::chrono::hours(1)};
};

/// How sign-ins from one address wait for that address's earlier attempts to be decided
/// (many schools behind one address sign in at once on an exam morning).
struct SignInQueuePolicy
{
    int maxWaitingPerPeer = 256;              ///< beyond it an attempt is refused at once
    std::chrono::milliseconds maxWait{20000}; ///< how long one attempt may wait in line
    /// Attempts held by a lock (or by a peer over its free failures) at one time, of all
    /// peers together; each holds a worker of the service.
    int maxHeld = 8;
};

/// Back-off of failed sign-ins, kept per account and per peer address.
///
/// An attempt is counted before its password is checked. Against the account it counts as a
/// failure at once (a good sign-in clears it), so guesses at one account sent at once meet
/// the lock that the earlier ones set. Against the peer it is a pending attempt: a peer's
/// failures and pending attempts together stay within its free failures plus one (once over
/// them, one attempt at a time), so a burst from one address can never have more attempts
/// in flight than its allowance. Further attempts from the address wait in the peer's line,
/// first come first served, until earlier ones are decided: successes let the next ones in,
/// failures bring the peer's back-off, which then refuses (or briefly holds) the waiting.
class SignInThrottle
{
public:
    using Clock = std::chrono::steady_clock;

    /// A throttle with the given policies for accounts and for peers and the peer's line.
    SignInThrottle(BackoffPolicy perAccount = {}, BackoffPolicy perPeer = peerDefaults(),
                   SignInQueuePolicy queue = {});

    /// The default policy for peers: ten free failures, then the account's schedule.
    static BackoffPolicy peerDefaults();

    /// How long the account or the peer is still locked; zero when neither is.
    std::chrono::milliseconds wait(const QString &account, const QString &peer,
                                   Clock::time_point now = Clock::now());

    /// Begins an attempt, waiting in the peer's line while earlier attempts of the peer are
    /// in flight (at most the line's wait), and waiting out a lock of the account or the peer
    /// that ends within `hold` (once, and only while a hold is free). True when the attempt
    /// may check its password: then exactly one of succeeded(), failed() or abandoned() must
    /// end it. False when it is refused without being counted further.
    bool begin(const QString &account, const QString &peer, std::chrono::milliseconds hold);

    /// The same without waiting: false when the attempt would have to wait.
    bool tryBegin(const QString &account, const QString &peer,
                  Clock::time_point now = Clock::now());

    /// Ends a begun attempt as a failure: the peer's failure is counted (the account's was
    /// counted when it began).
    void failed(const QString &account, const QString &peer, Clock::time_point now = Clock::now());

    /// Ends a begun attempt as a good sign-in: clears the account's record and the peer's.
    void succeeded(const QString &account, const QString &peer);

    /// Ends a begun attempt that was never decided (the account lookup failed).
    void abandoned(const QString &peer);

    /// Attempts waiting in line or held, of all peers (for tests and figures).
    int waiting() const;

private:
    struct Entry
    {
        int failures = 0;
        Clock::time_point last;
        Clock::time_point lockedUntil;
    };
    struct Waiter
    {
        std::condition_variable cv;
    };
    struct PeerEntry : Entry
    {
        int pending = 0;            ///< begun and not yet ended
        int present = 0;            ///< threads inside begin() for this peer
        std::deque<Waiter *> line;  ///< waiting, first come first
    };

    void fail(Entry &e, const BackoffPolicy &policy, Clock::time_point now);
    void forgetStale(Entry &e, const BackoffPolicy &policy, Clock::time_point now) const;
    bool peerAdmits(const PeerEntry &p, Clock::time_point now) const;
    void endPending(PeerEntry &p);
    static std::chrono::milliseconds remaining(const Entry *e, Clock::time_point now);
    void prune(Clock::time_point now);

    BackoffPolicy m_account;
    BackoffPolicy m_peer;
    SignInQueuePolicy m_queue;
    QHash<QString, Entry> m_accounts;
    // Node-based, so a waiting attempt's entry stays where it is while others are added.
    std::unordered_map<QString, PeerEntry> m_peers;
    int m_held = 0;
    int m_waiting = 0;
    Clock::time_point m_lastPrune;
    mutable std::mutex m_mutex;
};

/// How much password hashing sign-ins may take, of all addresses together.
struct HashBudget
{
    int atOnce = 4;         ///< hashes running at one time (each takes its memory cost)
    double perSecond = 0;   ///< hashes begun per second at most (0: only `atOnce` bounds them)
    std::chrono::milliseconds maxWait{20000}; ///< how long an attempt may wait for its turn
    /// Attempts waiting for a turn at most, of all addresses: beyond it the attempt of the
    /// address that has tried most lately is refused (the newcomer's when that is its own),
    /// so a flood's attempts are turned away at once and free their workers.
    int maxWaiting = 32;
    /// How fast an address's past attempts stop counting against it (halved each period).
    std::chrono::milliseconds usageHalfLife{10000};
};

/// The turns of sign-ins at the password hash. At most `atOnce` run and at most `perSecond`
/// begin a second; waiting attempts are served fairly between addresses: the attempt of the
/// address that has tried least lately goes first (every attempt counts as it arrives, and
/// once more when it takes its turn; first come among equals). So a flood of attempts from many addresses, each within its allowance
/// of failures, takes its share of the hashing but cannot keep one office's sign-in waiting
/// behind all of it: that office, having tried once, gets the next free turn. The line is
/// short: when it is full, the waiting attempt of the address that has tried most lately is
/// turned away (the newcomer, when its own address has tried as much).
/// Thread-safe.
class HashTurns
{
public:
    using Clock = std::chrono::steady_clock;

    explicit HashTurns(HashBudget budget = {});

    /// Waits for a turn of `peer` at the hash; false when none came within the budget's
    /// wait (the attempt is then refused). A true return must be matched by release().
    bool acquire(const QString &peer);
    /// Ends a turn.
    void release();

    /// Attempts waiting for a turn (for tests and figures).
    int waiting() const;
    /// Turns running now.
    int running() const;

private:
    struct Waiter
    {
        QString peer;
        quint64 seq = 0;
        bool granted = false;
        bool turnedAway = false;
        std::condition_variable cv;
    };
    struct Usage
    {
        double amount = 0;
        Clock::time_point at;
    };
    double usage(const QString &peer, Clock::time_point now) const;
    void addUsage(const QString &peer, Clock::time_point now);
    Clock::time_point dispatch(Clock::time_point now);

    HashBudget m_budget;
    std::deque<Waiter *> m_line;
    QHash<QString, Usage> m_usage;
    int m_running = 0;
    double m_tokens = 0;
    Clock::time_point m_refilled;
    Clock::time_point m_lastPrune;
    quint64 m_seq = 0;
    mutable std::mutex m_mutex;
};

} // namespace kv
