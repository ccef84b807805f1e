/*
 * Fills an exam database with fixed demo rows: createExamTables makes an account table, two school
 * tables and two student tables, with the middle-school and primary-school variants picked by each
 * School's middle flag. createDemoData then fills them in one transaction, rolling back and
 * rethrowing on any failure. Filler turns a School into INSERTs with insertSql, takes row ids from
 * its running counter through objectId, and takes names and birth dates from a seeded Sequence.
 * Rows therefore come out the same on every run as long as the calls happen in the same order.
 * addDemoStudents and addDemoAccount add rows later, with counters started in their own ranges.
 */
#include "demodata.h"

#include <QCryptographicHash>
#include <QStringList>

namespace kv {

namespace {

/// A small deterministic generator so that the demo data is the same on every run.
class Sequence
{
public:
    explicit Sequence(quint32 seed) : m_state(seed) {}
    // Each call moves the state one step and drops its low 8 bits, so results lie in 0..2^24-1.
    quint32 next()
    {
        m_state = m_state * 1664525u + 1013904223u;
        return m_state >> 8;
    }
    // Result lies in 0..n-1, and n must be positive. For example, below(2) gives 0 or 1, which
    // student() uses to pick the gender.
    int below(int n) { return int(next() % quint32(n)); }

private:
    // Wraps modulo 2^32 because the type is unsigned.
    quint32 m_state;
};

const char16_t *const surnames[] = {
    u"王", u"李", u"张", u"刘", u"陈", u"杨", u"黄", u"赵", u"吴", u"周", u"徐", u"孙",
    u"马", u"朱", u"胡", u"郭", u"何", u"高", u"林", u"罗", u"郑", u"梁", u"谢", u"宋",
    u"唐", u"许", u"韩", u"冯", u"邓", u"曹", u"彭", u"曾", u"肖", u"田", u"董", u"袁",
    u"潘", u"蒋", u"蔡", u"杜", u"叶", u"程", u"苏", u"魏", u"吕", u"丁", u"任", u"沈",
    u"姚", u"卢", u"姜", u"崔", u"钟", u"谭", u"陆", u"汪", u"范", u"金", u"石", u"欧阳",
};
const char16_t *const givenBoys[] = {
    u"浩然", u"宇轩", u"子轩", u"俊杰", u"博文", u"天佑", u"一鸣", u"泽宇", u"明轩",
    u"思远", u"文博", u"晨阳", u"家豪", u"志强", u"鹏", u"磊", u"昊天", u"睿", u"嘉懿",
    u"子墨", u"梓睿", u"建国", u"伟", u"瑞霖",
};
const char16_t *const givenGirls[] = {
    u"欣怡", u"梓涵", u"雨桐", u"子涵", u"诗琪", u"可馨", u"思彤", u"佳怡", u"若曦",
    u"雅琪", u"婉清", u"静", u"丽娜", u"梦瑶", u"晓雪", u"语嫣", u"紫萱", u"一诺", u"芳",
    u"悦", u"淑敏", u"雨萱", u"晗", u"心怡",
};

struct School
{
    const char *code;
    const char16_t *name;
    const char *regionCode;
    const char16_t *regionName;
    bool middle;
    int students;
};

// Middle schools have level "2" and live in the middle-school tables, the others in the
// primary-school tables. 10003 has no sampled students; 10004's account is entered twice.
const School schools[] = {
    {"10001", u"城关区第一中学", "620102", u"城关区", true, 46},
    {"10002", u"七里河区实验中学", "620103", u"七里河区", true, 38},
    {"10003", u"西固区第三中学", "620104", u"西固区", true, 0},
    {"10004", u"城关区外国语学校", "620102", u"城关区", true, 12},
    {"20001", u"城关区第一小学", "620102", u"城关区", false, 33},
    {"20002", u"七里河区建设路小学", "620103", u"七里河区", false, 27},
};

const char otherProjectId[] = "64f0c1a2b3c4d5e6f7a8b9c0";

// The counter is written as at least 6 lowercase hex digits after a fixed 18-character prefix,
// which makes a 24-character id for counters up to 0xffffff. For example, counter 1 gives the
// prefix followed by "000001".
QString objectId(quint32 counter)
{
    // The project's creation second, a fixed machine part and a running counter.
    return QStringLiteral("650e581b%1%2")
            .arg(QStringLiteral("a1b2c3d4e5"))
            .arg(counter, 6, 16, QLatin1Char('0'));
}

const char *schoolColumns =
        "(_id VARCHAR(24) NOT NULL PRIMARY KEY, prj_id VARCHAR(24) NOT NULL, "
        "school_code VARCHAR(20) NOT NULL, school_name VARCHAR(100), groupid VARCHAR(20), "
        "region_code VARCHAR(20), region_name VARCHAR(50), SELECTEDCOUNT INT, "
        "SX_SELECTEDCOUNT INT, isselected INT, PWD VARCHAR(32))";

const char *studentColumns =
        "(_id VARCHAR(24) NOT NULL PRIMARY KEY, prj_id VARCHAR(24) NOT NULL, "
        "groupid VARCHAR(20) NOT NULL, STUID VARCHAR(20), EXAMROOMNUM VARCHAR(4), "
        "EXAMROOMSEATNUM VARCHAR(4), STDENT_NO VARCHAR(10), NAME VARCHAR(50), "
        "kh VARCHAR(20), BZ VARCHAR(100), MONITORNUM VARCHAR(10), MONITORNAME VARCHAR(20), "
        "orderby INT, MONITORNAME_art VARCHAR(20), orderby_art INT, GENDER VARCHAR(2), "
        "SCHOOL_NAME VARCHAR(100), STDENT_CLASS1 VARCHAR(30), wj_url VARCHAR(200), "
        "isselected2 INT)";

// Numbers one backend placeholder per column, starting at 1 in column order. The value list given
// to execute() must therefore follow the same order as `columns`.
QString insertSql(Connection &conn, const QString &table, const QStringList &columns)
{
    QStringList marks;
    for (int i = 1; i <= columns.size(); ++i)
        marks << conn.placeholder(i);
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
            .arg(table, columns.join(QLatin1Char(',')), marks.join(QLatin1Char(',')));
}

// Ids come from one counter that nextId() raises before each row, so the first row gets firstId+1.
// All random draws share m_seq, so each row depends on every row filled before it.
class Filler
{
public:
    explicit Filler(Connection &conn, quint32 firstId = 0, quint32 seed = 20230923)
        : m_conn(conn), m_seq(seed), m_counter(firstId)
    {
    }

