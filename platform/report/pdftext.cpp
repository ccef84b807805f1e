/*
 * Records, face by face, which characters were drawn with each glyph, then rewrites the ToUnicode
 * character maps of a finished PDF so copied or searched text matches what was drawn. addText runs
 * while the report is painted: it lays out each new character alone to learn the glyph and face
 * the painter picks, and files it under that face's PostScript name. applyTo runs once the file is
 * written and closed by the writer: it reads the last cross-reference table and trailer, scans
 * object heads for /ToUnicode references and their /BaseFont, parses each map and rebuilds it from
 * the recorded faces. Changed maps are appended as an incremental update, so all text must be
 * noted before applyTo is called.
 */
#include "pdftext.h"

#include <QFile>
#include <QFont>
#include <QGlyphRun>
#include <QMap>
#include <QRegularExpression>
#include <QTextLayout>
#include <QtEndian>

#include <algorithm>
#include <optional>
#include <vector>
#include <zlib.h>

namespace kv {

namespace {

// Decompresses in 16 KiB chunks; the loop stops on any result other than Z_OK, and only
// Z_STREAM_END counts as success, so truncated or corrupt data gives nullopt rather than partial
// output.
std::optional<QByteArray> inflate(const QByteArray &data)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return std::nullopt;
    QByteArray out;
    char buffer[16384];
    // zlib's next_in is declared non-const, though inflate only reads through it.
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        rc = ::inflate(&z, Z_NO_FLUSH);
        // Appended on every pass, the last included, because the call that returns Z_STREAM_END
        // may still have produced output.
        out.append(buffer, qsizetype(sizeof buffer - z.avail_out));
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    return out;
}

// One call at level 6 into a buffer sized by compressBound, zlib's worst-case output size, then
// trimmed to the real size; an empty result means failure, which applyTo treats as a write error.
QByteArray deflate(const QByteArray &data)
{
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &size,
                  reinterpret_cast<const Bytef *>(data.constData()), uLong(data.size()), 6)
        != Z_OK)
        return QByteArray();
    out.resize(qsizetype(size));
    return out;
}

bool isRadicalOrCompat(uint code)
{
    // The Unicode blocks CJK Radicals Supplement and Kangxi Radicals (U+2E80 to U+2FDF) and CJK
    // Compatibility Ideographs (U+F900 to U+FAFF).
    return (code >= 0x2E80 && code <= 0x2FDF) || (code >= 0xF900 && code <= 0xFAFF);
}

/// Radicals that have no compatibility decomposition (most of the CJK Radicals Supplement,
/// such as ⻚ for 页) mapped to the ideograph the CJK fonts draw with the same glyph.
const QHash<uint, uint> &sameGlyphIdeographs()
{
    // Built once, on first use, by comparing glyph indexes: a radical whose glyph equals a unified
    // ideograph's glyph maps to that ideograph.
    static const QHash<uint, uint> map = [] {
        QHash<uint, uint> m;
        QString unifiedChars, otherChars;
        // U+4E00 to U+9FFF is the CJK Unified Ideographs block; all of it lies in the BMP, so each
        // character is one QChar and string positions line up with glyph list positions.
        for (uint u = 0x4E00; u <= 0x9FFF; ++u)
            unifiedChars += QChar(char16_t(u));
        for (uint r = 0x2E80; r <= 0xFAFF; ++r) {
            if (isRadicalOrCompat(r))
                otherChars += QChar(char16_t(r));
        }
        // Two CJK families are tried; a radical mapped by the first keeps that mapping because of
        // the !m.contains check.
        for (const char *family : {"Noto Sans CJK SC", "Noto Serif CJK SC"}) {
            const QRawFont raw = QRawFont::fromFont(QFont(QString::fromLatin1(family)));
            if (!raw.isValid())
                continue;
            const QList<quint32> unifiedGlyphs = raw.glyphIndexesForString(unifiedChars);
            const QList<quint32> otherGlyphs = raw.glyphIndexesForString(otherChars);
            // A font that does not return one glyph per character is skipped, since the positions
            // would no longer match.
            if (unifiedGlyphs.size() != unifiedChars.size()
                || otherGlyphs.size() != otherChars.size())
                continue;
            QHash<quint32, uint> byGlyph;
            for (qsizetype i = 0; i < unifiedGlyphs.size(); ++i) {
                // Glyph 0 is the missing glyph and is never used; when several ideographs share a
                // glyph, the lowest code point keeps it.
                if (unifiedGlyphs[i] && !byGlyph.contains(unifiedGlyphs[i]))
                    byGlyph.insert(unifiedGlyphs[i], unifiedChars.at(i).unicode());
            }
            for (qsizetype i = 0; i < otherGlyphs.size(); ++i) {
                const uint code = otherChars.at(i).unicode();
                // With the header's example, if ⻚ and 页 get the same glyph index, the map holds ⻚
                // to 页.
                if (otherGlyphs[i] && byGlyph.contains(otherGlyphs[i]) && !m.contains(code))
                    m.insert(code, byGlyph.value(otherGlyphs[i]));
            }
        }
        return m;
    }();
    return map;
}

