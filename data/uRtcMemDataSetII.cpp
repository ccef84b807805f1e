#include "uRtcMemDataSetII.h"

#include "scopeexit.h"

#include "BSONObjectIdGenerator.h"
#include "columnstore.h"
#include "kverror.h"
#include "prompter.h"
#include "rtcreplies.h"

#include <QHash>
#include <QSet>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <optional>

namespace kv {

namespace {

const QString loadingText = QStringLiteral("处理数据...");
const QString waitingText = QStringLiteral("从服务器提取数据...");
const QString missingTableText = QStringLiteral("未打开相应的数据库！");
const QString noTableNameText = QStringLiteral("没有设置要保存的表，请设置后再保存！");
const QString noPrompterText = QStringLiteral("数据未保存，且没有可以提问的界面");
const QString idFieldName = QStringLiteral("_id");
const QString resendText = QStringLiteral("检测到上次保存失败的数据，要先保存吗？");

// How a server value is stored into a local field, by the class of the server field's type.
enum class ValueClass { Text, Bytes, Currency, DateTime, General };

ValueClass valueClassOf(TRtcFieldTypes type)
{
    switch (type) {
    case ft_String: case ft_FixedChar: case ft_WideString: case ft_FixedWideChar: case ft_Memo:
    case ft_FmtMemo: case ft_WideMemo:
        return ValueClass::Text;
    case ft_Bytes: case ft_VarBytes: case ft_Blob: case ft_Graphic: case ft_ParadoxOle:
    case ft_DBaseOle: case ft_TypedBinary: case ft_OraBlob: case ft_OraClob: case ft_Variant:
    case ft_Interface: case ft_IDispatch: case ft_Guid: case ft_OraInterval:
    case ft_TimeStampOffset: case ft_Object:
        return ValueClass::Bytes;
    case ft_Currency: case ft_BCD: case ft_FMTBcd:
        return ValueClass::Currency;
    case ft_Date: case ft_Time: case ft_DateTime: case ft_TimeStamp: case ft_OraTimeStamp:
        return ValueClass::DateTime;
    default:
        return ValueClass::General;
    }
}

void storeValue(Field &field, ValueClass cls, const RtcValue &value)
{
    if (field.isBlob()) {
        field.setAsBytes(value.type() == rtc_Text ? value.asText().toUtf8() : value.asBytes());
        return;
    }
    switch (cls) {
    case ValueClass::Text:
        field.setValue(value.asText());
        break;
    case ValueClass::Bytes:
        field.setAsBytes(value.asBytes());
        break;
    case ValueClass::Currency:
        field.setValue(value.asCurrency().toDouble());
        break;
    case ValueClass::DateTime:
        // The reply carries the wall-clock reading; the local field keeps it as it is.
        field.setValue(value.asDateTime());
        break;
    case ValueClass::General:
        field.setValue(value.toVariant());
        break;
    }
}

/// Stores server rows into a local table: fields matched by name, each value stored by the
/// class of its server field's type, progress reported every step rows. Rows go straight
/// into the table's columns when nothing watches single rows (no events then, same values);
/// otherwise each row is appended and posted.
class RowLoader
{
public:
    RowLoader(const QList<RtcFieldDef> &fields, MemTable *table, qsizetype rows, int progress,
              const TOnmsg &onmsg)
        : m_table(table), m_progress(progress), m_onmsg(onmsg),
          m_keptEmpty(table->keepEmptyRows())
    {
        // Without a row count (a reply streamed while its query ran tells it after its
        // rows) the progress of the rows is reported once the count is known.
        m_deferred = rows < 0;
        m_step = std::max<qsizetype>(rows / 50, 1);
        if (!table->Active())
            table->Open();
        m_pairs.resize(size_t(fields.size()));
        for (int c = 0; c < fields.size(); ++c) {
            Field *field = table->FindField(fields[c].name);
            if (field && field->kind() != FieldKind::Lookup)
                m_pairs[size_t(c)] = {field, valueClassOf(fields[c].type), 0, field->isBlob()};
        }
        {
            QSet<Field *> columns;
            for (const Pair &pair : m_pairs) {
                if (pair.field)
                    columns.insert(pair.field);
            }
            m_columnCount = int(columns.size());
        }
        // A server row whose fields are all null is still a row.
        table->setKeepEmptyRows(true);
        m_direct = !table->rowEventsObserved();
        if (m_direct && rows > 0)
            table->reserveRows(rows);
    }
    ~RowLoader() { m_table->setKeepEmptyRows(m_keptEmpty); }

