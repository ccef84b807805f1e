/*
 * The design canvas: a scroll area that paints the current page of a DesignDocument at a chosen
 * zoom, with rulers along the top and left, and turns mouse, keyboard, wheel and drop input into
 * document edits. Positions are kept in page millimetres, and toView and toPage convert through
 * scale() and the scroll offsets. A left press picks one Drag mode: insert, resize, move, band
 * height or rubber band. Each later move recomputes a preview in m_dragDelta, m_dragRect,
 * m_bandHeight and the guide lists, which paintEvent draws; release writes the result to the
 * document once. The rulers read the view's scale, origin and m_pointer directly.
 */
#include "designerview.h"

#include "report.h"
#include "reportrender.h"

#include <QApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <cmath>

namespace kv {

namespace {

// 96 logical dpi over 25.4 mm per inch gives about 3.78 px per mm, so at zoom 1 a 210 mm wide page
// is about 794 px.
constexpr double kScreenMm = 96.0 / 25.4; // logical pixels per millimetre at 100 %
constexpr int kMargin = 24;               // grey border around the paper, pixels
constexpr double kHandle = 7;             // size of a sizing handle, pixels
constexpr double kLargeStep = 5;          // mm, arrow keys with Shift
// Passed as merge keys to moveSelection and resizeSelection; the two distinct values keep a run of
// arrow moves apart from a run of Ctrl+arrow sizes.
constexpr int kKeyMoveMerge = 1;          // undo merge keys of repeated arrow keys
constexpr int kKeySizeMerge = 2;

// Translucent fills, so the white paper and grid lines still show through each band; a type not
// listed gets no tint.
QColor bandTint(BandType type)
{
    switch (type) {
    case BandType::ReportTitle: return QColor(255, 236, 179, 70);
    case BandType::PageHeader:
    case BandType::PageFooter: return QColor(200, 230, 201, 70);
    case BandType::MasterData:
    case BandType::DetailData: return QColor(187, 222, 251, 60);
    }
    return Qt::transparent;
}

QString bandTypeName(BandType type)
{
    switch (type) {
    case BandType::ReportTitle: return QStringLiteral("报表标题");
    case BandType::PageHeader: return QStringLiteral("页眉");
    case BandType::MasterData: return QStringLiteral("主数据");
    case BandType::DetailData: return QStringLiteral("明细数据");
    case BandType::PageFooter: return QStringLiteral("页脚");
    }
    return {};
}

// Index of an object in the laid-out page's flat object list: counts the objects of every earlier
// band and adds the index within its band. With bands of 3 and 2 objects, {band 1, index 1} gives
// 3 + 1 = 4.
int flatIndex(const DesignDocument &doc, ObjectRef ref)
{
    int n = 0;
    for (int b = 0; b < ref.band; ++b)
        n += int(doc.bands()[size_t(b)]->objects.size());
    return n + ref.index;
}

} // namespace

DesignView::DesignView(DesignDocument *doc, QWidget *parent)
    : QAbstractScrollArea(parent), m_doc(doc),
      m_hRuler(new DesignRuler(this, Qt::Horizontal)), m_vRuler(new DesignRuler(this, Qt::Vertical))
{
    setObjectName(QStringLiteral("designView"));
    // The top and left strips left free here are where resizeEvent places the two rulers.
    setViewportMargins(DesignRuler::kThickness, DesignRuler::kThickness, 0, 0);
    // Tracking delivers moves with no button held, so the cursor shape and the ruler markers
    // follow the pointer.
    viewport()->setMouseTracking(true);
    viewport()->setAcceptDrops(true);
    setAcceptDrops(true);
    setFocusPolicy(Qt::StrongFocus);
    // Clicks on the viewport give focus to the view itself, whose event() and keyPressEvent handle
    // Tab, arrows and Escape.
    viewport()->setFocusProxy(this);
    // Any document change can change the content height (band sizes), so the scroll ranges are
    // recomputed before the repaint.
    connect(m_doc, &DesignDocument::changed, this, [this] {
        updateScrollBars();
        viewport()->update();
    });
    connect(m_doc, &DesignDocument::selectionChanged, viewport(), qOverload<>(&QWidget::update));
    updateScrollBars();
}

// Pixels per millimetre at the current zoom; at zoom 2 this is about 7.56.
double DesignView::scale() const
{
    return kScreenMm * m_zoom;
}

void DesignView::setZoom(double zoom)
{
    // Zoom stays between 25 % and 800 %; an unchanged value returns early, so zoomChanged is
    // emitted only on a real change.
    zoom = std::clamp(zoom, 0.25, 8.0);
    if (qFuzzyCompare(zoom, m_zoom))
        return;
    m_zoom = zoom;
    updateScrollBars();
    viewport()->update();
    m_hRuler->update();
    m_vRuler->update();
    emit zoomChanged(m_zoom);
}

void DesignView::fitPage()
{
    const QSizeF content = contentSize();
    if (content.isEmpty())
        return;
    // The area is floored at 50 px per side so a tiny viewport still yields a positive zoom. With
    // a 842×600 viewport and a 210×297 mm page, the ratios are 794/793.7 ≈ 1.0 and 552/1122.5 ≈
    // 0.49, and the smaller, 0.49, is taken so the whole page fits.
    const QSize area = viewport()->size() - QSize(2 * kMargin, 2 * kMargin);
    setZoom(std::min(std::max(50, area.width()) / (content.width() * kScreenMm),
                     std::max(50, area.height()) / (content.height() * kScreenMm)));
}

void DesignView::fitWidth()
{
    const QSizeF content = contentSize();
    if (content.isEmpty())
        return;
    // Room for the vertical scroll bar is reserved, since a page fitted to the width is usually
    // taller than the viewport and shows that bar.
    const int width = viewport()->width() - 2 * kMargin - verticalScrollBar()->sizeHint().width();
    setZoom(std::max(50, width) / (content.width() * kScreenMm));
}

// Paper size, stretched downwards when the laid-out bands run past the paper's bottom, so every
// band stays reachable; the bottom margin is kept below the last band. Empty when the report has
// no pages, which fitPage, fitWidth and the scroll ranges rely on.
QSizeF DesignView::contentSize() const
{
    if (m_doc->report()->layout().pages.empty())
        return {};
    const ReportPage &page = m_doc->page();
    QSizeF size = page.paperSize();
    const auto &bands = m_doc->layout().bands;
    if (!bands.empty())
        size.setHeight(std::max(size.height(), bands.back().rect.bottom() + page.bottomMargin));
    return size;
}

void DesignView::updateScrollBars()
{
    // Ranges are content pixels plus both margins minus the viewport, never negative: 794 px of
    // paper plus 48 in a 600 px wide viewport gives 0..242.
    const QSizeF px = contentSize() * scale();
    const int width = int(std::ceil(px.width())) + 2 * kMargin;
    const int height = int(std::ceil(px.height())) + 2 * kMargin;
    horizontalScrollBar()->setRange(0, std::max(0, width - viewport()->width()));
    verticalScrollBar()->setRange(0, std::max(0, height - viewport()->height()));
    horizontalScrollBar()->setPageStep(viewport()->width());
    verticalScrollBar()->setPageStep(viewport()->height());
    horizontalScrollBar()->setSingleStep(20);
    verticalScrollBar()->setSingleStep(20);
}

QPointF DesignView::toView(QPointF mm) const
{
    // When the paper and its margins fit across the viewport, the paper is centred and the
    // horizontal scroll value is ignored; otherwise it starts kMargin in and shifts with the
    // scroll bar. Vertically it is always top-aligned.
    const double paperWidth = contentSize().width() * scale();
    double x = kMargin - horizontalScrollBar()->value();
    if (paperWidth + 2 * kMargin < viewport()->width())
        x = (viewport()->width() - paperWidth) / 2;
    const double y = kMargin - verticalScrollBar()->value();
    return QPointF(x, y) + mm * scale();
}

QPointF DesignView::toPage(QPointF viewPoint) const
{
    // Exact inverse of toView: subtract the on-screen position of the page origin, then divide by
    // the scale.
    return (viewPoint - toView(QPointF(0, 0))) / scale();
}

void DesignView::setInsertMode(bool on)
{
    m_insertMode = on;
    viewport()->setCursor(on ? Qt::CrossCursor : Qt::ArrowCursor);
}

void DesignView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // The rulers sit in the margin strips just outside the viewport and match its length; the
    // scroll ranges depend on the viewport size too.
    const QRect vp = viewport()->geometry();
    m_hRuler->setGeometry(vp.left(), vp.top() - DesignRuler::kThickness, vp.width(),
                          DesignRuler::kThickness);
    m_vRuler->setGeometry(vp.left() - DesignRuler::kThickness, vp.top(), DesignRuler::kThickness,
                          vp.height());
    updateScrollBars();
}

