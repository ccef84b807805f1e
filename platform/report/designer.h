#pragma once

#include "designerdocument.h"

#include <QDialog>
#include <QTreeWidget>
#include <memory>

class QAction;
class QActionGroup;
class QComboBox;
class QLabel;
class QMainWindow;

namespace kv {

class DesignView;
class DesignerProperties;
class Prompter;
class Report;

/// The data tree of the designer: the aliases a report can reach and their fields. A field
/// dragged out of it carries its alias and name.
class DesignerDataTree : public QTreeWidget
{
    Q_OBJECT
public:
    explicit DesignerDataTree(QWidget *parent = nullptr);
    /// Lists the application's report datasets that `report` may use (one per alias), then
    /// the aliases the template names that no dataset provides.
    void fill(const Report *report);
    /// The field item's alias and field name, or empty strings for another item.
    static std::pair<QString, QString> field(const QTreeWidgetItem *item);

protected:
    QMimeData *mimeData(const QList<QTreeWidgetItem *> &items) const override;
};

/// The report designer in page-editing mode: it edits the report's first page only (no new or
/// opened reports, no pages added, deleted or switched, no preview, no variables or report
/// options); Save writes back to the file the report was loaded from, Save As to another.
/// Closing with unsaved changes asks whether to keep them; nothing reaches the file unless
/// the user saves.
class ReportDesigner : public QDialog
{
    Q_OBJECT
public:
    explicit ReportDesigner(Report *report, DesignDefaults settings = {},
                            QWidget *parent = nullptr);
    ~ReportDesigner() override;

    DesignDocument *document() const { return m_doc; }
    DesignView *view() const { return m_view; }
    DesignerProperties *properties() const { return m_props; }
    DesignerDataTree *dataTree() const { return m_tree; }

    /// Saves to the report's file (Save As when it has none). False when it failed; the
    /// error has been shown and the edits are kept.
    bool save();
    /// Asks for a file and saves there. False when cancelled or failed.
    bool saveAs();

    /// What the next click on the page inserts.
    enum class Insert { None, Text, Field, Qr, Barcode, Line, Rectangle, Picture };
    /// Arms the page to insert an object of the kind at the next click or drag.
    void startInsert(Insert kind);
    /// Inserts an object of the kind at a page rectangle (a point when not `sized`); a
    /// field inserts the data tree's current field. Returns false when nothing was inserted.
    bool insertAt(Insert kind, const QRectF &mm, bool sized);
    /// Inserts a text showing a field at a page point (a dropped field).
    void insertField(const QString &alias, const QString &field, QPointF mm);

    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void placeOnScreen();
    bool maybeClose();
    Prompter &prompter();
    void buildActions();
    void updateTitle();
    void updateActions();
    void updateStatus();
    QAction *action(const QString &name, const QString &text, const QKeySequence &key,
                    const std::function<void()> &slot);

    Report *m_report;
    DesignDocument *m_doc;
    QMainWindow *m_main;
    DesignView *m_view;
    DesignerProperties *m_props;
    DesignerDataTree *m_tree;
    QLabel *m_pointerLabel;
    QLabel *m_selectionLabel;
    QComboBox *m_zoomBox;
    QActionGroup *m_insertGroup;
    QAction *m_selectTool = nullptr;
    QList<QAction *> m_selectionActions;
    QList<QAction *> m_alignActions;
    QList<QAction *> m_distributeActions;
    QAction *m_insertFieldAction = nullptr;
    Insert m_pending = Insert::None;
    std::unique_ptr<Prompter> m_fallbackPrompter;
    bool m_fitted = false;
    bool m_closing = false;
};

} // namespace kv
