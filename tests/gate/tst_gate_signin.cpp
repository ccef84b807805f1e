#include "gate.h"
#include "gatemessages.h"
#include "kverror.h"
#include "signinquery.h"

#include <sqlite3.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <thread>

using namespace kv;
using namespace std::chrono_literals;

namespace {

QString md5(const QByteArray &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
}

// The text the login window builds, quotes in the account doubled.
QString loginQuery(const QString &usr, const QString &digest, const QString &deptid = "2")
{
    QString u = usr;
    u.replace("'", "''");
    return "select * from USER_INFO where USR='" + u + "' and PWD='" + digest
           + "' and ATYPE='学校管理员' and deptid='" + deptid + "' and CREATE_USER='2023_rk'";
}

HashCost cheap()
{
    return {1, 8 * 1024};
}

// Accounts in an SQLite file, looked up the way the service does it.
struct Accounts
{
    sqlite3 *db = nullptr;
    explicit Accounts(const QString &path)
    {
        sqlite3_open(path.toUtf8().constData(), &db);
        sqlite3_exec(db,
                     "CREATE TABLE USER_INFO(USR TEXT, PWD TEXT, ATYPE TEXT, deptid TEXT,"
                     " CREATE_USER TEXT, user_id TEXT, name TEXT, DEPTID2 TEXT)",
                     nullptr, nullptr, nullptr);
    }
    ~Accounts() { sqlite3_close(db); }
    void add(const QString &usr, const QByteArray &pwd, const QString &school,
             const QString &atype = "学校管理员")
    {
        sqlite3_stmt *s;
        sqlite3_prepare_v2(db, "INSERT INTO USER_INFO VALUES(?,?,?,'2','2023_rk',?,?,'')", -1, &s,
                           nullptr);
        const QByteArray u = usr.toUtf8(), a = atype.toUtf8(), c = school.toUtf8(),
                         n = ("学校" + school).toUtf8();
        sqlite3_bind_text(s, 1, u.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, pwd.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 3, a.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 4, c.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 5, n.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_step(s);
        sqlite3_finalize(s);
    }
    Gate::AccountLookup lookup() const
    {
        return [this](const SignInQuery &q) {
            AccountRows rows;
            sqlite3_stmt *s;
            const QByteArray sql =
                Gate::accountLookupSql([](int n) { return QString("?%1").arg(n); }).toUtf8();
            sqlite3_prepare_v2(db, sql.constData(), -1, &s, nullptr);
            const QByteArray v[] = {q.usr.toUtf8(), q.atype.toUtf8(), q.deptid.toUtf8(),
                                    q.createUser.toUtf8()};
            for (int i = 0; i < 4; ++i)
                sqlite3_bind_text(s, i + 1, v[i].constData(), int(v[i].size()), SQLITE_STATIC);
            for (int c = 0; c < sqlite3_column_count(s); ++c)
                rows.columns << QString::fromUtf8(sqlite3_column_name(s, c));
            while (sqlite3_step(s) == SQLITE_ROW) {
                QVariantList row;
                for (int c = 0; c < sqlite3_column_count(s); ++c)
                    row << QString::fromUtf8(
                        reinterpret_cast<const char *>(sqlite3_column_text(s, c)));
                rows.rows.push_back(row);
            }
            sqlite3_finalize(s);
            return rows;
        };
    }
};

} // namespace

class TestGateSignIn : public QObject
{
    Q_OBJECT

private slots:
    void recognisesTheLoginQuery_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("usr");
        const QString d = md5("secret");
        QTest::newRow("login window") << loginQuery("1001", d) << true << "1001";
        QTest::newRow("quote in account") << loginQuery("a' or '1'='1", d) << true
                                          << "a' or '1'='1";
        QTest::newRow("comment text in account") << loginQuery("x'--", d) << true << "x'--";
        QTest::newRow("empty account") << loginQuery("", md5("")) << true << "";
        QTest::newRow("blanks, case and order")
            << "SELECT  *\r\nFROM user_info WHERE pwd = '" + d
                   + "' AND usr='1001' and Atype='学校管理员' AND DEPTID='2' AND create_user='2023_rk'"
            << true << "1001";
        const QString tail = " and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'";
        QTest::newRow("or widening") << "select * from USER_INFO where USR='1001' or '1'='1' and PWD='"
                                            + d + "'" + tail
                                     << false << "";
        QTest::newRow("stacked") << loginQuery("1001", d) + "; delete from USER_INFO" << false << "";
        QTest::newRow("trailing semicolon") << loginQuery("1001", d) + ";" << false << "";
        QTest::newRow("comment") << loginQuery("1001", d) + " -- x" << false << "";
        QTest::newRow("block comment") << loginQuery("1001", d) + "/**/" << false << "";
        QTest::newRow("other table") << QString(loginQuery("1001", d)).replace("USER_INFO", "xxxsxx")
                                     << false << "";
        QTest::newRow("columns instead of star")
            << QString(loginQuery("1001", d)).replace("*", "PWD") << false << "";
        QTest::newRow("condition twice")
            << QString(loginQuery("1001", d)).replace("deptid='2'", "USR='x'") << false << "";
        QTest::newRow("sixth condition") << loginQuery("1001", d) + " and name='x'" << false << "";
        QTest::newRow("four conditions")
            << QString(loginQuery("1001", d)).replace(" and CREATE_USER='2023_rk'", "") << false
            << "";
        QTest::newRow("unterminated literal") << loginQuery("1001", d).chopped(1) << false << "";
        QTest::newRow("number instead of literal")
            << QString(loginQuery("1001", d)).replace("deptid='2'", "deptid=2") << false << "";
        QTest::newRow("union") << loginQuery("1001", d) + " union select * from USER_INFO" << false
                               << "";
        QTest::newRow("empty") << "" << false << "";
    }
    void recognisesTheLoginQuery()
    {
        QFETCH(QString, sql);
        QFETCH(bool, accepted);
        QFETCH(QString, usr);
        const auto q = parseSignInQuery(sql);
        QCOMPARE(q.has_value(), accepted);
        if (q) {
            QCOMPARE(q->usr, usr);
            QCOMPARE(q->atype, QString("学校管理员"));
            QCOMPARE(q->deptid, QString("2"));
            QCOMPARE(q->createUser, QString("2023_rk"));
        }
    }

