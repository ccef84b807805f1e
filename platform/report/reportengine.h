#pragma once

#include "preparedreport.h"
#include "reportmodel.h"

namespace kv {

class Report;

/// Builds the pages of a template from the datasets behind its aliases. Data bands walk
/// their dataset's own cursor; bands that do not fit go to the next column or page.
PreparedReport prepareReport(const ReportTemplate &layout, const Report *owner);

} // namespace kv