// Nothing is moved pixel by pixel; toView reads the scroll values, so a full repaint of the
// viewport and both rulers shows the new offset.
void DesignView::scrollContentsBy(int, int)
{
    viewport()->update();
    m_hRuler->update();
    m_vRuler->update();
}

// Eight handles clockwise from the top-left corner: 0 top-left, 1 top middle, 2 top-right, 3 right
// middle, 4 bottom-right, 5 bottom middle, 6 bottom-left, 7 left middle. resizedRect and
// updateCursor depend on this numbering. Handles keep a fixed pixel size at every zoom.
QList<QRectF> DesignView::handleRects(const QRectF &mmRect) const
{
    const QRectF r(toView(mmRect.topLeft()), toView(mmRect.bottomRight()));
    const QPointF pts[8] = {r.topLeft(),     QPointF(r.center().x(), r.top()),
                            r.topRight(),    QPointF(r.right(), r.center().y()),
                            r.bottomRight(), QPointF(r.center().x(), r.bottom()),
                            r.bottomLeft(),  QPointF(r.left(), r.center().y())};
    QList<QRectF> rects;
    for (const QPointF &p : pts)
        rects.append(QRectF(p - QPointF(kHandle / 2, kHandle / 2), QSizeF(kHandle, kHandle)));
    return rects;
}

