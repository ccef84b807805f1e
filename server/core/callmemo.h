#pragma once

#include "rtccodec.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kv {

/// The answers of writing calls ("SUBMIT", "RUNSQL", "sysfunction", "PRINTLOG"), remembered for a while by
/// the client's session and the call's id, so that a call the client sends again (its
/// connection closed before the answer came back) is answered with the first answer instead
/// of changing the data twice. Each answer is bound to a digest of the call's body: the same
/// id sent with another body is a different call, refused, never answered as done. A repeat
/// that arrives while the first is still running waits for it. Bounded in entries, bytes and
/// age; thread-safe.
class CallMemo
{
public:
    /// How much is remembered, and for how long.
    struct Limits
    {
        int maxEntries = 20000;                 ///< answers kept at most
        qint64 maxBytes = 16ll << 20;           ///< bytes of kept answers at most
        qint64 maxAnswerBytes = 64ll << 10;     ///< a larger answer is not kept
        std::chrono::seconds keep{15 * 60};     ///< age after which an answer is forgotten
    };

    /// An answer as it went out.
    struct Answer
    {
        QByteArray body;  ///< the reply body (compressed)
        QString outcome;  ///< as logged
        qint64 rows = -1; ///< as logged
    };

    /// The caller's hold on one call: either the first answer (the call ran before) or the
    /// duty to run it and keep its answer. Dropped without keep(), the call counts as not run.
    class Claim
    {
    public:
        Claim(Claim &&other) noexcept;
        Claim &operator=(Claim &&) = delete;
        ~Claim();
        /// The first answer when the call ran before; nullptr when the caller runs it now.
        const Answer *repeated() const { return m_repeated ? &m_answer : nullptr; }
        /// Whether the id was used before by a call with another body: the caller neither
        /// runs this one nor keeps an answer.
        bool conflicts() const { return m_conflict; }
        /// Keeps the answer of the call the caller ran.
        void keep(Answer answer);

    private:
        friend class CallMemo;
        Claim(CallMemo *memo, std::string key) : m_memo(memo), m_key(std::move(key)) {}
        CallMemo *m_memo;
        std::string m_key;
        bool m_repeated = false;
        bool m_conflict = false;
        bool m_done = false;
        Answer m_answer;
    };

    /// A memory with the default bounds.
    CallMemo();
    /// A memory with the given bounds.
    explicit CallMemo(Limits limits);
    ~CallMemo();

    /// Whether a repeat of the call would change data again.
    static bool isWrite(const RtcRequest &request);
    /// Whether `id` is a call id as clients send it: 32 lowercase hexadecimal digits.
    static bool isCallId(const QByteArray &id);

    /// The digest a call's body is remembered by (SHA-256 of the body as received).
    static QByteArray bodyDigest(QByteArrayView body);

    /// Claims the call `callId` of `owner` (the session id, or the peer for a call without
    /// one) whose body has `digest`. Waits while the same call is running in another
    /// worker; a call of another digest under that id conflicts at once.
    Claim claim(const QByteArray &owner, const QByteArray &callId, const QByteArray &digest);

    /// Answers kept now.
    int size();
    /// Bytes of answers kept now.
    qint64 bytes();

private:
    struct Entry
    {
        bool running = true;
        QByteArray digest;
        Answer answer;
        std::chrono::steady_clock::time_point at;
        std::list<std::string>::iterator order;
    };
    void finish(const std::string &key, Answer *answer);
    void purge(std::chrono::steady_clock::time_point now);
    void erase(std::unordered_map<std::string, Entry>::iterator it);

    Limits m_limits;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unordered_map<std::string, Entry> m_entries;
    std::list<std::string> m_order; // answered entries, oldest first
    qint64 m_bytes = 0;
};

} // namespace kv
