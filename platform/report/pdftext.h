#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QRawFont>
#include <QSet>
#include <QString>

class QFile;
class QFont;

namespace kv {

/// The characters the text of a PDF was drawn from, face by face, so that the written file
/// gives back the text the report holds when it is copied or searched.
///
/// The PDF writer names each glyph by the lowest code in the Basic Multilingual Plane that
/// its font draws it for. CJK fonts draw a common ideograph (女, 一, 八) with the same glyph
/// as a Kangxi radical (⼥ U+2F25), so copied text reads "⼥"; a glyph reached only from
/// outside the BMP (𠮷 U+20BB7) gets no name at all. The map records every text as it is
/// drawn and afterwards rewrites the character maps of the file with the characters that
/// were drawn, written as UTF-16 (surrogate pairs outside the BMP).
class PdfTextMap
{
public:
    /// Notes a text drawn with `font`, in the order it is drawn.
    void addText(const QFont &font, const QString &text);

    /// Rewrites the character maps of the PDF in `file` (open for reading and writing) as an
    /// incremental update. A face nothing was noted for keeps its map, except that a radical
    /// or compatibility ideograph is named by the unified ideograph of the same glyph. Only the objects' heads and the maps are read, so the memory it
    /// needs does not grow with the number of pages. False when the file could not be parsed
    /// or written; a file it cannot parse is left as it is.
    bool applyTo(QFile &file) const;

private:
    /// What was drawn with one face (a font file), by its PostScript name.
    struct Face
    {
        QRawFont raw;
        QHash<quint32, QList<QString>> charsOfGlyph; ///< characters drawn with each glyph
        QList<quint32> firstUse;                     ///< glyphs in the order first drawn
    };
    QHash<QByteArray, Face> m_faces;
    QSet<QString> m_seen; ///< font key + character already looked up
    QHash<QString, QByteArray> m_psNames; ///< PostScript name by the raw font's key
};

/// The PostScript name of a face as its 'name' table gives it, spaces removed.
QByteArray postScriptName(const QRawFont &font);

} // namespace kv