    /// One row of non-null cells (streamed). Loaded straight into the columns, its cells are
    /// kept until the run of rows it came with is done (rowsDone).
    void row(const RtcCellView *cells, int count)
    {
        if (m_direct) {
            for (int i = 0; i < count; ++i) {
                const RtcCellView &cell = cells[i];
                const Pair &pair = m_pairs[size_t(cell.field)];
                if (!pair.field)
                    continue;
                Kept k;
                k.field = cell.field;
                if (cell.isText) {
                    k.kind = Kept::Text;
                    k.text = cell.text.data();
                    k.size = cell.text.size();
                } else if (pair.cls == ValueClass::General && !pair.blob
                           && (cell.value.type() == rtc_Integer
                               || cell.value.type() == rtc_LargeInt)) {
                    k.kind = Kept::Integer;
                    k.integer = cell.value.asLargeInt();
                } else {
                    k.kind = Kept::Other;
                    k.integer = qint64(m_batchValues.size());
                    m_batchValues.push_back(cell.value);
                }
                m_batch.push_back(k);
            }
            m_batchRows.push_back(m_batch.size());
            // The texts stay where they are until the run is done, so a full batch may be
            // stored at once; a small one keeps its memory warm.
            if (m_batchRows.size() >= batchRows)
                rowsDone();
            return;
        } else {
            appendRow([&] {
                for (int i = 0; i < count; ++i) {
                    const Pair &pair = m_pairs[size_t(cells[i].field)];
                    if (!pair.field)
                        continue;
                    if (cells[i].isText)
                        storeValue(*pair.field, pair.cls,
                                   RtcValue::fromText(QString::fromUtf8(cells[i].text)));
                    else
                        storeValue(*pair.field, pair.cls, cells[i].value);
                }
            });
        }
        counted();
    }

    /// One row of a dataset held in memory.
    void row(const RtcDataSet &source, qsizetype row)
    {
        if (m_direct) {
            const quint32 r = m_table->beginLoadedRow();
            try {
                for (size_t c = 0; c < m_pairs.size(); ++c) {
                    const RtcValue &value = source.value(row, int(c));
                    if (m_pairs[c].field && !value.isNull())
                        loadValue(m_pairs[c], r, value);
                }
                m_table->finishLoadedRow(r);
            } catch (...) {
                m_table->dropLoadedRow(r);
                throw;
            }
        } else {
            appendRow([&] {
                for (size_t c = 0; c < m_pairs.size(); ++c) {
                    const RtcValue &value = source.value(row, int(c));
                    if (m_pairs[c].field && !value.isNull())
                        storeValue(*m_pairs[c].field, m_pairs[c].cls, value);
                }
            });
        }
        counted();
    }

    /// Stores the rows kept since the last call, as loading them one after another would:
    /// the rows before a failing one stay, the failing one and those after it do not, and the
    /// failure of the first cell (in row and field order) that cannot be stored is raised.
    /// Many rows are stored by two threads at once, each writing its own columns.
    void rowsDone()
    {
        const size_t n = m_batchRows.size();
        if (n == 0)
            return;
        Finally clear([this] {
            m_batch.clear();
            m_batchRows.clear();
            m_batchValues.clear();
        });
        std::vector<quint32> rows;
        rows.reserve(n);
        try {
            for (size_t i = 0; i < n; ++i)
                rows.push_back(m_table->beginLoadedRow());
        } catch (...) {
            for (quint32 r : rows)
                m_table->dropLoadedRow(r);
            throw;
        }
        if (n >= parallelFrom && m_columnCount >= 4 && m_pool)
            splitColumns();
        Failure first;
        if (m_groups == 2 && n >= parallelFrom) {
            Failure other;
            std::promise<void> done;
            const bool started = m_pool->tryStart([&] {
                loadCells(rows, 1, other);
                done.set_value();
            });
            loadCells(rows, started ? 0 : -1, first);
            if (started)
                done.get_future().wait();
            if (other.row < first.row || (other.row == first.row && other.cell < first.cell))
                first = other;
        } else {
            loadCells(rows, -1, first);
        }
        for (size_t i = 0; i < n; ++i) {
            if (qsizetype(i) == first.row) {
                for (size_t j = i; j < n; ++j)
                    m_table->dropLoadedRow(rows[j]);
                std::rethrow_exception(first.error);
            }
            try {
                m_table->finishLoadedRow(rows[i]);
            } catch (...) {
                for (size_t j = i; j < n; ++j)
                    m_table->dropLoadedRow(rows[j]);
                throw;
            }
            counted();
        }
    }

    /// The row count, learnt after the rows: the progress steps they made are reported now.
    void settle(qsizetype rows)
    {
        if (!m_deferred)
            return;
        m_deferred = false;
        m_step = std::max<qsizetype>(rows / 50, 1);
        const qsizetype loaded = m_counted;
        m_counted = 0;
        for (qsizetype i = 0; i < loaded; ++i)
            counted();
    }

