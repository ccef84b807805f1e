// kalvento-admin: the district administrator's command. Makes the exam database, reads the
// district's spreadsheets of schools and students, arranges rooms and seats, issues the
// schools' accounts with their letters, reports the state, and backs the database up.
#include "accountletters.h"
#include "backup.h"
#include "district.h"
#include "grants.h"
#include "kverror.h"
#include "passwords.h"
#include "pgstorage.h"
#include "sqlitestorage.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSettings>
#include <QTextStream>

#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace kv;
using namespace kv::admin;

namespace {

// Exit codes (docs/district.md).
enum ExitCode {
    // These values are what main returns to the shell, and runImport, runAccounts and runStatus
    // return them too. Any Error or StorageError that reaches main ends as Failed.
    Done = 0,
    Failed = 1,      ///< the database or a file could not be used
    Usage = 2,       ///< wrong command line
    BadInput = 3,    ///< the input has problems; nothing was written
    PartlyDone = 4,  ///< --skip-invalid: the valid rows were written, the others left out
    Refused = 5,     ///< the database's state forbids it (not empty for init, served for restore)
};

// main prints this verbatim instead of the parser's own help. It goes to standard output with Done
// for --help, and to standard error with Usage when no command is given. Options listed here must
// also be registered in main, because parse rejects unknown options.
const char helpText[] = R"(用法：kalvento-admin [数据库] 命令 [参数] [选项]

区县考务管理员的命令：建立考试数据库，导入学校和学生名单，编排考场座位，
开设学校管理员账号并生成账号通知书，查看状态，备份和恢复。

数据库（三选一）：
  --sqlite 文件          SQLite 数据库文件
  --pg 连接串            PostgreSQL 连接串（不要写密码，请用 PGPASSFILE 或 ~/.pgpass）
  --config 文件          数据服务的设置文件（[dbservice] 的 SqliteFile 或 PgConnection）

命令：
  init                   在空数据库中建立考务数据表和考试项目
      --name 名称          项目名称（必填）
      --date 日期          考试日期，如 2024-05-20
      --project 编号       项目编号，24 位十六进制（默认 650e581bf30fa7862979e69f，
                           即客户端默认的项目）
      --ticket-pattern 规则  准考证号规则（默认 {year}{school}{room:2}{seat:2}）
      --room-size 人数     每个考场的人数（默认 30）
      --demo               改为建立演示数据库
  import schools 文件    导入学校名单（.xlsx、.xls 或 .csv）
  import students 文件   导入学生名单
      --sheet 名称         读取这张工作表（默认第一张可见的工作表）
      --encoding 编码      .csv 的编码：UTF-8 或 GB18030（默认自动识别）
      --skip-invalid       写入没有问题的行，跳过有问题的行
      --remove-missing     删除数据库中有、文件中没有的记录
      --force              已打印准考证的学生也按文件修改准考证号、考场和座位
  arrange                为还没有考场座位、准考证号的学生编排
      --room-size 人数     每个考场的人数（保存到项目中）
      --ticket-pattern 规则  准考证号规则（保存到项目中）
  accounts               为还没有账号的学校开设学校管理员账号
  accounts reset 学校代码  为一所学校重新生成初始密码
      --letters 文件       账号通知书 PDF（默认 账号通知书-日期时间.pdf）
      --service 地址       通知书上写的服务地址（默认 http://127.0.0.1:85）
      --template 文件      通知书模板（默认 zhtzs.fr3）
      --gate-config 文件   数据服务的门禁配置（密码散列的强度）
      --create-user 标记   账号的创建标记（默认 2023_rk，客户端登录时要求）
  status                 按学校列出学生数、考场数、账号和准考证打印记录
  backup --to 文件       在服务运行时备份 SQLite 数据库
  restore --from 文件    用备份恢复 SQLite 数据库（服务运行时拒绝）

其他选项：
  --project 编号         数据库中有多个考试项目时指定一个
  -h, --help             显示本帮助

退出码：0 完成；1 失败（数据库或文件无法使用）；2 命令行有误；
3 输入文件有问题，未写入任何数据；4 已写入有效行，跳过了有问题的行；
5 数据库状态不允许（init 时数据库不为空，restore 时服务正在使用）。
详见 docs/district.md。
)";

// One stream per process, built on the first call; being static, it is flushed when destroyed at
// program exit.
QTextStream &out()
{
    static QTextStream s(stdout);
    return s;
}

