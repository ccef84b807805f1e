/*
 * Gives template bands deep-copy semantics and derives page geometry from paper, orientation and
 * margins; also looks up styles by name and maps paper codes to portrait sizes.
 */
#include "reportmodel.h"

namespace kv {

ReportBand::ReportBand(const ReportBand &other)
    : type(other.type), name(other.name), height(other.height), dataset(other.dataset),
      currentRecordOnly(other.currentRecordOnly), rowCount(other.rowCount),
      newPageOn(other.newPageOn), details(other.details)
{
    // Objects are cloned one by one, so the copy owns its own objects; details copy through this
    // same constructor.
    objects.reserve(other.objects.size());
    for (const auto &o : other.objects)
        objects.push_back(o->clone());
}

ReportBand &ReportBand::operator=(const ReportBand &other)
{
    if (this != &other) {
        // Copy then move, so a failed clone leaves this band unchanged.
        ReportBand copy(other);
        *this = std::move(copy);
    }
    return *this;
}

QSizeF ReportPage::paperSize() const
{
    // Landscape swaps the portrait sides: A4 becomes 297 by 210.
    return landscape ? QSizeF(height, width) : QSizeF(width, height);
}

QRectF ReportPage::printableRect() const
{
    const QSizeF s = paperSize();
    // With A4 portrait and 10 mm margins: 190 by 277 at (10, 10).
    return QRectF(leftMargin, topMargin, s.width() - leftMargin - rightMargin,
                  s.height() - topMargin - bottomMargin);
}

const ReportStyle *ReportTemplate::style(const QString &name) const
{
    if (name.isEmpty())
        return nullptr;
    for (const ReportStyle &s : styles) {
        if (s.name.compare(name, Qt::CaseInsensitive) == 0)
            return &s;
    }
    return nullptr;
}

QSizeF paperSizeForCode(int code)
{
    switch (code) {
    case 1:
        return QSizeF(215.9, 279.4); // Letter
    case 8:
        return QSizeF(297, 420); // A3
    case 9:
        return QSizeF(210, 297); // A4
    case 11:
        return QSizeF(148, 210); // A5
    case 13:
        return QSizeF(182, 257); // B5 (JIS)
    default:
        return QSizeF();
    }
}

} // namespace kv
