/*
 * Converts report templates between XML and the in-memory ReportTemplate, in both directions.
 * Reader pulls the document token by token with QXmlStreamReader and builds each page, band and
 * object when it meets that object's element. An Attrs object is built on each start element; it
 * rejects attributes the element does not list and converts the rest with range checks. The first
 * problem of any kind throws kv::Error naming the XML line, so readTemplate returns either a whole
 * template or nothing. Writer emits the same element tree and leaves out attributes whose value
 * equals the default it compares against. Styles are resolved while reading, so they must precede
 * the pages that use them, and Writer writes them first.
 */
#include "templatefile.h"

#include "kverror.h"

#include <QBuffer>
#include <QSet>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace kv {

namespace {

[[noreturn]] void fail(const QXmlStreamReader &xml, const QString &what)
{
    throw Error(QStringLiteral("Invalid report template (line %1): %2")
                    .arg(xml.lineNumber())
                    .arg(what));
}

// Writing indexes this by int(BandType), and reading turns a position back into a BandType through
// Attrs::choice, so the order here must follow the enum's order.
const char *const kBandTypes[] = {"reportTitle", "pageHeader", "masterData", "detailData",
                                  "pageFooter"};

// There is no range check, so t must be one of the five listed values.
QString bandTypeName(BandType t) { return QString::fromLatin1(kBandTypes[int(t)]); }

QString hAlignName(TextObject::HAlign a)
{
    // Same order as TextObject::HAlign. readText's list spells the same names, so a written value
    // reads back.
    static const char *const names[] = {"left", "center", "right", "justify"};
    return QString::fromLatin1(names[int(a)]);
}

QString vAlignName(TextObject::VAlign a)
{
    static const char *const names[] = {"top", "center", "bottom"};
    return QString::fromLatin1(names[int(a)]);
}

// Gives up to 12 significant digits with trailing zeros dropped: 297.0 gives "297" and 0.35 gives
// "0.35", so whole numbers such as copy counts come out without a decimal point.
QString number(double v) { return QString::number(v, 'g', 12); }

// Invalid colours become "none", which Attrs::color turns back into an invalid QColor. Opaque
// colours use #rrggbb and others keep their alpha, e.g. red at alpha 128 gives "#80ff0000".
QString colorName(const QColor &c)
{
    if (!c.isValid())
        return QStringLiteral("none");
    return c.alpha() == 255 ? c.name(QColor::HexRgb) : c.name(QColor::HexArgb);
}

// The inverse of Attrs::frame. All four sides give "all" and no side gives "none"; otherwise the
// sides are joined by commas in left, top, right, bottom order, e.g. left and bottom give
// "left,bottom".
QString frameName(const FrameStyle &f)
{
    if (f.left && f.top && f.right && f.bottom)
        return QStringLiteral("all");
    QStringList parts;
    if (f.left)
        parts << QStringLiteral("left");
    if (f.top)
        parts << QStringLiteral("top");
    if (f.right)
        parts << QStringLiteral("right");
    if (f.bottom)
        parts << QStringLiteral("bottom");
    return parts.isEmpty() ? QStringLiteral("none") : parts.join(u',');
}

/// The attributes of one element, checked against the names that element may carry.
class Attrs
{
public:
    // Every attribute present must appear in `allowed`, so a misspelt attribute fails at once
    // instead of being ignored. The attributes are kept as they were on the start element.
    Attrs(const QXmlStreamReader &xml, std::initializer_list<const char *> allowed)
        : m_xml(xml), m_attrs(xml.attributes())
    {
        QSet<QString> names;
        for (const char *a : allowed)
            names.insert(QString::fromLatin1(a));
        for (const auto &a : m_attrs) {
            if (!names.contains(a.name().toString()))
                fail(m_xml, QStringLiteral("unknown attribute \"%1\" on <%2>")
                                .arg(a.name().toString(), m_xml.name().toString()));
        }
    }

    // Tests presence only, so an attribute given as an empty string still counts as present.
    bool has(const char *name) const { return m_attrs.hasAttribute(QLatin1String(name)); }

    QString str(const char *name, const QString &def = {}) const
    {
        return has(name) ? m_attrs.value(QLatin1String(name)).toString() : def;
    }

    QString required(const char *name) const
    {
        if (!has(name))
            fail(m_xml, QStringLiteral("<%1> needs the attribute \"%2\"")
                            .arg(m_xml.name().toString(), QLatin1String(name)));
        return str(name);
    }

