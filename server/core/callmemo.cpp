/*
 * Remembers the answers of writing calls by owner and call id, so that a resent call gets the
 * first answer instead of running again. claim() either adds a running entry or finds an existing
 * one. Each Claim then ends in finish(), through keep() or its destructor, and finish() either
 * stores the answer or erases the entry, then wakes any waiters. Stored answers are queued oldest
 * first in m_order, and purge() trims from its front. One mutex guards the map, the list and the
 * byte count.
 */
#include "callmemo.h"

#include <QCryptographicHash>

namespace kv {

CallMemo::Claim::Claim(Claim &&other) noexcept
    : m_memo(other.m_memo), m_key(std::move(other.m_key)), m_repeated(other.m_repeated),
      m_conflict(other.m_conflict), m_done(other.m_done), m_answer(std::move(other.m_answer))
{
    // The moved-from claim must not finish the same entry again from its destructor.
    other.m_done = true;
}

CallMemo::Claim::~Claim()
{
    // Dropped without keep(): finishing with no answer erases the running entry, so a resend runs
    // afresh. Repeats and conflicts never own an entry.
    if (!m_done && !m_repeated && !m_conflict)
        m_memo->finish(m_key, nullptr);
}

void CallMemo::Claim::keep(Answer answer)
{
    if (m_done || m_repeated || m_conflict)
        return;
    m_done = true;
    m_memo->finish(m_key, &answer);
}

CallMemo::CallMemo() : CallMemo(Limits()) {}

CallMemo::CallMemo(Limits limits) : m_limits(limits) {}

CallMemo::~CallMemo() = default;

bool CallMemo::isWrite(const RtcRequest &request)
{
    const QString call = request.call.toUpper();
    return call == u"SUBMIT" || call == u"RUNSQL" || call == u"SYSFUNCTION" || call == u"PRINTLOG";
}

bool CallMemo::isCallId(const QByteArray &id)
{
    if (id.size() != 32)
        return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

QByteArray CallMemo::bodyDigest(QByteArrayView body)
{
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256);
}

CallMemo::Claim CallMemo::claim(const QByteArray &owner, const QByteArray &callId,
                                const QByteArray &digest)
{
    // The owner's part first and a separator no id contains: one client's ids never name
    // another client's answers.
    std::string key = owner.toStdString() + '\n' + callId.toStdString();
    Claim claim(this, key);
    std::unique_lock lock(m_mutex);
    purge(std::chrono::steady_clock::now());
    for (;;) {
        auto it = m_entries.find(key);
        if (it == m_entries.end()) {
            Entry e;
            e.digest = digest;
            // A running entry has no place in m_order yet; finish() gives it one only when it
            // stores an answer.
            e.order = m_order.end();
            m_entries.emplace(key, std::move(e));
            return claim;
        }
        // Another call under a used id: neither run it nor hand it the other call's answer.
        if (it->second.digest != digest) {
            claim.m_conflict = true;
            return claim;
        }
        if (!it->second.running) {
            claim.m_repeated = true;
            claim.m_answer = it->second.answer;
            return claim;
        }
        // The first sending is still running: its answer is this one's.
        m_changed.wait(lock);
    }
}

void CallMemo::finish(const std::string &key, Answer *answer)
{
    {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(key);
        if (it == m_entries.end())
            return;
        // The outcome counts two bytes per UTF-16 unit; a 1000-byte body with a 10-character
        // outcome counts 1020.
        const qint64 size = answer ? answer->body.size() + answer->outcome.size() * 2 : 0;
        if (!answer || size > m_limits.maxAnswerBytes) {
            // Not run to an answer, or too large to keep: a repeat runs again.
            m_entries.erase(it);
        } else {
            Entry &e = it->second;
            e.running = false;
            e.answer = std::move(*answer);
            e.at = std::chrono::steady_clock::now();
            e.order = m_order.insert(m_order.end(), key);
            m_bytes += size;
            purge(e.at);
        }
    }
    m_changed.notify_all();
}

void CallMemo::erase(std::unordered_map<std::string, Entry>::iterator it)
{
    // Uses the same formula finish() added with, keeping m_bytes the sum over answered entries.
    m_bytes -= it->second.answer.body.size() + it->second.answer.outcome.size() * 2;
    m_order.erase(it->second.order);
    m_entries.erase(it);
}

void CallMemo::purge(std::chrono::steady_clock::time_point now)
{
    while (!m_order.empty()) {
        auto it = m_entries.find(m_order.front());
        // The front is the oldest answered entry. Purging stops at the first entry within every
        // bound, since entries behind it are younger.
        const bool over = int(m_order.size()) > m_limits.maxEntries || m_bytes > m_limits.maxBytes
                          || now - it->second.at > m_limits.keep;
        if (!over)
            break;
        erase(it);
    }
}

int CallMemo::size()
{
    std::lock_guard lock(m_mutex);
    return int(m_order.size());
}

qint64 CallMemo::bytes()
{
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

} // namespace kv
