/*
 * Drives the student form through Qt Test with real mouse, key and input-method events, and checks
 * that its grid sorts, filters, selects, copies and reprints while the in-memory table underneath
 * keeps its load order. initTestCase builds one demo service and client for the whole run, init
 * makes a fresh form for every test and demands 46 rows with no reported errors, and cleanup
 * destroys it again. The helpers read either the grid's model, which is the view order after
 * sorting and filtering, or the table's own rows, which are the load order, so tests can compare
 * the two.
 */
#include "application.h"
#include "dbgrid.h"
#include "gridfinder.h"
#include "report.h"
#include "reportpreview.h"
#include "ribbon.h"
#include "session.h"
#include "uRtcMemDataSetII.h"
#include "xsxx.h"
#include "../app/demoservice.h"
#include "../widgets/recordingprompter.h"

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTest>

using namespace kv;

/// The student grid as the office works with it: sorting by a column title, searching,
/// choosing a class or room, reading whole numbers, copying cells, picking students with the
/// mouse for a reprint.
class TestStudentGrid : public QObject
{
    Q_OBJECT

    std::unique_ptr<DemoService> m_service;
    // Built from the service's client; cleanupTestCase releases it before the service it came
    // from.
    std::unique_ptr<RtcClientModule> m_client;
    // Installed as the application prompter, so errors the form reports are collected here and
    // asserted empty instead of popping up.
    RecordingPrompter m_prompter;
    // Handed to every form as it is constructed.
    SchoolSession m_session{QStringLiteral("10001"), QString(), QStringLiteral("2")};
    // Recreated by init for each test and destroyed by cleanup, so no sort, filter or selection
    // carries over between tests.
    std::unique_ptr<Txsxxform> m_form;

    DBGrid *grid() const { return m_form->DBGrid3; }

    /// The texts of a grid column, top to bottom.
    QStringList column(int c) const
    {
        // Reads display data through the model, so rows hidden by a filter are absent and rows
        // come out in sorted order.
        QStringList texts;
        const QAbstractItemModel *m = grid()->model();
        for (int r = 0; r < m->rowCount(); ++r)
            texts << m->index(r, c).data().toString();
        return texts;
    }
    /// The texts of a field over the table's own rows, in the table's order.
    QStringList tableColumn(const QString &field) const
    {
        QStringList texts;
        // Bypasses the grid: the field is read inside the RowScope for r, giving row r's value
        // regardless of any sort or filter in the view.
        TRtcMemDataSetII *t = m_form->kbmMemSQL1;
        for (int r = 0; r < t->RecordCount(); ++r) {
            MemTable::RowScope row(*t, r);
            texts << t->FieldByName(field)->asString();
        }
        return texts;
    }
    /// Types as a user does: Latin letters and digits key by key, Chinese through the input
    /// method, which hands over each finished character.
    static void type(QWidget *w, const QString &text)
    {
        for (QChar c : text) {
            // Characters below 0x80 go through key clicks; every other character is sent as one
            // input-method commit, the way a finished Chinese character arrives.
            if (c.unicode() < 0x80) {
                QTest::keyClicks(w, QString(c));
            } else {
                QInputMethodEvent commit;
                commit.setCommitString(QString(c));
                QApplication::sendEvent(w, &commit);
            }
        }
    }
    /// Clicks grid row `row` (in its name column) with `modifiers`, as the user does.
    void clickRow(int row, Qt::KeyboardModifiers modifiers = {})
    {
        // Clicks the centre of the cell in column 2, so the row must lie within the viewport for
        // the click to land.
        const QRect cell = grid()->visualRect(grid()->model()->index(row, 2));
        QTest::mouseClick(grid()->viewport(), Qt::LeftButton, modifiers, cell.center());
    }
    /// The grid rows with a selected cell.
    QList<int> selectedGridRows() const
    {
        // A selected row contributes one index per selected cell; the set collapses them to one
        // row number, and sorting lets tests compare against ordered lists.
        QSet<int> rows;
        for (const QModelIndex &i : grid()->selectionModel()->selectedIndexes())
            rows.insert(i.row());
        QList<int> sorted(rows.begin(), rows.end());
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    /// Presses "补打准考证" and returns the texts of the tickets its preview shows.
    QStringList reprintedTexts()
    {
        QStringList texts;
        bool shown = false;
        // The zero-delay timer is queued before the click, so it fires inside the modal preview's
        // own event loop, collects the prepared pages' texts and closes the preview, which lets
        // the click return.
        QTimer::singleShot(0, [&] {
            auto *preview = qobject_cast<ReportPreview *>(QApplication::activeModalWidget());
            if (!preview)
                return;
            shown = true;
            for (const PreparedPage &p : m_form->jlmcprt->preparedReport().pages)
                for (const PlacedObject &o : p.objects)
                    texts << o.text;
            preview->close();
        });
        QTest::mouseClick(m_form->reprintButton, Qt::LeftButton);
        // If no modal preview was active when the timer ran, a placeholder list comes back, so
        // every check for a picked name fails with a readable message.
        return shown ? texts : QStringList{QStringLiteral("(no preview)")};
    }
    void clickTitle(int c)
    {
        // Clicks 10 px right of the section's left edge and 5 px down, inside the title of column
        // c.
        QHeaderView *header = grid()->horizontalHeader();
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(c) + 10, 5));
    }

