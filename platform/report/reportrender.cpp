#include "reportrender.h"

#include "barcode.h"
#include "pdftext.h"

#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>

namespace kv {

void installReportFonts()
{
    static const bool done = [] {
        // The Windows Chinese faces templates name, each mapped to the closest free face
        // Debian packages: Hei to Noto Sans CJK SC, Song and FangSong to Noto Serif CJK SC,
        // Kai to AR PL UKai CN (fonts-arphic-ukai); there is no free Li face, so LiShu
        // takes the Kai face too. The other faces follow as fallbacks.
        const QString sans = QStringLiteral("Noto Sans CJK SC");
        const QString serif = QStringLiteral("Noto Serif CJK SC");
        const QString kai = QStringLiteral("AR PL UKai CN");
        const QStringList sansNames = {QStringLiteral("黑体"), QStringLiteral("SimHei"),
                                       QStringLiteral("Microsoft YaHei"),
                                       QStringLiteral("微软雅黑")};
        const QStringList serifNames = {QStringLiteral("宋体"), QStringLiteral("SimSun"),
                                        QStringLiteral("新宋体"), QStringLiteral("NSimSun"),
                                        QStringLiteral("仿宋"), QStringLiteral("FangSong"),
                                        QStringLiteral("仿宋_GB2312")};
        const QStringList kaiNames = {QStringLiteral("楷体"), QStringLiteral("KaiTi"),
                                      QStringLiteral("楷体_GB2312"), QStringLiteral("隶书"),
                                      QStringLiteral("LiSu")};
        for (const QString &n : sansNames)
            QFont::insertSubstitutions(n, {sans, serif});
        for (const QString &n : serifNames)
            QFont::insertSubstitutions(n, {serif, sans});
        for (const QString &n : kaiNames)
            QFont::insertSubstitutions(n, {kai, serif, sans});
        // Metric-compatible stand-ins for the usual Windows Latin fonts.
        QFont::insertSubstitutions(QStringLiteral("Arial"), {QStringLiteral("Nimbus Sans")});
        QFont::insertSubstitutions(QStringLiteral("Tahoma"), {QStringLiteral("Nimbus Sans")});
        QFont::insertSubstitutions(QStringLiteral("Times New Roman"),
                                   {QStringLiteral("Nimbus Roman")});
        QFont::insertSubstitutions(QStringLiteral("Courier New"),
                                   {QStringLiteral("Nimbus Mono PS")});
        return true;
    }();
    Q_UNUSED(done);
}

QFont reportFont(const FontStyle &style, double sizeScale)
{
    QFont f;
    // Chinese text in a Latin font falls back to simplified Chinese glyph forms.
    // Our own mapping of the Windows faces comes first: fontconfig would otherwise claim a
    // name like "宋体" for whatever face it prefers.
    QStringList families = QFont::substitutes(style.family);
    families << style.family << QStringLiteral("Noto Sans CJK SC");
    f.setFamilies(families);
    f.setPointSizeF(std::max(0.1, style.size * sizeScale));
    f.setBold(style.bold);
    f.setItalic(style.italic);
    f.setUnderline(style.underline);
    f.setHintingPreference(QFont::PreferNoHinting);
    // Glyphs straight from the character map keep the PDF text extractable: shaped
    // substitutes have no way back to their characters in the embedded font.
    f.setStyleStrategy(QFont::PreferNoShaping);
    return f;
}

namespace {

constexpr double kPointMm = 25.4 / 72.0;
constexpr double kGapX = 0.5; // mm between a text's frame and its letters
constexpr double kGapY = 0.25;

class PageRenderer
{
public:
    PageRenderer(QPainter &p, QPointF origin, double scale, PdfTextMap *texts)
        : m_p(p), m_origin(origin), m_scale(scale), m_texts(texts)
    {
        const int dpi = p.device() ? p.device()->logicalDpiY() : 96;
        m_fontScale = scale * 25.4 / (dpi > 0 ? dpi : 96);
    }

    QRectF dev(const QRectF &mm) const
    {
        return QRectF(m_origin.x() + mm.x() * m_scale, m_origin.y() + mm.y() * m_scale,
                      mm.width() * m_scale, mm.height() * m_scale);
    }

    QPointF dev(QPointF mm) const { return m_origin + mm * m_scale; }