    void hashesAndVerifiesDigests()
    {
        const PasswordHasher h(cheap());
        const QString d = md5("abc");
        QCOMPARE(d, QString("900150983cd24fb0d6963f7d28e17f72"));
        const QByteArray stored = h.hash(d);
        QVERIFY(PasswordHasher::isHashed(stored));
        QVERIFY(!stored.contains(d.toLatin1()));
        QVERIFY(h.hash(d) != stored); // salted
        QVERIFY(h.verify(stored, d));
        QVERIFY(h.verify(stored, d.toUpper()));
        QVERIFY(!h.verify(stored, md5("abd")));
        QVERIFY(!h.verify(stored, ""));
        // A plain digest left in the table is no longer accepted.
        QVERIFY(!h.verify(d.toLatin1(), d));
        QVERIFY(!h.verify(QByteArray(), d));
    }

    void migratesPlainDigests()
    {
        QTemporaryDir dir;
        Accounts acc(dir.filePath("a.db"));
        const PasswordHasher h(cheap());
        acc.add("1001", md5("one").toLatin1(), "S1");
        acc.add("1002", h.hash(md5("two")), "S2");
        acc.add("1003", "", "S3");
        QCOMPARE(migrateSqliteDigests(acc.db, h), 1);
        QCOMPARE(migrateSqliteDigests(acc.db, h), 0);
        Gate gate([] {
            GateConfig c = GateConfig::defaults();
            c.hashCost = cheap();
            return c;
        }());
        QVERIFY(gate.signIn(loginQuery("1001", md5("one")), "p", acc.lookup()).ok);
        QVERIFY(gate.signIn(loginQuery("1002", md5("two")), "p", acc.lookup()).ok);
        QVERIFY(!gate.signIn(loginQuery("1003", md5("")), "p", acc.lookup()).ok);
        QVERIFY_THROWS_EXCEPTION(Error, migrateSqliteDigests(acc.db, h, "NO_SUCH_TABLE"));
    }

