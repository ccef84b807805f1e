#pragma once

#include <QLabel>
#include <QTabWidget>
#include <QToolButton>
#include <QWidget>

class QHBoxLayout;
class QMenu;

namespace kv {

/// The ribbon: a row of tab pages in a flat blue look, each page holding tool-bar groups side
/// by side. Fixed height; not movable.
class ToolBarPager : public QTabWidget
{
    Q_OBJECT
public:
    /// A ribbon `height` pixels high whose tabs are `tabHeight` pixels high.
    explicit ToolBarPager(int height = 149, int tabHeight = 24, QWidget *parent = nullptr);
    /// Adds a page with the given object name and caption; groups go into its row.
    QWidget *addPage(const QString &objectName, const QString &caption);
};

/// A tool-bar group of the ribbon: its buttons in a row with the caption centred below them.
class ToolBarGroup : public QWidget
{
    Q_OBJECT
public:
    ToolBarGroup(const QString &objectName, const QString &caption, QWidget *page);
    /// Adds a button (or any widget) to the group's row.
    void addButton(QWidget *button);
    /// The caption under the group.
    QString caption() const { return m_caption->text(); }

private:
    QHBoxLayout *m_row;
    QLabel *m_caption;
};

/// A large ribbon button: icon above, caption below, glowing when the pointer is over it.
class GlowButton : public QToolButton
{
    Q_OBJECT
public:
    GlowButton(const QString &objectName, const QString &caption, QWidget *parent = nullptr);
};

/// A large ribbon button that opens its popup menu when pressed; it has no click of its own.
class GlowMenuButton : public GlowButton
{
    Q_OBJECT
public:
    GlowMenuButton(const QString &objectName, const QString &caption, QMenu *menu,
                   QWidget *parent = nullptr);
};

/// The style sheet of the flat blue look shared by the ribbon, the status bar and the panels.
QString office2010BlueStyle();

} // namespace kv
