#pragma once

#include "preparedreport.h"
#include "reportmodel.h"

namespace kv {

class Report;

/// Builds the pages of a template from the datasets behind its aliases. Data bands walk
/// their dataset's own cursor; bands that do not fit go to the next column or page.
PreparedReport prepareReport(const ReportTemplate &layout, const Report *owner);

/// Where a band sits on a designer's page.
struct BandPlacement
{
    const ReportBand *band; ///< the band in the template
    QRectF rect;            ///< millimetres from the paper's top-left corner
    int depth;              ///< 0 for top-level bands, 1 for their detail bands, ...
};

/// A template page as a designer shows it: every band once, stacked in the order it prints
/// (title, headers, data bands with their details, footers), objects with their expressions
/// unevaluated.
struct DesignLayout
{
    PreparedPage page;
    std::vector<BandPlacement> bands;
};

/// Lays out page `pageIndex` of a template for a designer.
DesignLayout designLayout(const ReportTemplate &layout, int pageIndex);

} // namespace kv
