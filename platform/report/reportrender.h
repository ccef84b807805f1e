#pragma once

#include "preparedreport.h"

#include <QFont>
#include <QPointF>

class QPainter;

namespace kv {

class PdfTextMap;

/// Maps the Chinese font names templates use to the installed CJK fonts (simplified
/// Chinese glyph forms). Safe to call more than once.
void installReportFonts();

/// The font a text object is drawn with, `size` already scaled.
QFont reportFont(const FontStyle &style, double sizeScale = 1.0);

/// Paints one prepared page as vectors. `origin` is where the paper's top-left corner
/// goes, `scale` how many device units make a millimetre. Every text drawn is noted in
/// `texts` when given (for the character maps of a PDF).
void renderPage(QPainter &painter, const PreparedPage &page, QPointF origin, double scale,
                PdfTextMap *texts = nullptr);

} // namespace kv
