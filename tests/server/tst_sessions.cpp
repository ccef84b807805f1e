#include "sessions.h"

#include <QtTest>

#include <thread>

using namespace kv;

class TstSessions : public QObject
{
    Q_OBJECT

private slots:
    void idsAreRandomAndExact();
    void leastRecentlyUsedGoesFirst();
    void idleSessionsExpire();
    void unsignedSessionsGoFirstAndPeersAreBounded();
};

void TstSessions::idsAreRandomAndExact()
{
    SessionStore store(std::chrono::hours(1), 100);
    const auto a = store.open(QStringLiteral("127.0.0.1"));
    const auto b = store.open(QStringLiteral("127.0.0.1"));
    QCOMPARE(a->id.size(), 64);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(a->id).hasMatch());
    QVERIFY(a->id != b->id);
    QVERIFY(!a->id.contains(a->tag.toLatin1()));
    QCOMPARE(store.find(a->id), a);
    QByteArray near = a->id;
    near[63] = near[63] == '0' ? '1' : '0';
    QVERIFY(!store.find(near));
    QVERIFY(!store.find(a->id.left(63)));
    QVERIFY(!store.find(QByteArray()));
}

void TstSessions::leastRecentlyUsedGoesFirst()
{
    SessionStore store(std::chrono::hours(1), 2);
    const auto first = store.open({});
    const auto second = store.open({});
    QVERIFY(store.find(first->id)); // first is now the more recently used
    const auto third = store.open({});
    QCOMPARE(store.count(), 2);
    QVERIFY(store.find(first->id));
    QVERIFY(!store.find(second->id));
    QVERIFY(store.find(third->id));
}

void TstSessions::idleSessionsExpire()
{
    SessionStore store(std::chrono::seconds(0), 10);
    const auto s = store.open({});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    QVERIFY(!store.find(s->id));
    store.open({});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    store.open({}); // opening sweeps the expired ones
    QCOMPARE(store.count(), 1);
}

// A full store drops a session that never signed in before a signed-in one, however
// recently used; one address cannot hold more than its share.
void TstSessions::unsignedSessionsGoFirstAndPeersAreBounded()
{
    SessionStore store(std::chrono::hours(1), 3, 2);
    const auto office = store.open(QStringLiteral("10.0.0.1"));
    office->signedIn = true;
    const auto other = store.open(QStringLiteral("10.0.0.2"));
    other->signedIn = true;
    const auto stranger = store.open(QStringLiteral("10.0.0.3"));
    QVERIFY(store.find(stranger->id)); // the most recently used
    store.open(QStringLiteral("10.0.0.4"));
    QVERIFY(!store.find(stranger->id));
    QVERIFY(store.find(office->id));
    QVERIFY(store.find(other->id));

    // Two from one address at most: its third pushes out its own oldest, not another's.
    SessionStore perPeer(std::chrono::hours(1), 100, 2);
    const auto a = perPeer.open(QStringLiteral("10.0.0.9"));
    a->signedIn = true;
    const auto elsewhere = perPeer.open(QStringLiteral("10.0.0.8"));
    const auto b = perPeer.open(QStringLiteral("10.0.0.9"));
    b->signedIn = true;
    perPeer.open(QStringLiteral("10.0.0.9"));
    QCOMPARE(perPeer.count(), 3);
    QVERIFY(!perPeer.find(a->id));
    QVERIFY(perPeer.find(b->id));
    QVERIFY(perPeer.find(elsewhere->id));

    // Strangers behind a school's address (a shared district network): at the address's
    // bound they push out each other, never the offices that signed in there.
    SessionStore shared(std::chrono::hours(1), 100, 3);
    const auto office1 = shared.open(QStringLiteral("10.0.1.1"));
    office1->signedIn = true;
    const auto office2 = shared.open(QStringLiteral("10.0.1.1"));
    office2->signedIn = true;
    for (int i = 0; i < 10; ++i)
        shared.open(QStringLiteral("10.0.1.1"));
    QVERIFY(shared.find(office1->id));
    QVERIFY(shared.find(office2->id));
    QCOMPARE(shared.count(), 3);
}

QTEST_GUILESS_MAIN(TstSessions)
#include "tst_sessions.moc"
