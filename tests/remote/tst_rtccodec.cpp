/*
 * Unit tests for the RTC CBOR codec, run by QTest. Value round trips, hand-built malformed bytes
 * and the decoding limits check the plain tree decoder. A dataset writer and reply decoders that
 * pass rows to an RtcDataSetSink are checked against that decoder. Request parsing and zstd body
 * bounds are tested on their own. Two tests start the system Python with cbor2 and zstandard, so
 * each side must read what the other writes. Each `_data` slot supplies the rows that QTest runs
 * through the slot of the same name without the suffix.
 */
#include "rtccodec.h"

#include <QBuffer>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <sys/resource.h>
#include <limits>

using namespace kv;

// QFETCH and QTest::addColumn can only use types registered with the meta-type system, so both
// codec types are declared here.
Q_DECLARE_METATYPE(kv::RtcValue)
Q_DECLARE_METATYPE(kv::RtcLimits)

namespace {

/// A dataset with one field of every field type and a row of typical cells plus a row of nulls.
RtcDataSet everyFieldType()
{
    // Field t is named after its type, has size t * 3 and is required when t is even. For t = 7
    // that gives size 21 and not required.
    RtcDataSet ds;
    for (int t = 0; t < fieldTypeCount; ++t)
        ds.addField(fieldTypeName(TRtcFieldTypes(t)), TRtcFieldTypes(t), t * 3, t % 2 == 0);
    // The first row gets a typical value in every column. The second row, appended at the end, is
    // left empty, so every cell in it is null.
    const qsizetype r = ds.appendRow();
    for (int t = 0; t < fieldTypeCount; ++t) {
        RtcValue v;
        // The kind of value cycles every six columns by t % 6 and does not depend on the field's
        // own type. Column 7, for example, gets the integer -7.
        switch (t % 6) {
        case 0: v = RtcValue::fromText(QStringLiteral("王小明 %1").arg(t)); break;
        case 1: v = RtcValue::fromInteger(-t); break;
        case 2: v = RtcValue::fromFloat(t + 0.25); break;
        // There are t bytes, each equal to t. Column 3 therefore holds three bytes of value 3.
        case 3: v = RtcValue::fromBytes(QByteArray(t, char(t))); break;
        case 4:
            // The day is t % 28 + 1, which stays between 1 and 28, so every t gives a valid date.
            // t = 30 gives day 3.
            v = RtcValue::fromDateTime(QDateTime(QDate(2024, 6, t % 28 + 1), QTime(8, 30)));
            break;
        case 5: v = RtcValue::fromCurrency(RtcCurrency{qint64(t) * 12345}); break;
        }
        ds.setValue(r, t, std::move(v));
    }
    ds.appendRow();
    return ds;
}

// A record that holds a dataset with one text row and one null cell, a text member, and an array
// nested inside an array that ends in a null.
RtcValue sampleRecord()
{
    RtcDataSet rows;
    rows.addField(QStringLiteral("xm"), ft_WideString, 20, true);
    rows.addField(QStringLiteral("zkzh"), ft_String, 12);
    rows.appendRow({RtcValue::fromText(QStringLiteral("李四")), RtcValue()});
    RtcRecord rec;
    rec.set(QStringLiteral("dataset"), std::move(rows));
    rec.setText(QStringLiteral("tbtitles"), QStringLiteral("姓名,准考证号"));
    rec.set(QStringLiteral("nested"), RtcArray{RtcValue::fromInteger(1), RtcArray{RtcValue()}});
    return rec;
}

// Runs `script` with `python3 -c`, feeds it `input` on stdin and returns stdout followed by
// stderr, so a Python traceback shows up in a failed comparison. If the process never starts, the
// message string is returned and `*exitCode` is left untouched. Callers set it to -1 beforehand so
// that case still fails.
QByteArray runPython(const QString &script, const QByteArray &input, int *exitCode = nullptr)
{
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script});
    if (!py.waitForStarted())
        return "python3 did not start";
    py.write(input);
    // Closing stdin sends end-of-file, so a script that reads all of stdin can finish.
    py.closeWriteChannel();
    // Waits at most 30 seconds. The result is not checked, so a timed-out run is judged by its
    // exit code and output.
    py.waitForFinished(30000);
    if (exitCode)
        *exitCode = py.exitCode();
    return py.readAllStandardOutput() + py.readAllStandardError();
}

} // namespace

// QTest runs the private slots in declaration order.
class TestRtcCodec : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void integerKinds();
    void streamedDataSetMatchesTree();
    void rowsDecodedIntoSink_data();
    void rowsDecodedIntoSink();
    void streamedDataSet();
    void malformed_data();
    void malformed();
    void everyPrefixAndFlippedByteIsRefusedCleanly();
    void decompressionIsBounded();
    void decodedValuesShareOneMemoryBudget();
    void requestRoundTripAndShape();
    void pythonReadsWhatWeWrite();
    void weReadWhatPythonWrites();
};