int DesignView::handleAt(QPointF viewPoint) const
{
    // Handles exist only for a single selected object, matching what paintEvent draws.
    if (m_doc->selection().size() != 1)
        return -1;
    const QList<QRectF> rects = handleRects(m_doc->objectRect(m_doc->selection().first()));
    for (int i = 0; i < rects.size(); ++i) {
        // One pixel of slack on each side makes each hit area 9×9 px; on a small object where
        // handles overlap, the lowest index wins.
        if (rects[i].adjusted(-1, -1, 1, 1).contains(viewPoint))
            return i;
    }
    return -1;
}

int DesignView::bandEdgeAt(QPointF viewPoint) const
{
    const auto &bands = m_doc->layout().bands;
    for (int i = 0; i < int(bands.size()); ++i) {
        const QRectF r = bands[size_t(i)].rect;
        const QPointF bottomLeft = toView(r.bottomLeft());
        const QPointF bottomRight = toView(r.bottomRight());
        // A band edge is hit within 3 px above or below its lower edge and inside its width; the
        // first band in layout order wins.
        if (std::abs(viewPoint.y() - bottomLeft.y()) <= 3 && viewPoint.x() >= bottomLeft.x()
            && viewPoint.x() <= bottomRight.x())
            return i;
    }
    return -1;
}

double DesignView::snapThreshold() const
{
    // Five screen pixels expressed in mm, so snapping feels the same at every zoom: about 1.32 mm
    // at zoom 1.
    return 5.0 / scale();
}

double DesignView::gridX(double x) const
{
    const double g = m_doc->settings().gridStep;
    const double left = m_doc->page().printableRect().left();
    // Columns are counted from the printable area's left edge: with left 10, step 5 and x 23.4,
    // round(2.68) = 3 gives 25. A step of zero or less leaves x unchanged.
    return g > 0 ? left + std::round((x - left) / g) * g : x;
}

double DesignView::gridY(double y) const
{
    const double g = m_doc->settings().gridStep;
    // Rows restart at the top of the band containing y (looked up at x 0), or count from 0 when y
    // is outside every band.
    const int band = m_doc->bandAt(QPointF(0, y));
    const double top = band >= 0 ? m_doc->bandRect(band).top() : 0;
    return g > 0 ? top + std::round((y - top) / g) * g : y;
}

namespace {

/// The candidate nearest to `value` within `threshold`, if any.
std::optional<double> nearest(double value, const QList<double> &candidates, double threshold)
{
    std::optional<double> best;
    for (double c : candidates) {
        // The strict comparison keeps the earlier candidate when two are equally near.
        if (std::abs(c - value) <= threshold
            && (!best || std::abs(c - value) < std::abs(*best - value)))
            best = c;
    }
    return best;
}

} // namespace

double DesignView::snapX(double x, bool &hit)
{
    // Candidates are the printable area's sides and the left, right and centre of every unselected
    // object; selected objects are left out so a dragged object never snaps to itself.
    QList<double> xs;
    const QRectF area = m_doc->page().printableRect();
    xs << area.left() << area.right();
    for (const ObjectRef &r : m_doc->allObjects()) {
        if (m_doc->selection().contains(r))
            continue;
        const QRectF o = m_doc->objectRect(r).normalized();
        xs << o.left() << o.right() << o.center().x();
    }
    if (const auto c = nearest(x, xs, snapThreshold())) {
        hit = true;
        // The guide is appended for painting; callers clear or trim the list.
        m_vGuides << *c;
        return *c;
    }
    hit = false;
    // With no candidate close enough, hit is false and the grid decides.
    return gridX(x);
}

double DesignView::snapY(double y, bool &hit)
{
    QList<double> ys;
    // Vertically, band tops and bottoms take the place of the printable area's sides.
    for (const BandPlacement &b : m_doc->layout().bands)
        ys << b.rect.top() << b.rect.bottom();
    for (const ObjectRef &r : m_doc->allObjects()) {
        if (m_doc->selection().contains(r))
            continue;
        const QRectF o = m_doc->objectRect(r).normalized();
        ys << o.top() << o.bottom() << o.center().y();
    }
    if (const auto c = nearest(y, ys, snapThreshold())) {
        hit = true;
        m_hGuides << *c;
        return *c;
    }
    hit = false;
    return gridY(y);
}

