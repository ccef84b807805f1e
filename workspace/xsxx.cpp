/*
 * Builds the students window: a ribbon with report and export buttons, a red summary panel, and
 * tabs with the student grid (a finder above it) and a hidden teacher grid. The constructor
 * creates the named server tables, binds two of them to the grids through DataSource and
 * MemTableModel, and places the window. Each show started by the program runs FormShow. It picks
 * the table names from the school level and loads the school's row; the school table's
 * after-scroll handler then loads its students and fills the summary. Closing settles open edits
 * and asks about unsaved changes. The export writes the student grid to a workbook named after the
 * school.
 */
#include "xsxx.h"

#include "application.h"
#include "controls.h"
#include "datasource.h"
#include "dbgrid.h"
#include "gridfinder.h"
#include "gridxlsexport.h"
#include "kverror.h"
#include "memtablemodel.h"
#include "ribbon.h"
#include "savedialog.h"
#include "session.h"
#include "uRtcMemDataSetII.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

namespace kv {

// Set in FormShow from the school level and read by the queries in openxxkw and xxxxafterscroll,
// so FormShow must set them before those queries run.
QString xxtb;
QString xstb;

namespace {

/// A small green sheet of cells, drawn so the ribbon needs no image files.
QIcon spreadsheetIcon()
{
    // Drawn on a 32 by 32 transparent pixmap: a green header bar, then two horizontal and two
    // vertical grid lines.
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x1d, 0x6f, 0x42), 1.5));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(4.5, 4.5, 23, 23));
    p.fillRect(QRectF(5.25, 5.25, 21.5, 5.5), QColor(0x1d, 0x6f, 0x42));
    for (qreal y : {16.5, 22.0})
        p.drawLine(QPointF(5, y), QPointF(27, y));
    for (qreal x : {12.0, 19.5})
        p.drawLine(QPointF(x, 11), QPointF(x, 27));
    return QIcon(pm);
}

/// `text` as it goes between the quotes of an SQL string literal: every quote doubled, so
/// that the text is always compared as one value.
QString sqlLiteralText(QString text)
{
    // Example: O'Brien becomes O''Brien, so a quote inside a school code cannot end the literal
    // early.
    return text.replace(QLatin1Char('\''), QStringLiteral("''"));
}

QFont tahomaPixels(int pixels)
{
    QFont font(QStringLiteral("Tahoma"));
    // A pixel size keeps the label text the same number of pixels whatever the screen's point
    // scaling.
    font.setPixelSize(pixels);
    return font;
}

} // namespace