// Usage messages, problems and progress all go here, so standard output carries only results.
QTextStream &err()
{
    static QTextStream s(stderr);
    return s;
}

/// Progress on standard error once a step has run for a second, at most once a second.
class ProgressPrinter
{
public:
    // isatty on descriptor 2 picks the style. On a terminal each update overwrites the last one
    // through a carriage return; otherwise each update is its own line, so redirected logs keep
    // every step.
    ProgressPrinter() : m_tty(::isatty(2)) { m_clock.start(); }
    ~ProgressPrinter() { finish(); }
    // The steps get this object through std::ref, so its timers persist across calls. Nothing
    // prints in the first second after construction, and after that at most one line per second.
    // The percentage uses integer division: 50 of 200 prints 25%, and 1 of 3 prints 0%. A total of
    // 0 or less prints only the count.
    void operator()(const QString &step, qint64 done, qint64 total)
    {
        if (m_clock.elapsed() < 1000 || (m_last.isValid() && m_last.elapsed() < 1000))
            return;
        m_last.start();
        const QString line = total > 0
                ? QStringLiteral("%1：%2 / %3（%4%）").arg(step).arg(done).arg(total).arg(done * 100 / total)
                : QStringLiteral("%1：%2").arg(step).arg(done);
        // The three trailing spaces blank out leftovers of a longer previous line when the new one
        // is shorter.
        err() << (m_tty ? QStringLiteral("\r") : QString()) << line
              << (m_tty ? QStringLiteral("   ") : QStringLiteral("\n"));
        err().flush();
        m_shown = true;
    }
    // Ends an overwritten terminal line so the next message starts on a fresh line. Callers run it
    // after each step and the destructor runs it again; resetting m_shown stops the second call
    // from adding a blank line.
    void finish()
    {
        if (m_shown && m_tty)
            err() << '\n';
        m_shown = false;
        err().flush();
    }

private:
    bool m_tty;
    bool m_shown = false;
    // m_clock runs from construction and gates the first second; m_last stays invalid until the
    // first print, then restarts on each print.
    QElapsedTimer m_clock, m_last;
};

// sqliteFile stays empty for PostgreSQL; init uses that to decide whether to print the PostgreSQL
// next step.
struct Database
{
    std::shared_ptr<Storage> storage;
    QString sqliteFile;
};

// Sources apply in the order --config, --sqlite, --pg. Each later one replaces the earlier and
// clears the other kind, so giving both --sqlite and --pg ends with PostgreSQL. Exactly one of
// file and connection string must remain, so a config file that sets both, with neither
// overridden, is an Error. With create false, a missing SQLite file is an Error rather than a new
// empty database; only init passes true.
Database openDatabase(const QCommandLineParser &cli, bool create)
{
    QString sqliteFile, pg;
    if (cli.isSet(QStringLiteral("config"))) {
        const QString file = cli.value(QStringLiteral("config"));
        if (!QFileInfo::exists(file))
            throw Error(QStringLiteral("设置文件 %1 不存在").arg(file));
        QSettings ini(file, QSettings::IniFormat);
        ini.beginGroup(QStringLiteral("dbservice"));
        sqliteFile = ini.value(QStringLiteral("SqliteFile")).toString();
        pg = ini.value(QStringLiteral("PgConnection")).toString();
    }
    if (cli.isSet(QStringLiteral("sqlite"))) {
        sqliteFile = cli.value(QStringLiteral("sqlite"));
        pg.clear();
    }
    if (cli.isSet(QStringLiteral("pg"))) {
        pg = cli.value(QStringLiteral("pg"));
        sqliteFile.clear();
    }
    if (sqliteFile.isEmpty() == pg.isEmpty())
        throw Error(QStringLiteral("请用 --sqlite、--pg 或 --config 指定一个数据库"));
    Database db;
    if (!sqliteFile.isEmpty()) {
        if (!create && !QFileInfo::exists(sqliteFile))
            throw Error(QStringLiteral("数据库文件 %1 不存在（新数据库请先运行 init）").arg(sqliteFile));
        db.sqliteFile = sqliteFile;
        db.storage = std::make_shared<SqliteStorage>(sqliteFile, create);
    } else {
        // A connection string that PgStorage::hasPassword reports as holding a password is refused
        // before any connection is made; the help text points to PGPASSFILE or ~/.pgpass instead.
        if (PgStorage::hasPassword(pg))
            throw Error(QStringLiteral("PostgreSQL 连接串中不要写密码，请放在 PGPASSFILE 指定的文件或 ~/.pgpass 中"));
        db.storage = std::make_shared<PgStorage>(pg);
    }
    return db;
}

