/*
 * Hosts the modal report designer: a dialog containing a QMainWindow with the page view in the
 * centre, the data tree and property panel docked on either side, and menus, toolbars and a status
 * bar. Every edit goes through DesignDocument, whose changed and selectionChanged signals refresh
 * the title, the enabled actions and the status text. The view reports pointer moves, insert
 * clicks and field drops back to the dialog. Inserting takes two steps: startInsert records the
 * pending kind and puts the view into insert mode, then the view's insertRequested hands the
 * clicked or dragged rectangle to insertAt. Closing asks, through the report's prompter or a
 * message-box fallback, whether a modified page should be saved.
 */
#include "designer.h"

#include "designerproperties.h"
#include "designerview.h"
#include "kverror.h"
#include "prompter.h"
#include "report.h"
#include "reportdataset.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QDockWidget>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QStatusBar>
#include <QToolBar>
#include <QUndoStack>
#include <QVBoxLayout>

namespace kv {

namespace {

// Serves both as the window title prefix and as the caption of every message the designer shows.
const QString kCaption = QStringLiteral("报表设计");

/// Message boxes and file dialogs for a report that was given no prompter.
class BoxPrompter : public Prompter
{
public:
    explicit BoxPrompter(QWidget *owner) : m_owner(owner) {}
    bool askYesNo(const QString &caption, const QString &text) override
    {
        // Only Yes counts as yes; No, and closing the box, both count as no.
        return QMessageBox::question(m_owner, caption, text) == QMessageBox::Yes;
    }
    Answer askYesNoCancel(const QString &caption, const QString &text) override
    {
        const auto button = QMessageBox::question(
            m_owner, caption, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
            QMessageBox::Yes);
        // Escape or closing the box gives Cancel, the same as any button other than Yes or No.
        return button == QMessageBox::Yes ? Answer::Yes
            : button == QMessageBox::No   ? Answer::No
                                          : Answer::Cancel;
    }
    void showError(const QString &caption, const QString &text) override
    {
        QMessageBox::critical(m_owner, caption, text);
    }
    QString askSaveFileName(const QString &caption, const QString &suggested,
                            const QString &filter) override
    {
        // An empty string means the user cancelled, and callers then give up.
        return QFileDialog::getSaveFileName(m_owner, caption, suggested, filter);
    }
    QString askOpenFileName(const QString &caption, const QString &directory,
                            const QString &filter) override
    {
        return QFileDialog::getOpenFileName(m_owner, caption, directory, filter);
    }

private:
    // Parent widget for the dialogs; not owned.
    QWidget *m_owner;
};

/// Keeps a new object's top edge inside its band (a click below the last band or above the
/// first puts the object at that band's edge).
QRectF intoBand(QRectF rect, const QRectF &band)
{
    // Example with a band from 10 to 30: a rect at top 35 and height 8 moves to 22, so its bottom
    // meets the band's bottom; with height 40 it stops at 10.
    if (rect.top() >= band.bottom())
        rect.moveTop(std::max(band.top(), band.bottom() - rect.height()));
    else if (rect.top() < band.top())
        rect.moveTop(band.top());
    return rect;
}

// Set only on field items; top-level dataset items leave both roles empty, which is how field()
// tells the two apart.
constexpr int kAliasRole = Qt::UserRole + 1;
constexpr int kFieldRole = Qt::UserRole + 2;

} // namespace

DesignerDataTree::DesignerDataTree(QWidget *parent) : QTreeWidget(parent)
{
    // Drag-only: fields can be dragged onto the page, but the tree accepts no drops.
    setObjectName(QStringLiteral("dataTree"));
    setHeaderHidden(true);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    setSelectionMode(QAbstractItemView::SingleSelection);
}

void DesignerDataTree::fill(const Report *report)
{
    // Rebuilt from scratch each time. seen holds lower-cased aliases, so an alias is listed once
    // whatever its case; registered datasets come first, then aliases named only in the layout,
    // which have no fields.
    clear();
    QStringList seen;
    auto addAlias = [&](const QString &alias, const QStringList &fields) {
        auto *item = new QTreeWidgetItem(this, {alias});
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        for (const QString &f : fields) {
            auto *child = new QTreeWidgetItem(item, {f});
            child->setData(0, kAliasRole, alias);
            child->setData(0, kFieldRole, f);
            child->setToolTip(0, fieldExpression(alias, f));
            child->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
        }
        if (fields.isEmpty())
            item->setToolTip(0, QStringLiteral("此数据集没有可用的字段"));
        seen.append(alias.toLower());
    };
    for (ReportDataset *ds : ReportDataset::all()) {
        // Datasets without a user name are not offered.
        if (ds->UserName.isEmpty() || seen.contains(ds->UserName.toLower()))
            continue;
        // Datasets owned by another report are skipped; those with no owner are shown to every
        // report.
        if (ds->ownerReport() && ds->ownerReport() != report)
            continue;
        // A dataset without a link gets no field children and the empty-dataset tooltip.
        addAlias(ds->UserName, ds->link() ? ds->link()->fieldNames() : QStringList());
    }
    for (const QString &alias : report->layout().datasets) {
        if (!seen.contains(alias.toLower()))
            addAlias(alias, {});
    }
    expandAll();
}

std::pair<QString, QString> DesignerDataTree::field(const QTreeWidgetItem *item)
{
    // A null item gives two empty strings, the same as a dataset item.
    if (!item)
        return {};
    return {item->data(0, kAliasRole).toString(), item->data(0, kFieldRole).toString()};
}

QMimeData *DesignerDataTree::mimeData(const QList<QTreeWidgetItem *> &items) const
{
    if (items.isEmpty())
        return nullptr;
    // Only the first item is used; the tree allows a single selection anyway.
    const auto [alias, name] = field(items.first());
    // Dragging a dataset item rather than a field starts no drag.
    if (alias.isEmpty())
        return nullptr;
    auto *mime = new QMimeData;
    // The payload is "alias\nfield" in UTF-8; the plain text carries the field expression, so drop
    // targets outside the designer still get usable text.
    mime->setData(QString::fromLatin1(kReportFieldMime), (alias + u'\n' + name).toUtf8());
    mime->setText(fieldExpression(alias, name));
    return mime;
}

ReportDesigner::ReportDesigner(Report *report, DesignDefaults settings, QWidget *parent)
    : QDialog(parent), m_report(report),
      m_doc(new DesignDocument(report, std::move(settings), this)), m_main(new QMainWindow),
      m_view(new DesignView(m_doc)), m_props(new DesignerProperties(m_doc)),
      m_tree(new DesignerDataTree), m_pointerLabel(new QLabel), m_selectionLabel(new QLabel),
      m_zoomBox(new QComboBox), m_insertGroup(new QActionGroup(this))
{
    setObjectName(QStringLiteral("ReportDesigner"));
    setModal(true);
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    resize(1200, 820);
    // Called here for a first size and position; showEvent repeats it once the window frame is
    // known.
    placeOnScreen();
    // The property panel uses the same prompter, so its dialogs go where the designer's do.
    m_props->setPrompter(&prompter());

    // Qt::Widget turns the main window into an ordinary child of the dialog, so its menus,
    // toolbars and docks appear inside the dialog.
    m_main->setWindowFlags(Qt::Widget);
    m_main->setCentralWidget(m_view);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_main);

