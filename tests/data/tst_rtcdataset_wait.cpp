// Waiting for a slow data server: a synchronous open reports no waiting ticks during its
// call, an asynchronous open does. A reply streamed while its query ran: loaded as it comes,
// sizes and progress from its end, and a reply cut short or ending in a failure leaves
// nothing behind.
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

    void streamedReplyEnds_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("error");
        QTest::newRow("whole") << "rows" << QString();
        QTest::newRow("query failed") << "exception"
                                      << QStringLiteral("打开远程数据错误失败,失败信息:\r库出错");
        QTest::newRow("cut short") << "cut"
                                   << QStringLiteral("连接数据服务器失败: 应答未传送完连接即已断开");
        QTest::newRow("rows missing") << "short"
                                      << QStringLiteral("数据服务器的应答无法识别: 远程数据格式错误: "
                                                        "流式数据集的行数 5001 与实际的 5000 行不符");
    }
    void streamedReplyEnds()
    {
        QFETCH(QString, ending);
        QFETCH(QString, error);
        // A dataset as the service streams it: the head knows neither the row count nor the
        // size of the text column; the end tells both.
        const int rows = 5000;
        const QList<RtcFieldDef> fields{{QStringLiteral("name"), ft_WideString, 0, false},
                                        {QStringLiteral("n"), ft_Integer, 0, false}};
        QByteArray cbor = rtcStreamHead(fields, -1);
        for (int i = 0; i < rows; ++i)
            cbor += encodeRtcValue(RtcValue(RtcArray{
                    RtcValue::fromText(QStringLiteral("学生%1").arg(i)), RtcValue::fromInteger(i)}));
        if (ending == u"exception")
            cbor += rtcStreamFailure(QStringLiteral("库出错"));
        else
            cbor += rtcStreamEnd(ending == u"short" ? rows + 1 : rows, {6, 0});
        const QByteArray body = compressBody(cbor);
        bool cut = ending == u"cut";
        HttpResponder server([&](const HttpRequest &req) {
            HttpResponse r;
            r.framing = HttpResponse::Chunked;
            r.body = body;
            if (cut)
                r.cutAt = body.size() / 2; // within the rows
            // The client says it takes a streamed reply.
            if (req.header(streamHeader) != "1")
                r.status = 400;
            return r;
        });
        RtcClientSettings settings;
        settings.serverPort = QString::number(server.port());
        RtcClientModule client(settings);
        TRtcMemDataSetII ds;
        ds.setRtcCl(&client);
        ds.setSql(QStringLiteral("select name, n from t"));
        QList<int> progress;
        ds.setOnmsg([&](const QString &msg, int type, int value) {
            if (msg == QStringLiteral("处理数据...") && type == 2)
                progress << value;
        });
        QString raised;
        try {
            ds.Opentb();
        } catch (const Error &e) {
            raised = e.message();
        }
        QCOMPARE(raised, error);
        if (!error.isEmpty()) {
            // Nothing of the broken reply stays, and the next open works.
            QVERIFY(!ds.Active());
            QCOMPARE(ds.RecordCount(), 0);
            QVERIFY(!ds.RtcDataM->isActive());
            QCOMPARE(ds.insertmode(), 0);
            if (ending != u"cut")
                return;
            cut = false;
            progress.clear();
            ds.Opentb();
        }
        QCOMPARE(ds.RecordCount(), rows);
        QVERIFY(ds.RtcDataM->isActive());
        // The text column's size came with the end; the progress steps are the usual ones.
        QCOMPARE(ds.FieldByName(QStringLiteral("name"))->size(), 6);
        QCOMPARE(ds.FieldDefs().find(QStringLiteral("name"))->size, 6);
        QList<int> expected{50};
        for (int v = 51; v <= 100; ++v)
            expected << v;
        expected << 100;
        QCOMPARE(progress, expected);
        ds.Last();
        QCOMPARE(ds.FieldByName(QStringLiteral("name"))->asString(), QStringLiteral("学生4999"));
        QCOMPARE(ds.FieldByName(QStringLiteral("n"))->asInteger(), 4999);
    }
};

QTEST_GUILESS_MAIN(TestRtcDataSetWait)
#include "tst_rtcdataset_wait.moc"