    // The range applies only to a value given in the file; `def` is returned unchecked, and
    // readPage relies on this to detect a missing custom paper size. For example, num("size", 10,
    // 0.5, 1000) fails on size="0.2" but returns 10 when size is absent.
    double num(const char *name, double def, double min = -1e9, double max = 1e9) const
    {
        if (!has(name))
            return def;
        bool ok = false;
        const double v = str(name).toDouble(&ok);
        if (!ok || v < min || v > max)
            bad(name);
        return v;
    }

    // toInt rejects fractions and trailing text, so copies="2.0" or copies="2x" fails instead of
    // being rounded.
    int integer(const char *name, int def, int min, int max) const
    {
        if (!has(name))
            return def;
        bool ok = false;
        const int v = str(name).toInt(&ok);
        if (!ok || v < min || v > max)
            bad(name);
        return v;
    }

    // Only the exact lower-case words are accepted, so "True", "1" or "yes" fail.
    bool boolean(const char *name, bool def) const
    {
        if (!has(name))
            return def;
        const QString v = str(name);
        if (v == QLatin1String("true"))
            return true;
        if (v == QLatin1String("false"))
            return false;
        bad(name);
    }

    // "none" stands for no colour (an invalid QColor), which is how colorName writes it. Any other
    // value must be a name QColor can parse, such as "#336699" or "red".
    QColor color(const char *name, const QColor &def) const
    {
        if (!has(name))
            return def;
        const QString v = str(name);
        if (v == QLatin1String("none"))
            return QColor();
        QColor c(v);
        if (!c.isValid())
            bad(name);
        return c;
    }

    // The value's position in `names` becomes the result, so `names` must list E's values in enum
    // order. With E = int the result is just the index, e.g. orientation="landscape" gives 1.
    template <typename E, size_t N>
    E choice(const char *name, E def, const char *const (&names)[N]) const
    {
        if (!has(name))
            return def;
        const QString v = str(name);
        for (size_t i = 0; i < N; ++i) {
            if (v == QLatin1String(names[i]))
                return E(i);
        }
        bad(name);
    }

    // A frame attribute replaces all the sides inherited from `base`, while frameWidth and
    // frameColor are read whether or not it is present. Parts are trimmed, so "left, top" works,
    // but an empty part as in "left," fails.
    FrameStyle frame(FrameStyle base) const
    {
        if (has("frame")) {
            base.left = base.top = base.right = base.bottom = false;
            const QString v = str("frame");
            if (v == QLatin1String("all")) {
                base.left = base.top = base.right = base.bottom = true;
            } else if (v != QLatin1String("none")) {
                for (const QString &part : v.split(u',')) {
                    const QString p = part.trimmed();
                    if (p == QLatin1String("left"))
                        base.left = true;
                    else if (p == QLatin1String("top"))
                        base.top = true;
                    else if (p == QLatin1String("right"))
                        base.right = true;
                    else if (p == QLatin1String("bottom"))
                        base.bottom = true;
                    else
                        bad("frame");
                }
            }
        }
        base.width = num("frameWidth", base.width, 0, 100);
        base.color = color("frameColor", base.color);
        return base;
    }

    // Missing attributes keep the inherited values. The family must end up non-blank, whether it
    // came from the file or from `base`.
    FontStyle font(FontStyle base) const
    {
        base.family = str("font", base.family);
        if (base.family.trimmed().isEmpty())
            bad("font");
        base.size = num("size", base.size, 0.5, 1000);
        base.bold = boolean("bold", base.bold);
        base.italic = boolean("italic", base.italic);
        base.underline = boolean("underline", base.underline);
        return base;
    }

    // Missing coordinates default to 0, and a width or height of 0 is accepted.
    QRectF rect() const
    {
        return QRectF(num("x", 0, -10000, 10000), num("y", 0, -10000, 10000),
                      num("width", 0, 0, 10000), num("height", 0, 0, 10000));
    }

    // The message shows the value as written in the file; for a missing attribute, str gives "".
    [[noreturn]] void bad(const char *name) const
    {
        fail(m_xml, QStringLiteral("bad value \"%1\" for \"%2\" on <%3>")
                        .arg(str(name), QLatin1String(name), m_xml.name().toString()));
    }

private:
    const QXmlStreamReader &m_xml;
    QXmlStreamAttributes m_attrs;
};

// Holds the parser and the template under construction. Each read method is entered with the
// reader on its element's start tag and returns with the reader past the matching end tag, so the
// caller's nextChild loop resumes at the next sibling.
class Reader
{
public:
    explicit Reader(const QByteArray &data) : m_xml(data) {}

