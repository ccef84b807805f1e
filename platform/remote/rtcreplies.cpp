/*
 * Turns the reply value of a remote call into success or a kv::Error. Each check passes boolean
 * true, and throws its call kind's message for false, for an exception reply with the server text
 * attached, or for any other type.
 */
#include "rtcreplies.h"

#include "kverror.h"

namespace kv {

namespace {

/// The three failure messages of one kind of call and how the server's text is attached.
struct ReplyMessages
{
    const QString &onFalse;
    const QString &onException;
    const QString &onOther;
    bool carriageReturn; // server text after a CR rather than directly
};

void checkBooleanReply(const RtcValue &reply, const ReplyMessages &m)
{
    switch (reply.type()) {
    case rtc_Boolean:
        if (!reply.asBoolean())
            throw Error(m.onFalse);
        return;
    case rtc_Exception:
        // With carriageReturn the server text follows a "\r"; open and sysfunction checks use that
        // form, submit and runsql append the text directly.
        throw Error(m.onException + (m.carriageReturn ? QStringLiteral("\r") : QString())
                    + reply.exceptionText());
    default:
        throw Error(m.onOther);
    }
}

} // namespace

// A dataset is accepted before the boolean path; a return of false therefore means the reply was
// boolean true.
bool checkOpenReply(const RtcValue &reply)
{
    if (reply.type() == rtc_DataSet)
        return true;
    checkBooleanReply(reply, {rtcmsg::openFailed, rtcmsg::openException, rtcmsg::openUnknown,
                              true});
    return false;
}

void checkSubmitReply(const RtcValue &reply)
{
    checkBooleanReply(reply, {rtcmsg::saveFailed, rtcmsg::saveException, rtcmsg::saveUnknown,
                              false});
}

void checkRunSqlReply(const RtcValue &reply)
{
    checkBooleanReply(reply, {rtcmsg::runFailed, rtcmsg::runException, rtcmsg::runUnknown,
                              false});
}

void checkSysFunctionReply(const RtcValue &reply)
{
    checkBooleanReply(reply, {rtcmsg::sysFailed, rtcmsg::sysException, rtcmsg::sysUnknown,
                              true});
}

} // namespace kv
