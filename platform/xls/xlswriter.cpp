#include "xlswriter.h"

#include "compounddocument.h"
#include "kverror.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTime>
#include <QtEndian>

#include <cmath>
#include <cstring>

namespace kv {

namespace {

// Record numbers of the BIFF8 records written (docs/xls.md explains each).
enum : quint16 {
    rEOF = 0x000A,
    rHEADER = 0x0014,
    rFOOTER = 0x0015,
    rDATE1904 = 0x0022,
    rFONT = 0x0031,
    rWINDOW1 = 0x003D,
    rCONTINUE = 0x003C,
    rCODEPAGE = 0x0042,
    rDEFCOLWIDTH = 0x0055,
    rCOLINFO = 0x007D,
    rBOUNDSHEET = 0x0085,
    rXF = 0x00E0,
    rSETUP = 0x00A1,
    rSST = 0x00FC,
    rLABELSST = 0x00FD,
    rEXTSST = 0x00FF,
    rDIMENSIONS = 0x0200,
    rNUMBER = 0x0203,
    rROW = 0x0208,
    rWINDOW2 = 0x023E,
    rRK = 0x027E,
    rSTYLE = 0x0293,
    rFORMAT = 0x041E,
    rBOF = 0x0809,
};

constexpr int maxRecordData = 8224;  // longest record body; longer data goes on in CONTINUE
constexpr int maxColumns = 256;      // columns of a BIFF8 sheet
constexpr int maxCellText = 32767;   // characters of one cell
constexpr int defaultCellXf = 15;    // the first cell format after the 15 style formats
constexpr int firstCustomFormat = 164;

/// Little-endian record writer over a growing byte array.
class Biff
{
public:
    QByteArray data;

    void u8(quint8 v) { data.append(char(v)); }
    void u16(quint16 v)
    {
        char b[2];
        qToLittleEndian(v, b);
        data.append(b, 2);
    }
    void u32(quint32 v)
    {
        char b[4];
        qToLittleEndian(v, b);
        data.append(b, 4);
    }
    /// Appends `n` bytes, growing the buffer by doubling.
    void put(const char *p, qsizetype n)
    {
        const qsizetype at = data.size();
        if (at + n > data.capacity())
            data.reserve(std::max(2 * data.capacity(), at + n + 4096));
        data.resize(at + n);
        std::memcpy(data.data() + at, p, size_t(n));
    }
    void begin(quint16 id)
    {
        m_start = data.size();
        u16(id);
        u16(0);
    }
    void end() { qToLittleEndian(quint16(length()), data.data() + m_start + 2); }
    int length() const { return int(data.size() - m_start - 4); }
    qsizetype recordStart() const { return m_start; }

    /// Characters of `s` from `from`, `count` of them, one byte each or UTF-16.
    void chars(const QString &s, int from, int count, bool wide)
    {
        const char16_t *p = reinterpret_cast<const char16_t *>(s.utf16()) + from;
        if (wide) {
            const qsizetype at = data.size();
            data.resize(at + 2 * count);
            qToLittleEndian<quint16>(p, count, data.data() + at);
        } else {
            const qsizetype at = data.size();
            data.resize(at + count);
            char *out = data.data() + at;
            for (int i = 0; i < count; ++i)
                out[i] = char(p[i]);
        }
    }
    /// A string with an 8-bit (short) or 16-bit character count, flags, characters.
    void string(const QString &s, bool shortCount)
    {
        const bool w = wide(s);
        if (shortCount)
            u8(quint8(s.size()));
        else
            u16(quint16(s.size()));
        u8(w ? 1 : 0);
        chars(s, 0, int(s.size()), w);
    }

