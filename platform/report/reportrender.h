#pragma once

#include "preparedreport.h"

#include <QFont>
#include <QPointF>

class QPainter;

namespace kv {

/// Maps the Chinese font names templates use to the installed CJK fonts (simplified
/// Chinese glyph forms). Safe to call more than once.
void installReportFonts();

/// The font a text object is drawn with, `size` already scaled.
QFont reportFont(const FontStyle &style, double sizeScale = 1.0);

/// Paints one prepared page as vectors. `origin` is where the paper's top-left corner
/// goes, `scale` how many device units make a millimetre.
void renderPage(QPainter &painter, const PreparedPage &page, QPointF origin, double scale);

} // namespace kv
