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
            CallMemo::Claim first = memo.claim("session-a", id(1));
            QVERIFY(!first.repeated());
            first.keep({"answer-a", QStringLiteral("true"), 3});
        }
        CallMemo::Claim again = memo.claim("session-a", id(1));
        QVERIFY(again.repeated());
        QCOMPARE(again.repeated()->body, QByteArray("answer-a"));
        QCOMPARE(again.repeated()->rows, 3);
        // Another session naming the same id runs its own call.
        CallMemo::Claim other = memo.claim("session-b", id(1));
        QVERIFY(!other.repeated());
    }

    void callNotAnsweredRunsAgain()
    {
        CallMemo memo;
        { CallMemo::Claim dropped = memo.claim("s", id(1)); }
        QVERIFY(!memo.claim("s", id(1)).repeated());
    }

    void repeatWaitsForTheFirstSending()
    {
        CallMemo memo;
        auto first = std::make_unique<CallMemo::Claim>(memo.claim("s", id(7)));
        QByteArray seen;
        std::thread repeat([&] {
            CallMemo::Claim c = memo.claim("s", id(7));
            seen = c.repeated() ? c.repeated()->body : QByteArray("ran again");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        first->keep({"first", QStringLiteral("true"), -1});
        repeat.join();
        QCOMPARE(seen, QByteArray("first"));
    }

    void boundedInCountBytesAndAge_data()
    {
        QTest::addColumn<int>("maxEntries");
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<int>("keepSeconds");
        QTest::addColumn<int>("kept");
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
            CallMemo::Claim c = memo.claim("s", id(i));
            c.keep({QByteArray(100, 'x'), QString(), -1});
            if (keepSeconds == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (keepSeconds == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            memo.claim("s", id(1000)); // a claim forgets what has aged
        }
        QCOMPARE(memo.size(), kept);
        QVERIFY(memo.bytes() <= maxBytes);
        // The newest are the ones kept.
        if (kept > 0)
            QVERIFY(memo.claim("s", id(99)).repeated());
        QVERIFY(!memo.claim("s", id(0)).repeated());
    }

    void largeAnswerIsNotKept()
    {
        CallMemo::Limits limits;
        limits.maxAnswerBytes = 10;
        CallMemo memo(limits);
        memo.claim("s", id(1)).keep({QByteArray(11, 'x'), QString(), -1});
        QCOMPARE(memo.size(), 0);
        QVERIFY(!memo.claim("s", id(1)).repeated());
    }
};

QTEST_GUILESS_MAIN(TestCallMemo)
#include "tst_callmemo.moc"