// An explicit --template is returned without checking that it exists. Otherwise the first existing
// file wins: next to the executable, then in the share directory relative to it, then in the
// system share directory. cleanPath removes the dot-dot from the second form. Since runAccounts
// calls this before issuing anything, a missing template stops the command before the database
// changes.
QString locateTemplate(const QString &given)
{
    if (!given.isEmpty())
        return given;
    const QString dir = QCoreApplication::applicationDirPath();
    for (const QString &candidate : {dir + QStringLiteral("/zhtzs.fr3"),
                                     dir + QStringLiteral("/../share/kalvento/templates/zhtzs.fr3"),
                                     QStringLiteral("/usr/share/kalvento/templates/zhtzs.fr3")})
        if (QFileInfo::exists(candidate))
            return QDir::cleanPath(candidate);
    throw Error(QStringLiteral("找不到账号通知书模板 zhtzs.fr3，请用 --template 指定"));
}

// Shows at most 50 problems, each placed by file, sheet, row and column where known. An empty
// sheet or column, and a row of 0 or less, are left out. With 73 problems, the last line says 23
// more are in the report.
void printProblems(const std::vector<Problem> &problems)
{
    const int shown = 50;
    for (size_t i = 0; i < problems.size() && i < size_t(shown); ++i) {
        const Problem &p = problems[i];
        QString where = p.file;
        if (!p.sheet.isEmpty())
            where += QStringLiteral(" 工作表“%1”").arg(p.sheet);
        if (p.row > 0)
            where += QStringLiteral(" 第 %1 行").arg(p.row);
        if (!p.column.isEmpty())
            where += QStringLiteral(" 列“%1”").arg(p.column);
        err() << where << "：" << p.reason << '\n';
    }
    if (problems.size() > size_t(shown))
        err() << QStringLiteral("……另有 %1 个问题，见问题报告\n").arg(problems.size() - size_t(shown));
}

// args is the whole positional list, so args[0] is import and args[1] picks the kind. importFile
// reads the file and writes the data; this function only reports the result. It returns Usage for
// a bad command line, BadInput when nothing was written, PartlyDone when rows were skipped, and
// Done otherwise.
int runImport(Connection &conn, const Project &project, const QCommandLineParser &cli,
              const QStringList &args)
{
    if (args.size() != 3 || (args[1] != QLatin1String("schools") && args[1] != QLatin1String("students"))) {
        err() << "用法：kalvento-admin import schools|students 文件\n";
        return Usage;
    }
    const QString path = args[2];
    ImportOptions options;
    options.read.sheet = cli.value(QStringLiteral("sheet"));
    options.read.encoding = cli.value(QStringLiteral("encoding"));
    options.skipInvalid = cli.isSet(QStringLiteral("skip-invalid"));
    options.removeMissing = cli.isSet(QStringLiteral("remove-missing"));
    options.force = cli.isSet(QStringLiteral("force"));
    ProgressPrinter progress;
    // std::ref hands over the printer itself rather than a copy, so finish() below sees the same
    // shown flag that the progress calls set.
    const ImportResult r = importFile(conn, project,
                                      args[1] == QLatin1String("schools") ? ImportKind::Schools
                                                                          : ImportKind::Students,
                                      path, options, std::ref(progress));
    progress.finish();
    const QString what = args[1] == QLatin1String("schools") ? QStringLiteral("学校") : QStringLiteral("学生");
    if (!r.read.sheet.isEmpty())
        out() << QStringLiteral("读取工作表“%1”").arg(r.read.sheet)
              << (r.read.otherSheets.isEmpty() ? QString()
                  : QStringLiteral("（未读取的工作表：%1）").arg(r.read.otherSheets.join(QStringLiteral("、"))))
              << (r.read.hiddenSheets.isEmpty() ? QString()
                  : QStringLiteral("（隐藏的工作表未读取：%1）").arg(r.read.hiddenSheets.join(QStringLiteral("、"))))
              << '\n';
    if (!r.read.encoding.isEmpty())
        out() << QStringLiteral("文件编码：%1\n").arg(r.read.encoding);
    if (!r.problems.empty()) {
        printProblems(r.problems);
        const QFileInfo in(path);
        // The report sits beside the input: /data/students.xlsx gives /data/students-问题报告.csv. A
        // failure to write it only prints the message, and the exit code still follows r.written
        // and r.skipped.
        const QString report = in.absoluteDir().filePath(in.completeBaseName() + QStringLiteral("-问题报告.csv"));
        try {
            writeProblemReport(report, r.problems);
            err() << QStringLiteral("共 %1 个问题，问题报告：%2\n").arg(r.problems.size()).arg(report);
        } catch (const Error &e) {
            err() << e.message() << '\n';
        }
    }
    if (!r.written) {
        // The hint about --skip-invalid is added only when problems were found; without problems
        // the second argument is empty.
        err() << QStringLiteral("未写入任何%1数据。改正后重新导入%2。\n")
                 .arg(what, r.problems.empty() ? QString() : QStringLiteral("（或用 --skip-invalid 只写入没有问题的行）"));
        return BadInput;
    }
    out() << QStringLiteral("%1：读取 %2 行，新增 %3，修改 %4，未变 %5，删除 %6，跳过 %7\n")
             .arg(what).arg(r.rows).arg(r.inserted).arg(r.updated).arg(r.unchanged).arg(r.removed).arg(r.skipped);
    if (!r.missing.isEmpty()) {
        out() << (options.removeMissing ? QStringLiteral("已删除文件中没有的%1 %2 个：\n")
                                        : QStringLiteral("数据库中有、文件中没有的%1 %2 个（未删除，删除请加 --remove-missing）：\n"))
                 .arg(what).arg(r.missing.size());
        // Only the first 50 missing records are listed, while the count above covers all of them.
        for (qsizetype i = 0; i < r.missing.size() && i < 50; ++i)
            out() << "  " << r.missing[i] << '\n';
    }
    if (!r.keptPrinted.isEmpty()) {
        out() << QStringLiteral("已打印准考证的学生保留原准考证号、考场和座位（修改请加 --force）：\n");
        for (const QString &s : r.keptPrinted)
            out() << "  " << s << '\n';
    }
    return r.skipped > 0 ? PartlyDone : Done;
}

