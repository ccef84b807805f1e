/*
 * Qt Test cases for the report engine: bracketed expressions expanded against a scope, layouts
 * loaded from files, inline XML or the built-in set, prepared over fake or in-memory tables, and
 * the prepared report's text dump compared with golden files. Datasets are created under a
 * UserName before PrepareReport and are never passed to the Report, so the report reaches them by
 * alias alone. The anonymous-namespace helpers locate test data, build student rows, supply a
 * fixed expression scope and do the golden comparison that most preparing tests end with.
 */
#include "datasource.h"
#include "fakedata.h"
#include "field.h"
#include "memtable.h"
#include "memtablelink.h"
#include "kverror.h"
#include "report.h"
#include "reportdataset.h"
#include "reportengine.h"
#include "expression.h"

#include <QFile>
#include <QtTest>

using namespace kv;

namespace {

// QFINDTESTDATA looks under the source and build directories and yields an empty string with a
// warning when the file is absent.
QString dataPath(const QString &name)
{
    return QFINDTESTDATA(QStringLiteral("data/") + name);
}

/// Compares a prepared report's text list with a golden file kept beside the tests.
/// KV_UPDATE_GOLDEN=1 rewrites the golden file instead.
void compareGolden(const QString &actual, const QString &goldenName)
{
    // Golden files are expected in the directory that holds roster.fr3, so this lookup depends on
    // roster.fr3 existing.
    const QString path = QFileInfo(dataPath(QStringLiteral("roster.fr3"))).absolutePath()
                         + QLatin1Char('/') + goldenName;
    // Any nonzero integer rewrites the golden file and returns without comparing, so the test
    // passes; unset or non-numeric values read as 0 and compare.
    if (qEnvironmentVariableIntValue("KV_UPDATE_GOLDEN")) {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(actual.toUtf8());
        return;
    }
    QFile in(path);
    QVERIFY2(in.open(QIODevice::ReadOnly), qPrintable(path));
    const QString expected = QString::fromUtf8(in.readAll());
    // Before QCOMPARE, report the first differing line (1-based) so a mismatch in a long dump can
    // be found; value(i) yields an empty string past the shorter list's end.
    if (actual != expected) {
        const QStringList a = actual.split(u'\n'), e = expected.split(u'\n');
        for (qsizetype i = 0; i < std::max(a.size(), e.size()); ++i) {
            if (a.value(i) != e.value(i)) {
                qWarning().noquote() << "line" << i + 1 << "\n actual:  " << a.value(i)
                                     << "\n expected:" << e.value(i);
                break;
            }
        }
    }
    QCOMPARE(actual, expected);
}

// Row i gets name 学生i, 男 for odd i and 女 for even i, and the same school; students(3) gives 学生1/男,
// 学生2/女, 学生3/男.
std::shared_ptr<FakeTable> students(int count)
{
    std::vector<QVariantList> rows;
    for (int i = 1; i <= count; ++i)
        rows.push_back({QStringLiteral("学生%1").arg(i), i % 2 ? QStringLiteral("男")
                                                               : QStringLiteral("女"),
                        QStringLiteral("第一中学")});
    return std::make_shared<FakeTable>(
        QStringList{QStringLiteral("NAME"), QStringLiteral("GENDER"), QStringLiteral("SCHOOL")},
        rows);
}

/// A scope with a fixed field table and page number for expression cases.
class Scope : public ExpressionScope
{
public:
    // The alias match ignores case but the field name must be exactly NAME; every other pair
    // yields an empty string, which the "unknown alias empty" and "DS" rows rely on.
    QString fieldText(const QString &alias, const QString &field) const override
    {
        return alias.compare(QLatin1String("ds"), Qt::CaseInsensitive) == 0
                       && field == QLatin1String("NAME")
                   ? QStringLiteral("张三")
                   : QString();
    }
    // Only Page# is defined; nullopt marks every other name as unknown.
    std::optional<QString> variable(const QString &name) const override
    {
        if (name == QLatin1String("Page#"))
            return QStringLiteral("3");
        return std::nullopt;
    }
};

} // namespace

class TestReportEngine : public QObject
{
    Q_OBJECT
private slots:
    void expressions_data();
    void expressions();
    void badExpression();
    void goldenRosterColumnsAndPages();
    void goldenMasterDetail();
    void walkMovesCursorAndRunsAfterScroll();
    void currentRecordOnlyLeavesCursor();
    void aliasLookup();
    void tallBandDoesNotLoop();
    void memTableAndDataSource();
    void builtInLayouts_data();
    void builtInLayouts();
    void designLayoutStacksBands();
};

