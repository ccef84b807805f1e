/*
 * Checks how the four reply checkers sort a server reply into success, a raised message, or (for
 * open only) a dataset to load. classify_data builds rows of check kind, reply value and expected
 * text, and classify passes each row through outcome. outcome turns a normal return into "ok" or
 * "ok:load" and a raised Error into its message, so one string comparison covers both paths.
 */
#include "rtcreplies.h"

#include "kverror.h"

#include <QTest>

using namespace kv;

// Lets RtcValue serve as a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(kv::RtcValue)

namespace {

// Stored in the table as int and cast back to Check in classify.
enum Check { Open, Submit, RunSql, SysFunction };

/// Runs one check; returns the message raised, or "ok:load" / "ok" when none was.
QString outcome(Check check, const RtcValue &reply)
{
    try {
        switch (check) {
        // Open is the only checker whose result is used: a dataset reply returns true and gives
        // "ok:load", while a true boolean returns false and gives "ok".
        case Open: return checkOpenReply(reply) ? QStringLiteral("ok:load") : QStringLiteral("ok");
        case Submit: checkSubmitReply(reply); break;
        case RunSql: checkRunSqlReply(reply); break;
        case SysFunction: checkSysFunctionReply(reply); break;
        }
        return QStringLiteral("ok");
    } catch (const Error &e) {
        return e.message();
    }
}

} // namespace

class TestRtcReplies : public QObject
{
    Q_OBJECT

private slots:
    void classify_data();
    void classify();
};

void TestRtcReplies::classify_data()
{
    QTest::addColumn<int>("check");
    QTest::addColumn<RtcValue>("reply");
    QTest::addColumn<QString>("expected");

    const RtcValue yes = RtcValue::fromBoolean(true), no = RtcValue::fromBoolean(false);
    // A server text of several lines is kept whole after the carriage return.
    const RtcValue exc = RtcValue::fromException(QStringLiteral("表不存在\r\n第二行"));
    // A record that merely contains a dataset is still an unknown reply for every check, open
    // included.
    RtcRecord rec;
    rec.set(QStringLiteral("dataset"), RtcDataSet());
    // Each of these four kinds produces each checker's unknown-error message; a text holding
    // "true" shows that text is never read as a boolean.
    const QList<std::pair<const char *, RtcValue>> others = {
        {"record", RtcValue(rec)},
        {"number", RtcValue::fromInteger(1)},
        {"null", RtcValue()},
        {"text", RtcValue::fromText(QStringLiteral("true"))},
    };

    QTest::newRow("open dataset") << int(Open) << RtcValue(RtcDataSet()) << "ok:load";
    QTest::newRow("open true") << int(Open) << yes << "ok";
    QTest::newRow("open false") << int(Open) << no << "打开远程数据错误失败";
    // Open and sys put a carriage return between their prefix and the server text, while submit
    // and runsql append the text straight after the colon.
    QTest::newRow("open exception") << int(Open) << exc
                                    << "打开远程数据错误失败,失败信息:\r表不存在\r\n第二行";
    for (const auto &[name, v] : others) {
        // addRow fills %s with the kind's name, so each kind adds four rows, one per checker.
        QTest::addRow("open %s", name) << int(Open) << v << "打开远程数据错误失败,未知错误:";
        QTest::addRow("submit %s", name) << int(Submit) << v << "保存数据错误失败:未知错误";
        QTest::addRow("runsql %s", name) << int(RunSql) << v << "执行远程语句失败:未知错误";
        QTest::addRow("sys %s", name) << int(SysFunction) << v << "调用远程服务器失败,未知错误！";
    }
    QTest::newRow("submit true") << int(Submit) << yes << "ok";
    QTest::newRow("submit false") << int(Submit) << no << "保存数据错误失败";
    QTest::newRow("submit exception") << int(Submit) << exc << "保存数据错误失败:表不存在\r\n第二行";
    // Unlike open, submit treats a dataset as an unknown reply, not as success.
    QTest::newRow("submit dataset") << int(Submit) << RtcValue(RtcDataSet())
                                    << "保存数据错误失败:未知错误";
    QTest::newRow("runsql true") << int(RunSql) << yes << "ok";
    QTest::newRow("runsql false") << int(RunSql) << no << "执行远程语句失败";
    QTest::newRow("runsql exception") << int(RunSql) << exc
                                      << "执行远程语句失败:表不存在\r\n第二行";
    QTest::newRow("sys true") << int(SysFunction) << yes << "ok";
    // A false reply to sys has its own message, not its failure prefix alone.
    QTest::newRow("sys false") << int(SysFunction) << no << "执行失败！";
    QTest::newRow("sys exception") << int(SysFunction) << exc
                                   << "调用远程服务器失败:\r表不存在\r\n第二行";
}

void TestRtcReplies::classify()
{
    QFETCH(int, check);
    QFETCH(RtcValue, reply);
    QFETCH(QString, expected);
    QCOMPARE(outcome(Check(check), reply), expected);
}

QTEST_GUILESS_MAIN(TestRtcReplies)
#include "tst_rtcreplies.moc"
