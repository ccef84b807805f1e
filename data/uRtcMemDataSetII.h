#pragma once

#include "changemonitor.h"
#include "memtable.h"
#include "rtcclient.h"
#include "rtcvalue.h"
#include "ufieldsinit.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QTimer;

namespace kv {

class Prompter;

/// Progress callback of a dataset: `msgtype` 1 announces an open (with `propostion` 0), 2
/// reports progress; `propostion` counts up to a final 100.
using TOnmsg = std::function<void(const QString &msg, int msgtype, int propostion)>;

/// A list of double-precision numbers (the percentile table of the score statistics).
using TdoubleList = std::vector<double>;

/// Appends the rows of a server dataset to a local table, matching fields by name, and reports
/// progress about 50 times counting on from `progress`, then 100. Raises "未打开相应的数据库！"
/// when either table is missing; a value a local field cannot take raises its conversion error.
void RtcDataSetRowsToTable(const RtcDataSet *source, MemTable *table, int progress,
                           const TOnmsg &onmsg);

/// The same for the rows of a reply body as the service sends it, loaded while the body is
/// decoded (the rows are never held as values). A table that is not open gets one field per
/// field of the reply first. A reply that is no dataset is given back, the table untouched;
/// a malformed body raises the decoder's error.
RtcValue RtcReplyRowsToTable(QByteArrayView body, MemTable *table, int progress,
                             const TOnmsg &onmsg);

/// The remote memory dataset: an in-memory table that fills itself from the data server by the
/// query in `sql` ("SELECT"), records the changes made to it and submits them ("SUBMIT").
class TRtcMemDataSetII : public MemTable
{
    Q_OBJECT
public:
    /// A closed dataset with no connection; nothing is opened and no call is made.
    explicit TRtcMemDataSetII(QObject *owner = nullptr);
    /// Offers unsaved changes for submitting (as `close`), then releases the dataset.
    ~TRtcMemDataSetII() override;

    /// The client module the calls go through.
    RtcClientModule *RtcCl() const { return FRtcCl; }
    /// Sets the client module the calls go through.
    void setRtcCl(RtcClientModule *module) { FRtcCl = module; }
    /// Receiver of an asynchronous open's reply.
    kv::RtcResult *RtcResult() const { return FRtcResult.get(); }
    /// Asks the user's questions (whether to submit unsaved changes); not owned.
    Prompter *prompter() const { return m_prompter; }
    /// Sets who answers the dataset's questions.
    void setPrompter(Prompter *prompter) { m_prompter = prompter; }

    /// Server table that changes are submitted to.
    QString tbname() const { return Ftbname; }
    /// Sets the server table name.
    void setTbname(const QString &name) { Ftbname = name; }
    /// Display name of the table, shown in the open message.
    QString tbcname() const { return Ftbcname; }
    /// Sets the display name.
    void setTbcname(const QString &name) { Ftbcname = name; }
    /// Query sent by `Opentb`, unchanged.
    QString sql() const { return Fsql; }
    /// Sets the query.
    void setSql(const QString &sql) { Fsql = sql; }
    /// Key fields sent with a submit, unparsed.
    QString keyfields() const { return Fkeyfields; }
    /// Sets the key fields.
    void setKeyfields(const QString &keyfields) { Fkeyfields = keyfields; }
    /// Whether `Opentb` returns before the reply arrives.
    bool Async() const { return FAsync; }
    /// Sets asynchronous opening.
    void setAsync(bool async) { FAsync = async; }
    /// Whether the table was opened (true) or closed (false) through this property.
    bool RemoteActive() const { return FRemoteActive; }
    /// A new value opens (`Opentb`) or closes (`close`) the table; the current value does nothing.
    void setRemoteActive(bool active);
    /// Title switch of the display definitions.
    bool showtitle() const { return Fshowtitle; }
    /// Stores the title switch and passes it to the display definitions.
    void setShowtitle(bool show);
    /// Text switch of the display definitions.
    bool showtext() const { return Fshowtext; }
    /// Stores the text switch and passes it to the display definitions.
    void setShowtext(bool show);
    /// Split string of options texts ("/;/" by default).
    QString splitstr() const { return Fsplitstr; }
    /// Stores the split string and passes it to the display definitions.
    void setSplitstr(const QString &split);
    /// Progress callback, empty when none.
    const TOnmsg &onmsg() const { return Fonmsg; }
    /// Sets the progress callback.
    void setOnmsg(TOnmsg callback) { Fonmsg = std::move(callback); }
    /// Posts after which changes are submitted automatically; 0 or less: never.
    int autosaveRecordCount() const { return FautosaveRecordCount; }
    /// Sets the automatic submit threshold.
    void setAutosaveRecordCount(int count) { FautosaveRecordCount = count; }
    /// Whether a submit empties and reopens the table.
    bool ApplyUpdatedCloseAndOpen() const { return FApplyUpdatedCloseAndOpen; }
    /// Sets whether a submit empties and reopens the table.
    void setApplyUpdatedCloseAndOpen(bool on) { FApplyUpdatedCloseAndOpen = on; }
    /// Whether a 0 in the auto-increment field is sent as null for the server to number.
    bool useServerAutoInc() const { return FuseServerAutoInc; }
    /// Sets `useServerAutoInc`.
    void setUseServerAutoInc(bool on) { FuseServerAutoInc = on; }
    /// Structure table of the display definitions; not owned.
    TRtcMemDataSetII *tbstru() const { return Ftbstru; }
    /// Sets the structure table.
    void setTbstru(TRtcMemDataSetII *table) { Ftbstru = table; }
    /// Non-zero while rows are being loaded: new rows get no `_id` and no after-insert event.
    int insertmode() const { return Finsertmode; }
    /// Sets `insertmode`.
    void setInsertmode(int mode) { Finsertmode = mode; }