private slots:
    void initTestCase()
    {
        m_service = std::make_unique<DemoService>(QStringLiteral("off"));
        m_client = std::make_unique<RtcClientModule>(m_service->client());
        // Set globally because the form looks the prompter up through the application instance.
        Application::instance()->setPrompter(&m_prompter);
    }

    void init()
    {
        // Empties the errors recorded in the previous test before the new form loads.
        m_prompter = {};
        m_form = std::make_unique<Txsxxform>(m_client.get(), m_session);
        m_form->show();
        // Waiting for exposure gives the grid real geometry, so visualRect and header positions
        // used by the click helpers are valid.
        QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
        QVERIFY2(m_prompter.errors.isEmpty(), qPrintable(m_prompter.errors.join('\n')));
        // 46 is the fixture size the tests rely on, for instance row 45 as the last row of a
        // sorted view.
        QCOMPARE(grid()->model()->rowCount(), 46);
    }

    void cleanup() { m_form.reset(); }

    void cleanupTestCase()
    {
        m_client.reset();
        m_service.reset();
        // Unset because m_prompter lives in this test object and must not stay registered after
        // the run.
        Application::instance()->setPrompter(nullptr);
    }

    // Each row is a pair where a must sort strictly before b, covering cases a plain code-point
    // comparison gets wrong: "9" before "10" needs numeric comparison because '1' < '9', and "a1"
    // before "B1" needs case folding because 'B' (0x42) < 'a' (0x61).
    void officeOrderOfTexts_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        // 李 (li) before 张 (zhang) by pinyin; by code points 张 (U+5F20) comes first.
        QTest::newRow("pinyin") << "李四" << "张三";
        QTest::newRow("pinyin 2") << "王五" << "赵六";
        QTest::newRow("class numbers") << "七年级(2)班" << "七年级(10)班";
        QTest::newRow("numbers") << "9" << "10";
        QTest::newRow("ticket numbers") << "2023100002" << "2023100010";
        QTest::newRow("latin any case") << "a1" << "B1";
    }
    void officeOrderOfTexts()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        // Checking both directions proves a strict order rather than mere inequality.
        QVERIFY(GridRowFilter::textLess(a, b));
        QVERIFY(!GridRowFilter::textLess(b, a));
    }

    void titleClickSortsTheViewNotTheTable()
    {
        // Fails the test on inconsistent model signals while the view is sorted, filtered and
        // reset.
        QAbstractItemModelTester tester(grid()->model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        QPushButton *back = m_form->studentFinder->tableOrderButton();
        QVERIFY(back->isVisible());
        // In table order the button that returns to the query's order is shown but disabled.
        QVERIFY(!back->isEnabled());
        // Captured before any click so later steps can prove the table and summary never change.
        const QStringList loadedNames = tableColumn(QStringLiteral("NAME"));
        const QStringList loadedClasses = tableColumn(QStringLiteral("STDENT_CLASS1"));
        const QString summary = m_form->Label2->text();

        clickTitle(2); // 姓名
        QStringList byPinyin = loadedNames;
        // A stable sort with the same comparator is the expected view, so students with equal
        // names must keep their table order in the grid.
        std::stable_sort(byPinyin.begin(), byPinyin.end(), &GridRowFilter::textLess);
        QCOMPARE(column(2), byPinyin);
        // Guards against fixture data that is already in pinyin order, in which case the sort
        // check would prove nothing.
        QVERIFY(byPinyin != loadedNames);
        QCOMPARE(tableColumn(QStringLiteral("NAME")), loadedNames); // the table keeps its order
        QCOMPARE(grid()->horizontalHeader()->sortIndicatorSection(), 2);
        QVERIFY(back->isEnabled());

        // Choosing a row of the sorted view puts the table on that very student.
        clickRow(5);
        // The current record must follow the view-to-table row mapping, not row 5 of the table.
        QCOMPARE(m_form->kbmMemSQL1->FieldByName(QStringLiteral("NAME"))->asString(),
                 column(2).at(5));

        clickTitle(2);
        QStringList descending = byPinyin;
        std::reverse(descending.begin(), descending.end());
        QCOMPARE(column(2), descending);
        QCOMPARE(grid()->sortOrder(), Qt::DescendingOrder);
        // Title clicks cycle through ascending, descending and unsorted.
        clickTitle(2); // the third click: the query's order again
        QCOMPARE(column(2), loadedNames);
        QCOMPARE(grid()->sortColumn(), -1);
        QVERIFY(!grid()->horizontalHeader()->isSortIndicatorShown());
        QVERIFY(!back->isEnabled());

        // Classes naturally; a class filter narrows the sorted view; the button goes back.
        clickTitle(1);
        QStringList classes = loadedClasses;
        std::stable_sort(classes.begin(), classes.end(), &GridRowFilter::textLess);
        QCOMPARE(column(1), classes);
        auto *classFilter = m_form->findChild<QComboBox *>(QStringLiteral("classFilter"));
        classFilter->setCurrentIndex(1);
        // With class index 1 chosen, column 1 must hold exactly that class, as many times as the
        // table contains it.
        QCOMPARE(column(1), QStringList(int(loadedClasses.count(classFilter->currentText())),
                                        classFilter->currentText()));
        classFilter->setCurrentIndex(0);
        QCOMPARE(column(1), classes);
        // The back button clears the class sort, so names come back in load order.
        QTest::mouseClick(back, Qt::LeftButton);
        QCOMPARE(column(2), loadedNames);
        QVERIFY(!back->isEnabled());

        // Neither the summary nor the table moved; a new load shows the query's order.
        clickTitle(3);
        // Sorting by column 3 leaves the summary label untouched.
        QCOMPARE(m_form->Label2->text(), summary);
        // After First() on xxxx the grid must show load order with no sort column and the back
        // button disabled.
        m_form->xxxx->First();
        QCOMPARE(column(2), loadedNames);
        QCOMPARE(grid()->sortColumn(), -1);
        QVERIFY(!back->isEnabled());
    }

    void ctrlAndShiftClickPickTheStudentsToReprint()
    {
        m_form->jlxsmcprinter = true; // the printer was chosen earlier in the run
        const QStringList names = column(2);
        clickRow(1);
        QCOMPARE(selectedGridRows(), QList<int>({1}));
        // Shift-click extends from the anchor row 1 to row 3, selecting rows 1 to 3.
        QTest::mouseClick(grid()->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                          grid()->visualRect(grid()->model()->index(3, 2)).center());
        QCOMPARE(selectedGridRows(), QList<int>({1, 2, 3}));
        clickRow(6, Qt::ControlModifier);
        QCOMPARE(selectedGridRows(), QList<int>({1, 2, 3, 6}));
        clickRow(9, Qt::ControlModifier);
        clickRow(2, Qt::ControlModifier); // Ctrl+click on a picked row takes it out again
        QCOMPARE(selectedGridRows(), QList<int>({1, 3, 6, 9}));

        const QStringList texts = reprintedTexts();
        QVERIFY2(m_prompter.errors.isEmpty(), qPrintable(m_prompter.errors.join('\n')));
        // Every picked name must appear on the tickets and every other student's name must not.
        const QSet<QString> picked{names[1], names[3], names[6], names[9]};
        for (const QString &name : picked)
            QVERIFY2(texts.contains(name), qPrintable(name));
        for (const QString &name : names)
            if (!picked.contains(name))
                QVERIFY2(!texts.contains(name), qPrintable(name));

        // In a sorted view the picked rows are the students shown there.
        clickTitle(2);
        const QStringList sorted = column(2);
        clickRow(0);
        // With 46 rows, 45 is the last row, so the first and last students of the sorted view are
        // picked, which are usually different table rows.
        clickRow(45, Qt::ControlModifier);
        const QStringList again = reprintedTexts();
        for (const QString &name : sorted)
            QCOMPARE(again.contains(name), name == sorted[0] || name == sorted[45]);
    }

    void searchNarrowsTheGridAsTheUserTypes()
    {
        QLineEdit *search = m_form->studentFinder->searchBox();
        QVERIFY(search->isVisible());
        const QStringList names = tableColumn(QStringLiteral("NAME"));
        const QStringList tickets = tableColumn(QStringLiteral("KH"));
        const QStringList stuids = tableColumn(QStringLiteral("STUID"));

        // By name: the first character of a name, then the whole name.
        const QString name = names.at(7);
        // No sort is active, so the view keeps table order and the expected list can be built from
        // the table's names.
        type(search, name.left(1));
        QStringList expected;
        for (const QString &n : names) {
            if (n.contains(name.left(1)))
                expected << n;
        }
        QCOMPARE(column(2), expected);
        // Types the rest of the name, leaving the whole name in the box.
        type(search, name.mid(1));
        QVERIFY(column(2).contains(name));
        // The whole name must narrow the grid below the full 46 rows.
        QVERIFY(column(2).size() < 46);
        // RecordCount counts the table, not the view, so it stays at 46 while the search hides
        // rows.
        QCOMPARE(m_form->kbmMemSQL1->RecordCount(), 46); // the table keeps every student

        // By ticket number and by student number (any letter case).
        search->clear();
        QCOMPARE(grid()->model()->rowCount(), 46);
        // A full ticket number must leave exactly one row, so ticket numbers are assumed unique in
        // the fixture.
        QTest::keyClicks(search, tickets.at(12));
        QCOMPARE(column(3), QStringList{tickets.at(12)});
        search->clear();
        // The lowercased student number must still match, and column 4 shows the stored spelling.
        QTest::keyClicks(search, stuids.at(20).toLower());
        QCOMPARE(column(4), QStringList{stuids.at(20)});

        // Choosing the found row moves the table onto that student.
        grid()->setCurrentIndex(grid()->model()->index(0, 2));
        QCOMPARE(m_form->kbmMemSQL1->FieldByName(QStringLiteral("STUID"))->asString(),
                 stuids.at(20));
        search->clear();
        QCOMPARE(grid()->model()->rowCount(), 46);
    }

    void classAndRoomChoicesFilterTheRows()
    {
        auto *classes = m_form->findChild<QComboBox *>(QStringLiteral("classFilter"));
        auto *rooms = m_form->findChild<QComboBox *>(QStringLiteral("roomFilter"));
        QVERIFY(classes && rooms);
        // Item 0 is the catch-all entry, so the class names offered start at index 1.
        QCOMPARE(classes->itemText(0), QStringLiteral("全部班级"));
        QStringList classNames = tableColumn(QStringLiteral("STDENT_CLASS1"));
        classNames.removeDuplicates();
        // The offered classes are compared with a plain QStringList sort, not with textLess.
        classNames.sort();
        QStringList offered;
        for (int i = 1; i < classes->count(); ++i)
            offered << classes->itemText(i);
        QCOMPARE(offered, classNames);

        classes->setCurrentIndex(2);
        const QString chosen = classes->currentText();
        // The grid must show exactly the table's rows of the chosen class.
        const int inClass = int(tableColumn(QStringLiteral("STDENT_CLASS1")).count(chosen));
        QCOMPARE(grid()->model()->rowCount(), inClass);
        for (const QString &c : column(1))
            QCOMPARE(c, chosen);

        // Class and room together.
        rooms->setCurrentIndex(1);
        const QString room = rooms->currentText();
        int both = 0;
        // Counts the table rows that match both the chosen class and the chosen room.
        for (int r = 0; r < m_form->kbmMemSQL1->RecordCount(); ++r) {
            MemTable::RowScope row(*m_form->kbmMemSQL1, r);
            both += m_form->kbmMemSQL1->FieldByName(QStringLiteral("STDENT_CLASS1"))->asString()
                    == chosen
                && m_form->kbmMemSQL1->FieldByName(QStringLiteral("MONITORNUM"))->asString()
                    == room;
        }
        // Ensures the room choice really narrows the class, so the row-count check below is
        // meaningful.
        QVERIFY(both > 0 && both < inClass);
        QCOMPARE(grid()->model()->rowCount(), both);

        // A reload keeps the choices that still exist.
        m_form->xxxx->First();
        QCOMPARE(classes->currentText(), chosen);
        QCOMPARE(grid()->model()->rowCount(), both);
        classes->setCurrentIndex(0);
        rooms->setCurrentIndex(0);
        QCOMPARE(grid()->model()->rowCount(), 46);
    }

    void numbersAreShownWhole()
    {
        // Widths are measured with the grid's own font; each number column must be wider than its
        // widest text.
        const QFontMetrics metrics(grid()->font());
        for (int c : {3, 4}) {
            int widest = 0;
            for (const QString &t : column(c))
                widest = std::max(widest, metrics.horizontalAdvance(t));
            QVERIFY2(grid()->columnWidth(c) > widest,
                     qPrintable(QStringLiteral("column %1: %2 <= %3")
                                    .arg(c)
                                    .arg(grid()->columnWidth(c))
                                    .arg(widest)));
        }
        // Column 4 must also keep at least 125 px however short its numbers are.
        QCOMPARE(grid()->columnWidth(4) >= 125, true); // never narrower than the layout
    }

    void ctrlCCopiesTheSelectedCells()
    {
        QAbstractItemModel *m = grid()->model();
        QItemSelectionModel *sel = grid()->selectionModel();
        // Selects a block of rows 1 to 2 and columns 2 to 3, then adds the single cell (4, 4).
        sel->select(QItemSelection(m->index(1, 2), m->index(2, 3)),
                    QItemSelectionModel::ClearAndSelect);
        sel->select(m->index(4, 4), QItemSelectionModel::Select);
        grid()->setFocus();
        // Cleared first so a stale clipboard text cannot satisfy the comparison.
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(grid(), Qt::Key_C, Qt::ControlModifier);
        auto cell = [m](int r, int c) { return m->index(r, c).data().toString(); };
        // Only rows with a selected cell are copied, spanning columns 2 to 4 with unselected cells
        // left empty: row 1 gives its cells in columns 2 and 3 followed by a tab and a newline,
        // row 2 likewise, row 3 is skipped, and row 4 gives two tabs, its column 4 text and a
        // newline.
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 cell(1, 2) + '\t' + cell(1, 3) + "\t\n" + cell(2, 2) + '\t' + cell(2, 3)
                     + "\t\n\t\t" + cell(4, 4) + '\n');
    }
};

int main(int argc, char **argv)
{
    // Created before the test object because initTestCase reaches the application through
    // Application::instance().
    kv::Application app(argc, argv);
    TestStudentGrid test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_studentgrid.moc"