Txsxxform::Txsxxform(RtcClientModule *rtcCl, const SchoolSession &session, QWidget *parent)
    : QMainWindow(parent), m_rtcCl(rtcCl), m_session(session)
{
    setObjectName(QStringLiteral("xsxxform"));
    setWindowTitle(QStringLiteral("学生"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    buildLayout();

    // Each table gets the same client module and the application's prompter, and sends its
    // progress messages to the status bar.
    xxxx = makeDataSet("xxxx", rtcCl);
    kbmMemSQL1 = makeDataSet("kbmMemSQL1", rtcCl);
    xsxx = makeDataSet("xsxx", rtcCl);
    jcsxx = makeDataSet("jcsxx", rtcCl);
    qxxx = makeDataSet("qxxx", rtcCl);
    jcryxx = makeDataSet("jcryxx", rtcCl);
    jsxx = makeDataSet("jsxx", rtcCl);
    qxxsy = makeDataSet("qxxsy", rtcCl);
    ywjcstb = makeDataSet("ywjcstb", rtcCl);
    sxjcstb = makeDataSet("sxjcstb", rtcCl);
    xsmctb = makeDataSet("xsmctb", rtcCl);
    jlxstb = makeDataSet("jlxstb", rtcCl);
    xsxx26 = makeDataSet("xsxx26", rtcCl);
    jzstb = makeDataSet("jzstb", rtcCl);

    auto source = [this](const char *name, MemTable *table) {
        auto *ds = new DataSource(this);
        ds->setObjectName(QString::fromLatin1(name));
        ds->setDataSet(table);
        return ds;
    };
    // qxds and qxxsyds start with no table.
    xxds = source("xxds", xxxx);
    xsds = source("xsds", kbmMemSQL1);
    jcsds = source("jcsds", jcsxx);
    jcxsds = source("jcxsds", jlxstb);
    jsxxds = source("jsxxds", jsxx);
    qxds = source("qxds", nullptr);
    qxxsyds = source("qxxsyds", nullptr);
    // Only xsds and jsxxds feed grids: the students query table and the teacher table.
    bindGrid(DBGrid3, xsds);
    bindGrid(DBGridEh1, jsxxds);
    createReports();
    bindReportEntries();
    // buildExport and buildStudentFinder use widgets that buildLayout created, so they run after
    // it.
    buildExport();
    buildStudentFinder();

    // Before the first show the frame size is not yet known; showEvent places the window once more
    // with the frame counted.
    placeOnScreen();
    // FormCreate sets nowprjid before any show can run FormShow, whose queries use it.
    FormCreate();
}

Txsxxform::~Txsxxform()
{
    // The tables are children and are destroyed only after this body ends, so their after-scroll
    // handlers, which hold this, are cleared first.
    FormDestroy();
}

TRtcMemDataSetII *Txsxxform::makeDataSet(const char *name, RtcClientModule *rtcCl)
{
    auto *table = new TRtcMemDataSetII(this);
    table->setObjectName(QString::fromLatin1(name));
    table->setRtcCl(rtcCl);
    table->setPrompter(&appPrompter());
    table->setOnmsg([this](const QString &msg, int msgtype, int propostion) {
        // The third argument arrives as the progress value.
        reportProgress(msg, msgtype, propostion);
    });
    return table;
}

void Txsxxform::bindGrid(DBGrid *grid, DataSource *source)
{
    // The model is a child of the grid and is destroyed with it.
    auto *model = new MemTableModel(source, grid);
    grid->columnsModel()->setFieldNameRole(MemTableModel::FieldNameRole);
    grid->setDisplayWidthRole(MemTableModel::DisplayWidthRole);
    grid->setTableModel(model);
    // A typed text the field refuses (an unlisted code text, a bad number) is shown in the
    // application's error display; the row stays in edit for the user to correct.
    connect(model, &MemTableModel::editFailed, this, [](const QString &message) {
        if (Application *app = Application::instance())
            app->showException(message);
    });
    // The grid's current row and the table's cursor follow each other.
    connect(source, &DataSource::scrolled, grid, &DBGrid::followRow);
    // Grid rows count from 0 and RecNo from 1: grid row 0 is record 1. The RecNo check skips a
    // move the table has already made, such as one that reached the grid through followRow.
    connect(grid, &DBGrid::currentRowMoved, source, [source](int row) {
        if (MemTable *table = source->dataSet(); table && table->Active()
            && table->RecNo() != row + 1)
            guarded([table, row] { table->setRecNo(row + 1); });
    });
}

void Txsxxform::buildLayout()
{
    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("xsxxformClient"));
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    setCentralWidget(central);
    setStyleSheet(office2010BlueStyle());

    AdvToolBarPager1 = new ToolBarPager(149, 24, central);
    AdvToolBarPager1->setObjectName(QStringLiteral("AdvToolBarPager1"));
    column->addWidget(AdvToolBarPager1);
    AdvToolBarPager13 = AdvToolBarPager1->addPage(QStringLiteral("AdvToolBarPager13"),
                                                   QStringLiteral("考务打印"));
    AdvToolBar2 = new ToolBarGroup(QStringLiteral("AdvToolBar2"), QStringLiteral("报表设计"),
                                   AdvToolBarPager13);
    AdvToolBar4 = new ToolBarGroup(QStringLiteral("AdvToolBar4"),
                                   QStringLiteral("学校为单位打印"), AdvToolBarPager13);

    AdvPopupMenu1 = new QMenu(this);
    AdvPopupMenu1->setObjectName(QStringLiteral("AdvPopupMenu1"));
    struct Entry
    {
        const char *name;
        const char *caption;
        // Disabled entries are shown greyed; Hidden entries stay enabled but are not shown;
        // Separator adds a separator, which still gets the entry's name.
        enum { Disabled, Enabled, Hidden, Separator } state;
    };
    static const Entry entries[] = {
        {"N1", "学生名册小信封", Entry::Disabled},
        {"N7", "检录名册小信封", Entry::Disabled},
        {"N2", "准考证", Entry::Enabled},
        {"N261", "26日学生抽样名册", Entry::Hidden},
        {"N3", "学生抽样名册", Entry::Hidden},
        {"N9", "告教师书", Entry::Hidden},
        {"N8", "给家长的一封信", Entry::Hidden},
        {"N4", "-", Entry::Separator},
        {"N5", "监测室学生名册设计", Entry::Disabled},
        {"N6", "条形码设计", Entry::Disabled},
        {"N10", "光盘中信封", Entry::Disabled},
    };
    for (const Entry &e : entries) {
        QAction *action = e.state == Entry::Separator
            ? AdvPopupMenu1->addSeparator()
            : AdvPopupMenu1->addAction(QString::fromUtf8(e.caption));
        action->setObjectName(QString::fromLatin1(e.name));
        action->setEnabled(e.state != Entry::Disabled);
        action->setVisible(e.state != Entry::Hidden);
    }
    AdvGlowMenuButton1 = new GlowMenuButton(QStringLiteral("AdvGlowMenuButton1"),
                                            QStringLiteral("报表设计"), AdvPopupMenu1);
    AdvToolBar2->addButton(AdvGlowMenuButton1);
    AdvGlowButton9 = new GlowButton(QStringLiteral("AdvGlowButton9"),
                                    QStringLiteral("准考证（2份）"));
    AdvToolBar4->addButton(AdvGlowButton9);
    connect(AdvGlowButton9, &QToolButton::clicked, this,
            [this] { guarded([this] { AdvGlowButton9Click(); }); });

    Panel2 = new QWidget(central);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    column->addWidget(Panel2, 1);
    auto *main = new QVBoxLayout(Panel2);
    main->setContentsMargins(0, 0, 0, 0);
    main->setSpacing(0);

    Panel3 = new QWidget(Panel2);
    Panel3->setObjectName(QStringLiteral("Panel3"));
    // The fixed height leaves room for the two labels placed at absolute positions inside the
    // panel.
    Panel3->setFixedHeight(120);
    Panel3->setAttribute(Qt::WA_StyledBackground);
    Panel3->setStyleSheet(QStringLiteral("#Panel3 { background: #f7faff;"
                                         " border-bottom: 1px solid #c5d7ee; }"));
    main->addWidget(Panel3);
    Label1 = new QLabel(Panel3);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setFont(tahomaPixels(30));
    Label1->move(20, 6);
    Label2 = new QLabel(Panel3);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setFont(tahomaPixels(24));
    Label2->move(190, 69);
    // Both labels are sized to their text here and again in xxxxafterscroll after it fills them.
    for (QLabel *label : {Label1, Label2}) {
        label->setStyleSheet(QStringLiteral("color: #ff0000;"));
        label->adjustSize();
    }
    Button13 = new QPushButton(QStringLiteral("导出"), Panel3);
    Button13->setObjectName(QStringLiteral("Button13"));
    Button13->setGeometry(850, 80, 75, 25);
    Button13->setVisible(false);

    PageControl1 = new QTabWidget(Panel2);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    main->addWidget(PageControl1, 1);

    DBGrid3 = new DBGrid(QStringLiteral("DBGrid3"));
    const auto centred = Qt::AlignHCenter | Qt::AlignVCenter;
    DBGrid3->setColumns({
        {QStringLiteral("groupid"), QStringLiteral("学校代码"), -1, true, true, centred},
        {QStringLiteral("STDENT_CLASS1"), QStringLiteral("所在班级"), -1, true, true, centred},
        {QStringLiteral("name"), QStringLiteral("姓名"), 102, true, true, centred},
        {QStringLiteral("KH"), QStringLiteral("准考证号"), 100, true, true, centred},
        {QStringLiteral("STUID"), QStringLiteral("学籍号"), 125, true, false, centred},
        {QStringLiteral("EXAMROOMSEATNUM"), QStringLiteral("考场座位号"), -1, false, false},
        {QStringLiteral("EXAMROOMNUM"), QStringLiteral("考场号"), -1, false, false},
    });
    PageControl1->addTab(DBGrid3, QStringLiteral("学生信息表"));

    DBGridEh1 = new DBGrid(QStringLiteral("DBGridEh1"));
    DBGridEh1->setRowNumbers(true);
    DBGridEh1->setColumns({
        {QStringLiteral("name"), QStringLiteral("姓名"), 63},
        {QStringLiteral("gender"), QStringLiteral("性别"), 62},
        {QStringLiteral("TEACHER_TITLE"), QStringLiteral("职称"), 63},
        {QStringLiteral("USR"), QStringLiteral("账号"), 62},
        {QStringLiteral("pwd"), QStringLiteral("密码"), 63, true, false,
         Qt::AlignLeft | Qt::AlignVCenter, true},
    });
    PageControl1->addTab(DBGridEh1, QStringLiteral("教师信息"));
    // The teacher tab stays hidden; only the student tab is visible.
    PageControl1->setTabVisible(1, false);
    PageControl1->setCurrentIndex(0);

    StatusBar1 = new ProgressStatusBar(QStringLiteral("StatusBar1"), this);
    setStatusBar(StatusBar1);

    // The client area is 955 x 588 pixels.
    resize(955, 588);
}

void Txsxxform::placeOnScreen()
{
    // The designed size where the screen has room for it; on a small or highly scaled screen
    // the window shrinks to the available area (never below what its parts need) and is
    // centred there, its title bar always on screen.
    const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const QSize frame = frameGeometry().size() - geometry().size();
    // Example: an available area of 1366 x 728 with a 16 x 39 frame leaves room for 1350 x 689,
    // and the 955 x 588 window keeps its size. With 800 x 560 available, the room is 784 x 521,
    // unless minimumSizeHint asks for more.
    const QSize room = (available.size() - frame).expandedTo(minimumSizeHint());
    resize(size().boundedTo(room));
    QRect placed(QPoint(), size() + frame);
    placed.moveCenter(available.center());
    // When the window is taller or wider than the area, centring would push its top or left edge
    // off screen; these clamps keep the title bar reachable.
    placed.moveTop(std::max(placed.top(), available.top()));
    placed.moveLeft(std::max(placed.left(), available.left()));
    move(placed.topLeft());
}

void Txsxxform::reportProgress(const QString &msg, int msgtype, int value)
{
    StatusBar1->reportProgress(msg, msgtype, value);
}

void Txsxxform::FormCreate()
{
    // Every query in this window filters on this project id.
    nowprjid = QStringLiteral("650e581bf30fa7862979e69f");
    jlxsmcprinter = false;
}

void Txsxxform::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // m_placed limits the second placing to the first show, so a window the user has moved is not
    // moved back later.
    if (!event->spontaneous() && !m_placed) {
        // Shown, the window has its frame: place it again with the frame counted.
        m_placed = true;
        placeOnScreen();
    }
    // The data is reloaded on every show the program starts, not just the first.
    if (!event->spontaneous())
        guarded([this] { FormShow(); });
}

