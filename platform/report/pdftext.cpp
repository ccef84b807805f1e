#include "pdftext.h"

#include <QFile>
#include <QFont>
#include <QHash>
#include <QList>
#include <QRawFont>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <optional>
#include <vector>
#include <zlib.h>

namespace kv {

namespace {

std::optional<QByteArray> inflate(const QByteArray &data)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return std::nullopt;
    QByteArray out;
    char buffer[16384];
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        rc = ::inflate(&z, Z_NO_FLUSH);
        out.append(buffer, qsizetype(sizeof buffer - z.avail_out));
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    return out;
}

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
    return (code >= 0x2E80 && code <= 0x2FDF) || (code >= 0xF900 && code <= 0xFAFF);
}

/// Radicals that have no compatibility decomposition (most of the CJK Radicals Supplement,
/// such as ⻚ for 页) mapped to the ideograph the CJK fonts draw with the same glyph.
const QHash<uint, uint> &sameGlyphIdeographs()
{
    static const QHash<uint, uint> map = [] {
        QHash<uint, uint> m;
        QString unifiedChars, otherChars;
        for (uint u = 0x4E00; u <= 0x9FFF; ++u)
            unifiedChars += QChar(char16_t(u));
        for (uint r = 0x2E80; r <= 0xFAFF; ++r) {
            if (isRadicalOrCompat(r))
                otherChars += QChar(char16_t(r));
        }
        for (const char *family : {"Noto Sans CJK SC", "Noto Serif CJK SC"}) {
            const QRawFont raw = QRawFont::fromFont(QFont(QString::fromLatin1(family)));
            if (!raw.isValid())
                continue;
            const QList<quint32> unifiedGlyphs = raw.glyphIndexesForString(unifiedChars);
            const QList<quint32> otherGlyphs = raw.glyphIndexesForString(otherChars);
            if (unifiedGlyphs.size() != unifiedChars.size()
                || otherGlyphs.size() != otherChars.size())
                continue;
            QHash<quint32, uint> byGlyph;
            for (qsizetype i = 0; i < unifiedGlyphs.size(); ++i) {
                if (unifiedGlyphs[i] && !byGlyph.contains(unifiedGlyphs[i]))
                    byGlyph.insert(unifiedGlyphs[i], unifiedChars.at(i).unicode());
            }
            for (qsizetype i = 0; i < otherGlyphs.size(); ++i) {
                const uint code = otherChars.at(i).unicode();
                if (otherGlyphs[i] && byGlyph.contains(otherGlyphs[i]) && !m.contains(code))
                    m.insert(code, byGlyph.value(otherGlyphs[i]));
            }
        }
        return m;
    }();
    return map;
}

/// The unified ideograph a radical or compatibility ideograph stands for, or 0.
uint unified(uint code)
{
    if (!isRadicalOrCompat(code))
        return 0;
    const QString n = QString(QChar(char16_t(code))).normalized(QString::NormalizationForm_KC);
    if (n.size() == 1 && n.at(0).unicode() >= 0x3400)
        return n.at(0).unicode();
    return sameGlyphIdeographs().value(code, 0);
}

QByteArray hex4(uint v)
{
    return QByteArray::number(v, 16).toUpper().rightJustified(4, '0');
}

