#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace kv::admin {

/// One cell of a district's spreadsheet as the office entered it.
struct SheetCell
{
    enum class Kind { Empty, Text, Number, Boolean, Error };
    Kind kind = Kind::Empty;
    /// The value as text: numbers in their shortest decimal form, dates as yyyy-MM-dd,
    /// formulas as their cached value.
    QString text;
    /// A number that the sheet formats as a date (converted into `text`).
    bool date = false;
};

/// How a spreadsheet is read.
struct ReadOptions
{
    /// The sheet to read (hidden ones too); empty: the first visible sheet.
    QString sheet;
    /// Encoding of a .csv file ("UTF-8", "GB18030"); empty: detected.
    QString encoding;
    /// Most bytes an .xlsx may unpack to in all; beyond it the file is refused as a zip bomb.
    qint64 maxUnpackedBytes = qint64(4) << 30;
    /// Most unpacked bytes per packed byte of one large part of an .xlsx.
    double maxPackingRatio = 200.0;
};

/// Receives the rows of one sheet, in order, as they are read.
class SheetSink
{
public:
    virtual ~SheetSink() = default;
    /// A row that holds at least one cell. `number` counts from 1 as the sheet shows it;
    /// `cells` is indexed by column from 0 and may be shorter than the header.
    virtual void row(int number, const std::vector<SheetCell> &cells) = 0;
    /// A fault of the sheet that concerns one row (a merged range, an unclosed quote);
    /// `column` is 0-based or -1.
    virtual void problem(int row, int column, const QString &reason) = 0;
};

/// What reading a file found besides its rows.
struct ReadSummary
{
    QString sheet;              ///< the sheet read (empty for .csv)
    QStringList otherSheets;    ///< visible sheets not read
    QStringList hiddenSheets;   ///< hidden sheets not read
    QString encoding;           ///< the encoding of a .csv
};

/// Reads a .xlsx (zip of XML parts, read by libzip and QXmlStreamReader, streamed), .xls
/// (Excel 97-2003, read by libfreexl) or .csv (UTF-8 with or without BOM, or GB18030) file
/// row by row into `sink`. Throws kv::Error with a message for the office when the file
/// cannot be read at all: missing, not the format its name says, encrypted, a zip bomb.
ReadSummary readSheet(const QString &path, const ReadOptions &options, SheetSink &sink);

/// The spreadsheet name of a 0-based column ("A", "AB").
QString columnName(int column);

} // namespace kv::admin