// Covers each value kind, including the edge cases: both ends of the 32-bit and 64-bit integer
// ranges, negative zero, NaN, infinity, the smallest currency value, empty text, empty containers
// and nested values.
void TestRtcCodec::roundTrip_data()
{
    QTest::addColumn<RtcValue>("value");
    const QDateTime local(QDate(2024, 3, 31), QTime(2, 30, 15, 123)); // a DST gap in some zones
    QTest::newRow("null") << RtcValue();
    QTest::newRow("text") << RtcValue::fromText(QStringLiteral("考务打印 ✓ 𠀀"));
    QTest::newRow("empty text") << RtcValue::fromText(QString());
    QTest::newRow("string") << RtcValue::fromString(QByteArray("\xc3\xdc\xc2\xeb", 4));
    QTest::newRow("int min") << RtcValue::fromInteger(std::numeric_limits<qint32>::min());
    QTest::newRow("int max") << RtcValue::fromInteger(std::numeric_limits<qint32>::max());
    QTest::newRow("largeint small") << RtcValue::fromLargeInt(5);
    QTest::newRow("largeint min") << RtcValue::fromLargeInt(std::numeric_limits<qint64>::min());
    QTest::newRow("largeint max") << RtcValue::fromLargeInt(std::numeric_limits<qint64>::max());
    QTest::newRow("float") << RtcValue::fromFloat(0.1);
    QTest::newRow("float -0") << RtcValue::fromFloat(-0.0);
    QTest::newRow("float nan") << RtcValue::fromFloat(std::nan(""));
    QTest::newRow("float inf") << RtcValue::fromFloat(-HUGE_VAL);
    QTest::newRow("currency") << RtcValue::fromCurrency(RtcCurrency{-123456789});
    QTest::newRow("currency min")
        << RtcValue::fromCurrency(RtcCurrency{std::numeric_limits<qint64>::min()});
    QTest::newRow("datetime") << RtcValue::fromDateTime(local);
    QTest::newRow("bytes") << RtcValue::fromBytes(QByteArray("\0\1\2\xff", 4));
    QTest::newRow("true") << RtcValue::fromBoolean(true);
    QTest::newRow("false") << RtcValue::fromBoolean(false);
    QTest::newRow("exception") << RtcValue::fromException(QStringLiteral("表不存在\r\n第二行"));
    QTest::newRow("array")
        << RtcValue(RtcArray{RtcValue::fromInteger(2), RtcValue::fromInteger(1)});
    QTest::newRow("empty array") << RtcValue(RtcArray());
    QTest::newRow("record") << sampleRecord();
    QTest::newRow("empty dataset") << RtcValue(RtcDataSet());
    QTest::newRow("every field type") << RtcValue(everyFieldType());
}

void TestRtcCodec::roundTrip()
{
    // The row passes only if the value survives encodeReply then decodeReply with the same kind
    // and compares equal. For the NaN and negative-zero rows, that means RtcValue's == must treat
    // those values as equal to themselves.
    QFETCH(RtcValue, value);
    const RtcValue back = decodeReply(encodeReply(value));
    QCOMPARE(back.type(), value.type());
    QVERIFY(back == value);
    // A copy is deep and equal; changing it leaves the original alone.
    RtcValue copy = value;
    QVERIFY(copy == value);
    // Of the data rows, only "every field type" is a dataset with rows. A record that contains a
    // dataset has type record, so it is not mutated here.
    if (copy.type() == rtc_DataSet && copy.asDataSet().rowCount() > 0) {
        copy.asDataSet().setValue(0, 0, RtcValue::fromText(QStringLiteral("changed")));
        QVERIFY(!(copy == value));
    }
}

void TestRtcCodec::integerKinds()
{
    // A plain CBOR integer is rtc_Integer within 32 bits and rtc_LargeInt beyond; a tagged one
    // is always rtc_LargeInt, so a 64-bit value keeps its kind whatever its size.
    QCOMPARE(decodeRtcValue(QByteArray::fromHex("1a80000000")).type(), rtc_LargeInt);
    QCOMPARE(decodeRtcValue(QByteArray::fromHex("1a7fffffff")).type(), rtc_Integer);
    QCOMPARE(decodeRtcValue(QByteArray::fromHex("3a7fffffff")).asLargeInt(), -2147483648ll);
    QCOMPARE(decodeRtcValue(QByteArray::fromHex("3a7fffffff")).type(), rtc_Integer);
    QCOMPARE(decodeRtcValue(QByteArray::fromHex("3b7fffffffffffffff")).asLargeInt(),
             std::numeric_limits<qint64>::min());
    QCOMPARE(decodeRtcValue(encodeRtcValue(RtcValue::fromLargeInt(7))).type(), rtc_LargeInt);
}

void TestRtcCodec::streamedDataSetMatchesTree()
{
    const RtcDataSet ds = everyFieldType();
    QByteArray streamed;
    {
        // The inner block ends the writers' lifetimes before `streamed` is compared, so everything
        // they produce is already in the array.
        QCborStreamWriter w(&streamed);
        RtcDataSetWriter out(w, ds.fields(), ds.rowCount());
        for (qsizetype r = 0; r < ds.rowCount(); ++r) {
            std::vector<RtcValue> row;
            for (int c = 0; c < ds.fieldCount(); ++c)
                row.push_back(ds.value(r, c));
            out.row(row);
        }
        out.finish();
        QCOMPARE(out.rowCount(), ds.rowCount());
    }
    // With the row count announced up front, the streamed output must match the tree encoder byte
    // for byte.
    QCOMPARE(streamed, encodeRtcValue(ds));

    // Rows of unknown number (streamed from a cursor) read the same.
    QByteArray open;
    {
        QCborStreamWriter w(&open);
        // No count is given here, so rows are opened with beginRow and filled one cell at a time.
        // Only the decoded result is compared, because the bytes may differ from the counted form.
        RtcDataSetWriter out(w, ds.fields());
        for (qsizetype r = 0; r < ds.rowCount(); ++r) {
            out.beginRow();
            for (int c = 0; c < ds.fieldCount(); ++c)
                out.cell(ds.value(r, c));
        }
        out.finish();
    }
    QVERIFY(decodeRtcValue(open) == RtcValue(ds));

    // A short row is refused at the writer, not sent broken.
    QByteArray sink;
    QCborStreamWriter w(&sink);
    RtcDataSetWriter out(w, ds.fields());
    // The row has one cell, but the dataset has one field per field type.
    QVERIFY_THROWS_EXCEPTION(Error, out.row({RtcValue()}));
    // So is a row count other than the one announced.
    QByteArray sink2;
    QCborStreamWriter w2(&sink2);
    // No fields and two announced rows. One empty row is written, and finish must throw because
    // the count falls short.
    RtcDataSetWriter announced(w2, {}, 2);
    announced.row({});
    QVERIFY_THROWS_EXCEPTION(Error, announced.finish());
}