// Without arguments it issues accounts for every school lacking one; with reset and a school code
// it regenerates that school's initial password. The hashing cost comes from --gate-config or the
// defaults. The commit happens only after the letters PDF is written. If writing fails, the
// transaction is rolled back, the partial PDF is removed, and the exception goes on to main.
int runAccounts(Database &db, Connection &conn, const Project &project, const QCommandLineParser &cli,
                const QStringList &args)
{
    const bool reset = args.size() >= 2 && args[1] == QLatin1String("reset");
    if ((reset && args.size() != 3) || (!reset && args.size() != 1)) {
        err() << "用法：kalvento-admin accounts 或 kalvento-admin accounts reset 学校代码\n";
        return Usage;
    }
    const GateConfig gate = cli.isSet(QStringLiteral("gate-config"))
            ? GateConfig::load(cli.value(QStringLiteral("gate-config"))) : GateConfig::defaults();
    const PasswordHasher hasher(gate.hashCost);
    const QString createUser = cli.value(QStringLiteral("create-user"));
    const QString templatePath = locateTemplate(cli.value(QStringLiteral("template")));
    QString letters = cli.value(QStringLiteral("letters"));
    // The default name carries the local date and time down to the second and lands in the current
    // directory, so repeated runs do not overwrite each other's letters.
    if (letters.isEmpty())
        letters = QStringLiteral("账号通知书-%1.pdf")
                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    const QString service = cli.value(QStringLiteral("service"));
    std::vector<IssuedAccount> issued;
    ProgressPrinter progress;
    if (reset)
        issued.push_back(resetAccount(conn, project, args[2], hasher, createUser));
    else
        issued = issueAccounts(conn, project, hasher, createUser, std::ref(progress));
    progress.finish();
    // Only issue mode can return nothing, since reset always pushes one account. The rollback then
    // ends the transaction with no change, and no PDF is made.
    if (issued.empty()) {
        conn.rollback();
        out() << "每所学校都已有账号，没有开设新账号。\n";
        return Done;
    }
    try {
        writeAccountLetters(letters, templatePath, issued, project.name, service);
        conn.commit();
    } catch (...) {
        conn.rollback();
        QFile::remove(letters);
        throw;
    }
    (void)db;
    out() << (reset ? QStringLiteral("已为学校 %1 的账号 %2 重新生成初始密码。\n").arg(issued.front().schoolCode, issued.front().account)
                    : QStringLiteral("已开设 %1 个学校管理员账号。\n").arg(issued.size()));
    out() << QStringLiteral("账号通知书（含初始密码，只此一份，请妥善保管）：%1\n").arg(QFileInfo(letters).absoluteFilePath());
    return Done;
}