    static bool wide(const QString &s)
    {
        for (QChar c : s) {
            if (c.unicode() > 0xFF)
                return true;
        }
        return false;
    }

private:
    qsizetype m_start = 0;
};

/// A whole cell record of fixed size, appended in one piece (the hot path of a large export).
template <int N>
struct Cell
{
    char b[N + 4];
    Cell(quint16 id, int row, int col, int xf)
    {
        qToLittleEndian(id, b);
        qToLittleEndian(quint16(N), b + 2);
        qToLittleEndian(quint16(row), b + 4);
        qToLittleEndian(quint16(col), b + 6);
        qToLittleEndian(quint16(xf), b + 8);
    }
};

/// Width of a text in character cells of the default font: East Asian characters take two.
int textWidth(const QString &s)
{
    int width = 0;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        width += (u >= 0x1100 && (u <= 0x115F || (u >= 0x2E80 && u <= 0xA4CF)
                                  || (u >= 0xAC00 && u <= 0xD7A3) || (u >= 0xF900 && u <= 0xFAFF)
                                  || (u >= 0xFE30 && u <= 0xFE4F) || (u >= 0xFF00 && u <= 0xFF60)
                                  || (u >= 0xFFE0 && u <= 0xFFE6)))
            ? 2
            : 1;
    }
    return width;
}

/// Days since the spreadsheet epoch for a date, or NaN for a date not every reader shows alike.
/// Excel counts a 29 February 1900 that never was, so its serials before 1 March 1900 differ
/// from other readers' by a day: such dates, and earlier ones, are written as text.
double dateSerial(QDate d)
{
    static const QDate epoch(1899, 12, 30);
    static const QDate firstMarch1900(1900, 3, 1);
    if (!d.isValid() || d < firstMarch1900 || d.year() > 9999)
        return std::nan("");
    return double(epoch.daysTo(d));
}

double timeFraction(QTime t)
{
    return t.msecsSinceStartOfDay() / 86400000.0;
}

/// A sheet name as the format accepts it: at most 31 characters, none of []:*?/\.
QString sheetName(const QString &title, int index)
{
    QString name = title;
    if (index > 0) {
        static const QRegularExpression number(QStringLiteral("^(.*?)(\\d+)$"));
        const auto m = number.match(title);
        name = m.hasMatch() ? m.captured(1) + QString::number(m.captured(2).toLongLong() + index)
                            : title + QStringLiteral(" (%1)").arg(index + 1);
    }
    for (QChar &c : name) {
        if (QStringLiteral("[]:*?/\\").contains(c) || c.unicode() < 0x20)
            c = QLatin1Char('_');
    }
    if (name.isEmpty())
        name = QStringLiteral("Sheet %1").arg(index + 1);
    return name.right(31);
}

/// The number of a cell as an RK value when it holds one exactly (30-bit integers).
bool rkInteger(double v, quint32 &rk)
{
    if (v < -536870912.0 || v > 536870911.0 || v != std::floor(v))
        return false;
    rk = (quint32(qint32(v)) << 2) | 2u;
    return true;
}

} // namespace

XlsType xlsTypeOf(TRtcFieldTypes type)
{
    switch (type) {
    case ft_Smallint: case ft_Integer: case ft_Word: case ft_AutoInc: case ft_Largeint:
    case ft_LongWord: case ft_Shortint: case ft_Byte:
        return XlsType::Integer;
    case ft_Float: case ft_BCD: case ft_FMTBcd: case ft_Extended: case ft_Single:
        return XlsType::Float;
    case ft_Currency:
        return XlsType::Currency;
    case ft_Date:
        return XlsType::Date;
    case ft_Time:
        return XlsType::Time;
    case ft_DateTime: case ft_TimeStamp: case ft_OraTimeStamp: case ft_TimeStampOffset:
        return XlsType::DateTime;
    case ft_Boolean:
        return XlsType::Boolean;
    default:
        return XlsType::Text;
    }
}

XlsWriter::XlsWriter(XlsSettings settings) : m_settings(std::move(settings))
{
    if (m_settings.rowsPerSheet < 2 || m_settings.rowsPerSheet > 65536)
        m_settings.rowsPerSheet = 65536;
}