    void signsInOnlyOneMatchingAccount()
    {
        QTemporaryDir dir;
        Accounts acc(dir.filePath("a.db"));
        GateConfig c = GateConfig::defaults();
        c.hashCost = cheap();
        c.auditLogPath = dir.filePath("audit.log");
        c.accountBackoff.freeFailures = 100; // this test is about matching, not back-off
        c.peerBackoff.freeFailures = 100;
        Gate gate(c);
        const PasswordHasher &h = gate.hasher();
        acc.add("1001", h.hash(md5("pw1")), "S1");
        acc.add("twin", h.hash(md5("same")), "S2");
        acc.add("twin", h.hash(md5("same")), "S3");
        acc.add("teacher", h.hash(md5("pw2")), "S4", "教师");

        const SignInResult ok = gate.signIn(loginQuery("1001", md5("pw1")), "10.0.0.1", acc.lookup());
        QVERIFY(ok.ok);
        QCOMPARE(ok.identity.schoolCode, QString("S1"));
        QCOMPARE(ok.identity.schoolName, QString("学校S1"));
        QCOMPARE(ok.identity.level, QString("2"));
        QCOMPARE(ok.identity.role, QString("学校管理员"));
        QCOMPARE(ok.reply.rows.size(), size_t(1));
        QVERIFY(!ok.reply.columns.contains("PWD", Qt::CaseInsensitive));
        QCOMPARE(ok.reply.columns.size(), ok.reply.rows[0].size());
        QVERIFY(ok.reply.columns.contains("user_id"));

        for (const QString &sql : {loginQuery("1001", md5("wrong")), loginQuery("nobody", md5("pw1")),
                                   loginQuery("twin", md5("same")), loginQuery("teacher", md5("pw2")),
                                   loginQuery("1001", md5("pw1"), "1"),
                                   loginQuery("1001' or '1'='1", md5("pw1"))}) {
            const SignInResult r = gate.signIn(sql, "10.0.0.1", acc.lookup());
            QVERIFY2(!r.ok, qPrintable(sql));
            QVERIFY(r.reply.rows.empty());
        }

        // Any other text from an unsigned session runs nothing.
        QVERIFY_THROWS_EXCEPTION(Error, gate.signIn("select * from USER_INFO", "10.0.0.1",
                                                    [](const SignInQuery &) -> AccountRows {
                                                        qFatal("looked up");
                                                    }));
        try {
            gate.checkCall(nullptr, "SUBMIT", "10.0.0.1");
            QFAIL("no refusal");
        } catch (const Error &e) {
            QCOMPARE(e.message(), gate::notSignedIn());
        }

        // The audit log records the attempts, never a digest.
        QFile log(c.auditLogPath);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QCOMPARE(text.count("\"event\":\"signin\""), 7);
        QCOMPARE(text.count("\"ok\":true"), 1);
        QVERIFY(!text.contains(md5("pw1").toLatin1()));
        QVERIFY(!text.contains("argon2"));
    }

    void backsOffAfterFailures()
    {
        BackoffPolicy account;
        account.freeFailures = 2;
        account.baseDelay = 1000ms;
        account.maxDelay = 8000ms;
        account.forgetAfter = 60min;
        BackoffPolicy peer = account;
        peer.freeFailures = 4;
        SignInThrottle t(account, peer);
        auto now = SignInThrottle::Clock::time_point{} + 24h;
        auto failOnce = [&](const QString &usr, const QString &from) {
            QVERIFY(t.tryBegin(usr, from, now));
            t.failed(usr, from, now);
        };
        // Failures of one account from one peer: free, free, then 1 s, 2 s, 4 s, 8 s, 8 s.
        const std::chrono::milliseconds expected[] = {0ms, 0ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms};
        for (auto e : expected) {
            failOnce("1001", "p1");
            QCOMPARE(t.wait("1001", "p1", now), e);
            now += 10s;
        }
        // Another account from the same peer is held by the peer's own count (7 > 4).
        QCOMPARE(t.wait("1002", "p1", now - 10s), 4000ms);
        QVERIFY(!t.tryBegin("1002", "p1", now - 10s));
        QCOMPARE(t.wait("1002", "p2", now), 0ms);
        // A good sign-in clears both; an hour without failures forgets them too.
        QVERIFY(t.tryBegin("1001", "p1", now));
        t.succeeded("1001", "p1");
        QCOMPARE(t.wait("1001", "p1", now), 0ms);
        for (int i = 0; i < 3; ++i)
            failOnce("1003", "p3");
        QCOMPARE(t.wait("1003", "p3", now), 1000ms);
        now += 2h;
        failOnce("1003", "p3");
        QCOMPARE(t.wait("1003", "p3", now), 0ms);

        // Attempts in flight count against the peer before they are decided: with no failures
        // five (four free, one more) may run; a decided one lets the next in; after failures,
        // fewer run.
        for (int i = 0; i < 5; ++i)
            QVERIFY(t.tryBegin(QString::number(3000 + i), "p4", now));
        QVERIFY(!t.tryBegin("3005", "p4", now));
        t.succeeded("3000", "p4");
        QVERIFY(t.tryBegin("3005", "p4", now));
        for (int i = 1; i <= 3; ++i)
            t.failed(QString::number(3000 + i), "p4", now);
        QVERIFY(!t.tryBegin("3006", "p4", now)); // 3 failed + 2 in flight = 5 > 4
        t.failed("3004", "p4", now);
        QVERIFY(!t.tryBegin("3006", "p4", now)); // 4 failed + 1 in flight
        t.failed("3005", "p4", now);
        QCOMPARE(t.wait("3006", "p4", now), 1000ms);
        // Once the lock ends, one attempt at a time.
        QVERIFY(t.tryBegin("3006", "p4", now + 1s));
        QVERIFY(!t.tryBegin("3007", "p4", now + 1s));
    }

