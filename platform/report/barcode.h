#pragma once

#include "reportmodel.h"

#include <QPainterPath>
#include <QRectF>
#include <QString>

namespace kv {

/// A barcode laid out for drawing: its dark modules as one path in millimetres.
struct BarcodeShape
{
    QPainterPath modules;  ///< dark modules, millimetres from the object's rectangle
    QRectF barsRect;       ///< where the symbol sits inside the object, millimetres
    QString text;          ///< human-readable text to print under 1D bars, if shown
    QString error;         ///< why the data could not be encoded (nothing else is set)
};

/// Encodes `data` with the object's symbology and fits it into a rectangle of `size` mm.
/// QR modules are square, `pixelSize`/96 inch each unless the object is too small for that;
/// 1D bars fill the width, with the standard quiet zones.
BarcodeShape layoutBarcode(const BarcodeObject &object, const QString &data, QSizeF size);

} // namespace kv
