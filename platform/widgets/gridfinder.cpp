#include "gridfinder.h"

#include "dbgrid.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace kv {

GridFinder::GridFinder(DBGrid *grid, QWidget *parent) : QWidget(parent), m_grid(grid)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 4, 4, 4);
    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("searchBox"));
    m_search->setClearButtonEnabled(true);
    m_search->setMinimumWidth(260);
    row->addWidget(m_search);
    row->addStretch(1);
    // The way back from a title click's sort to the order the rows were loaded in.
    m_tableOrder = new QPushButton(QStringLiteral("恢复原顺序"), this);
    m_tableOrder->setObjectName(QStringLiteral("tableOrderButton"));
    m_tableOrder->setToolTip(QStringLiteral("按查询给出的顺序（考场、座位）显示学生"));
    m_tableOrder->setEnabled(false);
    row->addWidget(m_tableOrder);
    connect(m_tableOrder, &QPushButton::clicked, grid, &DBGrid::showTableOrder);
    connect(grid, &DBGrid::sortChanged, m_tableOrder,
            [this] { m_tableOrder->setEnabled(m_grid->sortColumn() >= 0); });
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_grid->rowFilter()->setSearch(text, m_searchFields);
    });
    // Every load brings other values to choose from.
    GridRowFilter *filter = grid->rowFilter();
    connect(filter, &QAbstractItemModel::modelReset, this, &GridFinder::refreshChoices);
    connect(filter, &QAbstractItemModel::rowsInserted, this, &GridFinder::refreshChoices);
}

void GridFinder::setSearchFields(const QStringList &fields, const QString &placeholder)
{
    m_searchFields = fields;
    m_search->setPlaceholderText(placeholder);
    m_grid->rowFilter()->setSearch(m_search->text(), m_searchFields);
}

QComboBox *GridFinder::addChoiceFilter(const QString &objectName, const QString &label,
                                       const QString &field, const QString &allText)
{
    auto *row = static_cast<QHBoxLayout *>(layout());
    auto *caption = new QLabel(label, this);
    auto *box = new QComboBox(this);
    box->setObjectName(objectName);
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    box->addItem(allText, QString());
    caption->setBuddy(box);
    // Before the stretch that parts them from the buttons on the right.
    const int at = row->indexOf(m_tableOrder) - 1;
    row->insertWidget(at, caption);
    row->insertWidget(at + 1, box);
    const qsizetype index = m_choices.size();
    m_choices.append({box, field, QString()});
    connect(box, &QComboBox::currentIndexChanged, this, [this, index] {
        Choice &c = m_choices[index];
        c.wanted = c.box->currentData().toString();
        m_grid->rowFilter()->setFieldFilter(c.field, c.wanted);
    });
    refreshChoices();
    return box;
}

void GridFinder::refreshChoices()
{
    for (Choice &c : m_choices) {
        const QStringList values = m_grid->rowFilter()->distinctValues(c.field);
        if (values.isEmpty() && m_grid->rowFilter()->sourceModel()
            && m_grid->rowFilter()->sourceModel()->rowCount() == 0)
            continue;
        const QSignalBlocker quiet(c.box);
        while (c.box->count() > 1)
            c.box->removeItem(1);
        for (const QString &v : values)
            c.box->addItem(v, v);
        // The user's choice stays even when the rows shown now lack it (another school, or
        // the table narrowed for a moment, as for a reprint): it is the user's to lift.
        if (!c.wanted.isEmpty() && c.box->findData(c.wanted) < 0)
            c.box->addItem(c.wanted, c.wanted);
        c.box->setCurrentIndex(c.wanted.isEmpty() ? 0 : int(c.box->findData(c.wanted)));
        m_grid->rowFilter()->setFieldFilter(c.field, c.wanted);
    }
}

} // namespace kv