namespace {

/// Collects what a dataset sink is given, as a dataset.
class CollectingSink : public RtcDataSetSink
{
public:
    RtcDataSet data;
    bool ended = false;
    // Copies the field definitions, then reserves the announced number of rows before any arrive.
    void begin(const QList<RtcFieldDef> &fields, qsizetype rows) override
    {
        for (const RtcFieldDef &f : fields)
            data.addField(f);
        data.reserveRows(rows);
    }
    // Each cell names its own field index. Text cells arrive as UTF-8 bytes and are turned into a
    // QString here. All other cells carry a finished value.
    void row(const RtcCellView *cells, int count) override
    {
        const qsizetype r = data.appendRow();
        for (int i = 0; i < count; ++i)
            data.setValue(r, cells[i].field,
                          cells[i].isText ? RtcValue::fromText(QString::fromUtf8(cells[i].text))
                                          : cells[i].value);
    }
    // Records that the sink was told the dataset is complete. Tests check this to confirm that
    // refused input never reaches end().
    void end() override { ended = true; }
};

// Builds `rows` rows that mix nulls and sizes. The integer is null when i % 5 == 0. Bytes appear
// only when i % 7 == 0, with length i % 50. The note is empty when i % 3 == 0 and otherwise holds
// textBytes + i % 17 characters. Row 7 gives the integer 7, seven bytes of value 7 and a note of
// textBytes + 7 characters.
RtcDataSet mixedRows(int rows, int textBytes)
{
    RtcDataSet ds;
    ds.addField(QStringLiteral("name"), ft_WideString, 40);
    ds.addField(QStringLiteral("n"), ft_Integer);
    ds.addField(QStringLiteral("score"), ft_Float);
    ds.addField(QStringLiteral("born"), ft_DateTime);
    ds.addField(QStringLiteral("pic"), ft_Blob);
    ds.addField(QStringLiteral("note"), ft_WideMemo);
    for (int i = 0; i < rows; ++i) {
        // The name ends in a character outside the Basic Multilingual Plane, so it takes a
        // surrogate pair in UTF-16 and four bytes in UTF-8.
        ds.appendRow({RtcValue::fromText(QStringLiteral("学生%1 𠀀").arg(i)),
                      i % 5 ? RtcValue::fromInteger(i) : RtcValue(),
                      RtcValue::fromFloat(i / 3.0),
                      RtcValue::fromDateTime(QDateTime(QDate(2010, 1, 1).addDays(i % 900),
                                                       QTime(8, 0))),
                      i % 7 ? RtcValue() : RtcValue::fromBytes(QByteArray(i % 50, char(i))),
                      RtcValue::fromText(i % 3 ? QString(textBytes + i % 17, QChar(u'x'))
                                               : QString())});
    }
    return ds;
}

} // namespace

void TestRtcCodec::rowsDecodedIntoSink_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("textBytes");
    QTest::newRow("empty") << 0 << 0;
    QTest::newRow("few") << 3 << 10;
    // Several windows of the decompressed body, rows crossing their ends.
    QTest::newRow("many rows") << 60000 << 40;
    // Single texts larger than a window.
    QTest::newRow("huge cells") << 5 << (3 << 20);
}

void TestRtcCodec::rowsDecodedIntoSink()
{
    QFETCH(int, rows);
    QFETCH(int, textBytes);
    const RtcDataSet ds = mixedRows(rows, textBytes);
    const QByteArray body = encodeReply(RtcValue(ds));
    CollectingSink sink;
    bool streamed = false;
    // When the reply is a dataset, its rows go to the sink, `streamed` is set and the returned
    // value is null.
    const RtcValue rest = decodeReply(body, {}, sink, &streamed);
    QVERIFY(streamed);
    QVERIFY(sink.ended);
    QVERIFY(rest.isNull());
    QCOMPARE(sink.data.rowCount(), ds.rowCount());
    QVERIFY(sink.data == ds);

    // The same body arriving in small pieces, rows crossing them: the same rows.
    CollectingSink pieces;
    // The decoder is given the body 777 bytes at a time. The last piece is whatever is left, so a
    // 2000-byte body arrives as 777, 777 and 446 bytes.
    RtcReplyDecoder decoder({}, pieces);
    for (qsizetype at = 0; at < body.size(); at += 777)
        decoder.feed(QByteArrayView(body).sliced(at, std::min<qsizetype>(777, body.size() - at)));
    QVERIFY(decoder.finish(&streamed).isNull());
    QVERIFY(streamed && pieces.ended);
    QVERIFY(pieces.data == ds);

    // Other replies come back whole; a body cut short or with bytes after it is refused.
    CollectingSink other;
    // An exception reply does not reach the sink. It comes back as the returned value, and
    // `streamed` is false.
    QCOMPARE(decodeReply(encodeReply(RtcValue::fromException(QStringLiteral("x"))), {}, other,
                         &streamed).exceptionText(), QStringLiteral("x"));
    QVERIFY(!streamed);
    // For the empty dataset, the maxRows bound below would become -1.
    if (rows == 0)
        return;
    const QByteArray cbor = encodeRtcValue(RtcValue(ds));
    // The two bodies are compressed CBOR that is either one byte short or has one zero byte after
    // the value. Rows may already have reached the sink, but end() must not be called.
    for (const QByteArray &bad : {compressBody(cbor.left(cbor.size() - 1)),
                                  compressBody(cbor + QByteArray(1, '\0'))}) {
        CollectingSink broken;
        QVERIFY_THROWS_EXCEPTION(RtcDecodeError, decodeReply(bad, {}, broken, &streamed));
        QVERIFY(!broken.ended);
    }
    // The limits hold for streamed rows too.
    RtcLimits few;
    // One row fewer than the body holds, so the streamed path must enforce maxRows on its own.
    // With 3 rows the bound is 2.
    few.maxRows = rows - 1;
    CollectingSink limited;
    QVERIFY_THROWS_EXCEPTION(RtcDecodeError, decodeReply(body, few, limited, &streamed));
}