QString XlsWriter::excelFormat(const QString &format, bool dateTime) const
{
    // Characters a number format shows as they are; anything else is quoted.
    static const QString plain = QStringLiteral("0#?.,%+-()$: /E");
    QString out;
    QString literal;
    auto flush = [&] {
        if (!literal.isEmpty())
            out += QLatin1Char('"') + literal + QLatin1Char('"');
        literal.clear();
    };
    for (QChar c : format) {
        if (dateTime) {
            if (c == QLatin1Char('/') || c == QLatin1Char(':')) {
                flush();
                const QString sep = c == QLatin1Char('/') ? m_settings.dateSeparator
                                                          : m_settings.timeSeparator;
                for (QChar s : sep) {
                    if (QStringLiteral("-/: .").contains(s))
                        out += s;
                    else
                        out += QLatin1Char('\\') + s;
                }
            } else if (QStringLiteral("yMdhHmsn").contains(c)) {
                flush();
                // The pack's "n" is minutes; the spreadsheet reads "m" after an hour as minutes.
                out += c == QLatin1Char('n') ? QLatin1Char('m') : c.toLower();
            } else if (c == QLatin1Char(' ')) {
                flush();
                out += c;
            } else {
                literal += c;
            }
        } else if (plain.contains(c)) {
            flush();
            out += c;
        } else {
            literal += c;
        }
    }
    flush();
    return out;
}

QByteArray XlsWriter::workbookStream(const QVector<XlsColumn> &columns, int rowCount,
                                     const XlsCellReader &cell) const
{
    QByteArray stream;
    for (const QByteArray &piece : workbookPieces(columns, rowCount, cell))
        stream.append(piece);
    return stream;
}

