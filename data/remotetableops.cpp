// The server-side table operations of the remote memory dataset: each is one remote call that
// has the data server work on tables by itself.
#include "scopeexit.h"
#include "uRtcMemDataSetII.h"

#include "kverror.h"
#include "rtcreplies.h"
#include "urtcHelper.h"

#include <QTimer>

namespace kv {

namespace {

// The "dataset" member of a reshaping reply. A null reply (or a record without the member)
// gives null, which the open's check refuses; any other kind of reply is not a record and
// raises the value model's conversion error.
RtcValue reshapedDataSet(const RtcValue &reply)
{
    if (reply.isNull())
        return {};
    return reply.asRecord().value(QStringLiteral("dataset"));
}

} // namespace

void TRtcMemDataSetII::runRemoteSql(const QString &sql)
{
    if (!FRtcCl)
        throw Error(rtcmsg::noConnection);
    FRtcCl->Prepare(QStringLiteral("RUNSQL"));
    FRtcCl->LastCallParams().setText(QStringLiteral("sql"), sql);
    const std::unique_ptr<RtcValue> reply = FRtcCl->Execute();
    checkRunSqlReply(*reply);
}

void TRtcMemDataSetII::ExcuteSqlToNewTb(const QString &asql, const QString &atbname,
                                        const QString &aconstvalue)
{
    if (!FRtcCl)
        throw Error(rtcmsg::noConnection);
    FRtcCl->Prepare(QStringLiteral("sysfunction"));
    RtcRecord &params = FRtcCl->LastCallParams();
    params.setInteger(QStringLiteral("method"), 3);
    params.setString(QStringLiteral("TBNAME"), atbname.toUtf8());
    params.setString(QStringLiteral("SQL"), asql.toUtf8());
    params.setString(QStringLiteral("CONSTVALUE"), aconstvalue.toUtf8());
    const std::unique_ptr<RtcValue> reply = FRtcCl->Execute();
    checkSysFunctionReply(*reply);
}

void TRtcMemDataSetII::saveTonewtb(const QString &atbname)
{
    if (!FRtcCl)
        throw Error(rtcmsg::noConnection);
    // Packed before the call is prepared: walking the rows raises after-scroll events, and a
    // handler that opens another table would otherwise replace the prepared call.
    RtcDataSet packed;
    TableToRtcDataSet(this, packed, true, true);
    FRtcCl->Prepare(QStringLiteral("sysfunction"));
    RtcRecord &params = FRtcCl->LastCallParams();
    params.setInteger(QStringLiteral("method"), 4);
    params.setString(QStringLiteral("TBNAME"), atbname.toUtf8());
    params.set(QStringLiteral("TBVALUE"), RtcValue(std::move(packed)));
    const std::unique_ptr<RtcValue> reply = FRtcCl->Execute();
    checkSysFunctionReply(*reply);
}

void TRtcMemDataSetII::MertTb(const QString &lsql, const QString &rsql, const QString &keyfields,
                              const QString &writefield)
{
    if (!FRtcCl)
        throw Error(rtcmsg::noConnection);
    FRtcCl->Prepare(QStringLiteral("sysfunction"));
    RtcRecord &params = FRtcCl->LastCallParams();
    params.setInteger(QStringLiteral("method"), 5);
    params.setText(QStringLiteral("lsql"), lsql);
    params.setText(QStringLiteral("rsql"), rsql);
    params.setText(QStringLiteral("keyfields"), keyfields);
    params.setText(QStringLiteral("writefields"), writefield);
    const std::unique_ptr<RtcValue> reply = FRtcCl->Execute();
    checkRunSqlReply(*reply);
}

void TRtcMemDataSetII::ReShape(const QString &groupfds, const QString &valuefd)
{
    // The steps of an open, with "RESHAPE" in place of "SELECT" and the reply's "dataset"
    // member loaded.
    if (Active())
        close();
    if (!FRtcCl)
        throw Error(rtcmsg::noConnection);
    bool handedOver = false;
    Finally last([&] { finishOpen(handedOver); });
    prepareOpenCall(QStringLiteral("RESHAPE"));
    RtcRecord &params = FRtcCl->LastCallParams();
    params.setText(QStringLiteral("SQL"), Fsql);
    params.setText(QStringLiteral("GROUPFDS"), groupfds);
    params.setText(QStringLiteral("VALUEFDS"), valuefd);
    if (FAsync) {
        // As an asynchronous open: the reply is loaded when it arrives.
        FRtcResult = std::make_unique<kv::RtcResult>();
        const quint64 open = ++m_asyncCounter;
        connect(FRtcResult.get(), &kv::RtcResult::returned, this,
                [this, open](std::shared_ptr<RtcValue> reply) {
                    if (open != m_asyncOpen)
                        return;
                    std::shared_ptr<RtcValue> member;
                    try {
                        member = std::make_shared<RtcValue>(
                            reshapedDataSet(reply ? *reply : RtcValue()));
                    } catch (const Error &e) {
                        asyncFailed(e.message());
                        return;
                    }
                    asyncReturned(member);
                });
        connect(FRtcResult.get(), &kv::RtcResult::failed, this,
                [this, open](const QString &message) {
                    if (open == m_asyncOpen)
                        asyncFailed(message);
                });
        FRtcCl->Call(FRtcResult.get());
        m_asyncOpen = open;
        handedOver = true;
        return;
    }
    const std::unique_ptr<RtcValue> reply = FRtcCl->Execute();
    Timer1->stop();
    const RtcValue data = reshapedDataSet(*reply);
    ProcessResult(data);
    startRecording();
}

} // namespace kv
