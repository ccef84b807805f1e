// bench_import [--rows N] [--pg CONNINFO]: imports N sampled students (default 1,000,000)
// from a .csv and from an .xlsx with `kalvento-admin import students`, into SQLite and (with
// --pg or KV_TEST_PG) PostgreSQL, beside the database's own bulk load of the same rows as CSV
// (sqlite3 `.import`, psql `\copy`) and python3-openpyxl only reading the workbook (read-only
// mode), in one run. Each step is a process of its own: wall time and peak resident memory
// (ru_maxrss) are its own. Prints the figures and the ratios.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

// Timing and memory of one child process; seconds stays -1 when the step was not measured.
struct Figure
{
    double seconds = -1;
    double peakMiB = 0;
    bool ok = false;
};

/// Runs a program (through /bin/sh when `shell`) and measures it.
Figure measure(const QStringList &argv, const QString &stdinFile = {})
{
    // The clock starts before fork, so the time includes process start-up and exec.
    QElapsedTimer clock;
    clock.start();
    // Flushing before fork keeps buffered output from being written twice, once by the child.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only the sqlite3 step passes a file; it reads its script from stdin.
        if (!stdinFile.isEmpty()) {
            FILE *in = std::freopen(stdinFile.toLocal8Bit().constData(), "r", stdin);
            (void)in;
        }
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        // The byte arrays must outlive args, whose pointers point into them until execvp.
        std::vector<QByteArray> bytes;
        for (const QString &a : argv)
            bytes.push_back(a.toLocal8Bit());
        std::vector<char *> args;
        for (QByteArray &b : bytes)
            args.push_back(b.data());
        args.push_back(nullptr);
        // execvp searches PATH, so bare names such as "psql" and "sqlite3" resolve.
        execvp(args[0], args.data());
        // Reached only if exec fails; exit code 127 makes ok false, and _exit skips the parent's
        // copied exit handlers and buffers.
        _exit(127);
    }
    int status = 0;
    rusage use{};
    // wait4 gives the child's own resource use; ru_maxrss is in KiB on Linux, so dividing by 1024
    // gives MiB.
    wait4(pid, &status, 0, &use);
    Figure f;
    f.seconds = clock.nsecsElapsed() / 1e9;
    f.peakMiB = use.ru_maxrss / 1024.0;
    // A nonzero exit code or a death by signal both count as failure.
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return f;
}

void print(const char *what, const Figure &f)
{
    std::printf("%-58s %8.2f s  peak %7.1f MiB%s\n", what, f.seconds, f.peakMiB, f.ok ? "" : "  (FAILED)");
    std::fflush(stdout);
}

