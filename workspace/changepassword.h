#pragma once

#include <QDialog>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kv {

/// Whether `password` is strong enough for a new password: at least 8 characters, with
/// letters and digits among them.
bool strongEnoughPassword(const QString &password);

/// "修改密码": the old password and the new one twice, with the rule for a new password
/// said in the dialog. "确定" checks the entries (the two new ones alike, strong enough, not
/// the old one) and hands them to `submit`, which raises kv::Error when the data service did
/// not change the password. Problems and the outcome are said in the dialog; after a change
/// the entries are locked and only "关闭" remains.
class ChangePasswordDialog : public QDialog
{
    Q_OBJECT
public:
    using Submit = std::function<void(const QString &oldPassword, const QString &newPassword)>;

    explicit ChangePasswordDialog(Submit submit, QWidget *parent = nullptr);

    /// Whether the password was changed.
    bool changed() const { return m_changed; }

    QLineEdit *oldEdit;
    QLineEdit *newEdit;
    QLineEdit *repeatEdit;
    QLabel *ruleLabel;   ///< the rule for a new password
    QLabel *statusLabel; ///< what went wrong, or that the password was changed
    QPushButton *okButton;
    QPushButton *closeButton;

private:
    void tryChange();
    void say(const QString &text, bool problem);

    Submit m_submit;
    bool m_changed = false;
};

} // namespace kv