    /// After the last row: the cursor on the last row, as posting it leaves it, and 100.
    void finish()
    {
        rowsDone();
        settle(m_counted);
        if (m_direct)
            m_table->endLoadedRows();
        if (m_onmsg)
            m_onmsg(loadingText, 2, 100);
    }

private:
    struct Pair
    {
        Field *field = nullptr;
        ValueClass cls = ValueClass::General;
        int group = 0; ///< which of the two loading threads writes its column
        bool blob = false;
    };
    /// A cell kept until its run of rows is stored: a text where the decoder has it, a whole
    /// number, or another value kept aside.
    struct Kept
    {
        enum Kind : quint8 { Text, Integer, Other };
        int field = 0;
        Kind kind = Text;
        qsizetype size = 0;
        union {
            const char *text;
            qint64 integer; ///< the number, or for Other the place in m_batchValues
        };
    };
    static constexpr size_t batchRows = 1024;
    /// The first cell of a run that could not be stored: its row in the run, its place in
    /// the row, and why.
    struct Failure
    {
        qsizetype row = std::numeric_limits<qsizetype>::max();
        qsizetype cell = 0;
        std::exception_ptr error;
    };
    static constexpr size_t parallelFrom = 256;

    /// Stores the kept cells of one group of columns (-1: all) into their rows, stopping at
    /// the first that cannot be stored.
    void loadCells(const std::vector<quint32> &rows, int group, Failure &failure)
    {
        size_t at = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const size_t end = m_batchRows[i];
            for (; at < end; ++at) {
                const Kept &cell = m_batch[at];
                const Pair &pair = m_pairs[size_t(cell.field)];
                if (group >= 0 && pair.group != group)
                    continue;
                try {
                    switch (cell.kind) {
                    case Kept::Text:
                        loadText(pair, rows[i], QUtf8StringView(cell.text, cell.size));
                        break;
                    case Kept::Integer:
                        m_table->loadInteger(*pair.field, rows[i], cell.integer);
                        break;
                    case Kept::Other:
                        loadValue(pair, rows[i], m_batchValues[size_t(cell.integer)]);
                        break;
                    }
                } catch (...) {
                    failure = {qsizetype(i), qsizetype(at), std::current_exception()};
                    return;
                }
            }
        }
    }

    /// Parts the table's columns between the two loading threads by the bytes the kept
    /// rows put into them (once, from the first large run). Server fields that go into the
    /// same column are written by the same thread, in their order.
    void splitColumns()
    {
        if (m_groups)
            return;
        QHash<Field *, qint64> weight;
        for (const Kept &cell : m_batch)
            weight[m_pairs[size_t(cell.field)].field] += 16 + (cell.kind == Kept::Text ? cell.size : 8);
        std::vector<std::pair<qint64, Field *>> order;
        for (auto it = weight.cbegin(); it != weight.cend(); ++it)
            order.emplace_back(it.value(), it.key());
        std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
            return a.first != b.first ? a.first > b.first
                                      : a.second->fieldName() < b.second->fieldName();
        });
        qint64 load[2] = {0, 0};
        QHash<Field *, int> groupOf;
        for (const auto &[w, f] : order) {
            const int g = load[1] < load[0] ? 1 : 0;
            load[g] += w;
            groupOf[f] = g;
        }
        for (Pair &pair : m_pairs) {
            if (pair.field)
                pair.group = groupOf.value(pair.field, 0);
        }
        m_groups = 2;
    }

    template<typename Fill>
    void appendRow(Fill &&fill)
    {
        m_table->Append();
        try {
            fill();
            m_table->Post();
        } catch (...) {
            // The rows loaded so far stay; the half-filled one does not.
            if (m_table->State() == DataSetState::Insert)
                m_table->Cancel();
            throw;
        }
    }

    // The same conversions as storeValue, written into the new row's columns.
    void loadText(const Pair &pair, quint32 r, QUtf8StringView text)
    {
        const QByteArrayView bytes(text.data(), text.size());
        if (pair.field->isBlob())
            m_table->loadValue(*pair.field, r, bytes.toByteArray());
        else if (pair.cls == ValueClass::Text)
            m_table->loadText(*pair.field, r, bytes);
        else
            loadValue(pair, r, RtcValue::fromText(QString::fromUtf8(bytes)));
    }

    void loadValue(const Pair &pair, quint32 r, const RtcValue &value)
    {
        const Field &field = *pair.field;
        if (field.isBlob()) {
            m_table->loadValue(field, r, value.type() == rtc_Text ? value.asText().toUtf8()
                                                                 : value.asBytes());
            return;
        }
        if (pair.cls == ValueClass::General
            && (value.type() == rtc_Integer || value.type() == rtc_LargeInt)) {
            m_table->loadInteger(field, r, value.asLargeInt());
            return;
        }
        switch (pair.cls) {
        case ValueClass::Text: m_table->loadValue(field, r, value.asText()); break;
        case ValueClass::Bytes: m_table->loadValue(field, r, value.asBytes()); break;
        case ValueClass::Currency:
            m_table->loadValue(field, r, value.asCurrency().toDouble());
            break;
        case ValueClass::DateTime: m_table->loadValue(field, r, value.asDateTime()); break;
        case ValueClass::General: m_table->loadValue(field, r, value.toVariant()); break;
        }
    }

    void counted()
    {
        if (m_deferred) {
            ++m_counted;
            return;
        }
        if (++m_counted == m_step) {
            m_counted = 0;
            ++m_progress;
            if (m_onmsg)
                m_onmsg(loadingText, 2, m_progress);
        }
    }

    MemTable *m_table;
    std::vector<Pair> m_pairs;
    qsizetype m_step = 1;
    qsizetype m_counted = 0;
    int m_progress;
    const TOnmsg &m_onmsg;
    bool m_keptEmpty;
    bool m_direct = false;
    bool m_deferred = false; // rows counted in m_counted until the row count is known
    std::vector<Kept> m_batch;          // cells of the rows kept since the last rowsDone
    std::vector<RtcValue> m_batchValues; // their values other than texts and whole numbers
    std::vector<size_t> m_batchRows;    // where each kept row's cells end in m_batch
    int m_columnCount = 0;              // table columns the reply's fields go into
    int m_groups = 0;                   // 2 once the columns are parted between threads
    QThreadPool *m_pool = QThreadPool::globalInstance();
};

} // namespace