    // Stores the MD5 hex of the password, not the password itself. DEPTID is "2" for a middle
    // school and "1" otherwise, and user_id holds the school code.
    void account(const QString &usr, const School &s, const QString &creator,
                 const QString &password = QString::fromLatin1(demoPassword))
    {
        static const QStringList cols = {"_id", "USR", "PWD", "ATYPE", "DEPTID",
                                         "CREATE_USER", "user_id", "name"};
        m_conn.execute(insertSql(m_conn, QStringLiteral("USER_INFO"), cols),
                       {nextId(), usr, md5Hex(password),
                        QStringLiteral("学校管理员"), s.middle ? QStringLiteral("2")
                                                            : QStringLiteral("1"),
                        creator, QString::fromLatin1(s.code), QString::fromUtf16(s.name)});
    }

    // The table comes from s.middle. SX_SELECTEDCOUNT is half the students, rounded down: 46 gives
    // 23 and 27 gives 13.
    void school(const School &s, const QString &project, int selected)
    {
        static const QStringList cols = {"_id", "prj_id", "school_code", "school_name",
                                         "groupid", "region_code", "region_name",
                                         "SELECTEDCOUNT", "SX_SELECTEDCOUNT", "isselected",
                                         "PWD"};
        m_conn.execute(insertSql(m_conn, s.middle ? QStringLiteral("qxzxxxxx")
                                                  : QStringLiteral("qxxxxxxx"), cols),
                       {nextId(), project, QString::fromLatin1(s.code),
                        QString::fromUtf16(s.name), QString::fromLatin1(s.code),
                        QString::fromLatin1(s.regionCode), QString::fromUtf16(s.regionName),
                        s.students, s.students / 2, selected,
                        // The school's own password, not the account's: a query that reads
                        // the school row learns nothing about how to sign in.
                        md5Hex(QStringLiteral("school-") + QString::fromLatin1(s.code))});
    }

