// Changing one's own password through the running data service ("CHANGEPWD"), over HTTP on
// loopback with the gate on: only the session's own account changes, wrong old passwords
// meet the sign-in back-off, a call sent again with its id runs once, and the next sign-in
// needs the new password.
#include "dataservice.h"
#include "demodata.h"
#include "gatemessages.h"
#include "rtccodec.h"
#include "servicegate.h"
#include "sqlitestorage.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>

using namespace kv;

namespace {

QString md5(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString loginSql(const QString &usr, const QString &password)
{
    return "select * from USER_INFO where USR='" + usr + "' and PWD='" + md5(password)
           + "' and ATYPE='学校管理员' and deptid='2' and CREATE_USER='2023_rk'";
}

struct Reply
{
    int status = 0;
    std::string session;
    RtcValue value;

    QString error() const
    {
        return value.type() == rtc_Exception ? value.exceptionText() : QString();
    }
    bool done() const { return value.type() == rtc_Boolean && value.asBoolean(); }
};

RtcRequest changeRequest(const QString &oldPassword, const QString &newPassword)
{
    RtcRequest r{QStringLiteral("CHANGEPWD"), {}};
    r.params.setText(QStringLiteral("OLDPWD"), md5(oldPassword));
    r.params.setText(QStringLiteral("NEWPWD"), md5(newPassword));
    return r;
}

} // namespace

class TestGatePassword : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<DataService> m_service;
    std::unique_ptr<httplib::Client> m_http;

    Reply post(const RtcRequest &request, const std::string &session = {},
               const std::string &callId = {})
    {
        httplib::Headers headers;
        if (!session.empty())
            headers.emplace(sessionHeader, session);
        if (!callId.empty())
            headers.emplace(callHeader, callId);
        const QByteArray body = encodeRequest(request);
        auto res = m_http->Post("/dbservice", headers, body.toStdString(), rtcContentType);
        Reply r;
        if (!res)
            return r;
        r.status = res->status;
        r.session = res->get_header_value(sessionHeader);
        if (r.status == 200)
            r.value = decodeReply(QByteArrayView(res->body.data(), qsizetype(res->body.size())));
        return r;
    }
    // The session of a good sign-in, empty when the account and password do not sign in.
    std::string signIn(const QString &account, const QString &password)
    {
        RtcRequest r{QStringLiteral("SELECT"), {}};
        r.params.setText(QStringLiteral("sql"), loginSql(account, password));
        const Reply reply = post(r);
        const bool in = reply.value.type() == rtc_DataSet && reply.value.asDataSet().rowCount() == 1;
        return in ? reply.session : std::string();
    }
    QString auditLog()
    {
        QFile f(m_dir.filePath("audit.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private slots:
    void initTestCase()
    {
        const QString file = m_dir.filePath("exam.db");
        {
            SqliteStorage storage(file, true);
            auto conn = storage.connect();
            createDemoData(*conn);
            QVERIFY(hashStoredPasswords(*conn, PasswordHasher({1, 8 * 1024})) > 0);
        }
        // Three free failures per account, then a lock far longer than any hold: the fourth
        // wrong old password locks the account.
        QFile gate(m_dir.filePath("gate.json"));
        QVERIFY(gate.open(QIODevice::WriteOnly));
        gate.write(QStringLiteral(R"({"auditLog": "%1",
            "signIn": {"accountFreeFailures": 3, "peerFreeFailures": 1000, "baseDelayMs": 600000,
                       "maxDelayMs": 600000, "holdMs": 0, "hashOpsLimit": 1, "hashMemLimitKiB": 8}})")
                       .arg(m_dir.filePath("audit.log"))
                       .toUtf8());
        gate.close();
        DataServiceConfig cfg;
        cfg.port = 0;
        cfg.threads = 2;
        cfg.gate = gate.fileName();
        m_service = std::make_unique<DataService>(std::make_shared<SqliteStorage>(file), cfg);
        m_service->setCallLog([](const CallLogEntry &) {});
        m_http = std::make_unique<httplib::Client>("127.0.0.1", m_service->start());
    }
    void cleanupTestCase()
    {
        m_http.reset();
        if (m_service)
            m_service->stop();
    }

    void changesOwnPasswordOnce()
    {
        const std::string session = signIn("zx10001", "demo2023");
        QVERIFY(!session.empty());
        // Sent twice with one call id (the answer was lost on the way): the second gets the
        // first answer and changes nothing, else it would be refused for the old password.
        const std::string id = "0123456789abcdef0123456789abcdef";
        const Reply first = post(changeRequest("demo2023", "Spring2024"), session, id);
        QVERIFY2(first.done(), qPrintable(first.error()));
        const Reply again = post(changeRequest("demo2023", "Spring2024"), session, id);
        QVERIFY2(again.done(), qPrintable(again.error()));

        QVERIFY(signIn("zx10001", "demo2023").empty());
        const std::string next = signIn("zx10001", "Spring2024");
        QVERIFY(!next.empty());
        // Without the id's memory the same change is a wrong old password now.
        QCOMPARE(post(changeRequest("demo2023", "Spring2024"), next).error(),
                 gate::wrongOldPassword());
        const QString audit = auditLog();
        QVERIFY(audit.contains("\"call\":\"CHANGEPWD\""));
        QVERIFY(!audit.contains(md5("Spring2024")));
        QVERIFY(!audit.contains(md5("demo2023")));
    }

    void wrongOldPasswordsAreCountedWithSignIns()
    {
        const std::string session = signIn("zx10002", "demo2023");
        QVERIFY(!session.empty());
        for (int i = 0; i < 4; ++i)
            QCOMPARE(post(changeRequest("guess" + QString::number(i), "Other2024"), session).error(),
                     gate::wrongOldPassword());
        // The account is locked now: the right old password and a sign-in wait it out alike.
        QCOMPARE(post(changeRequest("demo2023", "Other2024"), session).error(),
                 gate::tooManyPasswordTries());
        QVERIFY(signIn("zx10002", "demo2023").empty());
        // The other schools' accounts go on.
        QVERIFY(!signIn("zx10003", "demo2023").empty());
        QVERIFY(auditLog().contains("wrong password"));
    }

    void onlyTheSessionsOwnAccount()
    {
        QCOMPARE(post(changeRequest("demo2023", "Other2024")).error(), gate::notSignedIn());

        const std::string session = signIn("zx10003", "demo2023");
        QVERIFY(!session.empty());
        // An account named by the client is refused, not used nor ignored.
        for (const char *name : {"USR", "ACCOUNT", "user_id"}) {
            RtcRequest r = changeRequest("demo2023", "Other2024");
            r.params.setText(QString::fromLatin1(name), QStringLiteral("zx10001"));
            QVERIFY(post(r, session).error().contains(QString::fromLatin1(name)));
        }
        // Another school's password is not this session's old password.
        QCOMPARE(post(changeRequest("demo2023x", "Other2024"), session).error(),
                 gate::wrongOldPassword());
        // The new password is the program's digest, nothing else.
        RtcRequest bad = changeRequest("demo2023", "Other2024");
        bad.params.setText(QStringLiteral("NEWPWD"), QStringLiteral("plain text"));
        QCOMPARE(post(bad, session).error(), gate::badNewPassword());
        QVERIFY(!signIn("zx10001", "Spring2024").empty());
        QVERIFY(!signIn("zx10003", "demo2023").empty());
    }
};

QTEST_GUILESS_MAIN(TestGatePassword)
#include "tst_gate_password.moc"