/// Rewrites the destinations of a ToUnicode map; true when something changed.
bool fixCMap(QByteArray &cmap)
{
    bool changed = false;
    QList<QByteArray> lines = cmap.split('\n');
    bool inRange = false, inChar = false;
    static const QRegularExpression hex(QStringLiteral("<([0-9A-Fa-f]+)>"));
    for (QByteArray &line : lines) {
        const QByteArray t = line.trimmed();
        if (t.endsWith("beginbfrange")) { inRange = true; continue; }
        if (t.endsWith("beginbfchar")) { inChar = true; continue; }
        if (t == "endbfrange") { inRange = false; continue; }
        if (t == "endbfchar") { inChar = false; continue; }
        if (!inRange && !inChar)
            continue;
        QList<uint> values;
        auto it = hex.globalMatch(QString::fromLatin1(t));
        while (it.hasNext())
            values << it.next().captured(1).toUInt(nullptr, 16);
        const int sources = inRange ? 2 : 1;
        if (values.size() <= sources)
            continue;
        bool lineChanged = false;
        QList<uint> dest = values.mid(sources);
        if (inRange && !t.contains('[') && values[1] > values[0]) {
            // <lo> <hi> <start>: spell it out when any code in it needs changing.
            dest.clear();
            for (uint g = values[0]; g <= values[1]; ++g)
                dest << values[2] + (g - values[0]);
        }
        for (uint &d : dest) {
            if (const uint u = unified(d)) {
                d = u;
                lineChanged = true;
            }
        }
        if (!lineChanged)
            continue;
        QByteArray rebuilt = '<' + hex4(values[0]) + '>';
        if (inRange) {
            rebuilt += " <" + hex4(values[1]) + "> [";
            for (uint d : dest)
                rebuilt += '<' + hex4(d) + "> ";
            rebuilt += ']';
        } else {
            rebuilt += " <" + hex4(dest.first()) + '>';
        }
        line = rebuilt;
        changed = true;
    }
    if (changed)
        cmap = lines.join('\n');
    return changed;
}

struct PdfObject
{
    int number;
    QByteArray body; ///< everything between "N 0 obj" and "endobj"
};

} // namespace

QByteArray fixPdfTextMap(const QByteArray &pdf)
{
    // Split the file into its objects, in file order.
    const qsizetype firstObj = pdf.indexOf("\n1 0 obj");
    const qsizetype trailerAt = pdf.lastIndexOf("\ntrailer");
    if (firstObj < 0 || trailerAt < 0)
        return pdf;
    const QByteArray header = pdf.left(firstObj + 1);
    QList<PdfObject> objects;
    qsizetype pos = firstObj + 1;
    static const QRegularExpression objHead(QStringLiteral("^(\\d+) 0 obj"));
    while (pos < trailerAt) {
        const qsizetype lineEnd = pdf.indexOf('\n', pos);
        const QByteArray head = pdf.mid(pos, lineEnd - pos);
        if (head.startsWith("xref"))
            break;
        const auto m = objHead.match(QString::fromLatin1(head));
        if (!m.hasMatch())
            return pdf;
        const qsizetype streamAt = pdf.indexOf("stream\n", lineEnd);
        const qsizetype plainEnd = pdf.indexOf("endobj", lineEnd);
        qsizetype end;
        if (streamAt >= 0 && streamAt < plainEnd) {
            end = pdf.indexOf("endstream\nendobj", streamAt);
            if (end < 0)
                return pdf;
            end += 9;
            end = pdf.indexOf("endobj", end);
        } else {
            end = plainEnd;
        }
        if (end < 0)
            return pdf;
        objects.append({m.captured(1).toInt(), pdf.mid(lineEnd + 1, end - lineEnd - 1)});
        pos = end + 6;
        while (pos < pdf.size() && (pdf.at(pos) == '\n' || pdf.at(pos) == '\r'))
            ++pos;
    }

    bool changed = false;
    static const QRegularExpression lengthRef(QStringLiteral("/Length (\\d+) 0 R"));
    static const QRegularExpression lengthInline(QStringLiteral("/Length \\d+(?! \\d+ R)"));
    for (PdfObject &o : objects) {
        const qsizetype s = o.body.indexOf("stream\n");
        if (s < 0 || (!o.body.contains("begincmap") && !o.body.contains("/FlateDecode")))
            continue;
        const qsizetype e = o.body.lastIndexOf("endstream");
        QByteArray dict = o.body.left(s);
        const bool packed = dict.contains("/FlateDecode");
        if (!packed && dict.contains("/Filter"))
            continue;
        const QByteArray raw = o.body.mid(s + 7, e - s - 7 - 1); // without the EOL
        auto data = packed ? inflate(raw) : std::optional<QByteArray>(raw);
        if (!data || !data->contains("begincmap") || !fixCMap(*data))
            continue;
        const QByteArray stored = packed ? deflate(*data) : *data;
        if (stored.isEmpty())
            return pdf;
        const auto ref = lengthRef.match(QString::fromLatin1(dict));
        if (ref.hasMatch()) {
            const int lengthObj = ref.captured(1).toInt();
            for (PdfObject &l : objects) {
                if (l.number == lengthObj)
                    l.body = QByteArray::number(stored.size()) + '\n';
            }
        } else {
            const auto inl = lengthInline.match(QString::fromLatin1(dict));
            if (!inl.hasMatch())
                return pdf;
            dict.replace(inl.capturedStart(), inl.capturedLength(),
                         "/Length " + QByteArray::number(stored.size()));
        }
        o.body = dict + "stream\n" + stored + "\nendstream\n";
        changed = true;
    }
    if (!changed)
        return pdf;

    QByteArray out = header;
    QMap<int, qsizetype> offsets;
    for (const PdfObject &o : objects) {
        offsets[o.number] = out.size();
        out += QByteArray::number(o.number) + " 0 obj\n" + o.body + "endobj\n";
    }
    const int size = offsets.isEmpty() ? 1 : offsets.lastKey() + 1;
    const qsizetype xrefAt = out.size();
    out += "xref\n0 " + QByteArray::number(size) + "\n0000000000 65535 f \n";
    for (int n = 1; n < size; ++n) {
        if (offsets.contains(n))
            out += QByteArray::number(offsets[n]).rightJustified(10, '0') + " 00000 n \n";
        else
            out += "0000000000 65535 f \n";
    }
    const qsizetype trailerEnd = pdf.indexOf("startxref", trailerAt);
    if (trailerEnd < 0)
        return pdf;
    out += pdf.mid(trailerAt + 1, trailerEnd - trailerAt - 1);
    out += "startxref\n" + QByteArray::number(xrefAt) + "\n%%EOF\n";
    return out;
}

} // namespace kv

