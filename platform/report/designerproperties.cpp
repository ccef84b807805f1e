/*
 * Builds the property panel of the report designer and keeps it in step with the DesignDocument's
 * selection. The constructor lays out rows in groups by object kind and connects each field to an
 * edit of every selected object; each edit goes to the document as one undo step, with a merge key
 * where repeated changes of one property should fold together. The document's changed and
 * selectionChanged signals both run refresh, which shows only the groups of the kinds selected and
 * loads the fields from the first object of each kind. While refresh fills the fields, m_updating
 * is set, so the handlers ignore the signals it causes instead of writing the values back.
 */
#include "designerproperties.h"

#include "designerdocument.h"
#include "kverror.h"
#include "prompter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace kv {

namespace {

// Undo merge keys: consecutive changes of one property fold into one step.
enum MergeKey {
    // Each key is passed as the document's mergeKey, so repeated changes of one property fold into
    // one undo step; fields that pass -1 instead give one step per change.
    kX = 100, kY, kW, kH, kText, kFont, kSize, kColor, kFill, kFrameWidth, kLineWidth,
    kQuietZone, kPixelSize, kFrameColor
};

// A millimetre spin box with one decimal and 0.5 mm steps; `min` is 0 for width and height and
// -1000 for positions, which may lie left of or above the band.
QDoubleSpinBox *mmBox(double min = -1000)
{
    auto *box = new QDoubleSpinBox;
    box->setRange(min, 10000);
    box->setDecimals(1);
    box->setSingleStep(0.5);
    box->setSuffix(QStringLiteral(" mm"));
    // With keyboard tracking off, valueChanged fires only when typing is finished or the arrows
    // are used, so a typed number gives one edit rather than one per keystroke.
    box->setKeyboardTracking(false);
    return box;
}

// An editable colour list whose entries read as hex codes, with the colour's name as the tooltip;
// `allowNone` adds a first entry that parseColor reads as no colour.
QComboBox *colorBox(bool allowNone)
{
    auto *box = new QComboBox;
    box->setEditable(true);
    // NoInsert keeps typed colours out of the list; the typed text is read by parseColor when
    // editing finishes.
    box->setInsertPolicy(QComboBox::NoInsert);
    const QList<QPair<QString, QString>> colors = {
        {QStringLiteral("#000000"), QStringLiteral("黑色")},
        {QStringLiteral("#ffffff"), QStringLiteral("白色")},
        {QStringLiteral("#ff0000"), QStringLiteral("红色")},
        {QStringLiteral("#0000ff"), QStringLiteral("蓝色")},
        {QStringLiteral("#008000"), QStringLiteral("绿色")},
        {QStringLiteral("#808080"), QStringLiteral("灰色")},
        {QStringLiteral("#eeeeee"), QStringLiteral("浅灰")}};
    if (allowNone)
        box->addItem(QStringLiteral("无"));
    // A 12 by 12 swatch filled with the code's colour becomes the item's icon.
    for (const auto &[code, name] : colors) {
        QPixmap swatch(12, 12);
        swatch.fill(QColor(code));
        box->addItem(QIcon(swatch), code);
        box->setItemData(box->count() - 1, name, Qt::ToolTipRole);
    }
    return box;
}

} // namespace

// Reads the text of a colour field. Empty text, the none entry or "none" in any case give an
// invalid QColor with *ok true, meaning no colour; other text goes to QColor, and *ok is false
// when QColor rejects it. For example " #0000ff " is trimmed and gives blue with *ok true.
QColor parseColor(const QString &text, bool *ok)
{
    const QString t = text.trimmed();
    *ok = true;
    if (t.isEmpty() || t == QLatin1String("无") || t.compare(QLatin1String("none"),
                                                               Qt::CaseInsensitive) == 0)
        return QColor();
    const QColor c(t);
    *ok = c.isValid();
    return c;
}

