/*
 * Holds every ReportDataset in one process-wide list kept in creation order; lookup walks it,
 * skips datasets private to another report and returns the first alias match ignoring case.
 */
#include "reportdataset.h"

#include "report.h"

namespace kv {

namespace {
QList<ReportDataset *> &registry()
{
    static QList<ReportDataset *> datasets;
    return datasets;
}
} // namespace

ReportDataset::ReportDataset(QObject *parent) : QObject(parent)
{
    registry().append(this);
}

ReportDataset::~ReportDataset()
{
    registry().removeOne(this);
}

ReportDataset *ReportDataset::find(const QString &alias, const Report *report)
{
    if (alias.isEmpty())
        return nullptr;
    for (ReportDataset *ds : std::as_const(registry())) {
        // Once its report is destroyed a private dataset has a null owner, so only a lookup with a
        // null report finds it.
        if (ds->m_private && ds->ownerReport() != report)
            continue;
        if (ds->UserName.compare(alias, Qt::CaseInsensitive) == 0)
            return ds;
    }
    return nullptr;
}

Report *ReportDataset::ownerReport() const
{
    return static_cast<Report *>(m_ownerReport.data());
}

void ReportDataset::setOwnerReport(Report *report)
{
    m_ownerReport = report;
    m_private = report != nullptr;
}

QList<ReportDataset *> ReportDataset::all()
{
    return registry();
}

} // namespace kv