    ReportTemplate read()
    {
        // nextElement rejects stray text before the root, and an empty document fails here.
        if (!nextElement())
            fail(m_xml, QStringLiteral("no <report> element"));
        if (m_xml.name() != QLatin1String("report"))
            fail(m_xml, QStringLiteral("the root element is <%1>, not <report>")
                            .arg(m_xml.name().toString()));
        // The root takes only these two attributes, and the version range 1..1 admits nothing but
        // 1.
        const Attrs a(m_xml, {"version", "description"});
        if (a.integer("version", 1, 1, 1) != 1)
            a.bad("version");
        m_report.description = a.str("description");
        while (nextChild()) {
            const auto n = m_xml.name();
            if (n == QLatin1String("printOptions"))
                readPrintOptions();
            else if (n == QLatin1String("datasets"))
                readDatasets();
            else if (n == QLatin1String("variables"))
                readVariables();
            else if (n == QLatin1String("styles"))
                readStyles();
            else if (n == QLatin1String("script")) {
                // This object is built only for its check: <script> takes no attributes.
                Attrs(m_xml, {});
                m_report.script = elementText();
            } else if (n == QLatin1String("page"))
                m_report.pages.push_back(readPage());
            else
                unknown();
        }
        // Nothing but whitespace or comments may follow the root element.
        while (!m_xml.atEnd()) {
            m_xml.readNext();
            if (m_xml.isStartElement())
                fail(m_xml, QStringLiteral("content after </report>"));
        }
        // Catches errors the parser recorded while skipping the tail, such as a malformed token
        // after </report>.
        checkError();
        // m_report is moved out, so read is meant to be called once per Reader.
        return std::move(m_report);
    }

private:
    // QXmlStreamReader reports malformed XML (mismatched tags, bad entities, a premature end)
    // through hasError rather than by throwing. This method turns such errors into kv::Error.
    void checkError()
    {
        if (m_xml.hasError())
            fail(m_xml, m_xml.errorString());
    }

    /// Moves to the next start element at any level; false at the end of the document.
    bool nextElement()
    {
        // Unlike nextChild, this loop passes over end tags; it is used only to find the root.
        while (!m_xml.atEnd()) {
            m_xml.readNext();
            if (m_xml.isStartElement())
                return true;
            if (m_xml.isCharacters() && !m_xml.isWhitespace())
                fail(m_xml, QStringLiteral("unexpected text"));
        }
        checkError();
        return false;
    }

    /// Moves to the next child element of the current one; false at its end tag.
    bool nextChild()
    {
        // Consuming the end tag is what moves the reader out of the element, so a false return
        // leaves the caller's loop ready for the parent's next child. Comments and processing
        // instructions are passed over. Non-blank text between elements fails, quoted up to 40
        // characters.
        while (!m_xml.atEnd()) {
            m_xml.readNext();
            if (m_xml.isStartElement())
                return true;
            if (m_xml.isEndElement())
                return false;
            if (m_xml.isCharacters() && !m_xml.isWhitespace())
                fail(m_xml, QStringLiteral("unexpected text \"%1\"")
                                .arg(m_xml.text().toString().trimmed().left(40)));
        }
        // Running out of input inside an element is normally already a parser error, which
        // checkError reports first; the fail after it covers any other case.
        checkError();
        fail(m_xml, QStringLiteral("the document ends early"));
    }

    QString elementText()
    {
        // Reads all text up to the element's end tag and leaves the reader on that tag. A child
        // element inside the text makes the parser set an error, which checkError turns into a
        // throw.
        const QString t = m_xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        checkError();
        return t;
    }

    // For elements that must be empty: the next token should be their end tag, and any child
    // element is reported by name.
    void noChildren()
    {
        if (nextChild())
            unknown();
    }

    [[noreturn]] void unknown()
    {
        fail(m_xml, QStringLiteral("unknown element <%1>").arg(m_xml.name().toString()));
    }

    void readPrintOptions()
    {
        // These defaults are the same values writePrintOptions compares against, so attributes it
        // leaves out read back as what they were.
        const Attrs a(m_xml, {"printer", "copies", "collate", "pageNumbers", "showDialog"});
        auto &o = m_report.printOptions;
        o.Printer = a.str("printer");
        o.Copies = a.integer("copies", 1, 1, 999);
        o.collate = a.boolean("collate", true);
        o.pageNumbers = a.str("pageNumbers");
        o.showDialog = a.boolean("showDialog", true);
        noChildren();
    }

    void readDatasets()
    {
        // The container element takes no attributes, and each child must be a <dataset> with an
        // alias.
        Attrs(m_xml, {});
        while (nextChild()) {
            if (m_xml.name() != QLatin1String("dataset"))
                unknown();
            const Attrs a(m_xml, {"alias"});
            m_report.datasets << a.required("alias");
            noChildren();
        }
    }

    void readVariables()
    {
        Attrs(m_xml, {});
        while (nextChild()) {
            if (m_xml.name() != QLatin1String("variable"))
                unknown();
            const Attrs a(m_xml, {"name", "value"});
            // Variables keep their file order, and a missing value becomes "".
            m_report.variables.append({a.required("name"), a.str("value")});
            noChildren();
        }
    }