QVector<QByteArray> XlsWriter::workbookPieces(const QVector<XlsColumn> &columns, int rowCount,
                                              const XlsCellReader &cell) const
{
    const XlsSettings &s = m_settings;
    const int columnCount = int(columns.size());
    if (columnCount > maxColumns)
        throw Error(QStringLiteral("%1 columns are more than the 256 a sheet holds")
                        .arg(columnCount));
    rowCount = std::max(rowCount, 0);

    // Number formats: one per distinct text, numbered from the first custom number.
    QStringList formats;
    auto formatIndex = [&](const QString &f, bool dateTime) {
        const QString code = excelFormat(f, dateTime);
        qsizetype i = formats.indexOf(code);
        if (i < 0) {
            formats << code;
            i = formats.size() - 1;
        }
        return int(firstCustomFormat + i);
    };
    // Cell formats after the default one: the caption's, then one per typed kind.
    struct Xf
    {
        int font;
        int format;
    };
    QVector<Xf> xfs;
    auto xfIndex = [&](int font, int format) {
        for (int i = 0; i < xfs.size(); ++i) {
            if (xfs[i].font == font && xfs[i].format == format)
                return defaultCellXf + 1 + i;
        }
        xfs.append({font, format});
        return defaultCellXf + int(xfs.size());
    };
    const int boldFont = 5; // font number 4 does not exist in the format
    const int captionXf = s.boldCaptions ? xfIndex(boldFont, 0) : defaultCellXf;
    QVector<int> columnXf(columnCount, defaultCellXf);
    for (int c = 0; c < columnCount; ++c) {
        switch (columns[c].type) {
        case XlsType::Integer: columnXf[c] = xfIndex(0, formatIndex(s.integerFormat, false)); break;
        case XlsType::Float: columnXf[c] = xfIndex(0, formatIndex(s.floatFormat, false)); break;
        case XlsType::Currency:
            columnXf[c] = xfIndex(0, formatIndex(s.currencyFormat, false));
            break;
        case XlsType::Date: columnXf[c] = xfIndex(0, formatIndex(s.dateFormat, true)); break;
        case XlsType::Time: columnXf[c] = xfIndex(0, formatIndex(s.timeFormat, true)); break;
        case XlsType::DateTime:
            columnXf[c] = xfIndex(0, formatIndex(s.dateTimeFormat, true));
            break;
        case XlsType::Text: case XlsType::Boolean: break;
        }
    }
    // Shown widths of formatted dates and times, for fitting the columns.
    QVector<int> shownWidth(columnCount, 0);
    for (int c = 0; c < columnCount; ++c) {
        switch (columns[c].type) {
        case XlsType::Date: shownWidth[c] = int(excelFormat(s.dateFormat, true).size()); break;
        case XlsType::Time: shownWidth[c] = int(excelFormat(s.timeFormat, true).size()); break;
        case XlsType::DateTime:
            shownWidth[c] = int(excelFormat(s.dateTimeFormat, true).size());
            break;
        default: break;
        }
    }

    // Shared strings, in order of first use.
    // Each string's shown width is measured once, when it first comes.
    QHash<QString, quint32> sstIndex;
    sstIndex.reserve(std::min(rowCount, 1 << 20));
    QVector<QString> sst;
    QVector<int> sstWidth;
    quint32 sstTotal = 0;
    auto shared = [&](const QString &text) {
        ++sstTotal;
        auto it = sstIndex.constFind(text);
        if (it != sstIndex.constEnd())
            return *it;
        const quint32 i = quint32(sst.size());
        sstIndex.insert(text, i);
        sst.append(text);
        sstWidth.append(textWidth(text));
        return i;
    };

    const int dataRowsPerSheet = s.rowsPerSheet - 1;
    const int sheetCount = std::max(1, (rowCount + dataRowsPerSheet - 1) / dataRowsPerSheet);
    // Each sheet as three pieces: its head records, its cells, its window and end.
    QVector<QByteArray> sheets;
    QVector<QString> sheetNames;
    QVector<int> widths(columnCount);
    for (int c = 0; c < columnCount; ++c)
        widths[c] = textWidth(columns[c].caption) + (s.boldCaptions ? 1 : 0);

    Biff cells;
    for (int sh = 0; sh < sheetCount; ++sh) {
        const int firstRow = sh * dataRowsPerSheet;
        const int rows = std::min(dataRowsPerSheet, rowCount - firstRow);
        sheetNames << sheetName(s.sheetTitle, sh);
        cells.data.clear();
        cells.data.reserve(qsizetype(rows + 1) * (columnCount * 14 + 20) + 64);

        // Rows go in blocks of 32: the row records of a block, then its cells. The row
        // records' room is kept at the block's start and filled in when its cells are known.
        struct RowSpan
        {
            int first = -1, last = -1;
        };
        RowSpan spans[32];
        constexpr int rowRecordSize = 20;
        qsizetype blockStart = 0;
        auto startBlock = [&](int count) {
            blockStart = cells.data.size();
            cells.data.resize(blockStart + count * rowRecordSize);
        };
        auto finishBlock = [&](int blockFirst, int count) {
            char *p = cells.data.data() + blockStart;
            for (int i = 0; i < count; ++i, p += rowRecordSize) {
                const bool any = spans[i].first >= 0;
                qToLittleEndian<quint16>(rROW, p);
                qToLittleEndian<quint16>(16, p + 2);
                qToLittleEndian<quint16>(quint16(blockFirst + i), p + 4);
                qToLittleEndian<quint16>(quint16(any ? spans[i].first : 0), p + 6);
                qToLittleEndian<quint16>(quint16(any ? spans[i].last + 1 : 0), p + 8);
                qToLittleEndian<quint16>(0x00FF, p + 10); // default height
                qToLittleEndian<quint32>(0, p + 12);
                qToLittleEndian<quint32>(0x000F0100, p + 16); // default format, reserved bit
                spans[i] = {};
            }
        };
        auto text = [&](int r, int c, int xf, const QString &t) {
            if (t.size() > maxCellText)
                throw Error(QStringLiteral("Text of %1 characters in row %2, column %3 is longer "
                                           "than the 32767 characters a cell holds")
                                .arg(t.size()).arg(firstRow + r).arg(c + 1));
            Cell<10> rec(rLABELSST, r, c, xf);
            const quint32 index = shared(t);
            qToLittleEndian(index, rec.b + 10);
            cells.put(rec.b, sizeof rec.b);
            widths[c] = std::max(widths[c], sstWidth[index]);
        };
        auto number = [&](int r, int c, int xf, double v) {
            quint32 rk;
            if (rkInteger(v, rk)) {
                Cell<10> rec(rRK, r, c, xf);
                qToLittleEndian(rk, rec.b + 10);
                cells.put(rec.b, sizeof rec.b);
            } else {
                Cell<14> rec(rNUMBER, r, c, xf);
                qToLittleEndian(v, rec.b + 10);
                cells.put(rec.b, sizeof rec.b);
            }
        };

        const int sheetRows = rows + 1;
        for (int r = 0; r < sheetRows; ++r) {
            if (r % 32 == 0)
                startBlock(std::min(32, sheetRows - r));
            RowSpan &span = spans[r % 32];
            if (r == 0) {
                for (int c = 0; c < columnCount; ++c) {
                    if (!columns[c].caption.isEmpty())
                        text(0, c, captionXf, columns[c].caption);
                }
                if (columnCount > 0)
                    span = {0, columnCount - 1};
            } else {
                const int dataRow = firstRow + r - 1;
                for (int c = 0; c < columnCount; ++c) {
                    const QVariant v = cell(dataRow, c);
                    if (!v.isValid() || v.isNull())
                        continue;
                    const XlsType type = columns[c].type;
                    const int xf = columnXf[c];
                    bool written = true;
                    switch (type) {
                    case XlsType::Integer: {
                        bool ok = false;
                        const qint64 i = v.toLongLong(&ok);
                        // Beyond 2^53 a number would lose digits: such values stay text.
                        if (ok && i > -(qint64(1) << 53) && i < (qint64(1) << 53)) {
                            number(r, c, xf, double(i));
                            widths[c] = std::max(widths[c], int(QString::number(i).size()));
                        } else {
                            written = false;
                        }
                        break;
                    }
                    case XlsType::Float:
                    case XlsType::Currency: {
                        bool ok = false;
                        const double d = v.toDouble(&ok);
                        if (ok && std::isfinite(d)) {
                            number(r, c, xf, d);
                            const int digits =
                                std::fabs(d) < 1 ? 1 : int(std::log10(std::fabs(d))) + 1;
                            widths[c] = std::max(widths[c], digits + (d < 0 ? 1 : 0)
                                                     + (type == XlsType::Currency ? 4 : 0));
                        } else {
                            written = false;
                        }
                        break;
                    }
                    case XlsType::Date:
                    case XlsType::Time:
                    case XlsType::DateTime: {
                        double serial = std::nan("");
                        const int id = v.typeId();
                        if (type == XlsType::Time) {
                            const QTime t = id == QMetaType::QDateTime ? v.toDateTime().time()
                                                                       : v.toTime();
                            if (t.isValid())
                                serial = timeFraction(t);
                        } else if (id == QMetaType::QDate) {
                            // A plain date needs no clock or time zone: the common case, kept
                            // away from date-time conversions, which read the zone each time.
                            serial = dateSerial(v.toDate());
                        } else {
                            const QDateTime dt = v.toDateTime();
                            if (dt.isValid()) {
                                serial = dateSerial(dt.date());
                                if (type == XlsType::DateTime)
                                    serial += timeFraction(dt.time());
                            }
                        }
                        if (std::isnan(serial)) {
                            written = false;
                        } else {
                            number(r, c, xf, serial);
                            widths[c] = std::max(widths[c], shownWidth[c]);
                        }
                        break;
                    }
                    case XlsType::Boolean:
                        text(r, c, xf, v.toBool() ? s.trueText : s.falseText);
                        break;
                    case XlsType::Text: {
                        const QString t = v.toString();
                        if (t.isEmpty())
                            continue;
                        text(r, c, xf, t);
                        break;
                    }
                    }
                    // A value its column's kind cannot hold is kept as its text.
                    if (!written) {
                        const QString t = v.toString();
                        if (t.isEmpty())
                            continue;
                        text(r, c, defaultCellXf, t);
                    }
                    if (span.first < 0)
                        span.first = c;
                    span.last = c;
                }
            }
            if (r % 32 == 31 || r == sheetRows - 1)
                finishBlock(r - r % 32, r % 32 + 1);
        }

        // The sheet: its settings, columns and extent, then the cells and its window.
        Biff sheet;
        sheet.begin(rBOF);
        sheet.u16(0x0600);
        sheet.u16(0x0010); // worksheet
        sheet.u16(0x0DBB);
        sheet.u16(0x07CC);
        sheet.u32(0);
        sheet.u32(0x06);
        sheet.end();
        // Page settings: no header, the footer, and the page set-up without which some
        // readers ignore the footer (A4, portrait, 100 %, half-inch header and footer margins).
        sheet.begin(rHEADER);
        sheet.end();
        sheet.begin(rFOOTER);
        if (!s.pageFooter.isEmpty())
            sheet.string(s.pageFooter.left(255), false);
        sheet.end();
        sheet.begin(rSETUP);
        sheet.u16(9);   // A4
        sheet.u16(100); // scale
        sheet.u16(1);   // first page number
        sheet.u16(1);   // fit width
        sheet.u16(1);   // fit height
        sheet.u16(0x0002); // portrait; the printer fields are valid
        sheet.u16(600);
        sheet.u16(600);
        for (double margin : {0.5, 0.5}) {
            char b[8];
            qToLittleEndian(margin, b);
            sheet.put(b, 8);
        }
        sheet.u16(1); // copies
        sheet.end();
        sheet.begin(rDEFCOLWIDTH);
        sheet.u16(8);
        sheet.end();
        for (int c = 0; c < columnCount; ++c) {
            sheet.begin(rCOLINFO);
            sheet.u16(quint16(c));
            sheet.u16(quint16(c));
            sheet.u16(quint16(std::clamp(widths[c] + 2, 6, 255) * 256));
            sheet.u16(defaultCellXf);
            sheet.u16(0);
            sheet.u16(0);
            sheet.end();
        }
        sheet.begin(rDIMENSIONS);
        sheet.u32(0);
        sheet.u32(quint32(sheetRows));
        sheet.u16(0);
        sheet.u16(quint16(columnCount));
        sheet.u16(0);
        sheet.end();
        sheets.append(std::move(sheet.data));
        sheets.append(std::move(cells.data));
        cells.data = QByteArray();
        sheet.data = QByteArray();
        sheet.begin(rWINDOW2);
        sheet.u16(sh == 0 ? 0x06B6 : 0x00B6); // grid, headers, zeros; the first sheet selected
        sheet.u16(0);
        sheet.u16(0);
        sheet.u16(64);
        sheet.u16(0);
        sheet.u16(0);
        sheet.u16(0);
        sheet.u32(0);
        sheet.end();
        sheet.begin(rEOF);
        sheet.end();
        sheets.append(std::move(sheet.data));
    }

    // Workbook globals.
    Biff g;
    g.begin(rBOF);
    g.u16(0x0600);
    g.u16(0x0005); // workbook globals
    g.u16(0x0DBB);
    g.u16(0x07CC);
    g.u32(0);
    g.u32(0x06);
    g.end();
    g.begin(rCODEPAGE);
    g.u16(1200); // texts are Unicode
    g.end();
    g.begin(rWINDOW1);
    g.u16(0);
    g.u16(0);
    g.u16(0x4000);
    g.u16(0x2000);
    g.u16(0x0038);
    g.u16(0);
    g.u16(0);
    g.u16(1);
    g.u16(0x0258);
    g.end();
    g.begin(rDATE1904);
    g.u16(0);
    g.end();
    // Fonts 0-3 are the default font; number 4 is skipped by the format; 5 is the bold one.
    for (int f = 0; f < 5; ++f) {
        g.begin(rFONT);
        g.u16(200); // 10 points in twentieths
        g.u16(f == 4 ? 0x0001 : 0); // the bold bit of older versions, still read by some readers
        g.u16(0x7FFF); // automatic colour
        g.u16(f == 4 ? 700 : 400);
        g.u16(0);
        g.u8(0);
        g.u8(0);
        g.u8(0);
        g.u8(0);
        g.string(QStringLiteral("Arial"), true);
        g.end();
    }
    for (int i = 0; i < formats.size(); ++i) {
        g.begin(rFORMAT);
        g.u16(quint16(firstCustomFormat + i));
        g.string(formats[i], false);
        g.end();
    }
    auto xfRecord = [&g](int font, int format, bool style, quint8 used) {
        g.begin(rXF);
        g.u16(quint16(font));
        g.u16(quint16(format));
        g.u16(style ? 0xFFF5 : 0x0001); // style formats have no parent; cells take style 0
        g.u8(0x20);                     // bottom-aligned
        g.u8(0);
        g.u8(0);
        g.u8(used);
        g.u32(0);
        g.u32(0);
        g.u16(0x20C0);
        g.end();
    };
    for (int i = 0; i < 15; ++i)
        xfRecord(0, 0, true, i == 0 ? 0x00 : 0xF4);
    xfRecord(0, 0, false, 0x00);
    for (const Xf &x : std::as_const(xfs))
        xfRecord(x.font, x.format, false, 0x0C);
    g.begin(rSTYLE);
    g.u16(0x8000); // built-in style "Normal" on cell format 0
    g.u8(0);
    g.u8(0xFF);
    g.end();
    QVector<qsizetype> sheetOffsetAt;
    for (const QString &name : std::as_const(sheetNames)) {
        g.begin(rBOUNDSHEET);
        sheetOffsetAt << g.data.size();
        g.u32(0); // stream offset of the sheet, filled in below
        g.u8(0);  // visible
        g.u8(0);  // worksheet
        g.string(name, true);
        g.end();
    }

    // The shared string table: strings whose header does not fit start a CONTINUE record;
    // characters that do not fit go on in one that repeats the character-width flag.
    const int n = int(sst.size());
    const int bucket = std::max(8, (n + 127) / 128);
    QVector<QPair<quint32, quint16>> buckets;
    g.begin(rSST);
    g.u32(sstTotal);
    g.u32(quint32(n));
    for (int i = 0; i < n; ++i) {
        const QString &t = sst[i];
        const bool w = Biff::wide(t);
        const int charSize = w ? 2 : 1;
        if (maxRecordData - g.length() < 3 + charSize) {
            g.end();
            g.begin(rCONTINUE);
        }
        if (i % bucket == 0)
            buckets.append({quint32(g.data.size()), quint16(g.data.size() - g.recordStart())});
        g.u16(quint16(t.size()));
        g.u8(w ? 1 : 0);
        int done = 0;
        const int count = int(t.size());
        while (done < count) {
            int room = (maxRecordData - g.length()) / charSize;
            if (room == 0) {
                g.end();
                g.begin(rCONTINUE);
                g.u8(w ? 1 : 0);
                room = (maxRecordData - g.length()) / charSize;
            }
            const int take = std::min(room, count - done);
            g.chars(t, done, take, w);
            done += take;
        }
    }
    g.end();
    g.begin(rEXTSST);
    g.u16(quint16(bucket));
    for (const auto &b : std::as_const(buckets)) {
        g.u32(b.first);
        g.u16(b.second);
        g.u16(0);
    }
    g.end();
    g.begin(rEOF);
    g.end();

    qsizetype total = g.data.size();
    for (const QByteArray &sheet : std::as_const(sheets))
        total += sheet.size();
    if (total > qint64(0x7FFFFFFF) - 64 * 1024 * 1024)
        throw Error(QStringLiteral("The workbook is too large for the Excel 97-2003 format"));
    qsizetype offset = g.data.size();
    for (int i = 0; i < sheetOffsetAt.size(); ++i) {
        qToLittleEndian(quint32(offset), g.data.data() + sheetOffsetAt[i]);
        for (int piece = 3 * i; piece < 3 * i + 3; ++piece)
            offset += sheets[piece].size();
    }
    sheets.prepend(std::move(g.data));
    return sheets;
}