void Txsxxform::FormShow()
{
    // Each table's load hides the progress bar again when it ends, loaded or not.
    struct EndProgress
    {
        ProgressStatusBar *bar;
        ~EndProgress() { bar->endProgress(); }
    } endProgress{StatusBar1};

    // The tables are closed so each show loads fresh data.
    xxxx->close();
    jcsxx->close();
    xsxx->close();
    // School level "2" reads the middle-school tables; any other value, including an empty one,
    // reads the primary-school tables.
    if (m_session.schooltype == QLatin1String("2")) {
        xxtb = QStringLiteral("qxzxxxxx");
        xstb = QStringLiteral("zxxsxx");
    } else {
        xxtb = QStringLiteral("qxxxxxxx");
        xstb = QStringLiteral("xxxsxx");
    }
    openxxkw();
    xsxx->setTbname(xstb);
    xxxx->setTbname(xxtb);
}

void Txsxxform::openxxkw()
{
    xxds->setDataSet(xxxx);
    // Only the school code is quoted through sqlLiteralText; the project id and table name come
    // from this code.
    xxxx->setSql(QStringLiteral("select   SELECTEDCOUNT,SX_SELECTEDCOUNT,school_name,region_name,"
                                "groupid,region_code,school_code,PWD from ")
                 + xxtb + QStringLiteral(" where     prj_id='") + nowprjid
                 + QStringLiteral("' and  school_code='") + sqlLiteralText(m_session.school_code)
                 + QStringLiteral("' and isselected>0"));
    xxxx->Opentb();
    // Exactly one row is required. None, or more than one for the code, raises the error, and no
    // students are loaded.
    if (xxxx->ActiveRecordCount() != 1)
        throw Error(QStringLiteral("未找到编码为：") + m_session.school_code
                    + QStringLiteral("的学校信息！"));
    xxxx->SortOn(QStringLiteral("GROUPID"));
    // The handler is installed before First so that moving to the school's row loads its students.
    xxxx->AfterScroll = [this](MemTable &tb) { xxxxafterscroll(tb); };
    xxxx->First();
}