    void readStyles()
    {
        Attrs(m_xml, {});
        while (nextChild()) {
            if (m_xml.name() != QLatin1String("style"))
                unknown();
            const Attrs a(m_xml, {"name", "font", "size", "bold", "italic", "underline", "color",
                                  "fill", "frame", "frameWidth", "frameColor"});
            ReportStyle s;
            s.name = a.required("name");
            // A name that is already defined fails. The lookup sees only earlier styles, because
            // this one is pushed after the check.
            if (m_report.style(s.name))
                fail(m_xml, QStringLiteral("the style \"%1\" is defined twice").arg(s.name));
            // Each style starts from ReportStyle's own defaults, not from another style.
            s.font = a.font(s.font);
            s.color = a.color("color", s.color);
            s.fill = a.color("fill", s.fill);
            s.frame = a.frame(s.frame);
            m_report.styles.push_back(s);
            noChildren();
        }
    }

    ReportPage readPage()
    {
        static const char *const orientations[] = {"portrait", "landscape"};
        static const char *const duplexes[] = {"none", "vertical", "horizontal"};
        const Attrs a(m_xml, {"name", "paper", "width", "height", "orientation", "left", "top",
                              "right", "bottom", "columns", "columnWidth", "duplex"});
        ReportPage p;
        p.name = a.str("name");
        // The paper code defaults to 9 and must lie in 1..256; 256 is the custom paper.
        p.paperCode = a.integer("paper", 9, 1, 256);
        const QSizeF known = paperSizeForCode(p.paperCode);
        // There are three cases. A known code with no size attributes takes the known size. A
        // known code with either attribute, or code 256, reads width and height with the known
        // size (or 0) as default. Any other code fails. E.g. paper="256" with only width="100"
        // leaves height at its default 0, which the check below rejects.
        if (known.isValid() && !a.has("width") && !a.has("height")) {
            p.width = known.width();
            p.height = known.height();
        } else if (known.isValid() || p.paperCode == 256) {
            p.width = a.num("width", known.isValid() ? known.width() : 0, 1, 5000);
            p.height = a.num("height", known.isValid() ? known.height() : 0, 1, 5000);
            if (p.width <= 0 || p.height <= 0)
                fail(m_xml, QStringLiteral("a custom paper (256) needs a width and a height"));
        } else {
            a.bad("paper");
        }
        p.landscape = a.choice("orientation", 0, orientations) == 1;
        p.leftMargin = a.num("left", 10, 0, 1000);
        p.topMargin = a.num("top", 10, 0, 1000);
        p.rightMargin = a.num("right", 10, 0, 1000);
        p.bottomMargin = a.num("bottom", 10, 0, 1000);
        p.columns = a.integer("columns", 1, 1, 20);
        p.columnWidth = a.num("columnWidth", 0, 0, 5000);
        p.duplex = a.choice("duplex", ReportPage::Duplex::None, duplexes);
        // This is checked once the margins are known: margins that leave no valid printable
        // rectangle reject the page.
        if (!p.printableRect().isValid())
            fail(m_xml, QStringLiteral("the margins leave no room on the page"));
        while (nextChild()) {
            if (m_xml.name() != QLatin1String("band"))
                unknown();
            p.bands.push_back(readBand());
        }
        return p;
    }

    ReportBand readBand(int depth = 0)
    {
        // Detail bands nest; a bound on the depth keeps a hostile file from exhausting the stack.
        if (depth > 32)
            fail(m_xml, QStringLiteral("detail bands nested too deeply"));
        static const char *const ranges[] = {"all", "current"};
        const Attrs a(m_xml, {"type", "name", "height", "dataset", "range", "rowCount",
                              "newPageOn"});
        ReportBand b;
        // Both type and height are mandatory. The presence checks make the missing-attribute
        // message appear instead of the default being used.
        if (!a.has("type"))
            a.required("type");
        b.type = a.choice("type", BandType::MasterData, kBandTypes);
        b.name = a.str("name");
        b.height = a.num("height", 0, 0, 5000);
        if (!a.has("height"))
            a.required("height");
        b.dataset = a.str("dataset");
        // range="current" sets currentRecordOnly; "all" or no range leaves it false.
        b.currentRecordOnly = a.choice("range", 0, ranges) == 1;
        b.rowCount = a.integer("rowCount", 1, 0, 100000);
        b.newPageOn = a.str("newPageOn");
        // A non-data band carrying data attributes fails, and writeBand writes those attributes
        // only for data bands.
        if (!b.isData()
            && (a.has("dataset") || a.has("range") || a.has("rowCount") || a.has("newPageOn")))
            fail(m_xml, QStringLiteral("only data bands take a dataset, range, row count or "
                                       "page break"));
        while (nextChild()) {
            const auto n = m_xml.name();
            // Detail bands are collected apart from the objects, so their position among the
            // objects is not kept; writeBand writes all objects first, then all detail bands.
            if (n == QLatin1String("band")) {
                if (!b.isData())
                    fail(m_xml, QStringLiteral("only a data band can hold a detail band"));
                // Nesting works through recursion: the child band's own loop consumes its end tag
                // before this loop continues.
                ReportBand d = readBand(depth + 1);
                if (d.type != BandType::DetailData)
                    fail(m_xml, QStringLiteral("a band inside a data band must be a detail band"));
                b.details.push_back(std::move(d));
            } else if (n == QLatin1String("text")) {
                b.objects.push_back(readText());
            } else if (n == QLatin1String("line")) {
                b.objects.push_back(readLine());
            } else if (n == QLatin1String("picture")) {
                b.objects.push_back(readPicture());
            } else if (n == QLatin1String("barcode")) {
                b.objects.push_back(readBarcode());
            } else {
                unknown();
            }
        }
        return b;
    }

