/*
 * Tests how report templates are read, written and loaded. readTemplate turns file bytes into a
 * ReportTemplate and writeTemplate turns it back into bytes. The tests check every element of a
 * sample file, check that writing a read template twice gives the same bytes and the same object
 * rectangles, and check that malformed input throws an Error whose message carries a line number.
 * Report-level tests go through LoadFromFile and saveToFile. They check that a missing or broken
 * file leaves the component empty with default print options, and that a path joined with "\\" in
 * another letter case still finds the file on disk.
 */
#include "kverror.h"
#include "prompter.h"
#include "report.h"
#include "templatefile.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace kv;

namespace {

// QFINDTESTDATA searches next to the test source and binary. If the file is not found it gives an
// empty string, and readFile then yields an empty array.
QString dataPath(const QString &name)
{
    return QFINDTESTDATA(QStringLiteral("data/") + name);
}

// A file that cannot be opened and an empty file both give an empty array, so the caller cannot
// tell them apart.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // QVERIFY here only returns from this helper on failure. The calling test goes on and fails
    // later on the file's content.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Answers no to every question and records the text of each error shown. A test can then count the
// errors and compare their wording with no dialog on screen.
class RecordingPrompter : public Prompter
{
public:
    bool askYesNo(const QString &, const QString &) override { return false; }
    void showError(const QString &, const QString &text) override { errors << text; }
    QStringList errors;
};

} // namespace

class TestTemplateFile : public QObject
{
    Q_OBJECT
private slots:
    void readsEveryElement();
    void roundTrip_data();
    void roundTrip();
    void strictErrors_data();
    void strictErrors();
    void loadResetsEverything();
    void invalidFileLeavesComponentEmpty();
    void saveWritesPrintOptionsBack();
    void windowsStylePath();
    void awkwardTextSurvivesSave();
};

void TestTemplateFile::readsEveryElement()
{
    // allelements.fr3 is built so that each assertion below hits a different element or attribute
    // kind. The indices used later depend on its band and object order.
    const ReportTemplate t = readTemplate(readFile(dataPath(QStringLiteral("allelements.fr3"))));
    QCOMPARE(t.printOptions.Printer, QStringLiteral("PDF"));
    QCOMPARE(t.printOptions.Copies, 2);
    QCOMPARE(t.printOptions.collate, false);
    QCOMPARE(t.datasets, QStringList({"xxdataset", "jcsds"}));
    QCOMPARE(t.variables.value(0).second, QStringLiteral("质量监测"));
    QCOMPARE(t.styles.size(), size_t(2));
    QCOMPARE(t.script, QStringLiteral("begin end."));
    const ReportPage &p = t.pages.at(0);
    QCOMPARE(p.paperSize(), QSizeF(270, 140));
    QCOMPARE(p.columns, 2);
    QCOMPARE(p.duplex, ReportPage::Duplex::Vertical);
    QCOMPARE(p.bands.size(), size_t(5));

    // A style is the base of its texts; the text's own attributes win.
    const auto &title = static_cast<const TextObject &>(*p.bands[0].objects[0]);
    QCOMPARE(title.font.family, QStringLiteral("黑体"));
    QCOMPARE(title.font.size, 14.25);
    QVERIFY(title.font.bold);
    QCOMPARE(title.fill, QColor(0x33, 0x66, 0x99));
    QVERIFY(title.frame.left && title.frame.right);
    const auto &plain = static_cast<const TextObject &>(*p.bands[0].objects[1]);
    QVERIFY(!plain.font.bold);
    QVERIFY(plain.frame.left && plain.frame.bottom && !plain.frame.top);
    QVERIFY(!plain.allowExpressions && !plain.wordWrap);

    const ReportBand &master = p.bands[2];
    QCOMPARE(master.dataset, QStringLiteral("xxdataset"));
    // The casts assume that the master band holds the picture first and the barcode second.
    // Reordering the objects in the data file would make these casts read the wrong type.
    const auto &pic = static_cast<const PictureObject &>(*master.objects[0]);
    QCOMPARE(pic.image.size(), QSize(8, 8));
    const auto &qr = static_cast<const BarcodeObject &>(*master.objects[1]);
    QVERIFY(qr.isQr());
    QCOMPARE(qr.errorLevel, QStringLiteral("H"));
    QCOMPARE(qr.quietZone, 2);
    // The master band owns exactly one nested detail band, read with its currentRecordOnly flag
    // set.
    QCOMPARE(master.details.size(), size_t(1));
    QVERIFY(master.details[0].currentRecordOnly);
    QCOMPARE(p.bands[3].rowCount, 3);
}

