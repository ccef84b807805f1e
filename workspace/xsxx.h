#pragma once

#include <QMainWindow>

#include <memory>

class QLabel;
class QMenu;
class QPushButton;
class QTabWidget;

namespace kv {

class DBGrid;
class DataSource;
class GlowButton;
class GlowMenuButton;
class GridFinder;
class GridXlsExport;
class MemTable;
class ProgressStatusBar;
struct PrintOutcome;
class Report;
class ReportDataset;
class RtcClientModule;
class SaveDialog;
struct SchoolSession;
class ToolBarGroup;
class ToolBarPager;
class TRtcMemDataSetII;

/// Name of the school table of the signed-in level ("qxzxxxxx" or "qxxxxxxx"); set at show.
extern QString xxtb;
/// Name of the student table of the signed-in level ("zxxsxx" or "xxxsxx"); set at show.
extern QString xstb;

/// The workspace window: the signed-in school and its sampled students of the exam project,
/// with a summary in the header labels and the status bar, and the print and design ribbon.
class Txsxxform : public QMainWindow
{
    Q_OBJECT
public:
    /// A workspace reading `session` (set before the window is created) through `rtcCl`.
    Txsxxform(RtcClientModule *rtcCl, const SchoolSession &session, QWidget *parent = nullptr);
    ~Txsxxform() override;

    /// Creation step: the exam project and an unchosen printer slot.
    void FormCreate();
    /// Show step: closes the tables, picks the level's tables, loads the school and students.
    void FormShow();
    /// Removes the after-scroll routines before the datasets go away.
    void FormDestroy();
    /// Opens the signed-in school's row into `xxxx` and loads its students through the
    /// after-scroll routine. Raises "未找到编码为：…的学校信息！" unless exactly one row comes.
    void openxxkw();
    /// Loads the students of the school in `xxxx`'s current row and writes the summary.
    void xxxxafterscroll(MemTable &tb);

    /// Before the window goes: when a table of the window holds unsaved changes (an edit still
    /// open in a grid counts), asks once "数据未保存，保存吗？"; Yes submits them, No discards them,
    /// 取消 (Esc, the box's close button) keeps them. False when the user cancelled or a submit
    /// failed (its error is shown): the window then stays open with the edits.
    bool settleUnsavedChanges();

    // Print and design operations (xsxxprint.cpp).

    /// "准考证（2份）": asks for the ticket printer once per run, loads "zkzmn.fr3" into
    /// `jlmcprt`, sets that printer and two copies, prepares and shows the preview.
    void AdvGlowButton9Click();
    /// Design entries of the "报表设计" menu: each loads its template into its report
    /// component and opens the page designer on it (N6Click designs `frxrprt1` as it is).
    void N1Click();
    void N7Click();
    void N2Click();
    void N261Click();
    void N3Click();
    void N9Click();
    void N8Click();
    void N5Click();
    void N6Click();
    void N10Click();
    /// "补打准考证": the tickets of the students selected in the grid only, marked "补打"
    /// with today's date, on the ticket printer.
    void reprintSelectedClick();
    /// The template file `fileName` beside the executable, as the operations hand it to
    /// the report components.
    QString templatePath(const QString &fileName) const;
    /// The folder the templates lie in: the executable's folder (tests point it elsewhere).
    QString templateFolder;
    /// Title of print jobs and PDF files of `report`: its description and the school.
    QString documentTitle(const Report *report) const;
    /// After a report component's job went to the print service: sends its record (template,
    /// title, printer, copies, pages) to the data service. A record that cannot be saved is
    /// said in the error display; the print stands.
    void recordPrinted(const Report *report, const PrintOutcome &outcome);

