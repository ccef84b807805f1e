/*
 * Turns a template into prepared pages. Builder walks each template page: it opens a page with the
 * report title (first page of that template page only) and page headers, prints each data band row
 * by row with its detail bands under every row, and places footers just above the bottom margin at
 * each break. Being the expression scope, it lets text read dataset fields through the cursors it
 * moves. designLayout instead stacks one page's bands once, unevaluated, for a designer.
 */
#include "reportengine.h"

#include "expression.h"
#include "reportdataset.h"

#include <QDate>
#include <QTime>

#include <functional>

namespace kv {

namespace {

// Placeholder for the page count, filled in once every page is known.
const QString kTotalPagesMark = QStringLiteral("\x01TotalPages\x01");
// Millimetre tolerance so a band ending at the bottom, up to rounding, still fits.
constexpr double kEpsilon = 1e-6;

using SharedObjects = std::vector<std::shared_ptr<const ReportObject>>;

class Builder : public ExpressionScope
{
public:
    Builder(const ReportTemplate &layout, const Report *owner) : m_layout(layout), m_owner(owner)
    {
    }

    PreparedReport run()
    {
        for (const ReportPage &page : m_layout.pages)
            buildPage(page);
        // The count is known only now; text that read TotalPages# holds the placeholder, which
        // becomes 3 when 3 pages were built.
        const QString total = QString::number(m_result.pages.size());
        for (PreparedPage &p : m_result.pages) {
            for (PlacedObject &o : p.objects) {
                if (o.text.contains(kTotalPagesMark))
                    o.text.replace(kTotalPagesMark, total);
            }
        }
        // Closing waits until every page is built, so bands and footers placed after a walk can
        // still read the table.
        for (ReportDataset *ds : m_walked) {
            if (ds->closeDataSource && ds->link())
                ds->link()->close();
        }
        return std::move(m_result);
    }

    QString fieldText(const QString &alias, const QString &field) const override
    {
        // Reads the row under the dataset's cursor as printDataBand left it; an unknown alias or
        // unbound dataset gives empty text.
        ReportDataset *ds = ReportDataset::find(alias, m_owner);
        if (!ds || !ds->link())
            return QString();
        ReportDataLink *link = ds->link();
        if (!link->isOpen())
            link->open();
        const auto v = link->value(field);
        return v ? valueText(*v) : QString();
    }

