#include "basedb.h"

#include "callwait.h"
#include "messagedigest_5.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>

namespace kv {

Tbasedb *basedb = nullptr;

Tbasedb::Tbasedb(const RtcClientSettings &settings, QByteArray codePage, QObject *parent)
    : QObject(parent), RtcCl(new RtcClientModule(settings, this)), RtcResult1(new RtcResult(this)),
      m_codePage(std::move(codePage))
{
    setObjectName(QStringLiteral("basedb"));
    RtcCl->setObjectName(QStringLiteral("RtcCl"));
    RtcResult1->setObjectName(QStringLiteral("RtcResult1"));
    // While a call waits the windows take no input: the busy cursor says so.
    connect(RtcCl, &RtcClientModule::waitStarted, this, [] {
        if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    });
    connect(RtcCl, &RtcClientModule::waitFinished, this, [] {
        if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            QGuiApplication::restoreOverrideCursor();
    });
    // A call that waits longer than a few seconds offers 取消.
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        callWait = std::make_unique<CallWaitDialog>(RtcCl);
}

Tbasedb::~Tbasedb() = default;

QString Tbasedb::md5str(const QString &str) const
{
    return ansiMd5(str, m_codePage);
}

} // namespace kv
