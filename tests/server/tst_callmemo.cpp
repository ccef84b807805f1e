// The service's memory of write answers: one client's call id never reaches another client's
// answer, a repeat waits for the first sending, and the memory stays within its bounds.
#include "callmemo.h"

#include <QTest>

#include <thread>

using namespace kv;

class TestCallMemo : public QObject
{
    Q_OBJECT

    static QByteArray id(int n) { return QByteArray::number(n).rightJustified(32, '0'); }

private slots:
    void writesAndIds()
    {
        // Write names are matched without regard to case: SUBMIT and runsql both count. A call id
        // must be exactly 32 lowercase hex characters, so upper case, 16 characters and a trailing
        // newline are each refused.
        QVERIFY(CallMemo::isWrite({QStringLiteral("SUBMIT"), {}}));
        QVERIFY(CallMemo::isWrite({QStringLiteral("runsql"), {}}));
        QVERIFY(CallMemo::isWrite({QStringLiteral("sysfunction"), {}}));
        QVERIFY(CallMemo::isWrite({QStringLiteral("PRINTLOG"), {}}));
        QVERIFY(!CallMemo::isWrite({QStringLiteral("SELECT"), {}}));
        QVERIFY(!CallMemo::isWrite({QStringLiteral("RESHAPE"), {}}));
        QVERIFY(CallMemo::isCallId("0123456789abcdef0123456789abcdef"));
        QVERIFY(!CallMemo::isCallId("0123456789ABCDEF0123456789ABCDEF"));
        QVERIFY(!CallMemo::isCallId("0123456789abcdef"));
        QVERIFY(!CallMemo::isCallId("0123456789abcdef0123456789abcde\n"));
    }

    void repeatGetsTheFirstAnswerOfItsOwnerOnly()
    {
        CallMemo memo;
        {
            CallMemo::Claim first = memo.claim("session-a", id(1), "body");
            QVERIFY(!first.repeated());
            // keep must be called while the claim is alive. The stored answer is the body, a text
            // and a row count.
            first.keep({"answer-a", QStringLiteral("true"), 3});
        }
        CallMemo::Claim again = memo.claim("session-a", id(1), "body");
        QVERIFY(again.repeated());
        QCOMPARE(again.repeated()->body, QByteArray("answer-a"));
        QCOMPARE(again.repeated()->rows, 3);
        // Another session naming the same id runs its own call.
        CallMemo::Claim other = memo.claim("session-b", id(1), "body");
        QVERIFY(!other.repeated());
    }

    void callNotAnsweredRunsAgain()
    {
        CallMemo memo;
        { CallMemo::Claim dropped = memo.claim("s", id(1), "body"); }
        QVERIFY(!memo.claim("s", id(1), "body").repeated());
    }

    void repeatWaitsForTheFirstSending()
    {
        CallMemo memo;
        // The first claim stays open in a unique_ptr while the thread makes its own claim. The 50
        // ms sleep gives the thread time to block in claim, so it sees "first" rather than "ran
        // again".
        auto first = std::make_unique<CallMemo::Claim>(memo.claim("s", id(7), "body"));
        QByteArray seen;
        std::thread repeat([&] {
            CallMemo::Claim c = memo.claim("s", id(7), "body");
            seen = c.repeated() ? c.repeated()->body : QByteArray("ran again");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        first->keep({"first", QStringLiteral("true"), -1});
        repeat.join();
        QCOMPARE(seen, QByteArray("first"));
    }

    // An id already used by a call with another body: refused at once, whether the first
    // call is still running or answered, and the first call's answer stays for its repeats.
    void sameIdWithAnotherBodyConflicts()
    {
        CallMemo memo;
        const QByteArray a = CallMemo::bodyDigest("SUBMIT row 1");
        const QByteArray b = CallMemo::bodyDigest("SUBMIT row 2");
        QVERIFY(a != b);
        QCOMPARE(CallMemo::bodyDigest("SUBMIT row 1"), a);
        auto first = std::make_unique<CallMemo::Claim>(memo.claim("s", id(3), a));
        {
            // A claim whose body digest differs does not wait for the first claim, and keep on it
            // stores nothing.
            CallMemo::Claim other = memo.claim("s", id(3), b); // does not wait for the first
            QVERIFY(other.conflicts());
            QVERIFY(!other.repeated());
            other.keep({"must not be kept", QStringLiteral("true"), -1});
        }
        first->keep({"first", QStringLiteral("true"), 1});
        // Releasing the first claim after keep leaves its answer in memory for later repeats.
        first.reset();
        CallMemo::Claim other = memo.claim("s", id(3), b);
        QVERIFY(other.conflicts());
        CallMemo::Claim again = memo.claim("s", id(3), a);
        QVERIFY(!again.conflicts());
        QCOMPARE(again.repeated()->body, QByteArray("first"));
        // Another owner's id space is its own.
        QVERIFY(!memo.claim("t", id(3), b).conflicts());
    }

    void boundedInCountBytesAndAge_data()
    {
        QTest::addColumn<int>("maxEntries");
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<int>("keepSeconds");
        QTest::addColumn<int>("kept");
        // 100 answers of 100 bytes each are stored. A count limit of 10 keeps 10. A byte limit of
        // 2500 keeps 2500 / 100 = 25. A keep time of zero seconds lets all of them age out.
        QTest::newRow("count") << 10 << qint64(1 << 20) << 600 << 10;
        QTest::newRow("bytes") << 1000 << qint64(25 * 100) << 600 << 25;
        QTest::newRow("age") << 1000 << qint64(1 << 20) << 0 << 0;
    }
    void boundedInCountBytesAndAge()
    {
        QFETCH(int, maxEntries);
        QFETCH(qint64, maxBytes);
        QFETCH(int, keepSeconds);
        QFETCH(int, kept);
        CallMemo::Limits limits;
        limits.maxEntries = maxEntries;
        limits.maxBytes = maxBytes;
        limits.keep = std::chrono::seconds(keepSeconds);
        CallMemo memo(limits);
        for (int i = 0; i < 100; ++i) {
            CallMemo::Claim c = memo.claim("s", id(i), "body");
            c.keep({QByteArray(100, 'x'), QString(), -1});
            if (keepSeconds == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (keepSeconds == 0) {
            // Waiting more than a second makes every entry older than the zero-second keep time.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            memo.claim("s", id(1000), "body"); // a claim forgets what has aged
        }
        QCOMPARE(memo.size(), kept);
        QVERIFY(memo.bytes() <= maxBytes);
        // The newest are the ones kept.
        if (kept > 0)
            QVERIFY(memo.claim("s", id(99), "body").repeated());
        // id(0) is the oldest entry, so every row must have forgotten it.
        QVERIFY(!memo.claim("s", id(0), "body").repeated());
    }

    void largeAnswerIsNotKept()
    {
        CallMemo::Limits limits;
        limits.maxAnswerBytes = 10;
        CallMemo memo(limits);
        // An 11-byte answer is above maxAnswerBytes of 10, so keep drops it and the id is free
        // again.
        memo.claim("s", id(1), "body").keep({QByteArray(11, 'x'), QString(), -1});
        QCOMPARE(memo.size(), 0);
        QVERIFY(!memo.claim("s", id(1), "body").repeated());
    }
};

QTEST_GUILESS_MAIN(TestCallMemo)
#include "tst_callmemo.moc"