void XlsWriter::write(const QString &fileName, const QVector<XlsColumn> &columns, int rowCount,
                      const XlsCellReader &cell) const
{
    const QVector<QByteArray> pieces = workbookPieces(columns, rowCount, cell);
    qint64 streamSize = 0;
    for (const QByteArray &piece : pieces)
        streamSize += piece.size();
    const CompoundDocumentFrame frame =
        compoundDocumentFrame(QStringLiteral("Workbook"), streamSize);
    const QFileInfo info(fileName);
    const QString folder = info.absolutePath();
    if (!QDir(folder).exists() && !QDir().mkpath(folder))
        throw Error(QStringLiteral("Directory \"%1\" not found and cannot be created")
                        .arg(QDir::toNativeSeparators(folder)));
    QSaveFile out(info.absoluteFilePath());
    // The rename over the final name is the point: no fallback to writing it in place.
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly))
        throw Error(QStringLiteral("Cannot create file \"%1\": %2")
                        .arg(QDir::toNativeSeparators(info.absoluteFilePath()), out.errorString()));
    bool written = out.write(frame.head) == frame.head.size();
    for (const QByteArray &piece : pieces)
        written = written && out.write(piece) == piece.size();
    written = written && out.write(frame.tail) == frame.tail.size();
    if (!written || !out.commit()) {
        const QString reason = out.errorString();
        out.cancelWriting();
        throw Error(QStringLiteral("Cannot write file \"%1\": %2")
                        .arg(QDir::toNativeSeparators(info.absoluteFilePath()), reason));
    }
}

} // namespace kv