void RtcDataSetRowsToTable(const RtcDataSet *source, MemTable *table, int progress,
                           const TOnmsg &onmsg)
{
    if (!source || !table)
        throw Error(missingTableText);
    const qsizetype n = source->rowCount();
    RowLoader loader(source->fields(), table, n, progress, onmsg);
    for (qsizetype row = 0; row < n; ++row)
        loader.row(*source, row);
    loader.finish();
}

RtcValue RtcReplyRowsToTable(QByteArrayView body, MemTable *table, int progress,
                             const TOnmsg &onmsg)
{
    if (!table)
        throw Error(missingTableText);
    struct Sink : RtcDataSetSink
    {
        MemTable *table;
        int progress;
        const TOnmsg &onmsg;
        std::optional<RowLoader> loader;
        Sink(MemTable *t, int p, const TOnmsg &m) : table(t), progress(p), onmsg(m) {}
        void begin(const QList<RtcFieldDef> &fields, qsizetype rows) override
        {
            if (!table->Active()) {
                for (const RtcFieldDef &d : fields)
                    table->FieldDefs().add(d.name, d.type, d.size, d.required);
            }
            loader.emplace(fields, table, rows, progress, onmsg);
        }
        void row(const RtcCellView *cells, int count) override { loader->row(cells, count); }
        void rowsDone() override { loader->rowsDone(); }
        void settle(const QList<RtcFieldDef> &, qsizetype rows) override
        {
            loader->rowsDone();
            loader->settle(rows);
        }
        void end() override { loader->finish(); }
    } sink(table, progress, onmsg);
    return decodeReply(body, {}, sink, nullptr);
}

/// Loads the rows of an open's reply while they are decoded: the structure is rebuilt when
/// the fields arrive, then each row goes into the table.
class TRtcMemDataSetII::StreamedOpen : public RtcDataSetSink
{
public:
    explicit StreamedOpen(TRtcMemDataSetII &table) : m_table(table) {}

    void begin(const QList<RtcFieldDef> &fields, qsizetype rowCount) override
    {
        m_table.Timer1->stop();
        m_table.beginLoad();
        m_began = true;
        guard([&] {
            m_table.rebuildStructure(fields);
            m_loader.emplace(fields, &m_table, rowCount, 50, m_table.Fonmsg);
        });
    }
    void row(const RtcCellView *cells, int count) override
    {
        guard([&] { m_loader->row(cells, count); });
    }
    void rowsDone() override
    {
        guard([&] { m_loader->rowsDone(); });
    }
    void settle(const QList<RtcFieldDef> &fields, qsizetype rowCount) override
    {
        guard([&] {
            m_loader->rowsDone();
            // Text columns whose size only their values tell get it now.
            for (const RtcFieldDef &def : fields) {
                if (Field *f = m_table.FindField(def.name); f && f->isDataField())
                    m_table.settleFieldSize(*f, def.size);
            }
            m_loader->settle(rowCount);
        });
    }
    void end() override
    {
        guard([&] { m_loader->finish(); });
        m_loader.reset();
    }

