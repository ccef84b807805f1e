/*
 * Reads one sheet of a .csv, .txt, .xlsx or .xls file and hands it row by row to a SheetSink, each
 * cell reduced to a kind, a text and a date flag. readSheet checks the file and picks a reader by
 * suffix. Each reader passes to sink.row only rows with at least one non-empty cell, under 1-based
 * row numbers, and reports layout trouble through sink.problem. Integral numbers become plain
 * digits, and dates become year-month-day text. The returned ReadSummary names the sheet read, the
 * sheets left out and, for text files, the encoding used.
 */
#include "sheetreader.h"

#include "kverror.h"

#include <freexl.h>
#include <zip.h>

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <cmath>
#include <memory>

namespace kv::admin {

// Turns a 0-based column index into spreadsheet letters, a base-26 form with no zero digit: 0
// gives A, 25 gives Z, 26 gives AA. For 27, c starts at 28: (28-1)%26 is 1, giving B; c then
// becomes 1 and gives A, so the result is AB.
QString columnName(int column)
{
    QString name;
    for (int c = column + 1; c > 0; c = (c - 1) / 26)
        name.prepend(QChar(u'A' + (c - 1) % 26));
    return name;
}

namespace {

// Integral values under 1e15 in magnitude go through qint64, so 110105.0 prints as 110105 with no
// exponent and no decimal part. Fractions, larger values, infinities and NaN use the shortest text
// that reads back to the same double, such as 3.5.
QString numberText(double v)
{
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
        return QString::number(qint64(v));
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

/// A spreadsheet date serial as a date (days since 1899-12-30, or since 1904-01-01).
QString serialDate(double serial, bool from1904)
{
    const QDate base = from1904 ? QDate(1904, 1, 1) : QDate(1899, 12, 30);
    // floor drops the fraction, which holds the time of day: serial 45432.75 gives the same day as
    // 45432.
    return base.addDays(qint64(std::floor(serial))).toString(QStringLiteral("yyyy-MM-dd"));
}

/// Column index of a cell reference such as "AB12" (0-based), or -1.
int referenceColumn(QStringView ref)
{
    int col = 0;
    int i = 0;
    for (; i < ref.size() && ref[i].isLetter(); ++i)
        col = col * 26 + (ref[i].toUpper().unicode() - u'A' + 1);
    return i == 0 ? -1 : col - 1;
}

int referenceRow(QStringView ref)
{
    int i = 0;
    while (i < ref.size() && ref[i].isLetter())
        ++i;
    // Skips the letters and reads the rest: AB12 gives 12. A reference with no digits, or with
    // other trailing text, gives 0.
    return ref.mid(i).toInt();
}

// ---------------------------------------------------------------------------------- .csv

class CsvReader
{
public:
    // A state machine fed decoded text in pieces of any size. The member fields carry a field, an
    // open quote or a carriage return across piece boundaries, so readCsv may cut its chunks
    // anywhere. The sink is held by reference and must outlive the reader.
    CsvReader(SheetSink &sink) : m_sink(sink) {}

    void feed(QStringView text)
    {
        for (const QChar ch : text) {
            // A CR already ended the record, and an LF right after it belongs to the same line
            // break and is dropped. So CRLF, a lone CR and a lone LF each end exactly one record.
            if (m_afterCr) {
                m_afterCr = false;
                if (ch == u'\n' && !m_quoted)
                    continue;
            }
            if (m_quoted) {
                // Inside quotes, a quote waits for the next character. A second quote makes one
                // literal quote, so "a""b" reads as a"b. Anything else closes the quotes and is
                // then handled as unquoted text below.
                if (m_quoteSeen) {
                    m_quoteSeen = false;
                    if (ch == u'"') {
                        m_field += u'"';
                        continue;
                    }
                    m_quoted = false; // the closing quote; this character follows it
                } else if (ch == u'"') {
                    m_quoteSeen = true;
                    continue;
                } else {
                    m_field += ch;
                    continue;
                }
            }
            // A quote opens quoting only as the first character of a field not yet quoted;
            // anywhere else it is ordinary text, so ab"c keeps its quote.
            if (ch == u'"' && m_field.isEmpty() && !m_fieldQuoted) {
                m_quoted = m_fieldQuoted = true;
            } else if (ch == u',') {
                endField();
            } else if (ch == u'\n' || ch == u'\r') {
                m_afterCr = ch == u'\r';
                endRecord();
            } else {
                m_field += ch;
            }
        }
    }

    // Must be called once after the last feed. An open quote with no pending closing quote means
    // the file ended inside a field. This is reported at the record and 0-based column where that
    // field began, and the remaining text is still emitted as the field. A last record is emitted
    // even without a final line break.
    void finish()
    {
        if (m_quoted && !m_quoteSeen) {
            m_sink.problem(m_record, int(m_cells.size()),
                           QStringLiteral("引号没有闭合：此行起到文件末尾都被当作一个单元格，"
                                          "请检查该单元格的引号"));
            m_quoted = false;
        }
        if (!m_field.isEmpty() || m_fieldQuoted || !m_cells.empty())
            endRecord();
    }

private:
    // An empty field, quoted or not, becomes an Empty cell. All quoting state resets so the next
    // field starts unquoted.
    void endField()
    {
        SheetCell cell;
        if (!m_field.isEmpty()) {
            cell.kind = SheetCell::Kind::Text;
            cell.text = m_field;
        }
        m_cells.push_back(std::move(cell));
        m_field.clear();
        m_fieldQuoted = false;
        m_quoteSeen = false;
        m_quoted = false;
    }
    // Records whose cells are all empty, such as blank lines or lines of bare commas, are not
    // passed to the sink. m_record still advances, so later rows keep their numbers.
    void endRecord()
    {
        endField();
        bool any = false;
        for (const SheetCell &c : m_cells)
            any = any || c.kind != SheetCell::Kind::Empty;
        if (any)
            m_sink.row(m_record, m_cells);
        m_cells.clear();
        ++m_record;
    }

    SheetSink &m_sink;
    std::vector<SheetCell> m_cells;
    QString m_field;
    int m_record = 1;
    bool m_quoted = false;
    bool m_quoteSeen = false;
    bool m_fieldQuoted = false;
    bool m_afterCr = false;
};

// When no encoding is given and the file has no UTF-8 byte order mark, the file is first read once
// only to test it as UTF-8, then read again from the start with the chosen decoder. A byte order
// mark settles UTF-8 without that pass.
ReadSummary readCsv(const QString &path, const ReadOptions &options, SheetSink &sink)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("无法打开文件 %1：%2").arg(path, file.errorString()));
    constexpr qint64 chunk = 1 << 20;
    QByteArray head = file.peek(3);
    const bool bom = head.startsWith("\xEF\xBB\xBF");
    ReadSummary summary;
    QString encoding = options.encoding;
    if (encoding.isEmpty()) {
        encoding = QStringLiteral("UTF-8");
        if (!bom) {
            // Chinese Excel writes CSV in GB18030 (GBK): a file that is not valid UTF-8 is
            // taken as that.
            // Stateful: a character split between two pieces is not an error.
            QStringDecoder utf8(QStringDecoder::Utf8);
            while (!file.atEnd()) {
                (void)QString(utf8.decode(file.read(chunk)));
                if (utf8.hasError())
                    break;
            }
            (void)QString(utf8.decode(QByteArray())); // a character cut off at the end
            if (utf8.hasError())
                encoding = QStringLiteral("GB18030");
            file.seek(0);
        }
    }
    // The name is whatever --encoding gave, so any encoding QStringDecoder knows is accepted; an
    // unknown name is an Error before any row is read.
    QStringDecoder decoder(encoding.toLatin1().constData());
    if (!decoder.isValid())
        throw Error(QStringLiteral("不认识的编码“%1”（可用 UTF-8、GB18030）").arg(encoding));
    summary.encoding = encoding;
    // The mark is skipped only when decoding as UTF-8; with another encoding forced, its three
    // bytes go to that decoder.
    if (bom && encoding.compare(QLatin1String("UTF-8"), Qt::CaseInsensitive) == 0)
        file.read(3);
    CsvReader reader(sink);
    while (!file.atEnd()) {
        const QString text = decoder.decode(file.read(chunk));
        // An undecodable byte in any chunk ends the read with an Error, though rows from earlier
        // chunks have already reached the sink.
        if (decoder.hasError())
            throw Error(QStringLiteral("文件 %1 不是有效的 %2 文本，请用 --encoding 指定编码")
                        .arg(path, encoding));
        reader.feed(text);
    }
    reader.finish();
    return summary;
}

// --------------------------------------------------------------------------------- .xlsx

struct ZipArchive
{
    // The zip handle, or null when zip_open failed; the destructor then closes nothing.
    // zip_discard closes the read-only archive without writing anything back, also when XlsxReader
    // throws.
    zip_t *zip = nullptr;
    ~ZipArchive()
    {
        if (zip)
            zip_discard(zip);
    }
};

// Reads one worksheet of an .xlsx workbook straight from the zip archive. Shared strings and the
// worksheet stream through QXmlStreamReader piece by piece, while the small parts are read whole.
// A running count of unpacked bytes across all parts is checked against the limits in ReadOptions.
class XlsxReader
{
public:
    // A file that is not a zip archive fails here, before any part is read.
    XlsxReader(const QString &path, const ReadOptions &options)
        : m_path(path), m_options(options)
    {
        int err = 0;
        m_zip.zip = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &err);
        if (!m_zip.zip)
            throw Error(QStringLiteral("文件 %1 不是有效的 .xlsx 工作簿（无法按 zip 读取）")
                        .arg(path));
    }

