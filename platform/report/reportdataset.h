#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>

namespace kv {

class Report;

/// What a report dataset needs from the table it publishes: a cursor it can move and
/// the current row's fields. Moving the cursor moves the table's own cursor, so the
/// table's after-scroll reaction runs at every step.
class ReportDataLink
{
public:
    virtual ~ReportDataLink() = default;
    /// True when the table is open.
    virtual bool isOpen() const = 0;
    /// Opens a closed table.
    virtual void open() = 0;
    /// Closes the table (only when the dataset asks for it).
    virtual void close() {}
    /// Moves to the first row.
    virtual void first() = 0;
    /// Moves to the next row; past the last row eof() becomes true.
    virtual void next() = 0;
    /// True past the last row or on an empty table.
    virtual bool eof() const = 0;
    /// The current row's value of a field, or nothing when the table has no such field.
    virtual std::optional<QVariant> value(const QString &field) const = 0;
    /// The table's field names in order, for a designer's data tree (none when unknown).
    virtual QStringList fieldNames() const { return {}; }
};

/// A report dataset component: publishes one table under an alias (its `UserName`) to
/// every report of the application. All of them sit in one registry, in creation order.
class ReportDataset : public QObject
{
    Q_OBJECT
public:
    /// A dataset of the application (owned by a window), reachable from every report.
    explicit ReportDataset(QObject *parent = nullptr);
    ~ReportDataset() override;

    /// The alias templates use.
    QString UserName;
    /// Close the table when a report has walked it (off in every window of this system).
    bool closeDataSource = false;

    /// Binds the dataset to a table; nullptr unbinds it (a band on it then gets no rows).
    void setLink(std::shared_ptr<ReportDataLink> link) { m_link = std::move(link); }
    /// The bound table, or nullptr.
    ReportDataLink *link() const { return m_link.get(); }

    /// The report this dataset belongs to, or nullptr for one of the application.
    Report *ownerReport() const;
    /// Makes the dataset private to one report.
    void setOwnerReport(Report *report);

    /// The first dataset whose alias equals `alias` ignoring letter case and that does not
    /// belong to a report other than `report`; nullptr when none matches.
    static ReportDataset *find(const QString &alias, const Report *report);
    /// Every report dataset of the application, in creation order.
    static QList<ReportDataset *> all();

private:
    std::shared_ptr<ReportDataLink> m_link;
    QPointer<QObject> m_ownerReport; ///< the Report; cleared when it is destroyed
    bool m_private = false;           ///< belongs to a report (even one already destroyed)
};

} // namespace kv