void TestRtcCodec::streamedDataSet()
{
    // A dataset sent while its query ran: head without count and sizes, rows, then the end.
    const RtcDataSet ds = mixedRows(300, 20);
    // The head of a streamed dataset leaves field 0's size at 0. The real sizes are only sent with
    // the end.
    QList<RtcFieldDef> unknown = ds.fields();
    unknown[0].size = 0;
    QByteArray rows;
    for (qsizetype r = 0; r < ds.rowCount(); ++r) {
        RtcArray row;
        for (int c = 0; c < ds.fieldCount(); ++c)
            row.append(ds.value(r, c));
        // Each row is written as an ordinary CBOR array of its cells, between the head and the
        // end.
        rows += encodeRtcValue(RtcValue(std::move(row)));
    }
    QList<int> sizes;
    for (const RtcFieldDef &f : ds.fields())
        sizes << f.size;
    // A count of -1 in the head means the row count is not known yet.
    const QByteArray whole = rtcStreamHead(unknown, -1) + rows + rtcStreamEnd(300, sizes);
    // Decoded whole it is the dataset, sizes from its end.
    QVERIFY(decodeRtcValue(whole).asDataSet() == ds);
    QVERIFY(decodeRtcValue(rtcStreamHead(unknown, 300) + rows + rtcStreamEnd(300, sizes))
                    .asDataSet() == ds);
    // Row by row: the count comes with the end.
    CollectingSink sink;
    // Also overrides settle, to capture the field list and row count that the decoder reports once
    // the stream's end has been read.
    struct Settled : CollectingSink
    {
        QList<RtcFieldDef> fields;
        qsizetype rows = -1;
        void settle(const QList<RtcFieldDef> &f, qsizetype n) override
        {
            fields = f;
            rows = n;
        }
    } settled;
    bool streamed = false;
    QVERIFY(decodeReply(compressBody(whole), {}, settled, &streamed).isNull());
    QVERIFY(streamed);
    QCOMPARE(settled.fields, ds.fields());
    // The head promised no count, so 300 can only come from the end.
    QCOMPARE(settled.rows, 300);
    QCOMPARE(settled.data.rowCount(), 300);

    // A query that failed after rows went out ends with its exception: that is the reply.
    const QByteArray failed =
            rtcStreamHead(unknown, -1) + rows + rtcStreamFailure(QStringLiteral("库出错"));
    QCOMPARE(decodeRtcValue(failed).exceptionText(), QStringLiteral("库出错"));
    CollectingSink partly;
    QCOMPARE(decodeReply(compressBody(failed), {}, partly, &streamed).exceptionText(),
             QStringLiteral("库出错"));
    // The sink has been given rows, yet the reply still counts as not streamed, and end() is never
    // signalled.
    QVERIFY(!streamed);
    QVERIFY(!partly.ended);

    // Ends that do not fit the rows, a missing end, bytes after it: refused.
    const QByteArray head = rtcStreamHead(unknown, -1);
    // Each of these must be refused: an end count of 299, a head count of 301 with 300 rows, a
    // size list one entry short, no end at all, a break right after the rows, and a byte after a
    // complete stream. The tree decoder and the sink decoder must both refuse them.
    for (const QByteArray &bad : {head + rows + rtcStreamEnd(299, sizes),
                                  rtcStreamHead(unknown, 301) + rows + rtcStreamEnd(300, sizes),
                                  head + rows + rtcStreamEnd(300, sizes.mid(1)),
                                  head + rows, head + rows + QByteArray(1, char(0xFF)),
                                  whole + QByteArray(1, char(0xF6))}) {
        QVERIFY_THROWS_EXCEPTION(RtcDecodeError, decodeRtcValue(bad));
        CollectingSink refused;
        QVERIFY_THROWS_EXCEPTION(RtcDecodeError,
                                 decodeReply(compressBody(bad), {}, refused, &streamed));
        QVERIFY(!refused.ended);
    }
}

