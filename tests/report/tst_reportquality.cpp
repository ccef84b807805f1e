#include "fakedata.h"
#include "report.h"
#include "reportprinting.h"
#include "reportrender.h"
#include "../common/pdfcheck.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

using namespace kv;

namespace {

constexpr double kDpi = 300;
constexpr double kPxPerMm = kDpi / 25.4;

/// Page 1 of a prepared report painted at 300 dpi.
QImage renderFirstPage(Report &report)
{
    report.PrepareReport(true);
    const PreparedPage &page = report.preparedReport().pages.front();
    QImage image((page.size * kPxPerMm).toSize(), QImage::Format_RGB32);
    image.setDotsPerMeterX(qRound(kPxPerMm * 1000));
    image.setDotsPerMeterY(qRound(kPxPerMm * 1000));
    image.fill(Qt::white);
    QPainter p(&image);
    renderPage(p, page, QPointF(0, 0), kPxPerMm);
    return image;
}

/// The bounding box of the dark pixels inside `mm` (in pixels), or an empty rect.
QRect ink(const QImage &image, const QRectF &mm)
{
    const QRect area = QRectF(mm.topLeft() * kPxPerMm, mm.size() * kPxPerMm).toAlignedRect()
                           .intersected(image.rect());
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(image.pixel(x, y)) < 128)
                box |= QRect(x, y, 1, 1);
    return box;
}

QString run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