// Rows cover bare, angle-wrapped and paren-wrapped fields, unquoted field names and page
// variables. An unclosed bracket stays literal. A ] inside a quoted field name does not end the
// expression, so [ds."A]B"] expands to empty and leaves "x".
void TestReportEngine::expressions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "姓名：" << "姓名：";
    QTest::newRow("field") << R"([ds."NAME"])" << "张三";
    QTest::newRow("angle") << R"([<ds."NAME">])" << "张三";
    QTest::newRow("paren angle mixed") << R"(（[(<DS."NAME">)] ）)" << "（张三 ）";
    QTest::newRow("unquoted field") << "[ds.NAME]" << "张三";
    QTest::newRow("unknown alias empty") << R"(a[none."X"]b)" << "ab";
    QTest::newRow("page") << "第 [Page#]页" << "第 3页";
    QTest::newRow("page angle") << "第[<Page#>]页" << "第3页";
    QTest::newRow("two") << R"([ds."NAME"]/[Page#])" << "张三/3";
    QTest::newRow("unclosed bracket kept") << "a [b" << "a [b";
    QTest::newRow("bracket in quoted field") << R"([ds."A]B"]x)" << "x";
}

void TestReportEngine::expressions()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(expandText(text, Scope()), expected);
}

// A malformed expression must throw Error, and its message must quote the whole bracketed source.
void TestReportEngine::badExpression()
{
    try {
        expandText(QStringLiteral("[1 +* 2]"), Scope());
        QFAIL("no error");
    } catch (const Error &e) {
        QVERIFY(e.message().contains(QStringLiteral("[1 +* 2]")));
    }
}

// Eleven students over roster.fr3 must fill exactly two prepared pages and load without recording
// an error.
void TestReportEngine::goldenRosterColumnsAndPages()
{
    ReportDataset ds;
    ds.UserName = QStringLiteral("students");
    const auto table = students(11);
    ds.setLink(table);
    Report report;
    QVERIFY(report.LoadFromFile(dataPath(QStringLiteral("roster.fr3"))));
    QVERIFY(report.lastLoadError().isEmpty());
    report.PrepareReport(true);
    QCOMPARE(report.preparedReport().pages.size(), size_t(2));
    compareGolden(report.preparedReport().dump(), QStringLiteral("roster.golden.txt"));
}

void TestReportEngine::goldenMasterDetail()
{
    ReportDataset schools, rooms;
    schools.UserName = QStringLiteral("schools");
    rooms.UserName = QStringLiteral("rooms");
    // The second CODE value is an int rather than a string, so one column mixes types.
    schools.setLink(std::make_shared<FakeTable>(
        QStringList{QStringLiteral("NAME"), QStringLiteral("CODE")},
        std::vector<QVariantList>{{QStringLiteral("一中"), QStringLiteral("S1")},
                                  {QStringLiteral("二中"), 2}}));
    rooms.setLink(std::make_shared<FakeTable>(
        QStringList{QStringLiteral("ROOM")},
        std::vector<QVariantList>{{QStringLiteral("101")}, {QStringLiteral("102")}}));
    Report report;
    report.LoadFromFile(dataPath(QStringLiteral("masterdetail.fr3")));
    report.PrepareReport();
    compareGolden(report.preparedReport().dump(), QStringLiteral("masterdetail.golden.txt"));
}

void TestReportEngine::walkMovesCursorAndRunsAfterScroll()
{
    ReportDataset ds;
    ds.UserName = QStringLiteral("students");
    // Only NAME has values in these rows. The trailing false builds the table closed, as the opens
    // check below shows.
    const auto table = std::make_shared<FakeTable>(
        QStringList{QStringLiteral("NAME"), QStringLiteral("GENDER"), QStringLiteral("SCHOOL")},
        std::vector<QVariantList>{{QStringLiteral("a")}, {QStringLiteral("b")},
                                  {QStringLiteral("c")}},
        false);
    ds.setLink(table);
    Report report;
    report.LoadFromFile(dataPath(QStringLiteral("roster.fr3")));
    report.PrepareReport();
    // opens counts Open calls; afterScroll records the NAME of each row the cursor reaches.
    QCOMPARE(table->opens, 1); // a closed table is opened
    QCOMPARE(table->afterScroll, QStringList({"a", "b", "c"}));
    QVERIFY(table->isOpen()); // and stays open
    QVERIFY(table->eof());    // where the walk ended

    // Preparing again walks again from the first row.
    table->afterScroll.clear();
    // The table is still open at Eof, so no second Open happens, yet the walk restarts at the
    // first row.
    report.PrepareReport();
    QCOMPARE(table->afterScroll, QStringList({"a", "b", "c"}));
    QCOMPARE(table->opens, 1);
}

