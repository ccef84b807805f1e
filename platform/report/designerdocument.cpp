/*
 * Keeps one report page editable with undo and redo. rebuild() flattens the page's bands into
 * m_bands in the order the design layout draws them, so an ObjectRef (band index, object index)
 * addresses one object. Every change goes through edit(), which takes a snapshot of page, datasets
 * and styles before and after the change and pushes a PageCommand, or nothing when the edit
 * changed nothing. The undo stack's clean state marks what was last saved. Copy and paste carry
 * objects as a serialized one-band template under their own MIME type.
 */
#include "designerdocument.h"

#include "kverror.h"
#include "report.h"
#include "templatefile.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>
#include <QSet>
#include <QUndoCommand>
#include <QUndoStack>

#include <algorithm>

namespace kv {

namespace {

/// One undoable edit: the page and the selection before and after it.
class PageCommand : public QUndoCommand
{
public:
    // Keeps whole snapshots rather than deltas, so undo and redo replace the page wholesale and
    // stay correct whatever the change did.
    PageCommand(DesignDocument *doc, const QString &text, DesignSnapshot before,
                QList<ObjectRef> selectionBefore, DesignSnapshot after,
                QList<ObjectRef> selectionAfter, int mergeKey)
        : QUndoCommand(text), m_doc(doc), m_before(std::move(before)),
          m_after(std::move(after)), m_selectionBefore(std::move(selectionBefore)),
          m_selectionAfter(std::move(selectionAfter)), m_key(mergeKey)
    {
    }

    // QUndoStack calls mergeWith only when this id equals the previous command's id and is not -1,
    // so callers pick a key to fold repeated steps, such as a drag, into one.
    int id() const override { return m_key; }

    bool mergeWith(const QUndoCommand *other) override
    {
        const auto *o = static_cast<const PageCommand *>(other);
        // A merge happens only when the new step starts from the selection this one ended with.
        // Steps on different objects under the same key stay separate undo steps.
        if (o->m_key != m_key || o->m_selectionBefore != m_selectionAfter)
            return false;
        // The merged command keeps its own before state and takes the other's after state, so one
        // undo reverts the whole series.
        m_after = o->m_after;
        m_selectionAfter = o->m_selectionAfter;
        return true;
    }

    // QUndoStack::push calls redo at once. That first call is skipped because edit() has already
    // applied the change; later redos restore the after state.
    void redo() override
    {
        // The edit is already on the page when the command is pushed.
        if (m_applied) {
            m_applied = false;
            return;
        }
        m_doc->restore(m_after, m_selectionAfter);
    }

