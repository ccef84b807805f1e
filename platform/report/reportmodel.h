#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

// The object model of a report template: what a template file holds and what a designer edits.
// Geometry is in millimetres, font sizes and line widths in points.

namespace kv {

/// Font of a text object or style.
struct FontStyle
{
    QString family = QStringLiteral("Arial");
    double size = 10.0; ///< points
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool operator==(const FontStyle &) const = default;
};

/// The lines drawn around an object's rectangle.
struct FrameStyle
{
    bool left = false;
    bool top = false;
    bool right = false;
    bool bottom = false;
    double width = 0.5; ///< points
    QColor color = Qt::black;
    bool any() const { return left || top || right || bottom; }
    bool operator==(const FrameStyle &) const = default;
};

/// A named set of text attributes that objects may refer to.
struct ReportStyle
{
    QString name;
    FontStyle font;
    QColor color = Qt::black;
    QColor fill; ///< invalid means no fill
    FrameStyle frame;
};

/// Base of every object placed in a band.
class ReportObject
{
public:
    enum class Kind { Text, Line, Picture, Barcode };
    virtual ~ReportObject() = default;
    /// What kind of object this is.
    virtual Kind kind() const = 0;
    /// A deep copy.
    virtual std::unique_ptr<ReportObject> clone() const = 0;

    QString name;
    QRectF rect; ///< millimetres, relative to the band's top-left corner
};

/// Static text mixed with bracketed expressions.
class TextObject : public ReportObject
{
public:
    enum class HAlign { Left, Center, Right, Justify };
    enum class VAlign { Top, Center, Bottom };
    Kind kind() const override { return Kind::Text; }
    std::unique_ptr<ReportObject> clone() const override
    {
        return std::make_unique<TextObject>(*this);
    }

    QString text;
    QString styleName; ///< a style of the report, applied under the object's own settings
    FontStyle font;
    QColor color = Qt::black;
    QColor fill;
    HAlign hAlign = HAlign::Left;
    VAlign vAlign = VAlign::Top;
    FrameStyle frame;
    bool wordWrap = true;
    bool allowExpressions = true;
};

/// A straight line from the rectangle's top-left to its bottom-right corner.
class LineObject : public ReportObject
{
public:
    Kind kind() const override { return Kind::Line; }
    std::unique_ptr<ReportObject> clone() const override
    {
        return std::make_unique<LineObject>(*this);
    }

    double width = 0.5; ///< points
    QColor color = Qt::black;
};

/// An image whose data is stored in the template.
class PictureObject : public ReportObject
{
public:
    Kind kind() const override { return Kind::Picture; }
    std::unique_ptr<ReportObject> clone() const override
    {
        return std::make_unique<PictureObject>(*this);
    }

    QByteArray data; ///< encoded image file (PNG or JPEG)
    QString format = QStringLiteral("png");
    bool keepAspect = true;
    QImage image; ///< decoded from data when loaded
};

/// A QR code or a one-dimensional barcode whose content is an expression text.
class BarcodeObject : public ReportObject
{
public:
    Kind kind() const override { return Kind::Barcode; }
    std::unique_ptr<ReportObject> clone() const override
    {
        return std::make_unique<BarcodeObject>(*this);
    }
    /// True for two-dimensional symbols (drawn with square modules).
    bool isQr() const { return symbology.compare(QLatin1String("qr"), Qt::CaseInsensitive) == 0; }

    QString symbology = QStringLiteral("qr"); ///< qr, code128, code39, ean13
    QString expression;                       ///< evaluated like a text object's text
    QString errorLevel = QStringLiteral("L"); ///< L, M, Q or H (QR only)
    int quietZone = 0;                        ///< modules of blank border
    int pixelSize = 4;                        ///< preferred module size in 1/96 inch
    bool showText = false;                    ///< human-readable text under 1D bars
    bool fixedSize = true;
    QColor color = Qt::black;
    QColor background = Qt::white; ///< painted under the symbol; invalid means none
};

/// The kinds of band a page holds.
enum class BandType { ReportTitle, PageHeader, MasterData, DetailData, PageFooter };

/// A horizontal strip of a page that is printed once, per page or per dataset row.
struct ReportBand
{
    ReportBand() = default;
    ReportBand(const ReportBand &other);
    ReportBand &operator=(const ReportBand &other);
    ReportBand(ReportBand &&) = default;
    ReportBand &operator=(ReportBand &&) = default;

    /// True for master and detail data bands.
    bool isData() const { return type == BandType::MasterData || type == BandType::DetailData; }

    BandType type = BandType::MasterData;
    QString name;
    double height = 10.0; ///< millimetres
    QString dataset;      ///< alias; empty on a data band means it prints `rowCount` times
    bool currentRecordOnly = false; ///< print only the dataset's current row, cursor untouched
    int rowCount = 1;               ///< rows of a data band bound to no dataset
    QString newPageOn; ///< expression: a row whose value differs from the last row's starts a page
    std::vector<std::unique_ptr<ReportObject>> objects;
    std::vector<ReportBand> details; ///< detail bands printed under each row of this band
};

/// One page template: paper, margins, columns and the bands laid out on it.
struct ReportPage
{
    enum class Duplex { None, Vertical, Horizontal };
    /// Paper width and height in mm after orientation.
    QSizeF paperSize() const;
    /// The area inside the margins, in mm from the paper's top-left corner.
    QRectF printableRect() const;

    QString name;
    int paperCode = 9;   ///< 9 = A4, 8 = A3, 11 = A5, 1 = Letter, 256 = custom
    double width = 210;  ///< portrait width in mm
    double height = 297; ///< portrait height in mm
    bool landscape = false;
    double leftMargin = 10, topMargin = 10, rightMargin = 10, bottomMargin = 10;
    int columns = 1;
    double columnWidth = 0; ///< 0: the printable width divided by the columns
    Duplex duplex = Duplex::None;
    std::vector<ReportBand> bands;
};

/// Options a template stores for printing.
struct ReportPrintOptions
{
    QString Printer;    ///< printer name; empty means the engine's current printer
    int Copies = 1;
    bool collate = true;
    QString pageNumbers; ///< "" for all pages, else "1,3-5"
    bool showDialog = true;
    bool operator==(const ReportPrintOptions &) const = default;
};

/// A whole template.
struct ReportTemplate
{
    std::vector<ReportPage> pages;
    QStringList datasets; ///< aliases the template uses
    std::vector<ReportStyle> styles;
    QList<QPair<QString, QString>> variables;
    QString script;
    QString description;
    ReportPrintOptions printOptions;

    /// The style named so (case-insensitive), or nullptr.
    const ReportStyle *style(const QString &name) const;
};

/// Paper size in mm (portrait) for a paper size code; invalid for 256 and unknown codes.
QSizeF paperSizeForCode(int code);

} // namespace kv
