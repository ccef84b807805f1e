#pragma once

#include "reportengine.h"
#include "reportmodel.h"

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <functional>
#include <memory>
#include <optional>

class QUndoStack;

namespace kv {

class Report;

/// Settings for reports made in the designer: what a new page and new objects start with.
struct DesignDefaults
{
    FontStyle defaultFont;          ///< Arial 10 pt
    double margin = 10;             ///< mm, all four sides of a new page
    int paperCode = 9;              ///< A4
    bool landscape = false;         ///< portrait
    QString templateExtension = QStringLiteral("fr3");
    double gridStep = 1.0;          ///< mm; objects snap to it when moved and sized
};

/// An object of the edited page: the band (its position in design order, see
/// DesignDocument::bands) and the object's position in that band's list (its stacking order).
struct ObjectRef
{
    int band = -1;
    int index = -1;
    bool operator==(const ObjectRef &) const = default;
    auto operator<=>(const ObjectRef &) const = default;
};

/// What one edit may change: the page, and the dataset and style lists it draws on.
struct DesignSnapshot
{
    ReportPage page;
    QStringList datasets;
    std::vector<ReportStyle> styles;
};

/// The page a designer edits, with selection, undo and saving. Every change goes through an
/// undoable command that records the page before and after it, so undoing all of them gives
/// back exactly the page as loaded.
class DesignDocument : public QObject
{
    Q_OBJECT
public:
    /// Edits the report's first page. An empty report gets a page made from `settings`
    /// with one data band, which reaches the file only when the user saves.
    explicit DesignDocument(Report *report, DesignDefaults settings = {},
                            QObject *parent = nullptr);
    ~DesignDocument() override;

    Report *report() const { return m_report; }
    const DesignDefaults &settings() const { return m_settings; }
    /// The edited page.
    ReportPage &page();
    const ReportPage &page() const;
    /// The page as the designer shows it (bands stacked, expressions unevaluated).
    const DesignLayout &layout() const { return m_layout; }
    /// The page's display list (the text list of PreparedReport::dump).
    QString dump() const;

    /// The bands in design order: titles, headers, data bands each followed by its details,
    /// footers; the same order as layout().bands.
    const std::vector<ReportBand *> &bands() const { return m_bands; }
    /// The band's rectangle in mm from the paper's top-left corner.
    QRectF bandRect(int band) const;
    /// The band a point falls into by its height on the page (the nearest at either end);
    /// -1 when the page has no bands.
    int bandAt(QPointF mm) const;

    /// The object, or nullptr for a reference that names none.
    ReportObject *object(ObjectRef ref) const;
    /// The object's rectangle in mm from the paper's top-left corner.
    QRectF objectRect(ObjectRef ref) const;
    /// Every object of the page, bands in design order, each band bottom to top of its stack.
    QList<ObjectRef> allObjects() const;
    /// The topmost object under a point; `tolerance` (mm) widens thin objects such as lines.
    std::optional<ObjectRef> objectAt(QPointF mm, double tolerance = 0) const;
    /// The objects whose rectangles lie inside `mm` or, with `touching`, meet it.
    QList<ObjectRef> objectsIn(const QRectF &mm, bool touching = false) const;

    /// The selected objects, first selected first.
    const QList<ObjectRef> &selection() const { return m_selection; }
    void setSelection(const QList<ObjectRef> &refs);
    /// The selection's bounding rectangle in page mm (empty when nothing is selected).
    QRectF selectionRect() const;

    // Edits. Each is one step of the undo stack; `mergeKey` >= 0 folds consecutive edits
    // with the same key and selection into one step (arrow keys, spin boxes).

