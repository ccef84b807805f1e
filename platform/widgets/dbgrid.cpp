/*
 * Shows a table model in a QTableView through two proxies. GridRowFilter narrows and optionally
 * sorts the source rows, and FieldColumnsModel on top of it picks and orders columns by field
 * name, so a grid row number is also the filter's row number. Both proxies find fields through a
 * header role, matched without regard to case, and rebuild or drop their field-to-column mapping
 * when the source's structure or header changes. DBGrid owns both proxies, applies column widths,
 * visibility and masking after each reset, and keeps its sort mark in step with the filter. It
 * also reports the current table row, or follows one, without echoing its own moves.
 */
#include "dbgrid.h"

#include "application.h"

#include <QClipboard>
#include <QCollator>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>

#include <map>
#include <set>

namespace kv {

FieldColumnsModel::FieldColumnsModel(QObject *parent) : QAbstractProxyModel(parent) {}

void FieldColumnsModel::setColumns(const QVector<GridColumn> &columns)
{
    // The number of columns may change, so views reset instead of updating cells.
    beginResetModel();
    m_columns = columns;
    resolveFields();
    endResetModel();
}

void FieldColumnsModel::setFieldNameRole(int role)
{
    // The row filter below resolves field names too. Both must use the same role, or a filter and
    // a column could name different source columns.
    if (auto *filter = qobject_cast<GridRowFilter *>(sourceModel()))
        filter->setFieldNameRole(role);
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
    // Every entry starts at -1, so a field the source lacks, or a missing source, leaves its
    // column empty.
    m_sourceColumns.fill(-1, m_columns.size());
    QAbstractItemModel *source = sourceModel();
    if (!source)
        return;
    const int count = source->columnCount();
    for (int i = 0; i < m_columns.size(); ++i) {
        // The first source column whose header matches wins. Two grid columns may name one field,
        // and then they share a source column.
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
    // One reset spans the whole swap, so views never see the old mapping against the new source.
    // The old connections go first, so the previous source can no longer drive this proxy.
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
        // Rows pass through one to one, with the same numbers and an invalid parent, because the
        // source is treated as a flat table.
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
        // A source change is widened to whole grid rows, because a changed source column may feed
        // several grid columns or none.
        cs << connect(source, &QAbstractItemModel::dataChanged, this,
                      [this](const QModelIndex &tl, const QModelIndex &br,
                             const QList<int> &roles) {
                          if (!m_columns.isEmpty() && tl.isValid() && br.isValid())
                              emit dataChanged(index(tl.row(), 0),
                                               index(br.row(), columnCount() - 1), roles);
                      });
        cs << connect(source, &QAbstractItemModel::headerDataChanged, this,
                      [this](Qt::Orientation orientation, int first, int last) {
                          // Horizontal headers carry the field names, so a change there may move
                          // the mapping. Vertical header changes pass through as they are.
                          if (orientation == Qt::Horizontal)
                              sourceHeaderChanged();
                          else
                              emit headerDataChanged(orientation, first, last);
                      });
        // Before the source reorders, each persistent grid index is paired with a persistent
        // source index on the same row. The source keeps that index up to date through the
        // reorder.
        cs << connect(source, &QAbstractItemModel::layoutAboutToBeChanged, this, [this] {
            emit layoutAboutToBeChanged();
            m_layoutProxy = persistentIndexList();
            m_layoutSource.clear();
            for (const QModelIndex &p : std::as_const(m_layoutProxy))
                m_layoutSource << QPersistentModelIndex(sourceModel()->index(p.row(), 0));
        });
        cs << connect(source, &QAbstractItemModel::layoutChanged, this, [this] {
            QModelIndexList to;
            // Afterwards each grid index moves to its source row's new number and keeps its grid
            // column. A row the source dropped becomes an invalid index.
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
    // The old mapping is kept to tell whether any grid column now reads a different source column.
    // Only then are all cells reported changed.
    const QVector<int> before = m_sourceColumns;
    resolveFields();
    if (m_sourceColumns != before && rowCount() > 0 && columnCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    // Titles come from the columns, but other header roles come from the source, so the whole
    // header is reported changed every time.
    if (columnCount() > 0)
        emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
}

QModelIndex FieldColumnsModel::index(int row, int column, const QModelIndex &parent) const
{
    // The model is flat: a valid parent or a cell out of range gives an invalid index.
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
    // indexOf gives the first grid column on that source column, so a field shown twice maps back
    // to its first column only.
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
    // The check goes through flags(), so a read-only column refuses writes even when the source
    // would accept them.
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
    // A column without a field can be selected but never edited.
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
        // Row numbers start at 1: section 0 shows 1.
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
        // Other roles, such as the field name role or a display width role, come from the source
        // header of the matched column.
        if (const int c = sourceColumn(section); c >= 0 && sourceModel())
            return sourceModel()->headerData(c, Qt::Horizontal, role);
        return {};
    }
}

GridRowFilter::GridRowFilter(QObject *parent) : QSortFilterProxyModel(parent)
{
    // Rows are tested when the search or a filter changes and when rows come, not when a
    // value changes: an edited row stays in view, and a value that the table repaints while
    // the filter is being changed (the cursor following the grid) cannot re-enter it.
    setDynamicSortFilter(false);
}

void GridRowFilter::setFieldNameRole(int role)
{
    // Names read under another role may point at other columns, so the cache is dropped and the
    // rows are tested again.
    m_fieldNameRole = role;
    m_columns.clear();
    refilter();
}

void GridRowFilter::setSourceModel(QAbstractItemModel *source)
{
    // The old connections are dropped first, so a previous source can no longer clear this cache.
    for (const auto &c : std::as_const(m_connections))
        disconnect(c);
    m_connections.clear();
    m_columns.clear();
    // Forget where the fields were before the proxy re-reads a changed structure.
    if (source) {
        auto forget = [this] { m_columns.clear(); };
        // This is connected before the base class connects its own handlers, and Qt calls slots in
        // connection order, so this runs first.
        m_connections << connect(source, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
            m_columns.clear();
            // A new load shows the table's own order: the sort goes before the views reset.
            if (sortColumn() >= 0)
                sort(-1);
        });
        m_connections << connect(source, &QAbstractItemModel::columnsAboutToBeInserted, this,
                                 forget);
        m_connections << connect(source, &QAbstractItemModel::columnsAboutToBeRemoved, this,
                                 forget);
        m_connections << connect(source, &QAbstractItemModel::columnsAboutToBeMoved, this,
                                 forget);
        // Header data holds the field names, so any header change drops the cache.
        m_connections << connect(source, &QAbstractItemModel::headerDataChanged, this, forget);
    }
    QSortFilterProxyModel::setSourceModel(source);
}

void GridRowFilter::setSearch(const QString &text, const QStringList &fields)
{
    // The text is compared trimmed, so adding only spaces does not refilter. The field lists are
    // compared in order.
    if (m_search == text.trimmed() && m_searchFields == fields)
        return;
    m_search = text.trimmed();
    m_searchFields = fields;
    refilter();
}

void GridRowFilter::setFieldFilter(const QString &field, const QString &value)
{
    // Keys are upper-cased, so "name" and "Name" are one filter. An absent key reads as the empty
    // value, so clearing a filter that is not set does nothing.
    if (m_filters.value(field.toUpper()) == value)
        return;
    if (value.isEmpty())
        m_filters.remove(field.toUpper());
    else
        m_filters.insert(field.toUpper(), value);
    refilter();
}

bool GridRowFilter::isFiltering() const
{
    return !m_search.isEmpty() || !m_filters.isEmpty();
}

void GridRowFilter::refilter()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 9, 0)
    beginFilterChange();
    endFilterChange();
#else
    invalidateFilter();
#endif
    // Rows the changed filter lets in again take their place in the view's order.
    if (sortColumn() >= 0)
        sort(sortColumn(), sortOrder());
}

int GridRowFilter::sourceColumnOf(const QString &field) const
{
    const QString key = field.toUpper();
    // Misses are cached as -1 too, so a missing field is not searched for on every row. The cache
    // is mutable because filterAcceptsRow is const.
    if (auto it = m_columns.constFind(key); it != m_columns.constEnd())
        return *it;
    int found = -1;
    if (const QAbstractItemModel *source = sourceModel()) {
        for (int c = 0; c < source->columnCount() && found < 0; ++c) {
            if (source->headerData(c, Qt::Horizontal, m_fieldNameRole)
                    .toString()
                    .compare(field, Qt::CaseInsensitive)
                == 0)
                found = c;
        }
    }
    m_columns.insert(key, found);
    return found;
}

bool GridRowFilter::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    const QAbstractItemModel *source = sourceModel();
    // Every field filter must match exactly. A field the source lacks gives the empty text, which
    // no stored value equals because empty values are removed, so such a filter rejects every row.
    for (auto it = m_filters.constBegin(); it != m_filters.constEnd(); ++it) {
        const int c = sourceColumnOf(it.key());
        const QString shown =
            c < 0 ? QString() : source->index(sourceRow, c, sourceParent).data().toString();
        if (shown != it.value())
            return false;
    }
    if (m_search.isEmpty())
        return true;
    // The search needs only one field that contains the text. Fields the source lacks are skipped,
    // and when no field matches the row is rejected.
    for (const QString &field : m_searchFields) {
        const int c = sourceColumnOf(field);
        if (c >= 0
            && source->index(sourceRow, c, sourceParent)
                   .data()
                   .toString()
                   .contains(m_search, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool GridRowFilter::textLess(const QString &a, const QString &b)
{
    bool aNumber = false;
    bool bNumber = false;
    const double x = a.toDouble(&aNumber);
    const double y = b.toDouble(&bNumber);
    // Two numeric texts compare by value, so "9" comes before "10.5". Equal values such as "1" and
    // "1.0" fall through to the collation.
    if (aNumber && bNumber && x != y)
        return x < y;
    // ICU's zh collation orders Han characters by pinyin; numeric mode compares runs of
    // digits by value. Made once: a collator is costly to build and is used for every pair.
    static const QCollator collator = [] {
        QCollator c{QLocale(QLocale::Chinese, QLocale::China)};
        c.setNumericMode(true);
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    const int order = collator.compare(a, b);
    // Texts the collation takes as equal keep a fixed order by their code points.
    return order != 0 ? order < 0 : a < b;
}

bool GridRowFilter::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    // Both sides are compared by their display text only.
    return textLess(left.data().toString(), right.data().toString());
}

QStringList GridRowFilter::distinctValues(const QString &field) const
{
    const QAbstractItemModel *source = sourceModel();
    const int c = sourceColumnOf(field);
    if (!source || c < 0)
        return {};
    // The set drops exact duplicates, letter case included, and empty texts are left out. The pass
    // covers every source row, whatever the search or filters show.
    std::set<QString> values;
    const int rows = source->rowCount();
    for (int r = 0; r < rows; ++r) {
        QString v = source->index(r, c).data().toString();
        if (!v.isEmpty())
            values.insert(std::move(v));
    }
    QStringList sorted(values.begin(), values.end());
    // The set is ordered by code point, and the stable sort then puts the texts in textLess order.
    std::stable_sort(sorted.begin(), sorted.end(), &GridRowFilter::textLess);
    return sorted;
}

QString MaskedDelegate::displayText(const QVariant &value, const QLocale &locale) const
{
    // The number of stars matches the length of the formatted text, not of the raw value.
    return QString(QStyledItemDelegate::displayText(value, locale).size(), QLatin1Char('*'));
}

QWidget *MaskedDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                                      const QModelIndex &index) const
{
    QWidget *editor = QStyledItemDelegate::createEditor(parent, option, index);
    // Only line-edit editors are masked; any other editor is returned unchanged.
    if (auto *line = qobject_cast<QLineEdit *>(editor))
        line->setEchoMode(QLineEdit::Password);
    return editor;
}

DBGrid::DBGrid(const QString &objectName, QWidget *parent)
    : QTableView(parent), m_rowFilter(new GridRowFilter(this)),
      m_columnsModel(new FieldColumnsModel(this)), m_masked(new MaskedDelegate(this))
{
    setObjectName(objectName);
    // The chain is table model, then row filter, then column model, then view. setModel makes the
    // selection model that is connected below, so those connections must come after it.
    m_columnsModel->setSourceModel(m_rowFilter);
    QTableView::setModel(m_columnsModel);
    // Cells are selected as in a spreadsheet, for copying; the current row follows the table.
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setAlternatingRowColors(false);
    verticalHeader()->setDefaultSectionSize(20);
    verticalHeader()->setVisible(false);
    horizontalHeader()->setHighlightSections(false);
    connect(m_columnsModel, &QAbstractItemModel::modelReset, this, &DBGrid::applyColumns);
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current) {
                // followRow sets m_following while it moves the grid, so a move the table asked
                // for is not sent back to it.
                if (!m_following && current.isValid())
                    emit currentRowMoved(tableRow(current.row()));
            });
    connect(m_columnsModel, &QAbstractItemModel::headerDataChanged, this,
            &DBGrid::applyColumns);
    horizontalHeader()->setSectionsClickable(true);
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &DBGrid::sortOnColumn);
    // A new load shows the table's own order again (the row filter dropped its sort): no
    // sort mark then.
    connect(m_columnsModel, &QAbstractItemModel::modelReset, this, [this] {
        // The row filter drops its sort when the source resets. If the grid still holds a sort
        // column, the column and the header mark are cleared and the change is reported.
        if (m_sortColumn >= 0 && m_rowFilter->sortColumn() < 0) {
            m_sortColumn = -1;
            horizontalHeader()->setSortIndicatorShown(false);
            emit sortChanged();
        }
    });
}

