/*
 * Tests the report preview dialog: its empty state, page navigation, zoom modes, scroll position
 * kept in step with the page number box, painting at zoom, and the suggested export file name.
 * ShowReport runs the preview modally and blocks, so whenPreviewShown queues the checks on a
 * zero-delay timer that fires inside the dialog's event loop and then accepts the dialog, letting
 * ShowReport return. Each test sets a flag in its check and verifies it afterwards, since a
 * preview that never opened would otherwise pass silently. loadPages builds a report of one text
 * band repeated the given number of times.
 */
#include "report.h"
#include "reportpreview.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>

using namespace kv;

namespace {

/// Runs `check` on the preview as soon as it is shown modally, then closes it.
void whenPreviewShown(const std::function<void(ReportPreview *)> &check)
{
    // A zero timeout runs once control reaches an event loop, which here is the modal dialog's;
    // accept() then ends that loop.
    QTimer::singleShot(0, [check] {
        auto *preview = qobject_cast<ReportPreview *>(QApplication::activeModalWidget());
        QVERIFY(preview);
        check(preview);
        preview->accept();
    });
}

void loadPages(Report &report, int pages)
{
    // The tests rely on rowCount rows giving that many pages, as navigationAndZoom checks for 3.
    report.loadFromXml(QStringLiteral(R"(<report><page paper="9">
        <band type="masterData" height="250" rowCount="%1">
          <text width="180" height="20" size="40" bold="true">第 [Page#] 页</text></band>
        </page></report>)").arg(pages).toUtf8());
}

} // namespace

class TestReportPreview : public QObject
{
    Q_OBJECT
private slots:
    void emptyReportShowsEmptyPreview();
    void navigationAndZoom();
    void pagePaintsAtZoom();
    void exportFileNameStaysInTheFolder()
    {
        QCOMPARE(ReportPreview::defaultFileName(QStringLiteral("准考证-城关区第一中学")),
                 QStringLiteral("准考证-城关区第一中学.pdf"));
        // '/', '\\' and ':' each become '_' and ".pdf" is appended, so "../a/b\\c:d" yields
        // ".._a_b_c_d" with no path separator left.
        QCOMPARE(ReportPreview::defaultFileName(QStringLiteral("准考证-../a/b\\c:d")),
                 QStringLiteral("准考证-.._a_b_c_d.pdf"));
    }
};

void TestReportPreview::emptyReportShowsEmptyPreview()
{
    Report report; // as after loading a missing template
    // A missing file leaves the report without pages, yet the preview still opens.
    report.LoadFromFile(QStringLiteral("/nonexistent/zkzmn.fr3"));
    bool shown = false;
    whenPreviewShown([&](ReportPreview *p) {
        shown = true;
        QCOMPARE(p->findChild<QLabel *>(QStringLiteral("pageLabel"))->text().trimmed(),
                 QStringLiteral("无页面"));
        QVERIFY(!p->findChild<QAction *>(QStringLiteral("printAction"))->isEnabled());
        QVERIFY(!p->findChild<QAction *>(QStringLiteral("exportAction"))->isEnabled());
        // grab() forces a paint of the page view with no page to draw.
        p->pageView()->grab(); // paints without pages
    });
    report.ShowReport(true);
    QVERIFY(shown);
}

void TestReportPreview::navigationAndZoom()
{
    Report report;
    loadPages(report, 3);
    bool shown = false;
    whenPreviewShown([&](ReportPreview *p) {
        shown = true;
        QVERIFY(p->isModal());
        QCOMPARE(p->currentPage(), 0);
        auto *next = p->findChild<QAction *>(QStringLiteral("nextAction"));
        auto *prev = p->findChild<QAction *>(QStringLiteral("prevAction"));
        QVERIFY(!prev->isEnabled());
        next->trigger();
        next->trigger();
        QCOMPARE(p->currentPage(), 2);
        QVERIFY(!next->isEnabled());
        QCOMPARE(p->findChild<QLabel *>(QStringLiteral("pageLabel"))->text().trimmed(),
                 QStringLiteral("第 3 页 / 共 3 页"));
        // A page past the end must not move the preview beyond the last page.
        p->showPage(99);
        QCOMPARE(p->currentPage(), 2);

        p->resize(800, 600);
        p->fitWidth();
        const double widthZoom = p->pageView()->zoom();
        p->wholePage();
        const double pageZoom = p->pageView()->zoom();
        QVERIFY(widthZoom > pageZoom); // a portrait page is taller than the window is wide
        QVERIFY(p->pageView()->width() <= p->width());
        p->setZoom(2.0);
        QCOMPARE(p->pageView()->zoom(), 2.0);
        // A 210 mm width at 96 dpi is 210×96/25.4 ≈ 794 px, so at zoom 2 the view must exceed
        // about 1587 px.
        QVERIFY(p->pageView()->width() > 2 * 210 * 96 / 25.4);

        // The pages lie one under the other: scrolling moves through them, and the page
        // number box follows and leads.
        p->fitWidth();
        // Three portrait pages stacked at fit width make the view more than three widths tall.
        QVERIFY(p->pageView()->height() > 3 * p->pageView()->width());
        auto *scroll = p->findChild<QScrollArea *>();
        auto *box = p->findChild<QSpinBox *>(QStringLiteral("pageBox"));
        QVERIFY(scroll && box);
        scroll->verticalScrollBar()->setValue(0);
        QCOMPARE(p->currentPage(), 0);
        QCOMPARE(box->value(), 1);
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QCOMPARE(p->currentPage(), 2);
        QCOMPARE(box->value(), 3);
        QCOMPARE(p->findChild<QLabel *>(QStringLiteral("pageLabel"))->text().trimmed(),
                 QStringLiteral("第 3 页 / 共 3 页"));
        // Setting the box scrolls the view so page 2 (index 1) starts 6 px below the top, unless
        // the scroll bar's maximum stops it earlier.
        box->setValue(2);
        QCOMPARE(p->currentPage(), 1);
        QCOMPARE(scroll->verticalScrollBar()->value(),
                 std::min(scroll->verticalScrollBar()->maximum(), p->pageView()->pageTop(1) - 6));
    });
    report.ShowReport(true);
    QVERIFY(shown);
    // ShowReport prepared the report itself.
    QCOMPARE(report.preparedReport().pages.size(), size_t(3));
}

void TestReportPreview::pagePaintsAtZoom()
{
    Report report;
    loadPages(report, 1);
    report.PrepareReport();
    // The page view is used on its own, outside the dialog, to grab its image directly.
    ReportPageView view;
    view.setPage(&report.preparedReport(), 0);
    view.setZoom(1.0);
    const QImage normal = view.grab().toImage();
    view.setZoom(2.0);
    const QImage doubled = view.grab().toImage();
    // The 19/10 factor leaves slack for margins: a 400 px normal width needs the doubled one above
    // 760 px.
    QVERIFY(doubled.width() > normal.width() * 19 / 10);

    // The text is drawn on the white paper, and its ink grows with the zoom.
    auto ink = [](const QImage &img) {
        // Counts near-black pixels (gray below 40) in the top quarter, skipping a 30 px border so
        // the page edge and shadow are not counted.
        qint64 dark = 0;
        for (int y = 30; y < img.height() / 4; ++y)
            for (int x = 30; x < img.width() - 30; ++x)
                dark += qGray(img.pixel(x, y)) < 40;
        return dark;
    };
    const qint64 a = ink(normal), b = ink(doubled);
    QVERIFY(a > 0);
    // Ink area grows with the square of the zoom, so doubling should give about 4 times as many
    // dark pixels; 3 to 5 times is accepted.
    QVERIFY2(b > 3 * a && b < 5 * a, qPrintable(QStringLiteral("%1 %2").arg(a).arg(b)));
}

QTEST_MAIN(TestReportPreview)
#include "tst_reportpreview.moc"
