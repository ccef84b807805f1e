/*
 * Shows a prepared report in a modal dialog. ReportPageView lays the pages out in one column at a
 * zoom and paints only those that meet the dirty rectangle, while ReportPreview wraps it in a
 * scroll area under a toolbar. Navigation goes through showPage, which clamps the index, scrolls
 * to the page's top and refreshes the toolbar through updateState. followScroll works the other
 * way, deriving the current page from the scroll position, and m_scrolling stops the two from
 * feeding each other. Fit width and whole page are reapplied on every resize until an explicit
 * zoom sets m_fit to None, and print or export errors are shown through showFailure.
 */
#include "reportpreview.h"

#include "kverror.h"
#include "prompter.h"
#include "report.h"
#include "reportrender.h"

#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QScrollArea>
#include <QPaintEvent>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSpinBox>
#include <QToolBar>
#include <QVBoxLayout>

namespace kv {

namespace {
// At 96 logical pixels per inch, 1 mm is about 3.78 px, so an A4 width of 210 mm is about 794 px
// at zoom 1.
constexpr double kScreenMm = 96.0 / 25.4; // logical pixels per millimetre at 100 %
// Used above the first page, between pages, below the last and on each side; pageTop, sizeHint and
// the preview's scroll offsets all depend on it.
constexpr int kMargin = 12;               // grey border around the page
} // namespace

ReportPageView::ReportPageView(QWidget *parent) : QWidget(parent)
{
    setAutoFillBackground(false);
}

// Only a change of report can change the page sizes, so geometry is recomputed only then; moving
// to another page of the same report just repaints. paintEvent draws every page and does not read
// the stored index.
void ReportPageView::setPage(const PreparedReport *report, int index)
{
    const bool sameReport = report == m_report;
    m_report = report;
    m_index = index;
    if (!sameReport) {
        updateGeometry();
        resize(sizeHint());
    }
    update();
}

void ReportPageView::setZoom(double zoom)
{
    // Clamped to 10 %–800 %. The explicit resize makes the scroll area's content follow the new
    // size.
    m_zoom = std::clamp(zoom, 0.1, 8.0);
    resize(sizeHint());
    update();
}

// Sums the rounded heights of the pages before index, plus one margin each, starting from the top
// margin. An index past the end gives the bottom of the last page plus its margin, which sizeHint
// uses as the total height. Example: two A4 pages (297 mm) at zoom 1 are each round(297 × 3.78) =
// 1123 px high, so pageTop(1) = 12 + 1123 + 12 = 1147.
int ReportPageView::pageTop(int index) const
{
    if (!m_report)
        return 0;
    double y = kMargin;
    for (int i = 0; i < index && i < int(m_report->pages.size()); ++i)
        y += std::round(m_report->pages[size_t(i)].size.height() * kScreenMm * m_zoom) + kMargin;
    return int(y);
}

// Returns the last page whose top is at or above y. A y above the first page gives 0, and a y past
// the last page gives the last page.
int ReportPageView::pageAt(int y) const
{
    if (!m_report || m_report->pages.empty())
        return 0;
    const int count = int(m_report->pages.size());
    for (int i = 1; i < count; ++i) {
        if (y < pageTop(i))
            return i - 1;
    }
    return count - 1;
}

// Width comes from the widest page, so mixed portrait and landscape pages all fit, plus the side
// margins. An absent or empty report still reserves the two margins.
QSize ReportPageView::sizeHint() const
{
    if (!m_report || m_report->pages.empty())
        return QSize(2 * kMargin, 2 * kMargin);
    double width = 0;
    for (const PreparedPage &p : m_report->pages)
        width = std::max(width, p.size.width());
    return QSize(int(width * kScreenMm * m_zoom) + 2 * kMargin,
                 pageTop(int(m_report->pages.size())));
}

void ReportPageView::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Dark));
    if (!m_report || m_report->pages.empty())
        return;
    const double scale = kScreenMm * m_zoom;
    const QRect dirty = event->rect();
    for (int i = 0; i < int(m_report->pages.size()); ++i) {
        const PreparedPage &page = m_report->pages[size_t(i)];
        const double w = page.size.width() * scale;
        // Narrower pages are centred horizontally within the width set by the widest one.
        const QRectF paper((width() - w) / 2, pageTop(i), w, page.size.height() * scale);
        // The 3 px added on the right and bottom covers the drop shadow, so a repaint of only the
        // shadow strip still redraws it. Pages outside the dirty rectangle are skipped.
        if (!paper.adjusted(0, 0, 3, 3).intersects(dirty))
            continue;
        p.fillRect(paper.translated(3, 3), QColor(0, 0, 0, 60));
        p.fillRect(paper, Qt::white);
        p.save();
        // The clip keeps content that runs past the paper's edge off the grey border, and
        // save/restore drops it again before the next page.
        p.setClipRect(paper);
        renderPage(p, page, paper.topLeft(), scale);
        p.restore();
    }
}

