#include "printlog.h"

#include "access.h"
#include "identity.h"
#include "kverror.h"

#include <QStringList>

namespace kv {

namespace {

QString call() { return printLogCall(); }

// Control, format (bidirectional overrides among them) and line-breaking characters: a
// record's text may not change how a list of records reads.
// Read by code point: a character outside the Basic Multilingual Plane (𠮷) is one
// letter, not two surrogates; a surrogate left unpaired is refused.
bool hasControlCharacter(const QString &text)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t ch = text.at(i).unicode();
        if (QChar::isHighSurrogate(ch) && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            ch = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        switch (QChar::category(ch)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
        case QChar::Other_Surrogate:
            return true;
        default:
            break;
        }
    }
    return false;
}

void checkText(const QString &name, const QString &value, int maxChars, bool required)
{
    if (required && value.trimmed().isEmpty())
        throw Error(QStringLiteral("调用 %1 的参数 %2 不能为空").arg(call(), name));
    if (value.size() > maxChars)
        throw Error(QStringLiteral("调用 %1 的参数 %2 超过 %3 个字符")
                        .arg(call(), name)
                        .arg(maxChars));
    if (hasControlCharacter(value))
        throw Error(QStringLiteral("调用 %1 的参数 %2 含有控制字符").arg(call(), name));
}

void checkCount(const QString &name, qint64 value, qint64 max)
{
    if (value < 1 || value > max)
        throw Error(QStringLiteral("调用 %1 的参数 %2 应在 1 到 %3 之间")
                        .arg(call(), name)
                        .arg(max));
}

} // namespace

void checkPrintJob(const PrintJob &job)
{
    checkText(QStringLiteral("TEMPLATE"), job.templateFile, printlimits::templateChars, true);
    if (job.templateFile.contains(u'/') || job.templateFile.contains(u'\\'))
        throw Error(QStringLiteral("调用 %1 的参数 TEMPLATE 应为模板的文件名，不能含文件夹")
                        .arg(call()));
    checkText(QStringLiteral("TITLE"), job.title, printlimits::titleChars, false);
    checkText(QStringLiteral("PRINTER"), job.printer, printlimits::printerChars, true);
    checkCount(QStringLiteral("COPIES"), job.copies, printlimits::maxCopies);
    checkCount(QStringLiteral("PAGES"), job.pages, printlimits::maxPages);
}

void ensurePrintLogTable(Connection &conn)
{
    const QString table = printLogTable();
    const bool pg = conn.dialect() == Dialect::Postgres;
    const QString id = pg ? QStringLiteral("id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY")
                          : QStringLiteral("id INTEGER PRIMARY KEY");
    const QString when = pg ? QStringLiteral("TIMESTAMP(0)") : QStringLiteral("DATETIME");
    // The account's columns take whatever the accounts table holds; the client's texts
    // have the bounds of checkPrintJob.
    conn.executeScript(
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2, printed_at %3 NOT NULL, "
                       "account TEXT NOT NULL, school_code TEXT NOT NULL, school_name TEXT, "
                       "template VARCHAR(%4) NOT NULL, title VARCHAR(%5) NOT NULL, "
                       "printer VARCHAR(%6) NOT NULL, copies INT NOT NULL, pages INT NOT NULL)")
            .arg(table, id, when)
            .arg(printlimits::templateChars)
            .arg(printlimits::titleChars)
            .arg(printlimits::printerChars));
    conn.executeScript(QStringLiteral("CREATE INDEX IF NOT EXISTS %1_school ON %1 "
                                      "(school_code, printed_at)")
                           .arg(table));
    if (!pg)
        return;
    // A service running as a superuser would own the new table itself; the grants and row
    // policies are made as the owner of the exam tables, who must own it too.
    const ResultSet owners = conn.query(
        QStringLiteral("SELECT (SELECT tableowner::text FROM pg_tables WHERE schemaname = "
                       "'public' AND tablename = %1), (SELECT tableowner::text FROM pg_tables "
                       "WHERE schemaname = 'public' AND lower(tablename) = 'user_info' LIMIT 1)")
            .arg(conn.placeholder(1)),
        {table});
    if (owners.rows.empty())
        return;
    const QString own = owners.rows.front().at(0).toString();
    const QString exam = owners.rows.front().at(1).toString();
    if (!own.isEmpty() && !exam.isEmpty() && own != exam)
        conn.executeScript(QStringLiteral("ALTER TABLE public.%1 OWNER TO %2")
                               .arg(table, Connection::quoteIdentifier(exam)));
}

void appendPrintRecord(Connection &conn, const PrintJob &job, const GateIdentity &who,
                       const QDateTime &now, int maxPerDay)
{
    checkPrintJob(job);
    const QString table = printLogTable();
    const QStringList columns = {
        QStringLiteral("printed_at"), QStringLiteral("account"), QStringLiteral("school_code"),
        QStringLiteral("school_name"), QStringLiteral("template"), QStringLiteral("title"),
        QStringLiteral("printer"), QStringLiteral("copies"), QStringLiteral("pages")};
    conn.requireWritable(table, columns);
    QStringList marks;
    for (int i = 1; i <= columns.size(); ++i)
        marks << conn.placeholder(i);
    // On SQLite the school's read view of the records carries the table's name while a
    // call runs: the count reads the school's rows through it, the insert names the stored
    // table.
    const QString target = conn.storedTable(table);
    const QDateTime at(now.date(), QTime(now.time().hour(), now.time().minute(),
                                         now.time().second()));
    conn.begin();
    try {
        // Two records of one school sent at once must not both pass the daily bound.
        conn.serialize(QStringLiteral("print records of ") + who.schoolCode);
        const ResultSet today = conn.query(
            QStringLiteral("SELECT count(*) FROM %1 WHERE school_code = %2 AND printed_at >= %3")
                .arg(table, conn.placeholder(1), conn.placeholder(2)),
            {who.schoolCode, QDateTime(now.date(), QTime(0, 0))});
        const qint64 count = today.rows.empty() ? 0 : today.rows.front().at(0).toLongLong();
        if (count >= maxPerDay)
            throw Error(QStringLiteral("本校今天的打印记录已达 %1 条，不再记录").arg(maxPerDay));
        conn.execute(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                         .arg(target, columns.join(QStringLiteral(", ")),
                              marks.join(QStringLiteral(", "))),
                     {at, who.account, who.schoolCode, who.schoolName, job.templateFile,
                      job.title, job.printer, job.copies, job.pages});
        conn.commit();
    } catch (...) {
        conn.rollback();
        throw;
    }
}

} // namespace kv
