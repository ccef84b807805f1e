// Feeds whole HTTP requests to the data service with its gate on, over a demo database, the
// way its workers answer them: the request head is parsed and decided (who calls, how large
// a body may come), the body decoded within the caller's budget and the call run through
// the gate. The first byte chooses the caller (nobody, a signed-in school, an unknown
// session id) and whether the body is compressed first (so that mutations reach the CBOR
// reader). Run with -malloc_limit_mb=64: no single allocation may pass what one request may
// cost, and with -rss_limit_mb the whole process stays bounded.
#include "dataservice.h"
#include "demodata.h"
#include "servicegate.h"
#include "sqlitestorage.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct Fixture
{
    QTemporaryDir dir;
    std::unique_ptr<kv::DataService> service;
    std::string session;

    Fixture()
    {
        const QString db = dir.filePath(QStringLiteral("exam.db"));
        auto storage = std::make_shared<kv::SqliteStorage>(db, true);
        {
            auto conn = storage->connect();
            kv::createDemoData(*conn);
            kv::hashStoredPasswords(*conn, kv::PasswordHasher({1, 8 * 1024}));
        }
        QFile gate(dir.filePath(QStringLiteral("gate.json")));
        gate.open(QIODevice::WriteOnly);
        gate.write(QStringLiteral(R"({"auditLog": "%1", "limits": {"maxRows": 1000,
            "statementTimeoutMs": 500}, "signIn": {"hashOpsLimit": 1, "hashMemLimitKiB": 8,
            "holdMs": 0}})").arg(dir.filePath(QStringLiteral("audit.log"))).toUtf8());
        gate.close();
        kv::DataServiceConfig cfg;
        cfg.threads = 1;
        cfg.gate = gate.fileName();
        service = std::make_unique<kv::DataService>(storage, cfg);
        service->setCallLog([](const kv::CallLogEntry &) {});
        kv::RtcRequest signIn;
        signIn.call = QStringLiteral("SELECT");
        const QString digest = QString::fromLatin1(
                QCryptographicHash::hash("demo2023", QCryptographicHash::Md5).toHex());
        signIn.params.setText(QStringLiteral("sql"),
                              QStringLiteral("select * from USER_INFO where USR='zx10001' and "
                                             "PWD='%1' and ATYPE='学校管理员' and deptid='2' "
                                             "and CREATE_USER='2023_rk'").arg(digest));
        const QByteArray body = kv::encodeRequest(signIn, 1);
        kv::HttpHead head;
        head.method = "POST";
        head.path = "/dbservice";
        head.peer = "127.0.0.1";
        head.contentLength = body.size();
        const kv::HttpCallResponse res = service->answer(head, body.toStdString());
        for (const auto &[name, value] : res.headers) {
            if (name == kv::sessionHeader)
                session = value;
        }
        if (session.empty())
            abort(); // the fixture must reach the signed-in paths
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture fixture;
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    kv::HttpHead head;
    std::string body;
    const size_t end = rest.find("\r\n\r\n");
    if (end != std::string_view::npos) {
        const kv::HttpHeadParse parsed = kv::parseHttpHead(rest.substr(0, end));
        if (parsed.status)
            return 0;
        head = parsed.head;
        body = std::string(rest.substr(end + 4));
    } else {
        head.method = "POST";
        head.path = "/dbservice";
        body = std::string(rest);
    }
    if (data[0] & 4) {
        const QByteArray packed = kv::compressBody(QByteArrayView(body.data(),
                                                                  qsizetype(body.size())), 1);
        body = packed.toStdString();
    }
    head.contentLength = qint64(body.size());
    head.peer = "127.0.0.1";
    switch (data[0] & 3) {
    case 1: head.session = fixture.session; break;
    case 2: head.session = std::string(64, 'a'); break;
    default: break;
    }
    const kv::HttpCallResponse res = fixture.service->answer(head, std::move(body));
    if (res.status != 200 && res.status != 400 && res.status != 401 && res.status != 413)
        abort();
    return 0;
}
