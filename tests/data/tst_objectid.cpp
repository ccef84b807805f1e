/*
 * Checks the generator of 24-hex-digit object ids against its static helpers: format packs four
 * numbers into the id, foldName and idFromMachineGuid turn a name or identifier string into a
 * number, wallClockSeconds gives the time part, and GenId combines these with the current thread
 * number and a counter. Data-driven cases pair a _data method, which declares columns and rows,
 * with a method that fetches them. Most tests compare slices of GenId output by offset: digits 0–8
 * are time, 8–14 machine, 14–18 thread and 18–24 counter. The last test passes ids to the Python
 * bson package to confirm that another reader parses them and reads back the same time.
 */
#include "BSONObjectIdGenerator.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QTest>
#include <QThread>
#include <QTimeZone>

#include <vector>

using kv::TBSONObjectIdGenerator;

class TestObjectId : public QObject
{
    Q_OBJECT

private slots:
    void layoutOfParts();
    void genIdShape();
    void consecutiveIdsStepTheCounter();
    void machinePartFromMachineIdentifier();
    void foldName_data();
    void foldName();
    void machineGuid_data();
    void machineGuid();
    void wallClockIgnoresTimeZone_data();
    void wallClockIgnoresTimeZone();
    void threadsGetDistinctIds();
    void independentReaderAcceptsIds();
};

void TestObjectId::layoutOfParts()
{
    // 4 bytes time, 3 machine, 2 thread, 3 counter; higher bits of each part cut off.
    QCOMPARE(TBSONObjectIdGenerator::format(0x65920080, 0xABF77681, 0x12345678, 0xFF000001),
             QStringLiteral("65920080f776815678000001"));
    // All-zero parts still give the full 24 digits, so each part is zero-padded to its width.
    QCOMPARE(TBSONObjectIdGenerator::format(0, 0, 0, 0), QString(24, u'0'));
}

void TestObjectId::genIdShape()
{
    // Lower-case hex only and exactly 24 digits; the anchors make a longer or shorter id fail.
    static const QRegularExpression shape(QStringLiteral("^[0-9a-f]{24}$"));
    const QString id = TBSONObjectIdGenerator::GenId();
    QVERIFY2(shape.match(id).hasMatch(), qPrintable(id));
    // A real id's machine part must equal what format produces for kv::_mongoObjectID_MachineID,
    // so both go through the same cut to three bytes.
    QCOMPARE(id.mid(8, 6), TBSONObjectIdGenerator::format(0, kv::_mongoObjectID_MachineID, 0, 0)
                               .mid(8, 6));
    // Digits 14–18 hold the thread part, which is the current thread number cut to 16 bits.
    QCOMPARE(id.mid(14, 4).toUInt(nullptr, 16),
             TBSONObjectIdGenerator::currentThreadNumber() & 0xFFFF);
}

void TestObjectId::consecutiveIdsStepTheCounter()
{
    // Retry if a second boundary falls between the two calls.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const QString a = TBSONObjectIdGenerator::GenId();
        const QString b = TBSONObjectIdGenerator::GenId();
        if (a.left(8) != b.left(8))
            continue;
        // Two calls in the same second on the same thread must share the time, machine and thread
        // parts.
        QCOMPARE(b.left(18), a.left(18));
        const uint ca = a.mid(18).toUInt(nullptr, 16);
        const uint cb = b.mid(18).toUInt(nullptr, 16);
        // The counter steps by one and wraps at 24 bits, so ffffff would be followed by 000000.
        QCOMPARE(cb, (ca + 1) & 0xFFFFFF);
        return;
    }
    // Reached only when all five pairs fell across a second boundary.
    QFAIL("clock kept moving");
}

void TestObjectId::machinePartFromMachineIdentifier()
{
    const QByteArray machine = QSysInfo::machineUniqueId();
    // The expected machine part is the first six characters of the identifier in lower case; with
    // fewer than six there is nothing to compare.
    if (machine.size() < 6)
        QSKIP("this machine has no machine identifier");
    QCOMPARE(TBSONObjectIdGenerator::GenId().mid(8, 6),
             QString::fromLatin1(machine.left(6)).toLower());
}

void TestObjectId::foldName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<uint>("expected");
    // Upper case, lower case and a hyphen all give one value, so case and hyphens do not change
    // the result.
    QTest::newRow("upper") << "PC1" << 0xf77681u;
    QTest::newRow("lower") << "pc1" << 0xf77681u;
    QTest::newRow("hyphen skipped") << "PC-1" << 0xf77681u;
    QTest::newRow("one letter") << "A" << 0x24242eu;
    // An empty name and a name made only of punctuation, a space and a non-Latin letter give the
    // same value.
    QTest::newRow("empty") << "" << 0x010101u;
    QTest::newRow("only skipped chars") << "-_. 中" << 0x010101u;
}

void TestObjectId::foldName()
{
    QFETCH(QString, name);
    QFETCH(uint, expected);
    QCOMPARE(TBSONObjectIdGenerator::foldName(name), expected);
}

void TestObjectId::machineGuid_data()
{
    QTest::addColumn<QString>("guid");
    QTest::addColumn<int>("expected"); // -1: falls back to the computer name
    // The first six hex digits are read, and whatever follows them is ignored, so the hyphen after
    // 3F2504 does no harm.
    QTest::newRow("windows guid") << "3F2504E0-4F89-11D3-9A0C-0305E82C3301" << 0x3f2504;
    QTest::newRow("machine-id file") << "0a1b2c3d4e5f60718293a4b5c6d7e8f9" << 0x0a1b2c;
    // Fewer than six digits are read whole, so "ab" gives 0xab.
    QTest::newRow("short, read whole") << "ab" << 0xab;
    QTest::newRow("empty") << "" << -1;
    // Here the hyphen falls within the first six characters ("3f25-x"), so no value is read.
    QTest::newRow("not hex") << "3f25-x0000" << -1;
    QTest::newRow("sign not a digit") << "+12345" << -1;
}