    std::unique_ptr<ReportObject> readText()
    {
        static const char *const hs[] = {"left", "center", "right", "justify"};
        static const char *const vs[] = {"top", "center", "bottom"};
        const Attrs a(m_xml, {"name", "x", "y", "width", "height", "style", "font", "size",
                              "bold", "italic", "underline", "color", "fill", "halign", "valign",
                              "frame", "frameWidth", "frameColor", "wordWrap", "expressions"});
        auto t = std::make_unique<TextObject>();
        t->name = a.str("name");
        t->rect = a.rect();
        t->styleName = a.str("style");
        // The style's values are copied first and the element's own attributes then override them,
        // e.g. a style with size 14 and size="10" on the text gives 10.
        if (!t->styleName.isEmpty()) {
            const ReportStyle *s = m_report.style(t->styleName);
            if (!s)
                fail(m_xml, QStringLiteral("unknown style \"%1\"").arg(t->styleName));
            t->font = s->font;
            t->color = s->color;
            t->fill = s->fill;
            t->frame = s->frame;
        }
        t->font = a.font(t->font);
        t->color = a.color("color", t->color);
        t->fill = a.color("fill", t->fill);
        t->frame = a.frame(t->frame);
        t->hAlign = a.choice("halign", TextObject::HAlign::Left, hs);
        t->vAlign = a.choice("valign", TextObject::VAlign::Top, vs);
        // Text objects wrap and allow expressions unless told otherwise; writeObject compares
        // against the same true defaults.
        t->wordWrap = a.boolean("wordWrap", true);
        t->allowExpressions = a.boolean("expressions", true);
        // Consumes the element's content and its end tag, so it finishes the element after all
        // attributes have been read.
        t->text = elementText();
        return t;
    }

    std::unique_ptr<ReportObject> readLine()
    {
        const Attrs a(m_xml, {"name", "x", "y", "width", "height", "lineWidth", "color"});
        auto l = std::make_unique<LineObject>();
        l->name = a.str("name");
        l->rect = a.rect();
        l->width = a.num("lineWidth", l->width, 0, 100);
        l->color = a.color("color", l->color);
        noChildren();
        return l;
    }

