// What the gate costs: a password check at the delivered and the demo hash cost, one read
// of a school's students with and without the SQLite guard, calls per second through the
// data service with the gate on and off, and what the record of a print costs beside the
// student query. Prints its figures.
#include "dataservice.h"
#include "demodata.h"
#include "passwords.h"
#include "rtccodec.h"
#include "servicegate.h"
#include "sqliteguard.h"
#include "sqlitestorage.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace kv;

namespace {

// The one student query both halves of the benchmark run: prepared straight on SQLite in main and
// sent as the sql parameter of SELECT calls through the service. It selects group 10001, the group
// main fills with extra demo students.
const char kStudents[] =
    "select groupid,STUID,EXAMROOMSEATNUM,STDENT_NO,NAME,kh,BZ,MONITORNUM,MONITORNAME,orderby,"
    "MONITORNAME_art,orderby_art,BZ,GENDER,SCHOOL_NAME, STDENT_CLASS1,wj_url from zxxsxx where "
    "GROUPID='10001' and isselected2=1  and prj_id='650e581bf30fa7862979e69f' order by "
    "MONITORNAME_art,orderby_art";

// Lower-case hex MD5 of the UTF-8 text. The sign-in queries below put this digest, not the plain
// password, into the PWD comparison.
QString md5(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Steps the statement to its end and asks for every column of every row as text, so each row's
// values are produced and not just counted.
int readAll(sqlite3 *db, sqlite3_stmt *s)
{
    int rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(s); ++c)
            (void)sqlite3_column_text(s, c);
        ++rows;
    }
    // The statement is finalized here, so the caller must not use it again; each loop iteration in
    // main prepares a fresh one. The db argument is not used.
    sqlite3_finalize(s);
    Q_UNUSED(db);
    return rows;
}

// Starts its own service on the given database file with four worker threads and one HTTP client.
// It signs in once, then times `calls` student queries sent one after another with that session.
// Every call to this function builds and stops its own service.
double callsPerSecond(const QString &file, const QString &gate, int calls)
{
    DataServiceConfig cfg;
    // Port 0 lets the service choose a free port; start() returns the chosen one, which the client
    // connects to.
    cfg.port = 0;
    cfg.threads = 4;
    cfg.gate = gate;
    DataService service(std::make_shared<SqliteStorage>(file), cfg);
    // The call log is replaced by one that drops every entry.
    service.setCallLog([](const CallLogEntry &) {});
    httplib::Client http("127.0.0.1", service.start());
    http.set_tcp_nodelay(true);
    auto post = [&](const QString &sql, const std::string &session) {
        RtcRequest req{QStringLiteral("SELECT"), {}};
        req.params.setText(QStringLiteral("sql"), sql);
        httplib::Headers h;
        if (!session.empty())
            h.emplace(sessionHeader, session);
        return http.Post("/dbservice", h, encodeRequest(req).toStdString(), rtcContentType);
    };
    // Sign-in is an ordinary SELECT on USER_INFO. It is sent without a session, and the session
    // used for the timed calls is read from this reply's session header.
    const auto in = post(QStringLiteral("select * from USER_INFO where USR='zx10001' and PWD='")
                             + md5(QString::fromLatin1(demoPassword))
                             + QStringLiteral("' and ATYPE='学校管理员' and deptid='2' and "
                                              "CREATE_USER='2023_rk'"),
                         {});
    const std::string session = in->get_header_value(sessionHeader);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < calls; ++i) {
        const auto r = post(QString::fromLatin1(kStudents), session);
        // Any call that gets no reply or a status other than 200 ends the run with -1, which main
        // prints as the rate.
        if (!r || r->status != 200)
            return -1;
    }
    const double s = double(t.nsecsElapsed()) / 1e9;
    service.stop();
    // For example, 2000 calls in 4 s give 500 calls per second.
    return calls / s;
}

