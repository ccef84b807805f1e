#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>

class QButtonGroup;
class QRadioButton;

namespace kv {

/// A title label with a soft shadow under its text.
class SmoothLabel : public QLabel
{
    Q_OBJECT
public:
    SmoothLabel(const QString &objectName, const QString &text, QWidget *parent = nullptr);
};

/// A push button with rounded corners in a flat colour (sky blue unless told otherwise).
class SmoothButton : public QPushButton
{
    Q_OBJECT
public:
    SmoothButton(const QString &objectName, const QString &caption, int rounding = 6,
                 const QColor &colour = QColor(0x87, 0xce, 0xeb), QWidget *parent = nullptr);
};

/// An edit box with its caption label on its left, placed by the edit box's position.
class LabeledEdit : public QLineEdit
{
    Q_OBJECT
public:
    /// The edit box at `geometry` of `parent`; its label ends 3 pixels left of it.
    LabeledEdit(const QString &objectName, const QString &caption, const QRect &geometry,
                QWidget *parent);
    /// The caption label on the left.
    QLabel *editLabel() const { return m_label; }

protected:
    void moveEvent(QMoveEvent *event) override;

private:
    void placeLabel();
    QLabel *m_label;
};

/// A status bar with one text panel and, beside it, a progress bar that shows only while a
/// long load reports progress.
class ProgressStatusBar : public QStatusBar
{
    Q_OBJECT
public:
    explicit ProgressStatusBar(const QString &objectName, QWidget *parent = nullptr);
    /// The panel's text.
    QString panelText() const { return m_panel->text(); }
    /// Sets the panel's text.
    void setPanelText(const QString &text);
    /// The progress bar beside the panel.
    QProgressBar *progressBar() const { return m_progress; }
    /// Shows the bar with `value` (kept within 0..100) and `msg`; `msgtype` 1 starts a load,
    /// 2 reports progress. Repaints at once, because loads run on the GUI thread. The bar stays
    /// until endProgress(): a load's values may pass 100 before its last row.
    void reportProgress(const QString &msg, int msgtype, int value);
    /// Hides the progress bar.
    void endProgress();

private:
    QLabel *m_panel;
    QProgressBar *m_progress;
};

} // namespace kv

namespace kv {

/// A framed group of radio buttons laid out in columns; one item is selected by index.
class RadioGroup : public QWidget
{
    Q_OBJECT
public:
    RadioGroup(const QString &objectName, const QStringList &items, int columns,
               QWidget *parent = nullptr);
    /// The selected item's index, or -1.
    int itemIndex() const;
    /// Selects an item (-1 selects none).
    void setItemIndex(int index);
    /// The items' captions.
    QStringList items() const;

private:
    QList<QRadioButton *> m_buttons;
    QButtonGroup *m_group;
};

} // namespace kv
