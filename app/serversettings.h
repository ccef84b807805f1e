#pragma once

#include "appsettings.h"

#include <QDialog>
#include <QEventLoop>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kv {

/// The line of the login window that says which data server the program uses; the built-in
/// demo service is marked "演示数据".
QString serverLineText(const AppSettings &settings);

/// "服务器设置": the data server's address and port, TLS and the certificate pin, whether plain
/// HTTP to another machine is allowed, a connection test, and saving into the settings file.
/// Other keys of the file are kept as they are.
class ServerSettingsDialog : public QDialog
{
    Q_OBJECT
public:
    /// A dialog showing `current` (the settings the program runs on, with their file).
    explicit ServerSettingsDialog(const AppSettings &current, QWidget *parent = nullptr);

    /// The settings as entered; raises kv::Error naming the entry that is not valid.
    AppSettings entered() const;
    /// Tries the entered server with one call (20 seconds at most) and shows the outcome;
    /// returns it as shown. The dialog takes input meanwhile; called again while a test runs,
    /// it stops that test ("已停止测试。") and returns "".
    QString testConnection();
    /// The settings as written by the last accept(), read back from the file.
    const AppSettings &saved() const { return m_saved; }

    /// Writes the settings file and closes; on an error the dialog stays with the error shown.
    void accept() override;
    /// Closes the dialog, stopping a connection test that runs.
    void done(int result) override;

    QCheckBox *chk_demo;       ///< "使用内置演示数据"
    QLineEdit *edt_address;    ///< server address
    QLineEdit *edt_port;       ///< port
    QCheckBox *chk_tls;        ///< TLS
    QLineEdit *edt_pin;        ///< SHA-256 certificate pin, optional
    QCheckBox *chk_plain;      ///< plain HTTP to another machine allowed
    QPushButton *btn_test;     ///< "测试连接"
    QLabel *lbl_result;        ///< outcome of the test or of saving
    QDialogButtonBox *buttons; ///< OK and Cancel

private:
    void updateEnabled();

    AppSettings m_current;
    AppSettings m_saved;
    QEventLoop *m_testLoop = nullptr; // the running connection test's wait
    bool m_testCancelled = false;
};

} // namespace kv