/// Milliseconds per call, medians of interleaved rounds on one connection of the service with
/// the gate on: the school's student query, the record of a print, and the two alternating
/// (a print record between two reads must not cost the reads their kept set-up).
void printRecordFigures(const QString &file, const QString &folder)
{
    // The gate file sets the daily print-record limit to one billion. Each of the 5 rounds sends
    // 400 PRINTLOG calls (200 alone, 200 in pairs), 2000 in all, and none of them may be refused
    // by the limit. If the file cannot be written, nothing is measured or printed.
    const QString gate = folder + QStringLiteral("/gate.json");
    {
        QFile f(gate);
        if (!f.open(QIODevice::WriteOnly))
            return;
        f.write(R"({"limits": {"maxPrintRecordsPerDay": 1000000000}})");
    }
    DataServiceConfig cfg;
    cfg.port = 0;
    // One worker thread and one client connection, so the reads and the print records share the
    // same server-side connection.
    cfg.threads = 1;
    cfg.gate = gate;
    DataService service(std::make_shared<SqliteStorage>(file), cfg);
    service.setCallLog([](const CallLogEntry &) {});
    httplib::Client http("127.0.0.1", service.start());
    http.set_tcp_nodelay(true);
    auto post = [&](const RtcRequest &req, const std::string &session) {
        httplib::Headers h;
        if (!session.empty())
            h.emplace(sessionHeader, session);
        const auto r = http.Post("/dbservice", h, encodeRequest(req).toStdString(),
                                 rtcContentType);
        // The reply's session header, or an empty string when the call failed. The timed loops
        // ignore this value.
        return r && r->status == 200 ? r->get_header_value(sessionHeader) : std::string();
    };
    RtcRequest signIn{QStringLiteral("SELECT"), {}};
    signIn.params.setText(QStringLiteral("sql"),
                          QStringLiteral("select * from USER_INFO where USR='zx10001' and PWD='")
                              + md5(QString::fromLatin1(demoPassword))
                              + QStringLiteral("' and ATYPE='学校管理员' and deptid='2' and "
                                               "CREATE_USER='2023_rk'"));
    const std::string session = post(signIn, {});
    RtcRequest read{QStringLiteral("SELECT"), {}};
    read.params.setText(QStringLiteral("sql"), QString::fromLatin1(kStudents));
    RtcRequest record{QStringLiteral("PRINTLOG"), {}};
    record.params.setText(QStringLiteral("TEMPLATE"), QStringLiteral("zkzmn.fr3"));
    record.params.setText(QStringLiteral("TITLE"), QStringLiteral("准考证-城关区第一中学"));
    record.params.setText(QStringLiteral("PRINTER"), QStringLiteral("PDF"));
    record.params.setInteger(QStringLiteral("COPIES"), 2);
    record.params.setInteger(QStringLiteral("PAGES"), 25);
    // 5 rounds of 200 calls, run one after another in each round, so a slow stretch of the machine
    // affects all three kinds of call alike.
    const int calls = 200, rounds = 5;
    std::vector<double> reads, records, pairs;
    auto timed = [&](const std::function<void()> &one) {
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < calls; ++i)
            one();
        // Milliseconds per call: nanoseconds, divided by 1e6, divided by the call count.
        return t.nsecsElapsed() / 1e6 / calls;
    };
    for (int r = 0; r < rounds; ++r) {
        reads.push_back(timed([&] { post(read, session); }));
        records.push_back(timed([&] { post(record, session); }));
        pairs.push_back(timed([&] {
            post(record, session);
            post(read, session);
        }));
    }
    // Takes its vector by value and sorts the copy. With 5 rounds the median is element 2, the
    // third smallest.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double sel = median(reads), rec = median(records), pair = median(pairs);
    std::printf("one connection, gate on, medians of %d interleaved rounds of %d calls: "
                "student query %.3f ms, PRINTLOG %.3f ms (%.2fx the query), PRINTLOG then "
                "query %.3f ms (%.2fx the two apart)\n",
                rounds, calls, sel, rec, rec / sel, pair, pair / (sel + rec));
    service.stop();
}

