/*
 * Turns each remote call into a CallResult. dispatch borrows a pooled connection and, with a gate,
 * lets the gate admit the call and binds the admitted access to the connection; run then picks the
 * operation by the upper-cased call name, checks its parameters and hands them to the table
 * operations. The parameter helpers throw Error for an absent or wrongly typed parameter. dispatch
 * catches StorageError, Error and std::exception and turns each into an exception reply. For
 * SELECT under an access, RowLimit sits between the query and the encoder so that a too-long read
 * stops early.
 */
#include "dispatcher.h"

#include "access.h"
#include "cells.h"
#include "gatemessages.h"
#include "kverror.h"
#include "printlog.h"
#include "rtccells.h"
#include "servicegate.h"
#include "tableops.h"

namespace kv {

namespace {

// Throws an Error naming both the call and the parameter when the name is absent, so every helper
// below may take the value as present.
const RtcValue &param(const RtcRequest &req, const QString &name)
{
    const qsizetype at = req.params.indexOf(name);
    if (at < 0)
        throw Error(QStringLiteral("调用 %1 缺少参数 %2").arg(req.call, name));
    return req.params.valueAt(at);
}

/// A text parameter; Unicode and 8-bit texts are both taken (the latter as UTF-8).
QString textParam(const RtcRequest &req, const QString &name)
{
    const RtcValue &v = param(req, name);
    if (v.type() != rtc_Text && v.type() != rtc_String)
        throw Error(QStringLiteral("调用 %1 的参数 %2 应为文本，收到的是 %3")
                            .arg(req.call, name, rtcValueTypeName(v.type())));
    if (v.type() == rtc_String) {
        // The service's 8-bit texts are UTF-8; other bytes would turn into other names
        // and values without a word.
        const QByteArray bytes = v.asBytes();
        if (!isValidUtf8(bytes.constData(), bytes.size()))
            throw Error(QStringLiteral("调用 %1 的参数 %2 不是 UTF-8 文本").arg(req.call, name));
    }
    // Both accepted kinds are read through asText; only the 8-bit kind is checked first.
    return v.asText();
}

qint64 integerParam(const RtcRequest &req, const QString &name)
{
    const RtcValue &v = param(req, name);
    // Either integer kind is accepted and widened to qint64 through asLargeInt.
    if (v.type() != rtc_Integer && v.type() != rtc_LargeInt)
        throw Error(QStringLiteral("调用 %1 的参数 %2 应为整数，收到的是 %3")
                            .arg(req.call, name, rtcValueTypeName(v.type())));
    return v.asLargeInt();
}

// Requires an exact type match, with no conversion, e.g. a dataset for TBVALUE.
const RtcValue &typedParam(const RtcRequest &req, const QString &name, RtcValueType type)
{
    const RtcValue &v = param(req, name);
    if (v.type() != type)
        throw Error(QStringLiteral("调用 %1 的参数 %2 应为 %3，收到的是 %4")
                            .arg(req.call, name, rtcValueTypeName(type),
                                 rtcValueTypeName(v.type())));
    return v;
}

// A successful call answers true. `rows` carries the count the operation reported, or -1 when
// there is none.
CallResult done(qint64 rows)
{
    CallResult r;
    r.reply = RtcValue::fromBoolean(true);
    r.rows = rows;
    r.outcome = QStringLiteral("true");
    return r;
}

// `rows` keeps its default of -1 and no encoded bytes are set, so `reply` is what gets sent.
CallResult failure(const QString &message)
{
    CallResult r;
    r.reply = RtcValue::fromException(message);
    r.outcome = QStringLiteral("exception");
    return r;
}

/// Passes rows on to the reply's encoder and stops the read at the first row past the
/// limit, so that a refused reply is never encoded whole.
class RowLimit : public RowSink
{
public:
    RowLimit(RowSink &next, qint64 maxRows) : m_next(next), m_max(maxRows) {}
    void begin(const QList<Column> &columns, qsizetype rowCount) override
    {
        // Refuses up front when the row count is announced before any row. With a limit of 1000
        // and 1001 rows, nothing reaches the encoder.
        if (rowCount > m_max)
            throw Error(gate::tooManyRows(int(m_max)));
        m_next.begin(columns, rowCount);
    }
    void beginRow() override
    {
        // Also catches reads whose count was not known in begin. With a limit of 1000, the 1001st
        // beginRow throws; the Error leaves readOnlyQuery and run, and dispatch turns it into an
        // exception reply.
        if (++m_rows > m_max)
            throw Error(gate::tooManyRows(int(m_max)));
        m_next.beginRow();
    }
    void text(QUtf8StringView utf8) override { m_next.text(utf8); }
    void integer(qint64 value) override { m_next.integer(value); }
    void real(double value) override { m_next.real(value); }
    void null() override { m_next.null(); }
    void cell(const QVariant &value) override { m_next.cell(value); }
    void end() override { m_next.end(); }

private:
    RowSink &m_next;
    qint64 m_max;
    qint64 m_rows = 0;
};

} // namespace

QString unknownCallMessage(const QString &call)
{
    return QStringLiteral("未知的远程函数：%1").arg(call);
}

CallDispatcher::CallDispatcher(std::shared_ptr<ConnectionPool> pool,
                               std::shared_ptr<ServiceGate> gate)
    : m_pool(std::move(pool)), m_gate(std::move(gate))
{
}

bool CallDispatcher::discardsSession(const Session &session) const
{
    // Without a gate no session is discarded.
    return m_gate && !session.signedIn.load(std::memory_order_relaxed);
}

CallResult CallDispatcher::dispatch(Session &session, const RtcRequest &request,
                                    ReplyChannel *channel)
{
    // Counted before anything can fail, so refused and failing calls count too.
    ++session.calls;
    try {
        auto conn = m_pool->acquire();
        // Without a gate the connection has no call access: SELECT is bounded only by RtcLimits,
        // and the print log call is refused as not signed in.
        if (!m_gate)
            return run(*conn, request, channel);
        ServiceGate::Admission admission = m_gate->admit(session, *conn, request);
        // The gate may answer the call itself; run is then skipped and finish is not called.
        if (admission.reply)
            return std::move(*admission.reply);
        // The backend and the table operations consult the call's access while it runs.
        struct Bound
        {
            Connection &conn;
            // Clears the access on every way out, including a throw from run or finish, so the
            // next call on this pooled connection never sees this call's access.
            ~Bound() { conn.setCallAccess(nullptr); }
        } bound{*conn};
        conn->setCallAccess(admission.access.get());
        CallResult result = run(*conn, request, channel);
        // Reached only when run returns; if run throws, the reply is built in a catch below
        // without finish.
        m_gate->finish(session, admission, result);
        return result;
    } catch (const StorageError &e) {
        return failure(e.message());
    } catch (const Error &e) {
        return failure(e.message());
    } catch (const std::exception &e) {
        // Any other standard exception is reported with a prefix and its what() text.
        return failure(QStringLiteral("数据服务内部错误：%1").arg(QString::fromUtf8(e.what())));
    }
}

CallResult CallDispatcher::run(Connection &conn, const RtcRequest &req, ReplyChannel *channel)
{
    // Call names match whatever their case, but parameter names are looked up as written ("sql"
    // here, "SQL" for RESHAPE).
    const QString call = req.call.toUpper();
    if (call == u"SELECT") {
        DataSetEncoder encoder(RtcLimits().maxRows, RtcLimits().maxDecodedBytes, channel);
        CallResult r;
        const QString sql = textParam(req, QStringLiteral("sql"));
        if (const CallAccess *access = conn.callAccess()) {
            // The access's own row limit wraps the encoder, so the stricter bound stops the read.
            RowLimit limited(encoder, access->limits().maxRows);
            r.rows = conn.readOnlyQuery(sql, limited);
        } else {
            r.rows = conn.readOnlyQuery(sql, encoder);
        }
        r.encoded = encoder.take();
        // Tells the caller whether the reply's beginning already went out through `channel`, so
        // `encoded` holds only its rest.
        r.streamed = encoder.streamed();
        r.outcome = QStringLiteral("dataset");
        return r;
    }
    if (call == u"RESHAPE") {
        const QString sql = textParam(req, QStringLiteral("SQL"));
        const QString groups = textParam(req, QStringLiteral("GROUPFDS"));
        const QString values = textParam(req, QStringLiteral("VALUEFDS"));
        // The reply is a record with two fields: the reshaped rows as a dataset, and the titles
        // text.
        const Reshaped shaped = reshapeQuery(conn, sql, groups, values);
        RtcRecord rec;
        rec.set(QStringLiteral("dataset"), RtcValue(toRtcDataSet(shaped.data)));
        rec.setText(QStringLiteral("tbtitles"), shaped.titles);
        CallResult r;
        r.reply = RtcValue(std::move(rec));
        r.rows = qint64(shaped.data.rows.size());
        r.outcome = QStringLiteral("record");
        return r;
    }
    if (call == u"SUBMIT") {
        // The table name is normalised before any table operation sees it.
        const QString table = normalTableName(textParam(req, QStringLiteral("TBNAME")));
        // An absent KEYFIELDS is taken as empty, like the empty text clients send.
        const QString keys = req.params.contains(QStringLiteral("KEYFIELDS"))
                ? textParam(req, QStringLiteral("KEYFIELDS")) : QString();
        const RtcValue &delta = param(req, QStringLiteral("Delta"));
        return done(applyChanges(conn, table, keys, delta));
    }
    if (call == u"RUNSQL") {
        const QString sql = textParam(req, QStringLiteral("sql"));
        // One transaction: a script that fails half-way leaves nothing behind.
        conn.begin();
        try {
            conn.executeScript(sql);
            conn.commit();
        } catch (...) {
            conn.rollback();
            throw;
        }
        // A script reports no row count, hence -1.
        return done(-1);
    }
    if (call == u"SYSFUNCTION") {
        const qint64 method = integerParam(req, QStringLiteral("method"));
        switch (method) {
        // TBNAME is normalised as in SUBMIT; an absent CONSTVALUE is passed as an empty text.
        case 3:
            return done(queryIntoNewTable(conn,
                                          normalTableName(textParam(req, QStringLiteral("TBNAME"))),
                                          textParam(req, QStringLiteral("SQL")),
                                          req.params.contains(QStringLiteral("CONSTVALUE"))
                                                  ? textParam(req, QStringLiteral("CONSTVALUE"))
                                                  : QString()));
        case 4:
            return done(dataSetIntoNewTable(
                    conn, normalTableName(textParam(req, QStringLiteral("TBNAME"))),
                    typedParam(req, QStringLiteral("TBVALUE"), rtc_DataSet).asDataSet()));
        case 5:
            return done(mergeIntoLeft(conn, textParam(req, QStringLiteral("lsql")),
                                      textParam(req, QStringLiteral("rsql")),
                                      textParam(req, QStringLiteral("keyfields")),
                                      textParam(req, QStringLiteral("writefields"))));
        // Any other method number is refused, with the number in the message.
        default:
            throw Error(QStringLiteral("sysfunction 没有方法 %1").arg(method));
        }
    }
    if (call == printLogCall()) {
        // Who printed, for which school and when are the session's and the service's own;
        // the client reports only the job, and a parameter it has no business giving (an
        // account or a school of its choosing) is refused rather than ignored.
        static const QStringList known = {QStringLiteral("TEMPLATE"), QStringLiteral("TITLE"),
                                          QStringLiteral("PRINTER"), QStringLiteral("COPIES"),
                                          QStringLiteral("PAGES")};
        for (qsizetype i = 0; i < req.params.count(); ++i) {
            // Names are compared case-insensitively. In the message a name is cut to 64
            // characters, so an oversized name cannot swell the reply.
            if (!known.contains(req.params.nameAt(i), Qt::CaseInsensitive))
                throw Error(QStringLiteral("调用 %1 不接受参数 %2")
                                .arg(printLogCall(), req.params.nameAt(i).left(64)));
        }
        const CallAccess *access = conn.callAccess();
        // The name check runs first, so an unknown parameter is refused even when there is no
        // access.
        if (!access)
            throw Error(gate::notSignedIn());
        PrintJob job;
        job.templateFile = textParam(req, QStringLiteral("TEMPLATE"));
        job.title = req.params.contains(QStringLiteral("TITLE"))
                ? textParam(req, QStringLiteral("TITLE")) : QString();
        job.printer = textParam(req, QStringLiteral("PRINTER"));
        job.copies = integerParam(req, QStringLiteral("COPIES"));
        job.pages = integerParam(req, QStringLiteral("PAGES"));
        // The record's author comes from the access and its time from the server clock; the daily
        // cap comes from the access's limits.
        appendPrintRecord(conn, job, access->who(), QDateTime::currentDateTime(),
                          access->limits().maxPrintRecordsPerDay);
        return done(1);
    }
    // The message repeats the call name as the client sent it, not upper-cased.
    throw Error(unknownCallMessage(req.call));
}

} // namespace kv
