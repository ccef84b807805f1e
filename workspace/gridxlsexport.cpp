/*
 * Turns a school name into a workbook file name, turns the spreadsheet writer's failure messages
 * into texts for the user, and runs the grid export. Execute collects the grid's visible columns
 * with their fields and narrows Rows to valid table rows. It then gives XlsWriter a callback that
 * moves the table's cursor with a MemTable::RowScope only when the requested row changes, and
 * returns each cell's value or shown text. The name helpers raise kv::Error before anything is
 * written, so a caller can use them first to refuse an unusable name.
 */
#include "gridxlsexport.h"

#include "dbgrid.h"
#include "kverror.h"
#include "memtablemodel.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <memory>

namespace kv {

namespace {

/// Longest file name, in UTF-8 bytes, that still leaves room for the temporary name the
/// writer uses beside it (file systems allow 255).
constexpr int maxFileNameBytes = 200;

} // namespace

QString schoolFileNamePart(const QString &schoolName)
{
    // These characters and the control codes are each replaced by one "_", so the name keeps its
    // length: "A/B" becomes "A_B".
    static const QString forbidden = QStringLiteral("/\\:*?\"<>|");
    QString name;
    name.reserve(schoolName.size());
    for (QChar c : schoolName)
        name += c.unicode() < 0x20 || c.unicode() == 0x7F || forbidden.contains(c)
            ? QChar(u'_')
            : c;
    // Dots and whitespace are stripped from both ends until none is left there: " .学校. " becomes
    // "学校", and a name made only of dots and blanks ends empty and is refused below.
    auto dropped = [](QChar c) { return c == u'.' || c.isSpace(); };
    while (!name.isEmpty() && dropped(name.front()))
        name.remove(0, 1);
    while (!name.isEmpty() && dropped(name.back()))
        name.chop(1);
    if (name.isEmpty())
        throw Error(QStringLiteral("学校名称“%1”不能用作文件名，未导出").arg(schoolName));
    // The limit counts UTF-8 bytes with the extension. A Chinese character takes 3 bytes, so 65 of
    // them plus ".xls" (195 + 4 = 199) pass, while 66 (198 + 4 = 202) are refused.
    if ((name + QStringLiteral(".xls")).toUtf8().size() > maxFileNameBytes)
        throw Error(QStringLiteral("学校名称过长，不能用作文件名，未导出"));
    return name;
}

QString schoolWorkbookFileName(const QString &chosenFile, const QString &schoolName)
{
    // Only the folder of the chosen file is kept; the name the user typed is dropped.
    const QString folder = QFileInfo(chosenFile).absolutePath();
    const QString file = QDir(folder).filePath(schoolFileNamePart(schoolName)
                                               + QStringLiteral(".xls"));
    // The name holds no separator, so the file lies in the chosen folder; checked all the same.
    if (QFileInfo(file).absolutePath() != folder)
        throw Error(QStringLiteral("学校名称“%1”不能用作文件名，未导出").arg(schoolName));
    return file;
}

QString exportFailureText(const QString &file, const QString &message)
{
    const QFileInfo info(file);
    const QString folder = QDir::toNativeSeparators(info.absolutePath());
    const QString name = QDir::toNativeSeparators(info.absoluteFilePath());
    if (message.startsWith(QLatin1String("Directory ")))
        return QStringLiteral("文件夹“%1”不存在，也无法创建，未导出").arg(folder);
    if (message.startsWith(QLatin1String("Cannot create file"))) {
        const QFileInfo dir(info.absolutePath());
        // A writable folder where the file still cannot be created points at the file being held
        // open elsewhere; otherwise the folder lacks write permission, or the target is itself a
        // folder.
        return dir.isWritable() && !info.isDir()
            ? QStringLiteral("无法创建文件“%1”（文件可能正被其他程序使用），未导出").arg(name)
            : QStringLiteral("无法在文件夹“%1”中创建文件“%2”：没有写入权限，请选择其他文件夹")
                  .arg(folder, info.fileName());
    }
    if (message.startsWith(QLatin1String("Cannot write file")))
        return QStringLiteral("写入文件“%1”失败（磁盘空间不足或设备出错），未导出").arg(name);
    // Any message mentioning one of these words is reported as the workbook's capacity being
    // exceeded.
    if (message.contains(QLatin1String("too large")) || message.contains(QLatin1String("columns"))
        || message.contains(QLatin1String("longer")))
        return QStringLiteral("学生表超出 Excel 97-2003 工作簿的容量，未导出");
    if (message.startsWith(QLatin1String("Export source")))
        return QStringLiteral("没有可导出的表格，未导出");
    return QStringLiteral("导出失败，未导出：") + message;
}

void GridXlsExport::Execute() const
{
    // A missing grid, and a grid without a MemTableModel table, both raise a message starting
    // "Export source", which exportFailureText turns into "没有可导出的表格".
    if (!source)
        throw Error(QStringLiteral("Export source (esDBGrid) is not assigned"));
    auto *model = qobject_cast<MemTableModel *>(source->tableModel());
    MemTable *table = model ? model->table() : nullptr;
    if (!table)
        throw Error(QStringLiteral("Export source (%1) is not assigned").arg(source->objectName()));

    // The grid's visible columns in their order, each with its field (if the table has it).
    QVector<XlsColumn> columns;
    QVector<Field *> fields;
    const FieldColumnsModel *shown = source->columnsModel();
    const QVector<GridColumn> &gridColumns = shown->columns();
    // columns and fields stay index-aligned: workbook column i reads fields[i]. A grid column
    // without a field gets a null entry and writes empty cells.
    for (int i = 0; i < gridColumns.size(); ++i) {
        if (!gridColumns[i].visible)
            continue;
        // sourceColumn maps the shown column's index to the model's column.
        Field *field = model->fieldAt(shown->sourceColumn(i));
        XlsType type = XlsType::Text;
        // A field shown through a get-text handler is written as the text the grid shows.
        if (field && !field->getTextHandler())
            type = xlsTypeOf(field->dataType());
        columns.append({gridColumns[i].title, type});
        fields.append(field);
    }

    // An inactive table counts as zero rows.
    const int tableRows = table->Active() ? table->viewRowCount() : 0;
    QList<int> chosen = Rows;
    // Out-of-range rows are dropped and the rest sorted into table order: Rows {5, 2, 99} over 10
    // table rows writes rows 2 and 5. A row listed twice is written twice. A non-empty Rows with
    // no valid entry writes no rows, while an empty Rows writes them all.
    chosen.removeIf([tableRows](int r) { return r < 0 || r >= tableRows; });
    std::sort(chosen.begin(), chosen.end());
    const int rows = Rows.isEmpty() ? tableRows : int(chosen.size());
    // The scope holds the table's cursor on one row, so the cells of a row share one positioning.
    std::unique_ptr<MemTable::RowScope> scope;
    int scopeRow = -1;
    XlsWriter(settings).write(FileName, columns, rows, [&](int written, int column) -> QVariant {
        const Field *field = fields[column];
        if (!field)
            return {};
        // written counts rows already written; with Rows given, it indexes the sorted chosen list.
        const int row = Rows.isEmpty() ? written : chosen.at(written);
        if (row != scopeRow) {
            // The old scope is released before the new one is made, so only one scope holds the
            // cursor at a time.
            scope.reset();
            scope = std::make_unique<MemTable::RowScope>(*table, row);
            scopeRow = row;
        }
        // Such fields were typed Text above, so they get the text the grid shows rather than the
        // stored value.
        if (field->getTextHandler())
            return field->displayText();
        return field->value();
    });
}

} // namespace kv
