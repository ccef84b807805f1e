/*
 * Turns report barcode data into a drawable path: the text is encoded with the zint library, and
 * zint's vector output is scaled into the object's millimetre rectangle. layoutBarcode creates a
 * symbol, sets the symbology and its options, encodes the UTF-8 bytes, asks zint for vector
 * geometry and then picks scale factors: square modules for QR, bars stretched to fill the
 * rectangle for 1D codes. An encoding or vector error from zint ends in a shape with only its
 * error text set. Empty data or an empty size gives an empty shape.
 */
#include "barcode.h"

#include <zint.h>

#include <memory>

namespace kv {

namespace {

// Lets unique_ptr free the symbol with ZBarcode_Delete on every return path, including the error
// returns.
struct SymbolDeleter
{
    void operator()(zint_symbol *s) const { ZBarcode_Delete(s); }
};

// Names match exactly and case-sensitively; any other name, an empty one included, falls back to
// QR.
int symbologyCode(const QString &name)
{
    if (name == QLatin1String("code128"))
        return BARCODE_CODE128;
    if (name == QLatin1String("code39"))
        return BARCODE_CODE39;
    if (name == QLatin1String("ean13"))
        return BARCODE_EANX;
    return BARCODE_QRCODE;
}

} // namespace

BarcodeShape layoutBarcode(const BarcodeObject &object, const QString &data, QSizeF size)
{
    BarcodeShape shape;
    if (data.isEmpty() || size.isEmpty())
        return shape;
    std::unique_ptr<zint_symbol, SymbolDeleter> symbol(ZBarcode_Create());
    const bool qr = object.isQr();
    symbol->symbology = symbologyCode(object.symbology);
    symbol->input_mode = UNICODE_MODE;
    symbol->show_hrt = 0;
    if (qr) {
        // Position in "LMQH" plus one: "L" gives 1 and "H" gives 4, while a letter not in the list
        // gives 0.
        symbol->option_1 = 1 + QStringLiteral("LMQH").indexOf(object.errorLevel);
        symbol->whitespace_width = object.quietZone;
        symbol->whitespace_height = object.quietZone;
        // Text beyond Latin-1 goes as UTF-8 with its ECI so any reader gets the characters.
        const bool latin1 = std::all_of(data.begin(), data.end(),
                                        [](QChar c) { return c.unicode() < 0x80; });
        if (!latin1)
            symbol->eci = 26;
    } else {
        // 1D symbols get zint's own quiet zones; QR instead uses the object's quietZone as
        // whitespace around the symbol.
        symbol->output_options |= BARCODE_QUIET_ZONES;
    }
    const QByteArray utf8 = data.toUtf8();
    const int rc = ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char *>(
                                                     utf8.constData()), int(utf8.size()));
    // Results below ZINT_ERROR_TOO_LONG are warnings, and the symbol is still laid out.
    if (rc >= ZINT_ERROR_TOO_LONG) {
        shape.error = QString::fromUtf8(symbol->errtxt);
        return shape;
    }
    if (ZBarcode_Buffer_Vector(symbol.get(), 0) >= ZINT_ERROR_TOO_LONG || !symbol->vector) {
        shape.error = QString::fromUtf8(symbol->errtxt);
        return shape;
    }
    const zint_vector *v = symbol->vector;
    // A degenerate vector gives an empty shape with no error text.
    if (v->width <= 0 || v->height <= 0)
        return shape;

    double sx, sy;
    double textHeight = 0;
    if (qr) {
        // Square modules at the preferred size, smaller when the object cannot hold them.
        const int modules = symbol->width + 2 * object.quietZone;
        // Counts the quiet zone on both sides: a 21-module QR with quietZone 2 spans 25 modules.
        const double unitsPerModule = v->width / modules;
        // pixelSize at 96 dpi, in millimetres: 4 pixels give about 1.06 mm.
        const double preferred = object.pixelSize * 25.4 / 96.0;
        const double fit = std::min(size.width(), size.height()) / modules;
        const double module = std::min(preferred, fit);
        sx = sy = module / unitsPerModule;
    } else {
        if (object.showText)
            textHeight = std::min(size.height() / 3, 4.0);
        // Each axis is scaled on its own, so the bars fill the full width and whatever height the
        // text leaves.
        sx = size.width() / v->width;
        sy = (size.height() - textHeight) / v->height;
        shape.text = data;
    }
    const QSizeF symbolSize(v->width * sx, v->height * sy);
    const QPointF offset = qr ? QPointF((size.width() - symbolSize.width()) / 2,
                                        (size.height() - symbolSize.height()) / 2)
                              : QPointF(0, 0);
    shape.barsRect = QRectF(offset, symbolSize);
    // Winding fill keeps overlapping module rectangles dark; with odd-even filling the overlaps
    // would be left hollow.
    shape.modules.setFillRule(Qt::WindingFill);
    for (const zint_vector_rect *r = v->rectangles; r; r = r->next) {
        if (r->colour > 0 && r->colour != 7)
            continue; // only foreground (and black) modules are dark
        shape.modules.addRect(QRectF(offset.x() + r->x * sx, offset.y() + r->y * sy,
                                     r->width * sx, r->height * sy));
    }
    return shape;
}

} // namespace kv
