#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <mutex>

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

/// Exponential back-off of failed sign-ins, kept per account and per peer address. A peer
/// has a larger allowance than an account, because one school office may share an address.
class SignInThrottle
{
public:
    using Clock = std::chrono::steady_clock;

    /// A throttle with the given policies for accounts and for peers.
    SignInThrottle(BackoffPolicy perAccount = {}, BackoffPolicy perPeer = peerDefaults());

    /// The default policy for peers: ten free failures, then the account's schedule.
    static BackoffPolicy peerDefaults();

    /// How long the account or the peer must still wait; zero when an attempt may run now.
    std::chrono::milliseconds wait(const QString &account, const QString &peer,
                                   Clock::time_point now = Clock::now());

    /// Reserves an attempt before its password is checked: when neither key is locked, the
    /// attempt is counted as a failure at once (succeeded() clears it) and zero is returned;
    /// otherwise nothing is counted and the wait is returned. So attempts sent at once are
    /// counted one after the other, and the lock stops them before they reach the hash.
    std::chrono::milliseconds reserve(const QString &account, const QString &peer,
                                      Clock::time_point now = Clock::now());

    /// Counts a failed attempt against both keys.
    void failed(const QString &account, const QString &peer, Clock::time_point now = Clock::now());

    /// Clears the account's record and the peer's after a good sign-in.
    void succeeded(const QString &account, const QString &peer);

private:
    struct Entry
    {
        int failures = 0;
        Clock::time_point last;
        Clock::time_point lockedUntil;
    };
    void fail(QHash<QString, Entry> &table, const BackoffPolicy &policy, const QString &key,
              Clock::time_point now);
    static std::chrono::milliseconds remaining(const QHash<QString, Entry> &table,
                                               const QString &key, Clock::time_point now);
    void prune(Clock::time_point now);

    BackoffPolicy m_account;
    BackoffPolicy m_peer;
    QHash<QString, Entry> m_accounts;
    QHash<QString, Entry> m_peers;
    Clock::time_point m_lastPrune;
    std::mutex m_mutex;
};

} // namespace kv