    /// Stores the handler called after the change monitor's step when an edit begins.
    void setBeforeEdit(Event handler) { FBeforeEdit = std::move(handler); }
    /// Stores the handler called after the change monitor's step when a delete begins.
    void setBeforeDelete(Event handler) { FBeforeDelete = std::move(handler); }
    /// Stores the handler called after the change monitor's step when a change is cancelled.
    void setAfterCancel(Event handler) { FAfterCancel = std::move(handler); }
    /// Stores the handler called after the change monitor's step when an insert begins.
    void setBeforeInsert(Event handler) { FBeforeInsert = std::move(handler); }
    /// Stores the handler called after the change monitor's step when a row was posted.
    void setAfterPost(Event handler) { FAfterPost = std::move(handler); }
    /// Stores the handler called after the change monitor's step when a row was deleted.
    void setAfterDelete(Event handler) { FAfterDelete = std::move(handler); }

    /// Opens the table from the server by its `sql`; raises on failure.
    void Opentb();
    /// `close`, then `Opentb`, then `initshow`.
    void refresh();
    /// Closes the table, first offering to submit unsaved changes.
    void close();
    /// Closes the table and discards unsaved changes.
    void closeUnSave();
    /// Deletes every row (each delete is recorded).
    void removeall();
    /// Classifies an open's reply and loads its rows (the reply stays the caller's).
    void ProcessResult(const RtcValue &Result);
    /// Tick of the waiting progress of an open.
    void ontimer();

    /// Submits the recorded changes; raises on failure.
    void applyUpdate();
    /// Sends one change log with "SUBMIT" (nothing for none); a copy stays in `ChangeData`
    /// until the server accepts it.
    void saveChange(const RtcValue *data);
    /// The log of a submit that has not succeeded, or nullptr.
    const RtcValue *changeData() const { return ChangeData.get(); }
    /// Posts since the last submit.
    int postedCount() const { return postedRecordsCount; }
    /// Progress value of the open in progress (0 to 50 while waiting).
    int progressPosition() const { return progressPostion; }
    /// The display definitions manager.
    const Tfieldsinit &displayDefinitions() const { return *fieldsinit; }

    // Display definitions and field utilities (ufieldsinit.cpp) and server-side table
    // operations (remotetableops.cpp).