    auto *dataDock = new QDockWidget(QStringLiteral("数据"));
    dataDock->setObjectName(QStringLiteral("dataDock"));
    // Movable only: the docks can be neither closed nor floated.
    dataDock->setFeatures(QDockWidget::DockWidgetMovable);
    dataDock->setWidget(m_tree);
    m_main->addDockWidget(Qt::LeftDockWidgetArea, dataDock);
    auto *propsDock = new QDockWidget(QStringLiteral("属性"));
    propsDock->setObjectName(QStringLiteral("propertiesDock"));
    propsDock->setFeatures(QDockWidget::DockWidgetMovable);
    auto *propsScroll = new QScrollArea;
    propsScroll->setWidgetResizable(true);
    propsScroll->setWidget(m_props);
    propsScroll->setMinimumWidth(270);
    propsDock->setWidget(propsScroll);
    m_main->addDockWidget(Qt::RightDockWidgetArea, propsDock);
    // Starting widths in pixels: 180 for the data tree and 290 for the properties.
    m_main->resizeDocks({dataDock, propsDock}, {180, 290}, Qt::Horizontal);
    m_tree->fill(report);

    m_pointerLabel->setObjectName(QStringLiteral("pointerLabel"));
    m_selectionLabel->setObjectName(QStringLiteral("selectionLabel"));
    m_pointerLabel->setMinimumWidth(200);
    m_main->statusBar()->addWidget(m_pointerLabel);
    m_main->statusBar()->addWidget(m_selectionLabel, 1);