    // The order of steps matters. workbook.xml gives the sheets and the 1904 flag, and the
    // relationships map each sheet's id to its part. Styles and shared strings must be loaded
    // before readRows, since makeCell looks up m_dateStyles and m_strings for every cell.
    ReadSummary read(SheetSink &sink)
    {
        const QByteArray workbook = part(QStringLiteral("xl/workbook.xml"), true);
        struct Sheet { QString name, rid; bool hidden; };
        std::vector<Sheet> sheets;
        {
            QXmlStreamReader xml(workbook);
            while (!xml.atEnd()) {
                if (xml.readNext() != QXmlStreamReader::StartElement)
                    continue;
                if (xml.name() == QLatin1String("workbookPr"))
                    m_1904 = xml.attributes().value(QLatin1String("date1904")) == QLatin1String("1")
                            || xml.attributes().value(QLatin1String("date1904")) == QLatin1String("true");
                if (xml.name() == QLatin1String("sheet")) {
                    const auto a = xml.attributes();
                    QString rid;
                    // The relationship id attribute is matched by local name, so its namespace
                    // prefix does not matter.
                    for (const auto &attr : a)
                        if (attr.name() == QLatin1String("id"))
                            rid = attr.value().toString();
                    const auto state = a.value(QLatin1String("state"));
                    sheets.push_back({a.value(QLatin1String("name")).toString(), rid,
                                      !state.isEmpty() && state != QLatin1String("visible")});
                }
            }
            if (xml.hasError())
                throw Error(QStringLiteral("工作簿 %1 的结构已损坏：%2").arg(m_path, xml.errorString()));
        }
        QHash<QString, QString> targets;
        {
            QXmlStreamReader xml(part(QStringLiteral("xl/_rels/workbook.xml.rels"), true));
            while (!xml.atEnd())
                if (xml.readNext() == QXmlStreamReader::StartElement
                    && xml.name() == QLatin1String("Relationship"))
                    targets.insert(xml.attributes().value(QLatin1String("Id")).toString(),
                                   xml.attributes().value(QLatin1String("Target")).toString());
        }
        ReadSummary summary;
        const Sheet *chosen = nullptr;
        for (const Sheet &s : sheets) {
            // Without --sheet, the first visible sheet is taken; with --sheet, the first sheet of
            // that name, hidden or not. Every sheet not taken goes to hiddenSheets or otherSheets
            // for runImport to report.
            const bool pick = m_options.sheet.isEmpty() ? !s.hidden && !chosen
                                                        : s.name == m_options.sheet;
            if (pick && !chosen)
                chosen = &s;
            else if (s.hidden)
                summary.hiddenSheets << s.name;
            else
                summary.otherSheets << s.name;
        }
        if (!chosen) {
            if (!m_options.sheet.isEmpty())
                throw Error(QStringLiteral("工作簿 %1 中没有名为“%2”的工作表")
                            .arg(m_path, m_options.sheet));
            throw Error(QStringLiteral("工作簿 %1 中没有可见的工作表").arg(m_path));
        }
        summary.sheet = chosen->name;
        QString target = targets.value(chosen->rid);
        if (target.isEmpty())
            throw Error(QStringLiteral("工作簿 %1 中找不到工作表“%2”的内容").arg(m_path, chosen->name));
        // A target starting with a slash is counted from the archive root; otherwise it is
        // relative to the xl folder, so worksheets/sheet1.xml becomes xl/worksheets/sheet1.xml.
        target = target.startsWith(u'/') ? target.mid(1) : QStringLiteral("xl/") + target;
        readStyles();
        readSharedStrings();
        readRows(target, sink);
        return summary;
    }

private:
    /// Opens one part, checking what it unpacks to before and while reading it.
    zip_file_t *openPart(const QString &name, bool required, zip_uint64_t *size)
    {
        zip_stat_t st;
        zip_stat_init(&st);
        const QByteArray n = name.toUtf8();
        if (zip_stat(m_zip.zip, n.constData(), 0, &st) != 0) {
            if (required)
                throw Error(QStringLiteral("文件 %1 不是有效的 .xlsx 工作簿（缺少 %2）")
                            .arg(m_path, name));
            return nullptr;
        }
        // A part is refused before unpacking in two cases. One is when its stated size, added to
        // what earlier parts unpacked, exceeds maxUnpackedBytes. The other is when it is over 16
        // MiB and larger than maxPackingRatio times its packed size. With a ratio of 100, a 200
        // MiB part packed into 1 MiB is refused, while a 10 MiB part is never ratio-tested. A
        // packed size of 0 counts as 1.
        const qint64 unpacked = qint64(st.size);
        if (unpacked < 0 || m_unpacked + unpacked > m_options.maxUnpackedBytes
            || (unpacked > (qint64(16) << 20)
                && double(unpacked) > m_options.maxPackingRatio * double(qMax<zip_uint64_t>(st.comp_size, 1))))
            throw Error(QStringLiteral("文件 %1 解压后过大（%2 解压为 %3 MB），疑似压缩炸弹，已拒绝读取")
                        .arg(m_path, name).arg(double(st.size) / 1048576.0, 0, 'f', 0));
        zip_file_t *f = zip_fopen(m_zip.zip, n.constData(), 0);
        if (!f)
            throw Error(QStringLiteral("无法读取工作簿 %1 的 %2：%3")
                        .arg(m_path, name, QString::fromUtf8(zip_strerror(m_zip.zip))));
        *size = st.size;
        return f;
    }

