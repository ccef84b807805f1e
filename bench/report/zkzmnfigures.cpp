// The admission tickets as the office prints them: the template "zkzmn.fr3" beside the
// executable, filled with the demo school's students (and the same school grown to 2,000
// students), prepared, exported to PDF and sent through a printer that writes a file.

#include "zkzmnfigures.h"

#include "demodata.h"
#include "embeddedservice.h"
#include "field.h"
#include "memtable.h"
#include "memtablelink.h"
#include "report.h"
#include "reportdataset.h"
#include "reportprinting.h"
#include "sqlitestorage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPrinter>
#include <QTemporaryDir>

#include <sys/resource.h>

namespace kv {

namespace {

// ru_maxrss is in KiB on Linux, so this is the process's peak so far in MiB. The second measure's
// figure therefore also covers the first.
long peakMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Closing the table and clearing its field definitions first lets one table take any result's
// columns. Every column becomes a 200-long string field filled with each value's toString, and the
// cursor goes back to the first row before the report reads it.
void fill(MemTable &table, const ResultSet &rows)
{
    table.Close();
    table.ClearFieldDefs();
    for (const Column &c : rows.columns)
        table.FieldDefs().add(c.name, ft_String, 200);
    table.Open();
    for (const Row &row : rows.rows) {
        table.Append();
        for (size_t i = 0; i < row.size(); ++i)
            table.Fields().at(int(i))->setAsString(row[i].toString());
        table.Post();
    }
    table.First();
}

void measure(QTextStream &out, const QString &templatePath, Connection &conn, const char *label)
{
    MemTable school, students;
    // ?1 is bound to demoProjectId, taken from the list that follows the SQL.
    fill(school, conn.query(QStringLiteral(
        "select SELECTEDCOUNT,SX_SELECTEDCOUNT,school_name,region_name,groupid,region_code,"
        "school_code from qxzxxxxx where prj_id=?1 and school_code='10001'"),
                            {QString::fromLatin1(demoProjectId)}));
    fill(students, conn.query(QStringLiteral(
        "select groupid,STUID,EXAMROOMSEATNUM,STDENT_NO,NAME,kh,BZ,MONITORNUM,MONITORNAME,"
        "orderby,MONITORNAME_art,orderby_art,GENDER,SCHOOL_NAME,STDENT_CLASS1,wj_url from "
        "zxxsxx where GROUPID='10001' and isselected2=1 and prj_id=?1 "
        "order by MONITORNAME_art,orderby_art"), {QString::fromLatin1(demoProjectId)}));
    // Two datasets are registered under the names set in UserName, each over its own table. Both
    // are destroyed when this call returns, before the next measure registers the same names
    // again.
    ReportDataset xx, zkz;
    xx.UserName = QStringLiteral("xxdataset");
    bindReportDataset(xx, &school);
    zkz.UserName = QStringLiteral("zkz");
    bindReportDataset(zkz, &students);

    Report report;
    report.LoadFromFile(templatePath);
    report.setTitle(QStringLiteral("准考证-城关区第一中学"));
    QElapsedTimer timer;
    timer.start();
    report.PrepareReport(true);
    const double prepareS = timer.nsecsElapsed() / 1e9;
    const int pages = int(report.preparedReport().pages.size());
    QTemporaryDir dir;
    const QString pdf = dir.filePath(QStringLiteral("zkzmn.pdf"));
    timer.restart();
    report.exportToPdf(pdf);
    const double exportS = timer.nsecsElapsed() / 1e9;
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.filePath(QStringLiteral("printed.pdf")));
    // Two copies are requested, and the printed time covers whatever sendPages sends with that
    // setting.
    printer.setCopyCount(2);
    QList<int> all;
    for (int i = 1; i <= pages; ++i)
        all << i;
    timer.restart();
    sendPages(printer, report.preparedReport(), all);
    const double printS = timer.nsecsElapsed() / 1e9;

    // The student table's RecordCount is the number of tickets.
    out << "zkzmn.fr3, " << label << ": " << students.RecordCount() << " tickets, " << pages
        << " pages\n"
        << "  prepare:            " << QString::number(prepareS, 'f', 3) << " s\n"
        << "  export to PDF:      " << QString::number(exportS, 'f', 3) << " s ("
        << QString::number(pages / exportS, 'f', 1) << " pages/s), "
        << QFileInfo(pdf).size() / 1024 << " KiB\n"
        << "  print 2 copies (to a file): " << QString::number(printS, 'f', 3) << " s\n"
        << "  peak memory:        " << peakMb() << " MiB" << Qt::endl;
}

} // namespace

void printZkzmnFigures(QTextStream &out)
{
    QString templatePath = QDir(QCoreApplication::applicationDirPath())
                               .filePath(QStringLiteral("zkzmn.fr3"));
    // Without the template only a line is printed, and the caller's own benchmark goes on.
    if (!QFileInfo::exists(templatePath)) {
        out << "zkzmn.fr3 not found beside the benchmark: no ticket figures" << Qt::endl;
        return;
    }
    QTemporaryDir dir;
    const QString db = dir.filePath(EmbeddedService::databaseName);
    EmbeddedService::ensureDemoDatabase(db);
    // conn is declared after dir and so is destroyed first, closing the database before the
    // temporary folder and the file in it are removed.
    auto conn = SqliteStorage(db).connect();
    measure(out, templatePath, *conn, "demo school 10001");
    // 46 is the row count the data-service benchmark expects for school 10001, so adding 2000 - 46
    // students grows the school toward 2,000.
    addDemoStudents(*conn, QStringLiteral("10001"), 2000 - 46);
    measure(out, templatePath, *conn, "the same school grown");
}

} // namespace kv