    // Must run before the update calls below, because updateActions uses m_insertFieldAction and
    // the action lists that are filled here.
    buildActions();

    connect(m_view, &DesignView::pointerMoved, this, [this](QPointF mm) {
        m_pointerLabel->setText(QStringLiteral("X: %1 mm  Y: %2 mm")
                                    .arg(mm.x(), 0, 'f', 1)
                                    .arg(mm.y(), 0, 'f', 1));
    });
    connect(m_view, &DesignView::insertRequested, this, [this](QRectF mm, bool sized) {
        // The pending kind is cleared and the select tool checked again before inserting, so each
        // click places a single object.
        const Insert kind = std::exchange(m_pending, Insert::None);
        m_selectTool->setChecked(true);
        insertAt(kind, mm, sized);
    });
    connect(m_view, &DesignView::fieldDropped, this, &ReportDesigner::insertField);
    connect(m_view, &DesignView::editRequested, m_props, &DesignerProperties::editText);
    connect(m_view, &DesignView::zoomChanged, this, [this](double z) {
        // The view's zoom factor rounded to whole percent: 1.25 shows as "125%".
        m_zoomBox->setCurrentText(QStringLiteral("%1%").arg(qRound(z * 100)));
    });
    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this] { updateActions(); });
    connect(m_tree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem *item) {
        // Double-clicking a field enters field insert mode, so the next click on the page places
        // it; dataset items do nothing.
        if (!DesignerDataTree::field(item).first.isEmpty())
            startInsert(Insert::Field);
    });
    connect(m_doc, &DesignDocument::changed, this, [this] {
        updateTitle();
        updateActions();
        updateStatus();
    });
    connect(m_doc, &DesignDocument::selectionChanged, this, [this] {
        updateActions();
        updateStatus();
    });
    // Brings the title, actions and status in line with the document before any signal has fired.
    updateTitle();
    updateActions();
    updateStatus();
    m_view->setFocus();
}

ReportDesigner::~ReportDesigner() = default;

Prompter &ReportDesigner::prompter()
{
    // The report's own prompter wins. Otherwise a BoxPrompter owned by the designer is made on
    // first use and reused afterwards.
    if (Prompter *p = m_report->prompter())
        return *p;
    if (!m_fallbackPrompter)
        m_fallbackPrompter = std::make_unique<BoxPrompter>(this);
    return *m_fallbackPrompter;
}

QAction *ReportDesigner::action(const QString &name, const QString &text,
                                const QKeySequence &key, const std::function<void()> &slot)
{
    // Each action is also added to the dialog, so its shortcut works anywhere in the designer,
    // even for actions shown in no menu.
    auto *a = new QAction(text, this);
    a->setObjectName(name);
    if (!key.isEmpty())
        a->setShortcut(key);
    // The slot is captured by value, so the std::function passed in need not outlive this call.
    connect(a, &QAction::triggered, this, [slot] { slot(); });
    addAction(a);
    return a;
}