/// The text a radical or compatibility ideograph stands for: the unified ideograph the CJK
/// fonts draw with the same glyph, else the text itself.
QString unified(const QString &text)
{
    // Only a single UTF-16 unit inside those blocks is changed; any other text, longer strings
    // included, comes back as it is.
    if (text.size() != 1 || !isRadicalOrCompat(text.at(0).unicode()))
        return text;
    // NFKC maps most Kangxi radicals and compatibility ideographs to a unified ideograph; a result
    // at or above U+3400, where the CJK ideograph blocks begin, is accepted, anything else falls
    // through to the glyph table.
    const QString n = text.normalized(QString::NormalizationForm_KC);
    if (n.size() == 1 && n.at(0).unicode() >= 0x3400)
        return n;
    // value returns 0 for a radical with no entry, which makes the condition false.
    if (const uint u = sameGlyphIdeographs().value(text.at(0).unicode(), 0))
        return QString(QChar(char16_t(u)));
    return text;
}

/// Of the characters drawn with one glyph, the one to name it by: the first that is not a
/// radical or a compatibility ideograph, else the first.
QString preferred(const QList<QString> &chars)
{
    // For example [⼥, 女] gives 女, [⼥] alone gives ⼥, and an empty list gives an empty string
    // through value(0).
    for (const QString &c : chars) {
        if (c.size() != 1 || !isRadicalOrCompat(c.at(0).unicode()))
            return c;
    }
    return chars.value(0);
}

// Each UTF-16 code unit becomes four uppercase hex digits, so characters outside the BMP come out
// as their surrogate pair: 𠮷 U+20BB7 gives D842DFB7.
QByteArray hexUtf16(const QString &text)
{
    QByteArray out;
    for (const QChar c : text)
        out += QByteArray::number(c.unicode(), 16).toUpper().rightJustified(4, '0');
    return out;
}

QString fromHexUtf16(const QString &hex)
{
    QString out;
    // A trailing group shorter than four digits is dropped, and a group that is not hex becomes
    // U+0000 because toUInt then returns 0.
    for (qsizetype i = 0; i + 4 <= hex.size(); i += 4)
        out += QChar(char16_t(hex.mid(i, 4).toUInt(nullptr, 16)));
    return out;
}

