#include "httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;

const char *reason(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

bool sameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i]))
            != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool isTokenChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
           || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::string peerOf(const sockaddr_storage &addr)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (addr.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&addr);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
            inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
    return text;
}

} // namespace

HttpHeadParse parseHttpHead(std::string_view text)
{
    HttpHeadParse p;
    auto refuse = [&](int status, const char *why) {
        p.status = status;
        p.why = why;
        return p;
    };
    if (text.find('\0') != std::string_view::npos)
        return refuse(400, "NUL in request head");
    size_t lineEnd = text.find("\r\n");
    std::string_view line = text.substr(0, lineEnd);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos
        || line.find(' ', sp2 + 1) != std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1)
        return refuse(400, "malformed request line");
    p.head.method = std::string(line.substr(0, sp1));
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (version == "HTTP/1.0")
        p.keepAlive = false;
    else if (version != "HTTP/1.1")
        return refuse(400, "unsupported HTTP version");
    for (char c : p.head.method) {
        if (!isTokenChar(c))
            return refuse(400, "malformed method");
    }
    if (const size_t q = target.find('?'); q != std::string_view::npos)
        target = target.substr(0, q);
    p.head.path = std::string(target);

    int lengths = 0;
    bool transferEncoding = false;
    size_t at = lineEnd == std::string_view::npos ? text.size() : lineEnd + 2;
    int count = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string_view::npos)
            end = text.size();
        line = text.substr(at, end - at);
        at = end + 2;
        if (++count > 100)
            return refuse(431, "too many header fields");
        if (line.find_first_of("\r\n") != std::string_view::npos)
            return refuse(400, "bare CR or LF in a header");
        if (line.empty() || line.front() == ' ' || line.front() == '\t')
            return refuse(400, "folded or empty header line");
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return refuse(400, "malformed header line");
        const std::string_view name = line.substr(0, colon);
        for (char c : name) {
            if (!isTokenChar(c))
                return refuse(400, "malformed header name");
        }
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (sameText(name, "Content-Length")) {
            if (++lengths > 1)
                return refuse(400, "more than one Content-Length");
            if (value.empty() || value.size() > 18
                || !std::all_of(value.begin(), value.end(),
                                [](char c) { return c >= '0' && c <= '9'; })) {
                if (!value.empty() && value.size() > 18
                    && std::all_of(value.begin(), value.end(),
                                   [](char c) { return c >= '0' && c <= '9'; }))
                    return refuse(413, "request body too large");
                return refuse(400, "Content-Length is not a plain number");
            }
            p.head.contentLength = std::stoll(std::string(value));
        } else if (sameText(name, "Transfer-Encoding")) {
            transferEncoding = true;
        } else if (sameText(name, "X-Kv-Session")) {
            if (!p.head.session.empty())
                return refuse(400, "more than one session header");
            p.head.session = std::string(value);
        } else if (sameText(name, "X-Kv-Call")) {
            if (!p.head.callId.empty())
                return refuse(400, "more than one call id header");
            p.head.callId = std::string(value);
        } else if (sameText(name, "X-Kv-Stream")) {
            p.head.takesStream = value == "1";
        } else if (sameText(name, "Connection")) {
            if (sameText(value, "close"))
                p.keepAlive = false;
            else if (sameText(value, "keep-alive"))
                p.keepAlive = true;
        } else if (sameText(name, "Expect")) {
            if (!sameText(value, "100-continue"))
                return refuse(400, "unsupported expectation"); // 417 would do as well
            p.expectContinue = true;
        }
    }
    if (version == "HTTP/1.0")
        p.head.takesStream = false; // no chunked replies for it
    if (transferEncoding)
        return refuse(400, lengths > 0 ? "Transfer-Encoding together with Content-Length"
                                       : "chunked requests are not accepted");
    if (p.head.method == "POST" && lengths == 0)
        return refuse(411, "Content-Length required");
    return p;
}

namespace {

/// Marks a reply whose body is sent in chunks as it is produced.
constexpr long long chunkedBody = -1;

std::string responseHead(int status, const HttpCallResponse *res, long long bodySize,
                         bool keepAlive, const HttpLimits &limits, int servedLeft)
{
    std::string h;
    h.reserve(256);
    h += "HTTP/1.1 ";
    h += std::to_string(status);
    h += ' ';
    h += reason(status);
    if (bodySize == chunkedBody) {
        h += "\r\nTransfer-Encoding: chunked";
    } else {
        h += "\r\nContent-Length: ";
        h += std::to_string(bodySize);
    }
    if (res) {
        h += "\r\nContent-Type: ";
        h += res->contentType;
        for (const auto &[name, value] : res->headers) {
            h += "\r\n";
            h += name;
            h += ": ";
            h += value;
        }
    }
    if (keepAlive) {
        h += "\r\nConnection: keep-alive\r\nKeep-Alive: timeout=";
        h += std::to_string(std::max<long long>(1, limits.idleTimeout.count() / 1000));
        h += ", max=";
        h += std::to_string(std::max(servedLeft, 0));
    } else {
        h += "\r\nConnection: close";
    }
    h += "\r\n\r\n";
    return h;
}

} // namespace

struct HttpServer::Impl
{
    enum class State { Handshake, Reading, Busy, Draining };

    struct Loop;

