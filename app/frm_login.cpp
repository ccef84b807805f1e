/*
 * Builds the fixed-size login window, its key order and its server line with the "服务器设置" dialog.
 * The sign-in runs the account query through usertb over basedb's RtcCl. userQuery assembles the
 * SQL text, with quoted doubling single quotes. A single matching row fills basedb's session
 * fields, and the window then clears the main form, creates the workspace window and deletes
 * itself. The sign-in dereferences basedb directly, so basedb must be set before it runs.
 */
#include "frm_login.h"

#include "application.h"
#include "basedb.h"
#include "controls.h"
#include "kverror.h"
#include "serversettings.h"
#include "uRtcMemDataSetII.h"
#include "xsxx.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

namespace kv {

Tfrm_login *frm_login = nullptr;

namespace {

// For example O'Neil becomes 'O''Neil', so the account stays one SQL string literal.
QString quoted(QString text)
{
    return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QStringLiteral("''"))
        + QLatin1Char('\'');
}

} // namespace

QString userQuery(const QString &account, const QString &digest, const QString &deptid)
{
    return QStringLiteral("select * from USER_INFO where USR=") + quoted(account)
        + QStringLiteral(" and PWD=") + quoted(digest)
        + QStringLiteral(" and ATYPE='学校管理员' and deptid=") + quoted(deptid)
        + QStringLiteral(" and CREATE_USER='2023_rk'");
}

void ClearMainForm()
{
    // Without an Application instance this does nothing.
    if (Application *app = Application::instance())
        app->clearMainForm();
}

Tfrm_login::Tfrm_login(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("frm_login"));
    setWindowTitle(QStringLiteral("登     录"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    setFixedSize(353, 239);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("kv--Tfrm_login { background: qlineargradient(x1:0, y1:0,"
                                 " x2:0, y2:1, stop:0 #f4f8fd, stop:1 #dbe7f6); }"));

    AdvSmoothLabel1 = new SmoothLabel(QStringLiteral("AdvSmoothLabel1"), productTitle, this);
    QFont title(QStringLiteral("Tahoma"));
    title.setBold(true);
    title.setPixelSize(17);
    AdvSmoothLabel1->setFont(title);
    AdvSmoothLabel1->setAlignment(Qt::AlignCenter);
    AdvSmoothLabel1->setGeometry(0, 10, 353, 41);

    edt_usr = new LabeledEdit(QStringLiteral("edt_usr"), QStringLiteral("账号："),
                              QRect(96, 72, 185, 21), this);
    edt_pwd = new LabeledEdit(QStringLiteral("edt_pwd"), QStringLiteral("密码："),
                              QRect(96, 120, 185, 21), this);
    edt_pwd->setEchoMode(QLineEdit::Password);
    edt_pwd->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));

    AdvSmoothButton1 = new SmoothButton(QStringLiteral("AdvSmoothButton1"),
                                        QStringLiteral("登   录"), 6, QColor(0x87, 0xce, 0xeb),
                                        this);
    AdvSmoothButton1->setGeometry(120, 204, 120, 27);
    AdvSmoothButton1->setDefault(true);
    connect(AdvSmoothButton1, &QPushButton::clicked, this,
            [this] { guarded([this] { AdvSmoothButton1Click(); }); });
    // Enter in the password box clicks the button, so it takes the same guarded path as a mouse
    // click.
    connect(edt_pwd, &QLineEdit::returnPressed, AdvSmoothButton1, &QPushButton::click);
    // Enter in the account box goes on to the password, as Tab does.
    connect(edt_usr, &QLineEdit::returnPressed, edt_pwd, [this] { edt_pwd->setFocus(); });

    RadioGroup1 = new RadioGroup(QStringLiteral("RadioGroup1"),
                                 {QStringLiteral("小学"), QStringLiteral("中学")}, 2, this);
    RadioGroup1->setGeometry(96, 150, 185, 40);
    // The group is hidden, so index 1 stays selected and every sign-in sends deptid "2".
    RadioGroup1->setItemIndex(1);
    RadioGroup1->setVisible(false);

    lbl_server = new QLabel(this);
    lbl_server->setObjectName(QStringLiteral("lbl_server"));
    lbl_server->setGeometry(12, 160, 250, 18);
    btn_server = new QPushButton(QStringLiteral("服务器设置"), this);
    btn_server->setObjectName(QStringLiteral("btn_server"));
    btn_server->setGeometry(264, 157, 80, 24);
    btn_server->setFocusPolicy(Qt::ClickFocus); // the keys go account, password, sign-in
    btn_server->setAutoDefault(false);
    connect(btn_server, &QPushButton::clicked, this,
            [this] { guarded([this] { openServerSettings(); }); });
    prb_signin = new QProgressBar(this);
    prb_signin->setObjectName(QStringLiteral("prb_signin"));
    prb_signin->setGeometry(96, 186, 185, 10);
    prb_signin->setRange(0, 0); // no known end: a moving bar
    prb_signin->setTextVisible(false);
    prb_signin->hide();
    // Until the caller passes real settings, the line shows a default AppSettings, which is
    // embedded.
    setServerSettings(AppSettings());

    setTabOrder(edt_usr, edt_pwd);
    setTabOrder(edt_pwd, AdvSmoothButton1);
    setTabOrder(AdvSmoothButton1, RadioGroup1);

    usertb = new TRtcMemDataSetII(this);
    usertb->setObjectName(QStringLiteral("usertb"));
    // Without basedb the dataset gets no client module.
    usertb->setRtcCl(basedb ? basedb->RtcCl : nullptr);
    usertb->setPrompter(&appPrompter());

    // Centred on the primary screen's free area. With no screen the window keeps its position.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