QPointF DesignView::snapMove(const QRectF &bounds, QPointF delta, bool snap)
{
    // Old guides are dropped first, so turning snapping off (or Alt) also removes them.
    m_vGuides.clear();
    m_hGuides.clear();
    if (!snap)
        return delta;
    // bounds is the selection's unmoved rectangle; b is where the raw delta would put it.
    const QRectF b = bounds.translated(delta);
    // Try the left, right and centre lines against the other objects; the grid decides
    // where none of them is close to anything.
    auto snapAxis = [&](const QList<double> &edges, bool vertical) {
        double bestShift = 0;
        std::optional<double> bestDistance;
        QList<double> guides;
        // Each edge is tried on its own; the guides each try adds are cut off again, and only
        // those of the closest hit are kept.
        for (double e : edges) {
            bool hit = false;
            QList<double> &list = vertical ? m_vGuides : m_hGuides;
            const int before = int(list.size());
            const double s = vertical ? snapX(e, hit) : snapY(e, hit);
            if (hit && (!bestDistance || std::abs(s - e) < *bestDistance)) {
                bestDistance = std::abs(s - e);
                bestShift = s - e;
                guides = list.mid(before);
            }
            list.resize(before);
        }
        (vertical ? m_vGuides : m_hGuides) = guides;
        if (bestDistance)
            return bestShift;
        // With no hit, the grid aligns the first edge (left or top): a left edge at 23.4 with grid
        // lines at 20 and 25 shifts by 1.6. The grid values snapX and snapY return for the other
        // edges are discarded.
        return (vertical ? gridX(edges.first()) : gridY(edges.first())) - edges.first();
    };
    delta.rx() += snapAxis({b.left(), b.right(), b.center().x()}, true);
    delta.ry() += snapAxis({b.top(), b.bottom(), b.center().y()}, false);
    return delta;
}

QRectF DesignView::resizedRect(QPointF delta, bool snap)
{
    m_vGuides.clear();
    m_hGuides.clear();
    const ObjectRef ref = m_doc->selection().first();
    // Starts from the stored rectangle, not the last preview, and delta is the total since the
    // press, so each move recomputes the whole size.
    QRectF r = m_doc->objectRect(ref);
    const int h = m_handle;
    // Corner handles move two edges and middle handles one, following the numbering of
    // handleRects; each moved edge snaps on its own, and its guides accumulate for painting.
    const bool left = h == 0 || h == 6 || h == 7;
    const bool right = h == 2 || h == 3 || h == 4;
    const bool top = h == 0 || h == 1 || h == 2;
    const bool bottom = h == 4 || h == 5 || h == 6;
    bool hit = false;
    auto sx = [&](double x) { return snap ? snapX(x, hit) : x; };
    auto sy = [&](double y) { return snap ? snapY(y, hit) : y; };
    if (left)
        r.setLeft(sx(r.left() + delta.x()));
    if (right)
        r.setRight(sx(r.right() + delta.x()));
    if (top)
        r.setTop(sy(r.top() + delta.y()));
    if (bottom)
        r.setBottom(sy(r.bottom() + delta.y()));
    // Dragged past the opposite edge, the object turns round (templates store a line from
    // its top-left to its bottom-right corner, so a line does the same).
    return r.normalized();
}

void DesignView::updateCursor(QPointF viewPoint)
{
    if (m_insertMode) {
        viewport()->setCursor(Qt::CrossCursor);
        return;
    }
    // Opposite corners share a diagonal cursor, and the middle handles show a vertical or
    // horizontal one.
    static const Qt::CursorShape handleCursors[8] = {
        Qt::SizeFDiagCursor, Qt::SizeVerCursor, Qt::SizeBDiagCursor, Qt::SizeHorCursor,
        Qt::SizeFDiagCursor, Qt::SizeVerCursor, Qt::SizeBDiagCursor, Qt::SizeHorCursor};
    // Priority: handle, then an object within 3 px, then a band's lower edge, otherwise the plain
    // arrow.
    const int h = handleAt(viewPoint);
    if (h >= 0)
        viewport()->setCursor(handleCursors[h]);
    else if (m_doc->objectAt(toPage(viewPoint), 3 / scale()))
        viewport()->setCursor(Qt::SizeAllCursor);
    else if (bandEdgeAt(viewPoint) >= 0)
        viewport()->setCursor(Qt::SplitVCursor);
    else
        viewport()->setCursor(Qt::ArrowCursor);
}

