#pragma once

#include "xlswriter.h"

#include <QString>

namespace kv {

class DBGrid;

/// The school name as the name of its workbook file. A name from the server may hold what no
/// file name can: each path separator, one of : * ? " < > | or a control character becomes
/// "_", and leading or trailing dots and blanks are dropped, so the name can neither leave the
/// chosen folder nor hide the file. Raises kv::Error (and nothing is written) when no name is
/// left or it is too long for a file name.
QString schoolFileNamePart(const QString &schoolName);

/// The workbook file of a school: the folder of the file chosen in the save dialog, the school
/// name made safe (schoolFileNamePart), ".xls". The chosen file itself is never written.
QString schoolWorkbookFileName(const QString &chosenFile, const QString &schoolName);

/// The export's failure told in the office's words: `message` is the spreadsheet writer's
/// reason for not writing `file`.
QString exportFailureText(const QString &file, const QString &message);

/// The spreadsheet export component: writes a grid's visible columns, in their order and with
/// their titles, and its table's rows in the table's order, as typed cells of an Excel 97-2003
/// workbook named FileName.
class GridXlsExport
{
public:
    /// Formats and texts of the export.
    XlsSettings settings;
    /// The grid exported (the export source).
    DBGrid *source = nullptr;
    /// The file written by Execute.
    QString FileName;
    /// The table rows written, in the table's order; empty writes every row.
    QList<int> Rows;

    /// Writes the file, replacing an existing one and creating a missing folder. Raises
    /// kv::Error with the reason when it cannot; nothing half-written is left then.
    void Execute() const;
};

} // namespace kv