// Prints one tab-separated line per school from examStatus, then a totals line. The account column
// shows 有 for exactly one account, 无 for none, and 重复 with the count for more. A school counts as
// lacking a usable account unless it has exactly one, so a school with 2 adds to that total just
// like one with 0.
int runStatus(Connection &conn, const Project &project, const QCommandLineParser &cli)
{
    const auto list = examStatus(conn, project, cli.value(QStringLiteral("create-user")));
    out() << QStringLiteral("项目 %1 %2%3\n").arg(project.id, project.name,
              project.date.isValid() ? QStringLiteral("（%1）").arg(project.date.toString(Qt::ISODate)) : QString());
    out() << "学校代码\t学段\t学生\t未编排\t考场\t账号\t准考证打印次数\t打印张数\t学校名称\n";
    qint64 students = 0, rooms = 0, unseated = 0;
    int without = 0;
    for (const SchoolStatus &s : list) {
        out() << s.code << '\t' << (s.middle ? "中学" : "小学") << '\t' << s.students << '\t' << s.unseated
              << '\t' << s.rooms << '\t' << (s.accounts == 1 ? QStringLiteral("有")
                                            : s.accounts == 0 ? QStringLiteral("无")
                                                              : QStringLiteral("重复%1").arg(s.accounts))
              << '\t' << s.ticketPrints << '\t' << s.ticketSheets << '\t' << s.name << '\n';
        students += s.students;
        rooms += s.rooms;
        unseated += s.unseated;
        without += s.accounts == 1 ? 0 : 1;
    }
    out() << QStringLiteral("合计：%1 所学校，%2 名学生，%3 个考场，%4 名学生未编排，%5 所学校没有可用账号\n")
             .arg(list.size()).arg(students).arg(rooms).arg(unseated).arg(without);
    return Done;
}