// One sign-in sent from the loopback address `from` (any 127.x.y.z is ours), on a connection
// of its own: "in" when the service answered with exactly the account's row, else what came.
QByteArray signInFrom(const char *from, int port, const QString &account, const QString &password)
{
    // The account and password are pasted into the SQL text; the password goes in as its MD5 hex
    // digest.
    const QString sql = "select * from USER_INFO where USR='" + account + "' and PWD='"
                        + md5(password) + "' and ATYPE='学校管理员' and deptid='2' and "
                        "CREATE_USER='2023_rk'";
    RtcRecord params;
    params.setText(QStringLiteral("sql"), sql);
    const QByteArray body = encodeRequest({QStringLiteral("SELECT"), params});
    // A hand-written HTTP/1.1 request with "Connection: close". The server closes the connection
    // after its reply, so reading until recv returns 0 collects the whole reply.
    const QByteArray head = "POST /dbservice HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                            "Content-Type: " + QByteArray(rtcContentType) + "\r\nContent-Length: "
                            + QByteArray::number(body.size()) + "\r\n\r\n";
    // A raw socket stands in for the HTTP client because it can be bound to a chosen source
    // address, which the service then sees as the caller's address.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // Binds only the address: sin_port stays 0, so the system picks the local port.
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    QByteArray reply;
    // When connect or send fails, reply stays empty and the function returns "no reply".
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        const QByteArray all = head + body;
        if (::send(fd, all.constData(), size_t(all.size()), MSG_NOSIGNAL) == all.size()) {
            char buf[65536];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
                reply.append(buf, n);
        }
    }
    ::close(fd);
    // The reply body starts right after the blank line that ends the headers.
    const qsizetype split = reply.indexOf("\r\n\r\n");
    if (!reply.startsWith("HTTP/1.1 200") || split < 0)
        return reply.isEmpty() ? QByteArray("no reply") : reply.left(12);
    const RtcValue v = decodeReply(QByteArrayView(reply).sliced(split + 4));
    // Any other 200 reply counts as "refused", including a data set with zero rows.
    return v.type() == rtc_DataSet && v.asDataSet().rowCount() == 1 ? "in" : "refused";
}

