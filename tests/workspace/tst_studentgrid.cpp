#include "application.h"
#include "dbgrid.h"
#include "gridfinder.h"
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
#include <QLineEdit>
#include <QTest>

using namespace kv;

/// The student grid as the office works with it: sorting by a column title, searching,
/// choosing a class or room, reading whole numbers, copying cells.
class TestStudentGrid : public QObject
{
    Q_OBJECT

    std::unique_ptr<DemoService> m_service;
    std::unique_ptr<RtcClientModule> m_client;
    RecordingPrompter m_prompter;
    SchoolSession m_session{QStringLiteral("10001"), QString(), QStringLiteral("2")};
    std::unique_ptr<Txsxxform> m_form;

    DBGrid *grid() const { return m_form->DBGrid3; }

    /// The texts of a grid column, top to bottom.
    QStringList column(int c) const
    {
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
            if (c.unicode() < 0x80) {
                QTest::keyClicks(w, QString(c));
            } else {
                QInputMethodEvent commit;
                commit.setCommitString(QString(c));
                QApplication::sendEvent(w, &commit);
            }
        }
    }
    void clickTitle(int c)
    {
        QHeaderView *header = grid()->horizontalHeader();
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(c) + 10, 5));
    }

private slots:
    void initTestCase()
    {
        m_service = std::make_unique<DemoService>(QStringLiteral("off"));
        m_client = std::make_unique<RtcClientModule>(m_service->client());
        Application::instance()->setPrompter(&m_prompter);
    }

    void init()
    {
        m_prompter = {};
        m_form = std::make_unique<Txsxxform>(m_client.get(), m_session);
        m_form->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
        QVERIFY2(m_prompter.errors.isEmpty(), qPrintable(m_prompter.errors.join('\n')));
        QCOMPARE(grid()->model()->rowCount(), 46);
    }

    void cleanup() { m_form.reset(); }

    void cleanupTestCase()
    {
        m_client.reset();
        m_service.reset();
        Application::instance()->setPrompter(nullptr);
    }

    void titleClickSortsTheTableItself()
    {
        QAbstractItemModelTester tester(grid()->model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        const QStringList loaded = tableColumn(QStringLiteral("KH"));
        clickTitle(3); // 准考证号
        QStringList ascending = loaded;
        ascending.sort();
        QCOMPARE(tableColumn(QStringLiteral("KH")), ascending); // the table, not a copy
        QCOMPARE(column(3), ascending);
        QCOMPARE(grid()->horizontalHeader()->sortIndicatorSection(), 3);
        QCOMPARE(grid()->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
        clickTitle(3);
        QStringList descending = ascending;
        std::reverse(descending.begin(), descending.end());
        QCOMPARE(tableColumn(QStringLiteral("KH")), descending);
        QCOMPARE(column(3), descending);
        QCOMPARE(grid()->sortOrder(), Qt::DescendingOrder);
        clickTitle(2); // another column starts ascending
        QCOMPARE(grid()->sortOrder(), Qt::AscendingOrder);
        QCOMPARE(grid()->sortColumn(), 2);
        // A new load shows the query's order and no sort mark.
        m_form->xxxx->First();
        QCOMPARE(tableColumn(QStringLiteral("KH")), loaded);
        QCOMPARE(grid()->sortColumn(), -1);
        QVERIFY(!grid()->horizontalHeader()->isSortIndicatorShown());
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
        type(search, name.left(1));
        QStringList expected;
        for (const QString &n : names) {
            if (n.contains(name.left(1)))
                expected << n;
        }
        QCOMPARE(column(2), expected);
        type(search, name.mid(1));
        QVERIFY(column(2).contains(name));
        QVERIFY(column(2).size() < 46);
        QCOMPARE(m_form->kbmMemSQL1->RecordCount(), 46); // the table keeps every student

        // By ticket number and by student number (any letter case).
        search->clear();
        QCOMPARE(grid()->model()->rowCount(), 46);
        QTest::keyClicks(search, tickets.at(12));
        QCOMPARE(column(3), QStringList{tickets.at(12)});
        search->clear();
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
        QCOMPARE(classes->itemText(0), QStringLiteral("全部班级"));
        QStringList classNames = tableColumn(QStringLiteral("STDENT_CLASS1"));
        classNames.removeDuplicates();
        classNames.sort();
        QStringList offered;
        for (int i = 1; i < classes->count(); ++i)
            offered << classes->itemText(i);
        QCOMPARE(offered, classNames);

        classes->setCurrentIndex(2);
        const QString chosen = classes->currentText();
        const int inClass = int(tableColumn(QStringLiteral("STDENT_CLASS1")).count(chosen));
        QCOMPARE(grid()->model()->rowCount(), inClass);
        for (const QString &c : column(1))
            QCOMPARE(c, chosen);

        // Class and room together.
        rooms->setCurrentIndex(1);
        const QString room = rooms->currentText();
        int both = 0;
        for (int r = 0; r < m_form->kbmMemSQL1->RecordCount(); ++r) {
            MemTable::RowScope row(*m_form->kbmMemSQL1, r);
            both += m_form->kbmMemSQL1->FieldByName(QStringLiteral("STDENT_CLASS1"))->asString()
                    == chosen
                && m_form->kbmMemSQL1->FieldByName(QStringLiteral("MONITORNUM"))->asString()
                    == room;
        }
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
        QCOMPARE(grid()->columnWidth(4) >= 125, true); // never narrower than the layout
    }

    void ctrlCCopiesTheSelectedCells()
    {
        QAbstractItemModel *m = grid()->model();
        QItemSelectionModel *sel = grid()->selectionModel();
        sel->select(QItemSelection(m->index(1, 2), m->index(2, 3)),
                    QItemSelectionModel::ClearAndSelect);
        sel->select(m->index(4, 4), QItemSelectionModel::Select);
        grid()->setFocus();
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(grid(), Qt::Key_C, Qt::ControlModifier);
        auto cell = [m](int r, int c) { return m->index(r, c).data().toString(); };
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 cell(1, 2) + '\t' + cell(1, 3) + "\t\n" + cell(2, 2) + '\t' + cell(2, 3)
                     + "\t\n\t\t" + cell(4, 4) + '\n');
    }
};

int main(int argc, char **argv)
{
    kv::Application app(argc, argv);
    TestStudentGrid test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_studentgrid.moc"