void ReportDesigner::buildActions()
{
    QMenuBar *menus = m_main->menuBar();
    QToolBar *standard = m_main->addToolBar(QStringLiteral("标准"));
    standard->setObjectName(QStringLiteral("standardToolBar"));

    // File: only saving; the page-editing mode opens and creates no reports.
    QMenu *file = menus->addMenu(QStringLiteral("文件(&F)"));
    QAction *saveAct = action(QStringLiteral("saveAction"), QStringLiteral("保存"),
                              QKeySequence::Save, [this] { save(); });
    QAction *saveAsAct = action(QStringLiteral("saveAsAction"), QStringLiteral("另存为..."),
                                QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S),
                                [this] { saveAs(); });
    file->addAction(saveAct);
    file->addAction(saveAsAct);
    file->addSeparator();
    file->addAction(action(QStringLiteral("closeAction"), QStringLiteral("关闭"), {},
                           [this] { close(); }));
    standard->addAction(saveAct);
    standard->addSeparator();

    QMenu *edit = menus->addMenu(QStringLiteral("编辑(&E)"));
    // Fixed captions on the buttons; the step to be undone or redone shows as the tip.
    QUndoStack *stack = m_doc->undoStack();
    QAction *undo = action(QStringLiteral("undoAction"), QStringLiteral("撤销"),
                           QKeySequence::Undo, [stack] { stack->undo(); });
    QAction *redo = action(QStringLiteral("redoAction"), QStringLiteral("重做"),
                           QKeySequence(Qt::CTRL | Qt::Key_Y), [stack] { stack->redo(); });
    // Replaces the single shortcut set when the action was created, so either Ctrl+Y or
    // Ctrl+Shift+Z redoes.
    redo->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Y),
                        QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)});
    // Enables undo and redo from the stack and puts the step's text in the tip, for example "撤销"
    // followed by the undo text. Runs on every index or clean change and once now.
    auto undoState = [stack, undo, redo] {
        undo->setEnabled(stack->canUndo());
        redo->setEnabled(stack->canRedo());
        undo->setToolTip(stack->canUndo() ? QStringLiteral("撤销%1").arg(stack->undoText())
                                          : QStringLiteral("撤销"));
        redo->setToolTip(stack->canRedo() ? QStringLiteral("重做%1").arg(stack->redoText())
                                          : QStringLiteral("重做"));
    };
    connect(stack, &QUndoStack::indexChanged, this, undoState);
    connect(stack, &QUndoStack::cleanChanged, this, undoState);
    undoState();
    edit->addAction(undo);
    edit->addAction(redo);
    edit->addSeparator();
    QAction *cut = action(QStringLiteral("cutAction"), QStringLiteral("剪切"), QKeySequence::Cut,
                          [this] { m_doc->cutSelection(); });
    QAction *copy = action(QStringLiteral("copyAction"), QStringLiteral("复制"),
                           QKeySequence::Copy, [this] { m_doc->copySelection(); });
    QAction *paste = action(QStringLiteral("pasteAction"), QStringLiteral("粘贴"),
                            QKeySequence::Paste, [this] { m_doc->paste(); });
    QAction *duplicate = action(QStringLiteral("duplicateAction"), QStringLiteral("复制对象"),
                                QKeySequence(Qt::CTRL | Qt::Key_D),
                                [this] { m_doc->duplicateSelection(); });
    QAction *del = action(QStringLiteral("deleteAction"), QStringLiteral("删除"),
                          QKeySequence::Delete, [this] { m_doc->deleteSelection(); });
    QAction *all = action(QStringLiteral("selectAllAction"), QStringLiteral("全选"),
                          QKeySequence::SelectAll,
                          [this] { m_doc->setSelection(m_doc->allObjects()); });
    for (QAction *a : {cut, copy, paste, duplicate, del})
        edit->addAction(a);
    edit->addSeparator();
    edit->addAction(all);
    for (QAction *a : {undo, redo})
        standard->addAction(a);
    standard->addSeparator();
    for (QAction *a : {cut, copy, paste, del})
        standard->addAction(a);
    // These need at least one selected object (see updateActions); paste and select-all stay
    // enabled.
    m_selectionActions = {cut, copy, duplicate, del};

    // Insert: one click (or drag) on the page places the object.
    QMenu *insert = menus->addMenu(QStringLiteral("插入(&I)"));
    QToolBar *objects = m_main->addToolBar(QStringLiteral("对象"));
    objects->setObjectName(QStringLiteral("objectToolBar"));
    // Exclusive, so checking one insert tool unchecks the select tool and every other tool.
    m_insertGroup->setExclusive(true);
    m_selectTool = new QAction(QStringLiteral("选择"), this);
    m_selectTool->setObjectName(QStringLiteral("selectTool"));
    m_selectTool->setCheckable(true);
    m_selectTool->setChecked(true);
    m_insertGroup->addAction(m_selectTool);
    // Choosing the select tool drops any pending insert and returns the view to normal mode.
    connect(m_selectTool, &QAction::triggered, this, [this] {
        m_pending = Insert::None;
        m_view->setInsertMode(false);
    });
    objects->addAction(m_selectTool);
    const struct
    {
        Insert kind;
        const char *name;
        const char *text;
    } kinds[] = {{Insert::Text, "insertTextAction", "文本"},
                 {Insert::Field, "insertFieldAction", "数据字段"},
                 {Insert::Qr, "insertQrAction", "二维码"},
                 {Insert::Barcode, "insertBarcodeAction", "条形码"},
                 {Insert::Line, "insertLineAction", "直线"},
                 {Insert::Rectangle, "insertRectangleAction", "矩形"},
                 {Insert::Picture, "insertPictureAction", "图片"}};
    for (const auto &k : kinds) {
        // The kind is copied out because the table is local to buildActions, and a captured
        // reference to it would dangle once the function returns.
        const Insert kind = k.kind;
        QAction *a = action(QString::fromLatin1(k.name), QString::fromUtf8(k.text), {},
                            [this, kind] { startInsert(kind); });
        a->setCheckable(true);
        m_insertGroup->addAction(a);
        insert->addAction(a);
        objects->addAction(a);
        // Kept so that updateActions can enable it only while a field is current in the tree.
        if (kind == Insert::Field)
            m_insertFieldAction = a;
    }

    // Arrange.
    m_main->addToolBarBreak();
    QMenu *arrange = menus->addMenu(QStringLiteral("排列(&A)"));
    QToolBar *arrangeBar = m_main->addToolBar(QStringLiteral("排列"));
    arrangeBar->setObjectName(QStringLiteral("arrangeToolBar"));
    const struct
    {
        DesignDocument::Align how;
        const char *name;
        const char *text;
    } aligns[] = {{DesignDocument::Align::Left, "alignLeftAction", "左对齐"},
                  {DesignDocument::Align::HCenter, "alignHCenterAction", "水平居中"},
                  {DesignDocument::Align::Right, "alignRightAction", "右对齐"},
                  {DesignDocument::Align::Top, "alignTopAction", "顶端对齐"},
                  {DesignDocument::Align::VCenter, "alignVCenterAction", "垂直居中"},
                  {DesignDocument::Align::Bottom, "alignBottomAction", "底端对齐"}};
    for (const auto &al : aligns) {
        const DesignDocument::Align how = al.how;
        QAction *a = action(QString::fromLatin1(al.name), QString::fromUtf8(al.text), {},
                            [this, how] { m_doc->align(how); });
        arrange->addAction(a);
        arrangeBar->addAction(a);
        m_alignActions.append(a);
    }
    arrange->addSeparator();
    arrangeBar->addSeparator();
    QAction *distH = action(QStringLiteral("distributeHorizontallyAction"),
                            QStringLiteral("水平均匀分布"), {},
                            [this] { m_doc->distribute(Qt::Horizontal); });
    QAction *distV = action(QStringLiteral("distributeVerticallyAction"),
                            QStringLiteral("垂直均匀分布"), {},
                            [this] { m_doc->distribute(Qt::Vertical); });
    // Distributing needs three or more selected objects; aligning needs two (see updateActions).
    m_distributeActions = {distH, distV};
    QAction *front = action(QStringLiteral("bringToFrontAction"), QStringLiteral("置于顶层"),
                            QKeySequence(Qt::CTRL | Qt::Key_BracketRight),
                            [this] { m_doc->bringToFront(); });
    QAction *back = action(QStringLiteral("sendToBackAction"), QStringLiteral("置于底层"),
                           QKeySequence(Qt::CTRL | Qt::Key_BracketLeft),
                           [this] { m_doc->sendToBack(); });
    for (QAction *a : {distH, distV}) {
        arrange->addAction(a);
        arrangeBar->addAction(a);
    }
    arrange->addSeparator();
    arrangeBar->addSeparator();
    for (QAction *a : {front, back}) {
        arrange->addAction(a);
        arrangeBar->addAction(a);
    }
    m_selectionActions << front << back;

    // View.
    QMenu *viewMenu = menus->addMenu(QStringLiteral("视图(&V)"));
    QToolBar *viewBar = m_main->addToolBar(QStringLiteral("视图"));
    viewBar->setObjectName(QStringLiteral("viewToolBar"));
    QAction *zoomIn = action(QStringLiteral("zoomInAction"), QStringLiteral("放大"),
                             QKeySequence::ZoomIn,
                             [this] { m_view->setZoom(m_view->zoom() * 1.25); });
    QAction *zoomOut = action(QStringLiteral("zoomOutAction"), QStringLiteral("缩小"),
                              QKeySequence::ZoomOut,
                              [this] { m_view->setZoom(m_view->zoom() / 1.25); });
    QAction *actual = action(QStringLiteral("actualSizeAction"), QStringLiteral("实际大小"),
                             QKeySequence(Qt::CTRL | Qt::Key_1), [this] { m_view->setZoom(1); });
    QAction *fit = action(QStringLiteral("fitPageAction"), QStringLiteral("整页"),
                          QKeySequence(Qt::CTRL | Qt::Key_0), [this] { m_view->fitPage(); });
    QAction *fitWidth = action(QStringLiteral("fitWidthAction"), QStringLiteral("页宽"),
                               QKeySequence(Qt::CTRL | Qt::Key_2), [this] { m_view->fitWidth(); });
    QAction *snap = action(QStringLiteral("snapAction"), QStringLiteral("对齐网格和对象"), {},
                           [this] {});
    snap->setCheckable(true);
    snap->setChecked(m_view->snapping());
    connect(snap, &QAction::toggled, m_view, &DesignView::setSnapping);
    for (QAction *a : {zoomIn, zoomOut, actual, fit, fitWidth})
        viewMenu->addAction(a);
    viewMenu->addSeparator();
    viewMenu->addAction(snap);
    m_zoomBox->setObjectName(QStringLiteral("zoomBox"));
    m_zoomBox->setEditable(true);
    // Typed values zoom the view but are not added to the list.
    m_zoomBox->setInsertPolicy(QComboBox::NoInsert);
    for (int z : {50, 75, 100, 150, 200, 300, 400})
        m_zoomBox->addItem(QStringLiteral("%1%").arg(z));
    m_zoomBox->setCurrentText(QStringLiteral("100%"));
    connect(m_zoomBox, &QComboBox::textActivated, this, [this](const QString &text) {
        bool ok = false;
        // Accepts "150%", "150" or " 150 % ", so "75%" becomes 0.75; text that is not a number,
        // zero and negative values are ignored.
        const double z = QString(text).remove(u'%').trimmed().toDouble(&ok);
        if (ok && z > 0)
            m_view->setZoom(z / 100);
    });
    viewBar->addAction(zoomOut);
    viewBar->addWidget(m_zoomBox);
    viewBar->addAction(zoomIn);
    viewBar->addAction(fit);
    viewBar->addAction(fitWidth);
    viewBar->addAction(snap);

    // The same commands on the page's context menu.
    m_view->setContextMenuPolicy(Qt::ActionsContextMenu);
    for (QAction *a : {cut, copy, paste, duplicate, del, front, back})
        m_view->addAction(a);
}

