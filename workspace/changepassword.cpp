/*
 * Implements a password-change dialog that checks the entries locally before calling the Submit
 * callback with the old and new passwords. tryChange validates in a fixed order, shows the first
 * problem in statusLabel and focuses the field to correct; an Error thrown by the callback is
 * shown the same way. After success the fields are cleared and locked, OK is hidden, and the
 * cancel button becomes a close button that accepts instead of rejecting.
 */
#include "changepassword.h"

#include "kverror.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

namespace {

// Shown under the fields and repeated in the too-simple message, so the stated rule and
// strongEnoughPassword must change together.
const char ruleText[] = "新密码至少 8 位，须同时包含字母和数字。";

} // namespace

// Only ASCII 0–9 count as digits; anything QChar::isLetter accepts, CJK included, counts as a
// letter. Other characters still add to the length, which is counted in UTF-16 units. Example:
// "abc12345" passes, while "12345678" fails for lack of a letter.
bool strongEnoughPassword(const QString &password)
{
    bool letter = false;
    bool digit = false;
    for (QChar c : password) {
        if (c >= u'0' && c <= u'9')
            digit = true;
        else if (c.isLetter())
            letter = true;
    }
    return password.size() >= 8 && letter && digit;
}

ChangePasswordDialog::ChangePasswordDialog(Submit submit, QWidget *parent)
    : QDialog(parent), m_submit(std::move(submit))
{
    setObjectName(QStringLiteral("ChangePasswordDialog"));
    setWindowTitle(QStringLiteral("修改密码"));
    auto *column = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    auto edit = [this](const char *name) {
        auto *e = new QLineEdit(this);
        e->setObjectName(QString::fromLatin1(name));
        e->setEchoMode(QLineEdit::Password);
        e->setMinimumWidth(200);
        return e;
    };
    oldEdit = edit("oldEdit");
    newEdit = edit("newEdit");
    repeatEdit = edit("repeatEdit");
    form->addRow(QStringLiteral("原密码："), oldEdit);
    form->addRow(QStringLiteral("新密码："), newEdit);
    form->addRow(QStringLiteral("确认新密码："), repeatEdit);
    column->addLayout(form);
    ruleLabel = new QLabel(QString::fromUtf8(ruleText), this);
    ruleLabel->setObjectName(QStringLiteral("ruleLabel"));
    column->addWidget(ruleLabel);
    statusLabel = new QLabel(this);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    statusLabel->setWordWrap(true);
    column->addWidget(statusLabel);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    okButton = new QPushButton(QStringLiteral("确定"), this);
    okButton->setObjectName(QStringLiteral("okButton"));
    okButton->setDefault(true);
    closeButton = new QPushButton(QStringLiteral("取消"), this);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setAutoDefault(false);
    buttons->addWidget(okButton);
    buttons->addWidget(closeButton);
    column->addLayout(buttons);
    connect(okButton, &QPushButton::clicked, this, &ChangePasswordDialog::tryChange);
    // After a change the dialog closes with accept, so the caller can tell from the result that
    // the password was changed; otherwise it rejects.
    connect(closeButton, &QPushButton::clicked, this, [this] {
        if (m_changed)
            accept();
        else
            reject();
    });
    setTabOrder(oldEdit, newEdit);
    setTabOrder(newEdit, repeatEdit);
    setTabOrder(repeatEdit, okButton);
    oldEdit->setFocus();
}

void ChangePasswordDialog::say(const QString &text, bool problem)
{
    // problem selects red text and anything else green.
    statusLabel->setStyleSheet(problem ? QStringLiteral("color: #c00000;")
                                       : QStringLiteral("color: #007000;"));
    statusLabel->setText(text);
}

void ChangePasswordDialog::tryChange()
{
    // Ignores calls after a successful change, since the fields are already cleared and locked.
    if (m_changed)
        return;
    const QString oldPassword = oldEdit->text();
    const QString newPassword = newEdit->text();
    QLineEdit *again = nullptr;
    // Only the first failing check is reported. For example, a mismatched repeat is reported
    // before a weak password, and the weak-password check runs before the same-as-old check.
    if (oldPassword.isEmpty()) {
        say(QStringLiteral("请输入原密码。"), true);
        again = oldEdit;
    } else if (newPassword != repeatEdit->text()) {
        say(QStringLiteral("两次输入的新密码不一致，请重新输入。"), true);
        again = repeatEdit;
    } else if (!strongEnoughPassword(newPassword)) {
        say(QStringLiteral("新密码太简单：") + QString::fromUtf8(ruleText), true);
        again = newEdit;
    } else if (newPassword == oldPassword) {
        say(QStringLiteral("新密码不能与原密码相同。"), true);
        again = newEdit;
    }
    if (again) {
        again->setFocus();
        again->selectAll();
        return;
    }
    // An Error from the callback is shown, and focus returns to the old password; any other
    // exception type passes through uncaught.
    try {
        m_submit(oldPassword, newPassword);
    } catch (const Error &e) {
        say(e.message(), true);
        oldEdit->setFocus();
        oldEdit->selectAll();
        return;
    }
    m_changed = true;
    // Clearing removes the typed passwords from the widgets, and disabling stops further editing.
    for (QLineEdit *e : {oldEdit, newEdit, repeatEdit}) {
        e->clear();
        e->setEnabled(false);
    }
    okButton->hide();
    closeButton->setText(QStringLiteral("关闭"));
    closeButton->setDefault(true);
    closeButton->setFocus();
    say(QStringLiteral("密码已修改，下次登录请使用新密码。"), false);
}

} // namespace kv
