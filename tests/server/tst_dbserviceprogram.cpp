// The kalvento-dbservice program: demo database, settings file, serving, stopping.
#include "demodata.h"
#include "rtcclient.h"
#include "rtcreplies.h"

#include <QTcpSocket>
#include <QtTest>

#include <csignal>

using namespace kv;

class TstDbServiceProgram : public QObject
{
    Q_OBJECT

private slots:
    void createDemoOnce();
    void servesFromSettingsFile();
    void sigtermDrains();
    void refusesBadStarts_data();
    void refusesBadStarts();

private:
    QTemporaryDir m_dir;
};

static const QString program = QStringLiteral(KV_DBSERVICE_PATH);

void TstDbServiceProgram::createDemoOnce()
{
    const QString file = m_dir.filePath(QStringLiteral("once.sqlite"));
    QProcess p;
    p.start(program, {QStringLiteral("--create-demo"), file});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(QString::fromUtf8(p.readAllStandardOutput()).contains(QLatin1String(demoAccount)));
    const qint64 size = QFileInfo(file).size();
    QVERIFY(size > 0);
    p.start(program, {QStringLiteral("--create-demo"), file});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 1); // never overwritten
    QCOMPARE(QFileInfo(file).size(), size);
}

void TstDbServiceProgram::servesFromSettingsFile()
{
    const QString db = m_dir.filePath(QStringLiteral("served.sqlite"));
    const QString log = m_dir.filePath(QStringLiteral("calls.log"));
    QProcess make;
    make.start(program, {QStringLiteral("--create-demo"), db});
    QVERIFY(make.waitForFinished(60000));
    const QString ini = m_dir.filePath(QStringLiteral("service.ini"));
    {
        QSettings s(ini, QSettings::IniFormat);
        s.beginGroup(QStringLiteral("dbservice"));
        s.setValue(QStringLiteral("SqliteFile"), db);
        s.setValue(QStringLiteral("Port"), 0);
        s.setValue(QStringLiteral("Threads"), 4);
        s.setValue(QStringLiteral("LogFile"), log);
    }
    QProcess svc;
    svc.start(program, {QStringLiteral("--config"), ini});
    QVERIFY(svc.waitForReadyRead(30000));
    const QString banner = QString::fromUtf8(svc.readLine());
    const auto m = QRegularExpression(QStringLiteral("127\\.0\\.0\\.1:(\\d+)/dbservice"))
                           .match(banner);
    QVERIFY2(m.hasMatch(), qPrintable(banner));

    RtcClientSettings cs;
    cs.serverPort = m.captured(1);
    cs.responseTimeout = 60;
    RtcClientModule client(cs);
    const QString digest = md5Hex(QString::fromLatin1(demoPassword));
    client.Prepare(QStringLiteral("SELECT"));
    client.LastCallParams().setText(
            QStringLiteral("sql"),
            QStringLiteral("select * from USER_INFO where USR='zx10001' and PWD='") + digest
                    + QStringLiteral("' and ATYPE='学校管理员' and deptid='2' and "
                                     "CREATE_USER='2023_rk'"));
    auto reply = client.Execute();
    QVERIFY(checkOpenReply(*reply));
    QCOMPARE(reply->asDataSet().rowCount(), 1);
    QCOMPARE(reply->asDataSet().value(0, QStringLiteral("user_id")).asText(),
             QStringLiteral("10001"));

    ::kill(pid_t(svc.processId()), SIGTERM);
    QVERIFY(svc.waitForFinished(30000));
    QCOMPARE(svc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(svc.exitCode(), 0);
    QFile f(log);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString lines = QString::fromUtf8(f.readAll());
    QVERIFY2(lines.contains(QStringLiteral("call=SELECT")), qPrintable(lines));
    QVERIFY(!lines.contains(digest));
    QVERIFY(!lines.contains(QString::fromLatin1(client.sessionId())));
}

// SIGTERM: new connections are refused at once, a request on its way is still answered, and
// one that never completes is cut at DrainSeconds; the program ends by itself either way.
void TstDbServiceProgram::sigtermDrains()
{
    const QString db = m_dir.filePath(QStringLiteral("drain.sqlite"));
    QProcess make;
    make.start(program, {QStringLiteral("--create-demo"), db});
    QVERIFY(make.waitForFinished(60000));
    const QString ini = m_dir.filePath(QStringLiteral("drain.ini"));
    {
        QSettings s(ini, QSettings::IniFormat);
        s.beginGroup(QStringLiteral("dbservice"));
        s.setValue(QStringLiteral("SqliteFile"), db);
        s.setValue(QStringLiteral("Port"), 0);
        s.setValue(QStringLiteral("Threads"), 4);
        s.setValue(QStringLiteral("DrainSeconds"), 2);
        s.setValue(QStringLiteral("LogFile"), m_dir.filePath(QStringLiteral("drain.log")));
    }
    QProcess svc;
    svc.start(program, {QStringLiteral("--config"), ini});
    QVERIFY(svc.waitForReadyRead(30000));
    const QString banner = QString::fromUtf8(svc.readLine());
    const auto m = QRegularExpression(QStringLiteral(":(\\d+)/dbservice")).match(banner);
    QVERIFY2(m.hasMatch(), qPrintable(banner));
    const quint16 port = quint16(m.captured(1).toUInt());

    const QByteArray body("not a call, but a whole request all the same");
    const QByteArray head = "POST /dbservice HTTP/1.1\r\nHost: x\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n";
    QTcpSocket arriving, stuck;
    for (QTcpSocket *s : {&arriving, &stuck}) {
        s->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(s->waitForConnected(5000));
        s->write(head + body.left(10));
        QVERIFY(s->waitForBytesWritten(5000));
    }
    QTest::qWait(200);
    ::kill(pid_t(svc.processId()), SIGTERM);
    QByteArray said;
    // Said once the listening socket is closed.
    QTRY_VERIFY_WITH_TIMEOUT((said += svc.readAllStandardOutput()).contains("no new connections"),
                             10000);

    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!late.waitForConnected(2000));
    QCOMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);

    arriving.write(body.mid(10));
    QByteArray reply;
    while (arriving.waitForReadyRead(5000))
        reply += arriving.readAll();
    QVERIFY2(reply.startsWith("HTTP/1.1 400"), reply.constData()); // answered, then closed
    QVERIFY(reply.contains("Connection: close"));

    QVERIFY(svc.waitForFinished(15000)); // the stuck request is cut at DrainSeconds
    QCOMPARE(svc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(svc.exitCode(), 0);
    said += svc.readAllStandardOutput();
    QVERIFY2(said.contains("cut short"), said.constData());
}