    /// Reads a part in pieces; `consume` takes each. Stops at the size the archive states:
    /// a part that unpacks to more is refused.
    template<typename F>
    bool streamPart(const QString &name, bool required, F consume)
    {
        // Returns false only for a missing optional part. The guard closes the part on every exit,
        // including the throws below. m_unpacked grows only after a part has been read in full, so
        // openPart checks later parts against what earlier ones actually unpacked.
        zip_uint64_t declared = 0;
        zip_file_t *f = openPart(name, required, &declared);
        if (!f)
            return false;
        std::unique_ptr<zip_file_t, int (*)(zip_file_t *)> guard(f, zip_fclose);
        QByteArray buf(1 << 20, Qt::Uninitialized);
        zip_uint64_t total = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(f, buf.data(), zip_uint64_t(buf.size()));
            if (n < 0)
                throw Error(QStringLiteral("工作簿 %1 的 %2 已损坏：%3")
                            .arg(m_path, name, QString::fromUtf8(zip_file_strerror(f))));
            if (n == 0)
                break;
            total += zip_uint64_t(n);
            if (total > declared)
                throw Error(QStringLiteral("文件 %1 的 %2 解压后比声明的大，疑似压缩炸弹，已拒绝读取")
                            .arg(m_path, name));
            consume(QByteArrayView(buf.constData(), n));
        }
        m_unpacked += qint64(total);
        return true;
    }

    // Collects a whole part in memory; it is used for the workbook, relationships and styles. A
    // missing optional part gives an empty array.
    QByteArray part(const QString &name, bool required)
    {
        QByteArray all;
        streamPart(name, required, [&](QByteArrayView piece) { all.append(piece); });
        return all;
    }

    // Builds m_dateStyles with one flag per xf inside cellXfs, in document order, so a cell's s
    // attribute indexes it directly. An xf counts as a date when its numFmtId is one of the
    // built-in ids listed below, or when a custom numFmt with that id has a date-like code. A
    // custom definition overrides the built-in choice. Without a styles part the list stays empty
    // and no number is taken as a date.
    void readStyles()
    {
        const QByteArray styles = part(QStringLiteral("xl/styles.xml"), false);
        QHash<int, bool> customDate;
        QXmlStreamReader xml(styles);
        bool inXfs = false;
        static const QRegularExpression quoted(QStringLiteral("\"[^\"]*\"|\\[[^\\]]*\\]|\\\\."));
        while (!xml.atEnd()) {
            const auto t = xml.readNext();
            if (t == QXmlStreamReader::StartElement) {
                if (xml.name() == QLatin1String("numFmt")) {
                    QString code = xml.attributes().value(QLatin1String("formatCode")).toString();
                    // Quoted literals, bracketed sections and backslash-escaped characters are
                    // removed first. Then only y, d, 年, 月 or 日 mark a date, so [Red]0 is not taken
                    // for one even though it holds a d. A time-only code such as h:mm is not a
                    // date either.
                    code.remove(quoted);
                    const bool date = code.contains(u'y', Qt::CaseInsensitive)
                            || code.contains(u'd', Qt::CaseInsensitive) || code.contains(u'年')
                            || code.contains(u'月') || code.contains(u'日');
                    customDate.insert(xml.attributes().value(QLatin1String("numFmtId")).toInt(), date);
                } else if (xml.name() == QLatin1String("cellXfs")) {
                    inXfs = true;
                } else if (inXfs && xml.name() == QLatin1String("xf")) {
                    const int id = xml.attributes().value(QLatin1String("numFmtId")).toInt();
                    bool date = (id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 31)
                            || (id >= 34 && id <= 36) || (id >= 50 && id <= 58);
                    if (customDate.contains(id))
                        date = customDate.value(id);
                    m_dateStyles.push_back(date);
                }
            } else if (t == QXmlStreamReader::EndElement && xml.name() == QLatin1String("cellXfs")) {
                inXfs = false;
            }
        }
    }

    // Fills m_strings in si order, so a shared-string cell's value is an index into it. The text
    // of all t elements in one si is joined, which also joins rich-text runs. Runs inside rPh are
    // left out, so phonetic guides do not enter the text. Each streamed piece is added to the
    // parser, and drain parses until the data runs out.
    void readSharedStrings()
    {
        QXmlStreamReader xml;
        QString current;
        bool inSi = false, inT = false;
        int phonetic = 0;
        auto drain = [&] {
            while (!xml.atEnd()) {
                const auto t = xml.readNext();
                if (t == QXmlStreamReader::StartElement) {
                    if (xml.name() == QLatin1String("si")) {
                        inSi = true;
                        current.clear();
                    } else if (xml.name() == QLatin1String("rPh")) {
                        ++phonetic;
                    } else if (inSi && xml.name() == QLatin1String("t")) {
                        inT = true;
                    }
                } else if (t == QXmlStreamReader::EndElement) {
                    if (xml.name() == QLatin1String("si")) {
                        inSi = false;
                        m_strings.push_back(current);
                    } else if (xml.name() == QLatin1String("rPh")) {
                        --phonetic;
                    } else if (xml.name() == QLatin1String("t")) {
                        inT = false;
                    }
                } else if (t == QXmlStreamReader::Characters && inT && phonetic == 0) {
                    current += xml.text();
                }
            }
            // Running out of data in the middle of a piece is expected while streaming; any other
            // XML error throws at once.
            if (xml.hasError() && xml.error() != QXmlStreamReader::PrematureEndOfDocumentError)
                throw Error(QStringLiteral("工作簿 %1 的共享文本已损坏：%2").arg(m_path, xml.errorString()));
        };
        // After the last piece, a remaining error can only be the premature end, meaning the part
        // stopped before its closing tags. A missing part leaves m_strings empty.
        if (streamPart(QStringLiteral("xl/sharedStrings.xml"), false, [&](QByteArrayView piece) {
                xml.addData(piece.toByteArray());
                drain();
            })
            && xml.hasError())
            throw Error(QStringLiteral("工作簿 %1 的共享文本不完整（文件被截断？）").arg(m_path));
    }

    // Streams the sheet part and builds each row as a vector indexed by 0-based column, passed to
    // the sink at the row's end tag if any cell is non-empty. The row number is the r attribute,
    // or one more than the previous row when r is absent. A cell's column comes from its r
    // reference, or follows the previous cell. A row with cells only at A and D therefore yields
    // four cells, with B and C Empty.
    void readRows(const QString &target, SheetSink &sink)
    {
        QXmlStreamReader xml;
        std::vector<SheetCell> cells;
        int rowNumber = 0, lastRow = 0;
        int col = -1, nextCol = 0;
        QString type, value;
        int style = -1;
        bool inValue = false, inInline = false;
        int phonetic = 0;
        struct Merge { int firstRow, lastRow, firstCol, lastCol; QString ref; };
        std::vector<Merge> merges;
        auto finishRow = [&] {
            bool any = false;
            for (const SheetCell &c : cells)
                any = any || c.kind != SheetCell::Kind::Empty;
            if (any)
                sink.row(rowNumber, cells);
            cells.clear();
        };
        auto drain = [&] {
            while (!xml.atEnd()) {
                const auto t = xml.readNext();
                if (t == QXmlStreamReader::StartElement) {
                    const auto name = xml.name();
                    if (name == QLatin1String("row")) {
                        const int r = xml.attributes().value(QLatin1String("r")).toInt();
                        rowNumber = r > 0 ? r : lastRow + 1;
                        lastRow = rowNumber;
                        nextCol = 0;
                        cells.clear();
                    } else if (name == QLatin1String("c")) {
                        const auto a = xml.attributes();
                        const int c = referenceColumn(a.value(QLatin1String("r")));
                        col = c >= 0 ? c : nextCol;
                        nextCol = col + 1;
                        type = a.value(QLatin1String("t")).toString();
                        style = a.hasAttribute(QLatin1String("s")) ? a.value(QLatin1String("s")).toInt() : -1;
                        value.clear();
                    } else if (name == QLatin1String("v")) {
                        inValue = true;
                    } else if (name == QLatin1String("is")) {
                        inInline = true;
                    } else if (name == QLatin1String("rPh")) {
                        ++phonetic;
                    } else if (name == QLatin1String("mergeCell")) {
                        // Only ranges of the form first:last are kept; they are reported after the
                        // whole part has been read.
                        const QString ref = xml.attributes().value(QLatin1String("ref")).toString();
                        const QStringList ends = ref.split(u':');
                        if (ends.size() == 2)
                            merges.push_back({referenceRow(ends[0]), referenceRow(ends[1]),
                                              referenceColumn(ends[0]), referenceColumn(ends[1]), ref});
                    }
                } else if (t == QXmlStreamReader::EndElement) {
                    const auto name = xml.name();
                    if (name == QLatin1String("v")) {
                        inValue = false;
                    } else if (name == QLatin1String("is")) {
                        inInline = false;
                    } else if (name == QLatin1String("rPh")) {
                        --phonetic;
                    } else if (name == QLatin1String("c")) {
                        // Cells at column 16384 or beyond are dropped, which bounds how far a
                        // single reference can grow the row vector.
                        if (col >= 0 && col < 16384) {
                            if (int(cells.size()) <= col)
                                cells.resize(size_t(col) + 1);
                            cells[size_t(col)] = makeCell(type, value, style);
                        }
                    } else if (name == QLatin1String("row")) {
                        finishRow();
                    }
                } else if (t == QXmlStreamReader::Characters) {
                    // Text inside v, or inside an inline string, collects into value, except for
                    // phonetic runs. The runs of an inline string are joined.
                    if ((inValue || inInline) && phonetic == 0)
                        value += xml.text();
                }
            }
            if (xml.hasError() && xml.error() != QXmlStreamReader::PrematureEndOfDocumentError)
                throw Error(QStringLiteral("工作簿 %1 的工作表已损坏：%2").arg(m_path, xml.errorString()));
        };
        if (!streamPart(target, true, [&](QByteArrayView piece) {
                xml.addData(piece.toByteArray());
                drain();
            }))
            return;
        // All data has been fed, so a parser that has not reached the end means the part stopped
        // early.
        if (!xml.atEnd() || xml.hasError())
            throw Error(QStringLiteral("工作簿 %1 的工作表不完整（文件被截断？）").arg(m_path));
        // Each merge of more than one cell gives a problem for every row it spans, at its first
        // column. A merge of A2:A4 reports rows 2, 3 and 4 at column 0.
        for (const Merge &m : merges) {
            if (m.firstRow == m.lastRow && m.firstCol == m.lastCol)
                continue;
            for (int r = m.firstRow; r <= m.lastRow; ++r)
                sink.problem(r, m.firstCol,
                             QStringLiteral("合并单元格 %1：只有左上角的单元格有值，请取消合并并在每一行填写")
                             .arg(m.ref));
        }
    }

    // Turns one c element into a SheetCell by its t attribute. s looks up a shared string, str and
    // inlineStr keep their text, b gives TRUE or FALSE, and e keeps the error code. d keeps the
    // first ten characters of an ISO date-time, and no type means a number. A number in a date
    // style becomes yyyy-MM-dd through serialDate; otherwise numberText gives its text. A value
    // that does not parse as a number keeps its raw text with Number kind.
    SheetCell makeCell(const QString &type, const QString &value, int style) const
    {
        SheetCell cell;
        if (value.isEmpty() && type != QLatin1String("inlineStr") && type != QLatin1String("str"))
            return cell;
        if (type == QLatin1String("s")) {
            const qsizetype i = value.toLongLong();
            cell.kind = SheetCell::Kind::Text;
            // An index outside the table gives empty text, and so in the end an Empty cell.
            cell.text = i >= 0 && i < qsizetype(m_strings.size()) ? m_strings[size_t(i)] : QString();
        } else if (type == QLatin1String("str") || type == QLatin1String("inlineStr")) {
            cell.kind = SheetCell::Kind::Text;
            cell.text = value;
        } else if (type == QLatin1String("b")) {
            cell.kind = SheetCell::Kind::Boolean;
            cell.text = value == QLatin1String("1") ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
        } else if (type == QLatin1String("e")) {
            cell.kind = SheetCell::Kind::Error;
            cell.text = value;
        } else if (type == QLatin1String("d")) {
            cell.kind = SheetCell::Kind::Text;
            cell.date = true;
            cell.text = value.left(10);
        } else {
            bool ok = false;
            const double v = value.toDouble(&ok);
            cell.kind = SheetCell::Kind::Number;
            if (!ok) {
                cell.text = value;
            } else if (style >= 0 && style < int(m_dateStyles.size()) && m_dateStyles[size_t(style)]) {
                cell.date = true;
                cell.text = serialDate(v, m_1904);
            } else {
                cell.text = numberText(v);
            }
        }
        // Text that ended up empty counts as Empty, so rows of blank strings are not passed on.
        if (cell.kind == SheetCell::Kind::Text && cell.text.isEmpty())
            cell.kind = SheetCell::Kind::Empty;
        return cell;
    }

    QString m_path;
    ReadOptions m_options;
    ZipArchive m_zip;
    // Bytes unpacked from all parts so far, checked in openPart against maxUnpackedBytes.
    qint64 m_unpacked = 0;
    bool m_1904 = false;
    std::vector<QString> m_strings;
    // Indexed by a cell's s attribute; a style outside the list is never a date.
    std::vector<bool> m_dateStyles;
};