void DesignView::mousePressEvent(QMouseEvent *event)
{
    // Other buttons, and a report without pages, go to the scroll area unchanged.
    if (event->button() != Qt::LeftButton || m_doc->report()->layout().pages.empty()) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    const QPointF pos = event->position();
    const QPointF mm = toPage(pos);
    m_pressView = pos;
    m_pressPage = mm;
    // m_moved stays false until the pointer passes the drag distance, which separates a click from
    // a drag.
    m_moved = false;
    m_dragDelta = QPointF();
    m_clicked.reset();
    // Ctrl or Shift toggles objects in and out of the selection.
    const bool adding = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier);
    if (m_insertMode) {
        m_drag = Drag::Insert;
        m_dragRect = QRectF(QPointF(gridX(mm.x()), gridY(mm.y())), QSizeF());
    } else if ((m_handle = handleAt(pos)) >= 0) {
        m_drag = Drag::Resize;
        m_dragRect = m_doc->objectRect(m_doc->selection().first());
    } else if (const auto hit = m_doc->objectAt(mm, 3 / scale())) {
        QList<ObjectRef> sel = m_doc->selection();
        if (adding) {
            // Ctrl/Shift-click on a selected object removes it and starts no drag.
            if (sel.contains(*hit)) {
                sel.removeAll(*hit);
                m_doc->setSelection(sel);
                m_drag = Drag::None;
                return;
            }
            sel.append(*hit);
        } else if (!sel.contains(*hit)) {
            sel = {*hit};
        } else {
            // The whole selection stays so that a drag moves all of it; release without movement
            // then narrows the selection to this object.
            m_clicked = *hit; // a click without a drag selects it alone
        }
        m_doc->setSelection(sel);
        m_drag = Drag::Move;
    } else if ((m_band = bandEdgeAt(pos)) >= 0) {
        m_drag = Drag::BandHeight;
        // Starts at the current height, so the value is valid even before the first move.
        m_bandHeight = m_doc->bands()[size_t(m_band)]->height;
    } else {
        m_drag = Drag::Rubber;
        // A rubber band with Ctrl or Shift adds to the existing selection; otherwise it starts
        // empty.
        m_pressSelection = adding ? m_doc->selection() : QList<ObjectRef>();
        m_doc->setSelection(m_pressSelection);
        m_dragRect = QRectF(mm, mm);
    }
    viewport()->update();
}

void DesignView::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF pos = event->position();
    const QPointF mm = toPage(pos);
    // The pointer position is recorded and sent out on every move, so the rulers' markers and any
    // listener follow it even with no drag.
    m_pointer = mm;
    emit pointerMoved(mm);
    m_hRuler->update();
    m_vRuler->update();
    if (m_drag == Drag::None) {
        if (!m_doc->report()->layout().pages.empty())
            updateCursor(pos);
        return;
    }
    // Below the platform's drag distance nothing changes, so a plain click never nudges an object
    // by a fraction of a millimetre.
    if (!m_moved && (pos - m_pressView).manhattanLength() < QApplication::startDragDistance())
        return;
    m_moved = true;
    // Holding Alt suspends snapping for this move only.
    const bool snap = m_snap && !(event->modifiers() & Qt::AltModifier);
    // Total offset since the press in mm, not the step since the last move.
    const QPointF delta = mm - m_pressPage;
    switch (m_drag) {
    case Drag::Move:
        // Only the preview offset changes; the document is edited on release.
        m_dragDelta = snapMove(m_doc->selectionRect(), delta, snap);
        break;
    case Drag::Resize:
        m_dragRect = resizedRect(delta, snap);
        break;
    case Drag::Rubber: {
        // The selection is rebuilt from the press-time selection on each move, so objects the
        // rectangle leaves again drop out.
        m_dragRect = QRectF(m_pressPage, mm).normalized();
        QList<ObjectRef> sel = m_pressSelection;
        for (const ObjectRef &r : m_doc->objectsIn(m_dragRect))
            if (!sel.contains(r))
                sel.append(r);
        m_doc->setSelection(sel);
        break;
    }
    case Drag::BandHeight: {
        // Rounds the new absolute height, not the offset: with step 5, a height of 23 becomes 25;
        // the result is kept at 1 mm or more.
        double h = m_doc->bands()[size_t(m_band)]->height + delta.y();
        const double g = m_doc->settings().gridStep;
        if (snap && g > 0)
            h = std::round(h / g) * g;
        m_bandHeight = std::max(1.0, h);
        break;
    }
    case Drag::Insert: {
        // The start corner is always on the grid; the moving corner is gridded only while
        // snapping.
        const QPointF a(gridX(m_pressPage.x()), gridY(m_pressPage.y()));
        const QPointF b = snap ? QPointF(gridX(mm.x()), gridY(mm.y())) : mm;
        m_dragRect = QRectF(a, b).normalized();
        break;
    }
    case Drag::None:
        break;
    }
    viewport()->update();
}