ReportPreview::ReportPreview(Report *report, QWidget *parent)
    : QDialog(parent), m_report(report), m_view(new ReportPageView), m_scroll(new QScrollArea),
      m_pageLabel(new QLabel), m_zoomBox(new QComboBox), m_pageBox(nullptr)
{
    setObjectName(QStringLiteral("ReportPreview"));
    setWindowTitle(QStringLiteral("预览 - %1").arg(report->title()));
    setModal(true);
    resize(900, 700);
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);

    auto *bar = new QToolBar;
    m_print = bar->addAction(QStringLiteral("打印"), this, &ReportPreview::printReport);
    m_print->setObjectName(QStringLiteral("printAction"));
    m_export = bar->addAction(QStringLiteral("导出PDF"), this, &ReportPreview::exportReport);
    m_export->setObjectName(QStringLiteral("exportAction"));
    bar->addSeparator();
    // Zoom steps multiply or divide by 1.25 and go through setZoom, which also leaves any fit
    // mode.
    bar->addAction(QStringLiteral("缩小"), this, [this] { setZoom(m_view->zoom() / 1.25); });
    m_zoomBox->setEditable(false);
    for (int z : {25, 50, 75, 100, 150, 200, 400})
        m_zoomBox->addItem(QStringLiteral("%1%").arg(z), z / 100.0);
    m_zoomBox->setObjectName(QStringLiteral("zoomBox"));
    bar->addWidget(m_zoomBox);
    // activated fires only on a user's choice, so the setCurrentIndex call in updateState does not
    // loop back into setZoom.
    connect(m_zoomBox, &QComboBox::activated, this,
            [this](int i) { setZoom(m_zoomBox->itemData(i).toDouble()); });
    bar->addAction(QStringLiteral("放大"), this, [this] { setZoom(m_view->zoom() * 1.25); });
    bar->addAction(QStringLiteral("页宽"), this, &ReportPreview::fitWidth)
        ->setObjectName(QStringLiteral("fitWidthAction"));
    bar->addAction(QStringLiteral("整页"), this, &ReportPreview::wholePage)
        ->setObjectName(QStringLiteral("wholePageAction"));
    bar->addSeparator();
    m_first = bar->addAction(QStringLiteral("首页"), this, [this] { showPage(0); });
    m_prev = bar->addAction(QStringLiteral("上一页"), this, [this] { showPage(m_index - 1); });
    m_pageLabel->setObjectName(QStringLiteral("pageLabel"));
    bar->addWidget(m_pageLabel);
    // The page number box: type a page number to go there.
    m_pageBox = new QSpinBox;
    m_pageBox->setObjectName(QStringLiteral("pageBox"));
    m_pageBox->setPrefix(QStringLiteral("转到 "));
    // With keyboard tracking off, valueChanged fires once the typed number is committed rather
    // than on each digit.
    m_pageBox->setKeyboardTracking(false);
    m_pageBox->setMinimum(1);
    bar->addWidget(m_pageBox);
    connect(m_pageBox, &QSpinBox::valueChanged, this, [this](int page) {
        // Comparing with m_index avoids scrolling again to the page already shown.
        if (page - 1 != m_index)
            showPage(page - 1);
    });
    m_next = bar->addAction(QStringLiteral("下一页"), this, [this] { showPage(m_index + 1); });
    m_last = bar->addAction(QStringLiteral("末页"), this, [this] { showPage(pageCount() - 1); });
    m_print->setShortcut(QKeySequence::Print);
    m_first->setShortcut(Qt::CTRL | Qt::Key_Home);
    m_prev->setShortcut(QKeySequence::MoveToPreviousPage);
    m_next->setShortcut(QKeySequence::MoveToNextPage);
    m_last->setShortcut(Qt::CTRL | Qt::Key_End);
    m_next->setObjectName(QStringLiteral("nextAction"));
    m_prev->setObjectName(QStringLiteral("prevAction"));
    bar->addSeparator();
    bar->addAction(QStringLiteral("关闭"), this, &QDialog::accept);

    m_scroll->setWidget(m_view);
    m_scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_scroll->setBackgroundRole(QPalette::Dark);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bar);
    layout->addWidget(m_scroll, 1);
    // Scrolling by hand updates the current page through followScroll.
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &ReportPreview::followScroll);
    // The view needs the report before fitWidth, which reads page sizes and the viewport size.
    m_view->setPage(&m_report->preparedReport(), 0);
    fitWidth();
    showPage(0);
}

