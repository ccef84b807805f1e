// Differential target for the reply decoder: a dataset reply read while it arrives
// (RtcReplyDecoder, fed a zstd frame flushed at arbitrary points) must give exactly the rows
// that the whole-body decoder reads, and no text handed to the sink may change before the
// sink's rowsDone() (the table loader stores texts only then, straight from the decoder's
// window).
//
// Input, byte by byte:
//   mode        bit 7 set: the rest after the flush points is CBOR as it is (mutations reach
//               the reader's refusals); otherwise bits 0-1 choose the dataset's form: 0 with
//               its row count, 1 rows of open length, 2 streamed with the count in its head,
//               3 streamed with the count only at its end
//   flushes     n = byte % 16, then n two-byte offsets into the CBOR: the frame is flushed
//               there (a piece the decoder gets on its own)
//   width       fields = 1 + byte % 6 (structured mode only)
//   cells       one kind byte each (low 4 bits, see makeCell), payload bytes after it, row
//               after row until the input ends
#include "rtccodec.h"

#include <QDateTime>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace kv;

namespace {

struct Input
{
    const uint8_t *p;
    const uint8_t *end;
    bool empty() const { return p >= end; }
    uint8_t byte() { return p < end ? *p++ : 0; }
    uint64_t bytes(int n)
    {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | byte();
        return v;
    }
};

[[noreturn]] void finding(const char *what)
{
    std::fprintf(stderr, "reply decoder differs: %s\n", what);
    std::abort();
}

// Pieces of text that make short rows of Chinese names and Latin ones, three- and four-byte
// UTF-8 among them, so that a changed byte shows as another character or a broken one.
const char *const textPieces[] = {"张", "三", "Zhao", "李", "四", "𠮷", "é", " ", "0", "丟"};

QString makeText(Input &in, int pieces)
{
    std::string s;
    for (int i = 0; i < pieces; ++i)
        s += textPieces[in.byte() % std::size(textPieces)];
    return QString::fromStdString(s);
}

RtcValue makeCell(Input &in)
{
    const uint8_t kind = in.byte() & 0x0F;
    switch (kind) {
    case 1: return RtcValue::fromText(makeText(in, in.byte() % 12));
    case 2: { // larger than the shortest heads, sometimes larger than a piece
        const int n = 1 + in.byte();
        return RtcValue::fromText(QString(n * 3, QChar(u'x')) + makeText(in, 2));
    }
    case 3: return RtcValue::fromInteger(qint32(uint32_t(in.bytes(4))));
    case 4: return RtcValue::fromLargeInt(qint64(in.bytes(8)));
    case 5: return RtcValue::fromFloat(double(qint32(uint32_t(in.bytes(4)))) / 8);
    case 6: return RtcValue::fromBoolean(in.byte() & 1);
    case 7:
        return RtcValue::fromDateTime(
                QDateTime(QDate(2000, 1, 1).addDays(qint64(in.bytes(2))),
                          QTime::fromMSecsSinceStartOfDay(int(in.bytes(3) % 86400000)), Qt::UTC));
    case 8: return RtcValue::fromCurrency(RtcCurrency{qint64(in.bytes(8)) / 16});
    case 9: {
        QByteArray b;
        for (int n = in.byte() % 24; n > 0; --n)
            b.append(char(in.byte()));
        return RtcValue::fromBytes(b);
    }
    case 10: {
        QByteArray b;
        for (int n = in.byte() % 24; n > 0; --n)
            b.append(char(in.byte()));
        return RtcValue::fromString(b);
    }
    case 11: return RtcValue::fromText(QString());
    default: return {};
    }
}

QByteArray encodeForm(const RtcDataSet &ds, int form)
{
    if (form == 0)
        return encodeRtcValue(RtcValue(ds));
    QByteArray out;
    if (form == 1) {
        // Cell by cell, as the service writes rows from its cursor.
        QCborStreamWriter w(&out);
        RtcDataSetWriter rows(w, ds.fields());
        for (qsizetype r = 0; r < ds.rowCount(); ++r) {
            rows.beginRow();
            for (int c = 0; c < ds.fieldCount(); ++c) {
                const RtcValue &v = ds.value(r, c);
                if (v.type() == rtc_Text)
                    rows.textCell(v.asText().toUtf8());
                else if (v.isNull())
                    rows.nullCell();
                else
                    rows.cell(v);
            }
        }
        rows.finish();
        return out;
    }
    out = rtcStreamHead(ds.fields(), form == 2 ? ds.rowCount() : -1);
    for (qsizetype r = 0; r < ds.rowCount(); ++r) {
        RtcArray row;
        for (int c = 0; c < ds.fieldCount(); ++c)
            row.append(ds.value(r, c));
        out += encodeRtcValue(RtcValue(std::move(row)));
    }
    QList<int> sizes;
    for (const RtcFieldDef &f : ds.fields())
        sizes << f.size;
    return out + rtcStreamEnd(ds.rowCount(), sizes);
}

/// Collects the rows as a dataset and watches the texts it was handed: each must read the
/// same at every later row and at rowsDone() as when it came.
class WatchingSink : public RtcDataSetSink
{
public:
    RtcDataSet data;
    bool ended = false;

