/*
 * Builds a tabbed tool strip in a flat blue look: pages that hold captioned groups of large
 * buttons, plus the style sheet for the status bar and panels around it. ToolBarPager::addPage
 * gives each page a horizontal row that ends in a stretch. Each ToolBarGroup slots itself in just
 * before that stretch, so groups need a page made by addPage to be placed at all, and they line up
 * from the left in creation order. The buttons draw their own glyphs with QPainter, and
 * GlowMenuButton trades the plain click for a popup menu.
 */
#include "ribbon.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

namespace kv {

namespace {

/// A simple flat document-and-pencil or printer glyph, drawn so the ribbon needs no image files.
QIcon ribbonIcon(bool menu)
{
    // The 32×32 size matches the icon size that GlowButton sets, so the glyph is shown without
    // scaling.
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The menu glyph is a lined page crossed by a thick orange stroke; the other glyph is a
    // printer, drawn as paper on top, a rounded blue body, and paper coming out below.
    if (menu) {
        p.setPen(QPen(QColor(0x2b, 0x57, 0x9a), 1.5));
        p.setBrush(QColor(0xff, 0xff, 0xff));
        p.drawRect(QRectF(6.5, 3.5, 18, 25));
        // Draws four text lines, at y = 9, 13, 17 and 21.
        for (int y = 9; y <= 21; y += 4)
            p.drawLine(QPointF(10, y), QPointF(21, y));
        p.setPen(QPen(QColor(0xe0, 0x8a, 0x1e), 3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(17, 26), QPointF(28, 13));
    } else {
        p.setPen(QPen(QColor(0x2b, 0x57, 0x9a), 1.5));
        p.setBrush(QColor(0xff, 0xff, 0xff));
        p.drawRect(QRectF(9.5, 3.5, 13, 9));
        p.setBrush(QColor(0x5b, 0x8f, 0xd6));
        p.drawRoundedRect(QRectF(3.5, 11.5, 25, 11), 2, 2);
        p.setBrush(QColor(0xff, 0xff, 0xff));
        p.drawRect(QRectF(9.5, 18.5, 13, 10));
    }
    return QIcon(pm);
}

} // namespace

ToolBarPager::ToolBarPager(int height, int tabHeight, QWidget *parent) : QTabWidget(parent)
{
    setObjectName(QStringLiteral("ToolBarPager"));
    setFixedHeight(height);
    setMovable(false);
    setDocumentMode(true);
    // In Qt style sheets a namespaced class is written with "--" for "::". The tab height is
    // tabHeight - 2 because each tab's 1px top and bottom borders are added to it: 24 gives 22px
    // of content.
    setStyleSheet(QStringLiteral(
                      "kv--ToolBarPager::pane { border: none; border-bottom: 1px solid #8db2e3;"
                      " background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff,"
                      " stop:1 #dde9f7); }"
                      "kv--ToolBarPager QTabBar::tab { height: %1px; padding: 0 14px;"
                      " color: #15428b; background: transparent; border: 1px solid transparent; }"
                      "kv--ToolBarPager QTabBar::tab:selected { background: #ffffff;"
                      " border: 1px solid #8db2e3; border-bottom: none; }"
                      "kv--ToolBarPager QTabBar { background: #dfe9f5; }")
                      .arg(tabHeight - 2));
}

QWidget *ToolBarPager::addPage(const QString &objectName, const QString &caption)
{
    auto *page = new QWidget(this);
    page->setObjectName(objectName);
    // A plain QWidget paints no style-sheet background without this attribute.
    page->setAttribute(Qt::WA_StyledBackground);
    // The id selector keeps the gradient and border on the page itself rather than on its child
    // widgets.
    page->setStyleSheet(QStringLiteral("#%1 { background: qlineargradient(x1:0, y1:0, x2:0,"
                                       " y2:1, stop:0 #ffffff, stop:0.7 #e4edf8,"
                                       " stop:1 #d5e3f4); border-bottom: 1px solid #8db2e3; }")
                            .arg(objectName));
    auto *row = new QHBoxLayout(page);
    row->setContentsMargins(4, 3, 4, 3);
    row->setSpacing(0);
    // This stretch must stay the last item in the row, because ToolBarGroup inserts itself at
    // count() - 1.
    row->addStretch(1);
    addTab(page, caption);
    return page;
}

ToolBarGroup::ToolBarGroup(const QString &objectName, const QString &caption, QWidget *page)
    : QWidget(page), m_row(new QHBoxLayout), m_caption(new QLabel(caption, this))
{
    setObjectName(objectName);
    setAttribute(Qt::WA_StyledBackground);
    // The QLabel rule reaches both the caption and any label added through addButton.
    setStyleSheet(QStringLiteral("kv--ToolBarGroup { border-right: 1px solid #b6cbe6; }"
                                 "QLabel { color: #3e6aaa; }"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(6, 2, 6, 2);
    column->setSpacing(2);
    m_row->setSpacing(2);
    column->addLayout(m_row, 1);
    m_caption->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    column->addWidget(m_caption);
    // Groups stand side by side from the left of the page, before its closing stretch.
    if (auto *pageRow = qobject_cast<QHBoxLayout *>(page->layout()))
        pageRow->insertWidget(pageRow->count() - 1, this);
}

void ToolBarGroup::addButton(QWidget *button)
{
    button->setParent(this);
    m_row->addWidget(button);
}

GlowButton::GlowButton(const QString &objectName, const QString &caption, QWidget *parent)
    : QToolButton(parent)
{
    setObjectName(objectName);
    setText(caption);
    setIcon(ribbonIcon(false));
    setIconSize(QSize(32, 32));
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    setAutoRaise(true);
    setMinimumSize(72, 84);
    // Expanding vertically lets the button fill the group's row above the caption.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    setStyleSheet(QStringLiteral(
        "QToolButton { color: #15428b; border: 1px solid transparent; border-radius: 3px;"
        " padding: 4px 6px; }"
        "QToolButton:hover { border-color: #f2c55c; background: qlineargradient(x1:0, y1:0,"
        " x2:0, y2:1, stop:0 #fffbe5, stop:1 #ffe38c); }"
        "QToolButton:pressed, QToolButton:open { border-color: #c2762b;"
        " background: #ffc86a; }"
        "QToolButton::menu-indicator { subcontrol-origin: padding;"
        " subcontrol-position: bottom center; bottom: 1px; }"));
}

GlowMenuButton::GlowMenuButton(const QString &objectName, const QString &caption, QMenu *menu,
                               QWidget *parent)
    : GlowButton(objectName, caption, parent)
{
    // Replaces the printer glyph that GlowButton set.
    setIcon(ribbonIcon(true));
    setMenu(menu);
    // While the menu is open, the button is in the ":open" state that the GlowButton style sheet
    // colours.
    setPopupMode(QToolButton::InstantPopup);
}

// Apart from PageControl1, which it picks out by object name, these rules apply by widget class
// across whatever they are set on.
QString office2010BlueStyle()
{
    return QStringLiteral(
        "QStatusBar { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #dfe9f5,"
        " stop:1 #c7d8ee); color: #15428b; border-top: 1px solid #8db2e3; }"
        "QStatusBar::item { border: none; }"
        "QTabWidget#PageControl1::pane { border: 1px solid #8db2e3; }"
        "QProgressBar { border: 1px solid #8db2e3; border-radius: 2px; background: #ffffff;"
        " text-align: center; }"
        "QProgressBar::chunk { background: #5b8fd6; }");
}

} // namespace kv
