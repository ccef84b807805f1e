// Times the designer's edits and page repaints on the built-in layouts (the disc labels carry
// a large picture, the admission tickets many small texts), beside the preview's paint of the
// same page as the reference. Prints milliseconds per step.

#include "designer.h"
#include "designerview.h"
#include "report.h"
#include "reportpreview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTextStream>
#include <QUndoStack>

using namespace kv;

namespace {

// Average milliseconds per call of step, over `steps` calls.
double perStep(int steps, const std::function<void()> &step)
{
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < steps; ++i)
        step();
    return double(t.nsecsElapsed()) / 1e6 / steps;
}

} // namespace

int main(int argc, char **argv)
{
    // The offscreen platform is chosen only when QT_QPA_PLATFORM is not already set, so the
    // benchmark runs without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTextStream out(stdout);
    out << "layout    objects  edit ms  undo ms  designer paint ms  preview paint ms (reference)\n";
    for (const QString &name : {QStringLiteral("frxrprt1"), QStringLiteral("ztmcprt"),
                                QStringLiteral("jlmcprt")}) {
        Report report;
        report.loadBuiltInLayout(name);
        ReportDesigner designer(&report);
        designer.resize(1280, 800);
        designer.show();
        // Lets the window lay out and paint once before anything is timed.
        QApplication::processEvents();
        DesignDocument *doc = designer.document();
        const int objects = int(doc->allObjects().size());
        doc->setSelection({doc->allObjects().first()});
        const int edits = 200;
        const double edit = perStep(edits, [&] { doc->moveSelection(QPointF(0.5, 0)); });
        // 200 undos take back the 200 moves just made, so the layout is back where it started
        // before the paint is timed.
        const double undo = perStep(edits, [&] { doc->undoStack()->undo(); });
        DesignView *view = designer.view();
        view->setZoom(1.0);
        // repaint() paints the viewport at once instead of queueing an update, so each step
        // includes the full paint.
        const double paint = perStep(50, [&] { view->viewport()->repaint(); });

        // The preview's prepared report shows page 0, painted at the same zoom of 1.0 as the
        // designer view.
        report.PrepareReport(true);
        ReportPageView preview;
        preview.setPage(&report.preparedReport(), 0);
        preview.setZoom(1.0);
        preview.show();
        QApplication::processEvents();
        const double reference = perStep(50, [&] { preview.repaint(); });
        // Columns: the name left-aligned in 10 characters; object count, edit and undo in 9 each;
        // designer paint in 19; the reference unpadded.
        out << qSetFieldWidth(10) << Qt::left << name << qSetFieldWidth(9) << objects
            << QString::number(edit, 'f', 3) << QString::number(undo, 'f', 3)
            << qSetFieldWidth(19) << QString::number(paint, 'f', 2) << qSetFieldWidth(0)
            << QString::number(reference, 'f', 2) << '\n';
    }
    return 0;
}
