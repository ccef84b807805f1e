#pragma once

#include "designerdocument.h"

#include <QAbstractScrollArea>
#include <QPointer>

namespace kv {

class DesignRuler;

/// The page of the designer: paper, bands and objects at a zoom, with rulers in millimetres.
/// Selects with clicks and a rubber band (Ctrl or Shift add), moves and sizes objects with
/// the mouse and the arrow keys (Shift: larger steps, Ctrl: size instead of move), steps
/// through the objects with Tab, snaps to
/// the millimetre grid and to other objects' edges with guides, changes a band's height by
/// its lower edge, zooms with Ctrl+wheel and takes dropped data fields.
class DesignView : public QAbstractScrollArea
{
    Q_OBJECT
public:
    explicit DesignView(DesignDocument *doc, QWidget *parent = nullptr);

    /// Logical pixels per millimetre at the current zoom.
    double scale() const;
    double zoom() const { return m_zoom; }
    /// Sets the zoom (1.0 = actual size), between 0.25 and 8.
    void setZoom(double zoom);
    /// Zooms so the whole page fits the window.
    void fitPage();
    /// Zooms so the page's width fits the window.
    void fitWidth();
    /// Where a page point (mm) is in the viewport.
    QPointF toView(QPointF mm) const;
    /// The page point (mm) under a viewport point.
    QPointF toPage(QPointF viewPoint) const;

    /// Whether moves and sizes snap to the grid and to other objects.
    bool snapping() const { return m_snap; }
    void setSnapping(bool on) { m_snap = on; }
    /// Arms the next click (or drag) on the page to insert an object there; false disarms.
    void setInsertMode(bool on);
    bool insertMode() const { return m_insertMode; }

    /// The guides of the last snap (page mm): x of vertical, y of horizontal lines.
    const QList<double> &verticalGuides() const { return m_vGuides; }
    const QList<double> &horizontalGuides() const { return m_hGuides; }

signals:
    /// The pointer moved over the page (mm from the paper's top-left corner).
    void pointerMoved(QPointF mm);
    /// The user clicked (sized = false) or drew a rectangle for the object to insert (mm).
    void insertRequested(QRectF mm, bool sized);
    /// A data field was dropped at a page point.
    void fieldDropped(const QString &alias, const QString &field, QPointF mm);
    /// An object was double-clicked: its text should be edited.
    void editRequested();
    void zoomChanged(double zoom);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    enum class Drag { None, Move, Resize, Rubber, BandHeight, Insert };
    void updateScrollBars();
    QSizeF contentSize() const; ///< mm, the paper or the bands, whichever reaches further
    int handleAt(QPointF viewPoint) const;
    int bandEdgeAt(QPointF viewPoint) const;
    QList<QRectF> handleRects(const QRectF &mmRect) const;
    double snapThreshold() const; ///< mm
    QPointF snapMove(const QRectF &bounds, QPointF delta, bool snap);
    QRectF resizedRect(QPointF delta, bool snap);
    double snapX(double x, bool &hit);
    double snapY(double y, bool &hit);
    double gridX(double x) const;
    double gridY(double y) const;
    void updateCursor(QPointF viewPoint);

    DesignDocument *m_doc;
    DesignRuler *m_hRuler;
    DesignRuler *m_vRuler;
    double m_zoom = 1.0;
    bool m_snap = true;
    bool m_insertMode = false;

    Drag m_drag = Drag::None;
    QPointF m_pressView;    ///< viewport point of the press
    QPointF m_pressPage;    ///< page point of the press
    QPointF m_dragDelta;    ///< mm, snapped, of a move in progress
    QRectF m_dragRect;      ///< mm, of a resize, rubber band or insertion in progress
    int m_handle = -1;      ///< 0..7 clockwise from the top-left corner
    int m_band = -1;        ///< band whose height is being dragged
    double m_bandHeight = 0;
    QList<ObjectRef> m_pressSelection;
    std::optional<ObjectRef> m_clicked; ///< object pressed without modifiers in a selection
    bool m_moved = false;
    QList<double> m_vGuides;
    QList<double> m_hGuides;
    QPointF m_pointer = {-1, -1}; ///< mm, for the rulers

    friend class DesignRuler;
};

/// A ruler in millimetres along one edge of the designer's page, marking the pointer.
class DesignRuler : public QWidget
{
    Q_OBJECT
public:
    DesignRuler(DesignView *view, Qt::Orientation orientation);
    static constexpr int kThickness = 22;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    DesignView *m_view;
    Qt::Orientation m_orientation;
};

} // namespace kv