void Txsxxform::xxxxafterscroll(MemTable &)
{
    const QString schoolCode = xxxx->FieldByName(QStringLiteral("school_code"))->asString();
    // The school code is read from the current row of xxxx. Students are ordered by
    // MONITORNAME_art, then orderby_art, and that order decides who is first and last below.
    kbmMemSQL1->setSql(
        QStringLiteral("select groupid,STUID,EXAMROOMSEATNUM,STDENT_NO,NAME,kh,BZ,MONITORNUM,"
                       "MONITORNAME,orderby,MONITORNAME_art,orderby_art,BZ,GENDER,SCHOOL_NAME,"
                       " STDENT_CLASS1,wj_url from ")
        + xstb + QStringLiteral(" where   GROUPID='") + sqlLiteralText(schoolCode)
        + QStringLiteral("' and isselected2=1  and prj_id='") + nowprjid
        + QStringLiteral("' order by MONITORNAME_art,orderby_art"));
    kbmMemSQL1->Opentb();
    StatusBar1->endProgress();

    const QString region = xxxx->FieldByName(QStringLiteral("region_NAME"))->asString();
    const QString school = xxxx->FieldByName(QStringLiteral("SCHOOL_NAME"))->asString();
    const QString count = QString::number(kbmMemSQL1->ActiveRecordCount());
    const QString summary = region + QStringLiteral("——") + school + QStringLiteral("——共：")
        + count + QStringLiteral("人");
    StatusBar1->setPanelText(summary);

    // First and Last move kbmMemSQL1's cursor, which is left on the last student.
    kbmMemSQL1->First();
    const QString firstName = kbmMemSQL1->FieldByName(QStringLiteral("NAME"))->asString();
    kbmMemSQL1->Last();
    const QString lastName = kbmMemSQL1->FieldByName(QStringLiteral("NAME"))->asString();

    Label1->setText(summary + QStringLiteral("."));
    Label1->adjustSize();
    Label2->setText(QStringLiteral("第一个人姓名：《") + firstName + QStringLiteral("》；最后一个《")
                    + lastName + QStringLiteral("》"));
    Label2->adjustSize();
}