void DesignView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || m_drag == Drag::None) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    // The drag mode is reset and the guides dropped before the document is edited.
    const Drag drag = std::exchange(m_drag, Drag::None);
    m_vGuides.clear();
    m_hGuides.clear();
    switch (drag) {
    case Drag::Move:
        // A drag that snapped back to its start makes no edit; a click without a drag on an
        // already selected object selects it alone.
        if (m_moved && !m_dragDelta.isNull())
            m_doc->moveSelection(m_dragDelta);
        else if (!m_moved && m_clicked)
            m_doc->setSelection({*m_clicked});
        break;
    case Drag::Resize:
        if (m_moved)
            m_doc->setObjectRects(m_doc->selection(), {m_dragRect}, QStringLiteral("调整大小"));
        break;
    case Drag::BandHeight:
        if (m_moved)
            m_doc->setBandHeight(m_band, m_bandHeight);
        break;
    case Drag::Insert: {
        // Only a drag of at least 1×1 mm counts as a size; otherwise an empty rectangle at the
        // gridded press point is sent with sized false. Insert mode ends after each insert.
        const bool sized = m_moved && m_dragRect.width() >= 1 && m_dragRect.height() >= 1;
        setInsertMode(false);
        emit insertRequested(sized ? m_dragRect : QRectF(m_dragRect.topLeft(), QSizeF()), sized);
        break;
    }
    case Drag::Rubber:
    case Drag::None:
        break;
    }
    m_dragDelta = QPointF();
    viewport()->update();
}

void DesignView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && m_doc->objectAt(toPage(event->position())))
        emit editRequested();
}

bool DesignView::event(QEvent *event)
{
    // Tab and Shift+Tab step through the objects (in stacking order, band by band) instead
    // of leaving the page.
    if (event->type() == QEvent::KeyPress) {
        // Tab is caught here because QWidget::event uses Tab for focus changes before
        // keyPressEvent sees it.
        auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)
            && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            const QList<ObjectRef> all = m_doc->allObjects();
            if (!all.isEmpty()) {
                const bool back = key->key() == Qt::Key_Backtab
                                  || (key->modifiers() & Qt::ShiftModifier);
                // Steps from the last selected object and wraps: with 5 objects, Shift+Tab from
                // index 0 gives (0 − 1 + 5) % 5 = 4. With nothing selected, Tab starts at the
                // first object and Shift+Tab at the last.
                const int current = m_doc->selection().isEmpty()
                                        ? -1
                                        : int(all.indexOf(m_doc->selection().last()));
                int next = current < 0 ? (back ? int(all.size()) - 1 : 0)
                                       : (current + (back ? -1 : 1) + int(all.size()))
                                             % int(all.size());
                m_doc->setSelection({all[next]});
            }
            // The key is consumed even with no objects, so focus stays on the page.
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

void DesignView::keyPressEvent(QKeyEvent *event)
{
    QPointF step;
    switch (event->key()) {
    case Qt::Key_Left: step = QPointF(-1, 0); break;
    case Qt::Key_Right: step = QPointF(1, 0); break;
    case Qt::Key_Up: step = QPointF(0, -1); break;
    case Qt::Key_Down: step = QPointF(0, 1); break;
    case Qt::Key_Escape:
        // Escape first leaves insert mode; only a second press clears the selection.
        if (m_insertMode)
            setInsertMode(false);
        else
            m_doc->setSelection({});
        return;
    default:
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    if (m_doc->selection().isEmpty())
        return;
    // Arrows step by the grid step (1 mm when the grid is off), or 5 mm with Shift; Ctrl turns the
    // step into a size change of the selection.
    const double grid = m_doc->settings().gridStep > 0 ? m_doc->settings().gridStep : 1.0;
    step *= (event->modifiers() & Qt::ShiftModifier) ? kLargeStep : grid;
    if (event->modifiers() & Qt::ControlModifier)
        m_doc->resizeSelection(QSizeF(step.x(), step.y()), kKeySizeMerge);
    else
        m_doc->moveSelection(step, kKeyMoveMerge);
}

void DesignView::wheelEvent(QWheelEvent *event)
{
    if (event->modifiers() & Qt::ControlModifier) {
        // One wheel notch is 120 units and scales the zoom by 1.25, so two notches give 1.5625.
        const double steps = event->angleDelta().y() / 120.0;
        if (steps != 0) {
            // Keep the point under the pointer where it is.
            const QPointF pos = event->position();
            const QPointF mm = toPage(pos);
            setZoom(m_zoom * std::pow(1.25, steps));
            // After zooming, the page point that was under the pointer has drifted; scrolling by
            // that drift brings it back, as far as the scroll ranges allow.
            const QPointF drift = toView(mm) - pos;
            horizontalScrollBar()->setValue(horizontalScrollBar()->value() + qRound(drift.x()));
            verticalScrollBar()->setValue(verticalScrollBar()->value() + qRound(drift.y()));
        }
        event->accept();
        return;
    }
    QAbstractScrollArea::wheelEvent(event);
}

void DesignView::dragEnterEvent(QDragEnterEvent *event)
{
    // Only the report-field format is accepted, so other drags show no drop target.
    if (event->mimeData()->hasFormat(QString::fromLatin1(kReportFieldMime)))
        event->acceptProposedAction();
}

void DesignView::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasFormat(QString::fromLatin1(kReportFieldMime)))
        event->acceptProposedAction();
}

