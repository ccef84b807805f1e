#pragma once

#include "rtcvalue.h"

#include <QString>

namespace kv {

/// Messages of the reply checks, exactly as the user sees them. "+ text" appends the server's
/// text directly, "+ CR + text" after a carriage return.
namespace rtcmsg {
inline const QString openFailed = QStringLiteral("打开远程数据错误失败");
inline const QString openException = QStringLiteral("打开远程数据错误失败,失败信息:");
inline const QString openUnknown = QStringLiteral("打开远程数据错误失败,未知错误:");
inline const QString saveFailed = QStringLiteral("保存数据错误失败");
inline const QString saveException = QStringLiteral("保存数据错误失败:");
inline const QString saveUnknown = QStringLiteral("保存数据错误失败:未知错误");
inline const QString runFailed = QStringLiteral("执行远程语句失败");
inline const QString runException = QStringLiteral("执行远程语句失败:");
inline const QString runUnknown = QStringLiteral("执行远程语句失败:未知错误");
inline const QString sysFailed = QStringLiteral("执行失败！");
inline const QString sysException = QStringLiteral("调用远程服务器失败:");
inline const QString sysUnknown = QStringLiteral("调用远程服务器失败,未知错误！");
inline const QString noConnection = QStringLiteral("未配置远程连接属性");
} // namespace rtcmsg

/// Checks the reply of an open ("SELECT", or the "dataset" member of "RESHAPE"). True: a
/// dataset to load. False: boolean true, nothing to load, the table stays closed. Raises
/// kv::Error with the open messages for false, an exception or any other type.
bool checkOpenReply(const RtcValue &reply);
/// Checks the reply of "SUBMIT": boolean true passes, anything else raises its message.
void checkSubmitReply(const RtcValue &reply);
/// Checks the reply of "RUNSQL" and "sysfunction" method 5.
void checkRunSqlReply(const RtcValue &reply);
/// Checks the reply of "sysfunction" methods 3 and 4.
void checkSysFunctionReply(const RtcValue &reply);

} // namespace kv
