// Display definitions of the remote memory dataset through the field API: options texts,
// code-to-text and text-to-code, titles, the switches, re-reading, and the field utilities.
#include "fieldsfixtures.h"

#include "kverror.h"
#include "ufieldsinit.h"

#include <QTest>

using namespace kv;

namespace {

// Runs f and returns the message of an Error it throws, or an empty text if nothing is thrown.
// Exceptions of other types propagate.
QString errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const Error &e) {
        return e.message();
    }
    return QString();
}

// The codes and texts of an options text, each item written code=text.
QStringList itemsOf(const tfieldDefine &def)
{
    QStringList out;
    for (qsizetype i = 0; i < def.codes().size(); ++i)
        out << def.codes().at(i) + u'=' + def.texts().value(i, QStringLiteral("<missing>"));
    if (def.texts().size() > def.codes().size())
        out << QStringLiteral("<extra texts>");
    return out;
}

QString shown(Field *f)
{
    // displayText goes through the field's get-text handler when one is installed, so it shows
    // what initshow set up.
    return f->displayText();
}

} // namespace

class TestFieldsInit : public QObject
{
    Q_OBJECT

private slots:
    void optionsTexts_data();
    void optionsTexts();
    void codesShownAsTextsAndTypedTextsStored();
    void blankOptionsInstallNoHandlers();
    void titlesFollowTheSwitch();
    void definitionsSurviveCloseAndAreRebound();
    void secondInitshowReadsFewerItems();
    void initshowNeedsBothTablesOpen();
    void missingStructureColumn();
    void fieldByLabel();
    void initFieldSizeAndVisibilityByTag();
};

void TestFieldsInit::optionsTexts_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("split");
    QTest::addColumn<QStringList>("items");
    // codes and texts are the joined forms returned by codesText and textsText, where each item is
    // followed by ";".
    QTest::addColumn<QString>("codes");
    QTest::addColumn<QString>("texts");
    const QString s = QStringLiteral("/;/");
    QTest::newRow("split string") << "1=A/;/2=B" << s << QStringList{"1=A", "2=B"} << "1;2;"
                                  << "A;B;";
    QTest::newRow("LF") << "1=A\n2=B" << s << QStringList{"1=A", "2=B"} << "1;2;" << "A;B;";
    QTest::newRow("CR LF and CR") << "1=A\r\n2=B\r3=C" << s << QStringList{"1=A", "2=B", "3=C"}
                                  << "1;2;3;" << "A;B;C;";
    QTest::newRow("trailing split") << "1=A/;/" << s << QStringList{"1=A"} << "1;" << "A;";
    // Unlike splitListText, an empty item is kept here: it gives an empty code and an empty text,
    // which shows as "=".
    QTest::newRow("leading split") << "/;/1=A" << s << QStringList{"=", "1=A"} << ";1;" << ";A;";
    QTest::newRow("two in a row") << "1=A/;//;/2=B" << s << QStringList{"1=A", "=", "2=B"}
                                  << "1;;2;" << "A;;B;";
    // An item without "=" is kept as an empty code and an empty text.
    QTest::newRow("no equals") << "1=A/;/junk" << s << QStringList{"1=A", "="} << "1;;" << "A;;";
    QTest::newRow("first equals splits") << "k=a=b" << s << QStringList{"k=a=b"} << "k;" << "a=b;";
    QTest::newRow("other split") << "1=A,2=B" << "," << QStringList{"1=A", "2=B"} << "1;2;"
                                 << "A;B;";
    // Whitespace alone gives no items at all, so both joined texts are empty.
    QTest::newRow("blank") << " \t\r\n " << s << QStringList{} << "" << "";
}

void TestFieldsInit::optionsTexts()
{
    QFETCH(QString, options);
    QFETCH(QString, split);
    QFETCH(QStringList, items);
    QFETCH(QString, codes);
    QFETCH(QString, texts);
    const auto def = std::make_shared<tfieldDefine>(nullptr, options, QStringLiteral("t"), split);
    QCOMPARE(itemsOf(*def), items);
    QCOMPARE(def->codesText(), codes);
    QCOMPARE(def->textsText(), texts);
}

void TestFieldsInit::codesShownAsTextsAndTypedTextsStored()
{
    auto data = studentTable();
    // The structure row names "xb" in lower case and still binds to field XB.
    auto stru = structureTable({{"xb", {"性别", "1=A/;/2=B"}}});
    data->setTbstru(stru.get());
    data->setShowtext(true);
    data->initshow();
    Field *xb = data->FieldByName("XB");

    QStringList texts;
    for (data->First(); !data->Eof(); data->Next())
        texts << shown(xb) + u'|' + xb->text();
    // A null code shows empty. Code 9 is in neither list and shows an error text naming the known
    // codes.
    QCOMPARE(texts, (QStringList{"A|A", "B|B", "|", "错误:9 不在1;2;中|错误:9 不在1;2;中"}));

    data->First();
    data->Edit();
    xb->setText(QStringLiteral("b")); // texts match without regard to case
    QCOMPARE(xb->asInteger(), 2);
    // A refused text throws with the list of known texts, and the dataset stays in Edit.
    QCOMPARE(errorOf([&] { xb->setText(QStringLiteral("C")); }),
             QStringLiteral("错误:C 不在A;B;中"));
    QCOMPARE(xb->asInteger(), 2); // the refused text changed nothing
    QCOMPARE(data->State(), DataSetState::Edit);
    // An empty text stores null rather than a code.
    xb->setText(QString());
    QVERIFY(xb->isNull());
    data->Cancel();

    // Switching the texts off shows and takes the stored codes again.
    data->setShowtext(false);
    QCOMPARE(shown(xb), QStringLiteral("1"));
    data->Edit();
    // With the texts off, any code is stored as typed, even one not in the list.
    xb->setText(QStringLiteral("7"));
    QCOMPARE(xb->asInteger(), 7);
    data->Cancel();
}