void DesignView::dropEvent(QDropEvent *event)
{
    const QByteArray data = event->mimeData()->data(QString::fromLatin1(kReportFieldMime));
    const QStringList parts = QString::fromUtf8(data).split(u'\n');
    // The payload must be two non-empty lines; anything else is ignored without accepting the
    // drop.
    if (parts.size() != 2 || parts[0].isEmpty() || parts[1].isEmpty())
        return;
    event->acceptProposedAction();
    emit fieldDropped(parts[0], parts[1], toPage(event->position()));
}

void DesignView::paintEvent(QPaintEvent *)
{
    // Painting is layered in order: background, shadow, paper, grid, printable area, bands,
    // objects, outlines, selection, guides, then the rubber band or band-height preview on top.
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), QColor(0x8a, 0x8f, 0x99));
    if (m_doc->report()->layout().pages.empty())
        return;
    const ReportPage &page = m_doc->page();
    const double s = scale();
    auto view = [&](const QRectF &mm) {
        return QRectF(toView(mm.topLeft()), toView(mm.bottomRight()));
    };
    const QRectF paper = view(QRectF(QPointF(0, 0), contentSize()));
    p.fillRect(paper.translated(3, 3), QColor(0, 0, 0, 70));
    p.fillRect(paper, Qt::white);

    // Grid lines every 5 mm (across from the left margin, down from each band's top, as
    // objects snap), where they are far enough apart to help.
    const QRectF area = page.printableRect();
    // Grid lines appear only when 5 mm is at least 12 px, that is from about zoom 0.64 upward; the
    // 1e-6 keeps a line off the band's own right or bottom edge.
    if (s * 5 >= 12) {
        p.setPen(QPen(QColor(232, 236, 244), 0));
        for (const BandPlacement &b : m_doc->layout().bands) {
            const QRectF r = view(b.rect);
            for (double x = b.rect.left() + 5; x < b.rect.right() - 1e-6; x += 5) {
                const double vx = toView(QPointF(x, 0)).x();
                p.drawLine(QPointF(vx, r.top()), QPointF(vx, r.bottom()));
            }
            for (double y = b.rect.top() + 5; y < b.rect.bottom() - 1e-6; y += 5) {
                const double vy = toView(QPointF(0, y)).y();
                p.drawLine(QPointF(r.left(), vy), QPointF(r.right(), vy));
            }
        }
    }
    p.setPen(QPen(QColor(170, 170, 170), 0, Qt::DotLine));
    p.drawRect(view(area));

    // Bands: a tint, the lower edge that sizes them, the name and the dataset.
    QFont labelFont = font();
    labelFont.setPointSizeF(8);
    p.setFont(labelFont);
    const auto &bands = m_doc->layout().bands;
    for (int i = 0; i < int(bands.size()); ++i) {
        const BandPlacement &b = bands[size_t(i)];
        const QRectF r = view(b.rect);
        p.fillRect(r, bandTint(b.band->type));
        p.setPen(QPen(QColor(120, 144, 180), 0, Qt::DashLine));
        p.drawLine(r.bottomLeft(), r.bottomRight());
        QString label = b.band->name.isEmpty() ? bandTypeName(b.band->type)
                                               : bandTypeName(b.band->type) + u' ' + b.band->name;
        if (!b.band->dataset.isEmpty())
            label += QStringLiteral("：") + b.band->dataset;
        p.setPen(QColor(90, 110, 140));
        p.drawText(r.adjusted(2, 1, -3, 0), Qt::AlignRight | Qt::AlignTop, label);
    }

    // Objects, with a move or size in progress shown where it would put them.
    PreparedPage shown = m_doc->layout().page;
    const QList<ObjectRef> &sel = m_doc->selection();
    auto shownRect = [&](ObjectRef r) {
        if (m_drag == Drag::Move && m_moved)
            return m_doc->objectRect(r).translated(m_dragDelta);
        if (m_drag == Drag::Resize && m_moved && sel.size() == 1)
            return m_dragRect;
        return m_doc->objectRect(r);
    };
    for (const ObjectRef &r : sel)
        shown.objects[size_t(flatIndex(*m_doc, r))].rect = shownRect(r);
    renderPage(p, shown, toView(QPointF(0, 0)), s);

    // Outlines, so that empty texts and barcodes without data can be found and grabbed.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(QColor(160, 160, 160), 0, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    for (const PlacedObject &o : shown.objects) {
        // Lines get no outline box.
        if (o.source->kind() == ReportObject::Kind::Line)
            continue;
        p.drawRect(view(o.rect.normalized()));
        // A barcode with no data shows its symbology name upper-cased, so it can still be told
        // apart.
        if (o.source->kind() == ReportObject::Kind::Barcode && o.text.isEmpty()) {
            const auto &b = static_cast<const BarcodeObject &>(*o.source);
            p.drawText(view(o.rect.normalized()), Qt::AlignCenter, b.symbology.toUpper());
        }
    }

    // Selection and its handles.
    const QColor accent(25, 118, 210);
    for (const ObjectRef &r : sel) {
        p.setPen(QPen(accent, 0));
        const QRectF v = view(shownRect(r).normalized());
        p.drawRect(v.adjusted(-1, -1, 1, 1));
    }
    // Handles only for a single selection, matching handleAt.
    if (sel.size() == 1) {
        p.setPen(QPen(accent, 0));
        p.setBrush(Qt::white);
        for (const QRectF &h : handleRects(shownRect(sel.first())))
            p.drawRect(h);
        p.setBrush(Qt::NoBrush);
    }

    // Guides of the snap in progress.
    p.setPen(QPen(QColor(216, 27, 96), 0, Qt::DashLine));
    // Guides span the whole viewport, not just the paper.
    for (double x : std::as_const(m_vGuides)) {
        const double vx = toView(QPointF(x, 0)).x();
        p.drawLine(QPointF(vx, 0), QPointF(vx, viewport()->height()));
    }
    for (double y : std::as_const(m_hGuides)) {
        const double vy = toView(QPointF(0, y)).y();
        p.drawLine(QPointF(0, vy), QPointF(viewport()->width(), vy));
    }

    if (m_drag == Drag::Rubber || (m_drag == Drag::Insert && m_moved)) {
        p.setPen(QPen(accent, 0, Qt::DashLine));
        p.setBrush(QColor(25, 118, 210, 30));
        p.drawRect(view(m_dragRect));
    }
    if (m_drag == Drag::BandHeight && m_moved) {
        const QRectF b = m_doc->bandRect(m_band);
        // The preview line sits at the band's top plus the dragged height.
        const double y = toView(QPointF(0, b.top() + m_bandHeight)).y();
        p.setPen(QPen(QColor(216, 27, 96), 0, Qt::DashLine));
        p.drawLine(QPointF(toView(b.topLeft()).x(), y), QPointF(toView(b.topRight()).x(), y));
    }
}

