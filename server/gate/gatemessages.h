#pragma once

#include <QString>

// The texts with which the service refuses a call. The client shows them after its own
// message for a failed call, so they are short and in the users' language.
namespace kv::gate {

/// A call from a session that has not signed in.
inline QString notSignedIn() { return QStringLiteral("请先登录"); }
/// Text that is not exactly one query.
inline QString onlyOneQuery() { return QStringLiteral("只允许执行一条查询语句"); }
/// A granted "RUNSQL" on PostgreSQL whose text holds anything but changes of rows.
inline QString onlyChanges() { return QStringLiteral("只允许执行插入、修改或删除语句"); }
/// A statement that reads what the account may not read, or writes.
inline QString notAllowed() { return QStringLiteral("无权执行此操作"); }
/// A call that this account's role may not make.
inline QString callNotAllowed(const QString &call)
{
    return QStringLiteral("无权调用%1").arg(call);
}
/// A query that ran longer than the service allows.
inline QString tooSlow() { return QStringLiteral("查询超时"); }
/// A reply with more rows than the service sends.
inline QString tooManyRows(int limit)
{
    return QStringLiteral("查询结果超过%1行").arg(limit);
}

/// A reply whose cells would take more bytes than the service sends.
inline QString replyTooLarge(qint64 limit)
{
    return QStringLiteral("查询结果超过%1 MB").arg(limit / (1024 * 1024));
}
/// A writing call on a database whose access policies were rewritten for other grants
/// (another service's): the write is not run, rather than changing nothing unseen.
inline QString grantsRewritten()
{
    return QStringLiteral("数据库的访问规则已被另一服务改写，本次写入未执行");
}

/// Transaction control (BEGIN, COMMIT, ROLLBACK, SAVEPOINT ...) in a client's text: the
/// service runs every call in its own transaction.
inline QString noTransactionControl() { return QStringLiteral("语句中不允许控制事务"); }

/// A change of password whose old password does not match the signed-in account's.
inline QString wrongOldPassword() { return QStringLiteral("原密码不正确"); }
/// A change of password refused by the back-off after too many wrong old passwords.
inline QString tooManyPasswordTries() { return QStringLiteral("尝试次数过多，请稍后再试"); }
/// A new password that is not the digest the program sends.
inline QString badNewPassword() { return QStringLiteral("新密码的格式不正确"); }
/// The account's stored password changed while the change was being checked.
inline QString passwordChangedMeanwhile()
{
    return QStringLiteral("密码已被另一处修改，请重新登录后再试");
}

} // namespace kv::gate
