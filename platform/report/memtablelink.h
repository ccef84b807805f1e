#pragma once

#include "reportdataset.h"

#include <memory>

namespace kv {

class DataSource;
class MemTable;

/// Report data read from an in-memory table: the walk moves the table's own cursor.
std::shared_ptr<ReportDataLink> memTableLink(MemTable *table);

/// Report data read through a data source: the table the source points at when the report
/// runs; a source bound to no table gives no rows.
std::shared_ptr<ReportDataLink> dataSourceLink(DataSource *source);

/// Binds a report dataset to an in-memory table.
inline void bindReportDataset(ReportDataset &dataset, MemTable *table)
{
    dataset.setLink(memTableLink(table));
}

/// Binds a report dataset to a data source.
inline void bindReportDataset(ReportDataset &dataset, DataSource *source)
{
    dataset.setLink(dataSourceLink(source));
}

} // namespace kv