    void student(const School &s, const QString &project, int index, int sampled)
    {
        static const QStringList cols = {
            "_id", "prj_id", "groupid", "STUID", "EXAMROOMNUM", "EXAMROOMSEATNUM",
            "STDENT_NO", "NAME", "kh", "BZ", "MONITORNUM", "MONITORNAME", "orderby",
            "MONITORNAME_art", "orderby_art", "GENDER", "SCHOOL_NAME", "STDENT_CLASS1",
            "wj_url", "isselected2"};
        // Draw order here and below (gender, surname, given name, then month, day and a 4-digit
        // number) decides all later values. Adding or moving a draw changes every student filled
        // after it.
        const bool girl = m_seq.below(2) == 1;
        const QString name = QString::fromUtf16(surnames[m_seq.below(std::size(surnames))])
                + QString::fromUtf16(girl ? givenGirls[m_seq.below(std::size(givenGirls))]
                                          : givenBoys[m_seq.below(std::size(givenBoys))]);
        // Students sit 30 to a room. For example, index 45 gives room 2, seat 16, and for school
        // 10001 the kh "2023" + "10001" + "02" + "16" = "2023100010216".
        const int room = index / 30 + 1;
        const int seat = index % 30 + 1;
        const QString code = QString::fromLatin1(s.code);
        const QString roomText = QStringLiteral("%1").arg(room, 2, 10, QLatin1Char('0'));
        const QString seatText = QStringLiteral("%1").arg(seat, 2, 10, QLatin1Char('0'));
        const QString kh = QStringLiteral("2023") + code + roomText + seatText;
        const QString grade = s.middle ? QStringLiteral("八年级") : QStringLiteral("四年级");
        // Classes cycle through 1 to 4 by index.
        const QString cls = grade + QStringLiteral("(%1)班").arg(index % 4 + 1);
        const int born = s.middle ? 2010 : 2014;
        const QString stuid = QStringLiteral("G%1%2%3%4%5")
                .arg(QString::fromLatin1(s.regionCode))
                .arg(born)
                .arg(m_seq.below(12) + 1, 2, 10, QLatin1Char('0'))
                .arg(m_seq.below(28) + 1, 2, 10, QLatin1Char('0'))
                .arg(m_seq.below(10000), 4, 10, QLatin1Char('0'));
        // Half of the students sit the music and half the art test; the program lists
        // them by that test and by the order within it.
        const bool music = index % 2 == 0;
        // Only indices 5, 22, 39, ... (index % 17 == 5) get a remark. All other rows store NULL in
        // BZ.
        const QVariant remark = index % 17 == 5 ? QVariant(QStringLiteral("随班就读"))
                                                : QVariant();
        // The values follow the order of cols. STDENT_NO is index+1 padded to 3 digits (index 4
        // gives "005"), MONITORNUM cycles M1 to M3, and orderby_art counts 1, 1, 2, 2, ... because
        // music and art alternate.
        m_conn.execute(insertSql(m_conn, s.middle ? QStringLiteral("zxxsxx")
                                                  : QStringLiteral("xxxsxx"), cols),
                       {nextId(), project, code, stuid, roomText, seatText,
                        QStringLiteral("%1").arg(index + 1, 3, 10, QLatin1Char('0')), name, kh,
                        remark, QStringLiteral("M%1").arg(index % 3 + 1),
                        s.middle ? QStringLiteral("数学") : QStringLiteral("语文"), index + 1,
                        music ? QStringLiteral("音乐") : QStringLiteral("美术"), index / 2 + 1,
                        girl ? QStringLiteral("女") : QStringLiteral("男"),
                        QString::fromUtf16(s.name), cls,
                        QStringLiteral("https://survey.example.org/q/") + kh, sampled});
    }

private:
    QString nextId() { return objectId(++m_counter); }

