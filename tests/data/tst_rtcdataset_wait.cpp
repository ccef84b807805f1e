// Waiting for a slow data server: a synchronous open reports no waiting ticks during its
// call, an asynchronous open does.
#include "../remote/httpresponder.h"

#include "rtccodec.h"
#include "uRtcMemDataSetII.h"

#include <QSignalSpy>
#include <QTest>

using namespace kv;

class TestRtcDataSetWait : public QObject
{
    Q_OBJECT

private slots:
    void waitingTicks_data()
    {
        QTest::addColumn<bool>("async");
        QTest::newRow("synchronous") << false;
        QTest::newRow("asynchronous") << true;
    }
    void waitingTicks()
    {
        QFETCH(bool, async);
        RtcDataSet rows;
        rows.addField(QStringLiteral("name"), ft_WideString, 20);
        rows.appendRow({RtcValue::fromText(QStringLiteral("甲"))});
        HttpResponder slow([&](const HttpRequest &) {
            HttpResponse r;
            r.body = encodeReply(RtcValue(rows));
            r.delayMs = 2600; // more than two ticks of a second
            return r;
        });
        RtcClientSettings settings;
        settings.serverPort = QString::number(slow.port());
        RtcClientModule client(settings);
        TRtcMemDataSetII ds;
        ds.setRtcCl(&client);
        ds.setAsync(async);
        ds.setSql(QStringLiteral("select name from t"));
        QList<int> ticks;
        ds.setOnmsg([&](const QString &msg, int, int value) {
            if (msg == QStringLiteral("从服务器提取数据..."))
                ticks << value;
        });
        QSignalSpy opened(&ds, &TRtcMemDataSetII::asyncOpened);
        ds.Opentb();
        if (async) {
            QVERIFY(opened.wait(10000));
            QVERIFY2(ticks.size() >= 2, qPrintable(QString::number(ticks.size())));
            QCOMPARE(ticks.mid(0, 2), QList<int>({1, 2}));
        } else {
            QVERIFY(ticks.isEmpty());
        }
        QCOMPARE(ds.RecordCount(), 1);
    }
};

QTEST_GUILESS_MAIN(TestRtcDataSetWait)
#include "tst_rtcdataset_wait.moc"