/// The entries of a ToUnicode map: text by character code.
std::optional<QMap<uint, QString>> parseCMap(const QByteArray &cmap)
{
    // Only bfchar and bfrange sections are read; codespace ranges and the other CMap operators are
    // passed over.
    QMap<uint, QString> map;
    bool inRange = false, inChar = false;
    static const QRegularExpression hex(QStringLiteral("<([0-9A-Fa-f]*)>"));
    for (const QByteArray &line : cmap.split('\n')) {
        const QByteArray t = line.trimmed();
        // endsWith because the opening line carries the entry count, as in "2 beginbfrange".
        if (t.endsWith("beginbfrange")) { inRange = true; continue; }
        if (t.endsWith("beginbfchar")) { inChar = true; continue; }
        if (t == "endbfrange") { inRange = false; continue; }
        if (t == "endbfchar") { inChar = false; continue; }
        if ((!inRange && !inChar) || t.isEmpty())
            continue;
        QStringList values;
        // Collects every <...> group on the line; an empty <> yields an empty string.
        auto it = hex.globalMatch(QString::fromLatin1(t));
        while (it.hasNext())
            values << it.next().captured(1);
        if (inChar) {
            // A bfchar line must be exactly <code> <text>; any other shape rejects the whole map,
            // and applyTo then leaves that map alone.
            if (values.size() != 2)
                return std::nullopt;
            map.insert(values[0].toUInt(nullptr, 16), fromHexUtf16(values[1]));
            continue;
        }
        if (values.size() < 3)
            return std::nullopt;
        const uint lo = values[0].toUInt(nullptr, 16), hi = values[1].toUInt(nullptr, 16);
        // Rejects reversed ranges and caps a range at 65536 codes so a corrupt line cannot run a
        // huge loop.
        if (hi < lo || hi - lo > 0xFFFF)
            return std::nullopt;
        if (t.contains('[')) {
            // Array form <lo> <hi> [<t0> <t1> ...]: code lo+k gets the k-th string, and codes past
            // the array's end get no entry.
            for (uint c = lo; c <= hi && qsizetype(c - lo) + 2 < values.size(); ++c)
                map.insert(c, fromHexUtf16(values[qsizetype(c - lo) + 2]));
        } else {
            // <lo> <hi> <start>: the last code unit counts up.
            QString start = fromHexUtf16(values[2]);
            if (start.isEmpty())
                return std::nullopt;
            // For example <0003> <0005> <4E00> gives code 3 U+4E00, code 4 U+4E01 and code 5
            // U+4E02.
            for (uint c = lo; c <= hi; ++c) {
                QString text = start;
                // Only the last unit is increased; there is no carry into earlier units.
                text.back() = QChar(char16_t(start.back().unicode() + (c - lo)));
                map.insert(c, text);
            }
        }
    }
    return map;
}

/// A ToUnicode map of single entries, UTF-16BE destinations.
QByteArray writeCMap(const QMap<uint, QString> &map)
{
    // The usual ToUnicode prologue with a two-byte codespace 0000 to FFFF, which is why every code
    // is written as four hex digits.
    QByteArray out = "/CIDInit /ProcSet findresource begin\n"
                     "12 dict begin\n"
                     "begincmap\n"
                     "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                     "/CMapName /Adobe-Identity-UCS def\n"
                     "/CMapType 2 def\n"
                     "1 begincodespacerange\n"
                     "<0000> <FFFF>\n"
                     "endcodespacerange\n";
    QList<QByteArray> entries;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // Codes with empty text are left out, so they stay unnamed rather than mapping to nothing.
        if (!it.value().isEmpty())
            entries << '<' + QByteArray::number(it.key(), 16).toUpper().rightJustified(4, '0')
                           + "> <" + hexUtf16(it.value()) + ">\n";
    }
    // At most 100 entries a block.
    for (qsizetype i = 0; i < entries.size(); i += 100) {
        const qsizetype n = std::min<qsizetype>(100, entries.size() - i);
        out += QByteArray::number(n) + " beginbfchar\n";
        for (qsizetype k = i; k < i + n; ++k)
            out += entries[k];
        out += "endbfchar\n";
    }
    out += "endcmap\n"
           "CMapName currentdict /CMap defineresource pop\n"
           "end\n"
           "end\n";
    return out;
}

/// Reads `count` bytes at `offset`.
QByteArray readAt(QFile &file, qint64 offset, qint64 count)
{
    // A failed seek gives an empty array; read may also return fewer bytes near the end of the
    // file.
    if (!file.seek(offset))
        return {};
    return file.read(count);
}

// Both the face key from addText and the /BaseFont name in applyTo go through this, so names that
// differ only in spaces or underscores compare equal.
QByteArray normalizedName(QByteArray name)
{
    name.replace(' ', "");
    name.replace('_', "");
    return name;
}

} // namespace