    std::unique_ptr<ReportObject> readPicture()
    {
        static const char *const formats[] = {"png", "jpeg"};
        const Attrs a(m_xml, {"name", "x", "y", "width", "height", "format", "keepAspect"});
        auto p = std::make_unique<PictureObject>();
        p->name = a.str("name");
        p->rect = a.rect();
        // The format is taken from the list by its index, so the stored string is "png" or "jpeg".
        p->format = QString::fromLatin1(formats[a.choice("format", 0, formats)]);
        p->keepAspect = a.boolean("keepAspect", true);
        const QString text = elementText();
        // simplified() turns every run of whitespace into one space and remove() drops those
        // spaces, so the line breaks writeObject inserts every 76 characters are gone before
        // decoding. Any other invalid character aborts the decode.
        const auto decoded = QByteArray::fromBase64Encoding(
            text.simplified().remove(u' ').toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            fail(m_xml, QStringLiteral("the picture \"%1\" holds no valid base64 data").arg(p->name));
        p->data = *decoded;
        // Empty picture data is allowed and leaves image null, which drawPicture skips. Any other
        // data must decode as the named format, which is passed as "PNG" or "JPEG".
        if (!p->data.isEmpty()
            && !p->image.loadFromData(p->data, p->format.toUpper().toLatin1().constData()))
            fail(m_xml, QStringLiteral("the picture \"%1\" is not a readable %2 image")
                            .arg(p->name, p->format));
        return p;
    }

    std::unique_ptr<ReportObject> readBarcode()
    {
        static const char *const levels[] = {"L", "M", "Q", "H"};
        const Attrs a(m_xml, {"name", "x", "y", "width", "height", "type", "errorLevel",
                              "quietZone", "pixelSize", "showText", "fixedSize", "color",
                              "background"});
        auto b = std::make_unique<BarcodeObject>();
        b->name = a.str("name");
        b->rect = a.rect();
        // The type is lower-cased before the check, so type="QR" is stored as "qr". Only the four
        // listed symbologies are accepted.
        b->symbology = a.str("type", b->symbology).toLower();
        static const QStringList known = {QStringLiteral("qr"), QStringLiteral("code128"),
                                          QStringLiteral("code39"), QStringLiteral("ean13")};
        if (!known.contains(b->symbology))
            a.bad("type");
        // Level index 0 is "L", which is used when errorLevel is absent.
        b->errorLevel = QString::fromLatin1(levels[a.choice("errorLevel", 0, levels)]);
        b->quietZone = a.integer("quietZone", 0, 0, 100);
        b->pixelSize = a.integer("pixelSize", 4, 1, 100);
        b->showText = a.boolean("showText", false);
        b->fixedSize = a.boolean("fixedSize", true);
        b->color = a.color("color", b->color);
        b->background = a.color("background", b->background);
        b->expression = elementText();
        return b;
    }

    QXmlStreamReader m_xml;
    ReportTemplate m_report;
};

class Writer
{
public:
    Writer(const ReportTemplate &r, const ReportPrintOptions &o) : m_report(r), m_options(o) {}

    // Writes the XML into `out` through a QBuffer, indented one space per level. Empty sections
    // (datasets, variables, styles, script) are left out entirely, and styles go before pages so
    // that readTemplate can resolve them.
    QByteArray write()
    {
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        m_xml.setDevice(&buffer);
        m_xml.setAutoFormatting(true);
        m_xml.setAutoFormattingIndent(1);
        m_xml.writeStartDocument();
        m_xml.writeStartElement(QStringLiteral("report"));
        writeAttr(QStringLiteral("version"), QStringLiteral("1"));
        if (!m_report.description.isEmpty())
            writeAttr(QStringLiteral("description"), m_report.description);
        writePrintOptions();
        if (!m_report.datasets.isEmpty()) {
            m_xml.writeStartElement(QStringLiteral("datasets"));
            for (const QString &alias : m_report.datasets) {
                m_xml.writeEmptyElement(QStringLiteral("dataset"));
                writeAttr(QStringLiteral("alias"), alias);
            }
            m_xml.writeEndElement();
        }
        if (!m_report.variables.isEmpty()) {
            m_xml.writeStartElement(QStringLiteral("variables"));
            for (const auto &[name, value] : m_report.variables) {
                m_xml.writeEmptyElement(QStringLiteral("variable"));
                writeAttr(QStringLiteral("name"), name);
                writeAttr(QStringLiteral("value"), value);
            }
            m_xml.writeEndElement();
        }
        if (!m_report.styles.empty()) {
            m_xml.writeStartElement(QStringLiteral("styles"));
            for (const ReportStyle &s : m_report.styles) {
                m_xml.writeEmptyElement(QStringLiteral("style"));
                writeAttr(QStringLiteral("name"), s.name);
                writeFont(s.font, FontStyle());
                attr("color", colorName(s.color), colorName(Qt::black));
                attr("fill", colorName(s.fill), colorName(QColor()));
                writeFrame(s.frame, FrameStyle());
            }
            m_xml.writeEndElement();
        }
        if (!m_report.script.isEmpty()) {
            m_xml.writeStartElement(QStringLiteral("script"));
            writeText(m_report.script);
            m_xml.writeEndElement();
        }
        for (const ReportPage &p : m_report.pages)
            writePage(p);
        m_xml.writeEndElement();
        m_xml.writeEndDocument();
        return out;
    }

private:
    /// XML 1.0 cannot hold most control characters; writing one would make the whole file
    /// unreadable, so they are left out.
    static QString xmlSafe(const QString &text)
    {
        // Example: "A\x01B\tC" becomes "AB\tC", because tab, newline and carriage return are the
        // only characters below 0x20 that are kept.
        QString out;
        out.reserve(text.size());
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text.at(i);
            const char16_t u = c.unicode();
            // A surrogate pair is copied as a unit. A surrogate on its own falls through and is
            // dropped by the test below, as are U+FFFE and U+FFFF.
            if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
                out += c;
                out += text.at(++i);
            } else if ((u >= 0x20 && !c.isSurrogate() && u != 0xFFFE && u != 0xFFFF)
                       || u == u'\t' || u == u'\n' || u == u'\r') {
                out += c;
            }
        }
        return out;
    }