// The reverse of parseColor: an invalid colour gives the none entry, an opaque colour "#rrggbb",
// and a translucent one "#aarrggbb" so the alpha survives a round trip; red at alpha 128 gives
// "#80ff0000".
QString colorText(const QColor &color)
{
    if (!color.isValid())
        return QStringLiteral("无");
    return color.alpha() == 255 ? color.name(QColor::HexRgb) : color.name(QColor::HexArgb);
}

DesignerProperties::DesignerProperties(DesignDocument *doc, QWidget *parent)
    : QWidget(parent), m_doc(doc), m_form(new QFormLayout), m_title(new QLabel),
      m_x(mmBox()), m_y(mmBox()), m_w(mmBox(0)), m_h(mmBox(0)), m_text(new QPlainTextEdit),
      m_font(new QComboBox), m_size(new QDoubleSpinBox),
      m_bold(new QCheckBox(QStringLiteral("粗体"))),
      m_italic(new QCheckBox(QStringLiteral("斜体"))),
      m_underline(new QCheckBox(QStringLiteral("下划线"))), m_color(colorBox(false)),
      m_fill(colorBox(true)), m_hAlign(new QComboBox), m_vAlign(new QComboBox),
      m_wordWrap(new QCheckBox(QStringLiteral("自动换行"))),
      m_frameLeft(new QCheckBox(QStringLiteral("左"))),
      m_frameTop(new QCheckBox(QStringLiteral("上"))),
      m_frameRight(new QCheckBox(QStringLiteral("右"))),
      m_frameBottom(new QCheckBox(QStringLiteral("下"))), m_frameBox(new QWidget),
      m_frameWidth(new QDoubleSpinBox), m_frameColor(colorBox(false)),
      m_lineWidth(new QDoubleSpinBox), m_symbology(new QComboBox),
      m_errorLevel(new QComboBox), m_quietZone(new QSpinBox), m_pixelSize(new QSpinBox),
      m_showText(new QCheckBox(QStringLiteral("显示文字"))),
      m_picture(new QPushButton(QStringLiteral("选择图片..."))),
      m_keepAspect(new QCheckBox(QStringLiteral("保持比例")))
{
    // Each field gets a fixed object name below, so it can be found with findChild.
    setObjectName(QStringLiteral("propertyPanel"));
    auto *outer = new QVBoxLayout(this);
    outer->addLayout(m_form);
    // The stretch stays last: groups are inserted before it, so the rows sit at the top of the
    // panel.
    outer->addStretch(1);
    m_form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    m_title->setWordWrap(true);
    m_form->addRow(m_title);
    const std::pair<QWidget *, const char *> names[] = {
        {m_x, "xBox"}, {m_y, "yBox"}, {m_w, "widthBox"}, {m_h, "heightBox"},
        {m_text, "textEdit"}, {m_font, "fontBox"}, {m_size, "sizeBox"}, {m_bold, "boldBox"},
        {m_italic, "italicBox"}, {m_underline, "underlineBox"}, {m_color, "colorBox"},
        {m_fill, "fillBox"}, {m_hAlign, "hAlignBox"}, {m_vAlign, "vAlignBox"},
        {m_wordWrap, "wordWrapBox"}, {m_frameLeft, "frameLeftBox"}, {m_frameTop, "frameTopBox"},
        {m_frameRight, "frameRightBox"}, {m_frameBottom, "frameBottomBox"},
        {m_frameWidth, "frameWidthBox"}, {m_frameColor, "frameColorBox"},
        {m_lineWidth, "lineWidthBox"},
        {m_symbology, "symbologyBox"}, {m_errorLevel, "errorLevelBox"},
        {m_quietZone, "quietZoneBox"}, {m_pixelSize, "pixelSizeBox"}, {m_showText, "showTextBox"},
        {m_picture, "pictureButton"}, {m_keepAspect, "keepAspectBox"}};
    for (const auto &[w, name] : names)
        w->setObjectName(QString::fromLatin1(name));

    // Rows come in groups that are shown or hidden together with the kinds selected.
    auto group = [&] {
        auto *g = new QWidget;
        auto *form = new QFormLayout(g);
        form->setContentsMargins(0, 0, 0, 0);
        form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        // count() - 1 is the stretch's position, so each new group goes just above it and groups
        // keep their creation order.
        outer->insertWidget(outer->count() - 1, g);
        return g;
    };
    // Each group can be shown or hidden as a whole by refresh.
    QWidget *geometryGroup = group(), *textGroup = group(), *fontGroup = group(),
            *colorGroup = group(), *lineGroup = group(), *barcodeGroup = group(),
            *pictureGroup = group();
    // Font, size, style, fill, alignments, word wrap and the frame rows fall through to fontGroup,
    // which refresh shows only for text; colour has its own group because text, lines and barcodes
    // all use it.
    const auto groupOf = [&](QWidget *field) {
        if (field == m_x || field == m_y || field == m_w || field == m_h)
            return geometryGroup;
        if (field == m_text)
            return textGroup;
        if (field == m_color)
            return colorGroup;
        if (field == m_lineWidth)
            return lineGroup;
        if (field == m_symbology || field == m_errorLevel || field == m_quietZone
            || field == m_pixelSize || field == m_showText)
            return barcodeGroup;
        if (field == m_picture || field == m_keepAspect)
            return pictureGroup;
        return fontGroup;
    };
    // Recording field to group in m_groups lets setRowVisible find the group from any field in it,
    // so hiding one field of a group hides all of it.
    const auto addRow = [&](const QString &text, QWidget *field) {
        QWidget *g = groupOf(field);
        auto *label = new QLabel(text);
        label->setMinimumWidth(70);
        static_cast<QFormLayout *>(g->layout())->addRow(label, field);
        m_groups.insert(field, g);
    };

    addRow(QStringLiteral("左(X)"), m_x);
    addRow(QStringLiteral("上(Y)"), m_y);
    addRow(QStringLiteral("宽度"), m_w);
    addRow(QStringLiteral("高度"), m_h);
    m_text->setTabChangesFocus(true);
    m_text->setFixedHeight(70);
    addRow(QStringLiteral("文本/表达式"), m_text);
    m_font->setEditable(true);
    m_font->setInsertPolicy(QComboBox::NoInsert);
    m_font->addItems({QStringLiteral("Arial"), QStringLiteral("Times New Roman"),
                      QStringLiteral("宋体"), QStringLiteral("黑体"), QStringLiteral("楷体"),
                      QStringLiteral("隶书"), QStringLiteral("仿宋"),
                      QStringLiteral("Microsoft YaHei")});
    addRow(QStringLiteral("字体"), m_font);
    m_size->setRange(1, 400);
    m_size->setDecimals(2);
    m_size->setSuffix(QStringLiteral(" pt"));
    m_size->setKeyboardTracking(false);
    addRow(QStringLiteral("字号"), m_size);
    // The three style boxes share one row; refresh reaches this row through
    // m_bold->parentWidget().
    auto *styleRow = new QWidget;
    auto *styleLayout = new QHBoxLayout(styleRow);
    styleLayout->setContentsMargins(0, 0, 0, 0);
    styleLayout->addWidget(m_bold);
    styleLayout->addWidget(m_italic);
    styleLayout->addWidget(m_underline);
    styleLayout->addStretch();
    addRow(QStringLiteral("字形"), styleRow);
    addRow(QStringLiteral("颜色"), m_color);
    addRow(QStringLiteral("填充"), m_fill);
    m_hAlign->addItems({QStringLiteral("左对齐"), QStringLiteral("居中"), QStringLiteral("右对齐"),
                        QStringLiteral("两端对齐")});
    addRow(QStringLiteral("水平对齐"), m_hAlign);
    m_vAlign->addItems({QStringLiteral("顶端"), QStringLiteral("居中"), QStringLiteral("底端")});
    addRow(QStringLiteral("垂直对齐"), m_vAlign);
    addRow(QString(), m_wordWrap);
    auto *frameLayout = new QHBoxLayout(m_frameBox);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    // The four side boxes share one frame row, added as m_frameBox.
    for (QCheckBox *b : {m_frameLeft, m_frameTop, m_frameRight, m_frameBottom})
        frameLayout->addWidget(b);
    frameLayout->addStretch();
    addRow(QStringLiteral("边框"), m_frameBox);
    // Frame width and line width share one setup: 0 to 20 pt in quarter steps.
    for (QDoubleSpinBox *b : {m_frameWidth, m_lineWidth}) {
        b->setRange(0, 20);
        b->setDecimals(2);
        b->setSingleStep(0.25);
        b->setSuffix(QStringLiteral(" pt"));
        b->setKeyboardTracking(false);
    }
    addRow(QStringLiteral("边框线宽"), m_frameWidth);
    addRow(QStringLiteral("边框颜色"), m_frameColor);
    addRow(QStringLiteral("线宽"), m_lineWidth);
    m_symbology->addItems({QStringLiteral("qr"), QStringLiteral("code128"),
                           QStringLiteral("code39"), QStringLiteral("ean13")});
    addRow(QStringLiteral("条码类型"), m_symbology);
    m_errorLevel->addItems({QStringLiteral("L"), QStringLiteral("M"), QStringLiteral("Q"),
                            QStringLiteral("H")});
    addRow(QStringLiteral("纠错等级"), m_errorLevel);
    m_quietZone->setRange(0, 20);
    m_quietZone->setKeyboardTracking(false);
    addRow(QStringLiteral("静区"), m_quietZone);
    m_pixelSize->setRange(1, 20);
    m_pixelSize->setKeyboardTracking(false);
    addRow(QStringLiteral("模块大小"), m_pixelSize);
    addRow(QString(), m_showText);
    addRow(QStringLiteral("图片"), m_picture);
    addRow(QString(), m_keepAspect);

    // Geometry: each box sets its own coordinate of every selected object, in mm within
    // the object's band (as the template stores it).
    auto geometry = [this](QDoubleSpinBox *box, int key, int which) {
        connect(box, &QDoubleSpinBox::valueChanged, this, [this, key, which](double v) {
            if (m_updating)
                return;
            QList<QRectF> rects;
            for (const ObjectRef &r : m_doc->selection()) {
                // The boxes show band-relative mm, but setObjectRects takes page rectangles, so
                // each rect is shifted by its band's top-left. Example: band at (10, 40), object
                // at (5, 3), X set to 20 gives page rect left 30, top 43.
                const QPointF band = m_doc->bandRect(r.band).topLeft();
                QRectF rect = m_doc->object(r)->rect;
                switch (which) {
                case 0: rect.moveLeft(v); break;
                case 1: rect.moveTop(v); break;
                case 2: rect.setWidth(v); break;
                case 3: rect.setHeight(v); break;
                }
                rects.append(rect.translated(band));
            }
            // All rects go in one call, so the whole selection changes in one undo step; an object
            // whose top lands in another band moves into it.
            m_doc->setObjectRects(m_doc->selection(), rects, QStringLiteral("位置和大小"), key);
        });
    };
    geometry(m_x, kX, 0);
    geometry(m_y, kY, 1);
    geometry(m_w, kW, 2);
    geometry(m_h, kH, 3);

    // textChanged fires on every keystroke; kText folds them into one undo step. The text sets a
    // text object's content and a barcode's expression; other kinds are left alone.
    connect(m_text, &QPlainTextEdit::textChanged, this, [this] {
        if (m_updating)
            return;
        const QString t = m_text->toPlainText();
        m_doc->editSelection(QStringLiteral("文本"), [&](ReportObject &o) {
            if (o.kind() == ReportObject::Kind::Text)
                static_cast<TextObject &>(o).text = t;
            else if (o.kind() == ReportObject::Kind::Barcode)
                static_cast<BarcodeObject &>(o).expression = t;
        }, kText);
    });
    // Runs both when a family is picked from the list and when typing ends, so typed family names
    // also apply; blank text is ignored.
    auto fontFamily = [this] {
        const QString family = m_font->currentText().trimmed();
        if (m_updating || family.isEmpty())
            return;
        applyTo<TextObject>(QStringLiteral("字体"), kFont,
                            [&](TextObject &t) { t.font.family = family; });
    };
    connect(m_font, &QComboBox::activated, this, fontFamily);
    connect(m_font->lineEdit(), &QLineEdit::editingFinished, this, fontFamily);
    connect(m_size, &QDoubleSpinBox::valueChanged, this, [this](double v) {
        if (!m_updating)
            applyTo<TextObject>(QStringLiteral("字号"), kSize,
                                [&](TextObject &t) { t.font.size = v; });
    });
    // Check boxes pass merge key -1, so every toggle is its own undo step; the four frame sides
    // share one step name.
    auto flag = [this](QCheckBox *box, const QString &what,
                       std::function<void(TextObject &, bool)> set) {
        connect(box, &QCheckBox::toggled, this, [this, what, set](bool on) {
            if (!m_updating)
                applyTo<TextObject>(what, -1, [&](TextObject &t) { set(t, on); });
        });
    };
    flag(m_bold, QStringLiteral("粗体"), [](TextObject &t, bool on) { t.font.bold = on; });
    flag(m_italic, QStringLiteral("斜体"), [](TextObject &t, bool on) { t.font.italic = on; });
    flag(m_underline, QStringLiteral("下划线"),
         [](TextObject &t, bool on) { t.font.underline = on; });
    flag(m_wordWrap, QStringLiteral("自动换行"), [](TextObject &t, bool on) { t.wordWrap = on; });
    flag(m_frameLeft, QStringLiteral("边框"), [](TextObject &t, bool on) { t.frame.left = on; });
    flag(m_frameTop, QStringLiteral("边框"), [](TextObject &t, bool on) { t.frame.top = on; });
    flag(m_frameRight, QStringLiteral("边框"), [](TextObject &t, bool on) { t.frame.right = on; });
    flag(m_frameBottom, QStringLiteral("边框"),
         [](TextObject &t, bool on) { t.frame.bottom = on; });

    // Sets the plain colour (`fill` false) or the fill of every selected object that has one.
    auto colour = [this](QComboBox *box, bool fill) {
        auto apply = [this, box, fill] {
            if (m_updating)
                return;
            bool ok = false;
            const QColor c = parseColor(box->currentText(), &ok);
            // Unparsable text, or no colour where fill is false, is refused; refresh puts the
            // object's own colour back in the field.
            if (!ok || (!fill && !c.isValid())) {
                refresh(); // not a colour: show the object's own again
                return;
            }
            m_doc->editSelection(fill ? QStringLiteral("填充") : QStringLiteral("颜色"),
                                 [&](ReportObject &o) {
                switch (o.kind()) {
                case ReportObject::Kind::Text:
                    (fill ? static_cast<TextObject &>(o).fill
                          : static_cast<TextObject &>(o).color) = c;
                    break;
                // Lines have no fill, so a fill change leaves them as they are; pictures take
                // neither colour.
                case ReportObject::Kind::Line:
                    if (!fill)
                        static_cast<LineObject &>(o).color = c;
                    break;
                // A barcode's fill is its background.
                case ReportObject::Kind::Barcode:
                    (fill ? static_cast<BarcodeObject &>(o).background
                          : static_cast<BarcodeObject &>(o).color) = c;
                    break;
                case ReportObject::Kind::Picture:
                    break;
                }
            }, fill ? kFill : kColor);
        };
        connect(box, &QComboBox::activated, this, apply);
        connect(box->lineEdit(), &QLineEdit::editingFinished, this, apply);
    };
    colour(m_color, false);
    colour(m_fill, true);
    // Unlike fill, the frame colour accepts no none value.
    auto frameColour = [this] {
        if (m_updating)
            return;
        bool ok = false;
        const QColor c = parseColor(m_frameColor->currentText(), &ok);
        if (!ok || !c.isValid()) {
            refresh();
            return;
        }
        applyTo<TextObject>(QStringLiteral("边框颜色"), kFrameColor,
                            [&](TextObject &t) { t.frame.color = c; });
    };
    connect(m_frameColor, &QComboBox::activated, this, frameColour);
    connect(m_frameColor->lineEdit(), &QLineEdit::editingFinished, this, frameColour);
    // activated fires only on user choice, not on setCurrentIndex in refresh; the index is cast
    // straight to the enum, so the item order must follow TextObject::HAlign.
    connect(m_hAlign, &QComboBox::activated, this, [this](int i) {
        applyTo<TextObject>(QStringLiteral("水平对齐"), -1,
                            [&](TextObject &t) { t.hAlign = TextObject::HAlign(i); });
    });
    // As with horizontal alignment, the item order must follow TextObject::VAlign.
    connect(m_vAlign, &QComboBox::activated, this, [this](int i) {
        applyTo<TextObject>(QStringLiteral("垂直对齐"), -1,
                            [&](TextObject &t) { t.vAlign = TextObject::VAlign(i); });
    });
    connect(m_frameWidth, &QDoubleSpinBox::valueChanged, this, [this](double v) {
        if (!m_updating)
            applyTo<TextObject>(QStringLiteral("边框线宽"), kFrameWidth,
                                [&](TextObject &t) { t.frame.width = v; });
    });
    connect(m_lineWidth, &QDoubleSpinBox::valueChanged, this, [this](double v) {
        if (!m_updating)
            applyTo<LineObject>(QStringLiteral("线宽"), kLineWidth,
                                [&](LineObject &l) { l.width = v; });
    });
    // Stores the item text, lower case; refresh lowercases the stored symbology so it matches
    // these items.
    connect(m_symbology, &QComboBox::activated, this, [this](int) {
        const QString s = m_symbology->currentText();
        applyTo<BarcodeObject>(QStringLiteral("条码类型"), -1,
                               [&](BarcodeObject &b) { b.symbology = s; });
    });
    // The error level is stored as the upper-case item text; refresh upper-cases it back for
    // display.
    connect(m_errorLevel, &QComboBox::activated, this, [this](int) {
        const QString s = m_errorLevel->currentText();
        applyTo<BarcodeObject>(QStringLiteral("纠错等级"), -1,
                               [&](BarcodeObject &b) { b.errorLevel = s; });
    });
    connect(m_quietZone, &QSpinBox::valueChanged, this, [this](int v) {
        if (!m_updating)
            applyTo<BarcodeObject>(QStringLiteral("静区"), kQuietZone,
                                   [&](BarcodeObject &b) { b.quietZone = v; });
    });
    connect(m_pixelSize, &QSpinBox::valueChanged, this, [this](int v) {
        if (!m_updating)
            applyTo<BarcodeObject>(QStringLiteral("模块大小"), kPixelSize,
                                   [&](BarcodeObject &b) { b.pixelSize = v; });
    });
    connect(m_showText, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_updating)
            applyTo<BarcodeObject>(QStringLiteral("显示文字"), -1,
                                   [&](BarcodeObject &b) { b.showText = on; });
    });
    connect(m_keepAspect, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_updating)
            applyTo<PictureObject>(QStringLiteral("保持比例"), -1,
                                   [&](PictureObject &p) { p.keepAspect = on; });
    });
    // Without a prompter the button does nothing; an empty path, as from a cancelled dialog, loads
    // nothing.
    connect(m_picture, &QPushButton::clicked, this, [this] {
        if (!m_prompter)
            return;
        const QString path = m_prompter->askOpenFileName(
            QStringLiteral("选择图片"), QString(),
            QStringLiteral("图片 (*.png *.jpg *.jpeg *.bmp *.gif)"));
        if (!path.isEmpty())
            loadPicture(path);
    });

    connect(m_doc, &DesignDocument::changed, this, &DesignerProperties::refresh);
    connect(m_doc, &DesignDocument::selectionChanged, this, &DesignerProperties::refresh);
    // Fills the fields and visibility once for the document's current selection.
    refresh();
}