void ReportDesigner::updateTitle()
{
    // Gives titles such as "报表设计 - name.ext *", using the file name without its directory, "未命名"
    // when there is none, and the asterisk only while the document is modified.
    const QString name = m_report->fileName().isEmpty()
                             ? QStringLiteral("未命名")
                             : QFileInfo(m_report->fileName()).fileName();
    setWindowTitle(QStringLiteral("%1 - %2%3")
                       .arg(kCaption, name,
                            m_doc->isModified() ? QStringLiteral(" *") : QString()));
}

void ReportDesigner::updateActions()
{
    // Thresholds: selection commands need one object, aligning two, distributing three.
    const int n = int(m_doc->selection().size());
    for (QAction *a : std::as_const(m_selectionActions))
        a->setEnabled(n > 0);
    for (QAction *a : std::as_const(m_alignActions))
        a->setEnabled(n > 1);
    for (QAction *a : std::as_const(m_distributeActions))
        a->setEnabled(n > 2);
    m_insertFieldAction->setEnabled(
        !DesignerDataTree::field(m_tree->currentItem()).first.isEmpty());
}

void ReportDesigner::updateStatus()
{
    // No selection clears the label and several show only a count; a single object shows its name
    // and rectangle in millimetres to one decimal.
    const QList<ObjectRef> &sel = m_doc->selection();
    if (sel.isEmpty()) {
        m_selectionLabel->clear();
        return;
    }
    if (sel.size() > 1) {
        m_selectionLabel->setText(QStringLiteral("选中 %1 个对象").arg(sel.size()));
        return;
    }
    const ReportObject *o = m_doc->object(sel.first());
    m_selectionLabel->setText(QStringLiteral("%1  左 %2  上 %3  宽 %4  高 %5 (mm)")
                                  .arg(o->name)
                                  .arg(o->rect.x(), 0, 'f', 1)
                                  .arg(o->rect.y(), 0, 'f', 1)
                                  .arg(o->rect.width(), 0, 'f', 1)
                                  .arg(o->rect.height(), 0, 'f', 1));
}

