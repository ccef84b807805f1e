#include "dbgrid.h"

#include <QHeaderView>
#include <QLineEdit>

namespace kv {

FieldColumnsModel::FieldColumnsModel(QObject *parent) : QAbstractProxyModel(parent) {}

void FieldColumnsModel::setColumns(const QVector<GridColumn> &columns)
{
    beginResetModel();
    m_columns = columns;
    resolveFields();
    endResetModel();
}

void FieldColumnsModel::setFieldNameRole(int role)
{
    beginResetModel();
    m_fieldNameRole = role;
    resolveFields();
    endResetModel();
}

int FieldColumnsModel::sourceColumn(int column) const
{
    return column >= 0 && column < m_sourceColumns.size() ? m_sourceColumns.at(column) : -1;
}

void FieldColumnsModel::resolveFields()
{
    m_sourceColumns.fill(-1, m_columns.size());
    QAbstractItemModel *source = sourceModel();
    if (!source)
        return;
    const int count = source->columnCount();
    for (int i = 0; i < m_columns.size(); ++i) {
        for (int c = 0; c < count; ++c) {
            const QString name =
                source->headerData(c, Qt::Horizontal, m_fieldNameRole).toString();
            if (name.compare(m_columns.at(i).field, Qt::CaseInsensitive) == 0) {
                m_sourceColumns[i] = c;
                break;
            }
        }
    }
}

void FieldColumnsModel::setSourceModel(QAbstractItemModel *source)
{
    beginResetModel();
    for (const auto &c : std::as_const(m_connections))
        disconnect(c);
    m_connections.clear();
    QAbstractProxyModel::setSourceModel(source);
    resolveFields();
    if (source) {
        auto &cs = m_connections;
        cs << connect(source, &QAbstractItemModel::modelAboutToBeReset, this,
                      [this] { beginResetModel(); });
        cs << connect(source, &QAbstractItemModel::modelReset, this, [this] {
            resolveFields();
            endResetModel();
        });
        cs << connect(source, &QAbstractItemModel::rowsAboutToBeInserted, this,
                      [this](const QModelIndex &, int first, int last) {
                          beginInsertRows({}, first, last);
                      });
        cs << connect(source, &QAbstractItemModel::rowsInserted, this,
                      [this] { endInsertRows(); });
        cs << connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                      [this](const QModelIndex &, int first, int last) {
                          beginRemoveRows({}, first, last);
                      });
        cs << connect(source, &QAbstractItemModel::rowsRemoved, this,
                      [this] { endRemoveRows(); });
        cs << connect(source, &QAbstractItemModel::rowsAboutToBeMoved, this,
                      [this](const QModelIndex &, int first, int last, const QModelIndex &,
                             int dest) { beginMoveRows({}, first, last, {}, dest); });
        cs << connect(source, &QAbstractItemModel::rowsMoved, this, [this] { endMoveRows(); });
        // Columns of the table change only when its structure is rebuilt: start afresh.
        for (auto about : {&QAbstractItemModel::columnsAboutToBeInserted,
                           &QAbstractItemModel::columnsAboutToBeRemoved})
            cs << connect(source, about, this, [this] { beginResetModel(); });
        for (auto done : {&QAbstractItemModel::columnsInserted,
                          &QAbstractItemModel::columnsRemoved})
            cs << connect(source, done, this, [this] {
                resolveFields();
                endResetModel();
            });
        cs << connect(source, &QAbstractItemModel::columnsAboutToBeMoved, this,
                      [this] { beginResetModel(); });
        cs << connect(source, &QAbstractItemModel::columnsMoved, this, [this] {
            resolveFields();
            endResetModel();
        });
        cs << connect(source, &QAbstractItemModel::dataChanged, this,
                      [this](const QModelIndex &tl, const QModelIndex &br,
                             const QList<int> &roles) {
                          if (!m_columns.isEmpty() && tl.isValid() && br.isValid())
                              emit dataChanged(index(tl.row(), 0),
                                               index(br.row(), columnCount() - 1), roles);
                      });
        cs << connect(source, &QAbstractItemModel::headerDataChanged, this,
                      [this](Qt::Orientation orientation, int first, int last) {
                          if (orientation == Qt::Horizontal)
                              sourceHeaderChanged();
                          else
                              emit headerDataChanged(orientation, first, last);
                      });
        cs << connect(source, &QAbstractItemModel::layoutAboutToBeChanged, this, [this] {
            emit layoutAboutToBeChanged();
            m_layoutProxy = persistentIndexList();
            m_layoutSource.clear();
            for (const QModelIndex &p : std::as_const(m_layoutProxy))
                m_layoutSource << QPersistentModelIndex(sourceModel()->index(p.row(), 0));
        });
        cs << connect(source, &QAbstractItemModel::layoutChanged, this, [this] {
            QModelIndexList to;
            for (int i = 0; i < m_layoutProxy.size(); ++i) {
                const QPersistentModelIndex &s = m_layoutSource.at(i);
                to << (s.isValid() ? index(s.row(), m_layoutProxy.at(i).column())
                                   : QModelIndex());
            }
            changePersistentIndexList(m_layoutProxy, to);
            m_layoutProxy.clear();
            m_layoutSource.clear();
            emit layoutChanged();
        });
    }
    endResetModel();
}

