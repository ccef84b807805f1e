#pragma once

// Spreadsheets for the import tests, written as the district office's tools write them:
// CSV in UTF-8 (with or without BOM) or GB18030, .xlsx by openpyxl, .xlsx and .xls by
// LibreOffice converting a CSV.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringEncoder>
#include <QStringList>
#include <QTemporaryDir>

#include <vector>

namespace kv::test {

using SheetRows = std::vector<QStringList>;

inline bool runTool(const QString &program, const QStringList &args, QString *output = nullptr,
                    int timeoutMs = 120000)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

inline QString csvField(QString v)
{
    if (v.contains(u',') || v.contains(u'"') || v.contains(u'\n') || v.contains(u'\r'))
        v = u'"' + v.replace(QStringLiteral("\""), QStringLiteral("\"\"")) + u'"';
    return v;
}

/// Writes rows as CSV: `encoding` "UTF-8" or "GB18030", `bom`, and the line end.
inline void writeCsv(const QString &path, const SheetRows &rows, const char *encoding = "UTF-8",
                     bool bom = false, const QString &lineEnd = QStringLiteral("\r\n"))
{
    QString text;
    for (const QStringList &r : rows) {
        QStringList fields;
        for (const QString &f : r)
            fields << csvField(f);
        text += fields.join(u',') + lineEnd;
    }
    QStringEncoder enc(encoding);
    QByteArray bytes = enc.encode(text);
    if (bom)
        bytes.prepend("\xEF\xBB\xBF");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
}

/// Writes an .xlsx with openpyxl from sheets given as JSON (tests/admin/makexlsx.py).
inline bool writeXlsx(const QString &path, const QJsonArray &sheets)
{
    const QString description = path + QStringLiteral(".json");
    QFile f(description);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(QJsonDocument(QJsonObject{{"sheets", sheets}}).toJson());
    f.close();
    const bool ok = runTool(QStringLiteral("/usr/bin/python3"),
                            {qEnvironmentVariable("KV_SOURCE_DIR") + QStringLiteral("/tests/admin/makexlsx.py"),
                             description, path});
    QFile::remove(description);
    return ok;
}

/// One sheet of plain rows for writeXlsx: numbers stay text unless `numbers` names the column.
inline QJsonObject jsonSheet(const QString &name, const SheetRows &rows, QList<int> numbers = {},
                             bool hidden = false)
{
    QJsonArray out;
    for (const QStringList &r : rows) {
        QJsonArray row;
        for (qsizetype c = 0; c < r.size(); ++c) {
            if (numbers.contains(int(c)) && &r != &rows.front())
                row.append(r[c].toDouble());
            else
                row.append(r[c]);
        }
        out.append(row);
    }
    return QJsonObject{{"name", name}, {"rows", out}, {"hidden", hidden}};
}

/// Converts a file with LibreOffice (`format` "xlsx" or "xls"); a CSV is read as UTF-8.
/// Returns the converted file's path, or an empty string.
inline QString sofficeConvert(const QString &input, const QString &format, const QString &outDir)
{
    QTemporaryDir profile;
    QStringList args = {QStringLiteral("-env:UserInstallation=file://") + profile.path(),
                        QStringLiteral("--headless")};
    if (input.endsWith(QLatin1String(".csv")))
        args << QStringLiteral("--infilter=CSV:44,34,76,1");
    const QString filter = format == QLatin1String("xls") ? QStringLiteral("xls:MS Excel 97")
                                                          : QStringLiteral("xlsx:Calc MS Excel 2007 XML");
    args << QStringLiteral("--convert-to") << filter << QStringLiteral("--outdir") << outDir << input;
    QString output;
    runTool(QStringLiteral("timeout"), QStringList{QStringLiteral("120"), QStringLiteral("soffice")} + args,
            &output, 150000);
    const QString result = QDir(outDir).filePath(QFileInfo(input).completeBaseName() + u'.' + format);
    return QFile::exists(result) ? result : QString();
}

} // namespace kv::test
