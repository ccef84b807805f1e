#pragma once

#include "fieldtypes.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVector>

#include <functional>

namespace kv {

/// How the values of a column are written: as which kind of cell, in which number format.
enum class XlsType {
    Text,     ///< a shared string
    Integer,  ///< a number in the integer format
    Float,    ///< a number in the float format
    Currency, ///< a number in the currency format
    Date,     ///< a date serial in the date format
    Time,     ///< a fraction of a day in the time format
    DateTime, ///< a date serial with its time in the date-time format
    Boolean,  ///< the true or false text
};

/// The cell kind for values of a field type (blobs and unknown types are written as text).
XlsType xlsTypeOf(TRtcFieldTypes type);

/// Settings of a spreadsheet export. Formats are written as the office's export pack writes
/// them: in date and time formats "/" stands for the date separator and ":" for the time
/// separator.
struct XlsSettings
{
    QString sheetTitle = QStringLiteral("Sheet 1");     ///< first sheet; later ones count on
    QString pageFooter = QStringLiteral("Page &P of &N");
    QString trueText = QStringLiteral("true");
    QString falseText = QStringLiteral("false");
    QString integerFormat = QStringLiteral("######0");
    QString floatFormat = QStringLiteral("######0");
    QString dateFormat = QStringLiteral("yyyy/MM/dd");
    QString timeFormat = QStringLiteral("hh:mm");
    QString dateTimeFormat = QStringLiteral("yyyy/MM/dd hh:mm");
    QString currencyFormat = QStringLiteral("¥######0.00");
    QString dateSeparator = QStringLiteral("-");
    QString timeSeparator = QStringLiteral(":");
    bool boldCaptions = true;
    /// Rows of one sheet, the caption row included; more rows continue on the next sheet.
    int rowsPerSheet = 65536;
};

/// One column of an export: its caption and how its values are written.
struct XlsColumn
{
    QString caption;
    XlsType type = XlsType::Text;
};

/// Reads the value of data row `row`, column `column`; an invalid or null QVariant leaves the
/// cell empty.
using XlsCellReader = std::function<QVariant(int row, int column)>;

/// Writes rows as an Excel 97-2003 workbook: a compound document whose "Workbook" stream holds
/// BIFF8 records (see docs/xls.md). Captions in the first row of every sheet, one row per data
/// row after it; a sheet that is full continues on the next one ("Sheet 2", ...).
class XlsWriter
{
public:
    explicit XlsWriter(XlsSettings settings = {});

    /// The settings in use.
    const XlsSettings &settings() const { return m_settings; }

    /// The "Workbook" stream for `rowCount` rows read through `cell`.
    QByteArray workbookStream(const QVector<XlsColumn> &columns, int rowCount,
                              const XlsCellReader &cell) const;

    /// Writes the workbook to `fileName`: into a temporary file beside it that is renamed over
    /// it once complete, so that a failure leaves any earlier file as it was and no part of a
    /// new one. A missing folder is created. Raises kv::Error with the reason on failure.
    void write(const QString &fileName, const QVector<XlsColumn> &columns, int rowCount,
               const XlsCellReader &cell) const;

    /// The Excel number format written for a format of the settings.
    QString excelFormat(const QString &format, bool dateTime) const;

private:
    /// The stream in pieces, in order: the workbook globals, then three per sheet.
    QVector<QByteArray> workbookPieces(const QVector<XlsColumn> &columns, int rowCount,
                                       const XlsCellReader &cell) const;

    XlsSettings m_settings;
};

} // namespace kv