void TestTemplateFile::roundTrip_data()
{
    QTest::addColumn<QString>("path");
    // Covers the three sample files and every built-in layout, which is read from the Qt resource
    // path under :/kv/report/layouts/.
    for (const char *f : {"allelements.fr3", "roster.fr3", "masterdetail.fr3"})
        QTest::newRow(f) << dataPath(QString::fromLatin1(f));
    for (const QString &name : Report::builtInLayouts())
        QTest::newRow(qPrintable(name)) << QStringLiteral(":/kv/report/layouts/%1.fr3").arg(name);
}

void TestTemplateFile::roundTrip()
{
    QFETCH(QString, path);
    const ReportTemplate first = readTemplate(readFile(path));
    // The first write is compared with the second write, not with the source file, because the
    // source may be formatted differently. Once written, the form must be stable:
    // write(read(write(t))) equals write(t).
    const QByteArray written = writeTemplate(first);
    const ReportTemplate second = readTemplate(written);
    QCOMPARE(QString::fromUtf8(writeTemplate(second)), QString::fromUtf8(written));
    // Nothing was dropped on the way: the same objects in the same places.
    QCOMPARE(second.pages.size(), first.pages.size());
    // Byte equality alone would not catch an object that both writes drop. Counting bands and
    // objects and comparing each rect against the first read does catch it.
    for (size_t i = 0; i < first.pages.size(); ++i) {
        QCOMPARE(second.pages[i].bands.size(), first.pages[i].bands.size());
        for (size_t b = 0; b < first.pages[i].bands.size(); ++b) {
            const ReportBand &x = first.pages[i].bands[b], &y = second.pages[i].bands[b];
            QCOMPARE(y.objects.size(), x.objects.size());
            for (size_t o = 0; o < x.objects.size(); ++o)
                QCOMPARE(y.objects[o]->rect, x.objects[o]->rect);
        }
    }
}

void TestTemplateFile::strictErrors_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("fragment");
    // Each row pairs broken input with a fragment that the message must contain. For XML syntax
    // errors (binary data, empty input, a second root) only the line number is checked.
    QTest::newRow("not xml") << QByteArray("PK\x03\x04 binary") << "line 1";
    QTest::newRow("empty") << QByteArray() << "line 1";
    QTest::newRow("other root") << QByteArray("<TfrxReport/>") << "not <report>";
    QTest::newRow("unclosed") << QByteArray("<report><page>") << "line";
    QTest::newRow("unknown element") << QByteArray("<report><memo/></report>")
                                     << "unknown element <memo>";
    QTest::newRow("unknown attribute") << QByteArray("<report><page colour=\"1\"/></report>")
                                       << "unknown attribute \"colour\"";
    QTest::newRow("bad number") << QByteArray("<report><page left=\"ten\"/></report>")
                                << "\"left\"";
    QTest::newRow("custom paper without size") << QByteArray("<report><page paper=\"256\"/>"
                                                             "</report>")
                                               << "custom paper";
    QTest::newRow("band without height")
        << QByteArray("<report><page><band type=\"masterData\"/></page></report>") << "height";
    QTest::newRow("bad band type")
        << QByteArray("<report><page><band type=\"summary\" height=\"1\"/></page></report>")
        << "\"type\"";
    QTest::newRow("master inside master")
        << QByteArray("<report><page><band type=\"masterData\" height=\"1\">"
                      "<band type=\"masterData\" height=\"1\"/></band></page></report>")
        << "detail band";
    QTest::newRow("unknown style")
        << QByteArray("<report><page><band type=\"pageHeader\" height=\"1\">"
                      "<text style=\"Nope\">x</text></band></page></report>")
        << "unknown style";
    QTest::newRow("bad picture")
        << QByteArray("<report><page><band type=\"pageHeader\" height=\"1\">"
                      "<picture>bm90IGFuIGltYWdl</picture></band></page></report>")
        << "not a readable";
    QTest::newRow("bad barcode type")
        << QByteArray("<report><page><band type=\"pageHeader\" height=\"1\">"
                      "<barcode type=\"pdf417\">x</barcode></band></page></report>")
        << "\"type\"";
    QTest::newRow("margins too wide")
        << QByteArray("<report><page left=\"150\" right=\"150\"/></report>") << "margins";
    QTest::newRow("zero copies")
        << QByteArray("<report><printOptions copies=\"0\"/></report>") << "copies";
    // The 5000 nested detail bands are never closed. The reader must stop at its depth limit and
    // report "too deeply" before it reaches the end of the input, where it would otherwise report
    // an unclosed element.
    QByteArray deep = "<report><page><band type=\"masterData\" height=\"1\">";
    for (int i = 0; i < 5000; ++i)
        deep += "<band type=\"detailData\" height=\"1\">";
    QTest::newRow("nested too deeply") << deep << "too deeply";
    QTest::newRow("text after root") << QByteArray("<report/><report/>") << "line 1";
}