    void writeAttr(const QString &name, const QString &value)
    {
        // Every attribute value and every text goes through xmlSafe, so what reads back lacks the
        // characters it dropped.
        m_xml.writeAttribute(name, xmlSafe(value));
    }

    void writeText(const QString &text) { m_xml.writeCharacters(xmlSafe(text)); }

    // The three attr overloads write an attribute only when its value differs from `def`.
    void attr(const char *name, const QString &value, const QString &def)
    {
        if (value != def)
            writeAttr(QLatin1String(name), value);
    }

    // Integers are passed as doubles to reach this overload; number then prints 3.0 as "3", which
    // Attrs::integer reads back.
    void attr(const char *name, double value, double def)
    {
        if (value != def)
            writeAttr(QLatin1String(name), number(value));
    }

    void attr(const char *name, bool value, bool def)
    {
        if (value != def)
            writeAttr(QLatin1String(name), value ? QStringLiteral("true")
                                                            : QStringLiteral("false"));
    }

    void writePrintOptions()
    {
        const auto &o = m_options;
        // Default options produce no <printOptions> element at all.
        if (o == ReportPrintOptions())
            return;
        m_xml.writeEmptyElement(QStringLiteral("printOptions"));
        attr("printer", o.Printer, QString());
        attr("copies", double(o.Copies), 1.0);
        attr("collate", o.collate, true);
        attr("pageNumbers", o.pageNumbers, QString());
        attr("showDialog", o.showDialog, true);
    }

    void writeFont(const FontStyle &f, const FontStyle &base)
    {
        attr("font", f.family, base.family);
        attr("size", f.size, base.size);
        attr("bold", f.bold, base.bold);
        attr("italic", f.italic, base.italic);
        attr("underline", f.underline, base.underline);
    }

    void writeFrame(const FrameStyle &f, const FrameStyle &base)
    {
        // Frames are compared by their written names, so two frames with the same sides give the
        // same text.
        attr("frame", frameName(f), frameName(base));
        attr("frameWidth", f.width, base.width);
        attr("frameColor", colorName(f.color), colorName(base.color));
    }

    void writeRect(const ReportObject &o)
    {
        attr("name", o.name, QString());
        // Position and size are always written, even when 0, unlike the other attributes.
        writeAttr(QStringLiteral("x"), number(o.rect.x()));
        writeAttr(QStringLiteral("y"), number(o.rect.y()));
        writeAttr(QStringLiteral("width"), number(o.rect.width()));
        writeAttr(QStringLiteral("height"), number(o.rect.height()));
    }

    void writePage(const ReportPage &p)
    {
        m_xml.writeStartElement(QStringLiteral("page"));
        attr("name", p.name, QString());
        writeAttr(QStringLiteral("paper"), QString::number(p.paperCode));
        const QSizeF known = paperSizeForCode(p.paperCode);
        // Width and height are left out only when the code is known and the page matches its size
        // exactly. Otherwise the reader needs them, as it does for code 256.
        if (!known.isValid() || known != QSizeF(p.width, p.height)) {
            writeAttr(QStringLiteral("width"), number(p.width));
            writeAttr(QStringLiteral("height"), number(p.height));
        }
        attr("orientation", p.landscape ? QStringLiteral("landscape") : QStringLiteral("portrait"),
             QStringLiteral("portrait"));
        attr("left", p.leftMargin, 10.0);
        attr("top", p.topMargin, 10.0);
        attr("right", p.rightMargin, 10.0);
        attr("bottom", p.bottomMargin, 10.0);
        attr("columns", double(p.columns), 1.0);
        attr("columnWidth", p.columnWidth, 0.0);
        static const char *const duplexes[] = {"none", "vertical", "horizontal"};
        // p.duplex indexes the same list of names that readPage uses, so its order must match the
        // enum.
        attr("duplex", QString::fromLatin1(duplexes[int(p.duplex)]), QStringLiteral("none"));
        for (const ReportBand &b : p.bands)
            writeBand(b);
        m_xml.writeEndElement();
    }

    void writeBand(const ReportBand &b)
    {
        m_xml.writeStartElement(QStringLiteral("band"));
        // Type and height are always written, because readBand requires both.
        writeAttr(QStringLiteral("type"), bandTypeName(b.type));
        attr("name", b.name, QString());
        writeAttr(QStringLiteral("height"), number(b.height));
        if (b.isData()) {
            attr("dataset", b.dataset, QString());
            attr("range", b.currentRecordOnly ? QStringLiteral("current") : QStringLiteral("all"),
                 QStringLiteral("all"));
            attr("rowCount", double(b.rowCount), 1.0);
            attr("newPageOn", b.newPageOn, QString());
        }
        for (const auto &o : b.objects)
            writeObject(*o);
        for (const ReportBand &d : b.details)
            writeBand(d);
        m_xml.writeEndElement();
    }

