// Prepares and exports to PDF 2,000 admission tickets with a QR code each, and prints the
// time, pages per second and memory of each step, next to a reference program: QPdfWriter
// painting the same eight tickets per page (frame, texts, QR code) straight to a file, in the
// same run. Usage: bench_report_tickets [tickets]

#include "barcode.h"
#include "field.h"
#include "memtable.h"
#include "memtablelink.h"
#include "report.h"
#include "reportdataset.h"
#include "reportprinting.h"
#include "zkzmnfigures.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QPdfWriter>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPrinter>
#include <QTemporaryDir>
#include <QTextStream>

#include <sys/resource.h>

using namespace kv;

namespace {

// The report template the export renders: a header band, one "Ticket" band per row of the dataset
// named zkz in two columns of 95, and a footer, with bracketed expressions pulling the row's
// fields and the page number. referencePdf repeats these coordinates and texts by hand, so a
// change here has to be mirrored there or the two outputs stop being alike.
const char *const kTicket = R"(<report>
 <page paper="9" columns="2" columnWidth="95">
  <band type="pageHeader" name="Header" height="12">
   <text width="190" height="12" font="隶书" size="16" halign="center">2026年义务教育质量监测 准考证</text>
  </band>
  <band type="masterData" name="Ticket" height="58" dataset="zkz">
   <text x="2" y="2" width="91" height="54" frame="all"></text>
   <text x="4" y="4" width="60" height="7" font="隶书" size="14" bold="true">准考证</text>
   <text x="4" y="12" width="60" height="6" font="宋体" size="11">姓名：[zkz."NAME"]</text>
   <text x="4" y="18" width="60" height="6" font="宋体" size="11">班级：[zkz."STDENT_CLASS1"]</text>
   <text x="4" y="24" width="60" height="6" font="宋体" size="11">考场号：[zkz."MONITORNAME"]</text>
   <text x="4" y="30" width="60" height="6" font="宋体" size="11">座位号：[zkz."ORDERBY"]</text>
   <text x="4" y="36" width="60" height="6" font="宋体" size="11">学校：第一中学</text>
   <text x="4" y="42" width="88" height="6" font="宋体" size="11">准考证号：[zkz."STDENT_NO"]</text>
   <barcode x="66" y="12" width="24" height="24" type="qr" errorLevel="M">[zkz."STDENT_NO"]</barcode>
  </band>
  <band type="pageFooter" name="Footer" height="6">
   <text width="190" height="6" halign="right">第 [Page#] 页</text>
  </band>
 </page>
</report>)";

// On Linux ru_maxrss is in KiB, so the division gives whole MiB, rounded down. It is the peak of
// the whole process so far, and that includes the printZkzmnFigures run.
long peakRssMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Finds the first line that starts with key, takes the first word after it as a KiB count and
// returns MiB: "VmRSS:   204800 kB" gives 200.0. An unreadable file or a missing key gives 0, and
// a growth figure built on that 0 equals the peak itself.
double statusMb(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

/// Starts a new peak: the kernel sets the peak resident size back to the current one.
void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    // When the file cannot be opened the peak is not reset, so the VmHWM read after a step is the
    // process's peak so far rather than that step's own.
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

/// The reference: QPdfWriter at the export's resolution painting eight tickets a page as the
/// template lays them out (two columns of four), each with its frame, texts and QR code.
void referencePdf(const QString &path, int tickets)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QPdfWriter writer(&file);
    writer.setResolution(1200);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter p(&writer);
    // Device units per millimetre: 1200 / 25.4 ≈ 47.24, so every template coordinate given in mm
    // is multiplied by mm below.
    const double mm = writer.resolution() / 25.4;
    BarcodeObject qr;
    qr.errorLevel = QStringLiteral("M");
    const QFont title(QStringLiteral("隶书"), 16);
    const QFont bold(QStringLiteral("隶书"), 14, QFont::Bold);
    const QFont body(QStringLiteral("宋体"), 11);
    for (int i = 1; i <= tickets; ++i) {
        // slot runs from 0 to 7 within a page, and slot 0 opens the page. The first page already
        // exists once the painter has begun on the writer, so newPage is called only from the
        // ninth ticket on.
        const int slot = (i - 1) % 8;
        if (slot == 0) {
            if (i > 1)
                writer.newPage();
            p.setFont(title);
            p.drawText(QRectF(0, 0, 190 * mm, 12 * mm), Qt::AlignCenter,
                       QStringLiteral("2026年义务教育质量监测 准考证"));
            p.setFont(body);
            // At this point i is 8k+1, so i / 8 + 1 is k+1: ticket 1 gives page 1, ticket 9 page
            // 2, ticket 17 page 3.
            p.drawText(QRectF(0, 280 * mm, 190 * mm, 6 * mm), Qt::AlignRight,
                       QStringLiteral("第 %1 页").arg(i / 8 + 1));
        }
        // slot / 4 picks the column and slot % 4 the row, so each column fills from top to bottom
        // below the 12 mm header: slot 5 sits at x 95 mm, y 12 + 58 = 70 mm.
        const QPointF at((slot / 4) * 95 * mm, (12 + (slot % 4) * 58) * mm);
        auto box = [&](double x, double y, double w, double h) {
            return QRectF(at + QPointF(x * mm, y * mm), QSizeF(w * mm, h * mm));
        };
        p.setPen(QPen(Qt::black, 0.2 * mm));
        p.setBrush(Qt::NoBrush);
        p.drawRect(box(2, 2, 91, 54));
        p.setFont(bold);
        p.drawText(box(4, 4, 60, 7), QStringLiteral("准考证"));
        p.setFont(body);
        // The number is zero-padded to eight digits after the fixed prefix, as main writes it into
        // STDENT_NO: i = 42 gives "650100000042".
        const QString no = QStringLiteral("6501%1").arg(i, 8, 10, QChar(u'0'));
        const QString lines[] = {QStringLiteral("姓名：学生%1").arg(i),
                                 QStringLiteral("班级：%1班").arg(i % 12 + 1),
                                 QStringLiteral("考场号：第%1考场").arg(i / 30 + 1),
                                 QStringLiteral("座位号：%1").arg(i % 30 + 1),
                                 QStringLiteral("学校：第一中学"),
                                 QStringLiteral("准考证号：") + no};
        // The lines fall at y 12, 18, ... 42 mm, as in the template, and only the sixth (the
        // number) is 88 mm wide.
        for (int l = 0; l < 6; ++l)
            p.drawText(box(4, 12 + 6 * l, l == 5 ? 88 : 60, 6), lines[l]);
        // The shape is laid out in a 24 by 24 box, and its coordinates are then treated as
        // millimetres. Translate followed by scale on a QTransform applies the scale to a point
        // first, so each module is multiplied by mm and then moved by the ticket's device-unit
        // offset plus 66, 12 mm.
        const BarcodeShape shape = layoutBarcode(qr, no, QSizeF(24, 24));
        QTransform t;
        t.translate(at.x() + 66 * mm, at.y() + 12 * mm);
        t.scale(mm, mm);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawPath(t.map(shape.modules));
    }
    p.end();
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QTextStream out(stdout);
    const int tickets = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 2000;
    // First, while no other dataset is called "zkz": the office's template with the demo data.
    printZkzmnFigures(out);

    MemTable students;
    for (const char *f : {"NAME", "STDENT_CLASS1", "MONITORNAME", "ORDERBY", "STDENT_NO"})
        students.FieldDefs().add(QString::fromLatin1(f), ft_String, 40);
    students.Open();
    // Each row is Append, five setAsString calls and Post, using the same values referencePdf
    // computes from i, so both PDFs carry the same texts.
    for (int i = 1; i <= tickets; ++i) {
        students.Append();
        students.FieldByName("NAME")->setAsString(QStringLiteral("学生%1").arg(i));
        students.FieldByName("STDENT_CLASS1")->setAsString(QStringLiteral("%1班").arg(i % 12 + 1));
        students.FieldByName("MONITORNAME")->setAsString(QStringLiteral("第%1考场").arg(i / 30 + 1));
        students.FieldByName("ORDERBY")->setAsString(QString::number(i % 30 + 1));
        students.FieldByName("STDENT_NO")->setAsString(QStringLiteral("6501%1").arg(i, 8, 10,
                                                                                   QChar(u'0')));
        students.Post();
    }
    ReportDataset zkz;
    zkz.UserName = QStringLiteral("zkz");
    bindReportDataset(zkz, &students);

    Report report;
    report.loadFromXml(kTicket);
    const long baseMb = peakRssMb();

    QElapsedTimer timer;
    timer.start();
    report.PrepareReport(true);
    const double prepareS = timer.nsecsElapsed() / 1e9;
    // This page count divides the time of every step, the reference's included, so every pages/s
    // figure is per page of the prepared report.
    const int pages = int(report.preparedReport().pages.size());

    QTemporaryDir dir;
    const QString pdf = dir.filePath(QStringLiteral("tickets.pdf"));
    const double beforeExport = statusMb("VmRSS:");
    resetPeak();
    timer.restart();
    report.exportToPdf(pdf);
    const double exportS = timer.nsecsElapsed() / 1e9;
    // The growth is the peak during the export (reset just before it) minus the resident size
    // before it: 300 MiB resident and a 420 MiB peak print +120.0 MiB.
    const double exportGrowth = statusMb("VmHWM:") - beforeExport;

    const QString refPdf = dir.filePath(QStringLiteral("reference.pdf"));
    const double beforeRef = statusMb("VmRSS:");
    resetPeak();
    timer.restart();
    // The reference runs after the export in the same process and is measured the same way, so its
    // growth is counted from whatever the export left resident.
    referencePdf(refPdf, tickets);
    const double refS = timer.nsecsElapsed() / 1e9;
    const double refGrowth = statusMb("VmHWM:") - beforeRef;

    // The print path: the same pages through a printer that writes a file.
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.filePath(QStringLiteral("printed.pdf")));
    // The list names pages 1 to pages, every page of the prepared report.
    QList<int> all;
    for (int i = 1; i <= pages; ++i)
        all << i;
    timer.restart();
    sendPages(printer, report.preparedReport(), all);
    const double printS = timer.nsecsElapsed() / 1e9;