    /// Display width of every field := characters of its display label + 5.
    void initFieldSize();
    /// (Re)builds the display definitions from `tbstru` (only when both tables are open) and
    /// applies the current switches to every definition's field.
    void initshow();
    /// The first field whose display label equals `alabel` with ASCII letters compared
    /// without regard to case, or nullptr.
    Field *fieldByLabel(const QString &alabel) const;
    /// Shows or hides every field whose tag is `tagvalue`.
    void setFieldVisableBytag(int tagvalue, bool aVisible);
    /// Runs a statement on the server ("RUNSQL"), open or not; raises on failure.
    void runRemoteSql(const QString &sql);
    /// Has the server store a query's rows as a new table ("sysfunction" 3).
    void ExcuteSqlToNewTb(const QString &asql, const QString &atbname, const QString &aconstvalue);
    /// Stores this table's data fields and rows as a new server table ("sysfunction" 4); the
    /// cursor ends at the table's end.
    void saveTonewtb(const QString &atbname);
    /// Has the server write `writefield` of the left query's rows from the right query's rows
    /// matched by `keyfields` ("sysfunction" 5).
    void MertTb(const QString &lsql, const QString &rsql, const QString &keyfields,
                const QString &writefield);
    /// Reshapes the dataset's query by grouping and value fields on the server ("RESHAPE") and
    /// loads the result as an open does.
    void ReShape(const QString &groupfds, const QString &valuefd);

    // Copy and merge between local datasets; nothing here calls the server. Rows inserted or
    // changed in a remote memory dataset are ordinary edits: the change log records them.

    /// Merges `srctb` into `desttb` by key: locates each source row's match and updates it, or
    /// appends a new row. `keyfields` "dest=src" (one key) or "A=..,B=.." (several keys, the
    /// name parts), `copyfields` "dest=src,..." (empty: every same-named field), `constvales`
    /// "dest=text,...". `mchose` is not used.
    static void copyData(const QString &keyfields, const QString &copyfields,
                         const QString &constvales, const QString &mchose, MemTable *srctb,
                         MemTable *desttb, bool onlyinsertmode, bool onlyupdate);
    /// As copyData, with progress ("复制数据...", 2, position) through `Foncpmsg`, the bound
    /// controls of both tables held back, and values converted by the destination's type.
    /// `Doinsert` appends rows without a match, `DOupdate` updates matched rows; the walk ends at
    /// the first row the flags do not allow. The last row written is left pending.
    static void copyData2(const QString &keyfields, const QString &copyfields,
                          const QString &constvales, const QString &mchose,
                          TRtcMemDataSetII *srctb, TRtcMemDataSetII *desttb, bool Doinsert,
                          bool DOupdate, const TOnmsg &Foncpmsg);
    /// Appends every row of `src` ("dest=src;..." mapping, "dest=text;..." constants); a closed
    /// or field-less dataset first takes `src`'s structure plus a text field per constant.
    void appenFromTable(MemTable *src, const QString &copyfields,
                        const QString &constFieldsAndValues);
    /// Replaces the field definitions by those of `src`'s fields (name, type, size).
    void appenFromTableFields(MemTable *src);
    /// Rebuilds this dataset as a copy of `tb`: its fields, their labels, and every row with
    /// each value taken as the text `tb` offers for editing.
    void CopyFromDataset(MemTable *tb);
    /// Kept for callers of the structure copy; does nothing.
    void copyStruFromDataset(MemTable *tb);
    /// A detached copy of the listed columns ("A;B;...") with all rows, labels, get-text
    /// handlers and tags; nullptr for an empty list. The caller owns the result.
    std::unique_ptr<TRtcMemDataSetII> copyTb(const QString &afields);

    // Score statistics over the rows shown. Results are written by editing and posting each
    // row, so they are recorded for the next submit.

    /// Percentile rank of `srcfield` into `dstfield`: 1..100 below 2000 rows, else 0.1..100.0.
    void Cacu100(const QString &srcfield, const QString &dstfield);
    /// Nine-level grade (1..9) by standard score; nothing below 5 rows or with no spread.
    void Cacu9(const QString &srcfield, const QString &dstfield);
    /// Standard score; nothing below 5 rows or with no spread.
    void CacuZ(const QString &srcfield, const QString &dstfield);
    /// Registers a calculation text in `caculateFields`.
    void addCaculateFunction(const QString &functionsql);
    /// Evaluates the registered calculations (none are evaluated yet).
    void DoFunction();
    /// Evaluates the registered calculations for the current row (none are evaluated yet).
    void DoRecFunction();

