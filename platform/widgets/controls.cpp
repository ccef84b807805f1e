/*
 * Builds small styled Qt widgets that take their object names from the caller: a label with a drop
 * shadow, a push button styled from one colour, a line edit that keeps a caption label beside it,
 * a status bar with a text panel and a progress bar that appears on demand, and a radio button
 * group that is read and set by index. Each effect, label, bar or button made here is parented to
 * its owner, so Qt deletes it with the owner.
 */
#include "controls.h"

#include <QGraphicsDropShadowEffect>

namespace kv {

SmoothLabel::SmoothLabel(const QString &objectName, const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
    setObjectName(objectName);
    // setGraphicsEffect hands the effect to the label, which owns it from then on.
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(4);
    shadow->setOffset(2, 2);
    shadow->setColor(QColor(0, 0, 0, 90));
    setGraphicsEffect(shadow);
}

SmoothButton::SmoothButton(const QString &objectName, const QString &caption, int rounding,
                           const QColor &colour, QWidget *parent)
    : QPushButton(caption, parent)
{
    setObjectName(objectName);
    setCursor(Qt::PointingHandCursor);
    // The two-argument arg fills %1 with the colour and both %2 places with a darker shade, used
    // for the border and the pressed state. The next calls fill %3 with the rounding and %4 with a
    // lighter hover shade.
    setStyleSheet(QStringLiteral(
                      "QPushButton { background: %1; color: #0b2a4a; border: 1px solid %2;"
                      " border-radius: %3px; }"
                      "QPushButton:hover { background: %4; }"
                      "QPushButton:pressed { background: %2; }"
                      "QPushButton:focus { border: 1px solid #1e5aa8; }")
                      .arg(colour.name(), colour.darker(130).name())
                      .arg(rounding)
                      .arg(colour.lighter(110).name()));
}

LabeledEdit::LabeledEdit(const QString &objectName, const QString &caption,
                         const QRect &geometry, QWidget *parent)
    : QLineEdit(parent), m_label(new QLabel(caption, parent))
{
    setObjectName(objectName);
    m_label->setObjectName(objectName + QStringLiteral("Label"));
    m_label->setBuddy(this);
    setGeometry(geometry);
    placeLabel();
}

void LabeledEdit::moveEvent(QMoveEvent *event)
{
    QLineEdit::moveEvent(event);
    placeLabel();
}

void LabeledEdit::placeLabel()
{
    // The label is resized to its caption first, so the width and height below fit the caption.
    m_label->adjustSize();
    // An edit at left 100, top 20, height 24 with a 40x16 label puts the label at x 57 and y 24,
    // centred on the edit.
    const int x = geometry().left() - 3 - m_label->width();
    const int y = geometry().top() + (geometry().height() - m_label->height()) / 2;
    m_label->move(x, y);
}

ProgressStatusBar::ProgressStatusBar(const QString &objectName, QWidget *parent)
    : QStatusBar(parent), m_panel(new QLabel(this)), m_progress(new QProgressBar(this))
{
    setObjectName(objectName);
    setSizeGripEnabled(false);
    m_panel->setObjectName(objectName + QStringLiteral("Panel0"));
    m_panel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_panel->setContentsMargins(4, 0, 4, 0);
    // With stretch 1 the panel takes the spare width, and the permanent progress bar stays at the
    // right end.
    addWidget(m_panel, 1);
    m_progress->setObjectName(objectName + QStringLiteral("Progress"));
    m_progress->setRange(0, 100);
    m_progress->setFixedWidth(220);
    m_progress->setMaximumHeight(16);
    addPermanentWidget(m_progress);
    m_progress->hide();
}

void ProgressStatusBar::setPanelText(const QString &text)
{
    m_panel->setText(text);
}

void ProgressStatusBar::reportProgress(const QString &msg, int msgtype, int value)
{
    Q_UNUSED(msgtype);
    m_progress->setValue(std::clamp(value, 0, 100));
    // QProgressBar puts the percentage in place of %p, so "Loading" at value 40 reads "Loading
    // 40%".
    m_progress->setFormat(msg.isEmpty() ? QStringLiteral("%p%") : msg + QStringLiteral(" %p%"));
    m_progress->setToolTip(msg);
    if (!m_progress->isVisible())
        m_progress->show();
    m_progress->repaint();
}

void ProgressStatusBar::endProgress()
{
    m_progress->hide();
    m_progress->setValue(0);
}

} // namespace kv

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QRadioButton>

namespace kv {

RadioGroup::RadioGroup(const QString &objectName, const QStringList &items, int columns,
                       QWidget *parent)
    : QWidget(parent), m_group(new QButtonGroup(this))
{
    setObjectName(objectName);
    auto *outer = new QGridLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *frame = new QGroupBox(this);
    outer->addWidget(frame);
    auto *grid = new QGridLayout(frame);
    // Items per column, rounded up. 5 items in 2 columns give 3, so items 0 to 2 fill column 0 and
    // items 3 and 4 fill column 1.
    const int perColumn = (int(items.size()) + columns - 1) / std::max(columns, 1);
    for (int i = 0; i < items.size(); ++i) {
        auto *button = new QRadioButton(items.at(i), frame);
        // Each button's id is its index, so checkedId() in itemIndex() returns the index, or -1
        // when no button is checked.
        m_group->addButton(button, i);
        grid->addWidget(button, i % std::max(perColumn, 1), i / std::max(perColumn, 1));
        m_buttons << button;
    }
    setFocusProxy(m_buttons.isEmpty() ? nullptr : m_buttons.first());
}

int RadioGroup::itemIndex() const
{
    return m_group->checkedId();
}

void RadioGroup::setItemIndex(int index)
{
    // An exclusive group does not let its checked button be unchecked, so exclusivity is lifted
    // while the states are set. An index outside the list leaves every button unchecked.
    m_group->setExclusive(false);
    for (int i = 0; i < m_buttons.size(); ++i)
        m_buttons.at(i)->setChecked(i == index);
    m_group->setExclusive(true);
}

QStringList RadioGroup::items() const
{
    QStringList texts;
    for (const QRadioButton *b : m_buttons)
        texts << b->text();
    return texts;
}

} // namespace kv
