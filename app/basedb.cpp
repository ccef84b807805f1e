#include "basedb.h"

#include "messagedigest_5.h"

namespace kv {

Tbasedb *basedb = nullptr;

Tbasedb::Tbasedb(const RtcClientSettings &settings, QByteArray codePage, QObject *parent)
    : QObject(parent), RtcCl(new RtcClientModule(settings, this)), RtcResult1(new RtcResult(this)),
      m_codePage(std::move(codePage))
{
    setObjectName(QStringLiteral("basedb"));
    RtcCl->setObjectName(QStringLiteral("RtcCl"));
    RtcResult1->setObjectName(QStringLiteral("RtcResult1"));
}

QString Tbasedb::md5str(const QString &str) const
{
    return ansiMd5(str, m_codePage);
}

} // namespace kv