    /// One client connection.
    ///
    /// Lifetime: a connection is made and deleted only by the event thread of its loop
    /// (`acceptAll`, `closeConn`; deletion waits for the end of the batch of events, so that
    /// a later event of the same batch never meets a new connection at the same address).
    /// Who may touch it:
    /// - the event thread, while it is not Busy and not `arming`;
    /// - exactly one worker, from the moment the event thread queues its job (state Busy)
    ///   until the worker hands it back, either by re-arming its watch (`arming` set, then
    ///   Reading, then `arming` cleared) or by putting it on its loop's `returned` list.
    ///   From that moment the event thread may close and delete it at any time: the worker
    ///   must not read the connection again, not even `loop` (take it before handing back).
    struct Conn
    {
        Loop *loop = nullptr;
        int fd = -1;
        SSL *ssl = nullptr;
        std::string peer;
        /// Busy while a worker has it; the worker hands it back by setting Reading and
        /// re-arming the watch itself (`arming` is set until it has done so).
        std::atomic<State> state{State::Reading};
        std::atomic<bool> arming{false};
        std::string in;
        size_t headEnd = 0;          ///< 0 until the head has arrived
        HttpHead head;
        HttpAdmission admission;
        bool keepAlive = true;
        bool inRequest = false;      ///< a request's first byte has arrived
        bool peerDone = false;       ///< the client half-closed; what it sent is still answered
        bool trusted = false;
        bool wantOut = false;        ///< waiting for writability (TLS handshake)
        int served = 0;
        long long drained = 0;
        bool counted = true;         ///< in its peer's count and the total (under peerMutex)
        Clock::time_point deadline;
        Clock::time_point lastActive;
        /// Since when it has been asked for a whole request: accepted, or its last reply
        /// written (a stranger past the grace from here may make room for a neighbour).
        Clock::time_point phaseStart;
    };

    /// An accepted connection waiting for room under the bounds (not read, not counted).
    struct Waiting
    {
        int fd;
        Loop *loop;
        Clock::time_point since;
        bool evicting = false; ///< a connection was closed for it (retried each sweep)
    };

    struct Job
    {
        Conn *conn;
        HttpCallRequest request;
    };

    HttpLimits limits;
    std::string path;
    Admit admit;
    Handler handler;
    Refused refused;

    SSL_CTX *tls = nullptr;
    int listenFd = -1;

    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<std::thread> workers;
    std::atomic<bool> stopping{false};
    /// Set by stopAccepting: no new connections, no keep-alive; what is in flight finishes.
    std::atomic<bool> draining{false};
    std::atomic<int> listenersLeft{0}; ///< event threads still watching the listening socket
    std::mutex drainMutex;
    std::condition_variable drainCv;
    /// Requests queued or being answered (a worker's whole turn on a connection).
    std::atomic<int> inFlight{0};
    std::unordered_set<std::string> getPaths; ///< answered to GET besides the calls' path

    /// No further request on a connection once the server stops or drains.
    bool ending() const { return stopping || draining; }
    bool started = false;
    int lingerMs = 1; ///< how long a worker waits for a signed-in client's next call

    // Connections per address and in total; changed when one opens or closes.
    std::mutex peerMutex;
    std::unordered_map<std::string, int> perPeer;
    std::atomic<int> connectionCount{0};
    /// The waiting room: per address, first come first in (under peerMutex).
    std::unordered_map<std::string, std::deque<Waiting>> waiting;
    std::atomic<int> waitingCount{0};

    bool roomFor(const std::string &peer)
    {
        const auto it = perPeer.find(peer);
        return connectionCount < limits.maxConnections
               && (it == perPeer.end() || it->second < limits.maxConnectionsPerPeer);
    }

