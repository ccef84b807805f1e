#pragma once

#include "reportmodel.h"

#include <QObject>

namespace kv {

/// What the report designer gives a report created in it: script language, default font,
/// paper and margins, and the extension of template files.
class DesignerSettings : public QObject
{
    Q_OBJECT
public:
    explicit DesignerSettings(QObject *parent = nullptr) : QObject(parent) {}

    QString scriptLanguage = QStringLiteral("PascalScript"); ///< the engine's default
    FontStyle defaultFont{QStringLiteral("Arial"), 10};
    double leftMargin = 10, topMargin = 10, rightMargin = 10, bottomMargin = 10; ///< mm
    int paperSize = 9; ///< A4
    bool landscape = false;
    QString templateExt = QStringLiteral("fr3");
    bool restrictions = false; ///< no restrictions of its own

    /// An empty page with these settings, as a new report starts.
    ReportPage newPage() const
    {
        ReportPage page;
        page.paperCode = paperSize;
        const QSizeF size = paperSizeForCode(paperSize);
        if (size.isValid()) {
            page.width = size.width();
            page.height = size.height();
        }
        page.landscape = landscape;
        page.leftMargin = leftMargin;
        page.topMargin = topMargin;
        page.rightMargin = rightMargin;
        page.bottomMargin = bottomMargin;
        return page;
    }
};

} // namespace kv
