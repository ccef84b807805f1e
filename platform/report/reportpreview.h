#pragma once

#include <QDialog>
#include <QWidget>

class QAction;
class QComboBox;
class QLabel;
class QScrollArea;
class QSpinBox;

namespace kv {

class Report;
struct PreparedReport;

/// Paints the pages of a prepared report one under the other at a zoom, as vectors, so
/// they stay sharp on high-DPI screens; only the pages in view are painted.
class ReportPageView : public QWidget
{
    Q_OBJECT
public:
    explicit ReportPageView(QWidget *parent = nullptr);
    /// Shows the pages of `report` with page `index` (0-based) as the current one; nullptr
    /// or an empty report shows nothing.
    void setPage(const PreparedReport *report, int index);
    /// Sets the zoom (1.0 = actual size).
    void setZoom(double zoom);
    /// The zoom.
    double zoom() const { return m_zoom; }
    /// Where page `index` starts, in the view's pixels.
    int pageTop(int index) const;
    /// The page shown at height `y` of the view.
    int pageAt(int y) const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    const PreparedReport *m_report = nullptr;
    int m_index = 0;
    double m_zoom = 1.0;
};

/// The report preview: a modal window with zoom, fit width, whole page, page navigation,
/// print and export to PDF.
class ReportPreview : public QDialog
{
    Q_OBJECT
public:
    explicit ReportPreview(Report *report, QWidget *parent = nullptr);

    /// The page shown, 0-based.
    int currentPage() const { return m_index; }
    /// Scrolls to page `index` (0-based), clamped to the pages there are.
    void showPage(int index);
    /// Zooms so the page's width fills the window.
    void fitWidth();
    /// Zooms so the whole page fits the window.
    void wholePage();
    /// Sets the zoom (1.0 = actual size).
    void setZoom(double zoom);
    /// The page view.
    ReportPageView *pageView() const { return m_view; }
    /// The file name the PDF export offers: the title, with characters that would name
    /// another folder or device replaced.
    static QString defaultFileName(const QString &title);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    enum class Fit { None, Width, Page };
    void printReport();
    void exportReport();
    void updateState();
    void showFailure(const QString &message);
    void followScroll();
    int pageCount() const;

    Report *m_report;
    ReportPageView *m_view;
    QScrollArea *m_scroll;
    QLabel *m_pageLabel;
    QComboBox *m_zoomBox;
    QSpinBox *m_pageBox;
    bool m_scrolling = false;
    QAction *m_first, *m_prev, *m_next, *m_last, *m_print, *m_export;
    int m_index = 0;
    Fit m_fit = Fit::Width;
};

} // namespace kv