// ---------------------------------------------------------------------------------- .xls

ReadSummary readXls(const QString &path, const ReadOptions &options, SheetSink &sink)
{
    // Reads the chosen sheet of an Excel 97-2003 workbook through FreeXL, cell by cell over the
    // dimensions the library reports. The chosen sheet is the first one, or the first with the
    // --sheet name, and no sheet is listed as hidden. The library counts rows from 0, and row r
    // reaches the sink as r + 1.
    const void *handle = nullptr;
    const int rc = freexl_open(QFile::encodeName(path).constData(), &handle);
    if (rc != FREEXL_OK) {
        // A failed open may still have left a handle, which is closed here; after a successful
        // open the guard closes it on every exit.
        if (handle)
            freexl_close(handle);
        throw Error(QStringLiteral("文件 %1 不是可读取的 Excel 97-2003 工作簿（.xls）").arg(path));
    }
    std::unique_ptr<const void, int (*)(const void *)> guard(handle, freexl_close);
    unsigned int info = 0;
    if (freexl_get_info(handle, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK
        && info == FREEXL_BIFF_OBFUSCATED)
        throw Error(QStringLiteral("工作簿 %1 有密码保护，请另存为不加密的文件").arg(path));
    unsigned int count = 0;
    freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count);
    ReadSummary summary;
    int chosen = -1;
    for (unsigned int i = 0; i < count; ++i) {
        const char *name = nullptr;
        freexl_get_worksheet_name(handle, unsigned(i), &name);
        const QString n = QString::fromUtf8(name ? name : "");
        if (chosen < 0 && (options.sheet.isEmpty() || options.sheet == n)) {
            chosen = int(i);
            summary.sheet = n;
        } else {
            summary.otherSheets << n;
        }
    }
    if (chosen < 0)
        throw Error(options.sheet.isEmpty()
                    ? QStringLiteral("工作簿 %1 中没有工作表").arg(path)
                    : QStringLiteral("工作簿 %1 中没有名为“%2”的工作表").arg(path, options.sheet));
    if (freexl_select_active_worksheet(handle, unsigned(chosen)) != FREEXL_OK)
        throw Error(QStringLiteral("无法读取工作簿 %1 的工作表“%2”").arg(path, summary.sheet));
    unsigned int rows = 0;
    unsigned short cols = 0;
    freexl_worksheet_dimensions(handle, &rows, &cols);
    std::vector<SheetCell> cells;
    for (unsigned int r = 0; r < rows; ++r) {
        cells.assign(cols, SheetCell());
        bool any = false;
        for (unsigned short c = 0; c < cols; ++c) {
            FreeXL_CellValue v;
            // A cell the library cannot read stays Empty instead of stopping the sheet.
            if (freexl_get_cell_value(handle, r, c, &v) != FREEXL_OK)
                continue;
            SheetCell &cell = cells[c];
            switch (v.type) {
            case FREEXL_CELL_INT:
                cell.kind = SheetCell::Kind::Number;
                cell.text = QString::number(v.value.int_value);
                break;
            case FREEXL_CELL_DOUBLE:
                cell.kind = SheetCell::Kind::Number;
                cell.text = numberText(v.value.double_value);
                break;
            case FREEXL_CELL_TEXT:
            case FREEXL_CELL_SST_TEXT:
                cell.text = QString::fromUtf8(v.value.text_value);
                cell.kind = cell.text.isEmpty() ? SheetCell::Kind::Empty : SheetCell::Kind::Text;
                break;
            // FreeXL delivers dates as text; keeping the first ten characters drops any time part.
            case FREEXL_CELL_DATE:
            case FREEXL_CELL_DATETIME:
                cell.kind = SheetCell::Kind::Number;
                cell.date = true;
                cell.text = QString::fromUtf8(v.value.text_value).left(10);
                break;
            // Time-only values keep the library's whole text.
            case FREEXL_CELL_TIME:
                cell.kind = SheetCell::Kind::Number;
                cell.text = QString::fromUtf8(v.value.text_value);
                break;
            default:
                break;
            }
            any = any || cell.kind != SheetCell::Kind::Empty;
        }
        if (any)
            sink.row(int(r) + 1, cells);
    }
    return summary;
}

} // namespace

// Rejects a missing path, anything that is not a regular file, and an empty file before choosing a
// reader. The suffix alone decides the format, in any letter case. .txt is read as CSV, and any
// other suffix is an Error whatever the content.
ReadSummary readSheet(const QString &path, const ReadOptions &options, SheetSink &sink)
{
    const QFileInfo info(path);
    if (!info.exists())
        throw Error(QStringLiteral("文件 %1 不存在").arg(path));
    if (!info.isFile())
        throw Error(QStringLiteral("%1 不是文件").arg(path));
    if (info.size() == 0)
        throw Error(QStringLiteral("文件 %1 是空的").arg(path));
    const QString suffix = info.suffix().toLower();
    if (suffix == QLatin1String("csv") || suffix == QLatin1String("txt"))
        return readCsv(path, options, sink);
    if (suffix == QLatin1String("xlsx"))
        return XlsxReader(path, options).read(sink);
    if (suffix == QLatin1String("xls"))
        return readXls(path, options, sink);
    throw Error(QStringLiteral("不支持的文件类型“.%1”：请用 .xlsx、.xls 或 .csv").arg(suffix));
}

} // namespace kv::admin