// Reads the OpenType 'name' table by hand: record count at byte 2, string storage offset at byte
// 4, then 12-byte records from byte 6 with platform at 0, name ID at 6, length at 8 and offset at
// 10. Name ID 6 is the PostScript name; a Unicode or Windows record (platform 0 or 3, UTF-16BE) is
// returned at once, a Macintosh record (platform 1, single-byte) is kept only as a fallback, and
// none gives an empty name.
QByteArray postScriptName(const QRawFont &font)
{
    const QByteArray table = font.fontTable("name");
    const auto *d = reinterpret_cast<const uchar *>(table.constData());
    if (table.size() < 6)
        return {};
    const quint16 count = qFromBigEndian<quint16>(d + 2);
    const quint16 strings = qFromBigEndian<quint16>(d + 4);
    QByteArray mac;
    for (quint16 i = 0; i < count; ++i) {
        const qsizetype at = 6 + qsizetype(i) * 12;
        if (at + 12 > table.size())
            break;
        const quint16 platform = qFromBigEndian<quint16>(d + at);
        const quint16 nameId = qFromBigEndian<quint16>(d + at + 6);
        const quint16 length = qFromBigEndian<quint16>(d + at + 8);
        const qsizetype offset = strings + qFromBigEndian<quint16>(d + at + 10);
        // Records whose string would run past the table are skipped.
        if (nameId != 6 || offset + length > table.size())
            continue;
        if (platform == 3 || platform == 0) {
            QString name;
            for (quint16 k = 0; k + 1 < length; k += 2)
                name += QChar(char16_t(qFromBigEndian<quint16>(d + offset + k)));
            return normalizedName(name.toLatin1());
        }
        if (platform == 1 && mac.isEmpty())
            mac = table.mid(offset, length);
    }
    return normalizedName(mac);
}

void PdfTextMap::addText(const QFont &font, const QString &text)
{
    // The key covers families, weight and style but not size; layout uses a fixed 12 point so one
    // lookup serves every size of the font.
    const QString fontKey = font.families().join(u',') + u'|' + QString::number(font.weight())
        + u'|' + QString::number(int(font.style())) + u'|';
    QFont layoutFont = font;
    layoutFont.setPointSizeF(12);
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate pair is taken as one character; a lone surrogate is a one-unit character of
        // its own.
        const qsizetype length = text.at(i).isHighSurrogate() && i + 1 < text.size()
                && text.at(i + 1).isLowSurrogate() ? 2 : 1;
        const QString ch = text.mid(i, length);
        i += length - 1;
        const char32_t code = ch.toUcs4().value(0);
        // Control characters and the line and paragraph separators are skipped, as they draw no
        // glyph.
        if (QChar::category(code) == QChar::Other_Control || code == 0x2028 || code == 0x2029)
            continue;
        const QString key = fontKey + ch;
        if (m_seen.contains(key))
            continue;
        // Marked before the lookup, so a character that yields no glyph is not tried again with
        // the same font.
        m_seen.insert(key);
        // The glyph and the face the painter takes for this character, fallbacks included.
        QTextLayout layout(ch, layoutFont);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        // Nothing is recorded when the character lays out as several runs or glyphs, since there
        // is no single glyph to name.
        if (runs.size() != 1 || runs.first().glyphIndexes().size() != 1)
            continue;
        const QRawFont raw = runs.first().rawFont();
        const quint32 glyph = runs.first().glyphIndexes().first();
        if (!glyph || !raw.isValid())
            continue;
        const QString rawKey = raw.familyName() + u'|' + raw.styleName() + u'|'
            + QString::number(int(raw.weight()));
        // PostScript names are cached by family, style and weight; an empty name is cached too,
        // and characters of that face are then skipped.
        auto ps = m_psNames.constFind(rawKey);
        if (ps == m_psNames.cend())
            ps = m_psNames.insert(rawKey, postScriptName(raw));
        if (ps->isEmpty())
            continue;
        Face &face = m_faces[*ps];
        if (!face.raw.isValid())
            face.raw = raw;
        auto &chars = face.charsOfGlyph[glyph];
        // A glyph enters firstUse only when its list is new, so firstUse holds each glyph once in
        // the order it was first noted, which applyTo compares with the writer's numbering of
        // codes.
        if (chars.isEmpty())
            face.firstUse << glyph;
        if (!chars.contains(ch))
            chars << ch;
    }
}

