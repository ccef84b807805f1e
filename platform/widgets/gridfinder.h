#pragma once

#include <QStringList>
#include <QWidget>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace kv {

class DBGrid;

/// A row above a grid for finding rows as a spreadsheet user would: a search box that narrows
/// the grid to rows whose search fields contain the typed text, and choice boxes that narrow
/// it to one value of a field (one class, one room). Only the grid's view is narrowed; the
/// table keeps every row for printing and export.
class GridFinder : public QWidget
{
    Q_OBJECT
public:
    /// A finder over `grid`'s rows.
    explicit GridFinder(DBGrid *grid, QWidget *parent = nullptr);

    /// The fields the search box looks in, and its hint text.
    void setSearchFields(const QStringList &fields, const QString &placeholder);
    /// Adds a choice box captioned `label` over the values of `field`; the first entry
    /// (`allText`) shows every row.
    QComboBox *addChoiceFilter(const QString &objectName, const QString &label,
                               const QString &field, const QString &allText);
    /// The search box.
    QLineEdit *searchBox() const { return m_search; }
    /// "恢复原顺序": shows the grid in its table's order again (enabled while it is sorted).
    QPushButton *tableOrderButton() const { return m_tableOrder; }
    /// Fills the choice boxes again from the rows loaded, keeping the user's choices (while the
    /// table is empty, as between closing and loading, nothing changes).
    void refreshChoices();

private:
    struct Choice
    {
        QComboBox *box;
        QString field;
        QString wanted; // the value the user chose ("" for every row)
    };

    DBGrid *m_grid;
    QLineEdit *m_search;
    QPushButton *m_tableOrder;
    QStringList m_searchFields;
    QList<Choice> m_choices;
};

} // namespace kv