// For setup steps, where only success matters and the figures are dropped.
bool run(const QStringList &argv)
{
    return measure(argv).ok;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int rows = 1000000;
    QString pg = qEnvironmentVariable("KV_TEST_PG");
    const QStringList args = app.arguments();
    // The bound i + 1 < size ignores a flag given last without a value; unknown arguments are
    // skipped. A non-numeric --rows gives 0 rows.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--rows"))
            rows = args[++i].toInt();
        else if (args[i] == QLatin1String("--pg"))
            pg = args[++i];
    }
    const QString admin = QStringLiteral(KV_ADMIN_PATH);
    // The directory and every generated file are removed when main returns.
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("students.csv"));
    const QString xlsx = dir.filePath(QStringLiteral("students.xlsx"));
    const QString schools = dir.filePath(QStringLiteral("schools.csv"));
    const int schoolCount = 1000;
    {
        QFile f(schools);
        f.open(QIODevice::WriteOnly);
        QByteArray out = QStringLiteral("学校代码,学校名称,区县代码,区县,学段\n").toUtf8();
        // School codes run from 50000 to 50999 (s = 0 gives 50000, "第1中学"), the same codes the
        // student rows use.
        for (int s = 0; s < schoolCount; ++s)
            out += QStringLiteral("%1,第%2中学,620102,城关区,中学\n").arg(50000 + s).arg(s + 1).toUtf8();
        f.write(out);
    }
    {
        QFile f(csv);
        f.open(QIODevice::WriteOnly);
        f.write(QStringLiteral("学校代码,学籍号,姓名,性别,班级,学号,备注\n").toUtf8());
        static const char16_t *surnames[] = {u"王", u"李", u"张", u"刘", u"陈", u"杨", u"黄", u"赵"};
        static const char16_t *given[] = {u"浩然", u"欣怡", u"子轩", u"梓涵", u"一鸣", u"雨桐"};
        QByteArray out;
        // For i = 1234: school 50234, student id G620102201000001234, name 张一鸣, 男 (even i), class
        // 11, number 2. The three-argument arg fills %3, %4 and %5 at once.
        for (int i = 0; i < rows; ++i) {
            out += QStringLiteral("%1,G6201022010%2,%3%4,%5,八年级(%6)班,%7,\n")
                           .arg(50000 + i % schoolCount)
                           .arg(i, 8, 10, QLatin1Char('0'))
                           .arg(QString::fromUtf16(surnames[i % 8]), QString::fromUtf16(given[i % 6]),
                                i % 2 ? QStringLiteral("女") : QStringLiteral("男"))
                           .arg(i % 12 + 1)
                           .arg(i / schoolCount + 1)
                           .toUtf8();
            // The buffer is written out each time it passes 1 MiB, so memory stays bounded even at
            // a million rows.
            if (out.size() > (1 << 20)) {
                f.write(out);
                out.clear();
            }
        }
        f.write(out);
    }
    std::printf("bench_import: %d students, %d schools, CSV %.1f MiB\n", rows, schoolCount,
                QFile(csv).size() / 1048576.0);
    // The workbook, written as openpyxl writes large ones (write-only mode), strings inline.
    const char *writer = R"(
import csv, sys, openpyxl
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet('学生')
with open(sys.argv[1], encoding='utf-8') as f:
    for row in csv.reader(f):
        ws.append(row)