    /// Moves the selection by `delta` mm; objects whose top edge lands in another band move
    /// into that band.
    void moveSelection(QPointF delta, int mergeKey = -1);
    /// Gives objects new page rectangles (mm); objects whose top edge lands in another band
    /// move into that band. The selection follows the objects.
    void setObjectRects(const QList<ObjectRef> &refs, const QList<QRectF> &rects,
                        const QString &what, int mergeKey = -1);
    /// Grows or shrinks each selected object by `delta` (width, height) in mm.
    void resizeSelection(QSizeF delta, int mergeKey = -1);
    /// Sets a band's height (mm, at least 1).
    void setBandHeight(int band, double height, int mergeKey = -1);
    /// Adds an object to a band at a page rectangle, names it and selects it; `dataset`, when
    /// given, joins the report's dataset list in the same step.
    ObjectRef insertObject(std::unique_ptr<ReportObject> object, int band, const QRectF &rect,
                           const QString &dataset = {});
    /// Applies `change` to every selected object (objects it does not concern are left as
    /// they are); one undo step called `what`.
    void editSelection(const QString &what, const std::function<void(ReportObject &)> &change,
                       int mergeKey = -1);
    void deleteSelection();
    /// Puts the selection on the clipboard as template text.
    void copySelection();
    void cutSelection();
    /// Adds the clipboard's objects to the band of the first selected object (else the first
    /// data band), shifted while they would cover an object of the same place.
    void paste();
    /// Copies the selection 2 mm down and right, in the same bands.
    void duplicateSelection();
    void bringToFront();
    void sendToBack();

    enum class Align { Left, HCenter, Right, Top, VCenter, Bottom };
    /// Aligns the selection to its first selected object.
    void align(Align how);
    /// Spaces three or more selected objects evenly between the outermost ones.
    void distribute(Qt::Orientation orientation);

    /// A unique name for a new object of the kind ("Memo3", "Line1", ...).
    QString uniqueName(ReportObject::Kind kind) const;

    QUndoStack *undoStack() const { return m_undo; }
    /// True when the page differs from the file's (there are unsaved edits).
    bool isModified() const;
    /// Writes the report to `path` (empty: the file it was loaded from) by writing a new file
    /// beside it and renaming it over the old one. Raises kv::Error; the edits stay.
    void save(const QString &path = {});
    /// Puts the page back as it was last loaded or saved (the user discarded the edits).
    void revert();

    /// Runs `change` on the live page as one undo step. Public for the panels of the window.
    void edit(const QString &what, const std::function<void()> &change, int mergeKey = -1);
    /// The edited state as it stands.
    DesignSnapshot snapshot() const;
    /// Puts a snapshot back (used by the undo commands).
    void restore(const DesignSnapshot &state, const QList<ObjectRef> &selection);
    /// Adds an alias to the report's dataset list unless it is there (part of the current edit).
    void useDataset(const QString &alias);

signals:
    /// The page changed (layout() is up to date).
    void changed();
    /// The selection changed.
    void selectionChanged();

private:
    void rebuild();
    std::pair<int, int> locate(const ReportObject *object) const;
    void addObjectsToBand(std::vector<std::unique_ptr<ReportObject>> objects, int band,
                          QList<ObjectRef> *added, bool avoidCovering);

    Report *m_report;
    DesignDefaults m_settings;
    int m_pageIndex = 0;
    DesignSnapshot m_saved;
    bool m_addedPage = false;
    DesignLayout m_layout;
    std::vector<ReportBand *> m_bands;
    QList<ObjectRef> m_selection;
    QUndoStack *m_undo;
};

/// The clipboard format of copied report objects.
inline constexpr char kReportObjectsMime[] = "application/x-kalvento-report-objects";
/// The drag format of a data field: text "alias\nFIELD".
inline constexpr char kReportFieldMime[] = "application/x-kalvento-report-field";

/// Reads an image file into a picture object (PNG and JPEG kept as they are, other formats
/// stored as PNG). Raises kv::Error when the file cannot be read or is not an image.
void readPictureFile(const QString &path, PictureObject &picture);

/// The expression a text shows for a field of an alias: [alias."FIELD"].
QString fieldExpression(const QString &alias, const QString &field);

} // namespace kv
