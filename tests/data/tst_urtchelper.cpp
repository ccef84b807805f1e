// The table packer: what a local table becomes as a server dataset value.
#include "urtcHelper.h"

#include "memtable.h"

#include <QtEndian>
#include <QTest>

using namespace kv;

namespace {

// Prefixes the bytes with an eight-byte little-endian head: two 16-bit values, 1 and 256, then the
// 32-bit byte count. For "PNGDATA" the result is 15 bytes, and bytes 4 to 7 hold 7. The tests put
// the same head on a graphic and on a blob, so the packed values show which field type has it
// stripped.
QByteArray withPictureHeader(const QByteArray &picture)
{
    QByteArray out(8, '\0');
    auto *p = reinterpret_cast<uchar *>(out.data());
    qToLittleEndian<quint16>(1, p);
    qToLittleEndian<quint16>(256, p + 2);
    qToLittleEndian<quint32>(quint32(picture.size()), p + 4);
    return out + picture;
}

// Builds an open table with two posted rows. Row 0 fills every data field, while row 1 sets only
// "code", so each other column of row 1 must pack as null. The calculated "twice" is added after
// the eight data fields, which puts it last in the packed set whenever calculated fields are
// included.
std::unique_ptr<MemTable> sourceTable()
{
    auto t = std::make_unique<MemTable>();
    t->FieldDefs().add(QStringLiteral("code"), ft_String, 8, true);
    t->FieldDefs().add(QStringLiteral("note"), ft_Memo, 0);
    t->FieldDefs().add(QStringLiteral("wnote"), ft_WideMemo, 0);
    t->FieldDefs().add(QStringLiteral("pic"), ft_Graphic);
    t->FieldDefs().add(QStringLiteral("raw"), ft_Blob);
    t->FieldDefs().add(QStringLiteral("n"), ft_Integer);
    t->FieldDefs().add(QStringLiteral("fee"), ft_Currency);
    t->FieldDefs().add(QStringLiteral("day"), ft_Date);
    t->setFieldCreationMode(acCombineAlways);
    t->addField(QStringLiteral("twice"), ft_Integer, 0, FieldKind::Calculated);
    // Runs for each row the table computes. "twice" gets a value only when "n" is not null, so row
    // 0 gets 21 * 2 = 42 and row 1 keeps a null.
    t->OnCalcFields = [](MemTable &table) {
        Field *n = table.FieldByName(QStringLiteral("n"));
        if (!n->isNull())
            table.FieldByName(QStringLiteral("twice"))->setValue(n->asInteger() * 2);
    };
    t->CreateTable();
    t->Open();
    t->Append();
    t->FieldByName("code")->setValue(QStringLiteral("a"));
    t->FieldByName("note")->setValue(QStringLiteral("备注"));
    t->FieldByName("wnote")->setValue(QStringLiteral("宽备注"));
    t->FieldByName("pic")->setAsBytes(withPictureHeader("PNGDATA"));
    t->FieldByName("raw")->setAsBytes(withPictureHeader("RAW"));
    t->FieldByName("n")->setValue(21);
    t->FieldByName("fee")->setValue(3.5);
    t->FieldByName("day")->setValue(QDate(2024, 6, 1));
    t->Post();
    t->Append();
    t->FieldByName("code")->setValue(QStringLiteral("b"));
    t->Post();
    return t;
}

// Renders each packed field as name:type:size:required, so "code", declared as an 8-character
// required string, reads "code:ft_String:8:1". Comparing these lists checks the declarations and
// their order in one step.
QStringList declarations(const RtcDataSet &data)
{
    QStringList out;
    for (const RtcFieldDef &f : data.fields())
        out << QStringLiteral("%1:%2:%3:%4")
                   .arg(f.name, fieldTypeName(f.type))
                   .arg(f.size)
                   .arg(f.required ? 1 : 0);
    return out;
}

} // namespace