// The application type must be chosen before the parser runs, so this scans raw argv. Any argument
// equal to accounts, in any position, selects the Gui application.
bool wantsGui(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "accounts") == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    // The account letters are drawn by the report engine, which needs Qt Gui; a server has
    // no display, so it draws off screen.
    std::unique_ptr<QCoreApplication> app;
    if (wantsGui(argc, argv)) {
        // A platform already set in the environment is kept; only an unset or empty value becomes
        // offscreen.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("kalvento-admin"));

    QCommandLineParser cli;
    // A single dash with a word, such as -sqlite, is read as the long option, not as a bundle of
    // one-letter flags.
    cli.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Options with a value name take an argument, and def is what value() returns when the option
    // is absent, as for --service and --create-user. Options without a value name are plain flags.
    // Descriptions stay empty because helpText replaces the parser's help.
    auto opt = [](const char *name, const char *value = nullptr, const QString &def = {}) {
        return value ? QCommandLineOption(QString::fromLatin1(name), QString(), QString::fromLatin1(value), def)
                     : QCommandLineOption(QString::fromLatin1(name), QString());
    };
    cli.addOptions({QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")}, QString()),
                    opt("sqlite", "file"), opt("pg", "conninfo"), opt("config", "file"),
                    opt("project", "id"), opt("name", "name"), opt("date", "date"),
                    opt("ticket-pattern", "pattern"), opt("room-size", "n"), opt("demo"),
                    opt("sheet", "name"), opt("encoding", "name"), opt("skip-invalid"),
                    opt("remove-missing"), opt("force"), opt("letters", "file"),
                    opt("service", "url", QStringLiteral("http://127.0.0.1:85")),
                    opt("template", "file"), opt("gate-config", "file"),
                    opt("create-user", "tag", QString::fromLatin1(defaultCreateUser)),
                    opt("to", "file"), opt("from", "file")});
    // Unknown options and missing option values end here with Usage, before any file or database
    // is opened.
    if (!cli.parse(QCoreApplication::arguments())) {
        err() << "kalvento-admin：" << cli.errorText() << "（kalvento-admin --help 显示帮助）\n";
        return Usage;
    }
    const QStringList args = cli.positionalArguments();
    // Without --help and without a command, help goes to standard error and the exit is Usage.
    // With --help it goes to standard output and the exit is Done, even if a command follows.
    if (cli.isSet(QStringLiteral("help")) || args.isEmpty()) {
        (args.isEmpty() && !cli.isSet(QStringLiteral("help")) ? err() : out()) << QString::fromUtf8(helpText);
        return cli.isSet(QStringLiteral("help")) ? Done : Usage;
    }
    const QString command = args.first();
    // The command name is checked before any database work, so a mistyped command never opens or
    // creates a database file.
    static const QStringList commands = {"init", "import", "arrange", "accounts", "status", "backup", "restore"};
    if (!commands.contains(command)) {
        err() << QStringLiteral("kalvento-admin：不认识的命令“%1”（kalvento-admin --help 显示帮助）\n").arg(command);
        return Usage;
    }
    try {
        // backup and restore work on the SQLite file directly, without openDatabase or a
        // connection. Here --sqlite wins over --config, and --pg is refused outright even when
        // --sqlite is also given.
        if (command == QLatin1String("backup") || command == QLatin1String("restore")) {
            if (args.size() != 1) {
                err() << "用法：kalvento-admin --sqlite 文件 backup --to 备份文件 | restore --from 备份文件\n";
                return Usage;
            }
            if (cli.isSet(QStringLiteral("pg"))) {
                err() << "PostgreSQL 数据库请用 pg_dump / pg_restore 备份和恢复（见 docs/operations.md）\n";
                return Usage;
            }
            QString file = cli.value(QStringLiteral("sqlite"));
            if (file.isEmpty() && cli.isSet(QStringLiteral("config"))) {
                QSettings ini(cli.value(QStringLiteral("config")), QSettings::IniFormat);
                file = ini.value(QStringLiteral("dbservice/SqliteFile")).toString();
            }
            if (file.isEmpty()) {
                err() << "请用 --sqlite 或 --config 指定 SQLite 数据库\n";
                return Usage;
            }
            if (command == QLatin1String("backup")) {
                if (!cli.isSet(QStringLiteral("to"))) {
                    err() << "请用 --to 指定备份文件\n";
                    return Usage;
                }
                ProgressPrinter progress;
                // backupSqlite returns the page count printed below; its progress goes through the
                // same printer as the other steps.
                const qint64 pages = backupSqlite(file, cli.value(QStringLiteral("to")), std::ref(progress));
                progress.finish();
                out() << QStringLiteral("已备份 %1 到 %2（%3 页，完整性检查通过）\n")
                         .arg(file, cli.value(QStringLiteral("to"))).arg(pages);
            } else {
                if (!cli.isSet(QStringLiteral("from"))) {
                    err() << "请用 --from 指定备份文件\n";
                    return Usage;
                }
                // restoreSqlite returns the path where the old database was kept, or an empty
                // string when none was kept; the message then omits that part.
                const QString kept = restoreSqlite(cli.value(QStringLiteral("from")), file);
                out() << QStringLiteral("已用 %1 恢复 %2").arg(cli.value(QStringLiteral("from")), file)
                      << (kept.isEmpty() ? QString() : QStringLiteral("；原数据库保留为 %1").arg(kept)) << '\n';
            }
            return Done;
        }

        // init is the only command that opens with create true, so it alone may make a new SQLite
        // file. With --demo, every other init option is ignored.
        if (command == QLatin1String("init")) {
            if (args.size() != 1) {
                err() << "用法：kalvento-admin init --name 名称 [--date 日期] 或 init --demo\n";
                return Usage;
            }
            Database db = openDatabase(cli, true);
            auto conn = db.storage->connect();
            if (cli.isSet(QStringLiteral("demo"))) {
                initDemo(*conn);
                out() << QStringLiteral("演示数据库已建立（账号 zx10001，密码 demo2023）\n");
                return Done;
            }
            Project p;
            // Without --project, the default project id is used; the help text describes it as the
            // project the client uses by default.
            p.id = cli.isSet(QStringLiteral("project")) ? cli.value(QStringLiteral("project"))
                                                        : QString::fromLatin1(defaultProjectId);
            p.name = cli.value(QStringLiteral("name"));
            if (cli.isSet(QStringLiteral("date"))) {
                // Only the ISO year-month-day form with dashes and two-digit month and day parses;
                // any other form leaves the date invalid and ends with Usage.
                p.date = QDate::fromString(cli.value(QStringLiteral("date")), Qt::ISODate);
                if (!p.date.isValid()) {
                    err() << "考试日期应写作 2024-05-20 这样的形式\n";
                    return Usage;
                }
            }
            if (cli.isSet(QStringLiteral("ticket-pattern")))
                p.ticketPattern = cli.value(QStringLiteral("ticket-pattern"));
            if (cli.isSet(QStringLiteral("room-size"))) {
                bool ok = false;
                // toInt fails on anything but an integer, so 30.5 or an empty value ends with
                // Usage, as does anything outside 1 to 999.
                p.roomSize = cli.value(QStringLiteral("room-size")).toInt(&ok);
                if (!ok || p.roomSize < 1 || p.roomSize > 999) {
                    err() << "--room-size 应为 1 到 999 的整数\n";
                    return Usage;
                }
            }
            initExam(*conn, p);
            out() << QStringLiteral("已建立考务数据表和考试项目 %1 %2\n").arg(p.id, p.name);
            if (db.sqliteFile.isEmpty())
                out() << "PostgreSQL：下一步用 kalvento-gate setup-postgres 建立客户端角色（见 docs/district.md）\n";
            return Done;
        }

        // Every other command needs an existing database and one project. loadProject gets the
        // --project value, which is empty when the option was not given.
        Database db = openDatabase(cli, false);
        auto conn = db.storage->connect();
        // A bulk import touches the student table's indexes all over: a page cache of up to
        // 256 MiB keeps them in memory instead of writing and reading pages back.
        if (conn->dialect() == Dialect::Sqlite)
            conn->executeScript(QStringLiteral("PRAGMA cache_size = -262144"));
        Project project = loadProject(*conn, cli.value(QStringLiteral("project")));
        if (command == QLatin1String("import"))
            return runImport(*conn, project, cli, args);
        if (command == QLatin1String("arrange")) {
            if (args.size() != 1) {
                err() << "用法：kalvento-admin arrange [--room-size 人数] [--ticket-pattern 规则]\n";
                return Usage;
            }
            bool changedProject = false;
            if (cli.isSet(QStringLiteral("room-size"))) {
                bool ok = false;
                project.roomSize = cli.value(QStringLiteral("room-size")).toInt(&ok);
                if (!ok || project.roomSize < 1 || project.roomSize > 999) {
                    err() << "--room-size 应为 1 到 999 的整数\n";
                    return Usage;
                }
                changedProject = true;
            }
            if (cli.isSet(QStringLiteral("ticket-pattern"))) {
                project.ticketPattern = cli.value(QStringLiteral("ticket-pattern"));
                changedProject = true;
            }
            // Both columns are written whenever either option was given; the unchanged one is
            // taken from the loaded project. The connection supplies the placeholders, so the
            // statement fits either SQL dialect. The row is saved before seating starts.
            if (changedProject)
                conn->execute(QStringLiteral("UPDATE kv_project SET room_size = %1, ticket_pattern = %2 WHERE prj_id = %3")
                              .arg(conn->placeholder(1), conn->placeholder(2), conn->placeholder(3)),
                              {project.roomSize, project.ticketPattern, project.id});
            ProgressPrinter progress;
            // arrangeSeats gets the edited project in memory, so the new room size and pattern
            // apply to this run too.
            const ArrangeResult r = arrangeSeats(*conn, project, std::ref(progress));
            progress.finish();
            out() << QStringLiteral("编排完成：新排座位 %1 人，新编准考证号 %2 个，共用考场 %3 个（每场 %4 人，准考证号规则 %5）\n")
                     .arg(r.seated).arg(r.numbered).arg(r.rooms).arg(project.roomSize).arg(project.ticketPattern);
            return Done;
        }
        if (command == QLatin1String("accounts"))
            return runAccounts(db, *conn, project, cli, args);
        if (command == QLatin1String("status"))
            return runStatus(*conn, project, cli);
        err() << QStringLiteral("不认识的命令“%1”（kalvento-admin --help 显示帮助）\n").arg(command);
        return Usage;
    } catch (const RefusedError &e) {
        err() << "kalvento-admin：" << e.message() << '\n';
        return Refused;
    } catch (const Error &e) {
        err() << "kalvento-admin：" << e.message() << '\n';
    } catch (const StorageError &e) {
        err() << "kalvento-admin：数据库出错：" << e.message() << '\n';
    }
    return Failed;
}