int DBGrid::tableRow(int gridRow) const
{
    // Grid rows are the row filter's rows, so only that proxy is mapped. A row outside the grid
    // gives -1.
    return m_rowFilter->mapToSource(m_rowFilter->index(gridRow, 0)).row();
}

void DBGrid::sortOnColumn(int column)
{
    // A title click cycles through ascending, descending and the table's order. A click on a
    // column without a field is ignored.
    if (m_columnsModel->sourceColumn(column) < 0)
        return;
    if (m_sortColumn != column)
        sortView(column, Qt::AscendingOrder);
    else if (m_sortOrder == Qt::AscendingOrder)
        sortView(column, Qt::DescendingOrder);
    else
        sortView(-1);
}

void DBGrid::sortView(int column, Qt::SortOrder order)
{
    // The filter sorts on source columns, while the header mark uses the grid column. Sorting on
    // -1 restores the source's own order.
    const int source = column < 0 ? -1 : m_columnsModel->sourceColumn(column);
    if (column >= 0 && source < 0)
        return;
    m_rowFilter->sort(source, order);
    m_sortColumn = source < 0 ? -1 : column;
    m_sortOrder = order;
    horizontalHeader()->setSortIndicatorShown(m_sortColumn >= 0);
    if (m_sortColumn >= 0)
        horizontalHeader()->setSortIndicator(m_sortColumn, order);
    emit sortChanged();
}

