/*
 * Tests the value types behind remote calls. It checks that RtcCurrency parses and prints
 * fixed-point text, and what each RtcValue reader returns or raises for each kind of value. It
 * also checks conversions that must raise Error, how RtcDataSet rows and fields grow together, and
 * that RtcRecord looks up names regardless of case. Table-driven slots list rows in a _data
 * method, and the matching slot fetches and compares each row.
 */
#include "rtcvalue.h"

#include "kverror.h"

#include <QTest>

#include <limits>

using namespace kv;

// Needed so RtcValue can be a QTest column in readers_data.
Q_DECLARE_METATYPE(kv::RtcValue)

class TestRtcValue : public QObject
{
    Q_OBJECT

private slots:
    void currencyText_data();
    void currencyText();
    void readers_data();
    void readers();
    void wrongKindsRaise();
    void dataSetShape();
    void recordNamesIgnoreCase();
};

void TestRtcValue::currencyText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("scaled");
    QTest::addColumn<QString>("printed");
    // Currency holds four decimal places as an integer scaled by 10000: "7" becomes 70000 and
    // "-12.3456" becomes -123456.
    QTest::newRow("whole") << "7" << true << 70000ll << "7";
    QTest::newRow("half") << "0.5" << true << 5000ll << "0.5";
    QTest::newRow("four decimals") << "-12.3456" << true << -123456ll << "-12.3456";
    // Printing drops trailing zeros, so 985000 prints as "98.5", and it adds a leading zero, so
    // ".25" prints as "0.25".
    QTest::newRow("trailing zeros") << "98.5000" << true << 985000ll << "98.5";
    QTest::newRow("leading dot") << ".25" << true << 2500ll << "0.25";
    QTest::newRow("plus") << "+1" << true << 10000ll << "1";
    QTest::newRow("smallest step") << "-0.0001" << true << -1ll << "-0.0001";
    // A fifth decimal, exponent notation, empty text and a lone dot are rejected. So is a value
    // whose scaled form would not fit in qint64 (the qint64 maximum times 10000), and a full-width
    // digit, which shows that only ASCII digits count.
    QTest::newRow("five decimals") << "1.00001" << false << 0ll << "";
    QTest::newRow("letters") << "1e3" << false << 0ll << "";
    QTest::newRow("empty") << "" << false << 0ll << "";
    QTest::newRow("dot only") << "." << false << 0ll << "";
    QTest::newRow("too large") << "9223372036854775807" << false << 0ll << "";
    QTest::newRow("full-width digit") << "１" << false << 0ll << "";
}

void TestRtcValue::currencyText()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(qint64, scaled);
    QFETCH(QString, printed);
    const auto c = RtcCurrency::fromString(text);
    QCOMPARE(c.has_value(), valid);
    // scaled and printed are read only for valid rows.
    if (valid) {
        QCOMPARE(c->scaled, scaled);
        QCOMPARE(c->toString(), printed);
    }
}

void TestRtcValue::readers_data()
{
    // What each reader gives for each kind: the row loader and the windows read cells this
    // way. "!" means the reader raises.
    QTest::addColumn<RtcValue>("value");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("integer");
    QTest::addColumn<QString>("floating");
    QTest::addColumn<QString>("currency");
    QTest::addColumn<QString>("boolean");
    // A null value reads as empty text but raises for every numeric and boolean reader.
    QTest::newRow("null") << RtcValue() << "" << "!" << "!" << "!" << "!";
    QTest::newRow("text") << RtcValue::fromText(QStringLiteral("张三")) << "张三" << "!" << "!"
                          << "!" << "!";
    QTest::newRow("string") << RtcValue::fromString("abc") << "abc" << "!" << "!" << "!"
                            << "!";
    // Integer kinds are readable by every reader, and these nonzero values read as true.
    QTest::newRow("integer") << RtcValue::fromInteger(-5) << "-5" << "-5" << "-5" << "-5"
                             << "true";
    QTest::newRow("largeint in range") << RtcValue::fromLargeInt(7) << "7" << "7" << "7" << "7"
                                       << "true";
    // 1 << 40 is 1099511627776, which does not fit 32 bits, so asInteger raises while float and
    // currency still accept it.
    QTest::newRow("largeint beyond 32 bits")
        << RtcValue::fromLargeInt(1ll << 40) << "1099511627776" << "!" << "1099511627776"
        << "1099511627776" << "true";
    QTest::newRow("float") << RtcValue::fromFloat(0.1) << "0.1" << "!" << "0.1" << "0.1"
                           << "!";
    // Conversion to currency rounds to four decimals: 2.00005 becomes 2.0001, a scaled value of
    // 20001.
    QTest::newRow("float rounds to currency")
        << RtcValue::fromFloat(2.00005) << "2.00005" << "!" << "2.00005" << "2.0001" << "!";
    // A scaled value of 125000 is 12.5 in every reader that accepts currency.
    QTest::newRow("currency") << RtcValue::fromCurrency({125000}) << "12.5" << "!" << "12.5"
                              << "12.5" << "!";
    // A true boolean prints "True" as text and 1 as an integer, but raises for float and currency.
    QTest::newRow("boolean") << RtcValue::fromBoolean(true) << "True" << "1" << "!" << "!"
                             << "true";
    // As text, a datetime is ISO form with milliseconds and no zone suffix.
    QTest::newRow("datetime")
        << RtcValue::fromDateTime(QDateTime(QDate(2024, 6, 7), QTime(9, 0, 0, 250)))
        << "2024-06-07T09:00:00.250" << "!" << "!" << "!" << "!";
    // Bytes raise even for asText.
    QTest::newRow("bytes") << RtcValue::fromBytes("ab") << "!" << "!" << "!" << "!" << "!";
}