void TestRtcCodec::malformed_data()
{
    QTest::addColumn<QByteArray>("cbor");
    QTest::addColumn<RtcLimits>("limits");
    QTest::addColumn<int>("kind");
    // Malformed means the bytes are not valid input. TooLarge means valid input that exceeds a
    // configured limit.
    const int bad = RtcDecodeError::Malformed, big = RtcDecodeError::TooLarge;
    const RtcLimits defaults;
    // Removes spaces before parsing the hex, so the byte groups in each row can be spaced out for
    // reading.
    auto hex = [](QByteArray h) { return QByteArray::fromHex(h.replace(' ', "")); };
    // The dataset tag 0x4B5604 is written "da004b5604".
    QTest::newRow("empty") << QByteArray() << defaults << bad;
    QTest::newRow("break alone") << hex("ff") << defaults << bad;
    QTest::newRow("undefined") << hex("f7") << defaults << bad;
    QTest::newRow("trailing bytes") << hex("0101") << defaults << bad;
    QTest::newRow("truncated text") << hex("6461") << defaults << bad;
    QTest::newRow("invalid utf-8") << hex("62c328") << defaults << bad;
    QTest::newRow("uint beyond int64") << hex("1bffffffffffffffff") << defaults << bad;
    QTest::newRow("negative beyond int64") << hex("3b8000000000000000") << defaults << bad;
    QTest::newRow("huge array claim") << hex("9b00ffffffffffffff01") << defaults << bad;
    QTest::newRow("huge map claim") << hex("bb00ffffffffffffff01") << defaults << bad;
    QTest::newRow("duplicate member") << hex("a2616101616102") << defaults << bad;
    QTest::newRow("non-text key") << hex("a10101") << defaults << bad;
    QTest::newRow("unknown tag") << hex("d8ff01") << defaults << bad;
    QTest::newRow("currency 5 decimals") << hex("c48224183b") << defaults << bad;
    QTest::newRow("currency overflow") << hex("c482001b7fffffffffffffff") << defaults << bad;
    QTest::newRow("datetime without zone")
        << hex("c073323032342d30312d30315430303a30303a3030") << defaults << bad;
    QTest::newRow("datetime invalid day")
        << hex("c074323032342d30322d33305430303a30303a30305a") << defaults << bad;
    QTest::newRow("string tag on text") << hex("da004b56016161") << defaults << bad;
    QTest::newRow("dataset not pair") << hex("da004b560480") << defaults << bad;
    QTest::newRow("field type 52")
        << hex("da004b56048281846161183400f480") << defaults << bad;
    QTest::newRow("field type -1")
        << hex("da004b56048281846161200 0f480") << defaults << bad;
    QTest::newRow("field def short") << hex("da004b560482818261610180") << defaults << bad;
    QTest::newRow("row too short")
        << hex("da004b56048281846161010 0f48180") << defaults << bad;
    QTest::newRow("row too long, indefinite")
        << hex("da004b5604828184616101 00f4819f0102ff") << defaults << bad;
    QTest::newRow("array in a cell")
        << hex("da004b560482818461610100f4818180") << defaults << bad;
    QTest::newRow("exception in a cell")
        << hex("da004b560482818461610100f48181da004b56036178") << defaults << bad;

    RtcLimits shallow;
    shallow.maxDepth = 3;
    // A depth bound of 3 against the nested arrays in this row.
    QTest::newRow("too deep") << hex("81818181818100") << shallow << big;
    RtcLimits shortStrings;
    shortStrings.maxStringBytes = 4;
    // Five bytes of text against a 4-byte limit.
    QTest::newRow("text too long") << hex("656162636465") << shortStrings << big;
    // The 4-byte limit must apply to the chunks taken together, as the row's name says.
    QTest::newRow("chunked bytes too long")
        << hex("5f4301020343040506ff") << shortStrings << big;
    RtcLimits fewRows;
    fewRows.maxRows = 1;
    // The dataset sends two rows against a maxRows of 1.
    QTest::newRow("too many rows")
        << hex("da004b560482818461610100f49f8101810 2ff") << fewRows << big;
    RtcLimits fewFields;
    fewFields.maxFields = 1;
    QTest::newRow("too many fields")
        << hex("da004b56048282846161010 0f484616201 00f480") << fewFields << big;
    RtcLimits fewItems;
    fewItems.maxItems = 3;
    // Four elements against a maxItems of 3.
    QTest::newRow("too many values") << hex("8401020304") << fewItems << big;
    RtcLimits tiny;
    tiny.maxDecodedBytes = 2;
    // Four input bytes against a maxDecodedBytes of 2.
    QTest::newRow("body too long") << hex("83010203") << tiny << big;
}

void TestRtcCodec::malformed()
{
    QFETCH(QByteArray, cbor);
    QFETCH(RtcLimits, limits);
    QFETCH(int, kind);
    // Only RtcDecodeError is caught. Any other exception escapes the slot, and QTest reports it as
    // a failure.
    try {
        const RtcValue v = decodeRtcValue(cbor, limits);
        // If the input is accepted, the failure message names the type it was read as.
        QFAIL(qPrintable(QStringLiteral("accepted as %1").arg(rtcValueTypeName(v.type()))));
    } catch (const RtcDecodeError &e) {
        QCOMPARE(int(e.kind()), kind);
    }
}

void TestRtcCodec::everyPrefixAndFlippedByteIsRefusedCleanly()
{
    // Read from a stream of unknown size, a claim of 2^28 elements sets nothing aside for
    // them: the missing elements end the read as truncated input. The address space is
    // limited meanwhile, so that setting 10 GiB aside would fail here instead of going unseen.
    {
#ifndef __SANITIZE_ADDRESS__
        rlimit old{};
        getrlimit(RLIMIT_AS, &old);
        rlimit tight = old;
        // The soft limit becomes 8 GiB (8 << 30 bytes). The scope guard puts the old limit back
        // when this block exits, including when a QVERIFY returns early.
        tight.rlim_cur = 8ull << 30;
        setrlimit(RLIMIT_AS, &tight);
        auto restore = qScopeGuard([&] { setrlimit(RLIMIT_AS, &old); });
#endif
        for (const char *claim : {"9a0fffffff01", "da004b560482809a0fffffff80"}) {
            // Reading through a QBuffer makes the reader see a device rather than a byte array of
            // known length.
            QBuffer device;
            device.setData(QByteArray::fromHex(claim));
            QVERIFY(device.open(QIODevice::ReadOnly));
            QCborStreamReader reader(&device);
            QVERIFY_THROWS_EXCEPTION(RtcDecodeError, readRtcValue(reader));
        }
    }

    const QByteArray whole = encodeRtcValue(sampleRecord());
    // Every strict prefix, from zero bytes up to one byte short of the whole value, must throw
    // rather than decode partly.
    for (qsizetype n = 0; n < whole.size(); ++n)
        QVERIFY_THROWS_EXCEPTION(RtcDecodeError, decodeRtcValue(whole.left(n)));

    // Random corruption must be either refused or read as some value; never a crash or a
    // runaway allocation (run under the sanitizers to see the latter).
    QRandomGenerator rng(20241217);
    const QByteArray big = encodeRtcValue(everyFieldType());
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        QByteArray bytes = big;
        // Three random positions get random bytes. Two of them may land on the same position,
        // which changes fewer bytes.
        for (int k = 0; k < 3; ++k)
            bytes[rng.bounded(int(bytes.size()))] = char(rng.bounded(256));
        try {
            decodeRtcValue(bytes);
        } catch (const RtcDecodeError &) {
            ++refused;
        }
    }
    // At least a third of the 3000 corrupted inputs must be refused. The rest may decode as some
    // other value.
    QVERIFY(refused > 1000);
}