void Txsxxform::FormDestroy()
{
    jcsxx->AfterScroll = nullptr;
    xxxx->AfterScroll = nullptr;
}

void Txsxxform::closeEvent(QCloseEvent *event)
{
    // settled stays false unless settleUnsavedChanges returns normally, so an error while saving
    // keeps the window open.
    bool settled = false;
    guarded([&] { settled = settleUnsavedChanges(); });
    if (!settled) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

bool Txsxxform::settleUnsavedChanges()
{
    // An edit still open in a grid is handed to its table first, as leaving the cell would.
    for (DBGrid *grid : {DBGrid3, DBGridEh1}) {
        // commitData is invoked by name through the meta-object system, so the editor's text
        // reaches the model before the tables are checked.
        if (QWidget *editor = grid->indexWidget(grid->currentIndex()))
            QMetaObject::invokeMethod(grid, "commitData", Q_ARG(QWidget *, editor));
    }
    QList<TRtcMemDataSetII *> unsaved;
    // Direct children only: the tables made by makeDataSet.
    for (TRtcMemDataSetII *table : findChildren<TRtcMemDataSetII *>(Qt::FindDirectChildrenOnly)) {
        if (!table->Active())
            continue;
        // An open edit is posted when modified and cancelled otherwise, so no table is still in
        // edit or insert when its changes are counted.
        if (table->State() == DataSetState::Edit || table->State() == DataSetState::Insert) {
            if (table->Modified())
                table->Post();
            else
                table->Cancel();
        }
        // A table counts as unsaved when it keeps a change log, or when its RtcDataM is active
        // with pending changes.
        if (table->changeData() || (table->RtcDataM->isActive() && table->RtcDataM->changeCount()))
            unsaved << table;
    }
    if (unsaved.isEmpty())
        return true;
    const Prompter::Answer answer = appPrompter().askYesNoCancel(
        QStringLiteral("保存数据"), QStringLiteral("数据未保存，保存吗？"));
    if (answer == Prompter::Answer::Cancel)
        return false; // back to the window, every edit kept
    if (answer == Prompter::Answer::No) {
        // With "No", each unsaved table drops its changes, and the window closes.
        for (TRtcMemDataSetII *table : std::as_const(unsaved))
            table->closeUnSave();
        return true;
    }
    for (TRtcMemDataSetII *table : std::as_const(unsaved)) {
        // The user has said yes: a log kept from a failed submit goes without asking again.
        if (const RtcValue *kept = table->changeData()) {
            // saveChange receives a copy, not a pointer to the log the table itself keeps.
            const RtcValue log = *kept;
            table->saveChange(&log);
        }
        // Any kept log is saved before the table's pending changes are applied.
        table->applyUpdate();
    }
    return true;
}

void Txsxxform::buildExport()
{
    SaveDialog1 = std::make_unique<SaveDialog>(appPrompter());
    QExport4XLS1 = std::make_unique<GridXlsExport>();
    QExport4XLS1->source = DBGrid3;
    // Button13 stays connected even though hidden, so both buttons run the same export.
    connect(Button13, &QPushButton::clicked, this, [this] { guarded([this] { Button13Click(); }); });

    // The layout keeps Button13 hidden; the ribbon offers the export in a group of its own.
    exportGroup = new ToolBarGroup(QStringLiteral("exportGroup"), QStringLiteral("数据导出"),
                                   AdvToolBarPager13);
    exportButton = new GlowButton(QStringLiteral("exportButton"), QStringLiteral("导出Excel"));
    exportButton->setIcon(spreadsheetIcon());
    exportGroup->addButton(exportButton);
    connect(exportButton, &QToolButton::clicked, this,
            [this] { guarded([this] { Button13Click(); }); });
}

void Txsxxform::buildStudentFinder()
{
    // The student tab holds the finder above the grid.
    const int index = PageControl1->indexOf(DBGrid3);
    const QString caption = PageControl1->tabText(index);
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("studentsPage"));
    PageControl1->removeTab(index);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    studentFinder = new GridFinder(DBGrid3, page);
    studentFinder->setObjectName(QStringLiteral("studentFinder"));
    studentFinder->setSearchFields({QStringLiteral("NAME"), QStringLiteral("STUID"),
                                    QStringLiteral("STDENT_NO"), QStringLiteral("KH")},
                                   QStringLiteral("查找：姓名、学籍号、学号或准考证号"));
    studentFinder->addChoiceFilter(QStringLiteral("classFilter"), QStringLiteral("班级"),
                                   QStringLiteral("STDENT_CLASS1"), QStringLiteral("全部班级"));
    studentFinder->addChoiceFilter(QStringLiteral("roomFilter"), QStringLiteral("监测室"),
                                   QStringLiteral("MONITORNUM"), QStringLiteral("全部监测室"));
    column->addWidget(studentFinder);
    column->addWidget(DBGrid3, 1);
    DBGrid3->show(); // taking it off the tab hid it
    // The finder's row is paid for by the grid on a small screen: a header and a row still show.
    DBGrid3->setMinimumHeight(40);
    PageControl1->insertTab(index, page, caption);
    PageControl1->setCurrentIndex(index);
}