    Connection &m_conn;
    Sequence m_seq;
    quint32 m_counter;
};

} // namespace

// Hashes the UTF-8 bytes, giving 32 lowercase hex digits.
QString md5Hex(const QString &text)
{
    return QString::fromLatin1(
            QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

void createExamTables(Connection &conn)
{
    // PWD holds the stored password hash (about 100 characters), not the 32-digit digest.
    conn.executeScript(QStringLiteral(
            "CREATE TABLE USER_INFO (_id VARCHAR(24) NOT NULL PRIMARY KEY, "
            "USR VARCHAR(50) NOT NULL, PWD VARCHAR(255) NOT NULL, ATYPE VARCHAR(20), "
            "DEPTID VARCHAR(4), CREATE_USER VARCHAR(20), user_id VARCHAR(20), "
            "name VARCHAR(100))"));
    // Both school tables share one column list, and the same holds for the two student tables
    // below.
    for (const char *t : {"qxzxxxxx", "qxxxxxxx"})
        conn.executeScript(QStringLiteral("CREATE TABLE %1 ").arg(QLatin1String(t))
                           + QLatin1String(schoolColumns));
    for (const char *t : {"zxxsxx", "xxxsxx"})
        conn.executeScript(QStringLiteral("CREATE TABLE %1 ").arg(QLatin1String(t))
                           + QLatin1String(studentColumns));
    // Indexes the two columns that school-and-project lookups of students filter on.
    for (const char *t : {"zxxsxx", "xxxsxx"})
        conn.executeScript(QStringLiteral("CREATE INDEX %1_school ON %1 (groupid, prj_id)")
                           .arg(QLatin1String(t)));
}

// Everything runs in one transaction: tables, 8 accounts, 7 school rows and 165 students. Ids run
// from 1 in the order of the fills below.
void createDemoData(Connection &conn)
{
    conn.begin();
    try {
        createExamTables(conn);

        // A single Filler for the whole fill, so ids and random draws continue from one school to
        // the next.
        Filler fill(conn);
        const QString project = QString::fromLatin1(demoProjectId);
        const QString creator = QStringLiteral("2023_rk");
        // Sign-in names are "zx" or "xx" followed by the school code. The 6 schools have 156
        // sampled students in all, and school 10003 adds none.
        for (const School &s : schools) {
            const QString prefix = s.middle ? QStringLiteral("zx") : QStringLiteral("xx");
            fill.account(prefix + QString::fromLatin1(s.code), s, creator);
            fill.school(s, project, 1);
            for (int i = 0; i < s.students; ++i)
                fill.student(s, project, i, 1);
        }
        // The same account entered twice: signing in with it must be refused.
        fill.account(QStringLiteral("zx10004"), schools[3], creator);
        // An account of last year's registration, which the program's sign-in leaves out.
        fill.account(QStringLiteral("zx10002old"), schools[1], QStringLiteral("2022_rk"));
        // Rows that the program's filters must leave out: another project's copy of a
        // school and its students, and students of the project who were not sampled.
        fill.school(schools[0], QString::fromLatin1(otherProjectId), 1);
        // Students of the other project reuse indices 0 to 4, so their kh values repeat those of
        // school 10001's first students.
        for (int i = 0; i < 5; ++i)
            fill.student(schools[0], QString::fromLatin1(otherProjectId), i, 1);
        // Indices from 100 upward, with isselected2 set to 0, keep their rooms and numbers apart
        // from the 46 sampled students of school 10001.
        for (int i = 0; i < 4; ++i)
            fill.student(schools[0], project, 100 + i, 0);
        conn.commit();
    } catch (...) {
        // Undoes any partly created tables or rows, then passes the error on.
        conn.rollback();
        throw;
    }
}

// Adds `count` sampled middle-school students of the demo project for any school code. The school
// row is added only when the project does not already have one for that code.
void addDemoStudents(Connection &conn, const QString &schoolCode, int count)
{
    // `code` must outlive `s`, because s.code points into its bytes.
    const QByteArray code = schoolCode.toLatin1();
    const School s{code.constData(), u"城关区育才中学", "620102", u"城关区", true, count};
    const QString project = QString::fromLatin1(demoProjectId);
    conn.begin();
    try {
        // Identifiers from a range of their own so that they never meet the demo rows'.
        const qint64 existing = conn.query(
                QStringLiteral("SELECT count(*) FROM zxxsxx")).rows.front()[0].toLongLong();
        Filler fill(conn, 0x800000u + quint32(existing), quint32(existing) + 7u);
        const ResultSet found = conn.query(
                QStringLiteral("SELECT count(*) FROM qxzxxxxx WHERE school_code = %1 "
                               "AND prj_id = %2").arg(conn.placeholder(1), conn.placeholder(2)),
                {schoolCode, project});
        // Avoids a second school row for the same code and project when the function is called
        // again.
        if (found.rows.front()[0].toLongLong() == 0)
            fill.school(s, project, 1);
        for (int i = 0; i < count; ++i)
            fill.student(s, project, i, 1);
        conn.commit();
    } catch (...) {
        conn.rollback();
        throw;
    }
}

// Adds one account "zx" + schoolCode with the given password, created under "2023_rk" like the
// demo accounts, so it can sign in if no duplicate of it exists.
void addDemoAccount(Connection &conn, const QString &schoolCode, const QString &password)
{
    const QByteArray code = schoolCode.toLatin1();
    // With students 0, the School is used only for its code, name and middle flag, which makes
    // DEPTID "2".
    const School s{code.constData(), u"城关区育才中学", "620102", u"城关区", true, 0};
    conn.begin();
    try {
        // Identifiers from a range of their own, as addDemoStudents does for its rows.
        const qint64 existing = conn.query(
                QStringLiteral("SELECT count(*) FROM USER_INFO")).rows.front()[0].toLongLong();
        // Ids start at 0x900000 plus the current number of accounts, above the range that
        // addDemoStudents uses.
        Filler fill(conn, 0x900000u + quint32(existing));
        fill.account(QStringLiteral("zx") + schoolCode, s, QStringLiteral("2023_rk"), password);
        conn.commit();
    } catch (...) {
        conn.rollback();
        throw;
    }
}

} // namespace kv