void TestRtcCodec::decompressionIsBounded()
{
    RtcLimits limits;
    limits.maxDecodedBytes = 1 << 20;
    // 8 MiB of zeros against a 1 MiB output bound.
    const QByteArray zeros(8 << 20, '\0');
    const QByteArray bomb = compressBody(zeros, 3);
    // The compressed form must stay under 4 KiB, so the check really is about a small body that
    // expands greatly.
    QVERIFY(bomb.size() < 4096);
    try {
        decompressBody(bomb, limits);
        QFAIL("expanded past the limit");
    } catch (const RtcDecodeError &e) {
        QCOMPARE(e.kind(), RtcDecodeError::TooLarge);
    }
    // Concatenated frames hide the total size from the first frame's header; the output is
    // bounded all the same.
    const QByteArray half = compressBody(QByteArray(768 << 10, 'x'), 3);
    try {
        decompressBody(half + half, limits);
        QFAIL("two frames together expanded past the limit");
    } catch (const RtcDecodeError &e) {
        QCOMPARE(e.kind(), RtcDecodeError::TooLarge);
    }
    // With default limits the same two frames are accepted and concatenated: 2 × 786,432 =
    // 1,572,864 bytes.
    QCOMPARE(decompressBody(half + half).size(), qsizetype(2 * (768 << 10)));

    const QByteArray good = compressBody(QByteArray(100000, 'a'), 3);
    // Truncated, non-zstd and empty input must all throw.
    QVERIFY_THROWS_EXCEPTION(RtcDecodeError, decompressBody(good.left(good.size() - 3)));
    QVERIFY_THROWS_EXCEPTION(RtcDecodeError, decompressBody("not a zstd frame"));
    QVERIFY_THROWS_EXCEPTION(RtcDecodeError, decompressBody(QByteArray()));
    // maxBodyBytes limits the compressed input. `good` is larger than 10 bytes and must be refused
    // with TooLarge.
    limits.maxBodyBytes = 10;
    try {
        decompressBody(good, limits);
        QFAIL("body over the limit accepted");
    } catch (const RtcDecodeError &e) {
        QCOMPARE(e.kind(), RtcDecodeError::TooLarge);
    }
}

// Values and bytes are counted against one budget while decoding, before they are built:
// a small body of many tiny values, a long text and a large dataset are all refused within
// it, and a call's own bounds take over once its name has been read.
void TestRtcCodec::decodedValuesShareOneMemoryBudget()
{
    RtcLimits limits;
    limits.maxMemoryBytes = 4 << 20;
    // Builds a request body with `param` stored under "Delta" for the given call name.
    auto request = [](const RtcValue &param, const QString &call = QStringLiteral("SUBMIT")) {
        RtcRequest r;
        r.call = call;
        r.params.set(QStringLiteral("Delta"), param);
        return encodeRequest(r, 3);
    };
    // True only if decoding throws TooLarge. An accepted body or a Malformed error gives false.
    auto refused = [&](const QByteArray &body, const RtcLimits &l,
                       const std::function<RtcLimits(const QString &)> &perCall = {}) {
        try {
            decodeRequest(body, l, perCall);
            return false;
        } catch (const RtcDecodeError &e) {
            return e.kind() == RtcDecodeError::TooLarge;
        }
    };
    // 300,000 small integers: 1 byte each on the wire, far more as values.
    const quint32 n = 300000;
    // A request map written by hand. Its "Delta" array header announces a 32-bit element count.
    QByteArray cbor("\xa2\x64" "call" "\x66" "SUBMIT" "\x66" "params" "\xa1\x65" "Delta" "\x9a");
    // Appends n big-endian: 300000 gives the bytes 00 04 93 E0.
    cbor += char(n >> 24), cbor += char(n >> 16), cbor += char(n >> 8), cbor += char(n & 0xff);
    // One zero byte per element.
    cbor += QByteArray(qsizetype(n), '\0');
    const QByteArray ints = compressBody(cbor, 3);
    // The compressed body is under 2 KiB, yet it must be refused under the 4 MiB memory budget.
    QVERIFY(ints.size() < 2048);
    QVERIFY(refused(ints, limits));
    RtcLimits roomy = limits;
    roomy.maxMemoryBytes = 64 << 20;
    // With a 64 MiB budget, the same body decodes to all 300,000 elements.
    QCOMPARE(decodeRequest(ints, roomy).params.value(QStringLiteral("Delta")).asArray().count(),
             qsizetype(n));

    // A text of 2 MB held as UTF-16 beside its bytes.
    QVERIFY(refused(request(RtcValue::fromText(QString(2 << 20, u'x'))), limits));
    QVERIFY(!refused(request(RtcValue::fromText(QString(200 << 10, u'x'))), limits));

    // A dataset's rows are charged as they are appended.
    RtcDataSet ds;
    for (int f = 0; f < 16; ++f)
        ds.addField(QStringLiteral("f%1").arg(f), ft_Integer);
    for (int r = 0; r < 5000; ++r)
        ds.appendRow();
    // 16 integer fields by 5000 empty rows gives 80,000 null cells. Nothing is stored in them, but
    // they still exceed the 4 MiB budget.
    QVERIFY(refused(request(RtcValue(ds)), limits));

    // The call's own bounds: a text-only call gets a smaller budget than the service's.
    const QByteArray midText = request(RtcValue::fromText(QString(512 << 10, u'x')),
                                       QStringLiteral("SELECT"));
    QVERIFY(!refused(midText, limits));
    // The callback is given the call name once it has been read. It lowers only SELECT to 1 MiB,
    // so the same 512 Ki-character text is now refused.
    QVERIFY(refused(midText, limits, [&](const QString &call) {
        RtcLimits l = limits;
        if (call == u"SELECT")
            l.maxMemoryBytes = 1 << 20;
        return l;
    }));

    // A frame that asks for a window beyond the decoded bound is refused before the window
    // is allocated.
    RtcLimits small;
    small.maxDecodedBytes = 64 << 10;
    try {
        // 8 MiB of input compressed at level 19 against a 64 KiB output bound. The first eight
        // lines of the test state why this must fail.
        decompressBody(compressBody(QByteArray(4 << 20, 'y') + QByteArray(4 << 20, 'z'), 19),
                       small);
        QFAIL("a large frame passed a small bound");
    } catch (const RtcDecodeError &e) {
        QCOMPARE(e.kind(), RtcDecodeError::TooLarge);
    }
}

