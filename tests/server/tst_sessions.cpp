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

QTEST_GUILESS_MAIN(TstSessions)
#include "tst_sessions.moc"