    /// Lets waiting connections in while there is room: first the address whose connection
    /// just went, then the others, longest waiting first. Under peerMutex.
    void admitWaiting(const std::string &freed)
    {
        if (waiting.empty())
            return;
        auto letIn = [&](std::unordered_map<std::string, std::deque<Waiting>>::iterator it) {
            Waiting w = it->second.front();
            it->second.pop_front();
            ++perPeer[it->first];
            ++connectionCount;
            --waitingCount;
            w.loop->adopt(w.fd, it->first, w.since);
            if (it->second.empty())
                waiting.erase(it);
        };
        if (auto it = waiting.find(freed); it != waiting.end() && roomFor(freed))
            letIn(it);
        while (!waiting.empty() && connectionCount < limits.maxConnections) {
            auto best = waiting.end();
            for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                if (roomFor(it->first)
                    && (best == waiting.end() || it->second.front().since < best->second.front().since))
                    best = it;
            }
            if (best == waiting.end())
                break;
            letIn(best);
        }
    }

    // Work queues: requests of trusted connections first; strangers may hold at most
    // workers - reservedWorkers workers at a time.
    std::mutex queueMutex;
    std::condition_variable queueCv;
    std::deque<Job> trustedJobs;
    std::deque<Job> strangerJobs;
    int strangersRunning = 0;


    ~Impl()
    {
        if (tls)
            SSL_CTX_free(tls);
        if (listenFd >= 0)
            ::close(listenFd);
    }

    /// One event thread and the connections it owns. Several share the listening socket;
    /// the kernel hands each new connection to one of them.
    struct Loop
    {
        Impl &s;
        int epollFd = -1;
        int wakeFd = -1;
        bool acceptPaused = false;
        bool leftListener = false; ///< no longer watching the listening socket (draining)
        Clock::time_point acceptResume;
        std::thread thread;
        std::unordered_set<Conn *> conns;
        std::vector<Conn *> closed; ///< closed in this batch of events, deleted after it
        std::mutex returnMutex;
        std::vector<std::pair<Conn *, bool>> returned; // (connection, close it)
        struct Adopted { int fd; std::string peer; Clock::time_point since; };
        std::vector<Adopted> adopted; ///< let in from the waiting room, already counted

        /// Hands this loop a connection let in from the waiting room (any thread).
        void adopt(int fd, const std::string &peer, Clock::time_point since)
        {
            {
                std::lock_guard lock(returnMutex);
                adopted.push_back({fd, peer, since});
            }
            wake();
        }

        explicit Loop(Impl &server) : s(server)
        {
            epollFd = ::epoll_create1(EPOLL_CLOEXEC);
            wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = &wakeFd;
            epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev);
            listen();
        }
        ~Loop()
        {
            ::close(epollFd);
            ::close(wakeFd);
        }

        void listen()
        {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLEXCLUSIVE;
            ev.data.ptr = nullptr;
            epoll_ctl(epollFd, EPOLL_CTL_ADD, s.listenFd, &ev);
        }

        void wake()
        {
            const uint64_t one = 1;
            (void)!::write(wakeFd, &one, sizeof one);
        }


        void watch(Conn *c, int op)
        {
            epoll_event ev{};
            // One event at a time: the watch is armed again once the event has been handled (by
            // this thread, or by the worker that answered the request).
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT | (c->wantOut ? unsigned(EPOLLOUT) : 0u);
            ev.data.ptr = c;
            epoll_ctl(epollFd, op, c->fd, &ev);
        }

        void closeConn(Conn *c)
        {
            epoll_ctl(epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
            if (c->ssl)
                SSL_free(c->ssl);
            c->ssl = nullptr;
            ::close(c->fd);
            uncount(c);
            conns.erase(c);
            closed.push_back(c);
        }

        /// Deletes the connections closed during a batch of events (see Conn).
        void bury()
        {
            for (Conn *c : closed)
                delete c;
            closed.clear();
        }

        /// Takes the connection off its peer's count and the total, once, and lets a waiting
        /// connection into the room.
        void uncount(Conn *c)
        {
            std::lock_guard lock(s.peerMutex);
            if (!c->counted)
                return;
            c->counted = false;
            if (auto it = s.perPeer.find(c->peer); it != s.perPeer.end() && --it->second <= 0)
                s.perPeer.erase(it);
            --s.connectionCount;
            s.admitWaiting(c->peer);
        }

        /// Best-effort write without blocking (small refusals from the event thread).
        void sendNow(Conn *c, const std::string &bytes)
        {
            if (c->ssl) {
                if (c->state != State::Handshake)
                    SSL_write(c->ssl, bytes.data(), int(bytes.size()));
                return;
            }
            (void)!::send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }

        /// Answers a refusal and closes the connection after a short drain, so that the client
        /// reads the answer instead of a reset caused by the body left unread.
        void refuse(Conn *c, int status, const std::string &why)
        {
            HttpCallResponse res;
            res.body = why;
            sendNow(c, responseHead(status, &res, (long long)why.size(), false, s.limits, 0) + why);
            if (s.refused)
                s.refused(status, c->peer);
            if (c->ssl) {
                closeConn(c);
                return;
            }
            ::shutdown(c->fd, SHUT_WR);
            c->state = State::Draining;
            c->in.clear();
            c->in.shrink_to_fit();
            c->deadline = Clock::now() + std::chrono::seconds(2);
        }

        void acceptAll()
        {
            for (;;) {
                sockaddr_storage addr{};
                socklen_t len = sizeof addr;
                const int fd = ::accept4(s.listenFd, reinterpret_cast<sockaddr *>(&addr), &len,
                                         SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        // Out of descriptors: stop accepting for a moment instead of spinning.
                        epoll_ctl(epollFd, EPOLL_CTL_DEL, s.listenFd, nullptr);
                        acceptPaused = true;
                        acceptResume = Clock::now() + std::chrono::milliseconds(100);
                    }
                    return;
                }
                std::string peer = peerOf(addr);
                const auto now = Clock::now();
                enum { Enter, Wait, Refuse } verdict = Refuse;
                {
                    std::lock_guard lock(s.peerMutex);
                    if (s.roomFor(peer)) {
                        ++s.perPeer[peer];
                        ++s.connectionCount;
                        verdict = Enter;
                    } else if (s.waitingCount < s.limits.maxWaiting) {
                        auto &line = s.waiting[peer];
                        if (int(line.size()) < s.limits.maxWaitingPerPeer) {
                            line.push_back({fd, this, now});
                            ++s.waitingCount;
                            verdict = Wait;
                        } else if (line.empty()) {
                            s.waiting.erase(peer);
                        }
                    }
                }
                if (verdict == Refuse) {
                    refuseAtDoor(fd, peer);
                    continue;
                }
                if (verdict == Wait) {
                    // Room may be made here (idle strangers, tricklers of that address); else
                    // the other event threads look at theirs.
                    if (!makeRoom())
                        for (auto &other : s.loops)
                            if (other.get() != this)
                                other->wake();
                    continue;
                }
                enter(fd, std::move(peer), now);
            }
        }

        /// Bytes of replies written to the connection that its client has not taken yet.
        static int unreadReplies(const Conn *c)
        {
            int queued = 0;
            return ::ioctl(c->fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
        }

        /// Answers 503 to a connection that found no room, without reading it.
        void refuseAtDoor(int fd, const std::string &peer)
        {
            static const std::string busy = "HTTP/1.1 503 Service Unavailable\r\n"
                                            "Content-Length: 0\r\nConnection: close\r\n\r\n";
            if (!s.tls)
                (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            if (s.refused)
                s.refused(503, peer);
        }

        /// A connection with room (counted already) starts being read.
        void enter(int fd, std::string peer, Clock::time_point since)
        {
            int yes = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            auto *c = new Conn;
            c->fd = fd;
            c->peer = std::move(peer);
            (void)since;
            c->lastActive = c->phaseStart = Clock::now();
            c->deadline = c->lastActive + s.limits.idleTimeout;
            c->loop = this;
            if (s.tls) {
                c->ssl = SSL_new(s.tls);
                SSL_set_fd(c->ssl, fd);
                SSL_set_accept_state(c->ssl);
                c->state = State::Handshake;
            }
            conns.insert(c);
            watch(c, EPOLL_CTL_ADD);
        }

        void takeAdopted()
        {
            std::vector<Adopted> in;
            {
                std::lock_guard lock(returnMutex);
                in.swap(adopted);
            }
            for (Adopted &a : in) {
                if (s.stopping) {
                    ::close(a.fd);
                    std::lock_guard lock(s.peerMutex);
                    if (auto it = s.perPeer.find(a.peer); it != s.perPeer.end() && --it->second <= 0)
                        s.perPeer.erase(it);
                    --s.connectionCount;
                    continue;
                }
                enter(a.fd, std::move(a.peer), a.since);
            }
        }

        /// Whether a connection may be closed to make room for a waiting one: it has never
        /// carried a signed-in call, is not being served and has had the grace to send a
        /// whole request (a client that connected a moment ago is not pushed out by the next).
        bool evictable(const Conn *c, Clock::time_point now) const
        {
            return idle(c) && !c->trusted && now - c->phaseStart >= s.limits.strangerGrace;
        }

        /// Closes connections of this loop to make room for waiting ones: for one waiting at
        /// its address's bound, that address's stalest stranger past the grace; for one
        /// waiting for the total, the least recently active stranger. True when it closed one.
        bool makeRoom()
        {
            const auto now = Clock::now();
            std::unordered_map<std::string, int> wantOf; // address -> connections wanted
            int wantAny = 0;
            {
                std::lock_guard lock(s.peerMutex);
                for (auto &[peer, line] : s.waiting) {
                    const auto it = s.perPeer.find(peer);
                    const bool peerFull = it != s.perPeer.end()
                            && it->second >= s.limits.maxConnectionsPerPeer;
                    for (const Waiting &w : line) {
                        if (w.evicting)
                            continue;
                        if (peerFull)
                            ++wantOf[peer];
                        else if (s.connectionCount >= s.limits.maxConnections)
                            ++wantAny;
                    }
                }
            }
            if (wantOf.empty() && wantAny == 0)
                return false;
            std::unordered_map<std::string, std::vector<Conn *>> ofPeer;
            std::vector<Conn *> any;
            for (Conn *c : conns) {
                if (wantOf.count(c->peer) && evictable(c, now))
                    ofPeer[c->peer].push_back(c);
                if (wantAny > 0 && evictable(c, now))
                    any.push_back(c);
            }
            std::vector<Conn *> victims;
            auto mark = [&](const std::string *peer) {
                std::lock_guard lock(s.peerMutex);
                for (auto &[p, line] : s.waiting) {
                    if (peer && p != *peer)
                        continue;
                    for (Waiting &w : line) {
                        if (!w.evicting) {
                            w.evicting = true;
                            return true;
                        }
                    }
                }
                return false;
            };
            for (auto &[peer, list] : ofPeer) {
                std::sort(list.begin(), list.end(), [](const Conn *a, const Conn *b) {
                    return a->phaseStart < b->phaseStart;
                });
                const size_t n = std::min(list.size(), size_t(wantOf[peer]));
                for (size_t i = 0; i < n && mark(&peer); ++i)
                    victims.push_back(list[i]);
            }
            if (wantAny > 0) {
                std::sort(any.begin(), any.end(), [](const Conn *a, const Conn *b) {
                    return a->lastActive < b->lastActive;
                });
                int taken = 0;
                for (Conn *c : any) {
                    if (taken == wantAny)
                        break;
                    if (std::find(victims.begin(), victims.end(), c) != victims.end())
                        continue;
                    if (!mark(nullptr))
                        break;
                    victims.push_back(c);
                    ++taken;
                }
            }
            for (Conn *c : victims)
                closeConn(c); // its count goes to a waiting connection (uncount)
            return !victims.empty();
        }

        /// Waiting connections of this loop past their deadline get 503; the others may be
        /// made room for again.
        void sweepWaiting(Clock::time_point now)
        {
            std::vector<std::pair<int, std::string>> late;
            {
                std::lock_guard lock(s.peerMutex);
                for (auto it = s.waiting.begin(); it != s.waiting.end();) {
                    auto &line = it->second;
                    for (auto w = line.begin(); w != line.end();) {
                        w->evicting = false;
                        if (w->loop == this
                            && (s.draining || now - w->since >= s.limits.waitDeadline)) {
                            late.emplace_back(w->fd, it->first);
                            w = line.erase(w);
                            --s.waitingCount;
                        } else {
                            ++w;
                        }
                    }
                    it = line.empty() ? s.waiting.erase(it) : std::next(it);
                }
            }
            for (auto &[fd, peer] : late)
                refuseAtDoor(fd, peer);
            makeRoom();
        }

        /// Reads what the socket has, within what the request may still need.
        void onReadable(Conn *c)
        {
            const auto now = Clock::now();
            if (c->state == State::Draining) {
                char buf[16384];
                for (;;) {
                    const ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0 && (c->drained += n) < 1024 * 1024)
                        continue;
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                        return;
                    closeConn(c);
                    return;
                }
            }
            if (c->state == State::Handshake) {
                const int r = SSL_accept(c->ssl);
                if (r == 1) {
                    c->state = State::Reading;
                    c->wantOut = false;
                } else {
                    const int err = SSL_get_error(c->ssl, r);
                    ERR_clear_error();
                    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                        c->wantOut = err == SSL_ERROR_WANT_WRITE;
                        return;
                    }
                    closeConn(c);
                    return;
                }
            }
            for (;;) {
                // Room: the head up to its bound, then exactly the announced body.
                const size_t goal = c->headEnd == 0
                        ? size_t(s.limits.maxHeaderBytes) + 1
                        : c->headEnd + size_t(c->head.contentLength);
                if (c->in.size() >= goal)
                    break;
                const size_t want = goal - c->in.size();
                const size_t chunk = std::min<size_t>(want, 65536);
                const size_t old = c->in.size();
                c->in.resize(old + chunk);
                ssize_t n;
                if (c->ssl) {
                    n = SSL_read(c->ssl, c->in.data() + old, int(chunk));
                    if (n <= 0) {
                        const int err = SSL_get_error(c->ssl, int(n));
                        ERR_clear_error();
                        c->in.resize(old);
                        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
                            break;
                        closeConn(c);
                        return;
                    }
                } else {
                    n = ::recv(c->fd, c->in.data() + old, chunk, MSG_DONTWAIT);
                    if (n <= 0) {
                        c->in.resize(old);
                        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                            break;
                        closeConn(c);
                        return;
                    }
                }
                c->in.resize(old + size_t(n));
                c->lastActive = now;
                if (!c->inRequest) {
                    c->inRequest = true;
                    c->deadline = now + s.limits.requestDeadline;
                }
                if (!progress(c, old))
                    return;
            }
        }

        /// Looks at what has arrived; false when the connection was handed on or closed.
        bool progress(Conn *c, size_t searchFrom)
        {
            if (c->headEnd == 0) {
                const size_t from = searchFrom >= 3 ? searchFrom - 3 : 0;
                const size_t end = c->in.find("\r\n\r\n", from);
                if (end == std::string::npos) {
                    if (c->in.size() > size_t(s.limits.maxHeaderBytes)) {
                        refuse(c, 431, "request head too large");
                        return false;
                    }
                    return true;
                }
                if (end + 4 > size_t(s.limits.maxHeaderBytes) + 4) {
                    refuse(c, 431, "request head too large");
                    return false;
                }
                HttpHeadParse p = parseHttpHead(std::string_view(c->in).substr(0, end));
                if (p.status) {
                    refuse(c, p.status, p.why);
                    return false;
                }
                c->head = std::move(p.head);
                c->head.peer = c->peer;
                c->keepAlive = p.keepAlive;
                c->headEnd = end + 4;
                const bool side = c->head.method == "GET" && s.getPaths.count(c->head.path);
                if (!side && (c->head.method != "POST" || c->head.path != s.path)) {
                    const bool ours = c->head.path == s.path || s.getPaths.count(c->head.path);
                    HttpCallResponse res;
                    if (ours)
                        res.headers.emplace_back("Allow", c->head.path == s.path ? "POST" : "GET");
                    sendNow(c, responseHead(ours ? 405 : 404, &res, 0, false, s.limits, 0));
                    if (s.refused)
                        s.refused(ours ? 405 : 404, c->peer);
                    ::shutdown(c->fd, SHUT_WR);
                    c->state = State::Draining;
                    c->in.clear();
                    c->deadline = Clock::now() + std::chrono::seconds(2);
                    return false;
                }
                c->admission = s.admit(c->head);
                if (c->admission.trusted)
                    c->trusted = true;
                if (c->admission.status) {
                    refuse(c, c->admission.status, c->admission.statusBody);
                    return false;
                }
                if (c->head.contentLength > c->admission.maxBody) {
                    refuse(c, 413, "request body too large");
                    return false;
                }
                // The body's room is set aside once: no doubling beyond what was announced.
                c->in.reserve(c->headEnd + size_t(c->head.contentLength));
                if (p.expectContinue && c->in.size() < c->headEnd + size_t(c->head.contentLength))
                    sendNow(c, "HTTP/1.1 100 Continue\r\n\r\n");
            }
            const size_t total = c->headEnd + size_t(c->head.contentLength);
            if (c->in.size() < total)
                return true;
            if (!c->trusted && unreadReplies(c) > s.limits.maxStrangerUnread) {
                // A stranger pipelining calls without reading their answers: no more are
                // produced for it (a worker would only wait on its full socket).
                if (s.refused)
                    s.refused(503, c->peer);
                closeConn(c);
                return false;
            }
            Job job{c, {}};
            job.request.head = std::move(c->head);
            job.request.context = std::move(c->admission.context);
            if (c->in.size() == total) {
                job.request.body = std::move(c->in);
                job.request.body.erase(0, c->headEnd);
                c->in = std::string();
            } else {
                job.request.body = c->in.substr(c->headEnd, size_t(job.request.head.contentLength));
                c->in.erase(0, total);
            }
            c->headEnd = 0;
            c->state = State::Busy; // its watch is disarmed (one-shot) until the reply is out
            ++s.inFlight;
            {
                std::lock_guard lock(s.queueMutex);
                (c->trusted ? s.trustedJobs : s.strangerJobs).push_back(std::move(job));
            }
            s.queueCv.notify_one();
            return false;
        }

        void takeReturned()
        {
            std::vector<std::pair<Conn *, bool>> back;
            {
                std::lock_guard lock(returnMutex);
                back.swap(returned);
            }
            const auto now = Clock::now();
            for (auto [c, close] : back) {
                if (close || s.stopping) {
                    closeConn(c);
                    continue;
                }
                // A connection with bytes already here (a pipelined request, or TLS records
                // read ahead), handed back through the queue.
                c->state = State::Reading;
                c->lastActive = c->phaseStart = now;
                c->inRequest = !c->in.empty();
                c->deadline = now + (c->inRequest ? s.limits.requestDeadline : s.limits.idleTimeout);
                if (!c->in.empty() && !progress(c, 0))
                    continue;
                if (c->ssl && SSL_pending(c->ssl) > 0)
                    onReadable(c);
                if (conns.count(c) && c->state != State::Busy)
                    watch(c, EPOLL_CTL_MOD);
            }
        }

        /// Whether the event thread may act on the connection now (not with a worker, not
        /// being handed back by one).
        static bool idle(const Conn *c)
        {
            return c->state != State::Busy && !c->arming;
        }

        /// While draining: the listening socket is left (once) and connections with no
        /// request under way are closed; those with one finish it.
        void drainStep()
        {
            if (!s.draining)
                return;
            if (!leftListener) {
                leftListener = true;
                acceptPaused = false;
                epoll_ctl(epollFd, EPOLL_CTL_DEL, s.listenFd, nullptr);
                std::lock_guard lock(s.drainMutex);
                --s.listenersLeft;
                s.drainCv.notify_all();
            }
            std::vector<Conn *> quiet;
            for (Conn *c : conns) {
                if (idle(c) && c->state != State::Draining
                    && (c->state == State::Handshake || !c->inRequest))
                    quiet.push_back(c);
            }
            for (Conn *c : quiet)
                closeConn(c);
        }

        void sweep()
        {
            const auto now = Clock::now();
            drainStep();
            if (s.waitingCount > 0)
                sweepWaiting(now);
            if (acceptPaused && now >= acceptResume && !s.draining) {
                acceptPaused = false;
                listen();
            }
            std::vector<Conn *> late;
            for (Conn *c : conns) {
                if (idle(c) && now >= c->deadline)
                    late.push_back(c);
            }
            for (Conn *c : late) {
                // A request that did not arrive whole in time is answered 408; an idle
                // connection is closed without a word.
                if (c->state == State::Reading && c->inRequest)
                    refuse(c, 408, "request not received in time");
                else
                    closeConn(c);
            }
        }

        void eventLoop()
        {
            epoll_event events[256];
            auto lastSweep = Clock::now();
            while (!s.stopping) {
                const int n = epoll_wait(epollFd, events, 256, 100);
                for (int i = 0; i < n; ++i) {
                    void *p = events[i].data.ptr;
                    if (p == nullptr) {
                        if (!leftListener)
                            acceptAll();
                    } else if (p == &wakeFd) {
                        uint64_t v;
                        (void)!::read(wakeFd, &v, sizeof v);
                        takeReturned();
                        takeAdopted();
                        drainStep();
                        if (s.waitingCount > 0)
                            makeRoom();
                    } else {
                        Conn *c = static_cast<Conn *>(p);
                        if (!conns.count(c) || c->state == State::Busy)
                            continue;
                        if (c->arming) {
                            // The worker is just handing it back: the event will come again.
                            watch(c, EPOLL_CTL_MOD);
                            continue;
                        }
                        onReadable(c);
                        if (conns.count(c) && c->state != State::Busy)
                            watch(c, EPOLL_CTL_MOD);
                    }
                }
                const auto now = Clock::now();
                if (now - lastSweep >= std::chrono::milliseconds(100)) {
                    lastSweep = now;
                    sweep();
                }
                bury();
            }
            takeReturned();
            bury();
        }
    };

    // ---- workers -------------------------------------------------------------------

    /// Waits until a reply's socket takes more, before the reply's deadline and before the
    /// stall bound: a client that takes nothing for `writeStall` loses its reply and its
    /// connection, so that it holds a worker (and the call's database connection) for that
    /// long at most, not for the whole write deadline.
    bool waitFor(int fd, short events, Clock::time_point deadline)
    {
        deadline = std::min(deadline, Clock::now() + limits.writeStall);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd pfd{fd, events, 0};
            const int r = ::poll(&pfd, 1, int(std::min<long long>(left.count(), 1000)));
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
            if (stopping)
                return false;
        }
    }

    /// Writes the whole reply before the write deadline; false when it could not.
    bool writeAll(Conn *c, const std::string &head, const std::string &body)
    {
        return writeAll(c, head, body, Clock::now() + limits.writeDeadline);
    }

    /// Writes head and body before the deadline; false when it could not.
    bool writeAll(Conn *c, const std::string &head, const std::string &body,
                  Clock::time_point deadline)
    {
        if (c->ssl) {
            auto put = [&](const char *p, size_t n) {
                while (n > 0) {
                    const int w = SSL_write(c->ssl, p, int(std::min<size_t>(n, 1 << 30)));
                    if (w > 0) {
                        p += w;
                        n -= size_t(w);
                        continue;
                    }
                    const int err = SSL_get_error(c->ssl, w);
                    ERR_clear_error();
                    if (err == SSL_ERROR_WANT_WRITE) {
                        if (!waitFor(c->fd, POLLOUT, deadline))
                            return false;
                    } else if (err == SSL_ERROR_WANT_READ) {
                        if (!waitFor(c->fd, POLLIN, deadline))
                            return false;
                    } else {
                        return false;
                    }
                }
                return true;
            };
            if (body.size() < 16384)
                return put((head + body).data(), head.size() + body.size());
            return put(head.data(), head.size()) && put(body.data(), body.size());
        }
        size_t done = 0;
        const size_t total = head.size() + body.size();
        while (done < total) {
            iovec iov[2];
            int count = 0;
            if (done < head.size()) {
                iov[count++] = {const_cast<char *>(head.data()) + done, head.size() - done};
                iov[count++] = {const_cast<char *>(body.data()), body.size()};
            } else {
                const size_t off = done - head.size();
                iov[count++] = {const_cast<char *>(body.data()) + off, body.size() - off};
            }
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = size_t(count);
            const ssize_t w = ::sendmsg(c->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                done += size_t(w);
                continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (!waitFor(c->fd, POLLOUT, deadline))
                    return false;
                continue;
            }
            return false;
        }
        return true;
    }

    /// A signed-in client on a kept-alive connection usually sends its next call at once:
    /// the worker that answered takes it itself when it is whole, sparing the hand-over
    /// through the event thread: first a request already in the connection's buffer (sent
    /// right behind the last one), else what arrives within a moment. Anything else (a part
    /// of a request, a refusal, a stranger) goes back to the event thread with every byte
    /// read so far kept in order behind the bytes that were there: a request is only ever
    /// read from where the one before it ended.
    bool nextRequestHere(Conn *c, Job &job)
    {
        if (c->ssl || !c->trusted || ending())
            return false;
        const size_t headRoom = size_t(limits.maxHeaderBytes) + 1;
        size_t end = c->in.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (c->peerDone || c->in.size() >= headRoom)
                return false;
            pollfd pfd{c->fd, POLLIN, 0};
            if (::poll(&pfd, 1, lingerMs) <= 0)
                return false;
            const size_t old = c->in.size();
            c->in.resize(headRoom);
            const ssize_t n = ::recv(c->fd, c->in.data() + old, headRoom - old, MSG_DONTWAIT);
            c->in.resize(old + (n > 0 ? size_t(n) : 0));
            if (n == 0)
                c->peerDone = true; // half-closed: requests already here are still answered
            if (n <= 0)
                return false;
            end = c->in.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
            if (end == std::string::npos)
                return false;
        }
        if (end + 4 > headRoom + 3)
            return false; // the event thread refuses it
        HttpHeadParse p = parseHttpHead(std::string_view(c->in).substr(0, end));
        if (p.status || p.head.method != "POST" || p.head.path != path)
            return false;
        const size_t total = end + 4 + size_t(p.head.contentLength);
        if (c->in.size() < total)
            return false; // the event thread reads the rest of the body
        p.head.peer = c->peer;
        HttpAdmission a = admit(p.head);
        if (a.status || !a.trusted || p.head.contentLength > a.maxBody)
            return false;
        job.request.head = std::move(p.head);
        job.request.context = std::move(a.context);
        if (c->in.size() == total) {
            job.request.body = std::move(c->in);
            job.request.body.erase(0, end + 4);
            c->in = std::string();
        } else {
            job.request.body = c->in.substr(end + 4, size_t(job.request.head.contentLength));
            c->in.erase(0, total);
        }
        c->keepAlive = p.keepAlive;
        c->lastActive = Clock::now();
        return true;
    }

    void serve(Job &job)
    {
        // The request stops counting as in flight once its connection is handed back.
        struct Done
        {
            Impl &s;
            ~Done()
            {
                if (--s.inFlight == 0 && s.draining) {
                    std::lock_guard lock(s.drainMutex);
                    s.drainCv.notify_all();
                }
            }
        } done{*this};
        Conn *c = job.conn;
        Loop *const loop = c->loop; // c may be gone once it is handed back (see Conn)
        bool ok = false, keepAlive = false;
        do {
            HttpCallResponse res;
            // A reply sent while it is produced: the head goes with the first chunk, all of
            // it before one write deadline counted from there.
            bool streaming = false, streamFailed = false;
            Clock::time_point streamDeadline;
            const bool mayKeep = c->keepAlive && !ending()
                    && c->served + 1 < limits.keepAliveMaxCount;
            auto chunk = [](std::string_view data) {
                char size[20];
                std::string out(size, size_t(std::snprintf(size, sizeof size, "%zx\r\n",
                                                             data.size())));
                out.append(data);
                out += "\r\n";
                return out;
            };
            res.sendChunk = [&](std::string_view data) {
                if (streamFailed)
                    return false;
                std::string head;
                if (!streaming) {
                    streaming = true;
                    streamDeadline = Clock::now() + limits.writeDeadline;
                    head = responseHead(res.status, &res, chunkedBody, mayKeep, limits,
                                        limits.keepAliveMaxCount - c->served - 1);
                }
                if (!data.empty() && !writeAll(c, head, chunk(data), streamDeadline))
                    streamFailed = true;
                else if (data.empty() && !head.empty()
                         && !writeAll(c, head, std::string(), streamDeadline))
                    streamFailed = true;
                return !streamFailed;
            };
            bool threw = false;
            try {
                handler(job.request, res);
            } catch (...) {
                threw = true;
                res = HttpCallResponse();
                res.status = 500;
                res.body = "internal error";
            }
            ++c->served;
            if (streaming) {
                keepAlive = mayKeep;
                job.request = HttpCallRequest();
                std::string tail = res.body.empty() ? std::string() : chunk(res.body);
                tail += "0\r\n\r\n";
                // A reply that broke off is left cut short: the client sees it unfinished.
                ok = !threw && !streamFailed && writeAll(c, tail, std::string(), streamDeadline);
                continue;
            }
            keepAlive = c->keepAlive && !ending() && c->served < limits.keepAliveMaxCount;
            const std::string head = responseHead(res.status, &res, (long long)res.body.size(),
                                                  keepAlive, limits,
                                                  limits.keepAliveMaxCount - c->served);
            // The request's memory goes before the reply is written.
            job.request = HttpCallRequest();
            // A connection answered for the last time stops counting against the bounds
            // before its answer goes out, so that its client (a school behind a busy shared
            // address) may connect anew at once, before this one is closed.
            if (!keepAlive)
                loop->uncount(c);
            ok = writeAll(c, head, res.body);
        } while (ok && keepAlive && nextRequestHere(c, job));
        if (ok && keepAlive && c->peerDone && c->in.empty())
            keepAlive = false; // every request the client sent before it hung up is answered
        if (ok && keepAlive && !ending() && c->in.empty()
            && !(c->ssl && SSL_pending(c->ssl) > 0)) {
            // Kept alive: wait for the next request without a trip through the event thread.
            const auto now = Clock::now();
            c->arming = true;
            c->inRequest = false;
            c->lastActive = c->phaseStart = now;
            c->deadline = now + limits.idleTimeout;
            if (c->in.capacity() > 65536)
                c->in = std::string();
            c->state = State::Reading;
            loop->watch(c, EPOLL_CTL_MOD);
            c->arming = false; // from here on the event thread owns it: no further access
            return;
        }
        const bool close = !(ok && keepAlive);
        if (close)
            loop->uncount(c);
        {
            std::lock_guard lock(loop->returnMutex);
            loop->returned.emplace_back(c, close);
        }
        // The event thread may have closed and deleted c by now.
        loop->wake();
    }

    void workerLoop()
    {
        const int strangerSlots = std::max(1, limits.workers - limits.reservedWorkers);
        for (;;) {
            Job job{nullptr, {}};
            bool stranger = false;
            {
                std::unique_lock lock(queueMutex);
                queueCv.wait(lock, [&] {
                    return stopping || !trustedJobs.empty()
                           || (!strangerJobs.empty() && strangersRunning < strangerSlots);
                });
                if (stopping && trustedJobs.empty() && strangerJobs.empty())
                    return;
                if (!trustedJobs.empty()) {
                    job = std::move(trustedJobs.front());
                    trustedJobs.pop_front();
                } else if (!strangerJobs.empty() && strangersRunning < strangerSlots) {
                    job = std::move(strangerJobs.front());
                    strangerJobs.pop_front();
                    stranger = true;
                    ++strangersRunning;
                } else {
                    continue;
                }
            }
            serve(job);
            if (stranger) {
                {
                    std::lock_guard lock(queueMutex);
                    --strangersRunning;
                }
                queueCv.notify_one();
            }
        }
    }
};