    double penWidth(double points) const { return std::max(0.0, points * kPointMm * m_scale); }

    void draw(const PlacedObject &o)
    {
        switch (o.source->kind()) {
        case ReportObject::Kind::Text:
            drawText(static_cast<const TextObject &>(*o.source), o);
            break;
        case ReportObject::Kind::Line:
            drawLine(static_cast<const LineObject &>(*o.source), o);
            break;
        case ReportObject::Kind::Picture:
            drawPicture(static_cast<const PictureObject &>(*o.source), o);
            break;
        case ReportObject::Kind::Barcode:
            drawBarcode(static_cast<const BarcodeObject &>(*o.source), o);
            break;
        }
    }

private:
    void drawFrame(const FrameStyle &f, const QRectF &r)
    {
        if (!f.any())
            return;
        QPen pen(f.color, penWidth(f.width));
        pen.setCapStyle(Qt::SquareCap);
        m_p.setPen(pen);
        if (f.left)
            m_p.drawLine(r.topLeft(), r.bottomLeft());
        if (f.top)
            m_p.drawLine(r.topLeft(), r.topRight());
        if (f.right)
            m_p.drawLine(r.topRight(), r.bottomRight());
        if (f.bottom)
            m_p.drawLine(r.bottomLeft(), r.bottomRight());
    }

    void drawText(const TextObject &t, const PlacedObject &o)
    {
        const QRectF r = dev(o.rect);
        if (t.fill.isValid())
            m_p.fillRect(r, t.fill);
        if (!o.text.isEmpty()) {
            int flags = t.wordWrap ? Qt::TextWordWrap : 0;
            switch (t.hAlign) {
            case TextObject::HAlign::Left: flags |= Qt::AlignLeft; break;
            case TextObject::HAlign::Center: flags |= Qt::AlignHCenter; break;
            case TextObject::HAlign::Right: flags |= Qt::AlignRight; break;
            case TextObject::HAlign::Justify: flags |= Qt::AlignJustify; break;
            }
            switch (t.vAlign) {
            case TextObject::VAlign::Top: flags |= Qt::AlignTop; break;
            case TextObject::VAlign::Center: flags |= Qt::AlignVCenter; break;
            case TextObject::VAlign::Bottom: flags |= Qt::AlignBottom; break;
            }
            m_p.setPen(t.color);
            const QRectF inner = r.adjusted(kGapX * m_scale, kGapY * m_scale, -kGapX * m_scale,
                                            -kGapY * m_scale);
            drawFittedText(reportFont(t.font, m_fontScale), r, inner, flags, o.text);
        }
        drawFrame(t.frame, r);
    }

    /// Draws a text so that no glyph is cut: a text that fits its box as laid out (line
    /// height from the font's ascent and descent) is drawn as it is; a single line whose
    /// letters fit the box although its line height does not is placed by its letters; a
    /// text that does not fit otherwise is shrunk until it does (down to a third of its
    /// size, below which it is cut at the object's edges).
    void drawFittedText(QFont font, const QRectF &outer, const QRectF &inner, int flags,
                        const QString &text)
    {
        const bool wrap = flags & Qt::TextWordWrap;
        note(font, text);
        auto fits = [&](const QFont &f) {
            const QRectF need = QFontMetricsF(f, m_p.device()).boundingRect(inner, flags, text);
            return need.height() <= inner.height() + 0.01 && need.width() <= inner.width() + 0.01;
        };
        m_p.save();
        if (fits(font)) {
            m_p.setFont(font);
            m_p.drawText(inner, flags | Qt::TextDontClip, text);
            m_p.restore();
            return;
        }
        const QFontMetricsF fm(font, m_p.device());
        const bool oneLine = !text.contains(u'\n')
            && fm.horizontalAdvance(text) <= inner.width() + 0.01;
        if (oneLine) {
            // The line's letters (not its line height, which has room for accents above and
            // descenders below) decide whether it fits; place them by valign in the box.
            const QRectF ink = fm.tightBoundingRect(text);
            const double room = outer.height();
            if (ink.height() <= room + 0.01) {
                double baseline;
                if (flags & Qt::AlignTop)
                    baseline = std::min(inner.top() + fm.ascent(), outer.top() - ink.top());
                else if (flags & Qt::AlignBottom)
                    baseline = std::max(inner.bottom() - fm.descent(),
                                        outer.bottom() - ink.bottom());
                else
                    baseline = outer.center().y() - (ink.top() + ink.bottom()) / 2;
                // Keep the letters inside the box whatever the alignment.
                baseline = std::clamp(baseline, outer.top() - ink.top(),
                                      std::max(outer.top() - ink.top(),
                                               outer.bottom() - ink.bottom()));
                const double width = fm.horizontalAdvance(text);
                double x = inner.left();
                if (flags & Qt::AlignHCenter)
                    x = inner.center().x() - width / 2;
                else if (flags & Qt::AlignRight)
                    x = inner.right() - width;
                m_p.setFont(font);
                m_p.drawText(QPointF(x, baseline), text);
                m_p.restore();
                return;
            }
        }
        // Shrink until the text fits its box.
        const double size = font.pointSizeF();
        double factor = 1.0;
        QFont shrunk = font;
        while (factor > 0.34) {
            factor *= 0.93;
            shrunk.setPointSizeF(size * factor);
            if (fits(shrunk))
                break;
        }
        Q_UNUSED(wrap);
        m_p.setFont(shrunk);
        m_p.setClipRect(outer, Qt::IntersectClip);
        m_p.drawText(inner, flags | Qt::TextDontClip, text);
        m_p.restore();
    }