    void writeObject(const ReportObject &o)
    {
        switch (o.kind()) {
        case ReportObject::Kind::Text: {
            const auto &t = static_cast<const TextObject &>(o);
            m_xml.writeStartElement(QStringLiteral("text"));
            writeRect(t);
            TextObject base;
            // A style name that names no defined style is not written. In that case the text's
            // values are compared against TextObject defaults instead, so every value that differs
            // from them is written out.
            if (const ReportStyle *s = m_report.style(t.styleName)) {
                writeAttr(QStringLiteral("style"), t.styleName);
                base.font = s->font;
                base.color = s->color;
                base.fill = s->fill;
                base.frame = s->frame;
            }
            writeFont(t.font, base.font);
            attr("color", colorName(t.color), colorName(base.color));
            attr("fill", colorName(t.fill), colorName(base.fill));
            // Styles carry no alignment, so the base alignments are TextObject's own defaults.
            attr("halign", hAlignName(t.hAlign), hAlignName(base.hAlign));
            attr("valign", vAlignName(t.vAlign), vAlignName(base.vAlign));
            writeFrame(t.frame, base.frame);
            attr("wordWrap", t.wordWrap, true);
            attr("expressions", t.allowExpressions, true);
            writeText(t.text);
            m_xml.writeEndElement();
            break;
        }
        case ReportObject::Kind::Line: {
            const auto &l = static_cast<const LineObject &>(o);
            m_xml.writeEmptyElement(QStringLiteral("line"));
            writeRect(l);
            attr("lineWidth", l.width, LineObject().width);
            attr("color", colorName(l.color), colorName(Qt::black));
            break;
        }
        case ReportObject::Kind::Picture: {
            const auto &p = static_cast<const PictureObject &>(o);
            m_xml.writeStartElement(QStringLiteral("picture"));
            writeRect(p);
            attr("format", p.format, QStringLiteral("png"));
            attr("keepAspect", p.keepAspect, true);
            // Base64 in lines of 76 characters keeps the file readable in a diff.
            const QByteArray b64 = p.data.toBase64();
            QString text;
            // For example, 100 base64 characters become "\n" followed by 76 characters, then "\n"
            // followed by 24; readPicture strips the breaks again.
            for (qsizetype i = 0; i < b64.size(); i += 76)
                text += QLatin1Char('\n') + QString::fromLatin1(b64.mid(i, 76));
            writeText(text);
            m_xml.writeEndElement();
            break;
        }
        case ReportObject::Kind::Barcode: {
            const auto &b = static_cast<const BarcodeObject &>(o);
            m_xml.writeStartElement(QStringLiteral("barcode"));
            writeRect(b);
            const BarcodeObject base;
            // The type is always written; readBarcode falls back to BarcodeObject's default
            // symbology only when the attribute is missing.
            writeAttr(QStringLiteral("type"), b.symbology);
            attr("errorLevel", b.errorLevel, base.errorLevel);
            attr("quietZone", double(b.quietZone), double(base.quietZone));
            attr("pixelSize", double(b.pixelSize), double(base.pixelSize));
            attr("showText", b.showText, base.showText);
            attr("fixedSize", b.fixedSize, base.fixedSize);
            attr("color", colorName(b.color), colorName(base.color));
            attr("background", colorName(b.background), colorName(base.background));
            // The expression is the element's text, written after all attributes, since
            // QXmlStreamWriter takes attributes only before content.
            writeText(b.expression);
            m_xml.writeEndElement();
            break;
        }
        }
    }

    // These are references only, so the template and options must outlive the Writer; each
    // writeTemplate call does this by using the Writer as a temporary.
    const ReportTemplate &m_report;
    const ReportPrintOptions &m_options;
    QXmlStreamWriter m_xml;
};

} // namespace

// Throws kv::Error on the first problem, so no partial template is ever returned.
ReportTemplate readTemplate(const QByteArray &xml)
{
    return Reader(xml).read();
}

QByteArray writeTemplate(const ReportTemplate &report)
{
    // Writes the template with the print options it carries.
    return Writer(report, report.printOptions).write();
}

// Writes `printOptions` in place of the template's own print options, which are not used here.
QByteArray writeTemplate(const ReportTemplate &report, const ReportPrintOptions &printOptions)
{
    return Writer(report, printOptions).write();
}

} // namespace kv