    /// Whether the structure rebuild began (the bound controls are disabled then).
    bool began() const { return m_began; }
    /// Whether the failure came from loading rather than from the reply itself.
    bool loadFailed() const { return m_loadFailed; }

private:
    template<typename F>
    void guard(F &&f)
    {
        try {
            f();
        } catch (...) {
            m_loadFailed = true;
            m_loader.reset();
            throw;
        }
    }

    TRtcMemDataSetII &m_table;
    std::optional<RowLoader> m_loader;
    bool m_began = false;
    bool m_loadFailed = false;
};

TRtcMemDataSetII::TRtcMemDataSetII(QObject *owner)
    : MemTable(owner)
    , RtcDataM(std::make_unique<ChangeMonitor>())
    , FRtcResult(std::make_unique<kv::RtcResult>())
    , fieldsinit(std::make_unique<Tfieldsinit>())
{
    FhaveId = false;
    FuseServerAutoInc = true;
    setSplitstr(QStringLiteral("/;/"));
    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &TRtcMemDataSetII::ontimer);
    FautosaveRecordCount = 0;
    postedRecordsCount = 0;
    FApplyUpdatedCloseAndOpen = false;
    Finsertmode = 0;
}

TRtcMemDataSetII::~TRtcMemDataSetII()
{
    // Unsaved changes are offered for submitting even now. A failure cannot leave a
    // destructor; it is shown instead.
    try {
        close();
    } catch (const Error &e) {
        if (m_prompter)
            m_prompter->showError(QString(), e.message());
    } catch (const std::exception &e) {
        if (m_prompter)
            m_prompter->showError(QString(), QString::fromUtf8(e.what()));
    }
    RtcDataM->setActive(false);
}

void TRtcMemDataSetII::setRemoteActive(bool active)
{
    if (active == FRemoteActive)
        return;
    FRemoteActive = active;
    if (active)
        Opentb();
    else
        close();
}

void TRtcMemDataSetII::setShowtitle(bool show)
{
    Fshowtitle = show;
    fieldsinit->Setshowtitle(show);
}

void TRtcMemDataSetII::setShowtext(bool show)
{
    Fshowtext = show;
    fieldsinit->Setshowtext(show);
}

void TRtcMemDataSetII::setSplitstr(const QString &split)
{
    Fsplitstr = split;
    fieldsinit->Setsplitchar(split);
}

// The first steps of every open: the opening message and timer, insert mode, the table
// closed and its adapter inactive, no asynchronous open awaited, and the call prepared.
void TRtcMemDataSetII::prepareOpenCall(const QString &call)
{
    if (Fonmsg) {
        progressPostion = 0;
        Timer1->start();
        Fonmsg(QStringLiteral("打开") + Ftbcname + u'[' + Ftbname + QStringLiteral("]..."), 1, 0);
    }
    Finsertmode = 1;
    close();
    RtcDataM->setActive(false);
    m_asyncOpen = 0;
    FRtcCl->Prepare(call);
}

void TRtcMemDataSetII::Opentb()
{
    if (Active())
        close();
    if (!FRtcCl)
        throw Error(rtcmsg::noConnection);
    // Whatever fails from here on, the open ends with the timer stopped (unless an
    // asynchronous reply is awaited), insertmode 0 and no posts counted.
    bool handedOver = false;
    Finally last([&] { finishOpen(handedOver); });
    prepareOpenCall(QStringLiteral("SELECT"));
    FRtcCl->LastCallParams().setText(QStringLiteral("sql"), Fsql);
    if (FAsync) {
        // A fresh receiver per open: the reply of an open that was given up on has nowhere
        // to go.
        FRtcResult = std::make_unique<kv::RtcResult>();
        const quint64 open = ++m_asyncCounter;
        connect(FRtcResult.get(), &kv::RtcResult::returned, this,
                [this, open](std::shared_ptr<RtcValue> reply) {
                    if (open == m_asyncOpen)
                        asyncReturned(reply);
                });
        connect(FRtcResult.get(), &kv::RtcResult::failed, this,
                [this, open](const QString &message) {
                    if (open == m_asyncOpen)
                        asyncFailed(message);
                });
        FRtcCl->Call(FRtcResult.get());
        m_asyncOpen = open;
        handedOver = true;
        return;
    }
    // The rows of a dataset reply are loaded while the reply is decoded; any other reply is
    // classified by ProcessResult as before.
    StreamedOpen rows(*this);
    bool streamed = false;
    std::unique_ptr<RtcValue> reply;
    {
        Finally restore([&] {
            if (rows.began())
                endLoad();
        });
        try {
            reply = FRtcCl->Execute(rows, &streamed);
        } catch (...) {
            // A reply that breaks off while its rows come in leaves the table closed, as a
            // reply refused whole does; a value the table cannot take keeps the rows so far.
            if (rows.began() && !rows.loadFailed())
                Close();
            throw;
        }
    }
    Timer1->stop();
    if (!streamed && rows.began()) {
        // A reply whose query failed after its rows began to come: nothing of it stays,
        // and the failure is raised as for any other reply.
        Close();
    }
    if (!streamed)
        ProcessResult(*reply);
    startRecording();
}

