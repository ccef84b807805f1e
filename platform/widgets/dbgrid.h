#pragma once

#include <QAbstractProxyModel>
#include <QMap>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVector>

namespace kv {

/// One column of a data-aware grid: the field it shows and how.
struct GridColumn
{
    QString field;                                ///< field name, matched without regard to case
    QString title;                                ///< column title
    int width = -1;                               ///< pixels; -1 takes the field's display width
    bool visible = true;                          ///< hidden columns keep their place
    bool readOnly = false;                        ///< no editing in this column
    Qt::Alignment titleAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    bool masked = false;                          ///< every character shown as "*"
};

/// Shows the fields of a table model as a fixed list of columns, by field name. The rows stay
/// the source model's: nothing is copied. A column whose field the source does not have shows
/// nothing. The source's horizontal header gives field names under `fieldNameRole`.
class FieldColumnsModel : public QAbstractProxyModel
{
    Q_OBJECT
public:
    /// Role under which the source header names its fields.
    static constexpr int defaultFieldNameRole = Qt::DisplayRole;

    explicit FieldColumnsModel(QObject *parent = nullptr);

    /// The columns, in order.
    void setColumns(const QVector<GridColumn> &columns);
    /// The columns, in order.
    const QVector<GridColumn> &columns() const { return m_columns; }
    /// Sets the header role under which the source names its fields.
    void setFieldNameRole(int role);
    /// The header role under which the source names its fields.
    int fieldNameRole() const { return m_fieldNameRole; }
    /// The source column showing column `column`'s field, or -1.
    int sourceColumn(int column) const;

    void setSourceModel(QAbstractItemModel *source) override;
    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QModelIndex mapToSource(const QModelIndex &proxyIndex) const override;
    QModelIndex mapFromSource(const QModelIndex &sourceIndex) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    void resolveFields();
    void sourceHeaderChanged();

    QVector<GridColumn> m_columns;
    QVector<int> m_sourceColumns;
    int m_fieldNameRole = defaultFieldNameRole;
    QList<QMetaObject::Connection> m_connections;
    QModelIndexList m_layoutProxy;
    QList<QPersistentModelIndex> m_layoutSource;
};

/// The rows of a table model that a search text and field filters let through, shown in the
/// table's own order or sorted on one column. Sorting is this view's alone: the table, and
/// with it printing and export, keeps the order its query gave. Texts sort as the office reads
/// them: Chinese by pinyin (the zh_CN collation), digits inside a text by their value, so
/// "(2)" comes before "(10)"; two numbers compare as numbers. Fields are named as the source
/// header gives them under the field name role, matched without regard to case.
class GridRowFilter : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit GridRowFilter(QObject *parent = nullptr);

    /// Sets the header role under which the source names its fields.
    void setFieldNameRole(int role);
    /// Shows only rows in which one of `fields` contains `text` (any letter case); an empty
    /// text shows every row.
    void setSearch(const QString &text, const QStringList &fields);
    /// Shows only rows whose `field` shows exactly `value`; an empty value lifts the filter.
    void setFieldFilter(const QString &field, const QString &value);
    /// Whether any search or filter is in force.
    bool isFiltering() const;
    /// The distinct texts of `field` over every row of the source, in the office's order of
    /// texts (pinyin, "(2)" before "(10)"), without the empty text.
    QStringList distinctValues(const QString &field) const;

    void setSourceModel(QAbstractItemModel *source) override;
    /// Whether a and b compare as a before b in the office's order of texts (see the class).
    static bool textLess(const QString &a, const QString &b);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;

private:
    int sourceColumnOf(const QString &field) const;
    void refilter();

    int m_fieldNameRole = Qt::DisplayRole;
    QString m_search;
    QStringList m_searchFields;
    QMap<QString, QString> m_filters; // field (upper case) -> value
    mutable QHash<QString, int> m_columns; // field (upper case) -> source column
    QList<QMetaObject::Connection> m_connections;
};

/// Paints every character of a cell as "*".
class MaskedDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant &value, const QLocale &locale) const override;
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
};

/// A data-aware grid: a table view over a table model through a row filter and a list of field
/// columns. Clicking a column title sorts the grid's view on that column: ascending, again
/// descending, a third time back to the table's own order; the table itself is never
/// reordered. Widths fit the longest shown text; Ctrl+C copies the selected cells; Ctrl+click
/// and Shift+click add to the selection as in every view.
class DBGrid : public QTableView
{
    Q_OBJECT
public:
    explicit DBGrid(const QString &objectName, QWidget *parent = nullptr);

    /// The columns, in order; widths and visibility apply at once and again after each load.
    void setColumns(const QVector<GridColumn> &columns);
    /// Binds the grid to a table model (nullptr unbinds it).
    void setTableModel(QAbstractItemModel *model);
    /// The bound table model.
    QAbstractItemModel *tableModel() const { return m_rowFilter->sourceModel(); }
    /// The search and filters between the table model and the columns.
    GridRowFilter *rowFilter() const { return m_rowFilter; }
    /// The column list model between the grid and its table model.
    FieldColumnsModel *columnsModel() const { return m_columnsModel; }
    /// Shows row numbers in the indicator column on the left.
    void setRowNumbers(bool on);
    /// Role under which the table model's header gives a field's display width in characters,
    /// used for columns of width -1 (0 to size such columns by their contents).
    void setDisplayWidthRole(int role) { m_displayWidthRole = role; applyColumns(); }
    /// Puts the grid's current row on table row `row` (a table's cursor moved) without
    /// reporting it back; a row the filters hide leaves the grid without a current row.
    void followRow(int row);
    /// The title click on column `column`: sorts the view ascending on it, descending when it
    /// is sorted ascending on it already, and shows the table's own order when it is sorted
    /// descending on it. Columns without a field do nothing.
    void sortOnColumn(int column);
    /// Sorts the view on `column` in `order`; -1 shows the table's own order.
    void sortView(int column, Qt::SortOrder order = Qt::AscendingOrder);
    /// Shows the rows in the table's own order (the query's) again.
    void showTableOrder() { sortView(-1); }
    /// The column the view is sorted on (-1: the table's own order) and the order.
    int sortColumn() const { return m_sortColumn; }
    /// The order of the last sort.
    Qt::SortOrder sortOrder() const { return m_sortOrder; }
    /// The selected cells of visible columns as tab-separated lines, in grid order; masked
    /// cells as stars. A text holding a tab, line break or quote is quoted as spreadsheets do.
    QString selectedText() const;
    /// Puts selectedText() on the clipboard (Ctrl+C).
    void copySelection();
    /// The table row shown in grid row `gridRow` (they differ while a search or filter is on).
    int tableRow(int gridRow) const;

signals:
    /// The user moved the grid's current row to table row `row`; the bound table follows.
    void currentRowMoved(int row);
    /// The view's order changed (sortColumn() -1: the table's own order again).
    void sortChanged();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void applyColumns();
    bool m_following = false;
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;

    GridRowFilter *m_rowFilter;
    FieldColumnsModel *m_columnsModel;
    MaskedDelegate *m_masked;
    int m_displayWidthRole = 0;
};

} // namespace kv