void TestFieldsInit::blankOptionsInstallNoHandlers()
{
    auto data = studentTable();
    Field *xb = data->FieldByName("XB");
    // Handlers already on the field are cleared as well.
    xb->setGetTextHandler([](Field &, QString &text, bool) { text = QStringLiteral("user"); });
    xb->setSetTextHandler([](Field &, const QString &) {});
    // One definition holds only whitespace and the other is null; neither installs a handler.
    auto stru = structureTable({{"XB", {"性别", " \t "}}, {"BJ", {"班级", QString()}}});
    data->setShowtext(true);
    data->setTbstru(stru.get());
    data->initshow();
    // Both handlers set earlier on the field are gone, so XB shows its raw code.
    QVERIFY(!xb->getTextHandler());
    QVERIFY(!xb->setTextHandler());
    QCOMPARE(shown(xb), QStringLiteral("1"));
    QCOMPARE(shown(data->FieldByName("BJ")), QStringLiteral("01"));
}

void TestFieldsInit::titlesFollowTheSwitch()
{
    auto data = studentTable();
    // Names match without regard to case. NOSUCH names no field of the data table but still
    // becomes a definition.
    auto stru = structureTable({{"Xb", {"性别", "1=男/;/2=女"}},
                                {"bj", {"班级", ""}},
                                {"NOSUCH", {"无此字段", "1=x"}}});
    data->setTbstru(stru.get());
    data->initshow();
    auto labels = [&] {
        QStringList out;
        for (Field *f : data->Fields())
            out << f->displayLabel();
        return out;
    };
    QCOMPARE(labels(), (QStringList{"XH", "XB", "BJ"}));
    data->setShowtitle(true); // every bound field at once
    QCOMPARE(labels(), (QStringList{"XH", "性别", "班级"}));
    data->setShowtitle(false);
    QCOMPARE(labels(), (QStringList{"XH", "XB", "BJ"}));
    // A row naming no field of the data table keeps a definition without a field.
    QCOMPARE(data->displayDefinitions().count(), 3);
    QVERIFY(!data->displayDefinitions().definition("nosuch")->field());
    QCOMPARE(stru->Eof(), true); // the structure table is left at its end
}

void TestFieldsInit::definitionsSurviveCloseAndAreRebound()
{
    auto data = studentTable();
    auto stru = structureTable({{"XB", {"性别", "1=A/;/2=B"}}});
    data->setTbstru(stru.get());
    data->setShowtitle(true);
    data->setShowtext(true);
    data->initshow();
    QCOMPARE(data->FieldByName("XB")->displayLabel(), QStringLiteral("性别"));

    // The table is rebuilt with another type for XB: its field is a new one.
    data->close();
    data->ClearFieldDefs();
    data->FieldDefs().add(QStringLiteral("XH"), ft_WideString, 10);
    data->FieldDefs().add(QStringLiteral("XB"), ft_WideString, 2);
    data->CreateTable();
    data->Open();
    data->Append();
    data->FieldByName("XB")->setValue(QStringLiteral("2"));
    data->Post();
    Field *xb = data->FieldByName("XB");
    QCOMPARE(xb->displayLabel(), QStringLiteral("XB"));
    QCOMPARE(shown(xb), QStringLiteral("2"));
    // Switches written while the definition has no field are applied by the next initshow.
    data->setShowtitle(false);
    data->setShowtitle(true);
    data->initshow();
    // initshow binds the one existing definition to the new XB by name, rather than adding a
    // second.
    QCOMPARE(data->displayDefinitions().count(), 1);
    QCOMPARE(xb->displayLabel(), QStringLiteral("性别"));
    QCOMPARE(shown(xb), QStringLiteral("B"));
}