void TRtcMemDataSetII::finishOpen(bool keepTimer)
{
    postedRecordsCount = 0;
    if (!keepTimer)
        Timer1->stop();
    Finsertmode = 0;
}

void TRtcMemDataSetII::startRecording()
{
    if (!Active())
        return;
    RtcDataM->bind(this);
    RtcDataM->setActive(true);
    initFieldSize();
}

void TRtcMemDataSetII::asyncReturned(const std::shared_ptr<RtcValue> &reply)
{
    m_asyncOpen = 0;
    Timer1->stop();
    try {
        Finally last([this] { finishOpen(false); });
        Finsertmode = 1;
        if (reply)
            ProcessResult(*reply);
        startRecording();
    } catch (const Error &e) {
        emit asyncOpenFailed(e.message());
        return;
    } catch (const std::exception &e) {
        emit asyncOpenFailed(QString::fromUtf8(e.what()));
        return;
    }
    emit asyncOpened();
}

void TRtcMemDataSetII::asyncFailed(const QString &message)
{
    m_asyncOpen = 0;
    finishOpen(false);
    emit asyncOpenFailed(message);
}

void TRtcMemDataSetII::ProcessResult(const RtcValue &Result)
{
    if (!checkOpenReply(Result))
        return; // true: nothing to load, the table stays closed
    const RtcDataSet &data = Result.asDataSet();
    beginLoad();
    Finally restore([this] { endLoad(); });
    rebuildStructure(data.fields());
    RtcDataSetRowsToTable(&data, this, 50, Fonmsg);
}

void TRtcMemDataSetII::beginLoad()
{
    // One repaint of bound controls for the whole rebuild and load; the nesting count comes
    // back to what it was, also on failure (endLoad).
    DisableControls();
}

void TRtcMemDataSetII::endLoad()
{
    EnableControls();
    if (Active())
        First();
}

void TRtcMemDataSetII::rebuildStructure(const QList<RtcFieldDef> &fields)
{
    progressPostion = 50;
    if (Fonmsg)
        Fonmsg(loadingText, 2, 50);

    Close();
    ClearFieldDefs();
    for (const RtcFieldDef &def : fields)
        FieldDefs().add(def.name, def.type, def.size, def.required);
    for (const QString &entry : std::as_const(attachfields)) {
        const qsizetype eq = entry.indexOf(u'=');
        const QString name = eq < 0 ? entry : entry.left(eq);
        const QString kindText = eq < 0 ? QString() : entry.mid(eq + 1);
        bool ok = false;
        const int kind = kindText.trimmed().toInt(&ok);
        if (!ok)
            throw Error(QStringLiteral("'%1' is not a valid integer value").arg(kindText));
        switch (kind) {
        case 0: FieldDefs().add(name, ft_String, 200); break;
        case 1: FieldDefs().add(name, ft_Integer); break;
        case 2: FieldDefs().add(name, ft_Float); break;
        case 3: FieldDefs().add(name, ft_DateTime); break;
        default: break;
        }
    }
    setFieldCreationMode(acCombineAlways);
    CreateTable();
    Open();
}

bool TRtcMemDataSetII::rowEventsObserved() const
{
    // Rows being loaded with the change monitor off raise nothing of this dataset's own;
    // rows entered otherwise get identifiers and are recorded.
    return MemTable::rowEventsObserved() || Finsertmode == 0 || RtcDataM->isActive()
        || FBeforeInsert || FAfterPost || FAfterCancel;
}

void TRtcMemDataSetII::ontimer()
{
    if (!Fonmsg)
        return;
    // A synchronous open holds the ticks back while its call waits (the busy cursor is the
    // user's feedback then); only an asynchronous open reports its waiting.
    if (!m_asyncOpen && FRtcCl && FRtcCl->isExecuting())
        return;
    if (progressPostion < 50)
        ++progressPostion;
    Fonmsg(waitingText, 2, progressPostion);
}

void TRtcMemDataSetII::refresh()
{
    close();
    Opentb();
    initshow();
}

void TRtcMemDataSetII::close()
{
    closeWith(true);
}

void TRtcMemDataSetII::closeUnSave()
{
    closeWith(false);
}