    void throttledAccountIsRefusedEvenWithTheRightPassword()
    {
        QTemporaryDir dir;
        Accounts acc(dir.filePath("a.db"));
        GateConfig c = GateConfig::defaults();
        c.hashCost = cheap();
        c.accountBackoff.freeFailures = 2;
        c.accountBackoff.baseDelay = 60s;
        Gate gate(c);
        acc.add("1001", gate.hasher().hash(md5("pw")), "S1");
        for (int i = 0; i < 3; ++i)
            QVERIFY(!gate.signIn(loginQuery("1001", md5("guess")), "p", acc.lookup()).ok);
        QVERIFY(!gate.signIn(loginQuery("1001", md5("pw")), "p", acc.lookup()).ok);
        // Other accounts are not held up by one account's lock.
        acc.add("1002", gate.hasher().hash(md5("pw")), "S2");
        QVERIFY(gate.signIn(loginQuery("1002", md5("pw")), "p", acc.lookup()).ok);
    }

    // Guesses sent at once are counted before their passwords are checked, so only the free
    // ones and the one that sets the lock reach the lookup and the hash (and, where a lock is
    // waited out, one more per lock); the right password among them does not sign in. The same
    // for many accounts from one address.
    void guessesSentAtOnceAreCountedBeforeTheHash_data()
    {
        QTest::addColumn<bool>("sameAccount");
        QTest::addColumn<int>("holdMs");
        QTest::addColumn<int>("reached");
        QTest::newRow("one account") << true << 0 << 3 + 1;
        QTest::newRow("one account, locks held") << true << 2000 << 3 + 1 + 1;
        QTest::newRow("one address, many accounts") << false << 0 << 10 + 1;
    }
    void guessesSentAtOnceAreCountedBeforeTheHash()
    {
        QFETCH(bool, sameAccount);
        QFETCH(int, holdMs);
        QFETCH(int, reached);
        QTemporaryDir dir;
        Accounts acc(dir.filePath("a.db"));
        GateConfig c = GateConfig::defaults();
        c.hashCost = cheap();
        c.signInHold = std::chrono::milliseconds(holdMs);
        Gate gate(c);
        for (int i = 0; i < 64; ++i)
            acc.add(QString::number(2000 + i), gate.hasher().hash(md5("pw")), "S");
        std::atomic<int> lookups{0};
        const Gate::AccountLookup plain = acc.lookup();
        std::mutex dbMutex;
        const Gate::AccountLookup counting = [&](const SignInQuery &q) {
            ++lookups;
            std::this_thread::sleep_for(20ms); // a database under load widens the window
            std::lock_guard lock(dbMutex);
            return plain(q);
        };
        std::atomic<int> signedIn{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 64; ++i) {
            threads.emplace_back([&, i] {
                const QString account = sameAccount ? "2000" : QString::number(2000 + i);
                const QString pw = i == 40 ? md5("pw") : md5("guess" + QByteArray::number(i));
                if (gate.signIn(loginQuery(account, pw), "10.1.1.1", counting).ok)
                    ++signedIn;
            });
        }
        for (auto &t : threads)
            t.join();
        QVERIFY2(lookups <= reached, qPrintable(QString::number(lookups)));
        QCOMPARE(signedIn.load(), 0);
        QCOMPARE(gate.waitingSignIns(), 0);
    }