    Report *frxrprt1; ///< disc labels (built-in layout; designed by N6Click)
    Report *jlmcprt;  ///< check-in roster; prints the admission tickets
    Report *ztmcprt;  ///< ticket labels / room rosters
    Report *xxfprt;   ///< hand-over sheet / envelopes / letters
    Report *zxfprt;   ///< hand-over sheet; designs the admission ticket
    ReportDataset *frxxxds, *frxDBjcs, *frxDBqxds, *frxDBtxm, *frxDBjlxs, *frxdbxsmc,
        *frxDBjsxx, *frxDBqxxsy, *frxDBywjcs, *frxDBsxjcs, *frxDBDataset1,
        *frxDBDataset2; ///< the report aliases of the window's datasets
    QObject *frxdsgnr1;         ///< settings of reports created in the designer
    QObject *frxbrcdbjct1;      ///< barcode objects available to templates
    QObject *frxBarCodeObject1; ///< barcode objects available to templates
    GlowButton *reprintButton;  ///< "补打准考证"
    GlowButton *changePrinterButton; ///< "更换打印机": empties the ticket printer slot

    /// Exports the student grid to a workbook named after the school, in the folder chosen in
    /// `SaveDialog1` (a folder chooser that says the name). With a filter on, asks whether to
    /// write only the students it shows; asks before replacing a file; ends by naming the file
    /// and offering to open its folder. A cancelled dialog or question writes nothing.
    void Button13Click();

    QString nowprjid;          ///< the exam project every query filters on
    bool jlxsmcprinter = false; ///< whether the ticket printer has been chosen this run
    QString jlxsmcpr;          ///< the chosen ticket printer ("" for the current one)

    ToolBarPager *AdvToolBarPager1;   ///< the ribbon
    QWidget *AdvToolBarPager13;       ///< its page "考务打印"
    ToolBarGroup *AdvToolBar2;        ///< group "报表设计"
    ToolBarGroup *AdvToolBar4;        ///< group "学校为单位打印"
    GlowMenuButton *AdvGlowMenuButton1; ///< "报表设计" drop-down
    QMenu *AdvPopupMenu1;             ///< its menu of design entries
    GlowButton *AdvGlowButton9;       ///< "准考证（2份）"
    QWidget *Panel2;                  ///< main area
    QWidget *Panel3;                  ///< header panel
    QLabel *Label1;                   ///< region, school and count
    QLabel *Label2;                   ///< first and last student
    QPushButton *Button13;            ///< hidden export button
    QTabWidget *PageControl1;         ///< student and teacher tabs
    DBGrid *DBGrid3;                  ///< the students
    DBGrid *DBGridEh1;                ///< the teachers (hidden tab)
    ProgressStatusBar *StatusBar1;    ///< summary panel and load progress
    std::unique_ptr<SaveDialog> SaveDialog1;     ///< the export's save-file dialog
    std::unique_ptr<GridXlsExport> QExport4XLS1; ///< the spreadsheet export of `DBGrid3`
    ToolBarGroup *exportGroup;        ///< ribbon group of the export
    GlowButton *exportButton;         ///< "导出Excel": runs Button13Click
    GridFinder *studentFinder;        ///< search box and class and room choice over `DBGrid3`

    TRtcMemDataSetII *xxxx;       ///< the signed-in school's row
    TRtcMemDataSetII *kbmMemSQL1; ///< the school's students
    TRtcMemDataSetII *xsxx;       ///< the student table as a whole (not loaded here)
    TRtcMemDataSetII *jcsxx;      ///< exam rooms of the school (not loaded here)
    TRtcMemDataSetII *qxxx, *jcryxx, *jsxx, *qxxsy, *ywjcstb, *sxjcstb, *xsmctb, *jlxstb,
        *xsxx26, *jzstb;          ///< further tables that no operation opens
    DataSource *xxds, *xsds, *jcsds, *jcxsds, *jsxxds, *qxds, *qxxsyds; ///< data sources

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    TRtcMemDataSetII *makeDataSet(const char *name, RtcClientModule *rtcCl);
    void buildLayout();
    void bindGrid(DBGrid *grid, DataSource *source);
    void buildExport();
    void buildStudentFinder();
    void reportProgress(const QString &msg, int msgtype, int value);
    void createReports();
    void bindReportEntries();
    void designTemplate(Report *report, const QString &fileName);
    void printTickets(const QString &reprintMark);
    void placeOnScreen();

    RtcClientModule *m_rtcCl; // the data service the window reads from and records prints to
    const SchoolSession &m_session;
    bool m_placed = false; // placed on the screen with its frame known
};

} // namespace kv