HttpServer::HttpServer(HttpLimits limits, std::string path, Admit admit, Handler handler,
                       Refused refused)
    : d(std::make_unique<Impl>())
{
    d->limits = limits;
    d->limits.workers = std::max(1, d->limits.workers);
    d->limits.reservedWorkers = std::clamp(d->limits.reservedWorkers, 0, d->limits.workers - 1);
    d->path = std::move(path);
    d->admit = std::move(admit);
    d->handler = std::move(handler);
    d->refused = std::move(refused);
}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::useTls(const std::string &certFile, const std::string &keyFile)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        return false;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER
                                  | SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        SSL_CTX_free(ctx);
        return false;
    }
    if (d->tls)
        SSL_CTX_free(d->tls);
    d->tls = ctx;
    return true;
}

int HttpServer::bind(const std::string &address, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints,
                      &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      a->ai_protocol);
        if (fd < 0)
            continue;
        // Address reuse for quick restarts, but not port sharing: a second service on the
        // same port fails instead of splitting the calls.
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0
            || ::listen(fd, d->limits.listenBacklog) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0)
        return -1;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
    d->listenFd = fd;
    if (bound.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
}

void HttpServer::start()
{
    if (d->started || d->listenFd < 0)
        return;
    // Every connection is a descriptor: take what the system allows, and keep the bound on
    // connections below it with room for the database and the log.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
            ::getrlimit(RLIMIT_NOFILE, &files);
        }
        const long long room = (long long)(files.rlim_cur) - 3 * d->limits.workers - 64;
        if (files.rlim_cur != RLIM_INFINITY && room < d->limits.maxConnections)
            d->limits.maxConnections = int(std::max<long long>(16, room));
        // Waiting connections hold descriptors too.
        if (files.rlim_cur != RLIM_INFINITY)
            d->limits.maxWaiting = int(std::clamp<long long>(
                    room - d->limits.maxConnections, 0, d->limits.maxWaiting));
    }
    // OpenSSL writes to its sockets with write(): a client that hangs up during or right
    // after the handshake would end the whole process with SIGPIPE. A write to a closed
    // connection is that connection's failure only (plain writes also say MSG_NOSIGNAL).
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    d->stopping = false;
    d->draining = false;
    d->inFlight = 0;
    d->started = true;
    // A few event threads: one keeps up with tens of thousands of calls a second, but on a
    // busy machine several get their share of the processors sooner.
    const int loops = std::clamp(d->limits.workers / 16, 1, 4);
    for (int i = 0; i < loops; ++i)
        d->loops.push_back(std::make_unique<Impl::Loop>(*d));
    for (int i = 0; i < d->limits.workers; ++i)
        d->workers.emplace_back([this] { d->workerLoop(); });
    for (auto &loop : d->loops)
        loop->thread = std::thread([l = loop.get()] { l->eventLoop(); });
}