Tfrm_login::~Tfrm_login()
{
    // The global is cleared only when it still points at this window, so a newer login window's
    // pointer survives.
    if (frm_login == this)
        frm_login = nullptr;
}

void Tfrm_login::setServerSettings(const AppSettings &settings)
{
    m_settings = settings;
    lbl_server->setText(serverLineText(settings));
    // Only the embedded demo service gets an explanation. A configured server clears the tooltip.
    lbl_server->setToolTip(settings.embedded
                               ? QStringLiteral("未设置数据服务器，使用程序内置的演示数据。"
                                                "点击“服务器设置”连接学校的数据服务器。")
                               : QString());
}

void Tfrm_login::openServerSettings()
{
    ServerSettingsDialog dialog(m_settings, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The callback is optional. It runs before the line is updated with the same saved settings.
    if (serverSettingsSaved)
        serverSettingsSaved(dialog.saved());
    setServerSettings(dialog.saved());
}

void Tfrm_login::setSigningIn(bool busy)
{
    AdvSmoothButton1->setEnabled(!busy);
    AdvSmoothButton1->setText(busy ? QStringLiteral("正在登录…") : QStringLiteral("登   录"));
    btn_server->setEnabled(!busy);
    prb_signin->setVisible(busy);
    if (busy)
        repaint(); // shown before the call waits
}

void Tfrm_login::AdvSmoothButton1Click()
{
    // Signing in may wait for a slow server: the window says it is at work meanwhile.
    setSigningIn(true);
    // The destructor restores the button and hides the bar on every exit, including the throw for
    // a wrong account and any error from Opentb.
    struct Done
    {
        Tfrm_login *form;
        ~Done() { form->setSigningIn(false); }
    } done{this};
    usertb->close();
    const QString account = edt_usr->text();
    const QString password = edt_pwd->text();
    // A lowercase MD5 hex digest in basedb's code page, which is the form the PWD column is
    // compared with.
    const QString digest = basedb->md5str(password);
    const QString deptid = QString::number(RadioGroup1->itemIndex() + 1);
    usertb->setSql(userQuery(account, digest, deptid));
    usertb->Opentb();
    // No match and several matches both give the same message.
    if (usertb->ActiveRecordCount() != 1)
        throw Error(QStringLiteral("错误的账号或密码！"));
    basedb->school_code = usertb->FieldByName(QStringLiteral("user_id"))->asString();
    basedb->school_name = usertb->FieldByName(QStringLiteral("name"))->asString();
    basedb->schooltype = usertb->FieldByName(QStringLiteral("DEPTID"))->asString();
    // Clearing first lets formCreated make the new workspace the main window.
    ClearMainForm();
    auto *xsxxform = new Txsxxform(basedb->RtcCl, *basedb);
    if (Application *app = Application::instance())
        app->formCreated(xsxxform);
    // The lambda captures basedb's current pointer by value.
    xsxxform->passwordDigest = [db = basedb](const QString &p) { return db->md5str(p); };
    xsxxform->setAttribute(Qt::WA_DeleteOnClose);
    xsxxform->show();
    hide();
    // deleteLater rather than delete keeps this object alive until control returns to the event
    // loop. Done's destructor and the click handler still use it after this line.
    deleteLater();
}

} // namespace kv