    // Built-in names win over template variables of the same name; Line# is the row number of the
    // innermost data band being printed.
    std::optional<QString> variable(const QString &name) const override
    {
        if (name.compare(QLatin1String("Page#"), Qt::CaseInsensitive) == 0)
            return QString::number(m_pageNumber);
        if (name.compare(QLatin1String("TotalPages#"), Qt::CaseInsensitive) == 0)
            return kTotalPagesMark;
        if (name.compare(QLatin1String("Line#"), Qt::CaseInsensitive) == 0)
            return QString::number(m_line);
        if (name.compare(QLatin1String("Date"), Qt::CaseInsensitive) == 0)
            return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        if (name.compare(QLatin1String("Time"), Qt::CaseInsensitive) == 0)
            return QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
        for (const auto &[n, value] : m_layout.variables) {
            if (n.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return std::nullopt;
    }

private:
    struct BandObjects
    {
        const ReportBand *band;
        SharedObjects objects;
    };

    /// Copies of a band's objects that placed objects share, so the prepared pages do not
    /// depend on later edits of the template.
    const SharedObjects &shared(const ReportBand &band)
    {
        // Each band is cloned once per run and every placement of it shares those copies.
        for (const BandObjects &b : m_shared) {
            if (b.band == &band)
                return b.objects;
        }
        BandObjects b{&band, {}};
        for (const auto &o : band.objects)
            b.objects.push_back(std::shared_ptr<const ReportObject>(o->clone()));
        m_shared.push_back(std::move(b));
        // The reference points into m_shared, which a later push_back may reallocate.
        return m_shared.back().objects;
    }

    void buildPage(const ReportPage &page)
    {
        m_page = &page;
        m_area = page.printableRect();
        // E.g. a 190 mm printable width with 2 columns gives 95 mm columns.
        m_columnWidth = page.columnWidth > 0 ? page.columnWidth : m_area.width() / page.columns;
        // Footers are reserved first: 297 mm paper, 10 mm margins and a 15 mm footer end the data
        // at 272 mm.
        double footer = 0;
        for (const ReportBand &b : page.bands) {
            if (b.type == BandType::PageFooter)
                footer += b.height;
        }
        m_bottom = m_area.bottom() - footer;
        // Reset per template page, so each template page prints its title on its own first page.
        m_firstOfTemplatePage = true;
        startPage();
        for (const ReportBand &b : page.bands) {
            if (b.isData())
                printDataBand(b);
        }
        endPage();
    }

    void startPage()
    {
        PreparedPage p;
        // Numbers run on across template pages.
        p.number = int(m_result.pages.size()) + 1;
        p.size = m_page->paperSize();
        p.landscape = m_page->landscape;
        p.duplex = m_page->duplex;
        m_result.pages.push_back(std::move(p));
        m_pageNumber = m_result.pages.back().number;
        m_y = m_area.top();
        // Lets printDataBand rebuild this page, title included, after discarding it.
        m_pageStartedFirst = m_firstOfTemplatePage;
        if (m_firstOfTemplatePage) {
            for (const ReportBand &b : m_page->bands) {
                if (b.type == BandType::ReportTitle)
                    placeFullWidth(b);
            }
            m_firstOfTemplatePage = false;
        }
        for (const ReportBand &b : m_page->bands) {
            if (b.type == BandType::PageHeader)
                placeFullWidth(b);
        }
        // Every column of the page starts at this height, below the headers.
        m_columnTop = m_y;
        m_column = 0;
    }

    void endPage()
    {
        // Footers start at m_bottom, not where data ended, so they sit right above the bottom
        // margin.
        m_y = m_bottom;
        for (const ReportBand &b : m_page->bands) {
            if (b.type == BandType::PageFooter)
                placeFullWidth(b);
        }
    }

    void placeFullWidth(const ReportBand &band)
    {
        place(band, QPointF(m_area.left(), m_y));
        m_y += band.height;
    }

    /// Places a data band in the current column, moving to the next column or page first
    /// when it does not fit. A band taller than an empty column is placed all the same.
    void placeData(const ReportBand &band)
    {
        // Moves on only when the band overflows a column that already holds something, so a band
        // taller than an empty column is placed rather than breaking forever.
        if (m_y + band.height > m_bottom + kEpsilon && m_y > m_columnTop + kEpsilon) {
            if (m_column + 1 < m_page->columns) {
                ++m_column;
                m_y = m_columnTop;
            } else {
                endPage();
                startPage();
            }
        }
        // E.g. column 1 of 95 mm columns with a 10 mm left margin starts at 105 mm.
        place(band, QPointF(m_area.left() + m_column * m_columnWidth, m_y));
        m_y += band.height;
    }

    void place(const ReportBand &band, QPointF origin)
    {
        const SharedObjects &objects = shared(band);
        PreparedPage &page = m_result.pages.back();
        for (const auto &o : objects) {
            PlacedObject placed;
            placed.source = o;
            placed.band = band.name;
            placed.rect = o->rect.translated(origin);
            if (o->kind() == ReportObject::Kind::Text) {
                const auto &t = static_cast<const TextObject &>(*o);
                // Expressions are evaluated at placement, against the rows current then.
                placed.text = t.allowExpressions ? expandText(t.text, *this) : t.text;
            } else if (o->kind() == ReportObject::Kind::Barcode) {
                placed.text = expandText(static_cast<const BarcodeObject &>(*o).expression, *this);
            }
            page.objects.push_back(std::move(placed));
        }
    }

    void printDataBand(const ReportBand &band)
    {
        // With no dataset the band repeats rowCount times, lines numbered from 1.
        if (band.dataset.isEmpty()) {
            for (int i = 0; i < band.rowCount; ++i)
                printRow(band, i + 1);
            return;
        }
        ReportDataset *ds = ReportDataset::find(band.dataset, m_owner);
        // Such a band prints nothing, nor do its details.
        if (!ds || !ds->link())
            return;
        ReportDataLink *link = ds->link();
        if (!link->isOpen())
            link->open();
        // Only walked datasets are candidates for closing in run().
        if (!m_walked.contains(ds))
            m_walked.append(ds);
        // Leaves the cursor untouched; an empty or finished table prints nothing.
        if (band.currentRecordOnly) {
            if (!link->eof())
                printRow(band, 1);
            return;
        }
        int line = 0;
        QString group;
        // This moves the table's own cursor, so expressions in the row and its details see this
        // row.
        for (link->first(); !link->eof(); link->next()) {
            // A new group (a new room, say) starts on a new page.
            if (!band.newPageOn.isEmpty()) {
                // Evaluated on the new row before it prints, so a group's first row opens the new
                // page.
                const QString value = expandText(band.newPageOn, *this);
                if (line > 0 && value != group) {
                    endPage();
                    startPage();
                } else if (line == 0 && m_column == 0 && m_y <= m_columnTop + kEpsilon) {
                    // The page holds no row yet: its headers are laid out again so that
                    // they read the group's first row, as the following pages do.
                    m_result.pages.pop_back();
                    // The rebuilt page gets the title again if the discarded one had it.
                    m_firstOfTemplatePage = m_pageStartedFirst;
                    startPage();
                }
                group = value;
            }
            printRow(band, ++line);
        }
    }

    void printRow(const ReportBand &band, int line)
    {
        // Saving and restoring the outer Line# lets details count from 1 while the master's count
        // resumes after them.
        const int outer = m_line;
        m_line = line;
        // Each row is placed before its details, so detail rows follow their master row.
        placeData(band);
        for (const ReportBand &d : band.details)
            printDataBand(d);
        m_line = outer;
    }

    const ReportTemplate &m_layout;
    const Report *m_owner;
    PreparedReport m_result;
    std::vector<BandObjects> m_shared;
    QList<ReportDataset *> m_walked;
    const ReportPage *m_page = nullptr;
    QRectF m_area;
    double m_columnWidth = 0;
    double m_bottom = 0;
    double m_y = 0;
    double m_columnTop = 0;
    int m_column = 0;
    int m_pageNumber = 0;
    int m_line = 0;
    bool m_firstOfTemplatePage = true;
    bool m_pageStartedFirst = true; ///< the current page began with the report title
};

} // namespace

PreparedReport prepareReport(const ReportTemplate &layout, const Report *owner)
{
    return Builder(layout, owner).run();
}

DesignLayout designLayout(const ReportTemplate &layout, int pageIndex)
{
    DesignLayout result;
    // An index out of range gives an empty layout.
    if (pageIndex < 0 || pageIndex >= int(layout.pages.size()))
        return result;
    const ReportPage &page = layout.pages[size_t(pageIndex)];
    const QRectF area = page.printableRect();
    result.page.number = pageIndex + 1;
    result.page.size = page.paperSize();
    result.page.landscape = page.landscape;
    result.page.duplex = page.duplex;
    double y = area.top();
    const double columnWidth = page.columnWidth > 0 ? page.columnWidth
                                                    : area.width() / page.columns;
    // Details stack right under their parent, one depth deeper: a 10 mm band at y 30 puts its
    // detail at y 40.
    std::function<void(const ReportBand &, int)> add = [&](const ReportBand &band, int depth) {
        // Data bands are one column wide only on multi-column pages.
        const double width = band.isData() && page.columns > 1 ? columnWidth : area.width();
        result.bands.push_back({&band, QRectF(area.left(), y, width, band.height), depth});
        for (const auto &o : band.objects) {
            PlacedObject placed;
            placed.source = std::shared_ptr<const ReportObject>(o->clone());
            placed.band = band.name;
            placed.rect = o->rect.translated(area.left(), y);
            if (o->kind() == ReportObject::Kind::Text)
                placed.text = static_cast<const TextObject &>(*o).text;
            else if (o->kind() == ReportObject::Kind::Barcode)
                placed.text = static_cast<const BarcodeObject &>(*o).expression;
            result.page.objects.push_back(std::move(placed));
        }
        y += band.height;
        for (const ReportBand &d : band.details)
            add(d, depth + 1);
    };
    // Footers follow the data directly here, not at the paper's bottom.
    for (BandType type : {BandType::ReportTitle, BandType::PageHeader}) {
        for (const ReportBand &b : page.bands) {
            if (b.type == type)
                add(b, 0);
        }
    }
    for (const ReportBand &b : page.bands) {
        if (b.isData())
            add(b, 0);
    }
    for (const ReportBand &b : page.bands) {
        if (b.type == BandType::PageFooter)
            add(b, 0);
    }
    return result;
}

QString PreparedReport::dump() const
{
    // Indexed by Kind; the list follows the enum's order.
    static const char *const kinds[] = {"text", "line", "picture", "barcode"};
    auto n = [](double v) { return QString::number(v, 'f', 1); };
    QString out;
    for (const PreparedPage &p : pages) {
        out += QStringLiteral("page %1 %2x%3\n").arg(p.number).arg(n(p.size.width()),
                                                                    n(p.size.height()));
        for (const PlacedObject &o : p.objects) {
            out += QStringLiteral("  %1 %2 %3 %4,%5 %6x%7")
                       .arg(o.band, QLatin1String(kinds[int(o.source->kind())]), o.source->name,
                            n(o.rect.x()), n(o.rect.y()), n(o.rect.width()), n(o.rect.height()));
            if (o.source->kind() == ReportObject::Kind::Text
                || o.source->kind() == ReportObject::Kind::Barcode) {
                QString t = o.text;
                // Backslashes are doubled first so an escaped newline cannot be confused with a
                // literal backslash-n.
                t.replace(u'\\', QLatin1String("\\\\")).replace(u'\n', QLatin1String("\\n"));
                out += QStringLiteral(" \"%1\"").arg(t);
            }
            out += u'\n';
        }
    }
    return out;
}

} // namespace kv