wb.save(sys.argv[2])
)";
    // The workbook is made from the CSV just written, so both files hold the same rows; without it
    // the run stops.
    if (!run({QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), QString::fromUtf8(writer), csv, xlsx})) {
        std::printf("openpyxl could not write the workbook\n");
        return 1;
    }
    QProcess unzip;
    // Sums the uncompressed sizes of the zip entries; the .xlsx import's peak memory is compared
    // against this figure.
    unzip.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"),
                 QStringLiteral("import zipfile,sys; print(sum(i.file_size for i in zipfile.ZipFile(sys.argv[1]).infolist()))"),
                 xlsx});
    unzip.waitForFinished(-1);
    const double unpackedMiB = unzip.readAllStandardOutput().trimmed().toDouble() / 1048576.0;
    std::printf("xlsx %.1f MiB, unpacked %.1f MiB\n\n", QFile(xlsx).size() / 1048576.0, unpackedMiB);

    // The baseline only reads every row of the workbook, writing nothing.
    const Figure openpyxlRead = measure({QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                                         QStringLiteral("import openpyxl,sys\n"
                                                        "wb = openpyxl.load_workbook(sys.argv[1], read_only=True)\n"
                                                        "n = sum(1 for _ in wb.active.iter_rows(values_only=True))\n"),
                                         xlsx});
    print("openpyxl read-only, reading the .xlsx only", openpyxlRead);

    struct Target
    {
        QString name;
    };
    // SQLite always; PostgreSQL only when a connection string is given.
    std::vector<Target> targets = {{QStringLiteral("SQLite")}};
    if (!pg.isEmpty())
        targets.push_back({QStringLiteral("PostgreSQL")});
    // Shared across all targets, so each step gets a database of its own: the SQLite files bench1
    // to bench3, then the PostgreSQL rounds 4 to 6.
    int round = 0;
    const QString sqliteBase = dir.filePath(QStringLiteral("bench"));

    for (const Target &t : targets) {
        std::printf("-- %s\n", qPrintable(t.name));
        Figure csvImport, xlsxImport, bulk;
        // Each kind starts from a fresh, initialised database with the schools loaded, so no
        // import sees another's rows.
        for (const QString &kind : {QStringLiteral("csv"), QStringLiteral("xlsx"), QStringLiteral("bulk")}) {
            QStringList db;
            QString pgName;
            if (t.name == QLatin1String("SQLite")) {
                db = {QStringLiteral("--sqlite"), sqliteBase + QString::number(++round) + QStringLiteral(".sqlite")};
            } else {
                // The process id in the name keeps concurrent runs on one cluster apart.
                pgName = QStringLiteral("kv_bench_import_%1_%2").arg(QCoreApplication::applicationPid()).arg(++round);
                run({QStringLiteral("psql"), pg, QStringLiteral("-qc"), QStringLiteral("CREATE DATABASE ") + pgName});
                db = {QStringLiteral("--pg"), pg + QStringLiteral(" dbname=") + pgName};
            }
            // Initialisation and the schools import are untimed setup.
            run(QStringList{admin} + db + QStringList{QStringLiteral("init"), QStringLiteral("--name"), QStringLiteral("bench")});
            run(QStringList{admin} + db + QStringList{QStringLiteral("import"), QStringLiteral("schools"), schools});
            if (kind == QLatin1String("csv")) {
                csvImport = measure(QStringList{admin} + db + QStringList{QStringLiteral("import"), QStringLiteral("students"), csv});
                print("kalvento-admin import students .csv", csvImport);
            } else if (kind == QLatin1String("xlsx")) {
                xlsxImport = measure(QStringList{admin} + db + QStringList{QStringLiteral("import"), QStringLiteral("students"), xlsx});
                print("kalvento-admin import students .xlsx", xlsxImport);
            } else if (t.name == QLatin1String("SQLite")) {
                // The same rows into a table of the same columns with the shell's own import.
                const QString script = dir.filePath(QStringLiteral("import.sql"));
                QFile s(script);
                s.open(QIODevice::WriteOnly);
                s.write(QStringLiteral("CREATE TABLE bulk (groupid VARCHAR(20), STUID VARCHAR(20), NAME VARCHAR(50), "
                                       "GENDER VARCHAR(2), STDENT_CLASS1 VARCHAR(30), STDENT_NO VARCHAR(10), BZ VARCHAR(100));\n"
                                       ".import --csv --skip 1 %1 bulk\n").arg(csv).toUtf8());
                s.close();
                // The script goes in as stdin; db[1] is the database file.
                bulk = measure({QStringLiteral("sqlite3"), db[1]}, script);
                print("sqlite3 .import of the same CSV", bulk);
            } else {
                run({QStringLiteral("psql"), db[1], QStringLiteral("-qc"),
                     QStringLiteral("CREATE TABLE bulk (groupid VARCHAR(20), STUID VARCHAR(20), NAME VARCHAR(50), "
                                    "GENDER VARCHAR(2), STDENT_CLASS1 VARCHAR(30), STDENT_NO VARCHAR(10), BZ VARCHAR(100))")});
                // psql's \copy reads the CSV on the client side and sends it to the server.
                bulk = measure({QStringLiteral("psql"), db[1], QStringLiteral("-qc"),
                                QStringLiteral("\\copy bulk FROM '%1' WITH (FORMAT csv, HEADER true)").arg(csv)});
                print("psql \\copy of the same CSV", bulk);
            }
            // Only PostgreSQL steps set pgName; FORCE drops the database even while connections
            // remain.
            if (!pgName.isEmpty())
                run({QStringLiteral("psql"), pg, QStringLiteral("-qc"),
                     QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(pgName)});
        }
        // Every target measures all three kinds, so none of these figures is left at its default.
        std::printf("ratio .csv import / bulk load:          %.2fx (goal within 2x)\n", csvImport.seconds / bulk.seconds);
        std::printf("ratio openpyxl reading / .xlsx import:   %.2fx (goal at least 5x)\n",
                    openpyxlRead.seconds / xlsxImport.seconds);
        std::printf("peak memory of the .xlsx import:         %.2fx the unpacked size (goal under 2x)\n\n",
                    xlsxImport.peakMiB / unpackedMiB);
    }
    return 0;
}
