#pragma once

#include "reportmodel.h"

#include <QRectF>
#include <QSizeF>
#include <QString>
#include <memory>
#include <vector>

namespace kv {

/// An object placed on a prepared page, with its expressions evaluated.
struct PlacedObject
{
    std::shared_ptr<const ReportObject> source; ///< the object as the template held it
    QString band;                               ///< name of the band it was printed with
    QRectF rect;                                ///< millimetres from the paper's top-left corner
    QString text;                               ///< evaluated text or barcode data
};

/// One page of a prepared report.
struct PreparedPage
{
    int number = 0;  ///< 1-based
    QSizeF size;     ///< paper size in mm as printed (orientation applied)
    bool landscape = false;
    ReportPage::Duplex duplex = ReportPage::Duplex::None;
    std::vector<PlacedObject> objects;
};

/// The document a report yields: its pages with everything placed on them.
struct PreparedReport
{
    std::vector<PreparedPage> pages;

    /// A text list of the pages and placed objects, one line each, for comparisons and
    /// debugging: page number and size, then band, kind, name, rectangle and text.
    QString dump() const;
};

} // namespace kv