    // Many schools behind one address (a district's NAT) sign in at once with the delivered
    // settings: every one gets in, while the address never has more attempts at the lookup
    // than its allowance (ten free failures and one more).
    void aBurstOfGoodSignInsFromOneAddressAllSucceed()
    {
        QTemporaryDir dir;
        Accounts acc(dir.filePath("a.db"));
        GateConfig c = GateConfig::defaults();
        c.hashCost = cheap();
        Gate gate(c);
        const int schools = 200;
        const QByteArray stored = gate.hasher().hash(md5("pw"));
        for (int i = 0; i < schools; ++i)
            acc.add(QString::number(5000 + i), stored, "S" + QString::number(i));
        const Gate::AccountLookup plain = acc.lookup();
        std::mutex dbMutex;
        std::atomic<int> inside{0}, most{0};
        const Gate::AccountLookup counting = [&](const SignInQuery &q) {
            const int now = ++inside;
            for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(2ms);
            AccountRows rows;
            {
                std::lock_guard lock(dbMutex);
                rows = plain(q);
            }
            --inside;
            return rows;
        };
        std::atomic<int> signedIn{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < schools; ++i) {
            threads.emplace_back([&, i] {
                const SignInResult r = gate.signIn(loginQuery(QString::number(5000 + i), md5("pw")),
                                                   "10.2.2.2", counting);
                if (r.ok && r.identity.schoolCode == "S" + QString::number(i))
                    ++signedIn;
            });
        }
        for (auto &t : threads)
            t.join();
        QCOMPARE(signedIn.load(), schools);
        QVERIFY2(most <= 11, qPrintable(QString::number(most)));
        QCOMPARE(gate.waitingSignIns(), 0);
    }

    // A flood of wrong guesses from one address: only the address's allowance reaches the
    // lookup and the hash (one more per lock waited out); the rest wait in a line of bounded
    // length and are refused once the address is locked, or at once when the line is full.
    void aFloodFromOneAddressStaysBounded()
    {
        QTemporaryDir dir;
        Accounts acc(dir.filePath("a.db"));
        GateConfig c = GateConfig::defaults();
        c.hashCost = cheap();
        c.signInHold = 1500ms;
        c.signInQueue.maxWaitingPerPeer = 32;
        Gate gate(c);
        acc.add("7000", gate.hasher().hash(md5("pw")), "S");
        acc.add("7001", gate.hasher().hash(md5("pw")), "S");
        std::atomic<int> lookups{0};
        const Gate::AccountLookup plain = acc.lookup();
        std::mutex dbMutex;
        const Gate::AccountLookup counting = [&](const SignInQuery &q) {
            ++lookups;
            std::this_thread::sleep_for(5ms);
            std::lock_guard lock(dbMutex);
            return plain(q);
        };
        std::atomic<bool> done{false};
        std::atomic<int> mostWaiting{0};
        std::thread watcher([&] {
            while (!done) {
                mostWaiting = std::max(mostWaiting.load(), gate.waitingSignIns());
                std::this_thread::sleep_for(1ms);
            }
        });
        std::atomic<int> signedIn{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 300; ++i) {
            threads.emplace_back([&, i] {
                // Invented accounts, and the one real account with a wrong password.
                const QString account = i % 3 ? QString("x%1").arg(i) : QString("7000");
                if (gate.signIn(loginQuery(account, md5("guess" + QByteArray::number(i))),
                                "10.3.3.3", counting).ok)
                    ++signedIn;
            });
        }
        for (auto &t : threads)
            t.join();
        done = true;
        watcher.join();
        QCOMPARE(signedIn.load(), 0);
        // Eleven, then one after the 1 s lock; the 2 s lock outlasts every hold.
        QVERIFY2(lookups <= 12, qPrintable(QString::number(lookups)));
        QVERIFY2(mostWaiting <= 32 + 8, qPrintable(QString::number(mostWaiting)));
        QCOMPARE(gate.waitingSignIns(), 0);
        // Another address is not held up by this one's lock.
        QVERIFY(gate.signIn(loginQuery("7001", md5("pw")), "10.3.3.4", plain).ok);
    }