// Applies `change` to the selected objects of type T only; dynamic_cast skips the others, and
// editSelection makes the whole pass one undo step. During refresh it does nothing.
template <typename T>
void DesignerProperties::applyTo(const QString &what, int mergeKey,
                                 const std::function<void(T &)> &change)
{
    if (m_updating)
        return;
    m_doc->editSelection(what, [&](ReportObject &o) {
        if (auto *t = dynamic_cast<T *>(&o))
            change(*t);
    }, mergeKey);
}

// Reads the file into a temporary object first, so a failed read leaves the selection untouched;
// the error goes through the prompter when there is one, else to a message box, and the result is
// false.
bool DesignerProperties::loadPicture(const QString &path)
{
    PictureObject loaded;
    try {
        readPictureFile(path, loaded);
    } catch (const Error &e) {
        if (m_prompter)
            m_prompter->showError(QStringLiteral("报表设计"), e.message());
        else
            QMessageBox::critical(this, QStringLiteral("报表设计"), e.message());
        return false;
    }
    // Data, format and image are copied together to every selected picture in one undo step named
    // after the picture row.
    applyTo<PictureObject>(QStringLiteral("图片"), -1, [&](PictureObject &p) {
        p.data = loaded.data;
        p.format = loaded.format;
        p.image = loaded.image;
    });
    return true;
}