// Sign-ins from 200 addresses, each within its allowance of failures (ten unknown accounts
// each, all sent at once), at the delivered hash cost, and beside them an office signing in
// once a second, each time from an address of its own: how long the office waits.
int signInFlood(const QString &dir)
{
    // The flood uses a database of its own. Its stored passwords are hashed at the delivered cost,
    // HashCost{}, not at the demo cost main uses.
    const QString file = dir + QStringLiteral("/flood.db");
    {
        SqliteStorage storage(file, true);
        auto conn = storage.connect();
        createDemoData(*conn);
        hashStoredPasswords(*conn, PasswordHasher(HashCost{}));
    }
    DataServiceConfig cfg;
    cfg.port = 0;
    cfg.gate = QStringLiteral("on");
    DataService service(std::make_shared<SqliteStorage>(file), cfg);
    service.setCallLog([](const CallLogEntry &) {});
    const int port = service.start();
    // Turns off kv.audit info messages, so thousands of refused sign-ins do not flood the output.
    QLoggingCategory::setFilterRules(QStringLiteral("kv.audit.info=false"));
    const int addresses = 200, perAddress = 10;
    std::atomic<int> floodDone{0}, floodIn{0};
    std::vector<std::thread> flood;
    QElapsedTimer wall;
    wall.start();
    for (int a = 0; a < addresses; ++a) {
        for (int k = 0; k < perAddress; ++k) {
            // One thread per sign-in: 200 × 10 = 2000 threads, all started before any office try.
            flood.emplace_back([&, a, k] {
                const QByteArray from = "127.0." + QByteArray::number(1 + a / 250) + "."
                                        + QByteArray::number(1 + a % 250);
                // The accounts nobody<a>x<k> do not exist, so every one of these sign-ins should
                // fail; floodIn counts any that got in.
                if (signInFrom(from.constData(), port,
                               QStringLiteral("nobody%1x%2").arg(a).arg(k), QStringLiteral("x"))
                    == "in")
                    ++floodIn;
                ++floodDone;
            });
        }
    }
    std::vector<double> offices;
    int officeFailed = 0;
    // The office keeps trying until every flood sign-in has finished, or until 120 s have passed
    // on the wall clock.
    while (floodDone.load() < addresses * perAddress && wall.elapsed() < 120000) {
        QElapsedTimer t;
        t.start();
        // Each try from an office of its own (a fresh address), as one operator signs in.
        const QByteArray from = "127.0.3." + QByteArray::number(1 + int(offices.size()) % 250);
        const QByteArray got = signInFrom(from.constData(), port,
                                          QString::fromLatin1(demoAccount),
                                          QString::fromLatin1(demoPassword));
        if (got != "in") {
            ++officeFailed;
            std::printf("  office not in after %.0f ms: %s\n", double(t.elapsed()),
                        got.constData());
        }
        offices.push_back(double(t.nsecsElapsed()) / 1e6);
        // Sleeps the rest of the second. When a try took longer than 1000 ms, the next one starts
        // at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(
            std::max<qint64>(0, 1000 - t.elapsed())));
    }
    for (auto &t : flood)
        t.join();
    const double floodSeconds = double(wall.elapsed()) / 1000;
    // Sorted so that the median and the worst wait can be read off by position.
    std::sort(offices.begin(), offices.end());
    std::printf("sign-in flood: %d addresses x %d unknown accounts at the delivered hash cost, "
                "done in %.1f s (%d let in)\n",
                addresses, perAddress, floodSeconds, floodIn.load());
    if (!offices.empty())
        std::printf("  an office's sign-in once a second meanwhile: %zu tries, %d failed, "
                    "median %.0f ms, worst %.0f ms\n",
                    offices.size(), officeFailed, offices[offices.size() / 2], offices.back());
    service.stop();
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // With --signin-flood only the flood runs, on its own temporary database, and none of the
    // other figures are produced.
    if (app.arguments().contains(QStringLiteral("--signin-flood"))) {
        QTemporaryDir floodDir;
        return signInFlood(floodDir.path());
    }
    QTemporaryDir dir;
    const QString file = dir.filePath("exam.db");
    {
        SqliteStorage storage(file, true);
        auto conn = storage.connect();
        createDemoData(*conn);
        // Adds 154 students to group 10001 on top of the demo data, which makes the "about 200"
        // rows that kStudents returns.
        addDemoStudents(*conn, QStringLiteral("10001"), 154); // about 200 students
        // The stored passwords are hashed at the demo cost, so the sign-ins in callsPerSecond and
        // printRecordFigures stay cheap.
        hashStoredPasswords(*conn, PasswordHasher({1, 8 * 1024}));
    }

    for (const auto &[name, cost] : {std::pair{"delivered (t=2, 64 MiB)", HashCost{}},
                                     std::pair{"demo (t=1, 8 KiB)", HashCost{1, 8 * 1024}}}) {
        const PasswordHasher h(cost);
        // Hashed once outside the timed loop, so only verify is timed, averaged over 10 checks.
        const QByteArray stored = h.hash(md5("secret"));
        QElapsedTimer t;
        t.start();
        const int n = 10;
        for (int i = 0; i < n; ++i)
            h.verify(stored, md5("secret"));
        std::printf("password check, %s: %.2f ms\n", name, t.nsecsElapsed() / 1e6 / n);
    }

    sqlite3 *db;
    sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // Applied before all three loops below, so the "plain" figure also runs on the hardened
    // connection.
    hardenSqliteConnection(db);
    const GateConfig config = GateConfig::defaults();
    // The identity of the demo school administrator, zx10001 in group 10001, matching the account
    // the service sign-ins use.
    const GateIdentity who{QStringLiteral("zx10001"), QStringLiteral("10001"), {},
                           QStringLiteral("2"), QStringLiteral("学校管理员")};
    const int n = 2000;
    int rows = 0;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) {
        sqlite3_stmt *s;
        sqlite3_prepare_v2(db, kStudents, -1, &s, nullptr);
        rows = readAll(db, s);
    }
    // Microseconds per query: nanoseconds divided by 1e3 and by n = 2000.
    const double plain = t.nsecsElapsed() / 1e3 / n;
    // start() restarts the same timer for the next loop.
    t.start();
    for (int i = 0; i < n; ++i) {
        // A guard built from the config and the identity on every iteration.
        SqliteGuard guard(db, config, who);
        rows = readAll(db, guard.prepare(QString::fromLatin1(kStudents)));
    }
    const double fresh = t.nsecsElapsed() / 1e3 / n;
    // As the service runs it: the connection's set-up kept from call to call.
    double kept = 0;
    {
        // The gate state is built once for the connection, and the access once for a SELECT. Only
        // the guard itself is rebuilt in each iteration.
        SqliteGateState state(db);
        const CallAccess access(config, who, QStringLiteral("SELECT"));
        t.start();
        for (int i = 0; i < n; ++i) {
            SqliteGuard guard(state, access);
            rows = readAll(db, guard.prepare(QString::fromLatin1(kStudents)));
        }
        kept = t.nsecsElapsed() / 1e3 / n;
    }
    // rows holds the count from the last iteration of the last loop.
    sqlite3_close(db);
    std::printf("student query (%d rows), SQLite: %.0f us plain, %.0f us under a guard made "
                "afresh, %.0f us under the connection's kept guard\n",
                rows, plain, fresh, kept);

    const int calls = 2000;
    // Each rate comes from its own service started on the same file. The printf arguments may be
    // evaluated in either order, but each figure lands under its own label.
    std::printf("SELECT calls through the service, one client: %.0f/s gate off, %.0f/s gate on\n",
                callsPerSecond(file, QStringLiteral("off"), calls),
                callsPerSecond(file, QStringLiteral("on"), calls));
    printRecordFigures(file, dir.path());
    return 0;
}