void TestTemplateFile::strictErrors()
{
    QFETCH(QByteArray, xml);
    QFETCH(QString, fragment);
    // If readTemplate returns normally, the row fails as "accepted". Only an Error is caught, so
    // any other exception type also fails the test.
    try {
        readTemplate(xml);
        QFAIL("accepted");
    } catch (const Error &e) {
        // Every rejection, whatever its cause, must start with the same prefix that includes a
        // line number.
        QVERIFY2(e.message().startsWith(QStringLiteral("Invalid report template (line")),
                 qPrintable(e.message()));
        QVERIFY2(e.message().contains(fragment), qPrintable(e.message()));
    }
}

void TestTemplateFile::loadResetsEverything()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("zkzmn.fr3"));
    // The test works on a copy so that it can delete the file later without touching the test
    // data.
    QVERIFY(QFile::copy(dataPath(QStringLiteral("allelements.fr3")), path));

    Report report;
    // A built-in layout is loaded first so that the later failing load has pages, print options
    // and a prepared report to clear.
    report.loadBuiltInLayout(QStringLiteral("jlmcprt"));
    QVERIFY(!report.layout().pages.empty());
    QVERIFY(report.LoadFromFile(path));
    QCOMPARE(report.PrintOptions.Copies, 2);
    // Changing a print option and preparing pages makes the reset after the failed load
    // observable.
    report.PrintOptions.Printer = QStringLiteral("Other");
    report.PrepareReport();
    QVERIFY(!report.preparedReport().pages.empty());

    // The file is deleted: the next load empties the component and resets its options.
    QVERIFY(QFile::remove(path));
    // With false, a missing file is reported by the return value. With true (below), the same case
    // throws Error instead.
    QVERIFY(!report.LoadFromFile(path, false));
    QVERIFY(report.layout().pages.empty());
    QVERIFY(report.layout().datasets.isEmpty());
    QVERIFY(report.layout().styles.empty());
    QVERIFY(report.layout().variables.isEmpty());
    QVERIFY(report.layout().script.isEmpty());
    // The reset must restore default-constructed options, and those defaults have collate and
    // showDialog switched on.
    QCOMPARE(report.PrintOptions, ReportPrintOptions());
    QVERIFY(report.PrintOptions.collate && report.PrintOptions.showDialog);
    QVERIFY(report.preparedReport().pages.empty());
    // Preparing an empty layout produces no pages rather than failing.
    report.PrepareReport();
    QVERIFY(report.preparedReport().pages.empty());

    QVERIFY_THROWS_EXCEPTION(Error, report.LoadFromFile(path, true));
}

void TestTemplateFile::invalidFileLeavesComponentEmpty()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("broken.fr3"));
    writeFile(path, "<report><page><band type=\"masterData\"></page></report>");
    RecordingPrompter prompter;
    Report report;
    report.setPrompter(&prompter);
    report.loadBuiltInLayout(QStringLiteral("frxrprt1"));
    // LoadFromFile returns true because the file exists, even though its content is rejected. The
    // error is shown once through the prompter and kept, with the same text, in lastLoadError.
    QVERIFY(report.LoadFromFile(path)); // the file existed
    QVERIFY(report.layout().pages.empty());
    QCOMPARE(prompter.errors.size(), 1);
    QCOMPARE(prompter.errors.first(), report.lastLoadError());
    QVERIFY(report.lastLoadError().contains(QStringLiteral("line 1")));

    // The next load that finds a good file works normally.
    QVERIFY(report.LoadFromFile(dataPath(QStringLiteral("roster.fr3"))));
    // A successful load clears the previous load error.
    QVERIFY(report.lastLoadError().isEmpty());
    QCOMPARE(report.layout().pages.size(), size_t(1));
}