    /// Records the change log (owned).
    std::unique_ptr<ChangeMonitor> RtcDataM;
    /// Calculation statements of the statistics.
    QStringList caculateFields;
    /// Extra local fields "name=kind" added to every loaded structure (0 text of 200, 1 integer,
    /// 2 floating point, 3 date and time, other numbers nothing).
    QStringList attachfields;

signals:
    /// An asynchronous open has loaded its reply.
    void asyncOpened();
    /// An asynchronous open failed; the text is the message a synchronous open would raise.
    void asyncOpenFailed(const QString &message);

protected:
    void DoBeforeInsert() override;
    void DoAfterInsert() override;
    void DoBeforeEdit() override;
    void DoBeforePost() override;
    void DoAfterPost() override;
    void DoAfterCancel() override;
    void DoBeforeDelete() override;
    void DoAfterDelete() override;

    /// The field that `useServerAutoInc` acts on; none unless a subclass binds one.
    QPointer<Field> FAutoIncField;

    /// Single edits are also watched by this dataset's edit and post handlers, automatic
    /// submits and a bound auto-increment field.
    bool editEventsObserved() const override;

protected:
    /// Loaded rows with the change monitor off go into the columns without events unless a
    /// handler of this dataset or of the table watches them.
    bool rowEventsObserved() const override;

private:
    class StreamedOpen;
    void beginLoad();
    void endLoad();
    void rebuildStructure(const QList<RtcFieldDef> &fields);
    void closeWith(bool offerChanges);
    bool ask(const QString &caption, const QString &text);
    void startRecording();
    void finishOpen(bool keepTimer);
    void prepareOpenCall(const QString &call);
    void asyncReturned(const std::shared_ptr<RtcValue> &reply);
    void asyncFailed(const QString &message);
    void restoreFilterAfterInsert();
    Field *idField();
    /// Writes `valueOf(score)` into `dst` of every row shown from the first, `score` being
    /// `src` of that row as a number (null: 0), with the outcome of editing and posting each
    /// row in turn: every changed row is recorded for the next submit. When nothing watches
    /// single edits, the values go straight into dst's column and the change log takes each
    /// row's images from the columns; otherwise each row is edited and posted.
    void writeRowResults(Field &src, Field &dst, const std::function<QVariant(double)> &valueOf);
    bool writesStraight(const Field &dst);
    /// Whether a merge into `desttb` may find its rows by a key index instead of Locate: the
    /// table is open, shows every row in order, and nothing watches its single rows.
    static bool mergeIndexFits(MemTable *srctb, MemTable *desttb);
    /// Cacu9 and CacuZ: `valueOf(z)` of each row's standard score into `dstfield`; nothing
    /// below 5 rows or when the scores do not spread.
    void writeStandardScores(const QString &srcfield, const QString &dstfield,
                             const std::function<QVariant(double)> &valueOf);

    bool oldfilter = false;
    bool FhaveId = false;
    QPointer<Field> m_idField;                // the "_id" field of the current fields
    quint64 m_idLayout = ~quint64(0);         // the field layout m_idField was looked up in
    QString FoldIDfield;
    QString Fkeyfields;
    QString Ftbname;
    QPointer<RtcClientModule> FRtcCl;
    QString Fsql;
    std::unique_ptr<kv::RtcResult> FRtcResult;
    bool FAsync = false;
    std::unique_ptr<RtcValue> ChangeData;
    std::unique_ptr<Tfieldsinit> fieldsinit;
    bool FRemoteActive = false;
    QPointer<TRtcMemDataSetII> Ftbstru;
    bool Fshowtitle = false;
    bool Fshowtext = false;
    QString Fsplitstr;
    TOnmsg Fonmsg;
    QString Ftbcname;
    Event FBeforeEdit;
    Event FBeforeDelete;
    Event FAfterCancel;
    Event FBeforeInsert;
    Event FAfterPost;
    Event FAfterDelete;
    QTimer *Timer1 = nullptr;
    int progressPostion = 0;
    int postedRecordsCount = 0;
    int FautosaveRecordCount = 0;
    bool FApplyUpdatedCloseAndOpen = false;
    int Finsertmode = 0;
    bool FuseServerAutoInc = true;

    Prompter *m_prompter = nullptr;
    bool m_filterSavedByInsert = false; // an insert switched the filter off
    bool m_postIsInsert = false;        // the row being posted is a new one
    quint64 m_asyncOpen = 0;            // number of the asynchronous open awaited, 0 for none
    quint64 m_asyncCounter = 0;
};

} // namespace kv