    void undo() override { m_doc->restore(m_before, m_selectionBefore); }

private:
    DesignDocument *m_doc;
    DesignSnapshot m_before;
    DesignSnapshot m_after;
    QList<ObjectRef> m_selectionBefore;
    QList<ObjectRef> m_selectionAfter;
    int m_key;
    bool m_applied = true;
};

// Kinds without a case fall back to the generic prefix.
QString namePrefix(ReportObject::Kind kind)
{
    switch (kind) {
    case ReportObject::Kind::Text: return QStringLiteral("Memo");
    case ReportObject::Kind::Line: return QStringLiteral("Line");
    case ReportObject::Kind::Picture: return QStringLiteral("Picture");
    case ReportObject::Kind::Barcode: return QStringLiteral("BarCode");
    }
    return QStringLiteral("Object");
}

// Names are lowercased and detail bands are walked recursively, so uniqueName compares names
// case-insensitively across nested bands.
void collectNames(const ReportBand &band, QSet<QString> &names)
{
    for (const auto &o : band.objects)
        names.insert(o->name.toLower());
    for (const ReportBand &d : band.details)
        collectNames(d, names);
}

bool sameObject(const ReportObject &a, const ReportObject &b)
{
    // A kind mismatch returns early, which makes the static_casts below valid.
    if (a.kind() != b.kind() || a.name != b.name || a.rect != b.rect)
        return false;
    switch (a.kind()) {
    case ReportObject::Kind::Text: {
        const auto &x = static_cast<const TextObject &>(a);
        const auto &y = static_cast<const TextObject &>(b);
        return x.text == y.text && x.styleName == y.styleName && x.font == y.font
               && x.color == y.color && x.fill == y.fill && x.hAlign == y.hAlign
               && x.vAlign == y.vAlign && x.frame == y.frame && x.wordWrap == y.wordWrap
               && x.allowExpressions == y.allowExpressions;
    }
    case ReportObject::Kind::Line: {
        const auto &x = static_cast<const LineObject &>(a);
        const auto &y = static_cast<const LineObject &>(b);
        return x.width == y.width && x.color == y.color;
    }
    case ReportObject::Kind::Picture: {
        const auto &x = static_cast<const PictureObject &>(a);
        const auto &y = static_cast<const PictureObject &>(b);
        return x.data == y.data && x.format == y.format && x.keepAspect == y.keepAspect;
    }
    case ReportObject::Kind::Barcode: {
        const auto &x = static_cast<const BarcodeObject &>(a);
        const auto &y = static_cast<const BarcodeObject &>(b);
        return x.symbology == y.symbology && x.expression == y.expression
               && x.errorLevel == y.errorLevel && x.quietZone == y.quietZone
               && x.pixelSize == y.pixelSize && x.showText == y.showText
               && x.fixedSize == y.fixedSize && x.color == y.color
               && x.background == y.background;
    }
    }
    // Reached only for kinds the switch has no case for.
    return false;
}

bool sameBand(const ReportBand &a, const ReportBand &b)
{
    // Bands and objects are compared in order, so reordering objects (bring to front) counts as a
    // change even when every object is the same.
    if (a.type != b.type || a.name != b.name || a.height != b.height || a.dataset != b.dataset
        || a.currentRecordOnly != b.currentRecordOnly || a.rowCount != b.rowCount
        || a.objects.size() != b.objects.size() || a.details.size() != b.details.size())
        return false;
    for (size_t i = 0; i < a.objects.size(); ++i) {
        if (!sameObject(*a.objects[i], *b.objects[i]))
            return false;
    }
    for (size_t i = 0; i < a.details.size(); ++i) {
        if (!sameBand(a.details[i], b.details[i]))
            return false;
    }
    return true;
}

/// Whether an edit changed nothing the designer edits (bands, objects, datasets, styles).
bool sameState(const DesignSnapshot &a, const DesignSnapshot &b)
{
    // Datasets are compared as lists; styles are compared by count only, so adding a style (as
    // paste can) registers as a change. Page settings outside the bands are not compared.
    if (a.datasets != b.datasets || a.styles.size() != b.styles.size()
        || a.page.bands.size() != b.page.bands.size())
        return false;
    for (size_t i = 0; i < a.page.bands.size(); ++i) {
        if (!sameBand(a.page.bands[i], b.page.bands[i]))
            return false;
    }
    return true;
}

} // namespace

// The file is decoded from memory, so the format comes from its content and not its extension. PNG
// and JPEG bytes are kept as they are; other formats are re-encoded as PNG. picture is assigned
// only after every check has passed, so it is unchanged when an Error is thrown.
void readPictureFile(const QString &path, PictureObject &picture)
{
    constexpr qint64 kMaxPicture = 32 * 1024 * 1024;
    QFile file(path);
    const QString shown = QDir::toNativeSeparators(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("无法打开图片文件“%1”：%2").arg(shown, file.errorString()));
    // The size check runs before readAll, so an oversized file is never loaded into memory.
    if (file.size() > kMaxPicture)
        throw Error(QStringLiteral("图片文件“%1”太大（超过32 MB）。").arg(shown));
    const QByteArray data = file.readAll();
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QByteArray format = reader.format().toLower();
    QImage image = reader.read();
    if (image.isNull())
        throw Error(QStringLiteral("“%1”不是可读的图片文件。").arg(shown));
    // The reader can report either "jpeg" or "jpg"; both are stored as "jpeg".
    if (format == "png" || format == "jpeg" || format == "jpg") {
        picture.data = data;
        picture.format = format == "png" ? QStringLiteral("png") : QStringLiteral("jpeg");
    } else {
        QByteArray png;
        QBuffer out(&png);
        out.open(QIODevice::WriteOnly);
        image.save(&out, "PNG");
        picture.data = png;
        picture.format = QStringLiteral("png");
    }
    picture.image = image;
}

QString fieldExpression(const QString &alias, const QString &field)
{
    // For example, alias Orders and field Total give [Orders."Total"].
    return QStringLiteral("[%1.\"%2\"]").arg(alias, field);
}

DesignDocument::DesignDocument(Report *report, DesignDefaults settings, QObject *parent)
    : QObject(parent), m_report(report), m_settings(std::move(settings)),
      m_undo(new QUndoStack(this))
{
    // The blank page takes its paper, orientation and margins from the settings and holds one data
    // band 30 mm high.
    if (m_report->layout().pages.empty()) {
        // An empty report (a template that was missing) gets a blank page to draw on.
        ReportPage p;
        p.name = QStringLiteral("Page1");
        p.paperCode = m_settings.paperCode;
        const QSizeF size = paperSizeForCode(m_settings.paperCode);
        // An unknown paper code leaves the page's default width and height.
        if (size.isValid()) {
            p.width = size.width();
            p.height = size.height();
        }
        p.landscape = m_settings.landscape;
        p.leftMargin = p.topMargin = p.rightMargin = p.bottomMargin = m_settings.margin;
        ReportBand band;
        band.type = BandType::MasterData;
        band.name = QStringLiteral("MasterData1");
        band.height = 30;
        p.bands.push_back(std::move(band));
        m_report->layout().pages.push_back(std::move(p));
        // Lets revert() remove the page again when the user never saved.
        m_addedPage = true;
    }
    // Revert goes back to this baseline; it already includes any blank page added above.
    m_saved = snapshot();
    // Steps beyond 1000 are dropped from the bottom of the stack.
    m_undo->setUndoLimit(1000);
    rebuild();
    // Undoing back to the saved state emits changed too, so the modified indicator follows the
    // clean state and not just pushes.
    connect(m_undo, &QUndoStack::cleanChanged, this, [this] { emit changed(); });
}

DesignDocument::~DesignDocument() = default;

ReportPage &DesignDocument::page()
{
    return m_report->layout().pages[size_t(m_pageIndex)];
}

const ReportPage &DesignDocument::page() const
{
    return m_report->layout().pages[size_t(m_pageIndex)];
}

// Serializes the computed design layout of the current page through PreparedReport's dump, which
// gives a text form of what the designer shows.
QString DesignDocument::dump() const
{
    PreparedReport r;
    r.pages.push_back(m_layout.page);
    return r.dump();
}

// The bands are collected in the order report title, page header, data bands with their details
// depth-first, then page footer. That order must match designLayout's band list, which the assert
// checks. Bands of any other type are left out of m_bands.
void DesignDocument::rebuild()
{
    m_layout = designLayout(m_report->layout(), m_pageIndex);
    m_bands.clear();
    // std::function lets the lambda call itself for nested detail bands.
    std::function<void(ReportBand &)> collect = [&](ReportBand &b) {
        m_bands.push_back(&b);
        for (ReportBand &d : b.details)
            collect(d);
    };
    ReportPage &p = page();
    for (BandType type : {BandType::ReportTitle, BandType::PageHeader}) {
        for (ReportBand &b : p.bands) {
            if (b.type == type)
                collect(b);
        }
    }
    for (ReportBand &b : p.bands) {
        if (b.isData())
            collect(b);
    }
    for (ReportBand &b : p.bands) {
        if (b.type == BandType::PageFooter)
            collect(b);
    }
    Q_ASSERT(m_bands.size() == m_layout.bands.size());
    QList<ObjectRef> valid;
    // Refs are indices, so this drops only refs that are out of range after the change. A ref
    // still in range may now name a different object, which is why editors re-find objects by
    // pointer.
    for (const ObjectRef &r : std::as_const(m_selection)) {
        if (object(r))
            valid.append(r);
    }
    m_selection = valid;
}

QRectF DesignDocument::bandRect(int band) const
{
    if (band < 0 || band >= int(m_layout.bands.size()))
        return {};
    return m_layout.bands[size_t(band)].rect;
}

// Returns the first band whose bottom lies below the point. A point above every band falls into
// band 0 and one below them all into the last band, so -1 means only that there are no bands. With
// band bottoms at 20 and 50, y = 30 and y = 80 both give band 1.
int DesignDocument::bandAt(QPointF mm) const
{
    const int count = int(m_layout.bands.size());
    if (count == 0)
        return -1;
    for (int i = 0; i < count; ++i) {
        if (mm.y() < m_layout.bands[size_t(i)].rect.bottom())
            return i;
    }
    return count - 1;
}

// Returns null for any out-of-range ref. The pointers in m_bands point into the page and are
// refreshed by rebuild() after restore replaces the page.
ReportObject *DesignDocument::object(ObjectRef ref) const
{
    if (ref.band < 0 || ref.band >= int(m_bands.size()))
        return nullptr;
    const auto &objects = m_bands[size_t(ref.band)]->objects;
    if (ref.index < 0 || ref.index >= int(objects.size()))
        return nullptr;
    return objects[size_t(ref.index)].get();
}

QRectF DesignDocument::objectRect(ObjectRef ref) const
{
    const ReportObject *o = object(ref);
    // Object rects are stored relative to their band; this gives page millimetres.
    return o ? o->rect.translated(bandRect(ref.band).topLeft()) : QRectF();
}

QList<ObjectRef> DesignDocument::allObjects() const
{
    QList<ObjectRef> all;
    // Band order, then draw order within each band.
    for (int b = 0; b < int(m_bands.size()); ++b) {
        for (int i = 0; i < int(m_bands[size_t(b)]->objects.size()); ++i)
            all.append({b, i});
    }
    return all;
}

std::optional<ObjectRef> DesignDocument::objectAt(QPointF mm, double tolerance) const
{
    const QList<ObjectRef> all = allObjects();
    // The walk runs in reverse so the object drawn last (topmost) wins. Normalizing handles rects
    // drawn backwards, and the tolerance lets thin lines be hit.
    for (auto it = all.crbegin(); it != all.crend(); ++it) {
        const QRectF r = objectRect(*it).normalized().adjusted(-tolerance, -tolerance,
                                                                tolerance, tolerance);
        if (r.contains(mm))
            return *it;
    }
    return std::nullopt;
}

QList<ObjectRef> DesignDocument::objectsIn(const QRectF &mm, bool touching) const
{
    QList<ObjectRef> found;
    const QRectF area = mm.normalized();
    for (const ObjectRef &r : allObjects()) {
        const QRectF o = objectRect(r).normalized();
        // inside means fully enclosed; meets means any overlap, edges included.
        const bool inside = area.left() <= o.left() && area.top() <= o.top()
                            && o.right() <= area.right() && o.bottom() <= area.bottom();
        const bool meets = o.left() <= area.right() && area.left() <= o.right()
                           && o.top() <= area.bottom() && area.top() <= o.bottom();
        if (touching ? meets : inside)
            found.append(r);
    }
    return found;
}

void DesignDocument::setSelection(const QList<ObjectRef> &refs)
{
    QList<ObjectRef> valid;
    for (const ObjectRef &r : refs) {
        // Invalid refs and duplicates are dropped; the signal fires only when the cleaned list
        // differs.
        if (object(r) && !valid.contains(r))
            valid.append(r);
    }
    if (valid == m_selection)
        return;
    m_selection = valid;
    emit selectionChanged();
}

QRectF DesignDocument::selectionRect() const
{
    QRectF r;
    for (const ObjectRef &ref : m_selection) {
        const QRectF o = objectRect(ref).normalized();
        // Returns a null rect when nothing is selected.
        r = r.isNull() ? o : r.united(o);
    }
    return r;
}

// Finds an object by pointer, or (-1, -1). Used to recover refs after a change has renumbered
// objects.
std::pair<int, int> DesignDocument::locate(const ReportObject *object) const
{
    for (int b = 0; b < int(m_bands.size()); ++b) {
        const auto &objects = m_bands[size_t(b)]->objects;
        for (int i = 0; i < int(objects.size()); ++i) {
            if (objects[size_t(i)].get() == object)
                return {b, i};
        }
    }
    return {-1, -1};
}

// change() runs against the live report. rebuild() runs before the after snapshot so layout and
// selection match the new page. mergeKey passes through to PageCommand::id.
void DesignDocument::edit(const QString &what, const std::function<void()> &change, int mergeKey)
{
    DesignSnapshot before = snapshot();
    const QList<ObjectRef> selectionBefore = m_selection;
    change();
    rebuild();
    DesignSnapshot after = snapshot();
    if (sameState(before, after)) {
        // Nothing changed (a value entered again, an object moved by nothing): no undo step.
        if (m_selection != selectionBefore)
            emit selectionChanged();
        return;
    }
    m_undo->push(new PageCommand(this, what, std::move(before), selectionBefore,
                                 std::move(after), m_selection, mergeKey));
    emit changed();
    if (m_selection != selectionBefore)
        emit selectionChanged();
}

DesignSnapshot DesignDocument::snapshot() const
{
    // Datasets and styles are report-wide, so they are kept alongside the page for undo.
    return {page(), m_report->layout().datasets, m_report->layout().styles};
}

void DesignDocument::useDataset(const QString &alias)
{
    QStringList &list = m_report->layout().datasets;
    for (const QString &a : std::as_const(list)) {
        // The comparison is case-insensitive, so an alias already listed in another case is not
        // added again.
        if (a.compare(alias, Qt::CaseInsensitive) == 0)
            return;
    }
    list.append(alias);
}

void DesignDocument::restore(const DesignSnapshot &state, const QList<ObjectRef> &selection)
{
    // The whole page is replaced, so rebuild() must follow to re-point m_bands. Both signals
    // always fire, even when nothing visible changed.
    page() = state.page;
    m_report->layout().datasets = state.datasets;
    m_report->layout().styles = state.styles;
    m_selection = selection;
    rebuild();
    emit changed();
    emit selectionChanged();
}

// Rects are in page millimetres. Nothing happens when the lists are empty or differ in length.
void DesignDocument::setObjectRects(const QList<ObjectRef> &refs, const QList<QRectF> &rects,
                                    const QString &what, int mergeKey)
{
    if (refs.isEmpty() || refs.size() != rects.size())
        return;
    edit(what, [&] {
        // The selection is kept as pointers because moving objects between bands changes their
        // indices.
        std::vector<ReportObject *> selected;
        for (const ObjectRef &r : std::as_const(m_selection))
            selected.push_back(object(r));
        // Moving an object out of a band renumbers the band's others: find them all first.
        std::vector<ReportObject *> targets;
        for (const ObjectRef &r : refs)
            targets.push_back(object(r));
        for (int i = 0; i < refs.size(); ++i) {
            ReportObject *o = targets[size_t(i)];
            if (!o)
                continue;
            const QRectF r = rects[i];
            const int from = locate(o).first;
            // An object belongs to the band its top edge lies in.
            int to = bandAt(QPointF(r.left(), std::min(r.top(), r.bottom()) + 1e-6));
            // Only when there are no bands at all.
            if (to < 0)
                to = from;
            o->rect = r.translated(-bandRect(to).topLeft());
            // An object that changes band is appended to its new band, so it draws on top there.
            if (to != from) {
                auto &src = m_bands[size_t(from)]->objects;
                auto it = std::find_if(src.begin(), src.end(),
                                       [o](const auto &p) { return p.get() == o; });
                std::unique_ptr<ReportObject> owned = std::move(*it);
                src.erase(it);
                m_bands[size_t(to)]->objects.push_back(std::move(owned));
            }
        }
        QList<ObjectRef> sel;
        for (ReportObject *o : selected) {
            const auto [b, i] = locate(o);
            if (b >= 0)
                sel.append({b, i});
        }
        m_selection = sel;
    }, mergeKey);
}

void DesignDocument::moveSelection(QPointF delta, int mergeKey)
{
    QList<QRectF> rects;
    for (const ObjectRef &r : m_selection)
        rects.append(objectRect(r).translated(delta));
    setObjectRects(m_selection, rects, QStringLiteral("移动"), mergeKey);
}

void DesignDocument::resizeSelection(QSizeF delta, int mergeKey)
{
    QList<QRectF> rects;
    for (const ObjectRef &r : m_selection) {
        QRectF rect = objectRect(r);
        // The top-left corner stays put; width and height are clamped at zero.
        rect.setWidth(std::max(0.0, rect.width() + delta.width()));
        rect.setHeight(std::max(0.0, rect.height() + delta.height()));
        rects.append(rect);
    }
    setObjectRects(m_selection, rects, QStringLiteral("调整大小"), mergeKey);
}

void DesignDocument::setBandHeight(int band, double height, int mergeKey)
{
    if (band < 0 || band >= int(m_bands.size()))
        return;
    // Bands are at least 1 mm high; an unchanged height pushes no undo step.
    height = std::max(1.0, height);
    if (qFuzzyCompare(m_bands[size_t(band)]->height, height))
        return;
    edit(QStringLiteral("调整区域高度"), [&] { m_bands[size_t(band)]->height = height; },
         mergeKey);
}

// Searches every page, case-insensitively, for the first free number: with Memo1 and memo2
// present, a text becomes Memo3.
QString DesignDocument::uniqueName(ReportObject::Kind kind) const
{
    QSet<QString> names;
    for (const ReportPage &p : m_report->layout().pages) {
        for (const ReportBand &b : p.bands)
            collectNames(b, names);
    }
    const QString prefix = namePrefix(kind);
    for (int n = 1;; ++n) {
        const QString name = prefix + QString::number(n);
        if (!names.contains(name.toLower()))
            return name;
    }
}

// rect is in page millimetres. An invalid band or a null object returns a default ObjectRef and
// changes nothing. A non-empty dataset is added to the report's datasets in the same undo step.
ObjectRef DesignDocument::insertObject(std::unique_ptr<ReportObject> object, int band,
                                       const QRectF &rect, const QString &dataset)
{
    if (band < 0 || band >= int(m_bands.size()) || !object)
        return {};
    edit(QStringLiteral("插入对象"), [&] {
        if (!dataset.isEmpty())
            useDataset(dataset);
        if (object->name.isEmpty())
            object->name = uniqueName(object->kind());
        object->rect = rect.translated(-bandRect(band).topLeft());
        auto &objects = m_bands[size_t(band)]->objects;
        objects.push_back(std::move(object));
        m_selection = {ObjectRef{band, int(objects.size()) - 1}};
    });
    return m_selection.value(0);
}

void DesignDocument::editSelection(const QString &what,
                                   const std::function<void(ReportObject &)> &change, int mergeKey)
{
    // An empty selection returns before edit(), so no undo step is attempted.
    if (m_selection.isEmpty())
        return;
    edit(what, [&] {
        for (const ObjectRef &r : std::as_const(m_selection)) {
            if (ReportObject *o = object(r))
                change(*o);
        }
    }, mergeKey);
}

void DesignDocument::deleteSelection()
{
    if (m_selection.isEmpty())
        return;
    edit(QStringLiteral("删除"), [&] {
        // Pointers are gathered first, because erasing shifts the indices the refs hold.
        std::vector<ReportObject *> doomed;
        for (const ObjectRef &r : std::as_const(m_selection))
            doomed.push_back(object(r));
        for (ReportBand *b : m_bands) {
            std::erase_if(b->objects, [&](const auto &p) {
                return std::find(doomed.begin(), doomed.end(), p.get()) != doomed.end();
            });
        }
        m_selection.clear();
    });
}

void DesignDocument::copySelection()
{
    if (m_selection.isEmpty())
        return;
    // The objects go on the clipboard as a template of one band, placed relative to the
    // first selected object's band, so they paste in the same arrangement.
    const QRectF first = bandRect(m_selection.first().band);
    ReportTemplate clip;
    // The report's styles go along so a pasted text can bring the style it names.
    clip.styles = m_report->layout().styles;
    ReportPage p;
    p.paperCode = 256;
    p.width = p.height = 5000;
    p.leftMargin = p.topMargin = p.rightMargin = p.bottomMargin = 0;
    ReportBand band;
    band.type = BandType::MasterData;
    band.height = 5000;
    for (const ObjectRef &r : m_selection) {
        auto copy = object(r)->clone();
        copy->rect = objectRect(r).translated(-first.topLeft());
        band.objects.push_back(std::move(copy));
    }
    p.bands.push_back(std::move(band));
    clip.pages.push_back(std::move(p));
    auto *mime = new QMimeData;
    mime->setData(QString::fromLatin1(kReportObjectsMime), writeTemplate(clip));
    QGuiApplication::clipboard()->setMimeData(mime);
}

void DesignDocument::cutSelection()
{
    copySelection();
    // The delete is its own undo step; the clipboard keeps the objects after an undo.
    deleteSelection();
}

// band must be a valid index. Every object is renamed with uniqueName, and its ref is appended to
// added in insertion order.
void DesignDocument::addObjectsToBand(std::vector<std::unique_ptr<ReportObject>> objects,
                                      int band, QList<ObjectRef> *added, bool avoidCovering)
{
    auto &target = m_bands[size_t(band)]->objects;
    QPointF shift;
    if (avoidCovering) {
        // Shift the whole group while any of it would lie exactly on an object already there.
        for (int guard = 0; guard < 100; ++guard) {
            const bool covers = std::any_of(objects.begin(), objects.end(), [&](const auto &o) {
                return std::any_of(target.begin(), target.end(), [&](const auto &t) {
                    // Only an exact rect match counts; a partial overlap does not trigger a shift.
                    // After at most 100 steps of 2 mm the group is placed wherever it is.
                    return t->rect == o->rect.translated(shift);
                });
            });
            if (!covers)
                break;
            shift += QPointF(2, 2);
        }
    }
    for (auto &o : objects) {
        o->rect.translate(shift);
        o->name = uniqueName(o->kind());
        target.push_back(std::move(o));
        added->append({band, int(target.size()) - 1});
    }
}

void DesignDocument::paste()
{
    const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
    // Returns early when the clipboard holds no objects or the page has no bands.
    if (!mime || !mime->hasFormat(QString::fromLatin1(kReportObjectsMime)) || m_bands.empty())
        return;
    ReportTemplate clip;
    try {
        clip = readTemplate(mime->data(QString::fromLatin1(kReportObjectsMime)));
    } catch (const Error &) {
        return; // not ours after all: nothing to paste
    }
    if (clip.pages.empty() || clip.pages[0].bands.empty())
        return;
    // Target band: the first selected object's band, else the first data band, else band 0. All
    // pasted objects go into that one band.
    int band = m_selection.isEmpty() ? -1 : m_selection.first().band;
    if (band < 0) {
        for (int i = 0; i < int(m_bands.size()); ++i) {
            if (m_bands[size_t(i)]->isData()) {
                band = i;
                break;
            }
        }
    }
    if (band < 0)
        band = 0;
    edit(QStringLiteral("粘贴"), [&] {
        // A pasted text may name a style this report does not have.
        for (const ReportStyle &s : clip.styles) {
            // A style whose name the report already has keeps the report's version.
            if (!m_report->layout().style(s.name))
                m_report->layout().styles.push_back(s);
        }
        QList<ObjectRef> added;
        addObjectsToBand(std::move(clip.pages[0].bands[0].objects), band, &added, true);
        m_selection = added;
    });
}

void DesignDocument::duplicateSelection()
{
    if (m_selection.isEmpty())
        return;
    edit(QStringLiteral("复制对象"), [&] {
        std::vector<std::pair<int, std::unique_ptr<ReportObject>>> pending;
        for (const ObjectRef &r : std::as_const(m_selection)) {
            auto copy = object(r)->clone();
            // Each copy moves 2 mm right and down inside its own band, without the covering check
            // paste uses.
            copy->rect.translate(2, 2);
            pending.emplace_back(r.band, std::move(copy));
        }
        QList<ObjectRef> added;
        for (auto &[band, o] : pending) {
            std::vector<std::unique_ptr<ReportObject>> one;
            one.push_back(std::move(o));
            addObjectsToBand(std::move(one), band, &added, false);
        }
        m_selection = added;
    });
}

void DesignDocument::bringToFront()
{
    if (m_selection.isEmpty())
        return;
    edit(QStringLiteral("置于顶层"), [&] {
        std::vector<ReportObject *> selected;
        for (const ObjectRef &r : std::as_const(m_selection))
            selected.push_back(object(r));
        for (ReportBand *b : m_bands) {
            // The stable partition keeps relative order and moves the selected objects to the end
            // of their band, where they draw last; objects never change band.
            std::stable_partition(b->objects.begin(), b->objects.end(), [&](const auto &p) {
                return std::find(selected.begin(), selected.end(), p.get()) == selected.end();
            });
        }
        m_selection.clear();
        for (ReportObject *o : selected) {
            const auto [b, i] = locate(o);
            m_selection.append({b, i});
        }
    });
}

void DesignDocument::sendToBack()
{
    if (m_selection.isEmpty())
        return;
    edit(QStringLiteral("置于底层"), [&] {
        std::vector<ReportObject *> selected;
        for (const ObjectRef &r : std::as_const(m_selection))
            selected.push_back(object(r));
        for (ReportBand *b : m_bands) {
            // The mirror of bringToFront: selected objects move to the start of their band and
            // draw first.
            std::stable_partition(b->objects.begin(), b->objects.end(), [&](const auto &p) {
                return std::find(selected.begin(), selected.end(), p.get()) != selected.end();
            });
        }
        m_selection.clear();
        for (ReportObject *o : selected) {
            const auto [b, i] = locate(o);
            m_selection.append({b, i});
        }
    });
}

void DesignDocument::align(Align how)
{
    if (m_selection.size() < 2)
        return;
    // The first selected object is the anchor and does not move, so at least two objects are
    // needed.
    const QRectF anchor = objectRect(m_selection.first());
    QList<ObjectRef> refs;
    QList<QRectF> rects;
    for (const ObjectRef &r : m_selection.mid(1)) {
        QRectF rect = objectRect(r);
        switch (how) {
        case Align::Left: rect.moveLeft(anchor.left()); break;
        case Align::Right: rect.moveRight(anchor.right()); break;
        case Align::HCenter: rect.moveLeft(anchor.center().x() - rect.width() / 2); break;
        case Align::Top: rect.moveTop(anchor.top()); break;
        case Align::Bottom: rect.moveBottom(anchor.bottom()); break;
        case Align::VCenter: rect.moveTop(anchor.center().y() - rect.height() / 2); break;
        }
        refs.append(r);
        rects.append(rect);
    }
    setObjectRects(refs, rects, QStringLiteral("对齐"));
}

void DesignDocument::distribute(Qt::Orientation orientation)
{
    if (m_selection.size() < 3)
        return;
    const bool horizontal = orientation == Qt::Horizontal;
    QList<ObjectRef> refs = m_selection;
    auto start = [&](const QRectF &r) { return horizontal ? r.left() : r.top(); };
    auto extent = [&](const QRectF &r) { return horizontal ? r.width() : r.height(); };
    // Objects are ordered by their leading edge; the first and last keep their places.
    std::stable_sort(refs.begin(), refs.end(), [&](const ObjectRef &a, const ObjectRef &b) {
        return start(objectRect(a)) < start(objectRect(b));
    });
    const QRectF first = objectRect(refs.first());
    const QRectF last = objectRect(refs.last());
    double total = 0;
    for (const ObjectRef &r : refs)
        total += extent(objectRect(r));
    // Spreads the free space evenly between the objects. Lefts 0, 15 and 50 with width 10 each
    // span 0 to 60 with 30 of width, giving a gap of 15 and new lefts 0, 25 and 50. Overlapping
    // objects give a negative gap.
    const double gap = (start(last) + extent(last) - start(first) - total) / (refs.size() - 1);
    QList<QRectF> rects;
    double pos = start(first);
    for (const ObjectRef &r : refs) {
        QRectF rect = objectRect(r);
        if (horizontal)
            rect.moveLeft(pos);
        else
            rect.moveTop(pos);
        pos += extent(rect) + gap;
        rects.append(rect);
    }
    setObjectRects(refs, rects, QStringLiteral("均匀分布"));
}

bool DesignDocument::isModified() const
{
    // Undoing back to the last save counts as unmodified.
    return !m_undo->isClean();
}

void DesignDocument::save(const QString &path)
{
    // An empty path saves to the report's own file.
    const QString target = path.isEmpty() ? m_report->fileName() : path;
    const QFileInfo info(target);
    const QString shown = QDir::toNativeSeparators(target);
    // Renaming a new file over a read-only one would succeed on most systems and quietly
    // defeat the protection, so a template without any write permission is refused.
    if (info.exists()
        && (!info.isWritable()
            || !(info.permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther))))
        throw Error(QStringLiteral("报表模板“%1”是只读文件，无法保存。").arg(shown));
    // A failure rethrows with the file named and leaves the clean state, baseline and m_addedPage
    // as they were.
    try {
        m_report->saveToFile(target);
    } catch (const Error &e) {
        throw Error(QStringLiteral("无法保存报表模板“%1”：%2").arg(shown, e.message()));
    }
    // The saved state becomes the new baseline for revert, and a blank page added by the designer
    // is now kept.
    m_saved = snapshot();
    m_addedPage = false;
    m_undo->setClean();
}

// Throws away every edit since the last save or load and clears the undo history.
void DesignDocument::revert()
{
    m_selection.clear();
    m_undo->clear();
    // A blank page added by the designer and never saved is removed, so the report goes back to
    // having no pages; m_bands and the layout are emptied to match.
    if (m_addedPage && m_report->layout().pages.size() == 1) {
        // The blank page was the designer's own: the report goes back to empty.
        m_report->layout().pages.clear();
        m_report->layout().datasets = m_saved.datasets;
        m_report->layout().styles = m_saved.styles;
        m_bands.clear();
        m_layout = DesignLayout();
        emit changed();
        emit selectionChanged();
        return;
    }
    restore(m_saved, {});
    m_undo->clear();
    emit changed();
    emit selectionChanged();
}

} // namespace kv
