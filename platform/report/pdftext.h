#pragma once

#include <QByteArray>

class QFile;

namespace kv {

/// Corrects the text a PDF gives back when copied or searched. Fonts such as the Noto CJK
/// faces draw a common ideograph (力, 用, 一) with the same glyph as a Kangxi radical or a
/// compatibility ideograph; the writer's character map then names the radical, so the text
/// reads back as "⼒" and searches fail. This rewrites those map entries to the unified
/// ideographs and rebuilds the cross-reference table. A file it cannot parse is returned
/// unchanged.
QByteArray fixPdfTextMap(const QByteArray &pdf);

/// The same correction for a PDF file open for reading and writing: the corrected maps are
/// appended as an incremental update, and only the objects' heads and the maps are read, so
/// the memory it needs does not grow with the number of pages. False when the file could not
/// be parsed or written (a file it cannot parse is left as it is).
bool fixPdfTextMapInFile(QFile &file);

} // namespace kv