DesignRuler::DesignRuler(DesignView *view, Qt::Orientation orientation)
    : QWidget(view), m_view(view), m_orientation(orientation)
{
    // The ruler is a child of the view; DesignView::resizeEvent sets its geometry.
    setObjectName(orientation == Qt::Horizontal ? QStringLiteral("horizontalRuler")
                                                : QStringLiteral("verticalRuler"));
}

void DesignRuler::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(245, 246, 248));
    const bool horizontal = m_orientation == Qt::Horizontal;
    const double s = m_view->scale();
    // Zero on the ruler is the page origin; the margin shows negative values.
    const QPointF origin = m_view->toView(QPointF(0, 0));
    const double start = horizontal ? origin.x() : origin.y();
    const int length = horizontal ? width() : height();
    QFont f = font();
    f.setPointSizeF(7);
    p.setFont(f);
    p.setPen(QColor(110, 110, 110));
    // Labels every 10 mm, or further apart when the zoom is small.
    int labelStep = 10;
    // Label spacing doubles until labels are at least 40 px apart: at zoom 0.5 (about 1.89 px/mm)
    // it goes 10, 20, 40 mm.
    while (labelStep * s < 40)
        labelStep *= 2;
    // The millimetre range that covers the ruler's length from the origin's position.
    const int first = int(std::floor(-start / s));
    const int last = int(std::ceil((length - start) / s));
    for (int mm = first; mm <= last; ++mm) {
        double tick = 0;
        // Ticks are half the thickness every 10 mm, 30 % every 5 mm from 2 px/mm, and 15 % every
        // millimetre from 4 px/mm; labels always fall on 10 mm ticks.
        if (mm % 10 == 0)
            tick = kThickness * 0.5;
        else if (mm % 5 == 0 && s >= 2)
            tick = kThickness * 0.3;
        else if (s >= 4)
            tick = kThickness * 0.15;
        if (tick == 0)
            continue;
        const double v = start + mm * s;
        if (horizontal)
            p.drawLine(QPointF(v, kThickness), QPointF(v, kThickness - tick));
        else
            p.drawLine(QPointF(kThickness, v), QPointF(kThickness - tick, v));
        if (mm % labelStep == 0) {
            const QString text = QString::number(mm);
            if (horizontal) {
                p.drawText(QPointF(v + 2, 9), text);
            } else {
                p.save();
                p.translate(9, v + 2);
                p.rotate(90);
                p.drawText(QPointF(0, 0), text);
                p.restore();
            }
        }
    }
    p.drawLine(horizontal ? QLineF(0, kThickness - 0.5, width(), kThickness - 0.5)
                          : QLineF(kThickness - 0.5, 0, kThickness - 0.5, height()));
    // The pointer marker is drawn only while the pointer's page x is not negative.
    if (m_view->m_pointer.x() >= 0) {
        const QPointF v = m_view->toView(m_view->m_pointer);
        p.setPen(QColor(216, 27, 96));
        if (horizontal)
            p.drawLine(QPointF(v.x(), 0), QPointF(v.x(), kThickness));
        else
            p.drawLine(QPointF(0, v.y()), QPointF(kThickness, v.y()));
    }
}

} // namespace kv