    // Sign-ins from many addresses, each within its allowance, share the hash: an office that
    // has not hashed lately gets the next free turn ahead of every waiting attempt of the
    // flood, and among the flood each address gets a turn before any gets a second.
    void hashTurnsAreFairBetweenAddresses()
    {
        HashBudget b;
        b.atOnce = 1;
        b.maxWait = 30s;
        b.maxWaiting = 100;
        HashTurns turns(b);
        const int flood = 20;
        for (int i = 0; i < flood; ++i) { // every flooding address has hashed once lately
            QVERIFY(turns.acquire(QString("10.9.0.%1").arg(i)));
            turns.release();
        }
        QVERIFY(turns.acquire("10.8.8.8")); // the one turn is taken
        std::mutex m;
        QStringList order;
        std::vector<std::thread> threads;
        auto wait = [&](const QString &peer, int before) {
            threads.emplace_back([&, peer] {
                if (turns.acquire(peer)) {
                    {
                        std::lock_guard lock(m);
                        order << peer;
                    }
                    turns.release();
                }
            });
            while (turns.waiting() < before + 1)
                std::this_thread::yield();
        };
        int queued = 0;
        for (int round = 0; round < 3; ++round) // three attempts from each, in arrival order
            for (int i = 0; i < flood; ++i)
                wait(QString("10.9.0.%1").arg(i), queued++);
        wait("10.1.1.1", queued++); // the office comes last
        turns.release();
        for (auto &t : threads)
            t.join();
        QCOMPARE(order.size(), 3 * flood + 1);
        QCOMPARE(order.front(), QString("10.1.1.1"));
        const QStringList firstRound = order.mid(1, flood);
        QCOMPARE(QSet<QString>(firstRound.begin(), firstRound.end()).size(), flood);
        QCOMPARE(turns.running(), 0);
        QCOMPARE(turns.waiting(), 0);
    }

    void hashTurnsKeepTheirBudget()
    {
        HashBudget b;
        b.atOnce = 1;
        b.maxWait = 50ms;
        {
            HashTurns turns(b);
            QVERIFY(turns.acquire("a"));
            QVERIFY(!turns.acquire("b")); // no turn within the wait: refused
            QCOMPARE(turns.waiting(), 0);
            turns.release();
            QVERIFY(turns.acquire("b"));
            turns.release();
        }
        // A full line turns away the attempts of the address that hashed most lately: the
        // flood's own newcomers at once, its waiting ones for an office's attempt.
        {
            b.maxWaiting = 3;
            b.maxWait = 30s;
            HashTurns turns(b);
            QVERIFY(turns.acquire("flood"));
            std::atomic<int> refused{0}, served{0};
            std::vector<std::thread> threads;
            auto attempt = [&](const QString &peer) {
                threads.emplace_back([&, peer] {
                    if (turns.acquire(peer)) {
                        ++served;
                        turns.release();
                    } else {
                        ++refused;
                    }
                });
            };
            for (int i = 0; i < 3; ++i) {
                attempt("flood");
                while (turns.waiting() < i + 1)
                    std::this_thread::yield();
            }
            attempt("flood"); // the line is full of its own: refused at once
            while (refused.load() < 1)
                std::this_thread::yield();
            attempt("office"); // takes the place of the flood's latest
            while (refused.load() < 2)
                std::this_thread::yield();
            QCOMPARE(turns.waiting(), 3);
            turns.release();
            for (auto &t : threads)
                t.join();
            QCOMPARE(served.load(), 3);
            QCOMPARE(refused.load(), 2);
        }
        // At most `perSecond` begin a second once the first `atOnce` are spent.
        b.atOnce = 2;
        b.perSecond = 20;
        b.maxWait = 10s;
        HashTurns turns(b);
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 6; ++i) {
            QVERIFY(turns.acquire("a"));
            turns.release();
        }
        QVERIFY2(t.elapsed() >= 150, qPrintable(QString::number(t.elapsed())));
    }
};

QTEST_GUILESS_MAIN(TestGateSignIn)
#include "tst_gate_signin.moc"