void TstDbServiceProgram::refusesBadStarts_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("ini");     // [dbservice] lines, when a settings file is used
    QTest::addColumn<QString>("message"); // part of what it says
    QTest::newRow("no database") << QStringList() << QString() << "--sqlite";
    QTest::newRow("missing file") << QStringList{"--sqlite", "/nonexistent/x.sqlite"}
                                  << QString() << "/nonexistent/x.sqlite";
    QTest::newRow("bad port option") << QStringList{"--sqlite", "x", "--port", "http"}
                                     << QString() << "--port";
    QTest::newRow("bad port setting") << QStringList() << "Port=eighty\nSqliteFile=x" << "Port";
    QTest::newRow("password in conninfo")
            << QStringList{"--pg", "host=127.0.0.1 dbname=x user=u password=secret"}
            << QString() << "PGPASSFILE";
    QTest::newRow("password in URI") << QStringList()
                                     << "PgConnection=postgresql://u:secret@127.0.0.1/x"
                                     << "PGPASSFILE";
    QTest::newRow("bad sync setting") << QStringList() << "SqliteSynchronous=OFF\nSqliteFile=x"
                                      << "SqliteSynchronous";
    QTest::newRow("figures for a name") << QStringList()
                                        << "MetricsPeers=10.0.0.0/8 monitor.lan\nSqliteFile=x"
                                        << "monitor.lan";
    QTest::newRow("bad drain bound") << QStringList() << "DrainSeconds=-1\nSqliteFile=x"
                                     << "DrainSeconds";
    QTest::newRow("half of TLS") << QStringList() << "TlsCertFile=/tmp/c.pem\nSqliteFile=x"
                                 << "TlsKeyFile";
}

void TstDbServiceProgram::refusesBadStarts()
{
    QFETCH(QStringList, args);
    QFETCH(QString, ini);
    QFETCH(QString, message);
    if (!ini.isEmpty()) {
        const QString file = m_dir.filePath(QStringLiteral("bad.ini"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[dbservice]\n" + ini.toUtf8() + "\n");
        f.close();
        args << QStringLiteral("--config") << file;
    }
    QProcess p;
    p.start(program, args);
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 1);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.contains(message), qPrintable(err));
}

QTEST_GUILESS_MAIN(TstDbServiceProgram)
#include "tst_dbserviceprogram.moc"