void ReportDesigner::startInsert(Insert kind)
{
    // Insert::None returns the view to select mode and checks the select tool. Other kinds leave
    // the checked tool alone, because the caller already checked it or the double-click path uses
    // no tool. Focus moves to the view so the next click lands on the page.
    m_pending = kind;
    m_view->setInsertMode(kind != Insert::None);
    if (kind == Insert::None)
        m_selectTool->setChecked(true);
    m_view->setFocus();
}

bool ReportDesigner::insertAt(Insert kind, const QRectF &mm, bool sized)
{
    // A point outside every band inserts nothing. Each kind gets a default size in millimetres,
    // which is replaced by the dragged rectangle when sized is true.
    const int band = m_doc->bandAt(mm.topLeft());
    if (band < 0 || kind == Insert::None)
        return false;
    std::unique_ptr<ReportObject> object;
    QSizeF size;
    QString dataset;
    switch (kind) {
    // Text, field and rectangle objects are all TextObjects; a rectangle is one framed on all four
    // edges, with a 40 x 20 default.
    case Insert::Text:
    case Insert::Field:
    case Insert::Rectangle: {
        auto t = std::make_unique<TextObject>();
        t->font = m_doc->settings().defaultFont;
        size = QSizeF(40, 8);
        if (kind == Insert::Field) {
            const auto [alias, name] = DesignerDataTree::field(m_tree->currentItem());
            // With no field current in the tree, nothing is inserted.
            if (alias.isEmpty())
                return false;
            t->text = fieldExpression(alias, name);
            // Only field objects pass a dataset alias to insertObject.
            dataset = alias;
        } else if (kind == Insert::Rectangle) {
            t->frame.left = t->frame.top = t->frame.right = t->frame.bottom = true;
            size = QSizeF(40, 20);
        }
        object = std::move(t);
        break;
    }
    case Insert::Qr: {
        auto b = std::make_unique<BarcodeObject>();
        size = QSizeF(22, 22);
        object = std::move(b);
        break;
    }
    case Insert::Barcode: {
        auto b = std::make_unique<BarcodeObject>();
        b->symbology = QStringLiteral("code128");
        b->showText = true;
        b->fixedSize = false;
        size = QSizeF(50, 15);
        object = std::move(b);
        break;
    }
    case Insert::Line: {
        object = std::make_unique<LineObject>();
        // A default line is horizontal: 50 mm wide with zero height.
        size = QSizeF(50, 0);
        break;
    }
    case Insert::Picture: {
        // The file is chosen before anything is created; cancelling, or a file that cannot be
        // read, inserts nothing, and read errors are shown to the user.
        const QString path = prompter().askOpenFileName(
            QStringLiteral("插入图片"), QString(),
            QStringLiteral("图片 (*.png *.jpg *.jpeg *.bmp *.gif)"));
        if (path.isEmpty())
            return false;
        auto p = std::make_unique<PictureObject>();
        try {
            readPictureFile(path, *p);
        } catch (const Error &e) {
            prompter().showError(kCaption, e.message());
            return false;
        }
        // Scales the image's pixel size to fit 40 x 40 mm, keeping its aspect: 800 x 400 gives 40
        // x 20.
        size = QSizeF(p->image.size()).scaled(QSizeF(40, 40), Qt::KeepAspectRatio);
        object = std::move(p);
        break;
    }
    case Insert::None:
        return false;
    }
    // A plain click places the default size at the click point.
    QRectF rect(mm.topLeft(), size);
    if (sized) {
        rect = mm;
        // A line drawn nearly level or upright is made exactly so.
        if (kind == Insert::Line) {
            // Example: a drag 50 wide and 8 high has 8 < 10, so the height becomes 0; a drag 3
            // wide and 30 high gets width 0.
            if (rect.height() < rect.width() / 5)
                rect.setHeight(0);
            else if (rect.width() < rect.height() / 5)
                rect.setWidth(0);
        }
    }
    // Whatever its size, the object's top edge is kept inside the band that was clicked.
    m_doc->insertObject(std::move(object), band, intoBand(rect, m_doc->bandRect(band)), dataset);
    // A new text object opens text editing at once.
    if (kind == Insert::Text)
        m_props->editText();
    return true;
}

