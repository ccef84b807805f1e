#pragma once

#include <QByteArray>

namespace kv {

/// Corrects the text a PDF gives back when copied or searched. Fonts such as the Noto CJK
/// faces draw a common ideograph (力, 用, 一) with the same glyph as a Kangxi radical or a
/// compatibility ideograph; the writer's character map then names the radical, so the text
/// reads back as "⼒" and searches fail. This rewrites those map entries to the unified
/// ideographs and rebuilds the cross-reference table. A file it cannot parse is returned
/// unchanged.
QByteArray fixPdfTextMap(const QByteArray &pdf);

} // namespace kv