int ReportPreview::pageCount() const
{
    return int(m_report->preparedReport().pages.size());
}

void ReportPreview::showPage(int index)
{
    // std::max keeps the upper bound at 0 for an empty report, so clamp never gets a bound below
    // its lower bound and the index stays 0.
    m_index = std::clamp(index, 0, std::max(0, pageCount() - 1));
    m_view->setPage(&m_report->preparedReport(), m_index);
    // m_scrolling makes followScroll ignore the scroll change caused here, so a position near a
    // page boundary cannot move the current page away from the one asked for.
    m_scrolling = true;
    // Half a margin of grey stays visible above the page.
    m_scroll->verticalScrollBar()->setValue(m_view->pageTop(m_index) - kMargin / 2);
    m_scrolling = false;
    updateState();
}

void ReportPreview::followScroll()
{
    if (m_scrolling || pageCount() == 0)
        return;
    // The current page is the one that fills the middle of the window.
    const int y = m_scroll->verticalScrollBar()->value() + m_scroll->viewport()->height() / 2;
    const int page = m_view->pageAt(y);
    if (page != m_index) {
        m_index = page;
        // The scroll bar is not moved here; setPage with the same report only repaints.
        m_view->setPage(&m_report->preparedReport(), m_index);
        updateState();
    }
}

void ReportPreview::setZoom(double zoom)
{
    // An explicit zoom ends fit mode, so later resizes keep it.
    m_fit = Fit::None;
    m_view->setZoom(zoom);
    // After the view's height changes, this brings the current page back to the top.
    showPage(m_index);
}

void ReportPreview::fitWidth()
{
    m_fit = Fit::Width;
    if (pageCount() > 0) {
        const QSizeF page = m_report->preparedReport().pages[size_t(m_index)].size;
        // The scroll bar's width is reserved whether or not the bar is shown, so the page still
        // fits once the bar appears.
        const int width = m_scroll->viewport()->width() - 2 * kMargin
                          - m_scroll->verticalScrollBar()->sizeHint().width();
        // At least 50 px is used, so a tiny window never gives a zero or negative zoom. The
        // current page's width decides the zoom. Example: with an 885 px viewport and a 15 px bar,
        // the zoom is (885 − 24 − 15) / (210 × 3.78) ≈ 1.07.
        m_view->setZoom(std::max(50, width) / (page.width() * kScreenMm));
        showPage(m_index);
    }
    updateState();
}

