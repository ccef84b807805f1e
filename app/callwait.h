#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

class QLabel;
class QPushButton;

namespace kv {

class RtcClientModule;

/// While a remote call of `module` waits longer than a few seconds, a small window says so
/// and offers "取消", which stops the call (the operation then ends with "已取消：…"). Esc
/// and the window's close button mean 取消 too. The call's own time limit still applies.
class CallWaitDialog : public QDialog
{
    Q_OBJECT
public:
    /// Seconds a call waits before the window shows.
    static constexpr int showAfterMs = 3000;

    explicit CallWaitDialog(RtcClientModule *module, QWidget *parent = nullptr);

    QLabel *lbl_wait;       ///< "正在等待数据服务器应答……"
    QPushButton *btn_cancel; ///< "取消"

    void reject() override;

private:
    void showWaiting();
    void updateText();

    RtcClientModule *m_module;
    QTimer m_showTimer;
    QTimer m_tick;
    QElapsedTimer m_waited;
};

} // namespace kv
