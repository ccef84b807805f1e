#pragma once

#include "appsettings.h"

#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace kv {

class LabeledEdit;
class RadioGroup;
class SmoothButton;
class SmoothLabel;
class TRtcMemDataSetII;

/// The product's title, shown at the top of the login window.
inline const QString productTitle = QStringLiteral("教育质量监测考务管理系统");

/// The account query of the sign-in: all columns of USER_INFO where the account, the password
/// digest, the role, the level and the creator tag are equal to the given values. Single
/// quotes in the account are doubled, so the account is always compared as one value.
QString userQuery(const QString &account, const QString &digest, const QString &deptid);

/// Forgets the application's main window, so that the next window created becomes it.
void ClearMainForm();

/// The login window: account, password and the sign-in button. All its work is in the sign-in
/// command; a good sign-in hands the run over to the workspace window.
class Tfrm_login : public QWidget
{
    Q_OBJECT
public:
    explicit Tfrm_login(QWidget *parent = nullptr);
    ~Tfrm_login() override;

    /// The sign-in command: checks the account against USER_INFO, fills the session fields
    /// and opens the workspace window, which becomes the main window. Raises kv::Error with
    /// "错误的账号或密码！" unless exactly one account matches.
    void AdvSmoothButton1Click();

    SmoothLabel *AdvSmoothLabel1;     ///< the product's title
    LabeledEdit *edt_usr;             ///< account
    LabeledEdit *edt_pwd;             ///< password, shown as "*"
    SmoothButton *AdvSmoothButton1;   ///< "登   录"
    RadioGroup *RadioGroup1;          ///< hidden level choice; its index + 1 is the deptid
    TRtcMemDataSetII *usertb;         ///< the account query's rows

    /// Shows which data server the program uses (the settings the program runs on).
    void setServerSettings(const AppSettings &settings);
    /// The settings shown in the server line.
    const AppSettings &serverSettings() const { return m_settings; }
    /// Opens "服务器设置"; when it saves, the line shows the new settings and
    /// `serverSettingsSaved` puts them to use.
    void openServerSettings();
    /// Called with the settings the "服务器设置" dialog has written.
    std::function<void(const AppSettings &)> serverSettingsSaved;

    QLabel *lbl_server;               ///< "数据服务器：…", the demo service marked "演示数据"
    QPushButton *btn_server;          ///< "服务器设置"
    QProgressBar *prb_signin;         ///< busy indicator while signing in

private:
    void setSigningIn(bool busy);

    AppSettings m_settings;
};

/// The login window of the run, while it exists.
extern Tfrm_login *frm_login;

} // namespace kv