void TestObjectId::machineGuid()
{
    QFETCH(QString, guid);
    QFETCH(int, expected);
    const auto id = TBSONObjectIdGenerator::idFromMachineGuid(guid);
    // A value is expected exactly when the row's expected number is not negative.
    QCOMPARE(id.has_value(), expected >= 0);
    if (id)
        QCOMPARE(int(*id), expected);
}

void TestObjectId::wallClockIgnoresTimeZone_data()
{
    QTest::addColumn<QDateTime>("local");
    // Midnight on one calendar day in three zones, and once with 999 extra milliseconds; every row
    // must give the same time prefix, so the seconds come from the wall-clock fields, not from the
    // UTC instant.
    const QDate day(2024, 1, 1);
    QTest::newRow("local") << QDateTime(day, QTime(0, 0));
    QTest::newRow("Shanghai") << QDateTime(day, QTime(0, 0), QTimeZone("Asia/Shanghai"));
    QTest::newRow("New York") << QDateTime(day, QTime(0, 0), QTimeZone("America/New_York"));
    QTest::newRow("fraction dropped") << QDateTime(day, QTime(0, 0, 0, 999));
}

void TestObjectId::wallClockIgnoresTimeZone()
{
    QFETCH(QDateTime, local);
    const auto secs = TBSONObjectIdGenerator::wallClockSeconds(local);
    // Only the eight-digit time part is compared.
    QCOMPARE(TBSONObjectIdGenerator::format(secs, 0, 0, 0).left(8), QStringLiteral("65920080"));
}

void TestObjectId::threadsGetDistinctIds()
{
    // 8 × 20000 = 160000 ids, far below the 2^24 counter values, so a counter shared across
    // threads cannot wrap into a repeat here.
    constexpr int threadCount = 8;
    constexpr int perThread = 20000;
    std::vector<QStringList> made(threadCount);
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < threadCount; ++t) {
        // Each thread appends only to its own list, so the lists need no lock; they are read only
        // after every wait has returned.
        threads.emplace_back(QThread::create([&made, t] {
            for (int i = 0; i < perThread; ++i)
                made[t].append(TBSONObjectIdGenerator::GenId());
        }));
        threads.back()->start();
    }
    for (auto &thread : threads)
        QVERIFY(thread->wait(60000));

    QSet<QString> ids;
    QSet<QString> counters;
    QSet<QString> threadParts;
    for (const QStringList &list : made) {
        // The thread part is sampled from each thread's first id.
        threadParts.insert(list.first().mid(14, 4));
        for (const QString &id : list) {
            ids.insert(id);
            counters.insert(id.mid(18));
        }
    }
    QCOMPARE(ids.size(), threadCount * perThread);
    QCOMPARE(counters.size(), threadCount * perThread); // the counter never repeats
    // At least two of the eight threads must have got different thread parts.
    QVERIFY(threadParts.size() > 1);
}

void TestObjectId::independentReaderAcceptsIds()
{
    // Skipped when this interpreter is missing; if the bson import fails, the exit-code check
    // fails the test.
    const QString python = QStringLiteral("/usr/bin/python3");
    if (!QFile::exists(python))
        QSKIP("no /usr/bin/python3");
    QStringList ids;
    std::vector<std::uint32_t> seconds;
    for (int i = 0; i < 3; ++i) {
        // The seconds are read just before each id, so the id's time is that second, or the next
        // one if a boundary falls between.
        seconds.push_back(TBSONObjectIdGenerator::wallClockSeconds(QDateTime::currentDateTime()));
        ids << TBSONObjectIdGenerator::GenId();
    }
    // A fourth id with a fixed time checks the decoded time against a known instant.
    ids << TBSONObjectIdGenerator::format(
        TBSONObjectIdGenerator::wallClockSeconds(QDateTime(QDate(2024, 1, 1), QTime(0, 0))), 1,
        2, 3);
    QProcess py;
    py.start(python, {QStringLiteral("-c"),
                      QStringLiteral("import sys, bson\n"
                                     "for t in sys.argv[1:]:\n"
                                     "    o = bson.ObjectId(t)\n"
                                     "    print(str(o), int(o.generation_time.timestamp()))\n"),
                      ids[0], ids[1], ids[2], ids[3]});
    QVERIFY(py.waitForFinished(30000));
    QCOMPARE(py.exitCode(), 0);
    // Each id gives one line: the id as the library prints it and its generation time in whole
    // seconds.
    const QStringList lines = QString::fromUtf8(py.readAllStandardOutput()).trimmed().split(u'\n');
    QCOMPARE(lines.size(), 4);
    for (int i = 0; i < 3; ++i) {
        const QStringList parts = lines[i].split(u' ');
        QCOMPARE(parts[0], ids[i]);
        const qint64 read = parts[1].toLongLong();
        // The second after the recorded one is accepted for the boundary case described above.
        QVERIFY2(read == seconds[i] || read == seconds[i] + 1, qPrintable(lines[i]));
    }
    // The fixed id's time part must read back as exactly this epoch second.
    QCOMPARE(lines[3].split(u' ')[1], QStringLiteral("1704067200"));
}

QTEST_GUILESS_MAIN(TestObjectId)
#include "tst_objectid.moc"