void ReportDesigner::insertField(const QString &alias, const QString &field, QPointF mm)
{
    const int band = m_doc->bandAt(mm);
    if (band < 0)
        return;
    auto t = std::make_unique<TextObject>();
    t->font = m_doc->settings().defaultFont;
    t->text = fieldExpression(alias, field);
    const double g = m_doc->settings().gridStep;
    // Snaps the drop point to the grid when gridStep is positive: with a step of 2.5, x = 13.1
    // gives round(5.24) = 5, so x becomes 12.5.
    const QPointF at = g > 0 ? QPointF(std::round(mm.x() / g) * g, std::round(mm.y() / g) * g) : mm;
    const QRectF rect = intoBand(QRectF(at, QSizeF(40, 8)), m_doc->bandRect(band));
    // The alias is passed as the object's dataset, as insertAt does for fields.
    m_doc->insertObject(std::move(t), band, rect, alias);
    m_view->setFocus();
}

bool ReportDesigner::save()
{
    // A report without a file name goes through Save As, which can still be cancelled.
    if (m_report->fileName().isEmpty())
        return saveAs();
    try {
        m_doc->save();
    } catch (const Error &e) {
        prompter().showError(kCaption, e.message());
        return false;
    }
    // Refreshes the title after saving, so the modified marker follows the document's new state.
    updateTitle();
    return true;
}