// Focuses the text field with all of it selected, so typing replaces the whole text.
void DesignerProperties::editText()
{
    m_text->setFocus(Qt::OtherFocusReason);
    m_text->selectAll();
}

// Hides or shows the whole group that holds `field`; a field not added with addRow has no group
// and is ignored.
void DesignerProperties::setRowVisible(QWidget *field, bool visible)
{
    if (QWidget *g = m_groups.value(field))
        g->setVisible(visible);
}

void DesignerProperties::refresh()
{
    // Set first so the setValue, setChecked and setPlainText calls below do not trigger edits;
    // cleared at the end.
    m_updating = true;
    const QList<ObjectRef> &sel = m_doc->selection();
    bool text = false, line = false, barcode = false, picture = false;
    // Every selected ref must name an object, since it is dereferenced here; a mixed selection
    // shows the groups of every kind it holds.
    for (const ObjectRef &r : sel) {
        switch (m_doc->object(r)->kind()) {
        case ReportObject::Kind::Text: text = true; break;
        case ReportObject::Kind::Line: line = true; break;
        case ReportObject::Kind::Barcode: barcode = true; break;
        case ReportObject::Kind::Picture: picture = true; break;
        }
    }
    const bool any = !sel.isEmpty();
    if (!any)
        m_title->setText(QStringLiteral("未选中对象"));
    else if (sel.size() == 1)
        m_title->setText(QStringLiteral("<b>%1</b>（%2）")
                             .arg(m_doc->object(sel.first())->name.toHtmlEscaped(),
                                  m_doc->bands()[size_t(sel.first().band)]->name.toHtmlEscaped()));
    else
        m_title->setText(QStringLiteral("选中 %1 个对象").arg(sel.size()));
    // Geometry rows show whenever anything is selected, whatever its kind.
    for (QWidget *w : {static_cast<QWidget *>(m_x), static_cast<QWidget *>(m_y),
                       static_cast<QWidget *>(m_w), static_cast<QWidget *>(m_h)})
        setRowVisible(w, any);
    setRowVisible(m_text, text || barcode);
    for (QWidget *w : {static_cast<QWidget *>(m_font), static_cast<QWidget *>(m_size),
                       m_bold->parentWidget(), static_cast<QWidget *>(m_fill),
                       static_cast<QWidget *>(m_hAlign), static_cast<QWidget *>(m_vAlign),
                       static_cast<QWidget *>(m_wordWrap), m_frameBox,
                       static_cast<QWidget *>(m_frameWidth)})
        setRowVisible(w, text);
    // The colour row shows for text, lines or barcodes; pictures have no colour.
    setRowVisible(m_color, text || line || barcode);
    setRowVisible(m_lineWidth, line);
    for (QWidget *w : {static_cast<QWidget *>(m_symbology), static_cast<QWidget *>(m_errorLevel),
                       static_cast<QWidget *>(m_quietZone), static_cast<QWidget *>(m_pixelSize),
                       static_cast<QWidget *>(m_showText)})
        setRowVisible(w, barcode);
    setRowVisible(m_picture, picture);
    setRowVisible(m_keepAspect, picture);

    // Position and size come from the first selected object and are band-relative, as the template
    // stores them.
    if (any) {
        const ReportObject *first = m_doc->object(sel.first());
        m_x->setValue(first->rect.x());
        m_y->setValue(first->rect.y());
        m_w->setValue(first->rect.width());
        m_h->setValue(first->rect.height());
        const TextObject *t = nullptr;
        const BarcodeObject *b = nullptr;
        const LineObject *l = nullptr;
        const PictureObject *p = nullptr;
        // Each kind's fields come from the first selected object of that kind, so a mixed
        // selection shows one representative per kind.
        for (const ObjectRef &r : sel) {
            const ReportObject *o = m_doc->object(r);
            if (!t && o->kind() == ReportObject::Kind::Text)
                t = static_cast<const TextObject *>(o);
            if (!b && o->kind() == ReportObject::Kind::Barcode)
                b = static_cast<const BarcodeObject *>(o);
            if (!l && o->kind() == ReportObject::Kind::Line)
                l = static_cast<const LineObject *>(o);
            if (!p && o->kind() == ReportObject::Kind::Picture)
                p = static_cast<const PictureObject *>(o);
        }
        // A text object's content wins over a barcode's expression when both are selected.
        const QString content = t ? t->text : b ? b->expression : QString();
        // Compared first so a refresh caused by typing does not call setPlainText, which would
        // move the cursor back to the start.
        if (m_text->toPlainText() != content)
            m_text->setPlainText(content);
        if (t) {
            m_font->setCurrentText(t->font.family);
            m_size->setValue(t->font.size);
            m_bold->setChecked(t->font.bold);
            m_italic->setChecked(t->font.italic);
            m_underline->setChecked(t->font.underline);
            m_fill->setCurrentText(colorText(t->fill));
            m_hAlign->setCurrentIndex(int(t->hAlign));
            m_vAlign->setCurrentIndex(int(t->vAlign));
            m_wordWrap->setChecked(t->wordWrap);
            m_frameLeft->setChecked(t->frame.left);
            m_frameTop->setChecked(t->frame.top);
            m_frameRight->setChecked(t->frame.right);
            m_frameBottom->setChecked(t->frame.bottom);
            m_frameWidth->setValue(t->frame.width);
            m_frameColor->setCurrentText(colorText(t->frame.color));
        }
        // The colour comes from a text object, else a line, else a barcode; with none of them it
        // shows the none entry.
        m_color->setCurrentText(colorText(t ? t->color : l ? l->color : b ? b->color : QColor()));
        if (l)
            m_lineWidth->setValue(l->width);
        if (b) {
            m_symbology->setCurrentText(b->symbology.toLower());
            m_errorLevel->setCurrentText(b->errorLevel.toUpper());
            m_quietZone->setValue(b->quietZone);
            m_pixelSize->setValue(b->pixelSize);
            m_showText->setChecked(b->showText);
        }
        if (p)
            m_keepAspect->setChecked(p->keepAspect);
    } else if (!m_text->toPlainText().isEmpty()) {
        m_text->clear();
    }
    // Rows shown again get their room now rather than on a later layout pass.
    layout()->activate();
    m_updating = false;
}

} // namespace kv
