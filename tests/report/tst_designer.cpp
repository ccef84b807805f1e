#include "designer.h"
#include "designerproperties.h"
#include "designerview.h"
#include "fakedata.h"
#include "kverror.h"
#include "prompter.h"
#include "report.h"
#include "reportdataset.h"
#include "reportengine.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QWindow>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QScopeGuard>
#include <QUndoStack>
#include <QtTest>

using namespace kv;

namespace {

/// Answers the designer's questions from scripts and records what it was asked and shown.
class ScriptPrompter : public Prompter
{
public:
    bool askYesNo(const QString &caption, const QString &text) override
    {
        questions << caption + u'|' + text;
        return answers.isEmpty() ? false : answers.takeFirst();
    }
    void showError(const QString &, const QString &text) override { errors << text; }
    QString askSaveFileName(const QString &, const QString &, const QString &filter) override
    {
        filters << filter;
        return saveAnswers.isEmpty() ? QString() : saveAnswers.takeFirst();
    }
    QString askOpenFileName(const QString &, const QString &, const QString &) override
    {
        return openAnswers.isEmpty() ? QString() : openAnswers.takeFirst();
    }

    QStringList questions, errors, filters, saveAnswers, openAnswers;
    QList<bool> answers;
};

QString dataPath(const QString &name)
{
    return QFINDTESTDATA(QStringLiteral("data/") + name);
}

/// Compares a text list with a golden file beside the tests; KV_UPDATE_GOLDEN=1 rewrites it.
void compareGolden(const QString &actual, const QString &goldenName)
{
    const QString path = QFileInfo(dataPath(QStringLiteral("designer.fr3"))).absolutePath()
                         + u'/' + goldenName;
    if (qEnvironmentVariableIntValue("KV_UPDATE_GOLDEN")) {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(actual.toUtf8());
        return;
    }
    QFile in(path);
    QVERIFY2(in.open(QIODevice::ReadOnly), qPrintable(path));
    QCOMPARE(actual, QString::fromUtf8(in.readAll()));
}

QString layoutDump(const Report &report, int page = 0)
{
    PreparedReport r;
    r.pages.push_back(designLayout(report.layout(), page).page);
    return r.dump();
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/// A copy of the test template in a temporary folder, loaded into a report.
struct Fixture
{
    Fixture()
    {
        path = dir.filePath(QStringLiteral("zkzmn.fr3"));
        QFile::copy(dataPath(QStringLiteral("designer.fr3")), path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        report.setPrompter(&prompter);
        report.LoadFromFile(path);
    }
    QTemporaryDir dir;
    QString path;
    ScriptPrompter prompter;
    Report report;
};

/// Opens a designer at actual size, large enough that the page's top part is on screen.
std::unique_ptr<ReportDesigner> openDesigner(Report &report)
{
    auto d = std::make_unique<ReportDesigner>(&report);
    d->resize(1600, 1000);
    d->show();
    if (!QTest::qWaitForWindowExposed(d.get()))
        return nullptr;
    d->view()->setZoom(1.0);
    d->view()->setFocus();
    return d;
}

QPoint at(DesignView *view, QPointF mm)
{
    return view->toView(mm).toPoint();
}

/// Presses at `from`, moves in two steps and releases at `to` (page mm).
void drag(DesignView *view, QPointF from, QPointF to, Qt::KeyboardModifiers mods = {},
          const std::function<void()> &beforeRelease = {})
{
    QWidget *vp = view->viewport();
    QTest::mousePress(vp, Qt::LeftButton, mods, at(view, from));
    QTest::mouseMove(vp, at(view, (from + to) / 2));
    QTest::mouseMove(vp, at(view, to));
    if (beforeRelease)
        beforeRelease();
    QTest::mouseRelease(vp, Qt::LeftButton, mods, at(view, to));
}

void click(DesignView *view, QPointF mm, Qt::KeyboardModifiers mods = {})
{
    QTest::mouseClick(view->viewport(), Qt::LeftButton, mods, at(view, mm));
}

QAction *act(QWidget *designer, const char *name)
{
    auto *a = designer->findChild<QAction *>(QString::fromLatin1(name));
    Q_ASSERT(a);
    return a;
}

/// The object's rectangle in its band and the band's name.
QString where(DesignDocument *doc, const QString &name)
{
    for (const ObjectRef &r : doc->allObjects()) {
        const ReportObject *o = doc->object(r);
        if (o->name == name)
            return QStringLiteral("%1 %2,%3 %4x%5")
                .arg(doc->bands()[size_t(r.band)]->name)
                .arg(o->rect.x())
                .arg(o->rect.y())
                .arg(o->rect.width())
                .arg(o->rect.height());
    }
    return QStringLiteral("missing");
}

std::optional<ObjectRef> find(DesignDocument *doc, const QString &name)
{
    for (const ObjectRef &r : doc->allObjects()) {
        if (doc->object(r)->name == name)
            return r;
    }
    return std::nullopt;
}

} // namespace

class TestDesigner : public QObject
{
    Q_OBJECT
private slots:
    void editsWithMouseAndKeysUndoRedoSave();
    void documentCommands();
    void pageEditingMode();
    void savedLayoutIsWhatTheNextPrintLoads();
    void closeAsksAboutUnsavedChanges_data();
    void closeAsksAboutUnsavedChanges();
    void readOnlyTemplateKeepsTheEdits();
    void closeQuestionCancelledKeepsTheDesigner_data();
    void closeQuestionCancelledKeepsTheDesigner();
    void emptyReportGetsABlankPage();
};

void TestDesigner::editsWithMouseAndKeysUndoRedoSave()
{
    Fixture f;
    // The application's datasets, as the workspace publishes them.
    ReportDataset zkz, school;
    zkz.UserName = QStringLiteral("zkz");
    zkz.setLink(std::make_shared<FakeTable>(
        QStringList{QStringLiteral("NAME"), QStringLiteral("GENDER"), QStringLiteral("STDENT_NO")},
        std::vector<QVariantList>{}));
    school.UserName = QStringLiteral("xxdataset");
    school.setLink(std::make_shared<FakeTable>(
        QStringList{QStringLiteral("data_id"), QStringLiteral("xxbh")},
        std::vector<QVariantList>{}));
    const QByteArray loadedXml = f.report.toXml();
    const QString loadedDump = layoutDump(f.report);

    auto designer = openDesigner(f.report);
    QVERIFY(designer);
    DesignDocument *doc = designer->document();
    DesignView *view = designer->view();
    // Page mm: area from (10, 10); header 10..30, data band 30..70, footer 70..80.
    QCOMPARE(doc->bandRect(1), QRectF(10, 30, 190, 40));

    // The data tree lists the application's aliases and their fields.
    QTreeWidget *tree = designer->dataTree();
    QCOMPARE(tree->topLevelItemCount(), 2);
    QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("zkz"));
    QCOMPARE(tree->topLevelItem(0)->childCount(), 3);

    // Click selects; a drag moves, snapped to the millimetre grid (and the band's top).
    click(view, QPointF(30, 34));
    QCOMPARE(doc->selection().size(), 1);
    drag(view, QPointF(30, 34), QPointF(40.3, 34.2));
    QCOMPARE(where(doc, "Name"), QStringLiteral("MasterData1 10,0 40x8"));

    // Dragged near another object's edge, the left edge snaps to it and a guide shows.
    QList<double> guides;
    drag(view, QPointF(90, 54), QPointF(40.4, 54),
         {}, [&] { guides = view->verticalGuides(); });
    QVERIFY2(guides.contains(20.0), qPrintable(QString::number(guides.value(0))));
    QCOMPARE(where(doc, "Class"), QStringLiteral("MasterData1 10,20 40x8"));
    QVERIFY(view->verticalGuides().isEmpty());

    // The right-hand handle sizes; the arrow keys move (Shift: 5 mm), Ctrl+arrow sizes.
    click(view, QPointF(30, 34));
    drag(view, QPointF(60, 34), QPointF(65.2, 34));
    QCOMPARE(where(doc, "Name"), QStringLiteral("MasterData1 10,0 45x8"));
    QTest::keyClick(view, Qt::Key_Right);
    QTest::keyClick(view, Qt::Key_Right);
    QTest::keyClick(view, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_Right, Qt::ControlModifier);
    QCOMPARE(where(doc, "Name"), QStringLiteral("MasterData1 12,5 46x8"));

    // Ctrl+click adds to the selection; align the tops to the first selected.
    click(view, QPointF(40, 54), Qt::ControlModifier);
    QCOMPARE(doc->selection().size(), 2);
    act(designer.get(), "alignTopAction")->trigger();
    QCOMPARE(where(doc, "Class"), QStringLiteral("MasterData1 10,5 40x8"));

    // A rubber band on empty paper selects what lies inside it.
    drag(view, QPointF(15, 32), QPointF(75, 46));
    QCOMPARE(doc->selection().size(), 2);

    // The data band's lower edge sets its height.
    drag(view, QPointF(120, 70), QPointF(120, 75.3));
    QCOMPARE(doc->bands()[1]->height, 45.0);

    // An object dragged into another band moves into it.
    // (A click without a drag on one of several selected objects selects it alone.)
    QCOMPARE(doc->selection().size(), 2);
    // (The name lies under the class since the tops were aligned; its right end is clear.)
    click(view, QPointF(64, 39));
    QCOMPARE(doc->selection().size(), 1);
    QCOMPARE(doc->object(doc->selection().first())->name, QStringLiteral("Name"));
    // (Its lower edge snaps to the title's, 1 mm off.)
    drag(view, QPointF(64, 39), QPointF(64, 19));
    QCOMPARE(where(doc, "Name"), QStringLiteral("PageHeader1 12,4 46x8"));

    // Insert every kind of object by its tool and a click (or a drag for the size).
    act(designer.get(), "insertTextAction")->trigger();
    click(view, QPointF(20, 60));
    QCOMPARE(where(doc, "Memo1"), QStringLiteral("MasterData1 10,30 40x8"));
    QVERIFY(designer->properties()->findChild<QPlainTextEdit *>("textEdit")->hasFocus());
    QTest::keyClicks(designer->properties()->findChild<QPlainTextEdit *>("textEdit"),
                     QStringLiteral("Room"));
    QCOMPARE(static_cast<TextObject *>(doc->object(doc->selection().first()))->text,
             QStringLiteral("Room"));
    view->setFocus();

    act(designer.get(), "insertQrAction")->trigger();
    click(view, QPointF(150, 40));
    QCOMPARE(where(doc, "BarCode1"), QStringLiteral("MasterData1 140,10 22x22"));
    act(designer.get(), "insertBarcodeAction")->trigger();
    drag(view, QPointF(100, 12), QPointF(150, 25));
    QCOMPARE(where(doc, "BarCode2"), QStringLiteral("PageHeader1 90,2 50x13"));
    act(designer.get(), "insertLineAction")->trigger();
    drag(view, QPointF(20, 73), QPointF(120, 74));
    QCOMPARE(where(doc, "Line1"), QStringLiteral("MasterData1 10,43 100x0"));
    act(designer.get(), "insertRectangleAction")->trigger();
    click(view, QPointF(120, 45));
    QCOMPARE(where(doc, "Memo2"), QStringLiteral("MasterData1 110,15 40x20"));
    QVERIFY(static_cast<TextObject *>(doc->object(*find(doc, "Memo2")))->frame.any());
    // The panel shows a text's rows again after a line was selected, with room for them.
    auto *sizeBox = designer->properties()->findChild<QDoubleSpinBox *>("sizeBox");
    QVERIFY(sizeBox->isVisible());
    QVERIFY(sizeBox->height() > 10);
    QVERIFY(!designer->properties()->findChild<QDoubleSpinBox *>("lineWidthBox")->isVisible());

    QImage image(40, 20, QImage::Format_RGB32);
    image.fill(Qt::red);
    const QString png = f.dir.filePath(QStringLiteral("logo.png"));
    QVERIFY(image.save(png));
    f.prompter.openAnswers << png;
    act(designer.get(), "insertPictureAction")->trigger();
    click(view, QPointF(150, 64));
    QCOMPARE(where(doc, "Picture1"), QStringLiteral("MasterData1 140,34 40x20"));

    // A field chosen in the data tree, inserted by its tool; another dropped on the page.
    QVERIFY(!act(designer.get(), "insertFieldAction")->isEnabled());
    tree->setCurrentItem(tree->topLevelItem(0)->child(1));
    QVERIFY(act(designer.get(), "insertFieldAction")->isEnabled());
    act(designer.get(), "insertFieldAction")->trigger();
    click(view, QPointF(60, 66));
    QCOMPARE(static_cast<TextObject *>(doc->object(doc->selection().first()))->text,
             QStringLiteral("[zkz.\"GENDER\"]"));
    // (What the tree hands to a drag of "xxbh" under "xxdataset".)
    const QModelIndex xxbh = tree->model()->index(1, 0, tree->model()->index(1, 0));
    QCOMPARE(xxbh.data().toString(), QStringLiteral("xxbh"));
    std::unique_ptr<QMimeData> mime(tree->model()->mimeData({xxbh}));
    QVERIFY(mime);
    QCOMPARE(mime->text(), QStringLiteral("[xxdataset.\"xxbh\"]"));
    const QPoint dropAt = at(view, QPointF(100.2, 20.1));
    QDragEnterEvent enter(dropAt, Qt::CopyAction, mime.get(), Qt::LeftButton, {});
    QApplication::sendEvent(view->viewport(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(dropAt, Qt::CopyAction, mime.get(), Qt::LeftButton, {});
    QApplication::sendEvent(view->viewport(), &drop);
    QCOMPARE(where(doc, "Memo4"), QStringLiteral("PageHeader1 90,10 40x8"));
    QCOMPARE(static_cast<TextObject *>(doc->object(doc->selection().first()))->text,
             QStringLiteral("[xxdataset.\"xxbh\"]"));
    QVERIFY(f.report.layout().datasets.contains(QStringLiteral("xxdataset")));

    // The property panel: font size, bold, colour, alignment, position in mm.
    auto *props = designer->properties();
    props->findChild<QDoubleSpinBox *>("sizeBox")->setValue(14);
    QTest::mouseClick(props->findChild<QCheckBox *>("boldBox"), Qt::LeftButton);
    auto *color = props->findChild<QComboBox *>("colorBox");
    color->lineEdit()->selectAll();
    QTest::keyClicks(color->lineEdit(), QStringLiteral("#0000ff"));
    QTest::keyClick(color->lineEdit(), Qt::Key_Return);
    QTest::keyClick(props->findChild<QComboBox *>("hAlignBox"), Qt::Key_Down);
    auto *x = props->findChild<QDoubleSpinBox *>("xBox");
    x->setValue(85.5);
    const auto *dropped = static_cast<TextObject *>(doc->object(doc->selection().first()));
    QCOMPARE(dropped->font.size, 14.0);
    QVERIFY(dropped->font.bold);
    QCOMPARE(dropped->color, QColor(0, 0, 255));
    QCOMPARE(dropped->hAlign, TextObject::HAlign::Center);
    QCOMPARE(dropped->rect.x(), 85.5);

    // Barcode settings of the QR code.
    doc->setSelection({*find(doc, "BarCode1")});
    QTest::keyClick(props->findChild<QComboBox *>("errorLevelBox"), Qt::Key_Down);
    props->findChild<QPlainTextEdit *>("textEdit")
        ->setPlainText(QStringLiteral("[zkz.\"STDENT_NO\"]"));
    const auto *qr = static_cast<BarcodeObject *>(doc->object(doc->selection().first()));
    QCOMPARE(qr->errorLevel, QStringLiteral("M"));
    QCOMPARE(qr->expression, QStringLiteral("[zkz.\"STDENT_NO\"]"));

    // Copy and paste, duplicate, stacking order and delete from the keyboard.
    view->setFocus();
    doc->setSelection({*find(doc, "Class")});
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(where(doc, "Memo5"), QStringLiteral("MasterData1 12,7 40x8"));
    QTest::keyClick(view, Qt::Key_D, Qt::ControlModifier);
    QCOMPARE(where(doc, "Memo6"), QStringLiteral("MasterData1 14,9 40x8"));
    QTest::keyClick(view, Qt::Key_BracketLeft, Qt::ControlModifier);
    QCOMPARE(doc->selection().first().index, 0);
    doc->setSelection({*find(doc, "Rule")});
    QTest::keyClick(view, Qt::Key_Delete);
    QVERIFY(!find(doc, "Rule"));
    QVERIFY(designer->windowTitle().endsWith(QStringLiteral(" *")));

    // Undo everything: the page is the loaded file's again, exactly.
    const QString editedDump = doc->dump();
    const QByteArray editedXml = f.report.toXml();
    int steps = 0;
    while (doc->undoStack()->canUndo()) {
        QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
        QVERIFY(++steps < 100);
    }
    QVERIFY(steps > 20);
    QCOMPARE(doc->dump(), loadedDump);
    QCOMPARE(f.report.toXml(), loadedXml);
    QVERIFY(!doc->isModified());
    while (doc->undoStack()->canRedo())
        QTest::keyClick(view, Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(doc->dump(), editedDump);
    QCOMPARE(f.report.toXml(), editedXml);

    // Save (Ctrl+S), then the file loads back to the same page.
    QTest::keyClick(view, Qt::Key_S, Qt::ControlModifier);
    QVERIFY(f.prompter.errors.isEmpty());
    QVERIFY(!doc->isModified());
    QVERIFY(!designer->windowTitle().endsWith(QStringLiteral(" *")));
    Report reloaded;
    QVERIFY(reloaded.LoadFromFile(f.path));
    QCOMPARE(reloaded.lastLoadError(), QString());
    QCOMPARE(layoutDump(reloaded), editedDump);
    QCOMPARE(reloaded.toXml(), editedXml); // fonts, colours, barcode settings, picture too
    compareGolden(layoutDump(reloaded), QStringLiteral("designer-edits.golden.txt"));
    // The second page was not touched.
    Report original;
    original.LoadFromFile(dataPath(QStringLiteral("designer.fr3")));
    QCOMPARE(layoutDump(reloaded, 1), layoutDump(original, 1));

    // Tab steps through the objects, Shift+Tab back.
    view->setFocus();
    doc->setSelection({});
    QTest::keyClick(view, Qt::Key_Tab);
    QCOMPARE(doc->selection(), QList<ObjectRef>{doc->allObjects().first()});
    QTest::keyClick(view, Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(doc->selection(), QList<ObjectRef>{doc->allObjects().last()});
    QVERIFY(view->hasFocus());

    // Ctrl+wheel zooms; the status line follows the pointer in mm.
    const double zoom = view->zoom();
    QWheelEvent wheel(QPointF(200, 200), view->viewport()->mapToGlobal(QPointF(200, 200)),
                      QPoint(), QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(view->viewport(), &wheel);
    QCOMPARE(view->zoom(), zoom * 1.25);
    QTest::mouseMove(view->viewport(), at(view, QPointF(50, 100)));
    const QStringList pointer =
        designer->findChild<QLabel *>("pointerLabel")->text().split(u' ', Qt::SkipEmptyParts);
    QCOMPARE(pointer.size(), 6); // X: 50.0 mm Y: 100.0 mm
    QVERIFY(std::abs(pointer[1].toDouble() - 50) < 0.25);
    QVERIFY(std::abs(pointer[4].toDouble() - 100) < 0.25);

    designer->close();
    QVERIFY(f.prompter.questions.isEmpty());
}

void TestDesigner::documentCommands()
{
    Report report;
    report.loadFromXml(R"(<report><styles><style name="S" bold="true"/></styles><page>
        <band type="masterData" name="B" height="50">
          <text name="A" x="0" y="0" width="10" height="5" style="S">a</text>
          <text name="Memo1" x="30" y="12" width="20" height="5">b</text>
          <text name="C" x="100" y="20" width="10" height="10">c</text>
        </band>
        <band type="masterData" name="B2" height="50"/></page></report>)");
    DesignDocument doc(&report);
    const QString loaded = doc.dump();
    auto refs = doc.allObjects();
    QCOMPARE(refs.size(), 3);

    // Distribute spaces the middle object evenly between the outer ones.
    doc.setSelection({refs[2], refs[0], refs[1]});
    doc.distribute(Qt::Horizontal);
    QCOMPARE(doc.object(refs[1])->rect.x(), 45.0); // gap (110 - 0 - 40) / 2 = 35
    doc.distribute(Qt::Vertical);
    QCOMPARE(doc.object(refs[1])->rect.y(), 10.0); // gap (30 - 0 - 20) / 2 = 5
    doc.align(DesignDocument::Align::HCenter);
    QCOMPARE(doc.objectRect(refs[0]).center().x(), doc.objectRect(refs[2]).center().x());
    doc.align(DesignDocument::Align::Bottom);
    QCOMPARE(doc.objectRect(refs[1]).bottom(), doc.objectRect(refs[2]).bottom());

    // Duplicates get new names; a pasted style-bound text keeps its style.
    doc.setSelection({refs[0]});
    doc.copySelection();
    doc.paste();
    QCOMPARE(doc.object(doc.selection().first())->name, QStringLiteral("Memo2"));
    QCOMPARE(static_cast<TextObject *>(doc.object(doc.selection().first()))->styleName,
             QStringLiteral("S"));
    doc.bringToFront();
    doc.sendToBack();
    QCOMPARE(doc.selection().first().index, 0);

    // Several objects of one band moved into another together all arrive.
    doc.setSelection({refs[0], refs[2]});
    const int undoSteps = doc.undoStack()->count();
    doc.moveSelection(QPointF(0, 55));
    QCOMPARE(doc.undoStack()->count(), undoSteps + 1);
    QCOMPARE(doc.bands()[1]->objects.size(), size_t(2));
    QCOMPARE(doc.selection(), (QList<ObjectRef>{{1, 0}, {1, 1}}));
    doc.undoStack()->undo();
    // An edit that changes nothing is no undo step and leaves the page unmodified.
    doc.editSelection(QStringLiteral("x"), [](ReportObject &) {});
    doc.moveSelection(QPointF(0, 0));
    QCOMPARE(doc.undoStack()->count(), undoSteps + 1);

    // Sizes never go negative; the band keeps at least 1 mm.
    doc.resizeSelection(QSizeF(-100, -100));
    QCOMPARE(doc.object(doc.selection().first())->rect.size(), QSizeF(0, 0));
    doc.setBandHeight(0, -5);
    QCOMPARE(doc.bands()[0]->height, 1.0);

    // A picture file that is not an image is refused with a message.
    QTemporaryDir dir;
    const QString bogus = dir.filePath(QStringLiteral("x.png"));
    QFile out(bogus);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write("not an image");
    out.close();
    PictureObject pic;
    QVERIFY_THROWS_EXCEPTION(Error, readPictureFile(bogus, pic));

    while (doc.undoStack()->canUndo())
        doc.undoStack()->undo();
    QCOMPARE(doc.dump(), loaded);
}

void TestDesigner::pageEditingMode()
{
    Fixture f;
    bool shown = false;
    QTimer::singleShot(0, [&] {
        auto *d = qobject_cast<ReportDesigner *>(QApplication::activeModalWidget());
        QVERIFY(d);
        const auto closeAnyway = qScopeGuard([d] { d->close(); }); // also when a check fails
        shown = true;
        QVERIFY(d->isModal());
        QCOMPARE(d->document()->page().name, QStringLiteral("Page1"));
        // Only saving and page editing: no new or opened reports, no page commands, no
        // preview, no variables or report options.
        QStringList names;
        for (QAction *a : d->findChildren<QAction *>())
            names << a->objectName().toLower() + u' ' + a->text();
        for (const QString &forbidden :
             {QStringLiteral("new"), QStringLiteral("open"), QStringLiteral("preview"),
              QStringLiteral("variable"), QStringLiteral("option"), QStringLiteral("page"),
              QStringLiteral("新建"), QStringLiteral("打开"), QStringLiteral("预览"),
              QStringLiteral("变量"), QStringLiteral("选项"), QStringLiteral("页面")}) {
            for (const QString &n : std::as_const(names)) {
                if (n.contains(forbidden) && !n.startsWith(QLatin1String("fitpage")))
                    QFAIL(qPrintable(n));
            }
        }
        QVERIFY(d->findChild<QAction *>("saveAction"));
        QVERIFY(d->findChild<QAction *>("saveAsAction"));
        d->document()->setSelection({d->document()->allObjects().first()});
        d->document()->moveSelection(QPointF(0, 3));
        // Save As writes another file and the template stays as it was.
        const QString other = f.dir.filePath(QStringLiteral("copy"));
        f.prompter.saveAnswers << other;
        QVERIFY(d->saveAs());
        QCOMPARE(f.prompter.filters, QStringList{QStringLiteral("报表模板 (*.fr3)")});
        QVERIFY(QFile::exists(other + QStringLiteral(".fr3")));
        d->findChild<QAction *>("closeAction")->trigger();
    });
    const QByteArray before = readAll(f.path);
    f.report.DesignPreviewPage();
    QVERIFY(shown);
    QCOMPARE(readAll(f.path), before);
    QVERIFY(f.prompter.questions.isEmpty());
}

void TestDesigner::savedLayoutIsWhatTheNextPrintLoads()
{
    Fixture f;
    ReportDataset zkz;
    zkz.UserName = QStringLiteral("zkz");
    zkz.setLink(std::make_shared<FakeTable>(
        QStringList{QStringLiteral("NAME"), QStringLiteral("STDENT_CLASS1")},
        std::vector<QVariantList>{{QStringLiteral("张三"), QStringLiteral("1班")}}));
    // The design entry: load, design (move the name 5 mm right and 2 mm down, save, close).
    QTimer::singleShot(0, [&] {
        auto *d = qobject_cast<ReportDesigner *>(QApplication::activeModalWidget());
        QVERIFY(d);
        const auto closeAnyway = qScopeGuard([d] { d->close(); }); // also when a check fails
        QVERIFY(QTest::qWaitForWindowExposed(d));
        d->view()->setZoom(1);
        d->view()->setFocus();
        click(d->view(), QPointF(30, 34));
        QTest::keyClick(d->view(), Qt::Key_Right, Qt::ShiftModifier);
        QTest::keyClick(d->view(), Qt::Key_Down);
        QTest::keyClick(d->view(), Qt::Key_Down);
        QTest::keyClick(d->view(), Qt::Key_S, Qt::ControlModifier);
    });
    f.report.DesignPreviewPage();
    QVERIFY(f.prompter.errors.isEmpty());
    // The print: another component loads the file and prepares it.
    Report print;
    print.LoadFromFile(f.dir.path() + QStringLiteral("/\\ZKZMN.fr3"));
    print.PrepareReport(true);
    const QString dump = print.preparedReport().dump();
    QVERIFY2(dump.contains(QStringLiteral("MasterData1 text Name 15.0,32.0 40.0x8.0 \"张三\"")),
             qPrintable(dump));
}

void TestDesigner::closeAsksAboutUnsavedChanges_data()
{
    QTest::addColumn<bool>("answer");
    QTest::newRow("keep") << true;
    QTest::newRow("discard") << false;
}

void TestDesigner::closeAsksAboutUnsavedChanges()
{
    QFETCH(bool, answer);
    Fixture f;
    const QByteArray before = readAll(f.path);
    const QByteArray loaded = f.report.toXml();
    {
        auto designer = openDesigner(f.report);
        QVERIFY(designer);
        DesignView *view = designer->view();
        click(view, QPointF(30, 34));
        QTest::keyClick(view, Qt::Key_Down);
        QVERIFY(designer->document()->isModified());
        QCOMPARE(readAll(f.path), before); // nothing reaches the file before saving
        f.prompter.answers << answer;
        designer->close();
        QVERIFY(!designer->isVisible());
    }
    QCOMPARE(f.prompter.questions,
             QStringList{QStringLiteral("报表设计|页面已修改，是否保存修改？")});
    if (answer) {
        QVERIFY(readAll(f.path) != before);
        Report reloaded;
        reloaded.LoadFromFile(f.path);
        QCOMPARE(reloaded.toXml(), f.report.toXml());
    } else {
        QCOMPARE(readAll(f.path), before);
        QCOMPARE(f.report.toXml(), loaded); // the component holds the file's layout again
    }
}

void TestDesigner::closeQuestionCancelledKeepsTheDesigner_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Esc") << "esc";
    QTest::newRow("the box's close button") << "close";
    QTest::newRow("取消") << "cancel";
}

void TestDesigner::closeQuestionCancelledKeepsTheDesigner()
{
    QFETCH(QString, how);
    Fixture f;
    f.report.setPrompter(nullptr); // the designer's own message boxes
    const QByteArray before = readAll(f.path);
    auto designer = openDesigner(f.report);
    QVERIFY(designer);
    click(designer->view(), QPointF(30, 34));
    QTest::keyClick(designer->view(), Qt::Key_Down);
    QVERIFY(designer->document()->isModified());
    const QByteArray edited = f.report.toXml();

    QString asked;
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        asked = box->text();
        if (how == QLatin1String("esc"))
            QTest::keyClick(box, Qt::Key_Escape);
        else if (how == QLatin1String("close"))
            box->close();
        else
            QTest::mouseClick(box->button(QMessageBox::Cancel), Qt::LeftButton);
    });
    // The designer's own close button, as the window system sends it.
    designer->windowHandle()->close();
    QCOMPARE(asked, QStringLiteral("页面已修改，是否保存修改？"));
    QVERIFY(designer->isVisible());
    QVERIFY(designer->document()->isModified());
    QCOMPARE(f.report.toXml(), edited);
    QCOMPARE(readAll(f.path), before);
}

void TestDesigner::readOnlyTemplateKeepsTheEdits()
{
    Fixture f;
    const QByteArray before = readAll(f.path);
    QVERIFY(QFile::setPermissions(f.path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    auto designer = openDesigner(f.report);
    QVERIFY(designer);
    click(designer->view(), QPointF(30, 34));
    QTest::keyClick(designer->view(), Qt::Key_Right);
    QTest::keyClick(designer->view(), Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(f.prompter.errors.size(), 1);
    QVERIFY2(f.prompter.errors.first().contains(QStringLiteral("只读")),
             qPrintable(f.prompter.errors.first()));
    QCOMPARE(readAll(f.path), before);
    QVERIFY(designer->document()->isModified());
    // Closing asks; keeping fails the same way and the designer stays open with the edits.
    f.prompter.answers << true;
    designer->close();
    QVERIFY(designer->isVisible());
    QCOMPARE(f.prompter.errors.size(), 2);
    QCOMPARE(QDir(f.dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("zkzmn.fr3")});
    f.prompter.answers << false;
    designer->close();
    QVERIFY(!designer->isVisible());
    QCOMPARE(readAll(f.path), before);
}

void TestDesigner::emptyReportGetsABlankPage()
{
    QTemporaryDir dir;
    ScriptPrompter prompter;
    Report report;
    report.setPrompter(&prompter);
    const QString path = dir.filePath(QStringLiteral("zkzmn.fr3"));
    QVERIFY(!report.LoadFromFile(path)); // missing: an empty report
    {
        auto designer = openDesigner(report);
        QVERIFY(designer);
        const ReportPage &page = designer->document()->page();
        QCOMPARE(page.paperCode, 9);
        QCOMPARE(page.paperSize(), QSizeF(210, 297));
        QCOMPARE(page.leftMargin, 10.0);
        QCOMPARE(page.bands.size(), size_t(1));
        QVERIFY(!designer->document()->isModified());
        act(designer.get(), "insertTextAction")->trigger();
        click(designer->view(), QPointF(20, 20));
        const auto *t = static_cast<TextObject *>(
            designer->document()->object(designer->document()->selection().first()));
        QCOMPARE(t->font, FontStyle{}); // Arial 10 pt
        prompter.answers << false;
        designer->close();
    }
    QVERIFY(report.layout().pages.empty()); // discarded: the report is empty again
    QVERIFY(!QFile::exists(path));
    {
        auto designer = openDesigner(report);
        act(designer.get(), "insertLineAction")->trigger();
        click(designer->view(), QPointF(20, 20));
        QTest::keyClick(designer->view(), Qt::Key_S, Qt::ControlModifier);
        designer->close();
    }
    Report reloaded;
    QVERIFY(reloaded.LoadFromFile(path));
    QCOMPARE(reloaded.layout().pages.size(), size_t(1));
    QCOMPARE(reloaded.layout().pages[0].bands[0].objects.size(), size_t(1));
}

QTEST_MAIN(TestDesigner)
#include "tst_designer.moc"