void TestReportEngine::currentRecordOnlyLeavesCursor()
{
    ReportDataset ds;
    ds.UserName = QStringLiteral("students");
    const auto table = students(5);
    // Position 3 is the fourth row, 学生4, which the dump check below expects.
    table->setPosition(3);
    ds.setLink(table);
    Report report;
    report.LoadFromFile(dataPath(QStringLiteral("roster.fr3")));
    // With currentRecordOnly the third band of the first page prints only the row under the
    // cursor, without moving it or firing after-scroll.
    report.layout().pages[0].bands[2].currentRecordOnly = true;
    report.PrepareReport();
    QCOMPARE(table->position(), 3);
    QVERIFY(table->afterScroll.isEmpty());
    QVERIFY(report.preparedReport().dump().contains(QStringLiteral("\"学生4\"")));
}

void TestReportEngine::aliasLookup()
{
    Report mine, other;
    ReportDataset privateToOther, first, second;
    // privateToOther is owned by other and declared before first, so a search from other meets it
    // first while a search from mine skips it and reaches first.
    privateToOther.UserName = QStringLiteral("zkz");
    privateToOther.setOwnerReport(&other);
    first.UserName = QStringLiteral("ZKZ");
    second.UserName = QStringLiteral("zkz");
    ReportDataset privateToMine;
    privateToMine.UserName = QStringLiteral("jlxsds");
    privateToMine.setOwnerReport(&mine);

    // Case ignored, first match taken, another report's private dataset skipped.
    QCOMPARE(ReportDataset::find(QStringLiteral("Zkz"), &mine), &first);
    QCOMPARE(ReportDataset::find(QStringLiteral("zkz"), &other), &privateToOther);
    QCOMPARE(ReportDataset::find(QStringLiteral("JLXSDS"), &mine), &privateToMine);
    QCOMPARE(ReportDataset::find(QStringLiteral("jlxsds"), &other), nullptr);
    QCOMPARE(ReportDataset::find(QStringLiteral("nosuch"), &mine), nullptr);

    // Two aliases on one table read the same rows and the same current record.
    ReportDataset zkz, jlxsds;
    const auto table = students(2);
    zkz.UserName = QStringLiteral("zkz2");
    jlxsds.UserName = QStringLiteral("jlxsds2");
    zkz.setLink(table);
    jlxsds.setLink(table);
    Report report;
    // The band names its dataset ZKZ2 and the text reads JLXSDS2, so both lookups are
    // case-insensitive. Both aliases share one table cursor, so each row prints its name twice.
    report.loadFromXml(R"(<report><page>
        <band type="masterData" height="10" dataset="ZKZ2">
          <text width="50" height="10">[zkz2."NAME"]=[JLXSDS2."NAME"]</text></band>
        </page></report>)");
    report.PrepareReport();
    const QString dump = report.preparedReport().dump();
    QVERIFY(dump.contains(QStringLiteral("\"学生1=学生1\"")));
    QVERIFY(dump.contains(QStringLiteral("\"学生2=学生2\"")));
}

// A 100-high band cannot fit on a 50-high page; two rows must yield exactly two pages rather than
// endless new pages.
void TestReportEngine::tallBandDoesNotLoop()
{
    Report report;
    report.loadFromXml(R"(<report><page paper="256" width="50" height="50">
        <band type="pageFooter" height="5"/>
        <band type="masterData" height="100" rowCount="2"><line width="10" height="0"/></band>
        </page></report>)");
    report.PrepareReport();
    QCOMPARE(report.preparedReport().pages.size(), size_t(2));
}

void TestReportEngine::memTableAndDataSource()
{
    MemTable table;
    // The numbers are field sizes passed with the string type.
    table.FieldDefs().add(QStringLiteral("NAME"), ft_String, 20);
    table.FieldDefs().add(QStringLiteral("GENDER"), ft_String, 2);
    table.Open();
    for (const char *name : {"甲", "乙", "丙"}) {
        table.Append();
        table.FieldByName(QStringLiteral("NAME"))->setAsString(QString::fromUtf8(name));
        table.Post();
    }
    // The handler is installed only after the appends and setRecNo, so the filling steps are not
    // recorded.
    table.setRecNo(2);
    QStringList scrolled;
    // scrolled collects the current NAME each time the cursor moves.
    table.AfterScroll = [&](MemTable &t) { scrolled << t.FieldByName("NAME")->asString(); };

    DataSource source, unbound;
    source.setDataSet(&table);
    ReportDataset byTable, bySource, byNothing;
    byTable.UserName = QStringLiteral("students");
    bindReportDataset(byTable, &table);
    bySource.UserName = QStringLiteral("viasource");
    // byTable binds the table directly, bySource goes through a DataSource, and byNothing uses a
    // DataSource with no dataset.
    bindReportDataset(bySource, &source);
    byNothing.UserName = QStringLiteral("qxds");
    bindReportDataset(byNothing, &unbound);

    Report report;
    report.loadFromXml(R"(<report><page>
        <band type="masterData" name="A" height="10" dataset="students">
          <text name="T" width="50" height="10">[students."NAME"][students."NOFIELD"]</text></band>
        <band type="masterData" name="B" height="10" dataset="viasource">
          <text name="T" width="50" height="10">[viasource."NAME"]</text></band>
        <band type="masterData" name="C" height="10" dataset="qxds">
          <text name="T" width="50" height="10">[qxds."NAME"]</text></band>
        </page></report>)");
    report.PrepareReport();
    // Each walk moves the table's own cursor; its after-scroll reaction runs at every step,
    // the last Next (which only sets Eof) included.
    QCOMPARE(scrolled, QStringList({"甲", "乙", "丙", "丙", "甲", "乙", "丙", "丙"}));
    QVERIFY(table.Active());
    QVERIFY(table.Eof());
    const QString dump = report.preparedReport().dump();
    // One text object per printed row: three for A and B, none for C because its source has no
    // dataset. [students."NOFIELD"] expands to nothing.
    QCOMPARE(dump.count(QStringLiteral("  A text")), 3);
    QCOMPARE(dump.count(QStringLiteral("  B text")), 3);
    QCOMPARE(dump.count(QStringLiteral("  C text")), 0);
    QVERIFY(dump.contains(QStringLiteral("\"丙\"")));
}