QString DBGrid::selectedText() const
{
    // Cells by grid row, then by the column's place on screen.
    std::map<int, std::map<int, QModelIndex>> cells;
    // A ragged selection is padded: a row gets an empty field for each selected column it lacks.
    // Selecting "a" in row 0, column A and "b" in row 1, column B gives "a\t\n\tb\n".
    std::set<int> columns;
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    for (const QModelIndex &i : selected) {
        if (isColumnHidden(i.column()))
            continue;
        const int visual = horizontalHeader()->visualIndex(i.column());
        cells[i.row()][visual] = i;
        columns.insert(visual);
    }
    auto quoted = [](QString t) {
        // A text holding a tab, line break or quote is put in quotes with its quotes doubled, so
        // He said "hi" becomes "He said ""hi""".
        if (t.contains(u'\t') || t.contains(u'\n') || t.contains(u'\r') || t.contains(u'"'))
            t = u'"' + t.replace(QStringLiteral("\""), QStringLiteral("\"\"")) + u'"';
        return t;
    };
    QStringList lines;
    for (const auto &[row, rowCells] : cells) {
        QStringList fields;
        for (int visual : columns) {
            const auto it = rowCells.find(visual);
            if (it == rowCells.end()) {
                fields << QString();
                continue;
            }
            const QModelIndex &i = it->second;
            QString text = i.data(Qt::DisplayRole).toString();
            // value() gives a default, unmasked column for an index outside the list.
            if (m_columnsModel->columns().value(i.column()).masked)
                text = QString(text.size(), u'*');
            fields << quoted(text);
        }
        lines << fields.join(u'\t');
    }
    // Every line ends in a newline, the last one too. When no visible cell is selected the result
    // is the empty text.
    return lines.isEmpty() ? QString() : lines.join(u'\n') + u'\n';
}