void Txsxxform::Button13Click()
{
    // The workbook is named after the school, not by the user: the dialog chooses the folder
    // and says the name. Without a loaded school there is no name: the rule refuses it clearly.
    const QString schoolName = xxxx->Active() && !xxxx->IsEmpty()
        ? xxxx->FieldByName(QStringLiteral("SCHOOL_NAME"))->asString()
        : QString();
    // The name is checked before the dialog opens, so an unusable school name fails before the
    // user picks a folder.
    SaveDialog1->FixedName = schoolFileNamePart(schoolName) + QStringLiteral(".xls");
    SaveDialog1->Title = QStringLiteral("导出学生名单：选择保存的文件夹（文件名为学校名称“%1”）");
    if (!SaveDialog1->Execute())
        return;
    // The user's chosen file is used only for its folder; the workbook gets the school's name.
    const QString file = schoolWorkbookFileName(SaveDialog1->FileName, schoolName);
    Prompter &prompter = appPrompter();
    const QString caption = QStringLiteral("导出Excel");

    // With a search or a class or room chosen, the user says whether the export follows it.
    QList<int> rows;
    GridRowFilter *filter = DBGrid3->rowFilter();
    // all is the student table's record count; 0 when the table is not active.
    const int all = kbmMemSQL1->Active() ? kbmMemSQL1->RecordCount() : 0;
    if (filter->isFiltering()) {
        const int shown = filter->rowCount();
        switch (prompter.askYesNoCancel(
            caption, QStringLiteral("学生表已筛选，显示 %1 名学生（共 %2 名）。\n"
                                    "只导出筛选出的学生吗？选“否”导出全部学生。")
                         .arg(shown)
                         .arg(all))) {
        case Prompter::Answer::Cancel: return;
        case Prompter::Answer::No: break;
        case Prompter::Answer::Yes:
            // Shown row r of the filtered grid is mapped to its table row, so Execute receives
            // table rows.
            for (int r = 0; r < shown; ++r)
                rows << DBGrid3->tableRow(r);
            // An empty Rows would make Execute write every row, so an empty filter result is
            // refused instead.
            if (rows.isEmpty())
                throw Error(QStringLiteral("筛选出的学生为 0 名，未导出"));
            break;
        }
    }
    // Answering no to replacing an existing file returns before anything is written.
    if (QFileInfo::exists(file)
        && !prompter.askYesNo(caption, QStringLiteral("文件“%1”已存在，要替换它吗？")
                                           .arg(QDir::toNativeSeparators(file))))
        return;
    QExport4XLS1->FileName = file;
    // Rows stays empty when nothing is filtered or the user chose "No", and then every row is
    // written.
    QExport4XLS1->Rows = rows;
    try {
        QExport4XLS1->Execute();
    } catch (const Error &e) {
        // The writer's message is rewritten for the user: one starting "Cannot write file" becomes
        // the text about disk space or a device error.
        throw Error(exportFailureText(file, e.message()));
    }
    // The count reported is all when every row was written, or the number of filtered rows
    // otherwise.
    const int written = rows.isEmpty() ? all : int(rows.size());
    if (prompter.askYesNo(QStringLiteral("导出完成"),
                          QStringLiteral("已将 %1 名学生导出到文件：\n%2\n\n打开所在的文件夹吗？")
                              .arg(written)
                              .arg(QDir::toNativeSeparators(file))))
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
}

} // namespace kv