void HttpServer::addGetPath(std::string path)
{
    d->getPaths.insert(std::move(path));
}

void HttpServer::stopAccepting()
{
    if (!d->started || d->draining)
        return;
    {
        std::lock_guard lock(d->drainMutex);
        d->listenersLeft = int(d->loops.size());
    }
    d->draining = true;
    for (auto &loop : d->loops)
        loop->wake();
    // Once no event thread watches it, the listening socket closes: new connections are
    // refused by the system instead of waiting in the backlog.
    std::unique_lock lock(d->drainMutex);
    d->drainCv.wait(lock, [&] { return d->listenersLeft.load() <= 0; });
    ::close(d->listenFd);
    d->listenFd = -1;
}

bool HttpServer::waitIdle(std::chrono::milliseconds bound)
{
    const auto until = Clock::now() + bound;
    std::unique_lock lock(d->drainMutex);
    for (;;) {
        if (d->inFlight.load() == 0 && d->connectionCount.load() == 0)
            return true;
        if (Clock::now() >= until)
            return false;
        // Connections close on the event threads without a word to this one: look again
        // every few milliseconds.
        d->drainCv.wait_for(lock, std::chrono::milliseconds(5));
    }
}

void HttpServer::stop()
{
    if (!d->started)
        return;
    d->stopping = true;
    for (auto &loop : d->loops)
        loop->wake();
    {
        std::lock_guard lock(d->queueMutex);
    }
    d->queueCv.notify_all();
    for (std::thread &t : d->workers)
        t.join();
    d->workers.clear();
    for (auto &loop : d->loops) {
        if (loop->thread.joinable())
            loop->thread.join();
    }
    // Requests still queued were never run: their connections close.
    for (auto *q : {&d->trustedJobs, &d->strangerJobs}) {
        for (Impl::Job &j : *q)
            j.conn->loop->returned.emplace_back(j.conn, true);
        q->clear();
    }
    for (auto &loop : d->loops) {
        loop->takeReturned();
        loop->takeAdopted();
        while (!loop->conns.empty())
            loop->closeConn(*loop->conns.begin());
        loop->bury();
    }
    {
        std::lock_guard lock(d->peerMutex);
        for (auto &[peer, line] : d->waiting)
            for (const Impl::Waiting &w : line)
                ::close(w.fd);
        d->waiting.clear();
        d->waitingCount = 0;
    }
    d->loops.clear();
    if (d->listenFd >= 0)
        ::close(d->listenFd);
    d->listenFd = -1;
    d->started = false;
}

int HttpServer::connectionCount() const
{
    return d->connectionCount.load(std::memory_order_relaxed);
}

int HttpServer::waitingCount() const
{
    return d->waitingCount.load(std::memory_order_relaxed);
}

} // namespace kv