void TestRtcValue::readers()
{
    QFETCH(RtcValue, value);
    // attempt maps a raised Error to "!" so every reader's result compares as a string; the
    // generic lambda accepts any of the reader closures below.
    auto attempt = [](auto &&read) -> QString {
        try {
            return read();
        } catch (const Error &) {
            return QStringLiteral("!");
        }
    };
    QTEST(attempt([&] { return value.asText(); }), "text");
    QTEST(attempt([&] { return QString::number(value.asInteger()); }), "integer");
    // 15 significant digits print 0.1 as "0.1" instead of its longer binary expansion.
    QTEST(attempt([&] { return QString::number(value.asFloat(), 'g', 15); }), "floating");
    QTEST(attempt([&] { return value.asCurrency().toString(); }), "currency");
    QTEST(attempt([&] { return value.asBoolean() ? QStringLiteral("true")
                                                  : QStringLiteral("false"); }), "boolean");
}

void TestRtcValue::wrongKindsRaise()
{
    const RtcValue text = RtcValue::fromText(QStringLiteral("x"));
    QVERIFY_THROWS_EXCEPTION(Error, text.asDataSet());
    QVERIFY_THROWS_EXCEPTION(Error, text.asArray());
    QVERIFY_THROWS_EXCEPTION(Error, text.asRecord());
    QVERIFY_THROWS_EXCEPTION(Error, text.exceptionText());
    QVERIFY_THROWS_EXCEPTION(Error, text.asDateTime());
    // An array has no QVariant form, and a QPoint variant has no RtcValue form.
    QVERIFY_THROWS_EXCEPTION(Error, RtcValue(RtcArray()).toVariant());
    QVERIFY_THROWS_EXCEPTION(Error, RtcValue::fromVariant(QVariant::fromValue(QPoint(1, 2))));
    // 1e300 is far outside the currency range, and the qint64 maximum overflows once scaled by
    // 10000.
    QVERIFY_THROWS_EXCEPTION(Error, RtcValue::fromFloat(1e300).asCurrency());
    const RtcValue huge = RtcValue::fromLargeInt(std::numeric_limits<qint64>::max());
    QVERIFY_THROWS_EXCEPTION(Error, huge.asCurrency());
    // A date-only variant becomes a datetime at midnight UTC.
    QCOMPARE(RtcValue::fromVariant(QVariant(QDate(2024, 1, 2))).asDateTime(),
             QDateTime(QDate(2024, 1, 2), QTime(0, 0), Qt::UTC));
    // An invalid QDateTime gives a null value, not an error.
    QVERIFY(RtcValue::fromDateTime(QDateTime()).isNull());
}

void TestRtcValue::dataSetShape()
{
    RtcDataSet ds;
    ds.appendRow(); // rows before any field stay rows
    ds.appendRow();
    QCOMPARE(ds.rowCount(), 2);
    ds.addField(QStringLiteral("a"), ft_Integer);
    QCOMPARE(ds.rowCount(), 2);
    // Field "a" is found under the name "A", so name lookup ignores case.
    ds.setValue(1, QStringLiteral("A"), RtcValue::fromInteger(5));
    // A field added later widens every row with a null and keeps the cells in place.
    ds.addField(QStringLiteral("b"), ft_String, 10, true);
    QCOMPARE(ds.rowCount(), 2);
    QCOMPARE(ds.value(1, 0).asInteger(), 5);
    QVERIFY(ds.value(1, 1).isNull());
    QVERIFY(ds.value(0, 0).isNull());
    QCOMPARE(ds.field(1), (RtcFieldDef{QStringLiteral("b"), ft_String, 10, true}));

    // The next five calls raise Error: row 2 and column 2 are past the end, "c" names no field, a
    // one-value row does not match two fields, and 52 is not a field type.
    QVERIFY_THROWS_EXCEPTION(Error, ds.value(2, 0));
    QVERIFY_THROWS_EXCEPTION(Error, ds.value(0, 2));
    QVERIFY_THROWS_EXCEPTION(Error, ds.value(0, QStringLiteral("c")));
    QVERIFY_THROWS_EXCEPTION(Error, ds.appendRow({RtcValue()}));
    QVERIFY_THROWS_EXCEPTION(Error, ds.addField(QStringLiteral("c"), TRtcFieldTypes(52)));
    // clearRows empties the rows but keeps the field definitions.
    ds.clearRows();
    QCOMPARE(ds.rowCount(), 0);
    QCOMPARE(ds.fieldCount(), 2);
}

void TestRtcValue::recordNamesIgnoreCase()
{
    RtcRecord rec;
    rec.setText(QStringLiteral("SQL"), QStringLiteral("a"));
    rec.setInteger(QStringLiteral("method"), 3);
    // Replacing a value keeps the first spelling and position: the name at index 0 stays "SQL".
    rec.setText(QStringLiteral("sql"), QStringLiteral("b")); // replaces in place
    QCOMPARE(rec.count(), 2);
    QCOMPARE(rec.nameAt(0), QStringLiteral("SQL"));
    QCOMPARE(rec.value(QStringLiteral("Sql")).asText(), QStringLiteral("b"));
    // A missing name reads as null instead of raising.
    QVERIFY(rec.value(QStringLiteral("none")).isNull());
}

QTEST_GUILESS_MAIN(TestRtcValue)
#include "tst_rtcvalue.moc"