void TestTemplateFile::saveWritesPrintOptionsBack()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("saved.fr3"));
    Report report;
    report.LoadFromFile(dataPath(QStringLiteral("roster.fr3")));
    report.PrintOptions.showDialog = false;
    // layout() gives non-const access here, so the test edits the first text of roster.fr3 in
    // place before saving.
    auto &text = static_cast<TextObject &>(*report.layout().pages[0].bands[0].objects[0]);
    text.text = QStringLiteral("改过的标题");
    report.saveToFile(path);
    // A successful save makes the saved path the component's file name.
    QCOMPARE(report.fileName(), path);

    Report again;
    QVERIFY(again.LoadFromFile(path));
    QVERIFY(!again.PrintOptions.showDialog);
    QCOMPARE(static_cast<const TextObject &>(*again.layout().pages[0].bands[0].objects[0]).text,
             QStringLiteral("改过的标题"));
    // Reloading the saved file must give exactly the XML of the component that saved it.
    QCOMPARE(again.toXml(), report.toXml());

    // Saving into a folder that does not exist throws rather than returning a status.
    QVERIFY_THROWS_EXCEPTION(Error, report.saveToFile(dir.filePath("no/such/dir/x.fr3")));
}

void TestTemplateFile::windowsStylePath()
{
    // The folder of the executable ends in a separator, then "\\" and the file name follow;
    // the name may differ in letter case from the file on disk.
    QTemporaryDir dir;
    // The file on disk has an upper-case name, while the path below uses lower case and joins
    // folder and name with "/\\".
    QVERIFY(QFile::copy(dataPath(QStringLiteral("roster.fr3")), dir.filePath("ZKZMN.fr3")));
    Report report;
    QVERIFY(report.LoadFromFile(dir.path() + QStringLiteral("/\\zkzmn.fr3")));
    QCOMPARE(report.layout().pages.size(), size_t(1));
    // The file name becomes the path of the file actually found, with the on-disk letter case and
    // a single separator.
    QCOMPARE(report.fileName(), dir.filePath("ZKZMN.fr3")); // where Save writes back
    QVERIFY(!report.LoadFromFile(dir.path() + QStringLiteral("/\\missing.fr3")));
    // When no file matches, the requested name is kept, with only the separators normalised.
    QCOMPARE(report.fileName(), dir.filePath("missing.fr3")); // where the designer saves it
}

void TestTemplateFile::awkwardTextSurvivesSave()
{
    // The template is built in memory so that its text can hold characters a hand-written file
    // could not.
    ReportTemplate t;
    t.pages.emplace_back();
    ReportBand band;
    band.type = BandType::PageHeader;
    auto text = std::make_unique<TextObject>();
    // The literal is split after \x01 because a hex escape swallows every following hex digit, and
    // "\x01e" would become one other character. The text also covers leading and trailing spaces,
    // "]]>" (which ends an XML CDATA section), "&", a tag and quotes, each of which must be
    // escaped.
    text->text = QStringLiteral("  两行\n第二行 ]]> & <b> \"q\" \x01" "end  ");
    band.objects.push_back(std::move(text));
    t.pages[0].bands.push_back(std::move(band));
    // A variable value with a newline, a tab, quotes and angle brackets checks that attribute or
    // text escaping keeps all of them.
    t.variables.append({QStringLiteral("V"), QStringLiteral("a\nb\tc \"d\" <e>")});

    const ReportTemplate back = readTemplate(writeTemplate(t));
    // Everything comes back but the control character XML cannot hold.
    QCOMPARE(static_cast<const TextObject &>(*back.pages[0].bands[0].objects[0]).text,
             QStringLiteral("  两行\n第二行 ]]> & <b> \"q\" end  "));
    QCOMPARE(back.variables.value(0).second, QStringLiteral("a\nb\tc \"d\" <e>"));
}

QTEST_GUILESS_MAIN(TestTemplateFile)
#include "tst_templatefile.moc"
