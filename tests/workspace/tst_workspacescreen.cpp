// The workspace on a 1280 x 800 screen at a scale factor of 2 (640 x 400 device-independent
// pixels): the window fits the available area and sits in its centre.
#include "application.h"
#include "designer.h"
#include "report.h"
#include "session.h"
#include "xsxx.h"
#include "../widgets/offscreenscreen.h"
#include "../widgets/recordingprompter.h"

#include <QScreen>
#include <QTest>

using namespace kv;

class TestWorkspaceScreen : public QObject
{
    Q_OBJECT

private slots:
    // The window is shown with no connection, so any load error goes to the recording prompter
    // instead of a modal box that would block the test.
    void fitsAndCentresOnASmallScaledScreen()
    {
        QScreen *screen = QGuiApplication::primaryScreen();
        // The 1280 x 800 screen divided by the scale factor of 2 gives 640 x 400
        // device-independent pixels.
        QCOMPARE(screen->geometry().size(), QSize(640, 400));
        RecordingPrompter prompter; // the window loads nothing here: no connection
        Application::instance()->setPrompter(&prompter);
        SchoolSession session{QStringLiteral("10001"), QString(), QStringLiteral("2")};
        Txsxxform form(nullptr, session);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        const QRect available = screen->availableGeometry();
        // On failure the message gives the frame's position and size as "x,y wxh".
        QVERIFY2(available.contains(form.frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(form.frameGeometry().x()).arg(form.frameGeometry().y())
                                .arg(form.frameGeometry().width())
                                .arg(form.frameGeometry().height())));
        // A tolerance of one pixel allows for integer rounding when an odd width or height is
        // halved to find the centre.
        QVERIFY(qAbs(form.frameGeometry().center().x() - available.center().x()) <= 1);
        QVERIFY(qAbs(form.frameGeometry().center().y() - available.center().y()) <= 1);
        Application::instance()->setPrompter(nullptr);
    }

    void designerFitsTheScreenToo()
    {
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        Report report;
        ReportDesigner designer(&report);
        designer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&designer));
        const QRect frame = designer.frameGeometry();
        QVERIFY2(available.contains(frame),
                 qPrintable(QStringLiteral("%1,%2 %3x%4").arg(frame.x()).arg(frame.y())
                                .arg(frame.width()).arg(frame.height())));
        // Only the horizontal centre is compared for the designer.
        QVERIFY(qAbs(frame.center().x() - available.center().x()) <= 1);
    }
};

int main(int argc, char **argv)
{
    useOffscreenScreen(QSize(1280, 800));
    // The scale factor is set before the Application is constructed, since Qt reads
    // QT_SCALE_FACTOR when the application starts.
    qputenv("QT_SCALE_FACTOR", "2");
    kv::Application app(argc, argv);
    TestWorkspaceScreen test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_workspacescreen.moc"