namespace kv {

namespace {

/// Reads `count` bytes at `offset`.
QByteArray readAt(QFile &file, qint64 offset, qint64 count)
{
    if (!file.seek(offset))
        return {};
    return file.read(count);
}

} // namespace

bool fixPdfTextMapInFile(QFile &file)
{
    const qint64 size = file.size();
    // The last cross-reference table and its trailer.
    const QByteArray tail = readAt(file, std::max<qint64>(0, size - 1024), 1024);
    const qsizetype sx = tail.lastIndexOf("startxref");
    if (sx < 0)
        return false;
    bool ok = false;
    const qint64 xrefAt = tail.mid(sx + 9).trimmed().split('\n').value(0).trimmed().toLongLong(&ok);
    if (!ok || xrefAt <= 0 || xrefAt >= size || !file.seek(xrefAt))
        return false;
    if (file.readLine().trimmed() != "xref")
        return false;
    std::vector<qint64> offsets; // by object number; 0 for free entries
    QByteArray trailer;
    for (;;) {
        const QByteArray line = file.readLine().trimmed();
        if (line.startsWith("trailer")) {
            trailer = line.mid(7) + '\n';
            break;
        }
        const QList<QByteArray> head = line.split(' ');
        if (head.size() != 2)
            return false;
        const qint64 first = head[0].toLongLong(&ok);
        const qint64 count = ok ? head[1].toLongLong(&ok) : -1;
        if (!ok || first < 0 || count < 0 || first + count > 10'000'000)
            return false;
        if (qint64(offsets.size()) < first + count)
            offsets.resize(size_t(first + count), 0);
        for (qint64 i = 0; i < count; ++i) {
            const QByteArray entry = file.read(20);
            if (entry.size() != 20)
                return false;
            offsets[size_t(first + i)] = entry.at(17) == 'n' ? entry.left(10).toLongLong() : 0;
        }
    }
    while (!file.atEnd() && !trailer.contains("startxref"))
        trailer += file.readLine();
    const qsizetype dictEnd = trailer.lastIndexOf(">>");
    if (dictEnd < 0)
        return false;
    trailer.truncate(dictEnd);
    trailer = trailer.trimmed();

    // Where each object ends: where the next one (or the table) begins.
    std::vector<qint64> starts;
    for (qint64 o : offsets)
        if (o > 0)
            starts.push_back(o);
    starts.push_back(xrefAt);
    std::sort(starts.begin(), starts.end());
    auto endOf = [&](qint64 at) {
        return *std::upper_bound(starts.begin(), starts.end(), at);
    };

    // The fonts name their character maps; only the heads of the objects are read for them.
    static const QRegularExpression toUnicode(QStringLiteral("/ToUnicode (\\d+) 0 R"));
    QList<int> maps;
    for (size_t n = 1; n < offsets.size(); ++n) {
        if (!offsets[n])
            continue;
        const QByteArray head = readAt(file, offsets[n], std::min<qint64>(1024, endOf(offsets[n])
                                                                           - offsets[n]));
        const qsizetype streamAt = head.indexOf("stream");
        const auto m = toUnicode.match(QString::fromLatin1(streamAt < 0 ? head
                                                                        : head.left(streamAt)));
        if (m.hasMatch())
            maps << m.captured(1).toInt();
    }

    QByteArray update;
    QMap<int, qint64> changed;
    for (const int n : std::as_const(maps)) {
        if (n <= 0 || size_t(n) >= offsets.size() || !offsets[size_t(n)] || changed.contains(n))
            continue;
        const qint64 at = offsets[size_t(n)];
        const QByteArray body = readAt(file, at, endOf(at) - at);
        const qsizetype s = body.indexOf("stream\n");
        const qsizetype e = body.lastIndexOf("endstream");
        if (s < 0 || e < s)
            continue;
        const QByteArray dict = body.left(s);
        const bool packed = dict.contains("/FlateDecode");
        if (!packed && dict.contains("/Filter"))
            continue;
        const QByteArray raw = body.mid(s + 7, e - s - 7 - 1);
        auto data = packed ? inflate(raw) : std::optional<QByteArray>(raw);
        if (!data || !data->contains("begincmap") || !fixCMap(*data))
            continue;
        const QByteArray stored = packed ? deflate(*data) : *data;
        if (stored.isEmpty())
            return false;
        changed.insert(n, size + update.size());
        update += QByteArray::number(n) + " 0 obj\n<<\n/Length "
                + QByteArray::number(stored.size()) + (packed ? "\n/Filter /FlateDecode" : "")
                + "\n>>\nstream\n" + stored + "\nendstream\nendobj\n";
    }
    if (changed.isEmpty())
        return true;

    // An incremental update: the corrected maps, a table naming only them, and a trailer
    // pointing back at the first table.
    const qint64 newXref = size + update.size();
    update += "xref\n";
    for (auto it = changed.cbegin(); it != changed.cend(); ++it)
        update += QByteArray::number(it.key()) + " 1\n"
                + QByteArray::number(it.value()).rightJustified(10, '0') + " 00000 n \n";
    static const QRegularExpression prev(QStringLiteral("/Prev \\d+"));
    QString dict = QString::fromLatin1(trailer);
    dict.remove(prev);
    update += dict.toLatin1() + "\n/Prev " + QByteArray::number(xrefAt) + "\n>>\nstartxref\n"
            + QByteArray::number(newXref) + "\n%%EOF\n";
    if (!file.seek(size) || file.write(update) != update.size())
        return false;
    return file.flush();
}

} // namespace kv