bool ReportDesigner::saveAs()
{
    const QString extension = m_doc->settings().templateExtension;
    // An unnamed report is offered "report." plus the template extension.
    const QString suggested = m_report->fileName().isEmpty()
                                  ? QStringLiteral("report.") + extension
                                  : m_report->fileName();
    QString path = prompter().askSaveFileName(
        QStringLiteral("另存为"), suggested,
        QStringLiteral("报表模板 (*.%1)").arg(extension));
    if (path.isEmpty())
        return false;
    // The extension is added only when the chosen name has no suffix; "a.txt" is kept as it is.
    if (QFileInfo(path).suffix().isEmpty())
        path += u'.' + extension;
    try {
        m_doc->save(path);
    } catch (const Error &e) {
        prompter().showError(kCaption, e.message());
        return false;
    }
    updateTitle();
    return true;
}

bool ReportDesigner::maybeClose()
{
    // Returns true when the designer may close.
    if (!m_doc->isModified())
        return true;
    switch (prompter().askYesNoCancel(kCaption, QStringLiteral("页面已修改，是否保存修改？"))) {
    // Closes only if the save succeeded; a cancelled Save As or a failed write keeps the designer
    // open.
    case Prompter::Answer::Yes: return save();
    case Prompter::Answer::Cancel: return false; // back to the page, the changes kept
    case Prompter::Answer::No: break;
    }
    // Answering No throws the changes away before closing.
    m_doc->revert();
    return true;
}

void ReportDesigner::reject()
{
    // Once a close has been approved, m_closing stops the other close path (reject after
    // closeEvent, or the reverse) from asking a second time.
    if (m_closing || maybeClose()) {
        m_closing = true;
        QDialog::reject();
    }
}

void ReportDesigner::closeEvent(QCloseEvent *event)
{
    if (m_closing || maybeClose()) {
        m_closing = true;
        QDialog::closeEvent(event);
    } else {
        // Ignoring the event keeps the window open, changes intact.
        event->ignore();
    }
}

void ReportDesigner::placeOnScreen()
{
    // 1200 x 820 where the screen has room for it; on a small or highly scaled screen the
    // designer takes the available area (never below what its parts need), centred, with
    // its title bar on screen, as the workspace does.
    const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    // The size of the window decorations, which stays empty until the window has been shown; hence
    // the second call in showEvent.
    const QSize frame = frameGeometry().size() - geometry().size();
    // The available area less the frame, but never smaller than the designer's minimum size hint.
    const QSize room = (available.size() - frame).expandedTo(minimumSizeHint());
    resize(QSize(1200, 820).boundedTo(room));
    QRect placed(QPoint(), size() + frame);
    placed.moveCenter(available.center());
    // After centring, the top and left edges are pulled back on screen when the window is larger
    // than the available area.
    placed.moveTop(std::max(placed.top(), available.top()));
    placed.moveLeft(std::max(placed.left(), available.left()));
    move(placed.topLeft());
}

void ReportDesigner::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Runs only on the first show, so later shows keep the user's zoom and position.
    if (!m_fitted) {
        m_fitted = true;
        placeOnScreen(); // again, with the window frame known now
        // Actual size when the page's width fits, else as large as fits.
        m_view->fitWidth();
        // Caps the fitted zoom at actual size: a fit of 1.4 becomes 1.0, while 0.8 stays 0.8.
        m_view->setZoom(std::min(1.0, m_view->zoom()));
    }
}

void Report::DesignPreviewPage()
{
    // The designer is built on the stack with only the report, and exec() returns once it has been
    // closed.
    ReportDesigner designer(this);
    designer.exec();
}

} // namespace kv