void TestFieldsInit::secondInitshowReadsFewerItems()
{
    auto data = studentTable();
    auto stru = structureTable({{"XB", {"性别", "1=男/;/2=女/;/3=未知"}}});
    data->setTbstru(stru.get());
    data->setShowtext(true);
    data->initshow();
    Field *xb = data->FieldByName("XB");
    QCOMPARE(itemsOf(*data->displayDefinitions().definition("XB")),
             (QStringList{"1=男", "2=女", "3=未知"}));

    // The structure table now lists two codes, and titles are switched on in between.
    stru->First();
    stru->Edit();
    stru->FieldByName("options")->setValue(QStringLiteral("1=M/;/2=F"));
    stru->Post();
    data->setShowtitle(true);
    // Re-reading replaces the item list instead of adding to it, and applies the title switch that
    // was set in between.
    data->initshow();
    const tfieldDefine *def = data->displayDefinitions().definition("xb");
    QCOMPARE(data->displayDefinitions().count(), 1);
    QCOMPARE(itemsOf(*def), (QStringList{"1=M", "2=F"}));
    QCOMPARE(def->textsText(), QStringLiteral("M;F;"));
    QCOMPARE(xb->displayLabel(), QStringLiteral("性别"));
    QCOMPARE(shown(xb), QStringLiteral("M"));

    data->First();
    data->Edit();
    // A text of the old list is refused; before the mend it was still among the texts and
    // stored a code past the end of the codes.
    QCOMPARE(errorOf([&] { xb->setText(QStringLiteral("未知")); }),
             QStringLiteral("错误:未知 不在M;F;中"));
    // The value set by First (code 1) is unchanged after the refusal.
    QCOMPARE(xb->asInteger(), 1);
    // "f" matches "F" without regard to case and stores code 2.
    xb->setText(QStringLiteral("f"));
    QCOMPARE(xb->asInteger(), 2);
    data->Post();
}

void TestFieldsInit::initshowNeedsBothTablesOpen()
{
    auto data = studentTable();
    auto stru = structureTable({{"XB", {"性别", "1=A"}}});
    data->setShowtitle(true);
    // Without a structure table initshow defines nothing and does not throw.
    data->initshow(); // no structure table
    data->setTbstru(stru.get());
    stru->close();
    // With a closed structure table nothing is defined, so the title switch cannot relabel XB.
    data->initshow();
    QCOMPARE(data->displayDefinitions().count(), 0);
    QCOMPARE(data->FieldByName("XB")->displayLabel(), QStringLiteral("XB"));
}

void TestFieldsInit::missingStructureColumn()
{
    auto data = studentTable();
    TRtcMemDataSetII stru;
    // The structure table has fdname and fdcname but no options column.
    stru.FieldDefs().add(QStringLiteral("fdname"), ft_WideString, 40);
    stru.FieldDefs().add(QStringLiteral("fdcname"), ft_WideString, 40);
    stru.CreateTable();
    stru.Open();
    stru.Append();
    stru.FieldByName("fdname")->setValue(QStringLiteral("XB"));
    stru.Post();
    data->setTbstru(&stru);
    QCOMPARE(errorOf([&] { data->initshow(); }), QStringLiteral("Field 'options' not found"));
    QCOMPARE(data->displayDefinitions().count(), 0);
}

void TestFieldsInit::fieldByLabel()
{
    auto data = studentTable();
    auto stru = structureTable({{"XB", {"Gender 性别", ""}}});
    data->setTbstru(stru.get());
    data->setShowtitle(true);
    data->initshow();
    QCOMPARE(data->fieldByLabel(QStringLiteral("gENDER 性别")), data->FieldByName("XB"));
    QCOMPARE(data->fieldByLabel(QStringLiteral("xh")), data->FieldByName("XH")); // name as label
    // XB is now labelled differently, so its name no longer finds it.
    QCOMPARE(data->fieldByLabel(QStringLiteral("XB")), nullptr); // labelled otherwise now
    QCOMPARE(data->fieldByLabel(QStringLiteral("nothing")), nullptr);
    // Only ASCII letters fold: other characters must match exactly.
    data->FieldByName("BJ")->setDisplayLabel(QStringLiteral("Ä班"));
    QCOMPARE(data->fieldByLabel(QStringLiteral("ä班")), nullptr);
    QCOMPARE(data->fieldByLabel(QStringLiteral("Ä班")), data->FieldByName("BJ"));
}

void TestFieldsInit::initFieldSizeAndVisibilityByTag()
{
    auto data = studentTable();
    data->FieldByName("XB")->setDisplayLabel(QStringLiteral("性别代码"));
    data->initFieldSize();
    // initFieldSize derives these widths; XB's four-character label gives 9, and XH with its own
    // name gives 7.
    QCOMPARE(data->FieldByName("XB")->displayWidth(), 9);
    QCOMPARE(data->FieldByName("XH")->displayWidth(), 7);

    data->FieldByName("XB")->setTag(2);
    data->FieldByName("BJ")->setTag(2);
    // Only fields tagged 2 change, so XH stays visible.
    data->setFieldVisableBytag(2, false);
    QCOMPARE(data->FieldByName("XB")->visible(), false);
    QCOMPARE(data->FieldByName("BJ")->visible(), false);
    QCOMPARE(data->FieldByName("XH")->visible(), true);
    data->setFieldVisableBytag(2, true);
    QCOMPARE(data->FieldByName("BJ")->visible(), true);
}

QTEST_GUILESS_MAIN(TestFieldsInit)
#include "tst_fieldsinit.moc"
