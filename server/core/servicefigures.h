#pragma once

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>

namespace kv {

/// The service's running figures for monitoring: calls, failures and time taken by kind of
/// call, and the HTTP layer's refusals. Counted from the call log's entries, lock-free, so
/// counting costs a call next to nothing. Written out in the Prometheus text format.
class ServiceFigures
{
public:
    ServiceFigures();

    /// Counts one entry of the call log: its call name, outcome and milliseconds.
    void count(const QString &call, const QString &outcome, double ms);

    /// What the service knows at the moment of asking, besides the counters.
    struct Now
    {
        bool ready = false;
        int sessions = 0;
        int connections = 0;
        int poolSize = 0;
        int poolOpen = 0;
        int poolInUse = 0;
        int poolWaiting = 0;
        double startTime = 0; ///< seconds since the epoch
    };
    /// The counters and `now` in the Prometheus text exposition format (version 0.0.4).
    QByteArray prometheusText(const Now &now) const;

    /// The kinds of call counted apart; a name the service does not know counts as "other",
    /// so no client can add series of its own.
    static constexpr std::array<const char *, 8> kinds = {
            "SELECT", "SUBMIT", "RUNSQL", "RESHAPE", "sysfunction", "PRINTLOG", "other",
            "none"};
    /// Upper bounds of the time buckets, in seconds.
    static constexpr std::array<double, 13> bounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,   0.25,   0.5,   1,    2.5,   5,
                                                      10};

private:
    struct Kind
    {
        std::atomic<std::uint64_t> calls{0};
        std::atomic<std::uint64_t> errors{0};
        std::atomic<std::uint64_t> micros{0};
        std::array<std::atomic<std::uint64_t>, bounds.size()> buckets{};
    };
    static int kindOf(const QString &call);

    std::array<Kind, kinds.size()> m_kinds;
    std::atomic<std::uint64_t> m_refused[6]{}; // HTTP layer's: 400 408 411 413 431 503
};

} // namespace kv