void TRtcMemDataSetII::closeWith(bool offerChanges)
{
    if (m_asyncOpen) {
        // An asynchronous open still outstanding is given up: its reply is dropped.
        m_asyncOpen = 0;
        FRtcResult = std::make_unique<kv::RtcResult>();
        Timer1->stop();
    }
    if (!Active())
        return;
    if (State() == DataSetState::Edit || State() == DataSetState::Insert) {
        if (Modified())
            Post();
        else
            Cancel();
    }
    // A log whose submit failed would otherwise be dropped unseen when the dataset goes:
    // offer it first, as a submit does.
    if (offerChanges && ChangeData) {
        if (ask(QStringLiteral("保存"), resendText)) {
            const RtcValue kept = *ChangeData;
            saveChange(&kept);
        } else {
            ChangeData.reset();
        }
    }
    std::unique_ptr<RtcValue> changes = RtcDataM->ExtractChanges();
    if (offerChanges && RtcDataM->isActive() && changes) {
        bool submit = false;
        try {
            submit = ask(QStringLiteral("保存数据"), QStringLiteral("数据未保存，保存吗？"));
        } catch (...) {
            // No way to ask: keep the changes for the next submit rather than lose them.
            ChangeData = std::move(changes);
            throw;
        }
        if (submit)
            saveChange(changes.get());
    }
    RtcDataM->setActive(false);
    Close();
}

bool TRtcMemDataSetII::ask(const QString &caption, const QString &text)
{
    if (!m_prompter)
        throw Error(noPrompterText);
    return m_prompter->askYesNo(caption, text);
}

void TRtcMemDataSetII::removeall()
{
    DisableControls();
    Finally enable([this] { EnableControls(); });
    First();
    while (!(Bof() && Eof()))
        Delete();
}

void TRtcMemDataSetII::applyUpdate()
{
    if (State() == DataSetState::Edit || State() == DataSetState::Insert)
        Post();
    if (Ftbname.isEmpty())
        throw Error(noTableNameText);
    if (ChangeData) {
        if (ask(QStringLiteral("保存"), resendText)) {
            const RtcValue kept = *ChangeData;
            saveChange(&kept);
        } else {
            ChangeData.reset();
        }
    }
    std::unique_ptr<RtcValue> changes = RtcDataM->ExtractChanges();
    saveChange(changes.get());
    postedRecordsCount = 0;
    if (FApplyUpdatedCloseAndOpen) {
        close();
        Open();
        RtcDataM->bind(this);
        RtcDataM->setActive(true);
    }
}

void TRtcMemDataSetII::saveChange(const RtcValue *data)
{
    if (!data)
        return;
    ChangeData = std::make_unique<RtcValue>(*data);
    if (!FRtcCl)
        throw Error(rtcmsg::noConnection);
    FRtcCl->Prepare(QStringLiteral("SUBMIT"));
    RtcRecord &params = FRtcCl->LastCallParams();
    params.setText(QStringLiteral("TBNAME"), Ftbname);
    params.setText(QStringLiteral("KEYFIELDS"), Fkeyfields);
    params.set(QStringLiteral("Delta"), *data);
    const std::unique_ptr<RtcValue> reply = FRtcCl->Execute();
    checkSubmitReply(*reply);
    ChangeData.reset();
}

Field *TRtcMemDataSetII::idField()
{
    // Looked up once per field layout: every post asks for it.
    if (m_idLayout != layoutVersion()) {
        m_idField = FindField(idFieldName);
        m_idLayout = layoutVersion();
    }
    if (!FhaveId && m_idField)
        FhaveId = true;
    // Once found, a table keeps counting as one with identifiers; a later structure without
    // the field simply gets none.
    return FhaveId ? m_idField.data() : nullptr;
}

bool TRtcMemDataSetII::editEventsObserved() const
{
    return MemTable::editEventsObserved() || FBeforeEdit || FAfterPost
        || FautosaveRecordCount > 0 || (FuseServerAutoInc && FAutoIncField);
}

bool TRtcMemDataSetII::writesStraight(const Field &dst)
{
    // The identifier is what a post finds its row back by: writing it goes row by row.
    return Active() && !editEventsObserved() && dst.dataSet() == this && dst.isDataField()
        && (!dst.readOnly() || IgnoreReadOnly()) && &dst != idField();
}