    // Both figures use one page count, so refS / exportS equals the export's pages/s divided by
    // the reference's: 2 s for the reference and 4 s for the export print 0.50x.
    out << "tickets:            " << tickets << "\n"
        << "pages:              " << pages << "\n"
        << "prepare:            " << QString::number(prepareS, 'f', 3) << " s ("
        << QString::number(pages / prepareS, 'f', 0) << " pages/s)\n"
        << "export to PDF:      " << QString::number(exportS, 'f', 3) << " s ("
        << QString::number(pages / exportS, 'f', 1) << " pages/s), peak memory +"
        << QString::number(exportGrowth, 'f', 1) << " MiB\n"
        << "reference QPdfWriter, 8 tickets a page: " << QString::number(refS, 'f', 3) << " s ("
        << QString::number(pages / refS, 'f', 1) << " pages/s), peak memory +"
        << QString::number(refGrowth, 'f', 1) << " MiB; ratio "
        << QString::number(refS / exportS, 'f', 2) << "x the reference's pages/s\n"
        << "reference PDF size: " << QFileInfo(refPdf).size() / 1024 << " KiB\n"
        << "print (to a file):  " << QString::number(printS, 'f', 3) << " s ("
        << QString::number(pages / printS, 'f', 1) << " pages/s)\n"
        << "PDF size:           " << QFileInfo(pdf).size() / 1024 << " KiB\n"
        << "peak memory:        " << peakRssMb() << " MiB (" << baseMb
        << " MiB before preparing)" << Qt::endl;
    return 0;
}
