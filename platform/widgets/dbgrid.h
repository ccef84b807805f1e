#pragma once

#include <QAbstractProxyModel>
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

/// A data-aware grid: a table view over a table model through a list of field columns.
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
    QAbstractItemModel *tableModel() const { return m_columnsModel->sourceModel(); }
    /// The column list model between the grid and its table model.
    FieldColumnsModel *columnsModel() const { return m_columnsModel; }
    /// Shows row numbers in the indicator column on the left.
    void setRowNumbers(bool on);
    /// Role under which the table model's header gives a field's display width in characters,
    /// used for columns of width -1 (0 to size such columns by their contents).
    void setDisplayWidthRole(int role) { m_displayWidthRole = role; applyColumns(); }
    /// Puts the grid's current row on `row` (a table's cursor moved) without reporting it back.
    void followRow(int row);

signals:
    /// The user moved the grid's current row to `row`; the bound table follows.
    void currentRowMoved(int row);

private:
    void applyColumns();
    bool m_following = false;

    FieldColumnsModel *m_columnsModel;
    MaskedDelegate *m_masked;
    int m_displayWidthRole = 0;
};

} // namespace kv