bool PdfTextMap::applyTo(QFile &file) const
{
    const qint64 size = file.size();
    // The last cross-reference table and its trailer.
    const QByteArray tail = readAt(file, std::max<qint64>(0, size - 1024), 1024);
    const qsizetype sx = tail.lastIndexOf("startxref");
    if (sx < 0)
        return false;
    bool ok = false;
    // 9 is the length of "startxref"; for a tail ending "startxref\n12345\n%%EOF" this reads
    // 12345.
    const qint64 xrefAt = tail.mid(sx + 9).trimmed().split('\n').value(0).trimmed().toLongLong(&ok);
    if (!ok || xrefAt <= 0 || xrefAt >= size || !file.seek(xrefAt))
        return false;
    // Only a classic "xref" table is read; a file whose startxref points elsewhere is treated as
    // unparsable.
    if (file.readLine().trimmed() != "xref")
        return false;
    std::vector<qint64> offsets; // by object number; 0 for free entries
    QByteArray trailer;
    for (;;) {
        const QByteArray line = file.readLine().trimmed();
        // Reaching the end of the file before the trailer means the table cannot be read.
        if (line.isEmpty() && file.atEnd())
            return false;
        if (line.startsWith("trailer")) {
            // Keeps what follows "trailer" on its line; the loop below adds lines up to startxref,
            // giving the whole trailer dictionary.
            trailer = line.mid(7) + '\n';
            break;
        }
        const QList<QByteArray> head = line.split(' ');
        if (head.size() != 2)
            return false;
        const qint64 first = head[0].toLongLong(&ok);
        const qint64 count = ok ? head[1].toLongLong(&ok) : -1;
        // The cap of ten million entries bounds the vector against a corrupt subsection header.
        if (!ok || first < 0 || count < 0 || first + count > 10'000'000)
            return false;
        if (qint64(offsets.size()) < first + count)
            offsets.resize(size_t(first + count), 0);
        for (qint64 i = 0; i < count; ++i) {
            const QByteArray entry = file.read(20);
            if (entry.size() != 20)
                return false;
            // Each entry is 20 bytes: a 10-digit offset, a space, a 5-digit generation, a space,
            // the type letter at byte 17 ('n' in use, 'f' free) and a two-byte line end.
            offsets[size_t(first + i)] = entry.at(17) == 'n' ? entry.left(10).toLongLong() : 0;
        }
    }
    while (!file.atEnd() && !trailer.contains("startxref"))
        trailer += file.readLine();
    const qsizetype dictEnd = trailer.lastIndexOf(">>");
    if (dictEnd < 0)
        return false;
    // Drops the closing ">>" so new keys can be added later: "<< /Size 20 /Root 1 0 R >>" becomes
    // "<< /Size 20 /Root 1 0 R".
    trailer.truncate(dictEnd);
    trailer = trailer.trimmed();

    // Where each object ends: where the next one (or the table) begins.
    std::vector<qint64> starts;
    for (qint64 o : offsets)
        if (o > 0 && o < xrefAt)
            starts.push_back(o);
    // The table's own offset closes the last object before it.
    starts.push_back(xrefAt);
    std::sort(starts.begin(), starts.end());
    // With starts {15, 200, 900}, endOf(15) is 200 and endOf(200) is 900; an offset at or past the
    // last start gives xrefAt.
    auto endOf = [&](qint64 at) {
        const auto next = std::upper_bound(starts.begin(), starts.end(), at);
        return next == starts.end() ? xrefAt : *next;
    };

    // The fonts name their character maps and faces; only the heads of the objects are read.
    static const QRegularExpression toUnicode(QStringLiteral("/ToUnicode (\\d+) 0 R"));
    // "/BaseFont /ABCDEF+NotoSansCJKsc-Regular": the face without the subset's tag.
    static const QRegularExpression baseFont(
        QStringLiteral("/BaseFont /(?:[A-Z]{6}\\+)?([^\\s/<>\\[\\]()]+)"));
    QList<QPair<int, QByteArray>> maps; // map object, face name
    // Object 0 is the head of the free list and is not read.
    for (size_t n = 1; n < offsets.size(); ++n) {
        if (!offsets[n] || offsets[n] >= xrefAt)
            continue;
        // At most 1024 bytes and never past the next object; only the text before "stream" is
        // searched, so stream data cannot match.
        const QByteArray head = readAt(file, offsets[n], std::min<qint64>(1024, endOf(offsets[n])
                                                                           - offsets[n]));
        const qsizetype streamAt = head.indexOf("stream");
        const QString dict = QString::fromLatin1(streamAt < 0 ? head : head.left(streamAt));
        const auto m = toUnicode.match(dict);
        // A font without /BaseFont yields an empty face name, which matches no face since addText
        // never stores an empty name, so its map gets only the radical renaming.
        if (m.hasMatch())
            maps.append({m.captured(1).toInt(),
                         normalizedName(baseFont.match(dict).captured(1).toLatin1())});
    }

    QByteArray update;
    QMap<int, qint64> changed;
    for (const auto &[n, faceName] : std::as_const(maps)) {
        // Bad references are skipped, and a map shared by several fonts is rewritten only for the
        // first.
        if (n <= 0 || size_t(n) >= offsets.size() || !offsets[size_t(n)] || changed.contains(n))
            continue;
        const qint64 at = offsets[size_t(n)];
        const QByteArray body = readAt(file, at, endOf(at) - at);
        // Needs "stream" followed by a single LF; a map whose keyword ends with CRLF is skipped.
        const qsizetype s = body.indexOf("stream\n");
        const qsizetype e = body.lastIndexOf("endstream");
        if (s < 0 || e < s)
            continue;
        const QByteArray dict = body.left(s);
        const bool packed = dict.contains("/FlateDecode");
        // Only Flate-compressed or unfiltered maps are handled.
        if (!packed && dict.contains("/Filter"))
            continue;
        // From after "stream\n" to the byte before "endstream", dropping the line end that
        // precedes the keyword.
        const QByteArray raw = body.mid(s + 7, e - s - 7 - 1);
        auto data = packed ? inflate(raw) : std::optional<QByteArray>(raw);
        if (!data || !data->contains("begincmap"))
            continue;
        const auto parsed = parseCMap(*data);
        if (!parsed)
            continue;
        const QMap<uint, QString> old = *parsed;
        QMap<uint, QString> fixed;
        const auto face = m_faces.constFind(faceName);
        // With nothing recorded for the face, only radicals and compatibility ideographs are
        // renamed.
        if (face == m_faces.cend()) {
            for (auto it = old.cbegin(); it != old.cend(); ++it)
                fixed.insert(it.key(), unified(it.value()));
        } else {
            // The writer numbers the glyphs of a face in the order they are first drawn,
            // after the missing-glyph glyph 0: when the map it wrote agrees with that order,
            // every code, those it could not name included, is the glyph drawn at that place.
            auto glyphOf = [&](const QString &text) -> quint32 {
                const QList<quint32> g = face->raw.glyphIndexesForString(text);
                return g.size() == 1 ? g.first() : 0;
            };
            bool inOrder = true;
            // For firstUse [37, 12, 90] and a map 1 to 女, 2 to 一, order holds only if 女 draws
            // glyph 37 and 一 glyph 12; any named code above 3 breaks it.
            for (auto it = old.cbegin(); it != old.cend() && inOrder; ++it) {
                if (it.key() == 0 || it.value().isEmpty())
                    continue;
                // The size check keeps the index in range; code 0 was skipped above.
                inOrder = it.key() <= uint(face->firstUse.size())
                    && face->firstUse[qsizetype(it.key()) - 1] == glyphOf(it.value());
            }
            if (inOrder) {
                // Codes 1 to N are rebuilt wholly from recorded characters, naming codes the old
                // map left out, such as glyphs reached only from outside the BMP.
                for (qsizetype k = 0; k < face->firstUse.size(); ++k)
                    fixed.insert(uint(k + 1),
                                 preferred(face->charsOfGlyph.value(face->firstUse[k])));
            } else {
                // Otherwise each named code goes by its glyph, and the codes left without
                // a name take the glyphs no named code took, in the order first drawn, when
                // there are as many of each.
                QSet<quint32> named;
                for (auto it = old.cbegin(); it != old.cend(); ++it) {
                    const quint32 glyph = glyphOf(it.value());
                    const auto chars = face->charsOfGlyph.constFind(glyph);
                    // charsOfGlyph never holds glyph 0, so text that maps to no single glyph, and
                    // code 0, fall back to unified.
                    const bool drawn = chars != face->charsOfGlyph.cend() && it.key();
                    fixed.insert(it.key(), drawn ? preferred(*chars) : unified(it.value()));
                    if (drawn)
                        named.insert(glyph);
                }
                QList<quint32> glyphsLeft;
                for (const quint32 glyph : face->firstUse) {
                    if (!named.contains(glyph))
                        glyphsLeft << glyph;
                }
                QList<uint> codesLeft;
                for (uint code = 1; code <= uint(face->firstUse.size()); ++code) {
                    // Only codes with no entry at all count as left; a code present with empty
                    // text does not.
                    if (!old.contains(code))
                        codesLeft << code;
                }
                // For example five glyphs drawn, three taken by named codes, and codes 4 and 5
                // absent: 4 and 5 get the two remaining glyphs in first-drawn order; with unequal
                // counts they stay unnamed.
                if (codesLeft.size() == glyphsLeft.size()) {
                    for (qsizetype i = 0; i < codesLeft.size(); ++i)
                        fixed.insert(codesLeft[i],
                                     preferred(face->charsOfGlyph.value(glyphsLeft[i])));
                }
            }
        }
        if (fixed == old)
            continue;
        const QByteArray rewritten = writeCMap(fixed);
        // A map that was compressed is stored compressed again; an unfiltered one stays plain.
        const QByteArray stored = packed ? deflate(rewritten) : rewritten;
        if (stored.isEmpty())
            return false;
        // The new object's offset is the old file size plus the update bytes before it; it keeps
        // its number at generation 0, so readers following the update chain take this definition
        // over the old one.
        changed.insert(n, size + update.size());
        update += QByteArray::number(n) + " 0 obj\n<<\n/Length "
                + QByteArray::number(stored.size()) + (packed ? "\n/Filter /FlateDecode" : "")
                + "\n>>\nstream\n" + stored + "\nendstream\nendobj\n";
    }
    // True with the file untouched when no map changed.
    if (changed.isEmpty())
        return true;

    // An incremental update: the corrected maps, a table naming only them, and a trailer
    // pointing back at the first table.
    const qint64 newXref = size + update.size();
    update += "xref\n";
    // One subsection per changed object, "n 1" then one 20-byte entry in the same layout as read
    // above.
    for (auto it = changed.cbegin(); it != changed.cend(); ++it)
        update += QByteArray::number(it.key()) + " 1\n"
                + QByteArray::number(it.value()).rightJustified(10, '0') + " 00000 n \n";
    static const QRegularExpression prev(QStringLiteral("/Prev \\d+"));
    QString dict = QString::fromLatin1(trailer);
    // Removes any old /Prev so the new trailer has exactly one, pointing at the table just read;
    // /Size, /Root and the other keys carry over.
    dict.remove(prev);
    update += "trailer\n" + dict.toLatin1() + "\n/Prev " + QByteArray::number(xrefAt)
            + "\n>>\nstartxref\n" + QByteArray::number(newXref) + "\n%%EOF\n";
    // Appended at the old end; no earlier byte of the file is rewritten.
    if (!file.seek(size) || file.write(update) != update.size())
        return false;
    return file.flush();
}

} // namespace kv