// One data row per built-in layout name, so each layout is prepared and checked on its own.
void TestReportEngine::builtInLayouts_data()
{
    QTest::addColumn<QString>("name");
    for (const QString &name : Report::builtInLayouts())
        QTest::newRow(qPrintable(name)) << name;
}

void TestReportEngine::builtInLayouts()
{
    // The window's datasets with a few rows; "schooltb" and "groupinfotb" are not the
    // window's, so the hand-over sheet's bands on them print no rows.
    QFETCH(QString, name);
    ReportDataset xx, jcs, jlxs, xsmc;
    xx.UserName = QStringLiteral("xxdataset");
    jcs.UserName = QStringLiteral("jcsds");
    jlxs.UserName = QStringLiteral("jlxsds");
    xsmc.UserName = QStringLiteral("xsmcds");
    xx.setLink(std::make_shared<FakeTable>(
        QStringList{"data_id", "xxbh"},
        std::vector<QVariantList>{{QStringLiteral("650100123"), QStringLiteral("XX0042")}}));
    jcs.setLink(std::make_shared<FakeTable>(
        QStringList{"KSNAME", "usr", "XXNAME"},
        std::vector<QVariantList>{{QStringLiteral("第一考场"), QStringLiteral("u101"),
                                   QStringLiteral("第一中学")}}));
    // Seventy rows: the class cycles by i % 3 + 1 (i = 1 gives 2班), STDENT_NO is zero-padded to
    // four digits (i = 7 gives S0007) and ORDERBY holds i as an int.
    std::vector<QVariantList> rows;
    for (int i = 1; i <= 70; ++i)
        rows.push_back({QStringLiteral("%1班").arg(i % 3 + 1), QStringLiteral("学生%1").arg(i),
                        i % 2 ? QStringLiteral("男") : QStringLiteral("女"),
                        QStringLiteral("第一考场"), QStringLiteral("S%1").arg(i, 4, 10, QChar(u'0')),
                        i});
    jlxs.setLink(std::make_shared<FakeTable>(
        QStringList{"STDENT_CLASS1", "NAME", "GENDER", "MONITORNAME", "STDENT_NO", "ORDERBY"},
        rows));

    Report report;
    // Nothing is loaded from disk; the layout is chosen from the built-in set by name.
    report.loadBuiltInLayout(name);
    report.PrepareReport();
    compareGolden(report.preparedReport().dump(),
                  QStringLiteral("builtin-%1.golden.txt").arg(name));
}

// The design view of page 0 must list four bands, with Room nested one level under the school
// band; page 1 must yield none.
void TestReportEngine::designLayoutStacksBands()
{
    Report report;
    report.LoadFromFile(dataPath(QStringLiteral("masterdetail.fr3")));
    const DesignLayout d = designLayout(report.layout(), 0);
    QCOMPARE(d.bands.size(), size_t(4));
    QCOMPARE(d.bands[1].band->name, QStringLiteral("Room"));
    QCOMPARE(d.bands[1].depth, 1);
    QCOMPARE(d.bands[1].rect.top(), 30.0); // under the 20 mm school band, from the 10 mm margin
    QVERIFY(d.page.objects[0].text.contains(QStringLiteral("schools.\"NAME\"")));
    QCOMPARE(designLayout(report.layout(), 1).bands.size(), size_t(0));
}

// QTEST_GUILESS_MAIN runs the suite under a QCoreApplication. The .moc include is needed because
// the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestReportEngine)
#include "tst_reportengine.moc"