    void begin(const QList<RtcFieldDef> &fields, qsizetype) override
    {
        for (const RtcFieldDef &f : fields)
            data.addField(f);
    }
    void row(const RtcCellView *cells, int count) override
    {
        verify();
        const qsizetype r = data.appendRow();
        for (int i = 0; i < count; ++i) {
            if (cells[i].isText) {
                const QUtf8StringView t = cells[i].text;
                m_held.push_back({t, QByteArray(t.data(), t.size())});
                data.setValue(r, cells[i].field, RtcValue::fromText(t.toString()));
            } else {
                data.setValue(r, cells[i].field, cells[i].value);
            }
        }
    }
    void rowsDone() override
    {
        verify();
        m_held.clear();
    }
    void end() override
    {
        verify();
        ended = true;
    }

private:
    void verify() const
    {
        for (const auto &[view, copy] : m_held) {
            if (QByteArrayView(view.data(), view.size()) != QByteArrayView(copy))
                finding("a text changed before rowsDone");
        }
    }
    std::vector<std::pair<QUtf8StringView, QByteArray>> m_held;
};

bool sameRows(const RtcDataSet &a, const RtcDataSet &b)
{
    if (a.fieldCount() != b.fieldCount() || a.rowCount() != b.rowCount())
        return false;
    for (int c = 0; c < a.fieldCount(); ++c) {
        if (a.field(c).name != b.field(c).name || a.field(c).type != b.field(c).type)
            return false;
    }
    for (qsizetype r = 0; r < a.rowCount(); ++r)
        for (int c = 0; c < a.fieldCount(); ++c)
            if (!(a.value(r, c) == b.value(r, c)))
                return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, data + size};
    const uint8_t mode = in.byte();
    std::vector<uint16_t> flushes(in.byte() % 16);
    for (uint16_t &at : flushes)
        at = uint16_t(in.bytes(2));

    QByteArray cbor;
    std::optional<RtcDataSet> made;
    if (mode & 0x80) {
        cbor = QByteArray(reinterpret_cast<const char *>(in.p), in.end - in.p);
    } else {
        RtcDataSet ds;
        const int width = 1 + in.byte() % 6;
        for (int c = 0; c < width; ++c)
            ds.addField(QStringLiteral("f%1").arg(c), TRtcFieldTypes(c % fieldTypeCount), 20);
        while (!in.empty() && ds.rowCount() < 2000) {
            std::vector<RtcValue> cells;
            for (int c = 0; c < width; ++c)
                cells.push_back(makeCell(in));
            ds.appendRow(std::move(cells));
        }
        cbor = encodeForm(ds, mode & 3);
        made = std::move(ds);
    }

    // The frame, flushed at the chosen points; each flushed piece reaches the decoder alone.
    for (uint16_t &at : flushes)
        at = cbor.isEmpty() ? 0 : uint16_t(at % cbor.size());
    std::sort(flushes.begin(), flushes.end());
    std::vector<QByteArray> pieces;
    RtcBodyCompressor compressor(1);
    qsizetype from = 0;
    for (uint16_t at : flushes) {
        if (at > from) {
            pieces.push_back(compressor.piece(QByteArrayView(cbor).sliced(from, at - from)));
            from = at;
        }
    }
    pieces.push_back(compressor.last(QByteArrayView(cbor).sliced(from)));
    QByteArray body;
    for (const QByteArray &p : pieces)
        body += p;

    RtcLimits limits;
    limits.maxDecodedBytes = 16 << 20;
    limits.maxStringBytes = 1 << 20;
    limits.maxRows = 100000;
    limits.maxItems = 1000000;

    std::optional<RtcValue> whole;
    try {
        whole = decodeReply(body, limits);
    } catch (const RtcDecodeError &) {
    }

    WatchingSink sink;
    std::optional<RtcValue> streamedValue;
    bool streamed = false;
    try {
        RtcReplyDecoder decoder(limits, sink);
        for (const QByteArray &p : pieces)
            decoder.feed(p);
        streamedValue = decoder.finish(&streamed);
    } catch (const RtcDecodeError &) {
    }

    if (made) {
        // What we encoded both decoders read, as the rows that were written.
        if (!whole || whole->type() != rtc_DataSet || !sameRows(whole->asDataSet(), *made))
            finding("the whole body is not the dataset written");
        if (!streamedValue || !streamed || !sink.ended)
            finding("the streamed dataset was refused");
    }
    if (whole.has_value() != streamedValue.has_value())
        finding("one decoder refused what the other read");
    if (!whole)
        return 0;
    if (streamed) {
        if (whole->type() != rtc_DataSet || !sameRows(whole->asDataSet(), sink.data))
            finding("the rows differ");
    } else if (!(*whole == *streamedValue)) {
        finding("the replies differ");
    }
    return 0;
}