void FieldColumnsModel::sourceHeaderChanged()
{
    const QVector<int> before = m_sourceColumns;
    resolveFields();
    if (m_sourceColumns != before && rowCount() > 0 && columnCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    if (columnCount() > 0)
        emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
}

QModelIndex FieldColumnsModel::index(int row, int column, const QModelIndex &parent) const
{
    if (parent.isValid() || row < 0 || column < 0 || row >= rowCount() || column >= columnCount())
        return {};
    return createIndex(row, column);
}

QModelIndex FieldColumnsModel::parent(const QModelIndex &) const
{
    return {};
}

int FieldColumnsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() || !sourceModel() ? 0 : sourceModel()->rowCount();
}

int FieldColumnsModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

QModelIndex FieldColumnsModel::mapToSource(const QModelIndex &proxyIndex) const
{
    if (!proxyIndex.isValid() || !sourceModel())
        return {};
    const int c = sourceColumn(proxyIndex.column());
    return c < 0 ? QModelIndex() : sourceModel()->index(proxyIndex.row(), c);
}

QModelIndex FieldColumnsModel::mapFromSource(const QModelIndex &sourceIndex) const
{
    if (!sourceIndex.isValid())
        return {};
    const int column = int(m_sourceColumns.indexOf(sourceIndex.column()));
    return column < 0 ? QModelIndex() : index(sourceIndex.row(), column);
}

QVariant FieldColumnsModel::data(const QModelIndex &index, int role) const
{
    const QModelIndex source = mapToSource(index);
    return source.isValid() ? source.data(role) : QVariant();
}

bool FieldColumnsModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!(flags(index) & Qt::ItemIsEditable))
        return false;
    const QModelIndex source = mapToSource(index);
    return source.isValid() && sourceModel()->setData(source, value, role);
}

Qt::ItemFlags FieldColumnsModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    const QModelIndex source = mapToSource(index);
    if (!source.isValid())
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    Qt::ItemFlags f = sourceModel()->flags(source);
    if (m_columns.at(index.column()).readOnly)
        f &= ~Qt::ItemIsEditable;
    return f;
}

QVariant FieldColumnsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Vertical) {
        if (role == Qt::DisplayRole && section >= 0 && section < rowCount())
            return section + 1;
        return {};
    }
    if (section < 0 || section >= m_columns.size())
        return {};
    const GridColumn &column = m_columns.at(section);
    switch (role) {
    case Qt::DisplayRole:
        return column.title;
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(column.titleAlignment);
    default:
        if (const int c = sourceColumn(section); c >= 0 && sourceModel())
            return sourceModel()->headerData(c, Qt::Horizontal, role);
        return {};
    }
}

QString MaskedDelegate::displayText(const QVariant &value, const QLocale &locale) const
{
    return QString(QStyledItemDelegate::displayText(value, locale).size(), QLatin1Char('*'));
}

QWidget *MaskedDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                                      const QModelIndex &index) const
{
    QWidget *editor = QStyledItemDelegate::createEditor(parent, option, index);
    if (auto *line = qobject_cast<QLineEdit *>(editor))
        line->setEchoMode(QLineEdit::Password);
    return editor;
}

DBGrid::DBGrid(const QString &objectName, QWidget *parent)
    : QTableView(parent), m_columnsModel(new FieldColumnsModel(this)),
      m_masked(new MaskedDelegate(this))
{
    setObjectName(objectName);
    QTableView::setModel(m_columnsModel);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setAlternatingRowColors(false);
    verticalHeader()->setDefaultSectionSize(20);
    verticalHeader()->setVisible(false);
    horizontalHeader()->setHighlightSections(false);
    connect(m_columnsModel, &QAbstractItemModel::modelReset, this, &DBGrid::applyColumns);
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current) {
                if (!m_following && current.isValid())
                    emit currentRowMoved(current.row());
            });
    connect(m_columnsModel, &QAbstractItemModel::headerDataChanged, this,
            &DBGrid::applyColumns);
}

void DBGrid::setColumns(const QVector<GridColumn> &columns)
{
    m_columnsModel->setColumns(columns);
    applyColumns();
}

void DBGrid::setTableModel(QAbstractItemModel *model)
{
    m_columnsModel->setSourceModel(model);
    applyColumns();
}

void DBGrid::setRowNumbers(bool on)
{
    verticalHeader()->setVisible(on);
}

void DBGrid::followRow(int row)
{
    m_following = true;
    const int column = std::max(currentIndex().column(), 0);
    const QModelIndex target = m_columnsModel->index(row, column);
    if (target.isValid())
        selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect
                                                      | QItemSelectionModel::Rows);
    else
        selectionModel()->clearCurrentIndex();
    m_following = false;
}

void DBGrid::applyColumns()
{
    const auto &columns = m_columnsModel->columns();
    const int charWidth = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    for (int i = 0; i < columns.size(); ++i) {
        const GridColumn &c = columns.at(i);
        setColumnHidden(i, !c.visible);
        setItemDelegateForColumn(i, c.masked ? m_masked : nullptr);
        int width = c.width;
        if (width < 0) {
            const int chars = m_displayWidthRole
                ? m_columnsModel->headerData(i, Qt::Horizontal, m_displayWidthRole).toInt()
                : 0;
            const int title = fontMetrics().horizontalAdvance(c.title) + 8;
            width = chars > 0 ? std::max(chars * charWidth + 4, title) : 64;
        }
        setColumnWidth(i, width);
    }
}

} // namespace kv