void TRtcMemDataSetII::writeRowResults(Field &src, Field &dst,
                                       const std::function<QVariant(double)> &valueOf)
{
    // Each row edited, set and posted in turn, from the cursor on.
    const auto rowByRow = [&] {
        while (!Eof()) {
            const QVariant value = valueOf(src.asFloat());
            Edit();
            dst.setValue(value);
            Post();
            Next();
        }
    };
    First();
    if (!writesStraight(dst)) {
        rowByRow();
        return;
    }
    const std::vector<double> scores = columnAsDoubles(src, 0.0);
    // A number into a field that keeps it as it is needs no conversion (the common case: a
    // rank or a standard score into a floating-point field, a level into an integer field).
    const StorageClass storage = storageClassOf(dst.dataType());
    const auto convert = [&](const QVariant &v) {
        if (v.typeId() == QMetaType::Double && storage == StorageClass::Double
            && std::isfinite(v.toDouble()))
            return v;
        if (v.typeId() == QMetaType::Int && dst.dataType() == ft_Integer)
            return v;
        return normalizeValue(dst.dataType(), v, dst.fieldName());
    };
    int stopped = -1;
    {
        ColumnEdit edit(*this, dst);
        ChangeMonitor &log = *RtcDataM;
        for (int r = 0; r < edit.rowCount(); ++r) {
            try {
                const QVariant value = convert(valueOf(scores[size_t(r)]));
                log.beginCellEdit(edit.storedRow(r), r, dst);
                edit.set(r, value);
                log.endCellEdit();
            } catch (...) {
                // The row that fails is taken again the ordinary way, which raises as it does.
                log.dropCellEdit();
                stopped = r;
                break;
            }
        }
        if (stopped >= 0)
            edit.stopAt(stopped);
    }
    if (stopped >= 0)
        rowByRow();
}

void TRtcMemDataSetII::DoBeforeInsert()
{
    // A new row is never hidden by the filter while it is entered and posted. Rows being
    // loaded are not entered by anyone: the filter stays on and each loaded row is held against
    // it once as it is posted, instead of the whole view being rebuilt twice per row.
    if (Finsertmode == 0) {
        oldfilter = Filtered();
        m_filterSavedByInsert = true;
        if (Filtered())
            setFiltered(false);
    }
    RtcDataM->recordBeforeInsert();
    MemTable::DoBeforeInsert();
    if (FBeforeInsert)
        FBeforeInsert(*this);
}

void TRtcMemDataSetII::DoAfterInsert()
{
    if (Finsertmode != 0)
        return; // rows being loaded keep the server's values and raise no event
    if (Field *id = idField())
        id->setValue(TBSONObjectIdGenerator::GenId());
    MemTable::DoAfterInsert();
}

void TRtcMemDataSetII::DoBeforeEdit()
{
    RtcDataM->recordBeforeEdit();
    MemTable::DoBeforeEdit();
    if (FBeforeEdit)
        FBeforeEdit(*this);
}

void TRtcMemDataSetII::DoBeforePost()
{
    m_postIsInsert = State() == DataSetState::Insert;
    MemTable::DoBeforePost();
    FoldIDfield.clear();
    if (Field *id = idField())
        FoldIDfield = id->asString();
    if (FuseServerAutoInc && FAutoIncField && !FAutoIncField->isNull()
        && FAutoIncField->asLargeInt() == 0)
        FAutoIncField->clear();
}

void TRtcMemDataSetII::DoAfterPost()
{
    Finally filter([this] { restoreFilterAfterInsert(); });
    // Back to the posted row, found by its identifier; a search only when the cursor is not
    // on it already (a load posts every row, and each search would walk the table).
    if (Field *id = FhaveId && !FoldIDfield.isEmpty() ? idField() : nullptr;
        id && id->asString() != FoldIDfield)
        Locate(idFieldName, FoldIDfield);
    RtcDataM->recordAfterPost(m_postIsInsert);
    MemTable::DoAfterPost();
    if (FAfterPost)
        FAfterPost(*this);
    // Rows being loaded are not the user's posts: they neither count towards nor trigger an
    // automatic submit (which would refuse an unnamed table or empty it mid-load).
    if (FautosaveRecordCount > 0 && Finsertmode == 0) {
        ++postedRecordsCount;
        if (postedRecordsCount == FautosaveRecordCount)
            applyUpdate();
    }
}

void TRtcMemDataSetII::DoAfterCancel()
{
    Finally filter([this] { restoreFilterAfterInsert(); });
    RtcDataM->recordAfterCancel();
    MemTable::DoAfterCancel();
    if (FAfterCancel)
        FAfterCancel(*this);
}

void TRtcMemDataSetII::DoBeforeDelete()
{
    RtcDataM->recordBeforeDelete();
    MemTable::DoBeforeDelete();
    if (FBeforeDelete)
        FBeforeDelete(*this);
}

void TRtcMemDataSetII::DoAfterDelete()
{
    RtcDataM->recordAfterDelete();
    MemTable::DoAfterDelete();
    if (FAfterDelete)
        FAfterDelete(*this);
}

void TRtcMemDataSetII::restoreFilterAfterInsert()
{
    // Only an insert switched the filter off; an edit leaves the user's filter alone.
    if (!m_filterSavedByInsert)
        return;
    m_filterSavedByInsert = false;
    if (Filtered() != oldfilter)
        setFiltered(oldfilter);
}

} // namespace kv