/// How templates come out on paper: text that is never cut, faces, pages per group, and the
/// paper that reaches the printer.
class TestReportQuality : public QObject
{
    Q_OBJECT
private slots:
    void textIsNeverCut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("size");
        QTest::addColumn<QString>("valign");
        // A 12 pt name in a 5 mm box, top- and centre-aligned; a four-character name in the
        // 17 mm name column of the built-in roster at 12 pt; a long line in a short box.
        QTest::newRow("12pt in 5mm top") << QStringLiteral("欧阳欣怡") << 40.0 << 5.0 << 12.0
                                          << "top";
        QTest::newRow("12pt in 5mm centre") << QStringLiteral("欧阳欣怡") << 40.0 << 5.0 << 12.0
                                             << "center";
        QTest::newRow("four characters in 17mm") << QStringLiteral("欧阳欣怡") << 17.0 << 8.0
                                                  << 12.0 << "center";
        QTest::newRow("too long for the box")
            << QStringLiteral("城关区第一中学八年级（3）班学生抽样名册") << 30.0 << 6.0 << 12.0
            << "top";
    }
    void textIsNeverCut()
    {
        QFETCH(QString, text);
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(double, size);
        QFETCH(QString, valign);
        // The same text in the box and, for reference, alone on a page-wide line.
        Report report;
        report.loadFromXml(QStringLiteral(R"(<report><page paper="9">
            <band type="masterData" height="60">
              <text x="0" y="10" width="%1" height="%2" font="宋体" size="%3" valign="%4">%5</text>
              <text x="0" y="40" width="190" height="15" font="宋体" size="%3">%6</text>
            </band></page></report>)")
                               .arg(width).arg(height).arg(size).arg(valign, text,
                                                                     text.left(1))
                               .toUtf8());
        const QImage page = renderFirstPage(report);
        // Everything drawn lies inside the object's box ...
        const QRectF box(10, 20, width, height);
        const QRect inside = ink(page, box);
        const QRect around = ink(page, box.adjusted(-5, -5, 5, 5));
        QVERIFY(!inside.isEmpty());
        QCOMPARE(around, inside);
        // ... on one line, with glyphs as tall as a glyph that has room (not cut off), unless
        // the text had to be shrunk to fit.
        const QRect reference = ink(page, QRectF(10, 50, 190, 15));
        QVERIFY(!reference.isEmpty());
        const bool fitsAtSize = text.size() * size * 25.4 / 72 <= width - 1;
        if (fitsAtSize) {
            QVERIFY2(qAbs(inside.height() - reference.height()) <= 3,
                     qPrintable(QStringLiteral("%1 vs %2").arg(inside.height())
                                    .arg(reference.height())));
        } else {
            QVERIFY(inside.height() < 2.2 * reference.height());
            QVERIFY(inside.width() > 0.8 * box.width() * kPxPerMm
                    || inside.height() > 1.5 * reference.height()); // shrunk, not dropped
        }
    }

    void chineseFacesMapToTheirFreeFaces_data()
    {
        QTest::addColumn<QString>("face");
        QTest::addColumn<QString>("family");
        QTest::newRow("黑体") << QStringLiteral("黑体") << QStringLiteral("Noto Sans CJK SC");
        QTest::newRow("宋体") << QStringLiteral("宋体") << QStringLiteral("Noto Serif CJK SC");
        QTest::newRow("仿宋") << QStringLiteral("仿宋") << QStringLiteral("Noto Serif CJK SC");
        QTest::newRow("楷体") << QStringLiteral("楷体") << QStringLiteral("AR PL UKai CN");
        QTest::newRow("隶书") << QStringLiteral("隶书") << QStringLiteral("AR PL UKai CN");
        QTest::newRow("Chinese in Arial") << QStringLiteral("Arial")
                                          << QStringLiteral("Nimbus Sans");
    }
    void chineseFacesMapToTheirFreeFaces()
    {
        QFETCH(QString, face);
        QFETCH(QString, family);
        installReportFonts();
        const QString resolved = QFontInfo(reportFont(FontStyle{face, 12})).family();
        QVERIFY2(resolved.startsWith(family), qPrintable(resolved)); // "Nimbus Sans [urw]"
    }

    void newPageForEachGroup()
    {
        FakeTable rooms({"ROOM", "NAME"}, {{"A", "甲"}, {"A", "乙"}, {"B", "丙"}, {"C", "丁"},
                                            {"C", "戊"}},
                        true);
        rooms.setPosition(4); // the cursor stands on the last row, as after loading
        ReportDataset ds;
        ds.UserName = QStringLiteral("rooms");
        ds.setLink(std::shared_ptr<ReportDataLink>(&rooms, [](ReportDataLink *) {}));
        Report report;
        report.loadFromXml(R"(<report><page>
            <band type="pageHeader" height="10"><text width="50" height="10">[rooms."ROOM"]</text></band>
            <band type="masterData" height="10" dataset="rooms" newPageOn="[rooms.&quot;ROOM&quot;]">
              <text width="50" height="10">[rooms."NAME"]</text></band>
            </page></report>)");
        report.PrepareReport(true);
        QStringList pages;
        for (const PreparedPage &p : report.preparedReport().pages) {
            QStringList texts;
            for (const PlacedObject &o : p.objects)
                texts << o.text;
            pages << texts.join(u' ');
        }
        QCOMPARE(pages, QStringList({"A 甲 乙", "B 丙", "C 丁 戊"}));
        // The page break survives saving and loading.
        Report again;
        again.loadFromXml(report.toXml());
        QCOMPARE(again.layout().pages[0].bands[1].newPageOn, QStringLiteral("[rooms.\"ROOM\"]"));
    }

    void paperReachesThePrinterThroughTheDialog()
    {
        if (qEnvironmentVariableIsEmpty("KV_TEST_PDF_OUT")
            || ReportPrinters::find(QStringLiteral("PDF")).isEmpty())
            QSKIP("no print service with a PDF printer (run through scripts/test.sh)");
        const QString token = QStringLiteral("paper%1").arg(QDateTime::currentMSecsSinceEpoch());
        Report report;
        report.loadFromXml(R"(<report><page paper="9" bottom="5">
            <band type="pageFooter" height="8"><text width="190" height="8">Footer [Page#]</text></band>
            <band type="masterData" height="20"><text width="190" height="10">A4</text></band>
            </page></report>)");
        report.setTitle(token);
        report.PrintOptions.Printer = QStringLiteral("PDF");
        // The dialog puts the printer's own paper (Letter) in: the template's A4 wins.
        report.setPrintDialog([](QPrinter &printer, int) {
            printer.setPageSize(QPageSize(QPageSize::Letter));
            printer.setPageOrientation(QPageLayout::Landscape);
            return true;
        });
        QVERIFY(report.print());
        // The file is complete once pdfinfo reads it (other jobs may keep the queue busy).
        QElapsedTimer timer;
        timer.start();
        QString pdf;
        const QDir out(qEnvironmentVariable("KV_TEST_PDF_OUT"));
        while (pdf.isEmpty() && timer.elapsed() < 90000) {
            const QStringList files = out.entryList({QStringLiteral("*%1*.pdf").arg(token)});
            if (!files.isEmpty()
                && run(QStringLiteral("/usr/bin/pdfinfo"), {out.filePath(files.first())})
                       .contains(QLatin1String("Pages:")))
                pdf = out.filePath(files.first());
            else
                QTest::qWait(300);
        }
        QVERIFY(!pdf.isEmpty());
        KV_VERIFY_PDF(pdf);
        const QString info = run(QStringLiteral("/usr/bin/pdfinfo"), {pdf});
        QVERIFY2(info.contains(QRegularExpression(QStringLiteral("Page size:\\s+595(\\.\\d+)? x 84[12]"))),
                 qPrintable(info));
        QVERIFY(info.contains(QRegularExpression(QStringLiteral("Pages:\\s+1\n"))));
    }
};

QTEST_MAIN(TestReportQuality)
#include "tst_reportquality.moc"
