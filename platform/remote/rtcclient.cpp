#include "rtcclient.h"

#include <QNetworkAccessManager>

namespace kv {

RtcClientSettings RtcClientSettings::load(const QString &) { return {}; }
void RtcClientSettings::save(const QString &) const {}

RtcClientModule::RtcClientModule(QObject *parent) : RtcClientModule(RtcClientSettings(), parent) {}

RtcClientModule::RtcClientModule(RtcClientSettings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings))
{
}

RtcClientModule::~RtcClientModule() = default;

void RtcClientModule::setSettings(RtcClientSettings settings) { m_settings = std::move(settings); }

void RtcClientModule::Prepare(const QString &functionName)
{
    m_request = RtcRequest{functionName, {}};
    m_prepared = true;
}

RtcRecord &RtcClientModule::LastCallParams() { return m_request.params; }

std::unique_ptr<RtcValue> RtcClientModule::Execute() { throw Error(rtcnet::notPrepared); }

void RtcClientModule::Call(RtcResult *) {}

} // namespace kv