void DBGrid::copySelection()
{
    const QString text = selectedText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void DBGrid::keyPressEvent(QKeyEvent *event)
{
    // The match uses the platform's copy shortcut. The event is accepted, so the view does not
    // handle it as well.
    if (event == QKeySequence::Copy) {
        copySelection();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void DBGrid::setColumns(const QVector<GridColumn> &columns)
{
    m_columnsModel->setColumns(columns);
    applyColumns();
}

void DBGrid::setTableModel(QAbstractItemModel *model)
{
    // The role is set before the source, so the filter builds its field cache under the same role
    // as the column mapping.
    m_rowFilter->setFieldNameRole(m_columnsModel->fieldNameRole());
    m_rowFilter->setSourceModel(model);
    applyColumns();
}

void DBGrid::setRowNumbers(bool on)
{
    verticalHeader()->setVisible(on);
}

void DBGrid::followRow(int row)
{
    // The table followed the user's own move here (a click, Ctrl+click or Shift+click): the
    // grid is on that row already and the user's selection stands.
    if (const QModelIndex current = currentIndex();
        current.isValid() && row >= 0 && tableRow(current.row()) == row)
        return;
    m_following = true;
    // The grid keeps its current column, or uses column 0 when there is no current index.
    const int column = std::max(currentIndex().column(), 0);
    QModelIndex target;
    if (QAbstractItemModel *table = tableModel(); table && row >= 0) {
        // A row hidden by the search or filters maps to an invalid index, which leaves the grid
        // without a current row.
        const QModelIndex shown = m_rowFilter->mapFromSource(table->index(row, 0));
        if (shown.isValid())
            target = m_columnsModel->index(shown.row(), column);
    }
    // ClearAndSelect with Rows replaces the user's selection with the whole target row.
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
    // Widths given in characters are counted in the advance of "0".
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
            // A display width of 10 characters, a "0" 7 pixels wide and a title 30 pixels wide
            // give max(74, 38) = 74. With no display width from the header, the width is 64.
            width = chars > 0 ? std::max(chars * charWidth + 4, title) : 64;
        }
        // Numbers such as ticket and student numbers are shown whole: a column is widened to
        // its longest shown text (and title), never narrowed below the layout's width.
        if (c.visible && m_columnsModel->rowCount() > 0)
            width = std::max({width, sizeHintForColumn(i),
                              horizontalHeader()->sectionSizeHint(i)});
        // Hidden columns, and every column of an empty grid, keep the width from the column list
        // or the header.
        setColumnWidth(i, width);
    }
}

} // namespace kv
