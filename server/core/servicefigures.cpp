/*
 * Keeps lock-free counters of calls, errors, total time and a duration histogram for each of eight
 * call kinds, plus counts of HTTP refusals by status, and writes them with the caller's live
 * gauges as Prometheus text. count() maps a logged call name to a kind through kindOf() and bumps
 * that kind's atomics with relaxed ordering, so concurrent callers never wait on each other.
 * prometheusText() only loads them, so figures written together may come from slightly different
 * moments.
 */
#include "servicefigures.h"

namespace kv {

namespace {

// Index i here is both the slot in m_refused and the order the statuses are written; a refusal
// with any other status still counts as an error of kind none, but in no status series.
const int refusedStatus[6] = {400, 408, 411, 413, 431, 503};

// Writes the HELP and TYPE lines that precede a metric's samples.
void series(QByteArray &out, const char *name, const char *type, const char *help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Writes one sample line; with 15 significant digits, counts below 10^15 print as plain integers.
void value(QByteArray &out, const QByteArray &name, double v)
{
    out += name;
    out += ' ';
    out += QByteArray::number(v, 'g', 15);
    out += '\n';
}

} // namespace

ServiceFigures::ServiceFigures() = default;

int ServiceFigures::kindOf(const QString &call)
{
    if (call == QLatin1String("-"))
        return int(kinds.size()) - 1; // refused before a call was read
    // sysfunction is logged with its method ("sysfunction/4"): one kind for all methods.
    const QStringView name = QStringView(call).left(call.indexOf(QLatin1Char('/')) < 0
                                                            ? call.size()
                                                            : call.indexOf(QLatin1Char('/')));
    // Only the six named kinds are matched, case-insensitively; other and none are never matched
    // by name. So "select" counts as SELECT, "sysfunction/4" as sysfunction, and "FOO" falls to
    // other.
    for (int i = 0; i < int(kinds.size()) - 2; ++i) {
        if (name.compare(QLatin1String(kinds[size_t(i)]), Qt::CaseInsensitive) == 0)
            return i;
    }
    return int(kinds.size()) - 2;
}

void ServiceFigures::count(const QString &call, const QString &outcome, double ms)
{
    Kind &k = m_kinds[size_t(kindOf(call))];
    k.calls.fetch_add(1, std::memory_order_relaxed);
    // Refusals are logged with an outcome such as "http 413"; they, exceptions and cut replies all
    // count as errors.
    const bool refused = outcome.startsWith(QLatin1String("http "));
    if (refused || outcome == QLatin1String("exception") || outcome == QLatin1String("cut"))
        k.errors.fetch_add(1, std::memory_order_relaxed);
    // Refusals by status are kept only for entries with no call; mid(5) skips "http ", so "http
    // 413" gives 413.
    if (refused && call == QLatin1String("-")) {
        const int status = QStringView(outcome).mid(5).toInt();
        for (int i = 0; i < 6; ++i) {
            if (refusedStatus[i] == status)
                m_refused[i].fetch_add(1, std::memory_order_relaxed);
        }
    }
    const double seconds = ms / 1000.0;
    // Time is summed in whole microseconds, and negative durations are taken as zero: 12.5 ms adds
    // 12500.
    k.micros.fetch_add(std::uint64_t(std::max(0.0, ms) * 1000.0), std::memory_order_relaxed);
    // Only the first bucket whose bound is at least the time is bumped, so buckets are stored
    // non-cumulative: 30 ms lands in the 0.05 bucket. A call over 10 s bumps none and shows only
    // in +Inf, which is the call count.
    for (size_t i = 0; i < bounds.size(); ++i) {
        if (seconds <= bounds[i]) {
            k.buckets[i].fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
}

QByteArray ServiceFigures::prometheusText(const Now &now) const
{
    QByteArray out;
    out.reserve(8192);
    auto label = [](const char *kind) { return QByteArray("{call=\"") + kind + "\"}"; };

    series(out, "kalvento_calls_total", "counter",
           "Calls answered, by call (none: refused before a call was read).");
    for (size_t i = 0; i < kinds.size(); ++i)
        value(out, "kalvento_calls_total" + label(kinds[i]),
              double(m_kinds[i].calls.load(std::memory_order_relaxed)));
    series(out, "kalvento_call_errors_total", "counter",
           "Calls answered with an exception, cut short or refused by HTTP status, by call.");
    for (size_t i = 0; i < kinds.size(); ++i)
        value(out, "kalvento_call_errors_total" + label(kinds[i]),
              double(m_kinds[i].errors.load(std::memory_order_relaxed)));
    series(out, "kalvento_call_duration_seconds", "histogram",
           "Time from a call's arrival to its answer, by call.");
    for (size_t i = 0; i < kinds.size(); ++i) {
        const Kind &k = m_kinds[i];
        // Prometheus buckets are cumulative, so each le sample adds all lower buckets to its own.
        std::uint64_t cumulative = 0;
        for (size_t b = 0; b < bounds.size(); ++b) {
            cumulative += k.buckets[b].load(std::memory_order_relaxed);
            value(out,
                  QByteArray("kalvento_call_duration_seconds_bucket{call=\"") + kinds[i]
                          + "\",le=\"" + QByteArray::number(bounds[b], 'g', 6) + "\"}",
                  double(cumulative));
        }
        // +Inf and _count both come from calls, read after the buckets.
        const std::uint64_t calls = k.calls.load(std::memory_order_relaxed);
        value(out,
              QByteArray("kalvento_call_duration_seconds_bucket{call=\"") + kinds[i]
                      + "\",le=\"+Inf\"}",
              double(calls));
        // The sum is reported in seconds, converted from the microsecond total.
        value(out, "kalvento_call_duration_seconds_sum" + label(kinds[i]),
              double(k.micros.load(std::memory_order_relaxed)) / 1e6);
        value(out, "kalvento_call_duration_seconds_count" + label(kinds[i]), double(calls));
    }
    series(out, "kalvento_http_refused_total", "counter",
           "Requests refused by the HTTP layer before a call was read, by status.");
    for (int i = 0; i < 6; ++i)
        value(out, "kalvento_http_refused_total{status=\"" + QByteArray::number(refusedStatus[i])
                           + "\"}",
              double(m_refused[i].load(std::memory_order_relaxed)));

    series(out, "kalvento_ready", "gauge", "1 when the service answers calls (see /healthz).");
    value(out, "kalvento_ready", now.ready ? 1 : 0);
    series(out, "kalvento_sessions", "gauge", "Sessions kept now.");
    value(out, "kalvento_sessions", now.sessions);
    series(out, "kalvento_connections", "gauge", "Client connections open now.");
    value(out, "kalvento_connections", now.connections);
    series(out, "kalvento_pool_size", "gauge", "Most database connections the pool keeps.");
    value(out, "kalvento_pool_size", now.poolSize);
    series(out, "kalvento_pool_open", "gauge", "Database connections open now.");
    value(out, "kalvento_pool_open", now.poolOpen);
    series(out, "kalvento_pool_in_use", "gauge", "Database connections lent to calls now.");
    value(out, "kalvento_pool_in_use", now.poolInUse);
    series(out, "kalvento_pool_waiting", "gauge", "Calls waiting for a database connection.");
    value(out, "kalvento_pool_waiting", now.poolWaiting);
    series(out, "kalvento_start_time_seconds", "gauge", "When the service started (Unix time).");
    value(out, "kalvento_start_time_seconds", now.startTime);
    return out;
}

} // namespace kv