void TestRtcCodec::requestRoundTripAndShape()
{
    RtcRequest req;
    req.call = QStringLiteral("SUBMIT");
    req.params.setText(QStringLiteral("TBNAME"), QStringLiteral("zxxsxx"));
    req.params.setText(QStringLiteral("KEYFIELDS"), QString());
    req.params.set(QStringLiteral("Delta"), RtcArray{RtcArray{RtcValue::fromInteger(2)},
                                                     RtcValue(everyFieldType())});
    const RtcRequest back = decodeRequest(encodeRequest(req));
    QCOMPARE(back.call, req.call);
    // Comparing the record covers the nested array, the dataset with every field type and the
    // empty text.
    QVERIFY(back.params == req.params);
    // Members keep the order they were set in: TBNAME first, KEYFIELDS second.
    QCOMPARE(back.params.nameAt(1), QStringLiteral("KEYFIELDS"));
    // Looked up in lower case, the member is still found, and the empty string comes back as text,
    // not null.
    QCOMPARE(back.params.value(QStringLiteral("keyfields")).type(), rtc_Text);

    // Parses the hex after removing spaces and compresses it, giving a request body as
    // decodeRequest expects.
    auto body = [](QByteArray hex) {
        return compressBody(QByteArray::fromHex(hex.replace(' ', "")));
    };
    const QList<QByteArray> bad = {
        body("a0"),                                   // no call, no params
        body("a1 6463616c6c 6153"),                   // call only
        body("a264 63616c6c 6153 66706172616d73 01"), // params not a map
        body("a264 63616c6c 60 66706172616d73 a0"),   // empty call name
        body("a364 63616c6c 6153 66706172616d73 a0 6178 01"), // extra key
        body("82 6153 a0"),                           // an array instead of the map
    };
    for (const QByteArray &b : bad)
        QVERIFY_THROWS_EXCEPTION(RtcDecodeError, decodeRequest(b));
    // A call name plus an empty params map is the smallest request that is accepted.
    QCOMPARE(decodeRequest(body("a2 6463616c6c 6153 66706172616d73 a0")).call, QStringLiteral("S"));
}