    void drawLine(const LineObject &l, const PlacedObject &o)
    {
        QPen pen(l.color, penWidth(l.width));
        pen.setCapStyle(Qt::FlatCap);
        m_p.setPen(pen);
        m_p.drawLine(dev(o.rect.topLeft()), dev(o.rect.bottomRight()));
    }

    void drawPicture(const PictureObject &pic, const PlacedObject &o)
    {
        if (pic.image.isNull())
            return;
        QRectF r = dev(o.rect);
        if (pic.keepAspect) {
            const QSizeF s = QSizeF(pic.image.size()).scaled(r.size(), Qt::KeepAspectRatio);
            r = QRectF(r.center() - QPointF(s.width() / 2, s.height() / 2), s);
        }
        m_p.drawImage(r, pic.image);
    }

    void drawBarcode(const BarcodeObject &b, const PlacedObject &o)
    {
        const BarcodeShape shape = layoutBarcode(b, o.text, o.rect.size());
        if (!shape.error.isEmpty()) {
            m_p.setPen(Qt::red);
            m_p.setFont(reportFont(FontStyle{QStringLiteral("Arial"), 6}, m_fontScale));
            note(m_p.font(), shape.error);
            m_p.drawText(dev(o.rect), Qt::TextWordWrap | Qt::AlignCenter, shape.error);
            return;
        }
        if (b.background.isValid() && !o.text.isEmpty())
            m_p.fillRect(dev(o.rect), b.background);
        QTransform t;
        t.translate(m_origin.x() + o.rect.x() * m_scale, m_origin.y() + o.rect.y() * m_scale);
        t.scale(m_scale, m_scale);
        m_p.setPen(Qt::NoPen);
        m_p.setBrush(b.color);
        m_p.drawPath(t.map(shape.modules));
        m_p.setBrush(Qt::NoBrush);
        if (!shape.text.isEmpty()) {
            const QRectF textRect(o.rect.x(), o.rect.y() + shape.barsRect.bottom(),
                                  o.rect.width(), o.rect.height() - shape.barsRect.height());
            const double pt = std::max(4.0, textRect.height() / kPointMm * 0.8);
            m_p.setPen(b.color);
            m_p.setFont(reportFont(FontStyle{QStringLiteral("Arial"), pt}, m_fontScale));
            note(m_p.font(), shape.text);
            m_p.drawText(dev(textRect), Qt::AlignHCenter | Qt::AlignTop, shape.text);
        }
    }

    void note(const QFont &font, const QString &text)
    {
        if (m_texts)
            m_texts->addText(font, text);
    }

    QPainter &m_p;
    QPointF m_origin;
    double m_scale;
    double m_fontScale = 1;
    PdfTextMap *m_texts;
};

} // namespace

void renderPage(QPainter &painter, const PreparedPage &page, QPointF origin, double scale,
                PdfTextMap *texts)
{
    installReportFonts();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    PageRenderer r(painter, origin, scale, texts);
    for (const PlacedObject &o : page.objects)
        r.draw(o);
    painter.restore();
}

} // namespace kv
