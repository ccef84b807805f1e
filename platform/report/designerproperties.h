#pragma once

#include <QColor>
#include <QHash>
#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace kv {

class DesignDocument;
class Prompter;
class ReportObject;

/// The designer's property panel: position and size in mm, font, colours, frame, alignment,
/// word wrap, text or expression, barcode settings and picture of the selected objects.
/// Every change applies at once to all selected objects that have the property and is one
/// undo step (typing and spinning fold into one step per property).
class DesignerProperties : public QWidget
{
    Q_OBJECT
public:
    DesignerProperties(DesignDocument *doc, QWidget *parent = nullptr);

    /// Puts the keyboard into the text editor (double-click on an object).
    void editText();
    /// Where the picture file question goes.
    void setPrompter(Prompter *prompter) { m_prompter = prompter; }

    /// Replaces the selected pictures' image with a file's; a file that is not an image gives
    /// an error message. Returns whether the image was taken.
    bool loadPicture(const QString &path);

private:
    void refresh();
    void applyGeometry();
    void setRowVisible(QWidget *field, bool visible);
    template <typename T>
    void applyTo(const QString &what, int mergeKey, const std::function<void(T &)> &change);

    DesignDocument *m_doc;
    Prompter *m_prompter = nullptr;
    bool m_updating = false;
    QFormLayout *m_form;
    QHash<QWidget *, QWidget *> m_groups; ///< each field's group of rows
    QLabel *m_title;
    QDoubleSpinBox *m_x, *m_y, *m_w, *m_h;
    QPlainTextEdit *m_text;
    QComboBox *m_font;
    QDoubleSpinBox *m_size;
    QCheckBox *m_bold, *m_italic, *m_underline;
    QComboBox *m_color, *m_fill;
    QComboBox *m_hAlign, *m_vAlign;
    QCheckBox *m_wordWrap;
    QCheckBox *m_frameLeft, *m_frameTop, *m_frameRight, *m_frameBottom;
    QWidget *m_frameBox;
    QDoubleSpinBox *m_frameWidth;
    QComboBox *m_frameColor;
    QDoubleSpinBox *m_lineWidth;
    QComboBox *m_symbology, *m_errorLevel;
    QSpinBox *m_quietZone, *m_pixelSize;
    QCheckBox *m_showText;
    QPushButton *m_picture;
    QCheckBox *m_keepAspect;
};

/// Reads a colour as the panel writes it: "#rrggbb", a colour name, or "无"/"none" for none.
QColor parseColor(const QString &text, bool *ok);
/// Writes a colour for the panel: "#rrggbb", or "无" for none.
QString colorText(const QColor &color);

} // namespace kv