void TestRtcCodec::pythonReadsWhatWeWrite()
{
    // An independent reader: cbor2 and zstandard from the system's python decode a reply
    // body and print what they found in a form we can compare.
    RtcDataSet ds;
    // Each field is added with a name, a type, a size and a required flag. Python prints each
    // definition as the same four items in that order.
    ds.addField(QStringLiteral("xm"), ft_WideString, 20, true);
    ds.addField(QStringLiteral("fs"), ft_Currency, 0);
    ds.addField(QStringLiteral("ksrq"), ft_DateTime, 0);
    ds.addField(QStringLiteral("zp"), ft_Blob, 0);
    ds.appendRow({RtcValue::fromText(QStringLiteral("张三")),
                  RtcValue::fromCurrency(RtcCurrency{985000}),
                  RtcValue::fromDateTime(QDateTime(QDate(2024, 6, 7), QTime(9, 0, 0, 250))),
                  RtcValue::fromBytes("\x89PNG")});
    // Four default-constructed values, so Python must print None for every cell.
    ds.appendRow(std::vector<RtcValue>(4));
    RtcRecord rec;
    rec.set(QStringLiteral("dataset"), std::move(ds));
    rec.set(QStringLiteral("s"), RtcValue::fromString("abc"));
    rec.set(QStringLiteral("big"), RtcValue::fromLargeInt(1));
    rec.set(QStringLiteral("err"), RtcValue::fromException(QStringLiteral("失败")));
    rec.set(QStringLiteral("i"), RtcValue::fromInteger(-7));
    rec.set(QStringLiteral("f"), RtcValue::fromFloat(1.5));
    rec.set(QStringLiteral("b"), RtcValue::fromBoolean(true));

    const QString script = QStringLiteral(R"(
import sys, cbor2, zstandard
v = cbor2.loads(zstandard.ZstdDecompressor().decompressobj().decompress(sys.stdin.buffer.read()))
ds = v['dataset']
assert ds.tag == 0x4B5604, ds.tag
fields, rows = ds.value
print([list(f) for f in fields])
r = rows[0]
print(r[0], r[1], r[2].isoformat(), r[3])
print(rows[1])
print(v['s'].tag, v['s'].value, v['big'].tag, v['big'].value, v['err'].tag, v['err'].value)
print(v['i'], v['f'], v['b'], list(v.keys()))
)");
    int rc = -1;
    // Python reads the reply body from stdin and prints six lines. rc stays -1 if Python never
    // starts.
    const QByteArray out = runPython(script, encodeReply(rec), &rc);
    QCOMPARE(rc, 0);
    const QStringList lines = QString::fromUtf8(out).trimmed().split(u'\n');
    // Fields arrive as lists of name, type number, size and required flag.
    QCOMPARE(lines.value(0), QStringLiteral("[['xm', 24, 20, True], ['fs', 7, 0, False], "
                                            "['ksrq', 11, 0, False], ['zp', 15, 0, False]]"));
    // Currency is scaled by 10,000: 985000 / 10000 prints as 98.5000. The 250 ms become .250000
    // microseconds with a UTC offset, and the bytes keep their raw value.
    QCOMPARE(lines.value(1),
             QStringLiteral("张三 98.5000 2024-06-07T09:00:00.250000+00:00 b'\\x89PNG'"));
    QCOMPARE(lines.value(2), QStringLiteral("[None, None, None, None]"));
    // The tag numbers of the string, large-integer and exception members, each followed by its
    // payload.
    QCOMPARE(lines.value(3), QStringLiteral("4937217 b'abc' 4937218 1 4937219 失败"));
    // Plain integers, floats and booleans need no tag. The keys come out in the order they were
    // set.
    QCOMPARE(lines.value(4), QStringLiteral("-7 1.5 True ['dataset', 's', 'big', 'err', 'i', "
                                            "'f', 'b']"));
}

void TestRtcCodec::weReadWhatPythonWrites()
{
    // A request as a client in another language would build it from docs/protocol.md alone.
    const QString script = QStringLiteral(R"(
import sys, cbor2, zstandard, datetime, decimal
from cbor2 import CBORTag
ds = CBORTag(0x4B5604, [[['_id', 1, 24, True], ['cj', 7, 0, False], ['t', 11, 0, False]],
                        [['65920080abcdef0123456789', decimal.Decimal('12.5'),
                          datetime.datetime(2024, 1, 2, 11, 4, 5, 123456,
                                            tzinfo=datetime.timezone(datetime.timedelta(hours=8)))],
                         [None, None, None]]])
req = {'call': 'SUBMIT', 'params': {'TBNAME': 'zxxsxx', 'KEYFIELDS': '',
       'Delta': [[2, 1], ds], 'method': 3, 'S': CBORTag(0x4B5601, b'\xc3\xdc'),
       'L': CBORTag(0x4B5602, 10), 'H': 2**40, 'x': 0.5}}
sys.stdout.buffer.write(zstandard.ZstdCompressor(level=3).compress(cbor2.dumps(req)))
)");
    int rc = -1;
    // The body is Python's stdout followed by its stderr. If the script prints anything to stderr,
    // decoding sees extra bytes.
    const QByteArray body = runPython(script, {}, &rc);
    QCOMPARE(rc, 0);
    const RtcRequest req = decodeRequest(body);
    QCOMPARE(req.call, QStringLiteral("SUBMIT"));
    const RtcRecord &p = req.params;
    QCOMPARE(p.value(QStringLiteral("KEYFIELDS")).type(), rtc_Text);
    const RtcArray &delta = p.value(QStringLiteral("Delta")).asArray();
    QCOMPARE(delta.at(0).asArray().at(0).asInteger(), 2);
    const RtcDataSet &ds = delta.at(1).asDataSet();
    QCOMPARE(ds.fieldCount(), 3);
    QCOMPARE(ds.field(1).type, ft_Currency);
    QVERIFY(ds.field(0).required);
    QCOMPARE(ds.rowCount(), 2);
    // Decimal 12.5 becomes the scaled value 125000, the same ×10,000 scale Python printed for the
    // reply's currency.
    QCOMPARE(ds.value(0, 1).asCurrency().scaled, 125000);
    // +08:00 is brought to UTC; the microseconds are cut to milliseconds.
    QCOMPARE(ds.value(0, 2).asDateTime(),
             QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 123), Qt::UTC));
    QVERIFY(ds.value(1, 0).isNull());
    // 3 fits in 32 bits, so it is a plain integer.
    QCOMPARE(p.value(QStringLiteral("method")).type(), rtc_Integer);
    QCOMPARE(p.value(QStringLiteral("S")).type(), rtc_String);
    QCOMPARE(p.value(QStringLiteral("S")).asBytes(), QByteArray("\xc3\xdc"));
    // A tagged integer is rtc_LargeInt even though it is small, while the untagged 2**40 is too
    // big for 32 bits and becomes rtc_LargeInt by size.
    QCOMPARE(p.value(QStringLiteral("L")).type(), rtc_LargeInt);
    QCOMPARE(p.value(QStringLiteral("H")).asLargeInt(), 1ll << 40);
    QCOMPARE(p.value(QStringLiteral("x")).asFloat(), 0.5);
}

// Builds main() around a QCoreApplication, with no GUI. The .moc include is needed because a
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestRtcCodec)
#include "tst_rtccodec.moc"