class TestUrtcHelper : public QObject
{
    Q_OBJECT

private slots:
    void packsDataFieldsAndRows()
    {
        // The target starts with a field and a row of its own. With the third argument true, the
        // expected list below holds exactly the table's eight data fields and two rows, so that
        // earlier content is gone. With the fourth argument true, "twice" is not among the fields.
        auto t = sourceTable();
        RtcDataSet data;
        data.addField(QStringLiteral("old"), ft_String);
        data.appendRow();
        TableToRtcDataSet(t.get(), data, true, true);
        // Both memo kinds are declared as wide strings, and the checks below expect their values
        // as UTF-8 strings.
        QCOMPARE(declarations(data),
                 (QStringList{"code:ft_String:8:1", "note:ft_WideString:0:0",
                              "wnote:ft_WideString:0:0", "pic:ft_Graphic:0:0", "raw:ft_Blob:0:0",
                              "n:ft_Integer:0:0", "fee:ft_Currency:0:0", "day:ft_Date:0:0"}));
        QCOMPARE(data.rowCount(), 2);
        QCOMPARE(data.value(0, "code"), RtcValue::fromText(QStringLiteral("a")));
        QCOMPARE(data.value(0, "note"), RtcValue::fromString(QStringLiteral("备注").toUtf8()));
        QCOMPARE(data.value(0, "wnote"), RtcValue::fromString(QStringLiteral("宽备注").toUtf8()));
        QCOMPARE(data.value(0, "pic"), RtcValue::fromBytes("PNGDATA")); // header stripped
        // The blob keeps all 15 bytes, its head included.
        QCOMPARE(data.value(0, "raw"), RtcValue::fromBytes(withPictureHeader("RAW")));
        QCOMPARE(data.value(0, "n").asInteger(), 21);
        // The currency 3.5 is expected as the integer 35000, that is, the amount times 10000.
        QCOMPARE(data.value(0, "fee"), RtcValue::fromCurrency(RtcCurrency{35000}));
        QCOMPARE(data.value(0, "day").asDateTime().date(), QDate(2024, 6, 1));
        // Column 0 is "code", which row 1 sets to "b", so the nulls are checked from column 1.
        for (int c = 1; c < data.fieldCount(); ++c)
            QVERIFY2(data.value(1, c).isNull(), qPrintable(data.field(c).name));
        // Packing moves the table's cursor through every row and leaves it at the end.
        QVERIFY(t->Eof());
    }

    void calculatedFieldsWithoutOnlyDataFields()
    {
        auto t = sourceTable();
        RtcDataSet data;
        // Without the data-only restriction, the calculated field is packed too. It comes after
        // the data fields and carries the value worked out for row 0.
        TableToRtcDataSet(t.get(), data, true, false);
        QCOMPARE(data.field(data.fieldCount() - 1).name, QStringLiteral("twice"));
        QCOMPARE(data.value(0, "twice").asInteger(), 42);
    }

    void keptDeclarationsAndFilteredRows()
    {
        auto t = sourceTable();
        // The predicate keeps only row "b", so one of the table's two rows is packed.
        t->setFilterPredicate([](MemTable &table) {
            return table.FieldByName(QStringLiteral("code"))->asString() == u"b";
        });
        t->setFiltered(true);
        // Without clearing, the target keeps its fields and rows; a field the table lacks
        // stays null.
        RtcDataSet data;
        data.addField(QStringLiteral("CODE"), ft_WideString, 20);
        data.addField(QStringLiteral("absent"), ft_Integer);
        data.appendRow({RtcValue::fromText(QStringLiteral("kept")), RtcValue()});
        // The target's "CODE" receives the table's "code" value, so field names are matched
        // without regard to case. The new row is appended after the kept one.
        TableToRtcDataSet(t.get(), data, false, true);
        QCOMPARE(data.rowCount(), 2);
        QCOMPARE(data.value(0, 0).asText(), QStringLiteral("kept"));
        QCOMPARE(data.value(1, 0), RtcValue::fromText(QStringLiteral("b")));
        QVERIFY(data.value(1, 1).isNull());
        QVERIFY(t->Eof());
    }
};

QTEST_GUILESS_MAIN(TestUrtcHelper)
#include "tst_urtchelper.moc"