void ReportPreview::wholePage()
{
    m_fit = Fit::Page;
    if (pageCount() > 0) {
        const QSizeF page = m_report->preparedReport().pages[size_t(m_index)].size;
        // Room for the margins and the page's shadow, so no scroll bar appears.
        const QSize area = m_scroll->viewport()->size() - QSize(2 * kMargin + 6, 2 * kMargin + 6);
        // Taking the smaller of the width and height ratios keeps both dimensions inside the area.
        m_view->setZoom(std::min(std::max(50, area.width()) / (page.width() * kScreenMm),
                                 std::max(50, area.height()) / (page.height() * kScreenMm)));
        showPage(m_index);
    }
    updateState();
}

void ReportPreview::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    // Reapplies the chosen fit to the new viewport size; with Fit::None the zoom is left as it is.
    if (m_fit == Fit::Width)
        fitWidth();
    else if (m_fit == Fit::Page)
        wholePage();
}

void ReportPreview::updateState()
{
    const int count = pageCount();
    m_pageLabel->setText(count == 0 ? QStringLiteral(" 无页面 ")
                                    : QStringLiteral(" 第 %1 页 / 共 %2 页 ")
                                          .arg(m_index + 1)
                                          .arg(count));
    m_first->setEnabled(m_index > 0);
    m_prev->setEnabled(m_index > 0);
    m_next->setEnabled(m_index + 1 < count);
    m_last->setEnabled(m_index + 1 < count);
    m_print->setEnabled(count > 0);
    m_export->setEnabled(count > 0);
    // The placeholder shows the actual percentage. It is what the box displays when findData finds
    // no preset, such as 108 % after fitting the width, because setCurrentIndex(-1) clears the
    // selection.
    m_zoomBox->setPlaceholderText(QStringLiteral("%1%").arg(qRound(m_view->zoom() * 100)));
    m_zoomBox->setCurrentIndex(m_zoomBox->findData(m_view->zoom()));
    if (m_pageBox) {
        // Signals are blocked so that setting the range and value here does not call showPage
        // back.
        const QSignalBlocker block(m_pageBox);
        // The maximum stays at least 1 to match the minimum of 1 when there are no pages.
        m_pageBox->setMaximum(std::max(1, count));
        m_pageBox->setValue(m_index + 1);
        m_pageBox->setEnabled(count > 1);
    }
}

void ReportPreview::showFailure(const QString &message)
{
    // When the report has a prompter, it shows the message instead of a message box.
    if (Prompter *p = m_report->prompter())
        p->showError(windowTitle(), message);
    else
        QMessageBox::critical(this, windowTitle(), message);
}

void ReportPreview::printReport()
{
    // A press while a job is already in progress returns at once.
    if (m_report->isPrinting())
        return;
    // Presses that come while the job is asked about or sent find the button disabled; it is
    // enabled again once they have been dealt with.
    m_print->setEnabled(false);
    try {
        m_report->print();
    } catch (const Error &e) {
        showFailure(e.message());
    }
    QTimer::singleShot(0, this, [this] { m_print->setEnabled(true); });
}

QString ReportPreview::defaultFileName(const QString &title)
{
    // The title carries data (the school's name): it must not name another folder.
    QString name = title;
    // Path separators, characters that Windows does not allow in file names, and control
    // characters are each replaced with an underscore. For example, "A/B:2" becomes "A_B_2.pdf".
    name.replace(QRegularExpression(QStringLiteral("[/\\\\:*?\"<>|\\x00-\\x1f]")),
                 QStringLiteral("_"));
    return name + QStringLiteral(".pdf");
}

void ReportPreview::exportReport()
{
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("导出PDF"),
                                                      defaultFileName(m_report->title()),
                                                      QStringLiteral("PDF (*.pdf)"));
    // An empty path means the dialog was cancelled.
    if (path.isEmpty())
        return;
    try {
        m_report->exportToPdf(path);
    } catch (const Error &e) {
        showFailure(e.message());
    }
}

} // namespace kv
